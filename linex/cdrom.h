#pragma once

// The CD/DVD drives of the machine as the kernel's CD-ROM driver knows
// them: the device node the recording programs use, the real node behind
// it, what the drive says it can write, and its INQUIRY answer. Tests
// replace the machine's drives with a configured list (there is no sr
// driver on a build machine).

#include <string>
#include <vector>

namespace LinuxEx {

// CDROM_GET_CAPABILITY bits of the writing kinds: CD-R, CD-RW, DVD-R,
// DVD-RAM.
constexpr unsigned int kCdromWriteCapabilities = 0x36000;

struct CdromDrive {
  std::string path;      // the node the recording programs are given
  std::string realNode;  // the node behind it (symbolic links resolved)
  unsigned int capabilities = 0;
  bool inquired = false;  // the INQUIRY answered
  unsigned char inquiry[36] = {};
};

// The drives, in node order: /dev/sr0 to /dev/sr31 that the CD-ROM driver
// answers, or the configured list while one is set.
std::vector<CdromDrive> EnumerateCdromDrives();

// Replaces the machine's drives (null: the real ones again). The list must
// outlive its use.
void SetCdromDrivesForTesting(const std::vector<CdromDrive>* drives);

}  // namespace LinuxEx
