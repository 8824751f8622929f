#pragma once

// The partition-scheme driver of dynamic disks: third in the engine's pool,
// after the MBR and GPT drivers. It loads the disk groups of the disks that
// carry a dynamic-disk database, shows one portion per volume (read and
// written through the device mapper), one free-space portion per dynamic
// disk, and carries every other portion of the layer below up unchanged.

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/stand_in_drivers.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {

// How a change of a dynamic disk or volume is carried out.
enum LdmWay : int {
  LdmWayRestricted = 0,      // may not be done: 0x109012
  LdmWayUnavailable = 1,     // the service it needs is absent: 0x109013
  LdmWayRawPending = 2,      // own engine's direct mode, restart pending: 0x109014
  LdmWayOwnInMemory = 3,     // own engine, database not written
  LdmWayOwn = 4,             // own engine, database written
  LdmWayWindowsLdm = 5,
  LdmWayVds = 6,
  LdmWayWindowsDm = 7,
};

// What an operation answers for a way: success for the own engine's ways,
// else 0x109012 (restricted), 0x109014 (restart pending) or 0x109013 (the
// service is unavailable, as every service way is here).
Common::Error LdmWayError(LdmWay way);

// The input of a way choice.
class WayParameters {
 public:
  explicit WayParameters(LdmDgAccess* group) : m_group(group) {}

  void SetOpPossibleViaWin(bool possible) { m_opPossibleViaWin = possible; }
  LdmDgAccess* GetDiskGroup() const { return m_group; }
  void SetSourceDiskGroup(LdmDgAccess* group) { m_sourceGroup = group; }
  LdmDgAccess* GetSourceDiskGroup() const { return m_sourceGroup; }
  void SetLdmDisk(LdmDisk* disk) { m_disk = disk; }
  void SetVolumeRecord(LdmRecord* record) { m_volume = record; }
  LdmRecord* GetVolumeRecord() const { return m_volume; }
  void SetRequestArray(LdmRequestSpace* array, unsigned int count) {
    m_requests = array;
    m_requestCount = count;
  }
  LdmRequestSpace* GetRequestArray() const { return m_requests; }
  unsigned int GetRequestArraySize() const { return m_requestCount; }

  // Whether the operating system's services may carry the operation: with
  // client bit 0x08 they take groups with GPT disks too, otherwise none of
  // the groups nor the disk may be GPT.
  bool IsOpPossibleViaWin(unsigned int clientType) const;

 private:
  bool m_opPossibleViaWin = false;
  LdmDgAccess* m_group;
  LdmDgAccess* m_sourceGroup = nullptr;
  LdmDisk* m_disk = nullptr;
  LdmRecord* m_volume = nullptr;
  LdmRequestSpace* m_requests = nullptr;
  unsigned int m_requestCount = 0;
};

// Stores the engine id of the disk under an MBR or GPT portion; other kinds
// leave it as it is.
class DiskIdExtractor : private LocationVisitor {
 public:
  // Visits the portion's location.
  unsigned int Extract(const PSPortion& portion);
  unsigned int GetDiskId() const { return m_diskId; }

 private:
  void ProcessMbr(MbrLocation* location) override;
  void ProcessGpt(GptLocation* location) override;

  unsigned int m_diskId = 0;
};

class PSLdmDriver : public PSLdmDriverBase {
 public:
  // Portion id to the sector numbers a backup keeps for that disk.
  using SectorPool = std::map<unsigned int, std::list<unsigned long long>>;

  // The driver's record of the dynamic disks' own structures: the raw
  // portion of each dynamic or stalled disk, and its private-header and
  // database sectors.
  class LdmDriverLocation : public PSDriver::Location {
   public:
    LdmDriverLocation(PortionMap portions, SectorPool pool)
        : m_portions(std::move(portions)), m_pool(std::move(pool)) {}
    PortionMap GetLayer() override { return m_portions; }
    // The contract's map holds one value per key: each sector maps to its
    // disk's raw portion (a sector number met on several disks keeps the
    // first); the whole lists are in GetSectorLists.
    std::map<unsigned long long, unsigned long long> GetSectorNumPool() override;
    SectorPool GetSectorLists() const { return m_pool; }

   private:
    PortionMap m_portions;
    SectorPool m_pool;
  };

  PSLdmDriver();
  ~PSLdmDriver() override;
  PSLdmDriver(const PSLdmDriver&) = delete;
  PSLdmDriver& operator=(const PSLdmDriver&) = delete;

  // A copy with its own computers and placeholders, showing the same layer.
  std::unique_ptr<PSDriver> Clone() const override;
  // Nothing is queued for a later replay by this driver.
  [[nodiscard]] Common::Error ReplayQueue();
  void Accept(PSDriverVisitor* visitor) override { visitor->ProcessLdm(this); }
  // Reloads the computer from exactly these disks and rebuilds the layer.
  [[nodiscard]] Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& below) override;
  // Loads the disks of the raw layer that no dynamic volume of `below`
  // already covers; throws the named-variable error when the driver's
  // ComputerID or StageID is absent or of another type.
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) override;
  [[nodiscard]] Common::Error Refresh(const PortionMap& rawLayer, const PortionMap& below) override;
  // The layer again over a new layer below, without reloading.
  [[nodiscard]] Common::Error SiftRefresh(const PortionMap& below) override;
  const PortionMap& GetLayer() const override { return m_layer; }
  // A new location at each call; the previous one is deleted.
  PSDriver::Location* GetLocation() const override;
  // A dynamic volume from the request's spaces, or laid out over the root
  // group's disks; with RealOperation the database is written, and a
  // failed write is returned with the memory as before the call.
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  // Deletes the volume and writes the database; failures are thrown as
  // Ldm::Error, the memory as before the call.
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  // The first change the request asks for: reactivation (its failure
  // returned), a mirror removed or added, a RAID-5 column moved, the drive
  // hint, shrink or growth. Other failures are thrown as Ldm::Error, the
  // memory as before the call.
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  // Makes the basic disks of the portions dynamic members of the machine's
  // first group ("OrvantaDg0", made when there is none), each disk once:
  // every disk is checked first, and a failure is returned with the disks
  // converted before it left dynamic.
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const PortionMap& rawLayer, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  // Dynamic disks back to basic, or with RemoveCleanup stripped of their
  // volumes and group membership; the first failure is thrown.
  [[nodiscard]] Common::Error Remove(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Remove(PSDriverFactory& factory, const PortionMap& rawLayer, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  // Every operation writes the database itself.
  [[nodiscard]] Common::Error Commit() override { return Common::Error(); }
  bool RestartRequired() const override { return !m_noRestart; }
  const DiskMap& GetMissingDisks() const override { return m_missingDisks; }
  // Fresh keys at every call; the lists are the ids of each group's
  // present disks in the group's order.
  DgDisks GetDgDisks() const override;

  void ClearMissingDisksPool() { m_missingDisks.clear(); }
  [[nodiscard]] Common::Error ProcessMissingDisks();
  void RecalculateLayer();
  // Whether a dynamic volume of `below` has a sub-disk on the disk.
  bool IsDiskAlreadyLdm(unsigned int diskId, const PortionMap& below) const;
  std::list<unsigned long long> GetSectors(const LdmDisk* disk) const { return disk->GetBackupSectors(); }
  // GetSectors of the dynamic or stalled disk with that engine id.
  std::list<unsigned long long> GetDiskSectors(unsigned int diskId) const override;
  // The extents on that disk of the volumes whose state is neither healthy
  // nor degraded.
  std::vector<std::pair<unsigned long long, unsigned long long>> GetUnreadVolumeExtents(unsigned int diskId) const override;
  // The working computer, or with `saved` the copy made at the first load
  // (null before it).
  LdmComputer* GetLocalLdmComputer(bool saved = false) const {
    return saved ? m_savedComputer.get() : m_computer.get();
  }

  // The choice of the way a change is made. This platform has none of the
  // operating system's disk services: with client type 0 every change goes
  // to the own engine (way 4).
  LdmWay SelectLdmWay(const WayParameters& parameters) const;
  // Throws 0x109001 when a service way would have to carry volume data.
  LdmWay SelectLdmOperationWay(const WayParameters& parameters) const;
  LdmWay InitSubsystem(LdmWay way) const;
  LdmWay GlobalInitWindowsLdm() { return LdmWayOwn; }
  LdmWay GlobalInitWindowsVds() { return LdmWayOwn; }
  LdmWay GlobalInitWindowsDm() { return LdmWayOwn; }
  void GlobalDownWindowsLdm() {}
  void GlobalDownWindowsVds() {}
  void GlobalDownWindowsDm() {}
  static unsigned int ComputeLdmOpFlags(bool first, bool second, bool third);
  // No code of this system finds the services; tests set them.
  void SetServiceFlags(bool windowsLdm, bool vds, bool windowsDm) {
    m_windowsLdm = windowsLdm;
    m_vds = vds;
    m_windowsDm = windowsDm;
  }

 private:
  unsigned int RequiredProperty(const NamedVars::TagT<unsigned int>& tag) const;
  void BuildVolumePortions();
  void BuildFreeSpacePortions();
  void PassThrough();
  void MarkCorruptedDisks();
  void AdoptComputer(std::unique_ptr<LdmComputer> computer);
  // The volume portion the request names, its group and volume record.
  struct VolumeTarget {
    LdmDgAccess* group = nullptr;
    LdmRecord* volume = nullptr;
    LdmLocation* location = nullptr;
  };
  VolumeTarget FindVolumePortion(unsigned int portionId) const;
  // The request's spaces with the disks' RIDs; every disk must be dynamic.
  std::vector<LdmRequestSpace> GrowthSpaces(const NamedVars::VarContainer& request) const;
  // A change is made on the live computer; until Keep, the copy taken
  // before it is put back when the scope ends.
  class Undo;
  // The disks of the raw portions, looked up on the engine.
  DiskMap DisksOfRawLayer(const PortionMap& rawLayer, bool trace) const;

  std::unique_ptr<LdmComputer> m_computer;
  PortionMap m_layer;
  PortionMap m_lowerLayer;
  PortionMap m_rawLayer;
  mutable PortionMap m_locationPortions;
  mutable SectorPool m_sectorPool;
  mutable std::unique_ptr<LdmDriverLocation> m_location;
  mutable DgDisks m_groupDisks;
  bool m_noRestart = true;
  unsigned int m_computerId = 0;
  unsigned int m_stageId = 0;
  std::unique_ptr<LdmComputer> m_savedComputer;
  bool m_windowsLdm = false;
  bool m_vds = false;
  bool m_windowsDm = false;
  // Every placeholder the driver made: the engine's computer may still list
  // one after the pool forgot it, so they live as long as the driver.
  std::vector<std::unique_ptr<DiskMissing>> m_placeholders;
};

namespace PSLdmDriverFactory {
// A new driver, handed to the caller.
std::unique_ptr<PSDriver> Get();
}  // namespace PSLdmDriverFactory

namespace Ldm {
// Installs the driver's maker into the pool's dynamic-disk slot (done at
// load; callable again after a test replaced it).
void InstallDriver();
}  // namespace Ldm

}  // namespace Fdisk
