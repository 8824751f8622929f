#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/crypt/engines.h"
#include "backup/crypt/hash.h"
#include "test_util.h"
#include "testing/temp_dir.h"

namespace engines_test {

using CryptTest::FromHex;
using CryptTest::Hex;
using CryptTest::Pattern;

TEST(CryptEngines, KeyLengths) {
  EXPECT_EQ(Crypto::CryptEngineAES::KeyLength(Crypto::kAlgorithmNone), 0u);
  EXPECT_EQ(Crypto::CryptEngineAES::KeyLength(Crypto::kAlgorithmAES128), 16u);
  EXPECT_EQ(Crypto::CryptEngineAES::KeyLength(Crypto::kAlgorithmAES192), 24u);
  EXPECT_EQ(Crypto::CryptEngineAES::KeyLength(Crypto::kAlgorithmAES256), 32u);
  EXPECT_EQ(Crypto::CryptEngineAES::KeyLength(Crypto::kAlgorithmGOST), 0u);
  EXPECT_EQ(Crypto::CryptEngineGOST::KeyLength(Crypto::kAlgorithmNone), 32u);
  for (unsigned n : {0u, 8u, 15u, 20u, 31u, 33u, 64u}) EXPECT_FALSE(Crypto::CryptEngineAES::IsValidKeyLength(n)) << n;
  for (unsigned n : {16u, 24u, 32u}) EXPECT_TRUE(Crypto::CryptEngineAES::IsValidKeyLength(n)) << n;
  EXPECT_TRUE(Crypto::CryptEngineGOST::IsValidKeyLength(32));
  EXPECT_FALSE(Crypto::CryptEngineGOST::IsValidKeyLength(16));
}

TEST(CryptEngines, AesBlockKnownAnswer) {
  // FIPS 197 appendix C.
  const auto pt = FromHex("00112233445566778899aabbccddeeff");
  const struct {
    const char* key;
    const char* ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    const auto key = FromHex(c.key);
    Crypto::AesKeySchedule enc, dec;
    Crypto::CryptEngineAES::SetEncryptKey(key.data(), int(key.size() * 8), &enc);
    Crypto::CryptEngineAES::SetDecryptKey(key.data(), int(key.size() * 8), &dec);
    unsigned char block[16];
    Crypto::CryptEngineAES::Encrypt(pt.data(), block, &enc);
    EXPECT_EQ(Hex(block, 16), c.ct);
    Crypto::CryptEngineAES::Decrypt(block, block, &dec);
    EXPECT_EQ(Hex(block, 16), Hex(pt));
  }
}

template <class E>
void CheckCbcSplitsAndInPlace(const std::vector<unsigned char>& key, unsigned long length, unsigned long split) {
  typename E::Schedule enc, dec;
  E::SetEncryptKey(key.data(), int(key.size() * 8), &enc);
  E::SetDecryptKey(key.data(), int(key.size() * 8), &dec);
  const auto plain = Pattern(length, 3);
  const auto iv0 = Pattern(E::kBlockSize, 4);

  std::vector<unsigned char> whole(length), iv(iv0);
  E::CBCEncrypt(plain.data(), whole.data(), length, &enc, iv.data());
  EXPECT_EQ(Hex(iv.data(), E::kBlockSize), Hex(whole.data() + length - E::kBlockSize, E::kBlockSize));

  std::vector<unsigned char> pieces(length), iv2(iv0);
  E::CBCEncrypt(plain.data(), pieces.data(), split, &enc, iv2.data());
  E::CBCEncrypt(plain.data() + split, pieces.data() + split, length - split, &enc, iv2.data());
  EXPECT_EQ(Hex(pieces), Hex(whole));
  EXPECT_EQ(Hex(iv2), Hex(iv));

  // Decryption in place and into another buffer agree, ivec included.
  std::vector<unsigned char> out(length), ivA(iv0), ivB(iv0), inPlace(whole);
  E::CBCDecrypt(whole.data(), out.data(), length, &dec, ivA.data());
  E::CBCDecrypt(inPlace.data(), inPlace.data(), split, &dec, ivB.data());
  E::CBCDecrypt(inPlace.data() + split, inPlace.data() + split, length - split, &dec, ivB.data());
  EXPECT_EQ(Hex(out), Hex(plain));
  EXPECT_EQ(Hex(inPlace), Hex(plain));
  EXPECT_EQ(Hex(ivA), Hex(ivB));
  EXPECT_EQ(Hex(ivA), Hex(iv));
}

TEST(CryptEngines, CbcInPiecesEqualsOneCall) {
  CheckCbcSplitsAndInPlace<Crypto::CryptEngineAES>(Pattern(32, 1), 32, 16);
  CheckCbcSplitsAndInPlace<Crypto::CryptEngineAES>(Pattern(24, 1), 4096, 1024);
  CheckCbcSplitsAndInPlace<Crypto::CryptEngineGOST>(Pattern(32, 1), 24, 16);
  CheckCbcSplitsAndInPlace<Crypto::CryptEngineGOST>(Pattern(32, 1), 4096, 8);
}

TEST(CryptEngines, GostCryptoProABlockKnownAnswer) {
  // Taken once from the gost engine (id-Gost28147-89-CryptoPro-A-ParamSet):
  // zero key, zero block; pins the substitution box when the engine is absent.
  const unsigned char key[32] = {};
  Crypto::Gost::Context ctx;
  Crypto::CryptEngineGOST::SetEncryptKey(key, 256, &ctx);
  unsigned char block[8] = {};
  Crypto::CryptEngineGOST::Encrypt(block, block, &ctx);
  EXPECT_EQ(Hex(block, 8), "974e67fed9c17d6b");
  Crypto::CryptEngineGOST::Decrypt(block, block, &ctx);
  EXPECT_EQ(Hex(block, 8), "0000000000000000");
}

TEST(CryptEngines, GostTailEncryptsToAWholeBlock) {
  const auto key = Pattern(32, 9);
  Crypto::Gost::Context ctx;
  Crypto::CryptEngineGOST::SetEncryptKey(key.data(), 256, &ctx);
  const unsigned char tail[5] = {1, 2, 3, 4, 5};
  unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  unsigned char expected[8];
  for (int i = 0; i < 8; ++i) expected[i] = static_cast<unsigned char>((i < 5 ? tail[i] : 0) ^ iv[i]);
  Crypto::CryptEngineGOST::Encrypt(expected, expected, &ctx);
  unsigned char out[8] = {};
  Crypto::CryptEngineGOST::CBCEncrypt(tail, out, 5, &ctx, iv);
  EXPECT_EQ(Hex(out, 8), Hex(expected, 8));
  EXPECT_EQ(Hex(iv, 8), Hex(expected, 8));
  // And decrypting the whole block's first 5 bytes gives the tail back.
  unsigned char iv2[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  unsigned char back[8] = {};
  Crypto::CryptEngineGOST::CBCDecrypt(out, back, 5, &ctx, iv2);
  EXPECT_EQ(Hex(back, 5), Hex(tail, 5));
  EXPECT_EQ(Hex(iv2, 8), Hex(out, 8));
}

// Runs openssl enc over `in` and returns its output; empty on failure.
std::vector<unsigned char> OpensslEnc(const std::string& cipher, bool decrypt, const std::vector<unsigned char>& key,
                                      const std::vector<unsigned char>& iv, const std::vector<unsigned char>& in,
                                      const std::string& env = "") {
  Testing::TempDir dir;
  CryptTest::WriteFile(dir.Join("in"), in);
  const std::string cmd = env + " openssl enc -" + cipher + (decrypt ? " -d" : "") + " -nopad -K " + Hex(key) +
                          " -iv " + Hex(iv) + " -in " + dir.Join("in") + " -out " + dir.Join("out") + " 2>" +
                          dir.Join("err");
  if (Testing::RunShell(cmd) != 0) return {};
  return CryptTest::ReadFile(dir.Join("out"));
}

TEST(CryptEngines, AesCbcAgreesWithOpensslEnc) {
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  const auto plain = Pattern(16 * 37, 11);
  for (unsigned bits : {128u, 192u, 256u}) {
    const auto key = Pattern(bits / 8, bits);
    const auto iv = Pattern(16, bits + 1);
    Crypto::AesKeySchedule enc;
    Crypto::CryptEngineAES::SetEncryptKey(key.data(), int(bits), &enc);
    std::vector<unsigned char> ours(plain.size()), ivec(iv);
    Crypto::CryptEngineAES::CBCEncrypt(plain.data(), ours.data(), ours.size(), &enc, ivec.data());
    const std::string name = "aes-" + std::to_string(bits) + "-cbc";
    EXPECT_EQ(Hex(OpensslEnc(name, true, key, iv, ours)), Hex(plain)) << bits;
    EXPECT_EQ(Hex(OpensslEnc(name, false, key, iv, plain)), Hex(ours)) << bits;
  }
}

// The CryptoPro-A set through the gost engine, as an oracle only.
std::string GostEngineEnv(const Testing::TempDir& dir) {
  const std::string conf = dir.Join("gost.cnf");
  CryptTest::WriteFile(conf, CryptTest::Bytes("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
                                              "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
                                              "default_algorithms = ALL\n"
                                              "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n"));
  return "OPENSSL_CONF=" + conf;
}

TEST(CryptEngines, GostCbcAgreesWithTheGostEngine) {
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  Testing::TempDir dir;
  const std::string env = GostEngineEnv(dir);
  ASSERT_EQ(Testing::RunShell(env + " openssl enc -list 2>/dev/null | grep -q gost89-cbc"), 0)
      << "the gost engine is missing: scripts/install-deps lacks the Debian package libengine-gost-openssl";
  const auto plain = Pattern(8 * 41, 5);
  const auto key = Pattern(32, 6);
  const auto iv = Pattern(8, 7);
  Crypto::Gost::Context ctx;
  Crypto::CryptEngineGOST::SetEncryptKey(key.data(), 256, &ctx);
  std::vector<unsigned char> ours(plain.size()), ivec(iv);
  Crypto::CryptEngineGOST::CBCEncrypt(plain.data(), ours.data(), ours.size(), &ctx, ivec.data());
  EXPECT_EQ(Hex(OpensslEnc("gost89-cbc", true, key, iv, ours, env)), Hex(plain));
  EXPECT_EQ(Hex(OpensslEnc("gost89-cbc", false, key, iv, plain, env)), Hex(ours));
}

TEST(CryptEngines, SlowHashIsIteratedSha256) {
  const std::string password = "correct horse";
  const auto salt = Pattern(32, 2);
  std::vector<unsigned char> d(password.begin(), password.end());
  d.insert(d.end(), salt.begin(), salt.end());
  d = Crypto::Digest(Crypto::kHashSHA256, d.data(), d.size());
  for (int i = 0; i < 1000; ++i) {
    d.insert(d.end(), salt.begin(), salt.end());
    d = Crypto::Digest(Crypto::kHashSHA256, d.data(), d.size());
  }
  unsigned char out[32];
  ASSERT_TRUE(Crypto::CryptEngineAES::SlowHash(reinterpret_cast<const unsigned char*>(password.data()),
                                               unsigned(password.size()), salt.data(), 32, out));
  EXPECT_EQ(Hex(out, 32), Hex(d));
  // In place.
  unsigned char buf[32];
  std::memcpy(buf, password.data(), password.size());
  ASSERT_TRUE(Crypto::CryptEngineAES::SlowHash(buf, unsigned(password.size()), salt.data(), 32, buf));
  EXPECT_EQ(Hex(buf, 32), Hex(d));
}

TEST(CryptEngines, GostSlowHashIsIteratedGostHash) {
  const auto data = Pattern(13, 1);
  const auto salt = Pattern(32, 2);
  unsigned char d[32];
  {
    Crypto::Gost::Hash3411 h(Crypto::Gost::kCryptoProA);
    h.Update(data.data(), data.size());
    h.Update(salt.data(), salt.size());
    h.Final(d);
  }
  for (int i = 0; i < 1000; ++i) {
    Crypto::Gost::Hash3411 h(Crypto::Gost::kCryptoProA);
    h.Update(d, 32);
    h.Update(salt.data(), salt.size());
    h.Final(d);
  }
  unsigned char out[32];
  ASSERT_TRUE(Crypto::CryptEngineGOST::SlowHash(data.data(), 13, salt.data(), 32, out));
  EXPECT_EQ(Hex(out, 32), Hex(d, 32));
  // The hash of the cipher's box differs from the hash parameter sets.
  unsigned char other[32];
  Crypto::Gost::Hash3411 h(Crypto::Gost::kHashCryptoProParamSet);
  h.Update(data.data(), data.size());
  h.Final(other);
  Crypto::Gost::Hash3411 a(Crypto::Gost::kCryptoProA);
  a.Update(data.data(), data.size());
  a.Final(d);
  EXPECT_NE(Hex(other, 32), Hex(d, 32));
}

}  // namespace
