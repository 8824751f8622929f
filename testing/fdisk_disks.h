#pragma once

// Sector devices for tests of the disk layers: a disk in memory, a disk over
// a sparse image file (which the real partitioning tools can work on), and a
// decorator that fails a chosen sector or call.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"

namespace Testing {

// Geometry of a test disk: sectors per track and highest head; the highest
// cylinder follows from the size.
struct FdiskGeometry {
  unsigned char sectorsPerTrack = 63;
  unsigned char highestHead = 254;
};

// Fills the three values of every sector device from a sector count.
void FdiskSetShape(Fdisk::Locus& locus, unsigned long long& maxAbsSector, unsigned long long sectors,
                   const FdiskGeometry& geometry);

class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(unsigned long long sectors, unsigned int sectorSize = 512, FdiskGeometry geometry = {});

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

  unsigned char* Sector(unsigned long long n) { return m_data.data() + n * m_sectorSize; }
  std::vector<unsigned char>& Data() { return m_data; }
  // Counts of calls that reached the device.
  unsigned int Reads() const { return m_reads; }
  unsigned int Writes() const { return m_writes; }
  // A device that lies about its sector size (for the engine's checks).
  void OverrideSectorSize(unsigned int size) { m_sectorSize = size; }

 private:
  std::vector<unsigned char> m_data;
  // Counted from the readers' threads when the engine reads ahead.
  std::atomic<unsigned int> m_reads = 0;
  std::atomic<unsigned int> m_writes = 0;
};

// A sparse image file of `sectors` sectors (created, or resized to fit).
class FileDisk : public Fdisk::SimpleDisk {
 public:
  FileDisk(const std::string& path, unsigned long long sectors, unsigned int sectorSize = 512,
           FdiskGeometry geometry = {});
  // Opens an existing image; its size sets the sector count.
  static std::unique_ptr<FileDisk> Open(const std::string& path, unsigned int sectorSize = 512,
                                        FdiskGeometry geometry = {});
  ~FileDisk() override;
  FileDisk(const FileDisk&) = delete;
  FileDisk& operator=(const FileDisk&) = delete;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  const std::string& Path() const { return m_path; }

 private:
  FileDisk() = default;

  std::string m_path;
  int m_fd = -1;
};

// Passes everything to another device, except what it is told to fail.
class FaultyDisk : public Fdisk::SimpleDisk {
 public:
  explicit FaultyDisk(Fdisk::SimpleDisk* inner);

  // Fails every transfer of kind `op` (0: any kind) that touches `sector`.
  void FailSector(unsigned long long sector, int op = 0);
  // Fails the n-th call (counted from 1) and only that one.
  void FailCall(unsigned int n);
  // Fails every call from now on.
  void FailAll(bool fail = true) { m_failAll = fail; }
  // Forgets every fault it was told.
  void ClearFaults() {
    m_badSectors.clear();
    m_failCall = 0;
    m_failAll = false;
  }
  unsigned int Calls() const { return m_calls; }

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

 private:
  struct BadSector {
    unsigned long long sector;
    int op;
  };
  Fdisk::SimpleDisk* m_inner;
  std::vector<BadSector> m_badSectors;
  unsigned int m_failCall = 0;
  std::atomic<unsigned int> m_calls = 0;
  std::atomic<bool> m_failAll = false;
};

// The error the doubles answer for a refused transfer: code 0x102801.
Common::Error FdiskInjectedError();

}  // namespace Testing
