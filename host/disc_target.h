#pragma once

// For hosts that hand the library local files by path (the stand-in host
// tool): an archive written into a local folder, recorded onto the discs of
// a CD/DVD recorder through the disc archive writer, one session per run.
// The local archive stays the host's own copy; the disc receives its stream.

#include "common/error.h"
#include "common/export.h"

namespace Host {

// Plain C values, so that the record crosses the library's boundary as it
// stands. The strings belong to the caller and must last for the call.
struct DiscTarget {
  // The recorder's device as the recording programs take it after "-dev=".
  const char* device = nullptr;
  // The folder where the disc's volume is mounted; an append reads the
  // archive's earlier volumes from there. Null or empty: the disc is not
  // mounted.
  const char* mounted = nullptr;
  // The folder of cdrecord, readcd and growisofs; null or empty: the
  // system's.
  const char* programs = nullptr;
  // Answers each request of the disc writer, with `context`: its kind
  // (ArchiveCallback's kinds), the volume (disc) number, and the code of
  // the attempt that failed before it (0: none). True goes on, false
  // cancels. Without it every request goes on, except one after a failure,
  // which cancels: there is nobody to put in another disc.
  bool (*answer)(void* context, unsigned int kind, unsigned long long volume, unsigned int failed) = nullptr;
  void* context = nullptr;
};

// Records the stream of the archive `archive` (a local path, its volumes
// beside it) onto the disc: a new archive whole (CreateCDROMArchive); with
// `append`, what lies past the copy already on the disc (AppendCDROMArchive),
// once that copy is found to be the start of `archive`. Nothing is
// recorded when the disc holds all of it already.
KESTROM_EXPORT Common::Error RecordArchiveOnDisc(const DiscTarget& target, const char* archive, bool append);

}  // namespace Host
