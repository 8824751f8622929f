#include "products/kiv/os_enum/trace_description.h"

#include <cstdio>
#include <memory>
#include <string>

namespace kiv {

std::string GetComputerTraceDescription(const computer_info* computer) {
  if (!computer) return "Computer - none";
  const char* kind = computer->IsLocal() ? "local" : computer->IsEmulated() ? "emulated" : "archive";
  return std::string("Computer - ") + kind;
}

std::string GetDiskTraceDescription(const disk_info* disk) {
  if (!disk) return "Disk - none";
  std::string text = "Disk";
  char buffer[64];
  std::unique_ptr<computer_info> owner = disk->GetOwner();
  if (owner && owner->GetBootType() == BootTypeBios) {
    std::snprintf(buffer, sizeof(buffer), " BIOS num - %d", static_cast<int>(disk->GetBiosNumber()));
    text += buffer;
  }
  const GUID guid = disk->GetGuid();
  if (!guid.IsNull()) text += " GUID - " + Common::Guid2Text(guid);
  std::snprintf(buffer, sizeof(buffer), " NtSignature - %d", static_cast<int>(disk->GetNtSerial()));
  return text + buffer;
}

std::string GetPartitionTraceDescription(const partition_info* partition) {
  if (!partition) return "Partition - none";
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "Partition num - %d",
                static_cast<int>(partition->GetNumber(static_cast<number_order>(0))));
  return buffer;
}

std::string FileSystemName(int fsType) {
  switch (fsType) {
    case 0: return "no file system";
    case 1: return "Reiser4";
    case 2: return "ReiserFS";
    case 3: return "JFS";
    case 4: return "ext4";
    case 5: return "ext3";
    case 6: return "ext2";
    case 7: return "HFS+";
    case 8: return "HFSX";
    case 9: return "XFS";
    case 10: return "NTFS";
    case 11: return "HPFS";
    case 12: return "FAT16";
    case 13: return "FAT32";
    case 15: return "swap";
    case 16: return "GFS2";
    default: return "file system " + std::to_string(fsType);
  }
}

namespace trace_description_cpp { namespace {

constexpr unsigned int kNoNumber = 0xFFFF;

bool SameDisk(const disk_info& a, const disk_info& b) {
  const std::unique_ptr<disk_identifier> ia = a.GetIdentifier();
  const std::unique_ptr<disk_identifier> ib = b.GetIdentifier();
  return ia && ib && ia->IsEqu(ib.get());
}

} }  // namespace trace_description_cpp

std::string GetDiskPlace(const disk_info* disk) {
  if (!disk) return "no disk";
  unsigned int index = 0;
  if (std::unique_ptr<computer_info> computer = disk->GetOwner()) {
    std::unique_ptr<disk_iterator> it = computer->GetIterator();
    for (; it && it->IsValid(); it->Next(), ++index) {
      const std::unique_ptr<disk_info> other = it->GetObject();
      if (other && trace_description_cpp::SameDisk(*other, *disk)) return "disk " + std::to_string(index);
    }
  }
  return "a disk";
}

std::string GetPartitionPlace(const partition_info* partition) {
  if (!partition) return "no partition";
  const std::unique_ptr<disk_info> disk = partition->GetOwner();
  unsigned int number = partition->GetNumber(static_cast<number_order>(0));
  if ((number == 0 || number >= trace_description_cpp::kNoNumber) && disk) {
    // The table numbers nothing: the place on the disk, as Linux counts a
    // GPT's entries in use.
    const std::unique_ptr<partition_identifier> id = partition->GetIdentifier();
    std::unique_ptr<partition_iterator> it = disk->GetIterator();
    unsigned int place = 1;
    number = 0;
    for (; id && it && it->IsValid(); it->Next(), ++place) {
      const std::unique_ptr<partition_info> other = it->GetObject();
      const std::unique_ptr<partition_identifier> otherId = other ? other->GetIdentifier() : nullptr;
      if (otherId && otherId->IsEqu(id.get())) {
        number = place;
        break;
      }
    }
  }
  std::string text = GetDiskPlace(disk.get()) + ", partition ";
  text += number == 0 || number >= trace_description_cpp::kNoNumber ? std::string("?") : std::to_string(number);
  return text + " (" + FileSystemName(static_cast<int>(partition->GetFsType())) + ")";
}

}  // namespace kiv
