#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "file/dir_helpers.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace dir_helpers_test {

TEST(SimpleCopyFile, CopiesEverythingAndCountsIt) {
  std::string content;
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 7));
  Testing::MemoryFile from(content);
  from.Seek(10);
  Testing::MemoryFile to;
  long long copied = -1;
  EXPECT_TRUE(SimpleCopyFile(&from, &to, copied).IsSuccess());
  EXPECT_EQ(copied, 100000 - 10);
  EXPECT_EQ(to.Data(), content.substr(10));

  Testing::MemoryFile empty;
  Testing::MemoryFile sink;
  EXPECT_TRUE(SimpleCopyFile(&empty, &sink, copied).IsSuccess());
  EXPECT_EQ(copied, 0);
}

TEST(SimpleCopyFile, AShortWriteIsDiskFull) {
  Testing::MemoryFile from(std::string(50000, 'x'));
  Testing::MemoryFile to;
  to.SetCapacity(40000);
  long long copied = 0;
  Common::Error error = SimpleCopyFile(&from, &to, copied);
  EXPECT_EQ(error.GetCode(), File::kDiskFull);
  EXPECT_EQ(to.Data().size(), 40000u);
  EXPECT_EQ(copied, 32768);  // the first chunk fitted whole
  EXPECT_TRUE(to.GetError().IsSuccess());  // taken out of the file
}

TEST(SimpleCopyFile, ErrorsComeOutOfTheFileThatFailed) {
  Testing::MemoryFile from(std::string(100000, 'x'));
  Testing::FailingWriteFile to(2, File::kNetworkError);
  long long copied = 0;
  EXPECT_EQ(SimpleCopyFile(&from, &to, copied).GetCode(), File::kNetworkError);
  EXPECT_EQ(copied, 32768);
  EXPECT_TRUE(to.GetError().IsSuccess());

  Testing::MemoryFile sink;
  EXPECT_EQ(SimpleCopyFile(nullptr, &sink).GetCode(), File::kReadError);
  EXPECT_TRUE(sink.Data().empty());
  EXPECT_EQ(SimpleCopyFile(&sink, nullptr).GetCode(), File::kWriteError);

  Testing::MemoryFile broken("abc");
  broken.Seek(-1);  // leaves an error pending: reads give nothing
  EXPECT_EQ(SimpleCopyFile(&broken, &sink).GetCode(), File::kSeekError);
  EXPECT_TRUE(broken.GetError().IsSuccess());
}

std::string Components(std::size_t count, std::size_t length) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path.append("/").append(length - 1, static_cast<char>('a' + i % 26));
  return path;
}

TEST(RepresentLongPath, APathThatFitsIsLeftAsItIs) {
  const std::string path = "/" + std::string(4092, 'x');
  ASSERT_EQ(path.size(), 4093u);
  LongPath split = RepresentLongPath(path.c_str());
  EXPECT_EQ(split.descriptor, AT_FDCWD);
  EXPECT_EQ(split.rest, path);
  CloseLongPath(split);
}

TEST(RepresentLongPath, ALongPathIsOpenedPieceByPiece) {
  Testing::TempDir temp;
  // About 6000 bytes of 100-byte components below the temporary directory.
  std::string dirs = temp.Path();
  const std::string tail = Components(60, 100);
  std::string made = temp.Path();
  const int base = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(base, 0);
  int fd = dup(base);
  for (std::size_t i = 0; i < 59; ++i) {
    const std::string name(99, 'a' + i % 26);
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
  close(base);
  const std::string path = temp.Path() + tail;  // the last component does not exist
  ASSERT_GT(path.size(), 6000u);
  LongPath split = RepresentLongPath(path.c_str());
  ASSERT_GE(split.descriptor, 0);
  EXPECT_EQ(split.rest.substr(0, 2), "./");
  EXPECT_LE(split.rest.size(), 4093u);
  EXPECT_EQ(path.substr(path.size() - (split.rest.size() - 1)), split.rest.substr(1));
  // The descriptor stands on the directory that holds the rest.
  struct stat st;
  const std::string parentRest = split.rest.substr(0, split.rest.rfind('/'));
  EXPECT_EQ(fstatat(split.descriptor, parentRest.c_str(), &st, 0), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  CloseLongPath(split);
}

TEST(RepresentLongPath, AComponentLongerThanTheWindowFails) {
  const std::string path = "/tmp/" + std::string(5000, 'q');
  errno = 0;
  LongPath split = RepresentLongPath(path.c_str());
  EXPECT_EQ(split.descriptor, -1);
  EXPECT_TRUE(split.rest.empty());
}

TEST(RepresentLongPath, AMissingDirectoryFailsWithItsErrno) {
  const std::string path = "/nonexistent-kestrom" + Components(50, 100);
  LongPath split = RepresentLongPath(path.c_str());
  EXPECT_EQ(split.descriptor, -1);
  EXPECT_EQ(errno, ENOENT);
}

// A path past PATH_MAX is looked up from the folder that holds its last
// piece, as a short one is by lstat itself; a link at the end is not
// followed, and a missing entry fails with its errno.
TEST(LstatAnyLength, AnyPathLengthLikeLstat) {
  Testing::TempDir temp;
  int fd = open(temp.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < 59; ++i) {
    const std::string name(99, 'a' + i % 26);
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_EQ(symlinkat("nowhere", fd, "link"), 0);
  struct stat deepest {};
  ASSERT_EQ(fstat(fd, &deepest), 0);
  close(fd);
  const std::string path = temp.Path() + Components(59, 100);
  ASSERT_GT(path.size(), 5000u);
  struct stat status {};
  ASSERT_EQ(LstatAnyLength(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_ino, deepest.st_ino);
  ASSERT_EQ(LstatAnyLength((path + "/link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  errno = 0;
  EXPECT_EQ(LstatAnyLength((path + "/missing").c_str(), &status), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(LstatAnyLength(temp.Path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// The codec between the system's times and milliseconds, both ways; a time
// past what milliseconds hold (btrfs and tmpfs keep any 64-bit second) is
// the nearest one they do.
TEST(Milliseconds, TimesBothWaysAndThosePastTheRangeAtItsEnds) {
  constexpr long long kMax = std::numeric_limits<long long>::max(), kMin = std::numeric_limits<long long>::min();
  const struct {
    long long seconds;
    long nanoseconds;
    long long milliseconds;
  } cases[] = {
      {0, 0, 0},
      {1, 500000000, 1500},
      {-1, 999000000, -1},
      {-1, 999999999, -1},
      {9223372036854775LL, 807000000, kMax},
      {9223372036854775LL, 808000000, kMax},
      {9223372036854776LL, 0, kMax},
      {kMax, 999999999, kMax},
      {-9223372036854776LL, 192000000, kMin},
      {-9223372036854777LL, 0, kMin},
      {kMin, 0, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(c.seconds);
    time.tv_nsec = c.nanoseconds;
    EXPECT_EQ(MillisecondsFromTimespec(time), c.milliseconds);
  }
  for (const long long milliseconds : {0LL, 1500LL, -1LL, -1001LL, kMax, kMin}) {
    SCOPED_TRACE(milliseconds);
    EXPECT_EQ(MillisecondsFromTimespec(TimespecFromMilliseconds(milliseconds)), milliseconds);
  }
}

TEST(LinkHelpers, TimesOfALinkItselfAndNoModes) {
  Testing::TempDir temp;
  const std::string link = temp.Join("l");
  ASSERT_EQ(symlink("missing-target", link.c_str()), 0);
  EXPECT_EQ(_lutimes(link.c_str(), 1500, 2999), 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1);
  EXPECT_EQ(st.st_atim.tv_nsec, 500000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 2);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999000000);
  // Before 1970 too.
  EXPECT_EQ(_lutimes(link.c_str(), -1, -1), 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, -1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999000000);
  EXPECT_EQ(_lchmod(link.c_str(), 0600), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace
