#pragma once

// The deduplication hooks of the imaging pipeline. Their implementations come
// from outside, through the sector image writer and reader.

#include "backup/crypt/dedup.h"

namespace Deduplication {

// Backup side: hashes the blocks of one chunk payload. Takes ownership of
// `done` and calls it exactly once, on any thread, with the payload (possibly
// moved or shortened) and the hash bitmap of the chunk.
class DiskBackupDedupCallback {
 public:
  virtual ~DiskBackupDedupCallback() = default;
  virtual void operator()(void* data, unsigned long length, unsigned int blockSize,
                          BlockProcessedCallback* done, unsigned char flags) = 0;
};

// Restore side: `data` holds the `length` bytes of a chunk's present blocks,
// followed by the per-sector map the stream carried; restores the
// deduplicated blocks in place.
class DiskRestoreDedupCallback {
 public:
  virtual ~DiskRestoreDedupCallback() = default;
  virtual void operator()(void* data, unsigned long long length, unsigned int flags) = 0;
};

}  // namespace Deduplication
