#include "linex/dsk_supp/device_locks.h"

#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/module_channel.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/lockfile.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sys/sysmacros.h>

namespace device_locks_cpp { namespace {

struct QuilletLockInfo {
  int kind = 0;  // 0 unlocked, 1 fully locked, 2 fast-locked
  int private_session = 0;
  int count = 0;
  int fd = -1;
};

struct LockTable {
  std::mutex mutex;
  std::map<unsigned long long, QuilletLockInfo> entries;
};

LockTable& Table() {
  static LockTable* table = new LockTable;  // used until the very end
  return *table;
}

std::map<std::string, std::unique_ptr<LinuxEx::lnlockhelper>>& FileLocks() {
  static auto* locks = new std::map<std::string, std::unique_ptr<LinuxEx::lnlockhelper>>;
  return *locks;
}

int Send(int fd, unsigned long request, unsigned int major, unsigned int minor) {
  dsk_supp::SnapDeviceNumbers numbers{major, minor};
  return dsk_supp::GetModuleChannel().Ioctl(fd, request, &numbers);
}

} }  // namespace device_locks_cpp

namespace dsk_supp {

std::string GenerateFileName(unsigned int major, unsigned int minor, unsigned long long start,
                             unsigned long long size) {
  char name[512];
  std::snprintf(name, sizeof(name), "/var/lock/subsys/quillet_%u_%u_%llu_%llu", major, minor, start, size);
  return SystemPath(name);
}

bool AcquireFileLock(unsigned int major, unsigned int minor, unsigned long long start,
                     unsigned long long size) {
  const std::string name = GenerateFileName(major, minor, start, size);
  auto& locks = device_locks_cpp::FileLocks();
  if (locks.count(name)) return false;
  auto helper = std::make_unique<LinuxEx::lnlockhelper>();
  if (helper->Lock(name) != 0) return false;  // nothing held, nothing to release later
  locks.emplace(name, std::move(helper));
  return true;
}

bool ReleaseFileLock(unsigned int major, unsigned int minor, unsigned long long start,
                     unsigned long long size) {
  auto& locks = device_locks_cpp::FileLocks();
  auto it = locks.find(GenerateFileName(major, minor, start, size));
  if (it == locks.end()) return false;
  it->second->Unlock();
  locks.erase(it);
  return true;
}

}  // namespace dsk_supp

bool UnixVolID::lock_fast() {
  device_locks_cpp::LockTable& table = device_locks_cpp::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  device_locks_cpp::QuilletLockInfo& info = table.entries[makedev(major, minor)];
  if (info.count != 0) {
    ++info.count;
    return true;
  }
  dsk_supp::ModuleChannel& channel = dsk_supp::GetModuleChannel();
  const int global = dsk_supp::GetGlobQltFD();
  if (global >= 0 && device_locks_cpp::Send(global, dsk_supp::SnapRequest::kLockFast, major, minor) != -1) {
    info = {2, 0, 1, info.fd};
    return true;
  }
  info.fd = channel.Open(dsk_supp::SystemPath("/dev/snapctl"));
  if (info.fd < 0) {
    info.fd = -1;
    return false;
  }
  dsk_supp::SnapSessionOpen session{major, minor, 0};
  if (channel.Ioctl(info.fd, dsk_supp::SnapRequest::kSessionOpen, &session) == -1 ||
      channel.Ioctl(info.fd, dsk_supp::SnapRequest::kStart, nullptr) == -1) {
    channel.Close(info.fd);
    info.fd = -1;
    return false;
  }
  info.private_session = 1;
  info.kind = 2;
  info.count = 1;
  return true;
}

bool UnixVolID::unlock_fast() {
  device_locks_cpp::LockTable& table = device_locks_cpp::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  device_locks_cpp::QuilletLockInfo& info = table.entries[makedev(major, minor)];
  if (info.count != 1) {
    if (info.count != 0) --info.count;
    return true;
  }
  dsk_supp::ModuleChannel& channel = dsk_supp::GetModuleChannel();
  if (info.private_session) {
    if (info.fd < 0 || channel.Ioctl(info.fd, dsk_supp::SnapRequest::kRelease, nullptr) == -1) return false;
  } else {
    const int global = dsk_supp::GetGlobQltFD();
    if (global < 0 || device_locks_cpp::Send(global, dsk_supp::SnapRequest::kUnlockFast, major, minor) == -1) return false;
  }
  if (info.fd >= 0) channel.Close(info.fd);
  info.fd = -1;
  info.private_session = 0;
  info.kind = 0;
  info.count = 0;
  return true;
}

bool UnixVolID::lock_full() {
  const int global = dsk_supp::GetGlobQltFD();
  if (global < 0 || dsk_supp::is_swap(major, minor)) return false;
  device_locks_cpp::LockTable& table = device_locks_cpp::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  device_locks_cpp::QuilletLockInfo& info = table.entries[makedev(major, minor)];
  if (device_locks_cpp::Send(global, dsk_supp::SnapRequest::kLockFull, major, minor) == -1) return false;
  info.kind = 1;
  return true;
}

bool UnixVolID::unlock_full() {
  const int global = dsk_supp::GetGlobQltFD();
  if (global < 0) return false;
  device_locks_cpp::LockTable& table = device_locks_cpp::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  device_locks_cpp::QuilletLockInfo& info = table.entries[makedev(major, minor)];
  if (device_locks_cpp::Send(global, dsk_supp::SnapRequest::kUnlockFull, major, minor) == -1) return false;
  info.kind = 0;
  return true;
}

bool UnixVolID::get_is_mounted() {
  {
    device_locks_cpp::LockTable& table = device_locks_cpp::Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(makedev(major, minor));
    // Our own full lock: releasing it to ask would risk losing it.
    if (it != table.entries.end() && it->second.kind == 1) return false;
  }
  const bool wasLocked = unlock_full();
  const bool locked = lock_full();
  if (!wasLocked) unlock_full();
  return !locked;
}

bool UnixVolID::VolSetLock(int level) {
  if (level == GetCurrLock()) return true;
  ReleaseResources();
  bool done = false;
  if (flags2 & kPlaceholder) {
    done = dsk_supp::AcquireFileLock(major, minor, start, size);
  } else {
    done = level == 2 ? lock_full() : lock_fast();
  }
  if (!done) return false;
  SetCurrLock(level);
  return true;
}

void UnixVolID::VolUnlock(int level) {
  if (level == 0) {
    level = GetCurrLock();
    if (level == 0) return;
  }
  bool done = false;
  if (flags2 & kPlaceholder) {
    done = dsk_supp::ReleaseFileLock(major, minor, start, size);
  } else {
    done = level == 2 ? unlock_full() : unlock_fast();
  }
  if (!done) return;
  ReleaseResources();
  SetCurrLock(0);
}
