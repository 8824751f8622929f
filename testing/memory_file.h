#pragma once

// Test doubles of the file interfaces: a random-access file held in memory,
// and a decorator-free variant that fails or shortens writes on demand.
// Defined once in the testing library (memory_file.cpp): over a hundred test
// objects use them, and each compiled its own copy while they were inline.

#include <algorithm>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/file_error.h"

namespace Testing {

// A read-write random-access file over a byte string.
class MemoryFile : public rio_file {
 public:
  MemoryFile();
  explicit MemoryFile(std::string content);
  ~MemoryFile() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  void Truncate(long long size) override;

  // Writes stop (short, without an error) once the file would pass `bytes`;
  // a negative value removes the limit.
  void SetCapacity(long long bytes) { m_capacity = bytes; }

  const std::string& Data() const { return m_data; }
  long long Position() const { return m_position; }

 private:
  long long SetPosition(long long position);

  std::string m_data;
  long long m_position = 0;
  long long m_capacity = -1;
};

// A memory file whose Nth write (counting from 1) fails with `code`.
class FailingWriteFile : public MemoryFile {
 public:
  FailingWriteFile(unsigned int failing_write, unsigned int code = File::kWriteError);
  ~FailingWriteFile() override;

  void Write(const void* data, unsigned long size, unsigned long& done) override;

  unsigned int Writes() const { return m_writes; }

 private:
  unsigned int m_failAt;
  unsigned int m_code;
  unsigned int m_writes = 0;
};

}  // namespace Testing
