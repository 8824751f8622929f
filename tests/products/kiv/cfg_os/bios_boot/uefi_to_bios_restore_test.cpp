// A UEFI Windows restored onto a BIOS disk through the engine: the GPT disk
// of testing/make-windows-disk.py (ESP with EFI\Microsoft\Boot\BCD, NTFS
// Windows with Windows\Boot\PCAT) is backed up, and its Windows partition
// copied onto an MBR emulated disk as the active partition. The commit's
// boot restore writes bootmgr, Boot\BCD from the source's ESP, the PCAT
// files and the NTFS boot program through the engine's NTFS driver; the
// disk then starts the boot manager under SeaBIOS.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fdisk/boot_code/boot_code.h"
#include "products/kiv/cfg_os/boot_sectors.h"
#include "testing/advanced_copy_standin.h"
#include "tests/products/kiv/cfg_os/windows_restore_fixture.h"

namespace uefi_to_bios_restore_test {

using namespace WindowsRestoreTest;

constexpr unsigned long long kWindowsStart = 83968;   // on the source
constexpr unsigned long long kWindowsSectors = 81920;
constexpr unsigned long long kTargetStart = 2048;
constexpr unsigned int kTargetSignature = 0x0BADCAFE;

class UefiToBiosRestoreGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MissingTools(), "");
    source = MakeWindowsDisk("gpt", dir.Join("src"));
    // The target: an MBR disk with the system's MBR program and no
    // partition yet.
    target = dir.Join("target.img");
    Tool("truncate -s 64M " + Q(target) + " && printf 'label: dos\\nlabel-id: 0x0badcafe\\n' | sfdisk -q " + Q(target));
    std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(KestromMbrProgram()), kKestromMbrProgramSize);
  }

  Testing::TempDir dir;
  std::string source, target;
  Testing::AdvancedCopyStandin copier;
};

TEST_F(UefiToBiosRestoreGuest, TheActivePartitionGetsTheBootManagerItsStoreAndBootProgramAndBoots) {
  {
    EngineRestore engine;
    Common::Error record;
    const unsigned int error = engine.Restore(source, target, {{kWindowsStart, kTargetStart, true}}, &record);
    EXPECT_EQ(error, 0u) << Causes(record) << engine.Trace();
  }
  EXPECT_GE(copier.calls, 1);
  const std::vector<Testing::ToolPartition> table = Testing::HostDriver::SfdiskPartitions(target);
  ASSERT_EQ(table.size(), 1u) << Tool("sfdisk -d " + Q(target));
  EXPECT_EQ(table[0].start, kTargetStart);
  EXPECT_EQ(table[0].type, "7");
  EXPECT_EQ(Testing::Capture("sfdisk -d " + Q(target) + " | grep -c bootable"), "1\n");

  const std::string part = Extract(target, kTargetStart, kWindowsSectors, dir.Join("windows.ntfs"));
  int status = -1;
  const std::string check = Testing::Capture("ntfsfix -n " + Q(part) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string files = dir.Join("src/files");
  EXPECT_EQ(Testing::RunShell("ntfscat " + Q(part) + " /bootmgr | cmp -s - " + Q(files + "/bootmgr")), 0);
  EXPECT_EQ(Testing::Capture("ntfscat " + Q(part) + " /Boot/memtest.exe"), std::string(3000, 'M'));
  EXPECT_EQ(Testing::Capture("ntfsls " + Q(part) + " -p /Boot 2>&1").find("kestrom-new"), std::string::npos);

  // The boot program is in the volume's boot sector with its parameters.
  std::vector<unsigned char> own(512), now(4096);
  std::ifstream(dir.Join("src/disk.img"), std::ios::binary)
      .seekg(static_cast<std::streamoff>(kWindowsStart * 512))
      .read(reinterpret_cast<char*>(own.data()), 512);
  std::ifstream(part, std::ios::binary).read(reinterpret_cast<char*>(now.data()), 4096);
  EXPECT_EQ(std::memcmp(now.data() + 84, kiv::NtfsBootProgram() + 84, kiv::kNtfsBootProgramSize - 84), 0);
  EXPECT_EQ(std::memcmp(now.data() + 0x0B, own.data() + 0x0B, 0x18 - 0x0B), 0) << "bytes per sector .. media";
  EXPECT_EQ(now[0x1C] | now[0x1D] << 8 | now[0x1E] << 16 | now[0x1F] << 24, static_cast<int>(kTargetStart))
      << "hidden sectors";

  // The store came from the source's ESP; its Windows entry names the
  // restored partition, and the entry's own elements are still there.
  const std::string bcd = dir.Join("BCD");
  Tool("ntfscat " + Q(part) + " /Boot/BCD > " + Q(bcd));
  const std::string device = MbrDevice(kTargetSignature, kTargetStart * 512);
  EXPECT_EQ(Element(bcd, kWindowsEntry, "11000001"), device);
  EXPECT_EQ(Element(bcd, kWindowsEntry, "21000001"), device);
  EXPECT_EQ(Element(bcd, kWindowsEntry, "25000020"), Hex(7, 8));
  EXPECT_EQ(Text(bcd, kWindowsEntry, "12000004"), "Windows 10 of the fixture\n");
  EXPECT_EQ(Text(bcd, kWindowsEntry, "22000002"), "\\Windows\n");
  // The boot manager named the source's ESP; on the BIOS disk it starts
  // from the partition it is read from.
  EXPECT_EQ(Element(bcd, kBootmgrEntry, "11000001"), BootDevice());

  EXPECT_NE(Boot(target).find(kStubMarker), std::string::npos);
}

TEST_F(UefiToBiosRestoreGuest, TheLibrarysOwnFolderCopyBringsTheSourcesPcatFolderOver) {
  // The file-level backup's copy, not the stand-in, writes through the
  // engine's NTFS driver.
  kiv::AdvancedCopyDirsFunction standin = kiv::SetAdvancedCopyDirs({});
  Common::Error record;
  unsigned int error = 0;
  std::string trace;
  {
    EngineRestore engine;
    error = engine.Restore(source, target, {{kWindowsStart, kTargetStart, true}}, &record);
    trace = engine.Trace();
  }
  kiv::SetAdvancedCopyDirs(std::move(standin));
  ASSERT_EQ(error, 0u) << Causes(record) << trace;
  EXPECT_EQ(copier.calls, 0);

  const std::string part = Extract(target, kTargetStart, kWindowsSectors, dir.Join("windows.ntfs"));
  const std::string from = Extract(source, kWindowsStart, kWindowsSectors, dir.Join("source.ntfs"));
  int status = -1;
  const std::string check = Testing::Capture("ntfsfix -n " + Q(part) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  // Boot holds what the source's Windows\Boot\PCAT holds, byte for byte,
  // beside the store; no temporary name is left.
  // (ntfsls shows a "." in a folder the engine's driver made, copy or not.)
  EXPECT_EQ(Testing::Capture("ntfsls " + Q(part) + " -p /Boot | grep -vx '[.]' | sort"), "BCD\nbootmgr\nmemtest.exe\n");
  for (const char* file : {"bootmgr", "memtest.exe"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Testing::RunShell("ntfscat " + Q(part) + " " + Q(std::string("/Boot/") + file) + " > " + Q(dir.Join("a")) +
                                " && ntfscat " + Q(from) + " " + Q(std::string("/Windows/Boot/PCAT/") + file) + " > " +
                                Q(dir.Join("b")) + " && cmp " + Q(dir.Join("a")) + " " + Q(dir.Join("b"))),
              0);
  }
  const std::string bcd = dir.Join("BCD");
  Tool("ntfscat " + Q(part) + " /Boot/BCD > " + Q(bcd));
  EXPECT_EQ(Element(bcd, kWindowsEntry, "11000001"), MbrDevice(kTargetSignature, kTargetStart * 512));
}

}  // namespace

namespace uefi_to_bios_restore_test {

// The disk's active partition is a small NTFS partition of its own that
// stays; the Windows partition is copied in behind it. The active
// partition gets the boot files, and its store an entry of its own for the
// restored system that carries the source entry's settings.
TEST_F(UefiToBiosRestoreGuest, AKeptActivePartitionGetsAnEntryWithTheSourcesSettings) {
  constexpr unsigned long long kActiveSectors = 16384;
  constexpr unsigned long long kWindowsAt = 20480;
  const std::string own = dir.Join("active.ntfs");
  Tool("printf 'label: dos\\nlabel-id: 0x0badcafe\\nstart=2048, size=16384, type=7, bootable\\n' | sfdisk -q " +
       Q(target) + " && truncate -s " + std::to_string(kActiveSectors * 512) + " " + Q(own) +
       " && mkntfs -F -Q -q -s 512 -p 2048 -H 255 -S 63 -L Reserved " + Q(own) + " && dd if=" + Q(own) + " of=" +
       Q(target) + " bs=512 seek=2048 conv=notrunc status=none");
  {
    EngineRestore engine;
    Common::Error record;
    EXPECT_EQ(engine.Restore(source, target, {{kWindowsStart, kWindowsAt, false}}, &record), 0u)
        << Causes(record) << engine.Trace();
  }
  const std::vector<Testing::ToolPartition> table = Testing::HostDriver::SfdiskPartitions(target);
  ASSERT_EQ(table.size(), 2u) << Tool("sfdisk -d " + Q(target));
  EXPECT_EQ(table[1].start, kWindowsAt);

  const std::string active = Extract(target, kTargetStart, kActiveSectors, dir.Join("active-now.ntfs"));
  int status = -1;
  const std::string check = Testing::Capture("ntfsfix -n " + Q(active) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_EQ(Testing::RunShell("ntfscat " + Q(active) + " /bootmgr | cmp -s - " + Q(dir.Join("src/files/bootmgr"))), 0);
  EXPECT_EQ(Testing::Capture("ntfscat " + Q(active) + " /Boot/memtest.exe"), std::string(3000, 'M'));
  std::vector<unsigned char> now(4096);
  std::ifstream(active, std::ios::binary).read(reinterpret_cast<char*>(now.data()), 4096);
  EXPECT_EQ(std::memcmp(now.data() + 84, kiv::NtfsBootProgram() + 84, kiv::kNtfsBootProgramSize - 84), 0);

  const std::string bcd = dir.Join("BCD");
  Tool("ntfscat " + Q(active) + " /Boot/BCD > " + Q(bcd));
  std::string added;
  for (const std::string& id : Objects(bcd))
    if (id != kBootmgrEntry && id != kWindowsEntry) added = id;
  ASSERT_FALSE(added.empty()) << "no entry was added";
  const std::string device = MbrDevice(kTargetSignature, kWindowsAt * 512);
  EXPECT_EQ(Element(bcd, added, "11000001"), device);
  EXPECT_EQ(Element(bcd, added, "21000001"), device);
  // The source entry's own elements, taken over.
  EXPECT_EQ(Element(bcd, added, "25000020"), Hex(7, 8));
  EXPECT_EQ(Text(bcd, added, "12000004"), "Windows 10 of the fixture\n");
  EXPECT_EQ(Text(bcd, added, "22000002"), "\\Windows\n");
  EXPECT_NE(Text(bcd, kBootmgrEntry, "24000001").find(added), std::string::npos) << "in the display order";
  EXPECT_EQ(Element(bcd, kBootmgrEntry, "11000001"), BootDevice());
  EXPECT_EQ(Text(bcd, added, "12000002"), "\\Windows\\system32\\winload.exe\n") << "the BIOS loader";

  EXPECT_NE(Boot(target).find(kStubMarker), std::string::npos);
}

}  // namespace
