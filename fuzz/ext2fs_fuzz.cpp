// The ext2, ext3 and ext4 processors over a volume made of the input
// (fuzz/file_system.h): detection, the control structures, the used-block
// bitmap. With option bit 4 (and the full check, no snapshot) the checked
// volume is planned as a resize onto its own layout instead: every owned
// block and every inode in use keeps its number, and no extent tree needs
// rebuilding. The superblock's and descriptors' checksums are made to hold
// first (fuzz/ext_checksums.h) unless option bit 7 is set.

#include <memory>

#include "fuzz/ext_checksums.h"
#include "fuzz/file_system.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace {

resizer::Ext2fsProcessor* NewOfType(fs_type type) {
  if (type == FsType::kExt4) return new resizer::Ext4fsProcessor();
  if (type == FsType::kExt3) return new resizer::Ext3fsProcessor();
  return new resizer::Ext2fsProcessor();
}

void ReadOrPlan(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  if ((options & 0x1C) != 0x10) {
    Fuzz::ReadVolume(processor, options, volumeSectors);
    return;
  }
  auto& src = dynamic_cast<resizer::Ext2fsProcessor&>(processor);
  src.ReadControlStructures(0, nullptr);
  src.FreeInodeBlocks(0, src.BadBlockCount(), false);
  src.FreeInodeBlocks(6, ~0ull, false);
  src.RemoveMetadataFromOwned();
  std::unique_ptr<resizer::Ext2fsProcessor> dst(NewOfType(src.FSType()));
  dst->SetPlacement(src.GetDisk(), src.GetSectorSize(), src.GetFirstSector(), src.GetPartitionSectors(), nullptr,
                    nullptr, nullptr, nullptr);
  dst->ReadSuperblock();
  dst->ReadControlStructures(1, nullptr);
  src.BuildResizePlan(*dst);
  for (unsigned long long b = 1; b < src.GetBlockCount(); ++b)
    if (src.OwnedData().Get(b) || src.Rewrite().Get(b)) FUZZ_CHECK(src.RemapBlock(b) == b);
  for (unsigned int i = 0; i < src.InodeCount(); ++i)
    if (src.InodeInUse().Get(i)) FUZZ_CHECK(src.RemapInode(i) == i);
  src.FindFragmentedInodes();
  if (auto* ext4 = dynamic_cast<resizer::Ext4fsProcessor*>(&src)) FUZZ_CHECK(ext4->FragmentedInodes().empty());
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("planned onto itself\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {4, 5, 6}, ReadOrPlan, Fuzz::IsVolumeError, false, Fuzz::FixExtChecksums);
}
