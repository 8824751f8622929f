#include "resizer/backup/image_list_format.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "common/md5.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"

namespace resizer {

namespace R = ImageListRecords;

namespace image_list_format_cpp { namespace {

// Pairs of (position, size) records of the six partition areas.
constexpr unsigned int kPositionRecords[6][2] = {{0, 1},         {93, 94},       {204, 205},
                                                 {147, 148},     {32771, 32772}, {32783, 32784}};

PositionAndSize* PositionSlots(PartitionPositions& p, unsigned int i) {
  PositionAndSize* slots[6] = {&p.map, &p.chunkHash, &p.filterBitmap, &p.incrementalHash, &p.metadataChunk,
                               &p.bootEntry};
  return slots[i];
}

} }  // namespace image_list_format_cpp

void SetTypeFlags(unsigned int type, StoreBuilder& builder) {
  if (type == BackupImageBuilderBase::kFull) builder.AddFlag(145);
  if (type == BackupImageBuilderBase::kBasedOnFirst) builder.AddFlag(146);
  if (type == BackupImageBuilderBase::kIncrementalAlt) builder.AddFlag(158);
}

void GetTypeFromFlags(StoreReader& reader, unsigned int& type) {
  const bool full = reader.Has(145);
  const bool first = reader.Has(146);
  const bool alt = reader.Has(158);
  if (full) {
    type = BackupImageBuilderBase::kFull;
  } else if (first) {
    type = BackupImageBuilderBase::kBasedOnFirst;
  } else if (alt) {
    type = BackupImageBuilderBase::kIncrementalAlt;
  }
}

void EncodeDescription(const Common::WString& text, StoreBuilder& builder) {
  // The record's text ends at its first zero byte, what follows is the
  // embedded sizes: a zero unit would put the rest of the text there, a
  // record no reader takes, so the text ends at the unit as it reads.
  const std::size_t length = std::min(text.size(), text.find(static_cast<unsigned short>(0)));
  if (length == 0) return;
  std::string bytes;
  if (!Common::ConvertToBocu1(bytes, text.c_str(), static_cast<unsigned long>(length)))
    ThrowInternal(COMMON_LOCATION, "Internal error: description cannot be stored");
  builder.Add(R::kDescription, bytes.data(), bytes.size());
}

void DecodeDescription(StoreReader& reader, bool oldForm, Common::WString& text, DataSizeStatistics& sizes,
                       bool haveData, bool haveWhole) {
  text.clear();
  const unsigned char* value = nullptr;
  unsigned int length = 0;
  if (reader.GetPtr(R::kDescription, value, length)) {
    const auto* zero = static_cast<const unsigned char*>(std::memchr(value, 0, length));
    const unsigned int textLength = zero != nullptr ? static_cast<unsigned int>(zero - value) : length;
    if (!Common::ConvertFromBocu1(text, reinterpret_cast<const char*>(value), textLength))
      // A record's field: named by the list reader, which knows the record (ParseItems).
      ThrowDamage<CorruptImage>(COMMON_LOCATION, "record field", kDamageSingle, kDamageNoOffset,
                                "text of %u bytes that does not decode", textLength);
    // Bytes other than zero may still decode to a zero unit, where the
    // text ends as it does at a zero byte.
    text.resize(std::min(text.size(), text.find(static_cast<unsigned short>(0))));
    if (zero != nullptr && textLength + 1 < length) {
      StoreReader embedded(value + textLength + 1, length - textLength - 1);
      unsigned long long v = 0;
      if (embedded.GetU64(R::kDataSize, v) && !haveData) sizes.dataSize = v;
      if (embedded.GetU64(R::kWholeDataSize, v) && !haveWhole) sizes.wholeDataSize = v;
      embedded.Done();
    }
    return;
  }
  if (!oldForm || !reader.GetPtr(R::kOldDescription, value, length)) return;
  for (unsigned int i = 0; i < length; i += 2) {
    const auto unit = static_cast<unsigned short>(Common::LoadLE(value + i, i + 1 < length ? 2 : 1));
    if (unit == 0) break;
    text.push_back(unit);
  }
}

void EncodeSizes(const DataSizeStatistics& sizes, StoreBuilder& builder) {
  builder.AddU64(R::kDataSize, sizes.dataSize, true);
  builder.AddU64(R::kCompressedDataSize, sizes.compressedDataSize, true);
  builder.AddU64(R::kWholeDataSize, sizes.wholeDataSize, true);
}

SizesPresent DecodeSizes(StoreReader& reader, DataSizeStatistics& sizes) {
  SizesPresent present;
  present.data = reader.GetU64(R::kDataSize, sizes.dataSize);
  present.compressed = reader.GetU64(R::kCompressedDataSize, sizes.compressedDataSize);
  present.whole = reader.GetU64(R::kWholeDataSize, sizes.wholeDataSize);
  return present;
}

void EncodePositions(const PartitionPositions& positions, StoreBuilder& builder) {
  PartitionPositions copy = positions;
  for (unsigned int i = 0; i < 6; ++i) {
    const PositionAndSize* slot = image_list_format_cpp::PositionSlots(copy, i);
    builder.AddU64(image_list_format_cpp::kPositionRecords[i][0], slot->position, true);
    builder.AddU64(image_list_format_cpp::kPositionRecords[i][1], slot->size, true);
  }
}

void DecodePositions(StoreReader& reader, PartitionPositions& positions) {
  for (unsigned int i = 0; i < 6; ++i) {
    PositionAndSize* slot = image_list_format_cpp::PositionSlots(positions, i);
    reader.GetU64(image_list_format_cpp::kPositionRecords[i][0], slot->position);
    reader.GetU64(image_list_format_cpp::kPositionRecords[i][1], slot->size);
  }
}

unsigned long long ImageListRecords::DiskShapeCheck(const HardDiskParameters& disk) {
  // The geometry as the disk record stores it (a disk without one gets the
  // model's default there).
  const unsigned long long track = disk.SectorsPerTrack != 0 ? disk.SectorsPerTrack : kDefaultSectorsPerTrack;
  const unsigned long long head = disk.SectorsPerTrack != 0 ? disk.Heads : kDefaultHighestHead;
  return ~(disk.LastSector + 1) ^ (track << 48) ^ (head << 56);
}

unsigned long long ImageListRecords::ItemCheck(const StoreReader& reader) {
  MD5Context md5;
  for (unsigned int i = 0; i < reader.GetCount(); ++i) {
    const unsigned int id = reader.GetId(i);
    if (id == kItemCheck || id == kPadding) continue;
    const unsigned char* value = nullptr;
    unsigned int size = 0;
    reader.GetValueAndSize(i, value, size);
    unsigned char head[4];
    Common::StoreLE16(head, static_cast<std::uint16_t>(id));
    Common::StoreLE16(head + 2, static_cast<std::uint16_t>(size));
    md5.Update(head, sizeof head);
    if (size != 0) md5.Update(value, size);
  }
  unsigned char digest[16];
  md5.Final(digest);
  return Common::LoadLE64(digest) | 1ull << 63;
}

void EncodeImageItem(const ImageItem& item, bool first, StoreBuilder& b) {
  switch (item.type) {
    case kItemPointInTime: {
      const PointInTimeBody& p = item.pointInTime;
      b.AddU32(R::kTime, p.time, true);
      b.AddU32(R::kBias, FoldBias(p.bias));
      EncodeDescription(p.description, b);
      EncodeSizes(p.sizes, b);
      if (!first) SetTypeFlags(p.type, b);
      b.Add(R::kUniqueId, p.uniqueId, sizeof p.uniqueId);
      b.AddU64(R::kArchivePosition, static_cast<unsigned long long>(p.archivePosition), true);
      b.AddU64(R::kMetadataPosition, p.metadataPosition);
      b.AddU64(R::kMetadataSize, p.metadataSize);
      Encode(p.compression, b);
      break;
    }
    case kItemHardDisk:
      b.AddFlag(R::kHardDisk);
      Encode(item.disk.params, b);
      b.AddU64(R::kDiskShapeCheck, R::DiskShapeCheck(item.disk.params));
      b.AddU64(R::kListStart, item.disk.map.position, true);
      b.AddU64(R::kListLength, item.disk.map.size, true);
      break;
    case kItemVolumeGroup:
      b.AddFlag(R::kVolumeGroup);
      Encode(item.group, b);
      break;
    case kItemPartition:
      Encode(item.partition.params, b);
      Encode(item.partition.extra, b);
      EncodePositions(item.partition.positions, b);
      break;
    default:
      ThrowInternal(COMMON_LOCATION, "Internal error: unknown image type");
  }
  // Over the records as they are stored: sorted, zero tails cut.
  const std::vector<unsigned char> records = b.Export();
  const StoreReader stored(records.data(), static_cast<unsigned int>(records.size()));
  b.AddU64(R::kItemCheck, R::ItemCheck(stored), true);
}

}  // namespace resizer
