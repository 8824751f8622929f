#pragma once

// The systems a GRUB menu starts: one Linux record per menu entry whose
// kernel line names a root file system found among the partitions of the
// set. Works with any GRUB loader (legacy or GRUB 2, BIOS or UEFI): the
// loader says where the configuration lies.

#include <memory>
#include <string>

#include "products/kiv/os_detect/os_iterator.h"
#include "products/kiv/os_enum/partition_set.h"

namespace Grub {
class StringEntry;
}  // namespace Grub

namespace kiv {

class GrubLoader;

class GrubOsEnumerator {
 public:
  virtual ~GrubOsEnumerator() = default;
  static std::shared_ptr<GrubOsEnumerator> Create(std::shared_ptr<GrubLoader> loader,
                                                  std::shared_ptr<PartitionSet> partitions);
  // Never fails: a loader that is not activated or has no boot partition,
  // a configuration that cannot be opened or parsed, gives an iterator that
  // is not valid at once.
  virtual std::unique_ptr<os_iterator> GetOSes() const = 0;
};

// The root a menu entry's kernel line names (the text after "root=" of
// its first such argument); empty when there is none. Kernel lines are
// "linux", "kernel", "linux16" and "linuxefi".
std::string GetEntryRoot(const std::shared_ptr<Grub::StringEntry>& entry);

// The partition a root text names: LABEL=, UUID=, PARTUUID=,
// /dev/disk/by-uuid/ and /dev/ forms; empty when none.
std::shared_ptr<partition_info> FindPartitionByRoot(const PartitionSet& set, const std::string& root);

}  // namespace kiv
