#pragma once

// What a resize overwrote of its source volume, kept so that a resize that
// fails after its first write puts the source back as it was, byte for
// byte. Only sectors of the source partition are kept, each once (its bytes
// before the resize's first write there), in an unnamed temporary file:
// a copy onto sectors the source does not share keeps nothing.

#include <cstdio>
#include <map>
#include <vector>

#include "resizer/aligned_buffer.h"

namespace resizer {

class HFSPlusProcessor;

namespace hfsplus {

class RollbackLog {
 public:
  explicit RollbackLog(HFSPlusProcessor& source);
  RollbackLog(const RollbackLog&) = delete;
  RollbackLog& operator=(const RollbackLog&) = delete;
  ~RollbackLog();

  // Before `writer` writes [sector, sector + count) of its partition: keeps
  // what of it lies in the source partition and was not kept before. Throws
  // DiskFull (a full or too small file system) or WriteError, with the
  // system's reason, when the file cannot take it; what was kept before
  // stays whole for Rollback.
  void Keep(const HFSPlusProcessor& writer, unsigned long long sector, unsigned long long count);
  // Writes every kept sector back.
  void Rollback();
  unsigned long long KeptSectors() const { return keptSectors; }

 private:
  struct Piece {
    unsigned long long sector = 0, count = 0, offset = 0;
  };
  void Save(unsigned long long sector, unsigned long long count);
  void Mark(unsigned long long first, unsigned long long end);

  HFSPlusProcessor& source;
  std::FILE* file = nullptr;
  unsigned long long fileBytes = 0;
  unsigned long long keptSectors = 0;
  // Kept ranges of source sectors, [first, end), merged.
  std::map<unsigned long long, unsigned long long> kept;
  std::vector<Piece> pieces;
  AlignedBuffer buffer;
  unsigned long long bufferSectors = 0;
};

}  // namespace hfsplus
}  // namespace resizer
