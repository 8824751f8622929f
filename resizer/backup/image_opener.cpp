#include "resizer/backup/image_opener.h"

#include <cstring>
#include <memory>

#include "common/endian.h"
#include "common/int_math.h"
#include "file/file_error.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/regions.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"

namespace resizer {

namespace image_opener_cpp { namespace {

[[noreturn]] void ThrowAreaReadError(ri_file& file) {
  ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, file.GetError());
}

unsigned long long ArchiveSize(ri_file& file) {
  const long long size = file.Size();
  if (file.IsErrorPending()) ThrowAreaReadError(file);
  return size > 0 ? static_cast<unsigned long long>(size) : 0;
}

} }  // namespace image_opener_cpp

void CheckSectorSize(unsigned int sectorSize) {
  // Named by the map's opener (AsImageDamage).
  if (sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset, "sector size %u",
                              sectorSize);
}

// a x b x c, refused beyond the largest chunk.
unsigned long long ChunkBytes(unsigned long long a, unsigned long long b, unsigned long long c) {
  unsigned long long r = 0;
  if (a == 0 || b == 0 || c == 0 || __builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r) ||
      r > kMaxChunkBytes)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "chunks of %llu x %llu x %llu bytes", static_cast<unsigned long long>(a),
                              static_cast<unsigned long long>(b),
                              static_cast<unsigned long long>(c));  // named by the map's opener (AsImageDamage)
  return r;
}

namespace image_opener_cpp { namespace {

// A map area read whole, its record block checked for framing. The map
// readers know no image: their bare damage is named by whoever opened the
// map (AsImageDamage: the image reader, the archive check), item damage
// carries its chunk (MapItemDamage).
struct MapArea {
  std::vector<unsigned char> bytes;
  unsigned int storeLength = 0;
  unsigned long long archiveSize = 0;

  const unsigned char* Store() const { return bytes.data() + 1; }
  const unsigned char* Items() const { return bytes.data() + 1 + storeLength; }
  unsigned long long ItemBytes() const { return bytes.size() - 1 - storeLength; }
};

MapArea ReadMapArea(ri_file* file, const PositionAndSize& where) {
  if (file == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no archive stream");
  MapArea area;
  area.archiveSize = ArchiveSize(*file);
  // Named by the map's opener (AsImageDamage).
  if (where.size == 0 || !Common::RangeInside(where.position, where.size, area.archiveSize))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", where.position, where.position,
                              "%llu bytes beyond the archive's %llu", static_cast<unsigned long long>(where.size),
                              static_cast<unsigned long long>(area.archiveSize));
  area.bytes.resize(static_cast<std::size_t>(where.size));
  ReadArchiveArea(*file, where.position, area.bytes.data(), where.size);
  area.storeLength = area.bytes[0];
  // A map always has item bytes after its record block.
  // Named by the map's opener (AsImageDamage).
  if (area.storeLength == 0 || area.storeLength + 1ull >= where.size)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, where.position,
                              "a record block of %u bytes in %llu", static_cast<unsigned int>(area.storeLength),
                              static_cast<unsigned long long>(where.size));
  return area;
}

// Inflates the map's items into exactly `expected` bytes at `out`.
void InflateItems(compression_algorithm algorithm, const MapArea& area, unsigned char* out,
                  unsigned long long expected) {
  const unsigned long long input = area.ItemBytes();
  // Also keeps an item count from sizing more than the bytes could hold.
  const unsigned long long most = algorithm == compression_none ? (input >= 4 ? input - 4 : 0)
                                                                 : Common::InflationBound(input);
  if (expected > most)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "%llu item bytes from %llu packed", expected,
                              input);  // named by the map's opener (AsImageDamage)
  std::unique_ptr<Common::Decompressor> decompressor(Common::CreateDecompressor(algorithm));
  unsigned char spare = 0;
  const unsigned long long got =
      decompressor->Process(area.Items(), input, expected != 0 ? out : &spare, expected);
  if (got != expected)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "the items inflate to %llu bytes, %llu expected", static_cast<unsigned long long>(got),
                              expected);  // named by the map's opener (AsImageDamage)
}

unsigned long long ItemArrayBytes(unsigned long long count, unsigned long long itemSize) {
  unsigned long long bytes = 0;
  // Named by the map's opener (AsImageDamage).
  if (__builtin_mul_overflow(count, itemSize, &bytes) || bytes > (~0ull >> 2))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset, "%llu items of %llu bytes",
                              count, itemSize);
  return bytes;
}

// Reads the map's `count` items, of which `stored` bytes are kept: items
// stored narrower (an old disk map's 32-bit keys) lack their last planes,
// which read as zero. The stored bytes are held to what the packed ones can
// give before the count sizes anything.
template <class Item>
void LoadItems(compression_algorithm algorithm, const MapArea& area, unsigned long long count,
               unsigned long long stored, std::vector<Item>& items) {
  // Named by the map's opener (AsImageDamage).
  if (stored > Common::InflationBound(area.ItemBytes()))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "%llu item bytes from %llu packed", stored,
                              static_cast<unsigned long long>(area.ItemBytes()));
  items.resize(static_cast<std::size_t>(count));
  auto* bytes = reinterpret_cast<unsigned char*>(items.data());
  InflateItems(algorithm, area, bytes, stored);
  const unsigned long long full = ItemArrayBytes(count, sizeof(Item));
  if (stored < full) std::memset(bytes + stored, 0, static_cast<std::size_t>(full - stored));
  Transpond(items.data(), static_cast<std::size_t>(count), sizeof(Item));
}

// The most a stored chunk of `chunkBytes` can take: its largest packed form
// and the four bytes every stored chunk adds.
unsigned long long LargestStoredChunk(compression_algorithm algorithm, unsigned long long chunkBytes) {
  std::unique_ptr<Common::Decompressor> sizing(Common::CreateDecompressor(algorithm));
  return sizing->MaxOutputSize(chunkBytes) + 4;
}

// Running end of the stored items: the step of an odd code goes back.
std::uint64_t NextOffset(std::uint64_t& end, std::uint64_t code) {
  end = (code & 1) != 0 ? end - code / 2 : end + code / 2;
  return end;
}

template <class Item>
void DecodeItems(std::vector<Item>& items, unsigned long long archiveSize, unsigned long long largest,
                 bool keySteps) {
  std::uint64_t end = 0;
  std::uint64_t key = 0;
  unsigned long long index = 0;
  for (Item& item : items) {
    const std::uint64_t offset = NextOffset(end, item.offset);
    item.offset = offset;
    const unsigned long long chunk = index++;
    if (item.size != 0) {
      if (item.size > largest)
        throw MapItemDamage(COMMON_LOCATION, chunk, "the stored chunk is larger than any chunk can be");
      if (!Common::RangeInside(offset, item.size, archiveSize))
        throw MapItemDamage(COMMON_LOCATION, chunk, "the stored chunk lies outside the archive");
      end = offset + item.size;
    }
    if constexpr (sizeof(Item) == sizeof(ExChunkMapItem)) {
      if (keySteps) {
        key += item.key;
        item.key = key;
      }
    }
  }
}

} }  // namespace image_opener_cpp

void ReadArchiveArea(ri_file& file, unsigned long long position, void* buffer, unsigned long long size) {
  if (position > static_cast<unsigned long long>(~0ull >> 1) || size > 0xFFFFFFFFull) {
    file.SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    image_opener_cpp::ThrowAreaReadError(file);
  }
  file.Seek(static_cast<long long>(position));
  if (file.IsErrorPending()) image_opener_cpp::ThrowAreaReadError(file);
  unsigned long done = 0;
  file.Read(buffer, static_cast<unsigned long>(size), done);
  if (!file.IsErrorPending() && done != size) file.SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (file.IsErrorPending()) image_opener_cpp::ThrowAreaReadError(file);
}

void LoadBitmap(ri_file& file, const PositionAndSize& where, Bitmap& bitmap) {
  if (where.size == 0) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap is empty");
  if (!Common::RangeInside(where.position, where.size, image_opener_cpp::ArchiveSize(file)) || where.size > (~0ull >> 4))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", where.position, where.position,
                              "a bitmap of %llu bytes beyond the archive",
                              static_cast<unsigned long long>(where.size));  // named by the map's opener (AsImageDamage)
  bitmap.Init(where.size * 8, where.size);
  ReadArchiveArea(file, where.position, bitmap.Bits(), where.size);
}

// --- The opener ---

BackupImageOpener::BackupImageOpener(ri_file* file) : ImageListReader(file) { LoadImageList(); }

BackupImageOpener::~BackupImageOpener() = default;

unsigned int BackupImageOpener::GetImageType(unsigned int index) const {
  const ImageItem* item = GetByIndex(index);
  return item != nullptr ? item->type : 0;
}

void BackupImageOpener::GetGroupImageParameters(unsigned int index, GroupParameters& out) const {
  const ImageItem* item = GetByIndex(index);
  if (item == nullptr || item->type != kItemVolumeGroup) throw InvalidFileSystem(COMMON_LOCATION);
  CopyGroupParameters(out, item->group);
}

void BackupImageOpener::GetHardDiskImageParameters(unsigned int index, HardDiskParameters& out,
                                                   PositionAndSize& map) const {
  const ImageItem* item = GetByIndex(index);
  if (item == nullptr || item->type != kItemHardDisk) throw InvalidFileSystem(COMMON_LOCATION);
  out = item->disk.params;
  map = item->disk.map;
}

void BackupImageOpener::GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                                    ExtraPartitionParameters& extra,
                                                    PartitionPositions& positions) const {
  const ImageItem* item = GetByIndex(index);
  if (item == nullptr || item->type != kItemPartition) throw InvalidFileSystem(COMMON_LOCATION);
  params = item->partition.params;
  CopyExtraPartitionParameters(extra, item->partition.extra);
  positions = item->partition.positions;
}

// --- Chunk maps ---

BackupImageOpener::SequentialChunkMap::SequentialChunkMap(ri_file* file, const PositionAndSize& where)
    : ChunkMapBase(file) {
  const image_opener_cpp::MapArea area = image_opener_cpp::ReadMapArea(file, where);
  unsigned long long count = 0;
  {
    StoreReader r(area.Store(), area.storeLength);
    std::uint32_t ignored = 0;
    r.GetU32(2, m_sectorSize);
    r.GetU32(3, m_blockSize);
    r.GetU32(4, m_blocksPerChunk);
    r.GetU32(5, m_alignment);
    r.GetU64(6, count);
    r.GetU32(7, ignored);
    Decode(m_compression, r);
    m_dedup = r.Has(212);
    r.Done();
  }
  CheckSectorSize(m_sectorSize);
  const unsigned long long chunkBytes = ChunkBytes(m_sectorSize, m_blockSize, m_blocksPerChunk);
  const unsigned long long expected = image_opener_cpp::ItemArrayBytes(count, sizeof(ChunkMapItem));
  // The chunk's block bitmap, then the compressed (sector map and) blocks.
  const unsigned long long sectorMap = (static_cast<unsigned long long>(m_blocksPerChunk) * m_blockSize + 7) / 8;
  const unsigned long long largest =
      (m_blocksPerChunk + 7ull) / 8 + image_opener_cpp::LargestStoredChunk(m_compression, chunkBytes + sectorMap);
  image_opener_cpp::LoadItems(m_compression, area, count, expected, m_items);
  image_opener_cpp::DecodeItems(m_items, area.archiveSize, largest, false);
  const unsigned long long bitmapBytes = (m_blocksPerChunk + 7ull) / 8;
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].size != 0 && m_items[i].size <= bitmapBytes)
      throw MapItemDamage(COMMON_LOCATION, i, "the stored chunk is no longer than its bitmap");
}

BackupImageOpener::SequentialChunkMap::~SequentialChunkMap() = default;

BackupImageOpener::HybridChunkMap::HybridChunkMap(ri_file* file, const PositionAndSize& where)
    : ChunkMapBase(file) {
  const image_opener_cpp::MapArea area = image_opener_cpp::ReadMapArea(file, where);
  unsigned long long count = 0;
  {
    StoreReader r(area.Store(), area.storeLength);
    r.GetU32(2, m_sectorSize);
    r.GetU32(4, m_sectorsPerChunk);
    r.GetU64(6, count);
    Decode(m_compression, r);
    m_custom = r.Has(223);
    r.Done();
  }
  CheckSectorSize(m_sectorSize);
  const unsigned long long chunkBytes = ChunkBytes(m_sectorSize, m_sectorsPerChunk, 1);
  const unsigned long long expected = image_opener_cpp::ItemArrayBytes(count, sizeof(ExChunkMapItem));
  const unsigned long long largest = image_opener_cpp::LargestStoredChunk(m_compression, chunkBytes);
  image_opener_cpp::LoadItems(m_compression, area, count, expected, m_items);
  image_opener_cpp::DecodeItems(m_items, area.archiveSize, largest, true);
  // Readers find a chunk by a binary search of the keys; keys that repeat,
  // fall back or wrap around would find the wrong one.
  for (std::size_t i = 1; i < m_items.size(); ++i)
    if (m_items[i].key <= m_items[i - 1].key)
      throw MapItemDamage(COMMON_LOCATION, i, "the chunk's key does not follow the one before");
}

BackupImageOpener::HybridChunkMap::~HybridChunkMap() = default;

BackupImageOpener::DiskChunkMap::DiskChunkMap(ri_file* file, const PositionAndSize& where)
    : ChunkMapBase(file) {
  if (where.size == 0) ThrowInternal(COMMON_LOCATION, "Internal error: no disk sectors saved");
  const image_opener_cpp::MapArea area = image_opener_cpp::ReadMapArea(file, where);
  unsigned long long count = 0;
  bool wide = false;
  {
    StoreReader r(area.Store(), area.storeLength);
    wide = r.Has(199);
    r.GetU32(2, m_sectorSize);
    r.GetU32(4, m_sectorsPerChunk);
    r.GetU64(6, count);
    Decode(m_compression, r);
    r.Done();
  }
  CheckSectorSize(m_sectorSize);
  const unsigned long long chunkBytes = ChunkBytes(m_sectorSize + 4ull, m_sectorsPerChunk, 1);
  const unsigned long long full = image_opener_cpp::ItemArrayBytes(count, sizeof(ExChunkMapItem));
  const unsigned long long expected = wide ? full : image_opener_cpp::ItemArrayBytes(count, 16);
  const unsigned long long largest = image_opener_cpp::LargestStoredChunk(m_compression, chunkBytes);
  // Old items keep 32-bit keys: the last four planes (the keys' high halves)
  // are not stored.
  image_opener_cpp::LoadItems(m_compression, area, count, expected, m_items);
  image_opener_cpp::DecodeItems(m_items, area.archiveSize, largest, false);
}

BackupImageOpener::DiskChunkMap::~DiskChunkMap() = default;

template <class Map>
void FSMetaEnumerator<Map>::AddRegions(RegionMerger& merger, const Bitmap& bitmap) const {
  const unsigned long long end = std::min<unsigned long long>(bitmap.Count(), this->Count());
  const unsigned char* bits = bitmap.Bits();
  unsigned long long c = 0;
  while (c < end) {
    // Whole zero bytes are passed over at once.
    if ((c & 7) == 0 && bits[c >> 3] == 0) {
      c += 8;
      continue;
    }
    if ((bits[c >> 3] >> (c & 7)) & 1) {
      const auto& item = this->Item(c);
      merger.Add(static_cast<long long>(item.offset), static_cast<long long>(item.size));
    }
    ++c;
  }
}

template class FSMetaEnumerator<BackupImageOpener::SequentialChunkMap>;
template class FSMetaEnumerator<BackupImageOpener::HybridChunkMap>;

}  // namespace resizer
