#pragma once

// The local machine's platform over image files, for tests that need the
// local computer of the classic model with disks: each image is one
// platform disk (BIOS numbers 0x80 up, platform indexes 1 up), and every
// partition gets a volume of the platform's (hooked volume refresh) that
// reads and writes its area of the image, carries a letter and a mount
// path, and takes or refuses locks as the test says. The platform is
// registered with SetLocalComputerMaker, which makes one computer each time
// the model loads the local machine; the images and the lock answer are
// process-wide settings of the platform for that reason. Header-only, so
// that the testing library needs nothing of the disk model.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "fdisk/computer.h"
#include "fdisk/plain_computer.h"
#include "fdisk/vol_handler.h"
#include "testing/classic_computer.h"

namespace Testing {

// Code of a refused lock (the platform's "device or resource busy").
constexpr unsigned int kLocalVolumeBusyCode = 0x100010;

// The platform's settings, read when the model loads the local machine and
// when a volume is locked.
struct ClassicLocalPlatform {
  std::vector<std::string> images;
  unsigned int startupFlags = 0;
  unsigned int freeLetters = 0xFFFFFF;
  // Every lock of an open volume fails (a volume in use).
  bool refuseLocks = false;
  // Makes the snapshots of the volumes (null: none can be made).
  std::function<Fdisk::SnapshotVolume*(vol_handler* volume)> snapshotMaker;
  // Unmounts from the system succeed (the volume's path goes); otherwise
  // they fail as a mount the system keeps busy does.
  bool umounts = false;
  // Calls of the local computer's release of its disk and volume resources.
  unsigned int diskReleases = 0;
  unsigned int volumeReleases = 0;

  static ClassicLocalPlatform& Get() {
    static ClassicLocalPlatform platform;
    return platform;
  }
};

// One volume of the local machine: its sectors are its area of the disk.
class ClassicLocalVolume : public vol_handler {
 public:
  ClassicLocalVolume() : vol_handler(0) {}

  // An open volume: its locks are real locks.
  long long GetHandle() const override { return 1; }
  Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                             char letter) override {
    m_disk = disk;
    m_begin = begin;
    m_size = size;
    m_letter = letter;
    return Common::Error();
  }
  unsigned long long VolGetSize() const override { return m_size; }
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    if (!m_disk || (op != kDiskOpSync && (sector > m_size || count > m_size - sector)))
      return Common::Error(COMMON_LOCATION, ClassicImageDisk::kFailureCode, "outside the volume");
    return m_disk->IoOp(op, op == kDiskOpSync ? 0 : m_begin + sector, buffer, count);
  }

  Common::Error VolGetLetter(char& letter) const override {
    letter = m_letter;
    return Common::Error();
  }
  Common::Error VolSetLetter(char letter, bool& changed) override {
    changed = letter != m_letter;
    m_letter = letter;
    return Common::Error();
  }
  Common::Error VolGetFlags(unsigned int& flags) const override {
    flags = 0;
    return Common::Error();
  }

  Common::Error VolLockFull() override { return Lock(); }
  Common::Error VolLockFast() override { return Lock(); }
  Common::Error VolUnlock() override {
    ++m_unlockCalls;
    m_platformLocked = false;
    return Common::Error();
  }
  Fdisk::SnapshotVolume* CreateSnapshot() override {
    const auto& maker = ClassicLocalPlatform::Get().snapshotMaker;
    return maker ? maker(this) : nullptr;
  }
  // Takes the volume from the system's mount (its path goes).
  Common::Error VolUmount() override {
    ++m_umountCalls;
    if (!ClassicLocalPlatform::Get().umounts) return Common::Error(COMMON_LOCATION, kLocalVolumeBusyCode, "mount busy");
    m_path.clear();
    return Common::Error();
  }

  // Where the system has the volume mounted now (empty: not mounted).
  Common::Error VolGetPath(const unsigned short*& path) override {
    path = m_path.empty() ? nullptr : m_path.c_str();
    return Common::Error();
  }
  // Where the volume is to be mounted again once it is unlocked.
  void SetMountPointOriginal(const char* path) override { m_original = path ? path : ""; }

  // The device node the system mounts the volume from (none by default).
  Common::Error GetDevName(const unsigned short*& text) const override {
    text = m_device.empty() ? nullptr : m_device.c_str();
    return Common::Error();
  }

  // The platform's side, for the tests.
  void SetPath(const std::string& path) { m_path.assign(path.begin(), path.end()); }
  void SetDeviceName(const std::string& device) { m_device.assign(device.begin(), device.end()); }
  const std::string& OriginalMountPoint() const { return m_original; }
  char Letter() const { return m_letter; }
  bool PlatformLocked() const { return m_platformLocked; }
  unsigned int LockCalls() const { return m_lockCalls; }
  unsigned int UnlockCalls() const { return m_unlockCalls; }
  unsigned int UmountCalls() const { return m_umountCalls; }

 private:
  Common::Error Lock() {
    ++m_lockCalls;
    if (ClassicLocalPlatform::Get().refuseLocks)
      return Common::Error(COMMON_LOCATION, kLocalVolumeBusyCode, "volume in use");
    m_platformLocked = true;
    return Common::Error();
  }

  smart_op_disk* m_disk = nullptr;
  unsigned long long m_begin = 0;
  unsigned long long m_size = 0;
  char m_letter = 0;
  std::basic_string<unsigned short> m_path;
  std::basic_string<unsigned short> m_device;
  std::string m_original;
  bool m_platformLocked = false;
  unsigned int m_lockCalls = 0;
  unsigned int m_unlockCalls = 0;
  unsigned int m_umountCalls = 0;
};

class ClassicLocalComputer : public local_computer {
 public:
  // For SetLocalComputerMaker.
  static local_computer* Make() { return new ClassicLocalComputer; }

  // The volume of a partition, null when it has none of this platform's.
  static ClassicLocalVolume* VolumeOf(const holder* h) {
    return h ? dynamic_cast<ClassicLocalVolume*>(h->GetVolHandler()) : nullptr;
  }

  bool IsReadWrite() const override { return true; }
  Common::Error RefreshStartupFlags(unsigned int) override {
    SetStartupFlags(GetStartupFlags() | ClassicLocalPlatform::Get().startupFlags);
    SetPlatformState(kPlatformStateReady);
    return Common::Error();
  }
  Common::Error SbGetFreeLetters(unsigned long& bitmap) override {
    bitmap = ClassicLocalPlatform::Get().freeLetters;
    return Common::Error();
  }
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = static_cast<unsigned int>(ClassicLocalPlatform::Get().images.size());
    return Common::Error();
  }
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override {
    disk = nullptr;
    const std::vector<std::string>& images = ClassicLocalPlatform::Get().images;
    if (index < 1 || index > images.size()) return Common::Error();
    auto* image = new ClassicPlatformDisk(images[index - 1], index);
    image->SetBiosNumber(static_cast<unsigned char>(0x80 + index - 1));
    image->SetComputer(this);
    LoadDiskPs(image);
    disk = image;
    return Common::Error();
  }
  Common::Error SbGetVolumeCnt(unsigned int& count) override {
    count = 0;
    return Common::Error();
  }
  vol_handler* CreateVolHandler() override { return new ClassicLocalVolume; }
  Common::Error PlatformCleanup() override { return Common::Error(); }
  void ReleaseDiskResources() override { ++ClassicLocalPlatform::Get().diskReleases; }
  void ReleaseVolumeResources() override { ++ClassicLocalPlatform::Get().volumeReleases; }
  void StopNotifications() override {}
};

}  // namespace Testing
