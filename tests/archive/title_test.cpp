// Titles of every version the builder writes read with their defaults and
// derived values; titles read from a chunk are saved back byte for byte;
// the 5.2 record and the password CRC.

#include <gtest/gtest.h>

#include <fstream>

#include "archive/layout.h"
#include "archive/temp_file.h"
#include "archive/title.h"
#include "archive/writer.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "pit_test_util.h"
#include "testing/cat.h"

namespace title_test {

using Archive::Header::Title;
using ArchiveTest::Built;
using ArchiveTest::Fact;
using ArchiveTest::Hex;

std::string Pairs(const Title& title) {
  std::string out;
  for (const auto& [name, value] : title.GetAdditionalInformation()) {
    if (!out.empty()) out += ",";
    out += Hex(name) + ":" + Hex(value);
  }
  return out.empty() ? "-" : out;
}

TEST(Title, EveryBuiltVersionReadsWithItsDefaultsAndDerivedValues) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const std::vector<Fact> facts = ArchiveTest::Facts("title");
  ASSERT_EQ(facts.size(), 14u);
  for (const Fact& f : facts) {
    SCOPED_TRACE(f.name);
    const std::string bytes = Built(f.name);
    buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
    Title title(&in, 777, false);
    ASSERT_TRUE(in.PeekError().IsSuccess());
    EXPECT_EQ(title.GetVersion(), f.number("version"));
    EXPECT_EQ(title.GetNumber(), f.number("number"));
    EXPECT_EQ(title.GetOffset(), static_cast<long long>(f.number("offset")));
    EXPECT_EQ(title.GetTime(), static_cast<long long>(f.number("time")));
    EXPECT_EQ(Hex(title.GetDescription()), f.at("description"));
    EXPECT_EQ(title.GetPasswordCrc(), f.number("crc"));
    EXPECT_EQ(static_cast<unsigned int>(title.GetBackupType()), f.number("type"));
    EXPECT_EQ(static_cast<unsigned long long>(title.GetCompressionLevel()), f.number("level"));
    EXPECT_EQ(title.GetHeaderOffset(), static_cast<long long>(f.number("header")));
    EXPECT_EQ(title.GetDataOffsetFromStartOfPit(), static_cast<long long>(f.number("data")));
    EXPECT_EQ(title.GetTreeOffset(), static_cast<long long>(f.number("tree")));
    EXPECT_EQ(title.HasKeyInformation(), f.number("haskey") != 0);
    EXPECT_EQ(Hex(title.GetKeyInformation().data(), title.GetKeyInformation().size()), f.at("key"));
    EXPECT_EQ(title.GetBackupedDataSize(), f.number("backuped"));
    EXPECT_EQ(title.GetUnchangedDataSize(), f.number("unchanged"));
    EXPECT_EQ(title.GetCompressedDataSize(), f.number("compressed"));
    EXPECT_EQ(Hex(title.GetID().Bytes(), 16), f.at("id"));
    EXPECT_EQ(Pairs(title), f.at("pairs"));
    bool recorded = true;
    EXPECT_EQ(title.IsLinuxNative(recorded), f.number("native") != 0);
    EXPECT_EQ(recorded, f.number("nativerecorded") != 0);
    EXPECT_EQ(title.GetChunkId(), 'e');
    EXPECT_EQ(title.GetStoredBytes(), bytes);
  }
}

// Saving through the chunk writer gives the chunk's content exactly as the
// builder wrote it, also after setters changed fields.
TEST(Title, ATitleReadAndSavedAgainGivesItsChunkBytes) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "cmp"}), "");
  Testing::TempDir temp;
  std::string chunks, pairs;
  for (const Fact& f : ArchiveTest::Facts("title")) {
    SCOPED_TRACE(f.name);
    const std::string bytes = Built(f.name);
    buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
    Title title(&in, 777, false);
    title.SetTime(42);
    title.SetHeaderOffset(4242);
    const std::string path = temp.Join(f.name + ".chunk");
    std::unique_ptr<rio_file> file;
    ASSERT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
    Archive::RawFileWriter raw(file.get());
    Archive::WriterImpl writer(&raw, 4);
    Common::Error error;
    ASSERT_TRUE(title.Save(&writer, error));
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
    chunks += Testing::Cat(" ", ArchiveTest::Quote(path));
    pairs += Testing::Cat(" ", ArchiveTest::Quote(path + ".content"), " ", ArchiveTest::Quote(ArchiveTest::BuiltPath(f.name)));
  }
  // Each chunk's content, unpacked with python's zlib and its CRC checked,
  // next to the chunk; then compared with the builder's bytes.
  const std::string script = temp.Join("unpack.py");
  std::ofstream(script) << "import sys, zlib\n"
                           "for p in sys.argv[1:]:\n"
                           "    d = open(p, 'rb').read()\n"
                           "    assert d[0] == 0x65\n"
                           "    o = zlib.decompressobj(-15)\n"
                           "    c = o.decompress(d[1:])\n"
                           "    assert o.eof and int.from_bytes(o.unused_data[:4], 'little') == zlib.crc32(c, zlib.crc32(d[:1]))\n"
                           "    open(p + '.content', 'wb').write(c)\n";
  ASSERT_EQ(Testing::RunShell("python3 " + ArchiveTest::Quote(script) + chunks), 0);
  EXPECT_EQ(Testing::RunShell("set --" + pairs + "; while [ $# -gt 0 ]; do cmp \"$1\" \"$2\" || exit 1; shift 2; done"),
            0);
}

TEST(Title, ANewTitleSavesTheCurrentRecordAndReadsBackEqual) {
  const std::vector<unsigned char> key = {9, 8, 7};
  Title made(ArchiveTest::W(u"backup"), 0, 4096, 3, Archive::kIncremental, 5, &key,
             {{ArchiveTest::W(u"z"), ArchiveTest::W(u"last")}, {ArchiveTest::W(u"a"), ArchiveTest::W(u"first")}});
  made.SetTime(1700000000123);
  made.SetHeaderOffset(90000);
  made.SetDataOffsetFromStartOfPit(512);
  made.SetTreeOffset(70000);
  made.SetBackupedDataSize(11);
  made.SetUnchangedDataSize(22);
  made.SetCompressedDataSize(33);
  made.SetLinuxNative(true);
  const std::string record = made.Encode();
  ASSERT_GE(record.size(), 60u);
  EXPECT_EQ(record.substr(0, 8), std::string("\x05\0\0\0\x02\0\0\0", 8));
  EXPECT_EQ(record.substr(8, 48), std::string(48, '\0'));
  EXPECT_EQ(record.substr(56, 4), std::string("\x03\0\0\0", 4));
  buf_ifile<char> in(record.data(), static_cast<long long>(record.size()));
  Title back(&in, 0, false);
  ASSERT_TRUE(in.PeekError().IsSuccess());
  EXPECT_EQ(back.GetStoredBytes(), record);
  // No identifier was set: the reader makes one from the time.
  EXPECT_EQ(back.GetID(), Title::IdFromTime(made.GetTime()));
  // Everything but the identifier, which the reader made from the time.
  back.SetID(made.GetID());
  EXPECT_EQ(back.Encode(), record);
  EXPECT_EQ(back.GetKeyInformation(), key);
  EXPECT_EQ(back.GetTreeOffset(), 70000);
  bool recorded = false;
  EXPECT_TRUE(back.IsLinuxNative(recorded));
  EXPECT_TRUE(recorded);
}

TEST(Title, CutAndFailingChunksLeaveDefaultsAndOversizedOnesAreDamage) {
  const std::string bytes = Built("title-5.2");
  ASSERT_FALSE(bytes.empty());
  // A cut record keeps what it reached; the file says it ended early.
  const std::string cut = bytes.substr(0, 70);
  buf_ifile<char> in(cut.data(), static_cast<long long>(cut.size()));
  Title partial(&in, 5, false);
  EXPECT_EQ(partial.GetNumber(), 7u);
  EXPECT_EQ(partial.GetHeaderOffset(), 5);
  // A stream that already holds an error parses nothing.
  buf_ifile<char> failing(bytes.data(), static_cast<long long>(bytes.size()));
  failing.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  Title none(&failing, 5, false);
  EXPECT_EQ(none.GetNumber(), 0u);
  EXPECT_EQ(none.GetVersion(), Archive::kCurrentVersion);
  EXPECT_TRUE(none.GetStoredBytes().empty());
  // More than 16 MiB of title is damage, found without reading it all.
  const std::string huge(Title::kMaxChunkBytes + 100000, '\0');
  buf_ifile<char> big(huge.data(), static_cast<long long>(huge.size()));
  Title refused(&big, 5, false);
  EXPECT_EQ(big.PeekError().GetCode(), File::kCorrupted);
  EXPECT_EQ(refused.GetNumber(), 0u);
}

TEST(Title, PasswordCrcIsTheCrcOfTheUtf16Password) {
  ASSERT_EQ(Testing::MissingPrograms({"crc32", "printf", "iconv"}), "");
  Testing::TempDir temp;
  const std::string path = temp.Join("password");
  ASSERT_EQ(Testing::RunShell("printf 'pa\\303\\237 w' | iconv -f UTF-8 -t UTF-16LE > " + ArchiveTest::Quote(path)), 0);
  const std::string hex = Testing::Capture("crc32 " + ArchiveTest::Quote(path));
  const unsigned int expected = static_cast<unsigned int>(std::stoul(hex.substr(0, 8), nullptr, 16));
  const Common::WString password = {u'p', u'a', 0xDF, u' ', u'w'};
  EXPECT_EQ(Title::PasswordCrc(password), expected);
  Title title(Common::WString(), expected, 0, 0, Archive::kFull, 2, nullptr, {});
  EXPECT_TRUE(title.CheckPassword(password));
  EXPECT_FALSE(title.CheckPassword(Common::WString()));
  Title open(Common::WString(), 0, 0, 0, Archive::kFull, 2, nullptr, {});
  EXPECT_TRUE(open.CheckPassword(Common::WString()));
}

}  // namespace
