// Damaged and arbitrary inputs to every parser entry point: a clear error or
// a harmless result, never a crash (the suite runs under ASan and UBSan).

#include <gtest/gtest.h>

#include <memory>

#include "backup/crypt/chunk_hasher.h"
#include "backup/crypt/genkey.h"
#include "backup/crypt/recover.h"
#include "common/text.h"
#include "test_util.h"
#include "testing/memory_file.h"

namespace robustness_test {

using Bytes = std::vector<unsigned char>;

TEST(Robustness, ArbitraryKeyInformation) {
  const Common::WString password = Common::ToWString(u"pw");
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Bytes info = CryptTest::Pattern(1 + seed % 97, seed);
    info[0] = static_cast<unsigned char>(seed % 5);
    // Make structured blocks likely: small length bytes, an end mark, a closing CRC.
    if (info[0] == 1 || info[0] == 3) {
      for (std::size_t i = 1; i + 1 < info.size(); i += 2 + 4 * (info[i + 1] % 6 + 1)) {
        info[i] = static_cast<unsigned char>(1 + seed % 4);
        info[i + 1] = static_cast<unsigned char>(info[i + 1] % 6);
      }
      if (seed % 3 == 0) info.push_back(0xFF);
      Crypto::FinishCrc32(info);
    }
    std::unique_ptr<Crypto::RecoverKeyProcessor> p;
    Common::Error e = Crypto::CreateRecoverKeyProcessor(info, p);
    if (e.Failed()) {
      EXPECT_TRUE(e.GetCode() == 0x4000Du) << seed;
      continue;
    }
    (void)p->PasswordRequired();
    (void)p->PrivateKeyRequired();
    (void)p->GetAlgorithm();
    Common::Error s = p->SetPassword(password);
    EXPECT_TRUE(s.IsSuccess() || s.GetCode() == 0x40014u || s.GetCode() == 0x4000Eu) << seed;
    Common::Error k = p->SetPrivateKey(CryptTest::Pattern(64, seed), password);
    EXPECT_TRUE(k.GetCode() == 0x4000Du || k.GetCode() == 0x4000Eu) << seed;
    Bytes out;
    EXPECT_TRUE(p->GetIntermediateResult(out).IsSuccess());
    Bytes blob = CryptTest::Pattern(33, seed);
    blob[0] = info[0];
    Common::Error v = Crypto::ValidateRecoveredKey(info, blob);
    EXPECT_TRUE(v.IsSuccess() || v.GetCode() == 0x4000Du || v.GetCode() == 0x40014u) << seed;
  }
}

TEST(Robustness, ArbitraryBackupStreams) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    Bytes stream = CryptTest::Pattern(20 + seed * 7, seed);
    // Plausible headers with small sizes now and then.
    for (std::size_t i = 0; i + 20 <= stream.size(); i += 40) {
      stream[i] = static_cast<unsigned char>(seed % 2 ? 1 : 9);
      stream[i + 1] = stream[i + 2] = stream[i + 3] = 0;
      stream[i + 4] = 8;
      for (int j = 9; j < 16; ++j) stream[i + j] = 0;
      stream[i + 8] %= 40;
      for (int j = 16; j < 20; ++j) stream[i + j] = 0;
    }
    Testing::MemoryFile in(std::string(stream.begin(), stream.end()));
    auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
    Common::Error e = ChunkedHashNTBackupStream(&in, *md5);
    EXPECT_TRUE(e.IsSuccess() || e.GetCode() == 0x4000Du) << seed;

    auto md5b = Crypto::CreateHasher(Crypto::kHashMD5);
    auto h = CreateNTBackupStreamChunkedHasher(*md5b, nullptr);
    unsigned long w = 0;
    h->Write(stream.data(), static_cast<unsigned long>(stream.size()), w);
    EXPECT_TRUE(w == stream.size() || h->GetError().GetCode() == 0x4000Du) << seed;
    Bytes d;
    h->Finish(d);
    EXPECT_EQ(d.size(), 16u);
  }
}

}  // namespace
