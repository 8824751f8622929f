#pragma once

// The Linux device names of model disks and partitions: the engine's own
// name where it knows one, otherwise a guess from the disk's interface and
// SCSI-style address (every guess is reported as a message). And the link
// between partitions and the hard-drive node of UEFI load options.

#include <memory>
#include <string>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace Uefi {
class LoadOptions;
}  // namespace Uefi

namespace kiv {

// Codes of the load-option links.
constexpr unsigned int kKivLoadOptionNoPartition = 0x39000A;
constexpr unsigned int kKivLoadOptionSchemeUnsupported = 0x39000B;
constexpr unsigned int kKivLoadOptionNotFilled = 0x39000C;
constexpr unsigned int kKivLoadOptionNotLocal = 0x39001F;

// Interface kinds whose disks are named "hd<letter>" by address; every
// other kind up to the last known is named "sd<letter>" by its rank.
constexpr int kDiskInterfaceIde = 3;
constexpr int kDiskInterfaceLast = 12;

// A disk's (host, bus, target), ordered by host, bus, then target.
struct DiskTriplet {
  unsigned int host = 0;
  unsigned int bus = 0;
  unsigned int target = 0;
  bool operator<(const DiskTriplet& other) const;
  bool operator==(const DiskTriplet& other) const = default;
};

std::string GetApproximateDeviceLinuxName(const disk_info* disk);
std::string GetApproximateDeviceLinuxName(const partition_info* partition);
std::string GetHumanReadableDeviceLinuxName(const partition_info* partition);
std::string GetDeviceLinuxName(const partition_info* partition);

// The partition of the (local) computer the load option's hard-drive node
// names; on failure `partition` keeps what it held.
Common::Error GetPartitionByLoadOptions(const computer_info& computer, const std::shared_ptr<Uefi::LoadOptions>& options,
                                        std::unique_ptr<partition_info>& partition);
// Writes the partition into the load option's hard-drive node, creating the
// load option when `options` is empty.
Common::Error CreateLoadOptionFromPartition(const partition_info& partition, std::shared_ptr<Uefi::LoadOptions>& options);

}  // namespace kiv
