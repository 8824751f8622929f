#include "testing/memory_file.h"

#include <algorithm>
#include <cstring>

namespace Testing {

MemoryFile::MemoryFile() = default;
MemoryFile::MemoryFile(std::string content) : m_data(std::move(content)) {}
MemoryFile::~MemoryFile() = default;

void MemoryFile::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (m_position >= static_cast<long long>(m_data.size())) return;
  const std::size_t available = m_data.size() - static_cast<std::size_t>(m_position);
  done = static_cast<unsigned long>(std::min<std::size_t>(available, size));
  std::memcpy(buffer, m_data.data() + m_position, done);
  m_position += static_cast<long long>(done);
}

void MemoryFile::Write(const void* data, unsigned long size, unsigned long& done) {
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

long long MemoryFile::Seek(long long position) { return SetPosition(position); }
long long MemoryFile::SeekRel(long long delta) { return SetPosition(m_position + delta); }
long long MemoryFile::SeekEnd(long long delta) { return SetPosition(static_cast<long long>(m_data.size()) + delta); }

void MemoryFile::Truncate(long long size) {
  if (IsErrorPending()) return;
  if (size < 0) {
    SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
    return;
  }
  m_data.resize(static_cast<std::size_t>(size), '\0');
}

long long MemoryFile::SetPosition(long long position) {
  if (position < 0) {
    SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
    return 0;
  }
  m_position = position;
  return m_position;
}

FailingWriteFile::FailingWriteFile(unsigned int failing_write, unsigned int code)
    : m_failAt(failing_write), m_code(code) {}
FailingWriteFile::~FailingWriteFile() = default;

void FailingWriteFile::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (++m_writes == m_failAt) {
    SetError(Common::Error(COMMON_LOCATION, m_code, File::ErrorText(m_code)));
    return;
  }
  MemoryFile::Write(data, size, done);
}

}  // namespace Testing
