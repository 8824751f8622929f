// The attribute setters of the operation context (active flag, super-index,
// hidden mode, partition types, letter, label, check request, LBA flag) and
// the drive-letter bookkeeping every partition change uses: letters are
// reserved in a per-computer mask of free letters, given back when a
// partition goes, and chosen again when its type, hidden mode or wish
// changes.

#include <algorithm>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_types.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/letters.h"
#include "fdisk/part_types.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_operation_all.h"
#include "fdisk/vol_handler.h"

namespace context_attributes_cpp { namespace {

constexpr unsigned int kLabelChars = 32;

bool IsLetter(char c) { return c >= 'C' && c <= 'Z'; }
unsigned int LetterBit(char c) { return 1u << (c - 'C'); }

bool AssignsLetters(const da_computer* c) { return c && (c->GetStartupFlags() & kStartupHookedLetters); }

// At most 32 characters of the text, zero-filled behind.
void CopyLabel(unsigned short (&to)[256], const unsigned short* text) {
  std::fill(std::begin(to), std::end(to), 0);
  if (!text) return;
  for (unsigned int i = 0; i < kLabelChars && text[i]; ++i) to[i] = text[i];
}

// Locks that a setter takes unless in tmp mode. A lock that fails is not an
// error here: the commit checks for a real lock where writing needs one.
void LockVolume(holder* h) {
  if (h) (void)h->VolLock(2, false);  // see above: the commit checks for a real lock
}
void LockStructure(stddisk* disk) {
  if (disk) (void)LockPartStruc(disk, 2);  // as above
}

bool DiskLocked(const holder* h) {
  const stddisk* disk = h ? h->GetDisk() : nullptr;
  return disk && !disk->IsPsChangable();
}

} }  // namespace context_attributes_cpp

// ---- effective types ----

FdiskGuid GetEffectiveGptType(const FdiskGuid* gpt, unsigned char mbr) {
  if (gpt && IsGptTypeValid(*gpt)) return *gpt;
  return GetGptTypeByMbr(mbr);
}

FdiskGuid context::GetEffectiveGptType() const { return ::GetEffectiveGptType(&gpt_type, mbr_type); }

unsigned char context::GetEffectiveMbrType() const {
  return ::GetEffectiveMbrType(&gpt_type, mbr_type, &kept_params, area_size);
}

// ---- letters ----

void FlipLetter(const holder* h) {
  da_computer* c = h ? h->GetComputer() : nullptr;
  if (!c) return;
  const char l = h->GetVolLetter();
  if (context_attributes_cpp::IsLetter(l)) c->SetCurrentFreeLetters(c->GetCurrentFreeLetters() ^ context_attributes_cpp::LetterBit(l));
}

void RefreshLetter(char& letter, da_computer*& owner, const stddisk* disk, char wanted, bool fixed, bool hidden,
                   unsigned char type) {
  DeleteLetter(letter, owner);
  da_computer* c = disk ? disk->GetComputer() : nullptr;
  if (!context_attributes_cpp::AssignsLetters(c)) return;
  const unsigned int mask = c->GetCurrentFreeLetters();
  const bool available = context_attributes_cpp::IsLetter(wanted) && (mask & context_attributes_cpp::LetterBit(wanted));
  char chosen = 0;
  if (fixed) {
    if (!available) return;
    chosen = wanted;
  } else {
    if (hidden || !IsTypeLetter(type)) return;
    chosen = available ? wanted : FindFirstFreeLetter(mask & 0xFFFFFF);
    if (!context_attributes_cpp::IsLetter(chosen)) return;
  }
  c->SetCurrentFreeLetters(mask & ~context_attributes_cpp::LetterBit(chosen));
  letter = chosen;
  owner = c;
}

void context::DeleteContextLetter() {
  if (!IsKept()) return;
  da_computer* owner = GetComputerById(context_letter_computer);
  DeleteLetter(context_letter, owner);
  context_letter_computer = 0;
}

void context::RestoreContextLetter() {
  DeleteContextLetter();
  if (kept_holder && kept_holder->GetSkipState() == kSkipIncluded) FlipValidLetterInt(kept_holder);
  FlipLetter(desired_holder);
  desired_holder = nullptr;
}

void context::RefreshContextLetter(const stddisk* disk) {
  if (!IsKept()) return;
  if (reused_target) {
    FlipLetter(desired_holder);
    desired_holder = GetDesiredPart();
    FlipLetter(desired_holder);
  } else if (disk && disk->IsEasyVol() && !context_attributes_cpp::IsLetter(context_letter)) {
    desired_holder = GetDesiredPart();
    FlipLetter(desired_holder);
  }
  // The reservation goes back to the computer that holds it, which need not
  // be the disk's once the kept partition moved to another computer.
  da_computer* owner = context_letter_computer ? GetComputerById(context_letter_computer) : nullptr;
  if (!owner && disk) owner = disk->GetComputer();
  RefreshLetter(context_letter, owner, disk, letter, letter_fixed, hidden != 0, GetEffectiveMbrType());
  context_letter_computer = owner ? owner->GetId() : 0;
}

void context::RefreshCurrentLetter() {
  holder* h = cur_holder;
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (!fs) return;
  char l = h->GetVolLetter();
  da_computer* owner = h->GetComputer();
  RefreshLetter(l, owner, h->GetDisk(), fs->wantedLetter, fs->letterFixed != 0, h->IsHidden() != hidden_none,
                h->GetPartitionType());
  h->VolSetLetter(l, immediate);
}

// ---- setters ----

void context::SetActive() {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  if (!kept && !h) {
    error = ContextError::kNoPartition;
    return;
  }
  if (InCommit() && context_attributes_cpp::DiskLocked(h)) {
    error = ContextError::kLocked;
    return;
  }
  if (!tmp) context_attributes_cpp::LockStructure(h ? h->GetDisk() : CurrentDisk());
  if (kept) {
    active = 1;
    Refresh();
    return;
  }
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_active);
  h->SetActive(immediate);
  if (InProgressPass()) DaProgressStore(prop_active, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetIndex(unsigned char value) {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  // Free space has no kind, slot or type; the table refresh that follows
  // such a change may also merge it away under the caller.
  if (!kept && (!h || h->IsFree())) {
    error = ContextError::kNoPartition;
    return;
  }
  if (context_attributes_cpp::DiskLocked(h)) {
    error = ContextError::kLocked;
    return;
  }
  if (!tmp) context_attributes_cpp::LockVolume(h);
  if (kept) {
    index = value;
    Refresh();
    return;
  }
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_index);
  h->SetSuperIndex(value, immediate);
  SetLbaFlag_(nullptr);
  if (InProgressPass()) DaProgressStore(prop_index, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetHidden(unsigned char mode) {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  // Free space has no kind, slot or type; the table refresh that follows
  // such a change may also merge it away under the caller.
  if (!kept && (!h || h->IsFree())) {
    error = ContextError::kNoPartition;
    return;
  }
  if (InCommit() && context_attributes_cpp::DiskLocked(h)) {
    error = ContextError::kLocked;
    return;
  }
  if (!tmp) context_attributes_cpp::LockVolume(h);
  if (kept) {
    hidden = mode;
    if (context_attributes_cpp::IsLetter(letter)) letter_fixed = false;
    Refresh();
    return;
  }
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_hidden);
  h->SetHidden(static_cast<hidden_mode>(mode), immediate);
  SetLbaFlag_(nullptr);
  // A hidden partition keeps its letter only as a wish.
  if (const std::shared_ptr<virt_fs> fs = GetVirtFs(h); fs && context_attributes_cpp::IsLetter(fs->wantedLetter)) fs->letterFixed = 0;
  RefreshCurrentLetter();
  if (InProgressPass()) DaProgressStore(prop_hidden, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetType(da_property which, const FdiskGuid* gpt, unsigned char mbr) {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  // Free space has no kind, slot or type; the table refresh that follows
  // such a change may also merge it away under the caller.
  if (!kept && (!h || h->IsFree())) {
    error = ContextError::kNoPartition;
    return;
  }
  if (context_attributes_cpp::DiskLocked(h)) {
    error = ContextError::kLocked;
    return;
  }
  if (!tmp) context_attributes_cpp::LockVolume(h);
  if (kept) {
    if (which != prop_gpt_type) {
      mbr_type = mbr;
    } else {
      gpt_type = gpt ? *gpt : FdiskGuid();
    }
    if (context_attributes_cpp::IsLetter(letter)) letter_fixed = false;
    Refresh();
    return;
  }
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (!fs) {
    error = ContextError::kNoPartition;
    return;
  }
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_type);
  if (which != prop_gpt_type) {
    fs->desiredMbrType = mbr;
  } else {
    fs->desiredGptType = gpt ? *gpt : FdiskGuid();
  }
  const FdiskGuid effectiveGpt = ::GetEffectiveGptType(&fs->desiredGptType, fs->desiredMbrType);
  const unsigned char effectiveMbr =
      ::GetEffectiveMbrType(&fs->desiredGptType, fs->desiredMbrType, fs.get(), h->GetSize());
  h->SetPartitionType(&effectiveGpt, effectiveMbr, immediate);
  SetLbaFlag_(nullptr);
  if (context_attributes_cpp::IsLetter(fs->wantedLetter)) fs->letterFixed = 0;
  RefreshCurrentLetter();
  if (InProgressPass()) DaProgressStore(prop_type, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetGptType(unsigned long long value) {
  auto* guid = reinterpret_cast<unsigned char*>(value);
  FdiskGuid type;
  if (guid) std::copy(guid, guid + 16, reinterpret_cast<unsigned char*>(&type));
  SetType(prop_gpt_type, guid ? &type : nullptr, 0);
  // The queued write owns the buffer; in tmp mode nothing queues it.
  if (tmp) delete[] guid;
}

void context::SetLetter(char value) {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  if (!kept && !h) {
    error = ContextError::kNoPartition;
    return;
  }
  if (!tmp) context_attributes_cpp::LockVolume(h);
  const char l = context_attributes_cpp::IsLetter(value) ? value : 0;
  if (kept) {
    letter = l;
    letter_fixed = true;
    kept_params_dirty = true;
    Refresh();
    return;
  }
  // The kept partition gives up a letter the current one now asks for.
  if (l != 0 && IsKept() && kept_holder && kept_holder->GetVolLetter() == l && l != letter) Flush();
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_letter);
  if (const std::shared_ptr<virt_fs> fs = GetVirtFs(h)) {
    fs->wantedLetter = l;
    fs->letterFixed = 1;
    RefreshCurrentLetter();
  }
  if (InProgressPass()) DaProgressStore(prop_letter, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetLabelOrCheck(const unsigned short* label, bool check) {
  holder* h = cur_holder;
  const bool kept = IsKeptPath();
  if (!kept && !(h && h->IsPartition())) {
    error = ContextError::kNoPartition;
    return;
  }
  if (h && !IsReadWriteContents(h)) {
    error = ContextError::kLocked;
    return;
  }
  if (kept) {
    if (check) {
      format_params.ForceCheck = true;
    } else {
      context_attributes_cpp::CopyLabel(format_params.VolumeLabel, label);
      format_params.SetVolumeLabel = true;
    }
    Refresh();
    return;
  }
  resizer_error = Common::Error();
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (!fs || (!check && GetFsLabelSize(fs->FSType) == 0)) {
    error = ContextError::kLabel;
    return;
  }
  progress_partition* before = InProgressPass() ? DaProgressSnapshot(h) : nullptr;
  if (check) {
    fs->format.ForceCheck = true;
  } else {
    context_attributes_cpp::CopyLabel(fs->format.VolumeLabel, label);
    fs->format.SetVolumeLabel = true;
  }
  if (InCommit()) {
    DaCallCommitCallBack(prop_label);
    real_fs* record = fs->GetRealFs();
    if (!record) {
      error = ContextError::kLabel;
      return;
    }
    (void)h->VolLock(2, false);  // IsRealLock below says whether it took
    if (!IsRealLock(h)) {
      error = ContextError::kNotRealLock;
      return;
    }
    // A volume still mounted would keep the old label in its caches; a
    // failed unmount shows in the label write that follows.
    if (vol_handler* handler = h->GetVolHandler()) (void)handler->VolUmount();
    if (!check) {
      const auto* disk = dynamic_cast<const stddisk*>(h->GetIoDisk());
      fs->format.PhysicalSectorSize = disk ? GetPhysicalSectorHint(disk, h->GetStart()) : 0;
    }
    bool changed = false;
    resizer_error = record->SetLabel(fs->format, changed);
    if (resizer_error.GetCode() == kDaCancelledCode) {
      resizer_error = Common::Error();
      error = ContextError::kLabel;
      return;
    }
    if (resizer_error.Failed()) {
      DaCallErrorCallBack(0, h->GetId(), prop_label, resizer_error, false);
      error = ContextError::kLabel;
      return;
    }
  }
  if (!check) fs->SyncLabel();
  if (InProgressPass()) DaProgressStore(prop_label, before, DaProgressSnapshot(h), nullptr, 0, 0);
}

void context::SetLabel_(const unsigned short* label) { SetLabelOrCheck(label, false); }

void context::SetLabel(unsigned short* label) {
  SetLabel_(label);
  if (tmp) delete[] label;
}

void context::SetLabelNow(unsigned short* label) {
  const bool saved = immediate;
  immediate = true;
  SetLabel_(label);
  immediate = saved;
}

void context::SetForceCheckFlag() { SetLabelOrCheck(nullptr, true); }

void context::SetLbaFlag(bool lba) {
  stddisk* disk = CurrentDisk();
  if (!disk) {
    error = ContextError::kNoDisk;
    return;
  }
  if (InCommit() && !disk->IsPsChangable()) {
    error = ContextError::kLocked;
    return;
  }
  if (!tmp) context_attributes_cpp::LockStructure(disk);
  holder* mbr = disk->GetMbr(kPSCurrent);
  progress_partition* before = InProgressPass() && mbr ? DaProgressSnapshot(mbr) : nullptr;
  if (InCommit()) DaCallCommitCallBack(prop_lba_flag);
  disk->SetUserLbaFlag(lba ? 1 : 0);
  SetLbaFlag_(disk, false);
  if (InProgressPass()) {
    mbr = disk->GetMbr(kPSCurrent);
    DaProgressStore(prop_lba_flag, before, mbr ? DaProgressSnapshot(mbr) : nullptr, nullptr, 0, 0);
  }
}

void context::SetLbaFlag_(stddisk* disk, bool askedForms) {
  if (!disk && cur_holder) disk = cur_holder->GetDisk();
  if (!disk) return;
  const bool lba = disk->GetUserLbaFlag() != 0;
  disk->SetUserLbaFlag(lba ? 1 : 0);
  // A disk the walk cannot mark keeps its flag; nothing to undo.
  (void)SetLbaAll(disk->GetComputer(), lba, disk, immediate);
  if (!askedForms || tmp) return;
  // The walk gives every FAT partition the form the flag chooses; one whose
  // type was asked for by name (a restore bringing its source's FAT32 LBA,
  // 0x0C) keeps the form asked for.
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsPartition()) continue;
    const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
    if (!fs || !IsTypeMsdos71(fs->desiredMbrType) || h->GetPartitionType() == fs->desiredMbrType) continue;
    if (!IsTypeFat32(h->GetPartitionType()) && !IsTypeFat16(h->GetPartitionType())) continue;
    h->SetPartitionType(h->GetGptPartitionType(), fs->desiredMbrType, immediate);
  }
}
