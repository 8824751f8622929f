#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/endian.h"
#include "backup/crypt/chunk_hasher.h"
#include "backup/crypt/stream_hasher.h"
#include "test_util.h"
#include "testing/memory_file.h"

namespace chunk_hasher_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;

std::string Md5Hex(const Bytes& b) { return Hex(Crypto::Digest(Crypto::kHashMD5, b.data(), b.size())); }

std::string FinishHex(StreamHasher& h) {
  Bytes d;
  h.Finish(d);
  return Hex(d);
}

void Put64(Bytes& out, std::uint64_t v) {
  unsigned char b[8];
  Common::StoreLE64(b, v);
  out.insert(out.end(), b, b + 8);
}

void Put32(Bytes& out, std::uint32_t v) {
  unsigned char b[4];
  Common::StoreLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// The chunked form straight from its definition.
Bytes ReferenceChunkedForm(const Bytes& c) {
  Bytes out;
  std::uint64_t since = 0;
  std::size_t i = 0;
  while (i < c.size()) {
    if (c[i] != 0) {
      out.push_back(c[i++]);
      ++since;
      continue;
    }
    std::size_t j = i;
    while (j < c.size() && c[j] == 0) ++j;
    const std::size_t run = j - i;
    if (j == c.size()) {  // trailing zeros go to the closing record
      Put64(out, since);
      Put64(out, run);
      return out;
    }
    if (run > 256) {
      Put64(out, since);
      Put64(out, run);
      since = 0;
    } else {
      out.insert(out.end(), run, 0);
      since += run;
    }
    i = j;
  }
  Put64(out, since);
  Put64(out, 0);
  return out;
}

std::string ChunkedHex(const Bytes& content, std::size_t piece) {
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  auto chunked = CreateRawStreamChunkedHasher(*md5, nullptr);
  for (std::size_t i = 0; i < content.size(); i += piece) {
    const std::size_t n = std::min(piece, content.size() - i);
    unsigned long written = 0;
    chunked->Write(content.data() + i, static_cast<unsigned long>(n), written);
    EXPECT_EQ(written, n);
  }
  return FinishHex(*chunked);
}

TEST(StreamHashers, CreateFinishAndInactiveWrites) {
  EXPECT_FALSE(Crypto::CreateHasher(static_cast<Crypto::HashAlgorithm>(7)));
  EXPECT_FALSE(Crypto::CreateHasher(static_cast<Crypto::HashAlgorithm>(-1)));
  auto h = Crypto::CreateHasher(Crypto::kHashMD5);
  ASSERT_TRUE(h);
  Bytes d(100, 0xAA);
  h->Finish(d);
  EXPECT_EQ(Hex(d), "d41d8cd98f00b204e9800998ecf8427e");
  unsigned long written = 12345;
  h->Write("abc", 3, written);
  EXPECT_EQ(written, 12345u);
  auto s0 = Crypto::CreateHasher(Crypto::kHashSHA0);
  auto s1 = Crypto::CreateHasher(Crypto::kHashSHA1);
  s0->Write("abc", 3, written);
  s1->Write("abc", 3, written);
  Crypto::Hash a, b;
  s0->Finish(a);
  s1->Finish(b);
  EXPECT_EQ(a.algorithm, Crypto::kHashSHA0);
  EXPECT_EQ(b.algorithm, Crypto::kHashSHA1);
  EXPECT_EQ(Hex(a.digest), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(Hex(b.digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(h->IsErrorPending());
}

TEST(ChunkedForm, RunsAndRecords) {
  Bytes c(300, 0);
  c.push_back('A');
  Bytes expected;
  Put64(expected, 0);
  Put64(expected, 300);
  expected.push_back('A');
  Put64(expected, 1);
  Put64(expected, 0);
  EXPECT_EQ(ChunkedHex(c, c.size()), Md5Hex(expected));

  Bytes c2(256, 0);
  c2.push_back('A');
  Bytes e2 = c2;
  Put64(e2, 257);
  Put64(e2, 0);
  EXPECT_EQ(ChunkedHex(c2, c2.size()), Md5Hex(e2));

  Bytes c3{'A', 'B'};
  c3.insert(c3.end(), 1000, 0);
  Bytes e3{'A', 'B'};
  Put64(e3, 2);
  Put64(e3, 1000);
  EXPECT_EQ(ChunkedHex(c3, c3.size()), Md5Hex(e3));

  Bytes empty;
  Bytes e4;
  Put64(e4, 0);
  Put64(e4, 0);
  EXPECT_EQ(ChunkedHex(empty, 1), Md5Hex(e4));
}

TEST(ChunkedForm, IndependentOfHowTheContentIsCut) {
  Bytes c = CryptTest::Pattern(3000, 5);
  // Zero runs of the lengths that matter, some at write boundaries.
  std::size_t at = 10;
  for (std::size_t run : {1u, 255u, 256u, 257u, 1000u, 4096u, 3u, 5000u}) {
    c.insert(c.begin() + long(at), run, 0);
    at += run + 97;
  }
  c.insert(c.end(), 300, 0);
  const std::string expected = Md5Hex(ReferenceChunkedForm(c));
  for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(256), std::size_t(4096), c.size()})
    EXPECT_EQ(ChunkedHex(c, piece), expected) << piece;

  Testing::MemoryFile in(std::string(c.begin(), c.end()));
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  ASSERT_TRUE(ChunkedHashRawStream(&in, *md5).IsSuccess());
  EXPECT_EQ(FinishHex(*md5), expected);
}

struct Report {
  unsigned long consumed, offset;
  unsigned long long length;
  bool zeros;
  bool operator==(const Report& o) const {
    return consumed == o.consumed && offset == o.offset && length == o.length && zeros == o.zeros;
  }
};

struct Recorder : StreamHashingOnWriteRecipient {
  virtual ~Recorder() = default;
  std::vector<Report> reports;
  void OnDataWritten(unsigned long consumed, unsigned long offset, unsigned long long length, bool zeros) override {
    reports.push_back({consumed, offset, length, zeros});
  }
};

void AppendStream(Bytes& out, std::uint32_t id, std::uint32_t attributes, const Bytes& name, const Bytes& data) {
  Put32(out, id);
  Put32(out, attributes);
  Put64(out, data.size());
  Put32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
}

Bytes Sparse(std::uint64_t offset, const Bytes& data) {
  Bytes d;
  Put64(d, offset);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

TEST(ChunkedForm, SparseBackupStreamHashesLikeTheRawFile) {
  const Bytes a = CryptTest::Pattern(4096, 1), b = CryptTest::Pattern(4096, 2);
  Bytes stream;
  AppendStream(stream, 8, 0, {}, Bytes(60, 7));                      // security
  AppendStream(stream, 4, 0, {'s', 0, 'x', 0}, Bytes(33, 9));        // alternate data stream
  AppendStream(stream, 9, 8, {}, Sparse(0, a));
  AppendStream(stream, 9, 8, {}, Sparse(1048576, b));
  Bytes raw = a;
  raw.resize(1048576, 0);
  raw.insert(raw.end(), b.begin(), b.end());
  ASSERT_EQ(raw.size(), 1052672u);
  const std::string expected = ChunkedHex(raw, raw.size());

  for (std::size_t piece : {std::size_t(1), std::size_t(13), std::size_t(4096), stream.size()}) {
    auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
    Recorder rec;
    auto h = CreateNTBackupStreamChunkedHasher(*md5, &rec);
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      unsigned long w = 0;
      const std::size_t n = std::min(piece, stream.size() - i);
      h->Write(stream.data() + i, static_cast<unsigned long>(n), w);
      ASSERT_EQ(w, n);
    }
    EXPECT_EQ(FinishHex(*h), expected) << piece;
    unsigned long long content = 0, zeros = 0, consumed = 0;
    for (const auto& r : rec.reports) {
      (r.zeros ? zeros : content) += r.length;
      consumed += r.consumed;
    }
    EXPECT_EQ(content, 8192u);
    EXPECT_EQ(zeros, 1048576u - 4096u);
    EXPECT_EQ(consumed, 2u * 28 + 8192u);  // headers of the two sparse streams and their data
  }
  // The same through the whole-stream function.
  Testing::MemoryFile in(std::string(stream.begin(), stream.end()));
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  ASSERT_TRUE(ChunkedHashNTBackupStream(&in, *md5).IsSuccess());
  EXPECT_EQ(FinishHex(*md5), expected);

  // A plain data stream of the same content: the same hash.
  Bytes plain;
  AppendStream(plain, 1, 0, {}, raw);
  Testing::MemoryFile in2(std::string(plain.begin(), plain.end()));
  auto md5b = Crypto::CreateHasher(Crypto::kHashMD5);
  ASSERT_TRUE(ChunkedHashNTBackupStream(&in2, *md5b).IsSuccess());
  EXPECT_EQ(FinishHex(*md5b), expected);
}

TEST(ChunkedForm, DamagedBackupStreams) {
  Bytes backwards;
  AppendStream(backwards, 9, 8, {}, Sparse(4096, Bytes(100, 1)));
  AppendStream(backwards, 9, 8, {}, Sparse(4000, Bytes(100, 1)));
  {
    Testing::MemoryFile in(std::string(backwards.begin(), backwards.end()));
    auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
    EXPECT_EQ(ChunkedHashNTBackupStream(&in, *md5).GetCode(), 0x4000Du);
    auto md5b = Crypto::CreateHasher(Crypto::kHashMD5);
    auto h = CreateNTBackupStreamChunkedHasher(*md5b, nullptr);
    unsigned long w = 1;
    h->Write(backwards.data(), static_cast<unsigned long>(backwards.size()), w);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h->GetError().GetCode(), 0x4000Du);
  }
  // Every truncation inside a header or a stream's data.
  Bytes good;
  AppendStream(good, 1, 0, {}, Bytes(50, 3));
  for (std::size_t n = 1; n < good.size(); ++n) {
    Testing::MemoryFile in(std::string(good.begin(), good.begin() + long(n)));
    auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
    EXPECT_EQ(ChunkedHashNTBackupStream(&in, *md5).GetCode(), 0x4000Du) << n;
    // The streaming form reports the cut when it is finished.
    auto md5s = Crypto::CreateHasher(Crypto::kHashMD5);
    auto h = CreateNTBackupStreamChunkedHasher(*md5s, nullptr);
    unsigned long w = 0;
    h->Write(good.data(), static_cast<unsigned long>(n), w);
    Bytes d;
    h->Finish(d);
    EXPECT_EQ(h->GetError().GetCode(), 0x4000Du) << n;
  }
  {
    auto md5s = Crypto::CreateHasher(Crypto::kHashMD5);
    auto h = CreateNTBackupStreamChunkedHasher(*md5s, nullptr);
    unsigned long w = 0;
    h->Write(good.data(), static_cast<unsigned long>(good.size()), w);
    Bytes d;
    h->Finish(d);
    EXPECT_FALSE(h->IsErrorPending());
  }
  // A huge declared size: corrupted at the end of the input, no allocation.
  Bytes huge;
  AppendStream(huge, 4, 0, {}, {});
  huge[8] = huge[9] = huge[15] = 0xFF;
  Testing::MemoryFile hin(std::string(huge.begin(), huge.end()));
  auto hm = Crypto::CreateHasher(Crypto::kHashMD5);
  EXPECT_EQ(ChunkedHashNTBackupStream(&hin, *hm).GetCode(), 0x4000Du);
  // An empty input: only the closing record {0, 0}.
  Testing::MemoryFile empty;
  auto md5 = Crypto::CreateHasher(Crypto::kHashMD5);
  ASSERT_TRUE(ChunkedHashNTBackupStream(&empty, *md5).IsSuccess());
  EXPECT_EQ(FinishHex(*md5), Md5Hex(Bytes(16, 0)));
}

TEST(ChunkedForm, FullUnderlyingHasherIsReported) {
  struct Full : StreamHasher {
    void Write(const void*, unsigned long, unsigned long& w) override { w = 0; }
    void Finish(std::vector<unsigned char>& d) override { d.clear(); }
    void Finish(Crypto::Hash& h) override { h.digest.clear(); }
  } full;
  auto h = CreateRawStreamChunkedHasher(full, nullptr);
  unsigned long w = 9;
  h->Write("abc", 3, w);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h->GetError().GetCode(), 0x4000Du);
  EXPECT_EQ(full.GetError().GetCode(), 0x40004u);
  Testing::MemoryFile in("data");
  Full full2;
  EXPECT_EQ(ChunkedHashRawStream(&in, full2).GetCode(), 0x40004u);
}

TEST(QuickHash, HeadTailAndSize) {
  for (std::size_t n : {std::size_t(0), std::size_t(100), std::size_t(4095), std::size_t(4096), std::size_t(6000),
                        std::size_t(100000)}) {
    const Bytes c = CryptTest::Pattern(n, 3);
    Bytes expected(c.begin(), c.begin() + long(std::min<std::size_t>(n, 4096)));
    if (n >= 4096) expected.insert(expected.end(), c.end() - 4096, c.end());
    Put64(expected, n);
    Testing::MemoryFile f(std::string(c.begin(), c.end()));
    Crypto::Hash h;
    ASSERT_TRUE(Deduplication::CalculateQuickHash(&f, &h).IsSuccess());
    EXPECT_EQ(h.algorithm, Crypto::kHashMD5);
    EXPECT_EQ(Hex(h.digest), Md5Hex(expected)) << n;
  }
}

}  // namespace
