#pragma once

// A count of bytes held across a process against a limit, for memory that
// no queue's budget sees: the file archive's compressors hold streams
// whole, send pieces of long streams to other threads and keep the arrays
// of those pieces under one each. A taker never waits here: TryTake
// answers at once whether the bytes fit (the caller then goes another
// way, as a compressor that finds no room streams instead of holding),
// and Add counts bytes that are held whatever the limit (a piece's
// arrays), so that Over tells a holder to give back before it takes more.
// The most held since the last ResetPeak is kept for tests and benches.

#include <atomic>
#include <cstddef>

namespace Common {

class ByteAllowance {
 public:
  constexpr explicit ByteAllowance(std::size_t limit) noexcept : m_limit(limit) {}
  ByteAllowance(const ByteAllowance&) = delete;
  ByteAllowance& operator=(const ByteAllowance&) = delete;

  // Takes `more` bytes where the held ones and they stay within the
  // limit; otherwise nothing is taken.
  bool TryTake(std::size_t more) noexcept;
  // Counts `more` bytes held, within the limit or not.
  void Add(std::size_t more) noexcept;
  // Gives back bytes taken or added; never more than are held.
  void Give(std::size_t bytes) noexcept { m_held.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether more than the limit is held.
  bool Over() const noexcept { return Held() > Limit(); }

  std::size_t Held() const noexcept { return m_held.load(std::memory_order_relaxed); }
  std::size_t Limit() const noexcept { return m_limit.load(std::memory_order_relaxed); }
  // A new limit for what is taken from now on; what is held stays held.
  void SetLimit(std::size_t limit) noexcept { m_limit.store(limit, std::memory_order_relaxed); }
  std::size_t Peak() const noexcept { return m_peak.load(std::memory_order_relaxed); }
  // The peak from now on starts at what is held now.
  void ResetPeak() noexcept { m_peak.store(Held(), std::memory_order_relaxed); }

 private:
  void Raise(std::size_t now) noexcept;

  std::atomic<std::size_t> m_held{0};
  std::atomic<std::size_t> m_limit;
  std::atomic<std::size_t> m_peak{0};
};

}  // namespace Common
