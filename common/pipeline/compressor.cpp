#include "common/pipeline/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/adler32.h"
#include "common/deflate.h"
#include "common/endian.h"
#include "common/fastzip.h"
#include "common/pipeline/dynamic_buffer.h"
#include "common/pipeline/pipeline_errors.h"

namespace Common {

namespace compressor_cpp { namespace {

// zlib counts in 32 bits; every call moves at most this much each way.
constexpr unsigned long long kWindow = 1ull << 30;

z_stream* Stream(void* p) { return static_cast<z_stream*>(p); }

// How one inflate run ended.
enum class InflateEnd { StreamEnd, OutputFull, InputShort };

// Runs inflate over [src, src + n) into [dst, dst + cap) in windows of at
// most kWindow bytes. `produced` and `consumed` answer the totals.
InflateEnd RunInflate(z_stream* z, const unsigned char* src, unsigned long long n, unsigned char* dst,
                      unsigned long long cap, unsigned long long& consumed, unsigned long long& produced) {
  for (;;) {
    const unsigned long long inLeft = n - consumed;
    const unsigned long long outLeft = cap - produced;
    z->next_in = const_cast<Bytef*>(src + consumed);
    z->avail_in = static_cast<uInt>(std::min(inLeft, kWindow));
    z->next_out = dst + produced;
    z->avail_out = static_cast<uInt>(std::min(outLeft, kWindow));
    const uInt inWindow = z->avail_in;
    const uInt outWindow = z->avail_out;
    const int flush = inLeft <= kWindow ? Z_FINISH : Z_NO_FLUSH;
    const int rc = inflate(z, flush);
    consumed += inWindow - z->avail_in;
    produced += outWindow - z->avail_out;
    if (rc == Z_STREAM_END) return InflateEnd::StreamEnd;
    if (rc == Z_MEM_ERROR) throw PipelineOutOfMemory(COMMON_LOCATION);
    if (rc == Z_OK) continue;
    // The decoder sees bytes only: the chunk's reader names image and chunk (ImageStream).
    if (rc != Z_BUF_ERROR) throw PipelineDamagedStream(COMMON_LOCATION);
    // A window ran dry while the whole buffer still has more: go on.
    if (z->avail_out == 0 && produced < cap) continue;
    if (z->avail_in == 0 && consumed < n) continue;
    return z->avail_out == 0 ? InflateEnd::OutputFull : InflateEnd::InputShort;
  }
}

// Text: nine in ten of every fourth byte printable ASCII, tab, LF or CR.
// A sample is enough to tell a text chunk from machine code or data.
bool LooksLikeText(const unsigned char* p, unsigned long long n) {
  unsigned long long text = 0, seen = 0;
  for (unsigned long long i = 0; i < n; i += 4, ++seen) {
    const unsigned char c = p[i];
    text += (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r';
  }
  return seen != 0 && text * 10 >= seen * 9;
}

} }  // namespace compressor_cpp

unsigned long long Compressor::Process(const void* src, unsigned long long srcLen, DynamicBuffer& out) {
  const unsigned long long need = MaxOutputSize(srcLen);
  out.reserve(0, need);
  return Process(src, srcLen, out.data(), need);
}

unsigned long long Compressor::TryProcess(const void* src, unsigned long long srcLen, void* dst,
                                          unsigned long long dstCapacity) {
  if (dstCapacity < MaxOutputSize(srcLen)) return 0;
  return Process(src, srcLen, dst, dstCapacity);
}

unsigned long long StoreInPlace(unsigned char* data, unsigned long long n, unsigned long long capacity) {
  constexpr unsigned long long kBlock = 65535;  // a stored block's most
  const unsigned long long size = Common::ZlibStoredSize(static_cast<std::size_t>(n));
  if (size > capacity) return 0;
  const std::uint32_t adler = Common::Adler32(data, static_cast<unsigned long>(n));
  const unsigned long long blocks = n == 0 ? 1 : (n + kBlock - 1) / kBlock;
  // Last block first: each block's bytes move up past the headers in front
  // of them, onto room no block still to move occupies.
  for (unsigned long long k = blocks; k-- > 0;) {
    const unsigned long long from = k * kBlock;
    const unsigned long long length = std::min(n - from, kBlock);
    const unsigned long long header = 2 + 5 * k + from;
    if (length != 0) std::memmove(data + header + 5, data + from, static_cast<std::size_t>(length));
    data[header] = k + 1 == blocks ? 1 : 0;  // BFINAL, BTYPE 00
    Common::StoreLE16(data + header + 1, static_cast<std::uint16_t>(length));
    Common::StoreLE16(data + header + 3, static_cast<std::uint16_t>(~length));
  }
  data[0] = 0x78;
  data[1] = 0x01;
  Common::StoreBE32(data + size - 4, adler);
  return size;
}

// --- Uncompressed ---

unsigned long long UncompressedCompressor::Process(const void* src, unsigned long long n, void* dst,
                                                   unsigned long long cap) {
  if (cap < n + 4) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: UncompressedCompressor destination buffer too small");
  auto* out = static_cast<unsigned char*>(dst);
  if (n != 0) std::memmove(out, src, n);
  Common::StoreLE32(out + n, Common::Adler32(src, n));
  return n + 4;
}

unsigned long long UncompressedDecompressor::Process(const void* src, unsigned long long n, void* dst,
                                                     unsigned long long cap) {
  const auto* in = static_cast<const unsigned char*>(src);
  // Bytes only here: the chunk's reader names image and chunk.
  if (n < 4 || n - 4 > cap) throw PipelineDamagedStream(COMMON_LOCATION);
  if (Common::LoadLE32(in + n - 4) != Common::Adler32(in, n - 4)) throw PipelineDamagedStream(COMMON_LOCATION);  // as above
  if (n > 4) std::memmove(dst, in, n - 4);
  return n - 4;
}

unsigned long long UncompressedDecompressor::ProcessPart(const void* src, unsigned long long n, void* dst,
                                                         unsigned long long len) {
  // Bytes only here: the chunk's reader names image and chunk.
  if (n < 4 || n - 4 < len) throw PipelineDamagedStream(COMMON_LOCATION);
  if (len != 0) std::memmove(dst, src, len);
  return len;
}

// --- Fast ---

FastZipCompressor::FastZipCompressor() {
  try {
    m_encoder = std::make_unique<Common::ZlibEncoder>(1);
  } catch (const std::bad_alloc&) {
    // Stored blocks need no tables: the code never fails.
  }
}

FastZipCompressor::~FastZipCompressor() = default;

unsigned long long FastZipCompressor::Process(const void* src, unsigned long long n, void* dst,
                                              unsigned long long cap) {
  if (cap < MaxOutputSize(n)) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: FastZipCompressor destination buffer too small");
  return Common::FastZipCompressorProcess(m_encoder.get(), src, static_cast<unsigned long>(n), dst);
}

unsigned long long FastZipCompressor::TryProcess(const void* src, unsigned long long n, void* dst,
                                                 unsigned long long cap) {
  if (cap >= MaxOutputSize(n) || n == 0) return cap >= MaxOutputSize(n) ? Process(src, n, dst, cap) : 0;
  // The encoder's stream where it fits: Process's own when that fits (the
  // fast encoder, short of room, may still find a shorter one where it does
  // not). Process stores only what the encoder cannot make smaller than the
  // bound.
  if (!m_encoder) return 0;
  const std::size_t size = m_encoder->Encode(src, static_cast<std::size_t>(n), dst, static_cast<std::size_t>(cap));
  return size;
}

// --- zlib ---

ZLibCompressor::ZLibCompressor(int level) {
  if (level < 0 || level > 9) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: zlib level out of range");
  // The lowest libdeflate level whose chunks were no larger than zlib's at
  // `level` on machine code, on C headers and on an ext4 of them (64 KiB
  // chunks): libdeflate's level 1 loses on machine code, its levels 5 to 8
  // lose a little on text against zlib's same level. At zlib's level 6,
  // libdeflate's level 5 already matches zlib on everything but text, at
  // 1.5 times the speed of its level 7, so only text chunks take level 7.
  struct Levels {
    int data, text;
  };
  static constexpr Levels kLevels[10] = {{0, 0}, {2, 2}, {2, 2}, {3, 3}, {4, 4},
                                         {6, 6}, {5, 7}, {8, 8}, {9, 9}, {9, 9}};
  if (kLevels[level].text != kLevels[level].data) m_textLevel = kLevels[level].text;
  try {
    m_encoder = std::make_unique<Common::ZlibEncoder>(kLevels[level].data);
  } catch (const std::bad_alloc&) {
    throw PipelineOutOfMemory(COMMON_LOCATION);
  }
}

ZLibCompressor::~ZLibCompressor() = default;

Common::ZlibEncoder* ZLibCompressor::EncoderFor(const void* src, unsigned long long n) {
  if (m_textLevel == 0 || !compressor_cpp::LooksLikeText(static_cast<const unsigned char*>(src), n)) return m_encoder.get();
  if (!m_textEncoder) {
    try {
      m_textEncoder = std::make_unique<Common::ZlibEncoder>(m_textLevel);
    } catch (const std::bad_alloc&) {
      throw PipelineOutOfMemory(COMMON_LOCATION);
    }
  }
  return m_textEncoder.get();
}

unsigned long long ZLibCompressor::TryProcess(const void* src, unsigned long long n, void* dst,
                                              unsigned long long cap) {
  if (cap >= MaxOutputSize(n)) return Process(src, n, dst, cap);
  return EncoderFor(src, n)->Encode(src, n, dst, cap);
}

unsigned long long ZLibCompressor::Process(const void* src, unsigned long long n, void* dst,
                                           unsigned long long cap) {
  Common::ZlibEncoder* encoder = EncoderFor(src, n);
  const std::size_t size = encoder->Encode(src, n, dst, cap);
  if (size != 0) return size;
  // Only a stream larger than stored blocks misses the bound: store it.
  if (Common::ZlibStoredSize(n) > cap)
    ThrowPipelineInternal(COMMON_LOCATION, "Internal error: ZLibCompressor destination buffer too small");
  return Common::ZlibStore(src, n, dst);
}

ZLibDecompressor::ZLibDecompressor() : m_stream(new z_stream()) {
  z_stream* z = compressor_cpp::Stream(m_stream);
  const int rc = inflateInit(z);
  if (rc != Z_OK) {
    delete z;
    if (rc == Z_MEM_ERROR) throw PipelineOutOfMemory(COMMON_LOCATION);
    ThrowPipelineInternal(COMMON_LOCATION, "Internal error: inflateInit failed");
  }
  try {
    m_decoder = std::make_unique<Common::ZlibDecoder>();
  } catch (const std::bad_alloc&) {
    inflateEnd(z);
    delete z;
    throw PipelineOutOfMemory(COMMON_LOCATION);
  }
}

ZLibDecompressor::~ZLibDecompressor() {
  inflateEnd(compressor_cpp::Stream(m_stream));
  delete compressor_cpp::Stream(m_stream);
}

void ZLibDecompressor::Reset() {
  const int rc = inflateReset(compressor_cpp::Stream(m_stream));
  if (rc == Z_MEM_ERROR) throw PipelineOutOfMemory(COMMON_LOCATION);
  if (rc != Z_OK) ThrowPipelineInternal(COMMON_LOCATION, "Internal error: inflateReset failed");
}

unsigned long long ZLibDecompressor::Process(const void* src, unsigned long long n, void* dst,
                                             unsigned long long cap) {
  std::size_t consumed = 0, produced = 0;
  // Too little room is damage too: a chunk never inflates beyond its size.
  // Bytes only here: the chunk's reader names image and chunk.
  if (m_decoder->Decode(src, n, dst, cap, consumed, produced) != Common::ZlibDecoder::Result::kOk || consumed != n)
    throw PipelineDamagedStream(COMMON_LOCATION);
  return produced;
}

unsigned long long ZLibDecompressor::ProcessPart(const void* src, unsigned long long n, void* dst,
                                                 unsigned long long len) {
  Reset();
  unsigned long long consumed = 0, produced = 0;
  const compressor_cpp::InflateEnd end = compressor_cpp::RunInflate(compressor_cpp::Stream(m_stream), static_cast<const unsigned char*>(src), n,
                                    static_cast<unsigned char*>(dst), len, consumed, produced);
  // Bytes only here: the chunk's reader names image and chunk.
  if (end == compressor_cpp::InflateEnd::StreamEnd && produced != len) throw PipelineDamagedStream(COMMON_LOCATION);
  return produced;
}

unsigned long long ZLibDecompressor::Process(const void* src, unsigned long long n, DynamicBuffer& out) {
  return ProcessBounded(src, n, out, ~0ull);
}

unsigned long long ZLibDecompressor::ProcessBounded(const void* src, unsigned long long n, DynamicBuffer& out,
                                                    unsigned long long limit) {
  Reset();
  out.reserve(0, std::max<unsigned long long>(std::min(n, limit), 1));
  unsigned long long consumed = 0, produced = 0;
  for (;;) {
    const unsigned long long room = std::min(out.capacity(), limit);
    const compressor_cpp::InflateEnd end = compressor_cpp::RunInflate(compressor_cpp::Stream(m_stream), static_cast<const unsigned char*>(src), n, out.data(),
                                      room, consumed, produced);
    if (end == compressor_cpp::InflateEnd::StreamEnd) {
      // Bytes only here: the chunk's reader names image and chunk.
      if (consumed != n) throw PipelineDamagedStream(COMMON_LOCATION);
      return produced;
    }
    if (end == compressor_cpp::InflateEnd::InputShort) throw PipelineDamagedStream(COMMON_LOCATION);  // as above
    // Out of room: a stream that grows beyond what its chunk declared is
    // damaged, never a reason to keep allocating.
    if (produced >= limit) throw PipelineDamagedStream(COMMON_LOCATION);  // as above
    out.reserve(produced, produced + 1);
  }
}

// --- Creation ---

Compressor* CreateCompressor(compression_algorithm algorithm) {
  const int code = static_cast<int>(algorithm);
  if (code == 0) return new UncompressedCompressor();
  if (code == 1) return new FastZipCompressor();
  if (code >= 2 && code <= 11) return new ZLibCompressor(code - 2);
  ThrowPipelineInternal(COMMON_LOCATION, "Internal error: unknown compression algorithm in CreateCompressor");
}

Decompressor* CreateDecompressor(compression_algorithm algorithm) {
  const int code = static_cast<int>(algorithm);
  if (code == 0) return new UncompressedDecompressor();
  if (code >= 1 && code <= 11) return new ZLibDecompressor();
  ThrowPipelineInternal(COMMON_LOCATION, "Internal error: unknown decompression algorithm");
}

}  // namespace Common
