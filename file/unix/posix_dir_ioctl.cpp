#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "common/text_table.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "linex/fd_table.h"

namespace posix_dir_ioctl_cpp { namespace {

// The error of a refused flags call (errno still set by it).
Common::Error PosixDirFlagsError(unsigned long long location) {
  const int error = errno;
  unsigned int code = File::kWriteError;
  const unsigned short* text = TEXT_FILE_WRITE_ERROR;
  if (error == EPERM || error == EACCES) {
    code = File::kAccessDenied;
    text = TEXT_FILE_ACCESS_DENIED;
  } else if (error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) {
    code = File::kUnsupported;
    text = TEXT_FILE_UNSUPPORTED;
  } else if (error == EROFS) {
    code = File::kReadOnly;
    text = TEXT_FILE_READONLY;
  }
  return Common::Error(location, code, text).AddPosixError(error);
}

// Opens an entry for its flags: never through a link at the name, never
// waiting on a FIFO or a device. -1 with errno on failure.
int PosixDirOpenForFlags(const std::string& path) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = LinuxExOpen(path.c_str(), flags, 0);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  LongPath split = RepresentLongPath(path.c_str());
  if (split.descriptor == -1) return -1;
  fd = openat(split.descriptor, split.rest.c_str(), flags);
  const int saved = errno;
  CloseLongPath(split);
  errno = saved;
  return fd;
}

// To "BKUP" and "RSTR" 0x4000E means "not mine, use the common code",
// which would run the job a second time over a stream already used: a
// routine's own 0x4000E goes out as the cause of a backup or restore error.
Common::Error PosixDirOwnAnswer(Common::Error result, unsigned int code, const unsigned short* text) {
  if (result.GetCode() != File::kUnsupported) return result;
  Common::Error wrapped(COMMON_LOCATION, code, text);
  wrapped.AddSuberror(result);
  return wrapped;
}

} }  // namespace posix_dir_ioctl_cpp

void posix_dir::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlSetEntryTimes:
      SetEntryTimes(static_cast<ioctl_set_entry_times&>(request));
      return;
    case kIoctlSetEntryFlags:
      SetEntryFlags(static_cast<ioctl_set_entry_flags&>(request));
      return;
    case kIoctlBackupFile: {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      SetError(posix_dir_ioctl_cpp::PosixDirOwnAnswer(PosixBackupFile(this, backup.file, backup.params), File::kBackupError,
                                 TEXT_FILE_BACKUP_ERROR));
      return;
    }
    case kIoctlRestoreFile: {
      auto& restore = static_cast<ioctl_restore_file&>(request);
      SetError(posix_dir_ioctl_cpp::PosixDirOwnAnswer(PosixRestoreFile(this, restore.name, restore.params, restore.shown, restore.freshOnly,
                                                  restore.freshOnly ? &restore.deferredFlags : nullptr), File::kRestoreError,
                                 TEXT_FILE_RESTORE_ERROR));
      return;
    }
    case kIoctlGetSystemPartition:
      GetSystemPartition(static_cast<ioctl_get_system_partition&>(request));
      return;
    case kIoctlSyncDir:
      SyncThroughDescriptor(::fsync);
      return;
    case kIoctlFileSystemId: {
      auto& answer = static_cast<ioctl_file_system_id&>(request);
      struct stat st;
      if (::stat(m_path.empty() ? "." : m_path.c_str(), &st) != 0) {
        SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
        return;
      }
      answer.id = static_cast<unsigned long long>(st.st_dev);
      ClearError();
      return;
    }
    case kIoctlSyncFileSystem:
      SyncThroughDescriptor(::syncfs);
      return;
    case kIoctlConfinedView: {
      auto& view = static_cast<ioctl_confined_view&>(request);
      Common::Error error;
      view.confined = confined_dir::Open(m_path, error);
      SetError(error);
      return;
    }
    default:
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
  }
}

void posix_dir::SyncThroughDescriptor(int (*sync)(int)) {
  const int fd = LinuxExOpen(m_path.empty() ? "." : m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0 || sync(fd) != 0) {
    SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    if (fd >= 0) (void)LinuxExClose(fd);  // the sync's error is the one to report
    return;
  }
  (void)LinuxExClose(fd);  // read-only: closing loses nothing
  ClearError();
}

void posix_dir::SetEntryTimes(ioctl_set_entry_times& request) {
  std::string path;
  GetPath(path, request.name);  // an empty path fails at the status read

  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    bool read = false;
    if (errno == ENAMETOOLONG) {
      LongPath split = RepresentLongPath(path.c_str());
      if (split.descriptor != -1) {
        read = fstatat(split.descriptor, split.rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const int saved = errno;
        CloseLongPath(split);
        errno = saved;
      }
    }
    if (!read) {
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    if (SetEntryTimesAt(AT_FDCWD, path.c_str(), request.access, request.modification) == 0) {
      ClearError();
      return;
    }
    // Past PATH_MAX the descriptor-relative call below sets a link's own
    // times as well.
    if (errno != ENAMETOOLONG) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
  }
  // Not following links: an entry swapped for a link after the status read
  // gets the times itself, and the link's target stays as it was.
  if (SetEntryTimesAt(AT_FDCWD, path.c_str(), request.access, request.modification) != 0) {
    if (errno != ENAMETOOLONG) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    LongPath split = RepresentLongPath(path.c_str());
    if (split.descriptor == -1) {
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    const int result = SetEntryTimesAt(split.descriptor, split.rest.c_str(), request.access, request.modification);
    CloseLongPath(split);
    if (result != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
  }
  ClearError();
}

void posix_dir::GetSystemPartition(ioctl_get_system_partition& request) {
  std::string path = m_path;
  if (path != "/") path.push_back('/');
  struct stat st;
  for (;;) {
    if (stat(path.c_str(), &st) == 0) break;
    const int error = errno;
    if ((error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG) || path.size() <= 2) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    // Climb to the parent: cut just behind the "/" before the final one.
    const std::size_t slash = path.rfind('/', path.size() - 2);
    path.resize(slash == std::string::npos ? 1 : slash + 1);
  }
  request.device_major = gnu_dev_major(st.st_dev);
  request.device_minor = gnu_dev_minor(st.st_dev);
  // The local path, never a tree name a mounted share or volume shows
  // ("smb://host/share/"): callers set attributes by it and match mount
  // points with it.
  request.path = posix_dir::FullPath();
  ClearError();
}

Common::Error SetEntryFlagsOnDescriptor(int fd, ioctl_set_entry_flags& request) {
  const unsigned int wanted = request.flags & kRestorableInodeFlags;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    request.refused = wanted;
    return posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    request.refused = wanted;
    return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  int current = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &current) != 0) {
    request.refused = wanted;
    return posix_dir_ioctl_cpp::PosixDirFlagsError(COMMON_LOCATION);
  }
  const unsigned int now = static_cast<unsigned int>(current);
  const unsigned int last = kInodeFlagImmutable | kInodeFlagAppend;
  const unsigned int target = (now & ~kRestorableInodeFlags) | wanted;
  Common::Error failure;
  unsigned int reached = now;
  // Append-only and immutable stop every other change: they go off first
  // and on last, each step from what the previous one reached.
  for (int step = 0; step < 3; ++step) {
    const unsigned int word = step == 0   ? reached & ~(reached & last & ~target)
                              : step == 1 ? (target & ~last) | (reached & last)
                                          : (reached & ~last) | (target & last);
    if (word == reached) continue;
    int value = static_cast<int>(word);
    if (ioctl(fd, FS_IOC_SETFLAGS, &value) == 0) {
      reached = word;
      continue;
    }
    const Common::Error refusal = posix_dir_ioctl_cpp::PosixDirFlagsError(COMMON_LOCATION);
    const unsigned int stepBits = word ^ reached;
    unsigned int refused = stepBits;
    // A file system refuses the whole word for one flag it does not know
    // (a btrfs "no copy on write" on XFS, "synchronous" on a tmpfs): each
    // flag of the step is then tried on its own, so that those it holds
    // are kept and only the others are named as refused.
    if (refusal.GetCode() == File::kUnsupported) {
      refused = 0;
      for (unsigned int bit = 1; bit != 0; bit <<= 1) {
        if ((stepBits & bit) == 0) continue;
        int one = static_cast<int>(reached ^ bit);
        if (ioctl(fd, FS_IOC_SETFLAGS, &one) == 0)
          reached ^= bit;
        else
          refused |= bit;
      }
    }
    if (refused == 0) continue;
    if (failure.IsSuccess()) failure = refusal;
    request.refused |= refused;
  }
  return failure;
}

void posix_dir::SetEntryFlags(ioctl_set_entry_flags& request) {
  request.refused = 0;
  const unsigned int wanted = request.flags & kRestorableInodeFlags;
  std::string path;
  GetPath(path, request.name);
  if (IsErrorPending()) return;
  const int fd = posix_dir_ioctl_cpp::PosixDirOpenForFlags(path);
  if (fd < 0) {
    request.refused = wanted;
    // ELOOP: a link stands at the name; it has no flags of its own.
    if (errno == ELOOP)
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(ELOOP));
    else
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { (void)LinuxExClose(fd); }  // opened read-only: closing loses nothing
  } closer{fd};

  SetError(SetEntryFlagsOnDescriptor(fd, request));
}
