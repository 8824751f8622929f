#include "resizer/backup/archive_check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "backup/crypt/hash.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/pipeline/chunk_job.h"
#include "common/pipeline/compressor.h"
#include "common/pipeline/dynamic_buffer.h"
#include "common/pipeline/job_queue.h"
#include "file/file_error.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/chunk_map_cache.h"
#include "resizer/backup/guarded.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_opener.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/random_access_format.h"
#include "resizer/bitmap.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/progress.h"

namespace resizer {

namespace archive_check_cpp { namespace {

namespace R = RandomAccessRecords;

// Jobs in flight: bounds the memory the check holds at once.
constexpr unsigned int kCheckJobs = 8;
// A map record begins with its length byte and a record block of at most
// 255 bytes.
constexpr unsigned long long kMapHeadBytes = 256;
constexpr const char* kBadRecordBlock = "the map's record block is longer than the map";
// Storage blocks of the editable streams an archive's writer makes.
constexpr unsigned int kMinStorageBlock = 512;
constexpr unsigned int kMaxStorageBlock = 64u << 20;

// What every chunk of one image refers to.
struct ChunkGeometry {
  unsigned int chunkBlocks = 0;   // sectors per chunk for a disk or hybrid image
  unsigned int blockSectors = 0;  // 0: a disk image; 1 for a hybrid one
  unsigned int sectorSize = 0;
  compression_algorithm compression = compression_none;
  bool dedup = false;
  unsigned int image = 0;  // the image's index in the image list

  bool SameGrid(const ChunkGeometry& o) const {
    return chunkBlocks == o.chunkBlocks && blockSectors == o.blockSectors && sectorSize == o.sectorSize;
  }
};

// A stored chunk to check, as it waits among the pending ones and as the
// head of its job: numbers only, so that it is copied into the job's bytes
// as it stands.
struct CheckJobHead {
  unsigned long long offset;
  unsigned int size;
  unsigned int image;          // the checker's CheckedImage it belongs to
  unsigned long long chunk;    // the chunk's place in its map
  unsigned long long digest;   // the index of its stored MD5, or kNoDigest
};
using PendingChunk = CheckJobHead;
constexpr unsigned long long kNoDigest = ~0ull;
constexpr std::size_t kCheckJobHeadBytes = 48;
static_assert(sizeof(CheckJobHead) <= kCheckJobHeadBytes);

// A job: the head, then the stored chunk.
Common::ChunkJob NewCheckJob(unsigned long long stored) {
  return Common::ChunkJob::Take(nullptr, kCheckJobHeadBytes + static_cast<std::size_t>(stored));
}

unsigned char* JobData(const Common::ChunkJob& job) { return job.Bytes() + kCheckJobHeadBytes; }

// One image of the check: its map's place, what its chunks refer to and
// their digests. Filled before its chunks are queued and not changed while
// they are checked.
struct CheckedImage {
  CheckInfo info;
  ChunkGeometry geometry;
  std::vector<unsigned char> digests;  // 16 bytes per stored chunk
};

unsigned long long CountBits(const unsigned char* bitmap, unsigned int bits) {
  unsigned long long n = 0;
  for (unsigned int i = 0; i < bits; ++i) n += (bitmap[i / 8] >> (i % 8)) & 1;
  return n;
}

class CheckDecompressThread : public Common::JobQueue::Thread {
 public:
  CheckDecompressThread(bool hybrid, Deduplication::DiskRestoreDedupCallback* dedup,
                        const std::vector<CheckedImage>& images)
      : m_hybrid(hybrid), m_dedup(dedup), m_images(images), m_out(1 << 16, 8) {}
  Thread* Clone() const override { return new CheckDecompressThread(m_hybrid, m_dedup, m_images); }
  void Recycle(void* job) override { Common::RecycleChunkJob(job); }

  void Process(void* job) override {
    const Common::ChunkJob owned = Common::ChunkJob::FromQueue(job);
    CheckJobHead head;
    std::memcpy(&head, owned.Bytes(), sizeof head);
    const ChunkGeometry& g = m_images[head.image].geometry;
    try {
      Check(head, JobData(owned));
    } catch (const Common::Error& error) {
      const unsigned int code = error.GetCode();
      if (code == Canceled::kCode || code == NotEnoughMemory::kCode || code == kInternalError ||
          code == DedupInvalid::kCode || IsImageDamage(error))
        throw;
      throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset, "the stored chunk does not decompress");
    }
  }

 private:
  void Check(const CheckJobHead& head, const unsigned char* stored) {
    const CheckedImage& image = m_images[head.image];
    const ChunkGeometry& g = image.geometry;
    Common::Decompressor& codec = Codec(g.compression);
    if (g.blockSectors == 0) {
      // Sector records: the low half of the sector number, then the sector.
      const unsigned long long record = g.sectorSize + 4ull;
      const unsigned long long room = record * g.chunkBlocks;
      m_out.reserve(0, room);
      const unsigned long long got = codec.Process(stored, head.size, m_out.data(), room);
      if (got % record != 0)
        throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset, "the stored chunk ends inside a sector");
      return;
    }
    if (m_hybrid) {
      // Trailing zeros are cut from hybrid chunks: the length is not known,
      // the digest is of the content without them.
      const unsigned long long room = static_cast<unsigned long long>(g.sectorSize) * g.chunkBlocks;
      m_out.reserve(0, room);
      unsigned long long got = codec.Process(stored, head.size, m_out.data(), room);
      if (head.digest == kNoDigest) return;
      while (got != 0 && m_out.data()[got - 1] == 0) --got;
      unsigned char digest[16];
      if (!Crypto::DigestInto(Crypto::kHashMD5, m_out.data(), static_cast<std::size_t>(got), digest))
        ThrowInternal(COMMON_LOCATION, "Internal error: MD5 digest failed");
      if (std::memcmp(digest, image.digests.data() + 16 * head.digest, sizeof digest) != 0)
        throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset, "digest mismatch");
      return;
    }
    const unsigned long long bitmapBytes = (g.chunkBlocks + 7ull) / 8;
    if (g.chunkBlocks == 0 || head.size < bitmapBytes)
      throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset,
                        "the stored chunk is shorter than its bitmap");
    const unsigned long long present = CountBits(stored, g.chunkBlocks);
    if (present == 0)
      throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset, "the stored chunk's bitmap names no block");
    const unsigned long long used = static_cast<unsigned long long>(g.sectorSize) * g.blockSectors * present;
    const unsigned char* data = stored + bitmapBytes;
    const unsigned long long length = head.size - bitmapBytes;
    if (!g.dedup) {
      // The digest was made of the chunk's block bitmap and its blocks as
      // they were read, before compression.
      m_out.reserve(0, bitmapBytes + used);
      std::memcpy(m_out.data(), stored, static_cast<std::size_t>(bitmapBytes));
      if (codec.Process(data, length, m_out.data() + bitmapBytes, used) != used)
        throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset,
                          "the stored chunk holds fewer blocks than its bitmap");
      if (head.digest != kNoDigest && !DigestMatches(g, image.digests.data() + 16 * head.digest, bitmapBytes, used))
        throw ImageDamage(COMMON_LOCATION, g.image, head.chunk, head.offset, "digest mismatch");
      return;
    }
    if (m_dedup == nullptr) throw DedupInvalid(COMMON_LOCATION);
    // The callback's sector map follows the blocks.
    const unsigned long long room = used + (static_cast<unsigned long long>(g.blockSectors) * g.chunkBlocks + 7) / 8;
    m_out.reserve(0, room);
    const unsigned long long got = codec.Process(data, length, m_out.data(), room);
    if (got < room) std::memset(m_out.data() + got, 0, static_cast<std::size_t>(room - got));
    (*m_dedup)(m_out.data(), used, 1);
  }

  // The digest of the chunk in m_out (its block bitmap, then its blocks).
  // A chunk a deduplicating writer made was digested with its sector bitmap
  // between the two, still all zeros then; a clone that wrote it plain kept
  // that digest.
  bool DigestMatches(const ChunkGeometry& g, const unsigned char* expected, unsigned long long bitmapBytes,
                     unsigned long long used) {
    unsigned char digest[16];
    if (!Crypto::DigestInto(Crypto::kHashMD5, m_out.data(), static_cast<std::size_t>(bitmapBytes + used), digest))
      ThrowInternal(COMMON_LOCATION, "Internal error: MD5 digest failed");
    if (std::memcmp(digest, expected, sizeof digest) == 0) return true;
    const unsigned long long sectorMap = (static_cast<unsigned long long>(g.blockSectors) * g.chunkBlocks + 7) / 8;
    std::vector<unsigned char> withMap(static_cast<std::size_t>(bitmapBytes + sectorMap + used), 0);
    std::memcpy(withMap.data(), m_out.data(), static_cast<std::size_t>(bitmapBytes));
    std::memcpy(withMap.data() + bitmapBytes + sectorMap, m_out.data() + bitmapBytes, static_cast<std::size_t>(used));
    if (!Crypto::DigestInto(Crypto::kHashMD5, withMap.data(), withMap.size(), digest))
      ThrowInternal(COMMON_LOCATION, "Internal error: MD5 digest failed");
    return std::memcmp(digest, expected, sizeof digest) == 0;
  }

  Common::Decompressor& Codec(compression_algorithm algorithm) {
    if (!m_codec || algorithm != m_algorithm) {
      m_codec.reset(Common::CreateDecompressor(algorithm));
      m_algorithm = algorithm;
    }
    return *m_codec;
  }

  bool m_hybrid;
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  const std::vector<CheckedImage>& m_images;
  compression_algorithm m_algorithm = compression_none;
  std::unique_ptr<Common::Decompressor> m_codec;
  Common::DynamicBuffer m_out;
};

// The record block of an editable stream's header.
struct RandomAccessHeader {
  bool randomAccess = false;
  std::uint32_t sectorSize = 0;
  std::uint32_t blockSectors = 0;
  std::uint32_t chunkBlocks = 0;
  unsigned long long chunkCount = 0;
  std::uint32_t perChunk = 0;
  std::uint32_t storageBlockSectors = 0;
  bool hasRoot = false;
  std::uint32_t root = MapBlock::kNoBlock;
  std::uint32_t safeRoot = MapBlock::kNoBlock;
  compression_algorithm compression = compression_none;
  bool dedup = false;
};

RandomAccessHeader ParseRandomAccessHeader(const unsigned char* store, unsigned int length) {
  RandomAccessHeader h;
  StoreReader r(store, length);
  std::uint32_t ignored = 0;
  r.GetU32(R::kSectorSize, h.sectorSize);
  r.GetU32(R::kBlockSectors, h.blockSectors);
  r.GetU32(R::kChunkBlocks, h.chunkBlocks);
  r.GetU32(R::kAlignment, ignored);
  r.GetU64(R::kChunkCount, h.chunkCount);
  r.GetU32(R::kIgnored, ignored);
  r.GetU32(R::kEntriesPerChunk, h.perChunk);
  r.GetU32(R::kStorageBlockSectors, h.storageBlockSectors);
  h.randomAccess = r.Has(R::kRandomAccess);
  h.hasRoot = r.GetU32(R::kRoot, h.root);
  // The root as of the last commit of a stream edited safely: the one the
  // stream opens when it is sound.
  if (!r.GetU32(R::kSafeRoot, h.safeRoot)) h.safeRoot = MapBlock::kNoBlock;
  h.dedup = r.Has(R::kSectorBitmap);
  Decode(h.compression, r);
  r.Done();
  return h;
}

// The block tree of one editable stream, one held block per level.
class TreeWalk {
 public:
  // `info` names the image whose map the tree is, for its damage.
  TreeWalk(const CheckInfo& info, BlockStorage& storage, Mutex& mutex, unsigned int root, unsigned long long entries,
           unsigned long long blocks, unsigned long long& loaded)
      : m_info(info),
        m_storage(storage),
        m_mutex(mutex),
        m_blockBytes(storage.GetBlockSize()),
        m_fanout(MapBlock::EntriesPerBlock(m_blockBytes)),
        m_levels(CalculateMapLevels(m_blockBytes, entries)),
        m_span(CalculateMaxAlignedOffset(m_blockBytes, entries)),
        m_entries(entries),
        m_blocks(blocks),
        m_root(root),
        m_loaded(loaded) {
    for (unsigned int l = 0; l < m_levels; ++l) {
      m_held.push_back(MapBlock::kNoBlock);
      m_level.push_back(std::make_unique<ChunkMapCacheEntry>(m_blockBytes, &m_recency));
    }
    Hold(0, root);
  }

  // Leaf entry i without its shared bit; kNoBlock when the path has no
  // block, and then `absentEnd` is the first entry past the absent subtree.
  unsigned int Lookup(unsigned long long i, unsigned long long& absentEnd) { return Find(i, absentEnd, true); }
  // Leaf entry i as stored: the words of an old-chunk reference are no
  // block numbers, all 32 bits count.
  unsigned int Word(unsigned long long i) {
    unsigned long long absentEnd = 0;
    return Find(i, absentEnd, false);
  }

 private:
  unsigned int Find(unsigned long long i, unsigned long long& absentEnd, bool masked) {
    if (i >= m_entries) ThrowInternal(COMMON_LOCATION, "Internal error: map entry out of range");
    unsigned int block = m_root;
    unsigned long long span = m_span;
    unsigned long long rest = i;
    for (unsigned int l = 0; l < m_levels; ++l) {
      Hold(l, block);
      const bool leaf = l + 1 == m_levels;
      const unsigned long long slot = leaf ? rest : rest / span;
      if (slot >= m_fanout) throw Damage("the map tree is shallower than its chunk count");
      const unsigned int raw = m_level[l]->GetBlockOffset(static_cast<unsigned int>(slot));
      const unsigned int v = raw & MapBlock::kNumberMask;
      if (leaf) return masked ? v : raw;
      if (v == MapBlock::kNoBlock) {
        absentEnd = (i / span + 1) * span;
        return v;
      }
      if (v == MapBlock::kOldChunk) throw Damage("a map block above the leaves holds an old-chunk marker");
      rest -= slot * span;
      span /= m_fanout;
      block = v;
    }
    return MapBlock::kNoBlock;
  }

  Common::Error Damage(const char* reason) const {
    return ImageDamage(COMMON_LOCATION, m_info.image, kNoChunk, m_info.mapPosition, reason);
  }

  void Hold(unsigned int level, unsigned int block) {
    if (m_held[level] == block) return;
    if (block >= m_blocks) throw Damage("a map block number lies beyond the block storage");
    m_held[level] = MapBlock::kNoBlock;
    {
      Common::ScopedLock<Mutex> lock(m_mutex);
      m_level[level]->Load(m_storage, block);
    }
    m_held[level] = block;
    m_loaded += m_blockBytes;
  }

  const CheckInfo& m_info;
  BlockStorage& m_storage;
  Mutex& m_mutex;
  unsigned int m_blockBytes;
  unsigned int m_fanout;
  unsigned int m_levels;
  unsigned long long m_span;
  unsigned long long m_entries;
  unsigned long long m_blocks;
  unsigned int m_root;
  unsigned long long& m_loaded;
  CacheRecency m_recency;
  std::vector<unsigned int> m_held;
  std::vector<std::unique_ptr<ChunkMapCacheEntry>> m_level;
};

class ArchiveChecker {
 public:
  ArchiveChecker(const ArchiveCheckSources& sources, bool volatile* cancel, ResizerCallback* callback)
      : m_file(*sources.file),
        m_storage(*sources.storage),
        m_mutex(*sources.mutex),
        m_hybrid(sources.hybrid),
        m_dedup(sources.dedup),
        m_cancel(cancel),
        m_progress(callback, nullptr) {}

  void Run(const std::vector<CheckInfo>& images) {
    for (const CheckInfo& info : images) m_entries.push_back({info, {}, {}});
    std::stable_sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
      return static_cast<long long>(a.info.mapPosition) < static_cast<long long>(b.info.mapPosition);
    });
    {
      Common::ScopedLock<Mutex> lock(m_mutex);
      const long long end = m_file.SeekEnd(0);
      if (m_file.IsErrorPending()) ThrowRead();
      m_total = end > 0 ? static_cast<unsigned long long>(end) : 0;
    }
    m_progress.Init(m_total, 1);
    m_queue = std::make_unique<Common::JobQueue>(new CheckDecompressThread(m_hybrid, m_dedup, m_entries), kCheckJobs);
    try {
      for (std::size_t k = m_entries.size(); k-- > 0;) CheckEntry(k);
      m_queue->DoFinish(true);
    } catch (...) {
      m_queue->DoFinish(false);
      throw;
    }
    m_progress.Show(m_total);
  }

 private:
  using Entry = CheckedImage;

  void TestCancel() const {
    if (m_cancel != nullptr && *m_cancel) throw Canceled(COMMON_LOCATION);
  }

  // The map of the image `info` names, found damaged.
  static Common::Error MapDamage(unsigned long long location, const CheckInfo& info, const char* reason) {
    return ImageDamage(location, info.image, kNoChunk, info.mapPosition, reason);
  }
  // Chunk `chunk` of an editable stream, whose first block is `block` of
  // `blockBytes` bytes in the block storage.
  static Common::Error StreamChunkDamage(const CheckInfo& info, unsigned long long chunk, unsigned int block,
                                         unsigned int blockBytes, const char* reason) {
    return ImageDamage(COMMON_LOCATION, info.image, chunk, static_cast<unsigned long long>(block) * blockBytes, reason);
  }

  [[noreturn]] void ThrowRead() { ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, m_file.GetError()); }

  // The head of a map record: its length byte and record block.
  std::vector<unsigned char> ReadHead(const CheckInfo& info) {
    const unsigned long long n = std::min(info.mapSize, kMapHeadBytes);
    if (info.mapPosition > m_total || info.mapSize > m_total - info.mapPosition)
      throw ImageDamage(COMMON_LOCATION, info.image, kNoChunk, info.mapPosition,
                        "the chunk map lies outside the archive");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
    Common::ScopedLock<Mutex> lock(m_mutex);
    ReadArchiveArea(m_file, info.mapPosition, bytes.data(), n);
    return bytes;
  }

  void CheckEntry(std::size_t k) {
    try {
      CheckMap(k);
    } catch (const Common::Error& error) {
      const CheckInfo& info = m_entries[k].info;
      Common::ScopedLock<Mutex> lock(m_mutex);
      throw MapLoadDamage(error, COMMON_LOCATION, m_file, info.image, info.mapPosition, "the chunk map is damaged");
    }
    ReadBatches(k > 0 ? m_entries[k - 1].info.mapPosition : 0);
  }

  // Entry k's map: parsed, its chunks added to those pending (an editable
  // stream's are handed to the workers as its tree is walked).
  void CheckMap(std::size_t k) {
    TestCancel();
    Entry& e = m_entries[k];
    const std::vector<unsigned char> head = ReadHead(e.info);
    const unsigned int length = head[0];
    if (length == 0 || e.info.mapSize < length + 1ull) throw MapDamage(COMMON_LOCATION, e.info, kBadRecordBlock);
    std::vector<PendingChunk> fresh;
    const PositionAndSize where{e.info.mapPosition, e.info.mapSize};
    ChunkGeometry& g = e.geometry;
    if (e.info.disk) {
      Common::ScopedLock<Mutex> lock(m_mutex);
      const BackupImageOpener::DiskChunkMap map(&m_file, where);
      g = {map.SectorsPerChunk(), 0, map.SectorSize(), map.Compression(), false};
      g.image = e.info.image;
      Collect(map, k, fresh);
    } else if (m_hybrid) {
      Common::ScopedLock<Mutex> lock(m_mutex);
      const BackupImageOpener::HybridChunkMap map(&m_file, where);
      g = {map.SectorsPerChunk(), 1, map.SectorSize(), map.Compression(), false};
      g.image = e.info.image;
      // One digest per key, stored or not.
      LoadDigests(map, e, true);
      Collect(map, k, fresh, !e.digests.empty(), true);
    } else {
      bool randomAccess = false;
      {
        StoreReader r(head.data() + 1, length);
        randomAccess = r.Has(R::kRandomAccess);
      }
      if (randomAccess) {
        WalkRandomAccess(k, ParseRandomAccessHeader(head.data() + 1, length));
      } else {
        Common::ScopedLock<Mutex> lock(m_mutex);
        const BackupImageOpener::SequentialChunkMap map(&m_file, where);
        g = {map.BlocksPerChunk(), map.BlockSize(), map.SectorSize(), map.Compression(), map.Deduplicated()};
        g.image = e.info.image;
        // The digests of a deduplicated image are of blocks the archive
        // may not hold itself.
        if (!g.dedup) LoadDigests(map, e);
        Collect(map, k, fresh, !e.digests.empty());
      }
    }
    AddPending(fresh);
  }

  // The map's own reader has decoded the offsets and checked that each
  // chunk lies inside the archive and fits one chunk's compressed form.
  template <class Map>
  static void Collect(const Map& map, std::size_t image, std::vector<PendingChunk>& fresh, bool digests = false,
                      bool digestPerItem = false) {
    unsigned long long stored = 0;
    for (unsigned long long i = 0; i < map.Count(); ++i) {
      const auto& item = map.Item(i);
      if (item.size == 0) continue;
      const unsigned long long digest = !digests ? kNoDigest : digestPerItem ? i : stored;
      fresh.push_back({item.offset, item.size, static_cast<unsigned int>(image), i, digest});
      ++stored;
    }
  }

  // One digest per stored chunk (per key of a hybrid map), as the writer
  // keeps them; a digest area of another size is damage of the image's
  // records.
  template <class Map>
  void LoadDigests(const Map& map, Entry& e, bool perItem = false) {
    if (e.info.digestSize == 0) return;
    unsigned long long stored = 0;
    for (unsigned long long i = 0; i < map.Count(); ++i)
      if (perItem || map.Item(i).size != 0) ++stored;
    if (e.info.digestSize != 16 * stored || e.info.digestPosition > m_total ||
        e.info.digestSize > m_total - e.info.digestPosition)
      throw ImageDamage(COMMON_LOCATION, e.info.image, stored, e.info.digestPosition,
                        "the chunk digests do not match the chunk map");
    e.digests.assign(static_cast<std::size_t>(e.info.digestSize), 0);
    ReadArchiveArea(m_file, e.info.digestPosition, e.digests.data(), e.info.digestSize);
  }

  void AddPending(const std::vector<PendingChunk>& fresh) {
    if (fresh.empty()) return;
    m_pending.insert(m_pending.end(), fresh.begin(), fresh.end());
    std::sort(m_pending.begin(), m_pending.end(), [](const PendingChunk& a, const PendingChunk& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    std::size_t kept = 0;
    unsigned long long end = 0;
    for (const PendingChunk& p : m_pending) {
      if (kept != 0 && p.offset < end) {
        // Incremental points list the chunks they share with earlier ones
        // again; anything else that overlaps is damage.
        const PendingChunk& previous = m_pending[kept - 1];
        if (p.offset == previous.offset && p.size == previous.size &&
            m_entries[p.image].geometry.SameGrid(m_entries[previous.image].geometry))
          continue;
        throw ImageDamage(COMMON_LOCATION, m_entries[p.image].info.image, p.chunk, p.offset,
                          "the stored chunk overlaps another one");
      }
      m_pending[kept++] = p;
      end = p.offset + p.size;
    }
    m_pending.resize(kept);
  }

  // Reads the pending chunks that lie at or after `next` (the next map to
  // process), one volume at a time from the last.
  void ReadBatches(unsigned long long next) {
    while (!m_pending.empty() && m_pending.back().offset >= next) {
      const PendingChunk last = m_pending.back();
      unsigned long long start = next;
      {
        Common::ScopedLock<Mutex> lock(m_mutex);
        m_file.Seek(static_cast<long long>(last.offset + last.size - 1));
        if (m_file.IsErrorPending()) ThrowRead();
        backupmedia::volume_ioctl request;
        request.code = backupmedia::kIoctlVolumeBounds;
        m_file.IOCTL(request);
        const Common::Error error = m_file.GetError();
        if (error.Failed()) {
          // A single file has no volumes: everything after the next map is
          // one batch.
          if (error.GetCode() != File::kUnsupported)
            ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, error);
        } else {
          start = std::max<unsigned long long>(next, request.first);
        }
      }
      // A chunk that begins in an earlier volume is read with this one: a
      // batch is never empty.
      start = std::min(start, last.offset);
      const auto first = std::lower_bound(m_pending.begin(), m_pending.end(), start,
                                          [](const PendingChunk& p, unsigned long long v) { return p.offset < v; });
      ReadBatch(first, m_pending.end(), last.offset + last.size);
      m_pending.erase(first, m_pending.end());
    }
  }

  void ReadBatch(std::vector<PendingChunk>::const_iterator first, std::vector<PendingChunk>::const_iterator end,
                 unsigned long long lastEnd) {
    const unsigned long long base = first->offset;
    unsigned long long at = ~0ull;
    for (auto p = first; p != end; ++p) {
      TestCancel();
      ShowProgress(m_total - std::min(m_total, lastEnd) + (p->offset - base));
      Common::ChunkJob job = NewCheckJob(p->size);
      std::memcpy(job.Bytes(), &*p, sizeof *p);
      {
        Common::ScopedLock<Mutex> lock(m_mutex);
        if (p->offset != at) {
          m_file.Seek(static_cast<long long>(p->offset));
          if (m_file.IsErrorPending()) ThrowRead();
        }
        unsigned long done = 0;
        m_file.Read(JobData(job), p->size, done);
        if (!m_file.IsErrorPending() && done != p->size)
          m_file.SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
        if (m_file.IsErrorPending()) ThrowRead();
      }
      at = p->offset + p->size;
      m_queue->NewJob(job.Pass());
    }
  }

  void ShowProgress(unsigned long long position) {
    // The end is reported once everything is checked.
    m_progress.Show(std::min(position, m_total != 0 ? m_total - 1 : 0));
  }

  // The root the stream would open: the committed root of safe editing
  // when it is sound, else the working one.
  unsigned int ChooseRoot(const CheckInfo& info, const RandomAccessHeader& h, unsigned long long blocks) {
    std::vector<unsigned char> block(m_storage.GetBlockSize());
    const auto sound = [&](unsigned int n) {
      if (n >= MapBlock::kOldChunk || n >= blocks) return false;
      try {
        Common::ScopedLock<Mutex> lock(m_mutex);
        m_storage.ReadBlock(n, block.data());
      } catch (const Common::Error&) {
        // Unreadable is no valid root either, as for the stream.
        return false;
      }
      return MapBlock::IsSealed(block.data(), static_cast<unsigned int>(block.size()));
    };
    if (h.safeRoot != MapBlock::kNoBlock && sound(h.safeRoot)) return h.safeRoot;
    if (h.hasRoot && sound(h.root)) return h.root;
    throw MapDamage(COMMON_LOCATION, info, "neither root of the map tree is a sealed block");
  }

  // The tree's size: the counts are checked before they size anything.
  unsigned long long CheckRandomAccessGeometry(const CheckInfo& info, const RandomAccessHeader& h) {
    const unsigned int S = m_storage.GetBlockSize();
    CheckSectorSize(h.sectorSize);
    const unsigned long long raw = ChunkBytes(h.sectorSize, h.blockSectors, h.chunkBlocks);
    if (S < kMinStorageBlock || S > kMaxStorageBlock || S % h.sectorSize != 0 || MapBlock::EntriesPerBlock(S) < 2 ||
        !h.hasRoot || static_cast<unsigned long long>(h.storageBlockSectors) * h.sectorSize != S ||
        h.chunkCount >= MapBlock::kNoBlock)
      throw MapDamage(COMMON_LOCATION, info, "the storage block size or the chunk count is invalid");
    // Entries per chunk: what the chunk's worst compressed form fills, an
    // old-chunk reference's four words, twice over for another compressor.
    const unsigned long long bitmap = (h.chunkBlocks + 7ull) / 8;
    const unsigned long long sectorMap = (static_cast<unsigned long long>(h.blockSectors) * h.chunkBlocks + 7) / 8;
    const unsigned long long worst = StoredChunk::kHeadBytes + bitmap + sectorMap + Common::StoredBound(raw);
    const unsigned long long bound = std::max<unsigned long long>(MapBlock::kOldChunkWords, (worst + S - 1) / S);
    if (h.perChunk == 0 || h.perChunk > 2 * bound + 1)
      throw MapDamage(COMMON_LOCATION, info, "the entries per chunk do not fit a chunk");
    unsigned long long entries = 0;
    if (__builtin_mul_overflow(h.chunkCount, static_cast<unsigned long long>(h.perChunk), &entries))
      throw MapDamage(COMMON_LOCATION, info, "the map's entry count overflows");
    return entries;
  }

  // The base tree, when the image has a usable one.
  std::unique_ptr<TreeWalk> OpenBase(std::size_t k, const RandomAccessHeader& own, unsigned int root,
                                     unsigned long long entries, unsigned long long blocks) {
    const CheckInfo& info = m_entries[k].info;
    if (info.base == 0) return nullptr;
    const Entry* base = nullptr;
    for (std::size_t j = 0; j < k; ++j)
      if (m_entries[j].info.image == info.base) base = &m_entries[j];
    // A base that is not checked now (left out, or without a map): every
    // present chunk of this image is read.
    if (base == nullptr) return nullptr;
    if (base->info.disk) throw MapDamage(COMMON_LOCATION, info, "the base image is a disk image");
    const std::vector<unsigned char> head = ReadHead(base->info);
    const unsigned int length = head[0];
    if (length == 0 || base->info.mapSize < length + 1ull)
      throw MapDamage(COMMON_LOCATION, base->info, kBadRecordBlock);
    const RandomAccessHeader h = ParseRandomAccessHeader(head.data() + 1, length);
    if (!h.randomAccess) return nullptr;
    if (h.blockSectors != own.blockSectors || h.sectorSize != own.sectorSize || h.chunkBlocks != own.chunkBlocks ||
        h.chunkCount != own.chunkCount || h.perChunk != own.perChunk ||
        (h.compression == compression_none) != (own.compression == compression_none))
      throw MapDamage(COMMON_LOCATION, info, "the base image's map has another geometry");
    const unsigned int baseRoot = ChooseRoot(base->info, h, blocks);
    if (baseRoot == root) throw MapDamage(COMMON_LOCATION, info, "the map tree shares its root with its base");
    return std::make_unique<TreeWalk>(base->info, m_storage, m_mutex, baseRoot, entries, blocks, m_walked);
  }

  // Block `n` of chunk `chunk` of entry `info`'s image.
  void ReadStorageBlock(const CheckInfo& info, unsigned long long chunk, unsigned int n, unsigned long long blocks,
                        unsigned char* out) {
    if (n >= blocks)
      throw ImageDamage(COMMON_LOCATION, info.image, chunk,
                        static_cast<unsigned long long>(n) * m_storage.GetBlockSize(),
                        "a block of the chunk lies beyond the block storage");
    Common::ScopedLock<Mutex> lock(m_mutex);
    m_storage.ReadBlock(n, out);
  }

  void WalkRandomAccess(std::size_t k, const RandomAccessHeader& h) {
    Entry& e = m_entries[k];
    if (m_storage.GetBlockSize() == 0) throw MapDamage(COMMON_LOCATION, e.info, "the archive has no block storage");
    const unsigned long long entries = CheckRandomAccessGeometry(e.info, h);
    e.geometry = {h.chunkBlocks, h.blockSectors, h.sectorSize, h.compression, h.dedup};
    e.geometry.image = e.info.image;
    unsigned long long blocks = 0;
    {
      Common::ScopedLock<Mutex> lock(m_mutex);
      blocks = m_storage.GetBlocksCount();
    }
    const unsigned int root = ChooseRoot(e.info, h, blocks);
    TreeWalk tree(e.info, m_storage, m_mutex, root, entries, blocks, m_walked);
    // Two images whose headers lie at one place are one stream.
    if (!m_walkedMaps.insert(e.info.mapPosition).second) return;
    std::unique_ptr<TreeWalk> base = OpenBase(k, h, root, entries, blocks);

    const unsigned int S = m_storage.GetBlockSize();
    const unsigned int E = h.perChunk;
    Common::ChunkJob job;
    std::vector<PendingChunk> oldChunks;
    for (unsigned long long c = 0; c < h.chunkCount;) {
      TestCancel();
      const unsigned long long first = c * E;
      unsigned long long absentEnd = 0;
      const unsigned int v0 = tree.Lookup(first, absentEnd);
      if (v0 == MapBlock::kNoBlock) {
        // A whole absent subtree holds no chunk: pass over the chunks that
        // begin inside it.
        const unsigned long long after = (absentEnd + E - 1) / E;
        c = std::max(c + 1, after);
        continue;
      }
      unsigned int b0 = MapBlock::kNoBlock;
      if (base) b0 = base->Lookup(first, absentEnd);
      const bool old = v0 == MapBlock::kOldChunk;
      // A reference needs its three words after the marker.
      if (old && E < MapBlock::kOldChunkWords)
        throw StreamChunkDamage(e.info, c, v0, S, "an old-chunk reference is cut short");
      const bool baseOld = b0 == MapBlock::kOldChunk;
      const bool shared = base && v0 == b0;
      const bool read = !old && !shared;
      // A chunk the stream still reads from the sequential part of the
      // archive (a converted image) is checked there, with the chunks of
      // the sequential maps; one its base refers to is the base's.
      if (old && !(shared && baseOld)) oldChunks.push_back(OldChunk(e.info, c, tree.Word(first + 1), tree.Word(first + 2),
                                                                      tree.Word(first + 3), h));
      unsigned int count = 0;
      unsigned long long slack = 0;
      if (read) {
        if (!job) job = NewCheckJob(static_cast<unsigned long long>(E) * S);
        unsigned char* data = JobData(job);
        ReadStorageBlock(e.info, c, v0, blocks, data);
        slack = Common::LoadLE32(data);
        std::memmove(data, data + StoredChunk::kHeadBytes, S - StoredChunk::kHeadBytes);
        count = 1;
      }
      bool ended = false;
      for (unsigned int s = 1; s < E; ++s) {
        const unsigned int v = tree.Lookup(first + s, absentEnd);
        // The words after an old-chunk marker are the reference's offset
        // and size, not block numbers.
        const bool words = old && s < MapBlock::kOldChunkWords;
        if (base) {
          const unsigned int b = base->Lookup(first + s, absentEnd);
          const bool baseWords = baseOld && s < MapBlock::kOldChunkWords;
          if (shared) {
            if (v != b) throw StreamChunkDamage(e.info, c, v0, S, "a chunk shared with the base differs from it");
          } else if (!words && !baseWords && v == b && v != MapBlock::kNoBlock) {
            throw StreamChunkDamage(e.info, c, v0, S, "a block of a changed chunk is still the base's");
          }
        }
        if (words) continue;
        if (v == MapBlock::kOldChunk) throw StreamChunkDamage(e.info, c, v0, S, "an old-chunk marker inside a chunk");
        if (v == MapBlock::kNoBlock) {
          ended = true;
          continue;
        }
        if (ended) throw StreamChunkDamage(e.info, c, v0, S, "a block follows the end of the chunk");
        if (!read) continue;
        ReadStorageBlock(e.info, c, v, blocks, JobData(job) + S - StoredChunk::kHeadBytes + (count - 1ull) * S);
        ++count;
      }
      if (read) {
        const unsigned long long total = static_cast<unsigned long long>(count) * S - StoredChunk::kHeadBytes;
        if (slack >= total) throw StreamChunkDamage(e.info, c, v0, S, "the chunk's slack is larger than its blocks");
        const CheckJobHead head{static_cast<unsigned long long>(v0) * S, static_cast<unsigned int>(total - slack),
                                static_cast<unsigned int>(k), c, kNoDigest};
        std::memcpy(job.Bytes(), &head, sizeof head);
        m_walked += static_cast<unsigned long long>(count) * S;
        ShowProgress(m_walked);
        m_queue->NewJob(job.Pass());
      }
      ++c;
    }
    for (PendingChunk& p : oldChunks) p.image = static_cast<unsigned int>(k);
    AddPending(oldChunks);
  }

  // The chunk an old-chunk reference names, as a pending read; its size
  // bounded by what a chunk of the stream's geometry can take and its bytes
  // inside the archive before anything is sized by them.
  PendingChunk OldChunk(const CheckInfo& info, unsigned long long c, unsigned int high, unsigned int low,
                        unsigned int size, const RandomAccessHeader& h) const {
    const unsigned long long offset = static_cast<unsigned long long>(high) << 32 | low;
    const unsigned long long raw = ChunkBytes(h.sectorSize, h.blockSectors, h.chunkBlocks);
    const unsigned long long bitmap = (h.chunkBlocks + 7ull) / 8;
    const unsigned long long sectorMap = (static_cast<unsigned long long>(h.blockSectors) * h.chunkBlocks + 7) / 8;
    if (size == 0 || size > bitmap + sectorMap + Common::StoredBound(raw))
      throw ImageDamage(COMMON_LOCATION, info.image, c, offset, "the old chunk's size does not fit a chunk");
    if (offset > m_total || size > m_total - offset)
      throw ImageDamage(COMMON_LOCATION, info.image, c, offset, "the old chunk lies outside the archive");
    return {offset, size, 0, c, kNoDigest};
  }

  ri_file& m_file;
  BlockStorage& m_storage;
  Mutex& m_mutex;
  bool m_hybrid;
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  bool volatile* m_cancel;
  Progress m_progress;
  unsigned long long m_total = 0;
  // Bytes of editable streams walked: map blocks and chunks.
  unsigned long long m_walked = 0;
  std::vector<Entry> m_entries;
  std::vector<PendingChunk> m_pending;
  std::set<unsigned long long> m_walkedMaps;
  std::unique_ptr<Common::JobQueue> m_queue;
};

} }  // namespace archive_check_cpp

void CheckImages(const ArchiveCheckSources& sources, const std::vector<CheckInfo>& images, bool volatile* cancel,
                 ResizerCallback* callback) {
  if (images.empty()) return;
  if (sources.file == nullptr || sources.storage == nullptr || sources.mutex == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  archive_check_cpp::ArchiveChecker checker(sources, cancel, callback);
  checker.Run(images);
}

void BackupImageReaderImp::CheckArchive(const Bitmap& skip, bool volatile* cancel, ResizerCallback* callback) {
  std::vector<CheckInfo> images;
  for (unsigned int j = 0; j < GetCount(); ++j) {
    if (j < skip.Count() && skip.Get(j)) continue;
    switch (GetImageType(j)) {
      case kItemPointInTime:
      case kItemVolumeGroup:
        break;
      case kItemHardDisk: {
        HardDiskParameters params;
        PositionAndSize map;
        GetHardDiskImageParameters(j, params, map);
        // A disk whose sectors all lie in its partitions stores none.
        if (map.size != 0) images.push_back({j, map.position, map.size, true, 0});
        break;
      }
      case kItemPartition: {
        PartitionParameters params;
        ExtraPartitionParameters extra;
        PartitionPositions positions;
        BackupImageOpener::GetPartitionImageParameters(j, params, extra, positions);
        const unsigned int parent = extra.ParentIndex;
        FreeExtraPartitionParameters(extra);
        if (positions.map.size == 0)
          throw ImageDamage(COMMON_LOCATION, j, kNoChunk, positions.map.position,
                            "the partition image has no chunk map");
        // Hybrid images keep the digest of each chunk's content without its
        // trailing zeros, which the check compares once it is inflated.
        const bool digests = positions.chunkHash.size != 0;
        images.push_back({j, positions.map.position, positions.map.size, false, parent,
                          digests ? positions.chunkHash.position : 0, digests ? positions.chunkHash.size : 0});
        break;
      }
      default:
        ThrowInternal(COMMON_LOCATION, "Internal error: unknown image type in CheckArchive");
    }
  }
  ArchiveCheckSources sources;
  sources.file = &ReadingFile();
  sources.storage = m_storage.get();
  sources.mutex = &m_mutex;
  sources.hybrid = hybrid;
  sources.dedup = m_dedup;
  CheckImages(sources, images, cancel, callback);
}

Common::Error BackupImageReaderImp::CheckArchive(bool volatile* cancel, ResizerCallback* callback) {
  return Guarded([&] { CheckArchive(Bitmap(), cancel, callback); });
}

Common::Error BackupImageReaderImp::CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel,
                                                 ResizerCallback* callback) {
  return Guarded([&] {
    if (points == nullptr && count != 0) ThrowInternal(COMMON_LOCATION, "Internal error: index is out of range");
    Bitmap skip;
    skip.Init(GetCount(), 0);
    skip.SetRange(0, GetCount(), true);
    for (unsigned int k = 0; k < count; ++k) {
      const ImageItem* item = GetByIndex(points[k]);
      if (item == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: index is out of range");
      skip.Set(points[k], false);
      if (item->type != kItemPointInTime) continue;
      unsigned int j = points[k] + 1;
      for (const ImageItem* next = item->next; next != nullptr && next->type != kItemPointInTime; next = next->next)
        skip.Set(j++, false);
    }
    CheckArchive(skip, cancel, callback);
  });
}

}  // namespace resizer
