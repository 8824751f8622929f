// The FAT12, FAT16 and FAT32 processors over a volume made of the input
// (fuzz/file_system.h): detection, the control structures, the used-block
// bitmap; with option bit 4 instead the incremental hash and the chunks of a
// deduplicating image, every chunk's read areas and length; with option bit
// 5 a resize onto another disk, to FAT12/16 or FAT32, read back and checked.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/file_system.h"
#include "fuzz/resize_onto.h"
#include "resizer/fat/fat16_processor.h"

namespace {

constexpr unsigned long long kChunkClusters = 4;

void ReadVolumeOrChunks(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  if ((options & 16) == 0) {
    Fuzz::ReadVolume(processor, options, volumeSectors);
    return;
  }
  auto& fat = dynamic_cast<resizer::FATProcessor&>(processor);
  const unsigned long long chunkBytes = kChunkClusters * fat.GetBlockSectors() * fat.GetSectorSize();
  fat.SetHybridBackupChunkSize(chunkBytes);
  resizer::Bitmap hashed, unchanged, metadata, unused;
  resizer::AlignedBuffer digests;
  fat.GetIncrementalHash(hashed, digests, unchanged);
  fat.GetFSMetaBitmap(metadata);
  std::unique_ptr<resizer::ChunkEnumerator> chunks(fat.GetChunkEnumerator(unused));
  std::vector<resizer::ChunkEnumerator::Area> areas(kChunkClusters);
  std::vector<unsigned char> buffer(chunkBytes);
  const unsigned long long sectorSize = fat.GetSectorSize();
  unsigned long long previous = 0, count = 0;
  do {
    const unsigned long long key = chunks->GetKey();
    FUZZ_CHECK(count == 0 || key > previous);
    FUZZ_CHECK(key < volumeSectors);
    const unsigned int n = chunks->GetReadAreas(areas.data());
    FUZZ_CHECK(n <= kChunkClusters);
    unsigned long long bytes = 0;
    for (unsigned int i = 0; i < n; ++i) {
      FUZZ_CHECK(areas[i].sector < volumeSectors && areas[i].count <= volumeSectors - areas[i].sector);
      bytes += areas[i].count * sectorSize;
    }
    FUZZ_CHECK(bytes <= chunkBytes);
    FUZZ_CHECK(chunks->PostProcess(buffer.data()) <= chunkBytes);
    previous = key;
    ++count;
  } while (chunks->NextChunk() && count <= volumeSectors);
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("%llu chunks\n", count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableFAT16();
  EnableFAT32();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size != 0 && (data[0] & Fuzz::kResize) != 0) return Fuzz::RunResizeOnto(data, size, {12, 13});
  return Fuzz::RunFileSystem(data, size, {12, 13}, ReadVolumeOrChunks);
}
