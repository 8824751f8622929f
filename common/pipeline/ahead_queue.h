#pragma once

// One producer on a thread of its own running ahead of one consumer: the
// thread makes steps and hands them over in batches (a wake-up costs more
// than a step), at most `most` of them waiting, so memory stays flat. A
// step for which `stops` holds parks the thread after it is handed over,
// until the consumer, done with whatever the step left to it, calls
// Resume. What the consumer is done with goes back through Bury and is
// let go on the thread ahead, where it was made (memory goes back where it
// came from, and the two threads do not meet on the allocator's lock),
// one thing before each step it makes, and all of it before the thread
// waits.
// What ends the thread early (an exception out of `make`, memory that ran
// out in the queue itself) reaches the consumer's Next, which would wait
// for ever otherwise. The thread is a work stage's, joined by Stop or the
// destructor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/pipeline/work_stage.h"

namespace Common {

template <class Step, class Spent>
class AheadQueue {
 public:
  // `make` and `stops` run on the thread ahead.
  AheadQueue(std::function<Step()> make, std::function<bool(const Step&)> stops, std::size_t most = 512,
             std::size_t batch = 32)
      : m_make(std::move(make)), m_stops(std::move(stops)), m_most(most != 0 ? most : 1),
        m_batch(batch != 0 && batch <= m_most ? batch : m_most) {}
  ~AheadQueue() { Stop(); }
  AheadQueue(const AheadQueue&) = delete;
  AheadQueue& operator=(const AheadQueue&) = delete;

  // False when no thread could be had: the consumer makes its steps itself.
  bool Start() {
    if (m_stage.Start(1) == 0) return false;
    m_running = m_stage
                    .Put(std::make_unique<FunctionJob>([this] {
                      Run();
                      return Error();
                    }))
                    .IsSuccess();
    return m_running;
  }
  // The thread ends; what it made and did not hand over is dropped.
  void Stop() {
    if (!m_running) return;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_space.notify_one();
    // The steps carry what failed; the loop itself fails nothing.
    static_cast<void>(m_stage.Finish(false));
    m_running = false;
  }

  const Step& Current() const { return m_current; }
  // The next step becomes Current (waits for it). After one that parks the
  // thread, only once Resume was called. Rethrows what ended the thread.
  void Next() {
    bool wake = false;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      if (m_ready.empty()) {
        m_consumerWaits = true;
        m_filled.wait(hold, [&] { return !m_ready.empty() || m_died; });
        m_consumerWaits = false;
        if (m_ready.empty()) std::rethrow_exception(m_died);
      }
      m_current = std::move(m_ready.front());
      m_ready.pop_front();
      wake = m_aheadWaits && !m_parked && m_ready.size() <= m_most / 2;
    }
    if (wake) m_space.notify_one();
  }
  // The consumer is done with `spent`: gathered here, let go on the thread
  // ahead a batch at a time.
  void Bury(Spent&& spent) {
    m_burying.push_back(std::move(spent));
    if (m_burying.size() < m_batch) return;
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_dead.insert(m_dead.end(), std::make_move_iterator(m_burying.begin()), std::make_move_iterator(m_burying.end()));
      wake = m_aheadWaits;
    }
    m_burying.clear();
    if (wake) m_space.notify_one();
  }
  // The consumer is done with what a parking step left to it.
  void Resume() {
    {
      const std::lock_guard<std::mutex> hold(m_lock);
      m_parked = false;
    }
    m_space.notify_one();
  }

 private:
  void Run() {
    try {
      Loop();
    } catch (...) {
      {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_died = std::current_exception();
      }
      m_filled.notify_one();
    }
  }
  void Loop() {
    std::vector<Step> batch;
    batch.reserve(m_batch);
    bool parks = false;
    // Buried and not yet let go, oldest first. One goes before each step is
    // made: the memory it frees is what the next step allocates, still in
    // the thread's own cache (a whole batch freed at once overflows it, and
    // the allocator's slow path costs more than the step).
    struct Dead {
      std::deque<Spent> spent;
      // Oldest first to the last one, also on the way out: a deque's own
      // clear and destructor let go of its middle blocks before its first.
      void LetGoAll() {
        while (!spent.empty()) spent.pop_front();
      }
      ~Dead() { LetGoAll(); }
    } dead;
    for (;;) {
      bool steps = false;
      {
        std::unique_lock<std::mutex> hold(m_lock);
        if (!batch.empty()) {
          for (Step& step : batch) m_ready.push_back(std::move(step));
          batch.clear();
          if (parks) m_parked = true;
          parks = false;
          if (m_consumerWaits) m_filled.notify_one();
        }
        const auto free = [&] { return !m_parked && m_ready.size() < m_most; };
        if (!dead.spent.empty() && !free()) {
          // No step to make now: nothing stays held while the thread waits
          // (a parked walk's consumer works on with what it let go).
          hold.unlock();
          dead.LetGoAll();
          hold.lock();
        }
        m_aheadWaits = true;
        m_space.wait(hold, [&] { return m_stop || !m_dead.empty() || free(); });
        m_aheadWaits = false;
        if (m_stop) {
          hold.unlock();
          return;
        }
        dead.spent.insert(dead.spent.end(), std::make_move_iterator(m_dead.begin()), std::make_move_iterator(m_dead.end()));
        m_dead.clear();
        steps = free();
      }
      // Outside the lock: letting go may do work of its own.
      if (!steps) {
        dead.LetGoAll();
        continue;
      }
      while (!parks && batch.size() < m_batch) {
        if (!dead.spent.empty()) dead.spent.pop_front();
        Step step = m_make();
        parks = m_stops(step);
        batch.push_back(std::move(step));
      }
      // The consumer answers a parking step with what the walk let go.
      if (parks) dead.LetGoAll();
    }
  }

  const std::function<Step()> m_make;
  const std::function<bool(const Step&)> m_stops;
  const std::size_t m_most;
  const std::size_t m_batch;
  // One worker, one job: the loop ahead of the consumer.
  WorkStage m_stage{FunctionWorkers(), 0};
  bool m_running = false;
  std::mutex m_lock;
  std::condition_variable m_filled;
  std::condition_variable m_space;
  std::deque<Step> m_ready;
  Step m_current;
  // Gathered on the consumer, let go on the thread ahead.
  std::vector<Spent> m_burying;
  std::vector<Spent> m_dead;
  bool m_consumerWaits = false;
  bool m_aheadWaits = false;
  // A parking step was handed over; the consumer has what it left.
  bool m_parked = false;
  bool m_stop = false;
  std::exception_ptr m_died;
};

}  // namespace Common
