// Processor::Listener: order per sender under many producers, synchronous
// results and errors, termination with callers waiting, moving queued work
// between listeners, destruction, and the shared pool of work items.
//
// Nothing here asserts timing: where a test waits for other threads, a
// watchdog fails it (and ends the run) instead of letting it hang.

#include "processor/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "processor/refs.h"

namespace listener_test {

using Processor::AutoRef;
using Processor::Listener;

// Fails the test and ends the process when the scope is not left within a
// generous bound: a hang shows as a failure naming the scene.
class Watchdog {
 public:
  explicit Watchdog(const char* scene) : m_scene(scene), m_thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::minutes(2), [this] { return m_done; })) {
      std::fprintf(stderr, "watchdog: %s did not finish; callers hang\n", m_scene);
      ADD_FAILURE() << m_scene << " hung";
      std::_Exit(1);
    }
  }

  const char* m_scene;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// Waits (yielding) until `listener` holds `count` queued items.
void WaitUntilQueued(const Listener& listener, unsigned int count) {
  while (listener.QueuedCount() < count) std::this_thread::yield();
}

AutoRef<Listener> NewListener() { return AutoRef<Listener>(new Listener()); }

// A log of calls, written only by the consumer thread.
struct Log {
  std::vector<int> calls;
};

struct Call {
  Log* log;
  int value;
  static unsigned int Record(void* self) {
    auto* c = static_cast<Call*>(self);
    c->log->calls.push_back(c->value);
    return static_cast<unsigned int>(c->value);
  }
};

unsigned int Seven(void*) { return 7; }

unsigned int Twice(void* argument) { return 2 * *static_cast<unsigned int*>(argument); }

[[noreturn]] unsigned int ThrowsError(void* record) { throw *static_cast<Common::Error*>(record); }

[[noreturn]] unsigned int ThrowsRuntimeError(void*) { throw std::runtime_error("not an engine error"); }

[[noreturn]] unsigned int ThrowsInt(void*) { throw 42; }

unsigned int WaitsForGate(void* gate) {
  static_cast<Event*>(gate)->Wait();
  return 0;
}

TEST(Listener, ItemsFromEightSendersRunInOrderPerSenderAndEveryExecuteGetsItsResult) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 1250;  // 10,000 asynchronous items
  AutoRef<Listener> listener = NewListener();
  std::vector<Log> logs(kSenders);
  std::vector<std::vector<Call>> calls(kSenders);
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kPerSender; ++i) calls[s].push_back(Call{&logs[s], i});

  Watchdog watchdog("the producers and the run loop");
  std::thread consumer([&] { listener->Run(); });
  std::atomic<int> wrongResults{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        if (!listener->_Async(&Call::Record, &calls[s][i])) ++refused;
        if (i % 50 == 0) {
          unsigned int n = static_cast<unsigned int>(s * 100000 + i);
          if (listener->_Execute(&Twice, &n) != 2 * n) ++wrongResults;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  listener->Terminate();
  consumer.join();
  listener->Wait();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(wrongResults.load(), 0);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(logs[s].calls.size(), static_cast<std::size_t>(kPerSender)) << "sender " << s;
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(logs[s].calls[i], i) << "sender " << s;
  }
}

TEST(Listener, TerminateWhileSynchronousCallersWaitMakesEachReturnWithAnError) {
  AutoRef<Listener> listener = NewListener();
  Event gate(true, false);
  Watchdog watchdog("synchronous callers of a terminated listener");
  std::thread consumer([&] { listener->Run(); });
  // The loop is busy in the first item, so the callers below stay queued.
  ASSERT_TRUE(listener->_Async(&WaitsForGate, &gate));
  while (listener->QueuedCount() != 0) std::this_thread::yield();

  constexpr int kCallers = 4;
  std::vector<unsigned int> codes(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      try {
        listener->_Execute(&Seven, nullptr);
      } catch (const Common::Error& e) {
        codes[c] = e.GetCode();
      }
    });
  }
  WaitUntilQueued(*listener, kCallers);
  listener->Terminate();
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(codes[c], Processor::kListenerTerminatedCode) << "caller " << c;

  gate.Set();
  consumer.join();
  listener->Wait();
}

TEST(Listener, ATerminatedListenerRefusesWorkAtOnce) {
  AutoRef<Listener> listener = NewListener();
  listener->Terminate();
  listener->Terminate();
  Log log;
  Call call{&log, 1};
  EXPECT_FALSE(listener->_Async(&Call::Record, &call));
  Watchdog watchdog("_Execute on a terminated listener");
  try {
    listener->_Execute(&Call::Record, &call);
    ADD_FAILURE() << "the call was accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Processor::kListenerTerminatedCode);
  }
  EXPECT_FALSE(listener->RunWhileEvents());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_FALSE(listener->WaitEvent());
}

TEST(Listener, ExecuteReturnsTheResultOrRethrowsTheCallbacksErrorAndAnythingElseBecomesAnError) {
  AutoRef<Listener> listener = NewListener();
  Watchdog watchdog("synchronous calls through a run loop");
  std::thread consumer([&] { listener->Run(); });

  EXPECT_EQ(listener->_Execute(&Seven, nullptr), 7u);
  Common::Error record(COMMON_LOCATION, 0x10999, "the callback failed");
  try {
    listener->_Execute(&ThrowsError, &record);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetData(), record.GetData());  // the same record
  }
  // An error whose code is 0 is no failure: the call returns.
  Common::Error success;
  EXPECT_EQ(listener->_Execute(&ThrowsError, &success), 0u);
  for (auto* thrower : {&ThrowsRuntimeError, &ThrowsInt}) {
    try {
      listener->_Execute(thrower, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Processor::kListenerUnexpectedExceptionCode);
    }
  }
  // An asynchronous call that throws is dropped; the loop goes on.
  EXPECT_TRUE(listener->_Async(&ThrowsRuntimeError, nullptr));
  EXPECT_EQ(listener->_Execute(&Seven, nullptr), 7u);

  listener->Terminate();
  consumer.join();
}

TEST(Listener, AsyncItemsQueuedBeforeTerminateStillRunAndRunThenReturns) {
  AutoRef<Listener> listener = NewListener();
  Log log;
  Call calls[] = {{&log, 1}, {&log, 2}, {&log, 3}};
  Watchdog watchdog("a run loop draining after Terminate");
  Event gate(true, false);
  std::thread consumer([&] { listener->Run(); });
  ASSERT_TRUE(listener->_Async(&WaitsForGate, &gate));
  // Once the loop holds the first item, Run is executing.
  while (listener->QueuedCount() != 0) std::this_thread::yield();
  for (Call& c : calls) ASSERT_TRUE(listener->_Async(&Call::Record, &c));
  listener->Terminate();
  gate.Set();
  consumer.join();
  listener->Wait();
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2, 3}));
}

TEST(Listener, RunOnATerminatedListenerReturnsAtOnceAndRunWhileEventsStillRunsTheQueue) {
  AutoRef<Listener> listener = NewListener();
  Log log;
  Call calls[] = {{&log, 1}, {&log, 2}};
  for (Call& c : calls) ASSERT_TRUE(listener->_Async(&Call::Record, &c));
  EXPECT_TRUE(listener->WaitEvent());  // an item is queued: no wait
  listener->Terminate();
  listener->Run();
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(listener->QueuedCount(), 2u);
  EXPECT_FALSE(listener->RunWhileEvents());
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2}));
  EXPECT_FALSE(listener->RunOneEvent());
}

TEST(Listener, SeizeMovesQueuedItemsWhichRunWithoutFurtherPosts) {
  AutoRef<Listener> receiver = NewListener();
  AutoRef<Listener> giver = NewListener();
  Log log;
  Event last(true, false);
  Call calls[] = {{&log, 1}, {&log, 2}, {&log, 3}};
  for (Call& c : calls) ASSERT_TRUE(giver->_Async(&Call::Record, &c));
  // The fourth moved item tells the test that the moved items have run.
  ASSERT_TRUE(giver->_Async([](void* e) -> unsigned int { static_cast<Event*>(e)->Set(); return 0; }, &last));

  Watchdog watchdog("moved items in an idle run loop");
  std::thread consumer([&] { receiver->Run(); });
  receiver->Seize(giver.get());
  EXPECT_EQ(giver->QueuedCount(), 0u);
  last.Wait();
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2, 3}));
  receiver->Terminate();
  consumer.join();
  // The giver's stale counts cost nothing: its queue is empty.
  EXPECT_FALSE(giver->RunOneEvent());
}

TEST(Listener, SeizeAppendsAfterOwnItemsInOrderAndSeizingItselfDoesNothing) {
  AutoRef<Listener> receiver = NewListener();
  AutoRef<Listener> giver = NewListener();
  Log log;
  Call own{&log, 1};
  Call moved[] = {{&log, 2}, {&log, 3}};
  ASSERT_TRUE(receiver->_Async(&Call::Record, &own));
  for (Call& c : moved) ASSERT_TRUE(giver->_Async(&Call::Record, &c));
  receiver->Seize(receiver.get());
  receiver->Seize(nullptr);
  EXPECT_EQ(receiver->QueuedCount(), 1u);
  receiver->Seize(giver.get());
  EXPECT_EQ(receiver->QueuedCount(), 3u);
  EXPECT_EQ(giver->QueuedCount(), 0u);
  receiver->RunWhileEvents();
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2, 3}));
}

TEST(Listener, SynchronousItemsMovedOntoATerminatedListenerAreRefused) {
  AutoRef<Listener> receiver = NewListener();
  AutoRef<Listener> giver = NewListener();
  receiver->Terminate();
  Watchdog watchdog("a synchronous call moved onto a terminated listener");
  unsigned int code = 0;
  std::thread caller([&] {
    try {
      giver->_Execute(&Seven, nullptr);
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
  });
  WaitUntilQueued(*giver, 1);
  receiver->Seize(giver.get());
  caller.join();
  EXPECT_EQ(code, Processor::kListenerTerminatedCode);
}

TEST(Listener, DestroyingAListenerCompletesItsWaitingCallersAndDropsTheRest) {
  AutoRef<Listener> listener = NewListener();
  Listener* raw = listener.get();
  Log log;
  Call dropped{&log, 1};
  ASSERT_TRUE(listener->_Async(&Call::Record, &dropped));
  Watchdog watchdog("callers of a destroyed listener");
  unsigned int code = 0;
  std::thread caller([&] {
    try {
      raw->_Execute(&Seven, nullptr);
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
  });
  WaitUntilQueued(*listener, 2);
  listener = AutoRef<Listener>();  // the last reference: no Run executes, so no wait
  caller.join();
  EXPECT_EQ(code, Processor::kListenerTerminatedCode);
  EXPECT_TRUE(log.calls.empty());
}

TEST(Listener, DestroyingAListenerWhoseRunExecutesWaitsForTheDrain) {
  AutoRef<Listener> listener = NewListener();
  Log log;
  Call calls[] = {{&log, 1}, {&log, 2}};
  Event gate(true, false);
  Watchdog watchdog("destroying a listener with a run loop");
  std::thread consumer([l = listener.get()] { l->Run(); });
  ASSERT_TRUE(listener->_Async(&WaitsForGate, &gate));
  for (Call& c : calls) ASSERT_TRUE(listener->_Async(&Call::Record, &c));
  // Once the loop holds the first item, Run is executing.
  while (listener->QueuedCount() > 2) std::this_thread::yield();
  gate.Set();
  listener = AutoRef<Listener>();
  consumer.join();
  EXPECT_EQ(log.calls, (std::vector<int>{1, 2}));
}

TEST(Listener, AnswersForItsTwoInterfacesAndThePoolLivesWithTheListeners) {
  AutoRef<Listener> listener = NewListener();
  EXPECT_EQ(Listener::InterfaceId, 0xad15ba10u);
  EXPECT_EQ(listener->GetInterfaceClass()->GetId(), 0xad15ba10u);
  EXPECT_TRUE(listener->_QueryInterface(0xad15ba10));
  EXPECT_TRUE(listener->_QueryInterface(Processor::Serializer::InterfaceId));
  EXPECT_FALSE(listener->_QueryInterface(0x12345678));

  // Posting through a warm pool reuses its items.
  Log log;
  Call call{&log, 1};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(listener->_Async(&Call::Record, &call));
  listener->RunWhileEvents();
  AutoRef<Listener::Pool> pool = Listener::Pool::GetExistingInstance();
  ASSERT_TRUE(pool);
  const unsigned int pooled = pool->FreeCount();
  EXPECT_GE(pooled, 3u);
  ASSERT_TRUE(listener->_Async(&Call::Record, &call));
  EXPECT_EQ(pool->FreeCount(), pooled - 1);
  listener->RunWhileEvents();
  pool = AutoRef<Listener::Pool>();

  listener = AutoRef<Listener>();
  EXPECT_FALSE(Listener::Pool::GetExistingInstance());
  AutoRef<Listener> next = NewListener();
  AutoRef<Listener::Pool> fresh = Listener::Pool::GetExistingInstance();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->FreeCount(), 0u);
}

}  // namespace
