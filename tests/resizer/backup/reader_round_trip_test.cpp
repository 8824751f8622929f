// Archives written by the image builder, read back by the image reader:
// every sector of every stored partition through the streams, and restored
// onto blank targets, compared with the source and with the independent
// decoder's rebuild.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "backup/multi_writer.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_opener.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/library/store.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/data_dir.h"
#include "testing/dedup_dictionary.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/backup/memory_dir.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/error_text.h"

namespace reader_round_trip_test {

using Processor = Testing::TestProcessor<14>;
using ResizerTest::CodeOf;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

using BackupTest::PatternDisk;

struct RawProcessor {
  RawProcessor() { EnableNONE(); }
};

using BackupTest::Partition;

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
  Archive out;
  Testing::ScriptedArchiveFile* file = nullptr;
  const std::unique_ptr<BackupImageBuilder> builder = BackupTest::NewScriptedBuilder(file, algorithm, chunkBytes);
  if (!builder) return out;
  ExtraPartitionParameters extra;
  EXPECT_NE(builder->BackupPartition(1, Partition(&disk, 2048, kBlockSize, 14, 8), extra, false), nullptr);
  EXPECT_NE(builder->BackupPartition(2, Partition(&disk, 5048, kRawSize, 0, 1), extra, false), nullptr);
  const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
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
  void TearDown() override {
    Common::SetProcessorCountForTesting(0);
    resizer::SetReadAheadBudgetForTesting(0);
  }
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
    Common::SetProcessorCountForTesting(g.workers);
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
    Common::SetProcessorCountForTesting(c.workers);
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

// The disk made with sfdisk and mkfs.ext4 (an ext4 partition by its used
// blocks, a partition of random bytes sector by sector), backed up, then
// read and restored through the reader.
TEST_F(RoundTrip, ADiskMadeWithDebiansToolsReadsAndRestoresThroughTheReader) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src.img");
  const std::string p1 = dir.Join("p1.img");
  ASSERT_EQ(BackupTest::MakeExtAndRandomDisk(
                dir, "src.img",
                "printf 'label: dos\\nstart=2048, size=40960, type=83\\nstart=43008, size=40960, type=83\\n' | "
                "sfdisk -q src.img; "),
            0);
  int status = -1;
  const std::string dump = Testing::Capture("dumpe2fs " + p1 + " 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  constexpr unsigned long long kBlocks = BackupTest::kExtBlocks;
  Testing::TestProcessorScript& script = Processor::Script();
  BackupTest::ScriptExtVolume(script, dump);
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(src);
  ASSERT_TRUE(disk);
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackupTest::BackUpExtAndRandom(disk.get(), bytes));
  const std::string archive = dir.Join("archive");
  {
    std::ofstream out(archive, std::ios::binary);
    out << bytes;
  }
  Testing::Capture("mkdir -p " + dir.Join("out") + " && python3 -c \"import sys; sys.path.insert(0, '" +
                       kDecoder.substr(0, kDecoder.rfind('/')) + "'); import decode_image_list as m; m.decode_image('" +
                       archive + "', '" + dir.Join("out") + "')\"",
                   &status);
  ASSERT_EQ(status, 0);
  // The ext4 partition with its free blocks zeroed.
  std::vector<unsigned char> expected = Testing::ReadFile(p1, 0, 40960 * 512);
  for (unsigned long long j = 0; j < kBlocks; ++j)
    if (!script.used[j]) std::memset(expected.data() + j * 4096, 0, 4096);
  {
    std::ofstream(dir.Join("expected-1"), std::ios::binary)
        .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
  }
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(bytes));
  ASSERT_TRUE(reader);
  const std::vector<Stored> parts = Partitions(*reader);
  ASSERT_EQ(parts.size(), 2u);
  for (unsigned int k = 0; k < 2; ++k) {
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[k].positions.map, 40960));
    const std::vector<unsigned char> got = ReadAll(*stream, 40960, 5 + k);
    const std::string mine = dir.Join("read-" + std::to_string(k + 1));
    std::ofstream(mine, std::ios::binary)
        .write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(Testing::RunShell("cmp " + mine + " " + dir.Join("out/partition-" + std::to_string(k + 1))), 0) << k;
  }
  EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("expected-1") + " " + dir.Join("read-1")), 0);
  EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(43008 * 512) + ":0 -n " + std::to_string(40960 * 512) + " " +
                              src + " " + dir.Join("read-2")),
            0);
  // Restored at another offset of a blank image, the file system checks clean.
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 48M " + target), 0);
  {
    std::unique_ptr<Testing::FileDisk> out = Testing::FileDisk::Open(target);
    ASSERT_TRUE(out);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, 40960));
    stream->CopyTo(out.get(), 4096, 40960, nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(4096 * 512) + ":0 -n " + std::to_string(40960 * 512) + " " +
                              target + " " + dir.Join("expected-1")),
            0);
  EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(4096 * 512) + " " + target + " /dev/zero"), 0);
  EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(45056 * 512) + ":0 -n " + std::to_string(53248 * 512) + " " +
                              target + " /dev/zero"),
            0);
  ASSERT_EQ(Testing::RunShell("dd if=" + target + " of=" + dir.Join("restored.img") +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((4096 * 512)) count=$((40960 * 512)) status=none"),
            0);
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + dir.Join("restored.img") + " >/dev/null 2>&1"), 0);
}

using BackupTest::RepeatingDisk;

TEST_F(RoundTrip, DeduplicatedChunksAreCompletedFromTheDictionary) {
  RepeatingDisk disk(8192);
  Testing::BlockDictionary dictionary;
  Testing::TestProcessorScript& script = Processor::Script();
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackupTest::BackUpDeduplicated(disk, kBlockSize, script, dictionary, bytes));
  // Only eight distinct blocks exist.
  EXPECT_EQ(dictionary.Size(), 8u);
  const std::vector<unsigned char> expected = ExpectedPartition(disk, 2048, kBlockSize, script);
  {
    // Without the reader's callback a deduplicated chunk cannot be read.
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(bytes));
    ASSERT_TRUE(reader);
    const std::vector<Stored> parts = Partitions(*reader);
    ASSERT_EQ(parts.size(), 1u);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, kBlockSize));
    std::vector<unsigned char> sector(512);
    EXPECT_EQ(CodeOf([&] { (void)stream->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1); }), 0x70029u);
  }
  for (unsigned int seed : {1u, 2u}) {
    Testing::DictionaryRestoreDedup restore(dictionary);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(bytes));
    ASSERT_TRUE(reader);
    reader->SetDedupCallback(&restore);
    const std::vector<Stored> parts = Partitions(*reader);
    ASSERT_EQ(parts.size(), 1u);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, kBlockSize));
    EXPECT_TRUE(ReadAll(*stream, kBlockSize, seed) == expected);
    EXPECT_GT(restore.Calls(), 0u);
  }
}

// The value bytes of record `id` in the record block at `at` (length byte
// first); npos when absent.
std::pair<std::size_t, std::size_t> RecordValue(const std::string& bytes, std::size_t at, unsigned int id) {
  const std::size_t length = static_cast<unsigned char>(bytes[at]);
  std::size_t p = at + 1;
  const std::size_t end = p + length;
  while (p + 3 <= end) {
    const unsigned int rid = static_cast<unsigned char>(bytes[p]) | static_cast<unsigned char>(bytes[p + 1]) << 8;
    std::size_t n = static_cast<unsigned char>(bytes[p + 2]);
    std::size_t head = 3;
    if (n & 0x80) {
      n = (n & 0x7F) << 8 | static_cast<unsigned char>(bytes[p + 3]);
      head = 4;
    }
    if (rid == id) return {p + head, n};
    p += head + n;
  }
  return {std::string::npos, 0};
}

// Damage placed where the archive's own map says: the reader refuses each
// with the corrupt-archive, newer-version or read error, never more.
TEST_F(RoundTrip, DamagedArchivesAreRefused) {
  PatternDisk disk(8192);
  // Stored items (no compression) so that single fields can be changed.
  const Archive a = Write(disk, compression_none, 16384);
  std::unique_ptr<resizer::BackupImageReader> clean = Open(new Testing::MemoryFile(a.bytes));
  ASSERT_TRUE(clean);
  const std::vector<Stored> parts = Partitions(*clean);
  ASSERT_EQ(parts.size(), 2u);
  const resizer::PositionAndSize map = parts[0].positions.map;
  const std::size_t at = static_cast<std::size_t>(map.position);
  const std::size_t store = static_cast<unsigned char>(a.bytes[at]);
  const std::size_t items = at + 1 + store;                              // byte planes, then the Adler-32
  const std::size_t count = (map.size - 1 - store - 4) / 12;
  ASSERT_GT(count, 2u);
  // Rewrites the stored items' checksum after a change to them.
  const auto resum = [&](std::string& bytes) {
    const unsigned int sum = Common::Adler32(bytes.data() + items, static_cast<unsigned long>(count * 12));
    for (int i = 0; i < 4; ++i) bytes[items + count * 12 + i] = static_cast<char>(sum >> (8 * i));
  };
  // Plane k holds byte k of every item: item i's byte k is at items + k * count + i.
  const auto setItemByte = [&](std::string& bytes, std::size_t item, std::size_t k, unsigned char v) {
    bytes[items + k * count + item] = static_cast<char>(v);
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<unsigned int> codes;  // any of these
  };
  const auto record = [&](unsigned int id, unsigned char v) {
    return [=, &a](std::string& bytes) {
      const auto [where, length] = RecordValue(a.bytes, at, id);
      ASSERT_NE(where, std::string::npos) << id;
      for (std::size_t i = 0; i < length; ++i) bytes[where + i] = static_cast<char>(i == 0 ? v : 0);
    };
  };
  const std::vector<Case> cases = {
      {"map length byte 0", [&](std::string& b) { b[at] = 0; }, {0x70020}},
      {"sector size 0", record(2, 0), {0x70020}},
      {"block size 0", record(3, 0), {0x70020}},
      {"blocks per chunk 0", record(4, 0), {0x70020}},
      {"item count one more", record(6, static_cast<unsigned char>(count + 1)), {0x70020}},
      {"item offset beyond the file",
       [&](std::string& b) {
         setItemByte(b, 1, 7, 0x40);  // a step of 2^61 bytes
         resum(b);
       },
       {0x70020}},
      {"stored size above a chunk",
       [&](std::string& b) {
         setItemByte(b, 1, 11, 0x01);  // + 16 MiB
         resum(b);
       },
       {0x70020}},
      {"damaged item checksum", [&](std::string& b) { b[items + count * 12] ^= 1; }, {0x70020}},
      {"archive cut short", [&](std::string& b) { b.resize(b.size() / 2); }, {0x70020, 0x70003}},
  };
  for (const Case& c : cases) {
    std::string bytes = a.bytes;
    c.damage(bytes);
    resizer::BackupImageReader* reader = nullptr;
    const Common::Error opened = resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader);
    std::unique_ptr<resizer::BackupImageReader> owner(reader);
    unsigned int code = opened.GetCode();
    if (!opened.Failed()) {
      code = CodeOf([&] {
        std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(map, kBlockSize));
        (void)ReadAll(*stream, kBlockSize, 1);
      });
    }
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end()) << c.name << ": " << std::hex << code;
  }
}

// Damage a partition read meets names its place: the item, the chunk (or
// the map) and the byte offset in the archive, with the reason. It used to
// be the bare corrupt-archive error.
TEST_F(RoundTrip, DamageMetReadingAPartitionNamesItsImageChunkAndOffset) {
  PatternDisk disk(8192);
  const Archive a = Write(disk, static_cast<compression_algorithm>(7), 16384);
  std::unique_ptr<resizer::BackupImageReader> clean = Open(new Testing::MemoryFile(a.bytes));
  ASSERT_TRUE(clean);
  unsigned int index = 0;
  while (index < clean->GetImagesCount() && clean->GetImageType(index) != resizer::kItemPartition) ++index;
  ASSERT_LT(index, clean->GetImagesCount());
  const resizer::PositionAndSize map = Partitions(*clean)[0].positions.map;
  Testing::MemoryFile file(a.bytes);
  const resizer::BackupImageOpener::SequentialChunkMap chunks(&file, map);
  unsigned long long chunk = 0;
  unsigned int seen = 0;
  for (unsigned long long i = 0; i < chunks.Count(); ++i)
    if (chunks.Item(i).size != 0 && ++seen == 2) chunk = i;
  ASSERT_NE(chunk, 0u);
  const unsigned long long offset = chunks.Item(chunk).offset;
  const auto readAll = [&](const std::string& bytes) {
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(bytes));
    VirtualPartitionImage* image = nullptr;
    Common::Error e = reader->GetVirtualPartition(index, image);
    std::unique_ptr<VirtualPartitionImage> owner(image);
    if (e.Failed()) return e;
    std::vector<unsigned char> buffer(64 * 512);
    for (unsigned long long s = 0; s < kBlockSize && e.IsSuccess(); s += 64)
      e = image->IoOp(Fdisk::DiskOpRead, s, buffer.data(), std::min<unsigned long long>(64, kBlockSize - s));
    return e;
  };
  ASSERT_TRUE(readAll(a.bytes).IsSuccess());
  {
    std::string bytes = a.bytes;
    bytes[offset + chunks.Item(chunk).size / 2] ^= 0x5A;
    const Common::Error e = readAll(bytes);
    ASSERT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
    EXPECT_EQ(e.GetNumber("image"), index);
    EXPECT_EQ(e.GetNumber("chunk"), chunk);
    EXPECT_EQ(e.GetNumber("offset"), offset);
    EXPECT_NE(ResizerTest::TextOf(e).find("chunk " + std::to_string(chunk) + " of image " + std::to_string(index)),
              std::string::npos)
        << ResizerTest::TextOf(e);
  }
  {
    std::string bytes = a.bytes;
    bytes[map.position] = 0;
    const Common::Error e = readAll(bytes);
    ASSERT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
    EXPECT_EQ(e.GetNumber("image"), index);
    EXPECT_EQ(e.GetNumber("offset"), map.position);
    EXPECT_STREQ(e.GetAString("reason"), "the chunk map is damaged");
  }
}

// One byte changed in each of the three places a reader trusts gives an
// error whose text names the image, the chunk (or the record) and the byte
// offset: a stored chunk, an item of the chunk map (its checksum mended, so
// that only the item is wrong) and a record of the image list.
TEST_F(RoundTrip, AByteChangedInAChunkAMapOrTheImageListNamesItsImageChunkAndOffset) {
  PatternDisk disk(8192);
  // Stored items (no compression) so that one map item can be changed.
  const Archive a = Write(disk, compression_none, 16384);
  std::unique_ptr<resizer::BackupImageReader> clean = Open(new Testing::MemoryFile(a.bytes));
  ASSERT_TRUE(clean);
  unsigned int index = 0;
  while (index < clean->GetImagesCount() && clean->GetImageType(index) != resizer::kItemPartition) ++index;
  ASSERT_LT(index, clean->GetImagesCount());
  const resizer::PositionAndSize map = Partitions(*clean)[0].positions.map;
  Testing::MemoryFile file(a.bytes);
  const resizer::BackupImageOpener::SequentialChunkMap chunks(&file, map);
  unsigned long long chunk = 0;
  for (unsigned long long i = 1; i < chunks.Count() && chunk == 0; ++i)
    if (chunks.Item(i).size != 0) chunk = i;
  ASSERT_NE(chunk, 0u);
  const std::size_t at = static_cast<std::size_t>(map.position);
  const std::size_t items = at + 1 + static_cast<unsigned char>(a.bytes[at]);
  const std::size_t count = chunks.Count();
  // The image list: its place from the archive's tail.
  const std::size_t end = a.bytes.size();
  const unsigned int tailSize = Common::LoadLE32(reinterpret_cast<const unsigned char*>(a.bytes.data() + end - 8));
  resizer::StoreReader tail(reinterpret_cast<const unsigned char*>(a.bytes.data() + end - 8 - tailSize), tailSize);
  unsigned long long listStart = 0;
  ASSERT_TRUE(tail.GetU64(0, listStart));
  const unsigned int firstRecord = Common::LoadLE16(reinterpret_cast<const unsigned char*>(a.bytes.data() + listStart));

  const auto read = [&](const std::string& bytes) {
    resizer::BackupImageReader* reader = nullptr;
    Common::Error e = resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader);
    std::unique_ptr<resizer::BackupImageReader> owner(reader);
    if (e.Failed()) return e;
    VirtualPartitionImage* image = nullptr;
    e = reader->GetVirtualPartition(index, image);
    std::unique_ptr<VirtualPartitionImage> imageOwner(image);
    std::vector<unsigned char> buffer(64 * 512);
    for (unsigned long long s = 0; s < kBlockSize && e.IsSuccess(); s += 64)
      e = image->IoOp(Fdisk::DiskOpRead, s, buffer.data(), std::min<unsigned long long>(64, kBlockSize - s));
    return e;
  };
  ASSERT_TRUE(read(a.bytes).IsSuccess());

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    unsigned int image;
    unsigned long long chunk;  // ~0: a record, no chunk
    unsigned long long offset;
  };
  const std::vector<Case> cases = {
      {"a byte of a stored chunk",
       [&](std::string& b) { b[chunks.Item(chunk).offset + chunks.Item(chunk).size / 2] ^= 0x5A; }, index, chunk,
       chunks.Item(chunk).offset},
      {"the stored size of a map item",
       [&](std::string& b) {
         b[items + 11 * count + chunk] = 0x01;  // byte 11 of the item: + 16 MiB
         const unsigned int sum = Common::Adler32(b.data() + items, static_cast<unsigned long>(count * 12));
         for (int i = 0; i < 4; ++i) b[items + count * 12 + i] = static_cast<char>(sum >> (8 * i));
       },
       index, chunk, map.position},
      {"the length of the image list's second record",
       [&](std::string& b) { b[listStart + firstRecord] = 1; b[listStart + firstRecord + 1] = 0; }, 1, ~0ull,
       listStart + firstRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = a.bytes;
    c.damage(bytes);
    const Common::Error e = read(bytes);
    const std::string text = ResizerTest::TextOf(e);
    ASSERT_EQ(e.GetCode(), 0x70020u) << text;
    EXPECT_EQ(e.GetNumber("image"), c.image) << text;
    EXPECT_EQ(e.GetNumber("chunk"), c.chunk) << text;
    EXPECT_EQ(e.GetNumber("offset"), c.offset) << text;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", c.offset);
    const std::string place = (c.chunk != ~0ull ? "chunk " + std::to_string(c.chunk) + " of image "
                                                : std::string("image ")) +
                              std::to_string(c.image) + " at byte " + hex;
    EXPECT_NE(text.find(place), std::string::npos) << text;
  }
}

// A stream read sequentially reads the following chunks ahead on workers;
// reads that jump (backwards, far ahead, within one chunk) and sequential
// runs that start anywhere still give the stored bytes, with one worker or
// eight.
TEST_F(RoundTrip, ReadsInAnyOrderMatchTheStoredBytesWhileChunksAreReadAhead) {
  PatternDisk disk(8192);
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Common::SetProcessorCountForTesting(workers);
    const Archive a = Write(disk, compression_fast, 16384);  // 32 sectors a chunk
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(a.bytes));
    ASSERT_TRUE(reader);
    const Stored s = Partitions(*reader)[0];
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
    ASSERT_GT(stream->GetChunkCount(), 20u);
    const auto check = [&](unsigned long long sector, unsigned long long count) {
      std::vector<unsigned char> got(count * 512, 0xEE);
      ASSERT_FALSE(stream->IoOp(Fdisk::DiskOpRead, sector, got.data(), count).Failed()) << sector;
      EXPECT_EQ(std::memcmp(got.data(), a.blocks.data() + sector * 512, got.size()), 0) << sector << "+" << count;
    };
    // Sequential from the start, in pieces smaller and larger than a chunk.
    for (unsigned long long sector = 0; sector < 600; sector += 45) check(sector, 45);
    // Backwards chunk by chunk, then sequential again from the middle.
    for (unsigned long long sector = 640; sector >= 32; sector -= 32) check(sector, 16);
    for (unsigned long long sector = 1200; sector < 1800; sector += 32) check(sector, 32);
    // Random places, a jump back into chunks read ahead, and the rest.
    std::mt19937 random(workers);
    for (int k = 0; k < 200; ++k) {
      const unsigned long long sector = random() % (kBlockSize - 70);
      check(sector, 1 + random() % 70);
    }
    check(1250, 200);
    check(0, kBlockSize);
  }
}

// Chunks ahead take what they hold of the read-ahead's budget: with room
// for two or three whole chunks the rings fill, wrap and refuse chunks,
// which then wait for the reader, and every read still gives the stored
// bytes, sequential or not.
TEST_F(RoundTrip, ReadsMatchTheStoredBytesWhenTheReadAheadsRingsAreFull) {
  PatternDisk disk(8192);
  for (unsigned long long budget : {50000ull, 90000ull, 400000ull}) {
    for (unsigned int workers : {1u, 8u}) {
      SCOPED_TRACE(std::to_string(budget) + " " + std::to_string(workers));
      Common::SetProcessorCountForTesting(workers);
      resizer::SetReadAheadBudgetForTesting(budget);
      const Archive a = Write(disk, compression_fast, 16384);
      std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(a.bytes));
      ASSERT_TRUE(reader);
      const Stored s = Partitions(*reader)[0];
      std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
      const auto check = [&](unsigned long long sector, unsigned long long count) {
        std::vector<unsigned char> got(count * 512, 0xEE);
        ASSERT_FALSE(stream->IoOp(Fdisk::DiskOpRead, sector, got.data(), count).Failed()) << sector;
        EXPECT_EQ(std::memcmp(got.data(), a.blocks.data() + sector * 512, got.size()), 0) << sector << "+" << count;
      };
      for (unsigned long long sector = 0; sector + 45 <= kBlockSize; sector += 45) check(sector, 45);
      std::mt19937 random(static_cast<unsigned int>(budget) + workers);
      for (int k = 0; k < 100; ++k) {
        const unsigned long long sector = random() % (kBlockSize - 200);
        check(sector, 1 + random() % 200);
      }
      check(0, kBlockSize);
    }
  }
}

// A damaged chunk read ahead fails only when it is asked for, as it would
// alone, and again when asked again; the chunks before and after it read.
TEST_F(RoundTrip, ADamagedChunkReadAheadFailsWhenItIsAskedForAndNotBefore) {
  PatternDisk disk(8192);
  Common::SetProcessorCountForTesting(4);
  const Archive a = Write(disk, compression_fast, 16384);
  std::unique_ptr<resizer::BackupImageReader> clean = Open(new Testing::MemoryFile(a.bytes));
  ASSERT_TRUE(clean);
  const Stored s = Partitions(*clean)[0];
  Testing::MemoryFile file(a.bytes);
  const resizer::BackupImageOpener::SequentialChunkMap chunks(&file, s.positions.map);
  const unsigned long long chunk = 6;
  ASSERT_GT(chunks.Count(), chunk + 4);
  ASSERT_NE(chunks.Item(chunk).size, 0u);
  std::string bytes = a.bytes;
  bytes[chunks.Item(chunk).offset + chunks.Item(chunk).size / 2] ^= 0x5A;
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(bytes));
  ASSERT_TRUE(reader);
  std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
  std::vector<unsigned char> got(32 * 512);
  const auto read = [&](unsigned long long c) {
    try {
      return stream->IoOp(Fdisk::DiskOpRead, c * 32, got.data(), 32);
    } catch (const Common::Error& e) {
      return e;
    }
  };
  for (unsigned long long c = 0; c < chunk; ++c) {
    ASSERT_TRUE(read(c).IsSuccess()) << c;
    EXPECT_EQ(std::memcmp(got.data(), a.blocks.data() + c * 32 * 512, got.size()), 0) << c;
  }
  for (int again = 0; again < 2; ++again) {
    const Common::Error e = read(chunk);
    ASSERT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
    EXPECT_EQ(e.GetNumber("chunk"), chunk);
    EXPECT_EQ(e.GetNumber("offset"), chunks.Item(chunk).offset);
  }
  for (unsigned long long c = chunk + 1; c < chunks.Count() && c * 32 + 32 <= kBlockSize; ++c) {
    ASSERT_TRUE(read(c).IsSuccess()) << c;
    EXPECT_EQ(std::memcmp(got.data(), a.blocks.data() + c * 32 * 512, got.size()), 0) << c;
  }
}

// Where no worker can be started the stream inflates its chunks on the
// reading thread, as it did before it read ahead.
TEST_F(RoundTrip, ASequentialReadWithoutWorkersInflatesOnTheReadingThread) {
  PatternDisk disk(8192);
  Common::SetProcessorCountForTesting(1);
  const Archive a = Write(disk, compression_fast, 16384);
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(a.bytes));
  ASSERT_TRUE(reader);
  const Stored s = Partitions(*reader)[0];
  std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
  Common::FailThreadStartsForTesting(1000);
  std::vector<unsigned char> got(kBlockSize * 512, 0xEE);
  Common::Error e;
  for (unsigned long long sector = 0; sector < kBlockSize && e.IsSuccess(); sector += 100)
    e = stream->IoOp(Fdisk::DiskOpRead, sector, got.data() + sector * 512, std::min<unsigned long long>(100, kBlockSize - sector));
  Common::FailThreadStartsForTesting(0);
  ASSERT_TRUE(e.IsSuccess()) << ResizerTest::TextOf(e);
  EXPECT_TRUE(got == a.blocks);
}

// An uncompressed backup into a split archive whose volumes are written
// without the page cache (sectors from aligned buffers only): the chunks go
// from their buffers straight to the volume files, and the archive reads
// back what the same backup written into one file through the cache does,
// the source's sectors. Both backups are made at one pinned moment with one
// identifier: the store drops a value's trailing zero bytes, so a random
// identifier ending in zero would make one archive a byte shorter, and the
// two archives are compared byte for byte.
TEST_F(RoundTrip, AnUncompressedSplitArchiveIsWrittenFromTheChunksAndReadsBackEqual) {
  constexpr unsigned long long kFirst = 2048;
  constexpr unsigned long long kSectors = 12000;
  PatternDisk disk(16384);
  Common::SetProcessorCountForTesting(4);
  struct Reset {
    ~Reset() { resizer::SetBackupClockForTesting(0); }
  } reset;
  resizer::SetBackupClockForTesting(1'800'000'000'000ll);
  const unsigned char id[16] = {0x4b, 0x53, 0x54, 0x02, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x00};
  // `done` looks at the archive before the builder takes it away.
  const auto backup = [&](o_file* file, const std::function<void()>& done) {
    BackupImageBuilder* builder = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, builder).Failed());
    std::unique_ptr<BackupImageBuilder> owner(builder);
    ASSERT_FALSE(builder->SetImageUniqueID(id).Failed());
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.compression = compression_none;
    p.chunk_size = 1u << 20;
    builder->SetParameters(p);
    ExtraPartitionParameters extra;
    ASSERT_NE(builder->BackupPartition(1, Partition(&disk, kFirst, kSectors, 0, 1), extra, false), nullptr);
    const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
    done();
  };
  const auto readBack = [&](ri_file* file) {
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    if (!reader) return std::vector<unsigned char>();
    const std::vector<Stored> parts = Partitions(*reader);
    EXPECT_EQ(parts.size(), 1u);
    if (parts.size() != 1) return std::vector<unsigned char>();
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, parts[0].params.Size));
    return ReadAll(*stream, parts[0].params.Size, 7);
  };

  auto* single = new Testing::ScriptedArchiveFile();
  std::string singleBytes;
  backup(single, [&] { singleBytes = single->Data(); });
  const std::vector<unsigned char> want = Sectors(disk, kFirst, kSectors);
  EXPECT_TRUE(readBack(new Testing::MemoryFile(singleBytes)) == want);

  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->noCacheSector = 512;
  BackupTest::MemoryDir dir(fs);
  const Common::WString name = Common::Utf8ToWString("disk.kst");
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 2500 * 1024;
  unsigned long long direct = 0;
  o_file* split = CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters);
  auto* writer = dynamic_cast<backupmedia::MultiFileArchiveWriter*>(split);
  ASSERT_NE(writer, nullptr);
  backup(split, [&] { direct = writer->DirectlyWrittenBytes(); });
  EXPECT_EQ(fs->alignmentViolations, 0u);
  EXPECT_GE(fs->Names().size(), 3u);
  // Six chunks of about 1 MiB: all but the bytes around the cache's tails
  // and the volumes' beginnings went past the cache.
  EXPECT_GE(direct, 3ull << 20) << direct;
  Common::Error error;
  backupmedia::MultiFileArchiveReader* archive =
      backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true);
  ASSERT_NE(archive, nullptr) << std::hex << error.GetCode();
  ASSERT_EQ(archive->Size(), static_cast<long long>(singleBytes.size()));
  std::string splitBytes(singleBytes.size(), '\0');
  archive->Rewind();
  static_cast<ri_file*>(archive)->Read(splitBytes.data(), static_cast<unsigned long>(splitBytes.size()));
  ASSERT_FALSE(archive->IsErrorPending()) << std::hex << archive->PeekError().GetCode();
  EXPECT_TRUE(splitBytes == singleBytes) << "the split archive holds the single archive's bytes";
  archive->Rewind();
  EXPECT_TRUE(readBack(archive) == want);
}

// Chunks of 2,048 sectors alternate: the pattern (small when compressed),
// then sectors three quarters random and one quarter zeros (about three
// quarters when compressed).
class MixedDisk : public Fdisk::SimpleDisk {
 public:
  explicit MixedDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    if (m_pattern.IoOp(op, start, buffer, count).Failed()) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s) {
      if ((start + s) / 2048 % 2 == 0) continue;
      std::mt19937 random(static_cast<unsigned int>(start + s));
      for (unsigned int i = 0; i < 512; ++i) out[s * 512 + i] = i < 384 ? static_cast<unsigned char>(random()) : 0;
    }
    return Common::Error();
  }

 private:
  PatternDisk m_pattern{1ull << 40};
};

// What a chunk is stored as, and where, depends on the data and the
// options only: outputs smaller than a chunk's worst case (many workers,
// large chunks) and any number of workers give the same archive, byte for
// byte, which reads back the source.
TEST_F(RoundTrip, TheArchiveIsTheSameForEveryWorkerCountAndOutputSize) {
  constexpr unsigned long long kFirst = 2048;
  constexpr unsigned long long kSectors = 16384;
  MixedDisk disk(kFirst + kSectors);
  struct Reset {
    ~Reset() {
      resizer::SetBackupPipelineBudgetForTesting(0);
      resizer::SetBackupClockForTesting(0);
      Common::SetProcessorCountForTesting(0);
    }
  } reset;
  resizer::SetBackupClockForTesting(1'800'000'000'000ll);
  const unsigned char id[16] = {0x4b, 0x53, 0x54, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
  const auto backup = [&](unsigned int workers, unsigned long long budget, compression_algorithm algorithm) {
    Common::SetProcessorCountForTesting(workers);
    resizer::SetBackupPipelineBudgetForTesting(budget);
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* builder = nullptr;
    EXPECT_FALSE(BackupImageBuilder::Create(file, builder).Failed());
    std::unique_ptr<BackupImageBuilder> owner(builder);
    EXPECT_FALSE(builder->SetImageUniqueID(id).Failed());
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.compression = algorithm;
    p.chunk_size = 1u << 18;
    builder->SetParameters(p);
    ExtraPartitionParameters extra;
    EXPECT_NE(builder->BackupPartition(1, Partition(&disk, kFirst, kSectors, 0, 1), extra, false), nullptr);
    const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
    return file->Data();
  };
  const std::vector<unsigned char> want = Sectors(disk, kFirst, kSectors);
  for (const compression_algorithm algorithm : {compression_fast, compression_zlib9, compression_none}) {
    SCOPED_TRACE(testing::Message() << "algorithm " << algorithm);
    const std::string one = backup(1, 0, algorithm);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(one));
    ASSERT_TRUE(reader);
    const std::vector<Stored> parts = Partitions(*reader);
    ASSERT_EQ(parts.size(), 1u);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(parts[0].positions.map, parts[0].params.Size));
    EXPECT_TRUE(ReadAll(*stream, parts[0].params.Size, 9) == want);
    // The smallest budget leaves outputs of half a chunk's worst case and
    // two of each buffer.
    for (const unsigned int workers : {2u, 4u, 8u, 15u})
      for (const unsigned long long budget : {0ull, 1ull << 20})
        EXPECT_TRUE(backup(workers, budget, algorithm) == one) << workers << " workers, budget " << budget;
  }
}

}  // namespace
