// The dynamic-disk driver's changes through the partition engine: volumes
// created, changed and deleted, and dynamic disks made basic again. Each
// change is made in the group's memory and written to the disks by the
// operation itself; when a step or the write fails, the memory is put back
// as it was before the call, so the next write carries no half change.

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/utility.h"

namespace Fdisk {

namespace portion_ops_cpp { namespace {

namespace Key = NamedVars::Key;

// The key the engine's change operation puts the changed portion's id
// under.
const NamedVars::TagT<unsigned int> kChangedPortion{"portion"};

[[noreturn]] void Throw(unsigned long long location, unsigned int code) { throw Ldm::Error::Make(location, code); }

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) throw Ldm::Error(error);
}

} }  // namespace portion_ops_cpp

class PSLdmDriver::Undo {
 public:
  explicit Undo(PSLdmDriver& driver) : m_driver(driver), m_copy(driver.m_computer->InternalClone()) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (!m_copy) return;
    // A write that failed on some member may have left its commit ids on
    // the others: the copy goes on after them, so that the next write is
    // newer than anything the failed one left.
    for (LdmDgAccess* g = m_copy->groups; g != nullptr; g = g->next)
      for (const LdmDgAccess* live = m_driver.m_computer->groups; live != nullptr; live = live->next)
        if (live->GetGroupGuid() == g->GetGroupGuid()) g->commitCounter = std::max(g->commitCounter, live->commitCounter);
    try {
      m_driver.AdoptComputer(std::move(m_copy));
    } catch (const Common::Error&) {
      // The layer follows at the engine's next refresh.
    }
  }
  void Keep() { m_copy.reset(); }

 private:
  PSLdmDriver& m_driver;
  std::unique_ptr<LdmComputer> m_copy;
};

PSLdmDriver::VolumeTarget PSLdmDriver::FindVolumePortion(unsigned int portionId) const {
  auto it = m_layer.find(portionId);
  if (it == m_layer.end() || it->second.IsEmpty()) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPortion);
  VolumeTarget target;
  target.location = dynamic_cast<LdmLocation*>(it->second.GetLocation());
  if (target.location == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoDriver);
  target.group = m_computer->FindGroupByGuidEx(target.location->GetGroupGuid());
  if (target.group != nullptr) target.volume = target.group->FindVolumeByGuidEx(target.location->GetVolumeGuid());
  if (target.group == nullptr || target.volume == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInternalError);
  return target;
}

std::vector<LdmRequestSpace> PSLdmDriver::GrowthSpaces(const NamedVars::VarContainer& request) const {
  const std::deque<LdmOpRequest> requests = NamedVars::GetVerified(request, portion_ops_cpp::Key::OpRequest);
  if (requests.empty()) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter);
  std::vector<LdmRequestSpace> spaces(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const LdmDisk* disk = m_computer->FindDiskByLuid(requests[i].diskId);
    if (disk == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoDisk);
    if (disk->state != LdmDiskDynamic) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInvalidDiskType);
    spaces[i].diskRid = disk->rid;
    spaces[i].size = requests[i].size;
    spaces[i].plexIndex = requests[i].plexIndex;
  }
  return spaces;
}

Common::Error PSLdmDriver::CreatePortion(const NamedVars::VarContainer& request, unsigned int& portionId) {
  portionId = 0;
  const bool real = NamedVars::GetOptional(request, portion_ops_cpp::Key::RealOperation, false);
  const bool primary = NamedVars::GetOptional(request, portion_ops_cpp::Key::PrimaryFlag, true);
  const bool active = NamedVars::GetOptional(request, portion_ops_cpp::Key::ActiveBootStatus, false);
  LdmLogFast("CREATE VOLUME");
  LdmVolType type = NamedVars::GetVerified(request, portion_ops_cpp::Key::VolumeType);
  const unsigned long long size = NamedVars::GetVerified(request, portion_ops_cpp::Key::VolumeSize);
  const unsigned int mirrors = NamedVars::GetOptional(request, portion_ops_cpp::Key::NumberOfMirrors, 1u);
  const unsigned int stripe = NamedVars::GetOptional(request, portion_ops_cpp::Key::StripeSize, 128u);
  const unsigned int partitionType = NamedVars::GetOptional(request, portion_ops_cpp::Key::Type, 7u);
  const std::deque<LdmOpRequest> requests =
      NamedVars::GetOptional(request, portion_ops_cpp::Key::OpRequest, std::deque<LdmOpRequest>());
  const bool retaining = NamedVars::GetOptional(request, portion_ops_cpp::Key::RetainingVolume, false);
  (void)NamedVars::GetOptional(request, portion_ops_cpp::Key::ForceRawMode, false);
  bool automatic = NamedVars::GetOptional(request, portion_ops_cpp::Key::AutomaticLayout, false);
  const unsigned int strategy = NamedVars::GetOptional(request, portion_ops_cpp::Key::AutoStrategy, 4u);
  (void)NamedVars::GetOptional(request, portion_ops_cpp::Key::AutomaticAlign, true);
  PSDriverFactory* factory = NamedVars::GetOptional(request, portion_ops_cpp::Key::PSDriverFactory, nullptr);

  LdmDgAccess* group = nullptr;
  std::vector<LdmRequestSpace> spaces(requests.size());
  if (requests.empty()) {
    group = m_computer->GetRootDg();
    if (group == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmNoGroupsFound);
    if (type == LdmVolTypeUnknown) type = LdmVolTypeSimple;
    automatic = true;
  } else {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      LdmDisk* disk = m_computer->FindDiskByLuid(requests[i].diskId);
      if (disk == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoDisk);
      if (disk->state != LdmDiskDynamic && disk->state != LdmDiskStalled)
        portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInvalidDiskType);
      if (i == 0) group = disk->group;
      if (disk->group != group || group == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmMultipleGroups);
      spaces[i].diskRid = disk->rid;
      spaces[i].size = requests[i].size;
      spaces[i].plexIndex = requests[i].plexIndex;
      spaces[i].windowStart = requests[i].start;
      spaces[i].windowLength = requests[i].reserved;
    }
  }
  if (automatic) {
    LdmRequestSpace* computed = nullptr;
    unsigned int count = 0;
    portion_ops_cpp::ThrowIfFailed(group->AutoSizeCreateVolume(type, size, mirrors, stripe, spaces.data(),
                                              static_cast<unsigned int>(spaces.size()), strategy, &computed, &count));
    spaces.assign(computed, computed + count);
    delete[] computed;
    // A span that fits on one disk is laid out without an empty member;
    // over one disk it is a simple volume.
    if (type == LdmVolTypeSpanned && spaces.size() == 1) type = LdmVolTypeSimple;
  }

  // The group is found again by its GUID after a put-back; the pointers
  // above do not outlive a failure.
  Undo undo(*this);
  unsigned int luid = 0;
  Common::Error made = group->CreateVolume(type, size, mirrors, stripe, spaces.data(),
                                           static_cast<unsigned int>(spaces.size()), partitionType, &luid, 0, factory,
                                           primary, active, retaining);
  if (made.Failed()) throw Fdisk::Error(made);
  if (real) m_noRestart = false;
  RecalculateLayer();
  const std::string hint = NamedVars::GetOptional(request, portion_ops_cpp::Key::DriveHint, std::string(" "));
  if (!hint.empty()) {
    LdmLogFast("SET DRIVE HINT");
    LdmRecord* record = group->FindVolumeByLuid(luid);
    if (record == nullptr) {
      LdmLogFast("CreatePortion(): Failed to find volume record for set drive hint");
      portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInternalError);
    }
    group->SetDriveHint(record, hint.c_str());
  }
  if (real) {
    if (Common::Error written = group->Commit(); written.Failed()) return written;
  }
  undo.Keep();
  portionId = luid;
  return Common::Error();
}

Common::Error PSLdmDriver::ChangePortion(const NamedVars::VarContainer& request) {
  m_noRestart = false;
  const bool windowsLdm = NamedVars::GetOptional(request, portion_ops_cpp::Key::WindowsLdm, false);
  const bool real = NamedVars::GetOptional(request, portion_ops_cpp::Key::RealOperation, false);
  if (request.Find(portion_ops_cpp::kChangedPortion.Text()) == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoVariable);
  const VolumeTarget target = FindVolumePortion(NamedVars::GetVerified(request, portion_ops_cpp::kChangedPortion));
  LdmDgAccess* group = target.group;
  LdmRecord* volume = target.volume;
  const bool removeMirror = NamedVars::GetOptional(request, portion_ops_cpp::Key::RemoveMirror, false);
  const bool addMirror = NamedVars::GetOptional(request, portion_ops_cpp::Key::AddMirror, false);
  const bool replaceColumn = NamedVars::GetOptional(request, portion_ops_cpp::Key::ReplaceColumn, false);
  const bool reactivate = NamedVars::GetOptional(request, portion_ops_cpp::Key::ReactivateVolume, false);
  if (addMirror && (removeMirror || replaceColumn)) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter);

  Undo undo(*this);
  if (reactivate) {
    if (Common::Error failed = group->ReactivateVolume(volume); failed.Failed()) return failed;
  } else if (removeMirror) {
    LdmLogFast("REMOVE MIRROR");
    LdmRecord* plex = group->GetPlexByPlexIdx(volume, NamedVars::GetVerified(request, portion_ops_cpp::Key::PlexIndex));
    if (plex == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoPlex);
    portion_ops_cpp::ThrowIfFailed(group->RemoveMirror(volume, plex, 0));
  } else if (replaceColumn) {
    LdmLogFast("REPLACE RAID5 COLUMN");
    const unsigned int column = NamedVars::GetVerified(request, portion_ops_cpp::Key::StripeIndex);
    const std::vector<LdmRequestSpace> spaces = GrowthSpaces(request);
    portion_ops_cpp::ThrowIfFailed(group->ReplaceRAID5Column(volume, column, spaces.front().diskRid, 0));
  } else if (addMirror) {
    LdmLogFast("ADD MIRROR");
    std::vector<LdmRequestSpace> spaces = GrowthSpaces(request);
    portion_ops_cpp::ThrowIfFailed(group->AddMirror(volume, spaces.data(), static_cast<unsigned int>(spaces.size()), 0));
  } else {
    const std::string hint = NamedVars::GetOptional(request, portion_ops_cpp::Key::DriveHint, std::string());
    if (!hint.empty()) {
      LdmLogFast("SET DRIVE HINT");
      group->SetDriveHint(volume, hint.c_str());
    }
    const unsigned long long size = NamedVars::GetOptional(request, portion_ops_cpp::Key::VolumeSize, 0ull);
    if (size == 0) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmInvalidParameter);
    const unsigned long long current = group->GetVolumeSize(volume);
    if (size < current) {
      LdmLogFast("SHRINK VOLUME");
      portion_ops_cpp::ThrowIfFailed(group->ShrinkVolume(volume, size, 0));
    } else if (size > current) {
      LdmLogFast("VOLUME GROW");
      std::vector<LdmRequestSpace> spaces = GrowthSpaces(request);
      const bool typeChange = NamedVars::GetVerified(request, portion_ops_cpp::Key::ModifyVolumeType);
      portion_ops_cpp::ThrowIfFailed(group->GrowVolume(volume, size, spaces.data(), static_cast<unsigned int>(spaces.size()),
                                      typeChange ? 1 : 0, windowsLdm && !real ? 1u : 0u));
    } else if (hint.empty() || !real || windowsLdm) {
      // Nothing to write: the size stands and no hint was given.
      undo.Keep();
      return Common::Error();
    }
  }
  RecalculateLayer();
  if (!windowsLdm && real) portion_ops_cpp::ThrowIfFailed(group->Commit());
  undo.Keep();
  return Common::Error();
}

Common::Error PSLdmDriver::DeletePortion(const NamedVars::VarContainer& request) {
  LdmLogFast("DELETE VOLUME");
  if (request.Find(portion_ops_cpp::Key::PortionID.Text()) == nullptr) portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kNoVariable);
  const VolumeTarget target = FindVolumePortion(NamedVars::GetVerified(request, portion_ops_cpp::Key::PortionID));
  WayParameters parameters(target.group);
  parameters.SetOpPossibleViaWin(!target.location->GetIsSystem());
  parameters.SetVolumeRecord(target.volume);
  const LdmWay way = SelectLdmOperationWay(parameters);
  switch (way) {
    case LdmWayRestricted: portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmWayRestricted);
    case LdmWayUnavailable: portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmWayUnavailable);
    case LdmWayRawPending: portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmWayRawPending);
    case LdmWayOwnInMemory:
    case LdmWayOwn: {
      Undo undo(*this);
      target.group->DeleteVolume(target.volume, 0);
      if (way == LdmWayOwn) portion_ops_cpp::ThrowIfFailed(target.group->Commit());
      undo.Keep();
      break;
    }
    case LdmWayWindowsLdm:
    case LdmWayVds:
    case LdmWayWindowsDm: throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kLdmWayUnavailable);
    default: portion_ops_cpp::Throw(COMMON_LOCATION, ErrorCode::kLdmWayRestricted);
  }
  RecalculateLayer();
  return Common::Error();
}

DiskMap PSLdmDriver::DisksOfRawLayer(const PortionMap& rawLayer, bool trace) const {
  const unsigned int computerId = RequiredProperty(portion_ops_cpp::Key::ComputerID);
  const unsigned int stageId = RequiredProperty(portion_ops_cpp::Key::StageID);
  DiskMap disks;
  for (const auto& [id, portion] : rawLayer) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isRaw) continue;
    if (trace) LdmLogFast("ProcessDisks: One more disk to check");
    const unsigned int diskId = kind.raw->GetDiskId();
    disks[diskId] = Utility::GetDisk(stageId, computerId, diskId);
  }
  return disks;
}

Common::Error PSLdmDriver::Deploy(PSDriverFactory& factory, const PortionMap& rawLayer, const PortionMap& portions,
                                  const NamedVars::VarContainer& request) {
  return Deploy(factory, DisksOfRawLayer(rawLayer, false), portions, request);
}

Common::Error PSLdmDriver::Deploy(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                  const NamedVars::VarContainer&) {
  try {
    bool emulated = false;
    for (const auto& [id, disk] : disks)
      if (disk != nullptr && NamedVars::GetOptional(disk->GetProperties(), portion_ops_cpp::Key::Emulated, false)) emulated = true;
    LdmWay way = LdmWayOwn;
    if (!emulated) {
      way = GlobalInitWindowsVds();
      if (way != LdmWayVds && way != LdmWayWindowsDm) way = GlobalInitWindowsLdm();
    }
    bool noGroups = m_computer->IfNoneGroupsExist();
    LdmDgAccess* target = m_computer->groups;
    auto diskOf = [](const PSPortion& portion) { return DiskIdExtractor().Extract(portion); };
    for (const auto& [id, portion] : portions) {
      const LdmDisk* disk = m_computer->FindDiskByLuid(diskOf(portion));
      if (disk == nullptr) return MakeError(COMMON_LOCATION, ErrorCode::kLdmNoDiskByRid);
      if (disk->state != LdmDiskBasic) return MakeError(COMMON_LOCATION, ErrorCode::kLdmInvalidDiskType);
    }
    PortionMap remaining = portions;
    for (const auto& [id, portion] : portions) {
      const unsigned int diskId = diskOf(portion);
      bool any = false, allEmpty = true;
      for (const auto& [key, other] : remaining)
        if (diskOf(other) == diskId) {
          any = true;
          allEmpty = allEmpty && other.IsEmpty();
        }
      // Each disk once: at its first partition, or at its first free space
      // when it has nothing else.
      if (!any || (portion.IsEmpty() && !allEmpty)) continue;
      std::erase_if(remaining, [&](const auto& entry) { return diskOf(entry.second) == diskId; });
      switch (way) {
        case LdmWayOwn: {
          LdmDisk* disk = m_computer->FindDiskByLuid(diskId);
          if (noGroups) {
            if (Common::Error e = m_computer->CreateNewRawDgFromScratch(disk, &target); e.Failed()) return e;
          }
          if (Common::Error e = target->ConvertDiskToDynamic(disk, true, nullptr, true, factory); e.Failed()) return e;
          if (noGroups) {
            target = m_computer->groups;
          } else if (Common::Error e = target->Commit(); e.Failed()) {
            return e;
          }
          noGroups = false;
          break;
        }
        case LdmWayWindowsLdm:
        case LdmWayVds:
        case LdmWayWindowsDm: return MakeError(COMMON_LOCATION, ErrorCode::kLdmWayUnavailable);
        default: return MakeError(COMMON_LOCATION, ErrorCode::kLdmWayRestricted);
      }
    }
    return Common::Error();
  } catch (const Common::Error& error) {
    return error;
  }
}

Common::Error PSLdmDriver::Remove(PSDriverFactory& factory, const PortionMap& rawLayer, const PortionMap& portions,
                                  const NamedVars::VarContainer& request) {
  return Remove(factory, DisksOfRawLayer(rawLayer, true), portions, request);
}

Common::Error PSLdmDriver::Remove(PSDriverFactory& factory, const DiskMap& disks, const PortionMap& portions,
                                  const NamedVars::VarContainer& request) {
  m_noRestart = false;
  (void)NamedVars::GetOptional(request, portion_ops_cpp::Key::WindowsLdm, false);
  (void)NamedVars::GetOptional(request, portion_ops_cpp::Key::InitWindowsLdm, false);
  const bool real = NamedVars::GetOptional(request, portion_ops_cpp::Key::RealOperation, false);
  const bool cleanup = NamedVars::GetOptional(request, portion_ops_cpp::Key::RemoveCleanup, false);
  std::set<unsigned int> ids;
  for (const auto& [id, portion] : portions) {
    LdmLowerLayerVisitor kind(portion);
    if (!kind.isLdm) continue;
    for (const auto& [key, piece] : kind.ldm->GetLocationList()) ids.insert(piece.GetDiskId());
  }
  LdmLogFast(cleanup ? "REMOVE CLEANUP" : "CONVERT DYNAMIC DISK TO BASIC");
  // No put-back here: each disk's conversion is written as it is made, and
  // disks converted before a failure stay converted.
  for (unsigned int id : ids) {
    for (const auto& [key, engine] : disks) {
      if (engine == nullptr || engine->GetID() != id) continue;
      LdmDisk* disk = m_computer->FindDiskByLuid(id);
      if (disk == nullptr || disk->group == nullptr) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoDisk);
      LdmDgAccess* group = disk->group;
      auto check = [](const Common::Error& e) {
        if (e.Failed()) throw Fdisk::Error(e);
      };
      if (!cleanup) {
        check(group->ConvertDiskToBasic(disk, true, factory));
        continue;
      }
      // Each step's failure ends the clean-up before anything after it is
      // written: a disk half taken out of its group must not be committed.
      check(group->RemoveAllVolumesFromDisk(disk));
      check(group->RemoveFromDiskDisk(disk->rid));
      if (real) check(group->RemoveFromDiskCommit());
      check(group->RemoveFromDiskToBasic(disk));
    }
  }
  RecalculateLayer();
  return Common::Error();
}

}  // namespace Fdisk
