#include "processor/backup/file_pit.h"

#include "da_api/da_property.h"
#include "processor/diskadm/engine.h"

#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace DaProcessor {

ArchivePitImpl::ArchivePitImpl(const std::weak_ptr<Archive::Essence>& archive) : m_archive(archive) {}

ArchivePitImpl::ArchivePitImpl(const std::shared_ptr<Archive::Essence>& archive, unsigned int index)
    : m_archive(archive), m_index(index) {
  if (!archive) return;
  const Archive::Pit* pit = nullptr;
  if (archive->GetPit(index, pit).Failed() || !pit) return;
  m_pit = pit;
  m_id = pit->GetID();
}

ArchivePitImpl::~ArchivePitImpl() = default;

Processor::AutoRef<ArchivePitImpl> ArchivePitImpl::FromCurrentPoint() {
  Processor::AutoRef<ArchivePitImpl> pit(new ArchivePitImpl());
  pit->m_copied = true;
  const unsigned long long id = DaGet(prop_archive_pit_cur);
  pit->m_copiedId = static_cast<int>(static_cast<unsigned int>(id));
  pit->m_copiedTime = static_cast<long long>(static_cast<unsigned int>(DaGet(prop_archive_pit_time)));
  const auto* description = reinterpret_cast<const unsigned short*>(DaGet(prop_archive_pit_desc));
  if (pit->m_copiedId != -1) {
    if (const auto* uid = reinterpret_cast<const unsigned char*>(DaGet(prop_archive_pit_uuid)))
      pit->m_id = Guid::FromBytes(uid);
  }
  switch (DaGet(prop_archive_pit_type)) {
    case 2: pit->m_copiedType = 1; break;
    case 3: pit->m_copiedType = 3; break;
    case 1: pit->m_copiedType = 2; break;
    default: pit->m_copiedType = 0; break;
  }
  if (description) pit->m_copiedDescription = Processor::String(description);
  return pit;
}

const Archive::Pit* ArchivePitImpl::GetPit(std::shared_ptr<Archive::Essence>& archive) const {
  archive = m_archive.lock();
  return archive ? m_pit : nullptr;
}

int ArchivePitImpl::GetId() const {
  if (m_copied) return m_copiedId;
  std::shared_ptr<Archive::Essence> archive = m_archive.lock();
  if (!archive) return 0;
  unsigned int count = 0;
  if (archive->GetPitNumber(&count).Failed()) return 0;
  return m_index < count ? static_cast<int>(m_index + 1) : 0;
}

bool ArchivePitImpl::GetDescription(Processor::String& description) const {
  if (m_copied) {
    if (m_copiedDescription.isEmpty()) return false;
    description = m_copiedDescription;
    return true;
  }
  std::shared_ptr<Archive::Essence> archive;
  const Archive::Pit* pit = GetPit(archive);
  if (!pit) return false;
  const Common::WString text = pit->GetDescription();
  if (text.empty()) return false;
  description = Processor::String(text);
  return true;
}

long long ArchivePitImpl::GetTime() const {
  if (m_copied) return m_copiedTime;
  std::shared_ptr<Archive::Essence> archive;
  const Archive::Pit* pit = GetPit(archive);
  return pit ? pit->GetTime() / 1000 : 0;
}

unsigned int ArchivePitImpl::GetType() const {
  if (m_copied) return m_copiedType;
  std::shared_ptr<Archive::Essence> archive;
  const Archive::Pit* pit = GetPit(archive);
  if (!pit) return 1;
  switch (pit->GetIncrementType()) {
    case Archive::kDifferential:
      return 2;
    case Archive::kFull:
      return 0;
    default:
      return 1;
  }
}

bool ArchivePitImpl::GetText(unsigned int kind, Processor::String& text, unsigned int flags) {
  std::shared_ptr<Archive::Essence> archive;
  if (!m_copied && !GetPit(archive)) return false;
  if (kind == 0) {
    // Whole seconds, as GetTime gives them; flag bit 0 asks for the short form.
    std::unique_ptr<Processor::DateFormat> format(
        Processor::CreateDateTimeFormat((flags & 1) != 0 ? Processor::dp_short : Processor::dp_medium));
    if (!format) return false;
    text.remove();
    format->Format(text, Processor::Date(static_cast<double>(GetTime()) * 1000.0));
    return !text.isEmpty();
  }
  if (kind == 1) {
    text.remove();
    return GetDescription(text);
  }
  return false;
}

bool ArchivePitImpl::Equal(Processor::Interface* other) const {
  const Processor::AutoRef<ArchivePit> pit = Processor::InterfaceCast<ArchivePit>(other);
  return pit && pit->GetId() == GetId();
}

int ArchivePitImpl::Compare(Processor::Interface* other) const { return Equal(other) ? kEqual : 0; }

Processor::AutoRef<Processor::BrowserItem> ArchivePitImpl::Clone() const {
  if (m_copied) {
    Processor::AutoRef<ArchivePitImpl> copy(new ArchivePitImpl());
    copy->m_copied = true;
    copy->m_copiedId = m_copiedId;
    copy->m_copiedTime = m_copiedTime;
    copy->m_copiedDescription = m_copiedDescription;
    copy->m_copiedType = m_copiedType;
    copy->m_id = m_id;
    return Processor::AutoRef<Processor::BrowserItem>(copy);
  }
  Processor::AutoRef<ArchivePitImpl> copy(new ArchivePitImpl(m_archive));
  std::shared_ptr<Archive::Essence> archive = m_archive.lock();
  unsigned int count = 0;
  if (archive && archive->GetPitNumber(&count).Failed()) count = 0;
  unsigned int index = m_index;
  for (; index < count; ++index) {
    const Archive::Pit* pit = nullptr;
    if (archive->GetPit(index, pit).Failed() || !pit) continue;
    copy->m_pit = pit;
    copy->m_id = pit->GetID();
    break;
  }
  copy->m_index = index;
  return Processor::AutoRef<Processor::BrowserItem>(copy);
}

}  // namespace DaProcessor
