// The group placement and descriptor checksum shared by the processors and
// the ext driver.

#include "common/fs_formats/ext_layout.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "common/endian.h"

namespace resizer {

namespace ext_layout_cpp { namespace {

constexpr std::array<unsigned short, 256> MakeCrc16Table() {
  std::array<unsigned short, 256> table{};
  for (unsigned int i = 0; i < 256; ++i) {
    unsigned int crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    table[i] = static_cast<unsigned short>(crc);
  }
  return table;
}

constexpr std::array<unsigned short, 256> kCrc16Table = MakeCrc16Table();

bool IsPowerOf(unsigned int value, unsigned int base) {
  if (value == 0) return false;
  while (value % base == 0) value /= base;
  return value == 1;
}

} }  // namespace ext_layout_cpp

unsigned short Crc16Arc(unsigned short crc, const unsigned char* data, unsigned long long size) {
  for (unsigned long long i = 0; i < size; ++i)
    crc = static_cast<unsigned short>((crc >> 8) ^ ext_layout_cpp::kCrc16Table[(crc ^ data[i]) & 0xFF]);
  return crc;
}

bool ExtGroupHasSuperblock(bool sparseSuper, unsigned int group) {
  if (!sparseSuper || group <= 1) return true;
  return ext_layout_cpp::IsPowerOf(group, 3) || ext_layout_cpp::IsPowerOf(group, 5) || ext_layout_cpp::IsPowerOf(group, 7);
}

unsigned int ExtGroupSuperAndDescBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                        bool hasSuperblock) {
  const unsigned int sb = hasSuperblock ? 1 : 0;
  if (group < static_cast<unsigned long long>(descriptorsPerBlock) * descBlocks) return sb != 0 ? descBlocks + 1 : 0;
  return sb + ((group + 1) % descriptorsPerBlock < 3 ? 1 : 0);
}

unsigned int ExtGroupReservedGdtBlocks(unsigned int group, unsigned int descriptorsPerBlock, unsigned int descBlocks,
                                       bool hasSuperblock, unsigned int reservedGdtBlocks) {
  if (group < static_cast<unsigned long long>(descriptorsPerBlock) * descBlocks && hasSuperblock)
    return reservedGdtBlocks;
  return 0;
}

unsigned short ExtGroupDescriptorChecksum(const unsigned char* uuid, unsigned int group,
                                          const extfs::ext2_group_desc& desc, unsigned int descSize, bool is64Bit) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&desc);
  unsigned short crc = Crc16Arc(0xFFFF, uuid, 16);
  unsigned char number[4];
  Common::StoreLE32(number, group);
  crc = Crc16Arc(crc, number, sizeof number);
  crc = Crc16Arc(crc, bytes, offsetof(extfs::ext2_group_desc, bg_checksum));
  if (is64Bit && descSize > extfs::kGroupDescSize32)
    crc = Crc16Arc(crc, bytes + extfs::kGroupDescSize32, descSize - extfs::kGroupDescSize32);
  return crc;
}

bool CheckExtentHeader(const extfs::ext4_extent_header& header, unsigned int room, ExtentHeaderReason& reason) {
  const unsigned int magic = header.eh_magic.get();
  const unsigned int entries = header.eh_entries.get();
  const unsigned int max = header.eh_max.get();
  if (magic != extfs::kExtentMagic) {
    std::snprintf(reason, sizeof reason, "extent header magic 0x%04x", magic);
  } else if (entries > max) {
    std::snprintf(reason, sizeof reason, "extent header entries %u past its maximum %u", entries, max);
  } else if (12ull * max + 12 > room) {
    std::snprintf(reason, sizeof reason, "extent header maximum %u past the node's %u bytes", max, room);
  } else {
    reason[0] = 0;
    return true;
  }
  return false;
}

}  // namespace resizer
