#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace posix_dir_notify_test {

using std::chrono::milliseconds;

// Counts its calls and remembers the path of the directory it was given.
class Sink : public i_dir::notification {
 public:
  explicit Sink(std::atomic<int>* destroyed = nullptr) : m_destroyed(destroyed) {}
  ~Sink() override {
    if (m_destroyed) ++*m_destroyed;
  }
  void Handler(i_dir* changed) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned short* path = changed->FullPath();
    m_lastPath.clear();
    while (path && *path) m_lastPath.push_back(static_cast<char>(*path++));
    ++m_calls;
    m_changed.notify_all();
    if (m_hold) m_release.wait(lock, [this] { return !m_hold; });
    if (m_resume) changed->ResumeNotification();
    m_lastPath += "|after";  // the temporary directory is still usable here
    (void)changed->FullPath();
  }
  // Waits for the call count to reach `calls`.
  bool WaitFor(int calls, milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_calls >= calls; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::string LastPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastPath;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = hold;
    m_release.notify_all();
  }
  void ResumeFromHandler() { m_resume = true; }

 private:
  std::atomic<int>* m_destroyed;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::condition_variable m_release;
  int m_calls = 0;
  bool m_hold = false;
  std::atomic<bool> m_resume{false};
  std::string m_lastPath;
};

// Sinks are reference counted: the test's own reference is dropped with it.
struct SinkRef {
  explicit SinkRef(Sink* s) : sink(s) {}
  ~SinkRef() { sink->Release(); }
  Sink* operator->() const { return sink; }
  Sink* sink;
};

constexpr milliseconds kSoon(3000);   // a change is reported within about a second
constexpr milliseconds kQuiet(1600);  // more than one polling interval

// Lets the first poll record the directory's time.
void FirstPoll() { std::this_thread::sleep_for(milliseconds(1300)); }

TEST(PosixNotification, IntervalsShareOneSecond) {
  EXPECT_EQ(posix_dir::NotificationInterval(1), 1000u);
  EXPECT_EQ(posix_dir::NotificationInterval(3), 333u);
  EXPECT_EQ(posix_dir::NotificationInterval(10), 100u);
  EXPECT_EQ(posix_dir::NotificationInterval(20), 100u);
  EXPECT_EQ(posix_dir::NotificationInterval(0), 1000u);
}

TEST(PosixNotification, OneShotUntilResumed) {
  Testing::TempDir temp;
  // Entries made before the watch and file contents changed later are no change.
  std::ofstream(temp.Join("before")) << "b";
  posix_dir dir(temp.Path());
  SinkRef sink(new Sink());
  dir.EnableNotification(sink.sink);
  EXPECT_FALSE(dir.IsErrorPending());
  FirstPoll();
  { std::ofstream(temp.Join("before"), std::ios::app) << "more"; }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(sink->Calls(), 0);

  std::ofstream(temp.Join("one")) << "1";
  ASSERT_TRUE(sink->WaitFor(1, kSoon));
  EXPECT_EQ(sink->LastPath(), temp.Path() + "/|after");
  std::ofstream(temp.Join("two")) << "2";  // while disarmed
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(sink->Calls(), 1);
  dir.ResumeNotification();
  EXPECT_TRUE(sink->WaitFor(2, kSoon));  // reported at the next poll
  dir.EnableNotification(nullptr);
  EXPECT_FALSE(dir.IsErrorPending());
}

TEST(PosixNotification, DirectoryAppearingAndVanishing) {
  Testing::TempDir temp;
  posix_dir dir(temp.Join("later"));
  SinkRef sink(new Sink());
  sink->ResumeFromHandler();
  dir.EnableNotification(sink.sink);
  FirstPoll();
  ASSERT_EQ(mkdir(temp.Join("later").c_str(), 0755), 0);
  ASSERT_TRUE(sink->WaitFor(1, kSoon));
  ASSERT_EQ(rmdir(temp.Join("later").c_str()), 0);
  EXPECT_TRUE(sink->WaitFor(2, kSoon));  // re-armed by the handler itself
}

TEST(PosixNotification, ASecondSinkReplacesTheFirstAndKeepsTheTime) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  std::atomic<int> destroyed{0};
  SinkRef first(new Sink(&destroyed));
  dir.EnableNotification(first.sink);
  FirstPoll();
  std::ofstream(temp.Join("a")) << "a";
  ASSERT_TRUE(first->WaitFor(1, kSoon));
  std::ofstream(temp.Join("b")) << "b";  // while disarmed
  SinkRef second(new Sink(&destroyed));
  dir.EnableNotification(second.sink);
  EXPECT_TRUE(second->WaitFor(1, kSoon));
  EXPECT_EQ(first->Calls(), 1);
  dir.EnableNotification(nullptr);
  EXPECT_EQ(destroyed.load(), 0);  // the test still holds both

  // Without a watch, disabling only clears the error.
  posix_dir plain(temp.Path());
  plain.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  plain.EnableNotification(nullptr);
  EXPECT_FALSE(plain.IsErrorPending());
}

TEST(PosixNotification, WatcherDestroyedWhileItsHandlerRuns) {
  Testing::TempDir temp;
  std::atomic<int> destroyed{0};
  Sink* sink = new Sink(&destroyed);
  auto dir = std::make_unique<posix_dir>(temp.Path());
  dir->EnableNotification(sink);
  sink->Hold(true);
  FirstPoll();
  std::ofstream(temp.Join("x")) << "x";
  ASSERT_TRUE(sink->WaitFor(1, kSoon));  // the handler now waits
  dir.reset();                           // the temporary directory keeps the item
  sink->Release();                       // our reference; the item still holds one
  EXPECT_EQ(destroyed.load(), 0);
  sink->Hold(false);
  for (int i = 0; i < 300 && destroyed.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(destroyed.load(), 1);  // released with the last directory
}

}  // namespace
