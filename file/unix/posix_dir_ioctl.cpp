#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "linex/fd_table.h"

namespace {

// Splits a millisecond time into seconds and nanoseconds, both rounded toward
// zero (whole microseconds, as the system's microsecond call would take them).
struct timespec PosixDirIoctlTime(long long milliseconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(milliseconds / 1000);
  t.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000) * 1000;
  return t;
}

}  // namespace

void posix_dir::IOCTL(ioctl_argument& request) {
  switch (request.code) {
    case kIoctlSetEntryTimes:
      SetEntryTimes(static_cast<ioctl_set_entry_times&>(request));
      return;
    case kIoctlBackupFile: {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      SetError(PosixBackupFile(this, backup.file, backup.params));
      return;
    }
    case kIoctlRestoreFile: {
      auto& restore = static_cast<ioctl_restore_file&>(request);
      SetError(PosixRestoreFile(this, restore.name, restore.params));
      return;
    }
    case kIoctlGetSystemPartition:
      GetSystemPartition(static_cast<ioctl_get_system_partition&>(request));
      return;
    case kIoctlSyncDir: {
      const int fd = LinuxExOpen(m_path.empty() ? "." : m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      if (fd < 0 || ::fsync(fd) != 0) {
        SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
        if (fd >= 0) (void)LinuxExClose(fd);  // the sync's error is the one to report
        return;
      }
      (void)LinuxExClose(fd);  // read-only: closing loses nothing
      ClearError();
      return;
    }
    default:
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
  }
}

void posix_dir::SetEntryTimes(ioctl_set_entry_times& request) {
  std::string path;
  GetPath(path, request.name);  // an empty path fails at the status read
  struct timespec times[2] = {PosixDirIoctlTime(request.access),
                              PosixDirIoctlTime(request.modification)};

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
    if (_lutimes(path.c_str(), request.access, request.modification) != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    ClearError();
    return;
  }
  // Not following links: an entry swapped for a link after the status read
  // gets the times itself, and the link's target stays as it was.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENAMETOOLONG) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    LongPath split = RepresentLongPath(path.c_str());
    if (split.descriptor == -1) {
      SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    const int result = utimensat(split.descriptor, split.rest.c_str(), times, AT_SYMLINK_NOFOLLOW);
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
  request.path = FullPath();
  ClearError();
}
