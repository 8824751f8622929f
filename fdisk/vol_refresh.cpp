#include "common/guid.h"
#include "fdisk/holder.h"
#include "fdisk/os_letter_setter.h"
#include "fdisk/plain_computer.h"

bool plain_computer::RefreshVolumes() { return false; }
void plain_computer::RefreshVer2VolumesInCoupleComputer() {}
Common::Error plain_computer::DetectHookedVolHandlersLetters(unsigned int&) { return Common::Error(); }
void plain_computer::RefreshVer2Volumes() {}
bool plain_computer::RefreshVolumesNative() { return false; }
bool plain_computer::RefreshVolumesHooked(bool) { return false; }
void plain_computer::ResetCustomLetters(kiv::SingleOsLetterSetter*) {}
void plain_computer::SetupCustomLetters(kiv::SingleOsLetterSetter*) {}
void plain_computer::CreateLettersToHoldersIdsMapping() { ::CreateLettersToHoldersIdsMapping(this, m_lettersToIds); }
void plain_computer::CheckLettersToHoldersIdsMapping(unsigned int& changes) {
  ::CheckLettersToHoldersIdsMapping(this, m_lettersToIds, changes);
}
unsigned int plain_computer::ReadFreeLetters(kiv::SingleOsLetterSetter*) { return 0; }
void plain_computer::StoreFreeLetters(kiv::SingleOsLetterSetter*) {}

bool MatchHolder(const holder*, const FdiskGuid*, unsigned int, const vol_location*, Fdisk::PS::Type) { return false; }
bool MatchHolders(const holder*, const holder*) { return false; }
holder* FindHolder(const holder_list*, const FdiskGuid*, unsigned int, const vol_location*, Fdisk::PS::Type,
                   unsigned long long) {
  return nullptr;
}
void RemoveFreeSpaces(holder_list&) {}
holder* FindHolderById(unsigned int, const holder_list*) { return nullptr; }
unsigned int ObtainPSType(const holder*) { return 0; }
bool GuidLess(const FdiskGuid& a, const FdiskGuid& b) { return a < b; }
