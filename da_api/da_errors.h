#pragma once

// Error codes that the disk-administration layer raises in the classic
// model's module (0x10), beside those of fdisk/classic_errors.h, and the two
// shapes its disks and computers build them in.

#include <string_view>

#include "common/error.h"

namespace DaError {

// Emulated computers.
constexpr unsigned int kEmuDiskCount = 0x1000BC;
constexpr unsigned int kEmuOpenDiskParams = 0x1000BD;
constexpr unsigned int kEmuOpenDiskMemory = 0x1000BE;
constexpr unsigned int kEmuOpenDiskConstruct = 0x1000BF;
// Archive disks.
constexpr unsigned int kArcDiskNoPlain = 0x1000E7;
constexpr unsigned int kArcPlnNoSource = 0x1000E8;
constexpr unsigned int kArcPlnFailed = 0x1000E9;
// The stored sector size (field "size") is one the classic model refuses,
// or the stored last sector leaves no sector count: no sector is read.
constexpr unsigned int kArcDiskSectorSize = 0x1000EE;
// The stored disk parameters could not be read (cause: the reader's error).
constexpr unsigned int kArcDiskNoParams = 0x1000EF;
// The stored partition parameters could not be read (cause: the reader's
// error): the partition has no extent to read or restore.
constexpr unsigned int kArcPartNoParams = 0x1000F0;
// The image's virtual disk has another sector size (field "size") than the
// stored disk.
constexpr unsigned int kArcDiskImageSectorSize = 0x1000F1;
// Emulated disks.
constexpr unsigned int kEmuDiskNoBuffer = 0x1000EB;
constexpr unsigned int kEmuDiskNoDevice = 0x1000EC;
// The device reports a sector size the classic model cannot use (field
// "size"); the disk is not set up.
constexpr unsigned int kEmuDiskSectorSize = 0x1000ED;
// A conversion to a dynamic disk failed; the engine's error is the cause.
constexpr unsigned int kDeployFailed = 0x103010;

// A holder or an object that the operation needs is absent.
constexpr unsigned int kNoObject = 0x101C01;

// The disk's protective MBR names a GPT that lies at LBA 1 of another
// sector size than the one the disk was handed over with.
constexpr unsigned int kGptSectorSize = 0x1000F4;
// A restore target smaller than the end of the last stored partition
// (field "size": the sectors the stored layout needs).
constexpr unsigned int kTargetTooSmall = 0x1000F5;
// A restore of several stored disks one of which has a damaged primary GPT
// (its partitions were read from the backup copy): refused before any
// write. A point of that disk alone goes back sector for sector.
constexpr unsigned int kStoredGptDamaged = 0x1000F6;

}  // namespace DaError

namespace DaError {

// The error with `cause` as its suberror.
inline Common::Error Wrapped(unsigned long long location, unsigned int code, const unsigned short* text,
                             const Common::Error& cause) {
  Common::Error error(location, code, text);
  error.AddSuberror(cause);
  return error;
}

// The error whose text names a size (field "size", written {0}).
inline Common::Error WithSize(unsigned long long location, unsigned int code, const unsigned short* text,
                              unsigned long long size) {
  const Common::ErrorFieldValue field{"size", Common::ErrorFieldType::Number, size, {}, {}};
  return Common::MakeFieldError(location, code, std::basic_string_view<unsigned short>(text), "size,$module", &field,
                                1);
}

}  // namespace DaError
