// The copy of a FAT resize. The destination asks its source for the
// volume's blocks twice in the same order: the mapping pass gives every block
// a destination cluster and moves nothing, the copy pass reads the blocks
// (directories rewritten with the new cluster numbers) and writes them where
// the mapping put them. On one disk a cluster is only taken once the source
// data it holds has been handed out, so nothing is overwritten before it has
// been read. Then the new FAT, the boot sector and the boot-sector copies
// kept in files.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/fat/fat16_processor.h"

namespace resizer {

namespace fat_resize_cpp { namespace {

constexpr unsigned long long kMinBatchBytes = 0x1000000;

bool IsBlock(unsigned int entry) { return entry != kNoCluster && entry != kFixedRoot; }

unsigned char BitLength(unsigned long long v) {
  unsigned char n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The cluster count a FAT of a width may have: a first cluster at or beyond
// it is no cluster.
unsigned long long WidthLimit(unsigned int width) {
  return width == 12 ? kMaxFAT12Clusters : width == 16 ? kMaxFAT16Clusters : kMaxFAT32Clusters;
}

} }  // namespace fat_resize_cpp

GetBlocksError::GetBlocksError(unsigned long long location)
    : Common::Error(location, kInternalError, "Internal error: error during second pass") {}

// --- Destination ---

void FATProcessor::Resize(FSProcessor* sourceBase) {
  auto* src = dynamic_cast<FATSourceProcessor*>(sourceBase);
  if (src == nullptr || src == this) throw ResizeImpossible(COMMON_LOCATION);
  if (peerFsType == 0 || blockCount == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: destination parameters not calculated");
  InitDataStructures();
  rootIndex = FATWidth() == 32 ? kInvalidCluster : kFixedRoot;
  rootRank = kInvalidCluster;
  src->InitReverseFAT();
  FATProcessor* main = src->GetMainProcessor();
  if (main == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: merge source without a main volume");
  // The source's boot code carries over when the type stays.
  if (peerFsType == static_cast<unsigned int>(FSType())) main->ReadBootCode(reservedSectors, reservedArea.Data());

  const unsigned long long data = firstSector + dataStart;
  bool exactFound = false;
  bool enough = true;
  if (disk != nullptr && disk == src->GetDisk()) {
    unsigned long long freeOfData = 0;
    for (unsigned long long i = 0; i < blockCount; ++i) {
      const unsigned int flags = src->CheckRegion(data + i * blockSectors, blockSectors);
      if ((flags & kRegionBad) != 0) {
        usedClusters.Set(i, true);
        if (freeBlocks == 0) throw BadBlocks(COMMON_LOCATION);
        ++badBlocks;
        --freeBlocks;
      } else if ((flags & kRegionExact) != 0) {
        if (requiredClusters == 0) ThrowInternal(COMMON_LOCATION, "Internal error: too many exact mapped blocks");
        --requiredClusters;
        usedClusters.Set(i, true);
        exactFound = true;
      } else if ((flags & kRegionLive) == 0) {
        ++freeOfData;
      }
    }
    enough = requiredClusters <= freeOfData;
  }

  progress.Init(static_cast<unsigned long long>(requiredClusters) * blockSectors + dataStart, sectorSize);
  src->StartCoping(enough ? nullptr : this);

  BlockArray blocks;
  blocks.Init(src->GetFirstBlockCount(), blockCount + 2);
  NumberArray rootMap;
  if (rootIndex != kFixedRoot) rootMap.Init(RealRootSize(blockSectors), blockCount - 1);
  ResizeMainCycle(src, blocks, exactFound, enough, rootMap);
  UpdateProgress();

  usedRank = IndexRanks(usedClusters);
  usedCount = static_cast<unsigned int>(usedRank->CountBefore(blockCount));
  if (usedCount + freeBlocks != blockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: used block count precalculated incorrectly");
  CalculateNewFAT(src, blocks, rootMap);
  rootRank = rootIndex < blockCount ? RankOf(rootIndex) : kInvalidCluster;

  for (unsigned int i = 0; i < 4; ++i) recordedSectors[i] = RemapTraceSector(main->recordedSectors[i], main, blocks);
  bootSectDosSector = RemapTraceSector(main->bootSectDosSector, main, blocks);
  bootSectDatSector = RemapTraceSector(main->bootSectDatSector, main, blocks);

  CalculateMinimalCloneSize();
  WriteControlStructures();

  if (recordedSectors[0] != 0 && !UpdateBootSectorFile(recordedSectors[0], main)) recordedSectors[0] = 0;
  if (bootSectDosSector != 0) (void)UpdateBootSectorFile(bootSectDosSector, main);
  if (bootSectDatSector != 0) (void)UpdateBootSectorFile(bootSectDatSector, main);
}

void FATProcessor::ResizeMainCycle(FATSourceProcessor* src, BlockArray& blocks, bool exactFound, bool enough,
                                   NumberArray& rootMap) {
  const unsigned int unit = std::min(src->GetBlockSectors(), blockSectors);
  if (unit == 0 || blockSectors % unit != 0) throw ResizeImpossible(COMMON_LOCATION);
  const unsigned long long U = static_cast<unsigned long long>(unit) * sectorSize;
  const unsigned int q = blockSectors / unit;

  // The batch buffer: n units of data, then n entries.
  const unsigned long long carriedCount = blockCount > freeBlocks ? blockCount - freeBlocks : 0;
  const unsigned long long estimate = NumberArray::MemorySizeForBitCount(carriedCount, fat_resize_cpp::BitLength(carriedCount + 2)) +
                                      blockCount / 128 * 8 + 16 + q * (U + 4);
  const unsigned long long N = std::max(estimate, fat_resize_cpp::kMinBatchBytes);
  const unsigned long long groups = N / (q * (U + 4));
  if (groups == 0 || groups * q > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LOCATION);
  const unsigned int n = static_cast<unsigned int>(groups * q);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(n * (U + 4)), std::max(sectorSize, 8u));
  unsigned char* const dataArea = buffer.Data();
  auto* const entries = reinterpret_cast<unsigned int*>(dataArea + n * U);

  const bool sameDisk = disk != nullptr && disk == src->GetDisk();
  const bool fixedRoot = rootIndex == kFixedRoot;
  const long long rootUnits = static_cast<long long>(RealRootSize(blockSectors)) * q;
  const unsigned long long data = firstSector + dataStart;
  auto clusterAt = [&](unsigned long long c) { return data + c * blockSectors; };
  auto mapped = [&](unsigned int entry) {
    return static_cast<unsigned int>(blocks.Get(src->GetFirstBlockIndex(entry)) - 3);
  };

  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!fixedRoot && rootIndex == kInvalidCluster) ThrowInternal(COMMON_LOCATION, "Internal error: no root block");
      src->StartCoping(nullptr);
    }
    if (exactFound) {
      for (unsigned long long i = 0; i < blockCount; ++i) {
        if (!usedClusters.Get(i)) continue;
        const unsigned int b = src->GetExactBlock(clusterAt(i));
        if (pass == 0 && b != kInvalidCluster) blocks.Set(src->GetFirstBlockIndex(b), i + 3);
      }
    }

    FATProcessor* hand = enough ? nullptr : this;
    bool wrapped = false;
    unsigned long long cursor = 0;
    unsigned int carried = 0;
    // The root's first entry in batch positions; it may lie before the
    // batch once the front of the root has been placed.
    bool hasRoot = false;
    long long rootAt = 0;
    try {
      for (;;) {
        unsigned int rootPos = kInvalidCluster;
        const unsigned int k = src->GetBlocks(hand, entries + carried, n - carried, rootPos);
        if (k == 0) {
          if (hand != nullptr) {
            hand = nullptr;
            wrapped = false;
            cursor = 0;
            continue;
          }
          if (carried != 0) throw GetBlocksError(COMMON_LOCATION);
          break;
        }
        const unsigned int total = carried + k;
        if (total % q != 0) ThrowInternal(COMMON_LOCATION, "Internal error: partial destination cluster");
        if (rootPos != kInvalidCluster) {
          hasRoot = true;
          rootAt = static_cast<long long>(carried) + rootPos;
          if (rootAt + rootUnits > static_cast<long long>(total) || (rootAt % q) != 0)
            ThrowInternal(COMMON_LOCATION, "Internal error: root directory split");
        }
        auto inRoot = [&](unsigned int j) {
          return hasRoot && static_cast<long long>(j) >= rootAt && static_cast<long long>(j) < rootAt + rootUnits;
        };

        unsigned int placed = 0;
        if (pass == 0) {
          const unsigned long long frontier = src->GetSourceSector();
          unsigned int j = 0;
          while (j < total) {
            if (fixedRoot && hasRoot && static_cast<long long>(j) == rootAt) {
              // The root's blocks go to the fixed root; no cluster is used.
              bool first = true;
              for (long long t = j; t < rootAt + rootUnits; t += q) {
                const unsigned int e = entries[t];
                if (!fat_resize_cpp::IsBlock(e)) break;
                blocks.Set(src->GetFirstBlockIndex(e), first ? 1 : 2);
                first = false;
              }
              j = static_cast<unsigned int>(rootAt + rootUnits);
              continue;
            }
            bool found = false;
            for (;;) {
              if (cursor >= blockCount) {
                if (enough) ThrowInternal(COMMON_LOCATION, "Internal error: not enough blocks on destination");
                if (wrapped) break;
                wrapped = true;
                cursor = 0;
              }
              if (wrapped && clusterAt(cursor) > frontier) break;
              if (usedClusters.Get(cursor) ||
                  (sameDisk && (src->CheckRegion(clusterAt(cursor), blockSectors) & kRegionNotCopied) != 0)) {
                ++cursor;
                continue;
              }
              found = true;
              break;
            }
            if (!found) break;
            const unsigned long long c = cursor;
            usedClusters.Set(c, true);
            const unsigned int e = entries[j];
            if (inRoot(j)) {
              const unsigned long long at = static_cast<unsigned long long>(j - rootAt) / q;
              if (at == 0) {
                if (rootIndex != kInvalidCluster) ThrowInternal(COMMON_LOCATION, "Internal error: too many root blocks");
                rootIndex = static_cast<unsigned int>(c);
              }
              if (at >= rootMap.Count()) ThrowInternal(COMMON_LOCATION, "Internal error: too many root blocks");
              rootMap.Set(at, c);
            }
            if (fat_resize_cpp::IsBlock(e))
              blocks.Set(src->GetFirstBlockIndex(e), c + 3);
            else if (!inRoot(j))
              ThrowInternal(COMMON_LOCATION, "Internal error: unexpected free block");
            ++cursor;
            j += q;
          }
          placed = j;
        } else {
          placed = total;
          if (hand != nullptr) {
            for (unsigned int j = 0; j < total; j += q) {
              const unsigned int e = entries[j];
              if (!fat_resize_cpp::IsBlock(e)) continue;
              const unsigned int d = mapped(e);
              if (d < blockCount && (src->CheckRegion(clusterAt(d), blockSectors) & kRegionNotCopied) != 0) {
                placed = j;
                break;
              }
            }
          }
          if (placed == 0) throw GetBlocksError(COMMON_LOCATION);
          UpdateProgress();
          src->ReadBlocks(dataArea + carried * U, entries + carried, total - carried, 0, blocks, 0);
          // The cluster of every group, stored over entries already used.
          for (unsigned int j = 0; j < placed; j += q) {
            const unsigned int e = entries[j];
            unsigned int d = e;
            if (!fixedRoot && inRoot(j))
              d = static_cast<unsigned int>(rootMap.Get(static_cast<unsigned long long>(j - rootAt) / q));
            else if (fat_resize_cpp::IsBlock(e))
              d = mapped(e);
            entries[j / q] = d;
          }
          WriteBlocks(dataArea, entries, placed / q);
          UpdateProgress();
        }

        carried = total - placed;
        if (carried != 0) {
          std::memmove(entries, entries + placed, static_cast<std::size_t>(carried) * sizeof *entries);
          if (pass == 1) std::memmove(dataArea, dataArea + placed * U, static_cast<std::size_t>(carried * U));
        }
        if (hasRoot) {
          rootAt -= placed;
          if (rootAt + rootUnits <= 0) hasRoot = false;
        }
      }
    } catch (const GetBlocksError&) {
      if (pass == 0) throw NotEnoughMemory(COMMON_LOCATION);
      throw;
    }
  }
}

void FATProcessor::WriteBlocks(const void* data, const unsigned int* clusters, unsigned int count) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned long long clusterBytes = ClusterBytes();
  unsigned int i = 0;
  while (i < count) {
    const unsigned int c = clusters[i];
    if (c == kFixedRoot) {
      unsigned int k = 1;
      while (i + k < count && clusters[i + k] == kNoCluster) ++k;
      WriteRootDir(reinterpret_cast<const FATDirectoryEntry*>(p),
                   static_cast<unsigned int>(sectorSize / kDirEntryBytes * blockSectors * k));
      p += k * clusterBytes;
      i += k;
      continue;
    }
    if (c >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid number of block to be written");
    unsigned int run = 1;
    while (i + run < count && clusters[i + run] == c + run) ++run;
    Write(dataStart + static_cast<unsigned long long>(c) * blockSectors,
          static_cast<unsigned long long>(run) * blockSectors, p);
    p += run * clusterBytes;
    i += run;
  }
}

void FATProcessor::CalculateNewFAT(const FATSourceProcessor* src, const BlockArray& blocks,
                                   const NumberArray& rootMap) {
  compactFat.Init(usedCount, static_cast<unsigned long long>(usedCount) + 2);
  if (rootMap.Count() != 0) {
    const unsigned long long last = rootMap.Count() - 1;
    for (unsigned long long i = rootMap.Count(); i-- > 0;) {
      const unsigned int rank = RankOf(static_cast<unsigned int>(rootMap.Get(i)));
      compactFat.Set(rank, i == last ? kEndOfChain : RankOf(static_cast<unsigned int>(rootMap.Get(i + 1))) + kFirstRank);
    }
  }
  const unsigned int count = src->GetFirstBlockCount();
  for (unsigned int i = 0; i < count; ++i) {
    const unsigned long long v = blocks.Get(i);
    if (v < 3 || v - 3 >= blockCount) continue;
    const unsigned int rank = RankOf(static_cast<unsigned int>(v - 3));
    const unsigned int next = src->GetNextBlock(src->DecodeFirstBlockIndex(i));
    unsigned long long to = 0;
    if (next != kNoCluster) to = blocks.Get(src->GetFirstBlockIndex(next));
    if (to < 3 || to - 3 >= blockCount) {
      if (compactFat.Get(rank) < kFirstRank) compactFat.Set(rank, kEndOfChain);
    } else {
      compactFat.Set(rank, RankOf(static_cast<unsigned int>(to - 3)) + kFirstRank);
    }
  }
}

unsigned long long FATProcessor::RemapTraceSector(unsigned long long s, const FATProcessor* srcMain,
                                                  const BlockArray& blocks) const {
  if (s == 0) return 0;
  if (s == srcMain->firstSector) return firstSector;
  const unsigned long long data = srcMain->firstSector + srcMain->dataStart;
  if (s < data) return 0;
  const unsigned long long o = s - data;
  const unsigned long long spc = srcMain->blockSectors;
  if (o % spc != 0) return 0;
  const unsigned long long cluster = o / spc;
  if (!srcMain->IsUsedBlock(cluster)) return 0;
  const unsigned int r = srcMain->RankOf(static_cast<unsigned int>(cluster));
  unsigned long long b = 0;
  if (srcMain->mergeFactor == 1) {
    b = static_cast<unsigned long long>(r) * srcMain->splitFactor;
  } else {
    if (r >= srcMain->chainHeads.Count() || !srcMain->chainHeads.Get(r)) return 0;
    b = srcMain->GetFirstBlockIndex(r);
  }
  if (b >= blocks.Count()) return 0;
  const unsigned long long d = blocks.Get(b) - 3;
  if (blocks.Get(b) < 3 || d >= blockCount) return 0;
  return firstSector + dataStart + d * blockSectors;
}

bool FATProcessor::UpdateBootSectorFile(unsigned long long s, FATProcessor* srcMain) {
  if (s == firstSector) return true;
  if (s < firstSector + dataStart || s >= firstSector + fsSectors) return false;
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  unsigned char* sector = buffer.Data();
  Read(s - firstSector, 1, sector);
  if ((sector[0] != 0xE9 && sector[0] != 0xEB) || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  if (peerFsType != static_cast<unsigned int>(FSType())) {
    const OSType t = DetectOSType(sector, srcMain->BootCodeOffset());
    if (t == OSType::OsUnknown) return false;
    const unsigned int nameAt = LoaderNameOffset(t);
    char name[11] = {};
    if (nameAt != 0) std::memcpy(name, sector + nameAt, sizeof name);
    unsigned char code[kBootSectorBytes];
    GetBootCode(code, t, BootCodeOffset());
    std::memcpy(sector, code, sizeof code);
    if (nameAt != 0) std::memcpy(sector + nameAt, name, sizeof name);
  }
  const unsigned int bpbEnd = FATWidth() == 32 ? 90 : 62;
  std::memcpy(sector + 11, reservedArea.Data() + 11, bpbEnd - 11);
  Common::StoreLE32(sector + 28, static_cast<std::uint32_t>(firstSector));
  Write(s - firstSector, 1, sector);
  return true;
}

void FATProcessor::ReadRootDir(FATDirectoryEntry*, unsigned int, const BlockArray&, unsigned int) {
  ThrowInternal(COMMON_LOCATION, "Internal error: root directory is not special (read)");
}

void FATProcessor::WriteRootDir(const FATDirectoryEntry*, unsigned int) {
  ThrowInternal(COMMON_LOCATION, "Internal error: root directory is not special (write)");
}

void FAT16Processor::ReadRootDir(FATDirectoryEntry* out, unsigned int count, const BlockArray& blocks,
                                 unsigned int blockBase) {
  if (rootDirBuffer.Data() == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: root directory not read");
  ConvertDirectory(reinterpret_cast<const FATDirectoryEntry*>(rootDirBuffer.Data()), RootEntries(), out, count,
                   &blocks, blockBase, true);
}

void FAT16Processor::WriteRootDir(const FATDirectoryEntry* entries, unsigned int count) {
  if (rootDirBuffer.Data() == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: root directory not built");
  const unsigned long long sectors =
      std::min<unsigned long long>(count / (sectorSize / kDirEntryBytes), rootDirSectors);
  const std::size_t bytes = static_cast<std::size_t>(sectors * sectorSize);
  std::memcpy(rootDirBuffer.Data(), entries, bytes);
  std::memset(rootDirBuffer.Data() + bytes, 0, rootDirBuffer.Size() - bytes);
}

// --- Source ---

void FATProcessor::StartCoping(FATProcessor* dest) {
  InitReverseFAT();
  copiedBlocks.Init(firstBlockCount, 0);
  copyState = 1;
  copyRank = 0;
  if (dest == nullptr || splitFactor == 1) return;
  if (dest->GetDisk() != disk) ThrowInternal(COMMON_LOCATION, "Internal error: invalid dest drive in StartCoping");
  overlapBlocks.Init(GetUsedBlockCount(), 0);
  const unsigned int sub = blockSectors / splitFactor;
  for (unsigned int r = 0; r < usedCount; ++r) {
    const unsigned long long code = compactFat.Get(r);
    if (code == kBrokenLink || code == kBadCluster) continue;
    unsigned int first = r, count = 0, sectors = 0;
    bool split = false;
    GetBlockChain(first, count, sectors, split);
    if (!split) continue;
    const unsigned int n = (sectors + sub - 1) / sub;
    const unsigned long long base =
        firstSector + dataStart + static_cast<unsigned long long>(BlockOfRank(r)) * blockSectors;
    for (unsigned int t = 0; t < splitFactor && t < n; ++t)
      if ((dest->CheckRegion(base + static_cast<unsigned long long>(t) * sub, sub) & kRegionFree) != 0)
        overlapBlocks.Set(static_cast<unsigned long long>(r) * splitFactor + t, true);
  }
}

unsigned int FATProcessor::GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) {
  rootPos = kInvalidCluster;
  unsigned int collected = 0;
  if (copyState == 1 && dest == nullptr) {
    if (rootIndex == kFixedRoot) {
      const unsigned int d = DestRootSize();
      if (max < d) throw GetBlocksError(COMMON_LOCATION);
      rootPos = 0;
      out[0] = kFixedRoot;
      for (unsigned int i = 1; i < d; ++i) out[i] = kNoCluster;
      collected = d;
      max -= d;
    }
    copyState = 2;
    copyRank = 0;
  } else if (copyState == 2 && dest != nullptr) {
    ThrowInternal(COMMON_LOCATION, "Internal error: coping not restarted during resize");
  } else if (copyState != 1 && copyState != 2) {
    ThrowInternal(COMMON_LOCATION, "Internal error: coping not started during resize");
  }

  const unsigned long long u = static_cast<unsigned long long>(blockSectors / splitFactor) * mergeFactor;
  auto giveBack = [&]() {
    if (collected == 0) throw GetBlocksError(COMMON_LOCATION);
    return collected;
  };
  for (; copyRank < usedCount; ++copyRank) {
    const unsigned int r = copyRank;
    const unsigned long long code = compactFat.Get(r);
    if (code == kBrokenLink || code == kBadCluster) continue;
    unsigned int first = r, count = 0, sectors = 0;
    bool split = false;
    if (mergeFactor == 1) {
      const unsigned long long base = static_cast<unsigned long long>(r) * splitFactor;
      bool all = true;
      for (unsigned int s = 0; s < splitFactor && all; ++s) all = copiedBlocks.Get(base + s);
      if (all) continue;
      GetBlockChain(first, count, sectors, split);
      if (splitFactor == 1) split = false;
    } else {
      GetBlockChain(first, count, sectors, split);
      if (copiedBlocks.Get(GetFirstBlockIndex(first))) continue;
    }
    unsigned long long units = (sectors + u - 1) / u;
    if (max == 0) return giveBack();
    if (split) {
      const unsigned long long base = static_cast<unsigned long long>(first) * splitFactor;
      for (unsigned int s = 0; s < splitFactor; ++s) {
        const unsigned long long k = base + s;
        if (units == 0) {
          copiedBlocks.Set(k, true);
          continue;
        }
        if (!copiedBlocks.Get(k) && (dest == nullptr || (k < overlapBlocks.Count() && overlapBlocks.Get(k)))) {
          if (max == 0) return giveBack();
          out[collected++] = static_cast<unsigned int>(k);
          copiedBlocks.Set(k, true);
          --max;
        }
        --units;
      }
      continue;
    }
    units *= mergeFactor;
    if (max / splitFactor < count || max < units) return giveBack();
    if (first == rootRank) rootPos = collected;
    max -= static_cast<unsigned int>(units);
    unsigned int at = first;
    if (mergeFactor == 1) {
      for (unsigned int i = 0; i < count; ++i) {
        if (at >= usedCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block number in GetBlocks #1");
        for (unsigned int s = 0; s < splitFactor; ++s) {
          const unsigned long long b = static_cast<unsigned long long>(at) * splitFactor + s;
          if (units != 0) {
            out[collected++] = static_cast<unsigned int>(b);
            --units;
          }
          copiedBlocks.Set(b, true);
        }
        const unsigned long long v = compactFat.Get(at);
        if (v < kFirstRank) break;
        at = static_cast<unsigned int>(v - kFirstRank);
      }
    } else {
      copiedBlocks.Set(GetFirstBlockIndex(first), true);
      for (unsigned int i = 0; i < count && units != 0; ++i) {
        const unsigned long long v = compactFat.Get(at);
        if (at >= usedCount || v == kBrokenLink || v == kBadCluster)
          ThrowInternal(COMMON_LOCATION, "Internal error: invalid block number in GetBlocks #2");
        out[collected++] = at;
        --units;
        if (v < kFirstRank) break;
        at = static_cast<unsigned int>(v - kFirstRank);
      }
    }
    for (; units != 0; --units) out[collected++] = kNoCluster;
  }
  return collected;
}

void FATProcessor::ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base,
                              const BlockArray& blocks, unsigned int blockBase) {
  const unsigned int unitSectors = blockSectors / splitFactor;
  const std::size_t U = static_cast<std::size_t>(unitSectors) * sectorSize;
  const unsigned long long N = static_cast<unsigned long long>(GetUsedBlockCount()) + base;
  const unsigned long long u = static_cast<unsigned long long>(unitSectors) * mergeFactor;
  auto* out = static_cast<unsigned char*>(buffer);
  auto sectorOf = [&](unsigned int block, unsigned int& cluster) {
    cluster = BlockOfRank(block / splitFactor);
    return static_cast<unsigned long long>(block % splitFactor) * unitSectors;
  };
  unsigned int i = 0;
  while (i < count) {
    const unsigned int e = entries[i];
    unsigned char* at = out + static_cast<std::size_t>(i) * U;
    if (e == kFixedRoot || (base != 0 && e == N)) {
      const unsigned int limit = std::max(1u, DestRootSize());
      unsigned int d = 1;
      while (i + d < count && d < limit &&
             (entries[i + d] == kNoCluster || (base != 0 && entries[i + d] == N + d)))
        ++d;
      ReadRootDir(reinterpret_cast<FATDirectoryEntry*>(at),
                  static_cast<unsigned int>(static_cast<unsigned long long>(d) * U / kDirEntryBytes), blocks, blockBase);
      i += d;
      continue;
    }
    if (e == kNoCluster) {
      std::memset(at, 0, U);
      ++i;
      continue;
    }
    if (e >= N) ThrowInternal(COMMON_LOCATION, "Internal error: invalid number of block to be read");
    if (e < base) ThrowInternal(COMMON_LOCATION, "Internal error: block number is less then offset");
    const unsigned int b = e - base;
    const unsigned int rank = b / splitFactor;
    if (!IsMetaRank(rank)) {
      // A run of units that lie one after the other on the disk.
      unsigned int cluster = 0;
      const unsigned long long offset = sectorOf(b, cluster);
      const unsigned long long start = static_cast<unsigned long long>(cluster) * blockSectors + offset;
      unsigned int run = 1;
      while (i + run < count) {
        const unsigned int next = entries[i + run];
        if (!fat_resize_cpp::IsBlock(next) || next < base || next >= N || IsMetaRank((next - base) / splitFactor)) break;
        unsigned int c2 = 0;
        const unsigned long long o2 = sectorOf(next - base, c2);
        if (static_cast<unsigned long long>(c2) * blockSectors + o2 != start + static_cast<unsigned long long>(run) * unitSectors)
          break;
        ++run;
      }
      ReadEx(hybridUnit, dataStart, cluster, offset, static_cast<unsigned long long>(run) * unitSectors, at);
      i += run;
      continue;
    }
    // A directory: read whole, converted into the units it fills.
    unsigned int first = rank, clusters = 0, sectors = 0;
    bool split = false;
    GetBlockChain(first, clusters, sectors, split);
    if (first != rank || b % splitFactor != 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid directory FAT chain");
    const unsigned long long units = (sectors + u - 1) / u * mergeFactor;
    if (units > count - i) ThrowInternal(COMMON_LOCATION, "Internal error: not enough space to read directory");
    const unsigned long long bytes = static_cast<unsigned long long>(clusters) * ClusterBytes();
    if (bytes > 0xFFFFFFFFull) throw NotEnoughMemory(COMMON_LOCATION);
    if (dirBuffer.Size() < bytes) dirBuffer.Allocate(static_cast<std::size_t>(bytes), sectorSize);
    unsigned int r = rank;
    for (unsigned int done = 0; done < clusters;) {
      const unsigned int c = BlockOfRank(r);
      unsigned int length = 1;
      for (;;) {
        const unsigned long long v = compactFat.Get(r);
        if (v < kFirstRank) {
          if (done + length < clusters || v != kEndOfChain)
            ThrowInternal(COMMON_LOCATION, "Internal error: invalid directory FAT chain");
          break;
        }
        r = static_cast<unsigned int>(v - kFirstRank);
        if (done + length == clusters) break;
        if (BlockOfRank(r) != c + length) break;
        ++length;
      }
      ReadEx(hybridUnit, dataStart, c, 0, static_cast<unsigned long long>(length) * blockSectors,
             dirBuffer.Data() + static_cast<std::size_t>(done) * ClusterBytes());
      done += length;
    }
    ConvertDirectory(reinterpret_cast<const FATDirectoryEntry*>(dirBuffer.Data()),
                     static_cast<unsigned int>(bytes / kDirEntryBytes), reinterpret_cast<FATDirectoryEntry*>(at),
                     static_cast<unsigned int>(units * U / kDirEntryBytes), &blocks, blockBase, first == rootRank);
    i += static_cast<unsigned int>(units);
  }
}

void FATProcessor::ConvertDirectory(const FATDirectoryEntry* src, unsigned int srcCount, FATDirectoryEntry* dst,
                                    unsigned int dstCount, const BlockArray* blocks, unsigned int blockBase,
                                    bool isRoot) {
  auto sound = [](const FATDirectoryEntry& e, const char (&name)[12]) {
    return e.NameIs(name) && e.IsDirectory() && !e.IsLabel();
  };
  if (!isRoot && (srcCount < 2 || !sound(src[0], ".          ") || !sound(src[1], "..         ")))
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to copy non-directory as directory");
  const bool wide = FATWidth() == 32 || peerFsType == 13;
  const unsigned long long limit =
      peerFsType == 13 ? kMaxFAT32Clusters : fat_resize_cpp::WidthLimit(peerWidth != 0 ? peerWidth : 16);
  unsigned int outAt = 0;
  for (unsigned int i = 0; i < srcCount; ++i) {
    const FATDirectoryEntry& e = src[i];
    if (e.IsEnd()) break;
    if (e.IsDeleted()) continue;
    unsigned int n = 0;
    if (e.IsLongName()) {
      n = LFNRecordCount(&e, srcCount - i);
      if (n == 0) continue;
    }
    const FATDirectoryEntry& s = src[i + n];
    unsigned int value = 0;
    bool keepCluster = false;
    if (s.IsLabel()) {
      if (isRoot) {
        i += n;
        continue;
      }
      keepCluster = true;
    } else if (s.Size() != 0 || s.IsDirectory()) {
      const unsigned int c = ConvertCluster(s);
      if (c == kNoCluster || c == rootIndex) {
        value = rootReference;
      } else {
        if (!CheckFilterBitmap(c)) {
          i += n;
          continue;
        }
        if (blocks != nullptr) {
          const unsigned long long index =
              static_cast<unsigned long long>(GetFirstBlockIndex(RankOf(c))) * splitFactor + blockBase;
          const unsigned long long stored = index < blocks->Count() ? blocks->Get(index) : 0;
          if (stored < 3 || stored - 3 >= limit)
            ThrowInternal(COMMON_LOCATION, "Internal error: invalid value in block map");
          value = static_cast<unsigned int>(stored - 3 + 2);
        } else {
          value = c + 2;
        }
      }
    }
    if (outAt + n + 1 > dstCount) ThrowInternal(COMMON_LOCATION, "Internal error: not enough space to convert directory");
    std::memmove(dst + outAt, src + i, static_cast<std::size_t>(n + 1) * sizeof *dst);
    FATDirectoryEntry& moved = dst[outAt + n];
    if (!keepCluster) {
      Common::StoreLE16(moved.firstClusterLow, static_cast<std::uint16_t>(value));
      if (wide) Common::StoreLE16(moved.firstClusterHigh, static_cast<std::uint16_t>(value >> 16));
    }
    outAt += n + 1;
    i += n;
  }
  if (isRoot && HasLabelText()) {
    if (outAt >= dstCount) ThrowInternal(COMMON_LOCATION, "Internal error: not enough space to place volume label");
    FATDirectoryEntry entry{};
    InitDirEntry(entry);
    std::memcpy(entry.name, volumeLabel, 11);
    entry.attributes = FATDirectoryEntry::kVolumeLabel;
    dst[outAt++] = entry;
  }
  if (outAt < dstCount) std::memset(static_cast<void*>(dst + outAt), 0, static_cast<std::size_t>(dstCount - outAt) * sizeof *dst);
}

}  // namespace resizer
