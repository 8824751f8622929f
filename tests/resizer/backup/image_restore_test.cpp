// The reader's restore, check and hand-out operations over hand-made
// archives whose every chunk, map and area is known: two points in time
// that share unchanged chunks, a filter bitmap, and a disk stream of sector
// records.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "common/sync.h"
#include "resizer/backup/disk_input_stream.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/raw_chunk_reader.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/snapshot_bitmap.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/map_fixture.h"
#include "tests/resizer/error_text.h"

namespace image_restore_test {

using Processor = Testing::TestProcessor<14>;
using ReaderTest::MapItem;
using ResizerTest::CodeOf;
using resizer::BackupImageReader;

constexpr unsigned int kSS = 512;
constexpr unsigned long long kSectors = 1024;  // 128 blocks of 8 sectors, 8 chunks of 16 blocks
constexpr unsigned int kBlock = 8;
constexpr unsigned int kChunkBlocks = 16;
constexpr unsigned long long kChunkSectors = kBlock * kChunkBlocks;
constexpr unsigned long long kChunks = kSectors / kChunkSectors;

// An archive file that notices when two threads use it at once: a seek of
// one thread followed by a read of another, or two calls inside each other.
class OverlapDetectingFile : public Testing::ScriptedArchiveFile {
 public:
  explicit OverlapDetectingFile(std::string content) : ScriptedArchiveFile(std::move(content)) {}
  long long Seek(long long position) override {
    Enter();
    m_seeker = std::this_thread::get_id();
    const long long at = ScriptedArchiveFile::Seek(position);
    Leave();
    return at;
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    Enter();
    if (m_seeker != std::this_thread::get_id()) ++overlaps;
    // Wide enough for another thread to come in, were it let.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ScriptedArchiveFile::Read(buffer, size, done);
    Leave();
  }
  std::atomic<unsigned int> overlaps{0};
  std::atomic<unsigned int> reads{0};

 private:
  void Enter() {
    if (m_inside.fetch_add(1) != 0) ++overlaps;
    ++reads;
  }
  void Leave() { m_inside.fetch_sub(1); }
  std::atomic<int> m_inside{0};
  std::atomic<std::thread::id> m_seeker{};
};

// An archive file that remembers where every read began.
class ReadLoggingFile : public Testing::ScriptedArchiveFile {
 public:
  explicit ReadLoggingFile(std::string content) : ScriptedArchiveFile(std::move(content)) {}
  long long Seek(long long position) override {
    m_at = position;
    return ScriptedArchiveFile::Seek(position);
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    starts.push_back(m_at);
    ScriptedArchiveFile::Read(buffer, size, done);
    m_at += static_cast<long long>(done);
  }
  std::vector<long long> starts;

 private:
  long long m_at = 0;
};

std::vector<unsigned char> RandomBytes(std::size_t n, unsigned int seed) {
  std::vector<unsigned char> bytes(n);
  std::mt19937 random(seed);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// Chunk k of a partition on the sequential grid (no alignment): block
// bitmap, then the used blocks compressed; empty when no block is used.
std::string StoredChunk(const std::vector<unsigned char>& partition, unsigned long long k,
                        const std::vector<bool>& used) {
  std::string bitmap((kChunkBlocks + 7) / 8, '\0');
  std::vector<unsigned char> data;
  for (unsigned int b = 0; b < kChunkBlocks; ++b) {
    const unsigned long long j = k * kChunkBlocks + b;
    if (!used[j]) continue;
    bitmap[b / 8] = static_cast<char>(bitmap[b / 8] | (1 << (b % 8)));
    const unsigned char* p = partition.data() + j * kBlock * kSS;
    data.insert(data.end(), p, p + kBlock * kSS);
  }
  if (data.empty()) return std::string();
  return bitmap + ReaderTest::Compress(data, compression_zlib0);
}

// What a stream of `partition` reads as: its used blocks, zeros elsewhere.
std::vector<unsigned char> UsedOnly(const std::vector<unsigned char>& partition, const std::vector<bool>& used) {
  std::vector<unsigned char> out(partition.size(), 0);
  for (unsigned long long j = 0; j < used.size(); ++j)
    if (used[j]) std::memcpy(out.data() + j * kBlock * kSS, partition.data() + j * kBlock * kSS, kBlock * kSS);
  return out;
}

// Two points in time of one partition: point 2 changes chunks 1, 3 and 4
// and names the others by point 1's offsets. The first partition carries a
// 10-byte filter bitmap; a hard disk of sector records follows.
struct TwoPoints {
  std::string bytes;
  std::vector<unsigned char> first;   // partition contents at point 1 (used blocks only)
  std::vector<unsigned char> second;  // at point 2
  std::vector<MapItem> firstItems;
  std::vector<MapItem> secondItems;
  unsigned long long secondPoint = 0;  // archive position of point 2
  std::vector<unsigned char> filter;
  unsigned int point[2] = {};
  unsigned int partition[2] = {};
  unsigned int disk = 0;
};

struct TwoPointOptions {
  // Overrides the first partition's filter-bitmap area when size != 0.
  resizer::PositionAndSize filterArea;
  unsigned long long firstSector = 2048;
  bool checked = false;        // the stored parameters say "checked"
  bool sectorBySector = false;  // the partitions were imaged sector by sector
};

void WriteBytes(resizer::StreamWrapper& stream, const std::string& bytes, int type = resizer::kDataChunk) {
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<unsigned long>(bytes.size()), type);
}

PartitionParameters StoredParameters(unsigned long long firstSector, bool checked) {
  PartitionParameters p;
  p.FSType = static_cast<fs_type>(14);
  p.SectorSize = kSS;
  p.FirstSector = firstSector;
  p.Size = kSectors;
  p.FSSize = kSectors;
  p.BlockSize = kBlock;
  p.BlockCount = kSectors / kBlock;
  p.UsefulInformation = checked ? 1 : 0;
  for (unsigned long long& r : p.RecordedSectors) r = firstSector;
  return p;
}

// Disk records: sector numbers and their bytes, cut into chunks by the
// caller.
std::string DiskChunk(const std::vector<unsigned long long>& sectors, const std::vector<unsigned char>& disk) {
  std::vector<unsigned char> records;
  for (unsigned long long s : sectors) {
    unsigned char n[4];
    Common::StoreLE32(n, static_cast<std::uint32_t>(s));
    records.insert(records.end(), n, n + 4);
    records.insert(records.end(), disk.begin() + static_cast<long>(s * kSS),
                   disk.begin() + static_cast<long>((s + 1) * kSS));
  }
  return ReaderTest::Compress(records, compression_zlib0);
}

TwoPoints WriteTwoPoints(const TwoPointOptions& options = {}) {
  TwoPoints out;
  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::ImageListWriter w(file, ok);
  EXPECT_TRUE(ok);
  resizer::StreamWrapper& stream = w.GetStream();
  stream.WritePadding();
  std::vector<bool> used(kSectors / kBlock);
  for (std::size_t j = 0; j < used.size(); ++j) used[j] = j % 5 != 2 && j / kChunkBlocks != 6;  // chunk 6 empty
  const std::vector<unsigned char> one = RandomBytes(kSectors * kSS, 1);
  std::vector<unsigned char> two = one;
  const std::vector<unsigned char> fresh = RandomBytes(kSectors * kSS, 2);
  for (unsigned long long k : {1ull, 3ull, 4ull})
    std::memcpy(two.data() + k * kChunkSectors * kSS, fresh.data() + k * kChunkSectors * kSS, kChunkSectors * kSS);
  out.first = UsedOnly(one, used);
  out.second = UsedOnly(two, used);
  unsigned int index = 0;
  const unsigned char id[16] = {1};
  for (unsigned int p = 0; p < 2; ++p) {
    const long long position = static_cast<long long>(stream.GetPosition());
    w.AddPointInTime(1700000000 + p, 0, nullptr, p == 0 ? 0 : 2, id, position);
    out.point[p] = index++;
    if (p == 1) out.secondPoint = static_cast<unsigned long long>(position);
    std::vector<MapItem>& items = p == 0 ? out.firstItems : out.secondItems;
    for (unsigned long long k = 0; k < kChunks; ++k) {
      const bool changed = k == 1 || k == 3 || k == 4;
      if (p == 1 && !changed) {
        items.push_back(out.firstItems[k]);
        continue;
      }
      const std::string chunk = StoredChunk(p == 0 ? one : two, k, used);
      items.push_back({stream.GetPosition(), static_cast<unsigned int>(chunk.size())});
      WriteBytes(stream, chunk);
    }
    resizer::PartitionPositions positions;
    const std::string map = ReaderTest::SequentialMap({kSS, kBlock, kChunkBlocks, 0}, items);
    positions.map = {stream.GetPosition(), map.size()};
    WriteBytes(stream, map, resizer::kDataMap);
    if (p == 0) {
      out.filter = RandomBytes(10, 3);
      positions.filterBitmap = {stream.GetPosition(), out.filter.size()};
      WriteBytes(stream, std::string(out.filter.begin(), out.filter.end()), resizer::kDataMetadataChunk);
      if (options.filterArea.size != 0) positions.filterBitmap = options.filterArea;
    }
    ExtraPartitionParameters extra;
    extra.ParentIndex = p == 0 ? 0 : out.partition[0];
    extra.HighBackupLevel = options.sectorBySector;
    w.AddPartition(StoredParameters(options.firstSector, options.checked), extra, positions);
    out.partition[p] = index++;
  }
  // The disk: sectors 0, 1, 2, 10 in one chunk, 11 and 12 in the next, and
  // a chunk whose key lies past 2^32.
  const std::vector<unsigned char> disk = RandomBytes(16 * kSS, 4);
  std::vector<MapItem> diskItems;
  for (const std::vector<unsigned long long>& sectors :
       std::vector<std::vector<unsigned long long>>{{0, 1, 2, 10}, {11, 12}}) {
    const std::string chunk = DiskChunk(sectors, disk);
    diskItems.push_back({stream.GetPosition(), static_cast<unsigned int>(chunk.size()), sectors[0]});
    WriteBytes(stream, chunk);
  }
  const std::string diskMap = ReaderTest::DiskMap(kSS, 8, diskItems);
  const resizer::PositionAndSize diskWhere{stream.GetPosition(), diskMap.size()};
  WriteBytes(stream, diskMap, resizer::kDataMap);
  HardDiskParameters hd;
  hd.SectorSize = kSS;
  hd.LastSector = 4095;
  hd.Value = 6;
  hd.Heads = 16;
  hd.SectorsPerTrack = 63;
  w.AddHardDisk(hd, diskWhere);
  out.disk = index++;
  w.SaveImageList();
  out.bytes = file->Data();
  return out;
}

std::unique_ptr<BackupImageReader> Open(ri_file* file) {
  BackupImageReader* reader = nullptr;
  const Common::Error e = BackupImageReader::Create(file, reader);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  return std::unique_ptr<BackupImageReader>(reader);
}

std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& disk, unsigned long long sectors, unsigned int seed) {
  std::vector<unsigned char> out(sectors * kSS, 0xEE);
  std::mt19937 random(seed);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + random() % 100);
    EXPECT_TRUE(disk.IoOp(Fdisk::DiskOpRead, s, out.data() + s * kSS, n).IsSuccess()) << s;
    s += n;
  }
  return out;
}

PartitionParameters Target(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long size) {
  PartitionParameters t;
  t.Disk = disk;
  t.SectorSize = disk->GetSectorSize();
  t.FirstSector = first;
  t.Size = size;
  return t;
}

std::vector<unsigned char> Range(Testing::MemoryDisk& disk, unsigned long long first, unsigned long long count) {
  return std::vector<unsigned char>(disk.Data().begin() + static_cast<long>(first * kSS),
                                    disk.Data().begin() + static_cast<long>((first + count) * kSS));
}

class ImageRestore : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  struct RawProcessor {
    RawProcessor() { EnableNONE(); }
  } rawProcessor;
  Processor::Installer installer;
};

// --- Virtual partitions ---

TEST_F(ImageRestore, VirtualPartitionsReadTheStreamAndCarryTheFilterBitmap) {
  const TwoPoints a = WriteTwoPoints();
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  VirtualPartitionImage* first = nullptr;
  VirtualPartitionImage* second = nullptr;
  ASSERT_TRUE(reader->GetVirtualPartition(a.partition[0], first).IsSuccess());
  std::unique_ptr<VirtualPartitionImage> ownFirst(first);
  ASSERT_TRUE(reader->GetVirtualPartition(a.partition[1], second).IsSuccess());
  std::unique_ptr<VirtualPartitionImage> ownSecond(second);
  EXPECT_EQ(first->BitmapSize(), 80u);
  ASSERT_NE(first->Bitmap(), nullptr);
  EXPECT_EQ(std::memcmp(first->Bitmap(), a.filter.data(), 10), 0);
  EXPECT_EQ(second->Bitmap(), nullptr);
  EXPECT_EQ(second->BitmapSize(), 0u);
  EXPECT_EQ(first->GetMaxAbsSector(), kSectors - 1);
  EXPECT_TRUE(ReadAll(*first, kSectors, 1) == a.first);
  EXPECT_TRUE(ReadAll(*second, kSectors, 2) == a.second);
  // Sector 0 lies in block 0 of chunk 0; chunk 6 is not stored.
  EXPECT_EQ(first->GetPhysicalLocation(0), a.firstItems[0].offset);
  EXPECT_EQ(second->GetPhysicalLocation(6 * kChunkSectors), 0u);
  std::vector<unsigned char> sector(kSS);
  EXPECT_EQ(first->IoOp(Fdisk::DiskOpWrite, 0, sector.data(), 1).GetCode(), 0x70001u);

  VirtualPartitionImage* none = nullptr;
  EXPECT_EQ(reader->GetVirtualPartition(a.point[0], none).GetCode(), 0x70005u);
  EXPECT_EQ(reader->GetVirtualPartition(99, none).GetCode(), 0x70005u);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ImageRestore, AFilterBitmapAreaOutsideTheArchiveOrLargerThanTheFileSystemIsRefused) {
  const TwoPoints clean = WriteTwoPoints();
  // 128 blocks: at most 16 bytes (two words); the area must lie in the archive.
  const resizer::PositionAndSize cases[] = {{clean.bytes.size() - 4, 16},
                                           {1ull << 62, 10},
                                           {4096, 17},
                                           {4096, 1ull << 40}};
  for (const resizer::PositionAndSize& area : cases) {
    SCOPED_TRACE(testing::Message() << area.position << " " << area.size);
    TwoPointOptions options;
    options.filterArea = area;
    const TwoPoints a = WriteTwoPoints(options);
    std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
    ASSERT_TRUE(reader);
    VirtualPartitionImage* image = nullptr;
    EXPECT_EQ(reader->GetVirtualPartition(a.partition[0], image).GetCode(), 0x70020u);
    EXPECT_EQ(image, nullptr);
    RawChunkReader* raw = nullptr;
    EXPECT_EQ(reader->GetRawChunkReader(a.partition[0], raw).GetCode(), 0x70020u);
    EXPECT_EQ(raw, nullptr);
  }
}

TEST_F(ImageRestore, TwoThreadsReadTwoVirtualPartitionsWithoutInterleavingArchiveAccess) {
  const TwoPoints a = WriteTwoPoints();
  auto* file = new OverlapDetectingFile(a.bytes);
  std::unique_ptr<BackupImageReader> reader = Open(file);
  ASSERT_TRUE(reader);
  VirtualPartitionImage* images[2] = {};
  for (unsigned int p = 0; p < 2; ++p) ASSERT_TRUE(reader->GetVirtualPartition(a.partition[p], images[p]).IsSuccess());
  std::unique_ptr<VirtualPartitionImage> own0(images[0]);
  std::unique_ptr<VirtualPartitionImage> own1(images[1]);
  const unsigned int before = file->reads;
  std::vector<unsigned char> got[2][3];
  std::thread threads[2];
  for (unsigned int p = 0; p < 2; ++p) {
    threads[p] = std::thread([&, p] {
      for (unsigned int round = 0; round < 3; ++round) got[p][round] = ReadAll(*images[p], kSectors, p * 10 + round);
    });
  }
  for (std::thread& t : threads) t.join();
  for (unsigned int round = 0; round < 3; ++round) {
    EXPECT_TRUE(got[0][round] == a.first) << round;
    EXPECT_TRUE(got[1][round] == a.second) << round;
  }
  // The reads did reach the archive from both threads, one at a time.
  EXPECT_GT(file->reads - before, 20u);
  EXPECT_EQ(file->overlaps, 0u);
}

// --- Raw chunk readers ---

TEST_F(ImageRestore, RawChunkReadersAnswerTheMapsChunksAndWhichPointStoredThem) {
  const TwoPoints a = WriteTwoPoints();
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  for (unsigned int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    RawChunkReader* raw = nullptr;
    ASSERT_TRUE(reader->GetRawChunkReader(a.partition[p], raw).IsSuccess());
    std::unique_ptr<RawChunkReader> owner(raw);
    const std::vector<MapItem>& items = p == 0 ? a.firstItems : a.secondItems;
    ASSERT_EQ(raw->GetChunkCount(), kChunks);
    EXPECT_EQ(raw->GetChunkBlocks(), kChunkBlocks);
    EXPECT_EQ(raw->GetBlockSize(), kBlock);
    EXPECT_EQ(raw->GetStreamSectorSize(), kSS);
    EXPECT_EQ(raw->GetBlocksBitmapSize(), 2u);
    const std::vector<unsigned char>& contents = p == 0 ? a.first : a.second;
    for (unsigned int k = 0; k < kChunks; ++k) {
      EXPECT_EQ(raw->GetChunkSize(k), items[k].size) << k;
      // Point 1's chunks are its own; point 2 stores only the changed ones
      // (the first of them exactly at the point's position).
      const bool own = p == 0 || k == 1 || k == 3 || k == 4;
      EXPECT_EQ(raw->IsChunkInCurrentPit(k), own) << k;
      if (k == 1 && p == 1) {
        EXPECT_EQ(items[k].offset, a.secondPoint);
      }
      if (items[k].size == 0) continue;
      const void* data = nullptr;
      ASSERT_TRUE(raw->ReadRawChunk(k, data).IsSuccess());
      // The bitmap, then the used blocks of the chunk.
      const auto* bytes = static_cast<const unsigned char*>(data);
      unsigned long long at = 2;
      for (unsigned int b = 0; b < kChunkBlocks; ++b) {
        if (((bytes[b / 8] >> (b % 8)) & 1) == 0) continue;
        const unsigned long long sector = (k * kChunkBlocks + b) * kBlock;
        EXPECT_EQ(std::memcmp(bytes + at, contents.data() + sector * kSS, kBlock * kSS), 0) << k << " " << b;
        at += kBlock * kSS;
      }
    }
    EXPECT_EQ(raw->GetChunkSize(kChunks), 0u);
    EXPECT_FALSE(raw->IsChunkInCurrentPit(kChunks + 5));
    const void* data = nullptr;
    EXPECT_EQ(raw->ReadRawChunk(kChunks, data).GetCode(), 0x70001u);
    // The filter bitmap: ten bytes for the first partition, none for the
    // second (its buffer stays as it was).
    std::vector<unsigned char> buffer(10, 0xCC);
    EXPECT_EQ(raw->GetFilterBitmapSize(), p == 0 ? 10u : 0u);
    ASSERT_TRUE(raw->GetFilterBitmap(buffer.data()).IsSuccess());
    EXPECT_TRUE(buffer == (p == 0 ? a.filter : std::vector<unsigned char>(10, 0xCC)));
  }
  RawChunkReader* none = nullptr;
  EXPECT_EQ(reader->GetRawChunkReader(a.disk, none).GetCode(), 0x70005u);
}

// --- Restore of changes ---

TEST_F(ImageRestore, ChangesOverTheOlderPointEqualAFullRestoreAndReadOnlyTheChangedChunks) {
  const TwoPoints a = WriteTwoPoints();
  auto* file = new ReadLoggingFile(a.bytes);
  std::unique_ptr<BackupImageReader> reader = Open(file);
  ASSERT_TRUE(reader);
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Common::SetProcessorCountForTesting(workers);
    Testing::MemoryDisk full(4096);
    Testing::MemoryDisk layered(4096);
    const FormatParameters format;
    ASSERT_TRUE(reader->RestorePartitionChanges(a.partition[1], Target(&full, 100, kSectors), format).IsSuccess());
    ASSERT_TRUE(reader->RestorePartitionChanges(a.partition[0], Target(&layered, 100, kSectors), format).IsSuccess());
    EXPECT_TRUE(Range(layered, 100, kSectors) == a.first);
    file->starts.clear();
    ASSERT_TRUE(
        reader->RestorePartitionChanges(a.partition[1], a.partition[0], Target(&layered, 100, kSectors), format)
            .IsSuccess());
    EXPECT_TRUE(Range(full, 100, kSectors) == a.second);
    EXPECT_TRUE(layered.Data() == full.Data());
    // Only the chunks point 2 stored itself were read.
    for (unsigned long long k = 0; k < kChunks; ++k) {
      const bool read = std::find(file->starts.begin(), file->starts.end(),
                                  static_cast<long long>(a.secondItems[k].offset)) != file->starts.end();
      EXPECT_EQ(read, a.secondItems[k].size != 0 && (k == 1 || k == 3 || k == 4)) << k;
    }
  }
  // The base must be an older partition item of the archive; the target
  // must hold the partition.
  Testing::MemoryDisk disk(4096);
  const FormatParameters format;
  const PartitionParameters target = Target(&disk, 100, kSectors);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[1], a.partition[1], target, format).GetCode(), 0x70025u);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[0], a.partition[1], target, format).GetCode(), 0x70025u);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[1], 99, target, format).GetCode(), 0x70025u);
  EXPECT_EQ(reader->RestorePartitionChanges(99, a.partition[0], target, format).GetCode(), 0x70025u);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[1], a.point[0], target, format).GetCode(), 0x70005u);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[1], Target(&disk, 100, kSectors - 1), format).GetCode(),
            0x70008u);
  EXPECT_EQ(reader->RestorePartitionChanges(a.partition[1], a.partition[0], Target(&disk, 100, 10), format).GetCode(),
            0x70008u);
}

TEST_F(ImageRestore, TheFixAfterChangesRunsOnlyForTheStoredTypeAndSize) {
  const TwoPoints a = WriteTwoPoints();
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  Testing::MemoryDisk disk(4096);
  PartitionParameters target = Target(&disk, 300, kSectors);
  target.FSType = static_cast<fs_type>(14);
  target.FSSize = kSectors;
  target.BlockSize = kBlock;
  target.BlockCount = kSectors / kBlock;
  FormatParameters format;
  format.FS = static_cast<fs_type>(14);
  Testing::TestProcessorScript& script = Processor::Script();
  ASSERT_TRUE(reader->FixPartitionAfterRestoreChanges(a.partition[1], target, format).IsSuccess());
  EXPECT_EQ(script.fixCalls, 1u);
  EXPECT_EQ(script.fixFirst, 300u);
  PartitionParameters other = target;
  other.FSType = FsType::kExt2;
  EXPECT_EQ(reader->FixPartitionAfterRestoreChanges(a.partition[1], other, format).GetCode(), 0x70005u);
  other = target;
  other.FSSize = kSectors + 8;
  EXPECT_EQ(reader->FixPartitionAfterRestoreChanges(a.partition[1], other, format).GetCode(), 0x70008u);
  EXPECT_EQ(script.fixCalls, 1u);
}

// --- Partition restore ---

TEST_F(ImageRestore, ACopyLandsAtTheTargetsPlaceAndItsReferencesFollow) {
  const TwoPoints a = WriteTwoPoints();
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  Testing::MemoryDisk disk(8192);
  std::fill(disk.Data().begin(), disk.Data().end(), 0x77);
  const std::vector<unsigned char> before = disk.Data();
  PartitionParameters target = Target(&disk, 4096, 2000);
  unsigned long long progress = 0;
  FormatParameters format;
  format.ProgressCounter = &progress;
  Testing::TestProcessorScript& script = Processor::Script();
  ASSERT_TRUE(reader->RestorePartition(a.partition[1], target, format).IsSuccess());
  EXPECT_TRUE(Range(disk, 4096, kSectors) != a.second);  // unused blocks keep the old bytes
  // Used blocks hold point 2's data; nothing outside the partition changed.
  for (unsigned long long j = 0; j < kSectors / kBlock; ++j) {
    const bool used = std::any_of(a.second.begin() + static_cast<long>(j * kBlock * kSS),
                                  a.second.begin() + static_cast<long>((j + 1) * kBlock * kSS),
                                  [](unsigned char b) { return b != 0; });
    if (!used) continue;
    EXPECT_EQ(std::memcmp(disk.Sector(4096 + j * kBlock), a.second.data() + j * kBlock * kSS, kBlock * kSS), 0) << j;
  }
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4096 * kSS, disk.Data().begin()));
  EXPECT_TRUE(std::equal(before.begin() + (4096 + kSectors) * kSS, before.end(),
                         disk.Data().begin() + static_cast<long>((4096 + kSectors) * kSS)));
  // The target describes the restored file system at its new place.
  EXPECT_EQ(static_cast<int>(target.FSType), 14);
  EXPECT_EQ(target.Disk, &disk);
  EXPECT_EQ(target.FirstSector, 4096u);
  EXPECT_EQ(target.FSSize, kSectors);
  // The archive keeps the first start-sector reference only; it follows.
  EXPECT_EQ(target.RecordedSectors[0], 4096u);
  for (unsigned int i = 1; i < 4; ++i) EXPECT_EQ(target.RecordedSectors[i], 0u);
  // The fix-up ran there, with the stored type.
  EXPECT_EQ(script.fixCalls, 1u);
  EXPECT_EQ(script.fixFirst, 4096u);
  EXPECT_EQ(static_cast<int>(script.fixType), 14);
  EXPECT_EQ(script.resizeCalls, 0u);
  EXPECT_GT(progress, 0u);

  // A partition imaged sector by sector is fixed as no file system: the
  // file system's own processor does not run.
  {
    TwoPointOptions options;
    options.sectorBySector = true;
    const TwoPoints raw = WriteTwoPoints(options);
    std::unique_ptr<BackupImageReader> rawReader = Open(new Testing::ScriptedArchiveFile(raw.bytes));
    ASSERT_TRUE(rawReader);
    Testing::MemoryDisk other(8192);
    PartitionParameters t = Target(&other, 512, kSectors);
    script.fixCalls = 0;
    ASSERT_TRUE(rawReader->RestorePartition(raw.partition[1], t, FormatParameters()).IsSuccess());
    EXPECT_EQ(script.fixCalls, 0u);
    EXPECT_TRUE(Range(other, 512, kSectors) == raw.second);
  }
  // A set cancel flag ends the copy.
  {
    Testing::MemoryDisk other(8192);
    bool volatile cancel = true;
    PartitionParameters t = Target(&other, 0, kSectors);
    t.CancelFlag = &cancel;
    EXPECT_EQ(reader->RestorePartition(a.partition[1], t, FormatParameters()).GetCode(), 0x70022u);
    // Not assigned on failure.
    EXPECT_EQ(static_cast<int>(t.FSType), 0);
    EXPECT_EQ(t.FSSize, 0u);
  }

  // A target smaller than the file system is refused before anything is
  // written.
  Testing::MemoryDisk small(8192);
  PartitionParameters tooSmall = Target(&small, 0, kSectors - 1);
  EXPECT_EQ(reader->RestorePartition(a.partition[1], tooSmall, FormatParameters()).GetCode(), 0x70008u);
  EXPECT_EQ(small.Writes(), 0u);
}

TEST_F(ImageRestore, AResizeFromTheImageMovesTheFourStartSectorReferences) {
  const TwoPoints a = WriteTwoPoints();
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  Testing::MemoryDisk disk(8192);
  PartitionParameters target = Target(&disk, 4096, 3000);
  FormatParameters format;
  format.FS = static_cast<fs_type>(14);
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = kBlock;
  script.blockCount = kSectors / kBlock;
  ASSERT_TRUE(reader->RestorePartition(a.partition[0], target, format).IsSuccess());
  EXPECT_EQ(script.resizeCalls, 1u);
  // The processor read the stream from its sector 0, with the references
  // made relative to it, and wrote at the target's place.
  // The archive keeps only the first reference: the others are 0, which
  // lies before the stream and names nothing there.
  EXPECT_EQ(script.resizeSourceFirst, 0u);
  EXPECT_EQ(script.resizeSourceRecorded[0], 0u);
  for (unsigned int i = 1; i < 4; ++i) EXPECT_EQ(script.resizeSourceRecorded[i], 0ull - 2048);
  EXPECT_EQ(script.resizeTargetFirst, 4096u);
  EXPECT_EQ(script.resizeTargetSectors, 3000u);
  EXPECT_EQ(target.RecordedSectors[0], 4096u);
  for (unsigned int i = 1; i < 4; ++i) EXPECT_EQ(target.RecordedSectors[i], 0u);
  EXPECT_EQ(target.FirstSector, 4096u);
  EXPECT_EQ(script.fixCalls, 0u);
  // The partition's filter bitmap went to the processor.
  EXPECT_EQ(script.filterBits, 80u);
}

// --- Checks ---

TEST_F(ImageRestore, ACheckRunsOnceForTheReadersLifeUnlessItWasCancelled) {
  const TwoPoints a = WriteTwoPoints();
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = kBlock;
  script.blockCount = kSectors / kBlock;
  {
    std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
    ASSERT_TRUE(reader);
    bool volatile cancel = false;
    PartitionParameters pp;
    pp.CancelFlag = &cancel;
    ASSERT_TRUE(reader->CheckPartition(a.partition[0], pp).IsSuccess());
    EXPECT_EQ(script.checkCalls, 1u);
    EXPECT_EQ(pp.UsefulInformation, 1);
    EXPECT_EQ(pp.CancelFlag, &cancel);
    // The partition keeps its own place.
    EXPECT_EQ(pp.FirstSector, 2048u);
    EXPECT_EQ(pp.Size, kSectors);
    PartitionParameters again;
    ASSERT_TRUE(reader->CheckPartition(a.partition[0], again).IsSuccess());
    EXPECT_EQ(script.checkCalls, 1u);
    // Later lookups see the checked entry, without the caller's flag.
    PartitionParameters looked;
    ExtraPartitionParameters extra;
    ASSERT_TRUE(reader->GetImageParameters(a.partition[0], looked, extra).IsSuccess());
    FreeExtraPartitionParameters(extra);
    EXPECT_EQ(looked.UsefulInformation, 1);
    EXPECT_EQ(looked.CancelFlag, nullptr);

    // A cancelled check leaves nothing behind and runs again.
    script.checkError = resizer::Canceled(COMMON_LOCATION);
    PartitionParameters second;
    EXPECT_EQ(reader->CheckPartition(a.partition[1], second).GetCode(), 0x70022u);
    EXPECT_EQ(script.checkCalls, 2u);
    script.checkError = Common::Error();
    ASSERT_TRUE(reader->CheckPartition(a.partition[1], second).IsSuccess());
    EXPECT_EQ(script.checkCalls, 3u);
    EXPECT_EQ(reader->CheckPartition(a.disk, second).GetCode(), 0x70005u);
  }
  {
    // A failed check is the answer from then on, without checking again.
    std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
    ASSERT_TRUE(reader);
    script.checkCalls = 0;
    script.checkError = Common::Error(COMMON_LOCATION, 0x70012, "damaged inode");
    PartitionParameters pp;
    EXPECT_EQ(reader->CheckPartition(a.partition[0], pp).GetCode(), 0x70012u);
    script.checkError = Common::Error();
    EXPECT_EQ(reader->CheckPartition(a.partition[0], pp).GetCode(), 0x70012u);
    EXPECT_EQ(pp.Error.GetCode(), 0x70012u);
    EXPECT_EQ(script.checkCalls, 1u);
  }
  {
    // Parameters stored as checked are not checked again.
    TwoPointOptions options;
    options.checked = true;
    const TwoPoints c = WriteTwoPoints(options);
    std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(c.bytes));
    ASSERT_TRUE(reader);
    script.checkCalls = 0;
    PartitionParameters pp;
    ASSERT_TRUE(reader->CheckPartition(c.partition[0], pp).IsSuccess());
    EXPECT_EQ(script.checkCalls, 0u);
  }
}

// --- Hard disks ---

// Remembers every write it is given.
class RecordingDisk : public Testing::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite) writes.emplace_back(start, count);
    return MemoryDisk::IoOp(op, start, buffer, count);
  }
  std::vector<std::pair<unsigned long long, unsigned long long>> writes;
};

TEST_F(ImageRestore, AStoredDiskRestoresItsSectorsInRunsAndReadsOnlyWhatItStores) {
  const TwoPoints a = WriteTwoPoints();
  const std::vector<unsigned char> disk = RandomBytes(16 * kSS, 4);
  std::unique_ptr<BackupImageReader> reader = Open(new Testing::ScriptedArchiveFile(a.bytes));
  ASSERT_TRUE(reader);
  RecordingDisk target(4096);
  unsigned long long counter = 0;
  ASSERT_TRUE(reader->RestoreHardDisk(a.disk, &target, nullptr, nullptr, &counter).IsSuccess());
  // Runs never cross chunks.
  const std::vector<std::pair<unsigned long long, unsigned long long>> runs = {{0, 3}, {10, 1}, {11, 2}};
  EXPECT_EQ(target.writes, runs);
  for (unsigned long long s : {0, 1, 2, 10, 11, 12})
    EXPECT_EQ(std::memcmp(target.Sector(s), disk.data() + s * kSS, kSS), 0) << s;
  EXPECT_EQ(counter, 6u * kSS);

  Common::Error opened;
  std::unique_ptr<Fdisk::SimpleDisk> stored(reader->GetVirtualDisk(a.disk, opened));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(opened.IsSuccess());
  EXPECT_EQ(stored->GetSectorSize(), kSS);
  EXPECT_EQ(stored->GetMaxAbsSector(), 4095u);
  std::vector<unsigned char> buffer(4 * kSS, 0);
  ASSERT_TRUE(stored->IoOp(Fdisk::DiskOpRead, 10, buffer.data(), 3).IsSuccess());  // across two chunks
  EXPECT_EQ(std::memcmp(buffer.data(), disk.data() + 10 * kSS, 3 * kSS), 0);
  ASSERT_TRUE(stored->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 3).IsSuccess());
  EXPECT_EQ(std::memcmp(buffer.data(), disk.data(), 3 * kSS), 0);
  EXPECT_TRUE(stored->IoOp(Fdisk::DiskOpRead, 5, buffer.data(), 0).IsSuccess());
  // Any sector that is not stored fails the whole request; the sectors
  // before it are copied already.
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(stored->IoOp(Fdisk::DiskOpRead, 2, buffer.data(), 2).GetCode(), 0x7002Cu);
  EXPECT_EQ(std::memcmp(buffer.data(), disk.data() + 2 * kSS, kSS), 0);
  for (unsigned long long s : {3ull, 9ull, 13ull, 4095ull, (1ull << 32) + 1, ~0ull})
    EXPECT_EQ(stored->IoOp(Fdisk::DiskOpRead, s, buffer.data(), 1).GetCode(), 0x7002Cu) << s;
  EXPECT_EQ(stored->IoOp(Fdisk::DiskOpRead, 12, buffer.data(), 2).GetCode(), 0x7002Cu);
  // The runs of stored and missing sectors, as a whole-disk reader asks.
  auto* stream = dynamic_cast<resizer::DiskInputStream*>(stored.get());
  ASSERT_NE(stream, nullptr);
  struct Run {
    unsigned long long start, count, run;
    bool stored;
  };
  const Run runs2[] = {
      {0, 100, 3, true},   {1, 100, 2, true},    {0, 2, 2, true},     {3, 100, 7, false}, {3, 4, 4, false},
      {10, 100, 3, true},  {11, 1, 1, true},     {13, 100, 100, false}, {4095, 1, 1, false},
      {(1ull << 32) + 1, 10, 10, false}, {~0ull - 5, 100, 100, false}, {5, 0, 0, false},
  };
  for (const Run& r : runs2) {
    bool isStored = !r.stored;
    EXPECT_EQ(stream->StoredRun(r.start, r.count, isStored), r.run) << r.start << "+" << r.count;
    EXPECT_EQ(isStored, r.stored) << r.start;
  }
  const Common::Error write = stored->IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1);
  EXPECT_EQ(write.GetCode(), 0x70001u);
  EXPECT_EQ(ResizerTest::TextOf(write), "Internal error: attempt to write to DiskInputStream");

  EXPECT_EQ(reader->GetVirtualDisk(a.partition[0], opened), nullptr);
  EXPECT_EQ(opened.GetCode(), 0x70005u) << "the reason, as the restore of it gives";
  EXPECT_EQ(reader->RestoreHardDisk(a.partition[0], &target, nullptr, nullptr, nullptr).GetCode(), 0x70005u);
  // A target that fails its writes, or has other sectors, gets nothing.
  Testing::FaultyDisk faulty(&target);
  faulty.FailAll();
  const Common::Error failed = reader->RestoreHardDisk(a.disk, &faulty, nullptr, nullptr, nullptr);
  EXPECT_EQ(failed.GetCode(), 0x70004u);
  Testing::MemoryDisk large(512, 4096);
  EXPECT_EQ(reader->RestoreHardDisk(a.disk, &large, nullptr, nullptr, nullptr).GetCode(), 0x7002Du);
  EXPECT_EQ(large.Writes(), 0u);
  // A set cancel flag ends the restore after its first write.
  RecordingDisk cancelled(4096);
  bool volatile cancel = true;
  EXPECT_EQ(reader->RestoreHardDisk(a.disk, &cancelled, &cancel, nullptr, nullptr).GetCode(), 0x70022u);
  EXPECT_EQ(cancelled.writes.size(), 1u);
}

// A disk map and its chunks, for damage that no writer makes.
struct DiskArchive {
  std::string bytes;
  resizer::PositionAndSize where;
};

DiskArchive MakeDiskArchive(const std::vector<std::string>& chunks, const std::vector<unsigned long long>& keys,
                            const std::function<std::string(const std::vector<MapItem>&)>& map) {
  DiskArchive out;
  out.bytes = std::string(64, 'P');
  std::vector<MapItem> items;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    items.push_back({out.bytes.size(), static_cast<unsigned int>(chunks[i].size()), keys[i]});
    out.bytes += chunks[i];
  }
  const std::string m = map(items);
  out.where = {out.bytes.size(), m.size()};
  out.bytes += m;
  return out;
}

TEST_F(ImageRestore, DamagedDiskMapsAndChunksGiveErrorsNeverACrash) {
  const std::vector<unsigned char> disk = RandomBytes(16 * kSS, 5);
  const std::string good = DiskChunk({0, 1}, disk);
  std::vector<unsigned char> partial(2 * (kSS + 4) + 100, 1);
  const std::string partialChunk = ReaderTest::Compress(partial, compression_zlib0);
  const auto map = [](unsigned int ss, unsigned int perChunk) {
    return [=](const std::vector<MapItem>& items) { return ReaderTest::DiskMap(ss, perChunk, items); };
  };
  struct Case {
    const char* name;
    DiskArchive archive;
    unsigned int construction;  // 0: opens
    unsigned int read;          // code of a read of sector 0 and of the restore
  };
  std::vector<MapItem> none;
  const std::vector<Case> cases = {
      {"sector size 0", MakeDiskArchive({good}, {0}, map(0, 8)), 0x70020, 0},
      {"sector size not a power of two", MakeDiskArchive({good}, {0}, map(1000, 8)), 0x70020, 0},
      {"sector size below 512", MakeDiskArchive({good}, {0}, map(256, 8)), 0x70020, 0},
      {"no sectors per chunk", MakeDiskArchive({good}, {0}, map(kSS, 0)), 0x70020, 0},
      {"chunk size overflows", MakeDiskArchive({good}, {0}, map(1u << 31, 1u << 31)), 0x70020, 0},
      {"stored size 0", MakeDiskArchive({""}, {0}, map(kSS, 8)), 0, 0x70001},
      {"stored size above a chunk",
       MakeDiskArchive({good + std::string(9000, 'x')}, {0}, map(kSS, 8)), 0x70020, 0},
      {"partial sector record", MakeDiskArchive({partialChunk}, {0}, map(kSS, 8)), 0, 0x70001},
      {"chunk that does not inflate", MakeDiskArchive({std::string(40, 'z')}, {0}, map(kSS, 8)), 0, 0x70020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::MemoryFile file(c.archive.bytes);
    std::unique_ptr<resizer::DiskInputStream> stream;
    const unsigned int opened = CodeOf([&] {
      stream = std::make_unique<resizer::DiskInputStream>(&file, c.archive.where, Fdisk::Locus(), 4095, 0);
    });
    EXPECT_EQ(opened, c.construction);
    if (!stream) continue;
    std::vector<unsigned char> buffer(kSS);
    EXPECT_EQ(stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), c.read);
    Testing::MemoryDisk target(64);
    EXPECT_EQ(CodeOf([&] { stream->CopyTo(&target, 2, nullptr, nullptr, nullptr); }), c.read);
  }
  // An empty map area is no disk at all.
  Testing::MemoryFile file(std::string(100, 'x'));
  EXPECT_INTERNAL(resizer::DiskInputStream(&file, {}, Fdisk::Locus(), 10, 0), "Internal error: no disk sectors saved");
}

// --- Deduplicated archives restored through the copy pipeline ---

}  // namespace
