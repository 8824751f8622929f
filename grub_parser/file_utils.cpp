#include "grub_parser/file_utils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace file_utils_cpp { namespace {

constexpr unsigned kReaderBufferSize = 4096;
constexpr unsigned kEndLineWindow = 4096;
constexpr unsigned kFirstChunk = 256;

} }  // namespace file_utils_cpp

template <>
unsigned read_line<char>(ri_file& file, char* buffer, unsigned size) {
  unsigned long got = 0;
  file.Read(buffer, size, got);
  if (file.IsErrorPending() || got == 0) return kNoLine;
  const unsigned n = static_cast<unsigned>(got);
  unsigned length = n;
  unsigned used = n;
  for (unsigned i = 0; i < n; ++i) {
    if (buffer[i] == '\n') {
      length = i;
      used = i + 1;
      break;
    }
    if (buffer[i] == '\r' && i + 1 < n && buffer[i + 1] == '\n') {
      length = i;
      used = i + 2;
      break;
    }
  }
  if (used < n) {
    file.SeekRel(static_cast<long long>(used) - static_cast<long long>(n));
    if (file.IsErrorPending()) return 0;
  }
  return length;
}

template <>
unsigned read_line_buffer<char>(ri_file& file, std::unique_ptr<char[]>& buffer, unsigned& size,
                                std::size_t max_length) {
  unsigned n = 0;
  // Most lines are short: the first read asks for a small chunk, so a line
  // costs a read of about its own size rather than of the whole buffer.
  unsigned chunk = file_utils_cpp::kFirstChunk;
  for (;;) {
    // Grows when the line filled the buffer (or a buffer of 1 byte has no
    // room at all).
    if (size - n - 1 == 0) {
      const unsigned long long wanted = 2ull * size + 1;
      const unsigned capacity =
          static_cast<unsigned>(std::min<unsigned long long>(wanted, static_cast<unsigned long long>(max_length) + 2));
      std::unique_ptr<char[]> grown(new char[capacity]);
      std::memcpy(grown.get(), buffer.get(), n);
      buffer = std::move(grown);
      size = capacity;
    }
    const unsigned space = size - n - 1;
    const unsigned request = std::min(space, chunk);
    const unsigned a = read_line<char>(file, buffer.get() + n, request);
    if (a == 0) break;
    if (a == kNoLine) {
      if (n == 0) return kNoLine;
      break;
    }
    n += a;
    if (a < request) break;
    // The chunk was filled: the line may go on. A CR that ends the chunk may
    // be the first half of the terminator; it must not stay in the line.
    if (buffer[n - 1] == '\r') {
      char next = 0;
      unsigned long got = 0;
      file.Read(&next, 1, got);
      if (file.IsErrorPending()) return kNoLine;
      if (got == 1 && next == '\n') {
        --n;
        break;
      }
      if (got == 1) {
        file.SeekRel(-1);
        if (file.IsErrorPending()) return kNoLine;
      }
      if (got == 0) break;
    }
    if (n > max_length) {
      file.SetError(Grub::MakeError(COMMON_LOCATION, Grub::kTooLarge));
      return kNoLine;
    }
    chunk = chunk < (1u << 30) ? chunk * 2 : chunk;
  }
  if (n > max_length) {
    file.SetError(Grub::MakeError(COMMON_LOCATION, Grub::kTooLarge));
    return kNoLine;
  }
  buffer[n] = '\0';
  return n;
}

namespace file_utils_cpp { namespace {

// 1 with `style` set when a terminator lies within the next `count` bytes;
// 0 otherwise (also on a read error, which stays in the file).
int read_endline(ri_file& file, unsigned count, Grub::EndLineStyle& style) {
  std::vector<char> bytes(count);
  unsigned long got = 0;
  file.Read(bytes.data(), count, got);
  if (file.IsErrorPending() || got == 0) return 0;
  for (unsigned long i = 0; i < got; ++i) {
    if (bytes[i] == '\n') {
      style = Grub::EndLineLf;
      return 1;
    }
    if (bytes[i] == '\r' && i + 1 < got && bytes[i + 1] == '\n') {
      style = Grub::EndLineCrLf;
      return 1;
    }
  }
  return 0;
}

} }  // namespace file_utils_cpp

namespace Grub {

FileReader::FileReader(ri_file& file, std::size_t max_line) : m_file(file), m_maxLine(max_line) { Init(); }

void FileReader::Init() {
  m_file.Rewind();
  m_buffer.reset(new char[file_utils_cpp::kReaderBufferSize]);
  m_buffer[0] = '\0';
  m_capacity = file_utils_cpp::kReaderBufferSize;
  m_length = 0;
  m_lineStart = 0;
  m_terminated = false;
  TakeFileError();
}

bool FileReader::TakeFileError() {
  if (!m_file.IsErrorPending()) return false;
  Common::Error cause = m_file.GetError();
  if (m_error.Failed()) return true;  // the first failure is the one reported
  if (cause.GetCode() == kTooLarge)
    m_error = cause;
  else
    m_error = MakeError(COMMON_LOCATION, kReadError, cause);
  return true;
}

bool FileReader::Next() {
  if (m_error.Failed()) return false;
  m_lineStart = m_file.SeekRel(0);
  if (TakeFileError()) return false;
  const unsigned length = read_line_buffer<char>(m_file, m_buffer, m_capacity, m_maxLine);
  if (TakeFileError()) return false;
  if (length == kNoLine) return false;
  m_length = length;
  const long long end = m_file.SeekRel(0);
  if (TakeFileError()) return false;
  if (end > kMaxConfigSize) {
    m_error = MakeError(COMMON_LOCATION, kTooLarge);
    return false;
  }
  m_terminated = end - m_lineStart > static_cast<long long>(length);
  return true;
}

EndLineStyle FileReader::GetEndLine() {
  EndLineStyle style = EndLineLf;
  (void)file_utils_cpp::read_endline(m_file, file_utils_cpp::kEndLineWindow, style);  // finding no terminator leaves LF
  TakeFileError();
  Init();
  return style;
}

void FileReader::SetPosition(long long position) {
  m_file.Seek(position);
  TakeFileError();
}

}  // namespace Grub
