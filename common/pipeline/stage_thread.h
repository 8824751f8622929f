#pragma once

// The one way a pipeline of either road starts a thread of its own: a
// stage's thread, a fresh one or one of the process's pool, started with
// every signal blocked (the host's threads take the signals) and joined by
// its owner or, at the latest, when it is destroyed. It is never detached:
// a detached thread still running when the process ends is the leak
// ThreadSanitizer reports, and one still running when its owner is gone
// reads freed memory. So an owner makes its thread's function return before
// it lets the StageThread go.

#include <memory>

#include "common/error.h"

namespace Common {

class Thread;
class ThreadAccessor;

// Makes `count` stage-thread starts fail as if the system had no threads
// left, after the next `after` have succeeded (tests).
void FailStageThreadStartsForTesting(unsigned int count, unsigned int after = 0);

class StageThread {
 public:
  using Function = unsigned int (*)(void*);
  // kPooled for short tasks started often (a piece to compress, a batch to
  // write), which a pooled thread serves without a thread's creation.
  enum class Kind { kOwn, kPooled };

  StageThread() noexcept;
  // Joins.
  ~StageThread();
  StageThread(const StageThread&) = delete;
  StageThread& operator=(const StageThread&) = delete;

  // Runs function(argument); when no thread could be had nothing runs and
  // the error says why: a thread the system refused (EAGAIN) is the
  // pipeline's out of memory with the system's reason as its cause, any
  // other reason the pool's code 7 with it. Once per object.
  [[nodiscard]] Error Start(Function function, void* argument, Kind kind = Kind::kOwn);
  // Waits until the function has returned; at once when it has been joined
  // or did not start. For the owner only.
  void Join();
  bool Started() const noexcept { return m_started; }

  // A started thread, or null when none could be had (`error`, may be
  // null, says why).
  static std::unique_ptr<StageThread> Run(Function function, void* argument, Kind kind = Kind::kOwn,
                                          Error* error = nullptr);

 private:
  std::unique_ptr<Thread> m_own;
  std::unique_ptr<ThreadAccessor> m_pooled;
  bool m_started = false;
};

}  // namespace Common
