#include "processor/diskadm/disk.h"

#include <cstring>
#include <memory>

#include "common/text_table.h"
#include "processor/break_iterator.h"
#include "processor/converter.h"
#include "processor/diskadm/disk_space.h"
#include "processor/diskadm/engine.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace disk_cpp { namespace {

// A text the engine keeps as UTF-16.
Processor::String DiskWideText(da_property property) {
  const auto* text = reinterpret_cast<const unsigned short*>(DaGet(property));
  return text ? Processor::String(text) : Processor::String();
}

// A text the engine keeps in the local 8-bit code page.
Processor::String DiskNarrowText(da_property property) {
  const auto* text = reinterpret_cast<const char*>(DaGet(property));
  Processor::String out;
  if (!text) return out;
  const std::unique_ptr<Processor::Converter> converter(Processor::CreateFastConverter());
  if (converter)
    converter->Convert(out, text, static_cast<unsigned long>(std::strlen(text)));
  else
    out = Processor::String::FromUtf8(text);
  return out;
}

Processor::String DiskLocaleNumber(const Processor::Variant& value) {
  Processor::String out;
  if (const std::unique_ptr<Processor::NumberFormat> numbers(Processor::CreateNumberFormat(Processor::fmt_icu));
      numbers)
    numbers->Format(out, value, 0);
  return out;
}

} }  // namespace disk_cpp

DiskImpl::DiskImpl()
    : m_computerId(static_cast<int>(DaGet(prop_computer))),
      m_diskId(static_cast<int>(DaGet(prop_cur_disk))),
      m_pit(DaGet(prop_computer_archive) != 0 ? static_cast<int>(DaGet(prop_archive_pit_cur)) : -1) {}

bool DiskImpl::MakeCurrent() const {
  DaSet(prop_computer, IdValue(m_computerId));
  if (DaGet(prop_computer) != IdValue(m_computerId)) return false;
  if (m_pit != -1) {
    DaSet(prop_archive_pit_cur, IdValue(m_pit));
    if (DaGet(prop_archive_pit_cur) != IdValue(m_pit)) return false;
  }
  DaSet(prop_cur_disk, IdValue(m_diskId));
  // A disk the computer no longer has leaves none current; so does a disk
  // of another point in time.
  if (DaGet(prop_cur_disk) != IdValue(m_diskId)) return false;
  DaSet(prop_holder, 0);
  return true;
}

bool DiskImpl::IsCurrent() const {
  if (DaGet(prop_computer) != IdValue(m_computerId) || DaGet(prop_cur_disk) != IdValue(m_diskId)) return false;
  return m_pit == -1 || DaGet(prop_archive_pit_cur) == IdValue(m_pit);
}

int DiskImpl::Compare(Processor::Interface* other) const {
  if (!other) return 0;
  if (const auto disk = Processor::InterfaceCast<Disk>(other)) return disk->GetId() == GetId() ? 1 : 0;
  if (const auto space = Processor::InterfaceCast<DiskSpace>(other))
    return static_cast<unsigned int>(space->GetDisk()) == GetId() ? 2 : 0;
  return 0;
}

Processor::AutoRef<Processor::BrowserItem> DiskImpl::Clone() const {
  return Processor::MakeRef<DiskImpl>(m_computerId, m_diskId, m_pit);
}

ItemTypes::type_t DiskImpl::GetItemType() const {
  if (IsDynamicVolumes()) return ItemTypes::kDynamicVolumes;
  if (IsDynamicDisk()) return ItemTypes::kDynamicDisk;
  if (IsUnsupported()) return ItemTypes::kUnsupportedDisk;
  if (IsGPTDisk()) return ItemTypes::kGptDisk;
  return ItemTypes::kMbrDisk;
}

Processor::SizeUnit DiskImpl::GetSizeUnit() const {
  const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
  return sizes ? sizes->GetUnit(GetCapacity(), Processor::su_bytes) : Processor::su_bytes;
}

bool DiskImpl::Lock() const {
  if (!MakeCurrent()) return false;
  return DaSet(prop_disk_lock, 1) != 0;
}

bool DiskImpl::LockPartitionStruct() const {
  if (!MakeCurrent()) return false;
  return DaSet(prop_lock_part_struc, 1) != 0;
}

bool DiskImpl::UnlockPartitionStruct() const {
  if (!MakeCurrent()) return false;
  return DaSet(prop_lock_part_struc, 0) != 0;
}

bool DiskImpl::SetPositionBySector(unsigned long long sector) const {
  if (!MakeCurrent()) return false;
  DaSet(prop_find_interior, sector);
  // The engine answers the write with 0 whatever it found: what counts is
  // whether a holder of this disk is current now.
  return DaGet(prop_holder) != 0;
}

void DiskImpl::_Init() {
  HolderImpl::_Init();
  // For a disk of an archive computer the first read builds its layout.
  DaGet(prop_disk_object);
  if (DaGet(prop_easy_vol_disk) != 0) {
    m_kind = kVolumes;
  } else {
    switch (DaGet(prop_disk_unsup)) {
      case 0:
        m_kind = kMbrScheme;
        break;
      case 0x42:
        m_kind = kDynamic;
        break;
      case 0xEE:
        m_kind = kGpt;
        break;
      default:
        m_kind = kUnsupported;
        break;
    }
  }
  m_number = static_cast<int>(DaGet(prop_disk_num));
  m_sectorSize = static_cast<unsigned int>(DaGet(prop_sector_size));
  m_size = DaGet(prop_disk_size1) + 1;
  m_ifaceType = static_cast<unsigned int>(DaGet(prop_disk_iface_type));
  if (m_ifaceType != 0) {
    m_ifaceHost = DaGet(prop_disk_iface_host);
    m_ifaceBus = DaGet(prop_disk_iface_bus);
    m_ifaceTarget = DaGet(prop_disk_iface_target);
  } else {
    m_ifaceHost = m_ifaceBus = m_ifaceTarget = 0;
  }
  m_archive = DaGet(prop_computer_archive) != 0;
  m_sysname = disk_cpp::DiskWideText(prop_disk_sysname);
  m_model = disk_cpp::DiskNarrowText(prop_disk_model);
}

void DiskImpl::DisplayName(Processor::String& text, unsigned int flags) const {
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  Processor::String out;
  if (IsUnsupported()) {
    Processor::String scheme;
    _GetText(14, scheme, flags);
    if (scheme.isEmpty()) scheme = Processor::String(TEXT_GEN_UNSUP_DISK);
    const Processor::Variant args[] = {Processor::Variant(m_number), Processor::Variant(scheme)};
    if (formatter) formatter->Format(out, Processor::String(TEXT_UNSUPPORTED_DISK), args, 2);
  } else if (m_kind == kVolumes) {
    out = Processor::String(TEXT_DYNAMIC_VOLUMES);
  } else if (DaGet(prop_computer_os) == 3) {
    // Linux names its disks by their system path.
    out = m_sysname;
  } else {
    const Processor::Variant args[] = {Processor::Variant(m_number)};
    if (formatter) formatter->Format(out, Processor::String(TEXT_DISK_NUMBER), args, 1);
  }
  text = out;
}

void DiskImpl::IdePosition(Processor::String& text) const {
  Processor::String out(u"(");
  out.append(disk_cpp::DiskLocaleNumber(Processor::Variant(m_ifaceHost)));
  out.append(Processor::String(u") "));
  out.append(Processor::String(m_ifaceBus == 0 ? TEXT_PROP_PRIMARY : TEXT_PROP_SECONDARY));
  out.append(Processor::String(u" "));
  out.append(Processor::String(m_ifaceTarget == 0 ? TEXT_PROP_MASTER : TEXT_PROP_SLAVE));
  text = out;
}

bool DiskImpl::_GetText(unsigned int kind, Processor::String& text, unsigned int flags) const {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 7:
      DisplayName(text, flags);
      return true;
    case 8:
      if (m_kind == kVolumes)
        text = Processor::String();
      else
        FormatCapacity(text, GetCapacity());
      return true;
    case 9:
      text = disk_cpp::DiskLocaleNumber(Processor::Variant(m_number));
      return true;
    case 10:
      text = m_sysname;
      return true;
    case 11:
      text = m_model;
      return true;
    case 12:
      text = TextUtils::GetDiskIFaceType(static_cast<int>(m_ifaceType));
      return true;
    case 13:
      if (m_ifaceType != 2 && m_ifaceType != 3) return false;
      IdePosition(text);
      return true;
    case 14:
      if (m_kind != kDynamic) return false;
      text = Processor::String(TEXT_DYNAMIC_DISK);
      return true;
    default:
      return false;
  }
}

Processor::InterfaceResult DiskImpl::_QueryInterfaceUnconst(unsigned long id) {
  if (id == Disk::InterfaceId) {
    Init();
    return ViewOf<Disk>(this);
  }
  return HolderImpl::_QueryInterfaceUnconst(id);
}

Processor::InterfaceResult DiskImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<Disk>(static_cast<const Disk*>(this), id);
}

}  // namespace DaProcessor
