#pragma once

// The asynchronous chunk writer. Producers see the Writer interface of the
// synchronous writer, but the chunks are compressed side by side, on the
// workers of one ordered stage of the pipeline kit (one per processor the
// process may run on), and the stage's sink writes them to the file
// strictly in the order in which they were created, whatever their sizes.
// The bytes are those of WriterImpl: every chunk is made by
// WriterImpl::_CreateChunk and FileWriter2, writing into a stream of the
// stage instead of the file.
//
// One chunk's way: producer → ChunkShell → the chunk's stream (raw blocks)
// → a worker (ChunkTransform: its FileWriter2) → compressed blocks → the
// sink → StageFileWriter → the file. Every block between a producer and
// the file is charged to the stage's byte budget; a producer waits for the
// budget and for nothing else, and the chunk being written waits only for
// its own bytes (common/pipeline/ordered_stage.h).
//
// A chunk's first kInlineChunkBytes of content go into its FileWriter2 on
// the producer's own thread, which at the default level only gathers them
// (the compressor works on whole pieces), and what it yields goes to the
// stream as ready pieces. A chunk that grows past that hands its
// FileWriter2 to the stage, whose workers go on with the same stream; one
// that ends with kHandOverChunkBytes or more is handed over to be
// compressed and ended there. Only the shortest chunks (a file's
// attributes, a node start) are compressed where they were made: handing
// each of them to a worker and back cost more than compressing them.
//
// The first failure is the writer's for good: the stage keeps it, apart by
// where it happened (a worker's compression, the file's write, a producer's
// compression), chunks are refused with it, writes on open chunk writers
// are refused with 0x40003 and it as cause, and Flush answers it. A chunk's
// offset reaches its setter on the sink's thread, when every earlier chunk
// is in the file.
//
// A group (CreateGroup) is a place in the output reserved by one thread
// and filled by another: its chunks are compressed on the thread that
// makes them, into one gathered block, so the sink takes a whole small
// file in one piece. Groups count against a bound of their own,
// kGroupsPerProcessor per processor: enough for a thread that reserves
// them to stay ahead of those that fill them, while the budget bounds
// their bytes.
//
// What callers keep to: Flush is called, and raw bytes are written through
// GetRawTarget, only while no chunk writer is alive; every chunk writer is
// destroyed before the writer. Output of later chunks waits in memory for
// the oldest one, so a thread that holds the oldest chunk open should end
// it before it fills another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "archive/writer.h"
#include "common/pipeline/mapped_block_pool.h"
#include "common/pipeline/ordered_stage.h"
#include "common/pipeline/slot_bound.h"
#include "common/sync.h"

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

// Groups open at once, per processor. While the readers are held by a
// few long files, the walk goes on reserving small ones behind them: at 4
// it waited for a slot and the readers ran dry after the long files (a
// backup of /usr/share on 8 processors took 7% longer than at 16). An
// open group holds no block until it is filled.
constexpr unsigned int kGroupsPerProcessor = 16;

// Content bytes of a chunk compressed on the producer's thread before the
// chunk goes to the workers.
constexpr long long kInlineChunkBytes = 16384;
// A chunk that ends inline with more content than deflate's fixed code
// takes is still compressed on a worker: the producer only gathered it.
// Shorter ones (a node start, attributes) cost less to compress than to
// hand over.
constexpr long long kHandOverChunkBytes = static_cast<long long>(kFixedCodeBytes) + 1;

// The stage's byte budget for a writer on a machine whose write memory
// limit is `limit` (CalculateMaxMemory): the limit itself, raw content
// queued ahead of the workers and compressed output waiting for a long
// chunk before it together (the head's quarter beside it). Twice the limit
// held some 80 MiB more at the peak of a large tree's backup.
std::uint64_t WriterBudgetBytes(std::uint32_t limit);
// Writers made from now on get `bytes` as their budget (0: the machine's
// own again).
void SetWriterBudgetForTesting(std::uint64_t bytes);

// The writer's raw target: every block goes to the file at once, on the
// calling thread (the sink's, or the caller's for raw bytes), at the
// file's end.
class StageFileWriter final : public FileWriter {
 public:
  StageFileWriter(o_file* file, Mutex* lock, raccess_file* placed = nullptr) noexcept
      : m_file(file), m_lock(lock), m_placed(placed) {}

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
  // Once a write failed nothing more reaches the file, also after the
  // failure was taken from this writer.
  bool m_failed = false;
};

// One block on its way through the stage, charged its capacity.
class BlockPiece final : public Common::StagePiece {
 public:
  explicit BlockPiece(std::unique_ptr<file_backup_raw_data_factory::raw_data> block) noexcept
      : m_block(std::move(block)) {}
  std::uint64_t Size() const noexcept override { return m_block->capacity; }
  std::unique_ptr<file_backup_raw_data_factory::raw_data> Take() noexcept { return std::move(m_block); }

 private:
  std::unique_ptr<file_backup_raw_data_factory::raw_data> m_block;
};

// The target of one chunk's or group's compressed blocks: a stream of the
// writer's stage. On the producer's thread each block goes to the stream
// as a ready piece; on a worker (while Collect names the worker's list)
// into that list, which the stage queues behind them.
class StreamOut final : public FileWriter {
 public:
  StreamOut(WriterAsyncImpl* writer, Common::OrderedStage::StreamId stream) noexcept
      : m_writer(writer), m_stream(stream) {}

  // A block of `size` bytes; the default size gets kBudgetDefaultBlock.
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  void Write(std::unique_ptr<raw_data> data) override;
  Common::Error Close() override { return PeekError(); }
  long long GetWriteCount() const override { return m_count; }
  bool IsBeingWritten() const noexcept override;

  void Collect(std::vector<std::unique_ptr<Common::StagePiece>>* into) noexcept { m_collect = into; }
  // From now on blocks are dropped: the stream is gone.
  void Drop() noexcept { m_dropping = true; }
  Common::OrderedStage::StreamId Stream() const noexcept { return m_stream; }

 private:
  WriterAsyncImpl* m_writer;
  Common::OrderedStage::StreamId m_stream;
  std::vector<std::unique_ptr<Common::StagePiece>>* m_collect = nullptr;
  bool m_dropping = false;
  long long m_count = 0;
};

// A chunk's compression on the stage's workers: its FileWriter2, handed
// over by the producer, and the target that FileWriter2 writes to.
class ChunkTransform final : public Common::StreamTransform {
 public:
  ChunkTransform(std::unique_ptr<StreamOut> out, std::unique_ptr<FileWriter> chunk) noexcept
      : m_out(std::move(out)), m_chunk(std::move(chunk)) {}
  // A chunk the stage drops (after a failure) writes nothing more.
  ~ChunkTransform() override;

  Common::Error Transform(std::unique_ptr<Common::StagePiece> piece,
                          std::vector<std::unique_ptr<Common::StagePiece>>& out) override;
  // The end of the stream and its checksum: the chunk is whole.
  Common::Error End(std::vector<std::unique_ptr<Common::StagePiece>>& out) override;

 private:
  std::unique_ptr<StreamOut> m_out;
  std::unique_ptr<FileWriter> m_chunk;
};

// The chunk writer a producer gets: it compresses the chunk's start itself,
// then writes the chunk's raw blocks into its stream. Destroying it ends
// the chunk; the chunk is in the file once the stage is through with it.
class ChunkShell final : public FileWriter {
 public:
  ChunkShell(WriterAsyncImpl* writer, std::unique_ptr<StreamOut> out, std::unique_ptr<FileWriter> chunk) noexcept
      : m_writer(writer), m_stream(out->Stream()), m_out(std::move(out)), m_chunk(std::move(chunk)) {}
  // Ends a chunk still compressed here, as a worker would have; else ends
  // its stream (its result is the writer's to report).
  ~ChunkShell() override;

  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override;
  // May wait while the budget is used up.
  void Write(std::unique_ptr<raw_data> data) override;
  // This chunk writer's error so far; it does not end the chunk, and a
  // failure found later is Flush's to report.
  Common::Error Close() override { return PeekError(); }
  // Content bytes accepted so far.
  long long GetWriteCount() const override { return m_count; }

 private:
  // Hands the chunk's FileWriter2 to the stage's workers.
  void Hand();

  WriterAsyncImpl* m_writer;
  Common::OrderedStage::StreamId m_stream;
  // The chunk's target and FileWriter2 while this thread compresses it.
  std::unique_ptr<StreamOut> m_out;
  std::unique_ptr<FileWriter> m_chunk;
  bool m_handed = false;
  long long m_count = 0;
};

// The target of a group's chunks, whose stream only the group's own end
// closes (a chunk's end is not the group's). Used by one thread at a time.
//
// A small file makes a handful of blocks of a few bytes (ids, short
// streams, checksums): they are copied one after another into one block
// of the medium class, which goes to the stream when the next would not
// fit, before a larger block, and at the group's end (Seal), so the sink
// writes the group in one piece and the stage's lock is taken once for it
// rather than once a block each way. The bytes and their order are the
// same.
class GroupTarget final : public FileWriter {
 public:
  explicit GroupTarget(std::unique_ptr<StreamOut> out) noexcept : m_out(std::move(out)) {}
  std::unique_ptr<raw_data> CreateRawData(std::uint64_t size) override { return m_out->CreateRawData(size); }
  void Write(std::unique_ptr<raw_data> data) override;
  Common::Error Close() override { return PeekError(); }
  // The bytes queued for the group so far.
  long long GetWriteCount() const override { return m_count; }
  bool IsBeingWritten() const noexcept override { return m_out->IsBeingWritten(); }
  // Passes the gathered bytes on.
  void Seal();
  Common::OrderedStage::StreamId Stream() const noexcept { return m_out->Stream(); }

  // Blocks up to this length are gathered; longer ones pass as they are.
  static constexpr std::uint64_t kGatherBytes = 16384;

 private:
  // The gathered block goes to the stream; false when that failed.
  bool PassGathered();
  bool Pass(std::unique_ptr<raw_data> data);

  std::unique_ptr<StreamOut> m_out;
  long long m_count = 0;
  std::unique_ptr<raw_data> m_gathered;
};

// The writer a group is filled through, by one thread at a time. Its
// chunks take no setter: the group's, given when it was reserved, gets the
// group's position, which is its first chunk's.
class GroupWriter final : public Writer {
 public:
  GroupWriter(WriterAsyncImpl* writer, std::unique_ptr<StreamOut> out, Common::SlotBound::Slot slot) noexcept
      : m_writer(writer), m_slot(std::move(slot)), m_target(std::move(out)) {}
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
  // Given back after the group's target is gone.
  Common::SlotBound::Slot m_slot;
  GroupTarget m_target;
};

// The stage's sink: each stream's setter at its start, its blocks to the
// file.
class WriterSink final : public Common::StageSink {
 public:
  explicit WriterSink(StageFileWriter& file) noexcept : m_file(file) {}
  // Keeps an armed setter for the stream it is opened with; answers the
  // stream's tag (0 for an unarmed setter, which is not kept).
  std::uint64_t Keep(const OffsetSetter& setter);
  // The stream of `tag` holds no chunk after all: its setter never runs.
  void Drop(std::uint64_t tag);

  // Serves the stream's setter, if it has one.
  void Begin(std::uint64_t tag) override;
  Common::Error Take(std::uint64_t tag, std::unique_ptr<Common::StagePiece> piece) override;
  Common::Error StreamEnd(std::uint64_t tag) override;
  // Serves the setters of the streams that will not begin now.
  void Failed() noexcept override;

 private:
  StageFileWriter& m_file;
  std::mutex m_lock;
  std::uint64_t m_lastTag = 0;
  std::unordered_map<std::uint64_t, OffsetSetter> m_setters;
};

// Holds the raw target, which the WriterImpl base needs before it is built.
class StageFileWriterHolder {
 protected:
  StageFileWriterHolder(o_file* file, Mutex* lock, raccess_file* placed) : m_raw(file, lock, placed) {}
  StageFileWriter m_raw;
};

class WriterAsyncImpl final : private StageFileWriterHolder, public WriterImpl {
 public:
  WriterAsyncImpl(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed = nullptr);
  // Writes what is queued and ends the threads (every chunk writer must be
  // gone).
  ~WriterAsyncImpl() override;

  // Waits until every chunk created so far is compressed and written (every
  // chunk writer must be gone); answers the first failure.
  Common::Error Flush(bool hard) override;
  Common::Error _CreateChunk(FileWriter* target, std::unique_ptr<FileWriter>& out, char id,
                             const OffsetSetter& setter, BufferUsurer* usurer) override;
  // Waits for a group slot. Flush and the destructor need every group
  // ended, as every chunk writer gone.
  Common::Error CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter& setter) override;

  Common::OrderedStage& Stage() noexcept { return *m_stage; }
  // The writer's first failure, or success.
  Common::Error Failure() const { return m_stage->Failure(); }
  bool Bad() const { return m_stage->FailedPart() != Common::OrderedStage::Part::kNone; }

  // The stage's workers.
  std::size_t WorkerCount() const noexcept { return m_stage->WorkerCount(); }

  // A block of `size` bytes for a chunk's stream: from the writer's block
  // pool where it serves the size, else from `asker`'s own factory.
  std::unique_ptr<file_backup_raw_data_factory::raw_data> MakeBlock(FileWriter& asker, std::uint64_t size);
  const Common::MappedBlockPool& Blocks() const noexcept { return *m_blocks; }

 private:
  // Opens a stream behind every one opened so far, its setter with it.
  Common::Error OpenStream(const OffsetSetter& setter, Common::OrderedStage::StreamId& out, std::uint64_t& tag);

  WriterSink m_sink;
  // Before the stage: the blocks its queues hold go back to it.
  std::shared_ptr<Common::MappedBlockPool> m_blocks;
  std::unique_ptr<Common::OrderedStage> m_stage;
  Common::SlotBound m_groupSlots;
};

}  // namespace Archive
