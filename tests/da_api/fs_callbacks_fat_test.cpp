// The raw-scheme check with the FAT processors themselves: a whole-disk FAT
// volume as mkfs.fat makes it is a raw scheme, a partitioned disk and a FAT
// volume whose boot sector was broken are not.

#include <gtest/gtest.h>

#include <string>

#include "da_api/da_tokens.h"
#include "da_api/fs_callbacks.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace fs_callbacks_fat_test {

class FatRawScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    DaEnableResizer();
    EnableFAT16();
    EnableFAT32();
  }
  void TearDown() override {
    resizer::RegisterCreator(FsType::kFat16, nullptr);
    resizer::RegisterCreator(FsType::kFat32, nullptr);
    SetResizerEnabled(false);
  }
  Testing::TempDir dir;
};

TEST_F(FatRawScheme, WholeDiskFatVolumesAreRawSchemes) {
  struct Case {
    const char* name;
    const char* size;
    const char* recipe;
    bool raw;
  };
  const Case cases[] = {
      {"fat12.img", "4M", "mkfs.fat -F 12 \"$IMG\"", true},
      {"fat16.img", "32M", "mkfs.fat -F 16 \"$IMG\"", true},
      {"fat32.img", "64M", "mkfs.fat -F 32 \"$IMG\"", true},
      {"table.img", "32M", "printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q \"$IMG\"", false},
      // The boot sector's signature gone: no processor takes the volume.
      {"broken.img", "32M", "mkfs.fat -F 16 \"$IMG\" && printf '\\0\\0' | dd conv=notrunc bs=1 seek=510 of=\"$IMG\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    ASSERT_EQ(Testing::RunShell("IMG='" + path + "'; truncate -s " + c.size + " \"$IMG\" && { " + c.recipe +
                                "; } >/dev/null 2>&1"),
              0);
    auto disk = Testing::FileDisk::Open(path);
    EXPECT_EQ(IsRawPSCallBack(disk.get()), c.raw);
  }
}

}  // namespace
