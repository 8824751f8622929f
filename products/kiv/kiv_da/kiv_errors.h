#pragma once

// Errors of the boot-manager model (module 0x60).

namespace kiv {

constexpr unsigned int kKivErrorModule = 0x60;
// A computer helper was handed no computer (TEXT_KIV_FAILED_OPEN_COMPUTER).
constexpr unsigned int kKivFailedOpenComputer = (kKivErrorModule << 16) | 1;
// A walk met a missing disk, computer, workspace, iterator or object.
constexpr unsigned int kKivIterateFailed = (kKivErrorModule << 16) | 2;
// A finder saw no partition of its kind.
constexpr unsigned int kKivNotFound = (kKivErrorModule << 16) | 3;

// The model over the disk-administration engine and the offline snapshot.
constexpr unsigned int kKivUnsupported = (kKivErrorModule << 16) | 0x00;
constexpr unsigned int kKivInvalidBootsector = (kKivErrorModule << 16) | 0x01;
constexpr unsigned int kKivDiskHasNoBiosNumber = (kKivErrorModule << 16) | 0x02;
constexpr unsigned int kKivPartitionIoOp = (kKivErrorModule << 16) | 0x64;
constexpr unsigned int kKivSmartLock = (kKivErrorModule << 16) | 0x65;
constexpr unsigned int kKivNoDiskObject = (kKivErrorModule << 16) | 0x66;
constexpr unsigned int kKivResolveStrid = (kKivErrorModule << 16) | 0x67;
// A label could not be written; the engine's error is the cause.
constexpr unsigned int kKivSetLabel = (kKivErrorModule << 16) | 0x68;

static_assert(kKivSetLabel == 0x600068);
static_assert(kKivFailedOpenComputer == 0x600001);
static_assert(kKivIterateFailed == 0x600002);
static_assert(kKivNotFound == 0x600003);

}  // namespace kiv
