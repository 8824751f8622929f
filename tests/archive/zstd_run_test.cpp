// Item data as zstd runs: what the item-data compressor makes by length and
// content, read back by zstd's own tool and by the archive's inflater
// however the run is cut into calls, and the damage the inflater refuses.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/compressor.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace zstd_run_test { namespace {

using Archive::ZlibStrategy::kRawDeflate;
using ArchiveTest::NumberText;

const std::string kMagic("\x28\xb5\x2f\xfd", 4);
const std::string kEnd("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8);

std::string Noise(std::size_t size, unsigned int seed) {
  std::string noise(size, '\0');
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return noise;
}

// The stream an item-data compressor makes of `content`, fed `feed` bytes a
// call; `onePiece` stops it holding the stream past its first 256 KiB.
std::string ItemStream(const std::string& content, std::size_t feed, bool onePiece = false) {
  Archive::Compressor compressor(kRawDeflate, 2, true);
  EXPECT_TRUE(compressor.IsZstd());
  if (onePiece) compressor.HoldOnePiece();
  const std::string stream = ArchiveTest::StreamOf(compressor, content, feed);
  EXPECT_FALSE(compressor.IsErrorPending());
  return stream;
}

// What zstd's own tool makes of the run: it reads frames one after another
// and steps over skippable ones.
std::string ZstdTool(const std::string& run) {
  Testing::TempDir temp;
  const std::string in = temp.Join("run.zst");
  std::ofstream(in, std::ios::binary) << run;
  int status = 0;
  std::string out = Testing::Capture("zstd -dc -q " + Testing::Quote(in), &status);
  return status == 0 ? out : "zstd failed";
}

// Reads `in` through a fresh inflater, `piece` input bytes and `room`
// output bytes a call; answers the last result and the bytes taken.
struct Read {
  int result = Z_OK;
  std::string out;
  std::size_t used = 0;
  std::string message;
};

Read ReadBack(const std::string& in, std::size_t piece, unsigned int room) {
  Archive::Decompressor d(kRawDeflate);
  Read r;
  std::vector<unsigned char> buffer(room);
  std::size_t at = 0;
  for (unsigned long long calls = 0; r.result == Z_OK && calls < 100000000; ++calls) {
    const std::size_t n = std::min(piece, in.size() - at);
    unsigned int consumed = 0;
    unsigned int produced = 0;
    r.result = d.Decompress(reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<unsigned int>(n),
                            consumed, buffer.data(), room, produced);
    if (r.result < 0) break;
    if (consumed == 0 && produced == 0) {
      r.result = Z_BUF_ERROR;
      break;
    }
    at += consumed;
    r.out.append(reinterpret_cast<const char*>(buffer.data()), produced);
  }
  if (r.result == Z_STREAM_END) r.used = at - d.Overread();
  if (r.result < 0) r.message = Common::WStringToUtf8(d.GetError().GetText());
  return r;
}

bool StartsRun(const std::string& stream) { return stream.compare(0, 4, kMagic) == 0; }

// Raw deflate of `content` at zlib's level 9: packed data whose first bytes
// name no kind.
std::string Deflated(const std::string& content) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a stream holds is told from what the compressor makes of it, not
// only from its first bytes: content that does not compress goes out at the
// level for packed data, content that does keeps its own.
TEST(ZstdRun, ContentThatDoesNotCompressIsToldFromWhatTheCompressorMakesOfIt) {
  using Archive::StreamContent;
  const std::string machineCode = Testing::ReadWholeFile("/usr/bin/bash");
  ASSERT_GT(machineCode.size(), std::size_t{256} << 10);
  struct Case {
    const char* name;
    StreamContent named;
    std::string content;
    StreamContent judged;
  };
  const std::vector<Case> cases = {
      {"noise", StreamContent::kPlain, Noise(std::size_t{1} << 20, 21), StreamContent::kPacked},
      {"noise, shortest probed", StreamContent::kPlain, Noise(std::size_t{64} << 10, 22), StreamContent::kPacked},
      {"noise too short to probe", StreamContent::kPlain, Noise((std::size_t{64} << 10) - 1, 23),
       StreamContent::kPlain},
      {"deflate whose first bytes name nothing", StreamContent::kPlain,
       Deflated(NumberText(std::size_t{8} << 20, 24)), StreamContent::kPacked},
      {"text", StreamContent::kPlain, NumberText(std::size_t{4} << 20, 25), StreamContent::kPlain},
      {"machine code", StreamContent::kMachineCode, machineCode, StreamContent::kMachineCode},
      {"noise after a text head", StreamContent::kPlain, NumberText(4096, 26) + Noise(std::size_t{2} << 20, 27),
       StreamContent::kPacked},
      {"text with noise in its middle only", StreamContent::kPlain,
       NumberText(std::size_t{1} << 20, 28) + Noise(std::size_t{1} << 20, 29) + NumberText(std::size_t{1} << 20, 30),
       StreamContent::kPlain},
      {"named packed", StreamContent::kPacked, NumberText(std::size_t{1} << 20, 31), StreamContent::kPacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.content.data());
    EXPECT_EQ(Archive::JudgedContent(c.named, bytes, c.content.size()), c.judged);
  }
}

TEST(ZstdRun, ItemDataLongerThanTheBoundIsARunZstdReadsAndShorterStaysDeflate) {
  ASSERT_EQ(Testing::MissingPrograms({"zstd"}), "");
  struct Case {
    const char* name;
    std::string content;
    bool onePiece;
  };
  const std::size_t from = Archive::kZstdFrom;
  const std::vector<Case> cases = {
      {"empty", std::string(), false},
      {"tiny", "abc", false},
      {"at the bound", NumberText(from, 1), false},
      {"one past the bound", NumberText(from + 1, 2), false},
      {"held, three pieces long", NumberText(3 * Archive::kPieceBytes + 77, 3), false},
      {"noise", Noise(from + 4096, 7), false},
      {"noise shorter than the bound", Noise(300000, 10), false},
      {"noise in pieces", Noise(3 * Archive::kPieceBytes + 5, 11), true},
      {"text, then noise", NumberText(from / 2, 12) + Noise(from, 13), false},
      {"packed already", std::string("\x1f\x8b\x08", 3) + Noise(2 * from, 9), false},
      {"in pieces", NumberText(5 * Archive::kPieceBytes + 3, 4), true},
      {"in pieces, the last one short", NumberText(2 * Archive::kPieceBytes + 1, 5), true},
      {"in pieces, shorter than the bound", NumberText(300000, 6), true},
  };
  for (const Case& c : cases) {
    for (const std::size_t feed : {std::size_t{65536}, c.content.size() + 1}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", fed " << feed);
      const std::string stream = ItemStream(c.content, feed, c.onePiece);
      const bool run = c.onePiece || c.content.size() > from;
      ASSERT_EQ(StartsRun(stream), run);
      if (run) {
        ASSERT_GE(stream.size(), kEnd.size());
        EXPECT_EQ(stream.substr(stream.size() - kEnd.size()), kEnd);
        EXPECT_TRUE(ZstdTool(stream) == c.content);
        // Every frame states what it holds, and none asks for a window
        // wider than a reader allows.
        ZSTD_DCtx* narrow = ZSTD_createDCtx();
        ASSERT_TRUE(narrow);
        ASSERT_FALSE(ZSTD_isError(ZSTD_DCtx_setParameter(narrow, ZSTD_d_windowLogMax, Archive::kZstdWindowLog)));
        std::size_t at = 0, frames = 0, total = 0;
        while (at + kEnd.size() < stream.size()) {
          const std::size_t size = ZSTD_findFrameCompressedSize(stream.data() + at, stream.size() - at);
          ASSERT_FALSE(ZSTD_isError(size));
          const unsigned long long holds = ZSTD_getFrameContentSize(stream.data() + at, size);
          ASSERT_LE(holds, c.content.size());
          std::string out(holds, '\0');
          const std::size_t made = ZSTD_decompressDCtx(narrow, out.data(), out.size(), stream.data() + at, size);
          ASSERT_FALSE(ZSTD_isError(made)) << ZSTD_getErrorName(made);
          EXPECT_EQ(made, holds);
          total += holds;
          at += size;
          ++frames;
        }
        ZSTD_freeDCtx(narrow);
        EXPECT_EQ(at + kEnd.size(), stream.size());
        EXPECT_EQ(total, c.content.size());
        if (c.onePiece) {
          EXPECT_EQ(frames, (c.content.size() + Archive::kPieceBytes - 1) / Archive::kPieceBytes);
        }
      } else {
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        std::string out(c.content.size() + 1, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_TRUE(out == c.content);
      }
    }
  }
  // Other stream types, other levels and a cache asked for other chunks
  // never write a run.
  EXPECT_FALSE(Archive::Compressor(Archive::ZlibStrategy::kZlibWrapped, 2, true).IsZstd());
  EXPECT_FALSE(Archive::Compressor(kRawDeflate, 4, true).IsZstd());
  EXPECT_FALSE(Archive::Compressor(kRawDeflate, 0, true).IsZstd());
  Archive::CompressorCache cache(2);
  EXPECT_TRUE(cache.AllocateCompressor(kRawDeflate, true)->IsZstd());
  EXPECT_FALSE(cache.AllocateCompressor(kRawDeflate)->IsZstd());
  EXPECT_FALSE(cache.AllocateCompressor(Archive::ZlibStrategy::kZlibWrapped, true)->IsZstd());
}

// The inflater finds the run's end exactly, with the next chunk's bytes
// after it, however the run comes: a byte a call, a byte of room a call
// (the head and the bytes between frames wait across calls), or at once.
// A deflate stream that begins as the magic does, up to its fourth byte,
// is still read as deflate.
TEST(ZstdRun, TheInflaterFindsTheRunsEndWhateverItsPiecesAndTellsDeflateFromIt) {
  std::string frames;
  std::string content;
  for (int i = 0; i < 3; ++i) {
    const std::string part = i == 1 ? Noise(70000, 3) : NumberText(90000 + i, i);
    std::string frame(ZSTD_compressBound(part.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 3));
    frames += frame;
    content += part;
  }
  // A stored block of 0x2FB5 bytes opens with 28 B5 2F, then 4A D0.
  std::string stored("\x28\xb5\x2f\x4a\xd0", 5);
  const std::string body = NumberText(0x2FB5, 11);
  stored += body + std::string("\x03\x00", 2);
  const std::string after = "\x78\x9c the CRC and the next chunk";
  const struct {
    const char* name;
    std::string stream;
    std::string content;
  } streams[] = {{"three frames", frames + kEnd, content},
                 {"one item stream", ItemStream(NumberText(Archive::kZstdFrom + 5, 8), 1 << 20), NumberText(Archive::kZstdFrom + 5, 8)},
                 {"deflate that starts as the magic", stored, body}};
  for (const auto& s : streams) {
    const std::string in = s.stream + after;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, in.size()}) {
      for (const unsigned int room : {1u, 4096u, 1u << 21}) {
        if (piece == 1 && room == 1 && s.content.size() > 300000) continue;  // the same paths, a million calls
        SCOPED_TRACE(::testing::Message() << s.name << ", piece " << piece << ", room " << room);
        const Read r = ReadBack(in, piece, room);
        ASSERT_EQ(r.result, Z_STREAM_END) << r.message;
        EXPECT_EQ(r.used, s.stream.size());
        EXPECT_TRUE(r.out == s.content);
      }
    }
  }
}

TEST(ZstdRun, DamagedRunsFailWithZstdsOwnTextsOrAsCutShort) {
  const std::string part = NumberText(200000, 4);
  std::string frame(ZSTD_compressBound(part.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), part.data(), part.size(), 3));
  std::string flipped = frame;
  flipped[frame.size() / 2] = static_cast<char>(flipped[frame.size() / 2] ^ 0x5A);
  // A frame asking for a 1 GiB window (exponent 20 in its window byte),
  // content size unknown, holding one raw block of "hello".
  const std::string huge = kMagic + std::string("\x00\xa0", 2) + std::string("\x29\x00\x00", 3) + "hello";
  {
    char plain[8];
    ASSERT_EQ(ZSTD_decompress(plain, sizeof plain, huge.data(), huge.size()), 5u);  // a sound frame otherwise
  }
  const struct {
    const char* name;
    std::string in;
    int result;
  } cases[] = {
      {"no end", frame, Z_BUF_ERROR},
      {"cut in a frame", frame.substr(0, frame.size() / 2), Z_BUF_ERROR},
      {"cut in the end", frame + kEnd.substr(0, 6), Z_BUF_ERROR},
      {"cut in the magic", kMagic.substr(0, 3), Z_BUF_ERROR},
      {"garbage between frames", frame + "garbage!" + kEnd, Z_DATA_ERROR},
      {"an end with a length", frame + std::string("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9), Z_DATA_ERROR},
      {"another skippable frame", frame + std::string("\x51\x2a\x4d\x18\x00\x00\x00\x00", 8) + kEnd, Z_DATA_ERROR},
      {"a flipped byte", flipped + kEnd, Z_DATA_ERROR},
      {"a window too wide", huge + kEnd, Z_DATA_ERROR},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", piece " << piece);
      const Read r = ReadBack(c.in, piece, 65536);
      // A flipped byte may still decode to other bytes, which the chunk's
      // CRC-32 finds; zstd's own block checks most often find it first.
      if (std::strcmp(c.name, "a flipped byte") == 0 && r.result == Z_STREAM_END) {
        EXPECT_FALSE(r.out == part);
        continue;
      }
      EXPECT_EQ(r.result, c.result) << r.message;
      if (c.result == Z_DATA_ERROR) {
        EXPECT_FALSE(r.message.empty());
      }
    }
  }
  // The block decoder says the same of a cut run.
  Archive::Decompressor d(kRawDeflate);
  Archive::SizedByteArray in;
  in.Append(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
  Archive::SizedByteArray out;
  EXPECT_EQ(static_cast<int>(d.DecompressBlock(in, out).GetNumber("code")), Z_BUF_ERROR);
}

} }  // namespace zstd_run_test
