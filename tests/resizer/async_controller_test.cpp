#include "resizer/async_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "resizer/errors.h"
#include "tests/resizer/error_text.h"

namespace async_controller_test {

using ResizerTest::TextOf;

// What one fake operation does; kept by the test so that it outlives the
// operation.
struct OpState {
  bool done = false;
  bool deleted = false;
  bool failStart = false;
  bool failWait = false;
  bool failExecute = false;
  int executed = 0;
  int waited = 0;
};

class FakeOp : public Common::AsyncOperation {
 public:
  explicit FakeOp(OpState& s) : m_s(s) {}
  ~FakeOp() override { m_s.deleted = true; }
  Common::Error Execute() override {
    ++m_s.executed;
    return m_s.failExecute ? Common::Error(1, 0x40001, "disk") : Common::Error();
  }
  Common::Error Start(resizer::AsyncController*) override {
    return m_s.failStart ? Common::Error(2, 0x40001, "start") : Common::Error();
  }
  Common::Error Wait() override {
    ++m_s.waited;
    m_s.done = true;
    return m_s.failWait ? Common::Error(3, 0x40001, "wait") : Common::Error();
  }
  bool IsDone() override { return m_s.done; }

 private:
  OpState& m_s;
};

struct Seen {
  std::mutex lock;
  std::vector<int> processed, recycled;
};

class OrderWorker : public Common::JobQueue::Thread {
 public:
  explicit OrderWorker(Seen& s) : m_s(s) {}
  void Process(void* job) override {
    std::unique_ptr<int> v(static_cast<int*>(job));
    std::lock_guard<std::mutex> g(m_s.lock);
    m_s.processed.push_back(*v);
  }
  void Recycle(void* job) override {
    std::unique_ptr<int> v(static_cast<int*>(job));
    std::lock_guard<std::mutex> g(m_s.lock);
    m_s.recycled.push_back(*v);
  }

 private:
  Seen& m_s;
};

struct Fixture {
  Seen seen;
  Common::JobQueue queue{new OrderWorker(seen), 16};
  OpState ops[8];
  std::vector<int> Finish() {
    queue.DoFinish(true);
    return seen.processed;
  }
};

TEST(ResizerAsyncController, JobsWaitForTheirOperationAndAllOlderOnes) {
  Fixture f;
  {
    resizer::AsyncController c(8, f.queue);
    c.NewJob(new int(0));  // no live operation: straight to the queue
    for (int i = 1; i <= 3; ++i) {
      c.NewOperation(new FakeOp(f.ops[i]));
      c.NewJob(new int(i));
    }
    c.NewJob(new int(4));  // the newest already has a job: straight to the queue
    f.ops[3].done = true;
    c.NewOperation(new FakeOp(f.ops[4]));  // retires nothing: operation 1 still runs
    EXPECT_FALSE(f.ops[3].deleted);
    EXPECT_FALSE(f.ops[1].deleted);
    f.ops[1].done = true;
    c.NewOperation(new FakeOp(f.ops[5]));  // retires 1 only
    EXPECT_TRUE(f.ops[1].deleted);
    EXPECT_FALSE(f.ops[2].deleted);
    c.NewJob(new int(5));  // attaches to operation 5, the newest
    c.NewJob(new int(6));  // operation 5 has its job: straight to the queue
    c.Finish();
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(f.ops[i].deleted) << i;
  }
  const std::vector<int> order = f.Finish();
  ASSERT_EQ(order.size(), 7u);
  // 0, 4 and 6 went straight in; 1, 2, 3 and 5 in start order.
  std::vector<int> released;
  for (int v : order)
    if (v != 0 && v != 4 && v != 6) released.push_back(v);
  EXPECT_EQ(released, (std::vector<int>{1, 2, 3, 5}));
}

// Settling retires the reads that no job waits on yet too: a failed one is
// read again before Settle returns, once, and the next job goes straight to
// the queue.
TEST(ResizerAsyncController, SettleRetiresReadsNoJobWaitsOnYet) {
  Fixture f;
  {
    resizer::AsyncController c(4, f.queue);
    c.NewOperation(new FakeOp(f.ops[0]));
    c.NewJob(new int(0));
    c.NewOperation(new FakeOp(f.ops[1]));
    f.ops[2].failWait = true;
    c.NewOperation(new FakeOp(f.ops[2]));
    c.Settle();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.ops[i].deleted) << i;
    EXPECT_EQ(f.ops[2].executed, 1);
    c.NewJob(new int(1));
    c.Finish();
    EXPECT_EQ(f.ops[2].executed, 1);
  }
  EXPECT_EQ(f.Finish(), (std::vector<int>{0, 1}));
}

TEST(ResizerAsyncController, FailuresAreRetriedSynchronously) {
  Fixture f;
  {
    resizer::AsyncController c(4, f.queue);
    f.ops[0].failStart = true;
    c.NewOperation(new FakeOp(f.ops[0]));
    EXPECT_EQ(f.ops[0].executed, 1);
    EXPECT_TRUE(f.ops[0].deleted);  // not recorded
    c.NewJob(new int(0));            // goes to the queue at once
    f.ops[1].failWait = true;
    c.NewOperation(new FakeOp(f.ops[1]));
    c.NewJob(new int(1));
    c.Finish();
    EXPECT_EQ(f.ops[1].executed, 1);
  }
  EXPECT_EQ(f.Finish(), (std::vector<int>{0, 1}));

  Fixture g;
  {
    resizer::AsyncController c(4, g.queue);
    g.ops[0].failWait = true;
    g.ops[0].failExecute = true;
    c.NewOperation(new FakeOp(g.ops[0]));
    c.NewJob(new int(7));
    try {
      c.Finish();
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70003u);
      EXPECT_EQ(e.GetSuberror().GetLocation(), 1u);
    }
    g.ops[1].failStart = true;
    g.ops[1].failExecute = true;
    EXPECT_THROW(c.NewOperation(new FakeOp(g.ops[1])), Common::Error);
    EXPECT_TRUE(g.ops[1].deleted);
  }
  g.queue.DoFinish(true);
  EXPECT_TRUE(g.seen.processed.empty());
  EXPECT_EQ(g.seen.recycled, (std::vector<int>{7}));
}

TEST(ResizerAsyncController, MisuseAndAbort) {
  Fixture f;
  {
    resizer::AsyncController c(2, f.queue);
    c.NewOperation(new FakeOp(f.ops[0]));
    c.NewOperation(new FakeOp(f.ops[1]));
    try {
      c.NewOperation(new FakeOp(f.ops[2]));
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), "Internal error: async queue overflowed");
    }
    EXPECT_TRUE(f.ops[2].deleted);
    try {
      c.NewJob(nullptr);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), "Internal error: async job is NULL");
    }
    c.NewJob(new int(1));
    // The ring is full, but a job can be released to make room.
    c.NewOperation(new FakeOp(f.ops[3]));
    EXPECT_TRUE(f.ops[1].deleted);
    try {
      c.Finish();
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(TextOf(e), "Internal error: incomplete async job");
    }
  }
  Fixture g;
  {
    resizer::AsyncController c(4, g.queue);
    c.NewOperation(new FakeOp(g.ops[0]));
    c.NewJob(new int(9));
    // Destroyed without Finish: the job is recycled, the operation deleted.
  }
  EXPECT_TRUE(g.ops[0].deleted);
  g.queue.DoFinish(true);
  EXPECT_EQ(g.seen.recycled, (std::vector<int>{9}));
  EXPECT_TRUE(g.seen.processed.empty());
}

}  // namespace
