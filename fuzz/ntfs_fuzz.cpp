// The NTFS processor over a volume made of the input (fuzz/file_system.h):
// detection, then what the processor reads today: the $MFT runlist and the
// mirror, the MFT bitmap, every record in use with its attribute list, and
// every directory index checked as a B-tree and walked.

#include "fuzz/file_system.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace {

using resizer::NTFSProcessor;

class Counter : public NTFSProcessor::IndexTraverser {
 public:
  void ProcessRecord(unsigned long long, const resizer::NTFSIndexRecord*) override { ++entries; }
  unsigned long long entries = 0;
};

void ReadNtfs(resizer::FSProcessor& processor, unsigned int, unsigned long long volumeSectors) {
  auto& ntfs = dynamic_cast<NTFSProcessor&>(processor);
  ntfs.MinimalReadControlStructures();
  FUZZ_CHECK(ntfs.ClusterCount() <= volumeSectors / ntfs.SectorsPerCluster() + 1);
  ntfs.LoadMFTBitmap();
  FUZZ_CHECK(ntfs.MftBitmap().Count() >= ntfs.MftRecordCount());
  for (unsigned long long r = 0; r < ntfs.MftRecordCount(); ++r) {
    if (!ntfs.MftBitmap().Get(r)) continue;
    NTFSProcessor::FileRecord base(ntfs);
    try {
      base.Load(r);
    } catch (const NTFSProcessor::NoFileRecordMagic&) {
      continue;
    }
    if (!base.InUse() || base.BaseRecord() != r) continue;
    NTFSProcessor::File file(base);
    NTFSProcessor::FileRecord* holder = nullptr;
    const resizer::NTFSAttrHeader* root = file.FindAttr(holder, resizer::kAttrIndexRoot, 0, resizer::kNameI30, 4);
    if (root == nullptr) continue;
    ntfs.CheckIndex(root, file);
    Counter counter;
    ntfs.TraverseIndex(file, resizer::kNameI30, 4, counter);
  }
  ntfs.CheckIndexNodes();
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("NTFS, %llu clusters, %llu records\n", ntfs.ClusterCount(), ntfs.MftRecordCount());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableNTFS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {10}, ReadNtfs);
}
