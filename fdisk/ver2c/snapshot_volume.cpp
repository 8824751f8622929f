#include "fdisk/ver2c/snapshot_volume.h"

#include "common/text_table.h"

namespace Fdisk {

unsigned int SnapshotVolume::CombineWith(SnapshotVolume*) { return 0; }

Common::Error SnapshotVolume::SetSnapshotHandle(void*) {
  return Common::Error(COMMON_LOCATION, SnapshotError::kHandle, TEXT_FDISK_ERROR_SNAPSHOT_HANDLE_UNSUPPORTED);
}

Common::Error SnapshotVolume::SetVssParams(const VssParams&) {
  return Common::Error(COMMON_LOCATION, SnapshotError::kVssParams,
                       TEXT_FDISK_ERROR_SNAPSHOT_VSS_PARAMS_UNSUPPORTED);
}

Common::Error SnapshotVolume::GetInternalPath(Common::WString& path) const {
  path.clear();
  return Common::Error(COMMON_LOCATION, SnapshotError::kInternalPath,
                       TEXT_FDISK_ERROR_SNAPSHOT_INTERNAL_PATH_UNSUPPORTED);
}

Common::Error SnapshotVolume::CreateBlockDevice(int& major, int& minor) {
  major = 0;
  minor = 0;
  return Common::Error(COMMON_LOCATION, SnapshotError::kBlockDevice,
                       TEXT_FDISK_ERROR_SNAPSHOT_BLOCK_DEVICE_UNSUPPORTED);
}

Common::Error SnapshotVolume::CollectExt2Bitmap(const Ext2Parameters&) {
  return Common::Error(COMMON_LOCATION, SnapshotError::kExt2Bitmap,
                       TEXT_FDISK_ERROR_SNAPSHOT_EXT2_BITMAP_UNSUPPORTED);
}

}  // namespace Fdisk
