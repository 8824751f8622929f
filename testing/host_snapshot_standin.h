#pragma once

// What the host tests add to the host's image snapshot: a chosen sector that
// fails with a chosen code (reported by GetLastError, as a real host does),
// a scripted answer of GetNextSector, an open-file list and a count of reads
// that a cancel holder can watch. Header-only: host tests link only
// libkestrom.so.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/backup_info.h"
#include "host/image_snapshot.h"

namespace Testing {

class StandInSnapshot : public Vantorell::Backup::ImageSnapshot {
 public:
  static std::unique_ptr<StandInSnapshot> Open(const std::string& path, bool writable = false,
                                               unsigned int sectorSize = 512) {
    std::unique_ptr<StandInSnapshot> snapshot(new StandInSnapshot());
    if (snapshot->OpenFile(path, writable, sectorSize).Failed()) snapshot.reset();
    return snapshot;
  }

  // Reads (or, with writes, writes) touching `sector` fail with `code`.
  void FailSector(unsigned long long sector, int code, bool writes = false) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failSector = sector;
    m_failCode = code;
    m_failWrites = writes;
  }
  void SetNextSector(Fdisk::SnapshotVolume* volume, unsigned long long sector, int code = 0) {
    m_nextVolume = volume;
    m_nextSector = sector;
    m_nextCode = code;
  }
  void SetOpenFiles(std::vector<unsigned long long> ids) { m_openFiles = std::move(ids); }
  // The geometry the host reports in place of the image's usual one.
  void SetMaxLocus(const Fdisk::Locus& locus) {
    m_locus = locus;
    m_ownLocus = true;
  }
  const Fdisk::Locus& GetMaxLocus() const override { return m_ownLocus ? m_locus : ImageSnapshot::GetMaxLocus(); }
  // Called after every read with the number of reads so far (under no lock
  // of the snapshot's).
  void OnRead(std::function<void(unsigned long long)> hook) { m_onRead = std::move(hook); }
  unsigned long long Reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
  }

  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    unsigned long long reads = 0;
    int fail = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (op == Fdisk::DiskOpRead) reads = ++m_reads;
      const Fdisk::DiskOp failing = m_failWrites ? Fdisk::DiskOpWrite : Fdisk::DiskOpRead;
      if (m_failCode != 0 && op == failing && m_failSector >= sector && m_failSector - sector < count)
        fail = m_failCode;
    }
    const int result = fail != 0 ? Fail(fail) : ImageSnapshot::IoOp(op, sector, buffer, count);
    if (reads != 0 && m_onRead) m_onRead(reads);
    return result;
  }
  int GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) override {
    volume = m_nextVolume;
    sector = m_nextSector;
    return m_nextCode;
  }
  int GetOpenFiles(unsigned long long*& ids, unsigned int& count) override {
    ids = m_openFiles.empty() ? nullptr : m_openFiles.data();
    count = static_cast<unsigned int>(m_openFiles.size());
    return 0;
  }

 private:
  StandInSnapshot() = default;

  mutable std::mutex m_mutex;
  unsigned long long m_reads = 0;
  unsigned long long m_failSector = 0;
  int m_failCode = 0;
  bool m_failWrites = false;
  Fdisk::SnapshotVolume* m_nextVolume = nullptr;
  unsigned long long m_nextSector = 0;
  int m_nextCode = 0;
  std::vector<unsigned long long> m_openFiles;
  Fdisk::Locus m_locus;
  bool m_ownLocus = false;
  std::function<void(unsigned long long)> m_onRead;
};

}  // namespace Testing
