#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
