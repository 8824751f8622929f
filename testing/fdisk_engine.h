#pragma once

// Header-only helpers for tests of the partition engine: a stand-in for the
// classic disk model's disks as engine disks, and scoped set-ups of the
// master and of the computers a stage makes. Header-only because the engine
// is a layer above this library.

#include <memory>
#include <utility>
#include <vector>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/simple_disk_restricted.h"
#include "testing/fdisk_disks.h"

namespace Testing {

// An engine disk over a sector device, with the properties the classic-disk
// wrapper copies (sector size, geometry, interface and address). Lock and
// Unlock are counted and can be refused.
class FdiskClassicDisk : public Fdisk::Disk {
 public:
  explicit FdiskClassicDisk(Fdisk::SimpleDisk* device, Fdisk::HDInterfaceType type = Fdisk::HDInterfaceAta,
                            unsigned int host = 0, unsigned int bus = 0, unsigned int target = 0)
      : m_window(device, Fdisk::SimpleDiskRestricted::IOMode::Normal) {
    namespace Key = Fdisk::NamedVars::Key;
    auto& p = GetProperties();
    (void)p.Set(Key::SectorSize, device->GetSectorSize());
    const Fdisk::Locus& g = device->GetMaxLocus();
    if (g.sector)
      (void)p.Set(Key::AdvancedLocus, Fdisk::AdvancedLocus(g.sector, g.head, device->GetMaxAbsSector()));
    (void)p.Set(Key::HDInterfaceType, type);
    (void)p.Set(Key::HDInterfaceHost, host);
    (void)p.Set(Key::HDInterfaceBus, bus);
    (void)p.Set(Key::HDInterfaceTarget, target);
  }

  void Accept(Fdisk::DiskVisitor*) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() const override { return const_cast<Fdisk::SimpleDiskRestricted*>(&m_window); }
  [[nodiscard]] Common::Error Lock() override {
    ++locks;
    if (refuseLock) return FdiskInjectedError();
    ++held;
    return Common::Error();
  }
  [[nodiscard]] Common::Error Unlock() override {
    ++unlocks;
    if (refuseUnlock) return FdiskInjectedError();
    --held;
    return Common::Error();
  }
  // Counted, and logged by disk id when a log is given.
  [[nodiscard]] Common::Error Invalidate() override {
    ++invalidations;
    if (invalidationLog) invalidationLog->push_back(GetID());
    if (refuseInvalidate) return FdiskInjectedError();
    return Common::Error();
  }

  int locks = 0;
  int unlocks = 0;
  int held = 0;
  int invalidations = 0;
  bool refuseLock = false;
  bool refuseUnlock = false;
  bool refuseInvalidate = false;
  std::vector<unsigned int>* invalidationLog = nullptr;

 private:
  Fdisk::SimpleDiskRestricted m_window;
};

// Starts the master for a test and finishes it again.
class FdiskScopedMaster {
 public:
  FdiskScopedMaster() : m_realStageId(Fdisk::Master::Start()) {}
  ~FdiskScopedMaster() { Fdisk::Master::Finish(); }
  FdiskScopedMaster(const FdiskScopedMaster&) = delete;
  FdiskScopedMaster& operator=(const FdiskScopedMaster&) = delete;

  unsigned int RealStageId() const { return m_realStageId; }
  Fdisk::Stage& RealStage() const { return Fdisk::Master::Instance()->GetStage(m_realStageId); }

 private:
  unsigned int m_realStageId;
};

// Lets a stage's OpenComputer make the computer a test wants.
class FdiskScopedComputerMaker {
 public:
  explicit FdiskScopedComputerMaker(Fdisk::Stage::ComputerMaker maker)
      : m_previous(Fdisk::Stage::SetComputerMaker(std::move(maker))) {}
  ~FdiskScopedComputerMaker() { Fdisk::Stage::SetComputerMaker(std::move(m_previous)); }
  FdiskScopedComputerMaker(const FdiskScopedComputerMaker&) = delete;
  FdiskScopedComputerMaker& operator=(const FdiskScopedComputerMaker&) = delete;

 private:
  Fdisk::Stage::ComputerMaker m_previous;
};

// Opens a plain engine computer in the real stage and adds the given devices
// as engine disks; answers the computer.
inline Fdisk::Computer& FdiskOpenComputer(const FdiskScopedMaster& master, unsigned int& computerId) {
  computerId = master.RealStage().OpenComputer();
  return master.RealStage().GetComputer(computerId);
}

}  // namespace Testing
