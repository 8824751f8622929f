#pragma once

// The numbers the host and the engine both speak: the scheme types a disk
// is set up with (`disk_init`, `deploy`), the codes of a partition
// structure the engine does not read (`disk_unsup`), the backup levels
// (`backup_disk`, `backup_part`), the numbered file-system types (`fs`,
// named in fs_type.h), the point in time that is none, and the
// several answers that mean "no disk", each under a name of its own.
// Everything here is a value of the property interface or of a stored
// record: the numbers never change.

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fs_type.h"

// Scheme types of a partition structure.
constexpr unsigned int kPSTypeRaw = 1;
constexpr unsigned int kPSTypeMbr = 2;
constexpr unsigned int kPSTypeGpt = 8;
// A dynamic disk: the scheme `deploy` converts a disk to.
constexpr unsigned int kPSTypeDynamic = 0x10;
constexpr unsigned int kPSTypeUnsupported = 0x8000;

// Unsupported-structure codes. Below 0x100 they are the MBR type byte that
// names the structure the engine does not read as partitions.
// A dynamic disk (LDM): its volumes are read through the easy-volume disk.
constexpr unsigned int kUnsupLdm = 0x42;
// A GPT disk as the classic model sees it (a protective MBR entry).
constexpr unsigned int kUnsupGpt = 0xEE;
constexpr unsigned int kUnsupNotRecognised = 0x1000;
constexpr unsigned int kUnsupReadFailed = 0x1001;
constexpr unsigned int kUnsupGptInvalid = 0x1002;
constexpr unsigned int kUnsupGptVariant = 0x1003;
constexpr unsigned int kUnsupAixBoot = 0x1004;
constexpr unsigned int kUnsupAppleMap = 0x1005;
constexpr unsigned int kUnsupSunLabel = 0x1006;

// How much of a disk or a partition a backup stores: the value of
// `backup_disk` and `backup_part`, kept as the disk's backup mark and the
// partition's backup level.
namespace BackupLevel {
// None of its data: a disk keeps its partition structures only, a
// partition is not stored.
constexpr unsigned int kStructuresOnly = 0;
// The blocks its file system uses, as its processor reports them.
constexpr unsigned int kUsedBlocks = 1;
// Every sector.
constexpr unsigned int kSectorBySector = 2;
}  // namespace BackupLevel

// The `archive_pit_cur` of no point in time: written, it starts the walk
// over an archive's points (`archive_pit_next`); read, it ends it.
constexpr unsigned int kNoPit = 0xFFFFFFFF;

// "No disk", as each seam answers it.
namespace NoDisk {
// The property interface's `error` after a write that needs a current
// disk, or a disk's MBR or main scheme holder, and finds none.
constexpr unsigned int kPropertyError = 3;
// An operation list's result when `lock_mbr` or a locked partition line
// comes without a current disk.
constexpr unsigned int kOpListResult = 7;
// The host's result when the archive holds no disk of the asked index.
constexpr unsigned int kHostResult = 38;
// The engine's error code (its absence module).
constexpr unsigned int kEngineError = Fdisk::ErrorCode::kNoDisk;
}  // namespace NoDisk
