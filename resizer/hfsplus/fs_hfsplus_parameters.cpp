// The target geometry of a new or restored volume, the words the processor
// saves in the partition description and takes back, and the repair after a
// restore.

#include <algorithm>
#include <cstring>

#include "common/int_math.h"
#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/fs_saved_values.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer {

namespace fs_hfsplus_parameters_cpp { namespace {

constexpr const char* kIncorrectlyCalculated = "Internal error: HFS+ parameters are incorrectly calculated";
constexpr const char* kInvalidGeneric = "Internal error: Invalid generic partition information";
constexpr unsigned int kNoCount = 0xFFFFFFFF;

constexpr unsigned long long kMiB = 1ull << 20;
constexpr unsigned long long kGiB = 1ull << 30;
constexpr unsigned long long k100GiB = 0x1900000000ull;
// Smaller volumes get no journal.
constexpr unsigned long long kJournalFrom = HFSPlusProcessor::kSmallestJournaledVolumeBytes - 1;

// Clump sizes of new catalog and extents overflow files, in MiB, by row.
constexpr unsigned int kCatalogClumps[15] = {4, 6, 8, 11, 14, 19, 25, 34, 45, 60, 80, 107, 144, 192, 256};
constexpr unsigned int kExtentsClumps[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};

unsigned long long TreeWord(const HFSxBTreeMeta& meta) {
  return static_cast<unsigned long long>(meta.nodeSize) | static_cast<unsigned long long>(meta.totalNodes) << 32;
}

void TakeTreeWord(HFSxBTreeMeta& meta, unsigned long long word) {
  meta.nodeSize = static_cast<unsigned int>(word & 0xFFFFFFFF);
  meta.totalNodes = static_cast<unsigned int>(word >> 32);
}

} }  // namespace fs_hfsplus_parameters_cpp

// --- saved information ---

void HFSPlusProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  params.FilesCount = hfsFileCount;
  params.DirectoriesCount = folderCount;
  params.HardLinkCount = hardLinkCount;
  params.SymLinkCount = symlinkCount;
  params.BlockDeviceCount = blockDeviceCount;
  params.CharDeviceCount = charDeviceCount;
  params.SocketCount = socketCount;
  params.FifoCount = fifoCount;
  params.JournalSize = journalBlocks;
  HfsImageFields fields{};
  fields.UserBlocks = userBlocks;
  fields.ExtentsTree = fs_hfsplus_parameters_cpp::TreeWord(extentsMeta);
  fields.CatalogTree = fs_hfsplus_parameters_cpp::TreeWord(catalogMeta);
  fields.AttributesTree = fs_hfsplus_parameters_cpp::TreeWord(attributesMeta);
  fields.StartupBlocks = startupFork.totalBlocks.Get();
  fields.VolumeAttributes = attributes;
  fields.JournalInfoBlock = journalInfoBlock;
  StoreFSSpecific(params, fields);
}

void HFSPlusProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  const unsigned long long limit = 0xFFFFFFFE;
  for (const unsigned long long value :
       {params.BlockCount, params.FreeBlockCount, params.BadBlockCount, params.FilesCount, params.DirectoriesCount,
        params.HardLinkCount, params.SymLinkCount, params.BlockDeviceCount, params.CharDeviceCount, params.SocketCount,
        params.FifoCount, params.JournalSize})
    if (value > limit) ThrowInternal(COMMON_LOCATION, fs_hfsplus_parameters_cpp::kInvalidGeneric);
  hfsFileCount = static_cast<unsigned int>(params.FilesCount);
  folderCount = static_cast<unsigned int>(params.DirectoriesCount);
  hardLinkCount = static_cast<unsigned int>(params.HardLinkCount);
  symlinkCount = static_cast<unsigned int>(params.SymLinkCount);
  blockDeviceCount = static_cast<unsigned int>(params.BlockDeviceCount);
  charDeviceCount = static_cast<unsigned int>(params.CharDeviceCount);
  socketCount = static_cast<unsigned int>(params.SocketCount);
  fifoCount = static_cast<unsigned int>(params.FifoCount);
  journalBlocks = static_cast<unsigned int>(params.JournalSize);
  const HfsImageFields fields = LoadFSSpecific<HfsImageFields>(params);
  userBlocks = fields.UserBlocks;
  fs_hfsplus_parameters_cpp::TakeTreeWord(extentsMeta, fields.ExtentsTree);
  fs_hfsplus_parameters_cpp::TakeTreeWord(catalogMeta, fields.CatalogTree);
  fs_hfsplus_parameters_cpp::TakeTreeWord(attributesMeta, fields.AttributesTree);
  startupFork.totalBlocks.Set(fields.StartupBlocks);
  attributes = fields.VolumeAttributes;
  journalInfoBlock = fields.JournalInfoBlock;
}

void HFSPlusProcessor::TakeSavedCounts(const PartitionParameters& saved) {
  const unsigned long long limit = 0xFFFFFFFE;
  for (const unsigned long long value :
       {saved.FreeBlockCount, saved.FilesCount, saved.DirectoriesCount, saved.HardLinkCount, saved.SymLinkCount,
        saved.BlockDeviceCount, saved.CharDeviceCount, saved.SocketCount, saved.FifoCount})
    if (value > limit) throw InvalidFileSystem(COMMON_LOCATION);
  freeBlocks = saved.FreeBlockCount;
  hfsFileCount = static_cast<unsigned int>(saved.FilesCount);
  folderCount = static_cast<unsigned int>(saved.DirectoriesCount);
  fileCount = hfsFileCount;
  directoryCount = folderCount;
  fileBytes = saved.FileBytes;
  hardLinkCount = static_cast<unsigned int>(saved.HardLinkCount);
  symlinkCount = static_cast<unsigned int>(saved.SymLinkCount);
  blockDeviceCount = static_cast<unsigned int>(saved.BlockDeviceCount);
  charDeviceCount = static_cast<unsigned int>(saved.CharDeviceCount);
  socketCount = static_cast<unsigned int>(saved.SocketCount);
  fifoCount = static_cast<unsigned int>(saved.FifoCount);
  minimalCloneSectors = saved.MinimalCloneSize;
  // The walk's count of user blocks, when the description has one, is
  // sharper than the fast read's.
  const HfsImageFields fields = LoadFSSpecific<HfsImageFields>(saved);
  if (fields.UserBlocks != 0 && fields.UserBlocks != fs_hfsplus_parameters_cpp::kNoCount) userBlocks = fields.UserBlocks;
}

// The restored volume holds the journal as it was imaged: its committed
// transactions are written home, so the volume is what the image showed.
void HFSPlusProcessor::FixAfterRestore(const FormatParameters&) { Log().RealReplay(); }

// --- geometry ---

unsigned int HFSPlusProcessor::CalcBTreeClumpSize(unsigned int nodeSize, bool catalog) const {
  const unsigned long long b = BlockSize();
  const unsigned long long m = std::max<unsigned long long>(nodeSize, b);
  const unsigned long long s = fsSectors;
  unsigned long long clump = 0;
  if (s <= 0x1FFFFF) {
    clump = std::max<unsigned long long>(4 * s, 8ull * nodeSize);
  } else {
    unsigned int row = 0;
    if (s >= (1ull << 22)) row = std::min<unsigned int>(SignificantBits(s >> 22), 14);
    clump = static_cast<unsigned long long>(catalog ? fs_hfsplus_parameters_cpp::kCatalogClumps[row] : fs_hfsplus_parameters_cpp::kExtentsClumps[row]) * fs_hfsplus_parameters_cpp::kMiB;
  }
  clump = clump / m * m;
  return static_cast<unsigned int>(clump == 0 ? m : clump);
}

unsigned int HFSPlusProcessor::CalcExtTreeNodesSum(unsigned int nodeSize, unsigned int count) {
  if (nodeSize == 0 || count == 0) return 1;
  // No tree has nodes this small; a saved size that says so sizes nothing.
  if (nodeSize < 512) return 1;
  const unsigned long long perLeaf = std::max<unsigned long long>((nodeSize - 16) / 78, 1);
  const unsigned long long perIndex = std::max<unsigned long long>((nodeSize - 16) / 30, 2);
  const unsigned long long leaves = Common::CeilDiv(count, perLeaf);
  unsigned long long nodes = leaves;
  for (unsigned long long level = leaves; level > 1;) {
    level = Common::CeilDiv(level, perIndex);
    nodes += level;
  }
  // Beyond the header node's map bits the tree needs map nodes.
  if (nodes + 2048 > 8ull * nodeSize) nodes += (nodes + 1887) / (nodeSize - 20) / 8;
  return static_cast<unsigned int>(std::min<unsigned long long>(nodes, 0xFFFFFFFF));
}

bool HFSPlusProcessor::IsContainBadBlock(Bitmap& bitmap, unsigned long long first, unsigned long long end) {
  return SimpleCount(bitmap, first, std::min(end, bitmap.Count())) != 0;
}

void HFSPlusProcessor::CalculateSpecialFilesSizes(unsigned int& allocation, unsigned int& extents,
                                                  unsigned int& catalog) {
  const unsigned long long b = BlockSize();
  unsigned long long extBytes = 0;
  unsigned long long catBytes = 0;
  if (extents == 0) {
    catalogMeta.nodeSize = static_cast<unsigned long long>(sectorSize) * fsSectors < fs_hfsplus_parameters_cpp::kGiB ? 4096 : 8192;
    extBytes = CalcBTreeClumpSize(extentsMeta.nodeSize, false);
    catBytes = CalcBTreeClumpSize(catalogMeta.nodeSize, true);
  } else {
    const unsigned int needed = CalcExtTreeNodesSum(extentsMeta.nodeSize, folderCount + hfsFileCount);
    extentsMeta.totalNodes = std::max(needed, extentsMeta.totalNodes);
    extBytes = static_cast<unsigned long long>(extentsMeta.totalNodes) * extentsMeta.nodeSize;
    catBytes = static_cast<unsigned long long>(catalogMeta.totalNodes) * catalogMeta.nodeSize;
  }
  extentsMeta.totalNodes = static_cast<unsigned int>(extBytes / extentsMeta.nodeSize);
  catalogMeta.totalNodes = static_cast<unsigned int>(catBytes / catalogMeta.nodeSize);
  allocation = static_cast<unsigned int>(Common::CeilDiv(Common::CeilDiv(blockCount, 8), b));
  // A node smaller than a block may end inside one: that block belongs to
  // the file too.
  extents = static_cast<unsigned int>(Common::CeilDiv(extBytes, b));
  catalog = static_cast<unsigned int>(Common::CeilDiv(catBytes, b));
}

void HFSXProcessor::CalculateSpecialFilesSizes(unsigned int& allocation, unsigned int& extents,
                                               unsigned int& catalog) {
  HFSPlusProcessor::CalculateSpecialFilesSizes(allocation, extents, catalog);
  if (!PlanMetadataZone(allocation, extents, catalog)) return;
  // The trees cover their enlarged files, as the plain sizes do.
  extentsMeta.totalNodes = static_cast<unsigned int>(static_cast<unsigned long long>(extents) * BlockSize() / extentsMeta.nodeSize);
  catalogMeta.totalNodes = static_cast<unsigned int>(static_cast<unsigned long long>(catalog) * BlockSize() / catalogMeta.nodeSize);
}

void HFSXProcessor::PlanResizedMetadataZone() {
  unsigned int extents = extentsFork.totalBlocks.Get(), catalog = catalogFork.totalBlocks.Get();
  PlanMetadataZone(allocationFork.totalBlocks.Get(), extents, catalog);
}

bool HFSXProcessor::PlanMetadataZone(unsigned int allocation, unsigned int& extents, unsigned int& catalog) {
  const unsigned long long v = static_cast<unsigned long long>(sectorSize) * fsSectors;
  zoneStart = zoneEnd = 0;
  if (v <= 0x27FFFFFFFull || journalBlocks == 0) return false;
  const unsigned long long b = BlockSize();
  unsigned long long extBytes = std::max<unsigned long long>(extents * b, 4 * fs_hfsplus_parameters_cpp::kMiB * (1 + v / fs_hfsplus_parameters_cpp::k100GiB));
  unsigned long long catBytes = std::max<unsigned long long>(catalog * b, std::min(10 * fs_hfsplus_parameters_cpp::kMiB * (v / fs_hfsplus_parameters_cpp::kGiB), fs_hfsplus_parameters_cpp::kGiB));
  auto size = [](unsigned long long x, unsigned long long cap) -> unsigned long long {
    if (x <= 2047) return 0x20040;
    if (x > cap) return 64 * (cap + 1);
    unsigned long long p = 1;
    while (p < x) p <<= 1;
    return 64 * (p + 1);
  };
  const unsigned long long z1 = size(v / (4 * fs_hfsplus_parameters_cpp::kMiB), 0x200000);
  const unsigned long long z2 = size(v / (32 * fs_hfsplus_parameters_cpp::kMiB), 0x40000);
  const unsigned long long z3 = std::clamp(5 * fs_hfsplus_parameters_cpp::kMiB * (v / fs_hfsplus_parameters_cpp::kGiB), 10 * fs_hfsplus_parameters_cpp::kMiB, 512 * fs_hfsplus_parameters_cpp::kMiB);
  unsigned long long w = allocation + static_cast<unsigned long long>(journalBlocks) + extBytes / b + catBytes / b +
                         z1 / b + z2 / b + z3 / b;
  if (w % 8 != 0) {
    const unsigned long long p = b * (Common::CeilDiv(w, 8) * 8 - w);
    catBytes += p - p / 3;
    w = Common::CeilDiv(w, 8) * 8;
  }
  zoneStart = reservedBlocks;
  zoneEnd = static_cast<unsigned int>(reservedBlocks + w - 1);
  extents = static_cast<unsigned int>(extBytes / b);
  catalog = static_cast<unsigned int>(catBytes / b);
  return true;
}

void HFSPlusProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* sourceBase) {
  HFSPlusProcessor* source = nullptr;
  if (sourceBase != nullptr) {
    if (sourceBase->FSType() != FSType()) throw ResizeImpossible(COMMON_LOCATION);
    source = dynamic_cast<HFSPlusProcessor*>(sourceBase);
    if (source == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  }
  if (sectorSize == 0 || fsSectors < kSmallestVolumeBytes / sectorSize) throw ResizeImpossible(COMMON_LOCATION);

  if (source != nullptr) {
    HFSPlusProcessor& s = *source;
    if (format.BlockSize != 0 && format.BlockSize != s.blockSectors) throw ResizeImpossible(COMMON_LOCATION);
    for (const unsigned int count : {s.hfsFileCount, s.folderCount, s.hardLinkCount, s.symlinkCount,
                                     s.blockDeviceCount, s.charDeviceCount, s.socketCount, s.fifoCount,
                                     s.journalBlocks})
      if (count == fs_hfsplus_parameters_cpp::kNoCount) throw ResizeImpossible(COMMON_LOCATION);
    blockSectors = s.blockSectors;
    if (!s.controlStructuresRead && s.disk != nullptr) s.DoReadControlStructures();
    userBlocks = s.userBlocks;
    if (s.extentsMeta.totalNodes == 0 || s.extentsMeta.nodeSize == 0 || s.catalogMeta.totalNodes == 0 ||
        s.catalogMeta.nodeSize == 0)
      ThrowInternal(COMMON_LOCATION, fs_hfsplus_parameters_cpp::kIncorrectlyCalculated);
    extentsMeta = s.extentsMeta;
    catalogMeta = s.catalogMeta;
    attributesMeta = s.attributesMeta;
    startupFork = s.startupFork;
    hfsFileCount = s.hfsFileCount;
    fileCount = s.hfsFileCount;
    fileBytes = s.fileBytes;
    folderCount = s.folderCount;
    directoryCount = s.folderCount;
    hardLinkCount = s.hardLinkCount;
    symlinkCount = s.symlinkCount;
    blockDeviceCount = s.blockDeviceCount;
    charDeviceCount = s.charDeviceCount;
    socketCount = s.socketCount;
    fifoCount = s.fifoCount;
    std::memcpy(label, s.label, sizeof label);
    if (!format.NewSerialNumber) std::memcpy(volumeId, s.volumeId, sizeof volumeId);

    if (disk == nullptr) {
      if (fsSectors < blockSectors) throw FormatImpossible(COMMON_LOCATION);
      fsSectors -= blockSectors - 1;
    } else if (disk == s.disk && firstSector < s.firstSector + s.fsSectors && s.firstSector < firstSector + fsSectors) {
      // Both volumes' blocks must lie on one sector grid.
      long long d = static_cast<long long>(s.firstSector % blockSectors) - static_cast<long long>(firstSector % blockSectors);
      if (d < 0) d += blockSectors;
      if (d != 0) {
        if (format.KeepStart || firstSector == 0) throw ResizeImpossible(COMMON_LOCATION);
        const auto shift = static_cast<unsigned long long>(d);
        if (fsSectors <= shift || partitionSectors <= shift) throw ResizeImpossible(COMMON_LOCATION);
        fsSectors -= shift;
        partitionSectors -= shift;
        firstSector += shift;
      }
    }
  } else {
    const unsigned long long spb = format.BlockSize != 0 ? format.BlockSize : 4096 / sectorSize;
    if (spb == 0 || (spb & (spb - 1)) != 0 || spb > 0xFFFFFFFFull / sectorSize) throw FormatImpossible(COMMON_LOCATION);
    blockSectors = static_cast<unsigned int>(spb);
    extentsMeta.nodeSize = 4096;
  }

  const unsigned long long b = BlockSize();
  const unsigned long long trail = Common::CeilDiv(1024, b);
  reservedBlocks = static_cast<unsigned int>((b + 1535) / b);
  lastHeaderBlock = reservedBlocks - 1;
  blockCount = fsSectors / blockSectors;
  if (blockCount > 0xFFFFFFFFull) throw ResizeImpossible(COMMON_LOCATION);
  const bool noDiskTarget = source != nullptr && disk == nullptr;

  while (true) {
    fsSectors = blockSectors * blockCount + (noDiskTarget ? blockSectors - 1 : 0);
    if (blockCount < reservedBlocks + trail) throw ResizeImpossible(COMMON_LOCATION);
    freeBlocks = blockCount - reservedBlocks - trail;
    if (fsSectors > partitionSectors) ThrowInternal(COMMON_LOCATION, fs_hfsplus_parameters_cpp::kIncorrectlyCalculated);

    journalBlocks = 0;
    const unsigned long long bytes = static_cast<unsigned long long>(sectorSize) * fsSectors;
    bool withJournal = bytes > fs_hfsplus_parameters_cpp::kJournalFrom;
    // The relocation carries a journaled source's journal over at the
    // target's journal size and has no way to drop it: a target too small
    // for a journal has no room for it.
    if (!withJournal && source != nullptr && (source->attributes & ::hfsplus::kVolumeJournaled) != 0)
      throw ResizeImpossible(COMMON_LOCATION);
    if (withJournal && source != nullptr) {
      if ((source->attributes & ::hfsplus::kVolumeJournaled) == 0) {
        if (source->journalInfoBlock != 0) ThrowInternal(COMMON_LOCATION, fs_hfsplus_parameters_cpp::kIncorrectlyCalculated);
        withJournal = false;
      } else if (source->journalInfoBlock == 0 || source->journalBlocks == 0) {
        ThrowInternal(COMMON_LOCATION, fs_hfsplus_parameters_cpp::kIncorrectlyCalculated);
      }
    }
    if (withJournal) {
      const unsigned long long journalBytes = std::min(8 * fs_hfsplus_parameters_cpp::kMiB * (1 + bytes / fs_hfsplus_parameters_cpp::k100GiB), 512 * fs_hfsplus_parameters_cpp::kMiB);
      journalBlocks = static_cast<unsigned int>(journalBytes / b);
      // The journal and its info block.
      if (freeBlocks < journalBlocks + 1ull) throw ResizeImpossible(COMMON_LOCATION);
      freeBlocks -= journalBlocks + 1ull;
    }

    unsigned int alloc = 0;
    unsigned int ext = 0;
    unsigned int cat = 0;
    if (source == nullptr) {
      CalculateSpecialFilesSizes(alloc, ext, cat);
      const unsigned long long special = static_cast<unsigned long long>(alloc) + ext + cat;
      if (special > freeBlocks) throw FormatImpossible(COMMON_LOCATION);
      freeBlocks -= special;
    } else {
      ext = static_cast<unsigned int>(
          Common::CeilDiv(static_cast<unsigned long long>(extentsMeta.totalNodes) * extentsMeta.nodeSize, b));
      CalculateSpecialFilesSizes(alloc, ext, cat);
      // The target's journal and info block were taken above; the source's
      // is no user data, so nothing of it counts here.
      const unsigned long long need =
          static_cast<unsigned long long>(userBlocks) + alloc + ext + cat +
          Common::CeilDiv(static_cast<unsigned long long>(attributesMeta.totalNodes) * attributesMeta.nodeSize, b) +
          startupFork.totalBlocks.Get();
      if (need > freeBlocks) throw ResizeImpossible(COMMON_LOCATION);
      freeBlocks -= need;
      if (disk != nullptr && disk == source->disk) {
        const unsigned long long lo =
            std::max(firstSector, source->firstSector) + static_cast<unsigned long long>(blockSectors) * reservedBlocks;
        const unsigned long long hi = std::min(source->firstSector + source->fsSectors, firstSector + blockSectors * blockCount);
        if (firstSector < source->firstSector + source->fsSectors && source->firstSector < firstSector + fsSectors) {
          if (lo >= hi) throw ResizeImpossible(COMMON_LOCATION);
          overlapStart = static_cast<unsigned int>((lo - firstSector) / blockSectors);
          overlapEnd = static_cast<unsigned int>((hi - firstSector) / blockSectors);
          source->overlapStart = static_cast<unsigned int>((lo - source->firstSector) / blockSectors);
          source->overlapEnd = static_cast<unsigned int>((hi - source->firstSector) / blockSectors);
        }
      }
    }

    if (!format.MinimizeSize) {
      fsSectors = partitionSectors;
      break;
    }
    const unsigned long long minimum = (journalBlocks != 0 ? 0x880000ull : 0x80000ull) / b;
    const unsigned long long smaller = std::max(blockCount - freeBlocks, minimum);
    if (smaller >= blockCount) break;
    blockCount = smaller;
  }

  if (source != nullptr && (source->attributes & ::hfsplus::kVolumeSparedBlocks) != 0) {
    HFSPlusProcessor& s = *source;
    auto bad = [&](unsigned long long first, unsigned long long end) {
      if (IsContainBadBlock(s.badBlocksMap, first, end)) throw ResizeImpossible(COMMON_LOCATION);
    };
    auto tailCheck = [&] {
      if (static_cast<unsigned long long>(s.overlapEnd) * blockSectors < s.fsSectors && s.overlapEnd >= trail)
        bad(s.overlapEnd - trail, s.overlapEnd);
    };
    if (overlapStart != 0 || overlapEnd != 0 || s.overlapStart != 0) {
      if (s.overlapStart > reservedBlocks) bad(s.overlapStart - reservedBlocks, s.overlapStart);
      tailCheck();
    } else if (s.overlapEnd != 0) {
      tailCheck();
    } else if (blockCount < s.blockCount && blockCount >= trail) {
      bad(blockCount - trail, blockCount);
    }
  }
}

}  // namespace resizer
