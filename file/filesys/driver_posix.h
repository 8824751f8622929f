#pragma once

// FileSystemDriverPosix: the base of the drivers for volumes with POSIX
// naming (ext2/3/4, HFS+). It adds no fields. It shows a mounted volume as
// a tree of "/" paths: GetRootDir and OpenDir(path) hand out DirReference
// handles, which name a directory by its absolute path inside the volume
// and resolve it to the driver's directory object at every call. A handle
// holds no directory object and never throws: failures land in its error
// slot.

#include "file/filesys/driver.h"

class FileSystemDriverPosix : public FileSystemDriver {
 public:
  class DirReference;

  FileSystemDriverPosix(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                        unsigned int cacheId);
  ~FileSystemDriverPosix() override;

  // A handle on "/", owned by the caller.
  rio_dir* GetRootDir() override;
  // A handle on `path` taken as it stands (absolute, "/a/b"); the directory
  // need not exist.
  rio_dir* OpenDir(const unsigned short* path) override;
  using FileSystemDriver::OpenDir;
};

// True for one name that is neither "." nor ".." and holds no "/".
template <class Char>
bool IsPlainPosixFileName(const Char* name) {
  if (name == nullptr || *name == 0) return false;
  if (name[0] == Char('.') && (name[1] == 0 || (name[1] == Char('.') && name[2] == 0))) return false;
  for (const Char* p = name; *p; ++p)
    if (*p == Char('/')) return false;
  return true;
}

class FileSystemDriverPosix::DirReference : public rio_dir, public nocache_dir {
 public:
  // Takes one reference on the driver for the handle's life. Any driver
  // with "/" paths may be shown this way; `path` has the form "/" or "/a/b".
  DirReference(FileSystemDriver* driver, ustring path);
  ~DirReference() override;

  ri_file* OpenI(const unsigned short* name, bool shareWrite) override;
  ri_file* OpenI(iterator* entry, bool shareWrite) override;
  ri_file* OpenI(const file_identifier* id, bool shareWrite) override;
  ro_file* OpenO(const unsigned short* name, bool shareWrite) override;
  ro_file* OpenO(iterator* entry, bool shareWrite) override;
  ro_file* OpenO(const file_identifier* id, bool shareWrite) override;
  rio_file* OpenIO(const unsigned short* name, bool shareWrite) override;
  rio_file* OpenIO(iterator* entry, bool shareWrite) override;
  rio_file* OpenIO(const file_identifier* id, bool shareWrite) override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;

  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;

  // "/" for the root, else the path with a final "/".
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  // "STME", "SRSQ", "NCDR", "BKUP", "RSTR"; anything else goes to the
  // driver.
  void IOCTL(ioctl_argument& request) override;

  rio_file* Create(const unsigned short* name, bool shareWrite, const file_access_internals* access) override;
  // Modes 0 to 2 (3 is unsupported); `name` is one plain name.
  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shareWrite) override;
  unsigned int GetSectorSize() override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;

  FileSystemDriver* Driver() const noexcept { return m_driver; }
  const ustring& Path() const noexcept { return m_path; }

 private:
  struct Target {
    ustring parent;
    ustring leaf;
  };
  ustring Join(const unsigned short* name) const;
  static Target Split(const ustring& path);
  // join then split; throws `code` for an empty name.
  Target Resolve(const unsigned short* name, unsigned int code) const;
  FileSystemDriver::FileReference* Open(const unsigned short* name, bool write, bool shareWrite);
  FileSystemDriver::FileReference* Open(iterator* entry, bool write, bool shareWrite);
  FileSystemDriver::FileReference* Open(const file_identifier* id, bool write, bool shareWrite);
  void Control(ioctl_argument& request);

  FileSystemDriver* m_driver;
  const ustring m_path;
  ustring m_fullPath;
};
