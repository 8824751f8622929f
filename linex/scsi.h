#pragma once

// Block and SCSI device requests.

#include <string>

namespace LinuxEx {

// ioctl retried while interrupted; the result, -1 on failure.
int SafeIoctl(int fd, unsigned long request);
int SafeIoctl(int fd, unsigned long request, unsigned long number);
int SafeIoctl(int fd, unsigned long request, void* pointer);

// A SCSI request record in the layout of the kernel's SCSI_IOCTL_SEND_COMMAND:
// input and output lengths, then the command, which the answer overwrites.
// The answer thus begins 8 bytes into the record.
struct scsi_request {
  unsigned int inlen;
  unsigned int outlen;
  unsigned char data[248];

  unsigned char* Answer() { return data; }
  const unsigned char* Answer() const { return data; }
  // Standard INQUIRY fields (not zero-terminated).
  const unsigned char* Vendor() const { return data + 8; }    // 8 bytes
  const unsigned char* Product() const { return data + 16; }  // 16 bytes
  const unsigned char* Revision() const { return data + 32; } // 4 bytes
};
static_assert(sizeof(scsi_request) == 256);

constexpr unsigned kInquiryLength = 36;

// Clears the record and sends a standard INQUIRY (allocation length 36) to
// the device node, through SG_IO or else the older command ioctl. False when
// the node cannot be opened or both ways fail.
bool SendSCSIInquiry(const char* path, scsi_request& request);

// Decides presence from a 36-byte INQUIRY answer (see IsSCSIDevicePresent).
bool IsPresentByInquiry(const unsigned char* answer);
// With a successful INQUIRY whose removable bit is set and whose response
// format is 2 or more: false exactly when the peripheral qualifier is 1
// (device not connected). Every other case, a failed INQUIRY included: true.
bool IsSCSIDevicePresent(const char* path);

// READ CAPACITY(16): the 32 bytes of big-endian parameter data.
struct ReadCapacity16Response {
  unsigned char data[32];
  unsigned long long LastLba() const;
  unsigned int BlockLength() const;
};
bool ReadCapacity16(const char* path, ReadCapacity16Response& response);

// Binds the next free raw device to the block device `path` and replaces
// `path` with "/dev/raw/raw<n>": n, or -1 when `path` is no block device or
// binding fails (always on kernels without the raw driver).
int GetRawDevice(std::string& path, int& number);
int GetRawDevice(std::string& path);
// Unbinds a raw device of GetRawDevice; -1 is ignored.
void ReleaseRawDevice(int number);

}  // namespace LinuxEx
