#include "file/filesys/driver_windows.h"

FileSystemDriverWindows::FileSystemDriverWindows(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                 unsigned long long sectorCount, unsigned int cacheId)
    : FileSystemDriver(disk, firstSector, sectorCount, cacheId) {}

FileSystemDriverWindows::~FileSystemDriverWindows() = default;

rio_dir* FileSystemDriverWindows::GetRootDir() { return nullptr; }

rio_dir* FileSystemDriverWindows::OpenDir(const unsigned short*) { return nullptr; }
