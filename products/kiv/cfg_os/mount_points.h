#pragma once

// The mount points of an offline Windows installation: the partitions of a
// computer that its MountedDevices key names, each with the drive path or
// volume path it gets there. The reader is what OS detection's records
// take from the mount-point reader factory (installed at load).

#include "products/kiv/cfg_os/mounted_devices.h"
#include "products/kiv/os_enum/os_info.h"

namespace kiv {

class MountedPartitionImpl : public MountedPartition {
 public:
  using MountedPartition::MountedPartition;
};

// Collects, in visiting order, the partitions an entry of the devices
// names. A GPT partition no value names is skipped: the volume path the
// devices still answer for it is no mount of this installation.
class MountVisitor : public PartitionVisitor {
 public:
  explicit MountVisitor(const MountedDevicesEx& devices) : m_devices(devices) {}
  Action Do(partition_info& partition) override;
  const mounted_partition_list& Found() const { return m_found; }

 private:
  const MountedDevicesEx& m_devices;
  mounted_partition_list m_found;
};

class MountedDevicesMountPointReader : public MountPointReader {
 public:
  // Reads the installation's MountedDevices once; a hive that cannot be
  // read leaves the reader empty (and initialised).
  void Init(partition_info& systemPartition, const wstring& systemRoot) override;
  mounted_partition_list RetrieveMountPoints(computer_info& computer) override;
  const MountedDevicesEx& Devices() const { return m_devices; }

 private:
  MountedDevicesEx m_devices;
};

}  // namespace kiv
