#include "resizer/fat/fat_processor.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "common/endian.h"
#include "common/int_math.h"
#include "common/md5.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/backup_file_filter.h"
#include "resizer/chunk_accessor.h"
#include "resizer/errors.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace {

// Two FAT copies disagree; caught inside the read, which only flags it.
class DifferentFATCopies : public Common::Error {
 public:
  explicit DifferentFATCopies(unsigned long long location)
      : Common::Error(location, kInternalError, "Internal error: different FAT copies") {}
};

// FSSpecific layout of the saved FAT fields beside the named ones.
constexpr unsigned int kSavedRequiredBlocks = 0;  // 8 × u32
constexpr unsigned int kSavedActiveFAT = 32;      // u8

}  // namespace

FATSourceProcessor::FATSourceProcessor() {
  for (unsigned int& n : requiredBlocks) n = 1;
}

FATProcessor::FATProcessor() { directoryCount = 0; }

FATProcessor::~FATProcessor() {
  while (hashList != nullptr) {
    HashListItem* next = hashList->next;
    delete hashList;
    hashList = next;
  }
}

void FATProcessor::ThrowInvalidFormat() const { throw InvalidFileSystem(COMMON_LOCATION); }

unsigned int FATProcessor::GetSerial() const { return Common::LoadLE32(volumeId); }

// --- Boot sector ---

void FATProcessor::ReadSuperblock() {
  if (sectorSize < 512 || sectorSize > 4096 || !Common::IsPowerOfTwo(sectorSize)) ThrowInvalidFormat();
  unsigned char sector[kBootSectorBytes];
  {
    AlignedBuffer buffer;
    buffer.Allocate(sectorSize, sectorSize);
    if (hybridRestore) {
      // Rebuilding from a deduplicating image: the boot area is its first
      // chunk.
      hybridChunks = dynamic_cast<ChunkAccessor*>(disk);
      if (hybridChunks == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: the source reads no chunks");
      hybridChunks->Read(0, 0, sectorSize, buffer.Data());
    } else {
      Read(0, 1, buffer.Data());
    }
    std::memcpy(sector, buffer.Data(), sizeof sector);
  }
  const BootSectorFields f = BootSectorFields::DecodeFrom(sector);
  if ((f.jump != 0xE9 && f.jump != 0xEB) || f.signature != 0xAA55) ThrowInvalidFormat();
  const unsigned int bytesPerSector = f.bytesPerSector == 0 ? 512 : f.bytesPerSector;
  if (bytesPerSector != sectorSize) ThrowInvalidFormat();
  if (f.sectorsPerCluster < 1 || f.sectorsPerCluster > 128 || !Common::IsPowerOfTwo(f.sectorsPerCluster))
    ThrowInvalidFormat();
  if (f.reservedSectors == 0 || f.fatCount < 1) ThrowInvalidFormat();
  blockSectors = f.sectorsPerCluster;
  reservedSectors = f.reservedSectors;
  fatCount = f.fatCount;
  ParseBootSector(sector);
  FinishBootSector(sector);
  InitHybridRestore();
}

void FATProcessor::SetClusterCount(unsigned long long totalSectors, unsigned long long maxClusters) {
  if (dataStart >= totalSectors) ThrowInvalidFormat();
  unsigned long long clusters = (totalSectors - dataStart) / blockSectors;
  if (clusters < 1 || clusters > maxClusters) ThrowInvalidFormat();
  blockCount = clusters;
  const unsigned int width = FATWidth();
  if (FATSectorsFor(clusters, width, sectorSize) > fatSectors) {
    // A FAT shorter than the area needs: only the clusters it can describe
    // belong to the file system.
    clusters = ClustersInFAT(fatSectors, width, sectorSize);
    if (clusters < 1 || (width == 16 && clusters <= kMaxFAT12Clusters)) ThrowInvalidFormat();
    blockCount = clusters;
    fsFlags |= kFlagFATTooSmall;
  }
  fsSectors = blockCount * blockSectors + dataStart;
}

void FATProcessor::FinishBootSector(const unsigned char (&sector)[kBootSectorBytes]) {
  if (fsSectors > partitionSectors) ThrowLargerThanPartition(COMMON_LOCATION, fsSectors, partitionSectors);
  std::memcpy(savedBootSector, sector, sizeof savedBootSector);
  osType = DetectOSType(sector, BootCodeOffset());
  const unsigned int nameAt = LoaderNameOffset(osType);
  if (nameAt != 0) {
    std::memcpy(loaderName, sector + nameAt, 11);
    loaderName[11] = 0;
  }
}

// --- Reading ---

std::unique_ptr<FastBitmap<Bitmap>> IndexRanks(const Bitmap& bits) {
  try {
    return std::make_unique<FastBitmap<Bitmap>>(bits);
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LOCATION);
  }
}

unsigned int FATProcessor::RankOf(unsigned int block) const {
  if (!usedRank) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap index not built");
  return static_cast<unsigned int>(usedRank->CountBefore(block));
}

unsigned int FATProcessor::BlockOfRank(unsigned int rank) const {
  if (!usedRank) ThrowInternal(COMMON_LOCATION, "Internal error: bitmap index not built");
  const unsigned long long block = usedRank->FindNth(rank);
  if (block == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: rank out of range");
  return static_cast<unsigned int>(block);
}

void FATProcessor::ReadControlStructures(unsigned int kind, const PartitionParameters* saved) {
  readMode = (kind & 1) == 0 ? kModeFull : kModeFast;
  DoReadControlStructures((kind & 3) != 0 || saved != nullptr);
}

void FATProcessor::ReadControlStructuresSnapshot() {
  readMode = kModeSnapshot;
  SetSnapshotBitmap(true, static_cast<unsigned int>(dataStart), blockSectors, blockCount, nullptr);
  // Everything but the part of the active FAT that is read anyway passes the
  // snapshot read once, so the snapshot keeps it.
  const unsigned long long activeStart = reservedSectors + static_cast<unsigned long long>(activeFat) * fatSectors;
  const unsigned long long activeEnd = activeStart + RealFATSize();
  const unsigned long long fatsEnd = reservedSectors + static_cast<unsigned long long>(fatCount) * fatSectors;
  if (activeStart != 0) Read(0, activeStart, nullptr);
  if (fatsEnd > activeEnd) Read(activeEnd, fatsEnd - activeEnd, nullptr);
  DoReadControlStructures(true);
}

void FATProcessor::ReadFAT(unsigned char copy) {
  const unsigned int width = FATWidth();
  const unsigned long long first = reservedSectors + static_cast<unsigned long long>(copy) * fatSectors;
  const unsigned long long sectors = RealFATSize();
  // 126 sectors keep 12-bit pairs whole in every piece.
  const unsigned long long piece = width == 32 ? 127 : 126;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(std::min(piece, sectors) * sectorSize), sectorSize);
  const unsigned long long lastEntry = blockCount + 1;
  const unsigned long long entriesPerPiece = piece * sectorSize * 8 / width;
  for (unsigned long long done = 0; done < sectors; done += piece) {
    const unsigned long long count = std::min(piece, sectors - done);
    ReadEx(1, first, 0, done, count, buffer.Data());
    const unsigned long long base = done / piece * entriesPerPiece;
    const unsigned long long inPiece = count * sectorSize * 8 / width;
    if (done == 0 && !ReservedFATEntriesValid(buffer.Data(), width)) fsFlags |= kFlagWantsCheck;
    for (unsigned long long i = base == 0 ? 2 : 0; i < inPiece && base + i <= lastEntry; ++i) {
      const unsigned int value = WidenFATValue(GetFATEntry(buffer.Data(), i, width), width);
      if (value != 0) GotCluster(static_cast<unsigned int>(base + i), value);
    }
  }
}

void FATProcessor::GotCluster(unsigned int cluster, unsigned int value) {
  unsigned int coded = kBrokenLink;
  if (value > 1 && value < blockCount + 2)
    coded = value + 1;
  else if (value == kFATBad)
    coded = kBadCluster;
  else if (value >= kFATEndFirst && value <= kFATEndLast)
    coded = kEndOfChain;
  const unsigned int block = cluster - 2;
  if (!usedRank) {
    usedClusters.Set(block, true);
    fatEntryMap->Append(block, coded);
  } else if (!usedClusters.Get(block) || RankOf(block) != nonFreeSeen ||
             fatEntryMap->GetValue(nonFreeSeen) != coded) {
    throw DifferentFATCopies(COMMON_LOCATION);
  }
  ++nonFreeSeen;
}

void FATProcessor::DoReadControlStructures(bool skipCompare) {
  // The block numbering of an earlier read does not describe this one.
  groupRank.reset();
  usedRank.reset();
  usedClusters.Init(blockCount, 0);
  fatEntryMap = std::make_unique<CompactMap>(blockCount, blockCount, blockCount + 2);
  nonFreeSeen = 0;
  ReadFAT(static_cast<unsigned char>(activeFat));

  usedRank = IndexRanks(usedClusters);
  usedCount = nonFreeSeen;
  freeBlocks = blockCount - usedCount;
  {
    MinimalCloneSizeCalculator clone(blockCount, freeBlocks, blockCount);
    clone.Update(usedClusters.Bits());
    minimalCloneSectors = dataStart + static_cast<unsigned long long>(blockSectors) * clone.Value();
  }
  rootRank = rootIndex < blockCount && usedClusters.Get(rootIndex) ? RankOf(rootIndex) : kInvalidCluster;

  // An image of chunks stores the active copy only.
  if (!skipCompare && fatMirroring && !hybridRestore) {
    for (int copy = 0; copy < fatCount; ++copy) {
      if (static_cast<unsigned int>(copy) == activeFat) continue;
      nonFreeSeen = 0;
      bool differ = false;
      try {
        ReadFAT(static_cast<unsigned char>(copy));
        differ = nonFreeSeen != usedCount;
      } catch (const DifferentFATCopies&) {
        differ = true;
      }
      if (differ) {
        fsFlags |= kFlagFATCopiesDiffer;
        break;
      }
    }
  }

  compactFat.Init(usedCount, static_cast<unsigned long long>(usedCount) + 2);
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    const unsigned long long coded = fatEntryMap->GetValue(rank);
    if (coded >= kFirstRank) {
      const unsigned long long next = coded - kFirstRank;
      compactFat.Set(rank, usedClusters.Get(next) ? RankOf(static_cast<unsigned int>(next)) + kFirstRank
                                                  : kBrokenLink);
    } else {
      compactFat.Set(rank, coded);
    }
  }
  fatEntryMap.reset();

  for (unsigned int& n : requiredBlocks) n = 0;
  directoryCount = 0;
  fileCount = 0;
  fileBytes = 0;
  rootEntriesUsed = 0;
  excludedChains.clear();
  cmdconsIndex = kInvalidCluster;
  reached.Init(usedCount, 0);
  badBlocks = 0;
  unsigned int badRunStart = 0, badRunLength = 0;
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    if (compactFat.Get(rank) != kBadCluster) continue;
    reached.Set(rank, true);
    ++badBlocks;
    if (readMode == kModeSnapshot) {
      const unsigned int block = BlockOfRank(rank);
      if (badRunLength != 0 && badRunStart + badRunLength == block) {
        ++badRunLength;
      } else {
        if (badRunLength != 0) SnapshotReadRun(badRunStart, badRunLength);
        badRunStart = block;
        badRunLength = 1;
      }
    }
  }
  if (badRunLength != 0) SnapshotReadRun(badRunStart, badRunLength);

  excludedEntryRank = kInvalidCluster;
  excludedEntryMet = false;
  bool excludedInFixedRoot = false;
  if (excludedEntryPos != 0 && readMode == kModeFast && fileFilter == nullptr && blocksPerChunk == 0) {
    const unsigned long long sector = excludedEntryPos / sectorSize;
    if (excludedEntryPos % kDirEntryBytes != 0)
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                        "the excluded entry is not on an entry boundary");
    // An entry of the fixed FAT12/16 root lies in front of the data area;
    // the walk of the root must meet it as a file.
    excludedInFixedRoot = sector < dataStart && sector >= dataStart - FixedRootSectors();
    if (!excludedInFixedRoot && (sector < dataStart || sector >= fsSectors))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                        "the excluded entry lies outside the directories' sectors");
  }
  if (excludedEntryPos != 0 && readMode == kModeFast && fileFilter == nullptr && blocksPerChunk == 0 &&
      !excludedInFixedRoot) {
    const unsigned long long sector = excludedEntryPos / sectorSize;
    const unsigned long long block = (sector - dataStart) / blockSectors;
    if (block >= blockCount || !usedClusters.Get(block))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                        "the excluded entry lies in a free cluster");
    excludedEntryRank = RankOf(static_cast<unsigned int>(block));
  }

  metaClusters.Init(readMode == kModeFull || readMode == kModeHash ? usedCount : 0, 0);
  clusterFill.Clear();
  dirContinues.Init(0, 0);
  if (readMode == kModeFull) {
    if (blockSectors == 1)
      dirContinues.Init(usedCount, 0);
    else
      clusterFill.Init(usedCount, blockSectors - 1);
  }
  if (fileFilter != nullptr) filterResult.Init(usedCount, 0);
  if (readMode == kModeHash) {
    tailSlack.Clear();
    pagefileEntries.clear();
    if (blocksPerChunk != 0) tailSlack.Init(usedCount, ClusterBytes() - 1);
  }

  ParseAllDirectories();
  if (excludedInFixedRoot && !excludedEntryMet)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                      "the excluded entry is not in the root directory");

  if (readMode != kModeFast) {
    bool lost = false;
    for (unsigned int rank = 0; rank < usedCount; ++rank) {
      if (reached.Get(rank)) continue;
      compactFat.Set(rank, kBrokenLink);
      lost = true;
    }
    if (lost && fileFilter == nullptr) fsFlags |= kFlagWantsCheck;
  } else {
    if (excludedEntryRank != kInvalidCluster) HandleExcludedEntry();
    CollectLostChains();
  }
  reached.Init(0, 0);
}

void FATProcessor::SnapshotReadRun(unsigned int firstBlock, unsigned int count) {
  Read(dataStart + static_cast<unsigned long long>(firstBlock) * blockSectors,
       static_cast<unsigned long long>(count) * blockSectors, nullptr);
}

void FATProcessor::HandleExcludedEntry() {
  if (reached.Get(excludedEntryRank))
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                      "the excluded entry's file is reached by another entry");
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  Read(excludedEntryPos / sectorSize, 1, buffer.Data());
  FATDirectoryEntry entry;
  std::memcpy(&entry, buffer.Data() + excludedEntryPos % sectorSize, sizeof entry);
  if (entry.IsEnd() || entry.IsDeleted() || entry.IsLabel() || entry.IsDirectory())
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                      "the excluded entry is not a file's");
  if (entry.Size() == 0) return;
  const unsigned int block = ConvertCluster(entry);
  if (block >= blockCount || !usedClusters.Get(block))
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "directory entry", kDamageSingle, excludedEntryPos,
                                      "the excluded entry names cluster %llu, beyond the volume or free", block + 2ull);
  unsigned int rank = RankOf(block);
  excludedChains.push_back(rank);
  unsigned long long clusters = 0;
  for (;;) {
    if (reached.Get(rank))
      ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                              "the chain of an excluded file reaches cluster %llu, already reached",
                              BlockOfRank(rank) + 2ull);
    reached.Set(rank, true);
    ++clusters;
    const unsigned long long v = compactFat.Get(rank);
    if (v == kEndOfChain) break;
    if (v < kFirstRank)
      ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                              "the chain of an excluded file leads to a free or bad cluster after cluster %llu",
                              BlockOfRank(rank) + 2ull);
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
  StoreFileSize(block, entry.Size(), false);
}

void FATProcessor::CollectLostChains() {
  chainHeads.Init(usedCount, 0);
  chainHeads.SetRange(0, usedCount, true);
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    if (reached.Get(rank)) {
      chainHeads.Set(rank, false);
      continue;
    }
    const unsigned long long v = compactFat.Get(rank);
    if (v >= kFirstRank) chainHeads.Set(v - kFirstRank, false);
  }
  const unsigned long long maxPiece = MaxChainClusters();
  for (unsigned int head = 0; head < usedCount; ++head) {
    if (!chainHeads.Get(head) || reached.Get(head)) continue;
    unsigned int rank = head;
    // Pieces short enough for a 32-bit file size.
    for (bool more = true; more;) {
      const unsigned int pieceBlock = BlockOfRank(rank);
      unsigned long long length = 0;
      more = false;
      for (;;) {
        reached.Set(rank, true);
        ++length;
        const unsigned long long v = compactFat.Get(rank);
        if (v < kFirstRank || reached.Get(v - kFirstRank)) break;
        rank = static_cast<unsigned int>(v - kFirstRank);
        if (length == maxPiece) {
          more = true;
          break;
        }
      }
      StoreFileSize(pieceBlock, length * ClusterBytes(), false);
    }
  }
}

void FATProcessor::StoreFileSize(unsigned int block, unsigned long long bytes, bool isDirectory) {
  if (bytes == 0) ThrowInternal(COMMON_LOCATION, "Internal error: zero size in StoreFileSize");
  const bool root = isDirectory && block == rootIndex;
  if (root) rootEntriesUsed = static_cast<unsigned int>(bytes / kDirEntryBytes);
  if (isDirectory) {
    ++directoryCount;
  } else {
    ++fileCount;
    fileBytes += bytes;
  }
  const unsigned long long sectors = (bytes + sectorSize - 1) / sectorSize;
  unsigned long long s = sectors;
  for (unsigned int& n : requiredBlocks) {
    n += static_cast<unsigned int>(s);
    s = (s + 1) / 2;
  }
  if (root || readMode != kModeFull) return;

  // What each cluster of the chain holds, for a resize that copies only the
  // sectors in use. A chain ends at its end-of-chain value even when the
  // size claims more (an accepted short swap file).
  const unsigned long long spc = blockSectors;
  unsigned int rank = RankOf(block);
  auto next = [&]() {
    const unsigned long long v = compactFat.Get(rank);
    if (v < kFirstRank) return false;
    rank = static_cast<unsigned int>(v - kFirstRank);
    return true;
  };
  if (!isDirectory) {
    if (spc == 1 || sectors < 2) return;
    unsigned long long remaining = sectors;
    for (;;) {
      const unsigned long long here = std::min(spc, remaining);
      clusterFill.Set(rank, here - 1);
      remaining -= here;
      if (remaining < 2 || !next()) return;
    }
  }
  unsigned long long d = sectors - 1;
  if (spc == 1) {
    for (; d != 0; --d) {
      dirContinues.Set(rank, true);
      if (!next()) return;
    }
    return;
  }
  while (d != 0) {
    clusterFill.Set(rank, d % spc);
    d /= spc;
    if (d != 0 && !next()) return;
  }
}

// --- Directory walk ---

void FATProcessor::EnqueueDir(unsigned int firstBlock, const DirQueueItem* parent, bool parse, bool wholeSubtree,
                              const unsigned short* path) {
  if (firstBlock >= blockCount)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "cluster", firstBlock + 2ull, kDamageNoOffset,
                                  "a directory beyond the volume's %llu clusters",
                                  static_cast<unsigned long long>(blockCount));
  if (!usedClusters.Get(firstBlock))
    ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", firstBlock + 2ull, kDamageNoOffset,
                            "a directory's first cluster is free");
  unsigned int rank = RankOf(firstBlock);
  unsigned long long clusters = 0;
  bool ended = false;
  const unsigned long long limit = MaxChainClusters();
  while (!reached.Get(rank)) {
    reached.Set(rank, true);
    ++clusters;
    if (rank == excludedEntryRank) parse = true;
    const unsigned long long v = compactFat.Get(rank);
    if (v == kEndOfChain) {
      ended = true;
      break;
    }
    if (v < kFirstRank || clusters >= limit) break;
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
  if (!ended || clusters > limit)
    ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", firstBlock + 2ull, kDamageNoOffset, "a directory's chain %s",
                            ended ? "longer than the volume" : "that loops or leads to a free or bad cluster");
  if (!parse) {
    StoreFileSize(firstBlock, clusters * ClusterBytes(), true);
    return;
  }
  DirQueueItem item;
  item.wholeSubtree = wholeSubtree;
  item.clusters.push_back(firstBlock);
  if (parent != nullptr) {
    const std::size_t keep = path != nullptr ? parent->clusters.size() : 1;
    item.clusters.insert(item.clusters.end(), parent->clusters.begin(), parent->clusters.begin() + keep);
  }
  if (path != nullptr) {
    for (const unsigned short* p = path; *p != 0; ++p) item.path.push_back(*p);
    item.path.push_back(0);
  }
  // Directories share no clusters (the chain above would have met a
  // reached one), so first blocks are unique keys.
  dirQueue.emplace(firstBlock, std::move(item));
}

bool FATProcessor::DequeueDir(unsigned int near, DirQueueItem& item) {
  if (dirQueue.empty()) return false;
  auto it = dirQueue.lower_bound(near);
  if (it == dirQueue.end()) it = dirQueue.begin();
  item = std::move(it->second);
  dirQueue.erase(it);
  return true;
}

void FATProcessor::ParseAllDirectories() {
  dirQueue.clear();
  if (fileFilter != nullptr && rootIndex < blockCount && usedClusters.Get(rootIndex))
    MarkInFilterBitmap(RankOf(rootIndex));
  ParseRootDirectory();
  unsigned int near = 0;
  DirQueueItem item;
  std::vector<unsigned int> blocks;
  const unsigned long long limit = MaxChainClusters();
  while (DequeueDir(near, item)) {
    blocks.clear();
    unsigned int rank = RankOf(item.clusters[0]);
    for (;;) {
      blocks.push_back(BlockOfRank(rank));
      const unsigned long long v = compactFat.Get(rank);
      if (v < kFirstRank || blocks.size() >= limit) break;
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
    const unsigned long long bytes = static_cast<unsigned long long>(blocks.size()) * ClusterBytes();
    if (dirBuffer.Size() < bytes) dirBuffer.Allocate(static_cast<std::size_t>(bytes), sectorSize);
    for (std::size_t i = 0; i < blocks.size();) {
      std::size_t run = 1;
      while (i + run < blocks.size() && blocks[i + run] == blocks[i] + run) ++run;
      ReadEx(hybridUnit, dataStart, blocks[i], 0, static_cast<unsigned long long>(run) * blockSectors,
             dirBuffer.Data() + i * ClusterBytes());
      i += run;
    }
    near = blocks.back();
    ParseDirectory(reinterpret_cast<FATDirectoryEntry*>(dirBuffer.Data()),
                   static_cast<unsigned int>(bytes / kDirEntryBytes), blocks.data(),
                   static_cast<unsigned int>(blocks.size()), &item);
  }
}

void FATProcessor::ParseDirectory(FATDirectoryEntry* entries, unsigned int entryCount, const unsigned int* blocks,
                                  unsigned int blockCount_, const DirQueueItem* item) {
  const unsigned int id = item != nullptr ? item->clusters[0] : kFixedRoot;
  const bool isRoot = id == rootIndex;
  const bool fixedRoot = item == nullptr;
  if (!fixedRoot && (readMode == kModeFull || readMode == kModeHash)) {
    for (unsigned int i = 0; i < blockCount_; ++i) metaClusters.Set(RankOf(blocks[i]), true);
  }
  if (!fixedRoot && readMode == kModeHash) {
    // A directory's digest: its bytes, then its cluster list.
    MD5Context md5;
    md5.Update(entries, entryCount * kDirEntryBytes);
    for (unsigned int i = 0; i < blockCount_; ++i) {
      unsigned char le[4];
      Common::StoreLE32(le, blocks[i]);
      md5.Update(le, 4);
    }
    AddFileHashItem(id, md5);
  }
  unsigned int index = 0;
  unsigned long long used = 1;
  if (!isRoot) {
    const unsigned int parentFirst = item != nullptr && item->clusters.size() >= 2 ? item->clusters[1] : kFixedRoot;
    auto sound = [&](const FATDirectoryEntry& e, const char (&name)[12], unsigned int target) {
      return e.NameIs(name) && e.IsDirectory() && !e.IsLabel() && ConvertCluster(e) == target;
    };
    if (entryCount < 2 || !sound(entries[0], ".          ", id) || !sound(entries[1], "..         ", parentFirst))
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "cluster", id + 2ull, kDamageNoOffset,
                                    "a directory without its . and .. entries");
    index = 2;
    used = 2;
  }
  const unsigned int entriesPerSector = sectorSize / kDirEntryBytes;
  const unsigned int entriesPerCluster = entriesPerSector * blockSectors;
  bool deleted = false;
  // After a filtered restore the entries of what was left out go, with
  // their long names.
  auto leftOut = [&](unsigned int shortEntry, unsigned int longNames) {
    if (readMode != kModeRestoreFix) return;
    for (unsigned int i = shortEntry - longNames; i <= shortEntry; ++i) entries[i].name[0] = FATDirectoryEntry::kDeleted;
    deleted = true;
  };
  for (; index < entryCount; ++index) {
    FATDirectoryEntry& entry = entries[index];
    if (entry.IsEnd()) break;
    if (entry.IsDeleted()) continue;
    unsigned int longNames = 0;
    if (entry.IsLongName()) {
      longNames = LFNRecordCount(&entry, entryCount - index);
      if (longNames == 0) {
        fsFlags |= kFlagDamagedLongName;
        continue;
      }
      index += longNames;
    }
    FATDirectoryEntry& e = entries[index];
    if (e.IsLabel()) {
      if (isRoot)
        NewLabel(e);
      else
        used += longNames + 1;
      continue;
    }
    used += longNames + 1;
    const unsigned long long position =
        fixedRoot ? (dataStart - FixedRootSectors()) * sectorSize + static_cast<unsigned long long>(index) * kDirEntryBytes
                  : (static_cast<unsigned long long>(blocks[index / entriesPerCluster]) * blockSectors + dataStart) *
                            sectorSize +
                        static_cast<unsigned long long>(index % entriesPerCluster) * kDirEntryBytes;
    if (e.IsDirectory()) {
      if (e.Size() != 0)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory entry", kDamageSingle, position,
                                      "a folder with a size of %llu bytes", static_cast<unsigned long long>(e.Size()));
      const unsigned int block = ConvertCluster(e);
      if (!CheckFilterBitmap(block)) {
        leftOut(index, longNames);
        continue;
      }
      if (isRoot && e.NameIs("CMDCONS    ")) cmdconsIndex = block;
      if (fileFilter != nullptr) {
        Common::WString path;
        const unsigned int verdict = AskFilter(entries, index, longNames, position, item, isRoot, path);
        const bool kept = verdict <= BackupFileFilter::kIncludeAll;
        if (kept) MarkInFilterBitmap(RankOf(block));
        const bool parse = verdict == BackupFileFilter::kIncludeAndAsk || verdict == BackupFileFilter::kIncludeAll ||
                           verdict == BackupFileFilter::kExcludeButDescend;
        EnqueueDir(block, item, parse, verdict == BackupFileFilter::kIncludeAll, path.c_str());
        continue;
      }
      const bool parse = readMode != kModeFast || block == rootIndex || (excludePagefiles && isRoot);
      EnqueueDir(block, item, parse, false, nullptr);
      continue;
    }
    if (e.Size() == 0) {
      if (ConvertCluster(e) != kNoCluster) fsFlags |= kFlagWantsCheck;
      ++fileCount;
      // Shown to the filter too; it holds no cluster to keep.
      if (fileFilter != nullptr) {
        Common::WString path;
        (void)AskFilter(entries, index, longNames, position, item, isRoot, path);
      }
      continue;
    }
    const unsigned int block = ConvertCluster(e);
    if (!CheckFilterBitmap(block)) {
      leftOut(index, longNames);
      continue;
    }
    bool keptByFilter = true;
    if (fileFilter != nullptr) {
      Common::WString path;
      keptByFilter = AskFilter(entries, index, longNames, position, item, isRoot, path) <= BackupFileFilter::kIncludeAll;
    }
    bool excluded = false;
    if (fileFilter == nullptr) {
      if (excludedEntryPos != 0 && position == excludedEntryPos) {
        excluded = true;
        excludedEntryMet = true;
        excludedEntryRank = kInvalidCluster;
      } else if (excludePagefiles) {
        char name[13];
        ShortNameText(e, name);
        excluded = IsPageFile(name, isRoot);
      }
    }
    if (excluded) {
      excludedChains.push_back(RankOf(block));
      RecordErasedEntries(index, longNames, blocks, fixedRoot);
    }
    if (e.Size() == sectorSize &&
        ((isRoot && e.NameIs("BOOTSECTDOS")) || (!fixedRoot && id == cmdconsIndex && e.NameIs("BOOTSECTDAT")))) {
      const unsigned long long sector = firstSector + dataStart + static_cast<unsigned long long>(block) * blockSectors;
      if (isRoot)
        bootSectDosSector = sector;
      else
        bootSectDatSector = sector;
    }
    const bool hashed = readMode == kModeHash && keptByFilter && !excluded &&
                        !std::binary_search(openFiles.begin(), openFiles.end(), position);
    if (hashed) {
      // A file's digest: its entry without the access date, then the
      // clusters after the first.
      FATDirectoryEntry copy = e;
      copy.accessDate[0] = 0;
      copy.accessDate[1] = 0;
      MD5Context md5;
      md5.Update(&copy, sizeof copy);
      FollowFileChain(e, block, isRoot, &md5, fileFilter != nullptr && keptByFilter);
      AddFileHashItem(block, md5);
    } else {
      FollowFileChain(e, block, isRoot, nullptr, fileFilter != nullptr && keptByFilter);
    }
  }
  // The end mark counts only where a slot is left for it: a folder whose
  // every slot holds an entry has none, and a fixed root so full would
  // otherwise take one more entry than it can hold.
  StoreFileSize(id, std::min<unsigned long long>(used, entryCount) * kDirEntryBytes, true);
  if (deleted) {
    if (fixedRoot) {
      Write(dataStart - FixedRootSectors(), FixedRootSectors(), entries);
    } else {
      const unsigned char* data = reinterpret_cast<const unsigned char*>(entries);
      for (unsigned int i = 0; i < blockCount_;) {
        unsigned int run = 1;
        while (i + run < blockCount_ && blocks[i + run] == blocks[i] + run) ++run;
        Write(dataStart + static_cast<unsigned long long>(blocks[i]) * blockSectors,
              static_cast<unsigned long long>(run) * blockSectors, data + static_cast<std::size_t>(i) * ClusterBytes());
        i += run;
      }
    }
  }
}

unsigned long long FATProcessor::StoredLink(unsigned long long cluster, unsigned long long& byte) {
  const unsigned int width = FATWidth();
  const unsigned long long within = width == 12 ? cluster + cluster / 2 : cluster * (width / 8);
  const unsigned long long active = reservedSectors + static_cast<unsigned long long>(activeFat) * fatSectors;
  byte = active * sectorSize + within;
  // The compact copy keeps only where a link leads; a 12-bit entry may
  // reach into the next sector.
  const unsigned long long sector = within / sectorSize;
  const unsigned long long count = std::min<unsigned long long>(2, RealFATSize() - sector);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(2 * sectorSize), sectorSize);
  std::memset(buffer.Data(), 0, static_cast<std::size_t>(2 * sectorSize));
  ReadEx(1, active, 0, sector, count, buffer.Data());
  const auto* at = static_cast<const unsigned char*>(buffer.Data()) + within % sectorSize;
  if (width == 12) return (cluster % 2 == 0 ? Common::LoadLE16(at) : Common::LoadLE16(at) >> 4) & 0xFFF;
  if (width == 16) return Common::LoadLE16(at);
  return Common::LoadLE32(at) & 0x0FFFFFFF;
}

template <class E>
void FATProcessor::ThrowBrokenLink(unsigned long long location, unsigned long long cluster, unsigned long long index) {
  unsigned long long byte = 0;
  unsigned long long link = StoredLink(cluster, byte);
  // A link to a free cluster: the chain, read on, ends at that cluster's
  // free entry, and that entry is where it breaks.
  if (link >= 2 && link < blockCount + 2ull && !usedClusters.Get(static_cast<unsigned int>(link - 2))) {
    cluster = link;
    ++index;
    link = StoredLink(cluster, byte);
  }
  ThrowDamage<E>(location, "FAT entry", cluster, byte, "link %llu at cluster %llu of the file", link, index);
}

void FATProcessor::FollowFileChain(const FATDirectoryEntry& entry, unsigned int firstBlock, bool, MD5Context* md5,
                                   bool kept) {
  const unsigned long long size = entry.Size();
  unsigned int rank = RankOf(firstBlock);
  unsigned long long total = 0;
  unsigned int runStart = firstBlock, runLength = 0;
  for (;;) {
    if (reached.Get(rank))
      ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", firstBlock + 2ull, kDamageNoOffset,
                              "the chain of a file reaches cluster %llu, already reached", BlockOfRank(rank) + 2ull);
    reached.Set(rank, true);
    if (kept) filterResult.Set(rank, true);
    if (md5 != nullptr && total != 0) {
      unsigned char le[4];
      Common::StoreLE32(le, BlockOfRank(rank));
      md5->Update(le, 4);
    }
    if (readMode == kModeSnapshot) {
      const unsigned int block = BlockOfRank(rank);
      if (runLength != 0 && runStart + runLength == block) {
        ++runLength;
      } else {
        if (runLength != 0) SnapshotReadRun(runStart, runLength);
        runStart = block;
        runLength = 1;
      }
    }
    total += ClusterBytes();
    const unsigned long long v = compactFat.Get(rank);
    if (total >= size && readMode == kModeHash && tailSlack.Count() != 0) tailSlack.Set(rank, total - size);
    if (total >= size) {
      if (v != kEndOfChain) {
        // A chain longer than its file: the file ends here, the rest is
        // left for the lost-cluster handling.
        compactFat.Set(rank, kEndOfChain);
        fsFlags |= kFlagWantsCheck;
      }
      break;
    }
    if (v == kEndOfChain) {
      if (entry.NameIs("WIN386  SWP")) {
        fsFlags |= kFlagWantsCheck;
        break;
      }
      if ((fsFlags & kFlagWantsCheck) == 0)
        ThrowBrokenLink<InvalidFileSize>(COMMON_LOCATION, BlockOfRank(rank) + 2ull, total / ClusterBytes());
      ThrowBrokenLink<CorruptFAT>(COMMON_LOCATION, BlockOfRank(rank) + 2ull, total / ClusterBytes());
    }
    if (v < kFirstRank) ThrowBrokenLink<CorruptFAT>(COMMON_LOCATION, BlockOfRank(rank) + 2ull, total / ClusterBytes());
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
  if (runLength != 0) SnapshotReadRun(runStart, runLength);
  StoreFileSize(firstBlock, size, false);
}

bool FATProcessor::CheckFilterBitmap(unsigned int block) const {
  if (block >= blockCount)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                                  "named by a directory entry beyond the volume's %llu clusters",
                                  static_cast<unsigned long long>(blockCount));
  if (hybridRestore && filterActive && !fileFilterBitmap.Get(block)) return false;
  if (!usedClusters.Get(block))
    ThrowDamage<CorruptFAT>(COMMON_LOCATION, "cluster", block + 2ull, kDamageNoOffset,
                            "named by a directory entry but free");
  if (!filterActive || hybridRestore) return true;
  return block < fileFilterBitmap.Count() && fileFilterBitmap.Get(block);
}

void FATProcessor::MarkInFilterBitmap(unsigned int rank) {
  unsigned long long steps = 0;
  while (rank < usedCount && steps++ <= usedCount) {
    filterResult.Set(rank, true);
    const unsigned long long v = compactFat.Get(rank);
    if (v < kFirstRank) break;
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
}

// --- Answers ---

void FATProcessor::ExcludePagefiles() {
  for (unsigned int first : excludedChains) {
    unsigned int rank = first;
    // A chain visits each rank once; the bound keeps a damaged one finite.
    for (unsigned long long steps = 0; steps <= usedCount; ++steps) {
      const unsigned long long v = compactFat.Get(rank);
      compactFat.Set(rank, kBrokenLink);
      if (v < kFirstRank) break;
      rank = static_cast<unsigned int>(v - kFirstRank);
    }
  }
  excludedChains.clear();
}

void FATProcessor::GetBitmap(Bitmap& bitmap) {
  if (filterActive && blocksPerChunk != 0) return;
  if (!usedRank) ThrowInternal(COMMON_LOCATION, "Internal error: FAT not read");
  ExcludePagefiles();
  usedRank.reset();
  unsigned long long block = 0;
  for (unsigned int rank = 0; rank < usedCount; ++rank, ++block) {
    while (!usedClusters.Get(block)) ++block;
    const unsigned long long v = compactFat.Get(rank);
    if (v == kBrokenLink || v == kBadCluster) usedClusters.Set(block, false);
  }
  Bitmap previous(bitmap);
  bitmap = usedClusters;
  usedClusters = previous;
}

namespace {

// A bitmap by rank as one by block index, over the used clusters.
void ExportByRank(const Bitmap& used, const Bitmap& byRank, unsigned long long clusters, Bitmap& out) {
  out.Init(clusters, 0);
  unsigned long long rank = 0;
  for (unsigned long long block = 0; block < clusters && rank < byRank.Count(); ++block) {
    if (!used.Get(block)) continue;
    if (byRank.Get(rank)) out.Set(block, true);
    ++rank;
  }
}

}  // namespace

void FATProcessor::GetFSMetaBitmap(Bitmap& bitmap) {
  DoGetIncrementalHash();
  ExportByRank(usedClusters, metaClusters, blockCount, bitmap);
}

void FATProcessor::GetFilterBitmap(Bitmap& bitmap) {
  if (filterResult.Count() == 0) {
    bitmap.Init(0, 0);
    return;
  }
  ExportByRank(usedClusters, filterResult, blockCount, bitmap);
}

void FATProcessor::GetMetadata(NumberArray& bounds) {
  // The image writer stores the ranges between the boundaries at even
  // positions and passes over those at odd ones: boot area, FAT copies
  // before the active one, the active FAT, the copies after it, the fixed
  // root. An empty range is dropped with its neighbour merged in, so that
  // what follows keeps its kind; a boundary left out alone would shift
  // every later range to the other kind, and the active FAT and the root
  // would not be stored at all.
  const unsigned long long activeStart = reservedSectors + static_cast<unsigned long long>(activeFat) * fatSectors;
  const unsigned long long fatsEnd = reservedSectors + static_cast<unsigned long long>(fatCount) * fatSectors;
  const struct {
    unsigned long long end;
    bool stored;
  } ranges[5] = {
      {reservedSectors, true}, {activeStart, false}, {activeStart + fatSectors, true}, {fatsEnd, false},
      {dataStart, true},
  };
  unsigned long long kept[6] = {0};
  unsigned int n = 1;
  unsigned long long start = 0;
  for (const auto& r : ranges) {
    if (r.end <= start) continue;
    // The range from kept[n - 2] to kept[n - 1] is stored when n is even.
    const bool lastStored = n % 2 == 0;
    // The reserved area is never empty, so the first range is a stored one.
    if (n > 1 && lastStored == r.stored)
      kept[n - 1] = r.end;
    else
      kept[n++] = r.end;
    start = r.end;
  }
  bounds.Init(n, kept[n - 1]);
  for (unsigned int i = 0; i < n; ++i) bounds.Set(i, kept[i]);
}

void FATProcessor::SetFileFilterBitmap(const Bitmap& bitmap) {
  fileFilterBitmap = bitmap;
  filterActive = true;
}

void FATProcessor::RestoreFromHybridBackup() { hybridRestore = true; }

void FATProcessor::SetExcludePagefiles(bool exclude) { excludePagefiles = exclude; }

void FATProcessor::SetExcludeInode(unsigned long long position) { excludedEntryPos = position; }

void FATProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  if (bootTotalSectors != 0) params.FSSize = bootTotalSectors;
  for (unsigned int k = 0; k < 8; ++k)
    Common::StoreLE32(params.FSSpecific + kSavedRequiredBlocks + 4 * k, requiredBlocks[k]);
  params.ReservedSectors = reservedSectors;
  params.FATSize = fatSectors;
  params.FATCount = static_cast<unsigned char>(fatCount);
  params.UsedRootEntries = rootEntriesUsed;
  params.FSSpecific[kSavedActiveFAT] = static_cast<unsigned char>(activeFat);
}

// The stored boot sector's layout against the saved record that the read-
// back's FAT copies, the restore's rebuilt layout and its FAT copies go by.
const char* FATProcessor::CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) {
  const unsigned int size = image.GetSectorSize();
  if (size < 512 || size > 4096) return nullptr;
  AlignedBuffer buffer;
  buffer.Allocate(size, std::max(size, 8u));
  if (image.IoOp(Fdisk::DiskOpRead, 0, buffer.Data(), 1).Failed()) return nullptr;
  unsigned char sector[kBootSectorBytes];
  std::memcpy(sector, buffer.Data(), sizeof sector);
  const BootSectorFields f = BootSectorFields::DecodeFrom(sector);
  if (f.bytesPerSector != size || f.sectorsPerCluster == 0) return "the FAT record (no FAT boot sector)";
  const bool wide = f.fatSectors16 == 0;
  const unsigned long long fat = wide ? f.fatSectors32 : f.fatSectors16;
  const unsigned long long rootSectors = wide ? 0 : (f.rootEntries * 32ull + size - 1) / size;
  if (stored.BlockSize != f.sectorsPerCluster || stored.ReservedSectors != f.reservedSectors ||
      stored.FATCount != static_cast<unsigned int>(f.fatCount) || stored.FATSize != fat)
    return "the FAT record's layout";
  if (!wide && stored.RootSize != rootSectors) return "the FAT record's root directory size";
  const unsigned int active = stored.FSSpecific[kSavedActiveFAT];
  if (active != (wide ? (f.extendedFlags & 0x0F) : 0u)) return "the FAT record's active FAT";
  if (stored.FSSize != f.totalSectors16 && stored.FSSize != f.totalSectors32) return "the FAT record's size";
  const unsigned long long data = f.reservedSectors + static_cast<unsigned long long>(f.fatCount) * fat + rootSectors;
  if (stored.FSSize <= data) return "the FAT record's size";
  unsigned long long clusters = (stored.FSSize - data) / f.sectorsPerCluster;
  const unsigned int width = wide ? 32 : (stored.FSOptions & 1) != 0 ? 12 : 16;
  if (FATSectorsFor(clusters, width, size) > fat) clusters = ClustersInFAT(fat, width, size);
  if (stored.BlockCount != clusters) return "the FAT record's cluster count";
  return nullptr;
}

void FATProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  if (sectorSize < 512 || sectorSize > 4096 || !Common::IsPowerOfTwo(sectorSize))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FAT sector size");
  if (blockSectors < 1 || blockSectors > 128 || !Common::IsPowerOfTwo(blockSectors))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FAT cluster size");
  for (unsigned int k = 0; k < 8; ++k)
    requiredBlocks[k] = Common::LoadLE32(params.FSSpecific + kSavedRequiredBlocks + 4 * k);
  reservedSectors = params.ReservedSectors;
  fatSectors = params.FATSize;
  fatCount = static_cast<signed char>(params.FATCount);
  rootEntriesUsed = params.UsedRootEntries;
  activeFat = params.FSSpecific[kSavedActiveFAT];
  dataStart = RealDataStart();
  // The recorded size is the boot sector's total, which may run past the
  // last whole cluster by less than a cluster, or by more when the FAT was
  // too small for the area.
  const unsigned long long maxClusters = FATWidth() == 32 ? kMaxFAT32Clusters : kMaxFAT16Clusters;
  const unsigned long long layoutEnd =
      blockCount <= maxClusters ? blockCount * blockSectors + dataStart : ~0ull;
  const bool sizeFits = layoutEnd <= fsSectors &&
                        (fsSectors - layoutEnd < blockSectors || (fsFlags & kFlagFATTooSmall) != 0);
  if (reservedSectors == 0 || fatCount < 1 || activeFat >= static_cast<unsigned int>(fatCount) ||
      fatSectors < RealFATSize() || !sizeFits)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid FAT partition information");
  bootTotalSectors = fsSectors;
  fsSectors = layoutEnd;
}

// --- Resize block addressing ---

unsigned int FATProcessor::GetNextBlock(unsigned int block) const {
  if (mergeFactor == 1) {
    if ((block + 1) % splitFactor != 0) return block + 1;
    const unsigned long long v = compactFat.Get(block / splitFactor);
    if (v == kEndOfChain) return kNoCluster;
    if (v >= kFirstRank && v - kFirstRank < blockCount)
      return static_cast<unsigned int>((v - kFirstRank) * splitFactor);
    ThrowInternal(COMMON_LOCATION, "Internal error: can't get next block #2");
  }
  if (!chainHeads.Get(block)) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to get next of non-first block");
  unsigned int rank = block;
  for (unsigned int i = 0; i < mergeFactor; ++i) {
    const unsigned long long v = compactFat.Get(rank);
    if (v == kEndOfChain) return kNoCluster;
    if (v < kFirstRank) ThrowInternal(COMMON_LOCATION, "Internal error: can't get next block #1");
    rank = static_cast<unsigned int>(v - kFirstRank);
  }
  return rank;
}

unsigned int FATProcessor::GetFirstBlockIndex(unsigned int block) const {
  if (mergeFactor == 1) return block;
  if (!chainHeads.Get(block)) ThrowInternal(COMMON_LOCATION, "Internal error: non-first block in GetFirstBlockIndex");
  if (!groupRank) ThrowInternal(COMMON_LOCATION, "Internal error: group index not built");
  return static_cast<unsigned int>(groupRank->CountBefore(block));
}

unsigned int FATProcessor::DecodeFirstBlockIndex(unsigned int index) const {
  if (mergeFactor == 1) return index;
  if (!groupRank) ThrowInternal(COMMON_LOCATION, "Internal error: group index not built");
  const unsigned long long block = groupRank->FindNth(index);
  return block == ~0ull ? kNoCluster : static_cast<unsigned int>(block);
}

// --- Shared helpers ---

unsigned int FATProcessor::RequiredBlocks() const {
  return requiredBlocks[static_cast<unsigned int>(__builtin_ctz(blockSectors))];
}

void FATProcessor::InitDirEntry(FATDirectoryEntry& entry) {
  if (!haveTimestamp) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    PackDosTime(static_cast<unsigned int>(local.tm_year + 1900), static_cast<unsigned int>(local.tm_mon + 1),
                static_cast<unsigned int>(local.tm_mday), static_cast<unsigned int>(local.tm_hour),
                static_cast<unsigned int>(local.tm_min), static_cast<unsigned int>(local.tm_sec), entryTime,
                entryDate);
    haveTimestamp = true;
  }
  std::memset(&entry, 0, sizeof entry);
  Common::StoreLE16(entry.creationTime, entryTime);
  Common::StoreLE16(entry.modificationTime, entryTime);
  Common::StoreLE16(entry.creationDate, entryDate);
  Common::StoreLE16(entry.accessDate, entryDate);
  Common::StoreLE16(entry.modificationDate, entryDate);
}

void FATProcessor::ReadBootCode(unsigned int count, void* buffer) {
  ReadEx(1, 0, 0, 0, std::min(count, reservedSectors), buffer);
}

// --- New control structures ---

void FATProcessor::CalculateRootSize(const FormatParameters&) {}

void FATProcessor::WriteBackupBoot(const unsigned char*) {}

bool FATProcessor::CalculateBlockCount(const FormatParameters& format) {
  const bool fat32 = FATWidth() == 32;
  minClusterCount = std::max(RequiredBlocks(), 1u);
  if (fat32 && !format.StoredOption) minClusterCount = std::max(minClusterCount, 65536u);
  const unsigned long long front = reservedSectors + static_cast<unsigned long long>(FixedRootSectors());
  const unsigned long long spc = blockSectors;
  const unsigned long long fats = static_cast<unsigned long long>(fatCount);
  unsigned long long count = 0;
  bool acceptable = true;
  if (fsSectors > front) {
    const unsigned long long area = fsSectors - front;
    count = area / spc;
    bool settled = false;
    for (int pass = 0; pass < 2 && !settled; ++pass) {
      const unsigned long long fat = fats * FATSectorsForCount(count);
      count = fat <= area ? (area - fat) / spc : 0;
      settled = count == 0;
    }
    if (!settled) {
      unsigned long long rest = area - count * spc;
      while (count != 0 && fats * FATSectorsForCount(count) > rest) {
        const unsigned long long shortfall = fats * FATSectorsForCount(count) - rest;
        unsigned long long v = std::min((shortfall + spc - 1) / spc, count);
        if (v > 1) {
          const unsigned long long smaller = fats * FATSectorsForCount(count - v);
          v = smaller <= rest ? 1 : std::min((smaller - rest + spc - 1) / spc, count);
        }
        count -= v;
        rest += v * spc;
      }
      if (!fat32 && (count == kMaxFAT12Clusters + 1 || count == kMaxFAT12Clusters + 2)) {
        // 4,085 and 4,086 clusters would need a 16-bit FAT that fsck.fat
        // and the kernel read as 12-bit.
        count = kMaxFAT12Clusters;
      }
      if (count > ClusterLimit()) {
        count = ClusterLimit();
        acceptable = false;
      }
      if (fat32 && !((spc >= 8 && count <= 2097152) || spc >= 64)) acceptable = false;
    }
  }
  blockCount = count;
  fatSectors = static_cast<unsigned int>(FATSectorsForCount(count));
  dataStart = RealDataStart();
  return acceptable;
}

void FATProcessor::InitDataStructures() {
  usedRank.reset();
  usedClusters.Init(blockCount, 0);
  usedCount = 0;
  compactFat.Clear();
  reservedArea.Allocate(static_cast<std::size_t>(reservedSectors) * sectorSize, sectorSize);
  std::memset(reservedArea.Data(), 0, reservedArea.Size());
  unsigned char* boot = reservedArea.Data();
  if (osType == OSType::OsUnknown) {
    GetDefaultBootSector(boot, BootCodeOffset());
  } else {
    GetBootCode(boot, osType, BootCodeOffset());
    const unsigned int nameAt = LoaderNameOffset(osType);
    if (nameAt != 0) std::memcpy(boot + nameAt, loaderName, 11);
  }
}

void FATProcessor::BuildFATPiece(unsigned char* out, unsigned long long first, unsigned long long count,
                                 unsigned long long& rank) const {
  const unsigned int width = FATWidth();
  const unsigned int end = width == 12 ? 0xFFF : width == 16 ? 0xFFFF : 0x0FFFFFFF;
  const unsigned int bad = width == 12 ? 0xFF7 : width == 16 ? 0xFFF7 : 0x0FFFFFF7;
  for (unsigned long long n = first; n < first + count; ++n) {
    unsigned int value = 0;
    if (n == 0) {
      value = width == 12 ? 0xFF8 : width == 16 ? 0xFFF8 : 0xFFFFFFF8;
    } else if (n == 1) {
      value = width == 12 ? 0xFFF : width == 16 ? 0xFFFF : 0xFFFFFFFF;
    } else if (n - 2 < blockCount && usedClusters.Get(n - 2)) {
      // Used clusters come in ascending order, so their ranks count up.
      const unsigned long long v = compactFat.Get(rank);
      if (v >= kFirstRank) {
        if (v - kFirstRank >= usedCount)
          ThrowInternal(COMMON_LOCATION, width == 32 ? "Internal error: invalid internal FAT32 cluster value"
                                                     : "Internal error: invalid internal FAT16 cluster value");
        value = BlockOfRank(static_cast<unsigned int>(v - kFirstRank)) + 2;
      } else {
        value = v == kEndOfChain ? end : bad;
      }
      ++rank;
    } else if (n - 2 >= blockCount) {
      break;
    }
    SetFATEntry(out, n - first, width, value);
  }
}

void FATProcessor::WriteFAT(unsigned char copy) {
  const unsigned int width = FATWidth();
  const unsigned long long piece = width == 32 ? 127 : 126;
  const unsigned long long start = reservedSectors + static_cast<unsigned long long>(copy) * fatSectors;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(std::min<unsigned long long>(piece, fatSectors) * sectorSize), sectorSize);
  const unsigned long long entriesPerPiece = piece * sectorSize * 8 / width;
  unsigned long long rank = 0;
  if (usedCount != 0 && !usedRank) usedRank = IndexRanks(usedClusters);
  for (unsigned long long done = 0; done < fatSectors; done += piece) {
    const unsigned long long count = std::min<unsigned long long>(piece, fatSectors - done);
    std::memset(buffer.Data(), 0, static_cast<std::size_t>(count * sectorSize));
    const unsigned long long first = done / piece * entriesPerPiece;
    BuildFATPiece(buffer.Data(), first, count * sectorSize * 8 / width, rank);
    Write(start + done, count, buffer.Data());
  }
}

void FATProcessor::WriteControlStructures() {
  unsigned char* boot = reservedArea.Data();
  if (boot == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: control structures not initialised");
  FillBootSector(boot);
  std::memcpy(savedBootSector, boot, kBootSectorBytes);
  const unsigned long long rootSectors = FATWidth() == 32 ? (peerFsType != 0 ? 0 : blockSectors) : FixedRootSectors();
  sectorsToCopy = sectorsWritten + reservedSectors + static_cast<unsigned long long>(fatCount) * fatSectors + rootSectors;
  Write(0, reservedSectors, boot);
  for (int copy = 0; copy < fatCount; ++copy) {
    WriteFAT(static_cast<unsigned char>(copy));
    if (FATWidth() == 32) UpdateProgress();
  }
  WriteRootArea();
  UpdateProgress();
  CheckSectorsCopied();
}

// --- Volume label ---

bool FATProcessor::HasLabelText() const {
  for (unsigned int i = 0; i < 11; ++i)
    if (volumeLabel[i] != ' ') return true;
  return false;
}

bool FATProcessor::PlaceLabelEntry(FATDirectoryEntry* entries, unsigned int count) {
  const bool clear = !HasLabelText();
  FATDirectoryEntry* slot = nullptr;
  for (unsigned int i = 0; i < count; ++i) {
    FATDirectoryEntry& e = entries[i];
    if (e.IsEnd()) {
      if (slot == nullptr) slot = &e;
      break;
    }
    if (e.IsDeleted()) {
      if (slot == nullptr) slot = &e;
      continue;
    }
    if (!e.IsLongName() && e.IsLabel()) {
      // An empty label removes the entry.
      if (clear)
        e.name[0] = FATDirectoryEntry::kDeleted;
      else
        std::memcpy(e.name, volumeLabel, 11);
      return true;
    }
  }
  if (clear) return true;
  if (slot == nullptr) return false;
  // Taking the end slot moves the end one entry on.
  if (slot->IsEnd() && slot + 1 < entries + count) slot[1].name[0] = FATDirectoryEntry::kEnd;
  InitDirEntry(*slot);
  std::memcpy(slot->name, volumeLabel, 11);
  slot->attributes = FATDirectoryEntry::kVolumeLabel;
  return true;
}

void FATProcessor::WriteLabelToBootSector(unsigned int at) {
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  Read(0, 1, buffer.Data());
  std::memcpy(buffer.Data() + at, HasLabelText() ? volumeLabel : "NO NAME    ", 11);
  if (forceCheck) SetForceCheckFlag(buffer.Data());
  Write(0, 1, buffer.Data());
  std::memcpy(savedBootSector, buffer.Data(), kBootSectorBytes);
  WriteBackupBoot(buffer.Data());
}

}  // namespace resizer
