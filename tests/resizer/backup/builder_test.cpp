#include "resizer/backup/backup_image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/pipeline/job_queue.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/block_dictionary_dedup.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/hex_text.h"
#include "testing/memory_file.h"
#include "testing/random_bytes.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/backup/large_allocations.h"
#include "tests/resizer/error_text.h"

namespace builder_test {


using Processor = Testing::TestProcessor<14>;


// A disk whose sector s holds bytes made from s.
class PatternDisk : public Fdisk::SimpleDisk {
 public:
  explicit PatternDisk(unsigned long long sectors, unsigned int sectorSize = 512) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = sectors - 1;
  }
  static unsigned char Byte(unsigned long long sector, unsigned int i) {
    return static_cast<unsigned char>((sector * 131 + i * 7 + sector / 251) & 0xFF);
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < m_sectorSize; ++i) out[s * m_sectorSize + i] = Byte(start + s, i);
    return Common::Error();
  }
};

// Sectors [first, first + count) of another disk.
class Slice : public Fdisk::SimpleDisk {
 public:
  Slice(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count)
      : m_disk(disk), m_first(first) {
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

struct RawProcessor {
  RawProcessor() { EnableNONE(); }
};

using BackupTest::Partition;

// One archive being written: the file stays readable after the commit.
struct ArchiveRun {
  Testing::ScriptedArchiveFile* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* builder = nullptr;
  ArchiveRun() {
    Common::Error error = BackupImageBuilder::Create(file, builder);
    EXPECT_FALSE(error.Failed());
  }
  ~ArchiveRun() { delete builder; }
  resizer::BackupImageBuilderImp& Imp() { return *static_cast<resizer::BackupImageBuilderImp*>(builder); }
  void Set(compression_algorithm algorithm, unsigned int chunkBytes, unsigned int type = 2) {
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.compression = algorithm;
    p.chunk_size = chunkBytes;
    p.backup_type = type;
    builder->SetParameters(p);
  }
  bool HasList() const {
    const std::string& d = file->Data();
    return d.size() >= 8 && d.compare(d.size() - 4, 4, "\x2B\x8A\xE1\x94", 4) == 0;
  }
};

using BackupTest::DecodeAll;

std::vector<unsigned char> Expected(Fdisk::SimpleDisk& disk, unsigned long long first, unsigned long long count) {
  std::vector<unsigned char> bytes(count * disk.GetSectorSize());
  EXPECT_FALSE(disk.IoOp(Fdisk::DiskOpRead, first, bytes.data(), count).Failed());
  return bytes;
}

// The partition as the archive rebuilds it: used blocks and stored ranges
// from the disk, everything else zero.
std::vector<unsigned char> ExpectedPartition(Fdisk::SimpleDisk& disk, unsigned long long first,
                                             unsigned long long size, const Testing::TestProcessorScript& script) {
  std::vector<unsigned char> image(size * 512, 0);
  auto copy = [&](unsigned long long s, unsigned long long n) {
    std::vector<unsigned char> bytes = Expected(disk, first + s, n);
    std::memcpy(image.data() + s * 512, bytes.data(), bytes.size());
  };
  for (std::size_t i = 0; i + 1 < script.ranges.size(); i += 2) copy(script.ranges[i], script.ranges[i + 1] - script.ranges[i]);
  const unsigned long long F = script.ranges.back();
  for (std::size_t j = 0; j < script.used.size(); ++j)
    if (script.used[j]) copy(F + j * script.blockSectors, script.blockSectors);
  return image;
}

void SetUsed(Testing::TestProcessorScript& script, unsigned long long blocks, unsigned int seed) {
  script.blockCount = blocks;
  script.used.assign(blocks, false);
  for (unsigned long long j = 0; j < blocks; ++j) script.used[j] = ((j * 7 + seed) % 5) < 2 || j % 97 == 3;
}

class BuilderTest : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  RawProcessor raw;
  Processor::Installer installer;
};

struct Grid {
  compression_algorithm algorithm;
  unsigned int chunkBytes;
  unsigned int workers;
};

TEST_F(BuilderTest, PartitionsAndDiskRangesDecodeToTheSourceForEveryCompressionChunkSizeAndWorkerCount) {
  std::vector<Grid> grid;
  for (compression_algorithm a : {compression_none, compression_fast, compression_zlib0, compression_zlib9})
    for (unsigned int c : {4096u, 262144u, 16777216u})
      for (unsigned int w : {1u, 8u}) grid.push_back({a, c, w});
  PatternDisk disk(8192);
  Testing::TempDir dir;
  std::vector<std::string> archives;
  std::vector<std::vector<unsigned char>> expectedFirst;
  std::vector<unsigned long long> usedBlocks;
  for (const Grid& g : grid) {
    SCOPED_TRACE(testing::Message() << "algorithm " << g.algorithm << " chunk " << g.chunkBytes << " workers "
                                    << g.workers);
    Common::SetProcessorCountForTesting(g.workers);
    Testing::TestProcessorScript& script = Processor::Script();
    SetUsed(script, 3000 / 8, g.chunkBytes / 4096 + g.workers);
    script.ranges = {0};
    ArchiveRun run;
    run.Set(g.algorithm, g.chunkBytes);
    ExtraPartitionParameters extra;
    const PartitionParameters p1 = Partition(&disk, 2048, 3000, 14, 8);
    const PartitionParameters p2 = Partition(&disk, 5048, 1500, 0, 1);
    ASSERT_NE(run.builder->BackupPartition(1, p1, extra, false), nullptr);
    ASSERT_NE(run.builder->BackupPartition(2, p2, extra, false), nullptr);
    const unsigned long long ranges[] = {0, 34, 8000, 192, 6548, 1452};
    HardDiskParameters hd;
    hd.SectorSize = 512;
    hd.LastSector = 8191;
    ASSERT_NE(run.builder->BackupHardDisk(0, &disk, hd, ranges, 3, false), nullptr);
    Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
    ASSERT_TRUE(run.HasList());
    archives.push_back(run.file->Data());
    expectedFirst.push_back(ExpectedPartition(disk, 2048, 3000, script));
    unsigned long long used = 0;
    for (bool b : script.used) used += b ? 1 : 0;
    usedBlocks.push_back(used);
  }
  const auto all = DecodeAll(dir, archives,
                             {"[i['kind'] for i in d['items']]", "[p['hash_ok'] for p in d['partitions']]",
                              "[p['hashes'] == len(p['chunks']) for p in d['partitions']]",
                              "[p['stored'] for p in d['partitions']]", "d['disks'][0]['runs']",
                              "[p['block'] for p in d['partitions']]",
                              "sum(len(c['blocks']) for c in d['partitions'][0]['chunks'])",
                              "sum(len(c['blocks']) for c in d['partitions'][1]['chunks'])"});
  for (std::size_t n = 0; n < grid.size(); ++n) {
    const Grid& g = grid[n];
    SCOPED_TRACE(testing::Message() << "algorithm " << g.algorithm << " chunk " << g.chunkBytes << " workers "
                                    << g.workers);
    const auto& d = all[n];
    EXPECT_EQ(d[0], "['point', 'partition', 'partition', 'disk']");
    EXPECT_EQ(d[1], "[True, True]");
    EXPECT_EQ(d[2], "[True, True]");
    const std::string stored = g.algorithm == compression_none ? "True" : "False";
    EXPECT_EQ(d[3], "[" + stored + ", " + stored + "]");
    EXPECT_EQ(d[4], "[[0, 34], [6548, 8192]]");
    EXPECT_EQ(d[5], "[8, 1]");
    EXPECT_EQ(d[6], std::to_string(usedBlocks[n]));
    EXPECT_EQ(d[7], "1500");
    const std::string out = dir.Join(std::to_string(n));
    EXPECT_EQ(Testing::ReadFile(out + "/partition-1", 0, 3000 * 512), expectedFirst[n]);
    EXPECT_EQ(Testing::ReadFile(out + "/partition-2", 0, 1500 * 512), Expected(disk, 5048, 1500));
    EXPECT_EQ(Testing::ReadFile(out + "/disk-3", 6548 * 512, 1644 * 512), Expected(disk, 6548, 1644));
    EXPECT_EQ(Testing::ReadFile(out + "/disk-3", 0, 34 * 512), Expected(disk, 0, 34));
  }
}


using Events = std::vector<std::string>;

Common::WString W(const char* text) { return Common::WString(text, text + std::strlen(text)); }

// One partition by blocks through a snapshot that is not fully locked, with
// sector ranges ahead of the blocks: stored [0, 4), passed over [4, 32).
struct BlockPartition {
  explicit BlockPartition(PatternDisk& disk, Testing::RecordingSnapshotVolume::Record& record)
      : slice(disk, 2048, 3000), params(Partition(&disk, 2048, 3000, 14, 8)) {
    Testing::TestProcessorScript& script = Processor::Script();
    script.ranges = {0, 4, 32};
    SetUsed(script, (3000 - 32) / 8, 1);
    script.used[100] = true;
    snapshot = new Testing::RecordingSnapshotVolume(record, 3000, &slice);
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(1);
  }
  Slice slice;
  PartitionParameters params;
  Testing::RecordingSnapshotVolume* snapshot;  // the builder's once registered
};

struct RawPartition {
  RawPartition(PatternDisk& disk, Testing::RecordingSnapshotVolume::Record& record, bool locked)
      : slice(disk, 5048, 1500), params(Partition(&disk, 5048, 1500, 0, 1)) {
    snapshot = new Testing::RecordingSnapshotVolume(record, 1500, &slice);
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(1);
    snapshot->SetFullyLocked(locked);
  }
  Slice slice;
  PartitionParameters params;
  Testing::RecordingSnapshotVolume* snapshot;
};

TEST_F(BuilderTest, SnapshotsSeeTheControlValuesBitmapsAndReleasesInCommitOrder) {
  PatternDisk disk(8192);
  Testing::RecordingSnapshotVolume::Record first;
  Testing::RecordingSnapshotVolume::Record second;
  BlockPartition p1(disk, first);
  RawPartition p2(disk, second, true);
  ArchiveRun run;
  run.Set(compression_fast, 16384);
  BackupImageBuilderBase::Parameters params;
  run.builder->GetParameters(params);
  params.snapshot_control = 5;
  run.builder->SetParameters(params);
  ExtraPartitionParameters extra;
  run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
  run.builder->BackupPartition(2, p2.snapshot, p2.params, extra, false);
  ASSERT_FALSE(run.builder->CommitBackup(nullptr, nullptr, nullptr).Failed());
  EXPECT_EQ(first.events, (Events{"control 0x5", "control 0x11", "control 0x12", "bitmap 32 8 371 bits",
                                  "control 0x40", "release 4 28"}));
  // A fully locked snapshot gets its stream, and so 0x20, before 0x12.
  EXPECT_EQ(second.events, (Events{"control 0x5", "control 0x11", "control 0x20", "control 0x12",
                                   "bitmap 0 1 1500 all", "control 0x40"}));
  ASSERT_EQ(first.bitmaps.size(), 1u);
  resizer::Bitmap used;
  Testing::ToBitmap(Processor::Script().used, used);
  EXPECT_EQ(first.bitmaps[0], std::vector<unsigned char>(used.Bits(), used.Bits() + (371 + 7) / 8));
  EXPECT_EQ(first.destroyed, 1u);
  EXPECT_EQ(second.destroyed, 1u);
}

TEST_F(BuilderTest, ACombinedGroupIsReadInOnePassAndOutOfOrderRequestsDecodeToTheSameContent) {
  PatternDisk disk(8192);
  Testing::TempDir dir;
  std::vector<std::string> archives;
  for (bool async : {false, true}) {
    Testing::RecordingSnapshotVolume::Record shared;
    BlockPartition p1(disk, shared);
    RawPartition p2(disk, shared, false);
    int key = 0;
    p1.snapshot->SetCombineKey(&key);
    p2.snapshot->SetCombineKey(&key);
    p1.snapshot->AllowCombine(p2.snapshot);
    p1.snapshot->EnableAsyncReads(async);
    p2.snapshot->EnableAsyncReads(async);
    // The snapshot steers: a block of the first partition, then a sector of
    // the second, before the reader's own order.
    p1.snapshot->ScriptNextSector(p1.snapshot, 32 + 8 * 100 + 3);
    p1.snapshot->ScriptNextSector(p2.snapshot, 700);
    ArchiveRun run;
    run.Set(compression_zlib0, 16384);
    BackupImageBuilderBase::Parameters params;
    run.builder->GetParameters(params);
    params.combine_snapshots = 1;
    run.builder->SetParameters(params);
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
    run.builder->BackupPartition(2, p2.snapshot, p2.params, extra, false);
    static std::vector<unsigned int> reported;
    reported.clear();
    Common::Error error = run.builder->CommitBackup(
        nullptr, [](BackupImageBuilder::Operation op, unsigned int n) { reported.push_back(op * 100 + n); }, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
    EXPECT_EQ(reported, (std::vector<unsigned int>{101, 102}));
    EXPECT_EQ(shared.events,
              (Events{"control 0x11", "control 0x11", "control 0x12", "bitmap 32 8 371 bits", "control 0x20",
                      "bitmap 0 1 1500 all", "control 0x40", "release 4 28", "control 0x40"}));
    if (async) {
      EXPECT_GT(shared.asyncReads, 0u);
    }
    archives.push_back(run.file->Data());
  }
  const auto all = DecodeAll(dir, archives, {"[p['hash_ok'] for p in d['partitions']]"});
  for (std::size_t n = 0; n < archives.size(); ++n) {
    EXPECT_EQ(all[n][0], "[True, True]");
    const std::string out = dir.Join(std::to_string(n));
    EXPECT_EQ(Testing::ReadFile(out + "/partition-1", 0, 3000 * 512),
              ExpectedPartition(disk, 2048, 3000, Processor::Script()));
    EXPECT_EQ(Testing::ReadFile(out + "/partition-2", 0, 1500 * 512), Expected(disk, 5048, 1500));
  }
}

TEST_F(BuilderTest, ARequestForASnapshotOutsideTheGroupIsAnInternalErrorAndNoListIsWritten) {
  PatternDisk disk(8192);
  Testing::RecordingSnapshotVolume::Record record;
  Testing::RecordingSnapshotVolume::Record other;
  BlockPartition p1(disk, record);
  RawPartition p2(disk, other, false);
  // The second partition is its own group: the first may not steer into it.
  p1.snapshot->ScriptNextSector(p2.snapshot, 5);
  ArchiveRun run;
  run.Set(compression_fast, 16384);
  ExtraPartitionParameters extra;
  run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
  run.builder->BackupPartition(2, p2.snapshot, p2.params, extra, false);
  Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_EQ(error.GetCode(), 0x70001u);
  EXPECT_EQ(ResizerTest::TextOf(error), "Internal error: volume of next sector not found");
  EXPECT_FALSE(run.HasList());
}

struct FailureCase {
  const char* name;
  unsigned int code;
};

TEST_F(BuilderTest, ReadErrorsShortWritesAndCancelsFailTheCommitWithoutAnImageList) {
  PatternDisk disk(8192);
  for (const FailureCase& c : {FailureCase{"read", 0x70003}, FailureCase{"async read", 0x70003},
                               FailureCase{"short write", 0x70015}, FailureCase{"cancel", 0x70022},
                               FailureCase{"snapshot", 0x70021}, FailureCase{"next sector", 0x70021}}) {
    SCOPED_TRACE(c.name);
    Testing::RecordingSnapshotVolume::Record record;
    BlockPartition p1(disk, record);
    const std::string name = c.name;
    const Common::Error cause = Testing::FdiskInjectedError();
    if (name == "read" || name == "async read") p1.snapshot->FailReads(32 + 8 * 100, 1, cause);
    if (name == "async read") p1.snapshot->EnableAsyncReads(true);
    if (name == "snapshot") p1.snapshot->FailControl(0x12, cause);
    if (name == "next sector") p1.snapshot->FailGetNextSector(cause);
    ArchiveRun run;
    run.Set(compression_fast, 16384);
    if (name == "short write") run.file->SetCapacity(20000);
    bool volatile cancel = name == "cancel";
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
    Common::Error error = run.builder->CommitBackup(&cancel, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), c.code);
    if (c.code == 0x70003 || c.code == 0x70021) {
      EXPECT_EQ(error.GetSuberror().GetCode(), cause.GetCode());
    }
    EXPECT_FALSE(run.HasList());
  }
}

// With one or two workers the reader soon has every chunk buffer out and
// waits for one to come back; a writer that fails then must still end the
// commit with its error, whatever stage the buffers wait in.
TEST_F(BuilderTest, AWriterFailingWhileTheReaderWaitsForABufferEndsTheCommit) {
  PatternDisk disk(8192);
  for (const unsigned int workers : {1u, 2u}) {
    for (const compression_algorithm algorithm : {compression_fast, compression_none}) {
      for (const unsigned long long capacity : {8000ull, 20000ull}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers << " algorithm " << algorithm << " capacity "
                                        << capacity);
        Common::SetProcessorCountForTesting(workers);
        Testing::RecordingSnapshotVolume::Record record;
        BlockPartition p1(disk, record);
        ArchiveRun run;
        run.Set(algorithm, 4096);
        run.file->SetCapacity(capacity);
        ExtraPartitionParameters extra;
        run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
        const Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
        EXPECT_EQ(error.GetCode(), 0x70015u);
        EXPECT_FALSE(run.HasList());
      }
    }
  }
}

// A chunk's buffers come round again instead of being made for each chunk:
// a commit of thousands of chunks makes no more chunk-sized blocks than its
// pipeline holds at once (plus the few the archive's growth takes).
TEST_F(BuilderTest, ACommitMakesItsChunkBuffersOnceNotForEachChunk) {
  if (!LargeAllocations::Install()) GTEST_SKIP() << "the thread-sanitized build has no way to count allocations";
  constexpr unsigned long long kSectors = 16384;
  constexpr unsigned int kChunkBytes = 4096;
  constexpr unsigned long long kChunks = kSectors * 512 / kChunkBytes;
  PatternDisk disk(kSectors + 2048);
  for (const unsigned int workers : {1u, 4u}) {
    for (const compression_algorithm algorithm : {compression_fast, compression_none}) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << " algorithm " << algorithm);
      Common::SetProcessorCountForTesting(workers);
      Testing::TestProcessorScript& script = Processor::Script();
      script.ranges = {0};
      script.blockCount = kSectors / 8;
      script.used.assign(kSectors / 8, true);
      ArchiveRun run;
      run.Set(algorithm, kChunkBytes);
      ExtraPartitionParameters extra;
      ASSERT_NE(run.builder->BackupPartition(1, Partition(&disk, 2048, kSectors, 14, 8), extra, false), nullptr);
      Common::Error error;
      unsigned long long made = 0;
      {
        LargeAllocations::Counter counter(kChunkBytes);
        error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
        made = counter.Count();
      }
      ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
      ASSERT_TRUE(run.HasList());
      EXPECT_GT(run.file->Data().size(), kChunks * (algorithm == compression_none ? kChunkBytes : 64));
      EXPECT_LT(made, kChunks / 16) << made << " chunk-sized blocks";
    }
  }
}

TEST_F(BuilderTest, TheOperationListFollowsTheCommitOrderAndWritesNothing) {
  PatternDisk disk(8192);
  Testing::RecordingSnapshotVolume::Record r1;
  Testing::RecordingSnapshotVolume::Record r2;
  Testing::RecordingSnapshotVolume::Record r3;
  BlockPartition p1(disk, r1);
  RawPartition p2(disk, r2, false);
  RawPartition p3(disk, r3, false);
  int key = 0;
  p1.snapshot->SetCombineKey(&key);
  p3.snapshot->SetCombineKey(&key);
  ArchiveRun run;
  BackupImageBuilderBase::Parameters params;
  run.builder->GetParameters(params);
  params.snapshot_control = 9;
  run.builder->SetParameters(params);
  ExtraPartitionParameters extra;
  run.builder->BackupPartition(1, p1.snapshot, p1.params, extra, false);
  run.builder->BackupPartition(2, p2.snapshot, p2.params, extra, true);
  run.builder->BackupPartition(3, p3.snapshot, p3.params, extra, false);
  HardDiskParameters hd;
  hd.SectorSize = 512;
  const unsigned long long ranges[] = {0, 63};
  run.builder->BackupHardDisk(7, &disk, hd, ranges, 1, false);
  run.builder->BackupHardDisk(8, &disk, hd, nullptr, 0, false);
  static std::vector<unsigned int> reported;
  reported.clear();
  run.builder->GetOperationList(
      [](BackupImageBuilder::Operation op, unsigned int n) { reported.push_back(op * 100 + n); });
  // The first flag moves 2 ahead; 3 shares 1's key and follows it; the disk
  // without ranges reports nothing.
  EXPECT_EQ(reported, (std::vector<unsigned int>{102, 101, 103, 7}));
  EXPECT_EQ(run.file->Data().size(), 0u);
  EXPECT_EQ(r1.controls, (std::vector<unsigned int>{9}));
  // Nothing registered: nothing to report, and the commit has no point in time.
  ArchiveRun empty;
  reported.clear();
  empty.builder->GetOperationList(
      [](BackupImageBuilder::Operation op, unsigned int n) { reported.push_back(op * 100 + n); });
  EXPECT_TRUE(reported.empty());
  Common::Error error = empty.builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_EQ(ResizerTest::TextOf(error), "Internal error: item is not PIT");
  EXPECT_EQ(empty.file->Data().size(), 0u);
}


// An earlier point in time whose map lists every chunk that holds used
// blocks at places beyond this archive, with the true digest of every third
// chunk and a wrong one for the others, and an incremental-hash bitmap.
class TestPrevious : public resizer::DummyPreviousBackup {
 public:
  TestPrevious(const PartitionParameters& params, const BackupImageBuilderBase::Parameters& builder,
               std::vector<resizer::ChunkMapItem> map, std::vector<unsigned char> digests)
      : DummyPreviousBackup(params, false, builder), m_map(std::move(map)), m_digests(std::move(digests)) {}
  resizer::ChunkMapItem* GetChunkMap() const override {
    auto* out = new resizer::ChunkMapItem[GetMaxChunkCount()]();
    std::copy_n(m_map.begin(), std::min<std::size_t>(m_map.size(), GetMaxChunkCount()), out);
    return out;
  }
  unsigned char* GetChunkHash() const override {
    auto* out = new unsigned char[16 * GetMaxChunkCount()]();
    std::copy_n(m_digests.begin(), std::min<std::size_t>(m_digests.size(), 16 * GetMaxChunkCount()), out);
    return out;
  }
  void GetIncrementalHashBitmap(resizer::Bitmap& bitmap) const override {
    bitmap.Init(10, 0);
    bitmap.Set(3, true);
  }
  void GetIncrementalHashValues(resizer::AlignedBuffer& values) const override {
    values.Allocate(16, 8);
    std::memset(values.Data(), 0xAB, 16);
  }

 private:
  std::vector<resizer::ChunkMapItem> m_map;
  std::vector<unsigned char> m_digests;
};

class IncrementalBuilder : public resizer::BackupImageBuilderImp {
 public:
  IncrementalBuilder(o_file* file, bool& ok) : BackupImageBuilderImp(file, ok) {}
  resizer::PreviousBackup* FindPreviousBackup(const PartitionParameters& params,
                                              ExtraPartitionParameters& extra) override {
    extra.ParentIndex = 0;
    return new TestPrevious(params, Params(), map, digests);
  }
  std::vector<resizer::ChunkMapItem> map;
  std::vector<unsigned char> digests;
};

TEST_F(BuilderTest, AnIncrementalPointKeepsUnchangedChunksUnreadAndWritesOnlyChangedOnes) {
  PatternDisk disk(8192);
  Testing::TestProcessorScript& script = Processor::Script();
  constexpr unsigned int kB = 8;
  constexpr unsigned int kK = 4;  // 16 KiB chunks of 4 KiB blocks
  const unsigned long long blocks = 3000 / kB;
  SetUsed(script, blocks, 2);
  script.ranges = {0};
  // Chunks 0 to 9 are unchanged block by block; block 40 is metadata.
  script.unchanged.assign(blocks, false);
  for (unsigned long long j = 0; j < 10 * kK; ++j) script.unchanged[j] = true;
  script.metadata.assign(blocks, false);
  script.metadata[40] = true;
  script.hashBitmap = {false, true, true};
  script.hashValues.assign(32, 0x5C);
  const unsigned long long chunks = (blocks + kK - 1) / kK;

  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  IncrementalBuilder builder(file, ok);
  ASSERT_TRUE(ok);
  BackupImageBuilderBase::Parameters params;
  builder.GetParameters(params);
  params.chunk_size = 16384;
  builder.SetParameters(params);
  std::set<unsigned long long> changed;
  builder.map.resize(chunks + 2);
  builder.digests.resize(16 * (chunks + 2));
  for (unsigned long long i = 0; i < chunks; ++i) {
    std::vector<unsigned char> bytes(1, 0);
    for (unsigned int j = 0; j < kK && i * kK + j < blocks; ++j) {
      if (!script.used[i * kK + j]) continue;
      bytes[0] |= static_cast<unsigned char>(1u << j);
      const std::vector<unsigned char> block = Expected(disk, 2048 + (i * kK + j) * kB, kB);
      bytes.insert(bytes.end(), block.begin(), block.end());
    }
    if (bytes[0] == 0) continue;
    builder.map[i] = {1000000 + 100 * i, 50};
    if (i % 3 == 0) {
      MD5Context md5;
      md5.Update(bytes.data(), static_cast<unsigned int>(bytes.size()));
      md5.Final(&builder.digests[16 * i]);
    } else if (i >= 10) {
      changed.insert(i);
    }
  }
  Testing::RecordingSnapshotVolume::Record record;
  Slice slice(disk, 2048, 3000);
  auto* snapshot = new Testing::RecordingSnapshotVolume(record, 3000, &slice);
  snapshot->AcceptAllControls();
  ExtraPartitionParameters extra;
  builder.BackupPartition(1, snapshot, Partition(&disk, 2048, 3000, 14, kB), extra, false);
  Common::Error error = builder.CommitBackup(nullptr, nullptr, nullptr);
  ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
  // The earlier incremental hashes went to the processor.
  EXPECT_EQ(script.earlierHashBitmap, (std::vector<bool>{false, false, false, true, false, false, false, false,
                                                         false, false}));
  // Unchanged chunks were not read: their used blocks were released.
  unsigned long long released = 0;
  for (const auto& r : record.releases) {
    EXPECT_LT(r.first + r.second, 10u * kK * kB + 1);
    released += r.second;
  }
  unsigned long long usedFirst = 0;
  for (unsigned long long j = 0; j < 10 * kK; ++j) usedFirst += script.used[j] ? 1 : 0;
  EXPECT_EQ(released, usedFirst * kB);

  Testing::TempDir dir;
  const auto d = DecodeAll(dir, {file->Data()},
                           {"[c['index'] for c in d['partitions'][0]['chunks'] if not c['external']]",
                            "[(c['index'], c['position']) for c in d['partitions'][0]['chunks'] if c['external']]",
                            "d['partitions'][0]['hashes']", "d['partitions'][0]['incremental']",
                            "d['partitions'][0]['metadata_chunks']"})[0];
  std::string written = "[";
  for (unsigned long long i : changed) written += (written.size() > 1 ? ", " : "") + std::to_string(i);
  EXPECT_EQ(d[0], written + "]");
  std::string kept = "[";
  for (unsigned long long i = 0; i < chunks; ++i)
    if (builder.map[i].size != 0 && changed.count(i) == 0)
      kept += (kept.size() > 1 ? ", " : "") + std::string("(") + std::to_string(i) + ", " +
              std::to_string(1000000 + 100 * i) + ")";
  EXPECT_EQ(d[1], kept + "]");
  // One digest per listed chunk; the new incremental hashes and the
  // metadata chunk (block 40 lies in chunk 10) are stored.
  std::string values;
  for (int i = 0; i < 32; ++i) values += "5c";
  EXPECT_EQ(d[3], "'06" + values + "'");
  EXPECT_EQ(d[4], "[10]");
  unsigned long long listed = 0;
  for (unsigned long long i = 0; i < chunks; ++i) listed += builder.map[i].size != 0 ? 1 : 0;
  EXPECT_EQ(d[2], std::to_string(listed));
  // The metadata chunk went to the archive as metadata.
  const std::vector<int>& types = file->AnnouncedTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
}

using BackupTest::UsedFromDumpe2fs;

TEST_F(BuilderTest, ADiskMadeWithDebiansToolsIsRebuiltFromTheArchiveAlone) {
  for (const std::string scheme : {"mbr", "gpt"}) {
    SCOPED_TRACE(scheme);
    Testing::TempDir dir;
    const std::string src = dir.Join("src.img");
    const std::string p1 = dir.Join("p1.img");
    int status = -1;
    std::string make = "set -e; cd " + dir.Path() + "; truncate -s 64M src.img; ";
    if (scheme == "mbr") {
      make += "printf 'label: dos\\nstart=2048, size=40960, type=83\\nstart=43008, size=40960, type=83\\n' | "
              "sfdisk -q src.img; ";
    } else {
      // A blank image needs -o: without it sgdisk writes no table at all.
      make += "sgdisk -o -n 1:2048:43007 -n 2:43008:83967 src.img >/dev/null; ";
    }
    make += "mkdir -p tree/sub; head -c 300000 /dev/urandom > tree/a; head -c 70000 /dev/urandom > tree/sub/b; "
            "seq 1 20000 > tree/sub/c; mkfs.ext4 -q -F -b 4096 -d tree p1.img 20M; "
            "dd if=p1.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
            "head -c 20971520 /dev/urandom | dd of=src.img bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc status=none";
    Testing::Capture(make, &status);
    ASSERT_EQ(status, 0);
    const std::string dump = Testing::Capture("dumpe2fs " + p1 + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    constexpr unsigned long long kBlocks = 5120;
    Testing::TestProcessorScript& script = Processor::Script();
    script.blockSectors = 8;
    script.blockCount = kBlocks;
    script.used = UsedFromDumpe2fs(dump, kBlocks);
    script.ranges = {0};

    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(src);
    ASSERT_TRUE(disk);
    ArchiveRun run;
    run.Set(compression_zlib0, 262144);
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(1, Partition(disk.get(), 2048, 40960, 14, 8), extra, false);
    run.builder->BackupPartition(2, Partition(disk.get(), 43008, 40960, 0, 1), extra, false);
    const unsigned long long ranges[] = {0, 2048, 83968, 131072 - 83968};
    HardDiskParameters hd;
    hd.SectorSize = 512;
    hd.LastSector = 131071;
    run.builder->BackupHardDisk(0, disk.get(), hd, ranges, 2, false);
    Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();

    std::string usedList;
    for (unsigned long long j = 0; j < kBlocks; ++j)
      if (script.used[j]) usedList.append(usedList.empty() ? "" : ",").append(std::to_string(j));
    const auto d = DecodeAll(
        dir, {run.file->Data()},
        {"','.join(str(c['index'] * p['chunk_blocks'] + j) for p in d['partitions'][:1] for c in p['chunks'] "
         "for j in c['blocks'])",
         "sum(len(c['blocks']) for c in d['partitions'][1]['chunks'])", "[p['hash_ok'] for p in d['partitions']]",
         "d['disks'][0]['runs']"})[0];
    EXPECT_EQ(d[0], "'" + usedList + "'");
    EXPECT_EQ(d[1], "40960");
    EXPECT_EQ(d[2], "[True, True]");
    EXPECT_EQ(d[3], "[[0, 2048], [83968, 131072]]");
    // The rebuilt partition 1 is the file system with its free blocks zeroed.
    std::vector<unsigned char> expected = Testing::ReadFile(p1, 0, 40960 * 512);
    for (unsigned long long j = 0; j < kBlocks; ++j)
      if (!script.used[j]) std::memset(expected.data() + j * 4096, 0, 4096);
    {
      std::ofstream(dir.Join("expected-1"), std::ios::binary)
          .write(reinterpret_cast<const char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
    }
    const std::string out = dir.Join("0");
    Testing::Capture("cmp " + dir.Join("expected-1") + " " + out + "/partition-1", &status);
    EXPECT_EQ(status, 0);
    Testing::Capture("cmp -i " + std::to_string(43008 * 512) + ":0 -n " + std::to_string(40960 * 512) + " " + src +
                         " " + out + "/partition-2",
                     &status);
    EXPECT_EQ(status, 0);
    Testing::Capture("cmp -n " + std::to_string(2048 * 512) + " " + src + " " + out + "/disk-3", &status);
    EXPECT_EQ(status, 0);
    Testing::Capture("cmp -i " + std::to_string(83968 * 512) + " -n " + std::to_string(47104 * 512) + " " + src +
                         " " + out + "/disk-3",
                     &status);
    EXPECT_EQ(status, 0);
    if (scheme == "gpt") {
      Testing::Capture("cp " + out + "/disk-3 " + dir.Join("table.img") + "; truncate -s 64M " + dir.Join("table.img") +
                           "; sgdisk -v " + dir.Join("table.img") + " | grep -q 'No problems found'",
                       &status);
      EXPECT_EQ(status, 0);
    }
  }
}


TEST_F(BuilderTest, APartitionItsProcessorRefusesIsStoredSectorBySectorWithTheErrorKept) {
  PatternDisk disk(8192);
  Testing::TempDir dir;
  std::vector<std::string> archives;
  for (unsigned int code : {0x7000Au, 0x7001Eu, 0x70010u, 0x70011u}) {
    SCOPED_TRACE(code);
    Testing::TestProcessorScript& script = Processor::Script();
    SetUsed(script, 3000 / 8, 1);
    script.ranges = {0};
    // The damage shows in the check (superblock) or only in the bitmap.
    script.superblockError = code == 0x7000Au ? Common::Error(COMMON_LOCATION, code, "refused") : Common::Error();
    script.bitmapError = code != 0x7000Au ? Common::Error(COMMON_LOCATION, code, "damaged") : Common::Error();
    ArchiveRun run;
    run.Set(compression_fast, 65536);
    ExtraPartitionParameters extra;
    resizer::ImageItem* item = run.builder->BackupPartition(1, Partition(&disk, 2048, 3000, 14, 8), extra, false);
    Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
    EXPECT_TRUE(item->partition.extra.HighBackupLevel);
    EXPECT_EQ(item->partition.params.Error.GetCode(), code);
    archives.push_back(run.file->Data());
  }
  const auto all = DecodeAll(
      dir, archives, {"sum(len(c['blocks']) for c in d['partitions'][0]['chunks']) * d['partitions'][0]['block']"});
  for (std::size_t n = 0; n < archives.size(); ++n) {
    EXPECT_EQ(all[n][0], "3000");  // every sector of the partition
    EXPECT_EQ(Testing::ReadFile(dir.Join(std::to_string(n)) + "/partition-1", 0, 3000 * 512),
              Expected(disk, 2048, 3000));
  }
}

// A partition stored sector by sector keeps every sector whatever its file
// system's block and the snapshot's block: blocks that do not cut the
// partition whole used to drop its tail, or stop the whole commit.
TEST_F(BuilderTest, EverySectorOfARawPartitionIsStoredWhateverTheBlocksAroundIt) {
  PatternDisk disk(8192);
  struct Case {
    unsigned long long sectors;
    unsigned int fsBlock;        // the partition's own block size
    unsigned int snapshotBlock;  // sectors per snapshot block
  };
  const Case cases[] = {{1501, 8, 1}, {1500, 1, 7}, {1504, 1, 8}, {1503, 3, 6}, {2048, 8, 8}};
  Testing::TempDir dir;
  std::vector<std::string> archives;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " " << c.fsBlock << " " << c.snapshotBlock);
    Testing::RecordingSnapshotVolume::Record record;
    Slice slice(disk, 5048, c.sectors);
    auto* snapshot = new Testing::RecordingSnapshotVolume(record, c.sectors, &slice);
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(c.snapshotBlock);
    ArchiveRun run;
    run.Set(compression_fast, 16384);
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(1, snapshot, Partition(&disk, 5048, c.sectors, 0, c.fsBlock), extra, false);
    const Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
    archives.push_back(run.file->Data());
  }
  const auto all = DecodeAll(
      dir, archives, {"sum(len(c['blocks']) for c in d['partitions'][0]['chunks']) * d['partitions'][0]['block']"});
  for (std::size_t n = 0; n < archives.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(all[n][0], std::to_string(cases[n].sectors));
    EXPECT_EQ(Testing::ReadFile(dir.Join(std::to_string(n)) + "/partition-1", 0, cases[n].sectors * 512),
              Expected(disk, 5048, cases[n].sectors));
  }
}

// An earlier point whose blocks the new snapshot's cannot carry is no base:
// the partition is stored whole in the new point and the commit succeeds.
TEST_F(BuilderTest, AnEarlierPointWithBlocksTheSnapshotCannotCarryGivesAWholeNewImage) {
  Testing::MemoryDisk disk(8192);
  std::mt19937 random(3);
  Testing::FillRandom(random, disk.Data());
  const auto commit = [&](BackupImageBuilder& builder, unsigned int fsBlock, unsigned int snapshotBlock) {
    Testing::RecordingSnapshotVolume::Record record;
    Slice slice(disk, 5048, 1500);
    auto* snapshot = new Testing::RecordingSnapshotVolume(record, 1500, &slice);
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(snapshotBlock);
    BackupImageBuilderBase::Parameters p;
    builder.GetParameters(p);
    p.chunk_size = 16384;
    p.backup_type = 2;
    builder.SetParameters(p);
    ExtraPartitionParameters extra;
    builder.BackupPartition(1, snapshot, Partition(&disk, 5048, 1500, 0, fsBlock), extra, false);
    return builder.CommitBackup(nullptr, nullptr, nullptr);
  };
  ArchiveRun first;
  ASSERT_FALSE(commit(*first.builder, 4, 1).Failed());
  for (unsigned char* b = disk.Sector(5048 + 100); b != disk.Sector(5048 + 104); ++b) *b ^= 0x5A;
  auto* file = new Testing::ScriptedArchiveFile(first.file->Data());
  BackupImageBuilder* made = nullptr;
  ASSERT_FALSE(BackupImageBuilder::Append(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> appender(made);
  const Common::Error error = commit(*appender, 4, 3);
  ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, {file->Data()},
                           {"[i['kind'] for i in d['items']]", "d['items'][3].get('parent', 0)",
                            "[p['block'] for p in d['partitions']]",
                            "[c['external'] for c in d['partitions'][1]['chunks']].count(True)"})[0];
  EXPECT_EQ(d[0], "['point', 'partition', 'point', 'partition']");
  EXPECT_EQ(d[1], "0");
  EXPECT_EQ(d[2], "[4, 3]");
  EXPECT_EQ(d[3], "0");
  EXPECT_EQ(Testing::ReadFile(dir.Join("0") + "/partition-3", 0, 1500 * 512), Expected(disk, 5048, 1500));
}

TEST_F(BuilderTest, ZeroSizesAndOversizedBootEntriesAreRefusedBeforeAnythingDividesOrWraps) {
  PatternDisk disk(8192);
  {
    // A snapshot that reports no block size for a partition read sector by sector.
    Testing::RecordingSnapshotVolume::Record record;
    RawPartition zero(disk, record, false);
    zero.snapshot->SetBlockSize(0);
    ArchiveRun run;
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(2, zero.snapshot, zero.params, extra, false);
    Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), 0x70021u);
    EXPECT_FALSE(run.HasList());
  }
  for (const char* field : {"sector", "block"}) {
    SCOPED_TRACE(field);
    PartitionParameters p = Partition(&disk, 5048, 1500, 0, 1);
    if (std::string(field) == "sector") {
      p.SectorSize = 0;
    } else {
      p.BlockSize = 0;
    }
    Testing::RecordingSnapshotVolume::Record record;
    Slice slice(disk, 5048, 1500);
    auto* snapshot = new Testing::RecordingSnapshotVolume(record, 1500, &slice);
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(1);
    ArchiveRun run;
    ExtraPartitionParameters extra;
    run.builder->BackupPartition(2, snapshot, p, extra, false);
    Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_EQ(error.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(error), std::string("Internal error: ") + field + " size of the partition is 0");
    EXPECT_FALSE(run.HasList());
  }
  ArchiveRun run;
  std::vector<resizer::BootEntryInformation> entries(1);
  entries[0].data.assign(65536, 1);
  Common::Error error = run.builder->SetPartitionBootEntries(1, entries);
  EXPECT_EQ(ResizerTest::TextOf(error), "Internal error: boot entry is too large");
  entries[0].data.resize(65535);
  EXPECT_FALSE(run.builder->SetPartitionBootEntries(1, entries).Failed());
}

TEST_F(BuilderTest, BootEntriesMetadataTextAndUniqueIdsReachTheArchive) {
  PatternDisk disk(8192);
  ArchiveRun run;
  const unsigned char id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_FALSE(run.builder->SetImageUniqueID(id).Failed());
  std::vector<resizer::BootEntryInformation> entries(2);
  entries[0].first = W("Boot0001");
  entries[0].second = W("EFI\\kestrom\\grubx64.efi");
  entries[0].data = {1, 2, 3};
  entries[1].first = W("Boot0002");
  std::vector<resizer::BootEntryInformation> replaced(1);
  replaced[0].first = W("first");
  EXPECT_FALSE(run.builder->SetPartitionBootEntries(2, replaced).Failed());
  EXPECT_FALSE(run.builder->SetPartitionBootEntries(2, entries).Failed());  // the second vector is kept
  EXPECT_FALSE(run.builder->SetMetaInformation("cleared").Failed());
  EXPECT_FALSE(run.builder->SetMetaInformation("").Failed());
  EXPECT_FALSE(run.builder->SetMetaInformation("<meta>kestrom</meta>").Failed());
  ExtraPartitionParameters extra;
  run.builder->BackupPartition(2, Partition(&disk, 5048, 1500, 0, 1), extra, false);
  run.builder->BackupPartition(3, Partition(&disk, 100, 200, 0, 1), extra, false);
  EXPECT_EQ(ResizerTest::TextOf(run.builder->SetImageUniqueID(id)),
            "Internal error: Point in time has been already initialized while attempting to update image id in "
            "BackupImageBuilder::SetImageUniqueID");
  ASSERT_FALSE(run.builder->CommitBackup(nullptr, nullptr, nullptr).Failed());
  std::vector<unsigned char> boot;
  resizer::FillBufferUsingBootEntries(entries, boot);
  const std::string hex = Testing::HexText(boot.data(), boot.size());
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, {run.file->Data()},
                           {"[p['boot'] for p in d['partitions']]", "d['items'][0]['unique_id']",
                            "int(d['items'][0]['records']['214'], 16) > 0",
                            "m.zlib.decompress(open(sys.argv[2] + '/archive-0', 'rb').read()["
                            "m.uint(bytes.fromhex(d['items'][0]['records']['214'])):"
                            "m.uint(bytes.fromhex(d['items'][0]['records']['214'])) + "
                            "m.uint(bytes.fromhex(d['items'][0]['records']['215']))])"})[0];
  EXPECT_EQ(d[0], "['" + hex + "', '']");
  EXPECT_EQ(d[1], "'0102030405060708090a0b0c0d0e0f10'");
  EXPECT_EQ(d[2], "True");
  EXPECT_EQ(d[3], "b'<meta>kestrom</meta>'");
}


TEST(BuilderGeometry, ChunkGridAlignmentCapacityAndDependentPoints) {
  BackupImageBuilderBase::Parameters builder;
  builder.chunk_size = 262144;
  PartitionParameters fat;
  fat.SectorSize = 512;
  fat.BlockSize = 8;
  fat.Size = 1000000;
  fat.FSType = FsType::kFat32;
  fat.ReservedSectors = 32;
  fat.FATCount = 2;
  fat.FATSize = 984;  // 2,000 sectors before the first cluster
  resizer::DummyPreviousBackup a(fat, false, builder);
  EXPECT_EQ(a.GetChunkBlocks(), 64u);
  EXPECT_EQ(a.GetAlignment(), 48u);
  EXPECT_EQ(a.GetAlignment(), resizer::DummyPreviousBackup(fat, false, builder).GetAlignment());
  EXPECT_EQ(resizer::DummyPreviousBackup(fat, true, builder).GetAlignment(), 0u);
  std::unique_ptr<unsigned char[]> digests(a.GetChunkHash());
  EXPECT_NE(digests, nullptr);
  builder.backup_type = 0;
  EXPECT_EQ(std::unique_ptr<unsigned char[]>(resizer::DummyPreviousBackup(fat, false, builder).GetChunkHash()),
            nullptr);
  PartitionParameters huge = fat;
  huge.FSType = FsType::kExt4;
  huge.Size = 1000000000000ull;
  resizer::DummyPreviousBackup b(huge, false, builder);
  EXPECT_EQ(b.GetChunkBlocks(), 2048u);
  EXPECT_EQ(b.GetMaxChunkCount(), 61035158u);
  EXPECT_EQ(b.GetAlignment(), 0u);

  compression_algorithm c = compression_none;
  resizer::SelectCompatibleCompression(compression_fast, c);
  EXPECT_EQ(c, compression_zlib0);
  c = compression_zlib9;
  resizer::SelectCompatibleCompression(compression_none, c);
  EXPECT_EQ(c, compression_none);
  c = compression_fast;
  resizer::SelectCompatibleCompression(compression_zlib0, c);
  EXPECT_EQ(c, compression_fast);

  // Points P0, x, P1, y, P2 (and P3 right after P2).
  resizer::ImageList list;
  const unsigned char id[16] = {};
  resizer::ImageItem* p0 = list.AddPointInTime(0, 0, nullptr, 0, id, 0);
  resizer::ImageItem* x = list.AddVolumeGroup(GroupParameters());
  resizer::ImageItem* p1 = list.AddPointInTime(0, 0, nullptr, 2, id, 0);
  list.AddVolumeGroup(GroupParameters());
  resizer::ImageItem* p2 = list.AddPointInTime(0, 0, nullptr, 2, id, 0);
  resizer::ImageItem* p3 = list.AddPointInTime(0, 0, nullptr, 2, id, 0);
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p0), nullptr);
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p1), p0);
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p2), p1);
  // A point right before the new one is not taken.
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p3), p1);
  p2->pointInTime.type = 1;
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p2), p0);
  p2->pointInTime.type = 0;
  EXPECT_EQ(resizer::FindPreviousDependentPit(p0, p2), nullptr);
  EXPECT_INTERNAL(resizer::FindPreviousDependentPit(p0, x), "Internal error: item is not PIT");
}


// A disk whose blocks repeat: block content depends on the block number
// modulo 5, so a dictionary finds most blocks again.
class RepeatingDisk : public Fdisk::SimpleDisk {
 public:
  explicit RepeatingDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long start, void* buffer, unsigned long long count) override {
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      std::memset(out + s * 512, static_cast<int>(((start + s) / 8) % 5 + 1), 512);
    return Common::Error();
  }
};

TEST_F(BuilderTest, ADeduplicationCallbackReplacesTheChunksSectorBitmapAndData) {
  RepeatingDisk disk(8192);
  Testing::TempDir dir;
  std::vector<std::string> archives;
  std::vector<unsigned long long> duplicates;
  for (bool later : {false, true}) {
    for (unsigned int workers : {1u, 8u}) {
      Common::SetProcessorCountForTesting(workers);
      Testing::BlockDictionaryDedup dedup(512, later);
      Testing::TestProcessorScript& script = Processor::Script();
      SetUsed(script, 4096 / 8, 3);
      script.ranges = {0};
      ArchiveRun run;
      run.Set(compression_zlib0, 16384);
      run.builder->SetDedupCallback(&dedup);
      ExtraPartitionParameters extra;
      run.builder->BackupPartition(1, Partition(&disk, 0, 4096, 14, 8), extra, false);
      Common::Error error = run.builder->CommitBackup(nullptr, nullptr, nullptr);
      ASSERT_FALSE(error.Failed()) << std::hex << error.GetCode();
      EXPECT_GT(dedup.calls, 0u);
      duplicates.push_back(dedup.duplicates);
      archives.push_back(run.file->Data());
    }
  }
  const auto all = DecodeAll(dir, archives,
                             {"d['partitions'][0]['sector_bitmap']",
                              "sum(c['duplicate_sectors'] for c in d['partitions'][0]['chunks']) // 8"});
  for (std::size_t n = 0; n < archives.size(); ++n) {
    EXPECT_EQ(all[n][0], "True");
    EXPECT_EQ(all[n][1], std::to_string(duplicates[n]));
    EXPECT_GT(duplicates[n], 0u);
  }
}


TEST_F(BuilderTest, ADuplicatedPointKeepsTheSourcePointsTimeAndIdAndOnlyOnce) {
  PatternDisk disk(8192);
  ArchiveRun source;
  const unsigned char id[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  ASSERT_FALSE(source.builder->SetImageUniqueID(id).Failed());
  ExtraPartitionParameters extra;
  source.builder->BackupPartition(1, Partition(&disk, 100, 200, 0, 1), extra, false);
  ASSERT_FALSE(source.builder->CommitBackup(nullptr, nullptr, nullptr).Failed());
  resizer::BackupImageReader* reader = nullptr;
  ASSERT_FALSE(resizer::BackupImageReader::Create(new Testing::MemoryFile(source.file->Data()), reader).Failed());
  std::unique_ptr<resizer::BackupImageReader> owned(reader);
  const unsigned int time = reader->GetImageTime(0);

  ArchiveRun copy;
  EXPECT_EQ(copy.builder->TargetDirectory(), copy.file);
  ASSERT_FALSE(copy.builder->DuplicatePointInTime(reader, 0).Failed());
  EXPECT_EQ(ResizerTest::TextOf(copy.builder->DuplicatePointInTime(reader, 0)),
            "Internal error: Point in time has been already initialized while attempting to duplicate it in "
            "BackupImageBuilder::DuplicatePointInTime");
  EXPECT_EQ(std::memcmp(copy.builder->GetImageUniqueID(), id, 16), 0);
  copy.builder->BackupPartition(1, Partition(&disk, 100, 200, 0, 1), extra, false);
  ASSERT_FALSE(copy.builder->CommitBackup(nullptr, nullptr, nullptr).Failed());
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, {copy.file->Data()},
                           {"d['items'][0]['unique_id']", "d['items'][0]['time']", "d['items'][0]['bias']"})[0];
  EXPECT_EQ(d[0], "'09080706050403020100010203040506'");
  EXPECT_EQ(d[1], std::to_string(time));
  EXPECT_EQ(d[2], "0");
}

TEST_F(BuilderTest, AnIncrementalHashFailureLeavesTheStreamCompleteAndACancelEndsTheCommit) {
  PatternDisk disk(8192);
  Testing::TestProcessorScript& script = Processor::Script();
  SetUsed(script, 3000 / 8, 4);
  script.ranges = {0};
  script.unchanged.assign(3000 / 8, true);
  script.hashError = Common::Error(COMMON_LOCATION, 0x70012, "damaged inode");
  ArchiveRun run;
  run.Set(compression_fast, 16384);
  ExtraPartitionParameters extra;
  resizer::ImageItem* item = run.builder->BackupPartition(1, Partition(&disk, 2048, 3000, 14, 8), extra, false);
  ASSERT_FALSE(run.builder->CommitBackup(nullptr, nullptr, nullptr).Failed());
  EXPECT_EQ(script.hashCalls, 1u);
  EXPECT_EQ(item->partition.params.Error.GetCode(), 0x70012u);
  EXPECT_EQ(item->partition.params.UsefulInformation, 0);
  Testing::TempDir dir;
  const auto d = DecodeAll(dir, {run.file->Data()},
                           {"sum(len(c['blocks']) for c in d['partitions'][0]['chunks'])"})[0];
  unsigned long long used = 0;
  for (bool b : script.used) used += b ? 1 : 0;
  EXPECT_EQ(d[0], std::to_string(used));  // nothing was dropped as unchanged

  script.hashError = resizer::Canceled(COMMON_LOCATION);
  ArchiveRun cancelled;
  cancelled.builder->BackupPartition(1, Partition(&disk, 2048, 3000, 14, 8), extra, false);
  EXPECT_EQ(cancelled.builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0x70022u);
  EXPECT_FALSE(cancelled.HasList());
}

}  // namespace
