// Tying a plain computer's partitions to the volumes its platform shows:
// natively, by matching each platform volume to a holder through its
// physical locations, or hooked, by giving every partition a handler of our
// own; and the easy-volume holders of volumes that are no single partition.

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "common/guid.h"
#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/easy_vol.h"
#include "fdisk/holder.h"
#include "fdisk/os_letter_setter.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"

namespace vol_refresh_cpp { namespace {

bool IsDriveLetter(char c) { return c >= 'C' && c <= 'Z'; }

auto LocationKey(const vol_location& l) {
  // Records with a disk id sort by it; records without one come first and
  // sort by platform disk number.
  return std::make_tuple(l.diskId != 0 ? 1u : 0u, l.diskId, l.diskId == 0 ? l.platformDiskNumber : 0u, l.first);
}

bool LocationLess(const vol_location& a, const vol_location& b) { return LocationKey(a) < LocationKey(b); }

bool SameDisk(const vol_location& a, const vol_location& b) {
  if (a.diskId == 0 || b.diskId == 0) return a.platformDiskNumber == b.platformDiskNumber;
  return a.diskId == b.diskId;
}

bool IsStale(const holder* h) {
  const auto* easy = dynamic_cast<const holder_easy_vol*>(h);
  return easy && easy->GetStaleMark();
}

void SetStale(holder* h, bool mark) {
  if (auto* easy = dynamic_cast<holder_easy_vol*>(h)) easy->SetStaleMark(mark);
}

std::vector<holder*> TreeHolders(stddisk* disk, unsigned int selector) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, disk->GetDiskPS(selector), [&](holder* h) { out.push_back(h); });
  return out;
}

void DeleteFromList(holder_list& list, holder* h) {
  list.Remove(h);
  delete h;
}

// Gives the handler one more reference to the holder.
void Lend(holder* h, vol_handler* handler) {
  handler->AddRef();
  h->SetVolHandler(handler);
}

} }  // namespace vol_refresh_cpp

// ---- holder-list helpers ----

bool GuidLess(const FdiskGuid& a, const FdiskGuid& b) {
  if (a.GetData1() != b.GetData1()) return a.GetData1() < b.GetData1();
  if (a.GetData2() != b.GetData2()) return a.GetData2() < b.GetData2();
  if (a.GetData3() != b.GetData3()) return a.GetData3() < b.GetData3();
  return std::lexicographical_compare(a.GetData4(), a.GetData4() + 8, b.GetData4(), b.GetData4() + 8);
}

void RemoveFreeSpaces(holder_list& list) {
  for (holder* h = list.GetFirst(); h;) {
    holder* next = h->GetNext();
    if (h->IsFree()) vol_refresh_cpp::DeleteFromList(list, h);
    h = next;
  }
}

holder* FindHolderById(unsigned int id, const holder_list* list) {
  if (!list) return nullptr;
  for (holder* h = list->GetFirst(); h; h = h->GetNext())
    if (h->GetId() == id) return h;
  return nullptr;
}

unsigned int ObtainPSType(const holder* h) {
  if (!h) return 0;
  ExtraPartitionParameters params;
  if (!h->Fill(params)) return 0;
  const unsigned int type = params.PSType;
  FreeExtraPartitionParameters(params);
  return type;
}

bool MatchHolder(const holder* h, const FdiskGuid*, unsigned int count, const vol_location* locations,
                 Fdisk::PS::Type) {
  if (!h || h->IsFree()) return false;
  unsigned int own = 0;
  const vol_location* ownLocations = nullptr;
  h->GetVolLocations(own, ownLocations);
  if (own != count) return false;
  if (count == 0) return true;
  if (!ownLocations || !locations) return false;
  std::vector<vol_location> a(ownLocations, ownLocations + count);
  std::vector<vol_location> b(locations, locations + count);
  std::sort(a.begin(), a.end(), vol_refresh_cpp::LocationLess);
  std::sort(b.begin(), b.end(), vol_refresh_cpp::LocationLess);
  for (unsigned int i = 0; i < count; ++i)
    if (!vol_refresh_cpp::SameDisk(a[i], b[i]) || a[i].first != b[i].first || a[i].count != b[i].count) return false;
  return true;
}

bool MatchHolders(const holder* a, const holder* b) {
  if (!a || !b) return false;
  if (a->GetLetter(letter_order_default) != b->GetLetter(letter_order_default)) return false;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  b->GetVolLocations(count, locations);
  return MatchHolder(a, b->GetPartVolGuid(), count, locations, static_cast<Fdisk::PS::Type>(ObtainPSType(b)));
}

holder* FindHolder(const holder_list* list, const FdiskGuid* guid, unsigned int count, const vol_location* locations,
                   Fdisk::PS::Type type, unsigned long long device) {
  if (!list) return nullptr;
  for (holder* h = list->GetFirst(); h; h = h->GetNext()) {
    if (!MatchHolder(h, guid, count, locations, type)) continue;
    const vol_handler* handler = h->GetVolHandler();
    if (!handler) return h;
    const unsigned long long own = handler->HandlerGetUnixDev();
    if (own == 0 || own == device) return h;
  }
  return nullptr;
}

// ---- plain_computer ----

unsigned int plain_computer::ReadFreeLetters(kiv::SingleOsLetterSetter* setter) {
  unsigned long bitmap = 0;
  if (SbGetFreeLetters(bitmap).Failed()) bitmap = 0;
  if (setter) setter->FixFreeLetters(bitmap);
  return static_cast<unsigned int>(bitmap);
}

void plain_computer::StoreFreeLetters(kiv::SingleOsLetterSetter* setter) {
  const unsigned int letters = ReadFreeLetters(setter);
  SetCurrentFreeLetters(letters);
  SetCommittedFreeLetters(letters);
}

bool plain_computer::RefreshVolumes() {
  disk_easy_vol* easy = GetEasyVolDisk();
  holder_list old;
  if (easy) {
    RemoveFreeSpaces(easy->GetOrigHolderList());
    RemoveFreeSpaces(easy->GetHolderList());
    for (holder* h = easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext()) vol_refresh_cpp::SetStale(h, true);
    CopyHoldersList(&old, &easy->GetOrigHolderList());
  }

  RefreshVer2Volumes();

  bool result = false;
  if (!(GetStartupFlags() & kStartupNativeVolumeRefresh)) {
    CreateLettersToHoldersIdsMapping();
    result = RefreshVolumesHooked(false);
  } else {
    result = RefreshVolumesNative();
  }

  if (easy) {
    holder_list& orig = easy->GetOrigHolderList();
    holder_list& current = easy->GetHolderList();

    // Only reported volumes (with a handler) and free space stay.
    std::vector<holder*> taken;
    while (holder* h = orig.GetFirst()) {
      orig.Remove(h);
      taken.push_back(h);
    }
    for (holder* h : taken) {
      if (!h->GetVolHandler() && !h->IsFree()) {
        delete h;
        continue;
      }
      if (holder* copy = h->Clone()) {
        orig.AddLast(copy);
        delete h;
      } else {
        orig.AddLast(h);
      }
    }

    bool oldHasFree = false;
    for (holder* o = old.GetFirst(); o; o = o->GetNext()) oldHasFree = oldHasFree || o->IsFree();
    for (holder* n = orig.GetFirst(); n; n = n->GetNext()) {
      const bool known = FindHolderById(n->GetId(), &old) != nullptr || (n->IsFree() && oldHasFree);
      if (!known) {
        if (holder* copy = n->Clone()) current.AddLast(copy);
        continue;
      }
      holder* c = FindHolderById(n->GetId(), &current);
      if (!c || MatchHolders(c, n)) continue;
      holder* copy = n->Clone();
      if (!copy) continue;
      holder* before = c->GetPrev();
      vol_refresh_cpp::DeleteFromList(current, c);
      current.AddAfter(before, copy);
    }

    for (holder* o = old.GetFirst(); o; o = o->GetNext()) {
      if (o->IsFree()) continue;
      holder* n = FindHolderById(o->GetId(), &orig);
      if (n && !vol_refresh_cpp::IsStale(n)) continue;
      if (holder* c = FindHolderById(o->GetId(), &current)) vol_refresh_cpp::DeleteFromList(current, c);
      if (n) vol_refresh_cpp::DeleteFromList(orig, n);
    }

    for (holder* c = current.GetFirst(); c; c = c->GetNext()) {
      if (c->GetVolHandler() || c->IsFree()) continue;
      for (holder* n = orig.GetFirst(); n; n = n->GetNext()) {
        if (n->GetId() != c->GetId() || n->IsFree()) continue;
        if (vol_handler* handler = n->GetVolHandler()) vol_refresh_cpp::Lend(c, handler);
        break;
      }
    }
  }
  old.Clear();
  return result;
}

bool plain_computer::RefreshVolumesHooked(bool withLetters) {
  SetStartupFlags(GetStartupFlags() | kStartupHookedLetters | kStartupNoDefaultLetterOrder);

  kiv::SingleOsLetterSetter* setter = nullptr;
  if (withLetters) {
    kiv::SingleOsLetterSetter* offered = DaGetSingleOsLetterSetter();
    if (offered && offered->Init(this).IsSuccess()) setter = offered;
  }
  ResetCustomLetters(setter);

  auto setterLetter = [&](holder* h) {
    char wanted = 0;
    if (setter && setter->GetHolderLetter(h, wanted).IsSuccess()) return wanted;
    return char(0);
  };

  for (stddisk* d = GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      const unsigned int letters = ReadFreeLetters(setter);
      vol_handler* handler = h->GetVolHandler();
      if (handler && withLetters) {
        char cur = h->GetVolLetter();
        if (!vol_refresh_cpp::IsDriveLetter(cur)) cur = CorrectLetter(letters, h->GetLetter(letter_order_7));
        char letter = setterLetter(h);
        if (letter == 0) {
          char own = 0;
          if (handler->VolGetLetter(own).Failed()) own = 0;
          if (vol_refresh_cpp::IsDriveLetter(own) && own == cur) continue;
          letter = vol_refresh_cpp::IsDriveLetter(own) ? cur : CorrectLetter(letters, cur);
        }
        h->SetVolLetter(letter);
        bool changed = true;
        (void)handler->VolSetLetter(letter, changed);
        continue;
      }
      vol_handler* fresh = CreateVolHandler();
      if (!fresh) continue;
      if (withLetters) {
        char letter = setterLetter(h);
        if (letter == 0) letter = CorrectLetter(letters, h->GetLetter(letter_order_7));
        if (vol_refresh_cpp::IsDriveLetter(letter)) h->SetVolLetter(letter);
      }
      (void)fresh->VolCreate(h);
      (void)fresh->SmartUnlock(kVolLockChange);
      h->SetVolHandler(fresh);
    }
  }

  if (withLetters) {
    SetupCustomLetters(setter);
    Startup();
  }
  StoreFreeLetters(setter);
  return false;
}

Common::Error plain_computer::DetectHookedVolHandlersLetters(unsigned int& changes) {
  (void)RefreshVolumesHooked(true);
  CheckLettersToHoldersIdsMapping(changes);
  return Common::Error();
}

bool plain_computer::RefreshVolumesNative() {
  unsigned long platformLetters = 0;
  if (SbGetFreeLetters(platformLetters).Failed()) platformLetters = 0;
  // The platform counts from 'A'; the computer keeps bit n for 'C' + n.
  const unsigned int letters = static_cast<unsigned int>(platformLetters >> 2);
  bool changed = letters != GetCommittedFreeLetters();
  if (changed) {
    SetCurrentFreeLetters(letters);
    SetCommittedFreeLetters(letters);
  }

  unsigned int count = 0;
  if (SbGetVolumeCnt(count).Failed()) return false;

  for (stddisk* d = GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (holder* h : vol_refresh_cpp::TreeHolders(d, kPSOriginalOrCurrent))
      if (!h->IsTable() && h->GetVolHandler() && h->GetVolHandler()->GetIndex() == 0) h->SetVolHandler(nullptr);
    d->SetSkippedVolFlag(false);
  }

  disk_easy_vol* easy = GetEasyVolDisk();
  for (unsigned int v = 1; v <= count; ++v) {
    holder* hv = nullptr;
    for (stddisk* d = GetDisks().GetFirst(); d && !hv; d = d->GetNext()) {
      if (!d->IsPresent()) continue;
      for (holder* h : vol_refresh_cpp::TreeHolders(d, kPSOriginalOrCurrent)) {
        if (h->GetVolHandler() && h->GetVolHandler()->GetIndex() == v) {
          hv = h;
          break;
        }
      }
    }

    vol_handler* vh = nullptr;
    if (SbOpenVolume(v, vh).Failed()) vh = nullptr;
    if (!vh) {
      if (hv) {
        hv->SetVolHandler(nullptr);
        changed = true;
      }
      continue;
    }

    if (hv) {
      unsigned int flags = 0;
      if (hv->GetVolHandler()->VolGetFlags(flags).IsSuccess()) {
        vh->Release();
        char letter = 0;
        if (hv->GetVolHandler()->VolGetLetter(letter).IsSuccess() && letter != hv->GetVolLetter()) {
          hv->SetVolLetterOrig(letter);
          if (hv->IsEasyVol() && easy)
            if (holder* same = FindHolderById(hv->GetId(), &easy->GetOrigHolderList())) same->SetVolLetterOrig(letter);
          changed = true;
        }
        continue;
      }
      hv->SetVolHandler(nullptr);
      changed = true;
    }

    // A volume not seen before.
    const vol_location* reported = nullptr;
    unsigned int n = 0;
    Fdisk::PS::Type reportedType = static_cast<Fdisk::PS::Type>(0);
    if (vh->VolGetLocations(reported, n, reportedType).Failed() || !reported) n = 0;
    unsigned int type = reportedType == kPSTypeGpt ? 0 : static_cast<unsigned int>(reportedType);
    vol_location* locations = n ? new vol_location[n] : nullptr;
    std::copy(reported, reported + n, locations);
    std::vector<stddisk*> disks(n, nullptr);

    bool easyVolume = false;
    stddisk* paramDisk = nullptr;
    for (unsigned int i = 0; i < n; ++i) {
      vol_location& loc = locations[i];
      stddisk* disk = GetDiskByQuilletNum(this, loc.platformDiskNumber);
      loc.platformDiskNumber = 0;
      if (!disk) continue;
      loc.diskId = disk->GetDiskId();
      disks[i] = disk;
      const unsigned int unsup = disk->GetUnsupPartStruc();
      bool found = false;
      if (unsup == 0 && n == 1 && type == 0) {
        for (holder* h : vol_refresh_cpp::TreeHolders(disk, kPSOriginalOrCurrent)) {
          if (h->GetVolHandler() || h->GetStart() != loc.first) continue;
          if (h->IsTable() && h->IsPrimary()) {
            found = true;
            continue;
          }
          if (!h->IsPartition()) continue;
          vh->SetDiskParamsPart(disk, loc.first, 0);
          vol_refresh_cpp::Lend(h, vh);
          char letter = 0;
          if (vh->VolGetLetter(letter).Failed()) letter = 0;
          h->SetVolLetter(letter);
          changed = true;
          found = true;
          break;
        }
      }
      if (!found && unsup == 0 && type == 0) {
        disk->SetSkippedVolFlag(true);
        changed = true;
      }
      if (IsTypeEasyVol(static_cast<unsigned char>(unsup))) easyVolume = true;
      if ((type != 0 || easyVolume) && !paramDisk) paramDisk = disk;
      disk->ReleaseResources();
    }

    if ((paramDisk || type == 0x40 || type == 0x20) && easy) {
      vh->SetDiskParamsExt(paramDisk, type == 0x20, 0);
      const bool gptProtective =
          n == 1 && locations[0].first == 1 && disks[0] && disks[0]->GetUnsupPartStruc() == 0xEE;
      if (!gptProtective) {
        const FdiskGuid* reportedGuid = nullptr;
        std::unique_ptr<FdiskGuid> guid;
        if (vh->VolGetGuid(reportedGuid).IsSuccess() && reportedGuid)
          guid = std::make_unique<FdiskGuid>(*reportedGuid);
        const unsigned long long device = vh->HandlerGetUnixDev();
        holder* match = FindHolder(&easy->GetOrigHolderList(), guid.get(), n, locations,
                                   static_cast<Fdisk::PS::Type>(type), device);
        if (match) {
          vol_refresh_cpp::Lend(match, vh);
          vol_refresh_cpp::SetStale(match, false);
        } else {
          vh->AddRef();
          easy->GetOrigHolderList().AddLast(new holder_easy_vol(easy, n, locations, vh, type));
          locations = nullptr;
        }
        changed = true;
      }
    }
    delete[] locations;
    vh->Release();
  }

  for (stddisk* d = GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (holder* h : vol_refresh_cpp::TreeHolders(d, kPSOriginalOrCurrent)) {
      if (!h->IsPartition() || h->GetVolHandler()) continue;
      vol_handler* fresh = CreateVolHandler();
      if (!fresh) continue;
      (void)fresh->SmartUnlock(kVolLockChange);
      h->SetVolHandler(fresh);
    }
  }
  return changed;
}

void plain_computer::RefreshVer2Volumes() {
  disk_easy_vol* easy = GetEasyVolDisk();
  if (!easy) return;
  try {
    Fdisk::Computer* couple = GetCoupleComputer();
    if (!couple) return;
    couple->Refresh();
    for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsVer2c()) h->SetVolHandler(nullptr);
    const Fdisk::PortionMap head = couple->GetPSManager().GetHeadLayer();
    for (const auto& [id, portion] : head) (void)Bridge::CreateEasyHolder(couple, portion, easy);
  } catch (const Common::Error&) {
    // The engine could not read the machine (or its computer is gone): the
    // engine's volumes stay as they were.
  }
}

void plain_computer::RefreshVer2VolumesInCoupleComputer() {
  disk_easy_vol* easy = GetEasyVolDisk();
  if (!easy) return;
  holder_list& orig = easy->GetOrigHolderList();
  RemoveFreeSpaces(orig);
  std::map<FdiskGuid, vol_handler*, bool (*)(const FdiskGuid&, const FdiskGuid&)> kept(GuidLess);
  for (holder* h = orig.GetFirst(); h; h = h->GetNext()) {
    const FdiskGuid* guid = h->GetPartVolGuid();
    vol_handler* handler = h->GetVolHandler();
    if (!guid || !handler || handler->HandlerIsHook()) continue;
    if (kept.emplace(*guid, handler).second) handler->AddRef();
  }
  RefreshVer2Volumes();
  for (holder* h = orig.GetFirst(); h; h = h->GetNext()) {
    const FdiskGuid* guid = h->GetPartVolGuid();
    if (h->IsFree() || !guid) continue;
    auto it = kept.find(*guid);
    if (it == kept.end()) continue;
    h->SetVolHandler(it->second);
    kept.erase(it);
  }
  for (auto& [guid, handler] : kept) handler->Release();
}
