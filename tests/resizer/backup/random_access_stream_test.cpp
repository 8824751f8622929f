// Editable (random-access) streams: random writes mirrored into a shadow,
// read back through the image reader, the independent decoder and the
// restore copy; conversion of a sequential archive without copying its
// chunks; derived images that leave their parent's bytes alone; safe
// editing; and damaged trees, chunks and geometry.

#include "resizer/backup/random_access_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/library/store.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/backup/random_access_fixture.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "tests/resizer/error_text.h"

namespace random_access_stream_test {

using ReaderTest::RandomAccessArchive;
using resizer::ImageStream;
using resizer::RandomAccessStream;
using ResizerTest::CodeOf;
using ResizerTest::TextOf;
namespace MapBlock = resizer::MapBlock;

constexpr unsigned int kNone = MapBlock::kNoBlock;
constexpr Fdisk::DiskOp kFlush = static_cast<Fdisk::DiskOp>(4);

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

void Write(Fdisk::SimpleDisk& disk, unsigned long long sector, const std::vector<unsigned char>& bytes) {
  const Common::Error e = disk.IoOp(Fdisk::DiskOpWrite, sector, const_cast<unsigned char*>(bytes.data()),
                                    bytes.size() / disk.GetSectorSize());
  ASSERT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << TextOf(e);
}

std::vector<unsigned char> ReadAll(Fdisk::SimpleDisk& disk, unsigned long long sectors, unsigned int seed = 1) {
  const unsigned int ss = disk.GetSectorSize();
  std::vector<unsigned char> out(sectors * ss, 0xEE);
  std::mt19937 random(seed);
  for (unsigned long long s = 0; s < sectors;) {
    const unsigned long long n = std::min<unsigned long long>(sectors - s, 1 + random() % 300);
    const Common::Error e = disk.IoOp(Fdisk::DiskOpRead, s, out.data() + s * ss, n);
    EXPECT_FALSE(e.Failed()) << s << " " << std::hex << e.GetCode() << " " << TextOf(e);
    s += n;
  }
  return out;
}

std::string Save(const Testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Join(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string Save(const Testing::TempDir& dir, const std::string& name, const std::vector<unsigned char>& bytes) {
  return Save(dir, name, std::string(bytes.begin(), bytes.end()));
}

// Runs the independent decoder over the archive at `path`; its rebuild of
// item i is OUTDIR/partition-<i>. Answers one line per partition item:
// "item map-blocks data-blocks old-chunks tree-chunks".
std::string Decode(const std::string& path, const std::string& outdir) {
  int status = -1;
  const std::string out = Testing::Capture(
      "mkdir -p " + outdir + " && python3 -c \"import sys; sys.path.insert(0, '" +
          kDecoder.substr(0, kDecoder.rfind('/')) + "'); import decode_image_list as m; l = m.decode_image('" + path +
          "', '" + outdir +
          "'); [print(p['item'], len(p['map_blocks']), p['data_blocks'], sum(c['kind'] == 'old' for c in p['chunks']),"
          " sum(c['kind'] == 'tree' for c in p['chunks'])) for p in l['partitions'] if p.get('random_access')]\"",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

struct Stored {
  unsigned int index;
  PartitionParameters params;
  resizer::PartitionPositions positions;
};

std::unique_ptr<resizer::BackupImageReader> Open(const std::string& bytes, std::vector<Stored>& parts) {
  resizer::BackupImageReader* reader = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader);
  EXPECT_FALSE(e.Failed()) << std::hex << e.GetCode() << " " << TextOf(e);
  std::unique_ptr<resizer::BackupImageReader> owner(reader);
  parts.clear();
  if (!owner) return owner;
  for (unsigned int i = 0; i < owner->GetImagesCount(); ++i) {
    if (owner->GetImageType(i) != resizer::kItemPartition) continue;
    Stored s{i, {}, {}};
    ExtraPartitionParameters extra;
    EXPECT_FALSE(owner->GetPartitionImageParameters(i, s.params, extra, s.positions).Failed());
    FreeExtraPartitionParameters(extra);
    parts.push_back(s);
  }
  return owner;
}

// Random bytes or a pattern that compresses well, by turns.
std::vector<unsigned char> Payload(std::mt19937& random, unsigned long long bytes) {
  std::vector<unsigned char> out(bytes);
  const bool noisy = random() % 2 == 0;
  const unsigned char seed = static_cast<unsigned char>(random());
  for (unsigned long long i = 0; i < bytes; ++i)
    out[i] = noisy ? static_cast<unsigned char>(random()) : static_cast<unsigned char>(seed + i / 64);
  return out;
}

// Random ranges of 1 sector to 3 chunks, unaligned, written into `disk` and
// mirrored into `shadow`.
void RandomWrites(Fdisk::SimpleDisk& disk, std::vector<unsigned char>& shadow, unsigned long long chunkSectors,
                  unsigned int writes, unsigned int seed, bool flushes = true) {
  const unsigned int ss = disk.GetSectorSize();
  const unsigned long long sectors = shadow.size() / ss;
  std::mt19937 random(seed);
  for (unsigned int n = 0; n < writes; ++n) {
    unsigned long long count = 1 + random() % (3 * chunkSectors);
    if (n % 5 == 0) count = 1;
    const unsigned long long start = random() % sectors;
    count = std::min(count, sectors - start);
    const std::vector<unsigned char> bytes = Payload(random, count * ss);
    Write(disk, start, bytes);
    std::memcpy(shadow.data() + start * ss, bytes.data(), bytes.size());
    if (n % 17 == 0) {
      // Reads between the writes see them, the chunk in hand included.
      const unsigned long long at = random() % sectors;
      const unsigned long long k = std::min<unsigned long long>(1 + random() % (2 * chunkSectors), sectors - at);
      std::vector<unsigned char> got(k * ss);
      ASSERT_FALSE(disk.IoOp(Fdisk::DiskOpRead, at, got.data(), k).Failed());
      ASSERT_EQ(0, std::memcmp(got.data(), shadow.data() + at * ss, got.size())) << at;
    }
    if (flushes && n % 97 == 0) {
      ASSERT_FALSE(disk.IoOp(kFlush, 0, nullptr, 0).Failed());
    }
  }
}

class RandomAccess : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  Testing::TempDir dir;
};

TEST_F(RandomAccess, RandomWritesReadBackEqualToTheShadowThroughTheReaderTheDecoderAndTheRestore) {
  struct Case {
    unsigned int storageBlock;
    unsigned int blockSize;
    unsigned int blocksPerChunk;
    unsigned long long sectors;
    compression_algorithm algorithm;
    unsigned int budget;  // 0: the stream's own
    bool freeList;
    unsigned int writes;
  };
  const Case cases[] = {
      {4096, 8, 16, 6000, compression_fast, 0, true, 300},
      // Three map levels under a cache of one block, the smallest budget.
      {512, 1, 4, 20000, compression_zlib9, 1, true, 600},
      {1024, 2, 3, 3000, compression_none, 1, false, 300},
  };
  unsigned int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    RandomAccessArchive archive(c.storageBlock);
    resizer::FreeBlocksList freeList(&archive.Storage());
    freeList.Initialize(resizer::FreeBlocksList::kNone);
    auto stream = archive.NewStream(c.sectors, c.freeList ? &freeList : nullptr);
    if (c.budget != 0) stream->SetCacheBudget(c.budget);
    stream->SetCompressionAlgorithm(c.algorithm);
    stream->InitializeImage(512, c.blockSize, c.blocksPerChunk, false, archive.Out(), &archive.File());
    if (c.storageBlock == 512) {
      ASSERT_EQ(stream->Cache().GetLevels(), 3u);
    }
    std::vector<unsigned char> shadow(c.sectors * 512, 0);
    RandomWrites(*stream, shadow, static_cast<unsigned long long>(c.blockSize) * c.blocksPerChunk, c.writes, n + 1);
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    archive.AddPartition(stream->GetHeader(), c.sectors);
    const std::string bytes = archive.Save();

    std::vector<Stored> parts;
    std::unique_ptr<resizer::BackupImageReader> reader = Open(bytes, parts);
    ASSERT_TRUE(reader);
    ASSERT_EQ(parts.size(), 1u);
    std::unique_ptr<ImageStream> reopened(reader->OpenStream(parts[0].positions.map, c.sectors));
    ASSERT_TRUE(dynamic_cast<RandomAccessStream*>(reopened.get()) != nullptr);
    const std::vector<unsigned char> got = ReadAll(*reopened, c.sectors, n);
    EXPECT_TRUE(got == shadow);
    // Read-only: the reader's storage takes no writes.
    EXPECT_EQ(reopened->IoOp(Fdisk::DiskOpWrite, 0, shadow.data(), 1).GetCode(), 0x70004u);

    const std::string tag = std::to_string(n);
    const std::string shadowPath = Save(dir, "shadow-" + tag, shadow);
    EXPECT_EQ(Testing::RunShell("cmp " + Save(dir, "read-" + tag, got) + " " + shadowPath), 0);
    // The decoder walks the tree on its own and rebuilds the same bytes.
    const std::string archivePath = Save(dir, "archive-" + tag, bytes);
    const std::string outdir = dir.Join("out-" + tag);
    EXPECT_NE(Decode(archivePath, outdir), "");
    EXPECT_EQ(Testing::RunShell("cmp " + outdir + "/partition-1 " + shadowPath), 0);

    // The restore onto a blank target gives the shadow too.
    Common::SetProcessorCountForTesting(n == 0 ? 1 : 4);
    const std::string target = dir.Join("target-" + tag);
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(c.sectors * 512) + " " + target), 0);
    {
      std::unique_ptr<Testing::FileDisk> out = Testing::FileDisk::Open(target, 512);
      ASSERT_TRUE(out);
      unsigned long long progress = 0;
      reopened->CopyTo(out.get(), 0, c.sectors, nullptr, nullptr, &progress, nullptr);
    }
    EXPECT_EQ(Testing::RunShell("cmp " + target + " " + shadowPath), 0);
    ++n;
  }
}

// The edge cases of the stream, one archive each.
TEST_F(RandomAccess, EdgesOfSavingAndLoadingChunks) {
  // Storage blocks of 512 bytes, chunks of 4 one-sector blocks.
  const auto fresh = [](RandomAccessArchive& archive, resizer::FreeBlocksList* freeList, bool safe = false) {
    auto stream = archive.NewStream(400, freeList);
    stream->SetCompressionAlgorithm(compression_zlib9);
    stream->InitializeImage(512, 1, 4, safe, archive.Out(), &archive.File());
    return stream;
  };
  std::mt19937 random(5);
  std::vector<unsigned char> noise(2048);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());

  {
    SCOPED_TRACE("a whole-chunk write reads nothing first");
    RandomAccessArchive archive(512);
    auto stream = fresh(archive, nullptr);
    Write(*stream, 12, noise);  // chunk 3, whole
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    std::vector<unsigned char> elsewhere(512);
    ASSERT_FALSE(stream->IoOp(Fdisk::DiskOpRead, 100, elsewhere.data(), 1).Failed());  // another chunk in hand
    const unsigned int first = stream->Cache().GetRawBlockOffset(3 * stream->GetEntriesPerChunk(), false);
    ASSERT_NE(first, kNone);
    // Its stored bytes become garbage: a read of them would fail.
    std::vector<unsigned char> garbage(512, 0xFF);
    archive.Storage().WriteBlock(first, garbage.data());
    std::vector<unsigned char> zeros(2048, 0);
    Write(*stream, 12, zeros);
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    EXPECT_EQ(ReadAll(*stream, 400), std::vector<unsigned char>(400 * 512, 0));
    // A partial write has to read the chunk first.
    archive.Storage().WriteBlock(stream->Cache().GetRawBlockOffset(3 * stream->GetEntriesPerChunk(), false),
                                 garbage.data());
    std::vector<unsigned char> one(512, 7);
    std::vector<unsigned char> other(512, 8);
    Write(*stream, 20, other);  // another chunk in hand
    EXPECT_EQ(stream->IoOp(Fdisk::DiskOpWrite, 13, one.data(), 1).GetCode(), 0x70020u);
  }
  for (bool safe : {false, true}) {
    SCOPED_TRACE(safe ? "a chunk shrinking from 3 blocks to 1, safe editing" : "a chunk shrinking from 3 blocks to 1");
    RandomAccessArchive archive(512);
    archive.File().AnswerRequest(resizer::kIoctlPreserveFiles);
    archive.File().AnswerRequest(resizer::kIoctlCommitChanges);
    resizer::FreeBlocksList freeList(&archive.Storage());
    freeList.Initialize(resizer::FreeBlocksList::kNone);
    auto stream = fresh(archive, &freeList, safe);
    const unsigned long long first = 5 * stream->GetEntriesPerChunk();
    Write(*stream, 20, std::vector<unsigned char>(noise.begin(), noise.begin() + 1024));  // 2 random sectors
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    std::vector<unsigned int> blocks;
    for (unsigned int k = 0; k < 3; ++k) blocks.push_back(stream->Cache().GetRawBlockOffset(first + k, false));
    ASSERT_EQ(stream->Cache().GetRawBlockOffset(first + 3, false), kNone);
    for (unsigned int b : blocks) ASSERT_NE(b, kNone);
    EXPECT_EQ(stream->GetChunkSize(5) > 1024u, true);
    Write(*stream, 20, std::vector<unsigned char>(1024, 0));
    stream->SaveChunk();
    EXPECT_NE(stream->Cache().GetRawBlockOffset(first, false), kNone);
    EXPECT_EQ(stream->Cache().GetRawBlockOffset(first + 1, false), kNone);
    EXPECT_EQ(stream->Cache().GetRawBlockOffset(first + 2, false), kNone);
    if (safe) {
      // Blocks of the committed state wait for the commit.
      const auto& obsolete = stream->Cache().ObsoleteBlocks();
      EXPECT_EQ(std::count(obsolete.begin(), obsolete.end(), blocks[1]), 1);
      EXPECT_EQ(std::count(obsolete.begin(), obsolete.end(), blocks[2]), 1);
    } else {
      EXPECT_EQ(freeList.HeldCount(), 2u);
      EXPECT_EQ(freeList.PeekNextFreeBlock(blocks[1]), blocks[1]);
      EXPECT_EQ(freeList.PeekNextFreeBlock(blocks[2]), blocks[2]);
    }
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    EXPECT_EQ(ReadAll(*stream, 400), std::vector<unsigned char>(400 * 512, 0));
  }
  {
    SCOPED_TRACE("a chunk without blocks");
    RandomAccessArchive archive(512);
    auto stream = fresh(archive, nullptr);
    std::vector<unsigned char> buffer(64, 0xEE);
    EXPECT_EQ(stream->ReadChunk(7, buffer.data()), 1u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(stream->GetChunkSize(7), 0u);
    EXPECT_FALSE(stream->ChunkOffsetIsBlockNumber(7));
    EXPECT_EQ(stream->ReadRawChunk(7)[0], 0);
    EXPECT_INTERNAL(stream->ReadRawChunk(stream->GetChunkCount()), "Internal error: Chunk index is out of range");
    EXPECT_INTERNAL(stream->ChunkSize(), "Internal error: RandomAccessStream::ChunkSize is dummy");
    EXPECT_INTERNAL(stream->Read(0, 0, 1, buffer.data()), "Internal error: RandomAccessStream::Read is dummy");
    EXPECT_EQ(stream->GetAlignment(), 0u);
    std::vector<unsigned char> sector(512);
    EXPECT_EQ(stream->IoOp(static_cast<Fdisk::DiskOp>(9), 0, sector.data(), 1).GetCode(), 0x70001u);
    EXPECT_EQ(TextOf(stream->IoOp(Fdisk::DiskOpRead, 399, sector.data(), 2)),
              "Internal error: end sector is outside input stream");
    EXPECT_EQ(TextOf(stream->IoOp(Fdisk::DiskOpRead, 400, sector.data(), 1)),
              "Internal error: start sector is outside input stream");
    EXPECT_TRUE(stream->IoOp(Fdisk::DiskOpRead, 400, sector.data(), 0).IsSuccess());
  }
}

// The counters of stored data follow every save; a write that covers a
// dirty chunk in hand whole does not save it first; the prefetch names the
// blocks and the referenced chunks.
TEST_F(RandomAccess, CountersThreeChunkWritesAndThePrefetch) {
  RandomAccessArchive archive(512);
  unsigned long long stored = 0;
  long long changed = 0;
  RandomAccessStream stream(&archive.File(), &archive.Storage(), nullptr, 400, &stored, &changed);
  stream.SetCompressionAlgorithm(compression_zlib9);
  stream.InitializeImage(512, 1, 4, false, archive.Out(), &archive.File());
  Write(stream, 21, std::vector<unsigned char>(512, 1));  // chunk 5, dirty in hand
  // From the middle of chunk 4 to the middle of chunk 6.
  Write(stream, 18, std::vector<unsigned char>(8 * 512, 2));
  ASSERT_FALSE(stream.IoOp(kFlush, 0, nullptr, 0).Failed());
  // Chunk 5 was saved once, whole: 2 + 4 + 2 sectors of data.
  EXPECT_EQ(stored, 8u * 512);
  EXPECT_EQ(changed, 8 * 512);
  std::vector<unsigned char> expected(400 * 512, 0);
  std::fill(expected.begin() + 18 * 512, expected.begin() + 26 * 512, 2);
  EXPECT_EQ(ReadAll(stream, 400), expected);
  // A rewrite of one block of chunk 6 changes nothing in size.
  Write(stream, 24, std::vector<unsigned char>(512, 3));
  ASSERT_FALSE(stream.IoOp(kFlush, 0, nullptr, 0).Failed());
  EXPECT_EQ(stored, 8u * 512);
  EXPECT_EQ(changed, 8 * 512);

  archive.File().AnswerRequest(backupmedia::kIoctlOpenVolumes);
  stream.PreloadRegion();
  std::vector<std::pair<unsigned long long, unsigned long long>> ranges;
  for (const auto& r : archive.File().Ranges())
    if (r.code == backupmedia::kIoctlOpenVolumes) ranges.emplace_back(r.start, r.length);
  ASSERT_FALSE(ranges.empty());
  unsigned long long covered = 0;
  for (const auto& [start, length] : ranges) {
    EXPECT_EQ(start % 512, 0u);
    covered += length;
  }
  // One block per chunk here, blocks taken one after another: merged.
  unsigned long long blocks = 0;
  for (unsigned long long c = 0; c < stream.GetChunkCount(); ++c) {
    for (unsigned int k = 0; k < stream.GetEntriesPerChunk(); ++k) {
      if (stream.Cache().GetRawBlockOffset(c * stream.GetEntriesPerChunk() + k, false) == kNone) break;
      ++blocks;
    }
  }
  EXPECT_EQ(covered, blocks * 512);
  EXPECT_EQ(blocks, 3u);
}

// A memory archive whose chosen writes (counting from 1) fail.
class FlakyFile : public Testing::MemoryFile {
 public:
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_failing.count(++m_writes) != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    MemoryFile::Write(data, size, done);
  }
  void FailNext(unsigned int count) {
    for (unsigned int k = 1; k <= count; ++k) m_failing.insert(m_writes + k);
  }

 private:
  std::set<unsigned int> m_failing;
  unsigned int m_writes = 0;
};

TEST_F(RandomAccess, AFailedBlockWriteIsRetriedAndAChunkThatCannotBeSavedIsDropped) {
  auto* file = new FlakyFile();
  bool ok = false;
  resizer::StreamWrapper out(file, ok);
  resizer::BlockStorage storage(static_cast<rio_file*>(file));
  storage.SetBlockSize(512);
  RandomAccessStream stream(file, &storage, nullptr, 400, nullptr, nullptr);
  stream.SetCompressionAlgorithm(compression_zlib9);
  stream.InitializeImage(512, 1, 4, false, out, file);
  std::vector<unsigned char> sector(512, 0x77);
  // One failure: the block is written again.
  Write(stream, 9, sector);
  file->FailNext(1);
  ASSERT_FALSE(stream.IoOp(kFlush, 0, nullptr, 0).Failed());
  std::vector<unsigned char> got(512);
  ASSERT_FALSE(stream.IoOp(Fdisk::DiskOpRead, 100, got.data(), 1).Failed());  // another chunk in hand
  ASSERT_FALSE(stream.IoOp(Fdisk::DiskOpRead, 9, got.data(), 1).Failed());
  EXPECT_EQ(got, sector);
  // Three in a row: the chunk's blocks are unlinked and the error reported.
  Write(stream, 8, std::vector<unsigned char>(512, 0x11));
  file->FailNext(3);
  const Common::Error e = stream.IoOp(kFlush, 0, nullptr, 0);
  EXPECT_EQ(e.GetCode(), 0x70004u);
  EXPECT_EQ(stream.GetChunkSize(2), 0u);
  ASSERT_FALSE(stream.IoOp(Fdisk::DiskOpRead, 8, got.data(), 1).Failed());
  EXPECT_EQ(got, std::vector<unsigned char>(512, 0));
  // A full disk ends the save at once.
  Write(stream, 40, sector);
  file->SetCapacity(static_cast<long long>(file->Data().size()));
  EXPECT_EQ(stream.IoOp(kFlush, 0, nullptr, 0).GetCode(), 0x70015u);
  file->SetCapacity(-1);
  delete out.ReleaseStream();
}

// A poorly compressible chunk needs its head and bitmap counted: stored
// without compression a chunk of 4040 one-sector blocks takes 505 bitmap
// bytes, one byte more than the compressor's bound rounds up to.
TEST_F(RandomAccess, AChunkThatFillsItsBoundIsNeverCut) {
  RandomAccessArchive archive(512);
  const unsigned long long sectors = 8080;
  auto stream = archive.NewStream(sectors);
  stream->SetCompressionAlgorithm(compression_none);
  stream->InitializeImage(512, 1, 4040, false, archive.Out(), &archive.File());
  EXPECT_EQ(stream->GetEntriesPerChunk(), 4042u);
  std::mt19937 random(3);
  std::vector<unsigned char> shadow(sectors * 512);
  for (unsigned char& b : shadow) b = static_cast<unsigned char>(random());
  Write(*stream, 0, shadow);
  ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
  archive.AddPartition(stream->GetHeader(), sectors);
  std::vector<Stored> parts;
  auto reader = Open(archive.Save(), parts);
  ASSERT_EQ(parts.size(), 1u);
  std::unique_ptr<ImageStream> reopened(reader->OpenStream(parts[0].positions.map, sectors));
  EXPECT_TRUE(ReadAll(*reopened, sectors) == shadow);
}

// Rewrites record `id` of the stream header at `where` in place.
void SetHeaderRecord(Testing::MemoryFile& file, const resizer::PositionAndSize& where, unsigned int id,
                     unsigned int value) {
  std::string bytes = file.Data().substr(where.position, where.size);
  resizer::StoreReader reader(bytes.data() + 1, static_cast<unsigned int>(bytes.size() - 1));
  resizer::StoreBuilder builder;
  for (resizer::StoreReader::Iterator it(reader); it.IsValid(); it.Next()) {
    unsigned int rid = 0;
    const unsigned char* v = nullptr;
    unsigned int size = 0;
    it.GetCurrent(rid, v, size);
    if (rid == id) {
      builder.AddU32(rid, value, true);
    } else {
      builder.Add(rid, v, size, true);
    }
  }
  std::string header(1 + builder.GetSize(), '\0');
  header[0] = static_cast<char>(builder.GetSize());
  builder.Get(header.data() + 1);
  ASSERT_LE(header.size(), 512u);
  file.Seek(static_cast<long long>(where.position));
  unsigned long done = 0;
  file.Write(header.data(), static_cast<unsigned long>(header.size()), done);
}

std::unique_ptr<RandomAccessStream> OpenOver(ri_file* file, resizer::BlockStorage* storage,
                                             const resizer::PositionAndSize& where, unsigned long long sectors,
                                             resizer::FreeBlocksList* freeList = nullptr) {
  std::unique_ptr<resizer::StoreRecord> record = ImageStream::OpenStoreReader(file, where);
  auto stream = std::make_unique<RandomAccessStream>(file, storage, freeList, sectors, nullptr, nullptr);
  stream->InitializeFromStore(record->reader.get());
  record->reader->Done();
  stream->InheritImage();
  return stream;
}

TEST_F(RandomAccess, AChunkThatDoesNotFitItsEntriesIsRefusedWhole) {
  RandomAccessArchive archive(512);
  auto stream = archive.NewStream(400);
  stream->SetCompressionAlgorithm(compression_none);
  stream->InitializeImage(512, 1, 4, false, archive.Out(), &archive.File());
  const resizer::PositionAndSize header = stream->GetHeader();
  stream.reset();
  // A header that allows two blocks per chunk, where five are needed.
  SetHeaderRecord(archive.File(), header, 20, 2);
  auto edited = OpenOver(&archive.File(), &archive.Storage(), header, 400);
  ASSERT_EQ(edited->GetEntriesPerChunk(), 2u);
  Write(*edited, 0, std::vector<unsigned char>(2048, 3));
  const std::string before = archive.File().Data();
  const Common::Error e = edited->IoOp(kFlush, 0, nullptr, 0);
  EXPECT_EQ(e.GetCode(), 0x70001u);
  EXPECT_EQ(TextOf(e), "Internal error: chunk does not fit into its storage blocks");
  EXPECT_EQ(archive.File().Data(), before);
}

// An editor that opens its image again takes the blocks the last commit
// left free: what one session frees the next one reuses, and an image
// rewritten session after session stops growing. A session that ends
// without a commit leaves no chain naming blocks it took.
TEST_F(RandomAccess, BlocksFreedInOneEditingSessionAreReusedByTheNext) {
  for (bool safe : {false, true}) {
    SCOPED_TRACE(safe ? "safe editing" : "in place");
    RandomAccessArchive archive(512);
    archive.File().AnswerRequest(resizer::kIoctlPreserveFiles);
    archive.File().AnswerRequest(resizer::kIoctlCommitChanges);
    std::mt19937 random(9);
    // Noise takes a chunk's five storage blocks, zeros one.
    const auto content = [&](bool noise) {
      std::vector<unsigned char> bytes(400 * 512, 0);
      if (noise)
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
      return bytes;
    };
    resizer::PositionAndSize header;
    {
      resizer::FreeBlocksList freeList(&archive.Storage());
      freeList.Initialize(resizer::FreeBlocksList::kNone);
      auto stream = archive.NewStream(400, &freeList);
      stream->SetCompressionAlgorithm(compression_zlib9);
      stream->InitializeImage(512, 1, 4, safe, archive.Out(), &archive.File());
      EXPECT_NE(stream->GetFreeChainBlock(), kNone);
      Write(*stream, 0, content(true));
      ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
      header = stream->GetHeader();
    }
    std::vector<unsigned long long> blocks;
    std::vector<unsigned char> committed;
    for (int session = 0; session < 5; ++session) {
      resizer::FreeBlocksList freeList(&archive.Storage());
      freeList.Initialize(resizer::FreeBlocksList::kNone);
      auto stream = OpenOver(&archive.File(), &archive.Storage(), header, 400, &freeList);
      committed = content(session % 2 == 1);
      Write(*stream, 0, committed);
      ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
      blocks.push_back(archive.Storage().GetBlocksCount());
    }
    // The first noise after zeros fits into the blocks the zeros freed.
    for (unsigned long long n : blocks) EXPECT_EQ(n, blocks[0]);
    {
      // A session that takes blocks and ends without a commit: the head it
      // found is no longer kept.
      resizer::FreeBlocksList freeList(&archive.Storage());
      freeList.Initialize(resizer::FreeBlocksList::kNone);
      auto dropped = OpenOver(&archive.File(), &archive.Storage(), header, 400, &freeList);
      EXPECT_TRUE(ReadAll(*dropped, 400) == committed);
      const unsigned int chain = dropped->GetFreeChainBlock();
      ASSERT_NE(chain, kNone);
      Write(*dropped, 0, content(true));
      std::vector<unsigned char> block(512);
      archive.Storage().ReadBlock(chain, block.data());
      EXPECT_EQ(Common::LoadLE32(block.data()), kNone);
      dropped.reset();
    }
    {
      resizer::FreeBlocksList freeList(&archive.Storage());
      freeList.Initialize(resizer::FreeBlocksList::kNone);
      auto stream = OpenOver(&archive.File(), &archive.Storage(), header, 400, &freeList);
      EXPECT_FALSE(freeList.HasFreeBlocks());
      const std::vector<unsigned char> again = content(true);
      Write(*stream, 0, again);
      ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
      auto reader = OpenOver(&archive.File(), &archive.Storage(), header, 400);
      EXPECT_TRUE(ReadAll(*reader, 400) == again);
    }
  }
}

// A sequential archive as the image builder writes it: a partition imaged
// by its used blocks (some chunks not stored) and one sector by sector.
using BackupTest::PatternDisk;

using Processor = Testing::TestProcessor<14>;

using BackupTest::Partition;

std::string BuildSequentialArchive(PatternDisk& disk) {
  Testing::TestProcessorScript& script = Processor::Script();
  script.blockSectors = 8;
  script.ranges = {0};
  script.blockCount = 3000 / 8;
  script.used.assign(script.blockCount, false);
  for (unsigned long long j = 0; j < script.blockCount; ++j) script.used[j] = (j * 7 % 5) < 2 && j / 40 != 3;
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* builder = nullptr;
  EXPECT_FALSE(BackupImageBuilder::Create(file, builder).Failed());
  std::unique_ptr<BackupImageBuilder> owner(builder);
  BackupImageBuilderBase::Parameters p;
  builder->GetParameters(p);
  p.compression = compression_fast;
  p.chunk_size = 16384;
  builder->SetParameters(p);
  ExtraPartitionParameters extra;
  EXPECT_NE(builder->BackupPartition(1, Partition(&disk, 2048, 3000, 14, 8), extra, false), nullptr);
  EXPECT_NE(builder->BackupPartition(2, Partition(&disk, 5048, 1500, 0, 1), extra, false), nullptr);
  const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_FALSE(error.Failed()) << std::hex << error.GetCode() << " " << TextOf(error);
  return file->Data();
}

class Conversion : public RandomAccess {
 protected:
  Conversion() { EnableNONE(); }
  Processor::Installer installer;
};

TEST_F(Conversion, ASequentialArchiveConvertsWithoutCopyingItsChunksAndRestoresOnlyTheChangedOnes) {
  PatternDisk disk(8192);
  const std::string sequential = BuildSequentialArchive(disk);
  std::vector<Stored> original;
  std::unique_ptr<resizer::BackupImageReader> reader = Open(sequential, original);
  ASSERT_EQ(original.size(), 2u);
  std::vector<std::vector<unsigned char>> before;
  for (const Stored& s : original) {
    std::unique_ptr<ImageStream> stream(reader->OpenStream(s.positions.map, s.params.Size));
    before.push_back(ReadAll(*stream, s.params.Size));
  }

  RandomAccessArchive archive(512, sequential);
  // The new list holds the sequential partitions as they were and, in a
  // second point in time, their converted forms.
  for (const Stored& s : original) archive.AddPartition(s.positions.map, s.params.Size);
  std::vector<resizer::PositionAndSize> converted;
  std::vector<unsigned long long> growth;
  std::vector<std::vector<unsigned char>> shadows = before;
  std::mt19937 random(9);
  for (std::size_t k = 0; k < original.size(); ++k) {
    const Stored& s = original[k];
    std::unique_ptr<resizer::StoreRecord> record = ImageStream::OpenStoreReader(&archive.File(), s.positions.map);
    auto stream = archive.NewStream(s.params.Size);
    // Rewritten chunks compress (the stored records name only "compressed").
    stream->SetCompressionAlgorithm(compression_zlib9);
    stream->InitializeFromStore(record->reader.get());
    const unsigned long long size = archive.File().Data().size();
    stream->ConvertFromOldFormat(archive.Out(), &archive.File(), s.positions.map, false);
    // Only the root, the header's block and the map blocks below the root.
    const unsigned long long grown = archive.File().Data().size() - (size + 511) / 512 * 512;
    EXPECT_EQ(grown % 512, 0u);
    growth.push_back(grown);
    EXPECT_EQ(stream->GetAlignment(), 0u);
    EXPECT_TRUE(ReadAll(*stream, s.params.Size) == before[k]);
    for (unsigned long long c = 0; c < stream->GetChunkCount(); ++c) {
      if (stream->GetChunkSize(c) == 0) continue;
      EXPECT_TRUE(stream->IsSimpleChunkFormat(c)) << c;
      EXPECT_FALSE(stream->ChunkOffsetIsBlockNumber(c)) << c;
    }
    if (k == 0) {
      // Saving a converted chunk releases its reference words.
      const unsigned long long first = 2 * stream->GetEntriesPerChunk();
      ASSERT_EQ(stream->Cache().GetRawBlockOffset(first, false), MapBlock::kOldChunk);
      std::vector<unsigned char> sector(512, 0x42);
      Write(*stream, 2 * 32 + 5, sector);
      std::memcpy(shadows[k].data() + (2 * 32 + 5) * 512, sector.data(), 512);
      stream->SaveChunk();
      EXPECT_NE(stream->Cache().GetRawBlockOffset(first, false), MapBlock::kOldChunk);
      for (unsigned int w = 1; w < 4; ++w) EXPECT_EQ(stream->Cache().GetRawBlockOffset(first + w, false), kNone) << w;
      EXPECT_FALSE(stream->IsSimpleChunkFormat(2));
      EXPECT_TRUE(stream->ChunkOffsetIsBlockNumber(2));
      // Two more chunks change.
      RandomWrites(*stream, shadows[k], 32, 2, 4);
    }
    ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
    converted.push_back(stream->GetHeader());
  }
  for (std::size_t k = 0; k < converted.size(); ++k)
    archive.AddPartition(converted[k], original[k].params.Size, 512, k == 0);
  const std::string bytes = archive.Save();
  // The chunks of the sequential archive are where they were.
  EXPECT_EQ(bytes.substr(0, sequential.size()), sequential);

  std::vector<Stored> parts;
  std::unique_ptr<resizer::BackupImageReader> after = Open(bytes, parts);
  ASSERT_EQ(parts.size(), 4u);
  const std::string path = Save(dir, "converted", bytes);
  const std::string decoded = Decode(path, dir.Join("out"));
  for (std::size_t k = 0; k < 2; ++k) {
    std::unique_ptr<ImageStream> seq(after->OpenStream(parts[k].positions.map, parts[k].params.Size));
    std::unique_ptr<ImageStream> ra(after->OpenStream(parts[2 + k].positions.map, parts[2 + k].params.Size));
    EXPECT_TRUE(ReadAll(*seq, parts[k].params.Size) == before[k]) << k;
    EXPECT_TRUE(ReadAll(*ra, parts[k].params.Size) == shadows[k]) << k;
    const std::string shadow = Save(dir, "shadow-" + std::to_string(k), shadows[k]);
    EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("out/partition-" + std::to_string(parts[2 + k].index)) + " " + shadow),
              0)
        << k;
  }
  // The decoder finds only references in the untouched conversion, and no
  // data blocks.
  std::istringstream lines(decoded);
  unsigned int item = 0, mapBlocks = 0, dataBlocks = 0, oldChunks = 0, treeChunks = 0;
  ASSERT_TRUE(lines >> item >> mapBlocks >> dataBlocks >> oldChunks >> treeChunks);
  EXPECT_GT(treeChunks, 0u);
  ASSERT_TRUE(lines >> item >> mapBlocks >> dataBlocks >> oldChunks >> treeChunks);
  EXPECT_EQ(dataBlocks, 0u);
  EXPECT_EQ(treeChunks, 0u);
  EXPECT_GT(oldChunks, 0u);
  // Its file grew by its map blocks (the root among them) and the header.
  EXPECT_EQ(growth[1], 512ull * (mapBlocks + 1));

  // Restoring the changes of the edited conversion over the sequential
  // image: the chunks it still references are on the target already (they
  // are spoilt here, to see that they are passed over), every chunk that
  // was rewritten is copied.
  Common::SetProcessorCountForTesting(2);
  const unsigned long long sectors = parts[0].params.Size;
  const std::string target = Save(dir, "target", before[0]);
  std::vector<unsigned char> spoilt(512, 0xEE);
  {
    std::unique_ptr<ImageStream> ra(after->OpenStream(parts[2].positions.map, sectors));
    std::unique_ptr<ImageStream> seq(after->OpenStream(parts[0].positions.map, sectors));
    std::vector<unsigned char> expected = shadows[0];
    for (unsigned long long c = 0; c < ra->GetChunkCount(); ++c) {
      if (ra->GetChunkSize(c) == 0 || ra->ChunkOffsetIsBlockNumber(c)) continue;
      Testing::WriteFile(target, c * 32 * 512, spoilt);
      std::memcpy(expected.data() + c * 32 * 512, spoilt.data(), 512);
    }
    std::unique_ptr<Testing::FileDisk> out = Testing::FileDisk::Open(target, 512);
    ra->CopyTo(out.get(), 0, sectors, nullptr, nullptr, nullptr, seq.get());
    out.reset();
    EXPECT_EQ(Testing::RunShell("cmp " + target + " " + Save(dir, "expected", expected)), 0);
  }
}

TEST_F(RandomAccess, APreviousStreamWhoseByteOffsetEqualsABlockNumberDoesNotHideAChunk) {
  // Chunk 0 of the new image lies in storage block 2 (after the root and
  // the header); the sequential stream stores its chunk 0 at byte 2.
  ReaderTest::StreamSpec spec;
  spec.sectors = 256;
  spec.header = {512, 8, 16, 0};
  spec.prefix = 2;
  const ReaderTest::BuiltStream built = ReaderTest::BuildStream(spec);
  Testing::MemoryFile previousFile(built.archive);
  std::unique_ptr<ImageStream> previous(ImageStream::OpenStream(&previousFile, nullptr, built.where, 256, false, nullptr));
  ASSERT_EQ(previous->GetChunkOffset(0), 2u);

  RandomAccessArchive archive(4096);
  auto stream = archive.NewStream(256);
  stream->InitializeImage(512, 8, 16, false, archive.Out(), &archive.File());
  std::vector<unsigned char> shadow(256 * 512, 0);
  std::vector<unsigned char> bytes(512, 0x31);
  Write(*stream, 3, bytes);
  std::memcpy(shadow.data() + 3 * 512, bytes.data(), 512);
  ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
  ASSERT_EQ(stream->GetChunkOffset(0), 2u);
  ASSERT_TRUE(stream->ChunkOffsetIsBlockNumber(0));
  const std::string target = Save(dir, "target", built.expected);
  {
    std::unique_ptr<Testing::FileDisk> out = Testing::FileDisk::Open(target, 512);
    stream->CopyTo(out.get(), 0, 256, nullptr, nullptr, nullptr, previous.get());
  }
  std::vector<unsigned char> expected = built.expected;
  std::memcpy(expected.data(), shadow.data(), 8 * 512);  // the one block stored
  EXPECT_TRUE(Testing::ReadFile(target, 0, 256 * 512) == expected);
}

TEST_F(RandomAccess, ADerivedImageLeavesItsParentsBytesAlone) {
  RandomAccessArchive archive(1024);
  const unsigned long long sectors = 4000;
  auto parent = archive.NewStream(sectors);
  parent->SetCompressionAlgorithm(compression_zlib9);
  parent->InitializeImage(512, 2, 8, false, archive.Out(), &archive.File());
  std::vector<unsigned char> parentShadow(sectors * 512, 0);
  RandomWrites(*parent, parentShadow, 16, 200, 11);
  ASSERT_FALSE(parent->IoOp(kFlush, 0, nullptr, 0).Failed());
  const resizer::PositionAndSize parentHeader = parent->GetHeader();
  const unsigned int parentRoot = parent->GetRoot();
  parent.reset();
  const std::string parentBytes = archive.File().Data();
  const std::string parentPath = Save(dir, "parent-before", parentBytes);
  const std::string md5 = Testing::Capture("md5sum < " + parentPath);

  resizer::FreeBlocksList freeList(&archive.Storage());
  freeList.Initialize(resizer::FreeBlocksList::kNone);
  auto derived = OpenOver(&archive.File(), &archive.Storage(), parentHeader, sectors, &freeList);
  derived->SetCompressionAlgorithm(compression_zlib9);
  derived->InheritImage(archive.Out(), &archive.File(), false);
  EXPECT_NE(derived->GetRoot(), parentRoot);
  std::vector<unsigned char> derivedShadow = parentShadow;
  RandomWrites(*derived, derivedShadow, 16, 150, 12);
  ASSERT_FALSE(derived->IoOp(kFlush, 0, nullptr, 0).Failed());

  archive.AddPartition(parentHeader, sectors);
  archive.AddPartition(derived->GetHeader(), sectors, 512, true);
  const std::string bytes = archive.Save();
  EXPECT_EQ(Testing::Capture("head -c " + std::to_string(parentBytes.size()) + " " + Save(dir, "after", bytes) +
                             " | md5sum"),
            md5);
  std::vector<Stored> parts;
  auto reader = Open(bytes, parts);
  ASSERT_EQ(parts.size(), 2u);
  std::unique_ptr<ImageStream> p(reader->OpenStream(parts[0].positions.map, sectors));
  std::unique_ptr<ImageStream> d(reader->OpenStream(parts[1].positions.map, sectors));
  EXPECT_TRUE(ReadAll(*p, sectors) == parentShadow);
  EXPECT_TRUE(ReadAll(*d, sectors) == derivedShadow);
  const std::string outdir = dir.Join("out");
  Decode(Save(dir, "archive", bytes), outdir);
  EXPECT_EQ(Testing::RunShell("cmp " + outdir + "/partition-1 " + Save(dir, "p", parentShadow)), 0);
  EXPECT_EQ(Testing::RunShell("cmp " + outdir + "/partition-3 " + Save(dir, "d", derivedShadow)), 0);
}

TEST_F(RandomAccess, SafeEditingIsRefusedAtOnceWhereTheFileLayerCannotDoIt) {
  RandomAccessArchive archive(512);
  auto stream = archive.NewStream(400);
  try {
    stream->InitializeImage(512, 1, 4, true, archive.Out(), &archive.File());
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70004u);
    EXPECT_EQ(TextOf(e), "The archive's file layer does not support safe editing");
    EXPECT_EQ(e.GetSuberror().GetCode(), 0x4000Eu);
  }
  EXPECT_EQ(archive.File().Data(), "");
  EXPECT_EQ(archive.File().CountRequests(resizer::kIoctlCommitChanges), 0u);
}

TEST_F(RandomAccess, OpeningPrefersTheCommittedRootAndFallsBackToTheWorkingOne) {
  RandomAccessArchive archive(512);
  archive.File().AnswerRequest(resizer::kIoctlPreserveFiles);
  archive.File().AnswerRequest(resizer::kIoctlCommitChanges);
  resizer::FreeBlocksList freeList(&archive.Storage());
  freeList.Initialize(resizer::FreeBlocksList::kNone);
  auto stream = archive.NewStream(400, &freeList);
  stream->InitializeImage(512, 1, 4, true, archive.Out(), &archive.File());
  ASSERT_NE(stream->GetSafeRoot(), kNone);
  std::vector<unsigned char> committed(400 * 512, 0);
  std::vector<unsigned char> working;
  RandomWrites(*stream, committed, 4, 60, 21, false);
  ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());  // a commit
  working = committed;
  RandomWrites(*stream, working, 4, 60, 22, false);
  stream->Flush(false);  // saved, not committed
  EXPECT_EQ(archive.File().CountRequests(resizer::kIoctlCommitChanges), 4u);  // two commits: the first at the start
  archive.AddPartition(stream->GetHeader(), 400);
  const std::string bytes = archive.Save();
  const unsigned int safeRoot = stream->GetSafeRoot();
  std::vector<Stored> parts;
  {
    auto reader = Open(bytes, parts);
    std::unique_ptr<ImageStream> s(reader->OpenStream(parts[0].positions.map, 400));
    EXPECT_TRUE(ReadAll(*s, 400) == committed);
  }
  std::string damaged = bytes;
  damaged[safeRoot * 512 + 7] = static_cast<char>(damaged[safeRoot * 512 + 7] ^ 1);
  auto reader = Open(damaged, parts);
  std::unique_ptr<ImageStream> s(reader->OpenStream(parts[0].positions.map, 400));
  EXPECT_TRUE(ReadAll(*s, 400) == working);
}

// Damage: never a crash or a hang, always an error that says what it is.
TEST_F(RandomAccess, DamagedTreesChunksAndGeometryAreErrors) {
  RandomAccessArchive archive(512);
  auto stream = archive.NewStream(20000);
  stream->SetCompressionAlgorithm(compression_zlib9);
  stream->InitializeImage(512, 1, 4, false, archive.Out(), &archive.File());
  std::vector<unsigned char> shadow(20000 * 512, 0);
  RandomWrites(*stream, shadow, 4, 100, 31);
  std::vector<unsigned char> noise(4 * 512);
  std::mt19937 random(1);
  for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
  Write(*stream, 16000, noise);  // chunk 4000: stored in several blocks
  ASSERT_FALSE(stream->IoOp(kFlush, 0, nullptr, 0).Failed());
  const resizer::PositionAndSize header = stream->GetHeader();
  const unsigned int E = stream->GetEntriesPerChunk();
  const unsigned long long first = 4000ull * E;
  const unsigned int data = stream->Cache().GetRawBlockOffset(first, false);
  ASSERT_NE(stream->Cache().GetRawBlockOffset(first + 1, false), kNone);
  const std::string good = archive.File().Data();
  stream.reset();

  // The leaf that holds chunk 4000's entries: its number is found by
  // looking for the block whose entry slot holds `data`.
  unsigned int leaf = kNone;
  for (unsigned int b = 0; b * 512 < good.size() && leaf == kNone; ++b) {
    const auto* p = reinterpret_cast<const unsigned char*>(good.data()) + b * 512;
    if (MapBlock::IsSealed(p, 512) && MapBlock::Entry(p, static_cast<unsigned int>(first % 127)) == data &&
        b != data)
      leaf = b;
  }
  ASSERT_NE(leaf, kNone);

  const auto sealLeaf = [&](std::string& bytes, unsigned int slot, unsigned int value) {
    auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + leaf * 512;
    MapBlock::SetEntry(p, slot, value);
    MapBlock::Seal(p, 512);
  };
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    unsigned int storageBlock;
    std::vector<unsigned int> codes;  // on opening or on reading chunk 4000
  };
  const Damage cases[] = {
      {"a flipped byte in a map block", [&](std::string& b) { b[leaf * 512 + 3] ^= 0x40; }, 512, {0x70020}},
      {"a slack larger than the blocks",
       [&](std::string& b) { Common::StoreLE32(reinterpret_cast<unsigned char*>(b.data()) + data * 512, 5000); }, 512,
       {0x70020}},
      {"an old-chunk marker inside a chunk",
       [&](std::string& b) { sealLeaf(b, static_cast<unsigned int>((first + 1) % 127), MapBlock::kOldChunk); }, 512,
       {0x70020}},
      {"an inner entry that is an old-chunk marker",
       [&](std::string& b) {
         // Every sealed block naming `leaf` is its parent.
         for (unsigned int p = 0; p * 512 < b.size(); ++p) {
           auto* q = reinterpret_cast<unsigned char*>(b.data()) + p * 512;
           if (!MapBlock::IsSealed(q, 512)) continue;
           for (unsigned int k = 0; k < 127; ++k)
             if ((MapBlock::Entry(q, k) & MapBlock::kNumberMask) == leaf && p != leaf) {
               MapBlock::SetEntry(q, k, MapBlock::kOldChunk);
               MapBlock::Seal(q, 512);
             }
         }
       },
       512, {0x70020}},
      {"a truncated file", [&](std::string& b) { b.resize(data * 512 + 100); }, 512, {0x70003, 0x70020}},
      {"a storage block too small for two entries", [](std::string&) {}, 8, {0x70020}},
      {"a storage block below 512 bytes", [](std::string&) {}, 256, {0x70020}},
      {"a storage block that is no whole number of sectors", [](std::string&) {}, 700, {0x70020}},
      {"a storage block other than the header's", [](std::string&) {}, 1024, {0x70020}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::string bytes = good;
    d.apply(bytes);
    Testing::MemoryFile file(bytes);
    resizer::BlockStorage storage(static_cast<ri_file*>(&file));
    storage.SetBlockSize(d.storageBlock);
    unsigned int code = 0;
    try {
      std::unique_ptr<ImageStream> s(ImageStream::OpenStream(&file, &storage, header, 20000, false, nullptr));
      std::vector<unsigned char> buffer(4 * 512);
      code = s->IoOp(Fdisk::DiskOpRead, 16000, buffer.data(), 4).GetCode();
      if (code == 0) code = CodeOf([&] { s->GetChunkSize(4000); });
      if (code == 0) code = CodeOf([&] { s->PreloadRegion(); });
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_NE(std::find(d.codes.begin(), d.codes.end(), code), d.codes.end()) << std::hex << code;
  }
}

}  // namespace
