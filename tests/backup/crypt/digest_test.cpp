#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "backup/crypt/gost.h"
#include "backup/crypt/hash.h"
#include "backup/crypt/sha0.h"
#include "test_util.h"
#include "testing/temp_dir.h"

namespace digest_test {

using CryptTest::Hex;

std::string DigestHex(Crypto::HashAlgorithm a, const std::string& s) {
  return Hex(Crypto::Digest(a, s.data(), s.size()));
}

TEST(Digest, LengthsAndUnknownNumbers) {
  const unsigned int lengths[] = {16, 20, 20, 28, 32, 48, 64};
  for (int a = 0; a < 7; ++a) {
    auto d = Crypto::CreateDigester(static_cast<Crypto::HashAlgorithm>(a));
    ASSERT_TRUE(d) << a;
    EXPECT_EQ(d->Length(), lengths[a]);
    EXPECT_EQ(Crypto::DigestLength(static_cast<Crypto::HashAlgorithm>(a)), lengths[a]);
  }
  EXPECT_FALSE(Crypto::CreateDigester(static_cast<Crypto::HashAlgorithm>(7)));
  EXPECT_FALSE(Crypto::CreateDigester(static_cast<Crypto::HashAlgorithm>(-1)));
  EXPECT_EQ(Crypto::DigestLength(static_cast<Crypto::HashAlgorithm>(7)), 0u);
}

TEST(Digest, Sha0KnownVectors) {
  // FIPS 180 appendix examples.
  EXPECT_EQ(DigestHex(Crypto::kHashSHA0, "abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(DigestHex(Crypto::kHashSHA0, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "d2516ee1acfa5baf33dfc1c471e438449ef134c8");
  std::string million(1000000, 'a');
  EXPECT_EQ(DigestHex(Crypto::kHashSHA0, million), "3232affa48628a26653b5aaa44541fd90d690603");
  EXPECT_EQ(DigestHex(Crypto::kHashSHA0, ""), "f96cea198ad1dd5617ac084a3d92c6107708c0ef");
  // SHA-0 and SHA-1 differ.
  EXPECT_NE(DigestHex(Crypto::kHashSHA0, "abc"), DigestHex(Crypto::kHashSHA1, "abc"));
}

TEST(Digest, Sha0IndependentOfCuts) {
  const auto data = CryptTest::Pattern(1000);
  const std::string whole = Hex(Crypto::Digest(Crypto::kHashSHA0, data.data(), data.size()));
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 333u}) {
    Crypto::Sha0 sha;
    for (std::size_t i = 0; i < data.size(); i += piece)
      sha.Update(data.data() + i, std::min(piece, data.size() - i));
    unsigned char out[20];
    sha.Final(out);
    EXPECT_EQ(Hex(out, 20), whole) << piece;
  }
}

TEST(Digest, MatchesCoreutils) {
  ASSERT_EQ(Testing::MissingPrograms({"sha512sum"}), "");
  Testing::TempDir dir;
  const auto data = CryptTest::Pattern(100003, 7);
  CryptTest::WriteFile(dir.Join("in"), data);
  const struct {
    Crypto::HashAlgorithm algorithm;
    const char* tool;
  } cases[] = {{Crypto::kHashMD5, "md5sum"},       {Crypto::kHashSHA1, "sha1sum"},
               {Crypto::kHashSHA224, "sha224sum"}, {Crypto::kHashSHA256, "sha256sum"},
               {Crypto::kHashSHA384, "sha384sum"}, {Crypto::kHashSHA512, "sha512sum"}};
  for (const auto& c : cases) {
    const std::string out = dir.Join(std::string(c.tool) + ".txt");
    ASSERT_EQ(Testing::RunShell(std::string(c.tool) + " " + dir.Join("in") + " > " + out), 0);
    const std::string expected = CryptTest::ReadText(out).substr(0, 2 * Crypto::DigestLength(c.algorithm));
    // Fed in uneven pieces.
    auto d = Crypto::CreateDigester(c.algorithm);
    for (std::size_t i = 0; i < data.size(); i += 4097) d->Update(data.data() + i, std::min<std::size_t>(4097, data.size() - i));
    std::vector<unsigned char> got(d->Length());
    d->Final(got.data());
    EXPECT_EQ(Hex(got), expected) << c.tool;
  }
}

TEST(Digest, HashComparison) {
  Crypto::Hash a{Crypto::kHashSHA0, std::vector<unsigned char>(20, 0x11)};
  Crypto::Hash b{Crypto::kHashSHA1, std::vector<unsigned char>(20, 0x11)};
  EXPECT_FALSE(a == b);
  Crypto::Hash m1{Crypto::kHashMD5, std::vector<unsigned char>(16, 0x22)};
  Crypto::Hash empty{Crypto::kHashMD5, {}};
  // Neither an empty nor a cut digest stands for a full one.
  EXPECT_FALSE(m1 == empty);
  EXPECT_FALSE(empty == m1);
  EXPECT_TRUE(empty == empty);
  Crypto::Hash m2 = m1;
  m2.digest[15] ^= 1;
  EXPECT_FALSE(m1 == m2);
  Crypto::Hash prefix{Crypto::kHashMD5, std::vector<unsigned char>(4, 0x22)};
  EXPECT_FALSE(prefix == m1);
  EXPECT_FALSE(m1 == prefix);
  EXPECT_TRUE(m1 == Crypto::Hash(m1));
  static_assert(Crypto::MD5Digest::kLength == 16 && Crypto::SHA512Digest::kAlgorithm == Crypto::kHashSHA512);
}

// ---- GOST R 34.11-94 ----

std::string Gost94(const Crypto::Gost::SubstBlock& box, const std::string& s, std::size_t piece = 0) {
  Crypto::Gost::Hash3411 h(box);
  if (piece == 0) {
    h.Update(s.data(), s.size());
  } else {
    for (std::size_t i = 0; i < s.size(); i += piece) h.Update(s.data() + i, std::min(piece, s.size() - i));
  }
  unsigned char out[32];
  h.Final(out);
  return Hex(out, 32);
}

TEST(Gost3411, PublishedVectorsWithTheTestParameters) {
  const auto& box = Crypto::Gost::kTestParamSet;
  // RFC 5831, section 7.3.1.
  EXPECT_EQ(Gost94(box, "This is message, length=32 bytes"),
            "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa");
  EXPECT_EQ(Gost94(box, "Suppose the original message has length = 50 bytes"),
            "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208");
  EXPECT_EQ(Gost94(box, ""), "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d");
  EXPECT_EQ(Gost94(box, "abc"), "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d");
  EXPECT_EQ(Gost94(box, "The quick brown fox jumps over the lazy dog"),
            "77b7fa410c9ac58a25f49bca7d0468c9296529315eaca76bd1a10f376d1f4294");
  EXPECT_EQ(Gost94(box, std::string(128, 'U')),
            "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4");
  EXPECT_EQ(Gost94(box, std::string(1000000, 'a'), 4099),
            "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa");
}

TEST(Gost3411, PublishedVectorsWithTheCryptoProParameters) {
  const auto& box = Crypto::Gost::kHashCryptoProParamSet;
  EXPECT_EQ(Gost94(box, ""), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  EXPECT_EQ(Gost94(box, "a"), "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011");
  EXPECT_EQ(Gost94(box, "abc"), "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  EXPECT_EQ(Gost94(box, "The quick brown fox jumps over the lazy dog", 5),
            "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76");
}

}  // namespace
