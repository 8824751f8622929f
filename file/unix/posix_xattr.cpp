#include "file/unix/posix_xattr.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>

#include "common/text_table.h"
#include "file/dir_helpers.h"
#include "file/file_error.h"

namespace posix_xattr_cpp { namespace {

// A list or a value that keeps changing between the size query and the
// read is given up after this many tries.
constexpr int kPosixXAttrTries = 8;

PosixXAttr::Calls g_posixXAttrCalls = PosixXAttr::System();

Common::Error PosixXAttrUnsupported(unsigned long long location, int error) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(error);
}

// The xattr calls take no descriptor of a folder: a path longer than one
// call takes goes through the entry's folder, opened descriptor by
// descriptor, as "/proc/self/fd/N/NAME" (still the entry itself, a link
// not followed).
template <class Call>
auto PosixXAttrCall(const char* path, Call call) -> decltype(call(path)) {
  const auto result = call(path);
  if (result >= 0 || errno != ENAMETOOLONG) return result;
  const std::string whole(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= whole.size()) {
    errno = ENAMETOOLONG;
    return result;
  }
  LongPath parent = RepresentLongPath(whole.substr(0, slash).c_str());
  if (parent.descriptor == -1) return result;
  const int folder = ::openat(parent.descriptor, parent.rest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int opened = errno;
  CloseLongPath(parent);
  if (folder < 0) {
    errno = opened;
    return result;
  }
  const std::string shortPath = "/proc/self/fd/" + std::to_string(folder) + whole.substr(slash);
  const auto again = call(shortPath.c_str());
  const int saved = errno;
  ::close(folder);
  errno = saved;
  return again;
}

} }  // namespace posix_xattr_cpp

namespace PosixXAttr {

Calls System() noexcept {
  return {[](const char* path, char* names, std::size_t size) {
            return posix_xattr_cpp::PosixXAttrCall(path, [&](const char* at) { return ::llistxattr(at, names, size); });
          },
          [](const char* path, const char* name, void* value, std::size_t size) {
            return posix_xattr_cpp::PosixXAttrCall(path,
                                                   [&](const char* at) { return ::lgetxattr(at, name, value, size); });
          },
          [](const char* path, const char* name, const void* value, std::size_t size, int flags) {
            return posix_xattr_cpp::PosixXAttrCall(
                path, [&](const char* at) { return ::lsetxattr(at, name, value, size, flags); });
          },
          [](int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size); },
          [](int fd, const char* name, void* value, std::size_t size) { return ::fgetxattr(fd, name, value, size); }};
}

const Calls& Current() noexcept { return posix_xattr_cpp::g_posixXAttrCalls; }

Calls Install(const Calls& calls) noexcept {
  const Calls previous = posix_xattr_cpp::g_posixXAttrCalls;
  posix_xattr_cpp::g_posixXAttrCalls = calls;
  return previous;
}

}  // namespace PosixXAttr

Common::Error GetXAttrNameList(const char* path, std::list<std::string>& names) {
  return GetXAttrNameList(path, -1, names);
}

Common::Error GetXAttrNameList(const char* path, int fd, std::list<std::string>& names) {
  const PosixXAttr::Calls& calls = PosixXAttr::Current();
  const auto list = [&](char* into, std::size_t size) {
    return fd >= 0 && calls.listOpen != nullptr ? calls.listOpen(fd, into, size) : calls.list(path, into, size);
  };
  std::vector<char> buffer;
  for (int attempt = 0; attempt < posix_xattr_cpp::kPosixXAttrTries; ++attempt) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return posix_xattr_cpp::PosixXAttrUnsupported(COMMON_LOCATION, errno);
    if (size == 0) return Common::Error();
    // The kernel bounds the list; a larger answer is not a list at all.
    if (static_cast<std::size_t>(size) > PosixXAttr::kMaxListSize) return posix_xattr_cpp::PosixXAttrUnsupported(COMMON_LOCATION, E2BIG);
    buffer.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = list(buffer.data(), buffer.size());
    if (got < 0) {
      // ERANGE: names were added since the size query; ask again.
      if (errno == ERANGE) continue;
      return posix_xattr_cpp::PosixXAttrUnsupported(COMMON_LOCATION, errno);
    }
    if (static_cast<std::size_t>(got) > buffer.size()) return posix_xattr_cpp::PosixXAttrUnsupported(COMMON_LOCATION, E2BIG);
    // A shorter answer is the list as it is now: names were removed.
    const char* at = buffer.data();
    const char* end = at + got;
    while (at < end) {
      const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
      // The last name of a well-formed list ends with its NUL too.
      const char* stop = nul != nullptr ? nul : end;
      if (stop != at) names.emplace_back(at, stop);
      at = stop + 1;
    }
    return Common::Error();
  }
  return posix_xattr_cpp::PosixXAttrUnsupported(COMMON_LOCATION, ERANGE);
}

// ---------------------------------------------------------------------------

XAttrStream::XAttrStream(const char* path, const char* name, int fd)
    : m_path(path != nullptr ? path : ""), m_name(name != nullptr ? name : ""), m_fd(fd) {
  const ssize_t size = Get(nullptr, 0);
  if (size < 0)
    m_errno = errno;
  else
    m_size = static_cast<long long>(size);
}

XAttrStream::~XAttrStream() = default;

ssize_t XAttrStream::Get(void* value, std::size_t size) const {
  const PosixXAttr::Calls& calls = PosixXAttr::Current();
  if (m_fd >= 0 && calls.getOpen != nullptr) return calls.getOpen(m_fd, m_name.c_str(), value, size);
  return calls.get(m_path.c_str(), m_name.c_str(), value, size);
}

Common::Error XAttrStream::Load() {
  if (m_loaded) return Common::Error();
  for (int attempt = 0; attempt < posix_xattr_cpp::kPosixXAttrTries; ++attempt) {
    ssize_t size = attempt == 0 ? static_cast<ssize_t>(m_size) : Get(nullptr, 0);
    if (size < 0) {
      if (attempt != 0) m_errno = errno;
      return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(m_errno);
    }
    if (static_cast<std::size_t>(size) > PosixXAttr::kMaxValueSize) {
      m_errno = E2BIG;
      return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(m_errno);
    }
    m_value.assign(static_cast<std::size_t>(size), 0);
    const ssize_t got = Get(m_value.data(), m_value.size());
    if (got < 0) {
      m_errno = errno;
      if (m_errno == ERANGE) continue;  // it grew since the size query
      return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(m_errno);
    }
    // A read with no room answers the size instead: a value that was empty
    // at the size query and is not any more. Ask again.
    if (static_cast<std::size_t>(got) > m_value.size()) continue;
    m_value.resize(static_cast<std::size_t>(got));
    m_size = static_cast<long long>(got);
    m_errno = 0;
    m_loaded = true;
    return Common::Error();
  }
  return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(ERANGE);
}

void XAttrStream::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (!m_loaded) {
    Common::Error loaded = Load();
    if (loaded.Failed()) {
      SetError(loaded);
      return;
    }
  }
  const long long length = static_cast<long long>(m_value.size());
  if (m_position < 0 || m_position >= length) return;
  const unsigned long piece =
      static_cast<unsigned long>(std::min<long long>(length - m_position, static_cast<long long>(size)));
  if (piece != 0) std::memcpy(buffer, m_value.data() + m_position, piece);
  m_position += static_cast<long long>(piece);
  done = piece;
}

void XAttrStream::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (m_position < 0 || static_cast<unsigned long long>(m_position) + size > PosixXAttr::kMaxValueSize) {
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(E2BIG));
    return;
  }
  const std::size_t end = static_cast<std::size_t>(m_position) + size;
  if (m_value.size() < end) m_value.resize(end);
  if (size != 0) std::memcpy(m_value.data() + m_position, data, size);
  m_position = static_cast<long long>(end);
  m_size = static_cast<long long>(m_value.size());
  m_loaded = true;
  done = size;
}

void XAttrStream::Flush() {
  if (IsErrorPending()) return;
  static const unsigned char kEmpty = 0;
  const void* value = m_value.empty() ? static_cast<const void*>(&kEmpty) : m_value.data();
  if (PosixXAttr::Current().set(m_path.c_str(), m_name.c_str(), value, m_value.size(), 0) == 0) return;
  m_errno = errno;
  // What the file system will not hold is 0x4000E, which callers may pass
  // over; a full disk or an I/O error is not a refusal.
  switch (m_errno) {
    case ENOSPC: {
      // ext4 without large extended attributes answers ENOSPC for a value
      // that does not fit the room an inode has for them, however much
      // space is free: with the value's size free, the file system cannot
      // hold it, which is a refusal.
      struct statvfs space;
      if (::statvfs(m_path.c_str(), &space) == 0 &&
          static_cast<unsigned long long>(space.f_bavail) * space.f_frsize > m_value.size()) {
        SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(m_errno));
        return;
      }
      SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL).AddPosixError(m_errno));
      return;
    }
    case EDQUOT:
      SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL).AddPosixError(m_errno));
      return;
    case EIO:
    case EROFS:
    case ENOENT:
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR).AddPosixError(m_errno));
      return;
    default:
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED).AddPosixError(m_errno));
      return;
  }
}

long long XAttrStream::Seek(long long position) {
  m_position = position;
  return m_position;
}

long long XAttrStream::SeekRel(long long delta) {
  long long moved = 0;
  if (!__builtin_add_overflow(m_position, delta, &moved)) m_position = moved;
  return m_position;
}

long long XAttrStream::SeekEnd(long long delta) {
  long long moved = 0;
  if (!__builtin_add_overflow(m_size, delta, &moved)) m_position = moved;
  return m_position;
}

void XAttrStream::Truncate(long long) {
  SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}
