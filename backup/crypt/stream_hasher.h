#pragma once

// Digests as output files: whatever is written to a StreamHasher is digested,
// and Finish hands the digest out.

#include <memory>
#include <vector>

#include "backup/crypt/hash.h"
#include "file/file.h"

class StreamHasher : public o_file {
 public:
  ~StreamHasher() override;
  // Makes `out` exactly the digest length and fills it.
  virtual void Finish(std::vector<unsigned char>& out) = 0;
  virtual void Finish(Crypto::Hash& hash) = 0;
};

// One hasher per row of the algorithm table; Tag is a Crypto::Hash::AbstractDigest.
template <class Tag>
class AbstractHasher final : public StreamHasher {
 public:
  AbstractHasher() : m_digester(Crypto::CreateDigester(Tag::kAlgorithm)) {}

  // Feeds the digest until the first Finish; afterwards does nothing at all.
  void Write(const void* data, unsigned long size, unsigned long& written) override {
    if (!m_active) return;
    if (m_digester) m_digester->Update(data, size);
    written = size;
  }
  void Finish(std::vector<unsigned char>& out) override {
    m_active = false;
    out.assign(Tag::kLength, 0);
    if (m_digester && !m_finished) m_digester->Final(out.data());
    m_finished = true;
  }
  void Finish(Crypto::Hash& hash) override {
    hash.algorithm = Tag::kAlgorithm;
    Finish(hash.digest);
  }

 private:
  std::unique_ptr<Crypto::Digester> m_digester;
  bool m_active = true;
  bool m_finished = false;
};

namespace Crypto {

// A new hasher for the tag's algorithm.
template <class Tag>
std::unique_ptr<StreamHasher> CreateHasher() {
  return std::make_unique<AbstractHasher<Tag>>();
}

// A new hasher for an algorithm number; null outside 0 to 6.
std::unique_ptr<StreamHasher> CreateHasher(HashAlgorithm algorithm);

}  // namespace Crypto
