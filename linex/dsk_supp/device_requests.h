#pragma once

// The seam between the device code and the kernel's device requests. Every
// ioctl on a local device, the SCSI INQUIRY and READ CAPACITY(16) go through
// the installed object; the default one asks the kernel. Tests derive from
// it to answer the requests a loop device cannot (drive identify, SCSI
// addresses, geometry, the last-sector requests) from canned tables and pass
// the rest on to the kernel.

#include "linex/scsi.h"

namespace dsk_supp {

class DeviceRequests {
 public:
  virtual ~DeviceRequests() = default;
  // The request's result, -1 on failure (errno set).
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  virtual int Ioctl(int fd, unsigned long request, unsigned long number);
  // A standard INQUIRY of the device node (LinuxEx::SendSCSIInquiry).
  virtual bool Inquiry(const char* path, LinuxEx::scsi_request& record);
  virtual bool ReadCapacity16(const char* path, LinuxEx::ReadCapacity16Response& response);
};

// The installed requests (the kernel's when none is installed).
DeviceRequests& GetDeviceRequests();
// Tests only: installs `requests` (not owned; null puts the kernel back).
void SetDeviceRequests(DeviceRequests* requests);

// Request numbers the device code sends.
constexpr unsigned long kHdioGetGeo = 0x301;          // HDIO_GETGEO
constexpr unsigned long kHdioGetIdentity = 0x30D;     // HDIO_GET_IDENTITY
constexpr unsigned long kHdioDriveCmd = 0x31F;        // HDIO_DRIVE_CMD
constexpr unsigned long kSgIo = 0x2285;               // SG_IO
constexpr unsigned long kScsiGetIdLun = 0x5382;       // SCSI_IOCTL_GET_IDLUN
constexpr unsigned long kBlkRrPart = 0x125F;          // BLKRRPART
constexpr unsigned long kBlkGetSize = 0x1260;         // BLKGETSIZE
constexpr unsigned long kBlkSszGet = 0x1268;          // BLKSSZGET
constexpr unsigned long kBlkPbszGet = 0x127B;         // BLKPBSZGET
constexpr unsigned long kBlkGetSize64 = 0x80081272;   // BLKGETSIZE64
constexpr unsigned long kBlkGetLastSect = 0x126C;     // BLKGETLASTSECT
constexpr unsigned long kBlkSetLastSect = 0x126D;     // BLKSETLASTSECT
constexpr unsigned long kMdGetVersionText = 0x80400985;  // model text of a partitionable md

}  // namespace dsk_supp
