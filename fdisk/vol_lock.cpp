#include "fdisk/vol_lock.h"

#include <vector>

#include "fdisk/callbacks.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"

namespace vol_lock_cpp { namespace {

bool g_ignoreAllDiskLockErrors = false;

// Whether the disk's current tree holds a really locked volume that passes
// the test.
template <typename Test>
bool HasRealLock(stddisk* disk, Test test) {
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    if (it.Do()) break;
    holder* h = it.GetHolderPtr();
    if (h && h->GetVolHandler() && IsRealLock(h->GetVolHandler()) && test(h)) return true;
  } while (it.While(nullptr, nullptr));
  return false;
}

} }  // namespace vol_lock_cpp

bool GetIgnoreAllDiskLockErrors() { return vol_lock_cpp::g_ignoreAllDiskLockErrors; }
void SetIgnoreAllDiskLockErrors(bool value) { vol_lock_cpp::g_ignoreAllDiskLockErrors = value; }

bool SmartDiskLock(stddisk* disk, unsigned int flags) {
  if (!disk) return true;
  for (;;) {
    bool mustFree = false;
    const unsigned short* owner = CallGetLockOwnerCallBack(mustFree);
    Common::Error error = disk->AutoLock(owner, mustFree);
    if (error.IsSuccess() || (flags & kVolLockChange) || vol_lock_cpp::g_ignoreAllDiskLockErrors) {
      if (mustFree) delete[] owner;
      return true;
    }
    const fdisk_error_callback_reply reply = CallDiskLockErrorCallBack(disk->GetDiskId(), owner, error);
    if (mustFree) delete[] owner;
    switch (reply) {
      case fdisk_reply_abort:
        return false;
      case fdisk_reply_ignore:
        return true;
      case fdisk_reply_ignore_all:
        vol_lock_cpp::g_ignoreAllDiskLockErrors = true;
        return true;
      default:
        break;  // every other reply tries again
    }
  }
}

void SmartDisksUnlock(stddisk* disk) {
  stddisk* boot = GetBiosBootDisk(disk);
  if (boot) {
    bool needed = false;
    if (da_computer* computer = boot->GetComputer()) {
      for (stddisk* d = computer->GetDisks().GetFirst(); d && !needed; d = d->GetNext()) {
        if (!d->HasBiosNumber()) continue;
        needed = vol_lock_cpp::HasRealLock(d, [&](const holder* h) { return h->IsPartition() || d == boot; });
      }
    }
    if (!needed) boot->AutoUnlock();
  }
  if (disk && disk != boot) {
    if (!vol_lock_cpp::HasRealLock(disk, [](const holder*) { return true; })) disk->AutoUnlock();
  }
}

bool holder::VolLock(unsigned int flags, bool quiet) {
  vol_handler* handler = GetVolHandler();
  if (!handler) return true;
  stddisk* disk = GetDisk();
  stddisk* boot = GetBiosBootDisk(disk);
  if (boot == disk) boot = nullptr;
  if (IsRealLock(flags)) {
    if (!SmartDiskLock(boot, flags) || !SmartDiskLock(disk, flags)) {
      SmartDisksUnlock(disk);
      return false;
    }
  }
  if (std::shared_ptr<user_holder_data> data = GetUserData()) {
    if (flags != 0 && handler->GetLockFlags() == 0) data->BeforeLock();
  }
  const Common::Error error = handler->SmartLock(flags, GetId(), quiet);
  SmartDisksUnlock(disk);
  return error.IsSuccess();
}

void holder::VolUnlock(unsigned int flags) {
  vol_handler* handler = GetVolHandler();
  if (!handler) return;
  const unsigned int old = handler->GetLockFlags();
  (void)handler->SmartUnlock(flags);
  if (std::shared_ptr<user_holder_data> data = GetUserData()) {
    if (old != 0 && handler->GetLockFlags() == 0) data->AfterUnlock();
  }
  SmartDisksUnlock(GetDisk());
}
