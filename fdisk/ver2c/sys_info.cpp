#include "fdisk/ver2c/sys_info.h"

#include <sys/time.h>

namespace Fdisk {
namespace SysInfo {

class WindowsVersionInfo {};

std::unique_ptr<PlatformX86OS> PlatformX86::GetOS() const { return std::make_unique<LinuxOS>(); }
std::unique_ptr<PlatformAmd64OS> PlatformAmd64::GetOS() const { return std::make_unique<LinuxOSAmd64>(); }

WindowsOS::WindowsOS() = default;
WindowsOS::~WindowsOS() = default;
WindowsOSAmd64::WindowsOSAmd64() = default;
WindowsOSAmd64::~WindowsOSAmd64() = default;

std::unique_ptr<Platform> GetPlatform() { return std::make_unique<PlatformX86>(); }

}  // namespace SysInfo

bool IsWindowsXP() { return false; }

unsigned long long GetCurrentTime_uSec() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_usec);
}

unsigned long long GetCurrentTime_mSec() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<unsigned long long>(now.tv_sec) * 1000ULL + static_cast<unsigned long long>(now.tv_usec) / 1000ULL;
}

unsigned long long GetWindowsSystemTimeAsFileTime() { return FileTimeFromMicroseconds(GetCurrentTime_uSec()); }

}  // namespace Fdisk
