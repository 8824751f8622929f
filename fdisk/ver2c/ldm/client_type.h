#pragma once

// Which implementation of dynamic disks serves a request: a Windows LDM
// service (never present on the platforms this system runs on) or the
// system's own code. The answer is a set of capability bits of the
// service; 0 means the system's own code.

#include <optional>

#include "common/error.h"
#include "fdisk/ver2c/sys_info.h"

namespace Fdisk {

struct LdmRecord;
class LdmDgAccess;

// The capability bits of a Windows service of that platform and version
// (0 for versions without one).
unsigned int LdmWindowsClientType(bool amd64, unsigned int version, unsigned int subversion,
                                  unsigned int servicePack);

class LdmPlatformX86Visitor : public SysInfo::PlatformX86Visitor {
 public:
  void Windows(SysInfo::WindowsOS* os) override;
  void Linux(SysInfo::LinuxOS*) override { result = 0; }
  unsigned int result = 0;
};

class LdmPlatformAmd64Visitor : public SysInfo::PlatformAmd64Visitor {
 public:
  void Windows(SysInfo::WindowsOSAmd64* os) override;
  void Linux(SysInfo::LinuxOSAmd64*) override { result = 0; }
  unsigned int result = 0;
};

class LdmPlatformVisitor : public SysInfo::PlatformVisitor {
 public:
  void X86(SysInfo::PlatformX86* platform) override;
  void Amd64(SysInfo::PlatformAmd64* platform) override;
  void Mac(SysInfo::PlatformMac*) override { result = 0; }
  unsigned int result = 0;
};

// The client type of the platform this runs on: always 0 here, so every
// request is carried out by the system's own code.
unsigned int LdmGetClientType();
// The operating system's disk services never run on this platform; tests
// stand in for them by setting the client type (empty: the platform's
// answer again). Returns the previous setting.
std::optional<unsigned int> LdmSetClientType(std::optional<unsigned int> type);
// The entry points of the Windows service: absent on this platform.
[[nodiscard]] Common::Error LdmWinInit();
unsigned long long LdmWinGetRootDgRid();

}  // namespace Fdisk
