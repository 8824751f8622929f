#include "archive/compressor.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <pthread.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/pipeline/byte_allowance.h"
#include "common/pipeline/mapped_arrays.h"
#include "common/pipeline/write_memory.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "common/fastzip.h"
#include "common/pipeline/job_queue.h"
#include "common/text_table.h"
#include "common/pipeline/work_stage.h"
#include "common/pipeline/zstd_pool.h"
#include "common/trace.h"

namespace Archive {

namespace compressor_cpp { namespace {

constexpr unsigned int kScratchSize = 65536;
// zlib set no message of its own.
constexpr const char* kNoMessage = nullptr;
// zlib counts input in 32-bit units; longer input is fed in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;
// ISA-L's level whose streams match zlib's level 1 in size, and the input
// gathered before a call: most chunks are shorter and take one call.
constexpr int kIsalLevel = 3;
constexpr std::size_t kIsalLevelBuffer = ISAL_DEF_LVL3_DEFAULT;
constexpr std::size_t kIsalGather = 262144;
// libdeflate's level for a stream that is made in one pass at its end,
// within its first piece (most files' data) or longer: on /usr/share its
// streams of files up to a piece were 6% smaller than ISA-L's, and those of
// files from a piece to 8 MiB 8% smaller.
constexpr int kWholeLevel = 6;
// Its level for a stream longer than a piece, held whole or in pieces:
// mostly machine code and packed data, where level 6's longer search buys
// little. On cp -a of /usr/share and /usr/lib (6.1 GB) level 5 took 10% less
// processor time for the backup and made 0.2% more bytes; on /usr/share
// alone, fewer such streams, the bytes were the same within 0.1%.
constexpr int kLongLevel = 5;
// And for such a stream of an ELF file (libraries, programs), where level
// 4 finds almost all that 5 does. Level 4 for every long stream took 6.5%
// less time on that tree but made /usr/share 0.4% larger, 5% above tar;
// for ELF files only (2.5 of the tree's 4.4 GB in long streams, none of
// /usr/share's) it took 5.7% less time for 0.5% more bytes on the tree and
// left /usr/share's bytes as they were.
constexpr int kMachineCodeLevel = 4;
// And for any stream of data packed already (a .gz, a .jar, a PNG), held
// or long: the longer searches of the levels above find next to nothing
// there. On a jar of 70 MB level 1 took a quarter less time than level 5
// for 0.15% more bytes, and on 36 MB of /usr/share's .gz files likewise
// for 0.16% more.
constexpr int kPackedLevel = 1;

// A zstd run: frames, each starting with the frame magic, then the
// skippable frame of length 0 that ends the run. The frames are zstd's
// level 5, and level 1 for data packed already. On a quarter of the files
// of /usr/share and /usr/lib from 1 to 16 MiB (418 MB) level 5 made 3.0%
// fewer bytes than level 3 at half its speed (213 against 432 MB/s): a
// full backup of the two on 8 cores took 6% longer for 1.9% fewer bytes,
// the cores that compress item data being idle half the time at level 3.
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr unsigned char kZstdEnd[8] = {0x50, 0x2A, 0x4D, 0x18, 0x00, 0x00, 0x00, 0x00};
constexpr int kZstdLevel = 5;
constexpr int kZstdPackedLevel = 1;

// The contexts of every zstd frame written: frames that state their content
// size, carry no checksum of their own (the chunk's CRC-32 covers the
// content) and keep to the window a reader allows. Never destroyed: a
// pooled thread may still give one back while the process ends.
Common::ZstdPool& ZstdContexts() {
  static Common::ZstdPool* pool = new Common::ZstdPool(Common::ZstdSettings{kZstdWindowLog, false, true});
  return *pool;
}

// Content that does not compress (photos, videos, packed archives,
// encrypted files) costs a match search at every level but the lowest for
// no gain; at the lowest each codec stores it as it is, at close to the
// speed of reading. Whether it compresses is told from what zstd's level 1
// makes of three samples, at the start, the middle and the end, each a
// sixteenth of the stream up to 8 KiB (so that the probe costs a few
// percent of the compression it may spare): a stream two of whose samples
// shrink by less than 3% goes out as data packed already, so that a head
// of its own (a photo's tags, a container's index) does not decide it.
constexpr std::size_t kProbeFrom = std::size_t{64} << 10;
constexpr std::size_t kProbeSample = std::size_t{8} << 10;
constexpr std::size_t kProbeGainPercent = 3;

// The probe's contexts are lent, not kept per thread: a thread's own
// object with a destructor is registered with the C library when first
// used, and a registration that finds no memory ends the process. The
// pool is made at the first probe and freed with its kept contexts when
// the library goes (at its unloading, or the process's exit) if none is
// lent then; a probe after that makes it anew. Its lock is held over the
// take alone: a lease returns to the pool it came from.
Common::StaticMutex g_probeLock;
Common::ZstdPool* g_probeContexts = nullptr;

Common::ZstdPool::Lease TakeProbeContext() {
  Common::ScopedLock<Common::StaticMutex> lock(g_probeLock);
  if (g_probeContexts == nullptr) g_probeContexts = new Common::ZstdPool(Common::ZstdSettings{});
  return g_probeContexts->Take();
}

struct ProbeContextsRelease {
  ~ProbeContextsRelease() {
    Common::ScopedLock<Common::StaticMutex> lock(g_probeLock);
    if (g_probeContexts != nullptr && g_probeContexts->Lent() == 0) {
      delete g_probeContexts;
      g_probeContexts = nullptr;
    }
  }
} g_probeContextsRelease;

bool SamplesCompress(const unsigned char* data, std::size_t size) noexcept {
  // Without its context (the pool could not grow: no memory) the probe
  // says nothing and the stream keeps its level; a refusal that left this
  // frame would end the process.
  try {
    const Common::ZstdPool::Lease probe = TakeProbeContext();
    unsigned char out[ZSTD_COMPRESSBOUND(kProbeSample)];
    if (!probe) return true;
    const std::size_t sample = std::min(kProbeSample, size / 16);
    const std::size_t starts[3] = {0, (size - sample) / 2, size - sample};
    unsigned int flat = 0;
    for (const std::size_t at : starts) {
      const std::size_t n = ZSTD_compressCCtx(probe.Get(), out, sizeof out, data + at, sample, 1);
      if (ZSTD_isError(n)) return true;
      if (n * 100 >= sample * (100 - kProbeGainPercent)) ++flat;
    }
    return flat < 2;
  } catch (...) {
    return true;
  }
}

} }  // namespace compressor_cpp

StreamContent JudgedContent(StreamContent named, const unsigned char* data, std::size_t size) noexcept {
  if (named == StreamContent::kPacked || data == nullptr || size < compressor_cpp::kProbeFrom) return named;
  return compressor_cpp::SamplesCompress(data, size) ? named : StreamContent::kPacked;
}

namespace compressor_cpp { namespace {

StreamContent Judged(StreamContent holds, const unsigned char* data, std::size_t size) noexcept {
  return JudgedContent(holds, data, size);
}

// zstd's failure `result` in zlib's words: memory it could not have is
// memory that ran out, not a stream gone wrong.
int ZstdFailure(std::size_t result) {
  return ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? Z_MEM_ERROR : Z_STREAM_ERROR;
}

// One frame of `content` appended to `out`, then the run's end when the
// frame `ends` it; Z_OK, or zstd's failure as zlib's (`out` as it was then).
int AppendZstdFrame(ZSTD_CCtx* context, StreamContent holds, const unsigned char* content, std::size_t size,
                    bool ends, SizedByteArray& out) {
  const int level = Judged(holds, content, size) == StreamContent::kPacked ? kZstdPackedLevel : kZstdLevel;
  if (const std::size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level); ZSTD_isError(set))
    return ZstdFailure(set);
  const std::size_t at = out.Size();
  const std::size_t bound = ZSTD_compressBound(size);
  out.Reserve(at + bound + sizeof kZstdEnd);
  const std::size_t made = ZSTD_compress2(context, out.Data() + at, bound, content, size);
  if (ZSTD_isError(made)) return ZstdFailure(made);
  out.Resize(at + made);
  if (ends) out.Append(kZstdEnd, sizeof kZstdEnd);
  return Z_OK;
}

// What the stream's first bytes say it holds (as many as its first call
// gives: a start shorter than a magic number is plain).
StreamContent ContentOf(const unsigned char* data, std::size_t size) noexcept {
  struct Magic {
    const char* bytes;
    std::size_t size;
    StreamContent content;
  };
  static constexpr Magic kMagics[] = {
      {"\x7f" "ELF", 4, StreamContent::kMachineCode},
      {"\x1f\x8b\x08", 3, StreamContent::kPacked},                  // gzip
      {"PK\x03\x04", 4, StreamContent::kPacked},                     // zip, jar
      {"\xfd" "7zXZ\x00", 6, StreamContent::kPacked},                // xz
      {"\x28\xb5\x2f\xfd", 4, StreamContent::kPacked},              // zstd
      {"7z\xbc\xaf\x27\x1c", 6, StreamContent::kPacked},            // 7z
      {"\x89PNG\r\n\x1a\n", 8, StreamContent::kPacked},            // PNG
      {"\xff\xd8\xff", 3, StreamContent::kPacked},                  // JPEG
      {"wOF2", 4, StreamContent::kPacked},                          // WOFF2
      {"wOFF", 4, StreamContent::kPacked},                          // WOFF
  };
  if (!data) return StreamContent::kPlain;
  for (const Magic& magic : kMagics)
    if (size >= magic.size && std::memcmp(data, magic.bytes, magic.size) == 0) return magic.content;
  // bzip2: "BZh" and the block size's digit.
  if (size >= 4 && std::memcmp(data, "BZh", 3) == 0 && data[3] >= '1' && data[3] <= '9') return StreamContent::kPacked;
  return StreamContent::kPlain;
}

int LongLevelFor(StreamContent content) noexcept {
  switch (content) {
    case StreamContent::kMachineCode: return kMachineCodeLevel;
    case StreamContent::kPacked: return kPackedLevel;
    case StreamContent::kPlain: break;
  }
  return kLongLevel;
}
// A stream is held whole past its first piece up to this length, while the
// compressors of the process hold no more than the allowance between them,
// so memory stays bounded however many workers run; a longer stream, or
// one that finds no room left, goes out through ISA-L as it comes. A held
// stream costs about twice its length at its end, input and output; on
// /usr/share an allowance of 32 MiB made no fewer bytes than 16 but let two
// streams of 16 MiB be held at once (a peak some 20 MiB higher), and holding
// streams only up to 8 MiB made 0.2 MB more.
constexpr std::size_t kLongestWhole = std::size_t{16} << 20;
constexpr std::size_t kWholeAllowance = std::size_t{16} << 20;
Common::ByteAllowance g_wholeHeld{kWholeAllowance};

bool TakeAllowance(std::size_t more) noexcept { return g_wholeHeld.TryTake(more); }

void GiveAllowance(std::size_t bytes) noexcept { g_wholeHeld.Give(bytes); }

// Arrays that grew past this for a long stream are freed when it is done,
// so that idle compressors in the pools keep no more than a piece each.
constexpr std::size_t kKeptRoom = 2 * kIsalGather;

// The arrays of held streams and of pieces, mapped apart from the heaps:
// what is kept for the next ones is a piece's arrays (a MiB and a little
// more) and the arrays of short held streams, a few of each. In static
// storage and never destroyed: a pooled thread may give an array back
// while the process ends. When the library goes (its unloading, or the
// process's exit) the mappings it keeps are let go, and it keeps none
// after that.
std::atomic<Common::MappedArrays*> g_heldArrays{nullptr};

Common::MappedArrays& HeldArrays() noexcept {
  alignas(Common::MappedArrays) static unsigned char storage[sizeof(Common::MappedArrays)];
  static Common::MappedArrays* const arrays = [] {
    auto* made = new (storage) Common::MappedArrays(Common::MappedArrays::Limits{
        kKeptRoom, std::size_t{4} << 20, std::size_t{8} << 20, 16});
    g_heldArrays.store(made, std::memory_order_release);
    return made;
  }();
  return *arrays;
}

struct HeldArraysRelease {
  ~HeldArraysRelease() {
    if (Common::MappedArrays* arrays = g_heldArrays.load(std::memory_order_acquire)) arrays->DropKept();
  }
} g_heldArraysRelease;

// A long stream's pieces under way, across the process, take their
// content bytes from an allowance of their own, so that a file of any
// length raises the peak by no more than it: a piece that finds none left
// is compressed by the thread that feeds the stream. Eight pieces keep
// eight processors busy; a stream waits for its oldest piece once it has
// one per processor under way, so that another long one finds room too.
constexpr std::size_t kPieceAllowance = std::size_t{8} << 20;
Common::ByteAllowance g_piecesHeld{kPieceAllowance};

bool TakePieceAllowance(std::size_t more) noexcept { return g_piecesHeld.TryTake(more); }

std::size_t PiecesPerStream() noexcept { return std::max(1u, Common::OnlineProcessorCount()); }

std::atomic<unsigned int> g_failPiece{0};

// The arrays of every live piece across the process, input and output
// room, made on a thread of their stream's or waiting for their turn: a
// piece holds up to about twice its content (an undone one its input and
// the output's bound, a done one its output until its stream takes it).
// Past the bound a stream collects its own pieces before it launches one
// more, in their order; it waits for none but its own, which are made on
// workers that wait for nothing, or by itself, and once its own are out it
// goes on whatever the others hold, so no stream waits for room that only
// another could give back. The process then holds no more than the bound
// and a piece or two a stream. Half the writer's memory limit, since what
// the pieces hold is memory its budget does not see.
std::size_t DefaultPieceRoom() noexcept { return std::max<std::size_t>(Common::CalculateMaxMemory() / 2, 1); }

Common::ByteAllowance& PieceRoom() noexcept {
  static Common::ByteAllowance room(DefaultPieceRoom());
  return room;
}

bool PieceRoomFull() noexcept { return PieceRoom().Over(); }

}  // namespace

struct Piece {
  Piece() : input(&HeldArrays()), output(&HeldArrays()) {}
  ~Piece() { Charge(0); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  // Counts the piece's arrays as they are now, or `room` bytes.
  void Charge() noexcept { Charge(input.Room() + output.Room()); }
  void Charge(std::size_t room) noexcept {
    if (room > charged) {
      PieceRoom().Add(room - charged);
    } else if (room < charged) {
      PieceRoom().Give(charged - room);
    }
    charged = room;
  }
  std::size_t charged = 0;
  SizedByteArray input;
  // Content the stream holds itself, in place of `input`; it outlives the
  // piece.
  const unsigned char* borrowed = nullptr;
  std::size_t content = 0;
  bool last = false;
  bool wrapped = false;
  // Made by ISA-L's stateless deflate, else by libdeflate at the level of
  // what the stream holds.
  bool fast = false;
  // A frame of a zstd run, the run's end after the last one.
  bool zstd = false;
  StreamContent holds = StreamContent::kPlain;
  SizedByteArray output;
  std::uint32_t adler = 1;
  int result = Z_OK;
  // Whether it took a share of the piece allowance, runs on a pooled
  // thread, and is done there.
  bool shared = false;
  bool task = false;
  std::atomic<bool> done{false};
};

namespace {

// A thread's own object, kept under a key of the thread library rather
// than as a thread_local with a destructor: the C library registers such a
// destructor when the object is first used, and a registration that finds
// no memory ends the process, where a key's slot that cannot be had is an
// answer.
template <class T, void (*kFree)(T*)>
class CompressorThreadOwned {
 public:
  CompressorThreadOwned() noexcept : m_ready(::pthread_key_create(&m_key, &Release) == 0) {}
  T* Get() const noexcept { return m_ready ? static_cast<T*>(::pthread_getspecific(m_key)) : nullptr; }
  // Keeps `made` as the thread's; null (and `made` freed) when it cannot.
  T* Keep(T* made) noexcept {
    if (made == nullptr) return nullptr;
    if (!m_ready || ::pthread_setspecific(m_key, made) != 0) {
      kFree(made);
      return nullptr;
    }
    return made;
  }

 private:
  static void Release(void* object) { kFree(static_cast<T*>(object)); }
  pthread_key_t m_key{};
  bool m_ready;
};

void FreeDeflateCompressor(libdeflate_compressor* c) { libdeflate_free_compressor(c); }
void FreeCompressorBytes(unsigned char* bytes) { delete[] bytes; }

// The thread's compressor at the level for a long stream of `content`, or
// null when it cannot be had.
libdeflate_compressor* LongStreamCompressor(StreamContent content) noexcept {
  static_assert(static_cast<int>(StreamContent::kPacked) == 2, "one compressor a kind of content");
  static CompressorThreadOwned<libdeflate_compressor, &FreeDeflateCompressor> compressors[3];
  CompressorThreadOwned<libdeflate_compressor, &FreeDeflateCompressor>& slot = compressors[static_cast<std::size_t>(content)];
  if (libdeflate_compressor* compressor = slot.Get()) return compressor;
  return slot.Keep(libdeflate_alloc_compressor(LongLevelFor(content)));
}

// The thread's buffer of `size` bytes (one size a slot); throws
// std::bad_alloc when it cannot be had, as an allocation does.
template <std::size_t kSize>
unsigned char* CompressorThreadBuffer() {
  static CompressorThreadOwned<unsigned char, &FreeCompressorBytes> slot;
  if (unsigned char* bytes = slot.Get()) return bytes;
  unsigned char* bytes = slot.Keep(new unsigned char[kSize]);
  if (bytes == nullptr) throw std::bad_alloc();
  return bytes;
}

// A piece is made by libdeflate, as a long stream held whole: on
// /usr/share's two lists longer than the held streams (94 MB) its pieces
// at level 6 came out 3.1 MB (8%) smaller than ISA-L's level 3 (with or
// without the piece before as its dictionary) in four times the processor
// time, and zlib's level 6 primed with the piece before only 0.5% smaller
// than libdeflate's in twice its time. libdeflate makes whole streams
// only: its last block is marked final. The mark is found by zlib's inflater,
// which stops at every block's end (and checks the piece on the way), and
// taken off, and the piece ends with the empty stored block of a sync
// flush, so that the next piece starts on a byte.
int DeflateByLibdeflate(Piece& piece, const unsigned char* content) {
  libdeflate_compressor* compressor = LongStreamCompressor(Judged(piece.holds, content, piece.content));
  if (!compressor) return Z_MEM_ERROR;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, piece.content) + 5;
  piece.output.Resize(bound);
  unsigned char* out = piece.output.Data();
  const std::size_t made = libdeflate_deflate_compress(compressor, content, piece.content, out, bound - 5);
  if (made == 0) return Z_BUF_ERROR;
  piece.output.Resize(made);
  if (piece.last) return Z_OK;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return Z_MEM_ERROR;
  unsigned char* scratch = nullptr;
  try {
    scratch = CompressorThreadBuffer<kScratchSize>();
  } catch (const std::bad_alloc&) {
    inflateEnd(&stream);
    throw;
  }
  stream.next_in = out;
  stream.avail_in = static_cast<uInt>(made);
  std::uint64_t lastBlock = 0;
  std::uint64_t end = 0;
  std::uint64_t produced = 0;
  int result = Z_OK;
  for (;;) {
    stream.next_out = scratch;
    stream.avail_out = kScratchSize;
    result = inflate(&stream, Z_BLOCK);
    produced += kScratchSize - stream.avail_out;
    if (result != Z_OK) break;
    // At a block's end: of the last one (64), or of one before it.
    if ((stream.data_type & 128) == 0) continue;
    const std::uint64_t at = std::uint64_t{stream.total_in} * 8 - static_cast<unsigned int>(stream.data_type & 7);
    if ((stream.data_type & 64) != 0) {
      end = at;
    } else {
      lastBlock = at;
    }
  }
  const bool whole = result == Z_STREAM_END && stream.total_in == made && produced == piece.content &&
                     end <= std::uint64_t{made} * 8 && end + 8 > std::uint64_t{made} * 8;
  const unsigned int unused = static_cast<unsigned int>(std::uint64_t{made} * 8 - end);
  inflateEnd(&stream);
  if (!whole) return Z_DATA_ERROR;
  out[lastBlock / 8] = static_cast<unsigned char>(out[lastBlock / 8] & ~(1u << (lastBlock % 8)));
  // The bits after the last block's end are zero: a stored block's header
  // where three fit, else in a byte more, then its lengths.
  out[made - 1] = static_cast<unsigned char>(out[made - 1] & ((1u << (8 - unused)) - 1));
  static const unsigned char kEmptyStored[5] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
  if (unused >= 3) {
    piece.output.Append(kEmptyStored + 1, 4);
  } else {
    piece.output.Append(kEmptyStored, 5);
  }
  return Z_OK;
}

// ISA-L's stateless pass at its level 3, with a full flush where the
// piece does not end the stream: its streams are those ISA-L made of such
// a stream before, in a quarter of libdeflate's time.
int DeflateByIsal(Piece& piece, const unsigned char* content) {
  unsigned char* const levelBuffer = CompressorThreadBuffer<kIsalLevelBuffer>();
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = kIsalLevel;
  stream.level_buf = levelBuffer;
  stream.level_buf_size = static_cast<std::uint32_t>(kIsalLevelBuffer);
  stream.gzip_flag = IGZIP_DEFLATE;
  const std::size_t bound = piece.content + piece.content / 8 + 1024 + ISAL_DEF_MAX_HDR_SIZE;
  piece.output.Resize(bound);
  // The encoder reads nothing but the input; its pointer is not const.
  stream.next_in = const_cast<std::uint8_t*>(content);
  stream.avail_in = static_cast<std::uint32_t>(piece.content);
  stream.next_out = piece.output.Data();
  stream.avail_out = static_cast<std::uint32_t>(bound);
  stream.end_of_stream = piece.last ? 1 : 0;
  stream.flush = FULL_FLUSH;
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return Z_STREAM_ERROR;
  piece.output.Resize(bound - stream.avail_out);
  return Z_OK;
}

int CompressByZstd(Piece& piece, const unsigned char* content) {
  const Common::ZstdPool::Lease context = ZstdContexts().Take();
  if (!context) return Z_MEM_ERROR;
  piece.output.Clear();
  return AppendZstdFrame(context.Get(), piece.holds, content, piece.content, piece.last, piece.output);
}

void MakePiece(Piece& piece) noexcept {
  const unsigned char* content = piece.borrowed != nullptr ? piece.borrowed : piece.input.Data();
  try {
    if (piece.wrapped) piece.adler = static_cast<std::uint32_t>(adler32_z(1, content, piece.content));
    unsigned int fail = g_failPiece.load(std::memory_order_relaxed);
    while (fail != 0 && !g_failPiece.compare_exchange_weak(fail, fail - 1, std::memory_order_relaxed)) {
    }
    if (fail == 1) {
      piece.result = Z_STREAM_ERROR;
    } else if (piece.zstd) {
      piece.result = CompressByZstd(piece, content);
    } else if (piece.fast) {
      piece.result = DeflateByIsal(piece, content);
    } else {
      piece.result = DeflateByLibdeflate(piece, content);
    }
  } catch (const std::bad_alloc&) {
    piece.result = Z_MEM_ERROR;
  }
  // The content is done with; only the output waits for its turn.
  piece.input = SizedByteArray(&HeldArrays());
  piece.Charge();
  piece.done.store(true, std::memory_order_release);
}


} }  // namespace compressor_cpp

void SetPieceRoomBoundForTesting(std::size_t bytes) noexcept {
  Common::ByteAllowance& room = compressor_cpp::PieceRoom();
  room.SetLimit(bytes != 0 ? bytes : compressor_cpp::DefaultPieceRoom());
  room.ResetPeak();
}

std::size_t PieceRoomPeakForTesting() noexcept { return compressor_cpp::PieceRoom().Peak(); }

std::size_t PieceRoomForTesting() noexcept { return compressor_cpp::PieceRoom().Held(); }

void FailPieceForTesting(int pieces) noexcept {
  compressor_cpp::g_failPiece.store(pieces < 0 ? 0u : static_cast<unsigned int>(pieces) + 1, std::memory_order_relaxed);
}

// --- Compressor ------------------------------------------------------------

Compressor::Compressor(ZlibStrategy::StreamType type, CompressionLevel level, bool zstd)
    : m_type(type),
      m_level(level),
      m_zstd(zstd && WritesZstd(type, level)),
      m_output(&compressor_cpp::HeldArrays()),
      m_pending(&compressor_cpp::HeldArrays()) {
  InitZStream();
}

// The header starts a stream's failure at zlib's Z_STREAM_ERROR.
static_assert(Z_STREAM_ERROR == -2);

Compressor::~Compressor() {
  if (m_held != 0) compressor_cpp::GiveAllowance(m_held);
  if ((m_gathering || !m_pieces.empty()) && !IsErrorPending())
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
  DropPieces();
  if (m_whole) libdeflate_free_compressor(m_whole);
  if (m_isal && m_isal->internal_state.state != ZSTATE_NEW_HDR && m_isal->internal_state.state != ZSTATE_END &&
      !IsErrorPending()) {
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
  }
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
  if (IsIsal()) {
    try {
      if (!m_isal) m_isal = std::make_unique<isal_zstream>();
    } catch (const std::bad_alloc&) {
      m_isal.reset();
      SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
      return;
    }
    isal_deflate_init(m_isal.get());
    DropPieces();
    m_streaming = false;
    m_onePiece = false;
    m_adler = 1;
    m_piecesMade = 0;
    m_headerOut = false;
    m_long = false;
    m_content = StreamContent::kPlain;
    m_isal->level = compressor_cpp::kIsalLevel;
    // Its level's buffer is the thread's, taken where the stream is fed:
    // every compressor of the caches kept one of its own, 5 MiB of a large
    // tree's peak, for a path that runs only when libdeflate cannot.
    m_isal->level_buf = nullptr;
    m_isal->level_buf_size = 0;
    m_isal->gzip_flag = m_type == ZlibStrategy::kRawDeflate ? IGZIP_DEFLATE : IGZIP_ZLIB;
    return;
  }
  if (m_stream) {
    SetError(COMMON_LOCATION, deflateReset(m_stream));
    return;
  }
  m_stream = new (std::nothrow) z_stream_s();
  if (!m_stream) {
    m_startFailure = Z_MEM_ERROR;
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
    return;
  }
  const int result = deflateInit2(m_stream, ZlibLevel(m_level), Z_DEFLATED,
                                  ZlibStrategy::GetWindowBitsByType(m_type), 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    m_startFailure = result < 0 ? result : Z_STREAM_ERROR;
    SetError(COMMON_LOCATION, m_startFailure);
    // A stream that never started must not be ended.
    delete m_stream;
    m_stream = nullptr;
  }
}

void Compressor::Reset() {
  ClearError();
  m_pending.Clear();
  Trim();
  InitZStream();
}

void Compressor::Trim() noexcept {
  DropPieces();
  if (m_held != 0) {
    compressor_cpp::GiveAllowance(m_held);
    m_held = 0;
  }
  if (m_pending.Room() > compressor_cpp::kKeptRoom) m_pending = SizedByteArray(&compressor_cpp::HeldArrays());
  if (m_output.Room() > compressor_cpp::kKeptRoom) m_output = SizedByteArray(&compressor_cpp::HeldArrays());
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
    } else if (IsIsal()) {
      if (!m_isal) {
        // Its stream could not be had: memory ran out when it was made.
        if (!IsErrorPending()) SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
      } else {
        CompressByIsal(data, size, flush);
      }
    } else if (!m_stream) {
      // The stream never started; its failure is in the slot already, or
      // was taken and is reported again as it was.
      if (!IsErrorPending()) SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, m_startFailure));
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

void Compressor::CompressByIsal(const unsigned char* data, unsigned long size, unsigned int flush) {
  const bool end = flush == kFinish;
  if (!m_streaming) {
    if (m_pending.Empty() && size != 0) m_content = compressor_cpp::ContentOf(data, size);
    if (MayHoldWhole(size)) {
      if (size != 0) m_pending.Append(data, size);
      if (end) FinishWhole();
      return;
    }
    // Too long to be held: what was gathered goes out first, in pieces,
    // and the allowance it took is free for other streams at once.
    m_streaming = true;
    SizedByteArray gathered = std::move(m_pending);
    m_pending = SizedByteArray(&compressor_cpp::HeldArrays());
    if (!gathered.Empty()) FeedPieces(gathered.Data(), gathered.Size(), false);
    gathered = SizedByteArray(&compressor_cpp::HeldArrays());
    if (m_held != 0) {
      compressor_cpp::GiveAllowance(m_held);
      m_held = 0;
    }
    if (IsErrorPending()) return;
  }
  FeedPieces(data, size, end);
}

void Compressor::FeedPieces(const unsigned char* data, std::size_t size, bool end) {
  if (IsErrorPending()) return;
  while (size != 0) {
    if (!m_gathering) m_gathering = std::make_unique<compressor_cpp::Piece>();
    compressor_cpp::Piece& piece = *m_gathering;
    // A full piece goes on only once more content comes: the last one
    // ends the stream.
    if (piece.content == kPieceBytes) {
      LaunchPiece(false);
      if (IsErrorPending()) return;
      continue;
    }
    const std::size_t take = std::min(size, kPieceBytes - piece.content);
    if (piece.input.Room() < kPieceBytes) {
      piece.input.Reserve(kPieceBytes);
      piece.Charge();
    }
    piece.input.Append(data, take);
    piece.content += take;
    data += take;
    size -= take;
  }
  if (end) {
    if (!m_gathering) m_gathering = std::make_unique<compressor_cpp::Piece>();
    LaunchPiece(true);
  }
  CollectPieces(end);
}

void Compressor::LaunchPiece(bool last) {
  // Past the process's bound the stream's own pieces go out first; an
  // error they meet ends the stream here.
  if (compressor_cpp::PieceRoomFull() && !m_pieces.empty()) {
    CollectPieces(false);
    if (IsErrorPending()) return;
  }
  std::unique_ptr<compressor_cpp::Piece> piece = std::move(m_gathering);
  piece->last = last;
  piece->wrapped = m_type != ZlibStrategy::kRawDeflate;
  // A stream that only found the allowance taken would have been held
  // whole: up to that length its pieces are made by ISA-L, as such
  // streams were before. On /usr/share libdeflate for them too made 2 MB
  // less of 326 MB but cost a third more processor time over the whole
  // backup, and its wall time with it.
  piece->fast = !m_long && m_piecesMade * kPieceBytes < compressor_cpp::kLongestWhole;
  piece->holds = m_content;
  // Pieces of item data are zstd frames whatever the stream's length: they
  // were ISA-L's or libdeflate's lower levels, which zstd beats on both.
  piece->zstd = m_zstd;
  // Its output's room is counted before it is made, at the bound of what
  // it can make, so that the pieces under way count what they will hold.
  piece->Charge(piece->input.Room() + std::max(piece->output.Room(), piece->content + piece->content / 8 + 1024));
  if (!last) m_gathering = std::make_unique<compressor_cpp::Piece>();
  // The first piece and the last are made by the thread that feeds the
  // stream, which would otherwise wait for them: the first so that the
  // stream's start goes out at once, the last since every other is
  // awaited after it.
  if (m_piecesMade == 0) m_piecesPerStream = compressor_cpp::PiecesPerStream();
  const bool own = m_piecesMade++ == 0 || last;
  if (!own && compressor_cpp::TakePieceAllowance(piece->content)) piece->shared = true;
  // At most a processor's worth of pieces beyond the allowance, since the
  // stream waits for its oldest once it has that many under way.
  const bool urgent = !own && !piece->shared && m_urgency != nullptr && m_urgency(m_urgencyContext);
  if (piece->shared || urgent) {
    // No thread to be had: this one makes it.
    piece->task = SendPiece(*piece);
    if (!piece->task && piece->shared) {
      compressor_cpp::g_piecesHeld.Give(piece->content);
      piece->shared = false;
    }
  }
  // Without a share it is made here at once, before the stream takes more.
  if (!own && !piece->task) compressor_cpp::MakePiece(*piece);
  m_pieces.push_back(std::move(piece));
}

bool Compressor::SendPiece(compressor_cpp::Piece& piece) {
  try {
    if (!m_pieceStage) m_pieceStage = std::make_unique<Common::WorkStage>(Common::FunctionWorkers(), 0);
    // A worker a piece under way, as each waits for no other; a stage
    // that could not grow leaves the piece to the workers it has.
    if (m_pieceStage->WorkerCount() <= m_piecesOut && !m_pieceStage->AddWorker(true) &&
        m_pieceStage->WorkerCount() == 0)
      return false;
    compressor_cpp::Piece* sent = &piece;
    if (m_pieceStage
            ->Put(std::make_unique<Common::FunctionJob>([sent] {
              compressor_cpp::MakePiece(*sent);
              return Common::Error();
            }))
            .Failed())
      return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++m_piecesOut;
  return true;
}

void Compressor::AwaitPiece(compressor_cpp::Piece& piece) noexcept {
  while (!piece.done.load(std::memory_order_acquire)) {
    if (m_pieceStage->WaitDone()) {
      m_pieceStage->TakeDone().clear();
      continue;
    }
    if (piece.done.load(std::memory_order_acquire)) break;
    // Nothing more can come (no worker left): what is still queued is
    // dropped, and made here.
    static_cast<void>(m_pieceStage->Finish(true));
    if (!piece.done.load(std::memory_order_acquire)) compressor_cpp::MakePiece(piece);
  }
  piece.task = false;
  --m_piecesOut;
}

void Compressor::EndPieceStage() noexcept {
  if (!m_pieceStage) return;
  // Its jobs return success: a piece's failure is in the piece.
  static_cast<void>(m_pieceStage->Finish(false));
  m_pieceStage.reset();
  m_piecesOut = 0;
}

void Compressor::CollectPieces(bool all) {
  while (!m_pieces.empty()) {
    compressor_cpp::Piece& piece = *m_pieces.front();
    if (piece.task) {
      if (!all && m_pieces.size() <= m_piecesPerStream && !piece.done.load(std::memory_order_acquire) &&
          !compressor_cpp::PieceRoomFull())
        break;
      AwaitPiece(piece);
    } else if (!piece.done.load(std::memory_order_relaxed)) {
      compressor_cpp::MakePiece(piece);
    }
    if (piece.shared) {
      compressor_cpp::g_piecesHeld.Give(piece.content);
      piece.shared = false;
    }
    if (piece.result != Z_OK) {
      SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, piece.result));
      DropPieces();
      return;
    }
    if (piece.zstd) {
      // A frame, with the run's end after the last: no header or trailer.
      m_output.Append(piece.output.Data(), piece.output.Size());
      m_pieces.pop_front();
      continue;
    }
    if (piece.wrapped && !m_headerOut) {
      // zlib's header: deflate with a 32 KiB window, no dictionary, its
      // check bits making the pair a multiple of 31.
      const unsigned char header[2] = {0x78, 0x9C};
      m_output.Append(header, sizeof header);
    }
    m_headerOut = true;
    m_output.Append(piece.output.Data(), piece.output.Size());
    if (piece.wrapped) m_adler = static_cast<std::uint32_t>(adler32_combine(m_adler, piece.adler, static_cast<z_off_t>(piece.content)));
    const bool last = piece.last;
    const bool wrapped = piece.wrapped;
    m_pieces.pop_front();
    if (last && wrapped) {
      const unsigned char trailer[4] = {static_cast<unsigned char>(m_adler >> 24), static_cast<unsigned char>(m_adler >> 16),
                                        static_cast<unsigned char>(m_adler >> 8), static_cast<unsigned char>(m_adler)};
      m_output.Append(trailer, sizeof trailer);
    }
  }
  // The stream's pieces are out: its workers go back to the pool.
  if (all) EndPieceStage();
}

void Compressor::DropPieces() noexcept {
  // Every piece sent on is made before the pieces go: the workers write
  // into them.
  EndPieceStage();
  for (std::unique_ptr<compressor_cpp::Piece>& piece : m_pieces) {
    if (piece->shared) compressor_cpp::g_piecesHeld.Give(piece->content);
  }
  m_pieces.clear();
  m_gathering.reset();
}

bool Compressor::MayHoldWhole(std::size_t more) {
  const std::size_t total = m_pending.Size() + more;
  if (total < more) return false;
  if (total <= compressor_cpp::kIsalGather) return true;
  if (m_onePiece || total > compressor_cpp::kLongestWhole) {
    m_long = true;
    return false;
  }
  if (total <= m_held) return true;
  if (!compressor_cpp::TakeAllowance(total - m_held)) return false;
  m_held = total;
  return true;
}

void Compressor::FinishWhole() {
  const std::size_t n = m_pending.Size();
  // A held stream the output waits for goes out in pieces made side by
  // side, as a long one does, rather than in one pass on this thread while
  // everything after it waits.
  if (n > 2 * kPieceBytes && m_urgency != nullptr && m_urgency(m_urgencyContext)) {
    // The pieces read the held content where it is; every one is done
    // before it goes.
    m_streaming = true;
    m_long = true;
    SizedByteArray held = std::move(m_pending);
    m_pending = SizedByteArray(&compressor_cpp::HeldArrays());
    try {
      for (std::size_t at = 0; at < n && !IsErrorPending();) {
        const std::size_t take = std::min(kPieceBytes, n - at);
        m_gathering = std::make_unique<compressor_cpp::Piece>();
        m_gathering->borrowed = held.Data() + at;
        m_gathering->content = take;
        at += take;
        LaunchPiece(at == n);
      }
      m_gathering.reset();
      CollectPieces(true);
    } catch (...) {
      DropPieces();
      throw;
    }
    return;
  }
  if (m_zstd && n > kZstdFrom) {
    FinishZstd();
    return;
  }
  if (n <= kFixedCodeBytes) {
    m_isal->level = 0;
    if (isal_deflate_set_hufftables(m_isal.get(), nullptr, IGZIP_HUFFTABLE_STATIC) != COMP_OK) {
      SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
      return;
    }
  } else {
    // Without its tables the stream goes through ISA-L as any other.
    // Packed data is made at its own level however long it is.
    const StreamContent holds = compressor_cpp::Judged(m_content, m_pending.Data(), n);
    const bool own = n > kPieceBytes || holds == StreamContent::kPacked;
    if (!own && !m_whole) m_whole = libdeflate_alloc_compressor(compressor_cpp::kWholeLevel);
    libdeflate_compressor* whole = own ? compressor_cpp::LongStreamCompressor(holds) : m_whole;
    if (whole) {
      const bool raw = m_type == ZlibStrategy::kRawDeflate;
      const std::size_t bound = raw ? libdeflate_deflate_compress_bound(whole, n) : libdeflate_zlib_compress_bound(whole, n);
      m_output.Reserve(bound);
      const std::size_t made = raw ? libdeflate_deflate_compress(whole, m_pending.Data(), n, m_output.Data(), bound)
                                   : libdeflate_zlib_compress(whole, m_pending.Data(), n, m_output.Data(), bound);
      if (made != 0) {
        m_output.Resize(made);
        m_pending.Clear();
        return;
      }
    }
  }
  FeedIsal(m_pending.Data(), m_pending.Size(), true);
  m_pending.Clear();
}

void Compressor::FinishZstd() {
  const Common::ZstdPool::Lease context = compressor_cpp::ZstdContexts().Take();
  if (!context) {
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_MEM_ERROR));
    return;
  }
  if (const int made =
          compressor_cpp::AppendZstdFrame(context.Get(), m_content, m_pending.Data(), m_pending.Size(), true, m_output);
      made != Z_OK) {
    SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, made));
    return;
  }
  m_pending.Clear();
}

void Compressor::FeedIsal(const unsigned char* data, std::size_t size, bool end) {
  if (!m_scratch) m_scratch.reset(new unsigned char[compressor_cpp::kScratchSize]);
  isal_zstream& stream = *m_isal;
  // The whole stream is fed in this one call, so the thread's level
  // buffer serves it from start to end.
  if (stream.level != 0) {
    stream.level_buf = compressor_cpp::CompressorThreadBuffer<compressor_cpp::kIsalLevelBuffer>();
    stream.level_buf_size = static_cast<std::uint32_t>(compressor_cpp::kIsalLevelBuffer);
  }
  std::size_t left = size;
  do {
    const std::size_t piece = std::min(left, compressor_cpp::kMaxPiece);
    left -= piece;
    const bool last = end && left == 0;
    // The encoder reads nothing but the input; its pointer is not const.
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<std::uint32_t>(piece);
    stream.end_of_stream = last ? 1 : 0;
    stream.flush = NO_FLUSH;
    data += piece;
    for (;;) {
      stream.next_out = m_scratch.get();
      stream.avail_out = compressor_cpp::kScratchSize;
      const std::uint32_t before = stream.avail_in;
      const int result = isal_deflate(&stream);
      if (result != COMP_OK) {
        SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
        return;
      }
      const unsigned int made = compressor_cpp::kScratchSize - stream.avail_out;
      m_output.Append(m_scratch.get(), made);
      const bool done = stream.avail_in == 0 && (!last || stream.internal_state.state == ZSTATE_END);
      if (done && stream.avail_out != 0) break;
      if (made == 0 && stream.avail_in == before) {
        // A call with room that neither takes nor gives a byte would be
        // made again and again.
        SetError(ZlibError(COMMON_LOCATION, compressor_cpp::kNoMessage, Z_STREAM_ERROR));
        return;
      }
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

CompressorCache::~CompressorCache() = default;

CompressorCache::Pool* CompressorCache::PoolOf(ZlibStrategy::StreamType type, bool zstd) noexcept {
  if (zstd) return &m_pools.back();
  const int index = static_cast<int>(type);
  if (index < 0 || index + 1 >= static_cast<int>(m_pools.size())) return nullptr;
  return &m_pools[static_cast<std::size_t>(index)];
}

std::unique_ptr<Compressor> CompressorCache::AllocateCompressor(ZlibStrategy::StreamType type, bool itemData) {
  const bool zstd = itemData && Compressor::WritesZstd(type, m_level);
  std::unique_ptr<Compressor> compressor;
  if (Pool* pool = PoolOf(type, zstd); pool && pool->Take(compressor)) {
    compressor->Reset();
    return compressor;
  }
  // Setting up a deflate stream takes a while: no lock is held.
  return std::make_unique<Compressor>(type, m_level, zstd);
}

void CompressorCache::ReleaseCompressor(std::unique_ptr<Compressor> compressor) {
  if (!compressor) return;
  compressor->Trim();
  Pool* pool = PoolOf(compressor->GetType(), compressor->IsZstd());
  if (!pool) return;
  pool->Give(std::move(compressor));
}

// --- Decompressor --------------------------------------------------------------

Decompressor::Decompressor(ZlibStrategy::StreamType type) : m_type(type) {
  m_state.reset(new (std::nothrow) inflate_state());
  if (!m_state) {
    m_result = Z_MEM_ERROR;
    return;
  }
  Reset();
}

Decompressor::~Decompressor() {
  if (m_zstd) ZSTD_freeDCtx(m_zstd);
  if (m_whole) libdeflate_free_decompressor(m_whole);
}

void Decompressor::Reset() {
  m_message = nullptr;
  m_framing = m_type == ZlibStrategy::kRawDeflate ? Framing::kUnknown : Framing::kDeflate;
  m_headSize = m_headFed = m_headLeft = 0;
  m_wholeTried = false;
  if (!m_state) {
    m_result = Z_STREAM_ERROR;
    return;
  }
  isal_inflate_init(m_state.get());
  // A zlib stream's header and Adler-32 are checked as zlib checks them.
  m_state->crc_flag = m_type == ZlibStrategy::kRawDeflate ? ISAL_DEFLATE : ISAL_ZLIB;
  m_result = Z_OK;
}

namespace compressor_cpp { namespace {

// zlib's texts for the damage ISA-L finds.
const char* IsalMessage(int result) {
  switch (result) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    default: return kNoMessage;
  }
}

} }  // namespace compressor_cpp

int Decompressor::InflateSome(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
                          unsigned int outSize, unsigned int& produced) {
  inflate_state& state = *m_state;
  if (state.block_state == ISAL_BLOCK_FINISH) {
    consumed = produced = 0;
    return m_result = Z_STREAM_END;
  }
  // The inflater reads nothing but the input; its pointer is not const.
  state.next_in = const_cast<std::uint8_t*>(in);
  state.avail_in = inSize;
  state.next_out = out;
  state.avail_out = outSize;
  const int result = isal_inflate(&state);
  if (result < 0) {
    m_message = compressor_cpp::IsalMessage(result);
    return m_result = Z_DATA_ERROR;
  }
  consumed = inSize - state.avail_in;
  produced = outSize - state.avail_out;
  if (result == ISAL_NEED_DICT) return m_result = Z_NEED_DICT;
  return m_result = state.block_state == ISAL_BLOCK_FINISH ? Z_STREAM_END : Z_OK;
}

bool Decompressor::InflateWhole(const unsigned char* in, unsigned int inSize, unsigned int& consumed,
                                unsigned char* out, unsigned int outSize, unsigned int& produced) {
  m_wholeTried = true;
  const bool raw = m_type == ZlibStrategy::kRawDeflate;
  // A raw stream is deflate once its first four bytes are not zstd's
  // magic; a wrapped one's first block starts after its two-byte header.
  const unsigned int block = raw ? 0 : 2;
  if (inSize < 4 || inSize <= block) return false;
  if (raw && std::memcmp(in, compressor_cpp::kZstdMagic, 4) == 0) return false;
  if (((in[block] >> 1) & 3) != 1) return false;
  if (!m_whole) {
    m_whole = libdeflate_alloc_decompressor();
    if (!m_whole) return false;
  }
  std::size_t took = 0;
  std::size_t made = 0;
  const libdeflate_result result =
      raw ? libdeflate_deflate_decompress_ex(m_whole, in, inSize, out, outSize, &took, &made)
          : libdeflate_zlib_decompress_ex(m_whole, in, inSize, out, outSize, &took, &made);
  // Damage, a stream longer than the input at hand or than the room: the
  // inflater reads it as before and answers for it in its own words.
  if (result != LIBDEFLATE_SUCCESS) return false;
  consumed = static_cast<unsigned int>(took);
  produced = static_cast<unsigned int>(made);
  // The inflater stands at the stream's end with nothing taken ahead, as
  // after its own last call.
  m_framing = Framing::kDeflate;
  m_headSize = m_headFed = m_headLeft = 0;
  m_state->block_state = ISAL_BLOCK_FINISH;
  m_state->read_in_length = 0;
  return true;
}

int Decompressor::ZstdFailure(std::size_t code) {
  // Memory the codec could not get says nothing of the stream: it is
  // memory that ran out, in the words zlib's answer gets.
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) {
    m_message = compressor_cpp::kNoMessage;
    return m_result = Z_MEM_ERROR;
  }
  m_message = ZSTD_getErrorName(code);
  return m_result = Z_DATA_ERROR;
}

bool Decompressor::FeedHead(unsigned char*& out, unsigned int& outSize, unsigned int& produced) {
  if (m_headFed == m_headSize) return true;
  if (m_framing == Framing::kDeflate) {
    unsigned int taken = 0;
    unsigned int made = 0;
    const unsigned int left = m_headSize - m_headFed;
    const int result = InflateSome(m_head + m_headFed, left, taken, out, outSize, made);
    if (result < 0) return false;
    m_headFed += taken;
    produced += made;
    out += made;
    outSize -= made;
    if (result == Z_STREAM_END) {
      // A stream of a few bytes (an empty one among them) ended in the
      // head: what it did not take follows the stream.
      m_headLeft = m_headSize - m_headFed;
      m_headFed = m_headSize;
      return false;
    }
    return result == Z_OK && m_headFed == m_headSize;
  }
  ZSTD_inBuffer source{m_head + m_headFed, m_headSize - m_headFed, 0};
  ZSTD_outBuffer target{out, outSize, 0};
  const std::size_t result = ZSTD_decompressStream(m_zstd, &target, &source);
  if (ZSTD_isError(result)) {
    ZstdFailure(result);
    return false;
  }
  m_headFed += static_cast<unsigned int>(source.pos);
  produced += static_cast<unsigned int>(target.pos);
  out += target.pos;
  outSize -= static_cast<unsigned int>(target.pos);
  // No frame ends within its magic.
  return m_headFed == m_headSize;
}

int Decompressor::ReadZstd(const unsigned char* in, unsigned int inSize, unsigned int& consumed, unsigned char* out,
                           unsigned int outSize, unsigned int& produced) {
  unsigned int took = 0;
  unsigned int made = 0;
  for (;;) {
    if (m_framing == Framing::kZstdDone) break;
    if (m_framing == Framing::kZstdFrame) {
      if (!FeedHead(out, outSize, made)) {
        if (Bad()) return m_result;
        break;
      }
      ZSTD_inBuffer source{in + took, inSize - took, 0};
      ZSTD_outBuffer target{out, outSize, 0};
      const std::size_t result = ZSTD_decompressStream(m_zstd, &target, &source);
      if (ZSTD_isError(result)) return ZstdFailure(result);
      took += static_cast<unsigned int>(source.pos);
      made += static_cast<unsigned int>(target.pos);
      out += target.pos;
      outSize -= static_cast<unsigned int>(target.pos);
      if (result != 0) break;
      // The frame is done and handed out: the next four bytes tell another
      // frame from the run's end.
      m_framing = Framing::kZstdBetween;
      m_headSize = m_headFed = 0;
      continue;
    }
    const unsigned int need = m_framing == Framing::kZstdBetween ? 4 : 8;
    const unsigned int take = std::min(inSize - took, need - m_headSize);
    std::memcpy(m_head + m_headSize, in + took, take);
    m_headSize += take;
    took += take;
    if (m_headSize < need) break;
    if (m_framing == Framing::kZstdEnd) {
      if (std::memcmp(m_head, compressor_cpp::kZstdEnd, sizeof compressor_cpp::kZstdEnd) != 0) {
        m_message = "the end of a zstd run has a length";
        return m_result = Z_DATA_ERROR;
      }
      m_framing = Framing::kZstdDone;
      break;
    }
    if (std::memcmp(m_head, compressor_cpp::kZstdMagic, 4) == 0) {
      ZSTD_DCtx_reset(m_zstd, ZSTD_reset_session_only);
      m_framing = Framing::kZstdFrame;
      m_headFed = 0;
    } else if (std::memcmp(m_head, compressor_cpp::kZstdEnd, 4) == 0) {
      m_framing = Framing::kZstdEnd;
    } else {
      m_message = "a zstd run holds neither a frame nor its end";
      return m_result = Z_DATA_ERROR;
    }
  }
  consumed = took;
  produced = made;
  return m_result = m_framing == Framing::kZstdDone ? Z_STREAM_END : Z_OK;
}

int Decompressor::Decompress(const unsigned char* in, unsigned int inSize, unsigned int& consumed,
                             unsigned char* out, unsigned int outSize, unsigned int& produced) {
  if (!m_state) return m_result = Z_STREAM_ERROR;
  if (Bad()) return m_result;
  if (!m_wholeTried && m_headSize == 0 && m_state->block_state == ISAL_BLOCK_NEW_HDR &&
      m_state->total_out == 0 && InflateWhole(in, inSize, consumed, out, outSize, produced))
    return m_result = Z_STREAM_END;
  if (m_framing == Framing::kDeflate && m_headFed == m_headSize)
    return InflateSome(in, inSize, consumed, out, outSize, produced);
  if (m_framing >= Framing::kZstdFrame) return ReadZstd(in, inSize, consumed, out, outSize, produced);
  unsigned int took = 0;
  if (m_framing == Framing::kUnknown) {
    // The framing is known at the first byte that differs from zstd's
    // magic, or at its fourth; the bytes before wait here, taken, until it
    // is. A deflate stream that starts as the magic does is a stored block
    // longer than that, so no whole stream waits for bytes it lacks.
    bool magic = true;
    while (magic && m_headSize < 4 && took < inSize) {
      m_head[m_headSize] = in[took++];
      magic = m_head[m_headSize] == compressor_cpp::kZstdMagic[m_headSize];
      ++m_headSize;
    }
    if (magic && m_headSize < 4) {
      consumed = took;
      produced = 0;
      return m_result = Z_OK;
    }
    if (magic) {
      if (!m_zstd) {
        m_zstd = ZSTD_createDCtx();
        if (!m_zstd) return m_result = Z_MEM_ERROR;
        // A frame may not make a stream hold more than the window written.
        // zstd checks this only where it buffers (a whole frame in one call,
        // with room for its content, is decoded in place whatever it asks);
        // the magic goes to zstd in a call of its own (FeedHead), so every
        // frame is buffered and checked, however its bytes arrive.
        if (ZSTD_isError(ZSTD_DCtx_setParameter(m_zstd, ZSTD_d_windowLogMax, kZstdWindowLog)))
          return m_result = Z_STREAM_ERROR;
      } else {
        ZSTD_DCtx_reset(m_zstd, ZSTD_reset_session_only);
      }
      m_framing = Framing::kZstdFrame;
      unsigned int rest = 0;
      const int result = ReadZstd(in + took, inSize - took, rest, out, outSize, produced);
      if (result >= 0) consumed = took + rest;
      return result;
    }
    m_framing = Framing::kDeflate;
  }
  unsigned int made = 0;
  if (!FeedHead(out, outSize, made)) {
    if (Bad()) return m_result;
    consumed = took;
    produced = made;
    return m_result;
  }
  unsigned int rest = 0;
  unsigned int more = 0;
  const int result = InflateSome(in + took, inSize - took, rest, out, outSize, more);
  if (result < 0) return result;
  consumed = took + rest;
  produced = made + more;
  return result;
}

unsigned int Decompressor::Overread() const noexcept {
  if (m_framing != Framing::kDeflate) return 0;
  if (!m_state || m_state->block_state != ISAL_BLOCK_FINISH) return 0;
  const unsigned int ahead = m_state->read_in_length > 0 ? static_cast<unsigned int>(m_state->read_in_length / 8) : 0;
  return ahead + m_headLeft;
}

Common::Error Decompressor::GetError() const {
  if (!Bad()) return Common::Error();
  return ZlibError(COMMON_LOCATION, m_message, m_result);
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

std::unique_ptr<Decompressor> DecompressorCache::AllocateDecompressor(ZlibStrategy::StreamType type) {
  std::unique_ptr<Decompressor> decompressor;
  if (PoolOf(type).Take(decompressor)) {
    decompressor->Reset();
    return decompressor;
  }
  return std::make_unique<Decompressor>(type);
}

void DecompressorCache::ReleaseDecompressor(std::unique_ptr<Decompressor> decompressor) {
  if (!decompressor) return;
  PoolOf(decompressor->GetType()).Give(std::move(decompressor));
}

}  // namespace Archive
