#include "linex/scsi.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <scsi/scsi_ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/endian.h"

namespace LinuxEx {

namespace scsi_cpp { namespace {

// The raw driver's control interface (no longer shipped in the kernel's
// headers).
struct RawConfigRequest {
  int raw_minor;
  unsigned long long block_major;
  unsigned long long block_minor;
};
constexpr unsigned long kRawSetBind = _IO(0xAC, 0);
constexpr unsigned long kRawGetBind = _IO(0xAC, 1);
constexpr int kRawDeviceCount = 256;

class DeviceFd {
 public:
  explicit DeviceFd(const char* path, int flags) : m_fd(path ? ::open(path, flags) : -1) {}
  ~DeviceFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool SgCommand(int fd, const unsigned char* cdb, unsigned char cdbLength, unsigned char* answer,
               unsigned answerLength) {
  unsigned char sense[32];
  sg_io_hdr_t io;
  std::memset(&io, 0, sizeof io);
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = cdbLength;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = answerLength;
  io.dxferp = answer;
  io.cmdp = const_cast<unsigned char*>(cdb);
  io.sbp = sense;
  io.timeout = 10000;
  if (SafeIoctl(fd, SG_IO, &io) < 0) return false;
  return (io.info & SG_INFO_OK_MASK) == SG_INFO_OK;
}

} }  // namespace scsi_cpp

int SafeIoctl(int fd, unsigned long request) {
  int rc;
  do {
    rc = ::ioctl(fd, request);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int SafeIoctl(int fd, unsigned long request, unsigned long number) {
  int rc;
  do {
    rc = ::ioctl(fd, request, number);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int SafeIoctl(int fd, unsigned long request, void* pointer) {
  int rc;
  do {
    rc = ::ioctl(fd, request, pointer);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

bool SendSCSIInquiry(const char* path, scsi_request& request) {
  std::memset(&request, 0, sizeof request);
  scsi_cpp::DeviceFd fd(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd.Get() < 0) return false;
  const unsigned char inquiry[6] = {0x12, 0, 0, 0, kInquiryLength, 0};
  if (scsi_cpp::SgCommand(fd.Get(), inquiry, sizeof inquiry, request.Answer(), kInquiryLength)) return true;

  std::memset(&request, 0, sizeof request);
  request.inlen = 0;
  request.outlen = kInquiryLength;
  std::memcpy(request.data, inquiry, sizeof inquiry);
  return SafeIoctl(fd.Get(), SCSI_IOCTL_SEND_COMMAND, &request) == 0;
}

bool IsPresentByInquiry(const unsigned char* answer) {
  const bool removable = (answer[1] & 0x80) != 0;
  const unsigned format = answer[3] & 0x0F;
  if (!removable || format < 2) return true;
  return ((answer[0] >> 5) & 0x07) != 1;
}

bool IsSCSIDevicePresent(const char* path) {
  scsi_request request;
  if (!SendSCSIInquiry(path, request)) return true;
  return IsPresentByInquiry(request.Answer());
}

unsigned long long ReadCapacity16Response::LastLba() const {
  return Common::LoadBE64(data);
}

unsigned int ReadCapacity16Response::BlockLength() const {
  return Common::LoadBE32(data + 8);
}

bool ReadCapacity16(const char* path, ReadCapacity16Response& response) {
  std::memset(&response, 0, sizeof response);
  scsi_cpp::DeviceFd fd(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd.Get() < 0) return false;
  unsigned char cdb[16] = {0x9E, 0x10};
  cdb[13] = sizeof response.data;
  return scsi_cpp::SgCommand(fd.Get(), cdb, sizeof cdb, response.data, sizeof response.data);
}

int GetRawDevice(std::string& path, int& number) {
  number = -1;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  int ctl = ::open("/dev/rawctl", O_RDWR | O_CLOEXEC);
  if (ctl < 0) ctl = ::open("/dev/raw/rawctl", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return -1;
  for (int slot = 1; slot < scsi_cpp::kRawDeviceCount; ++slot) {
    scsi_cpp::RawConfigRequest rq{};
    rq.raw_minor = slot;
    if (SafeIoctl(ctl, scsi_cpp::kRawGetBind, &rq) < 0) break;
    if (rq.block_major != 0 || rq.block_minor != 0) continue;
    rq.raw_minor = slot;
    rq.block_major = major(st.st_rdev);
    rq.block_minor = minor(st.st_rdev);
    if (SafeIoctl(ctl, scsi_cpp::kRawSetBind, &rq) < 0) break;
    ::close(ctl);
    number = slot;
    path = "/dev/raw/raw" + std::to_string(slot);
    return slot;
  }
  ::close(ctl);
  return -1;
}

int GetRawDevice(std::string& path) {
  int number = -1;
  return GetRawDevice(path, number);
}

void ReleaseRawDevice(int number) {
  if (number < 0) return;
  int ctl = ::open("/dev/rawctl", O_RDWR | O_CLOEXEC);
  if (ctl < 0) ctl = ::open("/dev/raw/rawctl", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return;
  scsi_cpp::RawConfigRequest rq{};
  rq.raw_minor = number;
  SafeIoctl(ctl, scsi_cpp::kRawSetBind, &rq);
  ::close(ctl);
}

}  // namespace LinuxEx
