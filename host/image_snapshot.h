#pragma once

// A host snapshot over a raw disk image file: what the stand-in host tool
// hands the library for a VM disk, and what tests derive their scripted
// snapshots from. Reads and writes are positioned (pread/pwrite), so the
// engine's workers may call IoOp from any thread.

#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "common/export.h"
#include "host/isnapshot.h"

namespace Vantorell::Backup {

class KESTROM_EXPORT ImageSnapshot : public ISnapshot {
 public:
  // Opens `path` for reading (and writing when `writable`). The image's
  // length must be a non-zero multiple of `sectorSize` (512 or 4096). Null
  // with `error` set when it cannot be opened; the caller owns the snapshot.
  static ImageSnapshot* OpenImage(const char* path, bool writable, unsigned int sectorSize, Common::Error& error);
  static std::unique_ptr<ImageSnapshot> Open(const std::string& path, bool writable, unsigned int sectorSize,
                                             Common::Error& error) {
    return std::unique_ptr<ImageSnapshot>(OpenImage(path.c_str(), writable, sectorSize, error));
  }
  ~ImageSnapshot() override;
  ImageSnapshot(const ImageSnapshot&) = delete;
  ImageSnapshot& operator=(const ImageSnapshot&) = delete;

  // The name GetDiskName answers (the image's path until set).
  void SetDiskName(const std::string& name) { m_name = name; }
  // The image is a file its caller has just made of holes (a new restore
  // target): zero pages written where nothing was written before stay
  // holes, which read as the same zeros. Where anything was written,
  // every byte is written again.
  void WriteZerosAsHoles();

  unsigned int GetSectorSize() const override { return m_sectorSize; }
  unsigned long long GetMaxAbsSector() const override { return m_sectors - 1; }
  const Fdisk::Locus& GetMaxLocus() const override { return m_locus; }
  // Reads and writes whole sectors; a transfer past the last sector fails
  // with 0x40001 (read) or 0x40003 (write) and changes nothing; a sync puts
  // the image's writes on its disk (a full disk, 0x40004, or the write's
  // code, shows there too); other operations succeed. A failure's code is
  // what GetLastError answers afterwards.
  int IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  int Control(unsigned int code) override;
  int SetBitmap(unsigned int kind, unsigned int blockSize, unsigned long long count, const void* bitmap) override;
  // An image has no write tracking: the next sector is "none".
  int GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) override;
  int GetWriteCounter(unsigned long long& counter) const override;
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  // Sectors per block: an image file is read and tracked sector by sector.
  unsigned int GetBlockSize() const override { return 1; }
  unsigned int MaxSharedMemory() const override { return 0; }
  int AllocateSharedMemory(void*& memory, unsigned long size) override;
  int GetOpenFiles(unsigned long long*& ids, unsigned int& count) override;
  int GetOpenFileNames(unsigned short*& names) override;
  int GetLastError() override { return m_lastError.load(); }
  const char* GetDiskName() override { return m_name.c_str(); }
  // Whether the image's size or modification time is no longer what it was
  // when it was opened: a copy read from it may be torn (an image file,
  // unlike a host's snapshot, can change while it is read).
  bool ChangedSinceOpen() const;
  // The file's size in bytes when it was opened (0 for a block device).
  long long OpenSize() const { return m_openSize; }

 protected:
  // Two steps, so that a derived snapshot is made the same way: construct
  // closed, then open.
  ImageSnapshot();
  Common::Error OpenFile(const char* path, bool writable, unsigned int sectorSize);
  Common::Error OpenFile(const std::string& path, bool writable, unsigned int sectorSize) {
    return OpenFile(path.c_str(), writable, sectorSize);
  }
  // Keeps `code` for GetLastError and answers it.
  int Fail(int code) {
    m_lastError.store(code);
    return code;
  }

 private:
  // A write to a hole-made image: zero pages where nothing was written
  // before are left out.
  bool WriteSkippingHoles(unsigned char* data, unsigned long long bytes, unsigned long long offset);
  // One run of such a write, through the page cache; a large run is
  // started on its way to the disk at once.
  bool WriteRun(const unsigned char* data, unsigned long long bytes, unsigned long long offset);

  int m_fd = -1;
  bool m_holes = false;
  // The large runs of such writes get their blocks first (where that pays).
  bool m_allocateAhead = false;
  // The byte ranges of a hole-made image written so far ([first, end) by
  // first, merged): the only places where a page may not read as zeros.
  std::mutex m_writtenLock;
  std::map<unsigned long long, unsigned long long> m_written;
  unsigned int m_sectorSize = 512;
  unsigned long long m_sectors = 1;
  Fdisk::Locus m_locus;
  std::string m_name;
  long long m_openSize = 0;
  struct timespec m_openTime {};
  std::atomic<int> m_lastError{0};
};

}  // namespace Vantorell::Backup
