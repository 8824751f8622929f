#include "file/nt_backup_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace nt_backup_stream_cpp { namespace {

constexpr std::int64_t kSkipPiece = 4096;
constexpr std::size_t kScratch = 1024;
constexpr std::uint64_t kMaxRecord = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Common::Error Code(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

Common::Error WithCause(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error error = Code(location, code);
  if (cause.GetCode() != 0) error.AddSuberror(cause);
  return error;
}

FileBackup::Win32StreamHeader Decode(const unsigned char (&bytes)[FileBackup::kWin32StreamHeaderSize]) {
  return FileBackup::Win32StreamHeader::DecodeFrom(bytes);
}

bool IsData(std::uint32_t id) { return id == FileBackup::kWin32StreamData || id == FileBackup::kWin32StreamSparseBlock; }

// The record's name plus data, when they fit in the rest of a source of
// `size` bytes of which `consumed` are behind; else -1.
std::int64_t RecordBytes(const FileBackup::Win32StreamHeader& header, std::int64_t consumed, long long size) {
  if (header.size > kMaxRecord - header.nameSize) return -1;
  const auto total = static_cast<std::int64_t>(header.size + header.nameSize);
  if (size < consumed || total > size - consumed) return -1;
  return total;
}

} }  // namespace nt_backup_stream_cpp

ChunkNTBackupStreamCallback::~ChunkNTBackupStreamCallback() = default;

// --- the view ---

NTDataStreamReaderImpl::NTDataStreamReaderImpl(std::unique_ptr<ri_file> source) : m_source(std::move(source)) {}

NTDataStreamReaderImpl::~NTDataStreamReaderImpl() = default;

bool NTDataStreamReaderImpl::TakeSourceError() {
  if (!m_source->IsErrorPending()) return false;
  SetError(m_source->GetError());
  return true;
}

void NTDataStreamReaderImpl::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (!IsErrorPending() && done < size && !m_ended) {
    if (m_pending > 0) {
      const auto n = static_cast<unsigned long>(std::min<std::int64_t>(size - done, m_pending));
      std::memcpy(out + done, m_header + (FileBackup::kWin32StreamHeaderSize - m_pending), n);
      m_pending -= n;
      done += n;
      m_position += n;
      continue;
    }
    if (m_remaining > 0) {
      const auto want = static_cast<unsigned long>(std::min<std::int64_t>(size - done, m_remaining));
      unsigned long got = 0;
      m_source->Read(out + done, want, got);
      m_remaining -= got;
      m_consumed += got;
      done += got;
      m_position += got;
      if (TakeSourceError() || got < want) return;
      continue;
    }
    if (m_inData && !nt_backup_stream_cpp::IsData(nt_backup_stream_cpp::Decode(m_header).id)) {
      m_ended = true;
      return;
    }
    unsigned long got = 0;
    m_source->Read(m_header, sizeof m_header, got);
    m_consumed += got;
    if (TakeSourceError() || got < sizeof m_header) {
      m_ended = true;
      return;
    }
    const FileBackup::Win32StreamHeader header = nt_backup_stream_cpp::Decode(m_header);
    const std::int64_t rest = nt_backup_stream_cpp::RecordBytes(header, m_consumed, m_source->Size());
    if (TakeSourceError()) return;
    if (rest < 0) {
      SetError(nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCorrupted));
      return;
    }
    if (header.id == FileBackup::kWin32StreamData) m_inData = true;
    if (nt_backup_stream_cpp::IsData(header.id) && m_inData) {
      m_pending = FileBackup::kWin32StreamHeaderSize;
      m_remaining = rest;
      continue;
    }
    if (m_inData) {
      m_ended = true;
      return;
    }
    // Before the data: passed over without reading.
    const long long at = m_source->SeekRel(rest);
    if (TakeSourceError()) return;
    if (at != m_consumed + rest) {
      SetError(nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kSeekError));
      return;
    }
    m_consumed = at;
  }
}

long long NTDataStreamReaderImpl::Skip(long long count) {
  std::vector<unsigned char> scratch(static_cast<std::size_t>(nt_backup_stream_cpp::kSkipPiece));
  while (count > 0 && !IsErrorPending()) {
    const auto want = static_cast<unsigned long>(std::min<long long>(count, nt_backup_stream_cpp::kSkipPiece));
    unsigned long got = 0;
    Read(scratch.data(), want, got);
    if (IsErrorPending()) break;
    if (got < want) {
      SetError(nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kReadError));
      break;
    }
    count -= got;
  }
  return IsErrorPending() ? 0 : m_position;
}

long long NTDataStreamReaderImpl::Seek(long long position) {
  if (IsErrorPending() || position < 0) return 0;
  if (position < m_position) Rewind();
  if (IsErrorPending()) return 0;
  return Skip(position - m_position);
}

long long NTDataStreamReaderImpl::SeekRel(long long delta) {
  if (IsErrorPending()) return 0;
  if (delta < 0 && -delta > m_position) return 0;
  return Seek(m_position + delta);
}

long long NTDataStreamReaderImpl::SeekEnd(long long delta) {
  const long long size = Size();
  if (IsErrorPending()) return 0;
  return Seek(size + delta);
}

long long NTDataStreamReaderImpl::Size() {
  const long long size = m_source->Size();
  return TakeSourceError() ? 0 : size;
}

long long NTDataStreamReaderImpl::Rewind() {
  m_pending = 0;
  m_remaining = 0;
  m_inData = false;
  m_ended = false;
  std::memset(m_header, 0, sizeof m_header);
  m_source->Rewind();
  TakeSourceError();
  m_position = 0;
  m_consumed = 0;
  return 0;
}

NTDataStreamReader::NTDataStreamReader(std::unique_ptr<ri_file> source) : m_impl(std::move(source)) {}

NTDataStreamReader::~NTDataStreamReader() = default;

void NTDataStreamReader::TakeImplError() {
  if (m_impl.IsErrorPending()) SetError(m_impl.GetError());
}

void NTDataStreamReader::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  m_impl.Read(buffer, size, done);
  TakeImplError();
}

long long NTDataStreamReader::Seek(long long position) {
  if (IsErrorPending()) return 0;
  const long long at = m_impl.Seek(position);
  TakeImplError();
  return at;
}

long long NTDataStreamReader::SeekRel(long long delta) {
  if (IsErrorPending()) return 0;
  const long long at = m_impl.SeekRel(delta);
  TakeImplError();
  return at;
}

long long NTDataStreamReader::SeekEnd(long long delta) {
  if (IsErrorPending()) return 0;
  const long long at = m_impl.SeekEnd(delta);
  TakeImplError();
  return at;
}

long long NTDataStreamReader::Size() {
  if (IsErrorPending()) return 0;
  const long long size = m_impl.Size();
  TakeImplError();
  return size;
}

// --- the chunker ---

namespace nt_backup_stream_cpp { namespace {

// A block from the sink's factory, or the error that refuses it.
Common::Error Block(file_backup_stream& sink, std::uint64_t size,
                    std::unique_ptr<file_backup_raw_data_factory::raw_data>& block) {
  block = sink.CreateRawData(size);
  if (!block || sink.IsErrorPending() || !block->Fits() || block->capacity == 0) {
    if (block) sink.TidyRawData(std::move(block));
    return WithCause(COMMON_LOCATION, File::kOutOfMemory, sink.GetError());
  }
  return Common::Error();
}

Common::Error Put(file_backup_stream& sink, std::unique_ptr<file_backup_raw_data_factory::raw_data> block) {
  sink.Write(std::move(block));
  if (sink.IsErrorPending()) return WithCause(COMMON_LOCATION, File::kWriteError, sink.GetError());
  return Common::Error();
}

} }  // namespace nt_backup_stream_cpp

Common::Error ChunkNTBackupStream(file_backup_stream* data, file_backup_stream* other, ri_file& source,
                                  ChunkNTBackupStreamCallback* callback) {
  std::int64_t count = 0;
  const long long size = source.Size();
  if (source.IsErrorPending()) return nt_backup_stream_cpp::WithCause(COMMON_LOCATION, File::kReadError, source.GetError());
  for (;;) {
    unsigned char head[FileBackup::kWin32StreamHeaderSize];
    unsigned long got = 0;
    source.Read(head, sizeof head, got);
    if (source.IsErrorPending()) return nt_backup_stream_cpp::WithCause(COMMON_LOCATION, File::kReadError, source.GetError());
    if (got == 0) return Common::Error();
    if (got < sizeof head) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCorrupted);
    count += static_cast<std::int64_t>(got);
    const FileBackup::Win32StreamHeader header = nt_backup_stream_cpp::Decode(head);
    const std::int64_t rest = nt_backup_stream_cpp::RecordBytes(header, count, size);
    if (rest < 0) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCorrupted);
    const bool sparse = header.id == FileBackup::kWin32StreamSparseBlock;
    if (sparse && header.size < FileBackup::kWin32SparseOffsetSize) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCorrupted);
    file_backup_stream* sink = nt_backup_stream_cpp::IsData(header.id) ? data : other;

    if (sink == nullptr) {
      // The name (and a sparse block's offset) is read; the rest is passed.
      const std::uint64_t read = header.nameSize + (sparse ? FileBackup::kWin32SparseOffsetSize : 0);
      std::vector<unsigned char> scratch(std::max<std::size_t>(nt_backup_stream_cpp::kScratch, static_cast<std::size_t>(read)));
      source.Read(scratch.data(), static_cast<unsigned long>(read));
      if (source.IsErrorPending()) return nt_backup_stream_cpp::WithCause(COMMON_LOCATION, File::kReadError, source.GetError());
      count += static_cast<std::int64_t>(read);
      const std::int64_t skip = rest - static_cast<std::int64_t>(read);
      const long long at = source.SeekRel(skip);
      if (source.IsErrorPending()) return nt_backup_stream_cpp::WithCause(COMMON_LOCATION, File::kSeekError, source.GetError());
      if (at != count + skip) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kSeekError);
      count = at;
      continue;
    }

    std::unique_ptr<file_backup_raw_data_factory::raw_data> block;
    if (Common::Error failed = nt_backup_stream_cpp::Block(*sink, sizeof head, block); failed.GetCode() != 0) return failed;
    if (block->capacity - block->offset < sizeof head) {
      sink->TidyRawData(std::move(block));
      return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kOutOfMemory);
    }
    std::memcpy(block->Data(), head, sizeof head);
    block->length = sizeof head;
    if (Common::Error failed = nt_backup_stream_cpp::Put(*sink, std::move(block)); failed.GetCode() != 0) return failed;
    if (callback != nullptr && !callback->Processed(sizeof head)) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCanceled);
    for (std::int64_t left = rest; left > 0;) {
      if (Common::Error failed = nt_backup_stream_cpp::Block(*sink, file_backup_raw_data_factory::kDefaultSize, block); failed.GetCode() != 0)
        return failed;
      const auto n = static_cast<unsigned long>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(left), std::min<std::uint64_t>(block->capacity - block->offset, 1u << 30)));
      source.Read(block->Data(), n);
      if (source.IsErrorPending()) {
        sink->TidyRawData(std::move(block));
        return nt_backup_stream_cpp::WithCause(COMMON_LOCATION, File::kReadError, source.GetError());
      }
      block->length = n;
      if (Common::Error failed = nt_backup_stream_cpp::Put(*sink, std::move(block)); failed.GetCode() != 0) return failed;
      if (callback != nullptr && !callback->Processed(n)) return nt_backup_stream_cpp::Code(COMMON_LOCATION, File::kCanceled);
      count += n;
      left -= n;
    }
  }
}

Common::Error ChunkNTBackupStream(file_backup_stream* sink, ri_file& source, unsigned int flags,
                                  ChunkNTBackupStreamCallback* callback) {
  return ChunkNTBackupStream((flags & kChunkNoData) != 0 ? nullptr : sink, (flags & kChunkNoOther) != 0 ? nullptr : sink,
                             source, callback);
}
