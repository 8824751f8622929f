// The HFS+ and HFSX processors over a volume made of the input
// (fuzz/file_system.h): detection, the volume header's checks, the fast read
// of the B-tree headers and maps, the volume name from the catalog's root,
// and the used-block bitmap from the allocation file and its overflow
// records. With option bit 2 clear an HFSX volume's hot-file tree is walked
// too.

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
  };
  const Common::WString text = e.GetText();
  const std::string narrow(text.begin(), text.end());
  for (const char* known : kTexts)
    if (narrow == known) return true;
  return false;
}

void ReadHfs(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  auto& hfs = dynamic_cast<resizer::HFSPlusProcessor&>(processor);
  processor.ReadControlStructures(1, nullptr);
  if ((options & 4) == 0) hfs.ProcessMetadataZone();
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
  return Fuzz::RunFileSystem(data, size, {7, 8}, ReadHfs, IsHfsVolumeError);
}
