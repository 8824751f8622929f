#pragma once

// The EFI system partition the running Windows was started from: the one
// the firmware's BootCurrent entry names, or else the single one whose BCD
// store the running system holds locked. Only the local computer's
// firmware is read.

#include <memory>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

constexpr unsigned int kKivNoSingleLockedBcd = 0x39000D;

Common::Error DetectUefiBootPartition(const computer_info& computer, std::unique_ptr<partition_info>& result);
// 0x600003 without an EFI system partition; 0x39000D unless exactly one
// holds its BCD store locked (then `result` still names the first one).
Common::Error DetectUefiBootPartitionByLockedBCD(const computer_info& computer,
                                                 std::unique_ptr<partition_info>& result);

}  // namespace kiv
