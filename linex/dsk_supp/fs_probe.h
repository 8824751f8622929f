#pragma once

// The kernel's names of the imaging core's file-system types, and the
// superblock probe for callers outside the device maps.

namespace LinuxEx {

// "ext4", "vfat" (FAT16 and FAT32), ... for a file-system type value; null
// for every other type, Linux swap included.
const char* GetLinuxFsName(int fsType);

}  // namespace LinuxEx

// dsk_supp::GuessFSFromSuperBlock of the path.
const char* guess_fstype_from_superblock(const char* path);
