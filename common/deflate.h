#pragma once

// Whole-buffer zlib streams (RFC 1950): the chunk codec of sector images,
// where every chunk is compressed and inflated in one call. The fastest
// level goes through ISA-L's one-shot deflate, the others and the decoder
// through libdeflate. The streams are ordinary zlib streams; any inflater
// reads what the encoder writes, and the decoder reads any zlib stream.
// Streams that must be fed or drained piece by piece stay with zlib.

#include <cstddef>
#include <memory>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;
struct isal_zstream;

namespace Common {

// One compression level (0 stored only, 1 fastest ... 12 smallest), kept for
// many calls. Serves one thread at a time.
//
// Level 1 is ISA-L's level 2 (one hash probe per position over its whole
// history, a Huffman code made per block): on file systems' data it runs
// 2.4 times as fast as libdeflate's level 1 for about 4 % more bytes (a
// backup at libdeflate's level 1 spent three quarters of its CPU time in
// the encoder). Levels 0 and 2 to 12 are libdeflate's.
class ZlibEncoder {
 public:
  // Throws std::bad_alloc when the encoder's tables cannot be had.
  explicit ZlibEncoder(int level);
  ~ZlibEncoder();
  ZlibEncoder(const ZlibEncoder&) = delete;
  ZlibEncoder& operator=(const ZlibEncoder&) = delete;

  // The stream's size, or 0 when it would not fit in `capacity` bytes
  // (ZlibStore then fits whenever its bound does).
  std::size_t Encode(const void* src, std::size_t n, void* dst, std::size_t capacity);

 private:
  std::size_t EncodeFast(const void* src, std::size_t n, void* dst, std::size_t capacity);

  int m_level;
  libdeflate_compressor* m_compressor = nullptr;  // level 1: only for inputs past 4 GiB
  std::unique_ptr<isal_zstream> m_fast;         // level 1
  std::vector<unsigned char> m_fastTables;      // ISA-L's hash and token buffer
  // Free space and zeroed files fill whole chunks with zeros; the encoder
  // spends as long on them as on data. Their stream, once made, is kept for
  // one input length and copied: the same bytes the encoder would write.
  std::size_t m_zerosLength = 0;
  std::vector<unsigned char> m_zerosStream;
};

// All-stored zlib stream of n bytes: n + 5 per started 65,535 bytes (at least
// one block) + 6 bytes of header and trailer.
std::size_t ZlibStoredSize(std::size_t n);
// Writes ZlibStoredSize(n) bytes to `dst` (header 78 01).
std::size_t ZlibStore(const void* src, std::size_t n, void* dst);

class ZlibDecoder {
 public:
  enum class Result {
    kOk,        // one whole stream, its Adler-32 checked
    kBadData,   // not a zlib stream, damaged or cut short
    kTooLong,   // sound so far, but it inflates to more than the room given
  };
  // Throws std::bad_alloc when the decoder cannot be had.
  ZlibDecoder();
  ~ZlibDecoder();
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  // Inflates the stream at the start of [src, src + n) into [dst, dst +
  // capacity); `consumed` answers how much of the input the stream took and
  // `produced` its inflated length (both only for kOk).
  Result Decode(const void* src, std::size_t n, void* dst, std::size_t capacity, std::size_t& consumed,
                std::size_t& produced);

 private:
  libdeflate_decompressor* m_decompressor;
};

}  // namespace Common
