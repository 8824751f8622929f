#include "linex/fd_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/signal_storm.h"

namespace fd_io_test {

// A pipe far smaller than the bytes written, with signals
// (no SA_RESTART) at the writer all along: its writes come back short or
// with EINTR many times, and every byte must still arrive once, in order.
TEST(WriteAll, GoesOnAfterShortWritesAndSignals) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<char> data(2 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);

  Testing::SignalStorm storm(SIGUSR1, std::chrono::microseconds(200));
  ASSERT_TRUE(storm.Installed());
  std::string got;
  std::thread reader([&] {
    char piece[1500];
    for (;;) {
      const ssize_t n = read(fds[0], piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(piece, static_cast<std::size_t>(n));
    }
  });
  const bool written = LinuxEx::WriteAll(fds[1], data.data(), data.size());
  storm.Stop();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
}

// The errors come back as false with the system's reason; nothing is
// written to a descriptor that is not open, and an empty write succeeds.
TEST(WriteAll, AnswersFalseWithErrnoOnAGoneReaderOrAClosedDescriptor) {
  const char text[] = "some bytes";
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_FALSE(LinuxEx::WriteAll(fds[1], text, sizeof text));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  sigaction(SIGPIPE, &previous, nullptr);

  errno = 0;
  EXPECT_FALSE(LinuxEx::WriteAll(fds[1], text, sizeof text));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(LinuxEx::WriteAll(-1, text, 0));
}

// The positioned calls move every byte at the offset given, leave the
// descriptor's own position alone, and tell the end of a file (errno 0)
// apart from an error.
TEST(PositionedAll, MovesEveryByteAtItsOffsetAndTellsTheEndFromAnError) {
  char name[] = "/tmp/kestrom-fd-io-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  std::vector<char> data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65537);
  const off_t offset = 12345;
  EXPECT_EQ(LinuxEx::PwriteAll(fd, data.data(), data.size(), offset), data.size());
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  std::vector<char> back(data.size());
  EXPECT_EQ(LinuxEx::PreadAll(fd, back.data(), back.size(), offset), back.size());
  EXPECT_EQ(back, data);

  // Past the end: what there is, and no error.
  errno = EINVAL;
  EXPECT_EQ(LinuxEx::PreadAll(fd, back.data(), back.size(), offset + 1000), back.size() - 1000);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::memcmp(back.data(), data.data() + 1000, back.size() - 1000), 0);
  close(fd);

  errno = 0;
  EXPECT_EQ(LinuxEx::PreadAll(fd, back.data(), back.size(), 0), 0u);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(LinuxEx::PwriteAll(fd, data.data(), data.size(), 0), 0u);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace fd_io_test
