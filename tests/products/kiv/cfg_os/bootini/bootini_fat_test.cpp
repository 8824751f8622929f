// End to end on FAT: an sfdisk disk with two mkfs.fat partitions, a CR LF
// boot.ini and an ntldr put in by mcopy, boot.ini made read-only, hidden
// and system by mattrib. The model says partition 1 became number 2 and the
// disk's signature changed; FixEntries through the engine's FAT driver then
// rewrites both entries and the default, and mtools and fsck.fat check the
// result. A second run finds nothing to change and writes nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/cfg_os/bootini/bootini.h"
#include "products/kiv/cfg_os/nt_boot_db_fix.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"
#include "testing/temp_dir.h"

namespace bootini_fat_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::SpyBootRestore;

std::string Tool(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

const char kBefore[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "signature(11111111)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP by signature\" /fastdetect /noexecute=optin\r\n";
const char kAfter[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(2)\\windows\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "signature(22222222)disk(0)rdisk(0)partition(2)\\windows=\"XP by signature\" /fastdetect /noexecute=optin\r\n";

// The disk as the model sees it: identifiers, BIOS number, FAT rows that
// mount through the engine's own driver.
BootModelComputer ComputerOf(const std::string& image, unsigned int serial, unsigned int firstNumber) {
  BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = computer.disks[0];
  disk.id = 10;
  disk.biosNumber = 0x80;
  disk.ntSerial = serial;
  for (unsigned int i = 0; i < disk.partitions.size(); ++i) {
    Testing::BootModelPartition& p = disk.partitions[i];
    p.id = 100 + i;
    p.ownDriver = true;
    EXPECT_TRUE(Testing::ReadFatGeometry(image, p));
  }
  for (unsigned int& n : disk.partitions[0].numbers) n = firstNumber;
  for (unsigned int& n : disk.partitions[1].numbers) n = firstNumber == 1 ? 2 : 1;
  return computer;
}

// FixEntries over boot.ini of the after model's first partition.
unsigned int FixOnce(BootModel& before, BootModel& after) {
  unsigned int code = ~0u;
  SpyBootRestore restore;
  {
    auto workspace = before.Workspace();
    restore.Before(workspace.get());
  }
  restore.during = [&](SpyBootRestore& r) {
    std::shared_ptr<kiv::partition_info> boot = after.Partition(0, 0, 0);
    std::unique_ptr<rio_dir> root = boot->MountRootFolder();
    ASSERT_TRUE(root);
    {
      std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(root.get());
      ASSERT_TRUE(parser);
      EXPECT_EQ(static_cast<unsigned int>(parser->GetNumberOrder()), 2u);
      kiv::NtBootDBFix fix(r, std::move(parser), boot);
      code = fix.FixEntries().GetCode();
    }
    kiv::ReleaseRootFolder(root);
  };
  auto workspace = after.Workspace();
  restore.After(workspace.get());
  return code;
}

TEST(BootiniOnFat, FixEntriesThroughTheEnginesFatDriver) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "mtype", "mattrib", "fsck.fat", "md5sum", "od"}),
            "");
  // The FAT probe is the driver's own, filled at load.
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string at = " -i " + image + "@@1M ";
  Tool("truncate -s 48M " + image);
  Tool("printf 'label-id: 0x11111111\\n2048,40960,6\\n43008,40960,6\\n' | sfdisk -q " + image);
  Tool("mkfs.fat -F 16 --offset 2048 " + image + " 20480 >/dev/null 2>&1");
  Tool("mkfs.fat -F 16 --offset 43008 " + image + " 20480 >/dev/null 2>&1");
  {
    std::FILE* f = std::fopen(dir.Join("boot.ini").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs(kBefore, f);
    std::fclose(f);
    f = std::fopen(dir.Join("ntldr").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("\x4d\x5a loader code ... OS Loader V5.1 ...", f);
    std::fclose(f);
  }
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  Tool(mtools + "mcopy" + at + dir.Join("boot.ini") + " ::boot.ini");
  Tool(mtools + "mcopy" + at + dir.Join("ntldr") + " ::ntldr");
  Tool(mtools + "mattrib" + at + "+r +h +s ::boot.ini");

  BootModel before({ComputerOf(image, 0x11111111, 1)});
  BootModel after({ComputerOf(image, 0x22222222, 2)});
  ASSERT_EQ(before.State().Disk(0, 0).partitions.size(), 2u);
  EXPECT_EQ(FixOnce(before, after), 0u);

  const std::string text = Tool(mtools + "mtype" + at + "::boot.ini");
  EXPECT_EQ(text, kAfter);
  const std::string dump = Tool(mtools + "mtype" + at + "::boot.ini | od -c");
  EXPECT_NE(dump.find("p   a   r   t   i   t   i   o   n   (   2   )"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\\r  \\n"), std::string::npos) << dump;
  const std::string attributes = Tool(mtools + "mattrib" + at + "::boot.ini");
  EXPECT_NE(attributes.find("SHR"), std::string::npos) << attributes;
  EXPECT_EQ(Tool(mtools + "mdir -b" + at + "::").find("BOOTINI.KTM"), std::string::npos);
  Tool("dd if=" + image + " of=" + dir.Join("part1.img") + " bs=512 skip=2048 count=40960 status=none");
  Tool("fsck.fat -n " + dir.Join("part1.img") + " 2>&1");

  // Run again on the state as it is now: nothing to change, nothing written.
  const std::string sum = Tool("md5sum < " + image);
  BootModel now({ComputerOf(image, 0x22222222, 2)});
  BootModel again({ComputerOf(image, 0x22222222, 2)});
  EXPECT_EQ(FixOnce(now, again), kiv::kKivNtBootNothingChanged);
  EXPECT_EQ(Tool("md5sum < " + image), sum);
  EXPECT_EQ(before.Live() + after.Live() + now.Live() + again.Live(), 0);
}

}  // namespace
