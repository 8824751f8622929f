#include "fdisk/ver2c/operation/location_visitors.h"

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/unowned_locations.h"

namespace Fdisk {
namespace Operation {

void InvalidateDiskVisitor::Invalidate(unsigned int diskId) {
  auto it = m_disks->find(diskId);
  if (it == m_disks->end() || !it->second) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  Common::Error error = it->second->Invalidate();
  if (error.Failed()) throw Fdisk::Error(error);
}

void InvalidateDiskVisitor::ProcessMbr(MbrLocation* location) { Invalidate(location->GetDiskId()); }
void InvalidateDiskVisitor::ProcessGpt(GptLocation* location) { Invalidate(location->GetDiskId()); }
void InvalidateDiskVisitor::ProcessSF(SFLocation* location) { Invalidate(location->GetDiskId()); }
void InvalidateDiskVisitor::ProcessRaw(RawLocation* location) { Invalidate(location->GetDiskId()); }
void InvalidateDiskVisitor::ProcessLdm(LdmLocation* location) {
  for (const auto& entry : location->GetLocationList()) Invalidate(entry.second.GetDiskId());
}

std::list<unsigned int> LayerByDiskCuller::GetCulled(const PortionMap& layer, unsigned int diskId) {
  m_culled.clear();
  m_diskId = diskId;
  for (const auto& [id, portion] : layer) {
    m_matched = false;
    if (PSPortion::Location* location = portion.GetLocation()) location->Accept(this);
    if (m_matched) m_culled.push_back(id);
  }
  return m_culled;
}

void LayerByDiskCuller::ProcessMbr(MbrLocation* location) { m_matched = location->GetDiskId() == m_diskId; }
void LayerByDiskCuller::ProcessGpt(GptLocation* location) { m_matched = location->GetDiskId() == m_diskId; }
void LayerByDiskCuller::ProcessSF(SFLocation* location) { m_matched = location->GetDiskId() == m_diskId; }
void LayerByDiskCuller::ProcessRaw(RawLocation* location) { m_matched = location->GetDiskId() == m_diskId; }
void LayerByDiskCuller::ProcessLdm(LdmLocation* location) {
  for (const auto& entry : location->GetLocationList()) {
    if (entry.second.GetDiskId() == m_diskId) {
      m_matched = true;
      return;
    }
  }
}
void LayerByDiskCuller::ProcessUnsupported(UnsupportedLocation* location) {
  for (const UnsupportedLocation::Chip& chip : location->GetChipList()) {
    if (chip.diskId == m_diskId) {
      m_matched = true;
      return;
    }
  }
}

std::list<unsigned int> GetCulledLayerByDisk(const PortionMap& layer, unsigned int diskId) {
  LayerByDiskCuller culler;
  return culler.GetCulled(layer, diskId);
}

std::pair<bool, unsigned int> RawPortionSearcher::GetRawPortionId(const PortionMap& layer, unsigned int diskId) {
  m_found = false;
  m_diskId = diskId;
  for (const auto& [id, portion] : layer) {
    if (PSPortion::Location* location = portion.GetLocation()) location->Accept(this);
    if (m_found) return {true, id};
  }
  return {false, 0};
}

void RawPortionSearcher::ProcessRaw(RawLocation* location) {
  if (location->GetDiskId() == m_diskId) m_found = true;
}

std::pair<bool, unsigned int> GetRawPortionByDisk(const PortionMap& layer, unsigned int diskId) {
  RawPortionSearcher searcher;
  return searcher.GetRawPortionId(layer, diskId);
}

}  // namespace Operation
}  // namespace Fdisk
