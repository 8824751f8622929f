#include "fdisk/ver2c/sys_info.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <string>

namespace sys_info_test {

using Fdisk::SysInfo::GetPlatform;
using Fdisk::SysInfo::LinuxOS;
using Fdisk::SysInfo::LinuxOSAmd64;
using Fdisk::SysInfo::PlatformAmd64;
using Fdisk::SysInfo::PlatformAmd64Visitor;
using Fdisk::SysInfo::PlatformMac;
using Fdisk::SysInfo::PlatformVisitor;
using Fdisk::SysInfo::PlatformX86;
using Fdisk::SysInfo::PlatformX86Visitor;
using Fdisk::SysInfo::WindowsOS;
using Fdisk::SysInfo::WindowsOSAmd64;

class Recorder : public PlatformVisitor, public PlatformX86Visitor {
 public:
  void X86(PlatformX86* platform) override {
    calls += "X86 ";
    auto os = platform->GetOS();
    os->Accept(this);
  }
  void Amd64(PlatformAmd64*) override { calls += "Amd64 "; }
  void Mac(PlatformMac*) override { calls += "Mac "; }
  void Windows(WindowsOS*) override { calls += "Windows "; }
  void Linux(LinuxOS*) override { calls += "Linux "; }
  std::string calls;
};

class Amd64Recorder : public PlatformAmd64Visitor {
 public:
  void Windows(WindowsOSAmd64*) override { calls += "Windows "; }
  void Linux(LinuxOSAmd64*) override { calls += "Linux "; }
  std::string calls;
};

TEST(SysInfoTest, PlatformIsX86RunningLinux) {
  Recorder recorder;
  GetPlatform()->Accept(&recorder);
  EXPECT_EQ(recorder.calls, "X86 Linux ");

  Amd64Recorder amd64;
  PlatformAmd64().GetOS()->Accept(&amd64);
  EXPECT_EQ(amd64.calls, "Linux ");

  WindowsOS windows;
  EXPECT_EQ(windows.GetVersion() + windows.GetSubversion() + windows.GetServicePack() + windows.GetBuild(), 0u);
  Recorder other;
  windows.Accept(&other);
  EXPECT_EQ(other.calls, "Windows ");
  EXPECT_FALSE(Fdisk::IsWindowsXP());
}

TEST(SysInfoTest, Clocks) {
  EXPECT_EQ(Fdisk::FileTimeFromMicroseconds(0), 116444736000000000ULL);
  EXPECT_EQ(Fdisk::kFileTimeOf1970, 0x019DB1DED53E8000ULL);

  timeval before{};
  gettimeofday(&before, nullptr);
  const unsigned long long us = Fdisk::GetCurrentTime_uSec();
  const unsigned long long ms = Fdisk::GetCurrentTime_mSec();
  const unsigned long long ft = Fdisk::GetWindowsSystemTimeAsFileTime();
  const unsigned long long beforeUs = before.tv_sec * 1000000ULL + before.tv_usec;
  EXPECT_GE(us, beforeUs);
  EXPECT_LT(us - beforeUs, 60ULL * 1000000);
  EXPECT_GE(ms, us / 1000);
  EXPECT_LT(ms - us / 1000, 60ULL * 1000);
  EXPECT_GE(ft, Fdisk::FileTimeFromMicroseconds(us));
  EXPECT_LT(ft - Fdisk::FileTimeFromMicroseconds(us), 60ULL * 10000000);
  EXPECT_EQ(ft % 10, 0u);  // microsecond clock times ten
}

}  // namespace
