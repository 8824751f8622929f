#include "fdisk/ver2c/ldm/computer.h"

#include <cstring>
#include <vector>

#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

LdmComputer::~LdmComputer() { Clear(); }

void LdmComputer::AddDisk(LdmDisk* disk) {
  disk->computer = this;
  disk->nextInComputer = disks;
  disks = disk;
}

void LdmComputer::AddGroup(LdmDgAccess* group) {
  group->computer = this;
  group->next = groups;
  groups = group;
}

void LdmComputer::AddVolume(LdmVolume* volume) {
  volume->number = volumeCounter++;
  AddVolumeNoNum(volume);
}

void LdmComputer::AddVolumeNoNum(LdmVolume* volume) {
  volume->nextInComputer = volumes;
  volumes = volume;
}

LdmDisk* LdmComputer::FindDiskByNumber(unsigned int number) const {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInComputer)
    if (d->number == number) return d;
  return nullptr;
}

LdmDisk* LdmComputer::FindDiskByLuid(unsigned int luid) const {
  for (LdmDisk* d = disks; d != nullptr; d = d->nextInComputer)
    if (d->GetLuid() == luid) return d;
  return nullptr;
}

LdmDgAccess* LdmComputer::GetRootDg() const {
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next)
    if (g->rootLike) return g;
  return nullptr;
}

LdmVolume* LdmComputer::FindVolumeByInternalInfo(const LdmRecord* record, const LdmDgAccess* group) const {
  for (LdmVolume* v = volumes; v != nullptr; v = v->nextInComputer)
    if (v->record == record && v->group == group) return v;
  return nullptr;
}

void LdmComputer::RemoveVolumeObject(const LdmRecord* record, const LdmDgAccess* group) {
  LdmVolume* found = FindVolumeByInternalInfo(record, group);
  if (found == nullptr) return;
  for (LdmVolume** at = &volumes; *at != nullptr; at = &(*at)->nextInComputer) {
    if (*at == found) {
      *at = found->nextInComputer;
      found->nextInComputer = nullptr;
      return;
    }
  }
}

LdmDgAccess* LdmComputer::FindGroupByPortionLuid(unsigned int luid) const {
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next)
    if (g->FindVolumeByLuid(luid) != nullptr) return g;
  return nullptr;
}

LdmDgAccess* LdmComputer::FindGroupByGuidEx(const Common::GuidTemplate<Common::LittleEndian>& guid) const {
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next)
    if (std::memcmp(g->GetGroupGuid().Bytes(), guid.Bytes(), 16) == 0) return g;
  return nullptr;
}

LdmDgAccess* LdmComputer::FindGroupByDisk(const LdmDisk* disk) const {
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next)
    if (std::memcmp(g->hostGuid, disk->hostGuid, sizeof(g->hostGuid)) == 0 &&
        std::memcmp(g->groupGuid, disk->groupGuid, sizeof(g->groupGuid)) == 0 &&
        std::memcmp(g->groupName, disk->groupName, sizeof(g->groupName)) == 0)
      return g;
  return nullptr;
}

void LdmComputer::MarkAllGroupsRootLike() {
  LdmLogFast("Mark All groups as Root Like Dgs");
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next) g->rootLike = true;
}

Common::Error LdmComputer::CreateNewRawDgFromScratch(LdmDisk*, LdmDgAccess** out) {
  std::memset(hostGuid, 0, sizeof(hostGuid));
  auto* group = new LdmDgAccess(kNewGroupName, this);
  group->groupIndex = 1;
  AddGroup(group);
  if (out != nullptr) *out = group;
  group->rootLike = true;
  return Common::Error();
}

// A GUID text is 36 characters: reading a fixed 64 bytes would run past the
// end of a shorter text, so the copy stops at its terminator and fills the
// rest of the 64 bytes with zeros.
void LdmComputer::SetHostGuid(const char* text) { std::strncpy(hostGuid, text, sizeof(hostGuid) - 1); }

void LdmComputer::Clear() {
  while (volumes != nullptr) {
    LdmVolume* v = volumes;
    volumes = v->nextInComputer;
    delete v;
  }
  while (groups != nullptr) {
    LdmDgAccess* g = groups;
    groups = g->next;
    delete g;
  }
  while (disks != nullptr) {
    LdmDisk* d = disks;
    disks = d->nextInComputer;
    delete d;
  }
  volumeCounter = 0;
}

LdmComputer* LdmComputer::InternalClone() {
  auto* copy = new LdmComputer;
  for (const LdmDisk* d = disks; d != nullptr; d = d->nextInComputer) copy->AddDisk(d->InternalClone(copy));
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next) copy->AddGroup(g->InternalClone(copy));
  for (const LdmVolume* v = volumes; v != nullptr; v = v->nextInComputer) copy->AddVolumeNoNum(v->InternalClone(copy));
  for (LdmDgAccess* g = groups; g != nullptr; g = g->next) g->cloneLink = nullptr;
  copy->volumeCounter = volumeCounter;
  std::memcpy(copy->hostGuid, hostGuid, sizeof(hostGuid));
  copy->portions = portions;
  return copy;
}

void LdmShowDisk(const LdmComputer* computer) {
  LdmLogFast("-------- Disk Objects --------");
  for (const LdmDisk* d = computer->disks; d != nullptr; d = d->nextInComputer)
    LdmLogFast("DISK: %x '%s' dgaidx=%d", d->number, LdmDiskStateWord(d->state),
               d->group != nullptr ? static_cast<int>(d->group->groupIndex) : 0);
}

void LdmShowVol(const LdmComputer* computer) {
  LdmLogFast("------ Volumes Objects ------");
  for (const LdmVolume* v = computer->volumes; v != nullptr; v = v->nextInComputer)
    LdmLogFast("VOLUME: %08x: %llx '%.32s'", v->number, v->rid, v->name);
  LdmLogFast("LDM initialization complete");
}

void LdmDeleteShowVol(unsigned int number, LdmComputer* computer) {
  LdmVolume* found = nullptr;
  for (LdmVolume* v = computer != nullptr ? computer->volumes : nullptr; v != nullptr && found == nullptr;
       v = v->nextInComputer)
    if (v->number == number) found = v;
  if (found == nullptr || found->group == nullptr || found->record == nullptr) {
    LdmLogFast("Volume not found");
    return;
  }
  LdmLogFast("Deleting Volume");
  found->group->DeleteVolume(found->record, 0);
}

Common::Error LdmFlushTest(LdmComputer* computer) {
  if (computer == nullptr) {
    LdmLogFast("No LDM computer found");
    return Common::Error();
  }
  for (LdmDgAccess* g = computer->groups; g != nullptr; g = g->next) {
    LdmLogFast("Flush group");
    if (g->Commit().Failed()) LdmLogFast("Flush group: commit failed");
  }
  return Common::Error();
}

}  // namespace Fdisk
