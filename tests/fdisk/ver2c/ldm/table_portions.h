#pragma once

// The portions of a disk image's partition table as sfdisk reads them, put
// into a computer's portion map the way the engine classifies a disk.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "common/guid.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/simple_disk.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ldm_table_portions {

// One partition of disk `diskId` over `device`: a GPT entry of type GUID
// `type`, else an MBR entry of hexadecimal type `type`; unused unless
// `empty`.
inline void AddPortion(std::map<unsigned int, Fdisk::PSPortion>& portions, unsigned int diskId,
                       Fdisk::SimpleDisk* device, bool gpt, unsigned long long start, unsigned long long size,
                       const std::string& type, bool empty = false) {
  static const unsigned int numbers[3] = {1, 1, 1};
  std::unique_ptr<Fdisk::PSPortion::Location> location;
  if (gpt) {
    Fdisk::Guid t;
    Common::Text2Guid(t, type.c_str());
    location = std::make_unique<Fdisk::GptLocation>(diskId, start, size, Fdisk::Guid(), t, device);
  } else {
    location = std::make_unique<Fdisk::MbrLocation>(diskId, start, size, size, 0,
                                                    static_cast<unsigned int>(std::stoul(type, nullptr, 16)), device,
                                                    Fdisk::PartitionStatus::InMbr, false, numbers);
  }
  Fdisk::PSPortion portion(1, std::move(location), empty, Fdisk::SimpleDiskRestricted::IOMode::Normal);
  portions.emplace(portion.GetID(), portion);
}

// Every partition of `image`'s table, as sfdisk reads it, as a portion of
// disk `diskId` over `device`.
inline void AddTablePortions(std::map<unsigned int, Fdisk::PSPortion>& portions, const std::string& image,
                             unsigned int diskId, Fdisk::SimpleDisk* device) {
  std::istringstream lines(Testing::Capture(
      "sfdisk --json " + Testing::Quote(image) +
      " 2>/dev/null | jq -r '.partitiontable.label as $l | .partitiontable.partitions[]? | "
      "\"\\($l) \\(.start) \\(.size) \\(.type)\"'"));
  std::string label, type;
  unsigned long long start = 0, size = 0;
  while (lines >> label >> start >> size >> type)
    AddPortion(portions, diskId, device, label == "gpt", start, size, type);
}

}  // namespace ldm_table_portions
