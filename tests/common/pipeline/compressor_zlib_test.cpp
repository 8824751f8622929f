// The chunk codecs against zlib, the inflater every earlier reader used:
// chunks of every code inflate with zlib, chunks zlib made decode with every
// decompressor, and no code makes larger chunks than zlib at its level.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/pipeline/compressor.h"

namespace compressor_zlib_test {

using Bytes = std::vector<unsigned char>;

// What a disk holds: this program's own machine code and data, the texts of
// base-files' licences, and a little noise.
Bytes DiskLike(std::size_t n) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  if (data.size() > n * 3 / 4) data.resize(n * 3 / 4);
  for (const char* name : {"GPL-3", "LGPL-2.1", "Apache-2.0", "GFDL-1.3", "MPL-1.1", "Artistic", "GPL-2"}) {
    std::ifstream text(std::string("/usr/share/common-licenses/") + name, std::ios::binary);
    data.insert(data.end(), std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
  }
  EXPECT_GE(data.size(), n * 3 / 4 + 100000) << "base-files' licence texts missing";
  std::mt19937 rng(21);
  while (data.size() < n) data.push_back(static_cast<unsigned char>(rng()));
  data.resize(n);
  return data;
}

Bytes Compress(int code, const unsigned char* data, std::size_t n) {
  std::unique_ptr<Common::Compressor> c(Common::CreateCompressor(static_cast<compression_algorithm>(code)));
  Bytes out(c->MaxOutputSize(n));
  out.resize(c->Process(data, n, out.data(), out.size()));
  return out;
}

TEST(CompressorZlib, ChunksOfEveryCodeInflateWithZlib) {
  const Bytes disk = DiskLike(600000);
  for (int code = 1; code <= 11; ++code) {
    for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{65537}, std::size_t{262144}}) {
      for (std::size_t at : {std::size_t{0}, disk.size() - size}) {  // machine code; text and noise
        SCOPED_TRACE(std::to_string(code) + " " + std::to_string(size) + " at " + std::to_string(at));
        const Bytes packed = Compress(code, disk.data() + at, size);
        Bytes out(size + 1);
        uLongf length = static_cast<uLongf>(out.size());
        ASSERT_EQ(uncompress(out.data(), &length, packed.data(), static_cast<uLong>(packed.size())), Z_OK);
        ASSERT_EQ(length, size);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(size), disk.begin() + static_cast<long>(at)));
      }
    }
  }
}

TEST(CompressorZlib, ZlibChunksDecodeWithEveryDecompressor) {
  const Bytes disk = DiskLike(300000);
  for (int level = 0; level <= 9; ++level) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(strategy));
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
      Bytes packed(deflateBound(&z, disk.size()));
      z.next_in = const_cast<Bytef*>(disk.data());
      z.avail_in = static_cast<uInt>(disk.size());
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      packed.resize(z.total_out);
      deflateEnd(&z);
      for (int code = 1; code <= 11; ++code) {
        std::unique_ptr<Common::Decompressor> d(Common::CreateDecompressor(static_cast<compression_algorithm>(code)));
        Bytes out(disk.size());
        ASSERT_EQ(d->Process(packed.data(), packed.size(), out.data(), out.size()), disk.size()) << code;
        EXPECT_TRUE(out == disk) << code;
      }
    }
  }
}

// Text as disks hold it: C and C++ headers the build needs anyway, and
// base-files' licence texts.
Bytes Text() {
  Bytes data;
  for (const char* name : {"/usr/include/c++/12/bits/stl_algo.h", "/usr/include/c++/12/bits/basic_string.h",
                           "/usr/include/openssl/ssl.h", "/usr/include/openssl/evp.h", "/usr/include/zlib.h",
                           "/usr/include/unistd.h", "/usr/include/stdlib.h", "/usr/share/common-licenses/GPL-3",
                           "/usr/share/common-licenses/LGPL-2.1", "/usr/share/common-licenses/Apache-2.0"}) {
    std::ifstream text(name, std::ios::binary);
    data.insert(data.end(), std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
  }
  EXPECT_GE(data.size(), 700000u) << "headers or licence texts missing";
  return data;
}

// In 64 KiB chunks, as images store them. The fast code's yardstick is
// zlib's fastest level limited to the fixed codes, which is what the fast
// code made before it moved to libdeflate (and a little better).
TEST(CompressorZlib, NoCodeMakesLargerChunksThanZlibAtItsLevel) {
  constexpr std::size_t kChunk = 65536;
  const Bytes machine = DiskLike(1 << 20);
  const Bytes text = Text();
  for (const Bytes* sample : {&machine, &text}) {
    for (int code = 1; code <= 11; ++code) {
      SCOPED_TRACE(std::string(sample == &text ? "text " : "machine code ") + std::to_string(code));
      const int level = code == 1 ? 1 : code - 2;
      unsigned long long ours = 0, theirs = 0;
      for (std::size_t at = 0; at < sample->size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, sample->size() - at);
        ours += Compress(code, sample->data() + at, n).size();
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, code == 1 ? Z_FIXED : Z_DEFAULT_STRATEGY), Z_OK);
        Bytes packed(deflateBound(&z, n));
        z.next_in = const_cast<Bytef*>(sample->data() + at);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        theirs += z.total_out;
        deflateEnd(&z);
      }
      EXPECT_LE(ours, theirs) << "ours " << ours << ", zlib " << theirs;
    }
  }
}

}  // namespace
