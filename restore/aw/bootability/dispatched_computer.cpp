#include "restore/aw/bootability/dispatched_computer.h"

#include "common/text_table.h"
#include "file/file.h"
#include "common/trace.h"
#include "restore/aw/bootability/helpers.h"

namespace RestoreAnywhere {

namespace dispatched_computer_cpp { namespace {

constexpr unsigned int kUnableLocateComputer = Code(2);
// The caller's error for "not exactly one computer"; it has no module.
constexpr unsigned int kNotOneComputer = 1;

} }  // namespace dispatched_computer_cpp

// ---- DelegatedDiskInfo ----

unsigned long long DelegatedDiskInfo::GetSize() const { return GetDelegate().GetSize(); }
unsigned int DelegatedDiskInfo::GetBiosNumber() const { return GetDelegate().GetBiosNumber(); }
kiv::GUID DelegatedDiskInfo::GetGuid() const { return GetDelegate().GetGuid(); }
unsigned int DelegatedDiskInfo::GetNtSerial() const { return GetDelegate().GetNtSerial(); }
std::unique_ptr<kiv::computer_info> DelegatedDiskInfo::GetOwner() const { return GetDelegate().GetOwner(); }
std::unique_ptr<kiv::partition_iterator> DelegatedDiskInfo::GetIterator() const { return GetDelegate().GetIterator(); }
Common::Error DelegatedDiskInfo::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                      unsigned long long count) {
  return GetDelegate().IoOp(op, sector, buffer, count);
}
unsigned int DelegatedDiskInfo::GetSectorSize() const { return GetDelegate().GetSectorSize(); }
void DelegatedDiskInfo::GetMaxLocus(Fdisk::Locus& locus) const { GetDelegate().GetMaxLocus(locus); }
Common::Error DelegatedDiskInfo::ActivateSector(const kiv::disk_info* disk, unsigned long long sector,
                                                void* sectorImage) const {
  return GetDelegate().ActivateSector(disk, sector, sectorImage);
}
std::unique_ptr<kiv::volume_location> DelegatedDiskInfo::GetLocationBySector(unsigned long long sector) const {
  return GetDelegate().GetLocationBySector(sector);
}
std::unique_ptr<kiv::disk_identifier> DelegatedDiskInfo::GetIdentifier() const {
  return GetDelegate().GetIdentifier();
}
std::unique_ptr<kiv::disk_identifier> DelegatedDiskInfo::GetRestoredIdentifier() const {
  return GetDelegate().GetRestoredIdentifier();
}
std::unique_ptr<kiv::pit_identifier> DelegatedDiskInfo::GetPitIdentifier() const {
  return GetDelegate().GetPitIdentifier();
}
std::unique_ptr<Fdisk::SimpleDisk> DelegatedDiskInfo::GetSimpleDisk() const { return GetDelegate().GetSimpleDisk(); }
unsigned char DelegatedDiskInfo::GetPartitionSchemeType() const { return GetDelegate().GetPartitionSchemeType(); }
Fdisk::PS::Type DelegatedDiskInfo::GetPSType() const { return GetDelegate().GetPSType(); }
kiv::wstring DelegatedDiskInfo::GetStrid() const { return GetDelegate().GetStrid(); }
unsigned int DelegatedDiskInfo::GetInterface() const { return GetDelegate().GetInterface(); }
unsigned int DelegatedDiskInfo::GetHost() const { return GetDelegate().GetHost(); }
unsigned int DelegatedDiskInfo::GetBus() const { return GetDelegate().GetBus(); }
unsigned int DelegatedDiskInfo::GetTarget() const { return GetDelegate().GetTarget(); }

// ---- DelegatedPartitionInfo ----

unsigned long long DelegatedPartitionInfo::GetBegin() const { return GetDelegate().GetBegin(); }
unsigned long long DelegatedPartitionInfo::GetSize() const { return GetDelegate().GetSize(); }
unsigned int DelegatedPartitionInfo::GetNumber(number_order order) const { return GetDelegate().GetNumber(order); }
char DelegatedPartitionInfo::GetLetter(letter_order order) const { return GetDelegate().GetLetter(order); }
char DelegatedPartitionInfo::GetAssignedLetter() const { return GetDelegate().GetAssignedLetter(); }
std::unique_ptr<kiv::disk_info> DelegatedPartitionInfo::GetOwner() const { return GetDelegate().GetOwner(); }
Common::Error DelegatedPartitionInfo::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                           unsigned long long count) {
  return GetDelegate().IoOp(op, sector, buffer, count);
}
unsigned int DelegatedPartitionInfo::GetClusterSize() const { return GetDelegate().GetClusterSize(); }
unsigned int DelegatedPartitionInfo::GetFatSize() const { return GetDelegate().GetFatSize(); }
unsigned int DelegatedPartitionInfo::GetFatCnt() const { return GetDelegate().GetFatCnt(); }
unsigned int DelegatedPartitionInfo::GetRootSize() const { return GetDelegate().GetRootSize(); }
unsigned int DelegatedPartitionInfo::GetBootSize() const { return GetDelegate().GetBootSize(); }
fs_type DelegatedPartitionInfo::GetFsType() const { return GetDelegate().GetFsType(); }
unsigned char DelegatedPartitionInfo::GetPartitionType() const { return GetDelegate().GetPartitionType(); }
std::unique_ptr<rio_dir> DelegatedPartitionInfo::MountRootFolder() const { return GetDelegate().MountRootFolder(); }
std::unique_ptr<kiv::partition_identifier> DelegatedPartitionInfo::GetIdentifier() const {
  return GetDelegate().GetIdentifier();
}
std::unique_ptr<kiv::partition_identifier> DelegatedPartitionInfo::GetRestoredIdentifier() const {
  return GetDelegate().GetRestoredIdentifier();
}
kiv::GUID DelegatedPartitionInfo::GetGuid() const { return GetDelegate().GetGuid(); }
kiv::GUID DelegatedPartitionInfo::GetType() const { return GetDelegate().GetType(); }
std::string DelegatedPartitionInfo::GetSerialNumber() const { return GetDelegate().GetSerialNumber(); }
kiv::wstring DelegatedPartitionInfo::GetLabel() const { return GetDelegate().GetLabel(); }
kiv::wstring DelegatedPartitionInfo::GetDeviceName() const { return GetDelegate().GetDeviceName(); }
kiv::wstring DelegatedPartitionInfo::GetHumanReadableDeviceName() const {
  return GetDelegate().GetHumanReadableDeviceName();
}
std::unique_ptr<Fdisk::SimpleDisk> DelegatedPartitionInfo::GetSimpleDisk() const {
  return GetDelegate().GetSimpleDisk();
}
kiv::wstring DelegatedPartitionInfo::GetStrid() const { return GetDelegate().GetStrid(); }
bool DelegatedPartitionInfo::IsPrimary() const { return GetDelegate().IsPrimary(); }
bool DelegatedPartitionInfo::IsActive() const { return GetDelegate().IsActive(); }
kiv::volume_location_list DelegatedPartitionInfo::GetLocations() const { return GetDelegate().GetLocations(); }
unsigned int DelegatedPartitionInfo::GetSectorSize() const { return GetDelegate().GetSectorSize(); }

// ---- the views ----

WrappedComputerInfo::WrappedComputerInfo(std::shared_ptr<kiv::computer_info> delegate,
                                         std::shared_ptr<const WrapperCore> core)
    : m_delegate(std::move(delegate)), m_core(std::move(core)) {}

std::unique_ptr<kiv::disk_iterator> WrappedComputerInfo::GetIterator() const {
  return std::make_unique<WrappedIterator<Disk>>(m_delegate->GetIterator(), m_core);
}
std::unique_ptr<kiv::computer_info> WrappedComputerInfo::Clone() const {
  return std::make_unique<WrappedComputerInfo>(m_delegate, m_core);
}
bool WrappedComputerInfo::IsLocal() const { return m_delegate->IsLocal(); }
bool WrappedComputerInfo::IsArchive() const { return m_delegate->IsArchive(); }
bool WrappedComputerInfo::IsEmulated() const { return m_delegate->IsEmulated(); }
kiv::BootType WrappedComputerInfo::GetBootType() const { return m_delegate->GetBootType(); }
std::unique_ptr<kiv::partition_info> WrappedComputerInfo::GetPartitionByDir(const i_dir*) const { return nullptr; }
kiv::GUID WrappedComputerInfo::GetPrimaryGroupId() const { return m_delegate->GetPrimaryGroupId(); }
std::string WrappedComputerInfo::GetPrimaryGroupName() const { return m_delegate->GetPrimaryGroupName(); }
Common::Error WrappedComputerInfo::ResolveStrid(const kiv::wstring&, std::unique_ptr<kiv::partition_info>&,
                                                std::unique_ptr<kiv::disk_info>&) const {
  return Common::Error();
}
std::unique_ptr<kiv::volume_location> WrappedComputerInfo::GetActivatableVolumeLocation(i_dir* dir) const {
  return m_delegate->GetActivatableVolumeLocation(dir);
}
std::unique_ptr<kiv::computer_identifier> WrappedComputerInfo::GetIdentifier() const {
  return m_delegate->GetIdentifier();
}

WrappedDiskInfo::WrappedDiskInfo(std::shared_ptr<kiv::disk_info> delegate, std::shared_ptr<const WrapperCore> core)
    : m_delegate(std::move(delegate)), m_core(std::move(core)) {}

std::unique_ptr<kiv::computer_info> WrappedDiskInfo::GetOwner() const {
  return m_core->Process(m_delegate->GetOwner());
}
std::unique_ptr<kiv::partition_iterator> WrappedDiskInfo::GetIterator() const {
  return std::make_unique<WrappedIterator<Partition>>(m_delegate->GetIterator(), m_core);
}
std::unique_ptr<kiv::disk_info> WrappedDiskInfo::Clone() const {
  return std::make_unique<WrappedDiskInfo>(m_delegate, m_core);
}

WrappedPartitionInfo::WrappedPartitionInfo(std::shared_ptr<kiv::partition_info> delegate,
                                           std::shared_ptr<const WrapperCore> core)
    : m_delegate(std::move(delegate)), m_core(std::move(core)) {}

std::unique_ptr<kiv::disk_info> WrappedPartitionInfo::GetOwner() const {
  return m_core->Process(m_delegate->GetOwner());
}
std::unique_ptr<kiv::partition_info> WrappedPartitionInfo::Clone() const {
  return std::make_unique<WrappedPartitionInfo>(m_delegate, m_core);
}

// ---- the dispatcher ----

std::shared_ptr<PartitionsDispatcher> PartitionsDispatcher::Create() { return WrapperCoreImpl::Create(); }

std::shared_ptr<WrapperCoreImpl> WrapperCoreImpl::Create() {
  std::shared_ptr<WrapperCoreImpl> core(new WrapperCoreImpl());
  core->m_self = core;
  return core;
}

std::shared_ptr<const WrapperCore> WrapperCoreImpl::Self() const { return m_self.lock(); }

void WrapperCoreImpl::AddPartition(const std::shared_ptr<kiv::partition_info>& partition) {
  if (!partition) return;
  std::shared_ptr<kiv::disk_info> disk(partition->GetOwner());
  std::shared_ptr<kiv::computer_info> computer;
  if (disk) computer = std::shared_ptr<kiv::computer_info>(disk->GetOwner());
  if (!computer) {
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, dispatched_computer_cpp::kUnableLocateComputer,
                                     TEXT_ANYFIT_UNABLE_LOCATE_COMPUTER_BY_PARTITION, partition->GetStrid()));
    return;
  }
  dispatchedComputers.AddObject(computer);
  if (dispatchedDisks.AddObject(disk)) DebugMessage::Log("Added dispatched dependent disk '{0}'", disk->GetStrid());
  if (dispatchedPartitions.AddObject(partition))
    DebugMessage::Log("Added dispatched partition '{0}'", partition->GetStrid());
}

void WrapperCoreImpl::AddRestPartitionsOnDisk(const std::shared_ptr<kiv::disk_info>& disk) {
  bool added = false;
  std::unique_ptr<kiv::partition_iterator> it = disk->GetIterator();
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<kiv::partition_info> partition(it->GetObject());
    if (!partition) continue;
    if (dispatchedPartitions.AddObject(partition)) {
      added = true;
      DebugMessage::Log("Added rest dispatched partition '{0}'", partition->GetStrid());
    }
  }
  if (added && dispatchedDisks.AddObject(disk)) DebugMessage::Log("Added rest dispatched disk '{0}'", disk->GetStrid());
}

template <class AfterDisk>
void WrapperCoreImpl::ForEachDispatchedDisk(AfterDisk after) {
  // Adding disks and partitions never adds computers, but the walk keeps to
  // the computers that were there when it began.
  for (const std::shared_ptr<kiv::computer_info>& computer : dispatchedComputers.Objects()) {
    std::unique_ptr<kiv::disk_iterator> it = computer->GetIterator();
    for (; it && it->IsValid(); it->Next()) {
      std::shared_ptr<kiv::disk_info> disk(it->GetObject());
      if (!disk) continue;
      AddRestPartitionsOnDisk(disk);
      after(disk);
    }
  }
}

void WrapperCoreImpl::AddRestPartitions() {
  ForEachDispatchedDisk([](const std::shared_ptr<kiv::disk_info>&) {});
}

void WrapperCoreImpl::AddRestObjects() {
  ForEachDispatchedDisk([this](const std::shared_ptr<kiv::disk_info>& disk) {
    if (dispatchedDisks.AddObject(disk)) DebugMessage::Log("Added rest dispatched disk '{0}'", disk->GetStrid());
  });
}

std::unique_ptr<kiv::computer_iterator> WrapperCoreImpl::GetComputers() const {
  return std::make_unique<WrappedIterator<Computer>>(dispatchedComputers.GetObjects(), Self());
}

namespace dispatched_computer_cpp { namespace {

// The view of the set's element of equal identity, or null.
template <class Tag, class View>
std::unique_ptr<typename Tag::Object> ViewOf(const ObjectsSet<Tag>& set, std::unique_ptr<typename Tag::Object> object,
                                             const std::shared_ptr<const WrapperCore>& core) {
  if (!object) return nullptr;
  const ComparableObject<Tag> probe{std::shared_ptr<typename Tag::Object>(std::move(object))};
  const ComparableObject<Tag>* element = set.Find(probe.GetIdentifier());
  if (!element) return nullptr;
  return std::make_unique<View>(element->GetObject(), core);
}

} }  // namespace dispatched_computer_cpp

std::unique_ptr<kiv::computer_info> WrapperCoreImpl::Process(std::unique_ptr<kiv::computer_info> object) const {
  return dispatched_computer_cpp::ViewOf<Computer, WrappedComputerInfo>(dispatchedComputers, std::move(object), Self());
}
std::unique_ptr<kiv::disk_info> WrapperCoreImpl::Process(std::unique_ptr<kiv::disk_info> object) const {
  return dispatched_computer_cpp::ViewOf<Disk, WrappedDiskInfo>(dispatchedDisks, std::move(object), Self());
}
std::unique_ptr<kiv::partition_info> WrapperCoreImpl::Process(std::unique_ptr<kiv::partition_info> object) const {
  return dispatched_computer_cpp::ViewOf<Partition, WrappedPartitionInfo>(dispatchedPartitions, std::move(object), Self());
}

std::shared_ptr<kiv::computer_info> GetDispatchedComputer(const PartitionsDispatcher& dispatcher) {
  std::unique_ptr<kiv::computer_iterator> it = dispatcher.GetComputers();
  if (!it || !it->IsValid())
    throw Common::Error(COMMON_LOCATION, dispatched_computer_cpp::kNotOneComputer, TEXT_BOOTABILITY_NO_DISPATCHED_COMPUTER);
  std::shared_ptr<kiv::computer_info> kept(it->GetObject());
  it->Next();
  if (it->IsValid())
    throw Common::Error(COMMON_LOCATION, dispatched_computer_cpp::kNotOneComputer, TEXT_BOOTABILITY_SEVERAL_DISPATCHED_COMPUTERS);
  return kept;
}

}  // namespace RestoreAnywhere
