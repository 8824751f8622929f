// The own MBR boot program: its image, and real boots under an emulated PC
// of disks whose MBR the classic model wrote, into a small probe sector that
// reports itself and its boot drive on the serial port.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/boot_code/boot_code.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/mbr_boot.h"
#include "testing/classic_computer.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace boot_code_test {

using Testing::Capture;

using Testing::ReadFile;

using Testing::WriteFile;

TEST(BootCode, ImageFitsItsPlace) {
  const unsigned char* image = KestromMbrProgram();
  EXPECT_EQ(image[510], 0x55);
  EXPECT_EQ(image[511], 0xAA);
  for (unsigned int i = kKestromMbrProgramSize; i < 510; ++i) EXPECT_EQ(image[i], 0) << i;
  const std::string program(reinterpret_cast<const char*>(image), kKestromMbrProgramSize);
  EXPECT_NE(program.find("MBR Error "), std::string::npos);
  EXPECT_NE(program.find("boot from floppy"), std::string::npos);
}

// A boot sector that prints "kestrom probe <mark> drive <DL in hex>" to the
// first serial port and ends the emulator through its exit port.
const char kProbeSource[] = R"(
        bits    16
        org     0x7C00
        cli
        xor     ax, ax
        mov     ds, ax
        mov     bl, dl
        mov     si, msg
.next:  lodsb
        test    al, al
        jz      .drive
        mov     dx, 0x3F8
        out     dx, al
        jmp     .next
.drive: mov     al, bl
        shr     al, 4
        call    hex
        mov     al, bl
        and     al, 15
        call    hex
        mov     al, 10
        mov     dx, 0x3F8
        out     dx, al
        mov     al, 0x10
        out     0xF4, al
.halt:  hlt
        jmp     .halt
hex:    add     al, '0'
        cmp     al, '9'
        jbe     .out
        add     al, 7
.out:   mov     dx, 0x3F8
        out     dx, al
        ret
msg:    db      "kestrom probe ", MARK, " drive ", 0
        times   510 - ($ - $$) db 0
        dw      0xAA55
)";

class Boots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"qemu-system-x86_64", "nasm", "sfdisk"}), "");
    ASSERT_EQ(Testing::RunShell("qemu-system-x86_64 -version >/dev/null 2>&1"), 0)
        << "qemu-system-x86_64 does not run here";
    std::ofstream(dir.Join("probe.asm")) << kProbeSource;
  }

  std::vector<unsigned char> Probe(char mark) {
    const std::string out = dir.Join(std::string("probe") + mark + ".bin");
    const std::string cmd = "nasm -f bin -DMARK=\"'" + std::string(1, mark) + "'\" -o '" + out + "' '" +
                            dir.Join("probe.asm") + "'";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return ReadFile(out, 0, 512);
  }

  std::string Disk(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 8M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  // What the emulated PC prints on its serial port when it boots the disks
  // in order (the first is BIOS drive 0x80).
  std::string Boot(const std::vector<std::string>& disks) {
    std::string cmd = "timeout 60 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 16 "
                      "-device isa-debug-exit,iobase=0xf4,iosize=0x04";
    for (const std::string& d : disks) cmd += " -drive file='" + d + "',format=raw,if=ide";
    return Capture(cmd + " </dev/null 2>&1");
  }

  // The program with an own record that points at sector on drive.
  static std::vector<unsigned char> WithPointer(unsigned int sector, unsigned char drive) {
    std::vector<unsigned char> image(512);
    std::memcpy(image.data(), KestromMbrProgram(), image.size());
    unsigned char* r = image.data() + kMbrOwnRecordOffset;
    Common::StoreLE32(&r[0], static_cast<std::uint32_t>(sector));
    r[8] = drive;
    r[12] = kMbrOwnRecordSize;
    unsigned char sum = 0;
    for (unsigned int i = 0; i < kMbrOwnRecordSize; ++i) sum = static_cast<unsigned char>(sum + r[i]);
    r[11] = static_cast<unsigned char>(0x100 - sum);
    return image;
  }

  Testing::TempDir dir;
};

TEST_F(Boots, ActivePartitionWithoutPointer) {
  const std::string path = Disk("a.img", "label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, "
                                         "type=83, bootable\\n");
  WriteFile(path, 8192 * 512, Probe('A'));
  WriteFile(path, 2048 * 512, Probe('X'));
  const std::vector<unsigned char> table = ReadFile(path, 440, 72);
  {
    Testing::ClassicImageDisk disk(path);
    ASSERT_TRUE(WriteMbrEx(KestromMbrProgram(), &disk, 0, 0));
  }
  EXPECT_EQ(ReadFile(path, 0, kKestromMbrProgramSize),
            std::vector<unsigned char>(KestromMbrProgram(), KestromMbrProgram() + kKestromMbrProgramSize));
  EXPECT_EQ(ReadFile(path, 440, 72), table);
  EXPECT_NE(Boot({path}).find("kestrom probe A drive 80"), std::string::npos);
}

TEST_F(Boots, PointerOnTheSameDisk) {
  const std::string path = Disk("p.img", "label: dos\\nstart=2048, size=4096, type=83, bootable\\n");
  WriteFile(path, 2048 * 512, Probe('A'));
  WriteFile(path, 7000 * 512, Probe('B'));
  {
    Testing::ClassicImageDisk disk(path);
    ASSERT_TRUE(WriteMbrEx(WithPointer(7000, 0x80).data(), &disk, kWriteMbrOwnRecord, 0));
  }
  EXPECT_NE(Boot({path}).find("kestrom probe B drive 80"), std::string::npos);

  // A record whose check byte does not add up is not followed.
  std::vector<unsigned char> record = ReadFile(path, kMbrOwnRecordOffset, kMbrOwnRecordSize);
  record[11] ^= 1;
  WriteFile(path, kMbrOwnRecordOffset, record);
  EXPECT_NE(Boot({path}).find("kestrom probe A drive 80"), std::string::npos);
}

TEST_F(Boots, PointerToASecondDrive) {
  const std::string first = Disk("first.img", "label: dos\\nstart=2048, size=4096, type=83, bootable\\n");
  const std::string second = Disk("second.img", "label: dos\\nstart=2048, size=4096, type=83\\n");
  WriteFile(first, 2048 * 512, Probe('A'));
  WriteFile(second, 4096 * 512, Probe('C'));
  {
    Testing::ClassicImageDisk disk(first);
    ASSERT_TRUE(WriteMbrEx(WithPointer(4096, 0x81).data(), &disk, kWriteMbrOwnRecord, 0));
  }
  EXPECT_NE(Boot({first, second}).find("kestrom probe C drive 81"), std::string::npos);
}

TEST_F(Boots, PointerSetThroughTheModel) {
  const std::string first = Disk("m1.img", "label: dos\\nstart=2048, size=4096, type=83, bootable\\n");
  const std::string second = Disk("m2.img", "label: dos\\nstart=2048, size=8192, type=83\\n");
  WriteFile(first, 2048 * 512, Probe('A'));
  WriteFile(second, 6000 * 512, Probe('D'));
  {
    Testing::ClassicTestComputer computer({first, second});
    adv_boot_ext record;
    record.disk = computer.Disk(1);
    record.sector = 6000;
    record.drive = 0x81;
    AdvBootSet(record, false, nullptr);
    ASSERT_TRUE(computer.Disk(1)->GetChangeError().IsSuccess());
  }
  EXPECT_NE(Boot({first, second}).find("kestrom probe D drive 81"), std::string::npos);

  // Removed again: the active partition boots.
  {
    Testing::ClassicTestComputer computer({first, second});
    adv_boot_ext fromBoot;
    holder* target = nullptr;
    for (holder* h = computer.Disk(2)->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) target = h;
    ASSERT_NE(target, nullptr);
    AdvBootGet(fromBoot, *target, false);
    ASSERT_EQ(fromBoot.sector, 6000u);
    AdvBootRemove(fromBoot, false);
  }
  EXPECT_NE(Boot({first, second}).find("kestrom probe A drive 80"), std::string::npos);
}

}  // namespace
