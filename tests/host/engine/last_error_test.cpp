// The failure and warning texts as a host on several threads reads them:
// each thread its own calls', whatever calls run on the others, and what a
// call's workers note goes to that call.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/text.h"
#include "file/file_error.h"
#include "host/backup_info.h"
#include "host/da_engine.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"

namespace last_error_test {

// A file call that fails at once, on its own words: no entries to back up
// (its source is not there), nothing written.
unsigned int FailingFileCall() {
  static const std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  static const Common::WString archive = Common::Utf8ToWString("/nonexistent-kestrom-test/A.kst");
  static const Common::WString source = Common::Utf8ToWString("/nonexistent-kestrom-test/source/");
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  return DiskBackup_FileBased(&info, false);
}

const char kNoFiles[] =
    "Failed to start the file backup: No files to backup.\n"
    "Cannot back up /nonexistent-kestrom-test/source/: No such file or directory.\n";

// A name from outside in a failure or warning never makes the host's one
// line of it two, nor speaks to its terminal: line feeds, escapes and the
// other control characters are written out as text; a tab and UTF-8 stay.
TEST(HostTextThreads, ControlCharactersOfANameAreWrittenOutAndEachNoteIsOneLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"line feed", "/t/a\nkestrom-host: forged", "/t/a\\nkestrom-host: forged"},
      {"carriage return", "/t/a\rover", "/t/a\\rover"},
      {"escape sequence", "/t/\x1b[31mred\x7f", "/t/\\x1b[31mred\\x7f"},
      {"C1 control", "/t/\xc2\x9b" "2J", "/t/\\u009b2J"},
      {"tab and UTF-8 stay", "/t/a\tb \xc3\xa9", "/t/a\tb \xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::ClearLastErrorLines();
    Host::ClearWarnings();
    Host::LogFailure("%s", c.text);
    Host::NoteWarningText(c.text);
    Host::NoteWarning("", Common::Error(COMMON_LOCATION, File::kReadError, Common::Utf8ToWString(c.text).c_str()));
    EXPECT_EQ(Vantorell::Backup::LastErrorText(), std::string(c.shown) + "\n");
    EXPECT_EQ(Vantorell::Backup::LastWarningText(), std::string(c.shown) + "\n" + c.shown + "\n");
  }
  Host::ClearLastErrorLines();
  Host::ClearWarnings();
}

// A call on another thread neither shows this thread's words nor clears
// them, its warnings included (a file call forgets only its own thread's
// warnings), and shows its own.
TEST(HostTextThreads, ACallOnAnotherThreadLeavesThisThreadsWords) {
  Host::ClearLastErrorLines();
  Host::ClearWarnings();
  Host::LogFailure("the first thread's failure");
  Host::NoteWarningText("the first thread's warning");
  std::string other;
  unsigned int result = 0;
  std::thread([&] {
    result = FailingFileCall();
    other = Vantorell::Backup::LastErrorText();
  }).join();
  EXPECT_EQ(result, Host::kResultNothingToDo);
  EXPECT_EQ(other, kNoFiles);
  EXPECT_EQ(Vantorell::Backup::LastErrorText(), "the first thread's failure\n");
  EXPECT_EQ(Vantorell::Backup::LastWarningText(), "the first thread's warning\n");
  // A thread that made no call has no words of any call.
  std::string fresh = "unread";
  std::thread([&] { fresh = Vantorell::Backup::LastErrorText() + Vantorell::Backup::LastWarningText(); }).join();
  EXPECT_EQ(fresh, "");
  // This thread's next call starts without its earlier words.
  EXPECT_EQ(FailingFileCall(), Host::kResultNothingToDo);
  EXPECT_EQ(Vantorell::Backup::LastErrorText(), kNoFiles);
  EXPECT_EQ(Vantorell::Backup::LastWarningText(), "");
}

// What a thread in no call of its own notes (an engine worker) is the
// words of the call holding the engine's turn, else of the running file
// call, never of a call that merely began later on another thread.
TEST(HostTextThreads, AWorkersNoteGoesToTheCallThatHoldsTheTurn) {
  const auto worker = [](const char* line) { std::thread([line] { Host::LogFailure("%s", line); }).join(); };
  std::string holder, beside;
  {
    Host::ClearLastErrorLines();
    const Host::EngineTurn turn;
    // Another thread's call begins meanwhile.
    std::thread([&] {
      (void)FailingFileCall();
      worker("the turn holder's worker");
      beside = Vantorell::Backup::LastErrorText();
    }).join();
    holder = Vantorell::Backup::LastErrorText();
  }
  EXPECT_EQ(holder, "the turn holder's worker\n");
  EXPECT_EQ(beside, kNoFiles);
  {
    Host::ClearLastErrorLines();
    const Host::RunningCall running;
    std::thread([&] { (void)Vantorell::Backup::LastErrorText(); }).join();
    worker("the file call's worker");
    holder = Vantorell::Backup::LastErrorText();
  }
  EXPECT_EQ(holder, "the file call's worker\n");
}

// A worker of the call holding the turn that calls in from inside a
// callback has that call's words for its own; once that call has ended, its
// notes as a worker go to the holder again, not to its own earlier words.
TEST(HostTextThreads, AWorkerThatCalledInFromACallbackNotesForTheHolderAgainAfter) {
  std::string holder, nested, workerOwn;
  {
    Host::ClearLastErrorLines();
    const Host::EngineTurn turn;
    std::thread([&] {
      // The host's callback, on the worker, calls in.
      (void)FailingFileCall();
      nested = Vantorell::Backup::LastErrorText();
      Host::LogFailure("the worker's note after the callback");
      workerOwn = Vantorell::Backup::LastErrorText();
    }).join();
    holder = Vantorell::Backup::LastErrorText();
  }
  EXPECT_EQ(nested, kNoFiles);
  EXPECT_EQ(holder, "the worker's note after the callback\n");
  EXPECT_EQ(workerOwn, kNoFiles);
}

// Under the thread checker: one thread notes and reads its words and
// warnings while another runs file calls, each of which clears its own.
TEST(HostTextThreads, FileCallsBesideAThreadThatNotesAndReads) {
  std::atomic<bool> stop{false};
  std::atomic<bool> calling{false};
  std::atomic<unsigned int> wrong{0};
  std::thread noting([&] {
    // From the first file call on, so that the two overlap however the
    // threads are scheduled (on a loaded machine the notes were done before
    // the first call began).
    while (!calling) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      Host::ClearLastErrorLines();
      Host::ClearWarnings();
      Host::LogFailure("failure %d", i);
      Host::NoteWarningText("warning");
      const std::string expected = "failure " + std::to_string(i) + "\n";
      if (Vantorell::Backup::LastErrorText() != expected || Vantorell::Backup::LastWarningText() != "warning\n")
        ++wrong;
    }
    stop = true;
  });
  unsigned int calls = 0;
  do {
    if (FailingFileCall() != Host::kResultNothingToDo || Vantorell::Backup::LastErrorText() != kNoFiles) ++wrong;
    ++calls;
    calling = true;
  } while (!stop);
  noting.join();
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace last_error_test
