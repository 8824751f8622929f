#include "file/dir_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/dir_ioctl.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace dir_helpers_cpp { namespace {

const unsigned short kDirHelpersDot[] = {'.', 0};
const unsigned short kDirHelpersDotDot[] = {'.', '.', 0};

// The longest piece of a path handed to one system call.
constexpr std::size_t kLongPathWindow = 4093;

// Makes the folder `dir` stands for. One made meanwhile by another (two
// restores started together into one new folder both find it missing) is
// as good, where it is a folder itself: a file or a link standing there
// keeps the failure.
bool MakeFolder(rio_dir* dir) {
  static_cast<ro_dir*>(dir)->CreateDir(kDirHelpersDot, nullptr);
  if (!dir->IsErrorPending()) return true;
  const Common::Error failure = dir->PeekError();
  if (!failure.Contains(File::kAlreadyExist)) return false;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  const bool folder = self && !self->IsErrorPending() && self->FileType() == FILE_TYPE_DIRECTORY;
  self.reset();
  if (folder) {
    dir->ClearError();
    return true;
  }
  dir->SetError(failure);
  return false;
}

} }  // namespace dir_helpers_cpp

void CreateDirRecursive(rio_dir* dir) {
  if (!dir) return;
  if (i_dir::iterator* self = dir->GetSelfIterator()) {
    delete self;
    dir->ClearError();
    return;
  }
  rio_dir* parent = dir->OpenDir(dir_helpers_cpp::kDirHelpersDotDot);
  if (dir_helpers_cpp::MakeFolder(dir)) {
    delete parent;
    return;
  }
  // Directories still to create, nearest the found parent first.
  std::deque<rio_dir*> pending{dir};
  while (parent) {
    if (parent->CompareDir(pending.front()) != DIR_COMPARE_INSIDE) break;
    if (dir_helpers_cpp::MakeFolder(parent)) {
      for (rio_dir* d : pending)
        if (!dir_helpers_cpp::MakeFolder(d)) {
          // The reason is that of the folder that could not be made (a
          // read-only file system, no right to write), not the missing
          // parent the first try on `dir` met.
          if (d != dir) dir->SetError(d->PeekError());
          break;
        }
      break;
    }
    pending.push_front(parent);
    parent = parent->OpenDir(dir_helpers_cpp::kDirHelpersDotDot);
  }
  delete parent;
  for (rio_dir* d : pending)
    if (d != dir) delete d;
}

void RemoveDirRecursive(rio_dir* dir, bool keep_root) {
  if (!dir) return;
  struct Work {
    rio_dir* dir;
    bool visited;
  };
  std::deque<Work> work{{dir, false}};
  while (!work.empty()) {
    while (!work.front().visited) {
      Work& top = work.front();
      top.visited = true;
      rio_dir* current = top.dir;
      std::vector<Common::WString> names;
      std::vector<Work> subdirs;
      if (i_dir::iterator* it = current->GetIterator()) {
        for (; !it->IsErrorPending(); it->Next()) {
          const file_type kind = it->FileType();
          if (kind == FILE_TYPE_DIRECTORY || kind == FILE_TYPE_OPAQUE_DIR ||
              kind == FILE_TYPE_OPAQUE_DIR_2) {
            if (rio_dir* sub = current->OpenDir(it))
              subdirs.push_back({sub, kind != FILE_TYPE_DIRECTORY});
          } else if (kind < FILE_TYPE_DIRECTORY) {
            if (const unsigned short* name = it->FileName()) names.emplace_back(name);
          }
        }
        delete it;
      }
      for (const Common::WString& name : names) static_cast<ro_dir*>(current)->Remove(name.c_str());
      for (Work& w : subdirs) work.push_front(w);
    }
    Work done = work.front();
    work.pop_front();
    if (work.empty() && keep_root) return;
    static_cast<ro_dir*>(done.dir)->RemoveDir(dir_helpers_cpp::kDirHelpersDot);
    if (work.empty()) return;
    delete done.dir;
  }
}

Common::Error SimpleCopyFile(i_file* from, o_file* to, long long& copied) {
  copied = 0;
  if (!from) return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  if (!to) return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  constexpr unsigned long kChunk = 32768;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
  if (!buffer) return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  for (;;) {
    unsigned long got = 0;
    from->Read(buffer.get(), kChunk, got);
    if (from->IsErrorPending()) return from->GetError();
    if (got == 0) return Common::Error();
    unsigned long written = 0;
    errno = 0;
    to->Write(buffer.get(), got, written);
    const int reason = errno;
    if (!to->IsErrorPending() && written < got) to->SetError(File::ShortWrite(COMMON_LOCATION, reason));
    if (to->IsErrorPending()) return to->GetError();
    copied += static_cast<long long>(got);
  }
}

Common::Error SimpleCopyFile(i_file* from, o_file* to) {
  long long copied = 0;
  return SimpleCopyFile(from, to, copied);
}

Common::Error GetExt2Flags(rio_dir* dir, const unsigned short* name, unsigned int& flags) {
  ri_file* file = dir->OpenI(name, true);
  if (!file) return dir->GetError();
  ioctl_get_unix_flags request;
  request.code = kIoctlGetUnixFlags;
  request.flags = 0;
  file->IOCTL(request);
  Common::Error error = file->GetError();
  flags = error.Failed() ? 0 : request.flags;
  delete file;
  return error;
}

Common::Error SetExt2Flags(rio_dir* dir, const unsigned short* name, unsigned int flags) {
  ri_file* file = dir->OpenI(name, true);
  if (!file) return dir->GetError();
  ioctl_set_unix_flags request;
  request.code = kIoctlSetUnixFlags;
  request.flags = flags;
  file->IOCTL(request);
  Common::Error error = file->GetError();
  delete file;
  return error;
}

void RestoreEntryFlags(ro_dir* dir, const unsigned short* name, const unsigned short* shown, unsigned int flags,
                       backup_callback* callback) {
  if (dir == nullptr || name == nullptr || (flags & kRestorableInodeFlags) == 0) return;
  ioctl_set_entry_flags request{};
  request.code = kIoctlSetEntryFlags;
  request.name = name;
  request.flags = flags;
  dir->IOCTL(request);
  const Common::Error refused = dir->GetError();
  if (refused.IsSuccess()) return;
  // The reason is the system's own words when the error carries them.
  Common::WString reason = refused.GetText();
  for (Common::Error at = refused; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) reason = at.GetText();
  char bits[16];
  std::snprintf(bits, sizeof bits, "0x%X", request.refused != 0 ? request.refused : flags & kRestorableInodeFlags);
  Common::WString text(TEXT_FILE_RESTORE_FLAGS_REFUSED);
  const Common::WString values[2] = {Common::WString(shown != nullptr ? shown : name),
                                     Common::Utf8ToWString(bits) + Common::ToWString(u" (") + reason +
                                         Common::ToWString(u")")};
  const Common::WString marks[2] = {Common::ToWString(u"{0}"), Common::ToWString(u"{1}")};
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = text.find(marks[i]);
    if (at != Common::WString::npos) text.replace(at, marks[i].size(), values[i]);
  }
  // A warning: the entry stays, without the refused flags.
  if (callback != nullptr)
    (void)callback->OnError(backup_callback::kFlagsWriting, text.c_str());
  else
    Common::Event(Common::kEventWarning, File::kModule, File::kUnsupported & 0xFFFF, text.c_str());
}

long long MillisecondsFromTimespec(const struct timespec& time) noexcept {
  // btrfs and tmpfs keep any 64-bit second: one past what milliseconds hold
  // is the nearest time they do, never one wrapped to the other end.
  long long milliseconds = 0;
  if (__builtin_mul_overflow(static_cast<long long>(time.tv_sec), 1000LL, &milliseconds))
    return time.tv_sec < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  if (__builtin_add_overflow(milliseconds, static_cast<long long>(time.tv_nsec) / 1000000, &milliseconds))
    return std::numeric_limits<long long>::max();
  return milliseconds;
}

struct timespec TimespecFromMilliseconds(long long milliseconds) noexcept {
  long long seconds = milliseconds / 1000, rest = milliseconds % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  struct timespec out {};
  out.tv_sec = static_cast<time_t>(seconds);
  out.tv_nsec = static_cast<long>(rest) * 1000000;
  return out;
}

void SetTimesRequest(long long access, long long modification, struct timespec out[2]) noexcept {
  out[0] = TimespecFromMilliseconds(access);
  if (access == 0) out[0].tv_nsec = UTIME_OMIT;
  out[1] = TimespecFromMilliseconds(modification);
}

int SetEntryTimesAt(int at, const char* path, long long access, long long modification) {
  struct timespec times[2];
  SetTimesRequest(access, modification, times);
  return utimensat(at, path, times, AT_SYMLINK_NOFOLLOW);
}

int _lutimes(const char* path, long long access, long long modification) {
  // The milliseconds stay: a copied link keeps the time its source had.
  struct timespec times[2] = {TimespecFromMilliseconds(access), TimespecFromMilliseconds(modification)};
  return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

int _lchmod(const char*, unsigned int) {
  errno = EOPNOTSUPP;
  return -1;
}

LongPath RepresentLongPath(const char* path) {
  int descriptor = AT_FDCWD;
  std::string prefix;
  const char* start = path;
  auto fail = [&descriptor]() {
    const int saved = errno;
    if (descriptor != AT_FDCWD) close(descriptor);
    errno = saved;
    return LongPath{-1, std::string()};
  };
  for (;;) {
    const char* lastSlash = nullptr;
    const char* p = start;
    while (*p && static_cast<std::size_t>(p - start) <= dir_helpers_cpp::kLongPathWindow) {
      if (*p == '/' && p != start) lastSlash = p;
      ++p;
    }
    if (*p == '\0' && static_cast<std::size_t>(p - start) <= dir_helpers_cpp::kLongPathWindow)
      return LongPath{descriptor, prefix + std::string(start, p)};
    if (!lastSlash || static_cast<std::size_t>(lastSlash - start) > dir_helpers_cpp::kLongPathWindow)
      return fail();
    const std::string piece = prefix + std::string(start, lastSlash);
    const int next = openat(descriptor, piece.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return fail();
    struct stat st;
    if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      const int saved = errno;
      close(next);
      errno = saved;
      return fail();
    }
    if (descriptor != AT_FDCWD) close(descriptor);
    descriptor = next;
    // Assigned by character: GCC 12 at -O3 reads an impossible length into
    // the assignment of a literal here and stops the build.
    prefix.assign(1, '.');
    start = lastSlash;
  }
}

int LstatAnyLength(const char* path, struct stat* status) {
  if (lstat(path, status) == 0) return 0;
  if (errno != ENAMETOOLONG) return -1;
  LongPath split = RepresentLongPath(path);
  if (split.descriptor == -1) return -1;
  const int result = fstatat(split.descriptor, split.rest.c_str(), status, AT_SYMLINK_NOFOLLOW);
  CloseLongPath(split);
  return result;
}

void CloseLongPath(LongPath& path) {
  if (path.descriptor >= 0) {
    const int saved = errno;
    close(path.descriptor);
    errno = saved;
  }
  path.descriptor = -1;
}
