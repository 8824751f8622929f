#include <gtest/gtest.h>

#include <string>

#include "common/endian.h"
#include "backup/crypt/chunk_hasher.h"
#include "backup/crypt/quick_hash.h"
#include "test_util.h"
#include "testing/memory_file.h"

namespace quick_hash_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;

std::string FileQuickHash(const Bytes& content) {
  Testing::MemoryFile f(std::string(content.begin(), content.end()));
  Crypto::Hash h;
  EXPECT_TRUE(Deduplication::CalculateQuickHash(&f, &h).IsSuccess());
  return Hex(h.digest);
}

TEST(QuickHashBuilder, EqualsTheFileQuickHashForAnyCut) {
  for (std::size_t n : {std::size_t(0), std::size_t(100), std::size_t(4096), std::size_t(6000),
                        std::size_t(70000)}) {
    const Bytes c = CryptTest::Pattern(n, 11);
    for (std::size_t piece : {std::size_t(1), std::size_t(1000), std::size_t(5000), std::size_t(100000)}) {
      if (piece == 1 && n > 6000) continue;
      Deduplication::QuickHashBuilder b;
      for (std::size_t i = 0; i < n; i += piece) b.AddContent(c.data() + i, std::min(piece, n - i));
      Crypto::Hash h;
      ASSERT_TRUE(b.Finish(h).IsSuccess());
      EXPECT_EQ(Hex(h.digest), FileQuickHash(c)) << n << " " << piece;
    }
  }
}

void Put64(Bytes& out, std::uint64_t v) {
  unsigned char b[8];
  Common::StoreLE64(b, v);
  out.insert(out.end(), b, b + 8);
}

void AppendSparse(Bytes& out, std::uint64_t offset, const Bytes& data) {
  const unsigned char header[8] = {9, 0, 0, 0, 8, 0, 0, 0};
  out.insert(out.end(), header, header + 8);
  Put64(out, data.size() + 8);
  out.insert(out.end(), 4, 0);
  Put64(out, offset);
  out.insert(out.end(), data.begin(), data.end());
}

// Feeds what the chunk hasher reports into a quick hash, as the
// deduplication writer does.
struct Forwarder : StreamHashingOnWriteRecipient {
  virtual ~Forwarder() = default;
  const unsigned char* buffer = nullptr;
  Deduplication::QuickHashBuilder quick;
  void OnDataWritten(unsigned long, unsigned long offset, unsigned long long length, bool zeros) override {
    if (zeros) {
      quick.AddZeros(length);
    } else if (length > 0) {
      quick.AddContent(buffer + offset, length);
    }
  }
};

TEST(QuickHashBuilder, SparseGapsNearBothEndsCountAsZeros) {
  const Bytes a = CryptTest::Pattern(1000, 1), b = CryptTest::Pattern(3000, 2), c = CryptTest::Pattern(500, 3);
  Bytes stream;
  AppendSparse(stream, 2000, a);    // a gap inside the head
  AppendSparse(stream, 50000, b);
  AppendSparse(stream, 55000, c);   // a gap inside the tail
  Bytes raw(55500, 0);
  std::copy(a.begin(), a.end(), raw.begin() + 2000);
  std::copy(b.begin(), b.end(), raw.begin() + 50000);
  std::copy(c.begin(), c.end(), raw.begin() + 55000);

  for (std::size_t piece : {std::size_t(7), std::size_t(4096), stream.size()}) {
    auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
    Forwarder fwd;
    auto h = CreateNTBackupStreamChunkedHasher(*md5, &fwd);
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      fwd.buffer = stream.data() + i;
      unsigned long w = 0;
      h->Write(stream.data() + i, static_cast<unsigned long>(std::min(piece, stream.size() - i)), w);
    }
    Crypto::Hash quick;
    ASSERT_TRUE(fwd.quick.Finish(quick).IsSuccess());
    EXPECT_EQ(fwd.quick.ContentLength(), raw.size());
    EXPECT_EQ(Hex(quick.digest), FileQuickHash(raw)) << piece;
  }
}

}  // namespace

