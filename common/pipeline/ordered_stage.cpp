#include "common/pipeline/ordered_stage.h"

#include <new>
#include <utility>

#include "common/pipeline/job_queue.h"
#include "common/pipeline/pipeline_errors.h"
#include "common/text_table.h"
#include "common/pipeline/stage_thread.h"

namespace Common {

// Named, not anonymous: a member of OrderedStage::Stream.
namespace ordered_stage_cpp {

// A stream's pieces in their order. Most streams (a small file's group)
// hold one piece in their life: a deque allocated its map and a node for
// each stream, empty or not; this takes storage at its first piece and
// keeps it while the stream is reused.
class PieceQueue {
 public:
  bool empty() const noexcept { return m_first == m_pieces.size(); }
  void push_back(std::unique_ptr<StagePiece> piece) { m_pieces.push_back(std::move(piece)); }
  std::unique_ptr<StagePiece> pop_front() noexcept {
    std::unique_ptr<StagePiece> piece = std::move(m_pieces[m_first++]);
    if (m_first == m_pieces.size()) Clear();
    return piece;
  }
  void Clear() noexcept {
    m_pieces.clear();
    m_first = 0;
  }

 private:
  std::vector<std::unique_ptr<StagePiece>> m_pieces;
  std::size_t m_first = 0;
};

}  // namespace ordered_stage_cpp

struct OrderedStage::Stream {
  std::unique_ptr<StreamTransform> transform;
  std::uint64_t tag = 0;
  std::uint64_t number = 0;  // in opening order, from 1
  ordered_stage_cpp::PieceQueue raw;  // written, not transformed
  ordered_stage_cpp::PieceQueue out;  // transformed, not sunk
  std::uint64_t bytes = 0;            // of both queues
  bool closed = false;                          // no more writes
  bool ended = false;                           // End ran: `out` is complete
  bool busy = false;                            // a worker is on it
  bool queued = false;                          // in m_runnable
  bool handed = false;                          // raw pieces were written
};

namespace ordered_stage_cpp { namespace {

// Moves a transform's output into its stream's queue and counts it. Memory
// that runs out for the queue drops what is left (the stage fails then):
// only what the queue holds is counted.
[[nodiscard]] Error ChargeOut(std::vector<std::unique_ptr<StagePiece>>& pieces, PieceQueue& into,
                              std::uint64_t& streamBytes, std::uint64_t& held) noexcept {
  Error error;
  for (std::unique_ptr<StagePiece>& piece : pieces) {
    if (!piece) continue;
    const std::uint64_t size = piece->Size();
    try {
      into.push_back(std::move(piece));
    } catch (const std::bad_alloc&) {
      error = PipelineOutOfMemory(COMMON_LOCATION);
      break;
    }
    streamBytes += size;
    held += size;
  }
  pieces.clear();
  return error;
}

// A transform's or the sink's step on a worker or the sink thread, whose
// entry lets nothing through: memory that runs out inside it (a block, a
// queue's storage) and a thrown record fail the stage as its returned error
// does, instead of ending the process.
template <class Step>
Error Guarded(Step&& step) noexcept {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return PipelineOutOfMemory(COMMON_LOCATION);
  } catch (const Error& error) {
    return error;
  }
}

} }  // namespace ordered_stage_cpp

OrderedStage::OrderedStage(StageSink& sink, unsigned int workers, std::uint64_t budgetBytes)
    : m_sink(sink), m_budget(budgetBytes == 0 ? 1 : budgetBytes) {
  const unsigned int count = workers != 0 ? workers : OnlineProcessorCount();
  Error error;
  m_sinkThread = StageThread::Run(&OrderedStage::SinkEntry, this, StageThread::Kind::kOwn, &error);
  for (unsigned int i = 0; m_sinkThread && i < count; ++i) {
    std::unique_ptr<StageThread> thread = StageThread::Run(&OrderedStage::WorkerEntry, this, StageThread::Kind::kOwn,
                                                           i == 0 ? &error : nullptr);
    // Fewer workers only go slower.
    if (!thread) break;
    m_workers.push_back(std::move(thread));
  }
  // Without a worker (a limit on the process's threads) the sink transforms
  // the head's pieces itself before it takes them; without a sink nothing
  // can go at all.
  if (m_sinkThread && m_workers.empty()) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sinkTransforms = true;
    error = Error();
  }
  if (!m_sinkThread) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_start = error;
    FailLocked(Part::kTransform, error);
  }
}

OrderedStage::~OrderedStage() {
  if (!m_joined) Cancel();
  Join();
  for (Stream* stream : m_streams) delete stream;
  for (Stream* stream : m_spare) delete stream;
}

void OrderedStage::Recycle(Stream* stream) noexcept {
  if (m_spare.size() < kSpareStreams) {
    try {
      m_spare.reserve(kSpareStreams);
      // Sunk, so its queues are empty; they keep their storage for the
      // next stream.
      stream->transform.reset();
      stream->raw.Clear();
      stream->out.Clear();
      stream->tag = stream->number = stream->bytes = 0;
      stream->closed = stream->ended = stream->busy = stream->queued = stream->handed = false;
      m_spare.push_back(stream);
      return;
    } catch (const std::bad_alloc&) {
      // Not kept: freed below.
    }
  }
  delete stream;
}

unsigned int OrderedStage::WorkerEntry(void* stage) {
  static_cast<OrderedStage*>(stage)->WorkerLoop();
  return 0;
}

bool OrderedStage::HasTransformWork(const Stream& stream) noexcept {
  return stream.transform && (!stream.raw.empty() || (stream.closed && !stream.ended));
}

unsigned int OrderedStage::SinkEntry(void* stage) {
  static_cast<OrderedStage*>(stage)->SinkLoop();
  return 0;
}

void OrderedStage::FailLocked(Part part, const Error& error) {
  if (m_failedPart == Part::kNone) {
    m_failedPart = part;
    m_failedSeen.store(part, std::memory_order_release);
    m_failure = error;
    m_sink.Failed();
  }
  m_work.notify_all();
  m_room.notify_all();
  m_ready.notify_all();
  m_sunk.notify_all();
}

Error OrderedStage::Open(std::unique_ptr<StreamTransform> transform, std::uint64_t tag, StreamId& out) {
  out = nullptr;
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_spare.empty()) {
      stream.reset(m_spare.back());
      m_spare.pop_back();
    }
  }
  if (!stream) stream = std::make_unique<Stream>();
  stream->transform = std::move(transform);
  stream->tag = tag;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_failedPart != Part::kNone) return m_failure;
  if (m_stopping) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: stream opened on a finished stage");
  stream->number = ++m_opened;
  out = stream.release();
  m_streams.push_back(out);
  if (m_streams.size() == 1) {
    ShowHeadLocked();
    m_ready.notify_all();
  }
  return Error();
}

void OrderedStage::ShowHeadLocked() {
  m_head.store(m_streams.empty() ? nullptr : m_streams.front(), std::memory_order_relaxed);
}

Error OrderedStage::WaitForRoom(std::unique_lock<std::mutex>& guard, StreamId stream, std::uint64_t size) {
  // The head is measured by its own bytes alone: the sink drains only it,
  // so nothing a younger stream holds can be freed before the head moves.
  // Its share is a quarter of the budget, beside which the younger streams
  // may fill the whole: a long head (a large file read faster than it is
  // compressed) held a whole budget of its own, twice the bytes in flight.
  const auto full = [&] {
    if (m_streams.front() == stream) return stream->bytes != 0 && stream->bytes + size > HeadShare();
    return m_held != 0 && m_held + size > m_budget;
  };
  m_room.wait(guard, [&] { return m_failedPart != Part::kNone || !full(); });
  return m_failure;
}

Error OrderedStage::WriteReady(StreamId stream, std::unique_ptr<StagePiece> piece) {
  if (!piece) return Error();
  const std::uint64_t size = piece->Size();
  std::unique_lock<std::mutex> guard(m_lock);
  if (stream->handed || stream->closed)
    ThrowPipelineInternal(COMMON_LOCATION, "Internal error: a ready piece behind raw ones");
  Error failed = WaitForRoom(guard, stream, size);
  if (failed.Failed()) return failed;
  stream->bytes += size;
  m_held += size;
  stream->out.push_back(std::move(piece));
  if (stream == m_streams.front()) m_ready.notify_all();
  return Error();
}

void OrderedStage::Hand(StreamId stream, std::unique_ptr<StreamTransform> transform) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (stream->transform || stream->closed)
    ThrowPipelineInternal(COMMON_LOCATION, "Internal error: a second transform for a stream");
  stream->transform = std::move(transform);
}

Error OrderedStage::Write(StreamId stream, std::unique_ptr<StagePiece> piece) {
  if (!piece) return Error();
  const std::uint64_t size = piece->Size();
  std::unique_lock<std::mutex> guard(m_lock);
  if (!stream->transform) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: a raw piece with no transform");
  Error failed = WaitForRoom(guard, stream, size);
  if (failed.Failed()) return failed;
  stream->handed = true;
  stream->bytes += size;
  m_held += size;
  stream->raw.push_back(std::move(piece));
  if (m_sinkTransforms) {
    if (stream == m_streams.front()) m_ready.notify_all();
  } else if (!stream->busy && !stream->queued) {
    stream->queued = true;
    m_runnable.push_back(stream);
    m_work.notify_one();
  }
  return Error();
}

Error OrderedStage::Close(StreamId stream) {
  std::lock_guard<std::mutex> guard(m_lock);
  stream->closed = true;
  if (!stream->transform) {
    // Nothing to transform or end: the sink may finish it at once.
    stream->ended = true;
    if (stream == m_streams.front()) m_ready.notify_all();
  } else if (m_sinkTransforms) {
    if (stream == m_streams.front()) m_ready.notify_all();
  } else if (!stream->busy && !stream->queued) {
    stream->queued = true;
    m_runnable.push_back(stream);
    m_work.notify_one();
  }
  if (m_failedPart != Part::kNone) return m_failure;
  return Error();
}

void OrderedStage::WorkerLoop() {
  // A transform's output, emptied into its stream each time; kept, so that
  // a piece costs no allocation of its own.
  std::vector<std::unique_ptr<StagePiece>> out;
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    m_work.wait(guard, [&] { return m_stopping || m_failedPart != Part::kNone || !m_runnable.empty(); });
    if (m_failedPart != Part::kNone || (m_stopping && m_runnable.empty())) return;
    Stream* stream = m_runnable.front();
    m_runnable.pop_front();
    stream->queued = false;
    stream->busy = true;
    // One piece at a time, the lock let go around the transform; the
    // stream stays this worker's until it has nothing left.
    for (;;) {
      if (m_failedPart != Part::kNone) break;
      Error error;
      if (!stream->raw.empty()) {
        std::unique_ptr<StagePiece> piece = stream->raw.pop_front();
        const std::uint64_t size = piece->Size();
        guard.unlock();
        error = ordered_stage_cpp::Guarded([&] { return stream->transform->Transform(std::move(piece), out); });
        guard.lock();
        stream->bytes -= size;
        m_held -= size;
        m_room.notify_all();
      } else if (stream->closed && !stream->ended) {
        guard.unlock();
        error = ordered_stage_cpp::Guarded([&] { return stream->transform->End(out); });
        guard.lock();
        stream->ended = true;
      } else {
        break;
      }
      const Error charged = ordered_stage_cpp::ChargeOut(out, stream->out, stream->bytes, m_held);
      if (error.IsSuccess()) error = charged;
      if (error.Failed()) {
        FailLocked(Part::kTransform, error);
        break;
      }
      if (stream == m_streams.front()) m_ready.notify_all();
    }
    stream->busy = false;
  }
}

void OrderedStage::SinkLoop() {
  std::unique_lock<std::mutex> guard(m_lock);
  // By number: a new stream may take the place in memory of the last one.
  std::uint64_t begun = 0;
  for (;;) {
    m_ready.wait(guard, [&] {
      if (m_failedPart != Part::kNone) return true;
      if (m_streams.empty()) return m_stopping;
      const Stream* head = m_streams.front();
      return !head->out.empty() || head->ended || (m_sinkTransforms && HasTransformWork(*head));
    });
    if (m_failedPart != Part::kNone || m_streams.empty()) return;
    Stream* head = m_streams.front();
    if (head->number != begun) {
      begun = head->number;
      const std::uint64_t tag = head->tag;
      guard.unlock();
      m_sink.Begin(tag);
      guard.lock();
      continue;
    }
    if (m_sinkTransforms && head->out.empty() && HasTransformWork(*head)) {
      // The head's next piece (or its end) is transformed here, and taken
      // on the next round: the budget the head waits for frees as it does.
      std::vector<std::unique_ptr<StagePiece>> out;
      Error error;
      if (!head->raw.empty()) {
        std::unique_ptr<StagePiece> piece = head->raw.pop_front();
        const std::uint64_t size = piece->Size();
        guard.unlock();
        error = ordered_stage_cpp::Guarded([&] { return head->transform->Transform(std::move(piece), out); });
        guard.lock();
        head->bytes -= size;
        m_held -= size;
        m_room.notify_all();
      } else {
        guard.unlock();
        error = ordered_stage_cpp::Guarded([&] { return head->transform->End(out); });
        guard.lock();
        head->ended = true;
      }
      const Error charged = ordered_stage_cpp::ChargeOut(out, head->out, head->bytes, m_held);
      if (error.IsSuccess()) error = charged;
      if (error.Failed()) {
        FailLocked(Part::kTransform, error);
        return;
      }
      continue;
    }
    if (!head->out.empty()) {
      std::unique_ptr<StagePiece> piece = head->out.pop_front();
      const std::uint64_t size = piece->Size();
      const std::uint64_t tag = head->tag;
      guard.unlock();
      Error error = ordered_stage_cpp::Guarded([&] { return m_sink.Take(tag, std::move(piece)); });
      guard.lock();
      head->bytes -= size;
      m_held -= size;
      m_room.notify_all();
      if (error.Failed()) {
        FailLocked(Part::kSink, error);
        return;
      }
      continue;
    }
    // Ended and drained: the next stream becomes the head, and its writer
    // may now fill up to the budget of its own.
    const std::uint64_t tag = head->tag;
    // Ended and drained, the stream is nobody's but the sink's: its
    // transform (a chunk's compressor and writer) is freed here with the
    // lock let go, where under it the producers and workers waited for
    // the frees.
    std::unique_ptr<StreamTransform> transform = std::move(head->transform);
    guard.unlock();
    transform.reset();
    Error error = m_sink.StreamEnd(tag);
    guard.lock();
    m_streams.pop_front();
    ShowHeadLocked();
    Recycle(head);
    m_room.notify_all();
    m_sunk.notify_all();
    if (error.Failed()) {
      FailLocked(Part::kSink, error);
      return;
    }
  }
}

Error OrderedStage::Finish() {
  {
    std::unique_lock<std::mutex> guard(m_lock);
    m_sunk.wait(guard, [&] { return m_failedPart != Part::kNone || m_streams.empty(); });
    m_stopping = true;
    m_work.notify_all();
    m_ready.notify_all();
  }
  Join();
  std::lock_guard<std::mutex> guard(m_lock);
  return m_failure;
}

Error OrderedStage::Drain() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_sunk.wait(guard, [&] { return m_failedPart != Part::kNone || m_streams.empty(); });
  return m_failure;
}

void OrderedStage::Fail(const Error& error) {
  if (error.IsSuccess()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  FailLocked(Part::kSource, error);
}

void OrderedStage::Cancel() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_stopping = true;
  if (m_failedPart == Part::kNone) FailLocked(Part::kCancel, PipelineCanceled(COMMON_LOCATION));
  m_work.notify_all();
  m_ready.notify_all();
  m_room.notify_all();
  m_sunk.notify_all();
}

void OrderedStage::Join() {
  if (m_joined) return;
  m_joined = true;
  for (const std::unique_ptr<StageThread>& thread : m_workers) thread->Join();
  if (m_sinkThread) m_sinkThread->Join();
}

Error OrderedStage::Failure() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_failure;
}

OrderedStage::Part OrderedStage::FailedPart() const { return m_failedSeen.load(std::memory_order_acquire); }

std::uint64_t OrderedStage::BytesHeld() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_held;
}

}  // namespace Common
