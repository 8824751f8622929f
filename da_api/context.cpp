#include "da_api/context.h"

#include "da_api/archive_pit.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/da_state.h"
#include "da_api/file_op_list.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"

// ---- kept file systems ----

kept_virt_fs::kept_virt_fs(holder* h, bool keep_handler) : id(h ? h->GetId() : 0), fs(GetVirtFs(h)) {
  if (!fs || !h) return;
  fs->FirstSector = h->GetStart();
  fs->Size = h->GetSize();
  SetVirtFs(h, nullptr);
  // Only a handler this record takes a reference of is kept, so that the
  // reference dropped at the end is always its own.
  if (keep_handler && h->GetVolHandler()) {
    handler = h->GetVolHandler();
    handler->AddRef();
    h->VolClose();
    letter = h->GetVolLetter();
  }
}

kept_virt_fs::~kept_virt_fs() {
  if (auto* owner = kept_virt_fs_list::OwnerOf(this)) owner->Remove(this);
  if (handler) handler->Release();
  handler = nullptr;
  fs.reset();
}

unsigned int kept_virt_fs::GetOrdinal() const { return kept_virt_fs_list::OrdinalOf(this); }

kept_virt_fs_list& GetKeptVirtFsList() {
  static kept_virt_fs_list list;
  return list;
}

sort_params& DaGetSortParams() {
  static sort_params params;
  return params;
}

// ---- the context ----

context::context() : cancel_flag(*DaGetCancelFlag()) {
  // The companions are made first so that they outlive the context, whose
  // destructor still empties them.
  (void)GetKeptVirtFsList();
  (void)GetFileOpItemList();  // made now, as above
  (void)DaGetSortParams();  // made now, as above
}

context::~context() {
  ClearProgressPart();
  UpdateMergeVirtFs(nullptr);
  UpdateVirtFs(nullptr);
  DeleteHolderSortResult();
  SplitCleanup();
  MergeCleanup();
  CleanupFileOpItemList();
  user_ops.clear();
}

context& GetContext() {
  static context instance;
  return instance;
}

void context::Startup(bool immediate_mode, progress_mode mode, bool keep) {
  cur_progress_mode = mode;
  immediate = immediate_mode;
  op_mode = false;
  op_next = nullptr;
  op_part = false;
  op_merge = false;
  original = false;
  consistency = false;
  if (keep) {
    progress_counter = 0;
    return;
  }
  error = 0;
  cur_disk = 0;
  cur_holder = nullptr;
  user_property = 0;
  SetComputer(GetLocalComputer());
  easy_vol_show = (startup_flags & 0x1000) != 0;
  UpdateMergeVirtFs(nullptr);
  merge_holder = nullptr;
  UpdateVirtFs(nullptr);
  kept_holder = nullptr;
  SplitCleanup();
  MergeCleanup();
  CleanupFileOpItemList();
  target_deleted = nullptr;
  SetDefaultTargetAlignMode();
  progress_counter = 0;
}

void context::SetComputer(const da_computer* c) {
  computer = c ? c->GetId() : 0;
  archive_pit_cur = c && IsComputerArchive(c) ? static_cast<unsigned int>(GetArchiveLastPitIndex(c)) : 0;
}

void context::SetCurDisk(const stddisk* disk) {
  cur_disk = GetDiskId(disk);
  if (disk) computer = GetComputerId(disk);
}

void context::SetCurPart(holder* h) {
  cur_holder = h;
  if (h) SetCurDisk(h->GetDisk());
}

unsigned int context::GetCurrentPartitionId() const { return cur_holder ? cur_holder->GetId() : 0; }

stddisk* context::CurrentDisk() const { return cur_disk ? GetDiskById(cur_disk) : nullptr; }

void context::ReportFailure(unsigned int diskId, unsigned int partitionId, da_property property,
                            const Common::Error& failure) {
  resizer_error = failure;
  error = ContextError::kFailed;
  DaCallErrorCallBack(diskId, partitionId, property, failure, false);
}

// ---- user operation and user property ----

void context::UserOp(DaUserOp* op) {
  if (!op) return;
  if (tmp) {
    op->Discard();
    op->Destroy();
    return;
  }
  if (InCommit()) {
    DaCallCommitCallBack(prop_user_op);
    op->Execute();
    return;
  }
  if (InProgressPass()) {
    unsigned short* buffer = nullptr;
    unsigned long long amount = 0;
    op->DescribeProgress(buffer, amount);
    progress* record =
        DaProgressStore(prop_user_op, nullptr, nullptr, nullptr, 0, reinterpret_cast<unsigned long long>(buffer));
    if (record) {
      DaProgressSetWeight(record, amount);
    } else {
      delete[] buffer;
    }
    return;
  }
  op->Queue();
}

void context::SetUserProperty(unsigned long long value) {
  if (InProgressPass()) {
    unsigned long long current = user_property;
    unsigned long long second = value;
    unsigned long long amount = 0;
    DaCallUserProgressCallBack(history_serial, current, second, value, amount);
    stddisk* disk = CurrentDisk();
    holder* mbr = disk ? disk->GetMbr(kPSCurrent) : nullptr;
    progress_partition* before = mbr ? DaProgressSnapshot(mbr) : nullptr;
    progress_partition* after = cur_holder ? DaProgressSnapshot(cur_holder) : nullptr;
    if (progress* record = DaProgressStore(prop_user_property, before, after, nullptr, 0, 0)) {
      DaProgressSetWeight(record, amount);
      DaProgressSetValues(record, user_property, value);
    }
  } else if (InCommit()) {
    DaCallCommitCallBack(prop_user_property);
    unsigned long long accepted = value;
    if (!DaCallUserCommitCallBack(history_serial, user_property, accepted)) {
      error = ContextError::kUserRefused;
      return;
    }
    value = accepted;
  }
  user_property = value;
}

// ---- file-system views ----

void context::UpdateVirtFs(const std::shared_ptr<virt_fs>& fs) {
  kept_virt_fs = fs;
  if (!fs) reserved_part_id = 0;
  delete create_params;
  create_params = nullptr;
}

void context::UpdateMergeVirtFs(const std::shared_ptr<virt_fs>& fs) { merge_virt_fs = fs; }

void context::DeleteHolderVirtFss(holder* h) {
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  if (!fs) return;
  if (fs == kept_virt_fs) UpdateVirtFs(nullptr);
  if (fs == merge_virt_fs) UpdateMergeVirtFs(nullptr);
}

void context::DeleteDiskVirtFss(stddisk* disk) {
  if (!disk) return;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) DeleteHolderVirtFss(h);
}

// ---- the kept partition ----

void context::ClearProgressPart() {
  DaProgressDelete(progress_part);
  progress_part = nullptr;
  DaProgressDelete(progress_part2);
  progress_part2 = nullptr;
  DaProgressDelete(progress_part3);
  progress_part3 = nullptr;
}

void context::SplitCleanup() {
  DaDeleteSplit(split);
  split = nullptr;
}

void context::MergeCleanup() {
  DaDeleteMerge(merge);
  merge = nullptr;
}

void context::SetDefaultTargetAlignMode() { default_target_align_mode = 80; }
