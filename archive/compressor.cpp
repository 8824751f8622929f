#include "archive/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "archive/errors.h"
#include "archive/layout.h"
#include "common/fastzip.h"
#include "common/text_table.h"
#include "common/trace.h"

namespace Archive {

namespace compressor_cpp { namespace {

constexpr unsigned int kScratchSize = 65536;
// zlib set no message of its own.
constexpr const char* kNoMessage = nullptr;
// zlib counts input in 32-bit units; longer input is fed in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;

template <class Object>
class ScopedPoolLock {
 public:
  explicit ScopedPoolLock(Object& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~ScopedPoolLock() { m_mutex.Unlock(); }
  ScopedPoolLock(const ScopedPoolLock&) = delete;
  ScopedPoolLock& operator=(const ScopedPoolLock&) = delete;

 private:
  Object& m_mutex;
};

} }  // namespace compressor_cpp

// --- Compressor ------------------------------------------------------------

Compressor::Compressor(ZlibStrategy::StreamType type, CompressionLevel level) : m_type(type), m_level(level) {
  InitZStream();
}

Compressor::~Compressor() {
  if (m_stream) {
    SetError(COMMON_LOCATION, deflateEnd(m_stream));
    delete m_stream;
  }
  if (IsErrorPending()) Common::Event(Common::kEventWarning, GetError());
}

void Compressor::SetError(unsigned long long location, int result) {
  if (result >= 0) return;
  const char* message = m_stream && m_stream->msg ? m_stream->msg : nullptr;
  SetError(ZlibError(location, message, result));
}

void Compressor::InitZStream() {
  if (IsFastZip()) return;
  if (m_stream) {
    SetError(COMMON_LOCATION, deflateReset(m_stream));
    return;
  }
  m_stream = new (std::nothrow) z_stream_s();
  if (!m_stream) {
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
    return;
  }
  const int result = deflateInit2(m_stream, ZlibLevel(m_level), Z_DEFLATED,
                                  ZlibStrategy::GetWindowBitsByType(m_type), 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    SetError(COMMON_LOCATION, result < 0 ? result : Z_STREAM_ERROR);
    // A stream that never started must not be ended.
    delete m_stream;
    m_stream = nullptr;
  }
}

void Compressor::Reset() {
  ClearError();
  m_pending.Clear();
  InitZStream();
}

void Compressor::Compress(const unsigned char* data, unsigned long size, const unsigned char*& out,
                          unsigned long& outSize, unsigned int flush) {
  out = nullptr;
  outSize = 0;
  m_output.Clear();
  try {
    if (IsFastZip()) {
      m_pending.Append(data, size);
      if (flush == kFinish && !m_pending.Empty()) {
        CompressByFastZip(m_pending.Data(), m_pending.Size());
        m_pending.Clear();
      }
    } else if (!m_stream) {
      // The stream never started; its failure is in the slot already, or
      // was taken and is reported again.
      if (!IsErrorPending()) SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
    } else {
      CompressByZlib(data, size, flush);
    }
  } catch (const std::bad_alloc&) {
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
  }
  if (!IsErrorPending()) {
    out = m_output.Data();
    outSize = static_cast<unsigned long>(m_output.Size());
  }
}

void Compressor::CompressByZlib(const unsigned char* data, unsigned long size, unsigned int flush) {
  if (!m_scratch) m_scratch.reset(new unsigned char[compressor_cpp::kScratchSize]);
  std::size_t left = size;
  do {
    const std::size_t piece = std::min(left, compressor_cpp::kMaxPiece);
    left -= piece;
    // Only the last piece carries the caller's flush mode.
    const int mode = left == 0 ? static_cast<int>(flush) : Z_NO_FLUSH;
    m_stream->next_in = const_cast<Bytef*>(data);
    m_stream->avail_in = static_cast<uInt>(piece);
    data += piece;
    for (;;) {
      m_stream->next_out = m_scratch.get();
      m_stream->avail_out = compressor_cpp::kScratchSize;
      const int result = deflate(m_stream, mode);
      // Z_BUF_ERROR only says that this call could make no progress (the
      // previous one filled the scratch buffer exactly); it is no failure.
      if (result != Z_BUF_ERROR) SetError(COMMON_LOCATION, result);
      const unsigned int made = compressor_cpp::kScratchSize - m_stream->avail_out;
      m_output.Append(m_scratch.get(), made);
      if (m_stream->avail_out != 0) break;
    }
  } while (left != 0);
}

void Compressor::CompressByFastZip(const unsigned char* data, unsigned long size) {
  const unsigned long bound = Common::FastZipCompressorMaxOutputSize(size);
  m_output.Reserve(bound);
  const unsigned long made = Common::FastZipCompressorProcess(data, size, m_output.Data());
  m_output.Resize(made);
}

// --- CompressorCache ---------------------------------------------------------

CompressorCache::CompressorCache(CompressionLevel level) : m_level(level) {}

CompressorCache::~CompressorCache() {
  for (Pool& pool : m_pools) {
    compressor_cpp::ScopedPoolLock<Mutex> guard(pool.mutex);
    pool.idle.clear();
  }
}

CompressorCache::Pool* CompressorCache::PoolOf(ZlibStrategy::StreamType type) noexcept {
  const int index = static_cast<int>(type);
  if (index < 0 || index >= static_cast<int>(m_pools.size())) return nullptr;
  return &m_pools[static_cast<std::size_t>(index)];
}

std::unique_ptr<Compressor> CompressorCache::AllocateCompressor(ZlibStrategy::StreamType type) {
  Pool* pool = PoolOf(type);
  if (pool) {
    compressor_cpp::ScopedPoolLock<Mutex> guard(pool->mutex);
    if (!pool->idle.empty()) {
      std::unique_ptr<Compressor> compressor = std::move(pool->idle.front());
      pool->idle.pop_front();
      compressor->Reset();
      return compressor;
    }
  }
  // Outside the lock: setting up a deflate stream takes a while.
  return std::make_unique<Compressor>(type, m_level);
}

void CompressorCache::ReleaseCompressor(std::unique_ptr<Compressor> compressor) {
  if (!compressor) return;
  Pool* pool = PoolOf(compressor->GetType());
  if (!pool) return;
  compressor_cpp::ScopedPoolLock<Mutex> guard(pool->mutex);
  pool->idle.push_front(std::move(compressor));
}

// --- Decompressor --------------------------------------------------------------

Decompressor::Decompressor(ZlibStrategy::StreamType type) : m_type(type) {
  m_stream = new (std::nothrow) z_stream_s();
  if (!m_stream) {
    m_result = Z_MEM_ERROR;
    return;
  }
  m_result = inflateInit2(m_stream, ZlibStrategy::GetWindowBitsByType(type));
  if (m_result != Z_OK) {
    if (m_result >= 0) m_result = Z_STREAM_ERROR;
    delete m_stream;
    m_stream = nullptr;
  }
}

Decompressor::~Decompressor() {
  if (!m_stream) return;
  const int result = inflateEnd(m_stream);
  if (result < 0) Common::Event(Common::kEventWarning, ZlibError(COMMON_LOCATION, m_stream->msg, result));
  delete m_stream;
}

void Decompressor::Reset() {
  m_result = m_stream ? inflateReset(m_stream) : Z_STREAM_ERROR;
}

int Decompressor::Decompress(const unsigned char* in, unsigned int inSize, unsigned int& consumed,
                             unsigned char* out, unsigned int outSize, unsigned int& produced) {
  if (!m_stream) return m_result = Z_STREAM_ERROR;
  m_stream->next_in = const_cast<Bytef*>(in);
  m_stream->avail_in = inSize;
  m_stream->next_out = out;
  m_stream->avail_out = outSize;
  m_result = inflate(m_stream, Z_NO_FLUSH);
  if (m_result >= 0) {
    consumed = inSize - m_stream->avail_in;
    produced = outSize - m_stream->avail_out;
  }
  return m_result;
}

Common::Error Decompressor::GetError() const {
  if (!Bad()) return Common::Error();
  return ZlibError(COMMON_LOCATION, m_stream ? m_stream->msg : nullptr, m_result);
}

namespace compressor_cpp { namespace {

// The output sinks of DecompressBlock.
struct SizedSink {
  SizedByteArray& out;
  void Clear() { out.Clear(); }
  std::size_t Size() const { return out.Size(); }
  unsigned char* Room(std::size_t room) {
    out.Reserve(out.Size() + room);
    return out.Data() + out.Size();
  }
  void Grow(std::size_t n) { out.Resize(out.Size() + n); }
};

struct VectorSink {
  std::vector<unsigned char>& out;
  std::size_t used = 0;
  void Clear() {
    out.clear();
    used = 0;
  }
  std::size_t Size() const { return used; }
  unsigned char* Room(std::size_t room) {
    out.resize(used + room);
    return out.data() + used;
  }
  void Grow(std::size_t n) {
    used += n;
    out.resize(used);
  }
};

} }  // namespace compressor_cpp

template <class Out>
Common::Error Decompressor::Inflate(const unsigned char* in, std::size_t inSize, Out& out) {
  Common::Error error = InflateInto(in, inSize, out);
  // A block that could not be read whole hands out nothing of it.
  if (error.Failed()) out.Clear();
  return error;
}

template <class Out>
Common::Error Decompressor::InflateInto(const unsigned char* in, std::size_t inSize, Out& out) {
  out.Clear();
  Reset();
  if (Bad()) return GetError();
  m_result = Z_OK;
  try {
    // One byte more than a block may hold: a stream that fills it is longer
    // than any block the archive writes, and no further output is asked for.
    constexpr std::size_t kWindow = kBlockSize + 1;
    while (m_result != Z_STREAM_END) {
      const std::size_t room = kWindow - out.Size();
      unsigned char* target = out.Room(room);
      const unsigned int piece = static_cast<unsigned int>(std::min<std::size_t>(inSize, UINT_MAX));
      unsigned int consumed = 0;
      unsigned int produced = 0;
      Decompress(in, piece, consumed, target, static_cast<unsigned int>(room), produced);
      if (Bad()) return GetError();
      out.Grow(produced);
      in += consumed;
      inSize -= consumed;
      if (out.Size() > kBlockSize) {
        return ZlibError(COMMON_LOCATION, TEXT_ARCHIVE_ZLIB_BLOCK_TOO_LARGE, Z_DATA_ERROR);
      }
      if (m_result == Z_NEED_DICT) {
        return ZlibError(COMMON_LOCATION, TEXT_ARCHIVE_ZLIB_NEEDS_DICTIONARY, Z_NEED_DICT);
      }
      if (m_result == Z_OK && consumed == 0 && produced == 0) {
        // zlib answers Z_BUF_ERROR for a call that cannot progress; this
        // keeps a stream that stalls otherwise from looping.
        m_result = Z_BUF_ERROR;
        return GetError();
      }
    }
  } catch (const std::bad_alloc&) {
    return ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR);
  }
  return Common::Error();
}

Common::Error Decompressor::DecompressBlock(const SizedByteArray& in, SizedByteArray& out) {
  compressor_cpp::SizedSink sink{out};
  return Inflate(in.Data(), in.Size(), sink);
}

Common::Error Decompressor::DecompressBlock(const std::vector<unsigned char>& in,
                                            std::vector<unsigned char>& out) {
  compressor_cpp::VectorSink sink{out};
  return Inflate(in.data(), in.size(), sink);
}

// --- DecompressorCache -----------------------------------------------------------

DecompressorCache::~DecompressorCache() {
  {
    compressor_cpp::ScopedPoolLock<Mutex> guard(m_wrappedMutex);
    m_wrapped.clear();
  }
  compressor_cpp::ScopedPoolLock<Mutex> guard(m_rawMutex);
  m_raw.clear();
}

std::unique_ptr<Decompressor> DecompressorCache::AllocateDecompressor(ZlibStrategy::StreamType type) {
  const bool raw = type == ZlibStrategy::kRawDeflate;
  Mutex& mutex = raw ? m_rawMutex : m_wrappedMutex;
  std::list<std::unique_ptr<Decompressor>>& pool = raw ? m_raw : m_wrapped;
  {
    compressor_cpp::ScopedPoolLock<Mutex> guard(mutex);
    if (!pool.empty()) {
      std::unique_ptr<Decompressor> decompressor = std::move(pool.front());
      pool.pop_front();
      decompressor->Reset();
      return decompressor;
    }
  }
  return std::make_unique<Decompressor>(type);
}

void DecompressorCache::ReleaseDecompressor(std::unique_ptr<Decompressor> decompressor) {
  if (!decompressor) return;
  const bool raw = decompressor->GetType() == ZlibStrategy::kRawDeflate;
  compressor_cpp::ScopedPoolLock<Mutex> guard(raw ? m_rawMutex : m_wrappedMutex);
  (raw ? m_raw : m_wrapped).push_front(std::move(decompressor));
}

}  // namespace Archive
