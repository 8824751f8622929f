// The partition mapping after a restore and the fstab and GRUB menu
// fix-ups over real volumes: the restored partitions are mkfs.ext4 -d and
// mkswap images placed in one disk image of the boot model and mounted by
// the program's own ext driver; the source partitions are model rows that
// only carry the labels, UUIDs and device names of the source system.
// blkid, debugfs, e2label, findmnt, grub-script-check and e2fsck -fn read
// back what the fix-ups left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "restore/aw/bootability/fstab_fixup.h"
#include "restore/aw/bootability/grub_fixup.h"
#include "restore/aw/bootability/partition_mapping.h"
#include "testing/boot_model.h"
#include "testing/cat.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_grub_loader.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace fixup_test {

using RestoreAnywhere::PartitionInfo;
using RestoreAnywhere::PartitionMap;
using RestoreAnywhere::PartitionMapping;
using Testing::Quote;

constexpr unsigned long long kSlotSectors = 8192;  // 4 MiB per partition
constexpr unsigned long long kFirstSector = 2048;
constexpr unsigned int kSlotMiB = 4;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const Common::WString& text) { return Common::WStringToUtf8(text); }

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string Sh(const std::string& command, int* status = nullptr) { return Testing::Capture(command, status); }
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
std::vector<unsigned int> Chain(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

// 16 raw bytes of a UUID text.
std::string UuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A kernel image with a boot-protocol setup header naming `version`.
std::string KernelImage(const std::string& version) {
  std::string bytes(4096, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  Common::StoreLE16(p + 0x1FE, 0xAA55);
  std::memcpy(p + 0x202, "HdrS", 4);
  Common::StoreLE16(p + 0x206, 0x020A);
  Common::StoreLE16(p + 0x20E, 0x100);
  const std::string text = version + " (builder@host) #1 SMP";
  std::memcpy(p + 0x300, text.data(), text.size());
  return bytes;
}

// One restored partition: an ext4 tree, a swap area or nothing at all.
struct Restored {
  enum Kind { kExt, kSwap, kBlank } kind = kExt;
  std::map<std::string, std::string> files;  // "dir/" a directory, "@target" a link
  std::string uuid, label;
  std::string device;  // Linux device name on the restored machine
  bool kept = false;   // paired with itself
  // The source it was restored from (ignored when kept).
  std::string sourceUuid, sourceLabel, sourceDevice;
  unsigned int sourceNumber = 0;  // 0: the restored partition's number
};

// The restored partitions as ext4 volumes in one disk image, or, `local`,
// as local directories served by the mount stand-in with the label, UUID
// and type in the model's rows (as the engine reports them).
class RestoredMachine {
 public:
  explicit RestoredMachine(std::vector<Restored> parts, bool local = false)
      : m_parts(std::move(parts)), m_local(local) {
    if (m_local) m_standin = std::make_unique<Testing::MountStandin>();
  }

  // Makes the disk image and the model; empty on success.
  std::string Build() {
    std::string missing = Testing::MissingPrograms({"mkfs.ext4", "mkswap", "blkid", "debugfs", "e2fsck", "dd"});
    if (!missing.empty()) return missing;
    m_disk = m_tmp.Join("disk.img");
    const unsigned long long sectors = kFirstSector + kSlotSectors * (m_parts.size() + 1);
    Sh("truncate -s " + std::to_string(sectors * 512) + " " + Quote(m_disk));
    Testing::BootModelComputer target;
    target.kind = Testing::BootModelComputer::Kind::kLocal;
    target.id = 1;
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.image = m_local ? std::string() : m_disk;
    disk.sectors = sectors;
    disk.biosNumber = 0x80;
    disk.strid = W("target disk");
    Testing::BootModelComputer source;
    source.kind = Testing::BootModelComputer::Kind::kArchive;
    source.id = 2;
    Testing::BootModelDisk sourceDisk;
    sourceDisk.id = 20;
    sourceDisk.biosNumber = 0x80;
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
      const Restored& r = m_parts[i];
      const std::string part = m_tmp.Join("p" + std::to_string(i) + ".img");
      if (r.kind == Restored::kExt) {
        const std::string tree = m_tmp.Join("t" + std::to_string(i));
        Sh("mkdir -p " + Quote(tree));
        for (const auto& [path, content] : r.files) {
          const std::string full = tree + "/" + path;
          if (path.back() == '/') {
            Sh("mkdir -p " + Quote(full));
            continue;
          }
          Sh("mkdir -p \"$(dirname " + Quote(full) + ")\"");
          if (!content.empty() && content[0] == '@')
            Sh("ln -s " + Quote(content.substr(1)) + " " + Quote(full));
          else if (content.rfind("#sparse:", 0) == 0)
            Sh("truncate -s " + content.substr(8) + " " + Quote(full));
          else
            Spit(full, content);
        }
        if (m_local) {
          m_standin->Add(100 + static_cast<unsigned int>(i), Testing::MountStandinVolume::Kind::kOwnDriver, tree);
        } else {
          int status = 0;
          const std::string said =
              Sh("mkfs.ext4 -q -F -O ^metadata_csum" + (r.uuid.empty() ? "" : " -U " + r.uuid) +
                     (r.label.empty() ? "" : " -L " + Quote(r.label)) + " -d " + Quote(tree) + " " + Quote(part) + " " +
                     std::to_string(kSlotMiB) + "M 2>&1",
                 &status);
          if (status != 0) return "mkfs.ext4: " + said;
        }
      } else if (r.kind == Restored::kSwap && !m_local) {
        Sh("truncate -s " + std::to_string(kSlotMiB) + "M " + Quote(part));
        int status = 0;
        const std::string said = Sh("mkswap -U " + r.uuid + (r.label.empty() ? "" : " -L " + Quote(r.label)) + " " +
                                        Quote(part) + " 2>&1",
                                    &status);
        if (status != 0) return "mkswap: " + said;
      }
      if (r.kind != Restored::kBlank && !m_local)
        Sh("dd if=" + Quote(part) + " of=" + Quote(m_disk) + " bs=512 seek=" + std::to_string(Begin(i)) +
           " conv=notrunc status=none");
      Testing::BootModelPartition row;
      row.begin = Begin(i);
      row.size = kSlotSectors;
      row.id = 100 + static_cast<unsigned int>(i);
      row.fs = r.kind == Restored::kSwap ? 15 : 0;
      for (unsigned int& n : row.numbers) n = static_cast<unsigned int>(i) + 1;
      row.index = static_cast<unsigned int>(i);
      row.deviceName = W(r.device);
      row.strid = W("restored " + std::to_string(i));
      row.ownDriver = r.kind == Restored::kExt;
      // The label, UUID and type the engine reads from the volume.
      if (m_local && r.kind != Restored::kBlank) {
        row.fs = r.kind == Restored::kSwap ? 15 : 4;
        row.serial = UuidBytes(r.uuid);
        row.label = W(r.label);
        row.mountId = r.kind == Restored::kExt ? 100 + static_cast<unsigned int>(i) : 0;
        row.ownDriver = false;
      } else if (r.kind != Restored::kBlank) {
        (void)Testing::ReadFileSystemIdentity(m_disk, row);
      }
      disk.partitions.push_back(row);
      Testing::BootModelPartition old;
      old.id = 200 + static_cast<unsigned int>(i);
      old.size = kSlotSectors;
      for (unsigned int& n : old.numbers) n = r.sourceNumber ? r.sourceNumber : static_cast<unsigned int>(i) + 1;
      old.serial = r.sourceUuid.empty() ? std::string() : UuidBytes(r.sourceUuid);
      old.label = W(r.sourceLabel);
      old.deviceName = W(r.sourceDevice);
      sourceDisk.partitions.push_back(old);
    }
    target.disks.push_back(disk);
    source.disks.push_back(sourceDisk);
    m_model = std::make_unique<Testing::BootModel>(std::vector<Testing::BootModelComputer>{target, source});
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
      std::shared_ptr<kiv::partition_info> restored = Restoredp(i);
      m_map[restored] = m_parts[i].kept ? std::shared_ptr<kiv::partition_info>(restored->Clone())
                                        : std::shared_ptr<kiv::partition_info>(m_model->Partition(1, 0, i));
    }
    return "";
  }

  std::shared_ptr<kiv::partition_info> Restoredp(std::size_t i) const { return m_model->Partition(0, 0, i); }
  const PartitionMap& Map() const { return m_map; }
  void ForgetMap() { m_map.clear(); }
  static unsigned long long Begin(std::size_t i) { return kFirstSector + kSlotSectors * i; }

  // The partition's bytes as a file of its own, for the oracles.
  std::string Extract(std::size_t i) const {
    const std::string out = m_tmp.Join("x" + std::to_string(i) + ".img");
    Sh("dd if=" + Quote(m_disk) + " of=" + Quote(out) + " bs=512 skip=" + std::to_string(Begin(i)) +
       " count=" + std::to_string(kSlotSectors) + " status=none");
    return out;
  }
  std::string Blkid(std::size_t i, const char* tag) const {
    return Trim(Sh("blkid -p -s " + std::string(tag) + " -o value " + Quote(Extract(i))));
  }
  std::string Cat(std::size_t i, const std::string& path) const {
    return Sh("debugfs -R " + Quote("cat " + path) + " " + Quote(Extract(i)) + " 2>/dev/null");
  }
  std::string Fsck(std::size_t i) const {
    int status = 0;
    const std::string said = Sh("e2fsck -fn " + Quote(Extract(i)) + " 2>&1", &status);
    return status == 0 ? std::string() : said;
  }
  // Writes `text` as `path` of partition i with debugfs -w (mode 0640,
  // owner 123:456) and puts the partition back into the disk.
  void DebugfsWrite(std::size_t i, const std::string& path, const std::string& text) {
    const std::string part = Extract(i);
    const std::string host = m_tmp.Join("host.txt");
    Spit(host, text);
    for (const std::string& request :
         {"write " + host + " " + path, "sif " + path + " mode 0100640", "sif " + path + " uid 123",
          "sif " + path + " gid 456"})
      Sh("debugfs -w -R " + Quote(request) + " " + Quote(part) + " >/dev/null 2>&1");
    Sh("dd if=" + Quote(part) + " of=" + Quote(m_disk) + " bs=512 seek=" + std::to_string(Begin(i)) +
       " conv=notrunc status=none");
  }
  std::string Stat(std::size_t i, const std::string& path) const {
    const std::string said = Sh("debugfs -R " + Quote("stat " + path) + " " + Quote(Extract(i)) + " 2>/dev/null");
    std::smatch m;
    std::string out;
    if (std::regex_search(said, m, std::regex("Mode: +([0-7]+)"))) out += m[1].str();
    if (std::regex_search(said, m, std::regex("User: +([0-9]+) +Group: +([0-9]+)"))) out += " " + m[1].str() + ":" + m[2].str();
    return out;
  }
  // Fills partition i to its last block with files of random data (debugfs
  // stores zeros as holes), each a little less than what is left; empty on
  // success.
  std::string Fill(std::size_t i) {
    const std::string part = Extract(i);
    const std::string fill = m_tmp.Join("fill");
    const std::string freeBlocks = "dumpe2fs -h " + Quote(part) + " 2>/dev/null | awk -F: '/^Free blocks/ {print $2 + 0}'";
    const std::string blockSize = "dumpe2fs -h " + Quote(part) + " 2>/dev/null | awk -F: '/^Block size/ {print $2 + 0}'";
    int status = 0;
    const std::string said =
        Sh("b=$(" + blockSize + ") && i=0 && while free=$(" + freeBlocks + ") && [ \"$free\" -gt 0 ] && [ $i -lt 64 ]; do " +
               "head -c $(( (free > 64 ? free - free / 64 - 8 : 1) * b )) /dev/urandom > " + Quote(fill) +
               " && debugfs -w -R \"write " + fill + " /fill$i\" " + Quote(part) + " >/dev/null 2>&1; i=$((i + 1)); done && " +
               "[ \"$(" + freeBlocks + ")\" = 0 ] && dd if=" + Quote(part) + " of=" + Quote(m_disk) +
               " bs=512 seek=" + std::to_string(Begin(i)) + " conv=notrunc status=none 2>&1",
           &status);
    return status == 0 ? std::string() : "filling partition " + std::to_string(i) + " failed: " + said;
  }
  std::string Md5() const { return Sh("md5sum < " + Quote(m_disk)); }
  Testing::BootModel& Model() { return *m_model; }
  const Testing::TempDir& Tmp() const { return m_tmp; }

 private:
  Testing::TempDir m_tmp;
  std::vector<Restored> m_parts;
  bool m_local;
  std::unique_ptr<Testing::MountStandin> m_standin;
  std::string m_disk;
  std::unique_ptr<Testing::BootModel> m_model;
  PartitionMap m_map;
};

const std::map<std::string, std::string> kRootFiles = {
    {"bin/sh", "#!shell\n"},
    {"etc/issue", "Debian GNU/Linux 12\n"},
    {"etc/passwd",
     "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n"
     "bob:x:1001:1001::/home/bob:/bin/bash\ncarol:x:1002:1002::/home/users/carol:/bin/sh\nbroken:/home/nocolon\n"},
};

std::map<std::string, std::string> With(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

const char* const kU1 = "11111111-0000-4000-8000-000000000001";
const char* const kU2 = "11111111-0000-4000-8000-000000000002";
const char* const kU3 = "11111111-0000-4000-8000-000000000003";
const char* const kU4 = "11111111-0000-4000-8000-000000000004";
const char* const kU5 = "11111111-0000-4000-8000-000000000005";
const char* const kS1 = "22222222-0000-4000-8000-000000000001";
const char* const kS2 = "22222222-0000-4000-8000-000000000002";
const char* const kS3 = "22222222-0000-4000-8000-000000000003";
const char* const kS4 = "22222222-0000-4000-8000-000000000004";
const char* const kS5 = "22222222-0000-4000-8000-000000000005";
const char* const kZero = "00000000-0000-0000-0000-000000000000";

std::string RoleOf(const PartitionMapping& m, const std::shared_ptr<PartitionInfo>& p) {
  if (!p) return "none";
  if (p == m.GetDefaultRootPartition()) return "root";
  if (p == m.GetDefaultBootPartition()) return "boot";
  if (p == m.GetDefaultHomePartition()) return "home";
  if (p == m.GetDefaultVarPartition()) return "var";
  if (p == m.GetDefaultUsrPartition()) return "usr";
  return "type" + std::to_string(p->GetPartitionType());
}

// A restored Debian with a /boot, two home candidates, a /var, a swap with
// a zero UUID and a kept partition beside them.
TEST(MappingOnImages, RolesKeysAndDefaults) {
  RestoredMachine machine({
      {Restored::kExt, kRootFiles, kU1, "rootfs", "sda1", false, kS1, "srcroot", "sda1"},
      {Restored::kExt, {{"grub/grub.cfg", "x\n"}, {"share/man/", ""}}, kU2, "", "sda2", false, kS2, "", "sda2"},
      {Restored::kExt, {{"alice/", ""}}, kU3, "", "sda3", false, kS3, "", "sda3"},
      {Restored::kExt, {{"alice/", ""}, {"bob/", ""}, {"carol/", ""}}, kU4, "", "sda4", false, kS4, "", "sda4"},
      {Restored::kExt, {{"log/", ""}, {"lock/", ""}, {"run/", ""}}, kU5, "", "sda5", false, kS5, "", "sda5"},
      {Restored::kSwap, {}, kZero, "", "sda6", false, "", "", "sda6"},
      {Restored::kExt, {{"bin/sh", "x"}, {"grub2/", ""}}, "33333333-0000-4000-8000-000000000007", "", "sda7", false,
       "", "", "sda9"},
  });
  ASSERT_EQ(machine.Build(), "");
  Testing::RecordingTraceSink sink;
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    const PartitionMapping& m = *mapping;
    // Roles: grub beside share/man is Boot; bin/sh without etc/issue but
    // with grub2 is Boot too (a duplicate); alice and bob beat alice alone.
    EXPECT_EQ(RoleOf(m, m.FindNewPartitionByUuid(kS1)), "root");
    EXPECT_EQ(RoleOf(m, m.FindNewPartitionByUuid(kS2)), "boot");
    EXPECT_EQ(RoleOf(m, m.FindNewPartitionByUuid(kS3)), "type0");
    EXPECT_EQ(RoleOf(m, m.FindNewPartitionByUuid(kS4)), "home");
    EXPECT_EQ(RoleOf(m, m.FindNewPartitionByUuid(kS5)), "var");
    EXPECT_EQ(m.GetDefaultUsrPartition(), nullptr);
    EXPECT_EQ(m.FindNewPartitionByDevicePath("/dev/sda9")->GetPartitionType(), PartitionInfo::Boot);
    // Keys: label, UUID, device path and location of the source.
    EXPECT_EQ(m.FindNewPartitionByLabel("srcroot"), m.GetDefaultRootPartition());
    EXPECT_EQ(m.FindNewPartitionByLabel("rootfs"), nullptr);
    EXPECT_EQ(m.FindNewPartitionByUuid(kU1), nullptr);
    EXPECT_EQ(m.FindNewPartitionByDevicePath("/dev/sda4"), m.GetDefaultHomePartition());
    RestoreAnywhere::PartitionLocation hd0_4;
    hd0_4.disk = 0;
    hd0_4.partition = 4;
    EXPECT_EQ(m.FindNewPartitionByLocation(hd0_4), m.GetDefaultVarPartition());
    // The identifier written into the files is the one blkid reads.
    EXPECT_EQ(RestoreAnywhere::GetPartitionFSIdentifier(m.GetDefaultRootPartition().get(), {}),
              "UUID=" + machine.Blkid(0, "UUID"));
    EXPECT_EQ(RestoreAnywhere::GetPartitionFSIdentifier(m.GetDefaultRootPartition().get(), W("given")),
              "LABEL=given");
    // The zero-UUID swap keeps its header as stored, no label given: the
    // files name it by its device.
    const std::list<PartitionMapping::Info> swaps = m.GetDefaultSwapPartitions();
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(N(swaps.front()->GetLabel()), "");
    EXPECT_EQ(machine.Blkid(5, "LABEL"), "");
    EXPECT_EQ(RestoreAnywhere::GetPartitionFSIdentifier(swaps.front().get(), {}),
              "/dev/" + swaps.front()->GetDevice());
    EXPECT_FALSE(swaps.front()->IsKept());
  }
  bool duplicateBoot = false;
  for (const auto& e : sink.Events()) {
    const std::string text = e.text;
    if (text.rfind("Duplicated Linux BOOT - skipped ( (hd0,6) sda9 -> sda7 ", 0) == 0) duplicateBoot = true;
  }
  EXPECT_TRUE(duplicateBoot);
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 6u}) EXPECT_EQ(machine.Fsck(i), "") << i;
  EXPECT_EQ(machine.Model().Live(), static_cast<int>(2 * machine.Map().size()));
}

struct EdgeRow {
  const char* name;
  std::vector<Restored> parts;
  std::function<void(const PartitionMapping&, const Testing::RecordingTraceSink&)> check;
};

std::vector<EdgeRow> EdgeRows() {
  return {
      {"empty map", {}, [](const PartitionMapping& m, const Testing::RecordingTraceSink& sink) {
         EXPECT_EQ(m.GetDefaultRootPartition(), nullptr);
         EXPECT_TRUE(m.GetDefaultSwapPartitions().empty());
         bool said = false;
         for (const auto& e : sink.Events())
           said |= e.text == "Partition Mapping: no Linux Root in set" && e.level == Common::kEventDebug;
         EXPECT_TRUE(said);
       }},
      {"two roots and a duplicated UUID: the first keeps default and key; the home rule reads the default root",
       {{Restored::kExt, With(kRootFiles, {{"etc/passwd", "alice:x:1::/home/alice:/bin/sh\n"}}), kU1, "", "sda1",
         false, kS1, "", "sda1"},
        {Restored::kExt, With(kRootFiles, {{"etc/passwd", "bob:x:1::/home/bob:/bin/sh\n"}}), kU2, "", "sda2", false,
         kS1, "", "sda2"},
        {Restored::kExt, {{"bob/", ""}}, kU3, "", "sda3", false, kS3, "", "sda3"},
        {Restored::kExt, {{"alice/", ""}}, kU4, "", "sda4", false, kS4, "", "sda4"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink&) {
         EXPECT_EQ(m.GetDefaultRootPartition(), m.FindNewPartitionByDevicePath("/dev/sda1"));
         EXPECT_EQ(m.FindNewPartitionByUuid(kS1), m.FindNewPartitionByDevicePath("/dev/sda1"));
         EXPECT_EQ(m.GetDefaultHomePartition(), m.FindNewPartitionByDevicePath("/dev/sda4"));
       }},
      {"an etc/passwd over 16 MiB is not read: a warning, and no home",
       {{Restored::kExt, With(kRootFiles, {{"etc/passwd", "#sparse:16777217"}}), kU1, "", "sda1", false, kS1, "",
         "sda1"},
        {Restored::kExt, {{"alice/", ""}, {"root/", ""}}, kU2, "", "sda2", false, kS2, "", "sda2"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink& sink) {
         ASSERT_NE(m.GetDefaultRootPartition(), nullptr);
         EXPECT_EQ(m.GetDefaultHomePartition(), nullptr);
         const auto warnings = sink.Events(Common::kEventWarning, RestoreAnywhere::kModule);
         ASSERT_EQ(warnings.size(), 1u);
         EXPECT_EQ(warnings[0].error.GetCode(), RestoreAnywhere::kPasswdTooLarge);
       }},
      {"merged /usr: bin is a link to usr/bin",
       {{Restored::kExt, {{"bin", "@usr/bin"}, {"usr/bin/sh", "x"}, {"etc/issue", "x"}}, kU1, "", "sda1", false, kS1,
         "", "sda1"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink&) {
         ASSERT_NE(m.GetDefaultRootPartition(), nullptr);
         EXPECT_EQ(m.GetDefaultRootPartition(), m.FindNewPartitionByUuid(kS1));
       }},
      {"a source without label and UUID is found by device path and location; equal home scores keep the earlier",
       {{Restored::kExt, kRootFiles, kU1, "", "sda1", false, "", "", "sdc7"},
        {Restored::kExt, {{"alice/", ""}}, kU2, "", "sda2", false, kS2, "", "sda2"},
        {Restored::kExt, {{"bob/", ""}}, kU3, "", "sda3", false, kS3, "", "sda3"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink&) {
         EXPECT_EQ(m.FindNewPartitionByDevicePath("/dev/sdc7"), m.GetDefaultRootPartition());
         RestoreAnywhere::PartitionLocation hd0_0;
         EXPECT_EQ(m.FindNewPartitionByLocation(hd0_0), m.GetDefaultRootPartition());
         EXPECT_EQ(m.GetDefaultHomePartition(), m.FindNewPartitionByUuid(kS2));
       }},
      {"a swap with a label or a non-zero UUID keeps it",
       {{Restored::kSwap, {}, kZero, "swaplabel", "sda1", false, "", "", "sda1"},
        {Restored::kSwap, {}, kU2, "", "sda2", false, "", "", "sda2"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink&) {
         const auto swaps = m.GetDefaultSwapPartitions();
         ASSERT_EQ(swaps.size(), 2u);
         EXPECT_EQ(RestoreAnywhere::GetPartitionFSIdentifier(swaps.front().get(), {}), "LABEL=swaplabel");
         EXPECT_EQ(RestoreAnywhere::GetPartitionFSIdentifier(swaps.back().get(), {}), std::string("UUID=") + kU2);
         EXPECT_EQ(N(swaps.back()->GetLabel()), "");
       }},
      {"kept partitions: a kept root never becomes the default beside a placed one, nor keeps a key",
       {{Restored::kExt, kRootFiles, kU1, "", "sdb1", true, "", "", ""},
        {Restored::kExt, kRootFiles, kU2, "", "sda2", false, kU1, "", "sda2"}},
       [](const PartitionMapping& m, const Testing::RecordingTraceSink&) {
         ASSERT_NE(m.GetDefaultRootPartition(), nullptr);
         EXPECT_FALSE(m.GetDefaultRootPartition()->IsKept());
         EXPECT_EQ(m.GetDefaultRootPartition()->GetDevice(), "sda2");
         // The source's UUID equals the kept one's: the placed pair owns it.
         EXPECT_EQ(m.FindNewPartitionByUuid(kU1), m.GetDefaultRootPartition());
         ASSERT_NE(m.FindNewPartitionByDevicePath("/dev/sdb1"), nullptr);
         EXPECT_TRUE(m.FindNewPartitionByDevicePath("/dev/sdb1")->IsKept());
       }},
  };
}

void RunEdgeRows(bool local) {
  for (const EdgeRow& row : EdgeRows()) {
    SCOPED_TRACE(row.name);
    RestoredMachine machine(row.parts, local);
    ASSERT_EQ(machine.Build(), "");
    Testing::RecordingTraceSink sink;
    row.check(*PartitionMapping::Create(machine.Map()), sink);
  }
}

TEST(MappingOnImages, EdgeRows) { RunEdgeRows(false); }

// The same rows with the roots as local directories.
TEST(MappingOnLocalDirectories, EdgeRows) { RunEdgeRows(true); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int FindmntParseErrors(const std::string& text, const Testing::TempDir& tmp) {
  const std::string path = tmp.Join("fstab.check");
  Spit(path, text);
  const std::string said = Sh("findmnt --verify --tab-file " + Quote(path) + " 2>&1");
  std::smatch m;
  return std::regex_search(said, m, std::regex("([0-9]+) parse error")) ? std::stoi(m[1].str()) : 0;
}

std::vector<Restored> FstabSystem(const std::map<std::string, std::string>& rootFiles) {
  return {
      {Restored::kExt, rootFiles, kU1, "", "sda1", false, kS1, "", "sda1"},
      {Restored::kExt, {{"grub/", ""}}, kU2, "", "sda2", false, kS2, "BOOTLBL", "sda2"},
      {Restored::kSwap, {}, kU3, "", "sda3", false, kS3, "", "sda3"},
      {Restored::kSwap, {}, kU4, "", "sda4", false, kS4, "", "sda5"},
  };
}

TEST(FstabFixupOnExt4, RecordsOfARestoredDebian) {
  ASSERT_EQ(Testing::MissingPrograms({"findmnt"}), "");
  RestoredMachine machine(FstabSystem(kRootFiles));
  ASSERT_EQ(machine.Build(), "");
  // Each row: the line, and the partition whose UUID its spec must get
  // (-1: unchanged byte for byte, -2: only its pass becomes 0).
  const std::vector<std::pair<std::string, int>> rows = {
      {"# /etc/fstab: static file system information.", -1},
      {std::string("UUID=") + kS1 + "\t/\text4\terrors=remount-ro\t0\t1", 0},
      {"LABEL=BOOTLBL\t/boot\text4\tdefaults\t0\t2", 1},
      // A device whose number the restore kept still names its volume.
      {"/dev/sda1 / ext4 defaults 0 1", -1},
      {"/dev/sdz9 /data ext4 defaults 0 2", -2},
      {"/dev/sdz8 /data2 ext4 defaults 0 0", -1},
      // A device the restore placed, at a mount point without a role of its
      // own, and kept its number: left as it is, its check kept.
      {"/dev/sda2 /srv ext4 defaults 0 2", -1},
      {"proc /proc proc defaults 0 0", -1},
      {"tmpfs\t/\ttmpfs\tdefaults\t0\t0", -1},
      {"PARTUUID=abcd-01 /x ext4 defaults 0 0", -1},
      {"label=BOOTLBL /y ext4 defaults 0 0", -1},
      {"server:/export /net nfs defaults 0 0", -1},
      {"LABEL=has\\040blank /z ext4 defaults 0 0", -1},
      {"UUID=99999999-0000-4000-8000-000000000009 none swap sw 0 0", 2},
      {"/dev/sdz2 swap swap sw 0 0", 3},
      {"/dev/sdz3 none swap sw 0 0", -1},
      {"/dev/sdz4 none swap sw 0 1", -2},
  };
  std::string fstab;
  for (const auto& row : rows) fstab += row.first + "\n";
  machine.DebugfsWrite(0, "etc/fstab", fstab);
  ASSERT_EQ(machine.Cat(0, "etc/fstab"), fstab);
  Testing::RecordingTraceSink sink;
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    const Common::Error error =
        RestoreAnywhere::FixFstabBootability(mapping->GetDefaultRootPartition()->GetRootDirectory(), *mapping);
    EXPECT_FALSE(error.Failed()) << error.GetCode();
  }
  const std::string after = machine.Cat(0, "etc/fstab");
  EXPECT_EQ(FindmntParseErrors(after, machine.Tmp()), 0);
  const std::vector<std::string> lines = Lines(after);
  ASSERT_EQ(lines.size(), rows.size()) << after;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    const std::vector<std::string> was = Lines(std::regex_replace(rows[i].first, std::regex("[ \t]+"), "\n"));
    if (rows[i].second == -1) {
      EXPECT_EQ(lines[i], rows[i].first);
      continue;
    }
    const std::vector<std::string> now = Lines(std::regex_replace(lines[i], std::regex("[ \t]+"), "\n"));
    ASSERT_EQ(now.size(), 6u);
    if (rows[i].second == -2) {
      EXPECT_EQ(now[0], was[0]);
      EXPECT_EQ(now[5], "0");
      // Only the pass changed, where it stood.
      EXPECT_EQ(lines[i], rows[i].first.substr(0, rows[i].first.size() - 1) + "0");
    } else {
      EXPECT_EQ(now[0], "UUID=" + machine.Blkid(static_cast<std::size_t>(rows[i].second), "UUID"));
      EXPECT_EQ(now[5], was[5]);
      // The new name in the old one's place: the tabs and blanks between
      // the fields are the file's, and nothing trails the record.
      EXPECT_EQ(lines[i], now[0] + rows[i].first.substr(was[0].size()));
    }
    EXPECT_EQ(now[1], was[1]);
    EXPECT_EQ(now[2], was[2]);
  }
  // Warnings: unknown device (pass 0) for /dev/sdz8, the \040 label and the
  // third swap; switched-off checks for /dev/sdz9 and /dev/sdz4; and one
  // line for the file, with each change and why.
  EXPECT_EQ(sink.Count(Common::kEventWarning, RestoreAnywhere::kModule), 6u);
  std::vector<std::string> changed;
  for (const auto& e : sink.Events(Common::kEventWarning, RestoreAnywhere::kModule))
    if (e.text.rfind("etc/fstab on the restored volume was changed: ", 0) == 0) changed.push_back(e.text);
  ASSERT_EQ(changed.size(), 1u);
  for (const std::string& part :
       {std::string("UUID=") + kS1 + " is now UUID=" + machine.Blkid(0, "UUID") +
            ", as it no longer names the volume it named",
        std::string("/dev/sdz9 is no longer checked at boot, as no restored partition holds it"),
        std::string("/dev/sda1 is now"), std::string("/dev/sda2 is now")}) {
    const bool kept = part.rfind("/dev/sda", 0) == 0;
    EXPECT_EQ(changed[0].find(part) == std::string::npos, kept) << part << "\n" << changed[0];
  }
  EXPECT_EQ(machine.Fsck(0), "");
  EXPECT_EQ(machine.Stat(0, "etc/fstab"), "0640 123:456");
}

TEST(FstabFixupOnExt4, NothingToChangeWritesNothingAndAMissingFstabIsError811) {
  {
    RestoredMachine machine(FstabSystem(kRootFiles));
    ASSERT_EQ(machine.Build(), "");
    const std::string fstab = "# nothing of ours\nproc\t/proc\tproc\tdefaults\t0\t0\nserver:/x /net nfs defaults 0 0\n";
    machine.DebugfsWrite(0, "etc/fstab", fstab);
    const std::string before = machine.Md5();
    {
      std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
      EXPECT_FALSE(RestoreAnywhere::FixFstabBootability(mapping->GetDefaultRootPartition()->GetRootDirectory(),
                                                        *mapping)
                       .Failed());
    }
    EXPECT_EQ(machine.Md5(), before);
    EXPECT_EQ(machine.Cat(0, "etc/fstab"), fstab);
  }
  {
    RestoredMachine machine(FstabSystem(kRootFiles));
    ASSERT_EQ(machine.Build(), "");
    const std::string before = machine.Md5();
    {
      std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
      const Common::Error error =
          RestoreAnywhere::FixFstabBootability(mapping->GetDefaultRootPartition()->GetRootDirectory(), *mapping);
      const std::vector<unsigned int> chain = Chain(error);
      ASSERT_GE(chain.size(), 3u);
      EXPECT_EQ(chain[0], RestoreAnywhere::kFailedProcessFstab);
      EXPECT_EQ(chain[1], RestoreAnywhere::kFstabMissed);
    }
    EXPECT_EQ(machine.Md5(), before);
    EXPECT_EQ(machine.Fsck(0), "");
  }
}

// The loader the re-activation found: GRUB on the restored disk, its files
// on the restored root.
// The loader answers the restored /boot's menu.
std::unique_ptr<Testing::ScriptedGrubLoader> Loader(RestoredMachine& machine, bool withBootPartition = true) {
  std::shared_ptr<kiv::partition_info> boot = machine.Restoredp(0);
  return std::make_unique<Testing::ScriptedGrubLoader>(machine.Model().Disk(0, 0).get(),
                                                      withBootPartition ? boot.get() : nullptr, "boot/grub/grub.cfg");
}

std::string Entry(const std::string& title, const std::string& kernel, const std::string& arguments,
                  const std::string& root = "hd0,msdos1") {
  return "menuentry '" + title + "' {\n\tset root='" + root + "'\n\tlinux /boot/" + kernel + " " + arguments +
         "\n\tinitrd /boot/initrd.img\n}\n";
}

// The arguments of the kernel line of the entry with that title.
std::string LinuxLine(const std::string& menu, const std::string& title) {
  const std::size_t at = menu.find("menuentry '" + title + "'");
  if (at == std::string::npos) return "";
  const std::size_t linux = menu.find("\tlinux ", at);
  return menu.substr(linux + 1, menu.find('\n', linux) - linux - 1);
}

std::vector<Restored> GrubSystem(const std::string& menu) {
  std::map<std::string, std::string> files = With(kRootFiles, {{"boot/grub/grub.cfg", menu},
                                                               {"boot/vmlinuz-2.6.32", KernelImage("2.6.32-5-amd64")},
                                                               {"boot/vmlinuz-2.6.9", KernelImage("2.6.9-89.EL")},
                                                               {"boot/vmlinuz-short", std::string(300, 'k')},
                                                               {"boot/initrd.img", "ramdisk"}});
  // The root was the source's third partition: GRUB's (hd0,2) now means
  // (hd0,0), also though the kept partition sits at (hd0,2).
  Restored root{Restored::kExt, files, kU1, "", "sda1", false, kS1, "", "sda1"};
  root.sourceNumber = 3;
  return {
      root,
      {Restored::kSwap, {}, kU2, "", "sda2", false, kS2, "", "sda5"},
      {Restored::kExt, kRootFiles, kU3, "", "sdb1", true, "", "", ""},
  };
}

std::string GrubScriptCheck(const std::string& text, const Testing::TempDir& tmp) {
  const std::string path = tmp.Join("grub.check");
  Spit(path, text);
  int status = 0;
  const std::string said = Sh("grub-script-check " + Quote(path) + " 2>&1", &status);
  return status == 0 ? std::string() : said;
}

TEST(GrubFixupOnExt4, EntriesOfThePlacedSystemAreRewrittenAndKeptOnesLeftWhole) {
  ASSERT_EQ(Testing::MissingPrograms({"grub-script-check"}), "");
  const std::string kept1 = std::string("root=UUID=") + kU3 + " ro rd_NO_LVM resume=/dev/sda5";
  const std::string kept2 = "root=/dev/sdb1 ro rd_LVM_LV=vg/lv resume=/dev/sda5";
  const std::string menu =
      Entry("Debian", "vmlinuz-2.6.32", std::string("root=UUID=") + kS1 + " ro quiet resume=/dev/sda5 rd_NO_LVM " +
                                            "rd_LVM_LV=vg/root rd_NO_LVMCONF") +
      Entry("By device", "vmlinuz-2.6.32", "root=/dev/sda2 ro", "hd0,msdos3") +
      Entry("Kept by UUID", "vmlinuz-2.6.32", kept1, "hd0,msdos3") + Entry("Kept by device", "vmlinuz-2.6.32", kept2) +
      Entry("Missing kernel", "vmlinuz-gone", std::string("root=UUID=") + kS1 + " ro");
  ASSERT_EQ(GrubScriptCheck(menu, Testing::TempDir()), "");
  RestoredMachine machine(GrubSystem(menu));
  ASSERT_EQ(machine.Build(), "");
  machine.DebugfsWrite(0, "boot/grub/grub.cfg", menu);
  Testing::RecordingTraceSink sink;
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    std::unique_ptr<Testing::ScriptedGrubLoader> scripted = Loader(machine);
    Testing::ScriptedGrubLoader& loader = *scripted;
    const Common::Error error = RestoreAnywhere::FixGrubBootability(loader, *mapping);
    EXPECT_FALSE(error.Failed()) << error.GetCode();
  }
  const std::string after = machine.Cat(0, "boot/grub/grub.cfg");
  EXPECT_EQ(GrubScriptCheck(after, machine.Tmp()), "");
  const std::string root = "root=UUID=" + machine.Blkid(0, "UUID");
  const std::string resume = "resume=UUID=" + machine.Blkid(1, "UUID");
  EXPECT_EQ(LinuxLine(after, "Debian"), "linux /boot/vmlinuz-2.6.32 " + root + " ro quiet " + resume);
  EXPECT_EQ(LinuxLine(after, "By device"), "linux /boot/vmlinuz-2.6.32 " + root + " ro");
  EXPECT_EQ(LinuxLine(after, "Kept by UUID"), "linux /boot/vmlinuz-2.6.32 " + kept1);
  EXPECT_EQ(LinuxLine(after, "Kept by device"), "linux /boot/vmlinuz-2.6.32 " + kept2);
  EXPECT_EQ(LinuxLine(after, "Missing kernel"), "linux /boot/vmlinuz-gone " + root + " ro");
  // The GRUB root on the boot partition stays; (hd0,2) of the kept entry too.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(menu.begin(), menu.end(), '\n'));
  EXPECT_NE(after.find("set root='hd0,msdos1'"), std::string::npos);
  // GRUB's (hd0,2) of the source's root now names the restored root, the
  // first partition, which GRUB 2 counts from 1.
  EXPECT_NE(after.find("menuentry 'By device' {\n\tset root=(hd0,1)\n"), std::string::npos);
  EXPECT_NE(after.find("menuentry 'Kept by UUID' {\n\tset root='hd0,msdos3'\n"), std::string::npos);
  std::size_t resumeNotes = 0, missingKernel = 0, deletions = 0;
  for (const auto& e : sink.Events()) {
    if (e.text.find("initial ramdisk may need") != std::string::npos) ++resumeNotes;
    if (e.text.find("holds no kernel 'boot/vmlinuz-gone'") != std::string::npos) ++missingKernel;
    if (e.text.find("was removed from the menu entry 'Debian'") != std::string::npos) ++deletions;
  }
  EXPECT_EQ(resumeNotes, 1u);
  EXPECT_EQ(missingKernel, 1u);
  EXPECT_EQ(deletions, 2u);  // rd_NO_LVM (with rd_NO_LVMCONF) and rd_LVM_LV
  EXPECT_EQ(machine.Fsck(0), "");
  EXPECT_EQ(machine.Stat(0, "boot/grub/grub.cfg"), "0640 123:456");

  // Once fixed, nothing is left to change: nothing is written.
  const std::string before = machine.Md5();
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    std::unique_ptr<Testing::ScriptedGrubLoader> scripted = Loader(machine);
    Testing::ScriptedGrubLoader& loader = *scripted;
    EXPECT_FALSE(RestoreAnywhere::FixGrubBootability(loader, *mapping).Failed());
  }
  EXPECT_EQ(machine.Md5(), before);
}

// Entries with no "set root=" that find their root by a search: their
// root= is rewritten as any other entry's; a search for the source's UUID
// now looks for the restored volume's in every line that makes it, a search
// for a file needs nothing, and a search the fix-up cannot map or rewrite
// is a warning naming it. An entry whose root cannot be told at all is a
// warning too, and stays as it is.
TEST(GrubFixupOnExt4, EntriesFindingTheirRootBySearchAreRewrittenToo) {
  ASSERT_EQ(Testing::MissingPrograms({"grub-script-check"}), "");
  auto searched = [](const std::string& title, const std::string& lines, const std::string& arguments) {
    return "menuentry '" + title + "' {\n" + lines + "\tlinux /boot/vmlinuz-2.6.32 " + arguments +
           "\n\tinitrd /boot/initrd.img\n}\n";
  };
  const std::string s1 = kS1;
  const std::string pair = "\tif [ x$feature_platform_search_hint = xy ]; then\n"
                           "\t  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos3  " + s1 + "\n"
                           "\telse\n"
                           "\t  search --no-floppy --fs-uuid --set=root " + s1 + "\n"
                           "\tfi\n";
  const std::string menu =
      searched("By UUID", "\tsearch --no-floppy --fs-uuid --set=root " + s1 + "\n", "root=/dev/sda2 ro") +
      searched("Pair", pair, "root=UUID=" + s1 + " ro resume=/dev/sda5") +
      searched("By file", "\tsearch --file --set root /boot/vmlinuz-2.6.32\n", "root=/dev/sda1 ro") +
      searched("By label", "\tsearch --label --set=root nosuchlabel\n", "root=/dev/sda1 ro") +
      searched("Embedded form", "\tsearch.fs_uuid " + s1 + " root\n", "root=/dev/sda1 ro") +
      searched("Other variable", "\tsearch --fs-uuid --set=bootdev " + s1 + "\n", "root=/dev/sda1 ro");
  ASSERT_EQ(GrubScriptCheck(menu, Testing::TempDir()), "");
  RestoredMachine machine(GrubSystem(menu));
  ASSERT_EQ(machine.Build(), "");
  machine.DebugfsWrite(0, "boot/grub/grub.cfg", menu);
  Testing::RecordingTraceSink sink;
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    std::unique_ptr<Testing::ScriptedGrubLoader> scripted = Loader(machine);
    const Common::Error error = RestoreAnywhere::FixGrubBootability(*scripted, *mapping);
    EXPECT_FALSE(error.Failed()) << error.GetCode();
  }
  const std::string after = machine.Cat(0, "boot/grub/grub.cfg");
  EXPECT_EQ(GrubScriptCheck(after, machine.Tmp()), "");
  const std::string uuid = machine.Blkid(0, "UUID");
  ASSERT_NE(uuid, s1);
  const std::string root = "root=UUID=" + uuid;
  EXPECT_EQ(LinuxLine(after, "By UUID"), "linux /boot/vmlinuz-2.6.32 " + root + " ro");
  EXPECT_EQ(LinuxLine(after, "Pair"), "linux /boot/vmlinuz-2.6.32 " + root + " ro resume=UUID=" + machine.Blkid(1, "UUID"));
  // root=/dev/sda1 still names the restored root, which kept its number.
  for (const char* title : {"By file", "By label", "Embedded form"})
    EXPECT_EQ(LinuxLine(after, title), "linux /boot/vmlinuz-2.6.32 root=/dev/sda1 ro") << title;
  EXPECT_EQ(LinuxLine(after, "Other variable"), "linux /boot/vmlinuz-2.6.32 root=/dev/sda1 ro");
  // The searches by the source's UUID look for the restored root's now;
  // the lines the fix-up cannot rewrite keep theirs.
  EXPECT_NE(after.find("menuentry 'By UUID' {\n\tsearch --no-floppy --fs-uuid --set=root " + uuid + "\n"),
            std::string::npos)
      << after;
  // The edited search keeps its line's two blanks before the UUID.
  EXPECT_NE(after.find("\t  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos3  " + uuid + "\n\telse\n"
                       "\t  search --no-floppy --fs-uuid --set=root " + uuid + "\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("\tsearch.fs_uuid " + s1 + " root\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\tsearch --fs-uuid --set=bootdev " + s1 + "\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\tsearch --file --set root /boot/vmlinuz-2.6.32\n"), std::string::npos) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(menu.begin(), menu.end(), '\n'));
  std::vector<std::string> warnings;
  for (const auto& e : sink.Events(Common::kEventWarning, RestoreAnywhere::kModule)) warnings.push_back(e.text);
  ASSERT_EQ(warnings.size(), 4u) << testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("'Other variable' boots a kernel but has no root"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[1], "No restored partition holds 'LABEL=nosuchlabel'; the reference is left unchanged.");
  EXPECT_EQ(warnings[2], "The GRUB menu entry 'Embedded form' searches for its root by 'UUID=" + s1 +
                             "', which the restored volume no longer has ('UUID=" + uuid +
                             "'); a search line that could not be changed is left as it is.");
  EXPECT_EQ(warnings[3].rfind("boot/grub/grub.cfg on /dev/", 0), 0u) << warnings[3];
  EXPECT_NE(warnings[3].find(" was changed: UUID=" + s1 + " is now UUID=" + uuid), std::string::npos) << warnings[3];
  EXPECT_EQ(machine.Fsck(0), "");
}

TEST(GrubFixupOnExt4, OldKernelsBootByLabel) {
  ASSERT_EQ(Testing::MissingPrograms({"e2label", "grub-script-check"}), "");
  struct Row {
    const char* name;
    std::vector<std::string> kernels;
    bool byLabel;
  };
  const std::vector<Row> rows = {
      {"2.6.9 then 2.6.32: both by label", {"vmlinuz-2.6.9", "vmlinuz-2.6.32"}, true},
      {"a 300-byte file is no kernel image, so old", {"vmlinuz-short", "vmlinuz-2.6.32"}, true},
      {"a missing kernel leaves the flag alone", {"vmlinuz-gone", "vmlinuz-2.6.32"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string menu;
    for (std::size_t i = 0; i < row.kernels.size(); ++i)
      menu += Entry(Testing::Cat("E", std::to_string(i)), row.kernels[i], Testing::Cat("root=UUID=", kS1, " ro"));
    RestoredMachine machine(GrubSystem(menu));
    ASSERT_EQ(machine.Build(), "");
    {
      std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
      std::unique_ptr<Testing::ScriptedGrubLoader> scripted = Loader(machine);
    Testing::ScriptedGrubLoader& loader = *scripted;
      EXPECT_FALSE(RestoreAnywhere::FixGrubBootability(loader, *mapping).Failed());
    }
    const std::string after = machine.Cat(0, "boot/grub/grub.cfg");
    EXPECT_EQ(GrubScriptCheck(after, machine.Tmp()), "");
    const std::string label = Trim(Sh("e2label " + Quote(machine.Extract(0))));
    const std::string expected =
        row.byLabel ? "root=LABEL=" + label : "root=UUID=" + machine.Blkid(0, "UUID");
    if (row.byLabel) {
      EXPECT_EQ(label.size(), 15u);
    }
    for (std::size_t i = 0; i < row.kernels.size(); ++i)
      EXPECT_EQ(LinuxLine(after, Testing::Cat("E", std::to_string(i))), Testing::Cat("linux /boot/", row.kernels[i], " ", expected, " ro"));
    EXPECT_EQ(machine.Fsck(0), "");
  }
}

TEST(GrubFixupOnExt4, ALoaderWithoutBootPartitionAnswersTheError) {
  RestoredMachine machine(GrubSystem(Entry("E", "vmlinuz-2.6.32", "root=/dev/sda1 ro")));
  ASSERT_EQ(machine.Build(), "");
  std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
  std::unique_ptr<Testing::ScriptedGrubLoader> scripted = Loader(machine, false);
  Testing::ScriptedGrubLoader& loader = *scripted;
  EXPECT_EQ(Chain(RestoreAnywhere::FixGrubBootability(loader, *mapping)),
            (std::vector<unsigned int>{RestoreAnywhere::kGrubFixFailed, RestoreAnywhere::kNoGrubBootPartition}));
}

// A boot volume without a free block whose menu must change: the save is
// refused before anything is written, and the refusal names the menu, its
// volume and the name that no longer holds, the lack of room below it.
TEST(GrubFixupOnExt4, AFullVolumeRefusesTheMenuNamingItsFileAndVolume) {
  ASSERT_EQ(Testing::MissingPrograms({"dumpe2fs"}), "");
  RestoredMachine machine(GrubSystem(Entry("Debian", "vmlinuz-2.6.32", std::string("root=UUID=") + kS1 + " ro")));
  ASSERT_EQ(machine.Build(), "");
  ASSERT_EQ(machine.Fill(0), "");
  ASSERT_EQ(machine.Fsck(0), "");
  const std::string before = machine.Md5();
  Common::Error error;
  {
    std::shared_ptr<PartitionMapping> mapping = PartitionMapping::Create(machine.Map());
    std::unique_ptr<Testing::ScriptedGrubLoader> loader = Loader(machine);
    error = RestoreAnywhere::FixGrubBootability(*loader, *mapping);
  }
  EXPECT_EQ(Chain(error), (std::vector<unsigned int>{RestoreAnywhere::kGrubFixFailed,
                                                     RestoreAnywhere::kLinuxErrorSavingBootloader, File::kDiskFull}));
  EXPECT_EQ(N(error.GetText()), std::string("boot/grub/grub.cfg on /dev/sda1 cannot be written, and UUID=") + kS1 +
                                    " in it no longer names the volume it named.");
  EXPECT_EQ(machine.Md5(), before);
  EXPECT_EQ(machine.Fsck(0), "");
}

class LocatedEntry : public RestoreAnywhere::BootEntry {
 public:
  explicit LocatedEntry(RestoreAnywhere::PartitionLocation l) : m_location(l) {}
  Common::WString GetTitle() const override { return {}; }
  std::string GetKernelFileName() const override { return {}; }
  std::string GetRamdiskFileName() const override { return {}; }
  RestoreAnywhere::PartitionLocation GetLocation() const override { return m_location; }
  RestoreAnywhere::RootSearch GetRootSearch() const override { return {}; }
  std::string GetRoot() const override { return {}; }
  std::string GetResumePath() const override { return {}; }
  bool IsKernelOption(const std::string&) const override { return false; }
  void SetRoot(const std::string&) override {}
  void SetResumePath(const std::string&) override {}
  void SetLocation(const RestoreAnywhere::PartitionLocation& l) override { m_location = l; }
  bool SetRootSearchKey(const std::string&) override { return false; }
  void DeleteKernelOption(const std::string&) override {}

 private:
  RestoreAnywhere::PartitionLocation m_location;
};

TEST(GrubRoot, OnTheBootPartitionAsBiosDisk0x80SeesIt) {
  Testing::BootModelComputer computer;
  for (unsigned int bios : {0x80u, 0x81u}) {
    Testing::BootModelDisk disk;
    disk.id = bios;
    disk.biosNumber = bios;
    for (unsigned int n : {1u, 2u}) {
      Testing::BootModelPartition p;
      p.id = bios * 10 + n;
      for (unsigned int& k : p.numbers) k = n;
      disk.partitions.push_back(p);
    }
    computer.disks.push_back(disk);
  }
  Testing::BootModel model({computer});
  struct Row {
    unsigned int disk, partition;  // of the model
    unsigned int locDisk, locPartition;
    bool expected;
  };
  const Row rows[] = {
      {0, 0, 0, 0, true},  {0, 0, 0, 1, false}, {0, 0, 1, 0, false}, {0, 1, 0, 1, true},
      {1, 0, 0, 0, false}, {1, 0, 1, 0, false}, {0, 1, 0, 0, false},
  };
  for (const Row& row : rows) {
    RestoreAnywhere::PartitionLocation location;
    location.disk = row.locDisk;
    location.partition = row.locPartition;
    const LocatedEntry entry(location);
    std::unique_ptr<kiv::partition_info> partition = model.Partition(0, row.disk, row.partition);
    EXPECT_EQ(RestoreAnywhere::GrubRootOnBootPartition(entry, *partition), row.expected)
        << row.disk << " " << row.partition << " " << row.locDisk << " " << row.locPartition;
  }
  EXPECT_EQ(model.Live(), 0);
}

// A restored volume as the mapping shows it, with what blkid would read.
class NamedVolume : public PartitionInfo {
 public:
  NamedVolume(std::string device, std::string label, std::string uuid, std::string partUuid = std::string())
      : m_device(std::move(device)), m_label(std::move(label)), m_uuid(std::move(uuid)), m_partUuid(std::move(partUuid)) {}
  RestoreAnywhere::PartitionLocation GetLocation() const override { return {}; }
  std::string GetDevice() const override { return m_device; }
  Common::WString GetLabel() const override { return Common::Utf8ToWString(m_label); }
  std::string GetUuid() const override { return m_uuid; }
  std::string GetPartUuid() const override { return m_partUuid; }
  rio_dir& GetRootDirectory() const override { throw Common::Error(COMMON_LOCATION, 1); }
  part_type GetPartitionType() const override { return None; }
  int GetFSType() const override { return 4; }
  Common::Error SetLabel(const Common::WString&) override { return Common::Error(COMMON_LOCATION, 1); }
  void SetType(part_type) override {}
  bool IsKept() const override { return false; }

 private:
  std::string m_device, m_label, m_uuid, m_partUuid;
};

// A name that still names the volume as the restore left it needs no
// rewrite: only then may a read-only volume keep its files as they are.
TEST(NamesTheSameVolume, EachFormAgainstWhatTheVolumeHas) {
  const NamedVolume volume("sda1", "root", "5ee0a7e1-0000-4000-8000-0000000000b2", "1a2b3c4d-01");
  const NamedVolume bare("sda2", "", "00000000-0000-0000-0000-000000000000");
  const NamedVolume entry("sda3", "", "", "0fc63daf-8483-4772-8e79-3d69d8477de4");
  struct Row {
    const char* spec;
    const PartitionInfo& on;
    bool same;
  };
  const Row rows[] = {
      {"/dev/sda1", volume, true},
      {"/dev/sda2", volume, false},
      {"/dev/sda2", bare, true},
      {"LABEL=root", volume, true},
      {"LABEL=home", volume, false},
      {"/dev/disk/by-label/root", volume, true},
      {"UUID=5EE0A7E1-0000-4000-8000-0000000000B2", volume, true},
      {"/dev/disk/by-uuid/5ee0a7e1-0000-4000-8000-0000000000b2", volume, true},
      {"UUID=5ee0a7e1-0000-4000-8000-0000000000b3", volume, false},
      // A volume without UUID or label is never named by either.
      {"UUID=00000000-0000-0000-0000-000000000000", bare, false},
      {"LABEL=", bare, false},
      {"/dev/disk/by-id/ata-disk-part1", volume, false},
      // The kernel's PARTUUID: an MBR disk's signature and number, a GPT
      // entry's GUID, in either case; none for a partition without one.
      {"PARTUUID=1a2b3c4d-01", volume, true},
      {"PARTUUID=1A2B3C4D-01", volume, true},
      {"PARTUUID=1a2b3c4d-02", volume, false},
      {"PARTUUID=0FC63DAF-8483-4772-8E79-3D69D8477DE4", entry, true},
      {"PARTUUID=0fc63daf-8483-4772-8e79-3d69d8477de5", entry, false},
      {"PARTUUID=", bare, false},
      {"server:/export", volume, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(RestoreAnywhere::NamesTheSameVolume(row.spec, row.on), row.same) << row.spec;
}

}  // namespace
