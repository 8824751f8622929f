#pragma once

// The seam between the engine's block-device server and the user-mode
// block-device kernel module: finding the module's control device in
// "/proc/devices", loading the module, the device directory that holds the
// nodes, opening the control device, its two requests (device size and
// device description), the 20-byte request records it hands over and takes
// back, and the shared data area mapped from it. The default channel talks
// to the kernel; tests install an in-process stand-in
// (testing/imgbd_standin.h), since the module is not part of this machine.

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdio>
#include <string>

#include "common/endian.h"

namespace UnixNativeMountDetail {

// The control device's requests (type 0x2A).
namespace ImgbdRequest {
constexpr unsigned long kSetSize = 0x00002A00;
constexpr unsigned long kDescribe = 0x400C2A04;
}  // namespace ImgbdRequest

// The device-size request's argument: the size in 512-byte units.
struct ImgbdSize {
  unsigned long long units;
  unsigned int zero;
  unsigned int pad;
};
static_assert(sizeof(ImgbdSize) == 16);

// The device-description request's argument: where the module writes the
// 52-byte description.
#pragma pack(push, 4)
struct ImgbdDescribe {
  unsigned long long buffer;  // address of the description
  unsigned int length;        // kImgbdDescriptionLength
};
#pragma pack(pop)
static_assert(sizeof(ImgbdDescribe) == 12);

// The description the module fills in (host byte order).
constexpr std::size_t kImgbdDescriptionLength = 52;
constexpr std::size_t kImgbdDescriptionMajorAt = 4;
constexpr std::size_t kImgbdDescriptionUnitAt = 8;
constexpr std::size_t kImgbdDescriptionAreaAt = 28;

// One request, read from the control device and written back as answer.
struct ImgbdRecord {
  unsigned int command;  // 0 read, 1 write; the answer adds kImgbdFailed
  unsigned int tag;      // returned as received
  unsigned long long sector;  // in 512-byte units
  unsigned int length;        // bytes
};
constexpr std::size_t kImgbdRecordLength = 20;
constexpr unsigned int kImgbdFailed = 0x80000000u;
constexpr unsigned int kImgbdRead = 0;
constexpr unsigned int kImgbdWrite = 1;

// The record's wire form. The module speaks host byte order; the hosts
// this builds for are little-endian.
static_assert(std::endian::native == std::endian::little);
inline void ImgbdDecode(const unsigned char* wire, ImgbdRecord& record) {
  record.command = Common::LoadLE32(wire + 0);
  record.tag = Common::LoadLE32(wire + 4);
  record.sector = Common::LoadLE64(wire + 8);
  record.length = Common::LoadLE32(wire + 16);
}
inline void ImgbdEncode(const ImgbdRecord& record, unsigned char* wire) {
  Common::StoreLE32(wire + 0, record.command);
  Common::StoreLE32(wire + 4, record.tag);
  Common::StoreLE64(wire + 8, record.sector);
  Common::StoreLE32(wire + 16, record.length);
}

class ImgbdChannel {
 public:
  virtual ~ImgbdChannel() = default;
  // "/proc/devices" opened for reading, or null with errno.
  virtual FILE* OpenDevices();
  // The module loader's exit status (modprobe), -1 when it could not run.
  virtual int LoadModule(const std::string& name);
  // The device directory, with its trailing '/'.
  virtual std::string DeviceDir();
  // The control device opened read-write: a descriptor, or -1 with errno.
  virtual int OpenControl(const std::string& node);
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  // One record: the bytes moved, -1 with errno.
  virtual ssize_t ReadRecord(int fd, void* record, std::size_t length);
  virtual ssize_t WriteRecord(int fd, const void* record, std::size_t length);
  // The data area mapped shared and read-write, or MAP_FAILED with errno.
  virtual void* Map(int fd, std::size_t length, unsigned long long offset);
  virtual int Unmap(void* area, std::size_t length);
  virtual int Close(int fd);
};

// The installed channel (the kernel's when none is installed).
ImgbdChannel& GetImgbdChannel();
// Tests only: installs `channel` (not owned; null puts the kernel back).
void SetImgbdChannel(ImgbdChannel* channel);

}  // namespace UnixNativeMountDetail
