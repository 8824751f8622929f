#include "archive/writer.h"

#include <cstring>
#include <new>

#include "archive/errors.h"
#include "archive/layout.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace writer_cpp { namespace {

Common::Error WriteFailure(unsigned long long location, const Common::Error& cause) {
  return WrapError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}

// The target's error, taken from it; out of memory when the target made no
// block and kept nothing.
Common::Error TakeTargetError(FileWriter* target) {
  if (target->IsErrorPending()) return target->GetError();
  return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

// Writes `size` bytes as one block of the target's own factory.
bool WriteBlock(FileWriter* target, const void* bytes, std::size_t size) {
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = target->CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) return false;
  block->length = size;
  std::memcpy(block->Data(), bytes, size);
  target->Write(std::move(block));
  return !target->IsErrorPending();
}

// A stream made in one pass at its end hands out all of it at once: it goes
// to the target in blocks of at most this, as a stream made while it is fed
// would, so that no block asks the write budget for more than its share.
constexpr std::size_t kLargestBlock = 262144;

bool WriteBlocks(FileWriter* target, const unsigned char* bytes, std::size_t size) {
  while (size > kLargestBlock) {
    if (!WriteBlock(target, bytes, kLargestBlock)) return false;
    bytes += kLargestBlock;
    size -= kLargestBlock;
  }
  return WriteBlock(target, bytes, size);
}

} }  // namespace writer_cpp

FileWriter::~FileWriter() = default;
Writer::~Writer() = default;
Common::Error Writer::Close() { return Common::Error(); }
Common::Error Writer::CreateGroup(std::unique_ptr<Writer>& out, const OffsetSetter&) {
  out.reset();
  return Common::Error();
}

// --- BufferUsurer ----------------------------------------------------------------

BufferUsurer::~BufferUsurer() = default;

std::unique_ptr<file_backup_raw_data_factory::raw_data> BufferUsurer::CreateRawData(std::uint64_t size) {
  return Credit(nullptr, static_cast<unsigned long>(size));
}

void BufferUsurer::TidyRawData(std::unique_ptr<raw_data> data) {
  Debit(data);
  // Whatever Debit left in the handle is freed here.
}

// --- WriterImpl --------------------------------------------------------------------

WriterImpl::WriterImpl(FileWriter* target, CompressionLevel level) : m_target(target), m_compressors(level) {}

WriterImpl::~WriterImpl() = default;

Common::Error WriterImpl::CreateChunk(std::unique_ptr<FileWriter>& out, char id, const OffsetSetter& setter) {
  out.reset();
  std::unique_ptr<FileWriter> chunk;
  Common::Error error = _CreateChunk(m_target, chunk, id, setter, nullptr);
  if (error.Failed()) return writer_cpp::WriteFailure(COMMON_LOCATION, error);
  out = std::move(chunk);
  return Common::Error();
}

Common::Error WriterImpl::_CreateChunk(FileWriter* target, std::unique_ptr<FileWriter>& out, char id,
                                       const OffsetSetter& setter, BufferUsurer* usurer) {
  out.reset();
  if (!target) {
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  }
  if (target->IsErrorPending()) return writer_cpp::WriteFailure(COMMON_LOCATION, target->GetError());

  std::unique_ptr<Compressor> compressor =
      m_compressors.AllocateCompressor(ZlibStrategy::GetStreamTypeByChunkId(id), ChunkId::IsDataChunk(id));
  if (compressor && id == ChunkId::kItemTree) compressor->HoldOnePiece();
  if (!compressor || compressor->IsErrorPending()) {
    Common::Error error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
    if (compressor) error.AddSuberror(compressor->GetError());
    return error;
  }

  if (setter) setter.Add(target->GetWriteCount());
  const unsigned char idByte = static_cast<unsigned char>(id);
  if (!writer_cpp::WriteBlock(target, &idByte, 1)) {
    TidyCompressor(std::move(compressor));
    return writer_cpp::WriteFailure(COMMON_LOCATION, writer_cpp::TakeTargetError(target));
  }
  out = std::make_unique<FileWriter2>(this, std::move(compressor), target, usurer, id);
  return Common::Error();
}

Common::Error WriterImpl::Flush(bool) {
  if (m_target && m_target->IsErrorPending()) return writer_cpp::WriteFailure(COMMON_LOCATION, m_target->GetError());
  return Common::Error();
}

void WriterImpl::TidyCompressor(std::unique_ptr<Compressor> compressor) noexcept {
  try {
    m_compressors.ReleaseCompressor(std::move(compressor));
  } catch (const std::bad_alloc&) {
    // A chunk's destructor gives it back, often while memory that ran out
    // unwinds the reader: one the cache has no room to keep is freed, and
    // the next chunk makes its own.
  }
}

// --- FileWriter2 ----------------------------------------------------------------------

FileWriter2::FileWriter2(WriterImpl* owner, std::unique_ptr<Compressor> compressor, FileWriter* target,
                         BufferUsurer* usurer, char id)
    : m_owner(owner), m_compressor(std::move(compressor)), m_target(target), m_usurer(usurer) {
  const unsigned char idByte = static_cast<unsigned char>(id);
  if (m_compressor && m_compressor->GetType() == ZlibStrategy::kRawDeflate) m_crc = Common::Crc32(&idByte, 1, 0);
  if (m_compressor)
    m_compressor->SetUrgency(
        [](const void* self) noexcept { return static_cast<const FileWriter2*>(self)->IsBeingWritten(); }, this);
}

bool FileWriter2::IsBeingWritten() const noexcept {
  return m_target != nullptr && m_target->IsBeingWritten();
}

FileWriter2::~FileWriter2() {
  // The chunk's result was the producer's to read; ending it here keeps the
  // framing whole for the chunks that follow. Memory that runs out on the
  // way fails the chunk's target, whose writer the backup hears, not the
  // process, as a throw out of a destructor would.
  try {
    // A stream that could not be ended here (its compressor's last output,
    // its checksum) is a cut chunk that nobody asked about: the producer of
    // a per-file stream never closes it. Its target fails with it, so that
    // the writer over the target says so instead of framing the cut stream
    // as a whole chunk. A failure met before, while the producer wrote, was
    // the producer's to see and tell.
    const bool unasked = !m_closed && m_failure.IsSuccess();
    // The cause itself, past this writer's wrappers: the target's own
    // failure is told as it would have been had it stayed there.
    Common::Error closed = Close();
    while (closed.GetCode() == File::kWriteError && closed.GetSuberror().Failed()) closed = closed.GetSuberror();
    if (unasked && closed.Failed() && !m_target->IsErrorPending()) m_target->SetError(closed);
  } catch (const std::bad_alloc&) {
    m_target->SetError(Common::OutOfMemoryError());
  }
  if (m_compressor) m_compressor->SetUrgency(nullptr, nullptr);
  try {
    if (m_owner) m_owner->TidyCompressor(std::move(m_compressor));
  } catch (const std::bad_alloc&) {
  }
}

std::unique_ptr<file_backup_raw_data_factory::raw_data> FileWriter2::CreateRawData(std::uint64_t size) {
  if (m_usurer) return m_usurer->Credit(this, static_cast<unsigned long>(size));
  return m_target->CreateRawData(size);
}

void FileWriter2::TidyRawData(std::unique_ptr<raw_data> data) {
  if (!data) return;
  if (m_usurer) {
    m_usurer->Debit(data);
  } else {
    m_target->TidyRawData(std::move(data));
  }
}

void FileWriter2::Fail(const Common::Error& error) {
  if (m_failure.IsSuccess()) m_failure = error;
  SetError(error);
}

Common::Error FileWriter2::Held() const { return IsErrorPending() ? PeekError() : m_failure; }

void FileWriter2::Write(std::unique_ptr<raw_data> data) {
  if (data && data->length > 0 && m_failure.IsSuccess() && !m_closed) {
    if (!data->Fits()) {
      Fail(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    } else {
      if (m_compressor->GetType() == ZlibStrategy::kRawDeflate)
        m_crc = Common::Crc32(data->Data(), data->length, m_crc);
      DeflateToTarget(data->Data(), static_cast<unsigned long>(data->length), kNoFlush);
    }
  }
  TidyRawData(std::move(data));
}

void FileWriter2::DeflateToTarget(const unsigned char* data, unsigned long size, unsigned int flush) {
  if (m_failure.Failed()) return;
  const unsigned char* out = nullptr;
  unsigned long outSize = 0;
  m_compressor->Compress(data, size, out, outSize, flush);
  if (m_compressor->IsErrorPending()) {
    Fail(m_compressor->GetError());
    return;
  }
  if (outSize == 0) return;
  if (!writer_cpp::WriteBlocks(m_target, out, outSize)) Fail(writer_cpp::TakeTargetError(m_target));
}

Common::Error FileWriter2::Close() {
  if (m_closed) return Held();
  m_closed = true;
  const bool checked = m_compressor->GetType() == ZlibStrategy::kRawDeflate;
  if (checked && m_failure.IsSuccess() && FinishWithChecksum()) {
    const Common::Error closed = m_target->Close();
    if (closed.Failed() && m_failure.IsSuccess()) Fail(writer_cpp::WriteFailure(COMMON_LOCATION, closed));
    return Held();
  }
  DeflateToTarget(nullptr, 0, kFinish);
  if (checked) {
    // The checksum goes out even after a failure, so the chunk keeps its
    // length; a failure to write it is the one reported.
    unsigned char crc[4];
    Common::StoreLE32(crc, m_crc);
    if (!writer_cpp::WriteBlock(m_target, crc, sizeof crc)) {
      const Common::Error error = writer_cpp::TakeTargetError(m_target);
      m_failure = error;
      SetError(error);
    }
  }
  const Common::Error closed = m_target->Close();
  if (closed.Failed() && m_failure.IsSuccess()) Fail(writer_cpp::WriteFailure(COMMON_LOCATION, closed));
  return Held();
}

bool FileWriter2::FinishWithChecksum() {
  const unsigned char* out = nullptr;
  unsigned long outSize = 0;
  m_compressor->Compress(nullptr, 0, out, outSize, kFinish);
  if (m_compressor->IsErrorPending()) {
    // The stream's end is lost; the checksum still goes out after it.
    Fail(m_compressor->GetError());
    return false;
  }
  // The stream's end and the checksum in one block: most chunks are a few
  // bytes, and each block costs a hand-over and a write.
  if (outSize > writer_cpp::kLargestBlock) {
    const unsigned long head = outSize - writer_cpp::kLargestBlock;
    if (!writer_cpp::WriteBlocks(m_target, out, head)) {
      Fail(writer_cpp::TakeTargetError(m_target));
      return true;
    }
    out += head;
    outSize -= head;
  }
  std::unique_ptr<raw_data> block = m_target->CreateRawData(outSize + 4);
  if (!block || !block->Fits() || block->length < outSize + 4) {
    Fail(writer_cpp::TakeTargetError(m_target));
    return true;
  }
  block->length = outSize + 4;
  if (outSize != 0) std::memcpy(block->Data(), out, outSize);
  Common::StoreLE32(block->Data() + outSize, m_crc);
  m_target->Write(std::move(block));
  if (m_target->IsErrorPending()) Fail(writer_cpp::TakeTargetError(m_target));
  return true;
}

long long FileWriter2::GetWriteCount() const { return m_target->GetWriteCount(); }

// --- RawFileWriter ------------------------------------------------------------------------

void RawFileWriter::Write(std::unique_ptr<raw_data> data) {
  if (!data || data->length == 0 || IsErrorPending()) return;
  if (!m_file || !data->Fits()) {
    SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return;
  }
  const unsigned char* bytes = data->Data();
  std::uint64_t left = data->length;
  while (left > 0) {
    const unsigned long piece = static_cast<unsigned long>(std::min<std::uint64_t>(left, 1u << 30));
    unsigned long done = 0;
    m_file->Write(bytes, piece, done);
    m_count += static_cast<long long>(done);
    if (m_file->IsErrorPending()) {
      SetError(writer_cpp::WriteFailure(COMMON_LOCATION, m_file->GetError()));
      return;
    }
    if (done < piece) {
      SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      return;
    }
    bytes += done;
    left -= done;
  }
}

}  // namespace Archive
