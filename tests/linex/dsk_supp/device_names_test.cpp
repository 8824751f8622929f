#include "common/env.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace device_names_test {

using DskSuppTest::Bytes;

void Write(const std::string& path, const std::string& text) {
  Testing::RunShell("mkdir -p $(dirname " + Testing::Quote(path) + ") && truncate -s 0 " + Testing::Quote(path));
  Testing::WriteFile(path, 0, Bytes(text.begin(), text.end()));
}

// A machine of its own in a folder: its /proc, /dev and /etc.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    dsk_supp::SetSystemRoot(root.Path());
    dsk_supp::ResetDeviceNamesForTesting();
  }
  void TearDown() override {
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceNamesForTesting();
  }
  std::string At(const std::string& path) const { return root.Path() + path; }
  void Devices(const std::string& blockLines) {
    Write(At("/proc/devices"), "Character devices:\n  1 mem\n  4 tty\n\nBlock devices:\n" + blockLines);
  }

  Testing::TempDir root;
};

TEST_F(Machine, WholeDisksByMajorAndName) {
  Devices("  8 sd\n  9 md\n253 device-mapper\n");
  struct Case {
    unsigned int major;
    const char* name;
    bool disk;
  } cases[] = {
      {8, "sda", true},
      {8, "sda1", false},
      {104, "cciss/c0d0", true},
      {104, "cciss/c0d0p1", false},
      {114, "ataraid/d0p1", false},
      {114, "ataraid/d0", true},
      {11, "sr0", true},
      {11, "scsi/host0/bus0/target0/lun0/part1", true},  // CD majors first
      {9, "md0", false},
      {253, "dm-0", false},
      {3, "hd", false},
      {3, "hda", true},
      {3, "hda2", false},
      {65, "sdq", true},
      {8, "scsi/host0/bus0/target0/lun0/disc", true},
      {8, "scsi/host0/bus0/target0/lun0/part1", false},
      {3, "ide/host0/bus0/target0/lun0/disc", true},
      {7, "loop0", false},
      {259, "nvme0n1", false},  // ends in a digit like a partition
      {43, "ndas-12345-0", true},
      {43, "ndas-12345-0p1", false},
      {202, "xvda", true},
  };
  for (const Case& c : cases) EXPECT_EQ(dsk_supp::is_disk(c.major, c.name), c.disk) << c.major << " " << c.name;
}

TEST_F(Machine, MajorsFromProcDevices) {
  struct Case {
    const char* name;
    std::string block;
    unsigned int mdp;
    int dm;
    unsigned int power;
    bool virtblk;
    unsigned int imgbd;
  } cases[] = {
      {"plain", "  8 sd\n  9 md\n", 60, -1, 0, false, 0},
      {"all", "  8 sd\n  9 md\n 43 nbd\n231 imgbd\n251 virtblk\n252 power2\n253 device-mapper\n254 mdp\n", 254, 253,
       252, true, 231},
      // Names are whole words: these are none of the drivers looked for.
      {"look-alikes", "250 mdpx\n251 device-mapper2\n252 virtblk2\n253 xpower\n254 imgbdx\n", 60, -1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsk_supp::ResetDeviceNamesForTesting();
    Devices(c.block);
    EXPECT_EQ(dsk_supp::GetMDPMajor(), c.mdp);
    EXPECT_TRUE(dsk_supp::is_MDP(60));
    EXPECT_EQ(dsk_supp::is_MDP(254), c.mdp == 254);
    EXPECT_EQ(dsk_supp::GetDeviceMapperMajor(), c.dm);
    EXPECT_EQ(dsk_supp::is_LVM(253), c.dm == 253);
    EXPECT_FALSE(dsk_supp::is_LVM(static_cast<unsigned int>(-1)));
    EXPECT_EQ(dsk_supp::is_LinuxVolume(253), c.dm == 253);
    EXPECT_TRUE(dsk_supp::is_LinuxVolume(9));
    EXPECT_EQ(dsk_supp::GetPowerPathMajor(), c.power);
    EXPECT_EQ(dsk_supp::IsVirtBlkPresent(), c.virtblk);
    EXPECT_EQ(dsk_supp::is_VirtBlk(251), c.virtblk);
    EXPECT_EQ(dsk_supp::GetImgbdBlkDevMajor(true), c.imgbd);
  }
  // The imgbd major is kept once found, until asked again by force.
  Devices("231 imgbd\n");
  EXPECT_EQ(dsk_supp::GetImgbdBlkDevMajor(true), 231u);
  Devices("232 imgbd\n");
  EXPECT_EQ(dsk_supp::GetImgbdBlkDevMajor(false), 231u);
  EXPECT_EQ(dsk_supp::GetImgbdBlkDevMajor(true), 232u);
  // Without the file nothing is learnt.
  dsk_supp::ResetDeviceNamesForTesting();
  Testing::RunShell("rm " + At("/proc/devices"));
  EXPECT_EQ(dsk_supp::GetImgbdBlkDevMajor(true), 0u);
  EXPECT_FALSE(dsk_supp::is_LVM(253));
}

TEST_F(Machine, SwapAreasAndTheRootDevice) {
  DskSuppTest::LoopDevice loop(1 << 20, 512);
  ASSERT_EQ(loop.Failure(), "");
  Write(At("/proc/swaps"), "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + loop.node +
                               "                              partition\t1020\t\t0\t\t-2\n" +
                               "/nowhere/swapfile file 100 0 -3\n");
  EXPECT_TRUE(dsk_supp::is_swap(loop.major, loop.minor));
  EXPECT_FALSE(dsk_supp::is_swap(loop.major, loop.minor + 1));
  Testing::RunShell("rm " + At("/proc/swaps"));
  EXPECT_FALSE(dsk_supp::is_swap(loop.major, loop.minor));

  struct stat st;
  ASSERT_EQ(stat(root.Path().c_str(), &st), 0);
  EXPECT_TRUE(dsk_supp::IsRoot(::major(st.st_dev), ::minor(st.st_dev)));
  EXPECT_FALSE(dsk_supp::IsRoot(::major(st.st_dev) + 1, ::minor(st.st_dev)));
}

TEST_F(Machine, TheDevfsDecision) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool devfs;
    std::string dir;
  } cases[] = {
      {"devfs in its own folder", {"/devfs/.devfsd"}, true, "/devfs/"},
      {"no devfs", {}, false, "/dev/"},
      {"devfs on /dev", {"/dev/.devfsd"}, true, "/dev/"},
      {"a current kernel on Mandrake", {"/dev/.devfsd", "/etc/mandrake-release"}, false, "/dev/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::RunShell("rm -rf " + At("/devfs") + " " + At("/dev") + " " + At("/etc"));
    for (const std::string& f : c.files) Write(At(f), "");
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::DetectDevFS();
    EXPECT_EQ(dsk_supp::IsDevFSPresents(), c.devfs);
    EXPECT_EQ(dsk_supp::GetDevDirName(), At(c.dir));
  }
}

// A long-lived process that is pointed at another machine finds that
// machine's device folder, not the one learnt of the machine before.
TEST_F(Machine, ANewRootForgetsTheDeviceFolderOfTheOldOne) {
  Write(At("/devfs/.devfsd"), "");
  dsk_supp::DetectDevFS();
  ASSERT_EQ(dsk_supp::GetDevDirName(), At("/devfs/"));
  ASSERT_TRUE(dsk_supp::IsDevFSPresents());

  Testing::TempDir other;
  dsk_supp::SetSystemRoot(other.Path());
  EXPECT_EQ(dsk_supp::GetDevDirName(), other.Path() + "/dev/");
  dsk_supp::DetectDevFS();
  EXPECT_FALSE(dsk_supp::IsDevFSPresents());
  EXPECT_EQ(dsk_supp::GetDevDirName(), other.Path() + "/dev/");
  dsk_supp::SetSystemRoot("/");
  EXPECT_STREQ(dsk_supp::GetDevDirName(), "/dev/");
}

UnixVolID Device(unsigned int major, unsigned int minor, const std::string& path, unsigned int iface,
                 unsigned int host, unsigned int target) {
  UnixVolID v(major, minor);
  v.dev_path = path;
  v.iface = iface;
  v.host = host;
  v.target = target;
  return v;
}

TEST_F(Machine, HumanNames) {
  Devices("  8 sd\n  9 md\n253 device-mapper\n");
  Write(At("/dev/.devfsd"), "");
  dsk_supp::DetectDevFS();
  ASSERT_TRUE(dsk_supp::IsDevFSPresents());
  const std::string dev = dsk_supp::GetDevDirName();
  const std::string first = dev + "scsi/host0/bus0/target0/lun0/";
  const std::string second = dev + "scsi/host0/bus0/target1/lun0/";
  std::map<unsigned int, UnixVolID> map = {
      {1, Device(8, 0, first + "disc", 1, 0, 0)},
      {2, Device(8, 1, first + "part1", 1, 0, 0)},
      {3, Device(8, 2, first + "part2", 1, 0, 0)},
      {4, Device(3, 65, dev + "ide/host0/bus0/target1/lun0/part1", 3, 0, 1)},
      {5, Device(9, 3, dev + "md/3", 0, 0, 0)},
      {6, Device(7, 0, dev + "loop/0", 0, 0, 0)},
  };
  dsk_supp::AssignHNames(map);
  EXPECT_EQ(map[1].hname, "scsi1");
  EXPECT_EQ(map[2].hname, "scsi1p1");
  EXPECT_EQ(map[3].hname, "scsi1p2");
  EXPECT_EQ(map[4].hname, "hdb1");
  EXPECT_EQ(map[5].hname, "md3");
  EXPECT_EQ(map[6].hname, "unknown1");
  // A reload without the first disk: the second one is still the second.
  std::map<unsigned int, UnixVolID> reload = {
      {1, Device(8, 16, second + "disc", 1, 0, 1)},
      {2, Device(8, 17, second + "part1", 1, 0, 1)},
  };
  dsk_supp::AssignHNames(reload);
  EXPECT_EQ(reload[1].hname, "scsi2");
  EXPECT_EQ(reload[2].hname, "scsi2p1");

  // The devfs paths of a disk and its partitions turn into each other.
  EXPECT_EQ(dsk_supp::StripDevFSTail(map[1]), first.substr(0, first.size() - 1));
  EXPECT_EQ(dsk_supp::PartDiskNameTurnOver(map[1]), first + "part");
  UnixVolID part = map[2];
  part.media_level = 1;
  EXPECT_EQ(dsk_supp::PartDiskNameTurnOver(part), first + "disc");
  part.flags |= UnixVolID::kComposite;
  EXPECT_EQ(dsk_supp::PartDiskNameTurnOver(part), part.dev_path);

  // Without devfs the name is the node's under the device directory; a
  // device-mapper device keeps the mapper name it was given.
  Testing::RunShell("rm " + At("/dev/.devfsd"));
  dsk_supp::DetectDevFS();
  UnixVolID dm = Device(253, 0, dev + "mapper/vg-root", 0, 0, 0);
  dm.hname = "vg-root";
  std::map<unsigned int, UnixVolID> plain = {{1, Device(8, 1, dev + "sda1", 1, 0, 0)}, {2, dm}};
  dsk_supp::AssignHNames(plain);
  EXPECT_EQ(plain[1].hname, "sda1");
  EXPECT_EQ(plain[2].hname, "vg-root");
  EXPECT_EQ(dsk_supp::PartDiskNameTurnOver(plain[1]), dev + "sda1");
}

TEST(InterfaceAddress, Parsers) {
  struct Case {
    const char* path;
    unsigned int host, bus, target, lun;
  } generic[] = {
      {"/dev/cciss/c0d1", 0, 0, 0, 1},
      {"/dev/ida/c1d2p3", 0, 1, 2, 3},
      {"/dev/scsi/host2/bus0/target3/lun1/disc", 2, 0, 3, 1},
      {"/dev/md5", 0, 0, 5, 0},
  };
  for (const Case& c : generic) {
    unsigned int h = 9, b = 9, t = 9, l = 9;
    dsk_supp::HBTI_generic(c.path, h, b, t, l);
    EXPECT_EQ(std::vector<unsigned>({h, b, t, l}), std::vector<unsigned>({c.host, c.bus, c.target, c.lun})) << c.path;
  }
  unsigned int h = 9, b = 9, t = 9, l = 9;
  dsk_supp::HBTI_compaq("/dev/cciss/c0d1", h, b, t, l);
  EXPECT_EQ(std::vector<unsigned>({h, b, t, l}), std::vector<unsigned>({0, 0, 1, 0}));
  h = b = t = 9;
  dsk_supp::HBTI_ide_nodevfs("hdc", h, b, t);
  EXPECT_EQ(std::vector<unsigned>({h, b, t}), std::vector<unsigned>({0, 1, 0}));
  dsk_supp::HBTI_ide_nodevfs("hdf", h, b, t);
  EXPECT_EQ(std::vector<unsigned>({h, b, t}), std::vector<unsigned>({1, 0, 1}));
  EXPECT_EQ(dsk_supp::get_ide_no(22, 64), 3u);
}

class MapperDirectory : public Machine {
 protected:
  void SetUp() override {
    Machine::SetUp();
    Devices("  8 sd\n253 device-mapper\n");
    mapper = std::string(dsk_supp::GetDevDirName()) + "mapper";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(mapper)), 0);
  }
  std::string Stat(const std::string& path) {
    std::string out = Testing::Capture("stat -c '%F %t:%T %a' " + Testing::Quote(path) + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string mapper;
};

TEST_F(MapperDirectory, AnExistingNodeIsFound) {
  ASSERT_EQ(mknod((mapper + "/vg-root").c_str(), S_IFBLK | 0600, makedev(253, 0)), 0);
  ASSERT_EQ(dsk_supp::find_device(mapper, makedev(253, 0)), "vg-root");
  EXPECT_EQ(dsk_supp::find_device(mapper, makedev(253, 1)), "");
  UnixVolID v(253, 0);
  EXPECT_TRUE(dsk_supp::set_dev_name(v, "dm-0"));
  EXPECT_EQ(v.dev_path, mapper + "/vg-root");
  EXPECT_EQ(v.hname, "vg-root");
  EXPECT_EQ(Stat(mapper + "/dm-0"), "");  // nothing made beside it
}

TEST_F(MapperDirectory, AMissingNodeIsMade) {
  UnixVolID v(253, 26);
  EXPECT_TRUE(dsk_supp::set_dev_name(v, "dm-26"));
  EXPECT_EQ(v.dev_path, mapper + "/dm-26");
  EXPECT_EQ(v.hname, "dm-26");
  EXPECT_EQ(Stat(v.dev_path), "block special file fd:1a 660");
}

TEST_F(MapperDirectory, AnythingElseOfThatNameIsLeftAlone) {
  Write(mapper + "/dm-2", "not a device node\n");
  Write(root.Join("keep"), "not a device node\n");
  ASSERT_EQ(mknod((mapper + "/dm-3").c_str(), S_IFBLK | 0600, makedev(8, 3)), 0);
  UnixVolID v(253, 2);
  EXPECT_FALSE(dsk_supp::set_dev_name(v, "dm-2"));
  EXPECT_EQ(Testing::RunShell("cmp -s " + Testing::Quote(mapper + "/dm-2") + " " + Testing::Quote(root.Join("keep"))), 0);
  EXPECT_EQ(v.dev_path, std::string(dsk_supp::GetDevDirName()) + "dm-2");
  EXPECT_EQ(v.hname, "");
  // A node of another device is not taken over either.
  UnixVolID w(253, 3);
  EXPECT_FALSE(dsk_supp::set_dev_name(w, "dm-3"));
  EXPECT_EQ(Stat(mapper + "/dm-3"), "block special file 8:3 600");
}

TEST_F(MapperDirectory, NamesThatLeaveTheDirectoryAreRefused) {
  for (const char* name : {"../dm-9", "sub/dm-9", "..", ".", ""}) {
    UnixVolID v(253, 9);
    EXPECT_FALSE(dsk_supp::set_dev_name(v, name)) << name;
    EXPECT_EQ(v.hname, "") << name;
  }
  EXPECT_EQ(Stat(std::string(dsk_supp::GetDevDirName()) + "dm-9"), "");
  EXPECT_EQ(Stat(mapper + "/sub"), "");
  EXPECT_EQ(Testing::Capture("ls -A " + Testing::Quote(mapper)), "");
}

TEST_F(MapperDirectory, OtherDevicesAndCdDrives) {
  UnixVolID disk(8, 1);
  EXPECT_TRUE(dsk_supp::set_dev_name(disk, "sda1"));
  EXPECT_EQ(disk.dev_path, std::string(dsk_supp::GetDevDirName()) + "sda1");
  EXPECT_EQ(disk.hname, "");

  Write(At("/dev/cdroms/cdrom0"), "");
  UnixVolID cd(11, 0);
  EXPECT_TRUE(dsk_supp::set_dev_name(cd, "cdrom0"));
  EXPECT_EQ(cd.dev_path, At("/dev/cdroms/cdrom0"));
  Write(At("/dev/sr0"), "");
  std::string name = "sr0";
  EXPECT_TRUE(dsk_supp::is_CDrom(11, name));
  EXPECT_EQ(name, At("/dev/sr0"));
  name = "sr0";
  EXPECT_FALSE(dsk_supp::is_CDrom(8, name));
  EXPECT_EQ(name, "sr0");
}

TEST_F(Machine, VolumesByThePartitionList) {
  Devices("  8 sd\n  9 md\n");
  Write(At("/proc/partitions"),
        "major minor  #blocks  name\n\n   8        0  1000 sda\n   8        1   500 sda1\n"
        "   9        0   400 md0\n 104        0  2000 cciss/c0d0\n 104        1  1000 cciss/c0d0p1\n");
  EXPECT_FALSE(dsk_supp::IsDeviceVolume(8, 0));
  EXPECT_TRUE(dsk_supp::IsDeviceVolume(8, 1));
  EXPECT_TRUE(dsk_supp::IsDeviceVolume(9, 0));
  EXPECT_FALSE(dsk_supp::IsDeviceVolume(104, 0));
  EXPECT_TRUE(dsk_supp::IsDeviceVolume(104, 1));

  // The list the environment names (as the host sets it) wins.
  Write(root.Join("other-partitions"), "major minor  #blocks  name\n\n   8        1   500 sdb\n");
  const std::string variable = "KESTROM_PROC_PARTITIONS_LOCATION";
  const std::string value = root.Join("other-partitions");
  Common::SetEnvVariable(Common::WString(variable.begin(), variable.end()).c_str(),
                         Common::WString(value.begin(), value.end()).c_str());
  EXPECT_EQ(dsk_supp::PartitionListPath(), value);
  EXPECT_FALSE(dsk_supp::IsDeviceVolume(8, 1));
  Common::ClearEnvVariable(Common::WString(variable.begin(), variable.end()).c_str());
  EXPECT_EQ(dsk_supp::PartitionListPath(), At("/proc/partitions"));
}

}  // namespace device_names_test
