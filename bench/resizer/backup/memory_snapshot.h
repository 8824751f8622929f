#pragma once

// What the image-builder benchmarks read from and write to: disk-like
// content, a snapshot over bytes in memory, read synchronously, and an
// output that takes everything.

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fdisk/ver2c/snapshot_volume.h"
#include "file/file.h"

namespace BenchBackup {

// `bytes` (whole 4 KiB blocks) as a disk holds them: block by block, by one
// fixed random sequence, zeros (a quarter), `text` repeated (a quarter) or
// random bytes.
inline std::vector<unsigned char> DiskLikeContent(std::size_t bytes, const std::string& text) {
  std::vector<unsigned char> d(bytes);
  std::mt19937_64 rng(7);
  for (std::size_t block = 0; block < d.size() / 4096; ++block) {
    unsigned char* p = d.data() + block * 4096;
    switch (rng() % 4) {
      case 0:
        break;  // zeros
      case 1:
        for (int i = 0; i < 4096; ++i) p[i] = static_cast<unsigned char>(text[i % text.size()]);
        break;
      default:
        for (int i = 0; i < 4096; i += 8) {
          const unsigned long long v = rng();
          std::memcpy(p + i, &v, 8);
        }
    }
  }
  return d;
}

// `content` (whole sectors) must outlive the snapshot.
class MemorySnapshot : public Fdisk::SnapshotVolume {
 public:
  explicit MemorySnapshot(const std::vector<unsigned char>& content) : m_content(content) {
    m_sectorSize = 512;
    m_maxAbsSector = content.size() / 512 - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long start, void* buffer, unsigned long long count) override {
    if (buffer != nullptr) std::memcpy(buffer, m_content.data() + start * 512, count * 512);
    return {};
  }
  Common::Error Control(unsigned int) override { return {}; }
  Common::Error SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return {}; }
  Common::Error GetNextSector(SnapshotVolume*& volume, unsigned long long&) override {
    volume = nullptr;
    return {};
  }
  Common::Error GetWriteCounter(unsigned long long& counter) const override {
    counter = 0;
    return {};
  }
  bool IsFullyLocked() const override { return false; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 8; }
  unsigned long MaxSharedMemory() const override { return 0; }
  Common::Error AllocateSharedMemory(void*&, unsigned long) override { return {}; }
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
  const std::vector<unsigned char>& m_content;
};

class NullFile : public o_file {
 public:
  void Write(const void*, unsigned long size, unsigned long& done) override { done = size; }
};

}  // namespace BenchBackup
