#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "backup/crypt/engines.h"
#include "backup/crypt/file_crypt.h"
#include "test_util.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace file_crypt_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;

Bytes Blob(unsigned char type, std::size_t keyLength, unsigned seed = 1) {
  Bytes b = CryptTest::Pattern(keyLength, seed);
  b.insert(b.begin(), type);
  return b;
}

Bytes Slice(const std::string& s, std::size_t from, std::size_t n) {
  return Bytes(s.begin() + long(from), s.begin() + long(from + n));
}

// Opens a segment; answers the padding written.
long long Wpad(o_file& f, long long position) {
  backupmedia::write_padding_ioctl r;
  r.code = backupmedia::kIoctlWritePadding;
  r.position = position;
  f.IOCTL(r);
  return r.paddingWritten;
}

unsigned long long Flen(o_file& f, unsigned long long initial = 0) {
  finish_length_ioctl r;
  r.code = kIoctlFinishLength;
  r.padding = initial;
  f.IOCTL(r);
  return r.padding;
}

unsigned long Put(o_file& f, const Bytes& data) {
  unsigned long w = 0;
  f.Write(data.data(), static_cast<unsigned long>(data.size()), w);
  return w;
}

struct Stream {
  Testing::MemoryFile inner;
  o_file* file = &inner;
  explicit Stream(const Bytes& blob, std::string prefix = "") : inner(std::move(prefix)) {
    inner.Seek(static_cast<long long>(inner.Data().size()));
    EXPECT_TRUE(Crypto::WrapForEncryption(file, blob).IsSuccess());
    EXPECT_NE(file, &inner);
  }
  ~Stream() {
    if (file != &inner) delete file;
  }
};

std::string OpensslDecrypt(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                           const std::string& env = "") {
  Testing::TempDir dir;
  CryptTest::WriteFile(dir.Join("in"), data);
  if (Testing::RunShell(env + " openssl enc -d -" + cipher + " -nopad -K " + Hex(key) + " -iv " + Hex(iv) + " -in " +
                        dir.Join("in") + " -out " + dir.Join("out") + " 2>/dev/null") != 0)
    return "failed";
  return Hex(CryptTest::ReadFile(dir.Join("out")));
}

TEST(FileEncryptor, AesSegmentLayoutDecryptsWithOpenssl) {
  const Bytes blob = Blob(1, 32);
  Stream s(blob, std::string(100, 'p'));
  EXPECT_EQ(Wpad(*s.file, 100), 28);
  const Bytes plain = CryptTest::Pattern(1000, 9);
  EXPECT_EQ(Put(*s.file, Bytes(plain.begin(), plain.begin() + 3)), 3u);
  EXPECT_EQ(Put(*s.file, Bytes(plain.begin() + 3, plain.end())), 997u);
  EXPECT_EQ(Flen(*s.file), 8u);  // 1000 = 62 * 16 + 8
  ASSERT_TRUE(s.file->GetError().IsSuccess());
  const std::string& out = s.inner.Data();
  ASSERT_EQ(out.size(), 128u + 1008);
  EXPECT_EQ(out.substr(0, 100), std::string(100, 'p'));
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  Bytes expected = plain;
  expected.resize(1008, 0);
  EXPECT_EQ(OpensslDecrypt("aes-256-cbc", Bytes(blob.begin() + 1, blob.end()), Slice(out, 112, 16),
                           Slice(out, 128, 1008)),
            Hex(expected));
}

TEST(FileEncryptor, GostSegmentLayout) {
  const Bytes blob = Blob(3, 32);
  Stream s(blob, std::string(100, 'p'));
  EXPECT_EQ(Wpad(*s.file, 100), 12);
  const Bytes plain = CryptTest::Pattern(77, 4);
  EXPECT_EQ(Put(*s.file, plain), 77u);
  EXPECT_EQ(Flen(*s.file), 3u);
  ASSERT_TRUE(s.file->GetError().IsSuccess());
  const std::string& out = s.inner.Data();
  ASSERT_EQ(out.size(), 112u + 80);
  Bytes expected = plain;
  expected.resize(80, 0);
  // Our engine, and the gost engine where it is installed.
  Crypto::Gost::Context ctx;
  Crypto::CryptEngineGOST::SetDecryptKey(blob.data() + 1, 256, &ctx);
  Bytes iv = Slice(out, 104, 8), data = Slice(out, 112, 80);
  Crypto::CryptEngineGOST::CBCDecrypt(data.data(), data.data(), data.size(), &ctx, iv.data());
  EXPECT_EQ(Hex(data), Hex(expected));
  Testing::TempDir dir;
  const std::string conf = dir.Join("gost.cnf");
  CryptTest::WriteFile(conf, CryptTest::Bytes("openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\n"
                                              "default_algorithms = ALL\n"
                                              "CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet\n"));
  const std::string r = OpensslDecrypt("gost89-cbc", Bytes(blob.begin() + 1, blob.end()), Slice(out, 104, 8),
                                       Slice(out, 112, 80), "OPENSSL_CONF=" + conf);
  if (r != "failed") {
    EXPECT_EQ(r, Hex(expected));
  }
}

TEST(FileEncryptor, SegmentStatesAndMisuse) {
  Stream s(Blob(1, 16));
  Bytes five(5, 'x');
  EXPECT_EQ(Put(*s.file, five), 0u);
  EXPECT_EQ(s.file->GetError().GetCode(), 0x4001Fu);
  EXPECT_EQ(Flen(*s.file, 77), 77u);  // nothing open: untouched
  EXPECT_EQ(Wpad(*s.file, 0), 16);
  EXPECT_EQ(Wpad(*s.file, 16), 0);  // at its own end: no change
  EXPECT_EQ(Put(*s.file, five), 5u);
  // Opening elsewhere would drop the five staged bytes: refused.
  Wpad(*s.file, 500);
  EXPECT_EQ(s.file->GetError().GetCode(), 0x4001Fu);
  s.file->Flush();
  EXPECT_EQ(s.file->GetError().GetCode(), 0x4001Fu);
  EXPECT_EQ(Flen(*s.file), 11u);
  EXPECT_EQ(s.inner.Data().size(), 32u);
  EXPECT_EQ(Put(*s.file, five), 0u);
  EXPECT_EQ(s.file->GetError().GetCode(), 0x4001Fu);
  // FLEN right after WPAD: the header block alone.
  EXPECT_EQ(Wpad(*s.file, 32), 16);
  EXPECT_EQ(Flen(*s.file, 5), 0u);
  EXPECT_EQ(s.inner.Data().size(), 48u);
  s.file->Flush();
  EXPECT_TRUE(s.file->GetError().IsSuccess());
  ioctl_argument async{kIoctlAsyncWrite};
  s.file->IOCTL(async);
  EXPECT_EQ(s.file->GetError().GetCode(), 0x4000Eu);
}

TEST(FileEncryptor, BufferSizes) {
  const struct {
    unsigned char type;
    unsigned int size;
    bool ok;
  } cases[] = {{1, 40, true}, {1, 31, false}, {1, 32, true}, {3, 16, true}, {3, 15, false}};
  for (const auto& c : cases) {
    Stream s(Blob(c.type, 32));
    crypt_buffer_ioctl r;
    r.code = kIoctlCryptBuffer;
    r.size = c.size;
    s.file->IOCTL(r);
    EXPECT_EQ(s.file->GetError().IsSuccess(), c.ok) << c.size;
  }
}

TEST(FileEncryptor, WrappingRules) {
  o_file* none = nullptr;
  EXPECT_EQ(Crypto::WrapForEncryption(none, Blob(1, 16)).GetCode(), 0x40007u);
  Testing::MemoryFile inner;
  o_file* f = &inner;
  EXPECT_TRUE(Crypto::WrapForEncryption(f, Bytes{0, 'p', 'w'}).IsSuccess());
  EXPECT_EQ(f, &inner);
  EXPECT_TRUE(Crypto::WrapForEncryption(f, Bytes{2, 'p', 0}).IsSuccess());
  EXPECT_EQ(f, &inner);
  EXPECT_EQ(Crypto::WrapForEncryption(f, Blob(1, 20)).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::WrapForEncryption(f, Blob(5, 32)).GetCode(), 0x4000Du);
  EXPECT_EQ(f, &inner);
}

TEST(FileEncryptor, SameDataTwiceGivesDifferentCiphertext) {
  Stream s(Blob(1, 24));
  const Bytes data(64, 'z');
  Wpad(*s.file, 0);
  Put(*s.file, data);
  Flen(*s.file);
  Wpad(*s.file, 80);
  Put(*s.file, data);
  Flen(*s.file);
  ASSERT_EQ(s.inner.Data().size(), 160u);
  EXPECT_NE(s.inner.Data().substr(0, 80), s.inner.Data().substr(80, 80));
}

TEST(FileEncryptor, InnerFailureBreaksTheSegmentUntilTheNextOpen) {
  Testing::FailingWriteFile inner(1);
  o_file* f = &inner;
  ASSERT_TRUE(Crypto::WrapForEncryption(f, Blob(1, 16)).IsSuccess());
  std::unique_ptr<o_file> owner(f);
  Wpad(*f, 0);
  const Bytes big(1000, 'b');
  EXPECT_LT(Put(*f, big), 1000u);
  EXPECT_EQ(f->GetError().GetCode(), 0x40003u);
  EXPECT_EQ(Put(*f, big), 0u);
  EXPECT_EQ(f->GetError().GetCode(), 0x4001Fu);
  Flen(*f);
  EXPECT_EQ(f->GetError().GetCode(), 0x4001Fu);
  // A new segment works again.
  EXPECT_EQ(Wpad(*f, inner.Position()), 16);
  EXPECT_EQ(Put(*f, big), 1000u);
  EXPECT_EQ(Flen(*f), 8u);
  EXPECT_TRUE(f->GetError().IsSuccess());

  // A full medium (short write) is a full disk, and breaks the segment too.
  Testing::MemoryFile small;
  small.SetCapacity(40);
  o_file* g = &small;
  ASSERT_TRUE(Crypto::WrapForEncryption(g, Blob(3, 32)).IsSuccess());
  std::unique_ptr<o_file> owner2(g);
  Wpad(*g, 0);
  Put(*g, big);
  EXPECT_EQ(g->GetError().GetCode(), 0x40004u);
  Flen(*g);
  EXPECT_EQ(g->GetError().GetCode(), 0x4001Fu);
}

// ---- the reader ----

// A memory file that answers "GVBN" and "STNF" like a volume reader would,
// and counts reads.
class VolumeLike : public Testing::MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  unsigned long long boundsStart = 0, boundsLength = 0;
  long long nextFile = -1;
  int reads = 0;
  void Read(void* b, unsigned long n, unsigned long& done) override {
    ++reads;
    MemoryFile::Read(b, n, done);
  }
  void IOCTL(ioctl_argument& r) override {
    if (r.code == backupmedia::kIoctlVolumeBounds) {
      auto& v = static_cast<backupmedia::volume_ioctl&>(r);
      v.first = boundsStart;
      v.second = boundsLength;
      return;
    }
    if (r.code == kIoctlStartNextFile && nextFile >= 0) {
      Seek(nextFile);
      return;
    }
    MemoryFile::IOCTL(r);
  }
};

// Writes segments of the given sizes with plain gaps between them.
struct Written {
  std::string stream;
  Bytes plain;                                  // plaintext per stream position (0 elsewhere)
  std::vector<std::pair<long long, long long>> data;  // [start, end) of each segment's data
  std::vector<long long> segmentStarts;
};

Written WriteSegments(const Bytes& blob, const std::vector<std::size_t>& sizes, std::size_t gap) {
  Written w;
  Testing::MemoryFile inner;
  o_file* f = &inner;
  EXPECT_TRUE(Crypto::WrapForEncryption(f, blob).IsSuccess());
  std::unique_ptr<o_file> owner(f);
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    const long long at = inner.Position();
    w.segmentStarts.push_back(at);
    const long long pad = Wpad(*f, at);
    const Bytes data = CryptTest::Pattern(size, ++seed);
    for (std::size_t i = 0; i < data.size(); i += 333) {
      Bytes piece(data.begin() + long(i), data.begin() + long(std::min(data.size(), i + 333)));
      Put(*f, piece);
    }
    const long long start = at + pad;
    w.data.emplace_back(start, start + long(size));
    Flen(*f);
    if (w.plain.size() < std::size_t(start)) w.plain.resize(start, 0);
    w.plain.resize(start, 0);
    w.plain.insert(w.plain.end(), data.begin(), data.end());
    // Plain bytes between segments, written past the writer.
    unsigned long done = 0;
    const std::string plainGap(gap, 'g');
    inner.Write(plainGap.data(), static_cast<unsigned long>(plainGap.size()), done);
  }
  EXPECT_TRUE(f->GetError().IsSuccess());
  w.stream = inner.Data();
  return w;
}

void CheckEveryOffset(const Bytes& blob) {
  const Written w = WriteSegments(blob, {700, 1, 2000}, 7);
  VolumeLike inner(w.stream);
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  for (const auto& [start, end] : w.data) {
    for (long long from = start; from < end; from += 5) {
      for (long long len : {1LL, 7LL, 16LL, 33LL, 400LL}) {
        const long long n = std::min(len, end - from);
        Bytes got(n);
        ASSERT_GE(r->Seek(from), 0);
        unsigned long done = 0;
        r->Read(got.data(), static_cast<unsigned long>(n), done);
        ASSERT_EQ(done, static_cast<unsigned long>(n));
        ASSERT_EQ(Hex(got), Hex(Bytes(w.plain.begin() + from, w.plain.begin() + from + n))) << from << " " << n;
        EXPECT_EQ(r->SeekRel(0), from + n);
      }
    }
  }
  EXPECT_TRUE(r->GetError().IsSuccess());
}

TEST(FileDecryptor, RandomReadsOfThreeSegmentsEqualThePlaintext) {
  CheckEveryOffset(Blob(1, 16));
  CheckEveryOffset(Blob(1, 24));
  CheckEveryOffset(Blob(3, 32));
}

TEST(FileDecryptor, SmallReadsWithinABlockAreServedFromTheCache) {
  const Bytes blob = Blob(1, 32);
  const Written w = WriteSegments(blob, {200}, 0);
  VolumeLike inner(w.stream);
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  unsigned char c = 0;
  unsigned long done = 0;
  r->Seek(40);
  r->Read(&c, 1, done);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(c, w.plain[40]);
  EXPECT_EQ(inner.reads, 2);  // the block at 16 and the block at 32
  r->Read(&c, 1, done);
  EXPECT_EQ(c, w.plain[41]);
  EXPECT_EQ(inner.reads, 2);
  // Positions before the first block have no block before them.
  r->Seek(3);
  r->Read(&c, 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(r->GetError().GetCode(), 0x4000Eu);
}

TEST(FileDecryptor, BoundsAndReadsIntoASegment) {
  const Bytes blob = Blob(1, 16);
  // A plain prefix of 100 bytes, then a segment: alignment 12, header at 112, data from 128.
  Testing::MemoryFile out(std::string(100, 'p'));
  out.Seek(100);
  o_file* f = &out;
  ASSERT_TRUE(Crypto::WrapForEncryption(f, blob).IsSuccess());
  std::unique_ptr<o_file> owner(f);
  EXPECT_EQ(Wpad(*f, 100), 28);
  const Bytes data = CryptTest::Pattern(64, 3);
  Put(*f, data);
  Flen(*f);

  VolumeLike inner(out.Data());
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> owner2(r);
  backupmedia::volume_ioctl b;
  b.code = backupmedia::kIoctlVolumeBounds;
  inner.boundsStart = 100;
  inner.boundsLength = 27;  // too short for a data block: left as it is
  r->IOCTL(b);
  EXPECT_EQ(b.first, 100u);
  EXPECT_EQ(b.second, 27u);
  inner.boundsLength = 92;  // the whole segment
  r->Seek(100);
  r->IOCTL(b);
  EXPECT_EQ(b.first, 96u);  // the header region, from the block boundary
  EXPECT_EQ(b.second, 32u);
  r->Seek(130);
  r->IOCTL(b);
  EXPECT_EQ(b.first, 128u);
  EXPECT_EQ(b.second, 64u);
  // A read from the alignment bytes into the data: correct from the data start on.
  r->Seek(104);
  Bytes got(60);
  unsigned long done = 0;
  r->Read(got.data(), 60, done);
  ASSERT_EQ(done, 60u);
  EXPECT_EQ(Hex(Bytes(got.begin() + 24, got.end())), Hex(Bytes(data.begin(), data.begin() + 36)));
  EXPECT_EQ(r->SeekRel(0), 164);
  EXPECT_TRUE(r->GetError().IsSuccess());
}

// Bounds come from the volume's records: a range at the very end of the
// offset space is left as it is, its sums never wrap.
TEST(FileDecryptor, BoundsAtTheEndOfTheOffsetSpaceAreLeftAsTheyAre) {
  VolumeLike inner(std::string(64, 'x'));
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, Blob(1, 16)).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  const unsigned long long top = 0x7FFFFFFFFFFFFFFFull;
  const struct {
    unsigned long long start, length;
  } cases[] = {{top - 10, 5}, {top - 100, 95}, {16, top - 20}, {0, top}};
  for (const auto& c : cases) {
    backupmedia::volume_ioctl b;
    b.code = backupmedia::kIoctlVolumeBounds;
    inner.boundsStart = c.start;
    inner.boundsLength = c.length;
    r->IOCTL(b);
    EXPECT_EQ(b.first, c.start);
    EXPECT_EQ(b.second, c.length);
  }
  EXPECT_TRUE(r->GetError().IsSuccess());
}

TEST(FileDecryptor, NextFileMovesToTheFirstDataByte) {
  const Bytes blob = Blob(3, 32);
  const Written w = WriteSegments(blob, {50, 90}, 5);
  VolumeLike inner(w.stream);
  inner.nextFile = w.segmentStarts[1];
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  ioctl_argument next{kIoctlStartNextFile};
  r->IOCTL(next);
  ASSERT_TRUE(r->GetError().IsSuccess());
  EXPECT_EQ(r->SeekRel(0), w.data[1].first);
  unsigned char c = 0;
  unsigned long done = 0;
  r->Read(&c, 1, done);
  EXPECT_EQ(c, w.plain[w.data[1].first]);
}

// ---- block access ----

TEST(BlockAccess, BlockSizesAndPositions) {
  for (unsigned char type : {1, 3}) {
    Testing::MemoryFile inner;
    rio_file* f = &inner;
    ASSERT_TRUE(Crypto::WrapForBlockAccess(f, Blob(type, 32)).IsSuccess());
    std::unique_ptr<rio_file> owner(f);
    Bytes buf(4096);
    unsigned long n = 0;
    f->Write(buf.data(), 4096, n);
    EXPECT_EQ(f->GetError().GetCode(), 0x4000Eu);
    EXPECT_TRUE(Crypto::SetEncryptionBlockSize(f, 4096).IsSuccess());
    EXPECT_EQ(Crypto::SetEncryptionBlockSize(f, 4100).GetCode(), 0x4000Eu);
    EXPECT_EQ(Crypto::SetEncryptionBlockSize(f, 24).IsSuccess(), type == 3);
  }
}

TEST(BlockAccess, BlocksChainFromTheirPosition) {
  const Bytes blob = Blob(1, 16);
  Testing::MemoryFile inner;
  rio_file* f = &inner;
  ASSERT_TRUE(Crypto::WrapForBlockAccess(f, blob).IsSuccess());
  std::unique_ptr<rio_file> owner(f);
  ASSERT_TRUE(Crypto::SetEncryptionBlockSize(f, 4096).IsSuccess());
  const Bytes plain = CryptTest::Pattern(3 * 4096, 8);
  unsigned long n = 0;
  f->Write(plain.data(), 3 * 4096, n);
  ASSERT_EQ(n, 3u * 4096);
  ASSERT_EQ(inner.Data().size(), 3u * 4096);
  // Block at 4096 under openssl with the chaining value made from 4096.
  ASSERT_EQ(Testing::MissingPrograms({"openssl"}), "");
  {
    Bytes iv(16, 0);
    iv[1] = 0x10;
    EXPECT_EQ(OpensslDecrypt("aes-128-cbc", Bytes(blob.begin() + 1, blob.end()), iv, Slice(inner.Data(), 4096, 4096)),
              Hex(Bytes(plain.begin() + 4096, plain.begin() + 8192)));
  }
  // Two blocks at once equal two single reads.
  Bytes two(8192), one(4096);
  f->Seek(4096);
  f->Read(two.data(), 8192, n);
  ASSERT_EQ(n, 8192u);
  EXPECT_EQ(Hex(two), Hex(Bytes(plain.begin() + 4096, plain.end())));
  f->Seek(8192);
  f->Read(one.data(), 4096, n);
  EXPECT_EQ(Hex(one), Hex(Bytes(plain.begin() + 8192, plain.end())));
  // Unaligned position: refused, position kept.
  f->Seek(100);
  f->Read(one.data(), 4096, n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f->GetError().GetCode(), 0x4000Eu);
  EXPECT_EQ(f->SeekRel(0), 100);
  // A short inner read counts whole blocks only.
  Testing::MemoryFile shortInner(inner.Data().substr(0, 4096 + 5000));
  ri_file* g = &shortInner;
  ASSERT_TRUE(Crypto::WrapForBlockAccess(g, blob).IsSuccess());
  std::unique_ptr<ri_file> owner2(g);
  ASSERT_TRUE(Crypto::SetEncryptionBlockSize(g, 4096).IsSuccess());
  g->Seek(4096);
  g->Read(two.data(), 8192, n);
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(g->SeekRel(0), 8192);
  EXPECT_EQ(Hex(Bytes(two.begin(), two.begin() + 4096)), Hex(Bytes(plain.begin() + 4096, plain.begin() + 8192)));
  // The read-only form refuses writes.
  g->Seek(0);
  unsigned long w = 0;
  auto* rw = dynamic_cast<o_file*>(g);
  ASSERT_NE(rw, nullptr);
  rw->Write(plain.data(), 4096, w);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(g->GetError().GetCode(), 0x4000Eu);
}

}  // namespace

namespace file_crypt_test {

// Logs the data types announced and the writes that follow them.
class TypeLog : public Testing::MemoryFile {
 public:
  std::vector<std::pair<int, long long>> events;  // (type or -1 for a write, bytes)
  bool answerTypes = false;
  void Write(const void* d, unsigned long n, unsigned long& done) override {
    events.emplace_back(-1, static_cast<long long>(n));
    MemoryFile::Write(d, n, done);
  }
  void IOCTL(ioctl_argument& r) override {
    if (r.code == kIoctlHeaderCache && answerTypes) {
      events.emplace_back(static_cast<header_cache_ioctl&>(r).type, 0);
      return;
    }
    MemoryFile::IOCTL(r);
  }
};

void SendType(o_file& f, int type) {
  header_cache_ioctl r;
  r.code = kIoctlHeaderCache;
  r.type = type;
  f.IOCTL(r);
}

TEST(FileEncryptor, DataTypesReachTheLayerBelowBeforeTheirBlocks) {
  TypeLog inner;
  o_file* f = &inner;
  ASSERT_TRUE(Crypto::WrapForEncryption(f, Blob(1, 16)).IsSuccess());
  std::unique_ptr<o_file> owner(f);
  // No segment open: passed on; an inner file that does not know the request answers 0x4000E.
  SendType(*f, 3);
  EXPECT_EQ(f->GetError().GetCode(), 0x4000Eu);
  inner.answerTypes = true;
  SendType(*f, 3);
  EXPECT_TRUE(f->GetError().IsSuccess());
  ASSERT_EQ(inner.events.size(), 1u);
  Wpad(*f, 0);
  SendType(*f, 5);
  Put(*f, Bytes(40, 'a'));
  SendType(*f, 7);
  Put(*f, Bytes(200, 'b'));
  Flen(*f);
  ASSERT_TRUE(f->GetError().IsSuccess());
  // Every write is announced: 5 before the first, 7 before the last, and
  // nothing but the producer's types.
  int last = -2;
  bool sawFive = false;
  long long written = 0;
  for (const auto& [type, bytes] : inner.events) {
    if (type >= 0) {
      EXPECT_TRUE(type == 3 || type == 5 || type == 7) << type;
      last = type;
      continue;
    }
    if (written == 0) {
      EXPECT_EQ(last, 5);
      sawFive = true;
    }
    written += bytes;
  }
  EXPECT_TRUE(sawFive);
  EXPECT_EQ(last, 7);
  EXPECT_EQ(written, 16 + 240);
}

TEST(FileDecryptor, ABlockAlignedReadGoesStraightIntoTheCallersBuffer) {
  const Bytes blob = Blob(1, 32);
  const Written w = WriteSegments(blob, {300}, 0);
  VolumeLike inner(w.stream);
  ri_file* r = &inner;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  Bytes got(100);
  unsigned long done = 0;
  r->Seek(32);
  r->Read(got.data(), 100, done);
  ASSERT_EQ(done, 100u);
  EXPECT_EQ(Hex(got), Hex(Bytes(w.plain.begin() + 32, w.plain.begin() + 132)));
  EXPECT_EQ(inner.reads, 3);  // the block before, 96 bytes at once, one block for the last 4
  // A segment range whose data part is empty is kept; its header region is answered.
  backupmedia::volume_ioctl b;
  b.code = backupmedia::kIoctlVolumeBounds;
  inner.boundsStart = 100;
  inner.boundsLength = 40;
  r->Seek(110);
  r->IOCTL(b);
  EXPECT_EQ(b.first, 96u);
  EXPECT_EQ(b.second, 32u);
  // A failing inner request is taken over.
  ioctl_argument other{IoctlCode("XXXX")};
  r->IOCTL(other);
  EXPECT_EQ(r->GetError().GetCode(), 0x4000Eu);
}

TEST(FileDecryptor, WrappingRules) {
  ri_file* none = nullptr;
  EXPECT_EQ(Crypto::WrapForDecryption(none, Blob(1, 16)).GetCode(), 0x40007u);
  Testing::MemoryFile inner("plain");
  ri_file* f = &inner;
  EXPECT_TRUE(Crypto::WrapForDecryption(f, Bytes{0, 'p'}).IsSuccess());
  EXPECT_EQ(f, &inner);
  EXPECT_EQ(Crypto::WrapForDecryption(f, Blob(3, 16)).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::WrapForBlockAccess(f, Bytes{}).GetCode(), 0x4000Du);
  EXPECT_EQ(Crypto::SetEncryptionBlockSize(nullptr, 16).GetCode(), 0x40007u);
  // A wrong key is not detected: the bytes differ.
  const Bytes blob = Blob(1, 16);
  const Written w = WriteSegments(blob, {64}, 0);
  VolumeLike enc(w.stream);
  ri_file* r = &enc;
  ASSERT_TRUE(Crypto::WrapForDecryption(r, Blob(1, 16, 99)).IsSuccess());
  std::unique_ptr<ri_file> owner(r);
  Bytes got(64);
  unsigned long done = 0;
  r->Seek(16);
  r->Read(got.data(), 64, done);
  EXPECT_EQ(done, 64u);
  EXPECT_NE(Hex(got), Hex(Bytes(w.plain.begin() + 16, w.plain.begin() + 80)));
}

}  // namespace
