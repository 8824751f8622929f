#pragma once

// Test doubles of the file interfaces: a random-access file held in memory,
// and a decorator-free variant that fails or shortens writes on demand.
// Header-only, so the testing library needs no link to the file library.

#include <algorithm>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/file_error.h"

namespace Testing {

// A read-write random-access file over a byte string.
class MemoryFile : public rio_file {
 public:
  MemoryFile() = default;
  explicit MemoryFile(std::string content) : m_data(std::move(content)) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_position >= static_cast<long long>(m_data.size())) return;
    const std::size_t available = m_data.size() - static_cast<std::size_t>(m_position);
    done = static_cast<unsigned long>(std::min<std::size_t>(available, size));
    std::memcpy(buffer, m_data.data() + m_position, done);
    m_position += static_cast<long long>(done);
  }

  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    unsigned long allowed = size;
    if (m_capacity >= 0) {
      const long long room = std::max<long long>(0, m_capacity - m_position);
      allowed = static_cast<unsigned long>(std::min<long long>(room, static_cast<long long>(size)));
    }
    const std::size_t end = static_cast<std::size_t>(m_position) + allowed;
    if (end > m_data.size()) m_data.resize(end, '\0');
    std::memcpy(m_data.data() + m_position, data, allowed);
    m_position += static_cast<long long>(allowed);
    done = allowed;
  }

  long long Seek(long long position) override { return SetPosition(position); }
  long long SeekRel(long long delta) override { return SetPosition(m_position + delta); }
  long long SeekEnd(long long delta) override {
    return SetPosition(static_cast<long long>(m_data.size()) + delta);
  }

  void Truncate(long long size) override {
    if (IsErrorPending()) return;
    if (size < 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    m_data.resize(static_cast<std::size_t>(size), '\0');
  }

  // Writes stop (short, without an error) once the file would pass `bytes`;
  // a negative value removes the limit.
  void SetCapacity(long long bytes) { m_capacity = bytes; }

  const std::string& Data() const { return m_data; }
  long long Position() const { return m_position; }

 private:
  long long SetPosition(long long position) {
    if (position < 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
      return 0;
    }
    m_position = position;
    return m_position;
  }

  std::string m_data;
  long long m_position = 0;
  long long m_capacity = -1;
};

// A memory file whose Nth write (counting from 1) fails with `code`.
class FailingWriteFile : public MemoryFile {
 public:
  FailingWriteFile(unsigned int failing_write, unsigned int code = File::kWriteError)
      : m_failAt(failing_write), m_code(code) {}

  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (++m_writes == m_failAt) {
      SetError(Common::Error(COMMON_LOCATION, m_code, File::ErrorText(m_code)));
      return;
    }
    MemoryFile::Write(data, size, done);
  }

  unsigned int Writes() const { return m_writes; }

 private:
  unsigned int m_failAt;
  unsigned int m_code;
  unsigned int m_writes = 0;
};

}  // namespace Testing
