#pragma once

// Test files for the GRUB configuration reader: a memory file whose Nth read
// fails, and a long file made up as it is read (no memory behind it).

#include <algorithm>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/file_error.h"
#include "testing/memory_file.h"

namespace GrubTest {

// A memory file whose `fail_at`-th Read (from 1; 0: never) fails.
class FailingReadFile : public Testing::MemoryFile {
 public:
  FailingReadFile(std::string content, unsigned fail_at) : Testing::MemoryFile(std::move(content)), m_failAt(fail_at) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (++m_reads == m_failAt) {
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, File::ErrorText(File::kReadError)));
      return;
    }
    Testing::MemoryFile::Read(buffer, size, done);
  }
  unsigned Reads() const { return m_reads; }

 private:
  unsigned m_failAt;
  unsigned m_reads = 0;
};

// `size` bytes of `fill`, with no line end, generated on reading.
class GeneratedFile : public ri_file {
 public:
  GeneratedFile(long long size, char fill) : m_size(size), m_fill(fill) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending() || m_position >= m_size) return;
    done = static_cast<unsigned long>(std::min<long long>(static_cast<long long>(size), m_size - m_position));
    std::memset(buffer, m_fill, done);
    m_position += static_cast<long long>(done);
    m_bytesRead += static_cast<long long>(done);
  }
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position += delta; }
  long long SeekEnd(long long delta) override { return m_position = m_size + delta; }

  long long BytesRead() const { return m_bytesRead; }

 private:
  long long m_size;
  char m_fill;
  long long m_position = 0;
  long long m_bytesRead = 0;
};

}  // namespace GrubTest
