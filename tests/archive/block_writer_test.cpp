// Files stored by blocks: the block lists, the incremental writer over the
// asynchronous writer with real files made by coreutils (the independent
// decoder rebuilds every stream, md5sum and cmp judge), unchanged blocks on
// a second pass, and the deduplicating store with the hash item cache.

#include "archive/block_list.h"
#include "archive/hash_item_cache.h"
#include "archive/incremental_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "archive/async_writer.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive_test_util.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "read_test_util.h"
#include "common/endian.h"
#include "file/file_error.h"
#include "testing/cat.h"
#include "testing/dedup_store_standin.h"
#include "testing/memory_file.h"

namespace block_writer_test {

using ArchiveTest::Quote;

// ---------------------------------------------------------------------------
// A target that records each chunk's content as its producer wrote it, and
// delivers positions only when the test says so.

struct RecordedChunk {
  char id = 0;
  std::string content;
  std::vector<std::size_t> writes;  // the length of each block handed over
  Archive::OffsetSetter setter;
};

class RecordingChunkWriter final : public Archive::FileWriter {
 public:
  explicit RecordingChunkWriter(RecordedChunk& chunk, int failAfter) : m_chunk(chunk), m_failAfter(failAfter) {}
  void Write(std::unique_ptr<raw_data> data) override {
    if (!data) return;
    if (m_failAfter >= 0 && static_cast<int>(m_chunk.writes.size()) >= m_failAfter) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    m_chunk.content.append(reinterpret_cast<const char*>(data->Data()), data->length);
    m_chunk.writes.push_back(data->length);
  }
  Common::Error Close() override { return PeekError(); }
  long long GetWriteCount() const override { return static_cast<long long>(m_chunk.content.size()); }

 private:
  RecordedChunk& m_chunk;
  int m_failAfter;
};

class RecordingWriter final : public Archive::Writer {
 public:
  std::list<RecordedChunk> chunks;
  // The chunk writers fail on their write number n (-1: never).
  int failAfter = -1;
  Common::Error refuse;

  Common::Error CreateChunk(std::unique_ptr<Archive::FileWriter>& out, char id,
                            const Archive::OffsetSetter& setter) override {
    out.reset();
    if (refuse.Failed()) return refuse;
    RecordedChunk& chunk = chunks.emplace_back();
    chunk.id = id;
    chunk.setter = setter;
    out = std::make_unique<RecordingChunkWriter>(chunk, failAfter);
    return Common::Error();
  }
  Common::Error Flush(bool) override { return Common::Error(); }
  Archive::FileWriter* GetRawTarget() const override { return nullptr; }

  // Gives every chunk not yet served the position 1000 * (its number + 1).
  void Deliver() {
    long long n = 0;
    for (RecordedChunk& chunk : chunks) {
      ++n;
      if (n <= m_delivered) continue;
      chunk.setter.Add(1000 * n);
    }
    m_delivered = n;
  }
  std::vector<const RecordedChunk*> OfId(char id) const {
    std::vector<const RecordedChunk*> out;
    for (const RecordedChunk& c : chunks)
      if (c.id == id) out.push_back(&c);
    return out;
  }

 private:
  long long m_delivered = 0;
};

void PutBytes(Archive::FileWriter& chunk, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto block = chunk.CreateRawData(n);
    ASSERT_TRUE(block);
    std::memcpy(block->Data(), bytes.data() + at, n);
    block->length = n;
    chunk.Write(std::move(block));
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Trim(const std::string& s) {
  const std::size_t end = s.find_last_not_of(" \n\t-");
  const std::size_t space = s.find(' ');
  return s.substr(0, std::min(end + 1, space));
}

// ---------------------------------------------------------------------------
// The decoder's view of an archive.

struct ListedBlock {
  long long position = 0;
  std::string digest;
};
struct ListedStream {
  long long length = 0;
  std::map<long long, ListedBlock> blocks;
};
struct ListedList {
  int dataId = -1, algorithm = -1, hashLength = -1;
  long long cached = -1;
  std::map<std::string, ListedStream> streams;  // by hex name, "" unnamed
};
struct ListedChunk {
  long long offset = 0;
  int id = 0;
  long long contentLength = 0;
  std::string md5;
};
struct Listing {
  bool ok = false;
  std::string raw;
  std::vector<ListedChunk> chunks;
  std::map<long long, ListedList> lists;  // by chunk offset
  const ListedChunk* At(long long offset) const {
    for (const ListedChunk& c : chunks)
      if (c.offset == offset) return &c;
    return nullptr;
  }
};

Listing List(const std::string& archive) {
  Listing l;
  const std::string jq =
      "jq -r '.complete as $c | \"complete \\($c)\", (.chunks[] | "
      "\"chunk \\(.offset) \\(.id) \\(.content_length) \\(.content_md5 // \"-\")\", "
      "(select(.block_list) | .offset as $o | .block_list | "
      "\"list \\($o) \\(.data_id) \\(.algorithm) \\(.hash_length) \\(.cached_length)\", "
      "(.streams[] | (if .name == \"\" then \"-\" else .name end) as $n | "
      "\"stream \\($o) \\($n) \\(.length)\", "
      "(.blocks[] | \"block \\($o) \\($n) \\(.offset) \\(.position) \\(.digest)\"))), "
      "(select(.block_list_error) | \"damaged \\(.offset)\"))'";
  int status = -1;
  l.raw = Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --no-tail | " + jq,
                           &status);
  if (status != 0) return l;
  std::istringstream in(l.raw);
  std::string line;
  bool complete = false;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "complete") {
      std::string v;
      w >> v;
      complete = v == "true";
    } else if (kind == "chunk") {
      ListedChunk c;
      w >> c.offset >> c.id >> c.contentLength >> c.md5;
      l.chunks.push_back(c);
    } else if (kind == "list") {
      long long o = 0;
      w >> o;
      ListedList& list = l.lists[o];
      w >> list.dataId >> list.algorithm >> list.hashLength >> list.cached;
    } else if (kind == "stream") {
      long long o = 0;
      std::string name;
      w >> o >> name;
      w >> l.lists[o].streams[name == "-" ? "" : name].length;
    } else if (kind == "block") {
      long long o = 0, offset = 0;
      std::string name;
      w >> o >> name >> offset;
      ListedBlock& b = l.lists[o].streams[name == "-" ? "" : name].blocks[offset];
      w >> b.position >> b.digest;
    } else if (kind == "damaged") {
      return l;
    }
  }
  l.ok = complete;
  return l;
}

// The previous chunk list of a file, as the reading side would give it.
std::list<Archive::ChunkData> PreviousFrom(const ListedList& list) {
  std::list<Archive::ChunkData> out;
  Archive::ChunkData& data = out.emplace_back();
  data.id = static_cast<char>(list.dataId);
  for (const auto& [name, stream] : list.streams) {
    Archive::StreamInfo& s = data.streams[FromHex(name)];
    s.length = stream.length;
    for (const auto& [offset, block] : stream.blocks) {
      Archive::BlockInfo& b = s.blocks[offset];
      b.hash.algorithm = static_cast<Crypto::HashAlgorithm>(list.algorithm);
      b.hash.digest = FromHex(block.digest);
      b.position = block.position;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// One file through an incremental writer, as the engine does it: 'f' first
// (carrying the item's setter), then the data, Close, and Flush(false) until
// the target has placed 'n'.

struct ItemResult {
  long long fileBegin = 0;
  // Where 'f' landed; the writer adds the chunk's position to it.
  std::unique_ptr<long long> nodeStart = std::make_unique<long long>(0);
};

void BackUpFile(Archive::Writer& target, long long fileBegin, const std::string& name, const std::string& data,
                std::list<Archive::ChunkData> previous, RaderidaVedavid::StorageWriter* storage,
                ItemResult& result) {
  result.fileBegin = fileBegin;
  *result.nodeStart = fileBegin;
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, fileBegin, storage, nullptr);
  EXPECT_TRUE(previous.empty());
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer->CreateChunk(chunk, Archive::ChunkId::kNodeStart, Archive::OffsetSetter(result.nodeStart.get(), nullptr)).IsSuccess());
  PutBytes(*chunk, name, 4096);
  ASSERT_TRUE(chunk->Close().IsSuccess());
  chunk.reset();
  ASSERT_TRUE(writer->CreateChunk(chunk, FileBackup::kChunkData, Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, data, 100000);
  ASSERT_TRUE(chunk->Close().IsSuccess());
  EXPECT_EQ(chunk->GetWriteCount(), static_cast<long long>(data.size()));
  chunk.reset();
  ASSERT_TRUE(writer->Close().IsSuccess());
  for (;;) {
    const Common::Error err = writer->Flush(false);
    if (err.IsSuccess()) break;
    ASSERT_EQ(err.GetCode(), File::kNotReady);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------------------
// Files made once for the program.

class BlockFiles : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "jq", "truncate", "dd", "fallocate", "md5sum", "cmp", "head", "tail"}), "");
    s_dir = new Testing::TempDir();
    // Each block of "random" ends in a non-zero byte, so its 'm' is the
    // whole slice; "tailzeros" has a first block whose last 1,000 bytes
    // are zero.
    const std::string recipe =
        "set -e; cd " + Quote(s_dir->Path()) + "; "
        "head -c 600000 /dev/urandom > random; "
        "for at in 262143 524287 599999; do printf x | dd of=random bs=1 seek=$at conv=notrunc status=none; done; "
        "truncate -s 10M sparse; "
        "head -c 5000 /dev/urandom | dd of=sparse bs=1 seek=1000000 conv=notrunc status=none; "
        "head -c 5000 /dev/urandom | dd of=sparse bs=1M seek=5 conv=notrunc status=none; "
        "head -c 300000 /dev/zero > zeros; "
        "head -c 1048576 /dev/urandom > punched; fallocate --punch-hole -o 262144 -l 262144 punched; "
        "head -c 261144 /dev/urandom > tailzeros; printf x | dd of=tailzeros bs=1 seek=261143 conv=notrunc status=none; "
        "head -c 1000 /dev/zero >> tailzeros; head -c 70000 /dev/urandom >> tailzeros; "
        // The byte's complement, never the byte itself: a "Z" written there
        // left the file as it was in one run of 256.
        "cp random changed; b=$(od -An -tu1 -j 300000 -N 1 random | tr -d ' '); "
        "printf \"\\\\$(printf %03o $((255 - b)))\" | dd of=changed bs=1 seek=300000 conv=notrunc status=none; "
        "head -c 5242880 /dev/urandom > big";
    ASSERT_EQ(Testing::RunShell(recipe), 0);

    Testing::MemoryFile archive;
    {
      auto writer = Archive::CreateAsyncWriter(&archive, nullptr, 4);
      for (const char* name : kFirst) {
        ItemResult& r = s_first[name];
        BackUpFile(*writer, 0, name, Slurp(s_dir->Join(name)), {}, nullptr, r);
      }
      ASSERT_TRUE(writer->Flush(true).IsSuccess());
    }
    s_firstSize = static_cast<long long>(archive.Data().size());
    Spit(s_dir->Join("first.archive"), archive.Data());
    s_firstListing = new Listing(List(s_dir->Join("first.archive")));
    ASSERT_TRUE(s_firstListing->ok) << s_firstListing->raw;
  }
  static void TearDownTestSuite() {
    delete s_firstListing;
    s_firstListing = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }

  static constexpr const char* kFirst[] = {"random", "sparse", "zeros", "punched", "tailzeros"};
  static Testing::TempDir* s_dir;
  static std::map<std::string, ItemResult> s_first;
  static Listing* s_firstListing;
  static long long s_firstSize;

  // The 'l' that follows an item's 'f'.
  static long long ListOf(const Listing& listing, long long nodeStart) {
    bool seen = false;
    for (const ListedChunk& c : listing.chunks) {
      if (c.offset == nodeStart) seen = true;
      if (seen && c.id == 'l') return c.offset;
    }
    return -1;
  }

  // md5sum of `length` bytes of the file at `offset`.
  static std::string Md5Of(const std::string& path, long long offset, long long length) {
    return Trim(Testing::Capture("tail -c +" + std::to_string(offset + 1) + " " + Quote(path) + " | head -c " +
                                 std::to_string(length) + " | md5sum"));
  }

  static bool RebuildsTo(const std::string& archive, long long list, const std::string& file) {
    const std::string out = s_dir->Join("rebuilt");
    if (Testing::RunShell("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --no-tail --rebuild " +
                          std::to_string(list) + " --out " + Quote(out)) != 0)
      return false;
    return Testing::RunShell("cmp " + Quote(out) + " " + Quote(file)) == 0;
  }

  // The chunks of one item: those after the previous item's list, up to and
  // including its own.
  static std::vector<ListedChunk> ItemChunks(const Listing& listing, long long from, long long list) {
    std::vector<ListedChunk> out;
    for (const ListedChunk& c : listing.chunks)
      if (c.offset >= from && c.offset <= list) out.push_back(c);
    return out;
  }
};

Testing::TempDir* BlockFiles::s_dir = nullptr;
std::map<std::string, ItemResult> BlockFiles::s_first;
Listing* BlockFiles::s_firstListing = nullptr;
long long BlockFiles::s_firstSize = 0;

TEST_F(BlockFiles, RealFilesAreStoredAsBlocksAndRebuildByteForByte) {
  const Listing& listing = *s_firstListing;
  const std::string archive = s_dir->Join("first.archive");
  long long from = 0;
  for (const char* name : kFirst) {
    SCOPED_TRACE(name);
    const std::string path = s_dir->Join(name);
    const long long f = *s_first[name].nodeStart;
    ASSERT_NE(listing.At(f), nullptr);
    EXPECT_EQ(listing.At(f)->id, 'f');
    const long long l = ListOf(listing, f);
    ASSERT_GE(l, 0);
    ASSERT_TRUE(listing.lists.count(l));
    const ListedList& list = listing.lists.at(l);
    EXPECT_EQ(list.dataId, 4);
    EXPECT_EQ(list.cached, 0);
    ASSERT_EQ(list.streams.size(), 1u);
    const ListedStream& stream = list.streams.at("");
    EXPECT_EQ(stream.length, std::stoll(Trim(Testing::Capture("stat -c %s " + Quote(path)))));

    // Every 'm' and 'n' of the item lies before its 'f'; each record names
    // one of its 'm'; each 'm' is its block without trailing zeros.
    std::set<long long> own;
    int signals = 0;
    for (const ListedChunk& c : ItemChunks(listing, from, l)) {
      if (c.id == 'm') {
        EXPECT_LT(c.offset, f);
        own.insert(c.offset);
      }
      if (c.id == 'n') {
        EXPECT_LT(c.offset, f);
        ++signals;
      }
    }
    for (const auto& [offset, block] : stream.blocks) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(offset % Archive::kFileBlockSize, 0);
      ASSERT_TRUE(own.count(block.position));
      const ListedChunk* m = listing.At(block.position);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->md5, block.digest);
      EXPECT_EQ(m->md5, Md5Of(path, offset, m->contentLength));
    }
    EXPECT_EQ(own.size(), stream.blocks.size());
    EXPECT_EQ(signals, own.empty() ? 0 : 1);
    EXPECT_TRUE(RebuildsTo(archive, l, path));
    if (std::string(name) == "zeros") {
      EXPECT_TRUE(stream.blocks.empty());
      EXPECT_EQ(list.algorithm, 7);
      EXPECT_EQ(list.hashLength, 0);
    } else {
      EXPECT_EQ(list.algorithm, 0);
      EXPECT_EQ(list.hashLength, 16);
    }
    from = l + 1;
  }

  // The 600,000 bytes: three blocks, the last of 75,712 bytes, each the md5sum
  // of its dd slice.
  const ListedStream& random = listing.lists.at(ListOf(listing, *s_first["random"].nodeStart)).streams.at("");
  ASSERT_EQ(random.blocks.size(), 3u);
  const long long offsets[] = {0, 262144, 524288};
  const long long sizes[] = {262144, 262144, 75712};
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(random.blocks.count(offsets[k]));
    const ListedChunk* m = listing.At(random.blocks.at(offsets[k]).position);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->contentLength, sizes[k]);
    EXPECT_EQ(m->md5, Trim(Testing::Capture("dd if=" + Quote(s_dir->Join("random")) + " bs=262144 skip=" +
                                            std::to_string(k) + " count=1 status=none | md5sum")));
  }
  // The sparse file keeps the two written regions only; the punched hole
  // leaves no block; the first block of "tailzeros" loses its 1,000 zeros.
  std::set<long long> sparse;
  for (const auto& [o, b] : listing.lists.at(ListOf(listing, *s_first["sparse"].nodeStart)).streams.at("").blocks) sparse.insert(o);
  EXPECT_EQ(sparse, (std::set<long long>{786432, 5242880}));
  const ListedStream& punched = listing.lists.at(ListOf(listing, *s_first["punched"].nodeStart)).streams.at("");
  EXPECT_EQ(punched.blocks.size(), 3u);
  EXPECT_FALSE(punched.blocks.count(262144));
  const ListedStream& tail = listing.lists.at(ListOf(listing, *s_first["tailzeros"].nodeStart)).streams.at("");
  ASSERT_TRUE(tail.blocks.count(0));
  EXPECT_EQ(listing.At(tail.blocks.at(0).position)->contentLength, 261144);
}

TEST_F(BlockFiles, TheChunkReaderGivesBackTheListsAndAHashChunk) {
  // The first pass plus a hash chunk, read back through the read cache
  // and chunk reader: each 'l' decodes to what the independent decoder
  // lists, and the 'k' reads as the digest both sides see.
  Testing::MemoryFile file(Slurp(s_dir->Join("first.archive")));
  const std::vector<unsigned char> md5 = Crypto::Digest(Crypto::kHashMD5, "abc", 3);
  {
    auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, Archive::ChunkId::kHash, Archive::OffsetSetter()).IsSuccess());
    PutBytes(*chunk, std::string("\x00\x10\x00", 3) + std::string(md5.begin(), md5.end()), 100);
    chunk.reset();
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  const std::string path = s_dir->Join("hashed.archive");
  Spit(path, file.Data());
  EXPECT_EQ(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(path) +
                             " --no-tail | jq -r '.chunks[-1] | \"\\(.id) \\(.hash.algorithm) \\(.hash.digest)\"'"),
            std::to_string('k') + " 0 " + Hex(md5) + "\n");

  ArchiveTest::CacheOver over(file.Data());
  auto reader = Archive::CreateReader(over.cache.get(), 0);
  int lists = 0;
  bool hashed = false;
  for (;;) {
    const long long offset = reader->GetPos().first;
    char id = 0;
    std::unique_ptr<ri_file> stream(reader->NextChunk(id));
    if (!stream) break;
    if (id == 'l') {
      SCOPED_TRACE(offset);
      const std::string content = ArchiveTest::ReadRest(*stream);
      Archive::ChunkData data;
      ASSERT_TRUE(Archive::DecodeBlockList(reinterpret_cast<const unsigned char*>(content.data()), content.size(), data)
                      .IsSuccess());
      ASSERT_TRUE(s_firstListing->lists.count(offset));
      const ListedList& listed = s_firstListing->lists.at(offset);
      EXPECT_EQ(data.id, listed.dataId);
      ASSERT_EQ(data.streams.size(), listed.streams.size());
      for (const auto& [name, info] : data.streams) {
        const ListedStream& other = listed.streams.at(Hex(name));
        EXPECT_EQ(info.length, other.length);
        ASSERT_EQ(info.blocks.size(), other.blocks.size());
        for (const auto& [at, block] : info.blocks) {
          EXPECT_EQ(block.position, other.blocks.at(at).position);
          EXPECT_EQ(Hex(block.hash.digest), other.blocks.at(at).digest);
        }
      }
      ++lists;
    } else if (id == 'k') {
      Crypto::Hash hash;
      ASSERT_TRUE(Archive::ReadHashChunk(stream.get(), &hash).IsSuccess());
      EXPECT_TRUE(hash == (Crypto::Hash{Crypto::kHashMD5, md5}));
      hashed = true;
    } else {
      (void)ArchiveTest::ReadRest(*stream);
    }
  }
  EXPECT_EQ(lists, static_cast<int>(std::size(kFirst)));
  EXPECT_TRUE(hashed);
}

TEST_F(BlockFiles, ASecondPassStoresOnlyChangedBlocks) {
  const Listing& first = *s_firstListing;
  const ListedList& random = first.lists.at(ListOf(first, *s_first["random"].nodeStart));
  const ListedList& sparse = first.lists.at(ListOf(first, *s_first["sparse"].nodeStart));
  // A record whose digest was cut to 4 bytes must not stand for the block.
  std::list<Archive::ChunkData> cut = PreviousFrom(random);
  cut.front().streams[{}].blocks[0].hash.digest.resize(4);

  Testing::MemoryFile archive(Slurp(s_dir->Join("first.archive")));
  std::map<std::string, ItemResult> second;
  {
    auto writer = Archive::CreateAsyncWriter(&archive, nullptr, 4);
    long long begin = s_firstSize;
    BackUpFile(*writer, begin, "changed", Slurp(s_dir->Join("changed")), PreviousFrom(random), nullptr, second["changed"]);
    BackUpFile(*writer, begin, "sparse", Slurp(s_dir->Join("sparse")), PreviousFrom(sparse), nullptr, second["sparse"]);
    BackUpFile(*writer, begin, "random", Slurp(s_dir->Join("random")), std::move(cut), nullptr, second["random"]);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  const std::string path = s_dir->Join("second.archive");
  Spit(path, archive.Data());
  const Listing listing = List(path);
  ASSERT_TRUE(listing.ok) << listing.raw;

  long long from = s_firstSize;
  struct Expect {
    const char* name;
    const char* file;
    std::set<long long> renewed;  // blocks written anew
  };
  const Expect cases[] = {{"changed", "changed", {262144}}, {"sparse", "sparse", {}}, {"random", "random", {0}}};
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.name);
    const long long f = *second[e.name].nodeStart;
    ASSERT_GE(f, s_firstSize);
    const long long l = ListOf(listing, f);
    ASSERT_GE(l, 0);
    int ms = 0, ns = 0;
    for (const ListedChunk& c : ItemChunks(listing, from, l)) {
      ms += c.id == 'm';
      ns += c.id == 'n';
    }
    EXPECT_EQ(ms, static_cast<int>(e.renewed.size()));
    EXPECT_EQ(ns, e.renewed.empty() ? 0 : 1);
    const ListedStream& now = listing.lists.at(l).streams.at("");
    const ListedStream& before =
        first.lists.at(ListOf(first, *s_first[std::string(e.name) == "sparse" ? "sparse" : "random"].nodeStart)).streams.at("");
    ASSERT_EQ(now.blocks.size(), before.blocks.size());
    for (const auto& [offset, block] : now.blocks) {
      SCOPED_TRACE(offset);
      if (e.renewed.count(offset)) {
        EXPECT_GE(block.position, s_firstSize);
        EXPECT_LT(block.position, f);
      } else {
        EXPECT_EQ(block.position, before.blocks.at(offset).position);
      }
    }
    EXPECT_TRUE(RebuildsTo(path, l, s_dir->Join(e.file)));
    from = l + 1;
  }
}

TEST_F(BlockFiles, DeduplicatedBlocksGoToTheStoreAndComeBackThroughThePool) {
  Testing::MemoryDedupStore store;
  Testing::MemoryFile archive;
  ItemResult item;
  const std::string path = s_dir->Join("big");
  {
    auto writer = Archive::CreateAsyncWriter(&archive, nullptr, 4);
    BackUpFile(*writer, 0, "big", Slurp(path), {}, &store, item);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  Spit(s_dir->Join("dedup.archive"), archive.Data());
  const Listing listing = List(s_dir->Join("dedup.archive"));
  ASSERT_TRUE(listing.ok) << listing.raw;
  for (const ListedChunk& c : listing.chunks) EXPECT_NE(c.id, 'm');
  for (const ListedChunk& c : listing.chunks) EXPECT_NE(c.id, 'n');
  const ListedStream& stream = listing.lists.at(ListOf(listing, *item.nodeStart)).streams.at("");
  ASSERT_EQ(stream.blocks.size(), 20u);
  EXPECT_EQ(store.puts.load(), 20);
  std::vector<Crypto::Hash> hashes;
  std::vector<long long> offsets;
  for (const auto& [offset, block] : stream.blocks) {
    EXPECT_EQ(block.position, 0);
    hashes.push_back(Crypto::Hash{Crypto::kHashMD5, FromHex(block.digest)});
    offsets.push_back(offset);
  }

  // One put per non-zero block: the punched hole is never offered.
  Testing::MemoryDedupStore holes;
  {
    Testing::MemoryFile other;
    auto writer = Archive::CreateAsyncWriter(&other, nullptr, 4);
    ItemResult punched;
    BackUpFile(*writer, 0, "punched", Slurp(s_dir->Join("punched")), {}, &holes, punched);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  EXPECT_EQ(holes.puts.load(), 3);

  // The reader's way: keep the queue fed 16 at a time, take in order.
  Archive::AsyncHashItemCachePool pool;
  EXPECT_FALSE(pool.AllocateAsyncHashItemCache());
  pool.SetDedupFactory(&store);
  auto cache = pool.AllocateAsyncHashItemCache();
  ASSERT_TRUE(cache);
  cache->ResetState();
  std::size_t queued = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (cache->GetQueueSize() <= 16 && queued < hashes.size()) {
      std::vector<Crypto::Hash> batch(hashes.begin() + static_cast<std::ptrdiff_t>(queued),
                                      hashes.begin() + static_cast<std::ptrdiff_t>(std::min(queued + 16, hashes.size())));
      queued += batch.size();
      cache->EnqueueHashes(batch);
      EXPECT_TRUE(batch.empty());
    }
    std::shared_ptr<RaderidaVedavid::Item> got;
    ASSERT_TRUE(cache->GetHashItem(hashes[i], got).IsSuccess()) << i;
    ASSERT_TRUE(got);
    std::vector<unsigned char> plain(Archive::kFileBlockSize);
    uLongf size = static_cast<uLongf>(plain.size());
    ASSERT_EQ(uncompress(plain.data(), &size, got->data.Data(), static_cast<uLong>(got->data.Size())), Z_OK);
    const std::string out = s_dir->Join("inflated");
    Spit(out, std::string(reinterpret_cast<const char*>(plain.data()), size));
    EXPECT_EQ(Testing::RunShell("tail -c +" + std::to_string(offsets[i] + 1) + " " + Quote(path) + " | head -c " +
                                std::to_string(size) + " | cmp - " + Quote(out)), 0) << i;
  }
  EXPECT_EQ(cache->GetQueueSize(), 0u);
  pool.ReleaseAsyncHashItemCache(std::move(cache));
}

// ---------------------------------------------------------------------------
// The hash item cache's contract, over the stand-in store.

class HashCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      auto item = std::make_shared<RaderidaVedavid::Item>();
      const std::string text = "block " + std::to_string(i);
      item->data.Append(text.data(), text.size());
      item->hash = Crypto::Hash{Crypto::kHashMD5, Crypto::Digest(Crypto::kHashMD5, text.data(), text.size())};
      RaderidaVedavid::ItemList one{item};
      ASSERT_TRUE(store.Put(one).IsSuccess());
      hashes.push_back(item->hash);
    }
  }
  std::vector<Crypto::Hash> Batch(std::size_t from, std::size_t to) {
    return std::vector<Crypto::Hash>(hashes.begin() + static_cast<std::ptrdiff_t>(from),
                                     hashes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  Testing::MemoryDedupStore store;
  std::vector<Crypto::Hash> hashes;
};

TEST_F(HashCache, AnOutOfOrderRequestAnswersAtOnce) {
  Archive::AsyncHashItemCache cache(store);
  std::shared_ptr<RaderidaVedavid::Item> item;
  EXPECT_EQ(cache.GetHashItem(hashes[0], item).GetCode(), File::kSeekError);  // nothing queued
  auto batch = Batch(0, 2);
  cache.EnqueueHashes(batch);
  EXPECT_EQ(cache.GetQueueSize(), 2u);
  EXPECT_EQ(cache.GetHashItem(hashes[1], item).GetCode(), File::kSeekError);
  ASSERT_TRUE(cache.GetHashItem(hashes[0], item).IsSuccess());
  EXPECT_TRUE(item->hash == hashes[0]);
  ASSERT_TRUE(cache.GetHashItem(hashes[1], item).IsSuccess());
  EXPECT_EQ(cache.GetHashItem(hashes[2], item).GetCode(), File::kSeekError);
  // A digest cut to its first bytes is another digest.
  batch = Batch(2, 3);
  cache.EnqueueHashes(batch);
  Crypto::Hash cut = hashes[2];
  cut.digest.resize(4);
  EXPECT_EQ(cache.GetHashItem(cut, item).GetCode(), File::kSeekError);
}

TEST_F(HashCache, ResetDropsABatchInFlight) {
  Archive::AsyncHashItemCache cache(store);
  store.CloseGate();
  auto batch = Batch(0, 2);
  cache.EnqueueHashes(batch);
  store.WaitEntered(1);
  std::atomic<bool> done{false};
  std::thread reset([&] {
    cache.ResetState();
    done = true;
  });
  // The reset waits for the fetch under way, whose items it then drops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  store.OpenGate();
  reset.join();
  EXPECT_EQ(cache.GetQueueSize(), 0u);
  std::shared_ptr<RaderidaVedavid::Item> item;
  EXPECT_EQ(cache.GetHashItem(hashes[0], item).GetCode(), File::kSeekError);
  batch = Batch(2, 4);
  cache.EnqueueHashes(batch);
  ASSERT_TRUE(cache.GetHashItem(hashes[2], item).IsSuccess());
  EXPECT_TRUE(item->hash == hashes[2]);
}

TEST_F(HashCache, AFailedFetchStaysAcrossReleaseAndAllocation) {
  Archive::AsyncHashItemCachePool pool;
  pool.SetDedupFactory(&store);
  auto cache = pool.AllocateAsyncHashItemCache();
  Archive::AsyncHashItemCache* raw = cache.get();
  store.failFetch = true;
  auto batch = Batch(0, 1);
  cache->EnqueueHashes(batch);
  std::shared_ptr<RaderidaVedavid::Item> item;
  EXPECT_EQ(cache->GetHashItem(hashes[0], item).GetCode(), File::kNetworkError);
  pool.ReleaseAsyncHashItemCache(std::move(cache));
  store.failFetch = false;
  cache = pool.AllocateAsyncHashItemCache();
  EXPECT_EQ(cache.get(), raw);  // the most recently released first
  batch = Batch(0, 1);
  cache->EnqueueHashes(batch);
  EXPECT_EQ(cache->GetHashItem(hashes[0], item).GetCode(), File::kNetworkError);
  pool.ReleaseAsyncHashItemCache(std::move(cache));
}

TEST_F(HashCache, AShortDeliveryEndsInAnErrorNotAWait) {
  Archive::AsyncHashItemCache cache(store);
  store.shortDelivery = true;
  auto batch = Batch(0, 3);
  cache.EnqueueHashes(batch);
  std::shared_ptr<RaderidaVedavid::Item> item;
  EXPECT_EQ(cache.GetHashItem(hashes[0], item).GetCode(), File::kCorrupted);
  EXPECT_EQ(cache.GetHashItem(hashes[1], item).GetCode(), File::kCorrupted);
}

class ThrowingFactory : public RaderidaVedavid::RemoteDedupFactory {
 public:
  std::unique_ptr<RaderidaVedavid::HashChecker> CreateHashChecker() override { return nullptr; }
  std::unique_ptr<RaderidaVedavid::Receiver> CreateReceiver() override {
    throw Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
  }
};

TEST(HashCacheMaking, AFactoryThatThrowsLeavesAFailedCache) {
  ThrowingFactory factory;
  Archive::AsyncHashItemCache cache(factory);
  std::vector<Crypto::Hash> batch{Crypto::Hash{Crypto::kHashMD5, std::vector<unsigned char>(16, 1)}};
  const Crypto::Hash wanted = batch[0];
  cache.EnqueueHashes(batch);
  std::shared_ptr<RaderidaVedavid::Item> item;
  const Common::Error err = cache.GetHashItem(wanted, item);
  EXPECT_EQ(err.GetCode(), Archive::kHashCacheFailed);
  EXPECT_EQ(err.GetSuberror().GetCode(), File::kNetworkError);
  cache.ResetState();  // no thread: no wait
}

// ---------------------------------------------------------------------------
// Hash chunks.

TEST(HashChunk, ReadsOnlyWhatItsAlgorithmMakes) {
  const std::string md5(16, '\x5a');
  // The algorithm's byte and the digest's 16-bit length, then the digest.
  const auto content = [](std::string_view head, std::string_view digest) { return Testing::Cat(head, digest); };
  struct Case {
    const char* what;
    std::string content;
    unsigned int code;
    unsigned int cause;
  };
  const Case cases[] = {
      {"md5", content({"\x00\x10\x00", 3}, md5), 0, 0},
      {"sha256", content({"\x04\x20\x00", 3}, std::string(32, '\x11')), 0, 0},
      {"empty digest", std::string("\x00\x00\x00", 3), File::kCorrupted, 0},
      {"unknown algorithm", content({"\x07\x10\x00", 3}, md5), File::kCorrupted, 0},
      {"short for its algorithm", content({"\x00\x04\x00", 3}, md5.substr(0, 4)), File::kCorrupted, 0},
      {"long for its algorithm", content({"\x00\x14\x00", 3}, std::string(20, 'a')), File::kCorrupted, 0},
      {"cut digest", content({"\x00\x10\x00", 3}, md5.substr(0, 10)), File::kReadError, File::kEof},
      {"cut length", std::string("\x00\x10", 2), File::kReadError, File::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::MemoryFile file(c.content);
    Crypto::Hash hash{Crypto::kHashSHA1, {9}};
    const Common::Error err = Archive::ReadHashChunk(&file, &hash);
    EXPECT_EQ(err.GetCode(), c.code);
    EXPECT_EQ(err.GetSuberror().GetCode(), c.cause);
    EXPECT_FALSE(file.IsErrorPending());
    if (c.code == 0) {
      EXPECT_EQ(static_cast<unsigned char>(hash.algorithm), static_cast<unsigned char>(c.content[0]));
      EXPECT_EQ(std::string(hash.digest.begin(), hash.digest.end()), c.content.substr(3));
    } else {
      EXPECT_EQ(hash.algorithm, Crypto::kHashSHA1);  // untouched
    }
  }
  Crypto::Hash hash;
  EXPECT_EQ(Archive::ReadHashChunk(nullptr, &hash).GetCode(), File::kCorrupted);
}

// ---------------------------------------------------------------------------
// Block lists.

Archive::BlockInfo Block(long long position, unsigned char fill, std::size_t length = 16) {
  Archive::BlockInfo b;
  b.hash = Crypto::Hash{Crypto::kHashMD5, std::vector<unsigned char>(length, fill)};
  b.position = position;
  return b;
}

// The 'l' content laid out by hand, one field at a time.
std::string ExpectedList(const Archive::ChunkData& data, unsigned char algorithm, unsigned char length) {
  std::string out;
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out.push_back(1);
  out.push_back(data.id);
  out.push_back(static_cast<char>(algorithm));
  out.push_back(static_cast<char>(length));
  le(data.streams.size(), 2);
  for (const auto& [name, s] : data.streams) {
    le(name.size(), 2);
    out.append(name.begin(), name.end());
    le(static_cast<std::uint64_t>(s.length), 8);
    le(s.blocks.size(), 4);
    for (const auto& [o, b] : s.blocks) {
      le(static_cast<std::uint64_t>(o), 8);
      le(static_cast<std::uint64_t>(b.position), 8);
      out.append(b.hash.digest.begin(), b.hash.digest.end());
    }
  }
  return out;
}

TEST(BlockList, ManyBlocksGiveTheSameBytesWhateverTheBatches) {
  Archive::ChunkData data;
  data.id = 4;
  Archive::StreamInfo& s = data.streams[{}];
  s.length = 2500LL * 262144;
  for (long long i = 0; i < 2500; ++i) s.blocks[i * 262144] = Block(1000 + 7 * i, static_cast<unsigned char>(i));
  const std::string expected = ExpectedList(data, 0, 16);
  RecordingWriter target;
  Common::Error err;
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(&target, data, nullptr, err)) << err.GetCode();
  ASSERT_EQ(target.chunks.size(), 1u);
  const RecordedChunk& chunk = target.chunks.front();
  EXPECT_EQ(chunk.id, 'l');
  EXPECT_EQ(chunk.content, expected);
  // The records went in three data blocks of 1,024, 1,024 and 452.
  std::vector<std::size_t> big;
  for (std::size_t w : chunk.writes)
    if (w > 100) big.push_back(w);
  EXPECT_EQ(big, (std::vector<std::size_t>{1024 * 32, 1024 * 32, 452 * 32}));

  // And the decoder reads the same list out of a real archive.
  Testing::TempDir dir;
  Testing::MemoryFile file;
  auto writer = Archive::CreateAsyncWriter(&file, nullptr, 4);
  Archive::ChunkData again;
  again.id = 4;
  again.streams = data.streams;
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(writer.get(), again, nullptr, err));
  ASSERT_TRUE(writer->Flush(true).IsSuccess());
  writer.reset();
  Spit(dir.Join("a"), file.Data());
  const Listing listing = List(dir.Join("a"));
  ASSERT_TRUE(listing.ok) << listing.raw;
  const ListedStream& listed = listing.lists.at(0).streams.at("");
  ASSERT_EQ(listed.blocks.size(), 2500u);
  EXPECT_EQ(listed.blocks.at(2499LL * 262144).position, 1000 + 7 * 2499);
  EXPECT_EQ(listed.blocks.at(2499LL * 262144).digest, Hex(std::vector<unsigned char>(16, 2499 & 0xFF)));
}

TEST(BlockList, TheHeaderTakesTheFirstStreamThatHasBlocks) {
  Archive::ChunkData none;
  none.id = 4;
  none.streams[{}].length = 300000;  // all zeros: a length and no block
  RecordingWriter target;
  Common::Error err;
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(&target, none, nullptr, err));
  EXPECT_EQ(target.chunks.back().content, ExpectedList(none, 7, 0));
  EXPECT_EQ(target.chunks.back().content.substr(2, 2), std::string("\x07\x00", 2));

  Archive::ChunkData named;
  named.id = 2;
  named.streams[{}].length = 1000;
  Archive::StreamInfo& s = named.streams[{':', 0, 's', 0}];
  s.length = 5;
  s.blocks[0] = Block(77, 1);
  const std::string trailer = "cached bytes";
  named.buffers.push_back(std::make_unique<file_backup_raw_data_factory::raw_data>());
  auto& raw = *named.buffers.back();
  raw.buffer = std::make_unique<unsigned char[]>(trailer.size());
  std::memcpy(raw.buffer.get(), trailer.data(), trailer.size());
  raw.length = raw.capacity = trailer.size();
  named.bytes = {'!', '?'};
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(&target, named, nullptr, err));
  EXPECT_EQ(target.chunks.back().content, ExpectedList(named, 0, 16) + trailer + "!?");
  EXPECT_TRUE(named.buffers.empty());
}

TEST(BlockList, ListsBeyondTheFormatAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(Archive::ChunkData&)> make;
  };
  const Case cases[] = {
      {"too many streams",
       [](Archive::ChunkData& d) {
         for (unsigned i = 0; i <= 0xFFFF; ++i)
           d.streams[{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 1}].length = 1;
       }},
      {"a long name", [](Archive::ChunkData& d) { d.streams[Archive::StreamName(0x10000, 'a')].length = 1; }},
      {"mixed digest lengths",
       [](Archive::ChunkData& d) {
         d.streams[{}].blocks[0] = Block(1, 1);
         d.streams[{}].blocks[262144] = Block(2, 2, 4);
       }},
      {"mixed algorithms across streams",
       [](Archive::ChunkData& d) {
         d.streams[{}].blocks[0] = Block(1, 1);
         Archive::BlockInfo b = Block(2, 2, 20);
         b.hash.algorithm = Crypto::kHashSHA1;
         d.streams[{'x', 0}].blocks[0] = b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Archive::ChunkData data;
    data.id = 2;
    c.make(data);
    RecordingWriter target;
    Common::Error err;
    EXPECT_FALSE(Archive::WriteChunkWithBlocks(&target, data, nullptr, err));
    EXPECT_EQ(err.GetCode(), File::kInvalidUsage);
    EXPECT_TRUE(target.chunks.empty());
    // Streams written by hand into a chunk are refused alike.
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(target.CreateChunk(chunk, 'l', Archive::OffsetSetter()).IsSuccess());
    EXPECT_FALSE(Archive::FlushStreams(*chunk, data.streams, err));
    EXPECT_EQ(err.GetCode(), File::kInvalidUsage);
    if (std::string(c.what) == "mixed digest lengths") {
      EXPECT_FALSE(Archive::FlushHashes(*chunk, data.streams[{}].blocks, err));
      EXPECT_EQ(err.GetCode(), File::kInvalidUsage);
    }
    EXPECT_TRUE(target.chunks.front().content.empty());
  }
}

TEST(BlockList, AFailedWriteLeavesTheRestListedAndSignalsAreEmpty) {
  Archive::ChunkData data;
  data.id = 5;
  for (int i = 0; i < 3; ++i) {
    auto block = std::make_unique<file_backup_raw_data_factory::raw_data>();
    block->buffer = std::make_unique<unsigned char[]>(4);
    block->length = block->capacity = 4;
    data.buffers.push_back(std::move(block));
  }
  RecordingWriter target;
  target.failAfter = 1;
  Common::Error err;
  EXPECT_FALSE(Archive::WriteSimpleCachedChunk(&target, data, nullptr, err));
  EXPECT_EQ(err.GetCode(), File::kWriteError);
  EXPECT_EQ(data.buffers.size(), 1u);

  RecordingWriter ok;
  ASSERT_TRUE(Archive::WriteSignalChunk(&ok, 'n', Archive::OffsetSetter(), err));
  ASSERT_EQ(ok.chunks.size(), 1u);
  EXPECT_TRUE(ok.chunks.front().content.empty());
  ok.refuse = Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  EXPECT_FALSE(Archive::WriteSignalChunk(&ok, 'n', Archive::OffsetSetter(), err));
  EXPECT_EQ(err.GetCode(), File::kDiskFull);
}

TEST(BlockList, ReadBackListsAreCheckedFieldByField) {
  Archive::ChunkData data;
  data.id = 2;
  data.streams[{}].length = 600000;
  data.streams[{}].blocks[0] = Block(10, 1);
  data.streams[{}].blocks[524288] = Block(20, 2);
  data.streams[{'n', 0}].length = 7;
  data.streams[{'n', 0}].blocks[0] = Block(30, 3);
  data.bytes = {'r', 'e', 's', 't'};
  RecordingWriter target;
  Common::Error err;
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(&target, data, nullptr, err));
  const std::string good = target.chunks.front().content;
  auto decode = [](const std::string& bytes, Archive::ChunkData& out) {
    return Archive::DecodeBlockList(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  };
  Archive::ChunkData back;
  ASSERT_TRUE(decode(good, back).IsSuccess());
  EXPECT_EQ(back.id, 2);
  EXPECT_EQ(std::string(back.bytes.begin(), back.bytes.end()), "rest");
  RecordingWriter again;
  ASSERT_TRUE(Archive::WriteChunkWithBlocks(&again, back, nullptr, err));
  EXPECT_EQ(again.chunks.front().content, good);

  // Offsets of the fields in `good`: header 6; stream "" at 6 (name length
  // 2, length 8, count 4, records of 32 from 20).
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"format 2", with(0, "\x02")},
      {"unknown algorithm", with(2, "\x09")},
      {"no algorithm with a length", with(2, "\x07")},
      {"a digest length other than the algorithm's", with(3, "\x04")},
      {"a huge block count", with(16, "\xff\xff\xff\x7f")},
      {"a name passing the content", with(6, "\xff\xff")},
      {"a block past the stream's length", with(20, std::string("\x00\x00\x0a\x00\x00\x00\x00\x00", 8))},
      {"offsets that do not ascend", with(52, std::string(8, '\0'))},
      {"a negative position", with(28, std::string(7, '\xff') + "\xff")},
      {"cut in a record", good.substr(0, 40)},
      {"cut in the header", good.substr(0, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Archive::ChunkData out;
    out.id = 9;
    EXPECT_EQ(decode(c.content, out).GetCode(), File::kCorrupted);
    EXPECT_EQ(out.id, 9);  // untouched
  }
}

// ---------------------------------------------------------------------------
// The incremental writer over a recording target.

TEST(IncrementalWriter, FlushWaitsForTheSignalsPosition) {
  RecordingWriter target;
  std::list<Archive::ChunkData> previous;
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, 100, nullptr, nullptr);
  EXPECT_EQ(writer->Flush(false).GetCode(), File::kInvalidUsage);  // not closed
  for (int id : {0x64, 0x65, 0x67, 0x7F, 0xFF}) {
    std::unique_ptr<Archive::FileWriter> refused;
    EXPECT_EQ(writer->CreateChunk(refused, static_cast<char>(id), Archive::OffsetSetter()).GetCode(), File::kInvalidUsage) << id;
    EXPECT_FALSE(refused);
  }
  long long node = 0;
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer->CreateChunk(chunk, 'f', Archive::OffsetSetter(&node, nullptr)).IsSuccess());
  chunk.reset();
  ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
  std::string data(300000, '\0');
  data[10] = 1;  // block 0 holds 11 bytes after its zeros are cut
  data[299999] = 2;
  PutBytes(*chunk, data, 65536);
  chunk.reset();
  ASSERT_TRUE(writer->CreateChunk(chunk, 5, Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, "times", 5);
  chunk.reset();
  EXPECT_EQ(target.OfId('m').size(), 2u);
  EXPECT_EQ(target.OfId('m')[0]->content.size(), 11u);
  ASSERT_TRUE(writer->Close().IsSuccess());
  EXPECT_EQ(writer->Close().GetCode(), File::kInvalidUsage);
  ASSERT_EQ(target.OfId('n').size(), 1u);
  EXPECT_EQ(writer->Flush(false).GetCode(), File::kNotReady);
  EXPECT_EQ(writer->Flush(false).GetCode(), File::kNotReady);
  EXPECT_TRUE(target.OfId('l').empty());
  target.Deliver();  // 'm' at 1000 and 2000, 'n' at 3000
  ASSERT_TRUE(writer->Flush(false).IsSuccess());
  ASSERT_EQ(target.OfId('l').size(), 1u);
  ASSERT_EQ(target.OfId('f').size(), 1u);
  ASSERT_EQ(target.OfId(5).size(), 1u);
  EXPECT_EQ(target.OfId(5)[0]->content, "times");
  target.Deliver();
  EXPECT_EQ(node, 4000);  // 'f' came right after 'n', with the item's setter
  Archive::ChunkData expected;
  expected.id = 4;
  Archive::StreamInfo& s = expected.streams[{}];
  s.length = 300000;
  Archive::BlockInfo b0, b1;
  b0.hash = Crypto::Hash{Crypto::kHashMD5, Crypto::Digest(Crypto::kHashMD5, data.data(), 11)};
  b0.position = 1100;
  b1.hash = Crypto::Hash{Crypto::kHashMD5, Crypto::Digest(Crypto::kHashMD5, data.data() + 262144, 300000 - 262144)};
  b1.position = 2100;
  s.blocks[0] = b0;
  s.blocks[262144] = b1;
  EXPECT_EQ(target.OfId('l')[0]->content, ExpectedList(expected, 0, 16));
}

TEST(IncrementalWriter, AWriterDroppedBeforeItsPositionsArriveLeavesNothingBehind) {
  // A failure path: the file's writers go before the target has placed
  // their 'm' chunks; the target's late deliveries must not write into
  // freed entries (the sanitizer watches).
  Testing::MemoryFile file;
  auto target = Archive::CreateAsyncWriter(&file, nullptr, 4);
  {
    RecordingWriter gate;  // holds positions back
    std::list<Archive::ChunkData> previous;
    auto writer = Archive::CreateIncrementalForFileWriter(&gate, previous, 0, nullptr, nullptr);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    PutBytes(*chunk, std::string(600000, 'q'), 100000);
    chunk.reset();
    ASSERT_TRUE(writer->Close().IsSuccess());
    writer.reset();
    gate.Deliver();
  }
  for (int round = 0; round < 3; ++round) {
    std::list<Archive::ChunkData> previous;
    auto writer = Archive::CreateIncrementalForFileWriter(target.get(), previous, 0, nullptr, nullptr);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
    PutBytes(*chunk, std::string(2000000, static_cast<char>('a' + round)), 250000);
    chunk.reset();
    ASSERT_TRUE(writer->Close().IsSuccess());
  }
  ASSERT_TRUE(target->Flush(true).IsSuccess());
}

TEST(IncrementalWriter, WithoutNewBlocksFlushAnswersAtOnce) {
  RecordingWriter target;
  std::list<Archive::ChunkData> previous;
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, 0, nullptr, nullptr);
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, std::string(600000, '\0'), 100000);
  chunk.reset();
  ASSERT_TRUE(writer->Close().IsSuccess());
  EXPECT_TRUE(target.OfId('n').empty());
  EXPECT_TRUE(writer->Flush(false).IsSuccess());
  ASSERT_EQ(target.OfId('l').size(), 1u);
  Archive::ChunkData expected;
  expected.id = 4;
  expected.streams[{}].length = 600000;
  EXPECT_EQ(target.OfId('l')[0]->content, ExpectedList(expected, 7, 0));
}

TEST(IncrementalWriter, StoreFailuresReachTheProducer) {
  Testing::MemoryDedupStore store;
  RecordingWriter target;
  std::list<Archive::ChunkData> previous;
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, 0, &store, nullptr);
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer->CreateChunk(chunk, 4, Archive::OffsetSetter()).IsSuccess());
  store.failPut = true;
  PutBytes(*chunk, std::string(262144, 'a'), 262144);
  EXPECT_EQ(chunk->Close().GetCode(), File::kNetworkError);
  EXPECT_EQ(chunk->GetWriteCount(), 0);
  EXPECT_TRUE(target.chunks.empty());
  store.failFinish = true;
  EXPECT_EQ(store.Finish().GetCode(), File::kNetworkError);
}

// An NT backup stream: a data stream, a security stream, a named stream
// and sparse blocks, in writes that never split a header.
std::string NtRecord(std::uint32_t id, const std::string& name, const std::string& body) {
  unsigned char head[20];
  FileBackup::Win32StreamHeader h;
  h.id = id;
  h.size = body.size();
  h.nameSize = static_cast<std::uint32_t>(name.size());
  h.EncodeTo(head);
  return std::string(reinterpret_cast<const char*>(head), 20) + name + body;
}

std::string Offset8(long long v) {
  unsigned char b[8];
  Common::StoreLE64(b, static_cast<std::uint64_t>(v));
  return std::string(reinterpret_cast<const char*>(b), 8);
}

TEST(IncrementalWriter, NtStreamsRebuildFromTheirBlockList) {
  std::string rnd;
  for (unsigned i = 0; i < 700000; ++i) rnd.push_back(static_cast<char>(((i * 7919u + (i >> 9)) & 0xFF) | 1));
  const std::string name = std::string("s\0t\0r\0", 6);
  const std::vector<std::string> records = {
      NtRecord(1, "", rnd.substr(0, 300000)),
      NtRecord(3, "", "security descriptor"),
      NtRecord(4, name, rnd.substr(300000, 270000)),
      NtRecord(9, "", Offset8(1000000) + rnd.substr(0, 90000)),
      NtRecord(9, "", Offset8(1100000) + rnd.substr(5, 10)),
  };
  Testing::TempDir dir;
  Testing::MemoryFile file;
  std::string expected;
  {
    auto target = Archive::CreateAsyncWriter(&file, nullptr, 4);
    std::list<Archive::ChunkData> previous;
    auto writer = Archive::CreateIncrementalForFileWriter(target.get(), previous, 0, nullptr, nullptr);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 2, Archive::OffsetSetter()).IsSuccess());
    for (const std::string& r : records) {
      // Headers alone, then bodies in uneven pieces.
      PutBytes(*chunk, r.substr(0, 20), 20);
      PutBytes(*chunk, r.substr(20), 77777);
      expected += r;
    }
    ASSERT_TRUE(chunk->Close().IsSuccess());
    EXPECT_EQ(chunk->GetWriteCount(), static_cast<long long>(expected.size()));
    chunk.reset();
    ASSERT_TRUE(writer->Close().IsSuccess());
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    ASSERT_TRUE(target->Flush(true).IsSuccess());
  }
  Spit(dir.Join("nt.archive"), file.Data());
  Spit(dir.Join("nt.stream"), expected);
  const Listing listing = List(dir.Join("nt.archive"));
  ASSERT_TRUE(listing.ok) << listing.raw;
  long long list = -1;
  for (const ListedChunk& c : listing.chunks)
    if (c.id == 'l') list = c.offset;
  ASSERT_GE(list, 0);
  const ListedList& l = listing.lists.at(list);
  EXPECT_EQ(l.dataId, 2);
  ASSERT_EQ(l.streams.size(), 2u);
  EXPECT_EQ(l.streams.at("").length, 300000);
  // The sparse blocks follow the named stream, which they extend.
  EXPECT_EQ(l.streams.at(Hex(std::vector<unsigned char>(name.begin(), name.end()))).length, 1100010);
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(dir.Join("nt.archive")) +
                              " --no-tail --rebuild " + std::to_string(list) + " --out " + Quote(dir.Join("rebuilt"))),
            0);
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(dir.Join("rebuilt")) + " " + Quote(dir.Join("nt.stream"))), 0);
}

TEST(IncrementalWriter, NtHeadersSplitAcrossWritesAreRefused) {
  const std::string record = NtRecord(1, "", "abc") + NtRecord(9, "", Offset8(4096) + "xyz");
  struct Case {
    const char* what;
    std::size_t cut;
  };
  const Case cases[] = {{"header", 10}, {"sparse offset", 23 + 20 + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingWriter target;
    std::list<Archive::ChunkData> previous;
    auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, 0, nullptr, nullptr);
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, 2, Archive::OffsetSetter()).IsSuccess());
    PutBytes(*chunk, record.substr(0, c.cut), c.cut);
    PutBytes(*chunk, record.substr(c.cut), record.size());
    EXPECT_EQ(chunk->Close().GetCode(), File::kInvalidUsage);
  }
}

TEST(IncrementalWriter, SparseJumpsCloseTheBlockAndRealign) {
  // 300,000 bytes, then a sparse block at 1,000,000: the block from 262,144
  // (37,856 bytes) is stored, the gap stays a hole, and the next block ends
  // at 1,048,576. A small gap inside the block at hand is zeros in it.
  RecordingWriter target;
  std::list<Archive::ChunkData> previous;
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, 0, nullptr, nullptr);
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(writer->CreateChunk(chunk, 2, Archive::OffsetSetter()).IsSuccess());
  const std::string ones(300000, '\x01');
  PutBytes(*chunk, NtRecord(1, "", ones.substr(0, 290000)), 1 << 20);
  PutBytes(*chunk, NtRecord(9, "", Offset8(300000) + ones.substr(0, 10)), 1 << 20);
  PutBytes(*chunk, NtRecord(9, "", Offset8(1000000) + std::string(60000, '\x02')), 1 << 20);
  ASSERT_TRUE(chunk->Close().IsSuccess());
  const auto ms = target.OfId('m');
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0]->content.size(), 262144u);
  EXPECT_EQ(ms[1]->content, std::string(290000 - 262144, '\x01') + std::string(10000, '\0') + ones.substr(0, 10));
  EXPECT_EQ(ms[2]->content, std::string(48576, '\x02'));
  EXPECT_EQ(ms[3]->content, std::string(60000 - 48576, '\x02'));
  chunk.reset();
  // Going back is refused.
  ASSERT_TRUE(writer->CreateChunk(chunk, 2, Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, NtRecord(9, "", Offset8(5000) + "a"), 1 << 20);
  PutBytes(*chunk, NtRecord(9, "", Offset8(10) + "b"), 1 << 20);
  EXPECT_EQ(chunk->Close().GetCode(), File::kInvalidUsage);
}

}  // namespace
