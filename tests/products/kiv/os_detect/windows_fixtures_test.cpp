// Windows and DOS installations found on partitions made at run time: an
// NTFS partition (mkntfs, files put in by ntfscp) with the boot manager and
// a BCD store built by hivexregedit, read through the mount stand-in from
// what ntfscat gives back; FAT32 partitions (mkfs.fat, mcopy) with NTLDR,
// boot.ini, a saved boot sector, IO.SYS and MSDOS.SYS, read through the
// engine's FAT driver; and damaged files on stand-in volumes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace windows_fixtures_test {

using DetectTest::Found;
using DetectTest::Records;
using DetectTest::Spit;
using DetectTest::Tool;
using Testing::MountStandin;
using Testing::MountStandinVolume;

constexpr unsigned int kSignature = 0x1234ABCD;

bool Traced(const Testing::RecordingTraceSink& trace, const std::string& text) {
  for (const Testing::RecordedEvent& e : trace.Events())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

// A disk image with one MBR partition at sector 2048 holding `partition`.
std::string DiskWith(const Testing::TempDir& dir, const std::string& partition, unsigned long long sectors,
                     const std::string& type) {
  const std::string image = dir.Join("disk.img");
  char table[128];
  std::snprintf(table, sizeof table, "label-id: 0x%08X\\n2048,%llu,%s\\n", kSignature, sectors, type.c_str());
  Tool("truncate -s " + std::to_string((sectors + 4096) * 512) + " " + image + " && printf '" + table +
       "' | sfdisk -q " + image);
  if (!partition.empty())
    Tool("dd if=" + partition + " of=" + image + " bs=1M seek=1 conv=notrunc status=none");
  return image;
}

struct NtfsCase {
  const char* what;
  unsigned int major, minor;
  bool safeModeEntry;
  bool store;
  std::vector<Found> expected;
};

// The NTFS partition with bootmgr, Boot/BCD and the kernel, copied back
// out of the image into the stand-in's directory.
void NtfsRun(const NtfsCase& c) {
  SCOPED_TRACE(c.what);
  Testing::TempDir dir;
  const std::string part = dir.Join("part.img");
  const unsigned long long sectors = 32768;
  Tool("truncate -s 16M " + part + " && mkntfs -q -F -Q -p 2048 -H 0 -S 0 " + part + " >/dev/null 2>&1");
  const std::string mnt = dir.Join("mnt");
  Tool("mkdir " + mnt + " && ntfs-3g " + part + " " + mnt + " && mkdir -p " + mnt + "/Boot " + mnt +
       "/Windows/system32 && umount " + mnt);
  BcdTest::Reg reg;
  const char kSafe[] = "{6a2b1c3d-0000-4000-8000-00000000000d}";
  BcdTest::AddBootmgr(reg, c.safeModeEntry ? std::vector<std::string>{BcdTest::kWindows, kSafe}
                                           : std::vector<std::string>{BcdTest::kWindows});
  BcdTest::AddWindows(reg, kSignature, 2048ull * 512);
  if (c.safeModeEntry) {
    BcdTest::AddWindows(reg, kSignature, 2048ull * 512, kSafe);
    reg.String(kSafe, "12000004", "Windows 7 (safe mode)");
  }
  const std::string bcd = dir.Join("BCD");
  BcdTest::MakeStore(bcd, reg);
  Spit(dir.Join("bootmgr"), std::string(4096, 'B'));
  Tool("ntfscp -q " + part + " " + dir.Join("bootmgr") + " bootmgr");
  if (c.store) Tool("ntfscp -q " + part + " " + bcd + " Boot/BCD");
  Tool("ntfscp -q " + part + " " + DetectTest::Kernel(c.major, c.minor) + " Windows/system32/ntoskrnl.exe");
  Tool("ntfsfix -n " + part + " 2>&1");

  const std::string image = DiskWith(dir, part, sectors, "7");
  // The engine's NTFS driver cannot list folders yet: the stand-in serves
  // the files as ntfs-3g reads them back.
  const std::string tree = dir.Join("tree");
  Tool("mkdir -p " + tree + "/Boot " + tree + "/Windows/system32");
  for (const char* file : {"bootmgr", "Boot/BCD", "Windows/system32/ntoskrnl.exe"}) {
    if (!c.store && std::string(file) == "Boot/BCD") continue;
    Tool("ntfscat " + part + " " + file + " > " + tree + "/" + file);
  }
  MountStandin standin;
  standin.Add(1, MountStandinVolume::Kind::kOwnDriver, tree);

  Testing::BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = computer.disks[0];
  disk.id = 10;
  disk.biosNumber = 0x80;
  ASSERT_EQ(disk.partitions.size(), 1u);
  ASSERT_EQ(disk.ntSerial, kSignature);
  disk.partitions[0].id = 101;
  disk.partitions[0].fs = 10;
  disk.partitions[0].mountId = 1;
  Testing::BootModel model({computer});
  {
    std::unique_ptr<kiv::computer_info> owner = model.Computer(0);
    std::unique_ptr<kiv::disk_info> d = model.Disk(0, 0);
    std::unique_ptr<kiv::partition_info> p = model.Partition(0, 0, 0);
    kiv::os_iterator_impl it(owner.get(), nullptr);
    // The partition's own boot sector, as mkntfs wrote it, names no loader
    // this reader knows; the walk goes by the files.
    EXPECT_EQ(it.DetectLoaderType(p.get()), 12);
    Testing::RecordingTraceSink trace;
    it.DetectVistaLoader(d.get(), p.get());
    EXPECT_EQ(Records(it), c.expected);
    EXPECT_FALSE(Traced(trace, "Bootmgr is absent"));
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

TEST(WindowsOnNtfs, BootManagerAndBcdStore) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfs-3g", "ntfsfix"}), "") << "install ntfs-3g";
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}), "")
      << "install gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64";
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "") << "install fdisk";
  BcdTest::NeedHiveTools();
  const unsigned long long at = 2048;
  const std::vector<NtfsCase> cases = {
      {"Windows 10 is NT 6+", 10, 0, false, true, {{"Windows 7", 23, at, at, "Windows"}}},
      {"Vista", 6, 0, false, true, {{"Windows 7", 22, at, at, "Windows"}}},
      {"a safe-mode entry of the same installation", 10, 0, true, true, {{"Windows 7", 23, at, at, "Windows"}}},
      {"a kernel older than the table knows", 5, 3, false, true, {}},
      {"bootmgr without a store: no NTLDR fallback", 10, 0, false, false, {}},
  };
  for (const NtfsCase& c : cases) NtfsRun(c);
}

const char kBootIni[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"
    "C:\\BOOTSECT.DOS=\"Microsoft Windows\"\r\n";

struct FatCase {
  const char* what;
  unsigned long long ioSysSize;
  bool bootsectIsIoSys;
  unsigned int bootsectSize;
  std::vector<Found> expected;
};

void FatRun(const FatCase& c) {
  SCOPED_TRACE(c.what);
  Testing::TempDir dir;
  const unsigned long long sectors = 81920;
  const std::string image = DiskWith(dir, "", sectors, "c");
  Tool("mkfs.fat -F 32 --offset 2048 " + image + " " + std::to_string(sectors / 2) + " >/dev/null 2>&1");
  const std::string at = " -i " + image + "@@1M ";
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  Spit(dir.Join("ntldr"), "\x4d\x5a loader code ... OS Loader V5.1 ...");
  Spit(dir.Join("boot.ini"), kBootIni);
  // The saved boot sector: the partition's own FAT32 sector, naming IO.SYS
  // and MSDOS.SYS, or left as mkfs.fat wrote it.
  Tool("dd if=" + image + " of=" + dir.Join("bootsect.dos") + " bs=512 skip=2048 count=1 status=none");
  if (c.bootsectIsIoSys)
    Tool("printf 'IO      SYSMSDOS   SYS' | dd of=" + dir.Join("bootsect.dos") + " bs=1 seek=480 conv=notrunc status=none");
  Tool("truncate -s " + std::to_string(c.bootsectSize) + " " + dir.Join("bootsect.dos"));
  std::string iosys(c.ioSysSize, 'x');
  iosys.replace(5000, 10, "Windows 98");
  Spit(dir.Join("io.sys"), iosys);
  Spit(dir.Join("msdos.sys"), "[Paths]\r\nWinDir=C:\\WINDOWS\r\nWinBootDir=C:\\WINDOWS\r\n[Options]\r\nBootGUI=1\r\n");
  Tool(mtools + "mmd" + at + "::WINDOWS ::WINDOWS/system32");
  for (const char* f : {"ntldr", "boot.ini", "bootsect.dos", "io.sys", "msdos.sys"})
    Tool(mtools + "mcopy" + at + dir.Join(f) + " ::" + f);
  Tool(mtools + "mcopy" + at + DetectTest::Kernel(5, 1) + " ::WINDOWS/system32/ntoskrnl.exe");
  Tool("dd if=" + image + " of=" + dir.Join("part.img") + " bs=512 skip=2048 count=" + std::to_string(sectors) +
       " status=none && fsck.fat -n " + dir.Join("part.img") + " 2>&1");

  Testing::BootModelComputer computer;
  computer.id = 1;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  Testing::BootModelDisk& disk = computer.disks[0];
  disk.id = 10;
  disk.biosNumber = 0x80;
  ASSERT_EQ(disk.partitions.size(), 1u);
  Testing::BootModelPartition& p = disk.partitions[0];
  p.id = 101;
  p.fs = 13;
  p.ownDriver = true;
  ASSERT_TRUE(Testing::ReadFatGeometry(image, p));
  for (unsigned int& n : p.numbers) n = 1;
  p.letters[7] = 'C';  // as NT names it
  p.letters[3] = 'C';  // as Windows 98 names it
  Testing::BootModel model({computer});
  Testing::RecordingTraceSink trace;
  {
    std::unique_ptr<kiv::computer_info> owner = model.Computer(0);
    std::unique_ptr<kiv::disk_info> d = model.Disk(0, 0);
    std::unique_ptr<kiv::partition_info> part = model.Partition(0, 0, 0);
    kiv::os_iterator_impl it(owner.get(), nullptr);
    // No bootmgr: the boot manager's detector falls back to NTLDR.
    it.DetectVistaLoader(d.get(), part.get());
    EXPECT_EQ(Records(it), c.expected);
  }
  EXPECT_TRUE(Traced(trace, "Bootmgr is absent. Try to detect ntldr"));
  if (c.bootsectIsIoSys && c.bootsectSize % 512 == 0) {
    EXPECT_TRUE(Traced(trace, "io.sys size is " + std::to_string(c.ioSysSize)));
  } else {
    EXPECT_FALSE(Traced(trace, "io.sys size is"));
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

TEST(WindowsOnFat, NtldrBootIniAndTheSavedBootSector) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "fsck.fat"}), "") << "install dosfstools";
  ASSERT_EQ(Testing::MissingPrograms({"mcopy", "mmd"}), "") << "install mtools";
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}), "")
      << "install gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64";
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
  const unsigned long long at = 2048;
  const Found xp{"Microsoft Windows XP Professional", 20, at, at, "windows"};
  const Found w98{"Windows 98", 9, at, at, "WINDOWS"};
  const std::vector<FatCase> cases = {
      {"NTLDR and a saved IO.SYS sector", 100000, true, 512, {xp, w98}},
      {"an io.sys of 99,999 bytes is plain DOS", 99999, true, 512, {xp}},
      {"a saved sector of another loader", 100000, false, 512, {xp}},
      {"a saved file of 1,000 bytes is no boot sector", 100000, true, 1000, {xp}},
  };
  for (const FatCase& c : cases) FatRun(c);
}

// Stand-in volumes: one partition with ntldr and boot.ini (BIOS disk 0x80,
// number 1) and the files each row puts there.
struct StandinCase {
  const char* what;
  std::function<void(const Testing::TempDir&, MountStandinVolume&)> make;
  std::vector<Found> expected;
  const char* trace;
};

TEST(WindowsOnStandin, DamagedFilesGiveNoRecord) {
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "truncate"}), "")
      << "install gcc-mingw-w64-x86-64 coreutils";
  const std::string kernel = DetectTest::Kernel(5, 1);
  const std::string bootIni =
      "[boot loader]\r\ntimeout=5\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /fastdetect\r\n";
  auto nt = [&](const Testing::TempDir& d) {
    Spit(d.Join("ntldr"), "junk OS Loader V5.1 junk");
    Spit(d.Join("boot.ini"), bootIni);
    // The stand-in's folders keep case, and boot.ini's parser answers the
    // root as "windows".
    Tool("mkdir -p " + d.Join("windows/system32") + " && cp " + kernel + " " + d.Join("windows/system32/ntoskrnl.exe"));
  };
  auto win98 = [&](const Testing::TempDir& d, const std::string& msdos) {
    std::string iosys(100000, 'x');
    iosys.replace(100, 10, "Windows 98");
    Spit(d.Join("io.sys"), iosys);
    Spit(d.Join("msdos.sys"), msdos);
  };
  const Found xp{"XP", 20, 0, 0, "windows"};
  const std::vector<StandinCase> cases = {
      {"the whole installation", [&](const Testing::TempDir& d, MountStandinVolume&) { nt(d); }, {xp}, nullptr},
      {"a 1 GiB sparse boot.ini",
       [&](const Testing::TempDir& d, MountStandinVolume&) {
         nt(d);
         Tool("truncate -s 1G " + d.Join("boot.ini"));
       },
       {},
       "boot.ini is absent or empty"},
      {"a truncated kernel",
       [&](const Testing::TempDir& d, MountStandinVolume&) {
         nt(d);
         Tool("truncate -s 700 " + d.Join("windows/system32/ntoskrnl.exe"));
       },
       {},
       nullptr},
      {"a short read of boot.ini",
       [&](const Testing::TempDir& d, MountStandinVolume& v) {
         nt(d);
         v.shortReads["boot.ini"] = {1};
       },
       {},
       "boot.ini is absent or empty"},
      {"an NTLDR of unknown version numbers partitions in no known order",
       [&](const Testing::TempDir& d, MountStandinVolume&) {
         nt(d);
         Spit(d.Join("ntldr"), "junk OS Loader V7.0 junk");
       },
       {},
       nullptr},
      {"no ntldr",
       [&](const Testing::TempDir& d, MountStandinVolume&) {
         nt(d);
         std::remove(d.Join("ntldr").c_str());
       },
       {},
       "ntldr is absent or empty"},
      {"Windows 98", [&](const Testing::TempDir& d, MountStandinVolume&) { win98(d, "[Paths]\r\nWinDir=C:\\WINDOWS\r\n"); },
       {{"Windows 98", 9, 0, 0, "WINDOWS"}}, nullptr},
      {"a binary msdos.sys",
       [&](const Testing::TempDir& d, MountStandinVolume&) {
         static const char kBinary[] = "\x00\x01\xfe\xff[Paths\x00]\nWinDir\x00=C:\\\xff\xfe";
         win98(d, std::string(kBinary, sizeof kBinary - 1));
       },
       {},
       "windir is absent"},
      {"msdos.sys unreadable",
       [&](const Testing::TempDir& d, MountStandinVolume& v) {
         win98(d, "[Paths]\r\nWinDir=C:\\WINDOWS\r\n");
         v.unreadable.insert("msdos.sys");
       },
       {},
       "windir is absent"},
      {"WinDir on a letter no partition has",
       [&](const Testing::TempDir& d, MountStandinVolume&) { win98(d, "[Paths]\r\nWinDir=E:\\WINDOWS\r\n"); },
       {},
       "System partition not defined"},
  };
  for (const StandinCase& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir dir;
    MountStandin standin;
    std::shared_ptr<MountStandinVolume> volume = standin.Add(1, MountStandinVolume::Kind::kOwnDriver, dir.Path());
    c.make(dir, *volume);
    Testing::BootModelComputer computer;
    computer.id = 1;
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.biosNumber = 0x80;
    Testing::BootModelPartition p;
    p.id = 101;
    p.mountId = 1;
    p.fs = 12;
    for (unsigned int& n : p.numbers) n = 1;
    p.letters[3] = 'C';
    disk.partitions.push_back(p);
    computer.disks.push_back(disk);
    Testing::BootModel model({computer});
    Testing::RecordingTraceSink trace;
    {
      std::unique_ptr<kiv::computer_info> owner = model.Computer(0);
      std::unique_ptr<kiv::disk_info> d = model.Disk(0, 0);
      std::unique_ptr<kiv::partition_info> part = model.Partition(0, 0, 0);
      kiv::os_iterator_impl it(owner.get(), nullptr);
      it.DetectNtLoader(d.get(), part.get());
      it.DetectWin9x(part.get());
      EXPECT_EQ(Records(it), c.expected);
    }
    if (c.trace) {
      EXPECT_TRUE(Traced(trace, c.trace)) << c.trace;
    }
    EXPECT_EQ(model.State().mounts, model.State().dismounts);
    EXPECT_EQ(model.Live(), 0);
  }
}

// UEFI: the EFI system partition holds EFI/Microsoft/Boot with the boot
// manager and the store; the store's loader names the Windows partition of
// the same disk by signature and offset.
TEST(WindowsOnUefi, TheBootManagerBelowEfiMicrosoft) {
  ASSERT_EQ(Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres"}), "")
      << "install gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64";
  BcdTest::NeedHiveTools();
  Testing::TempDir esp, windows;
  Tool("mkdir -p " + esp.Join("EFI/Microsoft/Boot") + " " + windows.Join("Windows/system32") + " && cp " +
       DetectTest::Kernel(10, 0) + " " + windows.Join("Windows/system32/ntoskrnl.exe"));
  Spit(esp.Join("EFI/Microsoft/Boot/bootmgfw.efi"), std::string(2048, 'E'));
  BcdTest::Reg reg;
  BcdTest::AddBootmgr(reg, {BcdTest::kWindows});
  BcdTest::AddWindows(reg, kSignature, 206848ull * 512);
  BcdTest::MakeStore(esp.Join("EFI/Microsoft/Boot/BCD"), reg);
  MountStandin standin;
  standin.Add(1, MountStandinVolume::Kind::kOwnDriver, esp.Path());
  standin.Add(2, MountStandinVolume::Kind::kOwnDriver, windows.Path());

  Testing::BootModelComputer computer;
  computer.id = 1;
  computer.uefi = true;
  Testing::BootModelDisk disk;
  disk.id = 10;
  disk.ntSerial = kSignature;
  Testing::BootModelPartition p;
  p.id = 101;
  p.begin = 2048;
  p.size = 204800;
  p.mountId = 1;
  p.fs = 13;
  disk.partitions.push_back(p);
  p.id = 102;
  p.begin = 206848;
  p.size = 409600;
  p.mountId = 2;
  p.fs = 10;
  disk.partitions.push_back(p);
  computer.disks.push_back(disk);
  Testing::BootModel model({computer});
  {
    std::unique_ptr<kiv::computer_info> owner = model.Computer(0);
    std::unique_ptr<kiv::disk_info> d = model.Disk(0, 0);
    std::unique_ptr<kiv::partition_info> part = model.Partition(0, 0, 0);
    std::unique_ptr<rio_dir> root = part->MountRootFolder();
    ASSERT_TRUE(root);
    {
      std::unique_ptr<rio_dir> efi(root->OpenDir(DetectTest::W("EFI").c_str()));
      ASSERT_TRUE(efi);
      kiv::os_iterator_impl it(owner.get(), nullptr);
      it.DetectWbmLoaderOnUefi(d.get(), part.get(), efi.get());
      EXPECT_EQ(Records(it), (std::vector<Found>{{"Windows 7", 23, 2048, 206848, "Windows"}}));
      // No Microsoft folder: nothing, quietly.
      kiv::os_iterator_impl none(owner.get(), nullptr);
      none.DetectWbmLoaderOnUefi(d.get(), part.get(), root.get());
      EXPECT_FALSE(none.IsValid());
    }
    kiv::ReleaseRootFolder(root);
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
