#pragma once

// Encryption parameters, key blobs and key information.
//
// The key blob is the secret the file wrappers work with: a type byte, then
// the cipher key (types 1 AES, 3 GOST) or the password (types 0 and 2, which
// encrypt nothing). It lives in memory only. The key information is the public
// block stored with an archive: the key wrapped for each recipient (password,
// certificate or both) and a check value, closed by a CRC-32.
//
// Key information type 0 is a password check only: the archive data itself is
// not encrypted.

#include <vector>

#include "backup/crypt/engines.h"
#include "common/error.h"

namespace Crypto {

struct Recipient {
  std::vector<unsigned char> certificate;  // DER X.509; empty for none
  Common::WString password;                // empty for none
};

struct EncryptionParameters {
  Algorithm algorithm = kAlgorithmNone;
  std::vector<Recipient> recipients;
};

// Key blob and key information type bytes.
constexpr unsigned char kKeyTypePassword = 0;
constexpr unsigned char kKeyTypeAES = 1;
constexpr unsigned char kKeyTypeOldPassword = 2;
constexpr unsigned char kKeyTypeGOST = 3;

// Record kinds of key information types 1 and 3.
constexpr unsigned char kRecordCertificate = 1;
constexpr unsigned char kRecordPassword = 2;
constexpr unsigned char kRecordCertificateAndPassword = 3;
constexpr unsigned char kRecordKeyCheck = 4;
constexpr unsigned char kRecordsEnd = 0xFF;

// A new random key of the chosen algorithm (or a type-0 blob holding the
// password for algorithm 0) and its key information.
Common::Error GenerateKey(const EncryptionParameters& parameters, std::vector<unsigned char>& keyBlob,
                          std::vector<unsigned char>& keyInformation);

// New key information for an existing key blob and the given recipients.
Common::Error ChangeEncryptionParameters(const EncryptionParameters& parameters,
                                         const std::vector<unsigned char>& keyBlob,
                                         std::vector<unsigned char>& keyInformation);

// The body of ChangeEncryptionParameters for blob types 1 and 3; instantiated
// for CryptEngineAES and CryptEngineGOST.
template <class Engine>
Common::Error GenKey(const EncryptionParameters& parameters, const std::vector<unsigned char>& keyBlob,
                     std::vector<unsigned char>& keyInformation);

// A blob's type and key length.
Common::Error ValidateKey(const std::vector<unsigned char>& keyBlob);

// Appends 0 to 4 bytes so that the zlib CRC-32 of the whole block is
// 0xFFFFFFFF.
void FinishCrc32(std::vector<unsigned char>& block);

// What archives and images implement to take part in encryption.
class EncryptedObjectCreator {
 public:
  virtual ~EncryptedObjectCreator() = default;
  virtual Common::Error SetEncryptionParameters(const EncryptionParameters& parameters) = 0;
};

class EncryptedObjectOpener {
 public:
  virtual ~EncryptedObjectOpener() = default;
  virtual bool IsEncrypted() const = 0;
  virtual Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const = 0;
  // Implementations check the blob with ValidateRecoveredKey first.
  virtual Common::Error SetRecoveredKey(const std::vector<unsigned char>& keyBlob) = 0;
};

class EncryptedObject : public EncryptedObjectCreator, public EncryptedObjectOpener {};

}  // namespace Crypto
