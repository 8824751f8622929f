#include "fdisk/ver2c/ldm/private_area.h"

#include <cstring>

#include "common/endian.h"
#include "common/int_math.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

std::uint16_t LdmHeaderChecksum(const unsigned char* sector) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kLdmSectorSize; ++i)
    if (i != 0x0A && i != 0x0B) sum += sector[i];
  return static_cast<std::uint16_t>(sum);
}

void LdmStoreHeaderChecksum(unsigned char* sector) {
  Common::StoreBE16(sector + 0x0A, LdmHeaderChecksum(sector));
}

std::string LdmFieldText(const unsigned char* field, std::size_t width) {
  std::size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

void LdmStoreFieldText(unsigned char* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

bool LdmSector::HasMagic(const char* magic, std::size_t length) const {
  return std::memcmp(m_bytes.data(), magic, length) == 0;
}

void LdmSector::SetMagic(const char* magic, std::size_t length) { std::memcpy(m_bytes.data(), magic, length); }

std::uint64_t LdmSector::Load(std::size_t offset, std::size_t width) const {
  return Common::LoadBE(m_bytes.data() + offset, static_cast<unsigned int>(width));
}

void LdmSector::Store(std::size_t offset, std::size_t width, std::uint64_t v) {
  Common::StoreBE(m_bytes.data() + offset, static_cast<unsigned int>(width), v);
}

void LdmPrivhead::Stamp(std::uint64_t timeStamp, std::uint64_t sequence) {
  SetTimeStamp(timeStamp);
  SetSequenceNumber(sequence);
  StoreChecksum();
}

LdmTocRegion LdmTocBlock::Region(unsigned int index) const {
  LdmTocRegion region;
  if (index >= kRegions) return region;
  const std::size_t at = kRegionOffset + index * kRegionSize;
  region.name = LdmFieldText(m_bytes.data() + at, kRegionNameWidth);
  region.start = Load(at + 10, 8);
  region.size = Load(at + 18, 8);
  return region;
}

void LdmTocBlock::SetRegion(unsigned int index, const LdmTocRegion& region) {
  if (index >= kRegions) return;
  const std::size_t at = kRegionOffset + index * kRegionSize;
  LdmStoreFieldText(m_bytes.data() + at, kRegionNameWidth, region.name);
  Store(at + 10, 8, region.start);
  Store(at + 18, 8, region.size);
}

void LdmTocBlock::SetRegionWords(unsigned int index, std::uint16_t first, std::uint16_t second) {
  if (index >= kRegions) return;
  const std::size_t at = kRegionOffset + index * kRegionSize;
  Store(at + 26, 2, first);
  Store(at + 28, 2, second);
}

void LdmTocBlock::Stamp(std::uint64_t sequence) {
  SetSequenceNumber(sequence);
  StoreChecksum();
}

void LdmLogSector::Clear(std::uint64_t commitId) {
  Reset();
  SetState(3);
  SetCommitIdBefore(commitId - 1);
  SetCommitId(commitId);
}

void LdmLogSector::Reset() {
  std::memset(m_bytes.data() + 0x004, 0, 0x00C);
  std::memset(m_bytes.data() + 0x018, 0, kLdmSectorSize - 0x018);
}

std::uint64_t LdmPrivheadCopySector(bool gpt, std::uint64_t privateStart, std::uint64_t privateLength,
                                    std::uint64_t firstCopy, std::uint64_t secondCopy, unsigned int index) {
  if (!gpt && index > 1) return 6;
  std::uint64_t relative = 0;
  if (gpt) {
    if (privateLength < 192) return 0;
    relative = index == 1 ? privateLength - 1 : privateLength - 192;
  } else {
    relative = index == 0 ? firstCopy : secondCopy;
  }
  if (relative >= privateLength || privateStart > UINT64_MAX - relative) return 0;
  return privateStart + relative;
}

Common::Error LdmCheckDatabaseLayout(const LdmDatabaseLayout& l) {
  const char* fault = nullptr;
  if (l.slotSize != LdmVmdb::kSlotSize || l.firstSlotOffset != LdmVmdb::kFirstSlotOffset)
    fault = "slot size or first slot offset";
  else if (l.config.size == 0 || l.config.size > UINT64_MAX / 4 || l.slotCount > l.config.size * 4)
    fault = "slot count";
  else if (!Common::RangeInside(l.config.start, l.config.size, l.privateLength) || !Common::RangeInside(l.log.start, l.log.size, l.privateLength))
    fault = "region outside the private area";
  else if (!Common::RangeInside(l.privateStart, l.privateLength, l.diskSectors) || !Common::RangeInside(l.publicStart, l.publicLength, l.diskSectors))
    fault = "area outside the disk";
  if (fault == nullptr) return Common::Error();
  LdmLogFast("Database layout rejected: %s", fault);
  return MakeError(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted);
}

}  // namespace Fdisk
