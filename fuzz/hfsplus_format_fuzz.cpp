// The HFS+ and HFSX writers of a whole volume: Format over a geometry the
// input chooses, and the label change over a volume made of the input.
//
//   byte 0, bit 0: HFSX; bit 1: the label mode, else the format mode
// Format mode, then:
//   bytes 1-4: the volume size in KiB (little-endian, at most 64 GiB)
//   byte 5: the sector size, 512 << (value mod 4)
//   byte 6: sectors per block, 0 (the default) or 1 << (value mod 8)
// A new volume is refused only as too small or as an impossible geometry;
// one that is written passes the strict full read, its used blocks exactly
// those the header does not count free, its name "untitled".
// Label mode, then:
//   byte 1: the label's length in units less one (256 with bit 2 of byte 0)
//   byte 2: the first unit's low byte (the others count up from it)
//   the rest: the volume (fuzz/volume_image.h)
// The change is refused only with the volume's errors (a label longer than
// 255 units before any write); a volume relabelled reads back by the fast
// read with the new name, or with the volume's error.

#include <string>

#include "fuzz/file_system.h"
#include "fuzz/hfsplus_volume_errors.h"
#include "fuzz/volume_resize.h"
#include "resizer/bitmap_views.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace {

// The volume's errors; with FUZZ_SHOW set, any other one is printed.
bool IsHfsVolumeError(const Common::Error& e) {
  if (Fuzz::IsHfsVolumeError(e)) return true;
  if (std::getenv("FUZZ_SHOW") != nullptr) {
    const Common::WString text = e.GetText();
    std::printf("unexpected: %s\n", std::string(text.begin(), text.end()).c_str());
  }
  return false;
}

std::unique_ptr<resizer::HFSPlusProcessor> Make(bool hfsx) {
  if (hfsx) return std::make_unique<resizer::HFSXProcessor>();
  return std::make_unique<resizer::HFSPlusProcessor>();
}

void FormatMode(Fuzz::Input& in, bool hfsx) {
  const unsigned long long low = in.Word(), high = in.Word();
  const unsigned long long kib = std::min<unsigned long long>(low | high << 16, 64ull << 20);
  const unsigned int sectorSize = 512u << (in.Byte() % 4);
  const unsigned int spbCode = in.Byte();
  const unsigned long long sectors = kib * 1024 / sectorSize;
  if (sectors == 0) return;
  Fuzz::OverlayDisk disk(nullptr, 0, sectors, sectorSize);
  FormatParameters fp;
  fp.FS = static_cast<fs_type>(hfsx ? 8 : 7);
  fp.BlockSize = spbCode == 0 ? 0 : 1u << (spbCode % 8);
  {
    auto target = Make(hfsx);
    target->SetPlacement(&disk, sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    try {
      target->CalculateParameters(fp, nullptr);
      target->Format();
    } catch (const Common::Error& e) {
      const unsigned int code = e.GetCode();
      if (code != resizer::ResizeImpossible::kCode && code != resizer::FormatImpossible::kCode) {
        const Common::WString text = e.GetText();
        std::fprintf(stderr, "format error 0x%x: %s\n", code, std::string(text.begin(), text.end()).c_str());
        FUZZ_CHECK(false);
      }
      if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("format refused: 0x%x\n", code);
      // Every refusal comes before the first write.
      FUZZ_CHECK(disk.Writes() == 0);
      return;
    }
  }
  auto read = Make(hfsx);
  read->SetPlacement(&disk, sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    read->ReadSuperblock();
    read->ReadControlStructures(0, nullptr);
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    std::fprintf(stderr, "a new volume of %llu sectors of %u fails the strict read: %s\n", sectors, sectorSize,
                 std::string(text.begin(), text.end()).c_str());
    FUZZ_CHECK(false);
  }
  resizer::Bitmap used;
  read->GetBitmap(used);
  FUZZ_CHECK(used.Count() == read->GetBlockCount());
  FUZZ_CHECK(resizer::SimpleCount(used, 0, used.Count()) == read->GetBlockCount() - read->FreeBlocks());
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("formatted: %llu blocks of %u sectors, %llu free\n", read->GetBlockCount(), read->GetBlockSectors(),
                read->FreeBlocks());
  const char* untitled = "untitled";
  for (unsigned int i = 0; i < 9; ++i) FUZZ_CHECK(read->Label()[i] == static_cast<unsigned char>(untitled[i]));
}

void LabelMode(Fuzz::Input& in, unsigned int options) {
  const bool hfsx = (options & 1) != 0;
  const unsigned int units = in.Byte() + 1u + ((options & 4) != 0 ? 1u : 0u);
  const unsigned int first = in.Byte();
  FormatParameters fp;
  fp.SetVolumeLabel = true;
  for (unsigned int i = 0; i < std::min(units, 256u); ++i)
    fp.VolumeLabel[i] = static_cast<unsigned short>(0x20 + (first + i) % 0x5E);
  static Fuzz::VolumeImage image;
  image.Make(in);
  Fuzz::OverlayDisk disk(&image, 0, image.sectors, image.sectorSize);
  auto p = Make(hfsx);
  p->SetPlacement(&disk, image.sectorSize, 0, image.sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    p->ReadSuperblock();
  } catch (const Common::Error& e) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("not a volume: 0x%x\n", e.GetCode());
    FUZZ_CHECK(IsHfsVolumeError(e));
    return;
  }
  try {
    p->SetVolumeLabel(fp);
  } catch (const Common::Error& e) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("label refused: 0x%x\n", e.GetCode());
    if (e.GetCode() == resizer::UnableToSetVolumeLabel::kCode) {
      FUZZ_CHECK(units > 255 && disk.Writes() == 0);
      return;
    }
    if (!IsHfsVolumeError(e)) {
      const Common::WString text = e.GetText();
      std::fprintf(stderr, "label error 0x%x: %s\n", e.GetCode(), std::string(text.begin(), text.end()).c_str());
      FUZZ_CHECK(false);
    }
    return;
  }
  FUZZ_CHECK(units <= 255);
  auto again = Make(hfsx);
  again->SetPlacement(&disk, image.sectorSize, 0, image.sectors, nullptr, nullptr, nullptr, nullptr);
  try {
    again->ReadSuperblock();
    again->ReadControlStructures(1, nullptr);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsHfsVolumeError(e));
    return;
  }
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("relabelled: %u units\n", units);
  for (unsigned int i = 0; i < units; ++i) FUZZ_CHECK(again->Label()[i] == fp.VolumeLabel[i]);
  FUZZ_CHECK(again->Label()[units] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned int options = in.Byte();
  resizer::NewHandler scope;
  if ((options & 2) != 0)
    LabelMode(in, options);
  else
    FormatMode(in, (options & 1) != 0);
  return 0;
}
