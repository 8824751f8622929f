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

static_assert(kKivFailedOpenComputer == 0x600001);
static_assert(kKivIterateFailed == 0x600002);
static_assert(kKivNotFound == 0x600003);

}  // namespace kiv
