#include "fdisk/holder_lookup.h"

#include "common/text_table.h"
#include "fdisk/adv_boot.h"
#include "fdisk/boot_entry.h"
#include "fdisk/chs.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_types.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/vol_handler.h"
#include "fdisk/vol_location.h"
#include "file/dir_ioctl.h"

bool AreCrossed(unsigned long long start1, unsigned long long count1, unsigned long long start2,
                unsigned long long count2) {
  // An empty range (a damaged entry) must not hide what lies around it.
  if (count1 == 0 || count2 == 0) return false;
  const unsigned long long end1 = start1 + count1 - 1;
  const unsigned long long end2 = start2 + count2 - 1;
  // A range that runs past the end of the numbers ends at the largest one.
  const unsigned long long last1 = end1 < start1 ? ~0ull : end1;
  const unsigned long long last2 = end2 < start2 ? ~0ull : end2;
  return last2 >= start1 && last1 >= start2;
}

bool AreCrossed(const holder* h, unsigned int diskId, unsigned long long start, unsigned long long count) {
  return h && h->GetDisk() && h->GetDisk()->GetDiskId() == diskId &&
         AreCrossed(h->GetStart(), h->GetSize(), start, count);
}

bool AreCrossed(const holder* h, const stddisk* disk, unsigned long long start, unsigned long long count) {
  return disk && AreCrossed(h, disk->GetDiskId(), start, count);
}

holder* GetHolderCrossed(const stddisk* disk, unsigned long long start, unsigned long long count) {
  if (!disk) return nullptr;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (AreCrossed(h->GetStart(), h->GetSize(), start, count)) return h;
  return nullptr;
}

holder* GetHolderCrossed(unsigned int diskId, unsigned long long start, unsigned long long count) {
  return GetHolderCrossed(GetDiskById(diskId), start, count);
}

holder* GetHolderCrossed(const holder* h) {
  if (!h) return nullptr;
  return GetHolderCrossed(h->GetDisk(), h->GetStart(), h->GetSize());
}

stddisk* GetNextDisk(stddisk* disk, const da_computer* computer) {
  if (computer) return disk ? disk->GetNext() : computer->GetDisks().GetFirst();
  if (disk && disk->GetNext()) return disk->GetNext();
  da_computer* c = disk ? GetNextComputer(disk->GetComputer(), nullptr) : GetFirstComputer();
  // A disk whose computer is not loaded ends the walk.
  if (disk && (!disk->GetComputer() || !GetLoadedComputers().Contains(disk->GetComputer()))) return nullptr;
  for (; c; c = GetNextComputer(c, nullptr))
    if (stddisk* first = c->GetDisks().GetFirst()) return first;
  return nullptr;
}

stddisk* GetDiskById(unsigned int id) {
  if (id == 0) return nullptr;
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr))
    if (d->GetDiskId() == id) return d;
  return nullptr;
}

holder* GetNextHolder(holder* h, const da_computer* computer) {
  stddisk* disk = nullptr;
  if (h) {
    if (h->GetNext()) return h->GetNext();
    disk = h->GetDisk();
    if (!disk) return nullptr;
  }
  for (disk = GetNextDisk(disk, computer); disk; disk = GetNextDisk(disk, computer))
    if (holder* first = disk->GetHolderList().GetFirst()) return first;
  return nullptr;
}

holder* GetHolderById(unsigned int id) {
  if (id == 0) return nullptr;
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
    if (h->GetId() == id) return h;
  return nullptr;
}

holder* GetOrigHolderById(unsigned int id) {
  if (id == 0) return nullptr;
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) {
    DiskPS* original = d->GetDiskPS(kPSOriginal);
    if (!original || !original->IsFilled()) continue;
    AllPSHolderIterator it(d, kIterPlain, original);
    do {
      if (it.Do()) break;
      holder* h = it.GetHolderPtr();
      if (it.GetType() != 0 && h && h->GetId() == id) return h;
    } while (it.While(nullptr, nullptr));
  }
  return nullptr;
}

holder* GetHolderByHolder(holder* h) {
  if (!h) return nullptr;
  for (holder* x = GetNextHolder(nullptr, nullptr); x; x = GetNextHolder(x, nullptr))
    if (x == h) return h;
  return nullptr;
}

holder* FindFirstHolderByType(unsigned char type) {
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
    if (h->GetPartitionType() == type) return h;
  return nullptr;
}

holder* GetHolderByNumber(stddisk* disk, unsigned int number, number_order order) {
  if (!disk || number == 0) return nullptr;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->GetNumber(order) == number) return h;
  return nullptr;
}

holder* GetHolderByLetter(da_computer* computer, char letter, letter_order order) {
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) {
    da_computer* c = h->GetDisk() ? h->GetDisk()->GetComputer() : nullptr;
    if (!c || (computer && c != computer)) continue;
    if (h->GetLetter(order) == letter) return h;
  }
  return nullptr;
}

namespace holder_lookup_cpp { namespace {

// The first holder with a volume handler, walking the structure of each disk
// of the computer, that passes the test.
template <typename Test>
holder* FindHandledHolder(const da_computer* computer, Test test) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    AllPSHolderIterator it(d, kIterPlain, nullptr);
    do {
      if (it.Do()) break;
      holder* h = it.GetHolderPtr();
      if (it.GetType() == 0 || !h || !h->GetVolHandler()) continue;
      if (test(*h->GetVolHandler())) return h;
    } while (it.While(nullptr, nullptr));
  }
  return nullptr;
}

} }  // namespace holder_lookup_cpp

holder* GetHolderByVolIndex(const da_computer* computer, unsigned int index) {
  if (index == 0) return nullptr;
  return holder_lookup_cpp::FindHandledHolder(computer, [index](const vol_handler& v) { return v.GetIndex() == index; });
}

holder* GetSysVolHolder(const da_computer* computer) {
  return holder_lookup_cpp::FindHandledHolder(computer, [](const vol_handler& v) {
    unsigned int flags = 0;
    return v.VolGetFlags(flags).IsSuccess() && (flags & 0x2) != 0;
  });
}

holder* GetHolderByDir(file_object* dir) {
  if (!dir) return nullptr;
  ioctl_get_system_partition request{};
  if (SendGetSystemPartition(*dir, request).Failed()) return nullptr;
  if (request.partition_id != 0) return GetHolderById(request.partition_id);
  da_computer* computer =
      GetComputerByNetId(static_cast<const ComputerIdentifier*>(request.computer), GetLocalComputer());
  if (!computer) return nullptr;
  unsigned int index = 0;
  if (computer->SbGetVolIndexByDir(request.device_major, request.device_minor, request.path, index).Failed())
    return nullptr;
  return GetHolderByVolIndex(computer, index);
}

holder* FindNearestTableBefore(const stddisk* disk, unsigned long long start, unsigned char& slot) {
  if (!disk) return nullptr;
  holder* remembered = nullptr;
  for (holder* h = disk->GetHolderList().GetLast(); h; h = h->GetPrev()) {
    if (!h->IsTable() || h->GetStart() >= start) continue;
    MbrTableEntry* entries = h->GetPartitionTable();
    if (!entries) return nullptr;
    for (unsigned int i = 0; i < kMbrSlots; ++i) {
      if (IsTypeExtended(entries[i].type)) {
        slot = static_cast<unsigned char>(i);
        return h;
      }
    }
    for (unsigned int i : {1u, 2u, 3u, 0u}) {
      if (entries[i].type == 0) {
        slot = static_cast<unsigned char>(i);
        return h;
      }
    }
    if (!remembered) remembered = h;
  }
  if (remembered) slot = 4;
  return remembered;
}

unsigned int GetComputerId(const holder* h) {
  const da_computer* c = h ? h->GetComputer() : nullptr;
  return c ? c->GetId() : 0;
}

unsigned int GetDiskId(const holder* h) { return h && h->GetDisk() ? h->GetDisk()->GetDiskId() : 0; }
unsigned int GetHolderId(const holder* h) { return h ? h->GetId() : 0; }

const unsigned short* GetPath(const holder* h) {
  if (!h || !h->GetVolHandler()) return nullptr;
  const unsigned short* path = nullptr;
  if (h->GetVolHandler()->VolGetPath(path).Failed()) return nullptr;
  return path;
}

bool HasBiosNum(const holder* h) {
  if (!h || !h->IsPartition() || !h->GetDisk() || !h->GetDisk()->HasBiosNumber()) return false;
  if (!h->GetVolHandler()) return true;
  unsigned int flags = 0;
  (void)h->GetVolHandler()->VolGetFlags(flags);
  return (flags & 0x4) != 0;
}

bool IsPartitionAlignedVista(const holder* h) {
  if (!h) return false;
  if (h->GetStart() == 0) return true;
  const stddisk* disk = h->GetDisk();
  if (!disk || h->GetSize() == 0) return false;
  // Each check may move the sector; the grid check takes what the cylinder
  // check left.
  unsigned long long last = h->GetStart() + h->GetSize() - 1;
  const bool endCylinder = AbsSectorOp(cd_is_cyl_end, last, *disk, 1u);
  const bool endGrid = AbsSectorOp(cd_is_cyl_end, last, *disk, 3u);
  if (endGrid && !endCylinder) return true;
  unsigned long long start = h->GetStart();
  const bool startTrack = AbsSectorOp(cd_is_track_start, start, *disk, 1u);
  const bool startGrid = AbsSectorOp(cd_is_track_start, start, *disk, 3u);
  if (startGrid) return true;
  return !startTrack;
}

void FlipValidLetterInt(const holder* h) {
  da_computer* c = h ? h->GetComputer() : nullptr;
  if (!c || !(c->GetStartupFlags() & kStartupHookedLetters)) return;
  const char letter = h->GetVolLetter();
  if (letter < 'C' || letter > 'Z') return;
  c->SetCurrentFreeLetters(c->GetCurrentFreeLetters() ^ (1u << (letter - 'C')));
}

void ClearAllUserFlags() {
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) {
    h->SetUserFlag(false);
    if (h->GetDisk()) h->GetDisk()->SetUserFlag(false);
  }
}

bool RemoveAdvBoot(da_computer* computer) {
  stddisk* disk = GetDiskByBiosNum(computer, 0x80);
  if (!disk || !disk->IsMbrExt()) return false;
  if (adv_boot* boot = disk->GetMbrExt()) boot->Clear();
  return WriteMbr(disk);
}

bool LockSysVol(da_computer* computer, bool lock, unsigned int flags) {
  holder* system = GetSysVolHolder(computer);
  if (!system) return true;
  if (lock) return system->VolLock(flags, false);
  system->VolUnlock(flags);
  return true;
}

namespace holder_lookup_cpp { namespace {

// The computer of the holder's disk, or the error that says which is missing.
Common::Error HolderComputer(const holder& h, da_computer*& computer) {
  computer = nullptr;
  const stddisk* disk = h.GetDisk();
  if (!disk) return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kNoDisk, TEXT_FDISK_ERROR_ABSENCE_NO_DISK);
  computer = disk->GetComputer();
  if (!computer)
    return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer, TEXT_FDISK_ERROR_ABSENCE_NO_COMPUTER);
  return Common::Error();
}

} }  // namespace holder_lookup_cpp

Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) {
  da_computer* computer = nullptr;
  if (Common::Error e = holder_lookup_cpp::HolderComputer(h, computer); e.Failed()) return e;
  return computer->GetUefiBootVariables(h, entries);
}

Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  da_computer* computer = nullptr;
  if (Common::Error e = holder_lookup_cpp::HolderComputer(h, computer); e.Failed()) return e;
  return computer->SetUefiBootVariables(h, entries);
}
