#include "products/kiv/os_enum/trace_description.h"

#include <cstdio>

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

}  // namespace kiv
