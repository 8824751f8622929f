#include "backup/crypt/stream_hasher.h"

StreamHasher::~StreamHasher() = default;

namespace Crypto {

std::unique_ptr<StreamHasher> CreateHasher(HashAlgorithm algorithm) {
  using Creator = std::unique_ptr<StreamHasher> (*)();
  static constexpr struct {
    HashAlgorithm algorithm;
    Creator create;
  } kCreators[] = {
      {kHashMD5, &CreateHasher<MD5Digest>},       {kHashSHA0, &CreateHasher<SHA0Digest>},
      {kHashSHA1, &CreateHasher<SHA1Digest>},     {kHashSHA224, &CreateHasher<SHA224Digest>},
      {kHashSHA256, &CreateHasher<SHA256Digest>}, {kHashSHA384, &CreateHasher<SHA384Digest>},
      {kHashSHA512, &CreateHasher<SHA512Digest>},
  };
  for (const auto& c : kCreators)
    if (c.algorithm == algorithm) return c.create();
  return nullptr;
}

}  // namespace Crypto
