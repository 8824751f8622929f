// Placement of the kept partition: the effective alignment of the result's
// disk, the free area that receives a new partition, the aligned begin,
// end and table, the resizer's parameters and size limits for it, and the
// step that puts the partition the context describes into the model.

#include <algorithm>

#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "fdisk/chs.h"
#include "fdisk/commit.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_holder.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/shared_codes.h"

namespace context_placement_cpp { namespace {

// The most a dynamic volume taken as it is may lie beyond its file system
// without `bigend`: one cylinder of the classic 255 x 63 geometry.
constexpr unsigned long long kEasyVolGrowLimit = 16065;

PartitionAlignmentEx Alignment(unsigned long long unit, unsigned int mode) {
  PartitionAlignmentEx a;
  a.unit = unit;
  a.mode = mode;
  return a;
}

} }  // namespace context_placement_cpp

// ---- alignment ----

void context::FillEffectiveAlignMode() {
  if (align_custom) {
    effective_align_custom = align_custom;
    effective_align_mode = align_mode;
    return;
  }
  effective_align_custom = 0;
  stddisk* disk = GetDiskById(target_disk);
  unsigned int physical = 0;
  unsigned int logical = 0;
  unsigned int offset = 0;
  unsigned int scheme = 0;
  bool special = false;
  if (disk) {
    physical = disk->GetPhysicalSectorSize();
    logical = disk->GetSectorSize();
    offset = disk->GetLogicalSectorOffset();
    scheme = disk->GetPSType(kPSCurrent);
    if (scheme == kPSTypeRaw) {
      effective_align_mode = 4;
      return;
    }
    special = (logical != 0 && physical >= 2 * logical && physical % logical == 0) ||
              disk->GetMainPSHolder(kPSCurrent) != disk->GetMbr(kPSCurrent);
  }
  const stddisk* source = GetDiskById(source_disk);
  unsigned int value = 0;
  if (align_mode < 80 || align_mode > 87) {
    value = StrictlyFixAlignMode(align_mode);
  } else if (align_mode == 81) {
    const bool alike = source && disk && source->GetPhysicalSectorSize() == physical &&
                       source->GetSectorSize() == logical && source->GetLogicalSectorOffset() == offset &&
                       source->GetPSType(kPSCurrent) == scheme;
    if (disk != source && !alike) {
      effective_align_mode = 3;
      return;
    }
    value = holder_align_mode;
  } else if (align_mode == 87) {
    value = default_target_align_mode;
  } else {
    bool decided = false;
    if (disk != source) {
      if (special) {
        value = 3;
        decided = true;
      } else if (disk) {
        bool aligned = false;
        bool unaligned = false;
        for (const holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
          if (!h->IsPartition() || h == kept_holder) continue;
          if (IsPartitionAlignedVista(h)) {
            aligned = true;
          } else {
            unaligned = true;
          }
        }
        if (aligned) {
          value = 3;
          decided = true;
        } else if (unaligned) {
          value = 1;
          decided = true;
        }
      }
    }
    if (!decided) {
      switch (align_mode) {
        case 80:
          value = holder_align_mode;
          break;
        case 83:
          value = 0;
          break;
        case 84:
          value = 1;
          break;
        case 85:
          value = 2;
          break;
        default:
          value = 3;
          break;
      }
    }
  }
  if (value == 80) value = 3;
  effective_align_mode = value;
}

bool context::GetAlignFlag() const {
  if (!target_first_in_table || target_fact_disk != target_disk) return true;
  if ((target_offset != 0) != (primary == 0)) return true;
  if (target_full_begin != begin || target_full_size != size) return true;
  return align_custom != 0 || align_mode != 87;
}

void context::AlignPartitionStartUp(bool up) {
  if (!align_active || !area_disk) return;
  // False: already aligned.
  (void)AbsSectorOp(up ? cd_raise_to_cyl_start_8 : cd_raise_to_track_start, area_begin, *area_disk,
                    context_placement_cpp::Alignment(effective_align_custom, effective_align_mode));
}

void context::AlignTableDown() {
  if (!align_active || !area_disk) return;
  (void)AbsSectorOp(logical_table ? cd_cyl_start_1 : cd_cyl_start, area_begin, *area_disk,  // false: already aligned
                    context_placement_cpp::Alignment(effective_align_custom, effective_align_mode));
}

void context::AlignTableUp() {
  if (!align_active || !area_disk) return;
  // False: already aligned.
  (void)AbsSectorOp(logical_table ? cd_raise_to_cyl_start_3 : cd_raise_to_cyl_start, area_begin, *area_disk,
                    context_placement_cpp::Alignment(effective_align_custom, effective_align_mode));
}

void context::MovePartitionStartUpward() {
  if (!area_disk) return;
  // False: no next track.
  (void)AbsSectorOp(cd_next_track, area_begin, *area_disk, context_placement_cpp::Alignment(effective_align_custom, effective_align_mode));
}

void context::AlignEnd(unsigned long long& sectors, bool up) {
  if (!align_active || !area_disk || sectors == 0) return;
  unsigned long long end = area_begin + sectors - 1;
  if (!AbsSectorOp(up ? cd_lower_to_cyl_end : cd_cyl_end, end, *area_disk,
                   context_placement_cpp::Alignment(effective_align_custom, effective_align_mode)) ||
      end < area_begin)
    return;
  sectors = end - area_begin + 1;
}

void context::AlignFree(unsigned long long& areaEnd) {
  if (undelete == 0 && align_active && area_disk) {
    unsigned long long end = areaEnd;
    if (AbsSectorOp(cd_lower_to_cyl_end, end, *area_disk, context_placement_cpp::Alignment(effective_align_custom, effective_align_mode)))
      areaEnd = end;
  }
  free_size = areaEnd >= free_begin ? areaEnd - free_begin + 1 : 0;
}

void context::SetContextArea(Fdisk::SimpleDisk* disk, PartitionParameters* params) {
  if (!params) params = &kept_params;
  if (!disk) {
    if (holder* desired = GetDesiredPart()) {
      disk = desired->GetIoDisk();
    } else {
      disk = GetDiskById(target_disk);
    }
  }
  SetArea(params, disk, area_begin, area_size);
}

// ---- placement ----

void context::Refresh() {
  do {
    RefreshInt();
  } while (refresh_again && error == 0);
}

// One placement pass, in its phases:
//   ResetPlacement          every placement value back to unknown
//   OpenPlacementDisk       the result's disk, locked and writable
//   FindFreeArea            the free space a new partition goes into
//   PlaceUndeletedPartition an undeleted partition where it was found (done)
//   CheckSourceFileSystem   the file system to copy or resize is sound
//   PlaceResultArea         the begin, size and limits of the result
//   SettlePlacement         the result's area, resize parameters and letter
void context::RefreshInt() {
  const bool again = ResetPlacement();
  if (error) return;
  stddisk* disk = OpenPlacementDisk();
  if (!disk) return;
  holder* desired = GetDesiredPart();
  const bool easy = disk->IsEasyVol();
  align_active = again || GetAlignFlag();
  const PartitionAlignmentEx alignment = context_placement_cpp::Alignment(effective_align_custom, effective_align_mode);
  bool logicalPossible = false;
  bool primaryPossible = false;
  if (!desired && !FindFreeArea(disk, easy, logicalPossible, primaryPossible)) return;
  if (undelete) {
    PlaceUndeletedPartition(disk, alignment, logicalPossible, primaryPossible);
    return;
  }
  if (!CheckSourceFileSystem()) return;
  if (!PlaceResultArea(desired, easy)) return;
  SettlePlacement(disk, desired, easy);
}

// The value of refresh_again before the pass.
bool context::ResetPlacement() {
  free_begin = 0;
  free_size = 0;
  minimum = 0;
  maximum = 0;
  full_begin = 0;
  full_size = 0;
  free_valid = false;
  min_max_valid = false;
  full_valid = false;
  is_context_filled = false;
  logical_table = false;
  const bool again = refresh_again;
  refresh_again = false;
  is_primary_locked = true;
  return again;
}

stddisk* context::OpenPlacementDisk() {
  if (!IsKept()) {
    error = ContextError::kNoKept;
    return nullptr;
  }
  stddisk* disk = GetDiskById(target_disk);
  if (!disk) {
    error = ContextError::kResultDisk;
    return nullptr;
  }
  area_disk = disk;
  if (!tmp) (void)LockPartStruc(disk, 2);  // checked for a real lock where writing needs one
  if (!GetDesiredPart() && !IsReadWrite(disk) && !IsContextLimited() && !disk->IsEasyVol()) {
    error = ContextError::kLocked;
    return nullptr;
  }
  return disk;
}

// False when there is none (error set).
bool context::FindFreeArea(stddisk* disk, bool easy, bool& logicalPossible, bool& primaryPossible) {
  // The working partition's own space counts as free while it is looked for.
  holder* working = kept_holder && kept_holder->GetSkipState() == kSkipIncluded ? kept_holder : nullptr;
  if (working) working->SetSkip(true);
  holder* candidate = nullptr;
  holder* accepted = nullptr;
  unsigned long long acceptedSize = 0;
  for (holder* h = disk->GetHolderList().GetLast(); h; h = h->GetPrev()) {
    if (h->IsFree()) {
      if (begin) {
        if (AreCrossed(h, begin, size ? size : 1)) candidate = h;
      } else if (h->GetSize() > acceptedSize) {
        candidate = h;
      }
    }
    if (!candidate || candidate == accepted) continue;
    bool table = false;
    if (easy || IsCreatableLog(candidate, table) || IsCreatablePri(candidate)) {
      accepted = candidate;
      acceptedSize = candidate->GetSize();
    } else {
      // A place no partition fits does not cost the one found before.
      candidate = accepted;
    }
  }
  candidate = accepted;
  logical_table = false;
  if (candidate && easy) {
    free_begin = candidate->GetStart();
    area_begin = free_begin;
    free_size = candidate->GetSize();
    maximum = free_size;
    full_size = free_size;
    area_size = free_size;
    logicalPossible = true;
    primaryPossible = false;
  } else if (candidate && IsReadWrite(disk)) {
    free_begin = candidate->GetStart();
    unsigned long long areaEnd = candidate->GetStart() + candidate->GetSize() - 1;
    AlignFree(areaEnd);
    maximum = free_size;
    logicalPossible = IsCreatableLog(candidate, logical_table);
    primaryPossible = IsCreatablePri(candidate);
    is_primary_locked = !(logicalPossible && primaryPossible);
    if (!undelete && !(primary ? primaryPossible : logicalPossible)) error = ContextError::kNotCreatable;
  } else {
    error = ContextError::kNoArea;
  }
  free_valid = true;
  if (working) working->SetSkip(false);
  return error == 0;
}

void context::PlaceUndeletedPartition(stddisk* disk, const PartitionAlignmentEx& alignment, bool logicalPossible,
                                      bool primaryPossible) {
  const unsigned long long areaEnd = free_begin + free_size - 1;
  if (!begin || begin < free_begin || begin > areaEnd || kept_virt_fs->GetRealFs()) {
    error = ContextError::kNoArea;
    return;
  }
  area_begin = begin;
  unsigned long long sectors = areaEnd + 1 - begin;
  if (size && sectors < size) {
    error = ContextError::kNoArea;
    return;
  }
  if (size) sectors = size;
  area_size = sectors;
  unsigned long long table = begin;
  if (!AbsSectorOp(logical_table ? cd_prev_cyl_start_13 : cd_prev_cyl_start, table, *disk, alignment) ||
      table < free_begin) {
    if (!primaryPossible) {
      error = ContextError::kNotCreatable;
      return;
    }
    is_primary_locked = true;
    logicalPossible = false;
  }
  if (tmp || is_primary_locked) primary = logicalPossible ? 0 : 1;
  table_offset = primary ? 0 : area_begin - table;
  real_fs* found = nullptr;
  if (!(tmp && undelete == 2)) {
    found = real_fs::Detect(nullptr, &cancel_flag, true, disk, area_begin, area_size);
    if (found && found->Error.GetCode() == resizer::InvalidPartitionSize::kCode) found->FSType = FsType::kNone;
    kept_virt_fs->SetRealFs(found);
    kept_virt_fs->LoadFromReal();
    CopyParams(&kept_params, kept_virt_fs.get());
    if (found && found->FSType != FsType::kNone) {
      unsigned long long fsLength = found->FSSize;
      AlignEnd(fsLength, false);
      area_size = fsLength;
      found->Size = fsLength;
    }
    SetContextArea();
    mbr_type = 0;
    full_begin = area_begin - table_offset;
    full_size = table_offset + area_size;
    full_valid = true;
    is_context_filled = true;
    format_params.FS = found ? found->FSType : FsType::kNone;
  }
  if (tmp) {
    mbr_type = GetEffectiveMbrType();
    kept_virt_fs->SetRealFs(nullptr);
    if (found && found->FSType == FsType::kNone) DestroyRealFs(found);
  } else {
    RefreshContextLetter(disk);
    if (!InCommit()) RefreshPartition();
    Flush();
    if (found && real_fs::Find(found)) found->SetLinkHolder(cur_holder);
  }
}

bool context::CheckSourceFileSystem() {
  if (!IsFormat() && format_params.FS != FsType::kNone) {
    bool changed = false;
    resizer_error = kept_virt_fs->SmartCheck(full ? kCheckModeFull : 0, &changed);
    if (changed) {
      DoCopyParams(&merge_params, kept_virt_fs.get());
      if (const std::shared_ptr<virt_fs> source = GetVirtFs(copy_source)) {
        source->LoadFromReal();
        source->SyncLabel();
      }
    }
    if (resizer_error.Failed() || cancel_flag) {
      error = ContextError::kCheck;
      return false;
    }
  }
  return true;
}

// False when the pass ends here: an error, or another pass asked for.
bool context::PlaceResultArea(holder* desired, bool easy) {
  if (desired) {
    area_begin = desired->GetStart();
    area_size = desired->GetSize();
    table_offset = 0;
    minimum = area_size;
    maximum = area_size;
  } else if (easy) {
    table_offset = 0;
  } else {
    unsigned long long lowStart = 0;
    unsigned long long highStart = 0;
    unsigned long long rawMax = 0;
    unsigned long long fallbackMin = 0;
    bool fallback = false;
    area_begin = free_begin;
    if (primary) {
      table_offset = 0;
      AlignPartitionStartUp(false);
      lowStart = area_begin;
      GetMinMax(minimum, &maximum, &rawMax);
      AlignPartitionStartUp(true);
      highStart = area_begin;
      if (resizer_error.IsSuccess()) {
        GetMinMax(fallbackMin, nullptr, nullptr);
        fallback = resizer_error.Failed();
        resizer_error = Common::Error();
      }
    } else {
      if (align_active) {
        AlignTableUp();
        lowStart = area_begin;
        MovePartitionStartUpward();
        table_offset = area_begin - lowStart;
      } else {
        lowStart = area_begin;
        table_offset = target_offset;
      }
      GetMinMax(minimum, &maximum, &rawMax);
      minimum += table_offset;
      maximum += table_offset;
      rawMax += table_offset;
      fallbackMin = minimum;
      highStart = lowStart;
    }
    if (resizer_error.Failed()) {
      error = ContextError::kResize;
      return false;
    }
    // A size asked for that the restored partition cannot have is refused:
    // cutting it back to the largest one would report a restore of another
    // size as done.
    // A partition may end up to a block past its file system's last whole
    // block (a swap on its last whole page, a partition to a GPT's last
    // usable sector): the room it has is no less its own.
    const unsigned long long slack =
        size != 0 && kept_params.BlockSize > 1 && GetBackupNoSbs(copy_source) ? kept_params.BlockSize - 1 : 0;
    if (size != 0 && GetBackupNoSbs(copy_source) && size > maximum + slack) {
      error = ContextError::kResize;
      return false;
    }
    area_begin = begin ? begin : free_begin;
    area_size = size ? size : free_size;
    const unsigned long long areaEnd = free_begin + free_size - 1;
    for (;;) {
      AlignTableDown();
      if (fallback || area_begin < highStart) {
        area_begin = lowStart;
        fallback = true;
      }
      if (align_active) {
        area_size = std::min(area_size, rawMax + slack);
      } else if (area_size >= rawMax + kept_params.BlockSize) {
        refresh_again = true;
        return false;
      }
      area_size = std::max(area_size, fallback ? minimum : fallbackMin);
      if (area_begin + area_size - 1 <= areaEnd || fallback) break;
      area_begin = areaEnd + 1 - area_size;
    }
    AlignEnd(area_size, false);
  }
  return true;
}

void context::SettlePlacement(stddisk* disk, holder* desired, bool easy) {
  min_max_valid = true;
  full_valid = true;
  full_begin = area_begin;
  full_size = area_size;
  area_begin += table_offset;
  area_size -= table_offset;
  GetResizeParams();

  if (easy && desired) {
    if (resizer_error.Failed() || (!bigend && area_size >= kept_params.FSSize + context_placement_cpp::kEasyVolGrowLimit)) {
      error = ContextError::kResize;
      return;
    }
  } else if (resizer_error.Failed()) {
    error = ContextError::kCreate;
    return;
  }
  SetContextArea();
  is_context_filled = true;
  RefreshContextLetter(disk);
  if ((tmp || InCommit()) && !(easy && !desired)) return;
  DoCopyParams(kept_virt_fs.get(), &kept_params);
  RefreshPartition();
}

void context::GetResizeParams() {
  if (!IsKept()) return;
  SetContextArea();
  const bool savedBlock128 = format_params.block128;
  const bool saved64K = format_params.Enable64KClusters;
  if (format_params.BlockSize) format_params.block128 = true;
  format_params.Enable64KClusters = format_params.block128;
  format_params.PhysicalSectorSize = GetPhysicalSectorHint(area_disk, area_begin);
  if (IsFormat()) {
    resizer_error = kept_params.GetFormatParameters(format_params);
  } else {
    const unsigned int requested = format_params.BlockSize;
    if (kept_virt_fs->FSType == FsType::kNone) {
      format_params.BlockSize = requested ? 2 : 0;
    } else if (format_params.FS == FsType::kNone) {
      format_params.BlockSize = requested && requested != kept_virt_fs->BlockSize ? 2 : 0;
    }
    if (merge_virt_fs) {
      const PartitionParameters& merged = *merge_virt_fs;
      if (merge_params.FSType != FsType::kNtfs || merge_params.BlockSize == merged.BlockSize) {
        resizer_error = kept_params.GetMergeParameters(merge_params, merged, format_params);
      } else {
        // NTFS volumes merge only with one cluster size: the one with the
        // larger clusters is first converted to the smaller.
        const bool targetLarger = merge_params.BlockSize > merged.BlockSize;
        PartitionParameters converted = targetLarger ? merge_params : merged;
        FormatParameters conversion;
        conversion.FS = converted.FSType;
        conversion.BlockSize = std::min(merge_params.BlockSize, merged.BlockSize);
        conversion.Enable64KClusters = true;
        const PartitionParameters unconverted = converted;
        Common::Error e = converted.GetResizeParameters(unconverted, conversion);
        if (InProgressPass()) {
          DaProgressDelete(progress_part3);
          progress_part3 = DaProgressSnapshot(targetLarger ? kept_holder : merge_holder, &converted);
        }
        if (e.IsSuccess()) {
          e = targetLarger ? kept_params.GetMergeParameters(converted, merged, format_params)
                           : kept_params.GetMergeParameters(merge_params, converted, format_params);
        }
        resizer_error = e;
      }
    } else if (!ignore_fs || copy_source || kept_params.FSType != FsType::kNone) {
      resizer_error = Common::Error();
      // An archive partition stored by its used blocks is rebuilt by its
      // processor when restored: asked for with no file-system type, it
      // would be laid out as a copy of its sectors, which fit only an area
      // of the stored size (a larger size asked for was cut back to it, a
      // smaller area refused). When a size is asked for, or the area is
      // smaller than the stored partition, its own type is taken if the
      // processor can place it; one that cannot (ext4 with metadata
      // checksums) stays a sector copy, and so does a copy asked for with
      // no size into room enough: it keeps its stored size.
      bool byProcessor = false;
      if (format_params.FS == FsType::kNone && copy_source && GetBackupNoSbs(copy_source) &&
          merge_params.FSType != FsType::kNone && (size != 0 || area_size < merge_params.FSSize)) {
        FormatParameters stored = format_params;
        stored.FS = merge_params.FSType;
        stored.BlockSize = requested;
        resizer_error = kept_params.GetResizeParameters(merge_params, stored);
        byProcessor = resizer_error.IsSuccess();
        if (byProcessor) format_params.FS = stored.FS;
      }
      if (!byProcessor) resizer_error = kept_params.GetResizeParameters(merge_params, format_params);
      // A copy asked for with its source's own type, no size and room
      // enough needs no new layout: when the processor cannot lay that
      // type out (ext4 with metadata checksums), it is the sector copy of
      // the stored partition, as a copy asked for with no type is.
      if (resizer_error.Failed() && copy_source && size == 0 && format_params.FS != FsType::kNone &&
          format_params.FS == merge_params.FSType && area_size >= merge_params.FSSize) {
        FormatParameters asStored = format_params;
        asStored.FS = FsType::kNone;
        const Common::Error copied = kept_params.GetResizeParameters(merge_params, asStored);
        if (copied.IsSuccess()) {
          format_params.FS = FsType::kNone;
          resizer_error = copied;
        }
      }
    } else {
      const unsigned long long sectors = format_params.MinimizeSize ? 1 : area_size;
      kept_params.FSSize = sectors;
      kept_params.StatedFSSize = sectors;
      kept_params.BlockCount = sectors;
      kept_params.BlockSize = 1;
      resizer_error = Common::Error();
    }
    format_params.BlockSize = requested;
  }
  format_params.block128 = savedBlock128;
  format_params.Enable64KClusters = saved64K;
  if (resizer_error.Failed()) kept_params.FSSize = format_params.MinimizeSize ? 1 : area_size;
}

void context::GetMinMax(unsigned long long& min, unsigned long long* max, unsigned long long* rawMax) {
  area_size = free_size + free_begin - area_begin;
  const unsigned long long room = area_size;
  format_params.MinimizeSize = true;
  GetResizeParams();
  min = kept_params.FSSize;
  format_params.MinimizeSize = false;
  AlignEnd(min, false);
  if (!max && !rawMax) return;
  GetResizeParams();
  unsigned long long r = kept_params.FSSize;
  unsigned long long m = r;
  AlignEnd(m, false);
  if (format_params.FS == FsType::kFat16 && effective_align_mode != 4 && !bigend &&
      r + kept_params.BlockSize - 1 < m) {
    unsigned long long m2 = r;
    AlignEnd(m2, true);
    r = std::min(r, m2);
  } else if (format_params.FS == FsType::kFat16 && !bigend && align_custom != 0 && align_active && area_disk) {
    // A FAT16 ends at its most clusters, and its partition may reach on to
    // the end the disk's own alignment gives (the most a partition placed
    // without a size of its own takes). A size kept to the sector is taken
    // up to that same end: the area past the file system stays the
    // partition's, as it does there.
    const unsigned long long custom = align_custom;
    const unsigned int mode = align_mode;
    const unsigned long long effectiveCustom = effective_align_custom;
    const unsigned int effectiveMode = effective_align_mode;
    align_custom = 0;
    align_mode = plain_align_mode;
    FillEffectiveAlignMode();
    unsigned long long widest = r;
    if (effective_align_mode != 4) AlignEnd(widest, false);
    align_custom = custom;
    align_mode = mode;
    effective_align_custom = effectiveCustom;
    effective_align_mode = effectiveMode;
    // Never past the free room itself.
    widest = std::min(widest, room);
    if (widest > m) m = r = widest;
  }
  if (max) *max = m;
  if (rawMax) *rawMax = r;
}

// ---- the partition in the model ----

void context::RefreshPartition() {
  if (!IsKept()) return;
  virt_fs& fs = *kept_virt_fs;
  static_cast<FormatParameters&>(fs.format) = format_params;
  fs.format.MergeDirName = nullptr;
  fs.format.Callback = nullptr;
  fs.format.ProgressCounter = nullptr;
  fs.bigend = bigend ? 1 : 0;
  fs.full = full ? 1 : 0;
  fs.retain = retain ? 1 : 0;
  fs.desiredGptType = gpt_type;
  fs.desiredMbrType = mbr_type;
  fs.wantedLetter = letter;
  fs.letterFixed = letter_fixed ? 1 : 0;
  fs.migratedLetter = clone_letter;
  fs.fullBegin = begin;
  fs.fullSize = size;
  fs.alignCustom = align_custom;
  fs.alignMode = align_mode;
  if (IsContextLimited()) return;

  const bool targetWasWorking = cur_holder == kept_holder;
  create_part_params params;
  params.letter = context_letter;
  params.keepVolume = in_place_resize && InCommit() ? 1 : 0;
  real_fs* oldParams = nullptr;
  if (reused_target) {
    reused_target = false;
  } else {
    DeleteOldPartition(oldParams, params);
  }

  if (holder* desired = GetDesiredPart()) {
    kept_holder = desired;
    reused_target = true;
  } else if (stddisk* disk = GetDiskById(target_disk)) {
    const PartitionAlignmentEx alignment = context_placement_cpp::Alignment(effective_align_custom, effective_align_mode);
    if (disk->IsCreatable(primary ? 2u : (logical_table ? 1u : 0u), alignment)) {
      if (create_params) {
        params.mbrType = create_params->mbrType;
        params.gptType = create_params->gptType;
        params.gptAttributes = create_params->gptAttributes;
        params.gptEntryIndex = create_params->gptEntryIndex;
      } else if (copy_source && IsArchive(copy_source) && disk->GetPSType(0) == kPSTypeGpt) {
        // A restored partition is the stored one: its entry keeps its place
        // in the array, its unique GUID (what root=PARTUUID= and fstab name),
        // its name and every attribute bit.
        // A GUID another partition of the target has already (the stored
        // one restored beside itself) is not given twice.
        ArcStoredGptEntry stored;
        if (ArcDiskStoredGptEntry(copy_source->GetDisk(), copy_source->GetStart(), copy_source->GetSize(), stored)) {
          bool taken = false;
          for (const holder* h = disk->GetHolderList().GetFirst(); h && !taken; h = h->GetNext()) {
            const FdiskGuid* guid = h != kept_holder && h->IsPartition() ? h->GetPartVolGuid() : nullptr;
            taken = guid && *guid == stored.unique;
          }
          params.gptEntryIndex = static_cast<int>(stored.index);
          if (!taken) params.partitionGuid = stored.unique;
          params.partitionName = stored.name;
          params.gptAttributes = stored.attributes;
        }
      }
      params.mbrSlot = index;
      params.primary = primary ? 1 : 0;
      params.mbrType = GetEffectiveMbrType();
      params.gptType = GetEffectiveGptType();
      holder* made =
          BasePartitionHolder::Create(area_begin, primary ? area_begin : table_offset, area_size, disk, params, immediate);
      if (made) {
        kept_holder = made;
        made->SetMigratedLetter(clone_letter);
        if (active) made->SetActive(immediate);
        made->SetHidden(static_cast<hidden_mode>(hidden), immediate);
        if (oldParams) oldParams->SetLinkHolder(made);
        SetVirtFs(made, kept_virt_fs);
        SetLbaFlag_(disk);
      } else {
        error = ContextError::kCreate;
      }
    } else if (copy_source && disk->IsEasyVol()) {
      holder* made = CreateFDiskVer2Partition(immediate, copy_source, params, copy_source->GetSize(), disk, retain);
      if (!made) {
        error = ContextError::kNotCreatable;
      } else {
        const unsigned long long oldSize = area_size;
        kept_holder = made;
        target_reused = made;
        area_size = made->GetSize();
        GetResizeParams();
        if (!InCommit() && (resizer_error.Failed() || tmp)) {
          area_size = oldSize;
          kept_holder = nullptr;
          target_reused = nullptr;
          (void)made->Delete(0, &params);  // undoing a failed try; its failure is reported
          if (resizer_error.Failed()) {
            error = ContextError::kResize;
            is_context_filled = false;
          }
        } else {
          made->SetMigratedLetter(clone_letter);
          if (oldParams) oldParams->SetLinkHolder(made);
          SetVirtFs(made, kept_virt_fs);
          reused_target = true;
        }
      }
    } else {
      error = ContextError::kNotCreatable;
    }
  } else {
    error = ContextError::kResultDisk;
  }
  if (targetWasWorking) cur_holder = kept_holder;
}

void context::DeleteOldPartition(real_fs*& oldParams, create_part_params& params) {
  oldParams = nullptr;
  holder* working = kept_holder;
  if (!working || !GetVirtFs(working)) return;
  real_fs* pending = kept_virt_fs ? kept_virt_fs->GetRealFs() : nullptr;
  if (pending && pending->GetLinkHolder() == working) oldParams = pending;
  SetVirtFs(working, nullptr);
  if (target_reused == working) target_reused = nullptr;
  if (desired_holder == working) desired_holder = nullptr;
  if (cur_holder == working) cur_holder = nullptr;
  stddisk* disk = working->GetDisk();
  kept_holder = nullptr;
  (void)working->Delete(InCommit() ? 1u : 0u, &params);  // the partition is gone from the model either way
  SetLbaFlag_(disk);
}
