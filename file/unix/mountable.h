#pragma once

// Mountable: something in the Unix tree that has to be mounted before its
// files can be reached (a removable device, a network share). It mounts on
// the first use, counts who uses the mount, caches the file system's sizes
// and type name, and once nobody uses the mount any more a thread of its own
// unmounts it at the next whole second. Subclasses say how to mount.
//
// MountedObject is the base of everything that lives inside a mount: it
// counts the object on its Mountable and may hold one use for its whole life,
// so that an open file or listing keeps the mount up.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/thread.h"
#include "file/file.h"

// "DMNT": unmount now (lazily detached, so open files keep working).
constexpr unsigned long long kIoctlMountDismount = IoctlCode("DMNT");
// "GFST": the upper-case type name of the mounted file system, widened to
// UTF-16 with its zero; empty before the first use.
constexpr unsigned long long kIoctlMountFsType = IoctlCode("GFST");
struct ioctl_fs_type_name : ioctl_argument {
  unsigned short name[16];  // out
};
static_assert(kIoctlMountDismount == 0x544E4D44ull);
static_assert(kIoctlMountFsType == 0x54534647ull);
static_assert(sizeof(ioctl_fs_type_name) == 40);

class Mountable : public virtual file_object {
 public:
  // With `makeMountPoint` a private directory "/tmp/mnt_XXXXXX" becomes the
  // mount point; otherwise the subclass sets it before the first use.
  explicit Mountable(bool makeMountPoint);
  ~Mountable() override;
  Mountable(const Mountable&) = delete;
  Mountable& operator=(const Mountable&) = delete;

  // Mounts on the mount point; true on success, else an error may be stored.
  virtual bool Mount() = 0;
  // Detaches the mount lazily; nothing mounted there counts as success.
  virtual bool UnMount();
  // Unmounts what the operating system mounted of the thing itself.
  virtual bool UnMountOS();
  // True when the medium was changed since it was mounted.
  virtual bool MediaChanged();
  // Called when the last MountedObject goes.
  virtual void OnZeroObj();
  // The sizes of the last use; three zeros when the thing cannot be mounted.
  virtual void GetDriveSize(long long& total, long long& free, long long& available);
  // "DMNT", "GFST"; anything else answers 0x4000E.
  void IOCTL(ioctl_argument& request) override;
  virtual const std::string& GetMountPoint() const;
  // The tree directory that shows this thing ("..", at the top of the mount).
  virtual rio_dir* GetParentDir() = 0;
  // An iterator on this thing's own entry in its parent.
  virtual i_dir::iterator* GetSelfIterator() = 0;
  // True when directories inside the mount offer direct I/O ("NCDR").
  virtual bool UseDirectOpen();

  // Takes a use, mounting first when needed. False: no use was taken, the
  // reason is in the error slot.
  bool IncUseCount();
  // Gives a use back; the last one starts the delayed unmount.
  void DecUseCount();
  long long IncObjCount();
  // The drop to zero and OnZeroObj run under ZeroObjectLock().
  void DecObjCount();
  // Held by whoever decides, from a count of zero, to destroy a Mountable
  // that objects may still be leaving: with it, no object is between its
  // last decrement and OnZeroObj.
  static std::mutex& ZeroObjectLock();
  // Stops the unmount thread, unmounts and removes the mount point. A
  // subclass that overrides UnMount calls it first in its own destructor.
  // Harmless to repeat.
  void Cleanup();
  // Cleanup without removing the mount point.
  void StopAndUnmount();

  long long UseCount() const noexcept { return m_useCount.load(); }
  long long ObjectCount() const noexcept { return m_objectCount.load(); }
  bool IsMounted();

 protected:
  void GenMPoint();
  // Wakes the unmount thread without asking it to stop, as a spurious
  // wake-up would: it must wait on.
  void NudgeUnmountThread();
  std::string m_mountPoint;

 private:
  bool MyMount();  // `m_lock` held
  static unsigned int UmountThread(void* self);

  std::unique_ptr<Common::Thread> m_unmountThread;
  bool m_threadFinished = false;
  bool m_stopThread = false;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::string m_fsTypeName;
  bool m_mounted = false;
  long long m_totalBytes = 0;
  long long m_freeBytes = 0;
  long long m_availableBytes = 0;
  std::atomic<long long> m_useCount{0};
  std::atomic<long long> m_objectCount{0};
};

class MountedObject : public virtual file_object {
 public:
  // With `holdUse` the object holds a use for its life, when one can be had.
  MountedObject(Mountable* mountable, bool holdUse);
  ~MountedObject() override;

  Mountable* GetMountable() const noexcept { return m_mountable; }
  bool HoldsUse() const noexcept { return m_holdsUse; }

 protected:
  Mountable* m_mountable;

 private:
  bool m_holdsUse;
};
