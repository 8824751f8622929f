// Computer-wide type switches and skip marks, checked with sfdisk on the
// tables that the tree operation wrote.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fdisk/computer_list.h"
#include "fdisk/tree_operation_all.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace tree_operation_all_test {

using Testing::ClassicImageDisk;

using Testing::Capture;

// The partition types as sfdisk lists them, in partition order.
std::string Types(const std::string& path) {
  return Capture("sfdisk -J '" + path + "' | sed -n 's/.*\"type\": *\"\\([0-9a-f]*\\)\".*/\\1/p' | tr '\\n' ' '");
}

class TreeAll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
  }
  void TearDown() override {
    if (computer) {
      GetLoadedComputers().Remove(computer);
      computer->Destroy();
    }
  }

  std::string Make(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 32M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // A loaded computer with one disk of the given geometry.
  ClassicImageDisk* Load(const std::string& path, unsigned int sectorsPerTrack, unsigned int lastHead) {
    computer = new da_computer;
    GetLoadedComputers().AddLast(computer);
    auto* disk = new ClassicImageDisk(path, sectorsPerTrack, lastHead);
    disk->SetBiosNumber(0x80);
    computer->AddDisk(disk);
    LoadDiskPs(disk);
    TreeOperation(computer, false, nullptr, tree_operation_plain);
    AssignComputerLetters(computer);
    return disk;
  }

  Testing::TempDir dir;
  da_computer* computer = nullptr;
};

TEST_F(TreeAll, ChsFormsKeepHiddenTypes) {
  const std::string path = Make("chs.img",
                                "label: dos\\nstart=2048, size=4096, type=c\\nstart=6144, size=4096, type=1c\\n"
                                "start=40960, size=4096, type=83\\nstart=10240, size=20480, type=f\\n"
                                "size=4096, type=c\\n");
  ASSERT_EQ(Types(path), "c 1c 83 f c ");
  ClassicImageDisk* disk = Load(path, 63, 254);
  EXPECT_TRUE(SetLbaAll(computer, false, disk, true));
  EXPECT_TRUE(GetTreeWriteError(computer, nullptr).IsSuccess());
  EXPECT_EQ(Types(path), "b 1c 83 5 b ");
  EXPECT_EQ(Capture("sfdisk --verify '" + path + "' >/dev/null 2>&1; echo $?"), "0\n");
}

TEST_F(TreeAll, LbaFormsBeyondTheMsdosLimit) {
  // With 8 sectors and 2 heads the MS-DOS limit is sector 16383: the first
  // FAT32 partition ends below it, the second and the logical one beyond.
  const std::string path = Make("lba.img",
                                "label: dos\\nstart=2048, size=4096, type=b\\nstart=14336, size=4096, type=b\\n"
                                "start=6144, size=4096, type=83\\nstart=20480, size=20480, type=5\\n"
                                "size=4096, type=b\\n");
  ASSERT_EQ(Types(path), "b b 83 5 b ");
  ClassicImageDisk* disk = Load(path, 8, 1);
  EXPECT_TRUE(SetLbaAll(computer, true, disk, true));
  EXPECT_TRUE(GetTreeWriteError(computer, disk).IsSuccess());
  EXPECT_EQ(Types(path), "b c 83 f b ");
}

TEST_F(TreeAll, ClearSkipAllWithoutSkippedHoldersDoesNotRefresh) {
  const std::string path = Make("skip.img", "label: dos\\nstart=2048, size=4096, type=83\\n");
  ClassicImageDisk* disk = Load(path, 63, 254);
  computer->SetCreatableAnywhere(false);
  ClearSkipAll(computer);
  EXPECT_FALSE(computer->GetCreatableAnywhere());  // no tree operation ran
  holder* part = nullptr;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) part = h;
  ASSERT_NE(part, nullptr);
  part->SetSkipState(kSkipExplicit);
  ClearSkipAll(computer);
  EXPECT_EQ(part->GetSkipState(), kSkipIncluded);
  EXPECT_TRUE(computer->GetCreatableAnywhere());
  ClearSkipAll(nullptr);
}

TEST_F(TreeAll, FailedTableWriteIsReported) {
  const std::string path = Make("fail.img", "label: dos\\nstart=2048, size=4096, type=c\\n");
  ClassicImageDisk* disk = Load(path, 63, 254);
  disk->FailSector(0, Fdisk::DiskOpWrite);
  (void)SetLbaAll(computer, false, disk, true);
  EXPECT_EQ(GetTreeWriteError(computer, nullptr).GetCode(), ClassicImageDisk::kFailureCode);
  EXPECT_EQ(Types(path), "c ");
}

}  // namespace
