#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/process.h"
#include "tests/linex/dsk_supp/loop_devices.h"
#include "tests/linex/dsk_supp/tool_standins.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace software_devices_test {

namespace SD = LinuxSoftwareDevices;

using DskSuppTest::Key;
using DskSuppTest::ToolDir;
using DskSuppTest::Write;

class SoftwareDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    DskSuppTest::ResetTools();
    dsk_supp::SetSystemRoot(root.Path());
    dsk_supp::ResetDeviceNamesForTesting();
    SD::ResetForTests();
    Write(At("/proc/devices"),
          "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n  9 md\n147 drbd\n253 device-mapper\n254 mdp\n");
    Write(At("/proc/partitions"), "major minor  #blocks  name\n\n   8        0    1024 sda\n   8        1     512 sda1\n");
    Testing::RunShell("mkdir -p " + Testing::Quote(At("/dev/mapper")));
  }
  void TearDown() override {
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceNamesForTesting();
    SD::ResetForTests();
  }
  std::string At(const std::string& path) const { return root.Path() + path; }
  void Node(const std::string& path, unsigned int major, unsigned int minor) {
    ASSERT_EQ(Testing::RunShell("mkdir -p \"$(dirname " + Testing::Quote(At(path)) + ")\" && mknod " +
                                Testing::Quote(At(path)) + " b " + std::to_string(major) + " " +
                                std::to_string(minor)),
              0);
  }
  void Reply(const std::string& key, const std::string& text) { DskSuppTest::Reply(key, text); }
  std::string Log() const { return DskSuppTest::ToolLog(); }
  static UnixVolID Vol(unsigned int major, unsigned int minor) { return UnixVolID(major, minor); }
  static dev_t Dev(unsigned int major, unsigned int minor) { return makedev(major, minor); }

  Testing::TempDir root;
};

TEST_F(SoftwareDevices, NothingInstalledLeavesEveryCacheEmptyAndEveryPredicateFalse) {
  SD::DetectSoftwareDevices();
  const SD::Caches& c = SD::GetCaches();
  EXPECT_TRUE(c.devMapperNodes.empty() && c.devMapperNames.empty() && c.devMapperTargets.empty());
  EXPECT_TRUE(c.snapshotOrigins.empty() && c.snapshotAuxDevices.empty() && c.cryptVolumes.empty());
  EXPECT_TRUE(c.mpathDisks.empty() && c.evmsVolumes.empty() && c.drbdMembers.empty());
  EXPECT_TRUE(c.lvmVolumes.empty() && c.volGroupMembers.empty() && c.mdMembers.empty() && c.mdpMembers.empty());
  EXPECT_TRUE(c.mdPaths.empty() && c.mdpPaths.empty() && c.mdLevels.empty() && c.mdLevelNames.empty());
  EXPECT_TRUE(c.dmraidDisks.empty() && c.dmraidVolumes.empty() && c.dmraidAuxDevices.empty());
  EXPECT_TRUE(c.badDMRaidMetainfo.empty() && c.mpathVolumes.empty() && c.emcPowerMembers.empty());
  EXPECT_EQ(c.procPartitions.size(), 2u);
  EXPECT_EQ(SD::ProcDevName(8, 1), "sda1");
  EXPECT_EQ(SD::ProcDevName(8, 2), "");
  for (const UnixVolID& v : {Vol(8, 0), Vol(8, 1), Vol(9, 0), Vol(253, 0), Vol(254, 0)}) {
    EXPECT_FALSE(SD::IsMPathVolume(v) || SD::IsDMRaidVolume(v) || SD::IsEVMSVolume(v) || SD::IsMDPDisk(v));
    EXPECT_FALSE(SD::IsMDVolume(v) || SD::IsPartOfVolGroup(v) || SD::IsMPathDisk(v) || SD::IsDMRaidDisk(v));
    EXPECT_FALSE(SD::IsCryptVolume(v) || SD::IsPartOfDRBD(v) || SD::IsLVMAuxDevice(v) || SD::IsDMRaidAuxDevice(v));
    EXPECT_FALSE(SD::IsPartOfEMCPowerMultipath(v) || SD::IsLVMVolume(v) || SD::IsDRBDVolume(v));
    EXPECT_FALSE(SD::IsDevMapperVolume(v) || SD::IsAuxDevice(v) || SD::IsPartOfRaid(v) || SD::IsMDPVolume(v));
    EXPECT_FALSE(SD::HasBadDMRaidMetainfo(v) || SD::EraseBadDMRaidMetainfo(v));
  }
  EXPECT_FALSE(dsk_supp::LvmAndMdPresent());
}

TEST_F(SoftwareDevices, DeviceMapperTableOfEveryTargetKind) {
  const struct {
    const char* name;
    unsigned int minor;
  } nodes[] = {{"vg-lin", 1}, {"str", 2}, {"mir", 3}, {"mird", 4}, {"mirx", 5}, {"orig", 6},
               {"snap", 7},   {"cr", 8},  {"mp", 9},  {"z", 10}};
  for (const auto& n : nodes) Node(std::string("/dev/mapper/") + n.name, 253, n.minor);
  // "gone one" has no node: dmsetup names its number.
  Reply("dmsetup_table_--noheadings",
        "vg-lin: 0 2048 linear 8:1 2048\n"
        "vg-lin: 2048 1024 linear 8:17 0\n"
        "str: 0 4096 striped 2 128 8:1 0 8:17 0\n"
        "mir: 0 1000 mirror core 2 64 nosync 2 8:1 100 8:17 200 1 handle_errors\n"
        "mird: 0 1000 mirror disk 2 253:9 1024 2 8:33 0 8:49 0\n"
        "mirx: 0 1000 mirror userspace 2 a b 2 8:33 0 8:49 0\n"
        "orig: 0 500 snapshot-origin 253:20\n"
        "snap: 0 500 snapshot 253:20 253:21 P 8\n"
        "cr: 0 700 crypt aes-xts-plain64 6b6579736563726574 0 8:65 4096\n"
        "mp: 0 9000 multipath 0 0 1 1 round-robin 0 1 1 8:80 1000\n"
        "z: 0 100 zero\n"
        "gone one: 0 100 linear 8:96 0\n");
  Reply("dmsetup_info_-C_--nohead_-omajor,minor_gone_one", "253:50\n");
  SD::CacheDeviceMapper();
  const SD::Caches& c = SD::GetCaches();
  EXPECT_EQ(c.devMapperNodes.size(), 10u);
  EXPECT_EQ(c.devMapperNodes.at(Dev(253, 8)), At("/dev/mapper/cr"));
  EXPECT_EQ(c.devMapperNames.size(), 11u);
  EXPECT_EQ(c.devMapperNames.at(Dev(253, 10)), "z");
  EXPECT_EQ(c.devMapperNames.at(Dev(253, 50)), "gone one");

  auto targets = [&](unsigned int minor) {
    std::string out;
    auto [from, to] = c.devMapperTargets.equal_range(Dev(253, minor));
    for (auto it = from; it != to; ++it)
      out += std::to_string(::major(it->second.device)) + ":" + std::to_string(::minor(it->second.device)) + "@" +
             std::to_string(it->second.offset) + "+" + std::to_string(it->second.length) + " ";
    return out;
  };
  EXPECT_EQ(targets(1), "8:1@2048+2048 8:17@0+1024 ");
  EXPECT_EQ(targets(2), "8:1@0+4096 8:17@0+4096 ");  // the chunk size is no leg
  EXPECT_EQ(targets(3), "8:1@100+1000 8:17@200+1000 ");
  EXPECT_EQ(targets(4), "8:33@0+1000 8:49@0+1000 ");
  EXPECT_EQ(targets(5), "");  // another log type drops the line
  EXPECT_EQ(targets(8), "8:65@4096+700 ");
  EXPECT_EQ(targets(50), "8:96@0+100 ");
  EXPECT_EQ(targets(10), "");
  EXPECT_EQ(c.snapshotOrigins.at(Dev(253, 6)), Dev(253, 20));
  EXPECT_EQ(c.snapshotOrigins.at(Dev(253, 7)), Dev(253, 20));
  EXPECT_EQ(c.snapshotAuxDevices, (std::set<dev_t>{Dev(253, 20), Dev(253, 21)}));
  EXPECT_EQ(c.cryptVolumes, std::set<dev_t>{Dev(253, 8)});
  EXPECT_EQ(c.mpathDisks.at(Dev(253, 9)), "mp");
  EXPECT_EQ(c.mpathDisks.size(), 1u);

  EXPECT_TRUE(SD::IsUsedByDevMapper(Dev(8, 17)));
  EXPECT_FALSE(SD::IsUsedByDevMapper(Dev(8, 80)));
  EXPECT_TRUE(SD::IsPartOfRaid(Vol(8, 1)));
  EXPECT_TRUE(SD::IsCryptVolume(Vol(253, 8)));
  EXPECT_TRUE(SD::IsLVMAuxDevice(Vol(253, 21)) && SD::IsAuxDevice(Vol(253, 20)));
  EXPECT_TRUE(SD::IsMPathDisk(Vol(253, 9)));

  // The key reaches no cache and no tool.
  for (const auto& [d, name] : c.devMapperNames) EXPECT_EQ(name.find("6b6579"), std::string::npos);
  EXPECT_EQ(Log().find("6b6579"), std::string::npos);
  // The name with a blank was one argument.
  EXPECT_NE(Log().find("dmsetup [info] [-C] [--nohead] [-omajor,minor] [gone one]"), std::string::npos) << Log();
}

TEST_F(SoftwareDevices, MdstatArraysLevelsAndMembers) {
  Node("/dev/md0", 9, 0);
  Node("/dev/md1", 9, 1);
  Node("/dev/md2", 9, 2);
  Node("/dev/md3", 9, 3);
  Node("/dev/md_d0", 254, 0);
  for (const char* n : {"sda1", "sdb1", "sdc1", "sdd1", "sde1", "sdf1"}) Node(std::string("/dev/") + n, 8, n[2] - 'a');
  Node("/dev/dm-0", 253, 0);
  Node("/dev/mapper/crypt0", 253, 0);
  Node("/dev/sdg", 8, 96);
  Node("/dev/sdh", 8, 112);
  Node("/dev/md_d0p1", 254, 1);
  Write(At("/proc/mdstat"),
        "Personalities : [raid1] [linear]\n"
        "md0 : inactive sdc1[0](S)\n"
        "md1 : active raid1 sdb1[1] sda1[0]\n"
        "      1048512 blocks [2/2] [UU]\n"
        "md2 : active (auto-read-only) raid1 sdd1[0] sde1[1]\n"
        "md3 : active linear dm-0[0] sdf1[1](F)\n"
        "md_d0 : active raid1 sdg[0] sdh[1]\n"
        "md9 : active raid5 " + std::string(5000, 'x') + "[0]\n"
        "unused devices: <none>\n");
  SD::CacheDeviceMapper();
  SD::CacheMDStructure();
  const SD::Caches& c = SD::GetCaches();
  auto members = [&](const std::multimap<dev_t, std::string>& m, dev_t d) {
    std::string out;
    auto [from, to] = m.equal_range(d);
    for (auto it = from; it != to; ++it) out += it->second.substr(root.Path().size()) + " ";
    return out;
  };
  EXPECT_EQ(c.mdMembers.count(Dev(9, 0)), 0u);
  EXPECT_EQ(members(c.mdMembers, Dev(9, 1)), "/dev/sdb1 /dev/sda1 ");
  EXPECT_EQ(c.mdLevels.at(Dev(9, 1)), 4u);
  EXPECT_EQ(c.mdLevelNames.at(Dev(9, 1)), "raid1");
  EXPECT_EQ(c.mdPaths.at(Dev(9, 1)), At("/dev/md1"));
  EXPECT_EQ(c.mdLevels.at(Dev(9, 2)), 1u);
  EXPECT_EQ(c.mdLevelNames.at(Dev(9, 2)), "(auto-read-only)");
  EXPECT_EQ(members(c.mdMembers, Dev(9, 3)), "/dev/mapper/crypt0 /dev/sdf1 ");
  EXPECT_EQ(c.mdLevels.at(Dev(9, 3)), 2u);
  EXPECT_EQ(members(c.mdpMembers, Dev(254, 0)), "/dev/sdg /dev/sdh ");
  EXPECT_EQ(c.mdpPaths.at(Dev(254, 0)), At("/dev/md_d0"));
  EXPECT_EQ(c.mdPaths.count(Dev(254, 0)), 0u);

  EXPECT_TRUE(SD::IsMDVolume(Vol(9, 1)));
  EXPECT_TRUE(SD::IsMDPDisk(Vol(254, 0)));
  UnixVolID part(254, 1);
  part.dev_path = At("/dev/md_d0p1");
  EXPECT_TRUE(SD::IsMDPVolume(part));
  UnixVolID array(254, 0);
  array.dev_path = At("/dev/md_d0");
  EXPECT_FALSE(SD::IsMDPVolume(array));
  UnixVolID v(9, 1);
  SD::DetectMDRaidParams(v);
  EXPECT_EQ(v.soft_kind, 4u);
  UnixVolID missing(9, 7);
  SD::DetectMDRaidParams(missing);
  EXPECT_EQ(missing.soft_kind, 1u);
}

TEST_F(SoftwareDevices, LvmDmraidDrbdAndPowerPathListings) {
  Node("/dev/sdb1", 8, 17);
  Node("/dev/mapper/isw_set", 253, 30);
  Node("/dev/mapper/isw_sub", 253, 32);
  Node("/dev/sdi", 8, 128);
  Node("/dev/sdk", 8, 160);
  Node("/dev/sdl", 8, 176);
  Node("/dev/sdb", 8, 16);
  Node("/dev/sdc", 8, 32);
  Write(At("/proc/partitions"),
        "major minor  #blocks  name\n\n 147 0 100 drbd0\n   8 176 100 sdl\n");
  Reply("lvm_lvs", "  253 3\n  253 4\n");
  Reply("lvm_vgs", "  " + At("/dev/sdb1") + "\n  /nonexistent/pv\n  " + std::string(5000, 'p') + "\n");
  Reply("dmraid_-sa", "2,isw,raid1,isw_set\n0,isw,raid1,isw_sub\n1,isw,raid1,isw_x\n" + std::string(5000, '7') +
                          ",a,b,c\n");
  Reply("dmsetup_info_--noheadings_-o_devnos_using_dev_--columns_-j_253_-m_30", "253:31,253:3\n");
  Reply("dmsetup_info_--noheadings_-o_devnos_using_dev_--columns_-j_253_-m_32", "253:33,253:30\n");
  Reply("dmsetup_table_-j_253_-m_31", "0 2000 linear 253:30 63\n");
  Reply("dmsetup_table_-j_253_-m_33", "0 10 linear 253:32 0\n");
  Reply("dmsetup_table_-j_253_-m_30", "0 10 linear 253:32 0\n");
  // No blank: the listing's set name is one word.
  const std::string hostile = "x'\"$(touch${IFS}" + root.Path() + "/X)";
  Reply("dmraid_-r", At("/dev/sdi") + ",isw_set\n" + At("/dev/sdk") + "," + hostile + "\n");
  Reply("dmraid_-s_" + Key(hostile) + ".rc", "1");
  Reply("dmraid_-u_print", ": P : " + At("/dev/sdk") + " : isw : Bad :\n");
  Reply("drbdadm_sh-udev_minor-0", "RESOURCE=r0\nDEVICE=drbd0\nDiSk=sdl\n");
  Reply("powermt_display",
        "Pseudo name=emcpowera\n=====\n###  HW Path  I/O Paths\n"
        "   1 qla2xxx                   sdb       SP A0     active  alive\n"
        "   2 qla2xxx                   sdc       SP B0     active  alive\n"
        "   3 " + std::string(5000, 'q') + " sdz\n");
  SD::DetectSoftwareDevices();
  const SD::Caches& c = SD::GetCaches();
  EXPECT_EQ(c.lvmVolumes, (std::set<dev_t>{Dev(253, 3), Dev(253, 4)}));
  ASSERT_EQ(c.volGroupMembers.size(), 1u);
  EXPECT_EQ(c.volGroupMembers.at(Dev(8, 17)), At("/dev/sdb1"));
  EXPECT_EQ(c.dmraidDisks.at(Dev(253, 30)), "iswraid1");
  ASSERT_EQ(c.dmraidVolumes.size(), 1u);  // 253:3 is an LVM volume
  EXPECT_EQ(c.dmraidVolumes.at(Dev(253, 31)).size, 2000u);
  EXPECT_EQ(c.dmraidVolumes.at(Dev(253, 31)).start, 63u);
  // The subset, its volume but not the set itself; the member whose set
  // answers; the third record ended the sub-records.
  EXPECT_EQ(c.dmraidAuxDevices, (std::set<dev_t>{Dev(253, 32), Dev(253, 33), Dev(8, 128)}));
  EXPECT_EQ(c.badDMRaidMetainfo, std::set<dev_t>{Dev(8, 160)});
  EXPECT_EQ(c.drbdMajor, 147u);
  EXPECT_EQ(c.drbdMembers, std::set<dev_t>{Dev(8, 176)});
  EXPECT_EQ(c.emcPowerMembers, (std::set<dev_t>{Dev(8, 16), Dev(8, 32)}));

  UnixVolID set(253, 30);
  SD::DetectDMRaidParams(set);
  EXPECT_EQ(set.iface, 8u);
  EXPECT_EQ(set.model, "iswraid1");
  UnixVolID vol(253, 31);
  EXPECT_TRUE(SD::DetectDevMapperVolumeParams(vol));
  EXPECT_EQ(vol.start, 63u);
  EXPECT_TRUE(SD::IsDRBDVolume(Vol(147, 0)));
  EXPECT_TRUE(SD::IsPartOfRaid(Vol(8, 176)) && SD::IsPartOfRaid(Vol(8, 16)) && SD::IsPartOfRaid(Vol(8, 17)));

  const std::string log = Log();
  EXPECT_NE(log.find("dmraid [-s] [" + hostile + "]"), std::string::npos) << log;
  EXPECT_NE(log.find("drbdadm [sh-udev] [minor-0]"), std::string::npos) << log;
  EXPECT_FALSE(access(At("/X").c_str(), F_OK) == 0);
}

TEST_F(SoftwareDevices, ErasingStaleDmraidMetadata) {
  Node("/dev/sdk", 8, 160);
  Reply("dmraid_-u_print", ": P : " + At("/dev/sdk") + " : isw : Bad :\n");
  UnixVolID disk(8, 160);
  disk.dev_path = At("/dev/sdk");
  const std::string key = "dmraid_-u_erase_" + Key(disk.dev_path);
  const std::string erased = ": E : " + At("/dev/sdk") + " : isw : Success :\n";
  struct Case {
    std::vector<std::string> runs;
    bool result;
  } cases[] = {
      {{erased, erased}, false},  // the same format again: still there
      {{erased, ""}, true},       // nothing reported the second time
      {{""}, true},
      {{": E : /dev/other : isw : Success :\n"}, true},
      // A new format every time is given up on.
      {{erased, ": E : " + At("/dev/sdk") + " : a : Success :\n", ": E : " + At("/dev/sdk") + " : b : Success :\n",
        ": E : " + At("/dev/sdk") + " : c : Success :\n", ": E : " + At("/dev/sdk") + " : d : Success :\n",
        ": E : " + At("/dev/sdk") + " : e : Success :\n", ": E : " + At("/dev/sdk") + " : f : Success :\n",
        ": E : " + At("/dev/sdk") + " : g : Success :\n", ""},
       false},
  };
  for (const Case& t : cases) {
    Testing::RunShell("rm -f " + Testing::Quote(ToolDir() + "/replies/") + "dmraid_-u_erase*");
    for (std::size_t i = 0; i < t.runs.size(); ++i) Reply(key + "#" + std::to_string(i + 1), t.runs[i]);
    SD::CacheDMStructure();
    ASSERT_TRUE(SD::HasBadDMRaidMetainfo(disk));
    EXPECT_EQ(SD::EraseBadDMRaidMetainfo(disk), t.result) << t.runs.size();
    EXPECT_EQ(SD::HasBadDMRaidMetainfo(disk), !t.result);
  }
}

TEST_F(SoftwareDevices, EnumeratedVolumesPassOverLvmAndOverlongWordsAreCut) {
  Reply("lvm_lvs", "253 3\n");
  Reply("lvm_vgs", "");
  Reply("dmsetup_info_--noheadings_-o_devnos_using_dev_--columns_-j_253_-m_1", "253:3,253:4\n");
  Reply("dmsetup_table_-j_253_-m_4", "0 50 linear 253:1 7\n");
  Reply("dmsetup_table_--noheadings", std::string(5000, 'n') + ": 0 1 " + std::string(5000, 't') + " x\n" +
                                          "a: 0 10 mirror core 1 " + std::string(5000, 'w') + " 1 8:1 0\n" +
                                          "b: 0 10 crypt " + std::string(5000, 'k') + " y 0 8:1 0\n");
  Node("/dev/mapper/a", 253, 1);
  Node("/dev/mapper/b", 253, 2);
  SD::CacheLVMStructure();
  std::vector<std::pair<dev_t, SD::DevMapperVolumeInfo>> volumes;
  ASSERT_TRUE(SD::EnumVolumesOfDevMapperDisk(Dev(253, 1), volumes));
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].first, Dev(253, 4));
  EXPECT_EQ(volumes[0].second.size, 50u);
  EXPECT_EQ(volumes[0].second.start, 7u);
  SD::CacheDeviceMapper();
  const SD::Caches& c = SD::GetCaches();
  // The over-long words were cut, their lines dropped, and the next lines read.
  EXPECT_EQ(c.devMapperNames.count(Dev(253, 1)), 1u);
  EXPECT_EQ(c.devMapperNames.count(Dev(253, 2)), 1u);
  EXPECT_TRUE(c.cryptVolumes.empty());
}

// The map load places each software device in its map with its flags, its
// extent from the device-mapper tables and the names and kinds the caches
// give.
TEST_F(SoftwareDevices, TheMapLoadFlagsPlacesAndNamesSoftwareDevices) {
  Node("/dev/md1", 9, 1);
  Node("/dev/sdc1", 8, 33);
  Node("/dev/sdd1", 8, 49);
  Node("/dev/sdb1", 8, 17);
  Node("/dev/sdk", 8, 160);
  Node("/dev/sdl", 8, 176);
  Node("/dev/mapper/isw_set", 253, 30);
  Node("/dev/evms/vol1", 253, 40);
  // The other names of the list have nodes too: a missing one is waited for.
  Node("/dev/dm-31", 253, 31);
  Node("/dev/dm-3", 253, 3);
  Node("/dev/drbd0", 147, 0);
  Write(At("/proc/mdstat"), "Personalities : [raid1]\nmd1 : active raid1 sdc1[0] sdd1[1]\nunused devices: <none>\n");
  Write(At("/proc/partitions"),
        "major minor  #blocks  name\n\n"
        "   9 1 1024 md1\n 253 30 4096 dm-30\n 253 31 1000 dm-31\n 253 3 512 dm-3\n"
        "   8 17 512 sdb1\n   8 160 2048 sdk\n 253 40 256 dm-40\n 147 0 100 drbd0\n");
  Reply("lvm_lvs", "  253 3\n");
  Reply("lvm_vgs", "  " + At("/dev/sdb1") + "\n");
  Reply("dmraid_-sa", "2,isw,raid1,isw_set\n");
  Reply("dmsetup_info_--noheadings_-o_devnos_using_dev_--columns_-j_253_-m_30", "253:31\n");
  Reply("dmsetup_table_-j_253_-m_31", "0 2000 linear 253:30 63\n");
  Reply("dmraid_-u_print", ": P : " + At("/dev/sdk") + " : isw : Bad :\n");
  Reply("drbdadm_sh-udev_minor-0", "DISK=sdl\n");
  setenv("KESTROM_PROC_PARTITIONS_LOCATION", At("/proc/partitions").c_str(), 1);
  dsk_supp::ResetDeviceMapsForTesting();
  SD::DetectSoftwareDevices();
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  const bool started = dsk_supp::InitInternals(code);
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks(), volumes = dsk_supp::getVolumes();
  dsk_supp::ResetDeviceMapsForTesting();
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  ASSERT_TRUE(started);

  auto find = [](const dsk_supp::UnixVolIDMap& map, unsigned int major, unsigned int minor) -> const UnixVolID* {
    for (const auto& [key, v] : map)
      if (v.major == major && v.minor == minor) return &v;
    return nullptr;
  };
  const struct {
    unsigned int major, minor;
    bool inDisks, inVolumes;
    unsigned char flags;  // of the volume-map entry, else of the disk-map one
  } places[] = {
      {9, 1, true, true, UnixVolID::kComposite},
      {253, 30, true, false, 0},
      {253, 31, false, true, 0},
      {253, 3, false, true, UnixVolID::kComposite | UnixVolID::kLvmVolume},
      {8, 17, false, true, UnixVolID::kHiddenMember},
      {8, 160, true, false, 0},
      {253, 40, false, true, UnixVolID::kComposite},
      {147, 0, true, true, UnixVolID::kComposite},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(std::to_string(p.major) + ":" + std::to_string(p.minor));
    const UnixVolID* d = find(disks, p.major, p.minor);
    const UnixVolID* v = find(volumes, p.major, p.minor);
    EXPECT_EQ(d != nullptr, p.inDisks);
    EXPECT_EQ(v != nullptr, p.inVolumes);
    const UnixVolID* e = v ? v : d;
    if (!e) continue;
    const unsigned char software = UnixVolID::kHiddenMember | UnixVolID::kAuxiliarySoftware |
                                   UnixVolID::kComposite | UnixVolID::kLvmVolume;
    EXPECT_EQ(e->flags & software, p.flags);
  }
  if (const UnixVolID* array = find(volumes, 9, 1)) {
    EXPECT_EQ(array->soft_kind, 4u);
  }
  if (const UnixVolID* set = find(disks, 253, 30)) {
    EXPECT_EQ(set->iface, 8u);
    EXPECT_EQ(set->model, "iswraid1");
  }
  if (const UnixVolID* vol = find(volumes, 253, 31)) {
    EXPECT_EQ(vol->start, 63u);
    EXPECT_EQ(vol->size, 2000u);
  }
  if (const UnixVolID* stale = find(disks, 8, 160)) {
    EXPECT_TRUE(stale->dmraid_clean);
  }
  if (const UnixVolID* evms = find(volumes, 253, 40)) {
    EXPECT_EQ(evms->dev_path, At("/dev/evms/vol1"));
    EXPECT_EQ(evms->hname, "evms/vol1");
  }
}


// The loaded volume map answers whether an md array or an LVM volume is on
// the machine; plain partitions alone, and members alone, are no such thing.
TEST_F(SoftwareDevices, TheLoadedMapsTellWhetherMdOrLvmIsPresent) {
  // Every name of the lists has its node: a missing one is waited for.
  Node("/dev/md1", 9, 1);
  Node("/dev/sdc", 8, 32);
  Node("/dev/sdc1", 8, 33);
  Node("/dev/sdd1", 8, 49);
  Node("/dev/dm-3", 253, 3);
  const std::string plain = "major minor  #blocks  name\n\n   8 32 4096 sdc\n   8 33 1024 sdc1\n   8 49 1024 sdd1\n";
  const struct {
    const char* name;
    std::string mdstat;
    std::string partitions;
    std::string lvs;
    bool present;
  } cases[] = {
      {"plain partitions", "", plain, "", false},
      {"an inactive array's members", "Personalities :\nmd1 : inactive sdc1[0](S)\nunused devices: <none>\n", plain, "",
       false},
      {"a raid1 array", "Personalities : [raid1]\nmd1 : active raid1 sdc1[0] sdd1[1]\nunused devices: <none>\n",
       plain + "   9 1 1024 md1\n", "", true},
      {"an LVM volume", "", plain + " 253 3 512 dm-3\n", "  253 3\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DskSuppTest::ResetTools();
    SD::ResetForTests();
    Testing::RunShell("rm -f " + Testing::Quote(At("/proc/mdstat")));
    if (!c.mdstat.empty()) Write(At("/proc/mdstat"), c.mdstat);
    Write(At("/proc/partitions"), c.partitions);
    Reply("lvm_lvs", c.lvs);
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", At("/proc/partitions").c_str(), 1);
    dsk_supp::ResetDeviceMapsForTesting();
    SD::DetectSoftwareDevices();
    dsk_supp::ecodes code = dsk_supp::kInitNoModule;
    const bool started = dsk_supp::InitInternals(code);
    const bool present = dsk_supp::LvmAndMdPresent();
    const std::size_t volumes = dsk_supp::getVolumes().size();
    dsk_supp::ResetDeviceMapsForTesting();
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
    ASSERT_TRUE(started);
    EXPECT_GT(volumes, 0u);
    EXPECT_EQ(present, c.present);
  }
}

// The EVMS volumes: block nodes in /dev/evms, its cciss folder and each
// volume group's folder under lvm2; other files and folders are no volumes.
TEST_F(SoftwareDevices, EvmsVolumesAreTheBlockNodesOfItsFolders) {
  Node("/dev/evms/vol1", 253, 40);
  Node("/dev/evms/cciss/c0d0p1", 104, 1);
  Node("/dev/evms/lvm2/vg0/lv0", 253, 41);
  Node("/dev/evms/lvm2/vg1/lv1", 253, 42);
  Node("/dev/evms/deeper/more/vol9", 253, 49);
  Write(At("/dev/evms/notes"), "not a device\n");
  Write(At("/dev/evms/lvm2/loose"), "not a group\n");
  ASSERT_EQ(Testing::RunShell("mknod " + Testing::Quote(At("/dev/evms/tty")) + " c 5 0"), 0);
  SD::CacheEVMSStructure();
  const SD::Caches& c = SD::GetCaches();
  std::map<dev_t, std::string> expected{{Dev(253, 40), At("/dev/evms/vol1")},
                                        {Dev(104, 1), At("/dev/evms/cciss/c0d0p1")},
                                        {Dev(253, 41), At("/dev/evms/lvm2/vg0/lv0")},
                                        {Dev(253, 42), At("/dev/evms/lvm2/vg1/lv1")}};
  const std::map<dev_t, std::string> found(c.evmsVolumes.begin(), c.evmsVolumes.end());
  EXPECT_EQ(found, expected);
  UnixVolID lv(253, 41);
  EXPECT_TRUE(SD::IsEVMSVolume(lv));
  EXPECT_FALSE(SD::IsEVMSVolume(Vol(253, 49)));
  // Gone again on the next pass.
  Testing::RunShell("rm -rf " + Testing::Quote(At("/dev/evms")));
  SD::CacheEVMSStructure();
  EXPECT_TRUE(SD::GetCaches().evmsVolumes.empty());
}

// The machine of a plain server: lvm and dmsetup are there, dmraid, powermt
// and drbdadm are not (PATH holds the first two stand-ins only while it lives).
class OnlyLvmAndDmsetup {
 public:
  OnlyLvmAndDmsetup() {
    const std::string dir = ToolDir() + "/lvm-dmsetup";
    Testing::RunShell("mkdir -p " + Testing::Quote(dir) + " && cp " + Testing::Quote(ToolDir() + "/bin/lvm") + " " +
                      Testing::Quote(ToolDir() + "/bin/dmsetup") + " " + Testing::Quote(dir));
    const char* old = std::getenv("PATH");
    m_path = old ? old : "";
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    LinuxEx::ResetFindUtilForTesting();
  }
  ~OnlyLvmAndDmsetup() {
    setenv("PATH", m_path.c_str(), 1);
    LinuxEx::ResetFindUtilForTesting();
  }
  OnlyLvmAndDmsetup(const OnlyLvmAndDmsetup&) = delete;
  OnlyLvmAndDmsetup& operator=(const OnlyLvmAndDmsetup&) = delete;

 private:
  std::string m_path;
};

// A pass on demand runs no volume tool while the device asked about is one
// no tool can name (a plain disk: no device-mapper device, held by nothing,
// no LVM label where LVM looks); any other device, or a look at the caches,
// runs them. Either way each answer is the full pass's.
TEST_F(SoftwareDevices, APassOnDemandRunsTheToolsOnlyForADeviceTheyCouldName) {
  DskSuppTest::LoopDevice loop(1 << 20, 512);
  ASSERT_EQ(loop.Failure(), "");
  const std::string numbers = std::to_string(loop.major) + ":" + std::to_string(loop.minor);
  const std::string name = "loop" + std::to_string(loop.minor);
  Node("/dev/" + name, loop.major, loop.minor);
  Node("/dev/mapper/hold", 253, 7);
  Write(At("/proc/partitions"), "major minor  #blocks  name\n\n   " + std::to_string(loop.major) + " " +
                                    std::to_string(loop.minor) + " 1024 " + name + "\n");
  const std::string sysfs = At("/sys/dev/block/" + numbers);
  const std::string devices = "Character devices:\n  1 mem\n\nBlock devices:\n  8 sd\n  9 md\n";
  UnixVolID vol(loop.major, loop.minor);
  vol.dev_path = At("/dev/" + name);
  auto answers = [&] {
    return std::vector<bool>{SD::IsMPathVolume(vol), SD::IsDMRaidVolume(vol),    SD::IsPartOfVolGroup(vol),
                             SD::IsMPathDisk(vol),   SD::IsDMRaidDisk(vol),      SD::IsCryptVolume(vol),
                             SD::IsPartOfDRBD(vol),  SD::IsLVMAuxDevice(vol),    SD::IsDMRaidAuxDevice(vol),
                             SD::IsLVMVolume(vol),   SD::IsPartOfEMCPowerMultipath(vol), SD::IsDevMapperVolume(vol),
                             SD::IsAuxDevice(vol),   SD::IsPartOfRaid(vol),      SD::HasBadDMRaidMetainfo(vol)};
  };

  const struct {
    const char* what;
    bool sysfs;          // the device's sysfs folder is there
    bool held;           // a device-mapper table holds the device
    int label;           // the sector of an LVM label, or -1
    bool deviceMapper;   // the device's major is device-mapper's
    bool everyTool;      // dmraid, powermt and drbdadm are installed too
    bool toolsRun;
  } cases[] = {
      {"a plain disk", true, false, -1, false, false, false},
      {"a disk held by a device-mapper table", true, true, -1, false, false, true},
      {"a volume group's member, label in the second sector", true, false, 1, false, false, true},
      {"a volume group's member, label in the fourth sector", true, false, 3, false, false, true},
      {"a label past the four sectors LVM reads", true, false, 4, false, false, false},
      {"a device sysfs does not show", false, false, -1, false, false, true},
      {"a device-mapper device", true, false, -1, true, false, true},
      {"a plain disk where dmraid could name any disk", true, false, -1, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::RunShell("rm -rf " + Testing::Quote(At("/sys")));
    if (c.sysfs) Testing::RunShell("mkdir -p " + Testing::Quote(sysfs + "/holders"));
    if (c.held) Testing::RunShell("ln -s ../../dm-7 " + Testing::Quote(sysfs + "/holders/dm-7"));
    Testing::WriteFile(loop.image, 0, DskSuppTest::RandomBytes(8 * 512, 7));
    if (c.label >= 0) {
      const std::string label = "LABELONE";
      Testing::WriteFile(loop.image, static_cast<std::size_t>(c.label) * 512, DskSuppTest::Bytes(label.begin(), label.end()));
    }
    ASSERT_EQ(Testing::RunShell("blockdev --flushbufs " + loop.node), 0);
    Write(At("/proc/devices"),
          devices + (c.deviceMapper ? std::to_string(loop.major) + " device-mapper\n" : std::string("253 device-mapper\n")));
    DskSuppTest::ResetTools();
    if (c.held) Reply("dmsetup_table_--noheadings", "hold: 0 100 linear " + numbers + " 0\n");
    // LVM reads no label past the fourth sector.
    const bool member = c.label >= 0 && c.label < 4;
    if (member) Reply("lvm_vgs", "  " + vol.dev_path + "\n");
    if (c.deviceMapper) Reply("lvm_lvs", "  " + std::to_string(loop.major) + " " + std::to_string(loop.minor) + "\n");

    std::vector<bool> onDemand, full;
    std::string ran;
    {
      std::unique_ptr<OnlyLvmAndDmsetup> tools;
      if (!c.everyTool) tools = std::make_unique<OnlyLvmAndDmsetup>();
      SD::ResetForTests();
      SD::DetectSoftwareDevicesOnDemand();
      onDemand = answers();
      ran = Log();
      (void)SD::GetCaches();
      EXPECT_NE(Log().find("lvm [vgs]"), std::string::npos) << "a look at the caches runs the tools put off";
      SD::ResetForTests();
      SD::DetectSoftwareDevices();
      full = answers();
    }
    SD::ResetForTests();
    EXPECT_EQ(!ran.empty(), c.toolsRun) << ran;
    EXPECT_EQ(onDemand, full);
    EXPECT_EQ(full[13], c.held || member) << "a held disk, or a member, is part of a raid";
    EXPECT_EQ(full[2], member) << "a labelled disk is a volume group's member";
    EXPECT_EQ(full[9], c.deviceMapper) << "the device-mapper device is an LVM volume";
  }

  // The maps' start is such a pass: a plain disk's list runs no tool.
  Testing::RunShell("mkdir -p " + Testing::Quote(sysfs + "/holders"));
  Testing::WriteFile(loop.image, 0, DskSuppTest::RandomBytes(8 * 512, 7));
  ASSERT_EQ(Testing::RunShell("blockdev --flushbufs " + loop.node), 0);
  DskSuppTest::ResetTools();
  OnlyLvmAndDmsetup tools;
  setenv("KESTROM_PROC_PARTITIONS_LOCATION", At("/proc/partitions").c_str(), 1);
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  const bool started = dsk_supp::InitInternals(code);
  const std::size_t volumes = dsk_supp::getVolumes().size();
  dsk_supp::ResetDeviceMapsForTesting();
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  ASSERT_TRUE(started);
  EXPECT_EQ(volumes, 1u);
  EXPECT_EQ(Log().find("lvm"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("dmsetup"), std::string::npos) << Log();
}

}  // namespace software_devices_test
