#include "grub_parser/file_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/grub_parser/grub_test_files.h"

namespace file_utils_test {

using Grub::FileReader;

std::vector<std::string> Lines(const std::string& content, bool* last_terminated = nullptr) {
  Testing::MemoryFile file(content);
  FileReader reader(file);
  std::vector<std::string> lines;
  while (reader.Next()) lines.push_back(reader.GetString());
  EXPECT_FALSE(reader.Failed());
  if (last_terminated) *last_terminated = reader.LineTerminated();
  return lines;
}

struct LineCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
  bool lastTerminated;
};

TEST(GrubLineReader, SplitsLinesByteForByte) {
  const std::string x4095(4095, 'x');
  const std::vector<LineCase> cases = {
      {"empty file", "", {}, false},
      {"one LF", "\n", {""}, true},
      {"CR LF", "abc\r\n", {"abc"}, true},
      {"no terminator", "abc", {"abc"}, false},
      {"lone CR stays", "a\rb\n", {"a\rb"}, true},
      {"LF CR", "\n\r", {"", "\r"}, false},
      {"NUL kept", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}, false},
      {"4095 bytes and LF", x4095 + "\n", {x4095}, true},
      {"4095 bytes and CR LF", x4095 + "\r\nz", {x4095, "z"}, false},
      {"trailing lone CR at the end", "ab\r", {"ab\r"}, false},
      {"mixed terminators", "a\r\nb\nc\r\n", {"a", "b", "c"}, true},
  };
  for (const LineCase& c : cases) {
    bool terminated = false;
    EXPECT_EQ(Lines(c.content, &terminated), c.lines) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(terminated, c.lastTerminated) << c.name;
    }
  }
}

// Lines around the reads' chunk ends (256, 768, ... bytes) and the buffer's
// first two sizes (4095 and 8193 bytes of room), so a CR LF pair falls on
// every side of a chunk's end.
TEST(GrubLineReader, LongLinesAcrossChunkEnds) {
  for (const char* end : {"\n", "\r\n"}) {
    for (std::size_t length : {254u, 255u, 256u, 257u, 511u, 767u, 768u, 4093u, 4094u, 4095u, 4096u, 4097u, 12285u, 12286u, 12287u, 12288u, 20000u}) {
      const std::string line(length, 'q');
      EXPECT_EQ(Lines(line + end + "next" + end + line), (std::vector<std::string>{line, "next", line}))
          << length << (end[0] == '\r' ? " CR LF" : " LF");
    }
  }
}

TEST(GrubLineReader, ReadLineBufferGrowsByDoubling) {
  Testing::MemoryFile file(std::string(9000, 'a').append(1, '\n'));
  std::unique_ptr<char[]> buffer(new char[4096]);
  unsigned size = 4096;
  EXPECT_EQ(read_line_buffer<char>(file, buffer, size), 9000u);
  EXPECT_EQ(size, 16387u);
  EXPECT_EQ(buffer[9000], '\0');
  EXPECT_EQ(read_line_buffer<char>(file, buffer, size), kNoLine);

  Testing::MemoryFile tiny("ab\ncd");
  std::unique_ptr<char[]> one(new char[1]);
  unsigned oneSize = 1;
  EXPECT_EQ(read_line_buffer<char>(tiny, one, oneSize), 2u);
  EXPECT_EQ(std::string(one.get()), "ab");
  EXPECT_EQ(read_line_buffer<char>(tiny, one, oneSize), 2u);
  EXPECT_EQ(std::string(one.get()), "cd");
}

TEST(GrubLineReader, EndLineStyleFromTheFirstTerminator) {
  struct Case {
    std::string content;
    Grub::EndLineStyle style;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\n", Grub::EndLineCrLf},
      {"a\nb\r\n", Grub::EndLineLf},
      {"abc", Grub::EndLineLf},
      {"a\rb\r\n", Grub::EndLineCrLf},
      {std::string(4095, 'a').append("\n"), Grub::EndLineLf},
      {std::string(4095, 'a').append("\r\n"), Grub::EndLineLf},  // the LF lies past the window
      {std::string(5000, 'a').append("\r\n"), Grub::EndLineLf},
  };
  for (const Case& c : cases) {
    Testing::MemoryFile file(c.content);
    FileReader reader(file);
    EXPECT_EQ(reader.GetEndLine(), c.style) << c.content.substr(0, 12);
    ASSERT_TRUE(reader.Next());  // back at the start
    EXPECT_EQ(reader.GetString().substr(0, 1), "a");
  }
}

TEST(GrubLineReader, PositionsMoveBackToALine) {
  Testing::MemoryFile file("one\r\ntwo\r\nthree");
  FileReader reader(file);
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  const long long two = reader.SavePosition();
  EXPECT_EQ(two, 5);
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.GetString(), "three");
  reader.SetPosition(two);
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.GetString(), "two");
}

// A read error ends the input as a failure, never as the end of the file.
TEST(GrubLineReader, ReadErrorIsKeptApartFromTheEnd) {
  const std::string content = std::string(5000, 'a').append("\nb\nc\n");
  GrubTest::FailingReadFile counting(content, 0);
  {
    FileReader reader(counting);
    while (reader.Next()) {
    }
  }
  ASSERT_GT(counting.Reads(), 3u);
  for (unsigned n = 1; n <= counting.Reads(); ++n) {
    GrubTest::FailingReadFile file(content, n);
    FileReader reader(file);
    unsigned lines = 0;
    while (reader.Next()) ++lines;
    EXPECT_TRUE(reader.Failed()) << "read " << n;
    EXPECT_EQ(reader.GetError().GetCode(), Grub::kReadError);
    EXPECT_TRUE(reader.GetError().Contains(File::kReadError));
    EXPECT_FALSE(reader.Next());
  }
}

// A 100 MiB line without a terminator is refused once it passes the bound,
// long before it is read whole.
TEST(GrubLineReader, HugeLineIsRefusedEarly) {
  GrubTest::GeneratedFile file(100ll << 20, 'k');
  FileReader reader(file);
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(reader.GetError().GetCode(), Grub::kTooLarge);
  EXPECT_LE(file.BytesRead(), static_cast<long long>(Grub::kMaxLineLength) + (1 << 20));
}

TEST(GrubLineReader, LineAtTheBoundIsRead) {
  Testing::MemoryFile file(std::string(300, 'a').append("\nb"));
  FileReader reader(file, 300);
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.GetString().size(), 300u);
  Testing::MemoryFile longer(std::string(5000, 'a'));
  FileReader refusing(longer, 4500);
  EXPECT_FALSE(refusing.Next());
  EXPECT_EQ(refusing.GetError().GetCode(), Grub::kTooLarge);
}

}  // namespace
