#include "processor/diskadm/computer.h"

#include "common/text_table.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/engine.h"

namespace DaProcessor {

bool ComputerImpl::SelectComputer() const {
  DaSet(prop_computer, IdValue(m_computerId));
  return DaGet(prop_computer) == IdValue(m_computerId);
}

bool ComputerImpl::MakeCurrent() const {
  if (!SelectComputer()) return false;
  DaSet(prop_cur_disk, 0);
  DaSet(prop_holder, 0);
  return true;
}

bool ComputerImpl::IsCurrent() const { return DaGet(prop_computer) == IdValue(m_computerId); }

int ComputerImpl::Compare(Processor::Interface* other) const {
  const auto computer = Processor::InterfaceCast<Computer>(other);
  if (!computer) return 0;
  return computer->GetId() == GetId() ? 1 : 0;
}

Processor::AutoRef<Processor::BrowserItem> ComputerImpl::Clone() const {
  return Processor::MakeRef<ComputerImpl>(m_computerId);
}

bool ComputerImpl::_GetText(unsigned int kind, Processor::String& text, unsigned int) const {
  switch (kind) {
    case 0:
      return GetComputerNativeName(text);
    case 1:
    case 6:
    case 7:
      text = Processor::String(TEXT_MY_COMPUTER);
      return true;
    case 5:
      text = Processor::String(TEXT_FILE_COMPUTER_TYPE);
      return true;
    default:
      return false;
  }
}

Processor::InterfaceResult ComputerImpl::_QueryInterfaceUnconst(unsigned long id) {
  if (id == Computer::InterfaceId) {
    Init();
    return ViewOf<Computer>(this);
  }
  return HolderImpl::_QueryInterfaceUnconst(id);
}

Processor::InterfaceResult ComputerImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<Computer>(static_cast<const Computer*>(this), id);
}

bool ArchiveImpl::MakeCurrent() const {
  if (!SelectComputer()) return false;
  DaSet(prop_archive_pit_cur, static_cast<unsigned int>(m_pit));
  if (DaGet(prop_archive_pit_cur) != IdValue(m_pit)) return false;
  DaSet(prop_cur_disk, 0);
  DaSet(prop_holder, 0);
  return true;
}

int ArchiveImpl::Compare(Processor::Interface* other) const {
  const auto archive = Processor::InterfaceCast<Archive>(other);
  if (!archive) return 0;
  return archive->GetId() == GetId() && archive->GetPit() == GetPit() ? 1 : 0;
}

Processor::AutoRef<Processor::BrowserItem> ArchiveImpl::Clone() const {
  return Processor::MakeRef<ArchiveImpl>(static_cast<int>(GetId()), m_pit);
}

Processor::InterfaceResult ArchiveImpl::_QueryInterfaceUnconst(unsigned long id) {
  if (id == Archive::InterfaceId) {
    Init();
    return ViewOf<Archive>(this);
  }
  return ComputerImpl::_QueryInterfaceUnconst(id);
}

Processor::InterfaceResult ArchiveImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<Archive>(static_cast<const Archive*>(this), id);
}

}  // namespace DaProcessor
