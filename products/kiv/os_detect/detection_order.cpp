// The order in which the loaders of a computer's disks are followed: disk
// by disk, the first EFI system partition, then the BIOS boot code, then
// every partition by the loader its boot sector names.

#include "file/file.h"
#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/common.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

namespace detection_order_cpp { namespace {

// The mounted root, released with "DMNT" when it goes.
struct MountedRoot {
  std::unique_ptr<rio_dir> root;
  explicit MountedRoot(const partition_info& partition) : root(partition.MountRootFolder()) {}
  ~MountedRoot() { ReleaseRootFolder(root); }
  MountedRoot(const MountedRoot&) = delete;
  MountedRoot& operator=(const MountedRoot&) = delete;
};

} }  // namespace detection_order_cpp

PartitionVisitor::Action EspOsDetector::ProcessEfiPartition(partition_info& partition) {
  detection_order_cpp::MountedRoot mounted(partition);
  if (!mounted.root) {
    DebugTrace("EFI system partition not mounted!");
    return Stop;
  }
  std::unique_ptr<rio_dir> efi = OpenExistentDir(mounted.root.get(), Common::Utf8ToWString("EFI"));
  if (!efi) {
    DebugTrace("EFI dir is absent");
    return Stop;
  }
  std::shared_ptr<disk_info> disk(partition.GetOwner());
  if (disk) {
    m_detecting.DetectWbmLoaderOnUefi(disk.get(), &partition, efi.get());
    m_detecting.DetectGrubOnUefi(disk.get(), &partition, efi.get());
  }
  efi.reset();
  return Stop;
}

PartitionVisitor::Action BiosBootPartitionDetector::ProcessBiosBootPartition(partition_info& partition) {
  std::shared_ptr<disk_info> disk(partition.GetOwner());
  if (!disk) return Stop;
  m_detecting.DetectGrubOsesOnDisk(disk.get(), &partition);
  PartitionGrubDetector records(m_detecting, disk.get(), &partition);
  (void)Iterate(disk.get(), records);
  return Stop;
}

PartitionVisitor::Action PartitionGrubDetector::Do(partition_info& partition) {
  m_detecting.DetectGrubOsesOnPartition(m_disk, &partition, m_biosBootPartition);
  return Continue;
}

void os_iterator_impl::DetectAll() {
  trace_frame frame("Operating systems detect %s", GetComputerTraceDescription(m_computer.get()).c_str());
  if (std::unique_ptr<disk_iterator> disks = m_helper.GetIterator()) m_partitions->AddPartitions(*disks);
  std::unique_ptr<disk_iterator> disks = m_helper.GetIterator();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::unique_ptr<disk_info> disk = disks->GetObject();
    if (!disk) continue;
    DetectOSesInUefi(disk.get());
    DetectOSesInBios(disk.get());
    DetectOSesOnPartitions(disk.get());
  }
  m_position = m_list.begin();
}

void os_iterator_impl::DetectOSesInUefi(disk_info* disk) {
  EspOsDetector detector(*this);
  (void)Iterate(disk, detector);
}

void os_iterator_impl::DetectOSesInBios(disk_info* disk) {
  trace_frame frame("Detect OSes in Bios %s", GetDiskTraceDescription(disk).c_str());
  const unsigned int scheme = static_cast<unsigned int>(disk->GetPSType());
  if (scheme == kPsTypeMbr)
    DetectGrubOsesOnDisk(disk, nullptr);
  else if (scheme == kPsTypeGpt)
    DetectBiosGrubOsesInGpt(disk);
}

void os_iterator_impl::DetectBiosGrubOsesInGpt(disk_info* disk) {
  BiosBootPartitionDetector detector(*this);
  (void)Iterate(disk, detector);
}

void os_iterator_impl::DetectOSesOnPartitions(disk_info* disk) {
  trace_frame frame("Detect partitions %s", GetDiskTraceDescription(disk).c_str());
  std::unique_ptr<partition_iterator> partitions = disk->GetIterator();
  for (; partitions && partitions->IsValid(); partitions->Next()) {
    std::unique_ptr<partition_info> partition = partitions->GetObject();
    if (partition) DetectOSesOnPartition(disk, partition.get());
  }
}

void os_iterator_impl::DetectOSesOnPartition(disk_info* disk, partition_info* partition) {
  trace_frame frame("Detect partition %s", GetPartitionTraceDescription(partition).c_str());
  switch (DetectLoaderType(partition)) {
    case kOsLoaderNtldr:
      DetectNtLoader(disk, partition);
      break;
    case kOsLoaderBootmgr:
      DetectVistaLoader(disk, partition);
      break;
    case kOsLoaderIoSys:
      DetectWin9x(partition);
      break;
    default:
      DetectGrubOsesOnPartition(disk, partition, nullptr);
      (void)DetectEsxBootPartition(*disk, *partition);
      break;
  }
}

std::unique_ptr<os_iterator> GetOsIterator(const computer_info* computer, const pit_identifier* pit) {
  auto iterator = std::make_unique<os_iterator_impl>(computer, pit);
  iterator->DetectAll();
  return iterator;
}

std::unique_ptr<os_iterator> GetOsIterator(const computer_info* computer) { return GetOsIterator(computer, nullptr); }

}  // namespace kiv
