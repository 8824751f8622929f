#include "common/pipeline/stage_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace stage_thread_test {

struct Task {
  std::atomic<bool> done{false};
  static unsigned int Run(void* task) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    static_cast<Task*>(task)->done = true;
    return 0;
  }
};

// Its owner may let a stage thread go while it runs: it is joined, not
// detached, so the function has returned before its task is freed.
TEST(StageThreadTest, IsJoinedWhenLetGoWhileRunning) {
  for (Common::StageThread::Kind kind : {Common::StageThread::Kind::kOwn, Common::StageThread::Kind::kPooled}) {
    Task task;
    {
      Common::Error error;
      std::unique_ptr<Common::StageThread> thread = Common::StageThread::Run(&Task::Run, &task, kind, &error);
      ASSERT_TRUE(error.IsSuccess());
      ASSERT_TRUE(thread && thread->Started());
    }
    EXPECT_TRUE(task.done.load());
  }
}

TEST(StageThreadTest, StartsOnceAndJoinsOnce) {
  Task task;
  Common::StageThread thread;
  ASSERT_TRUE(thread.Start(&Task::Run, &task).IsSuccess());
  EXPECT_TRUE(thread.Start(&Task::Run, &task).Failed());
  thread.Join();
  EXPECT_TRUE(task.done.load());
  thread.Join();
}

}  // namespace stage_thread_test
