// The Linux swap, HPFS and GFS2 processors over a volume made of the input
// (fuzz/file_system.h): detection, the header page and the boot sector and
// superblock. Swap keeps its header page alone, so its bitmap is one bit;
// HPFS and GFS2 refuse at the control structures.

#include "fuzz/file_system.h"
#include "resizer/simple/simple_processors.h"

namespace {

void ReadSmallVolume(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  processor.ReadControlStructures((options & 4) != 0 ? 1 : 0, nullptr);
  FUZZ_CHECK(static_cast<int>(processor.FSType()) == 15);
  resizer::Bitmap used;
  processor.GetBitmap(used);
  FUZZ_CHECK(used.Count() == 1 && used.Get(0));
  FUZZ_CHECK(processor.GetFSSectors() <= volumeSectors);
  FUZZ_CHECK(processor.GetBlockCount() >= 2);
  PartitionParameters saved;
  processor.SaveInformation(saved);
  FUZZ_CHECK(saved.BadBlockCount < saved.BlockCount && saved.FreeBlockCount != 0);
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("type 15, %llu pages\n", saved.BlockCount);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableLINUXSWAP();
  EnableHPFS();
  EnableGFS2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {15, 11, 16}, ReadSmallVolume);
}
