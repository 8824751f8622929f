#include "file/unix/unix_native_mnt/imgbd_channel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "linex/dsk_supp/device_names.h"
#include "linex/process.h"

namespace UnixNativeMountDetail {

FILE* ImgbdChannel::OpenDevices() { return std::fopen("/proc/devices", "re"); }

int ImgbdChannel::LoadModule(const std::string& name) { return LinuxEx::LoadModule(name); }

std::string ImgbdChannel::DeviceDir() { return dsk_supp::GetDevDirName(); }

int ImgbdChannel::OpenControl(const std::string& node) { return ::open(node.c_str(), O_RDWR | O_CLOEXEC); }

int ImgbdChannel::Ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

ssize_t ImgbdChannel::ReadRecord(int fd, void* record, std::size_t length) { return ::read(fd, record, length); }

ssize_t ImgbdChannel::WriteRecord(int fd, const void* record, std::size_t length) {
  return ::write(fd, record, length);
}

void* ImgbdChannel::Map(int fd, std::size_t length, unsigned long long offset) {
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
}

int ImgbdChannel::Unmap(void* area, std::size_t length) { return ::munmap(area, length); }

int ImgbdChannel::Close(int fd) { return ::close(fd); }

namespace imgbd_channel_cpp { namespace {
ImgbdChannel*& InstalledChannel() {
  static ImgbdChannel* installed = nullptr;
  return installed;
}
} }  // namespace imgbd_channel_cpp

ImgbdChannel& GetImgbdChannel() {
  static ImgbdChannel kernel;
  ImgbdChannel* installed = imgbd_channel_cpp::InstalledChannel();
  return installed != nullptr ? *installed : kernel;
}

void SetImgbdChannel(ImgbdChannel* channel) { imgbd_channel_cpp::InstalledChannel() = channel; }

}  // namespace UnixNativeMountDetail
