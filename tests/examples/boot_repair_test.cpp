// The boot repair after a restore through the stand-in host tool: a repair
// that fails ends the restore with result 66 and a log line that names the
// partition, and the restored file systems are whole either way.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace boot_repair_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST(BootRepair, ARestoreWithAFailingRepairExits66AndKeepsItsData) {
  TempDir dir;
  std::string out;
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell(Q(examples + "/make-vm-disk") + " " + Q(dir.Join("")), &out), 0) << out;
  const std::string image = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;

  const std::string whole = dir.Join("whole.img");
  EXPECT_EQ(Shell("VNT_HOSTLOG_ECHO=1 " + tool + " restore " + Q(archive) + " " + Q(whole), &out), 0) << out;
  EXPECT_EQ(out.find("boot repair incomplete"), std::string::npos) << out;
  EXPECT_EQ(Shell(Q(examples + "/check-vm-disk") + " " + Q(whole) + " " + Q(dir.Join("")), &out), 0) << out;

  // The ext4 partition, the second, fails its repair.
  const std::string warned = dir.Join("warned.img");
  EXPECT_EQ(Shell("KESTROM_TEST_BOOT_REPAIR_FAIL=2 VNT_HOSTLOG_ECHO=1 " + tool + " restore " + Q(archive) + " " +
                    Q(warned),
                &out),
            66)
      << out;
  EXPECT_NE(out.find("boot repair incomplete"), std::string::npos) << out;
  // One line for the failed step, its partition by disk, number and file
  // system, its cause once.
  EXPECT_NE(out.find("kestrom-host: The boot repair step failed: the boot repair of disk 0, partition 2 (ext4): "
                     "0x390023 failed by the test hook\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Partition num"), std::string::npos) << out;
  EXPECT_EQ(out.find("step failed: The boot repair step failed"), std::string::npos) << out;
  EXPECT_EQ(Shell(Q(examples + "/check-vm-disk") + " " + Q(warned) + " " + Q(dir.Join("")), &out), 0) << out;
}

TEST(BootRepair, ABeforeThatThrowsCommitsNothing) {
  TempDir dir;
  std::string out;
  const std::string examples = KESTROM_EXAMPLES_DIR;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell(Q(examples + "/make-vm-disk") + " " + Q(dir.Join("")), &out), 0) << out;
  const std::string image = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  // An existing target of the same size, with data of its own.
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Shell("cp " + Q(image) + " " + Q(target) + " && dd if=/dev/urandom of=" + Q(target) +
                      " bs=1M count=1 seek=8 conv=notrunc status=none",
                  &out),
            0)
      << out;
  const std::string sum = HostTest::Capture("md5sum < " + Q(target));
  EXPECT_NE(Shell("KESTROM_TEST_BOOT_RESTORE_THROW_BEFORE=1 " + tool + " restore " + Q(archive) + " " + Q(target),
                  &out),
            0)
      << out;
  EXPECT_EQ(HostTest::Capture("md5sum < " + Q(target)), sum) << out;
}

// A BIOS disk made at run time: the system's MBR program, an active NTFS
// partition with the system's NTFS boot program and a BOOTMGR stub that
// prints a marker on the serial port. Backed up and restored onto a larger
// disk, the restored disk still starts the stub in qemu.
TEST(BootRepair, ARestoredNtfsSystemDiskStillBoots) {
  TempDir dir;
  std::string out;
  const std::string tool = KESTROM_HOST_TOOL;
  const std::string source = std::string(KESTROM_EXAMPLES_DIR) + "/..";
  ASSERT_EQ(Shell("command -v nasm mkntfs ntfscp sfdisk qemu-system-x86_64", &out), 0)
      << out << "\nscripts/install-deps lacks nasm, ntfs-3g, fdisk or qemu-system-x86";
  const std::string stub = dir.Join("stub.asm");
  ASSERT_EQ(Shell("printf '%s\\n' 'bits 16' 'org 0' 'mov ax, cs' 'mov ds, ax' 'mov si, msg' "
                  "'next: lodsb' 'test al, al' 'jz done' 'mov dx, 0x3F8' 'out dx, al' 'jmp next' "
                  "'done: mov al, 0x10' 'out 0xF4, al' 'halt: hlt' 'jmp halt' "
                  "'msg: db \"kestrom bootmgr stub reached\", 10, 0' 'times 9000 db 0x90' > " + Q(stub) +
                      " && nasm -f bin -o " + Q(dir.Join("bootmgr")) + " " + Q(stub) + " && nasm -f bin -o " +
                      Q(dir.Join("vbr.bin")) + " " + Q(source + "/products/kiv/cfg_os/ntfs_bootmgr.asm") +
                      " && nasm -f bin -o " + Q(dir.Join("mbr.bin")) + " " +
                      Q(source + "/fdisk/boot_code/kestrom_mbr.asm"),
                  &out),
            0)
      << out;
  const std::string part = dir.Join("part.ntfs");
  const std::string disk = dir.Join("disk.img");
  const unsigned int sectors = 61440;
  const std::string n = std::to_string(sectors);
  ASSERT_EQ(Shell("truncate -s " + std::to_string(sectors * 512ull) + " " + Q(part) +
                      " && mkntfs -F -Q -q -s 512 -p 2048 -H 255 -S 63 " + Q(part) + " && ntfscp -q " + Q(part) +
                      " " + Q(dir.Join("bootmgr")) + " bootmgr" +
                      // The boot program over the volume's boot code, its parameter block kept, and the
                      // backup boot sector made the same.
                      " && dd if=" + Q(part) + " of=" + Q(dir.Join("bpb")) + " bs=1 skip=3 count=81 status=none" +
                      " && dd if=" + Q(dir.Join("vbr.bin")) + " of=" + Q(part) + " conv=notrunc status=none" +
                      " && dd if=" + Q(dir.Join("bpb")) + " of=" + Q(part) + " bs=1 seek=3 conv=notrunc status=none" +
                      " && dd if=" + Q(part) + " of=" + Q(part) + " bs=512 count=1 seek=" +
                      std::to_string(sectors - 1) + " conv=notrunc status=none" +
                      " && truncate -s 40M " + Q(disk) + " && printf 'label: dos\\nstart=2048, size=" + n +
                      ", type=7, bootable\\n' | sfdisk -q " + Q(disk) + " && dd if=" + Q(part) + " of=" + Q(disk) +
                      " bs=512 seek=2048 conv=notrunc status=none && dd if=" + Q(dir.Join("mbr.bin")) + " of=" +
                      Q(disk) + " bs=426 count=1 conv=notrunc status=none",
                  &out),
            0)
      << out;
  auto boot = [&](const std::string& image) {
    std::string serial;
    Shell("timeout 60 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 16 "
          "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file=" + Q(image) + ",format=raw,if=ide </dev/null",
          &serial);
    return serial;
  };
  ASSERT_NE(boot(disk).find("kestrom bootmgr stub reached"), std::string::npos) << "the source disk";

  const std::string archive = dir.Join("sys.kst");
  ASSERT_EQ(Shell(tool + " backup " + Q(archive) + " " + Q(disk), &out), 0) << out;
  const std::string larger = dir.Join("larger.img");
  ASSERT_EQ(Shell("truncate -s 64M " + Q(larger), &out), 0) << out;
  ASSERT_EQ(Shell(tool + " restore " + Q(archive) + " " + Q(larger), &out), 0) << out;
  EXPECT_NE(boot(larger).find("kestrom bootmgr stub reached"), std::string::npos) << "the restored disk";
}

}  // namespace
