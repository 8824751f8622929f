#pragma once

// The engine's machine: it owns its disks and volumes, one partition-scheme
// manager and one driver factory.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/disk_uid.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {

class PSManager;

// The BIOS record of a computer; nothing fills it yet.
struct BiosInfo {};
class LettersPool;

class Computer : public IdObject, public PropertyObject {
 public:
  using DiskMap = std::map<unsigned int, Disk*>;
  using VolumeMap = std::map<unsigned int, Volume*>;
  // Wraps a disk whose identity has stored error areas (installed by the
  // error simulation); it takes the disk over and returns the wrapper.
  using ErrorDecorator =
      std::function<std::unique_ptr<Disk>(std::unique_ptr<Disk>, const std::vector<ErrorArea>&)>;

  explicit Computer(unsigned int stageId);
  ~Computer() override;
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // Fills the computer from the machine; the base has nothing to read.
  virtual void Refresh() {}

  unsigned int GetStageId() const { return m_stageId; }
  const DiskMap& GetDisks() const { return m_disks; }
  const VolumeMap& GetVolumes() const { return m_volumes; }
  PSManager& GetPSManager() const { return *m_manager; }
  PSDriverFactory& GetPSDriverFactory() const { return *m_factory; }
  const BiosInfo& GetBIOS() const { return m_bios; }
  LettersPool* GetLettersPool() const { return m_lettersPool; }

  // Takes the disk over; a disk already stored under its id is deleted.
  unsigned int AddDisk(std::unique_ptr<Disk> disk);
  void DeleteDisk(unsigned int id);
  // Deletes the disks added with AddDisk; appended ones are only dropped.
  void ClearDisks();
  // Adds references to disks the computer does not own; present ids stay.
  void AppendMissingDisks(const DiskMap& missing);
  // Forgets the appended disks: their drivers are about to delete them.
  void DropAppendedDisks();
  const std::list<unsigned int>& GetDiskOrder() const { return m_diskOrder; }

  unsigned int AddVolume(std::unique_ptr<Volume> volume);
  void DeleteVolume(unsigned int id);
  void ClearVolumes();

  void SetDiskError(const DiskUid& uid, const std::vector<ErrorArea>& areas);
  std::unique_ptr<Disk> ErrorDecorateDisk(std::unique_ptr<Disk> disk);
  static ErrorDecorator SetErrorDecorator(ErrorDecorator decorator);

 private:
  unsigned int m_stageId;
  DiskMap m_disks;
  std::list<unsigned int> m_diskOrder;
  VolumeMap m_volumes;
  std::unique_ptr<PSManager> m_manager;
  std::unique_ptr<PSDriverFactory> m_factory;
  std::map<DiskUid, std::vector<ErrorArea>> m_errorAreas;
  BiosInfo m_bios;
  LettersPool* m_lettersPool = nullptr;
};

// Finds the first dynamic-disk location with a non-zero group GUID.
class ParameterExtractor : public LocationVisitor {
 public:
  void ProcessLdm(LdmLocation* location) override;

  bool found = false;
  Guid groupGuid;
  std::string groupName;
};

// The computer's primary dynamic-disk group from its head layer; zero GUID
// and empty name when there is none or the layer cannot be read.
Guid GetPrimaryGroupGuid(const Computer* computer);
std::string GetPrimaryGroupName(const Computer* computer);
// Stores both as `PrimaryGroupGuid` and `PrimaryGroupName` of the computer.
void FillGroup(Computer* computer);

}  // namespace Fdisk
