#pragma once

// Key recovery: from an archive's key information and a password or a
// certificate's private key (PKCS#12) back to the key blob.

#include <memory>
#include <vector>

#include "backup/crypt/engines.h"
#include "backup/crypt/genkey.h"
#include "common/error.h"

namespace Crypto {

// Private keys that wait for a password of their own. No processor of this
// system produces any; the type exists so that the interface can say so.
struct PasswordProtectedPrivateKeys {
  std::vector<std::vector<unsigned char>> keys;
};

class RecoverKeyProcessor {
 public:
  virtual ~RecoverKeyProcessor() = default;

  virtual bool RecoverCompleted() const = 0;
  virtual bool PasswordRequired() const = 0;
  virtual bool PrivateKeyRequired() const = 0;
  virtual bool PrivateKeyPasswordRequired() const = 0;
  virtual std::unique_ptr<PasswordProtectedPrivateKeys> GetPasswordProtectedPrivateKeys() const = 0;
  virtual Algorithm GetAlgorithm() const = 0;
  virtual Common::Error SetPassword(const Common::WString& password) = 0;
  // `container` is a DER PKCS#12 file; `password` opens it (empty: none).
  virtual Common::Error SetPrivateKey(const std::vector<unsigned char>& container,
                                      const Common::WString& password) = 0;
  virtual Common::Error AskPrivateKeyPassword(const std::vector<unsigned char>& key) = 0;
  // Key information as far as it is opened now: after SetPrivateKey the
  // certificate-and-password records are turned into password records, so
  // that storing this block lets the password alone open the archive.
  virtual Common::Error GetIntermediateResult(std::vector<unsigned char>& keyInformation) const = 0;
  virtual Common::Error GetRecoveredKey(std::vector<unsigned char>& keyBlob) const = 0;
};

// A processor for the key information's type; null with the error when the
// information is empty, unknown or damaged.
Common::Error CreateRecoverKeyProcessor(const std::vector<unsigned char>& keyInformation,
                                        std::unique_ptr<RecoverKeyProcessor>& processor);

// The whole password flow: on success `opener` has received the key blob.
Common::Error SetPassword(EncryptedObjectOpener& opener, const Common::WString& password);

// Whether `keyBlob` fits `keyInformation`: type and key length, and where the
// information has a check value (password check, CRC, key-check record) that
// the blob matches it.
Common::Error ValidateRecoveredKey(const std::vector<unsigned char>& keyInformation,
                                   const std::vector<unsigned char>& keyBlob);

}  // namespace Crypto
