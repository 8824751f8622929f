#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "processor/commit.h"
#include "processor/error.h"
#include "processor/operation.h"
#include "processor/serializer.h"
#include "processor/string.h"

namespace operation_cycle_test {

using Processor::AutoRef;

// Works in small steps until its commit is canceled (or a safety limit).
class SlowOperation : public Processor::InterfaceImpl<SlowOperation, Processor::Operation> {
 public:
  bool Prepare(Processor::Progress*) override {
    m_commit = AutoRef<Processor::CommitImpl>(new Processor::CommitImpl());
    return m_commit->Prepare();
  }
  Common::Error Execute(Processor::Progress*) override {
    executing = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_commit->IsCanceled()) {
      if (std::chrono::steady_clock::now() > limit)
        return Processor::MakeFailedResult(COMMON_LOCATION, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Processor::MakeCanceledResult();
  }
  void Done() override {
    if (m_commit) m_commit->Done();
    done = true;
  }
  void Cancel() override { m_commit->Cancel(); }
  bool IsCanceled() const override { return m_commit && m_commit->IsCanceled(); }

  std::atomic<bool> executing{false};
  bool done = false;

 private:
  AutoRef<Processor::CommitImpl> m_commit;
};

TEST(OperationCycle, CancelDuringExecuteGivesTheCanceledResult) {
  AutoRef<SlowOperation> op(new SlowOperation());
  ASSERT_TRUE(op->Prepare(nullptr));
  std::thread canceller([&op] {
    while (!op->executing.load()) std::this_thread::yield();
    op->Cancel();
  });
  const Common::Error result = op->Execute(nullptr);
  op->Done();
  canceller.join();
  EXPECT_EQ(result.GetCode(), Processor::kOperationCanceledCode);
  EXPECT_TRUE(op->IsCanceled());
  EXPECT_TRUE(op->done);
}

class PlainOperation : public Processor::InterfaceImpl<PlainOperation, Processor::Operation> {
 public:
  bool Prepare(Processor::Progress*) override { return true; }
  Common::Error Execute(Processor::Progress*) override { return Common::Error(); }
  void Done() override {}
  void Cancel() override {}
};

TEST(OperationCycle, OperationDefaults) {
  AutoRef<PlainOperation> op(new PlainOperation());
  EXPECT_FALSE(op->IsCanceled());
  EXPECT_TRUE(op->IsEnabled());
  EXPECT_EQ(op->GetDuration(), 1000u);
  EXPECT_TRUE(op->IsRebootEnabled());
  Processor::String text(u"keep me");
  EXPECT_EQ(op->GetShortOperationName(text), 7);
  EXPECT_EQ(op->GetSummaryText(text), 7);
  EXPECT_TRUE(text == Processor::String(u"keep me"));
  Processor::String empty;
  EXPECT_EQ(op->GetSummaryText(empty), 0);
  EXPECT_TRUE(op->Execute(nullptr).IsSuccess());
}

// Runs calls at once on the calling thread.
class InlineSerializer : public Processor::InterfaceImpl<InlineSerializer, Processor::Serializer> {
 public:
  unsigned int _Execute(unsigned int (*function)(void*), void* argument) override {
    ++calls;
    return function(argument);
  }
  bool _Async(unsigned int (*)(void*), void*) override { return false; }
  int calls = 0;
};

struct Adder {
  int total = 0;
  unsigned int Add(int a, int b) {
    total += a + b;
    return static_cast<unsigned int>(total);
  }
  void Reset() { total = 0; }
};

TEST(Serializer, MethodCallingWrapperRunsTheMemberThroughTheSerializer) {
  AutoRef<InlineSerializer> serializer(new InlineSerializer());
  Adder adder;
  Processor::Functional::MethodCallingWrapper<Adder, unsigned int (Adder::*)(int, int), int, int>
      add(&adder, &Adder::Add, 2, 3);
  EXPECT_EQ(add.ExecuteOn(*serializer), 5u);
  EXPECT_EQ(add.ExecuteOn(*serializer), 10u);
  Processor::Functional::MethodCallingWrapper<Adder, void (Adder::*)()> reset(&adder,
                                                                              &Adder::Reset);
  EXPECT_EQ(reset.ExecuteOn(*serializer), 0u);
  EXPECT_EQ(adder.total, 0);
  EXPECT_EQ(serializer->calls, 3);
}

}  // namespace
