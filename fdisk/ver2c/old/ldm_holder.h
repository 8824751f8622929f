#pragma once

// A dynamic volume that the engine's dynamic-disk driver found, as a holder
// of the classic computer's easy-volume disk.

#include "fdisk/easy_vol.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/old/placement.h"

namespace Fdisk {
namespace Old {

// What the holder knows of its volume.
struct LdmVolumeInfo {
  bool primary = false;
  bool active = false;
  unsigned int numbers[3] = {};
  Fdisk::Guid volumeGuid;
  int volumeType = 0;
  int volumeState = 0;
  unsigned int attributes = 0;  // 0x200000 bootable, 0x400000 system
  VolumeLayout layout;          // one member per plex, extents in key order
};

class LdmHolder : public holder_easy_vol {
 public:
  // Takes the locations over (array new); id 0 takes a fresh one.
  LdmHolder(stddisk* disk, unsigned int count, vol_location* locations, unsigned long long size, unsigned int id,
            LdmVolumeInfo info);
  LdmHolder(const LdmHolder& source);
  ~LdmHolder() override;

  holder* Clone() const override;
  unsigned char GetPartitionType() const override { return 7; }
  bool IsVer2c() const override { return true; }
  bool IsPrimary() const override { return m_info.primary; }
  bool IsActive() const override { return m_info.active; }
  // A null handler is ignored (VolClose detaches).
  void SetVolHandler(vol_handler* handler) override;
  void VolClose() override;

  const LdmVolumeInfo& GetInfo() const { return m_info; }

 private:
  LdmVolumeInfo m_info;
};

}  // namespace Old
}  // namespace Fdisk
