#pragma once

// MountedDir: the directory class inside a Mountable's mount. A posix_dir on
// a path under the mount point that runs every file-system operation under a
// use of the mount (mounting on demand, never unmounted mid-operation), moves
// the mount's errors into itself, shows its path in the tree's terms
// (`treePrefix` in place of the mount point), leads ".." at the top of the
// mount back into the tree, and offers direct I/O ("NCDR") when the
// Mountable allows it. Its iterators and files hold a use for their life.
//
// Making a MountedDir, or opening a subdirectory, touches neither the mount
// nor the file system.

#include <memory>
#include <string>

#include "file/delegate.h"
#include "file/unix/mountable.h"
#include "file/unix/posix_dir.h"

// "NCDR": the directory's direct-I/O face, owned by the directory.
constexpr unsigned long long kIoctlNoCacheFace = IoctlCode("NCDR");
struct ioctl_nocache_face : ioctl_argument {
  nocache_dir* dir = nullptr;  // out
};
static_assert(kIoctlNoCacheFace == 0x5244434Eull);
static_assert(sizeof(ioctl_nocache_face) == 16);

// A file opened inside a mount; holds a use until it is destroyed, after
// the file itself is closed.
class MountedFile : public MountedObject, public rio_file_delegate {
 public:
  MountedFile(std::unique_ptr<rio_file> file, Mountable* mountable)
      : MountedObject(mountable, true), rio_file_delegate(file.release()) {}
  ~MountedFile() override;
};

class MountedDir : public MountedObject, public posix_dir, public nocache_dir {
 public:
  class iterator;
  class self_iterator;

  // `treePrefix`: the name of the top of the mount in the tree ("sdz1:").
  MountedDir(const std::string& path, Mountable* mountable, file_type driveType, std::string treePrefix);
  ~MountedDir() override;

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

  // The path with the mount point replaced by the tree prefix, ending in "/".
  const unsigned short* FullPath() override;
  file_type DriveType() override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  // At the top of the mount: the Mountable's own entry, without mounting.
  i_dir::iterator* GetSelfIterator() override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  rio_dir* OpenSpecialDir(file_type kind) override;
  dir_compare CompareDir(i_dir* other) override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void EnableNotification(i_dir::notification* sink) override;
  // "BKUP", "RSTR", "STME", "GSYP" under a use; "NCDR"; anything else goes
  // to the Mountable ("DMNT", "GFST").
  void IOCTL(ioctl_argument& request) override;

  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void Remove(const unsigned short* name) override;
  // Names that begin with the tree prefix are taken as tree paths.
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  // These run under a use too, so that they never land on the bare
  // mount-point directory while the thing is unmounted.
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, unsigned int flags) override;

  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) override;
  unsigned int GetSectorSize() override;

  // The native path of the entry an iterator stands on (a container
  // iterator's name, or a local iterator's native name).
  void GetSelfPath(std::string& out, i_dir::iterator* entry);

  const std::string& TreePrefix() const noexcept { return m_treePrefix; }

 private:
  class Use;
  bool AtMountTop();
  MountedDir* Sibling(const std::string& path);
  rio_file* Wrap(file_object* file);
  i_dir::iterator* FinishIterator(i_dir::iterator* it);
  Common::WString MountedPath(const unsigned short* name);

  file_type m_driveType;
  std::string m_treePrefix;
  std::unique_ptr<unsigned short[]> m_treePath;
};

class MountedDir::iterator : public MountedObject, public posix_dir::iterator {
 public:
  iterator(const std::string& path, DIR* stream, Mountable* mountable)
      : MountedObject(mountable, true), posix_dir::iterator(path, stream) {}
  ~iterator() override;
  bool HasSubdirectories() override;
};

class MountedDir::self_iterator : public MountedObject, public posix_dir::self_iterator {
 public:
  self_iterator(const std::string& path, Mountable* mountable)
      : MountedObject(mountable, true), posix_dir::self_iterator(path) {}
  ~self_iterator() override;
};
