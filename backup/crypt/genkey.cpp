#include "backup/crypt/genkey.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "backup/crypt/crypt_internal.h"
#include "common/crc32.h"
#include "common/md5.h"
#include "common/random.h"
#include "common/text.h"
#include "common/text_table.h"

namespace Crypto {

namespace Internal {

// The GOST schedule is plain data holding the key; AES schedules wipe themselves.
template <class Engine>
static void WipeSchedule(typename Engine::Schedule& schedule) {
  if constexpr (!Engine::kSeparateDecryptSchedule) SecureWipe(&schedule, sizeof(schedule));
}

PasswordUtf8::PasswordUtf8(const Common::WString& password) {
  Common::ConvertToUtf8(m_text, password.data(), static_cast<unsigned long>(password.size()));
}

PasswordUtf8::~PasswordUtf8() { SecureWipe(m_text.data(), m_text.size()); }

Common::Error Unsupported(unsigned long long location, const unsigned short* text) {
  return Common::Error(location, kCodeUnsupported, text);
}

Common::Error Corrupted(unsigned long long location, const unsigned short* text) {
  return Common::Error(location, kCodeCorrupted, text);
}

Common::Error AccessDenied(unsigned long long location, const unsigned short* text) {
  return Common::Error(location, kCodeAccessDenied, text);
}

Common::Error OutOfMemory(unsigned long long location) {
  return Common::Error(location, kCodeOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

template <class Engine>
void KeyCheckValue(const unsigned char* key, unsigned int keyLength, const unsigned char* random,
                   unsigned char check[4]) {
  constexpr unsigned int B = Engine::kBlockSize;
  typename Engine::Schedule schedule;
  Engine::SetEncryptKey(key, static_cast<int>(keyLength * 8), &schedule);
  unsigned char c[B];
  Engine::Encrypt(random, c, &schedule);
  unsigned char v[32];
  Engine::SlowHash(c, B, random, B, v);
  std::memcpy(check, v, 4);
  SecureWipe(v, sizeof(v));
  SecureWipe(c, sizeof(c));
  WipeSchedule<Engine>(schedule);
}

template <class Engine>
bool UnwrapWithPassword(const PasswordUtf8& password, const unsigned char* salt, const unsigned char* wrapped,
                        unsigned int keyLength, unsigned char* key) {
  constexpr unsigned int B = Engine::kBlockSize;
  const unsigned int L = keyLength;
  const bool stealing = L % B != 0;
  if (L < B || (stealing && !(B == 16 && L == 24))) return false;
  unsigned char d[32];
  Engine::SlowHash(password.data(), password.size(), salt, L, d);
  typename Engine::Schedule schedule;
  Engine::SetDecryptKey(d, static_cast<int>(L * 8), &schedule);
  SecureWipe(d, sizeof(d));
  unsigned char iv[B];
  std::memcpy(iv, salt + L - B, B);
  if (!stealing) {
    Engine::CBCDecrypt(wrapped, key, L, &schedule, iv);
  } else if constexpr (B == 16) {
    // Only 16-byte blocks steal (checked above); the guard keeps the 16-byte
    // block arithmetic out of engines with smaller blocks.
    // Ciphertext stealing with the last two blocks swapped: wrapped = C2 || C1[0..8).
    unsigned char t[16], c1[16];
    Engine::Decrypt(wrapped, t, &schedule);  // (K[16..24) ^ C1[0..8)) || C1[8..16)
    std::memcpy(c1, wrapped + 16, 8);
    std::memcpy(c1 + 8, t + 8, 8);
    for (int i = 0; i < 8; ++i) key[16 + i] = t[i] ^ c1[i];
    Engine::Decrypt(c1, t, &schedule);
    for (int i = 0; i < 16; ++i) key[i] = t[i] ^ iv[i];
    SecureWipe(t, sizeof(t));
  }
  WipeSchedule<Engine>(schedule);
  return true;
}

template void KeyCheckValue<CryptEngineAES>(const unsigned char*, unsigned int, const unsigned char*,
                                            unsigned char*);
template void KeyCheckValue<CryptEngineGOST>(const unsigned char*, unsigned int, const unsigned char*,
                                             unsigned char*);
template bool UnwrapWithPassword<CryptEngineAES>(const PasswordUtf8&, const unsigned char*, const unsigned char*,
                                                 unsigned int, unsigned char*);
template bool UnwrapWithPassword<CryptEngineGOST>(const PasswordUtf8&, const unsigned char*, const unsigned char*,
                                                  unsigned int, unsigned char*);

}  // namespace Internal

using Internal::AccessDenied;
using Internal::Corrupted;
using Internal::PasswordUtf8;
using Internal::SecretBytes;
using Internal::Unsupported;

namespace genkey_cpp { namespace {

// Algorithm 0 needs exactly one recipient, with a non-empty password and no
// certificate.
bool GetPlainTextPassword(const EncryptionParameters& parameters, const Common::WString*& password) {
  if (parameters.algorithm != kAlgorithmNone || parameters.recipients.size() != 1) return false;
  const Recipient& r = parameters.recipients.front();
  if (!r.certificate.empty() || r.password.empty()) return false;
  password = &r.password;
  return true;
}

void AppendRecord(std::vector<unsigned char>& out, unsigned char kind, const unsigned char* payload,
                  std::size_t size) {
  out.push_back(kind);
  out.push_back(static_cast<unsigned char>(size / 4 - 1));
  out.insert(out.end(), payload, payload + size);
}

// Salt, then the key encrypted under SlowHash(password, salt).
template <class Engine>
Common::Error WrapWithPassword(const Common::WString& password, const unsigned char* key, unsigned int L,
                               SecretBytes& payload) {
  constexpr unsigned int B = Engine::kBlockSize;
  const bool stealing = L % B != 0;
  if (L < B || (stealing && !(B == 16 && L == 24)))
    return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  payload.Get().assign(2 * L, 0);
  unsigned char* salt = payload.data();
  unsigned char* out = payload.data() + L;
  if (!Randomize(salt, L, true)) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_NO_RANDOM);

  const PasswordUtf8 utf8(password);
  unsigned char d[32];
  if (!Engine::SlowHash(utf8.data(), utf8.size(), salt, L, d)) return Internal::OutOfMemory(COMMON_LOCATION);
  typename Engine::Schedule schedule;
  Engine::SetEncryptKey(d, static_cast<int>(L * 8), &schedule);
  SecureWipe(d, sizeof(d));
  unsigned char iv[B];
  std::memcpy(iv, salt + L - B, B);
  if (!stealing) {
    Engine::CBCEncrypt(key, out, L, &schedule, iv);
  } else if constexpr (B == 16) {
    unsigned char c1[16], c2[16];
    for (int i = 0; i < 16; ++i) c1[i] = key[i] ^ iv[i];
    Engine::Encrypt(c1, c1, &schedule);
    for (int i = 0; i < 8; ++i) c2[i] = key[16 + i] ^ c1[i];
    std::memcpy(c2 + 8, c1 + 8, 8);
    Engine::Encrypt(c2, c2, &schedule);
    std::memcpy(out, c2, 16);
    std::memcpy(out + 16, c1, 8);
    SecureWipe(c1, sizeof(c1));
    SecureWipe(c2, sizeof(c2));
  }
  Internal::WipeSchedule<Engine>(schedule);
  return Common::Error();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Thumbprint, then the RSA (PKCS#1 v1.5) encryption of `inner`.
Common::Error WrapWithCertificate(const std::vector<unsigned char>& der, const unsigned char* inner,
                                  std::size_t innerSize, std::vector<unsigned char>& payload) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_CERTIFICATE);
  unsigned char thumb[EVP_MAX_MD_SIZE];
  unsigned int thumbLength = 0;
  if (X509_digest(cert.get(), EVP_sha1(), thumb, &thumbLength) != 1 || thumbLength != 20)
    return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_CERTIFICATE);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_CERTIFICATE);
  const int modulus = EVP_PKEY_get_size(key);
  // A record holds at most 1,024 payload bytes in units of four.
  if (modulus <= 0 || modulus % 4 != 0 || 20 + modulus > 1024)
    return Unsupported(COMMON_LOCATION, TEXT_CRYPT_BAD_CERTIFICATE);
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return Internal::OutOfMemory(COMMON_LOCATION);
  std::size_t outLength = static_cast<std::size_t>(modulus);
  payload.assign(thumb, thumb + 20);
  payload.resize(20 + outLength);
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), payload.data() + 20, &outLength, inner, innerSize) != 1 ||
      outLength != static_cast<std::size_t>(modulus)) {
    payload.clear();
    return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_CERTIFICATE);
  }
  return Common::Error();
}

} }  // namespace genkey_cpp

template <class Engine>
Common::Error GenKey(const EncryptionParameters& parameters, const std::vector<unsigned char>& keyBlob,
                     std::vector<unsigned char>& keyInformation) {
  constexpr unsigned int B = Engine::kBlockSize;
  if (parameters.recipients.empty()) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  const unsigned int L = Engine::KeyLength(parameters.algorithm);
  if (L == 0 || keyBlob.size() != L + 1) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  const unsigned char* key = keyBlob.data() + 1;

  keyInformation.assign(1, Engine::kBlobType);
  bool anyPassword = false;
  for (const Recipient& r : parameters.recipients) {
    const unsigned char kind = static_cast<unsigned char>((r.certificate.empty() ? 0 : kRecordCertificate) |
                                                          (r.password.empty() ? 0 : kRecordPassword));
    if (kind == 0) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
    SecretBytes inner;
    if (kind & kRecordPassword) {
      anyPassword = true;
      Common::Error e = genkey_cpp::WrapWithPassword<Engine>(r.password, key, L, inner);
      if (e.Failed()) return e;
    } else {
      inner.Get().assign(key, key + L);
    }
    if (kind & kRecordCertificate) {
      std::vector<unsigned char> payload;
      Common::Error e = genkey_cpp::WrapWithCertificate(r.certificate, inner.data(), inner.size(), payload);
      if (e.Failed()) return e;
      genkey_cpp::AppendRecord(keyInformation, kind, payload.data(), payload.size());
    } else {
      genkey_cpp::AppendRecord(keyInformation, kind, inner.data(), inner.size());
    }
  }
  if (anyPassword) {
    unsigned char check[B + 4];
    if (!Randomize(check, B, true)) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_NO_RANDOM);
    Internal::KeyCheckValue<Engine>(key, L, check, check + B);
    genkey_cpp::AppendRecord(keyInformation, kRecordKeyCheck, check, sizeof(check));
  }
  keyInformation.push_back(kRecordsEnd);
  FinishCrc32(keyInformation);
  return Common::Error();
}

template Common::Error GenKey<CryptEngineAES>(const EncryptionParameters&, const std::vector<unsigned char>&,
                                              std::vector<unsigned char>&);
template Common::Error GenKey<CryptEngineGOST>(const EncryptionParameters&, const std::vector<unsigned char>&,
                                               std::vector<unsigned char>&);

Common::Error ValidateKey(const std::vector<unsigned char>& keyBlob) {
  if (keyBlob.empty()) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
  const auto length = static_cast<unsigned int>(keyBlob.size() - 1);
  switch (keyBlob[0]) {
    case kKeyTypePassword:
    case kKeyTypeOldPassword:
      return Common::Error();
    case kKeyTypeAES:
      if (!CryptEngineAES::IsValidKeyLength(length)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
      return Common::Error();
    case kKeyTypeGOST:
      if (!CryptEngineGOST::IsValidKeyLength(length)) return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
      return Common::Error();
    default:
      return Corrupted(COMMON_LOCATION, TEXT_CRYPT_BAD_KEY);
  }
}

void FinishCrc32(std::vector<unsigned char>& block) {
  unsigned long r = ~Common::Crc32(block.data(), block.size());
  while (r != 0) {
    block.push_back(static_cast<unsigned char>(r & 0xFF));
    r >>= 8;
  }
}

Common::Error ChangeEncryptionParameters(const EncryptionParameters& parameters,
                                         const std::vector<unsigned char>& keyBlob,
                                         std::vector<unsigned char>& keyInformation) {
  Common::Error e = ValidateKey(keyBlob);
  if (e.Failed()) return e;
  switch (keyBlob[0]) {
    case kKeyTypeAES:
      return GenKey<CryptEngineAES>(parameters, keyBlob, keyInformation);
    case kKeyTypeGOST:
      return GenKey<CryptEngineGOST>(parameters, keyBlob, keyInformation);
    case kKeyTypePassword: {
      // The password check uses the password of the parameters, not the blob's.
      const Common::WString* password = nullptr;
      if (!genkey_cpp::GetPlainTextPassword(parameters, password))
        return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
      MD5PasswordHash hash;
      if (!Randomize(hash.salt, sizeof(hash.salt), false)) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_NO_RANDOM);
      const PasswordUtf8 utf8(*password);
      MD5Crypt(hash, utf8.data(), utf8.size());
      keyInformation.assign(1, kKeyTypePassword);
      keyInformation.insert(keyInformation.end(), hash.salt, hash.salt + sizeof(hash.salt));
      keyInformation.insert(keyInformation.end(), hash.digest, hash.digest + sizeof(hash.digest));
      return Common::Error();
    }
    default:  // the oldest form is read, never written
      return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  }
}

Common::Error GenerateKey(const EncryptionParameters& parameters, std::vector<unsigned char>& keyBlob,
                          std::vector<unsigned char>& keyInformation) {
  SecretBytes blob;
  switch (parameters.algorithm) {
    case kAlgorithmAES128:
    case kAlgorithmAES192:
    case kAlgorithmAES256:
    case kAlgorithmGOST: {
      const bool gost = parameters.algorithm == kAlgorithmGOST;
      const unsigned int L =
          gost ? CryptEngineGOST::KeyLength(parameters.algorithm) : CryptEngineAES::KeyLength(parameters.algorithm);
      blob.Get().assign(L + 1, 0);
      blob.Get()[0] = gost ? kKeyTypeGOST : kKeyTypeAES;
      if (!Randomize(blob.data() + 1, L, true)) return Unsupported(COMMON_LOCATION, TEXT_CRYPT_NO_RANDOM);
      break;
    }
    case kAlgorithmNone: {
      const Common::WString* password = nullptr;
      if (!genkey_cpp::GetPlainTextPassword(parameters, password))
        return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
      const PasswordUtf8 utf8(*password);
      blob.Get().assign(1, kKeyTypePassword);
      blob.Get().insert(blob.Get().end(), utf8.data(), utf8.data() + utf8.size());
      break;
    }
    default:
      return Unsupported(COMMON_LOCATION, TEXT_CRYPT_UNSUPPORTED_PARAMETERS);
  }
  Common::Error e = ChangeEncryptionParameters(parameters, blob.Get(), keyInformation);
  if (e.Failed()) return e;
  SecureWipe(keyBlob.data(), keyBlob.size());
  keyBlob = blob.Get();
  return Common::Error();
}

}  // namespace Crypto
