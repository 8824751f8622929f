#include "da_api/merge_split/component_progress.h"

#include <algorithm>

namespace parter_operation {

namespace component_progress_cpp { namespace {

NewComponentResizerCallback* g_currentResizerComponent = nullptr;

} }  // namespace component_progress_cpp

UpdaterIteratorObject::~UpdaterIteratorObject() { m_progress.UpdaterCall(m_position); }

std::unique_ptr<UpdaterIteratorObject> ComponentProgress::GetNewComponent(double weight) {
  SimpleComponent component;
  component.weight = weight;
  auto position = m_components.insert(m_components.end(), component);
  return std::make_unique<UpdaterIteratorObject>(*this, position);
}

void ComponentProgress::UpdaterCall(std::list<SimpleComponent>::iterator position, const SimpleComponent& value) {
  SimpleComponent& c = *position;
  const unsigned long long done = std::min(value.done, value.total);
  if (value.total == c.total) {
    if (done > c.done) {
      m_current += c.weight * m_scale * static_cast<double>(done - c.done);
      c.done = done;
    }
    return;
  }
  // A new total: the value does not move now, the remaining span is spread
  // over all outstanding work instead.
  c.done = done;
  c.total = value.total;
  unsigned long long remaining = 0;
  for (SimpleComponent& each : m_components) {
    each.done = std::min(each.done, each.total);
    remaining += each.total - each.done;
  }
  if (remaining != 0) m_scale = (1.0 - m_current) / static_cast<double>(remaining);
}

void ComponentProgress::UpdaterCall(std::list<SimpleComponent>::iterator position) {
  SimpleComponent complete;
  complete.done = position->total;
  complete.total = position->total;
  UpdaterCall(position, complete);
  m_components.erase(position);
}

unsigned int ComponentProgress::GetCurrent() const noexcept {
  const double scaled = m_current * 2147483647.0;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 2147483647.0) return GetTotal();
  return static_cast<unsigned int>(static_cast<unsigned long long>(scaled));
}

NewComponentCallback::NewComponentCallback(ComponentProgress& progress, DaResizerCallBack callback, double weight)
    : m_progress(progress), m_callback(callback), m_component(progress.GetNewComponent(weight)) {}

NewComponentCallback::~NewComponentCallback() = default;

void NewComponentCallback::Update(unsigned int current, unsigned int total, unsigned long long a,
                                  unsigned long long b) {
  SimpleComponent value;
  value.done = current;
  value.total = total;
  m_progress.UpdaterCall(m_component->Position(), value);
  const unsigned int v = m_progress.GetCurrent();
  if (m_lastReported == 0 || v > m_lastReported) {
    if (m_callback) m_callback(v, ComponentProgress::GetTotal(), a, b);
    m_lastReported = v;
  }
}

NewComponentResizerCallback::NewComponentResizerCallback(ComponentProgress& progress, DaResizerCallBack callback,
                                                         double weight)
    : NewComponentCallback(progress, callback, weight),
      m_saved(DaGetIntResizerCallBack()),
      m_savedCurrent(component_progress_cpp::g_currentResizerComponent) {
  component_progress_cpp::g_currentResizerComponent = this;
  DaSetIntResizerCallBack(&NewComponentResizerCallback::InternalResizerCallback);
}

NewComponentResizerCallback::~NewComponentResizerCallback() {
  DaSetIntResizerCallBack(m_saved);
  component_progress_cpp::g_currentResizerComponent = m_savedCurrent;
}

void NewComponentResizerCallback::InternalResizerCallback(unsigned int current, unsigned int total,
                                                          unsigned long long a, unsigned long long b) {
  if (component_progress_cpp::g_currentResizerComponent) component_progress_cpp::g_currentResizerComponent->Update(current, total, a, b);
}

}  // namespace parter_operation
