// How the file road runs one operation, over stand-in operations and the
// engine's own progress records (host tests of the exported library cannot
// make them): the result codes, Done after every successful preparation,
// and each progress object's own callback.

#include <gtest/gtest.h>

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

}  // namespace file_subject_test
