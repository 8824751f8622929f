#include "da_api/progress.h"

#include <algorithm>
#include <vector>

#include "da_api/context.h"
#include "da_api/context_services.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/history.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"

namespace progress_cpp { namespace {

bool g_progressValid = false;
progress* g_cursor = nullptr;
unsigned long long g_backupSpeed = 0;

// Divisors of the estimate: a disk that reports no speed, or snapshots
// without free sectors, must not end the host process with a division by
// zero; each counts as at least 1.
unsigned long long AtLeastOne(unsigned long long v) { return v ? v : 1; }
// A free count above the size (a damaged or unread file system) counts as
// nothing used rather than wrapping round to an endless duration.
unsigned long long Minus(unsigned long long a, unsigned long long b) { return a > b ? a - b : 0; }

// What the estimate reads of one snapshot; absent snapshots give the
// neutral values.
struct SnapshotTerms {
  unsigned long long sectorSize = 512;
  unsigned long long speed = 1;
  unsigned long long tableSectors = 0;
  unsigned long long begin = 0;
  unsigned long long size = 0;
  unsigned long long fsSize = 0;
  unsigned long long perBlock = 0;
  unsigned long long blocks = 0;
  unsigned long long freeBlocks = 0;
  bool namesFileSystem = false;
  const stddisk* disk = nullptr;

  explicit SnapshotTerms(const progress_partition* x) {
    if (!x) return;
    disk = GetPhysDisk(x);
    if (disk) {
      sectorSize = AtLeastOne(disk->GetSectorSize());
      speed = AtLeastOne(disk->GetSpeed());
    }
    tableSectors = GetPartSectors(x);
    begin = x->GetStart();
    size = x->GetSize();
    fsSize = x->params.FSSize;
    perBlock = x->params.BlockSize;
    blocks = x->params.BlockCount;
    freeBlocks = x->params.FreeBlockCount;
    namesFileSystem = x->params.FSType != 0 && !x->params.Error.Failed();
  }
  unsigned long long FreeSectors() const { return perBlock * freeBlocks; }
};

// How much of [begin, begin + length) lies outside [from, to]: what a move
// of the area onto the other actually has to carry.
unsigned long long Outside(unsigned long long begin, unsigned long long length, unsigned long long from,
                           unsigned long long to) {
  return Minus(std::max(begin, from) + length, std::min(begin + length - 1, to) + 1);
}

} }  // namespace progress_cpp

// ---- snapshots ----

progress_partition::progress_partition(const holder* h, const PartitionParameters* given, unsigned int computer)
    : holder(h), BasePartitionHolder(h), computerId(computer) {
  if (h) {
    active = h->IsActive() && h->IsPrimary();
    if (const FdiskGuid* gpt = h->GetGptPartitionType()) {
      hasGptType = true;
      gptType = *gpt;
    }
    hidden = static_cast<unsigned char>(h->IsHidden());
    diskId = GetDiskId(h);
    computerId = GetComputerId(h) ? GetComputerId(h) : computer;
    number = h->GetNumber(static_cast<number_order>(0));
  }
  if (given) {
    params = *given;
  } else if (const std::shared_ptr<virt_fs> view = GetVirtFs(h)) {
    params = static_cast<const PartitionParameters&>(*view);
  }
  mbrType = GetEffectiveMbrType(h, &params);
  // The disk may go before the snapshot does; it is found again by id.
  SetDisk(nullptr);
}

progress_partition::~progress_partition() = default;

stddisk* GetPhysDisk(const progress_partition* snapshot) {
  if (!snapshot) return nullptr;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  snapshot->GetVolLocations(count, locations);
  if (count > 0 && locations && locations[0].diskId)
    if (stddisk* disk = GetDiskById(locations[0].diskId)) return disk;
  return snapshot->diskId ? GetDiskById(snapshot->diskId) : nullptr;
}

unsigned long long GetPartSectors(const progress_partition* snapshot) {
  stddisk* disk = GetPhysDisk(snapshot);
  if (!disk) return 0;
  unsigned long long tables = 0;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsTable()) ++tables;
  return 2 * tables;
}

// ---- records ----

progress::progress(da_property c, progress_partition* s, progress_partition* t, progress_partition* m,
                   unsigned long long d, unsigned long long p)
    : code(c), first(s), second(t), merged(m), duration(d), parameter(p) {}

progress::~progress() {
  if (progress_cpp::g_cursor == this) progress_cpp::g_cursor = nullptr;
  if (auto* owner = progress_list::OwnerOf(this)) owner->Remove(this);
  if (code == prop_user_op) delete[] reinterpret_cast<unsigned short*>(parameter);
}

unsigned int progress::GetOrdinal() const {
  unsigned int n = 1;
  for (const progress* p = GetNext(); p; p = p->GetNext()) ++n;
  return n;
}

progress_list& GetProgressList() {
  static progress_list list;
  return list;
}

void DaSetBackupSpeed(unsigned long long speed) { progress_cpp::g_backupSpeed = speed; }
unsigned long long DaGetBackupSpeed() { return progress_cpp::g_backupSpeed; }

unsigned long long progress::EstimateDuration(da_property code, const progress_partition* S,
                                              const progress_partition* T, const progress_partition* M,
                                              unsigned long long amount, unsigned long long parameter) {
  using u64 = unsigned long long;
  const progress_cpp::SnapshotTerms s(S), t(T), mm(M);

  u64 g, h;
  bool estimated;
  if ((T && t.namesFileSystem) || parameter != 0) {
    g = h = progress_cpp::Minus(t.fsSize, t.FreeSectors());
    estimated = false;
  } else {
    g = 137;
    h = t.size;
    estimated = true;
  }
  const u64 e = t.tableSectors, f = t.speed, l = t.begin, len = t.fsSize;
  g += e;

  const u64 m = s.sectorSize, r = s.speed, o = s.tableSectors, A = s.begin, u = s.size, n = s.fsSize;
  const u64 tf = s.FreeSectors();
  const u64 w = estimated ? u : progress_cpp::Minus(n, tf);
  const u64 v = progress_cpp::Minus(u, s.perBlock * s.blocks);

  const u64 Bm = mm.sectorSize, D = mm.speed, Cm = mm.tableSectors, G = mm.begin, len2 = mm.fsSize;
  const u64 E = mm.FreeSectors();
  const u64 F = progress_cpp::Minus(len2, E);

  const u64 H = 1000 * m;
  const u64 baseI = 1000 * m * e, baseJ = 1000 * m * w, baseK = 1000 * m * g, baseL = 1000 * m * o;
  const u64 baseN = 1000 * m * (amount ? amount : w);
  u64 I = 0, J = 0, K = 0, L = 0, N = 0, c = 0, d = 0;

  switch (code) {
    case prop_active:
      I = H;
      K = H;
      break;
    case prop_context:
      if (amount != 0) {
        const u64 Y = 1000 * (amount + (amount / progress_cpp::AtLeastOne(E + tf) + 1) * (w / 10 + o + Cm + F / 10) / 2);
        J = L = m * Y;
        c = d = Bm * Y;
      } else {
        // A resize or move of T: only what leaves its old place moves.
        const u64 X = l + len - 1;
        u64 O = w, P = h;
        if (!estimated && s.disk && s.disk == t.disk && n && len && AreCrossed(A, n, l, len)) {
          O = progress_cpp::Outside(A, n, l, X);
          P = O;
        }
        u64 Q = F;
        if (mm.disk && mm.disk == t.disk && len2 && len && AreCrossed(G, len2, l, len)) {
          Q = progress_cpp::Outside(G, len2, l, X);
          P += Q;
        }
        K = 1000 * m * (std::max(std::max(g, std::min(P, h)), h / 10) + e);
        J = 1000 * m * (std::max(std::min(O, w), w / 10) + o);
        d = 1000 * Bm * (std::max(std::min(Q, F), F / 10) + Cm);
        c = 1000 * Bm * Cm;
        L = baseL;
        I = baseI;
      }
      break;
    case prop_copy:
      K = 1000 * m * (h + e);
      J = baseJ;
      d = 1000 * Bm * F;
      I = baseI;
      break;
    case prop_create:
      K = baseK;
      I = baseI;
      break;
    case prop_delete:
    case prop_fix_ps_size:
    case prop_hidden:
    case prop_lba_flag:
    case prop_type:
    case prop_index:
      J = L = baseL;
      break;
    case prop_clear_disk:
      K = 1000 * m * (parameter * (amount + 1) + 1);
      break;
    case prop_copy_disk:
      J = baseN;
      break;
    case prop_copy_mbr:
      K = J = 63000 * m;
      I = H;
      break;
    case prop_deploy:
      K = 1000 * m * amount;
      break;
    case prop_label:
      K = H;
      break;
    case prop_split_start: {
      const u64 q = 3 * v < tf ? tf - 3 * v : 1;
      J = L = 1000 * m * ((w / 20 + o) * (2 * (amount / q) + 2) + 2 * amount);
      break;
    }
    case prop_wipe:
      L = 1000 * m * parameter * u;
      break;
    case prop_clone:
      K = 1000 * m * h;
      J = baseJ;
      break;
    case prop_format:
      K = baseK;
      I = baseI;
      J = L = baseL;
      break;
    case prop_undelete:
      I = K = m * (1000 * e + 1000);
      break;
    case prop_backup_disk:
    case prop_backup_part:
      J = baseN;
      N = baseN;
      break;
    default:
      break;
  }
  const u64 speedOfBackup = progress_cpp::AtLeastOne(progress_cpp::g_backupSpeed);
  const u64 total = K / f + J / r + d / D + L / r + c / D + I / f + N / speedOfBackup;
  return total ? total : 1;
}

progress* progress::Store(da_property code, progress_partition* S, progress_partition* T, progress_partition* M,
                          unsigned long long amount, unsigned long long parameter) {
  auto* record = new progress(code, S, T, M, EstimateDuration(code, S, T, M, amount, parameter), parameter);
  GetProgressList().AddLast(record);
  return record;
}

// ---- replay ----

bool DaIsProgressValid() { return progress_cpp::g_progressValid; }

progress* DaGetOperationCursor() { return progress_cpp::g_cursor; }
void DaSetOperationCursor(progress* record) { progress_cpp::g_cursor = GetProgressList().Contains(record) ? record : nullptr; }

void DaClearProgress() {
  GetProgressList().Clear();
  progress_cpp::g_progressValid = false;
  context& c = GetContext();
  c.progress_done = false;
}

void Cleanup_HistoryProgressStack() {
  ClearHistory();
  SetRedoPosition(nullptr);
  DaClearProgress();
  GetStateStack().Clear();
}

namespace progress_cpp { namespace {

// The history holds the pushes and pops of every recorded write, the
// caller's own among them: a walk that reads the records from inside its
// own saved state finds its pushes recorded and its pops not yet. Replayed
// on the caller's stack they would leave entries over the caller's, or pop
// the caller's, so that its own pops restore the wrong values. The replay
// gets a stack of its own; whatever it leaves there is dropped.
class ReplayStateStack {
 public:
  ReplayStateStack() {
    stack_item_list& stack = GetStateStack();
    while (stack_item* item = stack.GetFirst()) {
      stack.Remove(item);
      m_saved.push_back(item);
    }
  }
  ~ReplayStateStack() {
    stack_item_list& stack = GetStateStack();
    stack.Clear();
    for (stack_item* item : m_saved) stack.AddLast(item);
  }
  ReplayStateStack(const ReplayStateStack&) = delete;
  ReplayStateStack& operator=(const ReplayStateStack&) = delete;

 private:
  std::vector<stack_item*> m_saved;
};

} }  // namespace progress_cpp

void DaStepProgress(unsigned int mode, bool full) {
  context& c = GetContext();
  const progress_cpp::ReplayStateStack replayStack;
  if (mode == 2) real_fs::ClearSvldFlags();
  const bool relock = !c.no_relock && (GetRedoPosition() == nullptr || full);
  if (relock) PrepareRelocking();
  const bool savedTmp = c.tmp;
  DaClearProgress();
  Discard_DisksLettersIds();
  c.Startup(false, static_cast<context::progress_mode>(mode), false);
  c.tmp = false;
  history_item* redo = GetRedoPosition();
  for (history_item* item = GetHistory().GetFirst(); item && (full || item != redo);) {
    SetCurrentHistoryItem(item);
    c.history_serial = item->serial;
    DaSetProperty(item->property, item->value);
    if (c.error == 20) break;
    // A replayed write may insert items before the current one, never
    // after it, so the next item is read only now.
    item = GetHistory().Contains(item) ? item->GetNext() : nullptr;
  }
  SetCurrentHistoryItem(nullptr);
  c.Flush();
  c.Startup(false, context::progress_none, true);
  c.tmp = savedTmp;
  if (relock)
    DaForEachSchemePartition([](holder* h) {
      if (h->IsVolLocked()) h->VolUnlock(5);
    });
}

void DaProgress(unsigned int mode) {
  if (progress_cpp::g_progressValid) return;
  context& c = GetContext();
  RefreshNotifyPrevent(true);
  DaCallUndoCallBack(0, 1);
  if (!c.no_relock && GetRedoPosition()) DaStepProgress(1, true);
  // The reboot value that need_reboot_before reads is gathered afresh.
  c.warning_flags = 0;
  DaStepProgress(mode, false);
  ProcessSystemRestore(false);
  progress_cpp::g_progressValid = true;
  c.progress_done = true;
  DaCallUndoCallBack(1, 1);
  RefreshNotifyPrevent(false);
}

// ---- the context's services ----

namespace progress_cpp { namespace {

progress_partition* MakeSnapshot(const holder* h, const PartitionParameters* params, unsigned int computerId) {
  return new progress_partition(h, params, computerId);
}

void DeleteSnapshot(progress_partition* snapshot) { delete snapshot; }

progress* StoreRecord(da_property property, progress_partition* before, progress_partition* after,
                      progress_partition* third, unsigned long long amount, unsigned long long extra) {
  progress* record = progress::Store(property, before, after, third, amount, extra);
  record->lockCount = 0;
  return record;
}

progress_partition* CopySnapshot(const progress_partition* snapshot) {
  if (!snapshot) return nullptr;
  auto* copy = new progress_partition(snapshot, &snapshot->params, snapshot->computerId);
  copy->active = snapshot->active;
  copy->hasGptType = snapshot->hasGptType;
  copy->gptType = snapshot->gptType;
  copy->hidden = snapshot->hidden;
  copy->mbrType = snapshot->mbrType;
  copy->diskId = snapshot->diskId;
  copy->number = snapshot->number;
  return copy;
}

void StoreConsistencyBlock(bool full) { StoreConsistency(full); }

void SetWeight(progress* record, unsigned long long weight) { record->duration = weight ? weight : 1; }

void SetValues(progress* record, unsigned long long first, unsigned long long second) {
  record->value1 = first;
  record->value2 = second;
}

} }  // namespace progress_cpp

void InstallProgressServices() {
  DaContextServices services = GetDaContextServices();
  services.MakeSnapshot = &progress_cpp::MakeSnapshot;
  services.DeleteSnapshot = &progress_cpp::DeleteSnapshot;
  services.Store = &progress_cpp::StoreRecord;
  services.SetWeight = &progress_cpp::SetWeight;
  services.SetValues = &progress_cpp::SetValues;
  services.CopySnapshot = &progress_cpp::CopySnapshot;
  services.StoreConsistency = &progress_cpp::StoreConsistencyBlock;
  SetDaContextServices(services);
}
