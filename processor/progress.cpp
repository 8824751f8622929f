#include "processor/progress.h"

#include <algorithm>

namespace Processor {

ProgressCommitImpl::ProgressCommitImpl() : m_messenger(this) {}

ProgressCommitImpl::~ProgressCommitImpl() = default;

const MetaClass* ProgressCommitImpl::GetInterfaceClass() const {
  return InterfaceMetaClass<ProgressCommit>::GetInstance();
}

InterfaceResult ProgressCommitImpl::_QueryInterface(unsigned long id) const {
  return QueryInterfaces<ProgressCommit>(this, id);
}

void ProgressCommitImpl::GetProgressState(_tagProgressState& state) {
  ProtectedLock guard(*this);
  state = m_state;
}

void ProgressCommitImpl::SetProgressState(const _tagProgressState& state) {
  ProtectedLock guard(*this);
  // The lock is recursive: a handler that reports again on this thread lands
  // here and is ignored rather than recursing.
  if (m_notifying) return;
  m_state.Merge(state);
  m_notifying = true;
  try {
    const std::vector<AutoRef<ProgressHandler>> handlers = m_handlers;
    for (const AutoRef<ProgressHandler>& handler : handlers) handler->OnStateChanged(m_state);
    OnStateChanged(m_state);
  } catch (...) {
    m_notifying = false;
    throw;
  }
  m_notifying = false;
}

ProgressHandler::Mode ProgressCommitImpl::GetCurrentStateId() const {
  ProtectedLock guard(*this);
  return (m_state.flags & _tagProgressState::kMode) ? m_state.mode : 0;
}

AutoRef<Messenger> ProgressCommitImpl::GetMessenger() const {
  return m_messenger._MemberRefToAutoRef();
}

void ProgressCommitImpl::SetMessenger(Messenger* messenger) {
  ProtectedLock guard(*this);
  m_messenger._Reset(messenger);
}

unsigned int ProgressCommitImpl::ShowMessage(const Messenger::ShowMessageParams& params) {
  // Asked outside the lock: the user may take a long time to answer while
  // other threads go on reporting progress.
  AutoRef<Messenger> messenger = GetMessenger();
  return messenger ? messenger->ShowMessage(params) : 0;
}

void ProgressCommitImpl::OnStateChanged(const _tagProgressState&) {}

void ProgressCommitImpl::AddProgressHandler(ProgressHandler* handler) {
  if (!handler) return;
  ProtectedLock guard(*this);
  m_handlers.emplace_back(handler);
}

void ProgressCommitImpl::RemoveProgressHandler(ProgressHandler* handler) {
  ProtectedLock guard(*this);
  auto it = std::find_if(m_handlers.begin(), m_handlers.end(),
                         [handler](const AutoRef<ProgressHandler>& h) { return h.get() == handler; });
  if (it != m_handlers.end()) m_handlers.erase(it);
}

std::vector<AutoRef<ProgressHandler>> ProgressCommitImpl::GetProgressHandlers() const {
  ProtectedLock guard(*this);
  return m_handlers;
}

}  // namespace Processor
