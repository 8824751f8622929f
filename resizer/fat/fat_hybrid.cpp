// A FAT volume and the deduplicating image: the build of the chunk
// enumerator from the processor's chain model, and the reads of a volume
// rebuilt from such an image, in which each chunk stands for one large
// cluster.

#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/chunk_accessor.h"
#include "resizer/errors.h"
#include "resizer/fat/fat_chunks.h"
#include "resizer/fat/fat_processor.h"

namespace resizer {

using Item = FATChunkEnumerator::Item;

namespace fat_hybrid_cpp { namespace {

unsigned int NextSetBit(const Bitmap& bits, unsigned long long from) { return FATChunkEnumerator::NextSet(bits, from); }

} }  // namespace fat_hybrid_cpp

void FATProcessor::AddPagefileEntry(unsigned int key, unsigned int index) { pagefileEntries.push_back({key, index}); }

void FATProcessor::RecordErasedEntries(unsigned int shortEntry, unsigned int longNames, const unsigned int* blocks,
                                       bool fixedRoot) {
  if (blocksPerChunk == 0) return;
  const unsigned long long entriesPerSector = sectorSize / kDirEntryBytes;
  const unsigned long long chunkSectors = static_cast<unsigned long long>(blocksPerChunk) * blockSectors;
  const unsigned long long perChunk = entriesPerSector * chunkSectors;
  const unsigned long long perCluster = entriesPerSector * blockSectors;
  for (unsigned long long i = shortEntry - longNames; i <= shortEntry; ++i) {
    unsigned long long key = 0;
    if (fixedRoot) {
      key = dataStart - FixedRootSectors() + i / perChunk * chunkSectors;
    } else {
      // Chunks are cut along the directory's chain from its first cluster.
      const unsigned long long chunk = i / perCluster / blocksPerChunk;
      key = dataStart + static_cast<unsigned long long>(blocks[chunk * blocksPerChunk]) * blockSectors;
    }
    AddPagefileEntry(static_cast<unsigned int>(key), static_cast<unsigned int>(i % perChunk));
  }
}

// --- Reads ---

void FATProcessor::ReadEx(unsigned int unit, unsigned long long base, unsigned int cluster, unsigned long long offset,
                          unsigned long long count, void* buffer) {
  if (!hybridRestore || hybridChunks == nullptr) {
    Read(base + static_cast<unsigned long long>(cluster) * blockSectors + offset, count, buffer);
    return;
  }
  // Each chunk is a large cluster of S sectors; metadata regions (unit 1)
  // are S-sector chunks from their start, data (unit N) chunks keyed by the
  // sector of their first cluster.
  const unsigned long long S = blockSectors;
  if (unit == 0 || S % unit != 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid read unit");
  const unsigned long long step = S / unit;
  unsigned long long key = base + (cluster + offset / S) * step;
  unsigned long long within = offset % S;
  auto* out = static_cast<unsigned char*>(buffer);
  while (count != 0) {
    if (*cancelFlag) throw Canceled(COMMON_LOCATION);
    const unsigned long long n = std::min(count, S - within);
    hybridChunks->Read(key, within * sectorSize, n * sectorSize, out);
    out += n * sectorSize;
    count -= n;
    key += step;
    within = 0;
  }
}

void FATProcessor::InitHybridRestore() {
  if (!hybridRestore) return;
  hybridChunks = dynamic_cast<ChunkAccessor*>(disk);
  if (hybridChunks == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: the source reads no chunks");
  const unsigned long long bytes = hybridChunks->ChunkSize();
  const unsigned long long cluster = ClusterBytes();
  if (bytes == 0 || bytes % cluster != 0 || bytes / cluster > 0xFFFFFFFFull / blockSectors)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
  hybridUnit = static_cast<unsigned int>(bytes / cluster);
  blockSectors *= hybridUnit;
}

// --- The chunk enumerator ---

FATChunkEnumerator* FATProcessor::CreateChunkEnumerator(const FATChunkEnumerator::Layout& layout, Bitmap& starts,
                                                        Bitmap& continues, std::vector<Item> blockJumps,
                                                        std::vector<Item> chunkJumps, std::vector<Item> erased) {
  try {
    switch (FATWidth()) {
      case 12:
        return new FAT12ChunkEnumerator(layout, starts, continues, std::move(blockJumps), std::move(chunkJumps),
                                        std::move(erased));
      case 16:
        return new FATChunkEnumeratorImpl<unsigned short>(layout, starts, continues, std::move(blockJumps),
                                                          std::move(chunkJumps), std::move(erased));
      default:
        return new FATChunkEnumeratorImpl<unsigned int>(layout, starts, continues, std::move(blockJumps),
                                                        std::move(chunkJumps), std::move(erased));
    }
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LOCATION);
  }
}

ChunkEnumerator* FATProcessor::GetChunkEnumerator(const Bitmap&) {
  // A chunk size of 0 would never advance past a chain.
  if (blocksPerChunk == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
  const unsigned int N = blocksPerChunk;

  // 1. The hash-mode read gives the tail slack, the excluded chains and the
  // entries to erase; the excluded chains leave the model.
  DoGetIncrementalHash();
  ExcludePagefiles();

  // 2. Bad and broken clusters leave the used set for good.
  if (tailSlack.Count() != usedCount) tailSlack.Init(usedCount, ClusterBytes() - 1);
  {
    Bitmap kept;
    kept.Init(usedCount, 0);
    for (unsigned int rank = 0; rank < usedCount; ++rank) {
      const unsigned long long v = compactFat.Get(rank);
      kept.Set(rank, v != kBrokenLink && v != kBadCluster);
    }
    KeepRanks(kept);
  }
  if (!usedRank) usedRank = IndexRanks(usedClusters);

  // 3. Chain heads: what no used cluster leads to.
  chainHeads = usedClusters;
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    const unsigned long long v = compactFat.Get(rank);
    if (v < kFirstRank) continue;
    const unsigned int successor = BlockOfRank(static_cast<unsigned int>(v - kFirstRank));
    if (!chainHeads.Get(successor)) ThrowInternal(COMMON_LOCATION, "Internal error: unable to find FAT chain start");
    chainHeads.Set(successor, false);
  }

  // 4. Chains cut into chunks of N clusters: A (chainHeads) gains the
  // N-th successors; B (usedClusters) loses the starts of last chunks,
  // which take the tail slack of their chain's last cluster.
  const FastBitmap<Bitmap>& ranks = *usedRank;
  Bitmap continues = usedClusters;
  Bitmap& starts = chainHeads;
  NumberArray startSlack;
  startSlack.Init(usedCount, ClusterBytes() - 1);
  auto cut = [&](unsigned int start) -> unsigned int {
    unsigned int rank = static_cast<unsigned int>(ranks.CountBefore(start));
    const unsigned int startRank = rank;
    for (unsigned int i = 1;; ++i) {
      const unsigned long long v = compactFat.Get(rank);
      if (v < kFirstRank) {
        // The chain ends within these N clusters.
        continues.Set(start, false);
        startSlack.Set(startRank, tailSlack.Get(rank));
        return kNoCluster;
      }
      rank = static_cast<unsigned int>(v - kFirstRank);
      if (i == N) {
        const unsigned int next = BlockOfRank(rank);
        starts.Set(next, true);
        return next;
      }
    }
  };
  for (unsigned long long c = fat_hybrid_cpp::NextSetBit(starts, 0); c < blockCount; c = fat_hybrid_cpp::NextSetBit(starts, c + 1)) {
    // A start the scan has passed already is cut at once.
    for (unsigned int next = cut(static_cast<unsigned int>(c)); next != kNoCluster && next < c;) next = cut(next);
  }

  // 6. The jumps: where the next cluster of a chunk, or the next chunk of a
  // chain, is not simply the next one in address order.
  std::vector<Item> blockJumps, chunkJumps;
  std::vector<unsigned int> startList;
  for (unsigned long long c = fat_hybrid_cpp::NextSetBit(starts, 0); c < blockCount; c = fat_hybrid_cpp::NextSetBit(starts, c + 1))
    startList.push_back(static_cast<unsigned int>(c));
  auto nextUsed = [&](unsigned int c) { return fat_hybrid_cpp::NextSetBit(usedClusters, static_cast<unsigned long long>(c) + 1); };
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t blockCountNeeded = 0, chunkCountNeeded = 0;
    for (std::size_t i = 0; i < startList.size(); ++i) {
      const unsigned int s = startList[i];
      const bool wrapped = i + 1 == startList.size();
      const unsigned int following = startList[wrapped ? 0 : i + 1];
      unsigned int current = s;
      unsigned int rank = static_cast<unsigned int>(ranks.CountBefore(s));
      for (unsigned int step = 1; step <= N; ++step) {
        const unsigned long long v = compactFat.Get(rank);
        const bool goesOn = v >= kFirstRank;
        unsigned int successor = following;
        unsigned int chainNext = kNoCluster;
        if (goesOn) {
          chainNext = BlockOfRank(static_cast<unsigned int>(v - kFirstRank));
          if (step < N) successor = chainNext;
        }
        if (successor != nextUsed(current)) {
          if (pass == 1) blockJumps.push_back({current, successor});
          ++blockCountNeeded;
        }
        if (step == N && goesOn && (chainNext != following || wrapped)) {
          if (pass == 1) chunkJumps.push_back({s, chainNext});
          ++chunkCountNeeded;
        }
        if (successor == following || starts.Get(successor) || !goesOn) break;
        current = successor;
        rank = static_cast<unsigned int>(v - kFirstRank);
      }
    }
    if (pass == 0) {
      blockJumps.reserve(blockCountNeeded);
      chunkJumps.reserve(chunkCountNeeded);
    }
  }
  std::sort(blockJumps.begin(), blockJumps.end(), FATChunkEnumerator::ItemLess());

  // 7. The entries to erase, by chunk.
  std::vector<Item> erased = pagefileEntries;
  std::stable_sort(erased.begin(), erased.end(), FATChunkEnumerator::ItemLess());

  // 5. The tail slack of the last chunks, by their ordinal in address
  // order.
  std::vector<unsigned int> lastSlack;
  for (unsigned int c : startList)
    if (!continues.Get(c)) lastSlack.push_back(static_cast<unsigned int>(startSlack.Get(ranks.CountBefore(c))));

  // 8. The enumerator takes the bitmaps.
  FATChunkEnumerator::Layout layout;
  layout.sectorSize = sectorSize;
  layout.clusterSectors = blockSectors;
  layout.chunkSectors = N * blockSectors;
  layout.reservedEnd = reservedSectors;
  layout.activeFatStart = reservedSectors + activeFat * fatSectors;
  layout.activeFatEnd = layout.activeFatStart + fatSectors;
  layout.fatsEnd = reservedSectors + static_cast<unsigned int>(fatCount) * fatSectors;
  layout.dataStart = static_cast<unsigned int>(dataStart);
  std::unique_ptr<FATChunkEnumerator> enumerator(CreateChunkEnumerator(
      layout, starts, continues, std::move(blockJumps), std::move(chunkJumps), std::move(erased)));
  NumberArray& slack = enumerator->TailSlack();
  slack.Init(lastSlack.size(), ClusterBytes() - 1);
  for (std::size_t i = 0; i < lastSlack.size(); ++i) slack.Set(i, lastSlack[i]);
  usedClusters.Init(0, 0);
  usedRank.reset();
  return enumerator.release();
}

}  // namespace resizer
