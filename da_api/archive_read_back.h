#pragma once

// The read-back view of an archive disk: its sectors as a restore would
// write them. What the archive stores reads as stored; what it does not
// store (the free space of a used-block backup) reads as zeros; and the
// backup GPT, which a used-block backup does not store because a restore
// writes it again from the primary, is built from the primary. The host's
// backup reader maps its extents onto this view and reads nothing else.

#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/simple_disk.h"

class stddisk;

// Reads `count` sectors at `sector` of `disk`: stored runs as stored, the
// others as zeros. Any other error of the disk is passed on.
Common::Error ReadArchiveStoredOrZero(Fdisk::SimpleDisk& disk, unsigned long long sector, void* buffer,
                                      unsigned long long count);

// The backup GPT of `disk` built from its primary, as the sectors from
// `first` to the backup header, when the archive does not store the backup
// header's sector; null when it stores it or there is nothing to build (no
// GPT, a GPT without a backup copy, a primary that does not encode). An
// archive disk of a used-block backup comes without its partition scheme
// loaded: the primary is then read (and checked) from the stored sectors.
std::unique_ptr<Fdisk::SimpleDisk> BuildArchiveBackupGpt(stddisk& disk, unsigned long long& first);
