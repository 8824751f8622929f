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

// The reads at the position take every byte through short reads and
// signals at the reader; ReadToEnd stops at its limit or the end (true)
// and answers an error (false, errno) with what came before it kept.
TEST(ReadAll, GoesOnThroughSignalsAndStopsAtTheEndOrTheLimit) {
  std::string data(128 << 10, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  for (const std::size_t limit : {data.size() + 1, data.size() - 5000, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    // A piece at a time with pauses, so that the reads wait on an empty
    // pipe when the signals come; a reader that left early ends it.
    std::thread writer([&] {
      for (std::size_t at = 0; at < data.size(); at += 1024) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (!LinuxEx::WriteAll(fds[1], data.data() + at, 1024)) break;
      }
      close(fds[1]);
    });
    std::string got = "x";
    bool ended = false;
    std::string head(1000, '\0');
    std::size_t headGot = 0;
    {
      Testing::SignalStorm storm(SIGUSR1, std::chrono::microseconds(50));
      ASSERT_TRUE(storm.Installed());
      headGot = LinuxEx::ReadAll(fds[0], head.data(), head.size());
      ended = LinuxEx::ReadToEnd(fds[0], got, limit);
    }
    close(fds[0]);
    writer.join();
    EXPECT_EQ(headGot, head.size());
    EXPECT_EQ(head, data.substr(0, head.size()));
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "x" + data.substr(head.size(), limit));
  }
  sigaction(SIGPIPE, &previous, nullptr);

  errno = 0;
  char byte = 0;
  EXPECT_EQ(LinuxEx::ReadAll(-1, &byte, 1), 0u);
  EXPECT_EQ(errno, EBADF);
  std::string kept = "kept";
  EXPECT_FALSE(LinuxEx::ReadToEnd(-1, kept, 10));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kept, "kept");
}

}  // namespace fd_io_test
