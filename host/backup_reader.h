#pragma once

// Reading a backup back: an archive opened as an archive computer of the
// disk-administration engine at a chosen point in time, and each of its
// disks mapped onto the stored images so that the host can read it sector
// by sector. Sectors the archive does not store (free space) read as zeros.

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/export.h"
#include "common/text.h"
#include "fdisk/ver2c/simple_disk.h"
#include "host/backup_info.h"

class rio_dir;
struct HardDiskParameters;

namespace resizer {
class BackupImageReader;
}

class CBackupDisk;

// One opened backup: the archive computer in the engine and the point in
// time asked for (0: the engine's default, the last one), with the disks
// opened from it and not closed yet.
struct BackupHandle {
  Common::WString path;
  std::unique_ptr<rio_dir> dir;
  unsigned int computer = 0;
  unsigned int pit = 0;
  std::vector<CBackupDisk*> disks;
  // Damage of an older volume that holds the point's own data: its disks
  // are refused as they open.
  Common::Error cut;

  BackupHandle();
  ~BackupHandle();
  BackupHandle(const BackupHandle&) = delete;
  BackupHandle& operator=(const BackupHandle&) = delete;
};

// One opened disk of a backup. Its extents, in the order they were found:
// an extent with a source is a partition read from its stored image at
// (sector - first); one without is read from the archive disk itself at the
// same sector. Sectors no extent covers read as zeros. The disk needs the
// backup's computer to stay open.
class KESTROM_EXPORT CBackupDisk {
 public:
  struct Extent {
    unsigned long long first = 0;
    unsigned long long count = 0;
    unsigned long long last = 0;
    std::unique_ptr<Fdisk::SimpleDisk> source;
  };

  CBackupDisk();
  virtual ~CBackupDisk();
  CBackupDisk(const CBackupDisk&) = delete;
  CBackupDisk& operator=(const CBackupDisk&) = delete;

  // Operation 2 reads, 5 and 6 do nothing, 3 (write) gives 12 and any other
  // 55. A read must lie inside the disk (65 otherwise).
  virtual unsigned int IoOp(Fdisk::DiskOp op, unsigned long long sector, char* buffer, unsigned long long count);

  // Selects disk `index` (from 0) of the computer at point `pit` and maps
  // it: 38 when there is no such disk, 64 when the point cannot be reached,
  // the disk cannot be read or a partition has no stored image.
  KESTROM_HIDDEN static unsigned int Open(unsigned int computer, unsigned int pit, unsigned int index,
                                          std::unique_ptr<CBackupDisk>& out);

  // Where sector `sector` is stored: the source (or the archive disk) and
  // the sector in it, with the run of `count` that lies there. Null for
  // sectors no extent covers (run: up to the next extent). Without an
  // archive disk null, with the outputs left as the caller preset them.
  Fdisk::SimpleDisk* FindStorage(unsigned long long sector, unsigned long long count,
                                 unsigned long long& sourceSector, unsigned long long& run) const;

  // The archive disk (not owned) and the disk's size from it. False, and
  // nothing taken, for a sector size that is not a power of two or a last
  // sector that leaves no count.
  bool SetSimpleDisk(Fdisk::SimpleDisk* disk);
  // Adds an extent of `count` sectors from `first`, with or without a
  // source (owned from here on, also when refused). False when the extent
  // is empty, would end beyond the last sector number, or its source's
  // sectors are not the disk's size.
  bool AddExtent(unsigned long long first, unsigned long long count, Fdisk::SimpleDisk* source);
  bool AddExtent(unsigned long long first, unsigned long long count, std::unique_ptr<Fdisk::SimpleDisk> source) {
    return AddExtent(first, count, source.release());
  }

  // A disk that only holds volumes of other disks: every read is refused.
  void SetNoSectors() { m_size = 0; }
  unsigned long long GetSize() const { return m_size; }
  unsigned long long GetSectorSize() const { return m_sectorSize; }
  const std::vector<Extent>& GetExtents() const { return m_extents; }

  // The backup the disk was opened from, while it is open.
  BackupHandle* GetOwner() const { return m_owner; }
  void SetOwner(BackupHandle* owner) { m_owner = owner; }
  // Its backup is being closed: the images go before the computer that
  // holds their streams, and every later read fails (64) instead of
  // touching what is gone.
  void Detach();

 private:
  BackupHandle* m_owner = nullptr;
  bool m_detached = false;
  Fdisk::SimpleDisk* m_disk = nullptr;
  std::vector<Extent> m_extents;
  unsigned long long m_size = 0;
  unsigned long long m_sectorSize = 0;
};

namespace Host {

// Selects point in time `pit` (from 1) of the current archive computer, in
// the engine's order; false when it has fewer points.
bool SetPit(unsigned int pit);
// Whether an answer of archive_pit_cur is "no point": the engine's 32-bit
// none, or the same widened to 64 bits. Compared whole: a value whose low
// half only is all ones is no "none".
KESTROM_EXPORT bool IsNoPit(unsigned long long pit);
void DumpDiskInfo(const HardDiskParameters& parameters);

}  // namespace Host

// The reader of the record's archive (archiveDir, archiveName; the caller's
// to delete); throws the Common::Error of a failed step.
KESTROM_EXPORT resizer::BackupImageReader* CreateBackupImageReader(CBackupInfo* info);
// The same; with `earlierPoint` the caller asks for a point by its number,
// which may be read also when a volume past the archive's whole points is
// damaged (the newest point is never taken from an archive that is not
// whole).
std::unique_ptr<resizer::BackupImageReader> OpenBackupImageReader(CBackupInfo* info, bool earlierPoint);
// Whether `failure`, of opening the archive `info` names as a disk archive,
// is that of a file archive under the name: its tail is no image list's
// and the file archive's reader takes it.
bool IsFileArchiveInstead(CBackupInfo* info, const Common::Error& failure);

extern "C" {

// The directory of the path's last component, from the process root; the
// caller owns it (also when the call fails after opening it). 0 or 64.
KESTROM_EXPORT unsigned int Backup_GetRioDir(const unsigned short* path, rio_dir** dir);
// `path` in the local file-name code page; `pit` from 1, 0 for the last.
KESTROM_EXPORT unsigned int Backup_Open(const char* path, unsigned int pit, BackupHandle** handle);
KESTROM_EXPORT unsigned int Backup_GetDisksCount(BackupHandle* handle, unsigned int* count);
KESTROM_EXPORT unsigned int BackupDisk_Open(BackupHandle* handle, CBackupDisk** disk, unsigned int index);
KESTROM_EXPORT unsigned int BackupDisk_GetSize(CBackupDisk* disk, unsigned long long* sectors);
KESTROM_EXPORT unsigned int BackupDisk_GetSectorSize(CBackupDisk* disk, unsigned long long* bytes);
KESTROM_EXPORT unsigned int BackupDisk_Read(CBackupDisk* disk, void* buffer, unsigned long long sector, long long count);
KESTROM_EXPORT unsigned int BackupDisk_Close(CBackupDisk* disk);
KESTROM_EXPORT unsigned int Backup_Close(BackupHandle* handle);
// Fills diskParameters with stored disk `index` (from 0), its last sector
// turned into its number of sectors, and keeps the reader in imageReader
// (the host's to delete, also after a failure); a reader an earlier call
// left in the record is deleted first, so the record must start with a
// null imageReader.
KESTROM_EXPORT unsigned int Backup_GetDiskInfoEx(CBackupInfo* info, unsigned int index);
KESTROM_EXPORT unsigned int Backup_GetDiskInfo(CBackupInfo* info);
// Turns the volume file named in nameBuffer into the archive's base name
// and gives the volume's number in volumeNumber. 0 or 64.
KESTROM_EXPORT unsigned int ShowBackupBaseName(CBackupInfo* info);

}  // extern "C"
