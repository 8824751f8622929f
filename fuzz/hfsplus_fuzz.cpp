// The HFS+ and HFSX processors over a volume made of the input
// (fuzz/file_system.h): detection, the volume header's checks, the fast read
// of the B-tree headers and maps, the volume name from the catalog's root,
// and the used-block bitmap from the allocation file and its overflow
// records. With option bit 2 clear an HFSX volume's hot-file tree is walked
// too. With option bit 3 set the full read walks every fork of the metadata
// and the catalog instead (bit 7: leaving the swap files out), and the
// saved information is taken back by a fresh processor. A journaled volume
// is read through its journal's virtual replay.

#include <string>

#include "fuzz/file_system.h"
#include "fuzz/hfsplus_volume_errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace {

void ReadHfs(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  auto& hfs = dynamic_cast<resizer::HFSPlusProcessor&>(processor);
  const bool full = (options & 8) != 0;
  processor.SetExcludePagefiles(full && (options & 0x80) != 0);
  processor.ReadControlStructures(full ? 0 : 1, nullptr);
  if (!full && (options & 4) == 0) hfs.ProcessMetadataZone();
  if (full) {
    FUZZ_CHECK(hfs.controlStructuresRead);
    FUZZ_CHECK(hfs.catalogRecordKeys.empty() && hfs.catalogThreadKeys.empty() && hfs.hardLinkRefs.empty());
    FUZZ_CHECK(hfs.usedBlocks.Count() == processor.GetBlockCount());
    PartitionParameters saved;
    processor.SaveInformation(saved);
    resizer::HFSPlusProcessor loaded;
    loaded.LoadInformation(saved);
    FUZZ_CHECK(loaded.UserBlocks() == hfs.UserBlocks() && loaded.hfsFileCount == hfs.hfsFileCount);
  }
  resizer::Bitmap used;
  processor.GetBitmap(used);
  const unsigned long long blockSectors = processor.GetBlockSectors();
  FUZZ_CHECK(used.Count() == processor.GetBlockCount());
  FUZZ_CHECK(blockSectors != 0 && used.Count() <= volumeSectors / blockSectors);
  FUZZ_CHECK(hfs.FreeBlocks() <= used.Count());
  FUZZ_CHECK(hfs.Label()[255] == 0);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("type %d, %llu blocks of %llu sectors, %llu free\n", static_cast<int>(processor.FSType()),
                processor.GetBlockCount(), blockSectors, hfs.FreeBlocks());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableHFSPLUS();
  EnableHFSX();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {7, 8}, ReadHfs, Fuzz::IsHfsVolumeError, true);
}
