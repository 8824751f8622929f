#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/block_reader.h"
#include "archive/data_reader.h"
#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/legacy_reader.h"
#include "archive/nt_stream_merger.h"
#include "archive/read_cache.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/crypt/file_crypt.h"
#include "backup/crypt/genkey.h"
#include "common/endian.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "read_test_util.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace data_reader_test {

using Archive::BackupReaderWrapper;
using Archive::MakeVersion;
using ArchiveTest::Quote;
using ArchiveTest::ReadRest;
using ArchiveTest::Slurp;

const unsigned long long kVersion52 = MakeVersion(5, 2);

// "kind name key=value ..." lines of a manifest.
std::map<std::string, std::string> FactIn(const std::string& manifest, const std::string& kind,
                                          const std::string& name) {
  std::istringstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string k, n, word;
    words >> k >> n;
    if (k != kind || n != name) continue;
    std::map<std::string, std::string> values;
    while (words >> word) {
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return values;
  }
  ADD_FAILURE() << "no fact " << kind << " " << name;
  return {};
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// make_item_runs.py's folder, made once per program; empty when it failed.
const std::string& Runs() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string path = [] {
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_item_runs.py";
    if (Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir->Path())) != 0) return std::string();
    return dir->Path();
  }();
  return path;
}

std::string RunBytes(const std::string& name) { return Slurp(Runs() + "/" + name); }

std::shared_ptr<Archive::Header::Item> ItemAt(long long offset, long long size = 0, long long unpacked = 0) {
  auto data = std::make_shared<Archive::Header::ItemData>(static_cast<file_type>(0));
  data->offset = offset;
  data->unpackedOffset = unpacked;
  data->size = size;
  data->sizeOnDisk = size;
  return std::make_shared<Archive::Header::Item>(data);
}

struct Chunk {
  char id;
  std::string content;
};

std::vector<Chunk> ReadAll(file_backup_reader& reader, Common::Error& end) {
  std::vector<Chunk> out;
  for (;;) {
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
    if (!chunk) break;
    out.push_back({id, ReadRest(*chunk)});
  }
  end = reader.GetError();
  return out;
}

std::vector<int> Ids(const std::vector<Chunk>& chunks) {
  std::vector<int> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

// A run as the archive file, opened as one item at its start.
struct Opened {
  explicit Opened(const std::string& run, Archive::HashToDataProcessor* processor = nullptr, bool strict = true)
      : file(run) {
    opened = Archive::OpenFileReader(&file, ItemAt(0), nullptr, error, processor, kVersion52, strict);
  }
  BackupReaderWrapper* Wrapper() const { return static_cast<BackupReaderWrapper*>(opened.get()); }
  Archive::DataReader* Reader() const { return Wrapper()->GetDataReader(); }
  Testing::MemoryFile file;
  Common::Error error;
  std::unique_ptr<file_backup_reader> opened;
};

TEST(ItemData, PlainChunksComeInOrderAndAgainAfterRewind) {
  ASSERT_FALSE(Runs().empty());
  const auto fact = FactIn(RunBytes("manifest.txt"), "run", "plain");
  Opened o(RunBytes("plain"));
  ASSERT_TRUE(o.opened) << o.error.GetCode();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Common::Error end;
    const std::vector<Chunk> chunks = ReadAll(*o.opened, end);
    EXPECT_TRUE(end.IsSuccess()) << end.GetCode();
    ASSERT_EQ(Ids(chunks), (std::vector<int>{1, 5, 6, 4}));
    EXPECT_EQ(chunks[0].content, Unhex(fact.at("dos")));
    EXPECT_EQ(chunks[1].content.size(), 16u);
    EXPECT_EQ(chunks[2].content, Unhex(fact.at("posix")));
    EXPECT_EQ(chunks[3].content, Unhex(fact.at("data")));
    const auto times = o.Reader()->GetFileTimes();
    EXPECT_EQ(times[0], std::stoll(fact.at("t0")));
    EXPECT_EQ(times[1], std::stoll(fact.at("t1")));
    o.Reader()->Rewind();
  }
  // The times chunk is the reader's copy in memory.
  char id = 0;
  std::unique_ptr<ri_file> dos(o.opened->NextChunk(id));
  std::unique_ptr<ri_file> times;
  dos.reset();
  times.reset(o.opened->NextChunk(id));
  EXPECT_EQ(id, 5);
  EXPECT_TRUE(dynamic_cast<buf_ifile<unsigned char>*>(times.get()));
}

TEST(ItemData, InodeFlagsAreKeptAndTheirChunkStillReadsWhole) {
  ASSERT_FALSE(Runs().empty());
  Opened o(RunBytes("flags"));
  ASSERT_TRUE(o.opened);
  EXPECT_EQ(o.Reader()->GetInodeFlags(), 0u);
  Common::Error end;
  const std::vector<Chunk> chunks = ReadAll(*o.opened, end);
  EXPECT_TRUE(end.IsSuccess());
  ASSERT_EQ(Ids(chunks), (std::vector<int>{8, 4}));
  EXPECT_EQ(chunks[0].content, std::string("\x00\x00\x08\x00", 4));
  EXPECT_EQ(o.Reader()->GetInodeFlags(), 0x80000u);
}

TEST(ItemData, DamagedRunsEndWithTheirError) {
  ASSERT_FALSE(Runs().empty());
  {
    Opened o(RunBytes("not_f"));
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(o.error.GetCode(), Archive::kItemDataUnavailable);
    EXPECT_EQ(o.error.GetSuberror().GetCode(), File::kCorrupted);
    Testing::MemoryFile file(RunBytes("not_f"));
    Common::Error error;
    EXPECT_FALSE(Archive::OpenFileStream(&file, ItemAt(0, 5000), nullptr, error, nullptr, kVersion52));
    EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kCorrupted);
  }
  // A file whose data fails: every call after the failure gives nothing
  // until the error is taken.
  {
    Testing::MemoryFile file(RunBytes("bad_data"));
    Common::Error error;
    std::unique_ptr<ri_file> stream =
        Archive::OpenFileStream(&file, ItemAt(0, 5000), nullptr, error, nullptr, kVersion52);
    ASSERT_TRUE(stream) << error.GetCode();
    ReadRest(*stream);
    EXPECT_EQ(stream->PeekError().GetCode(), File::kCorrupted);
    std::string piece(10, '\0');
    unsigned long got = 1;
    stream->Read(piece.data(), 10, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(stream->Seek(0), 0);
    EXPECT_EQ(stream->Size(), 0);
    EXPECT_EQ(stream->GetError().GetCode(), File::kCorrupted);
  }
  // An item whose data offset lies past the archive's end.
  {
    Testing::MemoryFile file(RunBytes("plain"));
    Common::Error error;
    EXPECT_FALSE(Archive::OpenFileReader(&file, ItemAt(1 << 20), nullptr, error, nullptr, kVersion52, true));
    EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
    EXPECT_TRUE(error.Contains(File::kCorrupted));
  }
  struct Case {
    const char* run;
    std::vector<int> before;
    unsigned int code;
  };
  const Case cases[] = {
      {"short_times", {}, File::kEof},
      {"bad_times", {}, File::kCorrupted},
      // The data chunk is handed out; its damage shows at its end, and the
      // next call ends the item with it.
      {"bad_data", {1, 4}, File::kCorrupted},
      {"k_data", {}, File::kRestoreError},
      {"k_bad", {}, File::kCorrupted},
  };
  Archive::HashToDataProcessorImpl processor(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    Opened o(RunBytes(c.run), &processor);
    ASSERT_TRUE(o.opened) << o.error.GetCode();
    Common::Error end;
    EXPECT_EQ(Ids(ReadAll(*o.opened, end)), c.before);
    EXPECT_TRUE(end.Contains(c.code)) << end.GetCode();
    // The failure moved out of the data reader; nothing is left behind in it.
    EXPECT_FALSE(o.Reader()->IsErrorPending());
  }
}

// Serves streams from a map by digest, as a deduplicating store would.
class MapDedup : public Deduplication::FileRestoreDedupCallback {
 public:
  std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) override {
    auto it = streams.find(std::string(hash.digest.begin(), hash.digest.end()));
    if (it == streams.end()) return nullptr;
    return std::make_unique<Testing::MemoryFile>(it->second);
  }
  std::map<std::string, std::string> streams;
};

class CountingItemCallback : public Archive::ItemRestorerCallback {
 public:
  void EndProcessItem(const Common::Error& error) override {
    ++ends;
    last = error;
  }
  int ends = 0;
  Common::Error last;
};

struct Dedup {
  explicit Dedup(bool withData = true) {
    if (withData) store.streams[Unhex(FactIn(RunBytes("manifest.txt"), "hash", "k").at("md5"))] = RunBytes("k.data");
    processor.SetFileRestoreDedupCallback(store);
  }
  MapDedup store;
  Archive::HashToDataProcessorImpl processor{2};
};

std::string WriteOut(const std::string& path, ri_file& stream) {
  const std::string bytes = ReadRest(stream, 65536);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot write " + path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return bytes;
}

TEST(ItemData, AHashChunkAndItsServiceStreamReadAsTheWholeNTStream) {
  ASSERT_FALSE(Runs().empty());
  ASSERT_EQ(Testing::MissingPrograms({"cmp"}), "");
  Dedup dedup;
  Opened o(RunBytes("k_service"), &dedup.processor);
  ASSERT_TRUE(o.opened);
  CountingItemCallback callback;
  o.Reader()->SetItemRestorerCallback(&callback);
  char id = 0;
  std::unique_ptr<ri_file> dos(o.opened->NextChunk(id));
  EXPECT_EQ(id, 1);
  dos.reset();
  std::unique_ptr<ri_file> merged(o.opened->NextChunk(id));
  ASSERT_TRUE(merged);
  EXPECT_EQ(id, 2);
  auto* merger = dynamic_cast<Archive::NTStreamMerger*>(merged.get());
  ASSERT_TRUE(merger);
  EXPECT_TRUE(merger->HasServiceStream());
  const long long serviceSize = static_cast<long long>(RunBytes("k.service").size());
  EXPECT_EQ(merged->Size(), static_cast<long long>(RunBytes("k.merged").size()));
  EXPECT_EQ(callback.ends, 0);
  // The service part still comes from the archive; the data part begins
  // with the first byte past it, and only then is the archive free.
  std::string head(static_cast<std::size_t>(serviceSize), '\0');
  unsigned long got = 0;
  merged->Read(head.data(), static_cast<unsigned long>(head.size()), got);
  EXPECT_EQ(got, head.size());
  EXPECT_EQ(callback.ends, 0);
  merged->Seek(0);
  Testing::TempDir dir;
  const std::string bytes = WriteOut(dir.Join("merged"), *merged);
  EXPECT_EQ(callback.ends, 1);
  EXPECT_TRUE(callback.last.IsSuccess());
  EXPECT_TRUE(merged->GetError().IsSuccess());
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(dir.Join("merged")) + " " + Quote(Runs() + "/k.merged")), 0);
  // The merger read the archive no more once the data part began.
  merged->Seek(10);
  merged->Read(head.data(), 10, got);
  EXPECT_EQ(merged->PeekError().GetCode(), File::kReadError);
  merged.reset();
  EXPECT_FALSE(std::unique_ptr<ri_file>(o.opened->NextChunk(id)));
  EXPECT_TRUE(o.opened->GetError().IsSuccess());
  EXPECT_EQ(callback.ends, 1);
  EXPECT_EQ(dedup.processor.ItemCount(), 0u);
}

TEST(ItemData, AHashChunkAtTheEndGivesTheDataAlone) {
  ASSERT_FALSE(Runs().empty());
  Dedup dedup;
  Opened o(RunBytes("k_end"), &dedup.processor);
  ASSERT_TRUE(o.opened);
  {
    char id = 0;
    std::unique_ptr<ri_file> merged(o.opened->NextChunk(id));
    EXPECT_EQ(id, 2);
    auto* merger = dynamic_cast<Archive::NTStreamMerger*>(merged.get());
    ASSERT_TRUE(merger);
    EXPECT_FALSE(merger->HasServiceStream());
  }
  o.Reader()->Rewind();
  Common::Error end;
  std::vector<Chunk> chunks = ReadAll(*o.opened, end);
  EXPECT_TRUE(end.IsSuccess()) << end.GetCode();
  ASSERT_EQ(Ids(chunks), (std::vector<int>{2}));
  EXPECT_EQ(chunks[0].content, RunBytes("k.data"));
  EXPECT_EQ(dedup.processor.ItemCount(), 0u);
  // A long run of hash chunks is read without the stack growing; the last
  // one's merger is handed out (a processor that fetches nothing, leniently).
  Archive::HashToDataProcessorImpl idle(1);
  Opened many(RunBytes("k_many"), &idle, false);
  ASSERT_TRUE(many.opened);
  chunks = ReadAll(*many.opened, end);
  EXPECT_TRUE(end.IsSuccess()) << end.GetCode();
  ASSERT_EQ(Ids(chunks), (std::vector<int>{2}));
  EXPECT_EQ(chunks[0].content, RunBytes("k.service"));
  EXPECT_EQ(idle.ItemCount(), 0u);
}

TEST(ItemData, DataThatNoStoreHasFailsOnlyWhenStrict) {
  ASSERT_FALSE(Runs().empty());
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    Dedup dedup(false);
    Opened o(RunBytes("k_service"), &dedup.processor, strict);
    ASSERT_TRUE(o.opened);
    Common::Error end;
    const std::vector<Chunk> chunks = ReadAll(*o.opened, end);
    ASSERT_EQ(Ids(chunks), (std::vector<int>{1, 2}));
    EXPECT_TRUE(end.IsSuccess());
    // ReadAll stops at the merger's failure; what came is the service part.
    EXPECT_EQ(chunks[1].content, RunBytes("k.service"));
  }
  Dedup dedup(false);
  Opened o(RunBytes("k_end"), &dedup.processor, true);
  char id = 0;
  std::unique_ptr<ri_file> merged(o.opened->NextChunk(id));
  ASSERT_TRUE(merged);
  std::string out(10, '\0');
  unsigned long got = 0;
  merged->Read(out.data(), 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(merged->PeekError().GetCode(), File::kRestoreError);
  // With no processor at all nothing could serve the hash.
  Opened none(RunBytes("k_service"), nullptr);
  Common::Error end;
  EXPECT_EQ(Ids(ReadAll(*none.opened, end)), (std::vector<int>{1}));
  EXPECT_EQ(end.GetCode(), File::kRestoreError);
  EXPECT_EQ(end.GetSuberror().GetCode(), Archive::kItemDataUnavailable);
}

TEST(ItemData, ItemsStoredByBlocksGetTheBlockReaderAndAProcessorOnlyWhenDeduplicated) {
  ASSERT_FALSE(Runs().empty());
  Testing::MemoryFile file(RunBytes("plain"));
  auto processor = Archive::CreateHashToDataProcessor(1);
  for (bool deduplicated : {false, true}) {
    SCOPED_TRACE(deduplicated);
    auto item = ItemAt(0);
    item->GetData()->flags = Archive::Header::kFlagBackupedByBlocks;
    item->GetData()->deduplicated = deduplicated;
    Archive::CachedFile cache(&file, nullptr);
    std::unique_ptr<Archive::DataReader> reader =
        Archive::CreateDataReaderForItem(&cache, item, processor.get(), true);
    auto* blocks = dynamic_cast<Archive::DataReaderByBlocks*>(reader.get());
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(blocks->GetHashToDataProcessor(), deduplicated ? processor.get() : nullptr);
    // Plain chunks read as they are in this layout too.
    Common::Error end;
    EXPECT_EQ(Ids(ReadAll(*reader, end)), (std::vector<int>{1, 5, 6, 4}));
    EXPECT_TRUE(end.IsSuccess());
  }
}

// ---------------------------------------------------------------------------
// Archives of real files

struct Sources {
  Sources() {
    const std::string d = Quote(dir.Path());
    ok = Testing::RunShell("cd " + d +
                           " && truncate -s 0 empty && head -c 1 /dev/urandom >one"
                           " && head -c 4095 /dev/urandom >page && head -c 262145 /dev/urandom >blocks"
                           " && head -c 10485760 /dev/urandom >random && truncate -s 100M sparse"
                           " && printf middle | dd of=sparse bs=1 seek=50000000 conv=notrunc status=none") == 0;
    std::string args;
    for (const char* n : kNames) args += std::string(" ") + n + "=" + Quote(dir.Join(n));
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_file_archive.py";
    ok = ok && Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir.Join("out")) + " --items" + args) == 0;
    if (ok) manifest = Slurp(dir.Join("out/manifest.txt"));
    // The same files as zstd runs, the builder's own (frames of 256 KiB).
    ok = ok && Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir.Join("zstd")) + " --items --zstd" + args) == 0;
    if (ok) zstdManifest = Slurp(dir.Join("zstd/manifest.txt"));
  }
  static constexpr const char* kNames[] = {"empty", "one", "page", "blocks", "random", "sparse"};
  Testing::TempDir dir;
  bool ok = false;
  std::string manifest;
  std::string zstdManifest;
};

const Sources& TheSources() {
  static Sources* sources = new Sources();  // kept to the program's end
  return *sources;
}

std::shared_ptr<Archive::Header::Item> SourceItem(const std::string& manifest, const std::string& name, long long shift = 0) {
  const auto fact = FactIn(manifest, "item", name);
  return ItemAt(std::stoll(fact.at("offset")) + shift, std::stoll(fact.at("size")));
}

TEST(ItemFiles, EveryFileReadsBackEqualThroughTheDepository) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "truncate", "head", "dd", "cmp", "jq"}), "");
  const Sources& s = TheSources();
  ASSERT_TRUE(s.ok);
  // Deflate streams in a point of 5.2, zstd runs (item data over 160
  // bytes) in one of 5.3.
  for (const bool zstd : {false, true}) {
    SCOPED_TRACE(zstd ? "items-5.3" : "items-5.2");
    const std::string& manifest = zstd ? s.zstdManifest : s.manifest;
    Testing::MemoryFile archive(Slurp(s.dir.Join(zstd ? "zstd/items-5.3" : "out/items-5.2")));
    Common::Error error;
    Archive::Depository depository(&archive, error, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    ASSERT_TRUE(depository.IsValid());
    for (const char* name : Sources::kNames) {
      SCOPED_TRACE(name);
      auto item = SourceItem(manifest, name);
      std::unique_ptr<file_backup_reader> reader = depository.GetFileReader(item, error);
      ASSERT_TRUE(reader) << error.GetCode();
      std::vector<int> kinds;
      for (;;) {
        char id = 0;
        std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
        if (!chunk) break;
        kinds.push_back(id);
      }
      EXPECT_TRUE(reader->GetError().IsSuccess());
      EXPECT_EQ(kinds, (std::vector<int>{5, 6, 4}));
      const auto times = static_cast<BackupReaderWrapper*>(reader.get())->GetDataReader()->GetFileTimes();
      const std::string stored = Unhex(FactIn(manifest, "item", name).at("times"));
      EXPECT_EQ(times[0], static_cast<long long>(Common::LoadLE64(reinterpret_cast<const unsigned char*>(stored.data()))));

      std::unique_ptr<ri_file> stream = depository.OpenFile(item, error);
      ASSERT_TRUE(stream) << error.GetCode();
      EXPECT_EQ(stream->Size(), item->GetSize());
      const std::string out = s.dir.Join(std::string("out/") + name + ".read");
      WriteOut(out, *stream);
      EXPECT_TRUE(stream->GetError().IsSuccess());
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(out) + " " + Quote(s.dir.Join(name))), 0);
      std::remove(out.c_str());
    }
    // The independent decoder finds every chunk of it sound.
    const std::string items = s.dir.Join(zstd ? "zstd-items" : "items");
    EXPECT_EQ(Testing::Capture("mkdir -p " + Quote(items) + " && python3 " + Quote(ArchiveTest::Decoder()) + " " +
                               Quote(s.dir.Join(zstd ? "zstd/items-5.3" : "out/items-5.2")) + " --items " + Quote(items) +
                               " | jq -c '[.complete, .error]'; rm -rf " + Quote(items)),
              "[true,null]\n");
  }
}

long long Wpad(o_file& f, long long position) {
  backupmedia::write_padding_ioctl r;
  r.code = backupmedia::kIoctlWritePadding;
  r.position = position;
  f.IOCTL(r);
  return r.paddingWritten;
}

TEST(ItemFiles, AnEncryptedArchiveReadsWithItsKeyAndRefusesAnother) {
  const Sources& s = TheSources();
  ASSERT_TRUE(s.ok);
  const std::string plain = Slurp(s.dir.Join("out/items-5.2"));
  std::vector<unsigned char> key{Crypto::kKeyTypeAES};
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<unsigned char>(i * 7 + 1));
  std::vector<unsigned char> wrong = key;
  wrong.back() ^= 1;

  Testing::MemoryFile encrypted;
  long long shift = 0;
  {
    o_file* writer = &encrypted;
    ASSERT_TRUE(Crypto::WrapForEncryption(writer, key).IsSuccess());
    std::unique_ptr<o_file> owner(writer);
    shift = Wpad(*writer, 0);
    unsigned long done = 0;
    writer->Write(plain.data(), static_cast<unsigned long>(plain.size()), done);
    ASSERT_EQ(done, plain.size());
    finish_length_ioctl finish;
    finish.code = kIoctlFinishLength;
    writer->IOCTL(finish);
    ASSERT_TRUE(writer->GetError().IsSuccess());
  }
  ASSERT_GT(shift, 0);
  {
    // A key that only checks a password places no decryption layer.
    Testing::MemoryFile file(plain);
    Common::Error error;
    const std::vector<unsigned char> password{Crypto::kKeyTypePassword, 'p', 'w'};
    auto none = Archive::GetEncryptedWrapper(&file, &password, error);
    ASSERT_TRUE(none) << error.GetCode();
    EXPECT_FALSE(none->GetDecryptingFile());
    auto placed = Archive::GetEncryptedWrapper(&encrypted, &key, error);
    ASSERT_TRUE(placed) << error.GetCode();
    EXPECT_TRUE(placed->GetDecryptingFile());
    EXPECT_FALSE(Archive::GetEncryptedWrapper(&encrypted, nullptr, error)->GetDecryptingFile());
  }
  for (const char* name : {"empty", "one", "blocks"}) {
    SCOPED_TRACE(name);
    Common::Error error;
    std::unique_ptr<ri_file> stream =
        Archive::OpenFileStream(&encrypted, SourceItem(s.manifest, name, shift), &key, error, nullptr, kVersion52);
    ASSERT_TRUE(stream) << error.GetCode();
    EXPECT_EQ(ReadRest(*stream, 65536), Slurp(s.dir.Join(name)));
    EXPECT_TRUE(stream->GetError().IsSuccess());

    std::unique_ptr<file_backup_reader> refused =
        Archive::OpenFileReader(&encrypted, SourceItem(s.manifest, name, shift), &wrong, error, nullptr, kVersion52, true);
    EXPECT_FALSE(refused);
    EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
    EXPECT_FALSE(Archive::OpenFileStream(&encrypted, SourceItem(s.manifest, name, shift), &wrong, error, nullptr, kVersion52));
    EXPECT_TRUE(error.Failed());
  }
}

TEST(ItemFiles, AnOlderPointInTimeReadsThroughTheOlderCache) {
  const Sources& s = TheSources();
  ASSERT_TRUE(s.ok);
  Testing::MemoryFile archive(Slurp(s.dir.Join("out/items-3.5")));
  Common::Error error;
  Archive::Depository depository(&archive, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_TRUE(Archive::IsQM91FileArchive(depository.GetArchiveVersion()));
  Archive::PitImpl* pit = depository.GetPit(0, error);
  ASSERT_TRUE(pit);
  std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
  ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode() << " " << Common::WStringToUtf8(error.GetText());
  ASSERT_TRUE(root);
  ASSERT_NE(root->GetStore(), nullptr);
  std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(ArchiveTest::W(u"file0"));
  ASSERT_TRUE(item);
  std::unique_ptr<file_backup_reader> reader = depository.GetFileReader(item, error);
  ASSERT_TRUE(reader) << error.GetCode();
  EXPECT_TRUE(dynamic_cast<Archive::QM91CachedFile*>(static_cast<BackupReaderWrapper*>(reader.get())->GetCache()));
  Common::Error end;
  const std::vector<Chunk> chunks = ReadAll(*reader, end);
  EXPECT_TRUE(end.IsSuccess());
  ASSERT_EQ(Ids(chunks), (std::vector<int>{4}));
  EXPECT_EQ(chunks[0].content, "pit 0 data");
  std::unique_ptr<ri_file> stream = depository.OpenFile(item, error);
  ASSERT_TRUE(stream) << error.GetCode();
  EXPECT_EQ(ReadRest(*stream), "pit 0 data");
  // The same bytes read as the current generation are no item's data.
  EXPECT_FALSE(Archive::OpenFileReader(&archive, item, nullptr, error, nullptr, kVersion52, true));
  EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
}

}  // namespace data_reader_test
