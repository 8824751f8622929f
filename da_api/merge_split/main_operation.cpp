#include "da_api/merge_split/main_operation.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/history.h"
#include "da_api/merge_split/movers.h"
#include "fdisk/da_services.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"

namespace parter_operation {

namespace main_operation_cpp { namespace {

// File-system types whose drivers keep hard links.
bool KeepsHardLinks(unsigned long long fs) { return fs == 4 || fs == 5 || fs == 6 || fs == 10; }
bool IsExtType(unsigned long long fs) { return fs == 4 || fs == 5 || fs == 6; }
bool IsFatType(unsigned long long fs) { return fs == 12 || fs == 13; }

// The lock-error callback that was in force before SetLockErrorAsUmount.
LockErrorCallBack g_savedLockError = nullptr;
bool g_lockErrorSaved = false;

} }  // namespace main_operation_cpp

unsigned long long Get(da_property p) { return DaGetProperty(p); }
unsigned long long Set(da_property p, unsigned long long value) { return DaSetProperty(p, value); }

// ---- blocks ----

unsigned char* CreateBlockParams(const unsigned char* payload, unsigned int size) {
  const unsigned int length = size + kBlockOverhead;
  auto* block = new unsigned char[length];
  Common::StoreLE32(block, length);
  if (size) std::memcpy(block + 4, payload, size);
  block[length - 1] = 0;
  return block;
}

bool SetBlockParams(const unsigned char* block, unsigned char* record, unsigned int size) {
  if (!block) return true;
  if (Common::LoadLE32(block) != size + kBlockOverhead) return false;
  std::memcpy(record, block + 4, size);
  return true;
}

// ---- scope helpers ----

namespace main_operation_cpp { namespace {

// Undoing, and switching the no-history mode, replay the queue over a
// restarted context, which lets go of its merge and split: the operation
// asking for it is kept out of that and handed back afterwards.
class KeepMovers {
 public:
  KeepMovers() : m_context(GetContext()) {
    m_split = m_context.split;
    m_merge = m_context.merge;
    m_mergeSource = m_context.merge_source;
    m_context.split = nullptr;
    m_context.merge = nullptr;
  }
  KeepMovers(const KeepMovers&) = delete;
  KeepMovers& operator=(const KeepMovers&) = delete;
  ~KeepMovers() {
    m_context.SplitCleanup();
    m_context.MergeCleanup();
    m_context.split = m_split;
    m_context.merge = m_merge;
    m_context.merge_source = m_mergeSource;
  }

 private:
  context& m_context;
  SplitMover* m_split;
  MergeMover* m_merge;
  unsigned int m_mergeSource;
};

} }  // namespace main_operation_cpp

UndoDaApiParametrs::UndoDaApiParametrs(bool armed)
    : m_armed(armed), m_computer(Get(prop_computer)), m_disk(Get(prop_cur_disk)), m_id(Get(prop_id)) {}

UndoDaApiParametrs::~UndoDaApiParametrs() {
  if (!m_armed) return;
  main_operation_cpp::KeepMovers keep;
  Set(prop_tmp, 1);
  Set(prop_id, m_id);
  Set(prop_cur_disk, m_disk);
  Set(prop_computer, m_computer);
}

UndoDaApi::UndoDaApi(bool armed) : UndoDaApiParametrs(armed), m_undo(armed) {
  if (!armed) return;
  main_operation_cpp::KeepMovers keep;
  Set(prop_tmp, 0);
  Set(prop_op_mark, 0);
}

UndoDaApi::~UndoDaApi() { MakeUndo(); }

void UndoDaApi::MakeUndo() {
  if (!m_undo) return;
  main_operation_cpp::KeepMovers keep;
  DaUndo(false, false, 0);
  m_undo = false;
  Set(prop_discard_redo, 0);
  Set(prop_tmp, 1);
}

void UndoDaApi::CancelUndo() {
  m_undo = false;
  SetNeedUndo(false);
  main_operation_cpp::KeepMovers keep;
  Set(prop_tmp, 1);
}

SaverCallbacks::SaverCallbacks()
    : m_commit(DaGetCommitCallBack()), m_check(DaGetCheckCallBack()), m_lockProgress(GetLockProgressCallBack()) {
  DaSetCommitCallBack(nullptr);
  DaSetCheckCallBack(nullptr);
  SetLockProgressCallBack(nullptr);
}

SaverCallbacks::~SaverCallbacks() {
  DaSetCommitCallBack(m_commit);
  DaSetCheckCallBack(m_check);
  SetLockProgressCallBack(m_lockProgress);
}

SetLockErrorAsUmount::SetLockErrorAsUmount() {
  if (main_operation_cpp::g_lockErrorSaved) return;
  main_operation_cpp::g_savedLockError = GetLockErrorCallBack();
  main_operation_cpp::g_lockErrorSaved = true;
  SetLockErrorCallBack(&LockErrorCallbackAnswerUmount);
}

SetLockErrorAsUmount::~SetLockErrorAsUmount() {
  if (!main_operation_cpp::g_lockErrorSaved) return;
  SetLockErrorCallBack(main_operation_cpp::g_savedLockError);
  main_operation_cpp::g_savedLockError = nullptr;
  main_operation_cpp::g_lockErrorSaved = false;
}

fdisk_error_callback_reply SetLockErrorAsUmount::LockErrorCallbackAnswerUmount(unsigned int, unsigned int,
                                                                               const unsigned short*,
                                                                               Common::Error) {
  SetLockErrorCallBack(nullptr);
  return fdisk_reply_dismount_retry;
}

bool SystemVolumeLock(unsigned long long partitionId, bool lock, bool firstLevel) {
  if (partitionId == 0 || partitionId > 0xFFFFFFFFull) return false;
  holder* h = GetHolderById(static_cast<unsigned int>(partitionId));
  if (!h) return false;
  da_computer* computer = h->GetComputer();
  if (!computer) return false;
  holder* system = GetSysVolHolder(computer);
  if (!system) return false;
  const unsigned int level = firstLevel ? 1 : 2;
  if (lock) {
    (void)system->VolLock(level, false);
  } else {
    system->VolUnlock(level);
  }
  return true;
}

void UnlockCurrentVolume() {
  const unsigned long long id = Get(prop_holder);
  if (id == 0 || id > 0xFFFFFFFFull) return;
  holder* h = GetHolderById(static_cast<unsigned int>(id));
  if (!h || !h->IsPartition()) return;
  h->VolUnlock(3);
  Set(prop_flush_cache, 0);
}

// ---- the operation ----

void MainOperation::PackFileCheckData(const FileCheckData& data, unsigned char* out) {
  Common::StoreLE32(out + 0, data.sparse);
  Common::StoreLE32(out + 4, data.symlinks);
  Common::StoreLE32(out + 8, data.crypted);
  Common::StoreLE32(out + 12, data.compressed);
  Common::StoreLE32(out + 16, data.unaccessed);
}

void MainOperation::UnpackFileCheckData(const unsigned char* in, FileCheckData& data) {
  data.objects = nullptr;
  data.sparse = Common::LoadLE32(in + 0);
  data.symlinks = Common::LoadLE32(in + 4);
  data.crypted = Common::LoadLE32(in + 8);
  data.compressed = Common::LoadLE32(in + 12);
  data.unaccessed = Common::LoadLE32(in + 16);
}

MainOperation::MainOperation(DaResizerCallBack callback)
    : MoverListImpl(m_sourceMounter, m_targetMounter), m_callback(callback), m_sourceId(Get(prop_id)) {}

MainOperation::~MainOperation() { FreeMoverBuffer(); }

unsigned int MainOperation::NumberSparse() const {
  const FileCheckData* d = GetFileStatistic();
  return d ? d->sparse : 0;
}
unsigned int MainOperation::NumberSymlinks() const {
  const FileCheckData* d = GetFileStatistic();
  return d ? d->symlinks : 0;
}
unsigned int MainOperation::NumberCrypted() const {
  const FileCheckData* d = GetFileStatistic();
  return d ? d->crypted : 0;
}
unsigned int MainOperation::NumberCompressed() const {
  const FileCheckData* d = GetFileStatistic();
  return d ? d->compressed : 0;
}
unsigned int MainOperation::NumberUnaccessed() const {
  const FileCheckData* d = GetFileStatistic();
  return d ? d->unaccessed : 0;
}

void MainOperation::FillFileCheckData(FileCheckData& data) {
  SimpleMoverList* list = GetMoverList();
  if (!list) {
    data = FileCheckData();
    return;
  }
  data.objects = list->GetObjectsList();
  data.sparse = list->GetNumberSparse();
  data.symlinks = list->GetNumberSymlinks();
  data.crypted = list->GetNumberCrypted();
  data.compressed = list->GetNumberCompressed();
  data.unaccessed = list->GetNumberUnaccessed();
}

unsigned int MainOperation::Check(bool full) {
  m_mode = full ? kModeQuickCheck : kModeFileCheck;
  struct Bracket {
    unsigned int id;
    explicit Bracket(unsigned int i) : id(i) { DaCallCheckCallBack(id, false, 0, 1); }
    ~Bracket() { DaCallCheckCallBack(id, false, 1, 1); }
  } bracket(static_cast<unsigned int>(m_sourceId));
  bool ok = false;
  try {
    ok = Prepare();
  } catch (...) {
    ok = false;
  }
  if (m_mode == kModeFileCheck && NumberCrypted() != 0) {
    SetStateOperation(kStatePrepareFailed);
    return kCheckCrypted;
  }
  switch (GetStateOperation()) {
    case kStateNoRoomAtAll:
      return kCheckNoRoom;
    case kStateFreeShortHalf:
    case kStateFreeShortQuarter:
    case kStateFreeShortLess:
      return kCheckFreeShort;
    default:
      return ok ? 0 : kCheckPrepareFailed;
  }
}

unsigned long long MainOperation::Commit() {
  SaverCallbacks saver;
  m_mode = kModeCommit;
  const auto id = static_cast<unsigned int>(m_sourceId);
  DaCallCheckCallBack(id, false, 0, 1);
  bool ok = false;
  try {
    ok = Prepare();
  } catch (...) {
    ok = false;
  }
  DaCallCheckCallBack(id, false, 1, 1);
  if (!ok) return 0;
  InitPartitions();
  try {
    while (Execute()) {
    }
  } catch (...) {
    SetStateOperation(kStateResizeFailed);
  }
  const StateOperation state = GetStateOperation();
  if (state == kStateAllMoved || (state == kStateSomeNotMoved && !PartialMoveFails())) return m_targetId;
  Common::Error error;
  if (state == kStateSomeNotMoved) {
    // The moved files stay in the target; the source keeps the rest and is
    // neither deleted nor given up, so the caller learns how many are left.
    const Common::ErrorFieldValue fields[] = {
        {"count", Common::ErrorFieldType::Number, m_objectsLeft, {}, {}},
    };
    error = Common::MakeFieldError(COMMON_LOCATION, kCommitFailedCode, TEXT_MERGE_OBJECTS_LEFT, "count", fields, 1);
  } else {
    error = Common::Error(COMMON_LOCATION, kCommitFailedCode, TEXT_MERGE_SPLIT_FAILED);
  }
  DaCallErrorCallBack(0, id, GetModeForError(), error, false);
  return 0;
}

unsigned long long MainOperation::Emulate() {
  m_mode = kModeEmulate;
  if (NumberUnaccessed() != 0) (void)SystemVolumeLock(m_sourceId, true, false);
  return 0;
}

void MainOperation::InitPartitions() {
  m_sourceMounter.InitPartition(m_sourceId);
  m_targetMounter.InitPartition(m_targetId);
  Attributes& attributes = GetAttributes();
  attributes.hardLinks = 1;
  attributes.looseCompress = 0;
  unsigned long long sourceFs = 0;
  unsigned long long sourceBlock = 0;
  unsigned long long targetBlock = 0;
  const auto read = [&](unsigned long long id, unsigned long long& fs, unsigned long long& block) {
    Set(prop_push, prop_stack_mark);
    Set(prop_id, id);
    fs = Get(prop_fs);
    block = Get(prop_block);
    if (!main_operation_cpp::KeepsHardLinks(fs)) attributes.hardLinks = 0;
    Set(prop_pop, prop_stack_mark);
    Set(prop_flush, 0);
  };
  if (m_sourceId) read(m_sourceId, sourceFs, sourceBlock);
  unsigned long long targetFs = 0;
  if (m_targetId) {
    read(m_targetId, targetFs, targetBlock);
    m_targetFs = static_cast<unsigned int>(targetFs);
  }
  attributes.moveSecurity = 0;
  if (m_sourceId && m_targetId && sourceFs == targetFs && !main_operation_cpp::IsFatType(targetFs) &&
      m_sourceMounter.IsOurDriver() == m_targetMounter.IsOurDriver() &&
      (!main_operation_cpp::IsExtType(targetFs) || sourceBlock <= targetBlock))
    attributes.moveSecurity = 1;
}

bool MainOperation::BothSidesMounted() {
  for (Mounter* side : {&m_sourceMounter, &m_targetMounter}) {
    std::unique_ptr<rio_dir> root = side->OpenDir(Common::WString());
    if (!root || root->IsErrorPending()) return false;
  }
  return true;
}

bool MainOperation::LockPartitions() {
  UmountAll();
  for (const unsigned long long id : {m_sourceId, m_targetId}) {
    Set(prop_id, id);
    Set(prop_flush_cache, 0);
    SetLockErrorAsUmount answer;
    if (Set(prop_lock, 1) == 0) {
      SetStateOperation(kStateLockFailed);
      return false;
    }
  }
  return true;
}

Common::WString MainOperation::TakeText(unsigned short* text) {
  Common::WString out;
  if (text) {
    for (const unsigned short* p = text; *p; ++p) out.push_back(*p);
  }
  delete[] text;
  return out;
}

bool MainOperation::CheckFreeSizeBeyond(unsigned long long bytes, unsigned long long taken) {
  if (taken >= bytes) {
    SetStateOperation(kStateNoRoomAtAll);
    return false;
  }
  return MainOperation::CheckFreeSize(bytes - taken);
}

bool MainOperation::ApplyBounds() {
  if (Get(prop_is_context_filled) == 0) {
    SetStateOperation(kStateResizeFailed);
    return false;
  }
  NewComponentResizerCallback resizing(m_progress, m_callback, 1.0);
  Set(prop_flush, 0);
  UnlockCurrentVolume();
  return true;
}

bool MainOperation::RunMoves(double share, const std::function<bool()>& makeRoom) {
  NewComponentCallback moving(m_progress, m_callback, share);
  for (;;) {
    const StateOperation state = GetStateOperation();
    if (state > kStateResizeFailed) return false;
    if (state == kStateRoomNeeded || state == kStateNoRoom || state == kStateLockFailed ||
        state == kStateResizeFailed) {
      if (!makeRoom()) return false;
    } else if (state != kStateReady && state != kStateFreeShortHalf && state != kStateFreeShortQuarter) {
      return false;
    }
    moving.Update(ProgressCurrent(), ProgressTotal(), 0, 0);
    if (!MoverListImpl::Execute()) return true;
  }
}

Common::WString MainOperation::CurrentLabel() {
  const auto* label = reinterpret_cast<const unsigned short*>(Get(prop_label));
  Common::WString kept;
  for (unsigned int i = 0; label && i < 32 && label[i]; ++i) kept.push_back(label[i]);
  return kept;
}

void MainOperation::SetLabelCheckOnly(const Common::WString& label) {
  auto* text = new unsigned short[label.size() + 1];
  std::copy(label.begin(), label.end(), text);
  text[label.size()] = 0;
  const unsigned long long savedTmp = Get(prop_tmp);
  Set(prop_tmp, 1);
  Set(prop_label, reinterpret_cast<unsigned long long>(text));
  Set(prop_tmp, savedTmp);
}

unsigned long long MainOperation::EmulateLayout(const std::function<bool()>& layout) {
  try {
    MainOperation::Emulate();
    return layout() ? m_targetId : 0;
  } catch (...) {
    return 0;
  }
}

bool MainOperation::CheckFreeSize(unsigned long long bytes) {
  if (bytes < kMinimumFreeBytes) {
    SetStateOperation(kStateNoRoomAtAll);
    return false;
  }
  SimpleMoverList* list = GetMoverList();
  const unsigned long long total = list ? list->GetTotalFileSizeOnDisk() : 0;
  const auto reserve =
      static_cast<unsigned long long>(GetPercent() * static_cast<double>(total) / 100.0 + 1.0);
  if (bytes >= reserve + kMinimumFreeBytes) {
    SetStateOperation(kStateReady);
    return true;
  }
  if (bytes >= reserve / 2 + kMinimumFreeBytes) {
    SetStateOperation(kStateFreeShortHalf);
  } else if (bytes >= reserve / 4 + kMinimumFreeBytes) {
    SetStateOperation(kStateFreeShortQuarter);
  } else {
    SetStateOperation(kStateFreeShortLess);
  }
  return false;
}

}  // namespace parter_operation
