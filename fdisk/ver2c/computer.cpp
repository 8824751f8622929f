#include "fdisk/ver2c/computer.h"

#include <algorithm>
#include <utility>

#include "fdisk/ver2c/error_simulation.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"

namespace Fdisk {
namespace computer_cpp { namespace {
// Function-local, so that a library may install its decorator during static
// initialisation. The error simulation decorates by default, so that error
// areas set on a computer always take effect.
Computer::ErrorDecorator& FdiskErrorDecorator() {
  static Computer::ErrorDecorator decorator = &ErrorSimulation::DecorateDisk;
  return decorator;
}
} }  // namespace computer_cpp

Computer::Computer(unsigned int stageId) : m_stageId(stageId) {
  (void)GetProperties().Set(NamedVars::Key::StageID, stageId);
  m_manager = std::make_unique<PSManager>(stageId, GetID());
  m_factory = std::make_unique<PSDriverFactory>(stageId, GetID());
}

Computer::~Computer() {
  ClearDisks();
  ClearVolumes();
  m_errorAreas.clear();
  m_factory.reset();
  m_manager.reset();
}

unsigned int Computer::AddDisk(std::unique_ptr<Disk> disk) {
  if (!m_errorAreas.empty()) disk = ErrorDecorateDisk(std::move(disk));
  const unsigned int id = disk->GetID();
  if (!m_disks.emplace(id, disk.get()).second) {
    DeleteDisk(id);
    if (!m_disks.emplace(id, disk.get()).second)
      throw Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  }
  disk.release();
  m_diskOrder.push_back(id);
  return id;
}

void Computer::DeleteDisk(unsigned int id) {
  auto it = m_disks.find(id);
  if (it != m_disks.end()) {
    // Only disks added here are owned; appended placeholders are not.
    if (std::find(m_diskOrder.begin(), m_diskOrder.end(), id) != m_diskOrder.end()) delete it->second;
    m_disks.erase(it);
  }
  auto pos = std::find(m_diskOrder.begin(), m_diskOrder.end(), id);
  if (pos != m_diskOrder.end()) m_diskOrder.erase(pos);
}

void Computer::ClearDisks() {
  for (unsigned int id : m_diskOrder) {
    auto it = m_disks.find(id);
    if (it != m_disks.end()) {
      delete it->second;
      m_disks.erase(it);
    }
  }
  m_diskOrder.clear();
  m_disks.clear();
}

void Computer::AppendMissingDisks(const DiskMap& missing) {
  for (const auto& entry : missing) m_disks.emplace(entry.first, entry.second);
}

void Computer::DropAppendedDisks() {
  for (auto it = m_disks.begin(); it != m_disks.end();) {
    if (std::find(m_diskOrder.begin(), m_diskOrder.end(), it->first) == m_diskOrder.end())
      it = m_disks.erase(it);
    else
      ++it;
  }
}

unsigned int Computer::AddVolume(std::unique_ptr<Volume> volume) {
  const unsigned int id = volume->GetID();
  auto it = m_volumes.find(id);
  if (it != m_volumes.end()) {
    delete it->second;
    it->second = volume.release();
  } else {
    m_volumes.emplace(id, volume.get());
    volume.release();
  }
  return id;
}

void Computer::DeleteVolume(unsigned int id) {
  auto it = m_volumes.find(id);
  if (it == m_volumes.end()) return;
  delete it->second;
  m_volumes.erase(it);
}

void Computer::ClearVolumes() {
  for (auto& entry : m_volumes) delete entry.second;
  m_volumes.clear();
}

void Computer::SetDiskError(const DiskUid& uid, const std::vector<ErrorArea>& areas) {
  m_errorAreas[uid] = areas;
}

Computer::ErrorDecorator Computer::SetErrorDecorator(ErrorDecorator decorator) {
  ErrorDecorator previous = std::move(computer_cpp::FdiskErrorDecorator());
  computer_cpp::FdiskErrorDecorator() = std::move(decorator);
  return previous;
}

std::unique_ptr<Disk> Computer::ErrorDecorateDisk(std::unique_ptr<Disk> disk) {
  namespace Key = NamedVars::Key;
  const NamedVars::VarContainer& p = disk->GetProperties();
  const unsigned int target = NamedVars::Get(p, Key::HDInterfaceTarget);
  const unsigned int bus = NamedVars::Get(p, Key::HDInterfaceBus);
  const unsigned int host = NamedVars::Get(p, Key::HDInterfaceHost);
  const HDInterfaceType type = NamedVars::Get(p, Key::HDInterfaceType);
  auto it = m_errorAreas.find(DiskUid(type, host, bus, target));
  if (it == m_errorAreas.end()) return disk;
  // The simulator sizes its errors by the disk's sectors.
  (void)NamedVars::Get(p, Key::SectorSize);
  if (!computer_cpp::FdiskErrorDecorator()) return disk;
  return computer_cpp::FdiskErrorDecorator()(std::move(disk), it->second);
}

void ParameterExtractor::ProcessLdm(LdmLocation* location) {
  groupGuid = location->GetGroupGuid();
  if (!groupGuid.IsNull()) {
    groupName = location->GetGroupName();
    found = true;
  }
}

namespace computer_cpp { namespace {

ParameterExtractor FindPrimaryGroup(const Computer* computer) {
  ParameterExtractor extractor;
  try {
    const PortionMap head = computer->GetPSManager().GetHeadLayer();
    for (const auto& entry : head) {
      entry.second.GetLocation()->Accept(&extractor);
      if (extractor.found) return extractor;
    }
  } catch (const Common::Error&) {
    // No head layer, or a location that cannot be visited: no group.
  }
  return ParameterExtractor();
}

} }  // namespace computer_cpp

Guid GetPrimaryGroupGuid(const Computer* computer) { return computer_cpp::FindPrimaryGroup(computer).groupGuid; }

std::string GetPrimaryGroupName(const Computer* computer) {
  return computer_cpp::FindPrimaryGroup(computer).groupName;
}

void FillGroup(Computer* computer) {
  const ParameterExtractor group = computer_cpp::FindPrimaryGroup(computer);
  (void)computer->GetProperties().Set(NamedVars::Key::PrimaryGroupGuid, group.groupGuid);
  (void)computer->GetProperties().Set(NamedVars::Key::PrimaryGroupName, group.groupName);
}

}  // namespace Fdisk
