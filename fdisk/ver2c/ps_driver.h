#pragma once

// The partition-scheme driver contract and the factory that owns a
// computer's drivers: the raw driver apart, and the ordered pool of scheme
// drivers (MBR, GPT, dynamic disk) recreated at every full refresh.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

class PSDriverFactory;
class PSRawDriver;

using DiskMap = std::map<unsigned int, Disk*>;

namespace PS {
// Kinds of partition scheme; single bits.
enum Type : unsigned int {
  None = 0,
  Raw = 1,
  Mbr = 2,
  SF = 4,
  Gpt = 8,
  Ldm = 16,
  Unsupported = 32,
  Unknown = 0x8000,
};
}  // namespace PS

class PSDriver : public IdObject, public PropertyObject {
 public:
  // A driver's record of its scheme's own on-disk structures.
  class Location {
   public:
    virtual ~Location() = default;
    virtual PortionMap GetLayer() = 0;
    virtual std::map<unsigned long long, unsigned long long> GetSectorNumPool() = 0;
  };

  PSDriver() = default;
  ~PSDriver() override = default;

  // Throws 0x100401 unless the driver can copy itself.
  virtual std::unique_ptr<PSDriver> Clone() const;
  virtual void Accept(PSDriverVisitor* visitor) = 0;
  [[nodiscard]] virtual Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& portions);
  [[nodiscard]] virtual Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below);
  virtual const PortionMap& GetLayer() const = 0;
  virtual Location* GetLocation() const { return nullptr; }
  // The default answers what ProcessDisks over the two layers answers.
  [[nodiscard]] virtual Common::Error Refresh(const PortionMap& rawLayer, const PortionMap& below) {
    return ProcessDisks(rawLayer, below);
  }
  [[nodiscard]] virtual Common::Error SiftRefresh(const PortionMap& rawLayer);
  [[nodiscard]] virtual Common::Error Deploy(PSDriverFactory& factory, const DiskMap& disks,
                                             const PortionMap& portions,
                                             const NamedVars::VarContainer& request);
  [[nodiscard]] virtual Common::Error Deploy(PSDriverFactory& factory, const PortionMap& portions,
                                             const PortionMap& inside,
                                             const NamedVars::VarContainer& request);
  [[nodiscard]] virtual Common::Error Remove(PSDriverFactory& factory, const DiskMap& disks,
                                             const PortionMap& portions,
                                             const NamedVars::VarContainer& request);
  [[nodiscard]] virtual Common::Error Remove(PSDriverFactory& factory, const PortionMap& rawLayer,
                                             const PortionMap& own,
                                             const NamedVars::VarContainer& request);
  // The id of the new portion goes to `portionId` (0 on failure).
  [[nodiscard]] virtual Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                                    unsigned int& portionId) = 0;
  [[nodiscard]] virtual Common::Error DeletePortion(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error ChangePortion(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error Commit() = 0;
  virtual bool RestartRequired() const { return false; }
  virtual const DiskMap& GetMissingDisks() const { return m_missingDisks; }

 protected:
  // Placeholders for absent member disks; the base never deletes them.
  DiskMap m_missingDisks;
};

// Tells whether a driver is the dynamic-disk driver; usable as a predicate
// over the entries of a driver pool.
class LdmFound : public PSDriverVisitor {
 public:
  void ProcessLdm(PSLdmDriverBase*) override { found = true; }
  bool operator()(const std::pair<const unsigned int, PSDriver*>& entry) {
    found = false;
    entry.second->Accept(this);
    return found;
  }

  bool found = false;
};

class PSDriverFactory {
 public:
  // The three scheme slots of the pool, in creation order.
  enum PoolSlot : int { SlotMbr = 0, SlotGpt = 1, SlotLdm = 2 };
  using DriverMaker = std::function<std::unique_ptr<PSDriver>()>;

  PSDriverFactory(unsigned int stageId, unsigned int computerId);
  virtual ~PSDriverFactory();
  PSDriverFactory(const PSDriverFactory&) = delete;
  PSDriverFactory& operator=(const PSDriverFactory&) = delete;

  // Deletes the pool and replaces the raw driver by a new one.
  void Reset();
  // Creates and registers one driver per slot, in slot order; the factory
  // keeps ownership.
  std::list<PSDriver*> CreateDriversOrderedPool();
  // The raw driver or a pool driver by id; throws 0x101C0A otherwise.
  PSDriver& GetDriver(unsigned int id) const;
  PSRawDriver& GetRawDriver() const { return *m_rawDriver; }
  const std::map<unsigned int, PSDriver*>& GetDriversPool() const { return m_pool; }
  // Deletes the pool drivers whose location describes no portion.
  void Reclaim();

  unsigned int GetStageId() const { return m_stageId; }
  unsigned int GetComputerId() const { return m_computerId; }

  // The scheme drivers come from their own libraries: each installs the maker
  // of its slot. Until then a slot makes the built-in stand-in (MBR and GPT
  // pass their lower layer through; the dynamic-disk stand-in finds no
  // groups). An empty maker restores the stand-in. Returns the previous maker.
  static DriverMaker SetDriverMaker(PoolSlot slot, DriverMaker maker);

 private:
  std::map<unsigned int, PSDriver*> m_pool;
  PSRawDriver* m_rawDriver = nullptr;
  unsigned int m_stageId;
  unsigned int m_computerId;
};

}  // namespace Fdisk
