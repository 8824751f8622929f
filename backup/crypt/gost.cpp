#include "backup/crypt/gost.h"
#include "common/endian.h"

#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>

namespace Crypto {
namespace Gost {

const SubstBlock kCryptoProA = {
    {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4},
    {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
    {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
    {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
    {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
    {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
    {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
    {0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
};

const SubstBlock kTestParamSet = {
    {0x1, 0xF, 0xD, 0x0, 0x5, 0x7, 0xA, 0x4, 0x9, 0x2, 0x3, 0xE, 0x6, 0xB, 0x8, 0xC},
    {0xD, 0xB, 0x4, 0x1, 0x3, 0xF, 0x5, 0x9, 0x0, 0xA, 0xE, 0x7, 0x6, 0x8, 0x2, 0xC},
    {0x4, 0xB, 0xA, 0x0, 0x7, 0x2, 0x1, 0xD, 0x3, 0x6, 0x8, 0x5, 0x9, 0xC, 0xF, 0xE},
    {0x6, 0xC, 0x7, 0x1, 0x5, 0xF, 0xD, 0x8, 0x4, 0xA, 0x9, 0xE, 0x0, 0x3, 0xB, 0x2},
    {0x7, 0xD, 0xA, 0x1, 0x0, 0x8, 0x9, 0xF, 0xE, 0x4, 0x6, 0xC, 0xB, 0x2, 0x5, 0x3},
    {0x5, 0x8, 0x1, 0xD, 0xA, 0x3, 0x4, 0x2, 0xE, 0xF, 0xC, 0x7, 0x6, 0x0, 0x9, 0xB},
    {0xE, 0xB, 0x4, 0xC, 0x6, 0xD, 0xF, 0xA, 0x2, 0x3, 0x8, 0x1, 0x0, 0x7, 0x5, 0x9},
    {0x4, 0xA, 0x9, 0x2, 0xD, 0x8, 0x0, 0xE, 0x6, 0xB, 0x1, 0xC, 0x7, 0xF, 0x5, 0x3},
};

const SubstBlock kHashCryptoProParamSet = {
    {0x1, 0x3, 0xA, 0x9, 0x5, 0xB, 0x4, 0xF, 0x8, 0x6, 0x7, 0xE, 0xD, 0x0, 0x2, 0xC},
    {0xD, 0xE, 0x4, 0x1, 0x7, 0x0, 0x5, 0xA, 0x3, 0xC, 0x8, 0xF, 0x6, 0x2, 0x9, 0xB},
    {0x7, 0x6, 0x2, 0x4, 0xD, 0x9, 0xF, 0x0, 0xA, 0x1, 0x5, 0xB, 0x8, 0xE, 0xC, 0x3},
    {0x7, 0x6, 0x4, 0xB, 0x9, 0xC, 0x2, 0xA, 0x1, 0x8, 0x0, 0xE, 0xF, 0xD, 0x3, 0x5},
    {0x4, 0xA, 0x7, 0xC, 0x0, 0xF, 0x2, 0x8, 0xE, 0x1, 0x6, 0x5, 0xD, 0xB, 0x9, 0x3},
    {0x7, 0xF, 0xC, 0xE, 0x9, 0x4, 0x1, 0x0, 0x3, 0xB, 0x5, 0x2, 0x6, 0xA, 0x8, 0xD},
    {0x5, 0xF, 0x4, 0x0, 0x2, 0xD, 0xB, 0x9, 0x1, 0x7, 0x6, 0x3, 0xC, 0xE, 0xA, 0x8},
    {0xA, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xD, 0xC, 0xE, 0x0, 0x9, 0x2, 0xB, 0xF},
};

namespace gost_cpp { namespace {

// The tables hold the substitution already rotated by 11 bits.
inline std::uint32_t GostF(const Context& c, std::uint32_t x) {
  return c.k87[x >> 24 & 255] ^ c.k65[x >> 16 & 255] ^ c.k43[x >> 8 & 255] ^ c.k21[x & 255];
}

inline std::uint32_t GostLoad32(const unsigned char* p) { return Common::LoadLE32(p); }

inline void GostStore32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// 32 rounds in the key order of `Decrypt` over N independent blocks side by
// side (their look-ups overlap); the halves swap names every round instead
// of swapping values.
template <bool Decrypt, int N>
inline void GostRounds(const Context& c, const unsigned char* in, unsigned char* out) {
  std::uint32_t n1[N], n2[N];
  for (int b = 0; b < N; ++b) {
    n1[b] = GostLoad32(in + 8 * b);
    n2[b] = GostLoad32(in + 8 * b + 4);
  }
  const auto up = [&] {
    for (int k = 0; k < 8; k += 2) {
      for (int b = 0; b < N; ++b) n2[b] ^= GostF(c, n1[b] + c.key[k]);
      for (int b = 0; b < N; ++b) n1[b] ^= GostF(c, n2[b] + c.key[k + 1]);
    }
  };
  const auto down = [&] {
    for (int k = 7; k > 0; k -= 2) {
      for (int b = 0; b < N; ++b) n2[b] ^= GostF(c, n1[b] + c.key[k]);
      for (int b = 0; b < N; ++b) n1[b] ^= GostF(c, n2[b] + c.key[k - 1]);
    }
  };
  if (Decrypt) {
    up();
    down(), down(), down();
  } else {
    up(), up(), up();
    down();
  }
  for (int b = 0; b < N; ++b) {
    GostStore32(out + 8 * b, n2[b]);
    GostStore32(out + 8 * b + 4, n1[b]);
  }
}

} }  // namespace gost_cpp

void InitContext(Context& ctx, const SubstBlock& b) {
  std::memset(&ctx, 0, sizeof(ctx));
  const auto rotate = [](std::uint32_t x) { return x << 11 | x >> (32 - 11); };
  for (int i = 0; i < 256; ++i) {
    ctx.k87[i] = rotate(std::uint32_t(b.k8[i >> 4] << 4 | b.k7[i & 15]) << 24);
    ctx.k65[i] = rotate(std::uint32_t(b.k6[i >> 4] << 4 | b.k5[i & 15]) << 16);
    ctx.k43[i] = rotate(std::uint32_t(b.k4[i >> 4] << 4 | b.k3[i & 15]) << 8);
    ctx.k21[i] = rotate(std::uint32_t(b.k2[i >> 4] << 4 | b.k1[i & 15]));
  }
}

void SetKey(Context& ctx, const unsigned char key[32]) {
  for (int i = 0; i < 8; ++i) ctx.key[i] = gost_cpp::GostLoad32(key + 4 * i);
}

void EncryptBlock(const Context& ctx, const unsigned char in[8], unsigned char out[8]) { gost_cpp::GostRounds<false, 1>(ctx, in, out); }

void DecryptBlock(const Context& ctx, const unsigned char in[8], unsigned char out[8]) { gost_cpp::GostRounds<true, 1>(ctx, in, out); }

void DecryptBlocks4(const Context& ctx, const unsigned char in[32], unsigned char out[32]) {
  gost_cpp::GostRounds<true, 4>(ctx, in, out);
}

// ---- GOST R 34.11-94 ----

namespace gost_cpp { namespace {

// Transposes a 32-byte value into the cipher key of one step (P).
void HashSwapBytes(const unsigned char* w, unsigned char* k) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) k[i + 4 * j] = w[8 * i + j];
}

// A: shifts by 8 bytes, the new top is the XOR of the two lowest 8-byte words.
void HashCircleXor8(const unsigned char* w, unsigned char* k) {
  unsigned char buf[8];
  std::memcpy(buf, w, 8);
  std::memmove(k, w + 8, 24);
  for (int i = 0; i < 8; ++i) k[i + 24] = buf[i] ^ k[i];
}

// psi: one shift of the 16-bit linear feedback register.
void HashTransform3(unsigned char* d) {
  const unsigned short acc =
      static_cast<unsigned short>((d[0] ^ d[2] ^ d[4] ^ d[6] ^ d[24] ^ d[30]) |
                                  ((d[1] ^ d[3] ^ d[5] ^ d[7] ^ d[25] ^ d[31]) << 8));
  std::memmove(d, d + 2, 30);
  d[30] = static_cast<unsigned char>(acc & 0xff);
  d[31] = static_cast<unsigned char>(acc >> 8);
}

void HashAddBlocks(unsigned char* left, const unsigned char* right) {
  unsigned int carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned int sum = unsigned(left[i]) + unsigned(right[i]) + carry;
    left[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
}

void HashXor(unsigned char* r, const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 32; ++i) r[i] = a[i] ^ b[i];
}

} }  // namespace gost_cpp

Hash3411::Hash3411(const SubstBlock& box) { InitContext(m_cipher, box); }

Hash3411::~Hash3411() {
  // The cipher keys of the steps are derived from the hashed data (passwords).
  OPENSSL_cleanse(&m_cipher, sizeof(m_cipher));
  OPENSSL_cleanse(m_h, sizeof(m_h));
  OPENSSL_cleanse(m_sum, sizeof(m_sum));
  OPENSSL_cleanse(m_rest, sizeof(m_rest));
}

void Hash3411::Step(unsigned char* h, const unsigned char* m) {
  unsigned char u[32], w[32], v[32], s[32], key[32];
  auto encrypt = [&](const unsigned char* in, unsigned char* out) {
    SetKey(m_cipher, key);
    EncryptBlock(m_cipher, in, out);
  };
  gost_cpp::HashXor(w, h, m);
  gost_cpp::HashSwapBytes(w, key);
  encrypt(h, s);

  gost_cpp::HashCircleXor8(h, u);
  gost_cpp::HashCircleXor8(m, v);
  gost_cpp::HashCircleXor8(v, v);
  gost_cpp::HashXor(w, u, v);
  gost_cpp::HashSwapBytes(w, key);
  encrypt(h + 8, s + 8);

  gost_cpp::HashCircleXor8(u, u);
  // The constant C3.
  for (int i : {31, 29, 28, 24, 23, 20, 18, 17, 14, 12, 10, 8, 7, 5, 3, 1})
    u[i] = static_cast<unsigned char>(~u[i]);
  gost_cpp::HashCircleXor8(v, v);
  gost_cpp::HashCircleXor8(v, v);
  gost_cpp::HashXor(w, u, v);
  gost_cpp::HashSwapBytes(w, key);
  encrypt(h + 16, s + 16);

  gost_cpp::HashCircleXor8(u, u);
  gost_cpp::HashCircleXor8(v, v);
  gost_cpp::HashCircleXor8(v, v);
  gost_cpp::HashXor(w, u, v);
  gost_cpp::HashSwapBytes(w, key);
  encrypt(h + 24, s + 24);

  for (int i = 0; i < 12; ++i) gost_cpp::HashTransform3(s);
  gost_cpp::HashXor(s, s, m);
  gost_cpp::HashTransform3(s);
  gost_cpp::HashXor(s, s, h);
  for (int i = 0; i < 61; ++i) gost_cpp::HashTransform3(s);
  std::memcpy(h, s, 32);
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(w, sizeof(w));
  OPENSSL_cleanse(u, sizeof(u));
  OPENSSL_cleanse(v, sizeof(v));
}

void Hash3411::Update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (m_left > 0) {
    const std::size_t add = size < 32 - m_left ? size : 32 - m_left;
    std::memcpy(m_rest + m_left, p, add);
    m_left += static_cast<unsigned int>(add);
    p += add;
    size -= add;
    if (m_left < 32) return;
    Step(m_h, m_rest);
    gost_cpp::HashAddBlocks(m_sum, m_rest);
    m_length += 32;
    m_left = 0;
  }
  while (size >= 32) {
    Step(m_h, p);
    gost_cpp::HashAddBlocks(m_sum, p);
    m_length += 32;
    p += 32;
    size -= 32;
  }
  if (size > 0) {
    std::memcpy(m_rest, p, size);
    m_left = static_cast<unsigned int>(size);
  }
}

void Hash3411::Final(unsigned char out[kLength]) {
  unsigned char buf[32];
  std::uint64_t length = m_length;
  if (m_left > 0) {
    std::memset(buf, 0, 32);
    std::memcpy(buf, m_rest, m_left);
    Step(m_h, buf);
    gost_cpp::HashAddBlocks(m_sum, buf);
    length += m_left;
  }
  std::memset(buf, 0, 32);
  std::uint64_t bits = length << 3;
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<unsigned char>(bits);
    bits >>= 8;
  }
  Step(m_h, buf);
  Step(m_h, m_sum);
  std::memcpy(out, m_h, 32);
}

}  // namespace Gost
}  // namespace Crypto
