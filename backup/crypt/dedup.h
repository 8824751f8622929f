#pragma once

// Deduplication interfaces of the imaging pipeline.

namespace resizer {
class Bitmap;
}

namespace Deduplication {

// Completion of block hashing: a hasher of image blocks takes ownership of one
// such object per block and calls it exactly once, on any thread, when the
// block has been processed.
class BlockProcessedCallback {
 public:
  virtual ~BlockProcessedCallback() = default;
  virtual void operator()(void* data, unsigned long length, const resizer::Bitmap& bitmap) = 0;
};

}  // namespace Deduplication
