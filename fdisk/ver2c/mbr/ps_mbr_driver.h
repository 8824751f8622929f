#pragma once

// The partition-scheme driver of MBR/EBR disks: it reads the MBR of every
// whole disk of the layer below, presents each MBR disk's partitions and free
// gaps as portions with MBR locations, passes every other portion through,
// carries out create, delete and change requests on its in-memory models,
// lays empty MBRs, and writes the changed tables on commit.

#include <map>
#include <memory>
#include <vector>

#include "fdisk/ver2c/mbr/partitions.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class PSMbrDriver : public PSDriver {
 public:
  // The whole-disk portions of the disks the driver manages, and the sectors
  // its tables occupy there.
  class StoreMbrLocation : public PSDriver::Location {
   public:
    StoreMbrLocation(const std::map<unsigned int, std::unique_ptr<Mbr::Partitions>>& models,
                     const PortionMap& input)
        : m_models(models), m_input(input) {}
    PortionMap GetLayer() override;
    // Whole-disk portion id -> the sectors of the extended partition and of
    // every further EBR, in chain order (sector 0 is implied).
    std::map<unsigned long long, unsigned long long> GetSectorNumPool() override;
    std::map<unsigned int, std::vector<unsigned long long>> GetTableSectors();
    bool GetIsBootable() { return false; }
    bool GetIsSystem() { return false; }

   private:
    std::map<unsigned int, const PSPortion*> BuildGap();

    const std::map<unsigned int, std::unique_ptr<Mbr::Partitions>>& m_models;
    const PortionMap& m_input;
  };

  PSMbrDriver();
  ~PSMbrDriver() override;

  void Accept(PSDriverVisitor* visitor) override { visitor->ProcessMbr(this); }
  using PSDriver::ProcessDisks;
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) override;
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& below);
  const PortionMap& GetLayer() const override { return m_layer; }
  Location* GetLocation() const override { return m_location.get(); }
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const PortionMap& portions,
                                     const PortionMap& inside, const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Remove(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Remove(PSDriverFactory& factory, const PortionMap& rawLayer, const PortionMap& own,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  // Throws; answers the new portion's id.
  unsigned int CreatePortion(unsigned int diskId, unsigned long long start, unsigned long long size,
                             unsigned int type, bool primary, bool beginAligned, bool endAligned);
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  // Writes every model in ascending disk id; a failed write ends the commit
  // and is returned.
  [[nodiscard]] Common::Error Commit() override;

  void Reset();
  // The model of a disk, or null.
  const Mbr::Partitions* GetModel(unsigned int diskId) const;
  Mbr::Partitions* GetModel(unsigned int diskId);

 private:
  void RecalculateLayer();
  PSPortion MakePortion(unsigned int diskId, const Mbr::Partitions& model, const Mbr::PartitionInfo& record,
                        bool limitSize) const;
  PSPortion& GetPortion(const NamedVars::VarContainer& request);

  PortionMap m_layer;
  PortionMap m_input;
  std::map<unsigned int, std::map<unsigned long long, unsigned int>> m_startIndex;
  std::map<unsigned int, std::unique_ptr<Mbr::Partitions>> m_models;
  std::unique_ptr<StoreMbrLocation> m_location;
};

namespace Mbr {
// Installs the MBR driver's maker into the driver factory's MBR slot (also
// done when the library is loaded).
void InstallDriver();
}  // namespace Mbr

}  // namespace Fdisk
