#include "common/pipeline/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/deflate.h"
#include "common/error.h"
#include "common/pipeline/dynamic_buffer.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace compressor_test {

using Bytes = std::vector<unsigned char>;

// Half text-like, half random: every codec has something to do.
Bytes Sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes data(n);
  for (size_t i = 0; i < n; ++i)
    data[i] = i < n / 2 ? static_cast<unsigned char>("kestrom imaging "[i % 16]) : static_cast<unsigned char>(rng());
  return data;
}

Bytes Compress(int code, const Bytes& in) {
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
  Bytes out(c->MaxOutputSize(in.size()));
  out.resize(c->Process(in.data(), in.size(), out.data(), out.size()));
  return out;
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using Testing::CodeOf;

TEST(CompressorTest, EveryCodeReadsBackWithAnIndependentZlibReader) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  Testing::TempDir dir;
  const Bytes input = Sample(200000, 1);
  WriteFile(dir.Join("plain"), input);
  for (int code = 0; code <= 11; ++code) {
    SCOPED_TRACE(code);
    const Bytes packed = Compress(code, input);
    WriteFile(dir.Join("packed" + std::to_string(code)), packed);
    std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
    Bytes back(input.size());
    EXPECT_EQ(input.size(), d->Process(packed.data(), packed.size(), back.data(), back.size()));
    EXPECT_EQ(input, back);
  }
  // Code 0 is the payload with its Adler-32 behind it; every other code is a
  // zlib stream. One interpreter checks all of them.
  const std::string script =
      "import sys,zlib,struct\n"
      "d=sys.argv[1]; plain=open(d+'/plain','rb').read()\n"
      "p=open(d+'/packed0','rb').read()\n"
      "assert struct.unpack('<I',p[-4:])[0]==zlib.adler32(p[:-4]) and p[:-4]==plain\n"
      "for c in range(1,12):\n"
      "  assert zlib.decompress(open(d+'/packed%d'%c,'rb').read())==plain, c\n";
  WriteFile(dir.Join("check.py"), Bytes(script.begin(), script.end()));
  EXPECT_EQ(0, Testing::RunShell("python3 " + dir.Join("check.py") + " " + dir.Path()));
}

TEST(CompressorTest, ZlibLevelZeroIsStoredBlocksInsideTheWrapper) {
  const Bytes input = Sample(1000, 2);
  const Bytes packed = Compress(2, input);
  ASSERT_GE(packed.size(), input.size() + 6);
  EXPECT_EQ(0x78, packed[0]);
  EXPECT_EQ(0x01, packed[2] & 0x07);  // final stored block
}

TEST(CompressorTest, UncompressedFormatOfAbc) {
  const Bytes packed = Compress(0, Bytes{'a', 'b', 'c'});
  EXPECT_EQ((Bytes{'a', 'b', 'c', 0x27, 0x01, 0x4d, 0x02}), packed);
}

TEST(CompressorTest, CreationOfUnknownCodesFails) {
  EXPECT_EQ(0x70001u, CodeOf([] { delete Common::CreateCompressor(static_cast<compression_algorithm>(-1)); }));
  EXPECT_EQ(0x70001u, CodeOf([] { delete Common::CreateCompressor(static_cast<compression_algorithm>(12)); }));
  EXPECT_EQ(0x70001u, CodeOf([] { delete Common::CreateDecompressor(static_cast<compression_algorithm>(12)); }));
  EXPECT_EQ(0x70001u, CodeOf([] { delete Common::CreateDecompressor(static_cast<compression_algorithm>(-1)); }));
  std::unique_ptr<Common::Decompressor> one(Common::CreateDecompressor(static_cast<compression_algorithm>(1)));
  std::unique_ptr<Common::Decompressor> eleven(Common::CreateDecompressor(static_cast<compression_algorithm>(11)));
  EXPECT_NE(nullptr, dynamic_cast<Common::ZLibDecompressor*>(one.get()));
  EXPECT_NE(nullptr, dynamic_cast<Common::ZLibDecompressor*>(eleven.get()));
}

TEST(CompressorTest, SmallDestinationsAreRefused) {
  const Bytes input = Sample(5000, 3);
  for (int code : {0, 1, 8}) {
    SCOPED_TRACE(code);
    std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
    Bytes out(100);
    EXPECT_EQ(0x70001u, CodeOf([&] { c->Process(input.data(), input.size(), out.data(), out.size()); }));
  }
}

TEST(CompressorTest, DamagedStreamsAreCorruptImages) {
  const Bytes input = Sample(20000, 4);
  for (int code : {0, 1, 7}) {
    SCOPED_TRACE(code);
    std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
    Bytes packed = Compress(code, input);
    Bytes out(input.size());
    Bytes flipped = packed;
    flipped[flipped.size() - 2] ^= 0x40;  // checksum
    EXPECT_EQ(0x70020u, CodeOf([&] { d->Process(flipped.data(), flipped.size(), out.data(), out.size()); }));
    Bytes cut(packed.begin(), packed.end() - 10);
    EXPECT_EQ(0x70020u, CodeOf([&] { d->Process(cut.data(), cut.size(), out.data(), out.size()); }));
    // Too little room is damage too, never a partial result.
    EXPECT_EQ(0x70020u, CodeOf([&] { d->Process(packed.data(), packed.size(), out.data(), out.size() - 1); }));
    EXPECT_EQ(0x70020u, CodeOf([&] { d->Process(packed.data(), 3, out.data(), out.size()); }));
  }
}

TEST(CompressorTest, TrailingBytesFailProcessButNotProcessPart) {
  const Bytes input = Sample(3000, 5);
  Bytes packed = Compress(6, input);
  packed.insert(packed.end(), {1, 2, 3});
  Common::ZLibDecompressor d;
  Bytes out(input.size());
  EXPECT_EQ(0x70020u, CodeOf([&] { d.Process(packed.data(), packed.size(), out.data(), out.size()); }));
  EXPECT_EQ(input.size(), d.ProcessPart(packed.data(), packed.size(), out.data(), input.size()));
  EXPECT_EQ(input, out);
  // A head of the stream only.
  Bytes head(100);
  EXPECT_EQ(100u, d.ProcessPart(packed.data(), packed.size(), head.data(), head.size()));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), input.begin()));
  // A stream that ends before the wanted length.
  Bytes more(input.size() + 10);
  EXPECT_EQ(0x70020u, CodeOf([&] { d.ProcessPart(packed.data(), packed.size(), more.data(), more.size()); }));
  // Uncompressed: the head without checking, and nothing beyond the payload.
  Common::UncompressedDecompressor u;
  const Bytes plain = Compress(0, input);
  EXPECT_EQ(10u, u.ProcessPart(plain.data(), plain.size(), out.data(), 10));
  EXPECT_EQ(0x70020u, CodeOf([&] { u.ProcessPart(plain.data(), plain.size(), more.data(), more.size()); }));
}

TEST(CompressorTest, GrowingBufferDecodesWholeAndIsCappedByTheDeclaredSize) {
  const Bytes input(300000, 'z');  // compresses to a few hundred bytes
  const Bytes packed = Compress(11, input);
  Common::ZLibDecompressor d;
  Common::DynamicBuffer grown(16, 8);
  ASSERT_EQ(input.size(), d.Process(packed.data(), packed.size(), grown));
  EXPECT_TRUE(std::equal(input.begin(), input.end(), grown.data()));
  Common::DynamicBuffer exact(16, 8);
  EXPECT_EQ(input.size(), d.ProcessBounded(packed.data(), packed.size(), exact, input.size()));
  Common::DynamicBuffer capped(16, 8);
  EXPECT_EQ(0x70020u, CodeOf([&] { d.ProcessBounded(packed.data(), packed.size(), capped, 1000); }));
  EXPECT_LT(capped.capacity(), 4096u);
  Common::DynamicBuffer cut(16, 8);
  EXPECT_EQ(0x70020u, CodeOf([&] { d.Process(packed.data(), packed.size() - 5, cut); }));
  // The compressor side reserves its bound.
  Common::ZLibCompressor c(1);
  Common::DynamicBuffer out(0, 8);
  const unsigned long long n = c.Process(input.data(), input.size(), out);
  EXPECT_GE(out.capacity(), c.MaxOutputSize(input.size()));
  Bytes back(input.size());
  EXPECT_EQ(input.size(), d.Process(out.data(), n, back.data(), back.size()));
}

TEST(CompressorTest, EmptyInputRoundTrips) {
  for (int code = 0; code <= 11; ++code) {
    SCOPED_TRACE(code);
    const Bytes packed = Compress(code, Bytes{});
    std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
    unsigned char none = 0;
    EXPECT_EQ(0u, d->Process(packed.data(), packed.size(), &none, 0));
  }
}

// A chunk stored where it lies is the stream ZlibStore writes from a copy,
// for lengths around the stored block's 65,535 bytes; python's zlib reads
// it; a buffer without room for the block headers is left as it was.
TEST(CompressorTest, StoringInPlaceWritesTheStoredStreamOfACopy) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  Testing::TempDir dir;
  const size_t lengths[] = {0, 1, 65534, 65535, 65536, 3 * 65535 + 7, 1u << 20};
  unsigned int seed = 70;
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes input = Sample(n, ++seed);
    const size_t size = Common::ZlibStoredSize(n);
    Bytes expected(size);
    ASSERT_EQ(Common::ZlibStore(input.data(), n, expected.data()), size);
    Bytes buffer(size + 3, 0xCC);
    std::copy(input.begin(), input.end(), buffer.begin());
    const Bytes before = buffer;
    EXPECT_EQ(Common::StoreInPlace(buffer.data(), n, size - 1), 0u);
    EXPECT_EQ(buffer, before);
    ASSERT_EQ(Common::StoreInPlace(buffer.data(), n, buffer.size()), size);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    EXPECT_EQ(buffer.back(), 0xCC);
    WriteFile(dir.Join("plain" + std::to_string(n)), input);
    WriteFile(dir.Join("stored" + std::to_string(n)), Bytes(buffer.begin(), buffer.begin() + size));
  }
  const std::string script =
      "import sys,zlib\n"
      "d=sys.argv[1]\n"
      "for n in sys.argv[2:]:\n"
      "  assert zlib.decompress(open(d+'/stored'+n,'rb').read())==open(d+'/plain'+n,'rb').read(), n\n";
  WriteFile(dir.Join("check.py"), Bytes(script.begin(), script.end()));
  std::string command = "python3 " + dir.Join("check.py") + " " + dir.Path();
  for (size_t n : lengths) {
    command += ' ';
    command += std::to_string(n);
  }
  EXPECT_EQ(0, Testing::RunShell(command));
}

// Into fewer bytes than the bound: the stream Process makes where it fits,
// 0 where it does not; every code.
TEST(CompressorTest, CompressingIntoLessThanTheBoundGivesTheSameStreamOrNothing) {
  const Bytes text = Sample(300000, 80);  // half repeated text: well under 60 %
  Bytes random(300000);
  std::mt19937 rng(81);
  for (auto& b : random) b = static_cast<unsigned char>(rng());
  for (int code = 1; code <= 11; ++code) {
    SCOPED_TRACE(code);
    std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
    const Bytes whole = Compress(code, text);
    const size_t small = text.size() * 6 / 10;
    Bytes out(small);
    const unsigned long long size = c->TryProcess(text.data(), text.size(), out.data(), out.size());
    if (whole.size() <= small) {
      ASSERT_EQ(size, whole.size());
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), out.begin()));
    } else {
      EXPECT_EQ(size, 0u);  // level 0 stores everything
      EXPECT_EQ(code, 2);
    }
    EXPECT_EQ(c->TryProcess(random.data(), random.size(), out.data(), out.size()), 0u);
    Bytes bound(c->MaxOutputSize(random.size()));
    const Bytes full = Compress(code, random);
    ASSERT_EQ(c->TryProcess(random.data(), random.size(), bound.data(), bound.size()), full.size());
    EXPECT_TRUE(std::equal(full.begin(), full.end(), bound.begin()));
  }
}

}  // namespace
