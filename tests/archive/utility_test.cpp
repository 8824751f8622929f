// Paths, restore-path rewriting, temporary names and the temporary-path
// callback, counted strings, file types and full names.

#include "archive/utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <unistd.h>

#include "archive/layout.h"
#include "archive/restore_context.h"
#include "archive/temp_file.h"
#include "archive/temp_path.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/cat.h"
#include "testing/memory_file.h"

namespace utility_test {

using ArchiveTest::W;
using Common::WString;

TEST(ArchivePaths, RootsNamesParentsAndLevels) {
  struct Row {
    const char16_t* path;
    std::size_t root;
    const char16_t* name;
    const char16_t* parent;
    unsigned int level;
  } rows[] = {
      {u"smb://host/share/dir", 16, u"dir", u"smb://host/share", 4},
      {u"smb://host/share/x", 16, u"x", u"smb://host/share", 4},
      {u"nfs://host/share", 16, u"nfs://host/share", u"", 3},
      {u"//host", 6, u"//host", u"", 2},
      {u"smb://host/", 11, u"smb://host/", u"", 2},
      {u"C:/data", 2, u"data", u"C:", 1},
      {u"C:/a", 2, u"a", u"C:", 1},
      {u"/home", 1, u"home", u"/", 1},
      {u"/a/b", 1, u"b", u"/a", 2},
      {u"/a", 1, u"a", u"/", 1},
      {u"/", 1, u"/", u"", 0},
      {u"/a/", 1, u"", u"/a", 1},
      {u"data/x", 0, u"x", u"data", 1},
      {u"a", 0, u"a", u"a", 0},
      {u"a/b:c", 0, u"b:c", u"a", 1},  // a "/" before the ":" makes no drive
      {u"", 0, u"", u"", 0},
      {u"a//", 0, u"", u"a/", 0},
  };
  for (const Row& r : rows) {
    const WString path = W(r.path);
    SCOPED_TRACE(Common::WStringToUtf8(path));
    EXPECT_EQ(FullPathGetRootLength(path), r.root);
    EXPECT_EQ(Archive::Utility::FullPathGetName(path), W(r.name));
    EXPECT_EQ(Archive::Utility::FullPathGetParent(path), W(r.parent));
    EXPECT_EQ(Archive::Utility::GetRelativePathLevel(path), r.level);
  }
  WString slashes = W(u"a\\b\\c");
  Archive::Utility::NormalizeSlashes(slashes, u'\\', u'/');
  EXPECT_EQ(slashes, W(u"a/b/c"));
}

TEST(ArchivePaths, RestorePathsNeverLeaveTheTarget) {
  struct Row {
    WString path;
    bool hasRoot;
    bool keep;
    WString expected;
  } rows[] = {
      {W(u"/home/a:b"), true, false, W(u"home/a_b")},
      {W(u"/home/a:b\\c"), true, true, W(u"home/a:b\\c")},
      {W(u"C:/dir/x"), true, false, W(u"Drive(C)/dir/x")},
      {W(u"DATA:/x"), true, false, W(u"DATA/x")},
      {W(u"smb://host/share/x"), true, false, W(u"smb   host share/x")},
      // A root of dots alone names no folder.
      {W(u"..:/x"), true, false, W(u"x")},
      {W(u"/"), true, false, WString()},
      {W(u"//a///b"), false, false, W(u"a/b")},
      // Pieces that climb, stand still or hide a NUL are dropped.
      {W(u"a/../../etc/x"), false, false, W(u"a/etc/x")},
      {W(u"/a/../../etc/x"), true, false, W(u"a/etc/x")},
      {W(u"./x"), false, false, W(u"x")},
      {W(u".."), false, false, WString()},
      {W(u"/.."), true, false, WString()},
      {WString({u'a', 0, u'b', u'/', u'c'}), false, false, W(u"ab/c")},
      {WString({u'.', 0, u'.', u'/', u'e', u't', u'c'}), false, false, W(u"etc")},
      {W(u"...x/..."), false, false, W(u"...x/...")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Common::WStringToUtf8(r.path));
    EXPECT_EQ(Archive::Utility::NormalizePathForNonOriginalLocationRestore(r.path, r.hasRoot, r.keep), r.expected);
  }
  WString name = W(u"a/b:c\\d");
  Archive::Utility::NormalizeFileForNonOriginalLocationRestore(name, false);
  EXPECT_EQ(name, W(u"a_b_c_d"));
  name = W(u"a/b:c\\d");
  Archive::Utility::NormalizeFileForNonOriginalLocationRestore(name, true);
  EXPECT_EQ(name, W(u"a_b:c\\d"));
}

TEST(ArchivePaths, IncludesMatchByCodeUnitsMountsAndNoDescendByEquality) {
  const std::vector<WString> includes = {W(u"/x"), W(u"/ab")};
  const std::vector<WString> mounts = {W(u"/a"), W(u"/mnt")};
  const std::vector<WString> noDescend = {W(u"/proc")};
  struct Row {
    const char16_t* path;
    bool under, mount, noDescend;
  } rows[] = {{u"/a", true, true, false},   {u"/ab", true, false, false}, {u"/abc", false, false, false},
              {u"/proc", false, false, true}, {u"", true, false, false}};
  for (const Row& r : rows) {
    bool under = true, mount = true, nd = true;
    Archive::Utility::SearchPathInIncludesAndMounts(W(r.path), &includes, &mounts, &noDescend, under, mount, nd);
    EXPECT_EQ(under, r.under) << Common::WStringToUtf8(W(r.path));
    EXPECT_EQ(mount, r.mount);
    EXPECT_EQ(nd, r.noDescend);
  }
  bool under = true, mount = true, nd = true;
  Archive::Utility::SearchPathInIncludesAndMounts(W(u"/a"), nullptr, nullptr, nullptr, under, mount, nd);
  EXPECT_FALSE(under || mount || nd);
}

TEST(ArchiveTempNames, EightRandomUnitsATildeTheNameAndATilde) {
  const std::regex shape("([A-Z0-9]{8})~(.*)~");
  struct Row {
    WString path;
    std::size_t directory;
    WString name;
  } rows[] = {
      {W(u"/tmp/x"), 5, W(u"x")},
      {W(u"C:\\dir\\f.txt"), 7, W(u"f.txt")},
      {W(u"a/b\\c"), 4, W(u"c")},
      {W(u"plain"), 0, W(u"plain")},
      {W(u"/tmp/") + WString(300, u'n'), 5, WString(245, u'n')},
      {W(u"/tmp/") + WString(245, u'n'), 5, WString(245, u'n')},
      {W(u"/tmp/") + WString(244, u'n'), 5, WString(244, u'n')},
      // Two-byte letters: 122 of them fill 244 bytes, a 123rd would not fit.
      {W(u"/tmp/") + WString(124, u'\u00e9'), 5, WString(122, u'\u00e9')},
      // A character outside the BMP (four bytes) is never cut in half.
      {W(u"/tmp/") + WString(121, u'\u00e9') + W(u"\U0001F600"), 5, WString(121, u'\u00e9')},
  };
  for (const Row& r : rows) {
    const WString made = Archive::Utility::GenerateTempName(r.path);
    ASSERT_GE(made.size(), r.directory);
    EXPECT_EQ(made.substr(0, r.directory), r.path.substr(0, r.directory));
    const std::string file = Common::WStringToUtf8(made.substr(r.directory));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, shape)) << file;
    for (char c : m[1].str()) EXPECT_NE(std::strchr("0123456789ABCDEFGHIJKLMNOPQRSTUV", c), nullptr);
    EXPECT_EQ(Common::Utf8ToWString(m[2].str()), r.name);
    EXPECT_LE(made.size() - r.directory, 255u);
    EXPECT_LE(file.size(), 255u);
  }
  EXPECT_NE(Archive::Utility::GenerateTempName(W(u"/tmp/x")), Archive::Utility::GenerateTempName(W(u"/tmp/x")));
}

// An entry's own name is its name part whole, the "\\" a Linux name may
// hold too; the restore's kinds of temporary names are told from it so.
TEST(ArchiveTempNames, AnEntrysNameIsTheNamePartWholeBackslashesToo) {
  const std::regex shape("([A-Z0-9]{8})~(.*)~");
  for (const WString& name : {W(u"a\\b"), W(u"x\\"), W(u"\\"), W(u"C:\\dir\\f.txt"), W(u"plain")}) {
    const std::string made = Common::WStringToUtf8(Archive::Utility::GenerateTempEntryName(name));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(made, m, shape)) << made;
    EXPECT_EQ(Common::Utf8ToWString(m[2].str()), name) << made;
    EXPECT_TRUE(Archive::RestoreContext::IsFolderTempName(Archive::RestoreContext::FolderTempName(name))) << made;
    EXPECT_TRUE(Archive::RestoreContext::IsKeptTempName(Archive::RestoreContext::KeptTempName(name))) << made;
  }
}

WString Processwide(const WString& name) { return W(u"/process/") + name; }
WString ThreadOwn(const WString& name) { return W(u"/thread/") + name; }

TEST(ArchiveTempPath, AThreadsSettingHasThreeStates) {
  const Archive::GetTempFilePathCallback savedGlobal = Archive::SetArchiveGetTempFilePathCallback(&Processwide, true);
  const Archive::GetTempFilePathCallback savedThread = Archive::SetArchiveGetTempFilePathCallback(nullptr, false);
  // No setting: the process-wide callback.
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Processwide);
  EXPECT_EQ(Archive::CallArchiveGetTempFilePathCallback(W(u"f")), W(u"/process/f"));
  // The explicit empty setting: the default, process-wide callback or not.
  EXPECT_EQ(Archive::SetArchiveGetTempFilePathCallback(&Archive::UseDefaultTempFilePath, false), nullptr);
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Archive::DefaultGetTempFilePath);
  // A callback; handing back what it replaced restores the explicit empty setting.
  const Archive::GetTempFilePathCallback previous = Archive::SetArchiveGetTempFilePathCallback(&ThreadOwn, false);
  EXPECT_EQ(previous, &Archive::UseDefaultTempFilePath);
  EXPECT_EQ(Archive::CallArchiveGetTempFilePathCallback(W(u"f")), W(u"/thread/f"));
  // Another thread has no setting of its own.
  std::thread([] { EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Processwide); }).join();
  EXPECT_EQ(Archive::SetArchiveGetTempFilePathCallback(previous, false), &ThreadOwn);
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Archive::DefaultGetTempFilePath);
  // Back to no setting, and an empty process-wide slot: the default.
  EXPECT_EQ(Archive::SetArchiveGetTempFilePathCallback(nullptr, false), &Archive::UseDefaultTempFilePath);
  EXPECT_EQ(Archive::SetArchiveGetTempFilePathCallback(nullptr, true), &Processwide);
  EXPECT_EQ(Archive::GetArchiveGetTempFilePathCallback(), &Archive::DefaultGetTempFilePath);
  Archive::SetArchiveGetTempFilePathCallback(savedGlobal, true);
  Archive::SetArchiveGetTempFilePathCallback(savedThread, false);
}

// A plain input that knows neither its size nor its position.
class StreamInput : public i_file {
 public:
  explicit StreamInput(std::string bytes) : m_bytes(std::move(bytes)) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = static_cast<unsigned long>(std::min<std::size_t>(size, m_bytes.size() - m_at));
    std::memcpy(buffer, m_bytes.data() + m_at, done);
    m_at += done;
  }
  using i_file::Read;

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
};

// A stream that collects what it is given.
class CollectingStream : public file_backup_stream {
 public:
  void Write(std::unique_ptr<raw_data> data) override {
    if (data) bytes.append(reinterpret_cast<const char*>(data->Data()), data->length);
  }
  std::string bytes;
};

TEST(CountedStrings, WrittenAndReadBackThroughFilesAndStreams) {
  const WString wide = W(u"k\u00e9strom/\u4e2d");
  Testing::MemoryFile file;
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&file, wide));
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&file, std::string("8-bit")));
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&file, WString()));
  using std::literals::string_view_literals::operator""sv;
  const std::string expected = Testing::Cat("\x09\0\0\0"sv, "k\0\xe9\0s\0t\0r\0o\0m\0/\0\x2d\x4e"sv,
                                            "\x05\0\0\0"sv, "8-bit", std::string(4, '\0'));
  EXPECT_EQ(file.Data(), expected);
  CollectingStream stream;
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&stream, wide));
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&stream, std::string("8-bit")));
  EXPECT_TRUE(Archive::Utility::WriteStringToFile(&stream, WString()));
  EXPECT_EQ(stream.bytes, expected);

  file.Seek(0);
  WString readWide = W(u"old");
  std::string readNarrow = "old";
  EXPECT_TRUE(Archive::Utility::ReadStringFromFile(&file, readWide));
  EXPECT_EQ(readWide, wide);
  EXPECT_TRUE(Archive::Utility::ReadStringFromFile(&file, readNarrow));
  EXPECT_EQ(readNarrow, "8-bit");
  EXPECT_TRUE(Archive::Utility::ReadStringFromFile(&file, readWide));
  EXPECT_TRUE(readWide.empty());
  // At the end: no count.
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&file, readWide));
  EXPECT_EQ(file.GetError().GetCode(), File::kEof);
}

TEST(CountedStrings, ShortTextsFullFilesAndEarlierErrors) {
  // A count of 3 over 4 bytes of text.
  Testing::MemoryFile shortText(std::string("\x03\0\0\0" "a\0b\0", 8));
  WString text;
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&shortText, text));
  EXPECT_EQ(shortText.GetError().GetCode(), File::kEof);
  EXPECT_TRUE(text.empty());
  StreamInput shortStream(std::string("\x03\0\0\0" "a\0b\0", 8));
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&shortStream, text));
  EXPECT_EQ(shortStream.GetError().GetCode(), File::kEof);

  // A file that takes only part of the text: disk full.
  Testing::MemoryFile full;
  full.SetCapacity(6);
  EXPECT_FALSE(Archive::Utility::WriteStringToFile(&full, std::string("abcdef")));
  EXPECT_EQ(full.GetError().GetCode(), File::kDiskFull);

  // An error set before: the count is still tried, the text is not written.
  CollectingStream failed;
  failed.SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  EXPECT_FALSE(Archive::Utility::WriteStringToFile(&failed, std::string("abc")));
  EXPECT_EQ(failed.bytes, std::string("\x03\0\0\0", 4));
  Testing::MemoryFile failedFile;
  failedFile.SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  EXPECT_FALSE(Archive::Utility::WriteStringToFile(&failedFile, W(u"abc")));
  EXPECT_TRUE(failedFile.Data().empty());
}

// A count of 0xFFFFFFFF over 10 bytes, from a file that knows its size and
// from one that does not.
void CheckHugeCounts() {
  const std::string bytes = std::string("\xff\xff\xff\xff", 4) + std::string(10, 'x');
  Testing::MemoryFile sized(bytes);
  WString wide;
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&sized, wide));
  EXPECT_EQ(sized.GetError().GetCode(), File::kEof);
  Testing::MemoryFile sizedNarrow(bytes);
  std::string narrow;
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&sizedNarrow, narrow));
  EXPECT_EQ(sizedNarrow.GetError().GetCode(), File::kEof);
  StreamInput stream(bytes);
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&stream, wide));
  EXPECT_EQ(stream.GetError().GetCode(), File::kEof);
  StreamInput streamNarrow(bytes);
  EXPECT_FALSE(Archive::Utility::ReadStringFromFile(&streamNarrow, narrow));
  EXPECT_EQ(streamNarrow.GetError().GetCode(), File::kEof);
}

TEST(CountedStrings, AHugeCountOverTenBytesIsRefusedWithoutALargeAllocation) {
  CheckHugeCounts();
  if (std::getenv("KESTROM_ARCHIVE_LOW_ALLOCATION_CHILD")) return;
  ASSERT_EQ(Testing::MissingPrograms({"readlink"}), "");
  // Once more in a child whose sanitizer aborts on any allocation above
  // 16 MiB, so a read that sized its buffer from the count would die.
  const std::string self = Testing::Capture("readlink /proc/" + std::to_string(::getpid()) + "/exe");
  ASSERT_FALSE(self.empty());
  int status = -1;
  const std::string out = Testing::Capture(
      "KESTROM_ARCHIVE_LOW_ALLOCATION_CHILD=1 "
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=16:allocator_may_return_null=0\" " +
          ArchiveTest::Quote(self.substr(0, self.find('\n'))) +
          " --gtest_filter=CountedStrings.AHugeCountOverTenBytesIsRefusedWithoutALargeAllocation 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(ArchiveFileTypes, TopmostAndLinkKinds) {
  for (unsigned int t = 0; t < 260; ++t) {
    const file_type type = static_cast<file_type>(t);
    EXPECT_EQ(Archive::Utility::FileTypeIsTopmost(type), t >= 129 && t <= 143) << t;
    EXPECT_EQ(Archive::Utility::FileTypeIsLink(type), t == 150 || t == 151 || t == 154 || t == 155) << t;
  }
}

TEST(ArchivePaths, FullNamesOfDirectoriesAndTheirEntries) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "touch"}), "");
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + ArchiveTest::Quote(temp.Join("Sub/Deep")) + " && touch " +
                              ArchiveTest::Quote(temp.Join("Sub/File.txt"))),
            0);
  std::unique_ptr<rio_dir> sub(OSFiles()->OpenDir(Common::Utf8ToWString(temp.Join("Sub")).c_str()));
  ASSERT_TRUE(sub);
  const WString subPath = Common::Utf8ToWString(temp.Join("Sub"));
  EXPECT_EQ(Archive::Utility::GetFullName(sub.get(), nullptr), subPath);
  std::unique_ptr<i_dir::iterator> file(sub->GetIterator(W(u"File.txt").c_str()));
  ASSERT_TRUE(file);
  EXPECT_EQ(Archive::Utility::GetFullName(sub.get(), file.get()), subPath + W(u"/File.txt"));
  EXPECT_EQ(Archive::Utility::GetFullName(nullptr, file.get()), W(u"File.txt"));
  EXPECT_EQ(Archive::Utility::GetFullName(nullptr, nullptr), WString());

  std::unique_ptr<ri_dir> deep(sub->OpenDir(W(u"Deep").c_str()));
  ASSERT_TRUE(deep);
  std::unique_ptr<ri_dir> origin(Archive::Utility::GetOriginDirCaseSensitive(deep.get()));
  ASSERT_TRUE(origin);
  ASSERT_NE(origin->FullPath(), nullptr);
  EXPECT_EQ(WString(origin->FullPath()), WString(deep->FullPath()));
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(subPath), subPath);
  // Through the Unix tree: a file as its directory lists it, a missing one
  // or a name the tree does not know unchanged.
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(subPath + W(u"/File.txt")), subPath + W(u"/File.txt"));
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(subPath + W(u"/Deep/")), subPath + W(u"/Deep/"));
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(subPath + W(u"/missing.txt")), subPath + W(u"/missing.txt"));
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(W(u"relative/File.txt")), W(u"relative/File.txt"));
  EXPECT_EQ(Archive::Utility::GetRealCaseForFilename(WString()), WString());
}

}  // namespace
