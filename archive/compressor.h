#pragma once

// Chunk content into deflate streams or zstd runs and back, by stream type,
// with pools of reusable compressors and decompressors: chunks are many and
// short, so a stream is reset rather than set up anew for each.
//
// A Compressor serves one stream at a time: any number of Compress calls
// with flush 0, then one with flush 4 (finish); the cache resets it before
// it serves the next chunk. On the fast path (block data at levels 2 and 12)
// the whole content is collected and compressed in one pass when the stream
// is finished, so the calls before hand out nothing, and an empty stream
// hands out no bytes at all. Every other stream at zlib's level 1 (the
// archive's default) is gathered first: one that ends within its first
// 16 MiB (most files' data) is made in one pass by libdeflate's level 6,
// one longer than a piece at its level 5 (4 for machine code), one of data
// packed already (JudgedContent) at its level 1 whatever its length (the shortest, up to
// kFixedCodeBytes, by ISA-L in deflate's fixed code,
// and any by ISA-L's streaming deflate at its level 3 when libdeflate
// cannot be had). A stream longer than 256 KiB is held whole only while
// the process's compressors hold less than 16 MiB between them; otherwise,
// and past 16 MiB, it is cut into pieces of kPieceBytes that are
// compressed side by side on pooled threads, by libdeflate's level 5 as
// well (by ISA-L's level 3 as far as a stream that only found no room
// would have been held), each a byte-aligned run of deflate blocks that
// does not end the stream (the last one does), so that the pieces in
// their order are the one stream of the chunk's type, with its header and
// its Adler-32 for a wrapped type. The pieces under way are bounded
// across the process, but for those of the stream the output waits for
// (SetUrgency), which also goes out in pieces at its end when it was held
// whole over two pieces: every stream written after it waits for it.
//
// A compressor for item data (made with `zstd`) does the same, but a
// stream longer than kZstdFrom goes out as a zstd run (layout.h): held
// whole, one frame of zstd's level 5 (1 for packed data); in pieces, one
// frame a piece. Shorter ones stay deflate, which made them smaller.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "archive/sized_byte_array.h"
#include "archive/zlib_strategy.h"
#include "common/pipeline/idle_pool.h"
#include "common/sync.h"
#include "file/file.h"

struct z_stream_s;
struct isal_zstream;
struct libdeflate_compressor;
struct libdeflate_decompressor;
struct inflate_state;
struct ZSTD_DCtx_s;

namespace Common { class WorkStage; }

namespace Archive {

// Streams at the default level up to this long (a chunk of attributes, a
// node start) go out in one block of deflate's fixed code: building a code
// of their own took 25 times as long and made them no smaller (on text and
// on machine code).
constexpr std::size_t kFixedCodeBytes = 160;

// zlib's flush modes as the writers pass them.
constexpr unsigned int kNoFlush = 0;
constexpr unsigned int kFinish = 4;

// The content bytes of one piece of a stream compressed side by side.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Item data longer than this goes out as a zstd run. On the files of
// /usr/share and /usr/lib up to 64 KiB zstd's level 3 made 3-12% more
// bytes than zlib's level 6, from 64 KiB to 1 MiB 0.7% more; on those
// longer 3.3% fewer, in a third of the time.
constexpr std::size_t kZstdFrom = std::size_t{1} << 20;
// The window of the frames written, and the largest one a frame read may
// ask for: a decoder holds this much for each stream it reads.
constexpr int kZstdWindowLog = 22;

// Makes the piece compressed after the next `pieces` ones fail, once, as
// if its compressor had (tests); a negative count disarms it.
void FailPieceForTesting(int pieces) noexcept;
// The bound on what the pieces of the process hold between them (0: the
// default again), and what they held at most since it was set, and now
// (tests).
void SetPieceRoomBoundForTesting(std::size_t bytes) noexcept;
std::size_t PieceRoomPeakForTesting() noexcept;
std::size_t PieceRoomForTesting() noexcept;

namespace compressor_cpp { struct Piece; }

// What a stream's first bytes say it holds, for the level it is made at:
// machine code (an ELF file), data packed already (gzip, zip, xz, zstd,
// bzip2, 7z, PNG, JPEG, WOFF), or anything else.
enum class StreamContent : unsigned char { kPlain, kMachineCode, kPacked };

// `named` (what the stream's first bytes name), or kPacked where a stream
// of at least 64 KiB would not compress: it then goes out at the level for
// data packed already, which stores it as it is.
StreamContent JudgedContent(StreamContent named, const unsigned char* data, std::size_t size) noexcept;

// Keeps its last failure in the file_object error slot (a ZlibError); a
// caller that sees a failure takes it out with GetError.
class Compressor : public file_object {
 public:
  // `zstd` lets a raw stream at the default level go out as a zstd run
  // (item data, from version 5.3 on).
  Compressor(ZlibStrategy::StreamType type, CompressionLevel level, bool zstd = false);
  // Ends the deflate stream; an error left over (an unfinished stream among
  // them) goes out as a warning trace event.
  ~Compressor() override;

  bool IsFastZip() const noexcept { return UsesFastZip(m_type, m_level); }
  bool IsIsal() const noexcept { return !IsFastZip() && ZlibLevel(m_level) == 1; }
  bool IsZstd() const noexcept { return m_zstd; }
  // Whether item data of `type` at `level` may go out as a zstd run: a
  // raw stream at zlib's level 1, the default.
  static bool WritesZstd(ZlibStrategy::StreamType type, CompressionLevel level) noexcept {
    return type == ZlibStrategy::kRawDeflate && !UsesFastZip(type, level) && ZlibLevel(level) == 1;
  }
  ZlibStrategy::StreamType GetType() const noexcept { return m_type; }
  CompressionLevel GetLevel() const noexcept { return m_level; }

  // Prepares the deflate side for a new stream.
  void InitZStream();
  // Empties the error slot and any collected input, then InitZStream.
  void Reset();
  // Gives back what a stream longer than a piece held: its share of the
  // allowance and arrays that grew for it. The cache does this before it
  // keeps an idle compressor; the output of the last call is gone after it.
  void Trim() noexcept;
  // Keeps the stream under way from being held past its first piece, for
  // a chunk most often far longer than anything held (the item tree): held
  // up to the limit and then sent on all the same, it only raised the
  // peak. The next InitZStream takes it back.
  void HoldOnePiece() noexcept { m_onePiece = true; }
  // Asked when a piece of a long stream finds the pieces' allowance taken:
  // whether the output waits for this stream now. Its pieces then go to
  // other threads all the same, beyond the allowance: the allowance is
  // most often held by pieces of streams written after it, which wait
  // for it, so this one would otherwise be made on one thread while
  // everything waits. Null (the default) answers no.
  using UrgencyQuery = bool (*)(const void* context) noexcept;
  void SetUrgency(UrgencyQuery query, const void* context) noexcept {
    m_urgency = query;
    m_urgencyContext = context;
  }
  // Feeds `size` bytes; `out`/`outSize` give what this call produced, in the
  // compressor's own buffer, valid until its next call. On failure `out` is
  // null, `outSize` 0 and the error slot holds a ZlibError.
  void Compress(const unsigned char* data, unsigned long size, const unsigned char*& out,
                unsigned long& outSize, unsigned int flush);

  using file_object::SetError;
  // A negative zlib result replaces the slot's content with a ZlibError.
  void SetError(unsigned long long location, int result);

 private:
  void CompressByZlib(const unsigned char* data, unsigned long size, unsigned int flush);
  void CompressByFastZip(const unsigned char* data, unsigned long size);
  void CompressByIsal(const unsigned char* data, unsigned long size, unsigned int flush);
  // Whether `more` bytes may join a stream that is still held whole,
  // taking the allowance they need.
  bool MayHoldWhole(std::size_t more);
  // Makes the held stream in one pass and ends it.
  void FinishWhole();
  // Feeds `size` bytes to the ISA-L stream, `end` ending it.
  void FeedIsal(const unsigned char* data, std::size_t size, bool end);
  // Adds content to the stream in pieces, `end` ending it.
  void FeedPieces(const unsigned char* data, std::size_t size, bool end);
  // Sends the gathered piece on, `last` for the one that ends the stream.
  void LaunchPiece(bool last);
  // Hands out the finished pieces at the front, in order; `all` waits for
  // every piece, else only while the stream has more than its share.
  void CollectPieces(bool all);
  // Sends a piece on to the stream's workers; false when none could take
  // it, and the caller makes it.
  bool SendPiece(compressor_cpp::Piece& piece);
  // Waits until a piece sent on is made.
  void AwaitPiece(compressor_cpp::Piece& piece) noexcept;
  // Waits for every piece sent on and ends the workers.
  void EndPieceStage() noexcept;
  // Waits for every piece under way and drops them (a stream given up).
  void DropPieces() noexcept;

  // Makes the held stream as one zstd frame and the run's end.
  void FinishZstd();

  ZlibStrategy::StreamType m_type;
  CompressionLevel m_level;
  bool m_zstd = false;
  z_stream_s* m_stream = nullptr;
  std::unique_ptr<isal_zstream> m_isal;
  // Why the zlib stream did not start, said again to a caller that took
  // the first report (deflateInit2's answer, Z_MEM_ERROR without memory).
  int m_startFailure = -2;  // Z_STREAM_ERROR
  SizedByteArray m_output;
  SizedByteArray m_pending;
  std::unique_ptr<unsigned char[]> m_scratch;
  // For a stream held whole; made on first use.
  libdeflate_compressor* m_whole = nullptr;
  // Bytes of the allowance this stream holds, and whether it goes out as
  // it comes.
  std::size_t m_held = 0;
  bool m_streaming = false;
  bool m_onePiece = false;
  // The stream in pieces: the one being gathered, those sent on and not
  // yet handed out, oldest first, the Adler-32 of the content handed out
  // so far, the pieces sent on and whether the stream's header went out.
  std::unique_ptr<compressor_cpp::Piece> m_gathering;
  std::deque<std::unique_ptr<compressor_cpp::Piece>> m_pieces;
  std::uint32_t m_adler = 1;
  std::uint64_t m_piecesMade = 0;
  // How many pieces the stream has under way before it waits for its
  // oldest: the process's processors, asked once a stream (the question
  // reads the system's files each time).
  std::size_t m_piecesPerStream = 1;
  // The workers that make the pieces sent on, a piece a job, one for each
  // piece under way: made with the stream's first such piece and ended
  // with the stream.
  std::unique_ptr<Common::WorkStage> m_pieceStage;
  std::size_t m_piecesOut = 0;
  bool m_headerOut = false;
  // Whether the stream goes in pieces for its length, not for want of room,
  // and what its first bytes say it holds.
  bool m_long = false;
  StreamContent m_content = StreamContent::kPlain;
  UrgencyQuery m_urgency = nullptr;
  const void* m_urgencyContext = nullptr;
};

// Idle compressors, one pool per stream type, handed out most recently
// returned first. Safe for several threads: each pool is sharded
// (idle_pool.h), since the readers of a tree of small files take and
// return several compressors a file each.
class CompressorCache {
 public:
  explicit CompressorCache(CompressionLevel level);
  ~CompressorCache();
  CompressorCache(const CompressorCache&) = delete;
  CompressorCache& operator=(const CompressorCache&) = delete;

  CompressionLevel GetLevel() const noexcept { return m_level; }
  // An idle compressor of `type`, reset, or a new one. Its error slot tells
  // whether its stream could be set up. `itemData` asks for one that may
  // write a zstd run (a raw stream at the default level).
  std::unique_ptr<Compressor> AllocateCompressor(ZlibStrategy::StreamType type, bool itemData = false);
  // Returns the compressor to its type's pool (not reset here). A
  // compressor of a type without a pool is destroyed.
  void ReleaseCompressor(std::unique_ptr<Compressor> compressor);

 private:
  using Pool = Common::ShardedIdlePool<std::unique_ptr<Compressor>>;
  Pool* PoolOf(ZlibStrategy::StreamType type, bool zstd) noexcept;

  CompressionLevel m_level;
  // One a stream type, the last for item data's zstd runs.
  std::array<Pool, 4> m_pools;
};

// The inflate side for one stream at a time, by ISA-L's inflater (any
// deflate or zlib stream, in about a third of zlib's time), answering in
// zlib's result codes and texts. A raw stream that starts with zstd's frame
// magic is a zstd run (layout.h) and is read by zstd, its damage answered
// as zlib's -3 with zstd's text.
class Decompressor {
 public:
  explicit Decompressor(ZlibStrategy::StreamType type);
  // Ends the inflate stream; a failure goes out as a warning trace event.
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool Bad() const noexcept { return m_result < 0; }
  ZlibStrategy::StreamType GetType() const noexcept { return m_type; }
  int LastResult() const noexcept { return m_result; }
  void Reset();
  // One inflate call (flush 0) over the given input and output; answers and
  // keeps zlib's result. When it is not negative, `consumed` and `produced`
  // tell the bytes taken and written; otherwise both are left alone. The
  // inflater takes its input up to eight bytes ahead: at the stream's end
  // (Z_STREAM_END) those taken past it, in this call or earlier ones, are
  // Overread() and belong to what follows the stream.
  int Decompress(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
                 unsigned int outSize, unsigned int& produced);
  unsigned int Overread() const noexcept;
  // A fresh ZlibError of the last result when Bad(), else success.
  Common::Error GetError() const;

  // Inflates one whole stream of at most kBlockSize bytes from `in`; bytes
  // after the stream's end are ignored. A stream that is cut short fails
  // with zlib's -5, damaged data with -3; one that inflates past kBlockSize
  // fails with -3 and one that asks for a preset dictionary with 2, at once.
  Common::Error DecompressBlock(const SizedByteArray& in, SizedByteArray& out);
  Common::Error DecompressBlock(const std::vector<unsigned char>& in, std::vector<unsigned char>& out);

 private:
  // How far a raw stream's framing is known: its first four bytes are
  // gathered before it is read as deflate or as a zstd run; between frames
  // the next four tell a frame from the end, whose length follows.
  enum class Framing : unsigned char { kUnknown, kDeflate, kZstdFrame, kZstdBetween, kZstdEnd, kZstdDone };
  // One inflater call over the given input, as Decompress for a deflate stream.
  int InflateSome(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
                  unsigned int outSize, unsigned int& produced);
  int ReadZstd(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
               unsigned int outSize, unsigned int& produced);
  // Feeds the gathered head to the decoder it chose; false when the call
  // must end here (the head not all taken, the stream ended or failed).
  bool FeedHead(unsigned char*& out, unsigned int& outSize, unsigned int& produced);
  int ZstdFailure(std::size_t code);
  // A stream that starts with a block of the fixed code (what a short one
  // is made of) inflated whole in one call, when it begins, ends and fits
  // in the given input and output: ISA-L copies its fixed tables afresh
  // for every such stream, which for a tree of small files costs more
  // than their data. True when it was (the stream then stands finished);
  // false leaves everything as it was, for the inflater.
  bool InflateWhole(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
                    unsigned int outSize, unsigned int& produced);

  template <class Out>
  Common::Error Inflate(const unsigned char* in, std::size_t inSize, Out& out);
  template <class Out>
  Common::Error InflateInto(const unsigned char* in, std::size_t inSize, Out& out);

  ZlibStrategy::StreamType m_type;
  int m_result = 0;
  const char* m_message = nullptr;
  std::unique_ptr<inflate_state> m_state;
  Framing m_framing = Framing::kUnknown;
  // Bytes taken from the caller that the decoder has not had yet: the head
  // of the stream or of what follows a frame.
  unsigned char m_head[8] = {};
  unsigned int m_headSize = 0;
  unsigned int m_headFed = 0;
  // Head bytes the inflater did not take when the stream ended in them.
  unsigned int m_headLeft = 0;
  ZSTD_DCtx_s* m_zstd = nullptr;
  // Kept across streams: it keeps its fixed code's tables from one to the next.
  libdeflate_decompressor* m_whole = nullptr;
  bool m_wholeTried = false;
};

// Idle decompressors: one pool for the raw type, one for the two zlib-wrapped
// types, which inflate alike. Safe for several threads.
class DecompressorCache {
 public:
  DecompressorCache() = default;
  DecompressorCache(const DecompressorCache&) = delete;
  DecompressorCache& operator=(const DecompressorCache&) = delete;

  // An idle decompressor of the type's pool, reset, or a new one; check Bad()
  // at once. One from the wrapped pool may report type 1 for a type-2 request.
  std::unique_ptr<Decompressor> AllocateDecompressor(ZlibStrategy::StreamType type);
  // Throws std::bad_alloc when the pool cannot grow; the decompressor is
  // then let go of.
  void ReleaseDecompressor(std::unique_ptr<Decompressor> decompressor);

 private:
  using Pool = Common::IdlePool<std::unique_ptr<Decompressor>>;
  Pool& PoolOf(ZlibStrategy::StreamType type) noexcept {
    return type == ZlibStrategy::kRawDeflate ? m_raw : m_wrapped;
  }

  Pool m_wrapped;
  Pool m_raw;
};

}  // namespace Archive
