#include "common/deflate.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

#include "common/adler32.h"
#include "common/endian.h"

namespace Common {

namespace {

constexpr std::size_t kStoredBlock = 65535;

}  // namespace

ZlibEncoder::ZlibEncoder(int level) : m_compressor(libdeflate_alloc_compressor(level)) {
  if (m_compressor == nullptr) throw std::bad_alloc();
}

ZlibEncoder::~ZlibEncoder() { libdeflate_free_compressor(m_compressor); }

std::size_t ZlibEncoder::Encode(const void* src, std::size_t n, void* dst, std::size_t capacity) {
  return libdeflate_zlib_compress(m_compressor, src, n, dst, capacity);
}

std::size_t ZlibStoredSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + kStoredBlock - 1) / kStoredBlock;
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
    const std::size_t length = n - done < kStoredBlock ? n - done : kStoredBlock;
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
