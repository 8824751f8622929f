#pragma once

// The kit the chunk pipelines (the imaging core's commit, its image and
// hybrid restore streams and archive check; the file archive's writer)
// build their jobs from. A ChunkJob is one chunk's bytes in hand: it knows
// the pool it came from and goes back there when it is dropped, whoever
// drops it, so that no stage asks the pools whose buffer it holds. A queue
// carries it as the opaque pointer Pass() gives and FromQueue() takes back.
//
// Each job kind keeps its own header at the start of its bytes, declared
// once beside the stages that read it; headers hold numbers and offsets
// from the job's start, never addresses, so a job can be copied or moved
// into another buffer as bytes.

#include <cstddef>

namespace Common {

class BufferPool;

class ChunkJob {
 public:
  ChunkJob() noexcept = default;
  ~ChunkJob() { Reset(); }
  ChunkJob(ChunkJob&& other) noexcept : m_bytes(other.m_bytes), m_array(other.m_array) { other.m_bytes = nullptr; }
  ChunkJob& operator=(ChunkJob&& other) noexcept;
  ChunkJob(const ChunkJob&) = delete;
  ChunkJob& operator=(const ChunkJob&) = delete;

  // `bytes` from `pool`, waiting for a buffer to come back while all are
  // out; a job larger than the pool's buffers, or one without a pool, gets
  // bytes of its own. A stopped pool throws its reason.
  static ChunkJob Take(BufferPool* pool, std::size_t bytes);
  // As Take, but an empty job at once when the pool has no buffer free.
  static ChunkJob TryTake(BufferPool* pool, std::size_t bytes);
  // A job that Pass() gave to a queue, owned again.
  static ChunkJob FromQueue(void* queued) noexcept;
  // A plain new[] byte array as a job, and a new one of `bytes`: the jobs
  // of a stage used without pools, whose callers hand it such arrays.
  static ChunkJob FromArray(void* array) noexcept;
  static ChunkJob Array(std::size_t bytes);

  // Gives the job up, for a queue; null for an empty job.
  void* Pass() noexcept;
  // Back to its pool, or freed; the job is empty afterwards.
  void Reset() noexcept;

  unsigned char* Bytes() const noexcept { return m_bytes; }
  explicit operator bool() const noexcept { return m_bytes != nullptr; }
  // The pool the job returns to (null: bytes of its own).
  BufferPool* Pool() const noexcept;

 private:
  ChunkJob(unsigned char* bytes, bool array) noexcept : m_bytes(bytes), m_array(array) {}
  static ChunkJob OwnBytes(std::size_t bytes);

  unsigned char* m_bytes = nullptr;
  bool m_array = false;  // a plain new[] array, without the hidden head
};

// Frees the job a queue drops unprocessed, for a worker's Recycle.
inline void RecycleChunkJob(void* queued) noexcept { ChunkJob::FromQueue(queued).Reset(); }

// The jobs one queue of a pipeline may hold: a window of this many bytes of
// chunks, and a few jobs more when chunks are large.
constexpr unsigned long long kQueueWindowBytes = 4ull << 20;
constexpr unsigned int kQueueWindowExtraJobs = 4;
inline unsigned int QueueWindow(unsigned long long jobBytes) {
  const unsigned long long jobs = kQueueWindowBytes / (jobBytes != 0 ? jobBytes : 1) + kQueueWindowExtraJobs;
  return static_cast<unsigned int>(jobs < (1ull << 20) ? jobs : (1ull << 20));
}

// The most a zlib stream can expand (deflate's limit is about 1032 to 1):
// `stored` compressed bytes never give more than InflationBound(stored), so
// a chunk that claims more is damaged and no buffer is sized beyond it.
constexpr unsigned long long kMaxInflation = 1032;
constexpr unsigned long long InflationBound(unsigned long long stored) { return stored * kMaxInflation + 64; }
// The other way round: the most any of the chunk codes makes of `plain`
// bytes (a store-only deflate's framing included).
constexpr unsigned long long StoredBound(unsigned long long plain) { return plain + plain / 1000 + 64; }

}  // namespace Common
