#include "file/unix/mountable.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/drive_space.h"
#include "linex/lockfile.h"
#include "linex/system.h"

Mountable::Mountable(bool makeMountPoint) {
  if (makeMountPoint) GenMPoint();
}

Mountable::~Mountable() { Cleanup(); }

void Mountable::GenMPoint() {
  std::string path;
  if (LinuxEx::MakeTempFolder("/tmp/mnt_XXXXXX", path)) m_mountPoint = path;
}

bool Mountable::UnMount() {
  if (umount2(m_mountPoint.c_str(), MNT_DETACH) == 0) return true;
  return errno == ENOENT || errno == EINVAL;
}

bool Mountable::UnMountOS() { return false; }
bool Mountable::MediaChanged() { return false; }
void Mountable::OnZeroObj() {}
bool Mountable::UseDirectOpen() { return false; }
const std::string& Mountable::GetMountPoint() const { return m_mountPoint; }

bool Mountable::IsMounted() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_mounted;
}

bool Mountable::MyMount() {
  if (m_mounted) {
    if (!MediaChanged()) return true;
    m_mounted = !UnMount();
    // The old medium is still mounted: the caller fails without an error.
    if (m_mounted) return false;
  }
  m_mounted = Mount();
  if (m_mounted) return true;
  if (!IsErrorPending())
    SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
  return false;
}

bool Mountable::IncUseCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!MyMount()) return false;
  m_useCount.fetch_add(1);
  struct statfs64 info {};
  if (m_mounted && statfs64(m_mountPoint.c_str(), &info) == 0) {
    const posix_space::DriveSpace space = posix_space::SpaceOf(info);
    m_totalBytes = space.total;
    m_freeBytes = space.free;
    m_availableBytes = space.available;
    if (m_fsTypeName.empty()) {
      std::string name = LinuxEx::MountedFSTypeToString(static_cast<unsigned long>(info.f_type));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      m_fsTypeName = name;
    }
  } else {
    m_totalBytes = m_freeBytes = m_availableBytes = 0;
  }
  return true;
}

void Mountable::DecUseCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  const long long left = m_useCount.fetch_sub(1) - 1;
  if (m_threadFinished && m_unmountThread) {
    m_unmountThread->Wait();
    m_unmountThread.reset();
    m_threadFinished = false;
  }
  // The new thread first takes m_lock, so it starts its wait only after
  // this call has recorded it.
  if (left == 0 && m_mounted && !m_unmountThread)
    m_unmountThread = std::make_unique<Common::Thread>(&Mountable::UmountThread, this);
}

unsigned int Mountable::UmountThread(void* argument) {
  auto* self = static_cast<Mountable*>(argument);
  std::unique_lock<std::mutex> lock(self->m_lock);
  for (;;) {
    // A whole second from now on a clock no one sets: a use given back
    // late in a wall-clock second keeps the volume mounted as long as one
    // given back early.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // Only the stop flag ends the wait early: a spurious wake-up waits on.
    while (!self->m_stopThread && Clock::now() < deadline) self->m_wake.wait_until(lock, deadline);
    if (self->m_stopThread) break;
    if (self->m_useCount.load() != 0) continue;
    if (!self->UnMount()) continue;  // retried each second while unused
    self->m_mounted = false;
    break;
  }
  self->m_threadFinished = true;
  return 0;
}

void Mountable::NudgeUnmountThread() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_wake.notify_all();
}

long long Mountable::IncObjCount() { return m_objectCount.fetch_add(1) + 1; }

std::mutex& Mountable::ZeroObjectLock() {
  static std::mutex lock;
  return lock;
}

void Mountable::DecObjCount() {
  // OnZeroObj may destroy this object; the lock is no member of it.
  std::lock_guard<std::mutex> guard(ZeroObjectLock());
  if (m_objectCount.fetch_sub(1) == 1) OnZeroObj();
}

void Mountable::Cleanup() {
  StopAndUnmount();
  if (!m_mountPoint.empty()) rmdir(m_mountPoint.c_str());
}

void Mountable::StopAndUnmount() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_unmountThread) {
    m_stopThread = true;
    m_wake.notify_all();
    lock.unlock();
    m_unmountThread->Wait();
    lock.lock();
    m_unmountThread.reset();
    m_threadFinished = false;
    m_stopThread = false;
  }
  if (m_mounted) {
    m_mounted = false;
    UnMount();
  }
}

void Mountable::GetDriveSize(long long& total, long long& free, long long& available) {
  if (!IncUseCount()) {
    total = free = available = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    total = m_totalBytes;
    free = m_freeBytes;
    available = m_availableBytes;
  }
  DecUseCount();
}

void Mountable::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlMountDismount) {
    std::lock_guard<std::mutex> guard(m_lock);
    UnMountOS();
    if (UnMount()) {
      m_mounted = false;
      ClearError();
    } else {
      SetError(Common::Error(COMMON_LOCATION, File::kDeviceBusy, TEXT_FILE_DEVICE_BUSY));
    }
    return;
  }
  if (request.code == kIoctlMountFsType) {
    auto& out = static_cast<ioctl_fs_type_name&>(request);
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t i = 0;
    for (; i < m_fsTypeName.size() && i + 1 < sizeof out.name / sizeof out.name[0]; ++i)
      out.name[i] = static_cast<unsigned char>(m_fsTypeName[i]);
    out.name[i] = 0;
    return;
  }
  SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

MountedObject::MountedObject(Mountable* mountable, bool holdUse)
    : m_mountable(mountable), m_holdsUse(holdUse && mountable->IncUseCount()) {
  m_mountable->IncObjCount();
}

MountedObject::~MountedObject() {
  if (m_holdsUse) m_mountable->DecUseCount();
  m_mountable->DecObjCount();
}
