#include "processor/backup/image_pits.h"

#include <cstring>

#include "da_api/da_property.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"

namespace DaProcessor {

namespace image_pits_cpp { namespace {

constexpr unsigned long long kNoPoint = 0xFFFFFFFFull;

bool IsNoPoint(unsigned long long value) { return static_cast<unsigned int>(value) == 0xFFFFFFFFu; }

bool FormatTime(long long seconds, unsigned int flags, Processor::String& text) {
  std::unique_ptr<Processor::DateFormat> format(
      Processor::CreateDateTimeFormat((flags & 1) != 0 ? Processor::dp_short : Processor::dp_medium));
  if (!format) return false;
  text.remove();
  return format->Format(text, Processor::Date(static_cast<double>(seconds) * 1000.0)) != 0;
}

} }  // namespace image_pits_cpp

Processor::AutoRef<ArchivePitImpl> CreateArchivePit(unsigned int computer, unsigned int pit) {
  CurrentSection section;
  DaSet(prop_computer, computer);
  DaSet(prop_archive_pit_cur, pit);
  return ArchivePitImpl::FromCurrentPoint();
}

// ---------------------------------------------------------------------------

HiddenArchivePitImpl::HiddenArchivePitImpl(const PointInTimeInfo& record)
    : m_record(record), m_hiddenGuid(Guid::FromBytes(record.hiddenGuid)) {}

bool HiddenArchivePitImpl::GetDescription(Processor::String& description) const {
  if (m_record.description.empty()) return false;
  description = Processor::String(m_record.description);
  return true;
}

bool HiddenArchivePitImpl::GetText(unsigned int kind, Processor::String& text, unsigned int flags) {
  if (kind == 0) return image_pits_cpp::FormatTime(GetTime(), flags, text);
  if (kind == 1) {
    text.remove();
    return GetDescription(text);
  }
  return false;
}

bool HiddenArchivePitImpl::Equal(Processor::Interface* other) const {
  const Processor::AutoRef<ArchivePit> pit = Processor::InterfaceCast<ArchivePit>(other);
  return pit && pit->GetId() == GetId();
}

// ---------------------------------------------------------------------------

const Processor::MetaClass* PitRegular::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<PitRegular>::GetInstance();
}

Processor::InterfaceResult PitRegular::_QueryInterface(unsigned long id) const {
  if (id == ArchivePit::InterfaceId || id == Processor::TextInterface::InterfaceId) {
    const Processor::AutoRef<ArchivePitImpl> pit = GreateArchivePit();
    return pit ? pit->_QueryInterface(id) : Processor::InterfaceResult();
  }
  return Processor::QueryInterfaces<PitRegular>(this, id);
}

bool PitRegular::Equal(Processor::Interface* other) const {
  const Processor::AutoRef<PitRegular> item = Processor::InterfaceCast<PitRegular>(other);
  return item && item->m_computerId == m_computerId && item->m_pitNumber == m_pitNumber;
}

Processor::AutoRef<Processor::BrowserItem> PitRegular::Clone() const {
  return Processor::AutoRef<Processor::BrowserItem>(new PitRegular(m_computerId, m_pitNumber));
}

Processor::AutoRef<ArchivePitImpl> PitRegular::GreateArchivePit() const {
  if (!m_archivePit) m_archivePit = CreateArchivePit(m_computerId, m_pitNumber);
  return m_archivePit;
}

// ---------------------------------------------------------------------------

const Processor::MetaClass* HiddenPitRegular::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<HiddenPitRegular>::GetInstance();
}

Processor::InterfaceResult HiddenPitRegular::_QueryInterface(unsigned long id) const {
  if (id == ArchivePit::InterfaceId || id == Processor::TextInterface::InterfaceId) {
    const Processor::AutoRef<HiddenArchivePitImpl> pit = CreateHiddenArchivePit();
    return pit ? pit->_QueryInterface(id) : Processor::InterfaceResult();
  }
  return Processor::QueryInterfaces<HiddenPitRegular>(this, id);
}

bool HiddenPitRegular::Equal(Processor::Interface* other) const {
  const Processor::AutoRef<HiddenPitRegular> item = Processor::InterfaceCast<HiddenPitRegular>(other);
  if (!item) return false;
  const PointInTimeInfo& a = m_record;
  const PointInTimeInfo& b = item->m_record;
  return a.type == b.type && std::memcmp(a.volumeName, b.volumeName, sizeof a.volumeName) == 0 &&
         a.index == b.index && a.time == b.time && std::memcmp(a.hiddenGuid, b.hiddenGuid, sizeof a.hiddenGuid) == 0 &&
         a.kind == b.kind && a.description == b.description;
}

Processor::AutoRef<Processor::BrowserItem> HiddenPitRegular::Clone() const {
  return Processor::AutoRef<Processor::BrowserItem>(new HiddenPitRegular(m_record));
}

Processor::AutoRef<HiddenArchivePitImpl> HiddenPitRegular::CreateHiddenArchivePit() const {
  if (!m_archivePit) m_archivePit = Processor::AutoRef<HiddenArchivePitImpl>(new HiddenArchivePitImpl(m_record));
  return m_archivePit;
}

// ---------------------------------------------------------------------------

void PitsIteratorRegular::next() {
  const unsigned long long number = m_current ? m_current->GetPitNumber() : image_pits_cpp::kNoPoint;
  m_current.Reset();
  unsigned long long found = image_pits_cpp::kNoPoint;
  {
    CurrentSection section;
    DaSet(prop_computer, m_computerId);
    DaSet(prop_archive_pit_cur, number);
    DaSet(prop_archive_pit_next, 0);
    found = DaGet(prop_archive_pit_cur);
  }
  if (!image_pits_cpp::IsNoPoint(found))
    m_current = Processor::AutoRef<PitRegular>(new PitRegular(m_computerId, static_cast<unsigned int>(found)));
}

bool PitsIteratorRegular::valid() const {
  if (!m_started) {
    m_started = true;
    const_cast<PitsIteratorRegular*>(this)->next();
  }
  return static_cast<bool>(m_current);
}

Processor::AutoRef<Processor::BrowserItem> PitsIteratorRegular::GetItem() const {
  if (!valid()) return Processor::AutoRef<Processor::BrowserItem>();
  return Processor::AutoRef<Processor::BrowserItem>(m_current);
}

// ---------------------------------------------------------------------------

void HiddenPitsIteratorRegular::prev() {
  m_currentItem.Reset();
  --m_index;
}

void HiddenPitsIteratorRegular::next() {
  m_currentItem.Reset();
  ++m_index;
}

Processor::AutoRef<Processor::BrowserItem> HiddenPitsIteratorRegular::GetItem() const {
  if (!m_currentItem && valid())
    m_currentItem = Processor::AutoRef<HiddenPitRegular>(new HiddenPitRegular(m_points[m_index]));
  return Processor::AutoRef<Processor::BrowserItem>(m_currentItem);
}

}  // namespace DaProcessor
