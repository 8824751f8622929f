#pragma once

// What a deduplicating store offers a disk-image backup besides what
// RemoteDedupFactory offers every archive: the hook the sector-image
// builder hashes its chunks through. A store's factory that deduplicates
// disk images implements both interfaces.

#include <memory>

#include "archive/dedup_store.h"
#include "resizer/dedup_callbacks.h"

namespace RaderidaVedavid {

class DiskBackupDedupFactory {
 public:
  virtual ~DiskBackupDedupFactory() = default;
  // The store reports what it sent to `progress`, which it takes over.
  // None from a store that does not take this image. May throw a
  // Common::Error.
  virtual std::unique_ptr<Deduplication::DiskBackupDedupCallback> CreateDiskBackupDedupCallback(
      const DedupParameters& parameters, std::unique_ptr<NetworkProgress> progress) = 0;
};

}  // namespace RaderidaVedavid
