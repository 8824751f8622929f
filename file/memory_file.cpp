#include "file/memory_file.h"

#include <cstring>
#include <new>
#include <string>

#include "file/file_error.h"

namespace Common {

MemoryFile::~MemoryFile() = default;

namespace memory_file_cpp { namespace {

class MemoryFileImpl final : public MemoryFile {
 public:
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending() || size == 0) return;
    const long long length = static_cast<long long>(m_content.size());
    if (m_position < 0 || m_position >= length) return;
    const unsigned long long left = static_cast<unsigned long long>(length - m_position);
    const unsigned long n = left < size ? static_cast<unsigned long>(left) : size;
    std::memcpy(buffer, m_content.data() + m_position, n);
    m_position += static_cast<long long>(n);
    done = n;
  }

  const void* GetData() const override { return m_content.empty() ? nullptr : m_content.data(); }

  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending() || size == 0) return;
    if (m_position < 0 || m_position >= kMemoryFileLimit) return;
    const unsigned long long room = static_cast<unsigned long long>(kMemoryFileLimit - m_position);
    const std::size_t n = static_cast<std::size_t>(room < size ? room : size);
    const std::size_t at = static_cast<std::size_t>(m_position);
    try {
      if (at + n > m_content.size()) m_content.resize(at + n);
    } catch (const std::bad_alloc&) {
      SetError(Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    } catch (const std::length_error&) {
      SetError(Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    }
    std::memcpy(m_content.data() + at, data, n);
    done = static_cast<unsigned long>(n);
    m_position += static_cast<long long>(n);
  }

  void Truncate(long long size) override {
    if (IsErrorPending()) return;
    if (size == static_cast<long long>(m_content.size())) return;
    if (static_cast<unsigned long long>(size) > static_cast<unsigned long long>(kMemoryFileLimit)) {
      SetError(Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    try {
      m_content.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
      SetError(Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    }
  }

  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position = WrappingAdd(m_position, delta); }
  long long SeekEnd(long long delta) override {
    return m_position = WrappingAdd(static_cast<long long>(m_content.size()), delta);
  }
  long long Size() override { return static_cast<long long>(m_content.size()); }

 private:
  std::string m_content;
  long long m_position = 0;
};

} }  // namespace memory_file_cpp

MemoryFile* CreateMemoryFile() { return new (std::nothrow) memory_file_cpp::MemoryFileImpl(); }

}  // namespace Common
