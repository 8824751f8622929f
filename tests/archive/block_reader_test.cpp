// Items stored by blocks read back: real files written at run time by the
// incremental writer (a second version against the first's block list),
// NT backup streams built by python3 and rebuilt byte for byte, the edge
// cases and crafted lists of make_block_items.py, and deduplicated blocks
// from a stand-in store, packed and unpacked, by one reader and by eight.

#include "archive/block_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "archive/async_writer.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/incremental_writer.h"
#include "archive/layout.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "archive_test_util.h"
#include "file/file_error.h"
#include "read_test_util.h"
#include "testing/dedup_store_standin.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"
#include "testing/win32_stream_records.h"

namespace block_reader_test {

using ArchiveTest::Quote;
using ArchiveTest::ReadRest;
using ArchiveTest::Slurp;

const unsigned long long kVersion52 = Archive::MakeVersion(5, 2);

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<Archive::Header::Item> BlockItem(long long offset, bool deduplicated = false, long long size = 0) {
  auto data = std::make_shared<Archive::Header::ItemData>(static_cast<file_type>(0));
  data->offset = offset;
  data->size = size;
  data->sizeOnDisk = size;
  data->flags = Archive::Header::kFlagBackupedByBlocks;
  data->deduplicated = deduplicated;
  return std::make_shared<Archive::Header::Item>(data);
}

struct Chunk {
  char id;
  std::string content;
};

// Every chunk read whole; `end` the reader's error after the last.
std::vector<Chunk> ReadAll(file_backup_reader& reader, Common::Error& end) {
  std::vector<Chunk> out;
  for (;;) {
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
    if (!chunk) break;
    std::string content = ReadRest(*chunk);
    if (chunk->IsErrorPending()) {
      end = chunk->GetError();
      return out;
    }
    out.push_back({id, std::move(content)});
  }
  end = reader.GetError();
  return out;
}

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

// One item through an incremental writer as the backup engine writes it:
// 'f', then one chunk of `id`, Close, and Flush until the target placed
// the signal; `nodeStart` gets where 'f' landed.
void BackUp(Archive::Writer& target, long long fileBegin, char id, const std::string& data,
                 std::list<Archive::ChunkData> previous, RaderidaVedavid::StorageWriter* storage,
                 std::unique_ptr<long long>& nodeStart) {
  nodeStart = std::make_unique<long long>(fileBegin);
  auto writer = Archive::CreateIncrementalForFileWriter(&target, previous, fileBegin, storage, nullptr);
  std::unique_ptr<Archive::FileWriter> chunk;
  EXPECT_TRUE(writer->CreateChunk(chunk, Archive::ChunkId::kNodeStart, Archive::OffsetSetter(nodeStart.get(), nullptr))
                  .IsSuccess());
  PutBytes(*chunk, "node", 4096);
  EXPECT_TRUE(chunk->Close().IsSuccess());
  chunk.reset();
  EXPECT_TRUE(writer->CreateChunk(chunk, id, Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, data, 100000);
  EXPECT_TRUE(chunk->Close().IsSuccess());
  chunk.reset();
  EXPECT_TRUE(writer->Close().IsSuccess());
  for (;;) {
    const Common::Error err = writer->Flush(false);
    if (err.IsSuccess()) break;
    EXPECT_EQ(err.GetCode(), File::kNotReady);
    if (err.GetCode() != File::kNotReady) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The structure chunk that follows the last item, as a point in time's
// header region would: an item's data never ends at the archive's end.
void EndArchive(Archive::Writer& target) {
  std::unique_ptr<Archive::FileWriter> chunk;
  ASSERT_TRUE(target.CreateChunk(chunk, 'h', Archive::OffsetSetter()).IsSuccess());
  PutBytes(*chunk, "end", 3);
  ASSERT_TRUE(chunk->Close().IsSuccess());
}

std::string MadeBy(Testing::TempDir* dir, const std::string& options) {
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_block_items.py";
  if (Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir->Path()) + options) != 0) return std::string();
  return dir->Path();
}

// make_block_items.py's folders, made once per program: the runs, and the
// two that inflate to 1 GiB.
const std::string& Items() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string path = MadeBy(dir, "");
  return path;
}

const std::string& Bombs() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string path = MadeBy(dir, " --bombs");
  return path;
}

std::string FolderOf(const std::string& run) { return run.size() > 5 && run.substr(run.size() - 5) == "_bomb" ? Bombs() : Items(); }

long long NodeStartOf(const std::string& run) {
  std::istringstream in(Slurp(FolderOf(run) + "/manifest.txt"));
  std::string kind, name, fact;
  while (in >> kind >> name >> fact)
    if (kind == "run" && name == run) return std::stoll(fact.substr(2));
  ADD_FAILURE() << "no run " << run;
  return 0;
}

// A run as an archive, with its data reader.
struct OpenRun {
  explicit OpenRun(const std::string& name, bool strict = true)
      : file(Slurp(FolderOf(name) + "/" + name)), cache(&file, nullptr) {
    reader = std::make_unique<Archive::DataReaderByBlocks>(&cache, Archive::ComplexOffset(NodeStartOf(name), 0),
                                                            nullptr, strict);
  }
  Testing::MemoryFile file;
  Archive::CachedFile cache;
  std::unique_ptr<Archive::DataReaderByBlocks> reader;
};

// ---------------------------------------------------------------------------
// The edge cases, and crafted lists: each gives its code, and what reads
// before it is what it should be.

struct Case {
  const char* run;
  unsigned int code;  // the reader's error after the last chunk
  bool expect;        // the first chunk reads as run.expect
};

void CheckCases(const std::vector<Case>& cases) {
  ASSERT_FALSE(Items().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    OpenRun run(c.run);
    Common::Error end;
    const std::vector<Chunk> chunks = ReadAll(*run.reader, end);
    EXPECT_EQ(end.GetCode(), c.code) << end.GetText().size();
    if (c.expect) {
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks.front().id, FileBackup::kChunkData);
      EXPECT_TRUE(chunks.front().content == Slurp(Items() + "/" + c.run + ".expect"));
    }
  }
}

TEST(BlockItem, EdgeCasesReadAsTheirTableSays) {
  CheckCases({
      {"version2", File::kUnsupported, false},
      {"zeros10000", 0, true},
      {"at4096", 0, true},
      {"short100", 0, true},
      {"two_records", 0, true},
      {"nt_cut", File::kReadError, false},
      {"not_m", File::kCorrupted, false},
      {"times_short", File::kReadError, false},
      {"list_no_streams", 0, true},
      {"to_the_end", File::kInvalidUsage, false},
  });
}

TEST(BlockItem, CraftedListsAreDamageWithNoLargeAllocation) {
  CheckCases({
      {"hash_length", File::kCorrupted, false},
      {"hash_length_none", File::kCorrupted, false},
      {"block_count", File::kCorrupted, false},
      {"stream_count", File::kCorrupted, false},
      {"tail_bomb", File::kCorrupted, false},
      {"plain_bomb", File::kCorrupted, false},
      {"size_negative", File::kCorrupted, false},
      {"size_2_62", File::kCorrupted, false},
      {"offset_past", File::kCorrupted, false},
      {"offset_negative", File::kCorrupted, false},
      {"position_negative", File::kCorrupted, false},
      {"position_past", File::kCorrupted, false},
      {"nt_huge_record", File::kCorrupted, false},
      {"nt_huge_other", File::kCorrupted, false},
      {"nt_longer_than_stream", File::kCorrupted, false},
      {"nt_sparse_sized", File::kCorrupted, false},
      {"nt_sparse_outside", File::kCorrupted, false},
      {"nt_total", File::kCorrupted, false},
  });
  // Through the archive's way in, the same damage is the item's.
  Testing::MemoryFile file(Slurp(Items() + "/hash_length"));
  Common::Error error;
  EXPECT_FALSE(Archive::OpenFileStream(&file, BlockItem(NodeStartOf("hash_length")), nullptr, error, nullptr,
                                       kVersion52));
  EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
  EXPECT_TRUE(error.Contains(File::kCorrupted));
}

TEST(BlockItem, ACutNtTailKeepsWhatCameBeforeTheCut) {
  ASSERT_FALSE(Items().empty());
  OpenRun run("nt_cut");
  ASSERT_FALSE(run.reader->IsErrorPending());
  ASSERT_EQ(run.reader->Chunks().size(), 1u);
  Archive::NtStreamBlocksReader nt(run.reader.get(), run.reader->Chunks().front());
  EXPECT_EQ(nt.PeekError().GetCode(), File::kReadError);
  EXPECT_EQ(nt.Size(), 24);
  std::string got(100, '\0');
  unsigned long n = 0;
  nt.Read(got.data(), 100, n);
  EXPECT_EQ(got.substr(0, n), Slurp(Items() + "/nt_cut.expect"));
}

class Events final : public Archive::ItemRestorerCallback {
 public:
  void EndProcessItem(const Common::Error& error) override { seen.push_back(error.GetCode()); }
  std::vector<unsigned int> seen;
};

TEST(BlockItem, HeadersOnlySkipsPlainChunksAndTails) {
  ASSERT_FALSE(Items().empty());
  Testing::MemoryFile file(Slurp(Items() + "/mixed"));
  Archive::CachedFile cache(&file, nullptr);
  for (bool headersOnly : {true, false}) {
    SCOPED_TRACE(headersOnly);
    std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(0, 0));
    ASSERT_TRUE(reader);
    std::list<Archive::ChunkData> chunks;
    ASSERT_TRUE(Archive::ReadBlockItem(reader.get(), chunks, headersOnly, false).IsSuccess());
    std::vector<int> ids;
    for (const Archive::ChunkData& c : chunks) ids.push_back(c.id);
    if (headersOnly) {
      EXPECT_EQ(ids, (std::vector<int>{4}));
      EXPECT_TRUE(chunks.front().bytes.empty());
      EXPECT_EQ(chunks.front().streams.at({}).length, 7);
    } else {
      EXPECT_EQ(ids, (std::vector<int>{1, 4, 5}));
      auto it = std::next(chunks.begin());
      EXPECT_EQ(std::string(it->bytes.begin(), it->bytes.end()), "tailbytes");
    }
    cache.ReturnStream(std::move(reader));
  }
  // Read as an item: the list's stream reads as zeros, the times are kept,
  // and the callback hears before the first chunk, again after a rewind.
  OpenRun run("mixed");
  Events events;
  run.reader->SetItemRestorerCallback(&events);
  for (int pass = 0; pass < 2; ++pass) {
    Common::Error end;
    const std::vector<Chunk> chunks = ReadAll(*run.reader, end);
    EXPECT_TRUE(end.IsSuccess());
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].content, std::string(7, '\0'));
    EXPECT_EQ(run.reader->GetFileTimes()[0], 1111);
    EXPECT_EQ(run.reader->GetFileTimes()[1], 2222);
    EXPECT_EQ(events.seen, std::vector<unsigned int>(static_cast<std::size_t>(pass + 1), 0u));
    run.reader->Rewind();
  }
  // A reader that could not read its item never tells the callback.
  OpenRun failed("version2");
  Events none;
  failed.reader->SetItemRestorerCallback(&none);
  char ignored = 0;
  EXPECT_EQ(failed.reader->NextChunk(ignored), nullptr);
  EXPECT_TRUE(none.seen.empty());
  // Without a node start first: 0x4001F.
  std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(0, 0));
  std::list<Archive::ChunkData> chunks;
  char id = 0;
  delete reader->NextChunk(id);
  EXPECT_EQ(Archive::ReadBlockItem(reader.get(), chunks, false, false).GetCode(), File::kInvalidUsage);
}

// ---------------------------------------------------------------------------
// Real files, written at run time.

class RealFiles : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"head", "truncate", "dd", "cp", "cmp"}), "");
    s_dir = new Testing::TempDir();
    const std::string recipe =
        "set -e; cd " + Quote(s_dir->Path()) + "; "
        "head -c 1048576 /dev/zero > zeros; "
        "head -c 3145728 /dev/urandom > random; "
        "head -c 524288 /dev/urandom > hole; truncate -s 1572864 hole; head -c 524288 /dev/urandom >> hole; "
        "head -c 262144 /dev/urandom > block; "
        "head -c 262145 /dev/urandom > blockplus; "
        "cp random random2; head -c 4096 /dev/urandom | dd of=random2 bs=4096 seek=320 conv=notrunc status=none";
    ASSERT_EQ(Testing::RunShell(recipe), 0);
    s_archive = new Testing::MemoryFile();
    {
      auto writer = Archive::CreateAsyncWriter(s_archive, nullptr, 4);
      for (const char* name : kFirst) BackUp(*writer, 0, FileBackup::kChunkData, Slurp(s_dir->Join(name)), {}, nullptr, s_nodes[name]);
      EndArchive(*writer);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    }
    // The second version against the first one's list, as the appending
    // engine reads it: headers only.
    const long long begin = static_cast<long long>(s_archive->Data().size());
    std::list<Archive::ChunkData> previous;
    {
      Archive::CachedFile cache(s_archive, nullptr);
      std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(*s_nodes["random"], 0));
      ASSERT_TRUE(Archive::ReadBlockItem(reader.get(), previous, true, false).IsSuccess());
      cache.ReturnStream(std::move(reader));
    }
    ASSERT_EQ(previous.size(), 1u);
    s_previousBlocks = previous.front().streams.at({}).blocks;
    s_sizeBefore = begin;
    {
      auto writer = Archive::CreateAsyncWriter(s_archive, nullptr, 4);
      BackUp(*writer, begin, FileBackup::kChunkData, Slurp(s_dir->Join("random2")), std::move(previous), nullptr,
             s_nodes["random2"]);
      EndArchive(*writer);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    }
  }
  static void TearDownTestSuite() {
    delete s_archive;
    s_archive = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }

  static constexpr const char* kFirst[] = {"zeros", "random", "hole", "block", "blockplus"};
  static Testing::TempDir* s_dir;
  static Testing::MemoryFile* s_archive;
  static std::map<std::string, std::unique_ptr<long long>> s_nodes;
  static std::map<long long, Archive::BlockInfo> s_previousBlocks;
  static long long s_sizeBefore;

  static bool SameAs(const std::string& bytes, const std::string& name) {
    const std::string out = s_dir->Join("read-back");
    Spit(out, bytes);
    return Testing::RunShell("cmp " + Quote(out) + " " + Quote(s_dir->Join(name))) == 0;
  }
};

Testing::TempDir* RealFiles::s_dir = nullptr;
Testing::MemoryFile* RealFiles::s_archive = nullptr;
std::map<std::string, std::unique_ptr<long long>> RealFiles::s_nodes;
std::map<long long, Archive::BlockInfo> RealFiles::s_previousBlocks;
long long RealFiles::s_sizeBefore = 0;

TEST_F(RealFiles, EachFileReadsBackEqualThroughBothWays) {
  Archive::CachedFile cache(s_archive, nullptr);
  for (const char* name : {"zeros", "random", "hole", "block", "blockplus", "random2"}) {
    SCOPED_TRACE(name);
    const long long node = *s_nodes[name];
    Archive::DataReaderByBlocks reader(&cache, Archive::ComplexOffset(node, 0), nullptr, true);
    ASSERT_FALSE(reader.IsErrorPending()) << reader.PeekError().GetCode();
    Common::Error end;
    const std::vector<Chunk> chunks = ReadAll(reader, end);
    EXPECT_TRUE(end.IsSuccess()) << std::hex << end.GetCode();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].id, FileBackup::kChunkData);
    EXPECT_TRUE(SameAs(chunks[0].content, name));

    const long long size = static_cast<long long>(Slurp(s_dir->Join(name)).size());
    Common::Error error;
    std::unique_ptr<ri_file> stream =
        Archive::OpenFileStream(s_archive, BlockItem(node, false, size), nullptr, error, nullptr, kVersion52);
    ASSERT_TRUE(stream) << std::hex << error.GetCode();
    EXPECT_TRUE(SameAs(ReadRest(*stream, 65537), name));
    EXPECT_FALSE(stream->IsErrorPending());
  }
}

TEST_F(RealFiles, TheSecondVersionKeepsItsUnchangedBlocksAndReadsAcrossThem) {
  Archive::CachedFile cache(s_archive, nullptr);
  std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(*s_nodes["random2"], 0));
  std::list<Archive::ChunkData> chunks;
  ASSERT_TRUE(Archive::ReadBlockItem(reader.get(), chunks, true, false).IsSuccess());
  cache.ReturnStream(std::move(reader));
  const auto& blocks = chunks.front().streams.at({}).blocks;
  ASSERT_EQ(blocks.size(), 12u);
  for (const auto& [offset, block] : blocks) {
    SCOPED_TRACE(offset);
    if (offset == 1310720) {  // the block dd changed
      EXPECT_GE(block.position, s_sizeBefore);
    } else {
      EXPECT_EQ(block.position, s_previousBlocks.at(offset).position);
    }
  }
  // Seeks forward and back, across old and new blocks.
  const std::string source = Slurp(s_dir->Join("random2"));
  Archive::DataReaderByBlocks item(&cache, Archive::ComplexOffset(*s_nodes["random2"], 0), nullptr, true);
  char id = 0;
  std::unique_ptr<ri_file> data(item.NextChunk(id));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Size(), static_cast<long long>(source.size()));
  for (long long at : {1310000LL, 0LL, 3145000LL, 1048570LL, 262143LL, 3145728LL}) {
    SCOPED_TRACE(at);
    data->Seek(at);
    std::string got(5000, '\0');
    unsigned long n = 0;
    data->Read(got.data(), 5000, n);
    EXPECT_EQ(got.substr(0, n), source.substr(static_cast<std::size_t>(at), 5000));
  }
  EXPECT_FALSE(data->IsErrorPending());
}

// ---------------------------------------------------------------------------
// NT backup streams built by python3, stored by blocks and rebuilt.

TEST(NtBlocks, StreamsRebuildByteForByteAndDecodeAsTheirRecords) {
  ASSERT_FALSE(Items().empty());
  for (const char* name : {"nt_data", "nt_sparse", "nt_order", "nt_bare"}) {
    SCOPED_TRACE(name);
    const std::string source = Slurp(Items() + "/" + name + ".stream");
    Testing::MemoryFile archive;
    std::unique_ptr<long long> node;
    {
      auto writer = Archive::CreateAsyncWriter(&archive, nullptr, 4);
      BackUp(*writer, 0, FileBackup::kChunkWin32Stream, source, {}, nullptr, node);
      EndArchive(*writer);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    }
    Archive::CachedFile cache(&archive, nullptr);
    Archive::DataReaderByBlocks reader(&cache, Archive::ComplexOffset(*node, 0), nullptr, true);
    ASSERT_FALSE(reader.IsErrorPending());
    ASSERT_EQ(reader.Chunks().size(), 1u);
    EXPECT_FALSE(reader.Chunks().front().streams.empty());
    char id = 0;
    std::unique_ptr<ri_file> nt(reader.NextChunk(id));
    ASSERT_TRUE(nt);
    EXPECT_EQ(id, FileBackup::kChunkWin32Stream);
    EXPECT_EQ(nt->Size(), static_cast<long long>(source.size()));
    const std::string rebuilt = ReadRest(*nt, 7777);
    EXPECT_FALSE(nt->IsErrorPending());
    Spit(Items() + "/" + name + ".rebuilt", rebuilt);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(Items() + "/" + name + ".rebuilt") + " " +
                                Quote(Items() + "/" + name + ".stream")),
              0);

    std::vector<Testing::Win32Record> records;
    std::string why;
    ASSERT_TRUE(Testing::DecodeWin32Stream(rebuilt, records, &why)) << why;
    if (std::string(name) == "nt_data") {
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].data.size(), 300000u);
      EXPECT_EQ(records[1].header.id, 4u);
      EXPECT_EQ(records[1].name, u"ström:ünï");
      EXPECT_EQ(records[1].data.size(), 70000u);
      EXPECT_EQ(records[2].header.id, 3u);
      EXPECT_EQ(records[2].data.size(), 100u);
    } else if (std::string(name) == "nt_order") {
      // The unnamed stream's body did not go on into the stream before it.
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].header.id, 4u);
      EXPECT_EQ(records[1].header.id, 1u);
      EXPECT_EQ(records[1].data.size(), 300000u);
      const auto& streams = reader.Chunks().front().streams;
      EXPECT_EQ(streams.at({}).length, 300000);
      EXPECT_EQ(streams.size(), 2u);
    } else if (std::string(name) == "nt_bare") {
      // The blocks are the unnamed stream's; the empty one past its data
      // keeps the file's length.
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].offset, 0u);
      EXPECT_EQ(records[1].offset, 65536u);
      EXPECT_EQ(records[2].offset, 1048576u);
      EXPECT_TRUE(records[2].data.empty());
      EXPECT_EQ(reader.Chunks().front().streams.at({}).length, 65536 + 3000);
    } else {
      ASSERT_EQ(records.size(), 4u);
      EXPECT_NE(records[0].header.attributes & FileBackup::kWin32StreamAttributeSparse, 0u);
      EXPECT_EQ(records[1].offset, 0u);
      EXPECT_EQ(records[2].offset, 65536u);
      EXPECT_EQ(records[3].header.id, 3u);
      EXPECT_EQ(Testing::StreamContent(records, 0).size(), 65536u + 3000u);
    }
    // Reads that start inside a header and run into data, and back.
    for (long long at : {0LL, 10LL, 19LL, 20LL, 300010LL, 300019LL, 300040LL, 8100LL, 5030LL, 50LL}) {
      if (at >= static_cast<long long>(source.size())) continue;
      SCOPED_TRACE(at);
      nt->Seek(at);
      std::string got(100, '\0');
      unsigned long n = 0;
      nt->Read(got.data(), 100, n);
      EXPECT_EQ(got.substr(0, n), source.substr(static_cast<std::size_t>(at), 100));
    }
  }
}

// ---------------------------------------------------------------------------
// Deduplicated blocks.

class BlockDedup : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    s_store = new Testing::MemoryDedupStore();
    s_archive = new Testing::MemoryFile();
    std::string data;
    // 20 blocks of bytes that differ block by block; the last one short.
    for (unsigned i = 0; i < 19 * 262144 + 1000; ++i)
      data.push_back(static_cast<char>(((i * 2654435761u) >> 13 ^ i >> 18) | 1));
    s_data = new std::string(std::move(data));
    auto writer = Archive::CreateAsyncWriter(s_archive, nullptr, 4);
    BackUp(*writer, 0, FileBackup::kChunkData, *s_data, {}, s_store, s_node);
    EndArchive(*writer);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  static void TearDownTestSuite() {
    delete s_archive;
    delete s_store;
    delete s_data;
  }

  // The data chunk of the item, read through a processor over `factory`
  // (none: a processor without one).
  struct Opened {
    Opened(RaderidaVedavid::RemoteDedupFactory* factory, bool strict)
        : processor(Archive::CreateHashToDataProcessor(Archive::kArchiveHashWorkers)) {
      if (factory) processor->SetDedupFactory(*factory);
      reader = Archive::OpenFileReader(s_archive, BlockItem(*s_node, true), nullptr, error, processor.get(),
                                       kVersion52, strict);
      if (!reader) return;
      char id = 0;
      data.reset(reader->NextChunk(id));
    }
    std::unique_ptr<Archive::HashToDataProcessor> processor;
    Common::Error error;
    std::unique_ptr<file_backup_reader> reader;
    std::unique_ptr<ri_file> data;
  };

  static Testing::MemoryDedupStore* s_store;
  static Testing::MemoryFile* s_archive;
  static std::string* s_data;
  static std::unique_ptr<long long> s_node;
};

Testing::MemoryDedupStore* BlockDedup::s_store = nullptr;
Testing::MemoryFile* BlockDedup::s_archive = nullptr;
std::string* BlockDedup::s_data = nullptr;
std::unique_ptr<long long> BlockDedup::s_node;

TEST_F(BlockDedup, PackedAndUnpackedItemsReadBackAndSeeksBackRestartTheQueue) {
  ASSERT_EQ(s_store->Size(), 20u);
  for (bool unpacked : {false, true}) {
    SCOPED_TRACE(unpacked);
    s_store->deliverUnpacked = unpacked;
    Opened opened(s_store, true);
    ASSERT_TRUE(opened.data) << std::hex << opened.error.GetCode();
    EXPECT_TRUE(ReadRest(*opened.data, 100003) == *s_data);
    EXPECT_FALSE(opened.data->IsErrorPending());
    // A seek back asks for a hash out of the queue's order: the lookup
    // starts again at that block.
    for (long long at : {15LL * 262144 + 7, 2LL * 262144 + 5, 19LL * 262144, 0LL}) {
      SCOPED_TRACE(at);
      opened.data->Seek(at);
      std::string got(3000, '\0');
      unsigned long n = 0;
      opened.data->Read(got.data(), 3000, n);
      EXPECT_EQ(got.substr(0, n), s_data->substr(static_cast<std::size_t>(at), 3000));
      EXPECT_FALSE(opened.data->IsErrorPending());
    }
  }
  s_store->deliverUnpacked = false;
}

TEST_F(BlockDedup, AnUnresolvableHashIsZerosOrAReadError) {
  for (bool empty : {true, false}) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::to_string(empty) + "/" + std::to_string(strict));
      Testing::MemoryDedupStore other;  // holds none of the item's blocks
      other.emptyForUnknown = empty;
      Opened opened(&other, strict);
      ASSERT_TRUE(opened.data) << std::hex << opened.error.GetCode();
      const std::string got = ReadRest(*opened.data, 100003);
      if (strict) {
        EXPECT_EQ(opened.data->PeekError().GetCode(), File::kReadError);
      } else {
        EXPECT_FALSE(opened.data->IsErrorPending());
        EXPECT_TRUE(got == std::string(s_data->size(), '\0'));
      }
    }
  }
  // Without a store to ask, nothing can fetch the blocks.
  Opened none(nullptr, false);
  ASSERT_TRUE(none.data);
  std::string got(10, '\0');
  unsigned long n = 0;
  none.data->Read(got.data(), 10, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(none.data->PeekError().GetCode(), File::kReadError);
  EXPECT_TRUE(none.data->PeekError().Contains(Archive::kItemDataUnavailable));
}

TEST_F(BlockDedup, APackedItemBeyondABlockIsDamage) {
  // The item's first block, as the store is asked for it.
  Crypto::Hash first;
  {
    Archive::CachedFile cache(s_archive, nullptr);
    std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(*s_node, 0));
    std::list<Archive::ChunkData> chunks;
    ASSERT_TRUE(Archive::ReadBlockItem(reader.get(), chunks, true, false).IsSuccess());
    cache.ReturnStream(std::move(reader));
    first = chunks.front().streams.at({}).blocks.begin()->second.hash;
  }
  // A store whose item under that digest inflates to more than a block.
  Testing::MemoryDedupStore big;
  big.emptyForUnknown = true;  // the other blocks: none, read as zeros
  RaderidaVedavid::ItemList items;
  auto item = std::make_shared<RaderidaVedavid::Item>();
  item->hash = first;
  const std::string bytes(300000, 'b');
  item->data.Append(bytes.data(), bytes.size());
  items.push_back(item);
  ASSERT_TRUE(big.Put(items).IsSuccess());
  Opened opened(&big, false);
  ASSERT_TRUE(opened.data);
  std::string got(100, '\0');
  unsigned long n = 0;
  opened.data->Read(got.data(), 100, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(opened.data->PeekError().GetCode(), File::kCorrupted);
  EXPECT_TRUE(opened.data->PeekError().Contains(Archive::kZlibFailed));
}

TEST_F(BlockDedup, EightReadersOfOneSharedPackedItemInflateItOnce) {
  Testing::MemoryDedupStore shared;
  shared.shareItems = true;
  // The store holds the blocks the item names.
  {
    Testing::MemoryFile scratch;
    std::unique_ptr<long long> node;
    auto writer = Archive::CreateAsyncWriter(&scratch, nullptr, 4);
    BackUp(*writer, 0, FileBackup::kChunkData, *s_data, {}, &shared, node);
    EndArchive(*writer);
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
  }
  std::vector<std::unique_ptr<Opened>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<Opened>(&shared, true));
    ASSERT_TRUE(readers.back()->data);
  }
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = ReadRest(*readers[static_cast<std::size_t>(i)]->data, 65536); });
  for (std::thread& t : threads) t.join();
  // A second inflation would inflate inflated bytes, and fail.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(readers[static_cast<std::size_t>(i)]->data->IsErrorPending());
    EXPECT_TRUE(results[static_cast<std::size_t>(i)] == *s_data);
  }
}

}  // namespace block_reader_test
