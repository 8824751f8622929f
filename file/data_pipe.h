#pragma once

// DataPipe: hands data from one thread to another without a buffer of its
// own. Exactly two threads use it, one reading (type 0) and one writing
// (type 1). A side blocks until the other has taken or filled its whole
// request, or has ended with Completed.

#include <atomic>

#include "common/error.h"
#include "common/sync.h"

class DataPipe {
 public:
  enum OpType : int { READ = 0, WRITE = 1 };

  DataPipe();
  ~DataPipe();
  DataPipe(const DataPipe&) = delete;
  DataPipe& operator=(const DataPipe&) = delete;

  // Moves `size` bytes into `buffer` (READ) or out of it (WRITE). True when
  // the whole transfer took place; false when the other side has ended, with
  // `done` the bytes moved before that.
  bool Op(OpType type, void* buffer, unsigned long size, unsigned long& done);
  // Ends this side's part: the other side's current or next Op returns false.
  // Blocks until the other side has seen the end.
  void Completed(OpType type);
  // Whether a side has posted a request and waits on it.
  bool HasPendingRequest();

  // A side that is done for good (not just with one piece) says so before
  // its last Completed, so the other side can tell the end of a piece from
  // the end of everything when its Op returns false.
  void MarkFinished(OpType type) noexcept { m_finished[type].store(true, std::memory_order_release); }
  bool IsFinished(OpType type) const noexcept { return m_finished[type].load(std::memory_order_acquire); }
  // A writing side that failed says why before its last Completed: the
  // reading side then ends with that failure, not with a normal end.
  void SetWriterFailure(const Common::Error& error);
  Common::Error WriterFailure();

 private:
  struct Request {
    unsigned char* position;
    unsigned long long remaining;
    bool active;
  };

  Mutex m_lock;
  Semaphore m_signals[2];  // entry i is signalled by the side of type i
  Request* m_pending = nullptr;
  std::atomic<bool> m_finished[2] = {false, false};
  Common::Error m_writerFailure;  // under m_lock
};
