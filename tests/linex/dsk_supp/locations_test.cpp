#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/locations.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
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

}  // namespace locations_test
