#pragma once

// What the engine knows of the machine it runs on (an x86 platform running
// Linux, walked with visitors) and its clocks.

#include <memory>

#include "common/time.h"

namespace Fdisk {
namespace SysInfo {

class PlatformX86;
class PlatformAmd64;
class PlatformMac;
class WindowsOS;
class LinuxOS;
class WindowsOSAmd64;
class LinuxOSAmd64;

class PlatformVisitor {
 public:
  virtual ~PlatformVisitor() = default;
  virtual void X86(PlatformX86* platform) = 0;
  virtual void Amd64(PlatformAmd64* platform) = 0;
  virtual void Mac(PlatformMac* platform) = 0;
};

class PlatformX86Visitor {
 public:
  virtual ~PlatformX86Visitor() = default;
  virtual void Windows(WindowsOS* os) = 0;
  virtual void Linux(LinuxOS* os) = 0;
};

class PlatformAmd64Visitor {
 public:
  virtual ~PlatformAmd64Visitor() = default;
  virtual void Windows(WindowsOSAmd64* os) = 0;
  virtual void Linux(LinuxOSAmd64* os) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual void Accept(PlatformVisitor* visitor) = 0;
};

class PlatformX86OS {
 public:
  virtual ~PlatformX86OS() = default;
  virtual void Accept(PlatformX86Visitor* visitor) = 0;
};

class PlatformAmd64OS {
 public:
  virtual ~PlatformAmd64OS() = default;
  virtual void Accept(PlatformAmd64Visitor* visitor) = 0;
};

class PlatformX86 : public Platform {
 public:
  void Accept(PlatformVisitor* visitor) override { visitor->X86(this); }
  // A new LinuxOS.
  std::unique_ptr<PlatformX86OS> GetOS() const;
};

class PlatformAmd64 : public Platform {
 public:
  void Accept(PlatformVisitor* visitor) override { visitor->Amd64(this); }
  // A new LinuxOSAmd64.
  std::unique_ptr<PlatformAmd64OS> GetOS() const;
};

class PlatformMac : public Platform {
 public:
  void Accept(PlatformVisitor* visitor) override { visitor->Mac(this); }
};

// Version details of a Windows system; this system never runs on one, so
// every number is 0.
class WindowsVersionInfo;

class WindowsOS : public PlatformX86OS {
 public:
  WindowsOS();
  ~WindowsOS() override;
  void Accept(PlatformX86Visitor* visitor) override { visitor->Windows(this); }
  unsigned int GetVersion() const { return 0; }
  unsigned int GetSubversion() const { return 0; }
  unsigned int GetServicePack() const { return 0; }
  unsigned int GetBuild() const { return 0; }

 private:
  std::unique_ptr<WindowsVersionInfo> m_info;
};

class LinuxOS : public PlatformX86OS {
 public:
  void Accept(PlatformX86Visitor* visitor) override { visitor->Linux(this); }
};

class WindowsOSAmd64 : public PlatformAmd64OS {
 public:
  WindowsOSAmd64();
  ~WindowsOSAmd64() override;
  void Accept(PlatformAmd64Visitor* visitor) override { visitor->Windows(this); }
  unsigned int GetVersion() const { return 0; }
  unsigned int GetSubversion() const { return 0; }
  unsigned int GetServicePack() const { return 0; }
  unsigned int GetBuild() const { return 0; }

 private:
  std::unique_ptr<WindowsVersionInfo> m_info;
};

class LinuxOSAmd64 : public PlatformAmd64OS {
 public:
  void Accept(PlatformAmd64Visitor* visitor) override { visitor->Linux(this); }
};

// A new PlatformX86.
std::unique_ptr<Platform> GetPlatform();

}  // namespace SysInfo

bool IsWindowsXP();

// Wall clock: seconds * 1,000,000 + microseconds.
unsigned long long GetCurrentTime_uSec();
// Wall clock: seconds * 1000 + microseconds / 1000.
unsigned long long GetCurrentTime_mSec();
// 100-nanosecond intervals since 1601-01-01 UTC.
unsigned long long GetWindowsSystemTimeAsFileTime();
// The same for a wall-clock reading in microseconds since 1970.
constexpr unsigned long long kFileTimeOf1970 = Common::kFileTimeOf1970;
constexpr unsigned long long FileTimeFromMicroseconds(unsigned long long microseconds) {
  return microseconds * (Common::kFileTimeUnitsPerSecond / 1000000) + kFileTimeOf1970;
}

}  // namespace Fdisk
