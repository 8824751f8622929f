// The generic steps of a FAT processor that create a volume or change its
// parameters: the layout of a new or resized volume, the format, the label
// and the check flag, and the repair of a restored volume.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/oem_field.h"
#include "common/int_math.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/fat/fat16_processor.h"

namespace resizer {

namespace fat_parameters_cpp { namespace {

// 4,085 and 4,086 clusters are read as 12-bit by fsck.fat and the kernel
// but would be written with a 16-bit FAT.
bool IsAmbiguousCount(unsigned long long clusters) {
  return clusters == kMaxFAT12Clusters + 1 || clusters == kMaxFAT12Clusters + 2;
}

} }  // namespace fat_parameters_cpp

// --- Layout ---

void FATProcessor::CalculateParameters(const FormatParameters& fp, FSProcessor* sourceBase) {
  if (sectorSize < 512 || sectorSize > 4096 || !Common::IsPowerOfTwo(sectorSize)) throw FormatImpossible(COMMON_LOCATION);
  fsSectors = std::min<unsigned long long>(fsSectors, 0xFFFFFFFFull);
  const bool fat32 = static_cast<int>(FSType()) == 13;

  FATSourceProcessor* source = nullptr;
  FATProcessor* main = nullptr;
  if (sourceBase != nullptr) {
    const int type = static_cast<int>(sourceBase->FSType());
    if (type != 12 && type != 13) throw ResizeImpossible(COMMON_LOCATION);
    source = dynamic_cast<FATSourceProcessor*>(sourceBase);
    if (source == nullptr) throw ResizeImpossible(COMMON_LOCATION);
    peerFsType = static_cast<unsigned int>(type);
    if (source->GetSectorSize() != sectorSize) throw SectorSizeMismatch(COMMON_LOCATION);
    main = source->GetMainProcessor();
    if (main == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: merge source without a main volume");
    std::copy(source->RequiredBlockCounts(), source->RequiredBlockCounts() + 8, requiredBlocks);
    rootEntriesUsed = main->rootEntriesUsed;
  }

  reservedSectors = fp.ReservedSectors;
  if (reservedSectors == 0) {
    if (fat32)
      reservedSectors = 32;
    else if (source != nullptr && static_cast<int>(sourceBase->FSType()) == 12)
      reservedSectors = main->reservedSectors;
    else
      reservedSectors = 1;
  }
  fatCount = fp.FATCount != 0 ? fp.FATCount : (main != nullptr ? main->fatCount : 2);
  if (fatCount >= 128) throw FormatImpossible(COMMON_LOCATION);
  CalculateRootSize(fp);

  // The smallest count that holds the data, never one of the two counts
  // whose width the readers disagree on.
  auto minimized = [this]() -> unsigned long long {
    return fat_parameters_cpp::IsAmbiguousCount(minClusterCount) && FATWidth() != 32 ? kMaxFAT12Clusters + 3 : minClusterCount;
  };
  unsigned int chosen = 0;
  if (fp.BlockSize != 0) {
    if (fp.BlockSize > 128 || !Common::IsPowerOfTwo(fp.BlockSize) || (fp.BlockSize == 128 && !fp.Enable64KClusters))
      throw FormatImpossible(COMMON_LOCATION);
    chosen = fp.BlockSize;
  } else {
    const unsigned int preferred =
        fp.PhysicalSectorSize <= 128 && Common::IsPowerOfTwo(fp.PhysicalSectorSize) ? fp.PhysicalSectorSize : 1;
    unsigned long long bestTotal = ~0ull;
    for (unsigned int size = fp.Enable64KClusters ? 128 : 64; size >= 1; size /= 2) {
      blockSectors = size;
      const bool withinWidth = CalculateBlockCount(fp);
      if (blockCount < minClusterCount) continue;
      if (fp.MinimizeSize) {
        blockCount = minimized();
        const unsigned long long total = RealFATSize() * static_cast<unsigned long long>(fatCount) + size * blockCount;
        if (total <= bestTotal) {
          bestTotal = total;
          chosen = size;
        }
      } else if (chosen == 0 || (withinWidth && size >= preferred)) {
        chosen = size;
      }
    }
  }
  blockSectors = chosen != 0 ? chosen : 1;
  CalculateBlockCount(fp);
  if (blockCount < minClusterCount) {
    if (source != nullptr) throw ResizeImpossible(COMMON_LOCATION);
    throw FormatImpossible(COMMON_LOCATION);
  }
  if (fp.MinimizeSize) blockCount = minimized();

  if (source != nullptr) source->SetDestFS(this);
  fatSectors = static_cast<unsigned int>(RealFATSize());
  dataStart = RealDataStart();
  CalculateDelta(fp, source);

  fsSectors = static_cast<unsigned long long>(blockSectors) * blockCount + dataStart;
  hiddenSectors = static_cast<unsigned int>(firstSector - fp.ExtPartitionStart);
  requiredClusters = RequiredBlocks();
  freeBlocks = blockCount > requiredClusters ? blockCount - requiredClusters : 0;

  if (source != nullptr) {
    // The new metadata area must not come to lie over a bad cluster.
    if (disk != nullptr && disk == source->GetDisk() &&
        (source->CheckRegion(firstSector, static_cast<unsigned int>(dataStart)) & kRegionBad) != 0)
      throw BadBlocks(COMMON_LOCATION);
    std::memcpy(label, main->label, sizeof label);
    std::memcpy(volumeLabel, main->volumeLabel, sizeof volumeLabel);
    osType = main->osType;
    std::memcpy(loaderName, main->loaderName, sizeof loaderName);
    fileCount = source->GetFileCount();
    directoryCount = source->GetDirectoryCount();
    fileBytes = source->GetFileBytes();
    if (!fp.NewSerialNumber) std::memcpy(volumeId, source->GetVolumeId(), sizeof volumeId);
  }
  // A resize carries the source's label into the root, so the boot sector
  // names it too.
  labelSet = source != nullptr ? fp.SetVolumeLabel || main->HasLabelText() : true;
  if (fp.SetVolumeLabel) {
    NewLabel(fp.VolumeLabel);
    if (main != nullptr) {
      std::memcpy(main->label, label, sizeof label);
      std::memcpy(main->volumeLabel, volumeLabel, sizeof volumeLabel);
    }
  }
  forceCheck = fp.ForceCheck;
}

void FAT32Processor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  FATProcessor::CalculateParameters(format, source);
  // A new volume's root starts in the first cluster.
  if (source == nullptr) rootIndex = 0;
}

void FATProcessor::CalculateDelta(const FormatParameters& fp, FATSourceProcessor* source) {
  if (fp.MinimizeSize) return;
  const unsigned long long spc = blockSectors;
  const unsigned long long used = dataStart + spc * blockCount;
  const unsigned long long slack = fsSectors > used ? fsSectors - used : 0;
  const unsigned long long maxAlignment = GetMaxAlignment();
  // The slack does not bound the shift: a shift beyond it costs the last
  // cluster instead (below).
  unsigned long long limit = maxAlignment;
  unsigned long long shrink = 0;
  if (blockCount > minClusterCount) {
    const unsigned long long smaller = FATSectorsForCount(blockCount - 1);
    shrink = (fatSectors - smaller) * static_cast<unsigned long long>(fatCount) % spc;
    if (shrink < maxAlignment) limit = std::min(limit, maxAlignment - shrink);
  }
  limit = std::min(limit, spc - 1);

  unsigned long long align = fp.PhysicalSectorSize;
  if (align == 0 || spc % align != 0) align = 1;
  const unsigned long long page = 4096 / sectorSize;
  if (align < page && page <= spc) align = page;
  unsigned long long d = dataStart % align;
  if (d != 0) d = align - d;
  if (d > limit) d = 0;
  if (!fp.DisableFitting && source != nullptr && disk != nullptr && disk == source->GetDisk())
    d = CalculateBestDelta(source, static_cast<unsigned int>(d), static_cast<unsigned int>(limit));
  if (d == 0) return;
  if (d > slack) {
    // Giving up the last cluster makes room; the FAT shrinks with it, so the
    // shift grows by what the FATs give back.
    const unsigned long long fewer = blockCount - 1;
    if (fewer < minClusterCount || (FATWidth() != 32 && fat_parameters_cpp::IsAmbiguousCount(fewer))) return;
    blockCount = fewer;
    d = (shrink + d) % spc;
  }
  ApplyAlignment(static_cast<unsigned int>(d));
  fatSectors = static_cast<unsigned int>(RealFATSize());
  dataStart = RealDataStart();
}

unsigned int FATProcessor::CalculateBestDelta(FATSourceProcessor* source, unsigned int delta, unsigned int limit) {
  const unsigned int grid = std::min(blockSectors, source->GetBlockSectors());
  unsigned int offsets[8] = {};
  const unsigned int n = std::min(source->GetAbsDataStart(offsets, grid), 8u);
  if (n == 0) return delta;
  const unsigned int own = static_cast<unsigned int>((firstSector + dataStart) % grid);
  for (unsigned int i = 0; i < n; ++i) offsets[i] = (grid - own + offsets[i]) % grid;
  std::sort(offsets, offsets + n);
  if (limit < offsets[0]) return delta;
  std::vector<unsigned int> candidates;
  for (unsigned int i = 0; i < n; ++i)
    if (offsets[i] <= limit && (candidates.empty() || candidates.back() != offsets[i])) candidates.push_back(offsets[i]);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i] + static_cast<unsigned long long>(grid) <= limit) candidates.push_back(candidates[i] + grid);

  const unsigned long long base = firstSector + dataStart;
  const unsigned long long spc = blockSectors;
  auto region = [&](unsigned int shift, unsigned long long i) {
    return source->CheckRegion(base + shift + i * spc, blockSectors);
  };
  if (candidates.size() == 1) {
    const unsigned int c = candidates[0];
    if (c == delta) return delta;
    source->InitReverseFAT();
    for (unsigned long long i = 0; i < blockCount; ++i)
      if ((region(c, i) & kRegionExact) != 0) return c;
    return delta;
  }

  source->InitReverseFAT();
  Bitmap near;
  near.Init(blockCount, 0);
  const unsigned int first = candidates[0];
  unsigned long long exact = 0;
  bool any = false;
  for (unsigned long long i = 0; i < blockCount; ++i) {
    const unsigned int flags = region(first, i);
    if ((flags & (kRegionLive | kRegionExact)) == 0) continue;
    any = true;
    if (i > 0) near.Set(i - 1, true);
    near.Set(i, true);
    if ((flags & kRegionExact) != 0) ++exact;
  }
  if ((region(first, blockCount) & (kRegionLive | kRegionExact)) != 0) {
    if (blockCount > 0) near.Set(blockCount - 1, true);
  } else if (!any) {
    return delta;
  }
  unsigned int best = exact > 0 ? first : delta;
  unsigned long long bestCount = exact;
  for (std::size_t k = 1; k < candidates.size(); ++k) {
    unsigned long long count = 0;
    for (unsigned long long i = 0; i < blockCount; ++i)
      if (near.Get(i) && (region(candidates[k], i) & kRegionExact) != 0) ++count;
    if (count > bestCount) {
      best = candidates[k];
      bestCount = count;
    }
  }
  return best;
}

// --- Format ---

void FATProcessor::Format() {
  progress.Init(dataStart + (FATWidth() == 32 ? blockSectors : 0), sectorSize);
  InitDataStructures();
  usedRank = IndexRanks(usedClusters);
  usedCount = static_cast<unsigned int>(usedRank->CountBefore(blockCount));
  freeBlocks = blockCount - usedCount;
  CalculateMinimalCloneSize();
  WriteControlStructures();
}

void FATProcessor::CalculateMinimalCloneSize() {
  minimalCloneSectors = resizer::CalculateMinimalCloneSize(usedClusters) * blockSectors + dataStart;
}

// --- Label ---

void FATProcessor::NewLabel(const unsigned char* bytes) {
  std::fill(std::begin(label), std::end(label), 0);
  std::memcpy(volumeLabel, bytes, 11);
  for (unsigned int i = 0; i < 11; ++i)
    if (volumeLabel[i] == 0) volumeLabel[i] = ' ';
  volumeLabel[11] = 0;
  Common::WString text;
  if (!Common::ConvertFromOemField(text, volumeLabel, 11)) return;
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 255)), label);
}

void FATProcessor::NewLabel(const unsigned short* text) {
  const unsigned short* from = text;
  unsigned long n = 11;
  std::string oem;
  if (!Common::ConvertToOemCP(oem, from, n)) return;
  // 0xE5 first would mark the label entry deleted.
  const bool dropped = !oem.empty() && static_cast<unsigned char>(oem[0]) == FATDirectoryEntry::kDeleted;
  if (dropped) {
    ++from;
    if (!Common::ConvertToOemCP(oem, from, n)) return;
  }
  const std::size_t room = dropped ? 10 : 11;
  while (oem.size() > room && n > 0) {
    --n;
    if (!Common::ConvertToOemCP(oem, from, n)) return;
  }
  if (dropped) oem.insert(oem.begin(), 'x');
  unsigned char bytes[11];
  std::memset(bytes, ' ', sizeof bytes);
  std::memcpy(bytes, oem.data(), std::min<std::size_t>(oem.size(), 11));
  NewLabel(bytes);
}

void FATProcessor::SetVolumeLabel(const FormatParameters& fp) {
  if (fp.SetVolumeLabel) {
    ReadControlStructures(1, nullptr);
    NewLabel(fp.VolumeLabel);
    forceCheck = fp.ForceCheck;
    // A label half written leaves root and boot sector apart.
    DisableCancel();
    DoSetVolumeLabel();
    labelSet = true;
    return;
  }
  if (!fp.ForceCheck) return;
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  Read(0, 1, buffer.Data());
  SetForceCheckFlag(buffer.Data());
  DisableCancel();
  Write(0, 1, buffer.Data());
  std::memcpy(savedBootSector, buffer.Data(), kBootSectorBytes);
  WriteBackupBoot(buffer.Data());
}

// --- Restore fix-up ---

void FATProcessor::FixAfterRestore(const FormatParameters& fp) {
  if (!fp.DoNotFixGeometry || fp.ForceCheck) {
    AlignedBuffer buffer;
    buffer.Allocate(sectorSize, sectorSize);
    Read(0, 1, buffer.Data());
    if (!fp.DoNotFixGeometry) {
      hiddenSectors = static_cast<unsigned int>(firstSector - fp.ExtPartitionStart);
      Common::StoreLE32(buffer.Data() + 24, GetGeometry());
      Common::StoreLE32(buffer.Data() + 28, hiddenSectors);
    }
    if (fp.ForceCheck) SetForceCheckFlag(buffer.Data());
    Write(0, 1, buffer.Data());
    WriteBackupBoot(buffer.Data());
  }
  if (filterActive) {
    // The restored boot sector names the root and the active copy; the
    // re-read deletes the entries of the files that were left out.
    ReadSuperblock();
    readMode = kModeRestoreFix;
    DoReadControlStructures(true);
    // Their chains are unlinked now: written as free, not as bad.
    DropUnlinkedClusters();
    for (int copy = 0; copy < fatCount; ++copy) WriteFAT(static_cast<unsigned char>(copy));
    UpdateFSInfo();
    return;
  }
  if (fatCount > 1) SyncFATCopies();
}

void FATProcessor::DropUnlinkedClusters() {
  Bitmap kept;
  kept.Init(usedCount, 0);
  for (unsigned int rank = 0; rank < usedCount; ++rank) kept.Set(rank, compactFat.Get(rank) != kBrokenLink);
  KeepRanks(kept);
}

void FATProcessor::KeepRanks(const Bitmap& kept) {
  auto index = IndexRanks(kept);
  const unsigned long long keptCount = index->Total();
  if (keptCount == usedCount) return;
  std::vector<unsigned int> codes, slack;
  codes.reserve(static_cast<std::size_t>(keptCount));
  const bool hasSlack = tailSlack.Count() == usedCount;
  if (hasSlack) slack.reserve(static_cast<std::size_t>(keptCount));
  for (unsigned int rank = 0; rank < usedCount; ++rank) {
    if (!kept.Get(rank)) continue;
    const unsigned long long v = compactFat.Get(rank);
    if (v < kFirstRank) {
      codes.push_back(static_cast<unsigned int>(v));
    } else {
      const unsigned long long next = v - kFirstRank;
      // A kept cluster never leads to a dropped one; should it, its chain
      // ends here.
      codes.push_back(next < usedCount && kept.Get(next)
                          ? static_cast<unsigned int>(index->CountBefore(next) + kFirstRank)
                          : kEndOfChain);
    }
    if (hasSlack) slack.push_back(static_cast<unsigned int>(tailSlack.Get(rank)));
  }
  unsigned long long rank = 0;
  for (unsigned long long block = 0; block < blockCount && rank < usedCount; ++block) {
    if (!usedClusters.Get(block)) continue;
    if (!kept.Get(rank)) usedClusters.Set(block, false);
    ++rank;
  }
  if (filterResult.Count() == usedCount) {
    Bitmap compact;
    compact.Init(keptCount, 0);
    for (unsigned int r = 0, k = 0; r < usedCount; ++r)
      if (kept.Get(r)) compact.Set(k++, filterResult.Get(r));
    filterResult = compact;
  }
  usedCount = static_cast<unsigned int>(keptCount);
  compactFat.Init(keptCount, keptCount + 2);
  for (unsigned int r = 0; r < usedCount; ++r) compactFat.Set(r, codes[r]);
  if (hasSlack) {
    tailSlack.Init(keptCount, tailSlack.MaxValue());
    for (unsigned int r = 0; r < usedCount; ++r) tailSlack.Set(r, slack[r]);
  }
  usedRank = IndexRanks(usedClusters);
  groupRank.reset();
  metaClusters.Init(0, 0);
  clusterFill.Clear();
  dirContinues.Init(0, 0);
  rootRank = rootIndex < blockCount && usedClusters.Get(rootIndex) ? RankOf(rootIndex) : kInvalidCluster;
  freeBlocks = blockCount - usedCount;
}

void FATProcessor::SyncFATCopies() {
  const unsigned long long piece = std::max<unsigned long long>(
      1, std::min<unsigned long long>(fatSectors, 4194304 / sectorSize));
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(piece * sectorSize), sectorSize);
  const unsigned long long active = reservedSectors + static_cast<unsigned long long>(activeFat) * fatSectors;
  for (unsigned long long done = 0; done < fatSectors; done += piece) {
    const unsigned long long count = std::min<unsigned long long>(piece, fatSectors - done);
    Read(active + done, count, buffer.Data());
    for (int copy = 0; copy < fatCount; ++copy) {
      if (static_cast<unsigned int>(copy) == activeFat) continue;
      Write(reservedSectors + static_cast<unsigned long long>(copy) * fatSectors + done, count, buffer.Data());
    }
  }
}

void FATProcessor::GetMirroredAreas(const PartitionParameters& stored, std::vector<MirroredArea>& areas) {
  areas.clear();
  LoadInformation(stored);
  const unsigned long long active = reservedSectors + static_cast<unsigned long long>(activeFat) * fatSectors;
  for (int copy = 0; copy < fatCount; ++copy) {
    if (static_cast<unsigned int>(copy) == activeFat) continue;
    areas.push_back({reservedSectors + static_cast<unsigned long long>(copy) * fatSectors, fatSectors, active});
  }
}

void FAT32Processor::UpdateFSInfo() {
  const unsigned int info = Common::LoadLE16(savedBootSector + 48);
  const unsigned int backup = Common::LoadLE16(savedBootSector + 50);
  AlignedBuffer buffer;
  buffer.Allocate(sectorSize, sectorSize);
  for (unsigned int sector : {info, backup != 0 ? backup + 1 : 0u}) {
    if (sector == 0 || sector >= reservedSectors) continue;
    Read(sector, 1, buffer.Data());
    unsigned char* s = buffer.Data();
    if (Common::LoadLE32(s + kFSInfoLeadOffset) != kFSInfoLeadSignature ||
        Common::LoadLE32(s + kFSInfoStructOffset) != kFSInfoStructSignature)
      continue;
    Common::StoreLE32(s + kFSInfoFreeOffset, static_cast<std::uint32_t>(freeBlocks));
    Write(sector, 1, s);
  }
}

}  // namespace resizer
