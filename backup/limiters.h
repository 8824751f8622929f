#pragma once

// Output decorators around every volume file: a size limiter always
// (outermost), so a volume never grows past its limit; and optionally a speed
// limiter between it and the directory's file. Each owns the file it wraps.

#include <cstdint>

#include "file/file.h"

namespace backupmedia {

// Time source of the speed limiters: a monotonic clock and a sleep. Tests
// put a scripted clock in its place.
class LimiterClock {
 public:
  virtual ~LimiterClock();
  // Nanoseconds on a clock that never goes back.
  virtual std::int64_t NowNanoseconds() = 0;
  virtual void SleepMilliseconds(std::uint64_t milliseconds) = 0;
  // CLOCK_MONOTONIC and nanosleep.
  static LimiterClock& System();
};

class FileProxy : public o_file {
 public:
  // Owns `inner` and takes over its pending error.
  explicit FileProxy(o_file* inner);
  ~FileProxy() override;
  void Flush() override;
  // "WBHD" reaches the wrapped file; every other request is unsupported.
  void IOCTL(ioctl_argument& request) override;
  o_file* Inner() const { return m_inner; }

 protected:
  void TakeInnerError() { SetError(m_inner->GetError()); }

 private:
  o_file* m_inner;
};

// Passes at most `remaining` bytes on; at the limit a write takes fewer bytes
// than offered (or none) without an error.
class SizeLimitator : public FileProxy {
 public:
  SizeLimitator(o_file* inner, long long remaining, bool splitLimited);
  ~SizeLimitator() override;
  void Write(const void* data, unsigned long size, unsigned long& written) override;
  long long Remaining() const { return m_remaining; }
  // The limit came from the split size rather than from the free space.
  bool SplitLimited() const { return m_splitLimited; }

 private:
  long long m_remaining;
  bool m_splitLimited;
};

// Sleeps `percentage` per cent of the elapsed time, measured over windows of
// ten writes: the file is written at (100 - percentage) per cent of its speed.
class PercentSpeedLimitator : public FileProxy {
 public:
  PercentSpeedLimitator(o_file* inner, unsigned int percentage, LimiterClock* clock = nullptr);
  ~PercentSpeedLimitator() override;
  void Write(const void* data, unsigned long size, unsigned long& written) override;

 private:
  LimiterClock& m_clock;
  unsigned int m_percentage;
  std::uint64_t m_slept = 0;  // milliseconds slept in the window
  unsigned int m_count = 0;
  std::int64_t m_windowStart = 0;
};

// At most `rate` bytes per second, in pieces of at most `chunkSize` bytes;
// each piece after the first of a ten-piece window waits until the bytes
// already written in the window are due.
class AbsoluteSpeedLimitator : public FileProxy {
 public:
  AbsoluteSpeedLimitator(o_file* inner, long long rate, unsigned int chunkSize,
                         LimiterClock* clock = nullptr);
  ~AbsoluteSpeedLimitator() override;
  void Write(const void* data, unsigned long size, unsigned long& written) override;
  unsigned int ChunkSize() const { return m_chunkSize; }

 private:
  LimiterClock& m_clock;
  long long m_rate;
  unsigned int m_chunkSize;
  long long m_windowBytes = 0;
  unsigned int m_count = 0;
  std::int64_t m_windowStart = 0;
};

}  // namespace backupmedia
