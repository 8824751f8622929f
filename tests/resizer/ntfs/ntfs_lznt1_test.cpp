// The LZNT1 decoder that the imaging processor and the driver share: the
// token split by position, overlapping copies, stored chunks, and which
// chunk is named when the stream is damaged.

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
  EXPECT_EQ(Expand(repeat, 4096), std::string(11, 'x') + std::string(4085, '\0'));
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

}  // namespace
