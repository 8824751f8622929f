#include "processor/diskadm/callbacks.h"

#include <atomic>
#include <type_traits>
#include <utility>

#include "common/env.h"
#include "processor/diskadm/user_operation.h"
#include "processor/serializer.h"

namespace DaProcessor {

using Processor::AutoRef;

namespace callbacks_cpp { namespace {

// Static state of the controller: created when the library is loaded.
Common::StaticMutex g_mutex;
std::list<AutoRef<CallbackHandler>> g_handlers;
CallbackController::Saved g_saved;
std::atomic<bool> g_everCreated{false};

// The top handler; the mutex is held only to read it.
AutoRef<CallbackHandler> TopHandler() {
  Common::ScopedLock<Common::StaticMutex> guard(g_mutex);
  return g_handlers.empty() ? AutoRef<CallbackHandler>() : g_handlers.front();
}

// One engine event: the top handler answers it, through its serializer when
// it has one and the row allows it; without a handler `fallback` stands.
template <class Method, class... Args>
auto Dispatch(bool serialize, Method method, std::invoke_result_t<Method, CallbackHandler*, Args&...> fallback,
              Args... args) -> decltype(fallback) {
  using R = decltype(fallback);
  const AutoRef<CallbackHandler> top = TopHandler();
  if (!top) return fallback;
  if (serialize) {
    if (const AutoRef<Processor::Serializer> serializer = top.QueryInterface<Processor::Serializer>()) {
      Processor::Functional::MethodCallingWrapper<CallbackHandler, Method, Args...> call(top.get(), method, args...);
      call.ExecuteOn(*serializer);
      if constexpr (std::is_void_v<R>)
        return;
      else
        return call.GetResult();
    }
  }
  return (top.get()->*method)(args...);
}

// The same for events without an answer.
template <class Method, class... Args>
void Notify(Method method, Args... args) {
  const AutoRef<CallbackHandler> top = TopHandler();
  if (!top) return;
  if (const AutoRef<Processor::Serializer> serializer = top.QueryInterface<Processor::Serializer>()) {
    Processor::Functional::MethodCallingWrapper<CallbackHandler, Method, Args...> call(top.get(), method, args...);
    call.ExecuteOn(*serializer);
    return;
  }
  (top.get()->*method)(args...);
}

} }  // namespace callbacks_cpp

// --- CallbackDelegator -------------------------------------------------------

CallbackDelegator::CallbackDelegator(Callback* inner) : m_handler(inner, this) {}

CallbackDelegator::~CallbackDelegator() = default;

const Processor::MetaClass* CallbackDelegator::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Callback>::GetInstance();
}

Processor::InterfaceResult CallbackDelegator::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Callback>(this, id);
}

void CallbackDelegator::Attach() {
  const AutoRef<CallbackController> controller = GetCallbackController(true);
  if (!controller) return;
  Common::ScopedLock<Common::StaticMutex> guard(CallbackController::GetMutex());
  controller->Attach(this);
}

void CallbackDelegator::Detach() {
  if (const AutoRef<CallbackController> controller = GetCallbackController(true)) controller->Detach(this);
}

bool CallbackDelegator::IsAttached() {
  const AutoRef<CallbackController> controller = GetCallbackController(false);
  return controller && controller->IsAttached(this);
}

void CallbackDelegator::SetCallbackHandler(CallbackHandler* handler) { m_handler = handler; }

AutoRef<CallbackHandler> CallbackDelegator::GetCallbackHandler() const { return m_handler._MemberRefToAutoRef(); }

void CallbackDelegator::OnRebootStarting() {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) h->OnRebootStarting();
}

bool CallbackDelegator::GetFdiskLockCanReboot() {
  const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef();
  return h ? h->GetFdiskLockCanReboot() : false;
}

bool CallbackDelegator::OnReboot() {
  const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef();
  return h ? h->OnReboot() : true;
}

fdisk_error_callback_reply CallbackDelegator::OnFdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                                   unsigned long long sector, unsigned int count,
                                                                   Common::Error error) {
  const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef();
  return h ? h->OnFdiskErrorCallBack(diskId, op, sector, count, error) : fdisk_reply_abort;
}

fdisk_error_callback_reply CallbackDelegator::OnFdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                                       const unsigned short* openFiles,
                                                                       Common::Error error) {
  const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef();
  return h ? h->OnFdiskLockErrorCallBack(volumeId, flags, openFiles, error) : fdisk_reply_abort;
}

void CallbackDelegator::OnFdiskLockProgressCallBack(unsigned int partitionId, unsigned int done, unsigned int total,
                                                    unsigned int starting) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef())
    h->OnFdiskLockProgressCallBack(partitionId, done, total, starting);
}

void CallbackDelegator::OnFdiskRefreshCallBack() {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) h->OnFdiskRefreshCallBack();
}

fdisk_error_callback_reply CallbackDelegator::OnFdiskDiskLockErrorCallBack(unsigned int diskId,
                                                                           const unsigned short* owner,
                                                                           Common::Error error) {
  const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef();
  return h ? h->OnFdiskDiskLockErrorCallBack(diskId, owner, error) : fdisk_reply_abort;
}

const unsigned short* CallbackDelegator::OnFdiskGetLockOwnerCallBack(bool* mustFree) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) return h->OnFdiskGetLockOwnerCallBack(mustFree);
  return LoadStringResource("product_name");
}

void CallbackDelegator::OnFdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) h->OnFdiskSnapshotCallBack(id, volume, start);
}

void CallbackDelegator::OnDaCheck(unsigned int partitionId, bool flag, unsigned int done, unsigned int total) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) h->OnDaCheck(partitionId, flag, done, total);
}

void CallbackDelegator::OnDaCommit(da_property operation) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) h->OnDaCommit(operation);
}

void CallbackDelegator::OnDaError(unsigned int number, unsigned int partitionId, da_property operation,
                                  Common::Error error, bool flag) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef())
    h->OnDaError(number, partitionId, operation, error, flag);
}

void CallbackDelegator::OnDaResizerProgress(unsigned int done, unsigned int total, unsigned long long bytesProcessed,
                                            unsigned long long bytesSaved) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef())
    h->OnDaResizerProgress(done, total, bytesProcessed, bytesSaved);
}

bool CallbackDelegator::OnDaUserPropertyCommit(unsigned int ordinal, unsigned long long current,
                                               unsigned long long* id) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef())
    return h->OnDaUserPropertyCommit(ordinal, current, id);
  if (!id) return false;
  const auto it = UserOperation::Find(static_cast<unsigned int>(*id));
  return it != UserOperation::List().end() && (*it)->Commit();
}

void CallbackDelegator::OnDaUserPropertyDelete(unsigned int engineId) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef()) return h->OnDaUserPropertyDelete(engineId);
  delete UserOperation::FindByDaId(engineId);
}

void CallbackDelegator::OnDaUserPropertyProgress(unsigned int ordinal, unsigned long long* first,
                                                 unsigned long long* second, unsigned long long* id,
                                                 unsigned long long* value) {
  if (const AutoRef<CallbackHandler> h = m_handler._MemberRefToAutoRef())
    return h->OnDaUserPropertyProgress(ordinal, first, second, id, value);
  if (!id || !value) return;
  const auto it = UserOperation::Find(static_cast<unsigned int>(*id));
  if (it != UserOperation::List().end()) *value = (*it)->GetProgressValue();
}

// --- CallbackController ------------------------------------------------------

CallbackController::~CallbackController() { _RestoreCallbackBefore(); }

Common::StaticMutex& CallbackController::GetMutex() { return callbacks_cpp::g_mutex; }

CallbackController::Saved CallbackController::GetSaved() {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  return callbacks_cpp::g_saved;
}

void CallbackController::Attach(CallbackHandler* handler) {
  if (!handler) return;
  AutoRef<CallbackHandler> moved;
  {
    Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
    if (callbacks_cpp::g_handlers.empty()) Attach();
    bool listed = false;
    for (auto it = callbacks_cpp::g_handlers.begin(); it != callbacks_cpp::g_handlers.end(); ++it) {
      if (it->get() == handler) {
        moved = std::move(*it);
        callbacks_cpp::g_handlers.erase(it);
        listed = true;
        break;
      }
    }
    // A handler moved to the top keeps its one reference to the controller.
    if (!listed) AddRef();
    callbacks_cpp::g_handlers.push_front(AutoRef<CallbackHandler>(handler));
  }
}

void CallbackController::Detach(CallbackHandler* handler) {
  // Whatever goes is released outside the mutex: a handler's or the
  // controller's destructor may come back here.
  AutoRef<CallbackHandler> removed;
  bool found = false;
  {
    Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
    for (auto it = callbacks_cpp::g_handlers.begin(); it != callbacks_cpp::g_handlers.end(); ++it) {
      if (it->get() == handler) {
        removed = std::move(*it);
        callbacks_cpp::g_handlers.erase(it);
        found = true;
        break;
      }
    }
    if (callbacks_cpp::g_handlers.empty()) Detach();
  }
  removed.Reset();
  if (found) Release();
}

void CallbackController::Attach() {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  _SaveCallbackBefore();
  SetFdiskErrorCallBack(&FdiskErrorCallBack);
  SetLockErrorCallBack(&FdiskLockErrorCallBack);
  SetLockProgressCallBack(&FdiskLockProgressCallBack);
  SetRefreshNotifyCallBack(&FdiskRefreshCallBack);
  SetDiskLockErrorCallBack(&FdiskDiskLockErrorCallBack);
  SetGetLockOwnerCallBack(&FdiskGetLockOwnerCallBack);
  SetSnapshotCallBack(&FdiskSnapshotCallBack);
  DaSetCheckCallBack(&DaCallCheckCallBack);
  DaSetCommitCallBack(&DaCallCommitCallBack);
  DaSetErrorCallBack(&DaCallErrorCallBack);
  DaSetResizerCallBack(&DaCallResizerCallBack);
  DaSetUserCommitCallBack(&DaCallUserCommitCallBack);
  DaSetUserDeleteCallBack(&DaCallUserDeleteCallBack);
  DaSetUserProgressCallBack(&DaCallUserProgressCallBack);
}

void CallbackController::Detach() { _RestoreCallbackBefore(); }

void CallbackController::_SaveCallbackBefore() {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  callbacks_cpp::g_saved.fdiskError = GetFdiskErrorCallBack();
  callbacks_cpp::g_saved.lockError = GetLockErrorCallBack();
  callbacks_cpp::g_saved.lockProgress = GetLockProgressCallBack();
  callbacks_cpp::g_saved.refresh = GetRefreshNotifyCallBack();
  callbacks_cpp::g_saved.diskLockError = GetDiskLockErrorCallBack();
  callbacks_cpp::g_saved.lockOwner = GetGetLockOwnerCallBack();
  callbacks_cpp::g_saved.snapshot = GetSnapshotCallBack();
  callbacks_cpp::g_saved.check = DaGetCheckCallBack();
  callbacks_cpp::g_saved.commit = DaGetCommitCallBack();
  callbacks_cpp::g_saved.error = DaGetErrorCallBack();
  callbacks_cpp::g_saved.resizer = DaGetResizerCallBack();
  callbacks_cpp::g_saved.userCommit = DaGetUserCommitCallBack();
  callbacks_cpp::g_saved.userDelete = DaGetUserDeleteCallBack();
  callbacks_cpp::g_saved.userProgress = DaGetUserProgressCallBack();
}

void CallbackController::_RestoreCallbackBefore() {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  SetFdiskErrorCallBack(callbacks_cpp::g_saved.fdiskError);
  SetLockErrorCallBack(callbacks_cpp::g_saved.lockError);
  SetLockProgressCallBack(callbacks_cpp::g_saved.lockProgress);
  SetRefreshNotifyCallBack(callbacks_cpp::g_saved.refresh);
  SetDiskLockErrorCallBack(callbacks_cpp::g_saved.diskLockError);
  SetGetLockOwnerCallBack(callbacks_cpp::g_saved.lockOwner);
  SetSnapshotCallBack(callbacks_cpp::g_saved.snapshot);
  DaSetCheckCallBack(callbacks_cpp::g_saved.check);
  DaSetCommitCallBack(callbacks_cpp::g_saved.commit);
  DaSetErrorCallBack(callbacks_cpp::g_saved.error);
  DaSetResizerCallBack(callbacks_cpp::g_saved.resizer);
  DaSetUserCommitCallBack(callbacks_cpp::g_saved.userCommit);
  DaSetUserDeleteCallBack(callbacks_cpp::g_saved.userDelete);
  DaSetUserProgressCallBack(callbacks_cpp::g_saved.userProgress);
}

AutoRef<CallbackHandler> CallbackController::_GetHandler() { return callbacks_cpp::TopHandler(); }

AutoRef<CallbackHandler> CallbackController::Top() const { return _GetHandler(); }

bool CallbackController::IsAttached(const CallbackHandler* handler) const {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  for (const AutoRef<CallbackHandler>& h : callbacks_cpp::g_handlers)
    if (h.get() == handler) return true;
  return false;
}

bool CallbackController::IsEmpty() const {
  Common::ScopedLock<Common::StaticMutex> guard(callbacks_cpp::g_mutex);
  return callbacks_cpp::g_handlers.empty();
}

fdisk_error_callback_reply CallbackController::FdiskErrorCallBack(unsigned int diskId, Fdisk::DiskOp op,
                                                                  unsigned long long sector, unsigned int count,
                                                                  Common::Error error) {
  return callbacks_cpp::Dispatch(true, &CallbackHandler::OnFdiskErrorCallBack, fdisk_reply_abort, diskId, op, sector, count,
                  std::move(error));
}

fdisk_error_callback_reply CallbackController::FdiskLockErrorCallBack(unsigned int volumeId, unsigned int flags,
                                                                      const unsigned short* openFiles,
                                                                      Common::Error error) {
  return callbacks_cpp::Dispatch(true, &CallbackHandler::OnFdiskLockErrorCallBack, fdisk_reply_abort, volumeId, flags, openFiles,
                  std::move(error));
}

void CallbackController::FdiskLockProgressCallBack(unsigned int volume, unsigned int done, unsigned int total,
                                                   unsigned int starting) {
  callbacks_cpp::Notify(&CallbackHandler::OnFdiskLockProgressCallBack, volume, done, total, starting);
}

void CallbackController::FdiskRefreshCallBack() { callbacks_cpp::Notify(&CallbackHandler::OnFdiskRefreshCallBack); }

fdisk_error_callback_reply CallbackController::FdiskDiskLockErrorCallBack(unsigned int diskId,
                                                                          const unsigned short* owner,
                                                                          Common::Error error) {
  return callbacks_cpp::Dispatch(true, &CallbackHandler::OnFdiskDiskLockErrorCallBack, fdisk_reply_abort, diskId, owner,
                  std::move(error));
}

const unsigned short* CallbackController::FdiskGetLockOwnerCallBack(bool& mustFree) {
  mustFree = false;
  return callbacks_cpp::Dispatch(true, &CallbackHandler::OnFdiskGetLockOwnerCallBack, static_cast<const unsigned short*>(nullptr),
                  &mustFree);
}

void CallbackController::FdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) {
  callbacks_cpp::Notify(&CallbackHandler::OnFdiskSnapshotCallBack, id, volume, start);
}

void CallbackController::DaCallCheckCallBack(unsigned int id, bool flag, unsigned int done, unsigned int total) {
  callbacks_cpp::Notify(&CallbackHandler::OnDaCheck, id, flag, done, total);
}

void CallbackController::DaCallCommitCallBack(da_property operation) {
  callbacks_cpp::Notify(&CallbackHandler::OnDaCommit, operation);
}

void CallbackController::DaCallErrorCallBack(unsigned int number, unsigned int id, da_property operation,
                                             const Common::Error& error, bool flag) {
  callbacks_cpp::Notify(&CallbackHandler::OnDaError, number, id, operation, Common::Error(error), flag);
}

void CallbackController::DaCallResizerCallBack(unsigned int done, unsigned int total,
                                               unsigned long long bytesProcessed, unsigned long long bytesSaved) {
  callbacks_cpp::Notify(&CallbackHandler::OnDaResizerProgress, done, total, bytesProcessed, bytesSaved);
}

bool CallbackController::DaCallUserCommitCallBack(unsigned int ordinal, unsigned long long current,
                                                  unsigned long long& id) {
  return callbacks_cpp::Dispatch(false, &CallbackHandler::OnDaUserPropertyCommit, false, ordinal, current, &id);
}

void CallbackController::DaCallUserDeleteCallBack(unsigned int engineId) {
  if (const AutoRef<CallbackHandler> top = callbacks_cpp::TopHandler()) top->OnDaUserPropertyDelete(engineId);
}

void CallbackController::DaCallUserProgressCallBack(unsigned int ordinal, unsigned long long& first,
                                                    unsigned long long& second, unsigned long long& id,
                                                    unsigned long long& value) {
  callbacks_cpp::Notify(&CallbackHandler::OnDaUserPropertyProgress, ordinal, &first, &second, &id, &value);
}

AutoRef<CallbackController> GetCallbackController(bool create) {
  if (create) callbacks_cpp::g_everCreated.store(true, std::memory_order_release);
  if (!callbacks_cpp::g_everCreated.load(std::memory_order_acquire)) return AutoRef<CallbackController>();
  return CallbackController::GetInstance();
}

}  // namespace DaProcessor
