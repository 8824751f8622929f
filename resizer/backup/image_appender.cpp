#include "resizer/backup/image_appender.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/int_math.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "resizer/backup/image_damage.h"
#include "resizer/errors.h"

namespace resizer {

namespace image_appender_cpp { namespace {

constexpr unsigned long long kLargestOffset = ~0ull >> 1;

[[noreturn]] void ThrowReadError(const Common::Error& cause) {
  ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, cause);
}

// The file's length; its error is the read error.
unsigned long long FileEnd(rio_file& file) {
  const long long end = file.SeekEnd(0);
  if (file.IsErrorPending()) ThrowReadError(file.GetError());
  if (end < 0)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive", kDamageSingle, kDamageNoOffset,
                              "its end cannot be found");  // the archive's own length: no image to name
  return static_cast<unsigned long long>(end);
}

unsigned long long InputSize(ri_file& file) {
  const long long size = file.Size();
  if (file.IsErrorPending()) ThrowReadError(file.GetError());
  return size > 0 ? static_cast<unsigned long long>(size) : 0;
}

bool Inside(const PositionAndSize& area, unsigned long long archive) {
  return Common::RangeInside(area.position, area.size, archive);
}

// Record values as a reader sees them again: a zero file-system size is not
// stored and reads as the partition size, a missing block size as 1.
unsigned long long StoredFSSize(const PartitionParameters& p) { return p.FSSize != 0 ? p.FSSize : p.Size; }
unsigned int StoredBlockSize(const PartitionParameters& p) { return p.BlockSize != 0 ? p.BlockSize : 1; }

bool IsFat(fs_type type) {
  const int t = static_cast<int>(type);
  return t >= 12 && t <= 14;
}

// The bytes of the stored serial that are the volume's own: NTFS has an
// 8-byte serial, and archives of earlier versions hold whatever the rest of
// the identifier held when it was read, different for every point.
std::size_t SerialBytes(fs_type type) { return static_cast<int>(type) == 10 ? 8 : sizeof(PartitionParameters::SerialNumber); }

// [position, position + size) out of `regions`; a stored area, so with the
// granule in front of it. Archive numbers that cannot be an area are damage.
void Exclude(SparsedRegions& regions, unsigned long long position, unsigned long long size) {
  if (size == 0) return;
  // Named by the image the area belongs to (ProcessMetadataRegions).
  if (position > kLargestOffset || size > kLargestOffset - position)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", position, position,
                              "%llu bytes beyond the largest offset", size);
  regions.DoExclude(static_cast<long long>(position), static_cast<long long>(position + size), true);
}

void Exclude(SparsedRegions& regions, const PositionAndSize& area) { Exclude(regions, area.position, area.size); }

// One loaded chunk map of any of the three kinds.
class ChunkMapContainer {
 public:
  virtual ~ChunkMapContainer() = default;
  // Takes every stored chunk out of `regions`.
  virtual void Exclude(SparsedRegions& regions) const = 0;

  static std::unique_ptr<ChunkMapContainer> Create(unsigned int type, ri_file* file, const PositionAndSize& area);
};

template <class Map>
class ChunkMapContainerImpl : public ChunkMapContainer {
 public:
  ChunkMapContainerImpl(ri_file* file, const PositionAndSize& area) : m_map(file, area) {}
  void Exclude(SparsedRegions& regions) const override {
    for (unsigned long long i = 0; i < m_map.Count(); ++i) {
      const auto& item = m_map.Item(i);
      // The chunk is named here, the image by ProcessChunkMaps.
      if (item.offset > kLargestOffset || item.size > kLargestOffset - item.offset)
        throw MapItemDamage(COMMON_LOCATION, i, "the chunk lies outside the archive");
      resizer::image_appender_cpp::Exclude(regions, item.offset, item.size);
    }
  }

 private:
  Map m_map;
};

std::unique_ptr<ChunkMapContainer> ChunkMapContainer::Create(unsigned int type, ri_file* file,
                                                             const PositionAndSize& area) {
  switch (type) {
    case BackupImageAppender::kMapSequential:
      return std::make_unique<ChunkMapContainerImpl<BackupImageOpener::SequentialChunkMap>>(file, area);
    case BackupImageAppender::kMapHybrid:
      return std::make_unique<ChunkMapContainerImpl<BackupImageOpener::HybridChunkMap>>(file, area);
    case BackupImageAppender::kMapDisk:
      return std::make_unique<ChunkMapContainerImpl<BackupImageOpener::DiskChunkMap>>(file, area);
    default:
      ThrowInternal(COMMON_LOCATION, "Internal error: unknown map type");
  }
}

// The image list's index of `item`, for its damage.
unsigned int IndexIn(const ImageList& list, const ImageItem* item) {
  unsigned int index = 0;
  for (const ImageItem* i = list.GetFirst(); i != nullptr && i != item; i = i->next) ++index;
  return index;
}

// Where an item's damage is named: its map, or its metadata for a point.
unsigned long long ItemPlace(const ImageItem* item) {
  if (item->type == kItemPartition) return item->partition.positions.map.position;
  if (item->type == kItemHardDisk) return item->disk.map.position;
  if (item->type == kItemPointInTime) return item->pointInTime.metadataPosition;
  return 0;
}

// Sorted by position; one location per map, with the flags of every list
// that uses it.
void MergeLocations(std::vector<BackupImageAppender::ChunkMapLocation>& locations) {
  std::stable_sort(locations.begin(), locations.end(), [](const auto& a, const auto& b) {
    return a.area.position < b.area.position;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (kept != 0 && locations[kept - 1].area.position == locations[i].area.position) {
      auto& last = locations[kept - 1];
      if (last.area.size != locations[i].area.size || last.type != locations[i].type)
        throw ImageDamage(COMMON_LOCATION, locations[i].image, kNoChunk, locations[i].area.position,
                          "two images name one chunk map with different sizes or kinds");
      last.flags |= locations[i].flags;
      continue;
    }
    locations[kept++] = locations[i];
  }
  locations.resize(kept);
}

} }  // namespace image_appender_cpp

// --- the previous backup of an earlier partition ---

BackupImageAppender::ChunkMapAndHash::~ChunkMapAndHash() = default;

void BackupImageAppender::ChunkMapAndHash::GetIncrementalHashBitmap(Bitmap& bitmap) const {
  bitmap.Init(8 * m_bitmapBytes, m_bitmapBytes);
  if (m_bitmapBytes != 0) std::memcpy(bitmap.Bits(), m_incremental.data(), m_bitmapBytes);
}

void BackupImageAppender::ChunkMapAndHash::GetIncrementalHashValues(AlignedBuffer& values) const {
  if (m_valueBytes == 0) {
    values.Release();
    return;
  }
  values.Allocate(m_valueBytes, 8);
  std::memcpy(values.Data(), m_incremental.data() + m_bitmapBytes, m_valueBytes);
}

const unsigned char* BackupImageAppender::ChunkMapAndHash::GetRawChunkHash(unsigned long long& length) const {
  length = m_digests.size();
  return m_digests.data();
}

void BackupImageAppender::ChunkMapAndHash::LoadHashes(ri_file* file, const PartitionPositions& positions,
                                                      unsigned long long digests) {
  if (file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  const unsigned long long archive = image_appender_cpp::InputSize(*file);
  const PositionAndSize& hashes = positions.chunkHash;
  unsigned long long expected = 0;
  if (__builtin_mul_overflow(digests, 16ull, &expected) || hashes.size != expected || !image_appender_cpp::Inside(hashes, archive))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk digests", kDamageSingle, hashes.position,
                              "%llu bytes for %llu digests", static_cast<unsigned long long>(hashes.size),
                              static_cast<unsigned long long>(digests));  // named by LoadMaps, which knows the image
  m_digests.assign(static_cast<std::size_t>(expected), 0);
  if (expected != 0) ReadArchiveArea(*file, hashes.position, m_digests.data(), expected);

  m_incremental.clear();
  m_bitmapBytes = m_valueBytes = 0;
  const PositionAndSize& incremental = positions.incrementalHash;
  if (incremental.size == 0) return;
  if (!image_appender_cpp::Inside(incremental, archive))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "incremental digests", kDamageSingle, incremental.position,
                              "%llu bytes beyond the archive's %llu", static_cast<unsigned long long>(incremental.size),
                              static_cast<unsigned long long>(archive));  // named by LoadMaps
  m_incremental.assign(static_cast<std::size_t>(incremental.size), 0);
  ReadArchiveArea(*file, incremental.position, m_incremental.data(), incremental.size);
  // Each bitmap byte is followed (in the sum) by the values of its set bits.
  unsigned long long sum = 0;
  unsigned long long consumed = 0;
  while (sum < incremental.size) {
    sum += 1 + 16ull * kByteBitCount[m_incremental[static_cast<std::size_t>(consumed)]];
    ++consumed;
  }
  if (sum != incremental.size)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "incremental digests", kDamageSingle, incremental.position,
                              "%llu bytes where the bitmap asks %llu",
                              static_cast<unsigned long long>(incremental.size),
                              static_cast<unsigned long long>(sum));  // named by LoadMaps
  m_bitmapBytes = consumed;
  m_valueBytes = incremental.size - consumed;
}

BackupImageAppender::ChunkMapAndHashImpl::ChunkMapAndHashImpl(ri_file* file, const PartitionPositions& positions,
                                                              unsigned long long sectors)
    : m_map(file, positions.map), m_sectors(sectors) {
  unsigned long long stored = 0;
  for (unsigned long long i = 0; i < m_map.Count(); ++i) {
    const unsigned int size = m_map.Item(i).size;
    if (size != 0) ++stored;
    if (size > 1) m_compressed = true;
  }
  // A writer keeps a partition's chunks below this count by making the
  // chunks larger; a map that needs more was not written for this partition.
  if (GetMaxChunkCount() > kMaxPartitionChunks)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "%llu chunks, a partition has at most %llu",
                              static_cast<unsigned long long>(GetMaxChunkCount()),
                              static_cast<unsigned long long>(kMaxPartitionChunks));  // named by LoadMaps
  LoadHashes(file, positions, stored);
}

unsigned long long BackupImageAppender::ChunkMapAndHashImpl::GetMaxChunkCount() const {
  // The map's geometry has no zero in it: the map refuses one when it loads.
  const unsigned long long grid = m_sectors / m_map.BlockSize() / m_map.BlocksPerChunk() + 2;
  return std::max(m_map.Count(), grid);
}

ChunkMapItem* BackupImageAppender::ChunkMapAndHashImpl::GetChunkMap() const {
  const unsigned long long capacity = GetMaxChunkCount();
  auto* items = new ChunkMapItem[capacity]();
  for (unsigned long long i = 0; i < m_map.Count(); ++i) items[i] = m_map.Item(i);
  return items;
}

unsigned char* BackupImageAppender::ChunkMapAndHashImpl::GetChunkHash() const {
  const unsigned long long capacity = GetMaxChunkCount();
  auto* digests = new unsigned char[16 * capacity]();
  std::size_t next = 0;
  for (unsigned long long i = 0; i < m_map.Count(); ++i) {
    if (m_map.Item(i).size == 0) continue;
    std::memcpy(digests + 16 * i, m_digests.data() + next, 16);
    next += 16;
  }
  return digests;
}

void BackupImageAppender::ChunkMapAndHashImpl::SelectCompatibleCompression(compression_algorithm& algorithm) const {
  if (m_compressed) resizer::SelectCompatibleCompression(m_map.Compression(), algorithm);
}

bool BackupImageAppender::ChunkMapAndHashImpl::Matches(const PartitionParameters& params,
                                                       const ExtraPartitionParameters& extra) const {
  if (extra.HighBackupLevel) return m_map.Alignment() == 0;
  if (image_appender_cpp::StoredBlockSize(params) % m_map.BlockSize() != 0) return false;
  const unsigned long long chunk = static_cast<unsigned long long>(m_map.BlocksPerChunk()) * m_map.BlockSize();
  return (MetadataSize(params) + static_cast<unsigned long long>(m_map.Alignment())) % chunk == 0;
}

// --- the appender ---

BackupImageAppender::BackupImageAppender(rio_file* file, bool& owned)
    : BackupImageBuilderImp(file, owned), BackupImageOpener(file), m_file(file) {
  // A key recovered without the caller was set while the opener was being
  // made, too early to reach this appender's stream: open the list again.
  if (!keyInformation.empty() && !BackupImageOpener::IsEncrypted()) LoadImageList();
  m_committedSize = image_appender_cpp::FileEnd(*m_file);
  GetStream().SetPosition(m_committedSize);
}

BackupImageAppender::~BackupImageAppender() = default;

Common::Error BackupImageAppender::SetRecoveredKey(const std::vector<unsigned char>& key) {
  // The items are loaded anew with the key: a point already started would
  // be lost with them.
  if (PointInTime() != nullptr)
    return Common::Error(COMMON_LOCATION, kInternalError,
                         "Internal error: the key is set after the new point in time was started");
  return BackupImageOpener::SetRecoveredKey(key);
}

Common::Error BackupImageAppender::SetPassword(const Common::WString& password) {
  if (PointInTime() != nullptr)
    return Common::Error(COMMON_LOCATION, kInternalError,
                         "Internal error: the key is set after the new point in time was started");
  return BackupImageOpener::SetPassword(password);
}

void BackupImageAppender::InitEncryption(const std::vector<unsigned char>& key) { GetStream().Encrypt(key); }

Common::Error BackupImageAppender::SetEncryptionParameters(const Crypto::EncryptionParameters&) {
  return Common::Error(COMMON_LOCATION, kInternalError,
                       "Internal error: BackupImageAppender::SetEncryptionParameters is dummy");
}

bool BackupImageAppender::SamePartition(const ImageItem* item, const PartitionParameters& params,
                                        const ExtraPartitionParameters& extra) {
  if (item == nullptr || item->type != kItemPartition || item->partition.positions.chunkHash.size == 0) return false;
  const PartitionParameters& p = item->partition.params;
  if (p.SectorSize != params.SectorSize || p.FirstSector != params.FirstSector || p.Size != params.Size ||
      image_appender_cpp::StoredFSSize(p) != image_appender_cpp::StoredFSSize(params) || image_appender_cpp::StoredBlockSize(p) != image_appender_cpp::StoredBlockSize(params) ||
      p.BlockCount != params.BlockCount || p.InodeSize != params.InodeSize || p.FSType != params.FSType ||
      std::memcmp(p.SerialNumber, params.SerialNumber, image_appender_cpp::SerialBytes(p.FSType)) != 0)
    return false;
  if (image_appender_cpp::IsFat(p.FSType) && (p.ReservedSectors != params.ReservedSectors || p.FATSize != params.FATSize ||
                          p.FATCount != params.FATCount || p.RootSize != params.RootSize))
    return false;
  return std::memcmp(item->partition.extra.PartitionGuid, extra.PartitionGuid, sizeof extra.PartitionGuid) == 0;
}

void BackupImageAppender::MarkParentPartition(const PartitionParameters& params,
                                              const ExtraPartitionParameters& extra) {
  const unsigned int type = Params().backup_type;
  if (type == kFull) return;
  ImageItem* const stop = PointInTime();
  ImageItem* item = GetFirst();
  if (item == nullptr || item == stop) return;
  if (item->type == kItemPointInTime) item = item->next;
  std::vector<ImageItem*> candidates;
  // The first point's partitions.
  for (; item != nullptr && item != stop && item->type != kItemPointInTime; item = item->next)
    if (item->type == kItemPartition) candidates.push_back(item);
  if (type != kBasedOnFirst) {
    // Then those since the last point based on the first one, or all.
    ImageItem* from = item;
    for (ImageItem* i = item; i != nullptr && i != stop; i = i->next)
      if (i->type == kItemPointInTime && i->pointInTime.type == kBasedOnFirst) from = i;
    for (ImageItem* i = from; i != nullptr && i != stop; i = i->next)
      if (i->type == kItemPartition) candidates.push_back(i);
  }
  ImageItem* match = nullptr;
  ImageItem* preferred = nullptr;
  for (ImageItem* candidate : candidates) {
    if (!SamePartition(candidate, params, extra)) continue;
    match = candidate;
    if (candidate->partition.extra.HighBackupLevel == extra.HighBackupLevel) preferred = candidate;
  }
  ImageItem* chosen = preferred != nullptr ? preferred : match;
  if (chosen != nullptr && !chosen->additions) chosen->additions = std::make_unique<ImageItemAdditions>();
}

BackupImageAppender::ChunkMapAndHash* BackupImageAppender::CreateChunkMapAndHash(ri_file* file,
                                                                                 const PartitionPositions& positions,
                                                                                 unsigned long long sectors) {
  return new ChunkMapAndHashImpl(file, positions, sectors);
}

void BackupImageAppender::LoadMaps(bool volatile* cancel) {
  std::vector<ImageItem*> marked;
  for (ImageItem* item = GetFirst(); item != nullptr && item != PointInTime(); item = item->next)
    if (item->type == kItemPartition && item->additions) marked.push_back(item);
  // In archive order, so that the maps are read front to back.
  std::stable_sort(marked.begin(), marked.end(), [](const ImageItem* a, const ImageItem* b) {
    return static_cast<long long>(a->partition.positions.map.position) <
           static_cast<long long>(b->partition.positions.map.position);
  });
  for (ImageItem* item : marked) {
    if (cancel != nullptr && *cancel) throw Canceled(COMMON_LOCATION);
    item->additions.reset();
    try {
      item->additions.reset(CreateChunkMapAndHash(GetInputStream(), item->partition.positions,
                                                  item->partition.params.Size));
    } catch (const Common::Error& error) {
      // A record of the map's header this version does not know is the
      // map's own; anything else may be the map's or its digests'.
      const bool header = error.GetCode() == UnsupportedImageVersion::kCode;
      throw MapLoadDamage(error, COMMON_LOCATION, *GetInputStream(), image_appender_cpp::IndexIn(*this, item),
                          item->partition.positions.map.position,
                          header ? "the chunk map is damaged" : "the previous image's map or digests are damaged");
    }
  }
  (void)image_appender_cpp::FileEnd(*m_file);  // for its seek: the end is set as the position
}

PreviousBackup* BackupImageAppender::FindPreviousBackup(const PartitionParameters& params,
                                                        ExtraPartitionParameters& extra) {
  unsigned int index = 0;
  for (ImageItem* item = GetFirst(); item != nullptr && item != PointInTime(); item = item->next, ++index) {
    if (item->type != kItemPartition) continue;
    auto* previous = dynamic_cast<ChunkMapAndHash*>(item->additions.get());
    if (previous == nullptr || !SamePartition(item, params, extra)) continue;
    if (previous->GetSectorSize() != params.SectorSize || !previous->Matches(params, extra)) continue;
    // The new stream's chunks carry sector bitmaps when a deduplication
    // callback is set and its blocks are whole 4 KiB units; chunks it keeps
    // must be of the same form, which its one map names.
    const unsigned long long blockBytes =
        static_cast<unsigned long long>(previous->GetSectorSize()) * previous->GetBlockSize();
    const bool sectorBitmaps = DedupCallback() != nullptr && blockBytes >= 4096 && blockBytes % 4096 == 0;
    // (Deduplicating streams never carry sector bitmaps.)
    if (!hybrid && previous->HasSectorBitmaps() != sectorBitmaps) continue;
    extra.ParentIndex = index;
    item->additions.release();
    return previous;
  }
  return BackupImageBuilderImp::FindPreviousBackup(params, extra);
}

void BackupImageAppender::CutBack(unsigned long long size, Common::Error& error) {
  // Nothing reached the file: there is nothing to cut.
  if (GetStream().GetPosition() == size) return;
  m_file->Truncate(static_cast<long long>(size));
  if (m_file->IsErrorPending()) {
    const Common::Error cause = m_file->GetError();
    // A split-volume archive cannot be cut; the volumes this appender wrote
    // are dropped when it goes without a successful flush.
    if (cause.GetCode() != File::kUnsupported) error.AddSuberror(cause);
    m_spoilt = true;
    return;
  }
  GetStream().SetPosition(size);
  (void)m_file->SeekEnd(0);  // the error is checked just below
  if (m_file->IsErrorPending()) {
    error.AddSuberror(m_file->GetError());
    m_spoilt = true;
  }
}

Common::Error BackupImageAppender::Spoilt() const {
  return Common::Error(COMMON_LOCATION, kInternalError,
                       "Internal error: the archive could not be cut back after a failed operation");
}

Common::Error BackupImageAppender::CommitBackup(bool volatile* cancel, OperationCallback operation,
                                                ResizerCallback* callback) {
  NewHandler handler;
  if (m_spoilt) return Spoilt();
  if (GetFirst() == nullptr || GetFirst() == PointInTime())
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: password required");
  Common::Error error = BackupImageBuilderImp::CommitBackup(cancel, operation, callback);
  if (error.Failed()) {
    CutBack(m_committedSize, error);
  } else {
    m_committedSize = GetStream().GetPosition();
  }
  return error;
}

Common::Error BackupImageAppender::RemovePoints(const unsigned int* points, unsigned int count,
                                                ResizerCallback* callback) {
  NewHandler handler;
  if (count == 0) return Common::Error();
  if (PointInTime() != nullptr)
    return Common::Error(COMMON_LOCATION, kInternalError,
                         "Internal error: It's impossible to remove slices while current slice is not closed");
  if (m_spoilt) return Spoilt();
  bool flushed = false;
  try {
    // What the archive says now, kept until the new list is safely written.
    ImageStreamInfo saved;
    saved.CopyFrom(*this);
    try {
      DoRemovePoints(points, count, callback, flushed);
    } catch (...) {
      if (!flushed) ImageStreamInfo::CopyFrom(saved);
      throw;
    }
  } catch (Common::Error& error) {
    if (!flushed) CutBack(m_committedSize, error);
    return error;
  } catch (const std::bad_alloc&) {
    Common::Error error = NotEnoughMemory(COMMON_LOCATION);
    if (!flushed) CutBack(m_committedSize, error);
    return error;
  }
  return Common::Error();
}

void BackupImageAppender::DoRemovePoints(const unsigned int* points, unsigned int count, ResizerCallback* callback,
                                         bool& flushed) {
  if (points == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no such item");
  std::vector<unsigned int> chosen(points, points + count);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  // The removed points with their disks, groups and partitions, ascending.
  std::vector<unsigned int> removed;
  for (unsigned int index : chosen) {
    const ImageItem* item = GetByIndex(index);
    if (item == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no such item");
    if (item->type != kItemPointInTime) ThrowInternal(COMMON_LOCATION, "Internal error: item is not PIT");
    removed.push_back(index);
    unsigned int i = index + 1;
    for (const ImageItem* next = item->next; next != nullptr && next->type != kItemPointInTime; next = next->next)
      removed.push_back(i++);
  }

  // Parents of the partitions that stay, all found before any changes.
  std::vector<unsigned int> kept;
  {
    unsigned int index = 0;
    for (const ImageItem* item = GetFirst(); item != nullptr; item = item->next, ++index)
      if (item->type == kItemPointInTime && !std::binary_search(chosen.begin(), chosen.end(), index))
        kept.push_back(index);
  }
  const ImageLinkCorrector corrector(*this, kept, 0);
  std::vector<std::pair<ImageItem*, unsigned int>> parents;
  {
    bool inKept = false;
    unsigned int index = 0;
    for (ImageItem* item = GetFirst(); item != nullptr; item = item->next, ++index) {
      if (item->type == kItemPointInTime) inKept = std::binary_search(kept.begin(), kept.end(), index);
      if (!inKept || item->type != kItemPartition) continue;
      const long long parent = corrector.CalculateUpdatedParentIndex(item->partition.extra.ParentIndex);
      parents.emplace_back(item, parent > 0 ? static_cast<unsigned int>(parent) : 0u);
    }
  }
  for (const auto& [item, parent] : parents) item->partition.extra.ParentIndex = parent;
  for (std::size_t k = 0; k < removed.size(); ++k) DeleteItem(removed[k] - static_cast<unsigned int>(k));

  // The last committed state, if a layer keeps one.
  last_committed_ioctl request;
  request.code = kIoctlLastCommitted;
  request.size = 0;
  m_file->IOCTL(request);
  bool committed = false;
  if (m_file->IsErrorPending()) {
    const Common::Error error = m_file->GetError();
    if (error.GetCode() != File::kUnsupported) image_appender_cpp::ThrowReadError(error);
  } else {
    committed = true;
  }

  StreamWrapper& stream = GetStream();
  const unsigned long long end = image_appender_cpp::FileEnd(*m_file);
  if (end > image_appender_cpp::kLargestOffset)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive", kDamageSingle, end,
                              "ends beyond the largest offset");  // the archive's own length: no image to name
  stream.WritePadding();
  const long long padding = stream.GetPaddingGranularity();
  const bool isHybrid = hybrid;

  // At first everything up to the archive's end is reclaimable.
  SparsedRegions regions(static_cast<long long>(end), padding);
  std::vector<ChunkMapLocation> locations;
  ProcessMetadataRegions(*this, listStart, end, isHybrid, locations, regions, nullptr);
  ri_file* input = GetInputStream();
  if (committed) {
    const unsigned long long committedEnd = request.size;
    // The committed archive's length, before any of its images is read.
    if (committedEnd > end)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive", kDamageSingle, end, "committed with %llu bytes, %llu found",
                                static_cast<unsigned long long>(committedEnd), end);
    ImageListReader state(*this, committedEnd);
    state.LoadImageList();
    SparsedRegions stateRegions(static_cast<long long>(committedEnd), padding);
    ProcessMetadataRegions(state, state.listStart, committedEnd, isHybrid, locations, stateRegions, &regions);
    ProcessChunkMaps(input, locations, &stateRegions, &regions);
    // What the committed state did not use either was handed back already.
    regions -= stateRegions;
  } else {
    ProcessChunkMaps(input, locations, nullptr, &regions);
  }

  (void)image_appender_cpp::FileEnd(*m_file);  // for its seek: the end is set as the position
  SaveImageList();
  flushed = true;
  m_committedSize = stream.GetPosition();
  // Only now that the new list is safely stored is anything handed back.
  regions.Sparse(*m_file, callback);
}

void BackupImageAppender::ProcessMetadataRegions(const ImageList& list, unsigned long long start,
                                                 unsigned long long end, bool isHybrid,
                                                 std::vector<ChunkMapLocation>& locations, SparsedRegions& regions,
                                                 SparsedRegions* other) const {
  const auto both = [&](const PositionAndSize& area) {
    image_appender_cpp::Exclude(regions, area);
    if (other != nullptr) image_appender_cpp::Exclude(*other, area);
  };
  if (end > start) both(PositionAndSize{start, end - start});
  const unsigned char flag = other != nullptr ? ChunkMapLocation::kCommitted : ChunkMapLocation::kWritten;
  const auto excludeItem = [&](const ImageItem* item, unsigned int image) {
    switch (item->type) {
      case kItemPointInTime:
        image_appender_cpp::Exclude(regions, item->pointInTime.metadataPosition, item->pointInTime.metadataSize);
        break;
      case kItemHardDisk:
        if (item->disk.map.size == 0) break;
        both(item->disk.map);
        locations.push_back({kMapDisk, item->disk.map, flag, image});
        break;
      case kItemPartition: {
        const PartitionPositions& p = item->partition.positions;
        if (p.map.size != 0) {
          both(p.map);
          locations.push_back({isHybrid ? kMapHybrid : kMapSequential, p.map, flag, image});
        }
        image_appender_cpp::Exclude(regions, p.chunkHash);
        image_appender_cpp::Exclude(regions, p.filterBitmap);
        image_appender_cpp::Exclude(regions, p.incrementalHash);
        image_appender_cpp::Exclude(regions, p.metadataChunk);
        image_appender_cpp::Exclude(regions, p.bootEntry);
        break;
      }
      default:
        break;
    }
  };
  unsigned int image = 0;
  for (const ImageItem* item = list.GetFirst(); item != nullptr; item = item->next, ++image) {
    try {
      excludeItem(item, image);
    } catch (const Common::Error& error) {
      throw AsImageDamage(error, COMMON_LOCATION, image, kNoChunk, image_appender_cpp::ItemPlace(item),
                          "a stored area of the image lies outside the archive");
    }
  }
  image_appender_cpp::MergeLocations(locations);
}

void BackupImageAppender::ProcessChunkMaps(ri_file* file, const std::vector<ChunkMapLocation>& locations,
                                           SparsedRegions* committed, SparsedRegions* written) const {
  for (const ChunkMapLocation& location : locations) {
    const bool forCommitted = committed != nullptr && (location.flags & ChunkMapLocation::kCommitted) != 0;
    const bool forWritten = written != nullptr && (location.flags & ChunkMapLocation::kWritten) != 0;
    if (!forCommitted && !forWritten) continue;
    // One map at a time.
    try {
      const std::unique_ptr<image_appender_cpp::ChunkMapContainer> map = image_appender_cpp::ChunkMapContainer::Create(location.type, file, location.area);
      if (forCommitted) map->Exclude(*committed);
      if (forWritten) map->Exclude(*written);
    } catch (const Common::Error& error) {
      throw MapLoadDamage(error, COMMON_LOCATION, *file, location.image, location.area.position,
                          "the chunk map is damaged");
    }
  }
}

}  // namespace resizer
