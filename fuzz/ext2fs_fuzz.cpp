// The ext2, ext3 and ext4 processors over a volume made of the input
// (fuzz/file_system.h): detection, the control structures, the used-block
// bitmap.

#include "fuzz/file_system.h"
#include "resizer/ext2fs/fs_ext2.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {4, 5, 6});
}
