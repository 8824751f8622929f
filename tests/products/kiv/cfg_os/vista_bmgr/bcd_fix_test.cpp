// End to end: a BCD store made by hivexregedit, put on an mkfs.fat
// partition beside bootmgr (BIOS, an sfdisk disk) or below EFI/Microsoft
// beside Boot/bootmgfw.efi (UEFI, an ESP made by sgdisk), fixed by the
// boot-entry fix-up through the engine's FAT driver after the Windows
// partition moved or its disk got new GUIDs. hivexregedit, hivexml, reged
// and fsck.fat check the result; a second run writes nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/cfg_os/nt_boot_db_fix.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/common.h"
#include "testing/boot_model.h"
#include "testing/boot_restore_spies.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"

namespace bcd_fix_test {

using namespace BcdTest;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::SpyBootRestore;

const std::string kMtools = "MTOOLS_SKIP_CHECK=1 ";

// The partitions of the image; the one at `store` holds the store (FAT,
// the engine's driver).
BootModelComputer ComputerOf(const std::string& image, unsigned int store) {
  BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = computer.disks[0];
  EXPECT_EQ(disk.partitions.size(), 2u) << image;
  if (disk.partitions.size() != 2) return computer;
  disk.id = 10;
  disk.biosNumber = 0x80;
  for (unsigned int i = 0; i < disk.partitions.size(); ++i) {
    disk.partitions[i].id = 100 + i;
    for (unsigned int& number : disk.partitions[i].numbers) number = i + 1;
  }
  disk.partitions[store].ownDriver = true;
  EXPECT_TRUE(Testing::ReadFatGeometry(image, disk.partitions[store]));
  return computer;
}

// FixEntries over the store on the after model's partition `store`.
unsigned int FixOnce(BootModel& before, BootModel& after, kiv::BootType type, unsigned int store) {
  unsigned int code = ~0u;
  SpyBootRestore restore;
  {
    auto workspace = before.Workspace();
    restore.Before(workspace.get());
  }
  restore.during = [&](SpyBootRestore& r) {
    std::shared_ptr<kiv::partition_info> boot = after.Partition(0, 0, store);
    std::unique_ptr<rio_dir> root = boot->MountRootFolder();
    ASSERT_TRUE(root);
    {
      std::unique_ptr<rio_dir> efi, microsoft;
      rio_dir* folder = root.get();
      if (type == kiv::BootTypeUefi) {
        efi = kiv::OpenExistentDir(root.get(), W("EFI"));
        ASSERT_TRUE(efi);
        microsoft = kiv::OpenExistentDir(efi.get(), W("Microsoft"));
        ASSERT_TRUE(microsoft);
        folder = microsoft.get();
      }
      std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenVistaBootmgr(folder, type, false);
      ASSERT_TRUE(dynamic_cast<kiv::vista_bmgr_parser_raw*>(parser.get()));
      kiv::NtBootDBFix fix(r, std::move(parser), boot);
      code = fix.FixEntries().GetCode();
    }
    kiv::ReleaseRootFolder(root);
  };
  auto workspace = after.Workspace();
  restore.After(workspace.get());
  return code;
}

// The export's line for one element value, as hivexregedit writes it.
std::string ExportLine(const std::string& exported, const std::string& id, const std::string& element) {
  const std::string key = "[\\Objects\\" + id + "\\Elements\\" + element + "]\n";
  const std::size_t at = exported.find(key);
  if (at == std::string::npos) return "(no " + key + ")";
  const std::size_t from = at + key.size();
  return exported.substr(from, exported.find('\n', from) - from);
}

std::string BinaryLine(const Bytes& bytes) { return "\"Element\"=hex(3):" + HexList(bytes); }

void CheckHive(const std::string& hive) {
  Tool("hivexml " + hive + " > /dev/null");
  int status = -1;
  const std::string log = Testing::Capture("reged -x " + hive + " HKLM '\\' " + hive + ".reged 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

TEST(BcdOnFat, BiosStoreFollowsTheWindowsPartitionToItsNewPlace) {
  NeedHiveTools();
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "mmd", "fsck.fat", "md5sum"}), "");
  ASSERT_EQ(Testing::MissingPrograms({"reged"}), "") << "install chntpw";
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string at = " -i " + image + "@@" + std::to_string(43008 * 512) + " ";
  // After the restore: Windows at 1 MiB, the store's partition behind it.
  Tool("truncate -s 48M " + image);
  Tool("printf 'label-id: 0x12345678\\n2048,40960,7\\n43008,40960,6\\n' | sfdisk -q " + image);
  Tool("mkfs.fat -F 16 --offset 43008 " + image + " 20480 >/dev/null 2>&1");

  Reg reg;
  AddBootmgr(reg, {kWindows, kRecovery});
  AddWindows(reg, 0x11111111, 2u << 20);
  AddRecovery(reg, 0x11111111, 2u << 20);
  const std::string hive = dir.Join("BCD");
  MakeStore(hive, reg);
  Tool("echo bootmgr > " + dir.Join("bootmgr"));
  Tool(kMtools + "mcopy" + at + dir.Join("bootmgr") + " ::bootmgr");
  Tool(kMtools + "mmd" + at + "::Boot");
  Tool(kMtools + "mcopy" + at + hive + " ::Boot/BCD");

  // Before: the same partitions, Windows at 2 MiB on a disk of another
  // signature.
  auto rows = [&](bool restored) {
    BootModelComputer computer = ComputerOf(image, 1);
    Testing::BootModelDisk& disk = computer.disks[0];
    if (!restored) {
      disk.ntSerial = 0x11111111;
      disk.partitions[0].begin = 4096;
    }
    return computer;
  };
  BootModel before({rows(false)});
  BootModel after({rows(true)});
  ASSERT_EQ(after.State().Disk(0, 0).partitions[1].begin, 43008u);
  ASSERT_EQ(after.State().Disk(0, 0).ntSerial, 0x12345678u);
  EXPECT_EQ(FixOnce(before, after, kiv::BootTypeBios, 1), 0u);

  const std::string out = dir.Join("out.BCD");
  Tool(kMtools + "mcopy -n" + at + "::Boot/BCD " + out);
  const std::string exported = Tool("hivexregedit --export " + out + " '\\' 2>/dev/null");
  const Bytes fixed = MbrKey(0x12345678, 1u << 20);
  EXPECT_EQ(ExportLine(exported, kWindows, "11000001"), BinaryLine(fixed));
  EXPECT_EQ(ExportLine(exported, kWindows, "21000001"), BinaryLine(fixed));
  // The recovery entry's nested value changed only inside its inner key.
  EXPECT_EQ(ExportLine(exported, kRecovery, "11000001"), BinaryLine(Nested(fixed)));
  EXPECT_EQ(ExportLine(exported, kBootmgr, "25000004"), BinaryLine(Le(30, 8)));
  CheckHive(out);
  Tool("dd if=" + image + " of=" + dir.Join("part.img") + " bs=512 skip=43008 count=40960 status=none");
  Tool("fsck.fat -n " + dir.Join("part.img") + " 2>&1");

  // Again on the state as it is now: nothing to change, nothing written.
  const std::string sum = Tool("md5sum < " + image);
  BootModel now({rows(true)});
  BootModel again({rows(true)});
  EXPECT_EQ(FixOnce(now, again, kiv::BootTypeBios, 1), kiv::kKivNtBootNothingChanged);
  EXPECT_EQ(Tool("md5sum < " + image), sum);
  EXPECT_EQ(before.Live() + after.Live() + now.Live() + again.Live(), 0);
}

TEST(BcdOnFat, UefiStoreTakesTheNewGuidsOfItsDisk) {
  NeedHiveTools();
  ASSERT_EQ(Testing::MissingPrograms({"sgdisk", "mkfs.fat", "mcopy", "mmd", "fsck.fat", "md5sum"}), "");
  ASSERT_EQ(Testing::MissingPrograms({"reged"}), "") << "install chntpw";
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string at = " -i " + image + "@@1M ";
  const char kNewDisk[] = "11111111-2222-3333-4444-555555555555";
  const char kNewPart[] = "66666666-7777-8888-9999-AAAAAAAAAAAA";
  Tool("truncate -s 48M " + image);
  Tool("sgdisk -n1:2048:+20M -t1:EF00 -n2:0:+20M -t2:0700 " + image + " >/dev/null");
  // The GUIDs the disk got from the restore.
  Tool("sgdisk -U " + std::string(kNewDisk) + " -u 2:" + kNewPart + " " + image + " >/dev/null");
  Tool("mkfs.fat -F 16 --offset 2048 " + image + " 20480 >/dev/null 2>&1");

  const unsigned char kOldDisk[16] = {0xD0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const unsigned char kOldPart[16] = {0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Reg reg;
  AddBootmgr(reg, {kGptLoader});
  AddGptLoader(reg, kOldDisk, kOldPart);
  const std::string hive = dir.Join("BCD");
  MakeStore(hive, reg);
  Tool("echo efi > " + dir.Join("bootmgfw.efi"));
  Tool(kMtools + "mmd" + at + "::EFI ::EFI/Microsoft ::EFI/Microsoft/Boot");
  Tool(kMtools + "mcopy" + at + dir.Join("bootmgfw.efi") + " ::EFI/Microsoft/Boot/bootmgfw.efi");
  Tool(kMtools + "mcopy" + at + hive + " ::EFI/Microsoft/Boot/BCD");

  auto rows = [&](bool restored) {
    BootModelComputer computer = ComputerOf(image, 0);
    if (!restored) {
      computer.disks[0].guid = kiv::GUID::FromBytes(kOldDisk);
      computer.disks[0].partitions[1].guid = kiv::GUID::FromBytes(kOldPart);
    }
    return computer;
  };
  BootModel before({rows(false)});
  BootModel after({rows(true)});
  EXPECT_EQ(FixOnce(before, after, kiv::BootTypeUefi, 0), 0u);

  const std::string out = dir.Join("out.BCD");
  Tool(kMtools + "mcopy -n" + at + "::EFI/Microsoft/Boot/BCD " + out);
  const std::string exported = Tool("hivexregedit --export " + out + " '\\' 2>/dev/null");
  Common::Guid disk, part;
  ASSERT_TRUE(Common::Text2Guid(disk, kNewDisk));
  ASSERT_TRUE(Common::Text2Guid(part, kNewPart));
  unsigned char newDisk[16], newPart[16];
  std::copy(disk.Bytes(), disk.Bytes() + 16, newDisk);
  std::copy(part.Bytes(), part.Bytes() + 16, newPart);
  EXPECT_EQ(ExportLine(exported, kGptLoader, "11000001"), BinaryLine(GptKey(newDisk, newPart)));
  EXPECT_EQ(ExportLine(exported, kGptLoader, "21000001"), BinaryLine(GptKey(newDisk, newPart)));
  CheckHive(out);
  Tool("dd if=" + image + " of=" + dir.Join("part.img") + " bs=512 skip=2048 count=40960 status=none");
  Tool("fsck.fat -n " + dir.Join("part.img") + " 2>&1");

  const std::string sum = Tool("md5sum < " + image);
  BootModel now({rows(true)});
  BootModel again({rows(true)});
  EXPECT_EQ(FixOnce(now, again, kiv::BootTypeUefi, 0), kiv::kKivNtBootNothingChanged);
  EXPECT_EQ(Tool("md5sum < " + image), sum);
  EXPECT_EQ(before.Live() + after.Live() + now.Live() + again.Live(), 0);
}

TEST(BcdOnFat, HostileStoresLetNoExceptionOutOfTheFixUp) {
  NeedHiveTools();
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "mmd"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  const std::string at = " -i " + image + "@@" + std::to_string(43008 * 512) + " ";
  Tool("truncate -s 48M " + image);
  Tool("printf 'label-id: 0x12345678\\n2048,40960,7\\n43008,40960,6\\n' | sfdisk -q " + image);
  Tool("mkfs.fat -F 16 --offset 43008 " + image + " 20480 >/dev/null 2>&1");
  Reg reg;
  reg.Object(kBootmgr, 0x10100002);
  reg.Binary(kBootmgr, "24000001", Utf16(kWindows));  // a binary display order
  reg.Object(kWindows, 0x10200003);
  reg.String(kWindows, "11000001", "not a device");  // strings where keys belong
  reg.String(kWindows, "21000001", "not a device either");
  reg.Binary(kWindows, "31000003", Bytes(40, 1));
  reg.String(kWindows, "12000002", "\\Windows\\system32\\winload.exe");
  const std::string hive = dir.Join("BCD");
  MakeStore(hive, reg);
  Tool("echo bootmgr > " + dir.Join("bootmgr"));
  Tool(kMtools + "mcopy" + at + dir.Join("bootmgr") + " ::bootmgr");
  Tool(kMtools + "mmd" + at + "::Boot");
  Tool(kMtools + "mcopy" + at + hive + " ::Boot/BCD");
  auto rows = [&] { return ComputerOf(image, 1); };
  const std::string sum = Tool("md5sum < " + image);
  BootModel before({rows()});
  BootModel after({rows()});
  unsigned int code = 0;
  EXPECT_NO_THROW(code = FixOnce(before, after, kiv::BootTypeBios, 1));
  // The entry names no partition it could be fixed to.
  EXPECT_EQ(code, kiv::kKivNtBootFixFailed);
  EXPECT_EQ(Tool("md5sum < " + image), sum);
  EXPECT_EQ(before.Live() + after.Live(), 0);
}

}  // namespace
