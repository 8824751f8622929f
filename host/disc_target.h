#pragma once

// For hosts that hand the library local files by path (the stand-in host
// tool): an archive written into a local folder, recorded onto the discs of
// a CD/DVD recorder through the disc archive writer, one session per run.
// The local archive stays the host's own copy; the disc receives its stream.

#include <functional>
#include <string>

#include "common/error.h"
#include "common/export.h"

namespace Host {

struct DiscTarget {
  // The recorder's device as the recording programs take it after "-dev=".
  std::string device;
  // The folder where the disc's volume is mounted; an append reads the
  // archive's earlier volumes from there. Empty: the disc is not mounted.
  std::string mounted;
  // The folder of cdrecord, readcd and growisofs; empty: the system's.
  std::string programs;
  // Answers each request of the disc writer: its kind (ArchiveCallback's
  // kinds), the volume (disc) number, and the code of the attempt that
  // failed before it (0: none). True goes on, false cancels. Without it
  // every request goes on, except one after a failure, which cancels: there
  // is nobody to put in another disc.
  std::function<bool(unsigned int kind, unsigned long long volume, unsigned int failed)> answer;
};

// Records the stream of the archive `archive` (a local path, its volumes
// beside it) onto the disc: a new archive whole (CreateCDROMArchive); with
// `append`, what lies past the copy already on the disc (AppendCDROMArchive),
// once that copy is found to be the start of `archive`. Nothing is
// recorded when the disc holds all of it already.
KESTROM_EXPORT Common::Error RecordArchiveOnDisc(const DiscTarget& target, const std::string& archive, bool append);

}  // namespace Host
