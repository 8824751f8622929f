#pragma once

// MBR partition type bytes: the groupings the classic model works with and
// their display names.

bool IsTypeExtended(unsigned char t);
bool IsTypeLba(unsigned char t);
bool IsTypeFat32(unsigned char t);
bool IsTypeMsdos5(unsigned char t);
bool IsTypeFat16(unsigned char t);
// The FAT family: FAT12, FAT16 (CHS and LBA) and FAT32 (CHS and LBA).
bool IsTypeMsdos71(unsigned char t);
// Types that are hidden by setting bit 0x10.
bool IsTypeHidable(unsigned char t);
bool IsTypeWinnt4(unsigned char t);
bool IsTypeOs2(unsigned char t);
bool IsTypeWinnt3(unsigned char t);
bool IsTypeEasyVol(unsigned char t);
bool IsTypeLdmAware(unsigned char t);
// Types that mark a structure the classic model does not edit.
bool IsTypeUnsup(unsigned char t);
bool AreTypesEqual(unsigned char a, unsigned char b);
bool AreTypesSimilar(unsigned char a, unsigned char b);
bool IsValidPartitionType(unsigned char t, bool strict);

// The display name of a type, or null for a type without a name.
const unsigned short* GetTypeText(unsigned char t);
