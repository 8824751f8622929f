#include "products/kiv/kiv_da/offline.h"

#include "file/file.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"

namespace kiv {
namespace offline_cpp { namespace {

// The process's one snapshot, freed at exit if still there.
std::unique_ptr<offline_workspace_holder>& Snapshot() {
  static std::unique_ptr<offline_workspace_holder> snapshot;
  return snapshot;
}

template <class T>
std::unique_ptr<T> CloneOf(const std::unique_ptr<T>& id) {
  return id ? id->Clone() : nullptr;
}

// Walks a list of holders, making a model object over each.
template <class Interface, class Holder, class Object>
class offline_iterator : public Interface {
 public:
  explicit offline_iterator(std::list<Holder>& list) : m_list(list), m_current(list.begin()) {}
  bool IsValid() const override { return m_current != m_list.end(); }
  void Next() override {
    if (m_current != m_list.end()) ++m_current;
  }
  auto GetObject() const -> decltype(std::declval<Interface>().GetObject()) override {
    if (m_current == m_list.end()) return nullptr;
    return std::make_unique<Object>(&*m_current);
  }

 private:
  std::list<Holder>& m_list;
  typename std::list<Holder>::iterator m_current;
};

class offline_partition_info : public partition_info_base {
 public:
  explicit offline_partition_info(offline_partition_holder* h) : m_h(h) {}
  unsigned long long GetBegin() const override { return m_h->begin; }
  unsigned long long GetSize() const override { return m_h->size; }
  unsigned int GetNumber(number_order order) const override {
    const auto n = static_cast<unsigned int>(order);
    return n < 3 ? m_h->numbers[n] : 0;
  }
  char GetLetter(letter_order) const override { return 0; }
  char GetAssignedLetter() const override { return 0; }
  std::unique_ptr<disk_info> GetOwner() const override;
  std::unique_ptr<partition_info> Clone() const override { return std::make_unique<offline_partition_info>(m_h); }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override {
    return GetUnsupportedError(COMMON_LOCATION);
  }
  unsigned int GetClusterSize() const override { return 0; }
  unsigned int GetFatSize() const override { return 0; }
  unsigned int GetFatCnt() const override { return 0; }
  unsigned int GetRootSize() const override { return 0; }
  unsigned int GetBootSize() const override { return 0; }
  fs_type GetFsType() const override { return FsType::kNone; }
  unsigned char GetPartitionType() const override { return 0; }
  std::unique_ptr<rio_dir> MountRootFolder() const override { return nullptr; }
  std::unique_ptr<partition_identifier> GetIdentifier() const override { return CloneOf(m_h->identifier); }
  std::unique_ptr<partition_identifier> GetRestoredIdentifier() const override { return nullptr; }
  GUID GetGuid() const override { return m_h->guid; }
  GUID GetType() const override { return m_h->type; }
  std::string GetSerialNumber() const override { return m_h->serialNumber; }
  wstring GetLabel() const override { return m_h->label; }
  wstring GetDeviceName() const override { return m_h->deviceName; }
  wstring GetHumanReadableDeviceName() const override { return m_h->humanReadableDeviceName; }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override { return nullptr; }
  wstring GetStrid() const override { return wstring(); }
  // Nothing can be written: the partition as it was is gone.
  Common::Error SetLabel(const wstring&) override { return GetUnsupportedError(COMMON_LOCATION); }
  unsigned int GetSectorSize() const override { return m_h->sectorSize; }

 private:
  offline_partition_holder* m_h;
};

class offline_disk_info : public disk_info_base {
 public:
  explicit offline_disk_info(offline_disk_holder* h) : m_h(h) {}
  unsigned long long GetSize() const override { return m_h->size; }
  unsigned int GetBiosNumber() const override { return m_h->biosNumber; }
  GUID GetGuid() const override { return m_h->guid; }
  unsigned int GetNtSerial() const override {
    if (m_h->ntSignature != 0 || (m_h->owner && m_h->owner->local) || !m_h->clone) return m_h->ntSignature;
    return m_h->clone->GetNtSerial();
  }
  std::unique_ptr<computer_info> GetOwner() const override;
  std::unique_ptr<partition_iterator> GetIterator() const override {
    return std::make_unique<offline_iterator<partition_iterator, offline_partition_holder, offline_partition_info>>(
        m_h->partitions);
  }
  std::unique_ptr<disk_info> Clone() const override { return std::make_unique<offline_disk_info>(m_h); }
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override {
    return GetUnsupportedError(COMMON_LOCATION);
  }
  unsigned int GetSectorSize() const override { return m_h->sectorSize; }
  void GetMaxLocus(Fdisk::Locus&) const override {}
  Common::Error ActivateSector(const disk_info*, unsigned long long, void*) const override {
    return GetUnsupportedError(COMMON_LOCATION);
  }
  std::unique_ptr<volume_location> GetLocationBySector(unsigned long long) const override { return nullptr; }
  std::unique_ptr<disk_identifier> GetIdentifier() const override { return CloneOf(m_h->identifier); }
  std::unique_ptr<disk_identifier> GetRestoredIdentifier() const override { return nullptr; }
  std::unique_ptr<pit_identifier> GetPitIdentifier() const override { return CloneOf(m_h->pitIdentifier); }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override { return nullptr; }
  Fdisk::PS::Type GetPSType() const override { return m_h->psType; }
  wstring GetStrid() const override { return wstring(); }

 private:
  offline_disk_holder* m_h;
};

class offline_computer_info : public computer_info_base {
 public:
  explicit offline_computer_info(offline_computer_holder* h) : m_h(h) {}
  std::unique_ptr<disk_iterator> GetIterator() const override {
    return std::make_unique<offline_iterator<disk_iterator, offline_disk_holder, offline_disk_info>>(m_h->disks);
  }
  std::unique_ptr<computer_info> Clone() const override { return std::make_unique<offline_computer_info>(m_h); }
  bool IsLocal() const override { return m_h->local; }
  bool IsArchive() const override { return m_h->archive; }
  bool IsEmulated() const override { return m_h->emulated; }
  bool IsOffline() const override { return true; }
  BootType GetBootType() const override { return m_h->bootType; }
  std::unique_ptr<partition_info> GetPartitionByDir(const i_dir*) const override { return nullptr; }
  Common::Error ResolveStrid(const wstring&, std::unique_ptr<partition_info>&,
                            std::unique_ptr<disk_info>&) const override {
    return GetUnsupportedError(COMMON_LOCATION);
  }
  std::unique_ptr<volume_location> GetActivatableVolumeLocation(i_dir*) const override { return nullptr; }
  std::unique_ptr<computer_identifier> GetIdentifier() const override { return CloneOf(m_h->identifier); }

 private:
  offline_computer_holder* m_h;
};

std::unique_ptr<disk_info> offline_partition_info::GetOwner() const {
  return m_h->owner ? std::make_unique<offline_disk_info>(m_h->owner) : nullptr;
}
std::unique_ptr<computer_info> offline_disk_info::GetOwner() const {
  return m_h->owner ? std::make_unique<offline_computer_info>(m_h->owner) : nullptr;
}

class offline_computers_workspace : public computers_workspace_base {
 public:
  explicit offline_computers_workspace(offline_workspace_holder* h) : m_h(h) {}
  std::unique_ptr<computers_workspace> Clone() const override {
    return std::make_unique<offline_computers_workspace>(m_h);
  }
  std::unique_ptr<computer_iterator> GetIterator() const override {
    return std::make_unique<offline_iterator<computer_iterator, offline_computer_holder, offline_computer_info>>(
        m_h->computers);
  }
  bool IsExistPendingOperations() const override { return false; }
  void RetainPartition(partition_info*, int) override {}
  void RefreshNotifyPrevent(bool) override {}

 private:
  offline_workspace_holder* m_h;
};

// Each computer that passes is added and filled; one whose source fails
// keeps what was read before the failure.
template <class Pass>
void AddComputers(offline_workspace_holder& holder, const computers_workspace& workspace,
                  const std::list<const pit_identifier*>& pits, Pass&& pass) {
  holder.computers.clear();
  std::unique_ptr<computer_iterator> it = workspace.GetIterator();
  if (!it) return;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<computer_info> computer = it->GetObject();
    if (!computer || !pass(*computer)) continue;
    holder.computers.emplace_back();
    try {
      holder.computers.back().Initialize(&holder, *computer, pits);
    } catch (const Common::Error&) {
    }
  }
}

} }  // namespace offline_cpp

void offline_partition_holder::Initialize(offline_disk_holder* disk, const partition_info& partition) {
  begin = partition.GetBegin();
  size = partition.GetSize();
  for (unsigned int n = 0; n < 3; ++n) numbers[n] = partition.GetNumber(static_cast<number_order>(n));
  identifier = partition.GetIdentifier();
  guid = partition.GetGuid();
  type = partition.GetType();
  serialNumber = partition.GetSerialNumber();
  label = partition.GetLabel();
  deviceName = partition.GetDeviceName();
  humanReadableDeviceName = partition.GetHumanReadableDeviceName();
  owner = disk;
  sectorSize = partition.GetSectorSize();
}

void offline_disk_holder::Initialize(offline_computer_holder* computer, const disk_info& disk) {
  size = disk.GetSize();
  biosNumber = disk.GetBiosNumber();
  if (computer && computer->local) {
    ntSignature = disk.GetNtSerial();
    clone.reset();
  } else {
    ntSignature = 0;
    clone = disk.Clone();
  }
  sectorSize = disk.GetSectorSize();
  guid = disk.GetGuid();
  psType = disk.GetPSType();
  identifier = disk.GetIdentifier();
  pitIdentifier = disk.GetPitIdentifier();
  owner = computer;
  partitions.clear();
  std::unique_ptr<partition_iterator> it = disk.GetIterator();
  if (!it) return;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<partition_info> partition = it->GetObject();
    if (!partition) continue;
    partitions.emplace_back();
    partitions.back().Initialize(this, *partition);
  }
}

void offline_computer_holder::Initialize(offline_workspace_holder* workspace, const computer_info& computer,
                                         const std::list<const pit_identifier*>& pits) {
  local = computer.IsLocal();
  archive = computer.IsArchive();
  emulated = computer.IsEmulated();
  identifier = computer.GetIdentifier();
  bootType = computer.GetBootType();
  owner = workspace;
  disks.clear();
  std::unique_ptr<disk_iterator> it = computer.GetIterator();
  if (!it) return;
  // Collected first: each disk reads the engine, which moves the
  // iterator's selection.
  std::list<std::unique_ptr<disk_info>> sources;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<disk_info> disk = it->GetObject();
    if (!disk) continue;
    if (archive && !pits.empty() && !IsPitsContainsDisk(pits, disk.get())) continue;
    sources.push_back(std::move(disk));
  }
  for (const auto& disk : sources) {
    disks.emplace_back();
    try {
      disks.back().Initialize(this, *disk);
    } catch (const Common::Error&) {
    }
  }
}

void offline_workspace_holder::Initialize(const computers_workspace& workspace,
                                          const std::list<const pit_identifier*>& pits) {
  offline_cpp::AddComputers(*this, workspace, pits, [](const computer_info&) { return true; });
}

void offline_workspace_holder::Initialize(const computers_workspace& workspace,
                                          const std::list<const computer_identifier*>& computerIds,
                                          const std::list<const pit_identifier*>& pits) {
  offline_cpp::AddComputers(*this, workspace, pits,
               [&](const computer_info& c) { return IsComputerPresentInList(&c, computerIds); });
}

namespace offline_cpp { namespace {

template <class Fill>
std::unique_ptr<computers_workspace> TakeSnapshot(Fill&& fill) {
  ReleaseOfflineComputersData();
  Snapshot() = std::make_unique<offline_workspace_holder>();
  fill(*Snapshot());
  return std::make_unique<offline_computers_workspace>(Snapshot().get());
}

} }  // namespace offline_cpp

std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace,
                                                         const std::list<const computer_identifier*>& computers,
                                                         const std::list<const pit_identifier*>& pits) {
  return offline_cpp::TakeSnapshot([&](offline_workspace_holder& h) {
    if (workspace) h.Initialize(*workspace, computers, pits);
  });
}

std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace,
                                                         const std::list<const pit_identifier*>& pits) {
  return offline_cpp::TakeSnapshot([&](offline_workspace_holder& h) {
    if (workspace) h.Initialize(*workspace, pits);
  });
}

std::unique_ptr<computers_workspace> GetOfflineComputers(const computers_workspace* workspace) {
  return GetOfflineComputers(workspace, std::list<const pit_identifier*>());
}

void ReleaseOfflineComputersData() { offline_cpp::Snapshot().reset(); }

}  // namespace kiv
