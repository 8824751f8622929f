#include "fdisk/ver2c/master.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace Fdisk {
namespace master_cpp { namespace {

// Start and Finish may come from any thread: the count and the instance
// change together under the lock, and readers see either whole.
std::mutex g_fdiskMasterLock;
std::atomic<Master*> g_fdiskMaster{nullptr};
std::atomic<int> g_fdiskMasterUses{0};
// Function-local, so that a library may install its maker during static
// initialisation.
Stage::ComputerMaker& FdiskComputerMaker() {
  static Stage::ComputerMaker maker;
  return maker;
}

Common::Error NotImplemented(unsigned long long location) {
  return MakeError(location, ErrorCode::kNotImplemented);
}

RealStage::Operations& FdiskStageOperations() {
  static RealStage::Operations operations;
  return operations;
}

// The stage answers every failure of an operation as its result.
template <class F>
Common::Error Guarded(F&& run) {
  try {
    return run();
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return MakeError(COMMON_LOCATION, ErrorCode::kOutOfMemory);
  }
}

} }  // namespace master_cpp

// Stage.

Stage::ComputerMaker Stage::SetComputerMaker(ComputerMaker maker) {
  ComputerMaker previous = std::move(master_cpp::FdiskComputerMaker());
  master_cpp::FdiskComputerMaker() = std::move(maker);
  return previous;
}

Stage::Stage() = default;

Stage::~Stage() {
  for (auto& entry : m_archives) delete entry.second;
  for (auto& entry : m_computers) delete entry.second;
}

unsigned int Stage::StoreComputer(std::unique_ptr<Computer> computer) {
  const unsigned int id = computer->GetID();
  auto it = m_computers.find(id);
  if (it != m_computers.end()) {
    delete it->second;
    it->second = computer.release();
  } else {
    m_computers.emplace(id, computer.get());
    computer.release();
  }
  m_currentComputer = id;
  return id;
}

unsigned int Stage::OpenComputer() {
  std::unique_ptr<Computer> computer;
  if (master_cpp::FdiskComputerMaker()) computer = master_cpp::FdiskComputerMaker()(GetID());
  if (!computer) computer = std::make_unique<Computer>(GetID());
  return StoreComputer(std::move(computer));
}

unsigned int Stage::LoadLocalComputer() {
  if (m_currentComputer != 0) {
    auto it = m_computers.find(m_currentComputer);
    if (it != m_computers.end()) {
      delete it->second;
      m_computers.erase(it);
    }
  }
  return OpenComputer();
}

void Stage::CloseComputer(unsigned int computerId) {
  auto it = m_computers.find(computerId);
  if (it == m_computers.end()) return;
  delete it->second;
  m_computers.erase(it);
  if (m_currentComputer == computerId) m_currentComputer = 0;
}

Computer& Stage::GetComputer(unsigned int computerId) const {
  auto it = m_computers.find(computerId);
  if (it == m_computers.end()) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoComputer);
  return *it->second;
}

unsigned int Stage::LoadRemoteComputer() {
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

unsigned int Stage::OpenArchive(const char*) {
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

void Stage::CloseArchive(unsigned int archiveId) {
  auto it = m_archives.find(archiveId);
  if (it == m_archives.end()) return;
  delete it->second;
  m_archives.erase(it);
}

unsigned int Stage::Clone() {
  Master* master = Master::Instance();
  if (!master) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoStage);
  return master->Add(std::make_unique<VirtStage>(*this));
}

// Real stage.

Common::Error RealStage::Convert(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
RealStage::Operations RealStage::SetOperations(Operations operations) {
  Operations previous = std::move(master_cpp::FdiskStageOperations());
  master_cpp::FdiskStageOperations() = std::move(operations);
  return previous;
}

Common::Error RealStage::Create(const NamedVars::VarContainer& request, unsigned int& volumeId) {
  volumeId = 0;
  const auto& create = master_cpp::FdiskStageOperations().create;
  if (!create) return master_cpp::NotImplemented(COMMON_LOCATION);
  Common::Error error = master_cpp::Guarded([&] { return create(request, volumeId); });
  if (error.Failed()) volumeId = 0;
  return error;
}
Common::Error RealStage::Delete(const NamedVars::VarContainer& request) {
  const auto& remove = master_cpp::FdiskStageOperations().remove;
  if (!remove) return master_cpp::NotImplemented(COMMON_LOCATION);
  return master_cpp::Guarded([&] { return remove(request); });
}
Common::Error RealStage::Change(const NamedVars::VarContainer& request) {
  const auto& change = master_cpp::FdiskStageOperations().change;
  if (!change) return master_cpp::NotImplemented(COMMON_LOCATION);
  return master_cpp::Guarded([&] { return change(request); });
}
Common::Error RealStage::Merge(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error RealStage::Split(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error RealStage::ClearDisk(const NamedVars::VarContainer& request) {
  const auto& clearDisk = master_cpp::FdiskStageOperations().clearDisk;
  if (!clearDisk) return master_cpp::NotImplemented(COMMON_LOCATION);
  return master_cpp::Guarded([&] { return clearDisk(request); });
}

// Virtual stage.

VirtStage::VirtStage(const Stage&) {}
Common::Error VirtStage::Convert(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error VirtStage::Create(const NamedVars::VarContainer&, unsigned int& volumeId) {
  volumeId = 0;
  return master_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error VirtStage::Delete(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error VirtStage::Change(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error VirtStage::Merge(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error VirtStage::Split(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error VirtStage::ClearDisk(const NamedVars::VarContainer&) { return master_cpp::NotImplemented(COMMON_LOCATION); }

// Master.

Master::Master() {
  auto stage = std::make_unique<RealStage>();
  m_realStageId = stage->GetID();
  m_stages.emplace(m_realStageId, stage.release());
}

Master::~Master() {
  for (auto& entry : m_stages) delete entry.second;
}

unsigned int Master::Start() {
  std::lock_guard<std::mutex> lock(master_cpp::g_fdiskMasterLock);
  if (!master_cpp::g_fdiskMaster) {
    master_cpp::g_fdiskMaster = new Master();
    master_cpp::g_fdiskMasterUses = 0;
  }
  ++master_cpp::g_fdiskMasterUses;
  return master_cpp::g_fdiskMaster.load()->m_realStageId;
}

void Master::Finish() {
  Master* master = nullptr;
  {
    std::lock_guard<std::mutex> lock(master_cpp::g_fdiskMasterLock);
    if (!master_cpp::g_fdiskMaster) return;
    if (--master_cpp::g_fdiskMasterUses > 0) return;
    master = master_cpp::g_fdiskMaster.exchange(nullptr);
    master_cpp::g_fdiskMasterUses = 0;
  }
  delete master;
}

Master* Master::Instance() { return master_cpp::g_fdiskMaster; }

int Master::UseCount() { return master_cpp::g_fdiskMasterUses; }

Stage& Master::GetStage(unsigned int stageId) const {
  auto it = m_stages.find(stageId);
  if (it == m_stages.end()) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoStage);
  return *it->second;
}

unsigned int Master::Add(std::unique_ptr<Stage> stage) {
  const unsigned int id = stage->GetID();
  auto it = m_stages.find(id);
  if (it != m_stages.end()) {
    delete it->second;
    it->second = stage.release();
  } else {
    m_stages.emplace(id, stage.get());
    stage.release();
  }
  return id;
}

Common::Error Master::Delete(unsigned int stageId) {
  auto it = m_stages.find(stageId);
  if (it == m_stages.end()) return MakeError(COMMON_LOCATION, ErrorCode::kNoStage);
  delete it->second;
  m_stages.erase(it);
  return Common::Error();
}

}  // namespace Fdisk
