#pragma once

// Classification of the one-byte type of an MBR or EBR entry, widened to 32
// bits: which types are extended containers, FAT variants, hidable, or mark a
// disk the engine leaves alone, and the readable name of a type. Values above
// 0xFF belong to no set.

namespace Fdisk {

bool IsPartitionTypeExtended(unsigned int type);
bool IsPartitionTypeFat32(unsigned int type);
bool IsPartitionTypeLba(unsigned int type);
bool IsPartitionTypeLdmAware(unsigned int type);
bool IsPartitionTypeMsdos5(unsigned int type);
bool IsPartitionTypeFat16(unsigned int type);
bool IsPartitionTypeMsdos71(unsigned int type);
bool IsPartitionTypeHidable(unsigned int type);
bool IsPartitionTypeOs2(unsigned int type);
bool IsPartitionTypeWinnt3(unsigned int type);
bool IsPartitionTypeWinnt4(unsigned int type);
bool IsPartitionTypeQnx(unsigned int type);
bool IsPartitionTypeUnsup(unsigned int type);
// The types that mark a volume of the disk-administration layer's own
// (dynamic-disk data, the GPT protective entry).
bool IsPartitionTypeEasyVol(unsigned int type);

// Equal, or both FAT16 (FAT12 counts), or both FAT32.
bool ArePartitionTypesEqual(unsigned int a, unsigned int b);
// Equal, or both any FAT type.
bool ArePartitionTypesSimilar(unsigned int a, unsigned int b);
// Whether the type may stand in a data-partition entry: never 0 or an
// extended type; with `strict`, never a type of a disk the engine leaves
// alone either.
bool IsPartitionTypeValid(unsigned int type, bool strict);

// The display name (a message-table text), or null for a type without one.
const unsigned short* GetPartitionTypeText(unsigned int type);

struct PartitionTypeName {
  unsigned int type;
  const unsigned short* const* text;  // the message-table entry
};
// The name table, ascending by type, from 0x00 to 0xFF.
const PartitionTypeName* GetPartitionTypeTable(unsigned int& count);

}  // namespace Fdisk
