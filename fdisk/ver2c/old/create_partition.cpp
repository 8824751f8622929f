#include "fdisk/ver2c/old/create_partition.h"

#include <algorithm>
#include <map>

#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/holder_sort.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/easy_holder.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/old/placement.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"

namespace Fdisk {
namespace Old {
namespace create_partition_cpp { namespace {

namespace Key = NamedVars::Key;
namespace CVF = CompositeVolumeFactory;

// The model's layout; a model that holds none (a GPT partition, a classic
// partition) gives a spanned layout over its own locations.
void CalculateEp(const holder* model, ExtraPartitionParameters& params) {
  FreeExtraPartitionParameters(params);
  params = ExtraPartitionParameters();
  params.PSType = kParamsDynamic;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  model->GetVolLocations(count, locations);
  VolumeLayout layout;
  layout.type = 3;
  LayoutMember member;
  member.plexIndex = 1;
  if (count == 0 || !locations || locations[0].count == 0) {
    const stddisk* disk = model->GetDisk();
    member.extents.push_back(LayoutExtent{model->GetStart(), model->GetSize(), disk ? disk->GetNumber() : 0});
  } else {
    for (unsigned int i = 0; i < count; ++i)
      member.extents.push_back(LayoutExtent{locations[i].first, locations[i].count, locations[i].platformDiskNumber});
  }
  layout.members.push_back(member);
  RaidFromLayout(layout, params.Raid);
}

// Whether the placement leaves the retain flag standing.
bool KeepsRetain(const std::deque<LdmOpRequest>& placed, const VolumeLayout& layout) {
  if (placed.empty()) return true;
  if (placed.size() == 1) {
    const stddisk* disk = GetDiskById(placed.front().diskId);
    return !disk || disk->GetUnsupPartStruc() != kUnsupGpt;
  }
  return layout.type == 5 && placed.size() == layout.members.size();
}

// A virtual volume takes real places: each request is carved, front first,
// out of the listed free pieces of its disk, so that the free space that is
// left describes exactly what is still free.
std::vector<vol_location> CarveFromFree(const std::deque<LdmOpRequest>& requests, const holder_list& list,
                                        bool exact) {
  std::map<unsigned int, std::vector<vol_location>> free;
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) {
    if (!h->IsFree()) continue;
    unsigned int count = 0;
    const vol_location* pieces = nullptr;
    h->GetVolLocations(count, pieces);
    for (unsigned int i = 0; pieces && i < count; ++i) free[pieces[i].diskId].push_back(pieces[i]);
  }
  for (auto& [disk, pieces] : free)
    std::sort(pieces.begin(), pieces.end(), [](const vol_location& a, const vol_location& b) {
      return a.first < b.first;
    });

  std::vector<vol_location> converted;
  ConvertRequestList(requests, converted);
  std::vector<vol_location> out;
  for (const vol_location& request : converted) {
    unsigned long long want = AlignedSize(request.count, exact);
    for (vol_location& piece : free[request.diskId]) {
      if (want == 0) break;
      const unsigned long long take = std::min(want, piece.count);
      if (take == 0) continue;
      vol_location placed = request;
      placed.first = piece.first;
      placed.count = take;
      out.push_back(placed);
      piece.first += take;
      piece.count -= take;
      want -= take;
    }
    // A disk whose free pieces are not listed (all of them small) keeps
    // the request as placed.
    if (want != 0) {
      vol_location rest = request;
      rest.count = want;
      out.push_back(rest);
    }
  }
  return out;
}

holder* CreateVirtual(const holder* model, create_part_params& params, ExtraPartitionParameters& ep,
                      const std::deque<LdmOpRequest>& requests, unsigned long long size, stddisk* disk, bool retain,
                      unsigned int holderId) {
  if (retain) {
    ep.Primary = true;
    ep.Active = true;
    for (unsigned int& n : ep.Numbers) n = 1;
  }
  const std::vector<vol_location> pieces = CarveFromFree(requests, disk->GetHolderList(), retain);
  auto* locations = pieces.empty() ? nullptr : new vol_location[pieces.size()];
  std::copy(pieces.begin(), pieces.end(), locations);
  auto* created = new LdmHolder(disk, static_cast<unsigned int>(pieces.size()), locations, AlignedSize(size, retain),
                                holderId, ep);
  vol_handler* handler = params.volHandler;
  params.volHandler = nullptr;
  (void)created->VolCreate(false, handler, params.letter);
  created->SetRestoredId(params.partitionId != 0 ? params.restoredId : model->GetId());
  UpdateHolderList(disk->GetHolderList(), created, UpdateAdd);
  return created;
}

holder* CreateReal(const holder* model, const create_part_params& params, da_computer* computer, Computer* couple,
                   const VolumeLayout& layout, const std::deque<LdmOpRequest>& requests, unsigned long long size,
                   stddisk* disk, bool retain, unsigned int holderId, unsigned int stripe) {
  NamedVars::VarContainer request;
  int type = layout.type == 1 ? 2 : layout.type;
  if (requests.size() == 1) type = 2;
  // A simple volume of several extents on its one disk is made as a span
  // over that disk, which is what its records are.
  if (type == 2 && requests.size() > 1) type = 3;
  (void)request.Set(Key::VolumeType, static_cast<LdmVolType>(type));
  (void)request.Set(Key::VolumeSize, size);
  (void)request.Set(Key::OpRequest, requests);
  // The model's own chunk, when it is known and the volume keeps its
  // stripes; else the group's default.
  if (stripe != 0 && (type == 4 || type == 6 || type == 7 || type == 8)) (void)request.Set(Key::StripeSize, stripe);
  if (retain) {
    (void)request.Set(Key::PrimaryFlag, model->GetNumber(number_order_0) <= 4);
    (void)request.Set(Key::ActiveBootStatus, model->IsActive());
    (void)request.Set(Key::RetainingVolume, true);
  }
  if (computer->IsEmulated()) (void)request.Set(Key::ForceRawMode, true);

  CVF::ContextPtr block = CVF::SerializeCreateRequest(request);
  if (!block) return nullptr;
  void* answer = nullptr;
  unsigned int answerLength = 0;
  if (computer->CreatePartition(block.get(), CVF::GetTotalSize(CVF::AsContext(block)), &answer, answerLength)
          .Failed())
    return nullptr;
  CVF::ContextPtr context(static_cast<unsigned char*>(answer));
  if (!context || answerLength < CVF::kHeaderSize) return nullptr;
  std::size_t structural = 0;
  if (!CVF::CheckLayout(context.get(), answerLength, structural)) return nullptr;

  couple->Refresh();
  const PortionMap head = couple->GetPSManager().GetHeadLayer();
  const PSPortion* found = nullptr;
  for (const auto& [id, portion] : head) {
    if (!portion.GetLocation()) continue;
    LdmPortionLocatorByVCC locator(CVF::AsContext(context));
    portion.GetLocation()->Accept(&locator);
    if (locator.found) {
      found = &portion;
      break;
    }
  }
  context.reset();
  if (!found) return nullptr;

  stddisk* easy = computer->GetEasyVolDisk();
  if (!easy) return nullptr;
  CreateEasyHolder(couple, *found, easy, holderId);
  holder* made = FindInOrig(easy, holderId);
  if (!made) return nullptr;
  (void)disk->Await();
  made->SetRestoredId(params.partitionId != 0 ? params.restoredId : model->GetId());
  disk->GetHolderList().AddLast(made->Clone());
  RefreshHolderSorting();
  computer->RefreshVolumes();

  holder* answerHolder = GetHolderById(holderId);
  if (!answerHolder) return nullptr;
  if (holder* orig = FindInOrig(easy, holderId); orig && orig != answerHolder) {
    if (vol_handler* handler = orig->GetVolHandler()) {
      handler->AddRef();
      answerHolder->SetVolHandler(handler);
    }
  }
  return answerHolder;
}

} }  // namespace create_partition_cpp

void ConvertRequestList(const std::deque<LdmOpRequest>& requests, std::vector<vol_location>& locations) {
  for (const LdmOpRequest& r : requests) {
    vol_location l;
    l.diskId = r.diskId;
    l.platformDiskNumber = r.diskId;
    l.first = r.start;
    l.count = r.size;
    locations.push_back(l);
  }
}

holder* FindInOrig(stddisk* disk, unsigned int id) {
  if (!disk) return nullptr;
  for (holder* h = disk->GetOrigHolderList().GetFirst(); h; h = h->GetNext())
    if (h->GetId() == id) return h;
  return nullptr;
}

void LdmPortionLocatorByVCC::ProcessLdm(LdmLocation* location) {
  found = false;
  if (!m_context || create_partition_cpp::CVF::GetPlexCount(m_context) == 0) return;
  const create_partition_cpp::CVF::Plex* plex = create_partition_cpp::CVF::FirstPlex(m_context);
  if (create_partition_cpp::CVF::GetEntryCount(plex) == 0) return;
  const create_partition_cpp::CVF::SubDisk first = create_partition_cpp::CVF::GetSubDisk(plex, 0);
  for (const auto& [key, sub] : location->GetLocationList()) {
    if (sub.GetStart() == first.start && sub.GetSize() == first.size && sub.GetDiskId() == first.diskId) {
      found = true;
      return;
    }
  }
}

holder* CreatePartition(bool real, const holder* model, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool retain) {
  return CreatePartition(real, model, params, size, disk, retain, nullptr);
}

holder* CreatePartition(bool real, const holder* model, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool retain, CreateReport* report) {
  CreateReport local;
  CreateReport& out = report ? *report : local;
  out = CreateReport();
  if (!model || !disk) return nullptr;

  ExtraPartitionParameters ep;
  if (!model->Fill(ep) || ep.PSType == 0 || ep.Raid.MemberCount == 0 || !ep.Raid.Members) create_partition_cpp::CalculateEp(model, ep);
  struct Release {
    ExtraPartitionParameters& p;
    ~Release() { FreeExtraPartitionParameters(p); }
  } release{ep};

  const unsigned int holderId = params.partitionId != 0 ? params.partitionId : GeneratePartitionIdNew();
  da_computer* computer = disk->GetComputer();
  Computer* couple = nullptr;
  try {
    couple = computer ? computer->GetCoupleComputer() : nullptr;
  } catch (const Fdisk::Error& error) {
    // The engine has let the couple computer go: nothing can be created.
    Debug(error);
    return nullptr;
  }
  if (!couple) return nullptr;
  // Read as the engine reads it: a couple computer without its stage id
  // is refused by the named-variable error.
  (void)static_cast<unsigned int>(NamedVars::Get(couple->GetProperties(), create_partition_cpp::Key::StageID));

  std::map<unsigned int, unsigned long long> free;
  FillFreeSpaces(computer, free);
  const VolumeLayout wanted = LayoutFromRaid(ep.Raid);
  Placement placement = PlaceVolume(wanted, computer, model, size, real, retain, free);
  out.wantedType = wanted.type;
  out.placedType = placement.layout.type;
  out.downgraded = placement.downgraded;
  out.partial = placement.partial;
  out.size = size;
  if (placement.error.Failed()) {
    out.placement = placement.error;
    return nullptr;
  }

  VolumeLayout layout = placement.layout;
  ep.Primary = model->GetNumber(number_order_0) <= 4;
  ep.Active = model->IsActive();
  if (!create_partition_cpp::KeepsRetain(placement.requests, layout)) retain = false;
  if (layout.type == 1) layout.type = 2;
  // The record describes the layout the volume got, not the one wanted.
  FreeRaidParameters(ep.Raid);
  RaidFromLayout(layout, ep.Raid);
  ep.Scheme.ldm.VolumeType = static_cast<unsigned int>(layout.type);

  if (retain) {
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (!d->IsPresent() || d->GetUnsupPartStruc() != kUnsupLdm) continue;
      (void)LockPartStruc(d, 1);
      (void)LockPartStruc(d, 2);
    }
  }

  if (!real) return create_partition_cpp::CreateVirtual(model, params, ep, placement.requests, size, disk, retain, holderId);
  return create_partition_cpp::CreateReal(model, params, computer, couple, layout, placement.requests, size, disk, retain,
                                          holderId, ep.Scheme.ldm.StripeSize);
}

}  // namespace Old
}  // namespace Fdisk
