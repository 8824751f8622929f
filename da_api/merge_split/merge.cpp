#include "da_api/merge_split/merge.h"

#include <algorithm>
#include <memory>

#include "common/endian.h"
#include "fdisk/commit.h"

namespace parter_operation {

namespace merge_cpp { namespace {

// 1999 MiB: what a FAT16 volume may hold.
constexpr unsigned long long kFat16Limit = 0x7CF00000ull;

struct Figures {
  unsigned long long disk = 0, begin = 0, size = 0, fullBegin = 0, freeBegin = 0, freeSize = 0;
  unsigned long long blocks = 0, blocksFree = 0, block = 0, fs = 0;
};

// The sectors in use: a count of free blocks above the total (a damaged
// volume's) counts as none.
unsigned long long UsedSectors(const Figures& f) {
  return (f.blocks >= f.blocksFree ? f.blocks - f.blocksFree : 0) * f.block;
}

} }  // namespace merge_cpp

Merge::Merge(DaResizerCallBack callback) : MainOperation(callback) { m_targetId = m_sourceId; }

Merge::~Merge() = default;

void Merge::SetToPath(unsigned short* text) { m_toPath = TakeText(text); }
void Merge::AddPath(unsigned short* text) { MoverListImpl::AddPath(TakeText(text)); }
void Merge::RemovePath(unsigned short* text) { MoverListImpl::RemovePath(TakeText(text)); }

void Merge::SetPreCheckParametrs(unsigned char* block) {
  SetPreCheckParametrs(static_cast<const unsigned char*>(block));
  delete[] block;
}

void Merge::SetFileCheckParametrs(unsigned char* block) {
  SetFileCheckParametrs(static_cast<const unsigned char*>(block));
  delete[] block;
}

unsigned char* Merge::GetPreCheckParametrs() {
  unsigned char record[kPrecheckSize];
  Common::StoreLE64(record, m_freeSectors);
  return CreateBlockParams(record, kPrecheckSize);
}

void Merge::SetPreCheckParametrs(const unsigned char* block) {
  unsigned char record[kPrecheckSize];
  if (!block || !SetBlockParams(block, record, kPrecheckSize)) return;
  m_freeSectors = Common::LoadLE64(record);
}

unsigned char* Merge::GetFileCheckParametrs() {
  if (GetMoverList()) FillFileCheckData(m_result.data);
  unsigned char record[kParametrsSize];
  PackFileCheckData(m_result.data, record);
  Common::StoreLE64(record + 20, m_result.usedSectors);
  Common::StoreLE64(record + 28, m_result.movedSectors);
  return CreateBlockParams(record, kParametrsSize);
}

void Merge::SetFileCheckParametrs(const unsigned char* block) {
  unsigned char record[kParametrsSize];
  if (!block || !SetBlockParams(block, record, kParametrsSize)) return;
  UnpackFileCheckData(record, m_result.data);
  m_result.usedSectors = Common::LoadLE64(record + 20);
  m_result.movedSectors = Common::LoadLE64(record + 28);
}

bool Merge::PrecheckFreeSize() {
  merge_cpp::Figures s;
  merge_cpp::Figures t;
  Set(prop_id, m_sourceId);
  Set(prop_context, 0);
  if (Get(prop_is_context_filled) == 0) return false;
  s.disk = Get(prop_disk);
  s.begin = Get(prop_begin);
  s.freeBegin = Get(prop_free_begin);
  s.freeSize = Get(prop_free_size);
  s.blocksFree = Get(prop_blocks_free);
  s.block = Get(prop_block);
  Set(prop_flush, 0);

  Set(prop_id, m_targetId);
  Set(prop_context, 0);
  if (Get(prop_is_context_filled) == 0) return false;
  t.disk = Get(prop_disk);
  t.fullBegin = Get(prop_full_begin);
  t.freeBegin = Get(prop_free_begin);
  t.freeSize = Get(prop_free_size);
  t.blocksFree = Get(prop_blocks_free);
  t.block = Get(prop_block);
  t.blocks = Get(prop_blocks);
  Set(prop_flush, 0);

  m_adjacent = false;
  m_sourceAfterTarget = false;
  if (s.disk == t.disk) {
    if (s.freeBegin > t.freeBegin && s.freeBegin <= t.freeBegin + t.freeSize) {
      m_adjacent = true;
      m_sourceAfterTarget = true;
    } else if (t.freeBegin <= s.freeBegin + s.freeSize && s.freeBegin < t.freeBegin) {
      m_adjacent = true;
    }
  }
  Set(prop_id, m_targetId);
  m_freeSectors = t.blocksFree * t.block;
  m_result.usedSectors = merge_cpp::UsedSectors(t);
  if (m_adjacent) {
    const unsigned long long gap = m_sourceAfterTarget ? (s.begin >= s.freeBegin ? s.begin - s.freeBegin : 0)
                                                       : (t.fullBegin >= t.freeBegin ? t.fullBegin - t.freeBegin : 0);
    m_freeSectors += gap + s.blocksFree * s.block;
  }
  return true;
}

void Merge::UnlockVolumes() {
  Set(prop_id, m_sourceId);
  UnlockCurrentVolume();
  Set(prop_id, m_targetId);
  UnlockCurrentVolume();
}

bool Merge::Prepare() {
  Set(prop_id, m_targetId);
  m_sectorSize = Get(prop_sector_size);
  if (m_sectorSize == 0) m_sectorSize = 512;
  const unsigned int mode = GetMode();
  if (mode == kModeNone || mode == kModeEmulate) {
    SetStateOperation(kStateReady);
    return true;
  }
  if (mode == kModeCommit || mode == kModeQuickCheck) {
    InitPartitions();
    if (!PrecheckFreeSize()) {
      SetStateOperation(kStateLayoutFailed);
      return false;
    }
    if (mode == kModeQuickCheck) return true;
  } else if (m_sourceMounter.PartitionId() != m_sourceId || m_targetMounter.PartitionId() != m_targetId) {
    // A file check without the quick check first still needs both sides.
    InitPartitions();
  }
  UnlockVolumes();
  Common::WString folder = m_toPath;
  if (!folder.empty()) m_targetMounter.AddPathSeparator(folder);
  MoverListImpl::SetToPath(folder);
  const bool listed = BothSidesMounted() && MoverListImpl::Prepare();
  UmountAll();
  FillFileCheckData(m_result.data);
  SimpleMoverList* list = GetMoverList();
  if (!listed || !list || list->GetBadObjectCount() != 0) {
    SetStateOperation(kStateListFailed);
    return false;
  }
  unsigned long long available = m_sectorSize * m_freeSectors;
  if (m_adjacent) {
    const unsigned long long onDisk = list->GetTotalFileSizeOnDisk();
    const unsigned long long notFree = list->GetSizeNotFree();
    available += onDisk > notFree ? onDisk - notFree : 0;
  }
  m_result.usedSectors += list->GetTotalFileUsedAsSizeOnDisk() / m_sectorSize;
  if (m_targetFs == 12 && m_result.usedSectors > merge_cpp::kFat16Limit / m_sectorSize) available = 0;
  if (!CheckFreeSize(available)) return false;
  SetStateOperation(kStateReady);
  return true;
}

bool Merge::CheckFreeSize(unsigned long long bytes) {
  SimpleMoverList* list = GetMoverList();
  return CheckFreeSizeBeyond(bytes, list ? list->GetTotalFileUsedAsSizeOnDisk() : 0);
}

bool Merge::Execute() {
  const bool ended = RunMoves(0.9, [this] {
    if (!TryResize()) {
      SetStateOperation(kStateResizeFailed);
      return false;
    }
    SetStateOperation(kStateReady);
    return true;
  });
  if (!ended) return false;
  const StateOperation done = GetStateOperation();
  if (done == kStateAllMoved) {
    NewComponentCallback creation(m_progress, m_callback, 1.0);
    if (!EmulateCreation()) SetStateOperation(kStateResizeFailed);
  } else if (done == kStateSomeNotMoved) {
    // The source still holds what could not be moved: it stays as it is.
    SimpleMoverList* list = GetMoverList();
    // Nothing was bad when the move started (Prepare refuses that).
    m_objectsLeft = list ? list->GetBadObjectCount() : 0;
    UmountAll();
  }
  return false;
}

bool Merge::TryResize() {
  if (!m_adjacent) {
    SetStateOperation(kStateResizeFailed);
    return false;
  }
  if (!LockPartitions()) return false;
  Set(prop_id, m_sourceId);
  Set(prop_context, 0);
  const unsigned long long begin = Get(prop_begin);
  const unsigned long long size = Get(prop_size);
  const unsigned long long minimum = Get(prop_minimum);
  if (size <= minimum) {
    const StateOperation state = GetStateOperation();
    if (state == kStateRoomNeeded || state == kStateNoRoom) {
      SetStateOperation(kStateNoRoom);
      return false;
    }
    SetStateOperation(kStateReady);
    return true;
  }
  Set(prop_size, minimum);
  Set(prop_begin, m_sourceAfterTarget ? begin + size - minimum : begin);
  if (!ApplyBounds()) return false;
  Set(prop_id, m_targetId);
  Set(prop_context, 0);
  const unsigned long long tBegin = Get(prop_begin);
  const unsigned long long tSize = Get(prop_size);
  const unsigned long long tFreeBegin = Get(prop_free_begin);
  const unsigned long long tFreeSize = Get(prop_free_size);
  if (m_sourceAfterTarget) {
    Set(prop_begin, tBegin);
    Set(prop_size, tFreeSize - (tBegin - tFreeBegin));
  } else {
    Set(prop_begin, tFreeBegin);
    Set(prop_size, tBegin + tSize - tFreeBegin);
  }
  if (!ApplyBounds()) return false;
  CommitDisks();
  (void)SyncDisks();
  SetStateOperation(kStateReady);
  return true;
}

bool Merge::EmulateCreation() {
  UmountAll();
  const bool commit = GetMode() == kModeCommit;
  if (commit && !LockPartitions()) return false;
  merge_cpp::Figures s;
  Set(prop_id, m_sourceId);
  s.disk = Get(prop_disk);
  s.begin = Get(prop_begin);
  s.size = Get(prop_size);
  s.blocks = Get(prop_blocks);
  s.blocksFree = Get(prop_blocks_free);
  s.block = Get(prop_block);
  Set(prop_delete, 0);

  merge_cpp::Figures t;
  Set(prop_id, m_targetId);
  Set(prop_context, 0);
  t.disk = Get(prop_disk);
  t.begin = Get(prop_begin);
  t.size = Get(prop_size);
  t.freeBegin = Get(prop_free_begin);
  t.freeSize = Get(prop_free_size);
  t.fs = Get(prop_fs);
  t.blocks = Get(prop_blocks);
  t.blocksFree = Get(prop_blocks_free);
  t.block = Get(prop_block);

  const bool adjacent = s.disk == t.disk && t.freeBegin <= s.begin && s.begin < t.freeBegin + t.freeSize;
  const bool sourceAfterTarget = s.begin > t.begin;
  if (GetMode() == kModeEmulate) {
    // The model's view of the merged volume is a fresh one of the same
    // type; its label stays.
    const Common::WString kept = CurrentLabel();
    Set(prop_format, t.fs);
    Set(prop_flush, 0);
    SetLabelCheckOnly(kept);
    Set(prop_id, m_targetId);
    Set(prop_context, 0);
  }
  if (adjacent) {
    if (sourceAfterTarget) {
      Set(prop_begin, t.begin);
      Set(prop_size, s.begin + s.size - t.begin);
    } else {
      Set(prop_begin, s.begin);
      Set(prop_size, t.begin + t.size - s.begin);
    }
    if (Get(prop_is_context_filled) == 0) return false;
  }
  if (commit) {
    NewComponentResizerCallback resizing(m_progress, m_callback, 1.0);
    Set(prop_flush, 0);
    UnlockCurrentVolume();
    CommitDisks();
    (void)SyncDisks();
  } else {
    Set(prop_flush, 0);
  }
  Set(prop_id, m_targetId);
  const unsigned long long sourceUsed = merge_cpp::UsedSectors(s);
  const unsigned long long targetUsed = merge_cpp::UsedSectors(t);
  m_result.usedSectors = sourceUsed + targetUsed;
  // Each side's blocks in its own block size (the merged volume's as it
  // is now: the emulation formats it anew); the source's data cannot take
  // more than the merged volume has free.
  const unsigned long long freeNow = Get(prop_blocks_free) * Get(prop_block);
  m_freeSectors = freeNow > sourceUsed ? freeNow - sourceUsed : 0;
  return true;
}

unsigned long long Merge::Emulate() {
  return EmulateLayout([this] { return EmulateCreation(); });
}

namespace merge_cpp { namespace {

MergeMover* CreateMergeMover(DaMoverProgress callback) { return new Merge(callback); }

} }  // namespace merge_cpp

void InstallMergeFactory() {
  DaMoverFactory factory = SetDaMoverFactory(DaMoverFactory());
  factory.CreateMerge = &merge_cpp::CreateMergeMover;
  SetDaMoverFactory(factory);
}

namespace merge_cpp { namespace {

// The library is linked whole into the shared library: the merge is there
// from load on.
const bool g_mergeInstalled = [] {
  InstallMergeFactory();
  return true;
}();

} }  // namespace merge_cpp

}  // namespace parter_operation
