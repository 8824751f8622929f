#include "common/deflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "common/adler32.h"
#include "common/all_zero.h"
#include "common/endian.h"

namespace Common {

namespace deflate_cpp { namespace {

constexpr std::size_t kStoredBlock = 65535;

// Below this, checking for zeros costs more than it can save.
constexpr std::size_t kZerosWorthKeeping = 4096;

} }  // namespace deflate_cpp

// ISA-L's level 2 and the token buffer it takes by default (64 Ki tokens
// between Huffman codes).
constexpr unsigned int kFastLevel = 2;
constexpr std::size_t kFastTables = ISAL_DEF_LVL2_DEFAULT;

ZlibEncoder::ZlibEncoder(int level) : m_level(level) {
  if (level == 1) {
    m_fast = std::make_unique<isal_zstream>();
    m_fastTables.resize(kFastTables);
    return;
  }
  m_compressor = libdeflate_alloc_compressor(level);
  if (m_compressor == nullptr) throw std::bad_alloc();
}

ZlibEncoder::~ZlibEncoder() { libdeflate_free_compressor(m_compressor); }

std::size_t ZlibEncoder::EncodeFast(const void* src, std::size_t n, void* dst, std::size_t capacity) {
  constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
  if (n > kMost) {
    // The one-shot encoder counts in 32 bits; such an input, never a chunk,
    // takes libdeflate's level 1.
    if (m_compressor == nullptr) m_compressor = libdeflate_alloc_compressor(1);
    if (m_compressor == nullptr) throw std::bad_alloc();
    return libdeflate_zlib_compress(m_compressor, src, n, dst, capacity);
  }
  isal_zstream& stream = *m_fast;
  isal_deflate_stateless_init(&stream);
  stream.level = kFastLevel;
  stream.level_buf = m_fastTables.data();
  stream.level_buf_size = static_cast<std::uint32_t>(m_fastTables.size());
  stream.gzip_flag = IGZIP_ZLIB;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  // The encoder reads nothing but the input; its pointer is not const.
  stream.next_in = static_cast<std::uint8_t*>(const_cast<void*>(src));
  stream.avail_in = static_cast<std::uint32_t>(n);
  stream.next_out = static_cast<std::uint8_t*>(dst);
  stream.avail_out = static_cast<std::uint32_t>(capacity < kMost ? capacity : kMost);
  // Too little room is STATELESS_OVERFLOW; where the data does not shrink
  // the encoder writes stored blocks itself.
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return 0;
  return stream.total_out;
}

std::size_t ZlibEncoder::Encode(const void* src, std::size_t n, void* dst, std::size_t capacity) {
  const bool zeros = n >= deflate_cpp::kZerosWorthKeeping && AllZero(src, n);
  if (zeros && n == m_zerosLength) {
    if (m_zerosStream.size() > capacity) return 0;
    std::memcpy(dst, m_zerosStream.data(), m_zerosStream.size());
    return m_zerosStream.size();
  }
  const std::size_t size =
      m_level == 1 ? EncodeFast(src, n, dst, capacity) : libdeflate_zlib_compress(m_compressor, src, n, dst, capacity);
  if (zeros && size != 0) {
    try {
      const auto* out = static_cast<const unsigned char*>(dst);
      m_zerosStream.assign(out, out + size);
      m_zerosLength = n;
    } catch (const std::bad_alloc&) {
      // Without the copy every zero chunk is encoded again: slower, no worse.
      m_zerosLength = 0;
    }
  }
  return size;
}

std::size_t ZlibStoredSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + deflate_cpp::kStoredBlock - 1) / deflate_cpp::kStoredBlock;
  return n + 5 * blocks + 6;
}

std::size_t ZlibStore(const void* src, std::size_t n, void* dst) {
  const auto* in = static_cast<const unsigned char*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  std::size_t pos = 0;
  out[pos++] = 0x78;  // deflate, 32 KiB window
  out[pos++] = 0x01;  // fastest level; header check bits
  std::size_t done = 0;
  do {
    const std::size_t length = n - done < deflate_cpp::kStoredBlock ? n - done : deflate_cpp::kStoredBlock;
    // BFINAL in bit 0, BTYPE 00; the rest of the byte pads to the boundary.
    out[pos++] = done + length == n ? 1 : 0;
    StoreLE16(out + pos, static_cast<std::uint16_t>(length));
    StoreLE16(out + pos + 2, static_cast<std::uint16_t>(~length));
    pos += 4;
    if (length != 0) std::memcpy(out + pos, in + done, length);
    pos += length;
    done += length;
  } while (done < n);
  StoreBE32(out + pos, Adler32(src, n));  // zlib's trailer is big-endian
  return pos + 4;
}

ZlibDecoder::ZlibDecoder() : m_decompressor(libdeflate_alloc_decompressor()) {
  if (m_decompressor == nullptr) throw std::bad_alloc();
}

ZlibDecoder::~ZlibDecoder() { libdeflate_free_decompressor(m_decompressor); }

ZlibDecoder::Result ZlibDecoder::Decode(const void* src, std::size_t n, void* dst, std::size_t capacity,
                                        std::size_t& consumed, std::size_t& produced) {
  consumed = produced = 0;
  // libdeflate reads nothing through a null pointer, but an empty stream is
  // damage either way; a null output with no room is fine.
  if (n == 0) return Result::kBadData;
  unsigned char spare = 0;
  switch (libdeflate_zlib_decompress_ex(m_decompressor, src, n, capacity != 0 ? dst : &spare, capacity, &consumed,
                                        &produced)) {
    case LIBDEFLATE_SUCCESS: return Result::kOk;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return Result::kTooLong;
    default: return Result::kBadData;
  }
}

}  // namespace Common
