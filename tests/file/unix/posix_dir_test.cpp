#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "file/unix/posix_path.h"
#include "testing/narrow_text.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace posix_dir_test {

using FileUnixTest::W;

using Testing::Narrow;

std::string PathOf(rio_dir* dir) { return dir ? static_cast<posix_dir*>(dir)->Path() : "<null>"; }

TEST(PosixPaths, LexicalComposition) {
  const struct {
    const char* base;
    const char* name;
    const char* result;
  } cases[] = {
      {"/data", "a//b/./c/..", "/data/a/b"},
      {"/data", "../x", "/x"},
      {"/data", "/etc/x", "/etc/x"},
      {"/data", "../../..", "/"},
      {"/data", "...", "/data/..."},
      {"/data", ".hidden/", "/data/.hidden"},
      {"/", "a", "/a"},
      {"/", "..", "/"},
      {"/data", "", "/data"},
      {"/data", ".", "/data"},
      {"/a/b", "../../c", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    std::string base = c.base;
    GetPosixPath<char>(base, c.name);
    EXPECT_EQ(base, c.result);
  }
}

TEST(PosixPaths, Comparison) {
  const struct {
    const char* a;
    const char* b;
    dir_compare result;
  } cases[] = {
      {"/a", "/a", DIR_COMPARE_SAME},      {"/a", "/a/b", DIR_COMPARE_INSIDE},
      {"/a", "/ab", DIR_COMPARE_UNRELATED}, {"/a/b", "/a", DIR_COMPARE_UNRELATED},
      {"/", "/x", DIR_COMPARE_INSIDE},      {"/", "/", DIR_COMPARE_SAME},
      {"/a", "/b/c", DIR_COMPARE_UNRELATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ComparePosixPaths<char>(c.a, c.b), c.result);
  }
  const char* text = "a/b/c";
  EXPECT_STREQ(GetLastPosixPathComponent(text), "c");
  EXPECT_STREQ(GetLastPosixPathComponent("c"), "c");
  EXPECT_STREQ(GetLastPosixPathComponent("a/b/"), "");
}

TEST(PosixDir, OpenDirComposesWithoutLookingAtTheDisk) {
  posix_dir dir("/data");
  std::unique_ptr<rio_dir> sub(dir.OpenDir(W("no/such/../thing").c_str()));
  EXPECT_EQ(PathOf(sub.get()), "/data/no/thing");
  EXPECT_TRUE(dir.GetError().IsSuccess());
  std::unique_ptr<rio_dir> self(dir.OpenRIODir());
  EXPECT_EQ(PathOf(self.get()), "/data");
}

TEST(PosixDir, OpenDirOfFileSplitsAtTheLastSlash) {
  posix_dir dir("/data");
  const struct {
    const char* name;
    const char* dir;
    const char* rest;
  } cases[] = {
      {"c", "/data", "c"},
      {"a/b/c", "/data/a/b", "c"},
      {"a/b/", "/data/a/b", ""},
      {"/x/y", "/x", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::WString name = W(c.name);
    const unsigned short* p = name.c_str();
    std::unique_ptr<rio_dir> d(dir.OpenDirOfFile(p));
    EXPECT_EQ(PathOf(d.get()), c.dir);
    EXPECT_EQ(Narrow(p), c.rest);
  }
  const unsigned short unconvertible[] = {'a', '/', 0xD800, 0};
  const unsigned short* p = unconvertible;
  const unsigned short bad[] = {0xD800, '/', 'x', 0};
  p = bad;
  EXPECT_EQ(dir.OpenDirOfFile(p), nullptr);
  EXPECT_EQ(p, bad);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOutOfMemory);
}

TEST(PosixDir, SpecialDirectories) {
  posix_dir dir("/");
  std::unique_ptr<rio_dir> lib(dir.OpenSpecialDir(FILE_TYPE_COMMON_APPDATA));
  EXPECT_EQ(PathOf(lib.get()), "/var/lib");
  std::unique_ptr<rio_dir> tmp(dir.OpenSpecialDir(FILE_TYPE_TEMP));
  EXPECT_EQ(PathOf(tmp.get()), "/tmp");
  EXPECT_EQ(dir.OpenSpecialDir(FILE_TYPE_DIRECTORY), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);

  const char* saved = std::getenv("HOME");
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const char* value : {"", "relative/home"}) {
    setenv("HOME", value, 1);
    EXPECT_EQ(dir.OpenSpecialDir(FILE_TYPE_USER_APPDATA), nullptr);
    EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
  }
  unsetenv("HOME");
  EXPECT_EQ(dir.OpenSpecialDir(FILE_TYPE_USER_LOCAL_APPDATA), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
  setenv("HOME", "/home/someone/", 1);
  std::unique_ptr<rio_dir> user(dir.OpenSpecialDir(FILE_TYPE_USER_APPDATA));
  EXPECT_EQ(PathOf(user.get()), "/home/someone");
  if (home)
    setenv("HOME", home->c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(PosixDir, FullPathCompareAndSeparators) {
  posix_dir root("/");
  posix_dir data("/data");
  EXPECT_EQ(Narrow(root.FullPath()), "/");
  EXPECT_EQ(Narrow(data.FullPath()), "/data/");
  EXPECT_EQ(data.FullPath(), data.FullPath());
  EXPECT_EQ(root.CompareDir(&data), DIR_COMPARE_INSIDE);
  EXPECT_EQ(data.CompareDir(&root), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(data.CompareDir(&data), DIR_COMPARE_SAME);
  EXPECT_EQ(data.CompareDir(nullptr), DIR_COMPARE_UNRELATED);
  EXPECT_TRUE(data.IsPathSeparator('/'));
  EXPECT_FALSE(data.IsPathSeparator('\\'));
  EXPECT_EQ(data.PathSeparator(), '/');
  EXPECT_TRUE(data.IsNativePath());
  EXPECT_EQ(data.DriveType(), FILE_TYPE_LOCAL_DRIVE);
}

TEST(PosixDir, TheRootStandsOnTheFirstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  posix_dir* root = OSFiles();
  EXPECT_EQ(root->Path(), cwd);
  EXPECT_EQ(OSFiles(), root);
}

// df's figures are compared on a volume of the test's own, where nothing
// else writes: on a disk shared with the tests beside it, the figures move
// between our reading and df's. mkfs keeps blocks for root, so the free and
// the available amounts differ there.
TEST(PosixDir, DriveSizeAgreesWithDf) {
  FileUnixTest::LoopImage image;
  ASSERT_EQ(image.Failure(), "");
  Testing::TempDir temp;
  const std::string mnt = temp.Join("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  EXPECT_TRUE(FileUnixTest::InMountNamespace([&] {
    ASSERT_EQ(::mount(image.Device().c_str(), mnt.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(Testing::RunShell("head -c 300000 /dev/urandom > " + FileUnixTest::Quote(mnt + "/data") +
                                " && sync -f " + FileUnixTest::Quote(mnt)),
              0);
    posix_dir dir(mnt);
    long long total = 0, free = 0, available = 0;
    dir.GetDriveSize(total, free, available);
    ASSERT_TRUE(dir.GetError().IsSuccess());
    const std::string df = FileUnixTest::Capture("df -B1 --output=size,used,avail " + FileUnixTest::Quote(mnt) +
                                                 " | tail -1");
    long long dfSize = 0, dfUsed = 0, dfAvail = 0;
    ASSERT_EQ(std::sscanf(df.c_str(), "%lld %lld %lld", &dfSize, &dfUsed, &dfAvail), 3) << df;
    EXPECT_EQ(total, dfSize);
    EXPECT_EQ(total - free, dfUsed);
    EXPECT_EQ(available, dfAvail);
    EXPECT_LT(available, free);
    EXPECT_GT(total - free, 300000);
  }));

  long long total = 0, free = 0, available = 0;
  posix_dir missing(temp.Join("missing"));
  total = free = available = 1;
  missing.GetDriveSize(total, free, available);
  EXPECT_EQ(total + free + available, 0);
  EXPECT_EQ(missing.GetError().GetCode(), File::kNotFound);
}

// --- opening and creating ------------------------------------------------------

class PosixOpen : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = std::make_unique<posix_dir>(m_temp.Path()); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(m_temp.Join(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(m_temp.Join(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(PosixOpen, OnlyCreateMakesFiles) {
  EXPECT_EQ(m_dir->OpenO(W("new").c_str(), true), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(m_dir->OpenIO(W("new").c_str(), false), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);
  EXPECT_EQ(m_dir->OpenI(W("new").c_str(), false), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);
  EXPECT_NE(access(m_temp.Join("new").c_str(), F_OK), 0);

  // Create in a missing directory keeps the errno-chosen code.
  EXPECT_EQ(m_dir->Create(W("no/such").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kNotFound);

  // A plain open failure becomes the create error, with the open error as cause.
  Write("file", "x");
  EXPECT_EQ(m_dir->Create(W("file/inside").c_str(), false, nullptr), nullptr);
  Common::Error error = m_dir->GetError();
  EXPECT_EQ(error.GetCode(), File::kCreateError);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kOpenError);
}

TEST_F(PosixOpen, CreateModes) {
  const mode_t mask = umask(022);
  std::unique_ptr<rio_file> a(m_dir->Create(W("a").c_str(), false, nullptr));
  file_access_internals access{0, 0600};
  std::unique_ptr<rio_file> b(m_dir->Create(W("b").c_str(), true, &access));
  umask(mask);
  ASSERT_TRUE(a && b);
  struct stat st;
  ASSERT_EQ(stat(m_temp.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(m_temp.Join("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Write("c", "old content");
  std::unique_ptr<rio_file> c(m_dir->Create(W("c").c_str(), true, nullptr));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Size(), 0);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
}

TEST_F(PosixOpen, WholeFileLocksOfUnsharedHandles) {
  Write("f", "content");
  std::unique_ptr<ri_file> reader(m_dir->OpenI(W("f").c_str(), false));
  ASSERT_TRUE(reader);
  std::unique_ptr<ri_file> reader2(m_dir->OpenI(W("f").c_str(), false));
  EXPECT_TRUE(reader2) << "read locks are shared";
  EXPECT_EQ(m_dir->OpenIO(W("f").c_str(), false), nullptr);
  Common::Error error = m_dir->GetError();
  EXPECT_EQ(error.GetCode(), File::kAccessDenied);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kLockError);
  EXPECT_EQ(m_dir->Create(W("f").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kAccessDenied);
  EXPECT_EQ(Read("f"), "content");
  // A shared handle takes no lock.
  std::unique_ptr<ro_file> writer(m_dir->OpenO(W("f").c_str(), true));
  EXPECT_TRUE(writer);
  reader.reset();
  reader2.reset();
  std::unique_ptr<ro_file> exclusive(m_dir->OpenO(W("f").c_str(), false));
  EXPECT_TRUE(exclusive);
  EXPECT_EQ(m_dir->OpenI(W("f").c_str(), false), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kAccessDenied);
}

// Child: holds a whole-file write lock on `path` until its stdin closes.
int HoldLockUntilReleased(const std::string& path) {
  posix_dir dir("/");
  std::unique_ptr<rio_file> file(dir.OpenIO(W(path).c_str(), false));
  if (!file) return 1;
  if (write(STDOUT_FILENO, "L", 1) != 1) return 2;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

TEST_F(PosixOpen, CreateOverAFileLockedByAnotherProcessFails) {
  Write("locked", "precious");
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    close(toChild[1]);
    close(fromChild[0]);
    _exit(HoldLockUntilReleased(m_temp.Join("locked")));
  }
  close(toChild[0]);
  close(fromChild[1]);
  char c = 0;
  ASSERT_EQ(read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');

  ASSERT_EQ(Testing::MissingPrograms({"lslocks"}), "");
  {
    struct stat st;
    ASSERT_EQ(stat(m_temp.Join("locked").c_str(), &st), 0);
    // lslocks names the lock by the file's inode; OFD locks show as OFDLCK.
    const std::string locks = FileUnixTest::Capture("lslocks -n -r -o TYPE,MODE,INODE");
    const std::string expected = "WRITE " + std::to_string(st.st_ino);
    EXPECT_NE(locks.find(expected), std::string::npos) << locks;
  }

  EXPECT_EQ(m_dir->Create(W("locked").c_str(), false, nullptr), nullptr);
  Common::Error error = m_dir->GetError();
  EXPECT_EQ(error.GetCode(), File::kAccessDenied);
  EXPECT_TRUE(error.Contains(File::kLockError));
  EXPECT_EQ(Read("locked"), "precious");

  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fromChild[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released with the holder's death: now the file can be created over.
  std::unique_ptr<rio_file> file(m_dir->Create(W("locked").c_str(), false, nullptr));
  EXPECT_TRUE(file);
  EXPECT_EQ(Read("locked"), "");
}

int SigxfszAfterOpens(const std::string& dirPath) {
  // Dispositions survive exec: start from the default.
  signal(SIGXFSZ, SIG_DFL);
  struct sigaction action;
  posix_dir dir(dirPath);
  std::unique_ptr<ri_file> reader(dir.OpenI(W("f").c_str(), true));
  if (!reader) return 2;
  sigaction(SIGXFSZ, nullptr, &action);
  if (action.sa_handler != SIG_DFL) return 3;
  std::unique_ptr<ro_file> writer(dir.OpenO(W("f").c_str(), true));
  if (!writer) return 4;
  sigaction(SIGXFSZ, nullptr, &action);
  return action.sa_handler == SIG_IGN ? 0 : 5;
}

// Needs a process in which nothing was opened for writing yet: the threadsafe
// death-test style runs the statement in a freshly executed test binary.
TEST(PosixOpenFresh, TheFirstOpenForWritingIgnoresSigxfsz) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Testing::TempDir temp;
  std::ofstream(temp.Join("f")) << "x";
  const auto probe = [&temp] {
    const int status = SigxfszAfterOpens(temp.Path());
    // exit() skips the destructors of this frame: remove the child's own
    // temporary directory here.
    Testing::RunShell("rm -rf " + FileUnixTest::Quote(temp.Path()));
    std::exit(status);
  };
  EXPECT_EXIT(probe(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PosixOpen, DescriptorsAreClosedOnExec) {
  Write("f", "x");
  std::unique_ptr<rio_file> file(m_dir->OpenIO(W("f").c_str(), true));
  ASSERT_TRUE(file);
  const int fd = static_cast<posix_file*>(file.get())->Descriptor();
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(PosixOpen, UnconvertibleNamesAndMissingKeys) {
  const unsigned short bad[] = {'x', 0xDC00, 0};
  EXPECT_EQ(m_dir->OpenI(bad, true), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kOutOfMemory);
  EXPECT_EQ(m_dir->OpenIO(static_cast<const file_identifier*>(nullptr), true), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kOpenError);
  EXPECT_EQ(m_dir->OpenO(static_cast<i_dir::iterator*>(nullptr), true), nullptr);
  EXPECT_EQ(m_dir->GetError().GetCode(), File::kOpenError);
}

}  // namespace
