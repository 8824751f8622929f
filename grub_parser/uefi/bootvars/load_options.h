#pragma once

// One EFI_LOAD_OPTION: attributes, description, and the device-path list
// whose hard-drive node names a partition (by GPT GUID, or by MBR
// signature and number) and whose file-path node names the loader.
// Every operation answers a Common::Error (empty on success). Held by
// std::shared_ptr; copies share their nodes.

#include <memory>

#include "common/error.h"
#include "common/guid.h"
#include "common/text.h"

namespace Fdisk {
namespace PS {
enum Type : unsigned int;
}  // namespace PS
}  // namespace Fdisk

namespace Uefi {

using GUID = Common::GuidTemplate<Common::LittleEndian>;

// A getter of the other kind of hard-drive node (a GUID asked of an MBR
// node, a signature of a GPT one).
constexpr unsigned int kUefiOtherDevicePathKind = 0x12F0007;

class LoadOptions {
 public:
  virtual ~LoadOptions() = default;

  // The slots, in this order.
  virtual Common::Error FixHardDriveDevicePathFromTemplate(std::shared_ptr<LoadOptions>& templ) = 0;
  virtual Common::Error GetDescription(Common::WString& description) const = 0;
  virtual Common::Error GetPath(Common::WString& path) const = 0;
  virtual Common::Error GetPartitionGUID(GUID& guid) const = 0;
  virtual Common::Error GetPartitionStart(unsigned long long& start) const = 0;
  virtual Common::Error GetPartitionSize(unsigned long long& size) const = 0;
  virtual Common::Error GetNtSignature(unsigned int& signature) const = 0;
  virtual Common::Error GetPartitionNumber(unsigned int& number) const = 0;
  virtual Common::Error GetDiskType(Fdisk::PS::Type& type) const = 0;
  virtual Common::Error SetDescription(const Common::WString& description) = 0;
  virtual Common::Error SetPath(const Common::WString& path) = 0;
  virtual Common::Error SetPartitionGUID(const GUID& guid) = 0;
  virtual Common::Error SetNtSignature(unsigned int signature) = 0;
  virtual Common::Error SetPartitionStart(unsigned long long& start) = 0;
  virtual Common::Error SetPartitionSize(unsigned long long& size) = 0;
  virtual Common::Error SetPartitionNumber(unsigned int number) = 0;

  // A new, empty load option in `out`.
  static Common::Error CreateNew(std::shared_ptr<LoadOptions>& out);
};

}  // namespace Uefi
