#include "fdisk/ver2c/gpt/ps_gpt_driver.h"

#include <algorithm>
#include <utility>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/unowned_locations.h"

namespace Fdisk {
namespace ps_gpt_driver_cpp { namespace {

namespace Key = NamedVars::Key;

bool AddDisk(std::vector<unsigned int>& disks, unsigned int id) {
  auto it = std::lower_bound(disks.begin(), disks.end(), id);
  if (it != disks.end() && *it == id) return true;
  disks.insert(it, id);
  return false;
}

void RemoveDisk(std::vector<unsigned int>& disks, unsigned int id) {
  disks.erase(std::remove(disks.begin(), disks.end(), id), disks.end());
}

// The disk of a raw, MBR or GPT location.
class DiskOfVisitor : public LocationVisitor {
 public:
  void ProcessRaw(RawLocation* l) override { Set(l->GetDiskId()); }
  void ProcessMbr(MbrLocation* l) override { Set(l->GetDiskId()); }
  void ProcessGpt(GptLocation* l) override { Set(l->GetDiskId()); }
  unsigned int diskId = 0;
  bool found = false;

 private:
  void Set(unsigned int id) {
    diskId = id;
    found = true;
  }
};

Common::WString DefaultName() {
  const char* text = "Basic data partition";
  return Common::WString(text, text + 20);
}

} }  // namespace ps_gpt_driver_cpp

// Visitors.

void IsEfiTypeVisitor::ProcessMbr(MbrLocation* location) {
  kind = location->GetType() == Mbr::kTypeGptProtective ? Protective : Other;
  diskId = location->GetDiskId();
  start = location->GetStart();
  length = location->GetSize();
  recordedLength = location->GetOriginalSize();
}

// Free space is what has both GUIDs zero, here as in the table: an entry with
// a type but a zero unique GUID stays a partition.
void IsEfiTypeVisitor::ProcessGpt(GptLocation* location) {
  kind = location->GetGuid().IsNull() && location->GetPartitionType().IsNull() ? GptFree : Other;
  diskId = location->GetDiskId();
  start = location->GetStart();
  length = location->GetSize();
  recordedLength = 0;
}

void GetGptIdVisitor::ProcessGpt(GptLocation* location) {
  guid = location->GetGuid();
  diskId = location->GetDiskId();
  start = location->GetStart();
  length = location->GetSize();
  found = true;
}

void ChangeGptLocation::ProcessGpt(GptLocation* location) {
  location->SetSize(m_length);
  location->SetStart(m_start);
}

// The driver's location.

std::map<unsigned int, const PSPortion*> PSGptDriver::StoreGptContext::BuildGap() {
  std::map<unsigned int, const PSPortion*> whole;
  for (const auto& [id, portion] : m_raw) {
    GetRawLocationVisitor v;
    portion.GetLocation()->Accept(&v);
    if (v.found) whole.emplace(v.diskId, &portion);
  }
  return whole;
}

PortionMap PSGptDriver::StoreGptContext::GetLayer() {
  PortionMap layer;
  const auto whole = BuildGap();
  for (const auto& table : m_tables) {
    auto it = whole.find(table.first);
    if (it != whole.end()) layer.emplace(it->second->GetID(), *it->second);
  }
  return layer;
}

std::map<unsigned int, std::vector<unsigned long long>> PSGptDriver::StoreGptContext::GetSectorLists() {
  std::map<unsigned int, std::vector<unsigned long long>> pool;
  const auto whole = BuildGap();
  for (const auto& [diskId, table] : m_tables) {
    auto it = whole.find(diskId);
    if (it == whole.end()) continue;
    std::vector<unsigned long long>& list = pool[it->second->GetID()];
    const unsigned long long my = table->GetPrimaryHeaderOffset();
    const unsigned long long alt = table->GetReserveHeaderOffset();
    // Each copy's header and its whole entry array (the array's last sector
    // included, so that a copy taken from this list is complete).
    for (unsigned int i = 0; i <= table->GetDataBaseSize(); ++i) {
      list.push_back(my + i);
      list.push_back(alt - i);
    }
  }
  return pool;
}

std::map<unsigned long long, unsigned long long> PSGptDriver::StoreGptContext::GetSectorNumPool() {
  std::map<unsigned long long, unsigned long long> pool;
  for (const auto& [portionId, sectors] : GetSectorLists()) {
    for (unsigned long long s : sectors) pool.emplace(s, portionId);
  }
  return pool;
}

// The driver.

PSGptDriver::PSGptDriver() : m_location(std::make_unique<StoreGptContext>(m_tables, m_raw)) {}

PSGptDriver::~PSGptDriver() { Reset(); }

void PSGptDriver::Reset() {
  m_tables.clear();
  m_pending.clear();
  m_layer.clear();
  m_disks.clear();
}

const Gpt::GptPartitions* PSGptDriver::GetTable(unsigned int diskId) const {
  auto it = m_tables.find(diskId);
  return it == m_tables.end() ? nullptr : it->second.get();
}

Common::Error PSGptDriver::ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) {
  Reset();
  Gpt::Debug("Enter to process disks in Gpt Driver (id = %d)", GetID());
  m_raw = rawLayer;
  m_below = below;
  m_layer = below;
  for (const auto& [id, portion] : m_raw) {
    GetRawLocationVisitor v;
    portion.GetLocation()->Accept(&v);
    if (v.found) m_disks.emplace(v.diskId, portion.GetLocation()->GetSimpleDisk());
  }
  Common::Error result = RecalculateLayer();
  Gpt::Debug("Exit from process disks in Gpt Driver (id = %d)", GetID());
  return result;
}

PSPortion PSGptDriver::MakePortion(unsigned int diskId, const Gpt::SmartPartitionEntry& e) const {
  auto location = std::make_unique<GptLocation>(diskId, e.GetStartingLBA(), e.GetEndingLBA() - e.GetStartingLBA() + 1,
                                                e.GetUniquePartitionGUID(), e.GetPartitionTypeGUID(),
                                                m_disks.at(diskId));
  return PSPortion(GetID(), std::move(location), e.IsFree(), SimpleDiskRestricted::IOMode::Normal);
}

Common::Error PSGptDriver::ProcessPMBR(PortionMap& layer, unsigned int diskId, unsigned long long start,
                                       unsigned long long length) {
  auto disk = m_disks.find(diskId);
  if (disk == m_disks.end()) return Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  auto it = m_tables.find(diskId);
  if (it == m_tables.end()) {
    auto table = std::make_unique<Gpt::GptPartitions>(disk->second, start, length);
    Common::Error error = table->Refresh();
    if (error.Failed()) return error;
    it = m_tables.emplace(diskId, std::move(table)).first;
  }
  for (const Gpt::SmartPartitionEntry& e : it->second->GetEntryesWithFreeSpaces()) {
    PSPortion portion = MakePortion(diskId, e);
    const unsigned int id = portion.GetID();
    layer.emplace(id, std::move(portion));
  }
  return Common::Error();
}

Common::Error PSGptDriver::RecalculateLayer(const std::vector<unsigned int>& alsoFree) {
  PortionMap layer;
  std::vector<unsigned int> protective;
  std::vector<unsigned int> freeDisks(alsoFree.begin(), alsoFree.end());
  std::sort(freeDisks.begin(), freeDisks.end());
  // First the GPTs behind protective entries: on a disk where one loads, the
  // GPT's partitions are the disk's partitions, as the kernel and the tools
  // read it. The other MBR entries of a hybrid MBR only mirror GPT
  // partitions; they stay in the MBR, written back unchanged, and are not
  // shown, and neither is the MBR's free space over the GPT's partitions.
  std::vector<unsigned int> failed;
  for (const auto& [id, portion] : m_layer) {
    IsEfiTypeVisitor v;
    portion.GetLocation()->Accept(&v);
    if (v.kind != IsEfiTypeVisitor::Protective) continue;
    if (std::binary_search(failed.begin(), failed.end(), v.diskId)) continue;
    if (ps_gpt_driver_cpp::AddDisk(protective, v.diskId)) continue;
    if (ProcessPMBR(layer, v.diskId, v.start, v.recordedLength).Failed()) {
      ps_gpt_driver_cpp::RemoveDisk(protective, v.diskId);
      ps_gpt_driver_cpp::AddDisk(failed, v.diskId);
    }
  }
  for (const auto& [id, portion] : m_layer) {
    IsEfiTypeVisitor v;
    portion.GetLocation()->Accept(&v);
    const bool gptDisk = std::binary_search(protective.begin(), protective.end(), v.diskId);
    switch (v.kind) {
      case IsEfiTypeVisitor::GptFree:
        if (portion.GetDriverId() == GetID()) {
          ps_gpt_driver_cpp::AddDisk(freeDisks, v.diskId);
          break;
        }
        layer.emplace(id, portion);
        break;
      case IsEfiTypeVisitor::Protective:
        // The disk stays an MBR disk with a 0xEE partition when its GPT did
        // not load.
        if (!gptDisk) layer.emplace(id, portion);
        break;
      default:
        if (gptDisk && dynamic_cast<MbrLocation*>(portion.GetLocation())) break;
        layer.emplace(id, portion);
        break;
    }
  }
  for (unsigned int diskId : freeDisks) {
    auto it = m_tables.find(diskId);
    if (it == m_tables.end() || !m_disks.count(diskId)) continue;
    // Gaps of a disk whose protective portion was just expanded are there.
    if (std::binary_search(protective.begin(), protective.end(), diskId)) continue;
    for (const Gpt::SmartPartitionEntry& e : it->second->GetEntryesWithFreeSpaces()) {
      if (!e.IsFree()) continue;
      PSPortion portion = MakePortion(diskId, e);
      const unsigned int id = portion.GetID();
      layer.emplace(id, std::move(portion));
    }
  }
  m_layer.swap(layer);
  return Common::Error();
}

PSPortion& PSGptDriver::GetPortion(const NamedVars::VarContainer& request, GetGptIdVisitor& where) {
  const unsigned int id = NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::PortionID);
  auto it = m_layer.find(id);
  if (it == m_layer.end()) throw Gpt::Error::Make(COMMON_LOCATION, ErrorCode::kNoPortion);
  it->second.GetLocation()->Accept(&where);
  if (!where.found || !m_tables.count(where.diskId)) throw Gpt::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
  return it->second;
}

Common::Error PSGptDriver::CreatePortion(const NamedVars::VarContainer& request, unsigned int& portionId) {
  portionId = 0;
  try {
    const unsigned int diskId = NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::DiskID);
    auto it = m_tables.find(diskId);
    if (it == m_tables.end() || !m_disks.count(diskId)) throw Gpt::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
    const unsigned long long start = NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::Start);
    const unsigned long long size = NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::Size);
    const Guid type = NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::PartitionType);
    const Common::WString name = NamedVars::GetOptional(request, ps_gpt_driver_cpp::Key::FriendlyName, ps_gpt_driver_cpp::DefaultName());
    const Guid unique = it->second->Create(start, size, type, name);
    auto location = std::make_unique<GptLocation>(diskId, start, size, unique, type, m_disks.at(diskId));
    PSPortion portion(GetID(), std::move(location), false, SimpleDiskRestricted::IOMode::Normal);
    const unsigned int id = portion.GetID();
    m_layer.emplace(id, std::move(portion));
    (void)RecalculateLayer({diskId});
    portionId = id;
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSGptDriver::DeletePortion(const NamedVars::VarContainer& request) {
  try {
    GetGptIdVisitor where;
    PSPortion& portion = GetPortion(request, where);
    m_tables.at(where.diskId)->Delete(where.guid);
    m_layer.erase(portion.GetID());
    // The freed space shows at once, whether or not the disk had gaps.
    return RecalculateLayer({where.diskId});
  } catch (const Common::Error& error) {
    return error;
  }
}

// All steps run on a copy of the table, which replaces it only when every
// step the request names has succeeded.
Common::Error PSGptDriver::ChangePortion(const NamedVars::VarContainer& request) {
  try {
    GetGptIdVisitor where;
    PSPortion& portion = GetPortion(request, where);
    std::unique_ptr<Gpt::GptPartitions>& table = m_tables.at(where.diskId);
    std::unique_ptr<Gpt::GptPartitions> copy = table->Clone();
    const unsigned long long start = NamedVars::GetOptional(request, ps_gpt_driver_cpp::Key::Start, where.start);
    const unsigned long long size = NamedVars::GetOptional(request, ps_gpt_driver_cpp::Key::Size, where.length);
    if (start != where.start || size != where.length) copy->Move(where.guid, start, size);
    if (request.Contains(ps_gpt_driver_cpp::Key::PartitionType.Text()))
      copy->SetType(where.guid, NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::PartitionType));
    if (request.Contains(ps_gpt_driver_cpp::Key::FriendlyName.Text()))
      copy->SetName(where.guid, NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::FriendlyName));
    if (request.Contains(ps_gpt_driver_cpp::Key::FlagPartitionAsHardwarePart.Text()))
      copy->SetNeedForSystemFlag(where.guid, NamedVars::GetVerified(request, ps_gpt_driver_cpp::Key::FlagPartitionAsHardwarePart));
    table.swap(copy);
    ChangeGptLocation change(start, size);
    portion.GetLocation()->Accept(&change);
    return RecalculateLayer({where.diskId});
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSGptDriver::Deploy(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                  const NamedVars::VarContainer& request) {
  auto mbr = std::make_unique<PSMbrDriver>();
  Common::Error error = mbr->Deploy(factory, disks, portions, request);
  if (error.Failed()) return error;
  std::vector<unsigned int> deployed;
  for (const auto& [diskId, disk] : disks) {
    SimpleDisk* device = disk->GetSimpleDisk();
    std::unique_ptr<Gpt::GptPartitions> made;
    Gpt::GptPartitions* table = nullptr;
    auto held = m_tables.find(diskId);
    if (held != m_tables.end()) {
      table = held->second.get();
    } else {
      made = std::make_unique<Gpt::GptPartitions>(device, 1, Gpt::kMax32);
      table = made.get();
    }
    error = table->Deploy();
    if (error.IsSuccess()) {
      // The protective entry covers the disk from sector 1, as far as 32 bits
      // reach, without alignment, so that it ends at the alternate header.
      NamedVars::VarContainer pmbr;
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::DiskID, diskId);
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::Start, 1ull);
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::Size, std::min(device->GetMaxAbsSector(), Gpt::kMax32));
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::PrimaryFlag, true);
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::Type, Mbr::kTypeGptProtective);
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::BeginAligned, false);
      (void)pmbr.Set(ps_gpt_driver_cpp::Key::EndAligned, false);
      unsigned int id = 0;
      error = mbr->CreatePortion(pmbr, id);
    }
    if (error.Failed()) return error;
    if (made) m_tables.emplace(diskId, std::move(made));
    m_disks.emplace(diskId, device);
    deployed.push_back(diskId);
  }
  // The disks are GPT disks now: what the layer said of them before goes.
  for (auto it = m_layer.begin(); it != m_layer.end();) {
    ps_gpt_driver_cpp::DiskOfVisitor v;
    it->second.GetLocation()->Accept(&v);
    if (v.found && std::find(deployed.begin(), deployed.end(), v.diskId) != deployed.end())
      it = m_layer.erase(it);
    else
      ++it;
  }
  for (const auto& [id, portion] : mbr->GetLayer()) m_layer.emplace(id, portion);
  m_pending.push_back(std::move(mbr));
  (void)RecalculateLayer();
  return Common::Error();
}

Common::Error PSGptDriver::Deploy(PSDriverFactory&, const PortionMap&, const PortionMap&,
                                  const NamedVars::VarContainer&) {
  return Common::Error();
}

// Removing a GPT wipes both headers and also clears the protective entry, so
// that the disk does not look GPT-protected without a GPT; the rest of the
// MBR (boot code included) stays.
Common::Error PSGptDriver::Remove(PSDriverFactory&, const DiskMap& disks, const PortionMap&,
                                  const NamedVars::VarContainer&) {
  auto mbr = std::make_unique<PSMbrDriver>();
  (void)mbr->ProcessDisks(m_raw, m_raw);
  for (const auto& [diskId, disk] : disks) {
    if (Mbr::Partitions* model = mbr->GetModel(diskId)) {
      std::vector<unsigned long long> protective;
      for (const Mbr::PartitionInfo& r : model->GetList())
        if (!r.IsTable() && r.absStart != 0 && r.type == Mbr::kTypeGptProtective) protective.push_back(r.absStart);
      for (unsigned long long s : protective) model->Delete(s);
    }
    auto it = m_tables.find(diskId);
    if (it == m_tables.end()) continue;
    it->second = std::make_unique<Gpt::GptPartitionsRemover>(*it->second);
  }
  m_pending.push_back(std::move(mbr));
  return Common::Error();
}

Common::Error PSGptDriver::Commit() {
  try {
    while (!m_pending.empty()) {
      Common::Error error = m_pending.front()->Commit();
      if (error.Failed()) return error;
      m_pending.erase(m_pending.begin());
    }
    for (auto& [diskId, table] : m_tables) table->Commit();
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

namespace Gpt {
void InstallDriver() {
  PSDriverFactory::SetDriverMaker(PSDriverFactory::SlotGpt, [] { return std::make_unique<PSGptDriver>(); });
}

namespace ps_gpt_driver_cpp { namespace {
const bool g_fdiskGptDriverInstalled = (InstallDriver(), true);
} }  // namespace ps_gpt_driver_cpp
}  // namespace Gpt

}  // namespace Fdisk
