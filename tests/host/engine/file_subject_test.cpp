// How the file road runs one operation, over stand-in operations and the
// engine's own progress records (host tests of the exported library cannot
// make them): the result codes, Done after every successful preparation,
// and each progress object's own callback.

#include <gtest/gtest.h>

#include <vector>

#include "host/file_backup.h"

namespace file_subject_test {

// Each progress object reports to its own callback: two operations of one
// process never report to each other's caller.
struct Reported {
  unsigned int calls = 0, position = 0, total = 0;
};
Reported g_first, g_second;
void First(unsigned int position, unsigned int total, unsigned long long, unsigned long long) {
  g_first = {g_first.calls + 1, position, total};
}
void Second(unsigned int position, unsigned int total, unsigned long long, unsigned long long) {
  g_second = {g_second.calls + 1, position, total};
}

TEST(FileBackupProgress, EachObjectReportsToItsOwnCallback) {
  using State = Processor::ProgressHandler::_tagProgressState;
  g_first = g_second = {};
  Processor::AutoRef<CFileBackupProgress> first(new CFileBackupProgress(&First));
  Processor::AutoRef<CFileBackupProgress> second(new CFileBackupProgress(&Second));
  State step;
  step.flags = State::kStepTotal | State::kStepDone;
  step.stepTotal = 40;
  step.stepDone = 7;
  first->SetProgressState(step);
  EXPECT_EQ(g_first.calls, 1u);
  EXPECT_EQ(g_first.position, 7u);
  EXPECT_EQ(g_first.total, 40u);
  EXPECT_EQ(g_second.calls, 0u);
  // A state without a step reads as nothing of 1000.
  State text;
  text.flags = State::kOperationText;
  text.operationText = Processor::String(u"reading");
  second->SetProgressState(text);
  EXPECT_EQ(g_second.calls, 1u);
  EXPECT_EQ(g_second.position, 0u);
  EXPECT_EQ(g_second.total, 1000u);
  EXPECT_EQ(g_first.calls, 1u);
}

// An operation whose steps answer as told, counting them.
class Scripted : public Processor::Operation {
 public:
  bool prepares = true;
  Common::Error executes;
  bool cancelled = false;
  int prepared = 0, executed = 0, done = 0, cancels = 0;

  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Operation>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Operation>(this, id);
  }
  bool Prepare(Processor::Progress*) override {
    ++prepared;
    return prepares;
  }
  Common::Error Execute(Processor::Progress*) override {
    ++executed;
    return executes;
  }
  void Done() override { ++done; }
  void Cancel() override {
    ++cancels;
    cancelled = true;
  }
  bool IsCanceled() const override { return cancelled; }
};

TEST(FileSubject, DoneFollowsEverySuccessfulPreparationWhateverTheExecutionGave) {
  struct Case {
    const char* name;
    bool prepares;
    unsigned int code;  // of the execution's error, 0 for none
    bool cancelled;
    unsigned int result;
    int done;
  };
  for (const Case& c : {Case{"success", true, 0, false, 0, 1}, Case{"failed", true, 0x40004, false, 26, 1},
                        Case{"cancelled", true, 0x4000F, true, 15, 1}, Case{"not prepared", false, 0, false, 61, 0}}) {
    SCOPED_TRACE(c.name);
    Processor::AutoRef<Scripted> operation(new Scripted());
    operation->prepares = c.prepares;
    if (c.code != 0) operation->executes = Common::Error(COMMON_LOCATION, c.code);
    operation->cancelled = c.cancelled;
    EXPECT_EQ(File::Subject(nullptr)(*operation), c.result);
    EXPECT_EQ(operation->executed, c.prepares ? 1 : 0);
    EXPECT_EQ(operation->done, c.done);
  }
}

// A host may keep an operation's cancel command and execute it late, once
// the next operation runs: that one is not cancelled.
class KeepingHook : public Vantorell::Backup::Cancel::Hook {
 public:
  bool attach(Vantorell::Backup::Cancel::Command* command) override {
    kept.push_back(command);
    return true;
  }
  void detach() override {}
  std::vector<Vantorell::Backup::Cancel::Command*> kept;
};

// Executes `late` while it runs, as a host on another thread might; a
// cancel reaching it ends it as a cancelled operation does.
class LateCancel : public Scripted {
 public:
  Vantorell::Backup::Cancel::Command* late = nullptr;
  Common::Error Execute(Processor::Progress* progress) override {
    if (late != nullptr) late->execute();
    (void)Scripted::Execute(progress);
    return cancelled ? Common::Error(COMMON_LOCATION, 0x4000F) : Common::Error();
  }
};

TEST(FileSubject, ALateCancelOfAnEndedOperationLeavesTheNextOne) {
  KeepingHook hook;
  Processor::AutoRef<LateCancel> first(new LateCancel());
  EXPECT_EQ(File::Decorator(nullptr, &hook)(*first), 0u);
  ASSERT_EQ(hook.kept.size(), 1u);
  Processor::AutoRef<LateCancel> second(new LateCancel());
  second->late = hook.kept[0];
  EXPECT_EQ(File::Decorator(nullptr, &hook)(*second), 0u);
  EXPECT_EQ(second->cancels, 0);
  EXPECT_EQ(first->cancels, 0);
  // An operation's own command still cancels it.
  struct OwnCancel : LateCancel {
    KeepingHook* hook = nullptr;
    Common::Error Execute(Processor::Progress* progress) override {
      late = hook->kept.back();
      return LateCancel::Execute(progress);
    }
  };
  Processor::AutoRef<OwnCancel> third(new OwnCancel());
  third->hook = &hook;
  EXPECT_EQ(File::Decorator(nullptr, &hook)(*third), 15u);
  EXPECT_EQ(third->cancels, 1);
}

}  // namespace file_subject_test
