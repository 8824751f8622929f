#include "fdisk/refresh.h"

#include <vector>

#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

namespace refresh_cpp { namespace {

std::vector<holder*> Partitions(stddisk* disk, DiskPS* ps) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, ps, [&](holder* h) {
    if (h->IsPartition()) out.push_back(h);
  });
  return out;
}

unsigned int VolumeIndex(const holder* h) { return h->GetVolHandler() ? h->GetVolHandler()->GetIndex() : 0; }

// Whether an invalidated volume names this disk; gives the entries their area.
bool TakeInvalidated(da_computer* computer, stddisk* disk) {
  bool reread = false;
  RefreshNotifyLock lock;
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  for (inv_vol* e = computer->GetInvVols().GetFirst(); e; e = e->GetNext()) {
    if (e->GetDiskIndex() != 0 && e->GetDiskIndex() == disk->GetIndex()) {
      e->SetArea(disk, 0, 0);
      reread = true;
    } else if (e->GetDiskIndex() == 0 && e->GetVolumeIndex() != 0 && original && original->IsFilled()) {
      for (holder* h : Partitions(disk, original)) {
        if (VolumeIndex(h) != e->GetVolumeIndex()) continue;
        e->SetArea(h);
        reread = true;
        break;
      }
    }
  }
  return reread;
}

// Reads the disk again; true when its structure changed on disk.
bool RereadDisk(da_computer* computer, stddisk* disk) {
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current) return false;
  disk->CompressHolderList();
  DiskPS kept = *current;
  current->Reset();
  disk->SetUnsupPartStruc(0xBB);
  LoadDiskPs(disk);
  if (AreDiskPssEqu(disk) && disk->AreUnsupPartStrucsEq() && !disk->IsCorrupted()) {
    // Nothing moved on disk: the user's pending edits stay.
    disk->DestroyHolderList();
    *current = kept;
    return false;
  }
  const std::vector<holder*> fresh = Partitions(disk, current);
  if (original && original->IsFilled()) {
    for (holder* old : Partitions(disk, original)) {
      holder* same = nullptr;
      for (holder* n : fresh) {
        if (n->GetPartitionType() == old->GetPartitionType() && n->GetStart() == old->GetStart() &&
            n->GetSize() == old->GetSize()) {
          same = n;
          break;
        }
      }
      if (same) {
        same->SetId(old->GetId());
        continue;
      }
      RefreshNotifyLock lock;
      if (inv_vol* entry = AddInvVol(computer->GetInvVols(), VolumeIndex(old))) entry->SetArea(old);
    }
  }
  DiskPS fresher = *current;
  *current = kept;
  DestroyHolderLists(disk);
  *current = fresher;
  disk->SetRefreshFlags(disk->GetRefreshFlags() & ~kDiskRefreshKeepOrigFree);
  return true;
}

// Destroys the original tree alone and leaves its record empty; the current
// tree and the holder list the user works on stay as they are.
void DestroyOriginalTree(stddisk* disk) {
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current || !original) return;
  if (!original->IsFilled()) {
    original->Reset();
    return;
  }
  holder_list& listed = disk->GetHolderList();
  holder_list parked;
  while (holder* h = listed.GetFirst()) {
    listed.Remove(h);
    parked.AddLast(h);
  }
  DiskPS kept = *current;
  *current = *original;
  original->Reset();
  disk->DestroyHolderList();
  *current = kept;
  while (holder* h = parked.GetFirst()) {
    parked.Remove(h);
    listed.AddLast(h);
  }
}

} }  // namespace refresh_cpp

void DestroyHolderLists(stddisk* disk) {
  if (!disk) return;
  disk->DestroyHolderList();
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current || !original) return;
  *current = *original;
  original->Reset();
  disk->DestroyHolderList();
}

unsigned int GeneralRefresh(da_computer* computer, unsigned int flags) {
  if (!computer) return 0;
  unsigned int taken = 0;
  {
    RefreshNotifyLock lock;
    taken = computer->GetPendingNotifications();
    computer->SetPendingNotifications(taken & ~(kRefreshChangedTrees | kRefreshChangedVolumes));
  }
  // A held error is what the last look at the platform found, not a state
  // for good: a new change of the disk set asks the platform again, and
  // only a platform that fails again leaves the computer as it was. Without
  // one the disks are not trusted and nothing is refreshed.
  if (computer->GetCommonError().Failed()) {
    if (!(taken & kRefreshChangedTrees)) return 0;
    computer->SetCommonError(Common::Error());
  }
  unsigned int changes = 0;
  bool changed = false;
  // A reread empties the disk's holder list even when the disk proves
  // unchanged, so the list is rebuilt whenever a disk was read again.
  bool relist = false;
  if (taken & kRefreshChangedTrees) {
    if (computer->PlatformRefresh(flags)) {
      changes = kRefreshChangedTrees;
      changed = true;
    }
    if (computer->GetCommonError().Failed()) return changes;
  }
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d->GetRefreshFlags() & kDiskRefreshRemoved) {
      DestroyHolderLists(d);
      changes |= kRefreshChangedVolumes;
      d->SetPresent(false);
      changed = true;
      continue;
    }
    bool reread = (d->GetRefreshFlags() & kDiskRefreshReread) != 0;
    if (refresh_cpp::TakeInvalidated(computer, d)) reread = true;
    if (!reread || !d->IsPresent()) continue;
    relist = true;
    if (refresh_cpp::RereadDisk(computer, d)) {
      changes |= kRefreshChangedTrees | kRefreshChangedVolumes;
      changed = true;
    }
    d->ReleaseResources();
  }
  if (!changed) changed = (taken & kRefreshChangedVolumes) != 0;
  if ((changes & kRefreshChangedTrees) || changed || relist)
    TreeOperation(computer, false, nullptr, tree_operation_plain);
  if (changed && computer->RefreshVolumes()) changes |= kRefreshChangedVolumes;
  if (changes & kRefreshChangedTrees) {
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent()) CloneToMbrOrig(d);
    CloneEvData(computer, false);
    TreeOperation(computer, false, nullptr, tree_operation_collapse);
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent() && !(d->GetRefreshFlags() & kDiskRefreshKeepOrigFree)) CreateOrigFreeList(d);
  }
  return changes;
}

Common::Error DetectHookedVolHandlersLettersAfterGeneralRefresh(da_computer* computer, unsigned int& changes) {
  if (!computer || (computer->GetStartupFlags() & kStartupNativeVolumeRefresh)) return Common::Error();
  if (Common::Error e = computer->DetectHookedVolHandlersLetters(changes); e.Failed()) return e;
  if (!(changes & kRefreshChangedTrees)) return Common::Error();
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    refresh_cpp::DestroyOriginalTree(d);
    CloneToMbrOrig(d);
  }
  return Common::Error();
}

namespace refresh_cpp { namespace {

// The engine computer that shadows this one, or null; a shadow that has
// gone from the engine counts as none.
Fdisk::Computer* CoupleOf(const da_computer* computer) {
  try {
    return computer->GetCoupleComputer();
  } catch (const Common::Error&) {
    return nullptr;
  }
}

} }  // namespace refresh_cpp

Common::Error RefreshCoupleComputer(da_computer* computer) {
  if (!computer) return Common::Error();
  if (Fdisk::Computer* couple = refresh_cpp::CoupleOf(computer)) {
    Bridge::InitDisks(*couple);
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent()) Bridge::AddDisk(*couple, d);
  }
  computer->RefreshVer2VolumesInCoupleComputer();
  return Common::Error();
}

void DeleteFDiskVer2Disk(da_computer* computer, stddisk* disk) {
  if (!computer || !computer->GetEasyVolDisk()) return;
  if (Fdisk::Computer* couple = refresh_cpp::CoupleOf(computer)) Bridge::RemoveDisk(*couple, disk);
}
