#pragma once

// The numbered file-system types, the value type of the `FS` request key:
// none 0, reiser4 1, reiser 2, jfs 3, ext4 4, ext3 5, ext2 6, hfs+ 7, hfsx 8,
// xfs 9, ntfs 10, hpfs 11, fat16 12, fat32 13, lswap 15. The
// disk-administration interface names the values; the engine only carries
// them.

enum fs_type : int;
