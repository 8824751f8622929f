// The operation cycle and the archive operation base over a scripted
// engine: the batch and its load, the results of Execute with the restart
// questions, the progress relay, the undo to a mark, the lock replies of
// the preparation, the file road of an archive operation, and the support
// functions that start an operation's computer and tell a backup.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_property.h"
#include "linex/system.h"
#include "processor/diskadm/archive_operation.h"
#include "processor/diskadm/callbacks.h"
#include "processor/diskadm/operation.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/support.h"
#include "processor/error.h"
#include "processor/messenger.h"
#include "processor/progress.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "tests/processor/diskadm/scripted_engine.h"

namespace operation_test {

using DaProcessor::ArchiveOperationImpl;
using DaProcessor::OperationImpl;
using diskadm_testing::ScriptedEngine;
using Processor::AutoRef;
using Processor::Messenger;
using Processor::String;
using State = Processor::ProgressHandler::_tagProgressState;

// The entries the scripted property table leaves to the engine, scripted
// too: a started engine, a commit that runs a hook, and a saved batch.
struct Calls {
  static inline std::function<void()> onCommit;
  static inline unsigned int commits = 0;
  static inline unsigned int discards = 0;
  static inline unsigned int loadResult = 0;
  static inline Common::Error loadError;
  static inline std::vector<std::string> loaded;
  static inline unsigned int saveResult = 0;
  static inline std::string saveText = "[commands]\ncommit\n";
  static inline std::vector<unsigned long long> undoValues;  // read front to back, the last repeats
  static inline unsigned int undos = 0;
  static inline bool started = true;
  static inline unsigned int startupFlags = 0;
  static inline std::vector<unsigned int> startups;

  static void Reset() {
    onCommit = nullptr;
    commits = discards = undos = 0;
    started = true;
    startupFlags = 0;
    startups.clear();
    loadResult = 0;
    loadError = Common::Error();
    loaded.clear();
    saveResult = 0;
    saveText = "[commands]\ncommit\n";
    undoValues.clear();
  }
  static void Commit() {
    ++commits;
    if (onCommit) onCommit();
  }
  static unsigned int Save(std::string& text, bool, unsigned int) {
    if (saveResult == 0) text += saveText;
    return saveResult;
  }
  static unsigned int Load(const char* text, Common::Error& error, DaLoadIDMaps*) {
    loaded.emplace_back(text);
    error = loadError;
    return loadResult;
  }
  static unsigned long long UndoValue(bool, unsigned int) {
    if (undoValues.empty()) return 0;
    return undoValues[std::min<std::size_t>(undos, undoValues.size() - 1)];
  }
};

class OperationCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    Calls::Reset();
    DaProcessor::Engine table{};
    table.isStarted = [] { return Calls::started; };
    table.startup = [](unsigned int flags) {
      Calls::startups.push_back(flags);
      Calls::started = true;
    };
    table.startupFlags = [] { return Calls::startupFlags; };
    table.commit = &Calls::Commit;
    table.discard = [] { ++Calls::discards; };
    table.saveOps = &Calls::Save;
    table.loadOps = &Calls::Load;
    table.undo = [](bool, bool, unsigned int) { ++Calls::undos; };
    table.undoValue = &Calls::UndoValue;
    // The scripted engine put its property entries in first; these join
    // them.
    DaProcessor::Engine merged = DaProcessor::CurrentEngine();
    merged.isStarted = table.isStarted;
    merged.startup = table.startup;
    merged.startupFlags = table.startupFlags;
    merged.commit = table.commit;
    merged.discard = table.discard;
    merged.saveOps = table.saveOps;
    merged.loadOps = table.loadOps;
    merged.undo = table.undo;
    merged.undoValue = table.undoValue;
    m_before = DaProcessor::InstallEngine(&merged);
  }
  void TearDown() override {
    DaProcessor::InstallEngine(&m_before);
    DaProcessor::PendingOperations().Clear();
  }

  ScriptedEngine m_engine;
  DaProcessor::Engine m_before{};
};

// The caller's progress: keeps the relayed states, hands out a messenger.
class Progress : public Processor::ProgressCommitImpl, public virtual Processor::Progress {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Progress>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Progress, Processor::ProgressCommit>(this, id);
  }
  void OnStateChanged(const State& state) override { states.push_back(state); }
  std::vector<State> states;
};

// An operation whose hooks the test scripts.
class TestOperation : public OperationImpl {
 public:
  unsigned int _PrepareCommit(DaProcessor::Commit* commit) override {
    if (prepareAnswer != 0) return prepareAnswer;
    return OperationImpl::_PrepareCommit(commit);
  }
  // What happens while the computer starts, before the start's own check
  // of the cancel.
  bool StartComputer() override {
    if (duringStart) duringStart();
    return OperationImpl::StartComputer();
  }
  unsigned int prepareAnswer = 0;  // 0: the commit's own answer
  std::function<void()> duringStart;
};

TEST(DaLoadOpsErrorText, KnownCodesHaveTheirTextAndOthersLeaveTheTextAlone) {
  const std::vector<std::pair<unsigned int, std::string>> known = {
      {1, "Internal error: no computer"},
      {2, "Internal error: multiple computers"},
      {3, "Internal error: script is inconsistent"},
      {5, "Internal error: NULL file pointer"},
      {6, "Internal error: incorrect version"},
      {7, "Disk is not found, please check that all the hard disks are attached to your computer"},
      {8, "Partition is not found"},
      {9, "Internal error: unexpected end of file"},
      {10, "File system error is found"},
      {11, "Internal error: script is corrupted"},
      {12, "Internal error: no lock"},
  };
  for (const auto& [code, text] : known) {
    String out(u"old");
    EXPECT_EQ(DaProcessor::GetDaLoadOpsErrorText(out, code), static_cast<int>(text.size())) << code;
    EXPECT_EQ(out.ToUtf8(), text);
  }
  for (const unsigned int code : {0u, 4u, 13u, 0xFFFFFFFFu}) {
    String out(u"old");
    EXPECT_EQ(DaProcessor::GetDaLoadOpsErrorText(out, code), 0) << code;
    EXPECT_EQ(out.ToUtf8(), "old");
  }
}

TEST_F(OperationCycle, TheBatchIsTakenFromTheEngineOnceAndLoadedByEveryPrepare) {
  AutoRef<TestOperation> op(new TestOperation());
  std::string text;
  ASSERT_TRUE(op->GetDaBatch(text));
  EXPECT_EQ(text, Calls::saveText);
  Calls::saveText = "other";
  ASSERT_TRUE(op->GetDaBatch(text));
  EXPECT_EQ(text, "[commands]\ncommit\n");

  ASSERT_TRUE(op->Prepare(nullptr));
  op->Done();
  ASSERT_TRUE(op->Restore());
  EXPECT_EQ(Calls::loaded, (std::vector<std::string>{"[commands]\ncommit\n", "[commands]\ncommit\n"}));

  // A failing save leaves nothing behind.
  AutoRef<TestOperation> failing(new TestOperation());
  Calls::saveResult = 3;
  text = "stale";
  EXPECT_FALSE(failing->GetDaBatch(text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(failing->SelectBatchFromDaAPI());
  // An empty batch prepares without touching the engine's queue.
  Calls::loaded.clear();
  ASSERT_TRUE(failing->Prepare(nullptr));
  failing->Done();
  EXPECT_TRUE(Calls::loaded.empty());
}

TEST_F(OperationCycle, ABatchTheEngineRefusesIsLoggedWithTheEnginesErrorAsItsCause) {
  struct Case {
    unsigned int code;
    Common::Error engineError;
    std::string text;
  };
  const std::vector<Case> cases = {
      {7, Common::Error(),
       "Unable to prepare operations. Error code: 7 \"Disk is not found, please check that all the hard disks are "
       "attached to your computer\" "},
      {10, Common::Error(COMMON_LOCATION, 0x70004),
       "Unable to prepare operations. Error code: 10 \"File system error is found\"  with extended code: 458,756 "
       "\"Write error\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    AutoRef<TestOperation> op(new TestOperation());
    op->SelectDaBatch("[commands]\n");
    Calls::loadResult = c.code;
    Calls::loadError = c.engineError;
    Testing::RecordingTraceSink sink;
    EXPECT_FALSE(op->Prepare(nullptr));
    const auto events = sink.Events(Common::kEventError);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error.GetCode(), DaProcessor::kUnablePrepareBatchCode);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].error.GetSuberror().GetCode(), c.engineError.GetCode());
    EXPECT_FALSE(op->GetCommit()->IsAttached());
    EXPECT_FALSE(op->Restore());
  }
}

TEST_F(OperationCycle, ExecuteAnswersByTheCommitTheEngineErrorTheCancelAndTheRestartFlags) {
  const Common::Error engineError(COMMON_LOCATION, 0x70004);
  struct Case {
    const char* name;
    unsigned int prepareAnswer;  // 0: the commit's own
    bool engineFails;
    bool cancelDuringCommit;
    bool rebootAfter;
    bool rebootObligatory;
    bool messenger;
    std::vector<unsigned int> replies;
    unsigned int code;
    std::size_t questions;
    bool rebootField;
  };
  const unsigned int kOk = 0;
  const std::vector<Case> cases = {
      {"success", 0, false, false, false, false, true, {}, kOk, 0, false},
      {"the commit cannot be prepared", DaProcessor::Commit::kPrepareFailed, false, false, false, false, true, {},
       Processor::kOperationFailedCode, 0, false},
      {"the preparation is cancelled", DaProcessor::Commit::kPrepareCanceled, false, false, false, false, true, {},
       Processor::kOperationCanceledCode, 0, false},
      {"the commit must wait for a restart", DaProcessor::Commit::kPrepareNeedsReboot, false, false, false, false, true,
       {}, Processor::kRebootRequiredCode, 0, false},
      {"the engine reports an error", 0, true, false, false, false, true, {}, Processor::kOperationFailedCode, 0,
       false},
      {"canceled while committing", 0, true, true, false, false, true, {}, Processor::kOperationCanceledCode, 0,
       false},
      {"a restart after success, agreed", 0, false, false, true, false, true, {Messenger::kButtonReboot},
       Processor::kFinalizeRebootRequiredCode, 1, false},
      {"a restart after success, declined", 0, false, false, true, false, true, {Messenger::kButtonCancel},
       Processor::kOperationCanceledCode, 1, false},
      // Once declined it stays declined: the obligatory notice is not shown.
      {"both restarts, the optional one declined", 0, false, false, true, true, true, {Messenger::kButtonCancel},
       Processor::kOperationCanceledCode, 1, false},
      {"both restarts, agreed", 0, false, false, true, true, true,
       {Messenger::kButtonReboot, Messenger::kButtonOk}, Processor::kFinalizeRebootRequiredCode, 2, false},
      {"an obligatory restart", 0, false, false, false, true, true, {Messenger::kButtonOk},
       Processor::kFinalizeRebootRequiredCode, 1, false},
      // Nobody to ask: nothing is canceled and the host decides.
      {"a restart without a messenger", 0, false, false, true, true, false, {},
       Processor::kFinalizeRebootRequiredCode, 0, false},
      // A failure stays a failure; the restart rides along.
      {"a restart after an engine error", 0, true, false, true, false, false, {},
       Processor::kOperationFailedCode, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls::Reset();
    m_engine.values.clear();
    AutoRef<TestOperation> op(new TestOperation());
    op->prepareAnswer = c.prepareAnswer;
    auto user = Processor::MakeRef<Testing::ScriptedMessenger>(c.replies);
    AutoRef<Progress> progress(new Progress());
    if (c.messenger) progress->SetMessenger(user.get());
    ASSERT_TRUE(op->Prepare(progress.get()));
    Calls::onCommit = [&] {
      if (c.engineFails) op->GetCommit()->SetDaError(engineError);
      if (c.cancelDuringCommit) std::thread([&] { op->Cancel(); }).join();
      m_engine.values[prop_need_reboot_after] = c.rebootAfter;
      m_engine.values[prop_need_reboot_obligatory_after] = c.rebootObligatory;
    };
    const Common::Error result = op->Execute(progress.get());
    op->Done();
    EXPECT_EQ(result.GetCode(), c.code) << std::hex << result.GetCode();
    const bool prepared = c.prepareAnswer == 0;
    EXPECT_EQ(Calls::commits, prepared ? 1u : 0u);
    EXPECT_EQ(Calls::discards, prepared ? 0u : 1u);
    EXPECT_EQ(user->Asked().size(), c.questions);
    if (c.code == Processor::kOperationFailedCode) {
      EXPECT_EQ(result.GetText(), Common::WString(!prepared ? TEXT_FAILED_TO_PREPARE_COMMIT
                                                                 : TEXT_FAILED_TO_COMMIT_OPERATION));
      EXPECT_EQ(result.GetSuberror().GetCode(), c.engineFails ? engineError.GetCode() : 0u);
      EXPECT_EQ(result.GetNumber(DaProcessor::kRebootRequiredField), c.rebootField ? 1u : 0u);
    }
    // The optional request tells the commit as the reboot handler; the
    // library never restarts the machine itself.
    EXPECT_FALSE(Common::RebootRequested());
    EXPECT_FALSE(op->GetCommit()->IsAttached());
  }
}

TEST_F(OperationCycle, StartingTheComputerStartsTheEngineAndSelectsTheComputer) {
  struct Case {
    const char* name;
    bool started;
    unsigned int flags;
    unsigned long long computer;
    std::vector<unsigned int> startups;
    std::vector<std::pair<da_property, unsigned long long>> writes;
  };
  const std::vector<Case> cases = {
      {"an engine to start", 0, 0, 0, {8}, {{prop_computer_local, 0}}},
      {"a chosen computer", true, 0, 12, {}, {{prop_computer, 12}}},
      // Started without the local computer, which is then loaded.
      {"no local computer yet", true, 0x200, 0, {}, {{prop_computer_local, 0}, {prop_open_local, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls::Reset();
    Calls::started = c.started;
    Calls::startupFlags = c.flags;
    m_engine.values.clear();
    m_engine.writes.clear();
    AutoRef<TestOperation> op(new TestOperation());
    op->SetComputer(c.computer);
    EXPECT_EQ(op->_GetComputer(), c.computer);
    EXPECT_TRUE(op->StartComputer());
    EXPECT_EQ(Calls::startups, c.startups);
    EXPECT_EQ(m_engine.writes, c.writes);
  }
  // Without a Prepare there is no commit to execute.
  AutoRef<TestOperation> op(new TestOperation());
  EXPECT_THROW((void)op->Execute(nullptr), Common::Error);
}

TEST_F(OperationCycle, ACancelBeforeTheFirstPrepareIgnoresTheEnginesFlag) {
  AutoRef<TestOperation> op(new TestOperation());
  m_engine.values[prop_cancel_flag] = 1;
  EXPECT_FALSE(op->IsCanceled());
  // Prepared, the engine's flag counts, and only as exactly 1.
  m_engine.values[prop_cancel_flag] = 0;
  ASSERT_TRUE(op->Prepare(nullptr));
  EXPECT_FALSE(op->IsCanceled());
  m_engine.values[prop_cancel_flag] = 2;
  EXPECT_FALSE(op->IsCanceled());
  m_engine.values[prop_cancel_flag] = 1;
  EXPECT_TRUE(op->IsCanceled());
  op->Done();

  // Canceled before the commit step: no commit, the canceled result.
  m_engine.values[prop_cancel_flag] = 0;
  AutoRef<TestOperation> second(new TestOperation());
  ASSERT_TRUE(second->Prepare(nullptr));
  std::thread([&] { second->Cancel(); }).join();
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 1u);
  EXPECT_EQ(second->Execute(nullptr).GetCode(), Processor::kOperationCanceledCode);
  second->Done();
  EXPECT_EQ(Calls::commits, 0u);
  // A canceled start ends the preparation.
  AutoRef<TestOperation> third(new TestOperation());
  third->duringStart = [&] { third->Cancel(); };
  EXPECT_FALSE(third->Prepare(nullptr));
}

// The host runs many operations in one process: the engine's flag that a
// cancelled one left set must not stop the next one, whether its start
// reads the flag or only its own cancel state.
TEST_F(OperationCycle, AnOperationAfterACancelledOneIsNotCancelled) {
  AutoRef<TestOperation> cancelled(new TestOperation());
  ASSERT_TRUE(cancelled->Prepare(nullptr));
  cancelled->Cancel();
  EXPECT_EQ(cancelled->Execute(nullptr).GetCode(), Processor::kOperationCanceledCode);
  // The cancel ends with its operation.
  cancelled->Done();
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 0u);
  // A flag the engine itself left set stops no later operation either.
  m_engine.values[prop_cancel_flag] = 1;

  AutoRef<TestOperation> next(new TestOperation());
  ASSERT_TRUE(next->Prepare(nullptr));
  EXPECT_FALSE(next->IsCanceled());
  EXPECT_TRUE(next->Execute(nullptr).IsSuccess());
  next->Done();
  EXPECT_EQ(Calls::commits, 1u);
}

// Two operations side by side in one process: each keeps its own cancel
// though the engine has one flag. A cancelled one's flag neither stops the
// other nor is cleared by the other's preparation before its own commit
// has heard of it.
TEST_F(OperationCycle, OfTwoOperationsSideBySideOnlyTheCancelledOneStops) {
  AutoRef<TestOperation> cancelled(new TestOperation());
  AutoRef<TestOperation> other(new TestOperation());
  ASSERT_TRUE(cancelled->Prepare(nullptr));
  ASSERT_TRUE(other->Prepare(nullptr));
  std::thread([&] { cancelled->Cancel(); }).join();
  EXPECT_TRUE(cancelled->IsCanceled());
  EXPECT_FALSE(other->IsCanceled());
  EXPECT_TRUE(other->Execute(nullptr).IsSuccess());
  other->Done();
  EXPECT_EQ(Calls::commits, 1u);
  EXPECT_EQ(cancelled->Execute(nullptr).GetCode(), Processor::kOperationCanceledCode);
  cancelled->Done();
  EXPECT_EQ(Calls::commits, 1u);

  // A preparation while another operation's commit is being cancelled: the
  // flag stays for that commit, and the new operation is not cancelled.
  AutoRef<TestOperation> running(new TestOperation());
  ASSERT_TRUE(running->Prepare(nullptr));
  AutoRef<TestOperation> next(new TestOperation());
  bool stillCancelled = false;
  bool once = false;
  Calls::onCommit = [&] {
    if (std::exchange(once, true)) return;
    std::thread([&] { running->Cancel(); }).join();
    EXPECT_TRUE(next->Prepare(nullptr));
    stillCancelled = m_engine.Value(prop_cancel_flag) == 1 && running->IsCanceled();
    EXPECT_FALSE(next->IsCanceled());
  };
  EXPECT_EQ(running->Execute(nullptr).GetCode(), Processor::kOperationCanceledCode);
  EXPECT_TRUE(stillCancelled);
  running->Done();
  EXPECT_TRUE(next->Execute(nullptr).IsSuccess());
  next->Done();
  EXPECT_EQ(Calls::commits, 3u);
}

// A preparation that a cancel stopped has no Done after it: its cancel ends
// with it, and neither an operation running beside it nor the next one
// reads the engine's flag it raised as its own, before or after the failed
// operation goes.
TEST_F(OperationCycle, APreparationStoppedByItsCancelLeavesNoFlagBehind) {
  AutoRef<TestOperation> beside(new TestOperation());
  ASSERT_TRUE(beside->Prepare(nullptr));
  AutoRef<TestOperation> stopped(new TestOperation());
  stopped->duringStart = [&] { std::thread([&] { stopped->Cancel(); }).join(); };
  EXPECT_FALSE(stopped->Prepare(nullptr));
  EXPECT_TRUE(stopped->IsCanceled());
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 0u);
  EXPECT_FALSE(beside->IsCanceled());
  stopped = nullptr;
  EXPECT_FALSE(beside->IsCanceled());
  EXPECT_TRUE(beside->Execute(nullptr).IsSuccess());
  beside->Done();
  EXPECT_EQ(Calls::commits, 1u);
}

// The flag raised by a caller that is no operation (the host's disk call
// on another thread, through the engine's property) cancels none of the
// operations beside it, and no operation's preparation lowers it; once
// that caller's run ends, a flag it left is nobody's again, which the next
// preparation clears.
TEST_F(OperationCycle, ACancelRaisedOutsideTheOperationsIsNoneOfTheirs) {
  AutoRef<TestOperation> running(new TestOperation());
  ASSERT_TRUE(running->Prepare(nullptr));
  std::thread([&] {
    DaProcessor::MarkEngineCancelOutside();
    m_engine.values[prop_cancel_flag] = 1;
  }).join();
  EXPECT_FALSE(running->IsCanceled());
  AutoRef<TestOperation> next(new TestOperation());
  ASSERT_TRUE(next->Prepare(nullptr));
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 1u) << "the outside caller's cancel was lowered";
  EXPECT_FALSE(next->IsCanceled());
  // An operation's own cancel stays its own meanwhile.
  std::thread([&] { running->Cancel(); }).join();
  EXPECT_TRUE(running->IsCanceled());
  EXPECT_FALSE(next->IsCanceled());
  running->Done();
  next->Done();
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 1u) << "an operation's end lowered the outside caller's cancel";

  DaProcessor::ReleaseEngineCancelOutside();
  m_engine.values[prop_cancel_flag] = 1;
  AutoRef<TestOperation> after(new TestOperation());
  ASSERT_TRUE(after->Prepare(nullptr));
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 0u);
  EXPECT_FALSE(after->IsCanceled());
  after->Done();
}

// While a caller that is no operation (the host's disk call) is in the
// engine, an operation's cancel, its commit's included, stays that
// operation's: the engine's one flag, which the caller's own work reads,
// is not raised under it. With no such caller the flag carries the cancel.
TEST_F(OperationCycle, AnOperationsCancelDoesNotStopACallOutsideTheOperations) {
  DaProcessor::EnterEngineCallOutside();
  AutoRef<TestOperation> op(new TestOperation());
  ASSERT_TRUE(op->Prepare(nullptr));
  std::thread([&] { op->Cancel(); }).join();
  EXPECT_TRUE(op->IsCanceled());
  EXPECT_TRUE(op->GetCommit()->IsCanceled());
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 0u) << "the outside caller's work was cancelled too";
  op->Done();
  DaProcessor::LeaveEngineCallOutside();

  AutoRef<TestOperation> alone(new TestOperation());
  ASSERT_TRUE(alone->Prepare(nullptr));
  alone->Cancel();
  EXPECT_EQ(m_engine.Value(prop_cancel_flag), 1u);
  alone->Done();
}

TEST_F(OperationCycle, TheRelayPutsTheCommitsProgressOnTheScaleOfTheOperationsDuration) {
  AutoRef<TestOperation> op(new TestOperation());
  AutoRef<Progress> progress(new Progress());
  ASSERT_TRUE(op->Prepare(progress.get()));
  AutoRef<DaProcessor::Commit> commit = op->GetCommit();
  auto send = [&](const std::function<void(State&)>& fill) {
    State s;
    fill(s);
    commit->SetProgressState(s);
  };
  // No total seen yet: an overall done is not relayed; a step done of 0
  // always is.
  send([](State& s) {
    s.flags = State::kOverallDone | State::kStepDone;
    s.overallDone = 50;
    s.stepDone = 0;
  });
  send([](State& s) {
    s.flags = State::kOverallTotal;
    s.overallTotal = 200;
  });
  send([](State& s) {
    s.flags = State::kStepTotal | State::kStepDone | State::kOperationText | State::kState;
    s.stepTotal = 10;
    s.stepDone = 3;
    s.operationText = String(u"Moving partition");
    s.state = State::kRunning;
  });
  op->Done();
  ASSERT_EQ(progress->states.size(), 3u);
  // The commit tells its handlers the merged state each time.
  EXPECT_EQ(progress->states[0].flags, 0u + State::kStepDone);
  EXPECT_EQ(progress->states[0].stepDone, 0u);
  EXPECT_EQ(progress->states[1].flags, 0u + (State::kOverallDone | State::kStepDone));
  EXPECT_EQ(progress->states[1].overallDone, 250u);
  const State& last = progress->states[2];
  EXPECT_EQ(last.flags, 0u + (State::kOverallDone | State::kStepTotal | State::kStepDone | State::kOperationText));
  EXPECT_EQ(last.stepTotal, 10u);
  EXPECT_EQ(last.stepDone, 3u);
  EXPECT_EQ(last.operationText.ToUtf8(), "Moving partition");
  // Detached by Done: nothing more arrives.
  send([](State& s) {
    s.flags = State::kOverallDone;
    s.overallDone = 200;
  });
  EXPECT_EQ(progress->states.size(), 3u);
}

TEST_F(OperationCycle, UndoGoesBackToTheMarkAndOneStepFurther) {
  struct Case {
    const char* name;
    std::vector<unsigned long long> values;
    unsigned long mark;
    unsigned int undos;
  };
  const std::vector<Case> cases = {
      {"the mark is the newest entry", {5}, 5, 1},
      {"two entries above the mark", {5, 4, 3}, 3, 3},
      {"no progress stops the loop", {5, 4, 4}, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls::Reset();
    m_engine.writes.clear();
    m_engine.values[prop_tmp] = 7;
    Calls::undoValues = c.values;
    AutoRef<TestOperation> op(new TestOperation());
    op->_Undo(c.mark);
    EXPECT_EQ(Calls::undos, c.undos);
    // tmp is off while undoing and as it was afterwards; the changes are
    // written.
    EXPECT_EQ(m_engine.Value(prop_tmp), 7u);
    ASSERT_GE(m_engine.writes.size(), 4u);
    EXPECT_EQ(m_engine.writes[0], std::make_pair(prop_push, static_cast<unsigned long long>(prop_tmp)));
    EXPECT_EQ(m_engine.writes[1], std::make_pair(prop_tmp, 0ull));
    EXPECT_EQ(m_engine.writes.back(), std::make_pair(prop_flush, 0ull));
  }
}

TEST_F(OperationCycle, ALockFailureWhilePreparingIsDeferredToARestartOnlyWhenRestartsAreEnabled) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    AutoRef<TestOperation> op(new TestOperation());
    EXPECT_FALSE(op->IsRebootEnabled());
    op->SetRebootEnabled(enabled);
    fdisk_error_callback_reply reply = fdisk_reply_ignore;
    op->duringStart = [&] {
      reply = DaProcessor::CallbackController::FdiskLockErrorCallBack(3, 0, nullptr, Common::Error(COMMON_LOCATION, 0x70004));
    };
    ASSERT_TRUE(op->Prepare(nullptr));
    op->Done();
    EXPECT_EQ(reply, enabled ? fdisk_reply_defer : fdisk_reply_abort);
  }
}

TEST_F(OperationCycle, StartingSilentlyPutsTheCheckCallbackBackAlsoWhenStartingThrows) {
  static DaCheckCallBack seen = nullptr;
  const DaCheckCallBack mine = [](unsigned int, bool, unsigned int, unsigned int) {};
  const DaCheckCallBack before = DaGetCheckCallBack();
  DaSetCheckCallBack(mine);
  AutoRef<TestOperation> op(new TestOperation());
  op->duringStart = [] { seen = DaGetCheckCallBack(); };
  seen = mine;
  EXPECT_TRUE(DaProcessor::StartComputerSilently(op.get()));
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(DaGetCheckCallBack(), mine);

  op->duringStart = [] { throw std::runtime_error("no computer"); };
  EXPECT_THROW(DaProcessor::StartComputerSilently(op.get()), std::runtime_error);
  EXPECT_EQ(DaGetCheckCallBack(), mine);
  DaSetCheckCallBack(before);
}

// --- archive operations ---------------------------------------------------

// The backup operation's interface, as far as the tests need it.
class Backup : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Backup", DaProcessor::kBackupInterfaceId);
};

class FileOperation : public ArchiveOperationImpl {
 public:
  explicit FileOperation(unsigned int type) : ImageArchive(nullptr) { _SetArchiveType(type); }
  Common::Error _DoFileOperation(Processor::ProgressCommit* progress) override {
    ++fileRuns;
    sawProgress = progress != nullptr;
    return result;
  }
  void _DoneFileOperation() override { ++doneRuns; }
  unsigned long long _SelectArchiveComputer() override {
    ++reselections;
    return 9;
  }
  void OpenOn(unsigned long long computer) { _SetArchiveComputer(computer); }
  unsigned int reselections = 0;
  int _GetSummaryText(String& text) const override {
    text.append(summary);
    return summary.length();
  }
  unsigned int fileRuns = 0;
  unsigned int doneRuns = 0;
  bool sawProgress = false;
  Common::Error result;
  String summary;
};

class BackupOperation : public FileOperation, public virtual Backup {
 public:
  BackupOperation() : ImageArchive(nullptr), FileOperation(0) {}
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    if (Processor::InterfaceResult r = Processor::QueryInterfaces<Backup>(this, id)) return r;
    return FileOperation::_QueryInterface(id);
  }
};

TEST_F(OperationCycle, AFileArchiveTakesTheFileRoadWithoutACommit) {
  AutoRef<FileOperation> op(new FileOperation(DaProcessor::ImageArchive::kFileArchive));
  op->result = Processor::MakeRebootRequiredResult();
  AutoRef<Progress> progress(new Progress());
  ASSERT_TRUE(op->Prepare(progress.get()));
  const Common::Error result = op->Execute(progress.get());
  op->Done();
  EXPECT_EQ(result.GetCode(), Processor::kRebootRequiredCode);
  EXPECT_EQ(op->GetLastResult().GetCode(), Processor::kRebootRequiredCode);
  EXPECT_EQ(op->fileRuns, 1u);
  EXPECT_EQ(op->doneRuns, 1u);
  EXPECT_TRUE(op->sawProgress);
  EXPECT_EQ(Calls::commits, 0u);
  // The run's end closed the archive.
  EXPECT_EQ(op->GetArchiveType(), DaProcessor::ImageArchive::kNotOpened);

  // Without progress the file work gets none; the base hooks succeed.
  AutoRef<ArchiveOperationImpl> plain(new FileOperation(DaProcessor::ImageArchive::kFileArchive));
  auto* file = static_cast<FileOperation*>(plain.get());
  ASSERT_TRUE(plain->Prepare(nullptr));
  EXPECT_TRUE(plain->Execute(nullptr).IsSuccess());
  EXPECT_FALSE(file->sawProgress);
  // Kept open, the archive stays as it was.
  plain->SetKeepArchiveOpen(true);
  plain->Done();
  EXPECT_EQ(plain->GetArchiveType(), DaProcessor::ImageArchive::kFileArchive);
  // A cancel from another thread reaches IsCanceled.
  std::thread([&] { plain->Cancel(); }).join();
  EXPECT_TRUE(plain->IsCanceled());
}

TEST_F(OperationCycle, ASectorImageArchiveRunsTheOperationCycle) {
  AutoRef<FileOperation> op(new FileOperation(DaProcessor::ImageArchive::kSectorImage));
  // The archive computer is looked at after the preparation; one that is no
  // archive computer any more is selected anew, and the caller's selection
  // is kept.
  op->OpenOn(5);
  m_engine.values[prop_computer] = 3;
  ASSERT_TRUE(op->Prepare(nullptr));
  EXPECT_EQ(op->reselections, 1u);
  EXPECT_EQ(op->GetArchiveComputer(), 9u);
  EXPECT_EQ(m_engine.Value(prop_computer), 3u);
  EXPECT_TRUE(op->Execute(nullptr).IsSuccess());
  op->Done();
  EXPECT_EQ(op->fileRuns, 0u);
  EXPECT_EQ(Calls::commits, 1u);
}

TEST(ArchiveOperation, TextsSettingsInterfacesAndTheServerWait) {
  AutoRef<FileOperation> op(new FileOperation(DaProcessor::ImageArchive::kNotOpened));
  String text;
  EXPECT_FALSE(op->GetText(1, text, 0));
  op->summary = String(u"Backup of disk 1");
  EXPECT_TRUE(op->GetText(1, text, 0));
  EXPECT_EQ(text.ToUtf8(), "Backup of disk 1");
  EXPECT_FALSE(op->GetText(2, text, 0));
  EXPECT_FALSE(op->IsFileOperation());

  EXPECT_EQ(op->GetSilentMode(), DaProcessor::ArchiveOperation::kAskUser);
  op->SetSilentMode(DaProcessor::ArchiveOperation::kNoQuestions);
  EXPECT_EQ(op->GetSilentMode(), DaProcessor::ArchiveOperation::kNoQuestions);
  EXPECT_FALSE(op->GetDummy());
  op->SetDummy(true);
  EXPECT_TRUE(op->GetDummy());
  EXPECT_TRUE(op->GetLastResult().IsSuccess());
  // An unopened archive lies nowhere.
  String path;
  EXPECT_FALSE(op->GetTargetPath(path));
  EXPECT_FALSE(op->IsTargetNetwork());
  EXPECT_EQ(op->GetTargetPlace(), nullptr);

  const Processor::Interface* object = static_cast<DaProcessor::ArchiveOperation*>(op.get());
  EXPECT_EQ(object->GetInterfaceClass()->GetId(), DaProcessor::DaNativeBatch::InterfaceId);
  for (const unsigned long id : {DaProcessor::DaNativeBatch::InterfaceId, DaProcessor::Operation::InterfaceId,
                                 Processor::Operation::InterfaceId, Processor::BatchDummyInterface::InterfaceId,
                                 DaProcessor::ArchiveOperation::InterfaceId, Processor::TextInterface::InterfaceId})
    EXPECT_TRUE(object->_QueryInterface(id)) << std::hex << id;
  EXPECT_FALSE(object->_QueryInterface(DaProcessor::kBackupInterfaceId));
  EXPECT_FALSE(DaProcessor::IsBackupOperation(nullptr));
  EXPECT_FALSE(DaProcessor::IsBackupOperation(op.get()));
  AutoRef<BackupOperation> backup(new BackupOperation());
  EXPECT_TRUE(DaProcessor::IsBackupOperation(backup.get()));

  std::set<unsigned int> waits;
  for (int i = 0; i < 64; ++i) {
    const unsigned int wait = op->GetServerWaitTime();
    EXPECT_GE(wait, 300000u);
    EXPECT_LE(wait, 599999u);
    waits.insert(wait);
  }
  EXPECT_GT(waits.size(), 1u);
  // The wait event ends a wait early, once.
  std::thread([&] { op->GetWaitEvent().Set(); }).join();
  EXPECT_TRUE(op->GetWaitEvent().Wait(1000));
  EXPECT_FALSE(op->GetWaitEvent().Wait(0));
}

}  // namespace operation_test
