// Boot sectors of restored partitions: the hidden sectors and geometry of a
// moved FAT or NTFS volume, in the boot sector and its backup, checked with
// fsck.fat and ntfsinfo; and the NTFS boot program, written over volumes
// mkntfs made and booted in qemu through the MBR boot program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/boot_code/boot_code.h"
#include "products/kiv/cfg_os/boot_sectors.h"
#include "products/kiv/cfg_os/winboot.h"
#include "testing/boot_model.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"

namespace boot_sectors_test {

std::vector<unsigned char> ReadBytes(const std::string& path, unsigned long long at, size_t size) {
  std::vector<unsigned char> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

void WriteBytes(const std::string& path, unsigned long long at, const unsigned char* data, size_t size) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string Md5(const std::string& path) { return Testing::Capture("md5sum < '" + path + "'"); }

// The fields the BIOS boot code reads: hidden sectors, sectors per track,
// heads.
struct Bios {
  unsigned int hidden, spt, heads;
  bool operator==(const Bios&) const = default;
};
Bios BiosOf(const std::vector<unsigned char>& s) {
  return {Common::LoadLE32(s.data() + 0x1C), Common::LoadLE16(s.data() + 0x18), Common::LoadLE16(s.data() + 0x1A)};
}

class BootSectors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "fsck.fat", "mkntfs", "ntfsinfo", "ntfsfix", "ntfscp",
                                        "md5sum", "truncate", "dd"}),
              "");
  }

  // A disk image of `sectors` with the volume image copied in at `begin`.
  std::string DiskWith(const std::string& volume, unsigned long long begin, unsigned long long sectors,
                       unsigned int sectorSize = 512) {
    const std::string disk = dir.Join("disk.img");
    const std::string cmd = "rm -f '" + disk + "' && truncate -s " + std::to_string(sectors * sectorSize) + " '" +
                            disk + "' && dd if='" + volume + "' of='" + disk + "' bs=" +
                            std::to_string(sectorSize) + " seek=" + std::to_string(begin) +
                            " conv=notrunc,sparse status=none";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return disk;
  }

  // One emulated computer, one MBR disk (BIOS 0x80, geometry 255/63) with
  // one partition over the volume.
  void Model(const std::string& disk, unsigned long long sectors, unsigned long long begin,
             unsigned long long size, int fs, unsigned int sectorSize = 512, unsigned int biosNumber = 0x80) {
    // A new model each time: the old one keeps its image files open.
    model = Testing::BootModel();
    Testing::BootModelDisk d;
    d.id = 1;
    d.image = disk;
    d.sectors = sectors;
    d.sectorSize = sectorSize;
    d.biosNumber = biosNumber;
    Testing::BootModelPartition p;
    p.id = 2;
    p.begin = begin;
    p.size = size;
    p.fs = fs;
    p.active = true;
    p.partitionType = fs == 10 ? 0x07 : 0x0C;
    p.extents.push_back({0, begin, size});
    d.partitions.push_back(p);
    Testing::BootModelComputer c;
    c.id = 3;
    c.disks.push_back(d);
    model.Computers().push_back(c);
  }

  std::string Volume(const std::string& name) { return dir.Join(name); }

  Testing::TempDir dir;
  Testing::BootModel model;
};

TEST_F(BootSectors, MovedFat32GetsPlaceAndGeometryInBothCopies) {
  const std::string vol = Volume("fat.img");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -F 32 -s 1 -h 2048 -S 512 -C '" + vol + "' 34000 >/dev/null 2>&1"), 0);
  const unsigned long long size = 34000 * 2;
  const unsigned long long total = size + 63 + 2048;
  const std::string disk = DiskWith(vol, 63, total);
  Model(disk, total, 63, size, 13);
  const unsigned long long at = 63 * 512ull;
  ASSERT_EQ(BiosOf(ReadBytes(disk, at, 512)).hidden, 2048u);

  kiv::boot_restore_impl restore;
  std::unique_ptr<kiv::partition_info> partition = model.Partition(0, 0, 0);
  ASSERT_FALSE(restore.FixRetainedBootSector(*partition).Failed());
  EXPECT_EQ(BiosOf(ReadBytes(disk, at, 512)), (Bios{63, 63, 255}));
  EXPECT_EQ(BiosOf(ReadBytes(disk, at + 6 * 512, 512)), (Bios{63, 63, 255})) << "BkBootSec";

  // fsck.fat compares the boot sector with its backup.
  ASSERT_EQ(Testing::RunShell("dd if='" + disk + "' of='" + vol + "' bs=512 skip=63 count=" + std::to_string(size) +
                              " status=none"),
            0);
  int status = -1;
  const std::string out = Testing::Capture("fsck.fat -n '" + vol + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("differ"), std::string::npos) << out;

  // Run again: everything matches and nothing is written.
  const std::string before = Md5(disk);
  ASSERT_FALSE(restore.FixRetainedBootSector(*partition).Failed());
  EXPECT_EQ(Md5(disk), before);
}

TEST_F(BootSectors, MovedNtfsGetsPlaceInSectorZeroAndTheLastSector) {
  const std::string vol = Volume("ntfs.img");
  const unsigned long long size = 16384;
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(size * 512) + " '" + vol + "' && mkntfs -F -Q -q -s 512 -p 2048 -H 16 -S 32 '" +
                              vol + "' >/dev/null 2>&1"),
            0);
  const unsigned long long total = size + 63 + 100;
  const std::string disk = DiskWith(vol, 63, total);
  Model(disk, total, 63, size, 10);
  kiv::boot_restore_impl restore;
  std::unique_ptr<kiv::partition_info> partition = model.Partition(0, 0, 0);
  ASSERT_FALSE(restore.FixRetainedBootSector(*partition).Failed());
  const unsigned long long at = 63 * 512ull;
  EXPECT_EQ(BiosOf(ReadBytes(disk, at, 512)), (Bios{63, 63, 255}));
  EXPECT_EQ(BiosOf(ReadBytes(disk, at + (size - 1) * 512, 512)), (Bios{63, 63, 255})) << "the backup";

  ASSERT_EQ(Testing::RunShell("dd if='" + disk + "' of='" + vol + "' bs=512 skip=63 count=" + std::to_string(size) +
                              " status=none"),
            0);
  int status = -1;
  const std::string out = Testing::Capture("ntfsinfo -m '" + vol + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string before = Md5(disk);
  ASSERT_FALSE(restore.FixRetainedBootSector(*partition).Failed());
  EXPECT_EQ(Md5(disk), before);
}

TEST_F(BootSectors, AWrongHeadCountAloneIsMendedAndOtherDisksAreLeft) {
  const std::string vol = Volume("fat.img");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -F 32 -s 1 -h 63 -g 16/63 -S 512 -C '" + vol + "' 34000 >/dev/null 2>&1"), 0);
  const unsigned long long size = 34000 * 2;
  const std::string disk = DiskWith(vol, 63, size + 63);
  {
    Model(disk, size + 63, 63, size, 13, 512, 0x100);
    kiv::boot_restore_impl restore;
    const std::string before = Md5(disk);
    ASSERT_FALSE(restore.FixRetainedBootSector(*model.Partition(0, 0, 0)).Failed());
    EXPECT_EQ(Md5(disk), before) << "a disk without a BIOS number below 256 is not touched";
  }
  Model(disk, size + 63, 63, size, 13);
  kiv::boot_restore_impl restore;
  ASSERT_FALSE(restore.FixRetainedBootSector(*model.Partition(0, 0, 0)).Failed());
  EXPECT_EQ(BiosOf(ReadBytes(disk, 63 * 512, 512)), (Bios{63, 63, 255}));
  EXPECT_EQ(BiosOf(ReadBytes(disk, 69 * 512, 512)), (Bios{63, 63, 255}));
}

TEST(NtfsBootProgram, ImageHasItsFixedParts) {
  const unsigned char* image = kiv::NtfsBootProgram();
  EXPECT_EQ(image[0], 0xEB);
  EXPECT_EQ(image[1], 0x52);
  EXPECT_EQ(image[2], 0x90);
  EXPECT_EQ(std::memcmp(image + 3, "NTFS    ", 8), 0);
  EXPECT_EQ(image[510], 0x55);
  EXPECT_EQ(image[511], 0xAA);
  const std::string program(reinterpret_cast<const char*>(image), kiv::kNtfsBootProgramSize);
  for (const char* text : {"A disk read error occurred", "BOOTMGR is missing", "BOOTMGR is compressed",
                           "Press Ctrl+Alt+Del to restart"})
    EXPECT_NE(program.find(text), std::string::npos) << text;
}

TEST_F(BootSectors, BootProgramKeepsTheParameterBlock) {
  struct Case {
    unsigned int sectorSize;
    unsigned int written;
  };
  for (const Case c : {Case{512, 8}, Case{4096, 1}}) {
    SCOPED_TRACE(c.sectorSize);
    const std::string vol = Volume("ntfs.img");
    const unsigned long long bytes = 16ull << 20;
    const unsigned long long size = bytes / c.sectorSize;
    ASSERT_EQ(Testing::RunShell("rm -f '" + vol + "' && truncate -s " + std::to_string(bytes) + " '" + vol +
                                "' && mkntfs -F -Q -q -s " + std::to_string(c.sectorSize) + " -p 2048 '" + vol +
                                "' >/dev/null 2>&1"),
              0);
    const std::vector<unsigned char> own = ReadBytes(vol, 0, 8192);
    const std::string disk = DiskWith(vol, 2048 * 512 / c.sectorSize, size + 4096 / c.sectorSize * 256,
                                      c.sectorSize);
    Model(disk, size + 4096 / c.sectorSize * 256, 2048 * 512 / c.sectorSize, size, 10, c.sectorSize);
    model.State().Partition(0, 0, 0).bootSectors = 16;
    ASSERT_FALSE(kiv::SetBootManagerBootSector(*model.Partition(0, 0, 0)).Failed());
    const std::vector<unsigned char> now = ReadBytes(disk, 2048ull * 512, 8192);
    EXPECT_EQ(std::memcmp(now.data() + 3, own.data() + 3, 81), 0);
    EXPECT_EQ(std::memcmp(now.data(), kiv::NtfsBootProgram(), 3), 0);
    EXPECT_EQ(std::memcmp(now.data() + 84, kiv::NtfsBootProgram() + 84, kiv::kNtfsBootProgramSize - 84), 0);
    // Past the written sectors the volume is as mkntfs left it.
    const unsigned int end = c.written * c.sectorSize;
    for (unsigned int i = kiv::kNtfsBootProgramSize; i < end; ++i) ASSERT_EQ(now[i], 0) << i;
    if (end < 8192) {
      EXPECT_EQ(std::memcmp(now.data() + end, own.data() + end, 8192 - end), 0);
    }
    ASSERT_EQ(Testing::RunShell("dd if='" + disk + "' of='" + vol + "' bs=" + std::to_string(c.sectorSize) +
                                " skip=" + std::to_string(2048 * 512 / c.sectorSize) + " count=" +
                                std::to_string(size) + " status=none"),
              0);
    int status = -1;
    const std::string out = Testing::Capture("ntfsfix -n '" + vol + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST_F(BootSectors, BootProgramRefusesWhatItCannotHold) {
  const std::string vol = Volume("fat.img");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -F 32 -s 1 -S 512 -C '" + vol + "' 34000 >/dev/null 2>&1"), 0);
  const std::string disk = DiskWith(vol, 2048, 2048 + 68000);
  Model(disk, 2048 + 68000, 2048, 68000, 13);
  model.State().Partition(0, 0, 0).bootSectors = 32;
  const std::string before = Md5(disk);
  Common::Error e = kiv::SetBootManagerBootSector(*model.Partition(0, 0, 0));
  EXPECT_EQ(e.GetCode(), kiv::kKivBootSector);
  // NTFS with a boot area of fewer than 8 sectors of 512 bytes.
  model.State().Partition(0, 0, 0).fs = 10;
  model.State().Partition(0, 0, 0).bootSectors = 7;
  e = kiv::SetBootManagerBootSector(*model.Partition(0, 0, 0));
  EXPECT_EQ(e.GetCode(), kiv::kKivBootSector);
  EXPECT_EQ(Md5(disk), before);
}

// The emulated PC boots the disk: the MBR program, the NTFS boot program,
// then the file in the volume's root; what it shows and prints comes back.
class BootsNtfs : public BootSectors {
 protected:
  void SetUp() override {
    BootSectors::SetUp();
    ASSERT_EQ(Testing::MissingPrograms({"qemu-system-x86_64", "nasm", "sfdisk", "python3"}), "");
  }

  // testing/bootmgr_stub.asm with `pad` bytes after its program.
  std::string Stub(unsigned int pad) {
    const std::string out = dir.Join("stub" + std::to_string(pad) + ".bin");
    EXPECT_EQ(Testing::RunShell("nasm -f bin -DPAD=" + std::to_string(pad) + " -o '" + out + "' '" +
                                Testing::SourcePath("testing/bootmgr_stub.asm") + "'"),
              0);
    return out;
  }

  // A 24 MiB MBR disk with the MBR program and an active NTFS partition at
  // 2048 that holds `files` (name, local path) copied in with ntfscp, in
  // that order; the partition gets the boot program through the model.
  std::string Disk(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string vol = dir.Join("boot.ntfs");
    const unsigned long long size = 40960;
    std::string cmd = "rm -f '" + vol + "' && truncate -s " + std::to_string(size * 512) + " '" + vol +
                      "' && mkntfs -F -Q -q -s 512 -p 2048 -H 255 -S 63 '" + vol + "' >/dev/null 2>&1";
    for (const auto& [name, path] : files) cmd += " && ntfscp -q '" + vol + "' '" + path + "' '" + name + "'";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    const unsigned long long total = 49152;
    const std::string disk = DiskWith(vol, 2048, total);
    EXPECT_EQ(Testing::RunShell("printf 'label: dos\\nstart=2048, size=40960, type=7, bootable\\n' | sfdisk -q '" +
                                disk + "' >/dev/null 2>&1"),
              0);
    WriteBytes(disk, 0, KestromMbrProgram(), kKestromMbrProgramSize);
    Model(disk, total, 2048, size, 10);
    model.State().Partition(0, 0, 0).bootSectors = 16;
    EXPECT_FALSE(kiv::SetBootManagerBootSector(*model.Partition(0, 0, 0)).Failed());
    return disk;
  }

  std::string Serial(const std::string& disk) {
    return Testing::Capture("timeout 60 qemu-system-x86_64 -display none -serial stdio -no-reboot -m 16 "
                            "-device isa-debug-exit,iobase=0xf4,iosize=0x04 -drive file='" +
                            disk + "',format=raw,if=ide </dev/null 2>&1");
  }

  // The text screen a few seconds after the start, read from video memory.
  std::string Screen(const std::string& disk) {
    const std::string dump = dir.Join("vga.bin");
    Testing::Capture("(sleep 4; echo 'pmemsave 0xb8000 4000 \"" + dump +
                     "\"'; sleep 1; echo quit) | timeout 60 qemu-system-x86_64 -display none -monitor stdio "
                     "-serial null -no-reboot -m 16 -drive file='" + disk + "',format=raw,if=ide 2>&1");
    const std::vector<unsigned char> vga = ReadBytes(dump, 0, 4000);
    std::string text;
    for (size_t i = 0; i < vga.size(); i += 2) text.push_back(static_cast<char>(vga[i]));
    return text;
  }
};

TEST_F(BootsNtfs, StartsBootmgrResidentLargeOrFragmented) {
  EXPECT_NE(Serial(Disk({{"bootmgr", Stub(0)}})).find("kestrom bootmgr stub reached"), std::string::npos)
      << "resident";
  EXPECT_NE(Serial(Disk({{"BOOTMGR", Stub(60000)}})).find("kestrom bootmgr stub reached"), std::string::npos)
      << "in runs";
  // Growing the file past another one splits it into runs.
  const std::string disk = Disk({{"bootmgr", Stub(8000)}, {"other", Stub(8000)}, {"bootmgr", Stub(60000)}});
  const std::string runs = Testing::Capture("ntfsinfo -v -F bootmgr '" + dir.Join("boot.ntfs") + "' 2>/dev/null");
  ASSERT_EQ(runs.find("(fragments: 1)"), std::string::npos) << runs;
  ASSERT_NE(runs.find("(fragments: "), std::string::npos) << runs;
  EXPECT_NE(Serial(disk).find("kestrom bootmgr stub reached"), std::string::npos) << "fragmented";
  // NTLDR when there is no BOOTMGR.
  EXPECT_NE(Serial(Disk({{"ntldr", Stub(3000)}})).find("kestrom bootmgr stub reached"), std::string::npos)
      << "NTLDR";
}

TEST_F(BootsNtfs, WithoutBootmgrTheScreenSaysSo) {
  const std::string screen = Screen(Disk({{"other.txt", Stub(0)}}));
  EXPECT_NE(screen.find("BOOTMGR is missing"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press Ctrl+Alt+Del to restart"), std::string::npos) << screen;
}

// Sets the compressed flag of the unnamed $DATA of `name` in the volume's
// MFT, as ntfs-3g's tools cannot make a compressed file without a mount.
void MarkCompressed(const std::string& volume, const std::string& name) {
  const std::string script = R"(
import struct, sys
vol, name = sys.argv[1], sys.argv[2].encode('utf-16le')
f = open(vol, 'r+b')
b = f.read(512)
bps = struct.unpack_from('<H', b, 11)[0]
spc = b[13]
mft = struct.unpack_from('<Q', b, 0x30)[0]
code = struct.unpack_from('<b', b, 0x40)[0]
size = 2 ** -code if code < 0 else code * spc * bps
base = mft * spc * bps
for i in range(16, 256):
    f.seek(base + i * size)
    raw = bytearray(f.read(size))
    if raw[:4] != b'FILE':
        continue
    usa, n = struct.unpack_from('<HH', raw, 4)
    fixed = bytearray(raw)
    for k in range(1, n):
        fixed[k * 512 - 2:k * 512] = raw[usa + 2 * k:usa + 2 * k + 2]
    if name not in fixed:
        continue
    a = struct.unpack_from('<H', fixed, 0x14)[0]
    while a + 8 <= size:
        kind, length = struct.unpack_from('<II', fixed, a)
        if kind == 0xFFFFFFFF or length == 0:
            break
        if kind == 0x80 and fixed[a + 9] == 0 and (a + 0x0C) % 512 < 510:
            raw[a + 0x0C] |= 1
            f.seek(base + i * size)
            f.write(raw)
            sys.exit(0)
        a += length
sys.exit(1)
)";
  std::ofstream(volume + ".py") << script;
  EXPECT_EQ(Testing::RunShell("python3 '" + volume + ".py' '" + volume + "' '" + name + "'"), 0);
  std::remove((volume + ".py").c_str());
}

TEST_F(BootsNtfs, ACompressedBootmgrIsRefusedOnTheScreen) {
  const std::string disk = Disk({{"bootmgr", Stub(6000)}});
  const std::string vol = dir.Join("boot.ntfs");
  ASSERT_EQ(Testing::RunShell("dd if='" + disk + "' of='" + vol + "' bs=512 skip=2048 count=40960 status=none"), 0);
  MarkCompressed(vol, "bootmgr");
  ASSERT_EQ(Testing::RunShell("dd if='" + vol + "' of='" + disk + "' bs=512 seek=2048 conv=notrunc status=none"), 0);
  const std::string screen = Screen(disk);
  EXPECT_NE(screen.find("BOOTMGR is compressed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press Ctrl+Alt+Del to restart"), std::string::npos) << screen;
}

}  // namespace
