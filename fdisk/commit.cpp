#include "fdisk/commit.h"

#include <algorithm>
#include <map>
#include <vector>

#include "fdisk/bridge.h"
#include "fdisk/callbacks.h"
#include "fdisk/chs.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

namespace commit_cpp { namespace {

// A copy of a list member; free space, which has no clone of its own, is
// copied as plain free space.
holder* CloneListed(const holder* h) {
  holder* copy = h->Clone();
  if (!copy && h->IsFree()) copy = new holder(h);
  return copy;
}

template <typename Fn>
void ForEachPresentDisk(Fn fn) {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent()) fn(c, d);
  }
}

bool BothFilled(stddisk* disk) {
  const DiskPS* current = disk->GetDiskPS(kPSCurrent);
  const DiskPS* original = disk->GetDiskPS(kPSOriginal);
  return current && original && current->IsFilled() && original->IsFilled();
}

struct Triple {
  unsigned long long first;
  unsigned long long count;
  unsigned int number;
  bool operator==(const Triple&) const = default;
};

std::vector<Triple> GeomOf(stddisk* disk, DiskPS* ps) {
  std::vector<Triple> out;
  AllPSHolderIterator it(disk, kIterPlain, ps);
  do {
    if (it.Do()) continue;
    const unsigned char type = it.GetType();
    const holder* h = it.GetHolderPtr();
    if (!h || type == 0 || IsTypeExtended(type)) continue;
    out.push_back({h->GetStart(), h->GetSize(), h->GetNumber(number_order_0)});
  } while (it.While(nullptr, nullptr));
  return out;
}

} }  // namespace commit_cpp

void ForEachTreeHolder(stddisk* disk, DiskPS* ps, const std::function<void(holder*)>& fn) {
  if (!disk) return;
  std::vector<holder*> seen;
  {
    AllPSHolderIterator it(disk, kIterPlain, ps);
    do {
      if (it.Do()) continue;
      holder* h = it.GetHolderPtr();
      if (h && std::find(seen.begin(), seen.end(), h) == seen.end()) seen.push_back(h);
    } while (it.While(nullptr, nullptr));
  }
  for (holder* h : seen) fn(h);
}

void CloneToMbrOrig(stddisk* disk) {
  if (!disk) return;
  disk->CommitPartStrucData();
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current || !original || !current->IsFilled() || original->IsFilled()) return;
  CloneDisk(disk, original, disk, current);
}

void CopyHoldersList(holder_list* to, const holder_list* from) {
  if (!to) return;
  to->Clear();
  if (!from) return;
  for (holder* h = from->GetFirst(); h; h = h->GetNext())
    if (holder* copy = commit_cpp::CloneListed(h)) to->AddLast(copy);
}

void CreateOrigFreeList(stddisk* disk) {
  if (!disk) return;
  holder_list& orig = disk->GetOrigHolderList();
  orig.Clear();
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsFree()) orig.AddLast(new holder(h));
}

void CreateOrigFreeLists() {
  commit_cpp::ForEachPresentDisk([](da_computer*, stddisk* d) { CreateOrigFreeList(d); });
}

void InvalidateOrigFreeList(stddisk* disk, unsigned long long start, unsigned long long count, holder** taken) {
  if (taken) *taken = nullptr;
  if (!disk) return;
  holder_list& orig = disk->GetOrigHolderList();
  for (holder* h = orig.GetFirst(); h; h = h->GetNext()) {
    if (!AreCrossed(h, start, count)) continue;
    orig.Remove(h);
    if (taken) {
      *taken = h;
    } else {
      delete h;
    }
    return;
  }
}

bool AreDiskPssGeomEqu(stddisk* disk) {
  if (!disk) return false;
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current || !original) return false;
  return commit_cpp::GeomOf(disk, current) == commit_cpp::GeomOf(disk, original);
}

void CommitDisks() {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (!d->IsPresent() || !commit_cpp::BothFilled(d)) continue;
      d->CompressHolderList();
      if ((c->GetStartupFlags() & kStartupCommitSyncCheck) && d->IsSyncPending())
        d->SetSyncPending(!AreDiskPssGeomEqu(d));
      DiskPS* current = d->GetDiskPS(kPSCurrent);
      DiskPS* original = d->GetDiskPS(kPSOriginal);
      DiskPS aside = *current;
      *current = *original;
      original->Reset();
      d->DestroyHolderList();
      *current = aside;
      CloneToMbrOrig(d);
    }
    TreeOperation(c, false, nullptr, tree_operation_collapse);
    if (disk_easy_vol* easy = c->GetEasyVolDisk()) CopyHoldersList(&easy->GetOrigHolderList(), &easy->GetHolderList());
    CloneEvData(c, false);
  }
  CreateOrigFreeLists();
}

void DiscardDisks() {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (!d->IsPresent()) continue;
      d->DiscardPartStrucData();
      if (!commit_cpp::BothFilled(d)) continue;
      d->DestroyHolderList();
      CloneDisk(d, d->GetDiskPS(kPSCurrent), d, d->GetDiskPS(kPSOriginal));
    }
    TreeOperation(c, false, nullptr, tree_operation_collapse);
    if (disk_easy_vol* easy = c->GetEasyVolDisk()) DiscardHoldersList(&easy->GetHolderList(), &easy->GetOrigHolderList());
    CloneEvData(c, true);
  }
  CreateOrigFreeLists();
}

void DiscardHoldersList(holder_list* current, const holder_list* original) {
  if (!current || !original) return;
  std::map<unsigned int, holder*> wanted;
  for (holder* h = original->GetFirst(); h; h = h->GetNext())
    if (!h->IsFree()) wanted[h->GetId()] = h;
  std::map<unsigned int, holder*> kept;
  for (holder* h = current->GetFirst(); h;) {
    holder* next = h->GetNext();
    auto it = h->IsFree() ? wanted.end() : wanted.find(h->GetId());
    if (it != wanted.end()) {
      kept[it->first] = h;
      wanted.erase(it);
    } else {
      current->Remove(h);
      delete h;
    }
    h = next;
  }
  for (const auto& [id, source] : wanted) {
    holder* copy = source->Clone();
    if (!copy) continue;
    if (kept.empty()) {
      current->AddLast(copy);
    } else {
      auto after = kept.lower_bound(id);
      if (after == kept.begin()) {
        current->AddFirst(copy);
      } else {
        current->AddAfter(std::prev(after)->second, copy);
      }
    }
    kept[id] = copy;
  }
  for (holder* h = original->GetFirst(); h; h = h->GetNext())
    if (h->IsFree())
      if (holder* copy = commit_cpp::CloneListed(h)) current->AddLast(copy);
}

bool CompleteInit(stddisk* disk) {
  da_computer* computer = disk ? disk->GetComputer() : nullptr;
  if (!computer) return false;
  const bool result = TreeOperation(computer, 8u, nullptr);
  CloneToMbrOrig(disk);
  TreeOperation(computer, false, nullptr, tree_operation_collapse);
  return result;
}

Common::Error SyncDisks() {
  Common::Error first;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      Common::Error error = d->Sync();
      if (error.Failed() && first.IsSuccess()) first = error;
    }
  }
  return first;
}

void CloseVolumesAndDisks(da_computer* computer) {
  if (!computer) return;
  const bool agent = computer->GetAgentFlag();
  disk_easy_vol* easy = computer->GetEasyVolDisk();
  if (easy) {
    if (!agent) {
      for (holder* h = easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext()) h->VolClose();
      for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext()) h->VolClose();
    }
    (void)easy->Close();
  }
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d->IsEasyVol()) continue;
    if (!agent) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) h->VolClose();
      if (DiskPS* original = d->GetDiskPS(kPSOriginal); original && original->IsFilled())
        ForEachTreeHolder(d, original, [](holder* h) { h->VolClose(); });
    }
    (void)d->Close();
  }
}

void StopDiskParamOverriding(bool refresh) {
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    bool changed = false;
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent() && d->StopParamOverriding()) changed = true;
    if (changed && refresh) TreeOperation(c, false, nullptr, tree_operation_plain);
  }
}

unsigned int CountUnlockedVolumes(stddisk* disk) {
  unsigned int n = 0;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) { n += h->IsVolLocked() == 0 ? 1 : 0; });
  return n;
}

bool LockVolumes(stddisk* disk, unsigned int flags, bool volatile* cancel, bool nested, unsigned int exceptId) {
  if (!disk) return true;
  LockProgressState* progress = GetLockProgressCallBackState();
  if (!nested) {
    progress->done = 0;
    progress->total = CountUnlockedVolumes(disk);
  }
  std::vector<holder*> tree;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) { tree.push_back(h); });
  holder* stop = nullptr;
  bool stopLocked = false;
  for (holder* h : tree) {
    if (exceptId != 0 && h->GetId() == exceptId) continue;
    const bool locked = h->VolLock(flags, false);
    if (!locked && (flags & kVolLockOperation)) {
      stop = h;
      break;
    }
    if (cancel && *cancel) {
      stop = h;
      stopLocked = locked;
      break;
    }
  }
  if (!nested && progress->total != 0) {
    CallLockProgressCallBack(0, progress->total, progress->total, 0);
    progress->done = 0;
    progress->total = 0;
  }
  if (!stop) return true;
  unsigned int undo = flags;
  if (undo & kVolLockOperation) undo &= ~kVolLockChange;
  // A cancel after a lock that was taken gives that lock back with the others.
  if (stopLocked) stop->VolUnlock(undo);
  UnlockVolumes(disk, undo, exceptId, stop);
  return false;
}

void UnlockVolumes(stddisk* disk, unsigned int flags, unsigned int exceptId, const holder* stop) {
  if (!disk) return;
  std::vector<holder*> tree;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) { tree.push_back(h); });
  for (holder* h : tree) {
    if (stop) {
      if (h->GetId() == exceptId) continue;
      if (h == stop) break;
    }
    h->VolUnlock(flags);
  }
}

void UnlockVolumes(unsigned int flags) {
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) {
    auto unlock = [flags](holder* h) {
      h->VolUnlock(flags);
      if ((flags & kVolLockDeferred) && h->GetVolHandler()) h->GetVolHandler()->SetSavedAreaMark(false);
    };
    DiskPS* original = d->GetDiskPS(kPSOriginal);
    if (original) {
      if (original->IsFilled()) ForEachTreeHolder(d, original, unlock);
    } else {
      std::vector<holder*> list;
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) list.push_back(h);
      for (holder* h : list) unlock(h);
    }
  }
}

void SetVolumesSystemRestore(da_computer* computer, unsigned int mode) {
  if (!computer) return;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    ForEachTreeHolder(d, nullptr, [mode](holder* h) {
      vol_handler* handler = h->GetVolHandler();
      if (!handler) return;
      if (mode <= 2) {
        handler->HandlerSetSystemRestoreFlag(mode);
      } else if (handler->GetSystemRestoreFlag() == 2) {
        handler->HandlerSetSystemRestoreFlag(1);
      }
    });
  }
}

bool LockPartStruc(stddisk* disk, unsigned int flags) {
  if (!disk) return false;
  holder* main = disk->GetMainPSHolder(kPSCurrent);
  return main ? main->VolLock(flags, true) : true;
}

void UnlockPartStruc(stddisk* disk, unsigned int flags) {
  // The same holder that LockPartStruc locked: on a GPT disk the GPT table,
  // not the protective MBR.
  if (!disk) return;
  if (holder* main = disk->GetMainPSHolder(kPSCurrent)) main->VolUnlock(flags);
}

unsigned long long* GetPartStrucArray(stddisk* disk, unsigned int& count, bool gaps, bool tableOnly) {
  if (!disk) return nullptr;
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!original) return nullptr;
  count = 0;
  const unsigned long long last = disk->GetMaxAbsSector();
  const unsigned int sectorSize = disk->GetSectorSize() ? disk->GetSectorSize() : 512;
  unsigned long long limit = std::max<unsigned long long>(disk->GetMaxLocus().sector, 0x40000u / sectorSize);
  std::vector<unsigned long long> out;
  auto emit = [&](unsigned long long first, unsigned long long n) {
    out.push_back(first);
    out.push_back(n);
  };
  if (gaps) {
    unsigned long long pos = 0;
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      if (h->GetStart() > pos) {
        const unsigned long long end = std::min(h->GetStart() - 1, last);
        if (end >= pos) emit(pos, end - pos + 1);
      }
      pos = std::max(pos, h->GetStart() + h->GetSize());
    }
    if (pos <= last) emit(pos, last - pos + 1);
  } else {
    std::vector<holder*> tree;
    ForEachTreeHolder(disk, original, [&](holder* h) { tree.push_back(h); });
    holder* mbr = disk->GetMbr(kPSOriginal);
    // With the data, the MBR takes every sector up to the first partition:
    // boot loaders and tools keep data anywhere in that gap, not only in the
    // first track. The structure alone is the MBR and its boot track.
    unsigned long long first = last + 1;
    for (holder* h : tree)
      if (h->IsPartition() && !h->IsFree()) first = std::min(first, h->GetStart());
    if (!tableOnly && first <= last) {
      limit = first;
    } else {
      for (holder* h : tree)
        if (!h->IsMbr()) limit = std::min(limit, h->GetStart());
    }
    // The MBR's own sector is always the structure's, also under an entry
    // that (damaged) begins at sector 0: without it the disk was stored
    // with no sector of its own, and no reader opened it again.
    limit = std::max<unsigned long long>(limit, 1);
    for (holder* h : tree) {
      if (!h->IsPartOfDiskPSCopy()) continue;
      if (h->IsMbr()) {
        emit(0, limit);
        continue;
      }
      if (tableOnly) continue;
      const unsigned long long end = h->GetStart() + h->GetSize();
      if (!mbr || h->GetStart() >= limit) {
        emit(h->GetStart(), h->GetSize());
      } else if (end > limit) {
        emit(limit, end - limit);
      }
    }
  }
  if (out.empty()) return nullptr;
  auto* array = new unsigned long long[out.size()];
  std::copy(out.begin(), out.end(), array);
  count = static_cast<unsigned int>(out.size());
  return array;
}

unsigned long long GetPartStrucSize(stddisk* disk, bool gaps, bool tableOnly) {
  unsigned int count = 0;
  unsigned long long* array = GetPartStrucArray(disk, count, gaps, tableOnly);
  unsigned long long total = 0;
  for (unsigned int i = 1; array && i < count; i += 2) total += array[i];
  delete[] array;
  return total;
}

unsigned long long GetMaxNtAbsSector(const Fdisk::SimpleDisk* disk) {
  if (!disk) return 0;
  unsigned long long sector = disk->GetMaxAbsSector();
  return AbsSectorOp(cd_lower_to_track_end, sector, disk->GetMaxLocus()) ? sector : 0;
}

unsigned int GetDiskId(const stddisk* disk) { return disk ? disk->GetDiskId() : 0; }

stddisk* GetDiskByNum(da_computer* computer, unsigned int number, const FdiskDiskFilter* filter) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (d->GetNumber() == number && (!filter || filter->Accept(d))) return d;
  return nullptr;
}

stddisk* GetDiskByNtSignature(da_computer* computer, unsigned int signature, const FdiskDiskFilter* filter,
                              bool& duplicate) {
  if (!computer) return nullptr;
  stddisk* found = nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d->GetNtSerial() != signature || (filter && !filter->Accept(d))) continue;
    if (found) {
      duplicate = true;
      break;
    }
    found = d;
  }
  return found;
}

stddisk* GetDiskByQuilletNum(da_computer* computer, unsigned int index) {
  if (!computer || index == 0) return nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (d->GetIndex() == index) return d;
  return nullptr;
}

stddisk* GetDiskByHandle(da_computer* computer, long long handle) {
  if (!computer || handle == 0) return nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (d->GetHandle() == handle) return d;
  return nullptr;
}

holder* GetIterHolderById(unsigned int id) {
  if (id == 0) return nullptr;
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) {
    holder* found = nullptr;
    ForEachTreeHolder(d, nullptr, [&](holder* h) {
      if (!found && h->GetId() == id) found = h;
    });
    if (found) return found;
  }
  return nullptr;
}

holder* GetIterHolderByHolder(const holder* wanted) {
  if (!wanted) return nullptr;
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) {
    holder* found = nullptr;
    ForEachTreeHolder(d, nullptr, [&](holder* h) {
      if (h == wanted) found = h;
    });
    if (found) return found;
  }
  return nullptr;
}

holder* CreateFDiskVer2Partition(bool primary, const holder* where, create_part_params& params,
                                 unsigned long long size, stddisk* disk, bool mark) {
  return Bridge::CreatePartition(primary, where, params, size, disk, mark);
}
