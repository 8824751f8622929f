#include "products/kiv/kiv_da/iteration.h"

#include "common/text_table.h"
#include "file/file.h"
#include "file/filesys/driver_ioctl.h"
#include "products/kiv/kiv_da/kiv_errors.h"

namespace kiv {
namespace iteration_cpp { namespace {

Common::Error WalkFailed(unsigned long long location) { return Common::Error(location, kKivIterateFailed); }

// One Action is shared by every level of a walk, so that Stop on any
// partition ends the walk of the whole computer or workspace.
Common::Error Walk(disk_info* disk, PartitionVisitor& visitor, PartitionVisitor::Action& action) {
  if (!disk) return WalkFailed(COMMON_LOCATION);
  std::unique_ptr<partition_iterator> it = disk->GetIterator();
  if (!it) return WalkFailed(COMMON_LOCATION);
  for (; it->IsValid() && action != PartitionVisitor::Stop; it->Next()) {
    std::unique_ptr<partition_info> partition = it->GetObject();
    if (!partition) return WalkFailed(COMMON_LOCATION);
    action = visitor.Do(*partition);
  }
  return Common::Error();
}

Common::Error Walk(computer_info* computer, PartitionVisitor& visitor, PartitionVisitor::Action& action) {
  if (!computer) return WalkFailed(COMMON_LOCATION);
  std::unique_ptr<disk_iterator> it = computer->GetIterator();
  if (!it) return WalkFailed(COMMON_LOCATION);
  for (; it->IsValid() && action != PartitionVisitor::Stop; it->Next()) {
    std::unique_ptr<disk_info> disk = it->GetObject();
    Common::Error error = Walk(disk.get(), visitor, action);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error();
}

Common::Error Walk(computers_workspace* workspace, PartitionVisitor& visitor, PartitionVisitor::Action& action) {
  if (!workspace) return WalkFailed(COMMON_LOCATION);
  std::unique_ptr<computer_iterator> it = workspace->GetIterator();
  if (!it) return WalkFailed(COMMON_LOCATION);
  for (; it->IsValid() && action != PartitionVisitor::Stop; it->Next()) {
    std::unique_ptr<computer_info> computer = it->GetObject();
    Common::Error error = Walk(computer.get(), visitor, action);
    if (error.GetCode() != 0) return error;
  }
  return Common::Error();
}

template <class Object>
Common::Error StartWalk(Object* object, PartitionVisitor& visitor) {
  PartitionVisitor::Action action = PartitionVisitor::Continue;
  return Walk(object, visitor, action);
}

GUID MakeBiosBootType() {
  GUID guid;
  Common::Text2Guid(guid, "21686148-6449-6E6F-744E-656564454649");
  return guid;
}

// Equality of two model objects: both identifiers must exist.
template <class Object>
bool SameIdentity(const Object* a, const Object* b) {
  if (!a || !b) return false;
  auto second = b->GetIdentifier();
  if (!second) return false;
  auto first = a->GetIdentifier();
  if (!first) return false;
  return first->IsEqu(second.get());
}

template <class Object, class Identifier>
bool HasIdentity(const Object* object, const Identifier* id) {
  if (!object || !id) return false;
  auto own = object->GetIdentifier();
  return own && own->IsEqu(id);
}

template <class T, class Iterator, class Match>
std::unique_ptr<T> FirstOf(std::unique_ptr<Iterator> it, Match&& match) {
  if (!it) return nullptr;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<T> object = it->GetObject();
    if (object && match(object.get())) return object;
  }
  return nullptr;
}

// The first non-null answer of `find` over the objects of the iterator.
template <class R, class Iterator, class Find>
std::unique_ptr<R> FirstFound(std::unique_ptr<Iterator> it, Find&& find) {
  if (!it) return nullptr;
  for (; it->IsValid(); it->Next()) {
    auto object = it->GetObject();
    if (!object) continue;
    if (std::unique_ptr<R> found = find(object.get())) return found;
  }
  return nullptr;
}

} }  // namespace iteration_cpp

Common::Error Iterate(disk_info* disk, PartitionVisitor& visitor) { return iteration_cpp::StartWalk(disk, visitor); }
Common::Error Iterate(computer_info* computer, PartitionVisitor& visitor) { return iteration_cpp::StartWalk(computer, visitor); }
Common::Error Iterate(computers_workspace* workspace, PartitionVisitor& visitor) {
  return iteration_cpp::StartWalk(workspace, visitor);
}

const GUID& BiosBootPartitionType() {
  static const GUID kType = iteration_cpp::MakeBiosBootType();
  return kType;
}

FindEfiSystemPartitionFunctor::FindEfiSystemPartitionFunctor() {
  m_error = Common::Error(COMMON_LOCATION, kKivNotFound, TEXT_KIV_DA_ESP_NOT_FOUND);
}

PartitionVisitor::Action FindEfiSystemPartitionFunctor::Do(partition_info& partition) {
  if (!partition.IsPrimary() || partition.GetPartitionType() != kEfiSystemPartitionType) return Continue;
  m_error = Common::Error();
  return ProcessEfiPartition(partition);
}

FindActiveFatOrNtfsPartition::FindActiveFatOrNtfsPartition(bool firstBiosDiskOnly)
    : m_firstBiosDiskOnly(firstBiosDiskOnly) {
  m_error = Common::Error(COMMON_LOCATION, kKivNotFound);
}

PartitionVisitor::Action FindActiveFatOrNtfsPartition::Do(partition_info& partition) {
  if (!partition.IsActive()) return Continue;
  const int fs = static_cast<int>(partition.GetFsType());
  // ntfs, fat16, fat32
  if (fs != 10 && fs != 12 && fs != 13) return Continue;
  std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk || static_cast<unsigned int>(disk->GetPSType()) != kPsTypeMbr) return Continue;
  if (m_firstBiosDiskOnly && disk->GetBiosNumber() != 0x80) return Continue;
  disk.reset();
  m_error = Common::Error();
  return ProcessActiveFatOrNtfsPartition(partition);
}

FindBiosBootPartitionFunctor::FindBiosBootPartitionFunctor() {
  m_error = Common::Error(COMMON_LOCATION, kKivNotFound, TEXT_KIV_DA_ESP_NOT_FOUND);
}

PartitionVisitor::Action FindBiosBootPartitionFunctor::Do(partition_info& partition) {
  if (partition.GetType() != BiosBootPartitionType()) return Continue;
  m_error = Common::Error();
  return ProcessBiosBootPartition(partition);
}

bool IsComputersEqu(const computer_info* a, const computer_info* b) { return iteration_cpp::SameIdentity(a, b); }
bool IsComputersEqu(const computer_info* computer, const computer_identifier* id) {
  return iteration_cpp::HasIdentity(computer, id);
}
bool IsDisksEqu(const disk_info* a, const disk_info* b) { return iteration_cpp::SameIdentity(a, b); }
bool IsDisksEqu(const disk_info* disk, const disk_identifier* id) { return iteration_cpp::HasIdentity(disk, id); }
bool IsPartitionsEqu(const partition_info* a, const partition_info* b) { return iteration_cpp::SameIdentity(a, b); }
bool IsPartitionsEqu(const partition_info* partition, const partition_identifier* id) {
  return iteration_cpp::HasIdentity(partition, id);
}

bool IsComputerPresentInList(const computer_info* computer, const std::list<const computer_identifier*>& ids) {
  for (const computer_identifier* id : ids)
    if (IsComputersEqu(computer, id)) return true;
  return false;
}

bool IsPitContainsDisk(const pit_identifier* pit, const disk_info* disk) {
  if (!pit || !disk) return false;
  std::unique_ptr<pit_identifier> own = disk->GetPitIdentifier();
  return own && own->IsEqu(pit);
}

bool IsPitsContainsDisk(const std::list<const pit_identifier*>& pits, const disk_info* disk) {
  for (const pit_identifier* pit : pits)
    if (IsPitContainsDisk(pit, disk)) return true;
  return false;
}

partition_list GetPartitionsByRestoredIdentifier(const disk_info* disk, const partition_identifier* id) {
  partition_list out;
  if (!disk || !id) return out;
  std::unique_ptr<partition_iterator> it = disk->GetIterator();
  if (!it) return out;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<partition_info> partition = it->GetObject();
    if (!partition) continue;
    std::unique_ptr<partition_identifier> restored = partition->GetRestoredIdentifier();
    if (restored && restored->IsEqu(id)) out.push_back(std::move(partition));
  }
  return out;
}

partition_list GetPartitionsByRestoredIdentifier(const computer_info* computer, const partition_identifier* id) {
  partition_list out;
  if (!computer || !id) return out;
  std::unique_ptr<disk_iterator> it = computer->GetIterator();
  if (!it) return out;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<disk_info> disk = it->GetObject();
    for (auto& partition : GetPartitionsByRestoredIdentifier(disk.get(), id)) out.push_back(std::move(partition));
  }
  return out;
}

std::unique_ptr<partition_info> GetPartitionByIdentifier(const disk_info* disk, const partition_identifier* id) {
  if (!disk || !id) return nullptr;
  return iteration_cpp::FirstOf<partition_info>(disk->GetIterator(),
                                 [&](const partition_info* p) { return IsPartitionsEqu(p, id); });
}

std::unique_ptr<partition_info> GetPartitionByIdentifier(const computer_info* computer,
                                                         const partition_identifier* id) {
  if (!computer || !id) return nullptr;
  return iteration_cpp::FirstFound<partition_info>(computer->GetIterator(),
                                    [&](const disk_info* d) { return GetPartitionByIdentifier(d, id); });
}

std::unique_ptr<partition_info> GetPartitionByIdentifier(const computers_workspace* workspace,
                                                         const partition_identifier* id) {
  if (!workspace || !id) return nullptr;
  return iteration_cpp::FirstFound<partition_info>(workspace->GetIterator(),
                                    [&](const computer_info* c) { return GetPartitionByIdentifier(c, id); });
}

std::unique_ptr<disk_info> GetDiskByIdentifier(const computer_info* computer, const disk_identifier* id) {
  if (!computer || !id) return nullptr;
  return iteration_cpp::FirstOf<disk_info>(computer->GetIterator(), [&](const disk_info* d) { return IsDisksEqu(d, id); });
}

std::unique_ptr<disk_info> GetDiskByIdentifier(const computers_workspace* workspace, const disk_identifier* id) {
  if (!workspace || !id) return nullptr;
  return iteration_cpp::FirstFound<disk_info>(workspace->GetIterator(),
                               [&](const computer_info* c) { return GetDiskByIdentifier(c, id); });
}

std::unique_ptr<partition_info> GetPartitionBySerialNumber(const disk_info* disk, const std::string& serial) {
  if (!disk) return nullptr;
  return iteration_cpp::FirstOf<partition_info>(disk->GetIterator(),
                                 [&](const partition_info* p) { return p->GetSerialNumber() == serial; });
}

std::unique_ptr<partition_info> GetPartitionBySerialNumber(const computer_info* computer,
                                                           const std::string& serial) {
  if (!computer) return nullptr;
  return iteration_cpp::FirstFound<partition_info>(computer->GetIterator(),
                                    [&](const disk_info* d) { return GetPartitionBySerialNumber(d, serial); });
}

void ReleaseRootFolder(std::unique_ptr<rio_dir>& root) {
  if (!root) return;
  ioctl_argument request{kIoctlDriverDismount};
  // The dismount is a courtesy to the driver: whatever it answers, the
  // folder is deleted and with it the mount.
  try {
    root->IOCTL(request);
  } catch (const Common::Error&) {
  }
  root.reset();
}

bool IsLinuxRootPartition(const partition_info* partition) {
  if (!partition) return false;
  std::unique_ptr<rio_dir> root = partition->MountRootFolder();
  if (!root) return false;
  bool found = false;
  try {
    static const unsigned short kIssue[] = {'e', 't', 'c', '/', 'i', 's', 's', 'u', 'e', 0};
    std::unique_ptr<i_file> file(root->OpenI(kIssue, true));
    found = file != nullptr;
  } catch (...) {
    ReleaseRootFolder(root);
    throw;
  }
  ReleaseRootFolder(root);
  return found;
}

}  // namespace kiv
