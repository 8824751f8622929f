#pragma once

// What the classic model asks of the partition-model bridge. The bridge is
// built on top of the classic model, so it installs its operations here when
// it is loaded; until then every operation answers "not implemented" (or
// does nothing, for the list operations) and the classic model works on its
// own, without engine-managed volumes.

#include <memory>

#include "common/error.h"

namespace Fdisk {
class Computer;
class PSPortion;
namespace PS {
enum Type : unsigned int;
}
}  // namespace Fdisk
namespace CompositeVolumeFactory {
struct VolumeCreationContext;
}
class holder;
class stddisk;
class da_computer;
struct create_part_params;
struct DiskGroupParameters;

struct BridgeServices {
  // Creates a partition through the engine; null on failure.
  holder* (*CreatePartition)(bool primary, const holder* where, create_part_params& params,
                             unsigned long long size, stddisk* disk, bool mark) = nullptr;
  // Creates a volume from a serialised create request; the result buffer is
  // array storage owned by the caller.
  Common::Error (*DirectCreatePartition)(Fdisk::Computer* couple, const void* request, unsigned int size,
                                         void** result, unsigned int& resultSize) = nullptr;
  // Creates or updates the easy-volume holder of one engine portion.
  void (*CreateEasyHolder)(Fdisk::Computer* couple, const Fdisk::PSPortion& portion, stddisk* easyVolDisk) = nullptr;
  // Converts a classic disk to another partition scheme and rebuilds its holders.
  Common::Error (*Deploy)(stddisk* disk, Fdisk::PS::Type type, DiskGroupParameters* params) = nullptr;
  // Whether the holder's volume is a dynamic-disk mirror of mirror plexes only.
  Common::Error (*IsLdmMirror)(const holder* h, bool& mirror) = nullptr;
  // The couple computer's list of classic disks ("OldDiskList").
  void (*InitDisks)(Fdisk::Computer& couple) = nullptr;
  void (*AddDisk)(Fdisk::Computer& couple, stddisk* disk) = nullptr;
  void (*RemoveDisk)(Fdisk::Computer& couple, stddisk* disk) = nullptr;
  // A classic disk over the device-mapper volume that the creation context
  // describes (sector size in bytes); empty on failure.
  std::unique_ptr<stddisk> (*CreateCompositeDisk)(CompositeVolumeFactory::VolumeCreationContext* context,
                                                  da_computer* computer, unsigned int sectorSize) = nullptr;
};

// Replaces the installed operations (entries left null keep the defaults).
void SetBridgeServices(const BridgeServices& services);
const BridgeServices& GetBridgeServices();
// Puts back a whole set GetBridgeServices answered earlier, its absent
// operations included: what a caller installed for a while goes again.
void RestoreBridgeServices(const BridgeServices& saved);

// The classic model's calls; each answers 0x100401 (not implemented), null or
// nothing while the bridge has not installed the operation.
namespace Bridge {
holder* CreatePartition(bool primary, const holder* where, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool mark);
Common::Error DirectCreatePartition(Fdisk::Computer* couple, const void* request, unsigned int size, void** result,
                                    unsigned int& resultSize);
// Answers false when the bridge is absent (nothing was created).
bool CreateEasyHolder(Fdisk::Computer* couple, const Fdisk::PSPortion& portion, stddisk* easyVolDisk);
Common::Error Deploy(stddisk* disk, Fdisk::PS::Type type, DiskGroupParameters* params);
// Without the bridge no dynamic-disk volume exists: mirror false, success.
Common::Error IsLdmMirror(const holder* h, bool& mirror);
void InitDisks(Fdisk::Computer& couple);
void AddDisk(Fdisk::Computer& couple, stddisk* disk);
void RemoveDisk(Fdisk::Computer& couple, stddisk* disk);
std::unique_ptr<stddisk> CreateCompositeDisk(CompositeVolumeFactory::VolumeCreationContext* context,
                                             da_computer* computer, unsigned int sectorSize);
}  // namespace Bridge
