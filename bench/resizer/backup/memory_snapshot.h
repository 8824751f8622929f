#pragma once

// What the image-builder benchmarks read from and write to: a snapshot over
// bytes in memory, read synchronously, and an output that takes everything.

#include <cstring>
#include <vector>

#include "fdisk/ver2c/snapshot_volume.h"
#include "file/file.h"

namespace BenchBackup {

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
