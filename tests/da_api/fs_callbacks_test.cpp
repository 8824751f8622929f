// The raw-scheme callbacks over images the real tools made: FAT16 type bytes
// by partition size, whole-disk file systems found and destroyed, and the
// registration with the classic model's seam.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_tokens.h"
#include "da_api/fs_callbacks.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/raw_scheme.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace fs_callbacks_test {

// Knows a FAT12/16 file system by the type text and signature of its boot
// sector, as mkfs.fat writes them.
class BootSectorFatProcessor : public resizer::NoFSProcessor {
 public:
  fs_type FSType() const override { return FsType::kFat16; }
  void ReadSuperblock() override {
    alignas(512) unsigned char sector[512];
    Read(0, 1, sector);
    if ((std::memcmp(sector + 54, "FAT16   ", 8) != 0 && std::memcmp(sector + 54, "FAT12   ", 8) != 0) ||
        sector[510] != 0x55 || sector[511] != 0xAA)
      throw resizer::InvalidFileSystem(COMMON_LOCATION);
    NoFSProcessor::ReadSuperblock();
  }
};

class FsCallBacks : public ::testing::Test {
 protected:
  void SetUp() override {
    DaEnableResizer();
    resizer::RegisterCreator(FsType::kFat16, &resizer::Registrator<BootSectorFatProcessor>::Create);
  }
  void TearDown() override {
    resizer::RegisterCreator(FsType::kFat16, nullptr);
    ResetFSCallBacks();
    SetResizerEnabled(false);
  }
  std::string Image(const std::string& name, const std::string& recipe) {
    const std::string path = dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s 32M '" + path + "' && " + recipe + " '" + path + "' >/dev/null 2>&1"), 0)
        << recipe;
    return path;
  }
  Testing::TempDir dir;
};

TEST_F(FsCallBacks, Fat16TypeBySizeAndTheFat12Option) {
  const std::string image = dir.Join("parts.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 96M '" + image +
                              "' && printf 'label: dos\\nstart=2048, size=65535, type=6\\n"
                              "start=69632, size=65536, type=6\\n' | sfdisk -q '" +
                              image + "' >/dev/null 2>&1"),
            0);
  Testing::ClassicTestComputer computer({image});
  std::vector<holder*> parts;
  holder* other = nullptr;
  for (holder* h = computer.Disk(1)->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (h->IsPartition()) parts.push_back(h);
    else if (!other) other = h;
  }
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0]->GetSize(), 65535u);
  ASSERT_EQ(parts[1]->GetSize(), 65536u);
  EXPECT_EQ(GetFat16TypeCallBack(parts[0]), 0x04);
  EXPECT_EQ(GetFat16TypeCallBack(parts[1]), 0x06);
  EXPECT_EQ(GetFat16TypeCallBack(nullptr), 0x06);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(GetFat16TypeCallBack(other), 0x06);

  for (holder* h : parts) {
    auto fs = std::make_shared<virt_fs>();
    fs->FSOptions = 0x1;
    SetVirtFs(h, fs);
    EXPECT_EQ(GetFat16TypeCallBack(h), 0x01);
    fs->FSOptions = 0x2;
    EXPECT_NE(GetFat16TypeCallBack(h), 0x01);
    SetVirtFs(h, nullptr);
  }

  // Through the seam once registered, its default before and after.
  EXPECT_EQ(CallGetFat16TypeCallBack(parts[0]), 0x06);
  SetFSCallBacks();
  EXPECT_EQ(CallGetFat16TypeCallBack(parts[0]), 0x04);
  ResetFSCallBacks();
  EXPECT_EQ(CallGetFat16TypeCallBack(parts[0]), 0x06);
}

TEST_F(FsCallBacks, RawSchemeIsAWholeDiskFileSystemFoundWithoutError) {
  const std::string table = Image("table.img", "printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q");
  const std::string blank = Image("blank.img", "true");
  const std::string fat = Image("fat.img", "mkfs.fat -F 16");

  auto tableOpen = Testing::FileDisk::Open(table);
  auto blankOpen = Testing::FileDisk::Open(blank);
  auto fatOpen = Testing::FileDisk::Open(fat);
  Testing::FileDisk& tableDisk = *tableOpen;
  Testing::FileDisk& blankDisk = *blankOpen;
  Testing::FileDisk& fatDisk = *fatOpen;
  EXPECT_FALSE(IsRawPSCallBack(&tableDisk));
  EXPECT_FALSE(IsRawPSCallBack(&blankDisk));
  EXPECT_TRUE(IsRawPSCallBack(&fatDisk));
  EXPECT_FALSE(IsRawPSCallBack(nullptr));

  // Detection that ends with an error says no, whatever it found.
  Testing::FaultyDisk unreadable(&fatDisk);
  unreadable.FailAll();
  EXPECT_FALSE(IsRawPSCallBack(&unreadable));

  // The classic model asks through its seam only while registered.
  EXPECT_FALSE(CallIsRawPSCallBack(&fatDisk));
  SetFSCallBacks();
  EXPECT_TRUE(CallIsRawPSCallBack(&fatDisk));
  EXPECT_FALSE(CallIsRawPSCallBack(&tableDisk));
  ResetFSCallBacks();
  EXPECT_FALSE(CallIsRawPSCallBack(&fatDisk));
}

TEST_F(FsCallBacks, DestroyedRawSchemeIsNoLongerRecognised) {
  const std::string fat = Image("fat.img", "mkfs.fat -F 16");
  ASSERT_EQ(Testing::RunShell("blkid -p '" + fat + "' >/dev/null 2>&1"), 0);
  {
    auto disk = Testing::FileDisk::Open(fat);
    SetFSCallBacks();
    EXPECT_TRUE(CallDestroyRawPSCallBack(disk.get()).IsSuccess());
    EXPECT_FALSE(IsRawPSCallBack(disk.get()));
  }
  // blkid answers 2 when it finds nothing.
  EXPECT_EQ(Testing::RunShell("blkid -p '" + fat + "' >/dev/null 2>&1"), 2);

  // A failing disk gives its error back.
  Testing::MemoryDisk memory(4096);
  Testing::FaultyDisk faulty(&memory);
  faulty.FailAll();
  EXPECT_TRUE(DestroyRawPSCallBack(&faulty).Failed());
}

}  // namespace
