#include "fdisk/ver2c/old/ldm_holder.h"

#include "common/text_table.h"
#include "fdisk/computer.h"
#include "fdisk/holder_sort.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_driver.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/vol_handler.h"

namespace Fdisk {
namespace Old {
namespace ldm_holder_cpp { namespace {

const FdiskGuid* GuidOf(const ExtraPartitionParameters& params) {
  return reinterpret_cast<const FdiskGuid*>(params.PartitionGuid);
}

} }  // namespace ldm_holder_cpp

LdmHolder::LdmHolder(stddisk* disk, unsigned int count, vol_location* locations, unsigned long long size,
                     unsigned int id, const ExtraPartitionParameters& params)
    : holder(disk, 0, size, 0, nullptr), holder_easy_vol(disk, count, locations, size, ldm_holder_cpp::GuidOf(params), id) {
  CopyExtraPartitionParameters(m_params, params);
  for (unsigned int i = 0; i < 3; ++i) SetNumber(static_cast<number_order>(i), m_params.Numbers[i]);
}

LdmHolder::LdmHolder(const LdmHolder& source) : holder(&source), holder_easy_vol(source) {
  CopyExtraPartitionParameters(m_params, source.m_params);
  SetRestoredId(source.GetRestoredId());
  SetStaleMark(source.GetStaleMark());
}

LdmHolder::~LdmHolder() {
  FreeExtraPartitionParameters(m_params);
  holder::SetVolHandler(nullptr);
}

holder* LdmHolder::Clone() const {
  auto* copy = new LdmHolder(*this);
  if (vol_handler* handler = GetVolHandler()) {
    handler->AddRef();
    copy->SetVolHandler(handler);
  }
  return copy;
}

bool LdmHolder::Fill(ExtraPartitionParameters& params) const {
  CopyExtraPartitionParameters(params, m_params);
  return true;
}

Common::Error LdmHolder::DirectPartitionRemove() {
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  GetVolLocations(count, locations);
  if (count == 0 || !locations) return MakeError(COMMON_LOCATION, ErrorCode::kNoPortion);
  da_computer* computer = GetComputer();
  Computer* couple = nullptr;
  try {
    couple = computer ? computer->GetCoupleComputer() : nullptr;
  } catch (const Fdisk::Error& error) {
    // The engine has let the couple computer go.
    return error;
  }
  if (!couple) return MakeError(COMMON_LOCATION, ErrorCode::kNoPortion);

  bool found = false;
  unsigned int portionId = 0;
  const PortionMap* head = nullptr;
  try {
    head = &couple->GetPSManager().GetHeadLayer();
  } catch (const Fdisk::Error&) {
    // Never refreshed: no layer holds the volume.
  }
  for (const auto& [id, portion] : head ? *head : PortionMap()) {
    if (!portion.GetLocation()) continue;
    LdmPortionLocatorByLocation locator(&locations[0]);
    portion.GetLocation()->Accept(&locator);
    if (locator.found) {
      found = true;
      portionId = id;
      break;
    }
  }
  if (!found) return MakeError(COMMON_LOCATION, ErrorCode::kNoPortion);
  PSDriver* driver = FindLdmDriver(couple->GetPSDriverFactory());
  if (!driver) return MakeError(COMMON_LOCATION, ErrorCode::kNoDriver);

  NamedVars::VarContainer request;
  (void)request.Set(NamedVars::Key::PortionID, portionId);
  return driver->DeletePortion(request);
}

bool LdmHolder::Delete(unsigned int flags, create_part_params* saved) {
  if ((flags & 1) != 0 && DirectPartitionRemove().Failed()) return false;
  if (saved) {
    saved->partitionId = GetId();
    saved->restoredId = GetRestoredId();
    vol_handler* handler = GetVolHandler();
    if (handler) handler->AddRef();
    // The parameters hold one reference of their handler.
    if (saved->volHandler) saved->volHandler->Release();
    saved->volHandler = handler;
  }
  holder::SetVolHandler(nullptr);
  if (stddisk* disk = GetDisk()) UpdateHolderList(disk->GetHolderList(), this, UpdateRemove);
  RefreshHolderSorting();
  delete this;
  return true;
}

Common::Error LdmHolder::VolCreate(bool, vol_handler* handler, char letter) {
  if (!handler) {
    if (da_computer* computer = GetComputer()) handler = computer->CreateVolHandler();
  }
  if (!handler) return Common::Error();
  SetVolHandler(handler);
  SetVolLetter(letter);
  return Common::Error();
}

void LdmHolder::SetVolHandler(vol_handler* handler) {
  if (!handler) return;
  holder::SetVolHandler(handler);
  char letter = kNoLetter;
  if (handler->VolGetLetter(letter).IsSuccess()) SetVolLetterOrig(letter);
}

void LdmHolder::VolClose() { holder::SetVolHandler(nullptr); }

PSDriver* FindLdmDriver(const PSDriverFactory& factory) {
  for (const auto& [id, candidate] : factory.GetDriversPool()) {
    if (!candidate) continue;
    LdmFound visitor;
    candidate->Accept(&visitor);
    if (visitor.found) return candidate;
  }
  return nullptr;
}

void LdmPortionLocatorByLocation::ProcessLdm(LdmLocation* location) {
  found = false;
  if (!m_target) return;
  for (const auto& [key, sub] : location->GetLocationList()) {
    if (sub.GetStart() == m_target->first && sub.GetSize() == m_target->count && sub.GetDiskId() == m_target->diskId) {
      found = true;
      return;
    }
  }
}

void LdmOnMbrSpecificExtractor::ProcessMbr(MbrLocation* location) {
  m_params->Active = location->GetBootStatus();
  m_params->Primary = location->GetPartitionStatus() == PartitionStatus::InMbr;
  for (unsigned int i = 0; i < 3; ++i) m_params->Numbers[i] = location->GetNumber(static_cast<number_order>(i));
}

Common::Error IsLdmMirror(const holder* h, bool& mirror) {
  mirror = false;
  if (!h)
    return Common::Error(COMMON_LOCATION, ErrorCode::kLegacyUnknownLdmType,
                         TEXT_FDISK_ERROR_LEGACY_GET_VOL_LOC_UNKNOWN_LDM_TYPE);
  ExtraPartitionParameters params;
  if (h->Fill(params) && (params.PSType & kParamsDynamic) != 0 && params.Scheme.ldm.VolumeType == 5) {
    bool plain = true;
    for (unsigned int i = 0; params.Raid.Members && i < params.Raid.MemberCount; ++i)
      if (params.Raid.Members[i].ExtentCount != 1) plain = false;
    mirror = plain;
  }
  FreeExtraPartitionParameters(params);
  return Common::Error();
}

}  // namespace Old
}  // namespace Fdisk
