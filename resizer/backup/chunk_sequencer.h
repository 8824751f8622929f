#pragma once

// The order in which a commit's chunks reach the archive. The compression
// workers finish chunks in whatever order the machine lets them; the
// sequencer hands them on in the order the committing thread read them, so
// that the same disk makes the same archive on one processor or fifteen.
//
// A chunk that finished early waits here with its buffer until the ones
// before it are through. So that the chunk the writer waits for never waits
// for a buffer that a later chunk holds, the committing thread admits at
// most `window` chunks that are not yet written: with a window no larger
// than the pool of outputs, every admitted chunk can hold an output at once.

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/pipeline/chunk_job.h"

namespace resizer {

class AsyncController;

class ChunkSequencer {
 public:
  explicit ChunkSequencer(unsigned int window);
  // Chunks still waiting go back to their pools.
  ~ChunkSequencer();
  ChunkSequencer(const ChunkSequencer&) = delete;
  ChunkSequencer& operator=(const ChunkSequencer&) = delete;

  // The committing thread: the number of the next chunk it hands on
  // (modulo 2^32),
  // waiting while `window` chunks are not yet written. The reads `inFlight`
  // (may be null) holds back are released first, since the chunks they
  // fill may be the ones that free the window. Throws the stop's reason
  // once stopped.
  unsigned int Admit(AsyncController* inFlight);

  // A worker: chunk `number` is finished. `release(job)` is called for it
  // and every chunk after it that was waiting, in order, under the
  // sequencer's lock, so that the writer's queue takes them in that order.
  template <class Release>
  void Pass(unsigned int number, Common::ChunkJob job, Release&& release) {
    std::lock_guard<std::mutex> lock(m_passing);
    if (number != m_next) {
      m_waiting.emplace(number, std::move(job));
      return;
    }
    ++m_next;
    release(std::move(job));
    for (auto it = m_waiting.find(m_next); it != m_waiting.end(); it = m_waiting.find(m_next)) {
      Common::ChunkJob next = std::move(it->second);
      m_waiting.erase(it);
      ++m_next;
      release(std::move(next));
    }
  }

  // The writer: one chunk is written (or dropped as unchanged); its place
  // in the window is free.
  void Written();

  // A failed stage: the committing thread, waiting or not, stops with
  // `reason` (the first reason given stays).
  void Stop(const Common::Error& reason) noexcept;

 private:
  const unsigned int m_window;
  std::mutex m_admitting;
  std::condition_variable m_freed;
  unsigned long long m_admitted = 0;
  unsigned long long m_written = 0;
  bool m_stopped = false;
  Common::Error m_reason;

  std::mutex m_passing;
  unsigned int m_next = 0;
  std::map<unsigned int, Common::ChunkJob> m_waiting;
};

}  // namespace resizer
