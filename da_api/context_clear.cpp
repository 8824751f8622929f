// The operation-context methods that remove things: clearing a disk and
// giving it a fresh partition scheme, deleting the current partition,
// overwriting a partition or free space, and converting a disk to a dynamic
// disk.

#include <exception>
#include <new>

#include "common/guid.h"
#include "common/text_table.h"
#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_errors.h"
#include "da_api/da_helpers.h"
#include "fdisk/classic_errors.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "fdisk/ver2c/ps_driver.h"

namespace context_clear_cpp { namespace {

constexpr unsigned int kProgressDeployAmount = 4096;
constexpr unsigned int kWarningDynamicDisk = 0x200;

bool LiesOn(const holder* h, unsigned int diskId);

} }  // namespace context_clear_cpp

void DestroyRealFs(real_fs* record) {
  if (!record) return;
  auto release = [record](const std::shared_ptr<virt_fs>& fs) {
    if (fs && fs->GetRealFs() == record) fs->SetRealFs(nullptr);
  };
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) release(GetVirtFs(h));
  context& c = GetContext();
  release(c.kept_virt_fs);
  release(c.merge_virt_fs);
  for (kept_virt_fs* k = GetKeptVirtFsList().GetFirst(); k; k = k->GetNext()) release(k->fs);
  delete record;
}

namespace context_clear_cpp { namespace {

bool LiesOn(const holder* h, unsigned int diskId) {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  for (unsigned int i = 0; i < count && locations; ++i)
    if (locations[i].diskId == diskId) return true;
  return false;
}

bool HasLocations(const holder* h) {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  h->GetVolLocations(count, locations);
  return count != 0 && locations;
}

// Takes the volumes with a piece on the disk, and the free entries, off an
// easy-volume disk; nothing of the context may point at them afterwards.
void RemoveEasyVolumes(stddisk* easy, unsigned int diskId) {
  context& c = GetContext();
  holder* h = easy->GetHolderList().GetFirst();
  while (h) {
    holder* next = h->GetNext();
    if (LiesOn(h, diskId) || (!HasLocations(h) && h->IsFree())) {
      c.DeleteHolderVirtFss(h);
      for (holder** ref : {&c.cur_holder, &c.kept_holder, &c.merge_holder, &c.copy_source, &c.desired_holder,
                           &c.target_deleted, &c.target_reused})
        if (*ref == h) *ref = nullptr;
      easy->GetHolderList().Remove(h);
      delete h;
    }
    h = next;
  }
}

} }  // namespace context_clear_cpp

unsigned int context::ClearDisk(unsigned int passes, bool quiet, unsigned int ps_type) {
  error = 0;
  stddisk* disk = CurrentDisk();
  if (!disk) {
    error = ContextError::kNoDisk;
    return 0;
  }
  if (!disk->IsPsChangable()) {
    error = ContextError::kLocked;
    return 0;
  }
  const bool withoutReserved = (ps_type & kDiskInitWithoutReserved) != 0;
  ps_type &= ~kDiskInitWithoutReserved;
  if (ps_type == 0) ps_type = disk->GetPSType(kPSCurrent);
  holder* main = disk->GetMainPSHolder(kPSCurrent);
  if (!main) {
    error = ContextError::kNoDisk;
    return 0;
  }
  // A failed structure lock shows where it matters: in the real locks the
  // deletions take in the commit.
  (void)LockPartStruc(disk, 2);
  const unsigned int diskId = disk->GetDiskId();
  if (!quiet && IsKept() && target_disk == diskId) Flush();

  bool hadPartitions = false;
  for (holder* h = disk->GetHolderList().GetFirst(); h && !hadPartitions; h = h->GetNext())
    hadPartitions = h->IsPartition();

  progress_partition* before = InProgressPass() && !quiet ? DaProgressSnapshot(main) : nullptr;

  if (IsKept() && target_disk == diskId) {
    SetCurPart(kept_holder);
    DeleteCurPart(kDeleteForClear);
  }
  for (;;) {
    holder* last = disk->GetHolderList().GetLast();
    while (last && !last->IsPartition()) last = last->GetPrev();
    if (!last) break;
    SetCurPart(last);
    DeleteCurPart(kDeleteForClear);
    // A partition that could not go (tmp mode, no real lock) would be met
    // again for ever: the clearing stops with the deletion's error.
    if (cur_holder) {
      DaProgressDelete(before);
      return 0;
    }
  }

  // Composite volumes with a piece on this disk leave the easy-volume disk,
  // and so do its free entries, which describe space that is gone now. The
  // list is the first loaded computer's; the disk's own computer lists its
  // volumes too when it is another (an emulated computer beside the local
  // one).
  da_computer* first = GetNextComputer(nullptr, nullptr);
  da_computer* own = disk->GetComputer();
  for (da_computer* owner : {first, own == first ? nullptr : own}) {
    stddisk* easy = owner ? owner->GetEasyVolDisk() : nullptr;
    if (easy) context_clear_cpp::RemoveEasyVolumes(easy, diskId);
  }

  if (InCommit() && !quiet) DaCallCommitCallBack(prop_clear_disk);

  // A scheme that could not be taken down or set up again, or a disk that
  // could not be initialised, leaves the disk without a valid scheme: each
  // failure goes to the error callback and the clearing reports error 8
  // (the later steps still run, so that the model keeps a scheme).
  InitPSData* data = nullptr;
  if (Common::Error e = DestroyPS(disk, &data, immediate); e.Failed())
    ReportFailure(diskId, 0, prop_clear_disk, e);

  const unsigned long long last = disk->GetMaxAbsSector();
  if (InCommit()) {
    if (passes != 0) {
      disk->SetEzbiosFlag(false);
      if (!WipeArea(disk, 0, last + 1, passes)) {
        if (error == 0) error = ContextError::kWipe;
      } else if (cancel_flag) {
        // A wipe stopped by the cancel is not a finished wipe.
        resizer_error = resizer::Canceled(COMMON_LOCATION);
      }
    }
    if (!hadPartitions) {
      if (Common::Error e = disk->InitializeInt(); e.Failed()) ReportFailure(diskId, 0, prop_clear_disk, e);
    }
  }
  if (withoutReserved) {
    if (!data) data = new InitPSData();
    data->withoutReserved = true;
  }
  // The placement asked for serves this one table: the history replays it
  // before the disk_init it was asked for.
  if (reserved_disk == diskId && reserved_size != 0) {
    if (ps_type == kPSTypeGpt) {
      if (!data) data = new InitPSData();
      data->reservedStart = reserved_begin;
      data->reservedSectors = reserved_size;
      data->reservedEntry = reserved_entry;
    }
    reserved_disk = 0;
    reserved_begin = reserved_size = 0;
    reserved_entry = 0;
  }
  if (array_disk == diskId && array_begin != 0) {
    if (ps_type == kPSTypeGpt) {
      if (!data) data = new InitPSData();
      data->primaryArrayLba = array_begin;
    }
    array_disk = 0;
    array_begin = 0;
  }
  if (Common::Error e = InitPS(ps_type, disk, data, immediate); e.Failed())
    ReportFailure(diskId, 0, prop_clear_disk, e);

  if (InProgressPass() && !quiet) {
    DaProgressStore(prop_clear_disk, before, DaProgressSnapshot(disk->GetMainPSHolder(kPSCurrent)), nullptr, last,
                    passes);
  }
  if (passes != 0) InvalidateOrigFreeList(disk, 1, last, nullptr);
  return 0;
}

void context::DeleteCurPart(unsigned int flags) {
  const bool kept = IsKeptPath();
  if (!kept && (!cur_holder || !cur_holder->IsPartition())) {
    error = ContextError::kNoPartition;
    return;
  }
  if (cur_holder) {
    const stddisk* disk = cur_holder->GetDisk();
    if (disk && !disk->IsPsChangable() && !disk->IsEasyVol()) {
      error = ContextError::kLocked;
      return;
    }
  }

  if (kept) {
    UpdateMergeVirtFs(nullptr);
    if (merge_delete) {
      if (InProgressPass() && progress_part2) {
        DaProgressStore(prop_delete, progress_part2, nullptr, nullptr, 0, 0);
        progress_part2 = nullptr;
      }
      if (InCommit() && merge_holder) {
        merge_holder->SetSkip(false);
        holder* saved = cur_holder;
        cur_holder = merge_holder;
        DeleteCurPart(0);
        cur_holder = saved;
      }
    }
    merge_holder = nullptr;
    if (kept_holder) {
      if (InCommit() && kept_virt_fs) {
        real_fs* record = kept_virt_fs->GetRealFs();
        kept_virt_fs->SetRealFs(nullptr);
        DestroyRealFs(record);
      }
    } else {
      DeleteContextLetter();
    }
    const bool realised = kept_holder != nullptr;
    UpdateVirtFs(nullptr);
    if (!realised) (void)GeneratePartitionIdNew();  // taken for its side: the next id is used up
  }

  holder* h = cur_holder;
  if (!h) {
    if (kept) ClearProgressPart();
    return;
  }
  if (tmp) {
    error = ContextError::kTmpDelete;
    return;
  }
  (void)h->VolLock(2, false);  // IsRealLock below says whether it took
  if (InCommit() && !IsRealLock(h)) {
    error = ContextError::kNotRealLock;
    return;
  }
  if (IsKept() && (h == copy_source || h == merge_holder)) Flush();

  if (InProgressPass() && !(flags & (kDeleteForClear | kDeleteQuiet))) {
    progress_partition* before = nullptr;
    bool store = true;
    if (kept) {
      store = context_op == prop_context || context_op == prop_format;
      before = progress_part;
      progress_part = nullptr;
    } else {
      before = DaProgressSnapshot(h);
    }
    const unsigned long long extra = (flags & kDeleteUndoable) && copy_source ? copy_source->GetId() : 0;
    if (store) {
      DaProgressStore(prop_delete, before, nullptr, nullptr, 0, extra);
    } else {
      DaProgressDelete(before);
    }
  }

  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (InCommit()) {
    if (!(flags & (kDeleteForClear | kDeleteQuiet))) DaCallCommitCallBack(prop_delete);
    if (fs && fs->GetRealFs()) {
      real_fs* record = fs->GetRealFs();
      fs->SetRealFs(nullptr);
      DestroyRealFs(record);
    }
  } else if (fs && fs->GetRealFs() && fs->GetRealFs()->GetLinkHolder() == h) {
    fs->GetRealFs()->SetLinkHolder(nullptr);
  }

  stddisk* disk = h->GetDisk();
  char volLetter = h->GetVolLetter();
  if (flags & kDeleteUndoable) {
    delete create_params;
    create_params = new create_part_params();
  }
  unsigned int mode = 0;
  if (flags & kDeleteForClear) {
    mode = InCommit() ? 6 : 4;
  } else {
    mode = InCommit() ? 3 : 0;
  }
  // The holder goes with the deletion: nothing of the context may point at
  // it afterwards.
  if (copy_source == h) copy_source = nullptr;
  if (desired_holder == h) desired_holder = nullptr;
  if (target_deleted == h) target_deleted = nullptr;
  if (target_reused == h) target_reused = nullptr;
  if (kept_holder == h) kept_holder = nullptr;
  if (!h->Delete(mode, (flags & kDeleteUndoable) ? create_params : nullptr)) {
    // Nothing was deleted: the holder is no partition entry the model can
    // remove.
    error = ContextError::kNoPartition;
    return;
  }
  cur_holder = nullptr;
  SetLbaFlag_(disk);
  da_computer* owner = disk ? disk->GetComputer() : nullptr;
  DeleteLetter(volLetter, owner);
  if (kept) ClearProgressPart();
}

void context::Wipe(unsigned int passes) {
  if (passes == 0) return;
  Flush();
  holder* h = cur_holder;
  if (!h || !(h->IsPartition() || h->IsFree())) {
    error = ContextError::kNoPartition;
    return;
  }
  stddisk* disk = h->GetDisk();
  if (!disk) {
    error = ContextError::kSourceDisk;
    return;
  }
  if (!disk->IsPsChangable()) {
    error = ContextError::kLocked;
    return;
  }
  // Failed locks show in the write itself, which the platform refuses.
  if (h->IsPartition()) {
    (void)h->VolLock(2, false);  // see above
  } else {
    (void)LockPartStruc(disk, 2);  // see above
  }
  if (InProgressPass()) DaProgressStore(prop_wipe, DaProgressSnapshot(h), nullptr, nullptr, 0, passes);

  Fdisk::SimpleDisk* io = h->GetIoDisk();
  const unsigned long long start = h->GetStart();
  const unsigned long long count = h->GetSize();
  FormatParameters format;
  if (const auto* ioDisk = dynamic_cast<const stddisk*>(io)) format.PhysicalSectorSize = GetPhysicalSectorHint(ioDisk, start);

  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (InCommit()) {
    DaCallCommitCallBack(prop_wipe);
    // The volume is written underneath; whatever it still mounts would
    // write its caches back over the wiped area.
    if (vol_handler* handler = h->GetVolHandler()) (void)handler->VolUmount();
    if (!WipeArea(io, start, count, passes)) {
      error = ContextError::kWipe;
    } else if (cancel_flag) {
      // A wipe stopped by the cancel ends with the cancel visible, so that
      // the commit's result is the cancel and never a finished wipe.
      resizer_error = resizer::Canceled(COMMON_LOCATION);
    }
    if (real_fs* record = fs ? fs->GetRealFs() : nullptr) {
      SetArea(record, io, start, count);
      // What is left is no file system; detection failing is the expected
      // answer.
      (void)record->GetFormatParameters(format);
    }
  }
  if (fs) {
    SetArea(fs.get(), io, start, count);
    (void)fs->GetFormatParameters(format);  // detection failing is an answer: no file system
  }
  InvalidateOrigFreeList(disk, start, count, nullptr);
}

void context::Deploy(unsigned int ps_type) {
  stddisk* disk = CurrentDisk();
  if (!disk) {
    error = ContextError::kNoDisk;
    return;
  }
  if (tmp) return;
  holder* mbr = disk->GetMbr(kPSCurrent);
  if (!mbr) {
    error = ContextError::kNoDisk;
    return;
  }
  if (InProgressPass()) {
    warning_flags |= context_clear_cpp::kWarningDynamicDisk;
    DaProgressStore(prop_deploy, DaProgressSnapshot(mbr), DaProgressSnapshot(mbr), nullptr, context_clear_cpp::kProgressDeployAmount,
                    ps_type);
    return;
  }
  if (!InCommit()) return;

  DaCallCommitCallBack(prop_deploy);
  if (group_guid == FdiskGuid()) {
    // Without random bytes the group keeps the zero id, which the driver
    // refuses: the conversion then fails and says so.
    (void)Common::CreateGuid(group_guid, nullptr);
  }
  const unsigned int diskId = disk->GetDiskId();
  da_computer* owner = disk->GetComputer();
  // The engine reports some failures by throwing; none may leave the
  // property write.
  Common::Error result;
  try {
    result = disk->Deploy(static_cast<Fdisk::PS::Type>(ps_type), reinterpret_cast<DiskGroupParameters*>(&group_guid));
  } catch (const Common::Error& e) {
    result = e.Failed() ? e : Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented);
  } catch (const std::bad_alloc&) {
    result = resizer::NotEnoughMemory(COMMON_LOCATION);
  } catch (const std::exception& e) {
    result = Common::Error(COMMON_LOCATION, resizer::kInternalError, e.what());
  }
  if (result.Failed()) {
    error = ContextError::kDeploy;
    Common::Error record(COMMON_LOCATION, DaError::kDeployFailed, TEXT_FDISK_ERROR_OP_DEPLOY);
    record.AddSuberror(result);
    resizer_error = record;
    DaCallErrorCallBack(diskId, 0, prop_deploy, record, false);
  }
  if (owner) owner->SetPendingNotifications(owner->GetPendingNotifications() | kRefreshChangedTrees);
  if (stddisk* still = GetDiskById(diskId)) still->SetRefreshFlags(still->GetRefreshFlags() | kDiskRefreshReread);
  (void)DaContextNativeRefresh(startup_flags);  // the change bits matter to no one here
}
