#include "fdisk/local_device_events.h"

#include "fdisk/computer.h"
#include "fdisk/plain_computer.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/system_root.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace local_device_events_test {

class RecordingLocalComputer : public local_computer {
 public:
  Common::Error PlatformCleanup() override { return Common::Error(); }
  void StopNotifications() override {}
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  Common::Error SbGetVolumeCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  void LocalNotifyDisks() override { seen.push_back("disks"); }
  void LocalNotifyVolumes() override { seen.push_back("volumes"); }
  void LocalNotifyDisk(unsigned int disk) override { seen.push_back("disk " + std::to_string(disk)); }
  void LocalNotifyDisk(unsigned int disk, unsigned long long start, unsigned long long count) override {
    seen.push_back("disk " + std::to_string(disk) + " " + std::to_string(start) + " " + std::to_string(count));
  }
  void LocalNotifyVolume(unsigned int volume) override { seen.push_back("volume " + std::to_string(volume)); }
  std::vector<std::string> seen;
};

std::vector<unsigned char> Message(unsigned int type, unsigned int major, unsigned int minor,
                                   unsigned long long first = 0, unsigned long long second = 0) {
  std::vector<unsigned char> record(32, 0);
  std::memcpy(record.data(), &type, 4);
  std::memcpy(record.data() + 4, &major, 4);
  std::memcpy(record.data() + 8, &minor, 4);
  std::memcpy(record.data() + 12, &first, 8);
  std::memcpy(record.data() + 20, &second, 8);
  return record;
}

std::vector<std::pair<unsigned int, unsigned int>> g_asked;
stddisk* NoDisk(unsigned int major, unsigned int minor) {
  g_asked.emplace_back(major, minor);
  return nullptr;
}

TEST(LocalDeviceEvents, MessagesBecomeTheLocalComputersNotifications) {
  dsk_supp::ResetDeviceMapsForTesting();
  unsigned int index = 0;
  dsk_supp::AddToMap(UnixVolID(8, 0), dsk_supp::kDiskMap, index);
  UnixVolID member(8, 16);
  member.flags |= UnixVolID::kHiddenMember;
  dsk_supp::AddToMap(member, dsk_supp::kDiskMap, index);
  dsk_supp::AddToMap(UnixVolID(8, 1), dsk_supp::kVolumeMap, index);
  Fdisk::SetLocalDiskLookup(&NoDisk);

  // Without a local computer nothing is told.
  Fdisk::HandleQuilletNotify(Message(1, 0, 0).data(), nullptr);

  RecordingLocalComputer computer;
  SetLocalComputer(&computer);
  for (const auto& m : {Message(1, 0, 0), Message(2, 0, 0), Message(3, 8, 16), Message(3, 9, 0),
                        Message(4, 8, 0, 2048, 204800), Message(5, 8, 1), Message(5, 8, 2), Message(9, 8, 0)})
    Fdisk::HandleQuilletNotify(m.data(), nullptr);
  SetLocalComputer(nullptr);
  EXPECT_EQ(computer.seen, (std::vector<std::string>{"disks", "volumes", "disk 2", "disk 1 2048 204800", "volume 1"}));
  // Only the hidden member is looked for, once per disks or volumes message.
  EXPECT_EQ(g_asked, (std::vector<std::pair<unsigned int, unsigned int>>{{8, 16}, {8, 16}}));
  Fdisk::SetLocalDiskLookup(nullptr);
  dsk_supp::ResetDeviceMapsForTesting();
}

// A table of classic disks by device number; the lookup hands out a
// placeholder pointer that is never dereferenced.
std::set<std::pair<unsigned int, unsigned int>> g_table;
std::vector<std::pair<unsigned int, unsigned int>> g_destroyed;
stddisk* TableDisk(unsigned int major, unsigned int minor) {
  return g_table.count({major, minor}) ? reinterpret_cast<stddisk*>(&g_table) : nullptr;
}
void DestroyDisk(unsigned int major, unsigned int minor) {
  g_table.erase({major, minor});
  g_destroyed.emplace_back(major, minor);
}

TEST(LocalDeviceEvents, TheCleanupStopsTheMapsAndDestroysTheComposites) {
  Testing::TempDir root;
  Testing::RunShell("mkdir -p " + Testing::Quote(root.Join("dev")) + " && mkfifo " +
                    Testing::Quote(root.Join("dev/snapctl")) + " && : > " + Testing::Quote(root.Join("partitions")));
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::SetSystemRoot(root.Path());
  setenv("KESTROM_PROC_PARTITIONS_LOCATION", root.Join("partitions").c_str(), 1);
  dsk_supp::ecodes code{};
  ASSERT_TRUE(dsk_supp::InitInternals(code));
  unsigned int index = 0;
  UnixVolID md(9, 0);
  md.flags |= UnixVolID::kComposite;
  UnixVolID md1(9, 1);
  md1.flags |= UnixVolID::kComposite;
  dsk_supp::AddToMap(UnixVolID(8, 0), dsk_supp::kDiskMap, index);
  dsk_supp::AddToMap(md, dsk_supp::kDiskMap, index);
  dsk_supp::AddToMap(md1, dsk_supp::kDiskMap, index);
  g_table = {{8, 0}, {9, 0}};
  Fdisk::SetLocalDiskLookup(&TableDisk, &DestroyDisk);
  Fdisk::DiskCleanup();
  EXPECT_EQ(g_destroyed, (std::vector<std::pair<unsigned int, unsigned int>>{{9, 0}}));
  EXPECT_EQ(g_table.count({8, 0}), 1u);
  Fdisk::SetLocalDiskLookup(nullptr);
  dsk_supp::ResetDeviceMapsForTesting();
  dsk_supp::SetSystemRoot("/");
  unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
}

}  // namespace local_device_events_test
