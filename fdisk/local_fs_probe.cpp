#include "fdisk/local_fs_probe.h"

#include "fdisk/ver2c/simple_disk.h"
#include "linex/dsk_supp/fs_probe.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/parameters.h"
#include "resizer/reiser4/reiser4_processor.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/simple/simple_processors.h"
#include "resizer/xfs/xfs_processor.h"

#include <mutex>

namespace Fdisk {

namespace local_fs_probe_cpp { namespace {

int Detect(SimpleDisk& disk) {
  PartitionParameters parameters;
  parameters.Disk = &disk;
  parameters.SectorSize = disk.GetSectorSize();
  parameters.FirstSector = 0;
  parameters.Size = disk.GetMaxAbsSector() + 1;
  parameters.FSType = static_cast<fs_type>(-1);
  parameters.CandidateTypes = ~0u;  // every enabled type may answer
  const Common::Error error = parameters.DetectFileSystem();
  // A file system recognised with features its processor cannot work with
  // (a current mkfs.ext4's, say) still has its name.
  const int type = static_cast<int>(parameters.FSType);
  const bool recognised = error.GetCode() == resizer::UnsupportedFSVersion::kCode && type > 0;
  if (error.Failed() && !recognised) return -1;
  return type;
}

} }  // namespace local_fs_probe_cpp

void InstallLocalFileSystemProbe() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The order in which detection tries them.
    EnableREISER4();
    EnableREISERFS();
    EnableJFS();
    EnableEXT4FS();
    EnableEXT3FS();
    EnableEXT2FS();
    EnableHFSPLUS();
    EnableXFS();
    EnableNTFS();
    EnableHPFS();
    EnableFAT16();
    EnableFAT32();
    EnableHFSX();
    EnableLINUXSWAP();
    EnableGFS2();
    EnableNONE();
    dsk_supp::SetFileSystemDetector(&local_fs_probe_cpp::Detect);
  });
}

}  // namespace Fdisk
