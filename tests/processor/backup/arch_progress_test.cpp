// The archive progress reporter against a recording progress commit and a
// clock the test steps: how many states a burst of callbacks gives, the
// figures of one state (read back from its XML with xmllint), the sum of
// bytes sent from several threads, the credentials handed to network
// destinations, rename scheduling, and the archive attribute cleared on a
// FAT volume (judged by mattrib).

#include "processor/backup/arch_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/unix/posix_dir.h"
#include "testing/fdisk_disks.h"
#include "processor/commit.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "xml/xml_parser.h"

namespace arch_progress_test {

using DaProcessor::ArchProgress;
using State = Processor::ProgressHandler::_tagProgressState;
using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

// Time moves only when the test says so.
class SteppedClock : public DaProcessor::ProgressClock {
 public:
  unsigned long long Now() override { return m_now.load(); }
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, unsigned long long ms,
            const bool& stop) override {
    const unsigned long long until = m_now.load() + ms;
    ++m_waits;
    while (!stop && m_now.load() < until) wake.wait_for(lock, std::chrono::milliseconds(1));
  }
  void Advance(unsigned long long ms) { m_now += ms; }
  // Waits (in real time) until the reporting thread sits in its n-th wait.
  void AwaitWaits(int n) {
    for (int i = 0; i < 5000 && m_waits.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<unsigned long long> m_now{1'000'000};
  std::atomic<int> m_waits{0};
};

class RecordingCommit : public Processor::ProgressCommitImpl {
 public:
  void SetProgressState(const State& state) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_states.push_back(state);
  }
  std::vector<State> States() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_states;
  }

 private:
  std::mutex m_mutex;
  std::vector<State> m_states;
};

std::unique_ptr<ArchProgress> Make(Processor::ProgressCommit* commit, const std::shared_ptr<SteppedClock>& clock,
                                   bool deduplication = false) {
  return std::make_unique<ArchProgress>(commit, nullptr, nullptr, false, Common::WString(), Common::WString(),
                                        deduplication, clock);
}

// The state's XML data as a document, as xmllint reads it.
std::string Xml(const State& state) {
  auto root = std::make_unique<xml_parser::tag>("state");
  for (std::size_t i = 0; i < state.GetXmlDataCount(); ++i)
    root->insertTag(std::string::npos, new xml_parser::tag(*state.GetXmlData(i)));
  xml_parser doc;
  doc.setRoot(std::move(root));
  std::string out;
  doc.write(out, 0);
  return out;
}

// xmllint's answer to `xpath` over the state: the value attribute of the
// element, or "absent".
std::string Lint(const State& state, const std::string& element) {
  Testing::TempDir temp;
  const std::string path = temp.Join("state.xml");
  std::ofstream(path) << Xml(state);
  auto lint = [&](const std::string& xpath) {
    std::string out = Testing::Capture("xmllint --xpath '" + xpath + "' " + Quote(path) + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  if (lint("count(/state/" + element + ")") == "0") return "absent";
  return lint("string(/state/" + element + "/@value)");
}

TEST(ArchProgress, ABurstWithinOneIntervalGivesOneStateAndAShortRunOnlyTheFinal) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  {
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    auto clock = std::make_shared<SteppedClock>();
    auto progress = Make(commit.get(), clock);
    clock->AwaitWaits(1);
    for (int i = 0; i < 10000; ++i) progress->SetFileName(W("file" + std::to_string(i)));
    clock->Advance(500);
    clock->AwaitWaits(2);
    ASSERT_EQ(commit->States().size(), 1u);
    progress.reset();  // nothing changed since: no last state
    const std::vector<State> states = commit->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].flags & State::kActivityText, State::kActivityText);
    EXPECT_EQ(states[0].activityText.ToUtf8(), "file9999");
    EXPECT_EQ(Lint(states[0], "xml_data_item_name"), "file9999");
    EXPECT_EQ(Lint(states[0], "xml_data_bytes_processed"), "absent");
  }
  {
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    auto clock = std::make_shared<SteppedClock>();
    auto progress = Make(commit.get(), clock);
    progress->SetFileName(W("a"));
    progress->SetProgress(10, 100, 5);
    progress->OnFileRestored(nullptr, W("a"));
    progress.reset();
    const std::vector<State> states = commit->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(Lint(states[0], "xml_data_item_name"), "a");
    EXPECT_EQ(Lint(states[0], "xml_data_items_processed"), "1");
    EXPECT_EQ(Lint(states[0], "xml_data_bytes_processed"), "100");
  }
  {
    // Nothing recorded at all: no state, and destruction does not wait for
    // the report interval (500 ms) to end.
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    const auto start = std::chrono::steady_clock::now();
    auto progress = std::make_unique<ArchProgress>(commit.get(), nullptr, nullptr, false, Common::WString(),
                                                   Common::WString(), false);
    progress.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(static_cast<long long>(ArchProgress::kReportInterval)));
    EXPECT_TRUE(commit->States().empty());
  }
  {
    // Without a commit nothing is counted or sent.
    auto clock = std::make_shared<SteppedClock>();
    auto progress = Make(nullptr, clock);
    progress->SetFileName(W("a"));
    progress->OnFileBackuped(W("/nowhere"), 0);
    progress.reset();
  }
}

TEST(ArchProgress, AWholeRunEndsAt1000WhateverShareTheEngineLastGave) {
  // The engine's last share, then the run's end: the final state says
  // 1000 with the bytes of the last share; a run that did not end whole
  // keeps the engine's share.
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole);
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    auto clock = std::make_shared<SteppedClock>();
    auto progress = Make(commit.get(), clock);
    progress->SetProgress(99, 12345, 0);
    if (whole) progress->Complete();
    progress.reset();
    const std::vector<State> states = commit->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].overallDone, whole ? 1000u : 990u);
    EXPECT_EQ(states[0].stepDone, whole ? 1000u : 990u);
    EXPECT_EQ(Lint(states[0], "xml_data_bytes_processed"), "12345");
  }
  // Already reported at 100 %: no second, equal state.
  Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
  auto clock = std::make_shared<SteppedClock>();
  auto progress = Make(commit.get(), clock);
  clock->AwaitWaits(1);
  progress->SetProgress(100, 7, 0);
  clock->Advance(500);
  clock->AwaitWaits(2);
  progress->Complete();
  progress.reset();
  EXPECT_EQ(commit->States().size(), 1u);
}

TEST(ArchProgress, FiguresOfAStateAsTheHostReadsThem) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
  auto clock = std::make_shared<SteppedClock>();
  auto progress = Make(commit.get(), clock);
  clock->AwaitWaits(1);
  // 1000 ms in, half done with 4000 bytes.
  progress->SetProgress(50, 4000, 300);
  progress->AddBytesTransmitted(77);
  clock->Advance(1000);
  clock->AwaitWaits(2);
  // A zero start: no estimate; the engine counting again from 1000 bytes:
  // no speed rather than a wrapped-around one.
  progress->SetProgress(0, 1000, 0);
  clock->Advance(500);
  clock->AwaitWaits(3);
  progress.reset();

  const std::vector<State> states = commit->States();
  ASSERT_EQ(states.size(), 2u);
  const State& half = states[0];
  EXPECT_EQ(half.flags & 0x10Fu, 0x10Fu);
  EXPECT_EQ(half.mode, 2u);
  EXPECT_EQ(half.overallTotal, 1000u);
  EXPECT_EQ(half.overallDone, 500u);
  EXPECT_EQ(half.stepTotal, 1000u);
  EXPECT_EQ(half.stepDone, 500u);
  EXPECT_EQ(Lint(half, "xml_data_bytes_processed"), "4000");
  EXPECT_EQ(Lint(half, "xml_data_bytes_saved"), "300");
  EXPECT_EQ(Lint(half, "xml_data_bytes_deduped"), "absent");
  EXPECT_EQ(Lint(half, "xml_data_elapsed_time"), "1000");
  EXPECT_EQ(Lint(half, "xml_data_estimated_time"), "1000");  // 1000 / 500 x 500
  EXPECT_EQ(Lint(half, "xml_data_speed"), "4");                // 4000 bytes in 1000 ms

  const State& restarted = states[1];
  EXPECT_EQ(restarted.stepDone, 0u);
  EXPECT_EQ(Lint(restarted, "xml_data_elapsed_time"), "1500");
  EXPECT_EQ(Lint(restarted, "xml_data_estimated_time"), "absent");
  EXPECT_EQ(Lint(restarted, "xml_data_speed"), "absent");
}

TEST(ArchProgress, DeduplicatedBytesAppearOnlyWithDeduplication) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  for (const bool deduplication : {false, true}) {
    Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
    auto progress = Make(commit.get(), std::make_shared<SteppedClock>(), deduplication);
    progress->AddBytesTransmitted(5);
    progress->AddBytesTransmitted(6);
    progress.reset();
    const std::vector<State> states = commit->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(Lint(states[0], "xml_data_bytes_deduped"), deduplication ? "11" : "absent");
  }
}

TEST(ArchProgress, TheFactoriesHandOutReportersOfTheirRun) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
  {
    std::unique_ptr<Archive::BackupCallback> clone = DaProcessor::CreateCloneProgress(commit.get());
    ASSERT_NE(clone, nullptr);
    clone->SetFileName(W("cloned"));
    // A percentage beyond 100 counts as done, never as a negative rest.
    clone->SetProgress(150, 10, 0);
  }
  {
    std::unique_ptr<Archive::Progress> validate = DaProcessor::CreateValidateProgress(commit.get());
    ASSERT_NE(validate, nullptr);
    validate->SetFileName(W("verified"));
  }
  {
    Processor::AutoRef<Processor::RenameScheduler> none;
    std::unique_ptr<Archive::RestoreCallback> restore =
        DaProcessor::CreateRestoreCallback(commit.get(), none.get(), nullptr);
    ASSERT_NE(restore, nullptr);
    restore->OnFileRestored(nullptr, W("x"));
    restore->OnFileRestored(nullptr, W("y"));
  }
  const std::vector<State> states = commit->States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(Lint(states[0], "xml_data_item_name"), "cloned");
  EXPECT_EQ(states[0].stepDone, 1000u);
  EXPECT_EQ(Lint(states[0], "xml_data_estimated_time"), "absent");
  EXPECT_EQ(Lint(states[1], "xml_data_item_name"), "verified");
  EXPECT_EQ(Lint(states[2], "xml_data_items_processed"), "2");
}

TEST(ArchProgress, AnErrorOfTheEngineStopsTheRunAndIsPostedOnce) {
  Testing::RecordingTraceSink trace;
  ArchProgress progress(nullptr, nullptr, nullptr, false, Common::WString(), Common::WString(), false);
  const Common::Error failure(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  EXPECT_EQ(progress.OnError(i_dir::dir_and_ident{nullptr, nullptr}, failure), Archive::kOnErrorFail);
  EXPECT_EQ(progress.OnError(static_cast<rio_dir*>(nullptr), W("f"), failure), Archive::kOnErrorFail);
  const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventError);
  ASSERT_EQ(events.size(), 2u);
  // Without a messenger the error processor logs the failure as a text
  // event of its code.
  for (const Testing::RecordedEvent& event : events) {
    EXPECT_EQ(event.module, Common::GetModuleCode(File::kReadError));
    EXPECT_EQ(event.code, Common::GetErrorCode(File::kReadError));
    EXPECT_TRUE(event.hasText);
  }
}

// With a messenger the user decides: the answers reach the engine as its
// retry, skip and stop; a cancel is never asked about.
TEST(ArchProgress, AnErrorOfTheEngineGoesToTheUserThroughTheErrorProcessor) {
  using M = Processor::Messenger;
  Processor::AutoRef<Processor::CommitImpl> commit(new Processor::CommitImpl());
  Processor::AutoRef<Testing::ScriptedMessenger> user =
      Processor::MakeRef<Testing::ScriptedMessenger>(std::vector<unsigned int>{
          M::kButtonRetry, M::kButtonIgnore, M::kButtonCancel, M::kButtonRetry, M::kButtonIgnore});
  commit->SetMessenger(user.get());
  ArchProgress progress(commit.get(), nullptr, nullptr, false, Common::WString(), Common::WString(), false);
  const Common::Error failure(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  const i_dir::dir_and_ident none{nullptr, nullptr};
  EXPECT_EQ(progress.OnError(none, failure), Archive::kOnErrorRetry);
  EXPECT_EQ(progress.OnError(none, failure), Archive::kOnErrorSkip);
  EXPECT_EQ(progress.OnError(none, failure), Archive::kOnErrorFail);
  EXPECT_EQ(progress.OnError(static_cast<rio_dir*>(nullptr), W("f"), failure), Archive::kOnErrorRetry);
  EXPECT_EQ(progress.OnError(static_cast<rio_dir*>(nullptr), W("f"), failure), Archive::kOnErrorSkip);
  const Common::Error canceled(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
  EXPECT_EQ(progress.OnError(none, canceled), Archive::kOnErrorFail);
}

// Stores call AddBytesTransmitted from their own threads while the
// reporting thread reads the sum.
TEST(ArchProgressThreads, BytesSentFromEightThreadsSumExactly) {
  Processor::AutoRef<RecordingCommit> commit(new RecordingCommit());
  auto progress = std::make_unique<ArchProgress>(commit.get(), nullptr, nullptr, false, Common::WString(),
                                                 Common::WString(), true);
  constexpr int kThreads = 8, kCalls = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&progress, t] {
      for (int i = 0; i < kCalls; ++i) progress->AddBytesTransmitted(static_cast<unsigned long long>(t + 1));
    });
  for (std::thread& thread : threads) thread.join();
  progress.reset();
  const std::vector<State> states = commit->States();
  ASSERT_FALSE(states.empty());
  const xml_parser::tag* deduped = states.back().FindXmlData("xml_data_bytes_deduped");
  ASSERT_NE(deduped, nullptr);
  EXPECT_EQ(Common::WStringToUtf8(deduped->getString("value", Common::WString())),
            std::to_string(static_cast<unsigned long long>(kCalls) * (kThreads * (kThreads + 1) / 2)));
}

// A directory that answers its own entry with a given type and records the
// "SPWD" requests it gets.
class NetworkDir : public rio_dir {
 public:
  explicit NetworkDir(file_type kind) : m_kind(kind) {}

  class Self : public i_dir::iterator {
   public:
    explicit Self(file_type kind) : m_kind(kind) {}
    void Next() override { SetError(Common::Error(COMMON_LOCATION, File::kEof)); }
    file_identifier* GetIdentifier() override { return nullptr; }
    const unsigned short* FileName() override { return m_name.c_str(); }
    long long Size() override { return 0; }
    file_type FileType() override { return m_kind; }

   private:
    file_type m_kind;
    Common::WString m_name = W("share");
  };

  struct Request {
    bool hasUser, hasPassword;
    std::string user, password, path;
  };

  void IOCTL(ioctl_argument& request) override {
    if (request.code != IoctlCode("SPWD")) return rio_dir::IOCTL(request);
    const auto& r = static_cast<const backupmedia::set_password_ioctl&>(request);
    requests.push_back({r.userName != nullptr, r.password != nullptr,
                        r.userName ? Common::WStringToUtf8(r.userName) : "",
                        r.password ? Common::WStringToUtf8(r.password) : "",
                        r.path ? Common::WStringToUtf8(r.path) : ""});
  }
  iterator* GetSelfIterator() override { return new Self(m_kind); }

  ri_file* OpenI(const unsigned short*, bool) override { return nullptr; }
  ri_file* OpenI(iterator*, bool) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  rio_dir* OpenDir(const unsigned short*) override { return nullptr; }
  rio_dir* OpenDir(iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  rio_dir* OpenDirOfFile(const unsigned short*&) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const unsigned short*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  dir_compare CompareDir(i_dir*) override { return static_cast<dir_compare>(2); }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 1; }
  ro_file* OpenO(const unsigned short*, bool) override { return nullptr; }
  ro_file* OpenO(iterator*, bool) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, bool) override { return nullptr; }
  rio_file* OpenIO(const unsigned short*, bool) override { return nullptr; }
  rio_file* OpenIO(iterator*, bool) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, bool) override { return nullptr; }
  rio_file* Create(const unsigned short*, bool, const file_access_internals*) override { return nullptr; }
  void Remove(const unsigned short*) override {}
  void Rename(const unsigned short*, const unsigned short*) override {}
  void CreateDir(const unsigned short*, const file_access_internals*) override {}
  void RemoveDir(const unsigned short*) override {}

  std::vector<Request> requests;

 private:
  file_type m_kind;
};

TEST(ArchProgress, CredentialsReachNetworkDestinationsOnly) {
  struct Case {
    const char* name;
    unsigned int kind;
    std::string user, password;
    bool sent;
  };
  const Case cases[] = {
      {"share with user and password", 0x92, "alice", "secret", true},
      {"share with a user and no password", 0x92, "alice", "", true},
      {"share with neither", 0x92, "", "", false},
      {"remote container", 0x8C, "alice", "secret", true},
      {"local folder", 128, "alice", "secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkDir dir(static_cast<file_type>(c.kind));
    ArchProgress progress(nullptr, nullptr, nullptr, false, W(c.user), W(c.password), false);
    progress.OnBeforeRestoreItem(&dir, W("docs/report.txt"));
    ASSERT_EQ(dir.requests.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_TRUE(dir.requests[0].hasUser);
    EXPECT_EQ(dir.requests[0].user, c.user);
    EXPECT_EQ(dir.requests[0].hasPassword, !c.password.empty());
    EXPECT_EQ(dir.requests[0].password, c.password);
    EXPECT_EQ(dir.requests[0].path, "docs/report.txt");
  }
}

class RecordingScheduler : public Processor::RenameScheduler {
 public:
  void ScheduleRename(const Processor::String& from, const Processor::String& to) override {
    renames.emplace_back(from.ToUtf8(), to.ToUtf8());
  }
  std::vector<std::pair<std::string, std::string>> renames;
};

class NoRestorer : public DaProcessor::RestorerResolver {
 public:
  explicit NoRestorer(int* calls) : m_calls(calls) {}
  std::unique_ptr<DaProcessor::Restorer> Resolve(const Common::WString&, unsigned int first, unsigned int second,
                                                 Common::Error&) override {
    *m_calls += static_cast<int>(first + second);
    return nullptr;
  }

 private:
  int* m_calls;
};

TEST(ArchProgress, RenamesGoToTheSchedulerWithFullPaths) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  {
    ArchProgress progress(nullptr, nullptr, nullptr, false, Common::WString(), Common::WString(), false);
    EXPECT_FALSE(progress.OnScheduleRename(&dir, W("a.tmp"), W("a")));
    Common::Error error;
    EXPECT_EQ(progress.OnResolveRestorer(W("a"), 1, 2, error), nullptr);
  }
  Processor::AutoRef<RecordingScheduler> scheduler(new RecordingScheduler());
  int calls = 0;
  ArchProgress progress(nullptr, scheduler.get(), std::make_unique<NoRestorer>(&calls), false, Common::WString(),
                        Common::WString(), false);
  EXPECT_TRUE(progress.OnScheduleRename(&dir, W("a.tmp"), W("a")));
  ASSERT_EQ(scheduler->renames.size(), 1u);
  EXPECT_EQ(scheduler->renames[0].first, temp.Path() + "/a.tmp");
  EXPECT_EQ(scheduler->renames[0].second, temp.Path() + "/a");
  Common::Error error;
  EXPECT_EQ(progress.OnResolveRestorer(W("a"), 1, 2, error), nullptr);
  EXPECT_EQ(calls, 3);
}

// Backed-up paths are opened from a FAT volume's root instead of the Unix
// tree.
class FatRootProgress : public ArchProgress {
 public:
  FatRootProgress(rio_dir* root, bool reset)
      : ArchProgress(nullptr, nullptr, nullptr, reset, Common::WString(), Common::WString(), false), m_root(root) {}

 protected:
  rio_dir* Root() override { return m_root; }

 private:
  rio_dir* m_root;
};

TEST(ArchProgress, TheArchiveBitGoesOnlyFromFilesNoNewerThanTheBackup) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.vfat", "mcopy", "mattrib", "truncate", "touch"}), "");
  Testing::TempDir temp;
  const std::string image = temp.Join("fat.img");
  // Both files carry the archive bit; one was changed in 2020, one in 2030.
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(temp.Path()) +
                              "; printf x > old; printf y > new; touch -d '2020-03-01 12:00' old"
                              "; touch -d '2030-03-01 12:00' new; truncate -s 4M fat.img"
                              "; mkfs.vfat fat.img > /dev/null; mcopy -m -i fat.img old ::/OLD.TXT"
                              "; mcopy -m -i fat.img new ::/NEW.TXT; mcopy -m -i fat.img old ::/KEEP.TXT"
                              "; mattrib -i fat.img +a ::/OLD.TXT ::/NEW.TXT ::/KEEP.TXT"),
            0);
  // The backup ran in 2025.
  const long long backupTime = 1740830400000LL;
  {
    auto disk = Testing::FileDisk::Open(image);
    ASSERT_TRUE(disk);
    FileSystemMountHandler* handler =
        MountFATFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1, 0x42110001u, nullptr, nullptr, 0);
    ASSERT_NE(handler, nullptr);
    handler->AddRef();
    {
      std::unique_ptr<rio_dir> root(handler->GetRootDir());
      ASSERT_NE(root, nullptr);
      {
        FatRootProgress progress(root.get(), true);
        progress.OnFileBackuped(W("OLD.TXT"), backupTime);
        progress.OnFileBackuped(W("NEW.TXT"), backupTime);
        progress.OnFileBackuped(W("MISSING.TXT"), backupTime);
      }
      {
        FatRootProgress progress(root.get(), false);
        progress.OnFileBackuped(W("KEEP.TXT"), backupTime);
      }
    }
    handler->Release();
  }
  auto archived = [&](const std::string& name) {
    const std::string line = Testing::Capture("mattrib -i " + Quote(image) + " ::/" + name);
    return line.substr(0, line.find(':')).find('A') != std::string::npos;
  };
  EXPECT_FALSE(archived("OLD.TXT"));
  EXPECT_TRUE(archived("NEW.TXT"));
  EXPECT_TRUE(archived("KEEP.TXT"));
}

}  // namespace arch_progress_test
