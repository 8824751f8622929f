#pragma once

// The image list: the catalogue at the end of a sector-image archive that
// says which points in time it holds and, for each, which hard disks, volume
// groups and partitions were imaged and where their streams lie.
//
// Stored form (integers little-endian):
//   items      each: u16 total length (itself included), then a record
//              block; the last item may carry padding record 198
//   tail       a record block: list start and length, archive-level data
//   trailer    u32 tail size, u32 magic 0x94E18A2B
// Items are encrypted with the archive; the tail and trailer never are.
// Items are numbered from 0 in stored order; the items after a point in time
// up to the next one belong to it.

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/pipeline/compressor.h"
#include "common/text.h"
#include "resizer/backup/builder_base.h"
#include "resizer/parameters.h"

namespace resizer {

constexpr unsigned int kImageListMagic = 0x94E18A2B;
// The 16-bit item length holds the length field itself too.
constexpr unsigned int kMaxItemRecords = 0xFFFF - 2;
constexpr int kUnknownBias = 0x7FFFFFFF;

enum ImageItemType : unsigned int {
  kItemPointInTime = 1,
  kItemHardDisk = 2,
  kItemVolumeGroup = 3,
  kItemPartition = 4,
};

// An archive offset and byte count of a stored area; size 0 = absent.
struct PositionAndSize {
  unsigned long long position = 0;
  unsigned long long size = 0;
};

// A partition's six areas, in stored order.
struct PartitionPositions {
  PositionAndSize map;
  PositionAndSize chunkHash;
  PositionAndSize filterBitmap;
  PositionAndSize incrementalHash;
  PositionAndSize metadataChunk;
  PositionAndSize bootEntry;
};

struct DataSizeStatistics {
  unsigned long long dataSize = 0;
  unsigned long long compressedDataSize = 0;
  unsigned long long wholeDataSize = 0;
};

// Per-item working state of builders and appenders; never stored.
class ImageItemAdditions {
 public:
  virtual ~ImageItemAdditions();
};

struct PointInTimeBody {
  unsigned int time = 0;  // seconds since 1970-01-01
  int bias = 0;           // minutes, the negated UTC offset; kUnknownBias
  int normalizedTime = -1;
  Common::WString description;  // empty: none
  unsigned int type = BackupImageBuilderBase::kFull;
  unsigned char uniqueId[16] = {};
  long long archivePosition = 0;  // the archive size at which the point began
  unsigned long long metadataPosition = 0;
  unsigned long long metadataSize = 0;
  compression_algorithm compression = compression_none;
  DataSizeStatistics sizes;
};

struct HardDiskBody {
  HardDiskParameters params;
  PositionAndSize map;
};

struct PartitionBody {
  ExtraPartitionParameters extra;  // owns its RAID arrays
  PartitionPositions positions;
  PartitionParameters params;
};

class ImageItem {
 public:
  ImageItem() = default;
  ~ImageItem();
  ImageItem(const ImageItem&) = delete;
  ImageItem& operator=(const ImageItem&) = delete;

  unsigned int type = 0;
  PointInTimeBody pointInTime;
  HardDiskBody disk;
  GroupParameters group;  // owns its member array
  PartitionBody partition;
  std::unique_ptr<ImageItemAdditions> additions;
  ImageItem* next = nullptr;
};

class ImageList {
 public:
  ImageList() = default;
  virtual ~ImageList();
  ImageList(const ImageList&) = delete;
  ImageList& operator=(const ImageList&) = delete;

  // Each returns the new item. Descriptions and unique ids are copied; the
  // parameter arrays are deep-copied, the file-system error is shared.
  ImageItem* AddPointInTime(unsigned int time, int bias, const unsigned short* description, unsigned int type,
                            const unsigned char* uniqueId, long long archivePosition);
  ImageItem* AddHardDisk(const HardDiskParameters& params, const PositionAndSize& map,
                         std::unique_ptr<ImageItemAdditions> additions = nullptr);
  ImageItem* AddVolumeGroup(const GroupParameters& params);
  ImageItem* AddPartition(const PartitionParameters& params, const ExtraPartitionParameters& extra,
                          const PartitionPositions& positions,
                          std::unique_ptr<ImageItemAdditions> additions = nullptr);
  // Takes ownership.
  ImageItem* AddItem(ImageItem* item);

  ImageItem* GetFirst() const { return m_first; }
  ImageItem* GetLast() const { return m_last; }
  unsigned int GetCount() const { return m_count; }
  ImageItem* GetByIndex(unsigned int index) const;
  // The point in time the item at `index` belongs to.
  ImageItem* GetParentPointInTime(unsigned int index) const;
  void DeleteItem(unsigned int index);
  static void ClearItem(ImageItem* item);
  void ClearImageList();

 private:
  ImageItem* m_first = nullptr;
  ImageItem* m_last = nullptr;
  unsigned int m_count = 0;
};

// The list and the archive-level data of its last point in time.
class ImageStreamInfo : public ImageList {
 public:
  ImageStreamInfo() = default;
  ~ImageStreamInfo() override;

  void Clear();
  // Deep copy of the items (without additions) and the fields.
  void CopyFrom(const ImageStreamInfo& other);

  unsigned int blockSize = 0;
  int value157 = 0x7FFFFFFF;  // carried from archive to archive; 0x7FFFFFFF absent
  Common::WString description;
  // False once the last point in time has taken the description over.
  bool ownsDescription = true;
  std::vector<unsigned char> keyInformation;
  unsigned long long listStart = 0;
  unsigned long long listLength = 0;
  unsigned char lastUniqueId[16] = {};
  bool hasLastUniqueId = false;
  DataSizeStatistics lastSizes;
  int lastBias = 0;
  unsigned int lastTime = 0;
  bool lastSectorBySector = false;
  unsigned int lastType = 0;
  bool hybrid = false;
};

// Folding of the time-zone bias for record 136.
unsigned int FoldBias(int bias);
int UnfoldBias(unsigned int folded);

// The next point in time after `item` whose type is not 3, counting the
// items passed in `index`; null at the end.
void AdvanceToNextPointInTime(ImageItem*& item, unsigned int& index);

// New indices of items once the points in time that are not kept are taken
// out with their items.
class ImageLinkCorrector {
 public:
  // `kept`: indices of the point-in-time items that stay, ascending. `base`:
  // 0 when points are removed, the target's item count when they are cloned
  // into another archive.
  ImageLinkCorrector(const ImageList& list, std::vector<unsigned int> kept, unsigned int base);

  // -1 for an item of a dropped point in time, 0 past the end of the list.
  long long CalculateAdjustedIndex(unsigned int index) const;
  // The new index of the first surviving item on a partition's parent
  // chain; 0 when the chain ends.
  long long CalculateUpdatedParentIndex(unsigned int parent) const;

 private:
  const ImageList& m_list;
  std::vector<unsigned int> m_kept;
  unsigned int m_base;
};

}  // namespace resizer
