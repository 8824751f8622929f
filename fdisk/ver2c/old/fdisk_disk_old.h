#pragma once

// The classic model's disks as engine disks. A classic computer of the plain
// kind couples an engine computer of class LocalComputer; it lists the
// classic disks to wrap in the computer's `OldDiskList`, and each Refresh
// rebuilds one engine disk per listed disk (whose sector I/O goes to the
// classic disk, and whose engine id is the classic disk's id), refreshes the
// scheme drivers and writes back onto the classic disks whether the engine
// found them damaged and whether a GPT disk carries a dynamic volume.

#include <memory>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/visitors.h"

class stddisk;

namespace Fdisk {

class LocalComputer : public Computer {
 public:
  explicit LocalComputer(unsigned int stageId);
  ~LocalComputer() override;
  void Refresh() override;
};

// Finds the dynamic-volume location a portion carries.
class LdmDetector : public LocationVisitor {
 public:
  void ProcessLdm(LdmLocation* location) override { found = location; }
  LdmLocation* found = nullptr;
};

// For a GPT disk (type 0xEE): 0x42 when a dynamic volume of the head layer
// has a piece on engine disk `disk`, else 0xEE. Other types answer unchanged.
unsigned char RecognizeLdmOnGpt(Computer* computer, unsigned char type, unsigned int disk);

namespace Old {

std::unique_ptr<Disk> CreateDisk(stddisk* disk);
// OldDiskList becomes an empty list.
void InitDisks(Computer& computer);
// Appends a disk that is not removed (creating the list when absent).
void AddDisk(Computer& computer, stddisk* disk);
// Drops every occurrence of the disk; nothing without a list.
void RemoveDisk(Computer& computer, stddisk* disk);
// Makes the stages' computers LocalComputers; answers the previous maker.
Stage::ComputerMaker InstallLocalComputer();

}  // namespace Old
}  // namespace Fdisk
