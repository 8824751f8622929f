#include "resizer/progress.h"

#include <memory>

#include "common/pipeline/job_queue.h"

namespace resizer {

namespace progress_cpp { namespace {

struct DisplayRecord {
  unsigned int perMille;
  unsigned long long bytes;
  unsigned long long saved;
};

// One display thread per progress object: the worker does not clone.
class ProgressDisplayThread : public Common::JobQueue::Thread {
 public:
  explicit ProgressDisplayThread(ResizerCallback* callback) : m_callback(callback) {}
  void Process(void* job) override {
    std::unique_ptr<DisplayRecord> record(static_cast<DisplayRecord*>(job));
    m_callback->Progress(record->perMille, 1000, record->bytes, record->saved);
  }
  void Recycle(void* job) override { delete static_cast<DisplayRecord*>(job); }

 private:
  ResizerCallback* m_callback;
};

} }  // namespace progress_cpp

Progress::~Progress() {
  if (m_runningTotal != nullptr && m_position != 0) *m_runningTotal += m_position * m_unit;
  delete m_display;
}

void Progress::Reset(ResizerCallback* callback, unsigned long long* runningTotal) {
  delete m_display;
  m_display = nullptr;
  m_callback = callback;
  m_runningTotal = runningTotal;
  m_threshold = kNever;
  m_position = 0;
}

void Progress::Init(unsigned long long total, unsigned int unit) {
  if (m_callback == nullptr) return;
  if (total == 0) {
    m_threshold = kNever;
    return;
  }
  m_last = total - 1;
  m_base = m_runningTotal != nullptr ? *m_runningTotal : 0;
  m_unit = unit;
  unsigned long long s;
  if ((total >> 63) == 0) {
    m_shift = static_cast<unsigned int>(__builtin_clzll(total));
    s = (total << m_shift) - 1;
  } else {
    m_shift = 0;
    s = total - 1;
  }
  const unsigned long long q = s / 1000;
  m_threshold = q >> m_shift;
  m_step = q + 1;
  // A step that was started before has finished its display stage: a new
  // step gets a fresh one.
  delete m_display;
  m_display = nullptr;
  m_display = new Common::JobQueue(new progress_cpp::ProgressDisplayThread(m_callback), 8);
  Queue(0, m_base);
}

void Progress::Queue(unsigned int perMille, unsigned long long bytes) {
  auto* record = new progress_cpp::DisplayRecord{perMille, bytes, GetBytesSaved()};
  m_display->NewJob(record);
}

void Progress::DoShow() {
  if (m_display == nullptr) {
    m_threshold = kNever;
    return;
  }
  if (m_position > m_last) {
    m_threshold = kNever;
    Queue(1000, m_base + m_unit * m_position);
    m_display->DoFinish(true);
    return;
  }
  const unsigned long long perMille = (m_position << m_shift) / m_step;
  if (perMille <= 998)
    m_threshold = (m_step * (perMille + 1) - 1) >> m_shift;
  else
    m_threshold = m_last;
  Queue(static_cast<unsigned int>(perMille), m_base + m_unit * m_position);
}

}  // namespace resizer
