// The UEFI boot repair after a restore through the stand-in host tool: a GPT
// disk whose FAT32 EFI system partition holds only the Windows boot manager
// (a small UEFI program built with mingw that prints a marker) is backed up
// and restored onto a larger disk. The restored ESP gets the fallback loader
// EFI\Boot\bootx64.efi, fsck.fat stays clean, OVMF with a fresh variable store
// starts it, and the efivarfs stand-in given to the restore is left byte for
// byte: restoring a virtual machine's disk never writes the host's entries.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace uefi_boot_repair_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Prints the marker through the firmware's console and ends the emulator
// through the debug-exit port.
constexpr const char* kMarkerProgram = R"(typedef unsigned long long u64;
typedef struct Out { void* reset; u64 (*output)(struct Out*, const unsigned short*); } Out;
typedef struct { u64 header[3]; void* vendor; unsigned revision; void* inHandle; void* in; void* outHandle; Out* out; } Sys;
u64 efi_main(void* image, Sys* sys) {
  static const unsigned short text[] = u"kestrom uefi marker reached\r\n";
  (void)image;
  sys->out->output(sys->out, text);
  __asm__ volatile("outb %0, %1" : : "a"((unsigned char)0x10), "Nd"((unsigned short)0xF4));
  for (;;) __asm__ volatile("hlt");
  return 0;
}
)";

TEST(UefiBootRepair, ARestoredEspGetsItsFallbackLoaderBootsUnderOvmfAndTheHostStoreStays) {
  TempDir dir;
  std::string out;
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  ASSERT_EQ(Shell("command -v x86_64-w64-mingw32-gcc sgdisk mkfs.fat fsck.fat mmd mcopy mdir qemu-system-x86_64 && "
                  "test -f " + code + " -a -f " + vars,
                  &out),
            0)
      << out << "\nscripts/install-deps lacks gcc-mingw-w64-x86-64, gdisk, dosfstools, mtools, qemu-system-x86 or ovmf";
  const std::string program = dir.Join("marker.c"), loader = dir.Join("bootmgfw.efi");
  ASSERT_EQ(Shell("cat > " + Q(program) + " <<'EOF'\n" + kMarkerProgram +
                      "EOF\nx86_64-w64-mingw32-gcc -ffreestanding -fno-stack-protector -mno-red-zone -nostdlib "
                      "-Wl,--subsystem,10 -e efi_main -o " +
                      Q(loader) + " " + Q(program),
                  &out),
            0)
      << out;
  const std::string disk = dir.Join("disk.img");
  const std::string at = "@@1048576";
  ASSERT_EQ(Shell("truncate -s 48M " + Q(disk) + " && sgdisk -o -n 1:2048:+40M -t 1:ef00 " + Q(disk) +
                      " >/dev/null && mkfs.fat -F 32 --offset 2048 " + Q(disk) + " 40960 >/dev/null" +
                      " && export MTOOLS_SKIP_CHECK=1 && mmd -i " + Q(disk) + at +
                      " ::EFI ::EFI/Microsoft ::EFI/Microsoft/Boot && mcopy -i " + Q(disk) + at + " " + Q(loader) +
                      " ::EFI/Microsoft/Boot/bootmgfw.efi",
                  &out),
            0)
      << out;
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

  const std::string archive = dir.Join("esp.kst"), larger = dir.Join("larger.img");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 96M " + Q(larger), &out), 0) << out;
  ASSERT_EQ(Shell(tool + " restore --efivars " + Q(store) + " " + Q(archive) + " " + Q(larger), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture(listing), before);

  EXPECT_EQ(Shell("sgdisk -v " + Q(larger), &out), 0) << out;
  const std::string copy = dir.Join("bootx64.efi");
  ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(larger) + at + " ::EFI/Boot/bootx64.efi " + Q(copy) +
                      " && cmp " + Q(copy) + " " + Q(loader),
                  &out),
            0)
      << out;
  const std::string fat = dir.Join("esp.fat");
  EXPECT_EQ(Shell("dd if=" + Q(larger) + " of=" + Q(fat) + " bs=512 skip=2048 count=81920 status=none && fsck.fat -n " +
                      Q(fat) + " && rm -f " + Q(fat),
                  &out),
            0)
      << out;
  EXPECT_EQ(out.find("kestrom-new"), std::string::npos) << out;

  // A fresh variable store: the firmware finds the removable-media loader.
  const std::string fresh = dir.Join("vars.fd");
  std::string serial;
  Shell("cp " + vars + " " + Q(fresh) +
            " && timeout 120 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 256 -net none "
            "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive if=pflash,format=raw,readonly=on,file=" +
            code + " -drive if=pflash,format=raw,file=" + Q(fresh) + " -drive file=" + Q(larger) +
            ",format=raw,if=ide </dev/null",
        &serial);
  EXPECT_NE(serial.find("kestrom uefi marker reached"), std::string::npos) << serial.substr(0, 2000);
}

}  // namespace
