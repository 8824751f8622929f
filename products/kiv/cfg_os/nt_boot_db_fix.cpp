#include "products/kiv/cfg_os/nt_boot_db_fix.h"

#include <vector>

#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"

namespace kiv {

namespace nt_boot_db_fix_cpp { namespace {

constexpr number_order kHighestKnownOrder = static_cast<number_order>(2);

// Nothing needed changing: neither a change nor a failure.
bool IsUnchanged(const Common::Error& error) { return error.Contains(kKivNtBootNothingChanged); }
bool IsNotFound(const Common::Error& error) { return error.Contains(kKivNtBootPartitionNotFound); }

// The partition datum an MBR identification writes: the kind the entry
// already holds, so a boot.ini signature() entry keeps its partition().
enum class NtFixPartitionDatum { kNumber, kBegin };

Common::Error FixRefused(unsigned long long location) { return MakeNtBootError(location, kKivNtBootFixFailed); }

} }  // namespace nt_boot_db_fix_cpp

NtBootDBFix::NtBootDBFix(const boot_restore_impl& restore, std::unique_ptr<nt_boot_parser> parser,
                         std::shared_ptr<partition_info> bootPartition)
    : m_restore(restore), m_parser(std::move(parser)), m_bootPartition(std::move(bootPartition)) {}

NtBootDBFix::~NtBootDBFix() = default;

void NtBootDBFix::SetBeforeDisk(const disk_info& disk) { m_beforeDisk = disk.Clone(); }

Common::Error NtBootDBFix::FixEntries() {
  const trace_frame frame("fixing the entries of a boot database");
  if (!m_bootPartition || !m_parser) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  if (!m_restore.IsCreatedJustNow(*m_bootPartition)) return FixLocalEntries(Local);
  if (!m_beforeDisk) {
    const std::unique_ptr<partition_info> source = m_restore.GetBeforeSourcePartition(m_bootPartition.get());
    if (source) m_beforeDisk = source->GetOwner();
    if (!m_beforeDisk) {
      DebugTrace("the boot partition's source before the restore was not found");
      return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
    }
  }
  const std::unique_ptr<computer_info> computer = m_beforeDisk->GetOwner();
  const std::unique_ptr<pit_identifier> pit = m_beforeDisk->GetPitIdentifier();
  if (!computer) return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  ComputerSlice slice(computer.get(), pit.get());
  return FixEntiesFromComputer(slice);
}

Common::Error NtBootDBFix::FixLocalEntries(FixType type) {
  const std::unique_ptr<partition_info> before = m_restore.GetBeforeSelfPartition(m_bootPartition.get());
  const std::unique_ptr<disk_info> disk = before ? before->GetOwner() : nullptr;
  const std::unique_ptr<computer_info> computer = disk ? disk->GetOwner() : nullptr;
  if (!computer) {
    DebugTrace("the boot partition has no state before the operation");
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  }
  ComputerSlice slice(computer.get());
  return FixEntiesFromComputerInternal(slice, type);
}

Common::Error NtBootDBFix::FixEntiesFromComputer(ComputerSlice& slice) {
  return FixEntiesFromComputerInternal(slice, FromComputer);
}

Common::Error NtBootDBFix::FixEntiesFromComputerInternal(ComputerSlice& slice, FixType type) {
  if (!m_parser) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNotFixable);
  const number_order order = m_parser->GetNumberOrder();
  if (order > nt_boot_db_fix_cpp::kHighestKnownOrder) {
    DebugTrace("the boot database's partition numbering is unknown (%u); it is left as it is",
               static_cast<unsigned int>(order));
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootNotFixable);
  }
  const std::unique_ptr<nt_boot_iterator> it = m_parser->GetIterator();
  if (!it) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNotFixable);
  Common::Error result;
  bool changed = false;
  for (; it->Valid(); it->Next()) {
    const std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
    if (!entry || !entry->IsAnyPossibleBootEntry()) continue;
    const Common::Error fixed = FixOs(entry.get(), slice, type);
    if (fixed.IsSuccess()) {
      changed = true;
    } else if (!nt_boot_db_fix_cpp::IsUnchanged(fixed)) {
      DebugTrace("the boot entry %s could not be fixed (0x%X)", entry->GetSystemRootIdentifier().c_str(),
                 fixed.GetCode());
      // The last failing entry decides; the walk goes on.
      result = MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed, fixed);
    }
  }
  if (result.Failed()) return result;
  // Said apart from success, so a caller can tell that the database was
  // left as it was.
  if (!changed) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNothingChanged);
  return Common::Error();
}

Common::Error NtBootDBFix::FixOs(nt_boot_entry* entry, ComputerSlice& slice, FixType type) {
  bool resolved = false;
  bool changed = false;
  for (partition_data_type device : {os_device, application_device, ramdisk_sdi_device}) {
    const Common::Error fixed = FixEntry(entry, slice, type, device);
    if (fixed.Failed() && !nt_boot_db_fix_cpp::IsNotFound(fixed) && !nt_boot_db_fix_cpp::IsUnchanged(fixed))
      return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed, fixed);
    if (nt_boot_db_fix_cpp::IsNotFound(fixed)) continue;
    resolved = true;
    if (!nt_boot_db_fix_cpp::IsUnchanged(fixed)) changed = true;
  }
  if (changed) return Common::Error();
  if (resolved) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNothingChanged);
  return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
}

Common::Error NtBootDBFix::FixEntry(nt_boot_entry* entry, ComputerSlice& slice, FixType type,
                                    partition_data_type device) {
  if (!entry || !m_parser) return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  const number_order order = m_parser->GetNumberOrder();
  if (order > nt_boot_db_fix_cpp::kHighestKnownOrder) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNotFixable);
  NtBootEntryInfo info;
  info.Fill(entry, order, device);
  PartitionResult result;
  if (GetSystemPartition(result, info, slice, order).Failed())
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  // The boot device stays the boot device wherever the partitions went.
  if (result.onBoot) return Common::Error();
  if (!result.partition) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);

  std::unique_ptr<partition_info> now;
  if (type == Local) {
    now = m_restore.GetAfterSelfPartition(result.partition.get());
    const std::string serial = result.partition->GetSerialNumber();
    if (!now && !serial.empty() && m_bootPartition) {
      // Deleted or replaced: the same file system may live on elsewhere.
      const std::unique_ptr<disk_info> bootDisk = m_bootPartition->GetOwner();
      const std::unique_ptr<computer_info> computer = bootDisk ? bootDisk->GetOwner() : nullptr;
      if (computer) now = GetPartitionBySerialNumber(computer.get(), serial);
    }
  } else if (type == FromComputer) {
    std::vector<std::unique_ptr<partition_info>> targets = m_restore.GetAfterTargetPartitions(result.partition.get());
    // Restored twice, the entry could mean either copy: it is left alone.
    if (targets.size() == 1) now = std::move(targets.front());
  }
  if (!now) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  return FixEntry(entry, *now, device);
}

Common::Error NtBootDBFix::FixEntry(nt_boot_entry* entry, const partition_info& partition,
                                    partition_data_type device) {
  if (!entry || !m_parser) return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  const number_order order = m_parser->GetNumberOrder();
  if (order > nt_boot_db_fix_cpp::kHighestKnownOrder) return MakeNtBootError(COMMON_LOCATION, kKivNtBootNotFixable);
  const std::unique_ptr<disk_info> disk = partition.GetOwner();
  Common::Error set;
  if (!disk)
    set = MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  else if (disk->GetPSType() == kPsTypeMbr)
    set = SetMbrIdentification(entry, partition, order, device);
  else if (disk->GetPSType() == kPsTypeGpt)
    set = SetGptIdentification(entry, partition, order, device);
  else
    return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed);
  if (set.Failed()) return MakeNtBootError(COMMON_LOCATION, kKivNtBootFixFailed, set);
  return Common::Error();
}

Common::Error NtBootDBFix::AddEntry(const partition_info& partition, std::shared_ptr<nt_boot_entry>& entry) {
  if (!m_parser) return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded);
  const Common::Error created = m_parser->CreateNewBootEntry(Common::ToWString(u"Windows"), entry);
  if (created.Failed() || !entry) return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded, created);
  for (partition_data_type device : {os_device, application_device}) {
    const Common::Error fixed = FixEntry(entry.get(), partition, device);
    // A device that named the partition already is no failure.
    if (fixed.Failed() && !nt_boot_db_fix_cpp::IsUnchanged(fixed))
      return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded, fixed);
  }
  // The store starts what was restored: left alone, its default would
  // still name the source's entry.
  if (!m_parser->SetDefault(entry.get())) return MakeNtBootError(COMMON_LOCATION, kKivNtBootEntryNotAdded);
  return Common::Error();
}

Common::Error GetSystemPartition(PartitionResult& result, NtBootEntryInfo& info,
                                 const NtBootDBFix::ComputerSlice& slice, number_order order) {
  result.Clear();
  if (info.onBoot) {
    result.onBoot = true;
    return Common::Error();
  }
  if (!slice.computer) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  std::unique_ptr<disk_info> disk;
  if (info.biosNumber.set)
    disk = slice.computer->GetDiskByBiosNumber(info.biosNumber.value, slice.pit);
  else if (info.ntSerial.set)
    disk = slice.computer->GetDiskByNtSerial(info.ntSerial.value, slice.pit);
  else if (info.guids.set)
    disk = slice.computer->GetDiskByGuid(info.guids.value.disk, slice.pit);
  if (!disk) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  if (info.partitionBegin.set) {
    result.partition = PartitionByDatabaseBegin(*disk, info.partitionBegin.value);
  } else if (info.partitionNumber.set) {
    result.partition = disk->GetPartitionByNumber(order, info.partitionNumber.value.number);
  } else if (info.guids.set) {
    if (const std::unique_ptr<computer_info> owner = disk->GetOwner())
      result.partition = owner->GetPartitionByGuid(info.guids.value.partition, slice.pit);
  }
  if (!result.partition) return MakeNtBootError(COMMON_LOCATION, kKivNtBootPartitionNotFound);
  return Common::Error();
}

Common::Error SetMbrIdentification(nt_boot_entry* entry, const partition_info& partition, number_order order,
                                   partition_data_type device) {
  if (!entry) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
  NtBootEntryInfo info;
  info.Fill(entry, order, device);
  const NtBootEntryInfo::Type type = info.GetType();
  const std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk || type == NtBootEntryInfo::kOnBoot || type == NtBootEntryInfo::kNone) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);

  // Decided before anything is written: which partition datum the entry
  // takes, and that the partition can be named by it.
  nt_boot_db_fix_cpp::NtFixPartitionDatum datum = nt_boot_db_fix_cpp::NtFixPartitionDatum::kBegin;
  if (info.partitionNumber.set)
    datum = nt_boot_db_fix_cpp::NtFixPartitionDatum::kNumber;
  else if (type == NtBootEntryInfo::kBiosNumber && !info.partitionBegin.set)
    return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);  // a BIOS disk alone names no partition
  const unsigned int number = partition.GetNumber(order);
  if (datum == nt_boot_db_fix_cpp::NtFixPartitionDatum::kNumber && (order > nt_boot_db_fix_cpp::kHighestKnownOrder || number == 0))
    return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);

  bool changed = false;
  // The BIOS number of a BIOS-disk entry is never rewritten: the disk the
  // computer starts from is its first BIOS disk.
  if (type == NtBootEntryInfo::kNtSerial || type == NtBootEntryInfo::kGuids) {
    const unsigned int serial = disk->GetNtSerial();
    unsigned int current = 0;
    if (!entry->GetDiskNtSerial(device, current) || current != serial) {
      if (!entry->SetDiskNtSerial(device, serial)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
      changed = true;
    }
  }
  if (datum == nt_boot_db_fix_cpp::NtFixPartitionDatum::kNumber) {
    unsigned int current = 0;
    if (!entry->GetPartitionNumber(device, current) || current != number) {
      if (!entry->SetPartitionNumber(device, number)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
      changed = true;
    }
  } else {
    const unsigned long long begin = DatabaseBegin(partition, *disk);
    unsigned long long current = 0;
    if (!entry->GetPartitionBegin(device, current) || current != begin) {
      if (!entry->SetPartitionBegin(device, begin)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
      changed = true;
    }
  }
  BootType loader = BootTypeBios;
  if (entry->GetLoaderType(loader) && loader != BootTypeBios) {
    if (!entry->SetLoaderType(BootTypeBios)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
    return Common::Error();
  }
  return changed ? Common::Error() : MakeNtBootError(COMMON_LOCATION, kKivNtBootNothingChanged);
}

Common::Error SetGptIdentification(nt_boot_entry* entry, const partition_info& partition, number_order order,
                                   partition_data_type device) {
  if (!entry) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
  NtBootEntryInfo info;
  info.Fill(entry, order, device);
  const NtBootEntryInfo::Type type = info.GetType();
  const std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk || (type != NtBootEntryInfo::kNtSerial && type != NtBootEntryInfo::kGuids))
    return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
  bool changed = false;
  const GUID diskGuid = disk->GetGuid();
  GUID current;
  if (!entry->GetDiskGuid(device, current) || !(current == diskGuid)) {
    if (!entry->SetDiskGuid(device, diskGuid)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
    changed = true;
  }
  const GUID partitionGuid = partition.GetGuid();
  current = GUID();
  if (!entry->GetPartitionGuid(device, current) || !(current == partitionGuid)) {
    if (!entry->SetPartitionGuid(device, partitionGuid)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
    changed = true;
  }
  BootType loader = BootTypeUefi;
  if (entry->GetLoaderType(loader) && loader != BootTypeUefi) {
    if (!entry->SetLoaderType(BootTypeUefi)) return nt_boot_db_fix_cpp::FixRefused(COMMON_LOCATION);
    return Common::Error();
  }
  return changed ? Common::Error() : MakeNtBootError(COMMON_LOCATION, kKivNtBootNothingChanged);
}

}  // namespace kiv
