// Compression by stream type and level, the pools, and DecompressBlock
// against streams that Python's zlib made.

#include "archive/compressor.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <thread>
#include <sstream>

#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/utility.h"
#include "common/text_table.h"
#include "archive_test_util.h"
#include "testing/recording_trace_sink.h"

namespace compression_test {

using Archive::ZlibStrategy::StreamType;
using ArchiveTest::NumberText;

TEST(Compression, LevelsMapOntoZlibAndTheFastCompressor) {
  struct Row {
    CompressionLevel level;
    int zlib;
    bool fastForBlockData;
  } rows[] = {{0, 0, false},  {1, 0, false}, {2, 1, true},   {3, 2, false},  {4, 3, false},
              {9, 8, false},  {10, 9, false}, {11, 1, false}, {12, 1, true},  {13, 1, false},
              {-1, 1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    EXPECT_EQ(Archive::ZlibLevel(r.level), r.zlib);
    EXPECT_EQ(Archive::UsesFastZip(Archive::ZlibStrategy::kZlibBlockData, r.level), r.fastForBlockData);
    EXPECT_FALSE(Archive::UsesFastZip(Archive::ZlibStrategy::kZlibWrapped, r.level));
    EXPECT_FALSE(Archive::UsesFastZip(Archive::ZlibStrategy::kRawDeflate, r.level));
  }
  struct Id {
    char id;
    StreamType type;
  } ids[] = {{0, Archive::ZlibStrategy::kRawDeflate},  {'c', Archive::ZlibStrategy::kRawDeflate},
             {'e', Archive::ZlibStrategy::kRawDeflate}, {'k', Archive::ZlibStrategy::kRawDeflate},
             {'l', Archive::ZlibStrategy::kZlibWrapped}, {'n', Archive::ZlibStrategy::kZlibWrapped},
             {'m', Archive::ZlibStrategy::kZlibBlockData}, {'o', Archive::ZlibStrategy::kRawDeflate}};
  for (const Id& i : ids) EXPECT_EQ(Archive::ZlibStrategy::GetStreamTypeByChunkId(i.id), i.type) << i.id;
  EXPECT_EQ(Archive::ZlibStrategy::GetWindowBitsByType(Archive::ZlibStrategy::kRawDeflate), -15);
  EXPECT_EQ(Archive::ZlibStrategy::GetWindowBitsByType(Archive::ZlibStrategy::kZlibWrapped), 15);
  EXPECT_EQ(Archive::ZlibStrategy::GetWindowBitsByType(Archive::ZlibStrategy::kZlibBlockData), 15);
  EXPECT_EQ(Archive::ZlibStrategy::GetWindowBitsByType(static_cast<StreamType>(3)), 0);
  EXPECT_EQ(Archive::ZlibStrategy::GetWindowBitsByType(static_cast<StreamType>(-1)), 0);
}

// The whole stream a fresh compressor makes for `content` in one block.
std::string Stream(StreamType type, CompressionLevel level, const std::string& content) {
  Archive::Compressor compressor(type, level);
  std::string out;
  const unsigned char* bytes = nullptr;
  unsigned long size = 0;
  compressor.Compress(reinterpret_cast<const unsigned char*>(content.data()), content.size(), bytes, size,
                      Archive::kNoFlush);
  EXPECT_FALSE(compressor.IsErrorPending());
  out.append(reinterpret_cast<const char*>(bytes), size);
  compressor.Compress(nullptr, 0, bytes, size, Archive::kFinish);
  EXPECT_FALSE(compressor.IsErrorPending());
  out.append(reinterpret_cast<const char*>(bytes), size);
  return out;
}

TEST(Compression, LevelsThatShareAZlibLevelMakeTheSameStreams) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += std::to_string(i * 31 % 977) + ",";
  const StreamType raw = Archive::ZlibStrategy::kRawDeflate;
  const StreamType wrapped = Archive::ZlibStrategy::kZlibWrapped;
  const StreamType block = Archive::ZlibStrategy::kZlibBlockData;
  // 1 stores exactly like 0.
  EXPECT_EQ(Stream(raw, 1, content), Stream(raw, 0, content));
  EXPECT_EQ(Stream(block, 1, content), Stream(block, 0, content));
  // 2, 11 and 12 deflate at zlib level 1 except block data at 2 and 12.
  EXPECT_EQ(Stream(raw, 11, content), Stream(raw, 2, content));
  EXPECT_EQ(Stream(raw, 12, content), Stream(raw, 2, content));
  EXPECT_EQ(Stream(block, 11, content), Stream(wrapped, 2, content));
  EXPECT_NE(Stream(block, 2, content), Stream(wrapped, 2, content));
  EXPECT_EQ(Stream(block, 12, content), Stream(block, 2, content));
  // The fast compressor's stream is a zlib stream of its own header.
  const std::string fast = Stream(block, 2, content);
  ASSERT_GE(fast.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(fast[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(fast[1]), 0x01);
}

TEST(Compression, TheFastPathHandsOutNothingBeforeTheStreamIsFinished) {
  Archive::Compressor compressor(Archive::ZlibStrategy::kZlibBlockData, 12);
  ASSERT_TRUE(compressor.IsFastZip());
  const std::string content(200000, 'q');
  const unsigned char* out = reinterpret_cast<const unsigned char*>(1);
  unsigned long size = 1;
  for (int i = 0; i < 3; ++i) {
    compressor.Compress(reinterpret_cast<const unsigned char*>(content.data()), content.size(), out, size,
                        Archive::kNoFlush);
    EXPECT_EQ(size, 0u);
  }
  compressor.Compress(nullptr, 0, out, size, Archive::kFinish);
  ASSERT_GT(size, 0u);
  Archive::SizedByteArray in;
  in.Append(out, size);
  Archive::SizedByteArray inflated;
  Archive::Decompressor decompressor(Archive::ZlibStrategy::kZlibBlockData);
  // Three times the content is more than a block: the block decoder refuses.
  EXPECT_EQ(static_cast<int>(decompressor.DecompressBlock(in, inflated).GetNumber("code")), -3);
  // After a Reset nothing of the earlier stream is left.
  compressor.Reset();
  compressor.Compress(nullptr, 0, out, size, Archive::kFinish);
  EXPECT_EQ(size, 0u);
}

TEST(Compression, PoolsHandOutTheMostRecentlyReturnedFirst) {
  Archive::CompressorCache cache(4);
  std::unique_ptr<Archive::Compressor> a = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
  std::unique_ptr<Archive::Compressor> b = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
  Archive::Compressor* first = a.get();
  Archive::Compressor* second = b.get();
  cache.ReleaseCompressor(std::move(a));
  cache.ReleaseCompressor(std::move(b));
  EXPECT_EQ(cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate).get(), second);
  std::unique_ptr<Archive::Compressor> again = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
  EXPECT_EQ(again.get(), first);
  // Another type's pool is its own.
  EXPECT_NE(cache.AllocateCompressor(Archive::ZlibStrategy::kZlibWrapped).get(), first);

  // A type-2 request may be served by a type-1 decompressor; it inflates
  // block data all the same.
  Archive::DecompressorCache decompressors;
  decompressors.ReleaseDecompressor(std::make_unique<Archive::Decompressor>(Archive::ZlibStrategy::kZlibWrapped));
  std::unique_ptr<Archive::Decompressor> d = decompressors.AllocateDecompressor(Archive::ZlibStrategy::kZlibBlockData);
  EXPECT_EQ(d->GetType(), Archive::ZlibStrategy::kZlibWrapped);
  EXPECT_FALSE(d->Bad());
  const std::string stream = Stream(Archive::ZlibStrategy::kZlibBlockData, 2, "block data");
  Archive::SizedByteArray in;
  in.Append(stream.data(), stream.size());
  Archive::SizedByteArray out;
  ASSERT_TRUE(d->DecompressBlock(in, out).IsSuccess());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()), "block data");

  // Raw deflate keeps a pool of its own, the one given back last first.
  auto raw1 = std::make_unique<Archive::Decompressor>(Archive::ZlibStrategy::kRawDeflate);
  auto raw2 = std::make_unique<Archive::Decompressor>(Archive::ZlibStrategy::kRawDeflate);
  Archive::Decompressor* const firstRaw = raw1.get();
  Archive::Decompressor* const secondRaw = raw2.get();
  decompressors.ReleaseDecompressor(std::move(raw1));
  decompressors.ReleaseDecompressor(std::move(raw2));
  EXPECT_EQ(decompressors.AllocateDecompressor(Archive::ZlibStrategy::kZlibWrapped)->GetType(),
            Archive::ZlibStrategy::kZlibWrapped);
  EXPECT_EQ(decompressors.AllocateDecompressor(Archive::ZlibStrategy::kRawDeflate).get(), secondRaw);
  EXPECT_EQ(decompressors.AllocateDecompressor(Archive::ZlibStrategy::kRawDeflate).get(), firstRaw);
}

TEST(Compression, AStreamTypeWithoutFramingCannotStart) {
  Archive::Compressor compressor(static_cast<StreamType>(3), 4);
  ASSERT_TRUE(compressor.IsErrorPending());
  const Common::Error error = compressor.GetError();
  EXPECT_EQ(error.GetCode(), Archive::kZlibFailed);
  EXPECT_LT(static_cast<int>(error.GetNumber("code")), 0);
  const unsigned char* out = nullptr;
  unsigned long size = 1;
  compressor.Compress(reinterpret_cast<const unsigned char*>("x"), 1, out, size, Archive::kFinish);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(compressor.IsErrorPending());
  EXPECT_TRUE(compressor.GetError().Failed());
}

// Streams made by Python's zlib, by name, as bytes.
std::map<std::string, std::string> PythonStreams() {
  const char* script = R"PY(
import zlib
def raw(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
def wrapped(data, level=6, **kw):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, **kw)
    return c.compress(data) + c.flush()
text = bytes(range(256)) * 64
cases = {
  'exact': wrapped(b'\x07' * 262144),
  'over': wrapped(b'\x07' * 262145),
  'far_over': wrapped(b'\x00' * (64 << 20), 9),
  'dictionary': wrapped(b'dictionary words ' * 10, zdict=b'dictionary words '),
  'truncated': wrapped(text)[:-7],
  'truncated_raw': raw(text)[: len(raw(text)) // 2],
  'damaged': wrapped(text)[:2] + b'\xff\xff\xff' + wrapped(text)[5:],
  'trailing': wrapped(text) + b'more bytes after the end',
  'raw': raw(text),
  'empty': wrapped(b''),
}
for k, v in cases.items():
    print(k, v.hex())
)PY";
  int status = -1;
  const std::string out = Testing::Capture("python3 -c " + ArchiveTest::Quote(script), &status);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::string> streams;
  std::istringstream lines(out);
  std::string name, hex;
  while (lines >> name >> hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    streams[name] = bytes;
  }
  return streams;
}

TEST(Compression, DecompressBlockEndsOnEveryStreamItCannotTakeAtOnce) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  const std::map<std::string, std::string> streams = PythonStreams();
  struct Case {
    const char* name;
    StreamType type;
    int code;  // 0: success
    std::size_t size;
  } cases[] = {
      {"exact", Archive::ZlibStrategy::kZlibBlockData, 0, 262144},
      {"trailing", Archive::ZlibStrategy::kZlibWrapped, 0, 16384},
      {"raw", Archive::ZlibStrategy::kRawDeflate, 0, 16384},
      {"empty", Archive::ZlibStrategy::kZlibBlockData, 0, 0},
      {"over", Archive::ZlibStrategy::kZlibBlockData, -3, 0},
      {"far_over", Archive::ZlibStrategy::kZlibBlockData, -3, 0},
      {"dictionary", Archive::ZlibStrategy::kZlibBlockData, 2, 0},
      {"truncated", Archive::ZlibStrategy::kZlibBlockData, -5, 0},
      {"truncated_raw", Archive::ZlibStrategy::kRawDeflate, -5, 0},
      {"damaged", Archive::ZlibStrategy::kZlibBlockData, -3, 0},
  };
  Archive::Decompressor wrapped(Archive::ZlibStrategy::kZlibBlockData);
  Archive::Decompressor raw(Archive::ZlibStrategy::kRawDeflate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(streams.count(c.name), 1u);
    const std::string& bytes = streams.at(c.name);
    Archive::Decompressor& d = c.type == Archive::ZlibStrategy::kRawDeflate ? raw : wrapped;
    Archive::SizedByteArray in;
    in.Append(bytes.data(), bytes.size());
    Archive::SizedByteArray out;
    const Common::Error error = d.DecompressBlock(in, out);
    if (c.code == 0) {
      EXPECT_TRUE(error.IsSuccess());
      EXPECT_EQ(out.Size(), c.size);
    } else {
      EXPECT_EQ(error.GetCode(), Archive::kZlibFailed);
      EXPECT_EQ(static_cast<int>(error.GetNumber("code")), c.code);
      EXPECT_EQ(out.Size(), 0u);
      if (c.code == 2) {
        EXPECT_EQ(error.GetText(), Common::WString(TEXT_ARCHIVE_ZLIB_NEEDS_DICTIONARY));
      }
      if (std::string(c.name).find("over") != std::string::npos) {
        EXPECT_EQ(error.GetText(), Common::WString(TEXT_ARCHIVE_ZLIB_BLOCK_TOO_LARGE));
      }
      // At once: no more than one block's room was ever asked for.
      EXPECT_LE(out.Room(), Archive::kBlockSize + 8);
    }
    // The vector form agrees.
    std::vector<unsigned char> vin(bytes.begin(), bytes.end());
    std::vector<unsigned char> vout;
    EXPECT_EQ(static_cast<int>(d.DecompressBlock(vin, vout).GetNumber("code")), c.code == 0 ? 0 : c.code);
    EXPECT_EQ(vout.size(), c.size);
  }
}

TEST(Compression, SizedByteArraysGoBackToThePoolTheyCameFrom) {
  class CountingPool : public Archive::SizedByteArrayAllocator {
   public:
    Common::auto_ptr_array<unsigned char> Allocate(unsigned long& size) override {
      size = (size + 4095) / 4096 * 4096;
      ++allocated;
      return Common::auto_ptr_array<unsigned char>(new unsigned char[size]);
    }
    void Release(Common::auto_ptr_array<unsigned char>, unsigned long capacity) override {
      released.push_back(capacity);
    }
    int allocated = 0;
    std::vector<unsigned long> released;
  } pool;
  {
    Archive::SizedByteArray pooled(&pool);
    pooled.Append("abc", 3);
    EXPECT_EQ(pooled.Capacity(), 4096u);
    pooled.Resize(5000);  // grows: the first array goes back at once
    EXPECT_EQ(pool.released, std::vector<unsigned long>{4096});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pooled.Data()), 3), "abc");
    Archive::SizedByteArray own;
    own.Append("x", 1);
    EXPECT_EQ(own.Capacity(), 0u);  // not from a pool: freed by itself
  }
  EXPECT_EQ(pool.released, (std::vector<unsigned long>{4096, 8192}));
  EXPECT_EQ(pool.allocated, 2);

  // A pool that can grow an array where it lies is asked first: the bytes
  // stay, nothing is copied or given back while it grows, and the grown
  // capacity is what goes back at the end. Growth by a copy held the old
  // array and the new one at once (10 MiB of a large backup's peak for a
  // stream held whole).
  class ExtendingPool : public Archive::SizedByteArrayAllocator {
   public:
    Common::auto_ptr_array<unsigned char> Allocate(unsigned long& size) override {
      size = (size + 4095) / 4096 * 4096;
      ++allocated;
      return Common::auto_ptr_array<unsigned char>(new unsigned char[std::max(size, room)]);
    }
    void Release(Common::auto_ptr_array<unsigned char>, unsigned long capacity) override {
      released.push_back(capacity);
    }
    bool Extend(Common::auto_ptr_array<unsigned char>& array, unsigned long capacity, unsigned long& size) override {
      EXPECT_TRUE(array);
      extended.push_back(capacity);
      if (size > room) return false;
      size = (size + 4095) / 4096 * 4096;
      return true;
    }
    const unsigned long room = 1ul << 20;
    int allocated = 0;
    std::vector<unsigned long> released, extended;
  } extending;
  {
    Archive::SizedByteArray grown(&extending);
    grown.Append("held", 4);
    const unsigned char* const at = grown.Data();
    for (int i = 0; i < 100; ++i) grown.Append("0123456789", 10);
    grown.Resize(300000);
    EXPECT_EQ(grown.Data(), at);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.Data()), 14), "held0123456789");
    EXPECT_EQ(grown.Capacity(), 303104u);
    EXPECT_EQ(extending.allocated, 1);
    EXPECT_TRUE(extending.released.empty());
    EXPECT_EQ(extending.extended, (std::vector<unsigned long>{4096}));
    // Past what the pool can grow: a new array, the bytes copied over.
    grown.Resize(extending.room + 1);
    EXPECT_EQ(extending.allocated, 2);
    EXPECT_EQ(extending.released, std::vector<unsigned long>{303104});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.Data()), 14), "held0123456789");
  }
  EXPECT_EQ(extending.released, (std::vector<unsigned long>{303104, extending.room + 4096}));

  // The MD5 of an array.
  Archive::SizedByteArray data;
  data.Append("abc", 3);
  Crypto::Hash hash;
  ASSERT_TRUE(Archive::CalculateHash(data, hash).IsSuccess());
  EXPECT_EQ(hash.algorithm, Crypto::kHashMD5);
  std::string hex;
  for (unsigned char b : hash.digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace

namespace compression_test {

TEST(Compression, ACompressorLeftInTheMiddleOfAStreamSaysSoWhenItGoes) {
  Testing::RecordingTraceSink trace;
  {
    Archive::Compressor finished(Archive::ZlibStrategy::kRawDeflate, 4);
    const unsigned char* out = nullptr;
    unsigned long size = 0;
    finished.Compress(reinterpret_cast<const unsigned char*>("abc"), 3, out, size, Archive::kFinish);
  }
  EXPECT_TRUE(trace.Events(Common::kEventWarning).empty());
  {
    Archive::Compressor unfinished(Archive::ZlibStrategy::kZlibWrapped, 4);
    const std::string content(100000, 'z');
    const unsigned char* out = nullptr;
    unsigned long size = 0;
    unfinished.Compress(reinterpret_cast<const unsigned char*>(content.data()), content.size(), out, size,
                        Archive::kNoFlush);
  }
  const std::vector<Testing::RecordedEvent> warnings = trace.Events(Common::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].error.GetCode(), Archive::kZlibFailed);
  // The fast path keeps no stream and has nothing to say.
  {
    Archive::Compressor fast(Archive::ZlibStrategy::kZlibBlockData, 2);
    const unsigned char* out = nullptr;
    unsigned long size = 0;
    fast.Compress(reinterpret_cast<const unsigned char*>("abc"), 3, out, size, Archive::kNoFlush);
  }
  EXPECT_EQ(trace.Events(Common::kEventWarning).size(), 1u);
}

}  // namespace

namespace compression_test {

TEST(Compression, OneCacheServesSeveralThreadsAndEveryStreamInflatesBack) {
  Archive::CompressorCache cache(4);
  Archive::DecompressorCache decompressors;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        static const char kIds[] = {4, 'e', 'l', 'n'};
        const char id = kIds[(t + i) % 4];
        const StreamType type = Archive::ZlibStrategy::GetStreamTypeByChunkId(id);
        const std::string content(static_cast<std::size_t>(1000 + t * 100 + i), static_cast<char>('a' + t));
        std::unique_ptr<Archive::Compressor> c = cache.AllocateCompressor(type);
        const unsigned char* out = nullptr;
        unsigned long size = 0;
        std::string stream;
        c->Compress(reinterpret_cast<const unsigned char*>(content.data()), content.size(), out, size,
                    Archive::kNoFlush);
        stream.append(reinterpret_cast<const char*>(out), size);
        c->Compress(nullptr, 0, out, size, Archive::kFinish);
        stream.append(reinterpret_cast<const char*>(out), size);
        cache.ReleaseCompressor(std::move(c));
        std::unique_ptr<Archive::Decompressor> d = decompressors.AllocateDecompressor(type);
        std::vector<unsigned char> in(stream.begin(), stream.end());
        std::vector<unsigned char> back;
        if (d->DecompressBlock(in, back).IsSuccess() && std::string(back.begin(), back.end()) == content) ++good;
        decompressors.ReleaseDecompressor(std::move(d));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

}  // namespace

namespace compression_test {

// A stream of `content` made by the archive's compressor at `level`, fed in
// pieces of `piece` bytes.
std::string StreamInPieces(StreamType type, CompressionLevel level, const std::string& content, std::size_t piece) {
  Archive::Compressor compressor(type, level);
  const std::string stream = ArchiveTest::StreamOf(compressor, content, piece);
  EXPECT_FALSE(compressor.IsErrorPending());
  return stream;
}

// What zlib itself makes of a stream: its content, or "zlib failed".
std::string ZlibInflate(StreamType type, const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, Archive::ZlibStrategy::GetWindowBitsByType(type)) != Z_OK) return "zlib failed";
  std::string out;
  std::vector<unsigned char> room(65536);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = room.data();
    z.avail_out = static_cast<uInt>(room.size());
    result = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(room.data()), room.size() - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "zlib failed";
}

// Chunks have no length: a stream ends where the inflater says, and the
// next chunk (or a raw chunk's CRC) starts right behind it. The inflater
// reads ahead of what it decodes, so whatever the pieces the input comes in
// and however little room the output has, the bytes taken less those read
// past the end must be the stream's own length. The streams of the default
// level (ISA-L's) and of a zlib level are ordinary ones zlib reads back.
TEST(Compression, TheInflaterFindsTheEndOfEveryStreamWhateverItsPieces) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
  std::string noise(20000, '\0');
  std::uint32_t seed = 12345;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  // The longest is more than one gathered piece, held whole all the same.
  std::string longer;
  for (int i = 0; longer.size() < 300000; ++i) longer += std::to_string(i * 104729LL % 1000003) + (i % 11 ? " " : "\n");
  const std::string contents[] = {std::string(), "x", std::string(5000, 'a'), text, noise, longer};
  const std::string after = "\x78\x9c the next chunk's bytes, or a CRC";
  for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
    for (const CompressionLevel level : {2, 4}) {
      for (const std::string& content : contents) {
        const std::string stream = StreamInPieces(type, level, content, 40000);
        SCOPED_TRACE(::testing::Message() << "type " << type << " level " << level << " content " << content.size()
                                          << " stream " << stream.size());
        EXPECT_TRUE(ZlibInflate(type, stream) == content);
        const std::string in = stream + after;
        for (const std::size_t piece : {1u, 3u, 8u, 9u, 4096u, 1u << 20}) {
          for (const unsigned int room : {7u, 1u << 20}) {
            SCOPED_TRACE(::testing::Message() << "piece " << piece << " room " << room);
            Archive::Decompressor d(type);
            std::string out;
            std::vector<unsigned char> buffer(room);
            std::size_t at = 0;
            int result = Z_OK;
            unsigned long long calls = 0;
            while (result == Z_OK && ++calls < 10000000) {
              const std::size_t n = std::min(piece, in.size() - at);
              unsigned int consumed = 0;
              unsigned int produced = 0;
              result = d.Decompress(reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<unsigned int>(n),
                                    consumed, buffer.data(), room, produced);
              ASSERT_GE(result, 0);
              at += consumed;
              out.append(reinterpret_cast<const char*>(buffer.data()), produced);
            }
            ASSERT_EQ(result, Z_STREAM_END);
            EXPECT_EQ(at - d.Overread(), stream.size());
            EXPECT_TRUE(out == content);
          }
        }
      }
    }
  }
}

}  // namespace

namespace compression_test {


// Past the length a stream may be held, or past its first piece when it
// is to be held no longer, and for streams of other types, the stream goes
// out while it is fed: whatever the path, zlib reads back exactly the
// content, and the inflater ends where the stream ends.
TEST(Compression, StreamsTooLongToBeHeldGoOutWhileTheyAreFed) {
  struct Case {
    std::size_t length;
    bool onePiece;
  };
  for (const Case& c : {Case{(std::size_t{17} << 20) + 12345, false}, Case{(std::size_t{3} << 20) + 12345, true}}) {
    const std::string content = NumberText(c.length, 1);
    for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
      for (const std::size_t piece : {std::size_t{65536}, std::size_t{3} << 20}) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " type " << type << " piece " << piece);
        Archive::Compressor compressor(type, 2);
        if (c.onePiece) compressor.HoldOnePiece();
        std::string stream;
        const unsigned char* bytes = nullptr;
        unsigned long size = 0;
        bool early = false;
        for (std::size_t at = 0; at < content.size(); at += piece) {
          const std::size_t n = std::min(piece, content.size() - at);
          compressor.Compress(reinterpret_cast<const unsigned char*>(content.data() + at),
                              static_cast<unsigned long>(n), bytes, size, Archive::kNoFlush);
          ASSERT_FALSE(compressor.IsErrorPending());
          early = early || size != 0;
          stream.append(reinterpret_cast<const char*>(bytes), size);
        }
        // Output before the end: the stream was not held.
        EXPECT_TRUE(early);
        compressor.Compress(nullptr, 0, bytes, size, Archive::kFinish);
        ASSERT_FALSE(compressor.IsErrorPending());
        stream.append(reinterpret_cast<const char*>(bytes), size);
        EXPECT_TRUE(ZlibInflate(type, stream) == content);
        const std::string in = stream + "after the stream";
        Archive::Decompressor d(type);
        std::vector<unsigned char> room(1 << 20);
        std::size_t at = 0;
        std::string out;
        int result = Z_OK;
        while (result == Z_OK) {
          const std::size_t n = std::min<std::size_t>(4096, in.size() - at);
          unsigned int consumed = 0;
          unsigned int produced = 0;
          result = d.Decompress(reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<unsigned int>(n),
                                consumed, room.data(), static_cast<unsigned int>(room.size()), produced);
          ASSERT_GE(result, 0);
          at += consumed;
          out.append(reinterpret_cast<const char*>(room.data()), produced);
        }
        ASSERT_EQ(result, Z_STREAM_END);
        EXPECT_EQ(at - d.Overread(), stream.size());
        EXPECT_TRUE(out == content);
      }
    }
  }
}

// A stream held whole past its first piece takes a share of an allowance
// that all compressors draw on, and gives it back when it goes back to the
// cache: streams one after another, together far more than the allowance,
// are each made whole and alike. A share kept would leave the later ones
// to ISA-L, whose streams are larger and hand out bytes before their end.
TEST(Compression, StreamsHeldWholeGiveTheirShareBackToTheCache) {
  Archive::CompressorCache cache(2);
  const std::string content = NumberText(std::size_t{3} << 20, 2);
  std::string first;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(::testing::Message() << "stream " << i);
    std::unique_ptr<Archive::Compressor> c = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
    const unsigned char* out = nullptr;
    unsigned long size = 0;
    for (std::size_t at = 0; at < content.size(); at += 65536) {
      c->Compress(reinterpret_cast<const unsigned char*>(content.data() + at), 65536, out, size, Archive::kNoFlush);
      ASSERT_FALSE(c->IsErrorPending());
      ASSERT_EQ(size, 0u);
    }
    c->Compress(nullptr, 0, out, size, Archive::kFinish);
    ASSERT_FALSE(c->IsErrorPending());
    const std::string stream(reinterpret_cast<const char*>(out), size);
    cache.ReleaseCompressor(std::move(c));
    if (i == 0) {
      first = stream;
      EXPECT_TRUE(ZlibInflate(Archive::ZlibStrategy::kRawDeflate, stream) == content);
    } else {
      EXPECT_TRUE(stream == first);
    }
  }
}

}  // namespace

namespace compression_test {

// A wrapped stream ends in the Adler-32 of its content, big-endian.
void ExpectAdlerOf(const std::string& content, const std::string& stream) {
  ASSERT_GE(stream.size(), 6u);
  const auto* tail = reinterpret_cast<const unsigned char*>(stream.data() + stream.size() - 4);
  const std::uint32_t stored =
      std::uint32_t{tail[0]} << 24 | std::uint32_t{tail[1]} << 16 | std::uint32_t{tail[2]} << 8 | tail[3];
  EXPECT_EQ(stored, adler32_z(1, reinterpret_cast<const Bytef*>(content.data()), content.size()));
}

// A stream of `content` through a compressor that stops holding it past
// its first 256 KiB, fed `feed` bytes a call.
std::string StreamInPiecesNow(Archive::Compressor& compressor, const std::string& content, std::size_t feed) {
  compressor.HoldOnePiece();
  return ArchiveTest::StreamOf(compressor, content, feed);
}

// A long stream is cut into pieces made side by side, each primed with the
// end of the one before: joined in their order they are one ordinary
// stream of the chunk's type, which zlib's own inflater reads back whole,
// checking a wrapped stream's Adler-32 against the content, whatever the
// length of the last piece and however the content was fed, also across
// a piece boundary in the middle of a long run of one byte (a match that
// the window reaches into the piece before).
TEST(Compression, LongStreamsMadeInPiecesAreOneStreamZlibReadsBack) {
  const std::size_t piece = Archive::kPieceBytes;
  std::vector<std::pair<std::string, std::string>> contents;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece - 1,
                                   2 * piece, 5 * piece + 777}) {
    contents.emplace_back("text of " + std::to_string(length), NumberText(length, 3));
  }
  contents.emplace_back("a run over a boundary",
                        NumberText(piece - 5000, 4) + std::string(3 * piece, 'r') + NumberText(piece / 2, 5) + std::string(20000, 'q'));
  std::string random(3 * piece + 99, '\0');
  unsigned int seed = 12345;
  for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  contents.emplace_back("random bytes", random);
  for (const auto& [name, content] : contents) {
    for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
      for (const std::size_t feed : {std::size_t{65536}, std::size_t{100003}, content.size() + 1}) {
        SCOPED_TRACE(::testing::Message() << name << " type " << type << " fed " << feed);
        Archive::Compressor compressor(type, 2);
        const std::string stream = StreamInPiecesNow(compressor, content, feed);
        ASSERT_FALSE(compressor.IsErrorPending());
        EXPECT_TRUE(ZlibInflate(type, stream) == content);
        if (type == Archive::ZlibStrategy::kZlibWrapped) ExpectAdlerOf(content, stream);
        // The archive's own inflater takes it as one stream as well.
        std::vector<unsigned char> in(stream.begin(), stream.end());
        Archive::Decompressor d(type);
        std::vector<unsigned char> room(std::max<std::size_t>(content.size(), 1));
        unsigned int consumed = 0;
        unsigned int produced = 0;
        EXPECT_EQ(d.Decompress(in.data(), static_cast<unsigned int>(in.size()), consumed, room.data(),
                               static_cast<unsigned int>(room.size()), produced),
                  Z_STREAM_END);
        EXPECT_TRUE(std::string(room.begin(), room.begin() + produced) == content);
      }
    }
  }
}

// A stream is made at the level its first bytes call for: one longer than
// a piece at libdeflate's level 4 when it begins as an ELF file does (a
// library, a program), at level 1 when it begins as data packed already
// does (gzip, zip, xz, zstd, 7z, bzip2, PNG, JPEG, WOFF), else at level 5;
// a short one at level 6 but for packed data, again at level 1. Held
// whole, the stream is exactly that level's stream of the content; made in
// pieces, it is one stream zlib reads back. A start one byte off a magic
// number is plain.
TEST(Compression, AStreamIsMadeAtTheLevelItsFirstBytesCallFor) {
  const std::string longBody = NumberText(3 * Archive::kPieceBytes + 11, 8);
  const std::string shortBody = NumberText(100000, 9);
  auto deflated = [](const std::string& content, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, content.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, content.data(), content.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
  };
  struct Case {
    std::string start;
    int longLevel;
    int shortLevel;
  };
  const Case cases[] = {
      {std::string("\x7f" "ELF"), 4, 6},
      {std::string("\x7f" "ELG"), 5, 6},
      {std::string("ELF\x7f"), 5, 6},
      {std::string("\x1f\x8b\x08"), 1, 1},
      {std::string("\x1f\x8b\x07"), 5, 6},
      {std::string("PK\x03\x04"), 1, 1},
      {std::string("PK\x03\x05"), 5, 6},
      {std::string("\xfd" "7zXZ", 5) + std::string(1, '\0'), 1, 1},
      {std::string("\x28\xb5\x2f\xfd"), 1, 1},
      {std::string("7z\xbc\xaf\x27\x1c"), 1, 1},
      {std::string("BZh9"), 1, 1},
      {std::string("BZh0"), 5, 6},
      {std::string("\x89PNG\r\n\x1a\n"), 1, 1},
      {std::string("\x89PNG\r\n\x1a\r"), 5, 6},
      {std::string("\xff\xd8\xff"), 1, 1},
      {std::string("wOF2"), 1, 1},
      {std::string("wOFF"), 1, 1},
      {std::string("wOFX"), 5, 6},
  };
  for (const Case& c : cases) {
    for (const bool isLong : {true, false}) {
      const int level = isLong ? c.longLevel : c.shortLevel;
      SCOPED_TRACE(::testing::Message() << "start " << ::testing::PrintToString(c.start) << (isLong ? " long" : " short")
                                        << " level " << level);
      const std::string content = c.start + (isLong ? longBody : shortBody);
      Archive::CompressorCache cache(2);
      std::unique_ptr<Archive::Compressor> compressor = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
      const unsigned char* out = nullptr;
      unsigned long size = 0;
      for (std::size_t at = 0; at < content.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, content.size() - at);
        compressor->Compress(reinterpret_cast<const unsigned char*>(content.data() + at), static_cast<unsigned long>(n),
                             out, size, Archive::kNoFlush);
        ASSERT_FALSE(compressor->IsErrorPending());
      }
      compressor->Compress(nullptr, 0, out, size, Archive::kFinish);
      ASSERT_FALSE(compressor->IsErrorPending());
      const std::string held(reinterpret_cast<const char*>(out), size);
      cache.ReleaseCompressor(std::move(compressor));
      EXPECT_TRUE(held == deflated(content, level));
      if (!isLong) continue;
      for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
        Archive::Compressor pieces(type, 2);
        const std::string stream = StreamInPiecesNow(pieces, content, 100003);
        ASSERT_FALSE(pieces.IsErrorPending());
        EXPECT_TRUE(ZlibInflate(type, stream) == content);
      }
    }
  }
}

// A piece that cannot be made fails its stream with zlib's failure, what
// was made before it notwithstanding; the compressor's next stream, and
// the allowance the pieces under way took, are whole again.
TEST(Compression, APieceThatFailsFailsItsStream) {
  const std::string content = NumberText(6 * Archive::kPieceBytes + 5, 6);
  Archive::CompressorCache cache(2);
  for (const int after : {0, 3}) {
    SCOPED_TRACE(::testing::Message() << "failing after " << after);
    std::unique_ptr<Archive::Compressor> c = cache.AllocateCompressor(Archive::ZlibStrategy::kZlibWrapped);
    Archive::FailPieceForTesting(after);
    (void)StreamInPiecesNow(*c, content, 65536);
    Archive::FailPieceForTesting(-1);
    ASSERT_TRUE(c->IsErrorPending());
    EXPECT_EQ(c->GetError().GetCode(), Archive::kZlibFailed);
    cache.ReleaseCompressor(std::move(c));
  }
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<Archive::Compressor> c = cache.AllocateCompressor(Archive::ZlibStrategy::kRawDeflate);
    const std::string stream = StreamInPiecesNow(*c, content, 65536);
    ASSERT_FALSE(c->IsErrorPending());
    EXPECT_TRUE(ZlibInflate(Archive::ZlibStrategy::kRawDeflate, stream) == content);
    cache.ReleaseCompressor(std::move(c));
  }
}

}  // namespace

namespace compression_test {

// A stream that finds the allowance for held streams taken goes out in
// pieces too, at once: those up to the length it would have been held are
// made otherwise than the pieces after, and all of them are still one
// stream that zlib reads back.
TEST(Compression, AStreamThatFindsNoRoomToBeHeldGoesOutInPieces) {
  const std::string holder = NumberText(std::size_t{16} << 20, 7);
  Archive::Compressor held(Archive::ZlibStrategy::kRawDeflate, 2);
  const unsigned char* out = nullptr;
  unsigned long size = 0;
  held.Compress(reinterpret_cast<const unsigned char*>(holder.data()), static_cast<unsigned long>(holder.size()), out,
                size, Archive::kNoFlush);
  ASSERT_FALSE(held.IsErrorPending());
  ASSERT_EQ(size, 0u);  // held, with the whole allowance
  const std::string content = NumberText(std::size_t{19} << 20, 8);
  for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    Archive::Compressor crowded(type, 2);
    std::string stream;
    bool early = false;
    for (std::size_t at = 0; at < content.size(); at += 65536) {
      crowded.Compress(reinterpret_cast<const unsigned char*>(content.data() + at), 65536, out, size, Archive::kNoFlush);
      ASSERT_FALSE(crowded.IsErrorPending());
      early = early || (size != 0 && at < (std::size_t{2} << 20));
      stream.append(reinterpret_cast<const char*>(out), size);
    }
    crowded.Compress(nullptr, 0, out, size, Archive::kFinish);
    ASSERT_FALSE(crowded.IsErrorPending());
    stream.append(reinterpret_cast<const char*>(out), size);
    EXPECT_TRUE(early);
    EXPECT_TRUE(ZlibInflate(type, stream) == content);
  }
  held.Compress(nullptr, 0, out, size, Archive::kFinish);
  ASSERT_FALSE(held.IsErrorPending());
  EXPECT_TRUE(ZlibInflate(Archive::ZlibStrategy::kRawDeflate, std::string(reinterpret_cast<const char*>(out), size)) == holder);
}

}  // namespace

namespace compression_test {

// A held stream that the output waits for when it ends goes out in pieces
// made side by side instead of in one pass: still one stream of its type
// that zlib reads back with its Adler-32, different bytes from the same
// stream made whole; one of two pieces or less is made whole as before.
TEST(Compression, AHeldStreamTheOutputWaitsForGoesOutInPieces) {
  const std::size_t piece = Archive::kPieceBytes;
  const auto urgent = [](const void* answer) noexcept { return *static_cast<const bool*>(answer); };
  for (const std::size_t length : {2 * piece, 2 * piece + 1, 7 * piece + 3, std::size_t{16} << 20}) {
    const std::string content = NumberText(length, 9);
    for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " type " << type);
      std::string streams[2];
      for (const bool waited : {false, true}) {
        Archive::Compressor compressor(type, 2);
        compressor.SetUrgency(urgent, &waited);
        const unsigned char* out = nullptr;
        unsigned long size = 0;
        for (std::size_t at = 0; at < content.size(); at += 65536) {
          compressor.Compress(reinterpret_cast<const unsigned char*>(content.data() + at),
                              static_cast<unsigned long>(std::min<std::size_t>(65536, content.size() - at)), out,
                              size, Archive::kNoFlush);
          ASSERT_FALSE(compressor.IsErrorPending());
          ASSERT_EQ(size, 0u);  // held
        }
        compressor.Compress(nullptr, 0, out, size, Archive::kFinish);
        ASSERT_FALSE(compressor.IsErrorPending());
        std::string& stream = streams[waited ? 1 : 0];
        stream.assign(reinterpret_cast<const char*>(out), size);
        EXPECT_TRUE(ZlibInflate(type, stream) == content);
        if (type == Archive::ZlibStrategy::kZlibWrapped) ExpectAdlerOf(content, stream);
      }
      EXPECT_EQ(streams[0] == streams[1], length <= 2 * piece);
    }
  }
}

}  // namespace

namespace compression_test {

bool AlwaysUrgent(const void*) noexcept { return true; }

// What the pieces of long streams hold between them follows the process's
// bound, however many pieces a stream may have under way: past it each
// stream takes its own pieces out before it launches another, and goes on
// once its own are out (a bound below one piece, several streams side by
// side, text and bytes that do not compress, the output always urgent).
// The streams come out byte for byte as without the bound, and zlib reads
// them back.
TEST(Compression, PiecesUnderWayHoldNoMoreThanTheProcessBound) {
  const std::size_t piece = Archive::kPieceBytes;
  std::string random(12 * piece + 4321, '\0');
  unsigned int seed = 777;
  for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::vector<std::string> contents = {random, NumberText(12 * piece + 99, 11)};
  const auto streamAll = [&contents](std::size_t streams) {
    std::vector<std::string> out(streams);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < streams; ++i) {
      threads.emplace_back([&out, &contents, i] {
        Archive::Compressor compressor(Archive::ZlibStrategy::kRawDeflate, 2);
        compressor.SetUrgency(&AlwaysUrgent, nullptr);
        compressor.HoldOnePiece();
        out[i] = ArchiveTest::StreamOf(compressor, contents[i % contents.size()], 300007);
        if (compressor.IsErrorPending()) out[i] = "failed";
      });
    }
    for (std::thread& thread : threads) thread.join();
    return out;
  };
  const std::vector<std::string> unbounded = streamAll(contents.size());
  for (std::size_t i = 0; i < unbounded.size(); ++i)
    ASSERT_TRUE(ZlibInflate(Archive::ZlibStrategy::kRawDeflate, unbounded[i]) == contents[i]);
  // A piece under way is charged its input and its output's bound; one
  // stream then holds at most the piece it launches, one done before it
  // and the one it fills.
  const std::size_t perStream = 3 * (piece + piece / 8 + 1024) + piece;
  for (const std::size_t streams : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(::testing::Message() << streams << " streams");
    ASSERT_EQ(Archive::PieceRoomForTesting(), 0u);
    Archive::SetPieceRoomBoundForTesting(1);
    const std::vector<std::string> bounded = streamAll(streams);
    const std::size_t peak = Archive::PieceRoomPeakForTesting();
    Archive::SetPieceRoomBoundForTesting(0);
    for (std::size_t i = 0; i < streams; ++i) EXPECT_TRUE(bounded[i] == unbounded[i % unbounded.size()]) << i;
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, streams * perStream);
    EXPECT_EQ(Archive::PieceRoomForTesting(), 0u);
  }
}

}  // namespace compression_test

namespace compression_test {

// `content` deflated by zlib with the fixed code only (raw or wrapped).
std::string FixedCodeStream(StreamType type, const std::string& content) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, Archive::ZlibStrategy::GetWindowBitsByType(type), 8, Z_FIXED), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(content.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // What the one call wrote (GCC 12 at -O3 reads a size less what is
  // left as a possible underflow and stops the build).
  out.resize(static_cast<std::size_t>(z.total_out));
  deflateEnd(&z);
  return out;
}

struct Inflated {
  int result = Z_OK;
  std::size_t taken = 0;  // of a stream that ended, less what was read past it
  std::string out;
  unsigned int code = 0;
  Common::WString error;
};

// `in` fed in pieces of `piece` bytes into `room` bytes of output.
Inflated InflateFed(StreamType type, const std::string& in, std::size_t piece, unsigned int room) {
  Archive::Decompressor d(type);
  Inflated got;
  std::vector<unsigned char> buffer(room);
  std::size_t at = 0;
  for (int calls = 0; got.result == Z_OK && calls < 1000000; ++calls) {
    const std::size_t n = std::min(piece, in.size() - at);
    unsigned int consumed = 0;
    unsigned int produced = 0;
    got.result = d.Decompress(reinterpret_cast<const unsigned char*>(in.data() + at), static_cast<unsigned int>(n),
                              consumed, buffer.data(), room, produced);
    if (got.result < 0) break;
    at += consumed;
    got.out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (n == 0 && consumed == 0 && produced == 0) break;
  }
  if (got.result == Z_STREAM_END) got.taken = at - d.Overread();
  got.code = d.GetError().GetCode();
  got.error = d.GetError().GetText();
  return got;
}

// Short streams are made of the fixed code; one that lies whole in the
// input and fits the output is inflated in one call. Whatever the pieces
// and the room, sound or damaged, the inflater answers as it does for the
// stream fed a byte at a time: the same content and the same end (the
// next chunk's bytes left alone), or the same failure in the same words.
TEST(Compression, StreamsOfTheFixedCodeInflateAlikeWholeOrInPieces) {
  std::string text;
  for (int i = 0; text.size() < 150000; ++i) text += std::to_string(i * 7919 % 100003) + (i % 13 ? " " : "\n");
  const std::string after = "\x78\x9c the next chunk's bytes, or a CRC";
  for (const StreamType type : {Archive::ZlibStrategy::kRawDeflate, Archive::ZlibStrategy::kZlibWrapped}) {
    for (const std::size_t size : {0u, 1u, 2000u, 150000u}) {
      const std::string content = text.substr(0, size);
      const std::string stream = FixedCodeStream(type, content);
      ASSERT_EQ(((static_cast<unsigned char>(stream[type == Archive::ZlibStrategy::kRawDeflate ? 0 : 2]) >> 1) & 3), 1);
      std::vector<std::string> inputs = {stream + after};
      // Damage: a code in the middle, the wrapped stream's Adler-32, and
      // the stream cut short.
      std::string flipped = stream + after;
      flipped[stream.size() / 2] = static_cast<char>(flipped[stream.size() / 2] ^ 0x5A);
      inputs.push_back(flipped);
      if (type != Archive::ZlibStrategy::kRawDeflate) {
        std::string adler = stream + after;
        adler[stream.size() - 1] = static_cast<char>(adler[stream.size() - 1] ^ 1);
        inputs.push_back(adler);
      }
      inputs.push_back(stream.substr(0, stream.size() - 1));
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Inflated oracle = InflateFed(type, inputs[i], 1, 1u << 20);
        if (i == 0) {
          ASSERT_EQ(oracle.result, Z_STREAM_END);
          ASSERT_EQ(oracle.taken, stream.size());
          ASSERT_TRUE(oracle.out == content);
        }
        for (const std::size_t piece : {std::size_t{5}, std::size_t{4096}, std::size_t{1} << 20}) {
          for (const unsigned int room : {7u, 65536u, 1u << 20}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " size " << size << " input " << i << " piece "
                                              << piece << " room " << room);
            const Inflated got = InflateFed(type, inputs[i], piece, room);
            EXPECT_EQ(got.result, oracle.result);
            EXPECT_EQ(got.taken, oracle.taken);
            // What a failing call inflated is never handed out: before a
            // failure, the output depends on the pieces.
            if (oracle.result == Z_STREAM_END) {
              EXPECT_TRUE(got.out == oracle.out);
            }
            EXPECT_EQ(got.code, oracle.code);
            EXPECT_TRUE(got.error == oracle.error);
          }
        }
      }
    }
  }
}

}  // namespace compression_test
