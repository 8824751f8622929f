#pragma once

// The bottom layer of every computer: one whole-disk portion per disk, owned
// by no scheme. It changes nothing on the disks.

#include "fdisk/ver2c/ps_driver.h"

namespace Fdisk {

class PSRawDriver : public PSDriver {
 public:
  PSRawDriver() = default;

  void Accept(PSDriverVisitor* visitor) override { visitor->ProcessRaw(this); }
  using PSDriver::ProcessDisks;
  // One raw portion per disk, in ascending disk id; a disk whose first
  // sector cannot be read is left out.
  [[nodiscard]] Common::Error ProcessDisks(const DiskMap& disks, const PortionMap& portions) override;
  const PortionMap& GetLayer() const override { return m_layer; }
  [[nodiscard]] Common::Error CreatePortion(const NamedVars::VarContainer& request,
                                            unsigned int& portionId) override;
  [[nodiscard]] Common::Error DeletePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ChangePortion(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Commit() override;

 private:
  PortionMap m_layer;
};

}  // namespace Fdisk
