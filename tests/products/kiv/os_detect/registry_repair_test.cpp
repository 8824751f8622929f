// The registry repair after a restore, end to end over the detection: an
// NTFS partition (mkntfs, files put in by ntfscp) with the boot manager, a
// BCD store, the kernel, the SYSTEM and SOFTWARE hives and bootstat.dat,
// restored onto a disk of a new signature at sector 2048. The repair runs
// once on what ntfscat gives back out of the image (served by the mount
// stand-in), and once inside the image through the engine's NTFS driver,
// checked afterwards by ntfscat, hivexget and ntfsfix.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/filesys/mount_function.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/os_detect/windows_installations.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "tests/products/kiv/cfg_os/registry_fix_fixture.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace registry_repair_test {

using DetectTest::Tool;

constexpr unsigned int kNewSignature = 0x9ABCDEF0;

// The system partition's image (part.img) and a disk (disk.img) of the given
// signature holding it at `first`, active; answers the files put in, as
// (local, in image). The BCD store names the place the disk has after the
// restore (as the loader repair leaves it).
std::vector<std::pair<std::string, std::string>> MakeRestoredDisk(const Testing::TempDir& dir,
                                                                 unsigned int signature = kNewSignature,
                                                                 unsigned long long first = 2048) {
  const unsigned long long sectors = RegistryFixture::kVolumeSectors;
  const std::string part = dir.Join("part.img");
  Tool("truncate -s " + std::to_string(sectors * 512) + " " + part + " && mkntfs -q -F -Q -p " + std::to_string(first) + " -H 0 -S 0 " + part +
       " >/dev/null 2>&1");
  const std::string mnt = dir.Join("mnt");
  Tool("mkdir " + mnt + " && ntfs-3g " + part + " " + mnt + " && mkdir -p " + mnt + "/Boot " + mnt +
       "/Windows/System32/config && umount " + mnt);
  BcdTest::Reg reg;
  BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
  BcdTest::AddWindows(reg, signature, first * 512);
  BcdTest::MakeStore(dir.Join("BCD"), reg);
  DetectTest::Spit(dir.Join("bootmgr"), std::string(4096, 'B'));
  EXPECT_TRUE(RegistryFixture::MakeHive(dir.Join("SYSTEM"), RegistryFixture::SystemScript(), dir.Join("s")));
  EXPECT_TRUE(RegistryFixture::MakeHive(dir.Join("SOFTWARE"), RegistryFixture::SoftwareScript(), dir.Join("s")));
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
  // The boot sector names the boot manager, its copy at the volume's end too.
  for (unsigned long long sector : {0ull, sectors - 1})
    Tool("printf BOOTMGR | dd of=" + part + " bs=1 seek=$((" + std::to_string(sector) +
         " * 512 + 0x180)) conv=notrunc status=none");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + part + " > /dev/null 2>&1"), 0);

  const std::string image = dir.Join("disk.img");
  char table[96];
  std::snprintf(table, sizeof table, "label-id: 0x%08X\\n%llu,%llu,7,*\\n", signature, first, sectors);
  Tool("truncate -s " + std::to_string((sectors + 4096) * 512) + " " + image + " && printf '" + table +
       "' | sfdisk -q " + image + " && dd if=" + part + " of=" + image + " bs=512 seek=" + std::to_string(first) +
       " conv=notrunc status=none");
  return files;
}

// The model of the disk before the restore: signature 12345678, the system
// partition at sector 63 (its id 100).
Testing::BootModelComputer OldComputer() {
  Testing::BootModelComputer old;
  old.id = 1;
  Testing::BootModelDisk oldDisk;
  oldDisk.id = 10;
  oldDisk.ntSerial = 0x12345678;
  oldDisk.sectors = 2 * RegistryFixture::kVolumeSectors;
  Testing::BootModelPartition oldPart;
  oldPart.begin = 63;
  oldPart.size = RegistryFixture::kVolumeSectors;
  oldPart.id = 100;
  oldPart.fs = 10;
  oldDisk.partitions.push_back(oldPart);
  old.disks.push_back(oldDisk);
  return old;
}

// The restored disk read from its image; its partition restored from 100.
Testing::BootModelComputer RestoredComputer(const std::string& image) {
  Testing::BootModelComputer restored;
  restored.id = 1;
  restored.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = restored.disks[0];
  EXPECT_EQ(disk.ntSerial, kNewSignature);
  EXPECT_EQ(disk.partitions.size(), 1u);
  if (disk.partitions.empty()) return restored;
  disk.id = 11;
  disk.restoredId = 10;
  disk.biosNumber = 0x80;
  disk.partitions[0].id = 101;
  disk.partitions[0].restoredId = 100;
  disk.partitions[0].fs = 10;
  disk.partitions[0].active = true;
  return restored;
}

// Before on the old model, After on the restored one; no step error.
void Repair(const Testing::BootModelComputer& oldComputer, const Testing::BootModelComputer& restoredComputer) {
  Testing::BootModel before({oldComputer});
  Testing::BootModel after({restoredComputer});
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
  EXPECT_EQ(after.State().mounts, after.State().dismounts);
  EXPECT_EQ(before.Live() + after.Live(), 0);
}

constexpr char kRepairedC[] = "\"\\\\DosDevices\\\\C:\"=hex(3):f0,de,bc,9a,00,00,10,00,00,00,00,00";
constexpr char kNewInstance[] =
    "'\\ControlSet001\\Enum\\STORAGE\\Volume\\1&30a96598&0&Signature9ABCDEF0Offset100000Length3200000' Driver";

TEST(RegistryRepairAfterRestore, TheDetectedWindowsGetsItsMountedDevicesAndVolumeInstanceRepaired) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfs-3g", "sfdisk", "hivexsh",
                                      "hivexregedit", "hivexget", "xxd"}),
            "");
  ASSERT_TRUE(kiv::InstallWindowsInstallationLister());
  Testing::TempDir dir;
  const auto files = MakeRestoredDisk(dir);
  const std::string part = dir.Join("part.img");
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

  Testing::BootModelComputer restored = RestoredComputer(dir.Join("disk.img"));
  ASSERT_EQ(restored.disks[0].partitions.size(), 1u);
  restored.disks[0].partitions[0].mountId = 1;
  Repair(OldComputer(), restored);
  const std::string system = tree + "/Windows/system32/config/SYSTEM";
  const std::string exported = Testing::Capture("hivexregedit --export " + system + " '\\MountedDevices' 2>&1");
  EXPECT_NE(exported.find(kRepairedC), std::string::npos) << exported;
  EXPECT_EQ(Testing::Capture("hivexget " + system + " " + kNewInstance + " 2>&1"),
            std::string(RegistryFixture::kClass) + "\\0004\n");
  EXPECT_EQ(Testing::Capture("xxd -s 10 -l 2 -p " + tree + "/Windows/bootstat.dat"), "0101\n");
}

// No stand-in: the partition is mounted over the image's sectors by the
// program's own drivers, the NTFS one filled in by the repair itself.
TEST(RegistryRepairAfterRestore, TheRepairIsWrittenIntoTheNtfsImageThroughTheEngineDriver) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfs-3g", "sfdisk", "hivexsh",
                                      "hivexregedit", "hivexget", "xxd"}),
            "");
  ASSERT_TRUE(kiv::InstallWindowsInstallationLister());
  // The driver fills the slot at load; emptied here, the repair must fill it
  // for its own length and leave it as it found it.
  const auto loaded = FileSystemProbes::GetProbe(FileSystemProbes::kNtfs);
  ASSERT_NE(loaded, nullptr);
  FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, nullptr);
  struct PutBack {
    decltype(FileSystemProbes::GetProbe(FileSystemProbes::kNtfs)) probe;
    ~PutBack() { FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, probe); }
  } putBack{loaded};
  Testing::TempDir dir;
  MakeRestoredDisk(dir);
  const std::string image = dir.Join("disk.img");
  Testing::BootModelComputer restored = RestoredComputer(image);
  ASSERT_EQ(restored.disks[0].partitions.size(), 1u);
  restored.disks[0].image = image;
  restored.disks[0].partitions[0].ownDriver = true;
  Repair(OldComputer(), restored);
  EXPECT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kNtfs), nullptr);

  const std::string cut = dir.Join("after.img");
  DetectTest::Tool("dd if=" + image + " of=" + cut + " bs=512 skip=2048 count=" +
                   std::to_string(RegistryFixture::kVolumeSectors) + " status=none");
  int status = -1;
  const std::string report = Testing::Capture("ntfsfix -n " + cut + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  const std::string system = dir.Join("SYSTEM.after");
  DetectTest::Tool("ntfscat " + cut + " Windows/System32/config/SYSTEM > " + system);
  const std::string exported = Testing::Capture("hivexregedit --export " + system + " '\\MountedDevices' 2>&1");
  EXPECT_NE(exported.find(kRepairedC), std::string::npos) << exported;
  EXPECT_EQ(Testing::Capture("hivexget " + system + " " + kNewInstance + " 2>&1"),
            std::string(RegistryFixture::kClass) + "\\0004\n");
  EXPECT_EQ(Testing::Capture("ntfscat " + cut + " Windows/bootstat.dat | xxd -s 10 -l 2 -p"), "0101\n");
}

// The host's road: a disk whose Windows partition sits at sector 63 is
// backed up and restored onto a new image by the stand-in host tool; the
// restore's own repair, through the engine's NTFS driver, leaves the hive
// inside the restored partition naming the restored disk.
TEST(RegistryRepairAfterRestore, AHostRestoreRepairsTheSystemHiveInsideTheRestoredNtfsPartition) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfs-3g", "sfdisk", "hivexsh",
                                      "hivexregedit", "hivexget", "xxd"}),
            "");
  Testing::TempDir dir;
  MakeRestoredDisk(dir, 0x12345678, 63);
  const std::string archive = dir.Join("vm.kst");
  const std::string target = dir.Join("new.img");
  const std::string tool = KESTROM_HOST_TOOL;
  int status = -1;
  std::string out = Testing::Capture(tool + " backup " + archive + " " + dir.Join("disk.img") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  out = Testing::Capture("VNT_HOSTLOG_ECHO=1 " + tool + " restore " + archive + " " + target + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::string label = Testing::Capture("sfdisk -d " + target + " | sed -n 's/^label-id: 0x//p'");
  ASSERT_EQ(label.size(), 9u) << label;
  const std::string cut = dir.Join("after.img");
  DetectTest::Tool("dd if=" + target + " of=" + cut + " bs=512 skip=63 count=" +
                   std::to_string(RegistryFixture::kVolumeSectors) + " status=none");
  const std::string report = Testing::Capture("ntfsfix -n " + cut + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  const std::string system = dir.Join("SYSTEM.after");
  DetectTest::Tool("ntfscat " + cut + " Windows/System32/config/SYSTEM > " + system);
  // The value's 12 bytes: the signature (little-endian), then offset 0x7E00.
  std::string bytes;
  for (int i = 3; i >= 0; --i) bytes += label.substr(static_cast<std::size_t>(i) * 2, 2) + ",";
  for (auto& c : bytes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string exported = Testing::Capture("hivexregedit --export " + system + " '\\MountedDevices' 2>&1");
  EXPECT_NE(exported.find("\"\\\\DosDevices\\\\C:\"=hex(3):" + bytes + "00,7e,00,00,00,00,00,00"),
            std::string::npos)
      << exported << out;
  // The repair reached the restored partition: the boot status is patched.
  EXPECT_EQ(Testing::Capture("ntfscat " + cut + " Windows/bootstat.dat | xxd -s 10 -l 2 -p"), "0101\n") << out;
}

}  // namespace
