#include "products/kiv/os_enum/partition_set.h"

#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "common/trace.h"
#include "products/kiv/os_enum/partition_helper.h"

namespace kiv {

namespace partition_set_cpp { namespace {

constexpr unsigned int kMountFailedCode = 0x600000;

using Partition = std::shared_ptr<partition_info>;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class PartitionSetImpl : public PartitionSet {
 public:
  void AddPartition(const partition_info& partition) override {
    Examine(Partition(partition.Clone()));
  }
  void AddPartitions(const disk_info& disk) override { m_pending.push_back(std::shared_ptr<disk_info>(disk.Clone())); }
  void AddPartitions(disk_iterator& disks) override {
    for (; disks.IsValid(); disks.Next()) {
      std::unique_ptr<disk_info> disk = disks.GetObject();
      if (disk) m_pending.push_back(std::shared_ptr<disk_info>(std::move(disk)));
    }
  }

  partition_ptr_list FindAllRootPartitions() const override {
    ExaminePending();
    return m_roots;
  }
  partition_ptr_list FindAllLinuxSwapPartitions() const override {
    ExaminePending();
    return m_swaps;
  }
  Partition FindByIdentifier(const partition_identifier& id) const override {
    ExaminePending();
    for (const auto& [stored, partition] : m_byIdentifier)
      if (stored && stored->IsEqu(&id)) return partition;
    return nullptr;
  }
  Partition FindByLabel(const std::string& label) const override {
    ExaminePending();
    return Find(m_byLabel, label);
  }
  Partition FindByFsUuid(const std::string& uuid) const override {
    ExaminePending();
    return Find(m_byUuid, uuid);
  }
  Partition FindByLinuxDeviceName(const std::string& name) const override {
    std::string key = name;
    if (name.find("mapper") != std::string::npos && name.size() > 7)
      key = name.substr(7);
    else if (name.find("mpath") != std::string::npos && name.size() > 6)
      key = name.substr(6);
    ExaminePending();
    return Find(m_byDevice, key);
  }
  Partition FindByPartUuid(const std::string& partUuid) const override {
    ExaminePending();
    const std::string wanted = Lower(partUuid);
    if (wanted.empty()) return nullptr;
    GUID guid;
    const bool isGuid = Common::Text2Guid(guid, partUuid.c_str()) && guid != GUID();
    for (const Partition& partition : m_examined) {
      if (isGuid) {
        if (partition->GetGuid() == guid) return partition;
      } else if (MbrPartUuid(*partition) == wanted) {
        return partition;
      }
    }
    return nullptr;
  }

 private:
  static Partition Find(const std::map<std::string, Partition>& index, const std::string& key) {
    auto found = index.find(key);
    return found == index.end() ? nullptr : found->second;
  }

  void ExaminePending() const {
    if (m_pending.empty()) return;
    for (const std::shared_ptr<disk_info>& disk : m_pending) {
      std::unique_ptr<partition_iterator> it = disk->GetIterator();
      if (!it) continue;
      for (; it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->GetObject();
        if (partition) Examine(Partition(std::move(partition)));
      }
    }
    // Left queued when an examination throws: the next question starts the
    // disks again, and the partitions already entered are known by their
    // identifiers.
    m_pending.clear();
  }

  void Examine(const Partition& partition) const {
    std::shared_ptr<partition_identifier> id(partition->GetIdentifier());
    for (const auto& [stored, known] : m_byIdentifier)
      if (known && stored && id && stored->IsEqu(id.get())) return;
    m_byIdentifier.emplace_back(id, partition);
    m_examined.push_back(partition);
    std::unique_ptr<PartitionHelper> helper = PartitionHelper::Create(*partition);
    if (helper->IsLinuxRoot()) m_roots.push_back(partition);
    if (helper->IsLinuxSwap()) m_swaps.push_back(partition);
    m_byDevice.emplace(helper->GetHumanReadableLinuxDeviceName(), partition);
    try {
      const wstring label = helper->GetFSLabel();
      if (!label.empty()) m_byLabel.emplace(Common::WStringToUtf8(label), partition);
      m_byUuid.emplace(helper->GetFSUuid(), partition);
    } catch (const Common::Error& error) {
      if (error.GetCode() != kMountFailedCode) Common::Event(Common::kEventWarning, error);
    }
  }

  mutable std::list<std::shared_ptr<disk_info>> m_pending;
  mutable partition_ptr_list m_roots;
  mutable partition_ptr_list m_swaps;
  mutable std::map<std::string, Partition> m_byLabel;
  mutable std::map<std::string, Partition> m_byUuid;
  mutable std::map<std::string, Partition> m_byDevice;
  // In the order examined; searched linearly with IsEqu.
  mutable std::vector<std::pair<std::shared_ptr<partition_identifier>, Partition>> m_byIdentifier;
  mutable std::vector<Partition> m_examined;
};

} }  // namespace partition_set_cpp

std::shared_ptr<PartitionSet> PartitionSet::Create() { return std::make_shared<partition_set_cpp::PartitionSetImpl>(); }

}  // namespace kiv
