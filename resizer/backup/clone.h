#pragma once

// Cloning chosen points in time of an archive into another one that a
// builder is writing: the plan (which stored chunks of the source are
// copied, each once, grouped into ranges of adjacent chunks; which a
// previous backup in the target already holds; where each chunk lands) and
// the chunk transformers that may rewrite chunks on the way.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/pipeline/compressor.h"
#include "common/pipeline/dynamic_buffer.h"
#include "file/file.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_opener.h"
#include "resizer/bitmap.h"

namespace Deduplication {
class DiskRestoreDedupCallback;
}

class ResizerCallback;

namespace resizer {
class BackupImageBuilderImp;
class BlockStorage;
class StoreReader;
}  // namespace resizer

// Rewrites stored chunks and map headers while points are cloned.
class ChunkTransformer {
 public:
  virtual ~ChunkTransformer() = default;
  // Whether chunks of blocks of `blockBytes` (and `dedup`: they carry the
  // deduplication callback's sector map) are to be transformed. `out` is
  // not used by the callers.
  virtual bool IsTransformNeeded(unsigned int blockBytes, bool dedup, bool& out) = 0;
  // `data` holds `size` bytes of the chunk's used blocks; true when they
  // were changed (`size` may change).
  virtual bool TransformChunk(unsigned char* data, unsigned long long& size, bool metadata) = 0;
  // A header is its length byte and a record block; a new one is the
  // caller's (delete[]).
  virtual bool TransformMapHeader(const unsigned char* header, unsigned long long size, unsigned char*& newHeader,
                                  unsigned long long& newSize) = 0;
};

namespace resizer {

// Turns deduplicated chunks back into plain ones (through the reader's
// callback) and drops record 212 from their map headers; the caller's
// transformer, when given, works on the result.
class UndedupTransformer : public ChunkTransformer {
 public:
  UndedupTransformer(Deduplication::DiskRestoreDedupCallback* dedup, ChunkTransformer* inner);
  bool IsTransformNeeded(unsigned int blockBytes, bool dedup, bool& out) override;
  bool TransformChunk(unsigned char* data, unsigned long long& size, bool metadata) override;
  bool TransformMapHeader(const unsigned char* header, unsigned long long size, unsigned char*& newHeader,
                          unsigned long long& newSize) override;

 private:
  Deduplication::DiskRestoreDedupCallback* m_dedup;
  ChunkTransformer* m_inner;
  bool m_innerEngaged;
  bool m_undedup = true;
};

// Rewrites a stored chunk (`bitmapBytes` of block bitmap, then the
// compressed used blocks, `stored` bytes in all) through `transformer`.
// A plain chunk must inflate to exactly `used` bytes (CorruptImage).
void TransformChunkData(Common::DynamicBuffer& chunk, Common::DynamicBuffer& scratch, unsigned int bitmapBytes,
                        ChunkTransformer& transformer, Common::Compressor& compressor, Common::Decompressor& decompressor,
                        unsigned long long used, bool dedup, unsigned long long& stored, bool metadata);

struct RangeParams {
  unsigned long long first = 0;
  unsigned long long second = 0;
  unsigned long long GetSize() const { return second - first; }
};

struct RangeNode {
  unsigned long long oldOffset;
  unsigned long long newOffset;  // all ones until the chunk is written
};

// Stored chunks of one image lying back to back in the source.
class Range {
 public:
  static constexpr std::size_t kMaxNodes = 16384;
  Range(unsigned long long start, const ImageItem* item) : m_old{start, start}, m_item(item) {}

  void AddNode(unsigned long long old, unsigned long long size);
  bool IsMyNode(unsigned long long offset) const { return offset >= m_old.first && offset < m_old.second; }
  // The index of the node that starts at `offset`, or -1.
  long long FindExactNode(unsigned long long offset) const;
  bool Full() const { return m_nodes.size() >= kMaxNodes; }
  std::size_t Count() const { return m_nodes.size(); }
  RangeNode& Node(std::size_t i) { return m_nodes[i]; }
  unsigned long long NodeOldSize(std::size_t i) const;
  const RangeParams& Old() const { return m_old; }
  RangeParams& New() { return m_new; }
  const ImageItem* GetImageItem() const { return m_item; }
  // The node at `old` must have been written.
  bool GetNewOffsetAndSize(unsigned long long old, unsigned long long& offset, unsigned int& size) const;

 private:
  std::vector<RangeNode> m_nodes;
  RangeParams m_old;
  RangeParams m_new{~0ull, 0};
  const ImageItem* m_item;
};

class RangeManager {
 public:
  void AddNode(unsigned long long old, unsigned long long size, const ImageItem* item);
  // The range whose old extent holds `offset`, or -1.
  long long FindNodeRange(unsigned long long offset) const;
  void Reset();
  bool IsValid() const { return m_range < m_ranges.size(); }
  // The current node, its old size and owner.
  RangeNode& GetValue(unsigned long long& oldSize, const ImageItem*& item);
  void MoveNext();
  void UpdateRangeParams(const RangeNode& node, unsigned long long newSize);
  bool GetNewOffsetAndSize(unsigned long long old, unsigned long long& offset, unsigned int& size) const;
  bool HasExactNode(unsigned long long old) const;
  unsigned long long GetTotalOldSize() const { return m_total; }
  const std::vector<Range>& Ranges() const { return m_ranges; }

 private:
  std::vector<Range> m_ranges;  // ascending, never overlapping
  std::size_t m_last = ~std::size_t(0);
  unsigned long long m_total = 0;
  std::size_t m_range = 0;
  std::size_t m_node = 0;
};

struct ChunkParameters {
  unsigned int sectorSize = 0;
  unsigned int blockSectors = 0;
  unsigned int chunkBlocks = 0;
  compression_algorithm compression = compression_none;
};

struct ImageItemInfo {
  unsigned int headerLength = 0;
  bool wideItems = false;
  bool dedup = false;
  bool randomAccess = false;
  unsigned long long count = 0;
  unsigned int parent = 0;
  unsigned long long reused = 0;
  ChunkParameters chunk;
};

// Consumes records 5, 7 and 140 so that Done accepts the header.
void SkipUnusedAttributes(StoreReader& reader);
// The whole map record at `area`, its header parsed into `info`. Throws.
std::vector<unsigned char> LoadMapData(ri_file& file, const PositionAndSize& area, ImageItemInfo& info, bool hybrid,
                                       bool disk);
// The items of the map at `area` with absolute offsets (items of size 0
// keep their code); with a metadata area, its bits into `metadata`.
// Editable maps give no items. Throws.
unsigned long long LoadMap(std::vector<ChunkMapItem>& items, ri_file& file, const PositionAndSize& area, bool hybrid,
                           bool disk, ImageItemInfo& info, const PositionAndSize* metadataArea = nullptr,
                           Bitmap* metadata = nullptr);
unsigned long long LoadMap(std::vector<ExChunkMapItem>& items, ri_file& file, const PositionAndSize& area,
                           bool hybrid, bool disk, ImageItemInfo& info, const PositionAndSize* metadataArea = nullptr,
                           Bitmap* metadata = nullptr);

// Old chunk keys: a byte offset in the source, or a storage block number of
// an editable stream. The two are never compared with each other.
using ChunkKey = std::pair<bool, unsigned long long>;  // (block number, value)

class CloneHelper {
 public:
  CloneHelper(const ImageList& list, ri_file& file, bool hybrid, BackupImageBuilderImp& builder, bool volatile* cancel,
              const std::vector<unsigned int>& points);

  const ImageItemInfo& GetImageItemInfo(const ImageItem* item) const;
  bool IsRandomAccessEnabled(const ImageItem* item) const { return GetImageItemInfo(item).randomAccess; }
  bool IsFSMetaChunk(unsigned long long old) const { return m_metadata.count(old) != 0; }
  bool IsChunkCloned(const ChunkKey& old) const;
  void AddNewChunk(const ChunkKey& old, unsigned long long offset, unsigned long long size);
  void GetNewOffsetAndSize(const ChunkKey& old, unsigned long long& offset, unsigned int& size) const;
  unsigned long long GetLastChunkOffset(const ImageItem* item) const;
  unsigned long long GetSizeChunksInBytes() const { return m_ranges.GetTotalOldSize(); }
  RangeManager& GetRangeManager() { return m_ranges; }
  const ImageList& Source() const { return m_list; }

 private:
  // Loads the item's map; its damage names the item (ImageDamage).
  void ProcessImageItem(const ImageItem* item);
  void LoadImageItem(const ImageItem* item);
  void LinkToPreviousBackup(std::vector<ExChunkMapItem>& items, const ImageItem* item);

  const ImageList& m_list;
  ri_file& m_file;
  bool m_hybrid;
  BackupImageBuilderImp& m_builder;
  std::unique_ptr<ImageLinkCorrector> m_links;
  std::map<const ImageItem*, ImageItemInfo> m_info;
  std::map<ChunkKey, ChunkMapItem> m_chunks;  // placed outside ranges
  RangeManager m_ranges;
  std::set<unsigned long long> m_metadata;
};

// Clones `points` of `source` (read through `file`) into `target`. Throws;
// the target is left to the caller to cut back.
void ClonePointsInto(const ImageList& source, ri_file& file, BlockStorage* storage, bool hybrid,
                     Deduplication::DiskRestoreDedupCallback* dedup, long long capacity, BackupImageBuilderImp& target,
                     const unsigned int* points, unsigned int count, bool volatile* cancel, ResizerCallback* callback,
                     ChunkTransformer* transformer, bool newIds);

}  // namespace resizer
