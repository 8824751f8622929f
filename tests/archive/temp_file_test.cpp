// Temporary files: the private directory and the files in it, their modes,
// and what is planted where a file is to be created.

#include "archive/temp_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <vector>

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

// The private directories that processes which are gone left behind (a
// killed process runs no destructor) are cleared by the next process that
// makes one in the same place, with the spill files in them; a directory a
// living process locks, another user's or mode's, a link, one holding
// anything else, one of the earlier unlocked form (a living process of an
// older build may own it, whatever its age) and one still being made all
// stay as they are.
TEST(ArchiveTempFiles, LeftoverPrivateDirectoriesOfGoneProcessesAreClearedByTheNextOne) {
  ASSERT_EQ(Testing::MissingPrograms({"flock", "touch"}), "");
  Testing::TempDir temp;
  const std::string parent = temp.Join("tmp");
  const std::string aside = temp.Join("aside");
  struct Leftover {
    const char* name;
    const char* setup;  // run in `parent`, the folder made already
    bool cleared;
  } const leftovers[] = {
      {"kestrom-tmp-AAAAAAAAAAAA", "", true},
      {"kestrom-tmp-BBBBBBBBBBBB", "touch d/12345678~RadavUzid.swapFile.dat~ d/ABCDEFGH~x~", true},
      {"kestrom-CCCCCCCCCCCC", "touch -d '2 hours ago' d", false},
      {"kestrom-DDDDDDDDDDDD", "touch -d '2 hours ago' d/12345678~s~ d", false},
      {"kestrom-mk-MMMMMMMMMMMM", "", false},
      {"kestrom-EEEEEEEEEEEE", "", false},
      {"kestrom-DDDDDDDDDDDF", "touch -d '2 hours ago' d/12345678~s~ && touch d/ABCDEFGH~new~", false},
      {"kestrom-tmp-FFFFFFFFFFFF", "touch d/notours", false},
      {"kestrom-tmp-GGGGGGGGGGGG", "chmod 755 d", false},
      {"kestrom-tmp-HHHHHHHHHHHH", "chown 61064 d", false},
      {"kestrom-tmp-IIIIIIIIIIII", "ln -s ../aside/f d/12345678~s~", false},
      {"kestrom-tmp-JJJJJJJJJJJJ", "mkdir d/12345678~s~", false},
  };
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(parent) + " " + Quote(aside) + " && touch " + Quote(aside + "/f")), 0);
  for (const Leftover& l : leftovers) {
    std::string setup = l.setup;
    for (std::size_t at = setup.find("d/"); at != std::string::npos; at = setup.find("d/", at + 1))
      setup.replace(at, 1, l.name);
    for (std::size_t at = setup.find(" d"); at != std::string::npos; at = setup.find(" d", at + 1))
      if (at + 2 == setup.size() || setup[at + 2] == ' ') setup.replace(at + 1, 1, l.name);
    ASSERT_EQ(Testing::RunShell("cd " + Quote(parent) + " && mkdir -m 700 " + l.name +
                                (setup.empty() ? std::string() : " && " + setup)),
              0)
        << l.name;
  }
  // A link in a leftover's name, to a folder of ours that looks like one.
  ASSERT_EQ(Testing::RunShell("mkdir -m 700 " + Quote(aside + "/dir") + " && ln -s ../aside/dir " +
                              Quote(parent + "/kestrom-tmp-KKKKKKKKKKKK")),
            0);
  // A living process holds one (flock on the folder, as its owner does).
  const std::string held = parent + "/kestrom-tmp-LLLLLLLLLLLL";
  ASSERT_EQ(Testing::RunShell("mkdir -m 700 " + Quote(held) + " && touch " + Quote(held + "/12345678~s~")), 0);
  const std::string ready = temp.Join("ready");
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execl("/bin/sh", "sh", "-c",
          ("exec flock " + Quote(held) + " sh -c 'touch " + Quote(ready) + " && sleep 60'").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && Testing::RunShell("test -e " + Quote(ready)) != 0; ++i) usleep(20000);

  std::string directory;
  EXPECT_TRUE(Archive::Utility::PrivateTemporaryDirectory(parent, directory).IsSuccess());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  for (const Leftover& l : leftovers)
    EXPECT_EQ(Testing::RunShell("test -e " + Quote(parent + "/" + l.name)) != 0, l.cleared) << l.name;
  EXPECT_EQ(Testing::RunShell("test -e " + Quote(held + "/12345678~s~")), 0);
  EXPECT_EQ(Testing::RunShell("test -L " + Quote(parent + "/kestrom-tmp-KKKKKKKKKKKK") + " && test -d " +
                              Quote(aside + "/dir") + " && test -f " + Quote(aside + "/f")),
            0);
  EXPECT_EQ(Testing::RunShell("test -e " + Quote(parent + "/kestrom-tmp-FFFFFFFFFFFF/notours")), 0);
  // Its own directory, made and locked, is the one this process uses.
  EXPECT_EQ(Parent(directory), parent);
  EXPECT_EQ(Mode(directory), "700");
}

// Many processes making their private directories in one place at once,
// each sweeping it as it makes its first: none loses its directory or the
// file it made in there, whenever another's sweep runs.
TEST(ArchiveTempFiles, ASweepBesideManyCreationsTakesNoLivingProcesssDirectory) {
  Testing::TempDir temp;
  constexpr int kRounds = 6, kProcesses = 48;
  for (int round = 0; round < kRounds; ++round) {
    const std::string parent = temp.Join("tmp" + std::to_string(round));
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char go;
        if (::read(start[0], &go, 1) != 0) _exit(2);
        std::string directory;
        if (Archive::Utility::PrivateTemporaryDirectory(parent, directory).Failed()) _exit(3);
        std::unique_ptr<rio_file> file;
        const std::string path = directory + "/12345678~s~";
        if (Archive::Utility::CreateExclusiveFile(path, file).Failed()) _exit(4);
        // Long enough for the others' sweeps to pass over it.
        usleep(50000);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) _exit(5);
        std::string again;
        if (Archive::Utility::PrivateTemporaryDirectory(parent, again).Failed() || again != directory) _exit(6);
        // Killed, as far as its directory knows: no destructor runs.
        _exit(0);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
  }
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
