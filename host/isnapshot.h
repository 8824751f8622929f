#pragma once

// The host's snapshot of one virtual disk: sector access to a consistent
// image of it. Implemented by the host; the library never creates, copies or
// deletes one. The order of the operations is the contract with the host.

#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace Vantorell::Backup {

class ISnapshot {
 public:
  // Never called by the library.
  virtual ~ISnapshot() = default;

  virtual unsigned int GetSectorSize() const = 0;
  virtual unsigned long long GetMaxAbsSector() const = 0;
  virtual const Fdisk::Locus& GetMaxLocus() const = 0;
  // The operations answering int give 0 on success, else an error code of
  // the Common::Error code space (as a rule a file error code).
  virtual int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                   unsigned long long count) = 0;
  virtual int Control(unsigned int code) = 0;
  virtual int SetBitmap(unsigned int kind, unsigned int blockSize, unsigned long long count,
                        const void* bitmap) = 0;
  virtual int GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) = 0;
  virtual int GetWriteCounter(unsigned long long& counter) const = 0;
  virtual bool IsFullyLocked() const = 0;
  virtual bool HonorsBitmap() const = 0;
  virtual unsigned int GetBlockSize() const = 0;
  virtual unsigned int MaxSharedMemory() const = 0;
  virtual int AllocateSharedMemory(void*& memory, unsigned long size) = 0;
  virtual int GetOpenFiles(unsigned long long*& ids, unsigned int& count) = 0;
  virtual int GetOpenFileNames(unsigned short*& names) = 0;
  // The host's last error code, 0 when none.
  virtual int GetLastError() = 0;
  // NUL-terminated name of the disk.
  virtual const char* GetDiskName() = 0;
};

}  // namespace Vantorell::Backup
