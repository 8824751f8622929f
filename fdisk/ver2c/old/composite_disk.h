#pragma once

// Composite volumes as classic disks: a device-mapper volume built from a
// volume creation context, wrapped as a stddisk whose sector transfers go to
// the volume.

#include <memory>

#include "fdisk/stddisk.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/device_mapper.h"

class da_computer;

namespace CompositeVolumeFactory {

class DMStdDisk : public stddisk {
 public:
  // Last sector sectors - 1; geometry 63 sectors per track, 255 heads.
  DMStdDisk(std::unique_ptr<Fdisk::DM::DeviceMapper> volume, unsigned long long sectors, unsigned int sectorSize);
  ~DMStdDisk() override;

  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override;

 private:
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_volume;
};

// The device mapper of the context (its disks found again by handle, the
// context's ids corrected); `computer` is not consulted.
std::unique_ptr<Fdisk::DM::DeviceMapper> CreateDeviceMapper(VolumeCreationContext* context, da_computer* computer);
// A classic disk that owns `volume`.
std::unique_ptr<stddisk> CreateStdDisk(std::unique_ptr<Fdisk::DM::DeviceMapper> volume, unsigned long long sectors,
                                       unsigned int sectorSize);

}  // namespace CompositeVolumeFactory
