#include "backup/crypt/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "backup/crypt/sha0.h"
#include "common/thread_slots.h"

namespace Crypto {

namespace hash_cpp { namespace {

const EVP_MD* HashEvpMd(HashAlgorithm algorithm) {
  switch (algorithm) {
    case kHashMD5: return EVP_md5();
    case kHashSHA1: return EVP_sha1();
    case kHashSHA224: return EVP_sha224();
    case kHashSHA256: return EVP_sha256();
    case kHashSHA384: return EVP_sha384();
    case kHashSHA512: return EVP_sha512();
    default: return nullptr;
  }
}

class HashEvpDigester final : public Digester {
 public:
  HashEvpDigester(HashAlgorithm algorithm, EVP_MD_CTX* ctx, unsigned int length)
      : m_algorithm(algorithm), m_ctx(ctx), m_length(length) {}
  ~HashEvpDigester() override { EVP_MD_CTX_free(m_ctx); }
  HashEvpDigester(const HashEvpDigester&) = delete;
  HashEvpDigester& operator=(const HashEvpDigester&) = delete;

  HashAlgorithm Algorithm() const override { return m_algorithm; }
  unsigned int Length() const override { return m_length; }
  void Update(const void* data, std::size_t size) override {
    if (size > 0) EVP_DigestUpdate(m_ctx, data, size);
  }
  void Final(unsigned char* out) override {
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(m_ctx, buffer, &n) != 1 || n != m_length) {
      std::memset(buffer, 0, sizeof(buffer));
    }
    std::memcpy(out, buffer, m_length);
  }

 private:
  HashAlgorithm m_algorithm;
  EVP_MD_CTX* m_ctx;
  unsigned int m_length;
};

class HashSha0Digester final : public Digester {
 public:
  HashAlgorithm Algorithm() const override { return kHashSHA0; }
  unsigned int Length() const override { return Sha0::kLength; }
  void Update(const void* data, std::size_t size) override { m_sha.Update(data, size); }
  void Final(unsigned char* out) override { m_sha.Final(out); }

 private:
  Sha0 m_sha;
};

} }  // namespace hash_cpp

unsigned int DigestLength(HashAlgorithm algorithm) {
  static constexpr unsigned int kLengths[kHashAlgorithmCount] = {16, 20, 20, 28, 32, 48, 64};
  const int i = static_cast<int>(algorithm);
  return i >= 0 && i < kHashAlgorithmCount ? kLengths[i] : 0;
}

bool operator==(const Hash& a, const Hash& b) {
  // A digest cut short (read from a crafted block list, or answered by a
  // store) must never stand for a full one: a prefix match would keep a new
  // block from being stored, or hand out the wrong block.
  return a.algorithm == b.algorithm && a.digest == b.digest;
}

std::unique_ptr<Digester> CreateDigester(HashAlgorithm algorithm) {
  if (algorithm == kHashSHA0) return std::make_unique<hash_cpp::HashSha0Digester>();
  const EVP_MD* md = hash_cpp::HashEvpMd(algorithm);
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return std::make_unique<hash_cpp::HashEvpDigester>(algorithm, ctx, DigestLength(algorithm));
}

std::vector<unsigned char> Digest(HashAlgorithm algorithm, const void* data, std::size_t size) {
  std::vector<unsigned char> out;
  std::unique_ptr<Digester> d = CreateDigester(algorithm);
  if (!d) return out;
  d->Update(data, size);
  out.resize(d->Length());
  d->Final(out.data());
  return out;
}

namespace hash_cpp { namespace {

// Fetched once: an EVP_md5()-style handle makes every initialisation look
// the provider's implementation up again, under a lock all threads share.
const EVP_MD* FetchedMd(HashAlgorithm algorithm) {
  static const auto table = [] {
    std::array<EVP_MD*, kHashAlgorithmCount> mds{};
    for (int i = 0; i < kHashAlgorithmCount; ++i) {
      if (const EVP_MD* md = HashEvpMd(static_cast<HashAlgorithm>(i))) mds[static_cast<std::size_t>(i)] = EVP_MD_fetch(nullptr, EVP_MD_get0_name(md), nullptr);
    }
    return mds;
  }();
  const int i = static_cast<int>(algorithm);
  return i >= 0 && i < kHashAlgorithmCount ? table[static_cast<std::size_t>(i)] : nullptr;
}

struct ThreadContexts {
  std::array<EVP_MD_CTX*, kHashAlgorithmCount> ctx{};
  ~ThreadContexts() {
    for (EVP_MD_CTX* c : ctx) EVP_MD_CTX_free(c);
  }
};

// In per-thread slots, not a thread_local: the C library registers a
// thread_local's destructor on the thread's first use, and a registration
// that finds no memory aborts the process, where a slot that cannot be had
// is only a context made for the one call.
Common::ThreadSlots<ThreadContexts>& Contexts() {
  static Common::ThreadSlots<ThreadContexts> slots;
  return slots;
}

struct OwnedContext {
  OwnedContext() = default;
  OwnedContext(const OwnedContext&) = delete;
  OwnedContext& operator=(const OwnedContext&) = delete;
  ~OwnedContext() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = nullptr;
};

} }  // namespace hash_cpp

bool DigestInto(HashAlgorithm algorithm, const void* data, std::size_t size, unsigned char* out) {
  if (algorithm == kHashSHA0) {
    Sha0 sha;
    sha.Update(data, size);
    sha.Final(out);
    return true;
  }
  const EVP_MD* md = hash_cpp::FetchedMd(algorithm);
  if (md == nullptr) return false;
  hash_cpp::ThreadContexts* contexts = hash_cpp::Contexts().Own();
  hash_cpp::OwnedContext once;
  EVP_MD_CTX*& ctx = contexts != nullptr ? contexts->ctx[static_cast<std::size_t>(algorithm)] : once.ctx;
  if (ctx == nullptr && (ctx = EVP_MD_CTX_new()) == nullptr) return false;
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || (size > 0 && EVP_DigestUpdate(ctx, data, size) != 1) ||
      EVP_DigestFinal_ex(ctx, buffer, &n) != 1 || n != DigestLength(algorithm))
    return false;
  std::memcpy(out, buffer, n);
  return true;
}

}  // namespace Crypto
