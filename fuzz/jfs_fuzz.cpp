// The JFS processor over a volume made of the input (fuzz/file_system.h):
// detection, the fast or full reading of the inode map, the inode scan and
// the block map, the used-block bitmap, and the saved information. The
// bitmap also covers the fsck area and the log after the aggregate. With
// option bits 4-6 the checked volume is resized instead, onto another disk
// or over itself (fuzz/volume_resize.h).

#include <string>

#include "fuzz/file_system.h"
#include "resizer/jfs/fs_jfs.h"

namespace {

// The internal errors by which the processor's checks report a damaged
// volume; any other internal error is a fault.
bool IsJfsVolumeError(const Common::Error& e) {
  if (Fuzz::IsVolumeError(e)) return true;
  if (e.GetCode() != resizer::kInternalError) return false;
  static const char* const kTexts[] = {
      "Internal error: invalid sector size in JFS superblock",
      "Internal error: invalid block size in JFS superblock",
      "Internal error: invalid alloc-group size in JFS superblock",
      "Internal error: invalid journal or fsck position",
      "Internal error: corrupt second copy of inode map",
      "Internal error: BlockBitmap formed by check differs from original",
      "Internal error: invalid bitmap inode",
      "Internal error: corrupt symlink found",
      "Internal error: corrupt dtree root in GetDtreeLevel",
      "Internal error: invalid dir entry",
      "Internal error: Log replay: corrupt block map",
      "Internal error: Log replay: corrupt inode map",
      "Internal error: Log replay: invalid log record",
      "Internal error: Log replay: log wrapped",
      "Internal error: Log replay: block number out of range",
      "Internal error: Log replay: incorrect nxd",
      "Internal error: Log replay: invalid new replay_info",
      "Internal error: Log replay: invalid offset in dtree root",
  };
  const Common::WString text = e.GetText();
  const std::string narrow(text.begin(), text.end());
  for (const char* known : kTexts)
    if (narrow == known) return true;
  return false;
}

void ReadJfs(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  auto& jfs = dynamic_cast<resizer::JFSProcessor&>(processor);
  if ((options & 8) != 0) {
    processor.ReadControlStructuresSnapshot();
  } else {
    processor.ReadControlStructures((options & 4) != 0 ? 1 : 0, nullptr);
  }
  resizer::Bitmap used;
  processor.GetBitmap(used);
  const unsigned long long blockSectors = processor.GetBlockSectors();
  FUZZ_CHECK(used.Count() == jfs.BlockCount() + jfs.FsckLength() + jfs.LogLength());
  FUZZ_CHECK(blockSectors != 0 && used.Count() <= volumeSectors / blockSectors);
  FUZZ_CHECK(jfs.IsRead());
  // Every block the scan claimed lies inside the volume, and the log is
  // always among them.
  if (jfs.LogLength() != 0) FUZZ_CHECK(used.Get(jfs.LogAddress()));
  PartitionParameters saved;
  processor.SaveInformation(saved);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("type 3, %llu blocks of %llu sectors, %llu inodes\n", jfs.BlockCount(), blockSectors,
                jfs.InodeCount());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableJFS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {3}, ReadJfs, IsJfsVolumeError, true);
}
