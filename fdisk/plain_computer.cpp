#include "fdisk/plain_computer.h"

#include <limits>

#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/part_id.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/master.h"

namespace plain_computer_cpp { namespace {

LocalComputerMaker g_localMaker = nullptr;
UefiEnabledCallBack g_uefiEnabled = nullptr;
GetUefiBootVariablesCallBack g_getUefi = nullptr;
SetUefiBootVariablesCallBack g_setUefi = nullptr;

Fdisk::Stage* RealStage() {
  Fdisk::Master* master = Fdisk::Master::Instance();
  if (!master) return nullptr;
  return &master->GetStage(master->GetRealStageId());
}

} }  // namespace plain_computer_cpp

// ---- plain_computer ----

plain_computer::plain_computer() = default;

plain_computer::~plain_computer() {
  CloseCoupleComputer();
  m_lettersToIds.clear();
}

void plain_computer::Construct(unsigned int flags) {
  da_computer::Construct();
  if (GetAgentFlag()) return;
  SetPendingNotifications(GetPendingNotifications() | 0x3);
  unsigned int changes = GeneralRefresh(this, flags);
  (void)DetectHookedVolHandlersLettersAfterGeneralRefresh(this, changes);
}

void plain_computer::Destroy() {
  CloseVolumesAndDisks(this);
  CloseCoupleComputer();
  (void)PlatformCleanup();
  da_computer::Destroy();
}

Fdisk::Computer* plain_computer::GetCoupleComputer() const {
  if (m_coupleId == 0) return nullptr;
  Fdisk::Stage* stage = plain_computer_cpp::RealStage();
  if (!stage) throw Fdisk::Stage::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kNoComputer);
  return &stage->GetComputer(m_coupleId);
}

Common::Error plain_computer::CreatePartition(const void* request, unsigned int size, void** result,
                                              unsigned int& resultSize) {
  Fdisk::Computer* couple = nullptr;
  try {
    couple = GetCoupleComputer();
  } catch (const Fdisk::Error& e) {
    // The engine lost its computer: the request fails with that error.
    if (result) *result = nullptr;
    resultSize = 0;
    return e;
  }
  return Bridge::DirectCreatePartition(couple, request, size, result, resultSize);
}

void plain_computer::CreateEasyVol() {
  auto* easy = new disk_easy_vol;
  easy->SetComputer(this);
  easy->MaxLocus().cylinder = std::numeric_limits<unsigned long long>::max();
  SetEasyVolDisk(easy);
}

Common::Error plain_computer::PlatformCleanup() { return Common::Error(); }

void plain_computer::StartCoupleComputer() {
  if (m_coupleId != 0) return;
  Fdisk::Master::Start();
  Fdisk::Stage* stage = plain_computer_cpp::RealStage();
  m_coupleId = stage ? stage->OpenComputer() : 0;
  if (m_coupleId == 0) Fdisk::Master::Finish();
}

void plain_computer::CloseCoupleComputer() {
  if (m_coupleId == 0) return;
  if (Fdisk::Stage* stage = plain_computer_cpp::RealStage()) stage->CloseComputer(m_coupleId);
  Fdisk::Master::Finish();
  m_coupleId = 0;
}

bool plain_computer::SbPlatformRefresh(unsigned int flags) {
  if (m_platformState == kPlatformStateUnread && RefreshStartupFlagsEx(flags).Failed()) return false;
  if (m_platformState <= kPlatformStateNoDisks) return false;

  stddisk_list& disks = GetDisks();
  for (stddisk* d = disks.GetFirst(); d; d = d->GetNext()) {
    if (!d->IsRemoved()) continue;
    (void)d->Close();
    RefreshNotifyLock lock;
    d->SetRefreshFlags(d->GetRefreshFlags() | kDiskRefreshRemoved);
  }

  unsigned int count = 0;
  if (SbGetDiskCnt(count).Failed() || count == 0) return false;

  disk_easy_vol* easy = GetEasyVolDisk();
  if (easy && disks.Contains(easy)) RemoveDisk(easy);

  bool opened = false;
  const bool byIface = (GetStartupFlags() & kStartupSortByIface) != 0;
  for (unsigned int n = 1; n <= count; ++n) {
    if (GetDiskByQuilletNum(this, n)) continue;
    stddisk* disk = nullptr;
    if (SbOpenDisk(n, disk).Failed()) {
      // A disk handed out with a failure is not used: it must not leak.
      delete disk;
      continue;
    }
    if (!disk) continue;
    if (!byIface) {
      AddDisk(disk);
    } else {
      stddisk* after = nullptr;
      for (stddisk* d = disks.GetLast(); d; d = d->GetPrev()) {
        if (SortIface(d, disk, false)) {
          after = d;
          break;
        }
      }
      if (after) {
        disks.AddAfter(after, disk);
      } else {
        disks.AddFirst(disk);
      }
      disk->SetComputer(this);
    }
    disk->ReleaseResources();
    opened = true;
  }

  if ((flags & kPlatformRefreshEasyVol) && !GetEasyVolDisk()) CreateEasyVol();
  easy = GetEasyVolDisk();
  if (!easy) return opened;
  AddDisk(easy);

  stddisk_list& second = GetSecondDisks();
  while (stddisk* d = second.GetLast()) {
    second.Remove(d);
    delete d;
  }
  Fdisk::Computer* couple = nullptr;
  try {
    couple = GetCoupleComputer();
  } catch (const Fdisk::Error&) {
    // An engine computer that has gone has no disk list to refill.
  }
  if (couple) {
    Bridge::InitDisks(*couple);
    for (stddisk* d = disks.GetFirst(); d; d = d->GetNext())
      if (d->IsPresent()) Bridge::AddDisk(*couple, d);
  }
  return opened;
}

// ---- local_computer ----

local_computer::local_computer() = default;
local_computer::~local_computer() {
  if (GetLocalComputer() == this) SetLocalComputer(nullptr);
}

void local_computer::Construct(unsigned int flags) {
  SetLocalComputer(this);
  StartCoupleComputer();
  plain_computer::Construct(flags);
}

void local_computer::Destroy() {
  if (GetLocalComputer() == this) SetLocalComputer(nullptr);
  plain_computer::Destroy();
}

void local_computer::SetSnapshotStorage(const unsigned short* path, unsigned long long size) {
  m_snapshotPath = path ? std::basic_string<unsigned short>(path) : std::basic_string<unsigned short>();
  m_snapshotSize = size;
}

const unsigned short* local_computer::GetSnapshotStoragePath() const {
  return m_snapshotPath.empty() ? nullptr : m_snapshotPath.c_str();
}

Common::Error local_computer::RefreshStartupFlagsEx(unsigned int flags) {
  if (CallIsUefiEnabledCallBack()) {
    SetStartupFlags(GetStartupFlags() | kStartupUefi);
  } else {
    SetStartupFlags(GetStartupFlags() & ~kStartupUefi);
  }
  return RefreshStartupFlags(flags);
}

Common::Error local_computer::GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) {
  return plain_computer_cpp::g_getUefi ? plain_computer_cpp::g_getUefi(h, entries) : da_computer::GetUefiBootVariables(h, entries);
}

Common::Error local_computer::SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  return plain_computer_cpp::g_setUefi ? plain_computer_cpp::g_setUefi(h, entries) : da_computer::SetUefiBootVariables(h, entries);
}

void local_computer::ReleaseDiskResources() {}
void local_computer::ReleaseVolumeResources() {}

void local_computer::ReleaseResources() {
  ReleaseDiskResources();
  ReleaseVolumeResources();
}

// ---- process-wide ----

bool IsComputerLocal(const da_computer* computer) {
  return dynamic_cast<const local_computer*>(computer) != nullptr;
}

local_computer* local_computer::Create() { return plain_computer_cpp::g_localMaker ? plain_computer_cpp::g_localMaker() : nullptr; }

da_computer* LoadLocalComputer(unsigned int flags) {
  if (!GetLocalComputer()) {
    if (local_computer* computer = local_computer::Create()) computer->Construct(flags);
  }
  return GetLocalComputer();
}

void SetLocalComputerMaker(LocalComputerMaker maker) { plain_computer_cpp::g_localMaker = maker; }
void SetUefiEnabledCallBack(UefiEnabledCallBack f) { plain_computer_cpp::g_uefiEnabled = f; }

void SetUefiBootVariablesCallBacks(GetUefiBootVariablesCallBack get, SetUefiBootVariablesCallBack set) {
  plain_computer_cpp::g_getUefi = get;
  plain_computer_cpp::g_setUefi = set;
}

bool CallIsUefiEnabledCallBack() { return plain_computer_cpp::g_uefiEnabled && plain_computer_cpp::g_uefiEnabled(); }
