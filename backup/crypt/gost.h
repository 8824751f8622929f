#pragma once

// GOST 28147-89 (RFC 5830) in simple-substitution mode and the GOST R 34.11-94
// hash (RFC 5831), with the substitution boxes of RFC 4357. Byte conventions:
// a cipher block's bytes 0-3 and 4-7 are the little-endian halves N1 and N2;
// key words are read little-endian; the hash value is the final H as bytes.

#include <cstddef>
#include <cstdint>

namespace Crypto {
namespace Gost {

// Eight 4-bit S-boxes, listed from the one applied to the highest nibble (k8)
// down to the one applied to the lowest (k1).
struct SubstBlock {
  unsigned char k8[16], k7[16], k6[16], k5[16], k4[16], k3[16], k2[16], k1[16];
};

// id-Gost28147-89-CryptoPro-A-ParamSet: the set archives use, for the cipher
// and inside the hash alike.
extern const SubstBlock kCryptoProA;
// id-GostR3411-94-TestParamSet (the published hash examples).
extern const SubstBlock kTestParamSet;
// id-GostR3411-94-CryptoProParamSet.
extern const SubstBlock kHashCryptoProParamSet;

struct Context {
  std::uint32_t key[8];
  // Two neighbouring S-boxes per table, already shifted to their byte and
  // rotated left by 11 bits: a round is four look-ups and no rotation.
  std::uint32_t k87[256], k65[256], k43[256], k21[256];
};

// Zeroes the context and expands `box`.
void InitContext(Context& ctx, const SubstBlock& box);
void SetKey(Context& ctx, const unsigned char key[32]);
// `in` and `out` may be the same.
void EncryptBlock(const Context& ctx, const unsigned char in[8], unsigned char out[8]);
void DecryptBlock(const Context& ctx, const unsigned char in[8], unsigned char out[8]);
// Four blocks at once, for modes whose blocks decrypt independently (CBC).
void DecryptBlocks4(const Context& ctx, const unsigned char in[32], unsigned char out[32]);

// GOST R 34.11-94.
class Hash3411 {
 public:
  static constexpr unsigned int kLength = 32;

  explicit Hash3411(const SubstBlock& box);
  ~Hash3411();
  Hash3411(const Hash3411&) = delete;
  Hash3411& operator=(const Hash3411&) = delete;

  void Update(const void* data, std::size_t size);
  void Final(unsigned char out[kLength]);

 private:
  void Step(unsigned char* h, const unsigned char* m);

  Context m_cipher;
  std::uint64_t m_length = 0;
  unsigned char m_h[32] = {};
  unsigned char m_sum[32] = {};
  unsigned char m_rest[32] = {};
  unsigned int m_left = 0;
};

}  // namespace Gost
}  // namespace Crypto
