#include "archive/async_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "archive/errors.h"
#include "common/pipeline/job_queue.h"
#include "common/pipeline/marked_budget.h"
#include "common/pipeline/write_memory.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace async_writer_cpp { namespace {

Common::Error WriteFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}

// A gathered block that holds at most a quarter of its room moves to one
// of its own length, rounded up to this step: an ended group may wait long
// for a chunk before it (a long file still being compressed), and it then
// holds the budget for its bytes, not for a whole medium block.
constexpr std::uint64_t kTightBlockStep = 1024;

std::atomic<std::uint64_t> g_budgetForTesting{0};

std::uint64_t BudgetBytes() {
  const std::uint64_t forTesting = g_budgetForTesting.load();
  return forTesting != 0 ? forTesting : WriterBudgetBytes(Common::CalculateMaxMemory());
}

// A block whose storage is the writer's pool's: it goes back there, not to
// delete[]. Its capacity is the length asked for, which the budget charges;
// the storage is at most a granule more.
class PooledBlock final : public file_backup_raw_data_factory::raw_data {
 public:
  PooledBlock(std::shared_ptr<Common::MappedBlockPool> pool, Common::MappedBlockPool::Storage storage,
              std::uint64_t size) noexcept
      : m_pool(std::move(pool)), m_index(storage.index) {
    buffer.reset(storage.bytes);
    length = size;
    capacity = size;
  }
  ~PooledBlock() override { m_pool->Give(Common::MappedBlockPool::Storage{buffer.release(), m_index}); }

 private:
  std::shared_ptr<Common::MappedBlockPool> m_pool;
  unsigned int m_index;
};

} }  // namespace async_writer_cpp

std::unique_ptr<Writer> CreateAsyncWriter(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed) {
  return std::make_unique<WriterAsyncImpl>(file, lock, level, placed);
}

std::uint64_t WriterBudgetBytes(std::uint32_t limit) { return static_cast<std::uint64_t>(limit); }

void SetWriterBudgetForTesting(std::uint64_t bytes) { async_writer_cpp::g_budgetForTesting = bytes; }

// --- StageFileWriter ---------------------------------------------------------------------

void StageFileWriter::Write(std::unique_ptr<raw_data> data) {
  if (!data || m_failed || IsErrorPending() || data->length == 0) return;
  if (!m_file || !data->Fits()) {
    m_failed = true;
    SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return;
  }
  if (m_lock) m_lock->Lock();
  // Others may use the file between two writes and leave it elsewhere.
  if (auto* random = m_placed ? m_placed : dynamic_cast<raccess_file*>(m_file)) (void)random->SeekEnd(0);
  unsigned long done = 0;
  errno = 0;
  m_file->Write(data->Data(), static_cast<unsigned long>(data->length), done);
  const int reason = errno;
  m_count += static_cast<long long>(done);
  if (!m_file->IsErrorPending() && done < data->length) {
    // A full disk answers a short count; the system's reason goes with it.
    // A volume past the largest file its file system holds (EFBIG: a FAT's
    // 4 GiB) is full too, so that the next volume takes the rest.
    Common::Error full(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
    if (reason == ENOSPC || reason == EFBIG || reason == EDQUOT) full.AddPosixError(reason);
    m_file->SetError(full);
  }
  if (m_file->IsErrorPending()) {
    m_failed = true;
    SetError(m_file->GetError());
  }
  if (m_lock) m_lock->Unlock();
}

Common::Error StageFileWriter::Close() {
  if (m_file && m_file->IsErrorPending()) {
    m_failed = true;
    SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, m_file->GetError()));
  }
  return PeekError();
}

// --- StreamOut -----------------------------------------------------------------------------

std::unique_ptr<file_backup_raw_data_factory::raw_data> StreamOut::CreateRawData(std::uint64_t size) {
  return m_writer->MakeBlock(*this, size == kDefaultSize ? Common::kBudgetDefaultBlock : size);
}

void StreamOut::Write(std::unique_ptr<raw_data> data) {
  if (!data || data->length == 0 || m_dropping || IsErrorPending()) return;
  m_count += static_cast<long long>(data->length);
  auto piece = std::make_unique<BlockPiece>(std::move(data));
  if (m_collect) {
    m_collect->push_back(std::move(piece));
    return;
  }
  const Common::Error error = m_writer->Stage().WriteReady(m_stream, std::move(piece));
  if (error.Failed()) SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, error));
}

bool StreamOut::IsBeingWritten() const noexcept { return m_writer->Stage().IsHead(m_stream); }

// --- ChunkTransform ------------------------------------------------------------------------

ChunkTransform::~ChunkTransform() {
  m_out->Drop();
  m_chunk.reset();
}

Common::Error ChunkTransform::Transform(std::unique_ptr<Common::StagePiece> piece,
                                        std::vector<std::unique_ptr<Common::StagePiece>>& out) {
  m_out->Collect(&out);
  m_chunk->Write(static_cast<BlockPiece&>(*piece).Take());
  m_out->Collect(nullptr);
  if (m_chunk->IsErrorPending()) return m_chunk->GetError();
  return Common::Error();
}

Common::Error ChunkTransform::End(std::vector<std::unique_ptr<Common::StagePiece>>& out) {
  m_out->Collect(&out);
  // A stream that cannot be finished is a failure of the writer, not only
  // of this chunk: Flush must not answer success over a broken chunk.
  const Common::Error closed = m_chunk->Close();
  m_chunk.reset();
  m_out->Collect(nullptr);
  return closed;
}

// --- ChunkShell ----------------------------------------------------------------------------

ChunkShell::~ChunkShell() {
  if (!m_handed && m_count >= kHandOverChunkBytes && !m_writer->Bad()) Hand();
  if (!m_handed) {
    // The end of the stream and its checksum go to the stream, as a worker
    // ends a chunk: a stream that cannot be finished fails the writer.
    const Common::Error closed = m_chunk->Close();
    if (closed.Failed()) m_writer->Stage().Fail(closed);
    m_chunk.reset();
    m_out.reset();
  }
  // The stage's failure, if any, is Flush's to answer.
  static_cast<void>(m_writer->Stage().Close(m_stream));
}

void ChunkShell::Hand() {
  m_writer->Stage().Hand(m_stream, std::make_unique<ChunkTransform>(std::move(m_out), std::move(m_chunk)));
  m_handed = true;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> ChunkShell::CreateRawData(std::uint64_t size) {
  return m_writer->MakeBlock(*this, size == kDefaultSize ? Common::kBudgetDefaultBlock : size);
}

void ChunkShell::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) return;
  if (m_writer->Bad()) {
    SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->Failure()));
    return;
  }
  const long long length = static_cast<long long>(data->length);
  if (!m_handed && m_count + length > kInlineChunkBytes) Hand();
  if (!m_handed) {
    // What a worker does with a block (ChunkTransform::Transform).
    m_chunk->Write(std::move(data));
    if (m_chunk->IsErrorPending()) {
      const Common::Error held = m_chunk->GetError();
      m_writer->Stage().Fail(held);
      SetError(held);
    } else {
      m_count += length;
    }
    return;
  }
  const Common::Error error = m_writer->Stage().Write(m_stream, std::make_unique<BlockPiece>(std::move(data)));
  if (error.Failed()) {
    SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, error));
  } else {
    m_count += length;
  }
}

// --- GroupTarget, GroupWriter ----------------------------------------------------------

bool GroupTarget::Pass(std::unique_ptr<raw_data> data) {
  m_out->Write(std::move(data));
  if (m_out->IsErrorPending()) {
    SetError(m_out->PeekError());
    return false;
  }
  return true;
}

bool GroupTarget::PassGathered() {
  if (!m_gathered) return true;
  if (m_gathered->length == 0) {
    m_gathered.reset();
    return true;
  }
  return Pass(std::move(m_gathered));
}

void GroupTarget::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) return;
  const std::uint64_t length = data->length;
  if (length > kGatherBytes) {
    if (PassGathered() && Pass(std::move(data))) m_count += static_cast<long long>(length);
    return;
  }
  if (m_gathered && m_gathered->capacity - m_gathered->offset - m_gathered->length < length && !PassGathered())
    return;
  if (!m_gathered) {
    m_gathered = CreateRawData(Common::kMediumBlockCapacity);
    if (!m_gathered || !m_gathered->Fits() || m_gathered->length < length) {
      // No block to gather into: this one goes as it is.
      m_gathered.reset();
      if (Pass(std::move(data))) m_count += static_cast<long long>(length);
      return;
    }
    m_gathered->length = 0;
  }
  if (length != 0) std::memcpy(m_gathered->Data() + m_gathered->length, data->Data(), static_cast<std::size_t>(length));
  m_gathered->length += length;
  m_count += static_cast<long long>(length);
}

void GroupTarget::Seal() {
  if (m_gathered && IsErrorPending()) m_gathered.reset();
  if (m_gathered && m_gathered->length != 0 && m_gathered->length <= m_gathered->capacity / 4) {
    const std::uint64_t room =
        (m_gathered->length + async_writer_cpp::kTightBlockStep - 1) / async_writer_cpp::kTightBlockStep *
        async_writer_cpp::kTightBlockStep;
    if (std::unique_ptr<raw_data> tight = CreateRawData(room); tight && tight->Fits()) {
      std::memcpy(tight->Data(), m_gathered->Data(), static_cast<std::size_t>(m_gathered->length));
      tight->length = m_gathered->length;
      m_gathered = std::move(tight);
    }
  }
  (void)PassGathered();
}

GroupWriter::~GroupWriter() {
  m_target.Seal();
  // The stage's failure, if any, is Flush's to answer.
  static_cast<void>(m_writer->Stage().Close(m_target.Stream()));
}

Common::Error GroupWriter::CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) {
  out.reset();
  // A position inside the group would count from the group's start.
  if (setter) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  if (m_writer->Bad()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->Failure());
  if (m_target.IsErrorPending()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, m_target.PeekError());
  std::unique_ptr<FileWriter> chunk;
  // The writer's own chunk maker over the group's target: the same bytes,
  // compressed here.
  const Common::Error error = m_writer->WriterImpl::_CreateChunk(&m_target, chunk, id, OffsetSetter(), nullptr);
  if (error.Failed()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, error);
  out = std::move(chunk);
  return Common::Error();
}

Common::Error GroupWriter::Flush(bool) {
  if (m_target.IsErrorPending()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, m_target.PeekError());
  return Common::Error();
}

// --- WriterSink ----------------------------------------------------------------------------

std::uint64_t WriterSink::Keep(const OffsetSetter& setter) {
  if (!setter) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  const std::uint64_t tag = ++m_lastTag;
  m_setters.emplace(tag, setter);
  return tag;
}

void WriterSink::Drop(std::uint64_t tag) {
  if (tag == 0) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_setters.erase(tag);
}

void WriterSink::Begin(std::uint64_t tag) {
  if (tag == 0) return;
  OffsetSetter setter;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_setters.find(tag);
    if (it == m_setters.end()) return;
    setter = it->second;
    m_setters.erase(it);
  }
  setter.Add(m_file.GetWriteCount());
}

void WriterSink::Failed() noexcept {
  // Whoever waits for a chunk's position (a backup lets an item go only
  // once its chunk is placed) must hear of it also when the chunk never
  // reaches the file: the setter runs with nothing to add, as nothing of a
  // failed writer lands.
  std::unordered_map<std::uint64_t, OffsetSetter> left;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    left.swap(m_setters);
  }
  for (const auto& [tag, setter] : left) {
    try {
      setter.Add(0);
    } catch (...) {
      // A receiver that cannot take it (a shift map without memory) fails
      // with the writer, whose failure its owner hears anyway.
    }
  }
}

Common::Error WriterSink::Take(std::uint64_t, std::unique_ptr<Common::StagePiece> piece) {
  m_file.Write(static_cast<BlockPiece&>(*piece).Take());
  if (m_file.IsErrorPending()) return m_file.PeekError();
  return Common::Error();
}

Common::Error WriterSink::StreamEnd(std::uint64_t) { return Common::Error(); }

// --- WriterAsyncImpl --------------------------------------------------------------------------------

WriterAsyncImpl::WriterAsyncImpl(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed)
    : StageFileWriterHolder(file, lock, placed),
      WriterImpl(&m_raw, level),
      m_sink(m_raw),
      m_blocks(Common::MappedBlockPool::Create(async_writer_cpp::BudgetBytes() / 8)),
      m_stage(std::make_unique<Common::OrderedStage>(m_sink, 0, async_writer_cpp::BudgetBytes())),
      m_groupSlots(kGroupsPerProcessor * std::max(1u, Common::OnlineProcessorCount())) {}

WriterAsyncImpl::~WriterAsyncImpl() {
  // What is queued still goes to the file, so that every chunk in it is
  // whole; the stage's threads end with it, before the compressors that
  // its dropped chunks give back to this writer.
  static_cast<void>(m_stage->Finish());
  m_stage.reset();
}

Common::Error WriterAsyncImpl::OpenStream(const OffsetSetter& setter, Common::OrderedStage::StreamId& out,
                                          std::uint64_t& tag) {
  tag = m_sink.Keep(setter);
  const Common::Error error = m_stage->Open(nullptr, tag, out);
  if (error.Failed()) m_sink.Drop(tag);
  return error;
}

Common::Error WriterAsyncImpl::_CreateChunk(FileWriter*, std::unique_ptr<FileWriter>& out, char id,
                                            const OffsetSetter& setter, BufferUsurer*) {
  out.reset();
  Common::OrderedStage::StreamId stream = nullptr;
  std::uint64_t tag = 0;
  if (const Common::Error error = OpenStream(setter, stream, tag); error.Failed()) return error;
  auto target = std::make_unique<StreamOut>(this, stream);
  std::unique_ptr<FileWriter> chunk;
  const Common::Error error = WriterImpl::_CreateChunk(target.get(), chunk, id, OffsetSetter(), nullptr);
  if (error.Failed()) {
    // Nothing of the chunk was queued: a compressor that cannot start
    // writes nothing, and a failed id byte is the stage's failure already.
    // Its empty stream still passes the sink, which serves no setter for it.
    m_sink.Drop(tag);
    static_cast<void>(m_stage->Close(stream));
    return async_writer_cpp::WriteFailure(COMMON_LOCATION, error);
  }
  out = std::make_unique<ChunkShell>(this, std::move(target), std::move(chunk));
  return Common::Error();
}

Common::Error WriterAsyncImpl::CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter& setter) {
  out.reset();
  if (Bad()) return Failure();
  Common::SlotBound::Slot slot = m_groupSlots.Take();
  Common::OrderedStage::StreamId stream = nullptr;
  std::uint64_t tag = 0;
  if (const Common::Error error = OpenStream(setter, stream, tag); error.Failed()) return error;
  out = std::make_unique<GroupWriter>(this, std::make_unique<StreamOut>(this, stream), std::move(slot));
  return Common::Error();
}

Common::Error WriterAsyncImpl::Flush(bool) { return m_stage->Drain(); }

std::unique_ptr<file_backup_raw_data_factory::raw_data> WriterAsyncImpl::MakeBlock(FileWriter& asker,
                                                                                   std::uint64_t size) {
  if (Common::MappedBlockPool::Storage storage = m_blocks->Take(size); storage.bytes) {
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block(
        new (std::nothrow) async_writer_cpp::PooledBlock(m_blocks, storage, size));
    if (block) return block;
    m_blocks->Give(storage);
  }
  return asker.FileWriter::CreateRawData(size);
}

}  // namespace Archive
