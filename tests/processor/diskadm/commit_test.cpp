// The commit of disk operations over a scripted engine: the progress
// reports of the engine's events (weights, shares, speed and estimate, the
// operation and item texts), the answers to failed sectors, the done
// states, cancel, the error texts and the check of a freshly opened
// computer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/pending_list.h"
#include "processor/error_format.h"
#include "processor/messenger.h"
#include "processor/utils.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "tests/processor/diskadm/scripted_engine.h"

namespace commit_test {

using DaProcessor::CommitImpl;
using DaProcessor::PendingOperationList;
using diskadm_testing::ScriptedEngine;
using diskadm_testing::ScriptedOperation;
using Processor::AutoRef;
using Processor::Messenger;
using Processor::String;
using State = Processor::ProgressHandler::_tagProgressState;

std::string Utf8(const String& s) { return s.ToUtf8(); }

long long g_now = 0;
long long TestClock() { return g_now; }

// A commit that keeps every report as the engine's events made it, before
// the merge into its own state.
class RecordingCommit : public CommitImpl {
 public:
  void SetProgressState(const State& state) override {
    reports.push_back(state);
    CommitImpl::SetProgressState(state);
  }
  std::vector<State> reports;
};

std::string Xml(const State& s, const char* key) {
  const xml_parser::tag* tag = s.FindXmlData(key);
  if (!tag) return "-";
  if (const xml_parser::attribute* a = tag->findAttribute("value")) {
    const auto& text = a->getString();
    return Utf8(String(text));
  }
  return "?";
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    m_clock = CommitImpl::SetClock(&TestClock);
    PendingOperationList::SetCleanupNeeded(true);
  }
  void TearDown() override {
    if (m_commit) m_commit->Done();
    m_commit.Reset();
    DaProcessor::PendingOperations().Clear();
    PendingOperationList::SetCurrentNum(0);
    PendingOperationList::SetCleanupNeeded(false);
    CommitImpl::SetClock(m_clock);
    EXPECT_TRUE(DaProcessor::GetCallbackController(true)->IsEmpty());
  }
  void Queue(unsigned int code, unsigned long long duration) {
    ScriptedOperation op;
    op.code = code;
    op.duration = duration;
    m_engine.operations.push_back(op);
  }
  // A commit prepared over the queued operations.
  RecordingCommit& Prepared() {
    m_commit = AutoRef<RecordingCommit>(new RecordingCommit());
    EXPECT_EQ(m_commit->Prepare(false), 0u);
    m_commit->reports.clear();
    return *m_commit;
  }
  const State& Last() const { return m_commit->reports.back(); }

  ScriptedEngine m_engine;
  AutoRef<RecordingCommit> m_commit;
  CommitImpl::Clock m_clock = nullptr;
};

TEST_F(CommitTest, PrepareWalksTheQueueAttachesAndDoneDetachesAndClears) {
  Queue(prop_delete, 600);
  Queue(prop_delete, 400);
  RecordingCommit& commit = Prepared();
  EXPECT_EQ(PendingOperationList::GetCount(), 2u);
  EXPECT_EQ(PendingOperationList::GetCurrentNum(), 0u);
  EXPECT_TRUE(commit.IsAttached());
  EXPECT_EQ(commit.GetFlags(), CommitImpl::kSelfAttached);
  commit.Done();
  EXPECT_FALSE(commit.IsAttached());
  EXPECT_EQ(DaProcessor::PendingOperations().GetLen(), 0u);
  // A second Done only puts the engine's pointers back again.
  commit.Done();
  EXPECT_FALSE(commit.IsAttached());
}

TEST_F(CommitTest, APrepareOfACommitOverAnotherCommitIsThatCommitsAndTouchesNothingElse) {
  Queue(prop_delete, 600);
  AutoRef<CommitImpl> inner(new CommitImpl());
  AutoRef<CommitImpl> outer(new CommitImpl());
  outer->SetCallbackHandler(inner.get());
  EXPECT_EQ(outer->Prepare(false), 0u);
  EXPECT_TRUE(inner->IsAttached());
  EXPECT_FALSE(outer->IsAttached());
  EXPECT_EQ(outer->GetFlags(), 0u);
  EXPECT_EQ(PendingOperationList::GetCount(), 1u);
  inner->Done();
  outer->Done();
}

TEST_F(CommitTest, ResizerReportsShareTheItemsWeightAndNeverPassTheTotal) {
  Queue(prop_delete, 600);
  Queue(prop_delete, 400);
  RecordingCommit& commit = Prepared();
  // No current item yet: share 0.
  commit.OnDaResizerProgress(50, 100, 0, 0);
  EXPECT_EQ(Last().flags & 0x11F, 0x11Fu);
  EXPECT_EQ(Last().stepTotal, 0u);
  EXPECT_EQ(Last().overallDone, 0u);
  commit.OnDaCommit(prop_delete);
  commit.OnDaCommit(prop_delete);
  struct Case {
    unsigned int done, total;
    unsigned int stepDone, overallDone;
  };
  for (const Case& c : {Case{0, 100, 0, 600}, Case{50, 100, 200, 800}, Case{100, 100, 400, 1000},
                        Case{7, 0, 0, 600},
                        // An engine that overshoots its own total.
                        Case{250, 100, 400, 1000}, Case{0xFFFFFFFFu, 1, 400, 1000}}) {
    commit.OnDaResizerProgress(c.done, c.total, 0, 0);
    EXPECT_EQ(Last().overallTotal, 1000u) << c.done << "/" << c.total;
    EXPECT_EQ(Last().stepTotal, 400u) << c.done << "/" << c.total;
    EXPECT_EQ(Last().stepDone, c.stepDone) << c.done << "/" << c.total;
    EXPECT_EQ(Last().overallDone, c.overallDone) << c.done << "/" << c.total;
    EXPECT_LE(Last().overallDone, Last().overallTotal);
    EXPECT_EQ(Last().mode, 2u);
    EXPECT_TRUE(Last().operationText.isEmpty());
  }
}

TEST_F(CommitTest, SpeedIsStoredOnlyForBytesThatGrewOverTime) {
  Queue(prop_delete, 1000);
  RecordingCommit& commit = Prepared();
  commit.OnDaCommit(prop_delete);
  struct Case {
    long long later;
    unsigned long long bytes;
    std::string speed;
  };
  for (const Case& c : {Case{10, 1000, "100"}, Case{0, 5000, "-"},  // the same millisecond
                        Case{10, 5000, "-"},                        // no new bytes
                        Case{10, 7000, "200"},
                        // A counter that starts again: no wrapped-around speed,
                        // and the next measure starts from there.
                        Case{10, 100, "-"}, Case{10, 1100, "100"}}) {
    g_now += c.later;
    commit.OnDaResizerProgress(1, 2, c.bytes, 7);
    EXPECT_EQ(Xml(Last(), Processor::Utils::kSpeedKey), c.speed) << c.bytes;
    EXPECT_EQ(Xml(Last(), "xml_data_bytes_processed"), std::to_string(c.bytes));
    EXPECT_EQ(Xml(Last(), "xml_data_bytes_saved"), "7");
  }
  // Elapsed since the commit was made; half the weight done in 50 ms
  // leaves 50 ms.
  EXPECT_EQ(Xml(Last(), Processor::Utils::kElapsedTimeKey), "50");
  EXPECT_EQ(Xml(Last(), Processor::Utils::kEstimatedTimeKey), "50");
}

TEST_F(CommitTest, EachStartedOperationStepsTheListAndCreationCountsOperations) {
  for (int n = 0; n < 5; ++n) Queue(n == 2 ? prop_create : prop_delete, 100);
  RecordingCommit& commit = Prepared();
  commit.OnDaCommit(prop_delete);
  EXPECT_EQ(PendingOperationList::GetCurrentNum(), 1u);
  EXPECT_EQ(Last().flags & 0xFFFF, 0x1BCu | 0x8000u);
  EXPECT_EQ(Utf8(Last().operationText), Utf8(DaProcessor::PendingOperations().GetHead()->fullText));
  EXPECT_EQ(Utf8(Last().activityText), "Current operation progress:");
  EXPECT_EQ(Xml(Last(), "xml_data_item_name"), Utf8(DaProcessor::PendingOperations().GetHead()->itemText));
  EXPECT_EQ(Last().mode, 1u);
  EXPECT_EQ(Last().state, 2u);

  PendingOperationList::SetCurrentNum(2);
  commit.OnDaCommit(prop_create);
  EXPECT_EQ(PendingOperationList::GetCurrentNum(), 3u);
  EXPECT_EQ(Last().flags & 0xFFFF, 0x1BFu | 0x8000u);
  EXPECT_EQ(Last().overallDone, 2u);
  EXPECT_EQ(Last().overallTotal, 5u);

  // The final synchronisation leaves the cursor where it is.
  commit.OnDaCommit(prop_commit);
  EXPECT_EQ(PendingOperationList::GetCurrentNum(), 3u);
  EXPECT_EQ(Last().flags & 0xFFFF, 0x1B0u | 0x8000u);
  EXPECT_EQ(Utf8(Last().operationText), "Synchronizing with the operating system...");
  EXPECT_EQ(Xml(Last(), "xml_data_item_name"), "");
  EXPECT_EQ(Last().mode, 2u);
}

TEST_F(CommitTest, CheckAndLockReportsNameThePartitionUntilDoneAndStopAfterCancel) {
  RecordingCommit& commit = Prepared();
  commit.OnDaCheck(0, false, 3, 10);
  EXPECT_EQ(Last().flags & 0x100000u, 0x100000u);
  EXPECT_EQ(Last().stepDone, 3u);
  EXPECT_EQ(Last().stepTotal, 10u);
  EXPECT_EQ(Utf8(Last().activityText).rfind("Analyzing partition ", 0), 0u) << Utf8(Last().activityText);
  EXPECT_EQ(Last().mode, 1u);
  commit.OnDaCheck(0, false, 10, 10);
  EXPECT_EQ(Last().stepDone, 0u);
  EXPECT_EQ(Last().stepTotal, 0u);
  EXPECT_EQ(Utf8(Last().activityText), "Current operation progress:");
  EXPECT_EQ(Last().mode, 2u);
  commit.OnFdiskLockProgressCallBack(0, 1, 4, 0);
  EXPECT_EQ(Utf8(Last().activityText).rfind("Locking partition ", 0), 0u) << Utf8(Last().activityText);
  commit.OnFdiskLockProgressCallBack(0, 4, 4, 0);
  EXPECT_EQ(Utf8(Last().activityText), "Current operation progress:");

  const std::size_t before = commit.reports.size();
  commit.Cancel();
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 1u);
  commit.OnDaCheck(0, false, 3, 10);
  commit.OnFdiskLockProgressCallBack(0, 1, 4, 0);
  EXPECT_EQ(commit.reports.size(), before);
  commit.OnDaResizerProgress(1, 2, 0, 0);
  EXPECT_EQ(commit.reports.size(), before + 1);
}

TEST_F(CommitTest, AFailedSectorIsAnsweredByTheUsersButton) {
  struct Case {
    std::vector<unsigned int> replies;
    fdisk_error_callback_reply reply;
  };
  const std::vector<Case> cases = {{{Messenger::kButtonRetry}, fdisk_reply_retry},
                                   {{Messenger::kButtonIgnore}, fdisk_reply_ignore},
                                   {{Messenger::kButtonIgnoreAll}, fdisk_reply_ignore_all},
                                   {{Messenger::kButtonCancel}, fdisk_reply_abort},
                                   {{}, fdisk_reply_abort}};
  for (const Case& c : cases) {
    AutoRef<CommitImpl> commit(new CommitImpl());
    auto user = Processor::MakeRef<Testing::ScriptedMessenger>(c.replies);
    commit->SetMessenger(user.get());
    EXPECT_EQ(commit->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, 0x1'0000'0005ull, 1, Common::Error(0, 0x70003)),
              c.reply);
    const auto asked = user->Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].code, 0x101F4u);
    EXPECT_EQ(asked[0].flags, 0x20E11u);
    EXPECT_EQ(Utf8(asked[0].message), "Failed to read data from the disk.");
    EXPECT_EQ(Utf8(asked[0].details), "Failed to read from the sector 4294967301 of the hard disk 0");
  }
  AutoRef<CommitImpl> alone(new CommitImpl());
  EXPECT_EQ(alone->OnFdiskErrorCallBack(1, Fdisk::DiskOpWrite, 1, 1, Common::Error(0, 0x70004)), fdisk_reply_abort);
}

TEST_F(CommitTest, TheDoneStateIsCanceledBeforeFailedBeforeSucceeded) {
  RecordingCommit& commit = Prepared();
  EXPECT_EQ(commit._GetDoneState(), 5u);
  commit.OnDaError(1, 0, prop_delete, Common::Error(0, 0x70008), false);
  EXPECT_EQ(commit.GetDaError().GetCode(), 0x70008u);
  EXPECT_EQ(commit._GetDoneState(), 6u);
  commit.Cancel();
  EXPECT_EQ(commit._GetDoneState(), 4u);
  EXPECT_TRUE(commit.IsCanceled());
  // A new run starts clean, but the engine's flag is the engine's.
  m_engine.values[prop_cancel_flag] = 0;
  EXPECT_TRUE(commit._Prepare());
  EXPECT_FALSE(commit.IsCanceled());
  EXPECT_EQ(commit._GetDoneState(), 5u);
  m_engine.values[prop_cancel_flag] = 1;
  EXPECT_TRUE(commit.IsCanceled());
  m_engine.values[prop_cancel_flag] = 0;
}

TEST_F(CommitTest, ADynamicConversionWithoutRoomForTheDatabaseIsShownTheOthersAreOnlyRecorded) {
  AutoRef<CommitImpl> commit(new CommitImpl());
  auto user = Processor::MakeRef<Testing::ScriptedMessenger>();
  commit->SetMessenger(user.get());
  commit->OnDaError(1, 0, prop_delete, Common::Error(0, 0x70008), false);
  EXPECT_TRUE(user->Asked().empty());
  Common::Error convert(0, 0x103010, "Cannot convert to Dynamic disk.");
  convert.AddSuberror(Common::Error(0, 0x10901B, "No space on disk for LDM database creation."));
  commit->OnDaError(1, 0, prop_delete, convert, false);
  const auto asked = user->Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].code, 0xC0027u);
  EXPECT_EQ(asked[0].flags, 0x31u);
  EXPECT_EQ(Utf8(asked[0].message), "Cannot convert to Dynamic disk.");
  EXPECT_EQ(Utf8(asked[0].details), "No space on disk for LDM database creation.");
  EXPECT_EQ(commit->GetDaError().GetCode(), 0x103010u);
}

TEST_F(CommitTest, AFailedOperationAndAStartedOneAreLoggedWithTheirTexts) {
  Queue(prop_delete, 100);
  RecordingCommit& commit = Prepared();
  Testing::RecordingTraceSink trace;
  commit.OnDaCommit(prop_delete);
  Common::Error failure(0, 0x70008);
  failure.AddSuberror(Common::Error(0, 0x70005));
  commit.OnDaError(1, 0, prop_delete, failure, false);
  commit.OnDaError(2, 0, prop_check, Common::Error(0, 0x70012), true);
  std::vector<std::string> started, reports;
  std::vector<std::vector<unsigned int>> chains;
  for (const Testing::RecordedEvent& e : trace.Events()) {
    if (e.module == 1 && e.code == 504) started.push_back(e.text);
    if (e.error.GetCode() == 0x101F6) {
      reports.push_back(Utf8(String(e.error.GetText())));
      chains.push_back(e.Chain());
    }
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], "Pending operation " + std::to_string(prop_delete) + " started: \"" +
                            Utf8(DaProcessor::PendingOperations().GetHead()->shortText) + "\"");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("Operation with partition \"", 0), 0u) << reports[0];
  EXPECT_NE(reports[0].find("\" was terminated.\nDetails:\n"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("Resize impossible"), std::string::npos) << reports[0];
  EXPECT_EQ(reports[1].rfind("Check error code ", 0), 0u) << reports[1];
  EXPECT_NE(reports[1].find("\"I-node corrupted\" on partition \""), std::string::npos) << reports[1];
  EXPECT_EQ(chains[0], (std::vector<unsigned int>{0x101F6, 0x70008, 0x70005}));
  EXPECT_EQ(commit.GetDaError().GetCode(), 0x70012u);
}

TEST(ResizerErrorText, TableCodesOwnTextsAndTheUnknownText) {
  struct Case {
    Common::Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Common::Error(), ""},
      {Common::Error(0, 0x70002), "Not enough memory"},
      {Common::Error(0, 0x70025), "Index corrupted"},
      {Common::Error(0, 0x70022), "Operation canceled"},
      {Common::Error(0, 0x7001F),
       "The backup archive was created by newer version of Kestrom\u00A0Orvanta\u00A0Home"},
      {Common::Error(0, 0x70011), "Unknown resize error"},
      {Common::Error(0, 0x70011, "abc"), "abc"},
      {Common::Error(0, 0x7000C), "Unknown resize error"},
      {Common::Error(0, 0x70026, "past the table"), "past the table"},
      {Common::Error(0, 0x80002), "Unknown resize error"},
  };
  for (const Case& c : cases) {
    String text(u"old");
    const int length = DaProcessor::GetResizerErrorText(text, c.error);
    EXPECT_EQ(length, static_cast<int>(text.length()));
    EXPECT_EQ(Utf8(text), c.text) << std::hex << c.error.GetCode();
  }
  String name;
  EXPECT_TRUE(DaProcessor::GetComputerNativeName(name));
  EXPECT_EQ(Utf8(name), "My Computer");
}

// An engine with a computer of disks, each with its reason not to be
// supported (0: supported).
struct DiskEngine {
  static DiskEngine*& Current() {
    static DiskEngine* current = nullptr;
    return current;
  }
  DiskEngine() {
    Current() = this;
    DaProcessor::Engine table{};
    table.getProperty = [](da_property p) { return Current()->Get(p); };
    table.setProperty = [](da_property p, unsigned long long v) { return Current()->Set(p, v); };
    table.startupFlags = []() { return Current()->startupFlags; };
    m_previous = DaProcessor::InstallEngine(&table);
  }
  ~DiskEngine() {
    DaProcessor::InstallEngine(&m_previous);
    Current() = nullptr;
  }
  unsigned long long Get(da_property p) {
    switch (p) {
      case prop_computer:
        return computer;
      case prop_disks:
        return unsupported.size();
      case prop_cur_disk:
        return disk;
      case prop_disk_unsup:
        return disk ? unsupported[disk - 1] : 0;
      case prop_computer_common_error:
        return commonError ? reinterpret_cast<unsigned long long>(new Common::Error(*commonError)) : 0;
      default:
        return 0;
    }
  }
  unsigned long long Set(da_property p, unsigned long long v) {
    if (p == prop_cur_disk) disk = v;
    if (p == prop_disk_next) disk = disk < unsupported.size() ? disk + 1 : 0;
    if (p == prop_close_computer) ++closed;
    return 0;
  }

  unsigned long long computer = 1;
  std::vector<unsigned long long> unsupported;
  unsigned long long disk = 0;
  unsigned int startupFlags = 0;
  const Common::Error* commonError = nullptr;
  unsigned int closed = 0;
  DaProcessor::Engine m_previous{};
};

TEST(ComputerErrors, AnOpenedComputerIsUsableOrOneMessageSaysWhyNot) {
  const Common::Error opening(0, 0x100010, "the disks cannot be read");
  const Common::Error inUse(0, 0x100154);
  struct Case {
    const char* name;
    unsigned long long computer;
    std::vector<unsigned long long> unsupported;
    unsigned int startupFlags;
    const Common::Error* given;
    const Common::Error* common;
    bool usable;
    std::string message;  // "" nothing shown
    unsigned int flags;
  };
  const std::string noSup =
      "Kestrom\u00A0Orvanta\u00A0Home has detected unsupported hard disk drives. Kestrom\u00A0Orvanta\u00A0Home does "
      "not support Windows Dynamic Disks, EZ-Drives, etc.";
  const std::vector<Case> cases = {
      {"no computer", 0, {0}, 0, &opening, nullptr, false, "", 0},
      {"usable", 1, {0xEE, 0}, 0, nullptr, nullptr, true, "", 0},
      {"no disks", 1, {}, 0, nullptr, nullptr, false,
       "Kestrom\u00A0Orvanta\u00A0Home has not found any hard disk drives.", 0x31},
      {"only LDM", 1, {0x42}, 0, nullptr, nullptr, false, noSup, 0x31},
      {"LDM accepted", 1, {0x42}, 0x10, nullptr, nullptr, true, "", 0},
      {"GPT not accepted by 0x10", 1, {0xEE}, 0x10, nullptr, nullptr, false, noSup, 0x31},
      {"given error", 1, {0}, 0, &opening, nullptr, false, "Unable to open (initialize) computer", 0x31},
      {"computer's own error", 1, {0}, 0, nullptr, &opening, false, "Unable to open (initialize) computer", 0x31},
      {"engine in use", 1, {0}, 0, &inUse, nullptr, false, "The disks are in use by another program", 0x22},
  };
  for (const bool close : {false, true}) {
    for (const Case& c : cases) {
      DiskEngine engine;
      engine.computer = c.computer;
      engine.unsupported = c.unsupported;
      engine.startupFlags = c.startupFlags;
      engine.commonError = c.common;
      AutoRef<CommitImpl> commit(new CommitImpl());
      auto user = Processor::MakeRef<Testing::ScriptedMessenger>();
      commit->SetMessenger(user.get());
      EXPECT_EQ(commit->ProcessComputerErrors(c.given ? *c.given : Common::Error(), close), c.usable) << c.name;
      const auto asked = user->Asked();
      if (c.message.empty()) {
        EXPECT_TRUE(asked.empty()) << c.name;
        EXPECT_EQ(engine.closed, 0u) << c.name;
        continue;
      }
      ASSERT_EQ(asked.size(), 1u) << c.name;
      EXPECT_EQ(Utf8(asked[0].message), c.message) << c.name;
      EXPECT_EQ(asked[0].flags, c.flags) << c.name;
      EXPECT_EQ(asked[0].code, 0x101F4u) << c.name;
      EXPECT_EQ(engine.closed, close ? 1u : 0u) << c.name;
      if (c.given == &opening || c.common == &opening) {
        EXPECT_EQ(Utf8(asked[0].details), Utf8(Processor::DoErrorFormat(opening))) << c.name;
      }
    }
  }
}

}  // namespace commit_test
