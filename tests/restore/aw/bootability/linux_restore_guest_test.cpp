// A whole Linux system after a real restore. The five-volume MBR disk of
// data/make-grub2-disks (GRUB 2 on its own /boot, the root, /home, a swap
// and /srv, named by UUID=, LABEL= and /dev/sdaN in etc/fstab and
// grub.cfg) is backed up and restored through the disk-administration
// interface onto new layouts whose partition numbers name other volumes:
// kestrom-host writes the archive, which the test opens as an archive
// computer (testing/host_driver.h).
// The commit's Linux step rewrites fstab and the menu; the restored disk
// then boots through its own GRUB into the marker initramfs, which mounts
// the root and every fstab entry and reports the role it found on each.
// The files are checked again on the host by the tools that own their
// formats (debugfs, grub-script-check, findmnt, blkid, e2fsck).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "products/kiv/cfg_os/winboot.h"
#include "restore/aw/bootability/restore_bootability.h"
#include "testing/data_dir.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace linux_restore_guest_test {

using Testing::HostDriver;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
std::string Q(const std::string& text) { return "'" + text + "'"; }

// The source disk's volumes, as the disk script makes them.
struct Volume {
  const char* role;
  unsigned long long start;
  unsigned long long size;
  const char* uuid;
};
const Volume kBoot{"boot", 2048, 81920, "5ee0a7e1-0000-4000-8000-0000000000b1"};
const Volume kRoot{"root", 83968, 32768, "5ee0a7e1-0000-4000-8000-0000000000b2"};
const Volume kHome{"home", 116736, 16384, "5ee0a7e1-0000-4000-8000-0000000000b3"};
const Volume kSwap{"swap", 135168, 16384, "5ee0a7e1-0000-4000-8000-0000000000b5"};
const Volume kData{"data", 153600, 16384, "5ee0a7e1-0000-4000-8000-0000000000b6"};

// Where the restore puts one volume: its partition number (5 and up are
// logical), its start and how much it grows.
struct Place {
  const Volume* volume;
  unsigned int number;
  unsigned long long start;
  unsigned long long growth;
};
struct Layout {
  unsigned int mib;
  std::vector<Place> places;  // primaries in slot order, then the logicals in order
};

// Same size, each partition at a new start, home in slot 2 and root in 3.
const Layout kLayoutA{128,
                      {{&kBoot, 1, 4096, 0},
                       {&kHome, 2, 88064, 0},
                       {&kRoot, 3, 106496, 0},
                       {&kSwap, 5, 143360, 0},
                       {&kData, 6, 161792, 0}}};
// A larger disk: the file systems grown and in another order, the data
// volume the first logical, so the swap is no longer sda5.
const Layout kLayoutB{192,
                      {{&kBoot, 1, 2048, 32768},
                       {&kHome, 2, 118784, 16384},
                       {&kRoot, 3, 153600, 32768},
                       {&kData, 5, 221184, 16384},
                       {&kSwap, 6, 256000, 0}}};

const Place* PlaceOf(const Layout& layout, const Volume& v) {
  for (const Place& p : layout.places)
    if (p.volume == &v) return &p;
  return nullptr;
}
std::string Sda(unsigned int number) { return "/dev/sda" + std::to_string(number); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The partitions of an image as sfdisk -d lists them: number -> start, size.
std::map<unsigned int, std::pair<unsigned long long, unsigned long long>> Table(const std::string& image) {
  std::map<unsigned int, std::pair<unsigned long long, unsigned long long>> table;
  for (const std::string& line : Lines(Testing::Capture("sfdisk -d " + Q(image)))) {
    if (line.rfind(image, 0) != 0) continue;
    const std::size_t colon = line.find(" : ");
    const std::size_t start = line.find("start=");
    const std::size_t size = line.find("size=");
    if (colon == std::string::npos || start == std::string::npos || size == std::string::npos) continue;
    table[static_cast<unsigned int>(std::stoul(line.substr(image.size(), colon - image.size())))] = {
        std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5))};
  }
  return table;
}

// The number after `key` in dumpe2fs -h's output; 0 when it is not there.
unsigned long long Number(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// What each way of naming a volume names on a restored disk: "UUID=..",
// "LABEL=.." and "/dev/sdaN" as blkid -p and the table see them.
class Names {
 public:
  Names(const std::string& image, const std::string& dir) {
    for (const auto& [number, extent] : Table(image)) {
      if (number == 4) continue;  // the extended partition
      const std::string part = dir + "/p" + std::to_string(number);
      Testing::RunShell("dd if=" + Q(image) + " of=" + Q(part) +
                        " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(extent.first * 512) +
                        " count=" + std::to_string(extent.second * 512) + " status=none");
      const std::string uuid = Field(part, "UUID");
      const std::string label = Field(part, "LABEL");
      std::string role = Testing::Capture("debugfs -R 'cat /kestrom-role' " + Q(part) + " 2>/dev/null");
      if (!role.empty() && role.back() == '\n') role.pop_back();
      if (Field(part, "TYPE") == "swap") role = "swap";
      m_parts[number] = part;
      m_roles[Sda(number)] = role;
      if (!uuid.empty()) m_roles["UUID=" + uuid] = role;
      if (!label.empty()) m_roles["LABEL=" + label] = role;
      m_uuids.insert(uuid);
    }
  }
  // The role of what `spec` names, "" when it names nothing.
  std::string Role(const std::string& spec) const {
    const auto it = m_roles.find(spec);
    return it == m_roles.end() ? std::string() : it->second;
  }
  bool HasUuid(const std::string& uuid) const { return m_uuids.count(uuid) != 0; }
  const std::string& Part(unsigned int number) const { return m_parts.at(number); }

 private:
  static std::string Field(const std::string& part, const std::string& tag) {
    std::string value = Testing::Capture("blkid -p -s " + tag + " -o value " + Q(part) + " 2>/dev/null");
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  std::map<unsigned int, std::string> m_parts;
  std::map<std::string, std::string> m_roles;
  std::set<std::string> m_uuids;
};

// Every UUID a text names after "UUID=" or "--fs-uuid[ --set=root...]".
std::vector<std::string> UuidsIn(const std::string& text) {
  std::vector<std::string> uuids;
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> words = Words(line);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::size_t at = words[i].find("UUID=");
      if (at != std::string::npos) uuids.push_back(words[i].substr(at + 5));
    }
    if (line.find("search ") != std::string::npos && line.find("--fs-uuid") != std::string::npos && !words.empty())
      uuids.push_back(words.back());
  }
  return uuids;
}

// findmnt --verify of an fstab taken off a disk: on this host its sources
// are unreachable (or found in the partition files the test cut out),
// which is all it may complain of.
std::string FindmntComplaints(const std::string& fstab) {
  int status = 0;
  const std::string out = Testing::Capture("findmnt --verify --verbose --tab-file " + Q(fstab) + " 2>&1", &status);
  std::string complaints;
  bool parsed = false;
  for (const std::string& line : Lines(out)) {
    parsed = parsed || line.rfind("0 parse errors", 0) == 0;
    const bool flagged = line.find("[E]") != std::string::npos || line.find("[W]") != std::string::npos;
    if (flagged && line.find("unreachable") == std::string::npos &&
        line.find("cannot detect on-disk filesystem type") == std::string::npos &&
        line.find("non-bind mount source") == std::string::npos)
      complaints += line + "\n";
  }
  if (!parsed) complaints += "parse errors:\n" + out;
  return complaints;
}

// Puts the Linux step back as the library installs it, when a test left
// the commit's answer at success.
class LinuxStepLeftOut {
 public:
  LinuxStepLeftOut() { kiv::SetLinuxBootabilityRepair({}); }
  ~LinuxStepLeftOut() {
    kiv::SetLinuxBootabilityRepair([](const kiv::disk_correspondence& disks, const kiv::partition_correspondence& parts,
                                      kiv::computer_info* computer) {
      return RestoreAnywhere::RestoreBootability(disks, parts, computer);
    });
  }
  LinuxStepLeftOut(const LinuxStepLeftOut&) = delete;
  LinuxStepLeftOut& operator=(const LinuxStepLeftOut&) = delete;
};

class LinuxRestoreGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mke2fs", "mkswap", "debugfs", "e2fsck", "dumpe2fs", "blkid", "findmnt",
                                        "grub-mkimage", "grub-script-check", "python3", "qemu-system-x86_64"}),
              "");
    s_dir = new Testing::TempDir;
    const std::string marker = Testing::GuestVm::MarkerDir();
    ASSERT_FALSE(marker.empty());
    const std::string script = Testing::SourcePath("tests/products/kiv/cfg_os/grub_supp/data/make-grub2-disks");
    // Made once per build directory; every test program starts from its
    // own copy.
    const auto make = [&](const std::string& folder) {
      const std::string out = Testing::Capture(Q(script) + " " + Q(folder) + " " + Q(marker) + " linux 2>&1", nullptr);
      EXPECT_EQ(Testing::RunShell("[ -f " + Q(folder + "/linux-sda2.img") + " ]"), 0)
          << out << "grub-pc-bin, e2fsprogs, util-linux";
      return !::testing::Test::HasFailure();
    };
    ASSERT_TRUE(Testing::CopyOfSharedFixtures("grub2-linux-disks", Testing::FixtureKey({script, marker + "/stamp"}),
                                              make, s_dir->Path()));
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override { DaCleanup(); }

  // The archive `name` kestrom-host makes of `source`: its path.
  std::string Backup(const std::string& source, const std::string& name) {
    const std::string archive = m_host.Dir().Join(name);
    int status = 0;
    const std::string out =
        Testing::Capture(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(source) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? archive : std::string();
  }

  // Backs `source` up with kestrom-host and restores it onto a new image of
  // the layout, the archive opened as an archive computer: the boot track
  // by copy_mbr, then each volume at its place. The commit's error in
  // `error`; the image.
  std::string Restore(const std::string& source, const Layout& layout, const std::string& name,
                      unsigned long long* error) {
    m_starts.clear();
    const std::string archivePath = Backup(source, name + ".kst");
    if (archivePath.empty()) return {};
    const std::string target = m_host.MakeSfdiskImage(name, layout.mib, "label: dos\\n");
    EXPECT_NE(m_host.OpenEmulatedByProperty({target}), 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long targetDisk = Get(prop_cur_disk);
    const unsigned int archive = m_host.OpenArchiveFileByProperty(archivePath);
    EXPECT_NE(archive, 0u);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long archiveDisk = Get(prop_cur_disk);
    DaSetProperty(prop_cur_disk, targetDisk);
    DaSetProperty(prop_copy_mbr, archiveDisk);
    EXPECT_EQ(Get(prop_error), 0u) << "copy_mbr";
    for (const Place& p : layout.places) {
      SCOPED_TRACE(p.volume->role);
      DaSetProperty(prop_computer, archive);
      DaSetProperty(prop_archive_pit_cur, 0);
      DaSetProperty(prop_disk_next, 0);
      DaSetProperty(prop_find_interior, p.volume->start);
      DaSetProperty(prop_id, Get(prop_id));
      DaSetProperty(prop_copy, 0);
      DaSetProperty(prop_disk, targetDisk);
      EXPECT_EQ(Get(prop_error), 0u) << "copy";
      DaSetProperty(prop_primary, p.number <= 4 ? 1 : 0);
      EXPECT_EQ(Get(prop_error), 0u) << "primary";
      if (p.number <= 4) {
        DaSetProperty(prop_index, p.number - 1);
        EXPECT_EQ(Get(prop_error), 0u) << "index";
      }
      DaSetProperty(prop_begin, p.start);
      EXPECT_EQ(Get(prop_error), 0u) << "begin";
      if (p.growth) {
        DaSetProperty(prop_size, p.volume->size + p.growth);
        EXPECT_EQ(Get(prop_error), 0u) << "size";
      }
      // A logical's own table sector goes at the start asked for, its
      // volume behind it.
      const unsigned long long begin = Get(prop_begin);
      if (p.number <= 4) {
        EXPECT_EQ(begin, p.start);
      } else {
        EXPECT_GE(begin, p.start);
        EXPECT_LT(begin, p.start + 2048);
      }
      m_starts[p.volume] = begin;
    }
    DaSetProperty(prop_tmp, 1);
    DaCommit();
    *error = Get(prop_error);
    return target;
  }

  // The restored table is the layout asked for, and every volume keeps its
  // UUID and passes e2fsck.
  void CheckTable(const std::string& image, const Layout& layout, const Names& names) {
    const auto table = Table(image);
    const std::string dump = Testing::Capture("sfdisk -d " + Q(image));
    EXPECT_EQ(table.size(), layout.places.size() + 1) << dump;
    for (const Place& p : layout.places) {
      SCOPED_TRACE(p.volume->role);
      const auto it = table.find(p.number);
      ASSERT_NE(it, table.end()) << dump;
      EXPECT_EQ(it->second.first, m_starts.count(p.volume) ? m_starts.at(p.volume) : p.start) << dump;
      // A logical's size as asked also holds its table sector: it ends
      // where a primary of that size would.
      EXPECT_GE(it->second.first + it->second.second, p.start + p.volume->size + p.growth) << dump;
      if (p.number <= 4) {
        EXPECT_GE(it->second.second, p.volume->size + p.growth) << dump;
      }
      EXPECT_EQ(names.Role(Sda(p.number)), p.volume->role);
      EXPECT_EQ(names.Role(std::string("UUID=") + p.volume->uuid), p.volume->role);
      if (p.volume == &kSwap) continue;
      int status = 0;
      const std::string fsck = Testing::Capture("e2fsck -fn " + Q(names.Part(p.number)) + " 2>&1", &status);
      EXPECT_EQ(status, 0) << fsck;
      // A grown partition's file system grew with it, within the partition.
      const std::string header = Testing::Capture("dumpe2fs -h " + Q(names.Part(p.number)) + " 2>/dev/null");
      const unsigned long long blocks = Number(header, "Block count:");
      const unsigned long long blockSize = Number(header, "Block size:");
      EXPECT_LE(blocks * blockSize, it->second.second * 512) << header;
      if (p.growth) {
        EXPECT_GT(blocks * blockSize, p.volume->size * 512) << header;
      }
    }
  }

  // grub.cfg and etc/fstab as debugfs reads them off the disk: accepted by
  // grub-script-check and findmnt --verify, every UUID one blkid prints,
  // and each name resolving to the volume it must. `rootSpecs` gets the
  // root= of each menu entry.
  void CheckFiles(const Layout& layout, const Names& names, std::vector<std::string>* rootSpecs) {
    const std::string cfg = m_host.Dir().Join("grub.cfg");
    const std::string fstab = m_host.Dir().Join("fstab");
    ASSERT_EQ(Testing::RunShell("debugfs -R 'cat /grub/grub.cfg' " + Q(names.Part(PlaceOf(layout, kBoot)->number)) +
                                " > " + Q(cfg) + " 2>/dev/null"),
              0);
    ASSERT_EQ(Testing::RunShell("debugfs -R 'cat /etc/fstab' " + Q(names.Part(PlaceOf(layout, kRoot)->number)) +
                                " > " + Q(fstab) + " 2>/dev/null"),
              0);
    const std::string menu = Testing::Capture("cat " + Q(cfg));
    const std::string table = Testing::Capture("cat " + Q(fstab));
    int status = 0;
    const std::string check = Testing::Capture("grub-script-check " + Q(cfg) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check << menu;
    EXPECT_EQ(FindmntComplaints(fstab), "") << table;
    for (const std::string& uuid : UuidsIn(menu + table)) EXPECT_TRUE(names.HasUuid(uuid)) << uuid << "\n" << menu << table;

    std::vector<std::string> specs;
    for (const std::string& line : Lines(menu)) {
      const std::vector<std::string> words = Words(line);
      if (words.empty() || words[0] != "linux") continue;
      std::string root, resume;
      for (const std::string& w : words) {
        if (w.rfind("root=", 0) == 0) root = w.substr(5);
        if (w.rfind("resume=", 0) == 0) resume = w.substr(7);
      }
      EXPECT_EQ(names.Role(root), "root") << line;
      EXPECT_EQ(names.Role(resume), "swap") << line;
      specs.push_back(root);
    }
    EXPECT_EQ(specs.size(), 2u) << menu;
    if (rootSpecs) *rootSpecs = specs;

    std::map<std::string, std::string> roles;
    for (const std::string& line : Lines(table)) {
      const std::vector<std::string> w = Words(line);
      if (w.size() < 3 || w[0][0] == '#') continue;
      roles[w[2] == "swap" ? "swap" : w[1]] = w[2] == "proc" ? "proc" : names.Role(w[0]);
    }
    const std::map<std::string, std::string> expected{
        {"/", "root"}, {"/boot", "boot"}, {"/home", "home"}, {"/srv", "data"}, {"swap", "swap"}, {"/proc", "proc"}};
    EXPECT_EQ(roles, expected) << table;
  }

  // The guest's view after a boot through the menu's default entry: the
  // root and every fstab entry found with its own role, the swap and
  // resume= on the swap's partition.
  static void CheckBoot(const std::string& image, const Layout& layout, const std::string& rootSpec) {
    std::string cmdline;
    std::vector<std::string> checks;
    EXPECT_TRUE(Testing::GuestVm::Boot(image, "bios", &cmdline, 180, &checks)) << Joined(checks);
    EXPECT_NE(cmdline.find("root=" + rootSpec + " "), std::string::npos) << cmdline;
    const std::string swap = Sda(PlaceOf(layout, kSwap)->number);
    std::map<std::string, std::string> mounted;
    std::string swapDevice, resumeDevice, rootRole;
    for (const std::string& line : checks) {
      const std::vector<std::string> w = Words(line);
      EXPECT_FALSE(w.empty() || w[0] == "FAIL") << line;
      if (w.size() == 4 && w[0] == "mount") mounted[w[1]] = w[3];
      if (w.size() == 4 && w[0] == "root") rootRole = w[3];
      if (w.size() == 3 && w[0] == "swap") swapDevice = w[2];
      if (w.size() == 3 && w[0] == "resume") resumeDevice = w[2];
    }
    EXPECT_EQ(rootRole, "root") << Joined(checks);
    const std::map<std::string, std::string> expected{
        {"/", "root"}, {"/boot", "boot"}, {"/home", "home"}, {"/srv", "data"}, {"/proc", "proc"}};
    EXPECT_EQ(mounted, expected) << Joined(checks);
    EXPECT_EQ(swapDevice, swap) << Joined(checks);
    EXPECT_EQ(resumeDevice, swap) << Joined(checks);
  }

  // Both source disks restored onto the layout (the second boots the
  // /dev/sdaN entry by default), each checked on the host and booted.
  void RestoreBothAndBoot(const Layout& layout) {
    for (const char* source : {"linux.img", "linux-sda2.img"}) {
      SCOPED_TRACE(source);
      unsigned long long error = 0;
      const std::string image = Restore(s_dir->Join(source), layout, std::string("restored-") + source, &error);
      ASSERT_FALSE(image.empty());
      EXPECT_EQ(error, 0u) << "the commit ends without the boot-repair warning";
      const Names names(image, m_host.Dir().Path());
      CheckTable(image, layout, names);
      std::vector<std::string> specs;
      CheckFiles(layout, names, &specs);
      // The /dev/sdaN entry now names the root by its UUID as well.
      ASSERT_EQ(specs.size(), 2u);
      EXPECT_EQ(specs[0], std::string("UUID=") + kRoot.uuid);
      EXPECT_EQ(specs[1], std::string("UUID=") + kRoot.uuid);
      CheckBoot(image, layout, specs[std::string(source) == "linux.img" ? 0 : 1]);
    }
  }

  static Testing::TempDir* s_dir;
  HostDriver m_host;
  // Where the last restore placed each volume.
  std::map<const Volume*, unsigned long long> m_starts;
};

Testing::TempDir* LinuxRestoreGuest::s_dir = nullptr;

// The source layout, as the disk script made it.
const Layout kSource{128,
                     {{&kBoot, 1, 2048, 0},
                      {&kRoot, 2, 83968, 0},
                      {&kHome, 3, 116736, 0},
                      {&kSwap, 5, 135168, 0},
                      {&kData, 6, 153600, 0}}};

TEST_F(LinuxRestoreGuest, TheSourceDisksBootFromBothEntries) {
  for (const char* source : {"linux.img", "linux-sda2.img"}) {
    SCOPED_TRACE(source);
    const std::string image = s_dir->Join(source);
    const Names names(image, m_host.Dir().Path());
    CheckTable(image, kSource, names);
    std::vector<std::string> specs;
    CheckFiles(kSource, names, &specs);
    ASSERT_EQ(specs.size(), 2u);
    CheckBoot(image, kSource, specs[std::string(source) == "linux.img" ? 0 : 1]);
  }
}

TEST_F(LinuxRestoreGuest, LayoutAHomeAndRootChangeSlots) { RestoreBothAndBoot(kLayoutA); }

TEST_F(LinuxRestoreGuest, LayoutBGrownInAnotherOrderOnALargerDisk) { RestoreBothAndBoot(kLayoutB); }

// What the Linux step mends: without it the restored layout A boots the
// /dev/sda2 entry into the home volume, which stops at the root check, and
// the UUID entry mounts the root again at /home (fstab's /dev/sda3).
TEST_F(LinuxRestoreGuest, LayoutAWithoutTheLinuxStepBootsTheWrongVolumes) {
  const LinuxStepLeftOut leftOut;
  for (const char* source : {"linux.img", "linux-sda2.img"}) {
    SCOPED_TRACE(source);
    unsigned long long error = 0;
    const std::string image = Restore(s_dir->Join(source), kLayoutA, std::string("unfixed-") + source, &error);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(error, 0u);
    std::string cmdline;
    std::vector<std::string> checks;
    const bool marker = Testing::GuestVm::Boot(image, "bios", &cmdline, 180, &checks);
    if (std::string(source) == "linux-sda2.img") {
      EXPECT_FALSE(marker) << Joined(checks);
      EXPECT_NE(cmdline.find("root=/dev/sda2 "), std::string::npos) << cmdline;
      ASSERT_EQ(checks.size(), 1u) << Joined(checks);
      EXPECT_EQ(checks[0], "FAIL root /dev/sda2 (/dev/sda2) holds no bin/sh and etc/issue");
    } else {
      EXPECT_TRUE(marker) << Joined(checks);
      EXPECT_NE(std::find(checks.begin(), checks.end(), "mount /home /dev/sda3 root"), checks.end()) << Joined(checks);
    }
  }
}

// kestrom-host restores the disk onto a larger new image, its layout kept:
// its library runs the Linux step in the commit, the restore ends with
// result 0 and the image boots with every volume in place.
TEST_F(LinuxRestoreGuest, TheHostToolRestoresOntoALargerImageThatBoots) {
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string archive = m_host.Dir().Join("linux.kst");
  const std::string larger = m_host.Dir().Join("larger.img");
  int status = 0;
  std::string out = Testing::Capture(Q(tool) + " backup " + Q(archive) + " " + Q(s_dir->Join("linux.img")) + " 2>&1",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  out = Testing::Capture(Q(tool) + " restore --size 201326592 " + Q(archive) + " " + Q(larger) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const Names names(larger, m_host.Dir().Path());
  CheckTable(larger, kSource, names);
  std::vector<std::string> specs;
  CheckFiles(kSource, names, &specs);
  CheckBoot(larger, kSource, std::string("UUID=") + kRoot.uuid);
}

}  // namespace
