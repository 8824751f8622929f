#include "resizer/backup/clone.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "common/endian.h"
#include "common/pipeline/dynamic_buffer.h"
#include "common/random.h"
#include "file/file_error.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_appender.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/image_stream.h"
#include "resizer/backup/random_access_format.h"
#include "resizer/backup/stream_progress.h"
#include "resizer/backup/stream_wrapper.h"
#include "resizer/dedup_callbacks.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "resizer/library/transpond.h"

namespace resizer {

namespace clone_cpp { namespace {

[[noreturn]] void ThrowSourceRead(ri_file& file) {
  ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, file.GetError());
}

// The archive's size; every area and chunk the source's list or maps name
// must lie inside it before it sizes a buffer.
unsigned long long SourceSize(ri_file& file) {
  const long long size = file.Size();
  if (file.IsErrorPending()) ThrowSourceRead(file);
  return size > 0 ? static_cast<unsigned long long>(size) : 0;
}

void CheckInside(ri_file& file, unsigned long long position, unsigned long long size) {
  const unsigned long long archive = SourceSize(file);
  // Named by the caller that knows the item (CloneHelper::ProcessImageItem).
  if (position > archive || size > archive - position)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", position, position,
                              "%llu bytes beyond the archive's %llu", size, archive);
}

// The image list's index of `item` in `list`, for its damage.
unsigned int IndexIn(const ImageList& list, const ImageItem* item) {
  unsigned int index = 0;
  for (const ImageItem* i = list.GetFirst(); i != nullptr && i != item; i = i->next) ++index;
  return index;
}

// Where an item's map lies: the place its damage is named at.
unsigned long long MapPosition(const ImageItem* item) {
  if (item->type == kItemPartition) return item->partition.positions.map.position;
  if (item->type == kItemHardDisk) return item->disk.map.position;
  return 0;
}

unsigned long long ItemBytes(unsigned long long count, unsigned long long size) {
  unsigned long long bytes = 0;
  // Named by the item (CloneHelper::ProcessImageItem).
  if (__builtin_mul_overflow(count, size, &bytes) || bytes > (~0ull >> 2))
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset, "%llu items of %llu bytes",
                              count, size);
  return bytes;
}

// The stored size of the item's byte planes.
unsigned int StoredItemSize(const ImageItemInfo& info, bool hybrid) {
  if (!hybrid && info.chunk.blockSectors != 0) return 12;
  return info.wideItems ? 20 : 16;
}

template <class Item>
unsigned long long LoadItems(std::vector<Item>& items, ri_file& file, const PositionAndSize& area, bool hybrid,
                             bool disk, ImageItemInfo& info, const PositionAndSize* metadataArea, Bitmap* metadata) {
  items.clear();
  if (area.size == 0) return 0;
  const std::vector<unsigned char> record = LoadMapData(file, area, info, hybrid, disk);
  if (!disk && metadataArea != nullptr && metadata != nullptr && metadataArea->size != 0)
    resizer::LoadBitmap(file, *metadataArea, *metadata);
  if (info.randomAccess) return 0;
  const unsigned int s = StoredItemSize(info, hybrid);
  if (sizeof(Item) < s)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "items of %u bytes, more than %u", s,
                              static_cast<unsigned int>(sizeof(Item)));  // named by the item (CloneHelper)
  const unsigned char* packed = record.data() + 1 + info.headerLength;
  const unsigned long long input = record.size() - 1 - info.headerLength;
  const unsigned long long expected = ItemBytes(info.count, s);
  const unsigned long long most =
      info.chunk.compression == compression_none ? (input >= 4 ? input - 4 : 0) : Common::InflationBound(input);
  if (expected > most)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "%llu item bytes from %llu packed", expected, input);  // named by the item (CloneHelper)
  std::vector<unsigned char> planes(static_cast<std::size_t>(ItemBytes(info.count, sizeof(Item))), 0);
  std::unique_ptr<Common::Decompressor> decompressor(Common::CreateDecompressor(info.chunk.compression));
  unsigned char spare = 0;
  if (decompressor->Process(packed, input, expected != 0 ? planes.data() : &spare, expected) != expected)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map", kDamageSingle, kDamageNoOffset,
                              "the items do not inflate to %llu bytes", expected);  // named by the item (CloneHelper)
  // The planes a shorter item lacks stay zero.
  Transpond(planes.data(), static_cast<std::size_t>(info.count), sizeof(Item));
  items.resize(static_cast<std::size_t>(info.count));
  if (!items.empty()) std::memcpy(items.data(), planes.data(), planes.size());
  const unsigned long long archive = SourceSize(file);
  std::uint64_t end = 0;
  for (Item& item : items) {
    const std::uint64_t code = item.offset;
    end = (code & 1) != 0 ? end - code / 2 : end + code / 2;
    if (item.size == 0) continue;
    item.offset = end;
    // A stored chunk lies inside the archive: it is read whole into memory.
    // Named by the item (CloneHelper::ProcessImageItem).
    if (end > archive || item.size > archive - end)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", static_cast<unsigned long long>(&item - items.data()), end,
                                "%llu bytes beyond the archive's %llu", static_cast<unsigned long long>(item.size),
                                archive);
    end += item.size;
  }
  return info.count;
}

// A map header (length byte, record block) rebuilt without the records
// `dropped`; the others keep their ids, values and order.
std::vector<unsigned char> HeaderWithout(const unsigned char* block, unsigned int length,
                                         std::initializer_list<unsigned int> dropped) {
  StoreReader reader(block, length);
  StoreBuilder builder;
  for (StoreReader::Iterator it(reader); it.IsValid(); it.Next()) {
    unsigned int id = 0;
    const unsigned char* value = nullptr;
    unsigned int size = 0;
    it.GetCurrent(id, value, size);
    if (std::find(dropped.begin(), dropped.end(), id) == dropped.end()) builder.Add(id, value, size, true);
  }
  std::vector<unsigned char> header(1 + builder.GetSize(), 0);
  header[0] = static_cast<unsigned char>(builder.GetSize());
  builder.Get(header.data() + 1);
  return header;
}

// Map items are packed: their fields are copied out, never bound to a
// reference.
ChunkKey ByteKey(unsigned long long offset) { return ChunkKey(false, offset); }

unsigned long long CountBits(const unsigned char* bitmap, unsigned int bits) {
  unsigned long long n = 0;
  for (unsigned int i = 0; i < bits; ++i) n += (bitmap[i / 8] >> (i % 8)) & 1;
  return n;
}

} }  // namespace clone_cpp

// --- Transformers ---

UndedupTransformer::UndedupTransformer(Deduplication::DiskRestoreDedupCallback* dedup, ChunkTransformer* inner)
    : m_dedup(dedup), m_inner(inner), m_innerEngaged(inner != nullptr) {}

bool UndedupTransformer::IsTransformNeeded(unsigned int blockBytes, bool dedup, bool& out) {
  m_undedup = dedup;
  out = false;
  if (m_inner != nullptr && m_inner->IsTransformNeeded(blockBytes, false, out)) {
    m_innerEngaged = true;
    return true;
  }
  m_innerEngaged = false;
  return dedup;
}

bool UndedupTransformer::TransformChunk(unsigned char* data, unsigned long long& size, bool metadata) {
  if (m_undedup) {
    if (m_dedup == nullptr) throw DedupInvalid(COMMON_LOCATION);
    (*m_dedup)(data, size, 0);
  }
  if (m_innerEngaged && m_inner->TransformChunk(data, size, metadata)) return true;
  return m_undedup;
}

bool UndedupTransformer::TransformMapHeader(const unsigned char* header, unsigned long long size,
                                            unsigned char*& newHeader, unsigned long long& newSize) {
  std::unique_ptr<unsigned char[]> rebuilt;
  unsigned long long rebuiltSize = 0;
  if (m_undedup) {
    // The transformer's header, no place in the archive.
    if (size < 1 || header[0] + 1ull > size)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map header", kDamageSingle, kDamageNoOffset,
                                "%llu bytes with a header length of %u", size, static_cast<unsigned int>(header[0]));
    const std::vector<unsigned char> plain = clone_cpp::HeaderWithout(header + 1, header[0], {212});
    rebuiltSize = plain.size();
    rebuilt.reset(new unsigned char[rebuiltSize]);
    std::memcpy(rebuilt.get(), plain.data(), plain.size());
  }
  if (m_innerEngaged) {
    unsigned char* inner = nullptr;
    unsigned long long innerSize = 0;
    if (m_inner->TransformMapHeader(rebuilt ? rebuilt.get() : header, rebuilt ? rebuiltSize : size, inner, innerSize)) {
      rebuilt.reset(inner);
      rebuiltSize = innerSize;
    }
  }
  if (!rebuilt) return false;
  newSize = rebuilt[0] + 1ull;
  newHeader = rebuilt.release();
  return true;
}

void TransformChunkData(Common::DynamicBuffer& chunk, Common::DynamicBuffer& scratch, unsigned int bitmapBytes,
                        ChunkTransformer& transformer, Common::Compressor& compressor, Common::Decompressor& decompressor,
                        unsigned long long used, bool dedup, unsigned long long& stored, bool metadata) {
  if (stored < bitmapBytes)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, kDamageNoOffset,
                              "%llu bytes stored, its bitmap alone is %u", stored, bitmapBytes);  // named by the caller
  // Room for the sector map a deduplicated chunk carries behind its blocks.
  const unsigned long long room = used + (used / 512 + 7) / 8;
  scratch.reserve(0, room);
  const unsigned long long got =
      decompressor.Process(chunk.data() + bitmapBytes, stored - bitmapBytes, scratch.data(), room);
  // A plain chunk that comes out short would be recompressed with what the
  // previous chunk left in the buffer.
  if (!dedup && got != used)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, kDamageNoOffset,
                              "%llu bytes decoded, %llu expected", static_cast<unsigned long long>(got),
                              used);  // named by the caller
  if (got < room) std::memset(scratch.data() + got, 0, static_cast<std::size_t>(room - got));
  unsigned long long size = used;
  if (!transformer.TransformChunk(scratch.data(), size, metadata)) return;
  const unsigned long long bound = compressor.MaxOutputSize(size);
  chunk.reserve(bitmapBytes, bitmapBytes + bound);
  stored = bitmapBytes + compressor.Process(scratch.data(), size, chunk.data() + bitmapBytes, bound);
}

// --- Ranges ---

void Range::AddNode(unsigned long long old, unsigned long long size) {
  m_nodes.push_back({old, ~0ull});
  m_old.second = old + size;
}

long long Range::FindExactNode(unsigned long long offset) const {
  if (!IsMyNode(offset)) return -1;
  const auto it = std::lower_bound(m_nodes.begin(), m_nodes.end(), offset,
                                   [](const RangeNode& n, unsigned long long v) { return n.oldOffset < v; });
  return it != m_nodes.end() && it->oldOffset == offset ? it - m_nodes.begin() : -1;
}

unsigned long long Range::NodeOldSize(std::size_t i) const {
  const unsigned long long end = i + 1 < m_nodes.size() ? m_nodes[i + 1].oldOffset : m_old.second;
  return end - m_nodes[i].oldOffset;
}

bool Range::GetNewOffsetAndSize(unsigned long long old, unsigned long long& offset, unsigned int& size) const {
  const long long i = FindExactNode(old);
  if (i < 0) return false;
  const RangeNode& node = m_nodes[static_cast<std::size_t>(i)];
  if (node.newOffset == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: Chunk isn't processed");
  const unsigned long long end =
      static_cast<std::size_t>(i) + 1 < m_nodes.size() ? m_nodes[static_cast<std::size_t>(i) + 1].newOffset : m_new.second;
  offset = node.newOffset;
  size = static_cast<unsigned int>(end - node.newOffset);
  return true;
}

long long RangeManager::FindNodeRange(unsigned long long offset) const {
  const auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), offset,
                                   [](unsigned long long v, const Range& r) { return v < r.Old().second; });
  if (it == m_ranges.end() || !it->IsMyNode(offset)) return -1;
  return it - m_ranges.begin();
}

void RangeManager::AddNode(unsigned long long old, unsigned long long size, const ImageItem* item) {
  const long long holder = FindNodeRange(old);
  if (holder >= 0) {
    // Listed by several maps: planned once. A chunk that begins inside a
    // planned one, or is of another size, is damage.
    const Range& r = m_ranges[static_cast<std::size_t>(holder)];
    const long long node = r.FindExactNode(old);
    // Named by the item (CloneHelper).
    if (node < 0 || r.NodeOldSize(static_cast<std::size_t>(node)) != size)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, old,
                                "%llu bytes inside or beside a planned chunk of another size", size);
    return;
  }
  m_total += size;
  const auto joins = [&](std::size_t r) {
    return r < m_ranges.size() && m_ranges[r].Old().second == old && m_ranges[r].GetImageItem() == item &&
           !m_ranges[r].Full();
  };
  if (!joins(m_last)) {
    m_last = ~std::size_t(0);
    if (old != 0) {
      const long long before = FindNodeRange(old - 1);
      if (before >= 0 && joins(static_cast<std::size_t>(before))) m_last = static_cast<std::size_t>(before);
    }
  }
  if (m_last == ~std::size_t(0)) {
    const auto at = std::upper_bound(m_ranges.begin(), m_ranges.end(), old,
                                     [](unsigned long long v, const Range& r) { return v < r.Old().second; });
    // A chunk that overlaps a planned one is damage.
    // Named by the item (CloneHelper).
    if (at != m_ranges.end() && at->Old().first < old + size)
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, old, "%llu bytes overlapping a planned chunk",
                                size);
    // (The insert may move the ranges: the index is taken after it.)
    const auto added = m_ranges.insert(at, Range(old, item));
    m_last = static_cast<std::size_t>(added - m_ranges.begin());
  } else if (m_last + 1 < m_ranges.size() && m_ranges[m_last + 1].Old().first < old + size) {
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk", kDamageSingle, old,
                              "%llu bytes overlapping the next planned chunk",
                              size);  // named by the item (CloneHelper)
  }
  m_ranges[m_last].AddNode(old, size);
}

void RangeManager::Reset() {
  m_range = 0;
  m_node = 0;
}

RangeNode& RangeManager::GetValue(unsigned long long& oldSize, const ImageItem*& item) {
  Range& r = m_ranges[m_range];
  oldSize = r.NodeOldSize(m_node);
  item = r.GetImageItem();
  return r.Node(m_node);
}

void RangeManager::MoveNext() {
  if (!IsValid()) return;
  if (++m_node >= m_ranges[m_range].Count()) {
    ++m_range;
    m_node = 0;
  }
}

void RangeManager::UpdateRangeParams(const RangeNode& node, unsigned long long newSize) {
  long long r = IsValid() && m_ranges[m_range].IsMyNode(node.oldOffset) ? static_cast<long long>(m_range)
                                                                        : FindNodeRange(node.oldOffset);
  if (r < 0) ThrowInternal(COMMON_LOCATION, "Internal error: Range must exist");
  RangeParams& n = m_ranges[static_cast<std::size_t>(r)].New();
  n.first = std::min(n.first, node.newOffset);
  n.second = std::max(n.second, node.newOffset + newSize);
}

bool RangeManager::GetNewOffsetAndSize(unsigned long long old, unsigned long long& offset, unsigned int& size) const {
  const long long r = FindNodeRange(old);
  return r >= 0 && m_ranges[static_cast<std::size_t>(r)].GetNewOffsetAndSize(old, offset, size);
}

bool RangeManager::HasExactNode(unsigned long long old) const {
  const long long r = FindNodeRange(old);
  return r >= 0 && m_ranges[static_cast<std::size_t>(r)].FindExactNode(old) >= 0;
}

// --- Maps ---

void SkipUnusedAttributes(StoreReader& reader) {
  std::uint32_t ignored = 0;
  reader.GetU32(5, ignored);
  reader.GetU32(7, ignored);
  reader.GetU32(140, ignored);
}

std::vector<unsigned char> LoadMapData(ri_file& file, const PositionAndSize& area, ImageItemInfo& info, bool hybrid,
                                       bool disk) {
  const long long archive = file.Size();
  if (file.IsErrorPending()) clone_cpp::ThrowSourceRead(file);
  if (area.size == 0 || archive < 0 || area.position > static_cast<unsigned long long>(archive) ||
      area.size > static_cast<unsigned long long>(archive) - area.position)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "archive area", area.position, area.position,
                              "%llu bytes beyond the archive's %lld", static_cast<unsigned long long>(area.size),
                              archive);  // named by the item (CloneHelper)
  std::vector<unsigned char> record(static_cast<std::size_t>(area.size));
  ReadArchiveArea(file, area.position, record.data(), area.size);
  info.headerLength = record[0];
  // Named by the item (CloneHelper::ProcessImageItem).
  if (info.headerLength == 0 || info.headerLength >= record.size())
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map header", kDamageSingle, area.position,
                              "a header length of %u in a record of %llu bytes",
                              static_cast<unsigned int>(info.headerLength),
                              static_cast<unsigned long long>(record.size()));
  StoreReader r(record.data() + 1, info.headerLength);
  info.randomAccess = r.Has(155);
  if (disk) {
    info.chunk.blockSectors = 0;
    info.wideItems = r.Has(199);
    info.dedup = false;
  } else if (hybrid) {
    info.chunk.blockSectors = 1;
    info.wideItems = true;
    (void)r.Has(223);  // read: the keys' kind does not change the copy
  } else {
    if (info.randomAccess) {
      std::uint32_t ignored = 0;
      r.GetU32(156, ignored);
      r.GetU32(20, ignored);
      // The committed root of safe editing: the stream opens it.
      r.GetU32(210, ignored);
    }
    r.GetU32(3, info.chunk.blockSectors);
    info.wideItems = false;
    SkipUnusedAttributes(r);
    info.dedup = r.Has(212);
  }
  r.GetU32(2, info.chunk.sectorSize);
  r.GetU32(4, info.chunk.chunkBlocks);
  r.GetU64(6, info.count);
  Decode(info.chunk.compression, r);
  r.Done();
  return record;
}

unsigned long long LoadMap(std::vector<ChunkMapItem>& items, ri_file& file, const PositionAndSize& area, bool hybrid,
                           bool disk, ImageItemInfo& info, const PositionAndSize* metadataArea, Bitmap* metadata) {
  return clone_cpp::LoadItems(items, file, area, hybrid, disk, info, metadataArea, metadata);
}

unsigned long long LoadMap(std::vector<ExChunkMapItem>& items, ri_file& file, const PositionAndSize& area,
                           bool hybrid, bool disk, ImageItemInfo& info, const PositionAndSize* metadataArea,
                           Bitmap* metadata) {
  return clone_cpp::LoadItems(items, file, area, hybrid, disk, info, metadataArea, metadata);
}

// --- The plan ---

CloneHelper::CloneHelper(const ImageList& list, ri_file& file, bool hybrid, BackupImageBuilderImp& builder,
                         bool volatile* cancel, const std::vector<unsigned int>& points)
    : m_list(list), m_file(file), m_hybrid(hybrid), m_builder(builder) {
  m_links = std::make_unique<ImageLinkCorrector>(list, points, builder.GetCount());
  for (unsigned int p : points) {
    const ImageItem* point = list.GetByIndex(p);
    if (point == nullptr || point->type != kItemPointInTime) ThrowInternal(COMMON_LOCATION, "Internal error: item is not PIT");
    for (const ImageItem* item = point->next; item != nullptr && item->type != kItemPointInTime; item = item->next)
      if (item->type == kItemPartition) builder.MarkParentPartition(item->partition.params, item->partition.extra);
  }
  builder.LoadMaps(cancel);
  for (unsigned int p : points)
    for (const ImageItem* item = list.GetByIndex(p)->next; item != nullptr && item->type != kItemPointInTime;
         item = item->next)
      ProcessImageItem(item);
}

void CloneHelper::ProcessImageItem(const ImageItem* item) {
  try {
    LoadImageItem(item);
  } catch (const Common::Error& error) {
    throw MapLoadDamage(error, COMMON_LOCATION, m_file, clone_cpp::IndexIn(m_list, item), clone_cpp::MapPosition(item),
                        "the chunk map is damaged");
  }
}

void CloneHelper::LoadImageItem(const ImageItem* item) {
  if (m_info.count(item) != 0) ThrowInternal(COMMON_LOCATION, "Internal error: item is already processed");
  ImageItemInfo& info = m_info[item];
  std::vector<ExChunkMapItem> items;
  Bitmap metadata;
  if (item->type == kItemVolumeGroup) return;
  if (item->type == kItemPartition) {
    LoadMap(items, m_file, item->partition.positions.map, m_hybrid, false, info,
            &item->partition.positions.metadataChunk, &metadata);
  } else if (item->type == kItemHardDisk) {
    LoadMap(items, m_file, item->disk.map, m_hybrid, true, info);
  } else {
    throw ImageDamage(COMMON_LOCATION, clone_cpp::IndexIn(m_list, item), kNoChunk, 0, "the image is of no kind that has chunks");
  }
  if (items.empty()) return;
  if (item->type == kItemPartition) LinkToPreviousBackup(items, item);
  for (std::size_t i = 0; i < items.size() && i < metadata.Count(); ++i)
    if (items[i].size != 0 && metadata.Get(i)) m_metadata.insert(static_cast<unsigned long long>(items[i].offset));
  std::sort(items.begin(), items.end(),
            [](const ExChunkMapItem& a, const ExChunkMapItem& b) { return a.offset < b.offset; });
  for (const ExChunkMapItem& it : items) {
    if (it.size == 0) continue;
    if (item->type == kItemPartition && m_chunks.count(clone_cpp::ByteKey(it.offset)) != 0) continue;
    m_ranges.AddNode(static_cast<unsigned long long>(it.offset), static_cast<unsigned long long>(it.size), item);
  }
}

void CloneHelper::LinkToPreviousBackup(std::vector<ExChunkMapItem>& items, const ImageItem* item) {
  ImageItemInfo& info = m_info[item];
  info.parent = 0;
  const long long parent = m_links->CalculateUpdatedParentIndex(item->partition.extra.ParentIndex);
  if (parent > 0) {
    info.parent = static_cast<unsigned int>(parent);
    return;
  }
  ExtraPartitionParameters extra;
  CopyExtraPartitionParameters(extra, item->partition.extra);
  extra.ParentIndex = 0;
  std::unique_ptr<PreviousBackup> previous(m_builder.FindPreviousBackup(item->partition.params, extra));
  const unsigned int found = extra.ParentIndex;
  FreeExtraPartitionParameters(extra);
  // Only an earlier sequential partition of the same chunk geometry can lend
  // chunks; asking another kind for its digests would fail (the hybrid one
  // keeps none in this form).
  auto* sequential = dynamic_cast<BackupImageAppender::ChunkMapAndHashImpl*>(previous.get());
  if (sequential == nullptr || m_hybrid || info.randomAccess || item->partition.positions.chunkHash.size == 0 ||
      sequential->GetSectorSize() != info.chunk.sectorSize || sequential->GetBlockSize() != info.chunk.blockSectors ||
      sequential->GetChunkBlocks() != info.chunk.chunkBlocks || sequential->HasSectorBitmaps() != info.dedup)
    return;
  unsigned long long length = 0;
  const unsigned char* previousHashes = sequential->GetRawChunkHash(length);
  if (previousHashes == nullptr || length == 0) return;
  info.parent = found;
  // One digest per stored item, exactly: a shorter area would be read past.
  unsigned long long stored = 0;
  for (const ExChunkMapItem& it : items) stored += it.size != 0 ? 1 : 0;
  const PositionAndSize& area = item->partition.positions.chunkHash;
  if (area.size != clone_cpp::ItemBytes(stored, 16))
    throw ImageDamage(COMMON_LOCATION, clone_cpp::IndexIn(m_list, item), kNoChunk, area.position,
                      "the chunk digests do not match the chunk map");
  clone_cpp::CheckInside(m_file, area.position, area.size);
  std::vector<unsigned char> hashes(static_cast<std::size_t>(area.size));
  ReadArchiveArea(m_file, area.position, hashes.data(), area.size);
  std::unique_ptr<ChunkMapItem[]> map(sequential->GetChunkMap());
  const unsigned long long n = std::min<unsigned long long>(sequential->GetMaxChunkCount(), items.size());
  unsigned long long mine = 0;
  unsigned long long theirs = 0;
  for (unsigned long long i = 0; i < n; ++i) {
    const ExChunkMapItem& it = items[static_cast<std::size_t>(i)];
    const ChunkMapItem& prev = map[static_cast<std::size_t>(i)];
    if (it.size != 0 && prev.size != 0 && theirs + 16 <= length &&
        std::memcmp(hashes.data() + mine, previousHashes + theirs, 16) == 0 && m_chunks.count(clone_cpp::ByteKey(it.offset)) == 0) {
      info.reused += it.size;
      AddNewChunk(clone_cpp::ByteKey(it.offset), static_cast<unsigned long long>(prev.offset), static_cast<unsigned long long>(prev.size));
    }
    if (it.size != 0) mine += 16;
    if (prev.size != 0) theirs += 16;
  }
}

const ImageItemInfo& CloneHelper::GetImageItemInfo(const ImageItem* item) const {
  const auto it = m_info.find(item);
  if (it == m_info.end()) ThrowInternal(COMMON_LOCATION, "Internal error: nothing known about given ImageItem");
  return it->second;
}

bool CloneHelper::IsChunkCloned(const ChunkKey& old) const {
  return (!old.first && m_ranges.HasExactNode(old.second)) || m_chunks.count(old) != 0;
}

void CloneHelper::AddNewChunk(const ChunkKey& old, unsigned long long offset, unsigned long long size) {
  if (size == 0) return;
  if (m_chunks.count(old) != 0) ThrowInternal(COMMON_LOCATION, "Internal error: offset already present");
  m_chunks[old] = {offset, static_cast<std::uint32_t>(size)};
}

void CloneHelper::GetNewOffsetAndSize(const ChunkKey& old, unsigned long long& offset, unsigned int& size) const {
  if (!old.first && m_ranges.GetNewOffsetAndSize(old.second, offset, size)) return;
  const auto it = m_chunks.find(old);
  if (it == m_chunks.end()) ThrowInternal(COMMON_LOCATION, "Internal error: chunk must exist");
  offset = it->second.offset;
  size = it->second.size;
}

unsigned long long CloneHelper::GetLastChunkOffset(const ImageItem* item) const {
  unsigned long long key = 0;
  if (item->type == kItemHardDisk) {
    key = item->disk.map.position;
  } else if (item->type == kItemPartition) {
    key = item->partition.positions.map.position;
  } else if (item->type == kItemPointInTime || item->type == 0) {
    throw ImageDamage(COMMON_LOCATION, clone_cpp::IndexIn(m_list, item), kNoChunk, 0, "the image is of no kind that has chunks");
  } else {
    return 0;
  }
  const std::vector<Range>& ranges = m_ranges.Ranges();
  const auto beyond = std::upper_bound(ranges.begin(), ranges.end(), key,
                                       [](unsigned long long v, const Range& r) { return v < r.Old().second; });
  if (beyond == ranges.begin()) return 0;
  return std::prev(beyond)->Old().second;
}

// --- Cloning ---

namespace clone_cpp { namespace {

// A codec kept while the algorithm stays the same.
template <class Codec>
class CachedCodec {
 public:
  Codec& For(compression_algorithm algorithm, Codec* (*make)(compression_algorithm)) {
    if (!m_codec || m_algorithm != algorithm) {
      m_codec.reset(make(algorithm));
      m_algorithm = algorithm;
    }
    return *m_codec;
  }

 private:
  std::unique_ptr<Codec> m_codec;
  compression_algorithm m_algorithm = compression_none;
};

void WriteArea(StreamWrapper& out, const std::vector<unsigned char>& bytes, int type, PositionAndSize& where) {
  where = {};
  if (bytes.empty()) return;
  where.position = out.GetPosition();
  where.size = bytes.size();
  out.Write(bytes.data(), static_cast<unsigned long>(bytes.size()), type);
}

class PointCloner {
 public:
  PointCloner(ri_file& file, BlockStorage* storage, bool hybrid, Deduplication::DiskRestoreDedupCallback* dedup,
              BackupImageBuilderImp& target, CloneHelper& helper, ChunkTransformer* transformer,
              bool volatile* cancel, StreamProgress& progress)
      : m_file(file),
        m_storage(storage),
        m_hybrid(hybrid),
        m_dedup(dedup),
        m_target(target),
        m_list(target),
        m_out(target.GetStream()),
        m_helper(helper),
        m_transformer(transformer),
        m_cancel(cancel),
        m_progress(progress),
        m_chunk(1 << 16, 8),
        m_scratch(1 << 16, 8) {}

  // Copies the items of one point; answers the used bytes of its
  // partition chunks.
  unsigned long long ClonePointItems(const ImageItem* point) {
    m_dataSize = 0;
    for (const ImageItem* item = point->next; item != nullptr && item->type != kItemPointInTime; item = item->next) {
      std::unique_ptr<ImageStream> stream;
      if (item->type == kItemPartition && m_helper.IsRandomAccessEnabled(item)) {
        stream = CopyRandomAccess(item);
      } else {
        CopyRanges(item);
      }
      switch (item->type) {
        case kItemVolumeGroup:
          m_list.AddVolumeGroup(item->group);
          break;
        case kItemPartition:
          NewPartition(item, stream.get());
          break;
        case kItemHardDisk:
          NewDisk(item);
          break;
        default:
          throw ImageDamage(COMMON_LOCATION, IndexIn(m_helper.Source(), item), kNoChunk, 0,
                            "the image is of an unknown kind");
      }
    }
    return m_dataSize;
  }

 private:
  std::vector<unsigned char> ReadSource(const PositionAndSize& area) {
    CheckInside(m_file, area.position, area.size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(area.size));
    if (area.size != 0) ReadArchiveArea(m_file, area.position, bytes.data(), area.size);
    return bytes;
  }

  void CopyRanges(const ImageItem* item) {
    RangeManager& ranges = m_helper.GetRangeManager();
    const unsigned long long bound = m_helper.GetLastChunkOffset(item);
    while (ranges.IsValid()) {
      unsigned long long oldSize = 0;
      const ImageItem* owner = nullptr;
      RangeNode& node = ranges.GetValue(oldSize, owner);
      if (node.oldOffset >= bound) break;
      node.newOffset = m_out.GetPosition();
      m_chunk.reserve(0, oldSize);
      ReadArchiveArea(m_file, node.oldOffset, m_chunk.data(), oldSize);
      unsigned long long stored = oldSize;
      int type = kDataHeader;
      if (owner->type == kItemPartition) {
        const bool metadata = m_helper.IsFSMetaChunk(node.oldOffset);
        type = metadata ? kDataMetadataChunk : kDataChunk;
        const ImageItemInfo& info = m_helper.GetImageItemInfo(owner);
        const ChunkParameters& g = info.chunk;
        if (m_hybrid) {
          // Hybrid chunks carry no bitmap: their length is their content.
          m_dataSize += static_cast<unsigned long long>(g.sectorSize) * g.chunkBlocks;
        } else {
          const unsigned int bitmapBytes = (g.chunkBlocks + 7) / 8;
          if (oldSize < bitmapBytes)
            throw ImageDamage(COMMON_LOCATION, IndexIn(m_helper.Source(), owner), kNoChunk, node.oldOffset,
                              "the stored chunk is shorter than its bitmap");
          const unsigned long long blockBytes = static_cast<unsigned long long>(g.sectorSize) * g.blockSectors;
          const unsigned long long used = blockBytes * CountBits(m_chunk.data(), g.chunkBlocks);
          m_dataSize += used;
          bool ignored = false;
          if (m_transformer != nullptr &&
              m_transformer->IsTransformNeeded(static_cast<unsigned int>(blockBytes), info.dedup, ignored)) {
            compression_algorithm c = m_target.Params().compression;
            SelectCompatibleCompression(g.compression, c);
            try {
              TransformChunkData(m_chunk, m_scratch, bitmapBytes, *m_transformer,
                                 m_compressor.For(c, &Common::CreateCompressor),
                                 m_decompressor.For(g.compression, &Common::CreateDecompressor), used, info.dedup, stored,
                                 metadata);
            } catch (const Common::Error& error) {
              throw AsImageDamage(error, COMMON_LOCATION, IndexIn(m_helper.Source(), owner), kNoChunk,
                                  node.oldOffset, "the stored chunk does not decode");
            }
          }
        }
      }
      ranges.UpdateRangeParams(node, stored);
      m_out.Write(m_chunk.data(), static_cast<unsigned long>(stored), type);
      m_progress.Show(m_progress.m_position + oldSize);
      if (m_cancel != nullptr && *m_cancel) throw Canceled(COMMON_LOCATION);
      ranges.MoveNext();
    }
  }

  std::unique_ptr<ImageStream> CopyRandomAccess(const ImageItem* item) {
    std::unique_ptr<ImageStream> stream(ImageStream::OpenStream(&m_file, m_storage, item->partition.positions.map,
                                                                item->partition.params.FSSize, m_hybrid, m_dedup));
    const unsigned long long blockBytes = static_cast<unsigned long long>(stream->GetStreamSectorSize()) * stream->GetBlockSize();
    bool ignored = false;
    const bool engaged = m_transformer != nullptr &&
                         m_transformer->IsTransformNeeded(static_cast<unsigned int>(blockBytes), false, ignored);
    const compression_algorithm algorithm = stream->GetCompressionAlgorithm();
    for (unsigned long long i = 0; i < stream->GetChunkCount(); ++i) {
      const unsigned int size = stream->GetChunkSize(i);
      if (size == 0) continue;
      const ChunkKey key{stream->ChunkOffsetIsBlockNumber(i), stream->GetChunkOffset(i)};
      if (m_helper.IsChunkCloned(key)) continue;
      m_chunk.reserve(0, size);
      unsigned long long stored = stream->ReadChunk(i, m_chunk.data());
      const unsigned int bitmapBytes = stream->GetBlocksBitmapSize();
      if (stored < bitmapBytes)
        throw ImageDamage(COMMON_LOCATION, IndexIn(m_helper.Source(), item), i, stream->GetChunkOffset(i),
                          "the stored chunk is shorter than its bitmap");
      const unsigned long long used = blockBytes * CountBits(m_chunk.data(), stream->GetChunkBlocks());
      if (engaged) {
        try {
          TransformChunkData(m_chunk, m_scratch, bitmapBytes, *m_transformer,
                             m_compressor.For(algorithm, &Common::CreateCompressor),
                             m_decompressor.For(algorithm, &Common::CreateDecompressor), used, false, stored, false);
        } catch (const Common::Error& error) {
          throw AsImageDamage(error, COMMON_LOCATION, IndexIn(m_helper.Source(), item), i, stream->GetChunkOffset(i),
                              "the stored chunk does not decode");
        }
      }
      m_helper.AddNewChunk(key, m_out.GetPosition(), stored);
      m_out.Write(m_chunk.data(), static_cast<unsigned long>(stored), kDataChunk);
      m_dataSize += used;
      if (m_cancel != nullptr && *m_cancel) throw Canceled(COMMON_LOCATION);
    }
    return stream;
  }

  template <class Item>
  void CorrectMap(std::vector<Item>& items) const {
    std::uint64_t end = 0;
    for (Item& item : items) {
      if (item.size == 0) {
        item.offset = 0;
        continue;
      }
      unsigned long long offset = 0;
      unsigned int size = 0;
      m_helper.GetNewOffsetAndSize(ByteKey(item.offset), offset, size);
      Code(item, offset, size, end);
    }
  }

  void CorrectMap(std::vector<ChunkMapItem>& items, ImageStream& stream) const {
    std::uint64_t end = 0;
    for (unsigned long long i = 0; i < items.size(); ++i) {
      ChunkMapItem& item = items[static_cast<std::size_t>(i)];
      item = {0, 0};
      if (stream.GetChunkSize(i) == 0) continue;
      unsigned long long offset = 0;
      unsigned int size = 0;
      m_helper.GetNewOffsetAndSize({stream.ChunkOffsetIsBlockNumber(i), stream.GetChunkOffset(i)}, offset, size);
      Code(item, offset, size, end);
    }
  }

  template <class Item>
  static void Code(Item& item, unsigned long long offset, unsigned int size, std::uint64_t& end) {
    const long long d = static_cast<long long>(offset - end);
    item.offset = d >= 0 ? 2ull * static_cast<unsigned long long>(d) : 2ull * static_cast<unsigned long long>(-d) + 1;
    item.size = size;
    end = offset + size;
  }

  // The new map record of `items` over the old map at `area`.
  template <class Item>
  std::vector<unsigned char> PrepareMap(const std::vector<Item>& items, const PositionAndSize& area, bool disk,
                                        ChunkTransformer* transformer) {
    if (area.size == 0) return {};
    ImageItemInfo info;
    const std::vector<unsigned char> record = LoadMapData(m_file, area, info, m_hybrid, disk);
    std::vector<unsigned char> header(record.begin(), record.begin() + 1 + info.headerLength);
    if (info.randomAccess) {
      // An editable stream comes out sequential: its tree records go.
      header = HeaderWithout(record.data() + 1, info.headerLength, {20, 140, 155, 156, 210});
      info.randomAccess = false;
    }
    const unsigned int s = StoredItemSize(info, m_hybrid);
    std::vector<unsigned char> planes(items.size() * sizeof(Item));
    if (!items.empty()) std::memcpy(planes.data(), items.data(), planes.size());
    Transpond(planes.data(), sizeof(Item), items.size());
    const std::size_t body = static_cast<std::size_t>(s) * items.size();
    bool ignored = false;
    if (transformer != nullptr &&
        transformer->IsTransformNeeded(info.chunk.blockSectors * info.chunk.sectorSize, info.dedup, ignored)) {
      unsigned char* replaced = nullptr;
      unsigned long long replacedSize = 0;
      if (transformer->TransformMapHeader(header.data(), record.size(), replaced, replacedSize)) {
        std::unique_ptr<unsigned char[]> owned(replaced);
        // The transformer's header, no place in the archive.
        if (replacedSize < 1 || owned[0] + 1ull != replacedSize)
          ThrowDamage<CorruptImage>(COMMON_LOCATION, "chunk map header", kDamageSingle, kDamageNoOffset,
                                    "a rebuilt header of %llu bytes with a header length of %u", replacedSize,
                                    replacedSize < 1 ? 0u : static_cast<unsigned int>(owned[0]));
        header.assign(owned.get(), owned.get() + replacedSize);
      }
    }
    std::unique_ptr<Common::Compressor> compressor(
        Common::CreateCompressor(info.chunk.compression != compression_none ? compression_zlib9 : compression_none));
    const unsigned long long room = compressor->MaxOutputSize(body);
    std::vector<unsigned char> out(header.size() + static_cast<std::size_t>(room));
    if (!header.empty()) std::memcpy(out.data(), header.data(), header.size());
    unsigned char spare = 0;
    const unsigned long long n =
        compressor->Process(body != 0 ? planes.data() : &spare, body, out.data() + header.size(), room);
    out.resize(header.size() + static_cast<std::size_t>(n));
    return out;
  }

  void NewPartition(const ImageItem* item, ImageStream* stream) {
    const PartitionPositions& old = item->partition.positions;
    std::vector<unsigned char> map;
    if (stream != nullptr) {
      std::vector<ChunkMapItem> items(static_cast<std::size_t>(stream->GetChunkCount()));
      CorrectMap(items, *stream);
      map = PrepareMap(items, old.map, false, m_transformer);
    } else if (m_hybrid) {
      std::vector<ExChunkMapItem> items;
      ImageItemInfo info;
      LoadMap(items, m_file, old.map, true, false, info);
      CorrectMap(items);
      map = PrepareMap(items, old.map, false, m_transformer);
    } else {
      std::vector<ChunkMapItem> items;
      ImageItemInfo info;
      LoadMap(items, m_file, old.map, false, false, info);
      CorrectMap(items);
      map = PrepareMap(items, old.map, false, m_transformer);
    }
    const std::vector<unsigned char> hashes = ReadSource(old.chunkHash);
    const std::vector<unsigned char> filter = ReadSource(old.filterBitmap);
    const std::vector<unsigned char> boot = ReadSource(old.bootEntry);
    const std::vector<unsigned char> incremental = ReadSource(old.incrementalHash);
    const std::vector<unsigned char> metadata = ReadSource(old.metadataChunk);
    PartitionPositions positions;
    WriteArea(m_out, map, kDataMap, positions.map);
    WriteArea(m_out, hashes, kDataMap, positions.chunkHash);
    WriteArea(m_out, filter, kDataMetadataChunk, positions.filterBitmap);
    WriteArea(m_out, boot, kDataHeader, positions.bootEntry);
    WriteArea(m_out, incremental, kDataMap, positions.incrementalHash);
    WriteArea(m_out, metadata, kDataMap, positions.metadataChunk);
    ImageItem* added = m_list.AddPartition(item->partition.params, item->partition.extra, positions);
    added->partition.extra.ParentIndex = m_helper.GetImageItemInfo(item).parent;
  }

  void NewDisk(const ImageItem* item) {
    std::vector<ExChunkMapItem> items;
    ImageItemInfo info;
    LoadMap(items, m_file, item->disk.map, m_hybrid, true, info);
    CorrectMap(items);
    const std::vector<unsigned char> map = PrepareMap(items, item->disk.map, true, nullptr);
    PositionAndSize where;
    WriteArea(m_out, map, kDataHeader, where);
    m_list.AddHardDisk(item->disk.params, where);
  }

  ri_file& m_file;
  BlockStorage* m_storage;
  bool m_hybrid;
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  BackupImageBuilderImp& m_target;
  ImageList& m_list;
  StreamWrapper& m_out;
  CloneHelper& m_helper;
  ChunkTransformer* m_transformer;
  bool volatile* m_cancel;
  StreamProgress& m_progress;
  Common::DynamicBuffer m_chunk;
  Common::DynamicBuffer m_scratch;
  CachedCodec<Common::Compressor> m_compressor;
  CachedCodec<Common::Decompressor> m_decompressor;
  unsigned long long m_dataSize = 0;
};

} }  // namespace clone_cpp

void ClonePointsInto(const ImageList& source, ri_file& file, BlockStorage* storage, bool hybrid,
                     Deduplication::DiskRestoreDedupCallback* dedup, long long capacity, BackupImageBuilderImp& target,
                     const unsigned int* points, unsigned int count, bool volatile* cancel, ResizerCallback* callback,
                     ChunkTransformer* transformer, bool newIds) {
  if (hybrid && transformer != nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: transformation not supported");
  if (count == 0 || points == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no items to clone");
  if (target.PointInTime() != nullptr)
    ThrowInternal(COMMON_LOCATION,
                  "Internal error: It's impossible to add new slices while current slice is not closed");
  ImageStreamInfo& targetInfo = target;
  const bool emptyTarget = target.GetFirst() == nullptr;
  if (emptyTarget) {
    targetInfo.hybrid = hybrid;
  } else if (targetInfo.hybrid != hybrid) {
    ThrowInternal(COMMON_LOCATION, "Internal error: incompatible archive formats");
  }
  std::unique_ptr<UndedupTransformer> undedup;
  if (dedup != nullptr) {
    undedup = std::make_unique<UndedupTransformer>(dedup, transformer);
    transformer = undedup.get();
  }
  std::vector<unsigned int> chosen(points, points + count);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  CloneHelper helper(source, file, hybrid, target, cancel, chosen);
  StreamWrapper& out = target.GetStream();
  StreamProgress progress(callback, nullptr, out);
  progress.Init(helper.GetSizeChunksInBytes(), 1);
  helper.GetRangeManager().Reset();

  // What each point and those after it are still expected to add.
  const long long archiveSize = file.Size();
  if (file.IsErrorPending()) clone_cpp::ThrowSourceRead(file);
  std::vector<unsigned long long> estimate(chosen.size() + 1, 0);
  for (std::size_t k = chosen.size(); k-- > 0;) {
    const ImageItem* point = source.GetByIndex(chosen[k]);
    if (point == nullptr || point->type != kItemPointInTime) ThrowInternal(COMMON_LOCATION, "Internal error: item is not PIT");
    long long end = archiveSize;
    unsigned long long reused = 0;
    const ImageItem* item = point->next;
    for (; item != nullptr && item->type != kItemPointInTime; item = item->next)
      if (item->type == kItemPartition) reused += helper.GetImageItemInfo(item).reused;
    if (item != nullptr) end = item->pointInTime.archivePosition;
    const long long size = end - point->pointInTime.archivePosition - static_cast<long long>(reused);
    estimate[k] = (size > 0 ? static_cast<unsigned long long>(size) : 0) + estimate[k + 1];
  }

  clone_cpp::PointCloner cloner(file, storage, hybrid, dedup, target, helper, transformer, cancel, progress);
  ImageList& list = target;
  unsigned long long writtenBefore = 0;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const ImageItem* point = source.GetByIndex(chosen[k]);
    const PointInTimeBody& p = point->pointInTime;
    const unsigned long long at = out.GetPosition();
    if (capacity < static_cast<long long>(at + estimate[k])) throw DiskQuotaOverflow(COMMON_LOCATION);
    const unsigned int type = k != 0 ? p.type : emptyTarget ? 0 : target.Params().backup_type;
    unsigned char id[16];
    std::memcpy(id, p.uniqueId, sizeof id);
    if (newIds && !Randomize(id, sizeof id, true)) ThrowInternal(COMMON_LOCATION, "Internal error: no random bytes");
    ImageItem* added = list.AddPointInTime(p.time, p.bias, p.description.empty() ? nullptr : p.description.c_str(),
                                           type, id, static_cast<long long>(at));
    PointInTimeBody& pit = added->pointInTime;
    pit.compression = p.compression;
    const ImageItem* base = FindPreviousDependentPit(list.GetFirst(), added);
    out.WritePitInfo(pit.uniqueId, base != nullptr ? base->pointInTime.uniqueId : nullptr);
    out.WritePadding();
    const unsigned long long dataSize = cloner.ClonePointItems(point);
    // The archive's description follows the last point that has one; a
    // text that cannot be set leaves the earlier one.
    if (!p.description.empty()) (void)target.SetDescription(p.description.c_str());
    if (p.metadataSize != 0) {
      clone_cpp::CheckInside(file, p.metadataPosition, p.metadataSize);
      std::vector<unsigned char> text(static_cast<std::size_t>(p.metadataSize));
      ReadArchiveArea(file, p.metadataPosition, text.data(), p.metadataSize);
      pit.metadataPosition = out.GetPosition();
      pit.metadataSize = p.metadataSize;
      out.Write(text.data(), static_cast<unsigned long>(text.size()), kDataHeader);
    }
    pit.sizes.dataSize = dataSize;
    pit.sizes.compressedDataSize = out.GetBytesWritten() - writtenBefore;
    pit.sizes.wholeDataSize = p.sizes.wholeDataSize;
    writtenBefore = out.GetBytesWritten();
    if (out.MultipleFlushSupported()) target.SaveImageList();
  }
  if (!out.MultipleFlushSupported()) target.SaveImageList();
  if (static_cast<long long>(out.GetPosition()) > capacity) throw DiskQuotaOverflow(COMMON_LOCATION);
}

// A failed clone leaves the target as it was before the call: what was
// written is cut off again (an archive whose list was saved after a point
// would otherwise end in a list the caller did not ask to keep).
void CutBack(BackupImageBuilderImp& target, unsigned long long size, Common::Error& error) {
  StreamWrapper& out = target.GetStream();
  if (out.GetPosition() == size) return;
  auto* file = dynamic_cast<rio_file*>(out.GetFile());
  if (file == nullptr) return;
  file->Truncate(static_cast<long long>(size));
  if (file->IsErrorPending()) {
    const Common::Error cause = file->GetError();
    if (cause.GetCode() != File::kUnsupported) error.AddSuberror(cause);
    return;
  }
  out.SetPosition(size);
  (void)file->SeekEnd(0);  // the position the next write continues from
  file->ClearError();
}

Common::Error BackupImageReaderImp::ClonePoints(BackupImageBuilder* builder, const unsigned int* points,
                                                unsigned int count, bool volatile* cancel, ResizerCallback* callback,
                                                ChunkTransformer* transformer, bool newIds) {
  NewHandler handler;
  auto* target = dynamic_cast<BackupImageBuilderImp*>(builder);
  if (target == nullptr)
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: the target is no image builder");
  const unsigned long long before = target->GetStream().GetPosition();
  try {
    ClonePointsInto(*this, ReadingFile(), m_storage.get(), hybrid, m_dedup, m_diskCapacity, *target, points, count,
                    cancel, callback, transformer, newIds);
  } catch (const Common::Error& e) {
    Common::Error error = e;
    CutBack(*target, before, error);
    return error;
  } catch (const std::bad_alloc&) {
    Common::Error error = NotEnoughMemory(COMMON_LOCATION);
    CutBack(*target, before, error);
    return error;
  }
  return Common::Error();
}

}  // namespace resizer
