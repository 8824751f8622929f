#pragma once

// The Linux side of one partition of the model: its mounted root, its
// file-system label, UUID text and type, its Linux device names, and
// whether it holds a Linux root or a swap area. Every answer but the
// Linux-root test is asked of the partition once and kept; an empty answer
// is asked again next time.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// The code of a failed mount (shared with the model's "unsupported").
constexpr unsigned int kKivPartitionMountFailed = 0x600000;

class PartitionHelper {
 public:
  virtual ~PartitionHelper() = default;

  // Works on a clone of `partition`; nothing is read yet.
  static std::unique_ptr<PartitionHelper> Create(const partition_info& partition);

  // Empty when the partition has no owner disk or the disk no computer.
  virtual std::shared_ptr<computer_info> GetComputer() const = 0;
  // Mounted on first use and kept (the helper owns it). Throws 0x600000
  // (TEXT_KIV_MOUNT_FAILED) when the partition cannot be mounted.
  virtual rio_dir* GetRootDirectory() = 0;
  virtual wstring GetFSLabel() = 0;
  // The text blkid prints: 16 bytes as lower-case 8-4-4-4-12 in stored
  // order; 4 bytes (FAT) as "XXXX-XXXX" and 8 bytes (NTFS) as 16 digits of
  // the little-endian number, upper case; anything else as upper-case hex
  // of the stored bytes.
  virtual std::string GetFSUuid() = 0;
  virtual int GetFSType() = 0;
  // The device name without "/dev/", else the human-readable name.
  virtual std::string GetLinuxDeviceName() = 0;
  // The kernel's PARTUUID, lower case: a GPT entry's unique GUID, on MBR
  // the disk signature and the partition's number ("SSSSSSSS-PP", hex);
  // empty when the partition has neither.
  virtual std::string GetPartUuid() = 0;
  virtual std::string GetHumanReadableLinuxDeviceName() = 0;
  // Asked anew on every call: "etc/issue" opens on the partition.
  virtual bool IsLinuxRoot() const = 0;
  // Forwarded to the partition; the kept label is not changed.
  virtual Common::Error SetFSLabel(const wstring& label) = 0;
  virtual bool IsLinuxSwap() = 0;
};

// The UUID text of raw serial-number bytes, as GetFSUuid gives it.
std::string FormatFsUuid(const std::string& serial);
// The PARTUUID Linux gives a partition of an MBR disk: the disk's serial
// and the partition's number in lower-case hex ("0a1b2c3d-01"); empty
// without a disk or a number (0, or 0xFFFF and above).
std::string MbrPartUuid(const partition_info& partition);

}  // namespace kiv
