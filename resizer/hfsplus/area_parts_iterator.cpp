#include "resizer/hfsplus/area_parts_iterator.h"

#include <algorithm>
#include <vector>

#include "resizer/hfsplus/raw_volume_manipulator.h"

namespace resizer {

using hfsplus::AreaWithOffset;
using hfsplus::BlockRange;

namespace area_parts_iterator_cpp { namespace {

bool HoldsBlocks(const BlockRange& r) { return !r.IsEmpty() && r.last >= r.first; }

BlockRange Front(const BlockRange& r, unsigned int n) {
  BlockRange rest = r;
  return rest.ChopInTwoPartsByLength(n);
}

} }  // namespace area_parts_iterator_cpp

namespace hfsplus {

HFSPlusForkDefragmenter::HFSPlusForkDefragmenter(::hfsplus::tHFSPlusForkData& f) : fork(f) {
  current.SetState(VolumeState::kPast);
  working.SetState(VolumeState::kPast);
  destination.SetState(VolumeState::kFuture);
  current.Add(fork.extents.extent, 8);
}

AreaPartsLightIterator::AreaPartsLightIterator(unsigned int blocks, const AreaLimitsPair<unsigned int>& pair)
    : partBlocks(blocks), restFrom(pair.from), restTo(pair.to) {
  if (partBlocks == 0 || pair.from.Length() != pair.to.Length()) ThrowInternal(COMMON_LOCATION, kAreaCannotConstruct);
  if (!restFrom.IsEmpty() || !restTo.IsEmpty()) MakeCurPart();
}

void AreaPartsLightIterator::MakeCurPart() {
  const unsigned int n = std::min({restTo.Length(), restFrom.Length(), partBlocks});
  const AreaLimits<unsigned int> f = restFrom.ChopInTwoPartsByLength(n);
  const AreaLimits<unsigned int> t = restTo.ChopInTwoPartsByLength(n);
  part = AreaLimitsPair<unsigned int>(f, t);
}

void AreaPartsLightIterator::operator++(int) {
  const bool restsEmpty = restFrom.IsEmpty() && restTo.IsEmpty();
  if (restsEmpty && part.from.IsEmpty() && part.to.IsEmpty()) return;
  if (!restsEmpty)
    MakeCurPart();
  else
    part = AreaLimitsPair<unsigned int>();
}

}  // namespace hfsplus

// The search.

AreaIntersectionArray::AreaIntersectionArray(HFSPlusRawVolumeManipulator& m, hfsplus::ExtentsDescriptorArray& from,
                                             hfsplus::ExtentsDescriptorArray& to,
                                             hfsplus::AreaWithOffsetArray (&r)[2])
    : results(r), manipulator(m) {
  results[0].Clear();
  results[1].Clear();
  const unsigned int fs = VolumeScheme::Index(from.State()), ts = VolumeScheme::Index(to.State());
  // Lists numbered in one volume can overlap whatever the partitions
  // share (a move inside the target); lists of two volumes only when the
  // partitions share sectors.
  if (fs != ts && manipulator.IsVolumesNotIntersectReally()) return;
  // Every from extent against every to extent: a piece that a later from
  // extent holds is found as well as one of an earlier extent.
  unsigned int toOffset = 0;
  for (unsigned int j = 0; j < to.Count(); ++j) {
    const BlockRange t = to.Run(j);
    const unsigned int tBlocks = to[j].blockCount.Get();
    if (area_parts_iterator_cpp::HoldsBlocks(t)) {
      const BlockRange tc = Convert(t, to.State(), from.State());
      unsigned int fromOffset = 0;
      for (unsigned int i = 0; i < from.Count() && area_parts_iterator_cpp::HoldsBlocks(tc); ++i) {
        const BlockRange f = from.Run(i);
        const BlockRange common = hfsplus::CommonBlocks(tc, f);
        if (area_parts_iterator_cpp::HoldsBlocks(common)) {
          AreaWithOffset a, b;
          a.limits = common;
          a.offset = fromOffset + (common.first - f.first);
          b.limits = Convert(common, from.State(), to.State());
          if (b.limits.Length() != common.Length() || b.limits.first < t.first || b.limits.last > t.last)
            ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
          b.offset = toOffset + (b.limits.first - t.first);
          results[0].Add(a);
          results[1].Add(b);
        }
        fromOffset += from[i].blockCount.Get();
      }
    }
    toOffset += tBlocks;
  }
}

BlockRange AreaIntersectionArray::Convert(const BlockRange& r, VolumeState from, VolumeState to) const {
  if (VolumeScheme::Index(from) == VolumeScheme::Index(to)) return r;
  if (from == VolumeState::kPast) return manipulator.ConvertPastAreaLimitsToFuture(r);
  return manipulator.ConvertFutureAreaLimitsToPast(r);
}

// The iteration.

AreaPartsIterator::AreaPartsIterator(HFSPlusRawVolumeManipulator& m, hfsplus::ExtentsDescriptorArray& from,
                                     hfsplus::ExtentsDescriptorArray& to, hfsplus::BuffersPoolForMoveOperation& p)
    : manipulator(m),
      fromList(from),
      toList(to),
      pool(p),
      fromParts(from, p.sourceParts),
      toParts(to, p.destinationParts),
      intersections(m, from, to, p.offsetMaps),
      sequence(p.pairs) {
  sequence.Clear();
  if (manipulator.BufferSectors() == 0 || from.TotalBlocks() != to.TotalBlocks() ||
      (from.State() != VolumeState::kPast && to.State() == VolumeState::kPast))
    ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
  if (pool.sourceParts.Count() != 0 || pool.destinationParts.Count() != 0)
    MakeCurPart();
  else
    sequence.Add(hfsplus::AreaLimitsPair<unsigned int>());
}

unsigned int AreaPartsIterator::PartBlocks() const {
  const unsigned int n = manipulator.BlockSize();
  return std::max(1u, n == 0 ? 0u : manipulator.BufferSectors() / n);
}

bool AreaPartsIterator::AtEnd() const {
  return pool.sourceParts.Count() == 0 && pool.destinationParts.Count() == 0 && sequence.Count() != 0 &&
         sequence[0].from.IsEmpty() && sequence[0].to.IsEmpty();
}

void AreaPartsIterator::MakeCurPart() {
  // What is left to move, to start a batch again with smaller pairs.
  std::vector<AreaWithOffset> fromLeft, toLeft;
  for (unsigned int i = 0; i < pool.sourceParts.Count(); ++i) fromLeft.push_back(pool.sourceParts[i]);
  for (unsigned int i = 0; i < pool.destinationParts.Count(); ++i) toLeft.push_back(pool.destinationParts[i]);
  for (unsigned int limit = PartBlocks();; limit = (limit + 1) / 2) {
    if (MakeBatch(limit)) return;
    if (limit == 1) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    sequence.Clear();
    pool.sourceParts.Clear();
    pool.destinationParts.Clear();
    for (const AreaWithOffset& a : fromLeft) pool.sourceParts.Add(a);
    for (const AreaWithOffset& a : toLeft) pool.destinationParts.Add(a);
  }
}

bool AreaPartsIterator::MakeBatch(unsigned int limit) {
  batchLimit = limit;
  cycle = false;
  sequence.Clear();
  const AreaWithOffset f = fromParts.Next(), t = toParts.Next();
  if (!area_parts_iterator_cpp::HoldsBlocks(f.limits) || !area_parts_iterator_cpp::HoldsBlocks(t.limits) || f.offset != t.offset)
    ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
  const unsigned int n = std::min({t.limits.Length(), f.limits.Length(), batchLimit});
  const hfsplus::AreaLimitsPair<unsigned int> pair(area_parts_iterator_cpp::Front(f.limits, n), area_parts_iterator_cpp::Front(t.limits, n));
  sequence.Add(pair);
  if (!(fromParts.Cut(pair.from) == pair.from) || !(toParts.Cut(pair.to) == pair.to))
    ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
  // Every pair is looked at once, from the last one placed back to the
  // front; what each must wait for is placed in front of everything.
  unsigned int p = 0;
  for (;;) {
    const hfsplus::AreaLimitsPair<unsigned int> current = sequence[p];
    AreaWithOffset d;
    d.limits = current.to;
    d.offset = toList.CalculateOffsetFromFileBeginForBlock(current.to.first);
    if (d.offset == hfsplus::ExtentsDescriptorArray::kNoBlock) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    const unsigned int k = MakeSequenceFor(d, p);
    if (cycle) return false;
    if (p + k == 0) break;
    p = p + k - 1;
  }
  return true;
}

unsigned int AreaPartsIterator::MakeSequenceFor(AreaWithOffset d, unsigned int position) {
  if (!area_parts_iterator_cpp::HoldsBlocks(d.limits) || pool.offsetMaps[0].Entries() == 0 || pool.offsetMaps[1].Entries() == 0) return 0;
  if (VolumeScheme::Index(fromList.State()) != VolumeScheme::Index(toList.State())) {
    if (toList.State() == VolumeState::kPast) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    d.limits = manipulator.ConvertFutureAreaLimitsToPast(d.limits);
    if (!area_parts_iterator_cpp::HoldsBlocks(d.limits)) return 0;
  }
  unsigned int inserted = 0;
  for (;;) {
    // The next piece of this fork's old data inside the destination.
    const AreaWithOffset x = pool.offsetMaps[0].Find(d.limits);
    if (!area_parts_iterator_cpp::HoldsBlocks(x.limits)) break;
    // Old data that a pair still waiting behind this one reads: no order
    // of the two keeps both (a cycle); nothing of the batch is written yet.
    for (unsigned int i = position + inserted + 1; i < sequence.Count(); ++i)
      if (area_parts_iterator_cpp::HoldsBlocks(hfsplus::CommonBlocks(sequence[i].from, x.limits))) {
        cycle = true;
        return inserted;
      }
    // Old data not yet scheduled, whatever its fork offset: it moves first.
    inserted += AddToSequence(x);
  }
  return inserted;
}

unsigned int AreaPartsIterator::AddToSequence(AreaWithOffset x) {
  unsigned int count = 0;
  for (;;) {
    // The first part not yet moved that holds blocks of x.
    BlockRange z;
    unsigned int offset = 0;
    for (unsigned int i = 0; i < pool.sourceParts.Count(); ++i) {
      const AreaWithOffset& part = pool.sourceParts[i];
      z = hfsplus::CommonBlocks(part.limits, x.limits);
      if (area_parts_iterator_cpp::HoldsBlocks(z)) {
        offset = part.offset + (z.first - part.limits.first);
        break;
      }
      z = BlockRange();
    }
    if (!area_parts_iterator_cpp::HoldsBlocks(z)) break;
    const BlockRange y = toParts[offset];
    if (!area_parts_iterator_cpp::HoldsBlocks(y)) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    const unsigned int m = std::min({y.Length(), z.Length(), batchLimit});
    const hfsplus::AreaLimitsPair<unsigned int> pair(area_parts_iterator_cpp::Front(z, m), area_parts_iterator_cpp::Front(y, m));
    if (pair.from.IsEmpty() || pair.to.IsEmpty()) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    if (sequence.Count() == 0)
      sequence.Add(pair);
    else
      sequence.Split(0, pair);
    if (!(fromParts.Cut(pair.from) == pair.from) || !(toParts.Cut(pair.to) == pair.to))
      ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
    ++count;
  }
  return count;
}

void AreaPartsIterator::operator++(int) {
  const bool fromLeft = pool.sourceParts.Count() != 0, toLeft = pool.destinationParts.Count() != 0;
  if (!fromLeft && !toLeft) {
    if (sequence.Count() == 0) ThrowInternal(COMMON_LOCATION, hfsplus::kIndexOutOfOrder);
    if (sequence[0].from.IsEmpty() && sequence[0].to.IsEmpty()) return;
  }
  if (sequence.Count() == 0 || fromLeft != toLeft ||
      ((fromLeft || toLeft) && sequence[0].from.IsEmpty() && sequence[0].to.IsEmpty()))
    ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
  sequence.Delete(0);
  if (!fromLeft && !toLeft && sequence.Count() == 0)
    sequence.Add(hfsplus::AreaLimitsPair<unsigned int>());
  else if (sequence.Count() == 0)
    MakeCurPart();
}

}  // namespace resizer
