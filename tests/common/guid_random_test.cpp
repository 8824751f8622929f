#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "common/random.h"
#include "testing/signal_storm.h"

namespace guid_random_test {

using Common::Guid;

const unsigned char kSampleBytes[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                        0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
const char kSampleText[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";

TEST(Guid, TextAndBytesAgree) {
  Guid guid;
  ASSERT_TRUE(Common::Text2Guid(guid, kSampleText));
  EXPECT_EQ(std::memcmp(guid.Bytes(), kSampleBytes, 16), 0);
  EXPECT_EQ(guid.GetData1(), 0xE3C9E316u);
  EXPECT_EQ(guid.GetData2(), 0x0B5C);
  EXPECT_EQ(guid.GetData3(), 0x4DB8);
  EXPECT_EQ(guid.GetData4()[0], 0x81);

  char buffer[40];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Common::Guid2Text(buffer, Guid::FromBytes(kSampleBytes)), buffer);
  EXPECT_STREQ(buffer, kSampleText);
  EXPECT_EQ(Common::Guid2Text(Guid::FromBytes(kSampleBytes)), kSampleText);
  EXPECT_EQ(Common::Guid2Text(static_cast<char*>(nullptr), guid), nullptr);

  Guid lower;
  ASSERT_TRUE(Common::Text2Guid(lower, "e3c9e316-0b5c-4db8-817d-f92df00215ae"));
  EXPECT_EQ(lower, guid);
  EXPECT_EQ(Common::Guid2Text(Guid()), "00000000-0000-0000-0000-000000000000");

  const unsigned char data4[8] = {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
  EXPECT_EQ(Guid::FromFields(0xE3C9E316u, 0x0B5C, 0x4DB8, data4), guid);
}

TEST(Guid, MalformedTextsAreRefused) {
  const std::vector<std::string> bad = {
      "",
      "E3C9E316-0B5C-4DB8-817D-F92DF00215A",     // short
      "E3C9E316-0B5C-4DB8-817D-F92DF00215AE0",   // long
      "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}",  // braces
      "E3C9E316-0B5C-4DB8-817DF92DF00215AE-",    // dash moved
      "E3C9E3160B5C-4DB8-817D-F92DF00215AE-",
      "E3C9E316 0B5C-4DB8-817D-F92DF00215AE",
      "G3C9E316-0B5C-4DB8-817D-F92DF00215AE",    // not hex
      "0xC9E316-0B5C-4DB8-817D-F92DF00215AE",    // no "0x" inside a field
      "E3C9E316-+B5C-4DB8-817D-F92DF00215AE",    // no sign
      " 3C9E316-0B5C-4DB8-817D-F92DF00215AE",    // no blank
      "E3C9E316-0B5C-4DB8-817D-F92DF00215A ",
      "E3C9E316_0B5C_4DB8_817D_F92DF00215AE",
  };
  for (const auto& text : bad) {
    Guid guid = Guid::FromBytes(kSampleBytes);
    EXPECT_FALSE(Common::Text2Guid(guid, text.c_str())) << text;
    EXPECT_EQ(std::memcmp(guid.Bytes(), kSampleBytes, 16), 0) << text;  // left alone
  }
  Guid guid = Guid::FromBytes(kSampleBytes);
  EXPECT_FALSE(Common::Text2Guid(guid, nullptr));
  EXPECT_TRUE(guid.IsNull());
}

TEST(Guid, RandomGuidsCarryVersionAndVariantAndDoNotRepeat) {
  std::set<Guid> seen;
  for (int i = 0; i < 10000; ++i) {
    Guid guid;
    ASSERT_TRUE(Common::CreateGuid(guid, nullptr));
    ASSERT_EQ(guid.Bytes()[7] & 0xF0, 0x40);
    ASSERT_EQ(guid.GetData3() >> 12, 4);
    ASSERT_EQ(guid.Bytes()[8] & 0xC0, 0x80);
    // The text form shows the version as the first digit of the third group.
    ASSERT_EQ(Common::Guid2Text(guid)[14], '4');
    ASSERT_TRUE(seen.insert(guid).second);
  }
  Guid guid = Guid::FromBytes(kSampleBytes);
  EXPECT_FALSE(Common::CreateGuid(guid, "name"));
  EXPECT_EQ(guid, Guid::FromBytes(kSampleBytes));
}

TEST(Guid, ValueSemantics) {
  Guid a = Guid::FromBytes(kSampleBytes);
  Guid b = a;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.IsNull());
  b.Bytes()[15] ^= 1;
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
  b.Clear();
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b, Guid());
}

TEST(Randomize, FillsBuffersOfEverySizeInBothModes) {
  for (bool strong : {false, true}) {
    for (unsigned int size : {0u, 1u, 4u, 16u, 257u, 1u << 20}) {
      std::vector<unsigned char> a(size + 2, 0), b(size + 2, 0);
      ASSERT_TRUE(Randomize(a.data() + 1, size, strong));
      ASSERT_TRUE(Randomize(b.data() + 1, size, strong));
      EXPECT_EQ(a[0], 0);
      EXPECT_EQ(a[size + 1], 0);  // nothing written outside
      if (size >= 16) {
        EXPECT_NE(a, b) << size;
        // Not all zero: a buffer of 16+ random bytes practically never is.
        bool nonzero = false;
        for (unsigned int i = 1; i <= size; ++i) nonzero |= a[i] != 0;
        EXPECT_TRUE(nonzero);
      }
    }
  }
  EXPECT_FALSE(Randomize(nullptr, 4, false));
  EXPECT_TRUE(Randomize(nullptr, 0, false));
}

TEST(Randomize, LongRequestsSurviveSignals) {
  // Signals arriving during a long request cut the kernel's read short (or
  // make it fail with EINTR): both must be continued, never reported as a
  // filled buffer or as a failure.
  Testing::SignalStorm storm(SIGUSR1, std::chrono::microseconds(200));
  ASSERT_TRUE(storm.Installed());
  const unsigned int size = 24u << 20;
  std::vector<unsigned char> data(size);
  bool filled = true;
  for (int round = 0; round < 4 && filled; ++round) {
    std::fill(data.begin(), data.end(), 0);
    filled = Randomize(data.data(), size, round % 2 == 1);
    for (std::size_t start = 0; filled && start + 4096 <= size; start += 1u << 20) {
      int zeros = 0;
      for (std::size_t i = start; i < start + 4096; ++i) zeros += data[i] == 0;
      if (zeros > 64) filled = false;  // about 16 expected
    }
  }
  storm.Stop();
  EXPECT_TRUE(filled);
}

// In a child whose getrandom(2) always fails: Randomize must say so rather
// than fill the buffer from a weaker generator, and GUIDs are not made.
TEST(Randomize, FailsWhenTheKernelCannotDeliver) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    constexpr int kNoSeccomp = 77;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(kNoSeccomp);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(kNoSeccomp);
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    if (Randomize(buffer, sizeof buffer, false)) _exit(1);
    if (Randomize(buffer, sizeof buffer, true)) _exit(2);
    Guid guid = Guid::FromBytes(kSampleBytes);
    if (Common::CreateGuid(guid, nullptr)) _exit(3);
    if (guid != Guid::FromBytes(kSampleBytes)) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Randomize, BytesLookUniform) {
  // 1 MiB: every byte value should appear about 4096 times; a generator
  // stuck on a pattern or a short fill fails this by far.
  std::vector<unsigned char> data(1 << 20);
  ASSERT_TRUE(Randomize(data.data(), static_cast<unsigned int>(data.size()), false));
  std::vector<int> counts(256, 0);
  for (unsigned char b : data) ++counts[b];
  for (int v = 0; v < 256; ++v) {
    EXPECT_GT(counts[v], 3500) << v;
    EXPECT_LT(counts[v], 4700) << v;
  }
}

}  // namespace
