// The FAT12, FAT16 and FAT32 processors over a volume made of the input
// (fuzz/file_system.h): detection, the control structures, the used-block
// bitmap.

#include "fuzz/file_system.h"
#include "resizer/fat/fat16_processor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableFAT16();
  EnableFAT32();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {12, 13});
}
