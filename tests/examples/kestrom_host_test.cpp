// The stand-in host tool run as the user runs it: a subprocess whose exit
// status is the host interface's result code.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/host/library/host_test_util.h"

namespace {

std::string Tool() { return KESTROM_HOST_TOOL; }

// The tool's exit status (its result code), with its output in `output`.
int RunTool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(Tool() + " " + arguments + " 2>&1", &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kestrom-host-XXXXXX";
    m_path = ::mkdtemp(name) != nullptr ? name : "";
  }
  ~TempDir() {
    if (!m_path.empty()) HostTest::Run("rm -rf '" + m_path + "'");
  }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

TEST(KestromHost, UsageAndArgumentErrorsGiveTheInvalidArgumentCode) {
  std::string out;
  EXPECT_EQ(RunTool("", &out), 65) << out;
  EXPECT_NE(out.find("usage: kestrom-host"), std::string::npos) << out;
  EXPECT_EQ(RunTool("--help", &out), 0) << out;
  EXPECT_EQ(RunTool("backup --help", &out), 0) << out;
  EXPECT_NE(out.find("--raw"), std::string::npos) << out;
  struct Case {
    const char* arguments;
    const char* says;
  };
  const Case cases[] = {
      {"frobnicate", "unknown command"},
      {"backup", "usage: kestrom-host backup"},
      {"backup only-one", "usage: kestrom-host backup"},
      {"backup a b c", "usage: kestrom-host backup"},
      {"backup --compression 10 a b", "--compression"},
      {"backup --compression x a b", "--compression"},
      {"backup --sector-size 1024 a b", "--sector-size"},
      {"backup --bogus a b", "unknown option"},
      {"info", "usage: kestrom-host info"},
      {"info a b", "usage: kestrom-host info"},
      {"info --bogus a", "unknown option"},
      {"read a", "usage: kestrom-host read"},
      {"read --pit 0 a b", "--pit"},
      {"read --disk -1 a b", "--disk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTool(c.arguments, &out), 65) << c.arguments << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << ": " << out;
  }
}

TEST(KestromHost, ADiskImageThatCannotBeOpenedIsAClearFailureAndNoArchive) {
  TempDir dir;
  { std::ofstream(dir.Join("empty.img")); }
  { std::ofstream(dir.Join("odd.img")) << "not a multiple of a sector"; }
  for (const char* image : {"missing.img", "empty.img", "odd.img"}) {
    std::string out;
    const int code = RunTool("backup " + dir.Join("vm.tib") + " " + dir.Join(image), &out);
    EXPECT_NE(code, 0) << image;
    EXPECT_LT(code, 256) << image << ": " << out;
    EXPECT_NE(out.find("cannot open the disk image"), std::string::npos) << image << ": " << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("vm.tib") + "'"), 0) << image;
  }
}

TEST(KestromHost, AnArchiveThatIsNotThereIsAClearFailureAndNothingIsWritten) {
  TempDir dir;
  HostTest::Run("mkdir '" + dir.Join("empty") + "'");
  for (const std::string& archive : {dir.Join("missing.tib"), dir.Join("empty/vm.tib")}) {
    std::string out;
    EXPECT_NE(RunTool("info " + archive, &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(RunTool("read " + archive + " " + dir.Join("out.img"), &out), 0) << archive;
    EXPECT_NE(out.find("cannot open the archive"), std::string::npos) << out;
    EXPECT_NE(HostTest::Run("test -e '" + dir.Join("out.img") + "'"), 0) << archive;
  }
}

}  // namespace
