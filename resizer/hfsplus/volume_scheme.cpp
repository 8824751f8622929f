#include "resizer/hfsplus/volume_scheme.h"

#include <algorithm>

namespace resizer {

namespace hfsplus {

BlockRange OnePieceDifference(const BlockRange& a, const BlockRange& b) {
  if (a.first == b.first) {
    if (a.last == b.last) return {};
    return {std::min(a.last, b.last) + 1, std::max(a.last, b.last)};
  }
  if (a.last == b.last) return {std::min(a.first, b.first), std::max(a.first, b.first) - 1};
  return {};
}

}  // namespace hfsplus

using hfsplus::BlockRange;

VolumeScheme::VolumeScheme(unsigned int header, unsigned int srcBlocks, unsigned int destBlocks)
    : areas(3), headerBlocks(header), blockCount{srcBlocks, destBlocks} {
  for (unsigned int type = 0; type < 3; ++type) {
    hfsplus::VolumeArea<unsigned int> area;
    area.type = type;
    areas.Add(area);
  }
}

BlockRange VolumeScheme::ReservedArea(VolumeState state) const {
  BlockRange result(0xFFFFFFFFu, 0xFFFFFFFFu);
  bool inside = false;
  for (unsigned char type = 0; type < areas.Count(); ++type) {
    const hfsplus::VolumeArea<unsigned int>& area = areas[type];
    if (area.flag) {
      if (!inside)
        result = area.limits[Index(state)];
      else
        result.last = area.limits[Index(state)].last;
      inside = true;
    } else if (inside) {
      break;
    }
  }
  return result;
}

BlockRange VolumeScheme::ConvertAreaLimitsBetweenAreaStates(const BlockRange& range, VolumeState from,
                                                            VolumeState to) const {
  if (Index(from) == Index(to)) return range;
  for (unsigned int type = 0; type < 3; ++type) {
    const BlockRange common = areas[static_cast<unsigned char>(type)].limits[Index(from)].IntersectionWith(range);
    if (!hfsplus::IsProper(common)) continue;
    return ConvertWithin(static_cast<VolumeAreaType>(type), range, from, to);
  }
  return {};
}

BlockRange VolumeScheme::ConvertAreaLimitsBetweenSpecialFileAreaStates(BlockRange range, VolumeState from,
                                                                       VolumeState to) const {
  return ConvertWithin(VolumeAreaType::kSpecialFiles, range, from, to);
}

BlockRange VolumeScheme::ConvertAreaLimitsBetweenIntersectionAreaStates(BlockRange range, VolumeState from,
                                                                        VolumeState to) const {
  return ConvertWithin(VolumeAreaType::kIntersection, range, from, to);
}

BlockRange VolumeScheme::ConvertAreaLimitsBetweenMirroredAreaStates(BlockRange range, VolumeState from,
                                                                    VolumeState to) const {
  return ConvertWithin(VolumeAreaType::kMirrored, range, from, to);
}

BlockRange VolumeScheme::ConvertWithin(VolumeAreaType type, BlockRange range, VolumeState from,
                                       VolumeState to) const {
  if (range.IsEmpty() || range.last < range.first) return {};
  const unsigned int count = blockCount[Index(from)];
  if (range.first >= count) return {};
  if (range.last >= count) range.last = count - 1;
  const BlockRange& a = Limits(type, from);
  const BlockRange& b = Limits(type, to);
  if (a.IsEmpty() || b.IsEmpty()) return {};
  // A range that starts before the area has no place in it (checked
  // before the offset is taken, so that it cannot wrap).
  if (range.first < a.first) return {};
  const unsigned long long x = static_cast<unsigned long long>(range.first - a.first) + b.first;
  if (x < b.first || x > b.last) return {};
  BlockRange rest(static_cast<unsigned int>(x), b.last);
  return rest.ChopInTwoPartsByLength(range.Length());
}

}  // namespace resizer

KESTROM_HFSPLUS_BUFFERED_ARRAY(, ::resizer::hfsplus::FreeSpace, unsigned char);
