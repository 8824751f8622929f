#pragma once

// The seam between the engine's block-device server and the user-mode
// block-device kernel module (the exchange itself is in imgbd_format.h):
// finding the module's control device in "/proc/devices", loading the
// module, the device directory that holds the nodes, opening the control
// device, its two requests (device size and device description), the
// 20-byte request records it hands over and takes back, and the shared
// data area mapped from it. The default channel talks
// to the kernel; tests install an in-process stand-in
// (testing/imgbd_standin.h), since the module is not part of this machine.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "file/unix/unix_native_mnt/imgbd_format.h"

namespace UnixNativeMountDetail {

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
