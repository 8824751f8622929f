// A BIOS Windows restored onto a UEFI disk through the engine: the MBR disk
// of testing/make-windows-disk.py (active NTFS Windows with bootmgr,
// Boot\BCD, Windows\Boot\EFI) is backed up, and its partition copied onto a
// GPT emulated disk behind an empty FAT32 EFI system partition. The
// commit's boot restore fills the ESP through the engine's FAT driver with
// EFI\Microsoft\Boot (the boot manager, its store repaired for the restored
// partition) and the fallback loader EFI\Boot\bootx64.efi; OVMF with a fresh
// variable store then starts it. A loader of the ESP's own, or a newer boot
// manager, is never replaced, and a virtual machine's disk leaves the host's
// firmware variables alone.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "grub_parser/uefi/bootvars/variable.h"
#include "testing/advanced_copy_standin.h"
#include "testing/efivarfs_standin.h"
#include "tests/products/kiv/cfg_os/windows_restore_fixture.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace bios_to_uefi_restore_test {

using namespace WindowsRestoreTest;

constexpr unsigned long long kSourceStart = 2048;
constexpr unsigned long long kWindowsSectors = 61440;
constexpr unsigned long long kEspStart = 2048;
constexpr unsigned long long kEspSectors = 81920;
constexpr unsigned long long kTargetStart = 83968;
constexpr const char* kTargetDisk = "11223344-5566-4778-899A-ABBCCDDEEFF0";

class BiosToUefiRestoreGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    ASSERT_EQ(Tool(std::string("test -f ") + kOvmfCode + " -a -f " + kOvmfVars + " && echo ovmf"), "ovmf\n")
        << "install ovmf";
    Uefi::SetVariablesDirectory(store.Path());
    store.Put(Testing::EfivarfsStandin::FileName("BootOrder"), 7, {1, 0});
    source = MakeWindowsDisk("mbr", dir.Join("src"));
    target = dir.Join("target.img");
    FreshTarget();
  }
  // A GPT disk whose first partition is an empty FAT32 ESP.
  void FreshTarget() {
    Tool("rm -f " + Q(target) + " && truncate -s 128M " + Q(target) + " && sgdisk -o -U " + kTargetDisk +
         " -n 1:2048:83967 -t 1:ef00 " + Q(target) + " && mkfs.fat -F 32 --offset 2048 " + Q(target) + " 40960");
  }
  void TearDown() override { Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory); }

  // The ESP's file at `path` (mtools' form), or "" when it is not there.
  std::string EspFile(const std::string& path) {
    const std::string out = dir.Join("esp-file");
    Testing::RunShell("rm -f " + Q(out) + " && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(target) + "@@1048576 ::" + path +
                      " " + Q(out) + " 2>/dev/null");
    return Testing::Capture("cat " + Q(out) + " 2>/dev/null");
  }
  void PutOnEsp(const std::string& file, const std::string& path) {
    const std::string at = "MTOOLS_SKIP_CHECK=1 mmd -i " + Q(target) + "@@1048576 ::";
    std::string dirs;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      dirs += at + path.substr(0, slash) + " 2>/dev/null; ";
    Tool(dirs + "MTOOLS_SKIP_CHECK=1 mcopy -o -i " + Q(target) + "@@1048576 " + Q(file) + " ::" + path);
  }
  std::string Listing() {
    return Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + Q(target) + "@@1048576 ::");
  }
  unsigned int Restore(Common::Error& record) {
    EngineRestore engine;
    const unsigned int error = engine.Restore(source, target, {{kSourceStart, kTargetStart, false}}, &record);
    trace = engine.Trace();
    return error;
  }

  Testing::TempDir dir;
  Testing::EfivarfsStandin store;
  Testing::AdvancedCopyStandin copier;
  std::string source, target, trace;
};

TEST_F(BiosToUefiRestoreGuest, AnEmptyEspGetsTheBootManagerItsStoreAndTheFallbackLoaderAndBoots) {
  const std::string variables = Tool("cd " + Q(store.Path()) + " && ls -l --time-style=full-iso && sha256sum *");
  Common::Error record;
  EXPECT_EQ(Restore(record), 0u) << Causes(record) << trace;
  EXPECT_EQ(Tool("cd " + Q(store.Path()) + " && ls -l --time-style=full-iso && sha256sum *"), variables);
  EXPECT_EQ(Testing::RunShell("sgdisk -v " + Q(target) + " | grep -q 'No problems found'"), 0);

  const std::string files = dir.Join("src/files");
  const std::string manager = Testing::Capture("cat " + Q(files + "/bootmgfw.efi"));
  EXPECT_TRUE(EspFile("EFI/Microsoft/Boot/bootmgfw.efi") == manager);
  EXPECT_TRUE(EspFile("EFI/Boot/bootx64.efi") == manager);
  EXPECT_EQ(EspFile("EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui"), std::string(500, 'U'));

  // The ESP's store is the source's, with an entry of its own for the
  // restored partition, named by the GUIDs of the new table and carrying
  // the source entry's settings.
  const std::string bcd = dir.Join("BCD");
  Tool("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(target) + "@@1048576 ::EFI/Microsoft/Boot/BCD " + Q(bcd));
  const std::string info = Tool("sgdisk -i 2 " + Q(target));
  const std::string key = "Partition unique GUID: ";
  ASSERT_NE(info.find(key), std::string::npos) << info;
  const std::string guid = info.substr(info.find(key) + key.size(), 36);
  auto le = [](const std::string& text) {
    // A GUID's text in its stored byte order, in lower-case hexadecimal.
    std::string hex;
    for (char c : text)
      if (c != '-') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto swap = [&](std::size_t at, std::size_t bytes) {
      std::string part;
      for (std::size_t i = bytes; i-- > 0;) part += hex.substr(at + 2 * i, 2);
      hex.replace(at, 2 * bytes, part);
    };
    swap(0, 4);
    swap(8, 2);
    swap(12, 2);
    return hex;
  };
  std::string added;
  for (const std::string& id : Objects(bcd))
    if (id != kBootmgrEntry && id != kWindowsEntry) added = id;
  ASSERT_FALSE(added.empty()) << "no entry was added";
  for (const char* element : {"11000001", "21000001"}) {
    SCOPED_TRACE(element);
    const std::string device = Element(bcd, added, element);
    ASSERT_EQ(device.size(), 176u) << device;
    EXPECT_EQ(device.substr(64, 32), le(guid)) << "the partition's GUID";
    EXPECT_EQ(device.substr(112, 32), le(kTargetDisk)) << "the disk's GUID";
  }
  EXPECT_EQ(Element(bcd, added, "25000020"), Hex(7, 8));
  EXPECT_EQ(Text(bcd, added, "12000004"), "Windows 10 of the fixture\n");
  EXPECT_EQ(Text(bcd, added, "12000002"), "\\Windows\\system32\\winload.efi\n");
  EXPECT_NE(Text(bcd, kBootmgrEntry, "24000001").find(added), std::string::npos) << "in the display order";

  const std::string esp = Extract(target, kEspStart, kEspSectors, dir.Join("esp.fat"));
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Q(esp) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Listing().find("kestrom-new"), std::string::npos) << Listing();
  const std::string windows = Extract(target, kTargetStart, kWindowsSectors, dir.Join("windows.ntfs"));
  const std::string ntfs = Testing::Capture("ntfsfix -n " + Q(windows) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << ntfs;

  EXPECT_NE(BootOvmf(target, dir.Path()).find(kUefiMarker), std::string::npos);
}

TEST_F(BiosToUefiRestoreGuest, TheLibrarysOwnFolderCopyBringsTheSourcesBootEfiFolderOver) {
  // The file-level backup's copy, not the stand-in, writes through the
  // engine's FAT driver.
  kiv::AdvancedCopyDirsFunction standin = kiv::SetAdvancedCopyDirs({});
  Common::Error record;
  const unsigned int error = Restore(record);
  kiv::SetAdvancedCopyDirs(std::move(standin));
  ASSERT_EQ(error, 0u) << Causes(record) << trace;
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + Q(target) + "@@1048576 ::EFI/Microsoft/Boot | sort"),
            "::/EFI/Microsoft/Boot/BCD\n::/EFI/Microsoft/Boot/bootmgfw.efi\n::/EFI/Microsoft/Boot/en-US/\n"
            "::/EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui\n");
  // Each file as the source's NTFS holds it.
  const std::string ntfs = Extract(source, kSourceStart, kWindowsSectors, dir.Join("source.ntfs"));
  for (const char* file : {"bootmgfw.efi", "en-US/bootmgfw.efi.mui"}) {
    SCOPED_TRACE(file);
    const std::string from = dir.Join("from"), to = dir.Join("to");
    Tool("ntfscat " + Q(ntfs) + " " + Q(std::string("Windows/Boot/EFI/") + file) + " > " + Q(from) +
         " && MTOOLS_SKIP_CHECK=1 mtype -i " + Q(target) + "@@1048576 " + Q(std::string("::EFI/Microsoft/Boot/") + file) +
         " > " + Q(to));
    EXPECT_EQ(Testing::RunShell("cmp " + Q(from) + " " + Q(to)), 0);
  }
  const std::string esp = Extract(target, kEspStart, kEspSectors, dir.Join("esp.fat"));
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Q(esp) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Listing().find("kestrom-new"), std::string::npos) << Listing();
  EXPECT_EQ(Listing().find(".TMP"), std::string::npos) << Listing();
}

TEST_F(BiosToUefiRestoreGuest, AFallbackLoaderOfItsOwnAndANewerBootManagerStay) {
  {
    SCOPED_TRACE("bootx64.efi of its own");
    const std::string shim = dir.Join("shim.efi");
    Tool("printf 'shim of its own' > " + Q(shim));
    PutOnEsp(shim, "EFI/Boot/bootx64.efi");
    Common::Error record;
    EXPECT_EQ(Restore(record), 0u) << Causes(record) << trace;
    EXPECT_EQ(EspFile("EFI/Boot/bootx64.efi"), "shim of its own");
    EXPECT_TRUE(EspFile("EFI/Microsoft/Boot/bootmgfw.efi") ==
                Testing::Capture("cat " + Q(dir.Join("src/files/bootmgfw.efi"))));
  }
  {
    SCOPED_TRACE("a newer boot manager");
    FreshTarget();
    PutOnEsp(DetectTest::Kernel(10, 1), "EFI/Microsoft/Boot/bootmgfw.efi");
    const std::string old = dir.Join("old.bcd");
    Tool("printf 'old store' > " + Q(old));
    PutOnEsp(old, "EFI/Microsoft/Boot/BCD");
    const std::string before = Listing();
    const std::string esp = "dd if=" + Q(target) + " bs=512 skip=2048 count=81920 status=none | md5sum";
    const std::string sum = Testing::Capture(esp);
    Common::Error record;
    (void)Restore(record);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(EspFile("EFI/Microsoft/Boot/BCD"), "old store");
    EXPECT_EQ(Testing::Capture(esp), sum);
  }
}

}  // namespace
