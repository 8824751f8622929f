#include "processor/diskadm/disk_space.h"

#include <memory>

#include "common/text_table.h"
#include "processor/diskadm/engine.h"
#include "processor/size_format.h"

namespace DaProcessor {

const unsigned short* UnsupportedStructureName(unsigned int code) {
  switch (code) {
    case 0x42:
      return TEXT_LDM;
    case 0x44:
      return TEXT_GOBACK;
    case 0x54:
      return TEXT_ONTRACK_DDO;
    case 0x55:
      return TEXT_EZ_BIOS;
    case 0xEE:
      return TEXT_GPT;
    default:
      return nullptr;
  }
}

void FormatCapacity(Processor::String& text, double bytes) {
  Processor::String out;
  if (const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat()); sizes)
    sizes->Format(out, bytes, sizes->GetUnit(bytes, Processor::su_bytes), -1);
  text = out;
}

void DiskSpaceImpl::_Init() {
  HolderImpl::_Init();
  // For a disk of an archive computer the first read builds the disk's
  // layout.
  DaGet(prop_disk_object);
  m_size = DaGet(prop_size);
  m_sectorSize = static_cast<unsigned int>(DaGet(prop_sector_size));
  m_unsupported = static_cast<unsigned int>(DaGet(prop_disk_unsup) & 0xFF);
  m_hasHolder = DaGet(prop_holder) != 0;
  m_readWrite = DaGet(prop_disk_is_read_write) != 0;
  m_specialDisk = false;
  if (DaGet(prop_easy_vol_disk) != 0) {
    m_specialDisk = true;
  } else {
    const unsigned long long unsupported = DaGet(prop_disk_unsup);
    m_specialDisk = unsupported == 0x42 || unsupported == 0xEE;
  }
}

bool DiskSpaceImpl::MakeCurrent() const {
  DaSet(prop_cur_disk, IdValue(m_diskId));
  // A disk the current computer no longer has is no place to look.
  if (DaGet(prop_cur_disk) != IdValue(m_diskId)) {
    DaSet(prop_holder, 0);
    return false;
  }
  DaSet(prop_sort_disk, IdValue(m_diskId));
  DaSet(prop_holder, 0);
  for (;;) {
    DaSet(prop_next_disk, 0);
    if (DaGet(prop_holder) == 0) return false;
    // Partitions are found by their id, never by their first sector.
    if (DaGet(prop_is_partition) != 0) continue;
    if (DaGet(prop_begin) == m_begin) return true;
  }
}

bool DiskSpaceImpl::IsCurrent() const {
  return DaGet(prop_disk) == IdValue(m_diskId) && DaGet(prop_begin) == m_begin;
}

int DiskSpaceImpl::CompareArea(Processor::Interface* other) const {
  const auto space = Processor::InterfaceCast<DiskSpace>(other);
  if (!space) return 0;
  // The size is a cached value: read it before comparing, as the query just
  // made the other read its own.
  const_cast<DiskSpaceImpl*>(this)->Init();
  return space->GetBegin() == GetBegin() && space->GetDisk() == GetDisk() && space->GetSize() == GetSize() ? 1 : 0;
}

int DiskSpaceImpl::Compare(Processor::Interface* other) const { return CompareArea(other); }

Processor::AutoRef<Processor::BrowserItem> DiskSpaceImpl::Clone() const {
  return Processor::MakeRef<DiskSpaceImpl>(m_computerId, m_diskId, m_begin);
}

bool DiskSpaceImpl::_GetText(unsigned int kind, Processor::String& text, unsigned int) const {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 7: {
      const unsigned short* name = UnsupportedStructureName(m_unsupported);
      if (!name) return false;
      text = Processor::String(name);
      return true;
    }
    case 8:
      FormatCapacity(text, GetCapacity());
      return true;
    case 18:
      return false;
    default:
      text.remove();
      return false;
  }
}

Processor::InterfaceResult DiskSpaceImpl::_QueryInterfaceUnconst(unsigned long id) {
  if (id == DiskSpace::InterfaceId) {
    Init();
    return ViewOf<DiskSpace>(this);
  }
  return HolderImpl::_QueryInterfaceUnconst(id);
}

Processor::InterfaceResult DiskSpaceImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<DiskSpace>(static_cast<const DiskSpace*>(this), id);
}

}  // namespace DaProcessor
