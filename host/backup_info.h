#pragma once

// The host's parameter record, shared by every exported call of the disk and
// file roads, and the host's cancel hook. The host allocates and fills the
// record; its offsets are the contract with the host.

#include <cstddef>

#include "common/export.h"
#include "da_api/da_property.h"
#include "fdisk/ver2c/locus.h"
#include "file/fwd.h"
#include "resizer/parameters.h"

namespace resizer {
class BackupImageReader;
}

namespace Vantorell::Backup::Cancel {

// What the library hands the host to execute when the user cancels. The
// library never deletes a command once it has handed it over.
class KESTROM_EXPORT Command {
 public:
  virtual ~Command();
  virtual void execute() = 0;

 protected:
  Command() = default;
  Command(const Command&) = default;
  Command& operator=(const Command&) = default;
};

// The host's side of cancelling. Its destructors are never called by the
// library.
class Hook {
 public:
  virtual ~Hook() = default;
  // False: the host refuses, and the call fails before anything opens.
  virtual bool attach(Command* command) = 0;
  // The operation has ended.
  virtual void detach() = 0;
};

}  // namespace Vantorell::Backup::Cancel

struct CBackupInfo {
  // The engine's progress callback; on the file road (position, total,
  // bytes, files): the bytes and the files done so far.
  void (*progressCallback)(unsigned int, unsigned int, unsigned long long, unsigned long long);
  void (*commitCallback)(da_property property);
  // The first item to back up on the file road; the destination of a file
  // restore.
  const unsigned short* sourcePath;
  rio_dir* archiveDir;
  const unsigned short* archiveName;
  unsigned int imageType;
  unsigned int compression;
  unsigned int pitNumber;  // the point in time to restore, from 1
  unsigned int unused0x34;
  Vantorell::Backup::Cancel::Hook* cancelHook;
  unsigned long long unused0x40;
  resizer::BackupImageReader* imageReader;  // stored by Backup_GetDiskInfoEx
  HardDiskParameters diskParameters;
  unsigned short nameBuffer[1024];
  unsigned int volumeNumber;
  unsigned int unused0xAF4;
  unsigned int progressIterations;  // written by the library
  unsigned char rawMode;            // not 0: every disk sector by sector
  unsigned char append;             // not 0: append to an existing archive
  unsigned char unused0xAFE[2];
  const unsigned short* secondSourcePath;
  unsigned long long builderValue;       // into the builder's parameters when not 0
  unsigned int expectedVolumeIndex;      // lowest number a new volume of an append may get
  unsigned int unused0xB14;
};

static_assert(sizeof(HardDiskParameters) == 672);
// The disk parameters' geometry is an Fdisk::Locus as the host reads one.
static_assert(sizeof(Fdisk::Locus) == 16 && offsetof(Fdisk::Locus, sector) == 0 && offsetof(Fdisk::Locus, head) == 1 &&
              offsetof(Fdisk::Locus, cylinder) == 8);
static_assert(offsetof(HardDiskParameters, SectorsPerTrack) - offsetof(HardDiskParameters, SectorsPerTrack) ==
                  offsetof(Fdisk::Locus, sector) &&
              offsetof(HardDiskParameters, Heads) - offsetof(HardDiskParameters, SectorsPerTrack) ==
                  offsetof(Fdisk::Locus, head) &&
              offsetof(HardDiskParameters, Cylinders) - offsetof(HardDiskParameters, SectorsPerTrack) ==
                  offsetof(Fdisk::Locus, cylinder));
static_assert(sizeof(CBackupInfo) == 2840);
static_assert(offsetof(CBackupInfo, progressCallback) == 0x000);
static_assert(offsetof(CBackupInfo, commitCallback) == 0x008);
static_assert(offsetof(CBackupInfo, sourcePath) == 0x010);
static_assert(offsetof(CBackupInfo, archiveDir) == 0x018);
static_assert(offsetof(CBackupInfo, archiveName) == 0x020);
static_assert(offsetof(CBackupInfo, imageType) == 0x028);
static_assert(offsetof(CBackupInfo, compression) == 0x02C);
static_assert(offsetof(CBackupInfo, pitNumber) == 0x030);
static_assert(offsetof(CBackupInfo, unused0x34) == 0x034);
static_assert(offsetof(CBackupInfo, cancelHook) == 0x038);
static_assert(offsetof(CBackupInfo, unused0x40) == 0x040);
static_assert(offsetof(CBackupInfo, imageReader) == 0x048);
static_assert(offsetof(CBackupInfo, diskParameters) == 0x050);
static_assert(offsetof(CBackupInfo, nameBuffer) == 0x2F0);
static_assert(offsetof(CBackupInfo, volumeNumber) == 0xAF0);
static_assert(offsetof(CBackupInfo, unused0xAF4) == 0xAF4);
static_assert(offsetof(CBackupInfo, progressIterations) == 0xAF8);
static_assert(offsetof(CBackupInfo, rawMode) == 0xAFC);
static_assert(offsetof(CBackupInfo, append) == 0xAFD);
static_assert(offsetof(CBackupInfo, unused0xAFE) == 0xAFE);
static_assert(offsetof(CBackupInfo, secondSourcePath) == 0xB00);
static_assert(offsetof(CBackupInfo, builderValue) == 0xB08);
static_assert(offsetof(CBackupInfo, expectedVolumeIndex) == 0xB10);
static_assert(offsetof(CBackupInfo, unused0xB14) == 0xB14);
