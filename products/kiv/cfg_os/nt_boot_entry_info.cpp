#include "products/kiv/cfg_os/nt_boot_entry_info.h"

#include <limits>

#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/kiv_da/iteration.h"

namespace kiv {

namespace nt_boot_entry_info_cpp { namespace {

constexpr unsigned long long kDatabaseUnit = 512;
constexpr unsigned int kFirstBiosDisk = 0x80;

unsigned long long DiskUnit(const disk_info& disk) {
  const unsigned int size = disk.GetSectorSize();
  return size ? size : kDatabaseUnit;
}

// The partition the record's partition datum names on the disk.
std::unique_ptr<partition_info> EntryInfoPartitionOn(const NtBootEntryInfo& info, const disk_info& disk,
                                                     number_order order) {
  if (info.guids.set) {
    const std::unique_ptr<computer_info> owner = disk.GetOwner();
    if (!owner) return nullptr;
    const std::unique_ptr<pit_identifier> pit = disk.GetPitIdentifier();
    return owner->GetPartitionByGuid(info.guids.value.partition, pit.get());
  }
  if (info.partitionBegin.set) return PartitionByDatabaseBegin(disk, info.partitionBegin.value);
  if (info.partitionNumber.set) return disk.GetPartitionByNumber(order, info.partitionNumber.value.number);
  return nullptr;
}

} }  // namespace nt_boot_entry_info_cpp

std::unique_ptr<partition_info> PartitionByDatabaseBegin(const disk_info& disk, unsigned long long begin) {
  if (begin > std::numeric_limits<unsigned long long>::max() / nt_boot_entry_info_cpp::kDatabaseUnit) return nullptr;
  const unsigned long long bytes = begin * nt_boot_entry_info_cpp::kDatabaseUnit;
  const unsigned long long unit = nt_boot_entry_info_cpp::DiskUnit(disk);
  if (bytes % unit != 0) return nullptr;
  return disk.GetPartitionByBegin(bytes / unit);
}

unsigned long long DatabaseBegin(const partition_info& partition, const disk_info& disk) {
  // A disk sector is a whole number of 512-byte units on every disk the
  // databases can name (512, 4096), so nothing is lost here.
  return partition.GetBegin() * (nt_boot_entry_info_cpp::DiskUnit(disk) / nt_boot_entry_info_cpp::kDatabaseUnit);
}

void NtBootEntryInfo::Init() {
  onBoot = false;
  biosNumber = {};
  ntSerial = {};
  partitionBegin = {};
  partitionNumber = {};
  guids = {};
}

void NtBootEntryInfo::Fill(const nt_boot_entry* entry, number_order order, partition_data_type type) {
  Init();
  if (!entry) return;
  onBoot = entry->IsPartitionOnBoot(type);
  if (!onBoot) {
    NtDiskAndPartitionGuids ids;
    if (entry->GetDiskGuid(type, ids.disk)) {
      // A GUID entry without a partition GUID keeps it zero, which names
      // no partition.
      (void)entry->GetPartitionGuid(type, ids.partition);
      guids.Set(ids);
    } else {
      unsigned int number = 0;
      if (entry->GetDiskBiosNumber(type, number))
        biosNumber.Set(number);
      else if (entry->GetDiskNtSerial(type, number))
        ntSerial.Set(number);
      unsigned long long begin = 0;
      if (entry->GetPartitionBegin(type, begin)) {
        partitionBegin.Set(begin);
      } else if (entry->GetPartitionNumber(type, number)) {
        partitionNumber.Set(NtPartitionNumber{number, order});
      }
    }
  }
  // Every path, GUID entries too: the used-root check compares this text.
  systemRoot = entry->GetSystemRoot();
}

NtBootEntryInfo::Type NtBootEntryInfo::GetType() const {
  if (onBoot) return kOnBoot;
  if (biosNumber.set) return kBiosNumber;
  if (ntSerial.set) return kNtSerial;
  if (guids.set) return kGuids;
  return kNone;
}

bool NtBootEntryInfo::IsEquDisks(const NtBootEntryInfo& other) const {
  return onBoot == other.onBoot && biosNumber == other.biosNumber && ntSerial == other.ntSerial;
}

void NtBootEntryInfo::AddUsedSystemRoot(const partition_info* partition, const wstring& root) {
  UsedSystemRoot used;
  if (partition) used.partition = partition->Clone();
  used.systemRoot = root;
  usedSystemRoots.push_back(std::move(used));
}

std::vector<std::shared_ptr<disk_info>> NtBootEntryInfo::GetSystemDisks(const disk_info* bootDisk) const {
  std::vector<std::shared_ptr<disk_info>> disks;
  if (!bootDisk) return disks;
  if (onBoot) {
    disks.push_back(bootDisk->Clone());
    return disks;
  }
  const std::unique_ptr<computer_info> owner = bootDisk->GetOwner();
  const std::unique_ptr<pit_identifier> pit = bootDisk->GetPitIdentifier();
  if (guids.set) {
    if (owner)
      if (std::shared_ptr<disk_info> disk = owner->GetDiskByGuid(guids.value.disk, pit.get())) disks.push_back(disk);
    return disks;
  }
  if (biosNumber.set) {
    // The first BIOS disk is the disk the computer started from, whatever
    // number the model gives it.
    if (biosNumber.value == nt_boot_entry_info_cpp::kFirstBiosDisk) {
      disks.push_back(bootDisk->Clone());
    } else if (owner) {
      if (std::shared_ptr<disk_info> disk = owner->GetDiskByBiosNumber(biosNumber.value, pit.get()))
        disks.push_back(disk);
    }
    return disks;
  }
  if (ntSerial.set) {
    if (bootDisk->GetNtSerial() == ntSerial.value) disks.push_back(bootDisk->Clone());
    if (!owner) return disks;
    const std::unique_ptr<disk_iterator> it = owner->GetIterator();
    if (!it) return disks;
    for (; it->IsValid(); it->Next()) {
      std::shared_ptr<disk_info> disk = it->GetObject();
      if (!disk || IsDisksEqu(disk.get(), bootDisk)) continue;
      if (pit && !IsPitContainsDisk(pit.get(), disk.get())) continue;
      if (disk->GetNtSerial() == ntSerial.value) disks.push_back(disk);
    }
  }
  return disks;
}

std::unique_ptr<partition_info> NtBootEntryInfo::GetSystemPartition(
    const std::vector<std::shared_ptr<disk_info>>& disks) const {
  for (const std::shared_ptr<disk_info>& disk : disks) {
    if (!disk) continue;
    std::unique_ptr<partition_info> found =
        nt_boot_entry_info_cpp::EntryInfoPartitionOn(*this, *disk, partitionNumber.set ? partitionNumber.value.order : number_order{});
    if (!found) continue;
    bool taken = false;
    const IsEqualIgnoreCase sameRoot(systemRoot);
    for (const UsedSystemRoot& used : usedSystemRoots)
      if (IsPartitionsEqu(used.partition.get(), found.get()) && sameRoot(used.systemRoot)) {
        taken = true;
        break;
      }
    if (!taken) return found;
  }
  return nullptr;
}

std::unique_ptr<partition_info> NtBootEntryInfo::GetSystemPartition(const disk_info* bootDisk,
                                                                    const partition_info* bootPartition) const {
  if (onBoot) return bootPartition ? bootPartition->Clone() : nullptr;
  return GetSystemPartition(GetSystemDisks(bootDisk));
}

void GetSystemPartition(PartitionResult& result, const nt_boot_entry* entry, const disk_info* bootDisk,
                        number_order order, partition_data_type type, const NtBootEntryInfo& reference) {
  result.Clear();
  NtBootEntryInfo info;
  info.Fill(entry, order, type);
  if (info.onBoot) {
    result.onBoot = true;
    return;
  }
  if (!bootDisk) return;
  const std::unique_ptr<computer_info> owner = bootDisk->GetOwner();
  const std::unique_ptr<pit_identifier> pit = bootDisk->GetPitIdentifier();
  std::unique_ptr<disk_info> disk;
  if (reference.IsEquDisks(info)) {
    disk = bootDisk->Clone();
  } else if (info.biosNumber.set) {
    if (info.biosNumber.value == nt_boot_entry_info_cpp::kFirstBiosDisk)
      disk = bootDisk->Clone();
    else if (owner)
      disk = owner->GetDiskByBiosNumber(info.biosNumber.value, pit.get());
  } else if (info.ntSerial.set) {
    if (owner) disk = owner->GetDiskByNtSerial(info.ntSerial.value, pit.get());
  } else if (info.guids.set) {
    if (owner) disk = owner->GetDiskByGuid(info.guids.value.disk, pit.get());
  }
  if (!disk) return;
  if (info.partitionBegin.set) {
    result.partition = PartitionByDatabaseBegin(*disk, info.partitionBegin.value);
  } else if (info.partitionNumber.set) {
    result.partition = disk->GetPartitionByNumber(order, info.partitionNumber.value.number);
  } else if (info.guids.set) {
    if (const std::unique_ptr<computer_info> diskOwner = disk->GetOwner()) {
      const std::unique_ptr<pit_identifier> diskPit = disk->GetPitIdentifier();
      result.partition = diskOwner->GetPartitionByGuid(info.guids.value.partition, diskPit.get());
    }
  }
}

}  // namespace kiv
