#pragma once

// The two block ciphers of archive encryption behind one static interface:
// AES (libcrypto, through EVP) and GOST 28147-89 (ours, backup/crypt/gost.h).
// Engines hold no state; key schedules and chaining blocks belong to the
// caller. `in` and `out` of every operation may be the same buffer.

#include <cstdint>

#include "backup/crypt/gost.h"

struct evp_cipher_ctx_st;

namespace Crypto {

// Stored in archive headers as a 32-bit number.
enum Algorithm : int {
  kAlgorithmNone = 0,  // password check only, nothing is encrypted
  kAlgorithmAES128 = 1,
  kAlgorithmAES192 = 2,
  kAlgorithmAES256 = 3,
  kAlgorithmGOST = 4,
};

// AES key schedule: libcrypto cipher contexts for one direction, made by
// SetEncryptKey or SetDecryptKey. Not copyable; wiped and freed on
// destruction.
class AesKeySchedule {
 public:
  AesKeySchedule() = default;
  ~AesKeySchedule();
  AesKeySchedule(const AesKeySchedule&) = delete;
  AesKeySchedule& operator=(const AesKeySchedule&) = delete;

  bool IsSet() const { return m_block != nullptr; }

 private:
  friend struct CryptEngineAES;
  void Reset();

  evp_cipher_ctx_st* m_block = nullptr;  // ECB, one block at a time
  evp_cipher_ctx_st* m_chain = nullptr;  // CBC over whole blocks
  bool m_encrypt = true;
};

struct CryptEngineAES {
  using Schedule = AesKeySchedule;
  static constexpr unsigned int kBlockSize = 16;
  static constexpr unsigned char kBlobType = 1;
  static constexpr bool kSeparateDecryptSchedule = true;

  // 16, 24, 32 for algorithms 1 to 3, else 0.
  static unsigned int KeyLength(Algorithm algorithm);
  static bool IsValidKeyLength(unsigned int length);

  // `bits` is the key length in bytes times 8 (128, 192 or 256).
  static void SetEncryptKey(const unsigned char* key, int bits, Schedule* schedule);
  static void SetDecryptKey(const unsigned char* key, int bits, Schedule* schedule);
  static void Encrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule);
  static void Decrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule);
  // CBC; `ivec` (one block) is updated to the last ciphertext block. A tail of
  // 1 to 15 bytes is encrypted as if zero-padded and a whole block written.
  static void CBCEncrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                         const Schedule* schedule, unsigned char* ivec);
  static void CBCDecrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                         const Schedule* schedule, unsigned char* ivec);

  // Password-based derivation: D = SHA-256(data || salt), then 1,000 times
  // D = SHA-256(D || salt). Writes 32 bytes; `out` may be `data`.
  static bool SlowHash(const unsigned char* data, unsigned int dataLength, const unsigned char* salt,
                       unsigned int saltLength, unsigned char* out);
};

struct CryptEngineGOST {
  using Schedule = Gost::Context;
  static constexpr unsigned int kBlockSize = 8;
  static constexpr unsigned char kBlobType = 3;
  static constexpr bool kSeparateDecryptSchedule = false;

  static unsigned int KeyLength(Algorithm) { return 32; }
  static bool IsValidKeyLength(unsigned int length) { return length == 32; }

  // The CryptoPro-A substitution box; `bits` is ignored.
  static void SetEncryptKey(const unsigned char* key, int bits, Schedule* schedule);
  static void SetDecryptKey(const unsigned char* key, int bits, Schedule* schedule) {
    SetEncryptKey(key, bits, schedule);
  }
  static void Encrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule) {
    Gost::EncryptBlock(*schedule, in, out);
  }
  static void Decrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule) {
    Gost::DecryptBlock(*schedule, in, out);
  }
  static void CBCEncrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                         const Schedule* schedule, unsigned char* ivec);
  static void CBCDecrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                         const Schedule* schedule, unsigned char* ivec);

  // As the AES engine's, with GOST R 34.11-94 over the CryptoPro-A box.
  static bool SlowHash(const unsigned char* data, unsigned int dataLength, const unsigned char* salt,
                       unsigned int saltLength, unsigned char* out);
};

// Wipes a secret from memory in a way the compiler keeps.
void SecureWipe(void* data, unsigned long size);

}  // namespace Crypto
