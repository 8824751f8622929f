#pragma once

// Common::MemoryFile: a read-write random-access file whose content is a
// growable byte string in memory, at most 1 GiB. Documents are serialised
// into it and taken out with GetData, or parsed back from it. After a failure
// it stays inert for reading, writing and truncation until the error is
// taken; positioning always works.

#include "file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  void Read(void* buffer, unsigned long size, unsigned long& done) override = 0;
  using i_file::Read;
  ~MemoryFile() override;
  // The first byte of the content, or null when it is empty; valid until the
  // next write or truncation.
  virtual const void* GetData() const = 0;
};

// The largest content a memory file holds.
constexpr long long kMemoryFileLimit = 0x40000000;

// A new, empty memory file owned by the caller.
MemoryFile* CreateMemoryFile();

}  // namespace Common
