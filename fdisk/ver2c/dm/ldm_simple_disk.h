#pragma once

// The sector device of one dynamic volume: its sub-disk locations are
// described to the device mapper once, plex by plex and column by column in
// volume-offset order, and every transfer then goes to the mapper's plex
// set. A layout that would make a transfer land elsewhere than the volume's
// own extents (a sub-disk past its disk's end, overlapping sub-disks of one
// column, a plex without an index) is refused: such a device is built, but
// every transfer fails as a corrupted database.

#include <map>
#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/old/device_mapper.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

class Disk;

namespace DM {

// Hands out a location map's entries ordered by (plex index, in-plex index,
// volume offset); of locations equal in all three only the first in map
// order is handed out.
class LocationListIterator {
 public:
  explicit LocationListIterator(std::map<unsigned int, LDMSubdiskLocation>& locations);
  // Null after the last.
  const LDMSubdiskLocation* Next();

 private:
  const LDMSubdiskLocation* FindMinimal() const;
  const LDMSubdiskLocation* FindNext(const LDMSubdiskLocation* after) const;

  std::map<unsigned int, LDMSubdiskLocation>& m_locations;
  const LDMSubdiskLocation* m_next = nullptr;
  const LDMSubdiskLocation* m_last = nullptr;
};

class LdmSimpleDisk : public SimpleDisk {
 public:
  // Disks come from `disks` when it holds them, else from the engine's
  // registry (which throws when the disk does not exist). A location on a
  // disk that is not dynamic, or in a stalled plex, is handed over offline;
  // its disk is only looked for in `disks`.
  LdmSimpleDisk(std::map<unsigned int, LDMSubdiskLocation>& locations, LdmVolType type, unsigned long long size,
                unsigned int chunkSize, unsigned int computerId, unsigned int stageId,
                std::map<unsigned int, Disk*>& disks);
  ~LdmSimpleDisk() override;

  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;
  // Why the layout was refused; empty when it was not.
  const Common::Error& GetRefusal() const { return m_refusal; }

 private:
  void Build(std::map<unsigned int, LDMSubdiskLocation>& locations, LdmVolType type, unsigned int chunkSize,
             unsigned int computerId, unsigned int stageId, std::map<unsigned int, Disk*>& disks);

  std::unique_ptr<DeviceMapper> m_mapper;
  PlextorIO* m_io = nullptr;
  Common::Error m_refusal;
};

}  // namespace DM
}  // namespace Fdisk
