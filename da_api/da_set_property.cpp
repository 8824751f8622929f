// DaSetProperty: what happens around every write (consistency mode, resize
// values, recording) and the selection of computers, disks and partitions.
// The operation rows call the context; a property with no write of its
// own (every read-only one) answers error 6.

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>

#include "common/endian.h"
#include "common/guid.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_pit.h"
#include "da_api/context.h"
#include "da_api/da_backup.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/emulated_computer.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "da_api/strid_objects.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "fdisk/vol_location.h"
#include "resizer/backup/image_reader.h"

namespace da_set_property_cpp { namespace {

using Err = unsigned int;
constexpr Err kNoDisk = DaPropertyError::kNoDisk;
constexpr Err kNotWritable = DaPropertyError::kNotWritable;
constexpr Err kNoPartition = DaPropertyError::kNoPartition;
constexpr Err kNoComputer = DaPropertyError::kNoComputer;
constexpr Err kCheckFailed = 15;

// The snapshot parameters of the disk-level backup have a number but no
// name.
constexpr da_property kPropVssParams = static_cast<da_property>(202);

DaResizeRecord g_resizes[kDaResizeLast - kDaResizeFirst + 1];
bool g_storeResizes = false;
bool g_backupOpMode = false;

void FlushResizes();

da_computer* CurrentComputer() { return DaCurrentComputer(); }
stddisk* CurrentDisk() { return DaCurrentDisk(); }

// The disk selections run with the point-in-time and easy-volume rules.
bool AcceptDisk(const stddisk* disk) {
  const context& c = GetContext();
  const da_computer* computer = disk->GetComputer();
  if (computer && IsComputerArchive(computer) && c.archive_pit_cur != kNoPit &&
      GetArchivePitIndex(disk) != c.archive_pit_cur)
    return false;
  const bool isEasyVolDisk = computer && computer->GetEasyVolDisk() == disk;
  if (isEasyVolDisk && !(c.easy_vol_show && !computer->GetDisks().IsEmpty())) return false;
  if (disk->IsEasyVol() && disk->GetHolderList().IsEmpty()) return false;
  return true;
}

bool AcceptHolder(const holder* h) { return h->GetDisk() && AcceptDisk(h->GetDisk()); }

// ---- computers ----

void SelectComputer(da_computer* computer) { GetContext().SetComputer(computer); }

da_computer* NextComputerOfKind(ComputerFilter filter) {
  return GetNextComputer(CurrentComputer(), filter);
}

bool IsArchiveFilter(const da_computer* c) { return IsComputerArchive(c); }
bool IsEmulatedFilter(const da_computer* c) { return IsComputerEmulated(c); }

// The four opening writes: the new computer becomes current and its disks
// are scanned; without one, error 19 and no computer is current.
unsigned int OpenComputer(const std::function<da_computer*()>& open) {
  context& c = GetContext();
  RefreshNotifyPrevent(true);
  da_computer* computer = open();
  RefreshNotifyPrevent(false);
  if (!computer) {
    c.error = kNoComputer;
    c.SetComputer(nullptr);
    return 0;
  }
  DaContextAddDisks(false, 0);
  c.SetComputer(computer);
  return computer->GetId();
}

void CloseComputer() {
  context& c = GetContext();
  da_computer* computer = CurrentComputer();
  if (!computer) {
    c.error = kNoComputer;
    return;
  }
  for (stddisk* disk = computer->GetDisks().GetFirst(); disk; disk = disk->GetNext()) {
    real_fs::DeleteCrossing(disk, 0, 0);
    c.DeleteDiskVirtFss(disk);
  }
  DaClearContextHolderRefs([computer](const holder* h) { return h->GetComputer() == computer; });
  if (c.cur_disk && GetDiskById(c.cur_disk) && GetDiskById(c.cur_disk)->GetComputer() == computer) c.cur_disk = 0;
  computer->Destroy();
  c.cur_disk = 0;
  c.SetComputer(GetLocalComputer());
  RefreshHolderSorting();
}

// ---- disks ----

void SelectNextDisk(bool sortComputer) {
  context& c = GetContext();
  const unsigned int computerId = sortComputer ? DaGetSortParams().computerId : c.computer;
  da_computer* computer = computerId ? GetComputerById(computerId) : nullptr;
  stddisk* disk = CurrentDisk();
  for (;;) {
    // A current disk of another computer starts the walk afresh.
    if (computer)
      disk = disk && disk->GetComputer() == computer ? disk->GetNext() : computer->GetDisks().GetFirst();
    else
      disk = GetNextDisk(disk, nullptr);
    if (!disk || AcceptDisk(disk)) break;
  }
  if (disk) {
    c.SetCurDisk(disk);
  } else {
    c.cur_disk = 0;
  }
}

unsigned int SelectDiskBy(stddisk* disk) {
  context& c = GetContext();
  c.cur_disk = GetDiskId(disk);
  return c.cur_disk;
}

void SelectEasyVolDisk() {
  context& c = GetContext();
  da_computer* computer = CurrentComputer();
  stddisk* found = computer ? computer->GetEasyVolDisk() : nullptr;
  if (computer && !found)
    for (stddisk* d = computer->GetDisks().GetFirst(); d && !found; d = d->GetNext())
      if (d->IsEasyVol() && AcceptDisk(d)) found = d;
  c.cur_disk = GetDiskId(found);
}

// ---- partitions ----

unsigned int HolderIdForRecord(const holder* h) {
  const context& c = GetContext();
  if (!h) return 0;
  if (c.IsKept() && h == c.kept_holder) return 1;
  return h->GetId();
}

void SelectHolder(holder* h) {
  context& c = GetContext();
  if (h)
    c.SetCurPart(h);
  else
    c.cur_holder = nullptr;
}

void SelectById(unsigned long long value) {
  context& c = GetContext();
  if (value == 0) {
    c.cur_holder = nullptr;
    return;
  }
  if (value == 1) {
    SelectHolder(c.kept_holder);
    return;
  }
  const auto id = static_cast<unsigned int>(value);
  holder* h = GetHolderById(id);
  if (!h) h = GetIterHolderById(id);
  SelectHolder(h);
}

void SelectNextInList() {
  context& c = GetContext();
  holder* next = nullptr;
  if (c.cur_holder) {
    next = c.cur_holder->GetNext();
  } else if (stddisk* disk = CurrentDisk()) {
    next = disk->GetHolderList().GetFirst();
  } else {
    c.error = kNoDisk;
    return;
  }
  c.cur_holder = nullptr;
  if (next) c.SetCurPart(next);
}

void SelectNextInScheme() {
  context& c = GetContext();
  stddisk* disk = c.cur_holder ? c.cur_holder->GetDisk() : CurrentDisk();
  if (!disk) {
    c.error = kNoDisk;
    return;
  }
  holder* current = c.cur_holder;
  holder* next = nullptr;
  bool passed = current == nullptr;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (next || !h->IsPartition()) return;
    if (passed) {
      next = h;
      return;
    }
    if (h == current) passed = true;
  });
  c.cur_holder = nullptr;
  if (next) c.SetCurPart(next);
}

void SelectNextFull() {
  context& c = GetContext();
  holder* h = c.cur_holder;
  do {
    h = GetNextHolder(h, nullptr);
  } while (h && !AcceptHolder(h));
  c.cur_holder = nullptr;
  if (h) c.SetCurPart(h);
}

void SelectNextSorted() {
  context& c = GetContext();
  holder* h = c.cur_holder ? c.cur_holder->GetSortLink() : GetHolderSortResult().head;
  while (h && !AcceptHolder(h)) h = h->GetSortLink();
  c.cur_holder = nullptr;
  if (h) c.SetCurPart(h);
}

void SelectSupIndex(unsigned long long slot) {
  context& c = GetContext();
  holder* table = c.cur_holder ? c.cur_holder->GetParent() : nullptr;
  if (slot > 3 || !table) {
    c.error = kNoPartition;
    return;
  }
  holder* found = nullptr;
  for (holder* h = table->GetDisk() ? table->GetDisk()->GetHolderList().GetFirst() : nullptr; h; h = h->GetNext())
    if (h->GetParent() == table && h->GetSlot() == slot) found = h;
  if (!found) {
    c.error = kNoPartition;
    return;
  }
  c.SetCurPart(found);
}

// ---- strids ----

// Whether the strid's computer component names a point in time.
bool NamesPointInTime(const unsigned short* text) {
  if (!text) return false;
  if (*text == '\\') ++text;
  const char* keyword = "archpit";
  for (; *keyword; ++keyword, ++text) {
    const unsigned short ch = *text;
    if (ch >= 0x80 || (ch | 0x20) != static_cast<unsigned char>(*keyword)) return false;
  }
  return true;
}

void NoteStridFlags(bool more, bool weak) {
  context& c = GetContext();
  if (c.error) return;
  if (more && weak)
    c.error = DaPropertyError::kStridMoreWeak;
  else if (more)
    c.error = DaPropertyError::kStridMore;
  else if (weak)
    c.error = DaPropertyError::kStridWeak;
}

// Answers what the write is recorded as: archive_pit_cur with the index
// when a computer was current before, else computer with its id.
void SelectStridComputer(unsigned long long value, da_property& recordAs, unsigned long long& recordValue) {
  context& c = GetContext();
  const bool hadComputer = CurrentComputer() != nullptr;
  bool more = false, weak = false;
  int pit = -1;
  da_computer* computer =
      GetStridComputer(CurrentComputer(), reinterpret_cast<const unsigned short*>(value), &pit, more, weak);
  if (!computer) {
    c.error = kNoComputer;
    recordAs = prop_computer;
    recordValue = 0;
    return;
  }
  c.SetComputer(computer);
  if (NamesPointInTime(reinterpret_cast<const unsigned short*>(value)))
    c.archive_pit_cur = static_cast<unsigned int>(pit);
  if (hadComputer) {
    recordAs = prop_archive_pit_cur;
    recordValue = static_cast<unsigned int>(c.archive_pit_cur);
  } else {
    recordAs = prop_computer;
    recordValue = computer->GetId();
  }
  NoteStridFlags(more, weak);
}

void SelectStrid(unsigned long long value) {
  context& c = GetContext();
  const auto* text = reinterpret_cast<const unsigned short*>(value);
  da_computer* before = CurrentComputer();
  c.cur_holder = nullptr;
  c.cur_disk = 0;
  c.SetComputer(nullptr);
  bool more = false, weak = false;
  int pit = -1;
  da_computer* computer = GetStridComputer(before, text, &pit, more, weak);
  if (!computer) {
    c.error = kNoComputer;
    return;
  }
  c.SetComputer(computer);
  if (NamesPointInTime(text)) c.archive_pit_cur = static_cast<unsigned int>(pit);
  if (more) {
    bool easy = false;
    stddisk* disk = GetStridDisk(before, text, more, weak, nullptr, nullptr, &easy);
    if (disk) c.SetCurDisk(disk);
    if (!disk && !(easy && more)) {
      c.error = kNoDisk;
      return;
    }
    if (more) {
      holder* h = GetStridPartition(before, text, more, weak);
      if (!h) {
        c.error = kNoPartition;
        return;
      }
      c.SetCurPart(h);
    }
  }
  NoteStridFlags(more, weak);
}

// ---- points in time ----

// The points are found through the disks: each disk belongs to one, and
// the disks stand in the order of their points.
void StepToNextPit() {
  context& c = GetContext();
  da_computer* computer = CurrentComputer();
  if (!computer || !IsComputerArchive(computer)) {
    c.error = kNoComputer;
    c.archive_pit_cur = kNoPit;
    return;
  }
  const int current = static_cast<int>(c.archive_pit_cur);
  int next = -1;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    const int pit = static_cast<int>(GetArchivePitIndex(d));
    if (current == -1 || pit > current) {
      next = pit;
      break;
    }
  }
  c.archive_pit_cur = static_cast<unsigned int>(next);
}

// Recorded as the index it chose: the caller's id buffer does not outlive
// the write, the index does.
void SelectPitByUuid(unsigned long long value, da_property& recordAs, unsigned long long& recordValue) {
  context& c = GetContext();
  recordAs = prop_archive_pit_cur;
  int pit = -1;
  const da_computer* computer = CurrentComputer();
  if (!computer || !IsComputerArchive(computer)) {
    c.error = kNoComputer;
  } else if (const auto* id = reinterpret_cast<const unsigned char*>(value)) {
    if (!GetArchPitIndexByUuid(computer, id, pit)) pit = -1;
  }
  c.archive_pit_cur = static_cast<unsigned int>(pit);
  recordValue = c.archive_pit_cur;
}

void SetArchiveSpeed(unsigned long long value) {
  context& c = GetContext();
  da_computer* computer = CurrentComputer();
  if (!computer || !IsComputerArchive(computer)) {
    c.error = kNoComputer;
    return;
  }
  if (value == 0) return;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    d->SetSpeed(static_cast<unsigned int>(value));
}

// ---- holders and disks ----

// Refreshes the tree of the disk's computer after a change of what its
// BIOS view shows.
void RefreshDiskTree(stddisk* disk) {
  if (holder* first = disk->GetHolderList().GetFirst()) first->TreeRefresh(disk->GetComputer(), 0);
}

void SetVolSystemRestore(holder* h, unsigned long long value) {
  context& c = GetContext();
  vol_handler* volume = h->GetVolHandler();
  if (!volume) {
    c.error = kNoPartition;
    return;
  }
  const unsigned int flag = value ? 1 : 0;
  da_computer* computer = h->GetComputer();
  if (computer && (computer->GetStartupFlags() & 1)) {
    unsigned int flags = 0;
    const bool isSystem = volume->VolGetFlags(flags).IsSuccess() && (flags & 2);
    if (isSystem && volume->GetSystemRestoreFlag() != flag) {
      // The system volume decides for all: switching it clears the others.
      SetVolumesSystemRestore(computer, 0);
      if (flag) volume->HandlerSetSystemRestoreFlag(1);
      return;
    }
    if (flag) {
      holder* system = GetSysVolHolder(computer);
      vol_handler* systemVolume = system ? system->GetVolHandler() : nullptr;
      if (systemVolume && systemVolume->GetSystemRestoreFlag() != 1) {
        SetVolumesSystemRestore(computer, 0);
        systemVolume->HandlerSetSystemRestoreFlag(1);
      }
    }
  }
  volume->HandlerSetSystemRestoreFlag(flag);
}

// The rows that need a current holder; false when the property is not one.
bool HolderRow(da_property property, unsigned long long value, unsigned long long& result) {
  switch (property) {
    case prop_fast_check:
    case prop_flag:
    case prop_flush_cache:
    case prop_user_data:
    case prop_vol_system_restore:
    case prop_lock:
    case prop_mount_letter:
    case prop_restored:
      break;
    default:
      return false;
  }
  context& c = GetContext();
  holder* h = c.cur_holder;
  if (!h) {
    c.error = kNoPartition;
    return true;
  }
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  switch (property) {
    case prop_fast_check:
      c.AddDisks(false, h->GetId());
      break;
    case prop_flag:
      if (!h->GetDisk()) {
        c.error = kNoPartition;
        break;
      }
      h->SetUserFlag(true);
      h->GetDisk()->SetUserFlag(true);
      break;
    case prop_flush_cache:
      if (!view || !view->GetRealFs()) c.error = kNoPartition;
      break;
    case prop_user_data:
      if (!h->IsPartition() || !view) {
        c.error = kNoPartition;
        break;
      }
      view->userData = value;
      break;
    case prop_vol_system_restore:
      SetVolSystemRestore(h, value);
      break;
    case prop_lock:
      if (value)
        result = h->VolLock(value == 1 ? 1 : 8, false);
      else
        h->VolUnlock(9);
      break;
    case prop_mount_letter:
      h->SetMountLetter(static_cast<char>(value));
      break;
    default:
      h->SetRestoredId(static_cast<unsigned int>(value));
      break;
  }
  return true;
}

// ---- the file-level merge ----

// The merge's parameter record and target path have two owners that never
// share a buffer: the history item keeps what the caller handed over and
// frees it when it goes; the context (and the mover it hands the value to)
// works on a copy of its own, made again for every replay of the item.
unsigned char* CopyMergeRecord(unsigned long long value) {
  const auto* record = reinterpret_cast<const unsigned char*>(value);
  if (!record) return nullptr;
  // The record states its own length in its first four bytes.
  const std::size_t length = std::max<std::size_t>(Common::LoadLE32(record), 4);
  auto* copy = new unsigned char[length];
  std::memcpy(copy, record, length);
  return copy;
}

unsigned short* CopyMergePath(unsigned long long value) {
  const auto* text = reinterpret_cast<const unsigned short*>(value);
  if (!text) return nullptr;
  std::size_t length = 0;
  while (text[length]) ++length;
  auto* copy = new unsigned short[length + 1];
  std::memcpy(copy, text, (length + 1) * sizeof *text);
  return copy;
}

// The caller's buffer of a merge write that no history item keeps; a
// replayed item's own value stays with the item.
void ReleaseUnrecordedMergeValue(da_property property, unsigned long long value) {
  const history_item* current = GetCurrentHistoryItem();
  if (current && current->property == property && current->value == value) return;
  if (property == prop_merge_params) delete[] reinterpret_cast<unsigned char*>(value);
  if (property == prop_merge_set_path) delete[] reinterpret_cast<unsigned short*>(value);
}

// The merge rows, which need a current holder; false when the property is
// not one.
bool MergeRow(da_property property, unsigned long long value, unsigned long long& result) {
  switch (property) {
    case prop_merge_init:
    case prop_merge_params:
    case prop_merge_set_path:
    case prop_merge_start:
      break;
    default:
      return false;
  }
  context& c = GetContext();
  if (!c.cur_holder) {
    c.error = kNoPartition;
    // The no-history switch's pre-check block, which no mover will take.
    if (property == prop_merge_start && c.tmp && value != 0 && !c.InCommit() && !c.InProgressPass())
      delete[] reinterpret_cast<unsigned char*>(value);
    return true;
  }
  switch (property) {
    case prop_merge_init:
      result = c.MergeInit(value);
      break;
    case prop_merge_params:
      c.MergeSetParams(CopyMergeRecord(value));
      break;
    case prop_merge_set_path:
      c.MergeSetPath(CopyMergePath(value));
      break;
    default:
      result = c.MergeStart(value);
      break;
  }
  return true;
}

// The rows that need a current disk; false when the property is not one.
bool DiskRow(da_property property, unsigned long long value, unsigned long long& result) {
  switch (property) {
    case prop_disk_data:
    case prop_disk_bios_num_emu:
    case prop_disk_bios_num_emu_active:
    case prop_disk_has_bios_num_emu:
    case prop_disk_lock:
    case prop_disk_lock_skip:
    case prop_disk_migrated:
    case prop_disk_restored:
    case prop_disk_array_begin:
    case prop_disk_reserved_begin:
    case prop_disk_reserved_entry:
    case prop_disk_reserved_size:
    case prop_lock_part_struc:
      break;
    default:
      return false;
  }
  context& c = GetContext();
  stddisk* disk = CurrentDisk();
  if (!disk) {
    c.error = kNoDisk;
    return true;
  }
  switch (property) {
    case prop_disk_data:
      disk->SetUserData(value);
      break;
    case prop_disk_bios_num_emu: {
      const auto number = static_cast<unsigned char>(value);
      if (disk->HasEmulatedBiosNumber() && disk->GetEmulatedBiosNumber() == number) break;
      disk->SetEmulatedBiosNumber(number, disk->IsBiosEmulationActive());
      if (disk->IsBiosEmulationActive()) RefreshDiskTree(disk);
      break;
    }
    case prop_disk_bios_num_emu_active: {
      const bool on = value != 0;
      if (disk->IsBiosEmulationActive() == on) break;
      disk->SetBiosEmulationActive(on);
      // Switching off shows the real number again: a refresh only when it
      // differs from the emulated one.
      if (!on && (disk->HasEmulatedBiosNumber() != disk->HasRealBiosNumber() ||
                  disk->GetEmulatedBiosNumber() != disk->GetRealBiosNumber()))
        RefreshDiskTree(disk);
      break;
    }
    case prop_disk_has_bios_num_emu: {
      const bool present = value != 0;
      if (disk->HasEmulatedBiosNumber() == present) break;
      disk->SetHasEmulatedBiosNumber(present);
      if (disk->IsBiosEmulationActive()) RefreshDiskTree(disk);
      break;
    }
    case prop_disk_lock:
    case prop_disk_lock_skip: {
      const unsigned int skip = property == prop_disk_lock_skip && c.cur_holder ? c.cur_holder->GetId() : 0;
      if (value)
        result = LockVolumes(disk, 1, &c.cancel_flag, false, skip);
      else
        UnlockVolumes(disk, 1, skip, nullptr);
      break;
    }
    case prop_disk_migrated:
      disk->SetMigratedFlag(value != 0);
      c.AddDisks(false, 0);
      break;
    case prop_disk_restored:
      disk->SetRestoredId(static_cast<unsigned int>(value));
      break;
    case prop_disk_array_begin:
      // Checked against the disk by the disk_init it is for.
      c.array_disk = disk->GetDiskId();
      c.array_begin = value;
      break;
    case prop_disk_reserved_begin:
    case prop_disk_reserved_entry:
    case prop_disk_reserved_size:
      // Another disk's placement is not this one's.
      if (c.reserved_disk != disk->GetDiskId()) {
        c.reserved_disk = disk->GetDiskId();
        c.reserved_begin = c.reserved_size = 0;
        c.reserved_entry = 0;
      }
      if (property == prop_disk_reserved_begin) c.reserved_begin = value;
      if (property == prop_disk_reserved_size) c.reserved_size = value;
      // An entry past any array is refused by the disk_init it is for.
      if (property == prop_disk_reserved_entry)
        c.reserved_entry = static_cast<unsigned int>(std::min<unsigned long long>(value, 0xFFFFFFFFull));
      break;
    default:
      if (value)
        result = LockPartStruc(disk, 1);
      else
        UnlockPartStruc(disk, 1);
      break;
  }
  return true;
}

// The check of the current holder's file system: its errors become the
// last resizer result, and error 15 when the first one is a failure.
void CheckCurrent(bool full) {
  context& c = GetContext();
  const std::shared_ptr<virt_fs> view = c.cur_holder ? GetVirtFs(c.cur_holder) : nullptr;
  if (!view) {
    c.error = kNoPartition;
    return;
  }
  c.resizer_error = view->SmartCheck(full ? kCheckModeFull : 0, nullptr);
  if (c.resizer_error.GetCode() != 0) c.error = kCheckFailed;
}

// ---- the switches this layer keeps ----

bool Pop(unsigned long long value, bool& unrecorded) {
  context& c = GetContext();
  if (!stack_item::Pop(static_cast<da_property>(value), unrecorded)) {
    c.error = DaPropertyError::kStackEmpty;
    return false;
  }
  return true;
}

void SetSorting(da_property property, unsigned long long value) {
  sort_params& p = DaGetSortParams();
  const auto v = static_cast<unsigned int>(value);
  bool refresh = true;
  switch (property) {
    case prop_sort_advanced:
      p.includeSkipping = value != 0;
      break;
    case prop_sort_computer:
      p.computerId = v;
      break;
    case prop_sort_descending:
      p.descending = value != 0;
      break;
    case prop_sort_disk:
      p.diskId = v;
      break;
    case prop_sort_letters:
      p.letterOrder = v;
      refresh = !p.byNumber && p.sortKey == 1;
      break;
    case prop_sort_method:
      p.sortKey = v;
      break;
    case prop_sort_number:
      p.byNumber = value != 0;
      break;
    case prop_sort_numbers:
      p.numberOrder = v;
      refresh = p.byNumber && p.sortKey == 1;
      break;
    default:
      p.excludeFree = value != 0;
      break;
  }
  SetHolderSortParams(&p);
  if (refresh) RefreshHolderSorting();
}

// What a row does with the history: `as`/`value` name the canonical form
// it keeps, `unrecorded` a write that stays out of it.
struct WriteRecord {
  da_property& as;
  unsigned long long& value;
  bool& unrecorded;
};

// One group of rows of the property table: the write's result, or none
// when the property is not one of the group.
using WriteRows = std::optional<unsigned long long> (*)(da_property property, unsigned long long value,
                                                        WriteRecord& record);

// The rows with a handler of their own (HolderRow, DiskRow, MergeRow).
template <bool (*Row)(da_property, unsigned long long, unsigned long long&)>
std::optional<unsigned long long> RowsOf(da_property property, unsigned long long value, WriteRecord&) {
  unsigned long long result = 0;
  if (!Row(property, value, result)) return std::nullopt;
  return result;
}

std::optional<unsigned long long> VssRows(da_property property, unsigned long long value, WriteRecord&) {
  if (property != kPropVssParams) return std::nullopt;
  da_backup::SetVssParams(reinterpret_cast<const Fdisk::VssParams*>(value));
  return 0;
}

// The rows of computers.
std::optional<unsigned long long> ComputerRows(da_property property, unsigned long long value, WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_computer_local:
      SelectComputer(GetLocalComputer());
      return 0;
    case prop_computer_archive:
      SelectComputer(NextComputerOfKind(&IsArchiveFilter));
      return 0;
    case prop_computer_emulated:
      SelectComputer(NextComputerOfKind(&IsEmulatedFilter));
      return 0;
    case prop_computer:
      SelectComputer(GetComputerById(static_cast<unsigned int>(value)));
      return 0;
    case prop_computer_remote:
      SelectComputer(GetComputerByNetId(reinterpret_cast<const ComputerIdentifier*>(value), nullptr));
      return 0;
    case prop_open_local:
      record.as = prop_computer;
      record.value = OpenComputer([&c]() { return LoadLocalComputer(c.startup_flags); });
      return 0;
    case prop_open_archive:
      record.as = prop_computer;
      record.value = OpenComputer([value, &c]() -> da_computer* {
        auto* reader = reinterpret_cast<resizer::BackupImageReader*>(value);
        if (!reader) return nullptr;
        archive_computer* computer = LoadArchiveComputer(reader, &c.cancel_flag);
        // A computer that could not be built from the image is no computer.
        if (computer && (computer->GetCommonError().Failed() || c.cancel_flag)) {
          computer->Destroy();
          return nullptr;
        }
        return computer;
      });
      return 0;
    case prop_open_remote:
      record.as = prop_computer;
      record.value = OpenComputer([value, &c]() -> da_computer* {
        DaRemoteOpener opener = DaGetRemoteOpener();
        return opener ? opener(value, c.startup_flags) : nullptr;
      });
      return 0;
    case prop_open_emulated:
      record.as = prop_computer;
      record.value = OpenComputer([value, &c]() -> da_computer* {
        return LoadEmulatedComputer(reinterpret_cast<EmulatedComputerReader*>(value), c.startup_flags);
      });
      return 0;
    case prop_close_computer:
      CloseComputer();
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of disks.
std::optional<unsigned long long> DiskSelectionRows(da_property property, unsigned long long value,
                                                    WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_cur_disk:
      c.SetCurDisk(GetDiskById(static_cast<unsigned int>(value)));
      return 0;
    case prop_disk_next:
      SelectNextDisk(value != 0);
      // The step itself is not replayed (it depends on the disk current
      // then), the disk it selected is: an operation queued after it
      // (find_interior, a copy) finds the same disk in the commit.
      record.as = prop_cur_disk;
      record.value = c.cur_disk;
      return 0;
    case prop_disk_num:
    case prop_disk_bios_num:
    case prop_disk_quillet_num: {
      da_computer* computer = CurrentComputer();
      if (!computer) {
        c.error = kNoComputer;
        return 0;
      }
      stddisk* disk = property == prop_disk_num ? GetDiskByNum(computer, static_cast<unsigned int>(value), nullptr)
                      : property == prop_disk_bios_num
                          ? GetDiskByBiosNum(computer, static_cast<unsigned char>(value))
                          : GetDiskByQuilletNum(computer, static_cast<unsigned int>(value));
      const unsigned int id = SelectDiskBy(disk);
      if (property != prop_disk_num) {
        record.as = prop_cur_disk;
        record.value = id;
      }
      return 0;
    }
    case prop_easy_vol_disk:
      SelectEasyVolDisk();
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of partitions.
std::optional<unsigned long long> PartitionRows(da_property property, unsigned long long value, WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_id:
      SelectById(value);
      return 0;
    case prop_holder: {
      auto* wanted = reinterpret_cast<holder*>(value);
      holder* h = wanted ? GetHolderByHolder(wanted) : nullptr;
      if (wanted && !h) h = GetIterHolderByHolder(wanted);
      SelectHolder(h);
      return 0;
    }
    case prop_current: {
      stddisk* disk = CurrentDisk();
      c.cur_holder = value && disk ? GetHolderByNumber(disk, static_cast<unsigned int>(value), number_order_0)
                                   : nullptr;
      record.as = prop_id;
      record.value = HolderIdForRecord(c.cur_holder);
      return 0;
    }
    case prop_find_dir:
      SelectHolder(value ? GetHolderByDir(reinterpret_cast<file_object*>(value)) : nullptr);
      record.as = prop_id;
      record.value = HolderIdForRecord(c.cur_holder);
      return 0;
    case prop_find_interior: {
      if (!c.tmp) c.Flush();
      stddisk* disk = CurrentDisk();
      if (!disk) {
        c.error = kNoDisk;
        return 0;
      }
      SelectHolder(GetHolderCrossed(disk, value, 1));
      return 0;
    }
    case prop_next_disk:
      SelectNextInList();
      return 0;
    case prop_next_iter:
      SelectNextInScheme();
      return 0;
    case prop_next_full:
      SelectNextFull();
      return 0;
    case prop_next_sort:
      SelectNextSorted();
      return 0;
    case prop_sup_index:
      SelectSupIndex(value);
      return 0;

    case prop_strid_computer:
      SelectStridComputer(value, record.as, record.value);
      return 0;
    case prop_strid_disk: {
      bool more = false, weak = false;
      stddisk* disk = GetStridDisk(CurrentComputer(), reinterpret_cast<const unsigned short*>(value), more, weak);
      record.as = prop_cur_disk;
      if (!disk) {
        c.error = kNoDisk;
        record.value = 0;
        return 0;
      }
      c.SetCurDisk(disk);
      record.value = disk->GetDiskId();
      NoteStridFlags(more, weak);
      return 0;
    }
    case prop_strid_partition: {
      bool more = false, weak = false;
      holder* h = GetStridPartition(CurrentComputer(), reinterpret_cast<const unsigned short*>(value), more, weak);
      record.as = prop_id;
      if (!h) {
        c.error = kNoPartition;
        record.value = 0;
        return 0;
      }
      c.SetCurPart(h);
      record.value = HolderIdForRecord(h);
      NoteStridFlags(more, weak);
      return 0;
    }
    case prop_strid:
      SelectStrid(value);
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of the operations of the context.
std::optional<unsigned long long> ContextOperationRows(da_property property, unsigned long long value, WriteRecord&) {
  context& c = GetContext();
  switch (property) {
    case prop_active:
      c.SetActive();
      return 0;
    case prop_delete:
      c.DeleteCurPart(0);
      return 0;
    case prop_force_check:
      c.SetForceCheckFlag();
      return 0;
    case prop_clear_disk:
      c.ClearDisk(static_cast<unsigned int>(value), false, 0);
      return 0;
    case prop_disk_init:
      if (!CurrentDisk()) {
        c.error = kNoDisk;
        return 0;
      }
      c.ClearDisk(0, false, static_cast<unsigned int>(value));
      return 0;
    case prop_deploy:
      c.Deploy(static_cast<unsigned int>(value));
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of disk and MBR copy.
std::optional<unsigned long long> CopyRows(da_property property, unsigned long long value, WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_copy_disk:
    case prop_copy_disk_dangerous:
    case prop_copy_disk_lite:
    case prop_copy_disk_new_sign:
      c.CopyDisk(GetDiskById(static_cast<unsigned int>(value)), property);
      return 0;
    case prop_copy_mbr:
    case prop_copy_mbr_dangerous:
    case prop_copy_mbr_lite:
    case prop_copy_mbr_new_sign:
      c.CopyMbr(GetDiskById(static_cast<unsigned int>(value)), property);
      return 0;
    case prop_copy_geometry:
      c.CopyGeometry(GetDiskById(static_cast<unsigned int>(value)));
      return 0;
    case prop_disk_check:
      return c.CheckDisk(CurrentDisk(), true) ? 1 : 0;
    case prop_fix_ps_size:
      c.FixPSSize();
      return 0;
    case prop_gpt_type:
      c.SetGptType(value);
      return 0;
    case prop_hidden:
      c.SetHidden(static_cast<unsigned char>(value));
      return 0;
    case prop_label:
      c.SetLabel(reinterpret_cast<unsigned short*>(value));
      return 0;
    case prop_label_now:
      c.SetLabelNow(reinterpret_cast<unsigned short*>(value));
      return 0;
    case prop_lba_flag:
      c.SetLbaFlag(value != 0);
      return 0;
    case prop_letter:
      c.SetLetter(static_cast<char>(value));
      return 0;
    case prop_type:
      c.SetType(prop_type, nullptr, static_cast<unsigned char>(value));
      return 0;
    case prop_user_op:
      c.UserOp(reinterpret_cast<DaUserOp*>(value));
      return 0;
    case prop_user_property:
      c.SetUserProperty(value);
      return 0;
    case prop_wipe:
      c.Wipe(static_cast<unsigned int>(value));
      return 0;
    case prop_index:
      c.SetIndex(static_cast<unsigned char>(value));
      return 0;
    case prop_op_mark:
      // Nothing but being recorded: an undo mark.
      return 0;
    case prop_context:
    case prop_context_full:
    case prop_context_none:
      c.Init(prop_context);
      if (c.error == 0) {
        if (property == prop_context_full) c.full = true;
        if (property == prop_context_none) c.format_params.FS = FsType::kNone;
        if (c.IsFormat()) {
          c.Format();
          record.as = prop_format;
          record.value = c.format_params.FS;
        }
        c.Refresh();
      }
      return 0;
    case prop_copy:
    case prop_copy_create:
    case prop_create:
    case prop_copy_full: {
      const unsigned int kind = c.Init(property == prop_copy_full ? prop_copy : property);
      if (kind) record.as = static_cast<da_property>(kind);
      if (c.error == 0) {
        if (property == prop_copy_full) c.full = true;
        // A copy starts out on its source's disk; one that cannot be
        // written there (an archive) is placed once `disk` names the
        // target, instead of failing a step that is not the last.
        const stddisk* onto = GetDiskById(c.target_disk);
        if (property == prop_create || (onto && IsReadWrite(onto))) c.Refresh();
      }
      return 0;
    }
    case prop_flush:
      c.Flush();
      return 0;
    case prop_clear_flags:
      ClearAllUserFlags();
      return 0;
    case prop_create_group:
      (void)Common::CreateGuid(c.group_guid, nullptr);  // a zero id is refused where it is used
      return 0;
    case prop_sync_disks:
      if (c.InCommit()) {
        CommitDisks();
        UnlockVolumes(7);
        (void)SyncDisks();  // a flush failure shows in the disks' own errors
      }
      return 0;
    case prop_check:
    case prop_check_full:
      CheckCurrent(property == prop_check_full);
      return 0;
    case prop_system_restore:
      if (!CurrentComputer()) {
        c.error = kNoComputer;
        return 0;
      }
      SetVolumesSystemRestore(CurrentComputer(), static_cast<unsigned int>(value));
      return 0;
    case prop_computer_os:
      if (!CurrentComputer()) {
        c.error = kNoComputer;
        return 0;
      }
      CurrentComputer()->SetOsKind(static_cast<unsigned int>(value));
      return 0;
    case prop_vol_unsup_ps: {
      vol_location* locations = nullptr;
      unsigned int count = 0;
      unsigned char type = 0;
      // Only the kind is answered: none found is none.
      (void)GetVolLocationsByDir(reinterpret_cast<file_object*>(value), locations, count, type);
      delete[] locations;
      return type;
    }
    case prop_lock_force_reboot:
      return LockSysVol(GetLocalComputer(), value != 0, 1);
    default:
      return std::nullopt;
  }
}

// The rows of archive check, queued file operations, split set-up.
std::optional<unsigned long long> FileAndSplitRows(da_property property, unsigned long long value,
                                                   WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_archive_check:
    case prop_archive_check_now:
      c.CheckArchive(property == prop_archive_check_now, nullptr);
      return 0;
    case prop_archive_check_pits:
    case prop_archive_check_pits_now:
      c.CheckArchive(property == prop_archive_check_pits_now, reinterpret_cast<unsigned int*>(value));
      return 0;
    case prop_file_delete:
    case prop_file_rename:
      c.FileOp(property, value);
      return 0;
    case prop_file_start:
      c.FileStart();
      return 0;
    case prop_split_init:
      return c.SplitInit(value);
    // A buffer the context freed is recorded as none.
    case prop_split_params:
      if (!c.SplitSetParams(reinterpret_cast<unsigned char*>(value))) record.value = 0;
      return 0;
    case prop_split_add_path:
    case prop_split_del_path:
      if (!c.SplitAddPath(reinterpret_cast<unsigned short*>(value), property == prop_split_add_path)) record.value = 0;
      return 0;
    case prop_split_percent:
      c.SplitSetPercent(value);
      return 0;
    case prop_split_start:
      return c.SplitStart(value);
    default:
      return std::nullopt;
  }
}

// The rows of switches.
std::optional<unsigned long long> SwitchRows(da_property property, unsigned long long value, WriteRecord&) {
  context& c = GetContext();
  switch (property) {
    case prop_error:
      c.error = static_cast<unsigned int>(value);
      return 0;
    case prop_consistency:
      c.consistency = value == 1;
      return 0;
    case prop_tmp:
      c.tmp = value != 0;
      return 0;
    case prop_discard_redo:
      if (GetRedoPosition() || value) {
        DaDiscardRedo();
        DaProgress(1);
      }
      return 0;
    case prop_no_relock:
      c.no_relock = value != 0;
      return 0;
    case prop_progress_check:
      SmartSetCheckTotal(static_cast<unsigned int>(value));
      return 0;
    case prop_trace_disk:
      c.trace_disk = static_cast<unsigned int>(value);
      return 0;
    case prop_trace_sector:
      c.trace_sector = value;
      return 0;
    case prop_use_bare_metal:
      c.use_bare_metal = value != 0;
      return 0;
    case prop_op_mode:
      // The records are brought up to date before the walk over them.
      if (value) DaProgress(1);
      c.op_mode = value != 0;
      return 0;
    case prop_op_next:
      if (value == 0)
        DaSetOperationCursor(GetProgressList().GetFirst());
      else if (progress* at = DaGetOperationCursor())
        DaSetOperationCursor(at->GetNext());
      return 0;
    case prop_op_part:
      c.op_part = value != 0;
      return 0;
    case prop_op_merge:
      c.op_merge = value != 0;
      return 0;
    case prop_original:
      c.original = value != 0;
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of archive points.
std::optional<unsigned long long> ArchivePointRows(da_property property, unsigned long long value,
                                                   WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_archive_pit_cur: {
      c.archive_pit_cur = static_cast<unsigned int>(value);
      if (!IsComputerArchive(CurrentComputer())) c.error = kNoComputer;
      return 0;
    }
    case prop_archive_pit_next:
      StepToNextPit();
      return 0;
    case prop_archive_pit_uuid:
      SelectPitByUuid(value, record.as, record.value);
      return 0;
    case prop_archive_speed:
      SetArchiveSpeed(value);
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of the disk-level backup.
std::optional<unsigned long long> BackupRows(da_property property, unsigned long long value, WriteRecord&) {
  context& c = GetContext();
  switch (property) {
    case prop_backup_disk: {
      stddisk* disk = CurrentDisk();
      if (!disk) {
        c.error = kNoDisk;
        return 0;
      }
      disk->SetBackupMark(static_cast<unsigned int>(value));
      return 0;
    }
    case prop_backup_part:
      if (!c.cur_holder) {
        c.error = kNoPartition;
        return 0;
      }
      c.cur_holder->SetBackupLevel(static_cast<unsigned int>(value));
      return 0;
    case prop_backup_prelock:
      da_backup::Prelock(reinterpret_cast<BackupImageBuilder*>(value));
      return 0;
    case prop_backup_commit:
      da_backup::Commit(reinterpret_cast<BackupImageBuilder*>(value));
      return 0;
    case prop_backup_discard:
      da_backup::Discard();
      return 0;
    case prop_backup_op_mode:
      da_backup::SetOpModeFlag(value != 0);
      return 0;
    case prop_backup_params:
      da_backup::SetParams(reinterpret_cast<BackupImageBuilderBase::Parameters*>(value));
      return 0;
    case prop_backup_speed:
      DaSetBackupSpeed(value);
      return 0;
    case prop_backup_fast_check:
      c.AddDisks(true, 0);
      return 0;
    default:
      return std::nullopt;
  }
}

// The rows of sorting.
std::optional<unsigned long long> SortingRows(da_property property, unsigned long long value, WriteRecord& record) {
  context& c = GetContext();
  switch (property) {
    case prop_sort_advanced:
    case prop_sort_computer:
    case prop_sort_descending:
    case prop_sort_disk:
    case prop_sort_letters:
    case prop_sort_method:
    case prop_sort_number:
    case prop_sort_numbers:
    case prop_sort_skipfree:
      SetSorting(property, value);
      return 0;

    case prop_refresh_allow:
      RefreshNotifyAllow(value != 0);
      return 0;
    case prop_refresh_prevent:
      RefreshNotifyPrevent(value != 0);
      return 0;
    case prop_easy_vol_show:
      c.easy_vol_show = value != 0;
      return 0;
    case prop_store_resizes:
      for (DaResizeRecord& r : g_resizes) r = DaResizeRecord();
      g_storeResizes = value != 0;
      return 0;
    case prop_push:
      stack_item::Push(static_cast<da_property>(value), record.unrecorded);
      return 0;
    case prop_push_sort:
      // The sort computer is left out: a caller that walks another
      // computer's holders keeps its choice.
      for (da_property p : {prop_stack_mark, prop_sort_advanced, prop_sort_descending, prop_sort_disk,
                            prop_sort_letters, prop_sort_method, prop_sort_number, prop_sort_numbers,
                            prop_sort_skipfree})
        stack_item::Push(p, record.unrecorded);
      record.unrecorded = true;
      return 0;
    case prop_flush_resizes:
      FlushResizes();
      return 0;
    case prop_pop:
      Pop(value, record.unrecorded);
      return 0;
    default:
      return std::nullopt;
  }
}

// The groups in the order they are asked: the first that knows the property
// writes it.
constexpr WriteRows kWriteRows[] = {
    &VssRows,
    &RowsOf<&HolderRow>,
    &RowsOf<&DiskRow>,
    &RowsOf<&MergeRow>,
    &ComputerRows,
    &DiskSelectionRows,
    &PartitionRows,
    &ContextOperationRows,
    &CopyRows,
    &FileAndSplitRows,
    &SwitchRows,
    &ArchivePointRows,
    &BackupRows,
    &SortingRows,
};

// The row of the write; `recordAs`/`recordValue` name the canonical form
// the history keeps, `unrecorded` a write that stays out of it.
unsigned long long Dispatch(da_property property, unsigned long long value, da_property& recordAs,
                            unsigned long long& recordValue, bool& unrecorded) {
  WriteRecord record{recordAs, recordValue, unrecorded};
  for (const WriteRows rows : kWriteRows)
    if (const std::optional<unsigned long long> result = rows(property, value, record)) return *result;
  GetContext().error = kNotWritable;
  return 0;
}

bool InRange(unsigned int p, unsigned int first, unsigned int last) { return p >= first && p <= last; }

void ForgetResizes(std::initializer_list<da_property> properties) {
  if (!g_storeResizes) return;
  for (da_property p : properties) g_resizes[p - kDaResizeFirst] = DaResizeRecord();
}

// The recorded resize values written again in property order (so `disk`
// comes before `begin` and `size`), each forgotten as it goes.
void FlushResizes() {
  g_storeResizes = false;
  for (unsigned int p = kDaResizeFirst; p <= kDaResizeLast; ++p) {
    DaResizeRecord& r = g_resizes[p - kDaResizeFirst];
    if (!r.recorded) continue;
    const unsigned long long value = r.value;
    r = DaResizeRecord();
    DaSetProperty(static_cast<da_property>(p), value);
  }
}

// A clone takes over what the source shows of itself: activity, kind,
// letter (as the migrated letter) and a 64K-cluster layout.
void SetClone(bool on) {
  context& c = GetContext();
  holder* source = c.copy_source;
  c.clone = on && source;
  if (!c.clone) return;
  if (source->IsActive()) c.active = 1;
  c.index = static_cast<unsigned char>(source->GetSlot());
  c.primary = source->IsPrimary() ? 1 : 0;
  const char letter = source->GetVolLetter();
  c.clone_letter = letter >= 'C' && letter <= 'Z' ? letter : 127;
  if (const std::shared_ptr<virt_fs> view = GetVirtFs(source))
    if (const real_fs* object = view->GetRealFs(); object && object->BlockSize == 128) c.format_params.block128 = true;
  c.letter = 0;
  c.letter_fixed = true;
}

// The desired values of the partition being set up (112 to 143).
void ApplyDesiredValue(da_property property, unsigned long long value) {
  context& c = GetContext();
  ContextFormatParameters& f = c.format_params;
  switch (property) {
    case prop_align_custom:
      if (c.align_custom == 0) c.plain_align_mode = c.align_mode;
      c.align_mode = 0;
      c.align_custom = value;
      c.FillEffectiveAlignMode();
      return;
    case prop_align_mode:
      c.align_mode = static_cast<unsigned int>(value);
      c.plain_align_mode = c.align_mode;
      c.align_custom = 0;
      c.FillEffectiveAlignMode();
      return;
    case prop_format:
      c.Format();
      f.FS = static_cast<fs_type>(value);
      return;
    case prop_disk:
      ForgetResizes({prop_primary, prop_begin, prop_index});
      c.SetCurDisk(GetDiskById(static_cast<unsigned int>(value)));
      c.target_disk = static_cast<unsigned int>(value);
      c.FillEffectiveAlignMode();
      c.SetDefaultPrimaryFlag();
      c.begin = 0;
      c.index = 4;
      return;
    case prop_target:
      ForgetResizes({prop_disk, prop_begin, prop_size, prop_primary, prop_index});
      c.SetTarget(value ? GetHolderById(static_cast<unsigned int>(value)) : nullptr);
      return;
    case prop_begin:
      c.begin = value;
      return;
    case prop_bigend:
      c.bigend = value != 0;
      return;
    case prop_block:
      f.BlockSize = static_cast<unsigned char>(value);
      return;
    case prop_block128:
      f.block128 = value != 0;
      return;
    case prop_boot:
      f.boot = static_cast<unsigned short>(value);
      return;
    case prop_fats:
      f.FATCount = static_cast<unsigned char>(value);
      return;
    case prop_fs:
      f.FS = static_cast<fs_type>(value);
      return;
    case prop_full:
      c.full = value != 0;
      return;
    case prop_ignore_fs:
      c.ignore_fs = value != 0;
      return;
    case prop_inode_bytes:
      f.BytesPerInode = static_cast<unsigned int>(value);
      return;
    case prop_merge:
    case prop_merge_copy:
      c.SetMerge(GetHolderById(static_cast<unsigned int>(value)), property == prop_merge);
      return;
    case prop_merge_dir:
      c.SetMergeDir(reinterpret_cast<const unsigned short*>(value));
      return;
    case prop_opt_fat12:
      f.SetOption(0x1, value);
      return;
    case prop_opt_ext2_sparse_super:
      f.SetOption(0x2, value);
      return;
    case prop_opt_ext2_filetype:
      f.SetOption(0x4, value);
      return;
    case prop_opt_ext2_dir_prealloc:
      f.SetOption(0x20, value);
      return;
    case prop_opt_ext2_dir_index:
      f.SetOption(0x40, value);
      return;
    case prop_opt_reiserfs_3_5:
      f.SetOption(0x200, value);
      return;
    case prop_opt_xfs_4:
      f.SetOption(0x400, value);
      return;
    case prop_primary:
      ForgetResizes({prop_index});
      c.index = 4;
      c.primary = value != 0;
      return;
    case prop_root_entries:
      f.SetRootEntries(value);
      return;
    case prop_retain:
      c.retain = value != 0;
      return;
    case prop_size:
      c.size = value;
      return;
    case prop_undelete:
      c.undelete = static_cast<unsigned int>(value);
      return;
    case prop_clone:
      SetClone(value != 0);
      return;
    case prop_nofit:
      f.DisableFitting = value != 0;
      return;
    default:
      c.error = kNotWritable;
      return;
  }
}

bool ShouldRecord(da_property recorded, bool unrecordedByStack) {
  const context& c = GetContext();
  if (InRange(recorded, 29, 41) || InRange(recorded, 147, 202)) return false;
  if (c.InProgressPass() || c.InCommit() || c.tmp || unrecordedByStack) return false;
  if (c.op_mode || g_backupOpMode || c.emulating) return false;
  return true;
}

} }  // namespace da_set_property_cpp

DaResizeRecord* DaGetResizeRecords() { return da_set_property_cpp::g_resizes; }
bool& DaStoreResizes() { return da_set_property_cpp::g_storeResizes; }
bool& DaBackupOpModeFlag() { return da_set_property_cpp::g_backupOpMode; }

unsigned long long DaSetProperty(da_property property, unsigned long long value) {
  context& c = GetContext();
  // A cancel may come from another thread while a write runs: it touches
  // the flag alone. No other write clears it, so a cancel raised during a
  // long operation is still seen by whoever asks after it.
  if (property == prop_cancel_flag) {
    c.cancel_flag = value != 0;
    return 0;
  }
  c.error = 0;

  if (c.consistency && property != prop_consistency) {
    // Compare instead of write: a replayed list checks the state it was
    // recorded in.
    const unsigned long long current = DaGetProperty(property);
    const bool same = property == prop_size ? value >= current : value == current;
    c.error = same ? 0 : DaPropertyError::kInconsistent;
    da_set_property_cpp::ReleaseUnrecordedMergeValue(property, value);
    return 0;
  }

  if (da_set_property_cpp::g_storeResizes && da_set_property_cpp::InRange(property, kDaResizeFirst, kDaResizeLast)) {
    da_set_property_cpp::g_resizes[property - kDaResizeFirst].recorded = true;
    da_set_property_cpp::g_resizes[property - kDaResizeFirst].value = value;
  }

  da_property recordAs = property;
  unsigned long long recordValue = value;
  bool unrecorded = false;
  unsigned long long result = 0;
  if (da_set_property_cpp::InRange(property, 112, 143)) {
    c.Init(prop_context);
    c.kept_params_dirty = true;
    if (c.error == 0) {
      da_set_property_cpp::ApplyDesiredValue(property, value);
      // As with the copy itself: a copy still on its source's disk, which
      // cannot be written (an archive), is placed once `disk` names the
      // target; a value given before that is kept for it.
      const stddisk* onto = GetDiskById(c.target_disk);
      const bool waitsForTarget = c.copy_source && !c.GetDesiredPart() && onto &&
                                  onto == c.copy_source->GetDisk() && !IsReadWrite(onto);
      if (!waitsForTarget) c.Refresh();
    }
    if (property == prop_merge_dir && c.tmp && value) delete[] reinterpret_cast<unsigned short*>(value);
  } else {
    result = da_set_property_cpp::Dispatch(property, value, recordAs, recordValue, unrecorded);
  }

  if (!da_set_property_cpp::ShouldRecord(recordAs, unrecorded)) {
    da_set_property_cpp::ReleaseUnrecordedMergeValue(property, value);
    return result;
  }
  DaDiscardRedo();
  if (GetHistory().IsEmpty()) {
    if (!c.no_relock) UnlockVolumes(2);
    if (!c.replaying) StopDiskParamOverriding(true);
  }
  return history_item::Store(recordAs, recordValue);
}
