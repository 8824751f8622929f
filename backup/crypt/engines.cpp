#include "backup/crypt/engines.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "backup/crypt/hash.h"

namespace Crypto {

void SecureWipe(void* data, unsigned long size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace engines_cpp { namespace {

// CBC over any block function, with the tail rules of libcrypto's CBC: an
// encrypted tail is zero-padded into a whole block; a decrypted tail reads a
// whole block and writes only the tail.
template <unsigned int B, class BlockFn>
void CbcEncryptBlocks(const unsigned char* in, unsigned char* out, unsigned long length,
                      unsigned char* ivec, BlockFn encrypt) {
  const unsigned char* iv = ivec;
  while (length >= B) {
    for (unsigned int i = 0; i < B; ++i) out[i] = in[i] ^ iv[i];
    encrypt(out, out);
    iv = out;
    length -= B;
    in += B;
    out += B;
  }
  if (length > 0) {
    unsigned int i = 0;
    for (; i < length; ++i) out[i] = in[i] ^ iv[i];
    for (; i < B; ++i) out[i] = iv[i];
    encrypt(out, out);
    iv = out;
  }
  if (iv != ivec) std::memmove(ivec, iv, B);
}

template <unsigned int B, class BlockFn>
void CbcDecryptBlocks(const unsigned char* in, unsigned char* out, unsigned long length,
                      unsigned char* ivec, BlockFn decrypt) {
  unsigned char tmp[B];
  unsigned char cipher[B];
  while (length >= B) {
    std::memcpy(cipher, in, B);
    decrypt(in, tmp);
    for (unsigned int i = 0; i < B; ++i) out[i] = tmp[i] ^ ivec[i];
    std::memcpy(ivec, cipher, B);
    length -= B;
    in += B;
    out += B;
  }
  if (length > 0) {
    std::memcpy(cipher, in, B);
    decrypt(in, tmp);
    unsigned int i = 0;
    for (; i < length; ++i) {
      out[i] = tmp[i] ^ ivec[i];
      ivec[i] = cipher[i];
    }
    for (; i < B; ++i) ivec[i] = cipher[i];
  }
  SecureWipe(tmp, B);
}

const EVP_CIPHER* AesCipher(int bits, bool chained) {
  switch (bits) {
    case 128: return chained ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 192: return chained ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 256: return chained ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

EVP_CIPHER_CTX* AesContext(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  static const unsigned char kZeroIv[16] = {};
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void AesSet(const unsigned char* key, int bits, bool encrypt, EVP_CIPHER_CTX*& block, EVP_CIPHER_CTX*& chain) {
  const EVP_CIPHER* ecb = AesCipher(bits, false);
  const EVP_CIPHER* cbc = AesCipher(bits, true);
  if (ecb == nullptr || cbc == nullptr) return;
  block = AesContext(ecb, key, encrypt);
  chain = AesContext(cbc, key, encrypt);
}

void AesBlock(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out) {
  int n = 0;
  if (ctx == nullptr || EVP_CipherUpdate(ctx, out, &n, in, 16) != 1 || n != 16) {
    // Only an unset schedule gets here; the callers check key lengths first.
    std::memset(out, 0, 16);
  }
}

// Whole blocks through the CBC context, restarted at `ivec`.
bool AesChain(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out, unsigned long length,
              unsigned char* ivec, bool encrypt) {
  if (ctx == nullptr || length == 0) return length == 0;
  unsigned char lastCipher[16];
  if (!encrypt) std::memcpy(lastCipher, in + length - 16, 16);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, ivec, -1) != 1) return false;
  while (length > 0) {
    // EVP takes an int length.
    const unsigned long piece = length > (1ul << 30) ? (1ul << 30) : length;
    int n = 0;
    if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(piece)) != 1 ||
        static_cast<unsigned long>(n) != piece)
      return false;
    in += piece;
    out += piece;
    length -= piece;
  }
  std::memcpy(ivec, encrypt ? out - 16 : lastCipher, 16);
  return true;
}

} }  // namespace engines_cpp

// ---- AES ----

AesKeySchedule::~AesKeySchedule() { Reset(); }

void AesKeySchedule::Reset() {
  EVP_CIPHER_CTX_free(m_block);  // frees and wipes the expanded key
  EVP_CIPHER_CTX_free(m_chain);
  m_block = nullptr;
  m_chain = nullptr;
}

unsigned int CryptEngineAES::KeyLength(Algorithm algorithm) {
  switch (algorithm) {
    case kAlgorithmAES128: return 16;
    case kAlgorithmAES192: return 24;
    case kAlgorithmAES256: return 32;
    default: return 0;
  }
}

bool CryptEngineAES::IsValidKeyLength(unsigned int length) {
  return length == 16 || length == 24 || length == 32;
}

void CryptEngineAES::SetEncryptKey(const unsigned char* key, int bits, Schedule* schedule) {
  schedule->Reset();
  schedule->m_encrypt = true;
  engines_cpp::AesSet(key, bits, true, schedule->m_block, schedule->m_chain);
}

void CryptEngineAES::SetDecryptKey(const unsigned char* key, int bits, Schedule* schedule) {
  schedule->Reset();
  schedule->m_encrypt = false;
  engines_cpp::AesSet(key, bits, false, schedule->m_block, schedule->m_chain);
}

void CryptEngineAES::Encrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule) {
  engines_cpp::AesBlock(schedule->m_block, in, out);
}

void CryptEngineAES::Decrypt(const unsigned char* in, unsigned char* out, const Schedule* schedule) {
  engines_cpp::AesBlock(schedule->m_block, in, out);
}

void CryptEngineAES::CBCEncrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                                const Schedule* schedule, unsigned char* ivec) {
  const unsigned long whole = length - length % 16;
  if (!engines_cpp::AesChain(schedule->m_chain, in, out, whole, ivec, true)) {
    engines_cpp::CbcEncryptBlocks<16>(in, out, whole, ivec, [schedule](const unsigned char* i, unsigned char* o) {
      engines_cpp::AesBlock(schedule->m_block, i, o);
    });
  }
  if (whole < length) {
    engines_cpp::CbcEncryptBlocks<16>(in + whole, out + whole, length - whole, ivec,
                         [schedule](const unsigned char* i, unsigned char* o) { engines_cpp::AesBlock(schedule->m_block, i, o); });
  }
}

void CryptEngineAES::CBCDecrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                                const Schedule* schedule, unsigned char* ivec) {
  const unsigned long whole = length - length % 16;
  if (!engines_cpp::AesChain(schedule->m_chain, in, out, whole, ivec, false)) {
    engines_cpp::CbcDecryptBlocks<16>(in, out, whole, ivec, [schedule](const unsigned char* i, unsigned char* o) {
      engines_cpp::AesBlock(schedule->m_block, i, o);
    });
  }
  if (whole < length) {
    engines_cpp::CbcDecryptBlocks<16>(in + whole, out + whole, length - whole, ivec,
                         [schedule](const unsigned char* i, unsigned char* o) { engines_cpp::AesBlock(schedule->m_block, i, o); });
  }
}

bool CryptEngineAES::SlowHash(const unsigned char* data, unsigned int dataLength, const unsigned char* salt,
                              unsigned int saltLength, unsigned char* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  unsigned char d[32];
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, data, dataLength) == 1 &&
            EVP_DigestUpdate(ctx, salt, saltLength) == 1 && EVP_DigestFinal_ex(ctx, d, &n) == 1;
  for (int i = 0; ok && i < 1000; ++i) {
    ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, d, 32) == 1 &&
         EVP_DigestUpdate(ctx, salt, saltLength) == 1 && EVP_DigestFinal_ex(ctx, d, &n) == 1;
  }
  EVP_MD_CTX_free(ctx);
  if (ok) std::memcpy(out, d, 32);
  SecureWipe(d, sizeof(d));
  return ok;
}

// ---- GOST ----

void CryptEngineGOST::SetEncryptKey(const unsigned char* key, int, Schedule* schedule) {
  Gost::InitContext(*schedule, Gost::kCryptoProA);
  Gost::SetKey(*schedule, key);
}

void CryptEngineGOST::CBCEncrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                                 const Schedule* schedule, unsigned char* ivec) {
  engines_cpp::CbcEncryptBlocks<8>(in, out, length, ivec, [schedule](const unsigned char* i, unsigned char* o) {
    Gost::EncryptBlock(*schedule, i, o);
  });
}

void CryptEngineGOST::CBCDecrypt(const unsigned char* in, unsigned char* out, unsigned long length,
                                 const Schedule* schedule, unsigned char* ivec) {
  // CBC blocks decrypt independently: four at a time, then the rest.
  unsigned char cipher[32];
  unsigned char plain[32];
  while (length >= 32) {
    std::memcpy(cipher, in, 32);  // `out` may be `in`
    Gost::DecryptBlocks4(*schedule, cipher, plain);
    for (unsigned int i = 0; i < 8; ++i) out[i] = plain[i] ^ ivec[i];
    for (unsigned int i = 8; i < 32; ++i) out[i] = plain[i] ^ cipher[i - 8];
    std::memcpy(ivec, cipher + 24, 8);
    length -= 32;
    in += 32;
    out += 32;
  }
  SecureWipe(plain, sizeof plain);
  engines_cpp::CbcDecryptBlocks<8>(in, out, length, ivec, [schedule](const unsigned char* i, unsigned char* o) {
    Gost::DecryptBlock(*schedule, i, o);
  });
}

bool CryptEngineGOST::SlowHash(const unsigned char* data, unsigned int dataLength, const unsigned char* salt,
                               unsigned int saltLength, unsigned char* out) {
  unsigned char d[32];
  {
    Gost::Hash3411 h(Gost::kCryptoProA);
    h.Update(data, dataLength);
    h.Update(salt, saltLength);
    h.Final(d);
  }
  for (int i = 0; i < 1000; ++i) {
    Gost::Hash3411 h(Gost::kCryptoProA);
    h.Update(d, 32);
    h.Update(salt, saltLength);
    h.Final(d);
  }
  std::memcpy(out, d, 32);
  SecureWipe(d, sizeof(d));
  return true;
}

}  // namespace Crypto
