#pragma once

// What the disc image tests share: UTF-16 of UTF-8, a shell's output, and
// an output file that keeps every byte written to it.

#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "testing/temp_dir.h"

namespace CdImageTest {

inline Common::WString W(const std::string& utf8) { return Common::Utf8ToWString(utf8); }

// The output of a shell command, its last newline dropped.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out = Testing::Capture(command, status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Keeps every byte written to it; seekable, and counts its flushes.
class RecordingOut : public ro_file {
 public:
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    const auto* from = static_cast<const unsigned char*>(data);
    if (m_at + size > bytes.size()) bytes.resize(m_at + size);
    std::memcpy(bytes.data() + m_at, from, size);
    m_at += size;
    done = size;
  }
  void Flush() override { ++flushes; }
  long long Seek(long long position) override { return static_cast<long long>(m_at = static_cast<std::size_t>(position)); }
  long long SeekRel(long long delta) override { return Seek(static_cast<long long>(m_at) + delta); }
  long long SeekEnd(long long delta) override { return Seek(static_cast<long long>(bytes.size()) + delta); }
  void Truncate(long long size) override { bytes.resize(static_cast<std::size_t>(size)); }

  const unsigned char* Sector(std::size_t index) const { return bytes.data() + index * 2048; }
  std::size_t Count() const { return bytes.size() / 2048; }

  std::vector<unsigned char> bytes;
  int flushes = 0;

 private:
  std::size_t m_at = 0;
};

}  // namespace CdImageTest
