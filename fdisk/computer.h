#pragma once

// Computers of the classic model: the root that owns a machine's disks, its
// free drive letters, its invalidated volumes and its startup flags.

#include "common/error.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"

#include <vector>

namespace Fdisk {
class Computer;
}
struct ComputerIdentifier;
struct Connection;
struct agent_pack_data;
// The machine's UEFI boot entries that concern a holder; the classic model
// only passes them through.
struct BootEntryInformation;
class holder;

// Startup flags that the classic model reads.
constexpr unsigned int kStartupHookedLetters = 0x2;
constexpr unsigned int kStartupNativeVolumeRefresh = 0x8;
constexpr unsigned int kStartupAltDiskOrder = 0x10;
constexpr unsigned int kStartupNoDefaultLetterOrder = 0x20;
constexpr unsigned int kStartupSortByIface = 0x40;
constexpr unsigned int kStartupProtectLdm = 0x800;
constexpr unsigned int kStartupHiddenOnSystem = 0x1000;
constexpr unsigned int kStartupCanSetLetter = 0x2000;
constexpr unsigned int kStartupProtectGpt = 0x8000;
constexpr unsigned int kStartupRawLockCycle = 0x20000;
constexpr unsigned int kStartupUefi = 0x40000;
constexpr unsigned int kStartupCommitSyncCheck = 0x80000;

class fdisk_object {
 public:
  static constexpr unsigned int kSignatureConstructed = 0x53435453;  // "STCS"
  static constexpr unsigned int kSignatureReady = 0x5343594D;        // "MYCS"
  static constexpr unsigned int kSignatureDestroying = 0x5344594D;   // "MYDS"
  static constexpr unsigned int kSignatureDestroyed = 0x53445453;    // "STDS"

  fdisk_object() = default;
  virtual ~fdisk_object() { m_signature = kSignatureDestroyed; }
  fdisk_object(const fdisk_object&) = delete;
  fdisk_object& operator=(const fdisk_object&) = delete;

  virtual void Destroy();
  void Construct() { m_signature = kSignatureReady; }
  unsigned int GetSignature() const { return m_signature; }

 private:
  unsigned int m_signature = kSignatureConstructed;
};

class da_computer : public fdisk_object {
 public:
  da_computer();
  ~da_computer() override;

  // Ready, and at the end of the loaded computers.
  void Construct();
  // Drops the holders (not for an agent's computer), leaves the loaded
  // computers, then deletes the object.
  void Destroy() override;

  // 0 (equal) only for a null id.
  virtual int CompareNetId(const ComputerIdentifier* id) const;
  virtual vol_handler* CreateVolHandler();
  // True for a computer reached through an agent: no local holders are
  // built or destroyed.
  virtual bool GetAgentFlag() const;
  virtual Connection* GetMainConnection() const;
  virtual bool IsPlain() const;
  virtual bool IsReadWrite() const;
  virtual void SetSnapshotStorage(const unsigned short* path, unsigned long long size);
  virtual const unsigned short* GetSnapshotStoragePath() const;
  virtual unsigned long long GetSnapshotStorageSize() const;
  virtual void LocalNotifyDisks();
  virtual void LocalNotifyVolumes();
  virtual void LocalNotifyDisk(unsigned int disk);
  virtual void LocalNotifyDisk(unsigned int disk, unsigned long long start, unsigned long long count);
  virtual void LocalNotifyVolume(unsigned int volume);
  // True when a disk appeared.
  virtual bool PlatformRefresh(unsigned int flags);
  virtual Common::Error RefreshStartupFlagsEx(unsigned int flags);
  virtual Common::Error RefreshStartupFlags(unsigned int flags);
  // True when a volume or a letter changed.
  virtual bool RefreshVolumes();
  virtual void RefreshVer2VolumesInCoupleComputer();
  virtual Common::Error SbGetDiskCnt(unsigned int& count);
  virtual Common::Error SbOpenDisk(unsigned int index, stddisk*& disk);
  // Bit n stands for 'A' + n on a computer with native volume refresh, for
  // 'C' + n on one with hooked volume refresh.
  virtual Common::Error SbGetFreeLetters(unsigned long& bitmap);
  virtual Common::Error SbGetVolIndexByDir(unsigned int disk, unsigned int flags, const unsigned short* dir,
                                           unsigned int& index);
  virtual Common::Error SbGetVolumeCnt(unsigned int& count);
  virtual Common::Error SbOpenVolume(unsigned int index, vol_handler*& handler);
  virtual Common::Error SbNotifyDisks();
  virtual Common::Error SbNotifyVolumes();
  virtual Common::Error SbNotifyDisk(unsigned int disk);
  virtual Common::Error SbNotifyDisk(unsigned int disk, unsigned long long start, unsigned long long count);
  virtual Common::Error SbNotifyVolume(unsigned int volume);
  // The platform has no UEFI boot entries to offer here: 0x100401.
  virtual Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries);
  virtual Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries);
  // Success, nothing changed.
  virtual Common::Error DetectHookedVolHandlersLetters(unsigned int& changes);
  virtual unsigned int SmartReceive(Connection* connection, unsigned int& size, agent_pack_data& data);
  virtual void Startup();
  virtual Fdisk::Computer* GetCoupleComputer() const;
  // Creates a volume from a serialised create request; the base does nothing.
  virtual Common::Error CreatePartition(const void* request, unsigned int size, void** result,
                                        unsigned int& resultSize);
  virtual bool IsEmulated() const;
  // How far the platform under the computer has come up: 0 before its
  // startup flags were read; 3 and above once its disks may be listed
  // (the local machine answers 4 once it hears of changes). Computers
  // without a platform answer 0.
  virtual unsigned int GetPlatformState() const;
  // The network identifier of a remote computer; null for a local one.
  virtual const ComputerIdentifier* GetNetId() const;

  // 1-based place in the loaded list (1 + the computers before it).
  unsigned int GetOrdinal() const;
  // A new 16-byte GUID (array delete) of the primary dynamic-disk group of
  // the couple computer; zero without one.
  unsigned char* GetPrimaryGroupGuid() const;

  // A new copy (array delete) of the name of the primary dynamic-disk group
  // of the couple computer; empty without one.
  char* GetPrimaryGroupName() const;

  // Disks are owned by the computer; adding links the disk to it.
  void AddDisk(stddisk* disk);
  // Unlinks the disk without destroying it.
  void RemoveDisk(stddisk* disk);
  stddisk_list& GetDisks() { return m_disks; }
  const stddisk_list& GetDisks() const { return m_disks; }
  stddisk_list& GetSecondDisks() { return m_secondDisks; }
  inv_vol_list& GetInvVols() { return m_invVols; }

  unsigned int GetId() const { return m_id; }
  unsigned int GetStartupFlags() const { return m_startupFlags; }
  void SetStartupFlags(unsigned int flags) { m_startupFlags = flags; }
  unsigned int GetDefaultLetterOrder() const { return m_defaultLetterOrder; }
  void SetDefaultLetterOrder(unsigned int order) { m_defaultLetterOrder = order; }
  bool GetNeedRebootAfter() const { return m_needRebootAfter != 0; }
  void SetNeedRebootAfter(bool value) { m_needRebootAfter = value ? 1 : 0; }
  bool GetNeedRebootObligatoryAfter() const { return m_needRebootObligatoryAfter != 0; }
  void SetNeedRebootObligatoryAfter(bool value) { m_needRebootObligatoryAfter = value ? 1 : 0; }
  const Common::Error& GetCommonError() const { return m_commonError; }
  void SetCommonError(const Common::Error& error) { m_commonError = error; }
  bool GetCreatableAnywhere() const { return m_creatableAnywhere != 0; }
  void SetCreatableAnywhere(bool value) { m_creatableAnywhere = value ? 1 : 0; }
  unsigned int GetCurrentFreeLetters() const { return m_freeLetters; }
  void SetCurrentFreeLetters(unsigned int bitmap) { m_freeLetters = bitmap; }
  unsigned int GetCommittedFreeLetters() const { return m_committedFreeLetters; }
  void SetCommittedFreeLetters(unsigned int bitmap) { m_committedFreeLetters = bitmap; }
  unsigned int GetPendingNotifications() const { return m_pendingNotifications; }
  void SetPendingNotifications(unsigned int flags) { m_pendingNotifications = flags; }
  disk_easy_vol* GetEasyVolDisk() const { return m_easyVol; }
  unsigned int GetOsKind() const { return m_osKind; }
  void SetOsKind(unsigned int kind) { m_osKind = kind; }

 protected:
  // The computer owns the pseudo-disk; one set before is destroyed.
  void SetEasyVolDisk(disk_easy_vol* disk);

 private:
  stddisk_list m_disks;
  stddisk_list m_secondDisks;
  inv_vol_list m_invVols;
  unsigned char m_creatableAnywhere = 0;
  disk_easy_vol* m_easyVol = nullptr;
  Common::Error m_commonError;
  unsigned int m_committedFreeLetters = 0;
  unsigned int m_freeLetters = 0;
  unsigned int m_id = 0;
  unsigned char m_needRebootAfter = 0;
  unsigned char m_needRebootObligatoryAfter = 0;
  unsigned int m_defaultLetterOrder = 7;
  unsigned int m_startupFlags = 0;
  unsigned int m_osKind = 0;
  unsigned int m_pendingNotifications = 0;
};

const ComputerIdentifier* GetComputerNetId(const da_computer* computer);

// The local machine's computer, or null.
da_computer* GetLocalComputer();
void SetLocalComputer(da_computer* computer);
// Sets the last computer id: the next computer gets id + 1.
void SetComputerNewID(unsigned int id);
// Set by every LocalNotify operation.
bool GetChangeSeenFlag();
void SetChangeSeenFlag(bool value);
