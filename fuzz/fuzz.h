#pragma once

// What every fuzz target shares: libFuzzer's entry points, the check that
// stops a run when a reader breaks one of its promises, and small helpers
// over the input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: called once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace Fuzz {

// Aborts, so that libFuzzer keeps the input and a replay test fails.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// Hands out the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  std::size_t Left() const { return m_size - m_pos; }
  std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  unsigned Word() {
    const unsigned low = Byte();
    return low | static_cast<unsigned>(Byte()) << 8;
  }
  // The next `n` bytes (fewer at the end).
  std::string Take(std::size_t n) {
    if (n > Left()) n = Left();
    std::string out(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return out;
  }
  std::string Rest() { return Take(Left()); }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

// The byte form of an error chain (empty for success).
inline std::string SerializedBytes(const Common::Error& e) {
  unsigned length = 0;
  char* bytes = e.Serialize(length);
  std::string out(bytes ? bytes : "", length);
  delete[] bytes;
  return out;
}

}  // namespace Fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::Fuzz::Fail(#condition, __FILE__, __LINE__))
