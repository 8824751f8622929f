#pragma once

// SHA as first published in FIPS 180 (SHA-0): SHA-1 without the one-bit
// rotation in the message schedule. Kept only so that old archives that name
// digest algorithm 1 still verify.

#include <cstddef>
#include <cstdint>

namespace Crypto {

class Sha0 {
 public:
  static constexpr unsigned int kLength = 20;

  Sha0() { Reset(); }
  void Reset();
  void Update(const void* data, std::size_t size);
  void Final(unsigned char out[kLength]);

 private:
  void Block(const unsigned char* block);

  std::uint32_t m_state[5];
  std::uint64_t m_length;  // bytes
  unsigned char m_buffer[64];
  unsigned int m_used;
};

}  // namespace Crypto
