#pragma once

// The asynchronous chunk writer. Producers see the Writer interface of the
// synchronous writer, but each chunk is compressed on a worker thread of
// its own, up to one chunk per processor the process may run on, and one
// output thread writes the finished chunks to the file strictly in the
// order in which they were created, whatever their sizes. The bytes are
// those of WriterImpl: every chunk is made by WriterImpl::_CreateChunk and
// FileWriter2, writing into an in-memory queue instead of the file.
//
// One chunk's way: producer → FileWriterChunkShell → input FileWriteBuffer
// (raw blocks) → worker (InputChunkHandler) → FileWriter2 → output
// FileWriteBuffer (compressed blocks) → output thread (OutputQueueHandler)
// → UsurerFileWriter → the file. Memory on both sides is bounded by the
// write buffer budgets (archive/buffer_usurer.h).
//
// A chunk's first kInlineChunkBytes of content go into its FileWriter2 on
// the producer's own thread, which at the default level only gathers them
// (the compressor works on whole pieces). A chunk that grows past that gets its input buffer and
// goes to the worker reserved for it at creation, which goes on with the
// same stream; one that ends with kHandOverChunkBytes or more goes there to
// be compressed and ended. Only the shortest chunks (a file's attributes,
// a node start) are compressed where they were made: handing each of them
// to a worker and back cost more than compressing them. Either way the chunk
// holds a worker (and a slot) from its creation to its end, and its blocks
// are charged to that worker's budget, so the bounds below are the same.
//
// The first failure is the writer's for good: chunks are refused, writes on
// open chunk writers are refused with 0x40003, and every open chunk still
// drains to its end so that Flush returns. A chunk's offset reaches its
// setter on the output thread, when every earlier chunk is in the file.
//
// A group (CreateGroup) is a place in the output queue reserved by one
// thread and filled by another: its chunks are compressed on the thread
// that makes them, straight into one batched output buffer, so the output
// thread takes a whole small file in one wake-up. Groups need no worker, so
// they count against a bound of their own, kGroupsPerProcessor per
// processor: enough for a thread that reserves them to stay ahead of those
// that fill them, while the output budget bounds their bytes.
//
// Locks, where two are held: creating a chunk takes the pool lock, then the
// new output buffer's, the output budget's, the compressor cache's and the
// output queue's or the worker's; reserving a group the pool lock, then the
// output queue's; Flush the pool lock, then the worker's;
// the output thread its queue's lock, then its own or the output budget's.
// The caller's file lock is taken alone, around each write to the file.
//
// What callers keep to: at most as many chunks are open (created and not
// yet compressed to their end) as there are processors, and one more
// CreateChunk waits until a worker is done, so a thread never asks for a
// chunk while it holds that many; Flush is called, and raw bytes are
// written through GetRawTarget, only while no chunk writer is alive; every
// chunk writer is destroyed before the writer. Output of later chunks
// waits in memory for the oldest one, so a thread that holds the oldest
// chunk open should end it before it fills another.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "archive/buffer_usurer.h"
#include "archive/writer.h"
#include "common/sync.h"
#include "common/pipeline/work_stage.h"

namespace Archive {

// `lock` (may be null) is held around every write of the writer to `file`,
// and around the move to the file's end that comes before it. The file
// stays the caller's and is never closed or flushed. `placed` (may be null)
// is the random-access file below a `file` that is a layer over it (an
// encryptor): it is the one moved to its end, since the layer writes there
// at whatever position a reader of the same file left it.
std::unique_ptr<Writer> CreateAsyncWriter(o_file* file, Mutex* lock, CompressionLevel level,
                                          raccess_file* placed = nullptr);

class WriterAsyncImpl;
class InputChunkHandler;

// Groups open at once, per processor. While the readers are held by a
// few long files, the walk goes on reserving small ones behind them: at 4
// it waited for a slot and the readers ran dry after the long files (a
// backup of /usr/share on 8 processors took 7% longer than at 16). An
// open group holds no block until it is filled.
constexpr unsigned int kGroupsPerProcessor = 16;

// Content bytes of a chunk compressed on the producer's thread before the
// chunk goes to its worker.
constexpr long long kInlineChunkBytes = 16384;
// A chunk that ends inline with more content than deflate's fixed code
// takes is still compressed on its worker: the producer only gathered it.
// Shorter ones (a node start, attributes) cost less to compress than to
// hand over.
constexpr long long kHandOverChunkBytes = static_cast<long long>(kFixedCodeBytes) + 1;

// The writer's raw target: every block goes to the file at once, on the
// calling thread, at the file's end.
class UsurerFileWriter final : public FileWriter {
 public:
  UsurerFileWriter(o_file* file, Mutex* lock, raccess_file* placed = nullptr) noexcept
      : m_file(file), m_lock(lock), m_placed(placed) {}
  void SetUsurer(BufferUsurer* usurer) noexcept { m_usurer = usurer; }

  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;
  void Write(std::unique_ptr<raw_data> data) override;
  // Takes an error the file holds: 0x40003 with it as cause. Answers this
  // writer's error; the file stays open.
  Common::Error Close() override;
  // The bytes this writer has written to the file, chunks and raw bytes.
  long long GetWriteCount() const override { return m_count.load(); }

 private:
  o_file* m_file;
  Mutex* m_lock;
  raccess_file* m_placed;
  std::atomic<long long> m_count{0};
  BufferUsurer* m_usurer = nullptr;
  // Once a write failed nothing more reaches the file, also after the
  // failure was taken from this writer.
  bool m_failed = false;
};

// A first-in first-out queue of blocks that holds its first few in place:
// a small chunk's buffer allocates nothing for its queue. Not thread-safe.
class BlockQueue {
 public:
  using raw_data = file_backup_raw_data_factory::raw_data;
  bool Empty() const noexcept { return m_count == 0 && m_moreFirst == m_more.size(); }
  void Push(std::unique_ptr<raw_data> block);
  // The oldest block; the queue must not be empty.
  std::unique_ptr<raw_data> Pop();
  void Clear();

 private:
  static constexpr std::size_t kInPlace = 4;
  std::array<std::unique_ptr<raw_data>, kInPlace> m_ring;
  std::size_t m_first = 0;
  std::size_t m_count = 0;
  // Blocks that came while the ring was full, all younger than the ring's.
  std::vector<std::unique_ptr<raw_data>> m_more;
  std::size_t m_moreFirst = 0;
};

// A thread-safe queue of blocks standing in as the target of one side of a
// chunk; a null entry is the end marker. Its error is kept under its lock,
// apart from the file_object slot, since both sides' threads read it.
//
// A batched buffer (a chunk's output) wakes its reader only once it holds
// kBatchBytes or its end: a small chunk's id byte, stream and checksum
// reach the output thread in one wake-up rather than one each, which cost
// more than compressing them. The blocks held back are bounded by
// kBatchBytes per chunk; the chunk being written never waits for the
// budget, so holding them back makes no writer wait for another.
class FileWriteBuffer final : public FileWriter {
 public:
  static constexpr std::uint64_t kBatchBytes = 65536;
  FileWriteBuffer(FileWriter* target, bool ownsTarget, BufferUsurer* usurer, const OffsetSetter& setter,
                  bool batched = false);
  // Frees the blocks still queued; destroys an owned target.
  ~FileWriteBuffer() override;

  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;
  // Queues a block (an empty handle is the end marker); a block for a
  // terminated buffer or one that holds an error goes back at once.
  void Write(std::unique_ptr<raw_data> data) override;
  // Queues the end marker: 0x40003 with the buffer's error as cause when it
  // holds one, else success.
  Common::Error Close() override;
  long long GetWriteCount() const override { return 0; }
  bool IsBeingWritten() const noexcept override { return m_usurer->IsHighPriority(this); }
  // The target's Close.
  Common::Error CloseOut();

  // The next item, waiting for one; empty for the end marker or once
  // terminated. A wait for it is told to `waiting` (may be null), the
  // budget whose high-priority chunk this buffer is.
  std::unique_ptr<raw_data> GetNextItem(BufferUsurerImpl* waiting = nullptr);
  // Passes one item to the target, or gives it back when the buffer holds
  // an error; a failure the target then holds becomes the buffer's.
  void Out(std::unique_ptr<raw_data> data);
  // The chunk starts: an armed setter receives the target's write count.
  void OnBegin();
  void Terminate();
  // Waits until every item queued so far has been taken.
  void Flush();
  bool IsEmpty();

  bool HoldsError();
  Common::Error BufferError();
  // Keeps the error only when the buffer holds none.
  void SetBufferError(const Common::Error& error);

 private:
  // Queues the end marker and wakes the other side for what it holds;
  // answers the buffer's error.
  Common::Error QueueEnd();

  Mutex m_lock;
  Semaphore m_items{0};
  BlockQueue m_queue;
  bool m_batched;
  // Blocks queued but not yet signalled, and their bytes (batched only).
  unsigned int m_held = 0;
  std::uint64_t m_heldBytes = 0;
  std::atomic<bool> m_terminated{false};
  ::Event m_drained{true, true};
  FileWriter* m_target;
  bool m_ownsTarget;
  OffsetSetter m_setter;
  BufferUsurer* m_usurer;
  Common::Error m_error;

 public:
  BufferUsurer* Usurer() const noexcept { return m_usurer; }
};

// The chunk writer a producer gets: it compresses the chunk's start itself,
// then fills the input buffer of the chunk's worker. Destroying it ends the
// chunk; the chunk is in the file once the worker, if it had one, and the
// output thread are through with it.
class FileWriterChunkShell final : public FileWriter {
 public:
  FileWriterChunkShell(WriterAsyncImpl* writer, InputChunkHandler* worker, std::unique_ptr<FileWriter> chunk) noexcept
      : m_writer(writer), m_worker(worker), m_chunk(std::move(chunk)) {}
  // Ends a chunk still compressed here, as its worker would have; else
  // queues the end marker for the worker (its result is the writer's to
  // report).
  ~FileWriterChunkShell() override;

  // May wait while the worker's budget is used up.
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;
  void Write(std::unique_ptr<raw_data> data) override;
  // This chunk writer's error so far; it does not end the chunk, and a
  // failure found later is Flush's to report.
  Common::Error Close() override { return PeekError(); }
  // Content bytes accepted so far.
  long long GetWriteCount() const override { return m_count; }

 private:
  // Hands the chunk's stream to its worker through a new input buffer.
  void ToWorker();

  WriterAsyncImpl* m_writer;
  InputChunkHandler* m_worker;
  // The chunk's FileWriter2 while this thread compresses it.
  std::unique_ptr<FileWriter> m_chunk;
  FileWriteBuffer* m_input = nullptr;  // once handed over; the worker destroys it
  long long m_count = 0;
};

// A thread that processes one buffer at a time.
class ChunkHandler {
 public:
  explicit ChunkHandler(WriterAsyncImpl* writer) noexcept : m_writer(writer) {}
  virtual ~ChunkHandler();
  ChunkHandler(const ChunkHandler&) = delete;
  ChunkHandler& operator=(const ChunkHandler&) = delete;

  // Starts the thread; false when none could be had.
  virtual bool Run();
  virtual void Terminate();
  virtual bool IsTerminated() const { return m_terminated.load(); }
  // Joins the thread.
  virtual void Wait();
  virtual void Flush();
  virtual bool IsEmpty();
  virtual void SetCurrent(FileWriteBuffer* buffer);
  virtual void ChunkWorker() = 0;
  // Passes the buffer's items on up to its end marker; after a failure of
  // the writer the items go back unprocessed.
  virtual void ChunkProcess(FileWriteBuffer* buffer);

  FileWriteBuffer* GetCurrent();
  void SetError(const Common::Error& error);

 protected:
  std::atomic<bool> m_terminated{false};
  // Guards changes of the current buffer. Flush holds it while it waits
  // for the buffer to drain, so the thread reads the buffer without it:
  // the buffer cannot be cleared, and so not destroyed, under a Flush.
  Mutex m_lock;
  std::atomic<FileWriteBuffer*> m_current{nullptr};
  // One worker, one job: ChunkWorker's loop.
  Common::WorkStage m_stage{Common::FunctionWorkers(), 0};
  WriterAsyncImpl* m_writer;
  // The budget told when this thread waits for its buffer's next item.
  BufferUsurerImpl* m_waitingBudget = nullptr;
};

// A compression worker with its own share of the budget.
class InputChunkHandler final : public ChunkHandler {
 public:
  explicit InputChunkHandler(WriterAsyncImpl* writer);
  ~InputChunkHandler() override;

  void Terminate() override;
  void SetCurrent(FileWriteBuffer* buffer) override;
  void ChunkWorker() override;
  // Compresses the chunk, ends it, destroys its input buffer and becomes
  // idle.
  void ChunkProcess(FileWriteBuffer* buffer) override;
  InBufferUsurerImpl* GetUsurer() noexcept { return &m_usurer; }

 private:
  ::Event m_wake{false, false};
  InBufferUsurerImpl m_usurer;
};

// The output thread: chunks in creation order, each written whole before
// the next starts.
class OutputQueueHandler final : public ChunkHandler {
 public:
  OutputQueueHandler(WriterAsyncImpl* writer, BufferUsurerImpl* usurer);
  // Ends the thread and destroys the chunks still queued.
  ~OutputQueueHandler() override;

  void Terminate() override;
  // Waits until every chunk queued so far is written.
  void Flush() override;
  bool IsEmpty() override;
  void ChunkWorker() override;
  void ChunkProcess(FileWriteBuffer* buffer) override;

  void AddChunk(FileWriteBuffer* buffer);
  FileWriteBuffer* GetNextChunk();

 private:
  Mutex m_queueLock;
  std::deque<FileWriteBuffer*> m_queue;  // owned
  Semaphore m_chunks{0};
  ::Event m_idle{true, true};
  BufferUsurer* m_usurer;
};

// The target of a group's chunks: the group's output buffer, whose end
// marker only the group's own end queues (a chunk's end is not the
// group's). Used by one thread at a time.
//
// A small file makes a handful of blocks of a few bytes (ids, short
// streams, checksums): they are copied one after another into one block
// of the medium class, which goes to the output when the next would not
// fit, before a larger block, and at the group's end (Seal), so the output
// thread writes the group in one piece and the budget's lock is taken once
// for it rather than once a block each way. Blocks given back here are
// kept for the group's next requests, a few at most, and go back to the
// budget at its end. The bytes and their order are the same.
class GroupTarget final : public FileWriter {
 public:
  GroupTarget(WriterAsyncImpl* writer, FileWriteBuffer* buffer) noexcept : m_writer(writer), m_buffer(buffer) {}
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void TidyRawData(std::unique_ptr<raw_data> data) override;
  void Write(std::unique_ptr<raw_data> data) override;
  Common::Error Close() override { return PeekError(); }
  // The bytes queued for the group so far.
  long long GetWriteCount() const override { return m_count; }
  bool IsBeingWritten() const noexcept override { return m_buffer->IsBeingWritten(); }
  // Passes the gathered bytes on and gives the kept blocks back.
  void Seal();

  // Blocks up to this length are gathered; longer ones pass as they are.
  static constexpr std::uint64_t kGatherBytes = 16384;
  // Blocks kept for reuse.
  static constexpr std::size_t kSpares = 2;

 private:
  // The gathered block goes to the buffer; false when the buffer failed.
  bool PassGathered();
  bool Pass(std::unique_ptr<raw_data> data);

  WriterAsyncImpl* m_writer;
  FileWriteBuffer* m_buffer;
  long long m_count = 0;
  std::unique_ptr<raw_data> m_gathered;
  std::array<std::unique_ptr<raw_data>, kSpares> m_spares;
};

// The writer a group is filled through, by one thread at a time. Its
// chunks take no setter: the group's, given when it was reserved, gets the
// group's position, which is its first chunk's.
class GroupWriter final : public Writer {
 public:
  GroupWriter(WriterAsyncImpl* writer, FileWriteBuffer* buffer) noexcept
      : m_writer(writer), m_buffer(buffer), m_target(writer, buffer) {}
  // Ends the group (every chunk writer of it must be gone) and gives its
  // slot back.
  ~GroupWriter() override;
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  Common::Error CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) override;
  // The group's failure so far; its bytes reach the file with the output.
  Common::Error Flush(bool hard) override;
  FileWriter* GetRawTarget() const override { return const_cast<GroupTarget*>(&m_target); }

 private:
  WriterAsyncImpl* m_writer;
  FileWriteBuffer* m_buffer;  // the output thread's once the group ends
  GroupTarget m_target;
};

// Holds the raw target, which the WriterImpl base needs before it is built.
class UsurerFileWriterHolder {
 protected:
  UsurerFileWriterHolder(o_file* file, Mutex* lock, raccess_file* placed) : m_raw(file, lock, placed) {}
  UsurerFileWriter m_raw;
};

class WriterAsyncImpl final : private UsurerFileWriterHolder, public WriterImpl {
 public:
  WriterAsyncImpl(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed = nullptr);
  // Ends the chunks still being compressed with what they hold (every
  // chunk writer must be gone), writes what is queued and ends the threads.
  ~WriterAsyncImpl() override;

  // Waits until every chunk created so far is compressed and written (every
  // chunk writer must be gone); answers the first failure.
  Common::Error Flush(bool hard) override;
  Common::Error _CreateChunk(FileWriter* target, std::unique_ptr<FileWriter>& out, char id,
                             const OffsetSetter& setter, BufferUsurer* usurer) override;
  // Waits for a slot like a chunk. Flush and the destructor need every
  // group ended, as every chunk writer gone.
  Common::Error CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter& setter) override;
  void OnGroupEnd() { m_groupSlots.Signal(); }

  void SetError(const Common::Error& error);
  Common::Error GetError();
  bool Bad() const noexcept { return m_failed.load(); }
  void OnInputEmpty(InputChunkHandler* worker);

  // The workers made so far, and those with a chunk at this moment.
  std::size_t WorkerCount();
  std::size_t BusyWorkerCount();

 private:
  // First, so that it outlives every block of the threads below.
  OutBufferUsurerImpl m_outBudget;
  std::unique_ptr<OutputQueueHandler> m_output;
  std::vector<InputChunkHandler*> m_busy;  // at most one per processor
  std::deque<InputChunkHandler*> m_idle;  // owned, as are the busy ones
  Semaphore m_slots;
  Semaphore m_groupSlots;
  Mutex m_poolLock;
  ::Event m_allIdle{true, true};
  Mutex m_errorLock;
  Common::Error m_first;
  std::atomic<bool> m_failed{false};
};

}  // namespace Archive
