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
  ASSERT_EQ(Shell("nasm -f bin -DPAD=9000 -o " + Q(dir.Join("bootmgr")) + " " +
                      Q(source + "/testing/bootmgr_stub.asm") + " && nasm -f bin -o " + Q(dir.Join("vbr.bin")) +
                      " " + Q(source + "/products/kiv/cfg_os/ntfs_bootmgr.asm") +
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

namespace boot_repair_test {

// An ESP holding only the Windows boot manager gets the fallback loader
// EFI\Boot\bootx64.efi after a restore. On an ESP filled up to the last
// cluster, or with room for the folder but not the loader, the repair ends
// the restore with 66 naming the space and leaves the ESP as it was stored
// (no EFI\Boot folder of its own); with room enough the loader is written.
// fsck.fat stays clean in every case.
TEST(BootRepair, AFullEspGetsItsFallbackLoaderWholeOrKeepsItsTreeAsItWas) {
  TempDir dir;
  std::string out;
  const std::string tool = KESTROM_HOST_TOOL;
  ASSERT_EQ(Shell("command -v sgdisk mkfs.fat fsck.fat mmd mcopy mdir", &out), 0)
      << out << "\nscripts/install-deps lacks gdisk, dosfstools or mtools";
  const std::string loader = dir.Join("bootmgfw.efi");
  ASSERT_EQ(Shell("head -c 20000 /dev/urandom > " + Q(loader), &out), 0) << out;
  struct Row {
    const char* name;
    unsigned int freeClusters;  // of 2 KiB, left after the filler
    int result;
    const char* said;
  };
  const Row rows[] = {
      {"full", 0, 66, "No EFI\\Boot folder can be made on disk 0, partition 1"},
      {"room for the folder only", 3, 66, "bootx64.efi could not be written; 0x40004 There is not enough space on the disk."},
      {"room for both", 12, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string disk = dir.Join("esp.img"), at = "@@1048576";
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(Shell("rm -f " + Q(disk) + " && truncate -s 8M " + Q(disk) + " && sgdisk -o -n 1:2048:+4M -t 1:ef00 " +
                        Q(disk) + " >/dev/null && mkfs.fat -F 12 -s 4 --offset 2048 " + Q(disk) + " 4096 >/dev/null 2>&1 && " +
                        mtools + "mmd -i " + Q(disk) + at + " ::EFI ::EFI/Microsoft ::EFI/Microsoft/Boot && " + mtools +
                        "mcopy -i " + Q(disk) + at + " " + Q(loader) + " ::EFI/Microsoft/Boot/bootmgfw.efi",
                    &out),
              0)
        << out;
    const std::string free = HostTest::Capture(mtools + "mdir -i " + Q(disk) + at +
                                               " :: | sed -n 's/ bytes free//p' | tr -d ' '");
    ASSERT_FALSE(free.empty()) << "mdir gives the free bytes";
    const unsigned long long filler = std::stoull(free) - row.freeClusters * 2048ull;
    ASSERT_EQ(Shell("head -c " + std::to_string(filler) + " /dev/urandom > " + Q(dir.Join("filler")) + " && " + mtools +
                        "mcopy -i " + Q(disk) + at + " " + Q(dir.Join("filler")) + " ::filler",
                    &out),
              0)
        << out;
    ASSERT_EQ(HostTest::Capture(mtools + "mdir -i " + Q(disk) + at + " :: | sed -n 's/ bytes free//p' | tr -d ' '"),
              std::to_string(row.freeClusters * 2048ull) + "\n");
    const std::string listing = "MTOOLS_SKIP_CHECK=1 mdir -/ -a -i ";
    const std::string before = HostTest::Capture(listing + Q(disk) + at + " :: 2>&1");
    const std::string archive = dir.Join("esp.kst"), target = dir.Join("restored.img");
    ASSERT_EQ(Shell("rm -f " + Q(archive) + " " + Q(target) + " && " + tool + " backup " + Q(archive) + " " + Q(disk),
                    &out),
              0)
        << out;
    std::string restored;
    EXPECT_EQ(Shell(tool + " restore " + Q(archive) + " " + Q(target), &restored), row.result) << restored;
    EXPECT_EQ(Shell("dd if=" + Q(target) + " of=" + Q(dir.Join("esp.fat")) +
                        " bs=512 skip=2048 count=8192 status=none && fsck.fat -n " + Q(dir.Join("esp.fat")),
                    &out),
              0)
        << out;
    if (row.said) {
      EXPECT_NE(restored.find(row.said), std::string::npos) << restored;
      EXPECT_EQ(HostTest::Capture(listing + Q(target) + at + " :: 2>&1"), before);
    } else {
      EXPECT_EQ(Shell(mtools + "mcopy -n -i " + Q(target) + at + " ::EFI/Boot/bootx64.efi " + Q(dir.Join("got")) +
                          " && cmp " + Q(dir.Join("got")) + " " + Q(loader) + " && " + mtools + "mcopy -n -i " +
                          Q(target) + at + " ::filler " + Q(dir.Join("kept")) + " && cmp " + Q(dir.Join("kept")) + " " +
                          Q(dir.Join("filler")),
                      &out),
                0)
          << out;
      ASSERT_EQ(Shell("rm -f " + Q(dir.Join("got")) + " " + Q(dir.Join("kept")), &out), 0) << out;
    }
  }
}

}  // namespace boot_repair_test
