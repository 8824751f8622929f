#pragma once

// Point-in-time snapshots of local volumes. A volume the system holds fully
// locked (or a swap area, or a hidden member) is simply read through its
// device: UnixSnapshotLocked. Anything else goes through a session of the
// snapshot module, whose copies of overwritten blocks are read back and, when
// the module's own cache grows, moved by a helper thread into a private,
// unlinked cache file: UnixSnapshotUnlocked. An LVM logical volume prefers an
// LVM snapshot made with the system's `lvm` tool.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "common/thread.h"
#include "fdisk/ver2c/snapshot_ext2.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "linex/dsk_supp/unix_vol_id.h"

namespace LinuxEx {

namespace SnapshotError {
constexpr unsigned int kFailed = 0x590001;
constexpr unsigned int kNotImplemented = 0x590002;
constexpr unsigned int kOutOfMemory = 0x590003;
constexpr unsigned int kReadVolume = 0x590004;
constexpr unsigned int kCannotCreate = 0x590007;
}  // namespace SnapshotError

// Control flags.
constexpr unsigned int kSnapControlLvmStorage = 0x08;
constexpr unsigned int kSnapControlCreate = 0x02;
constexpr unsigned int kSnapControlReadOption = 0x40;
constexpr unsigned int kSnapControlStarted = 0x10;

// A backlog above this many blocks in the module wakes the cache thread.
constexpr unsigned long long kCacheBacklogLimit = 12500;

class UnixSnapshot : public Fdisk::SnapshotVolume {
 public:
  UnixSnapshot(const UnixVolID& volume, const UnixVolID& disk);
  ~UnixSnapshot() override;

  Common::Error GetWriteCounter(unsigned long long& counter) const override;
  Common::Error GetOpenFiles(unsigned long long*& ids, unsigned int& count) override;
  Common::Error GetOpenFileNames(unsigned short*& names) override;

  void SnapStart();
  void SnapDone();

 protected:
  void* shared_mem = nullptr;
  UnixVolID volume;
  UnixVolID disk;
  bool started = false;
  unsigned long long vol_start = 0;
  unsigned int callback_id = 0;
  unsigned int callback_id2 = 0;
};

class UnixSnapshotLocked : public UnixSnapshot {
 public:
  UnixSnapshotLocked(const UnixVolID& volume, const UnixVolID& disk, bool unlockAtEnd);
  ~UnixSnapshotLocked() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  Common::Error Control(unsigned int flags) override;
  Common::Error SetBitmap(unsigned int first, unsigned int perBit, unsigned long long bits,
                          const void* bitmap) override;
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& snapshot, unsigned long long& sector) override;
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 1; }
  unsigned long MaxSharedMemory() const override { return ~0ul; }
  Common::Error AllocateSharedMemory(void*& memory, unsigned long length) override;

 private:
  bool unlock_at_end;
  unsigned long long mapped_len = 0;
};

class UnixSnapshotUnlocked : public UnixSnapshot {
 public:
  // Bits of `state`.
  static constexpr unsigned int kInForce = 0x1;
  static constexpr unsigned int kReadOption = 0x2;
  static constexpr unsigned int kStopThread = 0x4;
  static constexpr unsigned int kThreadEnded = 0x8;
  // The cache thread could not keep a run the module gave up: every later
  // read would mix live blocks into the snapshot, so every read fails.
  static constexpr unsigned int kCacheLost = 0x10;

  // Throws Common::Error when the LVM setting has the wrong type.
  UnixSnapshotUnlocked(const UnixVolID& volume, const UnixVolID& disk);
  ~UnixSnapshotUnlocked() override;

  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;
  Common::Error Control(unsigned int flags) override;
  Common::Error SetBitmap(unsigned int first, unsigned int perBit, unsigned long long bits,
                          const void* bitmap) override;
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& snapshot, unsigned long long& sector) override;
  bool IsFullyLocked() const override { return false; }
  bool HonorsBitmap() const override { return true; }
  unsigned int GetBlockSize() const override { return block_sectors; }
  unsigned long MaxSharedMemory() const override { return static_cast<unsigned long>(shared_size); }
  Common::Error AllocateSharedMemory(void*& memory, unsigned long length) override;
  Common::Error CreateBlockDevice(int& major, int& minor) override;
  bool CollectExt2BitmapSupported() const override;
  Common::Error CollectExt2Bitmap(const Ext2Parameters& params) override;

  // A run of sectors kept in the cache file.
  struct CacheItem {
    unsigned long long sector;
    unsigned long long count;
    unsigned long long position;  // in the cache file, in sectors
    bool operator<(const CacheItem& other) const { return sector < other.sector; }
  };

  // For tests and diagnostics.
  unsigned int State() const { return state.load(); }
  std::size_t CacheItems() const;
  const std::string& LvmSnapshotPath() const { return lvm_snap_path; }

 private:
  int GetControlFD();
  Common::Error DirectRead(unsigned long long sector, void* buffer, unsigned long long count);
  void NotifyKernelModule();
  Common::Error ModuleRead(unsigned long long sector, void* buffer, unsigned long long count);
  Common::Error ModuleReadToShared(unsigned long long sector, unsigned long long count);
  Common::Error ModuleFreeRange(unsigned long long sector, unsigned long long count);
  Common::Error InForce();

  // The cache file.
  bool OpenCacheFD();
  bool WriteToCache(unsigned long long sector, const void* data, unsigned long long count);
  Common::Error ReadFromCache(unsigned long long sector, void* buffer, unsigned long long count);
  bool KernelReadCache(unsigned long long& sector, unsigned long long& count, unsigned int size,
                       void* buffer);
  static unsigned int CacheThreadFunc(void* snapshot);

  // LVM snapshot storage.
  void CheckLVMSnapshotAvailability();
  void CreateLVMSnapshotStorage();
  void ActivateLVMSnapshot();
  void RemoveLVMSnapshot();

  unsigned long long shared_size = 0;
  unsigned long long mapped_len = 0;
  std::atomic<unsigned int> state{0};
  unsigned int block_sectors = 0;
  int cache_probe = 0;
  int veid = 0;
  int ctl_fd = -1;
  std::time_t last_notify = 0;
  unsigned int blk_major = 0;
  unsigned int blk_minor = 0;
  mutable std::mutex cache_mutex;
  // Kept by extent: no two items overlap, whatever arrived first stays.
  std::set<CacheItem> cache_map;
  int cache_fd = -1;
  unsigned long long cache_end = 0;  // bytes written to the cache file
  std::unique_ptr<::Event> cache_event;
  std::unique_ptr<Common::Thread> cache_thread;
  std::string lvm_tool;
  std::string vg_name;
  std::string lv_name;
  unsigned long long snap_extents = 0;
  std::string lvm_snap_path;
  int lvm_snap_fd = -1;
};

// The registry setting of the LVM snapshots: the least free space of the
// volume group, in percent of the volume's size.
constexpr unsigned int kDefaultMinimalVGFreeRelative = 10;

}  // namespace LinuxEx

// The snapshot of `volume`: the locked kind when the device is held fully
// locked (the snapshot then owns the lock), a swap area or a hidden member,
// else the module's. Throws Common::Error 0x590001 when none can be made.
std::unique_ptr<Fdisk::SnapshotVolume> CreateUnixSnapshot(UnixVolID& volume);
