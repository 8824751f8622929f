#pragma once

// Look-ups by id (stage, computer, disk, head-layer portion, volume), each
// throwing the engine's not-found error, and the locking of the physical
// disks a portion lies on.

#include <list>
#include <memory>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/sector_size.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {
namespace Utility {

Stage& GetStage(unsigned int stageId);
Computer& GetComputer(Stage& stage, unsigned int computerId);
Computer& GetComputer(unsigned int stageId, unsigned int computerId);
Disk* GetDisk(Computer& computer, unsigned int diskId);
Disk* GetDisk(unsigned int stageId, unsigned int computerId, unsigned int diskId);
const PSPortion& GetHeadPortion(Computer& computer, unsigned int portionId);
const PSPortion& GetHeadPortion(unsigned int stageId, unsigned int computerId, unsigned int portionId);
Volume* GetVolume(Computer& computer, unsigned int volumeId);
Volume* GetVolume(unsigned int stageId, unsigned int computerId, unsigned int volumeId);

// Locks the disks of one head-layer portion, or of every listed portion
// (any layer; each disk once). The destructor does not unlock.
class DiskLocker {
 public:
  class Impl;

  DiskLocker(unsigned int stageId, unsigned int computerId, unsigned int portionId);
  DiskLocker(unsigned int stageId, unsigned int computerId, std::list<unsigned int> portionIds);
  virtual ~DiskLocker();
  DiskLocker(const DiskLocker&) = delete;
  DiskLocker& operator=(const DiskLocker&) = delete;

  // On the first refusal the disks locked so far are unlocked again and the
  // refusal is returned.
  [[nodiscard]] Common::Error Lock();
  // Throws the first refusal; the remaining disks stay locked.
  [[nodiscard]] Common::Error Unlock();
  // The disks to lock, in order.
  std::list<unsigned int> GetDiskList() const;

 private:
  std::unique_ptr<Impl> m_impl;
};

// Build a locker, lock or unlock once, and return the result; engine errors
// raised on the way become the result.
[[nodiscard]] Common::Error LockDisks(unsigned int stageId, unsigned int computerId, unsigned int portionId);
[[nodiscard]] Common::Error LockDisks(unsigned int stageId, unsigned int computerId,
                                      const std::list<unsigned int>& portionIds);
[[nodiscard]] Common::Error UnlockDisks(unsigned int stageId, unsigned int computerId, unsigned int portionId);
[[nodiscard]] Common::Error UnlockDisks(unsigned int stageId, unsigned int computerId,
                                        const std::list<unsigned int>& portionIds);

// The disk group of a dynamic volume: the first group, in the driver's group
// order, that holds every disk of the volume.
class LdmDiskGroupSeeker : public PSDriverVisitor, public LocationVisitor {
 public:
  LdmDiskGroupSeeker(PSDriver& driver, const PSPortion& portion);

  using PSDriverVisitor::ProcessLdm;
  using LocationVisitor::ProcessLdm;
  void ProcessLdm(PSLdmDriverBase* driver) override;
  void ProcessLdm(LdmLocation* location) override;

  std::list<unsigned int> GetGroup() const { return m_group; }
  std::list<unsigned int> GetVolumeDisks() const { return m_volumeDisks; }

 private:
  std::list<unsigned int> m_volumeDisks;
  std::list<unsigned int> m_group;
};

}  // namespace Utility
}  // namespace Fdisk
