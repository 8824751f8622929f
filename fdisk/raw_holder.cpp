#include "fdisk/raw_holder.h"

#include "fdisk/adv_boot_ext.h"
#include "fdisk/computer.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/vol_handler.h"

namespace raw_holder_cpp { namespace {

unsigned long long WholeDiskSize(const stddisk* disk) { return disk ? disk->GetMaxAbsSector() + 1 : 0; }

} }  // namespace raw_holder_cpp

// ---- RawBaseHolder ----

RawBaseHolder::~RawBaseHolder() = default;

RawPartitionHolder* RawBaseHolder::GetPartition(RawMetaHolder*& meta) const {
  meta = nullptr;
  if (!GetDisk()) return nullptr;
  meta = dynamic_cast<RawMetaHolder*>(GetDisk()->GetMainPSHolder(kPSCurrent));
  return meta ? meta->GetRawPartition() : nullptr;
}

holder* RawBaseHolder::CreatePartition(unsigned long long start, unsigned long long, unsigned long long size,
                                       create_part_params& params, bool mark) {
  stddisk* disk = GetDisk();
  RawMetaHolder* meta = nullptr;
  if (GetPartition(meta) || !meta || !disk) return nullptr;
  if (start != 0 || size == 0 || size - 1 != disk->GetMaxAbsSector()) return nullptr;
  const unsigned int id = params.partitionId ? params.partitionId : GeneratePartitionIdNew();
  auto* partition = new RawPartitionHolder(disk, id, meta);
  meta->SetRawPartition(partition);
  (void)CompleteCreate(mark, params, partition);
  da_computer* computer = disk->GetComputer();
  if (computer && (computer->GetStartupFlags() & kStartupRawLockCycle) && GetVolHandler()) {
    (void)GetVolHandler()->SmartUnlock(7);
    (void)GetVolHandler()->SmartLock(4, 0, true);
    (void)GetVolHandler()->SmartLock(2, 0, true);
  }
  return partition;
}

Common::Error RawBaseHolder::DestroyPS(InitPSData*) { return CallDestroyRawPSCallBack(GetDisk()); }

void RawBaseHolder::SetDiskCreatableFlagsAccordingToPartitionTable() {
  stddisk* disk = GetDisk();
  RawMetaHolder* meta = nullptr;
  RawPartitionHolder* partition = GetPartition(meta);
  if (!disk || !meta) return;
  if (!partition || partition->GetSkipState() != kSkipIncluded) {
    for (unsigned int mode = 0; mode <= 4; ++mode) disk->SetCreatable(2, mode, true);
  }
}

// ---- RawMetaHolder ----

RawMetaHolder::RawMetaHolder(stddisk* disk) : holder(disk, 0, 0, 0, nullptr), BaseMetaHolder(disk, 0, 0, nullptr) {}

RawMetaHolder::RawMetaHolder(stddisk* disk, const holder* source)
    : holder(disk, source, nullptr), BaseMetaHolder(source) {
  SetWriteFlag(false);
}

RawMetaHolder::~RawMetaHolder() { holder::SetVolHandler(nullptr); }

holder* RawMetaHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder*) const {
  auto* copy = new RawMetaHolder(disk, this);
  ps.main = copy;
  return copy;
}

// ---- RawPartitionHolder ----

RawPartitionHolder::RawPartitionHolder(stddisk* disk, unsigned int id, holder* parent)
    : holder(disk, 0, raw_holder_cpp::WholeDiskSize(disk), 0, parent), BasePartitionHolder(id) {}

RawPartitionHolder::RawPartitionHolder(stddisk* disk, const holder* source, holder* parent)
    : holder(disk, source, parent), BasePartitionHolder(disk, source) {}

RawPartitionHolder::~RawPartitionHolder() { holder::SetVolHandler(nullptr); }

holder* RawPartitionHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder*) const {
  auto* meta = dynamic_cast<RawMetaHolder*>(ps.main);
  if (!meta || meta->GetRawPartition()) return nullptr;
  auto* copy = new RawPartitionHolder(disk, this, meta);
  meta->SetRawPartition(copy);
  return copy;
}

bool RawPartitionHolder::Delete(unsigned int flags, create_part_params* saved) {
  RawMetaHolder* meta = nullptr;
  if (GetPartition(meta) != this || !meta) return false;
  if (flags & 5) adv_boot_ext::Remove(*this, (flags & 4) != 0);
  meta->SetRawPartition(nullptr);
  (void)CompleteDelete(flags, saved);
  return true;
}

void RawPartitionHolder::SetSkip(bool skip) {
  if (!GetDisk()) return;
  SetSkipState(skip ? kSkipExplicit : kSkipIncluded);
  TreeRefresh(GetDisk()->GetComputer(), 0);
}

// ---- UnsupHolder ----

UnsupHolder::UnsupHolder(stddisk* disk) : holder(disk, 0, 1, 0, nullptr), BaseMetaHolder(disk, 0, 0, nullptr) {}

UnsupHolder::UnsupHolder(stddisk* disk, const holder* source)
    : holder(disk, source, nullptr), BaseMetaHolder(source) {}

UnsupHolder::~UnsupHolder() { holder::SetVolHandler(nullptr); }

holder* UnsupHolder::CloneForDisk(stddisk* disk, DiskPS& ps, holder*) const {
  auto* copy = new UnsupHolder(disk, this);
  ps.main = copy;
  return copy;
}
