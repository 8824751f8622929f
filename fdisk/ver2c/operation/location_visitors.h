#pragma once

// The location visitors the partition operations share: invalidating the
// disks a portion lies on, picking the portions of a layer that lie on one
// disk, and finding a disk's raw portion.

#include <list>
#include <utility>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {
namespace Operation {

// Invalidates each disk the accepted location lies on: its disk, or every
// subdisk's disk of a dynamic volume in the list's order. An id missing from
// the disk map throws 0x101C06; a disk's own refusal is thrown as it is.
class InvalidateDiskVisitor : public LocationVisitor {
 public:
  explicit InvalidateDiskVisitor(const Computer::DiskMap& disks) : m_disks(&disks) {}

  void ProcessMbr(MbrLocation* location) override;
  void ProcessGpt(GptLocation* location) override;
  void ProcessLdm(LdmLocation* location) override;
  void ProcessSF(SFLocation* location) override;
  void ProcessRaw(RawLocation* location) override;

 private:
  void Invalidate(unsigned int diskId);

  const Computer::DiskMap* m_disks;
};

// The ids of a layer's portions that lie on one disk, ascending.
class LayerByDiskCuller : public LocationVisitor {
 public:
  std::list<unsigned int> GetCulled(const PortionMap& layer, unsigned int diskId);

  void ProcessMbr(MbrLocation* location) override;
  void ProcessGpt(GptLocation* location) override;
  void ProcessLdm(LdmLocation* location) override;
  void ProcessSF(SFLocation* location) override;
  void ProcessRaw(RawLocation* location) override;
  void ProcessUnsupported(UnsupportedLocation* location) override;

 private:
  bool m_matched = false;
  unsigned int m_diskId = 0;
  std::list<unsigned int> m_culled;
};

std::list<unsigned int> GetCulledLayerByDisk(const PortionMap& layer, unsigned int diskId);

// Whether the layer holds a raw portion of the disk, and its id (only
// meaningful when found).
class RawPortionSearcher : public LocationVisitor {
 public:
  std::pair<bool, unsigned int> GetRawPortionId(const PortionMap& layer, unsigned int diskId);

  void ProcessRaw(RawLocation* location) override;

 private:
  bool m_found = false;
  unsigned int m_diskId = 0;
};

std::pair<bool, unsigned int> GetRawPortionByDisk(const PortionMap& layer, unsigned int diskId);

}  // namespace Operation

namespace Operations {
// The commands invalidate exactly as the scoped operations do.
using InvalidateDiskVisitor = Fdisk::Operation::InvalidateDiskVisitor;
}  // namespace Operations

}  // namespace Fdisk
