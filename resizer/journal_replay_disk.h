#pragma once

// A disk that shows a file system with the committed transactions of its
// journal applied, without writing anything until Commit replays them for
// real. Returned by a processor's VirtualJournalReplay; the caller owns it.

#include "common/error.h"
#include "fdisk/ver2c/simple_disk.h"

class JournalReplayDisk : public Fdisk::SimpleDisk {
 public:
  [[nodiscard]] virtual Common::Error Commit() = 0;

 protected:
  JournalReplayDisk() = default;
};
