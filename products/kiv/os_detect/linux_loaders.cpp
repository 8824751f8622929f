// Systems started by GRUB (legacy or GRUB 2; from the boot code of a disk,
// from a partition's boot record, or from the firmware through an EFI
// system partition) and the boot partition of an ESX host.

#include <cstring>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file.h"
#include "file/filesys/driver_ioctl.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_detect/file_readers.h"
#include "products/kiv/os_detect/grub_os.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

using namespace os_detect_detail;

namespace linux_loaders_cpp { namespace {

constexpr unsigned int kNoSectorAccess = 0x390007;
constexpr unsigned int kFailedDetectOs = 0x390008;
constexpr unsigned int kEsxNoHelper = 0x390024;
constexpr kiv_api::os_type kLinuxMbr = static_cast<kiv_api::os_type>(49);
constexpr int kFat16 = 12;

// C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
const GUID& EfiSystemPartitionType() {
  static const unsigned char tail[8] = {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  static const GUID type = GUID::FromFields(0xC12A7328, 0xF81F, 0x11D2, tail);
  return type;
}

void SendDetectionFailure(const Common::Error& cause) {
  Common::Error error(COMMON_LOCATION, kFailedDetectOs, TEXT_KIV_FAILED_DETECT_OS);
  error.AddSuberror(cause);
  Common::Event(Common::kEventWarning, error);
}

void AddEnumerated(os_iterator_impl& detecting, const std::shared_ptr<GrubLoader>& loader,
                   const std::shared_ptr<PartitionSet>& partitions, const kiv_api::os_type* type) {
  std::unique_ptr<os_iterator> found = GrubOsEnumerator::Create(loader, partitions)->GetOSes();
  for (; found->IsValid(); found->Next()) {
    os_info_impl record(*found->GetOs());
    if (type) record.SetOsType(*type);
    detecting.AddOs(record);
  }
}

bool IsPossibleEsxBootPartition(const disk_info& disk, const partition_info& partition) {
  const unsigned int scheme = static_cast<unsigned int>(disk.GetPSType());
  if (scheme == kPsTypeMbr) {
    if (!partition.IsActive()) return false;
  } else if (scheme == kPsTypeGpt) {
    const GUID type = partition.GetType();
    if (std::memcmp(type.Bytes(), EfiSystemPartitionType().Bytes(), GUID::kSize) != 0) return false;
  } else {
    return false;
  }
  if (static_cast<int>(partition.GetFsType()) != kFat16) return false;
  const std::string label = Common::WStringToUtf8(partition.GetLabel());
  return !label.empty() && (label.find("Hypervisor") != std::string::npos || label.find("ESXi") != std::string::npos);
}

} }  // namespace linux_loaders_cpp

// The value of the first line that starts (after blanks) with the key;
// blanks after the key are skipped, the rest of the line is the value.
std::string GetSyslinuxConfigEntryValue(rio_dir* directory, const wstring& fileName, const std::string& key) {
  if (!directory || key.empty()) return std::string();
  std::unique_ptr<char[]> data;
  const unsigned int size = ReadFile(directory, fileName, data);
  if (!size) return std::string();
  std::string line;
  unsigned int position = 0;
  while (GetLine(line, data.get(), position, size)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != at) continue;
    const std::size_t value = line.find_first_not_of(" \t", at + key.size());
    if (value != std::string::npos) return line.substr(value);
  }
  return std::string();
}

void os_iterator_impl::DetectGrubOsesOnDisk(disk_info* disk, partition_info* biosBootPartition) {
  trace_frame frame("Detect GRUB on disk %s", GetDiskTraceDescription(disk).c_str());
  try {
    std::unique_ptr<Fdisk::SimpleDisk> access = disk->GetSimpleDisk();
    if (!access) throw Common::Error(COMMON_LOCATION, linux_loaders_cpp::kNoSectorAccess, TEXT_KIV_NO_SECTOR_ACCESS);
    std::shared_ptr<GrubLayout> layout = biosBootPartition
                                             ? GrubLayout::Create(*disk, std::move(access), *biosBootPartition)
                                             : GrubLayout::Create(*disk, std::move(access));
    Common::Error failure;
    std::shared_ptr<GrubLoader> loader = GrubLoader::Create(layout, &failure);
    if (!loader) {
      if (failure.Failed()) linux_loaders_cpp::SendDetectionFailure(failure);
      return;
    }
    linux_loaders_cpp::AddEnumerated(*this, loader, m_partitions, &linux_loaders_cpp::kLinuxMbr);
  } catch (const Common::Error& error) {
    linux_loaders_cpp::SendDetectionFailure(error);
  }
}

void os_iterator_impl::DetectGrubOsesOnPartition(disk_info* disk, partition_info* partition,
                                                 partition_info* biosBootPartition) {
  try {
    std::unique_ptr<PartitionHelper> helper = PartitionHelper::Create(*partition);
    std::shared_ptr<computer_info> computer = helper->GetComputer();
    // An archived computer's boot records are not read.
    if (!computer || computer->IsOffline()) return;
    std::unique_ptr<Fdisk::SimpleDisk> access = partition->GetSimpleDisk();
    if (!access) throw Common::Error(COMMON_LOCATION, linux_loaders_cpp::kNoSectorAccess, TEXT_KIV_NO_SECTOR_ACCESS);
    std::shared_ptr<GrubLayout> layout = biosBootPartition
                                             ? GrubLayout::Create(*disk, std::move(access), *biosBootPartition)
                                             : GrubLayout::Create(*disk, std::move(access));
    Common::Error failure;
    std::shared_ptr<GrubLoader> loader = GrubLoader::Create(layout, &failure);
    if (!loader) {
      if (failure.Failed()) linux_loaders_cpp::SendDetectionFailure(failure);
      return;
    }
    linux_loaders_cpp::AddEnumerated(*this, loader, m_partitions, nullptr);
  } catch (const Common::Error& error) {
    linux_loaders_cpp::SendDetectionFailure(error);
  }
}

void os_iterator_impl::DetectGrubOnUefi(disk_info* disk, partition_info* espPartition, rio_dir* efiDirectory) {
  try {
    std::shared_ptr<disk_info> diskClone(disk->Clone());
    std::shared_ptr<partition_info> partitionClone(espPartition->Clone());
    std::shared_ptr<GrubLoader> loader = GrubLoader::Create(diskClone, partitionClone, efiDirectory);
    if (!loader) return;
    const kiv_api::os_type uefi = kiv_api::os_linuxuefi;
    linux_loaders_cpp::AddEnumerated(*this, loader, m_partitions, &uefi);
  } catch (const Common::Error& error) {
    // Caught as on BIOS: the other systems of the computer stay listed.
    linux_loaders_cpp::SendDetectionFailure(error);
  }
}

Common::Error os_iterator_impl::DetectEsxBootPartition(disk_info& disk, partition_info& partition) {
  std::unique_ptr<PartitionHelper> helper = PartitionHelper::Create(partition);
  if (!helper) return Common::Error(COMMON_LOCATION, linux_loaders_cpp::kEsxNoHelper, TEXT_KIV_FAILED_DETECT_OS);
  std::shared_ptr<computer_info> computer = helper->GetComputer();
  if (!computer || computer->IsOffline()) return Common::Error();
  if (!linux_loaders_cpp::IsPossibleEsxBootPartition(disk, partition)) return Common::Error();
  std::unique_ptr<rio_dir> root = partition.MountRootFolder();
  if (!root) return Common::Error();
  const std::string value = GetSyslinuxConfigEntryValue(root.get(), Common::Utf8ToWString("syslinux.cfg"), "default");
  if (value == "safeboot.c32") {
    std::unique_ptr<i_file> file(root->OpenI(Common::Utf8ToWString("safeboot.c32").c_str(), false));
    if (file) {
      os_info_impl record(kiv_api::os_esx);
      record.SetBootPartition(partition);
      record.SetSystemPartition(partition);
      AddOs(record);
    } else {
      (void)root->GetError();
    }
  }
  ReleaseRootFolder(root);
  return Common::Error();
}

}  // namespace kiv
