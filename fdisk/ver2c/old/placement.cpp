#include "fdisk/ver2c/old/placement.h"

#include <algorithm>

#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/vol_location.h"

namespace Fdisk {
namespace Old {
namespace placement_cpp { namespace {

constexpr unsigned long long kAlign = 2048;

Common::Error Fail(unsigned long long location, unsigned int code) { return Common::Error(location, code); }

unsigned char BiosNumber(const stddisk* disk) { return disk->HasBiosNumber() ? disk->GetBiosNumber() : 0; }

} }  // namespace placement_cpp

VolumeLayout LayoutFromRaid(const RaidParameters& raid) {
  VolumeLayout layout;
  layout.type = raid.Type;
  for (unsigned int i = 0; raid.Members && i < raid.MemberCount; ++i) {
    const RaidMember& m = raid.Members[i];
    LayoutMember member;
    member.plexIndex = m.Value;
    for (unsigned int k = 0; m.Extents && k < m.ExtentCount; ++k)
      member.extents.push_back(LayoutExtent{m.Extents[k].Start, m.Extents[k].Size, m.Extents[k].DiskNumber});
    layout.members.push_back(std::move(member));
  }
  return layout;
}

void RaidFromLayout(const VolumeLayout& layout, RaidParameters& raid) {
  std::vector<std::vector<RaidExtent>> extents;
  std::vector<RaidMember> members;
  for (const LayoutMember& m : layout.members) {
    std::vector<RaidExtent> list;
    for (const LayoutExtent& e : m.extents) list.push_back(RaidExtent{e.start, e.size, e.diskNumber});
    extents.push_back(std::move(list));
  }
  for (std::size_t i = 0; i < layout.members.size(); ++i)
    members.push_back(RaidMember{layout.members[i].plexIndex, static_cast<unsigned int>(extents[i].size()),
                                 extents[i].empty() ? nullptr : extents[i].data()});
  RaidParameters view;
  view.Type = layout.type;
  view.MemberCount = static_cast<unsigned int>(members.size());
  view.Members = members.empty() ? nullptr : members.data();
  CopyRaidParameters(raid, view);
}

bool IsRealRaid(const VolumeLayout& layout) { return layout.type >= 4 && layout.type <= 8; }

unsigned long long AlignedSize(unsigned long long size, bool exact) {
  if (exact || size % placement_cpp::kAlign == 0) return size;
  // A size that cannot be rounded up stays as it is: never smaller than asked.
  if (size > ~0ULL - placement_cpp::kAlign) return size;
  return (size / placement_cpp::kAlign + 1) * placement_cpp::kAlign;
}

void FillFreeSpaces(const da_computer* computer, std::map<unsigned int, unsigned long long>& free) {
  const stddisk* easy = computer ? computer->GetEasyVolDisk() : nullptr;
  if (!easy) return;
  for (holder* h = easy->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsFree()) continue;
    unsigned int count = 0;
    const vol_location* pieces = nullptr;
    h->GetVolLocations(count, pieces);
    for (unsigned int i = 0; pieces && i < count; ++i) free[pieces[i].diskId] += pieces[i].count;
  }
}

Common::Error SortedCircleDiskAllocator::Process() {
  while (!requests.empty()) {
    const std::size_t before = result->size();
    if (disks->empty()) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyAllocation2);
    std::sort(disks->begin(), disks->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    current = 0;
    if (onePiecePerDisk)
      while (current < disks->size() && result->count((*disks)[current].second)) ++current;
    if (current >= disks->size()) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyAllocation2);

    auto& [freeSectors, diskId] = (*disks)[current];
    LdmOpRequest& front = requests.front();
    const unsigned long long want = front.size;
    unsigned long long piece = AlignedSize(want, exact);
    if (piece > freeSectors) {
      const unsigned long long up = AlignedSize(freeSectors, exact);
      piece = up == freeSectors ? freeSectors : up - placement_cpp::kAlign;
    }
    front.size = piece > want ? 0 : want - piece;
    freeSectors -= piece;
    auto it = result->find(diskId);
    if (it == result->end()) {
      LdmOpRequest placed;
      placed.diskId = diskId;
      placed.size = piece;
      result->emplace(diskId, placed);
    } else {
      it->second.size += piece;
    }
    if (freeSectors < placement_cpp::kAlign) disks->erase(disks->begin() + static_cast<std::ptrdiff_t>(current));
    if (result->size() == before) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyAllocation1);
    if (front.size == 0) requests.erase(requests.begin());
  }
  return Common::Error();
}

Common::Error CorrectAndFill(VolumeLayout& layout, std::deque<LdmOpRequest>& out, const da_computer* computer,
                             const holder* model, unsigned long long& size, bool, bool acceptPartial, bool exact,
                             std::map<unsigned int, unsigned long long> free) {
  // Requests from the layout: extents on a named disk add up per disk.
  std::map<unsigned int, LdmOpRequest> fixed;
  std::vector<LdmOpRequest> open;
  for (std::size_t i = 0; i < layout.members.size(); ++i) {
    for (const LayoutExtent& extent : layout.members[i].extents) {
      LdmOpRequest request;
      request.size = extent.size;
      request.plexIndex = static_cast<unsigned int>(i);
      if (extent.diskNumber == 0) {
        open.push_back(request);
        continue;
      }
      auto [it, added] = fixed.emplace(extent.diskNumber, request);
      it->second.diskId = extent.diskNumber;
      // Extents that add up past the largest size fit no disk.
      if (!added) it->second.size = extent.size > ~0ULL - it->second.size ? ~0ULL : it->second.size + extent.size;
    }
  }
  const std::size_t requestCount = fixed.size() + open.size();

  // Model disks map to the target disks with the same BIOS number.
  std::map<unsigned int, unsigned int> translation;
  const da_computer* modelComputer = model && model->GetDisk() ? model->GetDisk()->GetComputer() : nullptr;
  if (modelComputer && computer) {
    for (const stddisk* md = modelComputer->GetDisks().GetFirst(); md; md = md->GetNext())
      for (const stddisk* td = computer->GetDisks().GetFirst(); td; td = td->GetNext())
        if (placement_cpp::BiosNumber(md) != 0 && placement_cpp::BiosNumber(md) == placement_cpp::BiosNumber(td)) translation[md->GetNumber()] = td->GetDiskId();
  }

  std::map<unsigned int, LdmOpRequest> result;
  for (auto& [number, request] : fixed) {
    const auto target = translation.find(number);
    const auto room = target == translation.end() ? free.end() : free.find(target->second);
    const unsigned long long aligned = AlignedSize(request.size, exact);
    if (room == free.end() || room->second < aligned) {
      LdmOpRequest loose = request;
      loose.diskId = 0;
      open.push_back(loose);
      continue;
    }
    request.size = aligned;
    room->second -= aligned;
    request.diskId = target->second;
    result.emplace(target->second, request);
  }

  if (!open.empty()) {
    std::vector<std::pair<unsigned long long, unsigned int>> candidates;
    for (const auto& [disk, sectors] : free) candidates.emplace_back(sectors, disk);
    SortedCircleDiskAllocator allocator;
    allocator.disks = &candidates;
    allocator.requests = open;
    allocator.result = &result;
    allocator.onePiecePerDisk = IsRealRaid(layout);
    allocator.exact = exact;
    Common::Error error = allocator.Process();
    if (error.Failed() && !(error.GetCode() == ErrorCode::kLegacyAllocation2 && acceptPartial)) return error;
  }

  if (IsRealRaid(layout)) {
    if (result.size() != requestCount) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyRequest);
    unsigned long long smallest = ~0ULL;
    for (const auto& [disk, piece] : result) smallest = std::min(smallest, piece.size);
    for (auto& [disk, piece] : result) piece.size = smallest;
  }

  unsigned long long capacity = 0;
  unsigned long long sum = 0;
  for (const auto& [disk, piece] : result) sum += piece.size;
  switch (layout.type) {
    case 5:
    case 8:
      capacity = result.empty() ? 0 : result.begin()->second.size;
      break;
    case 1:
    case 2:
    case 3:
      capacity = sum;
      break;
    case 4:
      // Stripes of equal pieces (made equal above): every piece counts.
      capacity = sum;
      break;
    case 6:
    case 7:
      capacity = result.empty() ? 0 : sum - result.begin()->second.size;
      break;
    default:
      break;
  }
  if (capacity < size) {
    if (layout.type != 2 && layout.type != 3) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyAllocation1);
    size = capacity;
  }

  const std::size_t n = result.size();
  if (n == 0) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyUnknownLdmType);
  bool fits = false;
  switch (layout.type) {
    case 1:
    case 2: fits = n == 1; break;
    case 3:
    case 4: fits = true; break;
    case 5:
    case 8: fits = n == 2; break;
    case 6:
    case 7: fits = n >= 3; break;
    default: break;
  }
  if (!fits) return placement_cpp::Fail(COMMON_LOCATION, ErrorCode::kLegacyRequest);

  for (auto& [disk, piece] : result) {
    piece.reserved = piece.size;
    out.push_back(piece);
  }
  return Common::Error();
}

Common::Error CorrectAndFill(VolumeLayout& layout, std::deque<LdmOpRequest>& out, const da_computer* computer,
                             const holder* model, unsigned long long& size, bool real, bool acceptPartial,
                             bool exact) {
  std::map<unsigned int, unsigned long long> free;
  FillFreeSpaces(computer, free);
  return CorrectAndFill(layout, out, computer, model, size, real, acceptPartial, exact, std::move(free));
}

void ConvertToSimple(VolumeLayout& layout) {
  switch (layout.type) {
    case 4:
      layout.type = 2;
      break;
    case 5:
    case 8:
      layout.type = 2;
      if (layout.members.size() > 1) layout.members.resize(1);
      break;
    case 6:
    case 7:
      layout.type = 2;
      if (!layout.members.empty() && !layout.members[0].extents.empty()) layout.members[0].extents.pop_back();
      break;
    default:
      break;
  }
}

void ConvertSimpleToSpanned(VolumeLayout& layout) { layout.type = 3; }

namespace placement_cpp { namespace {

void StoreLayout(ExtraPartitionParameters& params, const VolumeLayout& layout) {
  RaidParameters raid;
  RaidFromLayout(layout, raid);
  if ((params.PSType & 0x30) != 0) FreeRaidParameters(params.Raid);
  params.Raid = raid;
  params.PSType |= 0x10;
  params.Scheme.ldm.VolumeType = static_cast<unsigned int>(layout.type);
}

} }  // namespace placement_cpp

Common::Error CorrectAndFill(ExtraPartitionParameters& params, std::deque<LdmOpRequest>& out,
                             const da_computer* computer, const holder* model, unsigned long long& size, bool real,
                             bool acceptPartial, bool exact) {
  VolumeLayout layout = LayoutFromRaid(params.Raid);
  Common::Error error = CorrectAndFill(layout, out, computer, model, size, real, acceptPartial, exact);
  placement_cpp::StoreLayout(params, layout);
  return error;
}

void ConvertToSimple(ExtraPartitionParameters& params) {
  VolumeLayout layout = LayoutFromRaid(params.Raid);
  ConvertToSimple(layout);
  placement_cpp::StoreLayout(params, layout);
}

void ConvertSimpleToSpanned(ExtraPartitionParameters& params) {
  VolumeLayout layout = LayoutFromRaid(params.Raid);
  ConvertSimpleToSpanned(layout);
  placement_cpp::StoreLayout(params, layout);
}

namespace placement_cpp { namespace {

// A volume of several extents placed whole on one disk keeps them as pieces
// of their own (the last one takes what was placed beyond the others): one
// request of their sum would make it a volume of one extent, which ldmtool
// and the systems list as another kind.
std::deque<LdmOpRequest> SplitIntoExtents(const LdmOpRequest& whole, const std::vector<LayoutExtent>& extents) {
  std::deque<LdmOpRequest> pieces;
  unsigned long long left = whole.size;
  for (std::size_t i = 0; i < extents.size() && left != 0; ++i) {
    LdmOpRequest piece = whole;
    piece.size = i + 1 == extents.size() ? left : std::min(left, extents[i].size);
    if (piece.size == 0) continue;
    piece.reserved = piece.size;
    left -= piece.size;
    pieces.push_back(piece);
  }
  return pieces;
}

} }  // namespace placement_cpp

Placement PlaceVolume(VolumeLayout layout, const da_computer* computer, const holder* model,
                      unsigned long long& size, bool real, bool exact,
                      const std::map<unsigned int, unsigned long long>& free) {
  Placement placement;
  const int wanted = layout.type;
  auto attempt = [&](bool partial) {
    placement.requests.clear();
    unsigned long long trySize = size;
    placement.error = CorrectAndFill(layout, placement.requests, computer, model, trySize, real, partial, exact, free);
    if (placement.error.IsSuccess()) size = trySize;
    return placement.error.IsSuccess();
  };
  bool done = attempt(false);
  if (!done) {
    ConvertToSimple(layout);
    done = attempt(false);
  }
  if (!done) {
    ConvertSimpleToSpanned(layout);
    done = attempt(false);
  }
  if (!done && placement.error.GetCode() == ErrorCode::kLegacyAllocation2) {
    done = attempt(true);
    placement.partial = done;
  }
  // Only a layout placed as it was asked for: the extents of one given up
  // (a mirror's plex, a parity volume's columns) are not its pieces.
  if (done && layout.type == wanted && (wanted == 2 || wanted == 3) && placement.requests.size() == 1 &&
      layout.members.size() == 1 && layout.members[0].extents.size() > 1)
    placement.requests = placement_cpp::SplitIntoExtents(placement.requests.front(), layout.members[0].extents);
  placement.layout = layout;
  placement.downgraded = done && layout.type != wanted && !(wanted == 1 && layout.type == 2);
  if (placement.downgraded)
    Debug("Dynamic volume of layout %d placed as layout %d", wanted, layout.type);
  if (!done) Debug(placement.error);
  return placement;
}

}  // namespace Old
}  // namespace Fdisk
