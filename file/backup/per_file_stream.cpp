#include "file/backup/per_file_stream.h"

#include <cerrno>

#include "common/text_table.h"
#include "file/file_error.h"

namespace per_file_stream_cpp { namespace {

Common::Error ReaderFinished() { return Common::Error(COMMON_LOCATION, FileBackup::kReaderFinished); }

Common::Error Unsupported() { return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }

Common::Error Corrupted() { return Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED); }

} }  // namespace per_file_stream_cpp

// ---------------------------------------------------------------------------
// Producer side.

std::unique_ptr<file_backup_stream> FileWriter::CreateChunk(char kind) {
  if (IsErrorPending()) return nullptr;
  if (!m_ready) {
    SetError(per_file_stream_cpp::Unsupported());
    return nullptr;
  }
  // The flag stays clear when the consumer has gone: Finish then has no one
  // to wait for. The kind byte goes through the pipe even then, as it takes
  // the consumer's end mark that its Finish waits on.
  m_ready = false;
  unsigned long done = 0;
  if (!m_pipe->Op(DataPipe::WRITE, &kind, 1, done)) {
    SetError(per_file_stream_cpp::ReaderFinished());
    return nullptr;
  }
  ClearError();
  return std::make_unique<OutputFile>(this);
}

void FileWriter::Finish(const Common::Error& result) {
  // Also with a chunk left open: the failure must reach the consumer.
  if (result.Failed() && result.GetCode() != FileBackup::kReaderFinished) m_pipe->SetWriterFailure(result);
  if (!m_ready) return;
  m_ready = false;
  m_pipe->MarkFinished(DataPipe::WRITE);
  m_pipe->Completed(DataPipe::WRITE);
}

FileWriter::OutputFile::~OutputFile() {
  if (m_active) m_owner->m_pipe->Completed(DataPipe::WRITE);
  m_owner->m_ready = true;
}

void FileWriter::OutputFile::Write(std::unique_ptr<raw_data> data) {
  if (!data || IsErrorPending()) return;
  if (!data->Fits()) {
    SetError(per_file_stream_cpp::Corrupted());
    return;
  }
  DataPipe* pipe = m_owner->m_pipe;
  if (m_active && data->length != 0) {
    unsigned long done = 0;
    // Blocks are far below 4 GiB; pieces keep a larger one honest all the same.
    unsigned char* at = data->Data();
    std::uint64_t left = data->length;
    while (m_active && left != 0) {
      const unsigned long piece = left > 0x40000000ull ? 0x40000000ul : static_cast<unsigned long>(left);
      if (!pipe->Op(DataPipe::WRITE, at, piece, done)) m_active = false;
      at += piece;
      left -= piece;
    }
  }
  // A dropped chunk leaves the rest of its payload out; a consumer that has
  // finished stops the producer here rather than let it read on for nothing.
  if (!m_active && pipe->IsFinished(DataPipe::READ)) SetError(per_file_stream_cpp::ReaderFinished());
}

// ---------------------------------------------------------------------------
// Consumer side.

ri_file* FileReader::NextChunk(char& kind) {
  kind = 0;
  if (IsErrorPending()) return nullptr;
  if (!m_ready) {
    SetError(per_file_stream_cpp::Unsupported());
    return nullptr;
  }
  m_ready = false;
  ClearError();
  unsigned long done = 0;
  if (!m_pipe->Op(DataPipe::READ, &kind, 1, done)) {
    kind = 0;
    if (Common::Error failed = m_pipe->WriterFailure(); failed.Failed()) SetError(failed);
    return nullptr;
  }
  return new InputFile(this);
}

void FileReader::Finish() {
  if (!m_ready) return;
  m_ready = false;
  m_pipe->MarkFinished(DataPipe::READ);
  m_pipe->Completed(DataPipe::READ);
}

FileReader::InputFile::~InputFile() {
  if (m_active) m_owner->m_pipe->Completed(DataPipe::READ);
  m_owner->m_ready = true;
}

void FileReader::InputFile::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending() || !m_active || size == 0) return;
  if (!m_owner->m_pipe->Op(DataPipe::READ, buffer, size, done)) m_active = false;
}

// ---------------------------------------------------------------------------

void SimpleBackupStream::Write(std::unique_ptr<raw_data> data) {
  if (!data) return;
  if (!data->Fits()) {
    SetError(per_file_stream_cpp::Corrupted());
    TidyRawData(std::move(data));
    return;
  }
  if (data->length > 0xFFFFFFFFull) {
    SetError(per_file_stream_cpp::Corrupted());
    TidyRawData(std::move(data));
    return;
  }
  const auto length = static_cast<unsigned long>(data->length);
  unsigned long done = 0;
  if (length != 0) {
    errno = 0;
    m_target->Write(data->Data(), length, done);
    const int reason = errno;
    if (!m_target->IsErrorPending() && done < length) m_target->SetError(File::ShortWrite(COMMON_LOCATION, reason));
    if (m_target->IsErrorPending()) SetError(m_target->GetError());
  }
  TidyRawData(std::move(data));
}

std::unique_ptr<file_backup_stream> CreateSimpleStream(o_file* target) {
  return std::make_unique<SimpleBackupStream>(target);
}
