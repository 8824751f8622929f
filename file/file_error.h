#pragma once

// File errors: module 4. The host boundary reports 0x40001 to 0x4001C as the
// code minus 0x40000; every file error record carries the TEXT_FILE_ entry of
// its code.

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "common/text_table.h"

namespace File {

constexpr unsigned int kModule = 4;

constexpr unsigned int kOk = 0;
constexpr unsigned int kReadError = 0x40001;
constexpr unsigned int kEof = 0x40002;  // fewer bytes than required; end of a listing
constexpr unsigned int kWriteError = 0x40003;
constexpr unsigned int kDiskFull = 0x40004;
constexpr unsigned int kSeekError = 0x40005;
constexpr unsigned int kOutOfMemory = 0x40006;  // also a name that cannot be converted
constexpr unsigned int kOpenError = 0x40007;
constexpr unsigned int kRemoveError = 0x40008;
constexpr unsigned int kRenameError = 0x40009;
constexpr unsigned int kCreateError = 0x4000A;
constexpr unsigned int kNotReady = 0x4000B;
constexpr unsigned int kReadOnly = 0x4000C;
constexpr unsigned int kCorrupted = 0x4000D;
constexpr unsigned int kUnsupported = 0x4000E;
constexpr unsigned int kCanceled = 0x4000F;
constexpr unsigned int kDeviceBusy = 0x40010;
constexpr unsigned int kNotFound = 0x40011;
constexpr unsigned int kNotLastVolume = 0x40012;
constexpr unsigned int kAlreadyExist = 0x40013;
constexpr unsigned int kAccessDenied = 0x40014;  // also a conflicting lock at open
constexpr unsigned int kNetworkError = 0x40015;
constexpr unsigned int kNetworkTimeout = 0x40016;
constexpr unsigned int kLockError = 0x40017;
constexpr unsigned int kReserved18 = 0x40018;  // created by no site; media callbacks tell it apart
constexpr unsigned int kBackupError = 0x40019;
constexpr unsigned int kRestoreError = 0x4001A;
constexpr unsigned int kDecryptError = 0x4001B;
constexpr unsigned int kUmountError = 0x4001C;
constexpr unsigned int kInvalidUsage = 0x4001F;

struct ErrorEntry {
  unsigned int code;
  const unsigned short* text;  // null for the reserved code
};

// Every file error code with its text, in code order.
const ErrorEntry* ErrorTable(std::size_t& count) noexcept;
// The text of a file error code; null for codes outside the table.
const unsigned short* ErrorText(unsigned int code) noexcept;
// True for 0x40001 to 0x4001C and 0x4001F.
constexpr bool IsFileErrorCode(unsigned int code) {
  return (code >= kReadError && code <= kUmountError) || code == kInvalidUsage;
}

// A write of a file that stopped short with no error of its own: the disk
// full, with the system's reason where `reason` (errno just after the
// write) tells more than that, so that a file past the largest its file
// system holds or past the process's file-size limit (EFBIG), or a quota
// (EDQUOT), is told from a file system with no room left.
Common::Error ShortWrite(unsigned long long location, int reason);

// Damage of a file system or file format, named by its object: the
// corrupted code with the object's kind and number ("inode" 1234, "MFT
// record" 5, "catalog node" 17), where it lies when known and what was found,
// reading "The file is corrupted: inode 1234: extent header magic 0x0000".
// The fields are Common::MakeDamageError's.
// The number of an object that is one of its kind ("superblock").
constexpr unsigned long long kSingle = Common::kNoDamageNumber;
Common::Error Damage(unsigned long long location, const char* kind, unsigned long long number,
                     std::string_view reason, unsigned long long offset = Common::kNoDamageOffset);
// Throws Damage with a printf-formed reason (at most 200 bytes kept); the
// At form names the byte of the volume where the damage lies.
[[noreturn]] void ThrowCorrupted(unsigned long long location, const char* kind, unsigned long long number,
                                 const char* format, ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void ThrowCorruptedAt(unsigned long long location, const char* kind, unsigned long long number,
                                   unsigned long long offset, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// `error` as met inside object `kind` `number`: damage (the corrupted code)
// that does not yet name an object of that kind becomes damage of the object
// with `error` as its cause, the finding reading on after it ("The file is
// corrupted: inode 12: extent block 900: extent header magic 0x0000"); any
// other error stays as it is. The byte the finding names is kept;
// `offset` stands for a finding that names none (the object's own byte).
Common::Error Within(const Common::Error& error, const char* kind, unsigned long long number,
                     unsigned long long offset = Common::kNoDamageOffset);
// Within(error, "partition", partitionId) at a mount's boundary; partition 0
// (a disk mounted by sector range) adds nothing.
Common::Error WithPartition(const Common::Error& error, unsigned int partitionId);

}  // namespace File
