#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/zip/zip_file.h"
#include "testing/narrow_text.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace zip_file_test {

using Bytes = std::vector<unsigned char>;

Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }

using Testing::Narrow;

using Testing::Quote;

using Testing::Capture;

Bytes Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned int Get32(const Bytes& b, std::size_t at) {
  return Common::LoadLE32(&b.at(at + 3) - 3);
}
void Put16(Bytes& b, std::size_t at, unsigned int v) {
  Common::StoreLE16(&b.at(at + 1) - 1, static_cast<std::uint16_t>(v));
}
void Put32(Bytes& b, std::size_t at, unsigned int v) { Common::StoreLE32(&b.at(at + 3) - 3, v); }

// Offsets of every record with `signature`.
std::vector<std::size_t> Find(const Bytes& b, unsigned int signature) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (Get32(b, i) == signature) out.push_back(i);
  return out;
}
constexpr unsigned int kLocal = 0x04034b50;
constexpr unsigned int kCentral = 0x02014b50;
constexpr unsigned int kEnd = 0x06054b50;

// Replaces every occurrence of `from` by `to` (same length).
void Patch(Bytes& b, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  for (std::size_t i = 0; i + from.size() <= b.size(); ++i)
    if (std::memcmp(b.data() + i, from.data(), from.size()) == 0)
      std::memcpy(b.data() + i, to.data(), to.size());
}

// Reads the whole member in pieces of `piece` bytes; the error of the read
// that ended it is left in `error`.
std::string ReadAll(i_file* file, unsigned long piece, Common::Error& error) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    unsigned long done = 0;
    file->Read(buffer.data(), piece, done);
    out.append(buffer.data(), done);
    if (file->IsErrorPending()) {
      error = file->GetError();
      return out;
    }
    if (done == 0) {
      error = Common::Error();
      return out;
    }
  }
}

class ZipFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp = new Testing::TempDir();
    const std::string recipe =
        "cd " + Quote(s_temp->Path()) +
        " && mkdir -p src/dir/sub && cd src"
        " && seq 1 40000 > dir/text.txt"                     // compressible, several input buffers
        " && head -c 150000 /dev/urandom > dir/sub/random"  // incompressible
        " && : > empty && printf 'x' > one"
        " && mkdir emptydir"
        " && zip -q -r -0 ../stored.zip . && zip -q -r ../deflated.zip ."
        " && echo 'an archive comment' | zip -q -r -z ../commented.zip ."
        " && cd .. && printf '#!/bin/sh\\necho stub program\\nexit 0\\n' > stub"
        " && cp deflated.zip plain_sfx_part.zip && cat stub deflated.zip > sfx_raw.zip"
        " && cat stub deflated.zip > sfx.zip && zip -q -A sfx.zip"
        " && seq 1 3000 | zip -q - - > streamed.zip"
        " && zip -q -Z bzip2 bzip2.zip src/dir/text.txt"
        " && mkdir small && cd small && seq 1 300 > a && printf 'bb' > b && zip -q ../small.zip a b";
    ASSERT_EQ(Testing::RunShell(recipe), 0);
  }
  static void TearDownTestSuite() {
    delete s_temp;
    s_temp = nullptr;
  }
  static std::string Path(const std::string& name) { return s_temp->Join(name); }
  static Testing::TempDir* s_temp;
};
Testing::TempDir* ZipFixture::s_temp = nullptr;

struct Opened {
  explicit Opened(Bytes data) : bytes(std::move(data)), file(bytes.data(), static_cast<long long>(bytes.size())), zip(&file) {}
  Bytes bytes;
  buf_ifile<unsigned char> file;
  zip_file zip;
};

std::vector<std::string> Names(zip_file& zip) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(zip.GetIterator());
  if (!it) return out;
  for (; !it->IsErrorPending(); it->Next()) out.push_back(Narrow(it->FileName()));
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  return out;
}

TEST_F(ZipFixture, MembersReadBackAsUnzipGivesThem) {
  for (const char* archive : {"stored.zip", "deflated.zip", "commented.zip", "sfx.zip", "sfx_raw.zip"}) {
    SCOPED_TRACE(archive);
    Opened o(Load(Path(archive)));
    ASSERT_FALSE(o.zip.IsErrorPending()) << o.zip.PeekError().GetCode();
    std::vector<std::string> names = Names(o.zip);
    std::string expected = Capture("unzip -Z1 " + Quote(Path(archive)) + " 2>/dev/null");
    std::string listed;
    for (const std::string& n : names) listed += n + "\n";
    EXPECT_EQ(listed, expected);
    ASSERT_FALSE(names.empty());
    unsigned long piece = 1;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      std::unique_ptr<si_file> member(o.zip.OpenI(W(name).c_str(), true));
      ASSERT_TRUE(member) << o.zip.PeekError().GetCode();
      const std::string want = Capture("unzip -p " + Quote(Path(archive)) + " " + Quote(name) + " 2>/dev/null");
      EXPECT_EQ(member->Size(), static_cast<long long>(want.size()));
      Common::Error error;
      piece = piece * 7 % 70001 + 1;  // pieces of many sizes
      EXPECT_EQ(ReadAll(member.get(), piece, error), want);
      EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
      unsigned long done = 1;
      char byte;
      member->Read(&byte, 1, done);  // after the end: nothing, and still no error
      EXPECT_EQ(done, 0u);
      EXPECT_FALSE(member->IsErrorPending());
    }
  }
}

TEST_F(ZipFixture, SelfExtractingArchivesReportTheirStub) {
  const long long stub = static_cast<long long>(Load(Path("stub")).size());
  Opened raw(Load(Path("sfx_raw.zip")));
  EXPECT_EQ(raw.zip.GetZipFileOffset(), static_cast<unsigned long long>(stub));
  // Once the offsets have been adjusted, they count from the file's start.
  Opened adjusted(Load(Path("sfx.zip")));
  EXPECT_EQ(adjusted.zip.GetZipFileOffset(), 0u);
  Opened plain(Load(Path("deflated.zip")));
  EXPECT_EQ(plain.zip.GetZipFileOffset(), 0u);
}

TEST_F(ZipFixture, Zip64RecordsAreUnsupported) {
  // Streamed input makes zip write ZIP64 end records.
  Opened o(Load(Path("streamed.zip")));
  EXPECT_EQ(o.zip.PeekError().GetCode(), File::kUnsupported);
  EXPECT_EQ(o.zip.OpenI(W("-").c_str(), true), nullptr);
}

TEST_F(ZipFixture, OtherMethodsAreUnsupported) {
  Opened o(Load(Path("bzip2.zip")));
  ASSERT_FALSE(o.zip.IsErrorPending());
  std::unique_ptr<si_file> member(o.zip.OpenI(W("src/dir/text.txt").c_str(), true));
  ASSERT_TRUE(member);
  EXPECT_EQ(member->PeekError().GetCode(), File::kUnsupported);
  char buffer[16];
  unsigned long done = 9;
  member->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(member->GetError().GetCode(), File::kUnsupported);
}

TEST_F(ZipFixture, AFlippedDataByteIsReportedByTheReadOfTheLastByte) {
  for (const char* archive : {"stored.zip", "deflated.zip"}) {
    SCOPED_TRACE(archive);
    Bytes bytes = Load(Path(archive));
    // The first byte of the data of "one" (stored in both: one byte).
    Opened probe(bytes);
    std::unique_ptr<si_file> intact(probe.zip.OpenI(W("one").c_str(), true));
    ASSERT_TRUE(intact);
    std::size_t at = 0;
    for (std::size_t local : Find(bytes, kLocal))
      if (bytes[local + 26] == 3 && std::memcmp(&bytes[local + 30], "one", 3) == 0)
        at = local + 30 + 3 + Common::LoadLE16(&bytes[local + 28]);
    ASSERT_NE(at, 0u);
    ASSERT_EQ(bytes[at], 'x');
    bytes[at] ^= 0x01;
    Opened o(bytes);
    std::unique_ptr<si_file> member(o.zip.OpenI(W("one").c_str(), true));
    ASSERT_TRUE(member);
    char c = 0;
    member->Read(&c, 1);  // exactly the size: the damage is seen right here
    EXPECT_EQ(member->GetError().GetCode(), File::kCorrupted);
  }
  // A flip inside deflated data: inflate or the CRC catches it.
  Bytes bytes = Load(Path("deflated.zip"));
  std::size_t text = 0;
  for (std::size_t local : Find(bytes, kLocal))
    if (std::memcmp(&bytes[local + 30], "dir/text.txt", 12) == 0) text = local;
  ASSERT_NE(text, 0u);
  const std::size_t data = text + 30 + 12 + Common::LoadLE16(&bytes[text + 28]);
  for (std::size_t offset : {std::size_t(0), std::size_t(1000), std::size_t(20000)}) {
    Bytes damaged = bytes;
    damaged[data + offset] ^= 0x10;
    Opened o(damaged);
    std::unique_ptr<si_file> member(o.zip.OpenI(W("dir/text.txt").c_str(), true));
    ASSERT_TRUE(member);
    Common::Error error;
    ReadAll(member.get(), 4096, error);
    EXPECT_EQ(error.GetCode(), File::kCorrupted) << offset;
  }
}

TEST_F(ZipFixture, NamesCompareWithoutCaseAndWithEitherSeparator) {
  Bytes bytes = Load(Path("deflated.zip"));
  Opened o(bytes);
  std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator(W("DIR\\TEXT.TXT").c_str()));
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->FileName()), "dir/text.txt");
  EXPECT_EQ(it->FileType(), FILE_TYPE_REGULAR);
  EXPECT_GT(it->Size(), it->SizeOnDisk());
  EXPECT_EQ(o.zip.GetIterator(W("dir/none").c_str()), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kEof);

  Patch(bytes, "dir/text.txt", "dir\\text.txt");
  Opened back(bytes);
  EXPECT_EQ(back.zip.GetIterator(W("dir/text.txt").c_str()), nullptr);
  std::unique_ptr<i_dir::iterator> same(back.zip.GetIterator(W("dir\\text.txt").c_str()));
  EXPECT_EQ(same, nullptr);  // a stored '\' matches nothing
}

TEST_F(ZipFixture, IdentifiersCopiesAndRefusals) {
  Opened o(Load(Path("deflated.zip")));
  std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator(W("one").c_str()));
  ASSERT_TRUE(it);
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<file_identifier> copy(id->Clone());
  EXPECT_EQ(o.zip.CompareIDs(id.get(), copy.get()), 0);
  it->Next();
  std::unique_ptr<file_identifier> next(it->GetIdentifier());
  EXPECT_EQ(o.zip.CompareIDs(id.get(), next.get()), 1);
  std::unique_ptr<i_dir::iterator> again(o.zip.GetIterator(copy.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(Narrow(again->FileName()), "one");
  std::unique_ptr<si_file> member(o.zip.OpenI(id.get(), true));
  ASSERT_TRUE(member);
  char c = 0;
  member->Read(&c, 1);
  EXPECT_EQ(c, 'x');
  EXPECT_FALSE(member->IsErrorPending());
  member->Rewind();
  EXPECT_EQ(member->GetError().GetCode(), File::kUnsupported);

  std::unique_ptr<si_dir> self(o.zip.OpenDir(W(".").c_str()));
  ASSERT_TRUE(self);
  EXPECT_EQ(o.zip.CompareDir(self.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(o.zip.CompareDir(&o.zip), DIR_COMPARE_SAME);
  // An identifier belongs to the directory whose iterator issued it.
  EXPECT_EQ(self->OpenI(id.get(), true), nullptr);
  EXPECT_EQ(self->GetError().GetCode(), File::kOpenError);
  EXPECT_EQ(self->GetIterator(id.get()), nullptr);
  EXPECT_EQ(self->GetError().GetCode(), File::kNotFound);
  std::unique_ptr<si_file> fromCopy(self->OpenI(W("one").c_str(), true));
  EXPECT_TRUE(fromCopy);

  Common::WString whole = W("dir/text.txt");
  const unsigned short* cursor = whole.c_str();
  std::unique_ptr<si_dir> ofFile(o.zip.OpenDirOfFile(cursor));
  EXPECT_TRUE(ofFile);
  EXPECT_EQ(cursor, whole.c_str());
  EXPECT_EQ(o.zip.OpenDir(W("dir").c_str()), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(o.zip.OpenDir(it.get()), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(o.zip.GetSelfIterator(), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(o.zip.OpenI(static_cast<const file_identifier*>(nullptr), true), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kOpenError);
  EXPECT_EQ(o.zip.GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kNotFound);
}

// --- damaged and hostile archives --------------------------------------------------

Bytes EndRecord(unsigned int disk, unsigned int centralDisk, unsigned int entries, unsigned int total,
                unsigned int size, unsigned int offset) {
  Bytes b(22, 0);
  Put32(b, 0, kEnd);
  Put16(b, 4, disk);
  Put16(b, 6, centralDisk);
  Put16(b, 8, entries);
  Put16(b, 10, total);
  Put32(b, 12, size);
  Put32(b, 16, offset);
  return b;
}

TEST_F(ZipFixture, EndRecordsThatAreRefused) {
  const Bytes good = Load(Path("stored.zip"));
  const std::size_t end = Find(good, kEnd).back();
  const unsigned int entries = Common::LoadLE16(&good[end + 8]);
  const unsigned int size = Get32(good, end + 12);
  const unsigned int offset = Get32(good, end + 16);

  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"only an empty end record", EndRecord(0, 0, 0, 0, 0, 0)});
  cases.push_back({"nothing at all", Bytes()});
  cases.push_back({"too short", Bytes(good.begin(), good.begin() + 18)});
  auto variant = [&](const char* what, Bytes record) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(end));
    b.insert(b.end(), record.begin(), record.end());
    cases.push_back({what, b});
  };
  variant("another disk", EndRecord(1, 0, entries, entries, size, offset));
  variant("directory on another disk", EndRecord(0, 1, entries, entries, size, offset));
  variant("counts that differ", EndRecord(0, 0, entries, entries + 1, size, offset));
  variant("no entries", EndRecord(0, 0, 0, 0, size, offset));
  variant("directory past the end record", EndRecord(0, 0, entries, entries, size + 1, offset));
  variant("offset that wraps", EndRecord(0, 0, entries, entries, size, 0xFFFFFFFFu - size + 5));
  variant("more entries than fit", EndRecord(0, 0, 0xFFFF, 0xFFFF, size, offset));
  {
    Bytes b = good;
    Put16(b, end + 20, 65514);
    b.resize(b.size() + 65514, 'c');
    cases.push_back({"comment too long to search", b});
  }
  for (const Case& c : cases) {
    Opened o(c.bytes);
    EXPECT_EQ(o.zip.PeekError().GetCode(), File::kCorrupted) << c.what;
    EXPECT_EQ(o.zip.GetIterator(), nullptr) << c.what;
    EXPECT_EQ(o.zip.OpenI(W("one").c_str(), true), nullptr) << c.what;
    EXPECT_TRUE(o.zip.IsErrorPending()) << c.what;
  }
  Bytes comment = good;
  Put16(comment, end + 20, 65513);
  comment.resize(comment.size() + 65513, 'c');
  Opened longest(comment);
  EXPECT_FALSE(longest.zip.IsErrorPending());
}

TEST_F(ZipFixture, HeadersThatPointOutsideTheArchiveAreCorrupted) {
  const Bytes good = Load(Path("stored.zip"));
  const std::size_t central = Find(good, kCentral).front();  // first member
  Opened probe(good);
  const std::string first = Names(probe.zip).front();
  struct Case {
    const char* what;
    std::size_t at;
    unsigned int value;
    bool wide;
    unsigned int code;  // of the open or the first read
  } cases[] = {
      {"local header past the directory", central + 42, 0x7FFFFFFF, true, File::kCorrupted},
      {"local header just before the directory", central + 42,
       static_cast<unsigned int>(Find(good, kCentral).front() - 10), true, File::kCorrupted},
      {"data past the directory", central + 20, 0x7FFFFFF0, true, File::kCorrupted},
      {"ZIP64 size", central + 24, 0xFFFFFFFF, true, File::kUnsupported},
      {"encrypted", central + 8, 0x0001, false, File::kUnsupported},
      {"method 12", central + 10, 12, false, File::kUnsupported},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    if (c.wide)
      Put32(b, c.at, c.value);
    else
      Put16(b, c.at, c.value);
    Opened o(b);
    std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator());
    ASSERT_TRUE(it) << c.what;
    std::unique_ptr<si_file> member(o.zip.OpenI(it.get(), true));
    ASSERT_TRUE(member) << c.what;
    char buffer[64];
    unsigned long done = 7;
    member->Read(buffer, sizeof(buffer), done);
    EXPECT_EQ(done, 0u) << c.what;
    EXPECT_EQ(member->GetError().GetCode(), c.code) << c.what;
  }

  // Name and field lengths that reach past the directory stop the listing.
  for (std::size_t field : {std::size_t(28), std::size_t(30), std::size_t(32)}) {
    Bytes b = good;
    Put16(b, Find(b, kCentral).back() + field, 0xFFFF);
    Opened o(b);
    std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator());
    ASSERT_TRUE(it);
    while (!it->IsErrorPending()) it->Next();
    EXPECT_EQ(it->GetError().GetCode(), File::kCorrupted) << field;
  }
}

TEST_F(ZipFixture, NamesThatLeaveTheTreeAreCorrupted) {
  // "one" (3 bytes) renamed in its central header.
  for (const std::string& replacement :
       {std::string("../"), std::string("..\\"), std::string("/on"), std::string("\\on"),
        std::string("a\0b", 3)}) {
    Bytes b = Load(Path("stored.zip"));
    for (std::size_t at : Find(b, kCentral))
      if (Common::LoadLE16(&b[at + 28]) == 3 && std::memcmp(&b[at + 46], "one", 3) == 0)
        std::memcpy(&b[at + 46], replacement.data(), 3);
    Opened o(b);
    std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator());
    ASSERT_TRUE(it);
    bool seen = false;
    for (; !it->IsErrorPending(); it->Next()) seen |= Narrow(it->FileName()).rfind("on", 0) == 0;
    EXPECT_FALSE(seen);
    EXPECT_EQ(it->GetError().GetCode(), File::kCorrupted) << replacement;
  }
  // ".." inside a longer name counts too; "..." or "a..b" do not.
  Bytes b = Load(Path("stored.zip"));
  Patch(b, "dir/text.txt", "dir/../x.txt");
  Opened o(b);
  EXPECT_EQ(o.zip.GetIterator(W("dir/../x.txt").c_str()), nullptr);
  EXPECT_EQ(o.zip.GetError().GetCode(), File::kCorrupted);
  Bytes fine = Load(Path("stored.zip"));
  Patch(fine, "dir/text.txt", "dir/a..b.txt");
  Opened f(fine);
  std::unique_ptr<si_file> member(f.zip.OpenI(W("dir/a..b.txt").c_str(), true));
  EXPECT_TRUE(member);
}

TEST_F(ZipFixture, TruncatedDeflatedDataIsCorrupted) {
  Bytes bytes = Load(Path("deflated.zip"));
  // Claim less compressed data than there is, in both headers.
  for (std::size_t at : Find(bytes, kCentral))
    if (std::memcmp(&bytes[at + 46], "dir/text.txt", 12) == 0) Put32(bytes, at + 20, 100);
  for (std::size_t at : Find(bytes, kLocal))
    if (std::memcmp(&bytes[at + 30], "dir/text.txt", 12) == 0) Put32(bytes, at + 18, 100);
  Opened o(bytes);
  std::unique_ptr<si_file> member(o.zip.OpenI(W("dir/text.txt").c_str(), true));
  ASSERT_TRUE(member);
  Common::Error error;
  const std::string got = ReadAll(member.get(), 1 << 16, error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_LT(got.size(), 1000u);
}

TEST_F(ZipFixture, RandomDamageNeverReadsOutsideTheArchive) {
  const Bytes good = Load(Path("small.zip"));
  const std::size_t central = Find(good, kCentral).front();
  // What the members hold: a read that ends in success delivers one of
  // these whole (its CRC-32 matched), never bytes from beyond the archive's
  // own data.
  std::set<std::string> contents;
  {
    Opened o(good);
    for (const char* name : {"a", "b"}) {
      std::unique_ptr<si_file> member(o.zip.OpenI(W(name).c_str(), true));
      ASSERT_TRUE(member) << name;
      Common::Error error;
      contents.insert(ReadAll(member.get(), 8192, error));
      ASSERT_TRUE(error.IsSuccess()) << name;
    }
  }
  std::mt19937 random(20261216);
  int opened = 0;
  int whole = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes b = good;
    const int flips = 1 + static_cast<int>(random() % 8);
    // Aim most of the damage at the headers, where the lengths are.
    for (int i = 0; i < flips; ++i) {
      const std::size_t at = (random() % 3 == 0) ? random() % b.size()
                                                 : central + random() % (b.size() - central);
      b[at] = static_cast<unsigned char>(random());
    }
    if (random() % 5 == 0) b.resize(random() % b.size());
    Opened o(b);
    std::unique_ptr<i_dir::iterator> it(o.zip.GetIterator());
    if (!it) continue;
    for (int n = 0; !it->IsErrorPending() && n < 100; it->Next(), ++n) {
      std::unique_ptr<si_file> member(o.zip.OpenI(it.get(), true));
      if (!member) continue;
      ++opened;
      Common::Error error;
      const std::string data = ReadAll(member.get(), 8192, error);
      // Damage ends a member's data with the archive's own verdict, never
      // with some other failure.
      const unsigned int code = error.GetCode();
      EXPECT_TRUE(code == 0 || code == File::kCorrupted || code == File::kUnsupported)
          << "round " << round << ": 0x" << std::hex << code;
      if (code == 0) {
        ++whole;
        EXPECT_EQ(contents.count(data), 1u) << "round " << round << ": " << data.size() << " bytes of something else";
      }
    }
  }
  EXPECT_GT(opened, 0) << "no damaged archive opened a member: the rounds proved nothing";
  EXPECT_GT(whole, 0) << "no member of a damaged archive read whole: success was never judged";
}

}  // namespace
