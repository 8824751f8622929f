#include "fdisk/local_fs_probe.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/hidden_devices.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "tests/linex/dsk_supp/loop_devices.h"
#include "tests/linex/dsk_supp/tool_standins.h"
#include "testing/cat.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace hidden_devices_test {

using DskSuppTest::Key;
using DskSuppTest::Read;
using DskSuppTest::ToolDir;
using DskSuppTest::Write;

class HiddenDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    DskSuppTest::ResetTools();
    dsk_supp::SetSystemRoot(root.Path());
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::ResetHiddenDevicesForTests();
    LinuxSoftwareDevices::ResetForTests();
  }
  void TearDown() override {
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::ResetHiddenDevicesForTests();
    LinuxSoftwareDevices::ResetForTests();
  }
  void Reply(const std::string& key, const std::string& text) { DskSuppTest::Reply(key, text); }
  std::string Log() const { return DskSuppTest::ToolLog(); }
  static UnixVolID Vol(unsigned int major, unsigned int minor, const std::string& path,
                       unsigned long long size = 0) {
    UnixVolID v(major, minor);
    v.dev_path = path;
    v.size = size;
    return v;
  }
  // A file that stands for a disk: its first sector is `fill` bytes.
  std::string Disk(const std::string& name, char fill) {
    const std::string path = root.Path() + "/" + name;
    Write(path, std::string(512, fill) + std::string(512, 'z'));
    return path;
  }

  Testing::TempDir root;
};

TEST_F(HiddenDevices, ScsiIdsOfOneLunHideAllButOnePath) {
  // scsi_id understands the device form only: the first call tries both.
  const std::string dev = dsk_supp::GetDevDirName();
  Reply("scsi_id_-gu_" + Key(dev + "sda"), "LUN1\n");
  Reply("scsi_id_-gu_" + Key(dev + "sdb"), "LUN1\n");
  Reply("scsi_id_-gu_" + Key(dev + "sdc"), "LUN2\n");
  Reply("scsi_id_-gu_" + Key(dev + "sdd"), "has blank\n");
  dsk_supp::UnixVolIDMap disks{{1, Vol(8, 0, dev + "sda", 100)},
                               {2, Vol(8, 16, dev + "sdb", 100)},
                               {3, Vol(8, 32, dev + "sdc", 100)},
                               {4, Vol(8, 48, dev + "sdd", 100)}};
  dsk_supp::MarkSAN(disks);
  EXPECT_EQ(disks.at(1).flags & UnixVolID::kHiddenMember, 0);
  EXPECT_NE(disks.at(2).flags & UnixVolID::kHiddenMember, 0);
  EXPECT_EQ(disks.at(3).flags & UnixVolID::kHiddenMember, 0);
  EXPECT_EQ(disks.at(4).flags & UnixVolID::kHiddenMember, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("scsi_id [-gus] [/block/sda]"), std::string::npos) << log;
  EXPECT_EQ(log.find("scsi_id [-gus] [/block/sdb]"), std::string::npos) << log;
  EXPECT_NE(log.find("scsi_id [-gu] [" + dev + "sdb]"), std::string::npos) << log;
  EXPECT_EQ(dsk_supp::getSCSI_ID("relative/sda"), "");
}

TEST_F(HiddenDevices, OnlyAMultipathDiskWithTheSameFirstSectorStandsForTheLun) {
  const std::string dev = dsk_supp::GetDevDirName();
  Reply("scsi_id_-gus_" + Key("/block/sda"), "LUN1\n");
  Reply("scsi_id_-gus_" + Key("/block/sdb"), "LUN1\n");
  Testing::RunShell("mkdir -p " + Testing::Quote(dev + "mapper"));
  ASSERT_EQ(Testing::RunShell("mknod " + Testing::Quote(dev + "mapper/mp") + " b 253 9"), 0);
  // An id-less disk of the LUN's size: a multipath device with equal bytes,
  // a blank one, a clone that is no multipath device, one with other bytes.
  struct Case {
    const char* name;
    char lun;
    char fill;
    bool mpath;
    bool hides;
  } cases[] = {{"mpath", 'S', 'S', true, true},
               {"blank", 0, 0, true, false},
               {"clone", 'S', 'S', false, false},
               {"other", 'S', 'T', true, false}};
  for (const Case& t : cases) {
    Disk("dev/sda", t.lun);
    Disk("dev/sdb", t.lun);
    const std::string path = Disk(std::string("dev/") + t.name, t.fill);
    Reply("dmsetup_table_--noheadings", t.mpath ? "mp: 0 2 multipath 0\n" : "");
    LinuxSoftwareDevices::ResetForTests();
    LinuxSoftwareDevices::CacheDeviceMapper();
    dsk_supp::ResetHiddenDevicesForTests();
    dsk_supp::UnixVolIDMap disks{
        {1, Vol(8, 0, dev + "sda", 2)}, {2, Vol(8, 16, dev + "sdb", 2)}, {3, Vol(253, 9, path, 2)}};
    dsk_supp::MarkSAN(disks);
    EXPECT_EQ((disks.at(1).flags & UnixVolID::kHiddenMember) != 0, t.hides) << t.name;
    EXPECT_NE(disks.at(2).flags & UnixVolID::kHiddenMember, 0) << t.name;
    EXPECT_EQ(disks.at(3).flags & UnixVolID::kHiddenMember, 0) << t.name;
  }
}

// The same rule over block devices: the LUN's two paths are links to one
// loop device; whether a candidate's first sector equals theirs is judged
// by cmp, and only a multipath device with equal, not all-zero, bytes hides
// the group.
TEST_F(HiddenDevices, MultipathOverLoopDevicesHidesTheLunOnlyWhenCmpAgrees) {
  const std::string dev = dsk_supp::GetDevDirName();
  Reply("scsi_id_-gus_" + Key("/block/sda"), "LUN1\n");
  Reply("scsi_id_-gus_" + Key("/block/sdb"), "LUN1\n");
  DskSuppTest::LoopDevice lun(1 << 20, 512);
  DskSuppTest::LoopDevice candidate(1 << 20, 512);
  ASSERT_EQ(lun.Failure(), "");
  ASSERT_EQ(candidate.Failure(), "");
  Testing::RunShell("mkdir -p " + Testing::Quote(dev + "mapper"));
  ASSERT_EQ(Testing::RunShell("mknod " + Testing::Quote(dev + "mapper/mp") + " b 253 9"), 0);
  for (const char* name : {"sda", "sdb"})
    ASSERT_EQ(Testing::RunShell("ln -sfn " + lun.node + " " + Testing::Quote(dev + name)), 0);
  ASSERT_EQ(Testing::RunShell("ln -sfn " + candidate.node + " " + Testing::Quote(dev + "cand")), 0);
  // Sector 0 of both: "copy" makes the candidate equal, "zero" blanks both.
  struct Case {
    const char* name;
    const char* prepare;
    bool mpath;
  } cases[] = {{"copy", "copy", true}, {"clone", "copy", false}, {"other", "", true}, {"blank", "zero", true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    if (std::string(t.prepare) == "copy")
      Testing::RunShell("dd if=" + lun.node + " of=" + candidate.node + " bs=512 count=1 conv=notrunc 2>/dev/null");
    if (std::string(t.prepare) == "zero")
      Testing::RunShell("dd if=/dev/zero of=" + lun.node + " bs=512 count=1 conv=notrunc 2>/dev/null && dd if=/dev/zero of=" +
                        candidate.node + " bs=512 count=1 conv=notrunc 2>/dev/null");
    if (std::string(t.prepare).empty())
      Testing::RunShell("head -c 512 /dev/urandom | dd of=" + candidate.node + " bs=512 count=1 conv=notrunc 2>/dev/null");
    const bool equal = Testing::RunShell("cmp -s -n 512 " + lun.node + " " + candidate.node) == 0;
    const bool zero = Testing::RunShell("cmp -s -n 512 " + lun.node + " /dev/zero") == 0;
    // The oracle itself tells the cases apart.
    EXPECT_EQ(equal, std::string(t.prepare) != "");
    EXPECT_EQ(zero, std::string(t.prepare) == "zero");
    Reply("dmsetup_table_--noheadings", t.mpath ? "mp: 0 2 multipath 0\n" : "");
    LinuxSoftwareDevices::ResetForTests();
    LinuxSoftwareDevices::CacheDeviceMapper();
    dsk_supp::ResetHiddenDevicesForTests();
    dsk_supp::UnixVolIDMap disks{
        {1, Vol(8, 0, dev + "sda", 2048)}, {2, Vol(8, 16, dev + "sdb", 2048)}, {3, Vol(253, 9, dev + "cand", 2048)}};
    dsk_supp::MarkSAN(disks);
    EXPECT_EQ((disks.at(1).flags & UnixVolID::kHiddenMember) != 0, t.mpath && equal && !zero);
    EXPECT_NE(disks.at(2).flags & UnixVolID::kHiddenMember, 0);
    EXPECT_EQ(disks.at(3).flags & UnixVolID::kHiddenMember, 0);
  }
}

TEST_F(HiddenDevices, AdapterVendorsWithoutIdsAreNeverAsked) {
  const std::string r = root.Path();
  Testing::RunShell("mkdir -p " + Testing::Quote(r + "/sys/devices/pci0/0000:01/host0/target0/0:0:0:0") + " " +
                    Testing::Quote(r + "/sys/block/sdq") + " && cd " + Testing::Quote(r + "/sys/devices/pci0/0000:01") +
                    " && echo 0x1103 > vendor && echo 0x0001 > device && echo 0x010400 > class && ln -s " +
                    "../../devices/pci0/0000:01/host0/target0/0:0:0:0 " + Testing::Quote(r + "/sys/block/sdq/device"));
  EXPECT_EQ(dsk_supp::GetDeviceVendor(dsk_supp::GetSysfsPath("sdq")), 0x1103u);
  EXPECT_TRUE(dsk_supp::SkipScsiId("/dev/sdq"));
  EXPECT_FALSE(dsk_supp::SkipScsiId("/dev/sdr"));
  dsk_supp::UnixVolIDMap disks{{1, Vol(8, 0, dsk_supp::GetDevDirName() + std::string("sdq"), 10)}};
  dsk_supp::MarkSAN(disks);
  EXPECT_EQ(Log().find("sdq"), std::string::npos) << Log();
}

TEST_F(HiddenDevices, PowerPathNativePathsVanishFromBothMaps) {
  // The name after the last '/' is asked for, so the command holds none.
  const std::string hostile = "emcpower a'\"$(touch${IFS}kestrom-hidden-X)";
  Reply("powermt_display_dev=emcpowera",
        "Pseudo name=emcpowera\n  1 qla2xxx   sdb   SP A0 active\n  2 qla2xxx   sdc   SP B0 active\n   \n  3 none\n");
  Reply("powermt_display_dev=" + Key(hostile), "");
  dsk_supp::UnixVolIDMap disks{{1, Vol(120, 0, "/dev/emcpowera")}, {2, Vol(8, 16, "/dev/sdb")},
                               {3, Vol(8, 32, "/dev/sdc")},        {4, Vol(8, 48, "/dev/sdd")},
                               {5, Vol(120, 16, "/dev/" + hostile)}};
  dsk_supp::excludeEMCMultiPath(dsk_supp::kDiskMap, disks, 120);
  EXPECT_EQ(disks.count(2) + disks.count(3), 0u);
  EXPECT_EQ(disks.count(1) + disks.count(4) + disks.count(5), 3u);
  dsk_supp::UnixVolIDMap volumes{{1, Vol(8, 17, "/dev/sdb1")}, {2, Vol(8, 33, "/dev/sdc2")}, {3, Vol(8, 49, "/dev/sdd1")}};
  dsk_supp::excludeEMCMultiPath(dsk_supp::kVolumeMap, volumes, 120);
  EXPECT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes.count(3), 1u);
  EXPECT_NE(Log().find("powermt [display] [dev=" + hostile + "]"), std::string::npos) << Log();
  EXPECT_NE(access("kestrom-hidden-X", F_OK), 0);
}

TEST_F(HiddenDevices, PowerPathDevicesWithoutFileSystemAreRemoved) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext2"}), "");
  Fdisk::InstallLocalFileSystemProbe();
  DskSuppTest::LoopDevice raw(2 << 20, 512);
  DskSuppTest::LoopDevice ext(2 << 20, 512);
  ASSERT_FALSE(raw.node.empty() || ext.node.empty());
  ASSERT_EQ(Testing::RunShell("mkfs.ext2 -q -F " + ext.node + " >/dev/null 2>&1"), 0);
  const std::string r = root.Path();
  // emcpowera and its partitions carry nothing; emcpowerb's third does.
  Testing::RunShell("ln -s " + raw.node + " " + Testing::Quote(r + "/emcpowera"));
  for (int i = 1; i <= 16; ++i) Testing::RunShell("ln -s " + raw.node + " " + Testing::Quote(r + "/emcpowera" + std::to_string(i)));
  Testing::RunShell("ln -s " + raw.node + " " + Testing::Quote(r + "/emcpowerb"));
  Testing::RunShell("ln -s " + ext.node + " " + Testing::Quote(r + "/emcpowerb3"));
  dsk_supp::UnixVolIDMap disks{{1, Vol(120, 0, r + "/emcpowera")}, {2, Vol(120, 16, r + "/emcpowerb")},
                               {3, Vol(8, 0, r + "/emcpowera")}};
  dsk_supp::removeRawEMCPowers(dsk_supp::kDiskMap, disks, 120);
  EXPECT_EQ(disks.count(1), 0u);
  EXPECT_EQ(disks.count(2) + disks.count(3), 2u);
  dsk_supp::UnixVolIDMap volumes{{1, Vol(120, 1, ext.node)}, {2, Vol(120, 2, raw.node)}};
  dsk_supp::removeRawEMCPowers(dsk_supp::kVolumeMap, volumes, 120);
  EXPECT_EQ(volumes.count(1), 1u);
  EXPECT_EQ(volumes.count(2), 0u);
}

TEST_F(HiddenDevices, EsxConsoleDisks) {
  Reply("esxcfg-vmhbadevs", "vmhba0:0:0 /dev/sda\nvmhba1:0:1   /dev/cciss/c0d0\nnonsense\n");
  EXPECT_TRUE(dsk_supp::IsESXVolume(Vol(8, 1, "/dev/sda1")));
  EXPECT_TRUE(dsk_supp::IsESXVolume(Vol(104, 0, "/dev/cciss/c0d0")));
  EXPECT_FALSE(dsk_supp::IsESXVolume(Vol(8, 16, "/dev/sdb")));
}

// Kernel answers for the RAID requests: device-mapper dependencies by
// device, md members by number.
class RaidRequests : public dsk_supp::DeviceRequests {
 public:
  using dsk_supp::DeviceRequests::Ioctl;
  int Ioctl(int fd, unsigned long request, void* argument) override {
    auto* p = static_cast<unsigned char*>(argument);
    if (request == 0xC138FD0B) {
      ++depsAsked;
      std::uint64_t dev = 0;
      std::memcpy(&dev, p + 40, 8);
      const auto it = deps.find(dev);
      if (it == deps.end()) return -1;
      std::uint32_t start = 0;
      std::memcpy(&start, p + 16, 4);
      const auto n = static_cast<std::uint32_t>(it->second.size());
      std::memcpy(p + start, &n, 4);
      for (std::uint32_t i = 0; i < n; ++i) std::memcpy(p + start + 8 + 8 * i, &it->second[i], 8);
      return 0;
    }
    if (request == 0x80108800) {
      ++ataAsked;
      std::memcpy(p, ataMembers.data(), std::min<std::size_t>(16, 2 * ataMembers.size()));
      return ataAnswer;
    }
    if (request == 0x80480911) {
      const std::uint32_t n = 2;
      std::memcpy(p + 24, &n, 4);
      return 0;
    }
    if (request == 0x80140912) {
      std::uint32_t number = 0;
      std::memcpy(&number, p, 4);
      // major, minor, role, state: in sync and active, then faulty.
      const std::uint32_t member[][4] = {{8, 48, 0, 6}, {8, 64, 1, 1}};
      if (number > 1) return -1;
      std::memcpy(p + 4, member[number], 16);
      return 0;
    }
    return dsk_supp::DeviceRequests::Ioctl(fd, request, argument);
  }
  std::map<std::uint64_t, std::vector<std::uint64_t>> deps;
  int depsAsked = 0;
  // The ATA RAID set's members (major in the high byte) and the count the
  // request answers.
  std::vector<std::uint16_t> ataMembers;
  int ataAnswer = -1;
  int ataAsked = 0;
};

// An ATA RAID set names its members by the count its request answers; a
// failed request marks nothing, and a count beyond the 16-byte buffer reads
// no further than the buffer.
TEST_F(HiddenDevices, AtaRaidMembersThroughTheirRequest) {
  RaidRequests requests;
  dsk_supp::SetDeviceRequests(&requests);
  const struct {
    const char* name;
    int answer;
    const char* hidden;
  } cases[] = {{"two members", 2, "3:0 3:64 "}, {"a failed request", -1, ""}, {"none", 0, ""},
               {"a count past the buffer", 500, "3:0 3:64 22:0 22:64 33:0 33:64 34:0 34:64 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.ataAnswer = c.answer;
    requests.ataMembers = {0x0300, 0x0340, 0x1600, 0x1640, 0x2100, 0x2140, 0x2200, 0x2240};
    dsk_supp::UnixVolIDMap disks{{1, Vol(114, 0, Disk("ataraid", 'a'))}};
    unsigned int key = 2;
    for (auto [ma, mi] : {std::pair<unsigned, unsigned>{3, 0}, {3, 64}, {22, 0}, {22, 64}, {33, 0}, {33, 64},
                          {34, 0}, {34, 64}, {8, 0}})
      disks.emplace(key++, Vol(ma, mi, Disk(Testing::Cat("d", std::to_string(ma), "_", std::to_string(mi)), 'b')));
    dsk_supp::UnixVolIDMap volumes;
    const int before = requests.ataAsked;
    dsk_supp::MarkRAIDDrives(disks, volumes);
    EXPECT_EQ(requests.ataAsked, before + 1);
    std::string out;
    for (const auto& [k, v] : disks)
      if (v.flags & UnixVolID::kHiddenMember) out += std::to_string(v.major) + ":" + std::to_string(v.minor) + " ";
    EXPECT_EQ(out, c.hidden);
  }
  dsk_supp::SetDeviceRequests(nullptr);
}

TEST_F(HiddenDevices, RaidMembersThroughTheKernelRequests) {
  const std::string r = root.Path();
  Write(r + "/proc/devices", "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n  9 md\n253 device-mapper\n");
  dsk_supp::ResetDeviceNamesForTesting();
  RaidRequests requests;
  requests.deps[makedev(253, 0)] = {makedev(253, 1), makedev(8, 0)};
  requests.deps[makedev(253, 1)] = {makedev(253, 0), makedev(8, 16)};  // back to the first
  dsk_supp::SetDeviceRequests(&requests);
  Testing::RunShell("mkdir -p " + Testing::Quote(r + "/dev/mapper"));
  auto maps = [&] {
    dsk_supp::UnixVolIDMap disks;
    unsigned int key = 1;
    for (auto [ma, mi] : {std::pair<unsigned, unsigned>{253, 0}, {8, 0}, {8, 16}, {8, 32}, {9, 0}, {8, 48}, {8, 64}})
      disks.emplace(key++, Vol(ma, mi, Disk(Testing::Cat("d", std::to_string(ma), "_", std::to_string(mi)), 'a')));
    return disks;
  };
  auto hidden = [](const dsk_supp::UnixVolIDMap& disks) {
    std::string out;
    for (const auto& [k, v] : disks)
      if (v.flags & UnixVolID::kHiddenMember) out += std::to_string(v.major) + ":" + std::to_string(v.minor) + " ";
    return out;
  };
  // No number for the control node: only the md members are marked.
  dsk_supp::UnixVolIDMap disks = maps(), volumes;
  dsk_supp::MarkRAIDDrives(disks, volumes);
  EXPECT_EQ(hidden(disks), "8:48 ");
  EXPECT_EQ(requests.depsAsked, 0);
  // A node of another number at the control path stays and is not used.
  Write(r + "/sys/class/misc/device-mapper/dev", "1:3\n");
  Write(r + "/dev/mapper/control", "not ours");
  disks = maps();
  dsk_supp::MarkRAIDDrives(disks, volumes);
  EXPECT_EQ(hidden(disks), "8:48 ");
  EXPECT_EQ(Read(r + "/dev/mapper/control"), "not ours");
  // The node the kernel numbers (1:3 stands for it here).
  Testing::RunShell("rm " + Testing::Quote(r + "/dev/mapper/control"));
  disks = maps();
  dsk_supp::MarkRAIDDrives(disks, volumes);
  EXPECT_EQ(hidden(disks), "8:0 8:16 8:48 ");
  EXPECT_LE(requests.depsAsked, 17);
  struct stat st;
  ASSERT_EQ(stat((r + "/dev/mapper/control").c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  dsk_supp::SetDeviceRequests(nullptr);
}

}  // namespace hidden_devices_test
