// Where the carried clusters of a resized NTFS volume land. The question is
// asked once per carried piece of every runlist and of the copy, so every
// answer comes from the cumulative counts of the carried map: a lookup and
// at most a partial 128-bit group at each end, and no allocation.
//
// With an unchanged or smaller cluster (factor F = source / destination
// sectors per cluster) the carried pieces outside the window are packed
// from destination cluster 0 in source order, the window's carried pieces
// keep their disk position, and its holes take the first pieces after it.
// With a larger cluster the tables of the enlarging road decide.

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

void NTFSProcessor::EnlargePlacement::BuildRanks() {
  leaderRank = std::make_unique<FastBitmap<Bitmap>>(leaders);
  inPlaceView = std::make_unique<ShiftedBitmap<Bitmap>>(inPlace, inPlaceFirst);
  inPlaceRank = std::make_unique<FastBitmap<ShiftedBitmap<Bitmap>>>(*inPlaceView);
  inPlaceCount = inPlaceRank->Total();
}

void NTFSProcessor::BuildCarriedRanks() {
  m_carriedPieces.reset();
  m_carriedRank = std::make_unique<FastBitmap<Bitmap>>(m_usedClusters);
  m_carriedPieces = std::make_unique<FactoredBitmap<FastBitmap<Bitmap>>>(*m_carriedRank, m_shrinkFactor);
}

const FastBitmap<Bitmap>& NTFSProcessor::CarriedRank() const {
  if (!m_carriedRank) ThrowInternal(COMMON_LOCATION, "Internal error: carried map not prepared");
  return *m_carriedRank;
}

const FactoredBitmap<FastBitmap<Bitmap>>& NTFSProcessor::CarriedPieces() const {
  if (!m_carriedPieces) ThrowInternal(COMMON_LOCATION, "Internal error: carried map not prepared");
  return *m_carriedPieces;
}

unsigned long long NTFSProcessor::BlockPlacement(unsigned long long n) const {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  const unsigned long long clusters = m_destination->blockCount;
  if (m_enlargeFactor > 1) {
    const EnlargePlacement& e = m_enlarge;
    if (n >= m_plan.metadataIndex) {
      const unsigned long long at = n - m_plan.metadataIndex + e.metaStart;
      if (at >= e.metaEnd) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap #3");
      return at;
    }
    unsigned long long q = e.placementFilled ? e.placement.Get(n) : n;
    if (q >= e.metaCompactStart) q += e.metaEnd - e.metaStart;
    // A compact position skips the clusters whose blocks stay in place.
    if (e.inPlaceCount != 0) q = e.inPlaceRank->FindZero(0, q);
    if (q >= clusters) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap #1");
    return q;
  }
  const PlacementPlan& d = m_destination->m_plan;
  unsigned long long at;
  if (n < d.destWindowStart) {
    at = n;
  } else if (n - d.destWindowStart < m_plan.windowFill) {
    // A hole of the window, lowest first.
    const unsigned long long start = m_plan.windowStart;
    at = CarriedPieces().FindFree(start, n - d.destWindowStart) - start + d.destWindowStart;
  } else {
    at = d.destWindowEnd + (n - d.destWindowStart - m_plan.windowFill);
  }
  if (at >= clusters) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap #1");
  return at;
}

unsigned long long NTFSProcessor::RemapBlock(unsigned long long piece) const {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  const FactoredBitmap<FastBitmap<Bitmap>>& pieces = CarriedPieces();
  if (m_enlargeFactor > 1) {
    const EnlargePlacement& e = m_enlarge;
    const unsigned long long ordinal = pieces.Count(0, piece);
    if (ordinal < e.leaders.Count() && e.leaders.Get(ordinal))
      return BlockPlacement(e.leaderRank->CountBefore(ordinal));
    // Not a leader: the cluster must lie in a block that stays in place.
    if (e.inPlaceCount == 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: non-first block in NTFSProcessor::RemapBlock #1");
    const auto shift =
        (static_cast<long long>(firstSector) - static_cast<long long>(m_destination->firstSector)) /
        static_cast<long long>(blockSectors);
    const long long position = static_cast<long long>(piece) + shift;
    const unsigned long long k = m_enlargeFactor;
    if (position < 0 || !ViewTest(*e.inPlaceView, static_cast<unsigned long long>(position) / k))
      ThrowInternal(COMMON_LOCATION, "Internal error: non-first block in NTFSProcessor::RemapBlock #2");
    const unsigned long long block = static_cast<unsigned long long>(position) / k;
    const unsigned long long slot = static_cast<unsigned long long>(position) % k;
    if (slot != 0) {
      // The slots before this cluster's must be placeholders of the block.
      const unsigned long long rank = e.inPlaceRank->CountBefore(block);
      for (unsigned long long i = 0; i < slot; ++i) {
        const unsigned long long bit = rank * k + i;
        if (bit >= e.zeroSlots.Count() || !e.zeroSlots.Get(bit))
          ThrowInternal(COMMON_LOCATION, "Internal error: non-first block in NTFSProcessor::RemapBlock #3");
      }
    }
    if (block >= m_destination->blockCount)
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap #2");
    return block;
  }
  const unsigned long long cluster = piece / m_shrinkFactor;
  if (!ViewTest(m_usedClusters, cluster)) {
    if (cluster >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in NTFSProcessor::RemapBlock");
    ThrowInternal(COMMON_LOCATION, "Internal error: free block in NTFSProcessor::RemapBlock");
  }
  if (piece < m_plan.windowStart) return BlockPlacement(pieces.Count(0, piece));
  if (piece >= m_plan.windowEnd)
    return BlockPlacement(m_plan.placedBelow + pieces.Count(m_plan.windowEnd, piece));
  // Inside the window the piece keeps its sectors on the disk.
  const unsigned long long pieceSectors = m_destination->blockSectors;
  return (piece * pieceSectors + firstSector - m_destination->firstSector) / pieceSectors;
}

unsigned long long NTFSProcessor::AllocateBlockForAttrlist() {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  const unsigned long long clusters = m_destination->blockCount;
  if (m_enlargeFactor > 1) {
    EnlargePlacement& e = m_enlarge;
    while (e.placedEnd < clusters) {
      unsigned long long c = e.placedEnd;
      // Past the metadata area, the kept range and the blocks in place.
      for (;;) {
        if (c >= e.metaStart && c < e.metaEnd) {
          c = e.metaEnd;
        } else if (c >= e.keptStart && c < e.keptEnd) {
          c = e.keptEnd;
        } else if (e.inPlaceCount != 0 && ViewTest(*e.inPlaceView, c)) {
          ++c;
        } else {
          break;
        }
      }
      if (c < clusters) {
        e.placedEnd = c + 1;
        return c;
      }
      e.placedEnd = clusters;
    }
    // Then the free positions of the kept range, which the destination's
    // used-cluster bitmap holds by compact offset from the range's start.
    Bitmap& kept = m_destination->m_usedClusters;
    if (e.keptCursor == kNone) throw FullCopyingRequired(COMMON_LOCATION);
    const unsigned long long free = kept.FindZero(e.keptCursor, 0, kept.Count());
    if (free == kNone) {
      e.keptCursor = kNone;
      throw FullCopyingRequired(COMMON_LOCATION);
    }
    kept.Set(free, true);
    e.keptCursor = free + 1;
    unsigned long long c = free;
    if (e.inPlaceCount != 0) {
      const unsigned long long compactStart = e.keptStart - e.inPlaceRank->CountBefore(e.keptStart);
      c = e.inPlaceRank->FindZero(0, compactStart + free);
    } else {
      c += e.keptStart;
    }
    if (c >= e.keptEnd) {
      e.keptCursor = kNone;
      throw FullCopyingRequired(COMMON_LOCATION);
    }
    return c;
  }
  const PlacementPlan& d = m_destination->m_plan;
  while (m_placedEnd < clusters) {
    unsigned long long c = m_placedEnd;
    if (c >= m_windowCursor && c < d.destWindowEnd) c = d.destWindowEnd;
    if (c < clusters) {
      m_placedEnd = c + 1;
      return c;
    }
    m_placedEnd = clusters;
  }
  // Then the lowest holes of the window left after its filled pieces.
  if (m_windowCursor >= d.destWindowEnd) throw FullCopyingRequired(COMMON_LOCATION);
  // Window piece p lies at destination cluster p + (W0 - A); the sum wraps
  // back into range when the destination starts later than the source.
  const unsigned long long free =
      CarriedPieces().FindFree(m_windowCursor + m_plan.windowStart - d.destWindowStart, 0);
  const unsigned long long c = free + d.destWindowStart - m_plan.windowStart;
  if (c >= m_windowCursor && c < d.destWindowEnd) {
    m_windowCursor = c + 1;
    return c;
  }
  m_windowCursor = d.destWindowEnd;
  throw FullCopyingRequired(COMMON_LOCATION);
}

}  // namespace resizer
