#pragma once

// A stored partition whose chunks are read by key: a deduplicating image
// keeps some file systems as chunks addressed by their processor, which
// reads them back by key when it rebuilds the volume.

#include "fdisk/ver2c/simple_disk.h"

namespace resizer {

class ChunkAccessor : public Fdisk::SimpleDisk {
 public:
  // Bytes of one decompressed chunk.
  virtual unsigned long long ChunkSize() = 0;
  // `count` bytes of chunk `chunk` from byte `offset` on.
  virtual void Read(unsigned long long chunk, unsigned long long offset, unsigned long long count,
                    void* buffer) = 0;
};

}  // namespace resizer
