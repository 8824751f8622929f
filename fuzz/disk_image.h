#pragma once

// The input of the partition-table targets as a small disk: its first bytes
// choose the sector size and the sector count, a 16-bit length says how many
// of the remaining bytes lie at the start of the disk, and the rest ends at
// the disk's last byte (where the backup GPT lives). Everything between
// stays zero.
//
//   byte 0: bit 7 set: 4096-byte sectors, 8 + 2 * (bits 0-6) sectors;
//           otherwise 512-byte sectors, 64 + 16 * (bits 0-6) sectors
//           (about 1 MiB at most either way, so that runs stay fast)
//   bytes 1-2: head length, little-endian
//   then the head, then the tail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/endian.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/simple_disk.h"
#include "fuzz/fuzz.h"
#include "testing/fdisk_disks.h"

namespace Fuzz {

struct DiskImage {
  unsigned int sectorSize = 512;
  unsigned long long sectors = 0;
  std::vector<unsigned char> bytes;
};

// Fills `image` (whose buffer is reused from run to run: fresh megabytes
// for every input cost more in page faults than the reader itself).
inline void MakeDiskImage(Input& in, DiskImage& image) {
  const unsigned shape = in.Byte();
  if (shape & 0x80) {
    image.sectorSize = 4096;
    image.sectors = 8 + 2ull * (shape & 0x7F);
  } else {
    image.sectorSize = 512;
    image.sectors = 64 + 16ull * (shape & 0x7F);
  }
  image.bytes.assign(static_cast<std::size_t>(image.sectors * image.sectorSize), 0);
  const std::size_t headLength = in.Word();
  const std::string head = in.Take(std::min(headLength, image.bytes.size()));
  std::memcpy(image.bytes.data(), head.data(), head.size());
  std::string tail = in.Rest();
  const std::size_t room = image.bytes.size() - head.size();
  if (tail.size() > room) tail.erase(0, tail.size() - room);
  std::memcpy(image.bytes.data() + image.bytes.size() - tail.size(), tail.data(), tail.size());
}

constexpr std::uint32_t kGptHeaderBytes = 92;
constexpr std::size_t kGptHeaderCrcOffset = 16;

// Makes the CRCs of the GPT header at `lba` hold (and its array's, where
// the array lies on the disk), when the sector has the signature and a
// header size that fits it: a mutated header almost never keeps its CRC.
inline void SealGptChecksums(DiskImage& image, unsigned long long lba) {
  unsigned char* h = image.bytes.data() + lba * image.sectorSize;
  if (std::memcmp(h, "EFI PART", 8) != 0) return;
  const std::uint32_t headerSize = Common::LoadLE32(h + 12);
  if (headerSize < kGptHeaderBytes || headerSize > image.sectorSize) return;
  const unsigned long long arrayLba = Common::LoadLE64(h + 72);
  const unsigned long long arrayBytes =
      static_cast<unsigned long long>(Common::LoadLE32(h + 80)) * Common::LoadLE32(h + 84);
  const unsigned long long diskBytes = image.bytes.size();
  if (arrayLba < image.sectors && arrayBytes <= diskBytes - arrayLba * image.sectorSize)
    Common::StoreLE32(h + 88, Common::Crc32(image.bytes.data() + arrayLba * image.sectorSize,
                                            static_cast<std::size_t>(arrayBytes)));
  Common::StoreLE32(h + kGptHeaderCrcOffset, 0);
  Common::StoreLE32(h + kGptHeaderCrcOffset, Common::Crc32(h, headerSize));
}

// A sector device over a buffer the caller keeps (and reuses).
class BufferDisk : public Fdisk::SimpleDisk {
 public:
  BufferDisk(std::vector<unsigned char>& bytes, unsigned int sectorSize) : m_bytes(bytes) {
    m_sectorSize = sectorSize;
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, bytes.size() / sectorSize, Testing::FdiskGeometry{});
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    const unsigned long long sectors = m_bytes.size() / m_sectorSize;
    if (start > sectors || count > sectors - start)
      return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kIoOpOverrun, "outside the disk");
    unsigned char* at = m_bytes.data() + start * m_sectorSize;
    if (op == Fdisk::DiskOpWrite) {
      std::memcpy(at, buffer, count * m_sectorSize);
    } else {
      std::memcpy(buffer, at, count * m_sectorSize);
    }
    return Common::Error();
  }
  unsigned char* Sector(unsigned long long n) { return m_bytes.data() + n * m_sectorSize; }

 private:
  std::vector<unsigned char>& m_bytes;
};

}  // namespace Fuzz
