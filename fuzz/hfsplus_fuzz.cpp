// The HFS+ and HFSX processors over a volume made of the input
// (fuzz/file_system.h): detection, the volume header's checks, the fast read
// of the B-tree headers and maps, the volume name from the catalog's root,
// and the used-block bitmap from the allocation file and its overflow
// records. With option bit 2 clear an HFSX volume's hot-file tree is walked
// too. With option bit 3 set the full read walks every fork of the metadata
// and the catalog instead (bit 4: leaving the swap files out), and the
// saved information is taken back by a fresh processor. A journaled volume
// is read through its journal's virtual replay.

#include <string>

#include "fuzz/file_system.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace {

// The internal errors by which the processor's checks report a damaged
// volume; any other internal error is a fault.
bool IsHfsVolumeError(const Common::Error& e) {
  if (Fuzz::IsVolumeError(e)) return true;
  if (e.GetCode() != resizer::kInternalError) return false;
  static const char* const kTexts[] = {
      "Internal error: Extent is corrupted",
      "Internal error: Allocation file is corrupted",
      "Internal error: Extents overflow file is corrupted",
      "Internal error: BTree node descriptor is corrupted",
      "Internal error: BTree header is corrupted",
      "Internal error: BTree map is corrupted",
      "Internal error: Invalid node number",
      "Internal error: Invalid btree level",
      "Internal error: Invalid record offset",
      "Internal error: Invalid record key",
      "Internal error: Catalog file is corrupted",
      "Internal error: Special file of the volume is corrupted",
      "Internal error: Bitmap formed by check differs from original",
      "Internal error: Invalid fork type",
      "Internal error: Private directory is corrupted",
      "Internal error: Hardlink is corrupted",
      "Internal error: Invalid record",
      "Internal error: Journal info block is corrupted",
      "Internal error: Block is out of the volume",
      "Internal error: UTF-8 string is corrupted",
      "Internal error: Cannot exclude swap file",
      "Internal error: Pointer has NULL value",
      "Internal error: Journal on other device is not supported",
      "Internal error: Journal header is out of the volume",
      "Internal error: Journal size has invalid value",
      "Internal error: Journal header is corrupted",
      "Internal error: Journal buffer is corrupted",
      // What a resize's tree edits and special files find damaged beyond
      // what the check reads.
      "Internal error: BTree node content is corrupted",
      "Internal error: BTree metadata is corrupted",
      "Internal error: Invalid node kind",
      "Internal error: Attributes file is corrupted",
      "Internal error: Startup file is corrupted",
  };
  const Common::WString text = e.GetText();
  const std::string narrow(text.begin(), text.end());
  for (const char* known : kTexts)
    if (narrow == known) return true;
  return false;
}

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
  return Fuzz::RunFileSystem(data, size, {7, 8}, ReadHfs, IsHfsVolumeError, true);
}
