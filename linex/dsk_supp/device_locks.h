#pragma once

// Lock files of devices that lie inside a parent disk (placeholders): one
// per major, minor, start and size under "/var/lock/subsys", held through
// LinuxEx::lnlockhelper.

#include <string>

namespace dsk_supp {

std::string GenerateFileName(unsigned int major, unsigned int minor, unsigned long long start,
                             unsigned long long size);
// False when this process holds the name already or the lock file cannot be
// made; a failed attempt leaves nothing behind.
bool AcquireFileLock(unsigned int major, unsigned int minor, unsigned long long start,
                     unsigned long long size);
bool ReleaseFileLock(unsigned int major, unsigned int minor, unsigned long long start,
                     unsigned long long size);

}  // namespace dsk_supp
