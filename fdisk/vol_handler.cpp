#include "fdisk/vol_handler.h"

#include <memory>
#include <new>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/bridge.h"
#include "fdisk/callbacks.h"
#include "fdisk/classic_errors.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/fdisk_error.h"

namespace vol_handler_cpp { namespace {

// Volumes of any computer count here, from any thread.
std::atomic<unsigned int> g_deferredLocks{0};
std::atomic<unsigned int> g_deferredChanges{0};

// Counts one deferred volume fewer, never below zero.
void DropDeferred(std::atomic<unsigned int>& counter) {
  unsigned int value = counter.load();
  while (value != 0 && !counter.compare_exchange_weak(value, value - 1)) {
  }
}

} }  // namespace vol_handler_cpp

std::atomic<unsigned int>& GetDeferredLockCount() { return vol_handler_cpp::g_deferredLocks; }
std::atomic<unsigned int>& GetDeferredChangeCount() { return vol_handler_cpp::g_deferredChanges; }

bool IsRealLock(unsigned int flags) { return (flags & 0x3) != 0 && (flags & 0x4) == 0; }
bool IsRealLock(const vol_handler* handler) { return handler && IsRealLock(handler->GetLockFlags()); }
bool IsRealLock(const holder* h) { return h && IsRealLock(h->IsVolLocked()); }

vol_handler::vol_handler(unsigned int lockFlags)
    : m_lockFlags(lockFlags), m_changeRequested((lockFlags & kVolLockChange) ? 1 : 0) {
  m_sectorSize = 512;
  m_maxAbsSector = 0;
  m_maxLocus.sector = 63;
  m_maxLocus.head = 15;
  m_maxLocus.cylinder = 0;
}

vol_handler::~vol_handler() {
  if (m_lockFlags & kVolLockDeferred) {
    vol_handler_cpp::DropDeferred(vol_handler_cpp::g_deferredLocks);
    vol_handler_cpp::DropDeferred(vol_handler_cpp::g_deferredChanges);
  }
  delete m_composite;
}

Common::Error vol_handler::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                unsigned long long count) {
  return OpSmart(op, sector, buffer, count);
}

Common::Error vol_handler::GetSysName(const unsigned short*& text) const {
  text = nullptr;
  return Common::Error();
}

unsigned long long vol_handler::HandlerGetUnixDev() const { return 0; }
bool vol_handler::HandlerIsHook() const { return false; }

Common::Error vol_handler::SetPartitionId(unsigned int id) {
  m_partitionId = id;
  return Common::Error();
}

Common::Error vol_handler::SyncRemoteDiskParams() { return Common::Error(); }

Common::Error vol_handler::VolCreateComposite(da_computer* computer, unsigned char*, void* context) {
  // The creation context opens with a 32-byte header: its own length (u32),
  // the volume size in sectors (u64), the plex count (u32), the volume GUID.
  constexpr unsigned int kContextHeader = 32;
  const auto* header = static_cast<const unsigned char*>(context);
  if (!header || Common::LoadLE32(header) < kContextHeader)
    return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kInvalidParameter);
  const unsigned long long size = Common::LoadLE64(header + 4);
  // Composite volumes are built by the partition-model bridge.
  if (!GetBridgeServices().CreateCompositeDisk)
    return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
  std::unique_ptr<stddisk> disk =
      Bridge::CreateCompositeDisk(static_cast<CompositeVolumeFactory::VolumeCreationContext*>(context), computer, 512);
  // Pieces whose disks cannot be reached, or a damaged context, make no
  // volume; the composite volume the handler stands for stays as it was.
  if (!disk) return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kSimpleDiskOffline);
  delete m_composite;
  m_composite = disk.release();
  Common::Error error = OverrideGuid(header + 16);
  if (error.Failed()) return error;
  return VolCreate(m_composite, 0, size, 0);
}

Common::Error vol_handler::VolDelete() {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolDelete, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_DELETE);
}

Common::Error vol_handler::VolExtend(unsigned long long) {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolExtend, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_EXTEND);
}

Common::Error vol_handler::VolGetFlags(unsigned int& flags) const {
  flags = 0;
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolGetFlags, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_GET_FLAGS);
}

Common::Error vol_handler::OverrideGuid(const unsigned char*) { return Common::Error(); }

Common::Error vol_handler::VolGetGuid(const FdiskGuid*& guid) const {
  guid = nullptr;
  return Common::Error();
}

Common::Error vol_handler::VolGetLetter(char& letter) const {
  letter = 0;
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolGetLetter,
                       TEXT_FDISK_ERROR_LEGACY_BASE_VOL_GET_LETTER);
}

Common::Error vol_handler::VolGetLocations(const vol_location*& locations, unsigned int& count,
                                           Fdisk::PS::Type& type) const {
  locations = nullptr;
  count = 0;
  type = static_cast<Fdisk::PS::Type>(0);
  return Common::Error();
}

Common::Error vol_handler::VolGetOpenFiles(unsigned short*& files) const {
  files = nullptr;
  return Common::Error();
}

Common::Error vol_handler::VolGetPath(const unsigned short*& path) {
  path = nullptr;
  return Common::Error();
}

unsigned long long vol_handler::VolGetSize() const { return 0; }

Common::Error vol_handler::VolGetWriteCounter(unsigned long long& counter) const {
  counter = 0;
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolGetWriteCounter,
                       TEXT_FDISK_ERROR_LEGACY_BASE_VOL_GET_WRITE_COUNTER);
}

Common::Error vol_handler::VolLockFast() {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolLockFast, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_LOCK_FAST);
}

Common::Error vol_handler::VolLockFull() {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolLockFull, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_LOCK_FULL);
}

Common::Error vol_handler::VolLockTmpUnlock() {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolTmpUnlock,
                       TEXT_FDISK_ERROR_LEGACY_BASE_VOL_TMP_UNLOCK);
}

Common::Error vol_handler::VolSetLetter(char, bool& changed) {
  changed = false;
  return Common::Error();
}

bool vol_handler::VolSysRestEnable(bool) { return false; }

bool vol_handler::VolSysRestIsEnabled(bool& enabled) {
  enabled = false;
  return false;
}

Common::Error vol_handler::VolUmount() {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolUmount, TEXT_FDISK_ERROR_LEGACY_BASE_VOL_UMOUNT);
}

Common::Error vol_handler::VolUnhide() { return Common::Error(); }
Common::Error vol_handler::VolUnlock() { return Common::Error(); }
bool vol_handler::CanCreateSnapshot() const { return false; }
Fdisk::SnapshotVolume* vol_handler::CreateSnapshot() { return nullptr; }
void vol_handler::SetMountPointOriginal(const char*) {}
void vol_handler::ReleaseResources() {}

Common::Error vol_handler::VolCreateInt(smart_op_disk*, unsigned long long, unsigned long long, char) {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseVolCreateInt,
                       TEXT_FDISK_ERROR_LEGACY_BASE_VOL_CREATE_INT);
}

void vol_handler::SetDiskParamsBase(unsigned int sectorSize, unsigned long long lastSector,
                                    const Fdisk::Locus& locus) {
  m_sectorSize = sectorSize;
  m_maxAbsSector = lastSector;
  m_maxLocus.sector = locus.sector;
  m_maxLocus.head = locus.head;
  // A geometry without sectors per track has no cylinders to count.
  m_maxLocus.cylinder = locus.sector ? lastSector / (locus.head + 1ull) / locus.sector : 0;
}

void vol_handler::SetDiskParamsExt(const Fdisk::SimpleDisk* disk, bool ownSectorSize, unsigned long long size) {
  const Fdisk::Locus locus = disk ? disk->GetMaxLocus() : GetMaxLocus();
  if (size == 0) size = VolGetSize();
  const unsigned int sectorSize = (ownSectorSize || !disk) ? GetSectorSize() : disk->GetSectorSize();
  SetDiskParamsBase(sectorSize, size - 1, locus);
  (void)SyncRemoteDiskParams();
}

void vol_handler::SetDiskParamsPart(const smart_op_disk* disk, unsigned long long begin, unsigned long long size) {
  SetDiskParamsExt(disk, false, size);
  m_diskBegin = begin;
  m_diskId = disk ? disk->GetDiskId() : 0;
}

Common::Error vol_handler::VolCreate(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                                     char letter) {
  Common::Error error = VolCreateInt(disk, begin, size, letter);
  if (error.Failed()) return error;
  SetDiskParamsPart(disk, begin, size);
  return Common::Error();
}

Common::Error vol_handler::VolCreate(const holder* h) {
  if (!h) {
    return Common::Error(COMMON_LOCATION, ClassicError::kVolCreateWithoutHolder,
                         TEXT_FDISK_ERROR_LEGACY_VOL_CREATE_WITHOUT_HOLDER);
  }
  return VolCreate(h->GetDisk(), h->GetStart(), h->GetSize(), h->GetVolLetter());
}

Common::Error vol_handler::SmartLock(unsigned int flags, unsigned int id, bool quiet) {
  if (flags & kVolLockTmpUnlocked) {
    if (flags & ~kVolLockTmpUnlocked) {
      return Common::Error(COMMON_LOCATION, ClassicError::kVolTmpUnlockMixed,
                           TEXT_FDISK_ERROR_LEGACY_VOL_TMP_UNLOCK_MIXED);
    }
    if (m_lockFlags & kVolLockTmpUnlocked) return Common::Error();
    if (IsRealLock(m_lockFlags)) {
      return Common::Error(COMMON_LOCATION, ClassicError::kVolTmpUnlockLocked,
                           TEXT_FDISK_ERROR_LEGACY_VOL_TMP_UNLOCK_LOCKED);
    }
  }

  // Deferred bookkeeping on the flags as they stand.
  const unsigned int held = m_lockFlags;
  if (held == kVolLockDeferred && (flags & (kVolLockOperation | kVolLockChange)) != 0) ++vol_handler_cpp::g_deferredLocks;
  if ((held & kVolLockDeferred) && (flags & kVolLockChange)) ++vol_handler_cpp::g_deferredChanges;

  const bool needReal = GetHandle() != 0 && ((flags & kVolLockTmpUnlocked) || held == 0);
  Common::Error error;
  if (needReal) {
    error = Common::Error(COMMON_LOCATION, ClassicError::kInternalVolSmartLock,
                          TEXT_FDISK_ERROR_LEGACY_INTERNAL_VOL_SMART_LOCK);
  }
  quiet = quiet || !needReal;

  bool noAsk = m_lockIgnore != 0;
  m_lockFlags &= ~kVolLockOperation;
  if (flags & kVolLockChange) {
    m_changeRequested = 1;
    noAsk = true;
    if (flags & kVolLockOperation) flags &= ~kVolLockChange;
  }

  LockProgressState* progress = GetLockProgressCallBackState();
  if (!quiet) {
    if (progress->total == 0) {
      progress->done = 0;
      progress->total = 1;
    }
    CallLockProgressCallBack(id, progress->done, progress->total, 1);
  }

  bool dismountTried = false;
  while (error.Failed()) {
    Common::Error attempt = (flags & kVolLockTmpUnlocked) ? VolLockTmpUnlock() : VolLockFull();
    if (attempt.IsSuccess()) {
      error = Common::Error();
    } else {
      error = Common::Error(COMMON_LOCATION, ClassicError::kVolSmartLock, TEXT_FDISK_ERROR_LEGACY_VOL_SMART_LOCK);
      error.AddSuberror(attempt);
    }
    if (error.IsSuccess() || noAsk || (flags & kVolLockTmpUnlocked)) break;
    if (vol_handler_cpp::g_deferredLocks != 0) {
      // Another volume already waits for the restart: this one joins it.
      ++vol_handler_cpp::g_deferredLocks;
      error = Common::Error();
      m_lockFlags |= kVolLockDeferred;
      break;
    }
    unsigned short* openFiles = nullptr;
    if (VolGetOpenFiles(openFiles).Failed()) openFiles = nullptr;
    unsigned int volumeFlags = 0;
    if (VolGetFlags(volumeFlags).Failed()) volumeFlags = 0;
    const fdisk_error_callback_reply reply =
        CallLockErrorCallBack(id, volumeFlags | (dismountTried ? 0x4000u : 0u), openFiles, error);
    delete[] openFiles;
    if (reply == fdisk_reply_ignore_all) {
      m_lockIgnore = 1;
      error = Common::Error();
      break;
    }
    if (reply == fdisk_reply_defer) {
      ++vol_handler_cpp::g_deferredLocks;
      error = Common::Error();
      m_lockFlags |= kVolLockDeferred;
      break;
    }
    if (reply == fdisk_reply_retry) continue;
    if (reply == fdisk_reply_dismount_retry) {
      Common::Error umount = VolUmount();
      if (umount.Failed()) {
        error = Common::Error(COMMON_LOCATION, ClassicError::kVolSmartLockDismount,
                              TEXT_FDISK_ERROR_LEGACY_VOL_SMART_LOCK_DISMOUNT);
        error.AddSuberror(attempt);
      }
      dismountTried = true;
      continue;
    }
    break;  // abort, ignore and unknown replies give up
  }

  if (!quiet) {
    if (++progress->done >= progress->total) {
      CallLockProgressCallBack(0, progress->total, progress->total, 0);
      progress->done = 0;
      progress->total = 0;
    }
  }
  if (error.IsSuccess()) m_lockFlags |= flags;
  return error;
}

Common::Error vol_handler::SmartUnlock(unsigned int flags) {
  Common::Error result;
  bool tmpEnds = false;
  if (flags & kVolLockTmpUnlocked) {
    if (m_lockFlags & kVolLockTmpUnlocked) {
      flags = kVolLockTmpUnlocked;
      tmpEnds = true;
    } else {
      flags &= ~kVolLockTmpUnlocked;
    }
  }
  const unsigned int old = m_lockFlags;
  const unsigned int now = old & ~flags;
  m_lockFlags = now;
  if (!(now & kVolLockChange)) m_changeRequested = 0;
  if (!tmpEnds && (old & kVolLockDeferred)) {
    if ((old & ~kVolLockDeferred) != 0 && (now & ~kVolLockDeferred) == 0) {
      vol_handler_cpp::DropDeferred(vol_handler_cpp::g_deferredLocks);
      vol_handler_cpp::DropDeferred(vol_handler_cpp::g_deferredChanges);
    }
    return result;
  }
  if (GetHandle() != 0 && (tmpEnds || (old != 0 && now == 0))) result = VolUnlock();
  return result;
}

void vol_handler::SetLockFlags(unsigned int flags) {
  m_lockFlags = flags;
  if (!(flags & kVolLockChange)) m_changeRequested = 0;
}

bool vol_handler::HandlerSetSystemRestoreFlag(unsigned int value) {
  if (m_sysRestore > 1) {
    bool enabled = false;
    if (!VolSysRestIsEnabled(enabled)) return false;
  }
  m_sysRestore = value;
  return true;
}

bool vol_handler::SmartSysRestIsEnabled(const vol_handler* handler, bool& enabled) {
  enabled = false;
  if (!handler) return false;
  if (handler->m_sysRestore <= 1) {
    enabled = handler->m_sysRestore != 0;
    return true;
  }
  return const_cast<vol_handler*>(handler)->VolSysRestIsEnabled(enabled);
}

void vol_handler::Release() {
  if (m_refCount > 0 && --m_refCount == 0) delete this;
}

// ---- invalidated volumes ----

inv_vol::inv_vol(unsigned int diskIndex, unsigned int volumeIndex, unsigned long long first,
                 unsigned long long size)
    : m_diskIndex(diskIndex), m_volumeIndex(volumeIndex), m_first(first), m_size(size) {}

void inv_vol::SetArea(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  m_disk = disk;
  if (size != 0) {
    m_first = begin;
    m_size = size;
  }
}

void inv_vol::SetArea(const holder* h) {
  if (!h) return;
  SetArea(h->GetIoDisk(), h->GetStart(), h->GetSize());
}

unsigned int inv_vol::GetOrdinal() const {
  unsigned int n = 1;
  for (const inv_vol* e = GetPrev(); e; e = e->GetPrev()) ++n;
  return n;
}

inv_vol* AddInvVol(inv_vol_list& list, unsigned int volumeIndex) {
  if (volumeIndex == 0) return nullptr;
  for (inv_vol* e = list.GetFirst(); e; e = e->GetNext()) {
    if (e->GetVolumeIndex() == volumeIndex) return nullptr;
  }
  inv_vol* entry = new (std::nothrow) inv_vol(0, volumeIndex, 0, 0);
  list.AddLast(entry);
  return entry;
}

inv_vol* AddInvVol(inv_vol_list& list, unsigned int diskIndex, unsigned long long begin,
                   unsigned long long size) {
  if (diskIndex == 0) return nullptr;
  for (inv_vol* e = list.GetFirst(); e; e = e->GetNext()) {
    if (e->GetDiskIndex() != diskIndex) continue;
    if (begin == 0 && size == 1) return nullptr;
    if (size != 0 && e->GetSize() != 0 && e->GetFirst() <= begin &&
        e->GetFirst() + e->GetSize() - 1 >= begin + size - 1) {
      return nullptr;
    }
  }
  inv_vol* entry = new (std::nothrow) inv_vol(diskIndex, 0, begin, size);
  list.AddLast(entry);
  return entry;
}
