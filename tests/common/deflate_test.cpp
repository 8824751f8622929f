// The whole-buffer zlib codec against zlib itself: what the encoder and the
// stored writer make inflates with zlib, what zlib makes (every level and
// strategy, small windows included) decodes with ours, and the encoder never
// writes past the room it is given.

#include "common/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace deflate_test {

using Bytes = std::vector<unsigned char>;

// Runs of text, zeros, sparse tables and noise, as on a disk.
Bytes Sample(std::size_t n, unsigned seed) {
  Bytes data(n);
  std::mt19937 rng(seed);
  static const char* kWords[] = {"inode ", "extent ", "the ", "journal ", "block\n", "group ", "of "};
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t run = std::min<std::size_t>(n - pos, 1 + rng() % 9000);
    const unsigned kind = rng() % 4;
    for (std::size_t i = 0; i < run;) {
      if (kind == 0) {
        for (const char* w = kWords[rng() % 7]; *w != 0 && i < run; ++w, ++i) data[pos + i] = static_cast<unsigned char>(*w);
      } else {
        data[pos + i] = kind == 1 ? 0 : kind == 2 ? static_cast<unsigned char>(i % 8 == 0 ? rng() : 0) : static_cast<unsigned char>(rng());
        ++i;
      }
    }
    pos += run;
  }
  return data;
}

bool ZlibInflates(const unsigned char* packed, std::size_t size, const Bytes& expected) {
  Bytes out(expected.size() + 1);
  uLongf length = static_cast<uLongf>(out.size());
  return uncompress(out.data(), &length, packed, static_cast<uLong>(size)) == Z_OK && length == expected.size() &&
         std::equal(expected.begin(), expected.end(), out.begin());
}

const std::size_t kSizes[] = {1, 100, 4096, 65535, 65536, 65537, 200000};

TEST(Deflate, EncoderStreamsInflateWithZlibAtEveryLevel) {
  for (int level = 0; level <= 12; ++level) {
    Common::ZlibEncoder encoder(level);
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(std::to_string(level) + " " + std::to_string(size));
      const Bytes input = Sample(size, static_cast<unsigned>(size));
      Bytes out(size + size / 1000 + 64);
      const std::size_t n = encoder.Encode(input.data(), size, out.data(), out.size());
      ASSERT_NE(n, 0u);
      EXPECT_EQ(out[0], 0x78);
      EXPECT_TRUE(ZlibInflates(out.data(), n, input));
    }
  }
}

TEST(Deflate, StoredStreamsHaveTheirSizeAndInflateWithZlib) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{131070}, std::size_t{131071}}) {
    SCOPED_TRACE(size);
    const Bytes input = Sample(size, 3);
    Bytes out(Common::ZlibStoredSize(size));
    EXPECT_EQ(Common::ZlibStore(input.data(), size, out.data()), out.size());
    EXPECT_EQ(out.size(), size + 6 + 5 * (size == 0 ? 1 : (size + 65534) / 65535));
    EXPECT_TRUE(ZlibInflates(out.data(), out.size(), input));
  }
}

// libdeflate is not built with the sanitizers: the guard bytes are the only
// witness that a stream too big for its room is refused, not written past.
TEST(Deflate, TooLittleRoomAnswersZeroAndWritesNothingBeyondIt) {
  std::mt19937 rng(9);
  Bytes noise(70000);
  for (auto& b : noise) b = static_cast<unsigned char>(rng());
  for (int level : {0, 1, 6, 12}) {
    Common::ZlibEncoder encoder(level);
    for (std::size_t room : {std::size_t{0}, std::size_t{5}, std::size_t{1000}, noise.size(), noise.size() + 8}) {
      SCOPED_TRACE(std::to_string(level) + " " + std::to_string(room));
      Bytes out(room + 256, 0xA5);
      EXPECT_EQ(encoder.Encode(noise.data(), noise.size(), out.data(), room), 0u);
      for (std::size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
    }
  }
}

// Zero chunks are copied from the first one's stream: the copy must be what
// a fresh encoder writes, for every length and whatever came between, and a
// copy too big for the room is refused like any stream.
TEST(Deflate, ZeroChunksGiveTheStreamAFreshEncoderWrites) {
  for (int level : {1, 5, 7}) {
    Common::ZlibEncoder encoder(level);
    const Bytes data = Sample(65536, 4);
    Bytes nearly(65536, 0);
    nearly[65535] = 1;  // zeros but for the last byte
    for (std::size_t size : {std::size_t{65536}, std::size_t{65536}, std::size_t{4096}, std::size_t{65536},
                             std::size_t{4095}, std::size_t{200000}, std::size_t{200000}}) {
      SCOPED_TRACE(std::to_string(level) + " " + std::to_string(size));
      const Bytes zeros(size, 0);
      Bytes out(size + size / 1000 + 64), fresh(out.size()), other(70000);
      const std::size_t n = encoder.Encode(zeros.data(), size, out.data(), out.size());
      ASSERT_NE(n, 0u);
      ASSERT_EQ(Common::ZlibEncoder(level).Encode(zeros.data(), size, fresh.data(), fresh.size()), n);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(n), fresh.begin()));
      EXPECT_TRUE(ZlibInflates(out.data(), n, zeros));
      // Neither data nor a chunk that is zero all but one byte takes the copy.
      for (const Bytes* input : {&data, static_cast<const Bytes*>(&nearly)}) {
        const std::size_t m = encoder.Encode(input->data(), input->size(), other.data(), other.size());
        ASSERT_NE(m, 0u);
        EXPECT_TRUE(ZlibInflates(other.data(), m, *input));
      }
      Bytes guarded(n + 64, 0xA5);
      const std::size_t tight = encoder.Encode(zeros.data(), size, guarded.data(), n - 1);
      // The kept copy is refused; a short input is encoded again, and the
      // fastest level's encoder, given less room, may find a shorter stream.
      if (size >= 4096 || level != 1) {
        EXPECT_EQ(tight, 0u);
      }
      if (tight != 0) {
        EXPECT_TRUE(ZlibInflates(guarded.data(), tight, zeros));
      }
      for (std::size_t i = n - 1; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xA5) << i;
      EXPECT_EQ(encoder.Encode(zeros.data(), size, guarded.data(), guarded.size()), n);
      EXPECT_TRUE(std::equal(guarded.begin(), guarded.begin() + static_cast<long>(n), fresh.begin()));
    }
  }
}

TEST(Deflate, ZlibStreamsOfEveryKindDecode) {
  Common::ZlibDecoder decoder;
  struct Kind {
    int level, windowBits, memLevel, strategy;
  };
  const Kind kinds[] = {{0, 15, 8, Z_DEFAULT_STRATEGY}, {1, 15, 8, Z_DEFAULT_STRATEGY}, {6, 15, 8, Z_DEFAULT_STRATEGY},
                        {9, 15, 9, Z_DEFAULT_STRATEGY}, {6, 9, 1, Z_DEFAULT_STRATEGY},  {6, 15, 8, Z_FILTERED},
                        {6, 15, 8, Z_HUFFMAN_ONLY},     {6, 15, 8, Z_RLE},              {6, 15, 8, Z_FIXED}};
  for (const Kind& kind : kinds) {
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(std::to_string(kind.level) + "/" + std::to_string(kind.windowBits) + "/" +
                   std::to_string(kind.strategy) + " " + std::to_string(size));
      const Bytes input = Sample(size, 11);
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, kind.level, Z_DEFLATED, kind.windowBits, kind.memLevel, kind.strategy), Z_OK);
      Bytes packed(deflateBound(&z, size) + 16);
      z.next_in = const_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(size);
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      packed.resize(z.total_out);
      deflateEnd(&z);
      Bytes out(size);
      std::size_t consumed = 0, produced = 0;
      ASSERT_EQ(decoder.Decode(packed.data(), packed.size(), out.data(), out.size(), consumed, produced),
                Common::ZlibDecoder::Result::kOk);
      EXPECT_EQ(consumed, packed.size());
      EXPECT_EQ(produced, size);
      EXPECT_TRUE(out == input);
    }
  }
}

TEST(Deflate, DecoderResults) {
  const Bytes input = Sample(30000, 5);
  Bytes packed(compressBound(input.size()));
  uLongf length = static_cast<uLongf>(packed.size());
  ASSERT_EQ(compress2(packed.data(), &length, input.data(), input.size(), 6), Z_OK);
  packed.resize(length);
  Common::ZlibDecoder decoder;
  Bytes out(input.size());
  std::size_t consumed = 0, produced = 0;
  using Result = Common::ZlibDecoder::Result;
  // Bytes after the stream are left to the caller.
  Bytes trailing = packed;
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(decoder.Decode(trailing.data(), trailing.size(), out.data(), out.size(), consumed, produced), Result::kOk);
  EXPECT_EQ(consumed, packed.size());
  EXPECT_EQ(produced, input.size());
  EXPECT_EQ(decoder.Decode(packed.data(), packed.size(), out.data(), out.size() - 1, consumed, produced),
            Result::kTooLong);
  EXPECT_EQ(decoder.Decode(packed.data(), packed.size(), nullptr, 0, consumed, produced), Result::kTooLong);
  Bytes flipped = packed;
  flipped[flipped.size() - 1] ^= 1;  // Adler-32
  EXPECT_EQ(decoder.Decode(flipped.data(), flipped.size(), out.data(), out.size(), consumed, produced),
            Result::kBadData);
  EXPECT_EQ(decoder.Decode(packed.data(), packed.size() / 2, out.data(), out.size(), consumed, produced),
            Result::kBadData);
  EXPECT_EQ(decoder.Decode(packed.data(), 0, out.data(), out.size(), consumed, produced), Result::kBadData);
  Bytes header = packed;
  header[1] ^= 1;  // header check bits
  EXPECT_EQ(decoder.Decode(header.data(), header.size(), out.data(), out.size(), consumed, produced),
            Result::kBadData);
}

}  // namespace
