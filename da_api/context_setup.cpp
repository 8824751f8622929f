// The set-up of the kept partition: Init (which first executes what was
// pending), the choice of the target place, the merge set-up, the turn into
// a format, the file-level merge through the mover, and the small
// predicates the property writes and reads ask.

#include <cstring>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/mover.h"
#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"

namespace context_setup_cpp { namespace {

constexpr unsigned int kLockFast = 4;
constexpr unsigned int kLockFull = 2;
constexpr unsigned int kMergeWarnSparse = 0x20;
constexpr unsigned int kMergeWarnSymlinks = 0x40;

bool IsLetterCToZ(char letter) { return letter >= 'C' && letter <= 'Z'; }

std::shared_ptr<virt_fs> CopyView(const virt_fs& from) {
  auto to = std::make_shared<virt_fs>();
  CopyViewSettings(*to, from);
  return to;
}

} }  // namespace context_setup_cpp

void CopyViewSettings(virt_fs& to, const virt_fs& from) {
  DoCopyParams(&to, &from);
  to.SetRealFs(from.GetRealFs());
  to.format = from.format;
  to.format.MergeDirName = nullptr;
  to.bigend = from.bigend;
  to.full = from.full;
  to.retain = from.retain;
  to.desiredGptType = from.desiredGptType;
  to.desiredMbrType = from.desiredMbrType;
  to.wantedLetter = from.wantedLetter;
  to.letterFixed = from.letterFixed;
  to.migratedLetter = from.migratedLetter;
  to.fullBegin = from.fullBegin;
  to.fullSize = from.fullSize;
  to.alignCustom = from.alignCustom;
  to.alignMode = from.alignMode;
}

unsigned int context::Init(da_property op) {
  if (op == prop_context && IsKept() && cur_holder == kept_holder) return op;
  Flush();
  if (error) return op;
  if (tmp) reserved_part_id = GetCurrentPartitionIdNew();

  context_op = op;
  in_place_resize = false;
  holder* target = cur_holder;
  const std::shared_ptr<virt_fs> targetFs = GetVirtFs(target);

  if (op != prop_create) {
    if (!target || !target->IsPartition() || !target->GetDisk()) {
      error = ContextError::kNoPartition;
      return op;
    }
    if (op == prop_context && !IsReadWriteContents(target)) {
      error = ContextError::kLocked;
      return op;
    }
    if (targetFs && targetFs->unusableFs) {
      error = ContextError::kUnusable;
      return op;
    }
    if (!tmp) {
      const unsigned int locked = target->IsVolLocked();
      in_place_resize = (locked & context_setup_cpp::kLockFast) && !(locked & context_setup_cpp::kLockFull);
      (void)target->VolLock(2, false);  // the commit checks for a real lock where writing needs one
    }
    if (InProgressPass()) {
      ClearProgressPart();
      progress_part = DaProgressSnapshot(target);
    }
    hidden = static_cast<unsigned char>(target->IsHidden());
  } else {
    hidden = 0;
  }

  copy_source = nullptr;
  context_letter = 0;
  context_letter_computer = 0;
  holder_align_mode = GetHolderAlignMode(target);
  source_disk = GetDiskId(target);

  if (op == prop_context) {
    index = static_cast<unsigned char>(target->GetSlot());
    UpdateVirtFs(targetFs ? targetFs : std::make_shared<virt_fs>());
    if (!targetFs) SetVirtFs(target, kept_virt_fs);
    target_disk = GetDiskId(target);
    kept_params_dirty = false;
    kept_holder = target;
    if (tmp) {
      target->SetSkip(true);
    } else if (!IsContextLimited()) {
      context_letter = target->GetVolLetter();
      context_letter_computer = GetComputerId(target);
    }
    begin = kept_virt_fs->fullBegin;
  } else {
    index = 4;
    std::shared_ptr<virt_fs> fs;
    if ((op == prop_copy || op == prop_copy_create) && targetFs) {
      fs = context_setup_cpp::CopyView(*targetFs);
      if (op == prop_copy_create || !targetFs->GetRealFs()) {
        fs->SetRealFs(nullptr);
        context_op = prop_copy_create;
      }
    } else {
      fs = std::make_shared<virt_fs>();
    }
    if (op == prop_copy || op == prop_copy_create) {
      copy_source = target;
      const char l = target->GetVolLetter();
      fs->wantedLetter = l;
      fs->migratedLetter = 0;
      fs->letterFixed = context_setup_cpp::IsLetterCToZ(l) ? 0 : 1;
    }
    UpdateVirtFs(fs);
    cur_holder = nullptr;
    kept_holder = nullptr;
    begin = 0;
    fs->advBoot = 0;
    kept_params_dirty = true;
    target_disk = cur_disk;
  }

  virt_fs& fs = *kept_virt_fs;
  letter = fs.wantedLetter;
  letter_fixed = fs.letterFixed != 0;
  clone_letter = fs.migratedLetter;
  format_requested = false;
  static_cast<FormatParameters&>(format_params) = fs.format;
  format_params.MergeDirName = nullptr;
  format_params.Callback = nullptr;
  format_params.ProgressCounter = nullptr;

  if (op == prop_create) {
    format_params.FS = FsType::kFat16;
    size = 0;
  } else {
    size = fs.fullSize;
    format_params.block128 = fs.BlockSize == 128;
  }

  align_custom = fs.alignCustom;
  align_mode = fs.alignMode;
  plain_align_mode = align_mode;
  FillEffectiveAlignMode();

  active = 0;
  if (op == prop_context) {
    primary = target->IsPrimary() ? 1 : 0;
    active = target->IsActive() ? 1 : 0;
  } else {
    SetDefaultPrimaryFlag();
  }

  bigend = fs.bigend != 0;
  full = fs.full != 0;
  retain = fs.retain != 0;
  gpt_type = fs.desiredGptType;
  mbr_type = fs.desiredMbrType;
  clone = false;
  undelete = 0;
  target_deleted = nullptr;
  target_reused = nullptr;
  desired_holder = nullptr;
  reused_target = false;
  saved_target.saved = false;
  UpdateMergeVirtFs(nullptr);
  merge_holder = nullptr;

  merge_params = PartitionParameters();
  DoCopyParams(&merge_params, &fs);
  return context_op;
}

unsigned int context::SetTarget(holder* h) {
  if (target_deleted && target_deleted->GetSkipState() != kSkipIncluded) {
    DeleteContextLetter();
    target_deleted->SetSkip(false);
  }
  target_deleted = nullptr;
  target_reused = nullptr;

  if (h) {
    if (!saved_target.saved) {
      saved_target.saved = true;
      saved_target.target_disk = target_disk;
      saved_target.begin = begin;
      saved_target.size = size;
      saved_target.primary = primary;
      saved_target.active = active;
      saved_target.index = index;
      saved_target.letter = letter;
      saved_target.letter_fixed = letter_fixed;
      saved_target.align_custom = align_custom;
      saved_target.align_mode = align_mode;
    }
    if (IsContextLimited()) {
      error = ContextError::kLocked;
    } else if (!h->IsPartition() || h->GetSkipState() != kSkipIncluded || h == copy_source) {
      error = ContextError::kNoPartition;
    } else if (!IsReadWrite(h->GetDisk()) && (!IsReadWriteContents(h) || !copy_source)) {
      error = ContextError::kLocked;
    }
    if (!error) {
      if (!tmp) (void)h->VolLock(2, false);  // the commit checks for a real lock where writing needs one
      stddisk* disk = h->GetDisk();
      target_disk = GetDiskId(h);
      SetCurDisk(disk);
      GetFullBeginSize(h, begin, size);
      primary = h->IsPrimary() ? 1 : 0;
      active = h->IsActive() ? 1 : 0;
      index = static_cast<unsigned char>(h->GetSlot());
      letter = h->GetVolLetter();
      letter_fixed = !context_setup_cpp::IsLetterCToZ(letter);
      default_target_align_mode = GetHolderAlignMode(h);
      align_mode = 87;
      align_custom = 0;
      if (IsReadWrite(disk) && disk->GetPSType(kPSCurrent) != kPSTypeRaw) {
        target_deleted = h;
        if (tmp) {
          h->SetSkip(true);
        } else {
          holder* selected = cur_holder;
          cur_holder = h;
          DeleteCurPart(kDeleteUndoable);
          cur_holder = selected == h ? nullptr : selected;
          target_deleted = nullptr;
        }
      } else {
        target_reused = h;
      }
      FillEffectiveAlignMode();
      return effective_align_mode;
    }
  }
  if (error) {
    target_disk = 0;
    SetCurDisk(nullptr);
  }
  if (!h && saved_target.saved) {
    target_disk = saved_target.target_disk;
    SetCurDisk(GetDiskById(target_disk));
    begin = saved_target.begin;
    size = saved_target.size;
    primary = saved_target.primary;
    active = saved_target.active;
    index = saved_target.index;
    letter = saved_target.letter;
    letter_fixed = saved_target.letter_fixed;
    align_custom = saved_target.align_custom;
    align_mode = saved_target.align_mode;
    SetDefaultTargetAlignMode();
    saved_target.saved = false;
  }
  FillEffectiveAlignMode();
  return effective_align_mode;
}

void context::SetMerge(holder* h, bool deleteSource) {
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if ((merge_virt_fs && !tmp) ||
      (copy_source && fs && merge_params.FSType == FsType::kNtfs && fs->BlockSize < merge_params.BlockSize)) {
    Flush();
    (void)Init(prop_context);  // a reset: its error field is read by the caller
    kept_params_dirty = true;
  }
  merge_delete = deleteSource;
  if (h) {
    if (!h->IsPartition()) {
      error = ContextError::kNoPartition;
      return;
    }
    if (deleteSource && !IsReadWrite(h->GetDisk())) {
      error = ContextError::kLocked;
      return;
    }
  }
  kept_params_dirty = true;
  if (h != merge_holder) {
    if (merge_holder && merge_holder->GetSkipState() != kSkipIncluded) merge_holder->SetSkip(false);
    UpdateMergeVirtFs(fs);
    merge_holder = h;
    if (h) {
      if (!tmp) (void)h->VolLock(2, false);  // the commit checks for a real lock where writing needs one
      if (fs) resizer_error = fs->SmartCheck(full ? kCheckModeFull : 0, nullptr);
      if ((fs && resizer_error.Failed()) || cancel_flag) error = ContextError::kCheck;
    }
  }
  if (h && InProgressPass()) {
    DaProgressDelete(progress_part2);
    progress_part2 = DaProgressSnapshot(h);
  }
  if (h && deleteSource) {
    if (tmp || InCommit()) {
      h->SetSkip(true);
    } else {
      SetVirtFs(h, nullptr);
      merge_holder = nullptr;
      holder* selected = cur_holder;
      cur_holder = h;
      DeleteCurPart(kDeleteQuiet);
      cur_holder = selected == h ? nullptr : selected;
    }
  }
}

void context::SetMergeDir(const unsigned short* dir) {
  if (!IsKept()) return;
  kept_virt_fs->mergeDir.reset();
  if (!dir) return;
  std::size_t length = 0;
  while (dir[length]) ++length;
  kept_virt_fs->mergeDir = std::make_unique<unsigned short[]>(length + 1);
  std::memcpy(kept_virt_fs->mergeDir.get(), dir, (length + 1) * sizeof(unsigned short));
}

void context::Format() {
  if (IsKept()) {
    if (InCommit()) {
      real_fs* pending = kept_virt_fs->GetRealFs();
      kept_virt_fs->SetRealFs(nullptr);
      DestroyRealFs(pending);
    }
    if (tmp) {
      format_requested = true;
    } else {
      kept_virt_fs->SetRealFs(nullptr);
      kept_virt_fs->advBoot = 0;
    }
  }
  if (context_op == prop_copy) {
    context_op = prop_create;
    ClearProgressPart();
  } else if (context_op == prop_context) {
    context_op = prop_format;
  }
}

bool context::IsFormat() const {
  if (IsKept() && !kept_virt_fs->GetRealFs()) return true;
  return format_requested;
}

bool context::IsFullCheck() const { return (startup_flags & 0x2000) == 0; }

void context::SetPartSize(unsigned long long sectors) { area_size = sectors; }

bool context::IsContextLimited() const {
  const stddisk* disk = kept_holder ? kept_holder->GetDisk() : nullptr;
  return kept_holder && !IsReadWrite(disk) && IsReadWriteContents(kept_holder) && !copy_source;
}

holder* context::GetDesiredPart() const {
  if (target_reused) return target_reused;
  return IsContextLimited() ? kept_holder : nullptr;
}

bool context::IsCreatablePri(const holder* h) const {
  if (!h) return false;
  PartitionAlignmentEx alignment;
  alignment.unit = effective_align_custom;
  alignment.mode = effective_align_mode;
  return h->IsCreatable(2, alignment);
}

bool context::IsCreatableLog(const holder* h, bool& logicalTable) const {
  logicalTable = false;
  if (!h) return false;
  PartitionAlignmentEx alignment;
  alignment.unit = effective_align_custom;
  alignment.mode = effective_align_mode;
  unsigned char slot = 4;
  const holder* table = FindNearestTableBefore(h->GetDisk(), h->GetStart(), slot);
  if (!table || table->IsMbr()) return h->IsCreatable(0, alignment);
  logicalTable = true;
  return h->IsCreatable(1, alignment);
}

void context::SetDefaultPrimaryFlag() {
  const stddisk* disk = GetDiskById(target_disk);
  PartitionAlignmentEx alignment;
  alignment.unit = effective_align_custom;
  alignment.mode = effective_align_mode;
  // A logical partition is the default only where an extended table can
  // take it: the classic model answers "logical creatable" for any free
  // table entry, which would make every new partition on an empty disk a
  // logical one.
  bool extended = false;
  for (const holder* h = disk ? disk->GetHolderList().GetFirst() : nullptr; h && !extended; h = h->GetNext())
    extended = h->IsTable() && !h->IsMbr() && h != disk->GetMainPSHolder(kPSCurrent);
  primary = disk && !(extended && disk->IsCreatable(1, alignment)) ? 1 : 0;
}

// ---- file-level merge ----

unsigned long long context::MergeInit(unsigned long long id) {
  if (merge) {
    error = ContextError::kMover;
    return 0;
  }
  if (!cur_holder || !cur_holder->IsPartition() || id > 0xFFFFFFFFull ||
      !GetHolderById(static_cast<unsigned int>(id))) {
    error = ContextError::kNoPartition;
    return 0;
  }
  Flush();
  merge = DaCreateMerge();
  if (!merge) {
    error = ContextError::kUnusable;
    return 0;
  }
  merge->SetSourcePartition(id);
  merge_source = static_cast<unsigned int>(id);
  if (!tmp) return 0;
  error = merge->Check(true);
  unsigned char* block = merge->GetPreCheckParametrs();
  if (error || !block) MergeCleanup();
  return reinterpret_cast<unsigned long long>(block);
}

void context::MergeSetParams(unsigned char* block) {
  if (!merge) {
    error = ContextError::kMover;
  } else if (!cur_holder || !cur_holder->IsPartition() || !GetHolderById(merge_source)) {
    error = ContextError::kNoPartition;
  } else if (!tmp) {
    merge->SetFileCheckParametrs(block);
    return;
  }
  delete[] block;
}

void context::MergeSetPath(unsigned short* path) {
  if (!merge) {
    error = ContextError::kMover;
  } else if (!cur_holder || !cur_holder->IsPartition()) {
    error = ContextError::kNoPartition;
  } else if (!tmp) {
    merge->SetToPath(path);
    return;
  }
  delete[] path;
}

unsigned long long context::MergeStart(unsigned long long value) {
  const unsigned long long result = MergeStart_(value);
  if (value == 0) MergeCleanup();
  return result;
}

unsigned long long context::MergeStart_(unsigned long long value) {
  // Under the no-history switch the value is the caller's pre-check block,
  // which the mover takes over; a start that reaches no mover frees it.
  const auto dropBlock = [&] {
    if (tmp && value != 0 && !InCommit() && !InProgressPass()) delete[] reinterpret_cast<unsigned char*>(value);
  };
  if (!merge) {
    error = ContextError::kMover;
    dropBlock();
    return 0;
  }
  holder* source = GetHolderById(merge_source);
  if (!cur_holder || !cur_holder->IsPartition() || !source) {
    error = ContextError::kNoPartition;
    dropBlock();
    return 0;
  }
  const unsigned int id = cur_holder->GetId();
  progress_partition* before = nullptr;
  progress_partition* beforeSource = nullptr;
  unsigned long long done = 0;
  if (InCommit()) {
    DaCallCommitCallBack(prop_context);
    done = merge->Commit();
  } else if (InProgressPass()) {
    before = DaProgressSnapshot(cur_holder);
    beforeSource = DaProgressSnapshot(source);
    const progress_mode mode = cur_progress_mode;
    cur_progress_mode = progress_none;
    emulating = true;
    done = merge->Emulate();
    emulating = false;
    cur_progress_mode = mode;
    if (merge->NumberSymlinks()) warning_flags |= context_setup_cpp::kMergeWarnSymlinks;
    if (merge->NumberSparse()) warning_flags |= context_setup_cpp::kMergeWarnSparse;
  } else if (tmp) {
    if (value == 0) return 0;
    merge->SetPreCheckParametrs(reinterpret_cast<unsigned char*>(value));
    error = merge->Check(false);
    return reinterpret_cast<unsigned long long>(merge->GetFileCheckParametrs());
  } else {
    emulating = true;
    done = merge->Emulate();
    emulating = false;
  }
  cur_holder = GetHolderById(id);
  if (done) {
    MarkUnusable(cur_holder, InCommit() ? 0 : merge->GetUsedSizePartition());
  } else {
    error = ContextError::kFailed;
  }
  if (InProgressPass()) {
    DaProgressStore(prop_context, before, DaProgressSnapshot(cur_holder), beforeSource, merge->GetNumMovedSectors(),
                    0);
  }
  return 0;
}

unsigned char* context::MergeGetParams() {
  if (!merge) {
    error = ContextError::kMover;
    return nullptr;
  }
  return merge->GetFileCheckParametrs();
}

unsigned int MapDAPropertyToSignatureMode(da_property property) {
  switch (property) {
    case prop_copy_disk_dangerous:
      return 2;
    case prop_copy_disk_lite:
      return 3;
    case prop_copy_disk_new_sign:
      return 1;
    default:
      return 0;
  }
}

bool IsReadWrite(const stddisk* disk) { return disk && disk->IsPsChangable(); }

unsigned int GetHolderAlignMode(const holder* h) {
  if (!h) return 80;
  return IsPartitionAlignedVista(h) ? 3 : 1;
}

unsigned int StrictlyFixAlignMode(unsigned int mode) { return mode < 4 ? mode : 80; }

void MarkUnusable(holder* h, unsigned long long usedBytes) {
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (!fs) return;
  fs->unusableFs = 1;
  const unsigned long long blockBytes = static_cast<unsigned long long>(fs->BlockSize) * fs->SectorSize;
  if (usedBytes == 0 || blockBytes == 0) return;
  const unsigned long long totalBytes = fs->FSSize * fs->SectorSize;
  fs->FreeBlockCount = totalBytes > usedBytes ? (totalBytes - usedBytes) / blockBytes : 0;
}
