#pragma once

// The snapshot of a volume, read as a sector device. It sits with the engine's
// sector interface so that the imaging core can read snapshots without the
// classic disk model.

#include "common/error.h"
#include "common/export.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

namespace SnapshotError {
constexpr unsigned int kHandle = 0x102002;
constexpr unsigned int kBlockDevice = 0x102003;
constexpr unsigned int kExt2Bitmap = 0x10200A;
constexpr unsigned int kVssParams = 0x10200B;
constexpr unsigned int kInternalPath = 0x10200E;
}  // namespace SnapshotError

struct VssParams;

// The snapshot of a volume, read as a sector device.
class KESTROM_EXPORT SnapshotVolume : public SimpleDisk {
 public:
  struct Ext2Parameters;

  ~SnapshotVolume() override = default;

  virtual Common::Error Control(unsigned int code) = 0;
  virtual Common::Error SetBitmap(unsigned int kind, unsigned int blockSize, unsigned long long count,
                                  const void* bitmap) = 0;
  virtual Common::Error GetNextSector(SnapshotVolume*& volume, unsigned long long& sector) = 0;
  virtual Common::Error GetWriteCounter(unsigned long long& counter) const = 0;
  virtual bool IsFullyLocked() const = 0;
  virtual bool HonorsBitmap() const = 0;
  virtual unsigned int GetBlockSize() const = 0;
  virtual unsigned long MaxSharedMemory() const = 0;
  virtual Common::Error AllocateSharedMemory(void*& memory, unsigned long size) = 0;
  virtual Common::Error GetOpenFiles(unsigned long long*& ids, unsigned int& count) = 0;
  virtual Common::Error GetOpenFileNames(unsigned short*& names) = 0;

  virtual unsigned long long GetStorageInodeId() const { return 0; }
  // Snapshots with equal keys may be combined; callers sort by the key.
  virtual const void* CanCombineWith() const { return this; }
  virtual unsigned int CombineWith(SnapshotVolume* other);
  virtual Common::Error SetSnapshotHandle(void* handle);
  virtual void* GetSnapshotHandle() const { return nullptr; }
  virtual Common::Error SetVssParams(const VssParams& params);
  KESTROM_HIDDEN virtual Common::Error GetInternalPath(Common::WString& path) const;
  virtual Common::Error CreateBlockDevice(int& major, int& minor);
  virtual bool CollectExt2BitmapSupported() const { return false; }
  virtual Common::Error CollectExt2Bitmap(const Ext2Parameters& params);
};

}  // namespace Fdisk
