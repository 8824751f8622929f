// Start-up, clean-up, discard, commit and refresh of the interface.

#include <exception>
#include <functional>
#include <memory>

#include "da_api/archive_computer.h"
#include "da_api/boot_restore.h"
#include "da_api/context.h"
#include "da_api/da_backup.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_errors.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/da_tokens.h"
#include "da_api/fs_callbacks.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"
#include "resizer/backup/image_reader.h"
#include "resizer/fsnone/nofs_processor.h"

namespace da_startup_cpp { namespace {

bool g_started = false;
bool g_refreshPending = false;
DaRemoteOpener g_remoteOpener = nullptr;

void RestoreNoHistorySwitch() {
  context& c = GetContext();
  c.tmp = (c.startup_flags & kDaStartupHistory) == 0;
}


// The commit's text for an exception that is not one of ours.
Common::Error FailureOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Common::Error(0, DaError::kNoObject, e.what());
  } catch (...) {
    return Common::Error(0, DaError::kNoObject, "the boot-restore step failed");
  }
}

// Runs one boot-restore step. A throw is the step's failure, kept as the
// last resizer result with error 8; nothing leaves the commit.
bool RunBootRestoreStep(da_api_boot_restore* bootRestore, bool before) {
  try {
    if (before) {
      bootRestore->Before();
    } else {
      bootRestore->After();
      // A failure of the commit or its fix-up stays the result.
      context& c = GetContext();
      Common::Error warning = bootRestore->GetWarning();
      if (warning.Failed() && c.error == 0) {
        // Warnings alone leave the commit a success; the host reads them
        // from its record.
        if (warning.GetCode() != kiv::kBootRepairWarnings) c.error = DaPropertyError::kBootRepairIncomplete;
        c.resizer_error = std::move(warning);
      }
    }
    return true;
  } catch (...) {
    context& c = GetContext();
    c.resizer_error = FailureOf(std::current_exception());
    c.error = DaPropertyError::kFailed;
    return false;
  }
}

bool StopsCommit(unsigned int code) {
  return code == 8 || code == 23 || code == 28 || (code >= 31 && code <= 37);
}

// The holders keep their letters with the disks' trees, but the masks of
// free letters belong to the computers: a replay of the queue on a reset
// model must start from the mask the last commit left, or each letter the
// queue assigned is already taken when the replay asks for it again.
void CommitLetters() {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    c->SetCommittedFreeLetters(c->GetCurrentFreeLetters());
}
void DiscardLetters() {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    c->SetCurrentFreeLetters(c->GetCommittedFreeLetters());
}

// Codes that describe how a strid selection resolved are not failures.
bool IsSelectionNote(unsigned int code) { return code >= 25 && code <= 27; }

} }  // namespace da_startup_cpp

bool DaIsStarted() { return da_startup_cpp::g_started; }
unsigned int DaGetStartupFlags() { return GetContext().startup_flags; }
bool DaIsNetworkEnabled() { return da_startup_cpp::g_remoteOpener != nullptr; }

DaRemoteOpener DaSetRemoteOpener(DaRemoteOpener opener) {
  DaRemoteOpener previous = da_startup_cpp::g_remoteOpener;
  da_startup_cpp::g_remoteOpener = opener;
  return previous;
}
DaRemoteOpener DaGetRemoteOpener() { return da_startup_cpp::g_remoteOpener; }

void DaSetRefreshPending() { da_startup_cpp::g_refreshPending = true; }

bool DaIsRefreshPending() {
  if (da_startup_cpp::g_refreshPending) return true;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    if (c->GetPendingNotifications()) return true;
  return false;
}

void DaClearContextHolderRefs(const std::function<bool(const holder*)>& matches) {
  context& c = GetContext();
  for (holder** ref : {&c.cur_holder, &c.kept_holder, &c.copy_source, &c.merge_holder, &c.target_deleted,
                       &c.target_reused, &c.desired_holder})
    if (*ref && matches(*ref)) *ref = nullptr;
}

da_computer* DaCurrentComputer() {
  const context& c = GetContext();
  return c.computer ? GetComputerById(c.computer) : nullptr;
}

stddisk* DaCurrentDisk() {
  const context& c = GetContext();
  return c.cur_disk ? GetDiskById(c.cur_disk) : nullptr;
}

void DaForEachSchemePartition(const std::function<void(holder*)>& fn) {
  for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr))
    ForEachTreeHolder(disk, nullptr, [&](holder* h) {
      if (h->IsPartition()) fn(h);
    });
}

void DaContextAddDisks(bool byLevel, unsigned int id) { GetContext().AddDisks(byLevel, id); }

// ---- life cycle ----

void Discard_DisksLettersIds() {
  DiscardDisks();
  da_startup_cpp::DiscardLetters();
  DiscardPartitionId();
  DaContextAddDisks(false, 0);
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr))
    SetVolumesSystemRestore(c, 2);
}

void Commit_LettersIdsStartup() {
  da_startup_cpp::CommitLetters();
  CommitPartitionId();
  DaContextAddDisks(false, 0);
  GetContext().Startup(false, context::progress_none, false);
}

void PrepareRelocking() {
  DaForEachSchemePartition([](holder* h) {
    if (h->IsVolLocked()) {
      h->VolLock(1, false);
      h->VolUnlock(2);
    }
  });
}

void DaStartup(unsigned int flags) {
  context& c = GetContext();
  SetFSCallBacks();
  InstallArchiveServices();
  InstallProgressServices();
  if (!da_startup_cpp::g_started) {
    DaGetSortParams().Init();
    SetHolderSortParams(&DaGetSortParams());
    DaSetLetterSwitches(true, true);
    EnableNONE();
    RefreshNotifyMutexOp(refresh_notify_mutex_create);
  }
  // A cancel belongs to the call that raised it; a new start begins clean.
  c.cancel_flag = false;
  c.tmp = (flags & kDaStartupHistory) == 0;
  if (!(flags & kDaStartupNoLocal)) LoadLocalComputer(flags);
  if (!da_startup_cpp::g_started) {
    c.startup_flags = flags;
    Commit_LettersIdsStartup();
    da_startup_cpp::RestoreNoHistorySwitch();
    da_startup_cpp::g_started = true;
    return;
  }
  if (flags != c.startup_flags) {
    bool refused = false;
    for (da_computer* computer = GetNextComputer(nullptr, nullptr); computer;
         computer = GetNextComputer(computer, nullptr))
      if (computer->RefreshStartupFlagsEx(flags).Failed()) refused = true;
    if (!refused) c.startup_flags = flags;
  }
  DaDiscard();
}

void DaCleanup() {
  context& c = GetContext();
  da_backup::Discard();
  da_backup::SetOpModeFlag(false);
  RefreshNotifyReset();
  Cleanup_HistoryProgressStack();
  Discard_DisksLettersIds();
  UnlockVolumes(7);
  DiscardPartitionId();
  c.Startup(false, context::progress_none, false);
  GetRealFsList().Clear();
  UnloadComputers(nullptr);
  c.SetComputer(nullptr);
  RefreshNotifyMutexOp(refresh_notify_mutex_destroy);
  ResetFSCallBacks();
  c.cancel_flag = false;
  // Nor does the session's last failure outlive it: the next one would
  // report it for its own writes.
  c.error = 0;
  c.resizer_error = Common::Error();
  da_startup_cpp::g_refreshPending = false;
  da_startup_cpp::g_started = false;
}

void DaDiscard() {
  RefreshNotifyPrevent(true);
  Cleanup_HistoryProgressStack();
  StopDiskParamOverriding(false);
  Discard_DisksLettersIds();
  UnlockVolumes(7);
  GetContext().Startup(false, context::progress_none, false);
  da_startup_cpp::RestoreNoHistorySwitch();
  real_fs::DeleteUnlinked();
  RefreshNotifyPrevent(false);
}

void DaDiscardRedo() {
  history_item::DiscardRedo();
  DaClearProgress();
}

// ---- commit ----

void DaCommit() {
  // Destroyed on every way out of the commit.
  da_api_boot_restore_impl bootRestore;
  DaCommitLite(&bootRestore);
}

void DaCommitLite(da_api_boot_restore* bootRestore) {
  context& c = GetContext();
  if (bootRestore && !da_startup_cpp::RunBootRestoreStep(bootRestore, true)) {
    // The systems could not be inspected: nothing is committed, and what
    // is pending stays pending.
    return;
  }
  RefreshNotifyPrevent(true);
  PrepareRelocking();
  Discard_DisksLettersIds();
  for (stddisk* disk = GetNextDisk(nullptr, nullptr); disk; disk = GetNextDisk(disk, nullptr)) {
    disk->SetRestoredId(0);
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) h->SetRestoredId(0);
  }
  c.Startup(true, context::progress_none, false);
  // A failure kept from an earlier operation would skip this commit's
  // fix-up and be reported as its result.
  c.resizer_error = Common::Error();
  c.tmp = false;
  c.deact_part = 0;
  c.boot_restore = bootRestore != nullptr;

  // The first failure of an executed write is the commit's result: a later
  // write clears the code it sees, and must not erase it.
  unsigned int failure = 0;
  history_item_list& history = GetHistory();
  while (history_item* item = history.GetFirst()) {
    if (item == GetRedoPosition()) break;
    SetCurrentHistoryItem(item);
    c.history_serial = item->serial;
    DaSetProperty(item->property, item->value);
    const unsigned int code = c.error;
    if (code && !failure && !da_startup_cpp::IsSelectionNote(code)) failure = code;
    if (history.Contains(item)) delete item;
    if (da_startup_cpp::StopsCommit(code) || c.cancel_flag) break;
  }
  SetCurrentHistoryItem(nullptr);
  c.error = failure;

  c.Flush();
  if (failure) c.error = failure;
  const unsigned int beforeSystemRestore = c.error;
  ProcessSystemRestore(true);
  if (beforeSystemRestore) c.error = beforeSystemRestore;
  const unsigned int remembered = c.error;

  Cleanup_HistoryProgressStack();
  StopDiskParamOverriding(false);
  CommitDisks();
  Commit_LettersIdsStartup();
  c.error = remembered;

  if (remembered == 0 && !c.resizer_error.Failed() && !c.cancel_flag) {
    if (DaFixPartitionCallBack fix = DaGetFixPartitionCallBack()) {
      fix(&c.resizer_error);
      if (c.resizer_error.Failed()) c.error = DaPropertyError::kFailed;
    }
  }
  if (bootRestore) {
    const bool cancelled = c.cancel_flag;
    da_startup_cpp::RunBootRestoreStep(bootRestore, false);
    c.cancel_flag = cancelled;
  }
  UnlockVolumes(7);
  DaCallCommitCallBack(prop_commit);
  for (da_computer* computer = GetNextComputer(nullptr, nullptr); computer;
       computer = GetNextComputer(computer, nullptr))
    if (resizer::BackupImageReader* reader = GetBackupImageReader(computer)) reader->CloseVolumes();
  // The written sectors reach the disks only here: a disk that refuses
  // them now (an image whose file system filled up, a device that fails
  // late) does not hold what the steps before reported written.
  const Common::Error synced = SyncDisks();
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
    if (const std::shared_ptr<virt_fs> view = GetVirtFs(h)) view->unusableFs = 0;
  // The commit's own failure stays visible; without one, a failed fix-up
  // or boot repair (error 8) or an incomplete boot repair (error 40) does,
  // and a refused flush over either of those, since the data is not there.
  if (remembered) c.error = remembered;
  if (synced.Failed() && (c.error == 0 || c.error == DaPropertyError::kBootRepairIncomplete)) {
    c.error = DaPropertyError::kFailed;
    c.resizer_error = synced;
  }
  da_startup_cpp::RestoreNoHistorySwitch();
  real_fs::DeleteUnlinked();
  RefreshNotifyPrevent(false);
}

void ProcessSystemRestore(bool commit) {
  for (int pass = 0; pass < 2; ++pass) {
    DaForEachSchemePartition([&](holder* h) {
      vol_handler* volume = h->GetVolHandler();
      if (!volume) return;
      const unsigned int state = volume->GetSystemRestoreFlag();
      if (state > 1) return;
      unsigned int flags = 0;
      // A volume that cannot tell its flags is taken as no system volume.
      const bool system = volume->VolGetFlags(flags).IsSuccess() && (flags & 2) != 0;
      if (system != (pass == 0)) return;
      if (!commit) {
        progress::Store(prop_vol_system_restore, new progress_partition(h, nullptr, GetComputerId(h)), nullptr,
                        nullptr, 0, state);
        return;
      }
      DaCallCommitCallBack(prop_vol_system_restore);
      DaCallResizerCallBack(0, 1, 0, 0);
      volume->VolSysRestEnable(state != 0);
      DaCallResizerCallBack(1, 1, 0, 0);
    });
  }
}

// ---- refresh ----

namespace da_startup_cpp { namespace {

// What is known of a file system in a changed area no longer holds. The
// entries the refresh placed on a disk are used up; one it found no disk
// for waits for the next refresh, it may have come in after its disk was
// read.
unsigned int DropInvalidatedFileSystems(da_computer* computer) {
  unsigned int result = 0;
  RefreshNotifyLock lock;
  inv_vol_list& list = computer->GetInvVols();
  for (inv_vol* entry = list.GetFirst(); entry;) {
    inv_vol* next = entry->GetNext();
    if (!entry->GetDisk()) {
      entry = next;
      continue;
    }
    // A whole-disk notification is recorded as its first sector alone.
    const bool wholeDisk = entry->GetDiskIndex() != 0 && entry->GetFirst() == 0 && entry->GetSize() == 1;
    const unsigned long long size = wholeDisk ? ~0ull : entry->GetSize();
    while (real_fs* crossing = real_fs::FindCrossing(entry->GetDisk(), entry->GetFirst(), size)) {
      DestroyRealFs(crossing);
      result |= kRefreshChangedVolumes;
    }
    list.Remove(entry);
    delete entry;
    entry = next;
  }
  return result;
}

// Composite volumes without a volume of their own are read afresh.
void ResetEasyVolumeViews(da_computer* computer) {
  stddisk* easy = computer->GetEasyVolDisk();
  if (!easy) return;
  for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (h->GetVolHandler() || h->IsFree()) continue;
    if (const std::shared_ptr<virt_fs> view = GetVirtFs(h))
      if (real_fs* object = view->GetRealFs()) DestroyRealFs(object);
    SetVirtFs(h, std::make_shared<virt_fs>());
    DaClearContextHolderRefs([h](const holder* other) { return other == h; });
  }
}

} }  // namespace da_startup_cpp


unsigned int DaNativeRefresh() {
  context& c = GetContext();
  da_startup_cpp::g_refreshPending = false;
  unsigned int result = 0;
  for (da_computer* computer = GetNextComputer(nullptr, nullptr); computer;
       computer = GetNextComputer(computer, nullptr)) {
    result |= GeneralRefresh(computer, c.startup_flags);
    for (stddisk* disk = computer->GetDisks().GetFirst(); disk;) {
      stddisk* next = disk->GetNext();
      // Gone: marked so by the refresh, or reported removed by its platform.
      if ((disk->GetRefreshFlags() & kDiskRefreshRemoved) || disk->IsRemoved()) {
        c.DeleteDiskVirtFss(disk);
        DaClearContextHolderRefs([disk](const holder* h) { return h->GetDisk() == disk; });
        if (c.cur_disk == disk->GetDiskId()) c.cur_disk = 0;
        DeleteFDiskVer2Disk(computer, disk);
        DestroyHolderLists(disk);
        delete disk;
        // A disk that went takes its volumes with it: pending work on them
        // cannot stand.
        result |= kRefreshChangedVolumes;
      }
      disk = next;
    }
    result |= da_startup_cpp::DropInvalidatedFileSystems(computer);
    da_startup_cpp::ResetEasyVolumeViews(computer);
  }
  return result;
}

unsigned int DaRefresh() {
  RefreshNotifyLock lock;
  unsigned int result = 0;
  if (!DaIsRefreshPending() || GetRefreshNotifyPreventCount() != 0) return result;
  auto discardRule = [&result]() {
    if (GetHistory().IsEmpty()) result = (result & ~2u) | 1u;
    DaDiscard();
  };
  result = DaNativeRefresh();
  if (result & 2)
    discardRule();
  else
    DaContextAddDisks(false, 0);
  const bool dropped = (result & 2) != 0;
  for (da_computer* computer = GetNextComputer(nullptr, nullptr); computer;
       computer = GetNextComputer(computer, nullptr))
    (void)DetectHookedVolHandlersLettersAfterGeneralRefresh(computer, result);  // its own error stays with the computer
  if (!dropped && (result & 2)) discardRule();
  return result;
}

unsigned char DaInvalidate(unsigned int id) {
  holder* h = GetHolderById(id);
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  if (!h || !view) return 0;
  if (real_fs* object = view->GetRealFs()) DestroyRealFs(object);
  if (h->IsVolLocked() && !GetHistory().IsEmpty()) {
    DaDiscard();
    return 3;
  }
  DaContextAddDisks(false, 0);
  return 1;
}
