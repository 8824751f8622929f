#include "resizer/backup/image_stream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "common/async_operation.h"
#include "common/pipeline/buffer_pool.h"
#include "common/pipeline/chunk_job.h"
#include "common/pipeline/job_queue.h"
#include "common/sync.h"
#include "file/file.h"
#include "file/file_error.h"
#include "resizer/async_controller.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/backup/regions.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "resizer/library/store.h"
#include "resizer/worker_threads.h"

namespace resizer {

namespace image_stream_cpp { namespace {

// What a stored chunk that fails its decoding is said to be.
constexpr char kChunkDoesNotDecode[] = "the stored chunk does not decode";

bool BitOf(const unsigned char* bitmap, unsigned long long k) { return ((bitmap[k >> 3] >> (k & 7)) & 1) != 0; }

// What inflating one chunk of a sequential stream needs to know of it.
struct SequentialChunkShape {
  unsigned long long bitmapBytes;     // n
  unsigned long long blocks;          // K
  unsigned long long blockBytes;      // a block's bytes
  unsigned long long sectorMapBytes;  // a deduplicated chunk's per-sector map
  unsigned int image;                 // the stream's item, to name damage
};

// The set blocks of a chunk's bitmap: only the chunk's own K bits count
// (the bits past K in the last byte are not blocks).
unsigned long long SetBlocks(const unsigned char* bitmap, unsigned long long K) {
  unsigned long long set = 0;
  for (unsigned long long b = 0; b < K / 8; ++b) set += static_cast<unsigned long long>(std::popcount(bitmap[b]));
  if (K % 8 != 0)
    set += static_cast<unsigned long long>(std::popcount(static_cast<unsigned int>(bitmap[K / 8] & ((1u << (K % 8)) - 1))));
  return set;
}

// What chunk i (stored at `offset`, `c` bytes in `stored`: the bitmap, then
// the compressed blocks) inflates to: the bitmap, then the blocks (and the
// per-sector map of a deduplicated chunk). A bitmap that names more than the
// stored bytes could inflate to is damage.
unsigned long long InflatedChunkBytes(const SequentialChunkShape& shape, unsigned long long i, unsigned long long offset,
                                      const unsigned char* stored, unsigned long long c, bool deduplicated) {
  const unsigned long long n = shape.bitmapBytes;
  if (c == 0) return n;
  if (c < n) ThrowInternal(COMMON_LOCATION, "Internal error: invalid compressed chunk size in partition stream");
  const unsigned long long f = SetBlocks(stored, shape.blocks) * shape.blockBytes;
  const unsigned long long room = deduplicated ? f + shape.sectorMapBytes : f;
  if (room > Common::InflationBound(c - n))
    throw ImageDamage(COMMON_LOCATION, shape.image, i, offset, "the chunk's bitmap names more blocks than it holds");
  return n + room;
}

// Chunk i inflated into `out`, which holds InflatedChunkBytes of it, with
// `before[k]` (K + 1 of them) the set blocks before block k. A
// deduplicated chunk (`dedup` set) is completed by the callback.
void InflateStoredChunk(Common::Decompressor& decompressor, const SequentialChunkShape& shape, unsigned long long i,
                        unsigned long long offset, const unsigned char* stored, unsigned long long c,
                        bool deduplicated, Deduplication::DiskRestoreDedupCallback* dedup, unsigned char* out,
                        unsigned long long outBytes, unsigned long long* before) {
  const unsigned long long n = shape.bitmapBytes;
  const unsigned long long K = shape.blocks;
  if (c == 0) {
    std::memset(out, 0, n);
    std::fill(before, before + K + 1, 0);
    return;
  }
  const unsigned char* bitmap = stored;
  std::memcpy(out, bitmap, n);
  before[0] = 0;
  for (unsigned long long k = 0; k < K; ++k) before[k + 1] = before[k] + (BitOf(bitmap, k) ? 1 : 0);
  const unsigned long long f = before[K] * shape.blockBytes;
  const unsigned long long room = outBytes - n;
  unsigned char* data = out + n;
  unsigned char spare = 0;
  try {
    if (deduplicated) {
      if (dedup == nullptr) throw DedupInvalid(COMMON_LOCATION);
      const unsigned long long got = decompressor.Process(bitmap + n, c - n, room != 0 ? data : &spare, room);
      if (got < room) std::memset(data + got, 0, static_cast<std::size_t>(room - got));
      (*dedup)(data, f, 0);
    } else {
      const unsigned long long got = decompressor.Process(bitmap + n, c - n, f != 0 ? data : &spare, f);
      if (got != f)
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", i, offset, "%llu bytes decoded, %llu expected", got,
                                  f);  // named with its chunk just below
    }
  } catch (const CorruptImage& e) {
    // The image's place first, for whoever branches on it; the chunk's own
    // account (its size and why it does not decode) as its cause.
    Common::Error damage = ImageDamage(COMMON_LOCATION, shape.image, i, offset, kChunkDoesNotDecode);
    damage.AddSuberror(ChunkDamage(COMMON_LOCATION, i, offset, c, e));
    throw damage;
  }
}

std::atomic<unsigned long long> g_readAheadBudget{0};

// Regions of the read-ahead's rings start on cache lines.
constexpr unsigned long long kRingAlign = 64;
constexpr unsigned long long RingRound(unsigned long long bytes) { return (bytes + kRingAlign - 1) & ~(kRingAlign - 1); }

// Bytes handed out in order and given back in the same order, each region
// in one piece: from the head on, or from the start once what is left
// after the head is too short.
class ByteRing {
 public:
  explicit ByteRing(unsigned long long bytes) : m_bytes(new (std::nothrow) unsigned char[bytes]), m_size(bytes) {
    if (!m_bytes) throw NotEnoughMemory(COMMON_LOCATION);
  }
  // Where `bytes` in a row are free now; ~0: nowhere.
  unsigned long long Reserve(unsigned long long bytes) const {
    if (m_regions.empty()) return bytes <= m_size ? 0 : ~0ull;
    const unsigned long long tail = m_regions.front().begin;
    const unsigned long long head = m_regions.back().end;
    if (m_regions.back().begin >= tail) {
      // In use: [tail, head); free after the head and before the tail.
      if (m_size - head >= bytes) return head;
      return tail >= bytes ? 0 : ~0ull;
    }
    // Wrapped: in use from the tail to the end and from 0 to the head.
    return tail - head >= bytes ? head : ~0ull;
  }
  unsigned char* At(unsigned long long offset) const { return m_bytes.get() + offset; }
  // Takes `bytes` at `begin`, which Reserve gave for at least as many.
  void Take(unsigned long long chunk, unsigned long long begin, unsigned long long bytes) {
    m_regions.push_back(Region{chunk, begin, begin + bytes});
  }
  bool Empty() const { return m_regions.empty(); }
  unsigned long long Oldest() const { return m_regions.front().chunk; }
  void GiveBackOldest() { m_regions.pop_front(); }

 private:
  struct Region {
    unsigned long long chunk;
    unsigned long long begin;
    unsigned long long end;
  };
  std::unique_ptr<unsigned char[]> m_bytes;
  unsigned long long m_size;
  std::deque<Region> m_regions;  // oldest first
};

// A restore job's damage names its chunk alone: the stream knows where the
// archive keeps it, and in which volume, and says so before the job's own
// account. Any other error gets no answer: it goes on as it was thrown.
Common::Error PlacedJobDamage(const Common::Error& error,
                              const std::vector<std::pair<unsigned long long, unsigned long long>>& candidates,
                              file_object* file, unsigned int image) {
  if (IsImageDamage(error)) return Common::Error();
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    const char* list = e.GetFieldList();
    if (e.GetCode() != CorruptImage::kCode || list == nullptr || std::strncmp(list, "chunk,offset,", 13) != 0 ||
        e.GetNumber(kImageDamageOffsetField) != kUnknownChunkOffset)
      continue;
    const unsigned long long chunk = e.GetNumber(kImageDamageChunkField);
    for (const auto& [offset, i] : candidates) {
      if (i != chunk) continue;
      ri_file* volumes = dynamic_cast<ri_file*>(file);
      const std::string reason =
          kChunkDoesNotDecode + (volumes != nullptr ? InVolume(*volumes, offset) : std::string());
      Common::Error placed = ImageDamage(COMMON_LOCATION, image, chunk, offset, reason.c_str());
      placed.AddSuberror(error);
      return placed;
    }
    break;
  }
  return Common::Error();
}

// A stored chunk that does not decode, named by the image and the archive
// byte: the same words with the volume and its byte, while the archive's
// file can tell them. Any other error gets no answer.
Common::Error InVolumeToo(const Common::Error& error, ri_file& file) {
  const char* list = error.GetFieldList();
  const char* reason = error.GetAString(kImageDamageReasonField);
  if (error.GetCode() != CorruptImage::kCode || list == nullptr || std::strncmp(list, "image,chunk,offset,", 19) != 0 ||
      reason == nullptr || std::strcmp(reason, kChunkDoesNotDecode) != 0)
    return Common::Error();
  const unsigned long long offset = error.GetNumber(kImageDamageOffsetField);
  const std::string where = InVolume(file, offset);
  if (where.empty()) return Common::Error();
  const std::string words = kChunkDoesNotDecode + where;
  Common::Error placed = ImageDamage(COMMON_LOCATION, static_cast<unsigned int>(error.GetNumber(kImageDamageImageField)),
                                     error.GetNumber(kImageDamageChunkField), offset, words.c_str());
  placed.AddSuberror(error.GetSuberror());
  return placed;
}

// `load` (a chunk's loading), with its damage named by the volume too.
template <class Load>
void NamingTheVolume(ri_file& file, Load&& load) {
  try {
    load();
  } catch (const Common::Error& error) {
    const Common::Error placed = InVolumeToo(error, file);
    if (placed.Failed()) throw placed;
    throw;
  }
}

} }  // namespace image_stream_cpp

// The chunks after the one a sequential read of the stream holds: read from
// the archive on the reading thread (which holds the archive's mutex) and
// inflated on workers, one slot per chunk in a ring of slots, so that the
// reader finds them inflated when it gets there. Damage and read errors of
// a chunk read ahead are kept with its slot and thrown when the reader asks
// for that chunk, as a read of it alone would throw them.
//
// The chunks ahead take what they hold of the restore's budget, not the
// worst case: their stored bytes in one ring, given back once inflated,
// and their inflated bytes in another, given back as the reader passes
// them. So a disk's full chunks are inflated on as many workers as the
// budget holds of them, and chunks with few blocks take little.
class SequentialReadAhead {
 public:
  struct Slot {
    unsigned long long chunk = ~0ull;  // ~0: none
    unsigned long long offset = 0;
    unsigned long long storedBytes = 0;
    unsigned long long inflatedBytes = 0;
    bool pending = false;  // with a worker
    const unsigned char* stored = nullptr;  // in the ring
    unsigned char* inflated = nullptr;      // in the ring
    std::vector<unsigned long long> before;
    Common::Error failure;
  };

  struct Plan {
    unsigned int slots;  // below 2: not worth making
    unsigned long long storedBytes;
    unsigned long long inflatedBytes;
  };

  SequentialReadAhead(SequentialImageStream& stream, const Plan& plan);
  ~SequentialReadAhead() {
    if (m_queue) m_queue->DoFinish(false);
  }
  SequentialReadAhead(const SequentialReadAhead&) = delete;
  SequentialReadAhead& operator=(const SequentialReadAhead&) = delete;

  // Chunk i inflated, when it was read ahead or is the next in order (the
  // following chunks then go to the workers); null otherwise.
  const Slot* Take(unsigned long long i);
  // Chunk i was loaded without the read-ahead.
  void Note(unsigned long long i) { m_last = static_cast<long long>(i); }

  // The slots and rings a read-ahead of `stream` keeps within the
  // restore's budget.
  static Plan PlanFor(SequentialImageStream& stream);

 private:
  class Worker;
  // false: chunk j does not go ahead now (no room in the rings, or a
  // stored size no sound chunk has, which the reader then meets alone).
  bool Submit(unsigned long long j);
  // Gives back the inflated bytes of every chunk before `chunk` (all: ~0).
  void Release(unsigned long long chunk);
  // Gives back the stored bytes of the oldest chunks inflated.
  void ReleaseStored();
  void WaitFor(Slot& slot);
  void Finished(Slot& slot, const Common::Error& failure);

  SequentialImageStream& m_stream;
  image_stream_cpp::SequentialChunkShape m_shape;
  unsigned long long m_chunkBytes;  // a chunk's blocks, all stored
  std::vector<Slot> m_slots;
  image_stream_cpp::ByteRing m_stored;
  image_stream_cpp::ByteRing m_inflated;
  std::mutex m_lock;
  std::condition_variable m_done;
  long long m_last = -1;   // the chunk the stream loaded last
  long long m_ahead = -1;  // the last chunk handed to the workers
  std::unique_ptr<Common::JobQueue> m_queue;  // last: its workers stop before the slots and the rings go
};

class SequentialReadAhead::Worker : public Common::JobQueue::Thread {
 public:
  Worker(SequentialReadAhead& owner, compression_algorithm algorithm)
      : m_owner(owner), m_algorithm(algorithm), m_decompressor(Common::CreateDecompressor(algorithm)) {}
  void Process(void* job) override {
    Slot& slot = *static_cast<Slot*>(job);
    Common::Error failure;
    try {
      InflateStoredChunk(*m_decompressor, m_owner.m_shape, slot.chunk, slot.offset, slot.stored, slot.storedBytes,
                         false, nullptr, slot.inflated, slot.inflatedBytes, slot.before.data());
    } catch (const Common::Error& e) {
      failure = e;
    } catch (const std::bad_alloc&) {
      failure = NotEnoughMemory(COMMON_LOCATION);
    } catch (...) {
      // The reader waits for the slot whatever happened to it.
      try {
        ThrowInternal(COMMON_LOCATION, "Internal error: chunk read ahead failed");
      } catch (const Common::Error& e) {
        failure = e;
      }
    }
    m_owner.Finished(slot, failure);
  }
  // Only when the read-ahead stops: nobody asks for the slot any more.
  void Recycle(void* job) override { m_owner.Finished(*static_cast<Slot*>(job), Canceled(COMMON_LOCATION)); }
  Thread* Clone() const override { return new Worker(m_owner, m_algorithm); }

 private:
  SequentialReadAhead& m_owner;
  compression_algorithm m_algorithm;
  std::unique_ptr<Common::Decompressor> m_decompressor;
};

void SetReadAheadBudgetForTesting(unsigned long long bytes) {
  image_stream_cpp::g_readAheadBudget.store(bytes, std::memory_order_relaxed);
}

SequentialReadAhead::Plan SequentialReadAhead::PlanFor(SequentialImageStream& stream) {
  const unsigned long long n = stream.m_bitmapBytes;
  const unsigned long long chunkBytes = stream.m_chunkSectors * stream.SectorSize();
  // A larger stored chunk (a damaged map) is read alone, where it fails.
  const unsigned long long bound = n + Common::StoredBound(chunkBytes);
  // The stored sizes in 64 steps of the bound: a map of millions of chunks
  // costs no memory to count.
  constexpr unsigned int kSteps = 64;
  const unsigned long long stepBytes = bound / kSteps + 1;
  unsigned long long steps[kSteps] = {};
  unsigned long long sized = 0;
  unsigned long long largest = 0;
  for (unsigned long long i = 0; i < stream.Count(); ++i) {
    const unsigned long long size = std::min<unsigned long long>(stream.Item(i).size, bound);
    largest = std::max(largest, size);
    if (size == 0) continue;
    ++steps[std::min<unsigned long long>(kSteps - 1, (size - 1) / stepBytes)];
    ++sized;
  }
  const unsigned long long worstStored = image_stream_cpp::RingRound(largest);
  const unsigned long long worstInflated = image_stream_cpp::RingRound(n + chunkBytes);
  // Each worker inflates one chunk while the reader copies out of another;
  // small chunks keep a window of them ahead as the restore's queues do.
  const unsigned int workers = Common::OnlineProcessorCount();
  const unsigned int slots = std::max<unsigned int>(workers + 1, Common::QueueWindow(worstStored + worstInflated));
  const unsigned long long forced = image_stream_cpp::g_readAheadBudget.load(std::memory_order_relaxed);
  const unsigned long long budget = forced != 0 ? forced : kRestoreBufferBytes;
  // A chunk being inflated holds room for all its blocks and its stored
  // bytes; one inflated waits for the reader with the first only. How the
  // budget is best split between the two rings follows from how well the
  // archive's chunks compress: a stored ring too small for the chunks in
  // flight idles workers as surely as too few inflated regions do. The
  // chunks' stored sizes (the upper quartile, so that most runs of them
  // fit; one lost where the ring wraps) choose the number of inflated
  // regions that keeps the most chunks inflating.
  unsigned long long typical = 0;
  unsigned long long below = 0;
  for (unsigned int step = 0; step < kSteps && sized != 0; below += steps[step++])
    if (below + steps[step] > sized * 3 / 4) {
      typical = image_stream_cpp::RingRound(std::min(largest, (step + 1) * stepBytes));
      break;
    }
  unsigned long long regions = 0;
  unsigned long long inflating = 0;
  unsigned long long stored = 0;
  for (unsigned long long r = 2; r <= slots && r * worstInflated <= budget; ++r) {
    const unsigned long long storedRoom = std::min(budget - r * worstInflated, slots * worstStored);
    if (storedRoom < worstStored) break;
    unsigned long long k = std::min<unsigned long long>(r - 1, workers);
    if (typical != 0) k = std::min(k, storedRoom / typical > 1 ? storedRoom / typical - 1 : 1);
    if (k >= inflating) {
      regions = r;
      inflating = k;
      stored = storedRoom;
    }
  }
  if (regions < 2) return Plan{0, 0, 0};
  return Plan{slots, stored, regions * worstInflated};
}

SequentialReadAhead::SequentialReadAhead(SequentialImageStream& stream, const Plan& plan)
    : m_stream(stream),
      m_shape{stream.m_bitmapBytes, stream.BlocksPerChunk(),
              static_cast<unsigned long long>(stream.BlockSize()) * stream.SectorSize(), stream.m_sectorMapBytes,
              stream.m_image},
      m_chunkBytes(stream.m_chunkSectors * stream.SectorSize()),
      m_slots(plan.slots),
      m_stored(plan.storedBytes),
      m_inflated(plan.inflatedBytes) {
  for (Slot& slot : m_slots) slot.before.assign(static_cast<std::size_t>(m_shape.blocks + 1), 0);
  m_queue = std::make_unique<Common::JobQueue>(new Worker(*this, stream.Compression()), plan.slots);
}

void SequentialReadAhead::Finished(Slot& slot, const Common::Error& failure) {
  std::lock_guard<std::mutex> guard(m_lock);
  slot.failure = failure;
  slot.pending = false;
  m_done.notify_all();
}

void SequentialReadAhead::WaitFor(Slot& slot) {
  std::unique_lock<std::mutex> guard(m_lock);
  m_done.wait(guard, [&slot] { return !slot.pending; });
}

void SequentialReadAhead::ReleaseStored() {
  std::lock_guard<std::mutex> guard(m_lock);
  while (!m_stored.Empty()) {
    const Slot& slot = m_slots[m_stored.Oldest() % m_slots.size()];
    if (slot.chunk == m_stored.Oldest() && slot.pending) break;
    m_stored.GiveBackOldest();
  }
}

void SequentialReadAhead::Release(unsigned long long chunk) {
  while (!m_inflated.Empty() && m_inflated.Oldest() < chunk) {
    Slot& slot = m_slots[m_inflated.Oldest() % m_slots.size()];
    // A worker may still write there: a reader that jumped ahead passes
    // chunks it never asked for.
    WaitFor(slot);
    if (slot.chunk == m_inflated.Oldest()) slot.chunk = ~0ull;
    m_inflated.GiveBackOldest();
  }
  if (chunk == ~0ull)
    for (Slot& slot : m_slots) {
      WaitFor(slot);
      slot.chunk = ~0ull;
    }
  ReleaseStored();
}

bool SequentialReadAhead::Submit(unsigned long long j) {
  Slot& slot = m_slots[j % m_slots.size()];
  if (slot.chunk == j) {
    m_ahead = std::max(m_ahead, static_cast<long long>(j));
    return true;
  }
  WaitFor(slot);
  const unsigned long long c = m_stream.GetChunkSize(j);
  const unsigned long long n = m_shape.bitmapBytes;
  if (c > n + Common::StoredBound(m_chunkBytes)) return false;
  ReleaseStored();
  const unsigned long long storedAt = m_stored.Reserve(image_stream_cpp::RingRound(c));
  // The inflated bytes are known once the bitmap is read: room for every
  // block first, the chunk then takes what it holds.
  const unsigned long long inflatedAt = m_inflated.Reserve(image_stream_cpp::RingRound(c != 0 ? n + m_chunkBytes : n));
  if (storedAt == ~0ull || inflatedAt == ~0ull) return false;
  m_ahead = std::max(m_ahead, static_cast<long long>(j));
  slot.chunk = j;
  slot.failure = Common::Error();
  slot.offset = m_stream.GetChunkOffset(j);
  slot.storedBytes = c;
  unsigned char* stored = m_stored.At(storedAt);
  try {
    if (c != 0) ReadArchiveArea(*m_stream.File(), slot.offset, stored, c);
    slot.inflatedBytes = InflatedChunkBytes(m_shape, j, slot.offset, stored, c, false);
  } catch (const Common::Error& e) {
    slot.failure = e;
    return true;
  }
  slot.stored = stored;
  slot.inflated = m_inflated.At(inflatedAt);
  m_stored.Take(j, storedAt, image_stream_cpp::RingRound(c));
  m_inflated.Take(j, inflatedAt, image_stream_cpp::RingRound(slot.inflatedBytes));
  {
    std::lock_guard<std::mutex> guard(m_lock);
    slot.pending = true;
  }
  m_queue->NewJob(&slot);
  return true;
}

const SequentialReadAhead::Slot* SequentialReadAhead::Take(unsigned long long i) {
  Slot& slot = m_slots[i % m_slots.size()];
  if (slot.chunk != i) {
    if (m_last < 0 || i != static_cast<unsigned long long>(m_last) + 1) return nullptr;
    // A sequential read starts (again) here: what was read ahead goes.
    Release(~0ull);
    m_ahead = static_cast<long long>(i) - 1;
  } else {
    Release(i);
  }
  const unsigned long long end = std::min<unsigned long long>(i + m_slots.size(), m_stream.Count());
  for (unsigned long long j = std::max<unsigned long long>(static_cast<unsigned long long>(m_ahead + 1), i); j < end; ++j)
    if (!Submit(j)) break;
  // Not ahead even with the ring given back: the reader reads it alone.
  if (slot.chunk != i) return nullptr;
  WaitFor(slot);
  m_last = static_cast<long long>(i);
  if (slot.failure.Failed()) {
    // Asked again, the chunk is read alone and fails by itself.
    const Common::Error failure = slot.failure;
    slot.chunk = ~0ull;
    slot.failure = Common::Error();
    throw failure;
  }
  return &slot;
}

StoreRecord::StoreRecord() = default;
StoreRecord::~StoreRecord() = default;

void ImageStream::SetGeometry(unsigned int sectorSize, unsigned long long sectors) {
  m_sectorSize = sectorSize;
  m_sectors = sectors;
  m_maxAbsSector = sectors != 0 ? sectors - 1 : 0;
  m_maxLocus.cylinder = m_maxAbsSector / 16 / 63;
  m_maxLocus.head = 15;
  m_maxLocus.sector = 63;
}

std::unique_ptr<StoreRecord> ImageStream::OpenStoreReader(ri_file* file, const PositionAndSize& where) {
  if (file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  const long long size = file->Size();
  if (file->IsErrorPending()) ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, file->GetError());
  // The header area is sized from the image list: it must lie in the archive.
  // The damage here and below is named by the opener of the stream, which
  // knows the image (BackupImageReaderImp::OpenImageStream).
  if (where.size == 0 || size < 0 || where.position > static_cast<unsigned long long>(size) ||
      where.size > static_cast<unsigned long long>(size) - where.position)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", where.position, where.position,
                              "%llu bytes beyond the archive's %lld", static_cast<unsigned long long>(where.size),
                              size);
  auto record = std::make_unique<StoreRecord>();
  record->buffer.resize(static_cast<std::size_t>(where.size));
  ReadArchiveArea(*file, where.position, record->buffer.data(), where.size);
  record->length = record->buffer[0];
  if (record->length == 0 || record->length + 1ull > where.size)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "store header", kDamageSingle, where.position,
                              "a header of %u bytes in %llu", static_cast<unsigned int>(record->length),
                              static_cast<unsigned long long>(where.size));  // named above
  record->reader = std::make_unique<StoreReader>(record->buffer.data() + 1, record->length);
  return record;
}

// --- The sequential stream ---

SequentialImageStream::SequentialImageStream(ri_file* file, const PositionAndSize& where,
                                             unsigned long long sectors,
                                             Deduplication::DiskRestoreDedupCallback* dedup)
    : SequentialChunkMap(file, where),
      m_decompressor(Common::CreateDecompressor(Compression())),
      m_dedup(dedup),
      m_bitmapBytes((BlocksPerChunk() + 7) / 8),
      m_sectorMapBytes((static_cast<unsigned long long>(BlocksPerChunk()) * BlockSize() + 7) / 8),
      m_chunkSectors(static_cast<unsigned long long>(BlocksPerChunk()) * BlockSize()) {
  SetGeometry(SectorSize(), sectors);
  // The buffers grow with the chunks actually read, so a damaged map
  // never sizes more than its stored chunks can hold.
  m_decompressed.assign(m_bitmapBytes, 0);
  m_before.assign(BlocksPerChunk() + 1ull, 0);
}

SequentialImageStream::~SequentialImageStream() = default;

unsigned int SequentialImageStream::GetChunkSize(unsigned long long i) {
  return i < Count() ? Item(i).size : 0;
}

unsigned long long SequentialImageStream::GetChunkOffset(unsigned long long i) {
  return i < Count() ? Item(i).offset : 0;
}

unsigned long long SequentialImageStream::ChunkSize() {
  ThrowInternal(COMMON_LOCATION, "Internal error: SequentialImageStream::ChunkSize is dummy");
}

void SequentialImageStream::Read(unsigned long long, unsigned long long, unsigned long long, void*) {
  ThrowInternal(COMMON_LOCATION, "Internal error: SequentialImageStream::Read is dummy");
}

Deduplication::DiskRestoreDedupCallback* SequentialImageStream::GetDedupCallback() {
  if (!Deduplicated()) return nullptr;
  // Without the callback a deduplicated chunk cannot be completed: the copy
  // would otherwise fail later, as a damaged archive.
  if (m_dedup == nullptr) throw DedupInvalid(COMMON_LOCATION);
  return m_dedup;
}

file_object* SequentialImageStream::GetFileObject() { return File(); }

void SequentialImageStream::LoadChunk(unsigned long long i) {
  if (m_held >= 0 && static_cast<unsigned long long>(m_held) == i) return;
  // The chunk last loaded here stays at hand beside the read-ahead: a file
  // system's mirrored areas send a sequential read back to the same few
  // chunks again and again.
  if (m_loaded >= 0 && static_cast<unsigned long long>(m_loaded) == i) {
    m_heldBytes = m_decompressed.data();
    m_heldBefore = m_before.data();
    m_held = m_loaded;
    return;
  }
  if (LoadAhead(i)) return;
  m_held = -1;
  m_loaded = -1;
  const unsigned long long c = GetChunkSize(i);
  const unsigned long long offset = GetChunkOffset(i);
  if (c != 0 && c < m_bitmapBytes)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid compressed chunk size in partition stream");
  if (c != 0) {
    if (m_compressed.size() < c) m_compressed.resize(c);
    ReadArchiveArea(*File(), offset, m_compressed.data(), c);
  }
  const image_stream_cpp::SequentialChunkShape shape{m_bitmapBytes, BlocksPerChunk(),
                                   static_cast<unsigned long long>(BlockSize()) * SectorSize(), m_sectorMapBytes,
                                   m_image};
  const unsigned long long bytes = image_stream_cpp::InflatedChunkBytes(shape, i, offset, m_compressed.data(), c, Deduplicated());
  if (m_decompressed.size() < bytes) m_decompressed.resize(static_cast<std::size_t>(bytes));
  image_stream_cpp::InflateStoredChunk(*m_decompressor, shape, i, offset, m_compressed.data(), c, Deduplicated(), m_dedup,
                     m_decompressed.data(), bytes, m_before.data());
  m_heldBytes = m_decompressed.data();
  m_heldBefore = m_before.data();
  m_held = static_cast<long long>(i);
  m_loaded = m_held;
  if (m_readAhead) m_readAhead->Note(i);
}

bool SequentialImageStream::LoadAhead(unsigned long long i) {
  if (!m_readAhead) {
    // Deduplicated chunks are completed by the host's callback, on the
    // reading thread only.
    if (m_readAheadRefused || Deduplicated() || m_held < 0 || i != static_cast<unsigned long long>(m_held) + 1 ||
        i + 1 >= Count())
      return false;
    const SequentialReadAhead::Plan plan = SequentialReadAhead::PlanFor(*this);
    if (plan.slots < 2) {
      m_readAheadRefused = true;
      return false;
    }
    try {
      m_readAhead = std::make_unique<SequentialReadAhead>(*this, plan);
    } catch (const Common::Error&) {
      // No worker could be started: the chunks are inflated here, as before.
      m_readAheadRefused = true;
      return false;
    }
    m_readAhead->Note(static_cast<unsigned long long>(m_held));
  }
  // The held chunk may be in the slot the next chunks go to.
  m_held = -1;
  const SequentialReadAhead::Slot* slot = m_readAhead->Take(i);
  if (slot == nullptr) return false;
  m_heldBytes = slot->inflated;
  m_heldBefore = slot->before.data();
  m_held = static_cast<long long>(i);
  return true;
}

const unsigned char* SequentialImageStream::ReadRawChunk(unsigned long long i) {
  if (i >= Count()) ThrowInternal(COMMON_LOCATION, "Internal error: chunk number is outside of the input stream");
  image_stream_cpp::NamingTheVolume(*File(), [&] { LoadChunk(i); });
  return m_heldBytes;
}

unsigned int SequentialImageStream::ReadChunk(unsigned long long i, void* buffer) {
  const unsigned int size = GetChunkSize(i);
  if (size != 0) ReadArchiveArea(*File(), GetChunkOffset(i), buffer, size);
  return size;
}

void SequentialImageStream::PreloadRegion() {
  RegionMerger merger;
  for (unsigned long long i = 0; i < Count(); ++i)
    merger.Add(static_cast<long long>(Item(i).offset), static_cast<long long>(Item(i).size));
  merger.Send(*File(), 0);
}

Common::Error SequentialImageStream::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                          unsigned long long count) {
  if (op != Fdisk::DiskOpRead) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to write to SequentialImageStream");
  if (count == 0) return Common::Error();
  if (m_sectors == 0 || start > m_maxAbsSector)
    ThrowInternal(COMMON_LOCATION, "Internal error: start sector is outside input stream");
  if (m_maxAbsSector - start + 1 < count)
    ThrowInternal(COMMON_LOCATION, "Internal error: end sector is outside input stream");
  const unsigned long long B = BlockSize();
  const unsigned long long C = m_chunkSectors;
  const unsigned long long ss = SectorSize();
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned long long p = start + Alignment();
  unsigned long long remaining = count;
  while (remaining != 0) {
    const unsigned long long chunk = p / C;
    if (chunk >= Count()) {
      std::memset(out, 0, static_cast<std::size_t>(remaining * ss));
      break;
    }
    image_stream_cpp::NamingTheVolume(*File(), [&] { LoadChunk(chunk); });
    const unsigned char* bitmap = m_heldBytes;
    const unsigned long long o = p % C;
    const unsigned long long r = std::min(C - o, remaining);
    const unsigned long long w = o / B;
    const bool set = image_stream_cpp::BitOf(bitmap, w);
    const unsigned long long last = (o + r - 1) / B;
    unsigned long long past = w + 1;
    while (past <= last && image_stream_cpp::BitOf(bitmap, past) == set) ++past;
    const unsigned long long run = std::min(B * past - o, r);
    if (set) {
      const unsigned long long from = m_bitmapBytes + (m_heldBefore[w] * B + o % B) * ss;
      std::memcpy(out, m_heldBytes + from, static_cast<std::size_t>(run * ss));
    } else {
      std::memset(out, 0, static_cast<std::size_t>(run * ss));
    }
    remaining -= run;
    p += run;
    out += run * ss;
  }
  return Common::Error();
}

// --- Restore ---

void ImageStreamWithRestoreSupp::CopyTo(Fdisk::SimpleDisk* disk, unsigned long long firstTarget,
                                        unsigned long long count, bool volatile* cancel, ResizerCallback* callback,
                                        unsigned long long* progress, ImageStream* previous) {
  const unsigned long long N = GetChunkCount();
  const unsigned int K = GetChunkBlocks();
  const unsigned int B = GetBlockSize();
  const unsigned int m = GetStreamSectorSize();
  // Every map's reader refuses an empty geometry when the stream opens:
  // only a stream of a kind without a map gets here.
  if (K == 0 || B == 0 || m == 0)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "image stream", kDamageSingle, kDamageNoOffset,
                              "chunks of %u blocks of %u bytes in sectors of %u", K, B, m);
  unsigned long long previousCount = 0;
  if (previous != nullptr && previous->GetChunkBlocks() == K && previous->GetBlockSize() == B &&
      previous->GetStreamSectorSize() == m)
    previousCount = previous->GetChunkCount();

  std::vector<std::pair<unsigned long long, unsigned long long>> candidates;  // (offset, chunk)
  for (unsigned long long i = 0; i < N; ++i) {
    const unsigned int size = GetChunkSize(i);
    if (size == 0) continue;
    const unsigned long long offset = GetChunkOffset(i);
    // A block number and a byte position may be equal by chance: only
    // offsets of one kind name the same stored chunk.
    if (i < previousCount && previous->GetChunkSize(i) != 0 && previous->GetChunkOffset(i) == offset &&
        previous->ChunkOffsetIsBlockNumber(i) == ChunkOffsetIsBlockNumber(i))
      continue;
    candidates.emplace_back(offset, i);
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.empty()) return;

  const unsigned int h = disk != nullptr ? disk->GetSectorSize() : 0;
  if (h == 0) throw ResizeImpossible(COMMON_LOCATION);
  const unsigned long long o = h / m >= 1 ? h / m : 1;
  const unsigned long long t = m / h >= 1 ? m / h : 1;
  const unsigned int A = GetAlignment();
  if (static_cast<unsigned long long>(m) * o != static_cast<unsigned long long>(h) * t || B % o != 0 || A % o != 0)
    throw ResizeImpossible(COMMON_LOCATION);
  const unsigned int queueCapacity = Common::QueueWindow(static_cast<unsigned long long>(K) * B * m);

  const unsigned long long targetBlock = t * (B / o);
  const unsigned long long targetSectors = t * ((count + o - 1) / o);
  const unsigned long long targetAlignment = t * (A / o);
  if (targetBlock > 0xFFFFFFFFull) throw ResizeImpossible(COMMON_LOCATION);
  Deduplication::DiskRestoreDedupCallback* dedup = GetDedupCallback();

  const unsigned long long sectorMap = dedup != nullptr ? (static_cast<unsigned long long>(K) * B + 7) / 8 : 0;
  // The compressed jobs' pool is made for the largest stored chunk, within
  // what any code can make of a whole chunk; a larger one (a damaged map)
  // gets a buffer of its own and fails in its decompression as before.
  const unsigned long long chunkBytes = static_cast<unsigned long long>(K) * B * m;
  const unsigned long long storedBound = (K + 7) / 8 + sectorMap + Common::StoredBound(chunkBytes);
  unsigned long long largest = 0;
  for (const auto& candidate : candidates) largest = std::max<unsigned long long>(largest, GetChunkSize(candidate.second));
  largest = std::min(largest, storedBound);
  const unsigned long long restoredBytes =
      DecompressWorkerThread::RestoredJobBytes(K, static_cast<unsigned int>(targetBlock), h, dedup != nullptr);
  const RestorePools counts =
      RestorePipelinePools(kChunkJobHeader + largest + sectorMap, restoredBytes, Common::OnlineProcessorCount(),
                           kRestoreReadsInFlight);
  Common::BufferPool inputs(static_cast<std::size_t>(kChunkJobHeader + largest + sectorMap), counts.inputs);
  Common::BufferPool outputs(static_cast<std::size_t>(restoredBytes), counts.outputs);
  const RestoreBuffers buffers{&inputs, &outputs};

  // The chunk index of every job comes from this loop; the writer also
  // bounds it by the stream's chunk count.
  auto* writer = new WriteWorkerThread(K, static_cast<unsigned int>(targetBlock), h, targetSectors, targetAlignment,
                                       N, disk, firstTarget, callback, progress);
  writer->UseBuffers(buffers);
  Common::JobQueue writeQueue(writer, queueCapacity);
  auto* decompressor = new DecompressWorkerThread(K, static_cast<unsigned int>(targetBlock), h,
                                                  GetCompressionAlgorithm(), writeQueue, dedup);
  decompressor->UseBuffers(buffers);
  Common::JobQueue decompressQueue(decompressor, queueCapacity);
  AsyncController controller(kRestoreReadsInFlight, decompressQueue);
  try {
    Feed(candidates, sectorMap, buffers, controller, decompressQueue, cancel);
    controller.Finish();
    decompressQueue.DoFinish(true);
    writeQueue.DoFinish(true);
  } catch (const Common::Error& error) {
    // Workers waiting for a buffer would wait for ever once the queues stop
    // taking jobs.
    Common::StopPools(Common::Error(), &inputs, &outputs);
    const Common::Error placed = image_stream_cpp::PlacedJobDamage(error, candidates, GetFileObject(), ImageIndex());
    if (placed.Failed()) throw placed;
    throw;
  } catch (...) {
    Common::StopPools(Common::Error(), &inputs, &outputs);
    throw;
  }
}

void ImageStreamWithRestoreSupp::Feed(const std::vector<std::pair<unsigned long long, unsigned long long>>& candidates,
                                      unsigned long long sectorMap, const RestoreBuffers& buffers,
                                      AsyncController& controller, Common::JobQueue& decompressQueue, bool volatile* cancel) {
  file_object* file = GetFileObject();
  bool tryAsync = GetDedupCallback() == nullptr && file != nullptr;
  for (const auto& [offset, chunk] : candidates) {
    const unsigned long long stored = GetChunkSize(chunk);
    const unsigned long long bytes = kChunkJobHeader + stored + sectorMap;
    Common::ChunkJob job = Common::ChunkJob::TryTake(buffers.inputs, static_cast<std::size_t>(bytes));
    if (!job) {
      // Reads in flight hold their buffers until the controller waits for
      // them.
      controller.Drain();
      job = Common::ChunkJob::Take(buffers.inputs, static_cast<std::size_t>(bytes));
    }
    std::memcpy(job.Bytes(), &chunk, 8);
    std::memcpy(job.Bytes() + 8, &stored, 8);
    if (tryAsync && IsSimpleChunkFormat(chunk)) {
      async_read_ioctl request;
      request.code = kIoctlAsyncRead;
      request.buffer = job.Bytes() + kChunkJobHeader;
      request.offset = offset;
      request.size = stored;
      file->IOCTL(request);
      if (file->IsErrorPending()) {
        // Not offered (or refused): the rest of the copy reads synchronously.
        file->ClearError();
        tryAsync = false;
        if (request.operation != nullptr) delete request.operation;
      } else if (request.operation != nullptr) {
        controller.NewOperation(request.operation);
        controller.NewJob(job.Pass());
        continue;
      }
    }
    ReadChunk(chunk, job.Bytes() + kChunkJobHeader);
    decompressQueue.NewJob(job.Pass());
    if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
  }
}

// --- The guarded stream ---

SafeImageStream::SafeImageStream(ImageStream* stream, Mutex& mutex, resizer::Bitmap& bitmap,
                                 std::vector<MirroredArea> mirrors)
    : VirtualPartitionImageImpl(stream, bitmap), m_stream(stream), m_mutex(mutex), m_mirrors(std::move(mirrors)) {}

SafeImageStream* SafeImageStream::Create(std::unique_ptr<ImageStream> stream, Mutex& mutex, resizer::Bitmap& bitmap,
                                         std::vector<MirroredArea> mirrors) {
  if (!stream) ThrowInternal(COMMON_LOCATION, "Internal error: no stream");
  const unsigned long long sectors = stream->GetMaxAbsSector() + 1;
  unsigned long long previousEnd = 0;
  for (const MirroredArea& m : mirrors) {
    const bool fits = m.count != 0 && m.sector >= previousEnd && m.sector <= sectors &&
                      m.count <= sectors - m.sector && m.source <= sectors && m.count <= sectors - m.source;
    // The areas are the file system's own sectors, with no place in the
    // archive to name.
    if (!fits)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "mirrored area", m.sector, kDamageNoOffset,
                                "%llu sectors from %llu, beyond or before another in a stream of %llu",
                                static_cast<unsigned long long>(m.count), static_cast<unsigned long long>(m.source),
                                sectors);
    previousEnd = m.sector + m.count;
  }
  for (const MirroredArea& m : mirrors) {
    for (const MirroredArea& other : mirrors)
      if (m.source < other.sector + other.count && other.sector < m.source + m.count)
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "mirrored area", m.sector, kDamageNoOffset,
                                  "its source overlaps the area at sector %llu",
                                  static_cast<unsigned long long>(other.sector));  // as above
  }
  // The base owns the stream from its construction on.
  ImageStream* raw = stream.get();
  auto* safe = new SafeImageStream(raw, mutex, bitmap, std::move(mirrors));
  stream.release();
  return safe;
}

SafeImageStream* SafeImageStream::Create(std::unique_ptr<ImageStream> stream, Mutex& mutex, resizer::Bitmap& bitmap,
                                         std::unique_ptr<Fdisk::SimpleDisk> rebuilt, unsigned long long at) {
  if (!stream) ThrowInternal(COMMON_LOCATION, "Internal error: no stream");
  if (!rebuilt || rebuilt->GetMaxAbsSector() < at || rebuilt->GetMaxAbsSector() - at != stream->GetMaxAbsSector() ||
      rebuilt->GetSectorSize() != stream->GetSectorSize())
    ThrowInternal(COMMON_LOCATION, "Internal error: the rebuilt volume is not the stream's size");
  ImageStream* raw = stream.get();
  auto* safe = new SafeImageStream(raw, mutex, bitmap, {});
  stream.release();
  safe->m_rebuilt = std::move(rebuilt);
  safe->m_rebuiltAt = at;
  return safe;
}

SafeImageStream::~SafeImageStream() = default;

unsigned long long SafeImageStream::Source(unsigned long long sector, unsigned long long count,
                                           unsigned long long& run) const {
  run = count;
  for (const MirroredArea& m : m_mirrors) {
    if (sector < m.sector) {
      run = std::min(count, m.sector - sector);
      return sector;
    }
    if (sector - m.sector < m.count) {
      run = std::min(count, m.count - (sector - m.sector));
      return m.source + (sector - m.sector);
    }
  }
  return sector;
}

Common::Error SafeImageStream::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) {
  NewHandler handler;
  Common::ScopedLock<Mutex> lock(m_mutex);
  try {
    if (m_rebuilt && op == Fdisk::DiskOpRead) {
      const unsigned long long last = m_stream->GetMaxAbsSector();
      if (start > last || count > last - start + 1) throw ReadError(COMMON_LOCATION);
      return m_rebuilt->IoOp(op, m_rebuiltAt + start, buffer, count);
    }
    if (op != Fdisk::DiskOpRead || m_mirrors.empty()) return m_stream->IoOp(op, start, buffer, count);
    const unsigned int sectorSize = m_stream->GetSectorSize();
    auto* out = static_cast<unsigned char*>(buffer);
    // Past the end the stream gives its own error; a wrapping request too.
    if (start > ~0ull - count) return m_stream->IoOp(op, start, buffer, count);
    while (count > 0) {
      unsigned long long run = 0;
      const unsigned long long from = Source(start, count, run);
      if (const Common::Error error = m_stream->IoOp(op, from, out, run); error.Failed()) return error;
      out += run * sectorSize;
      start += run;
      count -= run;
    }
    return Common::Error();
  } catch (const Common::Error& e) {
    return e;
  }
}

unsigned long long SafeImageStream::GetPhysicalLocation(unsigned long long sector) const {
  NewHandler handler;
  Common::ScopedLock<Mutex> lock(m_mutex);
  try {
    // A rebuilt volume's sectors lie in no chunk of their own.
    if (m_rebuilt) return 0;
    unsigned long long run = 0;
    sector = Source(sector, 1, run);
    const unsigned long long B = m_stream->GetBlockSize();
    const unsigned long long K = m_stream->GetChunkBlocks();
    if (B == 0 || K == 0) return 0;
    const unsigned long long block = (sector + m_stream->GetAlignment()) / B;
    const unsigned long long chunk = block / K;
    if (chunk >= m_stream->GetChunkCount()) return 0;
    const unsigned long long s = m_stream->GetChunkSize(chunk);
    if (s == 0) return 0;
    return m_stream->GetChunkOffset(chunk) + std::min(s - 1, block % K);
  } catch (const Common::Error&) {
    return 0;
  }
}

}  // namespace resizer
