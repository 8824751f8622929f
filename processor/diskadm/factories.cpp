#include "processor/diskadm/factories.h"

#include "processor/diskadm/areas.h"
#include "processor/diskadm/computer.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/texts.h"

namespace DaProcessor {

namespace factories_cpp { namespace {

int Id(unsigned long long value) { return static_cast<int>(static_cast<unsigned int>(value)); }

} }  // namespace factories_cpp

Processor::AutoRef<Holder> CreateComputer(unsigned int computerId) {
  if (DaGet(prop_computer_archive) != 0) return CreateArchive(computerId, kCurrentId);
  if (computerId == kCurrentId) computerId = static_cast<unsigned int>(DaGet(prop_computer));
  return Processor::MakeRef<ComputerImpl>(static_cast<int>(computerId));
}

Processor::AutoRef<Holder> CreateArchive(unsigned int computerId, unsigned int pit) {
  if (pit == kCurrentId) pit = static_cast<unsigned int>(DaGet(prop_archive_pit_cur));
  if (computerId == kCurrentId) computerId = static_cast<unsigned int>(DaGet(prop_computer));
  return Processor::MakeRef<ArchiveImpl>(static_cast<int>(computerId), static_cast<int>(pit));
}

Processor::AutoRef<Holder> CreateDisk(unsigned int computerId, unsigned int diskId, unsigned int pit) {
  return Processor::MakeRef<DiskImpl>(static_cast<int>(computerId), static_cast<int>(diskId), static_cast<int>(pit));
}

Processor::AutoRef<Holder> CreateDisk(unsigned int computerId, unsigned int diskId) {
  if (DaGet(prop_computer_archive) != 0)
    return CreateDisk(computerId, diskId, static_cast<unsigned int>(DaGet(prop_archive_pit_cur)));
  return CreateDisk(computerId, diskId, kCurrentId);
}

Processor::AutoRef<Holder> CreateDisk(unsigned int diskId) {
  const auto computer = static_cast<unsigned int>(DaGet(prop_computer));
  return CreateDisk(computer, diskId);
}

Processor::AutoRef<Partition> CreatePartition(unsigned int partitionId) {
  return Processor::MakeRef<PartitionImpl>(static_cast<int>(partitionId));
}

Processor::AutoRef<Holder> CreateDiskSpace() {
  if (DaGet(prop_is_partition) != 0) return Processor::MakeRef<PartitionImpl>(factories_cpp::Id(DaGet(prop_id)));
  const int computer = factories_cpp::Id(DaGet(prop_computer));
  const int disk = factories_cpp::Id(DaGet(prop_disk));
  const unsigned long long begin = DaGet(prop_begin);
  // The engine marks the MBR sector as a table too.
  if (DaGet(prop_is_mbr) != 0) return Processor::MakeRef<MBRImpl>(computer, disk, begin);
  if (DaGet(prop_is_table) != 0) return Processor::MakeRef<TableImpl>(computer, disk, begin);
  if (DaGet(prop_is_free) != 0) {
    if (DaGet(prop_disk_unsup) != 0) return Processor::MakeRef<DiskSpaceImpl>(computer, disk, begin);
    return Processor::MakeRef<FreeSpaceImpl>(computer, disk, begin);
  }
  return Processor::MakeRef<UnknownDiskSpaceImpl>(computer, disk, begin);
}

Processor::AutoRef<Holder> CreateHolder() {
  if (DaGet(prop_holder) != 0) return CreateDiskSpace();
  if (DaGet(prop_cur_disk) != 0) {
    const auto pit = static_cast<unsigned int>(DaGet(prop_archive_pit_cur));
    return CreateDisk(static_cast<unsigned int>(DaGet(prop_computer)), static_cast<unsigned int>(DaGet(prop_cur_disk)),
                      pit);
  }
  if (const unsigned long long computer = DaGet(prop_computer); computer != 0)
    return Processor::MakeRef<ComputerImpl>(factories_cpp::Id(computer));
  return {};
}

Processor::AutoRef<Holder> CreateHolder(unsigned short letter) {
  // Only the Latin letters have an upper case here: any other unit is
  // searched as it is, and no holder carries it.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned short>(letter - 'a' + 'A');
  const CurrentSection section;
  return ::CreateHolderByParam(prop_letter, letter);
}

Processor::AutoRef<Holder> CreateHolderBySTRID(const Processor::String& strid) {
  const CurrentSection section;
  DaSet(prop_cur_disk, 0);
  DaSet(prop_holder, 0);
  Processor::String text(strid);
  const char16_t* buffer = text.isBogus() ? nullptr : text.getTerminatedBuffer();
  DaSet(prop_strid, reinterpret_cast<unsigned long long>(buffer));
  if (const unsigned long long error = DaGet(prop_error); error != 0 && error != 26) return {};
  return CreateHolder();
}

Processor::AutoRef<Holder> CreatePartitionByLabel(const Processor::String& label) {
  const CurrentSection section;
  DaSet(prop_holder, 0);
  for (;;) {
    DaSet(prop_next_sort, 0);
    if (DaGet(prop_holder) == 0) return {};
    if (DaGet(prop_is_partition) == 0) continue;
    Processor::String current;
    GetPartitionLabel(current);
    const bool match = (label.isBogus() && current.isBogus()) ||
                       (!label.isBogus() && !current.isBogus() && label.length() == current.length() &&
                        label.compare(current) == 0);
    if (match) return CreateHolder();
  }
}

}  // namespace DaProcessor

Processor::AutoRef<DaProcessor::Holder> CreateHolderByParam(int property, unsigned long long value) {
  using namespace DaProcessor;
  DaSet(prop_holder, 0);
  for (;;) {
    DaSet(prop_next_sort, 0);
    if (DaGet(prop_holder) == 0) return {};
    if (DaGet(static_cast<da_property>(property)) == value) return CreateHolder();
  }
}
