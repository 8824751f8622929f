#include "processor/progress.h"

#include <algorithm>
#include <cstring>

namespace Processor {

// --- _tagProgressState ---------------------------------------------------------

using ProgressState = ProgressHandler::_tagProgressState;

ProgressState::_tagProgressState() = default;

ProgressState::_tagProgressState(const _tagProgressState& other)
    : flags(other.flags),
      overallTotal(other.overallTotal),
      overallDone(other.overallDone),
      stepTotal(other.stepTotal),
      stepDone(other.stepDone),
      operationText(other.operationText),
      activityText(other.activityText),
      boolean(other.boolean),
      state(other.state),
      mode(other.mode),
      text3(other.text3),
      text4(other.text4),
      value(other.value),
      value64(other.value64) {
  m_xmlData.reserve(other.m_xmlData.size());
  for (const auto& item : other.m_xmlData)
    m_xmlData.push_back(std::make_unique<xml_parser::tag>(*item));
}

ProgressState::_tagProgressState(_tagProgressState&& other) noexcept = default;

ProgressState& ProgressState::operator=(const _tagProgressState& other) {
  if (this != &other) {
    _tagProgressState copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ProgressState& ProgressState::operator=(_tagProgressState&& other) noexcept = default;

ProgressState::~_tagProgressState() = default;

void ProgressState::ReplaceXmlData(xml_parser::tag* tag) {
  if (!tag) return;
  std::unique_ptr<xml_parser::tag> owned(tag);
  flags |= kXmlData;
  for (auto& item : m_xmlData) {
    if (item->getName() == owned->getName()) {
      item = std::move(owned);
      return;
    }
  }
  m_xmlData.push_back(std::move(owned));
}

const xml_parser::tag* ProgressState::FindXmlData(const char* name) const {
  if (!name) return nullptr;
  for (const auto& item : m_xmlData) {
    if (item->getName() == name) return item.get();
  }
  return nullptr;
}

const xml_parser::tag* ProgressState::GetXmlData(std::size_t index) const noexcept {
  return index < m_xmlData.size() ? m_xmlData[index].get() : nullptr;
}

void ProgressState::Merge(const _tagProgressState& from) {
  const unsigned int f = from.flags;
  if (f & kOverallTotal) overallTotal = from.overallTotal;
  if (f & kOverallDone) overallDone = from.overallDone;
  if (f & kStepTotal) stepTotal = from.stepTotal;
  if (f & kStepDone) stepDone = from.stepDone;
  if (f & kOperationText) operationText = from.operationText;
  if (f & kActivityText) activityText = from.activityText;
  if (f & kBoolean) boolean = from.boolean;
  if (f & kState) state = from.state;
  if (f & kMode) mode = from.mode;
  if (f & kText3) text3 = from.text3;
  if (f & kText4) text4 = from.text4;
  if (f & kValue) value = from.value;
  if (f & kValue64) value64 = from.value64;
  if (f & kXmlData) {
    for (const auto& item : from.m_xmlData) ReplaceXmlData(new xml_parser::tag(*item));
  }
  flags |= f;
}

void SetULongLongToState(ProgressHandler::_tagProgressState& state, const char* key,
                         unsigned long long value) {
  if (!key) return;
  auto item = std::make_unique<xml_parser::tag>(std::string(key));
  item->setULongLong("value", value);
  state.ReplaceXmlData(item.release());
}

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
