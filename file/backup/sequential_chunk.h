#pragma once

// A chunk of a per-file backup stream handed to its reader as a file that
// is read forward only: the positioning calls do nothing and answer 0, as
// the restore side expects of a chunk that arrives as it is made.

#include "file/file.h"

class SequentialChunkFile : public ri_file {
 public:
  long long Rewind() override { return 0; }
  long long Size() override { return 0; }
  long long Seek(long long) override { return 0; }
  long long SeekRel(long long) override { return 0; }
  long long SeekEnd(long long) override { return 0; }
};
