// The backup engine end to end: a full point of a small tree into an
// archive file, checked with the independent decoder; hard-link groups;
// cancellation leaving the archive as it was; a folder moved away under
// the walk, said once; a folder whose listing fails partway.

#include "archive/backuper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/dedup_store.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "archive/depository.h"
#include "archive/pit.h"
#include "archive/selection_dir.h"
#include "testing/memory_file.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace backuper_test {

using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Quote;
using ArchiveTest::W;

std::unique_ptr<Manager> NewManager() {
  Common::Error error;
  auto manager = std::make_unique<Manager>(
      std::make_unique<Title>(W(u"t"), 0, 0, 0, Archive::kFull, 4, nullptr, Title::Information{}), error, nullptr);
  EXPECT_TRUE(error.IsSuccess());
  return manager;
}

class BackuperTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "ln", "printf", "head", "python3", "jq"}), "");
    root = temp.Join("src");
    ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                                " && mkdir -p src/d && printf abcd > src/d/f && head -c 70000 /dev/urandom > src/big"
                                " && printf hh > src/h1 && ln src/h1 src/h2 && ln src/h1 src/d/h3"
                                " && printf p > src/p1 && ln src/p1 src/p2 && ln -s d src/link"),
              0);
  }
  Archive::Header::DataBaseTreeHolder* StoreOf(Manager& manager) {
    Common::Error error;
    return manager.GetTree(error)->GetStore();
  }
  Testing::TempDir temp;
  std::string root;
};

TEST_F(BackuperTree, AFullPointDecodesWithOneGroupPerLinkedInode) {
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(file.AnnouncedTypes(), (std::vector<int>{3, 0}));

  const std::string path = temp.Join("a.arc");
  std::ofstream(path, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
  ASSERT_TRUE(d.ran) << d.raw;
  EXPECT_TRUE(d.tailValid) << d.raw;
  int nodes = 0;
  for (const ArchiveTest::DecodedChunk& c : d.chunks) {
    EXPECT_TRUE(c.valid) << c.offset;
    nodes += c.id == 'f' ? 1 : 0;
  }
  EXPECT_EQ(nodes, 9);  // one per entry below the root

  Archive::Header::DataBaseTreeHolder* store = StoreOf(backuper.GetManager());
  auto item = [&](const char* name) { return store->Get(Common::Utf8ToWString(root + name)); };
  // Two groups: h1, h2, d/h3 and p1, p2; the first path met carries the data.
  const unsigned int h = item("/h1")->GetInodeId();
  const unsigned int p = item("/p1")->GetInodeId();
  EXPECT_NE(h, 0u);
  EXPECT_NE(p, 0u);
  EXPECT_NE(h, p);
  EXPECT_EQ(item("/h2")->GetInodeId(), h);
  EXPECT_EQ(item("/d/h3")->GetInodeId(), h);
  EXPECT_EQ(item("/p2")->GetInodeId(), p);
  EXPECT_EQ(item("/big")->GetInodeId(), 0u);
  int carriers = 0;
  for (const char* name : {"/h1", "/h2", "/d/h3"}) carriers += item(name)->HasContentItem() ? 0 : 1;
  EXPECT_EQ(carriers, 1);
  for (const char* name : {"/big", "/d", "/d/f", "/link"})
    EXPECT_EQ(static_cast<unsigned char>(file.Data()[static_cast<std::size_t>(item(name)->GetOffset())]), 'f') << name;
  const Title* title = backuper.GetManager().GetTitle();
  bool recorded = false;
  EXPECT_TRUE(title->IsLinuxNative(recorded));
  EXPECT_TRUE(recorded);
}

TEST_F(BackuperTree, CancelLeavesTheArchiveAsItWas) {
  Testing::ScriptedArchiveFile file("earlier bytes");
  ASSERT_EQ(file.SeekEnd(0), 13);
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 13, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  backuper.Cancel();
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kCanceled);
  EXPECT_EQ(file.Data().size(), 13u);
}

// A target that writes forward only, as a new archive's volume writer
// does; its first write fails with a full disk.
class FullForwardOnlyFile : public o_file {
 public:
  void Write(const void*, unsigned long, unsigned long& done) override {
    done = 0;
    SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kDiskFull, File::ErrorText(File::kDiskFull)));
  }
};

// A file that answers a cut with `truncate` (an appender of volumes refuses
// every cut: its failed append's new volumes go with it).
class RefusedCutFile : public Testing::FailingWriteFile {
 public:
  explicit RefusedCutFile(unsigned int truncate) : FailingWriteFile(1, File::kDiskFull), m_truncate(truncate) {}
  void Truncate(long long) override {
    SetErrorIfNone(Common::Error(COMMON_LOCATION, m_truncate, File::ErrorText(m_truncate)));
  }

 private:
  unsigned int m_truncate;
};

// Whether `error` is a write error laid over the backup's own failure, as
// a cut that fails lays it. The full disk itself comes back as a backup
// error when the walk meets it first and as a write error right over the
// disk's own when the point's completion does, whichever the writer's
// thread reached first: the outermost code alone does not tell the cut.
bool WrappedByTheCut(const Common::Error& error) {
  if (error.GetCode() != File::kWriteError) return false;
  const unsigned int below = error.GetSuberror().GetCode();
  return below == File::kBackupError || below == File::kWriteError;
}

// A backup that a full disk stops is told by that cause alone where its
// target cannot be cut back by kind (a forward-only writer, an appender):
// no error event of a refused cut beside it, the disk full as the chain's
// end. A cut that fails on a file that can be cut is still said.
TEST_F(BackuperTree, AFullTargetThatCannotBeCutBackIsToldByItsCauseAlone) {
  FullForwardOnlyFile forward;
  RefusedCutFile appender(File::kUnsupported);
  RefusedCutFile failing(File::kWriteError);
  const struct {
    const char* name;
    o_file* target;
    bool cutSaid;  // an error event of the cut, and the failure wrapped as a write error
  } cases[] = {
      {"forward only", &forward, false},
      {"appender", &appender, false},
      {"a cut that fails", &failing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posix_dir source(root);
    Testing::RecordingTraceSink trace;
    Archive::Backuper backuper(c.target, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr,
                               nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Common::Error error = backuper.Execute();
    ASSERT_TRUE(error.Failed());
    EXPECT_TRUE(error.Contains(File::kDiskFull)) << Common::WStringToUtf8(error.GetText());
    EXPECT_FALSE(error.Contains(File::kUnsupported));
    EXPECT_EQ(WrappedByTheCut(error), c.cutSaid) << std::hex << error.GetCode() << " over "
                                                 << error.GetSuberror().GetCode();
    std::size_t cutEvents = 0;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventError))
      if (e.error.GetCode() == File::kUnsupported || e.error.GetCode() == File::kWriteError) ++cutEvents;
    EXPECT_EQ(cutEvents, c.cutSaid ? 1u : 0u);
  }
}

// A local directory that cancels the backup as an entry's stream begins.
class CancelingDir : public rio_dir_delegate {
 public:
  CancelingDir(const std::string& path, Archive::Backuper** backuper)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_backuper(backuper) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new CancelingDir(sub == "." ? m_path : m_path + "/" + sub, m_backuper);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile && *m_backuper) (*m_backuper)->Cancel();
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  Archive::Backuper** m_backuper;
};

TEST_F(BackuperTree, CancelDuringAnItemsDataStopsItAndCutsTheArchiveBack) {
  Testing::ScriptedArchiveFile file("earlier bytes");
  ASSERT_EQ(file.SeekEnd(0), 13);
  Archive::Backuper* running = nullptr;
  CancelingDir source(temp.Join("src/d"), &running);
  Archive::Backuper backuper(&file, &source, NewManager(), 13, static_cast<CompressionLevel>(4), 0, nullptr,
                             nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  running = &backuper;
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kBackupError);
  EXPECT_TRUE(error.Contains(File::kCanceled));
  EXPECT_EQ(file.Data().size(), 13u);
  EXPECT_EQ(file.Data().substr(0, 13), "earlier bytes");
}

TEST_F(BackuperTree, AFailingStoreLeavesNoTail) {
  class FailingStore : public RaderidaVedavid::StorageWriter {
   public:
    Common::Error Put(RaderidaVedavid::ItemList&) override { return Common::Error(); }
    Common::Error Finish() override { return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR); }
  } store;
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             &store, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kNetworkError);
  EXPECT_TRUE(file.Data().empty());
  EXPECT_TRUE(file.AnnouncedTypes().empty());
}

// A local directory whose copies record who lists them: the walk lists the
// source on the backup's own thread, the progress count its copy on a
// thread of its own. The count's listing holds on until the walk has
// listed a copy, or for ten seconds if it never does.
class CountAwareDir : public rio_dir_delegate {
 public:
  struct Shared {
    std::thread::id backupThread = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable listed;
    bool walkListed = false;
    bool countWaited = false;
  };
  CountAwareDir(const std::string& path, Shared* shared)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_shared(shared) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    if (sub != ".") return rio_dir_delegate::OpenDir(name);
    return new CountAwareDir(m_path, m_shared);
  }
  iterator* GetIterator() override {
    std::unique_lock<std::mutex> hold(m_shared->lock);
    if (std::this_thread::get_id() == m_shared->backupThread) {
      m_shared->walkListed = true;
      m_shared->listed.notify_all();
    } else {
      m_shared->countWaited = true;
      m_shared->listed.wait_for(hold, std::chrono::seconds(10), [this] { return m_shared->walkListed; });
    }
    hold.unlock();
    return rio_dir_delegate::GetIterator();
  }

 private:
  std::string m_path;
  Shared* m_shared;
};

// The walk goes on while the count of folders for the percentage lists the
// source: a backup never waits for it to begin.
TEST_F(BackuperTree, TheWalkListsTheSourceWhileTheProgressCountIsStillListingIt) {
  CountAwareDir::Shared shared;
  CountAwareDir source(root, &shared);
  Testing::ScriptedArchiveFile file;
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  const Common::Error error = backuper.Execute();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  EXPECT_TRUE(shared.countWaited);
  EXPECT_TRUE(shared.walkListed);
  // Had the walk waited for the count, the count would have held on for
  // the whole ten seconds.
  EXPECT_LT(took, std::chrono::seconds(8));
  Archive::Header::DataBaseTreeHolder* store = StoreOf(backuper.GetManager());
  for (const char* name : {"/big", "/d", "/d/f", "/h1", "/link"})
    EXPECT_TRUE(store->Get(Common::Utf8ToWString(root + name))) << name;
}

// A local directory whose backups of the entry `name` fail `*failures`
// times over. The count is shared by the walk and the readers.
class FailingDir : public rio_dir_delegate {
 public:
  FailingDir(const std::string& path, const std::string& name, std::atomic<int>* failures)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_name(name), m_failures(failures) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new FailingDir(sub == "." ? m_path : m_path + "/" + sub, m_name, m_failures);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new FailingDir(m_path + "/" + Common::WStringToUtf8(Common::WString(entry->FileName())), m_name,
                          m_failures);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile && m_failures->load() > 0) {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      std::unique_ptr<iterator> entry(backup.file ? GetIterator(backup.file) : nullptr);
      ClearError();
      if (entry && Common::WStringToUtf8(Common::WString(entry->FileName())) == m_name) {
        --*m_failures;
        SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        return;
      }
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  std::string m_name;
  std::atomic<int>* m_failures;
};

class Answering : public Archive::BackupCallback {
 public:
  explicit Answering(int answer) : m_answer(answer) {}
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int, unsigned long long processed, unsigned long long) override {
    mostProcessed = std::max(mostProcessed, processed);
  }
  int OnError(const i_dir::dir_and_ident&, const Common::Error&) override {
    ++asked;
    return m_answer;
  }
  void OnFileBackuped(const Common::WString& path, long long) override {
    backuped.push_back(Common::WStringToUtf8(path));
  }
  int asked = 0;
  unsigned long long mostProcessed = 0;
  std::vector<std::string> backuped;

 private:
  int m_answer;
};

TEST_F(BackuperTree, TheCallbacksAnswerAbortsRetriesOrSkipsAFailingFile) {
  const std::string path = temp.Join("answer.arc");
  auto run = [&](int failures, Answering& callback, Testing::ScriptedArchiveFile& file) {
    std::atomic<int> left{failures};
    FailingDir source(root, "big", &left);
    Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, &callback,
                               nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Common::Error error = backuper.Execute();
    std::ofstream(path, std::ios::binary) << file.Data();
    return error;
  };
  {
    // Abort: the backup error over the entry's backup error over the cause.
    Answering callback(0);
    Testing::ScriptedArchiveFile file;
    const Common::Error error = run(1, callback, file);
    EXPECT_EQ(callback.asked, 1);
    EXPECT_EQ(error.GetCode(), File::kBackupError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kBackupError);
    EXPECT_EQ(error.GetSuberror().GetSuberror().GetCode(), File::kReadError);
    EXPECT_TRUE(file.Data().empty());
  }
  {
    // Retry: reported once, its offset at the 'f' of the attempt that wrote it.
    Answering callback(1);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(run(2, callback, file).IsSuccess());
    EXPECT_EQ(callback.asked, 2);
    EXPECT_EQ(std::count(callback.backuped.begin(), callback.backuped.end(), root + "/big"), 1);
    const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
    ASSERT_TRUE(d.ran && d.complete) << d.raw;
    Common::Error error;
    const Common::WString name = Common::Utf8ToWString(root + "/big");
    long long offset = -1;
    {
      Testing::MemoryFile copy(file.Data());
      Archive::Depository depository(&copy, error, nullptr);
      ASSERT_TRUE(error.IsSuccess());
      Archive::PitImpl* pit = depository.GetPit(0, error);
      ASSERT_TRUE(pit);
      const std::shared_ptr<Archive::Header::Item> tree = pit->GetHeader()->GetTree(error);
      ASSERT_TRUE(tree);
      offset = tree->GetStore()->Get(name)->GetOffset();
    }
    std::size_t at = 0;
    while (at < d.chunks.size() && d.chunks[at].offset != offset) ++at;
    ASSERT_LT(at, d.chunks.size());
    ASSERT_GE(at, 2u);
    // The attempt with the data: its 'f', then the file's stream, which
    // holds its 70,000 bytes.
    EXPECT_EQ(d.chunks[at].id, 'f');
    ASSERT_LT(at + 1, d.chunks.size());
    EXPECT_NE(d.chunks[at + 1].id, 'f');
    std::size_t data = at + 1;
    while (data < d.chunks.size() && Archive::ChunkId::IsDataChunk(static_cast<char>(d.chunks[data].id)) &&
           d.chunks[data].contentLength < 70000)
      ++data;
    ASSERT_LT(data, d.chunks.size());
    EXPECT_GE(d.chunks[data].contentLength, 70000);
    // Two failed attempts before it, each an 'f' alone: two node starts
    // more than a backup that meets no failure, and no other chunk of the
    // file's size. A file read on another thread fails where the walk had
    // reserved its place, so other files' chunks may stand between them.
    const auto starts = [](const ArchiveTest::Decoded& decoded) {
      return std::count_if(decoded.chunks.begin(), decoded.chunks.end(),
                           [](const ArchiveTest::DecodedChunk& c) { return c.id == 'f'; });
    };
    const auto whole = [](const ArchiveTest::Decoded& decoded) {
      return std::count_if(decoded.chunks.begin(), decoded.chunks.end(),
                           [](const ArchiveTest::DecodedChunk& c) { return c.contentLength >= 70000; });
    };
    Answering clean(1);
    Testing::ScriptedArchiveFile cleanFile;
    ASSERT_TRUE(run(0, clean, cleanFile).IsSuccess());
    EXPECT_EQ(clean.asked, 0);
    const ArchiveTest::Decoded plain = ArchiveTest::Decode(path);
    ASSERT_TRUE(plain.ran && plain.complete) << plain.raw;
    EXPECT_EQ(starts(d), starts(plain) + 2);
    EXPECT_EQ(whole(d), 1);
    EXPECT_EQ(whole(plain), 1);
    // The bytes shown count the file once, however often it was read:
    // never more than the tree holds.
    const unsigned long long tree = std::stoull(Testing::Capture("du -s -B1 " + Quote(root) + " | cut -f1"));
    EXPECT_GT(callback.mostProcessed, 70000u);
    EXPECT_LE(callback.mostProcessed, tree);
  }
  {
    // Skip: a warning names it; nothing of it is stored.
    Testing::RecordingTraceSink trace;
    Answering callback(2);
    Testing::ScriptedArchiveFile file;
    ASSERT_TRUE(run(1, callback, file).IsSuccess());
    std::size_t skipped = 0;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
      skipped += e.error.GetCode() == Archive::kItemSkipped ? 1 : 0;
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(std::count(callback.backuped.begin(), callback.backuped.end(), root + "/big"), 0);
    const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
    ASSERT_TRUE(d.ran && d.complete) << d.raw;
    // Its data was 70,000 random bytes: no chunk that large is left.
    for (const ArchiveTest::DecodedChunk& c : d.chunks) EXPECT_LT(c.contentLength, 70000) << c.offset;
  }
}

// A source whose folder `moved` is moved to `to` the moment the walk
// opens it from its listing, before anything of it is read: another
// program moves a folder the backup has listed. The count for the
// percentage (which asks for types alone) moves nothing.
class MovingAway : public rio_dir_delegate {
 public:
  MovingAway(const std::string& path, std::string moved, std::string to, std::atomic<bool>* done, bool counting)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_moved(std::move(moved)), m_to(std::move(to)),
        m_done(done), m_counting(counting) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new MovingAway(sub == "." ? m_path : m_path + "/" + sub, m_moved, m_to, m_done, m_counting);
  }
  rio_dir* OpenDir(iterator* entry) override {
    const std::string name = Common::WStringToUtf8(Common::WString(entry->FileName()));
    rio_dir* opened = new MovingAway(m_path + "/" + name, m_moved, m_to, m_done, m_counting);
    if (!m_counting && name == m_moved && !m_done->exchange(true)) {
      EXPECT_EQ(::rename((m_path + "/" + name).c_str(), m_to.c_str()), 0);
    }
    return opened;
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == Archive::kIoctlListTypesOnly) m_counting = true;
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path, m_moved, m_to;
  std::atomic<bool>* m_done;
  bool m_counting;
};

// Whether the walk or the item's own write meets it first, a folder gone
// from under the backup is said once, with what became of it, and the
// rest is stored.
TEST_F(BackuperTree, AFolderMovedAwayAsItIsOpenedIsWarnedOnce) {
  Testing::RecordingTraceSink trace;
  Answering callback(2);
  Testing::ScriptedArchiveFile file;
  std::atomic<bool> moved{false};
  MovingAway source(root, "d", temp.Join("away"), &moved, false);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, &callback,
                             nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(backuper.Execute().IsSuccess());
  ASSERT_TRUE(moved.load()) << "the folder was moved";
  // Asked about once, as it is said once.
  EXPECT_EQ(callback.asked, 1);
  std::vector<std::string> warned;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning)) {
    const unsigned short* path = e.error.GetWString("Path");
    warned.push_back(Common::WStringToUtf8(e.error.GetText()) + " " +
                     (path != nullptr ? Common::WStringToUtf8(Common::WString(path)) : std::string()));
  }
  // And the folder it left, listed before it went: the walk's end finds
  // its times moved.
  ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(warned);
  EXPECT_EQ(warned[0], "The item {0} changed while it was read and was skipped. " + root + "/d");
  EXPECT_EQ(warned[1].substr(0, 13), "The folder {0") << warned[1];
  EXPECT_NE(warned[1].find("changed after the backup listed it"), std::string::npos) << warned[1];
  EXPECT_EQ(warned[1].substr(warned[1].size() - root.size() - 1), " " + root) << warned[1];
  for (const char* kept : {"/big", "/h1", "/p1"})
    EXPECT_EQ(std::count(callback.backuped.begin(), callback.backuped.end(), root + kept), 1) << kept;
  EXPECT_EQ(std::count(callback.backuped.begin(), callback.backuped.end(), root + "/d/f"), 0);
}


// A local directory whose listing of the folder `name` fails after
// `after` entries, each time it is listed.
class ListingFailsPartway : public rio_dir_delegate {
 public:
  ListingFailsPartway(const std::string& path, std::string name, int after)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_name(std::move(name)), m_after(after) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new ListingFailsPartway(sub == "." ? m_path : m_path + "/" + sub, m_name, m_after);
  }
  rio_dir* OpenDir(iterator* entry) override {
    return new ListingFailsPartway(m_path + "/" + Common::WStringToUtf8(Common::WString(entry->FileName())), m_name,
                                   m_after);
  }
  iterator* GetIterator() override {
    iterator* inner = rio_dir_delegate::GetIterator();
    if (inner == nullptr || m_path.substr(m_path.rfind('/') + 1) != m_name) return inner;
    return new Failing(inner, m_after);
  }

 private:
  class Failing : public idir_iterator_delegate {
   public:
    Failing(i_dir::iterator* wrapped, int after) : idir_iterator_delegate(wrapped), m_left(after) {}
    void Next() override {
      idir_iterator_delegate::Next();
      if (!IsErrorPending() && --m_left <= 0)
        SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    }

   private:
    int m_left;
  };
  std::string m_path, m_name;
  int m_after;
};

// A folder whose listing fails partway keeps in the point what was read of
// it before the failure, as tar does, and is warned about once; the rest of
// the source is stored.
TEST_F(BackuperTree, AFolderWhoseListingFailsPartwayKeepsWhatWasRead) {
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root + "/w") + " && cd " + Quote(root + "/w") +
                              " && for i in 1 2 3 4 5 6; do printf x$i > f$i; done"),
            0);
  Testing::RecordingTraceSink trace;
  Answering callback(2);
  Testing::ScriptedArchiveFile file;
  ListingFailsPartway source(root, "w", 3);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, &callback,
                             nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(backuper.Execute().IsSuccess());
  EXPECT_EQ(callback.asked, 1);
  // Said as what it is: read in part, not skipped.
  std::vector<std::string> warned;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning)) {
    const unsigned short* path = e.error.GetWString("Path");
    warned.push_back(Common::WStringToUtf8(e.error.GetText()) + " " +
                     (path != nullptr ? Common::WStringToUtf8(Common::WString(path)) : std::string()));
  }
  EXPECT_EQ(warned, std::vector<std::string>{"The folder {0} could not be listed to its end: what was read of it before "
                                             "the failure is kept, and the rest of it was skipped. " +
                                             root + "/w"});

  // The point as stored: w and the three files its listing gave, with
  // their bytes; none of the others.
  Common::Error error;
  Testing::MemoryFile copy(file.Data());
  Archive::Depository depository(&copy, error, nullptr);
  ASSERT_TRUE(error.IsSuccess());
  Archive::PitImpl* pit = depository.GetPit(0, error);
  ASSERT_TRUE(pit);
  const std::shared_ptr<Archive::Header::Item> tree = pit->GetHeader()->GetTree(error);
  ASSERT_TRUE(tree);
  Archive::Header::DataBaseTreeHolder* store = tree->GetStore();
  ASSERT_TRUE(store->Get(Common::Utf8ToWString(root + "/w")));
  int kept = 0;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = root + "/w/f" + std::to_string(i);
    const bool stored = store->Get(Common::Utf8ToWString(name)) != nullptr;
    store->ClearError();
    EXPECT_EQ(std::count(callback.backuped.begin(), callback.backuped.end(), name), stored ? 1 : 0) << name;
    kept += stored ? 1 : 0;
  }
  EXPECT_EQ(kept, 3);
  for (const char* name : {"/big", "/d/f", "/h1", "/p2"})
    EXPECT_TRUE(store->Get(Common::Utf8ToWString(root + name))) << name;
  const std::string path = temp.Join("partway.arc");
  std::ofstream(path, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
}

}  // namespace backuper_test
