#include "fdisk/ver2c/ps_driver.h"

#include <utility>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/raw_driver.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "fdisk/ver2c/stand_in_drivers.h"

namespace Fdisk {
namespace ps_driver_cpp { namespace {

Common::Error NotImplemented(unsigned long long location) {
  return MakeError(location, ErrorCode::kNotImplemented);
}

// Function-local, so that libraries may install their makers during static
// initialisation.
PSDriverFactory::DriverMaker* FdiskDriverMakers() {
  static PSDriverFactory::DriverMaker makers[3];
  return makers;
}

std::unique_ptr<PSDriver> MakeStandIn(PSDriverFactory::PoolSlot slot) {
  switch (slot) {
    case PSDriverFactory::SlotMbr: return std::make_unique<PassThroughDriver>(PS::Mbr);
    case PSDriverFactory::SlotGpt: return std::make_unique<PassThroughDriver>(PS::Gpt);
    case PSDriverFactory::SlotLdm: return std::make_unique<PSLdmDriverBase>();
  }
  throw Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
}

} }  // namespace ps_driver_cpp

// The contract's defaults.

std::unique_ptr<PSDriver> PSDriver::Clone() const {
  throw Error::Make(COMMON_LOCATION, ErrorCode::kNotImplemented);
}
Common::Error PSDriver::ProcessDisks(const DiskMap&, const PortionMap&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSDriver::ProcessDisks(const PortionMap&, const PortionMap&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSDriver::SiftRefresh(const PortionMap&) { return ps_driver_cpp::NotImplemented(COMMON_LOCATION); }
Common::Error PSDriver::Deploy(PSDriverFactory&, const DiskMap&, const PortionMap&,
                               const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSDriver::Deploy(PSDriverFactory&, const PortionMap&, const PortionMap&,
                               const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSDriver::Remove(PSDriverFactory&, const DiskMap&, const PortionMap&,
                               const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSDriver::Remove(PSDriverFactory&, const PortionMap&, const PortionMap&,
                               const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}

// The factory.

PSDriverFactory::PSDriverFactory(unsigned int stageId, unsigned int computerId)
    : m_stageId(stageId), m_computerId(computerId) {
  Reset();
}

PSDriverFactory::~PSDriverFactory() {
  for (auto& entry : m_pool) delete entry.second;
  delete m_rawDriver;
}

void PSDriverFactory::Reset() {
  auto raw = std::make_unique<PSRawDriver>();
  for (auto& entry : m_pool) delete entry.second;
  m_pool.clear();
  delete m_rawDriver;
  m_rawDriver = raw.release();
}

PSDriverFactory::DriverMaker PSDriverFactory::SetDriverMaker(PoolSlot slot, DriverMaker maker) {
  DriverMaker previous = std::move(ps_driver_cpp::FdiskDriverMakers()[slot]);
  ps_driver_cpp::FdiskDriverMakers()[slot] = std::move(maker);
  return previous;
}

std::list<PSDriver*> PSDriverFactory::CreateDriversOrderedPool() {
  std::list<PSDriver*> ordered;
  for (PoolSlot slot : {SlotMbr, SlotGpt, SlotLdm}) {
    std::unique_ptr<PSDriver> driver =
        ps_driver_cpp::FdiskDriverMakers()[slot] ? ps_driver_cpp::FdiskDriverMakers()[slot]() : ps_driver_cpp::MakeStandIn(slot);
    if (!driver) driver = ps_driver_cpp::MakeStandIn(slot);
    (void)driver->GetProperties().Set(NamedVars::Key::StageID, m_stageId);
    (void)driver->GetProperties().Set(NamedVars::Key::ComputerID, m_computerId);
    PSDriver* raw = driver.get();
    m_pool.emplace(raw->GetID(), raw);
    driver.release();
    ordered.push_back(raw);
  }
  return ordered;
}

PSDriver& PSDriverFactory::GetDriver(unsigned int id) const {
  if (m_rawDriver && m_rawDriver->GetID() == id) return *m_rawDriver;
  auto it = m_pool.find(id);
  if (it == m_pool.end()) throw Error::Make(COMMON_LOCATION, ErrorCode::kNoDriver);
  return *it->second;
}

void PSDriverFactory::Reclaim() {
  for (auto it = m_pool.begin(); it != m_pool.end();) {
    PSDriver::Location* location = it->second->GetLocation();
    if (location && location->GetLayer().empty()) {
      delete it->second;
      it = m_pool.erase(it);
    } else {
      ++it;
    }
  }
}

// The raw driver.

Common::Error PSRawDriver::ProcessDisks(const DiskMap& disks, const PortionMap& portions) {
  m_layer = portions;
  for (const auto& [diskId, disk] : disks) {
    try {
      PSPortion portion(GetID(), std::make_unique<RawLocation>(diskId, disk->GetSimpleDisk()), false,
                        SimpleDiskRestricted::IOMode::Normal);
      m_layer.emplace(portion.GetID(), portion);
    } catch (const Common::Error&) {
      // A disk that cannot be read stays out of the raw layer.
    }
  }
  return Common::Error();
}

Common::Error PSRawDriver::CreatePortion(const NamedVars::VarContainer&, unsigned int& portionId) {
  portionId = 0;
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSRawDriver::DeletePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSRawDriver::ChangePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSRawDriver::Commit() { return ps_driver_cpp::NotImplemented(COMMON_LOCATION); }

// Stand-ins.

std::unique_ptr<PSDriver> PassThroughDriver::Clone() const {
  auto copy = std::make_unique<PassThroughDriver>(m_kind);
  copy->GetProperties() = GetProperties();
  copy->m_layer = m_layer;
  return copy;
}
Common::Error PassThroughDriver::ProcessDisks(const PortionMap&, const PortionMap& below) {
  m_layer = below;
  return Common::Error();
}
Common::Error PassThroughDriver::CreatePortion(const NamedVars::VarContainer&, unsigned int& portionId) {
  portionId = 0;
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PassThroughDriver::DeletePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PassThroughDriver::ChangePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PassThroughDriver::Commit() { return Common::Error(); }

std::unique_ptr<PSDriver> PSLdmDriverBase::Clone() const {
  auto copy = std::make_unique<PSLdmDriverBase>();
  copy->GetProperties() = GetProperties();
  copy->m_layer = m_layer;
  return copy;
}
Common::Error PSLdmDriverBase::ProcessDisks(const DiskMap&, const PortionMap&) { return Common::Error(); }
Common::Error PSLdmDriverBase::ProcessDisks(const PortionMap&, const PortionMap& below) {
  m_layer = below;
  return Common::Error();
}
Common::Error PSLdmDriverBase::Refresh(const PortionMap&, const PortionMap& below) {
  m_layer = below;
  return Common::Error();
}
Common::Error PSLdmDriverBase::SiftRefresh(const PortionMap& rawLayer) {
  m_layer = rawLayer;
  return Common::Error();
}
PSDriver::Location* PSLdmDriverBase::GetLocation() const {
  m_location = std::make_unique<LdmDriverLocation>(PortionMap());
  return m_location.get();
}
Common::Error PSLdmDriverBase::CreatePortion(const NamedVars::VarContainer&, unsigned int& portionId) {
  portionId = 0;
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSLdmDriverBase::DeletePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSLdmDriverBase::ChangePortion(const NamedVars::VarContainer&) {
  return ps_driver_cpp::NotImplemented(COMMON_LOCATION);
}
Common::Error PSLdmDriverBase::Commit() { return Common::Error(); }

}  // namespace Fdisk
