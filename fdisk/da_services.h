#pragma once

// What the classic model needs of the disk-administration layer that drives
// it. That layer is built on top of the classic model, so it installs its
// callbacks and its view of the operation context here when it starts; until
// then the defaults hold: no callbacks, progress mode 0, no full checks asked
// for, no archive computers, file-system processing not enabled.
//
// The partition-parameter helpers and the local file-system checks need
// nothing of that layer and live here whole; the file-system type table is
// fdisk/fs_types.h.

#include "common/error.h"
#include "fdisk/fs_types.h"
#include "fdisk/ver2c/fs_type.h"
#include "fdisk/ver2c/shared_codes.h"
#include "resizer/errors.h"

struct PartitionParameters;
class vol_handler;
class holder;
class da_computer;
namespace Fdisk {
class SimpleDisk;
}
namespace resizer {
class BackupImageReader;
}

// The numbered file-system types (FsType) are in fdisk/ver2c/shared_codes.h.

// The properties of the disk-administration interface are numbers; the
// layer that names them all completes this type.
enum da_property : unsigned int;
constexpr da_property kDaPropertyCheck = static_cast<da_property>(32);
constexpr da_property kDaPropertyCheckFull = static_cast<da_property>(33);
constexpr da_property kDaPropertyUserOp = static_cast<da_property>(105);

// The cancel code of the imaging core.
constexpr unsigned int kDaCancelledCode = resizer::Canceled::kCode;

// Entries left null answer the defaults named above.
struct DaServices {
  void (*ErrorCallBack)(unsigned int diskId, unsigned int id, da_property property, const Common::Error& error,
                        bool flag) = nullptr;
  void (*CheckCallBack)(unsigned int id, bool flag, unsigned int done, unsigned int total) = nullptr;
  // The operation context: full checks asked for (its option bit 0x2000
  // clear), and its progress mode (non-zero while operations are replayed).
  bool (*IsFullCheck)() = nullptr;
  unsigned int (*GetProgressMode)() = nullptr;
  // Archive computers and the image behind their partitions.
  bool (*IsComputerArchive)(const da_computer* computer) = nullptr;
  resizer::BackupImageReader* (*GetBackupImageReader)(const holder* h) = nullptr;
  unsigned int (*GetBackupImageIndex)(const holder* h) = nullptr;
  // The reader's check of the partition stored at index.
  Common::Error (*CheckImagePartition)(resizer::BackupImageReader* reader, unsigned int index,
                                       PartitionParameters& params) = nullptr;
};

// Replaces every entry, nulls included (so a layer going down installs an
// empty record).
void SetDaServices(const DaServices& services);
const DaServices& GetDaServices();

// Relays; without an installed entry they do nothing or answer the default.
// These are the one definition of each name in the process: the layer keeps
// its implementations under names of its own and installs them above, and
// its callback setters store into the same slots.
void DaCallErrorCallBack(unsigned int diskId, unsigned int id, da_property property, const Common::Error& error,
                         bool flag);
void DaCallCheckCallBack(unsigned int id, bool flag, unsigned int done, unsigned int total);
bool DaIsFullCheck();
unsigned int DaGetProgressMode();
bool IsComputerArchive(const da_computer* computer);
resizer::BackupImageReader* GetBackupImageReader(const holder* h);
unsigned int GetBackupImageIndex(const holder* h);
Common::Error DaCheckImagePartition(resizer::BackupImageReader* reader, unsigned int index,
                                    PartitionParameters& params);

// The process-wide check progress (done, total), updated in place by the
// checks.
struct CheckCallBackState {
  unsigned int done = 0;
  unsigned int total = 0;
};
CheckCallBackState* GetCheckCallBackState();

// The area of partition parameters: disk, its sector size (0 without a
// disk), first sector and size. Nothing for null parameters.
void SetArea(PartitionParameters* params, Fdisk::SimpleDisk* disk, unsigned long long first,
             unsigned long long size);
// Copies every field; the error record is shared.
void DoCopyParams(PartitionParameters* to, const PartitionParameters* from);

// A saved area of partition parameters.
struct SavedArea {
  Fdisk::SimpleDisk* disk = nullptr;
  unsigned int sectorSize = 0;
  unsigned long long first = 0;
  unsigned long long size = 0;
};
// While the volume has an open handle (and was not just created in the
// model), points the parameters at the whole volume and answers true with
// the previous area in saved; otherwise false and nothing changes.
bool SaveArea(PartitionParameters* params, vol_handler* volume, SavedArea& saved);
void LoadArea(PartitionParameters* params, const SavedArea& saved);

// Detection (fast false) or the fast check under a fast lock of a volume
// that is not really locked (fast true).
Common::Error LocalFsCheckFast(PartitionParameters& params, vol_handler* volume, bool fast);
// The full check: on a snapshot of a volume that is not locked when one can
// be taken, else under a full lock of a volume that is not really locked.
Common::Error LocalFsCheckFull(PartitionParameters& params, vol_handler* volume, bool locked);
