#pragma once

// What the file-system targets share: a family of processors detected on a
// volume made of the input (fuzz/volume_image.h), seen as a snapshot of it,
// then its control structures read and its used-block bitmap taken. Any
// volume gives a processor or an error of the imaging core that says what
// is wrong with it; never a read outside the volume (the internal error), an
// allocation the volume cannot justify, or a bitmap that is not the volume's.
//
// Input: an option byte, then the volume.
//   bits 0-1: the stated type, the family's first, second or third (3: none,
//             the candidates alone decide)
//   bit 2: the fast reading of the control structures (else the full check)
//   bit 3: the snapshot path (ReadControlStructuresSnapshot, GetBitmapSnapshot)
//   bits 4-6 (targets that resize): a resize in place of the reading
//             (fuzz/volume_resize.h, whose bytes follow the option byte)
//   bit 7 (targets with a checksum fix-up): the checksums stay as they are
//
// With FUZZ_SHOW set in the environment, each input's outcome is printed
// (fuzz/make-seeds checks so that every seed opens).

#include <initializer_list>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "fuzz/volume_resize.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"
#include "resizer/parameters.h"

namespace Fuzz {

// An error that tells what is wrong with the volume: the imaging core's own,
// but not its internal error nor a failed allocation.
inline bool IsVolumeError(const Common::Error& e) {
  const unsigned int code = e.GetCode();
  return code >> 16 == 7 && code != 0x70001 && code != resizer::NotEnoughMemory::kCode;
}

// The control structures and the used-block bitmap, read the way the
// options say.
inline void ReadVolume(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors) {
  if ((options & 8) != 0) {
    processor.ReadControlStructuresSnapshot();
  } else {
    processor.ReadControlStructures((options & 4) != 0 ? 1 : 0, nullptr);
  }
  resizer::Bitmap used;
  if ((options & 8) != 0) {
    processor.GetBitmapSnapshot(used);
  } else {
    processor.GetBitmap(used);
  }
  // One bit per block, and the blocks lie on the volume.
  const unsigned long long blocks = processor.GetBlockCount();
  const unsigned long long blockSectors = processor.GetBlockSectors();
  FUZZ_CHECK(used.Count() == blocks);
  FUZZ_CHECK(blockSectors != 0 && blocks <= volumeSectors / blockSectors + 1);
  resizer::NumberArray bounds;
  processor.GetMetadata(bounds);
  PartitionParameters saved;
  processor.SaveInformation(saved);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("type %d, %llu blocks of %llu sectors\n", static_cast<int>(processor.FSType()), blocks, blockSectors);
}

using VolumeReader = void (*)(resizer::FSProcessor& processor, unsigned int options, unsigned long long volumeSectors);
// Whether an error is one the volume may cause (IsVolumeError, or a
// processor's own list of the internal errors its checks raise).
using VolumeErrorTest = bool (*)(const Common::Error& e);

// Makes a volume's checksums hold again after mutation.
using VolumeFixup = void (*)(VolumeImage& image);

// Detects a processor of `family` (fs_type values, in order) on the volume
// and reads it with `read`; with `resizes`, option bits 4-6 ask for a
// resize of the volume instead. A `fixup` runs over the volume first unless
// option bit 7 is set (which keeps the checksums as the input has them).
inline int RunFileSystem(const std::uint8_t* data, std::size_t size, std::initializer_list<int> family,
                         VolumeReader read = ReadVolume, VolumeErrorTest accepted = IsVolumeError,
                         bool resizes = false, VolumeFixup fixup = nullptr) {
  Input in(data, size);
  const unsigned int options = in.Byte();
  const ResizeRequest resize = resizes ? TakeResizeRequest(options, in) : ResizeRequest{};
  static VolumeImage image;
  image.Make(in);
  if (fixup != nullptr && (options & 0x80) == 0) fixup(image);
  VolumeSnapshot snapshot(image);

  PartitionParameters partition;
  partition.Disk = &snapshot;
  partition.SectorSize = image.sectorSize;
  partition.FirstSector = 0;
  partition.Size = image.sectors;
  const unsigned int stated = options & 3;
  partition.FSType = static_cast<fs_type>(stated < family.size() ? family.begin()[stated] : 0);
  for (int type : family) partition.CandidateTypes |= 1u << type;
  if (resize.mode != ResizeMode::kNone) {
    ResizeVolume(image, resize, partition.FSType, static_cast<fs_type>(family.begin()[0]), family, accepted);
    return 0;
  }

  try {
    std::unique_ptr<resizer::FSProcessor> processor(resizer::DetectSourceFSProcessor(0, partition));
    read(*processor, options, image.sectors);
  } catch (const Common::Error& e) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("refused: 0x%x\n", e.GetCode());
    if (!accepted(e)) {
      const Common::WString text = e.GetText();
      std::fprintf(stderr, "error 0x%x: %s\n", e.GetCode(), std::string(text.begin(), text.end()).c_str());
      FUZZ_CHECK(accepted(e));
    }
  }
  return 0;
}

}  // namespace Fuzz
