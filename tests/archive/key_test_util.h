#pragma once

// The archive tests' passwords: parameters that protect a new archive with
// one password, and the key an archive's key information gives back for it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/facade.h"
#include "backup/crypt/recover.h"
#include "archive_test_util.h"
#include "backup/crypt/genkey.h"

namespace ArchiveTest {

inline Crypto::EncryptionParameters Password(const std::u16string& password) {
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = W(password.c_str());
  parameters.recipients.push_back(recipient);
  return parameters;
}

inline std::vector<unsigned char> Recover(Archive::Essence& essence, const std::u16string& password) {
  std::vector<unsigned char> information;
  EXPECT_TRUE(essence.GetKeyInformation(information).IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  EXPECT_TRUE(Crypto::CreateRecoverKeyProcessor(information, processor).IsSuccess());
  std::vector<unsigned char> key;
  if (!processor) return key;
  EXPECT_TRUE(processor->SetPassword(W(password.c_str())).IsSuccess());
  EXPECT_TRUE(processor->GetRecoveredKey(key).IsSuccess());
  return key;
}

}  // namespace ArchiveTest
