#pragma once

// The volume handler: one volume of a disk seen as a sector device of its
// own, with its place on the disk, its lock flags, partition id and
// system-restore flag. The base answers neutrally or reports an internal
// error naming the operation, so a platform overrides what it supports.
// Also the invalidated-volume list.

#include <atomic>

#include "common/error.h"
#include "common/intrusive_list.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "fdisk/vol_location.h"

class holder;
class da_computer;

// Bits of a handler's lock flags.
constexpr unsigned int kVolLockOperation = 0x1;
constexpr unsigned int kVolLockChange = 0x2;
constexpr unsigned int kVolLockDeferred = 0x4;
constexpr unsigned int kVolLockTmpUnlocked = 0x8;

class vol_handler : public smart_op_disk {
 public:
  explicit vol_handler(unsigned int lockFlags);
  ~vol_handler() override;

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                     unsigned long long count) override;
  da_computer* GetComputer() const override { return nullptr; }
  unsigned int GetDiskId() const override { return m_diskId; }
  unsigned int GetPartitionId() const override { return m_partitionId; }
  unsigned long long GetDiskBegin() const override { return m_diskBegin; }
  Common::Error GetSysName(const unsigned short*& text) const override;

  virtual unsigned long long HandlerGetUnixDev() const;
  virtual bool HandlerIsHook() const;
  virtual Common::Error SetPartitionId(unsigned int id);
  virtual Common::Error SyncRemoteDiskParams();
  virtual Common::Error VolCreateComposite(da_computer* computer, unsigned char* unused, void* context);
  virtual Common::Error VolDelete();
  virtual Common::Error VolExtend(unsigned long long size);
  virtual Common::Error VolGetFlags(unsigned int& flags) const;
  virtual Common::Error OverrideGuid(const unsigned char* guid);
  virtual Common::Error VolGetGuid(const FdiskGuid*& guid) const;
  virtual Common::Error VolGetLetter(char& letter) const;
  virtual Common::Error VolGetLocations(const vol_location*& locations, unsigned int& count,
                                        Fdisk::PS::Type& type) const;
  virtual Common::Error VolGetOpenFiles(unsigned short*& files) const;
  virtual Common::Error VolGetPath(const unsigned short*& path);
  virtual unsigned long long VolGetSize() const;
  virtual Common::Error VolGetWriteCounter(unsigned long long& counter) const;
  virtual Common::Error VolLockFast();
  virtual Common::Error VolLockFull();
  virtual Common::Error VolLockTmpUnlock();
  virtual Common::Error VolSetLetter(char letter, bool& changed);
  virtual bool VolSysRestEnable(bool enable);
  virtual bool VolSysRestIsEnabled(bool& enabled);
  virtual Common::Error VolUmount();
  virtual Common::Error VolUnhide();
  virtual Common::Error VolUnlock();
  virtual bool CanCreateSnapshot() const;
  // A new snapshot owned by the caller, or null.
  virtual Fdisk::SnapshotVolume* CreateSnapshot();
  virtual void SetMountPointOriginal(const char* path);
  virtual void ReleaseResources();
  virtual Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long begin,
                                     unsigned long long size, char letter);

  void SetDiskParamsBase(unsigned int sectorSize, unsigned long long lastSector,
                         const Fdisk::Locus& locus);
  void SetDiskParamsExt(const Fdisk::SimpleDisk* disk, bool ownSectorSize, unsigned long long size);
  void SetDiskParamsPart(const smart_op_disk* disk, unsigned long long begin, unsigned long long size);
  void SetDiskBegin(unsigned long long begin) { m_diskBegin = begin; }

  Common::Error VolCreate(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                          char letter);
  Common::Error VolCreate(const holder* h);

  // Takes lock levels (kVolLock* bits); id is the holder id for the
  // callbacks, quiet suppresses the progress callback.
  Common::Error SmartLock(unsigned int flags, unsigned int id, bool quiet);
  // Drops lock levels.
  Common::Error SmartUnlock(unsigned int flags);

  bool HandlerSetSystemRestoreFlag(unsigned int value);
  static bool SmartSysRestIsEnabled(const vol_handler* handler, bool& enabled);

  void AddRef() { ++m_refCount; }
  // Drops one reference; the handler deletes itself at 0.
  void Release();
  unsigned int GetRefCount() const { return m_refCount; }

  unsigned int GetLockFlags() const { return m_lockFlags; }
  void SetLockFlags(unsigned int flags);
  bool GetLockIgnoreMark() const { return m_lockIgnore != 0; }
  void SetLockIgnoreMark(bool mark) { m_lockIgnore = mark ? 1 : 0; }
  bool GetCreatedMark() const { return m_created != 0; }
  void SetCreatedMark(bool mark) { m_created = mark ? 1 : 0; }
  bool GetChangeRequestedMark() const { return m_changeRequested != 0; }
  void SetChangeRequestedMark(bool mark) { m_changeRequested = mark ? 1 : 0; }
  unsigned int GetSystemRestoreFlag() const { return m_sysRestore; }
  stddisk* GetCompositeDisk() const { return m_composite; }
  // Set by the disk-administration layer once the volume's area is saved.
  bool GetSavedAreaMark() const { return m_savedArea != 0; }
  void SetSavedAreaMark(bool mark) { m_savedArea = mark ? 1 : 0; }

 protected:
  void SetSystemRestoreFlagRaw(unsigned int value) { m_sysRestore = value; }

 private:
  unsigned long long m_diskBegin = 0;
  unsigned int m_diskId = 0;
  unsigned char m_lockIgnore = 0;
  unsigned int m_lockFlags = 0;
  unsigned char m_created = 0;
  unsigned int m_partitionId = 0;
  unsigned int m_refCount = 1;
  unsigned int m_sysRestore = 2;
  unsigned char m_changeRequested = 0;
  stddisk* m_composite = nullptr;
  unsigned char m_savedArea = 0;
};

// A handler whose volume can never be really locked: it reports an
// operating-system handle but keeps the base lock primitives.
class ProtectiveVolHandler : public vol_handler {
 public:
  ProtectiveVolHandler() : vol_handler(0) {}
  long long GetHandle() const override { return 1; }
};

bool IsRealLock(unsigned int flags);
bool IsRealLock(const vol_handler* handler);
bool IsRealLock(const holder* h);

// Counters of volume locks deferred to a restart, kept by the lock levels.
std::atomic<unsigned int>& GetDeferredLockCount();
std::atomic<unsigned int>& GetDeferredChangeCount();

// One volume or disk area reported changed since the last refresh.
class inv_vol {
 public:
  inv_vol(unsigned int diskIndex, unsigned int volumeIndex, unsigned long long first,
          unsigned long long size);

  void SetArea(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size);
  void SetArea(const holder* h);
  unsigned int GetOrdinal() const;

  inv_vol* GetNext() const { return m_listLink.Next(); }
  inv_vol* GetPrev() const { return m_listLink.Prev(); }
  unsigned int GetDiskIndex() const { return m_diskIndex; }
  unsigned int GetVolumeIndex() const { return m_volumeIndex; }
  Fdisk::SimpleDisk* GetDisk() const { return m_disk; }
  unsigned long long GetFirst() const { return m_first; }
  unsigned long long GetSize() const { return m_size; }

 private:
  friend class inv_vol_list;

  Common::IntrusiveLink<inv_vol> m_listLink;
  unsigned int m_diskIndex = 0;
  unsigned int m_volumeIndex = 0;
  Fdisk::SimpleDisk* m_disk = nullptr;
  unsigned long long m_first = 0;
  unsigned long long m_size = 0;
};

// The list deletes its entries when it goes (Clear()).
class inv_vol_list : public Common::IntrusiveList<inv_vol, &inv_vol::m_listLink> {
 public:
  inv_vol_list() = default;
  ~inv_vol_list() { Clear(); }
};

inv_vol* AddInvVol(inv_vol_list& list, unsigned int volumeIndex);
inv_vol* AddInvVol(inv_vol_list& list, unsigned int diskIndex, unsigned long long begin,
                   unsigned long long size);
