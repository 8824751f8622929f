#include "common/pipeline/stage_thread.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/pipeline/pipeline_errors.h"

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

// A thread the system refuses is memory that ran out (the code every road
// answers it with), whose cause names the thread that could not be started
// and, under it, the system's reason; nothing runs.
TEST(StageThreadTest, ARefusedThreadIsOutOfMemoryCausedByAThreadThatCouldNotStart) {
  for (Common::StageThread::Kind kind : {Common::StageThread::Kind::kOwn, Common::StageThread::Kind::kPooled}) {
    Task task;
    Common::FailStageThreadStartsForTesting(1);
    Common::Error error;
    std::unique_ptr<Common::StageThread> thread = Common::StageThread::Run(&Task::Run, &task, kind, &error);
    Common::FailStageThreadStartsForTesting(0);
    EXPECT_FALSE(thread);
    EXPECT_EQ(error.GetCode(), Common::PipelineOutOfMemory::kCode);
    const Common::Error cause = error.GetSuberror();
    const Common::WString text = cause.GetText();
    EXPECT_EQ(std::string(text.begin(), text.end()), "Cannot start a new thread.");
    EXPECT_EQ(cause.GetSuberror().GetNumber("errno"), static_cast<unsigned long long>(EAGAIN));
    EXPECT_FALSE(task.done.load());
  }
}

}  // namespace stage_thread_test
