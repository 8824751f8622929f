// The error processing of file backups, restores and clones with a
// scripted user: what each kind of error asks, with which buttons and
// title, and what the engine is answered; Ignore All for the rest of the
// operation; the advice that names the programs holding a file; a cancel
// that is never asked about; and, without a messenger, one error event.

#include "processor/backup/backup_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/commit.h"
#include "processor/refs.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "testing/temp_dir.h"

namespace backup_error_test {

using DaProcessor::BackupErrorProcessor;
using M = Processor::Messenger;
using Processor::AutoRef;

std::string Utf8(const Processor::String& text) {
  Processor::String copy(text);
  const unsigned short* p = copy.GetTerminatedBuffer();
  return p ? Common::WStringToUtf8(Common::WString(p)) : std::string();
}

Common::WString W(const char* text) { return Common::Utf8ToWString(text); }

Common::Error Make(unsigned int code, const Common::Error& cause = Common::Error()) {
  Common::Error e(COMMON_LOCATION, code, File::ErrorText(code));
  if (cause.Failed()) e.AddSuberror(cause);
  return e;
}

// A processor whose lock finder answers the test's names.
class Processor_ : public BackupErrorProcessor {
 public:
  using BackupErrorProcessor::BackupErrorProcessor;
  std::vector<std::string> lockers;

 protected:
  void FindLockers(const i_dir::dir_and_ident&, const unsigned short*,
                   std::list<std::basic_string<unsigned short>>& out) override {
    for (const std::string& name : lockers) out.push_back(W(name.c_str()));
  }
};

// A folder with one file, and the pair that names it.
struct Item {
  Testing::TempDir temp;
  std::unique_ptr<posix_dir> dir;
  std::unique_ptr<file_identifier> id;
  i_dir::dir_and_ident pair{nullptr, nullptr};
  std::string path;

  Item() {
    std::ofstream(temp.Path() + "/locked file") << "x";
    dir = std::make_unique<posix_dir>(temp.Path());
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(W("locked file").c_str()));
    if (entry) id.reset(entry->GetIdentifier());
    pair = {dir.get(), id.get()};
    path = Common::WStringToUtf8(Common::WString(dir->FullPath())) + "locked file";
  }
};

struct Operation {
  AutoRef<Processor::CommitImpl> commit{new Processor::CommitImpl()};
  AutoRef<Testing::ScriptedMessenger> user;
  explicit Operation(std::vector<unsigned int> replies)
      : user(Processor::MakeRef<Testing::ScriptedMessenger>(std::move(replies))) {
    commit->SetMessenger(user.get());
  }
};

TEST(BackupErrorProcessor, EachKindOfErrorAsksWithItsButtonsAndMapsTheAnswer) {
  Item item;
  ASSERT_TRUE(item.id);
  const Common::WString name = W("docs/report.odt");
  const std::string errorText = Common::WStringToUtf8(File::ErrorText(File::kWriteError));
  const struct Case {
    const char* what;
    bool backup;
    Common::Error error;
    unsigned int reply;
    unsigned int decision;
    unsigned int style;
    unsigned int shownCode;
    std::string message;
    std::string detailsStart;  // empty: the error's own text; "~": holds the rest
  } cases[] = {
      {"permissions, Ignore", false, Make(0x170001), M::kButtonIgnore, 2, 0x20C11, 0x170001,
       "Failed to modify permissions", "You are restricted from modifying permissions for created (restored) file or "
                                       "folder \"docs/report.odt\"."},
      {"permissions, Cancel", false, Make(0x170001), M::kButtonCancel, 0, 0x20C11, 0x170001,
       "Failed to modify permissions", "You are restricted"},
      {"alternate stream, Ignore", false, Make(0x17001D), M::kButtonIgnore, 2, 0x20C11, 0x17001D,
       Common::WStringToUtf8(TEXT_ERROR_CANNOT_WRITE_ALTERNATE_STREAM), "An alternate data stream of the created "
                                                                       "(restored) file or folder \"docs/report.odt\""},
      {"restore, Retry", false, Make(File::kWriteError), M::kButtonRetry, 1, 0x20611, File::kWriteError,
       "Failed to restore file or folder 'docs/report.odt'.", ""},
      {"restore, Ignore", false, Make(File::kWriteError), M::kButtonIgnore, 2, 0x20611, File::kWriteError,
       "Failed to restore file or folder 'docs/report.odt'.", ""},
      {"restore, no answer", false, Make(File::kWriteError), 0, 0, 0x20611, File::kWriteError,
       "Failed to restore file or folder 'docs/report.odt'.", ""},
      {"backup, Retry", true, Make(File::kWriteError), M::kButtonRetry, 1, 0x20E11, File::kWriteError,
       "Failed to backup file or folder '" + item.path + "'.", ""},
      {"backup, Ignore", true, Make(File::kWriteError), M::kButtonIgnore, 2, 0x20E11, File::kWriteError,
       "Failed to backup file or folder '" + item.path + "'.", ""},
      {"backup, Cancel", true, Make(File::kWriteError), M::kButtonCancel, 0, 0x20E11, File::kWriteError,
       "Failed to backup file or folder '" + item.path + "'.", ""},
      {"clone, its cause shown", true, Make(0x17000C, Make(File::kWriteError)), M::kButtonIgnore, 2, 0x20611,
       File::kWriteError, "Failed to clone backup. Either the backup is corrupted or unable to write data.", ""},
      {"clone without a cause", true, Make(0x17000C), M::kButtonRetry, 1, 0x20611, 0x17000C,
       "Failed to clone backup. Either the backup is corrupted or unable to write data.", "~0x17000C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Operation op({c.reply});
    BackupErrorProcessor processor(op.commit.get());
    const unsigned int decision =
        c.backup ? processor.ProcessError(item.pair, c.error) : processor.ProcessError(nullptr, name, c.error);
    EXPECT_EQ(decision, c.decision);
    const auto asked = op.user->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].flags, c.style);
    EXPECT_EQ(asked[0].code, c.shownCode);
    EXPECT_EQ(Utf8(asked[0].title), "Error on Backup Operation");
    EXPECT_EQ(Utf8(asked[0].message), c.message);
    const std::string details = Utf8(asked[0].details);
    if (c.detailsStart.empty()) {
      EXPECT_NE(details.find(errorText), std::string::npos) << details;
    } else if (c.detailsStart[0] == '~') {
      EXPECT_NE(details.find(c.detailsStart.substr(1)), std::string::npos) << details;
    } else {
      EXPECT_EQ(details.rfind(c.detailsStart, 0), 0u) << details;
    }
  }
  // The plain style: neither Retry nor Ignore All offered.
  Operation op({M::kButtonIgnore});
  BackupErrorProcessor processor(op.commit.get());
  EXPECT_EQ(processor.ReportError(Processor::String(u"m"), Make(File::kReadError), Processor::String(u"d"), false,
                                  nullptr),
            2u);
  ASSERT_EQ(op.user->Asked().size(), 1u);
  EXPECT_EQ(op.user->Asked()[0].flags, 0x20411u);
  EXPECT_EQ(Utf8(op.user->Asked()[0].details), "d");
}

TEST(BackupErrorProcessor, IgnoreAllHoldsForTheRestOfTheOperationButNeverForACancel) {
  Item item;
  ASSERT_TRUE(item.id);
  Operation op({M::kButtonIgnoreAll, M::kButtonIgnoreAll, M::kButtonIgnoreAll, M::kButtonCancel});
  BackupErrorProcessor processor(op.commit.get());
  EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kReadError)), 2u);
  EXPECT_TRUE(processor.IgnoresAllBackupErrors());
  EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kAccessDenied)), 2u);
  EXPECT_EQ(op.user->Asked().size(), 1u);
  // A cancel stops the operation, Ignore All or not, without asking.
  EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kCanceled)), 0u);
  EXPECT_EQ(op.user->Asked().size(), 1u);

  // Restore: Ignore All of permissions leaves other restore errors asked.
  EXPECT_EQ(processor.ProcessError(nullptr, W("a"), Make(0x170001)), 2u);
  EXPECT_TRUE(processor.IgnoresAllSecurityErrors());
  EXPECT_FALSE(processor.IgnoresAllStreamErrors());
  EXPECT_EQ(processor.ProcessError(nullptr, W("b"), Make(0x170001)), 2u);
  EXPECT_EQ(op.user->Asked().size(), 2u);
  EXPECT_EQ(processor.ProcessError(nullptr, W("c"), Make(0x17001D)), 2u);  // Ignore All, its own flag
  EXPECT_TRUE(processor.IgnoresAllStreamErrors());
  EXPECT_EQ(processor.ProcessError(nullptr, W("d"), Make(File::kWriteError)), 0u);  // Cancel
  EXPECT_EQ(op.user->Asked().size(), 4u);
  EXPECT_EQ(processor.ProcessError(nullptr, W("e"), Make(File::kCanceled)), 0u);
  EXPECT_EQ(op.user->Asked().size(), 4u);
}

TEST(BackupErrorProcessor, TheAdviceNamesTheProgramsThatHoldTheFile) {
  Item item;
  ASSERT_TRUE(item.id);
  const struct {
    std::vector<std::string> lockers;
    std::string details;
  } cases[] = {
      {{"editor"},
       "This file or folder is locked by the following process:<endl/><vpad/>editor<vpad/>Please stop the process "
       "and click <bold>Retry</bold> to take another attempt to backup."},
      {{"editor", "indexer"},
       "This file or folder is locked by the following processes: \"editor\", \"indexer\". Please stop the processes "
       "and click <bold>Retry</bold> to take another attempt to backup."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lockers.size());
    Operation op({M::kButtonRetry});
    Processor_ processor(op.commit.get());
    processor.lockers = c.lockers;
    EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kAccessDenied)), 1u);
    ASSERT_EQ(op.user->Asked().size(), 1u);
    EXPECT_EQ(Utf8(op.user->Asked()[0].details), c.details);
  }
  // This platform finds no holders: the error's own text is the advice.
  Operation op({M::kButtonIgnore});
  BackupErrorProcessor processor(op.commit.get());
  EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kAccessDenied)), 2u);
  ASSERT_EQ(op.user->Asked().size(), 1u);
  EXPECT_NE(Utf8(op.user->Asked()[0].details).find(Common::WStringToUtf8(File::ErrorText(File::kAccessDenied))),
            std::string::npos);
  // An entry that is gone: the folder's path alone.
  ASSERT_EQ(std::remove((item.temp.Path() + "/locked file").c_str()), 0);
  Operation gone({M::kButtonIgnore});
  BackupErrorProcessor again(gone.commit.get());
  EXPECT_EQ(again.ProcessError(item.pair, Make(File::kReadError)), 2u);
  ASSERT_EQ(gone.user->Asked().size(), 1u);
  EXPECT_EQ(Utf8(gone.user->Asked()[0].message),
            "Failed to backup file or folder '" + Common::WStringToUtf8(Common::WString(item.dir->FullPath())) + "'.");
  EXPECT_FALSE(item.dir->IsErrorPending());
}

TEST(BackupErrorProcessor, WithoutAMessengerAFailureIsOneErrorEventAndStops) {
  Item item;
  ASSERT_TRUE(item.id);
  AutoRef<Processor::CommitImpl> commit(new Processor::CommitImpl());
  for (Processor::ProgressCommit* given : {static_cast<Processor::ProgressCommit*>(nullptr),
                                           static_cast<Processor::ProgressCommit*>(commit.get())}) {
    SCOPED_TRACE(given ? "a commit without a messenger" : "no commit");
    BackupErrorProcessor processor(given);
    {
      Testing::RecordingTraceSink trace;
      EXPECT_EQ(processor.ProcessError(item.pair, Make(File::kReadError)), 0u);
      const auto events = trace.Events(Common::kEventError);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].module, 4u);
      EXPECT_EQ(events[0].code, 1u);
      EXPECT_EQ(events[0].text.rfind("Failed to backup file or folder '" + item.path + "'.\n", 0), 0u)
          << events[0].text;
      EXPECT_FALSE(processor.IgnoresAllBackupErrors());
    }
    {
      // Logged only, even with a messenger: 0x40006A.
      Testing::RecordingTraceSink trace;
      EXPECT_EQ(processor.ProcessError(item.pair, Make(0x40006A)), 0u);
      EXPECT_EQ(trace.Count(Common::kEventError), 1u);
    }
    {
      // A cancel is not even logged.
      Testing::RecordingTraceSink trace;
      EXPECT_EQ(processor.ProcessError(nullptr, W("x"), Make(File::kCanceled)), 0u);
      EXPECT_EQ(trace.Count(Common::kEventError), 0u);
    }
  }
}

}  // namespace backup_error_test
