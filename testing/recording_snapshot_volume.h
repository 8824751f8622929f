#pragma once

// A snapshot volume for tests that take snapshots of volumes: it reads from
// an inner device (or answers zeros), records every control word, takes the
// snapshot only on the word 2 (the bit of value 2), with a scripted result,
// and counts its own destruction. Header-only.

#include <cstring>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/snapshot_volume.h"

namespace Testing {

class RecordingSnapshotVolume : public Fdisk::SnapshotVolume {
 public:
  // What the tests read back after the volume is gone.
  struct Record {
    std::vector<unsigned int> controls;
    unsigned int destroyed = 0;
    unsigned int reads = 0;
  };

  // sectors of 512 bytes of zeros, or the inner device's sectors.
  RecordingSnapshotVolume(Record& record, unsigned long long sectors, Fdisk::SimpleDisk* inner = nullptr)
      : m_record(record), m_inner(inner) {
    m_sectorSize = inner ? inner->GetSectorSize() : 512;
    m_maxAbsSector = inner ? inner->GetMaxAbsSector() : sectors - 1;
  }
  ~RecordingSnapshotVolume() override { ++m_record.destroyed; }

  // The answer of the word that takes the snapshot (success by default).
  void ScriptTake(const Common::Error& result) { m_take = result; }
  void SetWriteCounter(unsigned long long counter) { m_writeCounter = counter; }

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                     unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, 0x102801, "a snapshot is read-only");
    ++m_record.reads;
    if (m_inner) return m_inner->IoOp(op, start, buffer, count);
    if (start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, 0x102801, "read past the snapshot");
    std::memset(buffer, 0, count * m_sectorSize);
    return Common::Error();
  }
  Common::Error Control(unsigned int word) override {
    m_record.controls.push_back(word);
    if (word == 2) return m_take;
    return Common::Error(COMMON_LOCATION, 0x102801, "control word not understood");
  }
  Common::Error SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return {}; }
  Common::Error GetNextSector(SnapshotVolume*&, unsigned long long&) override { return {}; }
  Common::Error GetWriteCounter(unsigned long long& counter) const override {
    counter = m_writeCounter;
    return {};
  }
  bool IsFullyLocked() const override { return false; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return m_sectorSize; }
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
  Record& m_record;
  Fdisk::SimpleDisk* m_inner;
  Common::Error m_take;
  unsigned long long m_writeCounter = 0;
};

}  // namespace Testing
