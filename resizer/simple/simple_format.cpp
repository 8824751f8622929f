#include "resizer/simple/simple_format.h"

#include <cstring>

#include "common/endian.h"

namespace resizer::simple {

SwapLayout ClassifySwapPage(const unsigned char* page) {
  const unsigned char* signature = page + kSwapSignatureOffset;
  if (std::memcmp(signature, kSwapSignature0, kSwapSignatureBytes) == 0) return SwapLayout::kVersion0;
  if (std::memcmp(signature, kSwapSignature1, kSwapSignatureBytes) == 0) return SwapLayout::kVersion1;
  return SwapLayout::kNone;
}

bool SwapHeader::DecodeFrom(const unsigned char* page, std::size_t bytes) {
  if (bytes < kSwapPageBytes) return false;
  const auto& raw = *reinterpret_cast<const RawSwapHeader*>(page + kSwapHeaderOffset);
  version = Common::LoadLE32(raw.version);
  lastPage = Common::LoadLE32(raw.lastPage);
  badPages = Common::LoadLE32(raw.badPages);
  std::memcpy(uuid, raw.uuid, sizeof uuid);
  std::memcpy(label, raw.label, sizeof label);
  return true;
}

bool SwapHeader::EncodeTo(unsigned char* page, std::size_t bytes) const {
  if (bytes < kSwapPageBytes) return false;
  auto& raw = *reinterpret_cast<RawSwapHeader*>(page + kSwapHeaderOffset);
  Common::StoreLE32(raw.version, version);
  Common::StoreLE32(raw.lastPage, lastPage);
  Common::StoreLE32(raw.badPages, badPages);
  std::memcpy(raw.uuid, uuid, sizeof uuid);
  std::memcpy(raw.label, label, sizeof label);
  std::memcpy(page + kSwapSignatureOffset, kSwapSignature1, kSwapSignatureBytes);
  return true;
}

std::uint32_t SwapBadPage(const unsigned char* page, unsigned int index) {
  return Common::LoadLE32(page + kSwapBadPageListOffset + 4ull * index);
}

void SetSwapBadPage(unsigned char* page, unsigned int index, std::uint32_t value) {
  Common::StoreLE32(page + kSwapBadPageListOffset + 4ull * index, value);
}

bool HpfsBootSector::DecodeFrom(const unsigned char* sector, std::size_t bytes) {
  if (bytes < 512) return false;
  const auto& raw = *reinterpret_cast<const RawHpfsBootSector*>(sector);
  totalSectors16 = Common::LoadLE16(raw.totalSectors16);
  totalSectors32 = Common::LoadLE32(raw.totalSectors32);
  serial = Common::LoadLE32(raw.serial);
  std::memcpy(label, raw.label, sizeof label);
  nameMatches = std::memcmp(raw.fileSystem, kHpfsName, sizeof raw.fileSystem) == 0;
  signatureMatches = Common::LoadLE16(sector + 510) == 0xAA55;
  return true;
}

bool HpfsSuperblock::DecodeFrom(const unsigned char* sector, std::size_t bytes) {
  if (bytes < sizeof(RawHpfsSuperblock)) return false;
  const auto& raw = *reinterpret_cast<const RawHpfsSuperblock*>(sector);
  magic = Common::LoadLE64(raw.magic);
  totalSectors = Common::LoadLE32(raw.totalSectors);
  badSectors = Common::LoadLE32(raw.badSectors);
  directoryBandSectors = Common::LoadLE32(raw.directoryBandSectors);
  directoryBandFirst = Common::LoadLE32(raw.directoryBandFirst);
  directoryBandLast = Common::LoadLE32(raw.directoryBandLast);
  return true;
}

}  // namespace resizer::simple
