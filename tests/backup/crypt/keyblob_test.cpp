#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "backup/crypt/genkey.h"
#include "backup/crypt/recover.h"
#include "common/md5.h"
#include "common/text.h"
#include "key_fixture.h"
#include "test_util.h"

namespace keyblob_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;

unsigned long Crc(const Bytes& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

Crypto::EncryptionParameters Params(Crypto::Algorithm a, std::initializer_list<Crypto::Recipient> r) {
  Crypto::EncryptionParameters p;
  p.algorithm = a;
  p.recipients = r;
  return p;
}

Crypto::Recipient Pw(const char16_t* password) { return Crypto::Recipient{{}, Common::ToWString(password)}; }

TEST(KeyBlob, FinishCrc32ClosesTheBlock) {
  Bytes abc = CryptTest::Bytes("abc");
  Crypto::FinishCrc32(abc);
  EXPECT_EQ(Hex(abc), "6162633dbedbca");
  EXPECT_EQ(Crc(abc), 0xFFFFFFFFul);
  const Bytes closed = abc;
  Crypto::FinishCrc32(abc);
  EXPECT_EQ(abc, closed);
  for (unsigned seed = 1; seed < 60; ++seed) {
    Bytes b = CryptTest::Pattern(seed, seed);
    Crypto::FinishCrc32(b);
    EXPECT_LE(b.size(), seed + 4u);
    EXPECT_EQ(Crc(b), 0xFFFFFFFFul) << seed;
  }
}

TEST(KeyBlob, ValidateKey) {
  const struct {
    Bytes blob;
    bool ok;
  } cases[] = {
      {{}, false},
      {Bytes(17, 1), true},
      {Bytes(25, 1), true},
      {Bytes(33, 1), true},
      {Bytes(21, 1), false},
      {Bytes(1, 1), false},
      {Bytes(33, 3), true},
      {Bytes(17, 3), false},
      {{0}, true},
      {Bytes(9, 0), true},
      {Bytes(3, 2), true},
      {Bytes(33, 4), false},
  };
  for (const auto& c : cases) {
    Common::Error e = Crypto::ValidateKey(c.blob);
    EXPECT_EQ(e.IsSuccess(), c.ok) << Hex(c.blob);
    if (!c.ok) {
      EXPECT_EQ(e.GetCode(), 0x4000Du);
    }
  }
}

TEST(KeyBlob, RefusedParameters) {
  Bytes blob, info;
  const Crypto::EncryptionParameters refused[] = {
      Params(Crypto::kAlgorithmAES256, {}),
      Params(Crypto::kAlgorithmAES256, {Crypto::Recipient{}}),
      Params(static_cast<Crypto::Algorithm>(5), {Pw(u"x")}),
      Params(Crypto::kAlgorithmNone, {Pw(u"")}),
      Params(Crypto::kAlgorithmNone, {Pw(u"a"), Pw(u"b")}),
      Params(Crypto::kAlgorithmNone, {Crypto::Recipient{Bytes(10, 1), {}}}),
  };
  for (const auto& p : refused) EXPECT_EQ(Crypto::GenerateKey(p, blob, info).GetCode(), 0x4000Eu);
  // A 16-byte AES key with AES-192 parameters.
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(Params(Crypto::kAlgorithmAES192, {Pw(u"x")}), Bytes(17, 1), info)
                .GetCode(),
            0x4000Eu);
  // A type-0 blob with non-zero algorithm, and the oldest blob type.
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(Params(Crypto::kAlgorithmAES128, {Pw(u"x")}), Bytes{0, 'x'}, info)
                .GetCode(),
            0x4000Eu);
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(Params(Crypto::kAlgorithmNone, {Pw(u"x")}), Bytes{2, 'x', 0}, info)
                .GetCode(),
            0x4000Eu);
  // A damaged blob keeps ValidateKey's error.
  EXPECT_EQ(Crypto::ChangeEncryptionParameters(Params(Crypto::kAlgorithmAES128, {Pw(u"x")}), Bytes{9}, info)
                .GetCode(),
            0x4000Du);
}

TEST(KeyBlob, PasswordCheckOnly) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmNone, {Pw(u"pässword")}), blob, info).IsSuccess());
  const std::string utf8 = "p\xc3\xa4ssword";
  EXPECT_EQ(Hex(blob), "00" + Hex(CryptTest::Bytes(utf8)));
  ASSERT_EQ(info.size(), 21u);
  EXPECT_EQ(info[0], 0);
  MD5PasswordHash hash;
  std::memcpy(hash.salt, info.data() + 1, 4);
  MD5Crypt(hash, utf8.data(), static_cast<unsigned int>(utf8.size()));
  EXPECT_EQ(Hex(hash.digest, 16), Hex(info.data() + 5, 16));
}

// Checks the block's structure and returns its records.
std::vector<Bytes> Records(const Bytes& info) {
  std::vector<Bytes> out;
  EXPECT_EQ(Crc(info), 0xFFFFFFFFul);
  std::size_t pos = 1;
  while (pos < info.size() && info[pos] != 0xFF) {
    const std::size_t n = 2 + (info[pos + 1] + 1u) * 4;
    out.emplace_back(info.begin() + long(pos), info.begin() + long(pos + n));
    pos += n;
  }
  EXPECT_LT(pos, info.size());
  EXPECT_LE(info.size() - pos - 1, 4u);
  return out;
}

std::string OpensslDecrypt(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  Testing::TempDir dir;
  CryptTest::WriteFile(dir.Join("in"), data);
  if (Testing::RunShell("openssl enc -d -" + cipher + " -nopad -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                        dir.Join("in") + " -out " + dir.Join("out")) != 0)
    return "failed";
  return Hex(CryptTest::ReadFile(dir.Join("out")));
}

TEST(KeyBlob, OnePasswordRecipientAes256Layout) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES256, {Pw(u"secret")}), blob, info).IsSuccess());
  ASSERT_EQ(blob.size(), 33u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_GE(info.size(), 1u + 66 + 22 + 1);
  EXPECT_LE(info.size(), 1u + 66 + 22 + 1 + 4);
  EXPECT_EQ(info[0], 1);
  const auto records = Records(info);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], 2);
  EXPECT_EQ(records[0].size(), 66u);
  EXPECT_EQ(records[1][0], 4);
  EXPECT_EQ(records[1][1], 4);

  // The wrapped key opens with openssl: key = first 32 bytes of SlowHash, IV = last 16 salt bytes.
  const Bytes salt(records[0].begin() + 2, records[0].begin() + 34);
  const Bytes wrapped(records[0].begin() + 34, records[0].end());
  unsigned char d[32];
  ASSERT_TRUE(Crypto::CryptEngineAES::SlowHash(reinterpret_cast<const unsigned char*>("secret"), 6, salt.data(), 32, d));
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  {
    EXPECT_EQ(OpensslDecrypt("aes-256-cbc", Bytes(d, d + 32), Bytes(salt.begin() + 16, salt.end()), wrapped),
              Hex(Bytes(blob.begin() + 1, blob.end())));
  }
  // The check value: SlowHash(E_key(R), R).
  Crypto::AesKeySchedule s;
  Crypto::CryptEngineAES::SetEncryptKey(blob.data() + 1, 256, &s);
  unsigned char c[16], v[32];
  Crypto::CryptEngineAES::Encrypt(records[1].data() + 2, c, &s);
  Crypto::CryptEngineAES::SlowHash(c, 16, records[1].data() + 2, 16, v);
  EXPECT_EQ(Hex(v, 4), Hex(records[1].data() + 18, 4));
}

TEST(KeyBlob, OnePasswordRecipientGostLayout) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmGOST, {Pw(u"secret")}), blob, info).IsSuccess());
  ASSERT_EQ(blob.size(), 33u);
  EXPECT_EQ(blob[0], 3);
  EXPECT_GE(info.size(), 1u + 66 + 14 + 1);
  EXPECT_LE(info.size(), 1u + 66 + 14 + 1 + 4);
  const auto records = Records(info);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].size(), 66u);
  EXPECT_EQ(records[1].size(), 14u);
  EXPECT_EQ(records[1][1], 2);
}

TEST(KeyBlob, Aes192WrapIsCiphertextStealing) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES192, {Pw(u"pw")}), blob, info).IsSuccess());
  ASSERT_EQ(blob.size(), 25u);
  const auto records = Records(info);
  ASSERT_EQ(records[0].size(), 50u);
  const unsigned char* salt = records[0].data() + 2;
  const unsigned char* ct = salt + 24;
  unsigned char d[32];
  Crypto::CryptEngineAES::SlowHash(reinterpret_cast<const unsigned char*>("pw"), 2, salt, 24, d);
  Crypto::AesKeySchedule s;
  Crypto::CryptEngineAES::SetEncryptKey(d, 192, &s);
  const unsigned char* key = blob.data() + 1;
  unsigned char c1[16], c2[16];
  for (int i = 0; i < 16; ++i) c1[i] = key[i] ^ salt[8 + i];
  Crypto::CryptEngineAES::Encrypt(c1, c1, &s);
  for (int i = 0; i < 8; ++i) c2[i] = key[16 + i] ^ c1[i];
  std::memcpy(c2 + 8, c1 + 8, 8);
  Crypto::CryptEngineAES::Encrypt(c2, c2, &s);
  EXPECT_EQ(Hex(ct, 16), Hex(c2, 16));
  EXPECT_EQ(Hex(ct + 16, 8), Hex(c1, 8));
}

class CertificateKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
    s_dir = new Testing::TempDir;
    s_alice = new CryptTest::Identity(CryptTest::MakeIdentity(*s_dir, "alice", "p12 pass"));
    s_bob = new CryptTest::Identity(CryptTest::MakeIdentity(*s_dir, "bob", ""));
    s_ec = new CryptTest::Identity(CryptTest::MakeIdentity(*s_dir, "carol", "x", "ec -pkeyopt ec_paramgen_curve:prime256v1"));
  }
  static void TearDownTestSuite() {
    delete s_alice;
    delete s_bob;
    delete s_ec;
    delete s_dir;
    s_alice = s_bob = s_ec = nullptr;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (s_alice == nullptr || !s_alice->ok || !s_bob->ok) GTEST_SKIP() << "openssl cannot make test certificates";
  }
  static Testing::TempDir* s_dir;
  static CryptTest::Identity* s_alice;
  static CryptTest::Identity* s_bob;
  static CryptTest::Identity* s_ec;
};

Testing::TempDir* CertificateKeys::s_dir = nullptr;
CryptTest::Identity* CertificateKeys::s_alice = nullptr;
CryptTest::Identity* CertificateKeys::s_bob = nullptr;
CryptTest::Identity* CertificateKeys::s_ec = nullptr;

TEST_F(CertificateKeys, CertificateOnlyRecipient) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES128, {Crypto::Recipient{s_alice->certificate, {}}}),
                                  blob, info)
                  .IsSuccess());
  const auto records = Records(info);
  ASSERT_EQ(records.size(), 1u);  // no check record without a password
  EXPECT_EQ(records[0][0], 1);
  EXPECT_EQ(records[0].size(), 2u + 20 + 256);
  EXPECT_EQ(Hex(records[0].data() + 2, 20), s_alice->sha1);
  // openssl decrypts the key with the private key.
  Testing::TempDir dir;
  CryptTest::WriteFile(dir.Join("ct"), Bytes(records[0].begin() + 22, records[0].end()));
  ASSERT_EQ(Testing::RunShell("openssl pkeyutl -decrypt -inkey " + s_alice->keyPem +
                              " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.Join("ct") + " -out " + dir.Join("pt")),
            0);
  EXPECT_EQ(Hex(CryptTest::ReadFile(dir.Join("pt"))), Hex(Bytes(blob.begin() + 1, blob.end())));

  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_TRUE(p->PrivateKeyRequired());
  EXPECT_FALSE(p->PasswordRequired());
  // Wrong container password, the other identity's container, garbage.
  EXPECT_EQ(p->SetPrivateKey(s_alice->container, Common::ToWString(u"nope")).GetCode(), 0x4000Du);
  EXPECT_EQ(p->SetPrivateKey(s_bob->container, {}).GetCode(), 0x40014u);
  EXPECT_EQ(p->SetPrivateKey(Bytes(s_alice->container.begin(), s_alice->container.begin() + 100),
                             Common::ToWString(u"p12 pass"))
                .GetCode(),
            0x4000Du);
  EXPECT_FALSE(p->RecoverCompleted());
  ASSERT_TRUE(p->SetPrivateKey(s_alice->container, Common::ToWString(u"p12 pass")).IsSuccess());
  EXPECT_TRUE(p->RecoverCompleted());
  EXPECT_FALSE(p->PrivateKeyRequired());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
  EXPECT_EQ(p->GetAlgorithm(), Crypto::kAlgorithmAES128);
  EXPECT_TRUE(Crypto::ValidateRecoveredKey(info, got).IsSuccess());
}

TEST_F(CertificateKeys, CertificateAndPasswordRecipientThenPasswordOnly) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmGOST,
                                         {Crypto::Recipient{s_bob->certificate, Common::ToWString(u"both")},
                                          Crypto::Recipient{s_alice->certificate, {}}}),
                                  blob, info)
                  .IsSuccess());
  auto records = Records(info);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][0], 3);
  EXPECT_EQ(records[1][0], 1);
  EXPECT_EQ(records[2][0], 4);

  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_TRUE(p->PrivateKeyRequired());
  EXPECT_FALSE(p->PasswordRequired());  // the password record is still under the certificate
  ASSERT_TRUE(p->SetPrivateKey(s_bob->container, {}).IsSuccess());
  EXPECT_FALSE(p->RecoverCompleted());
  EXPECT_TRUE(p->PasswordRequired());
  Bytes intermediate;
  ASSERT_TRUE(p->GetIntermediateResult(intermediate).IsSuccess());
  records = Records(intermediate);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0][0], 2);
  EXPECT_EQ(records[0].size(), 66u);
  EXPECT_EQ(p->SetPassword(Common::ToWString(u"wrong")).GetCode(), 0x40014u);
  ASSERT_TRUE(p->SetPassword(Common::ToWString(u"both")).IsSuccess());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
  EXPECT_EQ(p->GetAlgorithm(), Crypto::kAlgorithmGOST);

  // The intermediate block opens with the password alone.
  std::unique_ptr<Crypto::RecoverKeyProcessor> q;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(intermediate, q).IsSuccess());
  ASSERT_TRUE(q->SetPassword(Common::ToWString(u"both")).IsSuccess());
  ASSERT_TRUE(q->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
}

TEST_F(CertificateKeys, PasswordAndCertificateRecipients) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES256,
                                         {Pw(u"one"), Crypto::Recipient{s_alice->certificate, {}}}),
                                  blob, info)
                  .IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_TRUE(p->PasswordRequired());
  EXPECT_TRUE(p->PrivateKeyRequired());
  EXPECT_EQ(p->GetAlgorithm(), Crypto::kAlgorithmAES256);
}

TEST_F(CertificateKeys, ContainersOfOlderToolsOpen) {
  // RC2-40 and 3DES protected containers, as older exports make them.
  const CryptTest::Identity old = CryptTest::MakeIdentity(*s_dir, "dave", "old pw", "rsa:1024", true);
  if (!old.ok) GTEST_SKIP() << "openssl cannot make a legacy container";
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES192, {Crypto::Recipient{old.certificate, {}}}), blob,
                                  info)
                  .IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_EQ(p->SetPrivateKey(old.container, Common::ToWString(u"wrong")).GetCode(), 0x4000Du);
  ASSERT_TRUE(p->SetPrivateKey(old.container, Common::ToWString(u"old pw")).IsSuccess());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
  EXPECT_EQ(p->GetAlgorithm(), Crypto::kAlgorithmAES192);
}

TEST_F(CertificateKeys, UnusableCertificates) {
  Bytes blob, info;
  EXPECT_EQ(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES256, {Crypto::Recipient{Bytes{0x30, 0x03, 1, 2, 3}, {}}}),
                                blob, info)
                .GetCode(),
            0x4000Du);
  if (s_ec->ok) {
    EXPECT_EQ(Crypto::GenerateKey(Params(Crypto::kAlgorithmAES256, {Crypto::Recipient{s_ec->certificate, {}}}), blob,
                                  info)
                  .GetCode(),
              0x4000Du);
  }
}

}  // namespace
