#pragma once

// The partition-table requests of the disk conversions: every change of an
// MBR table goes to the partition-scheme driver as a named-variable
// request; the caller commits the driver where its step says so.

#include <map>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/ldm/ldm_disk.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class LdmComputer;

// An MBR partition exactly on the given sectors (no alignment), then, when
// `active`, the boot mark on it. `portionId` is set only when the creation
// succeeds; a refused activation is answered (the partition stays made).
[[nodiscard]] Common::Error LdmCreateMbrPortion(PSDriver* driver, unsigned long long start, unsigned long long size,
                                                bool primary, bool active, unsigned int type, const LdmDisk* disk,
                                                unsigned int& portionId);
// The same from a kept description: primary when its status is 0, active
// when it has the boot mark.
[[nodiscard]] Common::Error LdmCreateMbrPortion(PSDriver* driver, const MbrPortionInfo& info, const LdmDisk* disk);
// The delete request for the portion, to the driver that made it.
[[nodiscard]] Common::Error LdmDeletePortion(PSDriverFactory* factory, const PSPortion& portion);

// Whether an MBR disk can become dynamic: no partition of it in `portions`
// may reach past `privateStart`, where the database will go (one that
// ends exactly there passes); else 0x10901B.
[[nodiscard]] Common::Error LdmCheckMbrConversion(const LdmDisk* disk, unsigned long long privateStart,
                                                  const std::map<unsigned int, PSPortion>& portions);

// The description of an MBR partition a rewrite keeps.
MbrPortionInfo LdmDescribeMbrPortion(const MbrLocation* location);
// Puts the disk's table back as `former` lists it: every MBR partition the
// driver now shows on the disk deleted, the former ones made again in
// order, and, with `commit`, the driver committed. Answers `cause`, with a
// failure of this repair added to it as its cause.
[[nodiscard]] Common::Error LdmRestoreMbrTable(PSDriver* driver, PSDriverFactory& factory, const LdmDisk* disk,
                                               const std::vector<MbrPortionInfo>& former, bool commit,
                                               Common::Error cause);
// The computer's portion map takes the driver's portions as its layer now
// holds them.
void LdmTakeDriverLayer(LdmComputer* computer, const PSDriver* driver);

}  // namespace Fdisk
