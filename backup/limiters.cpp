#include "backup/limiters.h"

#include <cerrno>
#include <ctime>

#include <algorithm>

#include "common/time.h"
#include "file/file_ioctl.h"

namespace backupmedia {

namespace limiters_cpp { namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;

class SystemClock final : public LimiterClock {
 public:
  std::int64_t NowNanoseconds() override { return Common::SteadyNanoseconds(); }
  void SleepMilliseconds(std::uint64_t milliseconds) override { Common::Sleep(milliseconds); }
};

// Elapsed milliseconds, never negative.
std::uint64_t ElapsedMilliseconds(std::int64_t from, std::int64_t to) {
  return to > from ? static_cast<std::uint64_t>((to - from) / kNanosPerMilli) : 0;
}

} }  // namespace limiters_cpp

LimiterClock::~LimiterClock() = default;

LimiterClock& LimiterClock::System() {
  static limiters_cpp::SystemClock clock;
  return clock;
}

// ---------------------------------------------------------------------------

FileProxy::FileProxy(o_file* inner) : m_inner(inner) { TakeInnerError(); }

FileProxy::~FileProxy() { delete m_inner; }

void FileProxy::Flush() {
  if (IsErrorPending()) return;
  m_inner->Flush();
  TakeInnerError();
}

void FileProxy::IOCTL(ioctl_argument& request) {
  // Only the request that changes how the volume's bytes reach the disk
  // goes through: the others ask about the file the limiter stands for.
  if (request.code != kIoctlWriteBehind) {
    o_file::IOCTL(request);
    return;
  }
  if (IsErrorPending()) return;
  m_inner->IOCTL(request);
  TakeInnerError();
}

// ---------------------------------------------------------------------------

SizeLimitator::SizeLimitator(o_file* inner, long long remaining, bool splitLimited)
    : FileProxy(inner), m_remaining(std::max(0ll, remaining)), m_splitLimited(splitLimited) {}

SizeLimitator::~SizeLimitator() = default;

void SizeLimitator::Write(const void* data, unsigned long size, unsigned long& written) {
  written = 0;
  if (IsErrorPending()) return;
  const unsigned long n =
      static_cast<unsigned long>(std::min<unsigned long long>(size, static_cast<unsigned long long>(m_remaining)));
  if (n == 0) return;
  Inner()->Write(data, n, written);
  TakeInnerError();
  if (written > n) written = n;
  m_remaining -= static_cast<long long>(written);
}

// ---------------------------------------------------------------------------

PercentSpeedLimitator::PercentSpeedLimitator(o_file* inner, unsigned int percentage,
                                             LimiterClock* clock)
    : FileProxy(inner),
      m_clock(clock ? *clock : LimiterClock::System()),
      m_percentage(std::min(percentage, 99u)) {}

PercentSpeedLimitator::~PercentSpeedLimitator() = default;

void PercentSpeedLimitator::Write(const void* data, unsigned long size, unsigned long& written) {
  written = 0;
  if (IsErrorPending() || size == 0) return;
  if (m_count == 0) {
    m_windowStart = m_clock.NowNanoseconds();
  } else {
    const std::uint64_t elapsed = limiters_cpp::ElapsedMilliseconds(m_windowStart, m_clock.NowNanoseconds());
    const std::uint64_t target = elapsed * m_percentage / 100;
    // A target behind what was slept already (a clock that stalled) asks for
    // no sleep rather than an enormous one.
    if (target > m_slept) m_clock.SleepMilliseconds(std::min<std::uint64_t>(target - m_slept, 0xFFFFFFFFu));
    m_slept = target;
    if (m_count > 9) {
      m_windowStart = m_clock.NowNanoseconds();
      m_slept = 0;
      m_count = 0;
    }
  }
  Inner()->Write(data, size, written);
  TakeInnerError();
  ++m_count;
}

// ---------------------------------------------------------------------------

AbsoluteSpeedLimitator::AbsoluteSpeedLimitator(o_file* inner, long long rate,
                                               unsigned int chunkSize, LimiterClock* clock)
    : FileProxy(inner),
      m_clock(clock ? *clock : LimiterClock::System()),
      m_rate(std::max(1ll, rate)),
      m_chunkSize(chunkSize ? chunkSize : 1) {}

AbsoluteSpeedLimitator::~AbsoluteSpeedLimitator() = default;

void AbsoluteSpeedLimitator::Write(const void* data, unsigned long size, unsigned long& written) {
  written = 0;
  if (IsErrorPending() || size == 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (;;) {
    if (m_count == 0) {
      m_windowStart = m_clock.NowNanoseconds();
    } else {
      const std::uint64_t dueMs = static_cast<std::uint64_t>(m_windowBytes) * 1000 /
                                  static_cast<std::uint64_t>(m_rate);
      const std::int64_t due =
          static_cast<std::int64_t>(std::min<std::uint64_t>(dueMs, 0xFFFFFFFFu)) * limiters_cpp::kNanosPerMilli;
      // Time before the window start counts as none: the wait never exceeds
      // what the bytes of the window are due.
      const std::int64_t now = m_clock.NowNanoseconds();
      const std::int64_t elapsed = now > m_windowStart ? now - m_windowStart : 0;
      if (due > elapsed)
        m_clock.SleepMilliseconds(
            static_cast<std::uint64_t>((due - elapsed + limiters_cpp::kNanosPerMilli - 1) / limiters_cpp::kNanosPerMilli));
      if (m_count > 9) {
        m_windowStart = m_clock.NowNanoseconds();
        m_windowBytes = 0;
        m_count = 0;
      }
    }
    const unsigned long n = std::min<unsigned long>(size, m_chunkSize);
    unsigned long got = 0;
    Inner()->Write(p, n, got);
    TakeInnerError();
    if (got > n) got = n;
    ++m_count;
    written += got;
    m_windowBytes += static_cast<long long>(got);
    if (IsErrorPending() || got != n || got == size) return;
    p += got;
    size -= got;
  }
}

}  // namespace backupmedia
