// Reaching a place's directory from its root over real trees made at run
// time (the local root of OSFiles()), a directory that the user nobody may
// not list, and credentials sent to a recording directory.

#include "enterprise/backup/places2/place_delegate.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <functional>
#include <string>

#include "common/text.h"
#include "enterprise/backup/places2/places_error.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/enterprise/file_manager/vfs/fake_dir.h"

namespace place_dirs_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const unsigned short* text) { return text ? Common::WStringToUtf8(WString(text)) : "(null)"; }

// The codes of a thrown error and its causes, outermost first; empty when
// nothing was thrown.
std::vector<unsigned int> Chain(const std::function<void()>& run, std::string* path = nullptr) {
  try {
    run();
  } catch (const Common::Error& error) {
    std::vector<unsigned int> codes;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
    if (path) *path = N(error.GetWString("path"));
    return codes;
  }
  return {};
}

std::unique_ptr<rio_dir> LocalRoot() { return std::unique_ptr<rio_dir>(OSFiles()->OpenRIODir()); }

class PlaceDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "ln", "mkfifo", "chmod"}), "");
    const std::string t = Testing::Quote(m_tmp.Path());
    ASSERT_EQ(Testing::RunShell("cd " + t + " && mkdir -p place/sub empty locked && echo a > place/a && " +
                                "echo b > file && ln -s place link && mkfifo fifo && echo c > locked/c && " +
                                "chmod 0711 . && chmod 0700 locked"),
              0);
  }
  WString Path(const std::string& rest) const { return W(m_tmp.Join(rest)); }

  const Common::Uri m_uri{W(std::string("smb://backup:secret@host/share/dir"))};
  Testing::TempDir m_tmp;
};

TEST_F(PlaceDirs, OpenDirAcceptsDirectoriesThatCanBeListed) {
  for (const char* rest : {"place", "place/", "empty", "empty/", "place/sub", "place//sub/"}) {
    SCOPED_TRACE(rest);
    const WString path = Path(rest);
    std::unique_ptr<rio_dir> dir = Places::OpenDir(LocalRoot(), path.c_str(), m_uri);
    ASSERT_NE(dir, nullptr);
    EXPECT_FALSE(dir->IsErrorPending());
    std::string want = m_tmp.Join(rest);
    while (want.size() > 1 && want.back() == '/') want.pop_back();
    for (std::size_t at; (at = want.find("//")) != std::string::npos;) want.erase(at, 1);
    want += "/";  // the full path of a local directory ends in a separator
    EXPECT_EQ(N(dir->FullPath()), want);
    // The directory stands on its own once the root is gone.
    std::unique_ptr<i_dir::iterator> listing(dir->GetIterator());
    ASSERT_NE(listing, nullptr);
  }
  EXPECT_FALSE(OSFiles()->IsErrorPending());
}

TEST_F(PlaceDirs, OpenDirRefusesWhatIsNoDirectory) {
  for (const char* rest : {"file", "link", "fifo", "missing"}) {
    SCOPED_TRACE(rest);
    const WString path = Path(rest);
    std::string shown;
    Testing::RecordingTraceSink trace;
    const std::vector<unsigned int> chain = Chain([&] { Places::OpenDir(LocalRoot(), path.c_str(), m_uri); }, &shown);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], Places::kCannotOpenPlaceCode);
    EXPECT_EQ(chain[1], File::kUnsupported);
    EXPECT_EQ(shown, "smb://backup@host/share/dir");
    ASSERT_EQ(trace.Count(1), 1u);
    EXPECT_EQ(N(trace.Events(1)[0].error.GetWString("path")), "smb://backup@host/share/dir");
  }
  // Below a missing directory the walk fails too.
  const WString deeper = Path("missing/deeper");
  const std::vector<unsigned int> chain = Chain([&] { Places::OpenDir(LocalRoot(), deeper.c_str(), m_uri); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], Places::kCannotOpenPlaceCode);
}

TEST_F(PlaceDirs, CreateDirReachesWithoutListing) {
  for (const char* rest : {"place", "empty/", "place/sub"}) {
    SCOPED_TRACE(rest);
    const WString path = Path(rest);
    std::unique_ptr<rio_dir> dir = Places::CreateDir(LocalRoot(), path.c_str(), m_uri);
    ASSERT_NE(dir, nullptr);
    EXPECT_FALSE(dir->IsErrorPending());
  }
}

// Runs `body` in a child process as the user nobody; its result is the
// child's exit status.
int AsNobody(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    int status = 100;
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
      status = body();
    _exit(status);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(PlaceDirs, ADirectoryNobodyCannotListIsRefusedWithItsCause) {
  ASSERT_EQ(geteuid(), 0u) << "the test switches to the user nobody and needs root for it";
  for (const char* rest : {"locked", "locked/"}) {
    SCOPED_TRACE(rest);
    const WString path = Path(rest);
    const int status = AsNobody([&] {
      const std::vector<unsigned int> chain = Chain([&] { Places::OpenDir(LocalRoot(), path.c_str(), m_uri); });
      if (chain.size() < 2 || chain[0] != Places::kCannotOpenPlaceCode) return 1;
      if (chain[1] != File::kAccessDenied) return 2;
      // The platform cause holds the errno.
      return chain.size() >= 3 && chain[2] == Common::CreateMessageCode(0, Common::kPosixErrorCode) ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
  }
  // Reaching it for creation lists nothing, so it is accepted.
  const WString path = Path("locked/");
  EXPECT_EQ(AsNobody([&] { return Places::CreateDir(LocalRoot(), path.c_str(), m_uri) ? 0 : 1; }), 0);
}

TEST(SetCredentialsOnDir, SendsOneRequestAndAcceptsTheHarmlessAnswers) {
  const struct {
    const char* user;
    const char* password;
    const char* path;
    const char* sent;  // null: nothing sent
  } kRequests[] = {
      {"", "", "/share", nullptr},
      {"u", "p", "/share/dir", "u:p@/share/dir"},
      {"u", "p", "", "u:p@(null)"},
      {"", "p", "/s", ":p@/s"},
      {"u", "", "/s", "u:@/s"},
  };
  for (const auto& row : kRequests) {
    SCOPED_TRACE(row.sent ? row.sent : "(nothing)");
    auto trace = std::make_shared<VfsTest::FakeTrace>();
    VfsTest::FakeDir dir(trace, "/");
    Places::SetCredentialsOnDir(&dir, {W(std::string(row.user)), W(std::string(row.password))},
                                W(std::string(row.path)));
    if (row.sent) {
      EXPECT_EQ(trace->credentials, std::vector<std::string>{row.sent});
    } else {
      EXPECT_TRUE(trace->credentials.empty());
    }
  }
  Places::SetCredentialsOnDir(nullptr, {W(std::string("u")), W(std::string("p"))}, WString());

  for (const unsigned int answer : {0u, File::kUnsupported, File::kAlreadyExist}) {
    auto trace = std::make_shared<VfsTest::FakeTrace>();
    VfsTest::FakeDir dir(trace, "/");
    dir.ioctlAnswer = answer;
    EXPECT_NO_THROW(Places::SetCredentialsOnDir(&dir, {W(std::string("u")), W(std::string("p"))}, W(std::string("/s"))));
    EXPECT_FALSE(dir.IsErrorPending());
  }
}

TEST(SetCredentialsOnDir, ARefusalNamesTheUserAndThePathButNoPassword) {
  for (const unsigned int answer : {File::kAccessDenied, File::kNetworkError, File::kNotFound}) {
    auto trace = std::make_shared<VfsTest::FakeTrace>();
    VfsTest::FakeDir dir(trace, "/");
    dir.ioctlAnswer = answer;
    Testing::RecordingTraceSink events;
    try {
      Places::SetCredentialsOnDir(&dir, {W(std::string("backup")), W(std::string("Very$ecret"))},
                                  W(std::string("/share/dir")));
      ADD_FAILURE() << "no error for " << std::hex << answer;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Places::kCannotAuthorizePlaceCode);
      EXPECT_EQ(error.GetSuberror().GetCode(), answer);
      EXPECT_EQ(N(error.GetWString("path")), "/share/dir");
      EXPECT_EQ(N(error.GetWString("user")), "backup");
      EXPECT_EQ(error.GetText(), WString(TEXT_ERROR_CANNOT_AUTHORIZE_PLACE));
      std::string everything = N(error.GetText().c_str());
      for (const char* field : {"path", "user", "password"}) everything += N(error.GetWString(field));
      for (const auto& event : events.Events()) {
        everything += event.text;
        for (const auto& f : event.fields) everything += f.text;
      }
      EXPECT_EQ(everything.find("Very$ecret"), std::string::npos) << everything;
      EXPECT_EQ(events.Count(1), 1u);
    }
    EXPECT_FALSE(dir.IsErrorPending());
  }
}

}  // namespace
