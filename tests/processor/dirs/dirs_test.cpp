// User and application directories, all inside the test's own temporary
// directory: /var/lib, HOME, /tmp and the executable's directory are
// remapped there. Planted links and files at the next temporary names,
// the storage union's order with the common directory writable, read-only
// and missing, the home directory and levels that would lead elsewhere,
// the fallback data directory and the messages.

#include "processor/dirs/dirs.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"
#include "file/unix/union_dir.h"

namespace dirs_test {

using Processor::String;

// While alive, the calling thread (the one that runs the test) obeys file
// permission bits even as root: its effective set loses the two
// capabilities that override them. The permitted set keeps them, so they
// come back afterwards.
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~PermissionBitsApply() {
    if (active_) (void)syscall(SYS_capset, &header_, saved_);
  }
  bool Active() const { return active_ || geteuid() != 0; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

std::string Shell(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string PathOf(rio_dir* dir) { return dir ? String(dir->FullPath()).ToUtf8() : std::string(); }

class UserDirsTest : public testing::Test {
 protected:
  void SetUp() override {
    common_ = tmp_.Join("varlib");
    home_ = tmp_.Join("home");
    temp_ = tmp_.Join("tmp");
    exec_ = tmp_.Join("exe");
    for (const std::string& dir : {common_, home_, temp_, exec_}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    Processor::RemapDirectoryForTests(FILE_TYPE_COMMON_APPDATA, common_);
    Processor::RemapDirectoryForTests(FILE_TYPE_USER_APPDATA, home_);
    Processor::RemapDirectoryForTests(FILE_TYPE_TEMP, temp_);
    Processor::RemapDirectoryForTests(Processor::kExecDirRemap, exec_);
  }
  void TearDown() override {
    Processor::DrawTempNamesForTests({});
    for (file_type kind : {FILE_TYPE_COMMON_APPDATA, FILE_TYPE_USER_APPDATA, FILE_TYPE_TEMP, Processor::kExecDirRemap})
      Processor::RemapDirectoryForTests(kind, "");
    (void)Testing::RunShell("chmod -R u+rwx '" + tmp_.Path() + "'");
  }

  // The temporary name of the draw `n`.
  std::string Temp(const char* prefix, unsigned long long n) const {
    char random[21];
    std::snprintf(random, sizeof(random), "%020llu", n);
    return temp_ + "/" + prefix + random + ".tmp";
  }

  Testing::TempDir tmp_;
  std::string common_, home_, temp_, exec_;
};

TEST_F(UserDirsTest, ATempFileIsNeverMadeThroughAPlantedLinkNorOverAPlantedFile) {
  const std::string victim = tmp_.Join("victim");
  ASSERT_EQ(Testing::RunShell("printf keep > '" + victim + "' && ln -s '" + victim + "' '" + Temp("tmp", 0) +
                              "' && ln -s '" + tmp_.Join("absent") + "' '" + Temp("tmp", 1) + "' && printf mine > '" +
                              Temp("tmp", 2) + "'"),
            0);
  Processor::DrawTempNamesForTests({0, 1, 2, 3, 4});
  String path(u"untouched");
  std::unique_ptr<rio_file> file(Processor::CreateUserTempFile(path));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(path.ToUtf8(), Temp("tmp", 3));
  EXPECT_EQ(Shell("stat -c %a '" + Temp("tmp", 3) + "'"), "600");
  EXPECT_EQ(Shell("readlink '" + Temp("tmp", 0) + "'"), victim);
  EXPECT_EQ(Shell("cat '" + victim + "'"), "keep");
  EXPECT_FALSE(Exists(tmp_.Join("absent")));  // the dangling link made nothing
  EXPECT_EQ(Shell("cat '" + Temp("tmp", 2) + "'"), "mine");

  // The next call draws the next name.
  String second;
  std::unique_ptr<rio_file> again(Processor::CreateUserTempFile(second));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(second.ToUtf8(), Temp("tmp", 4));
}

// What killed runs left in the temporary directory, however much of it,
// costs no tries: the names of older runs (numbered ones, past the ten
// thousand they once stopped at) are never drawn, and a taken random name
// only draws another. Only a draw taken every time gives up, bounded.
TEST_F(UserDirsTest, LeftoversOfKilledRunsNeverStopANewTempName) {
  for (unsigned int n = 0; n <= 10000; ++n) {
    for (const char* prefix : {"tmp", "tmpd"}) {
      const std::string name = temp_ + "/" + prefix + std::to_string(n) + ".tmp";
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
  }
  const unsigned long long taken = 0x5eed;
  for (unsigned long long n = 0; n < Processor::kTempNameTries; ++n) {
    for (const char* prefix : {"tmp", "tmpd"}) ASSERT_EQ(::mkdir(Temp(prefix, taken + n).c_str(), 0700), 0);
  }
  std::vector<unsigned long long> allTaken, lastFree;
  for (unsigned long long n = 0; n < Processor::kTempNameTries; ++n) allTaken.push_back(taken + n);
  lastFree = allTaken;
  lastFree.back() = 7;
  const struct {
    const char* what;
    std::vector<unsigned long long> draws;  // none: the generator's
    bool made;
  } cases[] = {
      {"random names beside 20,002 numbered leftovers", {}, true},
      {"every draw but the last one taken", lastFree, true},
      {"every draw taken", allTaken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Processor::DrawTempNamesForTests(c.draws);
    String path(u"untouched");
    std::unique_ptr<rio_file> file(Processor::CreateUserTempFile(path));
    Processor::DrawTempNamesForTests(c.draws);
    std::unique_ptr<rio_dir> dir(Processor::GetUserTempDirSubDir());
    Processor::DrawTempNamesForTests({});
    EXPECT_EQ(file != nullptr, c.made);
    EXPECT_EQ(dir != nullptr, c.made);
    if (!c.made) {
      EXPECT_EQ(path, String(u"untouched"));
      continue;
    }
    const std::string made = path.ToUtf8();
    const std::string prefix = temp_ + "/tmp";
    ASSERT_EQ(made.compare(0, prefix.size(), prefix), 0) << made;
    const std::string random = made.substr(prefix.size());
    ASSERT_EQ(random.size(), 20u + 4u) << made;
    EXPECT_EQ(random.find_first_not_of("0123456789"), 20u) << made;
    EXPECT_EQ(random.substr(20), ".tmp");
    if (!c.draws.empty()) {
      EXPECT_EQ(made, Temp("tmp", 7));
      EXPECT_EQ(PathOf(dir.get()), Temp("tmpd", 7) + "/");
    }
    EXPECT_EQ(Shell("stat -c %a '" + made + "'"), "600");
    EXPECT_EQ(Shell("stat -c %a '" + PathOf(dir.get()) + "'"), "700");
    ASSERT_EQ(::unlink(made.c_str()), 0);
    ASSERT_EQ(::rmdir(PathOf(dir.get()).c_str()), 0);
  }
  // The leftovers are as they were.
  EXPECT_EQ(Shell("ls '" + temp_ + "' | wc -l"), std::to_string(2 * 10001 + 2 * Processor::kTempNameTries));
}

TEST_F(UserDirsTest, ATempDirectoryThatRefusesCreationGivesNullAtOnceAndLeavesThePath) {
  PermissionBitsApply bits;
  ASSERT_TRUE(bits.Active()) << "cannot make permission bits apply to the test thread";
  ASSERT_EQ(::chmod(temp_.c_str(), 0555), 0);
  String path(u"untouched");
  EXPECT_EQ(Processor::CreateUserTempFile(path), nullptr);
  EXPECT_EQ(path, String(u"untouched"));
  EXPECT_EQ(Processor::GetUserTempDirSubDir(), nullptr);
}

TEST_F(UserDirsTest, ATempSubdirectoryTakesTheNextFreeNameWithMode700) {
  ASSERT_EQ(::mkdir(Temp("tmpd", 0).c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), Temp("tmpd", 1).c_str()), 0);
  Processor::DrawTempNamesForTests({0, 1, 2});
  std::unique_ptr<rio_dir> dir(Processor::GetUserTempDirSubDir());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(PathOf(dir.get()), Temp("tmpd", 2) + "/");
  EXPECT_EQ(Shell("stat -c %a '" + Temp("tmpd", 2) + "'"), "700");
  EXPECT_FALSE(Exists(tmp_.Join("elsewhere")));
}

TEST_F(UserDirsTest, DataDirectoriesAreMadeLevelByLevel) {
  std::unique_ptr<rio_dir> user(Processor::GetUserApplicationDataDir(String(u"App"), String(u"Sub"), String(u"Leaf")));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(PathOf(user.get()), home_ + "/.App/Sub/Leaf/");
  EXPECT_TRUE(IsDir(home_ + "/.App/Sub/Leaf"));
  std::unique_ptr<rio_dir> common(Processor::GetCommonApplicationDataDir(String(u"App"), String(u"Sub"), String()));
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(PathOf(common.get()), common_ + "/App/Sub/");
  EXPECT_TRUE(IsDir(common_ + "/App/Sub"));

  // The leaf alone gets the caller's rights.
  const file_access_internals access{0, 0750};
  std::unique_ptr<rio_dir> storage(
      Processor::GetUserApplicationStorageDir(nullptr, String(u"Store"), String(u"Sub"), String(u"Leaf"), &access));
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(PathOf(storage.get()), home_ + "/Store/Sub/Leaf/");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char leafMode[8], subMode[8];
  std::snprintf(leafMode, sizeof leafMode, "%o", 0750 & ~mask);
  std::snprintf(subMode, sizeof subMode, "%o", 0755 & ~mask);
  EXPECT_EQ(Shell("stat -c %a '" + home_ + "/Store/Sub/Leaf'"), leafMode);
  EXPECT_EQ(Shell("stat -c %a '" + home_ + "/Store/Sub'"), subMode);

  // Another computer: its remote files answer none, so nothing.
  const auto* computer = reinterpret_cast<const ComputerIdentifier*>(&access);
  EXPECT_EQ(Processor::GetUserApplicationStorageDir(computer, String(u"A"), String(u"B"), String(u"C"), nullptr), nullptr);
  EXPECT_EQ(Processor::GetApplicationStorageDir(computer, String(u"A"), String(u"B"), String(u"C"), nullptr), nullptr);
}

TEST_F(UserDirsTest, TheStorageUnionPutsTheCommonDirectoryFirstOnlyWhenItCanBeWritten) {
  const String a(u"App"), b(u"Sub"), c(u"Leaf");
  const std::string commonLeaf = common_ + "/App/Sub/Leaf/";
  const std::string homeLeaf = home_ + "/App/Sub/Leaf/";
  auto members = [&]() -> std::optional<std::vector<std::string>> {
    std::unique_ptr<rio_dir> dir(Processor::GetApplicationStorageDir(nullptr, a, b, c, nullptr));
    auto* unionDir = dynamic_cast<list_union_dir*>(dir.get());
    if (!unionDir) return std::nullopt;
    std::vector<std::string> paths;
    for (const for_union_dir_item* item = unionDir->List()->First(); item; item = item->next)
      paths.push_back(PathOf(item->dir));
    return paths;
  };

  // Writable: the common directory alone; the home one is not made.
  EXPECT_EQ(members(), (std::vector<std::string>{commonLeaf}));
  EXPECT_FALSE(Exists(home_ + "/App"));
  // Writable, and the home one exists already: both, common first.
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + homeLeaf + "'"), 0);
  EXPECT_EQ(members(), (std::vector<std::string>{commonLeaf, homeLeaf}));
  ASSERT_EQ(Testing::RunShell("rm -r '" + home_ + "/App'"), 0);

  {
    // Read-only: the home directory is made and comes first.
    PermissionBitsApply bits;
    ASSERT_TRUE(bits.Active()) << "cannot make permission bits apply to the test thread";
    ASSERT_EQ(Testing::RunShell("chmod a-w '" + commonLeaf + "'"), 0);
    EXPECT_EQ(members(), (std::vector<std::string>{homeLeaf, commonLeaf}));
    EXPECT_TRUE(IsDir(homeLeaf));
    ASSERT_EQ(Testing::RunShell("chmod u+w '" + commonLeaf + "'"), 0);
  }

  // Missing: the home directory alone.
  Processor::RemapDirectoryForTests(FILE_TYPE_COMMON_APPDATA, tmp_.Join("no-such-varlib"));
  EXPECT_EQ(members(), (std::vector<std::string>{homeLeaf}));

  // Home and common the same directory: the data directory there, no union.
  Processor::RemapDirectoryForTests(FILE_TYPE_COMMON_APPDATA, common_);
  Processor::RemapDirectoryForTests(FILE_TYPE_USER_APPDATA, common_);
  std::unique_ptr<rio_dir> same(Processor::GetApplicationStorageDir(nullptr, a, b, c, nullptr));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(dynamic_cast<list_union_dir*>(same.get()), nullptr);
  EXPECT_EQ(PathOf(same.get()), commonLeaf);
}

// Saves "value" (with `text`) through the storage directory and reads
// "elsewhere" back through it; 0 when both worked.
int SaveAndReadThroughTheStorageUnion(const std::string& text) {
  std::unique_ptr<rio_dir> dir(
      Processor::GetApplicationStorageDir(nullptr, String(u"App"), String(u"Sub"), String(u"Leaf"), nullptr));
  if (!dir) return 20;
  String valueName(u"value"), elsewhereName(u"elsewhere");
  std::unique_ptr<rio_file> value(dir->Create(valueName.GetTerminatedBuffer(), false, nullptr));
  if (!value) return 21;
  unsigned long done = 0;
  value->Write(text.data(), text.size(), done);
  if (done != text.size()) return 22;
  std::unique_ptr<ri_file> other(dir->OpenI(elsewhereName.GetTerminatedBuffer(), true));
  if (!other) return 23;
  char byte = 0;
  other->Read(&byte, 1, done);
  return done == 1 && byte == 'e' ? 0 : 24;
}

// Runs `body` in a forked child, with the common directory on a read-only
// bind mount of a private mount namespace when `readOnly` is set.
int InChild(const std::string& common, bool readOnly, int (*body)(const std::string&), const std::string& arg) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (readOnly && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     mount(common.c_str(), common.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                     mount(nullptr, common.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
      _exit(10);
    _exit(body(arg));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(UserDirsTest, AValueSavedThroughTheStorageUnionLandsInTheFirstMemberThatCanBeWritten) {
  const std::string commonLeaf = common_ + "/App/Sub/Leaf";
  const std::string homeLeaf = home_ + "/App/Sub/Leaf";
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + commonLeaf + "' '" + homeLeaf + "' && printf e > '" + homeLeaf +
                              "/elsewhere'"),
            0);
  // Writable: the machine-wide directory takes it.
  EXPECT_EQ(InChild(common_, false, SaveAndReadThroughTheStorageUnion, "shared"), 0);
  EXPECT_EQ(Shell("ls '" + commonLeaf + "'"), "value");
  EXPECT_EQ(Shell("cat '" + commonLeaf + "/value'"), "shared");
  EXPECT_EQ(Shell("ls '" + homeLeaf + "'"), "elsewhere");

  // Read-only: the user's own directory takes it, and what only the
  // machine-wide one holds is still read.
  ASSERT_EQ(Testing::RunShell("mv '" + homeLeaf + "/elsewhere' '" + commonLeaf + "/'"), 0);
  EXPECT_EQ(InChild(common_, true, SaveAndReadThroughTheStorageUnion, "own"), 0);
  EXPECT_EQ(Shell("cat '" + homeLeaf + "/value'"), "own");
  EXPECT_EQ(Shell("cat '" + commonLeaf + "/value'"), "shared");
}

TEST_F(UserDirsTest, TheStorageDirectoryAnswersWithItsFirstMembersPath) {
  std::unique_ptr<rio_dir> dir(Processor::GetApplicationStorageDir(nullptr, String(u"App"), String(u"Sub"),
                                                                   String(u"Leaf"), nullptr));
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(PathOf(dir.get()), common_ + "/App/Sub/Leaf/");
}

TEST_F(UserDirsTest, AHomeOrALevelThatWouldLeadElsewhereIsRefusedAndTheFallbackIsUsed) {
  Processor::RemapDirectoryForTests(FILE_TYPE_USER_APPDATA, "");
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  ASSERT_EQ(::mkdir(tmp_.Join("escape").c_str(), 0755), 0);
  Testing::RecordingTraceSink trace;
  for (const std::string& home : {home_ + "/../escape", home_ + "/./x", std::string("relative/home")}) {
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    std::unique_ptr<rio_dir> dir(Processor::GetUserApplicationDataDir(String(u"App"), String(u"Sub"), String(u"Leaf")));
    ASSERT_NE(dir, nullptr) << home;
    EXPECT_EQ(PathOf(dir.get()), exec_ + "/data/Leaf/") << home;
  }
  if (saved) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_FALSE(Exists(tmp_.Join("escape/.App")));
  Processor::RemapDirectoryForTests(FILE_TYPE_USER_APPDATA, home_);

  // Levels are single names: "..", "." and paths are refused.
  for (const char16_t* level : {u"..", u".", u"a/../../x", u"/etc", u""}) {
    std::unique_ptr<rio_dir> dir(
        Processor::GetUserApplicationStorageDir(nullptr, String(level), String(u"Sub"), String(u"Leaf"), nullptr));
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(PathOf(dir.get()), exec_ + "/data/Leaf/") << String(level).ToUtf8();
    std::unique_ptr<rio_dir> inner(
        Processor::GetUserApplicationStorageDir(nullptr, String(u"App"), String(level), String(u"Leaf"), nullptr));
    EXPECT_EQ(PathOf(inner.get()), exec_ + "/data/Leaf/") << String(level).ToUtf8();
  }
  EXPECT_EQ(Shell("ls -A '" + home_ + "'"), "");
  EXPECT_EQ(Shell("ls -A '" + tmp_.Path() + "'"), "escape\nexe\nhome\ntmp\nvarlib");
  EXPECT_GE(trace.Count(Common::kEventError, 1), 1u);
}

TEST_F(UserDirsTest, TheFallbackDataDirectoryAndTheMessagesOfWhatCouldNotBeOpened) {
  Testing::RecordingTraceSink trace;
  Processor::RemapDirectoryForTests(FILE_TYPE_COMMON_APPDATA, tmp_.Join("missing"));
  std::unique_ptr<rio_dir> dir(Processor::GetCommonApplicationDataDir(String(u"App"), String(u"Sub"), String(u"Leaf")));
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(PathOf(dir.get()), exec_ + "/data/Leaf/");
  const auto errors = trace.Events(Common::kEventError, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 102u);
  EXPECT_EQ(errors[0].text, "Cannot open folder \"" + tmp_.Join("missing") + "/\" for output");

  std::unique_ptr<rio_dir> data(Processor::GetFallbackDataDir(String()));
  EXPECT_EQ(PathOf(data.get()), exec_ + "/data/");

  // An executable directory where "data" cannot be made: a warning naming
  // the error, then the error that it cannot be opened.
  trace.Clear();
  ASSERT_EQ(Testing::RunShell("rm -r '" + exec_ + "/data' && printf x > '" + exec_ + "/data'"), 0);
  EXPECT_EQ(Processor::GetFallbackDataDir(String(u"Leaf")), nullptr);
  EXPECT_EQ(trace.Count(Common::kEventError, 1), 1u);
  EXPECT_EQ(trace.Count(Common::kEventWarning, 1), 0u);  // "data" exists, as a file
  PermissionBitsApply bits;
  ASSERT_TRUE(bits.Active());
  ASSERT_EQ(Testing::RunShell("rm '" + exec_ + "/data' && chmod a-w '" + exec_ + "'"), 0);
  trace.Clear();
  EXPECT_EQ(Processor::GetFallbackDataDir(String(u"Leaf")), nullptr);
  const auto warnings = trace.Events(Common::kEventWarning, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, 103u);
  EXPECT_EQ(warnings[0].text.rfind("Failed to create directory \"data\" in \"" + exec_ + "/\" with error code: ", 0), 0u)
      << warnings[0].text;
}

TEST_F(UserDirsTest, TheWriteAccessTestLeavesNothingBehind) {
  std::unique_ptr<rio_dir> dir(OSFiles()->OpenDir(reinterpret_cast<const unsigned short*>(String::FromUtf8(temp_).GetTerminatedBuffer())));
  EXPECT_FALSE(Processor::TestDirectoryForWriteAccess(nullptr));
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(Processor::TestDirectoryForWriteAccess(dir.get()));
  EXPECT_EQ(Shell("ls -A '" + temp_ + "'"), "");
}

}  // namespace
