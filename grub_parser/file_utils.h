#pragma once

// The line reader every GRUB configuration is read through, and two line
// helpers that other text readers (fstab) share.
//
// A line ends at the first LF or CR LF; a CR not followed by LF belongs to
// the line; the last line may lack a terminator. Lines are bytes (NUL
// included): no character set is assumed.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/export.h"
#include "file/file.h"
#include "grub_parser/grub_error.h"

// The end of the input or a read error, as a line length.
constexpr unsigned kNoLine = 0xFFFFFFFFu;

// Reads one line into `buffer` (at most `size` bytes, not terminated) and
// leaves the file just after the line's terminator. Returns the line's
// length; kNoLine at the end of the input or when the read failed (the
// file keeps the error); 0 also when the seek back failed (ditto).
template <class T>
unsigned read_line(ri_file& file, T* buffer, unsigned size);
template <>
KESTROM_HIDDEN unsigned read_line<char>(ri_file& file, char* buffer, unsigned size);

// Reads one whole line into `buffer`, growing it (capacity `size`, at least
// 1) when needed, and terminates it with a NUL. Returns its length, or
// kNoLine at the end of the input. A line longer than `max_length` is
// refused before it is read whole: the file then holds a kTooLarge error and
// the result is kNoLine. A read error is likewise left in the file.
template <class T>
unsigned read_line_buffer(ri_file& file, std::unique_ptr<T[]>& buffer, unsigned& size,
                          std::size_t max_length = Grub::kMaxLineLength);
template <>
KESTROM_HIDDEN unsigned read_line_buffer<char>(ri_file& file, std::unique_ptr<char[]>& buffer, unsigned& size,
                                               std::size_t max_length);

namespace Grub {

enum EndLineStyle { EndLineCrLf = 0, EndLineLf = 1 };

// Reads a configuration line by line. The file is not owned and must
// outlive the reader. A read error, or a line or file beyond the bounds of
// grub_error.h, ends the input and stays in GetError(): callers tell it
// apart from the end of the file, so a failed read never passes for a
// shorter file.
class FileReader {
 public:
  explicit FileReader(ri_file& file, std::size_t max_line = kMaxLineLength);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Back to the start of the file with a fresh buffer.
  void Init();
  // Reads the next line; false at the end of the input or after a failure.
  bool Next();
  // The current line, without its terminator.
  std::string GetString() const { return std::string(m_buffer.get(), m_length); }
  // The file's end-of-line style: CR LF when a CR LF pair comes before any
  // lone LF in the first 4096 bytes, else LF. Leaves the reader at the start.
  EndLineStyle GetEndLine();
  // Where the current line starts; SetPosition makes the next Next read the
  // line that starts there.
  long long SavePosition() const { return m_lineStart; }
  void SetPosition(long long position);

  // The failure that ended the input (empty while none).
  const Common::Error& GetError() const { return m_error; }
  bool Failed() const { return m_error.Failed(); }
  // Whether the line last read ended with a terminator (false only for a
  // last line that lacks one).
  bool LineTerminated() const { return m_terminated; }

 private:
  bool TakeFileError();

  ri_file& m_file;
  std::size_t m_maxLine;
  std::unique_ptr<char[]> m_buffer;
  unsigned m_capacity = 0;
  unsigned m_length = 0;
  long long m_lineStart = 0;
  bool m_terminated = false;
  Common::Error m_error;
};

}  // namespace Grub
