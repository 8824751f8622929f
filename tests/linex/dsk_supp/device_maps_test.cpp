#include "linex/dsk_supp/device_maps.h"
#include "common/env.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_name.h"
#include "file/unix/unix_tree.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/unix_tree_table.h"
#include "testing/snapshot_module_standin.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/linex/dsk_supp/tool_standins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace device_maps_test {

using DskSuppTest::FixtureMachine;
using DskSuppTest::IndexOf;
using DskSuppTest::Trim;

int g_registrations = 0;
void CountRegistration() { ++g_registrations; }

// The two images: sdz with an ext4 (from a tree) and a FAT32 partition,
// sdza with one ext2 partition.
class Maps : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        Testing::MissingPrograms({"losetup", "sfdisk", "mkfs.ext4", "mkfs.ext2", "mkfs.vfat", "blockdev", "stat"});
    ASSERT_TRUE(missing.empty()) << missing;
    tree = machine.dir.Join("tree");
    Testing::RunShell("mkdir -p " + Testing::Quote(tree + "/sub") + " && echo hello > " + Testing::Quote(tree + "/a.txt") +
                      " && head -c 300000 /dev/urandom > " + Testing::Quote(tree + "/sub/blob") +
                      " && touch " + Testing::Quote(tree + "/.hidden"));
    auto& sdz = machine.AddDisk("sdz", 64, "start=2048, size=49152, type=83\nstart=53248, type=c\n");
    ASSERT_EQ(sdz.partitions.size(), 2u);
    ASSERT_EQ(Testing::RunShell("mkfs.ext4 -q -F -d " + Testing::Quote(tree) + " " + sdz.partitions[0].loop->node +
                                " >/dev/null 2>&1"), 0);
    // What mkfs.vfat said goes with a failure (one has failed now and then
    // on a loaded machine, and its words tell why).
    int status = -1;
    const std::string said = Testing::Capture("mkfs.vfat -F 32 " + sdz.partitions[1].loop->node + " 2>&1", &status);
    ASSERT_EQ(status, 0) << said;
    auto& sdza = machine.AddDisk("sdza", 16, "start=2048, type=83\n");
    ASSERT_EQ(sdza.partitions.size(), 1u);
    ASSERT_EQ(Testing::RunShell("mkfs.ext2 -q -F " + sdza.partitions[0].loop->node + " >/dev/null 2>&1"), 0);
    machine.Publish();
    machine.Use();
  }
  void TearDown() override { dsk_supp::ResetDeviceMapsForTesting(); }

  std::string StatOf(const std::string& format, const std::string& path) {
    return Trim(Testing::Capture("stat -c " + Testing::Quote(format) + " " + Testing::Quote(path)));
  }

  FixtureMachine machine;
  std::string tree;
};

TEST_F(Maps, TheStartLoadsTheListedDisksAndPartitionsWithTheirPlaces) {
  g_registrations = 0;
  dsk_supp::SetKernelCallbackHooks({&CountRegistration, nullptr});
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  EXPECT_EQ(code, dsk_supp::kInitFailed);
  EXPECT_EQ(g_registrations, 0);
  EXPECT_FALSE(dsk_supp::KernelCallbackRegistered());
  EXPECT_EQ(StatOf("%F", machine.root + "/dev/snapctl"), "fifo");
  EXPECT_TRUE(S_ISDIR(([&] { struct stat st{}; stat((machine.root + "/var/lock/subsys").c_str(), &st); return st.st_mode; })()));

  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  ASSERT_EQ(disks.size(), 2u);
  for (const auto& disk : machine.disks) {
    const unsigned int index = IndexOf(disks, disk->name);
    ASSERT_NE(index, 0u) << disk->name;
    EXPECT_EQ(disks.at(index).size, disk->loop->Sectors()) << disk->name;
    EXPECT_EQ(disks.at(index).start, 0u);
  }
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  ASSERT_EQ(volumes.size(), 3u);
  for (const auto& disk : machine.disks) {
    for (const auto& part : disk->partitions) {
      const unsigned int index = IndexOf(volumes, part.name);
      ASSERT_NE(index, 0u) << part.name;
      EXPECT_EQ(volumes.at(index).start, part.start) << part.name;
      EXPECT_EQ(volumes.at(index).size, part.sectors) << part.name;
    }
  }

  // A second start touches nothing.
  Testing::RunShell("rm " + Testing::Quote(machine.root + "/dev/snapctl"));
  EXPECT_TRUE(dsk_supp::InitInternals(code));
  EXPECT_NE(access((machine.root + "/dev/snapctl").c_str(), F_OK), 0);
  EXPECT_EQ(dsk_supp::getDisks().size(), 2u);
  EXPECT_NE(access("X", F_OK), 0);
  EXPECT_NE(access(machine.dir.Join("X").c_str(), F_OK), 0);
}

// The host library names the partition list in its own environment only
// (the process environment does not show it): the list is still the one
// read, no device event reloads the maps, and the software devices are
// still detected, so a logical volume of the list is known as one.
TEST_F(Maps, AListNamedInTheLibrarysEnvironmentLoadsWithoutEventsAndKnowsItsVolumes) {
  const Common::WString name = Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION");
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  ASSERT_TRUE(Common::SetEnvVariable(name.c_str(), Common::Utf8ToWString(machine.root + "/proc/partitions").c_str()));
  const DskSuppTest::Loop& lv = *machine.disks[1]->partitions[0].loop;
  DskSuppTest::ResetTools();
  DskSuppTest::Reply("lvm_lvs", std::to_string(lv.major) + " " + std::to_string(lv.minor) + "\n");
  g_registrations = 0;
  dsk_supp::SetKernelCallbackHooks({&CountRegistration, nullptr});
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  const bool started = dsk_supp::InitInternals(code);
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks(), volumes = dsk_supp::getVolumes();
  const bool registered = dsk_supp::KernelCallbackRegistered();
  const std::string log = DskSuppTest::ToolLog();
  DskSuppTest::ResetTools();
  Common::ClearEnvVariable(name.c_str());
  dsk_supp::ResetDeviceMapsForTesting();
  LinuxSoftwareDevices::ResetForTests();
  ASSERT_TRUE(started);

  EXPECT_EQ(g_registrations, 0);
  EXPECT_FALSE(registered);
  EXPECT_EQ(disks.size(), 2u);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_NE(log.find("lvm [lvs]"), std::string::npos) << log;
  for (const char* part : {"sdz1", "sdz2", "sdza1"}) {
    const unsigned int index = IndexOf(volumes, part);
    ASSERT_NE(index, 0u) << part;
    EXPECT_EQ((volumes.at(index).flags & UnixVolID::kLvmVolume) != 0, std::string(part) == "sdza1") << part;
  }
}

TEST_F(Maps, DetectionAndLookupsKeepToTheirOwnDisk) {
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  UnixVolID sdz = disks.at(IndexOf(disks, "sdz"));
  sdz.fs_type.clear();
  sdz.fs_dev_path.clear();
  ASSERT_TRUE(dsk_supp::DetectFS(sdz));
  EXPECT_EQ(sdz.fs_type, "ext4");
  EXPECT_EQ(sdz.fs_dev_path, machine.Dev("sdz1"));

  std::vector<unsigned int> parts;
  ASSERT_TRUE(dsk_supp::PartIndexesbyDisk(sdz, parts));
  EXPECT_EQ(parts, (std::vector<unsigned int>{IndexOf(volumes, "sdz1"), IndexOf(volumes, "sdz2")}));

  unsigned int disk = 99;
  ASSERT_TRUE(dsk_supp::DiskIndexbyPart(volumes.at(IndexOf(volumes, "sdza1")), disk));
  EXPECT_EQ(disk, IndexOf(disks, "sdza"));
  ASSERT_TRUE(dsk_supp::DiskIndexbyPart(volumes.at(IndexOf(volumes, "sdz2")), disk));
  EXPECT_EQ(disk, IndexOf(disks, "sdz"));

  // The place of sdza1 is not on sdz, even though both start at 2048.
  const UnixVolID& sdza1 = volumes.at(IndexOf(volumes, "sdza1"));
  unsigned int place = 99;
  EXPECT_FALSE(dsk_supp::VolIndexbyDiskPlace(IndexOf(disks, "sdz"), sdza1.start, sdza1.size, place));
  EXPECT_EQ(place, 0u);
  EXPECT_TRUE(dsk_supp::VolIndexbyDiskPlace(IndexOf(disks, "sdza"), sdza1.start, sdza1.size, place));
  EXPECT_EQ(place, IndexOf(volumes, "sdza1"));

  // By number, name and human name; an unknown device finds nothing.
  unsigned int index = 99;
  EXPECT_TRUE(dsk_supp::IndexbyDev(sdza1, dsk_supp::kVolumeMap, index));
  EXPECT_EQ(index, IndexOf(volumes, "sdza1"));
  EXPECT_TRUE(dsk_supp::IndexbyDevName(sdza1, dsk_supp::kVolumeMap, index));
  EXPECT_EQ(index, IndexOf(volumes, "sdza1"));
  EXPECT_FALSE(dsk_supp::IndexbyDev(UnixVolID(250, 250), dsk_supp::kDiskMap, index));
  EXPECT_EQ(index, 0u);
  // A partition's disk by number: the nearest disk numbered not above it.
  for (const auto& d : machine.disks)
    for (const auto& part : d->partitions) {
      index = 0;
      EXPECT_TRUE(dsk_supp::FindDiskByPartitionDev(volumes.at(IndexOf(volumes, part.name)), index)) << part.name;
      EXPECT_EQ(index, IndexOf(disks, d->name)) << part.name;
    }

  // Opened descriptors of disks and volumes are all closed again.
  UnixVolID open = volumes.at(IndexOf(volumes, "sdz1"));
  ASSERT_NE(open.GetResources()->GetDevice(), nullptr);
  ASSERT_TRUE(open.GetResources()->MainHolder().IsOpen());
  dsk_supp::ReleaseAllResources();
  EXPECT_FALSE(open.GetResources()->MainHolder().IsOpen());
}

// Another test's device released between two disks of the machine: the
// second disk and its partition are still numbered above the first disk's
// partitions, so each partition's number leads to its own disk.
TEST(MachineNumbers, EveryPartitionFindsItsOwnDiskWhenALowerDeviceIsFreedBetweenTwoDisks) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "blockdev", "truncate"}), "");
  FixtureMachine machine;
  const std::string spare = machine.dir.Join("spare.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + Testing::Quote(spare)), 0);
  auto other = std::make_unique<DskSuppTest::Loop>(spare);
  ASSERT_FALSE(other->node.empty());
  ASSERT_EQ(machine.AddDisk("sdz", 8, "start=2048, type=83\n").partitions.size(), 1u);
  other.reset();
  ASSERT_EQ(machine.AddDisk("sdza", 8, "start=2048, type=83\n").partitions.size(), 1u);
  machine.Publish();
  machine.Use();
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  for (const auto& d : machine.disks)
    for (const auto& part : d->partitions) {
      unsigned int index = 0;
      EXPECT_TRUE(dsk_supp::FindDiskByPartitionDev(volumes.at(IndexOf(volumes, part.name)), index)) << part.name;
      EXPECT_EQ(index, IndexOf(disks, d->name)) << part.name << " " << part.loop->minor;
    }
  dsk_supp::ResetDeviceMapsForTesting();
}

// NVMe disks and their partitions share the extended major 259, numbered
// in the order the kernel found them: the second disk's partition comes
// before the first one's, so only sysfs tells whose each is.
TEST(MachineNumbers, PartitionsOnTheExtendedMajorFindTheirDiskThroughSysfs) {
  Testing::TempDir dir;
  const std::string root = dir.Join("root");
  const std::string pci = "/sys/devices/pci0000:00/0000:00:04.0/nvme";
  struct Node {
    const char* place;  // below `pci`
    const char* number;
    bool partition;
  };
  const Node nodes[] = {{"/nvme0/nvme0n1", "259:0", false},
                        {"/nvme1/nvme1n1", "259:1", false},
                        {"/nvme1/nvme1n1/nvme1n1p1", "259:2", true},
                        {"/nvme0/nvme0n1/nvme0n1p1", "259:3", true},
                        {"/nvme0/nvme0n1/nvme0n1p2", "259:4", true}};
  std::string script = "mkdir -p " + Testing::Quote(root + "/sys/dev/block");
  for (const Node& n : nodes) {
    const std::string place = root + pci + n.place;
    script += " && mkdir -p " + Testing::Quote(place) + " && echo " + n.number + " > " + Testing::Quote(place + "/dev");
    if (n.partition) script += " && echo 1 > " + Testing::Quote(place + "/partition");
    script += " && ln -s " + Testing::Quote("../.." + std::string(pci).substr(4) + n.place) + " " +
              Testing::Quote(root + "/sys/dev/block/" + n.number);
  }
  ASSERT_EQ(Testing::RunShell(script), 0);
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::SetSystemRoot(root);
  unsigned int first = 0, second = 0;
  UnixVolID disk(259, 0);
  disk.dev_path = "/dev/nvme0n1";
  dsk_supp::AddToMap(disk, dsk_supp::kDiskMap, first);
  disk = UnixVolID(259, 1);
  disk.dev_path = "/dev/nvme1n1";
  dsk_supp::AddToMap(disk, dsk_supp::kDiskMap, second);
  const struct {
    unsigned int minor;
    unsigned int disk;
  } cases[] = {{2, second}, {3, first}, {4, first}};
  for (const auto& c : cases) {
    unsigned int index = 99;
    EXPECT_TRUE(dsk_supp::FindDiskByPartitionDev(UnixVolID(259, c.minor), index)) << c.minor;
    EXPECT_EQ(index, c.disk) << c.minor;
  }
  // A partition whose disk the map does not hold has none, though a disk
  // numbered below it is there.
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(root + pci + "/nvme2/nvme2n1/nvme2n1p1") + " && echo 259:5 > " +
                              Testing::Quote(root + pci + "/nvme2/nvme2n1/dev") + " && echo 1 > " +
                              Testing::Quote(root + pci + "/nvme2/nvme2n1/nvme2n1p1/partition") + " && ln -s ../.." +
                              std::string(pci).substr(4) + "/nvme2/nvme2n1/nvme2n1p1 " +
                              Testing::Quote(root + "/sys/dev/block/259:6")),
            0);
  unsigned int index = 99;
  EXPECT_FALSE(dsk_supp::FindDiskByPartitionDev(UnixVolID(259, 6), index));
  EXPECT_EQ(index, 0u);
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::SetSystemRoot("/");
}

// Loop disks whose partitions the kernel put on the extended major: the
// second disk's partitions are added first, the first disk has 17, and
// every partition finds its own disk on the machine's own sysfs.
TEST(MachineNumbers, LoopPartitionsOnTheExtendedMajorFindTheirOwnDisk) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "partx", "sfdisk", "truncate"}), "");
  Testing::TempDir dir;
  std::string layout = "label: gpt\n";
  for (int i = 0; i < 17; ++i) layout += "size=1M\n";
  const std::string images[] = {dir.Join("a.img"), dir.Join("b.img")};
  for (const std::string& image : images)
    ASSERT_EQ(Testing::RunShell("truncate -s 24M " + Testing::Quote(image) + " && printf " + Testing::Quote(layout) +
                                " | sfdisk -q " + Testing::Quote(image) + " >/dev/null 2>&1"),
              0);
  std::vector<std::string> loops;
  for (const std::string& image : images) {
    std::string node = Testing::Capture("losetup -f --show " + Testing::Quote(image));
    while (!node.empty() && node.back() == '\n') node.pop_back();
    ASSERT_FALSE(node.empty());
    loops.push_back(node);
  }
  // Partitions partx added stay with a loop device that was attached
  // without a partition scan when it is detached: the next test given that
  // number found them (mkfs.vfat refused the device, partx -a could not add
  // its own). A partition still held a moment (udev's probe) refuses its
  // removal, so it is asked again until none is left.
  struct Detach {
    std::vector<std::string>& loops;
    ~Detach() {
      for (const std::string& node : loops) {
        const std::string name = node.substr(node.rfind('/') + 1);
        Testing::RunShell("for i in $(seq 100); do partx -d " + node + " 2>/dev/null; ls /sys/block/" + name +
                          " | grep -q '^" + name + "p' || break; sleep 0.1; done; losetup -d " + node);
      }
    }
  } detach{loops};
  ASSERT_EQ(Testing::RunShell("partx -a " + loops[1] + " && partx -a " + loops[0]), 0);
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::SetSystemRoot("/");
  std::vector<unsigned int> keys;
  for (const std::string& node : loops) {
    struct stat st {};
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    UnixVolID disk(major(st.st_rdev), minor(st.st_rdev));
    disk.dev_path = node;
    unsigned int key = 0;
    dsk_supp::AddToMap(disk, dsk_supp::kDiskMap, key);
    keys.push_back(key);
  }
  bool extended = false;
  for (std::size_t d = 0; d < loops.size(); ++d)
    for (int p = 1; p <= 17; ++p) {
      const std::string name = loops[d].substr(5) + "p" + std::to_string(p);
      std::ifstream in("/sys/class/block/" + name + "/dev");
      unsigned int mj = 0, mn = 0;
      char colon = 0;
      ASSERT_TRUE(in >> mj >> colon >> mn) << name;
      extended = extended || mj == 259;
      unsigned int index = 0;
      EXPECT_TRUE(dsk_supp::FindDiskByPartitionDev(UnixVolID(mj, mn), index)) << name;
      EXPECT_EQ(index, keys[d]) << name << " " << mj << ":" << mn;
    }
  EXPECT_TRUE(extended);
  dsk_supp::ResetDeviceMapsForTesting();
}

TEST_F(Maps, AReloadKeepsTheKeysOfDevicesStillThereAndReplacesAPlaceholder) {
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  const unsigned int sdzKey = IndexOf(disks, "sdz");
  const unsigned int sdz1Key = IndexOf(volumes, "sdz1");
  const unsigned int sdz2Key = IndexOf(volumes, "sdz2");
  const unsigned int largestDisk = dsk_supp::MaxMapIndex(dsk_supp::kDiskMap);
  const unsigned int largestVolume = dsk_supp::MaxMapIndex(dsk_supp::kVolumeMap);

  // The engine creates sdz2 anew before the kernel shows it: the deleted
  // volume's key comes back.
  UnixVolID sdz2 = volumes.at(sdz2Key);
  sdz2.flags2 |= UnixVolID::kDeleted;
  ASSERT_TRUE(dsk_supp::UpdateMapItem(sdz2, dsk_supp::kVolumeMap, sdz2Key));
  unsigned int created = 0;
  ASSERT_TRUE(dsk_supp::HandleVolCreateInt(sdzKey, sdz2.start, sdz2.size, created));
  EXPECT_EQ(created, sdz2Key);
  UnixVolID back;
  ASSERT_TRUE(dsk_supp::VolIDbyIndex(sdz2Key, dsk_supp::kVolumeMap, back));
  EXPECT_EQ(back.flags2 & UnixVolID::kDeleted, 0);

  // sdza goes away; a new disk sdzb with one partition arrives, and the
  // engine made that partition first.
  machine.disks[1]->partitions[0].loop->Detach();
  machine.disks[1]->loop->Detach();
  auto& sdzb = machine.AddDisk("sdzb", 8, "start=2048, type=83\n");
  ASSERT_EQ(sdzb.partitions.size(), 1u);
  machine.Publish();
  Testing::RunShell("rm -f " + Testing::Quote(machine.Dev("sdza")) + " " + Testing::Quote(machine.Dev("sdza1")));
  {
    dsk_supp::LockMaps();
    EXPECT_TRUE(dsk_supp::LoadMaps(dsk_supp::kDiskMap));
    dsk_supp::UnlockMaps();
  }
  const dsk_supp::UnixVolIDMap disks2 = dsk_supp::getDisks();
  EXPECT_EQ(IndexOf(disks2, "sdz"), sdzKey);
  EXPECT_EQ(IndexOf(disks2, "sdza"), 0u);
  EXPECT_EQ(IndexOf(disks2, "sdzb"), largestDisk + 1);

  unsigned int placeholder = 0;
  const auto& part = sdzb.partitions[0];
  ASSERT_TRUE(dsk_supp::HandleVolCreateInt(IndexOf(disks2, "sdzb"), part.start, part.sectors, placeholder));
  EXPECT_EQ(placeholder, largestVolume + 1);
  UnixVolID held;
  ASSERT_TRUE(dsk_supp::VolIDbyIndex(placeholder, dsk_supp::kVolumeMap, held));
  EXPECT_TRUE(held.IsPlaceholder());
  EXPECT_EQ(held.major, sdzb.loop->major);

  // sdz turns out removable: so do its partitions at the reload.
  UnixVolID removable = disks2.at(sdzKey);
  removable.flags |= UnixVolID::kRemovableCandidate | UnixVolID::kRemovable;
  ASSERT_TRUE(dsk_supp::UpdateMapItem(removable, dsk_supp::kDiskMap, sdzKey));
  {
    dsk_supp::LockMaps();
    EXPECT_TRUE(dsk_supp::LoadMaps(dsk_supp::kVolumeMap));
    dsk_supp::UnlockMaps();
  }
  const dsk_supp::UnixVolIDMap volumes2 = dsk_supp::getVolumes();
  EXPECT_TRUE(volumes2.at(sdz1Key).GetRemovable());
  EXPECT_TRUE(volumes2.at(sdz2Key).GetRemovable());
  EXPECT_FALSE(volumes2.at(placeholder).GetRemovable());
  EXPECT_EQ(IndexOf(volumes2, "sdz1"), sdz1Key);
  EXPECT_EQ(IndexOf(volumes2, "sdz2"), sdz2Key);
  EXPECT_EQ(IndexOf(volumes2, "sdza1"), 0u);
  EXPECT_EQ(IndexOf(volumes2, "sdzb1"), placeholder);
  EXPECT_FALSE(volumes2.at(placeholder).IsPlaceholder());
  EXPECT_EQ(volumes2.size(), 3u);
}

TEST_F(Maps, WithTheModuleListedTheNodeIsACharacterDeviceAndOnlyDrivesLoad) {
  Testing::RunShell("mkfifo -m 600 " + Testing::Quote(machine.root + "/dev/snapctl"));
  Testing::RunShell("echo 'quillet26 61440 0 - Live 0x0000000000000000' > " +
                    Testing::Quote(machine.root + "/proc/modules"));
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const std::string node = machine.root + "/dev/snapctl";
  EXPECT_EQ(StatOf("%F %t:%T %a", node), "character special file 7f:0 660");
  EXPECT_EQ(dsk_supp::GetGlobQltFD(), -1);
  // No drives on this machine: nothing of the partition list is read.
  EXPECT_TRUE(dsk_supp::getDisks().empty());
  EXPECT_TRUE(dsk_supp::getVolumes().empty());
}

TEST_F(Maps, WhatHoldsTheNodesOrTheLockDirectoriesIsLeftAlone) {
  const std::string node = machine.root + "/dev/snapctl";
  Testing::RunShell("echo keep > " + Testing::Quote(node));
  Testing::RunShell("mkdir -p " + Testing::Quote(machine.root + "/var/run/lock") + " && ln -s run/lock " +
                    Testing::Quote(machine.root + "/var/lock"));
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  EXPECT_FALSE(dsk_supp::InitInternals(code));
  EXPECT_EQ(code, dsk_supp::kInitFailed);
  EXPECT_EQ(Testing::Capture("cat " + Testing::Quote(node)), "keep\n");

  // With the node away, the start goes on through the linked lock folder.
  Testing::RunShell("rm " + Testing::Quote(node));
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  EXPECT_EQ(StatOf("%F", machine.root + "/var/lock"), "symbolic link");
  EXPECT_EQ(StatOf("%F", machine.root + "/var/run/lock/subsys"), "directory");
}

TEST_F(Maps, RecordsOnAFifoNobodyReadsFailInsteadOfHanging) {
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  ASSERT_GE(dsk_supp::GetGlobQltFD(), 0);
  int sent = 0;
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    if (dsk_supp::SendQuilletAPIMessage(3, 7, 1, i, 0)) {
      ++sent;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(sent, 2048);
}

TEST_F(Maps, TheModuleAnswersTheExtentsAndCountsTheRecords) {
  Testing::SnapshotModuleStandin module;
  const auto& part = machine.disks[0]->partitions[1];
  module.devices[{part.loop->major, part.loop->minor}] = {part.sectors, 777};
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  // A start loads no module: only a snapshot does.
  EXPECT_TRUE(module.loadRequests.empty());
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  EXPECT_EQ(volumes.at(IndexOf(volumes, "sdz2")).start, 777u);
  // Without an answer the kernel's record is used.
  EXPECT_EQ(volumes.at(IndexOf(volumes, "sdz1")).start, machine.disks[0]->partitions[0].start);

  ASSERT_TRUE(dsk_supp::SendQuilletAPIMessage(4, 8, 16, 0x1122334455667788ull, 5));
  ASSERT_TRUE(dsk_supp::send_SBE_AWAKE_ALL());
  ASSERT_EQ(module.records.size(), 2u);
  const std::vector<unsigned char>& record = module.records[0];
  ASSERT_EQ(record.size(), 32u);
  unsigned int fields[3];
  unsigned long long values[2];
  std::memcpy(fields, record.data(), 12);
  std::memcpy(values, record.data() + 12, 16);
  EXPECT_EQ(fields[0], 4u);
  EXPECT_EQ(fields[1], 8u);
  EXPECT_EQ(fields[2], 16u);
  EXPECT_EQ(values[0], 0x1122334455667788ull);
  EXPECT_EQ(values[1], 5u);
  EXPECT_EQ(record[28] | record[29] | record[30] | record[31], 0);
  EXPECT_EQ(module.records[1][0], 0x82);
  EXPECT_EQ(module.pending, 0u);
  module.full = true;
  EXPECT_FALSE(dsk_supp::send_SBE_AWAKE_ALL());
}

// Run under ThreadSanitizer as well (scripts/test --tsan).
class ConcurrentMaps : public Maps {};

TEST_F(ConcurrentMaps, AReloadOnOneThreadWhileAnotherWalksTheDisks) {
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 5; ++i) dsk_supp::ReloadMaps();
    done = true;
  });
  std::size_t walks = 0;
  while (!done) {
    for (const auto& [key, v] : dsk_supp::getDisks()) EXPECT_FALSE(v.dev_path.empty());
    ++walks;
  }
  reloader.join();
  EXPECT_GT(walks, 0u);
  EXPECT_EQ(dsk_supp::getDisks().size(), 2u);
  EXPECT_EQ(dsk_supp::getVolumes().size(), 3u);
}

// A partition past sector 2^32 of a sparse 3 TiB GPT disk, made by the
// engine before the kernel lists it.
TEST(LargeDisk, APlaceholderPastTwoToThe32IsReplacedByTheListedPartition) {
  ASSERT_TRUE(Testing::MissingPrograms({"losetup", "sfdisk", "blockdev"}).empty());
  FixtureMachine machine;
  auto& disk = machine.AddDisk("sdy", 3u * 1024 * 1024, "label: gpt\nstart=4294969344, size=32768\n");
  ASSERT_EQ(disk.partitions.size(), 1u);
  const auto& part = disk.partitions[0];
  ASSERT_EQ(part.start, 4294969344ull);
  machine.Publish(false);
  machine.Use();
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.begin()->second.size, 3ull << 31);
  EXPECT_TRUE(dsk_supp::getVolumes().empty());

  unsigned int index = 0;
  ASSERT_TRUE(dsk_supp::HandleVolCreateInt(disks.begin()->first, part.start, part.sectors, index));
  EXPECT_EQ(index, 1u);
  unsigned int found = 0;
  EXPECT_TRUE(dsk_supp::VolIndexbyDiskPlace(disks.begin()->first, part.start, part.sectors, found));
  EXPECT_EQ(found, index);
  // 32-bit sectors would have found it at the truncated place.
  EXPECT_FALSE(dsk_supp::VolIndexbyDiskPlace(disks.begin()->first, part.start & 0xFFFFFFFFu, part.sectors, found));
  std::vector<unsigned int> parts;
  EXPECT_FALSE(dsk_supp::PartIndexesbyDisk(disks.begin()->second, parts));  // placeholders are not listed

  machine.Publish(true);
  dsk_supp::LockMaps();
  EXPECT_TRUE(dsk_supp::LoadMaps(dsk_supp::kVolumeMap));
  dsk_supp::UnlockMaps();
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(IndexOf(volumes, "sdy1"), index);
  const UnixVolID& real = volumes.at(index);
  EXPECT_FALSE(real.IsPlaceholder());
  EXPECT_EQ(real.major, part.loop->major);
  EXPECT_EQ(real.start, part.start);
  dsk_supp::ResetDeviceMapsForTesting();
}

// In a mount namespace of this test's own (each test runs in its own
// process), so nothing mounted here is seen outside.
bool PrivateMounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(Maps, AVolumeMountsReadOnlyAndTheForcedUnmountTakesItAway) {
  ASSERT_TRUE(Testing::MissingPrograms({"findmnt", "umount", "cmp"}).empty());
  ASSERT_TRUE(PrivateMounts());
  // The mount table, as the device code reads it under the system root.
  ASSERT_EQ(symlink("/proc/self/mounts", (machine.root + "/proc/mounts").c_str()), 0);
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap volumes = dsk_supp::getVolumes();
  UnixVolID sdz1 = volumes.at(IndexOf(volumes, "sdz1"));
  const std::string target = machine.dir.Join("mount point");
  Testing::RunShell("mkdir " + Testing::Quote(target));

  ASSERT_TRUE(dsk_supp::Mount(sdz1, target, true, nullptr));
  EXPECT_NE(sdz1.flags2 & UnixVolID::kMountedByMaps, 0);
  const std::string shown = Trim(Testing::Capture("findmnt -n -o FSTYPE,OPTIONS " + Testing::Quote(target)));
  EXPECT_EQ(shown.substr(0, 4), "ext4") << shown;
  EXPECT_EQ(shown.find_first_not_of(' ', 4), shown.find("ro,")) << shown;
  EXPECT_EQ(Testing::RunShell("cmp " + Testing::Quote(tree + "/sub/blob") + " " + Testing::Quote(target + "/sub/blob")), 0);
  EXPECT_NE(Testing::RunShell("touch " + Testing::Quote(target + "/new") + " 2>/dev/null"), 0);
  // The table writes the blank of the mount point as \040.
  std::string point;
  EXPECT_EQ(sdz1.GetMountPoint(point), 0);
  EXPECT_EQ(point, target);

  EXPECT_TRUE(dsk_supp::TryToUnmountVolume(sdz1));
  EXPECT_EQ(Trim(Testing::Capture("findmnt -n " + Testing::Quote(target))), "");
  EXPECT_NE(access(machine.dir.Join("X").c_str(), F_OK), 0);
  EXPECT_NE(access("X", F_OK), 0);
  EXPECT_NE(access((machine.root + "/X").c_str(), F_OK), 0);

  // A device without a known file system is not mounted.
  UnixVolID blank = volumes.at(IndexOf(volumes, "sdz1"));
  blank.dev_path = machine.dir.Join("nothing");
  EXPECT_FALSE(dsk_supp::Mount(blank, target, true, nullptr));
}

TEST_F(Maps, TheUnixTreeListsAVolumeOfTheMaps) {
  ASSERT_TRUE(PrivateMounts());
  // The tree shows the volumes of USB disks: sdz becomes one.
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  UnixVolID sdz = disks.at(IndexOf(disks, "sdz"));
  sdz.iface = 7;
  ASSERT_TRUE(dsk_supp::UpdateMapItem(sdz, dsk_supp::kDiskMap, IndexOf(disks, "sdz")));

  dsk_supp::InstallUnixTreeDeviceTable();
  rio_dir* root = GUIFiles();
  ASSERT_NE(root, nullptr);
  std::unique_ptr<rio_dir> volume(root->OpenDir(ConvertFileNameFromAscii("sdz1:/").c_str()));
  ASSERT_NE(volume, nullptr);
  std::vector<std::string> listed;
  std::unique_ptr<i_dir::iterator> it(volume->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) listed.push_back(ConvertFileNameToAscii(it->FileName()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  const std::string ls = Testing::Capture("ls -A " + Testing::Quote(tree));
  for (std::size_t at = 0, end; at < ls.size(); at = end + 1) {
    end = ls.find('\n', at);
    if (end == std::string::npos) end = ls.size();
    if (end > at) expected.push_back(ls.substr(at, end - at));
  }
  expected.push_back("lost+found");  // mkfs.ext4 -d adds it
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(listed, expected);
  it.reset();
  volume.reset();
}

// Under devfs an IDE disk is named by its place on the bus.
TEST(DevfsMachine, AnIdeDiskIsNamedByItsPlace) {
  Testing::TempDir root;
  Testing::RunShell("mkdir -p " + Testing::Quote(root.Join("dev")) + " " + Testing::Quote(root.Join("proc/ide/ide1/hdc")) +
                    " && touch " + Testing::Quote(root.Join("dev/.devfsd")) + " && echo disk > " +
                    Testing::Quote(root.Join("proc/ide/ide1/hdc/media")) + " && printf '   22 0 100 hdc\\n' > " +
                    Testing::Quote(root.Join("proc/partitions")));
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::ResetDeviceNamesForTesting();
  dsk_supp::SetSystemRoot(root.Path());
  setenv("KESTROM_PROC_PARTITIONS_LOCATION", root.Join("proc/partitions").c_str(), 1);
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.begin()->second.dev_path, root.Join("dev/ide/host0/bus1/target0/lun0/disc"));
  EXPECT_EQ(disks.begin()->second.size, 200u);

  // After the shutdown no start succeeds, and the maps stay as they were.
  EXPECT_TRUE(dsk_supp::UnInitInternals());
  dsk_supp::ResetDeviceMapsForTesting();
  EXPECT_TRUE(dsk_supp::UnInitInternals());
  EXPECT_FALSE(dsk_supp::InitInternals(code));
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::ResetDeviceNamesForTesting();
  dsk_supp::SetSystemRoot("/");
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
}

std::vector<unsigned int> g_called;
void MountPointsA(unsigned int index) { g_called.push_back(index); }
void MountPointsB(unsigned int index) { g_called.push_back(index + 100); }

TEST(MapOperations, KeysWaitsAndTheWideText) {
  dsk_supp::ResetDeviceMapsForTesting();
  EXPECT_EQ(dsk_supp::MaxMapIndex(dsk_supp::kDiskMap), 0u);
  unsigned int index = 0;
  dsk_supp::AddToMap(UnixVolID(8, 0), dsk_supp::kDiskMap, index);
  EXPECT_EQ(index, 1u);
  dsk_supp::AddToMap(UnixVolID(8, 16), dsk_supp::kDiskMap, index);
  dsk_supp::AddToMap(UnixVolID(8, 32), dsk_supp::kDiskMap, index);
  dsk_supp::RemoveFromMap(2, dsk_supp::kDiskMap);
  dsk_supp::AddToMap(UnixVolID(8, 48), dsk_supp::kDiskMap, index);
  EXPECT_EQ(index, 4u);
  EXPECT_FALSE(dsk_supp::UpdateMapItem(UnixVolID(1, 1), dsk_supp::kDiskMap, 2));
  // A volume made on a disk the map does not hold is refused.
  unsigned int created = 7;
  EXPECT_FALSE(dsk_supp::HandleVolCreateInt(2, 2048, 204800, created));
  EXPECT_EQ(created, 0u);
  // Before the start nothing of the resources is touched.
  EXPECT_FALSE(dsk_supp::HandleDiskVolumesResources(1, 1, dsk_supp::kReleaseResources));
  dsk_supp::ResetDeviceMapsForTesting();

  EXPECT_TRUE(dsk_supp::WaitForDevice(0, 0, 0));
  Testing::TempDir dir;
  Testing::RunShell("printf '   8 0 100 sda\\n' > " + Testing::Quote(dir.Join("partitions")));
  setenv("KESTROM_PROC_PARTITIONS_LOCATION", dir.Join("partitions").c_str(), 1);
  EXPECT_TRUE(dsk_supp::LookForDevice(8, 0));
  EXPECT_FALSE(dsk_supp::WaitForNoDevice(8, 0, 2));
  EXPECT_TRUE(dsk_supp::WaitForNoDevice(8, 1, 2));
  EXPECT_FALSE(dsk_supp::WaitForDevice(8, 1, 1));
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");

  const char text[] = {'a', '\xE9', 'z'};
  auto wide = dsk_supp::ConvertToWideChar(text, 3);
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[3], 0);
  EXPECT_EQ(CallUnixErrorCallBack(1, Fdisk::DiskOpRead, 0, 1), 1);

  // Each callback once, whatever the number of additions.
  dsk_supp::AddMPointsCallBack(&MountPointsA);
  dsk_supp::AddMPointsCallBack(&MountPointsA);
  dsk_supp::AddMPointsCallBack(&MountPointsB);
  dsk_supp::CallMPointsCallBack(3);
  dsk_supp::RemoveMPointsCallBack(&MountPointsA);
  dsk_supp::CallMPointsCallBack(4);
  dsk_supp::RemoveMPointsCallBack(&MountPointsB);
  std::sort(g_called.begin(), g_called.end());
  EXPECT_EQ(g_called, (std::vector<unsigned int>{3, 103, 104}));

  struct Case {
    const char* prefix;
    const char* path;
    bool holds;
  };
  for (const Case& c : {Case{"/dev/sda", "/dev/sda1", true}, Case{"/dev/sda", "/dev/sdaa1", false},
                        Case{"/dev/sda", "/dev/sda", true}, Case{"/dev/loop0", "/dev/loop0p12", true},
                        Case{"/dev/nvme0n1", "/dev/nvme0n1p", false}, Case{"/dev/sda", "/dev/sd", false}})
    EXPECT_EQ(dsk_supp::IsPartitionPath(c.prefix, c.path), c.holds) << c.prefix << " " << c.path;
}

// A PowerPath machine through a full load: native paths sdb and sdc, named
// by powermt, leave both maps with their partitions, and a pseudo-device
// stays exactly when blkid finds a file system on it or on one of its
// partitions 1 to 16 (links to loop devices, as the pseudo-devices' nodes).
TEST(PowerPathMachine, NativePathsVanishAndRawPseudoDevicesGo) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "blockdev", "blkid", "mkfs.ext2", "truncate"}), "");
  DskSuppTest::ResetTools();
  LinuxSoftwareDevices::ResetForTests();
  FixtureMachine machine("root");
  for (const char* name : {"sdb", "sdc", "sdd"}) {
    auto& disk = machine.AddDisk(name, 8, "start=2048, type=83\n");
    ASSERT_EQ(disk.partitions.size(), 1u) << name;
  }
  machine.Publish();
  // Pseudo-devices: a, blank with a blank partition; b, blank with an ext2
  // third partition; c, an ext2 over the whole device.
  std::vector<std::unique_ptr<DskSuppTest::Loop>> loops;
  auto image = [&](const std::string& name, bool ext2) -> DskSuppTest::Loop& {
    const std::string path = machine.dir.Join(name + ".img");
    Testing::RunShell("truncate -s 4M " + Testing::Quote(path));
    loops.push_back(std::make_unique<DskSuppTest::Loop>(path));
    if (ext2) Testing::RunShell("mkfs.ext2 -q -F " + loops.back()->node + " >/dev/null 2>&1");
    return *loops.back();
  };
  DskSuppTest::Loop& blank = image("blank", false);
  DskSuppTest::Loop& ext = image("ext", true);
  ASSERT_FALSE(blank.node.empty() || ext.node.empty());
  std::map<std::string, const DskSuppTest::Loop*> links;
  for (const char* disk : {"emcpowera", "emcpowerb"}) {
    links[disk] = &blank;
    for (int i = 1; i <= 16; ++i) links[disk + std::to_string(i)] = &blank;
  }
  links["emcpowerb3"] = &ext;
  links["emcpowerc"] = &ext;
  for (const auto& [name, loop] : links)
    ASSERT_EQ(Testing::RunShell("ln -sfn " + loop->node + " " + Testing::Quote(machine.Dev(name))), 0) << name;
  {
    std::ofstream list(machine.root + "/proc/partitions", std::ios::app);
    list << " 120 0 4096 emcpowera\n 120 1 4096 emcpowera1\n 120 16 4096 emcpowerb\n 120 19 4096 emcpowerb3\n"
            " 120 32 4096 emcpowerc\n";
    std::ofstream(machine.root + "/proc/devices") << "Character devices:\n  1 mem\n\nBlock devices:\n  7 loop\n"
                                                     "  8 sd\n120 power2\n";
  }
  DskSuppTest::Reply("powermt_display_dev=emcpowera",
                     "Pseudo name=emcpowera\n  1 qla2xxx   sdb   SP A0 active\n  2 qla2xxx   sdc   SP B0 active\n");
  machine.Use();
  LinuxSoftwareDevices::DetectSoftwareDevices();
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks(), volumes = dsk_supp::getVolumes();
  dsk_supp::ResetDeviceMapsForTesting();

  auto blkidFinds = [&](const std::string& name) {
    return !Trim(Testing::Capture("blkid -p -o value -s TYPE " + Testing::Quote(machine.Dev(name)) + " 2>/dev/null"))
                .empty();
  };
  for (const char* name : {"sdb", "sdc"}) {
    EXPECT_EQ(IndexOf(disks, name), 0u) << name;
    EXPECT_EQ(IndexOf(volumes, name + std::string("1")), 0u) << name;
  }
  EXPECT_NE(IndexOf(disks, "sdd"), 0u);
  EXPECT_NE(IndexOf(volumes, "sdd1"), 0u);
  for (const char* disk : {"emcpowera", "emcpowerb", "emcpowerc"}) {
    bool carries = blkidFinds(disk);
    for (int i = 1; i <= 16; ++i) carries = carries || blkidFinds(disk + std::to_string(i));
    EXPECT_EQ(IndexOf(disks, disk) != 0, carries) << disk;
  }
  EXPECT_FALSE(blkidFinds("emcpowera1"));
  EXPECT_EQ(IndexOf(volumes, "emcpowera1"), 0u);
  EXPECT_TRUE(blkidFinds("emcpowerb3"));
  EXPECT_NE(IndexOf(volumes, "emcpowerb3"), 0u);
  EXPECT_NE(IndexOf(volumes, "emcpowerc"), 0u);
  EXPECT_NE(DskSuppTest::ToolLog().find("powermt [display] [dev=emcpowera]"), std::string::npos);
  LinuxSoftwareDevices::ResetForTests();
  dsk_supp::ResetDeviceNamesForTesting();
}

}  // namespace device_maps_test
