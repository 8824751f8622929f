#include "products/kiv/kiv_da/da1.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/history.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_computer.h"
#include "fdisk/vol_location.h"
#include "file/file.h"
#include "products/kiv/kiv_da/da1_engine.h"
#include "products/kiv/kiv_da/kiv_errors.h"

namespace kiv {

using namespace da1_engine;

// ---- errors ----

Common::Error GetUnsupportedError(unsigned long long location) {
  return Common::Error(location, kKivUnsupported, "Unsupported");
}
Common::Error GetInvalidBootsectorError(unsigned long long location) {
  return Common::Error(location, kKivInvalidBootsector, "Invalid bootsector");
}
Common::Error GetDiskHaveNotBiosNumberError(unsigned long long location) {
  return Common::Error(location, kKivDiskHasNoBiosNumber, "Disk doesn't have BIOS number");
}
Common::Error GetPartitionIoOpError(unsigned long long location, Fdisk::DiskOp op, unsigned int diskNumber,
                                    bool isLocal, unsigned int partitionNumber, unsigned long long sector) {
  char text[256];
  std::snprintf(text, sizeof(text), "%s error: disk %d (%s), partition %d, sector %llu",
                op == Fdisk::DiskOpRead ? "Read" : "Write", static_cast<int>(diskNumber), isLocal ? "local" : "archive",
                static_cast<int>(partitionNumber), sector);
  return Common::Error(location, kKivPartitionIoOp, text);
}
Common::Error GetSmartLockError(unsigned long long location, unsigned int diskNumber) {
  return Common::Error(location, kKivSmartLock, ("Smart lock disk " + std::to_string(diskNumber) + " error").c_str());
}
Common::Error GetDiskNotContainDiskObjectError(unsigned long long location, unsigned int diskNumber) {
  return Common::Error(location, kKivNoDiskObject,
                       ("Disk " + std::to_string(diskNumber) + " is not contain disk object").c_str());
}
Common::Error GetResolveStridError(unsigned long long location, const wstring& strid) {
  return Common::Error(location, kKivResolveStrid,
                       ("Unable to resolve strid: " + Common::WStringToUtf8(strid)).c_str());
}

// ---- identifiers and locations ----

std::unique_ptr<computer_identifier> da1_computer_identifier::Clone() const {
  return m_creator.CreateComputerIdentifier(m_handle);
}
std::unique_ptr<disk_identifier> da1_disk_identifier::Clone() const { return m_creator.CreateDiskIdentifier(m_handle); }
std::unique_ptr<partition_identifier> da1_partition_identifier::Clone() const {
  return m_creator.CreatePartitionIdentifier(m_handle);
}
std::unique_ptr<pit_identifier> da1_pit_identifier::Clone() const {
  return m_creator.CreatePitIdentifier(m_computer, m_pit);
}

std::unique_ptr<volume_location> da1_volume_location::Clone() const {
  return m_creator.CreateVolumeLocation(m_disk, m_begin, m_size);
}
std::unique_ptr<disk_info> da1_volume_location::GetDisk() const { return m_creator.CreateDisk(m_disk); }

// ---- the creator ----

namespace da1_cpp { namespace {

class da1_computer_iterator : public computer_iterator {
 public:
  explicit da1_computer_iterator(da1_object_creator_impl& creator)
      : m_creator(creator), m_current(GetNextComputer(nullptr, nullptr)) {}
  bool IsValid() const override { return m_current != nullptr; }
  void Next() override {
    if (m_current) m_current = GetNextComputer(m_current, nullptr);
  }
  std::unique_ptr<computer_info> GetObject() const override {
    return m_current ? m_creator.CreateComputer(m_current->GetId()) : nullptr;
  }

 private:
  da1_object_creator_impl& m_creator;
  da_computer* m_current;
};

} }  // namespace da1_cpp

std::unique_ptr<partition_identifier> da1_object_creator_impl::CreatePartitionIdentifier(unsigned long long partition) {
  return std::make_unique<da1_partition_identifier>(*this, partition);
}
std::unique_ptr<disk_identifier> da1_object_creator_impl::CreateDiskIdentifier(unsigned long long disk) {
  return std::make_unique<da1_disk_identifier>(*this, disk);
}
std::unique_ptr<computer_identifier> da1_object_creator_impl::CreateComputerIdentifier(unsigned long long computer) {
  return std::make_unique<da1_computer_identifier>(*this, computer);
}
std::unique_ptr<pit_identifier> da1_object_creator_impl::CreatePitIdentifier(unsigned long long computer,
                                                                             unsigned long long pit) {
  return std::make_unique<da1_pit_identifier>(*this, computer, pit);
}
std::unique_ptr<volume_location> da1_object_creator_impl::CreateVolumeLocation(unsigned long long disk,
                                                                               unsigned long long begin,
                                                                               unsigned long long size) {
  return std::make_unique<da1_volume_location>(*this, disk, begin, size);
}
std::unique_ptr<disk_info> da1_object_creator_impl::CreateDisk(unsigned long long disk) {
  return std::make_unique<da1_disk_info>(*this, disk);
}
std::unique_ptr<computer_info> da1_object_creator_impl::CreateComputer(unsigned long long computer) {
  return std::make_unique<da1_computer_info>(*this, computer);
}
std::unique_ptr<computer_iterator> da1_object_creator_impl::CreateComputerIterator() {
  return std::make_unique<da1_cpp::da1_computer_iterator>(*this);
}
std::unique_ptr<computers_workspace> da1_object_creator_impl::CreateComputersWorkspace() {
  return std::make_unique<da1_computers_workspace>(*this);
}

std::unique_ptr<computer_identifier> da1_object_creator_impl::CreateComputerIdentifier(unsigned int computerId) {
  return CreateComputerIdentifier(static_cast<unsigned long long>(computerId));
}
std::unique_ptr<pit_identifier> da1_object_creator_impl::CreatePitIdentifier(unsigned int computerId, int pitIndex) {
  return CreatePitIdentifier(static_cast<unsigned long long>(computerId),
                             static_cast<unsigned long long>(static_cast<unsigned int>(pitIndex)));
}
std::unique_ptr<partition_identifier> da1_object_creator_impl::CreatePartitionIdentifier(unsigned int holderId) {
  return CreatePartitionIdentifier(static_cast<unsigned long long>(holderId));
}

da1_object_creator_impl& da1_object_creator_impl::Instance() {
  // Never destroyed: objects may still refer to it from other static
  // destructors. In the library's static storage, so that an unloaded
  // library leaves nothing on the heap.
  alignas(da1_object_creator_impl) static unsigned char storage[sizeof(da1_object_creator_impl)];
  static da1_object_creator_impl* const creator = new (storage) da1_object_creator_impl;
  return *creator;
}

std::unique_ptr<computers_workspace> GetDa1ComputersWorkspace() {
  return da1_object_creator_impl::Instance().CreateComputersWorkspace();
}

namespace da1_cpp { namespace {

// The commit's seam gets the creator and the workspace when the program
// is loaded; the boot restore itself is installed by the boot-restore code.
std::function<std::unique_ptr<boot_restore>()>& BootRestoreMaker() {
  static std::function<std::unique_ptr<boot_restore>()> maker;
  return maker;
}

const bool g_installed = [] {
  BootRestoreServices services;
  // Read at each commit, so the order in which the libraries' statics run
  // does not matter.
  services.createBootRestore = []() -> std::unique_ptr<boot_restore> {
    return BootRestoreMaker() ? BootRestoreMaker()() : nullptr;
  };
  services.getDa1Computers = []() -> std::unique_ptr<computers> { return GetDa1ComputersWorkspace(); };
  services.creator = &da1_object_creator_impl::Instance();
  SetBootRestoreServices(&services);
  return true;
}();

} }  // namespace da1_cpp

std::function<std::unique_ptr<boot_restore>()> SetBootRestoreMaker(
    std::function<std::unique_ptr<boot_restore>()> maker) {
  return std::exchange(da1_cpp::BootRestoreMaker(), std::move(maker));
}

// ---- the workspace ----

std::unique_ptr<computer_info> da1_computers_workspace::GetLocalComputer() const {
  Set(prop_computer_local, 0);
  return m_creator.CreateComputer(Get(prop_computer));
}
std::unique_ptr<computers_workspace> da1_computers_workspace::Clone() const {
  return m_creator.CreateComputersWorkspace();
}
std::unique_ptr<computer_iterator> da1_computers_workspace::GetIterator() const {
  return m_creator.CreateComputerIterator();
}
bool da1_computers_workspace::IsExistPendingOperations() const { return !DaIsUndoLocked(false); }

void da1_computers_workspace::PushState() {
  // What is current is also kept here, so that PopState can look for the
  // partition on the disk that was current rather than on whatever disk the
  // calls in between selected.
  m_saved.push_back({Get(prop_computer), Get(prop_cur_disk), Get(prop_id) != 0});
  Set(prop_push, prop_tmp);
  Set(prop_tmp, 1);
  Set(prop_push, prop_computer);
  Set(prop_push, prop_cur_disk);
  Set(prop_push, prop_begin);
  Set(prop_push, prop_sort_numbers);
  Set(prop_push, prop_sort_letters);
}

void da1_computers_workspace::PopState() {
  Set(prop_tmp, 1);
  Set(prop_pop, prop_sort_letters);
  Set(prop_pop, prop_sort_numbers);
  const bool bracketed = !m_saved.empty();
  const Saved saved = bracketed ? m_saved.back() : Saved{0, 0, true};
  if (bracketed) {
    m_saved.pop_back();
    Set(prop_computer, saved.computer);
    Set(prop_cur_disk, saved.disk);
  }
  Set(prop_pop, prop_find_interior);
  // No partition was current: the sector 0 found the table.
  if (!saved.partition) Set(prop_holder, 0);
  Set(prop_pop, prop_cur_disk);
  Set(prop_pop, prop_computer);
  Set(prop_pop, prop_tmp);
}

void da1_computers_workspace::SetTmpMode() { Set(prop_tmp, 1); }
void da1_computers_workspace::RefreshNotifyPrevent(bool hold) { ::RefreshNotifyPrevent(hold); }
bool da1_computers_workspace::IsUseBareMetal() const { return Get(prop_use_bare_metal) != 0; }

// ---- computers ----

da1_computer_info::da1_computer_info(da1_object_creator_impl& creator, unsigned long long handle)
    : m_creator(creator), m_handle(handle) {
  m_local = IsLocal();
}

da1_computer_info::~da1_computer_info() {
  if (!m_local) return;
  // Looked up again rather than kept: the local computer may have been
  // unloaded since this object was made.
  auto* local = dynamic_cast<local_computer*>(::GetLocalComputer());
  if (local && local->GetId() == m_handle) local->ReleaseResources();
}

void da1_computer_info::Select() const { Set(prop_computer, m_handle); }

std::unique_ptr<disk_iterator> da1_computer_info::GetIterator() const { return m_creator.CreateDiskIterator(m_handle); }
std::unique_ptr<computer_info> da1_computer_info::Clone() const { return m_creator.CreateComputer(m_handle); }

bool da1_computer_info::IsLocal() const {
  Select();
  return Get(prop_computer_local) != 0;
}
bool da1_computer_info::IsArchive() const {
  Select();
  return Get(prop_computer_archive) != 0;
}
bool da1_computer_info::IsEmulated() const {
  Select();
  return Get(prop_computer_emulated) != 0;
}

BootType da1_computer_info::GetBootType() const {
  Select();
  return Get(prop_computer_is_uefi) != 0 ? BootTypeUefi : BootTypeBios;
}

std::unique_ptr<partition_info> da1_computer_info::GetPartitionByDir(const i_dir* dir) const {
  Select();
  // The engine takes the folder as its file object, and a folder holds that
  // base virtually: the pointer must be converted, not reinterpreted.
  file_object* object = dir ? const_cast<file_object*>(static_cast<const file_object*>(dir)) : nullptr;
  Set(prop_find_dir, reinterpret_cast<unsigned long long>(object));
  const unsigned long long id = Get(prop_id);
  return id ? m_creator.CreatePartition(id) : nullptr;
}

std::unique_ptr<partition_info> da1_computer_info::GetPartitionByLetter(char letter, letter_order order) const {
  da_computer* computer = GetComputerById(static_cast<unsigned int>(m_handle));
  if (!computer) return nullptr;
  holder* h = GetHolderByLetter(computer, letter, order);
  return h ? m_creator.CreatePartition(h->GetId()) : nullptr;
}

GUID da1_computer_info::GetPrimaryGroupId() const {
  Select();
  std::unique_ptr<unsigned char[]> bytes(reinterpret_cast<unsigned char*>(Get(prop_primary_group_guid)));
  return bytes ? GUID::FromBytes(bytes.get()) : GUID();
}

std::string da1_computer_info::GetPrimaryGroupName() const {
  Select();
  std::unique_ptr<char[]> name(reinterpret_cast<char*>(Get(prop_primary_group_name)));
  return name ? std::string(name.get()) : std::string();
}

Common::Error da1_computer_info::ResolveStrid(const wstring& strid, std::unique_ptr<partition_info>& partition,
                                              std::unique_ptr<disk_info>& disk) const {
  Select();
  Set(prop_cur_disk, 0);
  Set(prop_holder, 0);
  Set(prop_strid, reinterpret_cast<unsigned long long>(strid.c_str()));
  const unsigned long long partitionId = Get(prop_id);
  const unsigned long long diskId = Get(prop_cur_disk);
  if (partitionId == 0 && diskId == 0) return GetResolveStridError(COMMON_LOCATION, strid);
  partition.reset();
  disk.reset();
  if (partitionId)
    partition = m_creator.CreatePartition(partitionId);
  else
    disk = m_creator.CreateDisk(diskId);
  return Common::Error();
}

std::unique_ptr<volume_location> da1_computer_info::GetActivatableVolumeLocation(i_dir* dir) const {
  vol_phys_location location;
  if (GetVolActivatablePhysLocation(dir, location).Failed() || !location.disk) return nullptr;
  return m_creator.CreateVolumeLocation(location.disk->GetDiskId(), location.first, location.count);
}

std::unique_ptr<computer_identifier> da1_computer_info::GetIdentifier() const {
  return m_creator.CreateComputerIdentifier(m_handle);
}

}  // namespace kiv
