#pragma once

// Helpers over the file and directory interfaces that several subsystems
// share, and the low-level helpers of the local directory.

#include <time.h>

#include <string>

#include "file/file.h"

struct stat;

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

// The one codec between the times of the file interfaces (signed
// milliseconds since 1970-01-01 UTC) and the system's: whole seconds rounded
// down and the fraction after them, which the system wants non-negative, so
// that a time before 1970 keeps its fraction. A time past what milliseconds
// hold is the nearest one they hold.
long long MillisecondsFromTimespec(const struct timespec& time) noexcept;
struct timespec TimespecFromMilliseconds(long long milliseconds) noexcept;

// The one answer of the local directories and files to a set-times request
// ("STME", "SFTM"): the access and modification times as utimensat(2) and
// futimens(2) take them, the access time first. An access time of 0 keeps
// the entry's own: no archive stores one, and the callers without one send
// 0 (a folder's times, a folder that stood before a restore). A
// modification time of 0 is a time (1970-01-01 00:00:00.000) and is set.
void SetTimesRequest(long long access, long long modification, struct timespec out[2]) noexcept;
// Applies a set-times request to `path` relative to `at` (AT_FDCWD or a
// folder's descriptor) without following a link: a link gets the times
// itself. 0, or -1 with errno.
int SetEntryTimesAt(int at, const char* path, long long access, long long modification);

// Sets the access and modification times (milliseconds) of a symbolic link
// itself, both as given. 0, or -1 with errno.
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
// lstat of a path of any length: one past what a system call takes is
// looked up from the folder that holds its last piece. 0, or -1 with errno.
int LstatAnyLength(const char* path, struct stat* status);
