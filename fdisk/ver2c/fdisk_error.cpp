#include "fdisk/ver2c/fdisk_error.h"

#include <algorithm>
#include <iterator>

#include "common/text_table.h"

namespace Fdisk {
namespace fdisk_error_cpp { namespace {

#define FDISK_ERROR_ROW(code, symbol) {code, symbol, #symbol}

// Keep ascending by code: FindErrorInfo searches it by halves.
const ErrorInfo kFdiskErrorTable[] = {
    {ErrorCode::kLegacyRequest, nullptr, ""},
    {ErrorCode::kLegacyUnknownLdmType, nullptr, ""},
    {ErrorCode::kLegacyAllocation1, nullptr, ""},
    {ErrorCode::kLegacyAllocation2, nullptr, ""},
    FDISK_ERROR_ROW(ErrorCode::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED),
    FDISK_ERROR_ROW(ErrorCode::kSimpleDiskOffline, TEXT_FDISK_ERROR_COMMON_SIMPLEDISK_OFFLINE),
    FDISK_ERROR_ROW(ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_COMMON_INVALID_PARAMETER),
    FDISK_ERROR_ROW(ErrorCode::kOutOfMemory, TEXT_FDISK_ERROR_COMMON_OUT_OF_MEMORY),
    FDISK_ERROR_ROW(ErrorCode::kNamedVarsRestricted, TEXT_FDISK_ERROR_NAMED_VARS_RESTRICTED),
    FDISK_ERROR_ROW(ErrorCode::kNamedVarsBadCast, TEXT_FDISK_ERROR_NAMED_VARS_BAD_CAST),
    FDISK_ERROR_ROW(ErrorCode::kNamedVarsNotFound, TEXT_FDISK_ERROR_NAMED_VARS_NOT_FOUND),
    FDISK_ERROR_ROW(ErrorCode::kNoStage, TEXT_FDISK_ERROR_ABSENCE_NO_STAGE),
    FDISK_ERROR_ROW(ErrorCode::kNoVariable, TEXT_FDISK_ERROR_ABSENCE_NO_VARIABLE),
    FDISK_ERROR_ROW(ErrorCode::kNoComputer, TEXT_FDISK_ERROR_ABSENCE_NO_COMPUTER),
    FDISK_ERROR_ROW(ErrorCode::kNoDisk, TEXT_FDISK_ERROR_ABSENCE_NO_DISK),
    FDISK_ERROR_ROW(ErrorCode::kNoPortion, TEXT_FDISK_ERROR_ABSENCE_NO_PORTION),
    FDISK_ERROR_ROW(ErrorCode::kNoDriver, TEXT_FDISK_ERROR_ABSENCE_NO_DRIVER),
    FDISK_ERROR_ROW(ErrorCode::kNoLayer, TEXT_FDISK_ERROR_ABSENCE_NO_LAYER),
    FDISK_ERROR_ROW(ErrorCode::kNoVolume, TEXT_FDISK_ERROR_ABSENCE_NO_VOLUME),
    FDISK_ERROR_ROW(ErrorCode::kNoPlex, TEXT_FDISK_ERROR_ABSENCE_NO_PLEX),
    FDISK_ERROR_ROW(ErrorCode::kIoOpOverrun, TEXT_FDISK_ERROR_DISK_IO_OP_OVERRUN),
    FDISK_ERROR_ROW(ErrorCode::kBadSectorSize, TEXT_FDISK_ERROR_DISK_BAD_SECTOR_SIZE),
    FDISK_ERROR_ROW(ErrorCode::kTest, TEXT_FDISK_ERROR_TEST),
    FDISK_ERROR_ROW(ErrorCode::kDmRangeOverflow, TEXT_FDISK_ERROR_DEVICE_MAPPER_RANGE_OVERFLOW),
    FDISK_ERROR_ROW(ErrorCode::kDmSubDiskSkipped, TEXT_FDISK_ERROR_DEVICE_MAPPER_SUB_DISK_SKIPPED),
    FDISK_ERROR_ROW(ErrorCode::kDmNoHealthyPlex, TEXT_FDISK_ERROR_DEVICE_MAPPER_NO_HEALTHY_PLEX),
    FDISK_ERROR_ROW(ErrorCode::kDmFailedRedundance, TEXT_FDISK_ERROR_DEVICE_MAPPER_FAILED_REDUNDANCE),
    FDISK_ERROR_ROW(ErrorCode::kDmInvalidPlexId, TEXT_FDISK_ERROR_DEVICE_MAPPER_INVALID_PLEX_ID),
    FDISK_ERROR_ROW(ErrorCode::kDmPlexSkipped, TEXT_FDISK_ERROR_DEVICE_MAPPER_PLEX_SKIPPED),
    FDISK_ERROR_ROW(ErrorCode::kDmInvalidLayout, TEXT_FDISK_ERROR_DEVICE_MAPPER_INVALID_LAYOUT),
    FDISK_ERROR_ROW(ErrorCode::kDriverNotEnoughRegion, TEXT_FDISK_ERROR_DRIVER_COMMON_NOT_ENOUGH_REGION),
    FDISK_ERROR_ROW(ErrorCode::kMbrInvalidTable, TEXT_FDISK_ERROR_DRIVER_MBR_INVALID_TABLE),
    FDISK_ERROR_ROW(ErrorCode::kMbrNotExists, TEXT_FDISK_ERROR_DRIVER_MBR_NOT_EXISTS),
    FDISK_ERROR_ROW(ErrorCode::kMbrReadTable, TEXT_FDISK_ERROR_DRIVER_MBR_READ_TABLE),
    FDISK_ERROR_ROW(ErrorCode::kMbrTooSmallPartition, TEXT_FDISK_ERROR_DRIVER_MBR_TOO_SMALL_PARTITION),
    FDISK_ERROR_ROW(ErrorCode::kMbrCrossing, TEXT_FDISK_ERROR_DRIVER_MBR_CROSSING),
    FDISK_ERROR_ROW(ErrorCode::kMbrSizeNotAligned, TEXT_FDISK_ERROR_DRIVER_MBR_SIZE_NOT_ALIGNED),
    FDISK_ERROR_ROW(ErrorCode::kMbrReadMbr, TEXT_FDISK_ERROR_DRIVER_MBR_READ_MBR),
    FDISK_ERROR_ROW(ErrorCode::kMbrPartitionNotFound, TEXT_FDISK_ERROR_DRIVER_MBR_PARTITION_NOT_FOUND),
    FDISK_ERROR_ROW(ErrorCode::kMbrSlotUsed, TEXT_FDISK_ERROR_DRIVER_MBR_SLOT_USED),
    FDISK_ERROR_ROW(ErrorCode::kMbrTypeNotSupported, TEXT_FDISK_ERROR_DRIVER_MBR_TYPE_NOT_SUPPORTED),
    FDISK_ERROR_ROW(ErrorCode::kMbrUnhideable, TEXT_FDISK_ERROR_DRIVER_MBR_UNHIDEABLE),
    FDISK_ERROR_ROW(ErrorCode::kMbrWriteMbr, TEXT_FDISK_ERROR_DRIVER_MBR_WRITE_MBR),
    FDISK_ERROR_ROW(ErrorCode::kMbrWriteTable, TEXT_FDISK_ERROR_DRIVER_MBR_WRITE_TABLE),
    FDISK_ERROR_ROW(ErrorCode::kGptCannotFindHeader, TEXT_FDISK_ERROR_DRIVER_GPT_CANNOT_FIND_HEADER),
    FDISK_ERROR_ROW(ErrorCode::kGptEntryArrayOverrun, TEXT_FDISK_ERROR_DRIVER_GPT_ENTRY_ARRAY_OVERRUN),
    FDISK_ERROR_ROW(ErrorCode::kGptVolumeForSystemUse, TEXT_FDISK_ERROR_DRIVER_GPT_VOLUME_FOR_SYSTEM_USE),
    FDISK_ERROR_ROW(ErrorCode::kLdmInternalError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_ERROR),
    FDISK_ERROR_ROW(ErrorCode::kLdmDbCorrupted, TEXT_FDISK_ERROR_DRIVER_LDM_DB_CORRUPTED),
    FDISK_ERROR_ROW(ErrorCode::kLdmDiskIo, TEXT_FDISK_ERROR_DRIVER_LDM_DISK_IO),
    FDISK_ERROR_ROW(ErrorCode::kLdmNotImplemented, TEXT_FDISK_ERROR_DRIVER_LDM_NOT_IMPLEMENTED),
    FDISK_ERROR_ROW(ErrorCode::kLdmUnsupportedDbVersion, TEXT_FDISK_ERROR_DRIVER_LDM_UNSUPPORTED_DB_VERSION1),
    FDISK_ERROR_ROW(ErrorCode::kLdmInvalidVblkIndex, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VBLK_INDEX),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoSuchDiskInDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SUCH_DISK_IN_DB),
    FDISK_ERROR_ROW(ErrorCode::kLdmInvalidParameter, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_PARAMETER),
    FDISK_ERROR_ROW(ErrorCode::kLdmStalledDisk, TEXT_FDISK_ERROR_DRIVER_LDM_STALLED_DISK),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoSpace, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoDiskByRid, TEXT_FDISK_ERROR_DRIVER_LDM_NO_DISK_BY_RID),
    FDISK_ERROR_ROW(ErrorCode::kLdmMissingDisk, TEXT_FDISK_ERROR_DRIVER_LDM_MISSING_DISK),
    FDISK_ERROR_ROW(ErrorCode::kLdmInvalidVolumeType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_VOLUME_TYPE),
    FDISK_ERROR_ROW(ErrorCode::kLdmInternalSpaceError, TEXT_FDISK_ERROR_DRIVER_LDM_INTERNAL_SPACE_ERROR),
    FDISK_ERROR_ROW(ErrorCode::kLdmVolumeFailed, TEXT_FDISK_ERROR_DRIVER_LDM_VOLUME_FAILED),
    FDISK_ERROR_ROW(ErrorCode::kLdmAlreadyProcessed, TEXT_FDISK_ERROR_DRIVER_LDM_ALREADY_PROCESSED),
    FDISK_ERROR_ROW(ErrorCode::kLdmWayRestricted, TEXT_FDISK_ERROR_DRIVER_LDM_WAY_RESTRICTED),
    FDISK_ERROR_ROW(ErrorCode::kLdmWayUnavailable, TEXT_FDISK_ERROR_DRIVER_LDM_WAY_UNAVAILABLE),
    FDISK_ERROR_ROW(ErrorCode::kLdmWayRawPending, TEXT_FDISK_ERROR_DRIVER_LDM_WAY_RAW_PENDING),
    FDISK_ERROR_ROW(ErrorCode::kLdmMultipleGroups, TEXT_FDISK_ERROR_DRIVER_LDM_MULTIPLE_GROUPS),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoAutoRequest, TEXT_FDISK_ERROR_DRIVER_LDM_NO_AUTO_REQUEST),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoGroupsFound, TEXT_FDISK_ERROR_DRIVER_LDM_NO_GROUPS_FOUND),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoSpaceForDb, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_DB),
    FDISK_ERROR_ROW(ErrorCode::kLdmNoSpaceForMsReserved, TEXT_FDISK_ERROR_DRIVER_LDM_NO_SPACE_FOR_MS_RESERVED),
    FDISK_ERROR_ROW(ErrorCode::kLdmDiskNotEmpty, TEXT_FDISK_ERROR_DRIVER_LDM_DISK_NOT_EMPTY),
    FDISK_ERROR_ROW(ErrorCode::kLdmWindowsLdmError04, TEXT_FDISK_ERROR_DRIVER_LDM_WINDOWS_LDM_ERROR04),
    FDISK_ERROR_ROW(ErrorCode::kLdmInvalidDiskType, TEXT_FDISK_ERROR_DRIVER_LDM_INVALID_DISK_TYPE1),
};

#undef FDISK_ERROR_ROW

} }  // namespace fdisk_error_cpp

const ErrorInfo* GetErrorTable(std::size_t& count) {
  count = std::size(fdisk_error_cpp::kFdiskErrorTable);
  return fdisk_error_cpp::kFdiskErrorTable;
}

const ErrorInfo* FindErrorInfo(unsigned int code) {
  const ErrorInfo* end = std::end(fdisk_error_cpp::kFdiskErrorTable);
  const ErrorInfo* it = std::lower_bound(
      std::begin(fdisk_error_cpp::kFdiskErrorTable), end, code,
      [](const ErrorInfo& row, unsigned int c) { return row.code < c; });
  return it != end && it->code == code ? it : nullptr;
}

Common::Error MakeError(unsigned long long location, unsigned int code) {
  const ErrorInfo* info = FindErrorInfo(code);
  if (info && info->text) return Common::Error(location, code, info->text);
  return Common::Error(location, code);
}

}  // namespace Fdisk
