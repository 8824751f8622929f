// The NTFS processor over a volume made of the input (fuzz/file_system.h):
// detection, the control structures, the used-cluster bitmap, then the root
// directory's index walked entry by entry; with option bit 5 a resize onto
// another disk instead, read back and checked.

#include "fuzz/file_system.h"
#include "fuzz/resize_onto.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace {

using resizer::NTFSProcessor;

class Counter : public NTFSProcessor::IndexTraverser {
 public:
  void ProcessRecord(unsigned long long, const resizer::NTFSIndexRecord*) override { ++entries; }
  unsigned long long entries = 0;
};

void ReadNtfs(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  Fuzz::ReadVolume(processor, options, volumeSectors);
  auto& ntfs = dynamic_cast<NTFSProcessor&>(processor);
  NTFSProcessor::FileRecord root(ntfs);
  root.Load(resizer::kRecordRoot);
  if (!root.InUse()) return;
  NTFSProcessor::File directory(root);
  Counter counter;
  ntfs.TraverseIndex(directory, resizer::kNameI30, 4, counter);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableNTFS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != 0 && (data[0] & Fuzz::kResize) != 0) return Fuzz::RunResizeOnto(data, size, {10});
  return Fuzz::RunFileSystem(data, size, {10}, ReadNtfs);
}
