// The boot pointer: which partitions it leads into, setting it through the
// MBR writer, and removing it with a partition.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "fdisk/adv_boot.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/boot_code/boot_code.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/plain_disk.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace adv_boot_test {

using Testing::ClassicTestComputer;

using Testing::ReadFile;

TEST(AdvancedBoot, OnlyAPointerWithoutTheOwnRecord) {
  struct Case {
    bool ownRecord;
    unsigned int sector;
    unsigned char drive;
    bool expected;
  };
  for (const Case c : {Case{false, 10300, 0x81, true}, Case{false, 10300, 0x80, true}, Case{false, 0, 0x81, false},
                       Case{false, 10300, 0x01, false}, Case{false, 10300, 0, false}, Case{true, 10300, 0x81, false},
                       Case{true, 0, 0, false}}) {
    plain_disk disk;
    disk.SetMbrExtFlag(c.ownRecord);
    *disk.GetMbrExt() = adv_boot{c.sector, c.drive, 0, 0, 0};
    EXPECT_EQ(HasAdvancedBoot(&disk), c.expected) << c.ownRecord << " " << c.sector << " " << int(c.drive);
  }
  EXPECT_FALSE(HasAdvancedBoot(nullptr));
}

class AdvBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    first = Make("first.img", "label: dos\\nstart=2048, size=8192, type=83, bootable\\n");
    second = Make("second.img", "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n");
  }

  std::string Make(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 16M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  static std::vector<holder*> Partitions(stddisk* disk) {
    std::vector<holder*> parts;
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) parts.push_back(h);
    return parts;
  }

  Testing::TempDir dir;
  std::string first;
  std::string second;
};

TEST_F(AdvBoot, PointerOfTheBootDiskLeadsIntoAPartitionOfTheSecond) {
  ClassicTestComputer computer({first, second});
  stddisk* boot = computer.Disk(1);
  stddisk* other = computer.Disk(2);
  const std::vector<holder*> parts = Partitions(other);
  ASSERT_EQ(parts.size(), 2u);
  boot->SetMbrExtFlag(true);
  *boot->GetMbrExt() = adv_boot{10300, 0x81, 0, 0, 0};
  EXPECT_FALSE(AdvBootIs(*parts[0]));
  EXPECT_TRUE(AdvBootIs(*parts[1]));
  EXPECT_FALSE(AdvBootIs(*Partitions(boot)[0]));
  // Without the extension flag there is no pointer.
  boot->SetMbrExtFlag(false);
  EXPECT_FALSE(AdvBootIs(*parts[1]));
  boot->SetMbrExtFlag(true);

  // Deferred removal with the partition: cleared in memory, nothing written.
  computer.Disk(1)->ClearCalls();
  AdvBootRemoveFromHolder(*parts[1], true);
  EXPECT_EQ(boot->GetMbrExt()->sector, 0u);
  EXPECT_EQ(boot->GetMbrExt()->drive, 0u);
  EXPECT_TRUE(boot->IsMbrExt());
  EXPECT_EQ(computer.Disk(1)->CountCalls(Fdisk::DiskOpWrite), 0u);
}

TEST_F(AdvBoot, SettingWritesTheOwnRecordAndCode) {
  ClassicTestComputer computer({first, second});
  adv_boot_ext record;
  record.kind = 0;
  record.disk = computer.Disk(1);
  record.sector = 10300;
  record.drive = 0x81;
  AdvBootSet(record, false, nullptr);
  EXPECT_TRUE(computer.Disk(1)->GetChangeError().IsSuccess());
  const std::vector<unsigned char> own = ReadFile(first, kMbrOwnRecordOffset, kMbrOwnRecordSize);
  EXPECT_EQ(Common::LoadLE32(&own[0]), 10300u);
  EXPECT_EQ(own[8], 0x81);
  EXPECT_EQ(own[12], kMbrOwnRecordSize);
  unsigned int sum = 0;
  for (unsigned char b : own) sum += b;
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_EQ(ReadFile(first, 0, kKestromMbrProgramSize),
            std::vector<unsigned char>(KestromMbrProgram(), KestromMbrProgram() + kKestromMbrProgramSize));
  EXPECT_TRUE(IsKestromMbr(computer.Disk(1)));
  EXPECT_FALSE(HasAdvancedBoot(computer.Disk(1)));

  // Read back from the record, then removed with the MBR rewritten.
  ClassicTestComputer again({first, second});
  holder* target = Partitions(again.Disk(2))[1];
  EXPECT_TRUE(AdvBootIs(*target));
  adv_boot_ext found;
  found.kind = 0;
  AdvBootGet(found, *target, false);
  EXPECT_EQ(found.disk, again.Disk(1));
  EXPECT_EQ(found.sector, 10300u);
  AdvBootRemove(found, false);
  const std::vector<unsigned char> cleared = ReadFile(first, kMbrOwnRecordOffset, kMbrOwnRecordSize);
  EXPECT_EQ(Common::LoadLE32(&cleared[0]), 0u);
  EXPECT_EQ(cleared[8] & 0x80, 0);
}

TEST_F(AdvBoot, DeletingAPartitionRemovesThePointerOfTheBootDisk) {
  // The pointer lives in the MBR of the BIOS boot disk, not in the MBR of
  // the disk whose partition goes.
  {
    ClassicTestComputer computer({first, second});
    adv_boot_ext record;
    record.kind = 0;
    record.disk = computer.Disk(1);
    record.sector = 10300;
    record.drive = 0x81;
    AdvBootSet(record, false, nullptr);
  }
  const auto pointerOnDisk = [&] {
    const std::vector<unsigned char> own = ReadFile(first, kMbrOwnRecordOffset, kMbrOwnRecordSize);
    return std::make_pair(static_cast<int>(Common::LoadLE32(&own[0])), own[8]);
  };
  ASSERT_EQ(pointerOnDisk(), std::make_pair(10300, static_cast<unsigned char>(0x81)));

  // Deferred: cleared in memory only, as the record said.
  {
    ClassicTestComputer computer({first, second});
    holder* target = Partitions(computer.Disk(2))[1];
    computer.Disk(1)->ClearCalls();
    adv_boot_ext::Remove(*target, true);
    EXPECT_EQ(computer.Disk(1)->GetMbrExt()->sector, 0u);
    EXPECT_TRUE(computer.Disk(1)->IsMbrExt());
    EXPECT_EQ(computer.Disk(1)->CountCalls(Fdisk::DiskOpWrite), 0u);
  }
  EXPECT_EQ(pointerOnDisk().first, 10300);

  // A partition elsewhere leaves the pointer alone.
  {
    ClassicTestComputer computer({first, second});
    ASSERT_TRUE(Partitions(computer.Disk(2))[0]->Delete(1, nullptr));
    EXPECT_EQ(computer.Disk(1)->GetMbrExt()->sector, 10300u);
  }
  EXPECT_EQ(pointerOnDisk().first, 10300);

  // Deleting the partition it leads into rewrites the boot disk's MBR.
  {
    ClassicTestComputer computer({first, second});
    // The first partition is gone from the table by now.
    const std::vector<holder*> left = Partitions(computer.Disk(2));
    ASSERT_EQ(left.size(), 1u);
    holder* target = left[0];
    ASSERT_EQ(target->GetStart(), 10240u);
    ASSERT_TRUE(target->Delete(1, nullptr));
    EXPECT_EQ(computer.Disk(1)->GetMbrExt()->sector, 0u);
    EXPECT_TRUE(computer.Disk(1)->GetChangeError().IsSuccess());
  }
  EXPECT_EQ(pointerOnDisk(), std::make_pair(0, static_cast<unsigned char>(0)));
  // The own boot code stays in place.
  EXPECT_EQ(ReadFile(first, 0, kKestromMbrProgramSize),
            std::vector<unsigned char>(KestromMbrProgram(), KestromMbrProgram() + kKestromMbrProgramSize));
}

}  // namespace
