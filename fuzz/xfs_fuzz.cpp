// The XFS processor over a volume made of the input (fuzz/file_system.h):
// the superblock and the log's last record, the groups' free-space headers,
// free lists and trees, the used-block bitmap. The version-5 CRCs are made
// to hold first (fuzz/xfs_checksums.h) unless option bit 7 is set.

#include "fuzz/file_system.h"
#include "fuzz/xfs_checksums.h"
#include "resizer/xfs/xfs_processor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableXFS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {9}, Fuzz::ReadVolume, Fuzz::IsVolumeError, false, Fuzz::FixXfsChecksums);
}
