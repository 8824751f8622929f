#pragma once

// Stand-ins for the scheme drivers that live in their own libraries: what the
// factory makes for a pool slot until the real driver installs its maker. A
// full refresh therefore always stacks four layers.

#include <map>
#include <list>
#include <utility>
#include <vector>
#include <memory>

#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

// Claims nothing: its layer is the layer below. It keeps no location, so the
// factory never reclaims it.
class PassThroughDriver : public PSDriver {
 public:
  explicit PassThroughDriver(PS::Type kind) : m_kind(kind) {}

  PS::Type GetKind() const { return m_kind; }
  std::unique_ptr<PSDriver> Clone() const override;
  void Accept(PSDriverVisitor*) override {}
  using PSDriver::ProcessDisks;
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) override;
  const PortionMap& GetLayer() const override { return m_layer; }
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Commit() override;

 private:
  PS::Type m_kind;
  PortionMap m_layer;
};

// The dynamic-disk driver as the engine core knows it: what the visitors
// and the disk-group seeker see of it. As the stand-in made until the
// dynamic-disk library installs its driver (`Fdisk::PSLdmDriver`,
// fdisk/ver2c/ldm/ps_ldm_driver.h, which derives from it), it finds no
// dynamic-disk database, so its layer is the layer below, it has no disk
// groups, and the factory reclaims it after a refresh.
class PSLdmDriverBase : public PSDriver {
 public:
  // Disk groups in the driver's group order: engine disk ids of each group.
  using DgDisks = std::map<unsigned int, std::list<unsigned int>>;

  class LdmDriverLocation : public PSDriver::Location {
   public:
    explicit LdmDriverLocation(PortionMap layer) : m_layer(std::move(layer)) {}
    PortionMap GetLayer() override { return m_layer; }
    std::map<unsigned long long, unsigned long long> GetSectorNumPool() override { return {}; }

   private:
    PortionMap m_layer;
  };

  PSLdmDriverBase() = default;

  std::unique_ptr<PSDriver> Clone() const override;
  void Accept(PSDriverVisitor* visitor) override { visitor->ProcessLdm(this); }
  [[nodiscard]] Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& portions) override;
  [[nodiscard]] Common::Error ProcessDisks(const PortionMap& rawLayer, const PortionMap& below) override;
  [[nodiscard]] Common::Error Refresh(const PortionMap& rawLayer, const PortionMap& below) override;
  [[nodiscard]] Common::Error SiftRefresh(const PortionMap& rawLayer) override;
  const PortionMap& GetLayer() const override { return m_layer; }
  // A new record at every call; it describes no portion.
  PSDriver::Location* GetLocation() const override;
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Commit() override;

  virtual DgDisks GetDgDisks() const { return DgDisks(); }
  // The sectors of a dynamic disk's own structures (private header and
  // database) that a backup of the disk keeps; none for other disks.
  virtual std::list<unsigned long long> GetDiskSectors(unsigned int) const { return {}; }
  // The extents (first, count) on that disk of the volumes no backup can
  // read as volumes (a member missing where nothing stands in for it):
  // their sectors are stored with the disk, or nothing would keep them.
  virtual std::vector<std::pair<unsigned long long, unsigned long long>> GetUnreadVolumeExtents(unsigned int) const {
    return {};
  }

 protected:
  PortionMap m_layer;

 private:
  mutable std::unique_ptr<LdmDriverLocation> m_location;
};

}  // namespace Fdisk
