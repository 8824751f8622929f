#pragma once

// Control requests of files. Each record begins with the request code.

#include "file/file.h"

// "GSEC": the disk sector under the current position.
constexpr unsigned long long kIoctlGetSector = IoctlCode("GSEC");
struct ioctl_get_sector : ioctl_argument {
  unsigned long long sector;  // out
  bool base;                  // out: true when counted from the start of the disk
};

// "UIOC": a raw device request on the file's descriptor.
constexpr unsigned long long kIoctlUnixIoctl = IoctlCode("UIOC");
struct ioctl_unix_ioctl : ioctl_argument {
  int request;
  void* argument;
  int result;  // out
  int error;   // out: errno when result is not 0
};

// "GUFL": the inode flags.
constexpr unsigned long long kIoctlGetUnixFlags = IoctlCode("GUFL");
struct ioctl_get_unix_flags : ioctl_argument {
  unsigned int flags;  // out
};

// "SUFL": sets the low 8 bits of the inode flags; the others keep their values.
constexpr unsigned long long kIoctlSetUnixFlags = IoctlCode("SUFL");
struct ioctl_set_unix_flags : ioctl_argument {
  unsigned int flags;
};

// "SFTM": sets the file's times (milliseconds since 1970-01-01 UTC).
constexpr unsigned long long kIoctlSetFileTimes = IoctlCode("SFTM");
struct ioctl_set_file_times : ioctl_argument {
  long long modification;
  long long creation;  // not used by the local file
  long long access;
};

// "WBHD": the file is synced once it is complete (an archive's volume): its
// writes from now on are put on their way to the disk as they are made, so
// that the sync at the end has little left to wait for, and the cache holds
// fewer pages dirty. A file that does not do so answers unsupported.
constexpr unsigned long long kIoctlWriteBehind = IoctlCode("WBHD");
struct ioctl_write_behind : ioctl_argument {};

// "GFID": which file the handle stands for, so a caller can tell whether the
// name it opened still names the same file.
constexpr unsigned long long kIoctlGetFileIdentity = IoctlCode("GFID");
struct ioctl_get_file_identity : ioctl_argument {
  unsigned long long device;  // out
  unsigned long long inode;   // out
};

// The device and inode of `file`; false, its error cleared, where its file
// system cannot tell.
inline bool FileIdentity(file_object* file, unsigned long long& device, unsigned long long& inode) {
  ioctl_get_file_identity request{};
  request.code = kIoctlGetFileIdentity;
  file->IOCTL(request);
  if (file->IsErrorPending()) {
    file->ClearError();
    return false;
  }
  device = request.device;
  inode = request.inode;
  return true;
}

// "GFST": the open file's own status, in the units of an iterator's
// (milliseconds since 1970-01-01 UTC): what a read through it saw, without
// a look-up of its name, which may by now stand for another file or none.
constexpr unsigned long long kIoctlGetFileStatus = IoctlCode("GFST");
struct ioctl_get_file_status : ioctl_argument {
  long long size = 0;          // out
  long long modification = 0;  // out
  long long change = 0;        // out: the status change time
  unsigned long long links = 0;  // out: 0 once every name of it is gone
  unsigned int owner = 0;        // out
  unsigned int group = 0;        // out
  unsigned int mode = 0;         // out: the permission bits (07777)
  unsigned long long inode = 0;  // out: 0 where its file system numbers none
  // out: the device number of the file's file system; 0 where there is
  // none (a file no local file system holds).
  unsigned long long device = 0;
  // out: the status change time holds no part of a second, as on a file
  // system whose times keep whole seconds (ext's 128-byte inodes, FAT).
  bool changeInWholeSeconds = false;
};

// "GBSZ": the block size of the file's file system, the unit a hole in it
// takes or frees.
constexpr unsigned long long kIoctlGetBlockSize = IoctlCode("GBSZ");
struct ioctl_get_block_size : ioctl_argument {
  unsigned long size;  // out
};

// "GFSK": whether the file's byte-range locks may stay in this kernel, never
// reaching the server's other clients (a FUSE file system's, which this
// kernel keeps itself unless the file system takes them).
constexpr unsigned long long kIoctlGetLocksStayLocal = IoctlCode("GFSK");
struct ioctl_get_locks_stay_local : ioctl_argument {
  bool local = false;  // out
};

// "NDAT": the file's first run of data at or after `from` as its file
// system maps it (SEEK_DATA, then SEEK_HOLE): `data` where it starts and
// `hole` where the hole after it starts (the file's end at the latest);
// `data` is -1 when only a hole lies between `from` and the end. The file's
// position is left wherever the look-up moved it: the caller seeks before it
// reads (keeping it cost two more calls per file of a backup). 0x4000E where
// the file cannot tell.
constexpr unsigned long long kIoctlNextData = IoctlCode("NDAT");
struct ioctl_next_data : ioctl_argument {
  long long from = 0;
  long long data = -1;  // out
  long long hole = -1;  // out
};
