#pragma once

// buf_ifile: a read-only random-access file over bytes already in memory, so
// that a parser written against ri_file can read a record from a buffer. It
// never fails: reading outside the bytes delivers nothing. The element type
// only decides how an owned buffer is freed; positions and sizes are bytes.

#include <cstring>

#include "file/file.h"

template <class T>
class buf_ifile : public ri_file {
 public:
  // Views `size` bytes at `data`; when `owned` is given the file frees it
  // (array delete) when destroyed. Viewed memory must outlive the file.
  buf_ifile(const void* data, long long size, T* owned = nullptr) noexcept
      : m_owned(owned), m_data(static_cast<const T*>(data)), m_size(size) {}
  ~buf_ifile() override { delete[] m_owned; }

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (m_position < 0 || m_position >= m_size) return;
    const long long left = m_size - m_position;
    const unsigned long n =
        static_cast<unsigned long long>(left) < size ? static_cast<unsigned long>(left) : size;
    std::memcpy(buffer, reinterpret_cast<const unsigned char*>(m_data) + m_position, n);
    m_position += static_cast<long long>(n);
    done = n;
  }
  using i_file::Read;

  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position = WrappingAdd(m_position, delta); }
  long long SeekEnd(long long delta) override { return m_position = WrappingAdd(m_size, delta); }

 private:
  T* m_owned;
  const T* m_data;
  long long m_position = 0;
  long long m_size;
};

extern template class buf_ifile<char>;
extern template class buf_ifile<unsigned char>;
extern template class buf_ifile<unsigned short>;
