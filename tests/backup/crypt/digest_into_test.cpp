// The hot-path digest: the same bytes as the digester of each algorithm,
// from many threads at once, and nothing written for an unknown algorithm.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/crypt/hash.h"

namespace digest_into_test {

using Bytes = std::vector<unsigned char>;

Bytes Into(Crypto::HashAlgorithm algorithm, const Bytes& data) {
  Bytes out(Crypto::DigestLength(algorithm));
  EXPECT_TRUE(Crypto::DigestInto(algorithm, data.data(), data.size(), out.data()));
  return out;
}

TEST(DigestInto, EqualsTheDigesterForEveryAlgorithm) {
  std::mt19937 rng(3);
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{64}, std::size_t{65536}, std::size_t{100001}}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (int a = 0; a < Crypto::kHashAlgorithmCount; ++a) {
      SCOPED_TRACE(std::to_string(a) + " " + std::to_string(size));
      const auto algorithm = static_cast<Crypto::HashAlgorithm>(a);
      EXPECT_EQ(Into(algorithm, data), Crypto::Digest(algorithm, data.data(), data.size()));
      // The thread's context starts afresh on the next call.
      EXPECT_EQ(Into(algorithm, data), Crypto::Digest(algorithm, data.data(), data.size()));
    }
  }
  const Bytes abc{'a', 'b', 'c'};
  const Bytes md5 = Into(Crypto::kHashMD5, abc);
  const unsigned char rfc1321[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, std::memcmp(md5.data(), rfc1321, 16));
}

TEST(DigestInto, ThreadsDoNotShareAContext) {
  std::vector<Bytes> chunks;
  std::mt19937 rng(4);
  for (int i = 0; i < 8; ++i) {
    Bytes c(40000 + 1000 * i);
    for (auto& b : c) b = static_cast<unsigned char>(rng());
    chunks.push_back(std::move(c));
  }
  std::vector<Bytes> want;
  for (const Bytes& c : chunks) want.push_back(Crypto::Digest(Crypto::kHashMD5, c.data(), c.size()));
  std::vector<int> wrong(chunks.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < chunks.size(); ++t) {
    threads.emplace_back([&, t] {
      unsigned char out[16];
      for (int round = 0; round < 50; ++round) {
        const std::size_t i = (t + static_cast<std::size_t>(round)) % chunks.size();
        if (!Crypto::DigestInto(Crypto::kHashMD5, chunks[i].data(), chunks[i].size(), out) ||
            std::memcmp(out, want[i].data(), 16) != 0)
          ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(DigestInto, UnknownAlgorithmsWriteNothing) {
  unsigned char out[64];
  std::memset(out, 0xEE, sizeof out);
  for (int a : {-1, 7, 100}) {
    EXPECT_FALSE(Crypto::DigestInto(static_cast<Crypto::HashAlgorithm>(a), "x", 1, out)) << a;
  }
  for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
}

}  // namespace
