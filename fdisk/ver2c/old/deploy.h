#pragma once

// Converting a classic disk to a dynamic disk through the engine's
// dynamic-disk driver, which writes its structures over the disk's MBR or
// GPT partitions; the new volumes then take the holder ids of the partitions
// they replace.

#include <functional>

#include "common/error.h"
#include "fdisk/ver2c/ps_driver.h"

class da_computer;
class stddisk;
struct DiskGroupParameters;

namespace Fdisk {
namespace Old {

// `type` is not consulted: the dynamic-disk scheme is deployed. The answer
// 0x100C0E of the driver (effective after a reboot) becomes success and the
// computer's reboot-obligatory mark. A disk whose computer has no couple
// engine computer answers 0x101C05.
Common::Error Deploy(stddisk* disk, PS::Type type, DiskGroupParameters* parameters);

// How the classic computer rebuilds its volume list after a conversion (the
// classic computer installs it; until then nothing is rebuilt).
using VolumeRefresher = std::function<void(da_computer* computer)>;
VolumeRefresher SetVolumeRefresher(VolumeRefresher refresher);

}  // namespace Old
}  // namespace Fdisk
