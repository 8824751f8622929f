#include "processor/commit.h"

#include <algorithm>

namespace Processor {

// --- CommitImpl ----------------------------------------------------------------

const MetaClass* CommitImpl::GetInterfaceClass() const {
  return InterfaceMetaClass<Commit>::GetInstance();
}

InterfaceResult CommitImpl::_QueryInterface(unsigned long id) const {
  return QueryInterfaces<Commit>(this, id);
}

void CommitImpl::Cancel() {
  m_canceled.store(true, std::memory_order_release);
  // Handlers are told outside the lock: Cancel comes from another thread
  // while the committing thread may be inside a handler under the lock.
  for (const AutoRef<ProgressHandler>& handler : GetProgressHandlers()) handler->OnCanceled();
}

void CommitImpl::AppendHandler(ProgressHandler* handler) { AddProgressHandler(handler); }

void CommitImpl::RemoveHandler(ProgressHandler* handler) { RemoveProgressHandler(handler); }

bool CommitImpl::IsCanceled() const { return m_canceled.load(std::memory_order_acquire); }

// --- CommitDelegator -------------------------------------------------------------

const MetaClass* CommitDelegator::GetInterfaceClass() const {
  return InterfaceMetaClass<Commit>::GetInstance();
}

InterfaceResult CommitDelegator::_QueryInterface(unsigned long id) const {
  return QueryInterfaces<Commit>(this, id);
}

void CommitDelegator::OnStateChanged(const _tagProgressState& state) {
  if (m_commit) m_commit->OnStateChanged(state);
}

void CommitDelegator::OnCanceled() {
  if (m_commit) m_commit->OnCanceled();
}

void CommitDelegator::GetProgressState(_tagProgressState& state) {
  if (m_commit) m_commit->GetProgressState(state);
}

void CommitDelegator::SetProgressState(const _tagProgressState& state) {
  if (m_commit) m_commit->SetProgressState(state);
}

ProgressHandler::Mode CommitDelegator::GetCurrentStateId() const {
  return m_commit ? m_commit->GetCurrentStateId() : 0;
}

AutoRef<Messenger> CommitDelegator::GetMessenger() const {
  return m_commit ? m_commit->GetMessenger() : AutoRef<Messenger>();
}

void CommitDelegator::SetMessenger(Messenger* messenger) {
  if (m_commit) m_commit->SetMessenger(messenger);
}

unsigned int CommitDelegator::ShowMessage(const Messenger::ShowMessageParams& params) {
  return m_commit ? m_commit->ShowMessage(params) : 0;
}

bool CommitDelegator::Prepare() { return m_commit ? m_commit->Prepare() : false; }

void CommitDelegator::Done() {
  if (m_commit) m_commit->Done();
}

void CommitDelegator::Cancel() {
  if (m_commit) m_commit->Cancel();
}

void CommitDelegator::AppendHandler(ProgressHandler* handler) {
  if (m_commit) m_commit->AppendHandler(handler);
}

void CommitDelegator::RemoveHandler(ProgressHandler* handler) {
  if (m_commit) m_commit->RemoveHandler(handler);
}

bool CommitDelegator::IsCanceled() const { return m_commit ? m_commit->IsCanceled() : false; }

}  // namespace Processor
