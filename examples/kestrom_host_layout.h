#pragma once

// kestrom-host's restore with a new layout: each stored partition placed at
// a size and start of the host's choosing, its file system grown or shrunk
// by the library while it is restored. Everything goes through what
// libkestrom.so exports for hosts: the archive reader of the host record,
// the emulated computer over the host's snapshot, the engine's property
// interface and its commit.

#include <string>
#include <vector>

#include "host/backup_info.h"
#include "host/isnapshot.h"

namespace Layout {

// One partition of a stored disk, as the engine shows it.
struct StoredPartition {
  unsigned int number = 0;  // from 1, in the order of the disk
  unsigned long long id = 0;
  unsigned long long start = 0;  // sectors
  unsigned long long size = 0;
  unsigned long long fs = 0;       // the engine's file-system type
  unsigned long long minimum = 0;  // sectors the processor can shrink it to; 0 unknown
  unsigned long long maximum = 0;
};

struct StoredDisk {
  unsigned long long sectors = 0;
  unsigned long long scheme = 0;  // the engine's partition-scheme type
  std::vector<StoredPartition> partitions;
};

// One partition asked for by --partition N=SIZE[@START].
struct Request {
  unsigned int number = 0;
  unsigned long long bytes = 0;
  unsigned long long startBytes = 0;
  bool hasStart = false;
};

// Parses "N=SIZE[@START]" (SIZE and START in bytes, or with K, M, G or T).
bool ParseRequest(const std::string& text, Request& out);

// The name of the engine's file-system type, for people.
const char* FsName(unsigned long long fs);

// The first stored disk of point `pit` (from 1) of the archive whose reader
// is in info->imageReader (taken over), each partition with the minimum and
// maximum the library would restore it at onto `snapshot`; nothing is
// written. The host result code.
unsigned int Probe(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, StoredDisk& disk);

// Restores the first stored disk onto `snapshot`: with `fit`, every
// partition scaled to the target, else the stored layout with `requests`
// applied. A plan that cannot be kept is refused before anything is
// written, with the partition and its minimum in `why`.
unsigned int Restore(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, bool fit,
                     const std::vector<Request>& requests, std::string& why);

}  // namespace Layout
