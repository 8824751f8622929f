#pragma once

// The receiver of imaging progress, owned by the caller. Imaging reports
// per-mille values (`total` 1000), the byte position reached and the bytes
// saved.
class ResizerCallback {
 public:
  virtual ~ResizerCallback() = default;
  virtual void Progress(unsigned int done, unsigned int total, unsigned long long bytes,
                        unsigned long long saved) = 0;

 protected:
  ResizerCallback() = default;
  ResizerCallback(const ResizerCallback&) = default;
  ResizerCallback& operator=(const ResizerCallback&) = default;
};
