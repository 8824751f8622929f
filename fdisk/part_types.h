#pragma once

// MBR partition type bytes as the classic model names them: the groupings it
// works with and their display names. The engine keeps the one table of
// types (fdisk/ver2c/mbr/partition_types.h); these are its names here.

#include "fdisk/ver2c/mbr/partition_types.h"

inline constexpr auto& IsTypeExtended = Fdisk::IsPartitionTypeExtended;
inline constexpr auto& IsTypeLba = Fdisk::IsPartitionTypeLba;
inline constexpr auto& IsTypeFat32 = Fdisk::IsPartitionTypeFat32;
inline constexpr auto& IsTypeMsdos5 = Fdisk::IsPartitionTypeMsdos5;
inline constexpr auto& IsTypeFat16 = Fdisk::IsPartitionTypeFat16;
// The FAT family: FAT12, FAT16 (CHS and LBA) and FAT32 (CHS and LBA).
inline constexpr auto& IsTypeMsdos71 = Fdisk::IsPartitionTypeMsdos71;
// Types that are hidden by setting bit 0x10.
inline constexpr auto& IsTypeHidable = Fdisk::IsPartitionTypeHidable;
inline constexpr auto& IsTypeWinnt4 = Fdisk::IsPartitionTypeWinnt4;
inline constexpr auto& IsTypeOs2 = Fdisk::IsPartitionTypeOs2;
inline constexpr auto& IsTypeWinnt3 = Fdisk::IsPartitionTypeWinnt3;
inline constexpr auto& IsTypeEasyVol = Fdisk::IsPartitionTypeEasyVol;
inline constexpr auto& IsTypeLdmAware = Fdisk::IsPartitionTypeLdmAware;
// Types that mark a structure the classic model does not edit.
inline constexpr auto& IsTypeUnsup = Fdisk::IsPartitionTypeUnsup;
inline constexpr auto& AreTypesEqual = Fdisk::ArePartitionTypesEqual;
inline constexpr auto& AreTypesSimilar = Fdisk::ArePartitionTypesSimilar;
inline constexpr auto& IsValidPartitionType = Fdisk::IsPartitionTypeValid;
// The display name of a type (a message-table text), or null for a type
// without a name.
inline constexpr auto& GetTypeText = Fdisk::GetPartitionTypeText;
