#include "fdisk/ver2c/ps_manager.h"

#include <algorithm>
#include <iterator>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/raw_driver.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {
namespace ps_manager_cpp { namespace {

bool SamePortionIds(const PortionMap& a, const PortionMap& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

} }  // namespace ps_manager_cpp

PSManager::PSManager(unsigned int stageId, unsigned int computerId)
    : m_stageId(stageId), m_computerId(computerId) {}

void PSManager::Clear() {
  m_layers.clear();
  m_driversOrder.clear();
  m_rawPosition.reset();
  m_headPosition.reset();
}

PSManager::LayersPool::iterator PSManager::StoreLayer(unsigned int driverId, const PortionMap& layer) {
  auto [it, inserted] = m_layers.emplace(driverId, layer);
  if (!inserted) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoLayer);
  return it;
}

void PSManager::Refresh(int mode) {
  switch (mode) {
    case Mode::Full: FullRefresh(); return;
    case Mode::Keep: return;
    case Mode::Resift: ResiftRefresh(); return;
  }
  throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
}

void PSManager::FullRefresh() {
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  PSDriverFactory& factory = computer.GetPSDriverFactory();
  Clear();
  // The missing disks of the previous refresh belong to the drivers that the
  // reset deletes; the computer must not keep pointers to them.
  computer.DropAppendedDisks();
  factory.Reset();

  PSRawDriver& raw = factory.GetRawDriver();
  (void)raw.ProcessDisks(computer.GetDisks(), PortionMap());
  auto below = StoreLayer(raw.GetID(), raw.GetLayer());
  m_rawPosition = below->first;
  computer.AppendMissingDisks(raw.GetMissingDisks());

  for (PSDriver* driver : factory.CreateDriversOrderedPool()) {
    (void)driver->Refresh(m_layers.at(*m_rawPosition), below->second);
    below = StoreLayer(driver->GetID(), driver->GetLayer());
    m_headPosition = below->first;
    computer.AppendMissingDisks(driver->GetMissingDisks());
    m_driversOrder.push_back(driver->GetID());
  }

  factory.Reclaim();
  SiftDriversOrder();
}

void PSManager::ResiftRefresh() {
  if (m_driversOrder.empty()) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoDriver);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  PSDriverFactory& factory = computer.GetPSDriverFactory();
  const std::list<unsigned int> order = m_driversOrder;
  Clear();
  m_driversOrder = order;

  PSRawDriver& raw = factory.GetRawDriver();
  auto rawLayer = StoreLayer(raw.GetID(), raw.GetLayer());
  m_rawPosition = rawLayer->first;
  m_headPosition = rawLayer->first;

  const auto& pool = factory.GetDriversPool();
  for (unsigned int id : order) {
    auto it = pool.find(id);
    if (it == pool.end()) continue;
    PSDriver* driver = it->second;
    (void)driver->SiftRefresh(rawLayer->second);
    auto stored = StoreLayer(id, driver->GetLayer());
    if (!ps_manager_cpp::SamePortionIds(stored->second, rawLayer->second)) m_headPosition = stored->first;
    computer.AppendMissingDisks(driver->GetMissingDisks());
  }

  factory.Reclaim();
  SiftDriversOrder();
}

const PSPortion& PSManager::FindPortion(unsigned int portionId) const {
  for (const auto& layer : m_layers) {
    auto it = layer.second.find(portionId);
    if (it != layer.second.end()) return it->second;
  }
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNoPortion);
}

const PortionMap& PSManager::GetLayer(unsigned int driverId) const {
  auto it = m_layers.find(driverId);
  if (it == m_layers.end()) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoLayer);
  return it->second;
}

const PortionMap& PSManager::GetRawLayer() const {
  if (!m_rawPosition) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoLayer);
  return GetLayer(*m_rawPosition);
}

const PortionMap& PSManager::GetHeadLayer() const {
  if (!m_headPosition) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoLayer);
  return GetLayer(*m_headPosition);
}

void PSManager::SiftDriversOrder() {
  const Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  const auto& pool = computer.GetPSDriverFactory().GetDriversPool();
  m_driversOrder.remove_if([&pool](unsigned int id) { return pool.count(id) == 0; });
}

// The driver's own error comes back to the caller as it is: it says what
// went wrong, where a generic "not implemented" would hide it.

Common::Error PSManager::CreatePortion(const NamedVars::VarContainer& request, unsigned int& portionId) {
  portionId = 0;
  const unsigned int id = NamedVars::GetVerified(request, NamedVars::Key::PortionID);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  const PSPortion& portion = Utility::GetHeadPortion(computer, id);
  PSDriver& driver = computer.GetPSDriverFactory().GetDriver(portion.GetDriverId());
  try {
    unsigned int created = 0;
    Common::Error error = driver.CreatePortion(request, created);
    if (error.IsSuccess()) error = driver.Commit();
    if (error.Failed()) return error;
    portionId = created;
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSManager::ChangePortion(const NamedVars::VarContainer& request) {
  const unsigned int id = NamedVars::GetVerified(request, NamedVars::Key::PortionID);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  const PSPortion& portion = Utility::GetHeadPortion(computer, id);
  PSDriver& driver = computer.GetPSDriverFactory().GetDriver(portion.GetDriverId());
  try {
    Common::Error error = driver.ChangePortion(request);
    if (error.IsSuccess()) error = driver.Commit();
    return error;
  } catch (const Fdisk::Error& error) {
    return error;
  }
}

Common::Error PSManager::DeletePortion(const NamedVars::VarContainer& request) {
  const unsigned int id = NamedVars::GetVerified(request, NamedVars::Key::PortionID);
  Computer& computer = Utility::GetComputer(m_stageId, m_computerId);
  const PSPortion& portion = Utility::GetHeadPortion(computer, id);
  if (portion.IsEmpty()) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoPortion);
  PSDriver& driver = computer.GetPSDriverFactory().GetDriver(portion.GetDriverId());
  try {
    Common::Error error = driver.DeletePortion(request);
    if (error.IsSuccess()) error = driver.Commit();
    return error;
  } catch (const Common::Error& error) {
    return error;
  }
}

}  // namespace Fdisk
