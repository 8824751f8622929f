#pragma once

// A member disk for composite-volume tests: passes transfers to another
// device, logs every call (kind, first sector, count) and fails the sectors
// or calls it is told to, through the faulty disk of fdisk_disks.h.
// Header-only.

#include <mutex>
#include <vector>

#include "testing/fdisk_disks.h"

namespace Testing {

class LoggedMemberDisk : public Fdisk::SimpleDisk {
 public:
  struct Call {
    Fdisk::DiskOp op;
    unsigned long long start;
    unsigned long long count;
    bool operator==(const Call&) const = default;
  };

  explicit LoggedMemberDisk(Fdisk::SimpleDisk* inner) : m_faulty(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back({op, start, count});
    }
    return m_faulty.IoOp(op, start, buffer, count);
  }

  FaultyDisk& Faults() { return m_faulty; }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

 private:
  FaultyDisk m_faulty;
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
};

}  // namespace Testing
