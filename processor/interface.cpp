#include "processor/interface.h"

namespace Processor {

InterfaceResult MetaClass::_QueryInterface(unsigned long id, void* object) const {
  Interface* iface = ToInterfaceUnsafe(object);
  if (!iface) return InterfaceResult();
  return iface->_QueryInterface(id);
}

InterfaceResult::InterfaceResult(const InterfaceResult& other) noexcept
    : m_ptr(other.m_ptr), m_meta(other.m_meta) {
  if (m_ptr) m_meta->Capture(m_ptr);
}

InterfaceResult& InterfaceResult::operator=(const InterfaceResult& other) noexcept {
  if (this != &other) {
    InterfaceResult copy(other);
    *this = std::move(copy);
  }
  return *this;
}

InterfaceResult& InterfaceResult::operator=(InterfaceResult&& other) noexcept {
  if (this != &other) {
    void* oldPtr = m_ptr;
    const MetaClass* oldMeta = m_meta;
    m_ptr = other.m_ptr;
    m_meta = other.m_meta;
    other.m_ptr = nullptr;
    other.m_meta = nullptr;
    if (oldPtr) oldMeta->Release(oldPtr);
  }
  return *this;
}

InterfaceResult::~InterfaceResult() {
  if (m_ptr) m_meta->Release(m_ptr);
}

Interface* InterfaceResult::GetInterface() const noexcept {
  return m_ptr ? m_meta->ToInterfaceUnsafe(m_ptr) : nullptr;
}

}  // namespace Processor
