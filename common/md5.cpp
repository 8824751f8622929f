#include "common/endian.h"
#include "common/md5.h"

#include <cstring>

namespace md5_cpp { namespace {

constexpr std::uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline std::uint32_t Md5Rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

} }  // namespace md5_cpp

MD5Context::MD5Context() { Reset(); }

void MD5Context::Reset() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_bytes = 0;
}

// The 64 steps written out: with the shifts, message words and functions
// fixed at each step the compiler keeps the state in registers, where a loop
// choosing them per step ran at about half the speed (the ext processors
// hash every inode through this before a backup's workers start).
#define KESTROM_MD5_STEP(f, a, b, c, d, k, s, i) \
  a += f(b, c, d) + m[k] + md5_cpp::kMd5Sines[i];         \
  a = b + md5_cpp::Md5Rotl(a, s)

void MD5Context::Transform(const unsigned char* block) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Common::LoadLE32(block + 4 * i);
  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  const auto F = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); };
  const auto G = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); };
  const auto H = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  const auto I = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); };
  KESTROM_MD5_STEP(F, a, b, c, d, 0, 7, 0);
  KESTROM_MD5_STEP(F, d, a, b, c, 1, 12, 1);
  KESTROM_MD5_STEP(F, c, d, a, b, 2, 17, 2);
  KESTROM_MD5_STEP(F, b, c, d, a, 3, 22, 3);
  KESTROM_MD5_STEP(F, a, b, c, d, 4, 7, 4);
  KESTROM_MD5_STEP(F, d, a, b, c, 5, 12, 5);
  KESTROM_MD5_STEP(F, c, d, a, b, 6, 17, 6);
  KESTROM_MD5_STEP(F, b, c, d, a, 7, 22, 7);
  KESTROM_MD5_STEP(F, a, b, c, d, 8, 7, 8);
  KESTROM_MD5_STEP(F, d, a, b, c, 9, 12, 9);
  KESTROM_MD5_STEP(F, c, d, a, b, 10, 17, 10);
  KESTROM_MD5_STEP(F, b, c, d, a, 11, 22, 11);
  KESTROM_MD5_STEP(F, a, b, c, d, 12, 7, 12);
  KESTROM_MD5_STEP(F, d, a, b, c, 13, 12, 13);
  KESTROM_MD5_STEP(F, c, d, a, b, 14, 17, 14);
  KESTROM_MD5_STEP(F, b, c, d, a, 15, 22, 15);
  KESTROM_MD5_STEP(G, a, b, c, d, 1, 5, 16);
  KESTROM_MD5_STEP(G, d, a, b, c, 6, 9, 17);
  KESTROM_MD5_STEP(G, c, d, a, b, 11, 14, 18);
  KESTROM_MD5_STEP(G, b, c, d, a, 0, 20, 19);
  KESTROM_MD5_STEP(G, a, b, c, d, 5, 5, 20);
  KESTROM_MD5_STEP(G, d, a, b, c, 10, 9, 21);
  KESTROM_MD5_STEP(G, c, d, a, b, 15, 14, 22);
  KESTROM_MD5_STEP(G, b, c, d, a, 4, 20, 23);
  KESTROM_MD5_STEP(G, a, b, c, d, 9, 5, 24);
  KESTROM_MD5_STEP(G, d, a, b, c, 14, 9, 25);
  KESTROM_MD5_STEP(G, c, d, a, b, 3, 14, 26);
  KESTROM_MD5_STEP(G, b, c, d, a, 8, 20, 27);
  KESTROM_MD5_STEP(G, a, b, c, d, 13, 5, 28);
  KESTROM_MD5_STEP(G, d, a, b, c, 2, 9, 29);
  KESTROM_MD5_STEP(G, c, d, a, b, 7, 14, 30);
  KESTROM_MD5_STEP(G, b, c, d, a, 12, 20, 31);
  KESTROM_MD5_STEP(H, a, b, c, d, 5, 4, 32);
  KESTROM_MD5_STEP(H, d, a, b, c, 8, 11, 33);
  KESTROM_MD5_STEP(H, c, d, a, b, 11, 16, 34);
  KESTROM_MD5_STEP(H, b, c, d, a, 14, 23, 35);
  KESTROM_MD5_STEP(H, a, b, c, d, 1, 4, 36);
  KESTROM_MD5_STEP(H, d, a, b, c, 4, 11, 37);
  KESTROM_MD5_STEP(H, c, d, a, b, 7, 16, 38);
  KESTROM_MD5_STEP(H, b, c, d, a, 10, 23, 39);
  KESTROM_MD5_STEP(H, a, b, c, d, 13, 4, 40);
  KESTROM_MD5_STEP(H, d, a, b, c, 0, 11, 41);
  KESTROM_MD5_STEP(H, c, d, a, b, 3, 16, 42);
  KESTROM_MD5_STEP(H, b, c, d, a, 6, 23, 43);
  KESTROM_MD5_STEP(H, a, b, c, d, 9, 4, 44);
  KESTROM_MD5_STEP(H, d, a, b, c, 12, 11, 45);
  KESTROM_MD5_STEP(H, c, d, a, b, 15, 16, 46);
  KESTROM_MD5_STEP(H, b, c, d, a, 2, 23, 47);
  KESTROM_MD5_STEP(I, a, b, c, d, 0, 6, 48);
  KESTROM_MD5_STEP(I, d, a, b, c, 7, 10, 49);
  KESTROM_MD5_STEP(I, c, d, a, b, 14, 15, 50);
  KESTROM_MD5_STEP(I, b, c, d, a, 5, 21, 51);
  KESTROM_MD5_STEP(I, a, b, c, d, 12, 6, 52);
  KESTROM_MD5_STEP(I, d, a, b, c, 3, 10, 53);
  KESTROM_MD5_STEP(I, c, d, a, b, 10, 15, 54);
  KESTROM_MD5_STEP(I, b, c, d, a, 1, 21, 55);
  KESTROM_MD5_STEP(I, a, b, c, d, 8, 6, 56);
  KESTROM_MD5_STEP(I, d, a, b, c, 15, 10, 57);
  KESTROM_MD5_STEP(I, c, d, a, b, 6, 15, 58);
  KESTROM_MD5_STEP(I, b, c, d, a, 13, 21, 59);
  KESTROM_MD5_STEP(I, a, b, c, d, 4, 6, 60);
  KESTROM_MD5_STEP(I, d, a, b, c, 11, 10, 61);
  KESTROM_MD5_STEP(I, c, d, a, b, 2, 15, 62);
  KESTROM_MD5_STEP(I, b, c, d, a, 9, 21, 63);
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

#undef KESTROM_MD5_STEP

void MD5Context::Update(const void* data, unsigned int length) {
  if (length == 0) return;
  const auto* in = static_cast<const unsigned char*>(data);
  unsigned used = static_cast<unsigned>(m_bytes & 63);
  m_bytes += length;
  if (used) {
    const unsigned take = length < 64 - used ? length : 64 - used;
    std::memcpy(m_buffer + used, in, take);
    in += take;
    length -= take;
    used += take;
    if (used < 64) return;
    Transform(m_buffer);
  }
  for (; length >= 64; in += 64, length -= 64) Transform(in);
  if (length) std::memcpy(m_buffer, in, length);
}

void MD5Context::Final(unsigned char* digest) {
  const std::uint64_t bits = m_bytes * 8;
  unsigned char pad[72] = {0x80};
  const unsigned used = static_cast<unsigned>(m_bytes & 63);
  const unsigned padLength = used < 56 ? 56 - used : 120 - used;
  Update(pad, padLength);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
  Update(length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(m_state[i] >> (8 * j));
  }
  Reset();
}

void MD5Crypt(MD5PasswordHash& hash, const void* data, unsigned int size) {
  static const char kMagic[] = "$1$";
  const auto* password = static_cast<const unsigned char*>(data);
  const unsigned char* salt = hash.salt;
  constexpr unsigned kSalt = sizeof(hash.salt);
  unsigned char alternate[16];

  MD5Context ctx;
  ctx.Update(password, size);
  ctx.Update(salt, kSalt);
  ctx.Update(password, size);
  ctx.Final(alternate);

  ctx.Update(password, size);
  ctx.Update(kMagic, 3);
  ctx.Update(salt, kSalt);
  for (unsigned left = size; left > 0; left -= left > 16 ? 16 : left) {
    ctx.Update(alternate, left > 16 ? 16 : left);
  }
  static const unsigned char kZero = 0;
  for (unsigned bits = size; bits; bits >>= 1) {
    ctx.Update((bits & 1) ? &kZero : password, 1);
  }
  unsigned char result[16];
  ctx.Final(result);

  for (unsigned i = 0; i < 1000; ++i) {
    if (i & 1) {
      ctx.Update(password, size);
    } else {
      ctx.Update(result, 16);
    }
    if (i % 3) ctx.Update(salt, kSalt);
    if (i % 7) ctx.Update(password, size);
    if (i & 1) {
      ctx.Update(result, 16);
    } else {
      ctx.Update(password, size);
    }
    ctx.Final(result);
  }
  std::memcpy(hash.digest, result, sizeof(result));
}
