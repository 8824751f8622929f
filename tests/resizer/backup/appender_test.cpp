// Points in time appended to archives and taken out of them: what each
// point reads back as, which earlier partition a new one continues, what the
// file keeps of a failed append or removal, and which archive bytes a removal
// hands back.

#include "resizer/backup/image_appender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backup/crypt/recover.h"
#include "common/text.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/job_queue.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/error_text.h"

namespace {

using Processor = Testing::TestProcessor<14>;
using resizer::BackupImageAppender;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

struct RawProcessor {
  RawProcessor() { EnableNONE(); }
};

PartitionParameters Partition(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long size, int type,
                              unsigned int blockSectors) {
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = 512;
  p.FirstSector = first;
  p.Size = size;
  for (unsigned long long& r : p.RecordedSectors) r = first;
  p.FSType = static_cast<fs_type>(type);
  p.BlockSize = blockSectors;
  p.FSSize = size;
  p.BlockCount = size / blockSectors;
  return p;
}

std::string Text(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "%x ", e.GetCode());
  return code + ResizerTest::TextOf(e);
}

std::vector<unsigned char> Sectors(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count) {
  std::vector<unsigned char> bytes(count * 512);
  EXPECT_FALSE(disk.IoOp(Fdisk::DiskOpRead, first, bytes.data(), count).Failed());
  return bytes;
}

// Partition 1 (blocks through the test processor) and partition 2 (every
// sector) of a disk held in memory.
constexpr unsigned long long kFirst1 = 2048;
constexpr unsigned long long kSize1 = 3000;
constexpr unsigned int kBlock = 8;
constexpr unsigned long long kBlocks = kSize1 / kBlock;
constexpr unsigned long long kFirst2 = 5048;
constexpr unsigned long long kSize2 = 1500;

struct Source {
  Testing::MemoryDisk disk{8192};
  std::vector<bool> used = std::vector<bool>(kBlocks, false);

  explicit Source(unsigned int seed) {
    std::mt19937 random(seed);
    for (unsigned char& b : disk.Data()) b = static_cast<unsigned char>(random());
    for (unsigned long long j = 0; j < kBlocks; ++j) used[j] = (j * 7 % 5) < 2 || j % 97 == 3;
  }
  // New bytes over sectors [first, first + count) of the disk.
  void Change(unsigned long long first, unsigned long long count, unsigned int seed) {
    std::mt19937 random(seed);
    for (unsigned long long i = first * 512; i < (first + count) * 512; ++i)
      disk.Data()[i] = static_cast<unsigned char>(random());
  }
  // Partition 1 as an image of it reads: used blocks, zeros elsewhere.
  std::vector<unsigned char> Blocks() {
    std::vector<unsigned char> image(kSize1 * 512, 0);
    for (unsigned long long j = 0; j < kBlocks; ++j)
      if (used[j]) std::memcpy(image.data() + j * kBlock * 512, disk.Sector(kFirst1 + j * kBlock), kBlock * 512);
    return image;
  }
  std::vector<unsigned char> Raw() { return Sectors(disk, kFirst2, kSize2); }
};

struct PointOptions {
  unsigned int type = 2;
  unsigned int chunk = 16384;
  compression_algorithm compression = compression_fast;
  bool volatile* cancel = nullptr;
  Fdisk::SimpleDisk* disk = nullptr;  // default: the source's disk
};

// Registers both partitions and commits.
Common::Error Commit(BackupImageBuilder& builder, Source& source, const PointOptions& o = {}) {
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = kBlock;
  script.blockCount = kBlocks;
  script.used = source.used;
  script.ranges = {0};
  BackupImageBuilderBase::Parameters p;
  builder.GetParameters(p);
  p.backup_type = o.type;
  p.chunk_size = o.chunk;
  p.compression = o.compression;
  builder.SetParameters(p);
  Fdisk::SimpleDisk* disk = o.disk != nullptr ? o.disk : &source.disk;
  ExtraPartitionParameters extra;
  EXPECT_NE(builder.BackupPartition(1, Partition(disk, kFirst1, kSize1, 14, kBlock), extra, false), nullptr);
  EXPECT_NE(builder.BackupPartition(2, Partition(disk, kFirst2, kSize2, 0, 1), extra, false), nullptr);
  return builder.CommitBackup(o.cancel, nullptr, nullptr);
}

std::string NewArchive(Source& source, const PointOptions& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  EXPECT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

std::unique_ptr<BackupImageBuilder> Appender(rio_file* file) {
  BackupImageBuilder* made = nullptr;
  const Common::Error e = BackupImageBuilder::Append(file, made);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return std::unique_ptr<BackupImageBuilder>(made);
}

// Appends one point to `archive`; returns the new bytes.
std::string Append(const std::string& archive, Source& source, const PointOptions& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  if (!builder) return archive;
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

std::unique_ptr<resizer::BackupImageReader> Open(ri_file* file) {
  resizer::BackupImageReader* reader = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(file, reader);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return std::unique_ptr<resizer::BackupImageReader>(reader);
}

// Every partition of every point, read whole through the reader.
struct StoredPartition {
  unsigned int point;  // 0-based
  unsigned int index;  // item index
  unsigned int parent;
  std::vector<unsigned char> bytes;
};

std::vector<StoredPartition> ReadBack(resizer::BackupImageReader& reader) {
  std::vector<StoredPartition> out;
  int point = -1;
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    if (reader.GetImageType(i) == resizer::kItemPointInTime) ++point;
    if (reader.GetImageType(i) != resizer::kItemPartition) continue;
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    EXPECT_FALSE(reader.GetPartitionImageParameters(i, p, extra, positions).Failed());
    StoredPartition s{static_cast<unsigned int>(point), i, extra.ParentIndex, {}};
    FreeExtraPartitionParameters(extra);
    std::unique_ptr<resizer::ImageStream> stream(reader.OpenStream(positions.map, p.Size));
    s.bytes.resize(p.Size * 512);
    EXPECT_FALSE(stream->IoOp(Fdisk::DiskOpRead, 0, s.bytes.data(), p.Size).Failed());
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StoredPartition> ReadBack(const std::string& archive) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  if (!reader) return {};
  return ReadBack(*reader);
}

// The source as each point saw it: partition 1, then partition 2.
using Expected = std::vector<std::vector<unsigned char>>;

void ExpectPoints(const std::vector<StoredPartition>& stored, const std::vector<Expected>& points) {
  ASSERT_EQ(stored.size(), 2 * points.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(stored[k].point, k / 2);
    EXPECT_TRUE(stored[k].bytes == points[k / 2][k % 2]) << "point " << k / 2 << " partition " << k % 2 + 1;
  }
}

class AppenderTest : public ::testing::Test {
 protected:
  void TearDown() override { resizer::SetProcessorCountForTesting(0); }
  RawProcessor raw;
  Processor::Installer installer;
};

TEST_F(AppenderTest, EachAppendedPointReadsBackAsTheSourceWasAndContinuesTheLastOne) {
  Source source(1);
  std::vector<Expected> points;
  std::string archive = NewArchive(source);
  points.push_back({source.Blocks(), source.Raw()});
  // Changes: a block of partition 1 rewritten, one freed and one taken;
  // sectors of partition 2.
  source.Change(kFirst1 + 40 * kBlock, kBlock, 7);
  source.used[41] = !source.used[41];
  source.used[200] = !source.used[200];
  source.Change(kFirst2 + 700, 64, 8);
  archive = Append(archive, source);
  points.push_back({source.Blocks(), source.Raw()});
  source.Change(kFirst2, 3, 9);
  archive = Append(archive, source);
  points.push_back({source.Blocks(), source.Raw()});

  const std::vector<StoredPartition> stored = ReadBack(archive);
  ExpectPoints(stored, points);
  // Each partition continues the same partition of the point before.
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[0].parent, 0u);
  EXPECT_EQ(stored[1].parent, 0u);
  for (std::size_t k = 2; k < stored.size(); ++k) EXPECT_EQ(stored[k].parent, stored[k - 2].index) << k;
}

}  // namespace
