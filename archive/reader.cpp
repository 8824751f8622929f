#include "archive/reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "archive/errors.h"
#include "archive/read_cache.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace reader_cpp { namespace {

std::uint32_t IdCrc(char id) noexcept {
  const auto byte = static_cast<unsigned char>(id);
  return Common::Crc32(&byte, 1, 0);
}

constexpr const char* kNoZlibMessage = nullptr;

Common::Error FileError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

Common::Error Wrapped(unsigned long long location, unsigned int code, const Common::Error& cause) {
  return WrapError(location, code, File::ErrorText(code), cause);
}

// The two bytes after an 'm' id start a zlib stream: deflate, a window the
// format allows, the header check, and no preset dictionary. Anything else
// is the fast compressor's empty chunk, which writes no stream at all.
bool StartsZlibStream(const unsigned char* h) noexcept {
  const unsigned int cmf = h[0];
  const unsigned int flg = h[1];
  return (cmf & 0x0Fu) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20u) == 0;
}

} }  // namespace reader_cpp

Common::Error ChunkDamage(CachedFile& cache, long long start, std::string_view reason) {
  return DamageAt(COMMON_LOCATION, cache, start, "chunk", reason);
}

// --- Reader ----------------------------------------------------------------------

Reader::~Reader() = default;

// --- ReaderImpl ----------------------------------------------------------------

ReaderImpl::ReaderImpl(CachedFile* cache, long long position) : m_cache(cache), m_position(position) {}

ReaderImpl::~ReaderImpl() {
  if (m_current) m_current->Detach();
}

void ReaderImpl::IOCTL(ioctl_argument& request) {
  m_cache->IOCTL(request);
  Common::Error error = m_cache->GetError();
  if (error.Failed()) SetError(std::move(error));
}

void ReaderImpl::Seek(const ComplexOffset& offset) {
  m_position = offset.first;
  m_cache->Next(m_position);
}

const unsigned char* ReaderImpl::Read(unsigned long& available) {
  available = 0;
  const unsigned char* p = m_cache->Read(m_position, available);
  // Bytes handed out are consumed even when a failure came with them: the
  // chunk stream inflates them, and reading them again would feed the
  // inflater the same input twice.
  if (p && available != 0) m_position += static_cast<long long>(available);
  SetError(m_cache->GetError());
  return p;
}

void ReaderImpl::Read(void* buffer, unsigned long length, unsigned long& got) {
  got = 0;
  if (IsErrorPending()) return;
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < length) {
    unsigned long available = 0;
    const unsigned char* p = m_cache->Read(m_position, available);
    if (!p || available == 0) break;
    const unsigned long n = std::min(available, length - got);
    std::memcpy(out + got, p, n);
    m_position += static_cast<long long>(n);
    got += n;
    if (m_cache->IsErrorPending()) break;
  }
  if (got != length && m_cache->IsErrorPending())
    SetError(reader_cpp::Wrapped(COMMON_LOCATION, File::kReadError, m_cache->GetError()));
}

void ReaderImpl::Read(void* buffer, unsigned long length) {
  unsigned long got = 0;
  Read(buffer, length, got);
  if (!IsErrorPending() && got < length) SetError(reader_cpp::FileError(COMMON_LOCATION, File::kEof));
}

void ReaderImpl::CloseStream() {
  ChunkReader* stream = m_current;
  if (!stream) return;
  m_current = nullptr;
  stream->Close();
  if (stream->IsErrorPending()) SetError(reader_cpp::Wrapped(COMMON_LOCATION, File::kReadError, stream->GetError()));
}

void ReaderImpl::AbandonStream() noexcept {
  if (!m_current) return;
  m_current->Detach();
  m_current = nullptr;
}

void ReaderImpl::Abandon(std::unique_ptr<ri_file>& chunk) {
  if (chunk && m_current != nullptr && static_cast<ri_file*>(m_current) == chunk.get()) AbandonStream();
  chunk.reset();
}

ri_file* ReaderImpl::NextChunk(char& id) {
  if (m_current) CloseStream();
  if (IsErrorPending()) return nullptr;
  unsigned char byte = 0;
  Read(&byte, 1);
  if (IsErrorPending()) return nullptr;
  id = static_cast<char>(byte);
  ChunkReader* stream = nullptr;
  try {
    stream = new ChunkReader(this, ZlibStrategy::GetStreamTypeByChunkId(id), id);
  } catch (const std::bad_alloc&) {
    SetError(reader_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory));
    return nullptr;
  }
  m_current = stream;
  return stream;
}

std::unique_ptr<Reader> CreateReader(CachedFile* cache, long long position) {
  return std::make_unique<ReaderImpl>(cache, position);
}

// --- ChunkReader -----------------------------------------------------------------

ChunkReader::ChunkReader(ReaderImpl* owner, ZlibStrategy::StreamType type, char id)
    : m_start(owner->GetPos().first), m_crc(reader_cpp::IdCrc(id)), m_owner(owner), m_type(type), m_id(id) {
  m_decompressor = owner->Decompressors().AllocateDecompressor(type);
  if (m_decompressor->Bad()) Broken(m_decompressor->GetError());
  // A buffer a closed stream gave back, or none: the resize below makes one.
  owner->Buffers().Take(m_output);
  m_output.resize(kOutputBytes);
  if (m_type != ZlibStrategy::kZlibBlockData || IsErrorPending()) return;

  unsigned char head[2] = {};
  unsigned long got = 0;
  owner->Read(head, sizeof head, got);
  if (owner->IsErrorPending()) {
    Broken(reader_cpp::Wrapped(COMMON_LOCATION, File::kReadError, owner->GetError()));
    return;
  }
  owner->Seek(ComplexOffset(m_start, 0));
  if (got < sizeof head || !reader_cpp::StartsZlibStream(head)) {
    m_emptyFast = true;
    m_finished = true;
    m_size = 0;
  }
}

ChunkReader::~ChunkReader() {
  if (m_owner) {
    if (m_owner->CurrentStream() == this) m_owner->CloseStream();
    else if (!m_closed) Close();
  }
  Unpin();
  if (m_owner) {
    try {
      // A vector without storage is not worth keeping.
      if (m_output.capacity() != 0) m_owner->Buffers().Give(std::move(m_output));
      m_output.clear();
      // Only an inflate stream that a reset mends goes back: one that could
      // not even be set up would fail every chunk it served.
      if (m_decompressor) m_decompressor->Reset();
      if (m_decompressor && !m_decompressor->Bad())
        m_owner->Decompressors().ReleaseDecompressor(std::move(m_decompressor));
    } catch (const std::bad_alloc&) {
      // A pool that cannot grow does without this buffer or inflate stream.
    }
    m_owner->Forget(this);
  }
}

void ChunkReader::Detach() noexcept {
  Unpin();
  m_owner = nullptr;
  m_closed = true;
  m_rawCurrent = m_rawEnd = nullptr;
}

void ChunkReader::Unpin() noexcept {
  if (m_pin < 0) return;
  if (m_owner) m_owner->Cache()->Unpin(m_pin);
  m_pin = -1;
}

bool ChunkReader::Usable() {
  if (IsErrorPending()) return false;
  if (m_closed || !m_owner) {
    SetError(reader_cpp::FileError(COMMON_LOCATION, File::kInvalidUsage));
    return false;
  }
  return true;
}

void ChunkReader::Broken(const Common::Error& error) {
  SetError(error);
  if (m_failure.IsSuccess()) m_failure = error;
  // What the failing step inflated is not delivered: its chunk cannot be
  // checked.
  m_outCurrent = m_outEnd;
}

void ChunkReader::Damaged(const Common::Error& error) {
  SetError(error);
  m_finished = true;
  m_outCurrent = m_outEnd;
}

void ChunkReader::RawDataOverflow() {
  Unpin();
  unsigned long count = 0;
  const unsigned char* p = m_owner->Read(count);
  if (p && count != 0) {
    // The bytes are used; an error that came with them shows at the next
    // refill.
    m_owner->ClearError();
    m_pin = m_owner->Cache()->Pin(p);
    m_rawCurrent = p;
    m_rawEnd = p + count;
    return;
  }
  m_rawCurrent = m_rawEnd = nullptr;
  if (!m_owner->IsErrorPending()) Broken(reader_cpp::FileError(COMMON_LOCATION, File::kEof));
  else Broken(reader_cpp::Wrapped(COMMON_LOCATION, File::kReadError, m_owner->GetError()));
}

void ChunkReader::Overflow() {
  if (m_rawCurrent == m_rawEnd) {
    RawDataOverflow();
    if (IsErrorPending()) {
      m_finished = true;
      return;
    }
  }
  auto* buffer = reinterpret_cast<unsigned char*>(m_output.data());
  const auto available = static_cast<unsigned int>(m_rawEnd - m_rawCurrent);
  unsigned int consumed = 0;
  unsigned int produced = 0;
  ++m_inflateCalls;
  const int result = m_decompressor->Decompress(m_rawCurrent, available, consumed, buffer,
                                                static_cast<unsigned int>(kOutputBytes), produced);
  if (result < 0) {
    // Memory that ran out is no damage of the chunk.
    Broken(result == Z_MEM_ERROR ? m_decompressor->GetError() : StreamDamage(m_decompressor->GetError()));
    return;
  }
  m_outCurrent = buffer;
  m_outEnd = buffer + produced;
  if (m_type == ZlibStrategy::kRawDeflate) m_crc = Common::Crc32(buffer, produced, m_crc);
  m_produced += produced;
  m_consumed += consumed;
  m_rawCurrent += consumed;
  if (result == Z_STREAM_END) {
    // The bytes the inflater took past the stream's end are the checksum's
    // or the next chunk's.
    m_consumed -= m_decompressor->Overread();
    EndOfStream(produced);
    return;
  }
  // zlib answers "need dictionary" to every call for a wrapped stream that
  // asks for one (the archive never uses a preset dictionary), and a call
  // that neither takes nor gives a byte would be made again and again: both
  // are damage, not progress.
  if (result == Z_NEED_DICT) {
    Broken(StreamDamage(ZlibError(COMMON_LOCATION, TEXT_ARCHIVE_ZLIB_NEEDS_DICTIONARY, Z_NEED_DICT)));
  } else if (result != Z_OK || (consumed == 0 && produced == 0)) {
    Broken(StreamDamage(ZlibError(COMMON_LOCATION, reader_cpp::kNoZlibMessage, result)));
  } else {
    return;
  }
  m_finished = true;
}

void ChunkReader::EndOfStream(unsigned int produced) {
  m_finished = true;
  Unpin();
  m_rawCurrent = m_rawEnd = nullptr;
  m_owner->Seek(ComplexOffset(m_start + m_consumed, 0));
  if (m_owner->IsErrorPending()) {
    Broken(reader_cpp::Wrapped(COMMON_LOCATION, File::kSeekError, m_owner->GetError()));
  } else if (m_type == ZlibStrategy::kRawDeflate) {
    ReadCheckSum();
  }
  if (!IsErrorPending() && m_size < 0) m_size = m_position + produced;
}

void ChunkReader::ReadCheckSum() {
  unsigned char stored[4] = {};
  m_owner->Read(stored, sizeof stored);
  if (m_owner->IsErrorPending()) {
    Broken(reader_cpp::Wrapped(COMMON_LOCATION, File::kReadError, m_owner->GetError()));
  } else if (const std::uint32_t value = Common::LoadLE32(stored); value != m_crc) {
    // Chunks written since the checksum took in the id byte carry the CRC
    // of the id and the content; older ones that of the content alone,
    // which is the running CRC without the id's share (CRC-32 is linear:
    // crc(id . content) = crc(content) ^ combine(crc(id), 0, length)).
    // A changed id matches neither (a new chunk's id is covered; an older
    // chunk's never was).
    const std::uint32_t alone = m_crc ^ Common::Crc32Combine(reader_cpp::IdCrc(m_id), 0, m_produced);
    if (value != alone) Damaged(ChecksumDamage(value, m_crc));
  }
}

Common::Error ChunkReader::StreamDamage(const Common::Error& cause) {
  Common::Error error = ChunkDamage(*m_owner->Cache(), m_start - 1, "its compressed stream does not decode");
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

Common::Error ChunkReader::ChecksumDamage(std::uint32_t stored, std::uint32_t computed) {
  char reason[96];
  std::snprintf(reason, sizeof reason, "stored CRC-32 0x%08x, computed 0x%08x", stored, computed);
  return ChunkDamage(*m_owner->Cache(), m_start - 1, reason);
}

void ChunkReader::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (!Usable()) return;
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned long copied = 0;
  while (!IsErrorPending() && copied < size) {
    if (m_outCurrent == m_outEnd) {
      if (m_finished) break;
      Overflow();
      continue;
    }
    const unsigned long n = std::min(static_cast<unsigned long>(m_outEnd - m_outCurrent), size - copied);
    std::memcpy(out + copied, m_outCurrent, n);
    m_outCurrent += n;
    m_position += static_cast<long long>(n);
    copied += n;
  }
  done = copied;
  if (copied > 0 && PeekError().GetCode() == File::kEof) {
    // A cut stream delivers what it has; only a read that delivers nothing
    // reports the end.
    ClearError();
  } else if (copied == 0 && size > 0 && m_failure.Failed() && !IsErrorPending()) {
    SetError(m_failure);
  }
}

void ChunkReader::FinishStream() {
  while (!IsErrorPending()) {
    if (m_outCurrent == m_outEnd) {
      if (m_finished) break;
      Overflow();
      continue;
    }
    m_position += m_outEnd - m_outCurrent;
    m_outCurrent = m_outEnd;
  }
}

long long ChunkReader::SeekRel(long long distance) {
  if (!Usable()) return -1;
  if (distance < 0) return Seek(m_position + distance);
  while (!IsErrorPending() && distance != 0) {
    if (m_outCurrent == m_outEnd) {
      if (m_finished) break;
      Overflow();
      continue;
    }
    const long long n = std::min<long long>(m_outEnd - m_outCurrent, distance);
    m_outCurrent += n;
    m_position += n;
    distance -= n;
  }
  if (PeekError().GetCode() == File::kEof) ClearError();
  return IsErrorPending() ? -1 : m_position;
}

long long ChunkReader::Seek(long long position) {
  if (!Usable()) return -1;
  if (position < 0) {
    SetError(reader_cpp::FileError(COMMON_LOCATION, File::kSeekError));
    return -1;
  }
  if (position >= m_position) return SeekRel(position - m_position);
  const long long back = m_position - position;
  const auto* start = reinterpret_cast<const unsigned char*>(m_output.data());
  if (m_outCurrent && back <= m_outCurrent - start) {
    m_outCurrent -= back;
    m_position = position;
    return position;
  }
  if (Rewind() < 0) return -1;
  return SeekRel(position);
}

long long ChunkReader::Rewind() {
  if (!Usable()) return -1;
  Unpin();
  m_owner->Seek(ComplexOffset(m_start, 0));
  if (m_owner->IsErrorPending()) {
    Broken(reader_cpp::Wrapped(COMMON_LOCATION, File::kSeekError, m_owner->GetError()));
    return -1;
  }
  m_consumed = 0;
  m_position = 0;
  m_crc = reader_cpp::IdCrc(m_id);
  m_produced = 0;
  m_finished = m_emptyFast;
  m_rawCurrent = m_rawEnd = nullptr;
  m_outCurrent = m_outEnd = nullptr;
  if (m_emptyFast) return 0;
  m_decompressor->Reset();
  if (m_decompressor->Bad()) {
    Broken(m_decompressor->GetError());
    return -1;
  }
  return 0;
}

long long ChunkReader::Size() {
  if (m_size >= 0) return m_size;
  if (!Usable()) return 0;
  const long long position = m_position;
  FinishStream();
  if (!IsErrorPending() && m_failure.Failed()) SetError(m_failure);
  if (IsErrorPending()) return 0;
  const long long size = m_position;
  Seek(position);
  return IsErrorPending() ? 0 : size;
}

long long ChunkReader::SeekEnd(long long distance) {
  if (!Usable()) return -1;
  const long long size = Size();
  if (IsErrorPending()) return -1;
  long long target = 0;
  if (__builtin_add_overflow(size, distance, &target)) target = LLONG_MAX;
  if (target < 0) {
    SetError(reader_cpp::FileError(COMMON_LOCATION, File::kEof));
    return -1;
  }
  return Seek(target);
}

void ChunkReader::Close() {
  if (m_closed || !m_owner) return;
  if (!IsErrorPending()) {
    if (!m_finished) FinishStream();
    // A stream that failed has no end to stand behind, also once its
    // error was taken (a cut stream's reads delivered what there was).
    if (!IsErrorPending() && m_failure.Failed()) SetError(m_failure);
    if (!IsErrorPending()) {
      const long long trailer = m_type == ZlibStrategy::kRawDeflate && !m_emptyFast ? 4 : 0;
      m_owner->Seek(ComplexOffset(m_start + m_consumed + trailer, 0));
    }
  }
  Unpin();
  m_closed = true;
}

}  // namespace Archive
