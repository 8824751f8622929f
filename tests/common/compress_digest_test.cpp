#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/adler32.h"
#include "common/fastzip.h"
#include "common/md5.h"
#include "testing/hex_text.h"

namespace compress_digest_test {

using Bytes = std::vector<unsigned char>;

Bytes MakeInput(const std::string& kind, std::size_t size, unsigned seed = 7) {
  Bytes data(size);
  std::mt19937 rng(seed);
  if (kind == "zeros") return data;
  if (kind == "random") {
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    return data;
  }
  if (kind == "text") {
    static const char* kWords[] = {"partition ", "sector ", "archive ", "volume ", "the ",
                                   "backup ",    "restore ", "disk\n",   "of ",     "block "};
    std::size_t pos = 0;
    while (pos < size) {
      const char* w = kWords[rng() % 10];
      for (; *w && pos < size; ++w) data[pos++] = static_cast<unsigned char>(*w);
    }
    return data;
  }
  // "mixed": 65,535-byte pieces alternating between random and highly
  // compressible, plus a short text run, so stored and fixed blocks follow one
  // another at every bit alignment.
  for (std::size_t pos = 0; pos < size; ++pos) {
    const std::size_t piece = pos / 65535;
    data[pos] = piece % 3 == 1 ? static_cast<unsigned char>(rng())
                               : static_cast<unsigned char>("abcab"[pos % 5]);
  }
  return data;
}

// Inflates a zlib stream (window bits 15); false on any inflate error or
// trailing garbage.
bool Inflate(const unsigned char* in, std::size_t inSize, std::size_t expected, Bytes& out) {
  out.assign(expected + 1, 0);
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(inSize);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return ok;
}

struct Compressed {
  std::unique_ptr<unsigned char[]> buffer;  // exactly the bound: ASan sees any overrun
  unsigned long size = 0;
};

Compressed Compress(const Bytes& input) {
  Compressed c;
  const unsigned long bound = Common::FastZipCompressorMaxOutputSize(input.size());
  c.buffer.reset(new unsigned char[bound]);
  c.size = Common::FastZipCompressorProcess(input.empty() ? nullptr : input.data(), input.size(),
                                            c.buffer.get());
  return c;
}

TEST(FastZip, BoundFormula) {
  const struct {
    unsigned long n, bound;
  } rows[] = {{0, 11}, {1, 12}, {13106, 13117}, {13107, 13119}, {65535, 65551}, {1048576, 1048667}};
  for (const auto& row : rows) EXPECT_EQ(Common::FastZipCompressorMaxOutputSize(row.n), row.bound) << row.n;
}

TEST(FastZip, EmptyInputIsTheEightByteStream) {
  unsigned char out[11];
  std::memset(out, 0xAA, sizeof(out));
  ASSERT_EQ(Common::FastZipCompressorProcess(nullptr, 0, out), 8u);
  const unsigned char expected[8] = {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(out, expected, 8));
  Bytes restored;
  EXPECT_TRUE(Inflate(out, 8, 0, restored));
  EXPECT_TRUE(restored.empty());
}

TEST(FastZip, StaysWithinBoundAndInflatesBack) {
  const std::size_t sizes[] = {0, 1, 100, 65535, 65536, 65537, 1u << 20};
  for (const char* kind : {"zeros", "text", "random", "mixed"}) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(size));
      const Bytes input = MakeInput(kind, size);
      const Compressed c = Compress(input);
      ASSERT_LE(c.size, Common::FastZipCompressorMaxOutputSize(size));
      ASSERT_GE(c.size, 8u);
      EXPECT_EQ(c.buffer[0], 0x78);
      EXPECT_EQ(c.buffer[1], 0x01);
      Bytes restored;
      ASSERT_TRUE(Inflate(c.buffer.get(), c.size, size, restored));
      EXPECT_TRUE(restored == input);
      if (std::string(kind) == "zeros" && size >= 65536) {
        EXPECT_LT(c.size, size / 50);
      }
      if (std::string(kind) == "text" && size >= 65536) {
        EXPECT_LT(c.size, size / 2);
      }
      // Only the random pieces (a third) may go stored.
      if (std::string(kind) == "mixed" && size >= (1u << 20)) {
        EXPECT_LT(c.size, size / 2);
      }
    }
  }
}

// Many sizes and piece mixes, including pieces that compress only a little,
// where the choice between a fixed and a stored block is closest.
TEST(FastZip, RandomMixesStayWithinBound) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    const std::size_t size = rng() % 300000;
    Bytes input(size);
    std::size_t pos = 0;
    while (pos < size) {
      const std::size_t run = std::min<std::size_t>(size - pos, 1 + rng() % 90000);
      const unsigned mode = rng() % 4;
      for (std::size_t i = 0; i < run; ++i, ++pos) {
        switch (mode) {
          case 0: input[pos] = static_cast<unsigned char>(rng()); break;
          case 1: input[pos] = 0; break;
          case 2: input[pos] = static_cast<unsigned char>(rng() % 160); break;  // literals only, 8-9 bits
          default: input[pos] = static_cast<unsigned char>(pos % 7 ? rng() : 0x20); break;
        }
      }
    }
    SCOPED_TRACE(size);
    const Compressed c = Compress(input);
    ASSERT_LE(c.size, Common::FastZipCompressorMaxOutputSize(size));
    Bytes restored;
    ASSERT_TRUE(Inflate(c.buffer.get(), c.size, size, restored));
    ASSERT_TRUE(restored == input);
  }
}

TEST(Adler32, EqualsZlib) {
  EXPECT_EQ(Common::Adler32(nullptr, 0), 1u);
  const Bytes random = MakeInput("random", (1u << 20) + 3);
  for (std::size_t size : {std::size_t{1}, std::size_t{5552}, std::size_t{5553}, std::size_t{65536},
                           random.size()}) {
    EXPECT_EQ(Common::Adler32(random.data(), size), adler32(1, random.data(), static_cast<uInt>(size)))
        << size;
  }
  const Bytes ff(100000, 0xFF);  // largest sums between reductions
  EXPECT_EQ(Common::Adler32(ff.data(), ff.size()), adler32(1, ff.data(), static_cast<uInt>(ff.size())));
}

std::string Hex(const unsigned char* data, std::size_t size) { return Testing::HexText(data, size); }

std::string Md5Hex(const std::string& text) {
  MD5Context ctx;
  ctx.Update(text.data(), static_cast<unsigned>(text.size()));
  unsigned char digest[16];
  ctx.Final(digest);
  return Hex(digest, 16);
}

TEST(MD5, Rfc1321Vectors) {
  const struct {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& row : rows) EXPECT_EQ(Md5Hex(row.text), row.digest) << row.text;
}

TEST(MD5, PiecewiseUpdatesEqualOneUpdateAndFinalRestarts) {
  const Bytes data = MakeInput("random", 300);
  MD5Context whole;
  whole.Update(data.data(), static_cast<unsigned>(data.size()));
  unsigned char expected[16];
  whole.Final(expected);
  for (std::size_t split = 0; split <= data.size(); split += 7) {
    MD5Context ctx;
    ctx.Update(data.data(), static_cast<unsigned>(split));
    ctx.Update(nullptr, 0);
    ctx.Update(data.data() + split, static_cast<unsigned>(data.size() - split));
    unsigned char digest[16];
    ctx.Final(digest);
    ASSERT_EQ(0, std::memcmp(digest, expected, 16)) << split;
  }
  // After Final the context digests from scratch.
  whole.Update("abc", 3);
  unsigned char again[16];
  whole.Final(again);
  EXPECT_EQ(Hex(again, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// Runs a fixed command line and returns its first output line.
std::string FirstLineOf(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  if (std::fgets(buf, sizeof(buf), pipe)) out = buf;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Decodes the 22 characters of an MD5-crypt text back into the 16 digest
// bytes (crypt's base-64 alphabet, least significant 6 bits first, in the
// scheme's byte order).
bool DecodeMd5CryptText(const std::string& text, unsigned char digest[16]) {
  static const std::string kAlphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (text.size() != 22) return false;
  auto value = [&](std::size_t first, int count, unsigned long& v) {
    v = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t idx = kAlphabet.find(text[first + i]);
      if (idx == std::string::npos) return false;
      v |= static_cast<unsigned long>(idx) << (6 * i);
    }
    return true;
  };
  static const int kGroups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (int g = 0; g < 5; ++g) {
    unsigned long v;
    if (!value(4 * g, 4, v)) return false;
    digest[kGroups[g][0]] = static_cast<unsigned char>(v >> 16);
    digest[kGroups[g][1]] = static_cast<unsigned char>(v >> 8);
    digest[kGroups[g][2]] = static_cast<unsigned char>(v);
  }
  unsigned long v;
  if (!value(20, 2, v)) return false;
  digest[11] = static_cast<unsigned char>(v);
  return true;
}

TEST(MD5Crypt, EqualsOpensslPasswd) {
  const std::string known = "$1$abcd$Oy8OD9LGKv7H9yIMreLNV1";
  // Fixed passwords only: no shell quoting needed beyond the single quotes.
  const char* passwords[] = {"secret", "a", "0123456789abcdef", "a-password-longer-than-sixteen-bytes-x"};
  for (const char* password : passwords) {
    SCOPED_TRACE(password);
    const std::string line =
        FirstLineOf(std::string("openssl passwd -1 -salt abcd '") + password + "' 2>/dev/null");
    ASSERT_EQ(line.rfind("$1$abcd$", 0), 0u) << "openssl printed: " << line;
    if (std::string(password) == "secret") {
      EXPECT_EQ(line, known);
    }
    unsigned char expected[16];
    ASSERT_TRUE(DecodeMd5CryptText(line.substr(8), expected));

    MD5PasswordHash hash;
    std::memcpy(hash.salt, "abcd", 4);
    MD5Crypt(hash, password, static_cast<unsigned>(std::strlen(password)));
    EXPECT_EQ(Hex(hash.digest, 16), Hex(expected, 16));
    EXPECT_EQ(0, std::memcmp(hash.salt, "abcd", 4));
  }
}

}  // namespace
