#pragma once

// A pending asynchronous transfer started by a disk or file object. The
// imaging core's asynchronous controller owns the operations it accepts and
// deletes them when done. No back end of this library produces one yet.

#include "common/error.h"

namespace resizer {
class AsyncController;
}

namespace Common {

class AsyncOperation {
 public:
  virtual ~AsyncOperation() = default;
  // Performs the whole operation synchronously now (the retry after a
  // failure).
  virtual Error Execute() = 0;
  // Starts the operation; a failure means it was not started.
  virtual Error Start(resizer::AsyncController* controller) = 0;
  // Blocks until the operation has ended; answers its outcome.
  virtual Error Wait() = 0;
  // True when the operation has ended; never blocks.
  virtual bool IsDone() = 0;

 protected:
  AsyncOperation() = default;
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;
};

}  // namespace Common
