#pragma once

// Message digests by algorithm number, and the digest value that carries its
// algorithm. The engines behind them are libcrypto's, except SHA-0 (number 1),
// which libcrypto no longer offers and which is ours (backup/crypt/sha0.h).

#include <cstddef>
#include <memory>
#include <vector>

namespace Crypto {

// Stored as a 32-bit integer in archives and hash lists.
enum HashAlgorithm : int {
  kHashMD5 = 0,
  kHashSHA0 = 1,  // the FIPS 180 SHA that SHA-1 replaced
  kHashSHA1 = 2,
  kHashSHA224 = 3,
  kHashSHA256 = 4,
  kHashSHA384 = 5,
  kHashSHA512 = 6,
};

constexpr int kHashAlgorithmCount = 7;

// Digest length in bytes, 0 for a number outside 0 to 6.
unsigned int DigestLength(HashAlgorithm algorithm);

struct Hash {
  // Tag type naming one algorithm and its bit length.
  template <unsigned int Bits, HashAlgorithm Algorithm>
  struct AbstractDigest {
    static constexpr unsigned int kBits = Bits;
    static constexpr unsigned int kLength = Bits / 8;
    static constexpr HashAlgorithm kAlgorithm = Algorithm;
  };

  HashAlgorithm algorithm = kHashMD5;
  std::vector<unsigned char> digest;
};

using MD5Digest = Hash::AbstractDigest<128, kHashMD5>;
using SHA0Digest = Hash::AbstractDigest<160, kHashSHA0>;
using SHA1Digest = Hash::AbstractDigest<160, kHashSHA1>;
using SHA224Digest = Hash::AbstractDigest<224, kHashSHA224>;
using SHA256Digest = Hash::AbstractDigest<256, kHashSHA256>;
using SHA384Digest = Hash::AbstractDigest<384, kHashSHA384>;
using SHA512Digest = Hash::AbstractDigest<512, kHashSHA512>;

// Equal when the algorithms, the digest lengths and the digest bytes are.
bool operator==(const Hash& a, const Hash& b);
inline bool operator!=(const Hash& a, const Hash& b) { return !(a == b); }

// A running digest computation, with no file side (StreamHasher is the
// o_file form built on it).
class Digester {
 public:
  virtual ~Digester() = default;
  virtual HashAlgorithm Algorithm() const = 0;
  virtual unsigned int Length() const = 0;
  virtual void Update(const void* data, std::size_t size) = 0;
  // Writes Length() bytes. The computation is finished afterwards.
  virtual void Final(unsigned char* out) = 0;
};

// Null for a number outside 0 to 6 (or when libcrypto cannot give the
// algorithm).
std::unique_ptr<Digester> CreateDigester(HashAlgorithm algorithm);

// One-shot helper.
std::vector<unsigned char> Digest(HashAlgorithm algorithm, const void* data, std::size_t size);

// The digest of one buffer into `out` (DigestLength(algorithm) bytes), for
// many small buffers on hot paths: each thread keeps one context per
// algorithm and the algorithm is looked up once per process, so a call
// allocates nothing and takes no lock. False (and `out` untouched) for a
// number outside 0 to 6 or when libcrypto fails.
bool DigestInto(HashAlgorithm algorithm, const void* data, std::size_t size, unsigned char* out);

}  // namespace Crypto
