#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "file/dir_helpers.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "linex/fd_io.h"
#include "linex/fd_table.h"
#include "testing/memory_file.h"
#include "testing/signal_storm.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace posix_file_test {

using FileUnixTest::W;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PosixFile : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = std::make_unique<posix_dir>(m_temp.Path()); }
  std::unique_ptr<rio_file> OpenIO(const std::string& name, bool shared = true) {
    return std::unique_ptr<rio_file>(m_dir->OpenIO(W(name).c_str(), shared));
  }
  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(PosixFile, ReadsStopAtTheEndWithoutAnError) {
  WriteFile(m_temp.Join("f"), "hello");
  auto file = OpenIO("f");
  ASSERT_TRUE(file);
  char buffer[16] = {};
  unsigned long done = 99;
  file->Seek(2);
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(file->GetError().IsSuccess());
  EXPECT_EQ(file->Size(), 5);
  EXPECT_EQ(file->SeekRel(0), 5);
}

TEST_F(PosixFile, WritesTruncatesAndSeeks) {
  WriteFile(m_temp.Join("f"), "");
  auto file = OpenIO("f");
  ASSERT_TRUE(file);
  unsigned long done = 0;
  file->Write("abcdef", 6, done);
  EXPECT_EQ(done, 6u);
  file->Truncate(3);
  EXPECT_EQ(file->SeekRel(0), 6);  // truncation does not move the position
  EXPECT_EQ(file->SeekEnd(-1), 2);
  file->Flush();
  EXPECT_TRUE(file->GetError().IsSuccess());
  EXPECT_EQ(ReadFile(m_temp.Join("f")), "abc");
}

TEST_F(PosixFile, AFailedSeekLeavesTheFileInertButPositionable) {
  WriteFile(m_temp.Join("f"), "hello");
  auto file = OpenIO("f");
  ASSERT_TRUE(file);
  file->Seek(1);
  EXPECT_EQ(file->Seek(-1), 0);
  char buffer[4];
  unsigned long done = 7;
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(done, 0u);
  file->Write("x", 1, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->SeekRel(0), 1);
  ioctl_argument unknown{IoctlCode("ABCD")};
  file->IOCTL(unknown);
  Common::Error error = file->GetError();
  EXPECT_EQ(error.GetCode(), File::kSeekError);
  EXPECT_TRUE(error.Contains(Common::kPosixErrorCode));
  EXPECT_EQ(ReadFile(m_temp.Join("f")), "hello");

  file->IOCTL(unknown);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  ioctl_argument wide{IoctlCode("GSEC") | (1ull << 32)};
  file->IOCTL(wide);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
}

TEST_F(PosixFile, ErrnoSelectsTheCode) {
  const struct {
    int error;
    unsigned int code;
  } cases[] = {
      {ENOENT, File::kNotFound},     {ENOMEM, File::kOutOfMemory}, {EACCES, File::kAccessDenied},
      {EBUSY, File::kNotReady},      {ENODEV, File::kNotReady},    {ENOMEDIUM, File::kNotReady},
      {EEXIST, File::kAlreadyExist}, {ENOSPC, File::kDiskFull},    {EROFS, File::kReadOnly},
      {EPERM, File::kRemoveError},   {EIO, File::kRemoveError},    {EINTR, File::kRemoveError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    errno = c.error;
    Common::Error e = posix_file::ConvertErrorCode(COMMON_LOCATION, File::kRemoveError,
                                                   TEXT_FILE_REMOVE_ERROR);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(e.GetSuberror().GetCode(), Common::kPosixErrorCode);
  }
}

TEST_F(PosixFile, RangeLocksOfTwoHandlesSeeEachOther) {
  WriteFile(m_temp.Join("f"), std::string(100, 'x'));
  auto a = OpenIO("f");
  auto b = OpenIO("f");
  ASSERT_TRUE(a && b);
  a->LockExclusive(0, 10, false);
  ASSERT_TRUE(a->GetError().IsSuccess());
  b->LockExclusive(5, 10, false);
  EXPECT_EQ(b->GetError().GetCode(), File::kLockError);
  b->LockShared(20, 0, false);  // to the end, however the file grows
  EXPECT_TRUE(b->GetError().IsSuccess());
  a->LockExclusive(1000, 1, false);
  EXPECT_EQ(a->GetError().GetCode(), File::kLockError);
  a->Unlock(0, 10);
  EXPECT_TRUE(a->GetError().IsSuccess());
  b->LockExclusive(0, 10, false);
  EXPECT_TRUE(b->GetError().IsSuccess());
  b.reset();  // closing b drops its locks only
  a->LockExclusive(0, 100, false);
  EXPECT_TRUE(a->GetError().IsSuccess());
}

TEST_F(PosixFile, RangeLocksDoNothingUnderAWholeFileLock) {
  WriteFile(m_temp.Join("f"), "x");
  auto file = OpenIO("f", false);
  ASSERT_TRUE(file);
  file->LockExclusive(0, 1, false);
  file->Unlock(0, 1);
  EXPECT_TRUE(file->GetError().IsSuccess());
}

TEST_F(PosixFile, SetTimesRequest) {
  WriteFile(m_temp.Join("f"), "x");
  auto file = OpenIO("f");
  ASSERT_TRUE(file);
  ioctl_set_file_times times;
  times.code = kIoctlSetFileTimes;
  times.modification = 1500;
  times.creation = 123456;
  times.access = 86400123;
  file->IOCTL(times);
  EXPECT_TRUE(file->GetError().IsSuccess());
  struct stat st;
  ASSERT_EQ(stat(m_temp.Join("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 86400);
  EXPECT_EQ(st.st_atim.tv_nsec, 123000000);
}

TEST_F(PosixFile, IdentityRequestTellsAReplacedNameFromTheSameFile) {
  WriteFile(m_temp.Join("f"), "x");
  auto held = OpenIO("f");
  auto again = OpenIO("f");
  ASSERT_TRUE(held && again);
  auto identity = [](rio_file& file) {
    ioctl_get_file_identity request{};
    request.code = kIoctlGetFileIdentity;
    file.IOCTL(request);
    EXPECT_TRUE(file.GetError().IsSuccess());
    return std::make_pair(request.device, request.inode);
  };
  struct stat st;
  ASSERT_EQ(stat(m_temp.Join("f").c_str(), &st), 0);
  EXPECT_EQ(identity(*held), std::make_pair(static_cast<unsigned long long>(st.st_dev),
                                            static_cast<unsigned long long>(st.st_ino)));
  EXPECT_EQ(identity(*again), identity(*held));
  WriteFile(m_temp.Join("g"), "y");
  ASSERT_EQ(rename(m_temp.Join("g").c_str(), m_temp.Join("f").c_str()), 0);
  auto replaced = OpenIO("f");
  ASSERT_TRUE(replaced);
  EXPECT_NE(identity(*replaced), identity(*held));
}

TEST_F(PosixFile, InodeFlagsChangeOnlyInTheLowByte) {
  WriteFile(m_temp.Join("f"), "x");
  unsigned int before = 0;
  Common::Error error = GetExt2Flags(m_dir.get(), W("f").c_str(), before);
  if (error.Failed()) {
    // The file system keeps no inode flags (tmpfs, overlay): reported as a
    // write error with the errno attached.
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    EXPECT_TRUE(error.Contains(Common::kPosixErrorCode));
    GTEST_SKIP() << "no inode flags here";
  }
  // FS_NODUMP_FL (0x40) is in the low byte; 0x140 asks for a high bit too.
  ASSERT_TRUE(SetExt2Flags(m_dir.get(), W("f").c_str(), 0x140).IsSuccess());
  unsigned int after = 0;
  ASSERT_TRUE(GetExt2Flags(m_dir.get(), W("f").c_str(), after).IsSuccess());
  EXPECT_EQ(after, (before & ~0xFFu) | 0x40u);
  ASSERT_TRUE(SetExt2Flags(m_dir.get(), W("f").c_str(), 0).IsSuccess());
  EXPECT_TRUE(GetExt2Flags(m_dir.get(), W("f").c_str(), after).IsSuccess());
  EXPECT_EQ(after, before & ~0xFFu);

  unsigned int flags = 7;
  EXPECT_EQ(GetExt2Flags(m_dir.get(), W("missing").c_str(), flags).GetCode(), File::kNotFound);
  EXPECT_TRUE(m_dir->GetError().IsSuccess());
}

TEST_F(PosixFile, SectorUnderThePositionAndHoles) {
  const std::string path = m_temp.Join("sparse");
  {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    ASSERT_EQ(pwrite(fd, "data", 4, 512 * 1024), 4);
    fsync(fd);
    close(fd);
  }
  auto file = OpenIO("sparse");
  ASSERT_TRUE(file);
  ioctl_get_sector request;
  request.code = kIoctlGetSector;
  request.sector = 77;
  request.base = true;
  file->Seek(4096);
  file->IOCTL(request);
  EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
  EXPECT_EQ(request.sector, 77u);

  file->Seek(512 * 1024 + 1024);
  file->IOCTL(request);
  Common::Error error = file->GetError();
  if (error.Failed()) {
    EXPECT_EQ(error.GetCode(), File::kUnsupported);  // FIBMAP refused here
    return;
  }
  EXPECT_FALSE(request.base);
  // The oracle: filefrag's physical block of logical block 128.
  ASSERT_EQ(Testing::MissingPrograms({"filefrag"}), "");
  const std::string physical = FileUnixTest::Capture(
      "filefrag -v " + FileUnixTest::Quote(path) +
      " | awk '$2 ~ /^128\\.\\./ {sub(/\\.\\..*/, \"\", $4); print $4}'");
  ASSERT_FALSE(physical.empty());
  const unsigned long long block = std::stoull(physical);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const unsigned long long perBlock = static_cast<unsigned long long>(st.st_blksize) / 512;
  const unsigned long long sectorIndex = (512ull * 1024 + 1024) / 512;
  EXPECT_EQ(request.sector, block * perBlock + sectorIndex % perBlock);
}

TEST_F(PosixFile, RawRequestReportsResultAndErrno) {
  WriteFile(m_temp.Join("f"), "x");
  auto file = OpenIO("f");
  ASSERT_TRUE(file);
  ioctl_unix_ioctl request;
  request.code = kIoctlUnixIoctl;
  request.request = static_cast<int>(BLKGETSIZE64);  // not a block device
  unsigned long long size = 0;
  request.argument = &size;
  request.result = 0;
  request.error = 0;
  file->IOCTL(request);
  EXPECT_NE(request.result, 0);
  EXPECT_EQ(request.error, ENOTTY);
  EXPECT_TRUE(file->GetError().IsSuccess());
}

// --- full file systems ----------------------------------------------------------

// Child: file size limit 10000 bytes; copying 50000 bytes must end as
// disk-full after the bytes that fit, not as a killed process.
int CopyUnderSizeLimit(const std::string& dirPath) {
  struct rlimit limit = {10000, 10000};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  posix_dir dir(dirPath);
  std::unique_ptr<rio_file> out(dir.Create(W("big").c_str(), false, nullptr));
  if (!out) return 11;
  unsigned long done = 0;
  const std::string chunk(4000, 'z');
  for (int i = 0; i < 2; ++i) out->Write(chunk.data(), chunk.size(), done);
  out->Write(chunk.data(), chunk.size(), done);
  if (done != 2000 || out->IsErrorPending()) return 12;  // short, without an error
  Testing::MemoryFile from(std::string(50000, 'y'));
  long long copied = 0;
  Common::Error error = SimpleCopyFile(&from, out.get(), copied);
  if (error.GetCode() != File::kDiskFull) return 13;
  return 0;
}

TEST_F(PosixFile, AShortWriteUnderTheFileSizeLimitIsDiskFull) {
  EXPECT_EQ(FileUnixTest::InChild(CopyUnderSizeLimit, m_temp.Path()), 0);
  struct stat st;
  ASSERT_EQ(stat(m_temp.Join("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10000);
}

// Child: a private 64 KiB tmpfs; writing past it is a short write and then
// disk-full. 77 when mounting is not possible here.
int CopyOntoTinyTmpfs(const std::string& dirPath) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", dirPath.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  posix_dir dir(dirPath);
  std::unique_ptr<rio_file> out(dir.Create(W("big").c_str(), false, nullptr));
  if (!out) return 11;
  Testing::MemoryFile from(std::string(1 << 20, 'y'));
  long long copied = 0;
  Common::Error error = SimpleCopyFile(&from, out.get(), copied);
  if (error.GetCode() != File::kDiskFull) return 13;
  if (copied <= 0 || copied > 64 * 1024) return 14;
  long long total = 0, free = 0, available = 0;
  dir.GetDriveSize(total, free, available);
  if (total != 64 * 1024) return 15;
  return 0;
}

TEST_F(PosixFile, WritingOntoAFullFileSystemIsDiskFull) {
  const std::string mountPoint = m_temp.Join("mnt");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const int status = FileUnixTest::InChild(CopyOntoTinyTmpfs, mountPoint);
  if (status == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(status, 0);
}

// A pipe whose other end moves a small piece at a time, with pauses, while
// signals (no SA_RESTART) hit the thread that reads or writes the file all
// along: its calls wait on an empty or a full pipe and come back short or
// with EINTR many times, which is neither an error nor the end, and every
// byte arrives once, in order.
TEST(PosixFileSignals, ReadsAndWritesGoOnThroughSignals) {
  std::string data(128 << 10, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  constexpr std::size_t kPiece = 1024;
  // A file that failed early leaves its peer writing into a closed pipe.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    ASSERT_EQ(LinuxExAdopt(ours), ours);
    auto file = std::make_unique<posix_file>(ours, false);
    std::string got;
    std::thread peer([&] {
      for (std::size_t at = 0; at < data.size(); at += kPiece) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (reading) {
          if (!LinuxEx::WriteAll(theirs, data.data() + at, kPiece)) break;
        } else {
          std::string piece(kPiece, '\0');
          const std::size_t moved = LinuxEx::ReadAll(theirs, piece.data(), kPiece);
          got.append(piece, 0, moved);
          if (moved < kPiece) break;
        }
      }
      close(theirs);
    });
    unsigned long done = 0;
    {
      Testing::SignalStorm storm(SIGUSR1, std::chrono::microseconds(50));
      ASSERT_TRUE(storm.Installed());
      if (reading) {
        got.assign(data.size(), '\0');
        file->Read(got.data(), static_cast<unsigned long>(got.size()), done);
      } else {
        file->Write(data.data(), static_cast<unsigned long>(data.size()), done);
      }
    }
    EXPECT_TRUE(file->GetError().IsSuccess()) << file->GetError().GetCode();
    file.reset();
    peer.join();
    EXPECT_EQ(done, data.size());
    EXPECT_TRUE(got == data);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
