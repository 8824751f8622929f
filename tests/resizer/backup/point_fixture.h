#pragma once

// Archives for the tests of what reads whole archives back (the archive
// check, point cloning): a disk in memory with a partition by blocks
// through the test processor and one stored sector by sector, committed as
// new or appended points with the writers' options; editable images made
// through the random-access stream (new, safely edited, derived from a
// base, converted from a sequential stream).

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backup/crypt/recover.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/backup/random_access_fixture.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "tests/resizer/error_text.h"

namespace PointTest {

using Processor = Testing::TestProcessor<14>;
using BackupTest::Partition;

struct RawProcessor {
  RawProcessor() { EnableNONE(); }
};

inline std::string Text(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "%x ", e.GetCode());
  return code + ResizerTest::TextOf(e);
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

  // `repeating`: 4 KiB blocks that repeat, for the deduplication stand-in.
  explicit Source(unsigned int seed, bool repeating = false) {
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < disk.Data().size(); ++i)
      disk.Data()[i] = repeating ? static_cast<unsigned char>((i / 4096) % 8 * 29 + i % 13) : static_cast<unsigned char>(random());
    for (unsigned long long j = 0; j < kBlocks; ++j) used[j] = (j * 7 % 5) < 2 || j % 97 == 3;
  }
  void Change(unsigned long long first, unsigned long long count, unsigned int seed) {
    std::mt19937 random(seed);
    for (unsigned long long i = first * 512; i < (first + count) * 512; ++i)
      disk.Data()[i] = static_cast<unsigned char>(random());
  }
};

struct Options {
  unsigned int type = BackupImageBuilderBase::kIncremental;
  compression_algorithm compression = static_cast<compression_algorithm>(7);  // zlib level 5
  unsigned int chunk = 16384;
  unsigned char hybrid = 0;
  bool second = true;  // partition 2 too
  bool disk = false;   // and the hard disk's sectors outside the partitions
  Deduplication::DiskBackupDedupCallback* dedup = nullptr;
  const Crypto::EncryptionParameters* encryption = nullptr;
  const Common::WString* password = nullptr;
};

inline Common::Error Commit(BackupImageBuilder& builder, Source& source, const Options& o) {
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
  p.hybrid = o.hybrid;
  builder.SetParameters(p);
  if (o.dedup != nullptr) builder.SetDedupCallback(o.dedup);
  ExtraPartitionParameters extra;
  EXPECT_NE(builder.BackupPartition(1, Partition(&source.disk, kFirst1, kSize1, 14, kBlock), extra, false), nullptr);
  if (o.second) {
    EXPECT_NE(builder.BackupPartition(2, Partition(&source.disk, kFirst2, kSize2, 0, 1), extra, false), nullptr);
  }
  const unsigned long long ranges[] = {0, 64, 7000, 1192};
  HardDiskParameters hd;
  hd.SectorSize = 512;
  hd.LastSector = 8191;
  hd.Heads = 255;
  hd.SectorsPerTrack = 63;
  if (o.disk) {
    EXPECT_NE(builder.BackupHardDisk(0, &source.disk, hd, ranges, 2, false), nullptr);
  }
  return builder.CommitBackup(nullptr, nullptr, nullptr);
}

// A new archive (`archive` empty) or `archive` with one more point.
inline std::string Point(const std::string& archive, Source& source, const Options& o = {}) {
  auto* file = new Testing::ScriptedArchiveFile(archive);
  BackupImageBuilder* made = nullptr;
  Common::Error e = archive.empty() ? BackupImageBuilder::Create(file, made) : BackupImageBuilder::Append(file, made);
  EXPECT_FALSE(e.Failed()) << Text(e);
  std::unique_ptr<BackupImageBuilder> builder(made);
  if (!builder) return archive;
  if (o.encryption != nullptr && archive.empty()) {
    EXPECT_FALSE(builder->SetEncryptionParameters(*o.encryption).Failed());
  }
  if (o.password != nullptr && !archive.empty()) {
    EXPECT_FALSE(Crypto::SetPassword(*builder, *o.password).Failed());
  }
  e = Commit(*builder, source, o);
  EXPECT_FALSE(e.Failed()) << Text(e);
  return file->Data();
}

// Three points: the source changed a little before each later one.
inline std::string ThreePoints(Source& source, const Options& o = {}) {
  std::string archive = Point("", source, o);
  source.Change(kFirst1 + 16 * kBlock, 3 * kBlock, 21);
  source.Change(kFirst2 + 200, 40, 22);
  archive = Point(archive, source, o);
  source.Change(kFirst1 + 120 * kBlock, 2 * kBlock, 23);
  source.Change(kFirst2 + 900, 10, 24);
  return Point(archive, source, o);
}

inline std::unique_ptr<resizer::BackupImageReader> Open(ri_file* file, const Common::WString* password = nullptr) {
  resizer::BackupImageReader* made = nullptr;
  const Common::Error e = resizer::BackupImageReader::Create(file, made);
  EXPECT_FALSE(e.Failed()) << Text(e);
  std::unique_ptr<resizer::BackupImageReader> reader(made);
  if (reader && password != nullptr) {
    EXPECT_FALSE(reader->SetPassword(*password).Failed());
  }
  return reader;
}

// The archive in memory, cut into volumes at `starts` (the first at 0): it
// answers where a byte lies among them as the split-volume reader does, so
// that damage can be named with its volume and byte.
class VolumedFile : public Testing::MemoryFile {
 public:
  VolumedFile(std::string data, std::vector<unsigned long long> starts)
      : MemoryFile(std::move(data)), m_starts(std::move(starts)) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code != backupmedia::kIoctlVolumeInfo) return MemoryFile::IOCTL(request);
    auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    const unsigned long long at = static_cast<unsigned long long>(r.third);
    std::uint32_t v = 0;
    while (v + 1 < m_starts.size() && m_starts[v + 1] <= at) ++v;
    r.fourth = v;
    r.first = m_starts[v];
    r.second = (v + 1 < m_starts.size() ? m_starts[v + 1] : Data().size()) - m_starts[v];
  }

 private:
  std::vector<unsigned long long> m_starts;
};

// The chunk map of the archive's first partition image, whose index goes
// to `index`.
inline resizer::PositionAndSize FirstPartitionMap(const std::string& archive, unsigned int& index) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  if (!reader) return {};
  index = 0;
  while (index < reader->GetImagesCount() && reader->GetImageType(index) != resizer::kItemPartition) ++index;
  EXPECT_LT(index, reader->GetImagesCount());
  PartitionParameters p;
  ExtraPartitionParameters extra;
  resizer::PartitionPositions positions;
  EXPECT_FALSE(reader->GetPartitionImageParameters(index, p, extra, positions).Failed());
  FreeExtraPartitionParameters(extra);
  return positions.map;
}

// What an opener of a chunk map whose header holds a record no version
// knows answers: the image's damage, naming the map's volume and byte
// (`volume` 1 and up, `byte` within it), the newer version as the cause.
inline void ExpectUnknownMapRecord(const Common::Error& e, unsigned int index, const resizer::PositionAndSize& map,
                                   unsigned int volume, unsigned long long byte) {
  const std::string text = Text(e);
  ASSERT_EQ(e.GetCode(), 0x70020u) << text;
  EXPECT_EQ(e.GetNumber("image"), index) << text;
  EXPECT_EQ(e.GetNumber("offset"), map.position) << text;
  EXPECT_NE(text.find("the chunk map is damaged in volume " + std::to_string(volume) + ", byte " +
                      std::to_string(byte) + " of its data"),
            std::string::npos)
      << text;
  EXPECT_TRUE(e.Contains(resizer::UnsupportedImageVersion::kCode)) << text;
}

// `archive` with the id of record 6 (the item count) of the chunk map's
// header at `map` turned into 56, which no version knows: what a newer
// writer's record would look like.
inline std::string WithUnknownMapRecord(std::string archive, const resizer::PositionAndSize& map) {
  const std::size_t length = static_cast<unsigned char>(archive[map.position]);
  std::size_t at = map.position + 1;
  const std::size_t end = at + length;
  while (at + 3 <= end) {
    if (Common::LoadLE16(reinterpret_cast<const unsigned char*>(archive.data() + at)) == 6) {
      archive[at] = 56;
      return archive;
    }
    at += 3 + static_cast<unsigned char>(archive[at + 2]);
  }
  ADD_FAILURE() << "the map's header holds no record 6";
  return archive;
}

// A reader of `archive` whose first partition's map holds a record no
// version knows, cut into two volumes 100 bytes before the map: `index` and
// `map` say which image and map (the map in volume 2, at byte 100).
inline std::unique_ptr<resizer::BackupImageReader> OpenWithUnknownMapRecord(const std::string& archive,
                                                                          unsigned int& index,
                                                                          resizer::PositionAndSize& map) {
  map = FirstPartitionMap(archive, index);
  EXPECT_GT(map.position, 100u);
  if (map.position <= 100) return nullptr;
  const unsigned long long second = map.position - 100;
  return Open(new VolumedFile(WithUnknownMapRecord(archive, map), {0, second}));
}

// --- Random-access (editable) archives ---

// Writes patterned and random sectors into an editable stream and commits.
inline void FillEditable(resizer::RandomAccessStream& stream, unsigned long long sectors, unsigned int seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(4 * 512);
  for (unsigned int n = 0; n < 10; ++n) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = n % 2 == 0 ? static_cast<unsigned char>(i / 64 + n) : static_cast<unsigned char>(random());
    const unsigned long long at = (n * 97 + seed * 31) % (sectors - 4) / 4 * 4;
    ASSERT_FALSE(stream.IoOp(Fdisk::DiskOpWrite, at, bytes.data(), 4).Failed());
  }
  ASSERT_FALSE(stream.IoOp(static_cast<Fdisk::DiskOp>(4), 0, nullptr, 0).Failed());
}

struct EditableArchive {
  std::string bytes;
  std::vector<resizer::PositionAndSize> headers;
};

// One editable partition of 1024 sectors, 4 blocks of 1 sector per chunk,
// in 512-byte storage blocks; `safe`: edited safely (record 210).
inline EditableArchive NewEditable(bool safe, compression_algorithm algorithm = compression_zlib9) {
  ReaderTest::RandomAccessArchive archive(512);
  if (safe) {
    archive.File().AnswerRequest(resizer::kIoctlPreserveFiles);
    archive.File().AnswerRequest(resizer::kIoctlCommitChanges);
  }
  auto stream = archive.NewStream(1024);
  stream->SetCompressionAlgorithm(algorithm);
  stream->InitializeImage(512, 1, 4, safe, archive.Out(), &archive.File());
  FillEditable(*stream, 1024, 1);
  const resizer::PositionAndSize header = stream->GetHeader();
  stream.reset();
  archive.AddPartition(header, 1024);
  return {archive.Save(), {header}};
}

// A base partition and one derived from it (copy on write), each in a point
// of its own; the derived one names the base as its parent (item 1).
inline EditableArchive DerivedEditable() {
  ReaderTest::RandomAccessArchive archive(1024);
  std::vector<resizer::PositionAndSize> headers = archive.AddDerivedPair(
      512, 2, [](resizer::RandomAccessStream& stream, bool derived) { FillEditable(stream, 512, derived ? 4 : 3); });
  return {archive.Save(), std::move(headers)};
}

// A sequential stream converted in place into an editable one: its chunks
// are old-chunk references.
inline EditableArchive ConvertedEditable(bool edited) {
  ReaderTest::StreamSpec spec;
  spec.sectors = 160;
  spec.header = {512, 8, 4, 0};
  spec.algorithm = compression_zlib9;
  spec.used = [](unsigned long long j) { return j % 5 != 2; };
  const ReaderTest::BuiltStream built = ReaderTest::BuildStream(spec);
  ReaderTest::RandomAccessArchive archive(512, built.archive);
  std::unique_ptr<resizer::StoreRecord> record = resizer::ImageStream::OpenStoreReader(&archive.File(), built.where);
  auto stream = archive.NewStream(160);
  stream->SetCompressionAlgorithm(compression_zlib9);
  stream->InitializeFromStore(record->reader.get());
  stream->ConvertFromOldFormat(archive.Out(), &archive.File(), built.where, false);
  if (edited) FillEditable(*stream, 160, 5);
  const resizer::PositionAndSize header = stream->GetHeader();
  stream.reset();
  archive.AddPartition(header, 160);
  return {archive.Save(), {header}};
}

// The records of a stream header: id -> u32 value.
inline std::map<unsigned int, unsigned int> HeaderRecords(const std::string& a, const resizer::PositionAndSize& header) {
  std::map<unsigned int, unsigned int> out;
  const std::size_t length = static_cast<unsigned char>(a[header.position]);
  std::size_t at = header.position + 1;
  const std::size_t end = at + length;
  while (at + 3 <= end) {
    const unsigned int id = Common::LoadLE16(reinterpret_cast<const unsigned char*>(a.data() + at));
    const std::size_t n = static_cast<unsigned char>(a[at + 2]);
    unsigned int v = 0;
    for (std::size_t i = 0; i < n && i < 4; ++i) v |= static_cast<unsigned int>(static_cast<unsigned char>(a[at + 3 + i])) << (8 * i);
    out[id] = v;
    at += 3 + n;
  }
  return out;
}

}  // namespace PointTest
