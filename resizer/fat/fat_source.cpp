// The source side of a FAT resize or merge: the per-cluster fill recorded
// by the full read, the block numbering over the chains, the region
// classification, and the planning queries a destination asks of it.

#include <algorithm>
#include <string>

#include "resizer/errors.h"
#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace fat_source_cpp { namespace {

[[noreturn]] void ThrowDummy(const char* operation) {
  const std::string text = std::string("Internal error: FATSourceProcessorEx::") + operation + " is dummy";
  ThrowInternal(COMMON_LOCATION, text.c_str());
}

[[noreturn]] void ThrowUninvertible() { ThrowInternal(COMMON_LOCATION, "Internal error: unable to invert FAT"); }

} }  // namespace fat_source_cpp

// --- Wrappers ---

void FATSourceProcessorEx::ReadSuperblock() { fat_source_cpp::ThrowDummy("ReadSuperblock"); }
void FATSourceProcessorEx::ReadControlStructures(unsigned int, const PartitionParameters*) {
  fat_source_cpp::ThrowDummy("ReadControlStructures");
}
void FATSourceProcessorEx::CalculateParameters(const FormatParameters&, FSProcessor*) {
  fat_source_cpp::ThrowDummy("CalculateParameters");
}
void FATSourceProcessorEx::Resize(FSProcessor*) { fat_source_cpp::ThrowDummy("Resize"); }
void FATSourceProcessorEx::Format() { fat_source_cpp::ThrowDummy("Format"); }
void FATSourceProcessorEx::GetBitmap(Bitmap&) { fat_source_cpp::ThrowDummy("GetBitmap"); }

// --- Hash items ---

namespace fat_source_cpp { namespace {

// A node's items as one run of bytes: the iterator steps across the rows of
// the two-dimensional array, which indexing one row would not allow.
unsigned char* ItemBytes(FATProcessor::HashListItem* node) { return reinterpret_cast<unsigned char*>(node->items); }

} }  // namespace fat_source_cpp

FATProcessor::HashIterator::HashIterator(HashListItem* head, unsigned long long count) {
  if (count == 0 || head == nullptr) return;
  current = fat_source_cpp::ItemBytes(head);
  end = current + ((count - 1) % HashListItem::kItems + 1) * HashListItem::kItemBytes;
  nextNode = head->next;
}

FATProcessor::HashIterator& FATProcessor::HashIterator::operator++() {
  if (current == nullptr) return *this;
  current += HashListItem::kItemBytes;
  if (current != end) return *this;
  if (nextNode == nullptr) {
    current = end = nullptr;
    return *this;
  }
  current = fat_source_cpp::ItemBytes(nextNode);
  end = current + HashListItem::kItems * HashListItem::kItemBytes;
  nextNode = nextNode->next;
  return *this;
}

// --- Fill and directory sizes ---

unsigned int FATProcessor::FillOf(unsigned int rank) const {
  if (blockSectors == 1) return 0;
  // Without the full read's record every sector counts as in use.
  if (rank >= clusterFill.Count()) return blockSectors - 1;
  return static_cast<unsigned int>(clusterFill.Get(rank));
}

unsigned long long FATProcessor::DirectorySectors(unsigned int rank, unsigned int& clusters) const {
  unsigned long long sectors = 1;
  unsigned long long weight = 1;
  clusters = 0;
  for (unsigned long long steps = 0;; ++steps) {
    if (steps > usedCount) ThrowInternal(COMMON_LOCATION, "Internal error: directory chain loops");
    ++clusters;
    if (blockSectors == 1) {
      if (rank < dirContinues.Count() && dirContinues.Get(rank)) ++sectors;
    } else if (weight != 0) {
      sectors += FillOf(rank) * weight;
      // Digits beyond 32 bits of sectors cannot be set by a directory whose
      // size fits in 32 bits.
      weight = weight > (1ull << 40) ? 0 : weight * blockSectors;
    }
    const unsigned long long v = compactFat.Get(rank);
    if (v < kFirstRank) break;
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
  return sectors;
}

unsigned int FATProcessor::RealRootSize(unsigned int clusterSectors) const {
  const unsigned long long perCluster = static_cast<unsigned long long>(clusterSectors) * sectorSize / kDirEntryBytes;
  if (perCluster == 0) return 0;
  return static_cast<unsigned int>((rootEntriesUsed + perCluster - 1) / perCluster);
}

// --- Block numbering ---

void FATProcessor::InitReverseFAT() {
  if (groupRank) return;
  if (!usedRank && usedCount != 0) ThrowInternal(COMMON_LOCATION, "Internal error: FAT not read");
  chainHeads.Init(usedCount, 0);
  chainHeads.SetRange(0, usedCount, true);
  unsigned long long heads = usedCount;
  auto clear = [&](unsigned long long rank) {
    if (rank >= usedCount || !chainHeads.Get(rank)) fat_source_cpp::ThrowUninvertible();
    chainHeads.Set(rank, false);
    --heads;
  };
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    const unsigned long long v = compactFat.Get(rank);
    if (v >= kFirstRank)
      clear(v - kFirstRank);
    else if (v != kEndOfChain)
      clear(rank);
  }
  // After the inversion every rank has at most one predecessor, so a walk
  // from a head ends; the bound guards the loops a damaged model may hold.
  const unsigned long long maxSteps = usedCount;
  auto walk = [&](unsigned int rank, auto&& visit) {
    for (unsigned long long position = 0;; ++position) {
      if (position > maxSteps) fat_source_cpp::ThrowUninvertible();
      visit(rank, position);
      const unsigned long long v = compactFat.Get(rank);
      if (v < kFirstRank) return;
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
  };

  if (mergeFactor == 1) {
    auto index = IndexRanks(metaClusters);
    const unsigned long long dirs = index->Total();
    blockGroups.Init(dirs, dirs + 2);
    for (unsigned long long k = 0; k < dirs; ++k) {
      if (blockGroups.Get(k) != 0) continue;
      blockGroups.Set(k, k + 3);
      const unsigned int first = static_cast<unsigned int>(index->FindNth(k));
      walk(first, [&](unsigned int rank, unsigned long long position) {
        if (position == 0) return;
        if (!IsMetaRank(rank)) ThrowInternal(COMMON_LOCATION, "Internal error: directory chain leaves the directories");
        blockGroups.Set(index->CountBefore(rank), k + 3);
      });
    }
    chainHeads.Init(0, 0);
    groupRank = std::move(index);
    firstBlockCount = std::max(1u, GetUsedBlockCount());
  } else {
    const unsigned long long m = mergeFactor;
    unsigned long long groups = heads;
    for (unsigned int rank = 0; rank < usedCount; ++rank) {
      if (!chainHeads.Get(rank)) continue;
      unsigned long long length = 0;
      walk(rank, [&](unsigned int, unsigned long long) { ++length; });
      groups += (length - 1) / m;
    }
    if (groups > 0xFFFFFFFCull) throw ResizeImpossible(COMMON_LOCATION);
    firstBlockCount = static_cast<unsigned int>(std::max<unsigned long long>(1, groups));
    blockGroups.Init(usedCount, groups + 2);
    for (unsigned int head = 0; head < usedCount; ++head) {
      if (!chainHeads.Get(head) || blockGroups.Get(head) != 0) continue;
      blockGroups.Set(head, 2);
      walk(head, [&](unsigned int rank, unsigned long long position) {
        if (position == 0 || position % m != 0) return;
        chainHeads.Set(rank, true);
        blockGroups.Set(rank, 1);
      });
    }
    auto index = IndexRanks(chainHeads);
    if (index->Total() != groups) fat_source_cpp::ThrowUninvertible();
    for (unsigned long long k = 0; k < groups; ++k) {
      const unsigned int start = static_cast<unsigned int>(index->FindNth(k));
      if (blockGroups.Get(start) != 2) continue;
      const bool directory = IsMetaRank(start);
      unsigned long long g = k;
      walk(start, [&](unsigned int rank, unsigned long long position) {
        if (!directory && position != 0 && position % m == 0) g = index->CountBefore(rank);
        blockGroups.Set(rank, g + 3);
      });
    }
    groupRank = std::move(index);
  }
  copiedBlocks.Init(firstBlockCount, 0);
}

void FATProcessor::GetBlockChain(unsigned int& rank, unsigned int& count, unsigned int& sectors, bool& split) const {
  count = 0;
  split = false;
  if (!groupRank) ThrowInternal(COMMON_LOCATION, "Internal error: group index not built");
  if (!IsMetaRank(rank)) {
    if (mergeFactor == 1) {
      split = true;
      count = 1;
      sectors = FillOf(rank) + 1;
      return;
    }
    rank = static_cast<unsigned int>(groupRank->FindNth(blockGroups.Get(rank) - 3));
    sectors = 0;
    unsigned int at = rank;
    for (unsigned int i = 0; i < mergeFactor; ++i) {
      ++count;
      sectors += FillOf(at) + 1;
      const unsigned long long v = compactFat.Get(at);
      if (v < kFirstRank) break;
      at = static_cast<unsigned int>(v - kFirstRank);
    }
    return;
  }
  const unsigned long long group =
      mergeFactor == 1 ? blockGroups.Get(groupRank->CountBefore(rank)) : blockGroups.Get(rank);
  const unsigned long long first = groupRank->FindNth(group - 3);
  if (first == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: directory group not found");
  rank = static_cast<unsigned int>(first);
  const unsigned long long s = DirectorySectors(rank, count);
  sectors = rank == rootRank ? RealRootSize(1) : static_cast<unsigned int>(std::min<unsigned long long>(s, ~0u));
}

unsigned int FATProcessor::GetExactBlock(unsigned long long sector) {
  if ((CheckRegion(sector, blockSectors / splitFactor * mergeFactor) & kRegionExact) == 0) return kInvalidCluster;
  const unsigned long long unit = blockSectors / splitFactor;
  const unsigned long long k = (sector - firstSector - dataStart) / unit;
  const unsigned long long cluster = k / splitFactor;
  const unsigned int sub = static_cast<unsigned int>(k % splitFactor);
  if (!IsUsedBlock(cluster)) ThrowInternal(COMMON_LOCATION, "Internal error: exact block can't be free");
  const unsigned int rank = RankOf(static_cast<unsigned int>(cluster));
  if (mergeFactor == 1) {
    const unsigned int block = rank * splitFactor + sub;
    copiedBlocks.Set(block, true);
    return block;
  }
  if (rank >= chainHeads.Count() || !chainHeads.Get(rank))
    ThrowInternal(COMMON_LOCATION, "Internal error: exact block should be first");
  copiedBlocks.Set(GetFirstBlockIndex(rank), true);
  return rank;
}

unsigned long long FATProcessor::GetSourceSector() const {
  if (copyRank >= usedCount) return firstSector + fsSectors;
  return firstSector + dataStart + static_cast<unsigned long long>(BlockOfRank(copyRank)) * blockSectors;
}

void FATProcessor::ExportBitmap(const Bitmap& byRank, Bitmap& out) const {
  unsigned long long highest = ~0ull;
  for (unsigned long long r = byRank.Count(); r-- > 0;) {
    if (byRank.Get(r)) {
      highest = r;
      break;
    }
  }
  if (highest == ~0ull) {
    out.Init(1, 0);
    return;
  }
  out.Init(static_cast<unsigned long long>(BlockOfRank(static_cast<unsigned int>(highest))) + 1, 0);
  unsigned long long rank = 0;
  for (unsigned long long block = 0; block < out.Count(); ++block) {
    if (!usedClusters.Get(block)) continue;
    if (byRank.Get(rank)) out.Set(block, true);
    ++rank;
  }
}

// --- Region classification ---

unsigned int FATProcessor::CheckRegion(unsigned long long sector, unsigned int count) const {
  const unsigned long long data = firstSector + dataStart;
  unsigned long long length = count;
  unsigned int flags = 0;
  unsigned long long offset = 0;
  if (sector + length <= data) return 0;
  if (sector < data) {
    length -= data - sector;
  } else {
    flags = kRegionExact;
    offset = sector - data;
  }
  const unsigned long long dataLength = fsSectors > dataStart ? fsSectors - dataStart : 0;
  if (offset >= dataLength || length == 0) return 0;
  length = std::min(length, dataLength);
  const unsigned long long spc = blockSectors;
  const unsigned long long firstCluster = offset / spc;
  const unsigned long long lastCluster = (offset + length - 1) / spc;

  if (usedCount == 0) {
    for (unsigned long long c = firstCluster; c <= lastCluster; ++c)
      if (!IsUsedBlock(c)) return kRegionFree;
    return kRegionLive;
  }

  unsigned int r = RankOf(static_cast<unsigned int>(std::min<unsigned long long>(firstCluster, blockCount)));
  const unsigned long long unit = spc / splitFactor;
  if ((flags & kRegionExact) != 0) {
    bool exact = offset % unit == 0 && IsUsedBlock(firstCluster) && !IsMetaRank(r) && compactFat.Get(r) != kBrokenLink;
    if (exact && mergeFactor == 1 && spc > 1) {
      const unsigned long long liveEnd = firstCluster * spc + FillOf(r) + 1;
      exact = offset < liveEnd && length >= std::min(liveEnd - offset, unit);
    } else if (exact && mergeFactor > 1) {
      exact = r < chainHeads.Count() && chainHeads.Get(r);
      unsigned long long live = 0;
      for (unsigned int j = 0; exact && j < mergeFactor; ++j) {
        live += FillOf(r + j) + 1;
        if (live > length) {
          exact = false;
          break;
        }
        const unsigned long long v = compactFat.Get(r + j);
        if (v == kEndOfChain || j + 1 == mergeFactor) break;
        exact = v == r + j + 1 + kFirstRank && IsUsedBlock(firstCluster + j + 1);
      }
    }
    if (!exact) flags &= ~kRegionExact;
  }

  auto copyTest = [&](unsigned int rank, unsigned long long lo, unsigned long long hi, bool whole) {
    if (copyState == 0 || (flags & kRegionNotCopied) != 0) return;
    if (mergeFactor == 1) {
      const unsigned long long base = static_cast<unsigned long long>(rank) * splitFactor;
      const unsigned long long from = whole ? base : base + lo / unit;
      const unsigned long long to = whole ? base : base + hi / unit;
      for (unsigned long long b = from; b <= to; ++b) {
        if (b >= copiedBlocks.Count() || !copiedBlocks.Get(b)) {
          flags |= kRegionNotCopied;
          return;
        }
      }
      return;
    }
    const unsigned long long b = blockGroups.Get(rank) - 3;
    if (b >= copiedBlocks.Count() || !copiedBlocks.Get(b)) flags |= kRegionNotCopied;
  };

  for (unsigned long long c = firstCluster; c <= lastCluster; ++c) {
    if (!IsUsedBlock(c)) {
      flags |= kRegionFree;
      continue;
    }
    const unsigned int rank = r++;
    const unsigned long long code = compactFat.Get(rank);
    if (code == kBrokenLink) {
      flags |= kRegionFree;
      continue;
    }
    if (code == kBadCluster) {
      flags |= kRegionBad;
      flags &= ~kRegionExact;
      continue;
    }
    if (IsMetaRank(rank) || spc == 1) {
      flags |= kRegionLive;
      copyTest(rank, 0, 0, true);
      continue;
    }
    const unsigned long long lo = c == firstCluster ? offset % spc : 0;
    const unsigned long long hi = std::min<unsigned long long>(c == lastCluster ? (offset + length - 1) % spc : spc - 1,
                                                               FillOf(rank));
    if (lo <= hi) {
      flags |= kRegionLive;
      copyTest(rank, lo, hi, false);
    }
  }
  return flags;
}

// --- Planning queries ---

void FATProcessor::SetDestFS(const FATProcessor* dest) {
  peerFsType = static_cast<unsigned int>(dest->FSType());
  peerWidth = dest->FATWidth();
  const unsigned int own = blockSectors;
  const unsigned int other = dest->GetBlockSectors();
  if (own == 0 || other == 0) throw ResizeImpossible(COMMON_LOCATION);
  if (other >= own) {
    if (other % own != 0) throw ResizeImpossible(COMMON_LOCATION);
    mergeFactor = other / own;
    splitFactor = 1;
  } else {
    if (own % other != 0) throw ResizeImpossible(COMMON_LOCATION);
    const unsigned int split = own / other;
    // Block numbers stay below the three reserved values.
    if (usedCount > 0xFFFFFFFCu / split) throw ResizeImpossible(COMMON_LOCATION);
    splitFactor = split;
    mergeFactor = 1;
  }
}

unsigned int FATProcessor::DestRootSize() const {
  return mergeFactor * RealRootSize(blockSectors / splitFactor * mergeFactor);
}

unsigned int FATProcessor::GetRootIndex() const {
  if (rootIndex == kFixedRoot) return kFixedRoot;
  return rootRank * splitFactor;
}

unsigned int FATProcessor::GetUsedBlockCount() const { return usedCount * splitFactor; }

unsigned int FATProcessor::GetAbsDataStart(unsigned int* out, unsigned int grid) const {
  if (grid == 0) ThrowInternal(COMMON_LOCATION, "Internal error: zero alignment grid");
  out[0] = static_cast<unsigned int>((firstSector + dataStart) % grid);
  return 1;
}

}  // namespace resizer
