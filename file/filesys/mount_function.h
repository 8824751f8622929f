#pragma once

// The mount function: turns a partition of the disk model into the root
// directory of its mounted file system. Callers reach it through the
// process-wide default; the file-system drivers install theirs there. Until
// they do, the default mounts nothing.

#include "file/fwd.h"

class MountFileSystemFunction {
 public:
  MountFileSystemFunction() = default;
  MountFileSystemFunction(const MountFileSystemFunction&) = delete;
  MountFileSystemFunction& operator=(const MountFileSystemFunction&) = delete;
  virtual ~MountFileSystemFunction();

  // The root directory of the partition with this id, owned by the caller
  // (destroying it releases the mount), or null when it cannot be mounted.
  // Mode 0: the operating system's mount point when the system has the
  // volume mounted, otherwise the root of one of the program's own drivers.
  virtual rio_dir* Mount(unsigned int partitionId, unsigned int mode) = 0;

  // The process-wide default; never null.
  static MountFileSystemFunction& Default();
  // Makes `function` the default (null: the built-in one, which answers null
  // for every partition) and answers the one in force before. The caller
  // keeps ownership and keeps it alive while it is installed.
  static MountFileSystemFunction* SetDefault(MountFileSystemFunction* function);
};
