#include "processor/diskadm/holder.h"

#include <memory>

#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"

namespace DaProcessor {

const Processor::MetaClass* HolderImpl::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Holder>::GetInstance();
}

Processor::InterfaceResult HolderImpl::_QueryInterface(unsigned long id) const {
  // Initialising caches values only; the object stays the same one to its
  // callers, so the query is const to them.
  Processor::InterfaceResult answer = const_cast<HolderImpl*>(this)->_QueryInterfaceUnconst(id);
  if (answer) return answer;
  return _QueryPlain(id);
}

Processor::InterfaceResult HolderImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<Holder>(static_cast<const Holder*>(this), id);
}

Processor::InterfaceResult HolderImpl::_QueryInterfaceUnconst(unsigned long id) {
  switch (id) {
    case Processor::IconInterface::InterfaceId:
      Init();
      return ViewOf<Processor::IconInterface>(this);
    case Processor::BrowserItem::InterfaceId:
      return ViewOf<Processor::BrowserItem>(this);
    case BrowserItem::InterfaceId:
      return ViewOf<BrowserItem>(this);
    case Holder::InterfaceId:
      Init();
      return ViewOf<Holder>(this);
    case Processor::ColorInterface::InterfaceId:
      Init();
      return ViewOf<Processor::ColorInterface>(this);
    case Processor::TextInterface::InterfaceId:
      Init();
      return ViewOf<Processor::TextInterface>(this);
    case Processor::CompareTree::InterfaceId:
      return ViewOf<Processor::CompareTree>(this);
    case Processor::Compare::InterfaceId:
      return ViewOf<Processor::Compare>(this);
    default:
      return {};
  }
}

void HolderImpl::Init() {
  if (m_flags & kInitialised) return;
  const CurrentSection section;
  MakeCurrent();
  _Init();
  m_flags |= kInitialised;
}

void HolderImpl::_Init() {
  m_computerOs = static_cast<long long>(DaGet(prop_computer_os));
  // The engine hands its textual id over to the reader.
  const std::unique_ptr<unsigned short[]> strid(reinterpret_cast<unsigned short*>(DaGet(prop_strid)));
  m_strid = strid ? Processor::String(strid.get()) : Processor::String();
}

bool HolderImpl::GetPath(Processor::String& path) const {
  if (m_strid.isEmpty()) return false;
  path = m_strid;
  return true;
}

bool HolderImpl::BelongsToTypeSet(const ItemTypes::TypeSet& types) const {
  return types.count(GetItemType()) != 0;
}

}  // namespace DaProcessor
