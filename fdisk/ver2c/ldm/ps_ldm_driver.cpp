#include "fdisk/ver2c/ldm/ps_ldm_driver.h"

#include <utility>

#include "fdisk/ver2c/dm/ldm_simple_disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm/client_type.h"
#include "fdisk/ver2c/ldm/group_reader.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {

namespace ps_ldm_driver_cpp { namespace {

namespace Key = NamedVars::Key;

// Volume record flags that mark the boot and the system volume.
constexpr unsigned int kLdmVolumeFlagBoot = 0x00200000;
constexpr unsigned int kLdmVolumeFlagSystem = 0x00400000;

// Under client bit 0x20 free stretches shorter than this are not offered.
constexpr unsigned long long kLdmVdsMinimumFree = 2048;

SimpleDiskRestricted::IOMode::Type ModeOf(unsigned int state) {
  switch (state) {
    case LdmVolStateHealthy: return SimpleDiskRestricted::IOMode::Normal;
    case LdmVolStateDegraded: return SimpleDiskRestricted::IOMode::Degraded;
    default: return SimpleDiskRestricted::IOMode::Offline;
  }
}

LdmDisk* FindLdmDisk(const LdmComputer& computer, unsigned int diskId) {
  for (LdmDisk* d = computer.disks; d != nullptr; d = d->nextInComputer)
    if (d->GetLuid() == diskId) return d;
  return nullptr;
}

// A disk the dynamic-disk code does not hold as dynamic: no view of it
// (another sector size), blank, basic, or not even classified. Its
// portions belong to the layers below.
bool LeftToLowerLayers(const LdmDisk* disk) {
  return disk == nullptr || disk->state == LdmDiskUnknown || disk->state == LdmDiskUninitialized ||
         disk->state == LdmDiskBasic;
}

bool IsLdmGptType(const Guid& type) { return type == LdmGptMetadataType() || type == LdmGptDataType(); }

} }  // namespace ps_ldm_driver_cpp

// Ways.

Common::Error LdmWayError(LdmWay way) {
  switch (way) {
    case LdmWayOwn:
    case LdmWayOwnInMemory: return Common::Error();
    case LdmWayRestricted: return MakeError(COMMON_LOCATION, ErrorCode::kLdmWayRestricted);
    case LdmWayRawPending: return MakeError(COMMON_LOCATION, ErrorCode::kLdmWayRawPending);
    default: return MakeError(COMMON_LOCATION, ErrorCode::kLdmWayUnavailable);
  }
}

bool WayParameters::IsOpPossibleViaWin(unsigned int clientType) const {
  if ((clientType & 0x08) != 0) return m_opPossibleViaWin;
  if (m_group != nullptr && m_group->IsGroupContainGptDisk()) return false;
  if (m_sourceGroup != nullptr && m_sourceGroup->IsGroupContainGptDisk()) return false;
  if (m_disk != nullptr && m_disk->IsGptDisk()) return false;
  return m_opPossibleViaWin;
}

LdmWay PSLdmDriver::SelectLdmWay(const WayParameters& parameters) const {
  const unsigned int clientType = LdmGetClientType();
  if ((clientType & 0x30) == 0) return LdmWayOwn;
  if (parameters.GetSourceDiskGroup() != nullptr && parameters.GetSourceDiskGroup()->rootLike)
    return LdmWayRestricted;
  bool askWindows = false;
  if (parameters.GetDiskGroup() == nullptr) {
    if (m_computer->GetRootDg() != nullptr) return LdmWayOwn;
    askWindows = true;
  } else {
    askWindows = parameters.GetDiskGroup()->rootLike;
  }
  if (!askWindows) return LdmWayOwn;
  if (!parameters.IsOpPossibleViaWin(clientType)) return LdmWayRestricted;
  return (clientType & 0x20) != 0 ? LdmWayVds : LdmWayWindowsLdm;
}

LdmWay PSLdmDriver::InitSubsystem(LdmWay way) const {
  if (way == LdmWayWindowsLdm && !m_vds && m_windowsLdm) return LdmWayWindowsLdm;
  if (way == LdmWayWindowsDm && !m_vds && m_windowsDm) return LdmWayWindowsDm;
  if (way == LdmWayVds && !m_windowsLdm && !m_windowsDm && m_vds) return LdmWayVds;
  return LdmWayUnavailable;
}

LdmWay PSLdmDriver::SelectLdmOperationWay(const WayParameters& parameters) const {
  // The services take disk changes only; volume data is the own engine's.
  auto refuseVolumeData = [&parameters] {
    if ((parameters.GetRequestArray() != nullptr && parameters.GetRequestArraySize() != 0) ||
        parameters.GetVolumeRecord() != nullptr)
      throw Ldm::Error::Make(COMMON_LOCATION, ErrorCode::kLdmInternalError);
  };
  LdmWay way = SelectLdmWay(parameters);
  if (way == LdmWayVds) {
    way = InitSubsystem(LdmWayVds);
    refuseVolumeData();
    LdmLogFast("WAY: VDS");
  }
  if (way == LdmWayWindowsLdm) {
    way = InitSubsystem(LdmWayWindowsLdm);
    refuseVolumeData();
    LdmLogFast("WAY: WIN");
  }
  if (way != LdmWayWindowsDm) return way;
  way = InitSubsystem(LdmWayWindowsDm);
  refuseVolumeData();
  LdmLogFast("WAY: DM");
  return way;
}

unsigned int PSLdmDriver::ComputeLdmOpFlags(bool first, bool, bool third) { return first && third ? 1u : 0u; }

// Disk ids.

unsigned int DiskIdExtractor::Extract(const PSPortion& portion) {
  if (portion.GetLocation() != nullptr) portion.GetLocation()->Accept(this);
  return m_diskId;
}
void DiskIdExtractor::ProcessMbr(MbrLocation* location) { m_diskId = location->GetDiskId(); }
void DiskIdExtractor::ProcessGpt(GptLocation* location) { m_diskId = location->GetDiskId(); }

// The location.

std::map<unsigned long long, unsigned long long> PSLdmDriver::LdmDriverLocation::GetSectorNumPool() {
  std::map<unsigned long long, unsigned long long> pool;
  for (const auto& [portionId, sectors] : m_pool)
    for (unsigned long long s : sectors) pool.emplace(s, portionId);
  return pool;
}

// The driver.

PSLdmDriver::PSLdmDriver() : m_computer(std::make_unique<LdmComputer>()) {}

PSLdmDriver::~PSLdmDriver() {
  m_location.reset();
  // The computers' disks point at the placeholders: they go first.
  m_computer.reset();
  m_savedComputer.reset();
}

unsigned int PSLdmDriver::RequiredProperty(const NamedVars::TagT<unsigned int>& tag) const {
  return NamedVars::Get(GetProperties(), tag);
}

std::unique_ptr<PSDriver> PSLdmDriver::Clone() const {
  auto copy = std::make_unique<PSLdmDriver>();
  copy->GetProperties() = GetProperties();
  copy->m_lowerLayer = m_lowerLayer;
  copy->m_rawLayer = m_rawLayer;
  copy->m_noRestart = m_noRestart;
  copy->m_computerId = m_computerId;
  copy->m_stageId = m_stageId;
  // The services are looked for again by whoever uses the copy.
  copy->m_windowsLdm = false;
  copy->m_vds = false;
  copy->m_windowsDm = false;
  if (m_savedComputer) copy->m_savedComputer.reset(m_savedComputer->InternalClone());
  copy->AdoptComputer(std::unique_ptr<LdmComputer>(m_computer->InternalClone()));
  return copy;
}

Common::Error PSLdmDriver::ReplayQueue() { return Common::Error(); }

// A cloned computer's missing members still point at this driver's
// placeholders; the copy gets placeholders of its own with the same ids.
void PSLdmDriver::AdoptComputer(std::unique_ptr<LdmComputer> computer) {
  m_computer = std::move(computer);
  m_missingDisks.clear();
  for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer) {
    if (d->state != LdmDiskMissing) continue;
    const unsigned int id = d->GetLuid();
    auto placeholder = std::make_unique<DiskMissing>();
    placeholder->SetId(id);
    d->disk = placeholder.get();
    m_missingDisks[id] = placeholder.get();
    m_placeholders.push_back(std::move(placeholder));
  }
  RecalculateLayer();
}

Common::Error PSLdmDriver::ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) {
  LdmLogFast("LDM: New ProcessDisks(rawLayer, headLayer)");
  const unsigned int computerId = RequiredProperty(ps_ldm_driver_cpp::Key::ComputerID);
  const unsigned int stageId = RequiredProperty(ps_ldm_driver_cpp::Key::StageID);
  m_rawLayer = rawLayer;
  m_computerId = computerId;
  m_stageId = stageId;

  DiskMap disks;
  for (const auto& [id, portion] : m_rawLayer) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isRaw) continue;
    LdmLogFast("ProcessDisks: One more disk to check");
    const unsigned int diskId = kind.raw->GetDiskId();
    if (!IsDiskAlreadyLdm(diskId, below)) disks[diskId] = Utility::GetDisk(m_stageId, m_computerId, diskId);
  }
  (void)ProcessDisks(disks, below);
  MarkCorruptedDisks();
  if (!m_savedComputer) m_savedComputer.reset(m_computer->InternalClone());
  return Common::Error();
}

void PSLdmDriver::MarkCorruptedDisks() {
  for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer) {
    if (d->state != LdmDiskCorrupted) continue;
    Disk* engine = Utility::GetDisk(m_stageId, m_computerId, d->GetLuid());
    // A read-only mark stays as the disk has it.
    (void)engine->GetProperties().Set(ps_ldm_driver_cpp::Key::Corrupted, true);
  }
}

Common::Error PSLdmDriver::ProcessDisks(const DiskMap& disks, const PortionMap& below) {
  m_computer->Clear();
  m_computer->portions = below;
  m_lowerLayer = below;
  // A failed load leaves what it could read; the layer shows that.
  (void)LdmInit(disks, m_computer->portions, m_computer.get());
  ClearMissingDisksPool();
  (void)ProcessMissingDisks();
  RecalculateLayer();
  return Common::Error();
}

Common::Error PSLdmDriver::Refresh(const PortionMap& rawLayer, const PortionMap& below) {
  return ProcessDisks(rawLayer, below);
}

Common::Error PSLdmDriver::SiftRefresh(const PortionMap& below) {
  m_lowerLayer = below;
  m_computer->portions = below;
  RecalculateLayer();
  return Common::Error();
}

Common::Error PSLdmDriver::ProcessMissingDisks() {
  for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer) {
    if (d->state != LdmDiskMissing) continue;
    auto placeholder = std::make_unique<DiskMissing>();
    placeholder->SetId(d->id);
    d->disk = placeholder.get();
    m_missingDisks[d->id] = placeholder.get();
    m_placeholders.push_back(std::move(placeholder));
  }
  return Common::Error();
}

bool PSLdmDriver::IsDiskAlreadyLdm(unsigned int diskId, const PortionMap& below) const {
  for (const auto& [id, portion] : below) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isLdm) continue;
    for (const auto& [key, piece] : kind.ldm->GetLocationList())
      if (piece.GetDiskId() == diskId) return true;
  }
  return false;
}

void PSLdmDriver::RecalculateLayer() {
  m_layer.clear();
  BuildVolumePortions();
  BuildFreeSpacePortions();
  PassThrough();
}

void PSLdmDriver::BuildVolumePortions() {
  for (LdmVolume* volume = m_computer->volumes; volume != nullptr; volume = volume->nextInComputer) {
    LdmDgAccess* group = volume->group;
    LdmRecord* record = volume->record;
    if (group == nullptr || record == nullptr) continue;
    unsigned int count = 0;
    (void)group->GetVolumeLayout(record, nullptr, count);
    std::vector<LdmVolLayout> entries(count);
    // A layout that cannot be read whole keeps the entries it gave.
    if (count != 0) (void)group->GetVolumeLayout(record, entries.data(), count);
    if (count > entries.size()) count = static_cast<unsigned int>(entries.size());
    LdmLocation::LocationList pieces;
    for (unsigned int i = 0; i < count; ++i) {
      const LdmVolLayout& e = entries[i];
      if (e.disk == nullptr) continue;
      pieces[i] = LDMSubdiskLocation(e.disk->GetLuid(), e.start, e.size, e.volumeOffset, e.plexIndex,
                                     e.columnIndex, static_cast<int>(e.plexStalled),
                                     static_cast<int>(e.diskState));
    }
    const unsigned int computerId = RequiredProperty(ps_ldm_driver_cpp::Key::ComputerID);
    const unsigned int stageId = RequiredProperty(ps_ldm_driver_cpp::Key::StageID);
    const LdmVolType type = group->GetVolumeType(record);
    const unsigned long long stripe = group->GetStripeSize(record);
    const unsigned int state = group->GetVolumeState(record);
    LdmLocation::LocationList forDevice = pieces;
    auto device = std::make_unique<DM::LdmSimpleDisk>(forDevice, type, group->GetVolumeSize(record),
                                                      static_cast<unsigned int>(stripe), computerId, stageId,
                                                      m_missingDisks);
    auto location = std::make_unique<LdmLocation>(std::move(pieces), device.release(),
                                                  (record->volumeFlags & ps_ldm_driver_cpp::kLdmVolumeFlagBoot) != 0,
                                                  (record->volumeFlags & ps_ldm_driver_cpp::kLdmVolumeFlagSystem) != 0);
    Guid guid;
    group->GetVolumeGuid(guid, record);
    location->SetVolumeGuid(guid);
    location->SetGroupGuid(group->GetGroupGuid());
    location->SetVolumeSize(volume->size);
    location->SetVolumeType(type);
    location->SetVolumeState(static_cast<LdmVolState>(state));
    location->SetStripeSize(stripe);
    location->SetGroupName(group->GetGroupName());
    if (type == LdmVolTypeSimple || type == LdmVolTypeMirror) {
      if (const PSPortion* under = group->FindMbrPortionUnderLdm(record)) location->SetLowerLocation(under->GetLocation());
    }
    PSPortion portion(GetID(), std::move(location), false, ps_ldm_driver_cpp::ModeOf(state));
    portion.SetId(record->luid);
    m_layer.emplace(record->luid, portion);
  }
}

void PSLdmDriver::BuildFreeSpacePortions() {
  const bool vds = (LdmGetClientType() & 0x20) != 0;
  unsigned int key = 0;
  for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer) {
    if (d->state != LdmDiskDynamic) continue;
    LdmLocation::LocationList pieces;
    unsigned long long total = 0;
    for (const LdmFreeSpace* s = d->GetFreeSpaces().First(); s != nullptr; s = s->next) {
      if (vds && s->size < ps_ldm_driver_cpp::kLdmVdsMinimumFree) continue;
      pieces[key++] = LDMSubdiskLocation(d->GetLuid(), s->start, s->size, 0, 0, 0, 0, LdmDiskDynamic);
      total += s->size;
    }
    if (total == 0) continue;
    auto location = std::make_unique<LdmLocation>(std::move(pieces), nullptr, false, false);
    location->SetVolumeSize(total);
    if (d->group != nullptr) {
      location->SetGroupGuid(d->group->GetGroupGuid());
      location->SetGroupName(d->group->GetGroupName());
    }
    PSPortion portion(GetID(), std::move(location), true, SimpleDiskRestricted::IOMode::Normal);
    m_layer.emplace(portion.GetID(), portion);
  }
}

// What the layer below shows of disks the dynamic-disk code does not hold
// goes up unchanged, so that disks of other sector sizes and blank disks
// keep their portions.
void PSLdmDriver::PassThrough() {
  for (const auto& [id, portion] : m_lowerLayer) {
    LdmLowerLayerVisitor kind(portion);
    bool carry = false;
    if (kind.isMbr) {
      carry = ps_ldm_driver_cpp::LeftToLowerLayers(ps_ldm_driver_cpp::FindLdmDisk(*m_computer, kind.mbr->GetDiskId()));
    } else if (kind.isGpt) {
      carry = !ps_ldm_driver_cpp::IsLdmGptType(kind.gptLocation->GetPartitionType()) ||
              ps_ldm_driver_cpp::LeftToLowerLayers(ps_ldm_driver_cpp::FindLdmDisk(*m_computer, kind.gptLocation->GetDiskId()));
    } else if (kind.isSF) {
      carry = ps_ldm_driver_cpp::LeftToLowerLayers(ps_ldm_driver_cpp::FindLdmDisk(*m_computer, kind.sf->GetDiskId()));
    } else if (kind.isRaw) {
      carry = ps_ldm_driver_cpp::LeftToLowerLayers(ps_ldm_driver_cpp::FindLdmDisk(*m_computer, kind.raw->GetDiskId()));
    } else if (kind.isLdm) {
      carry = portion.GetDriverId() != GetID();
    } else if (kind.isApple) {
      carry = false;
    } else {
      carry = true;  // MD, MD live, unsupported
    }
    if (carry) m_layer.emplace(id, portion);
  }
}

PSDriver::Location* PSLdmDriver::GetLocation() const {
  m_locationPortions.clear();
  m_sectorPool.clear();
  for (const auto& [id, portion] : m_rawLayer) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isRaw) continue;
    for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer) {
      if (d->GetLuid() != kind.raw->GetDiskId()) continue;
      if (d->state != LdmDiskDynamic && d->state != LdmDiskStalled) continue;
      m_locationPortions.emplace(id, portion);
      m_sectorPool[id] = GetSectors(d);
    }
  }
  m_location.reset();
  m_location = std::make_unique<LdmDriverLocation>(m_locationPortions, m_sectorPool);
  return m_location.get();
}

std::list<unsigned long long> PSLdmDriver::GetDiskSectors(unsigned int diskId) const {
  for (LdmDisk* d = m_computer->disks; d != nullptr; d = d->nextInComputer)
    if (d->GetLuid() == diskId && (d->state == LdmDiskDynamic || d->state == LdmDiskStalled)) return GetSectors(d);
  return {};
}

std::vector<std::pair<unsigned long long, unsigned long long>> PSLdmDriver::GetUnreadVolumeExtents(unsigned int diskId) const {
  std::vector<std::pair<unsigned long long, unsigned long long>> out;
  for (LdmVolume* volume = m_computer->volumes; volume != nullptr; volume = volume->nextInComputer) {
    LdmDgAccess* group = volume->group;
    if (group == nullptr || volume->record == nullptr) continue;
    const unsigned int state = group->GetVolumeState(volume->record);
    if (state == LdmVolStateHealthy || state == LdmVolStateDegraded) continue;
    unsigned int count = 0;
    (void)group->GetVolumeLayout(volume->record, nullptr, count);
    std::vector<LdmVolLayout> entries(count);
    if (count != 0) (void)group->GetVolumeLayout(volume->record, entries.data(), count);
    if (count > entries.size()) count = static_cast<unsigned int>(entries.size());
    for (unsigned int i = 0; i < count; ++i) {
      const LdmVolLayout& e = entries[i];
      if (e.disk != nullptr && e.present && e.size != 0 && e.disk->GetLuid() == diskId) out.emplace_back(e.start, e.size);
    }
  }
  return out;
}

PSLdmDriverBase::DgDisks PSLdmDriver::GetDgDisks() const {
  m_groupDisks.clear();
  for (LdmDgAccess* g = m_computer->groups; g != nullptr; g = g->next) {
    std::list<unsigned int> ids;
    for (LdmDisk* d = g->disks; d != nullptr; d = d->nextInGroup)
      if (d->state != LdmDiskMissing) ids.push_back(d->GetLuid());
    m_groupDisks.emplace(GenerateLuid(), std::move(ids));
  }
  return m_groupDisks;
}

// The volume's 0x42 partition: on the disk of its first sub-disk, exactly
// over that sub-disk.
const PSPortion* LdmDgAccess::FindMbrPortionUnderLdm(const LdmRecord* volume) const {
  const LdmRecord* plex = volume != nullptr ? volume->firstChild : nullptr;
  const LdmRecord* subdisk = plex != nullptr ? plex->firstChild : nullptr;
  if (subdisk == nullptr || computer == nullptr) return nullptr;
  const LdmDisk* disk = FindLdmDiskByRid(subdisk->diskRid);
  if (disk == nullptr) return nullptr;
  const unsigned int luid = disk->GetLuid();
  for (const auto& [id, portion] : computer->portions) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isMbr || kind.mbr->GetDiskId() != luid) continue;
    if (kind.mbr->GetType() == 0x42 && kind.mbr->GetSize() == subdisk->size &&
        kind.mbr->GetStart() == disk->publicStart + subdisk->start)
      return &portion;
  }
  return nullptr;
}

namespace PSLdmDriverFactory {
std::unique_ptr<PSDriver> Get() { return std::make_unique<PSLdmDriver>(); }
}  // namespace PSLdmDriverFactory

namespace Ldm {
void InstallDriver() { PSDriverFactory::SetDriverMaker(PSDriverFactory::SlotLdm, PSLdmDriverFactory::Get); }

namespace ps_ldm_driver_cpp { namespace {
const bool g_fdiskLdmDriverInstalled = (InstallDriver(), true);
} }  // namespace ps_ldm_driver_cpp
}  // namespace Ldm

}  // namespace Fdisk
