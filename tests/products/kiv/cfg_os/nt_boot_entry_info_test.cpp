// Boot entries resolved against disks the partitioning tools made: a GUID
// entry against a GPT disk of sgdisk -u, a signature + begin and an ARC
// entry against an MBR disk of sfdisk, and two entries for one system root
// against two disks with one signature (a clone).

#include "products/kiv/cfg_os/nt_boot_entry_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"
#include "testing/nt_boot_script.h"
#include "testing/temp_dir.h"

namespace nt_boot_entry_info_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::ScriptedBootDatabase;
using Testing::ScriptedBootEntry;

constexpr char kDiskGuid[] = "5A3B2C1D-0E0F-4A1B-8C2D-3E4F5A6B7C8D";
constexpr char kPartitionGuid[] = "11223344-5566-4788-99AA-BBCCDDEEFF00";

void Shell(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

kiv::GUID GuidOf(const char* text) {
  kiv::GUID g;
  EXPECT_TRUE(Common::Text2Guid(g, text));
  return g;
}

// An entry of one os_device, owned by a database of its own.
struct OneEntry {
  std::shared_ptr<ScriptedBootDatabase> db = std::make_shared<ScriptedBootDatabase>();
  std::unique_ptr<kiv::nt_boot_parser> parser;
  std::unique_ptr<kiv::nt_boot_entry> entry;

  explicit OneEntry(ScriptedBootEntry row) {
    row.devices[1] = ScriptedBootDatabase::Absent();
    row.devices[2] = ScriptedBootDatabase::Absent();
    db->entries = {row};
    parser = Testing::OpenScriptedBootDatabase(db);
    entry = parser->GetIterator()->GetEntry();
  }
};

TEST(NtBootEntryInfo, AGuidEntryFindsItsGptPartitionAndItsSystemRoot) {
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("gpt.img");
  Shell("truncate -s 16M " + image);
  Shell(std::string("sgdisk -o -U ") + kDiskGuid + " -n 1:2048:+4M -n 2:0:+4M -u 2:" + kPartitionGuid + " " + image);
  BootModelComputer computer;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  ASSERT_EQ(computer.disks[0].partitions.size(), 2u);
  computer.disks[0].partitions[1].id = 7;
  BootModel model({computer});

  ScriptedBootEntry row;
  row.systemRoot = Common::ToWString(u"\\Windows");
  row.devices[0].diskGuid = GuidOf(kDiskGuid);
  row.devices[0].partitionGuid = GuidOf(kPartitionGuid);
  OneEntry one(row);
  kiv::NtBootEntryInfo info;
  info.systemRoot = Common::ToWString(u"stale");
  info.Fill(one.entry.get(), static_cast<number_order>(2), kiv::os_device);
  EXPECT_EQ(info.GetType(), kiv::NtBootEntryInfo::kGuids);
  EXPECT_EQ(info.systemRoot, Common::ToWString(u"\\Windows"));

  auto disk = model.Disk(0, 0);
  std::unique_ptr<kiv::partition_info> found = info.GetSystemPartition(disk.get(), nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetBegin(), computer.disks[0].partitions[1].begin);
  EXPECT_TRUE(found->GetGuid() == GuidOf(kPartitionGuid));

  kiv::PartitionResult result;
  kiv::GetSystemPartition(result, one.entry.get(), disk.get(), static_cast<number_order>(2), kiv::os_device,
                          kiv::NtBootEntryInfo());
  ASSERT_TRUE(result.partition);
  EXPECT_EQ(result.partition->GetBegin(), found->GetBegin());
  EXPECT_FALSE(result.onBoot);
  EXPECT_EQ(kiv::NtBootEntryInfo().GetType(), kiv::NtBootEntryInfo::kNone);
}

TEST(NtBootEntryInfo, MbrEntriesBySignatureAndBeginAndByBiosNumberAndNumber) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("mbr.img");
  Shell("truncate -s 16M " + image);
  Shell("printf 'label-id: 0x8b467c12\\n2048,8192,7\\n10240,8192,c\\n' | sfdisk -q " + image);
  BootModelComputer computer;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  computer.disks[0].biosNumber = 0x80;
  computer.disks[0].id = 1;  // without one, the boot disk is not even equal to itself
  ASSERT_EQ(computer.disks[0].ntSerial, 0x8b467c12u);
  ASSERT_EQ(computer.disks[0].partitions.size(), 2u);
  BootModel model({computer});
  auto disk = model.Disk(0, 0);

  ScriptedBootEntry bySignature;
  bySignature.systemRoot = Common::ToWString(u"WINDOWS");
  bySignature.devices[0].ntSerial = 0x8b467c12;
  bySignature.devices[0].partitionBegin = 10240;
  ScriptedBootEntry byArc;
  byArc.systemRoot = Common::ToWString(u"WINNT");
  byArc.devices[0].biosNumber = 0x80;
  byArc.devices[0].partitionNumber = 2;
  ScriptedBootEntry biosOnly;
  biosOnly.devices[0].biosNumber = 0x80;

  struct Case {
    const char* what;
    ScriptedBootEntry row;
    kiv::NtBootEntryInfo::Type type;
    unsigned long long begin;  // 0: none found
  };
  const Case cases[] = {
      {"signature and begin", bySignature, kiv::NtBootEntryInfo::kNtSerial, 10240},
      {"BIOS number and number", byArc, kiv::NtBootEntryInfo::kBiosNumber, 10240},
      {"a BIOS number alone gives disks but no partition", biosOnly, kiv::NtBootEntryInfo::kBiosNumber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneEntry one(c.row);
    kiv::NtBootEntryInfo info;
    info.Fill(one.entry.get(), static_cast<number_order>(2), kiv::os_device);
    EXPECT_EQ(info.GetType(), c.type);
    EXPECT_EQ(info.systemRoot, c.row.systemRoot);
    EXPECT_EQ(info.GetSystemDisks(disk.get()).size(), 1u);
    std::unique_ptr<kiv::partition_info> found = info.GetSystemPartition(disk.get(), nullptr);
    EXPECT_EQ(found ? found->GetBegin() : 0, c.begin);
    kiv::PartitionResult result;
    kiv::GetSystemPartition(result, one.entry.get(), disk.get(), static_cast<number_order>(2), kiv::os_device,
                            kiv::NtBootEntryInfo());
    EXPECT_EQ(result.partition ? result.partition->GetBegin() : 0, c.begin);
  }
}

TEST(NtBootEntryInfo, ASecondEntryForAUsedSystemRootMovesToTheNextDisk) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("mbr.img");
  const std::string clone = dir.Join("clone.img");
  Shell("truncate -s 8M " + image);
  Shell("printf 'label-id: 0x0badcafe\\n2048,8192,7\\n' | sfdisk -q " + image);
  Shell("cp " + image + " " + clone);
  BootModelComputer computer;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  computer.disks.push_back(Testing::DiskRowFromImage(clone));
  computer.disks[0].id = 1;
  computer.disks[1].id = 2;
  computer.disks[0].partitions[0].id = 10;
  computer.disks[1].partitions[0].id = 20;
  BootModel model({computer});
  auto bootDisk = model.Disk(0, 0);

  ScriptedBootEntry row;
  row.systemRoot = Common::ToWString(u"WINDOWS");
  row.devices[0].ntSerial = 0x0badcafe;
  row.devices[0].partitionBegin = 2048;
  OneEntry one(row);
  kiv::NtBootEntryInfo info;
  std::vector<unsigned int> got;
  for (int i = 0; i < 3; ++i) {
    info.Fill(one.entry.get(), static_cast<number_order>(2), kiv::os_device);
    std::unique_ptr<kiv::partition_info> found = info.GetSystemPartition(bootDisk.get(), nullptr);
    got.push_back(found ? Testing::TagOf(*found) : 0);
    // Taken in another letter case: still the same root.
    if (found) info.AddUsedSystemRoot(found.get(), Common::ToWString(u"windows"));
  }
  EXPECT_EQ(got, (std::vector<unsigned int>{10, 20, 0}));
  EXPECT_EQ(info.usedSystemRoots.size(), 2u);
}

TEST(NtBootEntryInfo, OnBootAndEquality) {
  ScriptedBootEntry row;
  row.devices[0].onBoot = true;
  row.devices[0].ntSerial = 5;
  row.systemRoot = Common::ToWString(u"WINDOWS");
  OneEntry one(row);
  kiv::NtBootEntryInfo info;
  info.Fill(one.entry.get(), static_cast<number_order>(2), kiv::os_device);
  EXPECT_EQ(info.GetType(), kiv::NtBootEntryInfo::kOnBoot);
  EXPECT_FALSE(info.ntSerial.set);  // the disk getters answer nothing on boot
  EXPECT_FALSE(info.IsEquDisks(kiv::NtBootEntryInfo()));
  kiv::PartitionResult result;
  kiv::GetSystemPartition(result, one.entry.get(), nullptr, static_cast<number_order>(2), kiv::os_device,
                          kiv::NtBootEntryInfo());
  EXPECT_TRUE(result.onBoot);
  EXPECT_FALSE(result.partition);
}

}  // namespace
