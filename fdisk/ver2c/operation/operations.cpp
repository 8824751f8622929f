#include "fdisk/ver2c/operation/operations.h"

#include <string>
#include <utility>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/operation/file_system.h"
#include "fdisk/ver2c/operation/location_visitors.h"
#include "fdisk/ver2c/operation/portion_volume.h"
#include "fdisk/ver2c/ps_manager.h"

namespace Fdisk {
namespace {

namespace Key = NamedVars::Key;

// The key under which the dynamic-disk driver reads the portion to change.
const char kChangedPortionKey[] = "portion";

Fdisk::Error Absent(unsigned long long location, unsigned int code) { return Fdisk::Error::Make(location, code); }

// Takes the lock of the locker's disks; a refusal is thrown (the locker has
// already unlocked what it had locked).
std::unique_ptr<Utility::DiskLocker> Locked(std::unique_ptr<Utility::DiskLocker> locker) {
  Common::Error refused = locker->Lock();
  if (refused.Failed()) throw Fdisk::Error(refused);
  return locker;
}

// Unlocks the disks the locker locked; a refusal, which the locker throws,
// becomes the result.
Common::Error Release(Utility::DiskLocker* locker) {
  if (!locker) return Common::Error();
  try {
    return locker->Unlock();
  } catch (const Common::Error& error) {
    return error;
  }
}

// For a failure after the lock: unlock, and throw the failure, or the unlock's
// refusal with the failure as its cause.
[[noreturn]] void UnlockAndThrow(std::unique_ptr<Utility::DiskLocker>& locker, const Common::Error& failure) {
  Common::Error unlock = Release(locker.get());
  locker.reset();
  if (unlock.IsSuccess()) throw Fdisk::Error(failure);
  unlock.AddSuberror(failure);
  throw Fdisk::Error(unlock);
}

FileSystem& VolumeFileSystem(Computer& computer, unsigned int volumeId) {
  Volume* volume = Utility::GetVolume(computer, volumeId);
  FileSystem* fs = volume ? volume->GetFileSystem() : nullptr;
  if (!fs) throw Absent(COMMON_LOCATION, ErrorCode::kNoVolume);
  return *fs;
}

}  // namespace

namespace Operation {

// Scoped create.

Create::Create(const NamedVars::VarContainer& vars) {
  m_stageId = NamedVars::GetVerified(vars, Key::StageID);
  m_computerId = NamedVars::GetVerified(vars, Key::ComputerID);
  const unsigned int freeId = NamedVars::GetVerified(vars, Key::PortionID);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  PSManager& manager = computer.GetPSManager();
  // A partition whose volume could not be made must not be created at all.
  if (!CanCreateVolume(Utility::GetHeadPortion(computer, freeId))) throw Absent(COMMON_LOCATION, ErrorCode::kNoVolume);
  // Nor one whose format request is unreadable.
  FileSystem::CheckFormatRequest(vars);
  m_portionId = freeId;
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(m_stageId, m_computerId, freeId));
  try {
    unsigned int created = 0;
    Common::Error error = manager.CreatePortion(vars, created);
    if (error.Failed()) throw Fdisk::Error(error);
    m_portionId = created;
    NamedVars::VarContainer copy = vars;
    (void)copy.Set(Key::PortionID, created);
    std::unique_ptr<Volume> volume = CreateVolume(copy, 0);
    if (!volume) throw Absent(COMMON_LOCATION, ErrorCode::kNoVolume);
    m_volumeId = computer.AddVolume(std::move(volume));
    Common::Error formatted = VolumeFileSystem(computer, m_volumeId).Format(vars);
    if (formatted.Failed()) throw Fdisk::Error(formatted);
  } catch (const Common::Error& error) {
    m_volumeId = 0;
    UnlockAndThrow(m_locker, error);
  } catch (...) {
    (void)Release(m_locker.get());
    throw;
  }
}

Create::~Create() { (void)Release(m_locker.get()); }

// Scoped delete.

Delete::Delete(const NamedVars::VarContainer& vars) : m_vars(vars) {
  const unsigned int stageId = NamedVars::GetVerified(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(m_vars, Key::ComputerID);
  const unsigned int volumeId = NamedVars::GetVerified(m_vars, Key::VolumeID);
  Volume* volume = Utility::GetVolume(stageId, computerId, volumeId);
  const unsigned int portionId = NamedVars::Get(volume->GetProperties(), Key::PortionID);
  (void)Utility::GetHeadPortion(stageId, computerId, portionId);
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(stageId, computerId, portionId));
}

Delete::~Delete() { (void)Release(m_locker.get()); }

Common::Error Delete::Execute() {
  const unsigned int stageId = NamedVars::GetVerified(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(m_vars, Key::ComputerID);
  const unsigned int volumeId = NamedVars::GetVerified(m_vars, Key::VolumeID);
  Computer& computer = Utility::GetComputer(stageId, computerId);
  Volume* volume = Utility::GetVolume(computer, volumeId);
  const unsigned int portionId = NamedVars::Get(volume->GetProperties(), Key::PortionID);
  (void)m_vars.Set(Key::PortionID, portionId);
  // The volume goes only with its partition: a refused deletion leaves both.
  Common::Error error = computer.GetPSManager().DeletePortion(m_vars);
  if (error.Failed()) return error;
  volume->Release(1);
  computer.DeleteVolume(volumeId);
  return Common::Error();
}

// Scoped change.

Change::Change(const NamedVars::VarContainer& vars) {
  m_stageId = NamedVars::GetVerified(vars, Key::StageID);
  m_computerId = NamedVars::GetVerified(vars, Key::ComputerID);
  const unsigned int volumeId = NamedVars::GetVerified(vars, Key::VolumeID);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  Volume* volume = Utility::GetVolume(computer, volumeId);
  m_portionId = NamedVars::Get(volume->GetProperties(), Key::PortionID);
  const PSPortion& portion = Utility::GetHeadPortion(computer, m_portionId);
  if (portion.IsEmpty()) throw Absent(COMMON_LOCATION, ErrorCode::kNoPortion);
  // The disks under the partition, as they were when it was locked.
  std::unique_ptr<PSPortion::Location> where = portion.GetLocation() ? portion.GetLocation()->Clone() : nullptr;
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(m_stageId, m_computerId, m_portionId));
  try {
    NamedVars::VarContainer copy = vars;
    (void)copy.Set(Key::PortionID, m_portionId);
    (void)copy.Set(std::string(kChangedPortionKey), m_portionId);
    Common::Error error = computer.GetPSManager().ChangePortion(copy);
    if (error.Failed()) throw Fdisk::Error(error);
    InvalidateDiskVisitor invalidate(computer.GetDisks());
    if (where) where->Accept(&invalidate);
  } catch (...) {
    (void)Release(m_locker.get());
    m_locker.reset();
    throw;
  }
}

Change::~Change() { (void)Release(m_locker.get()); }

// Clear disk.

std::map<unsigned int, PortionMap> SortLayerByDriver(const PortionMap& layer) {
  std::map<unsigned int, PortionMap> sorted;
  for (const auto& [id, portion] : layer) sorted[portion.GetDriverId()].emplace(id, portion);
  return sorted;
}

namespace {

// Each driver that owns portions on the disk, in the manager's order, with
// copies of just those portions (portions a driver passes through from below
// stay with their owner).
struct Removal {
  PSDriver* driver;
  PortionMap portions;
};

std::vector<Removal> RemovalsOn(Computer& computer, unsigned int diskId) {
  PSManager& manager = computer.GetPSManager();
  PSDriverFactory& factory = computer.GetPSDriverFactory();
  const PSManager::LayersPool& pool = manager.GetLayersPool();
  std::vector<Removal> removals;
  for (unsigned int driverId : manager.GetDriversOrder()) {
    auto layer = pool.find(driverId);
    if (layer == pool.end()) continue;
    PortionMap own;
    for (unsigned int id : GetCulledLayerByDisk(layer->second, diskId)) {
      auto portion = layer->second.find(id);
      if (portion != layer->second.end() && portion->second.GetDriverId() == driverId) own.emplace(id, portion->second);
    }
    if (!own.empty()) removals.push_back({&factory.GetDriver(driverId), std::move(own)});
  }
  return removals;
}

// The schemes on one disk can nest (a GPT behind its protective MBR, a
// dynamic disk inside an MBR partition); removing the upper one can leave
// the lower one standing, so removal repeats, a pass per driver slot at most.
constexpr int kClearPasses = 3;

}  // namespace

ClearDisk::ClearDisk(const NamedVars::VarContainer& vars) {
  const unsigned int stageId = NamedVars::GetVerified(vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(vars, Key::ComputerID);
  const unsigned int diskId = NamedVars::GetVerified(vars, Key::DiskID);
  Computer& computer = Utility::GetComputer(stageId, computerId);
  PSManager& manager = computer.GetPSManager();
  if (manager.GetDriversOrder().empty()) throw Absent(COMMON_LOCATION, ErrorCode::kNoDriver);
  const std::pair<bool, unsigned int> raw = GetRawPortionByDisk(manager.GetRawLayer(), diskId);
  if (!raw.first) throw Absent(COMMON_LOCATION, ErrorCode::kNoPortion);
  Disk* disk = Utility::GetDisk(computer, diskId);

  m_locker = Locked(std::make_unique<Utility::DiskLocker>(stageId, computerId, std::list<unsigned int>{raw.second}));
  try {
    NamedVars::VarContainer bag;
    (void)bag.Set(Key::RealOperation, true);
    (void)bag.Set(Key::RemoveCleanup, true);
    const DiskMap disks{{diskId, disk}};
    for (int pass = 0; pass < kClearPasses; ++pass) {
      std::vector<Removal> removals = RemovalsOn(computer, diskId);
      if (removals.empty()) break;
      PSDriverFactory& factory = computer.GetPSDriverFactory();
      Common::Error failure;
      for (Removal& removal : removals) {
        // The disk form removes the driver's scheme from the disk; a driver
        // that only removes by portions gets those.
        Common::Error error = removal.driver->Remove(factory, disks, removal.portions, bag);
        if (error.GetCode() == ErrorCode::kNotImplemented)
          error = removal.driver->Remove(factory, manager.GetRawLayer(), removal.portions, bag);
        if (error.Failed()) {
          failure = error;
          break;
        }
      }
      // Committed only when every driver could remove: a refusal must not
      // leave the disk half cleared.
      if (failure.IsSuccess()) {
        for (Removal& removal : removals) {
          Common::Error error = removal.driver->Commit();
          if (error.Failed()) {
            failure = error;
            break;
          }
        }
      }
      // Read back from the disks: what was committed shows, removals that
      // were not committed are dropped with the drivers' state.
      manager.Refresh(PSManager::Mode::Full);
      if (failure.Failed()) throw Fdisk::Error(failure);
    }
  } catch (...) {
    (void)Release(m_locker.get());
    m_locker.reset();
    throw;
  }
}

ClearDisk::~ClearDisk() { (void)Release(m_locker.get()); }

}  // namespace Operation

namespace Operations {

// Command create.

Create::Create(const NamedVars::VarContainer& vars) : m_vars(vars) {
  const unsigned int stageId = NamedVars::GetVerified(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(m_vars, Key::ComputerID);
  const unsigned int portionId = NamedVars::GetVerified(m_vars, Key::PortionID);
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(stageId, computerId, portionId));
}

Create::~Create() { (void)Release(m_locker.get()); }

Common::Error Create::Execute() {
  const unsigned int stageId = NamedVars::Get(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::Get(m_vars, Key::ComputerID);
  Computer& computer = Utility::GetComputer(stageId, computerId);
  const unsigned int freeId = NamedVars::Get(m_vars, Key::PortionID);
  if (!CanCreateVolume(Utility::GetHeadPortion(computer, freeId)))
    return MakeError(COMMON_LOCATION, ErrorCode::kNoVolume);
  FileSystem::CheckFormatRequest(m_vars);
  unsigned int created = 0;
  Common::Error error = computer.GetPSManager().CreatePortion(m_vars, created);
  if (error.Failed()) return error;
  m_portionId = created;
  (void)m_vars.Set(Key::PortionID, created);
  std::unique_ptr<Volume> volume = CreateVolume(m_vars, 0);
  if (!volume) return MakeError(COMMON_LOCATION, ErrorCode::kNoVolume);
  const unsigned int volumeId = computer.AddVolume(std::move(volume));
  error = VolumeFileSystem(computer, volumeId).Format(m_vars);
  if (error.Failed()) return error;
  m_created = true;
  return Common::Error();
}

unsigned int Create::GetPortionId() const {
  if (!m_created) throw Absent(COMMON_LOCATION, ErrorCode::kNoVolume);
  return m_portionId;
}

// Command delete.

Delete::Delete(const NamedVars::VarContainer& vars) : m_vars(vars) {
  const unsigned int stageId = NamedVars::GetVerified(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(m_vars, Key::ComputerID);
  const unsigned int portionId = NamedVars::GetVerified(m_vars, Key::PortionID);
  (void)Utility::GetHeadPortion(stageId, computerId, portionId);
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(stageId, computerId, portionId));
}

Delete::~Delete() { (void)Release(m_locker.get()); }

Common::Error Delete::Execute() {
  const unsigned int stageId = NamedVars::Get(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::Get(m_vars, Key::ComputerID);
  return Utility::GetComputer(stageId, computerId).GetPSManager().DeletePortion(m_vars);
}

// Command change.

Change::Change(const NamedVars::VarContainer& vars) : m_vars(vars) {
  const unsigned int stageId = NamedVars::GetVerified(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::GetVerified(m_vars, Key::ComputerID);
  const unsigned int portionId = NamedVars::GetVerified(m_vars, Key::PortionID);
  if (Utility::GetHeadPortion(stageId, computerId, portionId).IsEmpty())
    throw Absent(COMMON_LOCATION, ErrorCode::kNoPortion);
  m_locker = Locked(std::make_unique<Utility::DiskLocker>(stageId, computerId, portionId));
}

Change::~Change() { (void)Release(m_locker.get()); }

Common::Error Change::Execute() {
  const unsigned int stageId = NamedVars::Get(m_vars, Key::StageID);
  const unsigned int computerId = NamedVars::Get(m_vars, Key::ComputerID);
  const unsigned int portionId = NamedVars::Get(m_vars, Key::PortionID);
  Computer& computer = Utility::GetComputer(stageId, computerId);
  const PSPortion& portion = Utility::GetHeadPortion(computer, portionId);
  std::unique_ptr<PSPortion::Location> where = portion.GetLocation() ? portion.GetLocation()->Clone() : nullptr;
  Common::Error error = computer.GetPSManager().ChangePortion(m_vars);
  if (error.IsSuccess() && where) {
    InvalidateDiskVisitor invalidate(computer.GetDisks());
    where->Accept(&invalidate);
  }
  return error;
}

}  // namespace Operations

// The stage's entries: each operation is built, run and destroyed (which
// unlocks) within the call.

namespace {

Common::Error StageCreate(const NamedVars::VarContainer& vars, unsigned int& volumeId) {
  volumeId = 0;
  Operation::Create create(vars);
  volumeId = create.GetVolumeId();
  return Common::Error();
}

Common::Error StageDelete(const NamedVars::VarContainer& vars) {
  Operation::Delete remove(vars);
  return remove.Execute();
}

Common::Error StageChange(const NamedVars::VarContainer& vars) {
  Operation::Change change(vars);
  return Common::Error();
}

Common::Error StageClearDisk(const NamedVars::VarContainer& vars) {
  Operation::ClearDisk clear(vars);
  return Common::Error();
}

const bool kStageOperationsInstalled = (InstallStageOperations(), true);

}  // namespace

void InstallStageOperations() {
  RealStage::Operations operations;
  operations.create = &StageCreate;
  operations.remove = &StageDelete;
  operations.change = &StageChange;
  operations.clearDisk = &StageClearDisk;
  (void)RealStage::SetOperations(std::move(operations));
}

}  // namespace Fdisk
