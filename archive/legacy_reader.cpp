#include "archive/legacy_reader.h"

#include <algorithm>
#include <cstring>

#include "archive/errors.h"
#include "common/endian.h"
#include "file/file_error.h"

namespace Archive {

namespace legacy_reader_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

} }  // namespace legacy_reader_cpp

QM91CachedFile::QM91CachedFile(ri_file* source, Mutex* lock) : CachedFile(source, lock) {}
QM91CachedFile::~QM91CachedFile() = default;

std::unique_ptr<Reader> QM91CachedFile::CreateStream(const ComplexOffset& offset) {
  return CreateQM91Reader(this, offset);
}

std::unique_ptr<Reader> CreateQM91Reader(CachedFile* cache, const ComplexOffset& offset) {
  return std::make_unique<Legacy::QM91Reader>(cache, offset);
}

namespace Legacy {

// ---------------------------------------------------------------------------
// Unpacker

Unpacker::Unpacker(CachedFile* cache)
    : m_cache(cache),
      m_windowBytes(new unsigned char[kWindowBytes]),
      m_input(new unsigned char[kInputBytes]) {}

Unpacker::~Unpacker() { InvalidateZStream(); }

void Unpacker::TryToInitZStream() {
  m_endOfRun = false;
  if (m_streamReady) return;
  std::memset(&m_stream, 0, sizeof m_stream);
  if (inflateInit2(&m_stream, -15) != Z_OK) {
    SetError(legacy_reader_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
    return;
  }
  m_streamReady = true;
}

void Unpacker::InvalidateZStream() {
  m_endOfRun = false;
  if (!m_streamReady) return;
  inflateEnd(&m_stream);
  m_streamReady = false;
}

void Unpacker::AdjustWithPos(ComplexOffset& p) {
  if (p.first == m_originRun && p.first != m_window.first && p.second >= m_originSkip)
    p = ComplexOffset(m_window.first, p.second - m_originSkip);
  if (m_restart || p.first != m_window.first || p < m_window) {
    m_restart = false;
    m_window = ComplexOffset(p.first, 0);
    m_count = 0;
    m_consumed = 0;
    m_originRun = p.first;
    m_originSkip = 0;
    InvalidateZStream();
  }
  if (p.second < 0) return;  // before any run: nothing there
  for (;;) {
    if (IsErrorPending()) return;
    if (m_window.second <= p.second && p.second - m_window.second < static_cast<long long>(m_count)) return;
    if (m_endOfRun) {
      const long long runBytes = m_window.second + static_cast<long long>(m_count);
      p.first += m_consumed;
      m_window.first += m_consumed;
      p.second -= runBytes;
      m_originSkip += runBytes;
      m_window.second = 0;
      m_count = 0;
      m_consumed = 0;
      InvalidateZStream();
      continue;
    }
    TryToInitZStream();
    if (IsErrorPending()) return;
    unsigned long available = 0;
    const unsigned char* bytes = m_cache->Read(m_window.first + m_consumed, available);
    Common::Error error = m_cache->GetError();
    if (error.Failed()) {
      SetError(std::move(error));
      m_restart = true;
      return;
    }
    if (!bytes || available == 0) return;
    const unsigned long take = std::min<unsigned long>(available, kInputBytes);
    std::memcpy(m_input.get(), bytes, take);
    m_stream.next_in = m_input.get();
    m_stream.avail_in = static_cast<uInt>(take);
    m_stream.next_out = m_windowBytes.get();
    m_stream.avail_out = static_cast<uInt>(kWindowBytes);
    const int result = inflate(&m_stream, Z_NO_FLUSH);
    if (result < 0 || result == Z_NEED_DICT) {
      SetError(Damage(COMMON_LOCATION, "older data stream", DamageReason("it does not inflate (zlib %d)", result)));
      // The inflate state is spent: whatever is asked next starts afresh.
      InvalidateZStream();
      m_count = 0;
      m_restart = true;
      return;
    }
    m_consumed += static_cast<long long>(take - m_stream.avail_in);
    m_window.second += static_cast<long long>(m_count);
    m_count = static_cast<unsigned long>(kWindowBytes - m_stream.avail_out);
    if (result == Z_STREAM_END) m_endOfRun = true;
  }
}

void Unpacker::UnpackDataFromPos(const ComplexOffset& position, const unsigned char*& data, unsigned long wanted,
                                 unsigned long& available) {
  available = 0;
  data = nullptr;
  if (wanted == 0) return;
  ComplexOffset p = position;
  AdjustWithPos(p);
  if (m_count == 0 || p.first != m_window.first || p.second < m_window.second ||
      p.second - m_window.second >= static_cast<long long>(m_count))
    return;
  const unsigned long at = static_cast<unsigned long>(p.second - m_window.second);
  data = m_windowBytes.get() + at;
  available = std::min<unsigned long>(m_count - at, wanted);
}

// ---------------------------------------------------------------------------
// UnpackedDataReader

void UnpackedDataReader::Read(void* buffer, unsigned long size, unsigned long& count) {
  count = 0;
  if (!buffer || IsErrorPending() || m_unpacker.IsErrorPending()) return;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (count < size) {
    const unsigned char* data = nullptr;
    unsigned long got = 0;
    m_unpacker.UnpackDataFromPos(m_cursor, data, size - count, got);
    if (m_unpacker.IsErrorPending()) {
      SetError(m_unpacker.GetError());
      return;
    }
    if (got == 0) return;
    std::memcpy(out + count, data, got);
    m_cursor.second += static_cast<long long>(got);
    count += got;
  }
}

void UnpackedDataReader::Read(void* buffer, unsigned long size) {
  unsigned long count = 0;
  Read(buffer, size, count);
  if (count < size && !IsErrorPending()) SetError(legacy_reader_cpp::FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

// ---------------------------------------------------------------------------
// QM91ChunkReader

QM91ChunkReader::QM91ChunkReader(UnpackedDataReader* data, unsigned char marker)
    : m_data(data), m_marker(marker), m_governing(marker), m_chunkStart(data->GetCursor()) {}

QM91ChunkReader::~QM91ChunkReader() = default;

void QM91ChunkReader::Read(void* buffer, unsigned long size, unsigned long& count) {
  count = 0;
  if (m_end) return;
  if ((m_governing & 0x10) && m_blockLength && m_blockRead == m_blockLength) return;
  const Common::Error before = PeekError();
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned long delivered = 0;
  if (!m_data->IsErrorPending()) {
    while (!IsErrorPending() && !m_data->IsErrorPending() && delivered < size && !m_end) {
      const bool blockDone = m_blockLength == 0 || m_blockRead == m_blockLength;
      if (m_started && blockDone) {
        const ComplexOffset at = m_data->GetCursor();
        unsigned char byte = 0;
        m_data->Read(&byte, 1);
        if (m_data->IsErrorPending()) break;
        if (byte & 0x08) {
          m_end = true;
          m_data->Seek(at);
          break;
        }
        m_governing = byte;
      }
      if (blockDone) {
        const unsigned int width = (m_governing & 0x03) + 1u;
        unsigned char bytes[4] = {};
        m_data->Read(bytes, width);
        if (m_data->IsErrorPending()) break;
        const unsigned long long length = Common::LoadLE(bytes, width);
        if (length == 0) {
          m_end = true;
          break;
        }
        m_blockLength = length;
        m_blockRead = 0;
      }
      while (delivered < size && m_blockRead < m_blockLength) {
        const unsigned long want =
            static_cast<unsigned long>(std::min<unsigned long long>(size - delivered, m_blockLength - m_blockRead));
        unsigned long got = 0;
        m_data->Read(out + delivered, want, got);
        if (got == 0) {
          // The data reader's failure goes with the damage into this chunk,
          // so that the reader can go on at another position.
          SetError(Damage(COMMON_LOCATION, "older data stream",
                          DamageReason("it ends %llu bytes into a block of %llu", m_blockRead, m_blockLength),
                          m_data->GetError()));
          break;
        }
        delivered += got;
        m_blockRead += got;
      }
      if (IsErrorPending()) break;
      m_started = true;
      if ((m_governing & 0x10) && m_blockRead == m_blockLength) {
        m_end = true;
        break;
      }
    }
  }
  count = delivered;
  m_position += static_cast<long long>(delivered);
  if (!IsErrorPending()) {
    Common::Error moved = m_data->GetError();
    if (moved.Failed()) SetError(std::move(moved));
  }
  if (PeekError().GetCode() == File::kEof) {
    m_end = true;
    SetError(before);
  }
}

void QM91ChunkReader::SetInitialPosition() {
  m_blockLength = 0;
  m_blockRead = 0;
  m_started = false;
  m_end = false;
  m_governing = m_marker;
  m_position = 0;
  m_data->Seek(m_chunkStart);
}

void QM91ChunkReader::ShiftPosition(long long bytes) {
  if (IsErrorPending() || bytes <= 0) return;
  if (m_skip.empty()) m_skip.resize(kSkipBytes);
  while (bytes > 0 && !IsErrorPending() && !m_end) {
    unsigned long got = 0;
    Read(m_skip.data(), static_cast<unsigned long>(std::min<long long>(bytes, kSkipBytes)), got);
    if (got == 0) break;
    bytes -= static_cast<long long>(got);
  }
}

// Positions count data bytes, so a seek lands where reading that many bytes
// from the start would.
long long QM91ChunkReader::Seek(long long position) {
  if (position < 0) {
    SetError(legacy_reader_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
    return -1;
  }
  if (position < m_position) SetInitialPosition();
  ShiftPosition(position - m_position);
  return m_position;
}

long long QM91ChunkReader::SeekRel(long long distance) { return Seek(WrappingAdd(m_position, distance)); }

long long QM91ChunkReader::SeekEnd(long long) {
  SetError(legacy_reader_cpp::FileError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  return -1;
}

// ---------------------------------------------------------------------------
// ProxyChunkReader

ProxyChunkReader::~ProxyChunkReader() = default;

std::shared_ptr<QM91ChunkReader> ProxyChunkReader::Take() {
  std::shared_ptr<QM91ChunkReader> chunk = m_chunk.lock();
  if (!chunk) SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage));
  return chunk;
}

void ProxyChunkReader::Settle(QM91ChunkReader& chunk) { SetError(chunk.GetError()); }

template <class Call>
long long ProxyChunkReader::Forward(Call call) {
  auto chunk = Take();
  if (!chunk) return -1;
  const long long r = call(*chunk);
  Settle(*chunk);
  return r;
}

void ProxyChunkReader::Read(void* buffer, unsigned long size, unsigned long& count) {
  count = 0;
  if (auto chunk = Take()) {
    chunk->Read(buffer, size, count);
    Settle(*chunk);
  }
}
long long ProxyChunkReader::Size() {
  return Forward([&](QM91ChunkReader& chunk) { return chunk.Size(); });
}
long long ProxyChunkReader::Seek(long long position) {
  return Forward([&](QM91ChunkReader& chunk) { return chunk.Seek(position); });
}
long long ProxyChunkReader::SeekRel(long long distance) {
  return Forward([&](QM91ChunkReader& chunk) { return chunk.SeekRel(distance); });
}
long long ProxyChunkReader::SeekEnd(long long distance) {
  return Forward([&](QM91ChunkReader& chunk) { return chunk.SeekEnd(distance); });
}
long long ProxyChunkReader::Rewind() {
  return Forward([&](QM91ChunkReader& chunk) { return chunk.Rewind(); });
}
void ProxyChunkReader::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  if (auto chunk = Take()) {
    chunk->IOCTL(request);
    Settle(*chunk);
  }
}

// ---------------------------------------------------------------------------
// QM91Reader

QM91Reader::QM91Reader(CachedFile* cache, const ComplexOffset& offset)
    : m_data(std::make_unique<UnpackedDataReader>(cache)) {
  m_data->Seek(offset);
}

QM91Reader::~QM91Reader() = default;

// The sequence ends at the end of the data, at a byte that is no marker and
// at the id 'i'; damage on the way is kept in the reader, so that a damaged
// run does not pass for the end of the chunks.
void QM91Reader::KeepDataError() {
  Common::Error error = m_data->GetError();
  if (error.Failed() && error.GetCode() != File::kEof) SetErrorIfNone(error);
}

ri_file* QM91Reader::NextChunk(char& id) {
  if (!m_data) return nullptr;
  if (m_data->IsErrorPending()) {
    KeepDataError();
    return nullptr;
  }
  if (m_chunk) {
    unsigned char scratch[1024];
    while (!m_chunk->IsErrorPending() && !m_chunk->IsEofAchieved()) {
      unsigned long got = 0;
      m_chunk->Read(scratch, sizeof scratch, got);
      if (m_chunk->IsErrorPending()) {
        Common::Error error = m_chunk->GetError();
        if (error.GetCode() == File::kEof) continue;
        m_chunk.reset();
        SetErrorIfNone(error);
        return nullptr;
      }
      if (got == 0) break;
    }
    m_chunk.reset();
  }
  unsigned char marker = 0;
  m_data->Read(&marker, 1);
  if (m_data->IsErrorPending()) {
    KeepDataError();
    return nullptr;
  }
  if (!(marker & 0x08)) return nullptr;
  unsigned char kind = 0;
  m_data->Read(&kind, 1);
  if (m_data->IsErrorPending()) {
    KeepDataError();
    return nullptr;
  }
  id = static_cast<char>(kind);
  if (kind == 'i') return nullptr;
  m_chunk = std::make_shared<QM91ChunkReader>(m_data.get(), marker);
  return new ProxyChunkReader(m_chunk);
}

ComplexOffset QM91Reader::GetPos() const { return m_data ? m_data->GetCursor() : ComplexOffset(0, 0); }

void QM91Reader::Seek(const ComplexOffset& offset) {
  m_chunk.reset();
  if (m_data) m_data->Seek(offset);
}

}  // namespace Legacy
}  // namespace Archive
