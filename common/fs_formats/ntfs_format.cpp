#include "common/fs_formats/ntfs_format.h"

#include <cstring>

#include "common/int_math.h"

namespace resizer {

namespace ntfs_format_cpp { namespace {

constexpr char kNTFSOemId[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};

// The checked update-sequence geometry of a record, or false.
bool UsaGeometry(const unsigned char* record, std::uint32_t minimumOffset, std::uint32_t bytes,
                 std::uint32_t& offset, std::uint32_t& strides) {
  if (bytes < kNTFSStride || bytes % kNTFSStride != 0) return false;
  strides = bytes / kNTFSStride;
  offset = Common::LoadLE16(record + 4);
  const std::uint32_t count = Common::LoadLE16(record + 6);
  if (count != strides + 1) return false;
  if (offset < minimumOffset) return false;
  // The array (number and one word per stride) must end before the first
  // stride's own last word.
  if (static_cast<std::uint64_t>(offset) + 2ull * strides > kNTFSStride - 4) return false;
  return true;
}

} }  // namespace ntfs_format_cpp

std::uint32_t DecodeSectorsCountOf(signed char code, std::uint32_t sectorsPerCluster, std::uint32_t sectorSize) {
  std::uint64_t sectors = 0;
  if (code >= 0) {
    sectors = static_cast<std::uint64_t>(code) * sectorsPerCluster;
  } else if (code >= -31 && sectorSize != 0) {
    const std::uint64_t bytes = 1ull << -code;
    if (bytes % sectorSize == 0) sectors = bytes / sectorSize;
  }
  return ValidBlockSize(static_cast<std::uint32_t>(sectors)) && sectors <= 128 ? static_cast<std::uint32_t>(sectors)
                                                                               : 0;
}

signed char EncodeSectorsCountOf(std::uint32_t sectors, std::uint32_t sectorsPerCluster, std::uint32_t sectorSize) {
  // A count of 128 clusters or more does not fit the signed byte: it is
  // written as a byte size instead.
  if (sectors < sectorsPerCluster || sectors / sectorsPerCluster > 127)
    return static_cast<signed char>(-static_cast<int>(Common::FloorLog2(static_cast<std::uint64_t>(sectors) * sectorSize)));
  return static_cast<signed char>(sectors / sectorsPerCluster);
}

bool ValidBootSector(const NTFSBootSector& boot, std::uint32_t sectorSize) {
  if (boot.signature.Get() != 0xAA55) return false;
  if (std::memcmp(boot.oemId, ntfs_format_cpp::kNTFSOemId, sizeof ntfs_format_cpp::kNTFSOemId) != 0) return false;
  if (sectorSize < 512 || boot.bytesPerSector.Get() != sectorSize) return false;
  if (!ValidBlockSize(boot.sectorsPerCluster)) return false;
  const std::uint64_t mft = boot.mftLcn.Get();
  const std::uint64_t mirror = boot.mftMirrLcn.Get();
  if (mft == 0 || mirror == 0 || mft == mirror) return false;
  return DecodeSectorsCountOf(boot.recordSizeCode, boot.sectorsPerCluster, sectorSize) != 0 &&
         DecodeSectorsCountOf(boot.indexSizeCode, boot.sectorsPerCluster, sectorSize) != 0;
}

bool UnpatchRecord(unsigned char* record, std::uint32_t minimumOffset, std::uint32_t bytes) {
  std::uint32_t offset = 0;
  std::uint32_t strides = 0;
  if (!ntfs_format_cpp::UsaGeometry(record, minimumOffset, bytes, offset, strides)) return false;
  const std::uint16_t number = Common::LoadLE16(record + offset);
  if (number == 0) return false;
  for (std::uint32_t i = 0; i < strides; ++i)
    if (Common::LoadLE16(record + (i + 1) * kNTFSStride - 2) != number) return false;
  for (std::uint32_t i = 0; i < strides; ++i)
    std::memcpy(record + (i + 1) * kNTFSStride - 2, record + offset + 2 * (i + 1), 2);
  return true;
}

bool UnpatchRecord(NTFSStructHeader& record, std::uint32_t minimumOffset, std::uint32_t bytes) {
  return UnpatchRecord(reinterpret_cast<unsigned char*>(&record), minimumOffset, bytes);
}

bool PatchRecord(unsigned char* record, std::uint32_t bytes) {
  std::uint32_t offset = 0;
  std::uint32_t strides = 0;
  if (!ntfs_format_cpp::UsaGeometry(record, 0, bytes, offset, strides)) return false;
  std::uint16_t number = Common::LoadLE16(record + offset);
  // 0 is never used: it would pass for unprotected zeros.
  number = number == 0xFFFF ? 1 : static_cast<std::uint16_t>(number + 1);
  Common::StoreLE16(record + offset, number);
  for (std::uint32_t i = 0; i < strides; ++i) {
    unsigned char* last = record + (i + 1) * kNTFSStride - 2;
    std::memcpy(record + offset + 2 * (i + 1), last, 2);
    Common::StoreLE16(last, number);
  }
  return true;
}

bool PatchRecord(NTFSStructHeader& record, std::uint32_t bytes) {
  return PatchRecord(reinterpret_cast<unsigned char*>(&record), bytes);
}

bool CheckAttributeHeader(const NTFSAttrHeader& attr) {
  const std::uint64_t length = attr.attrLength.Get();
  std::uint64_t header = 0;
  std::uint64_t dataOffset = 0;
  if (attr.nonResident == 0) {
    const auto& res = reinterpret_cast<const NTFSResidentAttr&>(attr);
    header = kResidentHeaderSize;
    dataOffset = res.valueOffset.Get();
    if (dataOffset < header || dataOffset > length) return false;
    if (length - dataOffset < res.valueLength.Get()) return false;
  } else {
    const auto& non = reinterpret_cast<const NTFSNonresAttr&>(attr);
    if (length < kNonresHeaderSize) return false;
    if (non.startVcn.Get() > non.lastVcn.Get()) return false;
    header = kNonresHeaderSize;
    if (non.startVcn.Get() == 0) {
      if (non.allocatedSize.Get() < non.initializedSize.Get()) return false;
      if ((attr.attrFlags.Get() & kAttrFlagCompressedSize) != 0) {
        if (length < kNonresCompressedHeaderSize) return false;
        if (non.allocatedSize.Get() < non.compressedSize.Get()) return false;
        header = kNonresCompressedHeaderSize;
      }
    }
    dataOffset = non.runsOffset.Get();
    // At least the terminating byte of the mapping pairs.
    if (dataOffset < header || dataOffset >= length) return false;
  }
  if (attr.nameLength != 0) {
    const std::uint64_t nameOffset = attr.nameOffset.Get();
    if (nameOffset < header || nameOffset + 2ull * attr.nameLength > dataOffset) return false;
  }
  return true;
}

bool NameIs(const void* name, std::uint32_t length, const void* other, std::uint32_t otherLength) {
  if (length != otherLength) return false;
  const auto* a = static_cast<const unsigned char*>(name);
  const auto* b = static_cast<const unsigned char*>(other);
  for (std::uint32_t i = 0; i < length; ++i) {
    unsigned int x = Common::LoadLE16(a + 2 * i);
    unsigned int y = Common::LoadLE16(b + 2 * i);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::int64_t DecodeRunNumber(const unsigned char* bytes, unsigned int size) {
  std::uint64_t value = Common::LoadLE(bytes, size);
  if (size < 8 && (bytes[size - 1] & 0x80) != 0) value |= ~0ull << (8 * size);
  return static_cast<std::int64_t>(value);
}

unsigned int EncodeRunNumber(unsigned char* out, std::uint64_t value) {
  Common::StoreLE64(out, value);
  const auto signedValue = static_cast<std::int64_t>(value);
  for (unsigned int i = 1; i <= 6; ++i) {
    const std::int64_t high = signedValue >> (8 * i - 1);
    if (high == 0 || high == -1) return i;
  }
  return 8;
}

}  // namespace resizer
