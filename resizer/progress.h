#pragma once

// Per-mille progress of a long imaging step. The owner counts units in
// `position` and calls DoShow when it passes the threshold; reports go to the
// caller's ResizerCallback on a display thread of their own, at most one per
// per-mille step.

#include "resizer/resizer_callback.h"

namespace Common {
class JobQueue;
}  // namespace Common

namespace resizer {

class Progress {
 public:
  static constexpr unsigned long long kNever = ~0ull;

  Progress(ResizerCallback* callback, unsigned long long* runningTotal)
      : m_callback(callback), m_runningTotal(runningTotal) {}
  virtual ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Prepares the scale for `total` units of `unit` bytes and reports 0.
  void Init(unsigned long long total, unsigned int unit);
  // Sends the report that the position asks for and moves the threshold.
  void DoShow();
  // The owner's inline check.
  void Show(unsigned long long position) {
    m_position = position;
    if (m_position > m_threshold) DoShow();
  }
  virtual unsigned long long GetBytesSaved() const { return 0; }

  // Replaces callback and running total; nothing is due afterwards.
  void Reset(ResizerCallback* callback, unsigned long long* runningTotal);

  unsigned long long m_position = 0;
  unsigned long long m_threshold = kNever;

  unsigned int GetShift() const { return m_shift; }

 private:
  void Queue(unsigned int perMille, unsigned long long bytes);

  ResizerCallback* m_callback;
  unsigned long long* m_runningTotal;
  unsigned long long m_base = 0;
  Common::JobQueue* m_display = nullptr;  // owned
  unsigned int m_shift = 0;
  unsigned long long m_step = 1;
  unsigned long long m_last = 0;
  unsigned int m_unit = 0;
};

}  // namespace resizer
