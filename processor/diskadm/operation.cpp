#include "processor/diskadm/operation.h"

#include <memory>
#include <mutex>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/reboot.h"
#include "processor/error.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace DaProcessor {

using Processor::AutoRef;
using Processor::String;
using Processor::Variant;
using State = Processor::ProgressHandler::_tagProgressState;

// The startup flag of an engine that did not load the local computer.
constexpr unsigned int kStartedWithoutLocal = 0x200;

namespace operation_cpp { namespace {

// The engine keeps one cancel flag for the process, and the host runs many
// operations in it. The flag carries the cancel of the operation that raised
// it until that operation is done: another operation's preparation must not
// clear it (the cancelled commit would run on), and another operation must
// not read it as its own cancel. A flag no operation raised (the engine's
// own) belongs to whoever is in the engine.
std::mutex g_cancelMutex;
// An operation, kOutside (a caller that is no operation raised it: the
// host's disk call) or null (nobody did: the engine's own).
const void* g_cancelOwner = nullptr;
// Callers that are no operation now in the engine.
unsigned int g_outsideCalls = 0;
const char kOutsideOwner = 0;
const void* const kOutside = &kOutsideOwner;

const void* CancelOwner() {
  const std::lock_guard<std::mutex> lock(g_cancelMutex);
  return g_cancelOwner;
}

// `operation` is done: its cancel ends with it.
void ReleaseCancel(const OperationImpl* operation) {
  const std::lock_guard<std::mutex> lock(g_cancelMutex);
  if (g_cancelOwner != operation) return;
  g_cancelOwner = nullptr;
  DaSet(prop_cancel_flag, 0);
}

} }  // namespace operation_cpp

void MarkEngineCancelOutside() {
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  if (operation_cpp::g_cancelOwner == nullptr) operation_cpp::g_cancelOwner = operation_cpp::kOutside;
}

void ReleaseEngineCancelOutside() {
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  if (operation_cpp::g_cancelOwner == operation_cpp::kOutside) operation_cpp::g_cancelOwner = nullptr;
}

void EnterEngineCallOutside() {
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  ++operation_cpp::g_outsideCalls;
}

void LeaveEngineCallOutside() {
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  if (operation_cpp::g_outsideCalls != 0) --operation_cpp::g_outsideCalls;
}

void RaiseEngineCancelOfOperation() {
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  if (operation_cpp::g_outsideCalls == 0) DaSet(prop_cancel_flag, 1);
}

// Relays the commit's progress to the caller's handler on the scale of the
// operation's duration. A cancel of the commit is not passed on: the caller
// canceled, or hears of it through the result.
class OperationProgress : public Processor::InterfaceImpl<OperationProgress, Processor::ProgressHandler> {
 public:
  OperationProgress(Processor::ProgressHandler* target, unsigned int duration)
      : m_target(target, this), m_duration(duration) {}
  ~OperationProgress() override = default;

  void OnStateChanged(const State& state) override {
    const AutoRef<Processor::ProgressHandler> target = m_target._MemberRefToAutoRef();
    if (!target) return;
    State out;
    if (state.flags & State::kStepTotal) {
      m_stepTotal = state.stepTotal;
      out.stepTotal = state.stepTotal;
      out.flags |= State::kStepTotal;
    }
    if (state.flags & State::kOverallTotal) m_overallTotal = state.overallTotal;
    if ((state.flags & State::kOverallDone) && m_overallTotal != 0) {
      out.overallDone = static_cast<unsigned int>(static_cast<double>(state.overallDone) * m_duration /
                                                  static_cast<double>(m_overallTotal));
      out.flags |= State::kOverallDone;
    }
    if ((state.flags & State::kStepDone) && (state.stepDone == 0 || m_stepTotal != 0)) {
      out.stepDone = state.stepDone;
      out.flags |= State::kStepDone;
    }
    // The texts, the stage and the named values go on as they are, the
    // XML items by a merge of a record that holds only them.
    State texts(state);
    texts.flags &= State::kOperationText | State::kActivityText | State::kMode | State::kXmlData;
    out.Merge(texts);
    if (out.flags != 0) target->OnStateChanged(out);
  }

 private:
  Processor::MemberRef<Processor::ProgressHandler, 7> m_target;
  unsigned int m_stepTotal = 0;
  unsigned int m_duration;
  unsigned int m_overallTotal = 0;
};

// The top engine handler while an operation prepares: a lock failure is
// deferred to a restart only when the operation may restart the machine;
// otherwise the preparation fails with the lock error.
class OperationCallback : public CallbackDelegator {
 public:
  explicit OperationCallback(Operation* operation) : m_operation(operation) {}
  ~OperationCallback() override { m_operation.Reset(); }

  fdisk_error_callback_reply OnFdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                      const unsigned short* openFiles, Common::Error error) override {
    if (m_operation && m_operation->CanAutopart() && m_operation->IsRebootEnabled()) return fdisk_reply_defer;
    return CallbackDelegator::OnFdiskLockErrorCallBack(volumeId, flags, openFiles, error);
  }

 private:
  AutoRef<Operation> m_operation;
};

// --- the batch ---------------------------------------------------------------

bool DaNativeBatchImpl::SelectBatchFromDaAPI() {
  m_batch.clear();
  return CurrentEngine().saveOps(m_batch, false, static_cast<unsigned int>(_GetComputer())) == 0;
}

void DaNativeBatchImpl::SelectDaBatch(const std::string& text) { m_batch = text; }

bool DaNativeBatchImpl::GetDaBatch(std::string& text) const {
  if (m_batch.empty() && CurrentEngine().saveOps(m_batch, false, static_cast<unsigned int>(_GetComputer())) != 0) {
    m_batch.clear();
    text.clear();
    return false;
  }
  text = m_batch;
  return true;
}

bool DaNativeBatchImpl::_Commit() {
  CurrentEngine().commit();
  return true;
}

bool DaNativeBatchImpl::_Prepare(Commit*) {
  if (m_batch.empty()) return true;
  Common::Error engineError;
  const unsigned int code = CurrentEngine().loadOps(m_batch.c_str(), engineError, nullptr);
  if (code == 0) return true;
  String codeText;
  GetDaLoadOpsErrorText(codeText, code);
  String engineText;
  if (engineError.Failed()) GetResizerErrorText(engineText, engineError);
  const Variant args[] = {Variant(code), Variant(codeText), Variant(engineError.Failed()),
                          Variant(engineError.GetCode()), Variant(engineText)};
  String message = Processor::FormatMessageText(String(TEXT_ERROR_UNABLE_TO_PREPARE_DA_BATCH), args, 5);
  Common::Error error(COMMON_LOCATION, kUnablePrepareBatchCode, message.GetTerminatedBuffer());
  error.AddSuberror(engineError);
  Processor::Message(Common::kEventError, error);
  return false;
}

int GetDaLoadOpsErrorText(String& text, unsigned int code) {
  const unsigned short* found = nullptr;
  switch (code) {
    case 1: found = TEXT_DSL_NO_COMPUTER; break;
    case 2: found = TEXT_DSL_MULTIPLE_COMPUTERS; break;
    case 3: found = TEXT_DSL_CONSISTENCY; break;
    case 5: found = TEXT_DSL_NULL_FILE_PTR; break;
    case 6: found = TEXT_DSL_VERSION_ERROR; break;
    case 7: found = TEXT_DSL_NO_DISK; break;
    case 8: found = TEXT_DSL_NO_PARTITION; break;
    case 9: found = TEXT_DSL_UNEXPECTED_EOF; break;
    case 10: found = TEXT_DSL_CHECK_ERROR; break;
    case 11: found = TEXT_DSL_SCRIPT_CORRUPT; break;
    case 12: found = TEXT_DSL_NO_LOCK; break;
    default: return 0;
  }
  text = String(found);
  return text.length();
}

// --- the operation -----------------------------------------------------------

OperationImpl::OperationImpl() : m_commit(this), m_progressHandler(this) {}

OperationImpl::~OperationImpl() {
  // Gone without Done: the flag it raised is left to the next preparation,
  // which clears it, since the engine may be gone by now.
  const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
  if (operation_cpp::g_cancelOwner == this) operation_cpp::g_cancelOwner = nullptr;
}

const Processor::MetaClass* OperationImpl::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<DaNativeBatch>::GetInstance();
}

Processor::InterfaceResult OperationImpl::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<DaNativeBatch, Operation, Processor::BatchDummyInterface>(this, id);
}

bool OperationImpl::StartComputer() {
  const Engine& engine = CurrentEngine();
  if (!engine.isStarted()) engine.startup(GetDaStartupFlags());
  if (m_computer != 0) {
    DaSet(prop_computer, m_computer);
  } else {
    DaSet(prop_computer_local, 0);
    if (DaGet(prop_computer) == 0 && (engine.startupFlags() & kStartedWithoutLocal) != 0) DaSet(prop_open_local, 0);
  }
  return !IsCanceled();
}

bool OperationImpl::StartComputerOfBatch(const Processor::Batch* batch) {
  Processor::String strid;
  if (batch && batch->GetParameterText("batch_param_da_computer", strid) && !strid.isEmpty()) {
    Processor::String text(strid);
    DaSet(prop_strid, reinterpret_cast<unsigned long long>(text.getTerminatedBuffer()));
    SetComputer(DaGet(prop_computer));
  }
  return OperationImpl::StartComputer();
}

bool OperationImpl::Prepare(Processor::Progress* progress) {
  m_savedSummary.remove();
  m_canceled = false;
  m_prepared = true;
  // The engine's cancel flag outlives the operation that raised it: left
  // set, every later operation of the process would stop as cancelled. One
  // another operation raised and that is not done yet stays.
  {
    const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
    if (operation_cpp::g_cancelOwner == nullptr || operation_cpp::g_cancelOwner == this) {
      operation_cpp::g_cancelOwner = nullptr;
      DaSet(prop_cancel_flag, 0);
    }
  }
  const AutoRef<Processor::ProgressCommit> progressCommit =
      progress ? Processor::InterfaceCast<Processor::ProgressCommit>(progress) : AutoRef<Processor::ProgressCommit>();
  const AutoRef<OperationProgress> relay(new OperationProgress(progressCommit.get(), GetDuration()));
  m_commit = CreateDaCommit();
  const AutoRef<Commit> commit = m_commit._MemberRefToAutoRef();
  if (!commit) Processor::RaiseNullReferenceException();
  commit->Attach();
  commit->AppendHandler(relay.get());
  commit->SetCallbackHandler(
      progress ? Processor::InterfaceCast<CallbackHandler>(progress).get() : static_cast<CallbackHandler*>(nullptr));
  if (progressCommit) commit->SetMessenger(progressCommit->GetMessenger().get());
  m_progressHandler = relay.get();
  bool ok = false;
  try {
    ok = _Prepare(commit.get());
  } catch (...) {
    operation_cpp::ReleaseCancel(this);
    throw;
  }
  if (!ok) {
    commit->RemoveHandler(relay.get());
    commit->Detach();
    // No Done follows a failed preparation: a cancel that stopped it ends
    // here, or the engine's flag would stay raised with no owner once this
    // operation goes, and the operations beside it would read it as theirs.
    // This one's own cancel stays in m_canceled.
    operation_cpp::ReleaseCancel(this);
  }
  return ok;
}

bool OperationImpl::_Prepare(Commit* commit) {
  const AutoRef<OperationCallback> callback(new OperationCallback(this));
  callback->Attach();
  bool result = false;
  try {
    if (StartComputer()) result = DaNativeBatchImpl::_Prepare(commit);
  } catch (...) {
    callback->Detach();
    throw;
  }
  callback->Detach();
  return result;
}

unsigned int OperationImpl::_PrepareCommit(Commit* commit) {
  if (!commit) Processor::RaiseNullReferenceException();
  return commit->Prepare(_IsBackup());
}

Common::Error OperationImpl::Execute(Processor::Progress*) {
  const AutoRef<Commit> commit = m_commit._MemberRefToAutoRef();
  if (!commit) Processor::RaiseNullReferenceException();
  Common::Error result = Processor::MakeFailedResult(COMMON_LOCATION, TEXT_FAILED_TO_COMMIT_OPERATION);
  {
    // This commit takes the engine: a flag another operation's cancel left
    // is not this one's (that operation keeps its own cancel), and this
    // one's own cancel is the engine's from here on.
    const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
    if (m_canceled) {
      operation_cpp::g_cancelOwner = this;
      if (operation_cpp::g_outsideCalls == 0) DaSet(prop_cancel_flag, 1);
    } else if (operation_cpp::g_cancelOwner != nullptr && operation_cpp::g_cancelOwner != this) {
      DaSet(prop_cancel_flag, 0);
    }
  }
  const unsigned int prepared = _PrepareCommit(commit.get());
  if (prepared == Commit::kPrepareCanceled) {
    CurrentEngine().discard();
    return Processor::MakeCanceledResult();
  }
  if (prepared == Commit::kPrepareNeedsReboot) {
    // The queued operations can only run after a restart, which is the
    // caller's to make.
    CurrentEngine().discard();
    return Processor::MakeRebootRequiredResult();
  }
  if (prepared == Commit::kPrepareFailed) {
    CurrentEngine().discard();
    result = Processor::MakeFailedResult(COMMON_LOCATION, TEXT_FAILED_TO_PREPARE_COMMIT);
  } else {
    if (!commit->IsCanceled() && _Commit(commit.get())) result = Common::Error();
    const Common::Error engineError = commit->GetDaError();
    if (engineError.Failed()) {
      result = Processor::MakeFailedResult(COMMON_LOCATION, TEXT_FAILED_TO_COMMIT_OPERATION);
      result.AddSuberror(engineError);
    }
    commit->Done();
  }
  if (result.Failed() && commit->IsCanceled()) return Processor::MakeCanceledResult();
  const bool reboot = DaGet(prop_need_reboot_after) != 0 || DaGet(prop_need_reboot_obligatory_after) != 0;
  if (!reboot) return result;
  if (result.IsSuccess()) return Processor::MakeFinalizeRebootRequiredResult();
  // A failure stays the answer; the restart the engine still asks for
  // rides along as a field, with the same message and cause.
  const Common::ErrorFieldValue field{kRebootRequiredField, Common::ErrorFieldType::Number, 1, {}, {}};
  const Common::WString text = result.GetText();
  Common::Error failed = Common::MakeFieldError(result.GetLocation(), result.GetCode(), text,
                                                kRebootRequiredField, &field, 1);
  failed.AddSuberror(result.GetSuberror());
  return failed;
}

bool OperationImpl::_Commit(Commit* commit) {
  _Commit();
  if (commit) {
    // Nobody to ask: the commit has run, so nothing is canceled; the result
    // tells the host that a restart is needed.
    const AutoRef<Processor::Messenger> messenger = commit->GetMessenger();
    if (messenger) {
      bool declined = false;
      if (DaGet(prop_need_reboot_after) != 0) declined = !RequestReboot(messenger.get(), commit, IsRebootEnabled());
      // A declined restart stays declined: the notice of an obligatory one
      // would otherwise restart the machine of a user who said no.
      if (!declined && DaGet(prop_need_reboot_obligatory_after) != 0)
        RequestRebootObligatory(messenger.get(), commit, IsRebootEnabled());
      if (declined) Cancel();
    }
  }
  return !IsCanceled();
}

void OperationImpl::Done() {
  operation_cpp::ReleaseCancel(this);
  _Done();
  if (const AutoRef<Commit> commit = m_commit._MemberRefToAutoRef()) {
    commit->RemoveHandler(m_progressHandler._MemberRefToAutoRef().get());
    commit->Detach();
  }
}

void OperationImpl::Cancel() {
  m_canceled = true;
  {
    // A flag an outside caller raised stays that caller's: this
    // operation's own cancel is its m_canceled, and its end must not lower
    // the flag under that caller.
    const std::lock_guard<std::mutex> lock(operation_cpp::g_cancelMutex);
    if (operation_cpp::g_cancelOwner != operation_cpp::kOutside) operation_cpp::g_cancelOwner = this;
  }
  if (const AutoRef<Commit> commit = m_commit._MemberRefToAutoRef()) commit->Cancel();
  _Cancel();
}

void OperationImpl::_Cancel() { RaiseEngineCancelOfOperation(); }

bool OperationImpl::IsCanceled() const {
  if (m_canceled) return true;
  if (!m_prepared) return false;
  const void* owner = operation_cpp::CancelOwner();
  return (owner == nullptr || owner == this) && DaGet(prop_cancel_flag) == 1;
}

bool OperationImpl::Save() {
  String summary;
  GetSummaryText(summary);
  m_savedSummary = summary;
  return SelectBatchFromDaAPI();
}

bool OperationImpl::Restore() {
  m_savedSummary.remove();
  return DaNativeBatchImpl::_Prepare(m_commit._MemberRefToAutoRef().get());
}

int OperationImpl::GetSummaryText(String& text) const {
  if (IsSaved()) {
    text.append(m_savedSummary);
    return text.length();
  }
  if (!text.isEmpty()) text.append(u'\n');
  PendingOperations().Clear();
  PendingOperationList::Startup(0, _IsBackup());
  for (const PendingOperationList* item = PendingOperations().GetHead(); item; item = item->next) {
    String full;
    item->GetText(full, false);
    text.append(full);
    text.append(u'\n');
  }
  // The items served the text only. A walk appends to what it finds, so
  // left in place they would stand twice in the next commit's list, which
  // then steps through the wrong items and reports half its progress.
  PendingOperations().Clear();
  return text.length();
}

void OperationImpl::SetTotalOperationAddon(unsigned int addon) { PendingOperationList::SetTotalAddon(addon); }

unsigned int OperationImpl::GetTotalOperationNum() { return PendingOperationList::GetCount(); }

void OperationImpl::_Undo(unsigned long mark) {
  const Engine& engine = CurrentEngine();
  DaSet(prop_push, prop_tmp);
  DaSet(prop_tmp, 0);
  unsigned long long previous = engine.undoValue(false, 0);
  if (previous != mark) {
    for (;;) {
      engine.undo(false, false, 0);
      const unsigned long long current = engine.undoValue(false, 0);
      if (current == mark || current == previous) break;
      previous = current;
    }
  }
  engine.undo(false, false, 0);
  DaSet(prop_pop, prop_tmp);
  DaSet(prop_flush, 0);
}

}  // namespace DaProcessor
