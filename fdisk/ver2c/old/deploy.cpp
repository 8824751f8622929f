#include "fdisk/ver2c/old/deploy.h"

#include <cstring>
#include <memory>
#include <utility>

#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/stand_in_drivers.h"

namespace Fdisk {
namespace Old {
namespace {

constexpr unsigned int kRebootRequired = 0x100C0E;

VolumeRefresher& Refresher() {
  static VolumeRefresher refresher;
  return refresher;
}

class LdmFound : public PSDriverVisitor {
 public:
  void ProcessLdm(PSLdmDriverBase*) override { found = true; }
  bool found = false;
};

class PortionFilter : public LocationVisitor {
 public:
  explicit PortionFilter(unsigned int diskId) : m_diskId(diskId) {}
  void ProcessMbr(MbrLocation* location) override { matched = location->GetDiskId() == m_diskId; }
  void ProcessGpt(GptLocation* location) override { matched = location->GetDiskId() == m_diskId; }
  bool matched = false;

 private:
  unsigned int m_diskId;
};

// The driver the factory's dynamic-disk slot makes now.
std::unique_ptr<PSDriver> MakeLdmDriver() {
  PSDriverFactory::DriverMaker maker = PSDriverFactory::SetDriverMaker(PSDriverFactory::SlotLdm, {});
  PSDriverFactory::SetDriverMaker(PSDriverFactory::SlotLdm, maker);
  return maker ? maker() : std::make_unique<PSLdmDriverBase>();
}

bool OneLocation(const holder* h, vol_location& location) {
  unsigned int count = 0;
  const vol_location* pieces = nullptr;
  h->GetVolLocations(count, pieces);
  if (count != 1 || !pieces) return false;
  location = pieces[0];
  return true;
}

}  // namespace

VolumeRefresher SetVolumeRefresher(VolumeRefresher refresher) {
  return std::exchange(Refresher(), std::move(refresher));
}

Common::Error Deploy(stddisk* disk, PS::Type, DiskGroupParameters* parameters) {
  if (!disk || !parameters) return MakeError(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  da_computer* computer = disk->GetComputer();
  Computer* couple = computer ? computer->GetCoupleComputer() : nullptr;
  if (!couple) return MakeError(COMMON_LOCATION, ErrorCode::kNoComputer);

  // The partitions as they were, to hand their ids on.
  holder_list before;
  CopyHoldersList(&before, &disk->GetHolderList());
  struct ClearOnExit {
    holder_list& list;
    ~ClearOnExit() { list.Clear(); }
  } clear{before};

  couple->Refresh();
  PSDriverFactory& factory = couple->GetPSDriverFactory();
  const PortionMap head = couple->GetPSManager().GetHeadLayer();

  PSDriver* driver = nullptr;
  for (const auto& [id, candidate] : factory.GetDriversPool()) {
    LdmFound visitor;
    candidate->Accept(&visitor);
    if (visitor.found) {
      driver = candidate;
      break;
    }
  }
  std::unique_ptr<PSDriver> own;
  if (!driver) {
    own = MakeLdmDriver();
    (void)own->ProcessDisks(couple->GetDisks(), head);
    driver = own.get();
  }

  PortionMap portions;
  for (const auto& [id, portion] : head) {
    PortionFilter filter(disk->GetDiskId());
    if (portion.GetLocation()) portion.GetLocation()->Accept(&filter);
    if (filter.matched) portions.emplace(id, portion);
  }

  NamedVars::VarContainer request;
  // The record starts with the group's GUID.
  Guid group;
  static_assert(sizeof(Guid) == 16);
  std::memcpy(static_cast<void*>(&group), static_cast<const void*>(parameters), 16);
  (void)request.Set(NamedVars::Key::GroupGuid, group);

  Common::Error result = driver->Deploy(factory, couple->GetDisks(), portions, request);
  if (result.Contains(kRebootRequired)) {
    computer->SetNeedRebootObligatoryAfter(true);
    return Common::Error();
  }

  stddisk* easy = computer->GetEasyVolDisk();
  if (Refresher()) Refresher()(computer);
  if (easy) {
    for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      vol_location now;
      if (!OneLocation(h, now)) continue;
      for (holder* old = before.GetFirst(); old; old = old->GetNext()) {
        vol_location was;
        if (OneLocation(old, was) && was.diskId == now.diskId && was.first == now.first && was.count == now.count) {
          h->SetId(old->GetId());
          break;
        }
      }
    }
  }
  return result;
}

}  // namespace Old
}  // namespace Fdisk
