#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "common/endian.h"
#include "backup/crypt/genkey.h"
#include "backup/crypt/recover.h"
#include "common/md5.h"
#include "common/text.h"
#include "test_util.h"

namespace recover_test {

using Bytes = std::vector<unsigned char>;

Crypto::EncryptionParameters OnePassword(Crypto::Algorithm a, const char16_t* pw) {
  Crypto::EncryptionParameters p;
  p.algorithm = a;
  p.recipients.push_back(Crypto::Recipient{{}, Common::ToWString(pw)});
  return p;
}

unsigned int CreateCode(const Bytes& info) {
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  Common::Error e = Crypto::CreateRecoverKeyProcessor(info, p);
  EXPECT_EQ(e.IsSuccess(), p != nullptr);
  return e.GetCode();
}

TEST(KeyRecovery, PasswordOpensEveryCipher) {
  for (auto a : {Crypto::kAlgorithmAES128, Crypto::kAlgorithmAES192, Crypto::kAlgorithmAES256, Crypto::kAlgorithmGOST}) {
    Bytes blob, info;
    ASSERT_TRUE(Crypto::GenerateKey(OnePassword(a, u"Пароль"), blob, info).IsSuccess());
    std::unique_ptr<Crypto::RecoverKeyProcessor> p;
    ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
    EXPECT_TRUE(p->PasswordRequired());
    EXPECT_FALSE(p->PrivateKeyRequired());
    EXPECT_EQ(p->GetAlgorithm(), a);
    Bytes got;
    EXPECT_EQ(p->GetRecoveredKey(got).GetCode(), 0x4000Eu);
    Common::Error wrong = p->SetPassword(Common::ToWString(u"пароль"));
    EXPECT_EQ(wrong.GetCode(), 0x40014u);
    EXPECT_FALSE(wrong.GetText().empty());
    EXPECT_FALSE(p->RecoverCompleted());
    ASSERT_TRUE(p->SetPassword(Common::ToWString(u"Пароль")).IsSuccess());
    EXPECT_FALSE(p->PasswordRequired());
    ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
    EXPECT_EQ(got, blob);
    EXPECT_EQ(p->GetAlgorithm(), a);
    EXPECT_TRUE(Crypto::ValidateRecoveredKey(info, got).IsSuccess());
  }
}

TEST(KeyRecovery, DamagedKeyInformationIsCorruptedNeverACrash) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(OnePassword(Crypto::kAlgorithmAES128, u"pw"), blob, info).IsSuccess());
  EXPECT_EQ(CreateCode({}), 0x4000Du);
  EXPECT_EQ(CreateCode({7, 1, 2}), 0x4000Du);
  // Every truncation.
  for (std::size_t n = 1; n < info.size(); ++n) {
    Bytes cut(info.begin(), info.begin() + long(n));
    EXPECT_EQ(CreateCode(cut), 0x4000Du) << n;
  }
  // Every flipped byte after the type: the CRC or the structure catches it.
  for (std::size_t i = 1; i < info.size(); ++i) {
    Bytes bad = info;
    bad[i] ^= 0x5A;
    EXPECT_EQ(CreateCode(bad), 0x4000Du) << i;
  }
  // A short block whose CRC closes.
  Bytes tiny{1, 0xFF};
  Crypto::FinishCrc32(tiny);
  ASSERT_LE(tiny.size(), 7u);
  EXPECT_EQ(CreateCode(tiny), 0x4000Du);
  // A record that ends at the very last byte leaves no room for the end mark:
  // header, 8 payload bytes of which the last 4 are the CRC closing bytes.
  Bytes exact{1, 2, 1, 1, 2, 3, 4};
  Crypto::FinishCrc32(exact);
  ASSERT_EQ(exact.size(), 11u);
  EXPECT_EQ(CreateCode(exact), 0x4000Du);
  Bytes marked{1, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};  // with the mark it parses
  Crypto::FinishCrc32(marked);
  EXPECT_EQ(CreateCode(marked), 0u);
  // Type-0 and type-2 information of the wrong size.
  EXPECT_EQ(CreateCode(Bytes(20, 0)), 0x4000Du);
  EXPECT_EQ(CreateCode(Bytes(6, 2)), 0x4000Du);
}

TEST(KeyRecovery, PasswordRecordWithoutCheckRecord) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(OnePassword(Crypto::kAlgorithmAES256, u"pw"), blob, info).IsSuccess());
  // Rebuild without the check record.
  Bytes stripped(info.begin(), info.begin() + 1 + 66);
  stripped.push_back(0xFF);
  Crypto::FinishCrc32(stripped);
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(stripped, p).IsSuccess());
  EXPECT_FALSE(p->PasswordRequired());
  EXPECT_EQ(p->SetPassword(Common::ToWString(u"pw")).GetCode(), 0x40014u);

  struct Opener : Crypto::EncryptedObjectOpener {
    Bytes info;
    Bytes received;
    int asked = 0;
    bool encrypted = true;
    bool IsEncrypted() const override { return encrypted; }
    Common::Error GetKeyInformation(Bytes& out) const override {
      ++const_cast<Opener*>(this)->asked;
      out = info;
      return Common::Error();
    }
    Common::Error SetRecoveredKey(const Bytes& blob) override {
      Common::Error e = Crypto::ValidateRecoveredKey(info, blob);
      if (e.IsSuccess()) received = blob;
      return e;
    }
  } opener;
  opener.info = stripped;
  EXPECT_EQ(Crypto::SetPassword(opener, Common::ToWString(u"pw")).GetCode(), 0x4000Eu);

  opener.info = info;
  EXPECT_EQ(Crypto::SetPassword(opener, Common::ToWString(u"wrong")).GetCode(), 0x40014u);
  EXPECT_TRUE(opener.received.empty());
  ASSERT_TRUE(Crypto::SetPassword(opener, Common::ToWString(u"pw")).IsSuccess());
  EXPECT_EQ(opener.received, blob);

  Opener plain;
  plain.encrypted = false;
  EXPECT_TRUE(Crypto::SetPassword(plain, Common::ToWString(u"anything")).IsSuccess());
  EXPECT_EQ(plain.asked, 0);
}

TEST(KeyRecovery, Md5CryptNarrowAndUtf8Forms) {
  // An archive written with the narrow form: the low byte of each unit.
  const Common::WString password = Common::ToWString(u"caf\u00e9");
  const unsigned char narrow[] = {'c', 'a', 'f', 0xE9};
  MD5PasswordHash hash;
  std::memcpy(hash.salt, "salt", 4);
  MD5Crypt(hash, narrow, 4);
  Bytes info{0};
  info.insert(info.end(), hash.salt, hash.salt + 4);
  info.insert(info.end(), hash.digest, hash.digest + 16);
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_TRUE(p->PasswordRequired());
  EXPECT_EQ(p->SetPassword(Common::ToWString(u"cafe")).GetCode(), 0x40014u);
  ASSERT_TRUE(p->SetPassword(password).IsSuccess());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, (Bytes{0, 'c', 'a', 'f', 0xE9}));
  EXPECT_EQ(p->GetAlgorithm(), Crypto::kAlgorithmNone);
  EXPECT_TRUE(Crypto::ValidateRecoveredKey(info, got).IsSuccess());
  EXPECT_EQ(Crypto::ValidateRecoveredKey(info, Bytes{0, 'c', 'a', 'f'}).GetCode(), 0x40014u);

  // The UTF-8 form, as GenerateKey writes it.
  Bytes blob, info2;
  ASSERT_TRUE(Crypto::GenerateKey(OnePassword(Crypto::kAlgorithmNone, u"caf\u00e9"), blob, info2).IsSuccess());
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info2, p).IsSuccess());
  ASSERT_TRUE(p->SetPassword(password).IsSuccess());
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
}

TEST(KeyRecovery, OldestCrc32Form) {
  const Common::WString password = Common::ToWString(u"old\u0416");
  Bytes units(2 * password.size());
  for (std::size_t i = 0; i < password.size(); ++i) Common::StoreLE16(units.data() + 2 * i, password[i]);
  const unsigned long crc = crc32(0, units.data(), static_cast<uInt>(units.size()));
  Bytes info(5, 2);
  Common::StoreLE32(info.data() + 1, static_cast<std::uint32_t>(crc));
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info, p).IsSuccess());
  EXPECT_EQ(p->SetPassword(Common::ToWString(u"old")).GetCode(), 0x40014u);
  ASSERT_TRUE(p->SetPassword(password).IsSuccess());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  Bytes expected{2};
  expected.insert(expected.end(), units.begin(), units.end());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(Crypto::ValidateRecoveredKey(info, got).IsSuccess());
  Bytes info2;
  EXPECT_EQ(p->GetIntermediateResult(info2).GetCode(), 0u);
  EXPECT_EQ(info2, info);
  EXPECT_EQ(p->SetPrivateKey({}, {}).GetCode(), 0x4000Eu);
}

TEST(KeyRecovery, ValidateRecoveredKeyChecksTheKeyItself) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(OnePassword(Crypto::kAlgorithmAES256, u"pw"), blob, info).IsSuccess());
  EXPECT_TRUE(Crypto::ValidateRecoveredKey(info, blob).IsSuccess());
  Bytes other = blob;
  other[5] ^= 1;
  // A wrong key of the right shape is refused, so it never restores garbage.
  EXPECT_EQ(Crypto::ValidateRecoveredKey(info, other).GetCode(), 0x40014u);
  Bytes gost(33, 7);
  gost[0] = 3;
  EXPECT_EQ(Crypto::ValidateRecoveredKey(info, gost).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::ValidateRecoveredKey(info, Bytes(18, 1)).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::ValidateRecoveredKey({}, blob).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::ValidateRecoveredKey(info, {}).GetCode(), 0x4000Du);
  Bytes damaged = info;
  damaged[10] ^= 1;
  EXPECT_EQ(Crypto::ValidateRecoveredKey(damaged, blob).GetCode(), 0x4000Du);
}

TEST(KeyRecovery, ChangeEncryptionParametersKeepsTheKey) {
  Bytes blob, info;
  ASSERT_TRUE(Crypto::GenerateKey(OnePassword(Crypto::kAlgorithmGOST, u"first"), blob, info).IsSuccess());
  Bytes info2;
  ASSERT_TRUE(Crypto::ChangeEncryptionParameters(OnePassword(Crypto::kAlgorithmGOST, u"second"), blob, info2).IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> p;
  ASSERT_TRUE(Crypto::CreateRecoverKeyProcessor(info2, p).IsSuccess());
  EXPECT_EQ(p->SetPassword(Common::ToWString(u"first")).GetCode(), 0x40014u);
  ASSERT_TRUE(p->SetPassword(Common::ToWString(u"second")).IsSuccess());
  Bytes got;
  ASSERT_TRUE(p->GetRecoveredKey(got).IsSuccess());
  EXPECT_EQ(got, blob);
}

}  // namespace
