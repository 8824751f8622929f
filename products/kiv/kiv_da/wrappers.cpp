#include "products/kiv/kiv_da/wrappers.h"

#include <stdexcept>

#include "file/file.h"

namespace kiv {
namespace wrappers_cpp { namespace {

template <class T>
std::unique_ptr<T> Required(std::unique_ptr<T> object) {
  // A wrapper always stands for an object; the creator answers null for
  // null itself.
  if (!object) throw std::invalid_argument("a model wrapper needs an object to wrap");
  return object;
}

} }  // namespace wrappers_cpp

std::unique_ptr<volume_location> WrapperObjectCreator::CreateVolumeLocation(std::unique_ptr<volume_location> object) {
  if (!object) return nullptr;
  return std::make_unique<VolumeLocationWrapper>(this, std::move(object));
}
std::unique_ptr<partition_info> WrapperObjectCreator::CreatePartitionInfo(std::unique_ptr<partition_info> object) {
  if (!object) return nullptr;
  return std::make_unique<PartitionInfoWrapper>(this, std::move(object));
}
std::unique_ptr<partition_iterator> WrapperObjectCreator::CreatePartitionIterator(
    std::unique_ptr<partition_iterator> object) {
  if (!object) return nullptr;
  return std::make_unique<PartitionIteratorWrapper>(this, std::move(object));
}
std::unique_ptr<disk_info> WrapperObjectCreator::CreateDiskInfo(std::unique_ptr<disk_info> object) {
  if (!object) return nullptr;
  return std::make_unique<DiskInfoWrapper>(this, std::move(object));
}
std::unique_ptr<disk_iterator> WrapperObjectCreator::CreateDiskIterator(std::unique_ptr<disk_iterator> object) {
  if (!object) return nullptr;
  return std::make_unique<DiskIteratorWrapper>(this, std::move(object));
}
std::unique_ptr<computer_info> WrapperObjectCreator::CreateComputerInfo(std::unique_ptr<computer_info> object) {
  if (!object) return nullptr;
  return std::make_unique<ComputerInfoWrapper>(this, std::move(object));
}
std::unique_ptr<computer_iterator> WrapperObjectCreator::CreateComputerIterator(
    std::unique_ptr<computer_iterator> object) {
  if (!object) return nullptr;
  return std::make_unique<ComputerIteratorWrapper>(this, std::move(object));
}
std::unique_ptr<computers_workspace> WrapperObjectCreator::CreateComputersWorkspace(
    std::unique_ptr<computers_workspace> object) {
  if (!object) return nullptr;
  return std::make_unique<ComputersWorkspaceWrapper>(this, std::move(object));
}

// The workspace.

ComputersWorkspaceWrapper::ComputersWorkspaceWrapper(WrapperObjectCreator* creator,
                                                     std::unique_ptr<computers_workspace> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
std::unique_ptr<computer_info> ComputersWorkspaceWrapper::GetLocalComputer() const {
  return m_creator->CreateComputerInfo(m_wrapped->GetLocalComputer());
}
std::unique_ptr<computers_workspace> ComputersWorkspaceWrapper::Clone() const {
  return m_creator->CreateComputersWorkspace(m_wrapped->Clone());
}
std::unique_ptr<computer_iterator> ComputersWorkspaceWrapper::GetIterator() const {
  return m_creator->CreateComputerIterator(m_wrapped->GetIterator());
}
bool ComputersWorkspaceWrapper::IsExistPendingOperations() const { return m_wrapped->IsExistPendingOperations(); }
void ComputersWorkspaceWrapper::PushState() { m_wrapped->PushState(); }
void ComputersWorkspaceWrapper::PopState() { m_wrapped->PopState(); }
void ComputersWorkspaceWrapper::SetTmpMode() { m_wrapped->SetTmpMode(); }
void ComputersWorkspaceWrapper::RetainPartition(partition_info* partition, int mode) {
  m_wrapped->RetainPartition(partition, mode);
}
void ComputersWorkspaceWrapper::RefreshNotifyPrevent(bool hold) { m_wrapped->RefreshNotifyPrevent(hold); }
bool ComputersWorkspaceWrapper::IsUseBareMetal() const { return m_wrapped->IsUseBareMetal(); }

// The iterators.

ComputerIteratorWrapper::ComputerIteratorWrapper(WrapperObjectCreator* creator,
                                                 std::unique_ptr<computer_iterator> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
bool ComputerIteratorWrapper::IsValid() const { return m_wrapped->IsValid(); }
void ComputerIteratorWrapper::Next() { m_wrapped->Next(); }
std::unique_ptr<computer_info> ComputerIteratorWrapper::GetObject() const {
  return m_creator->CreateComputerInfo(m_wrapped->GetObject());
}

DiskIteratorWrapper::DiskIteratorWrapper(WrapperObjectCreator* creator, std::unique_ptr<disk_iterator> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
bool DiskIteratorWrapper::IsValid() const { return m_wrapped->IsValid(); }
void DiskIteratorWrapper::Next() { m_wrapped->Next(); }
std::unique_ptr<disk_info> DiskIteratorWrapper::GetObject() const {
  return m_creator->CreateDiskInfo(m_wrapped->GetObject());
}

PartitionIteratorWrapper::PartitionIteratorWrapper(WrapperObjectCreator* creator,
                                                   std::unique_ptr<partition_iterator> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
bool PartitionIteratorWrapper::IsValid() const { return m_wrapped->IsValid(); }
void PartitionIteratorWrapper::Next() { m_wrapped->Next(); }
std::unique_ptr<partition_info> PartitionIteratorWrapper::GetObject() const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetObject());
}

// The computer.

ComputerInfoWrapper::ComputerInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<computer_info> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
std::unique_ptr<disk_iterator> ComputerInfoWrapper::GetIterator() const {
  return m_creator->CreateDiskIterator(m_wrapped->GetIterator());
}
std::unique_ptr<computer_info> ComputerInfoWrapper::Clone() const {
  return m_creator->CreateComputerInfo(m_wrapped->Clone());
}
bool ComputerInfoWrapper::IsLocal() const { return m_wrapped->IsLocal(); }
bool ComputerInfoWrapper::IsArchive() const { return m_wrapped->IsArchive(); }
bool ComputerInfoWrapper::IsEmulated() const { return m_wrapped->IsEmulated(); }
bool ComputerInfoWrapper::IsOffline() const { return m_wrapped->IsOffline(); }
BootType ComputerInfoWrapper::GetBootType() const { return m_wrapped->GetBootType(); }
std::unique_ptr<partition_info> ComputerInfoWrapper::GetPartitionByDir(const i_dir* dir) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByDir(dir));
}
std::unique_ptr<partition_info> ComputerInfoWrapper::GetPartitionByLetter(char letter, letter_order order) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByLetter(letter, order));
}
std::unique_ptr<partition_info> ComputerInfoWrapper::GetPartitionByGuid(const GUID& guid,
                                                                        const pit_identifier* pit) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByGuid(guid, pit));
}
std::unique_ptr<partition_info> ComputerInfoWrapper::GetPartitionByAssignedLetter(char letter) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByAssignedLetter(letter));
}
std::unique_ptr<disk_info> ComputerInfoWrapper::GetDiskByGuid(const GUID& guid, const pit_identifier* pit) const {
  return m_creator->CreateDiskInfo(m_wrapped->GetDiskByGuid(guid, pit));
}
std::unique_ptr<disk_info> ComputerInfoWrapper::GetDiskByBiosNumber(unsigned int number,
                                                                    const pit_identifier* pit) const {
  return m_creator->CreateDiskInfo(m_wrapped->GetDiskByBiosNumber(number, pit));
}
std::unique_ptr<disk_info> ComputerInfoWrapper::GetDiskByNtSerial(unsigned int serial,
                                                                  const pit_identifier* pit) const {
  return m_creator->CreateDiskInfo(m_wrapped->GetDiskByNtSerial(serial, pit));
}
GUID ComputerInfoWrapper::GetPrimaryGroupId() const { return m_wrapped->GetPrimaryGroupId(); }
std::string ComputerInfoWrapper::GetPrimaryGroupName() const { return m_wrapped->GetPrimaryGroupName(); }
Common::Error ComputerInfoWrapper::ResolveStrid(const wstring& strid, std::unique_ptr<partition_info>& partition,
                                                std::unique_ptr<disk_info>& disk) const {
  std::unique_ptr<partition_info> foundPartition;
  std::unique_ptr<disk_info> foundDisk;
  Common::Error error = m_wrapped->ResolveStrid(strid, foundPartition, foundDisk);
  if (error.GetCode() != 0) return error;
  partition = m_creator->CreatePartitionInfo(std::move(foundPartition));
  disk = m_creator->CreateDiskInfo(std::move(foundDisk));
  return Common::Error();
}
std::unique_ptr<volume_location> ComputerInfoWrapper::GetActivatableVolumeLocation(i_dir* dir) const {
  return m_creator->CreateVolumeLocation(m_wrapped->GetActivatableVolumeLocation(dir));
}
std::unique_ptr<computer_identifier> ComputerInfoWrapper::GetIdentifier() const {
  return m_wrapped->GetIdentifier();
}

// The disk.

DiskInfoWrapper::DiskInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<disk_info> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
unsigned long long DiskInfoWrapper::GetSize() const { return m_wrapped->GetSize(); }
unsigned int DiskInfoWrapper::GetBiosNumber() const { return m_wrapped->GetBiosNumber(); }
GUID DiskInfoWrapper::GetGuid() const { return m_wrapped->GetGuid(); }
unsigned int DiskInfoWrapper::GetNtSerial() const { return m_wrapped->GetNtSerial(); }
std::unique_ptr<computer_info> DiskInfoWrapper::GetOwner() const {
  return m_creator->CreateComputerInfo(m_wrapped->GetOwner());
}
std::unique_ptr<partition_iterator> DiskInfoWrapper::GetIterator() const {
  return m_creator->CreatePartitionIterator(m_wrapped->GetIterator());
}
std::unique_ptr<disk_info> DiskInfoWrapper::Clone() const { return m_creator->CreateDiskInfo(m_wrapped->Clone()); }
Common::Error DiskInfoWrapper::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                    unsigned long long count) {
  return m_wrapped->IoOp(op, sector, buffer, count);
}
unsigned int DiskInfoWrapper::GetSectorSize() const { return m_wrapped->GetSectorSize(); }
void DiskInfoWrapper::GetMaxLocus(Fdisk::Locus& locus) const { m_wrapped->GetMaxLocus(locus); }
Common::Error DiskInfoWrapper::ActivateSector(const disk_info* disk, unsigned long long sector,
                                              void* sectorImage) const {
  return m_wrapped->ActivateSector(disk, sector, sectorImage);
}
std::unique_ptr<partition_info> DiskInfoWrapper::GetPartitionByBegin(unsigned long long sector) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByBegin(sector));
}
std::unique_ptr<partition_info> DiskInfoWrapper::GetPartitionBySector(unsigned long long sector) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionBySector(sector));
}
std::unique_ptr<volume_location> DiskInfoWrapper::GetLocationBySector(unsigned long long sector) const {
  return m_creator->CreateVolumeLocation(m_wrapped->GetLocationBySector(sector));
}
std::unique_ptr<partition_info> DiskInfoWrapper::GetPartitionByNumber(number_order order,
                                                                      unsigned int number) const {
  return m_creator->CreatePartitionInfo(m_wrapped->GetPartitionByNumber(order, number));
}
std::unique_ptr<disk_identifier> DiskInfoWrapper::GetIdentifier() const { return m_wrapped->GetIdentifier(); }
std::unique_ptr<disk_identifier> DiskInfoWrapper::GetRestoredIdentifier() const {
  return m_wrapped->GetRestoredIdentifier();
}
std::unique_ptr<pit_identifier> DiskInfoWrapper::GetPitIdentifier() const { return m_wrapped->GetPitIdentifier(); }
std::unique_ptr<Fdisk::SimpleDisk> DiskInfoWrapper::GetSimpleDisk() const { return m_wrapped->GetSimpleDisk(); }
unsigned char DiskInfoWrapper::GetPartitionSchemeType() const { return m_wrapped->GetPartitionSchemeType(); }
Fdisk::PS::Type DiskInfoWrapper::GetPSType() const { return m_wrapped->GetPSType(); }
wstring DiskInfoWrapper::GetStrid() const { return m_wrapped->GetStrid(); }
unsigned int DiskInfoWrapper::GetInterface() const { return m_wrapped->GetInterface(); }
unsigned int DiskInfoWrapper::GetHost() const { return m_wrapped->GetHost(); }
unsigned int DiskInfoWrapper::GetBus() const { return m_wrapped->GetBus(); }
unsigned int DiskInfoWrapper::GetTarget() const { return m_wrapped->GetTarget(); }

// The partition.

PartitionInfoWrapper::PartitionInfoWrapper(WrapperObjectCreator* creator, std::unique_ptr<partition_info> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
unsigned long long PartitionInfoWrapper::GetBegin() const { return m_wrapped->GetBegin(); }
unsigned long long PartitionInfoWrapper::GetSize() const { return m_wrapped->GetSize(); }
unsigned int PartitionInfoWrapper::GetNumber(number_order order) const { return m_wrapped->GetNumber(order); }
char PartitionInfoWrapper::GetLetter(letter_order order) const { return m_wrapped->GetLetter(order); }
char PartitionInfoWrapper::GetAssignedLetter() const { return m_wrapped->GetAssignedLetter(); }
std::unique_ptr<disk_info> PartitionInfoWrapper::GetOwner() const {
  return m_creator->CreateDiskInfo(m_wrapped->GetOwner());
}
std::unique_ptr<partition_info> PartitionInfoWrapper::Clone() const {
  return m_creator->CreatePartitionInfo(m_wrapped->Clone());
}
Common::Error PartitionInfoWrapper::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                         unsigned long long count) {
  return m_wrapped->IoOp(op, sector, buffer, count);
}
unsigned int PartitionInfoWrapper::GetClusterSize() const { return m_wrapped->GetClusterSize(); }
unsigned int PartitionInfoWrapper::GetFatSize() const { return m_wrapped->GetFatSize(); }
unsigned int PartitionInfoWrapper::GetFatCnt() const { return m_wrapped->GetFatCnt(); }
unsigned int PartitionInfoWrapper::GetRootSize() const { return m_wrapped->GetRootSize(); }
unsigned int PartitionInfoWrapper::GetBootSize() const { return m_wrapped->GetBootSize(); }
unsigned long long PartitionInfoWrapper::GetFsStartSector() const { return m_wrapped->GetFsStartSector(); }
fs_type PartitionInfoWrapper::GetFsType() const { return m_wrapped->GetFsType(); }
unsigned char PartitionInfoWrapper::GetPartitionType() const { return m_wrapped->GetPartitionType(); }
std::unique_ptr<rio_dir> PartitionInfoWrapper::MountRootFolder() const { return m_wrapped->MountRootFolder(); }
std::unique_ptr<partition_identifier> PartitionInfoWrapper::GetIdentifier() const {
  return m_wrapped->GetIdentifier();
}
std::unique_ptr<partition_identifier> PartitionInfoWrapper::GetRestoredIdentifier() const {
  return m_wrapped->GetRestoredIdentifier();
}
GUID PartitionInfoWrapper::GetGuid() const { return m_wrapped->GetGuid(); }
GUID PartitionInfoWrapper::GetType() const { return m_wrapped->GetType(); }
std::string PartitionInfoWrapper::GetSerialNumber() const { return m_wrapped->GetSerialNumber(); }
wstring PartitionInfoWrapper::GetLabel() const { return m_wrapped->GetLabel(); }
wstring PartitionInfoWrapper::GetDeviceName() const { return m_wrapped->GetDeviceName(); }
wstring PartitionInfoWrapper::GetHumanReadableDeviceName() const { return m_wrapped->GetHumanReadableDeviceName(); }
std::unique_ptr<Fdisk::SimpleDisk> PartitionInfoWrapper::GetSimpleDisk() const {
  return m_wrapped->GetSimpleDisk();
}
wstring PartitionInfoWrapper::GetStrid() const { return m_wrapped->GetStrid(); }
bool PartitionInfoWrapper::IsPrimary() const { return m_wrapped->IsPrimary(); }
bool PartitionInfoWrapper::IsActive() const { return m_wrapped->IsActive(); }
unsigned int PartitionInfoWrapper::GetIndex() const { return m_wrapped->GetIndex(); }
volume_location_list PartitionInfoWrapper::GetLocations() const {
  volume_location_list locations = m_wrapped->GetLocations();
  for (std::shared_ptr<volume_location>& location : locations) {
    if (!location) continue;
    location = m_creator->CreateVolumeLocation(location->Clone());
  }
  return locations;
}
Common::Error PartitionInfoWrapper::SetLabel(const wstring& label) { return m_wrapped->SetLabel(label); }
unsigned int PartitionInfoWrapper::GetSectorSize() const { return m_wrapped->GetSectorSize(); }

// The volume location.

VolumeLocationWrapper::VolumeLocationWrapper(WrapperObjectCreator* creator, std::unique_ptr<volume_location> wrapped)
    : m_creator(creator), m_wrapped(wrappers_cpp::Required(std::move(wrapped))) {}
std::unique_ptr<volume_location> VolumeLocationWrapper::Clone() const {
  return m_creator->CreateVolumeLocation(m_wrapped->Clone());
}
std::unique_ptr<disk_info> VolumeLocationWrapper::GetDisk() const {
  return m_creator->CreateDiskInfo(m_wrapped->GetDisk());
}
unsigned long long VolumeLocationWrapper::GetBegin() const { return m_wrapped->GetBegin(); }
unsigned long long VolumeLocationWrapper::GetSize() const { return m_wrapped->GetSize(); }

}  // namespace kiv
