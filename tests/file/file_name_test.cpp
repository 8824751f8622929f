#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/file_name.h"

namespace file_name_test {

using Units = Common::WString;

Units U(std::initializer_list<unsigned short> units) {
  Units out;
  for (unsigned short u : units) out.push_back(u);
  return out;
}

std::string ToBytes(const Units& name) {
  std::unique_ptr<char[]> bytes(ConvertFileNameToASCII(name.c_str()));
  return bytes ? std::string(bytes.get()) : std::string("<null>");
}

Units FromBytes(const std::string& bytes) {
  std::unique_ptr<unsigned short[]> name(ConvertFileNameFromASCII(bytes.c_str()));
  return name ? Units(name.get()) : U({'<', 'n', 'u', 'l', 'l', '>'});
}

class FileNames : public ::testing::Test {
 protected:
  void TearDown() override { ResetFileNameConverter(nullptr); }
};

TEST_F(FileNames, EscapesTurnBackIntoTheirBytesBeforeAnyConverterExists) {
  ResetFileNameConverter(nullptr);
  EXPECT_EQ(ToBytes(U({0x61, 0xF8E9})), "a\xE9");
  EXPECT_EQ(ToBytes(U({})), "");
  EXPECT_EQ(FromBytes(""), U({}));
}

struct FileNameCase {
  const char* encoding;
  std::string bytes;
  Units name;
};

TEST_F(FileNames, DecodingEscapesUndecodableBytesAndRoundTrips) {
  const FileNameCase cases[] = {
      {"UTF-8", "a\xE9" "b", U({0x61, 0xF8E9, 0x62})},
      {"UTF-8", "\xC3\xA9", U({0xE9})},
      {"UTF-8", "x\xFF\xFE", U({'x', 0xF8FF, 0xF8FE})},
      {"UTF-8", "\xE2\x82", U({0xF8E2, 0xF882})},  // a cut sequence
      // A name that really holds U+F8E9 comes back as the escapes of its
      // bytes, so that it reopens.
      {"UTF-8", "\xEF\xA3\xA9", U({0xF8EF, 0xF8A3, 0xF8A9})},
      {"US-ASCII", "a\xE9" "b", U({0x61, 0xF8E9, 0x62})},
      {"ISO-8859-1", "caf\xE9", U({'c', 'a', 'f', 0xE9})},
  };
  for (const FileNameCase& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.bytes);
    ResetFileNameConverter(c.encoding);
    EXPECT_EQ(FromBytes(c.bytes), c.name);
    EXPECT_EQ(ToBytes(c.name), c.bytes);
  }
}

// The fixed UTF-8 form (the ext and XFS drivers') is the converter's scheme
// with UTF-8, whatever the configured encoding.
TEST_F(FileNames, TheFixedUtf8FormMatchesTheConverterWithUtf8) {
  const FileNameCase cases[] = {
      {"", "a\xE9" "b", U({0x61, 0xF8E9, 0x62})},
      {"", "\xC3\xA9", U({0xE9})},
      {"", "x\xFF\xFE", U({'x', 0xF8FF, 0xF8FE})},
      {"", "\xE2\x82", U({0xF8E2, 0xF882})},
      {"", "\xEF\xA3\xA9", U({0xF8EF, 0xF8A3, 0xF8A9})},
      {"", "\xED\xA0\x80", U({0xF8ED, 0xF8A0, 0xF880})},  // a surrogate's bytes
      {"", "\xC0\xAF", U({0xF8C0, 0xF8AF})},              // an overlong "/"
      {"", "\xF0\x9F\x98\x80", U({0xD83D, 0xDE00})},
      {"", "\xF4\x90\x80\x80", U({0xF8F4, 0xF890, 0xF880, 0xF880})},  // past U+10FFFF
  };
  for (const char* encoding : {"UTF-8", "ISO-8859-1"}) {
    ResetFileNameConverter(encoding);
    for (const FileNameCase& c : cases) {
      SCOPED_TRACE(std::string(encoding) + " " + c.bytes);
      EXPECT_EQ(FileNameFromUtf8(c.bytes.data(), c.bytes.size()), c.name);
      std::string bytes;
      EXPECT_TRUE(FileNameToUtf8(c.name.data(), c.name.size(), bytes));
      EXPECT_EQ(bytes, c.bytes);
      if (encoding[0] == 'U') {
        EXPECT_EQ(FromBytes(c.bytes), c.name);
        EXPECT_EQ(ToBytes(c.name), c.bytes);
      }
    }
  }
  // The length bounds the bytes, and a NUL ends them.
  EXPECT_EQ(FileNameFromUtf8("ab\xC3\xA9", 3), U({'a', 'b', 0xF8C3}));
  EXPECT_EQ(FileNameFromUtf8("a\0b", 3), U({'a'}));
  // Half a surrogate pair has no bytes: it fails and leaves the output.
  for (const Units& name : {U({'a', 0xD800}), U({0xDC00, 'a'}), U({0xD800, 0xD800, 0xDC00, 0xDC00})}) {
    std::string bytes = "kept";
    EXPECT_FALSE(FileNameToUtf8(name.data(), name.size(), bytes));
    EXPECT_EQ(bytes, "kept");
  }
}

TEST_F(FileNames, EscapesSurviveOnceTheConverterExists) {
  // The escape range is unassigned in ISO-8859-1; with UTF-8 it would be
  // encoded as three bytes if it reached the converter.
  for (const char* encoding : {"UTF-8", "ISO-8859-1"}) {
    SCOPED_TRACE(encoding);
    ResetFileNameConverter(encoding);
    (void)FromBytes("\xC3\xA9\xE9");  // makes the converter
    EXPECT_EQ(ToBytes(U({0xE9, 0xF8E9, 'z'})),
              std::string(encoding[0] == 'U' ? "\xC3\xA9\xE9z" : "\xE9\xE9z"));
  }
}

TEST_F(FileNames, UnrepresentableNamesGiveNull) {
  ResetFileNameConverter("ISO-8859-1");
  EXPECT_EQ(ToBytes(U({'a', 0x4E00})), "<null>");
  EXPECT_EQ(ConvertFileNameToAscii(U({'a', 0x4E00}).c_str()), "");
  ResetFileNameConverter("UTF-8");
  EXPECT_EQ(ToBytes(U({'a', 0xD800, 'b'})), "<null>");  // lone surrogate
  EXPECT_EQ(ToBytes(U({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
}

TEST_F(FileNames, AConverterThatCannotBeOpenedFallsBackToUtf8) {
  ResetFileNameConverter("no-such-encoding-xyz");
  EXPECT_EQ(ToBytes(U({0xE9})), "\xC3\xA9");
  EXPECT_EQ(FromBytes("\xC3\xA9"), U({0xE9}));
}

TEST_F(FileNames, StringFormsMatchTheArrayForms) {
  ResetFileNameConverter("UTF-8");
  EXPECT_EQ(ConvertFileNameToAscii(U({'a', 0xF8E9}).c_str()), "a\xE9");
  EXPECT_EQ(ConvertFileNameFromAscii("a\xE9"), U({'a', 0xF8E9}));
}

TEST_F(FileNames, ExePathIsCachedAndAbsolute) {
  const unsigned short* path = GetExeFullPath();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(GetExeFullPath(), path);
}

}  // namespace
