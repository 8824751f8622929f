#pragma once

// Snapshot bitmaps: before or right after a snapshot is taken, the used
// blocks of the partition's file system are handed to the snapshot as the
// set of blocks it must preserve; blocks of files a filter leaves out of the
// backup are dropped from that set. Also a snapshot volume over a plain
// partition for callers that have no snapshot.

#include "common/error.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/bitmap.h"

class BackupFileFilter;
struct PartitionParameters;

// A read-only disk view that carries the partition's filter bitmap: over a
// snapshot volume while backing up, over a stored partition stream while
// reading an archive.
class VirtualPartitionImage : public Fdisk::SimpleDisk {
 public:
  virtual const unsigned char* Bitmap() const = 0;
  virtual unsigned long long BitmapSize() const = 0;
  virtual unsigned long long GetPhysicalLocation(unsigned long long sector) const = 0;

 protected:
  VirtualPartitionImage() = default;
};

struct InitBitmapParams {
  unsigned int CandidateTypes = 0;
  bool ExcludePagefiles = false;
  BackupFileFilter* Filter = nullptr;  // not owned
};

struct SnapshotVolumeParams {
  unsigned int TraverseOptions = 0;
  // Moved into Image on success (and set to null).
  Fdisk::SnapshotVolume* Volume = nullptr;
  // Output, owned by the caller.
  VirtualPartitionImage* Image = nullptr;
};

// One volume: computes and installs its snapshot bitmap.
Common::Error InitSnapshotBitmap(Fdisk::SnapshotVolume* volume, unsigned int candidateTypes, bool excludePagefiles);
// A set of volumes snapshotted together (volumes that can combine share one
// snapshot), with optional file filtering. Volumes move into images only
// after every bitmap is installed.
Common::Error InitSnapshotBitmap(SnapshotVolumeParams* volumes, unsigned int count, const InitBitmapParams& params);

namespace resizer {

// The base implementation: reads go to an inner device that it owns.
class VirtualPartitionImageImpl : public VirtualPartitionImage {
 public:
  // Takes ownership of `volume` and of the bitmap's storage.
  VirtualPartitionImageImpl(Fdisk::SnapshotVolume* volume, resizer::Bitmap&& bitmap);
  ~VirtualPartitionImageImpl() override;
  VirtualPartitionImageImpl(const VirtualPartitionImageImpl&) = delete;
  VirtualPartitionImageImpl& operator=(const VirtualPartitionImageImpl&) = delete;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  // Null when there is no bitmap.
  const unsigned char* Bitmap() const override { return m_bitmap.Count() != 0 ? m_bitmap.Bits() : nullptr; }
  unsigned long long BitmapSize() const override { return m_bitmap.Count(); }
  unsigned long long GetPhysicalLocation(unsigned long long sector) const override { return sector; }
  // Null when the inner device is no snapshot volume.
  Fdisk::SnapshotVolume* Volume() const { return m_volume; }
  // Gives the snapshot volume back to the caller.
  Fdisk::SnapshotVolume* ReleaseVolume();

 protected:
  // Takes ownership of `inner` (not null) and of the bitmap's storage; the
  // geometry is the inner device's.
  VirtualPartitionImageImpl(Fdisk::SimpleDisk* inner, resizer::Bitmap& bitmap);
  Fdisk::SimpleDisk* Inner() const { return m_inner; }

 private:
  Fdisk::SimpleDisk* m_inner;
  Fdisk::SnapshotVolume* m_volume;
  resizer::Bitmap m_bitmap;
};

// A snapshot volume over a plain partition: reads pass through, nothing is
// ever written to it, so nothing needs preserving.
class SnapshotEmulation : public Fdisk::SnapshotVolume {
 public:
  explicit SnapshotEmulation(const PartitionParameters& partition);
  ~SnapshotEmulation() override;
  SnapshotEmulation(const SnapshotEmulation&) = delete;
  SnapshotEmulation& operator=(const SnapshotEmulation&) = delete;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  Common::AsyncOperation* AsyncIoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                    unsigned long long count) override;
  Common::Error Control(unsigned int) override { return Common::Error(); }
  Common::Error SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override {
    return Common::Error();
  }
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) override;
  Common::Error GetWriteCounter(unsigned long long& counter) const override;
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 1; }
  unsigned long MaxSharedMemory() const override { return ~0ul; }
  Common::Error AllocateSharedMemory(void*& block, unsigned long size) override;
  Common::Error GetOpenFiles(unsigned long long*& list, unsigned int& count) override;
  Common::Error GetOpenFileNames(unsigned short*& names) override;

 private:
  Fdisk::SimpleDisk* m_disk;
  unsigned long long m_firstSector;
  void* m_shared = nullptr;
};

// Drops from the snapshot bitmap every block that is clear in `used` (bits
// beyond its end count as clear) and tells the snapshot volume those sectors
// need no preserving; `used` is emptied. Nothing happens for an empty `used`.
void UpdateSnapshotBitmap(Fdisk::SimpleDisk* disk, unsigned int blockSectors, unsigned int offset,
                          resizer::Bitmap& snapshotBitmap, resizer::Bitmap& used);

}  // namespace resizer
