#pragma once

// A scripted dynamic-disk driver standing in for the dynamic-disk subsystem's:
// its layer is the layer below plus canned dynamic volumes and disk-group
// free space; it records every request it gets and answers them with chosen
// results (such as 0x100C0E, "effective after a reboot", for Deploy).
// Header-only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/stand_in_drivers.h"

namespace Testing {

struct LdmScript {
  struct Volume {
    Fdisk::LdmLocation::LocationList pieces;
    Fdisk::LdmVolType type = Fdisk::LdmVolTypeSimple;
    Fdisk::LdmVolState state = Fdisk::LdmVolStateHealthy;
    unsigned long long size = 0;
    Fdisk::Guid volumeGuid;
    Fdisk::Guid groupGuid;
  };
  struct Call {
    // "Deploy", "CreatePortion", "DeletePortion", "ChangePortion", "Commit",
    // "Remove" (the disk form) or "RemovePortions".
    std::string what;
    Fdisk::NamedVars::VarContainer request;
    std::vector<unsigned int> portionIds;  // Deploy, Remove: the portions handed over
    std::vector<unsigned int> diskIds;     // Deploy, Remove: the engine disks handed over
  };

  std::vector<Volume> volumes;
  std::vector<Call> calls;
  // The disk groups the driver reports (group order: engine disk ids).
  Fdisk::PSLdmDriverBase::DgDisks groups;
  Common::Error deployResult;
  Common::Error createResult;
  Common::Error deleteResult;
  // A successful disk-form removal drops the volumes with a piece on those
  // disks, so later refreshes no longer find them.
  Common::Error removeResult;
  Common::Error removePortionsResult = Common::Error(COMMON_LOCATION, 0x100401);
  unsigned long long nextStart = 2048;
};

class ScriptedLdmDriver : public Fdisk::PSLdmDriverBase {
 public:
  explicit ScriptedLdmDriver(std::shared_ptr<LdmScript> script) : m_script(std::move(script)) {}

  using Fdisk::PSLdmDriverBase::Deploy;

  std::unique_ptr<Fdisk::PSDriver> Clone() const override {
    auto copy = std::make_unique<ScriptedLdmDriver>(m_script);
    copy->m_layer = m_layer;
    return copy;
  }
  [[nodiscard]] Common::Error ProcessDisks(const Fdisk::DiskMap&, const Fdisk::PortionMap&) override { return {}; }
  [[nodiscard]] Common::Error ProcessDisks(const Fdisk::PortionMap&, const Fdisk::PortionMap& below) override {
    Build(below);
    return {};
  }
  [[nodiscard]] Common::Error Refresh(const Fdisk::PortionMap&, const Fdisk::PortionMap& below) override {
    Build(below);
    return {};
  }
  Fdisk::PSDriver::Location* GetLocation() const override {
    m_location = std::make_unique<LdmDriverLocation>(m_layer);
    return m_location.get();
  }
  [[nodiscard]] Common::Error Deploy(Fdisk::PSDriverFactory&, const Fdisk::DiskMap& disks, const Fdisk::PortionMap& portions,
                                     const Fdisk::NamedVars::VarContainer& request) override {
    LdmScript::Call call{"Deploy", request, {}, {}};
    for (const auto& [id, portion] : portions) call.portionIds.push_back(id);
    for (const auto& [id, disk] : disks) call.diskIds.push_back(id);
    m_script->calls.push_back(std::move(call));
    return m_script->deployResult;
  }
  // A successful creation adds a healthy volume whose pieces are the
  // request's, placed one after another from `nextStart`; it is added to
  // the script's volumes as well.
  [[nodiscard]] Common::Error CreatePortion(const Fdisk::NamedVars::VarContainer& request,
                                            unsigned int& portionId) override {
    m_script->calls.push_back({"CreatePortion", request, {}, {}});
    portionId = 0;
    if (m_script->createResult.Failed()) return m_script->createResult;
    Fdisk::LdmLocation::LocationList pieces;
    unsigned int key = 1;
    unsigned long long offset = 0;
    for (const Fdisk::LdmOpRequest& r : Fdisk::NamedVars::GetVerified(request, Fdisk::NamedVars::Key::OpRequest)) {
      pieces.emplace(key, Fdisk::LDMSubdiskLocation(r.diskId, m_script->nextStart, r.size, offset, r.plexIndex,
                                                    key - 1, 1, 1));
      m_script->nextStart += r.size;
      offset += r.size;
      ++key;
    }
    // The new volume stays in the script, so later refreshes find it again.
    LdmScript::Volume made;
    made.pieces = pieces;
    made.type = Fdisk::NamedVars::GetOptional(request, Fdisk::NamedVars::Key::VolumeType, Fdisk::LdmVolTypeSimple);
    made.size = Fdisk::NamedVars::GetOptional(request, Fdisk::NamedVars::Key::VolumeSize, 0ULL);
    portionId = Fdisk::GenerateLuid();
    reinterpret_cast<unsigned char*>(&made.volumeGuid)[0] = 0xC0;
    reinterpret_cast<unsigned int*>(&made.volumeGuid)[1] = portionId;
    m_script->volumes.push_back(made);
    auto location = std::make_unique<Fdisk::LdmLocation>(pieces, nullptr, false, false);
    location->SetVolumeType(made.type);
    location->SetVolumeState(Fdisk::LdmVolStateHealthy);
    location->SetVolumeSize(made.size);
    location->SetVolumeGuid(made.volumeGuid);
    m_layer.emplace(portionId, Fdisk::PSPortion(GetID(), std::move(location), false,
                                                Fdisk::SimpleDiskRestricted::IOMode::Normal));
    return {};
  }
  [[nodiscard]] Common::Error DeletePortion(const Fdisk::NamedVars::VarContainer& request) override {
    m_script->calls.push_back({"DeletePortion", request, {}, {}});
    return m_script->deleteResult;
  }
  [[nodiscard]] Common::Error ChangePortion(const Fdisk::NamedVars::VarContainer& request) override {
    m_script->calls.push_back({"ChangePortion", request, {}, {}});
    return {};
  }
  [[nodiscard]] Common::Error Remove(Fdisk::PSDriverFactory&, const Fdisk::DiskMap& disks,
                                     const Fdisk::PortionMap& portions,
                                     const Fdisk::NamedVars::VarContainer& request) override {
    LdmScript::Call call{"Remove", request, {}, {}};
    for (const auto& [id, portion] : portions) call.portionIds.push_back(id);
    for (const auto& [id, disk] : disks) call.diskIds.push_back(id);
    m_script->calls.push_back(std::move(call));
    if (m_script->removeResult.Failed()) return m_script->removeResult;
    auto& volumes = m_script->volumes;
    for (auto v = volumes.begin(); v != volumes.end();) {
      bool onDisk = false;
      for (const auto& [key, piece] : v->pieces) onDisk = onDisk || disks.count(piece.GetDiskId()) != 0;
      v = onDisk ? volumes.erase(v) : v + 1;
    }
    return {};
  }
  [[nodiscard]] Common::Error Remove(Fdisk::PSDriverFactory&, const Fdisk::PortionMap&,
                                     const Fdisk::PortionMap& portions,
                                     const Fdisk::NamedVars::VarContainer& request) override {
    LdmScript::Call call{"RemovePortions", request, {}, {}};
    for (const auto& [id, portion] : portions) call.portionIds.push_back(id);
    m_script->calls.push_back(std::move(call));
    return m_script->removePortionsResult;
  }
  DgDisks GetDgDisks() const override { return m_script->groups; }
  [[nodiscard]] Common::Error Commit() override {
    m_script->calls.push_back({"Commit", {}, {}, {}});
    return {};
  }

  // Installs scripted drivers into the factory's dynamic-disk slot for the
  // object's lifetime.
  class Installer {
   public:
    explicit Installer(std::shared_ptr<LdmScript> script)
        : m_previous(Fdisk::PSDriverFactory::SetDriverMaker(Fdisk::PSDriverFactory::SlotLdm, [script] {
            return std::unique_ptr<Fdisk::PSDriver>(std::make_unique<ScriptedLdmDriver>(script));
          })) {}
    ~Installer() { Fdisk::PSDriverFactory::SetDriverMaker(Fdisk::PSDriverFactory::SlotLdm, m_previous); }

   private:
    Fdisk::PSDriverFactory::DriverMaker m_previous;
  };

 private:
  void Build(const Fdisk::PortionMap& below) {
    m_layer = below;
    for (const LdmScript::Volume& v : m_script->volumes) {
      auto location = std::make_unique<Fdisk::LdmLocation>(v.pieces, nullptr, false, false);
      location->SetVolumeType(v.type);
      location->SetVolumeState(v.state);
      location->SetVolumeSize(v.size);
      location->SetVolumeGuid(v.volumeGuid);
      location->SetGroupGuid(v.groupGuid);
      m_layer.emplace(Fdisk::GenerateLuid(),
                      Fdisk::PSPortion(GetID(), std::move(location), false,
                                       Fdisk::SimpleDiskRestricted::IOMode::Normal));
    }
  }

  std::shared_ptr<LdmScript> m_script;
  mutable std::unique_ptr<LdmDriverLocation> m_location;
};

}  // namespace Testing
