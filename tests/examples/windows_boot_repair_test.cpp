// Windows system disks made at run time (testing/make-windows-disk.py) go
// through the stand-in host tool: backed up, restored onto a larger disk,
// then checked with Debian's tools and started under qemu.
// - An MBR disk whose active NTFS partition holds bootmgr, Boot\BCD and the
//   Windows installation, its partition moved by the restore: the store's
//   Windows entry names the restored disk and the new offset (hivexget on the
//   file ntfscat reads), its own elements stay, the volume stays clean for
//   ntfsfix, and SeaBIOS starts the stub through the moved boot sector.
// - A GPT disk with an EFI system partition and an NTFS Windows partition:
//   the restored ESP gets the fallback loader, fsck.fat stays clean, OVMF
//   starts it, and the efivarfs stand-in given to the restore is left byte
//   for byte.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace windows_boot_repair_test {

using HostTest::TempDir;

constexpr const char* kWindowsEntry = "{6a2b1c3d-0000-4000-8000-00000000000a}";
constexpr const char* kBootmgrEntry = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

std::string Maker() { return std::string(KESTROM_EXAMPLES_DIR) + "/../testing/make-windows-disk.py"; }

// An element's bytes as hivexget prints them, in hexadecimal.
std::string Element(const std::string& hive, const std::string& object, const std::string& element) {
  return HostTest::Capture("hivexget " + Q(hive) + " '\\Objects\\" + object + "\\Elements\\" + element +
                           "' Element 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'");
}

std::string Hex(unsigned long long value, unsigned int bytes) {
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < bytes; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned int>((value >> (8 * i)) & 0xFF));
    out += two;
  }
  return out;
}

// A partition device in the MBR form: the disk's signature and the
// partition's byte offset; the other bytes are the fixture's (zero).
std::string MbrDevice(unsigned int signature, unsigned long long offset) {
  return std::string(32, '0') + Hex(6, 8) + Hex(0x48, 8) + Hex(offset, 8) + std::string(24, '0') + Hex(1, 4) +
         Hex(signature, 4) + std::string(56, '0');
}

std::string Boot(const std::string& image, const std::string& firmware = "") {
  std::string serial;
  Shell("timeout 120 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 256 -net none "
        "-device isa-debug-exit,iobase=0xf4,iosize=0x04 " + firmware + " -drive file=" + Q(image) +
            ",format=raw,if=ide </dev/null",
        &serial);
  return serial;
}

TEST(WindowsBootRepairGuest, AMovedMbrSystemPartitionBootsAndItsStoreNamesTheRestoredDisk) {
  TempDir dir;
  std::string out;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell("command -v python3 nasm mkntfs ntfs-3g ntfscat ntfsfix sfdisk hivexsh hivexget "
                  "x86_64-w64-mingw32-gcc x86_64-w64-mingw32-windres qemu-system-x86_64",
                  &out),
            0)
      << out << "\nscripts/install-deps lacks one of nasm, ntfs-3g, fdisk, libhivex-bin, gcc-mingw-w64, qemu";
  ASSERT_EQ(Shell(Q(Maker()) + " mbr " + Q(dir.Join("src")), &out), 0) << out;
  const std::string disk = dir.Join("src/disk.img");
  ASSERT_NE(Boot(disk).find("kestrom bootmgr stub reached"), std::string::npos) << "the source disk";

  const std::string archive = dir.Join("sys.kst"), larger = dir.Join("larger.img");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  // The Windows partition keeps its size and starts 8 MiB in.
  ASSERT_EQ(Shell(tool + " restore --size 100663296 --partition 1=30M@8M " + Q(archive) + " " + Q(larger), &out), 0)
      << out;
  ASSERT_EQ(HostTest::Capture("sfdisk -d " + Q(larger) + " | grep -o 'start= *[0-9]*' | tr -d ' '"), "start=16384\n");
  const unsigned int signature =
      std::stoul(HostTest::Capture("sfdisk -d " + Q(larger) + " | sed -n 's/^label-id: 0x//p'"), nullptr, 16);

  const std::string part = dir.Join("part.ntfs"), bcd = dir.Join("BCD");
  ASSERT_EQ(Shell("dd if=" + Q(larger) + " of=" + Q(part) + " bs=512 skip=16384 count=61440 status=none && ntfscat " +
                      Q(part) + " /Boot/BCD > " + Q(bcd),
                  &out),
            0)
      << out;
  const std::string device = MbrDevice(signature, 16384ull * 512);
  EXPECT_EQ(Element(bcd, kWindowsEntry, "11000001"), device);
  EXPECT_EQ(Element(bcd, kWindowsEntry, "21000001"), device);
  EXPECT_EQ(Element(bcd, kBootmgrEntry, "11000001"), device);
  // The entry's own elements stay as the source had them.
  EXPECT_EQ(Element(bcd, kWindowsEntry, "25000020"), Hex(7, 8));
  EXPECT_EQ(HostTest::Capture("hivexget " + Q(bcd) + " '\\Objects\\" + kWindowsEntry +
                              "\\Elements\\12000004' Element 2>/dev/null"),
            "Windows 10 of the fixture\n");
  EXPECT_EQ(Shell("ntfsfix -n " + Q(part), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("ntfsls -a " + Q(part) + " -p /Boot 2>/dev/null").find("kestrom-new"), std::string::npos);
  // The moved boot sector still finds bootmgr.
  EXPECT_NE(Boot(larger).find("kestrom bootmgr stub reached"), std::string::npos) << "the restored disk";
}

TEST(WindowsBootRepairGuest, ARestoredGptWindowsDiskGetsItsFallbackLoaderAndLeavesTheHostStore) {
  TempDir dir;
  std::string out;
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  ASSERT_EQ(Shell("command -v python3 mkntfs ntfs-3g ntfsfix sgdisk mkfs.fat fsck.fat mmd mcopy hivexsh hivexget "
                  "x86_64-w64-mingw32-gcc x86_64-w64-mingw32-windres qemu-system-x86_64 && test -f " + code +
                      " -a -f " + vars,
                  &out),
            0)
      << out << "\nscripts/install-deps lacks one of ntfs-3g, gdisk, dosfstools, mtools, libhivex-bin, gcc-mingw-w64, "
                "qemu or ovmf";
  ASSERT_EQ(Shell(Q(Maker()) + " gpt " + Q(dir.Join("src")), &out), 0) << out;
  const std::string disk = dir.Join("src/disk.img");
  const std::string store = dir.Join("efivars");
  ASSERT_EQ(Shell("mkdir " + Q(store) + " && printf '\\007\\000\\000\\000\\001\\000' > " +
                      Q(store + "/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c") +
                      " && printf '\\007\\000\\000\\000\\001\\000\\000\\000' > " +
                      Q(store + "/Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"),
                  &out),
            0)
      << out;
  const std::string listing = "cd " + Q(store) + " && ls -l --time-style=full-iso && sha256sum *";
  const std::string before = HostTest::Capture(listing);

  const std::string archive = dir.Join("win.kst"), larger = dir.Join("larger.img");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  ASSERT_EQ(Shell(tool + " restore --size 134217728 --efivars " + Q(store) + " " + Q(archive) + " " + Q(larger), &out),
            0)
      << out;
  EXPECT_EQ(HostTest::Capture(listing), before);
  EXPECT_EQ(Shell("sgdisk -v " + Q(larger), &out), 0) << out;

  const std::string at = "@@1048576", copy = dir.Join("bootx64.efi");
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(larger) + at + " ::EFI/Boot/bootx64.efi " + Q(copy) +
                      " && cmp " + Q(copy) + " " + Q(dir.Join("src/files/bootmgfw.efi")),
                  &out),
            0)
      << out;
  // The store on the ESP still names the Windows partition by the GUIDs the
  // restored table gives it.
  const std::string bcd = dir.Join("BCD");
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(larger) + at + " ::EFI/Microsoft/Boot/BCD " + Q(bcd), &out), 0)
      << out;
  const std::string info = HostTest::Capture("sgdisk -i 2 " + Q(larger));
  EXPECT_NE(info.find("Partition unique GUID: D1D2D3D4-5A5B-4C4D-8E8F-909192939495"), std::string::npos) << info;
  EXPECT_EQ(Element(bcd, kWindowsEntry, "11000001").substr(64, 32), "d4d3d2d15b5a4d4c8e8f909192939495");
  EXPECT_EQ(Element(bcd, kWindowsEntry, "25000020"), Hex(7, 8));

  const std::string esp = dir.Join("esp.fat"), windows = dir.Join("windows.ntfs");
  EXPECT_EQ(Shell("dd if=" + Q(larger) + " of=" + Q(esp) + " bs=512 skip=2048 count=81920 status=none && fsck.fat -n " +
                      Q(esp),
                  &out),
            0)
      << out;
  EXPECT_EQ(out.find("kestrom-new"), std::string::npos) << out;
  EXPECT_EQ(Shell("dd if=" + Q(larger) + " of=" + Q(windows) +
                      " bs=512 skip=83968 count=81920 status=none && ntfsfix -n " +
                      Q(windows),
                  &out),
            0)
      << out;

  // A fresh variable store: the firmware finds the removable-media loader.
  const std::string fresh = dir.Join("vars.fd");
  ASSERT_EQ(Shell("cp " + vars + " " + Q(fresh), &out), 0) << out;
  const std::string serial = Boot(larger, "-drive if=pflash,format=raw,readonly=on,file=" + code +
                                              " -drive if=pflash,format=raw,file=" + Q(fresh));
  EXPECT_NE(serial.find("kestrom uefi marker reached"), std::string::npos) << serial.substr(0, 2000);
}

}  // namespace
