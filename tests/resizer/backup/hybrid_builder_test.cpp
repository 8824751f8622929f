// Deduplicating images written by the builder and continued by the
// appender: what each point reads back as, which chunks the independent
// decoder finds stored once and shared, which sectors the snapshots were
// asked for, and how appended points deduplicate against earlier ones.

#include "resizer/backup/hybrid_image_appender.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "resizer/backup/hybrid_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/block_dictionary_dedup.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/random_bytes.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/backup/map_fixture.h"
#include "tests/resizer/error_text.h"

namespace hybrid_builder_test {

using Processor = Testing::TestProcessor<14>;
using Record = Testing::RecordingSnapshotVolume::Record;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

std::string Text(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "%x ", e.GetCode());
  return code + ResizerTest::TextOf(e);
}

using BackupTest::Partition;

// Sectors [first, first + count) of another disk.
class Slice : public Fdisk::SimpleDisk {
 public:
  Slice(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count) : m_disk(disk), m_first(first) {
    m_sectorSize = disk.GetSectorSize();
    m_maxAbsSector = count - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    return m_disk.IoOp(op, m_first + start, buffer, count);
  }

 private:
  Fdisk::SimpleDisk& m_disk;
  unsigned long long m_first;
};

// Two partitions by blocks with the same content (the second a copy of the
// first) and one stored sector by sector, on a disk held in memory. Blocks
// 40 to 79 of the twins hold zeros only.
constexpr unsigned long long kFirst1 = 2048;
constexpr unsigned long long kFirst2 = 5048;
constexpr unsigned long long kSize = 3000;
constexpr unsigned int kBlock = 8;
constexpr unsigned long long kBlocks = kSize / kBlock;
constexpr unsigned long long kFirstRaw = 8048;
constexpr unsigned long long kSizeRaw = 1501;

struct Source {
  Testing::MemoryDisk disk{10000};
  std::vector<bool> used = std::vector<bool>(kBlocks, false);

  explicit Source(unsigned int seed) {
    std::mt19937 random(seed);
    Testing::FillRandom(random, disk.Data());
    for (unsigned long long j = 0; j < kBlocks; ++j) used[j] = (j * 7 % 5) < 2 || j % 97 == 3 || (j >= 40 && j < 80);
    std::memset(disk.Sector(kFirst1 + 40 * kBlock), 0, 40 * kBlock * 512);
    Twin();
  }
  // The second partition becomes a copy of the first again.
  void Twin() { std::memcpy(disk.Sector(kFirst2), disk.Sector(kFirst1), kSize * 512); }
  void Change(unsigned long long first, unsigned long long count, unsigned int seed) {
    std::mt19937 random(seed);
    Testing::FillRandom(random, disk.Data().data() + first * 512, count * 512);
  }
  // A partition by blocks as an image of it reads: used blocks, zeros
  // elsewhere.
  std::vector<unsigned char> Blocks(unsigned long long first) {
    std::vector<unsigned char> image(kSize * 512, 0);
    for (unsigned long long j = 0; j < kBlocks; ++j)
      if (used[j]) std::memcpy(image.data() + j * kBlock * 512, disk.Sector(first + j * kBlock), kBlock * 512);
    return image;
  }
  std::vector<unsigned char> Raw() {
    return std::vector<unsigned char>(disk.Sector(kFirstRaw), disk.Sector(kFirstRaw + kSizeRaw));
  }
  unsigned long long UsedSectors() const {
    unsigned long long n = 0;
    for (bool u : used) n += u ? kBlock : 0;
    return n;
  }
};

struct Options {
  unsigned int type = 2;
  unsigned int chunk = 16384;
  compression_algorithm compression = compression_fast;
  unsigned char hybrid = 1;
  bool twin = true;
  bool raw = true;
  bool volatile* cancel = nullptr;
  std::vector<bool> unchanged = {};  // blocks the processor reports unchanged
  Record* records = nullptr;    // three, one per partition
  std::vector<unsigned long long> firstBlocks = {0};
};

// Registers the partitions through recording snapshots and commits.
Common::Error Commit(BackupImageBuilder& builder, Source& source, const Options& o) {
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = kBlock;
  script.blockCount = kBlocks;
  script.used = source.used;
  script.ranges = o.firstBlocks;
  script.unchanged = o.unchanged;
  BackupImageBuilderBase::Parameters p;
  builder.GetParameters(p);
  p.backup_type = o.type;
  p.chunk_size = o.chunk;
  p.compression = o.compression;
  p.hybrid = o.hybrid;
  builder.SetParameters(p);
  static Record spare[3];
  Record* records = o.records != nullptr ? o.records : spare;
  // The slices live until the commit is over; the builder owns the snapshots.
  std::vector<std::unique_ptr<Slice>> slices;
  auto add = [&](unsigned int number, unsigned long long first, unsigned long long size, int type,
                 unsigned int block, unsigned int snapshotBlock) {
    slices.push_back(std::make_unique<Slice>(source.disk, first, size));
    auto* snapshot = new Testing::RecordingSnapshotVolume(records[number - 1], size, slices.back().get());
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(snapshotBlock);
    ExtraPartitionParameters extra;
    EXPECT_NE(builder.BackupPartition(number, snapshot, Partition(&source.disk, first, size, type, block), extra,
                                      false),
              nullptr);
  };
  add(1, kFirst1, kSize, 14, kBlock, 1);
  if (o.twin) add(2, kFirst2, kSize, 14, kBlock, 1);
  // Snapshot blocks of 8 sectors do not divide this partition's size.
  if (o.raw) add(3, kFirstRaw, kSizeRaw, 0, 8, 8);
  return builder.CommitBackup(o.cancel, nullptr, nullptr);
}

std::string NewArchive(Source& source, const Options& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  EXPECT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

std::string Append(const std::string& archive, Source& source, const Options& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile(archive);
  BackupImageBuilder* made = nullptr;
  const Common::Error opened = BackupImageBuilder::Append(file, made);
  EXPECT_FALSE(opened.Failed()) << Text(opened);
  std::unique_ptr<BackupImageBuilder> builder(made);
  if (!builder) return archive;
  const Common::Error e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

// Every partition of every point, read whole through the reader's streams.
struct Stored {
  unsigned int point;
  std::vector<unsigned char> bytes;
};

std::vector<Stored> ReadBack(const std::string& archive) {
  resizer::BackupImageReader* made = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(new Testing::MemoryFile(archive), made);
  EXPECT_FALSE(e.Failed()) << Text(e);
  std::unique_ptr<resizer::BackupImageReader> reader(made);
  std::vector<Stored> out;
  if (!reader) return out;
  EXPECT_TRUE(reader->IsHybridBackup());
  int point = -1;
  for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
    if (reader->GetImageType(i) == resizer::kItemPointInTime) ++point;
    if (reader->GetImageType(i) != resizer::kItemPartition) continue;
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    EXPECT_FALSE(reader->GetPartitionImageParameters(i, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
    std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(positions.map, p.Size));
    Stored s{static_cast<unsigned int>(point), std::vector<unsigned char>(p.Size * 512)};
    EXPECT_FALSE(stream->IoOp(Fdisk::DiskOpRead, 0, s.bytes.data(), p.Size).Failed());
    out.push_back(std::move(s));
  }
  return out;
}

// The three partitions of one point as the source holds them now.
std::vector<std::vector<unsigned char>> Expected(Source& source) {
  return {source.Blocks(kFirst1), source.Blocks(kFirst2), source.Raw()};
}

void ExpectPoints(const std::vector<Stored>& stored, const std::vector<std::vector<std::vector<unsigned char>>>& points) {
  ASSERT_EQ(stored.size(), 3 * points.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    EXPECT_EQ(stored[k].point, k / 3);
    EXPECT_TRUE(stored[k].bytes == points[k / 3][k % 3]) << "point " << k / 3 << " partition " << k % 3 + 1;
  }
}

// The independent decoder over one archive; one value per expression (`d`
// is the decoded archive, `P` its partitions).
// `outdir` (default: a directory of its own) receives the rebuilt
// partitions (partition-<item>).
std::vector<std::string> Decode(const std::string& archive, const std::vector<std::string>& exprs,
                                const Testing::TempDir* outdir = nullptr) {
  Testing::TempDir own;
  const Testing::TempDir& dir = outdir != nullptr ? *outdir : own;
  {
    std::ofstream query(dir.Join("q.py"));
    query << "import os, sys\nsys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
             "import decode_image_list as m\n"
             "d = m.decode_image(os.path.join(sys.argv[2], 'archive'), sys.argv[2])\n"
             "P = d['partitions']\n";
    for (const std::string& e : exprs) query << "print(repr(" << e << "))\n";
    std::ofstream out(dir.Join("archive"), std::ios::binary);
    out << archive;
  }
  int status = -1;
  const std::string text =
      Testing::Capture("python3 " + dir.Join("q.py") + " " + kDecoder + " " + dir.Path() + " 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size() && lines.size() < exprs.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  lines.resize(exprs.size());
  return lines;
}

class HybridBuilder : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  struct RawProcessor {
    RawProcessor() { EnableNONE(); }
  } raw;
  Processor::Installer installer;
};

TEST_F(HybridBuilder, IdenticalPartitionsAreStoredOnceAndEveryPartitionReadsBack) {
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Common::SetProcessorCountForTesting(workers);
    Source source(1);
    const std::string both = NewArchive(source, {.raw = false});
    const std::string one = NewArchive(source, {.twin = false, .raw = false});
    const std::string all = NewArchive(source);
    // The second partition adds its map and little else, and no data: a
    // chunk dropped as a duplicate is not counted as written.
    EXPECT_LT(both.size(), one.size() + one.size() / 50) << one.size();
    EXPECT_EQ(Decode(both, {"d['items'][0]['sizes'][0]"}), Decode(one, {"d['items'][0]['sizes'][0]"}));
    ExpectPoints(ReadBack(all), {Expected(source)});

    const std::vector<std::string> got = Decode(
        all, {"d['hybrid']",
              // Both twins list the same chunks at the same places.
              "[(c['key'], c['position'], c['size']) for c in P[0]['chunks']] == "
              "[(c['key'], c['position'], c['size']) for c in P[1]['chunks']]",
              // Every distinct content is stored once.
              "len({c['md5'] for p in P for c in p['chunks']}) == len({c['position'] for p in P for c in p['chunks']})",
              // All-zero chunks: several, all on one empty stored chunk.
              "len([c for c in P[0]['chunks'] if c['length'] == 0]) > 1",
              "len({c['position'] for p in P for c in p['chunks'] if c['length'] == 0})",
              "[p['hash_ok'] and p['hashes'] == p['count'] for p in P]",
              "[c['external'] for p in P for c in p['chunks']].count(True)",
              "[p['sectors_per_chunk'] for p in P]", "[p['boot'] for p in P]",
              "d['items'][0]['sizes'][2]"});
    EXPECT_EQ(got[0], "True");
    EXPECT_EQ(got[1], "True");
    EXPECT_EQ(got[2], "True");
    EXPECT_EQ(got[3], "True");
    EXPECT_EQ(got[4], "1");
    EXPECT_EQ(got[5], "[True, True, True]");
    EXPECT_EQ(got[6], "0");
    EXPECT_EQ(got[7], "[32, 32, 32]");
    EXPECT_EQ(got[8], "['', '', '']");
    // The whole data size counts every sector the streams stand for.
    EXPECT_EQ(got[9], std::to_string((2 * source.UsedSectors() + kSizeRaw) * 512));
  }
}

TEST_F(HybridBuilder, WithHybridZeroTheImageIsTheSequentialBuildersByteForByte) {
  Common::SetProcessorCountForTesting(1);
  Source source(2);
  // Both points copy one point in time, so that time and id agree.
  const std::string reference = NewArchive(source, {.twin = false, .raw = false});
  resizer::BackupImageReader* made = nullptr;
  ASSERT_FALSE(resizer::BackupImageReader::Create(new Testing::MemoryFile(reference), made).Failed());
  std::unique_ptr<resizer::BackupImageReader> reader(made);
  std::string archives[2];
  for (int k = 0; k < 2; ++k) {
    auto* file = new Testing::ScriptedArchiveFile();
    std::unique_ptr<BackupImageBuilder> builder;
    if (k == 0) {
      BackupImageBuilder* created = nullptr;
      ASSERT_FALSE(BackupImageBuilder::Create(file, created).Failed());
      builder.reset(created);
      EXPECT_NE(dynamic_cast<resizer::HybridImageBuilder*>(created), nullptr);
    } else {
      bool ok = false;
      builder.reset(new resizer::BackupImageBuilderImp(file, ok));
      ASSERT_TRUE(ok);
    }
    ASSERT_FALSE(builder->DuplicatePointInTime(reader.get(), 0).Failed());
    ASSERT_FALSE(Commit(*builder, source, {.hybrid = 0}).Failed());
    archives[k] = file->Data();
  }
  EXPECT_GT(archives[0].size(), 0u);
  EXPECT_TRUE(archives[0] == archives[1]);
}

TEST_F(HybridBuilder, SnapshotsAreReadOnceReleasedWhereNothingIsStoredAndAnsweredAheadOfOrder) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    Source source(3);
    Record records[3];
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    // The first partition's snapshot asks for sector 2000 (chunk at 1984)
    // before the order reaches it, and the raw one for its last sector.
    Testing::TestProcessorScript& script = Processor::Script();
    script.blockSectors = kBlock;
    script.blockCount = kBlocks;
    script.used = source.used;
    script.ranges = {0};
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.chunk_size = 16384;
    p.hybrid = 1;
    builder->SetParameters(p);
    Slice s1(source.disk, kFirst1, kSize);
    Slice s3(source.disk, kFirstRaw, kSizeRaw);
    auto* v1 = new Testing::RecordingSnapshotVolume(records[0], kSize, &s1);
    auto* v3 = new Testing::RecordingSnapshotVolume(records[2], kSizeRaw, &s3);
    for (auto* v : {v1, v3}) {
      v->AcceptAllControls();
      v->SetBlockSize(8);
      v->EnableAsyncReads(async);
    }
    // The first block of the chunk at 1984 is used.
    ASSERT_TRUE(source.used[1984 / kBlock]);
    v1->ScriptNextSector(v1, 2000);
    v1->ScriptNextSector(v3, kSizeRaw - 1);
    ExtraPartitionParameters extra;
    ASSERT_NE(builder->BackupPartition(1, v1, Partition(&source.disk, kFirst1, kSize, 14, kBlock), extra, false),
              nullptr);
    ASSERT_NE(builder->BackupPartition(3, v3, Partition(&source.disk, kFirstRaw, kSizeRaw, 0, 1), extra, false),
              nullptr);
    BackupImageBuilderBase::Parameters combine;
    builder->GetParameters(combine);
    combine.combine_snapshots = 1;
    builder->SetParameters(combine);
    v1->SetCombineKey(&source);
    v3->SetCombineKey(&source);
    v1->AllowCombine(v3);
    const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
    // Unused blocks are let go, used ones read once.
    unsigned long long released = 0;
    for (const auto& r : records[0].releases) released += r.second;
    EXPECT_EQ(released, 0u);  // every used block belongs to a chunk
    EXPECT_EQ(records[0].destroyed, 1u);
    if (async) {
      EXPECT_GT(records[0].asyncReads, 0u);
    }
    const std::vector<Stored> stored = ReadBack(file->Data());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].bytes == source.Blocks(kFirst1));
    EXPECT_TRUE(stored[1].bytes == source.Raw());
  }
}

// The host's deduplication callback sees no hybrid chunk: they carry no
// sector bitmap. The chunks still pass its stage of the pipeline once
// digested.
TEST_F(HybridBuilder, AHostDeduplicationCallbackLeavesHybridChunksAlone) {
  for (unsigned int workers : {1u, 8u}) {
    Common::SetProcessorCountForTesting(workers);
    Source source(12);
    Testing::BlockDictionaryDedup dedup(512);
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    builder->SetDedupCallback(&dedup);
    const Common::Error e = Commit(*builder, source, {});
    ASSERT_FALSE(e.Failed()) << Text(e);
    EXPECT_EQ(dedup.calls, 0u);
    ExpectPoints(ReadBack(file->Data()), {Expected(source)});
    EXPECT_EQ(Decode(file->Data(), {"[p['hash_ok'] for p in P]"})[0], "[True, True, True]");
  }
}

// The default enumerator's keys are sectors from the first block on; the
// sectors ahead of a first block that is not sector 0 would not be stored.
TEST_F(HybridBuilder, AFirstBlockAfterSectorZeroNeedsAnEnumeratorOfItsOwn) {
  Source source(4);
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  source.used.resize(kBlocks - 4);
  const Common::Error e = Commit(*builder, source, {.twin = false, .raw = false, .firstBlocks = {0, 4, 32}});
  EXPECT_EQ(e.GetCode(), 0x70001u);
  EXPECT_EQ(ResizerTest::TextOf(e),
            "Internal error: chunk enumerator cannot address the area before the first block");
}

TEST_F(HybridBuilder, BackupTypeZeroKeepsNoDigestsAndACancelEndsTheCommit) {
  Source source(5);
  const std::string archive = NewArchive(source, {.type = 0, .compression = compression_none});
  ExpectPoints(ReadBack(archive), {Expected(source)});
  const std::vector<std::string> got =
      Decode(archive, {"[p['hashes'] for p in P]", "[p['stored'] for p in P]",
                       "[(c['key'], c['position']) for c in P[0]['chunks']] == "
                       "[(c['key'], c['position']) for c in P[1]['chunks']]"});
  EXPECT_EQ(got[0], "[0, 0, 0]");
  EXPECT_EQ(got[1], "[True, True, True]");
  EXPECT_EQ(got[2], "True");  // still deduplicated within the point

  bool volatile cancel = true;
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  EXPECT_EQ(Commit(*builder, source, {.cancel = &cancel}).GetCode(), 0x70022u);
}

// --- Appending to a hybrid archive ---

// Positions of the chunks of point `n`'s partitions that lie at or after
// `from` (stored by that point).
std::string NewChunks(unsigned int n, unsigned long long from) {
  return "[len([c for c in p['chunks'] if c['position'] >= " + std::to_string(from) + "]) for p in P[" +
         std::to_string(3 * n) + ":" + std::to_string(3 * n + 3) + "]]";
}

TEST_F(HybridBuilder, AnUnchangedSourceAppendedAddsOnlyMapsAndAChangedBlockOnlyItsChunk) {
  Source source(6);
  const auto first = Expected(source);
  const std::string a1 = NewArchive(source);
  const std::string a2 = Append(a1, source);
  // A block of the first partition changes.
  unsigned long long j = 100;
  while (!source.used[j]) ++j;
  source.Change(kFirst1 + j * kBlock + 3, 2, 77);
  const auto third = Expected(source);
  const std::string a3 = Append(a2, source);
  ExpectPoints(ReadBack(a3), {first, first, third});
  const std::vector<std::string> got =
      Decode(a3, {NewChunks(1, a1.size()), NewChunks(2, a2.size()), "d['items'][4]['sizes'][0]",
                  "[p['hash_ok'] for p in P]", "d['hybrid']"});
  EXPECT_EQ(got[0], "[0, 0, 0]");
  EXPECT_EQ(got[1], "[1, 0, 0]");
  EXPECT_EQ(got[2], "0");  // no chunk data in the second point
  EXPECT_EQ(got[3], "[True, True, True, True, True, True, True, True, True]");
  EXPECT_EQ(got[4], "True");
}

TEST_F(HybridBuilder, UnchangedBlocksAreTakenOverWithoutReading) {
  Source source(7);
  const std::string a1 = NewArchive(source, {.twin = false, .raw = false});
  for (bool reported : {false, true}) {
    SCOPED_TRACE(reported);
    Record records[3];
    Options o{.twin = false, .raw = false, .records = records};
    if (reported) o.unchanged.assign(kBlocks, true);
    const std::string a2 = Append(a1, source, o);
    unsigned long long released = 0;
    for (const auto& r : records[0].releases) released += r.second;
    if (reported) {
      // Not read at all: only let go in the snapshot.
      EXPECT_EQ(records[0].reads, 0u);
      EXPECT_EQ(released, source.UsedSectors());
    } else {
      EXPECT_GT(records[0].reads, 0u);
      EXPECT_EQ(released, 0u);
    }
    const std::vector<std::string> got =
        Decode(a2, {"[(c['key'], c['position'], c['size']) for c in P[0]['chunks']] == "
                    "[(c['key'], c['position'], c['size']) for c in P[1]['chunks']]",
                    "d['items'][2]['sizes'][2]", "d['items'][3]['parent']"});
    EXPECT_EQ(got[0], "True");
    // Taken-over chunks count in the point's whole data size.
    EXPECT_EQ(got[1], std::to_string(source.UsedSectors() * 512));
    EXPECT_EQ(got[2], "1");
  }
}

TEST_F(HybridBuilder, TypeOneDeduplicatesAgainstTheFirstPointAndTypeZeroOnlyWithinItself) {
  Source source(8);
  const std::vector<unsigned char> original = source.disk.Data();
  const auto first = Expected(source);
  const std::string a1 = NewArchive(source);
  // Every partition changes for the second point.
  source.Change(kFirst1, kSize, 91);
  source.Twin();
  source.Change(kFirstRaw, kSizeRaw, 92);
  const auto second = Expected(source);
  const std::string a2 = Append(a1, source);
  // The third is the first again.
  source.disk.Data() = original;
  const std::string based = Append(a2, source, {.type = 1});
  const std::string full = Append(a2, source, {.type = 0});
  ExpectPoints(ReadBack(based), {first, second, first});
  ExpectPoints(ReadBack(full), {first, second, first});
  EXPECT_EQ(Decode(based, {NewChunks(2, a2.size())})[0], "[0, 0, 0]");
  const std::vector<std::string> got =
      Decode(full, {NewChunks(2, a2.size()), "[(c['key'], c['position']) for c in P[6]['chunks']] == "
                                             "[(c['key'], c['position']) for c in P[7]['chunks']]"});
  EXPECT_NE(got[0], "[0, 0, 0]");
  EXPECT_EQ(got[1], "True");
}

TEST_F(HybridBuilder, AnArchiveKeepsItsModeWhateverTheAppendedPointAsks) {
  Source source(9);
  const auto first = Expected(source);
  const std::string hybrid = NewArchive(source);
  const std::string kept = Append(hybrid, source, {.hybrid = 0});
  ExpectPoints(ReadBack(kept), {first, first});
  EXPECT_EQ(Decode(kept, {"d['hybrid']", NewChunks(1, hybrid.size())}),
            (std::vector<std::string>{"True", "[0, 0, 0]"}));
  // A sequential archive stays sequential.
  const std::string sequential = NewArchive(source, {.hybrid = 0});
  const std::string appended = Append(sequential, source, {.hybrid = 1});
  EXPECT_EQ(Decode(appended, {"d['hybrid']", "len(P)"}), (std::vector<std::string>{"False", "6"}));
}

// Removing the first point hands back the chunks only it used and keeps
// every chunk the remaining point shares with it.
TEST_F(HybridBuilder, RemovingAPointKeepsTheChunksTheNextPointShares) {
  Source source(11);
  const std::string a1 = NewArchive(source);
  source.Change(kFirst1, kSize, 31);
  source.Twin();
  const auto second = Expected(source);
  const std::string a2 = Append(a1, source);
  auto* file = new Testing::ScriptedArchiveFile(a2);
  file->AnswerRequest(IoctlCode("SDAT"));
  {
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Append(file, made).Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    const unsigned int first = 0;
    const Common::Error e = builder->RemovePoints(&first, 1, nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
    const std::string left = file->Data();
    ExpectPoints(ReadBack(left), {second});
    // The raw partition's chunks, stored by the first point, are still used.
    const std::vector<std::string> got =
        Decode(left, {"len(P)", "sorted((c['position'], c['size']) for p in P for c in p['chunks'])"});
    EXPECT_EQ(got[0], "3");
    std::vector<std::pair<unsigned long long, unsigned long long>> used;
    const std::string& list = got[1];
    for (std::size_t at = list.find('('); at != std::string::npos; at = list.find('(', at + 1)) {
      unsigned long long position = 0;
      unsigned long long size = 0;
      ASSERT_EQ(std::sscanf(list.c_str() + at, "(%llu, %llu)", &position, &size), 2);
      used.emplace_back(position, size);
    }
    EXPECT_LT(used.front().first, a1.size());
    unsigned long long handedBack = 0;
    for (const auto& range : file->Ranges()) {
      if (range.code != IoctlCode("SDAT")) continue;
      handedBack += range.length;
      for (const auto& [position, size] : used)
        EXPECT_TRUE(range.start + range.length <= position || position + size <= range.start)
            << range.start << "+" << range.length << " over " << position << "+" << size;
    }
    // The first point's copies of both twins went back.
    EXPECT_GT(handedBack, 65536u);
  }
}

// A point written with backup_type 0 keeps no digests; the point after it
// deduplicates without them instead of taking the archive for damaged.
TEST_F(HybridBuilder, AppendingAfterAPointWithoutDigestsSucceeds) {
  Source source(10);
  const auto first = Expected(source);
  const std::string a1 = NewArchive(source, {.type = 0});
  const std::string a2 = Append(a1, source, {.type = 2});
  ExpectPoints(ReadBack(a2), {first, first});
  const std::vector<std::string> got = Decode(
      a2, {"[p['hashes'] for p in P[:3]]", "[p['hashes'] == p['count'] for p in P[3:]]", NewChunks(1, a1.size())});
  EXPECT_EQ(got[0], "[0, 0, 0]");
  EXPECT_EQ(got[1], "[True, True, True]");
  // Nothing of the first point could be found by digest: stored again,
  // the twins once.
  EXPECT_NE(got[2], "[0, 0, 0]");
}

// --- The earlier partition lent to the new point ---

// An archive of one hand-made hybrid map with its digests after it.
struct OldPartition {
  resizer::PartitionPositions positions;  // filled while the file is made
  Testing::MemoryFile file;
  OldPartition(const std::vector<ReaderTest::MapItem>& items, const std::string& digests, unsigned long long hashBytes)
      : file(Build(items, digests, positions, hashBytes)) {}
  static std::string Build(const std::vector<ReaderTest::MapItem>& items, const std::string& digests,
                           resizer::PartitionPositions& positions, unsigned long long hashBytes) {
    std::string archive(8192, 'C');
    const std::string map = ReaderTest::HybridMap(512, 16, items);
    positions.map = {archive.size(), map.size()};
    archive += map;
    positions.chunkHash = {archive.size(), hashBytes};
    return archive + digests;
  }
};

TEST_F(HybridBuilder, AnEarlierHybridPartitionLendsItsChunksByKeyAndTheLaterCopyOfADigestWins) {
  bool ok = false;
  resizer::HybridImageBuilder builder(new Testing::ScriptedArchiveFile(), ok);
  ASSERT_TRUE(ok);
  const std::string d1(16, 'a');
  const std::string d2(16, 'b');
  // Two old partitions store digest a at 100 and at 300.
  OldPartition early({{100, 10, 0}, {200, 20, 16}}, d1 + d2, 32);
  OldPartition late({{300, 30, 32}}, d1, 16);
  resizer::HybridChunkMapAndHash e(&early.file, early.positions);
  resizer::HybridChunkMapAndHash l(&late.file, late.positions);
  l.ExportHashTable(builder);
  e.ExportHashTable(builder);
  EXPECT_EQ(builder.DistinctChunks(), 2u);
  ASSERT_NE(e.FindHashByKey(0), nullptr);
  EXPECT_EQ(e.FindHashByKey(0), l.FindHashByKey(32));
  EXPECT_EQ(+e.FindHashByKey(0)->stored.offset, 300u);
  EXPECT_EQ(+e.FindHashByKey(0)->stored.size, 30u);
  EXPECT_EQ(+e.FindHashByKey(16)->stored.offset, 200u);
  EXPECT_EQ(e.FindHashByKey(8), nullptr);
  EXPECT_EQ(e.FindHashByKey(48), nullptr);
  // Its geometry, and what a hybrid previous backup does not offer.
  EXPECT_EQ(e.GetChunkBlocks(), 16u);
  EXPECT_EQ(e.GetBlockSize(), 1u);
  EXPECT_EQ(e.GetAlignment(), 0u);
  compression_algorithm algorithm = compression_none;
  e.SelectCompatibleCompression(algorithm);
  EXPECT_EQ(algorithm, compression_zlib0);
  unsigned long long length = 0;
  EXPECT_INTERNAL(e.GetRawChunkHash(length), "Internal error: HybridChunkMapAndHash::GetRawChunkHash is dummy");
  EXPECT_INTERNAL(delete[] e.GetChunkHash(), "Internal error: HybridChunkMapAndHash::GetChunkHash is dummy");
  EXPECT_INTERNAL(delete[] e.GetChunkMap(), "Internal error: HybridChunkMapAndHash::GetChunkMap is dummy");
  EXPECT_INTERNAL(e.GetMaxChunkCount(), "Internal error: HybridChunkMapAndHash::GetMaxChunkCount is dummy");
  // Digests that are not 16 bytes per item are damage.
  OldPartition damaged({{100, 10, 0}, {200, 20, 16}}, d1 + d2, 16);
  EXPECT_EQ(ResizerTest::CodeOf([&] { resizer::HybridChunkMapAndHash m(&damaged.file, damaged.positions); }),
            0x70020u);
}

// --- A real file system, twice ---

PartitionParameters Target(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long size) {
  PartitionParameters t;
  t.Disk = disk;
  t.SectorSize = disk->GetSectorSize();
  t.FirstSector = first;
  t.Size = size;
  return t;
}

void Save(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One ext4 image (mkfs.ext4 -d) copied into two partitions with zeros
// between them: the archive holds its chunks once, the decoder finds both
// maps on the same chunks, and the stream restores the partition alike by
// sector reads and by its own pipeline, as e2fsck and debugfs see it.
TEST_F(HybridBuilder, AnExt4ImageInTwoPartitionsIsStoredOnceAndRestoresByEveryRoad) {
  EnableEXT4FS();
  Testing::TempDir dir;
  constexpr unsigned long long kPart = 32768;
  constexpr unsigned long long kA = 2048;
  constexpr unsigned long long kB = 43008;  // after 8192 zero sectors
  int status = -1;
  const std::string made = Testing::Capture(
      "set -e; cd " + dir.Path() +
          "; mkdir -p tree/d; head -c 700000 /dev/urandom > tree/d/big; seq 1 40000 > tree/list; "
          "ln -s d/big tree/link; mkfs.ext4 -q -F -b 4096 -d tree v.img 16M; truncate -s 48M disk.img; "
          "dd if=v.img of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
          "dd if=v.img of=disk.img bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc status=none 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(dir.Join("disk.img"));
  ASSERT_TRUE(disk);
  auto backup = [&](bool both) {
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* created = nullptr;
    EXPECT_FALSE(BackupImageBuilder::Create(file, created).Failed());
    std::unique_ptr<BackupImageBuilder> builder(created);
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.hybrid = 1;
    p.compression = compression_zlib0;
    builder->SetParameters(p);
    ExtraPartitionParameters extra;
    EXPECT_NE(builder->BackupPartition(1, Partition(disk.get(), kA, kPart, 4, 8), extra, false), nullptr);
    if (both) {
      EXPECT_NE(builder->BackupPartition(2, Partition(disk.get(), kB, kPart, 4, 8), extra, false), nullptr);
    }
    const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_FALSE(e.Failed()) << Text(e);
    return file->Data();
  };
  const std::string one = backup(false);
  const std::string archive = backup(true);
  // About one partition's compressed size: the second adds its map.
  EXPECT_LT(archive.size(), one.size() + one.size() / 50) << one.size();
  EXPECT_LT(archive.size(), kPart * 512 / 4);

  std::vector<std::string> got = Decode(
      archive, {"[(c['key'], c['position'], c['size']) for c in P[0]['chunks']] == "
                "[(c['key'], c['position'], c['size']) for c in P[1]['chunks']]",
                "len({c['md5'] for p in P for c in p['chunks']}) == len({c['position'] for p in P for c in p['chunks']})",
                "len([c for p in P for c in p['chunks'] if c['length'] == 0]) >= 2",
                "len({c['position'] for p in P for c in p['chunks'] if c['length'] == 0})",
                "[p['hash_ok'] and p['hashes'] == p['count'] for p in P]", "len(P[0]['chunks']) > 1"},
      &dir);
  EXPECT_EQ(got, (std::vector<std::string>{"True", "True", "True", "1", "[True, True]", "True"}));

  resizer::BackupImageReader* opened = nullptr;
  ASSERT_FALSE(resizer::BackupImageReader::Create(new Testing::MemoryFile(archive), opened).Failed());
  std::unique_ptr<resizer::BackupImageReader> reader(opened);
  ASSERT_EQ(reader->GetImageType(2), static_cast<unsigned int>(resizer::kItemPartition));
  PartitionParameters stored;
  ExtraPartitionParameters extra;
  resizer::PartitionPositions positions;
  ASSERT_FALSE(reader->GetPartitionImageParameters(2, stored, extra, positions).Failed());
  FreeExtraPartitionParameters(extra);
  std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(positions.map, kPart));
  std::vector<unsigned char> bytes(kPart * 512);
  ASSERT_FALSE(stream->IoOp(Fdisk::DiskOpRead, 0, bytes.data(), kPart).Failed());
  Save(dir.Join("io.img"), bytes);
  // The decoder rebuilt the same partition from the archive alone.
  EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("io.img") + " " + dir.Join("partition-2")), 0);
  for (unsigned int workers : {1u, 8u}) {
    Common::SetProcessorCountForTesting(workers);
    const std::string name = "copy-" + std::to_string(workers) + ".img";
    ASSERT_TRUE(Testing::RunShell("truncate -s " + std::to_string(kPart * 512) + " " + dir.Join(name)) == 0);
    std::unique_ptr<Testing::FileDisk> target = Testing::FileDisk::Open(dir.Join(name));
    ASSERT_TRUE(target);
    stream->CopyTo(target.get(), 0, kPart, nullptr, nullptr, nullptr, nullptr);
    target.reset();
    EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("io.img") + " " + dir.Join(name)), 0) << workers;
  }
  // Onto a disk of 4096-byte sectors: keys and chunks are multiples of 8.
  {
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(kPart * 512) + " " + dir.Join("large.img")), 0);
    std::unique_ptr<Testing::FileDisk> large = Testing::FileDisk::Open(dir.Join("large.img"), 4096);
    ASSERT_TRUE(large);
    stream->CopyTo(large.get(), 0, kPart, nullptr, nullptr, nullptr, nullptr);
    large.reset();
    EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("io.img") + " " + dir.Join("large.img")), 0);
  }
  // The reader's restore of the first partition at another place.
  {
    ASSERT_EQ(Testing::RunShell("truncate -s 40M " + dir.Join("target.img")), 0);
    std::unique_ptr<Testing::FileDisk> target = Testing::FileDisk::Open(dir.Join("target.img"));
    ASSERT_TRUE(target);
    PartitionParameters t = Target(target.get(), 4096, kPart);
    const Common::Error e = reader->RestorePartition(1, t, FormatParameters());
    ASSERT_FALSE(e.Failed()) << Text(e);
  }
  ASSERT_EQ(Testing::RunShell("dd if=" + dir.Join("target.img") + " of=" + dir.Join("r.img") +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((4096 * 512)) count=$((" + std::to_string(kPart) + " * 512)) status=none"),
            0);
  std::string check = Testing::Capture("e2fsck -fn " + dir.Join("r.img") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  check = Testing::Capture("cd " + dir.Path() + " && mkdir out && debugfs -R 'rdump / out' r.img 2>&1 && "
                           "rm -rf out/lost+found && diff -r tree out 2>&1",
                           &status);
  EXPECT_EQ(status, 0) << check;
}

}  // namespace
