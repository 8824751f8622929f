#include "fdisk/ver2c/old/ldm_free_space.h"

#include <algorithm>

#include "fdisk/holder_sort.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {
namespace Old {
namespace ldm_free_space_cpp { namespace {

constexpr unsigned long long kListedAbove = 0x100000;

std::vector<vol_location> PiecesOf(const holder* h) {
  unsigned int count = 0;
  const vol_location* pieces = nullptr;
  h->GetVolLocations(count, pieces);
  return pieces ? std::vector<vol_location>(pieces, pieces + count) : std::vector<vol_location>();
}

unsigned long long Total(const std::vector<vol_location>& pieces) {
  unsigned long long sum = 0;
  for (const auto& p : pieces) sum += p.count;
  return sum;
}

} }  // namespace ldm_free_space_cpp

LdmFreeSpace::LdmFreeSpace(stddisk* disk, unsigned long long size, const FdiskGuid& group,
                           std::vector<vol_location> pieces)
    : holder(disk, 0, size, 0, nullptr), m_group(group), m_pieces(std::move(pieces)) {}

LdmFreeSpace::~LdmFreeSpace() { SetVolHandler(nullptr); }

holder* LdmFreeSpace::Clone() const {
  auto* copy = new LdmFreeSpace(GetDisk(), GetSize(), m_group, m_pieces);
  copy->m_sources = m_sources;
  return copy;
}

void LdmFreeSpace::GetVolLocations(unsigned int& count, const vol_location*& locations) const {
  count = static_cast<unsigned int>(m_pieces.size());
  locations = m_pieces.empty() ? nullptr : m_pieces.data();
}

holder* FindFreeSpace(holder_list& list, const FdiskGuid& group) {
  for (holder* h = list.GetFirst(); h; h = h->GetNext()) {
    if (!h->IsFree()) continue;
    const FdiskGuid* guid = h->GetPartVolGuid();
    if (guid && *guid == group) return h;
  }
  return nullptr;
}

void RemoveFreeFromList(holder_list& list, const FdiskGuid& group) {
  holder* h = FindFreeSpace(list, group);
  if (!h) return;
  list.Remove(h);
  delete h;
}

void CreateFreeSpace(stddisk* disk, LdmLocation* location) {
  const FdiskGuid group = location->GetGroupGuid();
  unsigned long long size = 0;
  std::vector<vol_location> pieces;
  std::vector<vol_location> sources;
  std::vector<vol_location> reported;
  for (const auto& [key, sub] : location->GetLocationList()) {
    vol_location source;
    source.diskId = sub.GetDiskId();
    source.first = sub.GetStart();
    source.count = sub.GetSize();
    reported.push_back(source);
  }
  holder_list& orig = disk->GetOrigHolderList();
  if (holder* earlier = FindFreeSpace(orig, group)) {
    if (auto* known = dynamic_cast<LdmFreeSpace*>(earlier); known && !reported.empty()) {
      const auto& seen = known->Sources();
      const bool again = std::all_of(reported.begin(), reported.end(), [&](const vol_location& r) {
        return std::any_of(seen.begin(), seen.end(), [&](const vol_location& s) {
          return s.diskId == r.diskId && s.first == r.first && s.count == r.count;
        });
      });
      if (again) {
        known->SetRefreshMark(false);
        return;
      }
      sources = seen;
    }
    size = earlier->GetSize();
    pieces = ldm_free_space_cpp::PiecesOf(earlier);
    RemoveFreeFromList(orig, group);
  }
  sources.insert(sources.end(), reported.begin(), reported.end());
  const unsigned int sectorSize = disk->GetSectorSize() ? disk->GetSectorSize() : 512;
  const unsigned long long listed = ldm_free_space_cpp::kListedAbove / sectorSize;
  for (const auto& [key, sub] : location->GetLocationList()) {
    if (sub.GetSize() <= listed) continue;
    vol_location piece;
    piece.diskId = sub.GetDiskId();
    piece.first = sub.GetStart();
    piece.count = sub.GetSize();
    pieces.push_back(piece);
  }
  auto* created = new LdmFreeSpace(disk, size + location->GetVolumeSize(), group, std::move(pieces));
  created->Sources() = std::move(sources);
  orig.AddLast(created);
}

unsigned long long SubtractPiece(std::vector<vol_location>& free, const vol_location& piece) {
  if (piece.count == 0) return 0;
  const unsigned long long start = piece.first;
  const unsigned long long end = piece.first + piece.count;
  unsigned long long removed = 0;
  std::vector<vol_location> out;
  for (const vol_location& f : free) {
    const unsigned long long fEnd = f.first + f.count;
    if (f.diskId != piece.diskId || fEnd <= start || f.first >= end) {
      out.push_back(f);
      continue;
    }
    removed += std::min(fEnd, end) - std::max(f.first, start);
    if (f.first < start) {
      vol_location left = f;
      left.count = start - f.first;
      out.push_back(left);
    }
    if (fEnd > end) {
      vol_location right = f;
      right.first = end;
      right.count = fEnd - end;
      out.push_back(right);
    }
  }
  free = std::move(out);
  return removed;
}

unsigned long long AddPiece(std::vector<vol_location>& free, const vol_location& piece) {
  if (piece.count == 0) return 0;
  // Sectors already free are not counted twice.
  std::vector<vol_location> probe = free;
  const unsigned long long overlap = SubtractPiece(probe, piece);
  unsigned long long start = piece.first;
  unsigned long long end = piece.first + piece.count;
  std::vector<vol_location> out;
  vol_location merged = piece;
  for (const vol_location& f : free) {
    const unsigned long long fEnd = f.first + f.count;
    if (f.diskId == piece.diskId && fEnd >= start && f.first <= end) {
      start = std::min(start, f.first);
      end = std::max(end, fEnd);
      if (merged.platformDiskNumber == 0) merged.platformDiskNumber = f.platformDiskNumber;
      continue;
    }
    out.push_back(f);
  }
  merged.first = start;
  merged.count = end - start;
  out.push_back(merged);
  std::sort(out.begin(), out.end(), [](const vol_location& a, const vol_location& b) {
    return a.diskId != b.diskId ? a.diskId < b.diskId : a.first < b.first;
  });
  free = std::move(out);
  return piece.count - overlap;
}

void UpdateHolderList(holder_list& list, holder* volume, UpdateOperation operation) {
  holder* freeHolder = nullptr;
  for (holder* h = list.GetFirst(); h && !freeHolder; h = h->GetNext()) {
    if (!h->IsFree()) continue;
    const FdiskGuid* guid = h->GetPartVolGuid();
    if (guid) freeHolder = FindFreeSpace(list, *guid);
  }
  if (!freeHolder) return;

  const FdiskGuid group = *freeHolder->GetPartVolGuid();
  std::vector<vol_location> pieces = ldm_free_space_cpp::PiecesOf(freeHolder);
  const unsigned long long before = ldm_free_space_cpp::Total(pieces);
  for (const vol_location& piece : ldm_free_space_cpp::PiecesOf(volume)) {
    if (operation == UpdateAdd) SubtractPiece(pieces, piece);
    else AddPiece(pieces, piece);
  }
  const unsigned long long after = ldm_free_space_cpp::Total(pieces);
  unsigned long long size = freeHolder->GetSize();
  if (operation == UpdateAdd) size -= std::min(size, before - after);
  else size += after - before;

  stddisk* disk = freeHolder->GetDisk();
  std::vector<vol_location> sources;
  if (auto* known = dynamic_cast<LdmFreeSpace*>(freeHolder)) sources = known->Sources();
  RemoveFreeFromList(list, group);
  if (operation == UpdateAdd) list.AddLast(volume);
  else list.Remove(volume);
  auto* replacement = new LdmFreeSpace(disk, size, group, std::move(pieces));
  replacement->Sources() = std::move(sources);
  list.AddLast(replacement);
  RefreshHolderSorting();
}

}  // namespace Old
}  // namespace Fdisk
