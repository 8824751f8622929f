#pragma once

// The local computer of a Linux machine: the classic model's computer whose
// disks and volumes come from the device maps. Three parts share one
// local_computer: the mark of the live machine, the disk side (start-up,
// disk count and open, notifications) and the volume side (volume count and
// open, clean-up). Loading this library makes it the local computer's maker.

#include "fdisk/plain_computer.h"

class LiveLinuxComputer : public virtual local_computer {
 public:
  ~LiveLinuxComputer() override = default;
};

class LocalComputerWithUnixDisks : public virtual local_computer {
 public:
  Common::Error RefreshStartupFlags(unsigned int flags) override;
  Common::Error SbGetDiskCnt(unsigned int& count) override;
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override;
  Common::Error SbNotifyDisks() override;
  Common::Error SbNotifyVolumes() override;
  Common::Error SbNotifyDisk(unsigned int index) override;
  Common::Error SbNotifyDisk(unsigned int index, unsigned long long start, unsigned long long count) override;
  Common::Error SbNotifyVolume(unsigned int index) override;
  void ReleaseDiskResources() override;
  ~LocalComputerWithUnixDisks() override = default;
};

class LocalComputerWithUnixVolumes : public virtual local_computer {
 public:
  Common::Error SbGetVolIndexByDir(unsigned int major, unsigned int minor, const unsigned short* path,
                                   unsigned int& index) override;
  Common::Error SbGetVolumeCnt(unsigned int& count) override;
  Common::Error SbOpenVolume(unsigned int index, vol_handler*& handler) override;
  void StopNotifications() override;
  Common::Error PlatformCleanup() override;
  Common::Error SbGetFreeLetters(unsigned long& bitmap) override;
  vol_handler* CreateVolHandler() override;
  void Startup() override {}
  void ReleaseVolumeResources() override;
  ~LocalComputerWithUnixVolumes() override = default;
};

namespace FdiskHelper {
template <typename A, typename B, typename C>
class ClassUnion3 : public A, public B, public C {
 public:
  ~ClassUnion3() override = default;
};
}  // namespace FdiskHelper

using LinuxLocalComputer =
    FdiskHelper::ClassUnion3<LiveLinuxComputer, LocalComputerWithUnixDisks, LocalComputerWithUnixVolumes>;

// The union object as a local_computer, not yet constructed.
template <typename T>
local_computer* LocalComputerCreate();
template <>
local_computer* LocalComputerCreate<LiveLinuxComputer>();

// The maker registered at load (tests register it again after their own).
local_computer* LinuxComputerMaker();

// The stage the Linux computer keeps in the classic model's platform state.
namespace LinuxComputer {
constexpr int kStageNotStarted = 0;
constexpr int kStageMapsLoaded = 3;
constexpr int kStageNotifying = 4;
constexpr unsigned int kOsLinux = 3;
}  // namespace LinuxComputer
