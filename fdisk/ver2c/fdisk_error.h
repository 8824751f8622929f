#pragma once

// The partition engine's error vocabulary: codes of module 0x10, their message
// texts, and the exception classes the engine throws. The exception classes
// are plain Common::Error records; they add no data, so catching by any base
// sees the same code, text and cause.

#include <cstddef>

#include "common/error.h"

namespace Fdisk {

namespace ErrorCode {
// Module 0x10; the high byte of the low half names the area.
constexpr unsigned int kModule = 0x10;

// Legacy bridge (area 0x01), raised without text.
constexpr unsigned int kLegacyRequest = 0x100157;
constexpr unsigned int kLegacyUnknownLdmType = 0x100159;
constexpr unsigned int kLegacyAllocation1 = 0x100160;
constexpr unsigned int kLegacyAllocation2 = 0x100161;
// Common (0x04).
constexpr unsigned int kNotImplemented = 0x100401;
constexpr unsigned int kSimpleDiskOffline = 0x100403;
constexpr unsigned int kInvalidParameter = 0x100404;
constexpr unsigned int kOutOfMemory = 0x100405;
// Named variables (0x08).
constexpr unsigned int kNamedVarsRestricted = 0x100801;
constexpr unsigned int kNamedVarsBadCast = 0x100802;
constexpr unsigned int kNamedVarsNotFound = 0x100803;
// Absence of an object (0x1C).
constexpr unsigned int kNoStage = 0x101C02;
constexpr unsigned int kNoVariable = 0x101C03;
constexpr unsigned int kNoComputer = 0x101C05;
constexpr unsigned int kNoDisk = 0x101C06;
constexpr unsigned int kNoPortion = 0x101C09;
constexpr unsigned int kNoDriver = 0x101C0A;
constexpr unsigned int kNoLayer = 0x101C0B;
constexpr unsigned int kNoVolume = 0x101C10;
constexpr unsigned int kNoPlex = 0x101C11;
// Disk I/O (0x20).
constexpr unsigned int kIoOpOverrun = 0x102001;
constexpr unsigned int kBadSectorSize = 0x102002;
// Simulated errors (0x28).
constexpr unsigned int kTest = 0x102801;
// Device mapper (0x2C).
constexpr unsigned int kDmRangeOverflow = 0x102C01;
constexpr unsigned int kDmSubDiskSkipped = 0x102C02;
constexpr unsigned int kDmNoHealthyPlex = 0x102C03;
constexpr unsigned int kDmFailedRedundance = 0x102C04;
constexpr unsigned int kDmInvalidPlexId = 0x102C05;
constexpr unsigned int kDmPlexSkipped = 0x102C06;
constexpr unsigned int kDmInvalidLayout = 0x102C07;
// Drivers, common (0x80), MBR (0x84), GPT (0x88), LDM (0x90).
constexpr unsigned int kDriverNotEnoughRegion = 0x108001;
constexpr unsigned int kMbrInvalidTable = 0x108401;
constexpr unsigned int kMbrNotExists = 0x108402;
constexpr unsigned int kMbrReadTable = 0x108403;
constexpr unsigned int kMbrTooSmallPartition = 0x108404;
constexpr unsigned int kMbrCrossing = 0x108405;
constexpr unsigned int kMbrSizeNotAligned = 0x108406;
constexpr unsigned int kMbrReadMbr = 0x108407;
constexpr unsigned int kMbrPartitionNotFound = 0x108408;
constexpr unsigned int kMbrSlotUsed = 0x10840A;
constexpr unsigned int kMbrTypeNotSupported = 0x10840B;
constexpr unsigned int kMbrUnhideable = 0x10840C;
constexpr unsigned int kMbrWriteMbr = 0x10840D;
constexpr unsigned int kMbrWriteTable = 0x10840E;
constexpr unsigned int kGptCannotFindHeader = 0x108801;
constexpr unsigned int kGptEntryArrayOverrun = 0x108802;
constexpr unsigned int kGptVolumeForSystemUse = 0x108803;
constexpr unsigned int kLdmInternalError = 0x109001;
constexpr unsigned int kLdmDbCorrupted = 0x109002;
constexpr unsigned int kLdmDiskIo = 0x109003;
constexpr unsigned int kLdmNotImplemented = 0x109004;
constexpr unsigned int kLdmUnsupportedDbVersion = 0x109005;
constexpr unsigned int kLdmInvalidVblkIndex = 0x109006;
constexpr unsigned int kLdmNoSuchDiskInDb = 0x109007;
constexpr unsigned int kLdmInvalidParameter = 0x109009;
constexpr unsigned int kLdmStalledDisk = 0x10900A;
constexpr unsigned int kLdmNoSpace = 0x10900B;
constexpr unsigned int kLdmNoDiskByRid = 0x10900C;
constexpr unsigned int kLdmMissingDisk = 0x10900D;
constexpr unsigned int kLdmInvalidVolumeType = 0x10900E;
constexpr unsigned int kLdmInternalSpaceError = 0x10900F;
constexpr unsigned int kLdmVolumeFailed = 0x109010;
constexpr unsigned int kLdmAlreadyProcessed = 0x109011;
constexpr unsigned int kLdmWayRestricted = 0x109012;
constexpr unsigned int kLdmWayUnavailable = 0x109013;
constexpr unsigned int kLdmWayRawPending = 0x109014;
constexpr unsigned int kLdmMultipleGroups = 0x109016;
constexpr unsigned int kLdmNoAutoRequest = 0x109017;
constexpr unsigned int kLdmNoGroupsFound = 0x109018;
constexpr unsigned int kLdmNoSpaceForDb = 0x10901B;
constexpr unsigned int kLdmNoSpaceForMsReserved = 0x10901C;
constexpr unsigned int kLdmDiskNotEmpty = 0x10901D;
constexpr unsigned int kLdmWindowsLdmError04 = 0x109057;
constexpr unsigned int kLdmInvalidDiskType = 0x1090D4;
}  // namespace ErrorCode

// One row of the vocabulary: the code, its message-table entry (null for the
// codes raised without text) and the entry's symbol name.
struct ErrorInfo {
  unsigned int code;
  const unsigned short* text;
  const char* symbol;
};

// Every engine code, in ascending order.
const ErrorInfo* GetErrorTable(std::size_t& count);
// The row of `code`, or null when the code is not the engine's.
const ErrorInfo* FindErrorInfo(unsigned int code);
// A record with `code` and the code's own text (none for codes without one).
Common::Error MakeError(unsigned long long location, unsigned int code);

// Base of every exception the engine core throws.
class Error : public Common::Error {
 public:
  using Common::Error::Error;
  Error() = default;
  explicit Error(const Common::Error& error) : Common::Error(error) {}
  // The code's own text from the vocabulary.
  static Error Make(unsigned long long location, unsigned int code) {
    return Error(MakeError(location, code));
  }
};

namespace NamedVars {
// Thrown by the named-variable readers; also what the setters return (an
// empty value means success).
class Error : public Fdisk::Error {
 public:
  using Fdisk::Error::Error;
  Error() = default;
  explicit Error(const Common::Error& error) : Fdisk::Error(error) {}
  static Error Make(unsigned long long location, unsigned int code) {
    return Error(MakeError(location, code));
  }
};
}  // namespace NamedVars

#define FDISK_DECLARE_ERROR_CLASS(ns)                                      \
  namespace ns {                                                           \
  class Error : public Fdisk::Error {                                      \
   public:                                                                 \
    using Fdisk::Error::Error;                                             \
    Error() = default;                                                     \
    explicit Error(const Common::Error& error) : Fdisk::Error(error) {}    \
    static Error Make(unsigned long long location, unsigned int code) {    \
      return Error(MakeError(location, code));                             \
    }                                                                      \
  };                                                                       \
  }

FDISK_DECLARE_ERROR_CLASS(Mbr)
FDISK_DECLARE_ERROR_CLASS(Gpt)
FDISK_DECLARE_ERROR_CLASS(Ldm)
FDISK_DECLARE_ERROR_CLASS(DM)

#undef FDISK_DECLARE_ERROR_CLASS

}  // namespace Fdisk
