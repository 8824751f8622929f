#include "file/unix/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/time.h>
#include <unistd.h>

#include "file/dir_helpers.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "linex/fd_io.h"
#include "linex/fd_table.h"

Common::Error posix_file::ConvertErrorCode(unsigned long long location, unsigned int code,
                                           const unsigned short* text) {
  const int error = errno;
  switch (error) {
    case ENOENT:
      code = File::kNotFound;
      text = TEXT_FILE_NOT_FOUND;
      break;
    case ENOMEM:
      code = File::kOutOfMemory;
      text = TEXT_FILE_OUT_OF_MEMORY;
      break;
    case EACCES:
      code = File::kAccessDenied;
      text = TEXT_FILE_ACCESS_DENIED;
      break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      code = File::kNotReady;
      text = TEXT_FILE_NOT_READY;
      break;
    case EEXIST:
      code = File::kAlreadyExist;
      text = TEXT_FILE_ALREADY_EXIST;
      break;
    case ENOSPC:
      code = File::kDiskFull;
      text = TEXT_FILE_DISK_FULL;
      break;
    case EROFS:
      code = File::kReadOnly;
      text = TEXT_FILE_READONLY;
      break;
    default:
      break;
  }
  Common::Error result(location, code, text);
  result.AddPosixError(error);
  return result;
}

posix_file::~posix_file() {
  // Nothing is flushed first; the close result cannot be reported.
  if (m_descriptor >= 0) (void)LinuxExClose(m_descriptor);
}

void posix_file::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  // A signal that breaks a read off (a pipe, a FIFO, a file on a network
  // mount) is no read error.
  done = static_cast<unsigned long>(LinuxEx::ReadAll(m_descriptor, buffer, size));
  if (done < size && errno != 0)
    SetError(ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
}

void posix_file::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  done = static_cast<unsigned long>(LinuxEx::WriteAllCount(m_descriptor, data, size));
  if (done < size) {
    // Full (or a write that took nothing): the short count tells.
    if (errno == 0 || errno == EFBIG || errno == ENOSPC) return;
    SetError(ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    return;
  }
  if (!m_writeBehind) return;
  // Started a few megabytes at a time: one call per write of a small
  // record would cost more than it spares.
  constexpr unsigned long long kWriteBehindBytes = 8u << 20;
  m_behind += done;
  if (m_behind < kWriteBehindBytes) return;
  const off64_t end = lseek64(m_descriptor, 0, SEEK_CUR);
  // Only a start: a failure shows in the sync that ends the file.
  if (end >= static_cast<off64_t>(m_behind))
    (void)sync_file_range(m_descriptor, end - static_cast<off64_t>(m_behind), static_cast<off64_t>(m_behind),
                          SYNC_FILE_RANGE_WRITE);
  m_behind = 0;
}

void posix_file::Flush() {
  if (IsErrorPending()) return;
  if (fsync(m_descriptor) != 0)
    SetError(ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
}

long long posix_file::Seek(long long offset, int whence) {
  m_behind = 0;
  const off64_t result = lseek64(m_descriptor, static_cast<off64_t>(offset), whence);
  if (result == static_cast<off64_t>(-1)) {
    SetError(ConvertErrorCode(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
    return 0;
  }
  return static_cast<long long>(result);
}

long long posix_file::Seek(long long position) { return Seek(position, SEEK_SET); }
long long posix_file::SeekRel(long long delta) { return Seek(delta, SEEK_CUR); }
long long posix_file::SeekEnd(long long delta) { return Seek(delta, SEEK_END); }

long long posix_file::Size() {
  struct stat status;
  // One call where the seeks to the end and back took two.
  if (fstat(m_descriptor, &status) == 0 && S_ISREG(status.st_mode)) return static_cast<long long>(status.st_size);
  return raccess_file::Size();
}

void posix_file::Truncate(long long size) {
  if (IsErrorPending()) return;
  if (ftruncate64(m_descriptor, static_cast<off64_t>(size)) != 0)
    SetError(ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
}

void posix_file::LockShared(long long start, long long length, bool wait) {
  if (IsErrorPending() || !m_rangeLocking) return;
  SetError(DoLockFileHandle(true, m_descriptor, false, wait, start, length));
}

void posix_file::LockExclusive(long long start, long long length, bool wait) {
  if (IsErrorPending() || !m_rangeLocking) return;
  SetError(DoLockFileHandle(true, m_descriptor, true, wait, start, length));
}

void posix_file::Unlock(long long start, long long length) {
  if (IsErrorPending() || !m_rangeLocking) return;
  SetError(DoLockFileHandle(false, m_descriptor, false, false, start, length));
}

void posix_file::IOCTL(ioctl_argument& request) {
  if (IsErrorPending()) return;
  switch (request.code) {
    case kIoctlGetSector: {
      auto& r = static_cast<ioctl_get_sector&>(request);
      int blockSize = 0;
      if (ioctl(m_descriptor, FIGETBSZ, &blockSize) != 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      if (blockSize < 512) {
        SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      const unsigned long long sectorsPerBlock = static_cast<unsigned long long>(blockSize) / 512;
      const off64_t position = lseek64(m_descriptor, 0, SEEK_CUR);
      if (position < 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      const unsigned long long sectorIndex = static_cast<unsigned long long>(position) / 512;
      const unsigned long long logical = sectorIndex / sectorsPerBlock;
      if (logical > 0x7FFFFFFFull) {
        // FIBMAP takes a 32-bit block number.
        SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      int block = static_cast<int>(logical);
      if (ioctl(m_descriptor, FIBMAP, &block) != 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      if (block == 0) {  // a hole: nothing allocated
        SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      r.base = false;
      r.sector = static_cast<unsigned long long>(static_cast<unsigned int>(block)) * sectorsPerBlock +
                 sectorIndex % sectorsPerBlock;
      return;
    }
    case kIoctlGetLocksStayLocal: {
      struct statfs status {};
      if (fstatfs(m_descriptor, &status) != 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      constexpr unsigned long kFuseMagic = 0x65735546;
      static_cast<ioctl_get_locks_stay_local&>(request).local = static_cast<unsigned long>(status.f_type) == kFuseMagic;
      return;
    }
    case kIoctlGetBlockSize: {
      auto& r = static_cast<ioctl_get_block_size&>(request);
      int blockSize = 0;
      if (ioctl(m_descriptor, FIGETBSZ, &blockSize) != 0 || blockSize <= 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      r.size = static_cast<unsigned long>(blockSize);
      return;
    }
    case kIoctlNextData: {
      auto& r = static_cast<ioctl_next_data&>(request);
      const off64_t data = lseek64(m_descriptor, static_cast<off64_t>(r.from), SEEK_DATA);
      const int dataError = errno;
      const off64_t hole = data >= 0 ? lseek64(m_descriptor, data, SEEK_HOLE) : -1;
      const int holeError = errno;
      // ENXIO: nothing but a hole from `from` to the end.
      if (data < 0 && dataError == ENXIO) {
        r.data = -1;
        r.hole = -1;
        return;
      }
      if (data < 0 || hole < 0) {
        errno = data < 0 ? dataError : holeError;
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      r.data = static_cast<long long>(data);
      r.hole = static_cast<long long>(hole);
      return;
    }
    case kIoctlUnixIoctl: {
      auto& r = static_cast<ioctl_unix_ioctl&>(request);
      r.result = ioctl(m_descriptor, static_cast<unsigned long>(static_cast<long>(r.request)),
                       r.argument);
      if (r.result != 0) r.error = errno;
      return;
    }
    case kIoctlGetUnixFlags: {
      auto& r = static_cast<ioctl_get_unix_flags&>(request);
      int flags = 0;
      if (ioctl(m_descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        const int error = errno;
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError).AddPosixError(error));
        return;
      }
      r.flags = static_cast<unsigned int>(flags);
      return;
    }
    case kIoctlSetUnixFlags: {
      auto& r = static_cast<ioctl_set_unix_flags&>(request);
      int flags = 0;
      if (ioctl(m_descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        const int error = errno;
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError).AddPosixError(error));
        return;
      }
      flags = static_cast<int>((static_cast<unsigned int>(flags) & ~0xFFu) | (r.flags & 0xFFu));
      if (ioctl(m_descriptor, FS_IOC_SETFLAGS, &flags) != 0) {
        const int error = errno;
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError).AddPosixError(error));
      }
      return;
    }
    case kIoctlWriteBehind:
      m_writeBehind = true;
      m_behind = 0;
      return;
    case kIoctlGetFileIdentity: {
      auto& r = static_cast<ioctl_get_file_identity&>(request);
      struct stat status {};
      if (fstat(m_descriptor, &status) != 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        return;
      }
      r.device = static_cast<unsigned long long>(status.st_dev);
      r.inode = static_cast<unsigned long long>(status.st_ino);
      return;
    }
    case kIoctlGetFileStatus: {
      auto& r = static_cast<ioctl_get_file_status&>(request);
      struct stat status {};
      if (fstat(m_descriptor, &status) != 0) {
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        return;
      }
      r.size = static_cast<long long>(status.st_size);
      r.modification = MillisecondsFromTimespec(status.st_mtim);
      r.change = MillisecondsFromTimespec(status.st_ctim);
      r.changeInWholeSeconds = status.st_ctim.tv_nsec == 0;
      r.links = static_cast<unsigned long long>(status.st_nlink);
      r.owner = static_cast<unsigned int>(status.st_uid);
      r.group = static_cast<unsigned int>(status.st_gid);
      r.mode = static_cast<unsigned int>(status.st_mode & 07777);
      r.inode = static_cast<unsigned long long>(status.st_ino);
      r.device = static_cast<unsigned long long>(status.st_dev);
      return;
    }
    case kIoctlSetFileTimes: {
      auto& r = static_cast<ioctl_set_file_times&>(request);
      struct timespec times[2];
      SetTimesRequest(r.access, r.modification, times);
      if (futimens(m_descriptor, times) != 0)
        SetError(ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    default:
      file_object::IOCTL(request);
      return;
  }
}

Common::Error DoLockFileHandle(bool lock, int fd, bool exclusive, bool wait, long long start,
                               long long length) {
  struct flock record {};
  record.l_type = static_cast<short>(lock ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
  record.l_whence = SEEK_SET;
  record.l_start = static_cast<off_t>(start);
  record.l_len = static_cast<off_t>(length);
  if (LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &record) != 0)
    return posix_file::ConvertErrorCode(COMMON_LOCATION, File::kLockError, TEXT_FILE_LOCK_ERROR);
  return Common::Error();
}
