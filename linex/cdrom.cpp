#include "linex/cdrom.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "linex/scsi.h"

namespace LinuxEx {

namespace cdrom_cpp { namespace {

std::atomic<const std::vector<CdromDrive>*> g_configured{nullptr};

} }  // namespace cdrom_cpp

std::vector<CdromDrive> EnumerateCdromDrives() {
  if (const std::vector<CdromDrive>* configured = cdrom_cpp::g_configured.load()) return *configured;
  std::vector<CdromDrive> drives;
  for (int n = 0; n < 32; ++n) {
    CdromDrive drive;
    drive.path = "/dev/sr" + std::to_string(n);
    const int fd = ::open(drive.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const int capabilities = ::ioctl(fd, CDROM_GET_CAPABILITY, 0);
    ::close(fd);
    if (capabilities < 0) continue;  // not a CD-ROM driver's node
    drive.capabilities = static_cast<unsigned int>(capabilities);
    char real[PATH_MAX];
    drive.realNode = ::realpath(drive.path.c_str(), real) != nullptr ? real : drive.path;
    scsi_request request;
    if (SendSCSIInquiry(drive.path.c_str(), request)) {
      drive.inquired = true;
      std::memcpy(drive.inquiry, request.Answer(), sizeof drive.inquiry);
    }
    drives.push_back(drive);
  }
  return drives;
}

void SetCdromDrivesForTesting(const std::vector<CdromDrive>* drives) { cdrom_cpp::g_configured.store(drives); }

}  // namespace LinuxEx
