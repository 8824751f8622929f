#pragma once

// The numbered file-system types (the value type of the `FS` request key).

enum fs_type : int {
  FS_NONE = 0,
  FS_REISER4 = 1,
  FS_REISER = 2,
  FS_JFS = 3,
  FS_EXT4 = 4,
  FS_EXT3 = 5,
  FS_EXT2 = 6,
  FS_HFSPLUS = 7,
  FS_HFSX = 8,
  FS_XFS = 9,
  FS_NTFS = 10,
  FS_HPFS = 11,
  FS_FAT16 = 12,
  FS_FAT32 = 13,
  FS_LSWAP = 15,
};
