// The loader walks and the bootability entry over the boot model. Every
// disk is a small sparse image whose boot sectors carry a tag; the
// recording GRUB factories read the tag of the boot device they are handed,
// so the tests see which MBR and boot record each walk inspected. The
// GRUB a tag names is a recording activator (its activation scripted) and a
// scripted loader whose menu lies on a real ext4 volume, so the menu and
// fstab fix-ups run for real; debugfs, md5sum and e2fsck read back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "products/kiv/cfg_os/winboot.h"
#include "restore/aw/bootability/helpers.h"
#include "restore/aw/bootability/loader_walkers.h"
#include "restore/aw/bootability/restore_bootability.h"
#include "testing/boot_model.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_grub_loader.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace walkers_test {

using RestoreAnywhere::DiskMap;
using RestoreAnywhere::GrubFactories;
using RestoreAnywhere::PartitionMap;
using Testing::Quote;

constexpr unsigned long long kSlot = 8192;  // 4 MiB per partition
constexpr unsigned long long kFirst = 2048;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const Common::WString& text) { return Common::WStringToUtf8(text); }
std::string Sh(const std::string& command, int* status = nullptr) { return Testing::Capture(command, status); }
void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::vector<unsigned int> Codes(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}
std::string UuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// One partition of a disk of the restored computer.
struct Vol {
  enum Kind { kExt, kSwap, kBlank } kind = kBlank;
  std::string name;  // the tag of its boot record: "PBR:<name>"
  std::map<std::string, std::string> files;
  std::string uuid;
  std::string device;  // Linux device name on the restored computer
  // The source partition: -1 paired with itself (kept); -2 in no pair; else
  // the index of a partition of the source disk.
  int source = -1;
  bool fullInodes = false;  // no free inode left: a file cannot be replaced
  bool unmountable = false;  // the model cannot mount it
};

struct DiskSpec {
  std::string name;  // the tag of its MBR: "MBR:<name>"
  unsigned int psType = Fdisk::PS::Mbr;
  // -1 paired with itself; -2 in no pair; else the index of a source disk.
  int source = -1;
  bool sourceOnSameComputer = false;  // the source disk is disk `source` of the computer itself
  std::vector<Vol> parts;
};

// The source partitions of a source disk: UUID and device as the source
// system named them, and the number they had.
struct SourceVol {
  std::string uuid, device;
  unsigned int number = 1;
};

class Machine {
 public:
  Machine(std::vector<DiskSpec> disks, std::vector<std::vector<SourceVol>> sources)
      : m_disks(std::move(disks)), m_sources(std::move(sources)) {}

  std::string Build() {
    std::string missing = Testing::MissingPrograms({"mkfs.ext4", "mkswap", "debugfs", "dumpe2fs", "e2fsck", "dd"});
    if (!missing.empty()) return missing;
    Testing::BootModelComputer target;
    target.kind = Testing::BootModelComputer::Kind::kLocal;
    target.id = 1;
    for (std::size_t d = 0; d < m_disks.size(); ++d) {
      const DiskSpec& spec = m_disks[d];
      const std::string image = m_tmp.Join("d" + std::to_string(d) + ".img");
      const unsigned long long sectors = kFirst + kSlot * (spec.parts.size() + 1);
      Sh("truncate -s " + std::to_string(sectors * 512) + " " + Quote(image));
      Testing::BootModelDisk disk;
      disk.id = 10 + static_cast<unsigned int>(d);
      disk.image = image;
      disk.sectors = sectors;
      disk.biosNumber = 0x80 + static_cast<unsigned int>(d);
      disk.psType = spec.psType;
      disk.strid = W("disk " + spec.name);
      for (std::size_t p = 0; p < spec.parts.size(); ++p) {
        const Vol& v = spec.parts[p];
        const unsigned long long begin = kFirst + kSlot * p;
        if (std::string error = MakeVolume(v, image, begin); !error.empty()) return error;
        Tag(image, begin, "PBR:" + v.name);
        Testing::BootModelPartition row;
        row.begin = begin;
        row.size = kSlot;
        row.id = 100 + static_cast<unsigned int>(d * 10 + p);
        for (unsigned int& n : row.numbers) n = static_cast<unsigned int>(p) + 1;
        row.index = static_cast<unsigned int>(p);
        row.deviceName = W(v.device);
        row.strid = W("partition " + v.name);
        row.ownDriver = v.kind == Vol::kExt && !v.unmountable;
        if (v.kind != Vol::kBlank) (void)Testing::ReadFileSystemIdentity(image, row);
        disk.partitions.push_back(row);
      }
      Tag(image, 0, "MBR:" + spec.name);
      target.disks.push_back(disk);
    }
    Testing::BootModelComputer archive;
    archive.kind = Testing::BootModelComputer::Kind::kArchive;
    archive.id = 2;
    for (std::size_t s = 0; s < m_sources.size(); ++s) {
      Testing::BootModelDisk disk;
      disk.id = 50 + static_cast<unsigned int>(s);
      disk.biosNumber = 0x80 + static_cast<unsigned int>(s);
      disk.strid = W("source disk " + std::to_string(s));
      for (std::size_t p = 0; p < m_sources[s].size(); ++p) {
        const SourceVol& v = m_sources[s][p];
        Testing::BootModelPartition row;
        row.id = 500 + static_cast<unsigned int>(s * 10 + p);
        row.size = kSlot;
        for (unsigned int& n : row.numbers) n = v.number;
        row.serial = v.uuid.empty() ? std::string() : UuidBytes(v.uuid);
        row.fs = 4;
        row.deviceName = W(v.device);
        row.strid = W("source " + std::to_string(s) + "." + std::to_string(p));
        disk.partitions.push_back(row);
      }
      archive.disks.push_back(disk);
    }
    m_model = std::make_unique<Testing::BootModel>(std::vector<Testing::BootModelComputer>{target, archive});
    for (std::size_t d = 0; d < m_disks.size(); ++d) {
      const DiskSpec& spec = m_disks[d];
      std::shared_ptr<kiv::disk_info> disk = m_model->Disk(0, static_cast<unsigned int>(d));
      if (spec.source == -1) m_diskMap[disk] = std::shared_ptr<kiv::disk_info>(disk->Clone());
      if (spec.source >= 0)
        m_diskMap[disk] = spec.sourceOnSameComputer ? m_model->Disk(0, static_cast<unsigned int>(spec.source))
                                                    : m_model->Disk(1, static_cast<unsigned int>(spec.source));
      for (std::size_t p = 0; p < spec.parts.size(); ++p) {
        const Vol& v = spec.parts[p];
        std::shared_ptr<kiv::partition_info> part =
            m_model->Partition(0, static_cast<unsigned int>(d), static_cast<unsigned int>(p));
        if (v.source == -1) m_map[part] = std::shared_ptr<kiv::partition_info>(part->Clone());
        if (v.source >= 0 && spec.source >= 0)
          m_map[part] = spec.sourceOnSameComputer
                            ? m_model->Partition(0, static_cast<unsigned int>(spec.source),
                                                 static_cast<unsigned int>(v.source))
                            : m_model->Partition(1, static_cast<unsigned int>(spec.source),
                                                 static_cast<unsigned int>(v.source));
      }
    }
    return "";
  }

  Testing::BootModel& Model() { return *m_model; }
  const DiskMap& Disks() const { return m_diskMap; }
  const PartitionMap& Parts() const { return m_map; }
  std::unique_ptr<kiv::computer_info> Computer() const { return m_model->Computer(0); }
  std::shared_ptr<kiv::partition_info> Part(unsigned int d, unsigned int p) const { return m_model->Partition(0, d, p); }
  std::string Image(std::size_t d) const { return m_tmp.Join("d" + std::to_string(d) + ".img"); }
  std::string Md5(std::size_t d) const { return Sh("md5sum < " + Quote(Image(d))); }
  std::string Extract(std::size_t d, std::size_t p) const {
    const std::string out = m_tmp.Join("x.img");
    Sh("dd if=" + Quote(Image(d)) + " of=" + Quote(out) + " bs=512 skip=" + std::to_string(kFirst + kSlot * p) +
       " count=" + std::to_string(kSlot) + " status=none");
    return out;
  }
  std::string Cat(std::size_t d, std::size_t p, const std::string& path) const {
    return Sh("debugfs -R " + Quote("cat " + path) + " " + Quote(Extract(d, p)) + " 2>/dev/null");
  }
  std::string Fsck(std::size_t d, std::size_t p) const {
    int status = 0;
    const std::string said = Sh("e2fsck -fn " + Quote(Extract(d, p)) + " 2>&1", &status);
    return status == 0 ? std::string() : said;
  }

 private:
  std::string MakeVolume(const Vol& v, const std::string& image, unsigned long long begin) {
    if (v.kind == Vol::kBlank) return "";
    const std::string part = m_tmp.Join("part.img");
    Sh("rm -f " + Quote(part));
    int status = 0;
    if (v.kind == Vol::kSwap) {
      Sh("truncate -s 4M " + Quote(part));
      const std::string said = Sh("mkswap -U " + v.uuid + " " + Quote(part) + " 2>&1", &status);
      if (status != 0) return "mkswap: " + said;
    } else {
      const std::string tree = m_tmp.Join("tree");
      Sh("rm -rf " + Quote(tree) + " && mkdir -p " + Quote(tree));
      for (const auto& [path, content] : v.files) {
        Sh("mkdir -p \"$(dirname " + Quote(tree + "/" + path) + ")\"");
        Spit(tree + "/" + path, content);
      }
      const std::string said = Sh("mkfs.ext4 -q -F -O ^metadata_csum -U " + v.uuid + " -d " + Quote(tree) + " " +
                                      Quote(part) + " 4M 2>&1",
                                  &status);
      if (status != 0) return "mkfs.ext4: " + said;
      if (v.fullInodes) {
        const std::string free = Sh("dumpe2fs -h " + Quote(part) + " 2>/dev/null | sed -n 's/^Free inodes: *//p'");
        std::string script;
        for (int i = 0, n = std::stoi(free); i < n; ++i) script += "write /dev/null f" + std::to_string(i) + "\n";
        Spit(m_tmp.Join("fill.txt"), script);
        Sh("debugfs -w -f " + Quote(m_tmp.Join("fill.txt")) + " " + Quote(part) + " >/dev/null 2>&1");
      }
    }
    Sh("dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(begin) +
       " conv=notrunc status=none");
    Sh("rm -rf " + Quote(part) + " " + Quote(m_tmp.Join("tree")));
    return "";
  }
  // The tag goes into the first 64 bytes: the boot code's place in an MBR,
  // unused space before an ext superblock or a swap header.
  static void Tag(const std::string& image, unsigned long long sector, const std::string& tag) {
    const std::string file = image + ".tag";
    Spit(file, tag + std::string(64 - tag.size(), '\0'));
    Sh("dd if=" + Quote(file) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(sector) +
       " conv=notrunc status=none && rm -f " + Quote(file));
  }

  Testing::TempDir m_tmp;
  std::vector<DiskSpec> m_disks;
  std::vector<std::vector<SourceVol>> m_sources;
  std::unique_ptr<Testing::BootModel> m_model;
  DiskMap m_diskMap;
  PartitionMap m_map;
};

std::string TagOf(kiv::GrubLayout& layout) {
  Fdisk::SimpleDisk* device = layout.GetBootDevice();
  if (!device) return "";
  std::vector<unsigned char> sector(512);
  if (device->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).Failed()) return "";
  return std::string(reinterpret_cast<const char*>(sector.data()));
}

// How the GRUB a tag names answers.
struct ScriptedGrub {
  kiv::partition_info* boot = nullptr;  // where its files are (null: not found)
  enum Activation { kOk, kFail, kRefused2, kThrow } activation = kOk;
};

class RecordingActivator : public kiv::GrubActivator {
 public:
  RecordingActivator(std::vector<std::string>& calls, std::string tag, const ScriptedGrub& grub,
                     const kiv::disk_info* disk)
      : m_calls(&calls), m_tag(std::move(tag)), m_grub(grub),
        m_disk(disk ? disk->Clone() : nullptr), m_boot(grub.boot ? grub.boot->Clone() : nullptr) {}

  kiv::disk_info* GetBootDisk() const override { return m_disk.get(); }
  kiv::partition_info* GetBootPartition() const override { return m_boot.get(); }
  std::string GetBootConfigPath() const override { return "boot/grub/grub.cfg"; }
  bool IsActivated() const override { return true; }
  Common::Error Activate(kiv::partition_info& partition) override {
    m_calls->push_back("activate " + m_tag + " for " + N(partition.GetStrid()));
    switch (m_grub.activation) {
      case ScriptedGrub::kOk:
        return Common::Error();
      case ScriptedGrub::kFail:
        return Common::Error(COMMON_LOCATION, 0x390007, "the stage could not be written");
      case ScriptedGrub::kRefused2: {
        Common::Error error(COMMON_LOCATION, 0x390007, "GRUB 2 could not be re-installed");
        error.AddSuberror(Common::Error(COMMON_LOCATION, 0x390007, TEXT_KIV_GRUB2_NOT_REINSTALLED));
        return error;
      }
      case ScriptedGrub::kThrow:
        throw std::runtime_error("activator stand-in threw");
    }
    return Common::Error();
  }

 private:
  std::vector<std::string>* m_calls;
  std::string m_tag;
  ScriptedGrub m_grub;
  std::unique_ptr<kiv::disk_info> m_disk;
  std::unique_ptr<kiv::partition_info> m_boot;
};

// Factories that note "activator <tag>" and "loader <tag>" for each boot
// device handed to them, and answer the GRUB scripted for the tag.
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, ScriptedGrub> grubs;

  GrubFactories Factories() {
    GrubFactories f;
    f.activator = [this](std::shared_ptr<kiv::GrubLayout> layout, Common::Error*) -> std::shared_ptr<kiv::GrubActivator> {
      const std::string tag = TagOf(*layout);
      calls.push_back("activator " + tag);
      auto it = grubs.find(tag);
      if (it == grubs.end()) return nullptr;
      return std::make_shared<RecordingActivator>(calls, tag, it->second, layout->GetRootDisk());
    };
    f.loader = [this](std::shared_ptr<kiv::GrubLayout> layout, Common::Error*) -> std::shared_ptr<kiv::GrubLoader> {
      const std::string tag = TagOf(*layout);
      calls.push_back("loader " + tag);
      auto it = grubs.find(tag);
      if (it == grubs.end()) return nullptr;
      return std::make_shared<Testing::ScriptedGrubLoader>(layout->GetRootDisk(), it->second.boot,
                                                           "boot/grub/grub.cfg");
    };
    return f;
  }
  std::vector<std::string> Of(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) found.push_back(c);
    return found;
  }
};

const std::map<std::string, std::string> kRoot = {
    {"bin/sh", "#!shell\n"},
    {"etc/issue", "Debian GNU/Linux 12\n"},
    {"etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"},
};
std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}
// A kernel image whose setup header names a 2.6.32 kernel: new enough for
// root=UUID=.
std::string KernelImage() {
  std::string bytes(4096, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  Common::StoreLE16(p + 0x1FE, 0xAA55);
  std::memcpy(p + 0x202, "HdrS", 4);
  Common::StoreLE16(p + 0x206, 0x020A);
  Common::StoreLE16(p + 0x20E, 0x100);
  const std::string text = "2.6.32-5-amd64 (builder@host) #1 SMP";
  std::memcpy(p + 0x300, text.data(), text.size());
  return bytes;
}

std::string Entry(const std::string& title, const std::string& root) {
  return "menuentry '" + title + "' {\n\tset root='hd0,msdos1'\n\tlinux /vmlinuz root=" + root +
         " ro\n\tinitrd /initrd.img\n}\n";
}

const char* const kU[] = {"11111111-0000-4000-8000-000000000000", "11111111-0000-4000-8000-000000000001",
                          "11111111-0000-4000-8000-000000000002", "11111111-0000-4000-8000-000000000003",
                          "11111111-0000-4000-8000-000000000004", "11111111-0000-4000-8000-000000000005"};
const char* const kS[] = {"22222222-0000-4000-8000-000000000000", "22222222-0000-4000-8000-000000000001",
                          "22222222-0000-4000-8000-000000000002", "22222222-0000-4000-8000-000000000003",
                          "22222222-0000-4000-8000-000000000004", "22222222-0000-4000-8000-000000000005"};

Vol Blank(const std::string& name, int source, const std::string& uuid = kU[0]) {
  Vol v;
  v.kind = Vol::kExt;
  v.name = name;
  v.files = {{"data", name}};
  v.uuid = uuid;
  v.source = source;
  return v;
}

// Which MBRs and boot records each walk inspects: only what the restore
// placed in the first walk; in the second, every MBR disk except the MBR
// of an earlier disk whose content went elsewhere, and every partition
// except those that only served as a source or were kept as they were. A
// GPT disk's partitions are inspected as an MBR disk's, its MBR is not.
TEST(LoaderWalks, WhatEachWalkInspects) {
  Machine machine(
      {
          // 0: written by the restore from disk 3 of the same computer;
          // p2 kept.
          {"placed", Fdisk::PS::Mbr, 3, true, {Blank("a", 0, kU[1]), Blank("b", 1, kU[2]), Blank("c", -1, kU[3])}},
          // 1: kept whole.
          {"kept", Fdisk::PS::Mbr, -1, false, {Blank("k", -1, kU[4])}},
          // 2: GPT, written by the restore.
          {"gpt", Fdisk::PS::Gpt, 0, false, {Blank("g", 0, kU[5])}},
          // 3: the earlier disk, still in the computer; its third partition
          // took no part.
          {"earlier", Fdisk::PS::Mbr, -2, false, {Blank("e0", -2, kS[1]), Blank("e1", -2, kS[2]), Blank("e2", -2, kS[3])}},
      },
      {{{kS[4], "sda1"}}});
  ASSERT_EQ(machine.Build(), "");
  const int live = machine.Model().Live();
  Recorder recorder;
  Testing::RecordingTraceSink sink;
  const Common::Error result =
      RestoreAnywhere::RestoreBootability(machine.Disks(), machine.Parts(), machine.Computer().get(), recorder.Factories());
  EXPECT_FALSE(result.Failed()) << RestoreAnywhere::DescribeChain(result);
  EXPECT_EQ(recorder.Of("activator"),
            (std::vector<std::string>{"activator MBR:placed", "activator PBR:a", "activator PBR:b", "activator PBR:g"}));
  EXPECT_EQ(recorder.Of("loader"), (std::vector<std::string>{"loader MBR:placed", "loader PBR:a", "loader PBR:b",
                                                             "loader MBR:kept", "loader PBR:g", "loader PBR:e2"}));
  // Start and finish, around the walkers' own events.
  int start = 0, finish = 0;
  for (const auto& e : sink.Events(Common::kEventInformation, 29)) {
    if (e.text == N(TEXT_START_PATCHER_BOOTABILITY)) ++start;
    if (e.text == N(TEXT_FINISH_PATCHER_BOOTABILITY)) ++finish;
  }
  EXPECT_EQ(start, 1);
  EXPECT_EQ(finish, 1);
  EXPECT_EQ(machine.Model().Live(), live);
}

// The rules of the fixes over one computer: a placed Debian-like disk whose
// GRUB menu boots four systems, and a kept disk with its own GRUB and fstab.
// The refused GRUB 2.00+ re-install only informs while /boot keeps its disk
// and number; an unmountable root and a failed fstab write are in the
// result while the next system is still fixed; the kept disk keeps every
// byte.
TEST(LoaderWalks, FailuresJoinTheResultAndKeptSystemsKeepEveryByte) {
  struct Row {
    const char* name;
    ScriptedGrub::Activation activation;
    unsigned int sourceBootNumber;  // the number /boot had on the source
    std::vector<std::string> steps;  // the failures, in order
  };
  const std::vector<Row> rows = {
      // Each object named as its user reads the computer: boot is
      // partition 1, dead 3 and full 4 of the placed disk.
      {"refused, /boot keeps its number", ScriptedGrub::kRefused2, 1,
       {"the fstab fix-up of disk 0, partition 3 (ext4)", "the fstab fix-up of disk 0, partition 4 (ext4)"}},
      {"refused, /boot moved", ScriptedGrub::kRefused2, 2,
       {"the GRUB re-activation (its boot partition moved) of disk 0, partition 1 (ext4)",
        "the fstab fix-up of disk 0, partition 3 (ext4)", "the fstab fix-up of disk 0, partition 4 (ext4)"}},
      {"activation throws", ScriptedGrub::kThrow, 1,
       {"the GRUB re-activation of disk 0, partition 1 (ext4)", "the fstab fix-up of disk 0, partition 3 (ext4)",
        "the fstab fix-up of disk 0, partition 4 (ext4)"}},
  };
  const std::string keptFstab = "/dev/sda1 / ext4 defaults 0 1\nUUID=" + std::string(kS[1]) + " /srv ext4 defaults 0 2\n";
  const std::string keptMenu = Entry("kept", std::string("UUID=") + kU[5]);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string menu = Entry("dead", std::string("UUID=") + kS[2]) + Entry("full", std::string("UUID=") + kS[3]) +
                             Entry("good", std::string("UUID=") + kS[4]);
    Vol boot = Blank("boot", 0, kU[0]);
    boot.files = {{"boot/grub/grub.cfg", menu}, {"vmlinuz", KernelImage()}};
    Vol dead = Blank("dead", 2, kU[2]);  // a root that cannot be mounted
    dead.files = kRoot;
    dead.unmountable = true;
    Vol full = Blank("full", 3, kU[3]);
    full.files = With(kRoot, {{"etc/fstab", "UUID=" + std::string(kS[3]) + " / ext4 defaults 0 1\n"}});
    full.fullInodes = true;
    Vol good = Blank("good", 4, kU[4]);
    good.files = With(kRoot, {{"etc/fstab", "UUID=" + std::string(kS[4]) + " / ext4 defaults 0 1\n"}});
    // On a disk the restore did not write, in no pair.
    Vol kept = Blank("keptroot", -2, kU[5]);
    kept.files = With(kRoot, {{"etc/fstab", keptFstab}, {"boot/grub/grub.cfg", keptMenu}});
    Machine machine({{"placed", Fdisk::PS::Mbr, 0, false, {boot, Blank("spare", 1, kU[1]), dead, full, good}},
                     {"kept", Fdisk::PS::Mbr, -1, false, {kept}}},
                    {{{kS[0], "sda1", row.sourceBootNumber}, {kS[1], "sda2", 2}, {kS[2], "sda3", 3},
                      {kS[3], "sda4", 4}, {kS[4], "sda5", 5}}});
    ASSERT_EQ(machine.Build(), "");
    const std::string keptBefore = machine.Md5(1);
    Recorder recorder;
    const std::shared_ptr<kiv::partition_info> bootPart = machine.Part(0, 0);
    const std::shared_ptr<kiv::partition_info> keptPart = machine.Part(1, 0);
    recorder.grubs["MBR:placed"] = {bootPart.get(), row.activation};
    recorder.grubs["MBR:kept"] = {keptPart.get(), ScriptedGrub::kOk};
    Testing::RecordingTraceSink sink;
    const Common::Error result = RestoreAnywhere::RestoreBootability(machine.Disks(), machine.Parts(),
                                                                     machine.Computer().get(), recorder.Factories());
    // 0x1D0333 over 0x1D032B, then one record per failure.
    const std::vector<unsigned int> codes = Codes(result);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 0x1D0333u);
    EXPECT_EQ(codes[1], 0x1D032Bu);
    std::vector<std::string> steps;
    Common::Error e = result.GetSuberror().GetSuberror();
    for (; e.Failed(); e = e.GetSuberror()) {
      const std::string text = N(e.GetText());
      steps.push_back(text.substr(0, text.find(" failed:")));
    }
    EXPECT_EQ(steps, row.steps);
    // The kept disk was neither re-activated nor written.
    EXPECT_EQ(recorder.Of("activate"), (std::vector<std::string>{"activate MBR:placed for partition boot"}));
    EXPECT_EQ(machine.Md5(1), keptBefore);
    // The menu was fixed also when the activation failed; the good system
    // after the two failed ones got its fstab.
    const std::string menuAfter = machine.Cat(0, 0, "boot/grub/grub.cfg");
    EXPECT_NE(menuAfter.find(std::string("root=UUID=") + kU[4]), std::string::npos) << menuAfter;
    EXPECT_EQ(machine.Cat(0, 4, "etc/fstab").rfind("UUID=" + std::string(kU[4]) + " / ext4 defaults 0 1", 0), 0u);
    EXPECT_EQ(machine.Cat(0, 3, "etc/fstab"), "UUID=" + std::string(kS[3]) + " / ext4 defaults 0 1\n");
    EXPECT_EQ(machine.Fsck(0, 0), "");
    EXPECT_EQ(machine.Fsck(0, 4), "");
    // The kept-in-place refusal informs.
    bool informed = false;
    for (const auto& ev : sink.Events(Common::kEventInformation, 29))
      informed = informed || ev.text.find("keeps its disk and number") != std::string::npos;
    EXPECT_EQ(informed, row.activation == ScriptedGrub::kRefused2 && row.sourceBootNumber == 1);
  }
}

// Duplicated UUIDs of mkfs.ext4 -U volumes warn once each, a swap met first
// hides its UUID, empty UUIDs never count; the fix-ups still run. Restored
// partitions of two computers end the run at once with 0x1D0333 over
// 0x1D032B over error 1.
TEST(RestoreEntry, DuplicatedUuidsWarnAndTwoComputersStopTheRun) {
  Vol swap;
  swap.kind = Vol::kSwap;
  swap.name = "swap";
  swap.uuid = kU[2];
  swap.source = -1;
  Vol swap2 = swap;
  swap2.name = "swap2";
  swap2.uuid = kU[3];
  Machine machine({{"placed", Fdisk::PS::Mbr, 0, false,
                    {Blank("a", 0, kU[1]), Blank("b", 1, kU[1]), swap, Blank("c", -1, kU[2]), Vol{},
                     Blank("d", -1, kU[3]), swap2}}},
                  {{{kS[0], "sda1"}, {kS[1], "sda2"}}});
  ASSERT_EQ(machine.Build(), "");
  const int live = machine.Model().Live();
  {
    Recorder recorder;
    Testing::RecordingTraceSink sink;
    const Common::Error result = RestoreAnywhere::RestoreBootability(machine.Disks(), machine.Parts(),
                                                                     machine.Computer().get(), recorder.Factories());
    EXPECT_FALSE(result.Failed()) << RestoreAnywhere::DescribeChain(result);
    std::vector<std::string> warnings;
    for (const auto& e : sink.Events(Common::kEventWarning, 29))
      if (e.code == 0x337) warnings.push_back(e.text);
    const auto equal = [](const char* uuid) {
      return N(RestoreAnywhere::DoFormat(Common::WString(TEXT_PARTITION_EQUAL_UUID), std::string(uuid)));
    };
    // kU[2]: the swap came first; kU[3]: the ext4 volume did.
    EXPECT_EQ(warnings, (std::vector<std::string>{equal(kU[1]), equal(kU[3]), N(TEXT_FIND_EQUAL_UUID)}));
    EXPECT_FALSE(recorder.Of("loader").empty());
  }
  {
    // A partition of the other computer, placed from one of this one,
    // joins the map: nothing is walked.
    PartitionMap placedTwo = machine.Parts();
    placedTwo[machine.Model().Partition(1, 0, 0)] = machine.Model().Partition(0, 0, 0);
    Recorder recorder;
    const Common::Error result = RestoreAnywhere::RestoreBootability(machine.Disks(), placedTwo,
                                                                     machine.Computer().get(), recorder.Factories());
    EXPECT_EQ(Codes(result), (std::vector<unsigned int>{0x1D0333u, 0x1D032Bu, 1u}));
    EXPECT_TRUE(recorder.calls.empty());
  }
  EXPECT_EQ(machine.Model().Live(), live);
}

// The boot restore's Linux step is this library's entry once it is loaded:
// its answer reaches the boot restore unchanged.
TEST(RestoreEntry, IsTheBootRestoresLinuxStep) {
  Machine machine({{"placed", Fdisk::PS::Mbr, 0, false, {Blank("a", 0, kU[1])}}}, {{{kS[0], "sda1"}}});
  ASSERT_EQ(machine.Build(), "");
  PartitionMap two = machine.Parts();
  two[machine.Model().Partition(1, 0, 0)] = machine.Model().Partition(0, 0, 0);
  kiv::boot_restore_impl restore;
  const Common::Error result = restore.RestoreAnywhereBootability(machine.Disks(), two, machine.Computer().get());
  EXPECT_EQ(Codes(result), (std::vector<unsigned int>{0x1D0333u, 0x1D032Bu, 1u}));
}

// A GRUB whose boot partition cannot be found: one debug event, no
// activation, no menu fix, and no failure; a menu entry of a system that
// is not Linux costs nothing.
TEST(LoaderWalks, AGrubWithoutItsBootPartitionIsOnlyTraced) {
  Vol boot = Blank("boot", 0, kU[0]);
  const std::string menu = "menuentry 'Windows' {\n\tinsmod ntfs\n\tchainloader +1\n}\n" +
                           Entry("linux", std::string("UUID=") + kS[0]);
  boot.files = With(kRoot, {{"boot/grub/grub.cfg", menu}, {"vmlinuz", KernelImage()}});
  Machine machine({{"placed", Fdisk::PS::Mbr, 0, false, {boot}}}, {{{kS[0], "sda1"}}});
  ASSERT_EQ(machine.Build(), "");
  Recorder recorder;
  recorder.grubs["MBR:placed"] = {nullptr, ScriptedGrub::kOk};
  Testing::RecordingTraceSink sink;
  const Common::Error result = RestoreAnywhere::RestoreBootability(machine.Disks(), machine.Parts(),
                                                                   machine.Computer().get(), recorder.Factories());
  EXPECT_FALSE(result.Failed()) << RestoreAnywhere::DescribeChain(result);
  EXPECT_TRUE(recorder.Of("activate").empty());
  int traced = 0;
  for (const auto& e : sink.Events(Common::kEventDebug, 29))
    traced += e.text == "Cannot activate previously inactivated loader." ? 1 : 0;
  EXPECT_EQ(traced, 1);
  EXPECT_EQ(machine.Cat(0, 0, "boot/grub/grub.cfg"), menu);
  EXPECT_EQ(sink.Events(Common::kEventWarning, 29).size(), 0u);
}

}  // namespace
