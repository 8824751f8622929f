#pragma once

// The engine volume of a partition of an MBR or GPT layer: its portion id
// and size as properties, a window over its disk, and the file system in
// that window.

#include <memory>

#include "fdisk/ver2c/contiguous_disk.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/operation/file_system.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

class PortionVolume : public Volume {
 public:
  // `disk` (the partition's disk, not owned) must outlive the volume.
  PortionVolume(unsigned int portionId, SimpleDisk* disk, unsigned long long start, unsigned long long size);
  ~PortionVolume() override;

  SimpleDisk* GetSimpleDisk() const { return m_window.get(); }
  FileSystem* GetFileSystem() override { return m_fileSystem.get(); }

 private:
  std::unique_ptr<ContiguousDisk> m_window;
  std::unique_ptr<FileSystem> m_fileSystem;
};

// Whether a volume can be made for a portion of this kind (MBR and GPT).
bool CanCreateVolume(const PSPortion& portion);

// The volume of the portion that the request's `PortionID` names (found in
// any layer of the `StageID`/`ComputerID` computer); null for a portion of
// another kind. Look-ups that fail throw.
std::unique_ptr<Volume> CreateVolume(const NamedVars::VarContainer& request, int mode);

}  // namespace Fdisk
