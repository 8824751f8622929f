#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/async_operation.h"
#include "common/sync.h"
#include "common/thread.h"
#include "testing/temp_dir.h"

// Constant-initialised, so the static constructor in sync_static_init.cpp can
// take it whichever file the loader initialises first.
constinit Common::StaticMutex g_syncTestStaticMutex;
extern int g_syncTestLockedAtLoad;

namespace {

static_assert(std::is_trivially_destructible_v<Common::StaticMutex>);
static_assert(std::is_abstract_v<Common::AsyncOperation>);

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` for up to 20 s; false when it never became true.
template <class F>
bool Eventually(F done) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The scheduler state of one of our threads ('S' while it sleeps in a wait).
char TaskState(unsigned long tid) {
  const std::string stat = Testing::ReadWholeFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// Waits until every thread in `tids` sleeps. Only makes the tests cover the
// path with blocked waiters; their results do not depend on it.
bool AllAsleep(const std::vector<std::atomic<unsigned long>>& tids) {
  return Eventually([&] {
    for (const auto& tid : tids) {
      if (tid == 0 || TaskState(tid) != 'S') return false;
    }
    return true;
  });
}

std::size_t TaskCount() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// The tasks of the process before a pool test starts. A sanitizer runtime
// starts its own background thread with the first thread the process makes;
// one short thread first keeps it out of the comparison. A joined thread
// can still be listed for a moment after the join returns (the kernel clears
// the thread's id before it takes the task away), so counts after a
// shutdown are waited for.
std::size_t BaselineTaskCount() {
  std::thread([] {}).join();
  return TaskCount();
}

TEST(Event, AutoResetSetReleasesExactlyOneWaiterPerSet) {
  Event event(false, false);
  constexpr int kWaiters = 4;
  std::vector<std::atomic<unsigned long>> tids(kWaiters);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = Common::GetCurrentThreadId();
      event.Wait();
      ++woken;
    });
  }
  ASSERT_TRUE(AllAsleep(tids));
  for (int k = 1; k <= kWaiters; ++k) {
    event.Set();
    ASSERT_TRUE(Eventually([&] { return woken.load() >= k; }));
    // The waiter took the signal: the event is clear and nobody else woke.
    EXPECT_FALSE(event.Wait(0));
    EXPECT_EQ(woken.load(), k);
  }
  for (auto& thread : threads) thread.join();
}

TEST(Event, SetWithoutWaiterIsConsumedByOneWait) {
  Event event(false, false);
  event.Set();
  event.Set();  // an event does not count
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));

  Event initially(false, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));

  Event reset(false, false);
  reset.Set();
  reset.Reset();
  EXPECT_FALSE(reset.Wait(0));
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
  Event event(true, false);
  constexpr int kWaiters = 4;
  std::vector<std::atomic<unsigned long>> tids(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = Common::GetCurrentThreadId();
      event.Wait();
    });
  }
  ASSERT_TRUE(AllAsleep(tids));
  event.Set();
  for (auto& thread : threads) thread.join();  // one Set released all four
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaits) {
  Event event(true, false);
  auto start = Clock::now();
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(50));
  EXPECT_GE(MillisecondsSince(start), 50);

  std::atomic<unsigned long> tid{0};
  bool result = false;
  std::thread waiter([&] {
    tid = Common::GetCurrentThreadId();
    result = event.Wait(60000);
  });
  ASSERT_TRUE(Eventually([&] { return tid != 0 && TaskState(tid) == 'S'; }));
  start = Clock::now();
  event.Set();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_LT(MillisecondsSince(start), 30000);
}

TEST(WaitForAnyEvent, AnswersTheSignalledIndexOrTimeout) {
  Event a(false, false), b(false, false), c(true, false);
  Event* events[] = {&a, &b, &c};
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 0), Common::kWaitTimeout);
  auto start = Clock::now();
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 40), Common::kWaitTimeout);
  EXPECT_GE(MillisecondsSince(start), 40);

  b.Set();
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 0), 1u);
  EXPECT_FALSE(b.Wait(0));  // consumed
  a.Set();
  c.Set();
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 1000), 0u);  // the lowest first
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 1000), 2u);
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 3, 1000), 2u);  // manual: stays set
  EXPECT_EQ(Common::WaitForAnyEventImpl(events, 0, 0), Common::kWaitTimeout);

  // One event, set by another thread while the caller waits.
  c.Reset();
  std::atomic<unsigned long> tid{0};
  unsigned int index = 99;
  std::thread waiter([&] {
    tid = Common::GetCurrentThreadId();
    index = Common::WaitForAnyEventImpl(events + 1, 2, 60000);
  });
  ASSERT_TRUE(Eventually([&] { return tid != 0 && TaskState(tid) == 'S'; }));
  c.Set();
  waiter.join();
  EXPECT_EQ(index, 1u);  // c is the second of the two
}

// A plain Wait and a WaitForAnyEventImpl on one automatic-reset event: each
// Set goes to exactly one of them.
TEST(WaitForAnyEvent, SharesAnAutoResetEventWithPlainWaiters) {
  Event event(false, false);
  std::vector<std::atomic<unsigned long>> tids(2);
  std::atomic<int> done{0};
  std::thread plain([&] {
    tids[0] = Common::GetCurrentThreadId();
    event.Wait();
    ++done;
  });
  std::thread any([&] {
    tids[1] = Common::GetCurrentThreadId();
    Event* one[] = {&event};
    EXPECT_EQ(Common::WaitForAnyEventImpl(one, 1, 600000), 0u);
    ++done;
  });
  ASSERT_TRUE(AllAsleep(tids));
  event.Set();
  ASSERT_TRUE(Eventually([&] { return done.load() >= 1; }));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_EQ(done.load(), 1);
  event.Set();
  plain.join();
  any.join();
  EXPECT_EQ(done.load(), 2);
}

std::atomic<int> g_syncTestSignals{0};
void SyncTestOnSignal(int) { ++g_syncTestSignals; }

TEST(Semaphore, SignalNAndWaitAcrossInterruptions) {
  Semaphore sem(1);
  sem.Signal(3);
  sem.Signal(0);
  for (int i = 0; i < 3; ++i) sem.Wait();  // 1 + 3, none blocks
  EXPECT_TRUE(sem.TryWait());              // the last count, without blocking
  EXPECT_FALSE(sem.TryWait());             // none left: no count is taken

  // A signal handler without SA_RESTART interrupts the blocked wait; Wait
  // must go on waiting rather than return without a count.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = SyncTestOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::vector<std::atomic<unsigned long>> tids(1);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    tids[0] = Common::GetCurrentThreadId();
    sem.Wait();
    passed = true;
  });
  ASSERT_TRUE(AllAsleep(tids));
  pthread_kill(waiter.native_handle(), SIGUSR1);
  ASSERT_TRUE(Eventually([] { return g_syncTestSignals.load() > 0; }));
  ASSERT_TRUE(AllAsleep(tids));  // asleep again, in the same Wait
  EXPECT_FALSE(passed.load());
  sem.Signal();
  waiter.join();
  EXPECT_TRUE(passed.load());
  sigaction(SIGUSR1, &previous, nullptr);
}

struct SyncTestMutexRun {
  Mutex mutex;
  Event locked{true, false};
  Event release{false, false};
  Event partly{true, false};
};

// Takes the mutex three times, then gives it back in two steps on request.
unsigned int SyncTestMutexOwner(void* argument) {
  auto* run = static_cast<SyncTestMutexRun*>(argument);
  run->mutex.Lock();
  Common::ScopedLock<Mutex> again(run->mutex);
  run->mutex.Lock();
  run->locked.Set();
  run->release.Wait();
  run->mutex.Unlock();
  run->mutex.Unlock();
  run->partly.Set();
  run->release.Wait();
  return 0;  // the guard gives back the last lock
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
  // On the heap and left behind on failure: a thread stuck in it must not
  // see it destroyed.
  auto* run = new SyncTestMutexRun;
  auto owner = std::make_unique<Common::Thread>(SyncTestMutexOwner, run);
  ASSERT_TRUE(run->locked.Wait(20000)) << "a second Lock on the same thread blocked";

  std::vector<std::atomic<unsigned long>> tids(1);
  std::atomic<bool> got{false};
  std::thread other([&] {
    tids[0] = Common::GetCurrentThreadId();
    run->mutex.Lock();
    got = true;
    run->mutex.Unlock();
  });
  ASSERT_TRUE(AllAsleep(tids));
  EXPECT_FALSE(got.load());
  run->release.Set();
  ASSERT_TRUE(run->partly.Wait(20000));
  ASSERT_TRUE(AllAsleep(tids));  // held once more: still excluded
  EXPECT_FALSE(got.load());
  run->release.Set();
  other.join();
  EXPECT_TRUE(got.load());
  owner->Wait();
  owner.reset();
  delete run;
}

TEST(StaticMutex, WorksFromAStaticConstructorOfAnotherFile) {
  EXPECT_EQ(g_syncTestLockedAtLoad, 2);
  std::atomic<bool> got{false};
  std::thread other([&] {
    Common::ScopedLock<Common::StaticMutex> lock(g_syncTestStaticMutex);
    got = true;
  });
  other.join();  // released by the constructor
  EXPECT_TRUE(got.load());
}

// ---- threads ----

struct SyncTestThreadRun {
  std::atomic<unsigned long> id{0};
  std::atomic<int> unblocked{-1};
};

unsigned int SyncTestThreadBody(void* argument) {
  auto* run = static_cast<SyncTestThreadRun*>(argument);
  run->id = Common::GetCurrentThreadId();
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  int unblocked = 0;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && !sigismember(&mask, sig)) ++unblocked;
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (!sigismember(&mask, sig)) ++unblocked;
  }
  run->unblocked = unblocked;
  return 42;
}

TEST(Thread, RunsWithSignalsBlockedAndJoinsOnce) {
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  SyncTestThreadRun run;
  Common::Thread thread(SyncTestThreadBody, &run);
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGUSR1), sigismember(&after, SIGUSR1));  // caller's mask kept
  EXPECT_EQ(sigismember(&after, SIGINT), 0);

  EXPECT_NE(thread.GetId(), 0u);
  EXPECT_NE(thread.GetId(), Common::GetCurrentThreadId());
  thread.Wait();
  thread.Wait();  // already joined: returns at once
  EXPECT_EQ(thread.GetExitCode(), 42u);
  EXPECT_EQ(run.unblocked.load(), 0);
  EXPECT_EQ(run.id.load(), thread.GetId());
  EXPECT_EQ(Common::GetCurrentThreadId(), static_cast<unsigned long>(gettid()));
  thread.SetPriority(Common::ThreadAccessor::PriorityHighest);  // joined: nothing to do
}

struct SyncTestDetachRun {
  Event go{false, false};
  Event finished{false, false};
};

unsigned int SyncTestDetachedBody(void* argument) {
  auto* run = static_cast<SyncTestDetachRun*>(argument);
  run->go.Wait();
  run->finished.Set();
  return 0;
}

TEST(Thread, DestroyingARunningThreadDetachesIt) {
  // Static: the detached thread may still be leaving Set when the test ends.
  static SyncTestDetachRun run;
  {
    Common::Thread thread(SyncTestDetachedBody, &run);
    EXPECT_TRUE(thread.SetPriority(Common::ThreadAccessor::PriorityHighest));
  }
  run.go.Set();
  EXPECT_TRUE(run.finished.Wait(20000));
}

// ---- thread pool ----

struct SyncTestPoolRun {
  std::atomic<unsigned long> id{0};
  Event* gate = nullptr;
  bool passed = false;
};

unsigned int SyncTestPoolBody(void* argument) {
  auto* run = static_cast<SyncTestPoolRun*>(argument);
  run->id = Common::GetCurrentThreadId();
  if (run->gate) run->passed = run->gate->Wait(20000);
  return 0;
}

TEST(ThreadPool, SequentialTasksReuseOneThreadAndShutdownEndsAll) {
  Common::ThreadPool::Shutdown();
  const std::size_t baseline = BaselineTaskCount();
  std::set<unsigned long> ids;
  for (int i = 0; i < 100; ++i) {
    SyncTestPoolRun run;
    auto accessor = Common::ThreadPool::CreateThread(SyncTestPoolBody, &run,
                                                     Common::ThreadAccessor::PriorityNormal);
    accessor->Wait();
    accessor->Wait();
    ids.insert(run.id.load());
  }
  EXPECT_LE(ids.size(), 2u);
  EXPECT_EQ(ids.count(Common::GetCurrentThreadId()), 0u);
  EXPECT_LE(TaskCount(), baseline + 2);
  Common::ThreadPool::Shutdown();
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= baseline; }));
}

TEST(ThreadPool, RunsTasksConcurrentlyAndShutdownWaitsForBusyOnes) {
  Common::ThreadPool::Shutdown();
  const std::size_t baseline = BaselineTaskCount();
  constexpr int kTasks = 6;
  Event gate(true, false);
  SyncTestPoolRun runs[kTasks];
  std::vector<std::unique_ptr<Common::ThreadAccessor>> accessors;
  for (auto& run : runs) {
    run.gate = &gate;
    accessors.push_back(Common::ThreadPool::CreateThread(SyncTestPoolBody, &run,
                                                         Common::ThreadAccessor::PriorityHighest));
  }
  // Every task blocks on the gate at the same time: six threads.
  ASSERT_TRUE(Eventually([&] {
    for (auto& run : runs) {
      if (run.id == 0 || TaskState(run.id) != 'S') return false;
    }
    return true;
  }));
  std::set<unsigned long> ids;
  for (auto& run : runs) ids.insert(run.id.load());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));

  std::atomic<unsigned long> stopperId{0};
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopperId = Common::GetCurrentThreadId();
    Common::ThreadPool::Shutdown();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return stopperId != 0 && TaskState(stopperId) == 'S'; }));
  EXPECT_FALSE(stopped.load());  // waits for the busy tasks
  gate.Set();
  stopper.join();
  for (auto& accessor : accessors) accessor->Wait();
  for (auto& run : runs) EXPECT_TRUE(run.passed);
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= baseline; }));

  // The pool starts threads again after a shutdown.
  SyncTestPoolRun later;
  Common::ThreadPool::CreateThread(SyncTestPoolBody, &later, Common::ThreadAccessor::PriorityNormal)->Wait();
  EXPECT_NE(later.id.load(), 0u);
  Common::ThreadPool::Shutdown();
}

// A child forked while the pool has an idle thread gets its work done on a
// thread of its own: the parent's workers do not exist in the child.
TEST(ThreadPool, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
  Common::ThreadPool::Shutdown();
  for (int i = 0; i < 5; ++i) {
    SyncTestPoolRun warm;
    Common::ThreadPool::CreateThread(SyncTestPoolBody, &warm, Common::ThreadAccessor::PriorityNormal)->Wait();
    ASSERT_NE(warm.id.load(), 0u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      SyncTestPoolRun run;
      Common::ThreadPool::CreateThread(SyncTestPoolBody, &run, Common::ThreadAccessor::PriorityNormal)->Wait();
      _exit(run.id.load() != 0 && run.id.load() != Common::GetCurrentThreadId() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << i << ", status " << status;
  }
  Common::ThreadPool::Shutdown();
}

TEST(ThreadPool, IdleThreadsEndOnTheirOwn) {
  Common::ThreadPool::Shutdown();
  const std::size_t baseline = BaselineTaskCount();
  Common::ThreadPool::SetIdleTimeout(20);
  SyncTestPoolRun run;
  Common::ThreadPool::CreateThread(SyncTestPoolBody, &run, Common::ThreadAccessor::PriorityNormal)->Wait();
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= baseline; }));
  // The ended thread let go of itself: the next use starts a fresh one.
  SyncTestPoolRun next;
  Common::ThreadPool::CreateThread(SyncTestPoolBody, &next, Common::ThreadAccessor::PriorityNormal)->Wait();
  EXPECT_NE(next.id.load(), 0u);
  Common::ThreadPool::SetIdleTimeout(2000);
  Common::ThreadPool::Shutdown();
  EXPECT_TRUE(Eventually([&] { return TaskCount() <= baseline; }));
}

// ---- per-thread slots and system figures ----

std::atomic<int> g_syncTestTlsFreed{0};
void SyncTestTlsDestructor(void*) { ++g_syncTestTlsFreed; }

TEST(Tls, EachThreadSeesItsOwnValue) {
  g_syncTestTlsFreed = 0;
  const unsigned int key = Common::Tls::AllocPtr(SyncTestTlsDestructor);
  ASSERT_NE(key, 0xFFFFFFFFu);
  EXPECT_EQ(Common::Tls::GetPtr(key), nullptr);
  int mine = 0;
  ASSERT_TRUE(Common::Tls::SetPtr(key, &mine));
  int values[2] = {1, 2};
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const bool unsetFirst = Common::Tls::GetPtr(key) == nullptr;
      const bool set = Common::Tls::SetPtr(key, &values[i]);
      ok[i] = unsetFirst && set && Common::Tls::GetPtr(key) == &values[i];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(g_syncTestTlsFreed.load(), 2);  // once per ending thread with a value
  EXPECT_EQ(Common::Tls::GetPtr(key), &mine);
  ASSERT_TRUE(Common::Tls::SetPtr(key, nullptr));
  EXPECT_TRUE(Common::Tls::FreePtr(key));
}

TEST(SystemFigures, ProcessorsAndMemory) {
  EXPECT_GE(Common::GetNumberOfProcessors(), 1u);
  EXPECT_LE(Common::GetNumberOfProcessors(), std::thread::hardware_concurrency());

  Common::MemoryInfo info;
  Common::GetMemoryInfo(info);
  EXPECT_GT(info.totalPhysical, 0u);
  EXPECT_LE(info.availablePhysical, info.totalPhysical);
  // The kernel's own figure, in KiB.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  unsigned long long kib = 0;
  while (meminfo >> name >> kib) {
    if (name == "MemTotal:") break;
    meminfo.ignore(1000, '\n');
  }
  ASSERT_EQ(name, "MemTotal:");
  const unsigned long long kernel = kib * 1024;
  const unsigned long long diff =
      info.totalPhysical > kernel ? info.totalPhysical - kernel : kernel - info.totalPhysical;
  EXPECT_LE(diff, kernel / 100);
}

}  // namespace

namespace {

// Runs `body` on a thread of its own pinned to the first `cpus` processors
// the test may use, so the test's own mask stays as it was.
template <typename Body>
void OnPinnedThread(unsigned int cpus, Body body) {
  std::thread pinned([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &chosen);
      ++taken;
    }
    ASSERT_EQ(taken, cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
    body();
  });
  pinned.join();
}

}  // namespace

TEST(SystemFigures, ProcessorsAreThoseOfTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(Common::GetNumberOfProcessors(), static_cast<unsigned int>(CPU_COUNT(&allowed)));
  OnPinnedThread(1, [] { EXPECT_EQ(Common::GetNumberOfProcessors(), 1u); });
  if (CPU_COUNT(&allowed) >= 2) OnPinnedThread(2, [] { EXPECT_EQ(Common::GetNumberOfProcessors(), 2u); });
}
