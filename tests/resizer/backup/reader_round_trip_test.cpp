// Archives written by the image builder, read back by the image reader:
// every sector of every stored partition through the streams, and restored
// onto blank targets, compared with the source and with the independent
// decoder's rebuild.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/job_queue.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/error_text.h"

namespace {

using Processor = Testing::TestProcessor<14>;
using ResizerTest::CodeOf;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

class PatternDisk : public Fdisk::SimpleDisk {
 public:
  explicit PatternDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < 512; ++i)
        out[s * 512 + i] = static_cast<unsigned char>(((start + s) * 131 + i * 7 + (start + s) / 251) & 0xFF);
    return Common::Error();
  }
};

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

std::vector<unsigned char> Sectors(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count) {
  std::vector<unsigned char> bytes(count * 512);
  EXPECT_FALSE(disk.IoOp(Fdisk::DiskOpRead, first, bytes.data(), count).Failed());
  return bytes;
}

// Used blocks and the stored ranges from the disk, zeros elsewhere.
std::vector<unsigned char> ExpectedPartition(Fdisk::SimpleDisk& disk, unsigned long long first,
                                             unsigned long long size, const Testing::TestProcessorScript& script) {
  std::vector<unsigned char> image(size * 512, 0);
  const auto copy = [&](unsigned long long s, unsigned long long n) {
    const std::vector<unsigned char> bytes = Sectors(disk, first + s, n);
    std::memcpy(image.data() + s * 512, bytes.data(), bytes.size());
  };
  for (std::size_t i = 0; i + 1 < script.ranges.size(); i += 2)
    copy(script.ranges[i], script.ranges[i + 1] - script.ranges[i]);
  const unsigned long long F = script.ranges.back();
  for (std::size_t j = 0; j < script.used.size(); ++j)
    if (script.used[j]) copy(F + j * script.blockSectors, script.blockSectors);
  return image;
}

struct Archive {
  std::string bytes;
  std::vector<unsigned char> blocks;  // the block partition as stored
  std::vector<unsigned char> raw;     // the sector-by-sector partition
};

constexpr unsigned long long kBlockSize = 3000;
constexpr unsigned long long kRawSize = 1500;

// `ranges`: the sector ranges ahead of the blocks; the first block sector
// (their last element) must be a multiple of the chunk.
Archive Write(PatternDisk& disk, compression_algorithm algorithm, unsigned int chunkBytes,
              std::vector<unsigned long long> ranges = {0}) {
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = 8;
  script.ranges = ranges;
  script.blockCount = (kBlockSize - ranges.back()) / 8;
  script.used.assign(script.blockCount, false);
  for (unsigned long long j = 0; j < script.blockCount; ++j) script.used[j] = (j * 7 % 5) < 2 || j % 97 == 3;
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* builder = nullptr;
  EXPECT_FALSE(BackupImageBuilder::Create(file, builder).Failed());
  std::unique_ptr<BackupImageBuilder> owner(builder);
  BackupImageBuilderBase::Parameters p;
  builder->GetParameters(p);
  p.compression = algorithm;
  p.chunk_size = chunkBytes;
  builder->SetParameters(p);
  ExtraPartitionParameters extra;
  EXPECT_NE(builder->BackupPartition(1, Partition(&disk, 2048, kBlockSize, 14, 8), extra, false), nullptr);
  EXPECT_NE(builder->BackupPartition(2, Partition(&disk, 5048, kRawSize, 0, 1), extra, false), nullptr);
  const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  Archive out;
  out.bytes = file->Data();
  out.blocks = ExpectedPartition(disk, 2048, kBlockSize, script);
  out.raw = Sectors(disk, 5048, kRawSize);
  return out;
}

std::unique_ptr<resizer::BackupImageReader> Open(ri_file* file) {
  resizer::BackupImageReader* reader = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(file, reader);
  EXPECT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  return std::unique_ptr<resizer::BackupImageReader>(reader);
}

// The partitions of the archive in item order: their parameters and places.
struct Stored {
  PartitionParameters params;
  resizer::PartitionPositions positions;
};

std::vector<Stored> Partitions(resizer::BackupImageReader& reader) {
  std::vector<Stored> out;
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    if (reader.GetImageType(i) != resizer::kItemPartition) continue;
    Stored s;
    ExtraPartitionParameters extra;
    EXPECT_FALSE(reader.GetPartitionImageParameters(i, s.params, extra, s.positions).Failed());
    FreeExtraPartitionParameters(extra);
    out.push_back(s);
  }
  return out;
}

std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& disk, unsigned long long sectors, unsigned int seed) {
  std::vector<unsigned char> out(sectors * 512, 0xEE);
  std::mt19937 random(seed);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + random() % 300);
    EXPECT_FALSE(disk.IoOp(Fdisk::DiskOpRead, s, out.data() + s * 512, n).Failed()) << s;
    s += n;
  }
  return out;
}

class RoundTrip : public ::testing::Test {
 protected:
  void TearDown() override { resizer::SetProcessorCountForTesting(0); }
  RawProcessor raw;
  Processor::Installer installer;
};

TEST_F(RoundTrip, EverySectorReadsBackEqualToTheSourceAndTheDecodersRebuild) {
  PatternDisk disk(8192);
  Testing::TempDir dir;
  struct Grid {
    compression_algorithm algorithm;
    unsigned int chunkBytes;
    unsigned int workers;
    std::vector<unsigned long long> ranges;
  };
  const Grid grid[] = {{compression_none, 4096, 1, {0, 4, 32}},
                       {compression_fast, 262144, 8, {0}},
                       {compression_zlib9, 16384, 8, {0, 3, 10, 20, 32}},
                       {compression_zlib0, 16777216, 1, {0}}};
  unsigned int n = 0;
  for (const Grid& g : grid) {
    SCOPED_TRACE(testing::Message() << g.algorithm << " " << g.chunkBytes << " " << g.workers);
    resizer::SetProcessorCountForTesting(g.workers);
    const Archive a = Write(disk, g.algorithm, g.chunkBytes, g.ranges);
    const std::string path = dir.Join("archive-" + std::to_string(n));
    {
      std::ofstream out(path, std::ios::binary);
      out << a.bytes;
    }
    const std::string outdir = dir.Join("out-" + std::to_string(n));
    int status = -1;
    Testing::Capture("mkdir -p " + outdir + " && python3 -c \"import sys; sys.path.insert(0, '" +
                         kDecoder.substr(0, kDecoder.rfind('/')) +
                         "'); import decode_image_list as m; m.decode_image('" + path + "', '" + outdir + "')\"",
                     &status);
    EXPECT_EQ(status, 0);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(a.bytes));
    ASSERT_TRUE(reader);
    const std::vector<Stored> parts = Partitions(*reader);
    ASSERT_EQ(parts.size(), 2u);
    unsigned int k = 0;
    for (const Stored& s : parts) {
      std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
      const std::vector<unsigned char> got = ReadAll(*stream, s.params.Size, n + k);
      const std::vector<unsigned char>& want = k == 0 ? a.blocks : a.raw;
      EXPECT_TRUE(got == want) << "partition " << k;
      // The decoder's rebuild, compared with cmp.
      const std::string mine = dir.Join("read-" + std::to_string(n) + "-" + std::to_string(k));
      {
        std::ofstream out(mine, std::ios::binary);
        out.write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
      }
      EXPECT_EQ(Testing::RunShell("cmp " + mine + " " + outdir + "/partition-" + std::to_string(k + 1)), 0);
      ++k;
    }
    ++n;
  }
}

TEST_F(RoundTrip, CopyToRestoresOntoBlankTargetsAndNothingElse) {
  PatternDisk disk(8192);
  Testing::TempDir dir;
  const Archive a = Write(disk, compression_fast, 16384, {0, 4, 32});
  struct Case {
    unsigned int workers;
    unsigned int sectorSize;
    bool async;
    bool failingAsync;
  };
  const Case cases[] = {{1, 512, false, false}, {8, 512, false, false}, {8, 512, true, false},
                        {8, 512, false, true},  {1, 4096, false, false}, {8, 4096, true, false}};
  unsigned int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " " << c.sectorSize << " " << c.async << c.failingAsync);
    resizer::SetProcessorCountForTesting(c.workers);
    auto* file = new Testing::ScriptedArchiveFile(a.bytes);
    if (c.async) file->AnswerAsyncReads();
    if (c.failingAsync) file->FailRequest(kIoctlAsyncRead, 0x40001);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    ASSERT_TRUE(reader);
    const std::vector<Stored> parts = Partitions(*reader);
    ASSERT_EQ(parts.size(), 2u);
    const std::string target = dir.Join("target-" + std::to_string(n));
    const std::string before = target + ".before";
    const std::string expected = target + ".expected";
    // A blank image with a recognisable sector at each end.
    const unsigned long long targetSectors = 200 + kBlockSize * 512 / c.sectorSize;
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(targetSectors * c.sectorSize) + " " + target), 0);
    Testing::WriteFile(target, 0, std::vector<unsigned char>(c.sectorSize, 0xA5));
    Testing::WriteFile(target, (targetSectors - 1) * c.sectorSize, std::vector<unsigned char>(c.sectorSize, 0x5A));
    ASSERT_EQ(Testing::RunShell("cp " + target + " " + before + " && cp " + target + " " + expected), 0);
    const unsigned long long first = 100;
    Testing::WriteFile(expected, first * c.sectorSize, a.blocks);
    {
      std::unique_ptr<Testing::FileDisk> out = Testing::FileDisk::Open(target, c.sectorSize);
      ASSERT_TRUE(out);
      std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, parts[0].params.Size));
      unsigned long long progress = 0;
      stream->CopyTo(out.get(), first, parts[0].params.Size, nullptr, nullptr, &progress, nullptr);
      // The sector-by-sector partition has blocks of one sector: no
      // 4096-byte target can take it.
      std::unique_ptr<resizer::ImageStream> rawStream(
          reader->OpenStream(parts[1].positions.map, parts[1].params.Size));
      if (c.sectorSize == 4096) {
        EXPECT_EQ(CodeOf([&] { rawStream->CopyTo(out.get(), 0, kRawSize, nullptr, nullptr, nullptr, nullptr); }),
                  0x70008u);
      }
    }
    // The restored range equals the source; every byte outside is unchanged.
    EXPECT_EQ(Testing::RunShell("cmp " + expected + " " + target), 0);
    EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(first * c.sectorSize) + " " + before + " " + target), 0);
    if (c.async) {
      EXPECT_GT(file->AsyncReads(), 0u);
    }
    if (c.failingAsync) {
      EXPECT_EQ(file->CountRequests(kIoctlAsyncRead), 1u);
    }
    EXPECT_FALSE(file->IsErrorPending());
    ++n;
  }
}

}  // namespace
