#include "backup/crypt/sha0.h"
#include "common/endian.h"

#include <cstring>

namespace Crypto {

namespace sha0_cpp { namespace {

inline std::uint32_t Sha0Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

} }  // namespace sha0_cpp

void Sha0::Reset() {
  m_state[0] = 0x67452301u;
  m_state[1] = 0xEFCDAB89u;
  m_state[2] = 0x98BADCFEu;
  m_state[3] = 0x10325476u;
  m_state[4] = 0xC3D2E1F0u;
  m_length = 0;
  m_used = 0;
}

void Sha0::Block(const unsigned char* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = Common::LoadBE32(block + 4 * i);
  // The one difference from SHA-1: no rotation here.
  for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];

  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t t = sha0_cpp::Sha0Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = sha0_cpp::Sha0Rotl(b, 30);
    b = a;
    a = t;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
}

void Sha0::Update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  m_length += size;
  if (m_used > 0) {
    const std::size_t take = size < 64 - m_used ? size : 64 - m_used;
    std::memcpy(m_buffer + m_used, p, take);
    m_used += static_cast<unsigned int>(take);
    p += take;
    size -= take;
    if (m_used < 64) return;
    Block(m_buffer);
    m_used = 0;
  }
  while (size >= 64) {
    Block(p);
    p += 64;
    size -= 64;
  }
  if (size > 0) {
    std::memcpy(m_buffer, p, size);
    m_used = static_cast<unsigned int>(size);
  }
}

void Sha0::Final(unsigned char out[kLength]) {
  const std::uint64_t bits = m_length * 8;
  unsigned char pad[72] = {0x80};
  const unsigned int padLength = (m_used < 56 ? 56 : 120) - m_used;
  unsigned char lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(pad, padLength);
  Update(lengthBytes, 8);
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<unsigned char>(m_state[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(m_state[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(m_state[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(m_state[i]);
  }
}

}  // namespace Crypto
