#pragma once

// Kernel version, mounted file systems, the running executable, and the two
// host-facing stubs (reboot request, debug log).

#include <list>
#include <string>

class o_file;

namespace LinuxEx {

struct KernelVersion {
  unsigned major;
  unsigned minor;
  unsigned patch;
};

// Reads "major.minor[.patch]" from the start of a release text; the rest
// ("-18-amd64", "+", ...) is ignored. False when major.minor is missing.
bool ParseKernelRelease(const char* release, KernelVersion& version);
// 1 for a release at or above 2.6, else 0 (also for an unreadable one).
int KernelVerForRelease(const char* release);
// KernelVerForRelease of the running kernel, computed once.
int GetKernelVer();

// Static name of a statfs f_type ("ext2", "vfat", "ntfs", "hugetlbfs", ...;
// at most 9 characters); "" for a number it does not know.
const char* MountedFSTypeToString(unsigned long magic);

}  // namespace LinuxEx

// One line of the mount table. Device and mount point are decoded (octal
// escapes undone, then UTF-8).
struct FileSystemInfo {
  std::basic_string<unsigned short> device;
  std::basic_string<unsigned short> mountPoint;
  std::string type;
};

// The mounted file systems of this process ("/proc/self/mounts", or the given
// table file). False when the table cannot be read; malformed lines are
// skipped.
bool MountedFSList(std::list<FileSystemInfo>& list, const char* mountsFile = nullptr);

namespace LinuxEx {
// Undoes the "\ooo" escapes of a mount table field.
std::string UnescapeMountField(const std::string& field);
}  // namespace LinuxEx

// Full path of the running executable; static storage, "" when unknown.
const char* DoGetExeFullPath();

namespace Common {

// This library runs inside the host's backup tool and never reboots the
// machine: the request is only recorded, and the operation layer answers
// "reboot required" so that the host decides.
void Reboot(bool force);
// True once Reboot was asked for.
bool RebootRequested();

// Named debug logs are not kept by this build: always null.
o_file* OpenDebugLog(const char* name);

}  // namespace Common
