#include "restore/aw/bootability/bios_numbers_mapper.h"

#include <set>
#include <vector>

#include "common/text_table.h"
#include "restore/aw/bootability/helpers.h"

namespace RestoreAnywhere {

namespace bios_numbers_mapper_cpp { namespace {

constexpr unsigned int kNotRecordable = Code(0x33B);
constexpr unsigned int kInvalidBiosNumber = Code(0x1F4);
constexpr unsigned int kLastInvalidNumber = 0x7F;

struct BiosNumData {
  unsigned int number = 0;
  bool reassigned = false;
};

struct RecordedDisk {
  std::shared_ptr<kiv::disk_info> disk;
  std::unique_ptr<kiv::disk_identifier> id;
  BiosNumData data;
};

struct RecordedComputer {
  std::shared_ptr<kiv::computer_info> computer;
  std::unique_ptr<kiv::computer_identifier> id;
  std::vector<RecordedDisk> disks;  // in the order they were recorded
};

class BiosNumbersMapperImpl final : public BiosNumbersMapper {
 public:
  void Init(const PartitionMap& partitions);
  unsigned int GetBiosNumber(const kiv::disk_info& disk, bool& reassigned) const override;

 private:
  Common::Error ProcessDisk(std::unique_ptr<kiv::disk_info> disk);
  void Renumber(RecordedComputer& computer);
  RecordedComputer* FindComputer(const kiv::computer_identifier& id);
  const RecordedComputer* FindComputer(const kiv::computer_identifier& id) const;
  static RecordedDisk* FindDisk(RecordedComputer& computer, const kiv::disk_identifier& id);

  std::vector<RecordedComputer> m_computers;
};

RecordedComputer* BiosNumbersMapperImpl::FindComputer(const kiv::computer_identifier& id) {
  for (RecordedComputer& computer : m_computers) {
    if (computer.id && computer.id->IsEqu(&id)) return &computer;
  }
  return nullptr;
}

const RecordedComputer* BiosNumbersMapperImpl::FindComputer(const kiv::computer_identifier& id) const {
  return const_cast<BiosNumbersMapperImpl*>(this)->FindComputer(id);
}

RecordedDisk* BiosNumbersMapperImpl::FindDisk(RecordedComputer& computer, const kiv::disk_identifier& id) {
  for (RecordedDisk& disk : computer.disks) {
    if (disk.id && disk.id->IsEqu(&id)) return &disk;
  }
  return nullptr;
}

Common::Error BiosNumbersMapperImpl::ProcessDisk(std::unique_ptr<kiv::disk_info> disk) {
  if (!disk) return Common::Error(COMMON_LOCATION, kNotRecordable);
  std::unique_ptr<kiv::computer_info> owner = disk->GetOwner();
  if (!owner || owner->GetBootType() != kiv::BootTypeBios) return Common::Error(COMMON_LOCATION, kNotRecordable);
  std::unique_ptr<kiv::computer_identifier> computerId = owner->GetIdentifier();
  std::unique_ptr<kiv::disk_identifier> diskId = disk->GetIdentifier();
  if (!computerId || !diskId) return Common::Error(COMMON_LOCATION, kNotRecordable);
  RecordedComputer* computer = FindComputer(*computerId);
  if (!computer) {
    m_computers.push_back(RecordedComputer{std::shared_ptr<kiv::computer_info>(std::move(owner)),
                                           std::move(computerId), {}});
    computer = &m_computers.back();
  }
  if (FindDisk(*computer, *diskId)) return {};
  const unsigned int number = disk->GetBiosNumber();
  computer->disks.push_back(RecordedDisk{std::shared_ptr<kiv::disk_info>(std::move(disk)), std::move(diskId),
                                         BiosNumData{number, false}});
  return {};
}

// Disks are renumbered in the computer's own disk order, so that the source
// and the target computer number their disks alike whatever order the
// restore named them in; recorded disks the walk does not meet follow in
// the order they were recorded. A number that any disk of the computer
// holds, recorded or not, is never given out.
void BiosNumbersMapperImpl::Renumber(RecordedComputer& computer) {
  std::set<unsigned int> used;
  std::vector<RecordedDisk*> order;
  for (RecordedDisk& disk : computer.disks) {
    if (disk.data.number > kLastInvalidNumber) used.insert(disk.data.number);
  }
  if (std::unique_ptr<kiv::disk_iterator> it = computer.computer->GetIterator()) {
    for (; it->IsValid(); it->Next()) {
      std::unique_ptr<kiv::disk_info> disk = it->GetObject();
      if (!disk) continue;
      const unsigned int number = disk->GetBiosNumber();
      if (number > kLastInvalidNumber) used.insert(number);
      std::unique_ptr<kiv::disk_identifier> id = disk->GetIdentifier();
      RecordedDisk* recorded = id ? FindDisk(computer, *id) : nullptr;
      if (recorded && std::find(order.begin(), order.end(), recorded) == order.end()) order.push_back(recorded);
    }
  }
  for (RecordedDisk& disk : computer.disks) {
    if (std::find(order.begin(), order.end(), &disk) == order.end()) order.push_back(&disk);
  }
  unsigned int next = kLastInvalidNumber;
  for (RecordedDisk* disk : order) {
    if (disk->data.number > kLastInvalidNumber) continue;
    do {
      ++next;
    } while (used.count(next));
    Common::Event(Common::kEventWarning,
                  MakeFormattedError(COMMON_LOCATION, kInvalidBiosNumber, TEXT_BOOTABILITY_INVALID_BIOS_NUMBER,
                                     disk->disk->GetStrid(), disk->data.number, next));
    disk->data = BiosNumData{next, true};
    used.insert(next);
  }
}

void BiosNumbersMapperImpl::Init(const PartitionMap& partitions) {
  for (const auto& [restored, source] : partitions) {
    // A disk that cannot be recorded only has no number; the restore goes on.
    if (restored) (void)ProcessDisk(restored->GetOwner());
    if (source) (void)ProcessDisk(source->GetOwner());
  }
  for (RecordedComputer& computer : m_computers) Renumber(computer);
}

unsigned int BiosNumbersMapperImpl::GetBiosNumber(const kiv::disk_info& disk, bool& reassigned) const {
  std::unique_ptr<kiv::computer_info> owner = disk.GetOwner();
  if (!owner) return 0;
  std::unique_ptr<kiv::computer_identifier> computerId = owner->GetIdentifier();
  std::unique_ptr<kiv::disk_identifier> diskId = disk.GetIdentifier();
  if (!computerId || !diskId) return 0;
  const RecordedComputer* computer = FindComputer(*computerId);
  if (!computer) return 0;
  for (const RecordedDisk& recorded : computer->disks) {
    if (recorded.id && recorded.id->IsEqu(diskId.get())) {
      reassigned = recorded.data.reassigned;
      return recorded.data.number;
    }
  }
  return 0;
}

} }  // namespace bios_numbers_mapper_cpp

std::shared_ptr<BiosNumbersMapper> BiosNumbersMapper::Create(const PartitionMap& partitions) {
  auto mapper = std::make_shared<bios_numbers_mapper_cpp::BiosNumbersMapperImpl>();
  mapper->Init(partitions);
  return mapper;
}

}  // namespace RestoreAnywhere
