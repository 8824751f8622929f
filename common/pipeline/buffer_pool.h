#pragma once

// A fixed set of equal buffers that the chunks of a pipeline travel in. The
// buffers are made when first needed, handed out, taken back and freed only
// with the pool: a pipeline whose stages take their chunk buffers from pools
// allocates nothing per chunk, and its memory is bounded by the pools
// whatever the number of workers, since a stage that finds its pool empty
// waits for a buffer to come back.
//
// A stage that fails stops the pools of its pipeline, so that no stage stays
// waiting for a buffer that a failed stage will never give back.
//
// Each buffer has a hidden head in front of the bytes handed out that names
// the pool: a ChunkJob (common/pipeline/chunk_job.h) made from the buffer goes back
// to it without anyone asking the pools whose buffer it is.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace Common {

class BufferPool {
 public:
  // `count` (at least 1) buffers of `bufferBytes` each.
  BufferPool(std::size_t bufferBytes, unsigned int count);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  std::size_t BufferBytes() const { return m_bytes; }
  unsigned int Count() const { return m_count; }

  // From now on taking a buffer throws `reason` (the first reason given
  // stays), and every waiter wakes to throw it. Buffers still come back.
  void Stop(const Common::Error& reason) noexcept;
  bool IsStopped() const;

  // Buffers made so far and buffers out at this moment: what a pipeline's
  // budget and its tests can see of the pool.
  unsigned int MadeCount() const;
  unsigned int OutCount() const;

  // The hidden head of a buffer (and of a ChunkJob's bytes of their own):
  // the owning pool, or null. Kept a multiple of the largest alignment so
  // the bytes handed out are aligned as new[] aligns.
  static constexpr std::size_t kHeadBytes = 64;
  static void WriteHead(unsigned char* block, BufferPool* pool) noexcept;
  static BufferPool* ReadHead(const unsigned char* bytes) noexcept;

 private:
  // Buffers leave and come back only inside a ChunkJob, which knows the
  // pool it returns to: nobody hands the pool a bare pointer to look up.
  friend class ChunkJob;
  // A free buffer of BufferBytes() bytes (their contents are whatever the
  // last user left), waiting while every buffer is out. A stopped pool
  // throws the reason it was stopped with instead.
  unsigned char* Acquire();
  // A free buffer, or null at once when every buffer is out. Throws as
  // Acquire does once stopped.
  unsigned char* TryAcquire();
  // Takes back a buffer whose head names this pool.
  void Return(unsigned char* buffer) noexcept;
  // A buffer if one is free or may still be made; the caller holds the lock.
  unsigned char* Take();

  const std::size_t m_bytes;
  const unsigned int m_count;
  mutable std::mutex m_mutex;
  std::condition_variable m_returned;
  std::vector<std::unique_ptr<unsigned char[]>> m_made;
  std::vector<unsigned char*> m_free;
  Common::Error m_stopReason;
  bool m_stopped = false;
};

// Stops both pools (either may be null) with `reason`.
void StopPools(const Common::Error& reason, BufferPool* first, BufferPool* second = nullptr) noexcept;

// Runs one job's work; a failure stops both pools before it goes on to the
// queue, so that a producer or worker waiting for a buffer wakes and stops
// too.
template <class Work>
void StopPoolsOnFailure(BufferPool* first, BufferPool* second, Work&& work) {
  try {
    work();
  } catch (const Common::Error& error) {
    StopPools(error, first, second);
    throw;
  } catch (...) {
    StopPools(Common::Error(), first, second);
    throw;
  }
}

// How many buffers of `bufferBytes` a pool of a pipeline keeps: enough for
// each of `workers` workers to hold one and `extra` more to wait in the
// stages around them, but never more than fit into `budgetBytes`, and never
// fewer than `minimum`.
unsigned int PoolCount(std::size_t bufferBytes, unsigned int workers, unsigned int extra,
                       unsigned long long budgetBytes, unsigned int minimum);

}  // namespace Common
