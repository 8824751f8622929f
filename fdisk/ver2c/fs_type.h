#pragma once

// The numbered file-system types, the value type of the `FS` request key.
// The disk-administration interface names the values; the engine only
// carries them. The numbers are stored in archives and never change.

enum fs_type : int;

namespace FsType {
constexpr fs_type kNone = static_cast<fs_type>(0);
constexpr fs_type kReiser4 = static_cast<fs_type>(1);
constexpr fs_type kReiser = static_cast<fs_type>(2);
constexpr fs_type kJfs = static_cast<fs_type>(3);
constexpr fs_type kExt4 = static_cast<fs_type>(4);
constexpr fs_type kExt3 = static_cast<fs_type>(5);
constexpr fs_type kExt2 = static_cast<fs_type>(6);
constexpr fs_type kHfsPlus = static_cast<fs_type>(7);
constexpr fs_type kHfsx = static_cast<fs_type>(8);
constexpr fs_type kXfs = static_cast<fs_type>(9);
constexpr fs_type kNtfs = static_cast<fs_type>(10);
constexpr fs_type kHpfs = static_cast<fs_type>(11);
constexpr fs_type kFat16 = static_cast<fs_type>(12);
constexpr fs_type kFat32 = static_cast<fs_type>(13);
constexpr fs_type kLswap = static_cast<fs_type>(15);
constexpr fs_type kGfs2 = static_cast<fs_type>(16);
}  // namespace FsType
