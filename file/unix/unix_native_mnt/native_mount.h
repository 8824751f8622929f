#pragma once

// Volumes mounted by the kernel under private temporary directories and
// browsed through POSIX directories that keep the mount alive: one handler
// per device path and mode, shared while anything opened in it lives, and
// unmounted with its directory removed when the last object goes.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/sync.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/delegate.h"
#include "file/filesys/counted_link.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/unix/posix_dir.h"
#include "resizer/parameters.h"

class UnixNativeMount::MountHandler : public FileSystemMountHandler {
 public:
  ~MountHandler() override;
  // The native mount of an engine disk range served as a block device
  // (imgbd_mountable.h), with reference count 0; the handler's flags decide
  // what becomes of `disk` at its end. Throws Common::Error.
  static MountHandler* Create(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                              unsigned long long sectorCount);
  virtual const char* GetMountPoint() const = 0;
  virtual const unsigned short* GetVolumeLabel() const = 0;
  virtual fs_type GetFSType() const = 0;
  // The framework's Release for a handler it registered; the native
  // registry's otherwise.
  virtual void Release() = 0;
};

namespace UnixNativeMountDetail {

// One block device that is detected, mounted and unmounted. Errors are
// thrown as Common::Error.
class BlkdevMountable {
 public:
  BlkdevMountable() = default;
  explicit BlkdevMountable(const std::string& device, bool write = false) : m_device(device), m_write(write) {}
  virtual ~BlkdevMountable();

  void SetDevice(const std::string& device);
  void DetectParams() const;
  fs_type GetFSType() const;
  const unsigned short* GetVolumeLabel() const;
  void Mount(const std::string& mountPoint);
  void UnMount();
  bool Mounted() const { return m_mounted; }
  bool Writable() const { return m_write; }

 private:
  std::string m_device;
  std::string m_mountPoint;
  mutable PartitionParameters m_params;
  mutable bool m_detected = false;
  bool m_mounted = false;
  bool m_write = false;
};

// A sector disk over a block device node.
class DiskFromUnixBlkdev : public Fdisk::SimpleDisk {
 public:
  // Throws 0x40007 when the node cannot be opened or is no usable block
  // device.
  DiskFromUnixBlkdev(const std::string& path, bool readOnly);
  ~DiskFromUnixBlkdev() override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;

 private:
  int m_fd = -1;
  bool m_readOnly;
};

class MountHandlerImpl : public UnixNativeMount::MountHandler {
 public:
  class TempDir {
   public:
    TempDir();  // throws when the directory cannot be made
    ~TempDir();
    const std::string& Path() const { return m_path; }

   private:
    std::string m_path;
  };

  // Takes over `mountable`; mounts it on a new temporary directory. Throws
  // (leaving nothing behind) when that fails.
  MountHandlerImpl(std::unique_ptr<BlkdevMountable> mountable, Fdisk::SimpleDisk* disk);
  ~MountHandlerImpl() override;

  rio_dir* GetRootDir() override;
  rio_dir* OpenDir(const unsigned short* path) override;
  const char* GetMountPoint() const override { return m_tempDir.Path().c_str(); }
  const unsigned short* GetVolumeLabel() const override { return m_mountable->GetVolumeLabel(); }
  fs_type GetFSType() const override { return m_mountable->GetFSType(); }
  void Release() override;
  bool Writable() const { return m_mountable->Writable(); }

 private:
  Fdisk::SimpleDisk* m_disk;
  TempDir m_tempDir;
  std::unique_ptr<BlkdevMountable> m_mountable;
};

// The registry of device mounts, by device path and mode, under its
// recursive lock.
Common::StaticMutex& NativeMountLock();
std::map<std::pair<std::string, bool>, UnixNativeMount::MountHandler*>& NativeMounts();
// The number of device mounts alive (tests).
std::size_t RegisteredMounts();

}  // namespace UnixNativeMountDetail

class UnixNativeMount::file_object_ref : public virtual file_object {
 public:
  explicit file_object_ref(CountedLink<UnixNativeMount::MountHandler> link) : handler(std::move(link)) {}
  ~file_object_ref() override;
  CountedLink<UnixNativeMount::MountHandler> handler;
};

class UnixNativeMount::MountedDir : public UnixNativeMount::file_object_ref, public posix_dir {
 public:
  class MountedDirRootIter;

  MountedDir(const std::string& path, CountedLink<UnixNativeMount::MountHandler> link);
  ~MountedDir() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenSpecialDir(file_type kind) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  using posix_dir::GetIterator;
  i_dir::iterator* GetSelfIterator() override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  void IOCTL(ioctl_argument& request) override;

  // Every file opened here holds the mount; names that begin with a
  // separator are taken from the top of the mount.
  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;

  // `path` when it lies inside the mount, else the mount point.
  std::string FixPath(const std::string& path) const;
  // A name beginning with a separator taken from the mount point.
  Common::WString GetMountedPath(const unsigned short* name) const;

 private:
  rio_dir* MakeDir(const std::string& path);
  rio_file* Wrap(file_object* file);
  // The name translated and clamped into the mount, as a name this
  // directory opens (absolute within the host); false with the error set.
  bool InsideName(const unsigned short* name, Common::WString& out);
};

class UnixNativeMount::MountedDir::MountedDirRootIter : public posix_dir::self_iterator {
 public:
  explicit MountedDirRootIter(const char* path) : posix_dir::self_iterator(path) {}
  ~MountedDirRootIter() override;
  void Next() override;
  file_type FileType() override;
};

class UnixNativeMount::MountedFile : public UnixNativeMount::file_object_ref, public rio_file_delegate {
 public:
  MountedFile(rio_file* file, CountedLink<UnixNativeMount::MountHandler> link)
      : UnixNativeMount::file_object_ref(std::move(link)), rio_file_delegate(file) {}
  ~MountedFile() override;
};
