#pragma once

// Helpers over the file and directory interfaces that several subsystems
// share, and the low-level helpers of the local directory.

#include <string>

#include "file/file.h"

class backup_callback;

// Makes the directory `dir` stands for exist, creating missing parents. The
// outcome is in `dir`'s error slot.
void CreateDirRecursive(rio_dir* dir);
// Removes everything below `dir`, and `dir` itself unless `keep_root`.
// Single failures are skipped; what cannot be removed stays.
void RemoveDirRecursive(rio_dir* dir, bool keep_root);

// Copies the remaining data of `from` to `to`; `copied` counts the bytes
// written. Returns the first error of either file (taken out of it); a short
// write is 0x40004.
[[nodiscard]] Common::Error SimpleCopyFile(i_file* from, o_file* to, long long& copied);
[[nodiscard]] Common::Error SimpleCopyFile(i_file* from, o_file* to);

// The inode flags of the entry `name` (through the "GUFL" and "SUFL" requests).
[[nodiscard]] Common::Error GetExt2Flags(rio_dir* dir, const unsigned short* name,
                                         unsigned int& flags);
[[nodiscard]] Common::Error SetExt2Flags(rio_dir* dir, const unsigned short* name,
                                         unsigned int flags);

// Gives the entry `name` of `dir` the inode flags a restore recorded
// ("SEFL", file/dir_ioctl.h; 0 does nothing). A refusal leaves the entry as
// it is and is a warning that names it `shown` (null: `name`) and the
// refused bits: put to the callback's OnError (kFlagsWriting) when there
// is one, else a warning event.
void RestoreEntryFlags(ro_dir* dir, const unsigned short* name, const unsigned short* shown, unsigned int flags,
                       backup_callback* callback);

// Sets the access and modification times (milliseconds) of a symbolic link
// itself. 0, or -1 with errno.
int _lutimes(const char* path, long long access, long long modification);
// Linux keeps no mode on symbolic links: always -1 with EOPNOTSUPP, which the
// callers report as 0x4000E.
int _lchmod(const char* path, unsigned int mode);

// A directory descriptor and a path relative to it, for the descriptor-
// relative calls on paths longer than one system call takes. descriptor is
// AT_FDCWD (-100) when the path fits as it is, -1 on failure (errno of the
// failing openat or fstat). Close it with CloseLongPath.
struct LongPath {
  int descriptor;
  std::string rest;
};
LongPath RepresentLongPath(const char* path);
void CloseLongPath(LongPath& path);
