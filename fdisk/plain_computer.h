#pragma once

// Plain computers: classic computers whose disks and volumes a platform
// supplies, with the partition engine's computer that shadows them (the
// couple computer), the refresh of their disk set and of their volumes, and
// the custom letters of a hooked volume refresh. The local computer is the
// plain computer of the machine this process runs on.

#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/computer.h"
#include "fdisk/letters.h"

namespace kiv {
class SingleOsLetterSetter;
}
namespace Fdisk {
namespace PS {
enum Type : unsigned int;
}
}  // namespace Fdisk
class holder_list;

// Platform states of a plain computer.
constexpr unsigned int kPlatformStateUnread = 0;
// The disk set is refreshed only above this state.
constexpr unsigned int kPlatformStateNoDisks = 2;
constexpr unsigned int kPlatformStateReady = 3;
constexpr unsigned int kPlatformStateNotifying = 4;

// Flag of SbPlatformRefresh: keep (or make) the easy-volume pseudo-disk.
constexpr unsigned int kPlatformRefreshEasyVol = 0x10;

class plain_computer : public da_computer {
 public:
  plain_computer();
  ~plain_computer() override;

  // Joins the loaded computers and, unless reached through an agent, reads
  // the machine (disks, structures, volumes and letters).
  void Construct(unsigned int flags);
  // Closes volumes and disks, the couple computer and the platform, then
  // leaves the loaded computers and deletes the object.
  void Destroy() override;

  bool IsReadWrite() const override { return m_readWrite != 0; }
  bool RefreshVolumes() override;
  void RefreshVer2VolumesInCoupleComputer() override;
  Common::Error DetectHookedVolHandlersLetters(unsigned int& changes) override;
  // Null while no couple computer was started; throws Fdisk::Stage::Error
  // 0x101C05 when the started one is gone from the engine's real stage.
  Fdisk::Computer* GetCoupleComputer() const override;
  Common::Error CreatePartition(const void* request, unsigned int size, void** result,
                                unsigned int& resultSize) override;
  unsigned int GetPlatformState() const override { return m_platformState; }
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override = 0;
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override = 0;

  // A new easy-volume pseudo-disk of this computer (replacing one made before).
  virtual void CreateEasyVol();
  virtual Common::Error PlatformCleanup();
  virtual void StopNotifications() = 0;
  // The engine's volumes as easy-volume holders.
  virtual void RefreshVer2Volumes();

  // The platform's disk set: startup flags on first use, removed disks
  // closed, new disks opened; true when a new disk was opened.
  bool SbPlatformRefresh(unsigned int flags);

  // The couple computer in the engine's real stage.
  void StartCoupleComputer();
  void CloseCoupleComputer();
  unsigned int GetCoupleComputerId() const { return m_coupleId; }

  void SetPlatformState(unsigned int state) { m_platformState = state; }
  void SetReadWrite(bool value) { m_readWrite = value ? 1 : 0; }

  // The volume refresh of the two modes (startup flag 0x8: native).
  bool RefreshVolumesNative();
  // Always false.
  bool RefreshVolumesHooked(bool withLetters);

  // The letters of Linux partitions and easy volumes that only this model
  // gives: taken back, and given the lowest letters still free.
  void ResetCustomLetters(kiv::SingleOsLetterSetter* setter);
  void SetupCustomLetters(kiv::SingleOsLetterSetter* setter);

  // Takes and compares the volume letters by holder id.
  void CreateLettersToHoldersIdsMapping();
  void CheckLettersToHoldersIdsMapping(unsigned int& changes);
  const LettersToHoldersIds& GetLettersToHoldersIds() const { return m_lettersToIds; }

 private:
  // The platform's free letters (bit n: 'C' + n), through the setter.
  unsigned int ReadFreeLetters(kiv::SingleOsLetterSetter* setter);
  void StoreFreeLetters(kiv::SingleOsLetterSetter* setter);

  unsigned int m_platformState = kPlatformStateUnread;
  unsigned char m_readWrite = 1;
  unsigned int m_coupleId = 0;
  LettersToHoldersIds m_lettersToIds;
};

class local_computer : public plain_computer {
 public:
  local_computer();
  ~local_computer() override;

  // The local machine's computer from its platform layer, not yet
  // constructed; null when no platform layer registered one.
  static local_computer* Create();

  // Registers itself as the local computer, starts the couple computer,
  // then constructs as a plain computer.
  void Construct(unsigned int flags);
  // Clears the local-computer registration, then destroys as a plain computer.
  void Destroy() override;

  // A null path empties the path; an empty path reads as null.
  void SetSnapshotStorage(const unsigned short* path, unsigned long long size) override;
  const unsigned short* GetSnapshotStoragePath() const override;
  unsigned long long GetSnapshotStorageSize() const override { return m_snapshotSize; }
  bool PlatformRefresh(unsigned int flags) override { return SbPlatformRefresh(flags); }
  // Startup flag 0x40000 follows whether the machine boots through UEFI.
  Common::Error RefreshStartupFlagsEx(unsigned int flags) override;
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override;
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override;
  void CreateEasyVol() override { plain_computer::CreateEasyVol(); }
  Common::Error PlatformCleanup() override = 0;
  virtual void ReleaseDiskResources();
  virtual void ReleaseVolumeResources();

  void ReleaseResources();

 private:
  std::basic_string<unsigned short> m_snapshotPath;
  unsigned long long m_snapshotSize = 0;
};

// Whether the object is a local computer (false for null).
bool IsComputerLocal(const da_computer* computer);
// Creates, constructs and registers the local computer once; returns the
// registered one (null when the machine offers none).
da_computer* LoadLocalComputer(unsigned int flags);

// What the local machine's platform layer registers: the maker of its
// computer (a local_computer not yet constructed, or null), whether the
// machine boots through UEFI, and its UEFI boot entries of a holder.
using LocalComputerMaker = local_computer* (*)();
using UefiEnabledCallBack = bool (*)();
using GetUefiBootVariablesCallBack = Common::Error (*)(const holder& h, std::vector<BootEntryInformation>& entries);
using SetUefiBootVariablesCallBack = Common::Error (*)(holder& h,
                                                       const std::vector<BootEntryInformation>& entries);
void SetLocalComputerMaker(LocalComputerMaker maker);
void SetUefiEnabledCallBack(UefiEnabledCallBack f);
void SetUefiBootVariablesCallBacks(GetUefiBootVariablesCallBack get, SetUefiBootVariablesCallBack set);
// False without a registered callback.
bool CallIsUefiEnabledCallBack();

// Easy-volume matching by physical locations.
// h's own locations equal the given ones, in any order (free space never
// matches; the GUID and scheme type take no part).
bool MatchHolder(const holder* h, const FdiskGuid* guid, unsigned int count, const vol_location* locations,
                 Fdisk::PS::Type type);
// Same default-order letter and same locations.
bool MatchHolders(const holder* a, const holder* b);
// The first holder of the list that matches and whose handler is absent,
// reports no Unix device or reports exactly this one.
holder* FindHolder(const holder_list* list, const FdiskGuid* guid, unsigned int count,
                   const vol_location* locations, Fdisk::PS::Type type, unsigned long long device);
// Removes and destroys the free-space holders of the list.
void RemoveFreeSpaces(holder_list& list);
// The first holder with the id, or null.
holder* FindHolderById(unsigned int id, const holder_list* list);
// The scheme type that the holder describes for imaging, 0 when it cannot.
unsigned int ObtainPSType(const holder* h);
// GUIDs in the order of their fields, the last eight bytes as one
// big-endian number.
bool GuidLess(const FdiskGuid& a, const FdiskGuid& b);
