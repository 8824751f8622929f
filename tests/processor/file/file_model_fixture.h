#pragma once

// A small tree made with coreutils for the file-model tests, and the few
// conversions they share.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "processor/string.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace FileModelTest {

inline Processor::String S(const std::string& text) { return Processor::String::FromUtf8(text); }
inline std::string Utf8(const Processor::String& text) { return text.ToUtf8(); }

// A name of 200 letters and one outside ASCII.
inline std::string LongName() { return std::string(196, 'l') + ".txt"; }
inline const char* NonAsciiName() { return "Gr\xc3\xbc\xc3\x9f" "e-\xe6\x97\xa5\xe6\x9c\xac.txt"; }

// The times plain.txt gets, in milliseconds since 1970.
constexpr double kPlainModified = 1614834367250.0;
constexpr double kPlainAccessed = 1641092645125.0;

// In `root`: plain.txt (with a modification time to the millisecond),
// sparse.bin (3 MiB of hole by truncate), dir/sub/deep.txt, link ->
// plain.txt, .hidden, and the long and the non-ASCII names.
inline void MakeTree(const std::string& root) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "truncate", "touch", "ln", "stat", "realpath", "printf"}), "");
  const std::string script = "set -e; cd " + Testing::Quote(root) +
                             "; printf 'hello world\\n' > plain.txt; truncate -s 3M sparse.bin"
                             "; mkdir -p dir/sub; printf deep > dir/sub/deep.txt; ln -s plain.txt link"
                             "; printf secret > .hidden; printf long > " +
                             Testing::Quote(LongName()) + "; printf wide > " + Testing::Quote(NonAsciiName()) +
                             "; touch -m -d @1614834367.250 plain.txt; touch -a -d @1641092645.125 plain.txt";
  ASSERT_EQ(Testing::RunShell(script), 0);
}

// Runs `body` in a child process and gives its exit status (-1 when it did
// not exit normally).
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace FileModelTest
