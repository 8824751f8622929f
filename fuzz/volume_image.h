#pragma once

// The input of the file-system targets as a volume: mostly zeros, with the
// input's pieces of bytes laid where a file system keeps its structures, so
// that a small input stands for a volume of megabytes.
//
//   byte 0: bit 0 set: 4096-byte sectors, else 512-byte sectors
//   bytes 1-2: the volume size in KiB, little-endian (at least one sector,
//              rounded down to whole sectors)
//   then pieces until the input ends, each:
//     2 bytes: the gap before the piece in 16-byte units, counted from the
//              end of the piece before (from 0 for the first)
//     2 bytes: the piece's length in bytes
//     the piece's bytes (what lies past the volume's end is dropped)
//
// fuzz/make-seeds turns an image made by mkfs into this form.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fdisk/ver2c/snapshot_volume.h"
#include "fuzz/fuzz.h"
#include "testing/fdisk_disks.h"

namespace Fuzz {


// The volume's bytes. The buffer is kept from input to input, and only the
// pieces of the last input are zeroed again: zeroing megabytes for every
// input would cost more than the reader itself.
class VolumeImage {
 public:
  void Make(Input& in) {
    for (const auto& [at, length] : m_pieces) std::memset(m_bytes.data() + at, 0, length);
    m_pieces.clear();
    sectorSize = (in.Byte() & 1) != 0 ? 4096 : 512;
    const unsigned long long kib = in.Word();
    sectors = std::max<unsigned long long>(kib * 1024 / sectorSize, 1);
    size = static_cast<std::size_t>(sectors * sectorSize);
    if (m_bytes.size() < size) m_bytes.resize(size, 0);
    std::size_t at = 0;
    while (in.Left() >= 4) {
      at += 16 * static_cast<std::size_t>(in.Word());
      const std::size_t length = in.Word();
      const std::string piece = in.Take(length);
      if (at >= size) continue;
      const std::size_t kept = std::min(piece.size(), size - at);
      std::memcpy(m_bytes.data() + at, piece.data(), kept);
      m_pieces.emplace_back(at, kept);
      at += piece.size();
    }
  }
  unsigned char* Data() { return m_bytes.data(); }
  const unsigned char* Data() const { return m_bytes.data(); }
  // Where the input's pieces lie (offset, length), on the volume.
  const std::vector<std::pair<std::size_t, std::size_t>>& Pieces() const { return m_pieces; }
  // Whether the bytes [at, at + n) lie in one piece: only there may a target
  // change the volume, as only the pieces are zeroed for the next input.
  bool Covers(std::size_t at, std::size_t n) const {
    for (const auto& [start, length] : m_pieces)
      if (at >= start && n <= length && at - start <= length - n) return true;
    return false;
  }

  unsigned int sectorSize = 512;
  unsigned long long sectors = 0;
  std::size_t size = 0;

 private:
  std::vector<unsigned char> m_bytes;
  std::vector<std::pair<std::size_t, std::size_t>> m_pieces;
};

// The volume as a snapshot of it: read-only; a read into no buffer (which
// only passes sectors through the snapshot) reads nothing; the snapshot's
// control words and bitmaps are taken and kept nowhere.
// The volume of a driver target's input, whose first byte is an option the
// target does not read; one image serves input after input.
inline VolumeImage& VolumeAfterOptionByte(const std::uint8_t* data, std::size_t size) {
  static VolumeImage image;
  Input in(data, size);
  static_cast<void>(in.Byte());
  image.Make(in);
  return image;
}

// The driver a mount function answered, its reference taken; null, said
// under FUZZ_SHOW, when the probe refused the volume.
template <class Driver, class Handler>
Driver* MountedDriver(Handler* handler) {
  if (handler == nullptr) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("refused\n");
    return nullptr;
  }
  auto* driver = static_cast<Driver*>(handler);
  driver->AddRef();
  return driver;
}

class VolumeSnapshot : public Fdisk::SnapshotVolume {
 public:
  explicit VolumeSnapshot(VolumeImage& image) : m_image(image) {
    m_sectorSize = image.sectorSize;
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, image.sectors, Testing::FdiskGeometry{});
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, 0x102801, "the snapshot is read-only");
    if (start > m_image.sectors || count > m_image.sectors - start)
      return Common::Error(COMMON_LOCATION, 0x102801, "outside the volume");
    if (buffer != nullptr) std::memcpy(buffer, m_image.Data() + start * m_sectorSize, count * m_sectorSize);
    return Common::Error();
  }
  Common::Error Control(unsigned int) override { return {}; }
  Common::Error SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return {}; }
  Common::Error GetNextSector(SnapshotVolume*& volume, unsigned long long& sector) override {
    volume = nullptr;
    sector = ~0ull;
    return {};
  }
  Common::Error GetWriteCounter(unsigned long long& counter) const override {
    counter = 0;
    return {};
  }
  bool IsFullyLocked() const override { return false; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return m_sectorSize; }
  unsigned long MaxSharedMemory() const override { return 0; }
  Common::Error AllocateSharedMemory(void*&, unsigned long) override {
    return Common::Error(COMMON_LOCATION, 0x102801, "no shared memory");
  }
  Common::Error GetOpenFiles(unsigned long long*& ids, unsigned int& count) override {
    ids = nullptr;
    count = 0;
    return {};
  }
  Common::Error GetOpenFileNames(unsigned short*& names) override {
    names = nullptr;
    return {};
  }

 private:
  VolumeImage& m_image;
};

}  // namespace Fuzz
