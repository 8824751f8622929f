#pragma once

// Progress whose bytes-saved count is what the archive stream has written.

#include "resizer/backup/stream_wrapper.h"
#include "resizer/progress.h"

namespace resizer {

class StreamProgress : public Progress {
 public:
  StreamProgress(ResizerCallback* callback, unsigned long long* runningTotal, const StreamWrapper& stream)
      : Progress(callback, runningTotal), m_stream(stream) {}
  ~StreamProgress() override;
  unsigned long long GetBytesSaved() const override { return m_stream.GetBytesWritten(); }

 private:
  const StreamWrapper& m_stream;
};

}  // namespace resizer
