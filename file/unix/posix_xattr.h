#pragma once

// Extended attributes of local entries, always of the entry itself: the
// calls never follow a symbolic link at the path. They go through a small
// table of our own so that tests can make the system's answers (ENOTSUP,
// ERANGE, a list that changes between the size query and the read, long
// values) without a file system that gives them.

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"

namespace PosixXAttr {

// The largest value and the longest name list Linux keeps (XATTR_SIZE_MAX,
// XATTR_LIST_MAX); the longest name without its NUL (XATTR_NAME_MAX).
constexpr std::size_t kMaxValueSize = 65536;
constexpr std::size_t kMaxListSize = 65536;
constexpr std::size_t kMaxNameSize = 255;

struct Calls {
  ssize_t (*list)(const char* path, char* names, std::size_t size);
  ssize_t (*get)(const char* path, const char* name, void* value, std::size_t size);
  int (*set)(const char* path, const char* name, const void* value, std::size_t size, int flags);
  // The listing of an open file (flistxattr): no walk of its path. Null in
  // a table that leaves it out, whose `list` then answers by the path.
  ssize_t (*listOpen)(int fd, char* names, std::size_t size) = nullptr;
  // A value of an open file (fgetxattr), likewise.
  ssize_t (*getOpen)(int fd, const char* name, void* value, std::size_t size) = nullptr;
};

// The table in use: llistxattr, lgetxattr and lsetxattr unless a test
// installed another.
const Calls& Current() noexcept;
// Installs `calls` and returns the table it replaced. For tests; not to be
// called while attributes are being read or written.
Calls Install(const Calls& calls) noexcept;
// The C library's table.
Calls System() noexcept;

}  // namespace PosixXAttr

// Appends the names of the extended attributes of `path` in the order the
// file system lists them. A list that changes between the size query and
// the read is asked for again. 0x4000E with the errno as its cause when
// the file system has no extended attributes or the list cannot be read.
[[nodiscard]] Common::Error GetXAttrNameList(const char* path, std::list<std::string>& names);
// The same through `fd`, the file at `path` already open (-1: by the path).
[[nodiscard]] Common::Error GetXAttrNameList(const char* path, int fd, std::list<std::string>& names);

// One extended attribute of one path as a file. Reading takes the whole
// value at the first read (again when it grew in between) and serves it
// from there in pieces of any size. Writing collects the value; Flush sets
// it in one call, replacing the attribute or creating it (an empty value
// included). The position counts bytes of the collected or read value.
class XAttrStream : public rio_file {
 public:
  // Asks for the value's length at once: Size() is -1 when that failed
  // (Errno() says why). `fd`, when not -1, is the file at `path` already
  // open, which is read through instead of the path.
  XAttrStream(const char* path, const char* name, int fd = -1);
  ~XAttrStream() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;
  // Appends at the position (which only the reading side moves back).
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  // Sets the collected value; 0x4000E with the errno when the file system
  // refuses it (not supported, not permitted, too long), 0x40004 when it is
  // full, 0x40003 for an I/O error, a read-only file system or a vanished
  // entry.
  void Flush() override;
  long long Size() override { return m_size; }
  long long Rewind() override { return Seek(0); }
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // Always 0x4000E: a value is replaced whole, never cut.
  void Truncate(long long size) override;

  // Reads the whole value now; 0x40001 with the errno on failure. A value
  // that vanished since it was listed gives ENODATA as the errno.
  [[nodiscard]] Common::Error Load();
  int Errno() const noexcept { return m_errno; }
  const std::vector<unsigned char>& Value() const noexcept { return m_value; }

 private:
  ssize_t Get(void* value, std::size_t size) const;

  std::string m_path;
  std::string m_name;
  int m_fd = -1;
  long long m_position = 0;
  long long m_size = -1;
  int m_errno = 0;
  bool m_loaded = false;
  std::vector<unsigned char> m_value;
};
