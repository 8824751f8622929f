#include "da_api/merge_split/split.h"

#include <algorithm>

#include "common/endian.h"
#include "common/int_math.h"
#include "fdisk/commit.h"

namespace parter_operation {

namespace split_cpp { namespace {

bool IsExtType(unsigned long long fs) { return fs == 4 || fs == 5 || fs == 6; }
unsigned long long Sub(unsigned long long a, unsigned long long b) { return a > b ? a - b : 0; }

} }  // namespace split_cpp

Split::Split(DaResizerCallBack callback) : MainOperation(callback) {}

Split::~Split() = default;

void Split::SetToPath(unsigned short* text) { MoverListImpl::SetToPath(TakeText(text)); }
void Split::AddPath(unsigned short* text) { MoverListImpl::AddPath(TakeText(text)); }
void Split::RemovePath(unsigned short* text) { MoverListImpl::RemovePath(TakeText(text)); }

void Split::SetPreCheckParametrs(unsigned char* block) {
  SetPreCheckParametrs(static_cast<const unsigned char*>(block));
  m_heldPre.reset(block);
}

void Split::SetFileCheckParametrs(unsigned char* block) {
  SetFileCheckParametrs(static_cast<const unsigned char*>(block));
  m_heldFile.reset(block);
}

unsigned char* Split::GetPreCheckParametrs() {
  unsigned char record[kPrecheckSize];
  for (unsigned int i = 0; i < 3; ++i) {
    Common::StoreLE64(record + 24 * i, m_pre[i].usedSource);
    Common::StoreLE64(record + 24 * i + 8, m_pre[i].usedTarget);
    Common::StoreLE64(record + 24 * i + 16, m_pre[i].freeBoth);
  }
  return CreateBlockParams(record, kPrecheckSize);
}

void Split::SetPreCheckParametrs(const unsigned char* block) {
  unsigned char record[kPrecheckSize];
  if (!block || !SetBlockParams(block, record, kPrecheckSize)) return;
  for (unsigned int i = 0; i < 3; ++i) {
    m_pre[i].usedSource = Common::LoadLE64(record + 24 * i);
    m_pre[i].usedTarget = Common::LoadLE64(record + 24 * i + 8);
    m_pre[i].freeBoth = Common::LoadLE64(record + 24 * i + 16);
  }
}

unsigned char* Split::GetFileCheckParametrs() {
  unsigned char record[kParametrsSize];
  PackFileCheckData(m_result.data, record);
  Common::StoreLE64(record + 20, m_result.usedSource);
  Common::StoreLE64(record + 28, m_result.usedTarget);
  Common::StoreLE64(record + 36, m_result.originalSize);
  Common::StoreLE64(record + 44, m_result.movedSectors);
  record[52] = static_cast<unsigned char>(m_result.variant);
  return CreateBlockParams(record, kParametrsSize);
}

void Split::SetFileCheckParametrs(const unsigned char* block) {
  unsigned char record[kParametrsSize];
  if (!block || !SetBlockParams(block, record, kParametrsSize)) return;
  // A variant outside the three would pick no region: the block is refused.
  if (record[52] > kWholeFree) return;
  UnpackFileCheckData(record, m_result.data);
  m_result.usedSource = Common::LoadLE64(record + 20);
  m_result.usedTarget = Common::LoadLE64(record + 28);
  m_result.originalSize = Common::LoadLE64(record + 36);
  m_result.movedSectors = Common::LoadLE64(record + 44);
  m_result.variant = record[52];
}

unsigned long long Split::FinalSourceSize(unsigned long long original, unsigned long long sourceMinimum,
                                          unsigned long long targetMinimum, double share) {
  if (sourceMinimum + targetMinimum >= original) return sourceMinimum;
  const double room = static_cast<double>(original - sourceMinimum - targetMinimum);
  share = std::clamp(share, 0.0, 1.0);
  auto size = static_cast<unsigned long long>(static_cast<double>(sourceMinimum) + room * share);
  return std::clamp(size, sourceMinimum, original - targetMinimum);
}

unsigned long long Split::EmulatedSourceSize(unsigned long long total, unsigned long long s, unsigned long long t,
                                             double share, unsigned long long sectorSize) {
  share = std::clamp(share, 0.0, 1.0);
  unsigned long long n =
      static_cast<unsigned long long>(static_cast<double>(s) + static_cast<double>(total - s - t) * share);
  const unsigned long long a = 0x800000ull / (sectorSize ? sectorSize : 512);
  if (n > a && total <= n + a) n -= a;
  if (n == 0 || n >= total) n = total / 2;
  // Neither side below what its data needs.
  return std::clamp(n, std::min(s, total - t), total - t);
}

void Split::FillCheckParams(PrecheckParams& record) {
  Set(prop_id, m_sourceId);
  const unsigned long long sBlock = Get(prop_block);
  const unsigned long long sBlocks = Get(prop_blocks);
  const unsigned long long sFree = Get(prop_blocks_free);
  Set(prop_id, m_targetId);
  const unsigned long long tBlock = Get(prop_block);
  const unsigned long long tBlocks = Get(prop_blocks);
  const unsigned long long tFree = Get(prop_blocks_free);
  record.usedSource = split_cpp::Sub(sBlocks, sFree) * sBlock;
  record.usedTarget = split_cpp::Sub(tBlocks, tFree) * tBlock;
  record.freeBoth = sFree * sBlock + tFree * tBlock;
}

void Split::ResizeForState(unsigned int variant, unsigned long long sourceSize, unsigned long long regionBegin,
                           unsigned long long regionSize) {
  Set(prop_id, m_sourceId);
  Set(prop_context, 0);
  Set(prop_begin, regionBegin);
  Set(prop_size, sourceSize);
  bool filled = Get(prop_is_context_filled) != 0;
  Set(prop_flush, 0);
  if (!filled) return;
  Set(prop_id, m_targetId);
  Set(prop_context, 0);
  Set(prop_begin, regionBegin + sourceSize);
  Set(prop_size, split_cpp::Sub(regionSize, sourceSize));
  filled = Get(prop_is_context_filled) != 0;
  Set(prop_flush, 0);
  if (!filled) return;
  FillCheckParams(m_pre[variant]);
}

void Split::Apply(bool unlock) {
  const unsigned int mode = GetMode();
  if (mode == kModeQuickCheck || mode == kModeEmulate) {
    Set(prop_flush, 0);
    return;
  }
  {
    NewComponentResizerCallback resizing(m_progress, m_callback, 0.1);
    SetLockErrorAsUmount answer;
    Set(prop_flush, 0);
  }
  if (unlock) UnlockCurrentVolume();
}

bool Split::DaApiPartitionSplit() {
  Set(prop_id, m_sourceId);
  Set(prop_context, 0);
  if (Get(prop_is_context_filled) == 0) return false;
  m_sectorSize = Get(prop_sector_size);
  if (m_sectorSize == 0) m_sectorSize = 512;
  const unsigned long long disk = Get(prop_disk);
  const unsigned long long begin = Get(prop_begin);
  const unsigned long long size = Get(prop_size);
  const unsigned long long freeBegin = Get(prop_free_begin);
  const unsigned long long freeSize = Get(prop_free_size);
  const unsigned long long fs = Get(prop_fs);
  const unsigned long long block = Get(prop_block);
  const unsigned long long minimum = Get(prop_minimum);
  const unsigned long long toFreeEnd = split_cpp::Sub(freeSize, split_cpp::Sub(begin, freeBegin));

  unsigned long long n = minimum;
  unsigned long long b = begin;
  unsigned long long r = size;
  const unsigned int mode = GetMode();
  if (mode == kModeCommit) {
    if (size > minimum + 512) n = minimum + (size - minimum) / 8;
    if (m_result.variant == kToFreeEnd) {
      r = toFreeEnd;
    } else if (m_result.variant == kWholeFree) {
      b = freeBegin;
      r = freeSize;
    }
  } else if (mode == kModeQuickCheck) {
    m_result.variant = kOwnExtent;
    m_result.originalSize = size;
  } else if (mode == kModeEmulate) {
    const Common::WString kept = CurrentLabel();
    Set(prop_format, fs);
    const unsigned long long m = Get(prop_minimum);
    const unsigned long long s = std::max(m, m_result.usedSource);
    const unsigned long long t = std::max(m, m_result.usedTarget);
    const unsigned long long total = std::max(m_result.originalSize, s + t);
    n = EmulatedSourceSize(total, s, t, m_percentage, m_sectorSize);
    Set(prop_flush, 0);
    SetLabelCheckOnly(kept);
    Set(prop_id, m_sourceId);
    b = begin;
    r = total;
  } else {
    return false;
  }
  Set(prop_begin, b);
  Set(prop_size, n);
  if (Get(prop_is_context_filled) == 0) return false;
  Apply(true);

  Set(prop_id, m_sourceId);
  const unsigned long long k = Get(prop_size);
  const unsigned long long hidden = Get(prop_hidden);
  Set(prop_create, 0);
  Set(prop_disk, disk);
  Set(prop_begin, b + k);
  Set(prop_size, n < r ? r - n : 64);
  Set(prop_primary, 0);
  Set(prop_hidden, hidden);
  Set(prop_fs, fs);
  if (split_cpp::IsExtType(fs)) Set(prop_block, block);
  const bool filled = Get(prop_is_context_filled) != 0;
  Apply(false);
  m_targetId = Get(prop_id);
  if (mode == kModeCommit) {
    UnlockCurrentVolume();
    CommitDisks();
    (void)SyncDisks();
  }
  if (!filled) return false;
  if (mode != kModeEmulate) {
    FillCheckParams(m_pre[m_result.variant]);
    if (mode == kModeQuickCheck) {
      ResizeForState(kToFreeEnd, n, begin, toFreeEnd);
      ResizeForState(kWholeFree, n, freeBegin, freeSize);
    }
  }
  return true;
}

bool Split::Prepare() {
  const unsigned int mode = GetMode();
  if (mode == kModeCommit || mode == kModeQuickCheck) {
    UndoDaApi undo(mode == kModeQuickCheck);
    const bool ok = DaApiPartitionSplit();
    InitPartitions();
    if (!ok) {
      SetStateOperation(kStateLayoutFailed);
      return false;
    }
    if (mode == kModeQuickCheck) return true;
  } else if (mode == kModeFileCheck) {
    if (m_pre[kWholeFree].freeBoth * m_sectorSize < kMinimumFreeBytes) {
      SetStateOperation(kStateNoRoomAtAll);
      return false;
    }
    if (m_sourceMounter.PartitionId() != m_sourceId) m_sourceMounter.InitPartition(m_sourceId);
  } else {
    return false;
  }

  // Only the source is walked; the target need not exist yet.
  std::unique_ptr<rio_dir> root = m_sourceMounter.OpenDir(Common::WString());
  const bool mounted = root && !root->IsErrorPending();
  root.reset();
  const bool listed = mounted && MoverListImpl::Prepare();
  UmountAll();
  FillFileCheckData(m_result.data);
  SimpleMoverList* list = GetMoverList();
  if (!listed || !list || list->GetBadObjectCount() != 0) {
    SetStateOperation(kStatePrepareFailed);
    return false;
  }
  bool ok = false;
  if (mode == kModeFileCheck) {
    const unsigned long long moved = Common::CeilDiv(list->GetTotalFileSizeOnDisk(), m_sectorSize);
    const unsigned long long kept = Common::CeilDiv(list->GetSizeNotFree(), m_sectorSize);
    m_result.movedSectors = moved;
    if (m_pre[kOwnExtent].freeBoth > moved + kMinimumFreeBytes / m_sectorSize + kept) {
      m_result.variant = kOwnExtent;
      ok = true;
    } else if (CheckFreeSize(m_pre[kToFreeEnd].freeBoth * m_sectorSize)) {
      m_result.variant = kToFreeEnd;
      ok = true;
    } else {
      m_result.variant = kWholeFree;
      ok = CheckFreeSize(m_pre[kWholeFree].freeBoth * m_sectorSize);
    }
    m_result.usedSource = split_cpp::Sub(m_pre[kOwnExtent].usedSource, split_cpp::Sub(moved, kept));
    m_result.usedTarget = m_pre[kOwnExtent].usedTarget + moved;
  } else {
    ok = CheckFreeSize(m_pre[m_result.variant % 3].freeBoth * m_sectorSize);
  }
  if (ok) SetStateOperation(kStateReady);
  return ok;
}

bool Split::CheckFreeSize(unsigned long long bytes) {
  SimpleMoverList* list = GetMoverList();
  return CheckFreeSizeBeyond(bytes, list ? list->GetSizeNotFree() : 0);
}

bool Split::Execute() {
  const bool ended = RunMoves(0.975, [this] {
    (void)TryResize(false);
    return true;
  });
  if (!ended) return false;
  const StateOperation done = GetStateOperation();
  if (done == kStateAllMoved || done == kStateSomeNotMoved) (void)TryResize(true);
  return false;
}

bool Split::TryResize(bool final) {
  const StateOperation before = GetStateOperation();
  if (!LockPartitions()) return false;
  if (!final) {
    Set(prop_id, m_sourceId);
    Set(prop_context, 0);
    const unsigned long long size = Get(prop_size);
    const unsigned long long minimum = Get(prop_minimum);
    if (size <= minimum) {
      if (before == kStateRoomNeeded || before == kStateNoRoom) {
        SetStateOperation(kStateNoRoom);
        return false;
      }
      SetStateOperation(kStateReady);
      return true;
    }
    Set(prop_size, minimum);
    if (!ApplyBounds()) return false;
    Set(prop_id, m_targetId);
    Set(prop_context, 0);
    const unsigned long long begin = Get(prop_begin);
    const unsigned long long freeBegin = Get(prop_free_begin);
    const unsigned long long tSize = Get(prop_size);
    Set(prop_begin, freeBegin);
    Set(prop_size, split_cpp::Sub(begin, freeBegin) + tSize);
    if (!ApplyBounds()) return false;
    SetStateOperation(kStateReady);
    CommitDisks();
    (void)SyncDisks();
    return true;
  }
  // The final border; the state stays 6 or 7.
  const auto read = [&](unsigned long long id, da_property p) {
    Set(prop_id, id);
    Set(prop_context, 0);
    const unsigned long long value = Get(p);
    Set(prop_flush, 0);
    return value;
  };
  const unsigned long long mt = read(m_targetId, prop_minimum);
  const unsigned long long bt = read(m_targetId, prop_begin);
  const unsigned long long bs = read(m_sourceId, prop_begin);
  const unsigned long long ms = read(m_sourceId, prop_minimum);
  const unsigned long long original = m_result.originalSize;
  const unsigned long long ns = FinalSourceSize(original, ms, mt, m_percentage);
  const unsigned long long nt = ms + mt < original ? original - ns : mt;
  const unsigned long long p = bs + ns;
  const auto place = [&](unsigned long long id, bool setBegin, unsigned long long begin, unsigned long long size,
                         bool beginFromFree) {
    Set(prop_id, id);
    Set(prop_context, 0);
    if (beginFromFree) begin = Get(prop_free_begin);
    if (setBegin) Set(prop_begin, begin);
    Set(prop_size, size);
    return ApplyBounds();
  };
  if (bt < p) {
    if (!place(m_targetId, true, p, nt, false)) return false;
    if (!place(m_sourceId, false, 0, ns, false)) return false;
  } else {
    if (!place(m_sourceId, false, 0, ns, false)) return false;
    if (!place(m_targetId, true, 0, nt, true)) return false;
  }
  CommitDisks();
  (void)SyncDisks();
  SetStateOperation(before);
  return true;
}

unsigned long long Split::Emulate() {
  return EmulateLayout([this] { return DaApiPartitionSplit(); });
}

namespace split_cpp { namespace {

SplitMover* CreateSplitMover(DaMoverProgress callback) { return new Split(callback); }

const bool g_splitInstalled = [] {
  InstallSplitFactory();
  return true;
}();

} }  // namespace split_cpp

void InstallSplitFactory() {
  DaMoverFactory factory = SetDaMoverFactory(DaMoverFactory());
  factory.CreateSplit = &split_cpp::CreateSplitMover;
  SetDaMoverFactory(factory);
}

}  // namespace parter_operation
