#include "resizer/backup/backup_image_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/md5.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/job_queue.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/error_text.h"

namespace {


using Processor = Testing::TestProcessor<14>;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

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

// Runs the independent decoder over each archive (its rebuilt partitions and
// disks go to <dir>/<n>/) in one interpreter; one value per expression.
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
  void TearDown() override { resizer::SetProcessorCountForTesting(0); }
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
    resizer::SetProcessorCountForTesting(g.workers);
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

}  // namespace
