#pragma once

// The record codec of image-list items and of the tail: the one place that
// knows their record ids. Used by the list writer and reader.

#include "resizer/backup/image_list.h"

namespace resizer {

class StoreBuilder;
class StoreReader;

namespace ImageListRecords {
constexpr unsigned int kListStart = 0;
constexpr unsigned int kListLength = 1;
constexpr unsigned int kBlockSize = 3;
constexpr unsigned int kOldSize = 18;
constexpr unsigned int kSectorBySector = 90;
constexpr unsigned int kTime = 96;
constexpr unsigned int kDescription = 97;
constexpr unsigned int kOldKeyInformation = 98;
constexpr unsigned int kOldKeyCheck = 89;
constexpr unsigned int kHardDisk = 72;
constexpr unsigned int kVolumeGroup = 105;
constexpr unsigned int kBias = 136;
constexpr unsigned int kValue157 = 157;
constexpr unsigned int kUniqueId = 160;
constexpr unsigned int kPadding = 198;
constexpr unsigned int kKeyInformation = 201;
constexpr unsigned int kOldDescription = 203;
constexpr unsigned int kArchivePosition = 211;
constexpr unsigned int kMetadataPosition = 214;
constexpr unsigned int kMetadataSize = 215;
constexpr unsigned int kHybrid = 222;
constexpr unsigned int kDataSize = 32769;
constexpr unsigned int kCompressedDataSize = 32775;
constexpr unsigned int kWholeDataSize = 0x8000;
// A disk item's shape again: the complement of its sector count, with the
// sectors per track in bits 48 to 55 and the highest head in bits 56 to 63
// folded in by XOR. Nothing else the archive stores proves them (a
// used-block image stores the disk's tables and partitions only), and they
// shape what a restore makes: the new disk's size, the geometry in a FAT
// boot sector. Above 0x7FFF, so that readers that do not know it pass it
// by.
constexpr unsigned int kDiskShapeCheck = 32786;
unsigned long long DiskShapeCheck(const HardDiskParameters& disk);
// An item's records again, as the first 8 bytes (little-endian) of the MD5
// of each record but this one and the padding (its id and length as two
// u16, then its value), in stored order, with the top bit set so that the
// value keeps its 8 bytes. What a listing shows of a
// partition (its place, number and least size) and what a restore lays out
// by are records no stored chunk proves; a record id changed to one this
// reader does not know would read as a newer writer's. Older lists carry
// none; above 0x7FFF, so that readers that do not know it pass it by.
constexpr unsigned int kItemCheck = 32788;
unsigned long long ItemCheck(const StoreReader& reader);
}  // namespace ImageListRecords

// The records of one item; `first` tells that it is the list's first item
// (which carries no type record).
void EncodeImageItem(const ImageItem& item, bool first, StoreBuilder& builder);

// Backup type as flag 145 / 146 / 158 for 0 / 1 / 3; 2 writes nothing. The
// reader keeps `type` when none is present.
void SetTypeFlags(unsigned int type, StoreBuilder& builder);
void GetTypeFromFlags(StoreReader& reader, unsigned int& type);

// Record 97: BOCU-1 without terminator, of the text to its first zero unit.
void EncodeDescription(const Common::WString& text, StoreBuilder& builder);
// Record 97, else (with `oldForm`) record 203 as raw UTF-16, either to its
// first zero unit (a zero byte, or bytes that decode to one). An embedded
// record block behind a zero byte (older writers) supplies the data size and
// whole data size where `sizes` lacks them (`haveData`, `haveWhole`).
void DecodeDescription(StoreReader& reader, bool oldForm, Common::WString& text, DataSizeStatistics& sizes,
                       bool haveData, bool haveWhole);

void EncodeSizes(const DataSizeStatistics& sizes, StoreBuilder& builder);
// Which of data size, compressed size and whole size were present.
struct SizesPresent {
  bool data;
  bool compressed;
  bool whole;
};
SizesPresent DecodeSizes(StoreReader& reader, DataSizeStatistics& sizes);

void EncodePositions(const PartitionPositions& positions, StoreBuilder& builder);
void DecodePositions(StoreReader& reader, PartitionPositions& positions);

}  // namespace resizer
