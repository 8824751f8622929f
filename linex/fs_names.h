#pragma once

// The Linux kernel's names of the file systems the engine knows, and the
// options a mount of each takes by default. The argument is the engine's
// file-system number (fdisk/ver2c/fs_type.h).

namespace LinuxEx {

// "ext4", "xfs", "vfat" and so on; null for a type the kernel has no name
// for (a swap area, an unknown type).
const char* GetLinuxFsName(int fsType);
// "nouuid" for XFS, "umask=077" for FAT; otherwise empty.
const char* GetDefaultMountOpts(int fsType);

}  // namespace LinuxEx
