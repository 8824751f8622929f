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
#include <functional>
#include <map>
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


// Runs the independent decoder over each archive in one interpreter; one
// value per expression and archive (`d` is the decoded archive, its
// partitions rebuilt into <dir>/<n>/).
std::vector<std::vector<std::string>> DecodeAll(const Testing::TempDir& dir, const std::vector<std::string>& archives,
                                                const std::vector<std::string>& exprs) {
  {
    std::ofstream query(dir.Join("q.py"));
    query << "import os, sys\nsys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
             "import decode_image_list as m\n"
             "for n in range(int(sys.argv[3])):\n"
             "    out = os.path.join(sys.argv[2], str(n))\n"
             "    os.makedirs(out, exist_ok=True)\n"
             "    d = m.decode_image(os.path.join(sys.argv[2], 'archive-%d' % n), out)\n";
    for (const std::string& e : exprs) query << "    print(repr(" << e << "))\n";
  }
  for (std::size_t n = 0; n < archives.size(); ++n) {
    std::ofstream out(dir.Join("archive-" + std::to_string(n)), std::ios::binary);
    out << archives[n];
  }
  int status = -1;
  const std::string text = Testing::Capture("python3 " + dir.Join("q.py") + " " + kDecoder + " " + dir.Path() + " " +
                                                std::to_string(archives.size()),
                                            &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::vector<std::string>> result(archives.size());
  std::size_t at = 0;
  for (auto& lines : result) {
    for (std::size_t i = 0; i < exprs.size() && at < text.size(); ++i) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.resize(exprs.size());
  }
  return result;
}

std::vector<std::string> Decode(const Testing::TempDir& dir, const std::string& archive,
                                const std::vector<std::string>& exprs) {
  return DecodeAll(dir, {archive}, exprs)[0];
}

// The records of one tagged-record block: id -> (offset of the value in the
// archive, its length).
std::map<unsigned int, std::pair<std::size_t, std::size_t>> Records(const std::string& a, std::size_t at,
                                                                  std::size_t length) {
  std::map<unsigned int, std::pair<std::size_t, std::size_t>> out;
  const std::size_t end = at + length;
  while (at + 3 <= end) {
    const unsigned int id = static_cast<unsigned char>(a[at]) | static_cast<unsigned char>(a[at + 1]) << 8;
    std::size_t n = static_cast<unsigned char>(a[at + 2]);
    std::size_t head = 3;
    if ((n & 0x80) != 0) {
      n = (n & 0x7F) << 8 | static_cast<unsigned char>(a[at + 3]);
      head = 4;
    }
    out[id] = {at + head, n};
    at += head + n;
  }
  return out;
}

unsigned long long Le(const std::string& a, std::size_t at, std::size_t n) {
  unsigned long long v = 0;
  for (std::size_t i = n; i > 0; --i) v = v << 8 | static_cast<unsigned char>(a[at + i - 1]);
  return v;
}

// Where item `index` of the archive's list lies: its record block.
std::pair<std::size_t, std::size_t> ItemBlock(const std::string& a, unsigned int index) {
  const std::size_t tailSize = Le(a, a.size() - 8, 4);
  const auto tail = Records(a, a.size() - 8 - tailSize, tailSize);
  std::size_t at = Le(a, tail.at(0).first, tail.at(0).second);
  for (unsigned int i = 0; i < index; ++i) at += Le(a, at, 2);
  return {at + 2, Le(a, at, 2) - 2};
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

// Archives of several points whose types are given; each point changes a few
// sectors of both partitions.
// The changes to the source before point n of a chain.
void ChangeBefore(Source& source, unsigned int n) {
  source.Change(kFirst1 + (20 + 3 * n) * kBlock, kBlock, 100 + n);
  source.Change(kFirst2 + 100 * n, 40, 200 + n);
}

std::string Chain(Source& source, const std::vector<unsigned int>& types, std::vector<Expected>* points = nullptr) {
  std::string archive;
  unsigned int n = 0;
  for (unsigned int type : types) {
    PointOptions o;
    o.type = type;
    ChangeBefore(source, n);
    archive = n == 0 ? NewArchive(source, o) : Append(archive, source, o);
    if (points != nullptr) points->push_back({source.Blocks(), source.Raw()});
    ++n;
  }
  return archive;
}

TEST_F(AppenderTest, TheParentIsTheFirstPointForType1AndTheLastMatchSinceTheLastType1PointOtherwise) {
  struct Row {
    std::vector<unsigned int> chain;  // the types of the points already there
    unsigned int type;                // of the appended point
    std::string parents;              // record 159 of its two partitions
  };
  // Items: point k at 3k, its partitions at 3k + 1 and 3k + 2.
  const Row rows[] = {
      {{2, 2, 1, 2}, 1, "[1, 2]"},  {{2, 2, 1, 2}, 2, "[10, 11]"}, {{2, 2, 1, 2}, 3, "[10, 11]"},
      {{2, 2, 1, 2}, 0, "[0, 0]"},  {{2, 2, 3}, 2, "[7, 8]"},      {{2, 2, 3}, 1, "[1, 2]"},
      {{2, 1}, 2, "[4, 5]"},        {{2, 3, 2}, 3, "[7, 8]"},
  };
  // Each chain is made once; every row appends to a copy of it.
  std::map<std::vector<unsigned int>, std::pair<std::string, std::vector<Expected>>> chains;
  std::vector<std::string> archives;
  std::vector<unsigned int> firsts;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.chain) + " + " + std::to_string(row.type));
    Source source(3);
    auto found = chains.find(row.chain);
    if (found == chains.end()) {
      std::vector<Expected> points;
      std::string made = Chain(source, row.chain, &points);
      found = chains.emplace(row.chain, std::make_pair(made, points)).first;
    } else {
      for (unsigned int n = 0; n < row.chain.size(); ++n) ChangeBefore(source, n);
    }
    std::vector<Expected> points = found->second.second;
    PointOptions o;
    o.type = row.type;
    source.Change(kFirst2 + 1000, 8, 77);
    const std::string archive = Append(found->second.first, source, o);
    points.push_back({source.Blocks(), source.Raw()});
    ExpectPoints(ReadBack(archive), points);
    archives.push_back(archive);
    const unsigned int first = 3 * static_cast<unsigned int>(row.chain.size()) + 1;
    firsts.push_back(first);
  }
  // Record 159 as the decoder reads it.
  Testing::TempDir dir;
  std::string indexes = "[";
  for (unsigned int first : firsts) indexes += std::to_string(first) + ", ";
  const auto d = DecodeAll(dir, archives,
                           {"[d['items'][i]['parent'] for i in (" + indexes + "][n], " + indexes + "][n] + 1)]",
                            "all(p['hash_ok'] for p in d['partitions'])"});
  for (std::size_t k = 0; k < archives.size(); ++k) {
    EXPECT_EQ(d[k][0], rows[k].parents) << k;
    EXPECT_EQ(d[k][1], "True") << k;
  }
}

TEST_F(AppenderTest, APartitionWhoseEarlierCounterpartKeptNoDigestsIsStoredWhole) {
  Source source(4);
  PointOptions full;
  full.type = 0;
  std::string archive = NewArchive(source, full);
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst2 + 10, 4, 5);
  archive = Append(archive, source);
  Testing::TempDir dir;
  const auto d = Decode(dir, archive,
                        {"[d['items'][i]['parent'] for i in (4, 5)]",
                         "(d['items'][1]['positions'][1][1], d['items'][3]['archive_position'])",
                         "min(c['position'] for p in d['partitions'] if p['item'] > 3 for c in p['chunks'])"});
  EXPECT_EQ(d[0], "[0, 0]");
  // No chunk-hash area in the first point; every chunk of the second is its own.
  const std::string pair = d[1];
  ASSERT_EQ(pair.substr(0, 4), "(0, ");
  EXPECT_GE(std::stoull(d[2]), std::stoull(pair.substr(4)));
  ExpectPoints(ReadBack(archive), {before, {source.Blocks(), source.Raw()}});
}

TEST_F(AppenderTest, AnEncryptedArchiveTakesANewPointOnlyWithItsPassword) {
  Source source(5);
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = Common::Utf8ToWString("correct horse");
  parameters.recipients.push_back(recipient);
  auto* first = new Testing::ScriptedArchiveFile();
  std::string archive;
  {
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(first, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_FALSE(builder->SetEncryptionParameters(parameters).Failed());
    ASSERT_FALSE(Commit(*builder, source).Failed());
    archive = first->Data();
  }
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst1 + 8 * kBlock, 2 * kBlock, 6);
  source.Change(kFirst2 + 300, 100, 7);
  {
    // Without the password there is nothing to continue, and nothing is written.
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    EXPECT_TRUE(builder->IsEncrypted());
    EXPECT_EQ(builder->SetEncryptionParameters(parameters).GetCode(), 0x70001u);
    EXPECT_TRUE(Crypto::SetPassword(*builder, Common::Utf8ToWString("wrong")).Failed());
    auto& appender = dynamic_cast<BackupImageAppender&>(*builder);
    EXPECT_EQ(appender.SetPassword(Common::Utf8ToWString("wrong")).GetCode(), 0x70027u);
    EXPECT_TRUE(builder->IsEncrypted());
    const Common::Error e = Commit(*builder, source);
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(e), "Internal error: password required");
    EXPECT_TRUE(file->Data() == archive);
  }
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  ASSERT_TRUE(builder);
  ASSERT_FALSE(Crypto::SetPassword(*builder, Common::Utf8ToWString("correct horse")).Failed());
  EXPECT_FALSE(builder->IsEncrypted());
  const Common::Error e = Commit(*builder, source);
  ASSERT_FALSE(e.Failed()) << Text(e);
  const std::string appended = file->Data();
  builder.reset();
  // The new point's bytes are encrypted too.
  EXPECT_EQ(appended.find(std::string(reinterpret_cast<const char*>(source.disk.Sector(kFirst2 + 300)), 512)),
            std::string::npos);
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(appended));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->IsEncrypted());
  ASSERT_FALSE(reader->SetPassword(Common::Utf8ToWString("correct horse")).Failed());
  const std::vector<StoredPartition> stored = ReadBack(*reader);
  ExpectPoints(stored, {before, {source.Blocks(), source.Raw()}});
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].parent, 1u);
  EXPECT_EQ(stored[3].parent, 2u);
}

// Sets `*flag` when the commit turns to partition 2.
bool volatile g_cancel = false;
void CancelAtPartition2(BackupImageBuilder::Operation, unsigned int number) {
  if (number == 2) g_cancel = true;
}

TEST_F(AppenderTest, AFailedAppendLeavesTheArchiveByteForByteAndItReadsAsBefore) {
  Source source(6);
  const std::string archive = NewArchive(source);
  const Expected before{source.Blocks(), source.Raw()};
  source.Change(kFirst1, kSize1, 8);
  source.Change(kFirst2, kSize2, 9);
  enum Failure { kSnapshot, kFull, kCancel };
  for (Failure failure : {kSnapshot, kFull, kCancel}) {
    SCOPED_TRACE(failure);
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    Testing::FaultyDisk faulty(&source.disk);
    PointOptions o;
    unsigned int code = 0;
    switch (failure) {
      case kSnapshot:
        // Halfway through partition 2, after all of partition 1 was written.
        faulty.FailSector(kFirst2 + kSize2 / 2);
        o.disk = &faulty;
        code = 0x70003;
        break;
      case kFull:
        file->SetCapacity(static_cast<long long>(archive.size()) + 200000);
        code = 0x70015;
        break;
      case kCancel: {
        g_cancel = false;
        o.cancel = &g_cancel;
        Testing::TestProcessorScript& script = Processor::Script();
        script.used = source.used;
        BackupImageBuilderBase::Parameters p;
        builder->GetParameters(p);
        p.chunk_size = o.chunk;
        builder->SetParameters(p);
        ExtraPartitionParameters extra;
        builder->BackupPartition(1, Partition(&source.disk, kFirst1, kSize1, 14, kBlock), extra, false);
        builder->BackupPartition(2, Partition(&source.disk, kFirst2, kSize2, 0, 1), extra, false);
        const Common::Error e = builder->CommitBackup(&g_cancel, &CancelAtPartition2, nullptr);
        EXPECT_EQ(e.GetCode(), 0x70022u) << Text(e);
        break;
      }
    }
    if (failure != kCancel) {
      const Common::Error e = Commit(*builder, source, o);
      EXPECT_EQ(e.GetCode(), code) << Text(e);
    }
    EXPECT_GT(file->Position(), 0);
    EXPECT_TRUE(file->Data() == archive);
    ExpectPoints(ReadBack(file->Data()), {before});
    // The appender refuses nothing more: the file was cut back.
    EXPECT_EQ(builder->RemovePoints(nullptr, 0, nullptr).GetCode(), 0u);
  }
}

TEST_F(AppenderTest, DamagedEarlierMapsAreTheCorruptArchiveAndChangeNothing) {
  Source source(7);
  Testing::TestProcessorScript& script = Processor::Script();
  std::string archive;
  {
    // Incremental hashes: one bitmap byte (bits 0 and 2), then two values.
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    script.hashBitmap = {true, false, true};
    script.hashValues.assign(32, 0x5A);
    ASSERT_FALSE(Commit(*builder, source).Failed());
    archive = file->Data();
  }
  resizer::PartitionPositions positions;
  {
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
    PartitionParameters p;
    ExtraPartitionParameters extra;
    ASSERT_FALSE(reader->GetPartitionImageParameters(1, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
  }
  ASSERT_EQ(positions.incrementalHash.size, 33u);
  ASSERT_NE(positions.chunkHash.size, 0u);
  const auto [itemAt, itemLength] = ItemBlock(archive, 1);
  const auto item = Records(archive, itemAt, itemLength);
  const auto map = Records(archive, positions.map.position + 1, static_cast<unsigned char>(archive[positions.map.position]));

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Damage damages[] = {
      {"a chunk-hash area one digest short",
       [&](std::string& a) {
         // Record 94: the area's size, 16 less.
         const auto [at, n] = item.at(94);
         unsigned long long v = Le(a, at, n) - 16;
         for (std::size_t i = 0; i < n; ++i, v >>= 8) a[at + i] = static_cast<char>(v & 0xFF);
       }},
      {"an incremental-hash area that does not split",
       [&](std::string& a) { a[positions.incrementalHash.position] = static_cast<char>(0x07); }},
      {"blocks per chunk of 0",
       [&](std::string& a) {
         const auto [at, n] = map.at(4);
         for (std::size_t i = 0; i < n; ++i) a[at + i] = 0;
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string damaged = archive;
    damage.apply(damaged);
    auto* file = new Testing::ScriptedArchiveFile(damaged);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const Common::Error e = Commit(*builder, source);
    EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
    EXPECT_TRUE(file->Data() == damaged);
  }
}

TEST_F(AppenderTest, RemovingTheFirstOfThreePointsKeepsTheOthersAndRelinksTheirParents) {
  resizer::SetProcessorCountForTesting(1);
  Source source(8);
  std::vector<Expected> points;
  const std::string archive = Chain(source, {2, 2, 2}, &points);
  // Before: the partitions of points 2 and 3 continue those of the point before.
  {
    const std::vector<StoredPartition> stored = ReadBack(archive);
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[2].parent, 1u);
    EXPECT_EQ(stored[4].parent, 4u);
  }
  struct Row {
    std::vector<unsigned int> indexes;
    std::vector<unsigned int> left;  // the points that remain
    std::string parents;             // record 159 of the remaining partitions
  };
  std::vector<std::string> archives;
  const Row rows[] = {
      {{0}, {1, 2}, "[0, 0, 1, 2]"},
      {{0, 0}, {1, 2}, "[0, 0, 1, 2]"},
      {{3}, {0, 2}, "[0, 0, 1, 2]"},
      {{6, 0}, {1}, "[0, 0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.indexes));
    auto* file = new Testing::ScriptedArchiveFile(archive);
    file->AnswerRequest(resizer::kIoctlDeallocate);
    file->AnswerRequest(resizer::kIoctlDeallocateDone);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    ASSERT_TRUE(builder);
    const Common::Error e =
        builder->RemovePoints(row.indexes.data(), static_cast<unsigned int>(row.indexes.size()), nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
    const std::string after = file->Data();
    std::vector<Expected> left;
    for (unsigned int k : row.left) left.push_back(points[k]);
    ExpectPoints(ReadBack(after), left);
    archives.push_back(after);
  }
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, archives,
                           {"[it['parent'] for it in d['items'] if it['kind'] == 'partition']",
                            "all(p['hash_ok'] for p in d['partitions'])"});
  for (std::size_t k = 0; k < archives.size(); ++k) {
    EXPECT_EQ(d[k][0], rows[k].parents) << k;
    EXPECT_EQ(d[k][1], "True") << k;
  }
}

TEST_F(AppenderTest, RemovalRefusesWhatItCannotTakeOutAndNoRequestChangesTheArchive) {
  Source source(9);
  const std::string archive = Chain(source, {2, 2});
  struct Row {
    std::vector<unsigned int> indexes;
    const char* text;
  };
  const Row rows[] = {
      {{7}, "Internal error: no such item"},
      {{1}, "Internal error: item is not PIT"},
      {{0, 5}, "Internal error: item is not PIT"},
  };
  for (const Row& row : rows) {
    auto* file = new Testing::ScriptedArchiveFile(archive);
    std::unique_ptr<BackupImageBuilder> builder = Appender(file);
    const Common::Error e =
        builder->RemovePoints(row.indexes.data(), static_cast<unsigned int>(row.indexes.size()), nullptr);
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(e), row.text);
    EXPECT_TRUE(file->Data() == archive);
    // The list is whole again: the same appender can still take point 1 out.
    const unsigned int first = 0;
    EXPECT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
    EXPECT_EQ(ReadBack(file->Data()).size(), 2u);
  }
  // Nothing to remove; and nothing while a new point is open.
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  EXPECT_FALSE(builder->RemovePoints(nullptr, 0, nullptr).Failed());
  EXPECT_TRUE(file->Data() == archive);
  ExtraPartitionParameters extra;
  builder->BackupPartition(1, Partition(&source.disk, kFirst1, kSize1, 14, kBlock), extra, false);
  const unsigned int first = 0;
  const Common::Error e = builder->RemovePoints(&first, 1, nullptr);
  EXPECT_EQ(ResizerTest::TextOf(e),
            "Internal error: It's impossible to remove slices while current slice is not closed");
  EXPECT_TRUE(file->Data() == archive);
}

TEST_F(AppenderTest, AFailedRemovalLeavesTheArchiveAndTheAppenderAsTheyWere) {
  Source source(10);
  std::vector<Expected> points;
  const std::string archive = Chain(source, {2, 2, 2}, &points);
  auto* file = new Testing::ScriptedArchiveFile(archive);
  std::unique_ptr<BackupImageBuilder> builder = Appender(file);
  ASSERT_TRUE(builder);
  const unsigned int first = 0;
  // No room for the new list: the points were already out of the list in
  // memory when the write failed.
  file->SetCapacity(static_cast<long long>(archive.size()) + 100);
  EXPECT_EQ(builder->RemovePoints(&first, 1, nullptr).GetCode(), 0x70015u);
  EXPECT_TRUE(file->Data() == archive);
  ExpectPoints(ReadBack(archive), points);
  // With room the same appender removes point 1 and no other: its list was
  // put back.
  file->SetCapacity(-1);
  ASSERT_FALSE(builder->RemovePoints(&first, 1, nullptr).Failed());
  ExpectPoints(ReadBack(file->Data()), {points[1], points[2]});

  // A layer that fails "GLCO" for another reason than not knowing it.
  auto* refusing = new Testing::ScriptedArchiveFile(archive);
  refusing->FailRequest(resizer::kIoctlLastCommitted, File::kReadError);
  builder = Appender(refusing);
  EXPECT_EQ(builder->RemovePoints(&first, 1, nullptr).GetCode(), 0x70003u);
  EXPECT_TRUE(refusing->Data() == archive);
}

}  // namespace
