// Resize, move and copy of an NTFS volume: the destination's parameters,
// the window of clusters that keep their place on one disk (an unchanged or
// smaller cluster; a larger one takes the road of ntfs_enlarge.cpp), and the
// driver that copies the carried pieces, rewrites the records on the way
// and writes the rebuilt system files. Nothing is written before every
// record has been shown to fit.

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/int_math.h"
#include "resizer/bitmap.h"
#include "resizer/block_copy.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_resize_cpp { namespace {

constexpr unsigned long long kBatchBytes = 16ull << 20;
constexpr unsigned long long kMaxClusters = ~0ull - 255;

bool NTFSOverlap(const FSProcessor& a, const FSProcessor& b) {
  const unsigned long long aEnd = a.GetFirstSector() + a.GetPartitionSectors();
  const unsigned long long bEnd = b.GetFirstSector() + b.GetPartitionSectors();
  return a.GetFirstSector() < bEnd && b.GetFirstSector() < aEnd;
}

} }  // namespace ntfs_resize_cpp

// ---- Parameters --------------------------------------------------------------

void NTFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* sourceProcessor) {
  if (sourceProcessor == nullptr) {
    CalculateFormatParameters(format);
    m_noShift = false;
    CalculateVolumeTail(format, false);
    return;
  }
  auto* source = dynamic_cast<NTFSProcessor*>(sourceProcessor);
  if (source == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  if (source->sectorSize != sectorSize) throw SectorSizeMismatch(COMMON_LOCATION);
  if (source->badBlocks != 0 && source->disk == disk && ntfs_resize_cpp::NTFSOverlap(*source, *this)) throw resizer::BadBlocks(COMMON_LOCATION);
  m_recordSectors = source->m_recordSectors;
  m_indexSectors = source->m_indexSectors;
  m_mftRecordCount = source->m_mftRecordCount;
  m_freeRecordCount = source->m_freeRecordCount;
  fileCount = source->fileCount;
  directoryCount = source->directoryCount;
  fileBytes = source->fileBytes;
  m_objIdRecord = source->m_objIdRecord;
  m_reparseRecord = source->m_reparseRecord;
  fsFlags = source->fsFlags & kFlagUnsupportedCompression;

  const unsigned long long ss = source->blockSectors;
  const unsigned long long sd = format.BlockSize != 0 ? format.BlockSize : ss;
  if (!ValidBlockSize(static_cast<std::uint32_t>(std::min<unsigned long long>(sd, 0xFFFFFFFFu))))
    throw ResizeImpossible(COMMON_LOCATION);
  blockSectors = static_cast<unsigned int>(sd);
  std::fill(std::begin(m_reqBlocks), std::end(m_reqBlocks), 0);
  if (sd > ss) {
    const unsigned int k = Common::FloorLog2(sd / ss);
    if ((source->fsFlags & kFlagUnsupportedCompression) != 0) throw ResizeImpossible(COMMON_LOCATION);
    for (unsigned int i = 0; i + k < 8; ++i) m_reqBlocks[i] = source->m_reqBlocks[i + k];
  } else if (ss > sd) {
    const unsigned int k = Common::FloorLog2(ss / sd);
    if (source->m_reqBlocks[0] > (ntfs_resize_cpp::kMaxClusters >> k)) throw ResizeImpossible(COMMON_LOCATION);
    for (unsigned int i = 0; i < 8; ++i)
      m_reqBlocks[i] = i < k ? source->m_reqBlocks[0] << (k - i) : source->m_reqBlocks[i - k];
  } else {
    std::copy(std::begin(source->m_reqBlocks), std::end(source->m_reqBlocks), std::begin(m_reqBlocks));
  }
  m_bootClusters = static_cast<unsigned int>(Common::CeilDiv(source->m_bootClusters * ss, sd));
  std::copy(std::begin(source->m_indexSectorsByLog), std::end(source->m_indexSectorsByLog),
            std::begin(m_indexSectorsByLog));
  std::memcpy(label, source->label, sizeof label);
  m_noShift = format.KeepStart || firstSector == 0;
  if (!format.NewSerialNumber) std::memcpy(volumeId, source->volumeId, 8);
  CalculateVolumeTail(format, true);
}

void NTFSProcessor::CalculateVolumeTail(const FormatParameters& format, bool resize) {
  const unsigned long long sd = blockSectors;
  if (sd >= partitionSectors) throw FormatImpossible(COMMON_LOCATION);
  const unsigned long long clusterBytes = sd * sectorSize;
  unsigned long long log = 2097151 / sd / sectorSize + 1;
  unsigned long long clusters = (partitionSectors - 1) / sd;
  if (clusters > ntfs_resize_cpp::kMaxClusters) {
    clusters = ntfs_resize_cpp::kMaxClusters;
    if (disk == nullptr) partitionSectors = fsSectors = clusters * sd + 1;
  }
  const unsigned long long bitmap = Common::CeilDiv(clusters, 8 * clusterBytes);
  const unsigned long long mftBitmap = Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes);
  unsigned long long need = 0;
  if (__builtin_add_overflow(m_reqBlocks[0], log, &need) || __builtin_add_overflow(need, mftBitmap, &need))
    throw ResizeImpossible(COMMON_LOCATION);
  if (clusters < bitmap || clusters - bitmap < need) {
    if (resize) throw ResizeImpossible(COMMON_LOCATION);
    throw FormatImpossible(COMMON_LOCATION);
  }
  unsigned long long free = 0;
  if (format.MinimizeSize) {
    // The bitmap's own clusters count in what it covers.
    unsigned long long l = 1;
    unsigned long long m = need + l;
    for (;;) {
      m = need + l;
      const unsigned long long next = Common::CeilDiv(m, 8 * clusterBytes);
      if (next == l) break;
      l = next;
    }
    clusters = m;
    partitionSectors = fsSectors = sd * m + 1;
  } else {
    free = clusters - need - bitmap;
    const unsigned long long r = std::min((64ull << 20) / clusterBytes, Common::CeilDiv(clusters, 100));
    const unsigned long long t = std::max(r, log);
    const unsigned long long u = std::min(Common::CeilDiv(clusters, 200), t - log);
    const unsigned long long w = 16383 / clusterBytes + 1;
    const unsigned long long grow = w * (std::min(free, u + w - 1) / w);
    log += grow;
    free -= grow;
  }
  const unsigned int hidden = static_cast<unsigned int>(firstSector - format.ExtPartitionStart);
  unsigned short text[256] = {};
  std::memcpy(text, format.SetVolumeLabel ? format.VolumeLabel : label, sizeof text);
  SetNewVolume(clusters, log, free, hidden, text, format.ForceCheck);
}

// ---- Planning ----------------------------------------------------------------

void NTFSProcessor::CheckMFTFragmentation(unsigned long long lcn, unsigned long long records) const {
  const unsigned long long sd = m_destination->blockSectors;
  const unsigned long long k = Common::CeilDiv(records * m_recordSectors, sd);
  if (k <= 1) return;
  const unsigned long long f = m_shrinkFactor;
  const unsigned long long step = m_enlargeFactor;
  const unsigned long long first = RemapBlock(lcn * f);
  for (unsigned long long i = 1; i < k; ++i)
    if (RemapBlock(i * step + lcn * f) != first + i) throw FullCopyingRequired(COMMON_LOCATION);
}

void NTFSProcessor::CheckMFTFragmentation() const {
  CheckMFTFragmentation(m_mftLcn, m_firstRunRecords);
  CheckMFTFragmentation(m_mirrorLcn, m_mirrorRecordCount);
}

void NTFSProcessor::SelectSpecialFiles(Bitmap& skip) {
  skip.Init(m_mftRecordCount, 0);
  skip.SetRange(0, m_mftRecordCount, true);
  FileRecord record(*this);
  for (unsigned long long r : {kRecordMFT, kRecordLogFile, kRecordBitmap, kRecordBadClus}) {
    record.Load(r);
    skip.Set(r, false);
    File file(record);
    for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
      const unsigned long long n = Get(entry->reference);
      if (n >= m_mftBitmap.Count() || !m_mftBitmap.Get(n))
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                          "its attribute list names record %llu, not in use", n);
      skip.Set(n, false);
    }
  }
}

unsigned long long NTFSProcessor::NthCarriedPiece(unsigned long long piece, unsigned long long n) const {
  const unsigned long long f = m_shrinkFactor;
  const FastBitmap<Bitmap>& rank = CarriedRank();
  unsigned long long cluster = piece / f;
  if (piece % f != 0) {
    if (ViewTest(m_usedClusters, cluster)) {
      const unsigned long long left = f - piece % f;
      if (n < left) return piece + n;
      n -= left;
    }
    ++cluster;
  }
  const unsigned long long found = rank.Find(cluster, n / f, m_usedClusters.Count());
  return found == kNone ? kNone : found * f + n % f;
}

void NTFSProcessor::CalculateIntersection() {
  NTFSProcessor& d = *m_destination;
  if (d.disk != disk || disk == nullptr) return;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long ss = blockSectors;
  const unsigned long long f = m_shrinkFactor;
  unsigned long long shift = (firstSector % sd + sd - d.firstSector % sd) % sd;
  if (shift != 0 && d.m_noShift) return;
  if (d.partitionSectors <= shift + 1) return;
  const unsigned long long clusterBytes = sd * sectorSize;
  const unsigned long long clusters = std::min((d.partitionSectors - shift - 1) / sd, ntfs_resize_cpp::kMaxClusters);
  const unsigned long long mftBitmap = Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes);
  const unsigned long long need = d.m_reqBlocks[0] + d.m_logClusters + mftBitmap + Common::CeilDiv(clusters, 8 * clusterBytes);
  if (clusters < need) return;
  const unsigned long long start = d.firstSector + shift;
  const unsigned long long lo = std::max(firstSector, start) + static_cast<unsigned long long>(m_bootClusters) * ss;
  const unsigned long long hi = std::min(start + clusters * sd, firstSector + blockCount * ss);
  if (hi <= lo) return;
  const unsigned long long a0 = (lo - firstSector) / sd;
  const unsigned long long used = CarriedPieces().Count(a0, (hi - firstSector) / sd);
  const unsigned long long fitting = used * sd / m_recordSectors;
  if (fitting < m_mftRecordCount && SimpleCount(m_recordsToUpdate, 0, m_recordsToUpdate.Count()) > fitting) return;
  if (used == 0) return;
  const unsigned long long a = NthCarriedPiece(a0, 0);
  const unsigned long long last = NthCarriedPiece(a, used - 1);
  const unsigned long long b = last == kNone ? 0 : last + 1;

  // The destination as it was, for a window given up.
  const unsigned long long oldFirst = d.firstSector;
  const unsigned long long oldPartition = d.partitionSectors;
  const unsigned long long oldFs = d.fsSectors;
  const unsigned int oldHidden = d.m_hiddenSectors;
  const unsigned long long oldClusters = d.blockCount;
  const unsigned long long oldFree = d.freeBlocks;
  const unsigned long long oldTotal = d.m_totalSectors;

  m_plan.windowStart = a;
  m_plan.windowEnd = b;
  m_plan.placedBelow = CarriedPieces().Count(0, a);
  m_plan.metadataIndex = d.m_reqBlocks[0] - used;
  d.firstSector = start;
  d.partitionSectors -= shift;
  d.fsSectors -= shift;
  d.m_hiddenSectors += static_cast<unsigned int>(shift);
  d.blockCount = clusters;
  d.m_totalSectors = clusters * sd;
  d.freeBlocks = clusters - need;
  d.m_plan.destWindowStart = (a * sd + firstSector - d.firstSector) / sd;
  d.m_plan.destWindowEnd = (b * sd + firstSector - d.firstSector) / sd;
  m_plan.windowFill = std::max(b - a - used, d.freeBlocks) - d.freeBlocks;

  bool fallbackTried = false;
  for (;;) {
    const Bitmap savedPending = m_recordsToUpdate;
    const Bitmap savedMft = m_mftBitmap;
    unsigned long long savedWork[7];
    unsigned long long savedDestWork[7];
    std::copy(m_indexSectorsByLog, m_indexSectorsByLog + 7, savedWork);
    std::copy(d.m_indexSectorsByLog, d.m_indexSectorsByLog + 7, savedDestWork);
    const unsigned long long savedDestFree = d.freeBlocks;
    Bitmap unchanged = savedPending;
    try {
      CheckMFTFragmentation();
      Bitmap skip;
      const bool nothingMoves = firstSector == d.firstSector && f == 1 && !m_filterActive &&
                                CarriedPieces().Count(m_plan.windowEnd, CarriedPieces().Size()) == 0;
      if (nothingMoves)
        SelectSpecialFiles(skip);
      else
        skip.Init(m_mftRecordCount, 0);
      TryUpdateOrSplit(skip, &unchanged);
      return;
    } catch (const FullCopyingRequired&) {
      m_recordsToUpdate = unchanged;
      m_mftBitmap = savedMft;
      std::copy(savedWork, savedWork + 7, m_indexSectorsByLog);
      std::copy(savedDestWork, savedDestWork + 7, d.m_indexSectorsByLog);
      d.freeBlocks = savedDestFree;
      DeleteAllPatches();
    }
    if (!fallbackTried && firstSector == d.firstSector && m_plan.windowFill != 0) {
      fallbackTried = true;
      // Everything packs from $Boot up to the place where the free space
      // the destination keeps begins.
      const unsigned long long boot = f * m_bootClusters;
      const unsigned long long p = CarriedPieces().FindFree(0, d.freeBlocks);
      if (p >= f * blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: intersection miscalculated");
      const unsigned long long k = p - d.freeBlocks - boot;
      const unsigned long long lastPiece = k == 0 ? kNone : NthCarriedPiece(boot, k - 1);
      const unsigned long long end = lastPiece == kNone ? 0 : lastPiece + 1;
      m_plan.windowStart = m_plan.placedBelow = d.m_plan.destWindowStart = boot;
      m_plan.windowEnd = d.m_plan.destWindowEnd = end;
      m_plan.windowFill = 0;
      m_plan.metadataIndex = d.m_reqBlocks[0] - k;
      continue;
    }
    d.firstSector = oldFirst;
    d.partitionSectors = oldPartition;
    d.fsSectors = oldFs;
    d.m_hiddenSectors = oldHidden;
    d.blockCount = oldClusters;
    d.freeBlocks = oldFree;
    d.m_totalSectors = oldTotal;
    m_plan = PlacementPlan{};
    d.m_plan = PlacementPlan{};
    m_plan.metadataIndex = d.m_reqBlocks[0];
    return;
  }
}

// ---- The driver ----------------------------------------------------------------

void NTFSProcessor::Resize(FSProcessor* source) {
  auto* from = dynamic_cast<NTFSProcessor*>(source);
  if (from == nullptr) throw ResizeImpossible(COMMON_LOCATION);
  from->ResizeTo(this);
}

// What the phases of one resize share.
struct NTFSProcessor::ResizeRun {
  explicit ResizeRun(NTFSProcessor& destination) : d(destination) {}
  NTFSProcessor& d;
  // A larger cluster: K source clusters fill each destination cluster.
  bool enlarging = false;
  // F destination clusters per source cluster, K source clusters per
  // destination cluster; one of them is 1.
  unsigned long long f = 1;
  unsigned long long k = 1;
  bool clusterChanges = false;
};

void NTFSProcessor::ResizeTo(NTFSProcessor* destination) {
  if (destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  ResizeRun run(*destination);
  ResizePlanPlacement(run);
  ResizeCountWork(run);
  m_mftRunlist.Sort();
  if (run.enlarging)
    CopyDataEnlargeCluster();
  else
    CopyData();
  ResizeMapMft(run);
  m_redirect = true;
  ResizeWriteBootSectors(run);
  ResizeUpdateRecordsNotCopied();
  // The destination purges the indexes of the files left out on its own
  // disk: it takes the filter's keep bitmap.
  NTFSProcessor& d = run.d;
  if (m_filterActive) {
    std::swap(m_filterBitmap, d.m_filterBitmap);
    d.m_objIdRecord = m_objIdRecord;
    d.m_reparseRecord = m_reparseRecord;
  }
  ApplyPatches();
  if (run.clusterChanges || m_filterActive) ResizeRebuildIndexes(run);
  ResizeWriteMirror(run);
  WriteRebuiltMetadata();
  d.CheckSectorsCopied();
  const bool labelFailed = !ResizeCarryLabel(run);
  ResizeCarryRecordedSectors(run);
  m_redirect = false;
  if (labelFailed) throw UnableToSetVolumeLabel(COMMON_LOCATION);
}

// The cluster factors, the carried ranks and the placement: the window of
// clusters that keep their place, or the enlarging road's block table.
void NTFSProcessor::ResizePlanPlacement(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  m_destination = &d;
  m_redirect = false;
  // A larger cluster takes the enlarging road: K source clusters fill
  // each destination cluster.
  const bool enlarging = d.blockSectors > blockSectors;
  const unsigned int sd0 = d.blockSectors;
  const unsigned long long f = enlarging ? 1 : blockSectors / d.blockSectors;
  const unsigned long long k = enlarging ? d.blockSectors / blockSectors : 1;
  const bool clusterChanges = f != 1 || k != 1;
  run.enlarging = enlarging;
  run.f = f;
  run.k = k;
  run.clusterChanges = clusterChanges;
  SetClusterFactors(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(k));
  BuildCarriedRanks();
  m_plan = PlacementPlan{};
  d.m_plan = PlacementPlan{};
  m_plan.metadataIndex = d.m_reqBlocks[0];
  if (clusterChanges || m_filterActive) m_largeIndexDirs.Init(m_mftRecordCount, 0);
  // With a filter the indexes of object ids and reparse points lose the
  // entries of the files left out too.
  if (m_filterActive)
    for (const unsigned long long r : {m_objIdRecord, m_reparseRecord})
      if (r < m_mftRecordCount) m_largeIndexDirs.Set(r, true);

  if (enlarging) {
    FillSrcBlockTable();
    // Compression in units of fewer than 16 clusters, or in clusters above
    // 4 KiB, is what NTFS readers refuse: such files would be lost.
    if (KeepsCompression() && static_cast<unsigned long long>(sd0) * sectorSize > 4096)
      throw ResizeImpossible(COMMON_LOCATION);
    CalculateExactBlockBitmap();
    PrepareEnlargeCluster();
    CheckMFTFragmentation();
  } else {
    CalculateIntersection();
  }
  if (m_plan.windowStart == 0 && m_plan.windowEnd == 0) {
    Bitmap skip;
    if (!clusterChanges)
      SelectSpecialFiles(skip);
    else
      skip.Init(m_mftRecordCount, 0);
    TryUpdateOrSplit(skip, nullptr);
  }
}

// The destination's counts and the sectors the copy will write.
void NTFSProcessor::ResizeCountWork(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const unsigned long long f = run.f;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long clusterBytes = sd * sectorSize;
  d.m_mftLcn = RemapBlock(f * m_mftLcn);
  d.m_mirrorLcn = RemapBlock(f * m_mirrorLcn);
  d.sectorsWritten = 0;
  d.m_freeRecordCount = m_mftRecordCount - SimpleCount(m_mftBitmap, 0, m_mftBitmap.Count());
  d.m_mftRecordCount = m_mftRecordCount;
  d.m_recordSectors = m_recordSectors;
  d.m_bootClusters = static_cast<unsigned int>(Common::CeilDiv(static_cast<unsigned long long>(m_bootClusters) * blockSectors, sd));

  const unsigned long long mftBitmap = Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes);
  const unsigned long long bitmap = Common::CeilDiv(d.blockCount, 8 * clusterBytes);
  unsigned long long total = (SimpleCount(m_recordsToUpdate, 0, m_recordsToUpdate.Count()) + m_mirrorRecordCount) *
                                 m_recordSectors +
                             2 + sd * (mftBitmap + d.m_logClusters + bitmap) + PatchSectorsCount();
  if (run.clusterChanges) {
    const unsigned long long smaller = std::min<unsigned long long>(blockSectors, sd);
    const unsigned long long v = smaller == 1 ? std::max<unsigned long long>(blockSectors, sd) : smaller;
    for (unsigned int i = Common::FloorLog2(v) == 0 ? 0 : Common::FloorLog2(v) - 1; i <= 6; ++i) total += m_indexSectorsByLog[i];
  }
  for (unsigned int i = 0; i <= Common::FloorLog2(sd) && i < 8; ++i) total += m_deletionWork[i];
  sectorsToCopy = total;
}

// The $MFT's new runs, cluster by cluster.
void NTFSProcessor::ResizeMapMft(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long f = run.f;
  const unsigned long long k = run.k;
  d.m_mftRunlist.Clear();
  const unsigned long long lastCluster = (static_cast<unsigned long long>(m_recordSectors) * m_mftRecordCount - 1) / sd;
  for (unsigned long long v = 0; v <= lastCluster; ++v) {
    unsigned long long left = 0;
    const unsigned long long lcn = m_mftRunlist.FindVCN(v / f * k, left);
    if (lcn == kNone)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT", kDamageSingle, kDamageNoOffset, "VCN %llu is not mapped",
                                     v / f * k);
    d.m_mftRunlist.Add(v, RemapBlock(lcn * f + v % f), 1);
  }
}

// The boot sector the copy carried over, for its new place.
void NTFSProcessor::ResizeWriteBootSectors(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const unsigned long long sd = d.blockSectors;
  AlignedBuffer boot;
  boot.Allocate(sectorSize, std::max(sectorSize, 8u));
  d.Read(0, 1, boot.Data());
  {
    unsigned char* b = boot.Data();
    auto& sector = *reinterpret_cast<NTFSBootSector*>(b);
    const std::uint32_t index = DecodeSectorsCount(sector.indexSizeCode);
    sector.sectorsPerCluster = static_cast<unsigned char>(sd);
    sector.totalSectors.Set(sd * d.blockCount);
    sector.mftLcn.Set(d.m_mftLcn);
    sector.mftMirrLcn.Set(d.m_mirrorLcn);
    sector.hiddenSectors.Set(d.m_hiddenSectors);
    sector.recordSizeCode = d.EncodeSectorsCount(m_recordSectors);
    sector.indexSizeCode = d.EncodeSectorsCount(index);
    Common::StoreLE32(b + 0x18, d.GetGeometry());
    std::memcpy(b + 0x48, d.volumeId, 8);
  }
  d.Write(0, 1, boot.Data());
  d.Write(d.fsSectors - 1, 1, boot.Data());
  d.UpdateProgress();
}

// The records the copy did not pass.
void NTFSProcessor::ResizeUpdateRecordsNotCopied() {
  const unsigned long long recordBytes = RecordBytes();
  const unsigned long long batch = std::max(1ull, ntfs_resize_cpp::kBatchBytes / (recordBytes + 8));
  if (SimpleCount(m_recordsToUpdate, 0, m_recordsToUpdate.Count()) != 0) {
    AlignedBuffer records;
    records.Allocate(static_cast<std::size_t>(batch * recordBytes), std::max(sectorSize, 8u));
    std::vector<unsigned long long> numbers;
    numbers.reserve(static_cast<std::size_t>(batch));
    for (unsigned long long r = 0; r < m_recordsToUpdate.Count(); ++r) {
      if (!m_recordsToUpdate.Get(r)) continue;
      numbers.push_back(r);
      if (numbers.size() == batch) {
        UpdateFileRecords(numbers.data(), numbers.size(), records.Data());
        numbers.clear();
      }
    }
    if (!numbers.empty()) UpdateFileRecords(numbers.data(), numbers.size(), records.Data());
    m_recordsToUpdate.Init(m_recordsToUpdate.Count(), 0);
  }
}

// The indexes of the directories whose entries change: rewritten for a new
// cluster size, purged of the files a filter leaves out.
void NTFSProcessor::ResizeRebuildIndexes(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const bool clusterChanges = run.clusterChanges;
  auto purge = [&d](unsigned long long r) {
    FileRecord record(d);
    record.Load(r);
    File file(record);
    d.DeleteFilesFromIndexes(file);
  };
  FileRecord record(*this);
  for (const RecordPatch& patch : m_recordPatches) {
    if (!m_largeIndexDirs.Get(patch.number)) continue;
    m_largeIndexDirs.Set(patch.number, false);
    if (clusterChanges) {
      record.Load(patch.number, patch.image.data());
      File file(record);
      file.EnumAttrs(kAttrIndexRoot, &NTFSProcessor::UpdateIndex);
    }
    if (m_filterActive) purge(patch.number);
  }
  for (unsigned long long r = 0; r < m_largeIndexDirs.Count(); ++r) {
    if (!m_largeIndexDirs.Get(r)) continue;
    if (clusterChanges) {
      FileRecord base(*this);
      base.Load(r);
      File file(base);
      UpdateAttributeList(file);
      file.EnumAttrs(kAttrIndexRoot, &NTFSProcessor::UpdateIndex);
    }
    if (m_filterActive) purge(r);
  }
}

// The mirror, from the records as written.
void NTFSProcessor::ResizeWriteMirror(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long recordBytes = RecordBytes();
  AlignedBuffer mirror;
  mirror.Allocate(static_cast<std::size_t>(m_mirrorRecordCount * recordBytes), std::max(sectorSize, 8u));
  for (unsigned long long r = 0; r < m_mirrorRecordCount; ++r)
    ReadWriteFileRecord(false, mirror.Data() + r * recordBytes, r);
  d.Write(sd * d.m_mirrorLcn, m_mirrorRecordCount * m_recordSectors, mirror.Data());
  d.m_mirrorRecordCount = m_mirrorRecordCount;
  d.UpdateProgress();
}

// A label asked for that cannot be written is reported once the volume is
// complete, with the source's label kept: false then.
bool NTFSProcessor::ResizeCarryLabel(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  bool labelFailed = false;
  if (LabelLength(d.label) != LabelLength(label) || std::memcmp(d.label, label, LabelLength(label)) != 0) {
    bool written = false;
    try {
      written = DoSetVolumeLabel(d.label);
    } catch (const Canceled&) {
      throw;
    } catch (const Common::Error&) {
      written = false;
    }
    if (!written) {
      std::memcpy(d.label, label, sizeof label);
      labelFailed = true;
    }
  }
  return !labelFailed;
}

// The forced check and the recorded sectors at their new places.
void NTFSProcessor::ResizeCarryRecordedSectors(ResizeRun& run) {
  NTFSProcessor& d = run.d;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long f = run.f;
  const bool enlarging = run.enlarging;
  if (d.m_forceCheck) SetForceCheckFlag();
  for (unsigned long long& entry : d.recordedSectors) entry = 0;
  for (unsigned int i = 0; i < 3; ++i) {
    const unsigned long long at = recordedSectors[i];
    if (at < firstSector || (at - firstSector) % blockSectors != 0) continue;
    const unsigned long long c = (at - firstSector) / blockSectors;
    if (c >= blockCount || !m_usedClusters.Get(c)) continue;
    if (enlarging) {
      // Only a cluster that leads its block has a destination cluster.
      const unsigned long long ordinal = CarriedRank().CountBefore(c);
      if (ordinal >= m_enlarge.leaders.Count() || !m_enlarge.leaders.Get(ordinal)) continue;
    }
    d.recordedSectors[i] = d.firstSector + RemapBlock(c * f) * sd;
  }
}

void NTFSProcessor::WriteRebuiltMetadata() {
  NTFSProcessor& d = *m_destination;
  const unsigned long long sd = d.blockSectors;
  const unsigned long long clusterBytes = sd * sectorSize;
  const unsigned long long b = 8 * clusterBytes;
  const unsigned long long mftBitmap = Common::CeilDiv(m_mftRecordCount, b);
  const unsigned long long log = d.m_logClusters;
  const unsigned long long bitmap = Common::CeilDiv(d.blockCount, b);
  const unsigned long long count = mftBitmap + log + bitmap;
  std::vector<unsigned long long> released;
  for (const BlockPatch& patch : m_blockPatches)
    released.insert(released.end(), patch.clusters.begin() + patch.used, patch.clusters.end());
  std::sort(released.begin(), released.end());

  const PlacementPlan& dp = d.m_plan;
  const unsigned long long windowStart = m_plan.windowStart;
  const unsigned long long l1 = m_windowCursor;
  const unsigned long long l2 = m_placedEnd;
  const unsigned long long batch = std::max(1ull, ntfs_resize_cpp::kBatchBytes / (clusterBytes + 8));
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(std::min(batch, count) * clusterBytes), std::max(sectorSize, 8u));
  std::vector<unsigned long long> blocks(static_cast<std::size_t>(std::min(batch, count)));
  MinimalCloneSizeCalculator minimal(d.blockCount, d.freeBlocks, b);
  const FactoredBitmap<FastBitmap<Bitmap>>& pieces = CarriedPieces();
  std::size_t next = 0;
  for (unsigned long long k0 = 0; k0 < count; k0 += batch) {
    const unsigned long long n = std::min(batch, count - k0);
    std::memset(buffer.Data(), 0xFF, static_cast<std::size_t>(n * clusterBytes));
    for (unsigned long long t = 0; t < n; ++t) {
      const unsigned long long k = k0 + t;
      blocks[static_cast<std::size_t>(t)] = BlockPlacement(m_plan.metadataIndex + k);
      unsigned char* bits = buffer.Data() + t * clusterBytes;
      if (k < mftBitmap) {
        for (unsigned long long i = 0; i < b; ++i) {
          const unsigned long long r = k * b + i;
          if (r >= m_mftBitmap.Count() || !m_mftBitmap.Get(r)) bits[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
        }
      } else if (k >= mftBitmap + log) {
        const unsigned long long first = (k - mftBitmap - log) * b;
        for (unsigned long long i = 0; i < b; ++i) {
          const unsigned long long j = first + i;
          bool free;
          if (m_enlargeFactor > 1)
            free = EnlargedClusterFree(j);
          else if (j >= l1 && j < dp.destWindowEnd)
            free = !pieces.Test(j - dp.destWindowStart + windowStart);
          else
            free = j >= l2 && j < d.blockCount;
          if (free) bits[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
        }
        while (next < released.size() && released[next] < first) ++next;
        for (std::size_t r = next; r < released.size() && released[r] < first + b; ++r) {
          const unsigned long long i = released[r] - first;
          bits[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
        }
        minimal.Update(bits);
      }
    }
    d.WriteBlocks(blocks.data(), n, buffer.Data());
  }
  d.minimalCloneSectors = minimal.Value() * sd;
}

// ---- The copy ------------------------------------------------------------------

void NTFSProcessor::CopyData() {
  NTFSProcessor& d = *m_destination;
  const unsigned long long u = d.blockSectors;
  const unsigned long long pieceBytes = u * sectorSize;
  const unsigned long long capacity = std::max(64ull, ntfs_resize_cpp::kBatchBytes / (pieceBytes + 8));
  AlignedBuffer area;
  area.Allocate(static_cast<std::size_t>(capacity * (pieceBytes + 8)), std::max(sectorSize, 8u));
  unsigned char* data = area.Data();
  auto* list = reinterpret_cast<unsigned long long*>(data + capacity * pieceBytes);
  const FactoredBitmap<FastBitmap<Bitmap>>& pieces = CarriedPieces();
  const unsigned long long end = std::min<unsigned long long>(m_usedClusters.Count(), blockCount) * m_shrinkFactor;

  const bool overlap = d.disk == disk && ntfs_resize_cpp::NTFSOverlap(*this, d);
  if (overlap) {
    auto destinationOf = [&](unsigned long long piece) { return d.firstSector + u * RemapBlock(piece); };
    auto sourceOf = [&](unsigned long long piece) { return firstSector + u * piece; };
    unsigned long long split = end;
    for (unsigned long long p = 0; p < end; ++p) {
      if (!pieces.Test(p)) continue;
      const unsigned long long to = destinationOf(p);
      const unsigned long long from = sourceOf(p);
      if (to == from) continue;
      if (split == end && to < from) split = p;
      if (split == end || p >= split) {
        if (to > from && split != end) ThrowInternal(COMMON_LOCATION, "Internal error: NTFS block remap function is incorrect");
      }
      sectorsToCopy += u;
    }
    d.sectorsToCopy = sectorsToCopy;
    d.progress.Init(d.sectorsToCopy, sectorSize);
    // Pieces that move up go first, highest first; each batch is gathered
    // from the end of the list so that it is in ascending order.
    unsigned long long j = 0;
    for (unsigned long long p = split; p-- > 0;) {
      if (!pieces.Test(p) || destinationOf(p) == sourceOf(p)) continue;
      list[capacity - 1 - j] = p;
      if (++j == capacity) {
        CopyBlocks(list, capacity, data);
        j = 0;
      }
    }
    if (j != 0) CopyBlocks(list + capacity - j, j, data);
    j = 0;
    for (unsigned long long p = split; p < end; ++p) {
      if (!pieces.Test(p) || destinationOf(p) == sourceOf(p)) continue;
      list[j] = p;
      if (++j == capacity) {
        CopyBlocks(list, capacity, data);
        j = 0;
      }
    }
    if (j != 0) CopyBlocks(list, j, data);
    return;
  }

  sectorsToCopy += CarriedRank().Count(0, end / m_shrinkFactor) * blockSectors;
  d.sectorsToCopy = sectorsToCopy;
  d.progress.Init(d.sectorsToCopy, sectorSize);
  BlockCopyQueue queue(list, capacity, data, &d, disk, 1);
  unsigned long long j = 0;
  unsigned long long updated = 0;
  for (unsigned long long p = 0; p < end; ++p) {
    if (!pieces.Test(p)) continue;
    queue.List()[j] = p;
    if (++j == queue.Capacity()) {
      ReadAndUpdateBlocks(queue.List(), j, queue.Buffer(), updated);
      queue.WriteBlocks(j);
      j = 0;
    }
  }
  if (j != 0) {
    ReadAndUpdateBlocks(queue.List(), j, queue.Buffer(), updated);
    queue.WriteBlocks(j);
  }
  queue.Finish();
  d.sectorsWritten += updated * m_recordSectors;
}

void NTFSProcessor::CopyBlocks(unsigned long long* list, unsigned long long count, void* buffer) {
  unsigned long long updated = 0;
  ReadAndUpdateBlocks(list, count, buffer, updated);
  m_destination->sectorsWritten += updated * m_recordSectors;
  m_destination->WriteBlocks(list, count, buffer);
}

void NTFSProcessor::ReadAndUpdateBlocks(unsigned long long* list, unsigned long long count, void* buffer,
                                        unsigned long long& updated) {
  NTFSProcessor& d = *m_destination;
  const unsigned long long f = m_shrinkFactor;
  const unsigned long long k = m_enlargeFactor;
  // Pieces are destination clusters, or source clusters when K of them
  // fill one destination cluster.
  const unsigned long long u = k > 1 ? blockSectors : d.blockSectors;
  if (k > 1) {
    ReadPieces(list, count, buffer);
  } else {
    const unsigned int kept = blockSectors;
    blockSectors = static_cast<unsigned int>(u);
    try {
      ReadBlocks(list, count, buffer);
    } catch (...) {
      blockSectors = kept;
      throw;
    }
    blockSectors = kept;
  }

  auto* bytes = static_cast<unsigned char*>(buffer);
  const unsigned long long pieceBytes = u * sectorSize;
  const unsigned long long recordBytes = RecordBytes();
  auto mftVcn = [&](unsigned long long piece) {
    const unsigned long long vcn = m_mftRunlist.FindLCN(piece / f);
    return vcn == kNone ? kNone : vcn * f + piece % f;
  };
  FileRecord record(*this);
  auto update = [&](unsigned long long r, unsigned char* image) {
    record.Load(r, image);
    if (UpdateFileRecord(record, nullptr)) record.Save(image);
    m_recordsToUpdate.Set(r, false);
    ++updated;
  };
  auto pending = [&](unsigned long long r) { return r < m_recordsToUpdate.Count() && m_recordsToUpdate.Get(r); };
  if (u >= m_recordSectors) {
    const unsigned long long q = u / m_recordSectors;
    for (unsigned long long i = 0; i < count; ++i) {
      const unsigned long long vcn = mftVcn(list[i]);
      if (vcn == kNone) continue;
      for (unsigned long long t = 0; t < q; ++t) {
        const unsigned long long r = vcn * q + t;
        if (r < m_mftRecordCount && pending(r)) update(r, bytes + i * pieceBytes + t * recordBytes);
      }
    }
  } else {
    const unsigned long long p = m_recordSectors / u;
    unsigned long long i = 0;
    while (i + p <= count) {
      const unsigned long long vcn = mftVcn(list[i]);
      if (vcn == kNone || vcn % p != 0 || !pending(vcn / p)) {
        ++i;
        continue;
      }
      unsigned long long j = 1;
      while (j < p && mftVcn(list[i + j]) == vcn + j) ++j;
      if (j < p) {
        const unsigned long long breaking = mftVcn(list[i + j]);
        i += (breaking != kNone && breaking % p == 0) ? j : j + 1;
        continue;
      }
      update(vcn / p, bytes + i * pieceBytes);
      i += p;
    }
  }
  if (k > 1) {
    for (unsigned long long j = 0; j < count / k; ++j) {
      unsigned long long first = kNone;
      for (unsigned long long i = 0; i < k && first == kNone; ++i) first = list[j * k + i];
      list[j] = RemapBlock(first);
    }
    return;
  }
  for (unsigned long long i = 0; i < count; ++i) list[i] = RemapBlock(list[i]);
}

}  // namespace resizer
