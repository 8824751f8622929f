#include "backup/crypt/recover.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "backup/crypt/crypt_internal.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "common/md5.h"
#include "common/text_table.h"

namespace Crypto {

using Internal::AccessDenied;
using Internal::Corrupted;
using Internal::PasswordUtf8;
using Internal::SecretBytes;
using Internal::Unsupported;

namespace recover_cpp { namespace {

using Bytes = std::vector<unsigned char>;

class RecoverKeyProcessorBase : public RecoverKeyProcessor {
 public:
  ~RecoverKeyProcessorBase() override { SecureWipe(m_key.data(), m_key.size()); }

  bool RecoverCompleted() const override { return !m_key.empty(); }
  bool PasswordRequired() const override { return false; }
  bool PrivateKeyRequired() const override { return false; }
  bool PrivateKeyPasswordRequired() const override { return false; }
  std::unique_ptr<PasswordProtectedPrivateKeys> GetPasswordProtectedPrivateKeys() const override { return nullptr; }
  Algorithm GetAlgorithm() const override { return kAlgorithmNone; }
  Common::Error SetPassword(const Common::WString&) override {
    return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  }
  Common::Error SetPrivateKey(const Bytes&, const Common::WString&) override {
    return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  }
  Common::Error AskPrivateKeyPassword(const Bytes&) override {
    return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  }
  Common::Error GetRecoveredKey(Bytes& keyBlob) const override {
    if (m_key.empty()) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_PASSWORD_NOT_ENOUGH);
    keyBlob = m_key;
    return Common::Error();
  }
  virtual Common::Error Init(const Bytes& keyInformation) = 0;

 protected:
  void SetKey(unsigned char type, const unsigned char* key, std::size_t size) {
    SecureWipe(m_key.data(), m_key.size());
    m_key.assign(1, type);
    m_key.insert(m_key.end(), key, key + size);
  }
  const Bytes& Key() const { return m_key; }

 private:
  Bytes m_key;
};

class DummyRecoverKeyProcessor : public RecoverKeyProcessorBase {
 public:
  Common::Error Init(const Bytes& keyInformation) override {
    m_info = keyInformation;
    return Common::Error();
  }
  Common::Error GetIntermediateResult(Bytes& keyInformation) const override {
    keyInformation = m_info;
    return Common::Error();
  }

 protected:
  const Bytes& Info() const { return m_info; }

 private:
  Bytes m_info;
};

// The low byte of each unit: how older writers turned the password into bytes.
std::string NarrowPassword(const Common::WString& password) {
  std::string out;
  out.reserve(password.size());
  for (unsigned short u : password) out.push_back(static_cast<char>(u & 0xFF));
  return out;
}

bool Md5CryptMatches(const Bytes& info, const void* data, std::size_t size) {
  MD5PasswordHash hash;
  std::memcpy(hash.salt, info.data() + 1, 4);
  MD5Crypt(hash, data, static_cast<unsigned int>(size));
  return std::memcmp(hash.digest, info.data() + 5, 16) == 0;
}

class Md5CryptProcessor final : public DummyRecoverKeyProcessor {
 public:
  bool PasswordRequired() const override { return !RecoverCompleted(); }
  Common::Error Init(const Bytes& keyInformation) override {
    if (keyInformation.size() != 21) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
    return DummyRecoverKeyProcessor::Init(keyInformation);
  }
  Common::Error SetPassword(const Common::WString& password) override {
    const PasswordUtf8 utf8(password);
    if (Md5CryptMatches(Info(), utf8.data(), utf8.size())) {
      SetKey(kKeyTypePassword, utf8.data(), utf8.size());
      return Common::Error();
    }
    std::string narrow = NarrowPassword(password);
    const bool match = Md5CryptMatches(Info(), narrow.data(), narrow.size());
    if (match) SetKey(kKeyTypePassword, reinterpret_cast<const unsigned char*>(narrow.data()), narrow.size());
    SecureWipe(narrow.data(), narrow.size());
    if (!match) return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_WRONG_PASSWORD);
    return Common::Error();
  }
};

// UTF-16 code units, low byte first, without a terminator.
void PasswordUnits(const Common::WString& password, SecretBytes& out) {
  out.Get().clear();
  for (unsigned short u : password) {
    unsigned char pair[2];
    Common::StoreLE16(pair, u);
    out.Get().insert(out.Get().end(), pair, pair + 2);
  }
}

class Crc32Processor final : public DummyRecoverKeyProcessor {
 public:
  bool PasswordRequired() const override { return !RecoverCompleted(); }
  Common::Error Init(const Bytes& keyInformation) override {
    if (keyInformation.size() != 5) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
    return DummyRecoverKeyProcessor::Init(keyInformation);
  }
  Common::Error SetPassword(const Common::WString& password) override {
    SecretBytes units;
    PasswordUnits(password, units);
    if (Common::Crc32(units.data(), units.size()) != Common::LoadLE32(Info().data() + 1))
      return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_WRONG_PASSWORD);
    SetKey(kKeyTypeOldPassword, units.data(), units.size());
    return Common::Error();
  }
};

// Splits a type-1/3 block into its records (header bytes included); false
// when the checksum or the structure is wrong.
bool ParseKeyRecords(const Bytes& k, std::vector<Bytes>& records) {
  records.clear();
  if (k.size() <= 7) return false;
  if (Common::Crc32(k.data(), k.size()) != 0xFFFFFFFFul) return false;
  std::size_t pos = 1;
  while (k[pos] != kRecordsEnd) {
    if (pos + 1 >= k.size()) return false;
    const std::size_t end = pos + 6 + 4 * static_cast<std::size_t>(k[pos + 1]);
    // At least one byte (the end mark) must follow the record.
    if (end >= k.size()) return false;
    records.emplace_back(k.begin() + static_cast<std::ptrdiff_t>(pos), k.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  return true;
}

template <class Engine>
constexpr std::size_t CheckRecordSize() {
  return 2 + Engine::kBlockSize + 4;
}

template <class Engine>
const Bytes* FindCheckRecord(const std::vector<Bytes>& records) {
  for (const Bytes& r : records)
    if (r[0] == kRecordKeyCheck && r.size() == CheckRecordSize<Engine>()) return &r;
  return nullptr;
}

template <class Engine>
bool KeyMatchesCheck(const Bytes& check, const unsigned char* key, unsigned int keyLength) {
  unsigned char v[4];
  Internal::KeyCheckValue<Engine>(key, keyLength, check.data() + 2, v);
  return std::memcmp(v, check.data() + 2 + Engine::kBlockSize, 4) == 0;
}

// Key length of a password record, 0 when the record cannot hold one.
template <class Engine>
unsigned int PasswordRecordKeyLength(const Bytes& r) {
  if (r[0] != kRecordPassword || r.size() % 2 != 0) return 0;
  const auto L = static_cast<unsigned int>((r.size() - 2) / 2);
  return Engine::IsValidKeyLength(L) ? L : 0;
}

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Containers exported by older tools protect their contents with ciphers
// that OpenSSL 3 keeps in its legacy provider (RC2-40, DES). They are opened
// in a library context of our own, so that the host's default context never
// gets the legacy provider loaded into it.
OSSL_LIB_CTX* LegacyLibraryContext() {
  static OSSL_LIB_CTX* s_context = nullptr;
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(ctx);
      return;
    }
    s_context = ctx;  // kept for the process: keys parsed in it refer to its providers
  });
  return s_context;
}

// PKCS12_parse in the current thread's default library context, then, when
// that fails, in the legacy one (switched for this thread only).
bool ParsePkcs12(const Bytes& container, const char* password, EVP_PKEY** key, X509** certificate) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    OSSL_LIB_CTX* legacy = nullptr;
    if (attempt == 1) {
      legacy = LegacyLibraryContext();
      if (legacy == nullptr) return false;
    }
    OSSL_LIB_CTX* previous = legacy ? OSSL_LIB_CTX_set0_default(legacy) : nullptr;
    const unsigned char* p = container.data();
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(container.size())));
    const bool ok = p12 && PKCS12_parse(p12.get(), password, key, certificate, nullptr) == 1 && *key && *certificate;
    p12.reset();
    if (legacy) OSSL_LIB_CTX_set0_default(previous);
    if (ok) return true;
    EVP_PKEY_free(*key);
    X509_free(*certificate);
    *key = nullptr;
    *certificate = nullptr;
  }
  return false;
}

template <class Engine>
class CryptProcessor final : public RecoverKeyProcessorBase {
  static constexpr unsigned int B = Engine::kBlockSize;

 public:
  ~CryptProcessor() override {
    for (Bytes& r : m_records) SecureWipe(r.data(), r.size());
  }

  Common::Error Init(const Bytes& keyInformation) override {
    if (!ParseKeyRecords(keyInformation, m_records)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
    return Common::Error();
  }

  bool PasswordRequired() const override {
    if (RecoverCompleted()) return false;
    bool password = false;
    for (const Bytes& r : m_records)
      if (PasswordRecordKeyLength<Engine>(r) != 0) password = true;
    return password && FindCheckRecord<Engine>(m_records) != nullptr;
  }

  bool PrivateKeyRequired() const override {
    if (RecoverCompleted()) return false;
    for (const Bytes& r : m_records)
      if ((r[0] == kRecordCertificate || r[0] == kRecordCertificateAndPassword) && r.size() > 22) return true;
    return false;
  }

  Algorithm GetAlgorithm() const override {
    if (Engine::kBlobType == kKeyTypeGOST) return kAlgorithmGOST;
    if (RecoverCompleted()) {
      if (Key().size() == 25) return kAlgorithmAES192;
      if (Key().size() == 33) return kAlgorithmAES256;
      return kAlgorithmAES128;
    }
    for (const Bytes& r : m_records) {
      if (r[0] != kRecordPassword) continue;
      if (r.size() == 50) return kAlgorithmAES192;
      if (r.size() == 66) return kAlgorithmAES256;
      break;
    }
    return kAlgorithmAES128;
  }

  Common::Error SetPassword(const Common::WString& password) override {
    const Bytes* check = FindCheckRecord<Engine>(m_records);
    if (check == nullptr) return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_PASSWORD_NOT_ENOUGH);
    const PasswordUtf8 utf8(password);
    for (const Bytes& r : m_records) {
      const unsigned int L = PasswordRecordKeyLength<Engine>(r);
      if (L == 0) continue;
      SecretBytes key(L);
      if (!Internal::UnwrapWithPassword<Engine>(utf8, r.data() + 2, r.data() + 2 + L, L, key.data())) continue;
      if (KeyMatchesCheck<Engine>(*check, key.data(), L)) {
        SetKey(Engine::kBlobType, key.data(), L);
        return Common::Error();
      }
    }
    return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_WRONG_PASSWORD);
  }

  Common::Error SetPrivateKey(const Bytes& container, const Common::WString& password) override {
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    bool parsed;
    {
      // libcrypto turns the UTF-8 form into the BMPString that PKCS#12 keys
      // are derived from; an empty password is passed as none.
      const PasswordUtf8 utf8(password);
      std::string text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
      parsed = ParsePkcs12(container, text.empty() ? nullptr : text.c_str(), &rawKey, &rawCert);
      SecureWipe(text.data(), text.size());
    }
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(rawKey);
    std::unique_ptr<X509, X509Free> cert(rawCert);
    if (!parsed) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_PRIVATE_KEY_CONTAINER);

    unsigned char thumb[EVP_MAX_MD_SIZE];
    unsigned int thumbLength = 0;
    if (X509_digest(cert.get(), EVP_sha1(), thumb, &thumbLength) != 1 || thumbLength != 20)
      return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_PRIVATE_KEY_CONTAINER);

    bool used = false;
    for (Bytes& r : m_records) {
      if ((r[0] != kRecordCertificate && r[0] != kRecordCertificateAndPassword) || r.size() <= 22) continue;
      if (std::memcmp(r.data() + 2, thumb, 20) != 0) continue;
      std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
      if (!ctx) return Internal::OutOfMemory(COMMON_LOCATION);
      SecretBytes plain(static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get())) + 1);
      std::size_t n = plain.size();
      if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, r.data() + 22, r.size() - 22) != 1)
        continue;
      if (n == 0 || n % 4 != 0 || n > 1024) continue;
      if (r[0] == kRecordCertificate) {
        if (!Engine::IsValidKeyLength(static_cast<unsigned int>(n))) continue;
        SetKey(Engine::kBlobType, plain.data(), n);
      } else {
        SecureWipe(r.data(), r.size());
        r.assign({kRecordPassword, static_cast<unsigned char>(n / 4 - 1)});
        r.insert(r.end(), plain.data(), plain.data() + n);
      }
      used = true;
    }
    if (!used) return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_NO_MATCHING_PRIVATE_KEY);
    return Common::Error();
  }

  Common::Error GetIntermediateResult(Bytes& keyInformation) const override {
    keyInformation.assign(1, Engine::kBlobType);
    for (const Bytes& r : m_records) keyInformation.insert(keyInformation.end(), r.begin(), r.end());
    keyInformation.push_back(kRecordsEnd);
    FinishCrc32(keyInformation);
    return Common::Error();
  }

 private:
  std::vector<Bytes> m_records;
};

template <class Engine>
Common::Error ValidateAgainstCheckRecord(const Bytes& info, const Bytes& blob) {
  std::vector<Bytes> records;
  if (!ParseKeyRecords(info, records)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
  const Bytes* check = FindCheckRecord<Engine>(records);
  Common::Error result;
  // Certificate-only information carries no check value: nothing to compare.
  if (check != nullptr &&
      !KeyMatchesCheck<Engine>(*check, blob.data() + 1, static_cast<unsigned int>(blob.size() - 1)))
    result = AccessDenied(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
  for (Bytes& r : records) SecureWipe(r.data(), r.size());
  return result;
}

} }  // namespace recover_cpp

Common::Error CreateRecoverKeyProcessor(const std::vector<unsigned char>& keyInformation,
                                        std::unique_ptr<RecoverKeyProcessor>& processor) {
  processor.reset();
  if (keyInformation.empty()) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
  std::unique_ptr<recover_cpp::RecoverKeyProcessorBase> p;
  switch (keyInformation[0]) {
    case kKeyTypePassword: p = std::make_unique<recover_cpp::Md5CryptProcessor>(); break;
    case kKeyTypeAES: p = std::make_unique<recover_cpp::CryptProcessor<CryptEngineAES>>(); break;
    case kKeyTypeOldPassword: p = std::make_unique<recover_cpp::Crc32Processor>(); break;
    case kKeyTypeGOST: p = std::make_unique<recover_cpp::CryptProcessor<CryptEngineGOST>>(); break;
    default: return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
  }
  Common::Error e = p->Init(keyInformation);
  if (e.Failed()) return e;
  processor = std::move(p);
  return Common::Error();
}

Common::Error SetPassword(EncryptedObjectOpener& opener, const Common::WString& password) {
  if (!opener.IsEncrypted()) return Common::Error();
  std::vector<unsigned char> info;
  Common::Error e = opener.GetKeyInformation(info);
  if (e.Failed()) return e;
  std::unique_ptr<RecoverKeyProcessor> processor;
  e = CreateRecoverKeyProcessor(info, processor);
  if (e.Failed()) return e;
  if (!processor->RecoverCompleted()) {
    if (!processor->PasswordRequired()) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_PASSWORD_NOT_ENOUGH);
    e = processor->SetPassword(password);
    if (e.Failed()) return e;
    if (!processor->RecoverCompleted()) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_PASSWORD_NOT_ENOUGH);
  }
  SecretBytes blob;
  e = processor->GetRecoveredKey(blob.Get());
  if (e.Failed()) return e;
  return opener.SetRecoveredKey(blob.Get());
}

Common::Error ValidateRecoveredKey(const std::vector<unsigned char>& keyInformation,
                                   const std::vector<unsigned char>& keyBlob) {
  if (keyInformation.empty() || keyBlob.empty() || keyInformation[0] != keyBlob[0])
    return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
  const auto keyLength = static_cast<unsigned int>(keyBlob.size() - 1);
  switch (keyBlob[0]) {
    case kKeyTypeAES:
      if (!CryptEngineAES::IsValidKeyLength(keyLength)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
      return recover_cpp::ValidateAgainstCheckRecord<CryptEngineAES>(keyInformation, keyBlob);
    case kKeyTypeGOST:
      if (!CryptEngineGOST::IsValidKeyLength(keyLength)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
      return recover_cpp::ValidateAgainstCheckRecord<CryptEngineGOST>(keyInformation, keyBlob);
    case kKeyTypePassword:
      if (keyInformation.size() != 21) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
      if (!recover_cpp::Md5CryptMatches(keyInformation, keyBlob.data() + 1, keyLength))
        return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_WRONG_PASSWORD);
      return Common::Error();
    case kKeyTypeOldPassword:
      if (keyInformation.size() != 5) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY_INFORMATION);
      if (Common::Crc32(keyBlob.data() + 1, keyLength) != Common::LoadLE32(keyInformation.data() + 1))
        return AccessDenied(COMMON_LOCATION, TEXT_CRYPT_WRONG_PASSWORD);
      return Common::Error();
    default:
      return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
  }
}

}  // namespace Crypto
