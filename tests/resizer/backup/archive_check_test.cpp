// The archive check over archives the writers make and over damaged copies
// of them: what passes with one worker and with eight, which damage gives
// which error, which archive bytes are read and in what order, cancel and
// progress.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_create.h"
#include "backup/crypt/recover.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "common/adler32.h"
#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/random_access_format.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/dedup_dictionary.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/backup/memory_dir.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/backup/point_fixture.h"
#include "tests/resizer/backup/random_access_fixture.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "tests/resizer/error_text.h"

namespace archive_check_test {

using namespace PointTest;

// The archive in memory, recording where each read begins and how long it
// is. With volume starts given it answers "GVBN" with the volume holding
// the position, as the split-volume reader does.
class RecordingFile : public Testing::MemoryFile {
 public:
  struct ReadAt {
    unsigned long long position;
    unsigned long size;
  };

  explicit RecordingFile(std::string data) : MemoryFile(std::move(data)) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    reads.push_back({static_cast<unsigned long long>(Position()), size});
    if (onRead) onRead(reads.back());
    MemoryFile::Read(buffer, size, done);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == backupmedia::kIoctlVolumeBounds && !volumes.empty()) {
      auto& r = static_cast<backupmedia::volume_ioctl&>(request);
      const unsigned long long at = static_cast<unsigned long long>(Position());
      std::size_t v = 0;
      while (v + 1 < volumes.size() && volumes[v + 1] <= at) ++v;
      const unsigned long long end = v + 1 < volumes.size() ? volumes[v + 1] : Data().size();
      r.first = volumes[v];
      r.second = end - volumes[v];
      ++boundRequests;
      return;
    }
    MemoryFile::IOCTL(request);
  }

  std::vector<unsigned long long> volumes;
  std::function<void(const ReadAt&)> onRead;
  std::vector<ReadAt> reads;
  unsigned int boundRequests = 0;
};

Common::Error CheckWhole(const std::string& archive, Deduplication::DiskRestoreDedupCallback* dedup = nullptr,
                         const Common::WString* password = nullptr) {
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive), password);
  if (!reader) return Common::Error(resizer::ReadError(COMMON_LOCATION));
  reader->SetDedupCallback(dedup);
  return reader->CheckArchive(nullptr, nullptr);
}

// "position:size" of every stored chunk the decoder finds in the archive
// itself, per partition item, and the map areas (item -> "position:size").
struct Layout {
  std::map<unsigned int, std::set<std::string>> chunks;  // by item
  std::map<unsigned int, std::string> maps;
  std::map<unsigned int, unsigned int> point;  // item -> its point (0-based)
  std::set<std::string> AllChunks() const {
    std::set<std::string> all;
    for (const auto& [item, set] : chunks) all.insert(set.begin(), set.end());
    return all;
  }
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\'') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

Layout Decode(const std::string& archive) {
  Testing::TempDir dir;
  const auto lines = BackupTest::DecodeAll(
      dir, {archive},
      {"' '.join('%d/%d:%d' % (p['item'], c['position'], c['size']) for p in d['partitions'] for c in p['chunks'] "
       "if not c['external'])",
       "' '.join('%d/%d:%d' % (i, it['positions'][0][0], it['positions'][0][1]) for i, it in enumerate(d['items']) "
       "if it['kind'] == 'partition')",
       "' '.join('%d/%d' % (i, sum(1 for k in d['items'][:i] if k['kind'] == 'point') - 1) for i in "
       "range(len(d['items'])))"})[0];
  Layout layout;
  for (const std::string& w : Words(lines[0])) {
    const std::size_t slash = w.find('/');
    layout.chunks[std::stoul(w.substr(0, slash))].insert(w.substr(slash + 1));
  }
  for (const std::string& w : Words(lines[1])) {
    const std::size_t slash = w.find('/');
    layout.maps[std::stoul(w.substr(0, slash))] = w.substr(slash + 1);
  }
  for (const std::string& w : Words(lines[2])) {
    const std::size_t slash = w.find('/');
    layout.point[std::stoul(w.substr(0, slash))] = std::stoul(w.substr(slash + 1));
  }
  return layout;
}

std::string At(const RecordingFile::ReadAt& r) { return std::to_string(r.position) + ":" + std::to_string(r.size); }

// The reads of stored chunks, in order.
std::vector<RecordingFile::ReadAt> ChunkReads(const RecordingFile& file, const std::set<std::string>& chunks) {
  std::vector<RecordingFile::ReadAt> out;
  for (const auto& r : file.reads)
    if (chunks.count(At(r)) != 0) out.push_back(r);
  return out;
}

class ArchiveCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  RawProcessor raw;
  Processor::Installer installer;
};

// Leaf entry i of the tree under `root` in blocks of `S` bytes: the byte
// offset of the entry in the archive, and of its block.
std::pair<std::size_t, std::size_t> LeafEntry(const std::string& a, unsigned int S, unsigned int root,
                                              unsigned long long entries, unsigned long long i) {
  const unsigned int F = resizer::MapBlock::EntriesPerBlock(S);
  const unsigned int levels = resizer::CalculateMapLevels(S, entries);
  unsigned long long span = resizer::CalculateMaxAlignedOffset(S, entries);
  std::size_t block = root;
  unsigned long long rest = i;
  for (unsigned int l = 0; l + 1 < levels; ++l) {
    const unsigned long long slot = rest / span;
    block = Common::LoadLE32(reinterpret_cast<const unsigned char*>(a.data() + block * S + 4 * slot)) &
            resizer::MapBlock::kNumberMask;
    rest -= slot * span;
    span /= F;
  }
  return {block * S + 4 * (rest % F), block * S};
}

void Reseal(std::string& a, std::size_t block, unsigned int S) {
  resizer::MapBlock::Seal(reinterpret_cast<unsigned char*>(a.data() + block), S);
}

// --- What passes ---

TEST_F(ArchiveCheckTest, EveryArchiveTheWritersMakePassesWithOneAndWithEightWorkers) {
  Testing::BlockDictionary dictionary;
  Testing::DictionaryBackupDedup writer(dictionary);
  Testing::DictionaryRestoreDedup restore(dictionary);
  const Common::WString password = Common::Utf8ToWString("correct horse");
  Crypto::EncryptionParameters encryption;
  encryption.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = password;
  encryption.recipients.push_back(recipient);

  struct Case {
    std::string name;
    std::string archive;
    bool plain = true;  // its chunks lie in the file as the decoder finds them
    Deduplication::DiskRestoreDedupCallback* dedup = nullptr;
    const Common::WString* password = nullptr;
  };
  std::vector<Case> cases;
  {
    Source s(1);
    Options o;
    o.disk = true;
    cases.push_back({"full, two partitions and the disk", Point("", s, o)});
  }
  {
    Source s(2);
    cases.push_back({"three incremental points", ThreePoints(s)});
  }
  {
    Source s(3);
    Options o;
    o.compression = compression_none;
    o.type = BackupImageBuilderBase::kFull;
    cases.push_back({"stored uncompressed, full points", ThreePoints(s, o)});
  }
  {
    Source s(4);
    Options o;
    o.hybrid = 1;
    cases.push_back({"hybrid, three points", ThreePoints(s, o)});
  }
  {
    Source s(5, true);
    Options o;
    o.dedup = &writer;
    o.second = false;
    // (The decoder reads sector maps of 512-byte sectors, the stand-in's are
    // of 4 KiB blocks: the chunks are not compared with it.)
    cases.push_back({"deduplicated chunks", Point("", s, o), false, &restore});
  }
  {
    Source s(6);
    Options o;
    o.encryption = &encryption;
    o.password = &password;
    cases.push_back({"encrypted, two points", [&] {
                       std::string a = Point("", s, o);
                       s.Change(kFirst2, 30, 61);
                       return Point(a, s, o);
                     }(),
                     false, nullptr, &password});
  }
  cases.push_back({"editable", NewEditable(false).bytes, false});
  cases.push_back({"editable, edited safely", NewEditable(true).bytes, false});
  cases.push_back({"editable, stored uncompressed", NewEditable(false, compression_none).bytes, false});
  cases.push_back({"editable and derived from a base", DerivedEditable().bytes, false});
  cases.push_back({"converted to editable", ConvertedEditable(false).bytes, false});
  cases.push_back({"converted to editable and edited", ConvertedEditable(true).bytes, false});

  for (const Case& c : cases) {
    for (unsigned int workers : {1u, 8u}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
      Common::SetProcessorCountForTesting(workers);
      auto* file = new RecordingFile(c.archive);
      std::unique_ptr<resizer::BackupImageReader> reader = Open(file, c.password);
      ASSERT_TRUE(reader);
      reader->SetDedupCallback(c.dedup);
      const Common::Error e = reader->CheckArchive(nullptr, nullptr);
      EXPECT_FALSE(e.Failed()) << Text(e);
      if (!c.plain) continue;
      // Every stored chunk was read, once.
      const std::set<std::string> chunks = Decode(c.archive).AllChunks();
      ASSERT_FALSE(chunks.empty());
      std::multiset<std::string> read;
      for (const auto& r : ChunkReads(*file, chunks)) read.insert(At(r));
      EXPECT_EQ(read.size(), chunks.size());
      EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), chunks);
    }
  }
  // The stand-in completed the deduplicated chunks; without it they cannot
  // be.
  EXPECT_GT(restore.Calls(), 0u);
  EXPECT_EQ(CheckWhole(cases[4].archive).GetCode(), 0x70029u);
}

TEST_F(ArchiveCheckTest, ASplitArchivePassesAndAMissingOrCutVolumeIsAReadErrorWithItsCause) {
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  BackupTest::MemoryDir dir(fs);
  const Common::WString name = BackupTest::W("arc.kst");
  Source source(7);
  {
    MultiFileArchiveParameters split;
    split.splitSize = 24 * 1024;
    BackupImageBuilder* made = nullptr;
    ASSERT_FALSE(BackupImageBuilder::Create(
                     CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), split), made)
                     .Failed());
    std::unique_ptr<BackupImageBuilder> builder(made);
    ASSERT_FALSE(Commit(*builder, source, {}).Failed());
  }
  const std::set<std::string> listed = fs->Names();
  const std::vector<std::string> names(listed.begin(), listed.end());
  ASSERT_GE(names.size(), 4u);
  // The volumes in name order: the first, then .._2, .._3, ...
  std::vector<std::string> volumes = names;
  std::sort(volumes.begin(), volumes.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // Opened through the last volume, whose footer places every volume.
  const Common::WString last = BackupTest::W(volumes.back());
  const auto check = [&]() {
    Common::Error error;
    ri_file* file = backupmedia::OpenMultiFileArchive(&dir, last.c_str(), nullptr, error, false);
    if (file == nullptr) return error;
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    if (!reader) return Common::Error(resizer::ReadError(COMMON_LOCATION));
    return reader->CheckArchive(nullptr, nullptr);
  };
  for (unsigned int workers : {1u, 8u}) {
    Common::SetProcessorCountForTesting(workers);
    const Common::Error e = check();
    EXPECT_FALSE(e.Failed()) << Text(e);
  }
  // The middle volume holds chunks only.
  const std::string middle = volumes[volumes.size() / 2];
  const std::shared_ptr<std::string> kept = fs->files.at(middle);
  fs->files.erase(middle);
  Common::Error e = check();
  EXPECT_EQ(e.GetCode(), 0x70003u) << Text(e);
  EXPECT_TRUE(e.GetSuberror().Failed()) << Text(e);
  // Cut short by a quarter instead.
  fs->files[middle] = std::make_shared<std::string>(kept->substr(0, kept->size() * 3 / 4));
  e = check();
  EXPECT_TRUE(e.GetCode() == 0x70003u || e.GetCode() == 0x70020u) << Text(e);
  if (e.GetCode() == 0x70003u) {
    EXPECT_TRUE(e.GetSuberror().Failed()) << Text(e);
  }
}

TEST_F(ArchiveCheckTest, TheSafeRootAndTheWordsOfAnOldChunkReferenceAreReadAsTheStreamReadsThem) {
  // A safely edited stream carries record 210; the check starts from the
  // committed root the stream opens.
  const EditableArchive safe = NewEditable(true);
  EXPECT_EQ(HeaderRecords(safe.bytes, safe.headers[0]).count(210), 1u);
  EXPECT_FALSE(CheckWhole(safe.bytes).Failed());
  // An old-chunk reference whose offset word has all low 31 bits set (a
  // chunk at 0x7FFFFFFF of a large archive) is no absent block: it is read
  // as the offset it is, which in this small archive lies past the end, as
  // the stream would find reading it.
  EditableArchive converted = ConvertedEditable(false);
  EXPECT_FALSE(CheckWhole(converted.bytes).Failed());
  const auto records = HeaderRecords(converted.bytes, converted.headers[0]);
  const unsigned int E = records.at(20);
  const unsigned long long entries = static_cast<unsigned long long>(records.at(6)) * E;
  const auto [entry, block] = LeafEntry(converted.bytes, 512, records.at(156), entries, 0);
  ASSERT_EQ(Common::LoadLE32(reinterpret_cast<const unsigned char*>(converted.bytes.data() + entry)),
            resizer::MapBlock::kOldChunk);
  Common::StoreLE32(reinterpret_cast<unsigned char*>(converted.bytes.data() + entry + 8), 0xFFFFFFFFu);
  Reseal(converted.bytes, block, 512);
  const Common::Error e = CheckWhole(converted.bytes);
  EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
  EXPECT_STREQ(e.GetAString("reason"), "the old chunk lies outside the archive") << Text(e);
  EXPECT_EQ(e.GetNumber("chunk"), 0u) << Text(e);
  EXPECT_EQ(e.GetNumber("offset"), 0xFFFFFFFFull) << Text(e);
}

// The chunks a converted image still reads from the sequential part of the
// archive are checked there: a flipped byte in one, or a reference whose
// size no chunk can have, is damage naming the image and the chunk. The
// check used to pass both without reading them.
TEST_F(ArchiveCheckTest, TheOldChunksOfAConvertedImageAreCheckedWhereTheyLie) {
  {
    const EditableArchive converted = ConvertedEditable(false);
    const auto records = HeaderRecords(converted.bytes, converted.headers[0]);
    const unsigned int E = records.at(20);
    const unsigned long long entries = static_cast<unsigned long long>(records.at(6)) * E;
    // The last chunk that is still an old-chunk reference, and its words.
    unsigned long long chunk = records.at(6);
    std::size_t entry = 0, block = 0;
    for (unsigned long long c = records.at(6); c-- > 0;) {
      const auto found = LeafEntry(converted.bytes, 512, records.at(156), entries, c * E);
      if (Common::LoadLE32(reinterpret_cast<const unsigned char*>(converted.bytes.data() + found.first)) ==
          resizer::MapBlock::kOldChunk) {
        chunk = c;
        entry = found.first;
        block = found.second;
        break;
      }
    }
    ASSERT_LT(chunk, records.at(6));
    ASSERT_EQ(entry / 512, (entry + 12) / 512) << "the reference's words lie in one map block";
    const auto word = [&](int i) {
      return Common::LoadLE32(reinterpret_cast<const unsigned char*>(converted.bytes.data() + entry + 4 * i));
    };
    const unsigned long long offset = static_cast<unsigned long long>(word(1)) << 32 | word(2);
    const unsigned int size = word(3);
    ASSERT_GT(size, 2u);
    EXPECT_FALSE(CheckWhole(converted.bytes).Failed());
    {
      std::string a = converted.bytes;
      a[offset + size / 2] ^= 0x20;
      const Common::Error e = CheckWhole(a);
      EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
      EXPECT_EQ(e.GetNumber("chunk"), chunk) << Text(e);
      EXPECT_EQ(e.GetNumber("offset"), offset) << Text(e);
      EXPECT_EQ(e.GetNumber("image"), 1u) << Text(e);
    }
    {
      std::string a = converted.bytes;
      Common::StoreLE32(reinterpret_cast<unsigned char*>(a.data() + entry + 12), 0x7FFFFFF0u);
      Reseal(a, block, 512);
      const Common::Error e = CheckWhole(a);
      EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
      EXPECT_STREQ(e.GetAString("reason"), "the old chunk's size does not fit a chunk") << Text(e);
      EXPECT_EQ(e.GetNumber("chunk"), chunk) << Text(e);
    }
  }
}

// --- Damage ---

TEST_F(ArchiveCheckTest, DamageIsTheCorruptArchiveWhereverItLies) {
  Source source(8);
  const std::string zlib = ThreePoints(source);
  Source plainSource(9);
  Options stored;
  stored.compression = compression_none;
  const std::string uncompressed = Point("", plainSource, stored);
  const Layout z = Decode(zlib);
  const Layout u = Decode(uncompressed);
  const auto position = [](const std::string& at) { return std::stoull(at.substr(0, at.find(':'))); };
  const auto size = [](const std::string& at) { return std::stoull(at.substr(at.find(':') + 1)); };

  struct Case {
    std::string name;
    std::string archive;
  };
  std::vector<Case> cases;
  {
    // One byte inside a stored zlib chunk of the last point's first
    // partition.
    std::string a = zlib;
    const std::string chunk = *z.chunks.at(7).begin();
    a[position(chunk) + size(chunk) / 2] ^= static_cast<char>(0xFF);
    cases.push_back({"a byte flipped inside a zlib chunk", a});
  }
  {
    // The Adler-32 after the data of a chunk stored uncompressed.
    std::string a = uncompressed;
    const std::string chunk = *u.chunks.at(2).begin();
    a[position(chunk) + size(chunk) - 1] ^= 0x01;
    cases.push_back({"the Adler-32 of an uncompressed chunk", a});
  }
  for (unsigned char length : {0, 1, 255}) {
    std::string a = zlib;
    a[position(z.maps.at(5))] = static_cast<char>(length);
    cases.push_back({"a map's length byte set to " + std::to_string(length), a});
  }
  {
    // Two maps listing one offset with different sizes.
    ReaderTest::StreamSpec spec;
    spec.sectors = 400;
    const ReaderTest::BuiltStream built = ReaderTest::BuildStream(spec);
    std::vector<ReaderTest::MapItem> other = built.items;
    other[1].size -= 1;
    const std::string second = ReaderTest::SequentialMap(spec.header, other);
    ReaderTest::RandomAccessArchive archive(512, built.archive + second);
    archive.AddPartition(built.where, 400);
    archive.AddPartition({built.archive.size(), second.size()}, 400, 512, true);
    cases.push_back({"two maps listing one offset with different sizes", archive.Save()});
  }
  {
    // Chunk 0 of an editable stream fills five storage blocks: its second
    // one made absent leaves the third present after it.
    EditableArchive e = NewEditable(false);
    const auto records = HeaderRecords(e.bytes, e.headers[0]);
    const unsigned int E = records.at(20);
    ASSERT_GE(E, 3u);
    const unsigned long long entries = static_cast<unsigned long long>(records.at(6)) * E;
    std::size_t first = 0;
    unsigned long long chunk = 0;
    for (;; ++chunk) {
      ASSERT_LT(chunk, records.at(6));
      first = LeafEntry(e.bytes, 512, records.at(156), entries, chunk * E + 2).first;
      if ((Common::LoadLE32(reinterpret_cast<const unsigned char*>(e.bytes.data() + first)) & 0x7FFFFFFF) !=
          resizer::MapBlock::kNoBlock)
        break;
    }
    const auto [entry, block] = LeafEntry(e.bytes, 512, records.at(156), entries, chunk * E + 1);
    EXPECT_FALSE(CheckWhole(e.bytes).Failed());
    Common::StoreLE32(reinterpret_cast<unsigned char*>(e.bytes.data() + entry), resizer::MapBlock::kNoBlock);
    Reseal(e.bytes, block, 512);
    cases.push_back({"an editable sub-block present after an absent one", e.bytes});
  }
  {
    ReaderTest::RandomAccessArchive archive(512, std::string(4096, 'x'));
    archive.AddPartition({0, 0}, 400);
    cases.push_back({"a partition image with an empty map", archive.Save()});
  }
  for (const Case& c : cases) {
    for (unsigned int workers : {1u, 8u}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
      Common::SetProcessorCountForTesting(workers);
      const Common::Error e = CheckWhole(c.archive);
      EXPECT_EQ(e.GetCode(), 0x70020u) << Text(e);
      EXPECT_EQ(ResizerTest::TextOf(e).rfind("The archive is corrupted", 0), 0u) << Text(e);
    }
  }
}

// A stored chunk whose bytes changed but still decompress (an uncompressed
// chunk with its Adler-32 made again, as a tool that rewrites a volume
// would) is found by the digest the image keeps of it, and the error names
// the image, the chunk and its byte offset. The check used to pass it.
// A record of a map's header that no version knows is the damage of that
// map, named with its volume and byte as a read names it, not the bare
// newer version.
TEST_F(ArchiveCheckTest, AnUnknownRecordOfAChunkMapIsDamageNamingItsVolumeAndByte) {
  Source source(35);
  const std::string archive = ThreePoints(source);
  unsigned int index = 0;
  resizer::PositionAndSize map;
  std::unique_ptr<resizer::BackupImageReader> reader = OpenWithUnknownMapRecord(archive, index, map);
  ASSERT_TRUE(reader);
  ExpectUnknownMapRecord(reader->CheckArchive(nullptr, nullptr), index, map, 2, 100);
}

TEST_F(ArchiveCheckTest, AChunkThatNoLongerMatchesItsDigestIsDamageNamingItsImageChunkAndOffset) {
  Source source(9);
  Options stored;
  stored.compression = compression_none;
  const std::string archive = Point("", source, stored);
  const Layout layout = Decode(archive);
  ASSERT_FALSE(CheckWhole(archive).Failed());
  const std::string at = *layout.chunks.at(2).rbegin();
  const std::size_t position = std::stoull(at.substr(0, at.find(':')));
  const std::size_t size = std::stoull(at.substr(at.find(':') + 1));
  const auto bytes = [](const std::string& a, std::size_t p) { return reinterpret_cast<const unsigned char*>(a.data() + p); };
  // The block bitmap's length: the bytes after which the Adler-32 covers
  // the data.
  std::size_t bitmap = 0;
  for (std::size_t b = 1; b < 64 && bitmap == 0; ++b)
    if (Common::Adler32(bytes(archive, position + b), size - b - 4) == Common::LoadLE32(bytes(archive, position + size - 4)))
      bitmap = b;
  ASSERT_NE(bitmap, 0u);
  std::string damaged = archive;
  damaged[position + size / 2] ^= 0x20;
  Common::StoreLE32(reinterpret_cast<unsigned char*>(damaged.data() + position + size - 4),
                    Common::Adler32(bytes(damaged, position + bitmap), size - bitmap - 4));
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Common::SetProcessorCountForTesting(workers);
    const Common::Error e = CheckWhole(damaged);
    ASSERT_EQ(e.GetCode(), 0x70020u) << Text(e);
    EXPECT_EQ(e.GetNumber("image"), 2u) << Text(e);
    EXPECT_EQ(e.GetNumber("offset"), position) << Text(e);
    EXPECT_STREQ(e.GetAString("reason"), "digest mismatch");
    const std::string text = ResizerTest::TextOf(e);
    EXPECT_NE(text.find("of image 2 at byte 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("digest mismatch"), std::string::npos) << text;
  }
}

// A hybrid chunk stored as it is, changed and given a matching checksum:
// it still inflates, and only its digest (of the content without its
// trailing zeros) tells the damage.
TEST_F(ArchiveCheckTest, AHybridChunkThatNoLongerMatchesItsDigestIsDamage) {
  Source source(10);
  Options stored;
  stored.compression = compression_none;
  stored.hybrid = 1;
  const std::string archive = Point("", source, stored);
  const Layout layout = Decode(archive);
  ASSERT_FALSE(CheckWhole(archive).Failed());
  ASSERT_FALSE(layout.chunks.empty());
  const std::string at = *layout.chunks.rbegin()->second.rbegin();
  const std::size_t position = std::stoull(at.substr(0, at.find(':')));
  const std::size_t size = std::stoull(at.substr(at.find(':') + 1));
  ASSERT_GT(size, 16u);
  const auto bytes = [](const std::string& a, std::size_t p) { return reinterpret_cast<const unsigned char*>(a.data() + p); };
  ASSERT_EQ(Common::Adler32(bytes(archive, position), size - 4), Common::LoadLE32(bytes(archive, position + size - 4)));
  std::string damaged = archive;
  damaged[position + size / 2] ^= 0x20;
  Common::StoreLE32(reinterpret_cast<unsigned char*>(damaged.data() + position + size - 4),
                    Common::Adler32(bytes(damaged, position), size - 4));
  const Common::Error e = CheckWhole(damaged);
  ASSERT_EQ(e.GetCode(), 0x70020u) << Text(e);
  EXPECT_EQ(e.GetNumber("offset"), position) << Text(e);
  EXPECT_STREQ(e.GetAString("reason"), "digest mismatch");
}

// --- What is read, and in what order ---

TEST_F(ArchiveCheckTest, AChunkListedByTwoPointsIsReadOnceAndAChosenPointReadsOnlyWhatItsMapsList) {
  Source source(10);
  const std::string archive = ThreePoints(source);
  const Layout layout = Decode(archive);
  // Items: point 0, partitions 1 and 2, point 3, partitions 4 and 5, ...
  ASSERT_EQ(layout.maps.size(), 6u);
  {
    auto* file = new RecordingFile(archive);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    ASSERT_FALSE(reader->CheckArchive(nullptr, nullptr).Failed());
    // Later points list unchanged chunks of earlier ones again.
    std::map<std::string, unsigned int> listedBy;
    for (unsigned int item : {1u, 2u, 4u, 5u, 7u, 8u}) {
      auto* reread = new Testing::MemoryFile(archive);
      std::unique_ptr<resizer::BackupImageReader> r = Open(reread);
      PartitionParameters p;
      ExtraPartitionParameters extra;
      resizer::PartitionPositions positions;
      ASSERT_FALSE(r->GetPartitionImageParameters(item, p, extra, positions).Failed());
      FreeExtraPartitionParameters(extra);
      const resizer::BackupImageOpener::SequentialChunkMap map(reread, positions.map);
      for (unsigned long long i = 0; i < map.Count(); ++i)
        if (map.Item(i).size != 0) ++listedBy[std::to_string(map.Item(i).offset) + ":" + std::to_string(map.Item(i).size)];
    }
    unsigned int shared = 0;
    for (const auto& [at, n] : listedBy) shared += n > 1 ? 1 : 0;
    EXPECT_GT(shared, 10u);
    std::map<std::string, unsigned int> reads;
    for (const auto& r : file->reads) ++reads[At(r)];
    for (const auto& [at, n] : listedBy) EXPECT_EQ(reads[at], 1u) << at;
  }
  {
    // Point 2 of 3 (item 3): its two maps, and the chunks they list.
    auto* file = new RecordingFile(archive);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    std::set<std::string> listed;
    // The digests the check verifies the chunks against.
    std::vector<std::string> digests;
    for (unsigned int item : {4u, 5u}) {
      PartitionParameters p;
      ExtraPartitionParameters extra;
      resizer::PartitionPositions positions;
      ASSERT_FALSE(reader->GetPartitionImageParameters(item, p, extra, positions).Failed());
      FreeExtraPartitionParameters(extra);
      ASSERT_NE(positions.chunkHash.size, 0u);
      digests.push_back(std::to_string(positions.chunkHash.position) + ":" + std::to_string(positions.chunkHash.size));
      const resizer::BackupImageOpener::SequentialChunkMap map(file, positions.map);
      for (unsigned long long i = 0; i < map.Count(); ++i)
        if (map.Item(i).size != 0) listed.insert(std::to_string(map.Item(i).offset) + ":" + std::to_string(map.Item(i).size));
    }
    file->reads.clear();
    const unsigned int point = 3;
    const Common::Error e = reader->CheckArchive(&point, 1, nullptr, nullptr);
    ASSERT_FALSE(e.Failed()) << Text(e);
    const auto inside = [](const RecordingFile::ReadAt& r, const std::string& area) {
      const unsigned long long p = std::stoull(area.substr(0, area.find(':')));
      const unsigned long long n = std::stoull(area.substr(area.find(':') + 1));
      return r.position >= p && r.position + r.size <= p + n;
    };
    std::set<std::string> chunksRead;
    unsigned int digestReads = 0;
    for (const auto& r : file->reads) {
      if (inside(r, layout.maps.at(4)) || inside(r, layout.maps.at(5))) continue;
      if (inside(r, digests[0]) || inside(r, digests[1])) {
        ++digestReads;
        continue;
      }
      EXPECT_EQ(listed.count(At(r)), 1u) << "a read outside point 2's maps and chunks: " << At(r);
      chunksRead.insert(At(r));
    }
    EXPECT_EQ(chunksRead, listed);
    EXPECT_GE(digestReads, 2u);
    // Points 1 and 3, the last given twice.
    const unsigned int both[] = {6, 0, 6};
    EXPECT_FALSE(reader->CheckArchive(both, 3, nullptr, nullptr).Failed());
    const unsigned int beyond = 99;
    const Common::Error out = reader->CheckArchive(&beyond, 1, nullptr, nullptr);
    EXPECT_EQ(out.GetCode(), 0x70001u);
    EXPECT_EQ(ResizerTest::TextOf(out), "Internal error: index is out of range");
  }
}

TEST_F(ArchiveCheckTest, VolumesAreReadFromTheLastBackwardsEachAscendingAndOneFileInOneBatch) {
  Source source(11);
  Options o;
  o.second = false;
  const std::string archive = Point("", source, o);
  const std::set<std::string> chunks = Decode(archive).AllChunks();
  ASSERT_GT(chunks.size(), 8u);
  {
    // A single file: one ascending batch.
    auto* file = new RecordingFile(archive);
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    ASSERT_FALSE(reader->CheckArchive(nullptr, nullptr).Failed());
    const auto reads = ChunkReads(*file, chunks);
    ASSERT_EQ(reads.size(), chunks.size());
    for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_GT(reads[i].position, reads[i - 1].position);
  }
  // Four volumes, each beginning with a chunk. (A chunk that crosses into
  // the next volume is read in a batch of its own, after the volume where
  // it ends.)
  std::vector<unsigned long long> starts;
  for (const std::string& at : chunks) starts.push_back(std::stoull(at.substr(0, at.find(':'))));
  std::sort(starts.begin(), starts.end());
  auto* file = new RecordingFile(archive);
  file->volumes = {0, starts[starts.size() / 4], starts[starts.size() / 2], starts[starts.size() * 3 / 4]};
  std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
  ASSERT_FALSE(reader->CheckArchive(nullptr, nullptr).Failed());
  const auto reads = ChunkReads(*file, chunks);
  ASSERT_EQ(reads.size(), chunks.size());
  const auto volume = [&](unsigned long long at) {
    unsigned long long v = 0;
    while (v + 1 < file->volumes.size() && file->volumes[v + 1] <= at) ++v;
    return v;
  };
  std::set<unsigned long long> seen;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    seen.insert(volume(reads[i].position));
    if (i == 0) continue;
    const unsigned long long a = volume(reads[i - 1].position);
    const unsigned long long b = volume(reads[i].position);
    EXPECT_LE(b, a) << "volume order at read " << i;
    if (a == b) {
      EXPECT_GT(reads[i].position, reads[i - 1].position) << "order inside a volume at read " << i;
    }
  }
  EXPECT_EQ(volume(reads.front().position), 3u);
  EXPECT_EQ(volume(reads.back().position), 0u);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(file->boundRequests, 4u);
}

// --- Cancel and progress ---

class LastProgress : public ResizerCallback {
 public:
  void Progress(unsigned int done, unsigned int total, unsigned long long, unsigned long long) override {
    EXPECT_EQ(total, 1000u);
    last = std::max(last.load(), done);
    ++calls;
  }
  std::atomic<unsigned int> last{0};
  std::atomic<unsigned int> calls{0};
};

TEST_F(ArchiveCheckTest, ACancelFromAnotherThreadStopsBeforeTheNextChunkAndProgressReachesItsTotal) {
  Source source(12);
  const std::string archive = ThreePoints(source);
  const std::set<std::string> chunks = Decode(archive).AllChunks();
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    Common::SetProcessorCountForTesting(workers);
    bool volatile cancel = false;
    auto* file = new RecordingFile(archive);
    std::size_t chunkReads = 0;
    std::size_t readsAtCancel = 0;
    file->onRead = [&](const RecordingFile::ReadAt& r) {
      if (chunks.count(At(r)) == 0 || ++chunkReads != 5) return;
      std::thread([&] { cancel = true; }).join();
      readsAtCancel = file->reads.size();
    };
    std::unique_ptr<resizer::BackupImageReader> reader = Open(file);
    LastProgress progress;
    const Common::Error e = reader->CheckArchive(&cancel, &progress);
    EXPECT_EQ(e.GetCode(), 0x70022u) << Text(e);
    EXPECT_EQ(file->reads.size(), readsAtCancel);
    EXPECT_LT(progress.last, 1000u);
  }
  LastProgress progress;
  std::unique_ptr<resizer::BackupImageReader> reader = Open(new Testing::MemoryFile(archive));
  ASSERT_FALSE(reader->CheckArchive(nullptr, &progress).Failed());
  EXPECT_EQ(progress.last, 1000u);
  EXPECT_GT(progress.calls, 2u);
  // Only points in time and nothing else chosen: nothing to read, no
  // progress.
  auto* file = new RecordingFile(archive);
  reader = Open(file);
  file->reads.clear();
  LastProgress none;
  resizer::Bitmap skip;
  skip.Init(reader->GetImagesCount(), 0);
  skip.SetRange(0, reader->GetImagesCount(), true);
  for (unsigned int i : {0u, 3u, 6u}) skip.Set(i, false);
  auto& imp = dynamic_cast<resizer::BackupImageReaderImp&>(*reader);
  imp.CheckArchive(skip, nullptr, &none);
  EXPECT_TRUE(file->reads.empty());
  EXPECT_EQ(none.calls, 0u);
}

}  // namespace
