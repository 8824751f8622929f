// End to end over the engine's own FAT driver: a hive that mcopy put into
// an mkfs.fat image is opened and changed through the driver's Windows tree
// (no local file in between), copied out with mcopy, and read back with
// hivexregedit and reged; fsck.fat -n is clean afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/fdisk_disks.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace hive_fat_test {

using namespace HiveTest;

TEST(HiveOnFat, AHiveOnAFatVolumeIsChangedThroughTheEnginesDriver) {
  NeedTools();
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mmd", "mcopy", "fsck.fat", "reged"}), "");
  // The FAT probe is the driver's own, filled at load.
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
  Testing::TempDir dir;
  const std::string hive = dir.Join("SOFTWARE");
  MakeHive(hive, 3, "add Vendor\ncd Vendor\nsetval 1\nold\nstring:before\n");
  const std::string image = dir.Join("fat.img");
  RunTool("truncate -s 32M " + image + " && mkfs.fat -F 16 -n HIVEVOL " + image + " >/dev/null");
  RunTool("MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::Windows ::Windows/System32 ::Windows/System32/config");
  RunTool("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + hive + " ::Windows/System32/config/SOFTWARE");

  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountFATFileSystem.Mount(disk.get(), 0, disk->GetMaxAbsSector() + 1));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> config(root->OpenDir(W("windows\\system32\\CONFIG").c_str()));
    ASSERT_TRUE(config);
    Common::Error error;
    auto software = Common::file_reg::Create(config.get(), W("software"), false, error);
    ASSERT_TRUE(software) << std::hex << error.GetCode();
    auto vendor = software->OpenKeyIO(W("Vendor"));
    ASSERT_TRUE(vendor);
    EXPECT_TRUE(vendor->WriteStringEntry(W("old"), W("after"), false));
    EXPECT_TRUE(vendor->WriteIntEntry(W("count"), 7));
    ASSERT_TRUE(software->OpenKeyIO(W("Vendor\\Product\\Settings")));
    // Enough to make the hive grow by new bins, so the file grows on FAT.
    Bytes big(20000, 0x5A);
    EXPECT_TRUE(vendor->WriteBinaryEntry(W("blob"), big.data(), static_cast<unsigned int>(big.size())));
    const Common::Error flushed = software->Flush();
    EXPECT_TRUE(flushed.IsSuccess()) << std::hex << flushed.GetCode();
  }

  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  const std::string out = dir.Join("out.hiv");
  RunTool("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + " ::Windows/System32/config/SOFTWARE " + out);
  EXPECT_GT(Slurp(out).size(), Slurp(hive).size());
  const std::string exported = HivexExport(out);
  EXPECT_NE(exported.find("[\\Vendor\\Product\\Settings]"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"count\"=dword:00000007"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"old\"=hex(1):61,00,66,00,74,00,65,00,72,00,00,00"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"blob\"=hex(3):5a,5a"), std::string::npos) << exported.substr(0, 400);
  const std::string log = Testing::Capture("reged -x " + out + " HKLM '\\' " + dir.Join("out.reg") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

}  // namespace
