#include "archive/async_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "archive/errors.h"
#include "common/pipeline/job_queue.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace async_writer_cpp { namespace {

Common::Error WriteFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}

// Takes `worker` out of `busy`; false when it was not there.
bool Remove(std::vector<InputChunkHandler*>& busy, InputChunkHandler* worker) {
  for (auto it = busy.begin(); it != busy.end(); ++it) {
    if (*it != worker) continue;
    busy.erase(it);
    return true;
  }
  return false;
}

// Whatever a budget leaves in the handle is freed by the handle.
void GiveBack(BufferUsurer* usurer, std::unique_ptr<file_backup_raw_data_factory::raw_data> data) {
  if (data && usurer) usurer->Debit(data);
}

} }  // namespace async_writer_cpp

std::unique_ptr<Writer> CreateAsyncWriter(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed) {
  return std::make_unique<WriterAsyncImpl>(file, lock, level, placed);
}

// --- UsurerFileWriter -------------------------------------------------------------------

std::unique_ptr<file_backup_raw_data_factory::raw_data> UsurerFileWriter::CreateRawData(std::uint64_t size) {
  if (!m_usurer) return file_backup_raw_data_factory::CreateRawData(size);
  return m_usurer->Credit(this, static_cast<unsigned long>(size));
}

void UsurerFileWriter::TidyRawData(std::unique_ptr<raw_data> data) { async_writer_cpp::GiveBack(m_usurer, std::move(data)); }

void UsurerFileWriter::Write(std::unique_ptr<raw_data> data) {
  if (!data) return;
  if (m_failed || IsErrorPending()) {
    TidyRawData(std::move(data));
    return;
  }
  if (data->length > 0) {
    if (!m_file || !data->Fits()) {
      m_failed = true;
      SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
      TidyRawData(std::move(data));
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
  TidyRawData(std::move(data));
}

Common::Error UsurerFileWriter::Close() {
  if (m_file && m_file->IsErrorPending()) {
    m_failed = true;
    SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, m_file->GetError()));
  }
  return PeekError();
}

FileWriteBuffer::FileWriteBuffer(FileWriter* target, bool ownsTarget, BufferUsurer* usurer,
                                 const OffsetSetter& setter, bool batched)
    : m_batched(batched), m_target(target), m_ownsTarget(ownsTarget), m_setter(setter), m_usurer(usurer) {}

// --- BlockQueue ------------------------------------------------------------------------------

void BlockQueue::Push(std::unique_ptr<raw_data> block) {
  if (m_moreFirst == m_more.size() && m_count < kInPlace) {
    m_ring[(m_first + m_count) % kInPlace] = std::move(block);
    ++m_count;
    return;
  }
  // The pieces already taken from the front are dropped once they are half
  // of it, so a long chunk's queue does not grow with its length.
  if (m_moreFirst > 0 && m_moreFirst * 2 >= m_more.size()) {
    m_more.erase(m_more.begin(), m_more.begin() + static_cast<std::ptrdiff_t>(m_moreFirst));
    m_moreFirst = 0;
  }
  m_more.push_back(std::move(block));
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> BlockQueue::Pop() {
  if (m_count > 0) {
    std::unique_ptr<raw_data> block = std::move(m_ring[m_first]);
    m_first = (m_first + 1) % kInPlace;
    --m_count;
    return block;
  }
  std::unique_ptr<raw_data> block = std::move(m_more[m_moreFirst++]);
  if (m_moreFirst == m_more.size()) {
    m_more.clear();
    m_moreFirst = 0;
  }
  return block;
}

void BlockQueue::Clear() {
  for (std::unique_ptr<raw_data>& block : m_ring) block.reset();
  m_first = m_count = 0;
  m_more.clear();
  m_moreFirst = 0;
}

// --- FileWriteBuffer ------------------------------------------------------------------------

FileWriteBuffer::~FileWriteBuffer() {
  BlockQueue left;
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    std::swap(left, m_queue);
  }
  left.Clear();
  // An input buffer's target is its chunk's FileWriter2: destroying it ends
  // the chunk and gives the compressor back.
  if (m_ownsTarget) delete m_target;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriteBuffer::CreateRawData(std::uint64_t size) {
  return m_usurer->Credit(this, static_cast<unsigned long>(size));
}

void FileWriteBuffer::TidyRawData(std::unique_ptr<raw_data> data) { async_writer_cpp::GiveBack(m_usurer, std::move(data)); }

void FileWriteBuffer::Write(std::unique_ptr<raw_data> data) {
  if (!data) {
    (void)QueueEnd();
    return;
  }
  unsigned int wake = 0;
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    if (!m_terminated.load() && m_error.IsSuccess()) {
      m_heldBytes += data->length;
      m_queue.Push(std::move(data));
      m_drained.Reset();
      ++m_held;
      if (!m_batched || m_heldBytes >= kBatchBytes) {
        wake = m_held;
        m_held = 0;
        m_heldBytes = 0;
      }
    }
  }
  // Outside the lock, so that the woken side does not wait for it at once;
  // before the end marker nobody destroys the buffer.
  if (wake != 0) {
    m_items.Signal(wake);
    return;
  }
  if (data) TidyRawData(std::move(data));
}

Common::Error FileWriteBuffer::QueueEnd() {
  Common::Error held;
  unsigned int wake = 0;
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    held = m_error;
    // The output side takes an empty queue for the end as well: a marker
    // that finds no memory (this runs in destructors too) is left out.
    try {
      m_queue.Push(nullptr);
    } catch (const std::bad_alloc&) {
    }
    m_drained.Reset();
    wake = m_held + 1;
    m_held = 0;
    m_heldBytes = 0;
  }
  // Outside the lock, so that the woken side does not wait for it at once.
  // The other side reaches the end marker only with the last of these, and
  // may destroy the buffer from then on: nothing of it is touched after.
  Semaphore& items = m_items;
  items.Signal(wake);
  return held;
}

Common::Error FileWriteBuffer::Close() {
  const Common::Error held = QueueEnd();
  if (held.Failed()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, held);
  return Common::Error();
}

Common::Error FileWriteBuffer::CloseOut() { return m_target->Close(); }

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriteBuffer::GetNextItem(BufferUsurerImpl* waiting) {
  if (!waiting) {
    m_items.Wait();
  } else if (!m_items.TryWait()) {
    // The chunk's producer may need a block for the item waited for, and
    // until it comes nothing written here gives room back.
    waiting->SetOutputWaiting(true);
    m_items.Wait();
    waiting->SetOutputWaiting(false);
  }
  Common::ScopedLock<Mutex> guard(m_lock);
  if (m_terminated.load() || m_queue.Empty()) return nullptr;
  std::unique_ptr<raw_data> item = m_queue.Pop();
  if (m_queue.Empty()) m_drained.Set();
  return item;
}

void FileWriteBuffer::Out(std::unique_ptr<raw_data> data) {
  if (HoldsError()) {
    TidyRawData(std::move(data));
    return;
  }
  m_target->Write(std::move(data));
  if (m_target->IsErrorPending()) SetBufferError(m_target->GetError());
}

void FileWriteBuffer::OnBegin() {
  if (m_setter) m_setter.Add(m_target->GetWriteCount());
}

void FileWriteBuffer::Terminate() {
  m_terminated = true;
  m_items.Signal();
}

void FileWriteBuffer::Flush() { m_drained.Wait(); }

bool FileWriteBuffer::IsEmpty() {
  Common::ScopedLock<Mutex> guard(m_lock);
  return m_queue.Empty();
}

bool FileWriteBuffer::HoldsError() {
  Common::ScopedLock<Mutex> guard(m_lock);
  return m_error.Failed();
}

Common::Error FileWriteBuffer::BufferError() {
  Common::ScopedLock<Mutex> guard(m_lock);
  return m_error;
}

void FileWriteBuffer::SetBufferError(const Common::Error& error) {
  Common::ScopedLock<Mutex> guard(m_lock);
  if (m_error.IsSuccess()) m_error = error;
}

// --- FileWriterChunkShell -------------------------------------------------------------------

FileWriterChunkShell::~FileWriterChunkShell() {
  if (!m_input && m_count >= kHandOverChunkBytes && !m_writer->Bad()) ToWorker();
  if (m_input) {
    (void)m_input->Close();
    return;
  }
  // The end of the stream and its checksum go to the output buffer, then
  // its end marker, as the worker ends a chunk (InputChunkHandler::
  // ChunkProcess): a stream that cannot be finished fails the writer.
  const Common::Error closed = m_chunk->Close();
  if (closed.Failed()) m_writer->SetError(closed);
  m_chunk.reset();
  m_writer->OnInputEmpty(m_worker);
}

void FileWriterChunkShell::ToWorker() {
  m_input = new FileWriteBuffer(m_chunk.release(), true, m_worker->GetUsurer(), OffsetSetter());
  m_worker->SetCurrent(m_input);
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriterChunkShell::CreateRawData(std::uint64_t size) {
  // Both charge the worker's budget.
  return m_input ? m_input->CreateRawData(size) : m_chunk->CreateRawData(size);
}

void FileWriterChunkShell::TidyRawData(std::unique_ptr<raw_data> data) {
  if (m_input) {
    m_input->TidyRawData(std::move(data));
  } else {
    m_chunk->TidyRawData(std::move(data));
  }
}

void FileWriterChunkShell::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) {
    TidyRawData(std::move(data));
    return;
  }
  if (m_writer->Bad()) {
    TidyRawData(std::move(data));
    const Common::Error refused = async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->GetError());
    SetError(refused);
    if (m_input) m_input->SetBufferError(refused);
    return;
  }
  const long long length = static_cast<long long>(data->length);
  if (!m_input && m_count + length > kInlineChunkBytes) ToWorker();
  if (!m_input) {
    // What the worker does with a block (ChunkHandler::ChunkProcess).
    m_chunk->Write(std::move(data));
    if (m_chunk->IsErrorPending()) {
      const Common::Error held = m_chunk->GetError();
      m_writer->SetError(held);
      SetError(held);
    } else {
      m_count += length;
    }
    return;
  }
  m_input->Write(std::move(data));
  const Common::Error held = m_input->BufferError();
  if (held.Failed()) {
    SetError(held);
  } else {
    m_count += length;
  }
}

// --- GroupTarget, GroupWriter ----------------------------------------------------------

std::unique_ptr<file_backup_raw_data_factory::raw_data> GroupTarget::CreateRawData(std::uint64_t size) {
  const std::uint64_t want = size == kDefaultSize ? kBudgetDefaultBlock : size;
  for (std::unique_ptr<raw_data>& spare : m_spares) {
    if (!spare || spare->capacity < want) continue;
    std::unique_ptr<raw_data> block = std::move(spare);
    block->length = want;
    block->offset = 0;
    return block;
  }
  return m_buffer->CreateRawData(size);
}

void GroupTarget::TidyRawData(std::unique_ptr<raw_data> data) {
  if (!data) return;
  // Only the budget's own blocks of the classes that serve any request of
  // their size are kept: a larger one would sit charged for nothing.
  auto* block = dynamic_cast<BufferUsurerImpl::BufferUsurerData*>(data.get());
  if (block && block->Usurer() == m_buffer->Usurer() && data->capacity <= kMediumBlockCapacity) {
    for (std::unique_ptr<raw_data>& spare : m_spares) {
      if (spare) continue;
      spare = std::move(data);
      return;
    }
  }
  m_buffer->TidyRawData(std::move(data));
}

bool GroupTarget::Pass(std::unique_ptr<raw_data> data) {
  m_buffer->Write(std::move(data));
  const Common::Error held = m_buffer->BufferError();
  if (held.Failed()) {
    SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, held));
    return false;
  }
  return true;
}

bool GroupTarget::PassGathered() {
  if (!m_gathered) return true;
  if (m_gathered->length == 0) {
    TidyRawData(std::move(m_gathered));
    return true;
  }
  return Pass(std::move(m_gathered));
}

void GroupTarget::Write(std::unique_ptr<raw_data> data) {
  if (!data) return;
  if (!IsErrorPending() && m_writer->Bad()) SetError(async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->GetError()));
  if (IsErrorPending()) {
    TidyRawData(std::move(data));
    return;
  }
  const std::uint64_t length = data->length;
  if (length > kGatherBytes) {
    if (PassGathered() && Pass(std::move(data))) m_count += static_cast<long long>(length);
    TidyRawData(std::move(data));
    return;
  }
  if (m_gathered && m_gathered->capacity - m_gathered->offset - m_gathered->length < length && !PassGathered()) {
    TidyRawData(std::move(data));
    return;
  }
  if (!m_gathered) {
    m_gathered = CreateRawData(kMediumBlockCapacity);
    if (!m_gathered || !m_gathered->Fits() || m_gathered->length < length) {
      // No block to gather into: this one goes as it is.
      TidyRawData(std::move(m_gathered));
      if (Pass(std::move(data))) m_count += static_cast<long long>(length);
      TidyRawData(std::move(data));
      return;
    }
    m_gathered->length = 0;
  }
  if (length != 0) std::memcpy(m_gathered->Data() + m_gathered->length, data->Data(), static_cast<std::size_t>(length));
  m_gathered->length += length;
  m_count += static_cast<long long>(length);
  TidyRawData(std::move(data));
}

void GroupTarget::Seal() {
  if (m_gathered && (IsErrorPending() || m_writer->Bad())) TidyRawData(std::move(m_gathered));
  // A group's last block is mostly room to spare, and the ended group may
  // wait long for a chunk before it (a long file still being compressed):
  // its bytes move to a block of their own size, so that the budget holds
  // many more ended groups before the readers that fill the next ones wait.
  if (m_gathered && m_gathered->length != 0)
    if (auto* budget = dynamic_cast<BufferUsurerImpl*>(m_buffer->Usurer())) budget->Tighten(m_gathered);
  (void)PassGathered();
  for (std::unique_ptr<raw_data>& spare : m_spares)
    if (spare) m_buffer->TidyRawData(std::move(spare));
}

GroupWriter::~GroupWriter() {
  m_target.Seal();
  // Once the end marker is queued the output thread may destroy the buffer.
  (void)m_buffer->Close();
  m_writer->OnGroupEnd();
}

Common::Error GroupWriter::CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) {
  out.reset();
  // A position inside the group would count from the group's start.
  if (setter) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  if (m_writer->Bad()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->GetError());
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

// --- ChunkHandler -------------------------------------------------------------------------------

ChunkHandler::~ChunkHandler() = default;

bool ChunkHandler::Run() {
  if (m_stage.Start(1) == 0) return false;
  // The loop's failures go to the writer, not to the stage.
  return m_stage
      .Put(std::make_unique<Common::FunctionJob>([this] {
        ChunkWorker();
        return Common::Error();
      }))
      .IsSuccess();
}

void ChunkHandler::Terminate() { m_terminated = true; }

void ChunkHandler::Wait() { static_cast<void>(m_stage.Finish(false)); }

void ChunkHandler::Flush() {
  Common::ScopedLock<Mutex> guard(m_lock);
  if (FileWriteBuffer* current = m_current.load()) current->Flush();
}

bool ChunkHandler::IsEmpty() {
  Common::ScopedLock<Mutex> guard(m_lock);
  FileWriteBuffer* current = m_current.load();
  return !current || current->IsEmpty();
}

void ChunkHandler::SetCurrent(FileWriteBuffer* buffer) {
  Common::ScopedLock<Mutex> guard(m_lock);
  m_current = buffer;
}

FileWriteBuffer* ChunkHandler::GetCurrent() { return m_current.load(); }

void ChunkHandler::SetError(const Common::Error& error) { m_writer->SetError(error); }

void ChunkHandler::ChunkProcess(FileWriteBuffer* buffer) {
  if (!buffer) return;
  buffer->OnBegin();
  const auto refuse = [&] {
    if (!buffer->HoldsError()) buffer->SetBufferError(async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->GetError()));
  };
  for (;;) {
    if (IsTerminated()) break;
    if (m_writer->Bad()) refuse();
    std::unique_ptr<file_backup_raw_data_factory::raw_data> item = buffer->GetNextItem(m_waitingBudget);
    if (IsTerminated()) {
      buffer->TidyRawData(std::move(item));
      break;
    }
    if (!item) break;
    if (m_writer->Bad()) {
      buffer->TidyRawData(std::move(item));
      refuse();
      continue;
    }
    buffer->Out(std::move(item));
    const Common::Error held = buffer->BufferError();
    if (held.Failed()) SetError(held);
  }
}

// --- InputChunkHandler ---------------------------------------------------------------------------

InputChunkHandler::InputChunkHandler(WriterAsyncImpl* writer) : ChunkHandler(writer) {}

InputChunkHandler::~InputChunkHandler() {
  Terminate();
  Wait();
}

void InputChunkHandler::Terminate() {
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    m_terminated = true;
    if (FileWriteBuffer* current = m_current.load()) current->Terminate();
  }
  m_wake.Set();
}

void InputChunkHandler::SetCurrent(FileWriteBuffer* buffer) {
  ChunkHandler::SetCurrent(buffer);
  m_wake.Set();
}

void InputChunkHandler::ChunkWorker() {
  while (!IsTerminated()) {
    m_wake.Wait();
    if (IsTerminated()) break;
    ChunkProcess(GetCurrent());
  }
  // A chunk handed over as the worker was told to end still ends properly.
  if (FileWriteBuffer* left = GetCurrent()) ChunkProcess(left);
}

void InputChunkHandler::ChunkProcess(FileWriteBuffer* buffer) {
  if (!buffer) return;
  ChunkHandler::ChunkProcess(buffer);
  ChunkHandler::SetCurrent(nullptr);
  // The end of the stream and its checksum go to the output buffer, then its
  // end marker: the chunk is whole, with what was compressed so far.
  // A stream that cannot be finished is a failure of the writer, not only
  // of this chunk: Flush must not answer success over a broken chunk.
  const Common::Error closed = buffer->CloseOut();
  if (closed.Failed()) SetError(closed);
  delete buffer;
  m_writer->OnInputEmpty(this);
}

// --- OutputQueueHandler --------------------------------------------------------------------------

OutputQueueHandler::OutputQueueHandler(WriterAsyncImpl* writer, BufferUsurerImpl* usurer)
    : ChunkHandler(writer), m_usurer(usurer) {
  m_waitingBudget = usurer;
}

OutputQueueHandler::~OutputQueueHandler() {
  Terminate();
  Wait();
  std::deque<FileWriteBuffer*> left;
  {
    Common::ScopedLock<Mutex> guard(m_queueLock);
    left.swap(m_queue);
  }
  for (FileWriteBuffer* buffer : left) delete buffer;
}

void OutputQueueHandler::Terminate() {
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    m_terminated = true;
    if (FileWriteBuffer* current = m_current.load()) current->Terminate();
  }
  m_chunks.Signal();
}

void OutputQueueHandler::Flush() { m_idle.Wait(); }

bool OutputQueueHandler::IsEmpty() {
  Common::ScopedLock<Mutex> guard(m_queueLock);
  return m_queue.empty() && ChunkHandler::IsEmpty();
}

void OutputQueueHandler::AddChunk(FileWriteBuffer* buffer) {
  {
    Common::ScopedLock<Mutex> guard(m_queueLock);
    m_queue.push_back(buffer);
    m_idle.Reset();
  }
  // Outside the lock, which the woken thread takes first.
  m_chunks.Signal();
}

FileWriteBuffer* OutputQueueHandler::GetNextChunk() {
  m_chunks.Wait();
  if (IsTerminated()) return nullptr;
  Common::ScopedLock<Mutex> guard(m_queueLock);
  if (m_queue.empty()) return nullptr;
  FileWriteBuffer* buffer = m_queue.front();
  m_queue.pop_front();
  SetCurrent(buffer);
  // The chunk being written may take the budget above its normal mark:
  // every chunk behind it waits for it.
  m_usurer->SetHightPriorityChunk(buffer);
  return buffer;
}

void OutputQueueHandler::ChunkProcess(FileWriteBuffer* buffer) {
  ChunkHandler::ChunkProcess(buffer);
  SetCurrent(nullptr);
}

void OutputQueueHandler::ChunkWorker() {
  while (!IsTerminated()) {
    FileWriteBuffer* buffer = GetNextChunk();
    if (IsTerminated()) {
      SetCurrent(nullptr);
      delete buffer;
      break;
    }
    if (!buffer) continue;
    ChunkProcess(buffer);
    m_usurer->SetHightPriorityChunk(nullptr);
    {
      Common::ScopedLock<Mutex> guard(m_queueLock);
      // The buffer goes first: a Flush that returns finds its blocks back.
      delete buffer;
      if (m_queue.empty()) m_idle.Set();
    }
  }
}

// --- WriterAsyncImpl --------------------------------------------------------------------------------

WriterAsyncImpl::WriterAsyncImpl(o_file* file, Mutex* lock, CompressionLevel level, raccess_file* placed)
    : UsurerFileWriterHolder(file, lock, placed),
      WriterImpl(&m_raw, level),
      m_slots(Common::OnlineProcessorCount()),
      m_groupSlots(kGroupsPerProcessor * std::max(1u, Common::OnlineProcessorCount())) {
  m_raw.SetUsurer(&m_outBudget);
  m_output = std::make_unique<OutputQueueHandler>(this, &m_outBudget);
  if (!m_output->Run()) {
    SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    m_output.reset();
  }
}

WriterAsyncImpl::~WriterAsyncImpl() {
  m_poolLock.Lock();
  while (!m_busy.empty()) {
    InputChunkHandler* worker = m_busy.front();
    worker->Terminate();
    m_poolLock.Unlock();
    worker->Wait();
    m_poolLock.Lock();
    // A worker whose thread never ran leaves its chunk behind.
    if (async_writer_cpp::Remove(m_busy, worker)) m_idle.push_back(worker);
  }
  m_poolLock.Unlock();
  if (m_output) m_output->Flush();
  m_poolLock.Lock();
  while (!m_idle.empty()) {
    InputChunkHandler* worker = m_idle.front();
    m_idle.pop_front();
    worker->Terminate();
    m_poolLock.Unlock();
    worker->Wait();
    delete worker;
    m_poolLock.Lock();
  }
  m_poolLock.Unlock();
  m_output.reset();
}

void WriterAsyncImpl::SetError(const Common::Error& error) {
  if (!error.Failed()) return;
  Common::ScopedLock<Mutex> guard(m_errorLock);
  if (m_failed.load()) return;
  m_first = error;
  m_failed = true;
}

Common::Error WriterAsyncImpl::GetError() {
  Common::ScopedLock<Mutex> guard(m_errorLock);
  return m_first;
}

std::size_t WriterAsyncImpl::WorkerCount() {
  Common::ScopedLock<Mutex> guard(m_poolLock);
  return m_busy.size() + m_idle.size();
}

std::size_t WriterAsyncImpl::BusyWorkerCount() {
  Common::ScopedLock<Mutex> guard(m_poolLock);
  return m_busy.size();
}

Common::Error WriterAsyncImpl::_CreateChunk(FileWriter*, std::unique_ptr<FileWriter>& out, char id,
                                            const OffsetSetter& setter, BufferUsurer*) {
  out.reset();
  if (Bad()) return GetError();
  m_slots.Wait();
  if (Bad()) {
    m_slots.Signal();
    return GetError();
  }

  Common::ScopedLock<Mutex> pool(m_poolLock);
  if (m_idle.empty()) {
    auto worker = std::make_unique<InputChunkHandler>(this);
    if (!worker->Run()) {
      m_slots.Signal();
      return async_writer_cpp::WriteFailure(COMMON_LOCATION, Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    }
    m_idle.push_back(worker.release());
  }
  InputChunkHandler* worker = m_idle.front();

  auto output = std::make_unique<FileWriteBuffer>(&m_raw, false, &m_outBudget, setter, true);
  std::unique_ptr<FileWriter> chunk;
  const Common::Error error =
      WriterImpl::_CreateChunk(output.get(), chunk, id, OffsetSetter(), worker->GetUsurer());
  if (error.Failed()) {
    m_slots.Signal();
    return async_writer_cpp::WriteFailure(COMMON_LOCATION, error);
  }
  // Queued under the pool lock: this fixes the chunk's place in the file.
  m_output->AddChunk(output.release());

  out = std::make_unique<FileWriterChunkShell>(this, worker, std::move(chunk));
  m_busy.push_back(worker);
  m_idle.pop_front();
  m_allIdle.Reset();
  return Common::Error();
}

Common::Error WriterAsyncImpl::CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter& setter) {
  out.reset();
  if (Bad()) return GetError();
  m_groupSlots.Wait();
  if (Bad()) {
    m_groupSlots.Signal();
    return GetError();
  }
  FileWriteBuffer* buffer = nullptr;
  {
    Common::ScopedLock<Mutex> pool(m_poolLock);
    auto output = std::make_unique<FileWriteBuffer>(&m_raw, false, &m_outBudget, setter, true);
    buffer = output.get();
    // Queued under the pool lock, as a chunk: this fixes the group's place.
    m_output->AddChunk(output.release());
  }
  out = std::make_unique<GroupWriter>(this, buffer);
  return Common::Error();
}

void WriterAsyncImpl::OnInputEmpty(InputChunkHandler* worker) {
  Common::ScopedLock<Mutex> pool(m_poolLock);
  const bool wasBusy = async_writer_cpp::Remove(m_busy, worker);
  if (m_busy.empty()) m_allIdle.Set();
  if (wasBusy) {
    m_idle.push_back(worker);
    m_slots.Signal();
  }
}

Common::Error WriterAsyncImpl::Flush(bool) {
  {
    Common::ScopedLock<Mutex> pool(m_poolLock);
    for (InputChunkHandler* worker : m_busy) worker->Flush();
  }
  m_allIdle.Wait();
  if (m_output) m_output->Flush();
  if (Bad()) return GetError();
  return Common::Error();
}

}  // namespace Archive
