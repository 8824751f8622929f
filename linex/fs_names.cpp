#include "linex/fs_names.h"

namespace LinuxEx {

const char* GetLinuxFsName(int fsType) {
  switch (fsType) {
    case 1: return "reiser4";
    case 2: return "reiserfs";
    case 3: return "jfs";
    case 4: return "ext4";
    case 5: return "ext3";
    case 6: return "ext2";
    case 7: return "hfsplus";
    case 8: return "hfsx";
    case 9: return "xfs";
    case 10: return "ntfs";
    case 11: return "hpfs";
    case 12:
    case 13: return "vfat";
    case 16: return "gfs2";
    default: return nullptr;
  }
}

const char* GetDefaultMountOpts(int fsType) {
  switch (fsType) {
    case 9: return "nouuid";
    case 12:
    case 13: return "umask=077";
    default: return "";
  }
}

}  // namespace LinuxEx
