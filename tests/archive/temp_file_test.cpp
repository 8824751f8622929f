// Temporary files: the private directory and the files in it, their modes,
// and what is planted where a file is to be created.

#include "archive/temp_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive/temp_path.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "file/file_error.h"

namespace temp_file_test {

using ArchiveTest::Quote;
using ArchiveTest::W;

std::string Mode(const std::string& path) {
  std::string mode = Testing::Capture("stat -c %a " + Quote(path));
  while (!mode.empty() && mode.back() == '\n') mode.pop_back();
  return mode;
}

std::string g_parent;  // where TempParent puts the temporary files
Common::WString TempParent(const Common::WString& name) { return Common::Utf8ToWString(g_parent + "/") + name; }

// Points the calling thread's temporary files into `directory`.
class TempFilesIn {
 public:
  explicit TempFilesIn(const std::string& directory) {
    g_parent = directory;
    m_saved = Archive::SetArchiveGetTempFilePathCallback(&TempParent, false);
  }
  ~TempFilesIn() { Archive::SetArchiveGetTempFilePathCallback(m_saved, false); }

 private:
  Archive::GetTempFilePathCallback m_saved;
};

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(ArchiveTempFiles, APrivateDirectoryOf0700HoldsFilesOf0600) {
  ASSERT_EQ(Testing::MissingPrograms({"stat"}), "");
  Testing::TempDir temp;
  // The callback's directory need not exist yet.
  TempFilesIn in(temp.Join("not/there"));
  std::string path;
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateTemporaryFile(W(u"store.db"), path, file).IsSuccess());
  ASSERT_TRUE(file);
  const std::string directory = Parent(path);
  EXPECT_EQ(Parent(directory), temp.Join("not/there"));
  EXPECT_EQ(Mode(directory), "700");
  EXPECT_EQ(Mode(path), "600");
  EXPECT_NE(path.find("~store.db~"), std::string::npos);
  unsigned long done = 0;
  file->Write("abc", 3, done);
  EXPECT_EQ(done, 3u);

  // The next file of the process goes into the same directory, under
  // another name.
  std::string second;
  std::unique_ptr<rio_file> other;
  ASSERT_TRUE(Archive::Utility::CreateTemporaryFile(W(u"store.db"), second, other).IsSuccess());
  EXPECT_EQ(Parent(second), directory);
  EXPECT_NE(second, path);
  std::string reported;
  ASSERT_TRUE(Archive::Utility::TemporaryDirectoryFor(W(u"x"), reported).IsSuccess());
  EXPECT_EQ(reported, directory);

  // The spill file of the ordered stores: there, empty and 0600.
  const std::string spill = Common::WStringToUtf8(Archive::Utility::MakeUpTemporaryFileName());
  EXPECT_EQ(Parent(spill), directory);
  EXPECT_EQ(Mode(spill), "600");
  EXPECT_EQ(Testing::Capture("stat -c %s " + Quote(spill)), "0\n");
  EXPECT_NE(spill.find("~RadavUzid.swapFile.dat~"), std::string::npos);
}

TEST(ArchiveTempFiles, APlantedFileOrSymlinkMakesCreationFailAndStaysAsItWas) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp", "ln", "cp", "rm", "test"}), "");
  Testing::TempDir temp;
  const std::string target = temp.Join("target");
  const std::string copy = temp.Join("target.copy");
  ASSERT_EQ(Testing::RunShell("printf 'precious' > " + Quote(target) + " && cp " + Quote(target) + " " + Quote(copy)),
            0);
  struct Plant {
    const char* what;
    std::string recipe;  // makes temp/chosen
  } plants[] = {
      {"a file", "cp " + Quote(target) + " " + Quote(temp.Join("chosen"))},
      {"a symlink to a file", "ln -s " + Quote(target) + " " + Quote(temp.Join("chosen"))},
      {"a dangling symlink", "ln -s " + Quote(temp.Join("nothing")) + " " + Quote(temp.Join("chosen"))},
      {"a directory", "mkdir " + Quote(temp.Join("chosen"))},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(temp.Join("chosen")) + " && " + p.recipe), 0);
    std::unique_ptr<rio_file> file;
    const Common::Error error = Archive::Utility::CreateExclusiveFile(temp.Join("chosen"), file);
    EXPECT_EQ(error.GetCode(), File::kCreateError);
    EXPECT_FALSE(file);
    EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(target) + " " + Quote(copy)), 0);
    EXPECT_NE(Testing::RunShell("test -e " + Quote(temp.Join("nothing"))), 0);
  }
}

TEST(ArchiveTempFiles, APrivateDirectoryThatWasReplacedIsNeverUsedAgain) {
  Testing::TempDir temp;
  TempFilesIn in(temp.Path());
  std::string first;
  std::unique_ptr<rio_file> file;
  ASSERT_TRUE(Archive::Utility::CreateTemporaryFile(W(u"a"), first, file).IsSuccess());
  file.reset();
  const std::string directory = Parent(first);
  // Someone swaps the directory for a symlink to one of theirs, then for one
  // with other rights.
  const std::string theirs = temp.Join("theirs");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(theirs) + " && rm -rf " + Quote(directory) + " && ln -s " +
                              Quote(theirs) + " " + Quote(directory)),
            0);
  std::string second;
  ASSERT_TRUE(Archive::Utility::CreateTemporaryFile(W(u"a"), second, file).IsSuccess());
  EXPECT_NE(Parent(second), directory);
  EXPECT_EQ(Testing::Capture("ls -A " + Quote(theirs)), "");
  EXPECT_EQ(Mode(Parent(second)), "700");

  ASSERT_EQ(Testing::RunShell("chmod 755 " + Quote(Parent(second))), 0);
  std::string third;
  ASSERT_TRUE(Archive::Utility::CreateTemporaryFile(W(u"a"), third, file).IsSuccess());
  EXPECT_NE(Parent(third), Parent(second));
}

TEST(ArchiveTempFiles, NoTemporaryDirectoryIsAFailureThatSaysSo) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("touch " + Quote(temp.Join("file"))), 0);
  TempFilesIn in(temp.Join("file/below"));  // a plain file stands in the way
  std::string path;
  std::unique_ptr<rio_file> file;
  const Common::Error error = Archive::Utility::CreateTemporaryFile(W(u"a"), path, file);
  EXPECT_EQ(error.GetCode(), File::kCreateError);
  EXPECT_TRUE(path.empty());
  bool thrown = false;
  try {
    (void)Archive::Utility::MakeUpTemporaryFileName();
  } catch (const Common::Error& e) {
    thrown = true;
    EXPECT_EQ(e.GetCode(), File::kCreateError);
  }
  EXPECT_TRUE(thrown);
}

}  // namespace
