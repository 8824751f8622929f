#include "processor/diskadm/commit.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/text_table.h"
#include "common/time.h"
#include "da_api/da_property.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/operation.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/texts.h"
#include "processor/error_format.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/messenger.h"
#include "processor/progress.h"
#include "processor/utils.h"
#include "processor/variant.h"

namespace DaProcessor {

using Processor::AutoRef;
using Processor::String;
using Processor::Variant;
using State = Processor::ProgressHandler::_tagProgressState;
using Params = Processor::Messenger::ShowMessageParams;

namespace commit_cpp { namespace {

std::atomic<CommitImpl::Clock> g_clock{nullptr};

long long Now() {
  const CommitImpl::Clock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : CurrentTime();
}

constexpr unsigned int kMessageCode = (1u << 16) | 500;     // module 1, code 500
constexpr unsigned int kReportCode = (1u << 16) | 502;      // the engine operation's failure
constexpr unsigned int kLdmMessageCode = (12u << 16) | 39;  // no room for the LDM database
constexpr unsigned int kDynamicConvertCode = 0x103010;
constexpr unsigned int kNoLdmSpaceCode = 0x10901B;
constexpr unsigned int kEngineInUseCode = 0x100154;
constexpr unsigned long long kLdmDiskReason = 0x42;
constexpr unsigned int kAcceptLdmDisks = 0x10;
// The disk operations a failed sector is reported for.
constexpr int kDiskRead = Fdisk::DiskOpRead;
constexpr int kDiskWrite = Fdisk::DiskOpWrite;
constexpr int kDiskVerify = 5;
constexpr int kDiskSync = 6;

// Formats `pattern`; false when no formatter can be made.
bool FormatText(String& out, const unsigned short* pattern, const Variant* args, int count) {
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  if (!formatter) return false;
  formatter->Format(out, String(pattern), args, count);
  return true;
}

String ErrorOwnText(const Common::Error& error) { return String(error.GetText()); }

} }  // namespace commit_cpp

// --- texts -----------------------------------------------------------------

int GetResizerErrorText(String& text, const Common::Error& error) {
  struct Row {
    unsigned int code;
    const unsigned short* text;
  };
  static const Row kRows[] = {
      {0x70002, TEXT_RESERR_NotEnoughMemory},       {0x70003, TEXT_RESERR_ReadError},
      {0x70004, TEXT_RESERR_WriteError},            {0x70005, TEXT_RESERR_InvalidFileSystem},
      {0x70006, TEXT_RESERR_InvalidPartitionSize},  {0x70007, TEXT_RESERR_FormatImpossible},
      {0x70008, TEXT_RESERR_ResizeImpossible},      {0x70009, TEXT_RESERR_UnableToSetVolumeLabel},
      {0x7000A, TEXT_RESERR_UnsupportedFSVersion},  {0x7000B, TEXT_RESERR_CorruptFAT},
      {0x7000E, TEXT_RESERR_CorruptDirectory},      {0x7000F, TEXT_RESERR_InvalidFileSize},
      {0x70010, TEXT_RESERR_UnsupportedFS},         {0x70012, TEXT_RESERR_CorruptInode},
      {0x70013, TEXT_RESERR_InconsistentLinkCount}, {0x70014, TEXT_RESERR_InvalidBlockList},
      {0x70015, TEXT_RESERR_DiskFull},              {0x70016, TEXT_RESERR_CorruptBlockBitmap},
      {0x70017, TEXT_RESERR_CorruptInodeBitmap},    {0x70018, TEXT_RESERR_CorruptMFTBitmap},
      {0x70019, TEXT_RESERR_CorruptFileRecord},     {0x7001A, TEXT_RESERR_InvalidFileReference},
      {0x7001B, TEXT_RESERR_CorruptAttributeList},  {0x7001C, TEXT_RESERR_CorruptRunList},
      {0x7001D, TEXT_RESERR_CorruptNode},           {0x7001E, TEXT_RESERR_UnfinishedTransactions},
      {0x7001F, TEXT_RESERR_UnsupportedImageVersion}, {0x70020, TEXT_RESERR_CorruptImage},
      {0x70021, TEXT_RESERR_SnapshotError},         {0x70022, TEXT_RESERR_Canceled},
      {0x70023, TEXT_RESERR_BadBlocks},             {0x70024, TEXT_RESERR_MergeImpossible},
      {0x70025, TEXT_RESERR_CorruptIndex},
  };
  text.remove();
  if (error.IsSuccess()) return 0;
  const unsigned int code = error.GetCode();
  for (const Row& row : kRows) {
    if (row.code == code) {
      text = String(row.text);
      return text.length();
    }
  }
  text = commit_cpp::ErrorOwnText(error);
  if (text.isEmpty()) text = String(TEXT_RESERR_UnknownError);
  return text.length();
}

bool GetComputerNativeName(String& name) {
  name = String(TEXT_MY_COMPUTER);
  return true;
}

// --- CommitImpl ----------------------------------------------------------------

CommitImpl::CommitImpl() : m_start(commit_cpp::Now()), m_lastReport(m_start) {}

CommitImpl::~CommitImpl() = default;

const Processor::MetaClass* CommitImpl::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Commit>::GetInstance();
}

Processor::InterfaceResult CommitImpl::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Commit>(static_cast<const Commit*>(this), id);
}

CommitImpl::Clock CommitImpl::SetClock(Clock clock) { return commit_cpp::g_clock.exchange(clock); }

unsigned int CommitImpl::Prepare(bool backupMode) {
  if (const AutoRef<CallbackHandler> inner = GetCallbackHandler())
    if (const AutoRef<Commit> other = inner.QueryInterface<Commit>()) return other->Prepare(backupMode);
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  PendingOperationList::Startup(0, backupMode);
  const AutoRef<CallbackController> controller = GetCallbackController(true);
  if (!controller || controller->IsEmpty()) {
    Attach();
    m_flags |= kSelfAttached;
  }
  return _Prepare() ? kPrepared : kPrepareFailed;
}

bool CommitImpl::_Prepare() {
  if (!Processor::CommitImpl::Prepare()) return false;
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  m_flags &= ~kCanceled;
  m_daError = Common::Error();
  return true;
}

void CommitImpl::Done() {
  bool attached;
  {
    Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
    Processor::CommitImpl::Done();
    PendingOperations().Clear();
    attached = (m_flags & kSelfAttached) != 0;
  }
  if (attached) Detach();
}

void CommitImpl::Cancel() {
  bool attached;
  {
    Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
    RaiseEngineCancelOfOperation();
    m_flags |= kCanceled;
    attached = (m_flags & kSelfAttached) != 0;
  }
  // The progress handlers are told outside the lock: the committing thread
  // may be reporting under it while a handler waits for this thread.
  Processor::CommitImpl::Cancel();
  if (attached) Detach();
}

bool CommitImpl::IsCanceled() const {
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  return (m_flags & kCanceled) != 0 || DaGet(prop_cancel_flag) != 0;
}

unsigned int CommitImpl::GetFlags() const {
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  return m_flags;
}

Common::Error CommitImpl::GetDaError() const {
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  return m_daError;
}

void CommitImpl::SetDaError(const Common::Error& error) {
  Processor::ProtectedLock lock(static_cast<const Processor::ProtectedObject&>(*this));
  m_daError = error;
}

unsigned int CommitImpl::_GetDoneState() const {
  if (IsCanceled()) return State::kCanceled;
  return GetDaError().Failed() ? State::kFailed : State::kSucceeded;
}

void CommitImpl::SetProgressItem(State& state, const String& text) {
  auto item = std::make_unique<xml_parser::tag>(std::string("xml_data_item_name"));
  item->setString("value", text.ToWString());
  state.ReplaceXmlData(item.release());
}

void CommitImpl::OnDaCommit(da_property operation) {
  State state;
  state.state = State::kRunning;
  if (operation == prop_commit) {
    state.flags = State::kOperationText | State::kActivityText | State::kState | State::kMode;
    state.mode = 2;
    state.operationText = String(TEXT_OP_SYNC);
    state.activityText = String(TEXT_PROGRESS_COMMIT_CURRENT);
    SetProgressItem(state, String());
    SetProgressState(state);
    return;
  }
  PendingOperationList::SetNext();
  state.flags = State::kStepTotal | State::kStepDone | State::kOperationText | State::kActivityText | State::kState |
                State::kMode;
  PendingOperationList::GetCurrentText(state.operationText);
  String item;
  PendingOperationList::GetCurrentItemText(item);
  SetProgressItem(state, item);
  state.activityText = String(TEXT_PROGRESS_COMMIT_CURRENT);
  state.mode = 1;
  if (operation == prop_create) {
    // A creation is counted in operations, not weights.
    state.flags |= State::kOverallTotal | State::kOverallDone;
    const unsigned int current = PendingOperationList::GetCurrentNum();
    state.overallDone = current ? current - 1 : 0;
    state.overallTotal = PendingOperationList::GetCount();
  }
  SetProgressState(state);
  String shortText;
  PendingOperationList::GetCurrentShortText(shortText);
  const Variant args[] = {Variant(PendingOperationList::GetCurrentCode()), Variant(shortText)};
  Processor::MessageEx(Common::kEventInformation, 1, 504, String(TEXT_ERROR_INFO_OPERATION_STARTED), args, 2);
}

void CommitImpl::OnDaResizerProgress(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                                     unsigned long long bytesSaved) {
  const PendingOperationList* current = PendingOperationList::GetCurrent();
  const unsigned int weight = current ? current->weight : 0;
  unsigned int share = 0;
  if (total != 0)
    share = static_cast<unsigned int>(
        std::min(static_cast<double>(done) * weight / static_cast<double>(total), static_cast<double>(weight)));
  State state;
  state.flags = State::kOverallTotal | State::kOverallDone | State::kStepTotal | State::kStepDone |
                State::kOperationText | State::kMode;
  state.overallTotal = PendingOperationList::GetTotalWeight();
  state.overallDone = PendingOperationList::GetWeightDone() + share;
  state.stepTotal = weight;
  state.stepDone = share;
  state.mode = 2;
  Processor::SetULongLongToState(state, "xml_data_bytes_processed", bytesProcessed);
  Processor::SetULongLongToState(state, "xml_data_bytes_saved", bytesSaved);

  const long long now = commit_cpp::Now();
  const auto elapsed = static_cast<unsigned long long>(std::max(0LL, now - m_start));
  Processor::Utils::SetElapsedTime(state, elapsed);
  // The estimate runs over the whole commit: the weight done so far took the
  // time since the commit was made.
  Processor::Utils::SetSafelyEstimatedTime(
      state, Processor::Utils::GetEstimatedTime(state.overallTotal, state.overallDone, elapsed));
  // A counter that starts again is a new measure, not a huge speed.
  if (bytesProcessed >= m_lastBytes && now >= m_lastReport)
    Processor::Utils::SetSafelyProcessingSpeed(
        state, Processor::Utils::GetProcessingSpeed(static_cast<unsigned long long>(m_lastReport),
                                                    static_cast<unsigned long long>(now), m_lastBytes,
                                                    bytesProcessed));
  m_lastBytes = bytesProcessed;
  m_lastReport = now;
  SetProgressState(state);
}

void CommitImpl::OnDaCheck(unsigned int partitionId, bool, unsigned int done, unsigned int total) {
  if (IsCanceled()) return;
  State state;
  state.flags = State::kStepTotal | State::kStepDone | State::kOperationText | State::kFlag100000;
  state.stepTotal = total;
  state.stepDone = done;
  if (done == total) {
    state.flags |= State::kActivityText | State::kMode;
    state.activityText = String(TEXT_PROGRESS_COMMIT_CURRENT);
    state.stepDone = 0;
    state.stepTotal = 0;
    state.mode = 2;
  } else {
    String partition;
    GetPartitionString(partition, partitionId);
    const Variant args[] = {Variant(partition)};
    String text;
    if (commit_cpp::FormatText(text, TEXT_ANALYZING_PARTITIONS, args, 1)) {
      state.flags |= State::kActivityText;
      state.activityText = text;
      Processor::MessageEx(Common::kEventInformation, 1, 503, text, static_cast<const Variant*>(nullptr), 0);
    }
    state.flags |= State::kMode | State::kState;
    state.mode = 1;
    state.state = State::kRunning;
  }
  SetProgressState(state);
}

void CommitImpl::OnFdiskLockProgressCallBack(unsigned int partitionId, unsigned int done, unsigned int total,
                                             unsigned int) {
  if (IsCanceled()) return;
  State state;
  state.flags = State::kStepTotal | State::kStepDone | State::kOperationText;
  state.stepTotal = total;
  state.stepDone = done;
  if (done == total) {
    state.flags |= State::kActivityText;
    state.activityText = String(TEXT_PROGRESS_COMMIT_CURRENT);
    state.stepDone = 0;
    state.stepTotal = 0;
  } else {
    String partition;
    GetPartitionString(partition, partitionId);
    const Variant args[] = {Variant(partition)};
    String text;
    if (commit_cpp::FormatText(text, TEXT_LOCK_PARTITIONS, args, 1)) {
      state.flags |= State::kActivityText | State::kMode;
      state.activityText = text;
      state.mode = 1;
      Processor::MessageEx(Common::kEventInformation, 1, 506, text, static_cast<const Variant*>(nullptr), 0);
    }
  }
  SetProgressState(state);
}

fdisk_error_callback_reply CommitImpl::OnFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                            unsigned long long sector, unsigned int,
                                                            Common::Error error) {
  Processor::Message(Common::kEventError, error);
  const unsigned short* message = nullptr;
  const unsigned short* details = nullptr;
  switch (static_cast<int>(op)) {
    case commit_cpp::kDiskRead:
      message = TEXT_ERROR_FAILED_DISK_READ_SHORT;
      details = TEXT_ERROR_FAILED_DISK_READ;
      break;
    case commit_cpp::kDiskWrite:
      message = TEXT_ERROR_FAILED_DISK_WRITE_SHORT;
      details = TEXT_ERROR_FAILED_DISK_WRITE;
      break;
    case commit_cpp::kDiskVerify:
      message = TEXT_ERROR_FAILED_DISK_VERIFY_SHORT;
      details = TEXT_ERROR_FAILED_DISK_VERIFY;
      break;
    case commit_cpp::kDiskSync:
      message = TEXT_ERROR_FAILED_DISK_SYNC_SHORT;
      details = TEXT_ERROR_FAILED_DISK_SYNC;
      break;
    default:
      break;
  }
  const stddisk* disk = GetDiskById(diskId);
  const Variant args[] = {Variant(sector), Variant(disk ? disk->GetNumber() : 0u)};
  Params params;
  params.code = commit_cpp::kMessageCode;
  if (message) params.message = String(message);
  if (details) commit_cpp::FormatText(params.details, details, args, 2);
  params.flags = Processor::Messenger::kStyleError | Processor::Messenger::kLogged | Processor::Messenger::kButtonRetry |
                 Processor::Messenger::kButtonIgnore | Processor::Messenger::kButtonIgnoreAll |
                 Processor::Messenger::kButtonCancel;
  switch (ShowMessage(params)) {
    case Processor::Messenger::kButtonIgnore:
      return fdisk_reply_ignore;
    case Processor::Messenger::kButtonIgnoreAll:
      return fdisk_reply_ignore_all;
    case Processor::Messenger::kButtonRetry:
      return fdisk_reply_retry;
    default:
      return fdisk_reply_abort;
  }
}

void CommitImpl::OnDaError(unsigned int number, unsigned int partitionId, da_property operation,
                           Common::Error error, bool flag) {
  String partition;
  GetPartitionString(partition, partitionId);
  String resizerText;
  GetResizerErrorText(resizerText, error);
  Common::Error detail(error.GetLocation(), error.GetCode(), resizerText.ToWString().c_str());
  detail.AddSuberror(error.GetSuberror());
  const Variant args[] = {Variant(number),      Variant(partition), Variant(detail),
                          Variant(resizerText), Variant(flag),      Variant(operation == prop_check)};
  String report;
  commit_cpp::FormatText(report, TEXT_ERROR_RESIZER_ERROR_FORMAT, args, 6);
  Common::Error logged(error.GetLocation(), commit_cpp::kReportCode, report.ToWString().c_str());
  logged.AddSuberror(error);
  Processor::Message(Common::kEventError, logged);
  SetDaError(error);
  if (error.GetCode() == commit_cpp::kDynamicConvertCode && error.GetSuberror().GetCode() == commit_cpp::kNoLdmSpaceCode) {
    Params params;
    params.code = commit_cpp::kLdmMessageCode;
    params.message = commit_cpp::ErrorOwnText(error);
    params.details = commit_cpp::ErrorOwnText(error.GetSuberror());
    params.flags = Processor::Messenger::kStyleError | Processor::Messenger::kLogged | Processor::Messenger::kButtonOk;
    ShowMessage(params);
  }
}

bool CommitImpl::GetComputerErrorText(String& message, String& details, Common::Error error) const {
  if (error.Failed()) {
    message = String(TEXT_ERROR_COMPUTER_INIT_SHORT);
    details = Processor::DoErrorFormat(error);
  } else {
    message.remove();
    details.remove();
  }
  return true;
}

bool CommitImpl::ProcessComputerErrors(Common::Error error, bool closeComputer) {
  if (DaGet(prop_computer) == 0) return false;
  if (error.IsSuccess()) {
    error = Common::Error();
    if (auto* common = reinterpret_cast<Common::Error*>(DaGet(prop_computer_common_error))) {
      error = *common;
      delete common;
    }
  }
  String message;
  String details;
  if (error.Failed()) {
    static_cast<const Commit&>(*this).GetComputerErrorText(message, details, error);
  } else if (DaGet(prop_disks) == 0) {
    message = String(TEXT_ERROR_NO_DISKS);
  } else {
    const bool acceptLdm = (CurrentEngine().startupFlags() & commit_cpp::kAcceptLdmDisks) != 0;
    DaSet(prop_cur_disk, 0);
    for (;;) {
      DaSet(prop_disk_next, 0);
      if (DaGet(prop_cur_disk) == 0) break;
      const unsigned long long reason = DaGet(prop_disk_unsup);
      if (reason == 0 || (reason == commit_cpp::kLdmDiskReason && acceptLdm)) return true;
    }
    message = String(TEXT_ERROR_NO_SUP_DISKS);
  }
  if (closeComputer) DaSet(prop_close_computer, 0);
  Params params;
  params.code = commit_cpp::kMessageCode;
  if (error.GetCode() == commit_cpp::kEngineInUseCode) {
    params.message = String(TEXT_ERROR_FDISK_ALREADY_USED_TITLE);
    params.details = String(TEXT_ERROR_FDISK_ALREADY_USED_DESCRIPTION);
    params.flags = Processor::Messenger::kStyleInformation | Processor::Messenger::kButtonOk;
  } else {
    params.message = message;
    params.details = details;
    params.flags = Processor::Messenger::kStyleError | Processor::Messenger::kLogged | Processor::Messenger::kButtonOk;
  }
  ShowMessage(params);
  return false;
}

AutoRef<Commit> CreateDaCommit() { return AutoRef<Commit>(new CommitImpl()); }

}  // namespace DaProcessor
