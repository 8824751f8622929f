// The ReiserFS processor over a volume made of the input
// (fuzz/file_system.h): detection, the journal replayed in memory, the
// used-block bitmap and the full tree check, then the journaled blocks and
// the replay disk read back through every journaled block. With option bits
// 4-6 the checked volume is resized instead, onto another disk or over
// itself (fuzz/volume_resize.h).

#include <memory>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "fuzz/file_system.h"
#include "resizer/journal_replay_disk.h"
#include "resizer/reiserfs/fs_reis.h"

namespace {

void ReadReiser(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  Fuzz::ReadVolume(processor, options, volumeSectors);
  resizer::NumberArray journaled;
  processor.GetJournaledBlocks(journaled);
  std::unique_ptr<JournalReplayDisk> replay(processor.VirtualJournalReplay());
  if (replay == nullptr) {
    FUZZ_CHECK(journaled.Count() == 0);
    return;
  }
  const unsigned int blockSectors = processor.GetBlockSectors();
  std::vector<unsigned char> block(static_cast<std::size_t>(blockSectors) * processor.GetSectorSize());
  for (unsigned long long i = 0; i < journaled.Count() && i < 64; ++i) {
    const unsigned long long b = journaled.Get(i);
    FUZZ_CHECK(b < processor.GetBlockCount());
    (void)replay->IoOp(Fdisk::DiskOpRead, b * blockSectors, block.data(), blockSectors);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableREISERFS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {2}, ReadReiser, Fuzz::IsVolumeError, true);
}
