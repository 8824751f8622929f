#include "linex/dsk_supp/device_requests.h"

namespace dsk_supp {

int DeviceRequests::Ioctl(int fd, unsigned long request, void* argument) {
  return LinuxEx::SafeIoctl(fd, request, argument);
}

int DeviceRequests::Ioctl(int fd, unsigned long request, unsigned long number) {
  return LinuxEx::SafeIoctl(fd, request, number);
}

bool DeviceRequests::Inquiry(const char* path, LinuxEx::scsi_request& record) {
  return LinuxEx::SendSCSIInquiry(path, record);
}

bool DeviceRequests::ReadCapacity16(const char* path, LinuxEx::ReadCapacity16Response& response) {
  return LinuxEx::ReadCapacity16(path, response);
}

namespace device_requests_cpp { namespace {
DeviceRequests*& InstalledRequests() {
  static DeviceRequests* installed = nullptr;
  return installed;
}
} }  // namespace device_requests_cpp

DeviceRequests& GetDeviceRequests() {
  static DeviceRequests kernel;
  DeviceRequests* installed = device_requests_cpp::InstalledRequests();
  return installed ? *installed : kernel;
}

void SetDeviceRequests(DeviceRequests* requests) { device_requests_cpp::InstalledRequests() = requests; }

}  // namespace dsk_supp
