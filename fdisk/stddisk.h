#pragma once

// Classic disks: the sector device with the guarded sector operation
// (smart_op_disk), the disk with everything the classic model keeps about it
// (stddisk), the list in which a computer keeps its disks, the placeholder
// disk of a computer's simple volumes, and the partition-structure record.

#include <optional>
#include <string>

#include "common/aligned_buffer.h"
#include "common/error.h"
#include "common/intrusive_list.h"
#include "fdisk/adv_boot.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/errors.h"

class da_computer;
struct DiskGroupParameters;
struct PartitionAlignmentEx;

namespace Fdisk {
namespace PS {
enum Type : unsigned int;
}
}  // namespace Fdisk

// Operation codes beyond read and write that the classic model passes to
// IoOp.
constexpr Fdisk::DiskOp kDiskOpVerify = static_cast<Fdisk::DiskOp>(5);
constexpr Fdisk::DiskOp kDiskOpSync = static_cast<Fdisk::DiskOp>(6);

// The scheme types and unsupported-structure codes are in fdisk/ver2c/shared_codes.h.

// The error code of an image-backed disk for a sector its image does not
// store: such failures are passed on at once.
constexpr unsigned int kSectorNotInImageCode = resizer::SectorNotStored::kCode;

// The speed value of a disk not measured yet: to be measured, chosen by a
// disk scan, and the measuring buffer could not be had.
constexpr unsigned int kSpeedToMeasure = 1000;
constexpr unsigned int kSpeedChosen = 1001;
constexpr unsigned int kSpeedNoBuffer = 1002;

// Partition-structure selectors.
constexpr unsigned int kPSCurrent = 0;
constexpr unsigned int kPSOriginal = 1;
constexpr unsigned int kPSOriginalOrCurrent = 2;

struct DiskPS {
  Common::Error loadError;
  holder* mbr = nullptr;       // MBR root (also the protective MBR of a GPT)
  holder* main = nullptr;      // root of a non-MBR structure
  unsigned int type = 0;       // scheme type
  unsigned int unsupCode = 0;  // unsupported-structure code
  adv_boot advBoot;
  unsigned char mbrExt = 0;
  FdiskGuid guid;

  bool IsFilled() const { return mbr != nullptr || main != nullptr; }
  // Back to empty: no error, no holders, type 0, code 0, descriptor, flag and
  // GUID cleared. The holders themselves are not touched.
  void Reset();
  // Copies everything but the holders.
  void CloneData(const DiskPS& from);
  // Same scheme type and disk GUID.
  bool IsEquData(const DiskPS& other) const;
};

class smart_op_disk : public Fdisk::SimpleDisk {
 public:
  smart_op_disk();
  ~smart_op_disk() override;
  smart_op_disk(const smart_op_disk&) = delete;
  smart_op_disk& operator=(const smart_op_disk&) = delete;

  virtual da_computer* GetComputer() const = 0;
  virtual Common::Error GetDevName(const unsigned short*& text) const;
  virtual unsigned int GetDiskId() const = 0;
  virtual long long GetHandle() const;
  virtual unsigned int GetIndex() const;
  virtual unsigned int GetPartitionId() const;
  virtual Common::Error GetSysName(const unsigned short*& text) const;
  virtual Common::Error IsPartOfComposite(bool& part) const;
  virtual void NotifyFsChanges(unsigned long long begin, unsigned long long size);
  // The raw transfer of a device.
  virtual Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                              unsigned long long count);
  virtual unsigned long long GetDiskBegin() const = 0;
  virtual bool IsRemoved() const;

  // The whole range first; after a failure sector by sector, asking the
  // disk-error callback whether to retry, ignore or abort.
  Common::Error OpSmart(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                        unsigned long long count);

  // Copies of the texts replace the names (null clears).
  void SetDevName(const unsigned short* name);
  void SetSysName(const unsigned short* name);
  bool GetRemovedFlag() const { return m_removed != 0; }
  bool GetIgnoreAllFlag() const { return m_ignoreAll != 0; }

 private:
  // Absent names are null to callers.
  std::optional<Common::WString> m_devName;
  std::optional<Common::WString> m_sysName;
  unsigned char m_removed = 0;
  unsigned char m_ignoreAll = 0;
};

class stddisk : public smart_op_disk {
 public:
  stddisk();
  ~stddisk() override;

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                     unsigned long long count) override;
  da_computer* GetComputer() const override { return m_computer; }
  unsigned int GetDiskId() const override { return m_diskId; }
  unsigned long long GetDiskBegin() const override { return 0; }
  bool IsRemoved() const override { return false; }

  virtual Common::Error Close();
  virtual void CommitPartStrucData();
  virtual void CompressHolderList();
  virtual void DestroyHolderList();
  virtual Common::Error Disable();
  virtual void DiscardPartStrucData();
  virtual Common::Error FixPSSize(bool mark);
  virtual const unsigned char* GetBiosHddParams() const;
  virtual const unsigned char* GetBiosExtParams() const;
  virtual const unsigned char* GetBiosEddParams() const;
  virtual const DiskPS* GetDiskPS(unsigned int selector) const;
  virtual DiskPS* GetDiskPS(unsigned int selector);
  // The string id of a disk handed in by a host; null for other disks.
  virtual const char* GetEmulatedId() const;
  virtual bool GetEzbiosFlag() const;
  virtual const FdiskGuid* GetGptGuid(unsigned int selector) const;
  virtual const void* GetLinuxIdeParams() const;
  virtual holder* GetMainPSHolder(unsigned int selector) const;
  virtual unsigned long long GetMaxMsdosAbsSectorInt() const;
  virtual holder* GetMbr(unsigned int selector) const;
  virtual adv_boot* GetMbrExt();
  virtual bool GetMigratedFlag() const;
  virtual unsigned int GetNtSerial() const;
  virtual unsigned int GetNumber() const;
  virtual unsigned int GetPSType(unsigned int selector) const;
  virtual unsigned int GetRefreshFlags() const;
  virtual unsigned int GetRestoredId() const;
  virtual bool GetSkippedVolFlag() const;
  virtual unsigned int GetUnsupPartStruc() const;
  virtual unsigned char GetUnderlayeredLDMPartStruc() const;
  virtual unsigned char GetUserLbaFlag() const;
  virtual bool IsBiosExt() const;
  virtual bool IsCopied() const;
  virtual bool IsEasyVol() const;
  virtual bool IsCreatable(unsigned int kind, unsigned int mode) const;
  virtual bool IsLogicalPreferred() const;
  virtual bool IsMbrExt() const;
  virtual bool IsPsChangable() const;
  virtual bool IsReadWriteInt() const;
  virtual bool IsRemovable() const;
  virtual bool AreUnsupPartStrucsEq() const;
  virtual Common::Error Lock(const unsigned short*& owner, bool& ownerAllocated);
  virtual void SetEzbiosFlag(bool flag);
  // Makes `sector` the last one; only disks that take their size from
  // outside accept it (false otherwise).
  virtual bool FixMaxAbsSector(unsigned long long sector);
  virtual void SetCreatable(unsigned int kind, unsigned int mode, bool value);
  virtual void SetLogicalPreferred(bool value);
  virtual void SetMbrExtFlag(bool value);
  virtual void SetMigratedFlag(bool value);
  virtual void SetNtSerial(unsigned int serial);
  virtual void SetRefreshFlags(unsigned int flags);
  virtual void SetRestoredId(unsigned int id);
  virtual void SetSkippedVolFlag(bool value);
  virtual void SetUnsupPartStruc(unsigned int code);
  virtual void SetUnderlayeredLDMPartStruc(unsigned char code);
  virtual void SetUserLbaFlag(unsigned char flag);
  virtual Common::Error Unlock();
  virtual Common::Error VolSetLetter(unsigned long long begin, unsigned long long size, char letter,
                                     bool& changed);
  virtual Common::Error InitializeInt();
  virtual Common::Error Await();
  virtual Common::Error Deploy(Fdisk::PS::Type type, DiskGroupParameters* params);
  virtual void ReleaseResources();

  unsigned int GetOrdinal() const { return GetNumber(); }
  bool IsReadWrite() const;
  bool IsCreatable(unsigned int kind, const PartitionAlignmentEx& alignment) const;
  Common::Error SetSectorSize(unsigned int size);
  // A geometry without sectors per track is refused and leaves the disk as it was.
  void SetGeometry(unsigned int sectorsPerTrack, unsigned int lastHead);
  void SetIface(unsigned int type, unsigned int host, unsigned int bus, unsigned int target);
  void SetModel(const char* text, unsigned int length);
  bool OverridePhysicalSectorParams(unsigned int offset, unsigned int size);
  bool StopParamOverriding();
  Common::Error SmartLock(const unsigned short*& owner, bool& ownerAllocated);
  void SmartUnlock();
  Common::Error AutoLock(const unsigned short*& owner, bool& ownerAllocated);
  void AutoUnlock();
  // Asks the device to flush pending writes; a failed flush stays pending
  // and is returned.
  Common::Error Sync();
  void MeasureBegin();
  bool MeasureEnd(bool stop);
  unsigned int CalcSpeed(unsigned long long sectors, unsigned int milliseconds) const;
  unsigned long long GetMaxMsdosAbsSector() const;

  // The physical-sector pair in force: the override when set, else the reported one.
  unsigned int GetLogicalSectorOffset() const;
  unsigned int GetPhysicalSectorSize() const;
  void SetReportedPhysicalSectorParams(unsigned int offset, unsigned int size);

  // The BIOS view: the emulated pair when emulation is active, else the real one.
  bool HasBiosNumber() const;
  unsigned char GetBiosNumber() const;
  void SetBiosNumber(unsigned char number);
  // A number whose presence the caller decides (a disk handed in from
  // outside has one only when bit 7 is set).
  void SetBiosNumber(unsigned char number, bool present);
  void SetEmulatedBiosNumber(unsigned char number, bool active);
  // The two halves of the BIOS view one by one: the real number, and the
  // emulated number with its presence and the switch that chooses it.
  bool HasRealBiosNumber() const { return m_hasBiosNum != 0; }
  unsigned char GetRealBiosNumber() const { return m_biosNum; }
  bool HasEmulatedBiosNumber() const { return m_hasBiosNumEmu != 0; }
  unsigned char GetEmulatedBiosNumber() const { return m_biosNumEmu; }
  void SetHasEmulatedBiosNumber(bool present) { m_hasBiosNumEmu = present ? 1 : 0; }
  bool IsBiosEmulationActive() const { return m_biosEmuActive != 0; }
  void SetBiosEmulationActive(bool active) { m_biosEmuActive = active ? 1 : 0; }

  // Links and lists.
  stddisk* GetNext() const { return m_listLink.Next(); }
  stddisk* GetPrev() const { return m_listLink.Prev(); }
  holder_list& GetHolderList() { return m_holders; }
  const holder_list& GetHolderList() const { return m_holders; }
  holder_list& GetOrigHolderList() { return m_origHolders; }
  void SetComputer(da_computer* computer) { m_computer = computer; }

  // Plain fields.
  bool IsPresent() const { return m_present != 0; }
  void SetPresent(bool present) { m_present = present ? 1 : 0; }
  bool IsSyncPending() const { return m_syncPending != 0; }
  void SetSyncPending(bool pending) { m_syncPending = pending ? 1 : 0; }
  bool IsCorrupted() const { return m_corrupted != 0; }
  void SetCorrupted(bool corrupted) { m_corrupted = corrupted ? 1 : 0; }
  int GetLockCount() const { return m_lockCount; }
  bool IsAutoLocked() const { return m_autoLocked != 0; }
  // The measured speed; before a measurement it holds the measurement
  // state: kSpeedToMeasure, kSpeedChosen, kSpeedNoBuffer.
  unsigned int GetSpeed() const { return m_speed; }
  void SetSpeed(unsigned int speed) { m_speed = speed; }
  bool IsMeasuring() const { return m_measuring != 0; }
  // Whether the disk's read speed is to be measured by a disk scan.
  bool IsMeasureWanted() const { return m_measureWanted != 0; }
  void SetMeasureWanted(bool wanted) { m_measureWanted = wanted ? 1 : 0; }
  // Null when not set.
  const char* GetModel() const { return m_model ? m_model->c_str() : nullptr; }
  const char* GetControllerDesc() const { return m_controllerDesc ? m_controllerDesc->c_str() : nullptr; }
  const char* GetHwSerial() const { return m_hwSerial ? m_hwSerial->c_str() : nullptr; }
  // Copies of the texts replace the old ones (null clears).
  void SetControllerDesc(const char* text);
  void SetHwSerial(const char* text);
  unsigned int GetIfaceType() const { return m_ifaceType; }
  unsigned int GetIfaceHost() const { return m_ifaceHost; }
  unsigned int GetIfaceBus() const { return m_ifaceBus; }
  unsigned int GetIfaceTarget() const { return m_ifaceTarget; }
  unsigned long long GetUserData() const { return m_userData; }
  void SetUserData(unsigned long long data) { m_userData = data; }
  bool GetUserFlag() const { return m_userFlag != 0; }
  void SetUserFlag(bool flag) { m_userFlag = flag ? 1 : 0; }
  unsigned int GetBackupMark() const { return m_backupMark; }
  void SetBackupMark(unsigned int mark) { m_backupMark = mark; }
  unsigned long long GetReadCounter() const { return m_readCounter; }
  unsigned long long GetWriteCounter() const { return m_writeCounter; }
  void AddReadCounter(unsigned long long n) { m_readCounter += n; }
  void AddWriteCounter(unsigned long long n) { m_writeCounter += n; }
  void SetMaxAbsSector(unsigned long long last) { m_maxAbsSector = last; }
  Fdisk::Locus& MaxLocus() { return m_maxLocus; }

  // The first failure of a change that did not reach the disk or the
  // system since the last clear (a partition table that could not be
  // written, a volume that could not be locked for deletion): such a change
  // is never taken for done.
  const Common::Error& GetChangeError() const { return m_changeError; }
  void SetChangeError(const Common::Error& error);
  void ClearChangeError() { m_changeError = Common::Error(); }

 private:
  friend class stddisk_list;

  Common::IntrusiveLink<stddisk> m_listLink;
  holder_list m_holders;
  holder_list m_origHolders;
  std::optional<std::string> m_controllerDesc;
  std::optional<std::string> m_hwSerial;
  unsigned char m_autoLocked = 0;
  unsigned int m_backupMark = 0;
  unsigned char m_biosNumEmu = 0;
  unsigned char m_biosEmuActive = 0;
  unsigned char m_hasBiosNumEmu = 0;
  unsigned char m_biosNum = 0;
  unsigned char m_hasBiosNum = 0;
  unsigned int m_measuredMs = 0;
  unsigned int m_measureStart = 0;
  da_computer* m_computer = nullptr;
  unsigned long long m_readCounter = 0;
  unsigned long long m_measuredSectors = 0;
  unsigned long long m_sectorsSinceStart = 0;
  unsigned long long m_writeCounter = 0;
  unsigned int m_diskId = 0;
  unsigned int m_ifaceBus = 0;
  unsigned int m_ifaceHost = 0;
  unsigned int m_ifaceTarget = 0;
  unsigned int m_ifaceType = 0;
  unsigned char m_corrupted = 0;
  unsigned char m_measuring = 0;
  unsigned char m_measureWanted = 0;
  std::optional<std::string> m_model;
  unsigned char m_present = 0;
  unsigned int m_restoredId = 0;
  int m_lockCount = 0;
  unsigned int m_speed = 1000;
  unsigned long long m_userData = 0;
  unsigned char m_userFlag = 0;
  unsigned char m_syncPending = 0;
  unsigned int m_logicalSectorOffset = 0;
  unsigned int m_physicalSectorSize = 0;
  unsigned char m_override = 0;
  unsigned int m_overrideLogicalSectorOffset = 0;
  unsigned int m_overridePhysicalSectorSize = 0;
  Common::Error m_changeError;
};

// A computer's disks, linked through the disks' own links. Clear() deletes
// the disks; a disk deleted while listed leaves its list.
class stddisk_list : public Common::IntrusiveList<stddisk, &stddisk::m_listLink> {};

// The disk without sectors that carries a computer's simple volumes.
class disk_easy_vol : public stddisk {
 public:
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                     unsigned long long count) override;
  bool IsEasyVol() const override { return true; }
  bool IsReadWriteInt() const override { return false; }
};

// A zeroed buffer of `sectors` sectors of the disk, aligned to its sector
// size, for one call's own transfers (no call reads what another left in a
// buffer). Empty when the size is unusable or memory runs out.
Common::AlignedBuffer NewSectorBuffer(const stddisk& disk, unsigned long long sectors = 1);
// Sets the last disk id; the next disk gets id + 1.
void SetDiskNewID(unsigned int id);
// Steady-clock milliseconds (never stepping with the wall clock), truncated
// to 32 bits: for measuring speed, differences only.
unsigned int GetTime();

stddisk* GetDiskByBiosNum(const da_computer* computer, unsigned char n);
stddisk* GetBiosBootDisk(stddisk* disk);
unsigned int GetComputerId(const stddisk* disk);
bool IsNtSignatureInvalid(stddisk* disk, unsigned int signature);
// CloneEvData(restore) on every simple-volume holder of the computer.
void CloneEvData(da_computer* computer, bool restore);
void RefreshFDiskVer2Disks(da_computer* computer);
Common::Error Deploy(stddisk* disk, Fdisk::PS::Type type, DiskGroupParameters* params);
