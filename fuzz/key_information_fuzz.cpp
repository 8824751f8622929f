// Key information and key blobs of encrypted archives. Any key information
// gives a recovery processor or the corrupted error; a processor answers
// every question, takes a password, and its intermediate result reads back
// as itself; a recovered key matches the information. Any valid key blob
// wrapped for a password recovers to the same blob with that password.
//
// Input: a mode byte (bit 0: close the key information with the CRC it
// needs, so the records behind the check are reached; bit 1: the rest is a
// key blob instead), then the bytes.

#include <memory>
#include <vector>

#include "backup/crypt/genkey.h"
#include "backup/crypt/recover.h"
#include "fuzz/fuzz.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned int kCorrupted = 0x4000D;

Common::WString Password() { return Common::WString{'f', 'u', 'z', 'z'}; }

// Recovers with the password; empty when it does not open the information.
Bytes Recover(const Bytes& information) {
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  Common::Error e = Crypto::CreateRecoverKeyProcessor(information, processor);
  if (e.Failed()) {
    FUZZ_CHECK(!processor && e.GetCode() == kCorrupted);
    return {};
  }
  FUZZ_CHECK(processor != nullptr);
  (void)processor->PasswordRequired();
  (void)processor->PrivateKeyRequired();
  (void)processor->PrivateKeyPasswordRequired();
  (void)processor->GetPasswordProtectedPrivateKeys();
  const int algorithm = processor->GetAlgorithm();
  FUZZ_CHECK(algorithm >= Crypto::kAlgorithmNone && algorithm <= Crypto::kAlgorithmGOST);

  // A block without records (type, end mark, CRC) is below the reader's
  // minimum of 8 bytes; it names no recipient and opens nothing.
  Bytes intermediate;
  if (processor->GetIntermediateResult(intermediate).IsSuccess() && intermediate.size() > 7) {
    std::unique_ptr<Crypto::RecoverKeyProcessor> again;
    FUZZ_CHECK(Crypto::CreateRecoverKeyProcessor(intermediate, again).IsSuccess());
    Bytes twice;
    FUZZ_CHECK(again->GetIntermediateResult(twice).IsSuccess() && twice == intermediate);
  }

  Bytes blob;
  if (!processor->RecoverCompleted()) {
    if (processor->SetPassword(Password()).Failed()) {
      FUZZ_CHECK(!processor->RecoverCompleted());
      FUZZ_CHECK(processor->GetRecoveredKey(blob).Failed());
      return {};
    }
  }
  if (!processor->RecoverCompleted()) return {};
  FUZZ_CHECK(processor->GetRecoveredKey(blob).IsSuccess() && !blob.empty());
  FUZZ_CHECK(Crypto::ValidateKey(blob).IsSuccess());
  FUZZ_CHECK(Crypto::ValidateRecoveredKey(information, blob).IsSuccess());
  return blob;
}

void CheckBlob(const Bytes& blob) {
  if (Crypto::ValidateKey(blob).Failed()) return;
  Crypto::EncryptionParameters parameters;
  parameters.recipients.push_back(Crypto::Recipient{{}, Password()});
  if (blob[0] == Crypto::kKeyTypeAES) {
    parameters.algorithm = blob.size() == 17   ? Crypto::kAlgorithmAES128
                           : blob.size() == 25 ? Crypto::kAlgorithmAES192
                                               : Crypto::kAlgorithmAES256;
  }
  if (blob[0] == Crypto::kKeyTypeGOST) parameters.algorithm = Crypto::kAlgorithmGOST;
  Bytes information;
  const Common::Error e = Crypto::ChangeEncryptionParameters(parameters, blob, information);
  if (blob[0] == Crypto::kKeyTypeOldPassword) {
    FUZZ_CHECK(e.Failed());  // read, never written
    return;
  }
  FUZZ_CHECK(e.IsSuccess());
  FUZZ_CHECK(Crypto::ValidateRecoveredKey(information, blob).IsSuccess() || blob[0] == Crypto::kKeyTypePassword);
  const Bytes back = Recover(information);
  if (blob[0] == Crypto::kKeyTypePassword) {
    // The password check is made for the parameters' password, whatever the
    // blob held.
    const Bytes expected{Crypto::kKeyTypePassword, 'f', 'u', 'z', 'z'};
    FUZZ_CHECK(back == expected);
  } else {
    FUZZ_CHECK(back == blob);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes bytes(data + 1, data + size);
  if (data[0] & 2) {
    CheckBlob(bytes);
    return 0;
  }
  if (data[0] & 1) Crypto::FinishCrc32(bytes);
  Recover(bytes);
  return 0;
}
