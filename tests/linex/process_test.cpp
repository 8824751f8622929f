#include "linex/process.h"

#include "linex/at_calls.h"
#include "linex/system.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace process_test {

std::string ReadAll(FILE* stream) {
  std::string out;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) out.append(buffer, n);
  return out;
}

TEST(Process, CreateAnswersTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"true"}, 0},  // looked up in PATH
      {{"/bin/sh", "-c", "exit 200"}, 200},
      {{"/nonexistent/program"}, 127},
      {{"no-such-program-anywhere"}, 127},
      {{"/bin/sh", "-c", "kill -9 $$"}, -1},
  };
  for (const Case& c : cases) {
    LinuxEx::Process p;
    p.SetArgs(c.args);
    EXPECT_EQ(p.Create(), c.status) << c.args[0];
  }
}

TEST(Process, ArgumentsAreNeverReadByAShell) {
  Testing::TempDir dir;
  const std::string marker = dir.Join("marker");
  // A name as a crafted disk could carry it: with a shell this would create
  // the marker file.
  const std::string hostile = "x; touch " + marker;
  LinuxEx::Process p;
  p.SetArgs({"/bin/echo", hostile});
  EXPECT_EQ(p.Create(), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// The descriptor table of a running child, "fd -> target" per line.
std::string DescriptorsOf(pid_t pid) {
  std::string listing;
  const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = opendir(base.c_str());
  if (!d) return listing;
  std::vector<int> fds;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[4096];
    ssize_t n = readlink((base + std::to_string(fd)).c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    listing += std::to_string(fd) + " -> " + target + "\n";
  }
  return listing;
}

TEST(Process, ChildHasOnlyDevNullOnItsStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 3);
  LinuxEx::Process p;
  p.SetArgs({"sleep", "30"});
  ASSERT_TRUE(p.Start());
  close(leak);
  const std::string expected = "0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n";
  std::string seen;
  // The program may briefly open files of its own while it starts.
  for (int i = 0; i < 200 && (seen = DescriptorsOf(p.Pid())) != expected; ++i) usleep(10000);
  EXPECT_EQ(seen, expected);
  kill(p.Pid(), SIGKILL);
  EXPECT_EQ(p.Wait(), -1);
}

TEST(Process, RedirectionsAndEnvironment) {
  Testing::TempDir dir;
  const std::string out = dir.Join("out");
  LinuxEx::Process p;
  p.SetArgs({"/bin/sh", "-c", "echo \"$GREETING\"; echo err >&2"});
  p.SetEnvironment({"GREETING=hello world", "PATH=/usr/bin:/bin"});
  p.RedirectToFile(1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(p.Create(), 0);
  EXPECT_EQ(Testing::ReadWholeFile(out), "hello world\n");
}

// A host that closed its standard streams gets its pipes on 0, 1 and 2; a
// redirect from one of them must not be overwritten by an earlier one.
TEST(Process, SourcesOnTheStandardDescriptorsReachTheirOwnTargets) {
  Testing::TempDir dir;
  const std::string first = dir.Join("first");
  const std::string second = dir.Join("second");
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  const int a = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int b = open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bool placed = a >= 0 && b >= 0 && dup2(a, 1) == 1 && dup2(b, 2) == 2;
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  int status = -2;
  if (placed) {
    // Swapped: the child's output goes to our 2, its errors to our 1.
    LinuxEx::Process p;
    p.SetArgs({"/bin/sh", "-c", "echo out; echo err >&2"});
    p.RedirectToDescriptor(1, 2);
    p.RedirectToDescriptor(2, 1);
    status = p.Create();
  }
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  ASSERT_TRUE(placed);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Testing::ReadWholeFile(first), "err\n");
  EXPECT_EQ(Testing::ReadWholeFile(second), "out\n");
}

TEST(Process, CreateProcessWaitDropsTheLibraryPathOnRequest) {
  Testing::TempDir dir;
  const std::string out = dir.Join("env");
  ASSERT_EQ(setenv("LD_LIBRARY_PATH", "/opt/somewhere", 1), 0);
  EXPECT_EQ(LinuxEx::CreateProcessWait("echo \"[$LD_LIBRARY_PATH]\" > " + out, true), 0);
  EXPECT_EQ(Testing::ReadWholeFile(out), "[]\n");
  EXPECT_EQ(LinuxEx::CreateProcessWait("echo \"[$LD_LIBRARY_PATH]\" > " + out, false), 0);
  EXPECT_EQ(Testing::ReadWholeFile(out), "[/opt/somewhere]\n");
  unsetenv("LD_LIBRARY_PATH");

  EXPECT_EQ(LinuxEx::CreateProcessWait("exit 3", false), 3);
  EXPECT_EQ(LinuxEx::CreateProcessWait("kill -9 $$", false), -1);
  int pipeEnd = 0;
  EXPECT_EQ(LinuxEx::CreateProcessWait("true", false, &pipeEnd, nullptr, nullptr), -1);
}

TEST(Process, POpenReadsTheOutputAndPCloseAnswersTheStatus) {
  FILE* f = LinuxEx::POpen("printf 'a\\nb\\n'; exit 4", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "a\nb\n");
  EXPECT_EQ(LinuxEx::PClose(f), 4);

  // Only the standard descriptors reach the child; the pipe is close-on-exec.
  // ls lists its own descriptors after exec, so 3 is the directory it reads;
  // a leaked descriptor would take 3 and push the directory to 4. (Listing
  // the shell's descriptors from a pipeline races with the shell's own
  // pipe descriptors.)
  f = LinuxEx::POpen("exec ls /proc/self/fd", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "0\n1\n2\n3\n");
  EXPECT_EQ(LinuxEx::PClose(f), 0);
  EXPECT_NE(fcntl(fileno(f = LinuxEx::POpen({"/bin/echo", "x"})), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ReadAll(f), "x\n");
  EXPECT_EQ(LinuxEx::PClose(f), 0);

  EXPECT_EQ(LinuxEx::POpen("true", "w"), nullptr);
  FILE* foreign = std::fopen("/dev/null", "r");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(LinuxEx::PClose(foreign), -1);
  std::fclose(foreign);
}

TEST(Process, FindUtilSearchesThePath) {
  EXPECT_EQ(LinuxEx::FindUtil("sh").empty(), false);
  EXPECT_EQ(access(LinuxEx::FindUtil("sh").c_str(), X_OK), 0);
  EXPECT_EQ(LinuxEx::FindUtil("no-such-program-anywhere"), "");
  EXPECT_EQ(LinuxEx::FindUtil("sh"), LinuxEx::FindUtil("sh"));
}

TEST(Process, StreamsAndLookupsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 10; ++i) {
        FILE* f = LinuxEx::POpen({"/bin/echo", std::to_string(t)});
        if (!f || ReadAll(f) != std::to_string(t) + "\n" || LinuxEx::PClose(f) != 0) ++failures;
        if (LinuxEx::FindUtil(i % 2 ? "sh" : "ls").empty()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Process, LoadModuleOfAnUnknownModuleFails) {
  EXPECT_NE(LinuxEx::LoadModule("kestrom-no-such-module"), 0);
}

TEST(Kernel, ReleasesAtOrAbove26AnswerOne) {
  struct Case {
    const char* release;
    int expected;
  } cases[] = {
      {"2.4.37", 0}, {"2.6.0", 1},        {"2.6.32-754.el6", 1}, {"3.10.0", 1},
      {"4.19.0-26-amd64", 1}, {"5.15.0", 1}, {"6.1.0-18-amd64", 1}, {"6.18.44-fc-v2633", 1},
      {"10.0", 1},   {"2.5.75", 0},       {"1.2.13", 0},         {"", 0},
      {"abc", 0},    {"6", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LinuxEx::KernelVerForRelease(c.release), c.expected)
      << c.release;
  EXPECT_EQ(LinuxEx::GetKernelVer(), 1);  // the build machine runs a current kernel

  EXPECT_TRUE(LinuxEx::IsReleaseAtLeast("2.6.16", 2, 6, 16));
  EXPECT_FALSE(LinuxEx::IsReleaseAtLeast("2.6.15", 2, 6, 16));
  EXPECT_TRUE(LinuxEx::IsReleaseAtLeast("3.0", 2, 6, 22));
  EXPECT_TRUE(LinuxEx::IsVersionOrGreater(2, 6, 22));
}

TEST(AtCalls, OpendiratLeavesTheWorkingDirectoryAlone) {
  Testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Join("sub/inner").c_str(), 0700), 0);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  int dirfd = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  DIR* d = opendirat(dirfd, "sub");
  ASSERT_NE(d, nullptr);
  bool found = false;
  while (dirent* e = readdir(d)) found |= std::string(e->d_name) == "inner";
  closedir(d);
  EXPECT_TRUE(found);
  EXPECT_EQ(opendirat(dirfd, "missing"), nullptr);
  close(dirfd);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);

  EXPECT_EQ(LinuxEx::mknodat(AT_FDCWD, dir.Join("n").c_str(), S_IFIFO | 0600, 1ull << 32), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(LinuxEx::fchownat(AT_FDCWD, dir.Path().c_str(), -1, -1, AT_EMPTY_PATH), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(LinuxEx::fchownat(AT_FDCWD, dir.Path().c_str(), -1, -1, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(LinuxEx::utimensat(AT_FDCWD, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
