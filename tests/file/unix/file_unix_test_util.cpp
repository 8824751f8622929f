#include "tests/file/unix/file_unix_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace FileUnixTest {

std::string Capture(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int InChild(int (*body)(const std::string&), const std::string& arg) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body(arg));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace FileUnixTest
