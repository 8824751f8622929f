#pragma once

// posix_file: the local file, a random-access read-write file over one
// descriptor of the process-wide descriptor table. Only posix_dir::Open makes
// it. Once an error is pending it does nothing but position itself until the
// caller takes the error.

#include "file/file.h"

class posix_file : public rio_file {
 public:
  // Takes over `descriptor` (from LinuxExOpen). `range_locking` is true when
  // the file was opened without a whole-file lock, so that the range
  // operations lock.
  posix_file(int descriptor, bool range_locking) noexcept
      : m_descriptor(descriptor), m_rangeLocking(range_locking) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  ~posix_file() override;
  void LockShared(long long start, long long length, bool wait) override;
  // A short count without an error: the file system or the size limit
  // refused more data.
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Flush() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // A regular file's size from its status, one call that leaves the
  // position alone; anything else (a device) by seeking to its end.
  long long Size() override;
  void Truncate(long long size) override;
  void LockExclusive(long long start, long long length, bool wait) override;
  void Unlock(long long start, long long length) override;
  // "GSEC", "UIOC", "GUFL", "SUFL", "SFTM", "GFID", "NDAT", "WBHD" (file/file_ioctl.h).
  void IOCTL(ioctl_argument& request) override;

  long long Seek(long long offset, int whence);
  int Descriptor() const noexcept { return m_descriptor; }

  // The error for the errno of a failed call: errno picks a code for the
  // common causes, else `code` and `text` stand; errno is attached as cause.
  static Common::Error ConvertErrorCode(unsigned long long location, unsigned int code,
                                        const unsigned short* text);

 private:
  int m_descriptor;
  bool m_rangeLocking;
  // Set by "WBHD": the bytes written since the last writeback was started
  // (counted back from the position; a seek starts the count again).
  bool m_writeBehind = false;
  unsigned long long m_behind = 0;
};

// A record lock (or its release) on the range of `fd`, counted from the start
// of the file; length 0 reaches the end however the file grows. Empty on
// success, else the errno-selected error with default 0x40017.
[[nodiscard]] Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait,
                                             long long start, long long length);
