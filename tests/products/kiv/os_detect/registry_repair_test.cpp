// The registry repair after a restore, end to end over the detection: an
// NTFS partition (mkntfs, files put in by ntfscp) with the boot manager, a
// BCD store, the kernel, the SYSTEM and SOFTWARE hives and bootstat.dat,
// restored onto a disk of a new signature at sector 2048. The engine's NTFS
// driver cannot write yet, so the stand-in serves what ntfscat gives back
// out of the image, and the repaired files are read from there.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/os_detect/windows_installations.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "tests/products/kiv/cfg_os/registry_fix_fixture.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace {

using DetectTest::Tool;

constexpr unsigned int kNewSignature = 0x9ABCDEF0;

TEST(RegistryRepairAfterRestore, TheDetectedWindowsGetsItsMountedDevicesAndVolumeInstanceRepaired) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfs-3g", "sfdisk", "hivexsh",
                                      "hivexregedit", "hivexget", "xxd"}),
            "");
  ASSERT_TRUE(kiv::InstallWindowsInstallationLister());
  Testing::TempDir dir;
  const unsigned long long sectors = RegistryFixture::kVolumeSectors;
  const std::string part = dir.Join("part.img");
  Tool("truncate -s " + std::to_string(sectors * 512) + " " + part + " && mkntfs -q -F -Q -p 2048 -H 0 -S 0 " + part +
       " >/dev/null 2>&1");
  const std::string mnt = dir.Join("mnt");
  Tool("mkdir " + mnt + " && ntfs-3g " + part + " " + mnt + " && mkdir -p " + mnt + "/Boot " + mnt +
       "/Windows/System32/config && umount " + mnt);
  BcdTest::Reg reg;
  BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
  // The store as the loader repair leaves it: naming the restored place.
  BcdTest::AddWindows(reg, kNewSignature, 2048ull * 512);
  BcdTest::MakeStore(dir.Join("BCD"), reg);
  DetectTest::Spit(dir.Join("bootmgr"), std::string(4096, 'B'));
  ASSERT_TRUE(RegistryFixture::MakeHive(dir.Join("SYSTEM"), RegistryFixture::SystemScript(), dir.Join("s")));
  ASSERT_TRUE(RegistryFixture::MakeHive(dir.Join("SOFTWARE"), RegistryFixture::SoftwareScript(), dir.Join("s")));
  Tool("head -c 4096 /dev/zero > " + dir.Join("bootstat.dat"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {dir.Join("bootmgr"), "bootmgr"},
      {dir.Join("BCD"), "Boot/BCD"},
      {DetectTest::Kernel(10, 0), "Windows/System32/ntoskrnl.exe"},
      {dir.Join("SYSTEM"), "Windows/System32/config/SYSTEM"},
      {dir.Join("SOFTWARE"), "Windows/System32/config/SOFTWARE"},
      {dir.Join("bootstat.dat"), "Windows/bootstat.dat"},
  };
  for (const auto& [from, to] : files) Tool("ntfscp -q " + part + " " + from + " " + to);
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + part + " > /dev/null 2>&1"), 0);

  // The restored disk; the partition's boot sector names the boot manager.
  const std::string image = dir.Join("disk.img");
  char table[96];
  std::snprintf(table, sizeof table, "label-id: 0x%08X\\n2048,%llu,7\\n", kNewSignature, sectors);
  Tool("truncate -s " + std::to_string((sectors + 4096) * 512) + " " + image + " && printf '" + table +
       "' | sfdisk -q " + image + " && dd if=" + part + " of=" + image +
       " bs=1M seek=1 conv=notrunc status=none && printf BOOTMGR | dd of=" + image +
       " bs=1 seek=$((2048 * 512 + 0x180)) conv=notrunc status=none");
  // The files as ntfs-3g reads them, served by the stand-in; the kernel's
  // folder spelled as the detection asks for it.
  const std::string tree = dir.Join("tree");
  Tool("mkdir -p " + tree + "/Boot " + tree + "/Windows/system32/config");
  for (const auto& [from, to] : files) {
    std::string local = to;
    if (local.rfind("Windows/System32", 0) == 0) local.replace(8, 8, "system32");
    Tool("ntfscat " + part + " " + to + " > " + tree + "/" + local);
  }
  Testing::MountStandin standin;
  standin.Add(1, Testing::MountStandinVolume::Kind::kOwnDriver, tree);

  Testing::BootModelComputer old;
  old.id = 1;
  Testing::BootModelDisk oldDisk;
  oldDisk.id = 10;
  oldDisk.ntSerial = 0x12345678;
  oldDisk.sectors = 2 * sectors;
  Testing::BootModelPartition oldPart;
  oldPart.begin = 63;
  oldPart.size = sectors;
  oldPart.id = 100;
  oldPart.fs = 10;
  oldDisk.partitions.push_back(oldPart);
  old.disks.push_back(oldDisk);

  Testing::BootModelComputer restored;
  restored.id = 1;
  restored.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = restored.disks[0];
  ASSERT_EQ(disk.ntSerial, kNewSignature);
  ASSERT_EQ(disk.partitions.size(), 1u);
  disk.id = 11;
  disk.restoredId = 10;
  disk.biosNumber = 0x80;
  disk.partitions[0].id = 101;
  disk.partitions[0].restoredId = 100;
  disk.partitions[0].fs = 10;
  disk.partitions[0].active = true;
  disk.partitions[0].mountId = 1;

  Testing::BootModel before({old});
  Testing::BootModel after({restored});
  {
    kiv::boot_restore_impl restore;
    {
      auto workspace = before.Workspace();
      restore.Before(workspace.get());
    }
    auto workspace = after.Workspace();
    restore.After(workspace.get());
    EXPECT_TRUE(restore.GetStepErrors().empty());
  }
  const std::string system = tree + "/Windows/system32/config/SYSTEM";
  const std::string exported = Testing::Capture("hivexregedit --export " + system + " '\\MountedDevices' 2>&1");
  EXPECT_NE(exported.find("\"\\\\DosDevices\\\\C:\"=hex(3):f0,de,bc,9a,00,00,10,00,00,00,00,00"), std::string::npos)
      << exported;
  EXPECT_EQ(Testing::Capture("hivexget " + system +
                             " '\\ControlSet001\\Enum\\STORAGE\\Volume\\"
                             "1&30a96598&0&Signature9ABCDEF0Offset100000Length3200000' Driver 2>&1"),
            std::string(RegistryFixture::kClass) + "\\0004\n");
  EXPECT_EQ(Testing::Capture("xxd -s 10 -l 2 -p " + tree + "/Windows/bootstat.dat"), "0101\n");
  EXPECT_EQ(after.State().mounts, after.State().dismounts);
  EXPECT_EQ(before.Live() + after.Live(), 0);
}

}  // namespace
