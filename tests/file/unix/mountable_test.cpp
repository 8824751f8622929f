#include "file/unix/mountable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "linex/system.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace mountable_test {

using FileUnixTest::Capture;
using FileUnixTest::LoopImage;
using FileUnixTest::LoopMountable;
using FileUnixTest::MountedAt;
using FileUnixTest::Quote;
using FileUnixTest::WaitForMount;

class MountableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_image = new LoopImage(); }
  static void TearDownTestSuite() {
    delete s_image;
    s_image = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_image->Failure(), ""); }
  static LoopImage* s_image;
};
LoopImage* MountableTest::s_image = nullptr;

std::string FsTypeName(Mountable& m) {
  ioctl_fs_type_name request{};
  request.code = kIoctlMountFsType;
  for (auto& c : request.name) c = 'x';
  m.IOCTL(request);
  std::string out;
  for (unsigned short c : request.name) {
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

void MountsOnUseAndUnmountsWhenUnused(const LoopImage& image) {
  LoopMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  ASSERT_EQ(point.rfind("/tmp/mnt_", 0), 0u) << point;
  EXPECT_EQ(FsTypeName(m), "");  // never used
  EXPECT_FALSE(MountedAt(point));
  {
    MountedObject holder(&m, true);
    ASSERT_TRUE(holder.HoldsUse());
    EXPECT_TRUE(MountedAt(point));
    EXPECT_EQ(m.ObjectCount(), 1);
    // The cached type name and sizes are those of the mounted file system.
    std::string expected = LinuxEx::MountedFSTypeToString(0xEF53);
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(FsTypeName(m), expected);
    long long total = 0, free = 0, available = 0;
    m.GetDriveSize(total, free, available);
    long long blocks = 0, freeBlocks = 0, availBlocks = 0, blockSize = 0;
    ASSERT_EQ(sscanf(Capture("stat -f -c '%b %f %a %s' " + Quote(point)).c_str(), "%lld %lld %lld %lld",
                     &blocks, &freeBlocks, &availBlocks, &blockSize),
              4);
    EXPECT_EQ(total, blocks * blockSize);
    EXPECT_EQ(free, freeBlocks * blockSize);
    EXPECT_EQ(available, availBlocks * blockSize);
    // Another use while the first one is held changes nothing.
    EXPECT_TRUE(m.IncUseCount());
    m.DecUseCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(MountedAt(point));
  }
  EXPECT_EQ(m.ObjectCount(), 0);
  EXPECT_TRUE(WaitForMount(point, false));
  EXPECT_EQ(m.mounts.load(), 1);
  EXPECT_EQ(Capture("test -d " + Quote(point) + " && echo yes"), "yes");
  // The next use mounts again.
  ASSERT_TRUE(m.IncUseCount());
  EXPECT_TRUE(MountedAt(point));
  m.DecUseCount();
  m.Cleanup();
  EXPECT_FALSE(MountedAt(point));
  EXPECT_EQ(Capture("test -d " + Quote(point) + " || echo gone"), "gone");
  m.Cleanup();  // again: harmless
}

TEST_F(MountableTest, MountsOnFirstUseAndUnmountsOnceUnused) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(MountsOnUseAndUnmountsWhenUnused, *s_image));
}

void AUseTakenWhileTheThreadWaitsKeepsTheMount(const LoopImage& image) {
  LoopMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(m.IncUseCount());
    m.DecUseCount();  // starts the thread
    ASSERT_TRUE(m.IncUseCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(MountedAt(point)) << round;
    m.DecUseCount();
  }
  EXPECT_TRUE(WaitForMount(point, false));
  EXPECT_EQ(m.mounts.load(), 1);
}

TEST_F(MountableTest, AUseTakenWhileTheUnmountWaitsKeepsTheMountUp) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(AUseTakenWhileTheThreadWaitsKeepsTheMount, *s_image));
}

void DismountWhileAFileIsOpen(const LoopImage& image) {
  LoopMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  ASSERT_TRUE(m.IncUseCount());
  const int fd = open((point + "/notes.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ioctl_argument request{kIoctlMountDismount};
  m.IOCTL(request);
  EXPECT_FALSE(m.IsErrorPending());
  EXPECT_FALSE(m.IsMounted());
  EXPECT_FALSE(MountedAt(point));  // detached lazily
  char buffer[16] = {};
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "notes");
  close(fd);
  // The next use mounts again.
  ASSERT_TRUE(m.IncUseCount());
  EXPECT_TRUE(MountedAt(point));
  EXPECT_EQ(m.mounts.load(), 2);
  m.DecUseCount();
  m.DecUseCount();
  // A changed medium is unmounted and mounted anew by the next use.
  m.mediaChanged = true;
  const int unmountsBefore = m.unmounts.load();
  ASSERT_TRUE(m.IncUseCount());
  EXPECT_EQ(m.mounts.load(), 3);
  EXPECT_EQ(m.unmounts.load(), unmountsBefore + 1);
  EXPECT_TRUE(MountedAt(point));
  m.mediaChanged = false;
  m.DecUseCount();
  EXPECT_TRUE(WaitForMount(point, false));
}

TEST_F(MountableTest, DismountDetachesLazilyAndTheNextUseMountsAgain) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(DismountWhileAFileIsOpen, *s_image));
}

// UnMount keeps failing: the thread retries each second and never ends by
// itself; only Cleanup stops it, and no second thread starts meanwhile.
class StuckMountable : public LoopMountable {
 public:
  using LoopMountable::LoopMountable;
  ~StuckMountable() override { Cleanup(); }
  bool UnMount() override {
    std::lock_guard<std::mutex> guard(m_idsLock);
    if (stuck) {
      ++failures;
      threads.insert(std::this_thread::get_id());
      return false;
    }
    return LoopMountable::UnMount();
  }
  using Mountable::NudgeUnmountThread;
  bool stuck = true;
  std::atomic<int> failures{0};
  std::mutex m_idsLock;
  std::set<std::thread::id> threads;
};

void AFailingUnmountIsRetriedUntilCleanup(const LoopImage& image) {
  StuckMountable m(image.Device());
  const std::string point = m.GetMountPoint();
  ASSERT_TRUE(m.IncUseCount());
  m.DecUseCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.failures.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(m.failures.load(), 3);
  // Wake-ups that are not the stop request leave the thread waiting.
  for (int i = 0; i < 20; ++i) m.NudgeUnmountThread();
  const int nudged = m.failures.load();
  while (m.failures.load() < nudged + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(m.failures.load(), nudged + 2);
  // Uses given back while the thread runs start no second one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.IncUseCount());
    m.DecUseCount();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    std::lock_guard<std::mutex> guard(m.m_idsLock);
    EXPECT_EQ(m.threads.size(), 1u);
    EXPECT_EQ(m.threads.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_TRUE(MountedAt(point));
  m.stuck = false;  // Cleanup's own unmount then succeeds
  m.Cleanup();
  EXPECT_FALSE(MountedAt(point));
  const int after = m.failures.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(m.failures.load(), after);
}

TEST_F(MountableTest, AFailingUnmountIsRetriedEachSecondUntilCleanup) {
  EXPECT_TRUE(FileUnixTest::InMountNamespace(AFailingUnmountIsRetriedUntilCleanup, *s_image));
}

// A Mountable that cannot be mounted.
class DeadMountable : public Mountable {
 public:
  DeadMountable() : Mountable(true) {}
  bool Mount() override {
    if (ownError) SetError(Common::Error(COMMON_LOCATION, File::kAccessDenied));
    return false;
  }
  rio_dir* GetParentDir() override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
  bool ownError = false;
};

TEST(Mountable, AFailedMountTakesNoUseAndReportsWhy) {
  struct Case {
    bool ownError;
    unsigned int code;
  };
  for (const Case& c : {Case{false, File::kNotReady}, Case{true, File::kAccessDenied}}) {
    DeadMountable m;
    m.ownError = c.ownError;
    EXPECT_FALSE(m.IncUseCount());
    EXPECT_EQ(m.UseCount(), 0);
    EXPECT_EQ(m.GetError().GetCode(), c.code);
    {
      MountedObject holder(&m, true);
      EXPECT_FALSE(holder.HoldsUse());
      EXPECT_EQ(m.ObjectCount(), 1);
    }
    EXPECT_EQ(m.UseCount(), 0);
    EXPECT_EQ(m.ObjectCount(), 0);
    long long total = 1, free = 1, available = 1;
    m.GetDriveSize(total, free, available);
    EXPECT_EQ(total + free + available, 0);
    ioctl_argument other{IoctlCode("XXXX")};
    m.IOCTL(other);
    EXPECT_EQ(m.GetError().GetCode(), File::kUnsupported);
    // Nothing mounted there: the dismount succeeds.
    ioctl_argument dismount{kIoctlMountDismount};
    m.IOCTL(dismount);
    EXPECT_FALSE(m.IsErrorPending());
  }
}

// Mounts nothing; records when it is unmounted.
class TimedMountable : public Mountable {
 public:
  TimedMountable() : Mountable(false) {}
  ~TimedMountable() override { Cleanup(); }
  bool Mount() override { return true; }
  bool UnMount() override {
    std::lock_guard<std::mutex> guard(m_timeLock);
    if (!m_unmounted) m_unmounted = std::chrono::steady_clock::now();
    return true;
  }
  rio_dir* GetParentDir() override { return nullptr; }
  i_dir::iterator* GetSelfIterator() override { return nullptr; }
  std::optional<std::chrono::steady_clock::time_point> Unmounted() {
    std::lock_guard<std::mutex> guard(m_timeLock);
    return m_unmounted;
  }

 private:
  std::mutex m_timeLock;
  std::optional<std::chrono::steady_clock::time_point> m_unmounted;
};

// The delayed unmount waits a whole second after the last use wherever in
// the wall clock's second that use ends: a walk that gives its use back
// late in a second must still find the volume mounted just after.
TEST(Mountable, TheDelayedUnmountComesAWholeSecondAfterTheLastUse) {
  using namespace std::chrono;
  for (const int offsetMs : {500, 950}) {
    SCOPED_TRACE(offsetMs);
    TimedMountable m;
    ASSERT_TRUE(m.IncUseCount());
    const auto wall = system_clock::now();
    const auto intoSecond = duration_cast<milliseconds>(wall - time_point_cast<seconds>(wall));
    std::this_thread::sleep_for((milliseconds(offsetMs) - intoSecond + seconds(1)) % seconds(1));
    const auto released = steady_clock::now();
    m.DecUseCount();
    const auto limit = released + seconds(20);
    while (!m.Unmounted() && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
    const auto unmounted = m.Unmounted();
    ASSERT_TRUE(unmounted.has_value());
    EXPECT_GE(*unmounted - released, seconds(1))
        << duration_cast<milliseconds>(*unmounted - released).count() << " ms";
    EXPECT_FALSE(m.IsMounted());
  }
}

}  // namespace
