#pragma once

// The archive check: proves that the chosen images of an archive read back
// without restoring them. Every chunk map must parse and hold together, no
// two stored chunks may overlap unless they are the same chunk listed by
// several maps (incremental points do that), and every stored chunk must
// decompress to what its map says (the zlib stream, or the trailing
// Adler-32 of a chunk stored uncompressed) and, where the image keeps chunk
// digests, to the bytes its digest was made of. An editable image's chunks
// are found through its block tree, also those it still reads from the
// sequential part of the archive. Damage names the image, the
// chunk and its byte offset (ImageDamage). Each stored chunk is read once:
// maps from the last written to the first, chunks volume by volume from the
// last volume backwards and ascending inside each, while worker threads
// decompress.

#include <vector>

#include "common/sync.h"
#include "file/file.h"

class ResizerCallback;

namespace Deduplication {
class DiskRestoreDedupCallback;
}

namespace resizer {

class BlockStorage;

// One image to check, as the image list places it.
struct CheckInfo {
  unsigned int image = 0;
  unsigned long long mapPosition = 0;
  unsigned long long mapSize = 0;
  bool disk = false;
  // The item a random-access partition was backed up against (0 = none):
  // its block tree is the base of this one's.
  unsigned int base = 0;
  // The MD5 digests a partition image keeps of its stored chunks, one per
  // stored chunk in map order (size 0: none).
  unsigned long long digestPosition = 0;
  unsigned long long digestSize = 0;
};

struct ArchiveCheckSources {
  ri_file* file = nullptr;        // the archive as the reader reads it
  BlockStorage* storage = nullptr;
  Mutex* mutex = nullptr;         // held around every archive access
  bool hybrid = false;
  Deduplication::DiskRestoreDedupCallback* dedup = nullptr;
};

// Checks `images` (any order; empty: nothing is read). Throws the first
// failure; the workers are joined before it returns or throws.
void CheckImages(const ArchiveCheckSources& sources, const std::vector<CheckInfo>& images, bool volatile* cancel,
                 ResizerCallback* callback);

}  // namespace resizer
