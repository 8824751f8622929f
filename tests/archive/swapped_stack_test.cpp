// The stack of pending renames: the record's bytes, blocks in the swap file
// as an independent reader sees them, the order records come back in, and
// damaged swap files.

#include "archive/swapped_stack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "archive_test_util.h"
#include "common/endian.h"
#include "common/text.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "temp_files_in.h"

namespace swapped_stack_test {

using ArchiveTest::Quote;
using ArchiveTest::W;

std::string Layout(const std::string& path, unsigned int capacity, int* status) {
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/swap_layout.py";
  return Testing::Capture("python3 " + Quote(script) + " " + Quote(path) + " " + std::to_string(capacity), status);
}

Archive::TempFileRec Record(int n) {
  const std::string name = "file-" + std::to_string(n);
  return Archive::TempFileRec(W(u"/restore/dir/"), Common::Utf8ToWString("~tmp~" + name),
                              Common::Utf8ToWString(name), n % 2 ? W(u"FILE~1") : Common::WString(),
                              static_cast<unsigned int>(n), 1000LL * n);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(SwappedStack, RecordBytesFollowTheLayout) {
  struct Case {
    const char* what;
    Archive::TempFileRec record;
    std::size_t size;
  } cases[] = {
      {"four empty strings", Archive::TempFileRec(), 28},
      {"a name of 3 units", Archive::TempFileRec({}, {}, W(u"abc"), {}, 0x10, -5), 34},
      {"all four", Archive::TempFileRec(W(u"/d/"), W(u"~t"), W(u"t"), W(u"T"), 1, 2), 28 + 2 * 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes;
    c.record.AppendTo(bytes);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(c.record.SerializedSize(), c.size);
    // The target name's length is the third u32, in bytes.
    const std::size_t third = 4 + 2 * c.record.dirPath.size() + 4 + 2 * c.record.tempName.size();
    EXPECT_EQ(Common::LoadLE32(bytes.data() + third), 2 * c.record.targetName.size());
    EXPECT_EQ(Common::LoadLE32(bytes.data() + c.size - 12), c.record.ext2Flags);
    EXPECT_EQ(static_cast<long long>(Common::LoadLE64(bytes.data() + c.size - 8)), c.record.position);
    // And it reads back as it was.
    buf_ifile<unsigned char> in(bytes.data(), static_cast<long long>(bytes.size()));
    Archive::TempFileRec back;
    ASSERT_TRUE(back.Deserialize(&in).IsSuccess());
    EXPECT_EQ(back.dirPath, c.record.dirPath);
    EXPECT_EQ(back.tempName, c.record.tempName);
    EXPECT_EQ(back.targetName, c.record.targetName);
    EXPECT_EQ(back.shortName, c.record.shortName);
    EXPECT_EQ(back.ext2Flags, c.record.ext2Flags);
    EXPECT_EQ(back.position, c.record.position);
  }
}

TEST(SwappedStack, DamagedRecordsAreRefusedBeforeAnythingIsSized) {
  std::vector<unsigned char> good;
  Archive::TempFileRec(W(u"/d/"), W(u"~t"), W(u"t"), {}, 0, 0).AppendTo(good);
  struct Case {
    const char* what;
    std::size_t at;  // where the length is replaced; npos: cut the bytes instead
    std::uint32_t value;
    std::size_t cut;
    unsigned int code;  // in the chain
  } cases[] = {
      {"odd length", 0, 5, 0, File::kCorrupted},
      {"a string over 1 MiB", 0, (1u << 20) + 2, 0, File::kCorrupted},
      {"a length of 4 GiB", 0, 0xFFFFFFFEu, 0, File::kCorrupted},
      {"cut in a string", std::string::npos, 0, 5, File::kEof},
      {"cut in the position", std::string::npos, 0, good.size() - 3, File::kEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bytes = good;
    if (c.at != std::string::npos)
      Common::StoreLE32(bytes.data() + c.at, c.value);
    else
      bytes.resize(c.cut);
    buf_ifile<unsigned char> in(bytes.data(), static_cast<long long>(bytes.size()));
    Archive::TempFileRec back;
    const Common::Error error = back.Deserialize(&in);
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_TRUE(error.Contains(c.code));
  }
}

TEST(SwappedStack, BlocksSpillToAPrivateFileAndComeBackInReverse) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "stat"}), "");
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  constexpr unsigned int kCapacity = 5;
  Archive::SwappedStack<Archive::TempFileRec> stack(kCapacity);
  for (int n = 0; n < static_cast<int>(kCapacity); ++n) ASSERT_TRUE(stack.Push(Record(n)).IsSuccess());
  // A full memory part writes nothing yet.
  EXPECT_EQ(stack.SwapFilePath(), "");
  EXPECT_EQ(stack.SwappedBlocks(), 0u);
  constexpr int kTotal = 3 * kCapacity + 2;
  for (int n = kCapacity; n < kTotal; ++n) ASSERT_TRUE(stack.Push(Record(n)).IsSuccess());
  EXPECT_EQ(stack.SwappedBlocks(), 3u);
  EXPECT_EQ(stack.InMemory(), 2u);
  const std::string path = stack.SwapFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(Testing::Capture("stat -c %a " + Quote(path)), "600\n");
  EXPECT_EQ(Testing::Capture("stat -c %a " + Quote(path.substr(0, path.rfind('/')))), "700\n");

  int status = -1;
  const std::string layout = Layout(path, kCapacity, &status);
  ASSERT_EQ(status, 0) << layout;
  std::string expected = "blocks 3\n";
  for (int n = 0; n < 3 * static_cast<int>(kCapacity); ++n)
    expected += std::to_string(1000 * n) + " " + std::to_string(n) + " file-" + std::to_string(n) + "\n";
  EXPECT_EQ(layout, expected);

  for (int n = kTotal - 1; n >= 0; --n) {
    Archive::TempFileRec back;
    ASSERT_TRUE(stack.Pop(back).IsSuccess()) << n;
    EXPECT_EQ(back.targetName, Record(n).targetName);
    EXPECT_EQ(back.shortName, Record(n).shortName);
    EXPECT_EQ(back.position, 1000LL * n);
  }
  Archive::TempFileRec untouched(W(u"/x/"), W(u"a"), W(u"b"), {}, 7, 9);
  const Common::Error empty = stack.Pop(untouched);
  EXPECT_EQ(empty.GetCode(), Archive::kRenameStackEmpty);
  EXPECT_EQ(untouched.targetName, W(u"b"));
  // Every block was read back: the file is empty but still there.
  EXPECT_EQ(Testing::Capture("stat -c %s " + Quote(path)), "0\n");

  // Filling up again starts a new file; the emptied one goes.
  for (int n = 0; n <= static_cast<int>(kCapacity); ++n) ASSERT_TRUE(stack.Push(Record(n)).IsSuccess());
  const std::string second = stack.SwapFilePath();
  EXPECT_NE(second, path);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(second));
  stack.Clear();
  EXPECT_FALSE(Exists(second));
  EXPECT_TRUE(stack.Empty());
  EXPECT_EQ(in.Listing(), "");
}

TEST(SwappedStack, ADamagedSwapFileFailsThePop) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  // The last block's trailer pointing past the data, and a string length
  // that no record holds.
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    Archive::SwappedStack<Archive::TempFileRec> stack(2);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(stack.Push(Record(n)).IsSuccess());
    const std::string path = stack.SwapFilePath();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::vector<unsigned char> bytes(8, 0xFF);
    if (kind == 0) {
      Testing::WriteFile(path, static_cast<std::size_t>(st.st_size) - 8, bytes);
    } else {
      bytes.assign(4, 0);
      Common::StoreLE32(bytes.data(), 3);
      Testing::WriteFile(path, 0, bytes);
    }
    Archive::TempFileRec back;
    ASSERT_TRUE(stack.Pop(back).IsSuccess());  // the one in memory
    const Common::Error error = stack.Pop(back);
    EXPECT_TRUE(error.Failed());
    EXPECT_TRUE(error.Contains(File::kCorrupted)) << error.GetCode();
    stack.Clear();
    EXPECT_FALSE(Exists(path));
  }
}

}  // namespace swapped_stack_test
