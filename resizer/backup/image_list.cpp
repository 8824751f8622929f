#include "resizer/backup/image_list.h"

#include <algorithm>
#include <cstring>

namespace resizer {

ImageItemAdditions::~ImageItemAdditions() = default;

ImageItem::~ImageItem() {
  FreeGroupParameters(group);
  FreeExtraPartitionParameters(partition.extra);
}

ImageList::~ImageList() { ClearImageList(); }

ImageItem* ImageList::AddItem(ImageItem* item) {
  item->next = nullptr;
  if (m_last == nullptr) {
    m_first = item;
  } else {
    m_last->next = item;
  }
  m_last = item;
  ++m_count;
  return item;
}

ImageItem* ImageList::AddPointInTime(unsigned int time, int bias, const unsigned short* description,
                                     unsigned int type, const unsigned char* uniqueId, long long archivePosition) {
  auto item = std::make_unique<ImageItem>();
  item->type = kItemPointInTime;
  PointInTimeBody& p = item->pointInTime;
  p.time = time;
  p.bias = bias;
  if (description != nullptr) p.description = description;
  p.type = type;
  if (uniqueId != nullptr) std::memcpy(p.uniqueId, uniqueId, sizeof p.uniqueId);
  p.archivePosition = archivePosition;
  return AddItem(item.release());
}

ImageItem* ImageList::AddHardDisk(const HardDiskParameters& params, const PositionAndSize& map,
                                  std::unique_ptr<ImageItemAdditions> additions) {
  auto item = std::make_unique<ImageItem>();
  item->type = kItemHardDisk;
  item->disk.params = params;
  item->disk.map = map;
  item->additions = std::move(additions);
  return AddItem(item.release());
}

ImageItem* ImageList::AddVolumeGroup(const GroupParameters& params) {
  auto item = std::make_unique<ImageItem>();
  item->type = kItemVolumeGroup;
  CopyGroupParameters(item->group, params);
  return AddItem(item.release());
}

ImageItem* ImageList::AddPartition(const PartitionParameters& params, const ExtraPartitionParameters& extra,
                                   const PartitionPositions& positions,
                                   std::unique_ptr<ImageItemAdditions> additions) {
  auto item = std::make_unique<ImageItem>();
  item->type = kItemPartition;
  item->partition.params = params;
  CopyExtraPartitionParameters(item->partition.extra, extra);
  item->partition.positions = positions;
  item->additions = std::move(additions);
  return AddItem(item.release());
}

ImageItem* ImageList::GetByIndex(unsigned int index) const {
  ImageItem* item = m_first;
  for (unsigned int i = 0; item != nullptr && i < index; ++i) item = item->next;
  return item;
}

ImageItem* ImageList::GetParentPointInTime(unsigned int index) const {
  ImageItem* found = nullptr;
  ImageItem* item = m_first;
  for (unsigned int i = 0; item != nullptr && i < index; ++i, item = item->next)
    if (item->type == kItemPointInTime) found = item;
  return found;
}

void ImageList::DeleteItem(unsigned int index) {
  ImageItem* previous = nullptr;
  ImageItem* item = m_first;
  for (unsigned int i = 0; item != nullptr && i < index; ++i) {
    previous = item;
    item = item->next;
  }
  if (item == nullptr) return;
  if (previous == nullptr) {
    m_first = item->next;
  } else {
    previous->next = item->next;
  }
  if (m_last == item) m_last = previous;
  --m_count;
  ClearItem(item);
}

void ImageList::ClearItem(ImageItem* item) { delete item; }

void ImageList::ClearImageList() {
  // Iteratively, so that a long list cannot exhaust the stack.
  ImageItem* item = m_first;
  while (item != nullptr) {
    ImageItem* next = item->next;
    ClearItem(item);
    item = next;
  }
  m_first = m_last = nullptr;
  m_count = 0;
}

ImageStreamInfo::~ImageStreamInfo() = default;

void ImageStreamInfo::Clear() {
  description.clear();
  ownsDescription = true;
  ClearImageList();
  keyInformation.clear();
}

void ImageStreamInfo::CopyFrom(const ImageStreamInfo& other) {
  if (&other == this) return;
  Clear();
  for (const ImageItem* from = other.GetFirst(); from != nullptr; from = from->next) {
    switch (from->type) {
      case kItemPointInTime: {
        const PointInTimeBody& p = from->pointInTime;
        ImageItem* to = AddPointInTime(p.time, p.bias, p.description.c_str(), p.type, p.uniqueId,
                                       p.archivePosition);
        to->pointInTime = p;
        break;
      }
      case kItemHardDisk:
        AddHardDisk(from->disk.params, from->disk.map);
        break;
      case kItemVolumeGroup:
        AddVolumeGroup(from->group);
        break;
      case kItemPartition:
        AddPartition(from->partition.params, from->partition.extra, from->partition.positions);
        break;
      default: {
        auto item = std::make_unique<ImageItem>();
        item->type = from->type;
        AddItem(item.release());
        break;
      }
    }
  }
  blockSize = other.blockSize;
  value157 = other.value157;
  description = other.description;
  ownsDescription = true;
  keyInformation = other.keyInformation;
  listStart = other.listStart;
  listLength = other.listLength;
  std::memcpy(lastUniqueId, other.lastUniqueId, sizeof lastUniqueId);
  hasLastUniqueId = other.hasLastUniqueId;
  lastSizes = other.lastSizes;
  lastBias = other.lastBias;
  lastTime = other.lastTime;
  lastSectorBySector = other.lastSectorBySector;
  lastType = other.lastType;
  hybrid = other.hybrid;
}

unsigned int FoldBias(int bias) {
  if (bias == kUnknownBias) return 1;
  const long long b = bias;
  return static_cast<unsigned int>(b < 0 ? 1 - 2 * b : 2 * b);
}

int UnfoldBias(unsigned int folded) {
  if (folded == 1) return kUnknownBias;
  const long long half = folded / 2;
  return static_cast<int>((folded & 1) != 0 ? -half : half);
}

void AdvanceToNextPointInTime(ImageItem*& item, unsigned int& index) {
  if (item == nullptr) return;
  do {
    item = item->next;
    ++index;
  } while (item != nullptr &&
           (item->type != kItemPointInTime || item->pointInTime.type == BackupImageBuilderBase::kIncrementalAlt));
}

ImageLinkCorrector::ImageLinkCorrector(const ImageList& list, std::vector<unsigned int> kept, unsigned int base)
    : m_list(list), m_kept(std::move(kept)), m_base(base) {
  std::sort(m_kept.begin(), m_kept.end());
}

long long ImageLinkCorrector::CalculateAdjustedIndex(unsigned int index) const {
  long long running = m_base;
  std::size_t next = 0;
  bool keptGroup = false;
  const ImageItem* item = m_list.GetFirst();
  for (unsigned int i = 0; i < index; ++i, item = item->next) {
    if (item == nullptr) return 0;
    if (item->type == kItemPointInTime) {
      keptGroup = next < m_kept.size() && m_kept[next] == i;
      if (keptGroup) {
        ++next;
        ++running;
      }
    } else if (keptGroup) {
      ++running;
    }
  }
  if (item == nullptr) return 0;
  if (item->type == kItemPointInTime) keptGroup = next < m_kept.size() && m_kept[next] == index;
  return keptGroup ? running : -1;
}

long long ImageLinkCorrector::CalculateUpdatedParentIndex(unsigned int parent) const {
  // Parent indices come from the archive: a chain that loops must end too.
  for (unsigned int steps = 0; parent != 0 && steps <= m_list.GetCount(); ++steps) {
    const long long adjusted = CalculateAdjustedIndex(parent);
    if (adjusted >= 0) return adjusted;
    const ImageItem* item = m_list.GetByIndex(parent);
    if (item == nullptr || item->type != kItemPartition) return 0;
    parent = item->partition.extra.ParentIndex;
  }
  return 0;
}

}  // namespace resizer
