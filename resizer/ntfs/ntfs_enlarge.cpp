// A resize to a larger cluster once the source block table exists: which
// blocks can stay where their source clusters already lie (on one disk),
// where the rebuilt metadata goes, the order in which the other blocks are
// written and their destination clusters, with the read-ahead that keeps
// an overlapping copy from overwriting source data not yet read; then the
// copy itself and the rewrite of each extent for the new cluster.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/int_math.h"
#include "resizer/bitmap.h"
#include "resizer/block_copy.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_enlarge_cpp { namespace {

constexpr unsigned long long kCopyBytes = 16ull << 20;
constexpr unsigned long long kLargest = ~0ull - 255;

// Orders slot indices by the table values stored at them.
class ArrayIndexLess {
 public:
  explicit ArrayIndexLess(const NumberArray& array) : m_array(array) {}
  bool operator()(unsigned long long a, unsigned long long b) const { return m_array.Get(a) < m_array.Get(b); }

 private:
  const NumberArray& m_array;
};

// The second sector of the NTLDR-style boot area our format writes begins
// with the loader's counted name.
constexpr unsigned char kNtldrName[12] = {0x05, 0x00, 'N', 0x00, 'T', 0x00, 'L', 0x00, 'D', 0x00, 'R', 0x00};

} }  // namespace ntfs_enlarge_cpp

// ---- Blocks in place -----------------------------------------------------------

unsigned long long NTFSProcessor::DestinationBlockShift(unsigned long long block, unsigned long long minimum,
                                                        unsigned long long maximum, unsigned long long residue) const {
  if (HasDecompressMap() && m_decompressMap.Get(block) != 0) return kNone;
  const unsigned long long k = m_enlargeFactor;
  unsigned long long m = kNone;
  for (unsigned long long i = 0; i < k; ++i) {
    const unsigned long long v = m_srcBlockTable.Get(block * k + i);
    if (v == 0) break;
    if (v == 1) continue;
    const unsigned long long c = BlockBitmapFind(v - 2);
    const unsigned long long t = c + k - i;
    if (m == kNone) {
      if (t < minimum || t > maximum) return kNone;
      if (residue != kNone && t % k != residue) return kNone;
      m = t;
    } else if (t != m) {
      return kNone;
    }
  }
  if (m == kNone) ThrowInternal(COMMON_LOCATION, "Internal error: empty destination block");
  return m;
}

std::pair<unsigned long long, unsigned long long> NTFSProcessor::RemapBlockSource(unsigned long long ordinal,
                                                                                  unsigned int sector) const {
  const NTFSProcessor& d = *m_destination;
  const unsigned long long x = firstSector + sector + BlockBitmapFind(ordinal) * blockSectors - d.firstSector;
  return {x / d.blockSectors, x % d.blockSectors};
}

void NTFSProcessor::CalculateExactBlockBitmap() {
  NTFSProcessor& d = *m_destination;
  EnlargePlacement& e = m_enlarge;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long ss = blockSectors;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long n0 = m_dataBlocks;
  const unsigned long long used = d.blockCount - d.freeBlocks;
  const unsigned long long meta = used - n0;
  e.placement.Clear();
  e.placementFilled = false;
  e.leaders.Init(0, 0);
  e.inPlace.Init(0, 0);
  e.inPlaceFirst = e.inPlaceCount = 0;
  e.zeroSlots.Init(0, 0);
  e.keptStart = e.keptEnd = e.keptCursor = e.placedEnd = 0;
  e.metaStart = e.metaCompactStart = d.m_bootClusters;
  e.metaEnd = e.metaStart + meta;
  m_plan.metadataIndex = n0;
  auto finish = [&] { e.BuildRanks(); };
  if (d.disk != disk || disk == nullptr) return finish();

  const unsigned long long misalign = (firstSector % ss + ss - d.firstSector % ss) % ss;
  const unsigned long long room = used * sd + 1;
  const unsigned long long slack = d.m_noShift || d.fsSectors < room ? 0 : d.fsSectors - room;
  if (slack < misalign) return finish();
  const unsigned long long jmax = std::min(k - 1, (slack - misalign) / ss);
  const unsigned long long first =
      (d.m_bootClusters * sd + std::max(d.firstSector + misalign, firstSector) - firstSector) / ss;
  const unsigned long long last = std::min<unsigned long long>(
      blockCount, (std::max(firstSector, d.firstSector + d.fsSectors - misalign - 1) - firstSector) / ss);
  const unsigned long long end = std::min<unsigned long long>(last, m_usedClusters.Count());
  if (end <= first || CarriedRank().Count(first, end) == 0) return finish();

  struct Tally {
    unsigned long long slots = 0;
    unsigned long long blocks = 0;
    unsigned long long smallest = kNone;
    unsigned long long largest = 0;
  };
  std::vector<Tally> tally(k);
  for (unsigned long long b = 0; b < n0; ++b) {
    const unsigned long long m = DestinationBlockShift(b, first + k, last, kNone);
    if (m == kNone) continue;
    Tally& t = tally[m % k];
    for (unsigned long long i = 0; i < k; ++i)
      if (m_srcBlockTable.Get(b * k + i) != 1) ++t.slots;
    ++t.blocks;
    t.smallest = std::min(t.smallest, m);
    t.largest = std::max(t.largest, m);
  }
  const long long offset = static_cast<long long>(d.firstSector + misalign) - static_cast<long long>(firstSector);
  const unsigned long long dividend =
      static_cast<unsigned long long>((offset % static_cast<long long>(sd) + static_cast<long long>(sd)) %
                                      static_cast<long long>(sd));
  if (dividend % ss != 0) ThrowInternal(COMMON_LOCATION, "Internal error: min shift miscalculated");
  const unsigned long long r0 = dividend / ss;
  unsigned long long bestJ = 0;
  unsigned long long best = 0;
  for (unsigned long long j = 0; j <= jmax; ++j) {
    const unsigned long long total = tally[(r0 + j) % k].slots;
    if (total > best) {
      best = total;
      bestJ = j;
    }
  }
  if (best == 0) return finish();

  // The new volume starts where most blocks line up.
  const unsigned long long shift = misalign + bestJ * ss;
  d.firstSector += shift;
  d.partitionSectors -= shift;
  d.fsSectors -= shift;
  d.m_hiddenSectors += static_cast<unsigned int>(shift);
  d.blockCount = std::min((d.fsSectors - 1) / sd, ntfs_enlarge_cpp::kLargest);
  d.m_totalSectors = d.blockCount * sd;
  const unsigned long long clusterBytes = sd * sectorSize;
  d.freeBlocks = d.blockCount - (Common::CeilDiv(d.blockCount, 8 * clusterBytes) + Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes) +
                                 n0 + d.m_logClusters);
  const unsigned long long r = (r0 + bestJ) % k;
  const Tally& chosen = tally[r];
  const long long lo = static_cast<long long>(ss * chosen.smallest + firstSector) - static_cast<long long>(sd) -
                       static_cast<long long>(d.firstSector);
  const long long hi = static_cast<long long>(ss * chosen.largest + firstSector) - static_cast<long long>(d.firstSector);
  if (lo < 0 || lo >= hi || lo % static_cast<long long>(sd) != 0 || hi % static_cast<long long>(sd) != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: min/max block miscalculated");
  const unsigned long long f = static_cast<unsigned long long>(lo) / sd;
  const unsigned long long eEnd = static_cast<unsigned long long>(hi) / sd;
  e.inPlace.Init(eEnd - f, 0);
  unsigned long long count = 0;
  // Two blocks can line up with one cluster, each with data where the
  // other has a placeholder ([data, hole] and [hole, data]): only the first
  // stays, or the zeroing would wipe the other's data.
  Bitmap moved;
  moved.Init(n0, 0);
  for (unsigned long long b = 0; b < n0; ++b) {
    const unsigned long long m = DestinationBlockShift(b, first + k, last, r);
    if (m == kNone) continue;
    ++count;
    if (e.inPlace.Get((m - chosen.smallest) / k)) {
      moved.Set(b, true);
      continue;
    }
    e.inPlace.Set((m - chosen.smallest) / k, true);
  }
  if (count != chosen.blocks) ThrowInternal(COMMON_LOCATION, "Internal error: exact block count miscalculated");

  // The metadata area goes where it costs the fewest blocks in place.
  if (f < e.metaEnd) {
    if (d.blockCount - eEnd >= meta) {
      e.metaStart = eEnd;
      e.metaEnd = eEnd + meta;
    } else {
      auto inPlaceAt = [&](unsigned long long c) { return c >= f && c < eEnd && e.inPlace.Get(c - f); };
      unsigned long long start = e.metaStart;
      unsigned long long inside = 0;
      for (unsigned long long c = start; c < start + meta; ++c) inside += inPlaceAt(c) ? 1 : 0;
      unsigned long long bestStart = start;
      unsigned long long fewest = inside;
      while (fewest != 0 && start + meta < d.blockCount) {
        inside -= inPlaceAt(start) ? 1 : 0;
        inside += inPlaceAt(start + meta) ? 1 : 0;
        ++start;
        if (inside < fewest) {
          fewest = inside;
          bestStart = start;
        }
      }
      e.metaStart = bestStart;
      e.metaEnd = bestStart + meta;
      for (unsigned long long c = e.metaStart; c < e.metaEnd; ++c)
        if (inPlaceAt(c)) e.inPlace.Set(c - f, false);
    }
  }
  e.inPlaceFirst = f;
  e.BuildRanks();
  e.metaCompactStart = e.metaStart - e.inPlaceRank->CountBefore(e.metaStart);

  // Blocks in place leave the table; their placeholder slots are zeroed
  // after the copy.
  if (e.inPlaceCount != 0) e.zeroSlots.Init(k * e.inPlaceCount, 0);
  unsigned long long kept = 0;
  for (unsigned long long b = 0; b < n0; ++b) {
    const unsigned long long m = DestinationBlockShift(b, first + k, last, r);
    const unsigned long long cluster = m == kNone ? kNone : f + (m - chosen.smallest) / k;
    if (m == kNone || moved.Get(b) || (cluster >= e.metaStart && cluster < e.metaEnd)) {
      if (kept != b) {
        for (unsigned long long i = 0; i < k; ++i) m_srcBlockTable.Set(kept * k + i, m_srcBlockTable.Get(b * k + i));
        if (HasDecompressMap()) m_decompressMap.Set(kept, m_decompressMap.Get(b));
      }
      ++kept;
      continue;
    }
    const unsigned long long rank = e.inPlaceRank->CountBefore(cluster);
    for (unsigned long long i = 0; i < k; ++i)
      if (m_srcBlockTable.Get(b * k + i) == 1) e.zeroSlots.Set(rank * k + i, true);
  }
  m_srcBlockTable.Shrink(k * kept);
  if (HasDecompressMap()) m_decompressMap.Shrink(kept);
  m_dataBlocks = kept;
  m_plan.metadataIndex = kept;
}

// ---- Write order and placement -----------------------------------------------------

void NTFSProcessor::SortSrcBlockTable(unsigned long long first, unsigned long long end) {
  const EnlargePlacement& e = m_enlarge;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long n = m_dataBlocks;
  const bool continuation = HasDecompressMap() && HasContinuationCode();
  auto entry = [&](unsigned long long b) { return HasDecompressMap() ? m_decompressMap.Get(b) : 0; };
  std::vector<unsigned long long> front;
  std::vector<unsigned long long> back;
  for (unsigned long long b = 0; b < n;) {
    unsigned long long g = 1;
    if (continuation && entry(b) == 1)
      while (b + g < n && entry(b + g) == 2) ++g;
    unsigned long long binding = kNone;
    unsigned long long any = kNone;
    for (unsigned long long s = b * k; s < (b + g) * k; ++s) {
      const unsigned long long ordinal = m_srcBlockTable.Get(s) - 2;
      if (any == kNone || ordinal < m_srcBlockTable.Get(any) - 2) any = s;
      bool bind = ordinal < m_bootClusters;
      if (!bind && ordinal >= first && ordinal < end)
        bind = e.inPlaceCount == 0 || !ViewTest(*e.inPlaceView, RemapBlockSource(ordinal, 0).first);
      if (bind && (binding == kNone || ordinal < m_srcBlockTable.Get(binding) - 2)) binding = s;
    }
    if (binding != kNone)
      front.push_back(binding);
    else
      back.push_back(any);
    b += g;
  }
  const ntfs_enlarge_cpp::ArrayIndexLess less(m_srcBlockTable);
  std::sort(front.begin(), front.end(), less);
  std::sort(back.begin(), back.end(), less);
  std::vector<unsigned long long> order;
  order.reserve(n);
  for (const std::vector<unsigned long long>* list : {&front, &back}) {
    for (unsigned long long key : *list) {
      unsigned long long b = key / k;
      while (continuation && b > 0 && entry(b) == 2) --b;
      do {
        order.push_back(b++);
      } while (continuation && b < n && entry(b) == 2);
    }
  }
  if (order.size() != n) ThrowInternal(COMMON_LOCATION, "Internal error: failed to init index table");
  // Applied in place along its cycles: new block i is old block order[i].
  Bitmap done;
  done.Init(n, 0);
  std::vector<unsigned long long> slots(k);
  for (unsigned long long i = 0; i < n; ++i) {
    if (done.Get(i) || order[i] == i) continue;
    for (unsigned long long s = 0; s < k; ++s) slots[s] = m_srcBlockTable.Get(i * k + s);
    const unsigned long long saved = entry(i);
    unsigned long long at = i;
    while (order[at] != i) {
      const unsigned long long from = order[at];
      for (unsigned long long s = 0; s < k; ++s) m_srcBlockTable.Set(at * k + s, m_srcBlockTable.Get(from * k + s));
      if (HasDecompressMap()) m_decompressMap.Set(at, m_decompressMap.Get(from));
      done.Set(at, true);
      at = from;
    }
    for (unsigned long long s = 0; s < k; ++s) m_srcBlockTable.Set(at * k + s, slots[s]);
    if (HasDecompressMap()) m_decompressMap.Set(at, saved);
    done.Set(at, true);
  }
}

void NTFSProcessor::InitOrderArray(NumberArray& order, unsigned long long first, unsigned long long end,
                                   unsigned long long low, unsigned long long high) {
  const EnlargePlacement& e = m_enlarge;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long n = m_dataBlocks;
  order.Init(high - low, n);
  auto put = [&](unsigned long long p, unsigned long long value) {
    if (p >= low && p < high) order.Set(p - low, value);
  };
  for (unsigned long long s = 0; s < n * k; ++s) {
    const unsigned long long g = m_srcBlockTable.Get(s) - 2;
    if (g < first || g >= end) continue;
    const unsigned long long c = RemapBlockSource(g, 0).first;
    if (e.inPlaceCount != 0) {
      if (!ViewTest(*e.inPlaceView, c)) put(c - e.inPlaceRank->CountBefore(c), s / k);
    } else {
      const unsigned long long to = RemapBlockSource(g, blockSectors - 1).first;
      for (unsigned long long x = c; x <= to; ++x) put(x, s / k);
    }
  }
  const unsigned long long m1 = e.metaCompactStart + (e.metaEnd - e.metaStart);
  for (unsigned long long p = std::max(low, e.metaCompactStart); p < std::min(high, m1); ++p) order.Set(p - low, n);
}

void NTFSProcessor::PrepareEnlargeCluster() {
  NTFSProcessor& d = *m_destination;
  EnlargePlacement& e = m_enlarge;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long ss = blockSectors;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long n = m_dataBlocks;
  const FastBitmap<Bitmap>& rank = CarriedRank();
  const unsigned long long usedEnd = std::min<unsigned long long>(m_usedClusters.Count(), blockCount);
  const unsigned long long u = rank.Count(0, usedEnd);

  unsigned long long o0 = 0, o1 = 0, z0 = 0, z1 = 0;
  if (d.disk == disk && disk != nullptr) {
    const unsigned long long lo = std::max(firstSector, d.firstSector);
    const unsigned long long hi = std::min(d.firstSector + sd * d.blockCount, firstSector + ss * blockCount);
    if (lo < hi) {
      const unsigned long long a = (lo - firstSector) / ss;
      const unsigned long long b = (hi - firstSector - 1) / ss + 1;
      o0 = rank.Count(0, a);
      o1 = rank.Count(0, b);
      if (o0 < o1) {
        z0 = RemapBlockSource(o0, 0).first;
        z1 = RemapBlockSource(o1 - 1, static_cast<unsigned int>(ss - 1)).first + 1;
      } else {
        o0 = o1 = 0;
      }
    }
  }
  // The end estimate: the blocks, grown by what the danger zone and the
  // metadata area take below it.
  unsigned long long estimate = n;
  {
    std::pair<unsigned long long, unsigned long long> ranges[2] = {{z0, z1}, {e.metaStart, e.metaEnd}};
    if (ranges[1].first < ranges[0].first) std::swap(ranges[0], ranges[1]);
    unsigned int count = 2;
    if (ranges[1].first <= ranges[0].second) {
      ranges[0].second = std::max(ranges[0].second, ranges[1].second);
      count = 1;
    }
    for (unsigned int i = 0; i < count; ++i)
      if (ranges[i].first < estimate)
        estimate += std::min(d.blockCount - estimate, ranges[i].second - ranges[i].first);
  }
  const bool inPlace = e.inPlaceCount != 0;
  auto compact = [&](unsigned long long c) { return inPlace ? c - e.inPlaceRank->CountBefore(c) : c; };
  z0 = compact(z0);
  z1 = compact(z1);
  estimate = compact(estimate);
  if (!(z0 < estimate && z0 < z1)) z0 = z1 = 0;
  const unsigned long long m0 = e.metaCompactStart;
  const unsigned long long m1 = m0 + (e.metaEnd - e.metaStart);
  if (m0 < estimate && estimate <= m1) estimate = m0;
  const unsigned long long c = (m0 < z1 && z1 <= m1) ? m0 : z1;

  SortSrcBlockTable(o0, o1);
  e.leaders.Init(u, 0);
  for (unsigned long long b = 0; b < n; ++b) {
    for (unsigned long long i = 0; i < k; ++i) {
      const unsigned long long v = m_srcBlockTable.Get(b * k + i);
      if (v >= 2) {
        e.leaders.Set(v - 2, true);
        break;
      }
    }
  }
  e.BuildRanks();
  auto leaderRank = [&](unsigned long long b) {
    for (unsigned long long i = 0; i < k; ++i) {
      const unsigned long long v = m_srcBlockTable.Get(b * k + i);
      if (v >= 2) return e.leaderRank->CountBefore(v - 2);
    }
    ThrowInternal(COMMON_LOCATION, "Internal error: empty destination block");
  };
  if (o1 == 0) {
    e.placedEnd = n == 0 ? 0 : BlockPlacement(n - 1) + 1;
    return;
  }

  e.placement.Init(n, estimate == 0 ? 0 : estimate - 1);
  NumberArray order;
  unsigned long long p = kNone;
  for (;;) {
    unsigned long long lag = m_readAhead;
    p = kNone;
    if (z0 < z1) InitOrderArray(order, o0, o1, z0, z1);
    auto orderAt = [&](unsigned long long q) { return q >= z0 && q < z1 ? order.Get(q - z0) : 0; };
    unsigned long long cursor = std::max<unsigned long long>(d.m_bootClusters, z0);
    if (cursor >= m0 && cursor < m1) cursor = m1;
    unsigned long long lim = (m0 < estimate && estimate <= m1) ? m0 : estimate;
    unsigned long long pos = 0;
    for (unsigned long long j = 0; j < n; ++j) {
      if (pos >= m0 && pos < m1) pos = m1;
      if (pos < lim && pos < cursor) {
        if (orderAt(pos) > lag + j) {
          lag = orderAt(pos) - j;
          m_readAhead = static_cast<std::uint32_t>(lag);
        }
      } else {
        if (pos >= lim) {
          lim = c;
          if (p == kNone) p = pos;
          if (cursor >= c) ThrowInternal(COMMON_LOCATION, "Internal error: not enough blocks while filling block map");
          pos = cursor;
        }
        unsigned long long t = std::min(n - 1, lag + j);
        if (pos < c && orderAt(pos) > t) {
          if (lim > c) {
            pos = c == m0 ? m1 : c;
          } else {
            unsigned long long q = pos + 1;
            for (;;) {
              if (q >= c) {
                if (p == kNone) p = c;
                q = cursor;
              }
              if (q == pos) {
                ++lag;
                ++t;
              }
              if (orderAt(q) <= t) break;
              ++q;
            }
            pos = q;
          }
        }
      }
      if (pos >= z0 && pos < z1) order.Set(pos - z0, n);
      if (pos == cursor) {
        cursor = pos + 1;
        if (cursor == m0) cursor = m1;
      }
      const unsigned long long r = leaderRank(j);
      if (pos < m1) {
        if (pos >= m0) ThrowInternal(COMMON_LOCATION, "Internal error: block is in bitmap area");
        e.placement.Set(r, pos);
      } else {
        e.placement.Set(r, pos - (m1 - m0));
      }
      ++pos;
    }
    if (p == kNone) p = pos;
    if (lag == m_readAhead) break;
    m_readAhead = static_cast<std::uint32_t>(lag);
  }

  // The kept range: danger-zone positions whose bits the new bitmap takes
  // from what the passes placed there.
  unsigned long long r0 = z0;
  unsigned long long r1 = std::min(p, c);
  auto given = [&](unsigned long long q) { return q >= z0 && q < z1 && order.Get(q - z0) == n; };
  while (r0 < r1 && given(r0)) ++r0;
  while (r1 > r0 && given(r1 - 1)) --r1;
  if (r0 >= r1) {
    r0 = r1 = 0;
  } else {
    Bitmap& kept = d.m_usedClusters;
    kept.Init(r1 - r0, 0);
    for (unsigned long long q = r0; q < r1; ++q)
      if (given(q)) kept.Set(q - r0, true);
  }
  auto cluster = [&](unsigned long long q) { return inPlace ? e.inPlaceRank->FindZero(0, q) : q; };
  if (r1 > r0) {
    e.keptStart = cluster(r0);
    e.keptEnd = cluster(r1 - 1) + 1;
  }
  e.keptCursor = 0;
  e.placedEnd = p == 0 ? 0 : cluster(p - 1) + 1;
  e.placementFilled = true;
}

// ---- The copy ------------------------------------------------------------------

void NTFSProcessor::ReadPieces(const unsigned long long* pieces, unsigned long long count, void* buffer) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const unsigned long long pieceBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  for (unsigned long long i = 0; i < count;) {
    unsigned long long j = i + 1;
    if (pieces[i] == kNone) {
      while (j < count && pieces[j] == kNone) ++j;
      std::memset(bytes + i * pieceBytes, 0, static_cast<std::size_t>((j - i) * pieceBytes));
    } else {
      while (j < count && pieces[j] == pieces[j - 1] + 1) ++j;
      Read(pieces[i] * blockSectors, (j - i) * blockSectors, bytes + i * pieceBytes);
    }
    i = j;
  }
}

unsigned int NTFSProcessor::BootRelocation() {
  const NTFSProcessor& d = *m_destination;
  FileRecord record(*this);
  record.Load(kRecordRoot);
  File file(record);
  FileRecord* holder = nullptr;
  NTFSAttrHeader* root = file.FindAttr(holder, kAttrIndexRoot, 0, kNameI30, 4);
  if (root == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: index root disappeared");
  CheckIndexRoot(root);
  const unsigned long long s = Common::LoadLE32(ResidentValue(*root) + 8) / sectorSize;
  if (!(blockSectors <= s && s < d.blockSectors && static_cast<unsigned long long>(blockSectors) * m_bootClusters >= 2))
    return 0;
  AlignedBuffer sector;
  sector.Allocate(sectorSize, std::max(sectorSize, 8u));
  Read(1, 1, sector.Data());
  const unsigned long long c = static_cast<unsigned long long>(d.blockSectors) * sectorSize;
  const unsigned int length = BootAreaTemplateBytes();
  if (d.m_bootClusters > (length - 1) / c && sectorSize == 512 &&
      std::memcmp(sector.Data(), ntfs_enlarge_cpp::kNtldrName, sizeof ntfs_enlarge_cpp::kNtldrName) == 0)
    return length;
  // The BOOTMGR-style area is no template of ours: copied as it stands.
  return 0;
}

void NTFSProcessor::CopyDataEnlargeCluster() {
  NTFSProcessor& d = *m_destination;
  const EnlargePlacement& e = m_enlarge;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long blockBytes = sd * sectorSize;
  const unsigned long long sourceBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long total = m_dataBlocks;
  const unsigned int relocation = BootRelocation();
  std::vector<unsigned char> bootArea;
  if (relocation != 0) {
    bootArea.assign(BootAreaTemplateBytes(), 0);
    BootAreaTemplate(bootArea.data());
  }
  const unsigned long long bootBlocks = d.m_bootClusters;

  const unsigned long long lag = m_readAhead;
  const unsigned long long capacity = std::max(lag + 64, ntfs_enlarge_cpp::kCopyBytes / (blockBytes + 8 * k));
  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(capacity * (blockBytes + 8 * k)), std::max(sectorSize, 8u));
  unsigned char* data = area.Data();
  auto* list = reinterpret_cast<unsigned long long*>(data + capacity * blockBytes);
  const unsigned long long zeroBits = SimpleCount(e.zeroSlots, 0, e.zeroSlots.Count());
  sectorsToCopy += blockSectors * zeroBits + sd * total;
  d.sectorsToCopy = sectorsToCopy;
  d.progress.Init(d.sectorsToCopy, sectorSize);

  BlockCopyQueue queue(list, capacity, data, &d, disk, static_cast<unsigned int>(k));
  unsigned long long done = 0;
  unsigned long long carry = 0;
  unsigned long long updated = 0;
  const bool continuation = HasDecompressMap() && HasContinuationCode();
  while (done < total) {
    unsigned long long* numbers = queue.List();
    unsigned char* buffer = queue.Buffer();
    unsigned long long n = queue.Capacity() - carry;
    if (n < total - done) {
      // A unit's blocks stay in one batch.
      while (continuation && n > 0 && m_decompressMap.Get(done + n) == 2) --n;
      if (n == 0) ThrowInternal(COMMON_LOCATION, "Internal error: less data then gap size");
    } else {
      n = total - done;
    }
    for (unsigned long long i = 0; i < n * k; ++i) {
      const unsigned long long v = m_srcBlockTable.Get(done * k + i);
      numbers[carry + i] = v >= 2 ? BlockBitmapFind(v - 2) : kNone;
    }
    unsigned long long recordsHere = 0;
    ReadAndUpdateBlocks(numbers + carry, n * k, buffer + carry * blockBytes, recordsHere);
    updated += recordsHere;
    DecompressBlocks(done, n, buffer + carry * blockBytes);
    if (relocation != 0 && done < bootBlocks) {
      // The boot code is ours: written anew for the larger cluster, with
      // the source's parameter block.
      const unsigned long long m = std::min(bootBlocks - done, n);
      for (unsigned long long i = 0; i < m; ++i)
        if (numbers[carry + i] != done + i)
          ThrowInternal(COMMON_LOCATION, "Internal error: boot code incorrectly relocated");
      unsigned char* at = buffer + carry * blockBytes;
      const unsigned long long o = done * blockBytes;
      unsigned char parameters[0x54 - 0x0B];
      if (o == 0) std::memcpy(parameters, at + 0x0B, sizeof parameters);
      std::memset(at, 0, static_cast<std::size_t>(m * blockBytes));
      if (o < relocation)
        std::memcpy(at, bootArea.data() + o, static_cast<std::size_t>(std::min<unsigned long long>(relocation - o, m * blockBytes)));
      if (o == 0) std::memcpy(at + 0x0B, parameters, sizeof parameters);
    }
    done += n;
    unsigned long long w = n + carry;
    if (done < total) {
      carry = lag;
      if (w < carry) ThrowInternal(COMMON_LOCATION, "Internal error: less data then gap size");
    } else {
      carry = 0;
    }
    // The carried blocks' clusters and data move to the front of the part.
    std::vector<unsigned long long> carriedNumbers(numbers + (w - carry), numbers + w);
    std::vector<unsigned char> carriedData(buffer + (w - carry) * blockBytes, buffer + w * blockBytes);
    queue.WriteBlocks(w - carry);
    if (carry != 0) {
      std::memcpy(queue.List(), carriedNumbers.data(), static_cast<std::size_t>(carry * 8));
      std::memcpy(queue.Buffer(), carriedData.data(), carriedData.size());
    }
  }
  queue.Finish();
  d.sectorsWritten += updated * m_recordSectors;

  // The placeholder slots of the blocks in place become zeros.
  if (zeroBits != 0) {
    const unsigned long long zeroClusters = std::min(zeroBits, 2 * k - 2);
    AlignedBuffer zeros;
    zeros.Allocate(static_cast<std::size_t>(zeroClusters * sourceBytes), std::max(sectorSize, 8u));
    std::memset(zeros.Data(), 0, static_cast<std::size_t>(zeroClusters * sourceBytes));
    const Bitmap& bits = e.zeroSlots;
    unsigned long long rank = 0;
    const unsigned long long f = e.inPlaceFirst;
    for (unsigned long long c = f; c < f + e.inPlace.Count();) {
      if (!e.inPlace.Get(c - f)) {
        ++c;
        continue;
      }
      unsigned long long runEnd = c;
      while (runEnd < f + e.inPlace.Count() && e.inPlace.Get(runEnd - f)) ++runEnd;
      const unsigned long long firstBit = rank * k;
      const unsigned long long endBit = (rank + (runEnd - c)) * k;
      for (unsigned long long b = firstBit; b < endBit;) {
        if (!bits.Get(b)) {
          ++b;
          continue;
        }
        unsigned long long z = b;
        while (z < endBit && bits.Get(z)) ++z;
        if (z - b > zeroClusters) ThrowInternal(COMMON_LOCATION, "Internal error: too many continuous sparse blocks");
        d.Write((k * c + (b - firstBit)) * blockSectors, (z - b) * blockSectors, zeros.Data());
        b = z;
      }
      rank += runEnd - c;
      c = runEnd;
    }
    d.UpdateProgress();
  }
}

// ---- Rewriting an extent ------------------------------------------------------------

bool NTFSProcessor::UpdateAttributeEnlargeCluster(const FileRecord& record, NTFSNonresAttr& extent,
                                                  RunlistBuilder& builder) {
  const NTFSProcessor& d = *m_destination;
  const unsigned long long k = m_enlargeFactor;
  const NTFSAttrHeader& header = extent.header;
  const unsigned long long number = record.Number();
  const unsigned long long base = const_cast<FileRecord&>(record).BaseRecord();
  if (header.attrType.Get() == kAttrAttributeList && header.nameLength == 0 && base == number) {
    if (m_largeIndexDirs.Count() == 0) m_largeIndexDirs.Init(m_mftRecordCount, 0);
    m_largeIndexDirs.Set(base, true);
  }
  const unsigned long long lowest = extent.startVcn.Get();
  const unsigned long long highest = extent.lastVcn.Get();
  const unsigned long long newLowest = Common::CeilDiv(lowest, k);
  // The runs are read before the header changes.
  Runlist runs(*this, header);
  if (highest != kNone) {
    const unsigned long long newHighest = highest / k;
    if (newHighest < newLowest) return false;
    extent.lastVcn.Set(newHighest);
  }
  extent.startVcn.Set(newLowest);
  const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
  extent.allocatedSize.Set(Common::CeilDiv(extent.allocatedSize.Get(), clusterBytes) * clusterBytes);
  const bool sized = (header.attrFlags.Get() & kAttrFlagCompressedSize) != 0 && lowest == 0;
  const unsigned long long oldCompressed = sized ? extent.compressedSize.Get() : 0;
  ApplyNewCompressionUnit(extent);

  unsigned long long skip = (k - lowest % k) % k;
  bool pending = false;
  unsigned long long mapped = 0;
  unsigned long long real = 0;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (runs.GetRun(lcn, length)) {
    const bool sparse = lcn == kNone;
    if (!sparse) real += length;
    if (skip != 0) {
      if (pending) {
        if (!sparse) {
          builder.Add(RemapBlock(lcn), 1);
          ++mapped;
        } else if (length < skip) {
          skip = (skip - length) % k;
          continue;
        } else {
          builder.Add(kNone, 1);
        }
        pending = false;
      }
      if (skip >= length) {
        skip = (skip - length) % k;
        continue;
      }
      if (!sparse) lcn += skip;
      length -= skip;
    }
    skip = (k - length % k) % k;
    if (sparse) {
      if (length >= k) builder.Add(kNone, length / k);
      pending = skip != 0;
    } else {
      for (unsigned long long g = 0; g < length; g += k) {
        builder.Add(RemapBlock(lcn + g), 1);
        ++mapped;
      }
    }
  }
  if (pending) {
    // The new cluster this extent ends in with holes: when the next extent
    // holds data for it, its block is placed like any other.
    const auto leader = m_boundaryLeaders.find({number, header.attrId.Get()});
    if (leader != m_boundaryLeaders.end()) {
      builder.Add(RemapBlock(BlockBitmapFind(leader->second)), 1);
      ++mapped;
    } else {
      builder.Add(kNone, 1);
    }
  }
  if (sized && (extent.header.attrFlags.Get() & kAttrFlagCompressedSize) != 0)
    extent.compressedSize.Set(NewCompressedBlocks(number, header.attrId.Get(), oldCompressed, mapped, real) * clusterBytes);
  return true;
}

// ---- The new volume's bitmap ------------------------------------------------------

bool NTFSProcessor::EnlargedClusterFree(unsigned long long j) const {
  const NTFSProcessor& d = *m_destination;
  const EnlargePlacement& e = m_enlarge;
  if (j >= d.blockCount) return false;
  const bool inPlace = e.inPlaceCount != 0 && ViewTest(*e.inPlaceView, j);
  if (inPlace) return false;
  const bool meta = j >= e.metaStart && j < e.metaEnd;
  if (j >= e.keptStart && j < e.keptEnd) {
    // The kept range's bits, one per cluster that holds no block in place.
    auto compact = [&](unsigned long long c) { return e.inPlaceCount != 0 ? c - e.inPlaceRank->CountBefore(c) : c; };
    const unsigned long long bit = compact(j) - compact(e.keptStart);
    const Bitmap& kept = d.m_usedClusters;
    if (bit < kept.Count() && kept.Get(bit)) return false;
    return !meta;
  }
  return j >= e.placedEnd && !meta;
}

}  // namespace resizer
