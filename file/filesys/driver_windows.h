#pragma once

// FileSystemDriverWindows: the base of the drivers for volumes with Windows
// naming (FAT, NTFS). It adds no fields. It shows a mounted volume as one
// Windows drive, "C:\": GetRootDir and OpenDir(path) hand out DirReference
// handles, which name a directory by its normalised Windows path and turn
// it into the driver's "/" path at every call. A handle holds no directory
// object and never throws: failures land in its error slot.

#include "file/filesys/driver.h"
#include "file/windows/windows_dir.h"

class FileSystemDriverWindows : public FileSystemDriver {
 public:
  class DirReference;

  FileSystemDriverWindows(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                          unsigned int cacheId);
  ~FileSystemDriverWindows() override;

  // A handle on "C:\", owned by the caller.
  rio_dir* GetRootDir() override;
  // A handle on the normalised `path` (seen from "C:\"); null when the path
  // is one Windows would refuse. The directory need not exist.
  rio_dir* OpenDir(const unsigned short* path) override;
  using FileSystemDriver::OpenDir;

  // C:\a\b\ becomes /a/b, and the root "C:\" becomes "/".
  static void ConvertPath(ustring& path);
  // The directory object of a normalised path on drive C (operation mutex
  // held; no reference for the caller). Any other path throws 0x40007.
  DirectoryObject* GetDirectoryByPath(const ustring& path);
};

class FileSystemDriverWindows::DirReference : public windows_dir, public nocache_dir {
 public:
  // Takes one reference on the driver for the handle's life.
  DirReference(FileSystemDriverWindows* driver, ustring path);
  ~DirReference() override;

  // `windows_dir::GetPath` of `path` against "C:\", without named streams.
  static bool NormalizePath(ustring& out, const unsigned short* path);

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
  using windows_dir::OpenDir;

  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;

  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // "MKFF" (root only), "SSFN", "SRSQ", "NCDR", "BKUP", "RSTR"; anything
  // else goes to the driver.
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
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;

  FileSystemDriverWindows* Driver() const noexcept { return m_driver; }

 private:
  struct Target {
    ustring parent;  // normalised, with its final "\"
    ustring leaf;
  };
  // The name joined to this directory and cut into parent and leaf; throws
  // `code` for a name that does not resolve.
  Target Resolve(const unsigned short* name, unsigned int code) const;
  // A plain name normalised to its leaf; throws `code` otherwise.
  ustring PlainLeaf(const unsigned short* name, unsigned int code) const;
  // A name as a driver path on drive C; throws `code` otherwise.
  ustring DriverPath(const unsigned short* name, unsigned int code, bool notRoot) const;
  DirectoryObject* Self();
  bool IsRoot() const;
  FileSystemDriver::FileReference* Open(const unsigned short* name, bool write, bool shareWrite);
  FileSystemDriver::FileReference* Open(iterator* entry, bool write, bool shareWrite);
  FileSystemDriver::FileReference* Open(const file_identifier* id, bool write, bool shareWrite);
  void Control(ioctl_argument& request);

  FileSystemDriverWindows* m_driver;
};
