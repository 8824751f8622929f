#pragma once

// MD5 (RFC 1321) and the "$1$" MD5-crypt password hash.

#include <cstdint>

class MD5Context {
 public:
  MD5Context();
  void Update(const void* data, unsigned int length);
  // Writes the 16-byte digest and starts a new, empty one.
  void Final(unsigned char* digest);

 private:
  void Reset();
  void Transform(const unsigned char* block);

  std::uint32_t m_state[4];
  std::uint64_t m_bytes;
  unsigned char m_buffer[64];
};

// A 4-byte binary salt followed by the 16-byte digest.
struct MD5PasswordHash {
  unsigned char salt[4];
  unsigned char digest[16];
};
static_assert(sizeof(MD5PasswordHash) == 20);

// The MD5-crypt ("$1$") hash of `size` bytes with the salt already in `hash`;
// the raw 16-byte result goes to hash.digest (no text encoding).
void MD5Crypt(MD5PasswordHash& hash, const void* data, unsigned int size);
