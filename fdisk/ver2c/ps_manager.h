#pragma once

// Stacks a computer's layers (raw at the bottom, then one per scheme driver;
// the top one is the head layer), answers look-ups over them, and routes
// create, change and delete requests to the driver that owns the portion,
// committing that driver at once.

#include <list>
#include <map>
#include <optional>

#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

class PSManager {
 public:
  struct Mode {
    enum Type : int {
      Full = 0,     // rebuild everything from the disks
      Keep = 1,     // leave everything as it is
      Resift = 2,   // rebuild the layers from the drivers' in-memory state
    };
  };
  using LayersPool = std::map<unsigned int, PortionMap>;

  PSManager(unsigned int stageId, unsigned int computerId);
  virtual ~PSManager() = default;
  PSManager(const PSManager&) = delete;
  PSManager& operator=(const PSManager&) = delete;

  // Any other mode throws 0x100404 before anything changes.
  void Refresh(int mode);
  void Clear();

  // The copy in the lowest layer (by driver id) that holds the portion.
  const PSPortion& FindPortion(unsigned int portionId) const;
  const PortionMap& GetLayer(unsigned int driverId) const;
  const PortionMap& GetRawLayer() const;
  const PortionMap& GetHeadLayer() const;
  const LayersPool& GetLayersPool() const { return m_layers; }
  std::list<unsigned int> GetDriversOrder() const { return m_driversOrder; }
  void SiftDriversOrder();

  // Errors of the driver (or its commit) are returned wrapped as the cause of
  // an "operation failed" record; failures to find the request's portion or
  // its driver are thrown.
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request, unsigned int& portionId);
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request);
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request);

 private:
  LayersPool::iterator StoreLayer(unsigned int driverId, const PortionMap& layer);
  void FullRefresh();
  void ResiftRefresh();

  unsigned int m_stageId;
  unsigned int m_computerId;
  LayersPool m_layers;
  std::list<unsigned int> m_driversOrder;
  std::optional<unsigned int> m_rawPosition;   // key of the raw layer
  std::optional<unsigned int> m_headPosition;  // key of the head layer
};

}  // namespace Fdisk
