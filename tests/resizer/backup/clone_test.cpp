// Points in time cloned into another archive: what the clone reads back as
// against the source, what it stores (each chunk once, nothing a previous
// backup of the target holds), editable and deduplicated partitions made
// plain, transformers, the quota, and a failed clone that leaves an
// existing target as it was. Every clone passes the archive check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/pipeline/dynamic_buffer.h"
#include "file/file_error.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/clone.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "testing/dedup_dictionary.h"
#include "testing/temp_dir.h"
#include "tests/resizer/backup/point_fixture.h"

namespace clone_test {

using namespace PointTest;

// Every stored partition and disk of each point, read whole.
struct Image {
  unsigned int point;
  unsigned int type;
  std::vector<unsigned char> bytes;
};

std::vector<Image> ReadAll(resizer::BackupImageReader& reader) {
  std::vector<Image> out;
  int point = -1;
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    const unsigned int type = reader.GetImageType(i);
    if (type == resizer::kItemPointInTime) ++point;
    if (type != resizer::kItemPartition) continue;
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    EXPECT_FALSE(reader.GetPartitionImageParameters(i, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
    std::unique_ptr<resizer::ImageStream> stream(reader.OpenStream(positions.map, p.FSSize));
    Image image{static_cast<unsigned int>(point), type, std::vector<unsigned char>(p.FSSize * p.SectorSize)};
    const Common::Error e = stream->IoOp(Fdisk::DiskOpRead, 0, image.bytes.data(), p.FSSize);
    EXPECT_FALSE(e.Failed()) << Text(e);
    out.push_back(std::move(image));
  }
  return out;
}

// The images of the chosen source points (0-based), in order.
std::vector<Image> PointsOf(const std::vector<Image>& all, const std::set<unsigned int>& points) {
  std::vector<Image> out;
  for (const Image& image : all)
    if (points.count(image.point) != 0) out.push_back(image);
  return out;
}

bool SameContent(const std::vector<Image>& a, const std::vector<Image>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].bytes != b[i].bytes) return false;
  return true;
}

struct Clone {
  Common::Error error;
  std::string archive;
};

// A source whose reads fail once they reach `failAt`.
class FailingSource : public Testing::MemoryFile {
 public:
  FailingSource(std::string data, unsigned long long failAt) : MemoryFile(std::move(data)), m_failAt(failAt) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    if (m_armed && static_cast<unsigned long long>(Position()) + size > m_failAt) {
      done = 0;
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, File::ErrorText(File::kReadError)));
      return;
    }
    MemoryFile::Read(buffer, size, done);
  }
  bool m_armed = false;

 private:
  unsigned long long m_failAt;
};

// Clones `points` of `source` into a new archive, or into `target` appended
// to.
Clone CloneInto(const std::string& source, const std::vector<unsigned int>& points, const std::string& target = "",
                ChunkTransformer* transformer = nullptr, Deduplication::DiskRestoreDedupCallback* dedup = nullptr,
                long long capacity = -1, bool newIds = false, bool volatile* cancel = nullptr) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(source));
  Clone out;
  if (!reader) return out;
  reader->SetDedupCallback(dedup);
  if (capacity >= 0) reader->SetDiskCapacity(capacity);
  auto* file = new Testing::ScriptedArchiveFile(target);
  BackupImageBuilder* made = nullptr;
  const Common::Error created =
      target.empty() ? BackupImageBuilder::Create(file, made) : BackupImageBuilder::Append(file, made);
  EXPECT_FALSE(created.Failed()) << Text(created);
  std::unique_ptr<BackupImageBuilder> builder(made);
  out.error = reader->ClonePoints(builder.get(), points.data(), static_cast<unsigned int>(points.size()), cancel,
                                  nullptr, transformer, newIds);
  out.archive = file->Data();
  return out;
}

void ExpectChecked(const std::string& archive, Deduplication::DiskRestoreDedupCallback* dedup = nullptr) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  ASSERT_TRUE(reader);
  reader->SetDedupCallback(dedup);
  const Common::Error e = reader->CheckArchive(nullptr, nullptr);
  EXPECT_FALSE(e.Failed()) << Text(e);
}

std::vector<Image> ReadAll(const std::string& archive, Deduplication::DiskRestoreDedupCallback* dedup = nullptr) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  if (!reader) return {};
  reader->SetDedupCallback(dedup);
  return ReadAll(*reader);
}

// The point-in-time items' unique ids.
std::vector<std::string> Ids(const std::string& archive) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  std::vector<std::string> out;
  for (unsigned int i = 0; reader && i < reader->GetImagesCount(); ++i)
    if (reader->GetImageType(i) == resizer::kItemPointInTime)
      out.emplace_back(reinterpret_cast<const char*>(reader->GetImageUniqueID(i)), 16);
  return out;
}

class CloneTest : public ::testing::Test {
 protected:
  RawProcessor raw;
  Processor::Installer installer;
};

TEST_F(CloneTest, PointsOneAndThreeOfThreeReadBackAsTheSourceAndEachChunkIsStoredOnce) {
  Source source(31);
  const std::string archive = ThreePoints(source);
  const std::vector<Image> all = ReadAll(archive);
  // Point 3 given twice and before point 1.
  const Clone clone = CloneInto(archive, {6, 0, 6});
  ASSERT_FALSE(clone.error.Failed()) << Text(clone.error);
  const std::vector<Image> cloned = ReadAll(clone.archive);
  ASSERT_EQ(cloned.size(), 4u);
  EXPECT_EQ(cloned[0].point, 0u);
  EXPECT_EQ(cloned[2].point, 1u);
  EXPECT_TRUE(SameContent(cloned, PointsOf(all, {0, 2})));
  ExpectChecked(clone.archive);
  EXPECT_LT(clone.archive.size(), archive.size());
  EXPECT_EQ(Ids(clone.archive), (std::vector<std::string>{Ids(archive)[0], Ids(archive)[2]}));
  {
    // Point 3's partitions continued point 2's, which is not cloned: they
    // continue their grandparents, point 1's, in the clone.
    std::unique_ptr<resizer::BackupImageReader> original = Open(new Testing::MemoryFile(archive));
    std::unique_ptr<resizer::BackupImageReader> target = Open(new Testing::MemoryFile(clone.archive));
    const auto parent = [](resizer::BackupImageReader& r, unsigned int index) {
      PartitionParameters p;
      ExtraPartitionParameters extra;
      resizer::PartitionPositions positions;
      EXPECT_FALSE(r.GetPartitionImageParameters(index, p, extra, positions).Failed());
      const unsigned int value = extra.ParentIndex;
      FreeExtraPartitionParameters(extra);
      return value;
    };
    EXPECT_EQ(parent(*original, 7), 4u);
    EXPECT_EQ(parent(*original, 4), 1u);
    EXPECT_EQ(parent(*target, 4), 1u);
    EXPECT_EQ(parent(*target, 5), 2u);
  }
  // The decoder finds each chunk stored once: as many distinct chunk places
  // as the source's two points list distinct chunks, and the clone's chunk
  // bytes add up to no more than theirs.
  Testing::TempDir dir;
  const auto d = BackupTest::DecodeAll(
      dir, {archive, clone.archive},
      {"len(set((c['position'], c['size']) for p in d['partitions'] if p['item'] in (1, 2, 7, 8) for c in "
       "p['chunks']))",
       "len(set((c['position'], c['size']) for p in d['partitions'] for c in p['chunks']))",
       "sum(s for (q, s) in set((c['position'], c['size']) for p in d['partitions'] if p['item'] in (1, 2, 7, 8) "
       "for c in p['chunks']))",
       "sum(s for (q, s) in set((c['position'], c['size']) for p in d['partitions'] for c in p['chunks']))",
       "sum(len(p['chunks']) for p in d['partitions'])"});
  EXPECT_EQ(d[1][1], d[0][0]);
  EXPECT_EQ(d[1][3], d[0][2]);
  // Both cloned points list chunks of the first: more listed than stored.
  EXPECT_GT(std::stoul(d[1][4]), std::stoul(d[1][1]));
  // With new ids every point gets its own.
  const Clone fresh = CloneInto(archive, {0, 6}, "", nullptr, nullptr, -1, true);
  ASSERT_FALSE(fresh.error.Failed()) << Text(fresh.error);
  const std::vector<std::string> ids = Ids(fresh.archive);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], Ids(archive)[0]);
  EXPECT_NE(ids[1], Ids(archive)[2]);
}

TEST_F(CloneTest, IntoATargetHoldingTheSamePartitionOnlyChangedChunksAreWritten) {
  Source source(32);
  const std::string archive = ThreePoints(source);
  // The target holds point 1 already (cloned there before).
  const Clone first = CloneInto(archive, {0});
  ASSERT_FALSE(first.error.Failed()) << Text(first.error);
  const Clone intoNew = CloneInto(archive, {3});
  const Clone intoExisting = CloneInto(archive, {3}, first.archive);
  ASSERT_FALSE(intoNew.error.Failed()) << Text(intoNew.error);
  ASSERT_FALSE(intoExisting.error.Failed()) << Text(intoExisting.error);
  EXPECT_LT(intoExisting.archive.size() - first.archive.size(), intoNew.archive.size());
  const std::vector<Image> all = ReadAll(archive);
  EXPECT_TRUE(SameContent(ReadAll(intoExisting.archive), PointsOf(all, {0, 1})));
  ExpectChecked(intoExisting.archive);
}

TEST_F(CloneTest, AnEditablePartitionComesOutSequentialAndReadsEqual) {
  for (const EditableArchive& source : {NewEditable(false), NewEditable(true), ConvertedEditable(true)}) {
    const Clone clone = CloneInto(source.bytes, {0});
    ASSERT_FALSE(clone.error.Failed()) << Text(clone.error);
    EXPECT_TRUE(SameContent(ReadAll(clone.archive), ReadAll(source.bytes)));
    ExpectChecked(clone.archive);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(clone.archive));
    PartitionParameters p;
    ExtraPartitionParameters extra;
    resizer::PartitionPositions positions;
    ASSERT_FALSE(reader->GetPartitionImageParameters(1, p, extra, positions).Failed());
    FreeExtraPartitionParameters(extra);
    const auto records = HeaderRecords(clone.archive, positions.map);
    for (unsigned int id : {20u, 140u, 155u, 156u, 210u}) EXPECT_EQ(records.count(id), 0u) << id;
    EXPECT_EQ(records.count(6), 1u);
  }
}

// Inverts every byte of every chunk: read back, the clone is the source
// with its bytes inverted.
class InvertingTransformer : public ChunkTransformer {
 public:
  bool IsTransformNeeded(unsigned int, bool, bool& out) override {
    out = false;
    return true;
  }
  bool TransformChunk(unsigned char* data, unsigned long long& size, bool) override {
    for (unsigned long long i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(~data[i]);
    ++chunks;
    return true;
  }
  bool TransformMapHeader(const unsigned char*, unsigned long long, unsigned char*&, unsigned long long&) override {
    return false;
  }
  unsigned int chunks = 0;
};

TEST_F(CloneTest, DeduplicatedChunksAreWrittenPlainAndATransformerSeesEveryChunk) {
  Testing::BlockDictionary dictionary;
  Testing::DictionaryBackupDedup writer(dictionary);
  Testing::DictionaryRestoreDedup restore(dictionary);
  Source source(33, true);
  Options o;
  o.dedup = &writer;
  o.second = false;
  const std::string archive = Point("", source, o);
  const Clone clone = CloneInto(archive, {0}, "", nullptr, &restore);
  ASSERT_FALSE(clone.error.Failed()) << Text(clone.error);
  // No callback needed any more.
  EXPECT_TRUE(SameContent(ReadAll(clone.archive), ReadAll(archive, &restore)));
  ExpectChecked(clone.archive);
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(clone.archive));
  PartitionParameters p;
  ExtraPartitionParameters extra;
  resizer::PartitionPositions positions;
  ASSERT_FALSE(reader->GetPartitionImageParameters(1, p, extra, positions).Failed());
  FreeExtraPartitionParameters(extra);
  EXPECT_EQ(HeaderRecords(clone.archive, positions.map).count(212), 0u);

  Source plain(34);
  const std::string other = Point("", plain, {});
  InvertingTransformer invert;
  const Clone inverted = CloneInto(other, {0}, "", &invert);
  ASSERT_FALSE(inverted.error.Failed()) << Text(inverted.error);
  {
    // The clone keeps the chunks' digests, which name the disk's content;
    // chunks whose content the transformer changed no longer match them,
    // and the archive check says so (an append would take them for the
    // disk's).
    std::unique_ptr<resizer::BackupImageReader> check = Open(new Testing::MemoryFile(inverted.archive));
    ASSERT_TRUE(check);
    const Common::Error e = check->CheckArchive(nullptr, nullptr);
    EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
    EXPECT_STREQ(e.GetAString("reason"), "digest mismatch") << Text(e);
  }
  std::vector<Image> expected = ReadAll(other);
  const std::vector<Image> got = ReadAll(inverted.archive);
  ASSERT_EQ(got.size(), expected.size());
  Testing::TempDir dir;
  const auto d = BackupTest::DecodeAll(dir, {other}, {"sum(len(p['chunks']) for p in d['partitions'])"});
  EXPECT_EQ(std::to_string(invert.chunks), d[0][0]);
  // Stored blocks come back inverted; blocks never stored stay zeros.
  for (std::size_t k = 0; k < got.size(); ++k) {
    for (std::size_t i = 0; i < got[k].bytes.size(); ++i) {
      if (got[k].bytes[i] != expected[k].bytes[i]) {
        ASSERT_EQ(got[k].bytes[i], static_cast<unsigned char>(~expected[k].bytes[i])) << i;
      }
    }
  }
}

TEST_F(CloneTest, TheQuotaFailsBeforeAPointOrAtTheEndAndAFailedCloneLeavesTheTargetAsItWas) {
  Source source(35);
  const std::string archive = ThreePoints(source);
  const Clone first = CloneInto(archive, {0});
  ASSERT_FALSE(first.error.Failed());
  // Far too little room: refused before the point begins.
  Clone refused = CloneInto(archive, {3, 6}, first.archive, nullptr, nullptr, static_cast<long long>(first.archive.size()) + 10);
  EXPECT_EQ(refused.error.GetCode(), 0x7002Au) << Text(refused.error);
  EXPECT_TRUE(refused.archive == first.archive);
  // Room for the estimate but not for the list at the end.
  const Clone whole = CloneInto(archive, {3}, first.archive);
  ASSERT_FALSE(whole.error.Failed());
  Clone atEnd = CloneInto(archive, {3}, first.archive, nullptr, nullptr, static_cast<long long>(whole.archive.size()) - 1);
  if (atEnd.error.GetCode() == 0x7002Au) {
    EXPECT_TRUE(atEnd.archive == first.archive);
  } else {
    ADD_FAILURE() << "no quota failure: " << Text(atEnd.error);
  }
  // A cancel: the target stays byte for byte and reads as before.
  bool volatile cancel = true;
  const Clone cancelled = CloneInto(archive, {3}, first.archive, nullptr, nullptr, -1, false, &cancel);
  EXPECT_EQ(cancelled.error.GetCode(), 0x70022u) << Text(cancelled.error);
  EXPECT_TRUE(cancelled.archive == first.archive);
  {
    // A source that cannot be read past the middle of point 3's data, and
    // a target that fills up: the target stays byte for byte.
    auto* failing = new FailingSource(archive, archive.size() * 3 / 4);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(failing);
    ASSERT_TRUE(reader);
    failing->m_armed = true;
    for (long long room : {-1ll, static_cast<long long>(first.archive.size()) + 3000}) {
      auto* file = new Testing::ScriptedArchiveFile(first.archive);
      BackupImageBuilder* made = nullptr;
      ASSERT_FALSE(BackupImageBuilder::Append(file, made).Failed());
      std::unique_ptr<BackupImageBuilder> builder(made);
      failing->m_armed = room < 0;
      file->SetCapacity(room);
      const unsigned int points[] = {3, 6};
      const Common::Error e = reader->ClonePoints(builder.get(), points, 2, nullptr, nullptr, nullptr, false);
      EXPECT_EQ(e.GetCode(), room < 0 ? 0x70003u : 0x70015u) << Text(e);
      EXPECT_TRUE(file->Data() == first.archive) << room;
    }
  }
  ExpectChecked(first.archive);
  EXPECT_TRUE(SameContent(ReadAll(cancelled.archive), ReadAll(first.archive)));
}

}  // namespace

namespace clone_test {

TEST_F(CloneTest, AHybridSourceGoesIntoANewAndIntoAnExistingHybridTarget) {
  Source source(36);
  Options o;
  o.hybrid = 1;
  const std::string archive = ThreePoints(source, o);
  const std::vector<Image> all = ReadAll(archive);
  const Clone first = CloneInto(archive, {0});
  ASSERT_FALSE(first.error.Failed()) << Text(first.error);
  EXPECT_TRUE(SameContent(ReadAll(first.archive), PointsOf(all, {0})));
  ExpectChecked(first.archive);
  // The target's earlier hybrid partition matches: its digests are not
  // asked for (a hybrid previous backup keeps none in that form).
  const Clone more = CloneInto(archive, {3, 6}, first.archive);
  ASSERT_FALSE(more.error.Failed()) << Text(more.error);
  EXPECT_TRUE(SameContent(ReadAll(more.archive), all));
  ExpectChecked(more.archive);
  // A plain source does not go into a hybrid target, nor a transformer
  // with a hybrid source.
  Source plain(37);
  EXPECT_EQ(ResizerTest::TextOf(CloneInto(Point("", plain, {}), {0}, first.archive).error),
            "Internal error: incompatible archive formats");
  InvertingTransformer invert;
  EXPECT_EQ(ResizerTest::TextOf(CloneInto(archive, {0}, "", &invert).error),
            "Internal error: transformation not supported");
  EXPECT_EQ(ResizerTest::TextOf(CloneInto(archive, {}).error), "Internal error: no items to clone");
  EXPECT_EQ(ResizerTest::TextOf(CloneInto(archive, {1}).error), "Internal error: item is not PIT");
}

TEST_F(CloneTest, AChunkThatInflatesShortIsTheCorruptArchiveNotOldBytes) {
  // Two used blocks of 512 bytes said, one given.
  std::vector<unsigned char> block(512, 0x5A);
  const std::string packed = ReaderTest::Compress(block, compression_zlib9);
  Common::DynamicBuffer chunk(4096, 8);
  Common::DynamicBuffer scratch(4096, 8);
  chunk.data()[0] = 0x03;
  std::memcpy(chunk.data() + 1, packed.data(), packed.size());
  std::memset(scratch.data(), 0xEE, 4096);  // what a previous chunk left
  InvertingTransformer invert;
  std::unique_ptr<Common::Compressor> compressor(Common::CreateCompressor(compression_zlib9));
  std::unique_ptr<Common::Decompressor> decompressor(Common::CreateDecompressor(compression_zlib9));
  unsigned long long stored = 1 + packed.size();
  EXPECT_EQ(ResizerTest::CodeOf([&] {
              resizer::TransformChunkData(chunk, scratch, 1, invert, *compressor, *decompressor, 1024, false, stored,
                                          false);
            }),
            0x70020u);
  EXPECT_EQ(invert.chunks, 0u);
  // Of the right length it is transformed.
  resizer::TransformChunkData(chunk, scratch, 1, invert, *compressor, *decompressor, 512, false, stored, false);
  EXPECT_EQ(invert.chunks, 1u);
}

TEST_F(CloneTest, ADamagedChunkMapNamesItsImageAndOffset) {
  Source source(33);
  std::string archive = ThreePoints(source);
  unsigned int index = 0;
  const resizer::PositionAndSize map = FirstPartitionMap(archive, index);
  ASSERT_GT(map.size, 0u);
  // A map whose record block is said to be empty.
  archive[static_cast<std::size_t>(map.position)] = 0;
  const Clone clone = CloneInto(archive, {0});
  const std::string text = Text(clone.error);
  ASSERT_EQ(clone.error.GetCode(), 0x70020u) << text;
  EXPECT_EQ(clone.error.GetNumber("image"), index) << text;
  EXPECT_EQ(clone.error.GetNumber("offset"), map.position) << text;
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", map.position);
  EXPECT_NE(text.find("image " + std::to_string(index) + " at byte " + hex), std::string::npos) << text;
}

// A record of a map's header that no version knows is the damage of that
// map, named with its volume and byte as a read names it, not the bare
// newer version.
TEST_F(CloneTest, AnUnknownRecordOfAChunkMapIsDamageNamingItsVolumeAndByte) {
  Source source(34);
  const std::string archive = ThreePoints(source);
  unsigned int index = 0;
  resizer::PositionAndSize map;
  std::unique_ptr<resizer::BackupImageReader> reader = OpenWithUnknownMapRecord(archive, index, map);
  ASSERT_TRUE(reader);
  auto* file = new Testing::ScriptedArchiveFile("");
  BackupImageBuilder* made = nullptr;
  ASSERT_FALSE(BackupImageBuilder::Create(file, made).Failed());
  std::unique_ptr<BackupImageBuilder> builder(made);
  const unsigned int points[] = {0};
  ExpectUnknownMapRecord(reader->ClonePoints(builder.get(), points, 1, nullptr, nullptr, nullptr, false), index, map,
                         2, 100);
}

}  // namespace

namespace clone_test {

TEST(RangeManagerTest, AdjacentChunksOfOneImageFormRangesOfAtMost16384AndEachChunkIsPlannedOnce) {
  resizer::ImageItem a;
  resizer::ImageItem b;
  resizer::RangeManager ranges;
  for (unsigned long long k = 0; k < 16385; ++k) ranges.AddNode(1000 + 10 * k, 10, &a);
  ASSERT_EQ(ranges.Ranges().size(), 2u);
  EXPECT_EQ(ranges.Ranges()[0].Count(), 16384u);
  EXPECT_EQ(ranges.Ranges()[1].Count(), 1u);
  // Listed again (by a later point): planned once.
  ranges.AddNode(1000, 10, &a);
  ranges.AddNode(1000 + 10 * 16384, 10, &a);
  EXPECT_EQ(ranges.GetTotalOldSize(), 16385u * 10);
  // Right behind, but of another image: a range of its own; one in front of
  // everything goes first.
  ranges.AddNode(1000 + 10 * 16385, 7, &b);
  ranges.AddNode(100, 50, &b);
  ASSERT_EQ(ranges.Ranges().size(), 4u);
  EXPECT_EQ(ranges.Ranges()[0].Old().first, 100u);
  // A chunk over a planned one is damage.
  EXPECT_EQ(ResizerTest::CodeOf([&] { ranges.AddNode(1005, 10, &a); }), 0x70020u);
  EXPECT_EQ(ResizerTest::CodeOf([&] { ranges.AddNode(140, 20, &b); }), 0x70020u);

  // Visited in ascending old offset; written back to back, each answers
  // its new place.
  unsigned long long at = 5000;
  unsigned long long previous = 0;
  unsigned long long visited = 0;
  unsigned long long offset = 0;
  unsigned int size = 0;
  EXPECT_EQ(ResizerTest::TextOf([&] {
              try {
                ranges.GetNewOffsetAndSize(1000, offset, size);
              } catch (const Common::Error& e) {
                return e;
              }
              return Common::Error();
            }()),
            "Internal error: Chunk isn't processed");
  for (ranges.Reset(); ranges.IsValid(); ranges.MoveNext()) {
    unsigned long long oldSize = 0;
    const resizer::ImageItem* owner = nullptr;
    resizer::RangeNode& node = ranges.GetValue(oldSize, owner);
    EXPECT_GE(node.oldOffset, previous);
    previous = node.oldOffset;
    node.newOffset = at;
    ranges.UpdateRangeParams(node, oldSize + 1);  // each grows by a byte
    at += oldSize + 1;
    ++visited;
  }
  EXPECT_EQ(visited, 16387u);
  ASSERT_TRUE(ranges.GetNewOffsetAndSize(100, offset, size));
  EXPECT_EQ(offset, 5000u);
  EXPECT_EQ(size, 51u);
  ASSERT_TRUE(ranges.GetNewOffsetAndSize(1010, offset, size));
  EXPECT_EQ(offset, 5000u + 51 + 11);
  EXPECT_EQ(size, 11u);
  EXPECT_FALSE(ranges.GetNewOffsetAndSize(1005, offset, size));
}

}  // namespace
