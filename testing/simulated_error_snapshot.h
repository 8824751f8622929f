#pragma once

// A host snapshot over an image file whose sectors pass through the
// system's own disk error simulation (Fdisk::ErrorSimulation):
// every transfer goes through a SimpleDiskErrorMapper over the image, so
// regions fail (aborted) or change the data (not aborted), at once, from the
// n-th transfer on, for the first n transfers, or at random. A simulated
// failure answers the host's own code (a file read or write error, as a
// host's storage would) and is what GetLastError reports afterwards.
//
// Needs the engine's objects (fdisk_ver2c): host tests that link the static
// libraries use it, not those that link only libkestrom.so.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fdisk/ver2c/error_simulation.h"
#include "file/file_error.h"
#include "host/image_snapshot.h"

namespace Testing {

class SimulatedErrorSnapshot : public Vantorell::Backup::ImageSnapshot {
 public:
  static std::unique_ptr<SimulatedErrorSnapshot> Open(const std::string& path, bool writable = false,
                                                      unsigned int sectorSize = 512) {
    std::unique_ptr<SimulatedErrorSnapshot> snapshot(new SimulatedErrorSnapshot());
    if (snapshot->OpenFile(path, writable, sectorSize).Failed()) return nullptr;
    snapshot->SetDiskName(path);
    snapshot->m_image = std::make_unique<Image>(snapshot.get());
    snapshot->m_mapper = std::make_unique<Fdisk::ErrorSimulation::SimpleDiskErrorMapper>(snapshot->m_image.get());
    return snapshot;
  }

  // The simulation's descriptions, built for this snapshot's sector size.
  using Description = std::unique_ptr<Fdisk::ErrorSimulation::ErrorDescription>;
  static Description Aborted() { return std::make_unique<Fdisk::ErrorSimulation::AbortedErrorDescription>(0); }
  Description NotAborted(Fdisk::ErrorSimulation::ErrorType type) const {
    return std::make_unique<Fdisk::ErrorSimulation::NotAbortedErrorDescription>(type, GetSectorSize());
  }
  Description Untouched() const { return NotAborted(Fdisk::ErrorSimulation::ErrorTypeNone); }
  // `second` from the n-th transfer over the region on, `first` before.
  static Description FromNth(int n, Description first, Description second) {
    return std::make_unique<Fdisk::ErrorSimulation::TwoComposeErrorDescription>(
        std::make_unique<Fdisk::ErrorSimulation::EachNthGenerator>(n), std::move(first), std::move(second));
  }
  // `second` for the first n transfers over the region, `first` after.
  static Description FirstN(int n, Description first, Description second) {
    return std::make_unique<Fdisk::ErrorSimulation::TwoComposeErrorDescription>(
        std::make_unique<Fdisk::ErrorSimulation::FirstNthGenerator>(n), std::move(first), std::move(second));
  }
  // The builder's own random descriptions (about every other transfer).
  Description AbortedRandom() const {
    return Fdisk::ErrorSimulation::ErrorBuilder(GetSectorSize()).GetAbortedErrorRandom(Fdisk::DiskOpRead, 0, 0, 0);
  }

  // Adds a region of the mapper (refused overlaps throw).
  void AddRegion(Fdisk::DiskOp op, unsigned long long start, unsigned long long count, Description description) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapper->AddRegion(op, start, count, std::move(description));
  }

  // The code a simulated failure answers: the file read or write error
  // unless set.
  void SetFailureCode(int code) { m_failureCode = code; }

  // Transfers that failed, as (first sector, count), in order.
  std::vector<std::pair<unsigned long long, unsigned long long>> Failures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
  }
  unsigned long long Transfers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_transfers;
  }

  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return ImageSnapshot::IoOp(op, sector, buffer, count);
    // The mapper and its generators keep state without locks:
    // one transfer at a time, whatever thread of the engine asks.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_transfers;
    m_innerCode = 0;
    const Common::Error error = m_mapper->IoOp(op, sector, buffer, count);
    if (error.IsSuccess()) return 0;
    m_failures.emplace_back(sector, count);
    if (m_innerCode != 0) return m_innerCode;  // the image itself failed
    const int code = m_failureCode != 0 ? m_failureCode
                                        : static_cast<int>(op == Fdisk::DiskOpWrite ? File::kWriteError
                                                                                    : File::kReadError);
    return Fail(code);
  }

 private:
  // The image as the mapper's inner sector device.
  class Image : public Fdisk::SimpleDisk {
   public:
    explicit Image(SimulatedErrorSnapshot* owner) : m_owner(owner) {
      m_sectorSize = owner->GetSectorSize();
      m_maxAbsSector = owner->GetMaxAbsSector();
      m_maxLocus = owner->GetMaxLocus();
    }
    Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
      const int code = m_owner->ImageSnapshot::IoOp(op, start, buffer, count);
      if (code == 0) return Common::Error();
      m_owner->m_innerCode = code;
      return Common::Error(COMMON_LOCATION, static_cast<unsigned int>(code));
    }

   private:
    SimulatedErrorSnapshot* m_owner;
  };

  SimulatedErrorSnapshot() = default;

  mutable std::mutex m_mutex;
  std::unique_ptr<Image> m_image;
  std::unique_ptr<Fdisk::ErrorSimulation::SimpleDiskErrorMapper> m_mapper;
  int m_failureCode = 0;
  int m_innerCode = 0;
  unsigned long long m_transfers = 0;
  std::vector<std::pair<unsigned long long, unsigned long long>> m_failures;
};

}  // namespace Testing
