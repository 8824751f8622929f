#pragma once

// The partition operations of the real stage: create a partition in free
// space, delete and change a volume's partition, clear a disk. Two shapes:
// the scoped objects of Fdisk::Operation, which the stage builds, runs and
// destroys within one call (destruction only unlocks), and the commands of
// Fdisk::Operations, which lock when built, work in Execute() and unlock when
// destroyed. Both unlock exactly the disks they locked.

#include <list>
#include <map>
#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {
namespace Operation {

// Creates a partition in the free-space portion `PortionID`, registers its
// volume with the computer and formats the volume with the request's
// file-system keys. Throws on failure, after unlocking; a partition the
// manager made stays when a later step fails.
class Create {
 public:
  explicit Create(const NamedVars::VarContainer& vars);
  ~Create();
  Create(const Create&) = delete;
  Create& operator=(const Create&) = delete;

  unsigned int GetVolumeId() const { return m_volumeId; }
  unsigned int GetPortionId() const { return m_portionId; }

 private:
  unsigned int m_stageId = 0;
  unsigned int m_computerId = 0;
  unsigned int m_portionId = 0;
  unsigned int m_volumeId = 0;
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

// Checks the volume `VolumeID` and its partition and locks the partition's
// disks; Execute deletes the partition and, once it went, the volume.
class Delete {
 public:
  explicit Delete(const NamedVars::VarContainer& vars);
  ~Delete();
  Delete(const Delete&) = delete;
  Delete& operator=(const Delete&) = delete;

  // The manager's error; the volume stays when the partition did.
  [[nodiscard]] Common::Error Execute();

 private:
  NamedVars::VarContainer m_vars;
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

// Changes the partition of the volume `VolumeID` as the request asks and
// invalidates every disk it lies on. Throws on failure, after unlocking.
class Change {
 public:
  explicit Change(const NamedVars::VarContainer& vars);
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  unsigned int m_stageId = 0;
  unsigned int m_computerId = 0;
  unsigned int m_portionId = 0;
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

// Removes every scheme on the disk `DiskID`: under the disk's lock each
// driver with portions on the disk removes its scheme there; only when all
// of them could are the removals committed. A refusal drops the removals
// (the layers are read again from the disks) and is thrown.
class ClearDisk {
 public:
  explicit ClearDisk(const NamedVars::VarContainer& vars);
  ~ClearDisk();
  ClearDisk(const ClearDisk&) = delete;
  ClearDisk& operator=(const ClearDisk&) = delete;

 private:
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

// A layer's portions grouped by the driver that owns each.
std::map<unsigned int, PortionMap> SortLayerByDriver(const PortionMap& layer);

}  // namespace Operation

namespace Operations {

class Operation {
 public:
  virtual ~Operation() = default;
  [[nodiscard]] virtual Common::Error Execute() = 0;
};

// Locks the free-space portion `PortionID` when built; Execute creates,
// registers and formats (with the copy, which then names the new portion).
class Create : public Operation {
 public:
  explicit Create(const NamedVars::VarContainer& vars);
  ~Create() override;

  [[nodiscard]] Common::Error Execute() override;
  // The new portion; 0x101C10 thrown before a successful Execute.
  unsigned int GetPortionId() const;

 private:
  NamedVars::VarContainer m_vars;
  bool m_created = false;
  std::unique_ptr<Utility::DiskLocker> m_locker;
  unsigned int m_portionId = 0;
};

// Locks the portion `PortionID`; Execute deletes it and returns the
// manager's error. Volumes are left alone.
class Delete : public Operation {
 public:
  explicit Delete(const NamedVars::VarContainer& vars);
  ~Delete() override;
  [[nodiscard]] Common::Error Execute() override;

 private:
  NamedVars::VarContainer m_vars;
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

// Locks the portion `PortionID` (free space refused); Execute changes it,
// invalidates its disks and returns the manager's error.
class Change : public Operation {
 public:
  explicit Change(const NamedVars::VarContainer& vars);
  ~Change() override;
  [[nodiscard]] Common::Error Execute() override;

 private:
  NamedVars::VarContainer m_vars;
  std::unique_ptr<Utility::DiskLocker> m_locker;
};

}  // namespace Operations

// Installs the scoped operations as the real stage's Create, Delete, Change
// and ClearDisk. Done when the library is loaded; tests call it.
void InstallStageOperations();

}  // namespace Fdisk
