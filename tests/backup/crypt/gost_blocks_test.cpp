// GOST's four-block decryption against the one-block form, and CBC
// decryption through it at every length around its 32-byte steps, in place
// and not.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "backup/crypt/engines.h"
#include "backup/crypt/gost.h"

namespace gost_blocks_test {

using Bytes = std::vector<unsigned char>;

TEST(GostBlocks, FourAtOnceEqualOneByOne) {
  Crypto::Gost::Context ctx;
  Crypto::Gost::InitContext(ctx, Crypto::Gost::kCryptoProA);
  std::mt19937 rng(8);
  unsigned char key[32];
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  Crypto::Gost::SetKey(ctx, key);
  for (int round = 0; round < 50; ++round) {
    unsigned char in[32], four[32], one[32];
    for (auto& b : in) b = static_cast<unsigned char>(rng());
    Crypto::Gost::DecryptBlocks4(ctx, in, four);
    for (int i = 0; i < 4; ++i) Crypto::Gost::DecryptBlock(ctx, in + 8 * i, one + 8 * i);
    ASSERT_EQ(0, std::memcmp(four, one, 32)) << round;
  }
}

TEST(GostBlocks, CbcDecryptsEveryLengthInPlaceAndNot) {
  Crypto::Gost::Context ctx;
  unsigned char key[32];
  std::mt19937 rng(9);
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  Crypto::CryptEngineGOST::SetEncryptKey(key, 256, &ctx);
  Bytes plain(200);
  for (auto& b : plain) b = static_cast<unsigned char>(rng());
  for (unsigned long length = 0; length <= 200; length += 8) {
    SCOPED_TRACE(length);
    unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes cipher(length);
    unsigned char ivec[8];
    std::memcpy(ivec, iv, 8);
    Crypto::CryptEngineGOST::CBCEncrypt(plain.data(), cipher.data(), length, &ctx, ivec);
    const Bytes lastCipher(ivec, ivec + 8);
    // Apart, and in place.
    Bytes apart(length);
    std::memcpy(ivec, iv, 8);
    Crypto::CryptEngineGOST::CBCDecrypt(cipher.data(), apart.data(), length, &ctx, ivec);
    EXPECT_TRUE(std::equal(apart.begin(), apart.end(), plain.begin()));
    EXPECT_EQ(Bytes(ivec, ivec + 8), lastCipher);
    Bytes inPlace = cipher;
    std::memcpy(ivec, iv, 8);
    Crypto::CryptEngineGOST::CBCDecrypt(inPlace.data(), inPlace.data(), length, &ctx, ivec);
    EXPECT_EQ(inPlace, apart);
    EXPECT_EQ(Bytes(ivec, ivec + 8), lastCipher);
    // One block at a time chains the same way.
    Bytes pieces(length);
    std::memcpy(ivec, iv, 8);
    for (unsigned long at = 0; at < length; at += 8)
      Crypto::CryptEngineGOST::CBCDecrypt(cipher.data() + at, pieces.data() + at, 8, &ctx, ivec);
    EXPECT_EQ(pieces, apart);
  }
}

}  // namespace
