// A FAT partition in a deduplicating (hybrid) image, read back through a
// virtual partition: its chunks are the processor's own addresses, not
// sectors, so the partition reads as the volume a restore of the image at
// the partition's place writes, byte for byte, and the tools judge it as
// they judge the original.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "resizer/backup/image_reader.h"
#include "resizer/backup/image_stream.h"
#include "resizer/factory.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fat_hybrid_read_back_test {

using resizer::BackupImageReader;

constexpr unsigned long long kFrom = 2048;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Bytes the allocator has handed out and not taken back.
unsigned long long HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The bytes in which two rebuilds of one image differ (cmp -l), less those
// of the volume label's entry that date it: the copy stamps that entry
// with the time it writes it, which two rebuilds a second apart differ in.
std::string DifferencesBeyondTheLabelsTime(const std::string& a, const std::string& b) {
  const std::vector<unsigned char> bytes = Testing::ReadFile(a, 0, static_cast<std::size_t>(std::filesystem::file_size(a)));
  std::istringstream lines(Testing::Capture("cmp -l " + Quote(a) + " " + Quote(b) + " 2>&1"));
  std::string out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned long long at = 0;
    if (!(fields >> at) || at == 0 || at > bytes.size()) {
      out += line + "\n";
      continue;
    }
    const unsigned long long offset = at - 1;
    const unsigned long long entry = offset - offset % 32;
    const unsigned long long field = offset % 32;
    const bool dated = (field >= 14 && field < 20) || (field >= 22 && field < 26);
    if (!(dated && bytes[entry + 11] == 0x08)) out += line + "\n";
  }
  return out;
}

struct HybridCase {
  const char* name;
  int bits;
  unsigned int clusterSectors;
  unsigned int N;  // clusters per chunk
  unsigned int sizeKiB;
};

class FATHybridReadBack : public ::testing::TestWithParam<HybridCase> {
 protected:
  FATHybridReadBack() {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
  }
};

TEST_P(FATHybridReadBack, ReadsAsItsRestoreAtThePartitionsPlace) {
  const HybridCase& c = GetParam();
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "fsck.fat", "cmp"}), "");
  Testing::TempDir dir;
  const std::string volume =
      FATTest::MakeImage(dir, "v.img", FATTest::Layout{c.bits, 512, c.clusterSectors, 2, c.sizeKiB});
  FATTest::Populate(dir, volume);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const unsigned long long sectors = c.sizeKiB * 2ull;
  // The partition lies at kFrom of its disk; the restore goes to a disk of
  // the same size at the same place.
  const std::string src = dir.Join("src.img"), target = dir.Join("target.img");
  const std::string diskSize = std::to_string(c.sizeKiB + 2048) + "K ";
  ASSERT_EQ(Testing::RunShell("truncate -s " + diskSize + Quote(src) + " && dd if=" + Quote(volume) + " of=" +
                              Quote(src) + " bs=1M oflag=seek_bytes seek=$((" + std::to_string(kFrom) +
                              " * 512)) conv=notrunc status=none && truncate -s " + diskSize + Quote(target)),
            0);
  FATTest::BackupOptions options;
  options.first = kFrom;
  options.chunkClusters = c.N;
  const std::string archive = FATTest::BackUp(src, c.bits, sectors, g, options);
  ASSERT_FALSE(archive.empty());
  unsigned int item = ~0u;
  std::unique_ptr<BackupImageReader> reader = FATTest::OpenArchive(archive, item);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->IsHybridBackup());

  {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(target);
    ASSERT_TRUE(disk);
    PartitionParameters t;
    t.Disk = disk.get();
    t.SectorSize = 512;
    t.FirstSector = kFrom;
    t.Size = sectors;
    const Common::Error e = reader->RestorePartition(item, t, FormatParameters());
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  const std::string restored = dir.Join("restored.img");
  ASSERT_EQ(Testing::RunShell("dd if=" + Quote(target) + " of=" + Quote(restored) + " bs=1M iflag=skip_bytes,count_bytes skip=$((" +
                              std::to_string(kFrom) + " * 512)) count=$((" + std::to_string(sectors) + " * 512)) status=none"),
            0);

  VirtualPartitionImage* image = nullptr;
  const Common::Error opened = reader->GetVirtualPartition(item, image);
  ASSERT_TRUE(opened.IsSuccess()) << std::hex << opened.GetCode() << " " << ResizerTest::TextOf(opened);
  std::unique_ptr<VirtualPartitionImage> owner(image);
  ASSERT_EQ(image->GetMaxAbsSector() + 1, sectors);
  // In reads of many lengths, that start and end anywhere.
  std::vector<unsigned char> data(sectors * 512);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + (s * 7 + 13) % 301);
    const Common::Error e = image->IoOp(Fdisk::DiskOpRead, s, data.data() + s * 512, n);
    ASSERT_TRUE(e.IsSuccess()) << s << " " << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    s += n;
  }
  // Nothing past the partition, and no writes.
  std::vector<unsigned char> one(512);
  EXPECT_TRUE(image->IoOp(Fdisk::DiskOpRead, sectors, one.data(), 1).Failed());
  EXPECT_TRUE(image->IoOp(Fdisk::DiskOpRead, sectors - 1, one.data(), 2).Failed());
  EXPECT_TRUE(image->IoOp(Fdisk::DiskOpWrite, 0, one.data(), 1).Failed());
  // The stream behind it still answers for the chunks.
  auto* safe = dynamic_cast<resizer::SafeImageStream*>(image);
  ASSERT_NE(safe, nullptr);
  EXPECT_TRUE(safe->Stream().CustomAddressing());
  EXPECT_GT(safe->Stream().GetChunkCount(), 0u);

  // A stored chunk that no longer decodes fails the opening, naming its
  // damage, never a partition with other bytes.
  {
    resizer::ImageStream& stream = safe->Stream();
    unsigned long long largest = 0;
    for (unsigned long long i = 1; i < stream.GetChunkCount(); ++i)
      if (stream.GetChunkSize(i) > stream.GetChunkSize(largest)) largest = i;
    std::string damaged = archive;
    damaged[stream.GetChunkOffset(largest) + stream.GetChunkSize(largest) / 2] ^= 0x5A;
    unsigned int again = ~0u;
    std::unique_ptr<BackupImageReader> other = FATTest::OpenArchive(damaged, again);
    ASSERT_TRUE(other);
    VirtualPartitionImage* none = nullptr;
    const Common::Error e = other->GetVirtualPartition(again, none);
    std::unique_ptr<VirtualPartitionImage> noneOwner(none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(e.GetCode(), 0x70020u) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    EXPECT_EQ(e.GetNumber("image"), again) << ResizerTest::TextOf(e);
  }

  const std::string back = dir.Join("back.img");
  std::ofstream(back, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(DifferencesBeyondTheLabelsTime(restored, back), "");
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Quote(back) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  // The files as they were, the page file left out as the image leaves it.
  for (const char* path : {"::/Docs/Nested/Deeper/Deepest/A_rather_long_file_name.bin", "::/LAST.BIN",
                           "::/Docs/Nested/file_number_17.dat"}) {
    EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(back) + " '" + path + "' | md5sum"),
              Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(volume) + " '" + path + "' | md5sum"))
        << path;
  }
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(back) + " ::/ | grep -c PAGEFILE"), "0\n");
  // Hidden sectors: the partition's place.
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(back) + " :: | grep '^hidden sectors'"),
            "hidden sectors: " + std::to_string(kFrom) + "\n");
}

const HybridCase kCases[] = {
    {"fat12_1x4", 12, 1, 4, 2048},
    {"fat16_4x4", 16, 4, 4, 16384},
    {"fat32_1x16", 32, 1, 16, 65536},
};

// A volume that is mostly file data: while it is open, its read-back holds
// the structures the rebuild made, not the data, which is read from the
// stored chunks again as it is asked for.
TEST(FATHybridReadBackMemory, AnOpenPartitionHoldsItsStructuresNotItsData) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "mtype", "fsck.fat", "md5sum"}), "");
  Testing::TempDir dir;
  constexpr unsigned int kSizeKiB = 65536;
  constexpr unsigned long long kDataBytes = 48ull << 20;
  const std::string volume = FATTest::MakeImage(dir, "v.img", FATTest::Layout{32, 512, 1, 2, kSizeKiB});
  const std::string data = dir.Join("data.bin");
  ASSERT_EQ(Testing::RunShell("head -c " + std::to_string(kDataBytes) + " /dev/urandom > " + Quote(data) +
                              " && MTOOLS_SKIP_CHECK=1 mmd -i " + Quote(volume) + " ::/d && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                              Quote(volume) + " " + Quote(data) + " ::/d/DATA.BIN"),
            0);
  const FATTest::Geometry g = FATTest::ReadGeometry(volume);
  const unsigned long long sectors = kSizeKiB * 2ull;
  FATTest::BackupOptions options;
  options.chunkClusters = 16;
  const std::string archive = FATTest::BackUp(volume, 32, sectors, g, options);
  ASSERT_FALSE(archive.empty());
  unsigned int item = ~0u;
  std::unique_ptr<BackupImageReader> reader = FATTest::OpenArchive(archive, item);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->IsHybridBackup());

  const unsigned long long before = HeapInUse();
  VirtualPartitionImage* image = nullptr;
  const Common::Error opened = reader->GetVirtualPartition(item, image);
  ASSERT_TRUE(opened.IsSuccess()) << std::hex << opened.GetCode() << " " << ResizerTest::TextOf(opened);
  std::unique_ptr<VirtualPartitionImage> owner(image);
  const unsigned long long open = HeapInUse();
  const unsigned long long grown = open > before ? open - before : 0;
  EXPECT_LT(grown, kDataBytes / 4) << grown << " bytes held by the open partition";

  // What it reads is still the volume, its data included.
  const std::string back = dir.Join("back.img");
  {
    std::ofstream out(back, std::ios::binary);
    std::vector<unsigned char> piece(2048 * 512);
    for (unsigned long long s = 0; s < sectors; s += 2048) {
      const unsigned long long n = std::min<unsigned long long>(2048, sectors - s);
      const Common::Error e = image->IoOp(Fdisk::DiskOpRead, s, piece.data(), n);
      ASSERT_TRUE(e.IsSuccess()) << s << " " << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n * 512));
    }
  }
  int status = -1;
  const std::string fsck = Testing::Capture("fsck.fat -n " + Quote(back) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fsck;
  EXPECT_EQ(Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(back) + " ::/d/DATA.BIN | md5sum"),
            Testing::Capture("md5sum < " + Quote(data)));
  // Reading it all held no more than opening it did.
  const unsigned long long read = HeapInUse();
  EXPECT_LT(read > before ? read - before : 0, kDataBytes / 4);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FATHybridReadBack, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
