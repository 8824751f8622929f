#pragma once

// FileSystemDriverWindows: the base of the drivers for volumes with Windows
// naming (FAT, NTFS). It adds no fields. The directory tree over it (a
// mounted volume as one Windows drive, "C:\") is not built yet: until it is,
// GetRootDir and OpenDir(path) answer null, and callers reach the volume's
// directories through GetDirectoryObject(path) and the wrappers.

#include "file/filesys/driver.h"

class FileSystemDriverWindows : public FileSystemDriver {
 public:
  FileSystemDriverWindows(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                          unsigned int cacheId);
  ~FileSystemDriverWindows() override;

  rio_dir* GetRootDir() override;
  rio_dir* OpenDir(const unsigned short* path) override;
  using FileSystemDriver::OpenDir;
};
