#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/time.h"
#include "testing/signal_storm.h"

namespace time_env_test {

using Common::WString;

WString U(const char16_t* text) { return Common::ToWString(text); }

// TZ of the test process set for the scope (the library itself never
// changes the environment).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_had = false;
  std::string m_old;
};

TEST(Time, CurrentTimeIsTheSystemClockInMilliseconds) {
  const long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const long long now = CurrentTime();
  const long long after = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Time, TimeZoneBiasIsUtcMinusLocal) {
  struct Case {
    const char* tz;
    long long bias;
  } cases[] = {
      {"UTC0", 0},
      {"EST5", 5LL * 3600 * 1000},
      {"JST-9", -9LL * 3600 * 1000},
      {"IST-5:30", -(5LL * 3600 + 30 * 60) * 1000},
      {"NST3:30", (3LL * 3600 + 30 * 60) * 1000},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(TimeZoneBias(), c.bias) << c.tz;
  }
}

TEST(Time, TheTimeZoneIsAlwaysKnownWhateverIsSet) {
  EXPECT_TRUE(TimeZoneIsKnown());
  SetTimeZoneIsKnown(false);
  EXPECT_TRUE(TimeZoneIsKnown());
  SetTimeZoneIsKnown(true);
  EXPECT_TRUE(TimeZoneIsKnown());
}

TEST(Time, DateTimeNowIsLocalTime) {
  ScopedTimeZone zone("JST-9");
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Bracketed with the clock Now() reads: time() follows the coarse clock,
    // which may still show the previous second for a few milliseconds.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t before = ts.tv_sec;
    const Common::DateTime now = Common::DateTime::Now();
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t after = ts.tv_sec;
    if (before != after) continue;  // crossed a second: try again
    tm local{};
    ASSERT_NE(localtime_r(&before, &local), nullptr);
    EXPECT_EQ(now.GetYear(), local.tm_year + 1900);
    EXPECT_EQ(now.GetMonth(), local.tm_mon + 1);
    EXPECT_EQ(now.GetDay(), local.tm_mday);
    EXPECT_EQ(now.GetHour(), local.tm_hour);
    EXPECT_EQ(now.GetMinute(), local.tm_min);
    EXPECT_EQ(now.GetSecond(), local.tm_sec);
    EXPECT_GE(now.GetMillisecond(), 0);
    EXPECT_LE(now.GetMillisecond(), 999);
    // Nine hours ahead of UTC.
    tm utc{};
    gmtime_r(&before, &utc);
    EXPECT_EQ(now.GetHour(), (utc.tm_hour + 9) % 24);
    return;
  }
  FAIL() << "the clock kept crossing seconds";
}

TEST(Time, SleepLastsItsTimeThroughSignals) {
  // nanosleep returns EINTR at each signal.
  Testing::SignalStorm storm(SIGUSR2, std::chrono::milliseconds(3));
  ASSERT_TRUE(storm.Installed());
  const auto start = std::chrono::steady_clock::now();
  Common::Sleep(120);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  storm.Stop();
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));

  const auto zeroStart = std::chrono::steady_clock::now();
  Common::Sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - zeroStart, std::chrono::seconds(1));
}

TEST(Environment, OverridesAreSeenByTheLibraryOnly) {
  const WString name = U(u"KESTROM_ENV_TEST_OVERRIDE");
  ASSERT_EQ(std::getenv("KESTROM_ENV_TEST_OVERRIDE"), nullptr);
  EXPECT_TRUE(Common::GetEnvVariable(name.c_str()).empty());

  ASSERT_TRUE(Common::SetEnvVariable(name.c_str(), U(u"/dev/null \u00FC").c_str()));
  EXPECT_EQ(Common::GetEnvVariable(name.c_str()), U(u"/dev/null \u00FC"));
  EXPECT_EQ(Common::GetEnvVariable("KESTROM_ENV_TEST_OVERRIDE"), "/dev/null \xC3\xBC");
  EXPECT_EQ(std::getenv("KESTROM_ENV_TEST_OVERRIDE"), nullptr);  // never setenv

  const std::vector<std::string> child = Common::BuildChildEnvironment();
  EXPECT_EQ(std::count(child.begin(), child.end(),
                       std::string("KESTROM_ENV_TEST_OVERRIDE=/dev/null \xC3\xBC")),
            1);

  Common::ClearEnvVariable(name.c_str());
  EXPECT_TRUE(Common::GetEnvVariable(name.c_str()).empty());
}

TEST(Environment, OverrideHidesAndUnsetsTheProcessValue) {
  setenv("KESTROM_ENV_TEST_PROCESS", "from process \xC3\xA9", 1);
  const WString name = U(u"KESTROM_ENV_TEST_PROCESS");
  EXPECT_EQ(Common::GetEnvVariable(name.c_str()), U(u"from process \u00E9"));

  ASSERT_TRUE(Common::SetEnvVariable(name.c_str(), U(u"override").c_str()));
  EXPECT_EQ(Common::GetEnvVariable(name.c_str()), U(u"override"));
  EXPECT_STREQ(std::getenv("KESTROM_ENV_TEST_PROCESS"), "from process \xC3\xA9");
  std::vector<std::string> child = Common::BuildChildEnvironment();
  EXPECT_EQ(std::count_if(child.begin(), child.end(),
                          [](const std::string& e) {
                            return e.rfind("KESTROM_ENV_TEST_PROCESS=", 0) == 0;
                          }),
            1);
  EXPECT_NE(std::find(child.begin(), child.end(), "KESTROM_ENV_TEST_PROCESS=override"),
            child.end());

  // A null value: unset for the library, whatever the process holds.
  ASSERT_TRUE(Common::SetEnvVariable(name.c_str(), nullptr));
  EXPECT_TRUE(Common::GetEnvVariable(name.c_str()).empty());
  EXPECT_EQ(Common::GetEnvVariable("KESTROM_ENV_TEST_PROCESS"), "");
  child = Common::BuildChildEnvironment();
  EXPECT_EQ(std::count_if(child.begin(), child.end(),
                          [](const std::string& e) {
                            return e.rfind("KESTROM_ENV_TEST_PROCESS=", 0) == 0;
                          }),
            0);

  Common::ClearEnvVariable(name.c_str());
  EXPECT_EQ(Common::GetEnvVariable(name.c_str()), U(u"from process \u00E9"));
  unsetenv("KESTROM_ENV_TEST_PROCESS");
}

TEST(Environment, BadNamesAreRefused) {
  EXPECT_FALSE(Common::SetEnvVariable(nullptr, U(u"x").c_str()));
  EXPECT_FALSE(Common::SetEnvVariable(U(u"").c_str(), U(u"x").c_str()));
  EXPECT_FALSE(Common::SetEnvVariable(U(u"A=B").c_str(), U(u"x").c_str()));
  EXPECT_TRUE(Common::GetEnvVariable(static_cast<const unsigned short*>(nullptr)).empty());
  EXPECT_TRUE(Common::GetEnvVariable(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(Common::GetEnvVariable("A=B").empty());
}

// Threads setting and reading overrides at once (run under ThreadSanitizer
// too).
TEST(Environment, ConcurrentOverrides) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const WString name = U(u"KESTROM_ENV_TEST_THREAD_") + WString(1, 'A' + t);
      for (int i = 0; i < 500; ++i) {
        const WString value = WString(1, '0' + (i % 10));
        Common::SetEnvVariable(name.c_str(), value.c_str());
        if (Common::GetEnvVariable(name.c_str()) != value) ++wrong;
        (void)Common::GetEnvVariable("PATH");
      }
      Common::ClearEnvVariable(name.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Resources, CompiledInStringsAndLanguage) {
  EXPECT_EQ(LoadStringResource("product_name"), TEXT_PRODUCT_NAME);
  EXPECT_EQ(Common::WString(LoadStringResource("product_name")), U(u"Kestrom"));
  EXPECT_EQ(LoadStringResource("storage_dir_name"), nullptr);
  EXPECT_EQ(LoadStringResource("no_such_resource"), nullptr);
  EXPECT_EQ(LoadStringResource(nullptr), nullptr);
  EXPECT_EQ(GetVersionLanguage(), 1);
}

}  // namespace
