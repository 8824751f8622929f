#pragma once

// Block codecs of the chunk pipelines (sector images and file archives).
// Every code from 1 to 11 reads back through the same zlib decompressor, so
// an image only records whether its data is compressed. A codec object
// serves one thread at a time; each worker owns its own.

#include <memory>

namespace Common {

class ZlibEncoder;
class ZlibDecoder;
class DynamicBuffer;

}  // namespace Common

// 0 none (payload and its Adler-32), 1 the fast one-pass compressor, 2 to 11
// zlib levels 0 to 9.
enum compression_algorithm : int {
  compression_none = 0,
  compression_fast = 1,
  compression_zlib0 = 2,
  compression_zlib9 = 11,
};

namespace Common {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Answers the bytes written to `dst`.
  virtual unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                                     unsigned long long dstCapacity) = 0;
  // Reserves MaxOutputSize(srcLen) bytes in `out` (keeping nothing) and
  // compresses into them.
  virtual unsigned long long Process(const void* src, unsigned long long srcLen, DynamicBuffer& out);
  virtual unsigned long long MaxOutputSize(unsigned long long srcLen) = 0;
  // As Process, into `dstCapacity` bytes that may be fewer than
  // MaxOutputSize: the stream's size, or 0 when it would not fit (the bytes
  // written are then of no use). Where it fits it is the stream Process
  // makes. The default fits only into the bound.
  virtual unsigned long long TryProcess(const void* src, unsigned long long srcLen, void* dst,
                                        unsigned long long dstCapacity);

 protected:
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

class Decompressor : public Compressor {
 public:
  using Compressor::Process;
  // Decodes only the first `dstLen` bytes of the stream.
  virtual unsigned long long ProcessPart(const void* src, unsigned long long srcLen, void* dst,
                                         unsigned long long dstLen) = 0;
};

class UncompressedCompressor : public Compressor {
 public:
  using Compressor::Process;
  unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                             unsigned long long dstCapacity) override;
  unsigned long long MaxOutputSize(unsigned long long srcLen) override { return srcLen + 4; }
};

class UncompressedDecompressor : public Decompressor {
 public:
  using Compressor::Process;
  unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                             unsigned long long dstCapacity) override;
  unsigned long long ProcessPart(const void* src, unsigned long long srcLen, void* dst,
                                 unsigned long long dstLen) override;
  unsigned long long MaxOutputSize(unsigned long long srcLen) override { return srcLen + 4; }
};

// The fastest level of common/deflate.h; its tables are made once per codec.
class FastZipCompressor : public Compressor {
 public:
  FastZipCompressor();
  ~FastZipCompressor() override;
  using Compressor::Process;
  unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                             unsigned long long dstCapacity) override;
  unsigned long long MaxOutputSize(unsigned long long srcLen) override {
    return srcLen + srcLen / 13107 + 11;
  }
  unsigned long long TryProcess(const void* src, unsigned long long srcLen, void* dst,
                                unsigned long long dstCapacity) override;

 private:
  std::unique_ptr<Common::ZlibEncoder> m_encoder;  // null: stored blocks only
};

// zlib streams (RFC 1950) at one level, made in one call by libdeflate at a
// level whose streams are no larger than zlib's at that level; at zlib's
// level 6 text chunks take a higher libdeflate level than the rest.
class ZLibCompressor : public Compressor {
 public:
  explicit ZLibCompressor(int level);
  ~ZLibCompressor() override;
  using Compressor::Process;
  unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                             unsigned long long dstCapacity) override;
  unsigned long long MaxOutputSize(unsigned long long srcLen) override {
    return srcLen + srcLen / 1000 + 12;
  }
  unsigned long long TryProcess(const void* src, unsigned long long srcLen, void* dst,
                                unsigned long long dstCapacity) override;

 private:
  Common::ZlibEncoder* EncoderFor(const void* src, unsigned long long srcLen);

  std::unique_ptr<Common::ZlibEncoder> m_encoder;
  int m_textLevel = 0;                                 // 0: text takes m_encoder too
  std::unique_ptr<Common::ZlibEncoder> m_textEncoder;  // made at the first text chunk
};

// Whole chunks inflate in one libdeflate call; a head of a stream
// (ProcessPart) and a stream of unknown length (a growing buffer) go through
// zlib's stream.
class ZLibDecompressor : public Decompressor {
 public:
  ZLibDecompressor();
  ~ZLibDecompressor() override;
  unsigned long long Process(const void* src, unsigned long long srcLen, void* dst,
                             unsigned long long dstCapacity) override;
  // Grows `out` while the stream needs room; answers the bytes produced.
  unsigned long long Process(const void* src, unsigned long long srcLen, DynamicBuffer& out) override;
  unsigned long long ProcessPart(const void* src, unsigned long long srcLen, void* dst,
                                 unsigned long long dstLen) override;
  unsigned long long MaxOutputSize(unsigned long long srcLen) override {
    return srcLen + srcLen / 1000 + 12;
  }
  // Like Process into a growing buffer, but the output may not exceed
  // `limit` bytes: a stream that wants more is corrupt.
  unsigned long long ProcessBounded(const void* src, unsigned long long srcLen, DynamicBuffer& out,
                                    unsigned long long limit);

 private:
  void Reset();
  void* m_stream;  // z_stream
  std::unique_ptr<Common::ZlibDecoder> m_decoder;
};

// Makes the `n` bytes at `data` an all-stored zlib stream where they lie,
// the bytes Common::ZlibStore would write (what a code makes of a chunk it
// cannot shrink): the payload moves up behind the block headers. Answers
// the stream's size, or 0, changing nothing, when the `capacity` bytes from
// `data` cannot hold it.
unsigned long long StoreInPlace(unsigned char* data, unsigned long long n, unsigned long long capacity);

// Caller owns the codec. Unknown codes are internal errors.
Compressor* CreateCompressor(compression_algorithm algorithm);
Decompressor* CreateDecompressor(compression_algorithm algorithm);

}  // namespace Common
