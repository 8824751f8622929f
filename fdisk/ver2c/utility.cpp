#include "fdisk/ver2c/utility.h"

#include <algorithm>
#include <set>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "fdisk/ver2c/stand_in_drivers.h"

namespace Fdisk {
namespace Utility {

Stage& GetStage(unsigned int stageId) {
  Master* master = Master::Instance();
  if (!master) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoStage);
  return master->GetStage(stageId);
}

Computer& GetComputer(Stage& stage, unsigned int computerId) { return stage.GetComputer(computerId); }

Computer& GetComputer(unsigned int stageId, unsigned int computerId) {
  return GetComputer(GetStage(stageId), computerId);
}

Disk* GetDisk(Computer& computer, unsigned int diskId) {
  auto it = computer.GetDisks().find(diskId);
  if (it == computer.GetDisks().end()) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  return it->second;
}

Disk* GetDisk(unsigned int stageId, unsigned int computerId, unsigned int diskId) {
  return GetDisk(GetComputer(stageId, computerId), diskId);
}

const PSPortion& GetHeadPortion(Computer& computer, unsigned int portionId) {
  const PortionMap& head = computer.GetPSManager().GetHeadLayer();
  auto it = head.find(portionId);
  if (it == head.end()) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoPortion);
  return it->second;
}

const PSPortion& GetHeadPortion(unsigned int stageId, unsigned int computerId, unsigned int portionId) {
  return GetHeadPortion(GetComputer(stageId, computerId), portionId);
}

Volume* GetVolume(Computer& computer, unsigned int volumeId) {
  auto it = computer.GetVolumes().find(volumeId);
  if (it == computer.GetVolumes().end()) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoVolume);
  return it->second;
}

Volume* GetVolume(unsigned int stageId, unsigned int computerId, unsigned int volumeId) {
  return GetVolume(GetComputer(stageId, computerId), volumeId);
}

// The locker's work: visits each portion's location and gathers the disks.
class DiskLocker::Impl : public LocationVisitor {
 public:
  Impl(unsigned int stageId, unsigned int computerId)
      : m_stageId(stageId), m_computerId(computerId), m_computer(&GetComputer(stageId, computerId)) {}

  void Visit(const PSPortion& portion) {
    m_portion = &portion;
    m_driver = &m_computer->GetPSDriverFactory().GetDriver(portion.GetDriverId());
    portion.GetLocation()->Accept(this);
  }

  void ProcessMbr(MbrLocation* location) override { AddDisk(location->GetDiskId()); }
  void ProcessGpt(GptLocation* location) override { AddDisk(location->GetDiskId()); }
  void ProcessRaw(RawLocation* location) override { AddDisk(location->GetDiskId()); }
  void ProcessSF(SFLocation* location) override { AddDisk(location->GetDiskId()); }
  void ProcessLdm(LdmLocation*) override {
    const LdmDiskGroupSeeker seeker(*m_driver, *m_portion);
    const std::list<unsigned int> group = seeker.GetGroup();
    // A volume whose group is unknown cannot be locked safely: locking only
    // some of the group's disks, or none, must not pass for success.
    if (group.empty()) m_unresolved = true;
    for (unsigned int id : group) AddDisk(id);
  }
  void ProcessUnsupported(UnsupportedLocation* location) override {
    for (const auto& chip : location->GetChipList()) AddDisk(chip.diskId);
  }

  // The disks are looked up when they are locked, not when the locker was
  // built: a disk deleted in between must be skipped, not touched.
  Common::Error Lock() {
    if (m_unresolved) return MakeError(COMMON_LOCATION, ErrorCode::kNoDisk);
    const Computer::DiskMap& current = GetComputer(m_stageId, m_computerId).GetDisks();
    std::map<unsigned int, Disk*> locked;
    for (unsigned int id : m_disks) {
      auto it = current.find(id);
      if (it == current.end()) continue;
      Common::Error error = it->second->Lock();
      if (error.Failed()) {
        for (auto& entry : locked) {
          Common::Error undo = entry.second->Unlock();
          if (undo.Failed()) throw Fdisk::Error(undo);
        }
        return error;
      }
      locked.emplace(id, it->second);
    }
    return Common::Error();
  }

  Common::Error Unlock() {
    if (m_unresolved) return MakeError(COMMON_LOCATION, ErrorCode::kNoDisk);
    const Computer::DiskMap& current = GetComputer(m_stageId, m_computerId).GetDisks();
    for (unsigned int id : m_disks) {
      auto it = current.find(id);
      if (it == current.end()) continue;
      Common::Error error = it->second->Unlock();
      if (error.Failed()) throw Fdisk::Error(error);
    }
    return Common::Error();
  }

  Computer& GetComputerRef() const { return *m_computer; }
  const std::list<unsigned int>& Disks() const { return m_disks; }

 private:
  void AddDisk(unsigned int id) {
    if (std::find(m_disks.begin(), m_disks.end(), id) == m_disks.end()) m_disks.push_back(id);
  }

  unsigned int m_stageId;
  unsigned int m_computerId;
  Computer* m_computer;
  std::list<unsigned int> m_disks;
  const PSPortion* m_portion = nullptr;
  PSDriver* m_driver = nullptr;
  bool m_unresolved = false;
};

DiskLocker::DiskLocker(unsigned int stageId, unsigned int computerId, unsigned int portionId)
    : m_impl(std::make_unique<Impl>(stageId, computerId)) {
  m_impl->Visit(GetHeadPortion(m_impl->GetComputerRef(), portionId));
}

DiskLocker::DiskLocker(unsigned int stageId, unsigned int computerId, std::list<unsigned int> portionIds)
    : m_impl(std::make_unique<Impl>(stageId, computerId)) {
  const PSManager& manager = m_impl->GetComputerRef().GetPSManager();
  for (unsigned int id : portionIds) m_impl->Visit(manager.FindPortion(id));
}

DiskLocker::~DiskLocker() = default;

Common::Error DiskLocker::Lock() { return m_impl->Lock(); }
Common::Error DiskLocker::Unlock() { return m_impl->Unlock(); }
std::list<unsigned int> DiskLocker::GetDiskList() const { return m_impl->Disks(); }

namespace utility_cpp { namespace {

template <class Portions>
Common::Error WithLocker(unsigned int stageId, unsigned int computerId, const Portions& portions, bool lock) {
  try {
    DiskLocker locker(stageId, computerId, portions);
    return lock ? locker.Lock() : locker.Unlock();
  } catch (const Fdisk::Error& error) {
    return error;
  }
}

} }  // namespace utility_cpp

Common::Error LockDisks(unsigned int stageId, unsigned int computerId, unsigned int portionId) {
  return utility_cpp::WithLocker(stageId, computerId, portionId, true);
}
Common::Error LockDisks(unsigned int stageId, unsigned int computerId, const std::list<unsigned int>& portionIds) {
  return utility_cpp::WithLocker(stageId, computerId, portionIds, true);
}
Common::Error UnlockDisks(unsigned int stageId, unsigned int computerId, unsigned int portionId) {
  return utility_cpp::WithLocker(stageId, computerId, portionId, false);
}
Common::Error UnlockDisks(unsigned int stageId, unsigned int computerId,
                          const std::list<unsigned int>& portionIds) {
  return utility_cpp::WithLocker(stageId, computerId, portionIds, false);
}

LdmDiskGroupSeeker::LdmDiskGroupSeeker(PSDriver& driver, const PSPortion& portion) {
  portion.GetLocation()->Accept(static_cast<LocationVisitor*>(this));
  driver.Accept(static_cast<PSDriverVisitor*>(this));
}

void LdmDiskGroupSeeker::ProcessLdm(LdmLocation* location) {
  for (const auto& entry : location->GetLocationList()) m_volumeDisks.push_back(entry.second.GetDiskId());
}

void LdmDiskGroupSeeker::ProcessLdm(PSLdmDriverBase* driver) {
  const std::set<unsigned int> wanted(m_volumeDisks.begin(), m_volumeDisks.end());
  if (wanted.empty()) return;
  for (const auto& group : driver->GetDgDisks()) {
    const std::set<unsigned int> members(group.second.begin(), group.second.end());
    if (std::includes(members.begin(), members.end(), wanted.begin(), wanted.end())) {
      m_group.assign(members.begin(), members.end());
      return;
    }
  }
}

}  // namespace Utility
}  // namespace Fdisk
