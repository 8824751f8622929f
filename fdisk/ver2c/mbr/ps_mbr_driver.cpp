#include "fdisk/ver2c/mbr/ps_mbr_driver.h"

#include <algorithm>
#include <utility>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/unowned_locations.h"

namespace Fdisk {
namespace ps_mbr_driver_cpp { namespace {

namespace Key = NamedVars::Key;

// Reads start, size and disk of an MBR location.
class GetLocationVisitor : public LocationVisitor {
 public:
  void ProcessMbr(MbrLocation* location) override {
    start = location->GetStart();
    size = location->GetSize();
    diskId = location->GetDiskId();
    found = true;
  }
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int diskId = 0;
  bool found = false;
};

class ChangeTypeVisitor : public LocationVisitor {
 public:
  explicit ChangeTypeVisitor(unsigned int type) : m_type(type) {}
  void ProcessMbr(MbrLocation* location) override { location->SetType(m_type); }

 private:
  unsigned int m_type;
};

class ChangeLocationVisitor : public LocationVisitor {
 public:
  ChangeLocationVisitor(unsigned long long start, unsigned long long size) : m_start(start), m_size(size) {}
  void ProcessMbr(MbrLocation* location) override {
    location->SetSize(m_size);
    location->SetStart(m_start);
  }

 private:
  unsigned long long m_start;
  unsigned long long m_size;
};

bool IsWholeDisk(const PSPortion& portion, unsigned int& diskId) {
  GetRawLocationVisitor v;
  portion.GetLocation()->Accept(&v);
  diskId = v.diskId;
  return v.found;
}

// "HiddenFlag" comes either as a hidden mode or as a plain flag.
bool ReadHiddenMode(const NamedVars::VarContainer& request, Mbr::HiddenMode& mode) {
  const NamedVars::VarBase* var = request.Find(Key::HiddenFlag.Text());
  if (!var) return false;
  if (var->Type() == typeid(bool)) {
    mode = NamedVars::CheckedValue<bool>(*var) ? Mbr::HiddenModeHidden : Mbr::HiddenModeVisible;
  } else {
    mode = NamedVars::CheckedValue<Mbr::HiddenMode>(*var);
  }
  return true;
}

} }  // namespace ps_mbr_driver_cpp

// The driver's location.

std::map<unsigned int, const PSPortion*> PSMbrDriver::StoreMbrLocation::BuildGap() {
  std::map<unsigned int, const PSPortion*> whole;
  for (const auto& [id, portion] : m_input) {
    unsigned int diskId = 0;
    if (ps_mbr_driver_cpp::IsWholeDisk(portion, diskId)) whole.emplace(diskId, &portion);
  }
  return whole;
}

PortionMap PSMbrDriver::StoreMbrLocation::GetLayer() {
  PortionMap layer;
  const auto whole = BuildGap();
  for (const auto& model : m_models) {
    auto it = whole.find(model.first);
    if (it != whole.end()) layer.emplace(it->second->GetID(), *it->second);
  }
  return layer;
}

std::map<unsigned int, std::vector<unsigned long long>> PSMbrDriver::StoreMbrLocation::GetTableSectors() {
  std::map<unsigned int, std::vector<unsigned long long>> pool;
  const auto whole = BuildGap();
  for (const auto& model : m_models) {
    auto it = whole.find(model.first);
    if (it != whole.end()) pool.emplace(it->second->GetID(), model.second->GetTableSectors());
  }
  return pool;
}

// The contract's map holds one value per key: each table sector maps to the
// id of its disk's whole-disk portion.
std::map<unsigned long long, unsigned long long> PSMbrDriver::StoreMbrLocation::GetSectorNumPool() {
  std::map<unsigned long long, unsigned long long> pool;
  for (const auto& [portionId, sectors] : GetTableSectors()) {
    for (unsigned long long s : sectors) pool.emplace(s, portionId);
  }
  return pool;
}

// The driver.

PSMbrDriver::PSMbrDriver() : m_location(std::make_unique<StoreMbrLocation>(m_models, m_input)) {}

PSMbrDriver::~PSMbrDriver() { Reset(); }

void PSMbrDriver::Reset() {
  m_models.clear();
  m_startIndex.clear();
  m_layer.clear();
}

const Mbr::Partitions* PSMbrDriver::GetModel(unsigned int diskId) const {
  auto it = m_models.find(diskId);
  return it == m_models.end() ? nullptr : it->second.get();
}

Mbr::Partitions* PSMbrDriver::GetModel(unsigned int diskId) {
  auto it = m_models.find(diskId);
  return it == m_models.end() ? nullptr : it->second.get();
}

Common::Error PSMbrDriver::ProcessDisks(const PortionMap&, const PortionMap& below) { return ProcessDisks(below); }

Common::Error PSMbrDriver::ProcessDisks(const PortionMap& below) {
  Reset();
  Mbr::Debug("Enter to process disks in Mbr Driver (id = %d)", GetID());
  m_input = below;
  for (const auto& [id, portion] : m_input) {
    unsigned int diskId = 0;
    if (!ps_mbr_driver_cpp::IsWholeDisk(portion, diskId) || m_models.count(diskId)) {
      m_layer.emplace(id, portion);
      continue;
    }
    auto model = std::make_unique<Mbr::Partitions>(portion.GetLocation()->GetSimpleDisk());
    if (model->Refresh().Failed()) {
      // Not an MBR disk for this driver; another may claim it.
      m_layer.emplace(id, portion);
      continue;
    }
    m_models.emplace(diskId, std::move(model));
  }
  RecalculateLayer();
  Mbr::Debug("Exit from process disks in Mbr Driver (id = %d)", GetID());
  return Common::Error();
}

PSPortion PSMbrDriver::MakePortion(unsigned int diskId, const Mbr::Partitions& model,
                                   const Mbr::PartitionInfo& r, bool limitSize) const {
  SimpleDisk* disk = model.GetDisk();
  const unsigned long long count = r.GetCount();
  unsigned long long size = count;
  if (limitSize) {
    // A partition recorded past the disk's end is shown up to the end only.
    const unsigned long long last = disk->GetMaxAbsSector();
    size = r.absStart > last ? 0 : std::min(count, last - r.absStart + 1);
  }
  const bool logical = r.tableSector != 0;
  auto location = std::make_unique<MbrLocation>(
      diskId, r.absStart, size, count, r.type != 0 ? r.entry.GetStart() : 0, r.type, disk,
      logical ? PartitionStatus::InEbr : PartitionStatus::InMbr, r.type != 0 && r.IsActive(), r.numbers);
  return PSPortion(GetID(), std::move(location), r.type == 0, SimpleDiskRestricted::IOMode::Normal);
}

void PSMbrDriver::RecalculateLayer() {
  PortionMap layer;
  std::map<unsigned int, std::map<unsigned long long, unsigned int>> index;
  for (auto& [diskId, model] : m_models) {
    model->RefreshNumbers();
    auto& oldIndex = m_startIndex[diskId];
    auto& newIndex = index[diskId];
    for (const Mbr::PartitionInfo& r : model->GetEntryesWithFreeSpace()) {
      if (r.type != 0) {
        auto known = oldIndex.find(r.absStart);
        if (known != oldIndex.end()) {
          auto old = m_layer.find(known->second);
          if (old != m_layer.end()) {
            layer.emplace(old->first, old->second);
            newIndex[r.absStart] = old->first;
            continue;
          }
        }
      }
      PSPortion portion = MakePortion(diskId, *model, r, true);
      const unsigned int id = portion.GetID();
      layer.emplace(id, std::move(portion));
      if (r.type != 0) newIndex[r.absStart] = id;
    }
  }
  for (const auto& [id, portion] : m_layer) {
    if (portion.GetDriverId() != GetID()) layer.emplace(id, portion);
  }
  m_layer.swap(layer);
  m_startIndex.swap(index);
}

// Requests.

PSPortion& PSMbrDriver::GetPortion(const NamedVars::VarContainer& request) {
  const unsigned int id = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::PortionID);
  auto it = m_layer.find(id);
  if (it == m_layer.end() || it->second.GetDriverId() != GetID())
    throw Mbr::Error::Make(COMMON_LOCATION, ErrorCode::kNoPortion);
  return it->second;
}

unsigned int PSMbrDriver::CreatePortion(unsigned int diskId, unsigned long long start, unsigned long long size,
                                        unsigned int type, bool primary, bool beginAligned, bool endAligned) {
  auto it = m_models.find(diskId);
  if (it == m_models.end()) throw Mbr::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  const Mbr::PartitionInfo r = it->second->Create(start, size, primary, type, beginAligned, endAligned);
  PSPortion portion = MakePortion(diskId, *it->second, r, false);
  const unsigned int id = portion.GetID();
  m_layer.erase(id);
  m_layer.emplace(id, std::move(portion));
  m_startIndex[diskId][r.absStart] = id;
  RecalculateLayer();
  return id;
}

Common::Error PSMbrDriver::CreatePortion(const NamedVars::VarContainer& request, unsigned int& portionId) {
  portionId = 0;
  try {
    const bool primary = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::PrimaryFlag);
    const unsigned int type = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::Type);
    const unsigned long long size = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::Size);
    const unsigned long long start = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::Start);
    const unsigned int diskId = NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::DiskID);
    const bool beginAligned = NamedVars::GetOptional(request, ps_mbr_driver_cpp::Key::BeginAligned, true);
    const bool endAligned = NamedVars::GetOptional(request, ps_mbr_driver_cpp::Key::EndAligned, true);
    portionId = CreatePortion(diskId, start, size, type, primary, beginAligned, endAligned);
    return Common::Error();
  } catch (const Common::Error& error) {
    portionId = 0;
    return error;
  }
}

Common::Error PSMbrDriver::DeletePortion(const NamedVars::VarContainer& request) {
  try {
    PSPortion& portion = GetPortion(request);
    ps_mbr_driver_cpp::GetLocationVisitor v;
    portion.GetLocation()->Accept(&v);
    auto it = m_models.find(v.diskId);
    if (!v.found || it == m_models.end()) throw Mbr::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
    it->second->Delete(v.start);
    m_startIndex[v.diskId].erase(v.start);
    m_layer.erase(portion.GetID());
    RecalculateLayer();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

// Every step runs on a copy of the disk's model; the copy replaces the model
// only when all the steps the request names have succeeded.
Common::Error PSMbrDriver::ChangePortion(const NamedVars::VarContainer& request) {
  try {
    PSPortion& portion = GetPortion(request);
    ps_mbr_driver_cpp::GetLocationVisitor v;
    portion.GetLocation()->Accept(&v);
    auto it = m_models.find(v.diskId);
    if (!v.found || it == m_models.end()) throw Mbr::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
    Mbr::Partitions model(*it->second);
    unsigned long long start = v.start;
    unsigned long long size = v.size;

    // Move.
    unsigned long long newStart = NamedVars::GetOptional(request, ps_mbr_driver_cpp::Key::Start, start);
    unsigned long long newSize = NamedVars::GetOptional(request, ps_mbr_driver_cpp::Key::Size, size);
    if (newStart != start || newSize != size) {
      model.MoveOn(start, newStart, newSize);
      start = newStart;
      size = newSize;
    }
    // Type.
    std::optional<unsigned int> type;
    if (request.Contains(ps_mbr_driver_cpp::Key::Type.Text())) {
      model.ChangeType(start, NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::Type));
      type = model.FindPartition(start)->type;
    }
    // Hidden mode.
    Mbr::HiddenMode mode = Mbr::HiddenModeVisible;
    if (ps_mbr_driver_cpp::ReadHiddenMode(request, mode)) model.ChangeHiddenFlag(start, mode);
    // Primary or logical.
    if (request.Contains(ps_mbr_driver_cpp::Key::PrimaryFlag.Text())) {
      const Mbr::PartitionInfo r = model.ChangePrimaryFlag(start, NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::PrimaryFlag));
      start = r.absStart;
      size = r.GetCount();
    }
    // Active flag.
    if (request.Contains(ps_mbr_driver_cpp::Key::ActiveBootStatus.Text()))
      model.ChangeActiveBootStatus(start, NamedVars::GetVerified(request, ps_mbr_driver_cpp::Key::ActiveBootStatus) ? 0x80 : 0x00);

    it->second->Swap(model);
    if (type) {
      ps_mbr_driver_cpp::ChangeTypeVisitor t(*type);
      portion.GetLocation()->Accept(&t);
    }
    if (start != v.start || size != v.size) {
      ps_mbr_driver_cpp::ChangeLocationVisitor l(start, size);
      portion.GetLocation()->Accept(&l);
      auto& index = m_startIndex[v.diskId];
      index.erase(v.start);
      index[start] = portion.GetID();
    }
    RecalculateLayer();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSMbrDriver::Commit() {
  try {
    for (auto& [diskId, model] : m_models) {
      Common::Error error = model->Commit();
      if (error.Failed()) return error;
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSMbrDriver::Deploy(PSDriverFactory&, const DiskMap& disks, const PortionMap&,
                                  const NamedVars::VarContainer&) {
  try {
    for (const auto& [diskId, disk] : disks) {
      if (m_models.count(diskId)) continue;
      auto model = std::make_unique<Mbr::Partitions>(disk->GetSimpleDisk());
      model->Deploy();
      m_models.emplace(diskId, std::move(model));
    }
    RecalculateLayer();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSMbrDriver::Deploy(PSDriverFactory&, const PortionMap&, const PortionMap& inside,
                                  const NamedVars::VarContainer&) {
  try {
    for (const auto& [id, portion] : inside) {
      auto model = std::make_unique<Mbr::Partitions>(portion.GetLocation()->GetSimpleDisk());
      model->Deploy();
      m_models.erase(id);
      m_models.emplace(id, std::move(model));
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSMbrDriver::Remove(PSDriverFactory&, const DiskMap& disks, const PortionMap&,
                                  const NamedVars::VarContainer&) {
  for (const auto& [diskId, disk] : disks) {
    auto it = m_models.find(diskId);
    if (it != m_models.end()) it->second->Remove();
  }
  return Common::Error();
}

Common::Error PSMbrDriver::Remove(PSDriverFactory&, const PortionMap&, const PortionMap& own,
                                  const NamedVars::VarContainer&) {
  for (const auto& [id, portion] : own) {
    unsigned int diskId = 0;
    if (!ps_mbr_driver_cpp::IsWholeDisk(portion, diskId)) continue;
    auto it = m_models.find(diskId);
    if (it != m_models.end()) it->second->Remove();
  }
  return Common::Error();
}

namespace Mbr {
void InstallDriver() {
  PSDriverFactory::SetDriverMaker(PSDriverFactory::SlotMbr, [] { return std::make_unique<PSMbrDriver>(); });
}

namespace ps_mbr_driver_cpp { namespace {
const bool g_fdiskMbrDriverInstalled = (InstallDriver(), true);
} }  // namespace ps_mbr_driver_cpp
}  // namespace Mbr

}  // namespace Fdisk
