// A FAT partition backed up by the image builder through its processor and
// restored by the image reader at another place: the fix-up gives it the
// new hidden sectors and geometry and makes its FAT copies equal again.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/scripted_file_filter.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_image_restore_test {

using resizer::BackupImageReader;

constexpr unsigned long long kFrom = 2048;
constexpr unsigned long long kTo = 6144;

std::unique_ptr<BackupImageReader> BackUp(const std::string& src, unsigned long long first, unsigned long long sectors,
                                          int bits, const FATTest::Geometry& g, unsigned int& item,
                                          BackupFileFilter* filter = nullptr) {
  FATTest::BackupOptions options;
  options.first = first;
  options.filter = filter;
  const std::string archive = FATTest::BackUp(src, bits, sectors, g, options);
  if (archive.empty()) return nullptr;
  return FATTest::OpenArchive(archive, item);
}

// Restores the partition at kTo of `target`; the restored parameters.
PartitionParameters RestoreAt(BackupImageReader& reader, unsigned int item, const std::string& target,
                              unsigned long long sectors) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(target);
  EXPECT_TRUE(disk);
  PartitionParameters t;
  if (!disk) return t;
  t.Disk = disk.get();
  t.SectorSize = 512;
  t.FirstSector = kTo;
  t.Size = sectors;
  FormatParameters f;
  f.ExtPartitionStart = 2048;
  const Common::Error e = reader.RestorePartition(item, t, f);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  t.Disk = nullptr;
  return t;
}

class FATImageRestoreTest : public ::testing::TestWithParam<int> {
 protected:
  FATImageRestoreTest() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
  static unsigned int SizeKiB(int bits) { return bits == 32 ? 65536 : bits == 16 ? 16384 : 2048; }
  // A populated volume of the width's size.
  static std::string PopulatedVolume(const Testing::TempDir& dir, int bits) {
    const std::string volume =
        FATTest::MakeImage(dir, "v.img", FATTest::Layout{bits, 512, bits == 16 ? 4u : 1u, 2, SizeKiB(bits)});
    FATTest::Populate(dir, volume);
    return volume;
  }
};

TEST_P(FATImageRestoreTest, RestoredAtAnotherPlaceIsFixedForIt) {
  const int bits = GetParam();
  Testing::TempDir dir;
  const unsigned int sizeKiB = SizeKiB(bits);
  const unsigned long long sectors = sizeKiB * 2ull;
  const std::string volume = PopulatedVolume(dir, bits);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  // The second FAT copy disagrees in the entry of a free cluster.
  const unsigned int stray = static_cast<unsigned int>((g.total - g.dataStart) / g.clusterSectors);
  FATTest::WriteFATEntry(volume, g, bits, 1, stray, bits == 32 ? 0x0FFFFFFF : bits == 16 ? 0xFFFF : 0xFFF);
  ASSERT_NE(FATTest::FsckStatus(volume), 0);
  const std::string src = dir.Join("src.img"), target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sizeKiB + 2048) + "K '" + src + "' && dd if='" +
                              volume + "' of='" + src + "' bs=1M oflag=seek_bytes seek=$((" + std::to_string(kFrom) +
                              " * 512)) conv=notrunc status=none && truncate -s " + std::to_string(sizeKiB + 4096) + "K '" +
                              target + "'"),
            0);

  unsigned int item = ~0u;
  std::unique_ptr<BackupImageReader> reader = BackUp(src, kFrom, sectors, bits, g, item);
  ASSERT_TRUE(reader);
  const PartitionParameters t = RestoreAt(*reader, item, target, sectors);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(static_cast<int>(t.FSType), bits == 32 ? 13 : 12);
  const std::string at = "'" + target + "@@" + std::to_string(kTo * 512) + "'";
  auto minfo = [&](const char* field) {
    return Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i " + at + " :: | grep '^" + field + "' | tail -1");
  };
  EXPECT_EQ(minfo("hidden sectors"), "hidden sectors: " + std::to_string(kTo - 2048) + "\n");
  EXPECT_EQ(minfo("sectors per track"), "sectors per track: 63\n");
  EXPECT_EQ(minfo("heads"), "heads: 255\n");

  const std::string restored = dir.Join("r.img");
  ASSERT_EQ(Testing::RunShell("dd if='" + target + "' of='" + restored + "' bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(kTo) +
                              " * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none"),
            0);
  const unsigned long long fatBytes = static_cast<unsigned long long>(g.fatSectors) * 512;
  EXPECT_EQ(Testing::RunShell("cmp -s -n " + std::to_string(fatBytes) + " -i " + std::to_string(g.reserved * 512) +
                              ":" + std::to_string(g.reserved * 512 + fatBytes) + " '" + restored + "' '" +
                              restored + "'"),
            0)
      << "FAT copies";
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n '" + restored + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Testing::Capture("fsstat '" + restored + "' | grep -c -- '-> BAD'"), "0\n");
  // The files read back as they were.
  for (const char* path : {"::/Docs/Nested/Deeper/Deepest/A_rather_long_file_name.bin", "::/LAST.BIN",
                           "::/Docs/Nested/file_number_17.dat"}) {
    EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + restored + "' '" + path + "' | md5sum"),
              Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + volume + "' '" + path + "' | md5sum"))
        << path;
  }
}

// The image keeps the active FAT only; read back through the reader, every
// copy reads as the active one, as a restore writes them.
struct ReadBackCase {
  const char* name;
  int bits;
  unsigned int fats;
  bool activeSecond;  // FAT32 with mirroring off and copy 1 active
};

class FATImageReadBackTest : public ::testing::TestWithParam<ReadBackCase> {
 protected:
  FATImageReadBackTest() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
};

TEST_P(FATImageReadBackTest, EveryFATCopyReadsAsTheActiveOne) {
  const ReadBackCase& c = GetParam();
  Testing::TempDir dir;
  const unsigned int sizeKiB = c.bits == 32 ? 65536 : c.bits == 16 ? 16384 : 2048;
  const unsigned long long sectors = sizeKiB * 2ull;
  const std::string volume =
      FATTest::MakeImage(dir, "v.img", FATTest::Layout{c.bits, 512, c.bits == 16 ? 4u : 1u, c.fats, sizeKiB});
  FATTest::Populate(dir, volume);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const unsigned long long fatBytes = static_cast<unsigned long long>(g.fatSectors) * 512;
  if (c.activeSecond) {
    // Copy 1 takes over; copy 0 is left with garbage the image must not
    // show.
    FATTest::PatchLE(volume, 40, 0x81, 2);
    FATTest::PatchLE(volume, 6 * 512 + 40, 0x81, 2);
    ASSERT_EQ(Testing::RunShell("dd if='" + volume + "' of='" + volume + "' bs=512 skip=" + std::to_string(g.reserved) +
                                " seek=" + std::to_string(g.reserved + g.fatSectors) + " count=" +
                                std::to_string(g.fatSectors) + " conv=notrunc status=none && head -c " +
                                std::to_string(fatBytes - 512) + " /dev/urandom | dd of='" + volume +
                                "' bs=512 seek=" + std::to_string(g.reserved + 1) + " conv=notrunc status=none"),
              0);
  }
  const std::string src = dir.Join("src.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sizeKiB + 2048) + "K '" + src + "' && dd if='" + volume +
                              "' of='" + src + "' bs=1M oflag=seek_bytes seek=$((" + std::to_string(kFrom) + " * 512)) conv=notrunc status=none"),
            0);
  unsigned int item = ~0u;
  std::unique_ptr<BackupImageReader> reader = BackUp(src, kFrom, sectors, c.bits, g, item);
  ASSERT_TRUE(reader);
  VirtualPartitionImage* image = nullptr;
  ASSERT_TRUE(reader->GetVirtualPartition(item, image).IsSuccess());
  std::unique_ptr<VirtualPartitionImage> owner(image);
  ASSERT_EQ(image->GetMaxAbsSector() + 1, sectors);
  // In reads that start and end inside the copies.
  std::vector<unsigned char> data(sectors * 512);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + (s * 7 + 13) % 301);
    ASSERT_TRUE(image->IoOp(Fdisk::DiskOpRead, s, data.data() + s * 512, n).IsSuccess()) << s;
    s += n;
  }
  const std::string back = dir.Join("back.img");
  std::ofstream(back, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::size_t active = (g.reserved + (c.activeSecond ? g.fatSectors : 0u)) * 512u;
  const std::vector<unsigned char> stored = Testing::ReadFile(volume, active, fatBytes);
  for (unsigned int copy = 0; copy < g.fats; ++copy) {
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + g.reserved * 512 + copy * fatBytes))
        << "FAT copy " << copy;
  }
  // fsck.fat reads one or two copies only.
  if (c.fats <= 2) {
    int status = -1;
    const std::string fsck = Testing::Capture("fsck.fat -n '" + back + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(fsck.find("FATs differ"), std::string::npos) << fsck;
  }
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + back + "' ::/LAST.BIN | md5sum"),
            Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + volume + "' ::/LAST.BIN | md5sum"));
}

const ReadBackCase kReadBackCases[] = {
    {"fat12", 12, 2, false}, {"fat16_three_copies", 16, 3, false}, {"fat16_one_copy", 16, 1, false},
    {"fat32", 32, 2, false}, {"fat32_copy1_active", 32, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FATImageReadBackTest, ::testing::ValuesIn(kReadBackCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A backup through a file filter stores the kept files only and their
// first clusters as the image's filter; the restore's fix-up removes the
// entries of everything else.
TEST_P(FATImageRestoreTest, AFilteredImageRestoresWhatTheFilterKept) {
  const int bits = GetParam();
  Testing::TempDir dir;
  const unsigned int sizeKiB = SizeKiB(bits);
  const unsigned long long sectors = sizeKiB * 2ull;
  const std::string volume = PopulatedVolume(dir, bits);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const std::string src = dir.Join("src.img"), target = dir.Join("target.img");
  // The target holds junk where the left-out files would go.
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sizeKiB + 2048) + "K '" + src + "' && dd if='" +
                              volume + "' of='" + src + "' bs=1M oflag=seek_bytes seek=$((" + std::to_string(kFrom) +
                              " * 512)) conv=notrunc status=none && head -c " + std::to_string((sizeKiB + 4096) * 1024ull) +
                              " /dev/urandom > '" + target + "'"),
            0);
  Testing::ScriptedFileFilter filter(BackupFileFilter::kIncludeAndAsk);
  filter.Answer("/LAST.BIN", BackupFileFilter::kExclude);
  filter.Answer("/Docs/Nested/Deeper", BackupFileFilter::kExclude);
  filter.Answer("/Docs/readme.txt", BackupFileFilter::kExclude);
  unsigned int item = ~0u;
  std::unique_ptr<BackupImageReader> reader = BackUp(src, kFrom, sectors, bits, g, item, &filter);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(filter.asked.empty());
  (void)RestoreAt(*reader, item, target, sectors);
  ASSERT_FALSE(HasFailure());
  const std::string restored = dir.Join("r.img");
  ASSERT_EQ(Testing::RunShell("dd if='" + target + "' of='" + restored + "' bs=1M iflag=skip_bytes,count_bytes skip=$((" + std::to_string(kTo) +
                              " * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none"),
            0);
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n '" + restored + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Testing::Capture("fsstat '" + restored + "' | grep -c -- '-> BAD'"), "0\n");
  const std::string listing = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i '" + restored + "' ::");
  // The page file goes too: the builder leaves page files out by default.
  for (const char* gone : {"LAST", "readme.txt", "Deeper", "Deepest", "A_rather_long_file_name.bin", "PAGEFILE"})
    EXPECT_EQ(listing.find(gone), std::string::npos) << gone << "\n" << listing;
  for (const char* path : {"::/Docs/Nested/One.txt", "::/Docs/Nested/file_number_39.dat"}) {
    EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + restored + "' '" + path + "' | md5sum"),
              Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + volume + "' '" + path + "' | md5sum"))
        << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, FATImageRestoreTest, ::testing::Values(12, 16, 32),
                         [](const auto& param) { return "fat" + std::to_string(param.param); });

}  // namespace
