// The check of a live NTFS volume through a snapshot: the MFT, the MFT
// bitmap and $Bitmap are read piece by piece in the order the snapshot
// releases them, and cross-checked as they arrive.

#include <algorithm>
#include <cstring>

#include "resizer/bitmap_views.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_snapshot_cpp { namespace {

constexpr unsigned long long kSnapshotBatchBytes = 0x40000;

// Record states while the pieces arrive.
constexpr unsigned long long kStateFree = 0;
constexpr unsigned long long kStateUncounted = 1;
constexpr unsigned long long kStateCounted = 2;
constexpr unsigned long long kStateInUse = 3;

} }  // namespace ntfs_snapshot_cpp

void NTFSProcessor::LoadBitmapRunlist(StoredRunlist& out, File& file, std::uint32_t type, unsigned long long bits,
                                      unsigned int code, const unsigned short* text) {
  if (bits == 0) ThrowInternal(COMMON_LOCATION, "Internal error: zero count in LoadBitmapRunlist");
  const unsigned long long size = LoadRunlist(out, file, type, nullptr, 0);
  const unsigned long long clusterBits = static_cast<unsigned long long>(blockSectors) * sectorSize * 8;
  if (size < (bits + 7) / 8 || out.EndVcn() < (bits - 1) / clusterBits + 1) throw Common::Error(COMMON_LOCATION, code, text);
  out.Sort();
}

void NTFSProcessor::SnapshotMftBitmap(unsigned long long first, unsigned long long count, const unsigned char* bits) {
  const unsigned long long perCluster = static_cast<unsigned long long>(blockSectors) * sectorSize * 8;
  const unsigned long long records = m_mftRecordCount;
  for (unsigned long long i = 0; i < count * perCluster; ++i) {
    const unsigned long long n = first * perCluster + i;
    if (n >= records) break;
    const bool set = ((bits[i >> 3] >> (i & 7)) & 1) != 0;
    if (m_processedUnits.Get(n)) {
      if ((m_recordStates.Get(n) != ntfs_snapshot_cpp::kStateFree) != set)
        ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                      "%s in the MFT bitmap, %s in the snapshot", set ? "in use" : "free",
                                      set ? "free" : "in use");
    } else {
      m_recordStates.Set(n, set ? ntfs_snapshot_cpp::kStateInUse : ntfs_snapshot_cpp::kStateFree);
    }
  }
}

void NTFSProcessor::SnapshotClusterBitmap(unsigned long long first, unsigned long long count,
                                          const unsigned char* bits) {
  const unsigned long long perCluster = static_cast<unsigned long long>(blockSectors) * sectorSize * 8;
  for (unsigned long long i = 0; i < count * perCluster; ++i) {
    const unsigned long long k = first * perCluster + i;
    if (k >= blockCount) break;
    if (((bits[i >> 3] >> (i & 7)) & 1) != 0) continue;
    // A free cluster that a file claims, whichever came first.
    if (m_usedClusters.Get(k))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "cluster", k, k * blockSectors * sectorSize,
                                      "held by a file but marked free in the bitmap");
    m_usedClusters.Set(k, true);
    ++freeBlocks;
  }
}

void NTFSProcessor::SnapshotClaim(const NTFSAttrHeader& attr, unsigned long long target) {
  const auto& non = reinterpret_cast<const NTFSNonresAttr&>(attr);
  if (non.startVcn.Get() == 0 && GetCompressionUnit(attr) == 0) fsFlags |= kFlagUnsupportedCompression;
  CountingRunlist runs(*this, attr);
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  unsigned long long total = 0;
  while (runs.GetRun(lcn, length)) {
    if (length > kNone - total)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", target, kDamageNoOffset,
                                  "attribute 0x%X: runs of more than 2^64 clusters",
                                  static_cast<unsigned int>(attr.attrType.Get()));
    total += length;
    if (lcn == kNone) continue;
    if (SimpleCount(m_usedClusters, lcn, lcn + length) != 0) {
      // Marked free by $Bitmap, or claimed by another record.
      if (SimpleCount(m_snapshotClaims, lcn, lcn + length) == 0)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "MFT record", target, lcn * blockSectors * sectorSize,
                                        "attribute 0x%X: clusters %llu+%llu marked free in the bitmap",
                                        static_cast<unsigned int>(attr.attrType.Get()), lcn, length);
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", target, lcn * blockSectors * sectorSize,
                                  "attribute 0x%X: clusters %llu+%llu already claimed by another record",
                                  static_cast<unsigned int>(attr.attrType.Get()), lcn, length);
    }
    m_usedClusters.SetRange(lcn, lcn + length, true);
    m_snapshotClaims.SetRange(lcn, lcn + length, true);
  }
  if (total != non.lastVcn.Get() - non.startVcn.Get() + 1)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", target, kDamageNoOffset,
                                   "attribute 0x%X: runs of %llu clusters for VCNs %llu to %llu",
                                   static_cast<unsigned int>(attr.attrType.Get()), total,
                                   static_cast<unsigned long long>(non.startVcn.Get()),
                                   static_cast<unsigned long long>(non.lastVcn.Get()));
  const std::uint32_t type = attr.attrType.Get();
  const bool unnamed = attr.nameLength == 0;
  if (target == kRecordLogFile && type == kAttrData && unnamed) {
    m_logClusters += runs.ReqBlocks(0);
  } else if ((target == kRecordBitmap && type == kAttrData && unnamed) ||
             (target == kRecordMFT && type == kAttrBitmap && unnamed)) {
    // Rebuilt by a restore: counted nowhere.
  } else if (target == kRecordBadClus && type == kAttrData && NameIs(AttrName(attr), attr.nameLength, kNameBad, 4)) {
    badBlocks += runs.ReqBlocks(0);
  } else {
    for (unsigned int i = 0; i < 8; ++i) m_reqBlocks[i] += runs.ReqBlocks(i);
  }
}

void NTFSProcessor::ProcessFileRecordSnapshot(const NTFSFileReference& ref, bool asBase, const unsigned char* preloaded,
                                              unsigned long long count) {
  const unsigned long long first = Get(ref);
  const unsigned long long records = m_mftRecordCount;
  if (first >= records || count > records - first || m_processedUnits.Get(first)) {
    if (asBase)
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", first, kDamageNoOffset,
                                        "a base record beyond the MFT or met twice");
    if (first >= records || count > records - first)
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid record number for snapshot check");
    ThrowInternal(COMMON_LOCATION, "Internal error: file record already processed");
  }
  const unsigned long long perCluster = static_cast<unsigned long long>(blockSectors) * sectorSize * 8;
  const unsigned long long recordBytes = RecordBytes();
  FileRecord record(*this);
  for (unsigned long long n = first; n < first + count; ++n) {
    // A base record may have been taken earlier, for one of its extensions.
    if (m_processedUnits.Get(n)) continue;
    m_processedUnits.Set(n, true);
    try {
      record.Load(n, preloaded != nullptr ? preloaded + (n - first) * recordBytes : nullptr);
    } catch (const NoFileRecordMagic&) {
      if (asBase || m_recordStates.Get(n) != ntfs_snapshot_cpp::kStateFree) throw;
      ++m_freeRecordCount;
      continue;
    }
    if (asBase) {
      if (n != first) ThrowInternal(COMMON_LOCATION, "Internal error: inconsistent check parameters");
      record.CheckFileRef(ref);
      if (record.BaseRecord() != n)
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                          "a base reference to an extension of record %llu", record.BaseRecord());
    } else if (!record.InUse()) {
      if (m_recordStates.Get(n) != ntfs_snapshot_cpp::kStateFree)
        ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                      "free but marked in use in the MFT bitmap");
      ++m_freeRecordCount;
      continue;
    }
    if (m_processedUnits.Get(records + n / perCluster)) {
      if (m_recordStates.Get(n) == ntfs_snapshot_cpp::kStateFree)
        ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                      "in use but marked free in the MFT bitmap");
    } else {
      m_recordStates.Set(n, ntfs_snapshot_cpp::kStateInUse);
    }
    unsigned long long target = n;
    const unsigned long long base = record.BaseRecord();
    if (base != n) {
      if (base >= records)
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                          "its base record %llu is beyond the MFT", base);
      if (!m_processedUnits.Get(base)) {
        const bool inRange = preloaded != nullptr && base >= first && base < first + count;
        ProcessFileRecordSnapshot(record.Header().baseRecord, true,
                                  inRange ? preloaded + (base - first) * recordBytes : nullptr, 1);
      }
      target = base;
    } else if ((record.Header().recordFlags.Get() & kRecordDirectory) != 0) {
      if (n >= kFirstUserRecord || n == kRecordRoot) ++directoryCount;
    } else if (n >= kFirstUserRecord) {
      m_recordStates.Set(n, ntfs_snapshot_cpp::kStateUncounted);
    }
    const unsigned long long extraBefore = m_extraLinkCount;
    m_linkTarget = target;
    for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
      const std::uint32_t type = attr->attrType.Get();
      if (type == kAttrIndexRoot) CheckIndexRoot(attr);
      if (type == kAttrFileName) UpdateLinkCount(attr, nullptr);
      if (type == kAttrData && m_recordStates.Get(target) != ntfs_snapshot_cpp::kStateInUse) UpdateUsefulInformation(attr, nullptr);
      if (attr->nonResident != 0) SnapshotClaim(*attr, target);
    }
    const unsigned long long state = m_recordStates.Get(target);
    if (state == ntfs_snapshot_cpp::kStateInUse) {
      m_extraLinkCount = extraBefore;
    } else if (state == ntfs_snapshot_cpp::kStateUncounted && m_extraLinkCount > extraBefore) {
      m_recordStates.Set(target, ntfs_snapshot_cpp::kStateCounted);
      ++fileCount;
      --m_extraLinkCount;
    }
  }
}

void NTFSProcessor::ReadControlStructuresSnapshot() {
  MinimalReadControlStructures();
  std::fill(std::begin(m_reqBlocks), std::end(m_reqBlocks), 0);
  m_logClusters = 0;
  badBlocks = 0;
  freeBlocks = 0;
  fileCount = 0;
  fileBytes = 0;
  m_extraLinkCount = 0;
  m_freeRecordCount = 0;
  m_backupBootInMiddle = false;
  const unsigned long long records = m_mftRecordCount;
  const unsigned long long spc = blockSectors;
  const unsigned long long recordSectors = m_recordSectors;
  const unsigned long long units = std::max(1ull, spc / recordSectors);
  const unsigned long long clustersPerRecord = std::max(1ull, recordSectors / spc);
  const unsigned long long clusterBytes = spc * sectorSize;
  const unsigned long long perCluster = clusterBytes * 8;

  // The areas the snapshot must keep until they are read.
  StoredRunlist mftBitmapRuns;
  StoredRunlist clusterBitmapRuns;
  {
    m_processedUnits.Init(units * blockCount, 0);
    m_mftRunlist.CopyToBitmap(m_processedUnits, static_cast<std::uint32_t>(units));
    FileRecord record(*this);
    record.Load(kRecordMFT);
    {
      File file(record);
      LoadBitmapRunlist(mftBitmapRuns, file, kAttrBitmap, records, CorruptMFTBitmap::kCode,
                        TEXT_RESERR_CorruptMFTBitmap);
    }
    mftBitmapRuns.CopyToBitmap(m_processedUnits, static_cast<std::uint32_t>(units));
    record.Load(kRecordBitmap);
    {
      File file(record);
      LoadBitmapRunlist(clusterBitmapRuns, file, kAttrData, blockCount, CorruptBlockBitmap::kCode,
                        TEXT_RESERR_CorruptBlockBitmap);
    }
    clusterBitmapRuns.CopyToBitmap(m_processedUnits, static_cast<std::uint32_t>(units));
    SetSnapshotBitmap(true, 0, static_cast<unsigned int>(spc / units), m_processedUnits);
  }
  const unsigned long long mftBitmapClusters = (records + perCluster - 1) / perCluster;
  const unsigned long long clusterBitmapClusters = (blockCount + perCluster - 1) / perCluster;
  const unsigned long long total = records + mftBitmapClusters + clusterBitmapClusters;
  m_processedUnits.Init(total, 0);
  m_mftRunlist.Sort();
  m_usedClusters.Init(blockCount, 0);
  m_snapshotClaims.Init(blockCount, 0);
  m_recordStates.Init(records, ntfs_snapshot_cpp::kStateInUse);
  directoryCount = 0;
  const unsigned long long batchClusters = std::max(1ull, ntfs_snapshot_cpp::kSnapshotBatchBytes / spc / sectorSize);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(std::max(batchClusters * clusterBytes, clustersPerRecord * clusterBytes)),
                  std::max(sectorSize, 8u));

  auto reference = [](unsigned long long n) {
    NTFSFileReference ref;
    Common::StoreLE64(reinterpret_cast<unsigned char*>(&ref), n);
    return ref;
  };
  // A bitmap's clusters [l, l + count) of one run, read and checked.
  auto bitmapClusters = [&](bool mftBitmap, unsigned long long l, unsigned long long count, unsigned long long lcn) {
    const unsigned long long unit = (mftBitmap ? records : records + mftBitmapClusters) + l;
    m_processedUnits.SetRange(unit, unit + count, true);
    Read(lcn * spc, count * spc, buffer.Data());
    if (mftBitmap)
      SnapshotMftBitmap(l, count, buffer.Data());
    else
      SnapshotClusterBitmap(l, count, buffer.Data());
  };

  // The snapshot names each preserved sector once; more answers than it
  // holds sectors mean it repeats itself, and the sweep takes over.
  unsigned long long answers = (units * blockCount) * (spc / units);
  unsigned long long sweep = 0;
  for (;;) {
    const unsigned long long s = answers != 0 ? GetNextSnapshotSector() : kNone;
    if (s != kNone) {
      --answers;
      const unsigned long long cluster = s / spc;
      unsigned long long vcn = m_mftRunlist.FindLCN(cluster);
      if (vcn != kNone) {
        const unsigned long long n =
            units > 1 ? vcn * units + (s / recordSectors) % units : vcn / clustersPerRecord;
        if (n < records && !m_processedUnits.Get(n)) ProcessFileRecordSnapshot(reference(n), false, nullptr, 1);
        continue;
      }
      if ((vcn = mftBitmapRuns.FindLCN(cluster)) != kNone) {
        if (vcn >= mftBitmapClusters) continue;
        if (m_processedUnits.Get(records + vcn))
          ThrowInternal(COMMON_LOCATION, "Internal error: MFT bitmap block already processed");
        bitmapClusters(true, vcn, 1, cluster);
        continue;
      }
      if ((vcn = clusterBitmapRuns.FindLCN(cluster)) != kNone) {
        if (vcn >= clusterBitmapClusters) continue;
        if (m_processedUnits.Get(records + mftBitmapClusters + vcn))
          ThrowInternal(COMMON_LOCATION, "Internal error: block bitmap block already processed");
        bitmapClusters(false, vcn, 1, cluster);
      }
      continue;
    }
    answers = 0;
    const unsigned long long v = m_processedUnits.FindZero(sweep, 0, total);
    if (v == kNone || v >= total) break;
    if (v < records) {
      const unsigned long long vcn = v * clustersPerRecord / units;
      unsigned long long left = 0;
      const unsigned long long lcn = m_mftRunlist.FindVCN(vcn, left);
      if (lcn == kNone || lcn >= blockCount)
        ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", v, kDamageNoOffset,
                                       "at cluster %llu of the MFT's runs, beyond the volume", lcn);
      const unsigned long long inRun = units > 1 ? left * units - v % units : left / clustersPerRecord;
      const unsigned long long most =
          units > 1 ? units * batchClusters : std::max(1ull, batchClusters / clustersPerRecord);
      const unsigned long long limit = std::min({inRun, most, records - v});
      unsigned long long count = 1;
      while (count < limit && !m_processedUnits.Get(v + count)) ++count;
      if (limit <= 1) {
        ProcessFileRecordSnapshot(reference(v), false, nullptr, 1);
      } else {
        Read(lcn * spc + recordSectors * (v % units), count * recordSectors, buffer.Data());
        ProcessFileRecordSnapshot(reference(v), false, buffer.Data(), count);
      }
      sweep = v + count;
      continue;
    }
    const bool mftBitmap = v < records + mftBitmapClusters;
    const unsigned long long l = v - (mftBitmap ? records : records + mftBitmapClusters);
    const unsigned long long end = mftBitmap ? mftBitmapClusters : clusterBitmapClusters;
    const StoredRunlist& runs = mftBitmap ? mftBitmapRuns : clusterBitmapRuns;
    unsigned long long left = 0;
    const unsigned long long lcn = runs.FindVCN(l, left);
    if (lcn == kNone || lcn >= blockCount)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, mftBitmap ? "MFT bitmap" : "cluster bitmap", kDamageSingle,
                                  kDamageNoOffset, "VCN %llu at cluster %llu, beyond the volume", l, lcn);
    const unsigned long long limit = std::min({left, batchClusters, end - l});
    unsigned long long count = 1;
    while (count < limit && !m_processedUnits.Get(v + count)) ++count;
    bitmapClusters(mftBitmap, l, count, lcn);
    sweep = v + count;
  }

  // Every cluster is claimed or free; the middle one may hold the backup
  // boot sector.
  const unsigned long long middle = blockCount / 2;
  if (!m_usedClusters.Get(middle)) {
    m_backupBootInMiddle = true;
    m_usedClusters.Set(middle, true);
  }
  if (SimpleCount(m_usedClusters, 0, blockCount) != blockCount) fsFlags |= kFlagUnclaimedClusters;
  m_snapshotClaims = Bitmap();
}

}  // namespace resizer
