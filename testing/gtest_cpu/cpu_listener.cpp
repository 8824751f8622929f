// Linked into every test program: when ctest runs several tests in one
// process (an entry of scripts/test-register names itself in
// KESTROM_TEST_GROUP), each test's own CPU (user and system time of the
// process and of the children it waited for) gets its line in the log that
// KESTROM_TEST_CPU_LOG names, in the form scripts/test-cpu writes for a test
// run alone, with the entry's name as a fifth field. The entry's own line
// (scripts/test-cpu) then holds what is left: the process's start and exit
// and the suites' set-up, which scripts/test-times books to the entry.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cpu_listener_cpp {
namespace {

struct Times {
  double user = 0;
  double sys = 0;
};

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

Times Now() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {Seconds(self.ru_utime) + Seconds(children.ru_utime), Seconds(self.ru_stime) + Seconds(children.ru_stime)};
}

// The form of bash's `times`, which scripts/test-times reads.
std::string Bash(double seconds) {
  char text[32];
  const int minutes = static_cast<int>(seconds / 60);
  std::snprintf(text, sizeof text, "%dm%.3fs", minutes, seconds - 60.0 * minutes);
  return text;
}

class CpuListener : public testing::EmptyTestEventListener {
 public:
  CpuListener(std::string log, std::string group) : log_(std::move(log)), group_(std::move(group)) {}

  void OnTestStart(const testing::TestInfo&) override { start_ = Now(); }

  void OnTestEnd(const testing::TestInfo& info) override {
    const Times end = Now();
    const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\t" +
                             Bash(end.user - start_.user) + "\t" + Bash(end.sys - start_.sys) + "\t" +
                             (info.result()->Failed() ? "1" : "0") + "\t" + group_ + "\n";
    // One write of one line in append mode, so that entries ending together
    // never mix their lines.
    const int fd = open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
  }

 private:
  std::string log_;
  std::string group_;
  Times start_;
};

// Set up before main() (GoogleTest's own main): the listener must be in
// place before the first test starts. The variable is taken out of the
// environment so that a test program a test starts does not log as well.
[[maybe_unused]] const bool kListening = [] {
  const char* group = std::getenv("KESTROM_TEST_GROUP");
  const char* log = std::getenv("KESTROM_TEST_CPU_LOG");
  if (group == nullptr || log == nullptr || *log == '\0') return false;
  testing::UnitTest::GetInstance()->listeners().Append(new CpuListener(log, group));
  unsetenv("KESTROM_TEST_GROUP");
  return true;
}();

}  // namespace
}  // namespace cpu_listener_cpp
