#pragma once

// Engine volumes served to the kernel as block devices, so that the
// system's own file-system code can mount a volume that exists only in the
// engine (a partition of an image, a snapshot, an archive's volume). The
// block-device module hands each request of its device to a service thread
// here, which answers it from the engine's disk through an overlay that
// keeps every write in memory: the engine's disk is never written.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/sync.h"
#include "common/thread.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/filesys/mount_function.h"
#include "file/unix/unix_native_mnt/imgbd_channel.h"
#include "file/unix/unix_native_mnt/native_mount.h"

namespace UnixNativeMountDetail {

// Reads pass to the disk below with the sectors written so far laid over
// them; writes stay in memory for the overlay's lifetime.
class MemBufferedDisk : public Fdisk::SimpleDisk {
 public:
  struct DiskSector {
    unsigned long long sector = 0;
    unsigned char* data = nullptr;  // one sector of the disk below
  };

  explicit MemBufferedDisk(Fdisk::SimpleDisk& disk);
  ~MemBufferedDisk() override;
  MemBufferedDisk(const MemBufferedDisk&) = delete;
  MemBufferedDisk& operator=(const MemBufferedDisk&) = delete;

  unsigned int GetSectorSize() const override { return m_disk.GetSectorSize(); }
  unsigned long long GetMaxAbsSector() const override { return m_disk.GetMaxAbsSector(); }
  const Fdisk::Locus& GetMaxLocus() const override { return m_disk.GetMaxLocus(); }

  // The buffered copy of `sector`, or null. The copy lives as long as the
  // overlay.
  const DiskSector* GetSector(unsigned long long sector);
  // Copies one sector from `s.data` into the buffer of `s.sector`.
  void PutSector(const DiskSector& s);
  // Read (2) and write (3) as above; writes outside the disk are refused.
  // Every other code goes to the disk below.
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  // The number of distinct sectors written (tests).
  std::size_t BufferedSectors();

 private:
  Mutex m_mutex;
  Fdisk::SimpleDisk& m_disk;
  std::map<unsigned long long, DiskSector> m_sectors;
};

// A block device of the module over an engine disk, with the service thread
// that answers its requests. Throws Common::Error, leaving nothing behind,
// when the device cannot be set up.
class ImgbdMountable : public BlkdevMountable {
 public:
  ImgbdMountable(Fdisk::SimpleDisk& disk, unsigned long long firstSector, unsigned long long sectorCount);
  ~ImgbdMountable() override;
  ImgbdMountable(const ImgbdMountable&) = delete;
  ImgbdMountable& operator=(const ImgbdMountable&) = delete;

  const std::string& BlockDevice() const { return m_blockDevice; }
  // Stops the service and releases the channel now, as the destructor does
  // (a second call does nothing more). The service thread's exit code: 0
  // when it was asked to stop, 1 when a channel failure ended it.
  unsigned int Stop();
  // Whether the service thread still answers requests.
  bool Serving() const { return m_serving; }
  // Wake-up bytes written to stop the service (tests).
  unsigned int WakeWrites() const { return m_wakeWrites; }

 private:
  int GetCtlMajor();
  void TryLoadModules();
  int OpenCtlDev(int major, const std::string& path);
  void MakeBlkDev(unsigned int major, unsigned int minor, const std::string& path);
  static unsigned int IoThreadEntry(void* self);
  unsigned int IoThreadFunc();
  // Checks and serves one request; false when it is to be answered as failed.
  bool Serve(const ImgbdRecord& request, unsigned int sectorSize);
  void Cleanup();

  ImgbdChannel& m_channel;
  MemBufferedDisk m_overlay;
  unsigned long long m_firstSector;
  unsigned long long m_sectorCount;
  std::unique_ptr<Common::Thread> m_serviceThread;
  std::string m_blockDevice;
  int m_controlFd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  void* m_sharedArea;
  unsigned long long m_sharedLength = 0;
  // False once the service thread has left its loop. The wake-up pipe stays
  // open until Cleanup, so a late wake-up byte never meets a closed pipe.
  std::atomic<bool> m_serving{false};
  unsigned int m_wakeWrites = 0;
};

}  // namespace UnixNativeMountDetail

// The native mount of an engine disk range: serves it as a block device and
// mounts that (the caller passes the volume as the whole disk, first sector
// 0). Null when `option` is not 0 or when anything fails.
FileSystemMountHandler* MountNativeFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                            unsigned long long sectorCount, unsigned int cacheId,
                                                            const void* firstSectorData, const void* extra,
                                                            unsigned long option);
// The native mount as a mount function of every file-system type.
extern MountFileSystemFunction MountNativeFileSystem;
