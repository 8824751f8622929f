#pragma once

// kestrom-host's restore with a new layout: each stored partition placed at
// a size and start of the host's choosing, its file system grown or shrunk
// by the library while it is restored. Everything goes through what
// libkestrom.so exports for hosts: the archive reader of the host record,
// the emulated computer over the host's snapshot, the engine's property
// interface and its commit.

#include <functional>
#include <string>
#include <vector>

#include "host/backup_info.h"
#include "host/isnapshot.h"

namespace Layout {

// One partition of a stored disk, as the engine shows it.
struct StoredPartition {
  // The number the disk's table gives it, as fdisk and the kernel name it:
  // 1-4 an MBR's primary entries, 5 on its logical partitions, a GPT's
  // entry number; in the order of the disk for volumes that lie in no
  // table (a dynamic disk group's).
  unsigned int number = 0;
  unsigned long long id = 0;
  unsigned long long start = 0;  // sectors
  unsigned long long size = 0;
  unsigned long long fs = 0;       // the engine's file-system type
  // Stored sector by sector: no processor read its file system (none it
  // knows, or one the backup met damage in; `fs` still names what
  // detection found). Its blocks (a FAT's clusters) as its processor
  // counts them where one did, else 0.
  bool sectorCopy = false;
  unsigned long long blocks = 0;
  // Of the engine's FAT12/16 type (12): a FAT of 12-bit entries, which the
  // engine's type does not tell from one of 16.
  bool fat12 = false;
  unsigned long long minimum = 0;  // sectors the processor can shrink it to; 0 unknown
  unsigned long long maximum = 0;
  // Of a file system its processor lays out anew at any other size than
  // its own (a FAT32 made with fewer clusters than FAT32 takes): the least
  // such a size may be. Sizes between its own and this one cannot be had;
  // 0 where every size from `minimum` can.
  unsigned long long resizeLeast = 0;
  // What the disk's table says of it, brought to the new table as it is.
  unsigned long long mbrType = 0;
  bool active = false;
  // On MBR: a logical partition of the extended one, or the primary entry
  // (from 0) it has in sector 0.
  bool logical = false;
  unsigned int slot = 0;
  bool hasGptType = false;
  unsigned char gptType[16] = {};
  // A partition whose size cannot change: stored sector by sector (no
  // processor reads it, or the disk was stored whole). It keeps its size
  // and moves where the plan needs it.
  bool fixed = false;
  // A GPT's Microsoft reserved partition: no file system and nothing to
  // copy; the new table gets one of its size, in its entry, where the plan
  // places it. Always fixed.
  bool reserved = false;
  unsigned int entry = 0;  // of the stored table, from 0
};

struct StoredDisk {
  unsigned long long sectors = 0;
  unsigned long long scheme = 0;  // the engine's partition-scheme type
  std::vector<StoredPartition> partitions;
  // A GPT's primary entry array: 2, or further in where the disk keeps the
  // sectors after the header for something else (a loader at 8 KiB).
  unsigned long long arrayBegin = 2;
};

// One partition asked for by --partition N=SIZE[@START].
struct Request {
  unsigned int number = 0;  // the table's number of the partition
  unsigned long long bytes = 0;
  unsigned long long startBytes = 0;
  bool hasStart = false;
};

// A size in bytes, or with K, M, G or T (KiB ... TiB): "1536", "64M".
// `ok` false for anything else, a size past 2^64 included.
unsigned long long ParseBytes(const std::string& text, bool& ok);

// Parses "N=SIZE[@START]" (SIZE and START as ParseBytes takes them).
bool ParseRequest(const std::string& text, Request& out);

// The name of the engine's file-system type, for people.
const char* FsName(unsigned long long fs);
// What the partition holds, for people: "reserved" or its file system.
const char* ContentName(const StoredPartition& p);

// How the target is to be laid out.
struct Plan {
  // Every partition scaled to the target.
  bool fit = false;
  // Else the stored layout with these applied.
  std::vector<Request> requests;
  // The stored disk to lay out, from 0; without one the point must hold a
  // single disk.
  bool hasDisk = false;
  unsigned int disk = 0;
  // Reads `count` sectors of that stored disk from `sector` as the archive
  // holds them (the host's own read of the archive); false when it cannot.
  // Brings the rest of the gap before the first partition; may be empty.
  std::function<bool(unsigned long long sector, unsigned long long count, void* buffer)> readStored;
  // Lists that stored disk with each partition's least and most measured
  // on a scratch target of the stored disk's size (the host's probe, as
  // `info` measures it); false when it cannot. Gives a refusal the least
  // of a partition the target has no room for at all; may be empty.
  std::function<bool(StoredDisk& disk)> measureAlone;
};

// Stored disk `index` (from 0) of point `pit` (from 1) of the archive whose
// reader is in info->imageReader (taken over), each partition with the
// minimum and maximum the library would restore it at onto `snapshot`;
// nothing is written. The host result code. Without `measure` the
// partitions are only listed, their minimum and maximum left 0 (unknown):
// the volumes of a dynamic disk group, which the archive keeps on a holder
// disk of its own, cannot be placed on a scratch target of that disk's
// size.
unsigned int Probe(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, unsigned int index, StoredDisk& disk,
                   bool measure = true);

// Restores the chosen stored disk onto `snapshot` as `plan` asks, with the
// stored boot code, disk signature and the gap before the first partition
// under the new table. A plan that cannot be kept is refused before
// anything is written, with the partition and its minimum in `why`. The
// record's progress callback and cancel hook serve the call as they serve
// the library's own restore; a restore that fails once it wrote gives the
// target back the partition table it had (or none, if it had none) and the
// gap before the first partition, and says so in `why`; one cancelled once
// it wrote leaves no partition table on the target.
unsigned int Restore(CBackupInfo& info, Vantorell::Backup::ISnapshot& snapshot, const Plan& plan, std::string& why);

}  // namespace Layout
