#pragma once

// A snapshot volume for tests that take snapshots of volumes: it reads from
// an inner device (or answers zeros), records every control word, takes the
// snapshot only on the word 2 (the bit of value 2), with a scripted result,
// and counts its own destruction. For the image writers it also records
// SetBitmap calls and release reads (reads without buffer) in one ordered
// event list, scripts GetNextSector answers, combining, failures of chosen
// calls, and can complete reads asynchronously on a helper thread.
// Header-only.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async_operation.h"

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
    // In call order: "control 0x11", "bitmap F B count all|bits",
    // "release first count".
    std::vector<std::string> events;
    std::vector<std::vector<unsigned char>> bitmaps;  // the bits of each SetBitmap (empty: all)
    std::vector<std::pair<unsigned long long, unsigned long long>> releases;
    unsigned int asyncReads = 0;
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
  // Every control word other than 2 succeeds (default: "not understood").
  void AcceptAllControls() { m_acceptAll = true; }
  void FailControl(unsigned int word, const Common::Error& error) { m_controlFailures[word] = error; }
  void FailSetBitmap(const Common::Error& error) { m_bitmapFailure = error; }
  void FailGetNextSector(const Common::Error& error) { m_nextFailure = error; }
  // Reads that touch [first, first + count) fail (also when retried).
  void FailReads(unsigned long long first, unsigned long long count, const Common::Error& error) {
    m_failFirst = first;
    m_failCount = count;
    m_readFailure = error;
  }
  void SetFullyLocked(bool on) { m_fullyLocked = on; }
  // Sectors per block when read sector by sector (default: the sector size).
  void SetBlockSize(unsigned int sectors) {
    m_blockSize = sectors;
    m_blockSizeSet = true;
  }
  // Asked before the reader's own order: read `sector` of `volume` next.
  void ScriptNextSector(Fdisk::SnapshotVolume* volume, unsigned long long sector) {
    m_next.emplace_back(volume, sector);
  }
  // Snapshots with one key are made adjacent; CombineWith says yes to the
  // volumes allowed here.
  void SetCombineKey(const void* key) { m_combineKey = key; }
  void AllowCombine(Fdisk::SnapshotVolume* other) { m_combinable.push_back(other); }
  // Reads are started on a helper thread and completed there.
  void EnableAsyncReads(bool on) { m_async = on; }
  // Each asynchronous read lands this long after it started: a reader that
  // uses the data before waiting sees the bytes that were there before.
  void DelayAsyncReads(unsigned int milliseconds) { m_asyncDelay = milliseconds; }

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                     unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) return Common::Error(COMMON_LOCATION, 0x102801, "a snapshot is read-only");
    if (buffer == nullptr) {
      m_record.releases.emplace_back(start, count);
      m_record.events.push_back("release " + std::to_string(start) + " " + std::to_string(count));
      return Common::Error();
    }
    ++m_record.reads;
    return DoRead(start, buffer, count);
  }
  Common::AsyncOperation* AsyncIoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) override {
    if (!m_async || op != Fdisk::DiskOpRead || buffer == nullptr) return nullptr;
    ++m_record.reads;
    ++m_record.asyncReads;
    return new AsyncRead(*this, start, buffer, count);
  }
  Common::Error Control(unsigned int word) override {
    m_record.controls.push_back(word);
    char text[32];
    std::snprintf(text, sizeof text, "control 0x%x", word);
    m_record.events.push_back(text);
    auto failure = m_controlFailures.find(word);
    if (failure != m_controlFailures.end()) return failure->second;
    if (word == 2) return m_take;
    if (m_acceptAll) return Common::Error();
    return Common::Error(COMMON_LOCATION, 0x102801, "control word not understood");
  }
  Common::Error SetBitmap(unsigned int first, unsigned int blockSize, unsigned long long count,
                          const void* bits) override {
    m_record.events.push_back("bitmap " + std::to_string(first) + " " + std::to_string(blockSize) + " " +
                              std::to_string(count) + (bits != nullptr ? " bits" : " all"));
    if (bits != nullptr) {
      const auto* b = static_cast<const unsigned char*>(bits);
      m_record.bitmaps.emplace_back(b, b + (count + 7) / 8);
    } else {
      m_record.bitmaps.emplace_back();
    }
    return m_bitmapFailure;
  }
  Common::Error GetNextSector(SnapshotVolume*& volume, unsigned long long& sector) override {
    volume = nullptr;
    sector = 0;
    if (m_nextFailure.Failed()) return m_nextFailure;
    if (!m_next.empty()) {
      volume = m_next.front().first;
      sector = m_next.front().second;
      m_next.pop_front();
    }
    return {};
  }
  const void* CanCombineWith() const override { return m_combineKey != nullptr ? m_combineKey : this; }
  unsigned int CombineWith(SnapshotVolume* other) override {
    for (SnapshotVolume* allowed : m_combinable)
      if (allowed == other) return 1;
    return 0;
  }
  Common::Error GetWriteCounter(unsigned long long& counter) const override {
    counter = m_writeCounter;
    return {};
  }
  bool IsFullyLocked() const override { return m_fullyLocked; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return m_blockSizeSet ? m_blockSize : m_sectorSize; }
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
  class AsyncRead : public Common::AsyncOperation {
   public:
    AsyncRead(RecordingSnapshotVolume& owner, unsigned long long start, void* buffer, unsigned long long count)
        : m_owner(owner), m_start(start), m_buffer(buffer), m_count(count) {}
    ~AsyncRead() override {
      if (m_thread.joinable()) m_thread.join();
    }
    Common::Error Execute() override { return m_owner.DoRead(m_start, m_buffer, m_count); }
    Common::Error Start(resizer::AsyncController*) override {
      m_thread = std::thread([this] {
        if (m_owner.m_asyncDelay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_owner.m_asyncDelay));
        m_result = m_owner.DoRead(m_start, m_buffer, m_count);
        m_done = true;
      });
      return {};
    }
    Common::Error Wait() override {
      if (m_thread.joinable()) m_thread.join();
      return m_result;
    }
    bool IsDone() override { return m_done; }

   private:
    RecordingSnapshotVolume& m_owner;
    unsigned long long m_start;
    void* m_buffer;
    unsigned long long m_count;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    Common::Error m_result;
  };

  Common::Error DoRead(unsigned long long start, void* buffer, unsigned long long count) {
    if (m_readFailure.Failed() && start < m_failFirst + m_failCount && m_failFirst < start + count)
      return m_readFailure;
    if (m_inner) return m_inner->IoOp(Fdisk::DiskOpRead, start, buffer, count);
    if (start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, 0x102801, "read past the snapshot");
    std::memset(buffer, 0, count * m_sectorSize);
    return Common::Error();
  }

  Record& m_record;
  Fdisk::SimpleDisk* m_inner;
  Common::Error m_take;
  unsigned long long m_writeCounter = 0;
  bool m_acceptAll = false;
  std::map<unsigned int, Common::Error> m_controlFailures;
  Common::Error m_bitmapFailure;
  Common::Error m_nextFailure;
  Common::Error m_readFailure;
  unsigned long long m_failFirst = 0;
  unsigned long long m_failCount = 0;
  bool m_fullyLocked = false;
  unsigned int m_blockSize = 0;
  bool m_blockSizeSet = false;
  std::deque<std::pair<Fdisk::SnapshotVolume*, unsigned long long>> m_next;
  const void* m_combineKey = nullptr;
  std::vector<Fdisk::SnapshotVolume*> m_combinable;
  bool m_async = false;
  unsigned int m_asyncDelay = 0;
};

}  // namespace Testing
