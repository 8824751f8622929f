// Execution of the kept partition's operation: in the queue the model
// already shows the result and only letters and views are settled; in the
// progress pass a progress record is stored; in the commit the imaging
// core formats, restores, resizes, moves or merges on the disk and, on
// success, its parameters become the partition's file-system record.

#include "da_api/archive_computer.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/strid_objects.h"
#include "fdisk/adv_boot_ops.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_types.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_operation_all.h"
#include "fdisk/vol_handler.h"

namespace context_flush_cpp { namespace {

constexpr unsigned int kVolumeClosed = 0x8;
constexpr unsigned int kComputerOnlineExtend = 0x400;
constexpr unsigned int kLockFast = 4;
// How far before the old begin an in-place grow may start: the classic
// first track.
constexpr unsigned long long kInPlaceLead = 63;
constexpr unsigned int kProgressConsistency = 2;

bool IsRealLockHolder(const holder* h) { return IsRealLock(h); }

// Some partition of the computer other than `except` has a view whose
// serial number is the source's.
bool SerialInUse(const da_computer* computer, const holder* except, const PartitionParameters& source) {
  const unsigned int length = GetFsSernumSize(source.FSType);
  if (!computer || length == 0) return false;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    for (const holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (h == except || !h->IsPartition()) continue;
      if (IsSernumMatched(GetVirtFs(h).get(), source.SerialNumber, length)) return true;
    }
  }
  return false;
}

} }  // namespace context_flush_cpp

void context::Flush() {
  stddisk* disk = GetDiskById(target_disk);
  Flush_();
  copy_source = nullptr;
  if (IsKept() && kept_params_dirty && full_valid && disk && !disk->IsEasyVol()) {
    holder* taken = nullptr;
    InvalidateOrigFreeList(disk, full_begin, full_size, &taken);
    if (taken) {
      // The free space the result did not use stays free in what the
      // commit compares against.
      for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (h->IsFree() && h->GetStart() >= taken->GetStart() && h->GetEnd() <= taken->GetEnd())
          disk->GetOrigHolderList().AddLast(new holder(h));
      }
      delete taken;
    }
  }
  UpdateMergeVirtFs(nullptr);
  UpdateVirtFs(nullptr);
  kept_holder = nullptr;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) ClearSkipAll(c);
}

// The phases of executing the kept partition's operation, in order:
//   SettleKeptPartition  the context letter and the reserved id; done when
//                        nothing changed
//   StartFlushJob        the pending record, its disks and volume
//   DecideInPlaceResize  whether an NTFS volume grows online
//   PrepareFlushTarget   the target's lock, letter and reused view
//   StoreFlushProgress   the progress pass: one progress record, then done
//   CheckCommitLocks     the commit writes only under real locks
//   PrepareImaging       the result's area, its record, the format parameters
//   RunImaging           format, restore, grow online, merge or resize
//   FinishImaging        the format parameters back as they were
//   AdoptFlushResult     the new record becomes the partition's
//   AbandonFlushResult   a cancel undoes, a failure is reported
struct context::FlushJob {
  real_fs* pending = nullptr;
  stddisk* sourceDisk = nullptr;
  stddisk* resultDisk = nullptr;
  vol_handler* volume = nullptr;
  bool volumeOpen = false;
  holder* desired = nullptr;
  Fdisk::SimpleDisk* resultArea = nullptr;
  real_fs* fresh = nullptr;
  adv_boot_ext boots[2];
  bool savedBlock128 = false;
  bool saved64K = false;
  Common::Error result;
};

void context::Flush_() {
  if (!IsKept() || !SettleKeptPartition()) return;
  FlushJob job = StartFlushJob();
  if (in_place_resize) DecideInPlaceResize(job);
  PrepareFlushTarget(job);
  if (InProgressPass()) {
    StoreFlushProgress();
    return;
  }
  if (!InCommit()) return;
  if (!CheckCommitLocks(job)) return;
  PrepareImaging(job);
  RunImaging(job);
  FinishImaging(job);
  if (job.result.IsSuccess())
    AdoptFlushResult(job);
  else
    AbandonFlushResult(job);
}

bool context::SettleKeptPartition() {
  if (tmp) RestoreContextLetter();
  if (reserved_part_id) {
    SetPartitionIdNew(reserved_part_id);
    reserved_part_id = 0;
  }
  if (!kept_params_dirty) {
    ClearProgressPart();
    return false;
  }
  return true;
}

context::FlushJob context::StartFlushJob() {
  FlushJob job;
  job.pending = kept_virt_fs->GetRealFs();
  job.sourceDisk = job.pending ? dynamic_cast<stddisk*>(job.pending->Disk) : nullptr;
  job.resultDisk = GetDiskById(target_disk);
  job.volume = kept_holder ? kept_holder->GetVolHandler() : nullptr;
  if (job.volume) {
    unsigned int flags = 0;
    if (job.volume->VolGetFlags(flags).Failed()) flags = 0;
    job.volumeOpen = !(flags & context_flush_cpp::kVolumeClosed) && job.volume->GetHandle() != 0;
  }
  job.boots[0].kind = 0;
  job.boots[1].kind = 1;
  return job;
}

void context::DecideInPlaceResize(const FlushJob& job) {
  const real_fs* pending = job.pending;
  const da_computer* owner = job.sourceDisk ? job.sourceDisk->GetComputer() : nullptr;
  const bool grows = pending && owner && job.sourceDisk == job.resultDisk && area_begin <= pending->FirstSector &&
                     area_begin + context_flush_cpp::kInPlaceLead >= pending->FirstSector &&
                     area_begin + area_size >= pending->FirstSector + pending->Size;
  const bool ntfs = pending && pending->FSType == FsType::kNtfs &&
                    (format_params.FS == FsType::kNone || format_params.FS == FsType::kNtfs);
  const bool sameBlock = pending && (!format_params.BlockSize || format_params.BlockSize == pending->BlockSize);
  in_place_resize = grows && ntfs && sameBlock && (owner->GetStartupFlags() & context_flush_cpp::kComputerOnlineExtend) &&
                    job.volumeOpen && !merge_virt_fs;
  if (in_place_resize) kept_holder->VolUnlock(2);
}

void context::PrepareFlushTarget(FlushJob& job) {
  job.desired = GetDesiredPart();
  holder* desired = job.desired;
  if (desired && !tmp) (void)desired->VolLock(2, false);  // the commit checks for a real lock where writing needs one
  if (!InCommit() && kept_holder && (IsContextLimited() || reused_target)) kept_holder->SetVolLetter(context_letter);
  if (reused_target && kept_holder) {
    const std::shared_ptr<virt_fs> current = GetVirtFs(kept_holder);
    if (current && current != kept_virt_fs) {
      CopyViewSettings(*current, *kept_virt_fs);
      current->advBoot = kept_virt_fs->advBoot;
      current->userData = kept_virt_fs->userData;
      current->unusableFs = kept_virt_fs->unusableFs;
    }
  }
  if (undelete) context_op = prop_undelete;
}

void context::StoreFlushProgress() {
  progress_partition* after = nullptr;
  if (kept_holder) {
    PartitionParameters result;
    DoCopyParams(&result, kept_virt_fs.get());
    if (format_params.FS != FsType::kNone) result.FSType = format_params.FS;
    after = DaProgressSnapshot(kept_holder, &result);
  }
  const bool converted = merge_virt_fs && merge_params.FSType == FsType::kNtfs &&
                         merge_virt_fs->BlockSize != merge_params.BlockSize;
  if (converted) {
    // The partition with the larger clusters is converted first, and the
    // merge then starts from the converted one.
    const bool targetLarger = merge_params.BlockSize > merge_virt_fs->BlockSize;
    progress_partition*& larger = targetLarger ? progress_part : progress_part2;
    DaProgressStore(prop_context, larger, DaProgressCopy(progress_part3), nullptr, 0, 0);
    larger = progress_part3;
    progress_part3 = nullptr;
    DaProgressStore(static_cast<da_property>(context_op), progress_part, after, progress_part2, 0, 0);
  } else {
    DaProgressStore(static_cast<da_property>(context_op), progress_part, after, progress_part2, 0,
                    GetBackupNoSbs(copy_source) ? 1 : 0);
    DaProgressDelete(progress_part3);
  }
  progress_part = nullptr;
  progress_part2 = nullptr;
  progress_part3 = nullptr;
  if (cur_progress_mode == context_flush_cpp::kProgressConsistency) {
    const holder* h = copy_source ? copy_source : kept_holder;
    DaProgressStoreConsistency(h && (h->IsVolLocked() & context_flush_cpp::kLockFast));
  }
}

bool context::CheckCommitLocks(const FlushJob& job) {
  DaCallCommitCallBack(static_cast<da_property>(context_op));
  if (!in_place_resize && ((kept_holder && !context_flush_cpp::IsRealLockHolder(kept_holder)) || (job.desired && !context_flush_cpp::IsRealLockHolder(job.desired)))) {
    error = ContextError::kNotRealLock;
    return false;
  }
  return true;
}

void context::PrepareImaging(FlushJob& job) {
  holder* desired = job.desired;
  // A volume of an easy-volume disk is written through its own device,
  // from its first sector: the easy-volume disk itself holds no sectors.
  job.resultArea = job.resultDisk;
  if (job.resultDisk && job.resultDisk->IsEasyVol()) {
    holder* made = desired ? desired : kept_holder;
    if (made && made->IsEasyVol() && made->GetIoDisk()) job.resultArea = made->GetIoDisk();
  }
  job.fresh = new real_fs();
  DoCopyParams(job.fresh, job.pending ? static_cast<const PartitionParameters*>(job.pending) : &kept_params);
  SetContextArea(job.resultArea, job.fresh);
  job.fresh->CancelFlag = &cancel_flag;

  // A FAT or NTFS boot sector counts its hidden sectors from the disk's
  // first sector, a logical partition's too: mkfs.fat, mkntfs and Windows
  // write the absolute start there, and the whole-disk restore keeps it so.
  // Counting from the partition's extended boot record gave the record's
  // own place instead (the distance to the table taken for its position).
  format_params.ExtPartitionStart = 0;
  format_params.Callback = DaGetResizerCallBackInstance();
  format_params.ProgressCounter = &progress_counter;
  job.savedBlock128 = format_params.block128;
  job.saved64K = format_params.Enable64KClusters;
  if (format_params.BlockSize) format_params.block128 = true;
  format_params.Enable64KClusters = format_params.block128;

  // A volume still mounted fails the write.
  if (desired && desired->GetVolHandler()) (void)desired->GetVolHandler()->VolUmount();
  if (job.volume && !in_place_resize) (void)job.volume->VolUmount();  // as above
}

void context::RunImaging(FlushJob& job) {
  Common::Error& result = job.result;
  real_fs*& pending = job.pending;
  real_fs* fresh = job.fresh;
  stddisk* sourceDisk = job.sourceDisk;
  stddisk* resultDisk = job.resultDisk;
  Fdisk::SimpleDisk* resultArea = job.resultArea;
  vol_handler* volume = job.volume;
  adv_boot_ext* boots = job.boots;
  resizer::BackupImageReader* reader = copy_source ? GetBackupImageReader(copy_source) : nullptr;
  if (!pending) {
    result = fresh->Format(format_params);
    fresh->CheckPerformedToCheckLevel();
  } else if (reader) {
    result = RestorePartition(reader, copy_source, *fresh, format_params);
    fresh->CheckPerformedToCheckLevel();
  } else {
    bool partial = false;
    if (kept_holder && sourceDisk) {
      AdvBootGet(boots[0], sourceDisk, pending->FirstSector, pending->Size, false);
      AdvBootGet(boots[1], sourceDisk, pending->FirstSector, pending->Size, true);
    }
    if ((kept_holder || clone) && sourceDisk && sourceDisk->GetDiskId() == trace_disk &&
        AreCrossed(pending->FirstSector, pending->Size, trace_sector, 1))
      pending->RecordedSectors[0] = trace_sector;
    if (!undelete)
      format_params.NewSerialNumber =
          context_flush_cpp::SerialInUse(resultDisk ? resultDisk->GetComputer() : nullptr, kept_holder, *pending);
    fresh->CopySavedParams(pending);
    if (undelete) fresh->FSType = FsType::kNone;
    if (in_place_resize) {
      // The volume grows online: the file system keeps its begin.
      const unsigned long long shift = pending->FirstSector - area_begin;
      area_begin = pending->FirstSector;
      area_size -= shift;
      table_offset += shift;
      result = volume->VolExtend(area_size);
      if (result.IsSuccess()) {
        SetContextArea(resultArea, fresh);
        result = fresh->GetResizeParameters(*pending, format_params);
        SetContextArea(resultArea, fresh);
        for (unsigned int i = 0; i < 4; ++i) fresh->RecordedSectors[i] = pending->RecordedSectors[i];
      }
    } else if (merge_virt_fs && merge_virt_fs->GetRealFs()) {
      real_fs* merged = merge_virt_fs->GetRealFs();
      delete[] format_params.MergeDirName;
      format_params.MergeDirName = nullptr;
      if (kept_virt_fs->mergeDir) {
        std::size_t length = 0;
        while (kept_virt_fs->mergeDir[length]) ++length;
        format_params.MergeDirName = new unsigned short[length + 1];
        for (std::size_t i = 0; i <= length; ++i) format_params.MergeDirName[i] = kept_virt_fs->mergeDir[i];
      }
      result = fresh->Merge(*pending, *merged, format_params, partial);
      delete[] format_params.MergeDirName;
      format_params.MergeDirName = nullptr;
      if (result.Failed() && partial) merged->Error = result;
    } else if (!ignore_fs || copy_source || fresh->FSType != FsType::kNone) {
      result = fresh->Resize(*pending, format_params, partial);
    } else {
      fresh->BlockSize = 1;
      fresh->Flags |= 1;
      fresh->FSSize = fresh->Size;
      fresh->StatedFSSize = fresh->Size;
      fresh->BlockCount = fresh->Size;
      fresh->FreeBlockCount = 0;
    }
    if (result.IsSuccess()) {
      if (fresh->FirstSector != area_begin) {
        const unsigned long long end = area_begin + area_size;
        table_offset += fresh->FirstSector - area_begin;
        area_begin = fresh->FirstSector;
        area_size = end - area_begin;
      }
      if (format_params.FS != FsType::kNone || pending->FSType == FsType::kNone) {
        fresh->CheckPerformedToCheckLevel();
      } else {
        fresh->SetCheckLevel(pending->GetCheckLevel());
      }
      if (kept_holder || undelete) {
        kept_virt_fs->SetRealFs(nullptr);
        DestroyRealFs(pending);
        pending = nullptr;
      }
    } else if (partial) {
      pending->Error = result;
    }
  }
}

void context::FinishImaging(const FlushJob& job) {
  format_params.block128 = job.savedBlock128;
  format_params.Enable64KClusters = job.saved64K;
  format_params.Callback = nullptr;
  format_params.ProgressCounter = nullptr;
  resizer_error = job.result;
}

void context::AdoptFlushResult(FlushJob& job) {
  real_fs* fresh = job.fresh;
  holder* desired = job.desired;
  adv_boot_ext* boots = job.boots;
  GetRealFsList().AddFirst(fresh);
  kept_virt_fs->SetRealFs(fresh);
  kept_virt_fs->LoadFromReal();
  if (fresh->RecordedSectors[0]) {
    trace_disk = target_disk;
    trace_sector = fresh->RecordedSectors[0];
  }
  if (merge_delete && merge_virt_fs) {
    real_fs* merged = merge_virt_fs->GetRealFs();
    merge_virt_fs->SetRealFs(nullptr);
    DestroyRealFs(merged);
    if (holder* source = merge_holder) {
      source->SetSkip(false);
      UpdateMergeVirtFs(nullptr);
      holder* selected = cur_holder;
      cur_holder = source;
      DeleteCurPart(kDeleteQuiet);
      cur_holder = selected == source ? nullptr : selected;
      merge_holder = nullptr;
    }
  }
  if (undelete) format_params.FS = kept_virt_fs->FSType;
  RefreshPartition();
  FollowFatWidth(*fresh);
  if (copy_source && kept_holder) {
    unsigned int restored = copy_source->GetId();
    if (!IsComputerArchive(copy_source->GetComputer()) && copy_source->GetRestoredId())
      restored = copy_source->GetRestoredId();
    kept_holder->SetRestoredId(restored);
    // The disk that received the partition came, for the boot repair,
    // from the source's disk, unless a copy of a whole disk said so first:
    // without it the repair would map the disk onto itself.
    stddisk* into = kept_holder->GetDisk();
    stddisk* from = copy_source->GetDisk();
    if (into && from && into != from && into->GetRestoredId() == 0) {
      const bool archive = IsComputerArchive(copy_source->GetComputer());
      into->SetRestoredId(!archive && from->GetRestoredId() ? from->GetRestoredId() : from->GetDiskId());
    }
  }
  if (kept_holder) fresh->SetLinkHolder(kept_holder);
  if (reused_target) {
    if (kept_holder && GetVirtFs(kept_holder) != kept_virt_fs) SetVirtFs(kept_holder, kept_virt_fs);
    reused_target = false;
  }
  if (desired) desired->VolSetLetter(context_letter, true);
  AdvBootRemove(boots[0], false);
  AdvBootRemove(boots[1], false);
}

void context::FollowFatWidth(const real_fs& written) {
  holder* h = kept_holder;
  if (!h || !h->IsPartition() || written.FSType != FsType::kFat16) return;
  if (const FdiskGuid* gpt = h->GetGptPartitionType(); gpt && !IsGptTypeEmpty(*gpt)) return;
  const unsigned char now = h->GetPartitionType();
  // A FAT12 grown past 4084 clusters is written as FAT16 and a FAT16 shrunk
  // below them as FAT12; the table's type must say so, by fdisk's and
  // Windows' rule (0x01 FAT12, 0x04 FAT16 under 32 MiB, 0x06 FAT16), or
  // loaders that go by the type byte read the FAT with the wrong width. The
  // LBA type 0x0E names both widths and stays, as does a type whose width
  // still holds.
  const bool fat12 = (written.FSOptions & 0x1) != 0;
  if (now != 0x01 && now != 0x04 && now != 0x06) return;
  if ((now == 0x01) == fat12) return;
  const unsigned char wanted = GetTypeByFs(FsType::kFat16, false, h->GetSize(), written.FSOptions);
  mbr_type = wanted;
  kept_virt_fs->desiredMbrType = wanted;
  h->SetPartitionType(h->GetGptPartitionType(), wanted, immediate);
}

void context::AbandonFlushResult(FlushJob& job) {
  delete job.fresh;
  job.fresh = nullptr;
  RestoreContextLetter();
  if (job.result.GetCode() == kDaCancelledCode) {
    // A cancel is no failure to report; a partition the engine made for
    // the result goes again.
    if (kept_holder && kept_holder->IsVer2c()) {
      holder* made = kept_holder;
      SetVirtFs(made, nullptr);
      if (target_reused == made) target_reused = nullptr;
      if (cur_holder == made) cur_holder = nullptr;
      kept_holder = nullptr;
      (void)made->DirectPartitionRemove();  // undoing a failed creation; its failure is reported
    }
  } else {
    const holder* named = copy_source ? copy_source : kept_holder;
    DaCallErrorCallBack(0, named ? named->GetId() : 0, static_cast<da_property>(context_op), job.result, false);
  }
  error = ContextError::kFailed;
}
