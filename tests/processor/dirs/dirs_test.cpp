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
    for (file_type kind : {FILE_TYPE_COMMON_APPDATA, FILE_TYPE_USER_APPDATA, FILE_TYPE_TEMP, Processor::kExecDirRemap})
      Processor::RemapDirectoryForTests(kind, "");
    (void)Testing::RunShell("chmod -R u+rwx '" + tmp_.Path() + "'");
  }

  Testing::TempDir tmp_;
  std::string common_, home_, temp_, exec_;
};

TEST_F(UserDirsTest, ATempFileIsNeverMadeThroughAPlantedLinkNorOverAPlantedFile) {
  const std::string victim = tmp_.Join("victim");
  ASSERT_EQ(Testing::RunShell("printf keep > '" + victim + "' && ln -s '" + victim + "' '" + temp_ +
                              "/tmp0.tmp' && ln -s '" + tmp_.Join("absent") + "' '" + temp_ +
                              "/tmp1.tmp' && printf mine > '" + temp_ + "/tmp2.tmp'"),
            0);
  String path(u"untouched");
  std::unique_ptr<rio_file> file(Processor::CreateUserTempFile(path));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(path.ToUtf8(), temp_ + "/tmp3.tmp");
  EXPECT_EQ(Shell("stat -c %a '" + temp_ + "/tmp3.tmp'"), "600");
  EXPECT_EQ(Shell("readlink '" + temp_ + "/tmp0.tmp'"), victim);
  EXPECT_EQ(Shell("cat '" + victim + "'"), "keep");
  EXPECT_FALSE(Exists(tmp_.Join("absent")));  // the dangling link made nothing
  EXPECT_EQ(Shell("cat '" + temp_ + "/tmp2.tmp'"), "mine");

  // The next call takes the next name.
  String second;
  std::unique_ptr<rio_file> again(Processor::CreateUserTempFile(second));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(second.ToUtf8(), temp_ + "/tmp4.tmp");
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
  ASSERT_EQ(::mkdir((temp_ + "/tmpd0.tmp").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere").c_str(), (temp_ + "/tmpd1.tmp").c_str()), 0);
  std::unique_ptr<rio_dir> dir(Processor::GetUserTempDirSubDir());
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(PathOf(dir.get()), temp_ + "/tmpd2.tmp/");
  EXPECT_EQ(Shell("stat -c %a '" + temp_ + "/tmpd2.tmp'"), "700");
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
