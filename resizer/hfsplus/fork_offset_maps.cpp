#include "resizer/hfsplus/fork_offset_maps.h"

namespace resizer::hfsplus {

namespace fork_offset_maps_cpp { namespace {

// Not empty, and not of length 0 or inverted.
bool HoldsBlocks(const AreaLimits<unsigned int>& a) { return !a.IsEmpty() && a.last >= a.first; }

bool SameLimits(const AreaLimits<unsigned int>& a, const AreaLimits<unsigned int>& b) {
  return a.first == b.first && a.last == b.last;
}

[[noreturn]] void ThrowOverlap(const AreaLimits<unsigned int>& a, const AreaLimits<unsigned int>& held) {
  ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", a.first, kDamageNoOffset,
                                "%s: blocks %u to %u across blocks %u to %u held already", kDamagedExtentRun, a.first,
                                a.last, held.first, held.last);
}

} }  // namespace fork_offset_maps_cpp

void AreaWithOffsetArray::Add(const AreaWithOffset& area) {
  const AreaLimits<unsigned int>& limits = area.limits;
  // The areas are the extents of the forks on the volume: two that overlap
  // without being one are blocks two forks claim.
  if (!fork_offset_maps_cpp::HoldsBlocks(limits))
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", limits.first, kDamageNoOffset, "%s: blocks %u to %u",
                                  kDamagedExtentRun, limits.first, limits.last);
  // Every key inside [first, last] must be the new area's own, naming the
  // same area; and the entry after `last` must not belong to an area that
  // begins at or before it (one that encloses the new area). Both lookups
  // stop at the map's end.
  auto it = map.lower_bound(limits.first);
  for (; it != map.end() && it->first <= limits.last; ++it)
    if (!fork_offset_maps_cpp::SameLimits(it->second.limits, limits)) fork_offset_maps_cpp::ThrowOverlap(limits, it->second.limits);
  if (it != map.end() && it->second.limits.first <= limits.last) fork_offset_maps_cpp::ThrowOverlap(limits, it->second.limits);

  const bool hadFirst = map.count(limits.first) != 0;
  map.insert_or_assign(limits.first, area);
  try {
    map.insert_or_assign(limits.last, area);
  } catch (...) {
    if (!hadFirst) map.erase(limits.first);
    throw;
  }
  // An area stored again takes the new offset under both keys; a failure
  // above could only come from a new entry, never from an assignment.
}

AreaWithOffset AreaWithOffsetArray::Find(AreaLimits<unsigned int>& limits) const {
  if (map.empty() || !fork_offset_maps_cpp::HoldsBlocks(limits)) return {};
  for (auto it = map.lower_bound(limits.first); it != map.end(); ++it) {
    const AreaWithOffset& stored = it->second;
    const AreaLimits<unsigned int> common = CommonBlocks(stored.limits, limits);
    if (fork_offset_maps_cpp::HoldsBlocks(common)) {
      limits = common.last >= limits.last ? AreaLimits<unsigned int>() : AreaLimits<unsigned int>(common.last + 1, limits.last);
      AreaWithOffset piece;
      piece.limits = common;
      piece.offset = stored.offset + (common.first - stored.limits.first);
      return piece;
    }
    // Past the first key beyond `limits` nothing more can intersect it.
    if (it->first > limits.last) break;
  }
  return {};
}

AreaPartsWithOffsetArray::AreaPartsWithOffsetArray(ExtentsDescriptorArray& e, Parts& p) : extents(e), parts(p) {
  parts.Clear();
  unsigned int offset = 0;
  for (unsigned int i = 0; i < extents.Count(); ++i) {
    const ::hfsplus::tHFSPlusExtentDescriptor& d = extents[i];
    const unsigned int start = d.startBlock.Get(), blocks = d.blockCount.Get();
    if (start == 0 || blocks == 0) continue;
    AreaWithOffset part;
    part.limits = {start, static_cast<unsigned int>(start + blocks - 1)};
    part.offset = offset;
    parts.Add(part);
    offset += blocks;
  }
}

AreaWithOffset AreaPartsWithOffsetArray::Next() {
  if (parts.Count() == 0) {
    inner = Inner();
    return {};
  }
  inner.limits = parts[0].limits;
  inner.index = 0;
  return parts[0];
}

AreaLimits<unsigned int> AreaPartsWithOffsetArray::operator[](unsigned int offset) const {
  for (unsigned int i = 0; i < parts.Count(); ++i) {
    const AreaWithOffset& part = parts[i];
    if (part.offset > offset) break;
    if (offset - part.offset < part.limits.Length()) {
      inner.limits = part.limits;
      inner.index = i;
      return {offset - part.offset + part.limits.first, part.limits.last};
    }
  }
  ThrowInternal(COMMON_LOCATION, kCannotMoveFile);
}

AreaLimits<unsigned int> AreaPartsWithOffsetArray::Cut(const AreaLimits<unsigned int>& limits) {
  unsigned int i = 0;
  AreaLimits<unsigned int> z;
  if (fork_offset_maps_cpp::HoldsBlocks(CommonBlocks(inner.limits, limits)) && inner.index < parts.Count() &&
      fork_offset_maps_cpp::HoldsBlocks(CommonBlocks(parts[inner.index].limits, limits))) {
    i = inner.index;
    z = CommonBlocks(parts[i].limits, limits);
  } else {
    for (; i < parts.Count(); ++i) {
      z = CommonBlocks(parts[i].limits, limits);
      if (fork_offset_maps_cpp::HoldsBlocks(z)) break;
    }
    if (i == parts.Count()) return {};
  }
  const AreaWithOffset p = parts[i];
  AreaWithOffset before, after;
  if (z.first > p.limits.first) {
    before.limits = {p.limits.first, z.first - 1};
    before.offset = p.offset;
  }
  if (z.last < p.limits.last) {
    after.limits = {z.last + 1, p.limits.last};
    after.offset = p.offset + before.limits.Length() + z.Length();
  }
  const bool keepBefore = fork_offset_maps_cpp::HoldsBlocks(before.limits), keepAfter = fork_offset_maps_cpp::HoldsBlocks(after.limits);
  if (keepBefore && keepAfter) {
    // The only step that may grow comes first.
    if (i + 1 < parts.Count())
      parts.Split(i + 1, after);
    else
      parts.Add(after);
    parts[i] = before;
  } else if (keepBefore) {
    parts[i] = before;
  } else if (keepAfter) {
    parts[i] = after;
  } else {
    parts.Delete(i);
  }
  inner = Inner();
  return z;
}

}  // namespace resizer::hfsplus
