#include "linex/fd_table.h"
#include "linex/lockfile.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace locks_test {

struct flock Range(short type, off_t start, off_t length, short whence = SEEK_SET) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = whence;
  l.l_start = start;
  l.l_len = length;
  return l;
}

// Whether another process can take a write lock on [start, start+length).
bool LockableFromChild(const std::string& path, off_t start, off_t length) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock l = Range(F_WRLCK, start, length);
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FdTable, DescriptorsOfOneFileSeeEachOthersLocks) {
  Testing::TempDir dir;
  const std::string path = dir.Join("file");
  int a = LinuxExOpen(path.c_str(), O_RDWR | O_CREAT, 0600);
  int b = LinuxExOpen(path.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);

  struct flock l = Range(F_WRLCK, 0, 100);
  ASSERT_EQ(LinuxExRangeLock(a, F_SETLK, &l), 0);
  l = Range(F_WRLCK, 50, 10);
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLK, &l), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  l = Range(F_WRLCK, 100, 0);  // from 100 to the end: free
  EXPECT_EQ(LinuxExRangeLock(b, F_SETLK, &l), 0);

  // Closing b keeps a's lock and drops b's.
  EXPECT_EQ(LinuxExClose(b), 0);
  EXPECT_FALSE(LockableFromChild(path, 10, 10));
  EXPECT_TRUE(LockableFromChild(path, 200, 10));
  EXPECT_EQ(LinuxExClose(a), 0);
  EXPECT_TRUE(LockableFromChild(path, 10, 10));
}

TEST(FdTable, ErrorsOfTheLockCall) {
  Testing::TempDir dir;
  const std::string path = dir.Join("file");
  int fd = LinuxExOpen(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    int fd;
    int command;
    bool nullRecord;
    struct flock lock;
    int error;
  } cases[] = {
      {"null record", fd, F_SETLK, true, Range(F_WRLCK, 0, 1), EFAULT},
      {"origin SEEK_CUR", fd, F_SETLK, false, Range(F_WRLCK, 0, 1, SEEK_CUR), EOPNOTSUPP},
      {"origin SEEK_END", fd, F_SETLK, false, Range(F_WRLCK, 0, 1, SEEK_END), EOPNOTSUPP},
      {"command F_GETLK", fd, F_GETLK, false, Range(F_WRLCK, 0, 1), EOPNOTSUPP},
      {"negative start", fd, F_SETLK, false, Range(F_WRLCK, -1, 1), EINVAL},
      {"negative length", fd, F_SETLK, false, Range(F_WRLCK, 0, -1), EINVAL},
      {"overflowing range", fd, F_SETLK, false, Range(F_WRLCK, LLONG_MAX - 1, 10), EINVAL},
      {"unknown descriptor", 0, F_SETLK, false, Range(F_WRLCK, 0, 1), EBADF},
  };
  for (Case& c : cases) {
    errno = 0;
    EXPECT_EQ(LinuxExRangeLock(c.fd, c.command, c.nullRecord ? nullptr : &c.lock), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  EXPECT_EQ(LinuxExClose(fd), 0);
  EXPECT_EQ(LinuxExClose(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(LinuxExClose(12345), -1);
  EXPECT_EQ(LinuxExOpen(dir.Join("missing/file").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The table keeps one bit a descriptor in pages: descriptors far apart, a
// negative one, and threads registering and closing at once.
TEST(FdTable, DescriptorsFarApartAndFromManyThreadsAtOnce) {
  Testing::TempDir dir;
  const std::string path = dir.Join("file");
  const int fd = LinuxExOpen(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const struct rlimit saved = limit;
  // The last descriptor of the table's first page and the first of its
  // second: the soft limit goes up to the hard one for them.
  ASSERT_GE(limit.rlim_max, rlim_t{16400}) << "the hard limit of open files is too low for this test";
  if (limit.rlim_cur < 16400) limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << errno;
  for (const int at : {16383, 16384}) {
    const int far = LinuxExAdopt(fcntl(fd, F_DUPFD_CLOEXEC, at));
    ASSERT_EQ(far, at);
    struct flock l = Range(F_RDLCK, 0, 1);
    EXPECT_EQ(LinuxExRangeLock(far, F_SETLK, &l), 0);
    EXPECT_EQ(LinuxExRangeLock(far + 1, F_SETLK, &l), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(LinuxExClose(far), 0);
    EXPECT_EQ(LinuxExClose(far), -1);
    EXPECT_EQ(errno, EBADF);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  errno = 0;
  EXPECT_EQ(LinuxExClose(-1), -1);
  EXPECT_EQ(errno, EBADF);
  struct flock l = Range(F_RDLCK, 0, 1);
  EXPECT_EQ(LinuxExRangeLock(-5, F_SETLK, &l), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(LinuxExAdopt(-1), -1);

  // Every descriptor a thread opens it closes once, and a second close is
  // refused, whatever the others do meanwhile.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int mine = LinuxExOpen(path.c_str(), O_RDONLY, 0);
        if (mine < 0 || LinuxExClose(mine) != 0) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LinuxExClose(fd), 0);
}

int ReadCounter(const std::string& path) {
  std::ifstream in(path);
  int value = 0;
  in >> value;
  return value;
}

TEST(LockFile, ContendingProcessesLoseNoUpdate) {
  Testing::TempDir dir;
  const std::string counter = dir.Join("deep/er/counter");
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LinuxEx::lnlockhelper lock;
      for (int r = 0; r < kRounds; ++r) {
        if (lock.Lock(counter) != 0) _exit(2);
        int value = 0;
        if (FILE* f = std::fopen(counter.c_str(), "r")) {
          if (std::fscanf(f, "%d", &value) != 1) value = 0;
          std::fclose(f);
        }
        FILE* f = std::fopen(counter.c_str(), "w");
        if (!f) _exit(3);
        std::fprintf(f, "%d\n", value + 1);
        std::fclose(f);
        lock.Unlock();
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ReadCounter(counter), kProcesses * kRounds);
  EXPECT_NE(access((counter + ".lock").c_str(), F_OK), 0);  // the last holder removed it
  struct stat st;
  ASSERT_EQ(stat(dir.Join("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST(LockFile, ALockFileLeftByADeadHolderIsTakenOver) {
  Testing::TempDir dir;
  const std::string path = dir.Join("state");
  {
    std::ofstream stale(path + ".lock");
    stale << 999999 << "\n";  // names no process
  }
  pid_t holder = fork();
  if (holder == 0) {
    LinuxEx::lnlockhelper lock;
    _exit(lock.Lock(path) == 0 ? 0 : 1);  // dies holding the lock
  }
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  LinuxEx::lnlockhelper lock;
  EXPECT_EQ(lock.Lock(path), 0);
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_EQ(ReadCounter(path + ".lock"), static_cast<int>(getpid()));
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());

  // A directory that cannot be made is an error, not a wait.
  const std::string file = dir.Join("plain");
  std::ofstream(file) << "x";
  EXPECT_NE(lock.Lock(file + "/below/x"), 0);
}

TEST(LockFile, TempNetMountPointIsAPrivateDirectory) {
  std::string path = "old";
  ASSERT_TRUE(LinuxEx::MakeTempNetMountPoint(path));
  EXPECT_EQ(path.rfind("/tmp/.mnt_net_", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  rmdir(path.c_str());
}

}  // namespace
