#pragma once

// The partition-scheme driver of GUID partition tables: it replaces every
// protective MBR partition (type 0xEE) of the layer below by the partitions
// and free spaces of the GPT behind it, carries out create, delete and change
// requests on one table object per disk, lays GPTs on whole disks and removes
// them with the help of an MBR driver of its own, and writes at Commit.

#include <map>
#include <memory>
#include <vector>

#include "fdisk/ver2c/gpt/gpt_partitions.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

// What kind of portion a layer entry is for the GPT driver.
class IsEfiTypeVisitor : public LocationVisitor {
 public:
  enum Kind : unsigned int { Other = 0, Protective = 1, GptFree = 2 };
  void ProcessMbr(MbrLocation* location) override;
  void ProcessGpt(GptLocation* location) override;

  unsigned int kind = Other;
  unsigned int diskId = 0;
  unsigned long long start = 0;
  unsigned long long length = 0;
  unsigned long long recordedLength = 0;
};

class GetGptIdVisitor : public LocationVisitor {
 public:
  void ProcessGpt(GptLocation* location) override;

  Guid guid;
  unsigned int diskId = 0;
  unsigned long long start = 0;
  unsigned long long length = 0;
  bool found = false;
};

class ChangeGptLocation : public LocationVisitor {
 public:
  ChangeGptLocation(unsigned long long start, unsigned long long length) : m_start(start), m_length(length) {}
  void ProcessGpt(GptLocation* location) override;

 private:
  unsigned long long m_start;
  unsigned long long m_length;
};

class PSGptDriver : public PSDriver {
 public:
  using Tables = std::map<unsigned int, std::unique_ptr<Gpt::GptPartitions>>;

  class StoreGptContext : public PSDriver::Location {
   public:
    StoreGptContext(const Tables& tables, const PortionMap& raw) : m_tables(tables), m_raw(raw) {}
    PortionMap GetLayer() override;
    // Each sector of the tables maps to its disk's raw portion id.
    std::map<unsigned long long, unsigned long long> GetSectorNumPool() override;
    // Raw portion id -> MyLBA + i and AlternateLBA - i, alternating, for i
    // from 0 to the sectors of one entry array.
    std::map<unsigned int, std::vector<unsigned long long>> GetSectorLists();

   private:
    std::map<unsigned int, const PSPortion*> BuildGap();
    const Tables& m_tables;
    const PortionMap& m_raw;
  };

  PSGptDriver();
  ~PSGptDriver() override;

  void Accept(PSDriverVisitor* visitor) override { visitor->ProcessGpt(this); }
  using PSDriver::ProcessDisks;
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) override;
  const PortionMap& GetLayer() const override { return m_layer; }
  Location* GetLocation() const override { return m_location.get(); }
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Deploy(PSDriverFactory& factory, const PortionMap& portions,
                                     const PortionMap& inside, const NamedVars::VarContainer& request) override;
  using PSDriver::Remove;
  [[nodiscard]] Common::Error Remove(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                     const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  // Pending MBR drivers first, then every table in ascending disk id; the
  // first failed write ends the commit and is returned.
  [[nodiscard]] Common::Error Commit() override;

  void Reset();
  const Gpt::GptPartitions* GetTable(unsigned int diskId) const;

 private:
  Common::Error RecalculateLayer(const std::vector<unsigned int>& alsoFree = {});
  Common::Error ProcessPMBR(PortionMap& layer, unsigned int diskId, unsigned long long start,
                            unsigned long long length);
  PSPortion MakePortion(unsigned int diskId, const Gpt::SmartPartitionEntry& entry) const;
  PSPortion& GetPortion(const NamedVars::VarContainer& request, GetGptIdVisitor& where);

  PortionMap m_layer;
  Tables m_tables;
  std::vector<std::unique_ptr<PSDriver>> m_pending;
  std::map<unsigned int, SimpleDisk*> m_disks;
  PortionMap m_raw;
  PortionMap m_below;
  std::unique_ptr<StoreGptContext> m_location;
};

namespace Gpt {
// Installs the GPT driver's maker into the driver factory's GPT slot (also
// done when the library is loaded).
void InstallDriver();
}  // namespace Gpt

}  // namespace Fdisk
