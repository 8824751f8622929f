#pragma once

// A classic test computer coupled to an engine computer of the real stage:
// its image disks are listed in the couple's OldDiskList, so an engine
// refresh sees them.

#include <string>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "testing/classic_computer.h"

namespace BridgeTest {

class CoupledComputer : public Testing::ClassicTestComputer {
 public:
  CoupledComputer(const std::vector<std::string>& images, Fdisk::Computer* couple)
      : ClassicTestComputer(images), m_couple(couple) {
    Fdisk::Old::InitDisks(*couple);
    for (unsigned int i = 1; i <= images.size(); ++i) Fdisk::Old::AddDisk(*couple, Disk(i));
  }
  Fdisk::Computer* GetCoupleComputer() const override { return m_couple; }

 private:
  Fdisk::Computer* m_couple;
};

}  // namespace BridgeTest
