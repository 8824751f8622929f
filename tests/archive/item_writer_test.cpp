// Writing the items of a walk: 'f' and the per-file stream of new and
// changed items, and the callback's abort, retry and skip when writing an
// item fails.

#include "archive/item_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/async_writer.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/offset_setter.h"
#include "archive_test_util.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/unix/posix_dir.h"
#include "testing/failing_allocation.h"
#include "testing/temp_dir.h"

namespace item_writer_test {

using Archive::Header::DataBaseTreeHolder;
using Archive::Header::Item;
using Archive::Header::Traverser;
using ArchiveTest::Quote;
using Common::WString;

std::string U8(const WString& text) { return Common::WStringToUtf8(text); }

// Run as each entry's backup begins, when set.
std::function<void()> g_onBackup;

// A local directory whose first `failures` backups of an entry fail.
class FailingBackupDir : public rio_dir_delegate {
 public:
  FailingBackupDir(const std::string& path, int* failures)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_failures(failures) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = U8(WString(name));
    return new FailingBackupDir(sub == "." ? m_path : m_path + "/" + sub, m_failures);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new FailingBackupDir(m_path + "/" + U8(WString(entry->FileName())), m_failures);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile && g_onBackup) g_onBackup();
    if (request.code == kIoctlBackupFile && *m_failures > 0) {
      --*m_failures;
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  int* m_failures;
};

class Callback : public Archive::BackupCallback {
 public:
  void SetFileName(const WString&) override {}
  void SetProgress(unsigned int, unsigned long long, unsigned long long) override {}
  int OnError(const i_dir::dir_and_ident& entry, const Common::Error& error) override {
    errors.push_back(error);
    std::unique_ptr<i_dir::iterator> it(entry.dir && entry.id ? entry.dir->GetIterator(entry.id) : nullptr);
    names.push_back(it && it->FileName() ? U8(WString(it->FileName())) : std::string());
    const int answer = answers.empty() ? 0 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
  void OnFileBackuped(const WString& path, long long) override { backuped.push_back(U8(path)); }
  std::vector<int> answers;
  std::vector<Common::Error> errors;
  std::vector<std::string> names;  // of the entries in errors
  std::vector<std::string> backuped;
};

class Store {
 public:
  Store() : m_store(new DataBaseTreeHolder()) {
    m_root = std::make_shared<Item>(static_cast<file_type>(137));
    m_store->InsertItem(WString(), m_root);
  }
  DataBaseTreeHolder* get() const { return m_store; }

 private:
  DataBaseTreeHolder* m_store;
  std::shared_ptr<Item> m_root;
};

// One walk of `root` into a memory archive.
struct Walk {
  Walk(DataBaseTreeHolder* store, const std::string& root, int* failures, Callback* callback, unsigned options = 0,
       Archive::Writer* over = nullptr)
      : source(root, failures),
        traverser(store, &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
        file(Common::CreateMemoryFile()),
        raw(file.get()),
        writer(&raw, static_cast<CompressionLevel>(6)),
        context(nullptr, callback, total),
        counter(nullptr),
        helper(over ? over : &writer, traverser, &context, &composer, 0, options, counter, nullptr, nullptr, nullptr) {}
  bool Go(Common::Error& error, const Archive::BackuperHelper::NodeHook& before = {}) {
    const bool ok = helper.ProcessTraverser({}, before, error);
    EXPECT_TRUE(writer.Flush(true).IsSuccess());
    return ok;
  }
  const unsigned char* Bytes() { return static_cast<const unsigned char*>(file->GetData()); }

  FailingBackupDir source;
  Traverser traverser;
  std::unique_ptr<Common::MemoryFile> file;
  Archive::RawFileWriter raw;
  Archive::WriterImpl writer;
  std::atomic<long long> total{0};
  Archive::BackupContext context;
  Archive::ProgressTextComposer composer;
  BackupProgressHelper counter;
  Archive::BackuperHelper helper;
};

// The name of the entry a backup request of `dir` is for (none for the
// directory itself).
std::string BackupRequestName(i_dir& dir, const ioctl_argument& request) {
  const auto& backup = static_cast<const ioctl_backup_file&>(request);
  std::unique_ptr<i_dir::iterator> it(backup.file ? dir.GetIterator(backup.file) : nullptr);
  dir.ClearError();
  return it && it->FileName() ? U8(WString(it->FileName())) : std::string();
}

// A local directory whose backups of the entries named in the counts fail
// with a read error (EIO) as many times as their counts say, from whatever
// thread; it counts the backups run off the thread that made it.
class FailingNamesDir : public rio_dir_delegate {
 public:
  struct Counts {
    std::map<std::string, std::atomic<int>> left;
    std::atomic<int> offThread{0};
    std::thread::id walk = std::this_thread::get_id();
    std::mutex lock;
    std::set<std::string> readOff;  // the names backed up off the walk's thread
    std::set<std::string> exhausting;  // whose backups throw std::bad_alloc, as a failed allocation does
  };
  FailingNamesDir(const std::string& path, Counts* counts)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_counts(counts) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = U8(WString(name));
    return new FailingNamesDir(sub == "." ? m_path : m_path + "/" + sub, m_counts);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new FailingNamesDir(m_path + "/" + U8(WString(entry->FileName())), m_counts);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile) {
      const std::string name = BackupRequestName(*this, request);
      if (std::this_thread::get_id() != m_counts->walk) {
        ++m_counts->offThread;
        const std::lock_guard<std::mutex> hold(m_counts->lock);
        m_counts->readOff.insert(name);
      }
      if (m_counts->exhausting.count(name) != 0) throw std::bad_alloc();
      const auto found = m_counts->left.find(name);
      if (found != m_counts->left.end() && found->second.fetch_sub(1) > 0) {
        SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(EIO));
        return;
      }
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  Counts* m_counts;
};

// One walk of `root` through the asynchronous writer, as a backup runs it.
struct AsyncWalk {
  AsyncWalk(DataBaseTreeHolder* store, const std::string& root, FailingNamesDir::Counts* counts, Callback* callback)
      : source(root, counts),
        traverser(store, &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
        file(Common::CreateMemoryFile()),
        writer(Archive::CreateAsyncWriter(file.get(), nullptr, static_cast<CompressionLevel>(6))),
        context(nullptr, callback, total),
        counter(nullptr),
        helper(writer.get(), traverser, &context, &composer, 0, 0, counter, nullptr, nullptr, nullptr) {}
  std::string Save(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(file->GetData()), static_cast<std::streamsize>(file->Size()));
    return path;
  }

  FailingNamesDir source;
  Traverser traverser;
  std::unique_ptr<Common::MemoryFile> file;
  std::unique_ptr<Archive::Writer> writer;
  std::atomic<long long> total{0};
  Archive::BackupContext context;
  Archive::ProgressTextComposer composer;
  BackupProgressHelper counter;
  Archive::BackuperHelper helper;  // last: it waits for its readers before the writer goes
};

// Four processors, whatever the machine, while it lives.
struct FourProcessors {
  FourProcessors() { Common::SetProcessorCountForTesting(4); }
  ~FourProcessors() { Common::SetProcessorCountForTesting(0); }
  FourProcessors(const FourProcessors&) = delete;
  FourProcessors& operator=(const FourProcessors&) = delete;
};

class ItemWriting : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "printf"}), "");
    root = temp.Join("src");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(root + "/d") + " && printf abcd > " + Quote(root + "/d/g")), 0);
  }
  std::shared_ptr<Item> Get(const std::string& path, DataBaseTreeHolder* store) {
    return store->Get(Common::Utf8ToWString(root + path));
  }
  Testing::TempDir temp;
  std::string root;
};

TEST_F(ItemWriting, AbortWrapsTheErrorAndRetryWritesTheNodeAgain) {
  for (const unsigned options : {0u, Archive::kOptionByBlocks}) {
  SCOPED_TRACE(options);
  {
    Store store;
    int failures = 1;
    Callback callback;  // answers 0
    Walk run(store.get(), root, &failures, &callback, options);
    Common::Error error;
    EXPECT_FALSE(run.Go(error));
    EXPECT_EQ(error.GetCode(), File::kBackupError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kReadError);
    ASSERT_EQ(callback.errors.size(), 1u);
    EXPECT_TRUE(callback.backuped.empty());
  }
  {
    Store store;
    int failures = 1;
    Callback callback;
    callback.answers = {1};
    Walk run(store.get(), root, &failures, &callback, options);
    Common::Error error;
    ASSERT_TRUE(run.Go(error)) << U8(error.GetText());
    ASSERT_EQ(callback.errors.size(), 1u);
    EXPECT_EQ(callback.backuped, (std::vector<std::string>{root + "/d/g"}));
    const std::shared_ptr<Item> d = Get("/d", store.get());
    const std::shared_ptr<Item> g = Get("/d/g", store.get());
    ASSERT_TRUE(d && g);
    // d's first attempt left an 'f' at 0; the item names the second one.
    EXPECT_GT(d->GetOffset(), 0);
    EXPECT_EQ(run.Bytes()[d->GetOffset()], 'f');
    EXPECT_EQ(run.Bytes()[g->GetOffset()], 'f');
    EXPECT_GT(g->GetOffset(), d->GetOffset());
    EXPECT_EQ(run.helper.GetBackupedDataSize(), d->GetSizeOnDisk() + g->GetSizeOnDisk());
    EXPECT_EQ(g->IsBackupedByBlocks(), options != 0);
  }
  }
}

class ItemSkipping : public ItemWriting, public testing::WithParamInterface<unsigned> {};

// By blocks, the skipped attempt's 'f' still lands at the writer's flush:
// its position must not reach the restored record.
INSTANTIATE_TEST_SUITE_P(PlainAndByBlocks, ItemSkipping, testing::Values(0u, Archive::kOptionByBlocks));

TEST_P(ItemSkipping, SkipLeavesOutTheSubtreeAndKeepsEarlierRecords) {
  Store store;
  long long earlierOffset = 0, earlierDirOffset = 0;
  long long earlierTime = 0;
  {
    int failures = 0;
    Callback callback;
    Walk run(store.get(), root, &failures, &callback, GetParam());
    Common::Error error;
    ASSERT_TRUE(run.Go(error));
    earlierOffset = Get("/d/g", store.get())->GetOffset();
    earlierDirOffset = Get("/d", store.get())->GetOffset();
    earlierTime = Get("/d/g", store.get())->GetModificationTime();
  }
  // The next point: g changed and a new file beside it; d cannot be
  // backed up and is skipped.
  for (auto it = store.get()->Begin(); it.IsValid(); ++it)
    if (std::shared_ptr<Item> item = *it) {
      item->SetVisited(false);
      item->SetBackuped(false);
    }
  ASSERT_EQ(Testing::RunShell("touch -d '2001-02-03 04:05:06' " + Quote(root + "/d/g") + " " +
                              Quote(root + "/d/new") + " && chmod 700 " + Quote(root + "/d")),
            0);
  int failures = 1;
  Callback callback;
  callback.answers = {2};
  Walk run(store.get(), root, &failures, &callback, GetParam());
  // Bytes of an earlier point, so that no chunk of this one is at 0.
  const unsigned char earlier[7] = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  run.raw.Write(run.raw.CreateRawDataCopy(earlier, sizeof earlier));
  ASSERT_EQ(run.raw.GetWriteCount(), 7);
  Common::Error error;
  ASSERT_TRUE(run.Go(error)) << U8(error.GetText());
  EXPECT_TRUE(callback.backuped.empty());
  const std::shared_ptr<Item> d = Get("/d", store.get());
  const std::shared_ptr<Item> g = Get("/d/g", store.get());
  const std::shared_ptr<Item> fresh = Get("/d/new", store.get());
  ASSERT_TRUE(d && g && fresh);
  EXPECT_EQ(d->GetStatus(), Archive::Header::kStatusUnchanged);
  EXPECT_EQ(g->GetStatus(), Archive::Header::kStatusUnchanged);
  EXPECT_EQ(g->GetOffset(), earlierOffset);
  EXPECT_EQ(d->GetOffset(), earlierDirOffset);
  EXPECT_EQ(g->GetModificationTime(), earlierTime);
  EXPECT_FALSE(g->IsBackuped());
  EXPECT_EQ(fresh->GetStatus(), Archive::Header::kStatusRemoved);
  EXPECT_EQ(run.helper.GetBackupedDataSize(), 0);
}

// The item store failing while a skip steps past the skipped folder's
// entries: the walk ends there with the store's failure, naming the entry
// it was met at, rather than pass over it as part of what is skipped.
TEST_F(ItemWriting, AStoreFailureMetWhileASkipStepsPastASubtreeEndsTheWalk) {
  Store store;
  {
    int failures = 0;
    Callback callback;
    Walk run(store.get(), root, &failures, &callback);
    Common::Error error;
    ASSERT_TRUE(run.Go(error)) << U8(error.GetText());
  }
  for (auto it = store.get()->Begin(); it.IsValid(); ++it)
    if (std::shared_ptr<Item> item = *it) {
      item->SetVisited(false);
      item->SetBackuped(false);
    }
  ASSERT_EQ(Testing::RunShell("touch -d '2001-02-03 04:05:06' " + Quote(root + "/d/g") + " && chmod 700 " +
                              Quote(root + "/d")),
            0);
  store.get()->FailLookUpForTests(Common::Utf8ToWString(root + "/d/g"),
                                  Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  int failures = 1;
  Callback callback;
  callback.answers = {2};
  Walk run(store.get(), root, &failures, &callback);
  Common::Error error;
  EXPECT_FALSE(run.Go(error));
  EXPECT_TRUE(error.Contains(File::kOutOfMemory)) << U8(error.GetText());
  const unsigned short* path = error.GetWString("Path");
  EXPECT_EQ(path ? U8(WString(path)) : std::string(), root + "/d/g");
  // Only d's own failure was asked about.
  EXPECT_EQ(callback.errors.size(), 1u);
}

// A writer over a synchronous one that holds back the positions of the
// first `held` signal chunks until Release: the incremental writers that
// sent them are not ready until then.
class HoldingWriter : public Archive::Writer {
 public:
  explicit HoldingWriter(int held) : m_held(held) {}
  Common::Error CreateChunk(std::unique_ptr<Archive::FileWriter>& out, char id,
                            const Archive::OffsetSetter& setter) override {
    if (id != Archive::ChunkId::kSignal || m_held == 0) return inner->CreateChunk(out, id, setter);
    --m_held;
    m_pending.emplace_back(setter, inner->GetRawTarget()->GetWriteCount());
    return inner->CreateChunk(out, id, Archive::OffsetSetter());
  }
  Common::Error Flush(bool hard) override { return inner->Flush(hard); }
  Archive::FileWriter* GetRawTarget() const override { return inner->GetRawTarget(); }
  void Release() {
    for (const auto& [setter, position] : m_pending) setter.Add(position);
    m_pending.clear();
  }
  Archive::Writer* inner = nullptr;

 private:
  int m_held;
  std::vector<std::pair<Archive::OffsetSetter, long long>> m_pending;
};

// By blocks every written item waits in its own writer for its final
// flush; at the 32nd the walk flushes the oldest ones (a writer over a
// synchronous target is ready at once), the rest wait for the walk's end.
TEST_F(ItemWriting, ByBlocksTheOldestPendingWritersAreFlushedAtTheThirtySecond) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && rm -r d && for i in $(seq 1 40); do"
                              " printf 'file %s' $i > f$i; done"),
            0);
  Store store;
  int failures = 0;
  Callback callback;
  Walk run(store.get(), root, &failures, &callback, Archive::kOptionByBlocks);
  // An item's offset moves off 0 only when its writer's cached 'f' lands
  // (each file's data block comes first).
  std::vector<int> placed;
  // The items the walk has come to: the store is the traverser's, which
  // runs ahead on its own thread, and is not asked while it does.
  std::vector<std::shared_ptr<Item>> walked;
  const auto collect = [&](const std::shared_ptr<Traverser::Node>& node) { walked.push_back(node->GetItem()); };
  g_onBackup = [&] {
    int n = 0;
    for (const std::shared_ptr<Item>& item : walked) n += item->GetOffset() > 0 ? 1 : 0;
    placed.push_back(n);
  };
  Common::Error error;
  const bool ok = run.Go(error, collect);
  g_onBackup = nullptr;
  ASSERT_TRUE(ok) << U8(error.GetText());
  std::vector<int> expected(32, 0);
  expected.resize(40, 32);
  EXPECT_EQ(placed, expected);
  std::string path = temp.Join("blocks.arc");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(run.Bytes()), static_cast<std::streamsize>(run.file->Size()));
  }
  const ArchiveTest::Decoded d = ArchiveTest::Decode(path, "--no-tail");
  ASSERT_TRUE(d.ran) << d.raw;
  int nodes = 0, blocks = 0, lists = 0;
  for (const ArchiveTest::DecodedChunk& c : d.chunks) {
    EXPECT_TRUE(c.valid) << c.offset;
    nodes += c.id == 'f';
    blocks += c.id == 'm';
    lists += c.id == 'l';
  }
  EXPECT_EQ(nodes, 40);
  EXPECT_EQ(blocks, 40);
  EXPECT_EQ(lists, 40);
  for (int i = 1; i <= 40; ++i) {
    const std::shared_ptr<Item> item = Get("/f" + std::to_string(i), store.get());
    EXPECT_EQ(run.Bytes()[item->GetOffset()], 'f') << i;
    EXPECT_TRUE(item->IsBackupedByBlocks());
  }
}

// A writer that is not ready keeps itself and every later one queued, past
// the 32nd; once its position came, the next pass flushes them all.
TEST_F(ItemWriting, ByBlocksWritersThatAreNotReadyStayQueued) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && rm -r d && for i in $(seq 1 40); do"
                              " printf 'file %s' $i > f$i; done"),
            0);
  Store store;
  int failures = 0;
  Callback callback;
  HoldingWriter holding(1);
  Walk run(store.get(), root, &failures, &callback, Archive::kOptionByBlocks, &holding);
  holding.inner = &run.writer;
  std::vector<int> placed;
  std::vector<std::shared_ptr<Item>> walked;
  const auto collect = [&](const std::shared_ptr<Traverser::Node>& node) { walked.push_back(node->GetItem()); };
  g_onBackup = [&] {
    int n = 0;
    for (const std::shared_ptr<Item>& item : walked) n += item->GetOffset() > 0 ? 1 : 0;
    placed.push_back(n);
    // The first file's signal arrives as the 36th file begins.
    if (placed.size() == 36) holding.Release();
  };
  Common::Error error;
  const bool ok = run.Go(error, collect);
  g_onBackup = nullptr;
  ASSERT_TRUE(ok) << U8(error.GetText());
  std::vector<int> expected(36, 0);
  expected.resize(40, 36);
  EXPECT_EQ(placed, expected);
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(run.Bytes()[Get("/f" + std::to_string(i), store.get())->GetOffset()], 'f') << i;
}

// Files read and written on reader threads while the walk goes on (four
// processors, whatever the machine): a reader's read error reaches the
// callback on the walk, naming its entry, and its answer holds as for a
// file read on the walk: skip drops the file alone, retry writes it again,
// abort ends the walk with the error. Every file kept has an 'f' at its
// offset, followed by its data chunk with its bytes (the independent
// decoder's digests).
TEST_F(ItemWriting, AReadersFailureReachesTheCallbackAfterTheWalkMovedOn) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq", "head"}), "");
  // Links have nothing below them either: they go to the readers as files
  // do, and their failures take the same way.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && rm -r d && for i in $(seq 10 69); do"
                              " if [ $((i % 3)) = 0 ]; then head -c 300000 /dev/urandom > f$i;"
                              " else printf 'file %s' $i > f$i; fi; done"
                              " && for i in 1 2 3 4; do ln -s f1$i l$i; done"),
            0);
  const FourProcessors four;
  struct Case {
    const char* name;
    std::map<std::string, int> failing;
    std::vector<int> answers;
    bool ok;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"skip", {{"f21", 1}, {"f42", 1}, {"l2", 1}}, {2, 2, 2}, true, {"f21", "f42", "l2"}},
      {"retry", {{"f33", 1}, {"l3", 1}}, {1, 1}, true, {}},
      {"abort", {{"f25", 1}}, {0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    FailingNamesDir::Counts counts;
    for (const auto& [name, times] : c.failing) counts.left[name] = times;
    Callback callback;
    callback.answers = c.answers;
    Common::Error error;
    bool ok = false;
    std::string saved;
    {
      AsyncWalk run(store.get(), root, &counts, &callback);
      ok = run.helper.ProcessTraverser({}, {}, error);
      ASSERT_TRUE(run.writer->Flush(true).IsSuccess());
      saved = run.Save(temp.Join(std::string(c.name) + ".arc"));
    }
    EXPECT_GT(counts.offThread.load(), 0);
    EXPECT_EQ(ok, c.ok) << U8(error.GetText());
    std::vector<std::string> failed;
    for (const auto& [name, times] : c.failing) failed.push_back(name);
    std::vector<std::string> named = callback.names;
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, failed);
    for (const Common::Error& e : callback.errors) {
      EXPECT_EQ(e.GetCode(), File::kBackupError);
      EXPECT_TRUE(e.Contains(File::kReadError));
    }
    const ArchiveTest::Decoded d = ArchiveTest::Decode(saved, "--no-tail");
    ASSERT_TRUE(d.ran) << d.raw;
    EXPECT_TRUE(d.complete);
    for (const ArchiveTest::DecodedChunk& chunk : d.chunks) EXPECT_TRUE(chunk.valid) << chunk.offset;
    if (!c.ok) {
      EXPECT_EQ(error.GetCode(), File::kBackupError);
      EXPECT_TRUE(error.Contains(File::kReadError));
      continue;
    }
    std::vector<std::string> backuped;
    for (int i = 10; i <= 69; ++i) {
      // Joined part by part: GCC 12 at -O3 misreads "f" + std::string.
      std::string name = "f";
      name += std::to_string(i);
      SCOPED_TRACE(name);
      const std::shared_ptr<Item> item = Get("/" + name, store.get());
      ASSERT_TRUE(item);
      if (std::find(c.dropped.begin(), c.dropped.end(), name) != c.dropped.end()) {
        EXPECT_EQ(item->GetStatus(), Archive::Header::kStatusRemoved);
        continue;
      }
      backuped.push_back(root + "/" + name);
      std::size_t at = 0;
      while (at < d.chunks.size() && d.chunks[at].offset != item->GetOffset()) ++at;
      ASSERT_LT(at, d.chunks.size());
      EXPECT_EQ(d.chunks[at].id, 'f');
      std::ifstream in(root + "/" + name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      const std::string content = bytes.str();
      std::size_t data = at + 1;
      while (data < d.chunks.size() && d.chunks[data].id != 'f' && d.chunks[data].id != 4) ++data;
      ASSERT_LT(data, d.chunks.size());
      EXPECT_EQ(d.chunks[data].id, 4);
      EXPECT_EQ(d.chunks[data].sha256, ArchiveTest::Sha256(content.data(), content.size()));
    }
    for (int i = 1; i <= 4; ++i) {
      std::string name = "l";
      name += std::to_string(i);
      SCOPED_TRACE(name);
      EXPECT_EQ(counts.readOff.count(name), 1u);
      const std::shared_ptr<Item> item = Get("/" + name, store.get());
      ASSERT_TRUE(item);
      if (std::find(c.dropped.begin(), c.dropped.end(), name) != c.dropped.end()) {
        EXPECT_EQ(item->GetStatus(), Archive::Header::kStatusRemoved);
        continue;
      }
      std::size_t at = 0;
      while (at < d.chunks.size() && d.chunks[at].offset != item->GetOffset()) ++at;
      ASSERT_LT(at, d.chunks.size());
      EXPECT_EQ(d.chunks[at].id, 'f');
    }
    std::vector<std::string> reported = callback.backuped;
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, backuped);
  }
}

// Memory that runs out while a reader backs up a file ends the backup with
// the out-of-memory error, asking nobody to retry or skip (the next
// allocation would fail as well), and leaves the chunks written so far
// whole: the process goes on, and the archive up to there reads back.
TEST_F(ItemWriting, MemoryThatRunsOutOnAReaderEndsTheBackupWithAnError) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "seq"}), "");
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && rm -r d && for i in $(seq 10 49); do"
                              " head -c $((i * 5000)) /dev/urandom > f$i; done"),
            0);
  const FourProcessors four;
  Store store;
  FailingNamesDir::Counts counts;
  counts.exhausting = {"f31"};
  Callback callback;
  callback.answers = {2, 2};
  Common::Error error;
  bool ok = true;
  std::string saved;
  {
    AsyncWalk run(store.get(), root, &counts, &callback);
    ok = run.helper.ProcessTraverser({}, {}, error);
    ASSERT_TRUE(run.writer->Flush(true).IsSuccess());
    saved = run.Save(temp.Join("exhausted.arc"));
  }
  EXPECT_EQ(counts.readOff.count("f31"), 1u) << "the file was read on a reader's thread";
  EXPECT_FALSE(ok);
  EXPECT_EQ(error.GetCode(), File::kBackupError);
  EXPECT_TRUE(error.Contains(File::kOutOfMemory)) << U8(error.GetText());
  EXPECT_TRUE(callback.errors.empty()) << "asked to retry or skip " << callback.names.front();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(saved, "--no-tail");
  ASSERT_TRUE(d.ran) << d.raw;
  EXPECT_TRUE(d.complete);
  for (const ArchiveTest::DecodedChunk& chunk : d.chunks) EXPECT_TRUE(chunk.valid) << chunk.offset;
}

// Memory that runs out on the thread that walks ahead, outside the steps it
// hands over, reaches the walk: the walk ends (a thrown std::bad_alloc,
// which the host answers with its out-of-memory error, or the error
// itself) instead of waiting for ever for steps that never come.
TEST_F(ItemWriting, MemoryThatRunsOutAheadOfTheWalkEndsTheWalk) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && mkdir -p a/b c/d/e f"), 0);
  // Everything the walk starts (the thread ahead, the writer's) fails its
  // allocations after its first, the worker's own state.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!ended.wait_for(hold, std::chrono::seconds(20), [&] { return done; })) {
      std::fprintf(stderr, "the walk still waits for the thread ahead of it 20 s later\n");
      std::abort();
    }
  });
  Store store;
  FailingNamesDir::Counts counts;
  Callback callback;
  Common::Error error;
  bool ok = true;
  bool threw = false;
  {
    AsyncWalk run(store.get(), root, &counts, &callback);
    Testing::FailAllocationsElsewhere(1);
    try {
      ok = run.helper.ProcessTraverser({}, {}, error);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Testing::FailAllocationsElsewhere(-1);
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  ended.notify_one();
  watchdog.join();
  EXPECT_TRUE(threw || (!ok && error.Contains(File::kOutOfMemory))) << ok << " " << U8(error.GetText());
}

// A local directory whose listings of the folders named in `unlistable`
// fail (access denied) as many times as their counts say, and whose
// folder "n" cannot be opened again as "." (its entries then share the
// walk's own directory object). It notes the threads that list and back up.
class ListingDir : public rio_dir_delegate {
 public:
  struct Plan {
    std::map<std::string, int> unlistable;  // touched by the listing thread only
    std::thread::id walk = std::this_thread::get_id();
    std::atomic<int> listedOff{0};
    std::mutex lock;
    std::vector<std::string> backedUp;     // names, in the order written
    std::set<std::string> backedUpOff;     // those written off the walk's thread
  };
  ListingDir(const std::string& path, Plan* plan) : rio_dir_delegate(new posix_dir(path)), m_path(path), m_plan(plan) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = U8(WString(name));
    if (sub == "." && Name() == "n") return nullptr;
    return new ListingDir(sub == "." ? m_path : m_path + "/" + sub, m_plan);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new ListingDir(m_path + "/" + U8(WString(entry->FileName())), m_plan);
  }
  iterator* GetIterator() override {
    if (std::this_thread::get_id() != m_plan->walk) ++m_plan->listedOff;
    const auto found = m_plan->unlistable.find(Name());
    if (found != m_plan->unlistable.end() && found->second > 0) {
      --found->second;
      SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_OPEN_ERROR));
      return nullptr;
    }
    return rio_dir_delegate::GetIterator();
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile) {
      const std::string name = BackupRequestName(*this, request);
      const std::lock_guard<std::mutex> hold(m_plan->lock);
      m_plan->backedUp.push_back(name);
      if (std::this_thread::get_id() != m_plan->walk) m_plan->backedUpOff.insert(name);
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string Name() const { return m_path.substr(m_path.rfind('/') + 1); }
  std::string m_path;
  Plan* m_plan;
};

// The callback's answer by the name of the entry that failed.
class AnswerByName : public Callback {
 public:
  explicit AnswerByName(std::map<std::string, int> byName) : m_byName(std::move(byName)) {}
  int OnError(const i_dir::dir_and_ident& entry, const Common::Error& error) override {
    Callback::OnError(entry, error);
    const auto found = m_byName.find(names.back());
    return found == m_byName.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, int> m_byName;
};

// The traverser runs ahead of the walk on its own thread. It stops at a
// folder it cannot list until the walk has written everything before it
// and the callback has answered (retry lists it, skip leaves it out, abort
// ends the walk without a hang), and before each entry that shares its
// directory object, which the walk itself writes. Every other entry is
// written once, as in a walk without the thread.
TEST_F(ItemWriting, TheTraverserRunsAheadAndStopsWhereTheWalkMustDecide) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(root) + " && rm -r d && for i in $(seq 1000 1599); do printf \"x$i\" > f$i; done"
                              " && for d in a b c; do mkdir $d && for i in $(seq 10 49); do printf \"$d$i\" > $d/g$i;"
                              " done; done && mkdir n && for i in $(seq 10 49); do printf \"n$i\" > n/h$i; done"),
            0);
  const FourProcessors four;
  struct Case {
    const char* name;
    std::map<std::string, int> unlistable;
    std::map<std::string, int> answers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"retry and skip", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, true},
      {"abort", {{"a", 1}}, {{"a", 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    ListingDir::Plan plan;
    plan.unlistable = c.unlistable;
    AnswerByName callback(c.answers);
    ListingDir source(root, &plan);
    Traverser traverser(store.get(), &source, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    const std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
    const std::unique_ptr<Archive::Writer> writer(
        Archive::CreateAsyncWriter(file.get(), nullptr, static_cast<CompressionLevel>(6)));
    std::atomic<long long> total{0};
    Archive::BackupContext context(nullptr, &callback, total);
    Archive::ProgressTextComposer composer;
    BackupProgressHelper counter(nullptr);
    Common::Error error;
    bool ok = false;
    {
      Archive::BackuperHelper helper(writer.get(), traverser, &context, &composer, 0, 0, counter, nullptr, nullptr,
                                     nullptr);
      ok = helper.ProcessTraverser({}, {}, error);
    }
    ASSERT_TRUE(writer->Flush(true).IsSuccess());
    EXPECT_EQ(ok, c.ok) << U8(error.GetText());
    EXPECT_GT(plan.listedOff.load(), 0);
    std::vector<std::string> asked = callback.names;
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> failing;
    for (const auto& [name, times] : c.answers) failing.push_back(name);
    EXPECT_EQ(asked, failing);
    for (const Common::Error& e : callback.errors) EXPECT_TRUE(e.Contains(File::kAccessDenied));
    if (!c.ok) {
      EXPECT_TRUE(error.Contains(File::kAccessDenied));
      continue;
    }
    // Every entry once, b's (skipped) none; n's all on the walk's thread.
    std::map<std::string, int> written;
    for (const std::string& name : plan.backedUp) ++written[name];
    // By appends: GCC 12 at -O3 reads an impossible length into literal + to_string.
    const auto named = [](char letter, int i) {
      std::string name(1, letter);
      name += std::to_string(i);
      return name;
    };
    for (int i = 1000; i < 1600; ++i) EXPECT_EQ(written[named('f', i)], 1) << i;
    for (int i = 10; i < 50; ++i) {
      const std::string g = named('g', i);
      // a and c each hold one g of the number; b's never come.
      EXPECT_EQ(written[g], 2) << g;
      EXPECT_EQ(Get("/b/" + g, store.get()), nullptr) << g;
      store.get()->ClearError();
      EXPECT_EQ(written[named('h', i)], 1) << i;
    }
    for (const char* folder : {"a", "b", "c", "n"}) EXPECT_EQ(written[folder], 1) << folder;
    // Files go to the readers, but n's share the walk's directory object.
    EXPECT_FALSE(plan.backedUpOff.empty());
    for (const std::string& name : plan.backedUpOff) EXPECT_TRUE(name[0] == 'f' || name[0] == 'g') << name;
    for (int i = 10; i < 50; ++i) {
      const std::shared_ptr<Item> inN = Get("/n/h" + std::to_string(i), store.get());
      ASSERT_TRUE(inN) << i;
      EXPECT_TRUE(inN->IsBackuped()) << i;
      EXPECT_GT(inN->GetOffset(), 0) << i;
    }
  }
}

}  // namespace item_writer_test
