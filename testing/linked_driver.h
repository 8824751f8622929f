#pragma once

// Whether a file-system driver's probe is installed, for the tests that mount
// through MountFATFileSystem or MountAnyFileSystem. A driver fills its slot
// from a static object of its own, and a test executable links the static
// libraries as usual: the driver's object comes in only when the test refers
// to one of its symbols. Comparing the driver's address with null is no such
// reference once the compiler optimises (a function's address is never null,
// so the comparison folds away and the driver is left out). Comparing it with
// the slot's content is one, and it also tells a missing probe from a mount
// that failed. NtfsProbe puts the NTFS driver in its slot for a scope: the
// library leaves that slot empty at load.

#include <gtest/gtest.h>

#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"

namespace Testing {

inline ::testing::AssertionResult ProbeInstalled(FileSystemProbes::Probe slot, MountImplementation driver) {
  if (FileSystemProbes::GetProbe(slot) == driver) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "probe slot " << static_cast<unsigned int>(slot)
                                       << " does not hold the driver: its object is not linked in";
}

struct NtfsProbe {
  NtfsProbe() : before(FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation)) {}
  ~NtfsProbe() { FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, before); }
  NtfsProbe(const NtfsProbe&) = delete;
  NtfsProbe& operator=(const NtfsProbe&) = delete;
  MountImplementation before;
};

}  // namespace Testing
