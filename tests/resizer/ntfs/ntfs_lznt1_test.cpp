// The LZNT1 decoder that the imaging processor and the driver share: the
// token split by position, overlapping copies, stored chunks, and which
// chunk is named when the stream is damaged; and the encoder the driver
// writes compressed units with, checked through that decoder (ntfs-3g reads
// what it writes in the driver's restore tests).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fs_formats/ntfs_lznt1.h"

namespace ntfs_lznt1_test {

using Bytes = std::vector<unsigned char>;

std::string Expand(const Bytes& in, std::size_t out, long* damaged = nullptr) {
  std::string result(out, '\x55');
  const long chunk =
      resizer::Lznt1Decompress(in.data(), in.size(), reinterpret_cast<unsigned char*>(result.data()), out);
  if (damaged != nullptr) *damaged = chunk;
  return result;
}

// A compressed chunk header for `body` bytes after it.
Bytes Header(std::size_t body) { return {static_cast<unsigned char>((body - 1) & 0xFF), static_cast<unsigned char>(0x80 | ((body - 1) >> 8))}; }

TEST(Lznt1, ChunksExpandIntoTheirSlotsAndTheRestIsZero) {
  // Header 0x8003 (6 bytes in all), flag 0, "abc".
  Bytes abc = {0x03, 0x80, 0x00, 'a', 'b', 'c'};
  long damaged = 0;
  std::string out = Expand(abc, 8192, &damaged);
  EXPECT_EQ(damaged, -1);
  EXPECT_EQ(out, "abc" + std::string(8189, '\0'));
  // 'x', then offset 1 length 10: eleven 'x'.
  Bytes repeat = Header(4);
  for (unsigned char b : Bytes{0x02, 'x', 0x07, 0x00}) repeat.push_back(b);
  EXPECT_EQ(Expand(repeat, 4096), std::string(11, 'x').append(4085, '\0'));
  // A stored chunk (0x3FFF) of 4,096 bytes, then one whose length is not
  // 0xFFF: the stream is damaged there, in chunk 1.
  Bytes stored = {0xFF, 0x3F};
  for (int i = 0; i < 4096; ++i) stored.push_back(static_cast<unsigned char>(i));
  stored.push_back(0xFF);
  stored.push_back(0x37);
  stored.resize(stored.size() + 2048, 0x11);
  out = Expand(stored, 8192, &damaged);
  EXPECT_EQ(damaged, 1);
  EXPECT_EQ(static_cast<unsigned char>(out[4095]), 0xFF);
}

TEST(Lznt1, TheTokenSplitFollowsThePositionInTheChunk) {
  // 16 literals, then a reference at p = 16 (12-bit length: offset 16,
  // length 3), then at p = 19 (> 17: 11-bit length: offset 1, length 3).
  Bytes in;
  Bytes body = {0x00};
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<unsigned char>('A' + i));
  body.push_back(0x00);
  for (int i = 8; i < 16; ++i) body.push_back(static_cast<unsigned char>('A' + i));
  body.push_back(0x03);
  const unsigned int first = (15u << 12) | 0;       // offset 16, length 3
  const unsigned int second = (0u << 11) | 0;       // offset 1, length 3
  body.push_back(static_cast<unsigned char>(first & 0xFF));
  body.push_back(static_cast<unsigned char>(first >> 8));
  body.push_back(static_cast<unsigned char>(second & 0xFF));
  body.push_back(static_cast<unsigned char>(second >> 8));
  in = Header(body.size());
  in.insert(in.end(), body.begin(), body.end());
  const std::string out = Expand(in, 4096);
  EXPECT_EQ(out.substr(0, 22), "ABCDEFGHIJKLMNOPABCCCC");
}

TEST(Lznt1, DamagedReferencesNameTheirChunk) {
  // A reference at the chunk's first byte, one reaching before it, and one
  // cut off by the chunk's end.
  const std::vector<Bytes> bodies = {{0x01, 0x00, 0x00}, {0x02, 'a', 0x00, 0x10}, {0x02, 'a', 0x00}};
  for (const Bytes& body : bodies) {
    Bytes in = {0x03, 0x80, 0x00, 'a', 'b', 'c'};  // a sound chunk 0 first
    const Bytes head = Header(body.size());
    in.insert(in.end(), head.begin(), head.end());
    in.insert(in.end(), body.begin(), body.end());
    long damaged = -1;
    Expand(in, 8192, &damaged);
    EXPECT_EQ(damaged, 1);
  }
}

// Every kind of input the encoder meets comes back unchanged through the
// decoder: text (long and overlapping matches at every position split),
// random bytes (stored chunks), zeros, and lengths that end inside a chunk.
TEST(Lznt1, EncodedUnitsExpandToTheirInput) {
  std::string text;
  for (int i = 0; text.size() < 65536; ++i) text += "a line of compressible text " + std::to_string(i % 37) + "\n";
  std::string random(65536, '\0');
  unsigned int state = 7;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  struct Case {
    const char* what;
    std::string data;
    bool shrinks;
  };
  const std::vector<Case> cases = {
      {"text", text.substr(0, 65536), true},
      {"random", random, false},
      {"zeros", std::string(65536, '\0'), true},
      {"text ending inside a chunk", text.substr(0, 10000), true},
      {"random ending inside a chunk", random.substr(0, 5000), false},
      {"one byte", "x", false},
      {"a run longer than any match", std::string(20000, 'q'), true},
      {"half random, half zeros", random.substr(0, 32768) + std::string(32768, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* in = reinterpret_cast<const unsigned char*>(c.data.data());
    Bytes packed(c.data.size() + c.data.size() / 4096 * 2 + 4098);
    const std::size_t n = resizer::Lznt1Compress(in, c.data.size(), packed.data(), packed.size());
    ASSERT_NE(n, 0u);
    if (c.shrinks) {
      EXPECT_LT(n, c.data.size());
    }
    packed.resize(n);
    const std::size_t whole = (c.data.size() + 4095) / 4096 * 4096;
    long damaged = 0;
    const std::string out = Expand(packed, whole, &damaged);
    EXPECT_EQ(damaged, -1);
    EXPECT_EQ(out.substr(0, c.data.size()), c.data);
    EXPECT_EQ(out.substr(c.data.size()), std::string(whole - c.data.size(), '\0'));
  }
  // Text packs to a small part of its size.
  Bytes packed(65536);
  EXPECT_LT(resizer::Lznt1Compress(reinterpret_cast<const unsigned char*>(text.data()), 65536, packed.data(),
                                   packed.size()),
            65536u / 4);
}

TEST(Lznt1, AnEncodingThatDoesNotFitIsRefused) {
  std::string random(8192, '\0');
  unsigned int state = 3;
  for (char& c : random) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  Bytes out(8192 + 5, 0xEE);
  // Two stored chunks take 8,196 bytes: one byte less is not enough.
  EXPECT_EQ(resizer::Lznt1Compress(reinterpret_cast<const unsigned char*>(random.data()), 8192, out.data(), 8195), 0u);
  EXPECT_EQ(resizer::Lznt1Compress(reinterpret_cast<const unsigned char*>(random.data()), 8192, out.data(), 8196),
            8196u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x3F);
  EXPECT_EQ(out[8196], 0xEE) << "nothing written past the room given";
}

}  // namespace
