#include "archive/async_writer.h"

#include <cerrno>

#include "archive/errors.h"
#include "common/pipeline/job_queue.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace async_writer_cpp { namespace {

Common::Error WriteFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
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

// --- FileWriteBuffer ------------------------------------------------------------------------

FileWriteBuffer::FileWriteBuffer(FileWriter* target, bool ownsTarget, BufferUsurer* usurer,
                                 const OffsetSetter& setter)
    : m_target(target), m_ownsTarget(ownsTarget), m_setter(setter), m_usurer(usurer) {}

FileWriteBuffer::~FileWriteBuffer() {
  std::deque<std::unique_ptr<raw_data>> left;
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    left.swap(m_queue);
  }
  left.clear();
  // An input buffer's target is its chunk's FileWriter2: destroying it ends
  // the chunk and gives the compressor back.
  if (m_ownsTarget) delete m_target;
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriteBuffer::CreateRawData(std::uint64_t size) {
  return m_usurer->Credit(this, static_cast<unsigned long>(size));
}

void FileWriteBuffer::TidyRawData(std::unique_ptr<raw_data> data) { async_writer_cpp::GiveBack(m_usurer, std::move(data)); }

void FileWriteBuffer::Write(std::unique_ptr<raw_data> data) {
  {
    Common::ScopedLock<Mutex> guard(m_lock);
    if (!data || (!m_terminated.load() && m_error.IsSuccess())) {
      m_queue.push_back(std::move(data));
      m_drained.Reset();
      m_items.Signal();
      return;
    }
  }
  TidyRawData(std::move(data));
}

Common::Error FileWriteBuffer::Close() {
  Common::Error held;
  {
    // Once the end marker is queued the other side may destroy the buffer
    // at any moment: nothing of it is touched after this lock.
    Common::ScopedLock<Mutex> guard(m_lock);
    held = m_error;
    m_queue.push_back(nullptr);
    m_drained.Reset();
    m_items.Signal();
  }
  if (held.Failed()) return async_writer_cpp::WriteFailure(COMMON_LOCATION, held);
  return Common::Error();
}

Common::Error FileWriteBuffer::CloseOut() { return m_target->Close(); }

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriteBuffer::GetNextItem() {
  m_items.Wait();
  Common::ScopedLock<Mutex> guard(m_lock);
  if (m_terminated.load() || m_queue.empty()) return nullptr;
  std::unique_ptr<raw_data> item = std::move(m_queue.front());
  m_queue.pop_front();
  if (m_queue.empty()) m_drained.Set();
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
  return m_queue.empty();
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

FileWriterChunkShell::~FileWriterChunkShell() { (void)m_input->Close(); }

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriterChunkShell::CreateRawData(std::uint64_t size) {
  return m_input->CreateRawData(size);
}

void FileWriterChunkShell::TidyRawData(std::unique_ptr<raw_data> data) { m_input->TidyRawData(std::move(data)); }

void FileWriterChunkShell::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) {
    TidyRawData(std::move(data));
    return;
  }
  if (m_writer->Bad()) {
    TidyRawData(std::move(data));
    const Common::Error refused = async_writer_cpp::WriteFailure(COMMON_LOCATION, m_writer->GetError());
    SetError(refused);
    m_input->SetBufferError(refused);
    return;
  }
  const long long length = static_cast<long long>(data->length);
  m_input->Write(std::move(data));
  const Common::Error held = m_input->BufferError();
  if (held.Failed()) {
    SetError(held);
  } else {
    m_count += length;
  }
}

// --- ChunkHandler -------------------------------------------------------------------------------

ChunkHandler::~ChunkHandler() = default;

unsigned int ChunkHandler::ChunkWorkerStub(void* handler) {
  static_cast<ChunkHandler*>(handler)->ChunkWorker();
  return 0;
}

bool ChunkHandler::Run() {
  m_thread = std::make_unique<Common::Thread>(&ChunkHandler::ChunkWorkerStub, this);
  return m_thread->GetId() != 0;
}

void ChunkHandler::Terminate() { m_terminated = true; }

void ChunkHandler::Wait() {
  if (m_thread) m_thread->Wait();
}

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
    std::unique_ptr<file_backup_raw_data_factory::raw_data> item = buffer->GetNextItem();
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

OutputQueueHandler::OutputQueueHandler(WriterAsyncImpl* writer, BufferUsurer* usurer)
    : ChunkHandler(writer), m_usurer(usurer) {}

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
  Common::ScopedLock<Mutex> guard(m_queueLock);
  m_queue.push_back(buffer);
  m_idle.Reset();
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
      m_slots(Common::OnlineProcessorCount()) {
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
    InputChunkHandler* worker = *m_busy.begin();
    worker->Terminate();
    m_poolLock.Unlock();
    worker->Wait();
    m_poolLock.Lock();
    // A worker whose thread never ran leaves its chunk behind.
    if (m_busy.erase(worker) != 0) m_idle.push_back(worker);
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

  auto output = std::make_unique<FileWriteBuffer>(&m_raw, false, &m_outBudget, setter);
  std::unique_ptr<FileWriter> chunk;
  const Common::Error error =
      WriterImpl::_CreateChunk(output.get(), chunk, id, OffsetSetter(), worker->GetUsurer());
  if (error.Failed()) {
    m_slots.Signal();
    return async_writer_cpp::WriteFailure(COMMON_LOCATION, error);
  }
  // Queued under the pool lock: this fixes the chunk's place in the file.
  m_output->AddChunk(output.release());

  auto* input = new FileWriteBuffer(chunk.release(), true, worker->GetUsurer(), OffsetSetter());
  out = std::make_unique<FileWriterChunkShell>(input, this);
  worker->SetCurrent(input);
  m_busy.insert(worker);
  m_idle.pop_front();
  m_allIdle.Reset();
  return Common::Error();
}

void WriterAsyncImpl::OnInputEmpty(InputChunkHandler* worker) {
  Common::ScopedLock<Mutex> pool(m_poolLock);
  const bool wasBusy = m_busy.erase(worker) != 0;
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
