#pragma once

// The root of the dynamic-disk model of one machine: every disk the LDM code
// looked at, every disk group found on them and every volume object the
// partition engine sees. It owns all three lists (newest first) and is used
// by the engine's operating thread only.

#include <map>

#include "common/error.h"
#include "common/guid.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

class LdmComputer {
 public:
  // The name of a group made from scratch.
  static constexpr const char* kNewGroupName = "OrvantaDg0";

  LdmComputer() = default;
  ~LdmComputer();
  LdmComputer(const LdmComputer&) = delete;
  LdmComputer& operator=(const LdmComputer&) = delete;

  // Takes ownership; the disk joins the front of the list.
  void AddDisk(LdmDisk* disk);
  // Takes ownership; the group joins the front of the list.
  void AddGroup(LdmDgAccess* group);
  // Takes ownership and numbers the volume from the counter.
  void AddVolume(LdmVolume* volume);
  // Takes ownership; a copy keeps its number.
  void AddVolumeNoNum(LdmVolume* volume);

  LdmDisk* FindDiskByNumber(unsigned int number) const;
  LdmDisk* FindDiskByLuid(unsigned int luid) const;
  LdmDgAccess* GetRootDg() const;
  bool IfNoneGroupsExist() const { return groups == nullptr; }
  LdmVolume* FindVolumeByInternalInfo(const LdmRecord* record, const LdmDgAccess* group) const;
  // Unlinks the volume object (it is not freed: the caller takes it over).
  void RemoveVolumeObject(const LdmRecord* record, const LdmDgAccess* group);
  LdmDgAccess* FindGroupByPortionLuid(unsigned int luid) const;
  LdmDgAccess* FindGroupByGuidEx(const Common::GuidTemplate<Common::LittleEndian>& guid) const;
  // The first group whose host GUID, group GUID and name equal the disk's
  // private-header texts over their full widths.
  LdmDgAccess* FindGroupByDisk(const LdmDisk* disk) const;
  void MarkAllGroupsRootLike();
  void DeterminateRootLikeDg() { MarkAllGroupsRootLike(); }
  // A new empty root-like group named kNewGroupName with index 1, first in
  // the list; the disk is not added (the conversion to dynamic does that).
  [[nodiscard]] Common::Error CreateNewRawDgFromScratch(LdmDisk* disk, LdmDgAccess** out);
  // The group of a disk just made dynamic on a machine without one: the
  // disk examined afresh, its group found or made (index 1) and read.
  // Nothing is made for a disk that is not dynamic; a corrupted private
  // header marks it corrupted (state 8).
  [[nodiscard]] Common::Error CreateNewRootDgFromDisk(LdmDisk* disk, LdmDgAccess** out);
  // Takes at most 64 characters, zero-filled; the 65th byte stays as it was.
  void SetHostGuid(const char* text);
  // Frees every volume object, group and disk; keeps the host GUID text and
  // the portion map.
  void Clear();
  // An independent deep copy (only the engine disks below are shared).
  LdmComputer* InternalClone();

  LdmDisk* disks = nullptr;
  LdmDgAccess* groups = nullptr;
  LdmVolume* volumes = nullptr;
  unsigned int volumeCounter = 0;
  char hostGuid[65] = {};
  std::map<unsigned int, PSPortion> portions;
};

// Debug hooks: deletes the volume of that number from its group (in memory),
// and commits every group, tracing a failed commit.
void LdmDeleteShowVol(unsigned int number, LdmComputer* computer);
[[nodiscard]] Common::Error LdmFlushTest(LdmComputer* computer);

// Debug listings of the model, traced line by line.
void LdmShowDisk(const LdmComputer* computer);
void LdmShowVol(const LdmComputer* computer);

}  // namespace Fdisk
