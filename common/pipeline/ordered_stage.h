#pragma once

// An ordered stage over an unbounded stream under a byte budget. Producers
// open streams one after another (a stream is, say, one archive chunk: it
// has no length known in advance) and write pieces into them; workers, one
// per processor the process may use, transform each stream's pieces in the
// order they were written, one worker on a stream at a time, since a
// transform (a deflate stream) keeps state between pieces; one sink thread
// takes the results strictly in the order the streams were opened, every
// piece of a stream before the first of the next.
//
// The budget bounds the bytes of the pieces held between a write and the
// sink, raw and transformed. A write waits for the budget and for nothing
// else, and the head stream (the one the sink is on) waits only for its own
// bytes: younger streams may have the whole budget, and if the head's
// producer waited for them, the sink, waiting for the head, would never
// free them.
//
// A stream may start with pieces its producer made ready itself (a short
// stream costs less to transform where it is written than to hand over):
// such pieces skip the workers, and a stream that never had a transform
// ends at its Close without one. A transform handed over later takes the
// stream's raw pieces from then on, behind the ready ones.
//
// Failures are the stage's own, kept apart by where they happened: a
// transform's, the sink's, a producer's, a cancellation. Each is answered by this stage
// alone (to its writes, its opens and Finish), never through a slot another
// stage or thread shares; after the first, no piece is transformed or sunk
// and every wait ends. The stage's threads are started by the constructor
// and joined by Finish or the destructor, whatever happened.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace Common {

class StageThread;

// A piece of a stream, raw or transformed; the stage charges its Size() to
// the budget from its write until the sink has taken it.
class StagePiece {
 public:
  virtual ~StagePiece() = default;
  virtual std::uint64_t Size() const noexcept = 0;
};

// What one stream does on the workers: called on one worker at a time, in
// write order. Pieces put into `out` go on to the sink in that order.
class StreamTransform {
 public:
  virtual ~StreamTransform() = default;
  [[nodiscard]] virtual Error Transform(std::unique_ptr<StagePiece> piece,
                                        std::vector<std::unique_ptr<StagePiece>>& out) = 0;
  // After the stream's last piece.
  [[nodiscard]] virtual Error End(std::vector<std::unique_ptr<StagePiece>>& out) = 0;
};

// The sink's side, on the stage's one sink thread.
class StageSink {
 public:
  virtual ~StageSink() = default;
  // A stream becomes the head; `tag` is what its Open was given.
  virtual void Begin(std::uint64_t tag) { static_cast<void>(tag); }
  [[nodiscard]] virtual Error Take(std::uint64_t tag, std::unique_ptr<StagePiece> piece) = 0;
  // Every piece of the stream was taken.
  [[nodiscard]] virtual Error StreamEnd(std::uint64_t tag) = 0;
  // The stage failed: no stream that has not begun will begin. Called once,
  // at the first failure, on the thread that met it and under the stage's
  // lock: it must not call into the stage.
  virtual void Failed() noexcept {}
};

class OrderedStage {
 public:
  // Where a failure of the stage came from.
  enum class Part { kNone, kTransform, kSink, kSource, kCancel };

  struct Stream;
  using StreamId = Stream*;

  // Starts `workers` (0: one per processor the process may use) transform
  // threads and the sink thread. `budgetBytes` > 0. Where the system gives
  // the sink but no worker, the sink thread transforms each stream's pieces
  // itself once the stream is the head. When not even the sink's thread can
  // be had, Start's error says so and every call answers it.
  OrderedStage(StageSink& sink, unsigned int workers, std::uint64_t budgetBytes);
  // Cancels what is still open, joins the threads, drops what is queued.
  ~OrderedStage();
  OrderedStage(const OrderedStage&) = delete;
  OrderedStage& operator=(const OrderedStage&) = delete;

  // Opens a stream behind every stream opened before; `tag` is handed to
  // the sink with its pieces. Fails only when the stage has. `transform`
  // may be null: the stream takes ready pieces until one is handed over.
  [[nodiscard]] Error Open(std::unique_ptr<StreamTransform> transform, std::uint64_t tag, StreamId& out);
  // Queues a piece of an open stream, waiting while the budget is used up
  // (the head stream: while its own bytes fill a quarter of it). A refused
  // piece is dropped.
  [[nodiscard]] Error Write(StreamId stream, std::unique_ptr<StagePiece> piece);
  // Queues a piece that needs no transform, waiting as Write does; only
  // before the stream's transform is handed over (or on one opened with
  // one, before its first Write).
  [[nodiscard]] Error WriteReady(StreamId stream, std::unique_ptr<StagePiece> piece);
  // Gives a stream opened without a transform the one that takes its raw
  // pieces from now on, behind the ready ones. Never waits.
  void Hand(StreamId stream, std::unique_ptr<StreamTransform> transform);
  // Ends a stream; its id is not used again. Never waits.
  [[nodiscard]] Error Close(StreamId stream);
  // Waits until every stream opened so far is sunk (each must be closed),
  // then ends the threads. Answers the stage's failure or success.
  [[nodiscard]] Error Finish();
  // Waits until every stream opened so far is sunk (each must be closed)
  // and keeps the threads for more. Answers the stage's failure or success.
  [[nodiscard]] Error Drain();
  // A producer's failure: the first one the stage has ends every wait as
  // a failed transform would, and is what the stage answers from then on.
  void Fail(const Error& error);
  // From any thread: every wait ends, nothing more is transformed or sunk;
  // the stage answers PipelineCanceled (0x70022) from then on.
  void Cancel();

  // The stage's failure and its part; success while it has none.
  Error Failure() const;
  Part FailedPart() const;
  Error Start() const { return m_start; }
  unsigned int WorkerCount() const noexcept { return static_cast<unsigned int>(m_workers.size()); }
  // Bytes charged to the budget now.
  std::uint64_t BytesHeld() const;
  // Whether the sink is on `stream` or will be next, without the lock: the
  // answer may be a moment old.
  bool IsHead(StreamId stream) const noexcept { return m_head.load(std::memory_order_relaxed) == stream; }

 private:
  static unsigned int WorkerEntry(void* stage);
  static unsigned int SinkEntry(void* stage);
  void WorkerLoop();
  void SinkLoop();
  // Whether the sink, transforming itself, has a piece or an end of `stream`
  // to transform. Caller holds m_lock.
  static bool HasTransformWork(const Stream& stream) noexcept;
  // The first failure only; wakes every waiter. Caller holds m_lock.
  void FailLocked(Part part, const Error& error);
  void Join();
  // Waits while the budget has no room for `size` more bytes of `stream`.
  // Answers the failure that ended the wait. Caller holds `guard`.
  Error WaitForRoom(std::unique_lock<std::mutex>& guard, StreamId stream, std::uint64_t size);
  void ShowHeadLocked();
  // A sunk stream kept for the next Open, or freed. Caller holds m_lock.
  void Recycle(Stream* stream) noexcept;

  StageSink& m_sink;
  const std::uint64_t m_budget;
  std::uint64_t HeadShare() const noexcept { return m_budget / 4 != 0 ? m_budget / 4 : 1; }
  mutable std::mutex m_lock;
  std::condition_variable m_work;   // a stream has pieces and no worker
  std::condition_variable m_room;   // the budget went down
  std::condition_variable m_ready;  // the head has something for the sink
  std::condition_variable m_sunk;   // the sink finished a stream
  // Streams in opening order, until sunk; owned.
  std::deque<Stream*> m_streams;
  // Sunk streams kept for the next ones: a stream a small file, each
  // one's allocations were a share of the stage's own cost. Owned.
  static constexpr std::size_t kSpareStreams = 64;
  std::vector<Stream*> m_spare;
  // Streams with raw pieces (or an end) and no worker on them.
  std::deque<Stream*> m_runnable;
  std::uint64_t m_held = 0;
  std::uint64_t m_opened = 0;
  bool m_stopping = false;  // the threads are to end
  Part m_failedPart = Part::kNone;
  Error m_failure;
  Error m_start;
  std::vector<std::unique_ptr<StageThread>> m_workers;
  std::unique_ptr<StageThread> m_sinkThread;
  bool m_joined = false;
  // No worker could be started: the sink transforms (under m_lock).
  bool m_sinkTransforms = false;
  // Read without the lock by every producer, for each chunk and block, and
  // written seldom: on a cache line of their own, apart from the counts
  // above that every piece writes. m_failedPart as FailedPart sees it
  // (under the stage's lock the readers met the sink and the workers on
  // it), and the head; the padding, never read, keeps what follows off
  // their line.
  alignas(64) std::atomic<Part> m_failedSeen{Part::kNone};
  std::atomic<const Stream*> m_head{nullptr};
  [[maybe_unused]] char m_pad[64 - sizeof(std::atomic<Part>) - sizeof(std::atomic<const Stream*>)] = {};
};

}  // namespace Common
