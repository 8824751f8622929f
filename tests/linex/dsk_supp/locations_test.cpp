#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/locations.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/linex/dsk_supp/tool_standins.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace locations_test {

namespace SD = LinuxSoftwareDevices;

// Two disks sda and sdb with partitions sda1 at 2048 and sdb1 at 4096 in
// the device maps; the software devices come from canned tool output.
class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    DskSuppTest::ResetTools();
    dsk_supp::SetSystemRoot(root.Path());
    dsk_supp::ResetDeviceNamesForTesting();
    SD::ResetForTests();
    dsk_supp::DetectDevFS();
    const std::string dev = dsk_supp::GetDevDirName();
    Testing::RunShell("mkdir -p " + Testing::Quote(dev + "mapper"));
    Disk(8, 0, dev + "sda", 0, 100000, dsk_supp::kDiskMap, sda);
    Disk(8, 16, dev + "sdb", 0, 100000, dsk_supp::kDiskMap, sdb);
    Disk(8, 1, dev + "sda1", 2048, 8192, dsk_supp::kVolumeMap, sda1);
    Disk(8, 17, dev + "sdb1", 4096, 8192, dsk_supp::kVolumeMap, sdb1);
    for (const auto& [name, minor] : {std::pair<const char*, int>{"sda", 0}, {"sda1", 1}, {"sdb", 16}, {"sdb1", 17}})
      Testing::RunShell("mknod " + Testing::Quote(dev + name) + " b 8 " + std::to_string(minor));
  }
  void TearDown() override {
    for (unsigned int i : {sda, sdb}) dsk_supp::RemoveFromMap(i, dsk_supp::kDiskMap);
    for (unsigned int i : {sda1, sdb1}) dsk_supp::RemoveFromMap(i, dsk_supp::kVolumeMap);
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceNamesForTesting();
    SD::ResetForTests();
  }
  static void Disk(unsigned int major, unsigned int minor, const std::string& path, unsigned long long start,
                   unsigned long long size, dsk_supp::mtypes t, unsigned int& index) {
    UnixVolID v(major, minor);
    v.dev_path = path;
    v.start = start;
    v.size = size;
    dsk_supp::AddToMap(v, t, index);
  }
  void Node(const std::string& name, unsigned int minor) {
    Testing::RunShell("mknod " + Testing::Quote(dsk_supp::GetDevDirName() + name) + " b 253 " + std::to_string(minor));
  }
  std::string Where(unsigned int major, unsigned int minor, unsigned long long size, unsigned char flags = 0,
                    unsigned int* typeOut = nullptr) {
    UnixVolID v(major, minor);
    v.size = size;
    v.flags = flags;
    dsk_supp::DiskLocation* list = nullptr;
    unsigned int count = 77, type = 99;
    if (!dsk_supp::GetVolumeLocations(v, list, count, type)) {
      EXPECT_EQ(list, nullptr);
      return "none";
    }
    std::string out;
    for (unsigned int i = 0; i < count; ++i)
      out += (list[i].diskIndex == sda ? "sda" : list[i].diskIndex == sdb ? "sdb" : "?") + std::string("@") +
             std::to_string(list[i].first) + "+" + std::to_string(list[i].count) + " ";
    delete[] list;
    if (typeOut) *typeOut = type;
    return out;
  }

  Testing::TempDir root;
  unsigned int sda = 0, sdb = 0, sda1 = 0, sdb1 = 0;
};

TEST_F(Locations, PartitionsArraysAndDeviceMapperStacks) {
  unsigned int type = 1;
  EXPECT_EQ(Where(8, 1, 8192, 0, &type), "sda@2048+8192 ");
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(Where(8, 0, 100000), "sda@0+100000 ");

  Node("md1", 1);
  DskSuppTest::Write(root.Path() + "/proc/mdstat", "md1 : active raid1 sdb1[1] sda1[0]\n");
  Node("mapper/lin", 2);
  Node("mapper/lv", 3);
  Node("mapper/snap", 4);
  Node("mapper/loop", 5);
  Node("mapper/self", 6);
  DskSuppTest::Reply("dmsetup_table_--noheadings",
                     "lin: 0 1000 linear 8:1 0\n"
                     "lin: 1000 1000 linear 8:17 10\n"
                     "lv: 0 500 linear 8:1 384\n"
                     "snap: 0 500 snapshot 253:3 253:9 P 8\n"
                     "loop: 0 100 linear 253:6 0\n"
                     "self: 0 100 linear 253:5 0\n");
  SD::DetectSoftwareDevices();
  EXPECT_EQ(Where(253, 1, 8192, UnixVolID::kComposite, &type), "sdb@4096+8192 sda@2048+8192 ");
  EXPECT_EQ(type, 32u);
  EXPECT_EQ(Where(253, 2, 0), "none");  // nothing asked: nothing found
  // A range across the boundary of two segments over two partitions.
  std::vector<dsk_supp::DiskLocation> list;
  ASSERT_TRUE(dsk_supp::GetLocations(makedev(253, 2), 900, 300, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, 2048u + 900);
  EXPECT_EQ(list[0].count, 100u);
  EXPECT_EQ(list[1].first, 4096u + 10);
  EXPECT_EQ(list[1].count, 200u);
  EXPECT_EQ(list[0].count + list[1].count, 300u);
  EXPECT_EQ(Where(253, 3, 500, UnixVolID::kLvmVolume | UnixVolID::kComposite, &type), "sda@2432+500 ");
  EXPECT_EQ(type, 64u);
  EXPECT_EQ(Where(253, 4, 500), "sda@2432+500 ");  // the snapshot's origin
  EXPECT_EQ(Where(253, 5, 100), "none");            // a loop of two devices finds nothing
  EXPECT_EQ(Where(253, 70, 100), "none");           // unknown
}

// The same forms over loop devices after a full load of the maps: every
// place is judged against what sfdisk itself reports for the images, and the
// device-mapper and md layers name the loop devices' real numbers.
TEST(LocationsOnLoopDevices, PlacesAgreeWithThePartitionTables) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "blockdev", "truncate"}), "");
  DskSuppTest::ResetTools();
  SD::ResetForTests();
  DskSuppTest::FixtureMachine machine("root");
  auto& sdz = machine.AddDisk("sdz", 32, "start=2048, size=16384, type=83\nstart=20480, type=83\n");
  auto& sdy = machine.AddDisk("sdy", 16, "start=4096, type=83\n");
  ASSERT_EQ(sdz.partitions.size(), 2u);
  ASSERT_EQ(sdy.partitions.size(), 1u);
  for (const auto* disk : {&sdz, &sdy}) {
    ASSERT_FALSE(disk->loop->node.empty());
    for (const auto& part : disk->partitions) ASSERT_FALSE(part.loop->node.empty()) << part.name;
  }
  const DskSuppTest::FixturePartition& z1 = sdz.partitions[0];
  const DskSuppTest::FixturePartition& z2 = sdz.partitions[1];
  const DskSuppTest::FixturePartition& y1 = sdy.partitions[0];
  auto numbers = [](const DskSuppTest::FixturePartition& p) {
    return std::to_string(p.loop->major) + ":" + std::to_string(p.loop->minor);
  };
  machine.Publish();
  // A linear device of two segments over sdz1 and sdy1, an md mirror over
  // sdz2 and sdy1; neither is listed, so the maps hold only the loop devices.
  DskSuppTest::Write(machine.root + "/proc/mdstat",
                     "Personalities : [raid1]\nmd1 : active raid1 " + y1.name + "[1] " + z2.name + "[0]\n");
  Testing::RunShell("mkdir -p " + Testing::Quote(machine.Dev("mapper")));
  Testing::RunShell("mknod " + Testing::Quote(machine.Dev("md1")) + " b 9 1");
  Testing::RunShell("mknod " + Testing::Quote(machine.Dev("mapper/lin")) + " b 253 2");
  DskSuppTest::Reply("dmsetup_table_--noheadings", "lin: 0 1000 linear " + numbers(z1) + " 0\n" +
                                                       "lin: 1000 1000 linear " + numbers(y1) + " 10\n");
  machine.Use();
  // A fixture partition list puts the start in the mode that skips the
  // software devices, so they are read here first.
  SD::DetectSoftwareDevices();
  dsk_supp::ecodes code = dsk_supp::kInitNoModule;
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  const unsigned int zIndex = DskSuppTest::IndexOf(disks, "sdz"), yIndex = DskSuppTest::IndexOf(disks, "sdy");
  ASSERT_NE(zIndex, 0u);
  ASSERT_NE(yIndex, 0u);

  auto where = [](unsigned int major, unsigned int minor, unsigned long long size, unsigned char flags,
                  std::vector<dsk_supp::DiskLocation>& out, unsigned int& type) {
    UnixVolID v(major, minor);
    v.size = size;
    v.flags = flags;
    dsk_supp::DiskLocation* list = nullptr;
    unsigned int count = 77;
    type = 99;
    out.clear();
    const bool found = dsk_supp::GetVolumeLocations(v, list, count, type);
    if (!found) {
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(count, 0u);
      return false;
    }
    out.assign(list, list + count);
    delete[] list;
    return true;
  };
  std::vector<dsk_supp::DiskLocation> list;
  unsigned int type = 0;
  // Each partition: one place on its own disk, where sfdisk puts it.
  for (const auto& [part, index] : {std::pair{&z1, zIndex}, {&z2, zIndex}, {&y1, yIndex}}) {
    SCOPED_TRACE(part->name);
    ASSERT_TRUE(where(part->loop->major, part->loop->minor, part->sectors, 0, list, type));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(list[0].diskIndex, index);
    EXPECT_EQ(list[0].first, part->start);
    EXPECT_EQ(list[0].count, part->sectors);
  }
  // A range across the linear device's boundary: the tail of the first
  // segment on sdz1, the head of the second on sdy1.
  list.clear();
  ASSERT_TRUE(dsk_supp::GetLocations(makedev(253, 2), 900, 300, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].diskIndex, zIndex);
  EXPECT_EQ(list[0].first, z1.start + 900);
  EXPECT_EQ(list[0].count, 100u);
  EXPECT_EQ(list[1].diskIndex, yIndex);
  EXPECT_EQ(list[1].first, y1.start + 10);
  EXPECT_EQ(list[1].count, 200u);
  // The mirror: each member's place with the array's size, in mdstat order.
  ASSERT_TRUE(where(9, 1, 8000, UnixVolID::kComposite, list, type));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(type, 32u);
  EXPECT_EQ(list[0].diskIndex, yIndex);
  EXPECT_EQ(list[0].first, y1.start);
  EXPECT_EQ(list[1].diskIndex, zIndex);
  EXPECT_EQ(list[1].first, z2.start);
  for (const auto& l : list) EXPECT_EQ(l.count, 8000u);
  // A device no map or tool knows.
  EXPECT_FALSE(where(253, 70, 100, 0, list, type));
  dsk_supp::ResetDeviceMapsForTesting();
  SD::ResetForTests();
}

}  // namespace locations_test
