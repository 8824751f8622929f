// The used-cluster bitmap of an NTFS volume: the fast reading trusts
// $Bitmap, the full reading checks every MFT record against it, and both
// leave out the clusters a restore rebuilds or must not copy.

#include <algorithm>
#include <cstring>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/bitmap_views.h"
#include "resizer/fs_saved_values.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace ntfs_bitmap_cpp { namespace {

constexpr unsigned long long kMftBatchBytes = 0x40000;

// A kept file-name value: resident, and holding the whole name.
const NTFSFileName& NTFSCheckedFileName(const NTFSAttrHeader& attr) {
  if (attr.nonResident != 0)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "file name attribute", kDamageSingle, kDamageNoOffset,
                                   "non-resident");
  const std::uint32_t length = ResidentLength(attr);
  const auto& name = *reinterpret_cast<const NTFSFileName*>(ResidentValue(attr));
  if (length < kFileNameHeaderSize || kFileNameHeaderSize + 2u * name.nameLength > length)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "file name attribute", kDamageSingle, kDamageNoOffset,
                                   "%u bytes for a name of %u characters", length,
                                   static_cast<unsigned int>(name.nameLength));
  return name;
}

const unsigned char* NTFSFileNameChars(const NTFSFileName& name) {
  return reinterpret_cast<const unsigned char*>(&name) + kFileNameHeaderSize;
}

} }  // namespace ntfs_bitmap_cpp

// ---- Pieces of the reading -------------------------------------------------

unsigned long long NTFSProcessor::MarkDataAsUnused(File& file, bool keep, std::uint32_t type, const char16_t* name,
                                                   std::uint32_t nameLength) {
  const unsigned long long before = m_reqBlocks[0];
  FileRecord* holder = nullptr;
  unsigned long long vcn = 0;
  for (;;) {
    const NTFSAttrHeader* attr = file.FindAttr(holder, type, vcn, name, nameLength);
    if (attr == nullptr) break;
    if (attr->nonResident == 0)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record",
                                     holder != nullptr ? holder->Number() : file.Base().Number(), kDamageNoOffset,
                                     "a resident extent of attribute 0x%X at VCN %llu", static_cast<unsigned int>(type),
                                     vcn);
    CountingRunlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    const unsigned long long start = vcn;
    while (runs.GetRun(lcn, length)) {
      if (length > kNone - vcn)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record",
                                    holder != nullptr ? holder->Number() : file.Base().Number(), kDamageNoOffset,
                                    "a run of %llu clusters at VCN %llu overflows", length, vcn);
      vcn += length;
      if (lcn != kNone && !keep) m_usedClusters.SetRange(lcn, lcn + length, false);
    }
    for (unsigned int i = 0; i < 8; ++i) m_reqBlocks[i] -= std::min(m_reqBlocks[i], runs.ReqBlocks(i));
    if (vcn == start) break;
  }
  return before - m_reqBlocks[0];
}

bool NTFSProcessor::HasUpdatableAttributes(FileRecord& record) {
  const unsigned long long base = record.BaseRecord();
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    const std::uint32_t type = attr->attrType.Get();
    if (attr->nonResident != 0 || type == kAttrIndexRoot) return true;
    if (type == kAttrAttributeList && attr->nameLength == 0) return true;
    if (type == kAttrFileName && (base == kRecordLogFile || base == kRecordBitmap)) return true;
  }
  return false;
}

std::uint32_t NTFSProcessor::GetCompressionUnit(const NTFSAttrHeader& attr) const {
  if (ExtentVcn(attr) != 0) ThrowInternal(COMMON_LOCATION, "Internal error: non-zero vcn in GetCompressionUnit");
  const std::uint32_t form = attr.attrFlags.Get() & kAttrFlagCompressionMask;
  if (form == 0) return 1;
  if (form != 1 || attr.nonResident == 0) return 0;
  const unsigned int exponent = reinterpret_cast<const NTFSNonresAttr&>(attr).compressionUnit;
  if (exponent > 7) return 0;
  const unsigned long long sectors = static_cast<unsigned long long>(blockSectors) << exponent;
  return sectors >= 16 && sectors <= 128 ? 1u << exponent : 0;
}

void NTFSProcessor::UpdateLinkCount(NTFSAttrHeader* attr, File*) {
  if (attr->attrType.Get() != kAttrFileName) ThrowInternal(COMMON_LOCATION, "Internal error: not filename attribute");
  const NTFSFileName& name = ntfs_bitmap_cpp::NTFSCheckedFileName(*attr);
  const unsigned long long parent = Get(name.parent);
  if (parent >= m_mftRecordCount)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "file name attribute", kDamageSingle, kDamageNoOffset,
                                      "its parent %llu is beyond the MFT's %llu records", parent, m_mftRecordCount);
  if ((parent == kRecordRoot || parent >= kFirstUserRecord) && name.nameSpace != kNamespaceDos) ++m_extraLinkCount;
  if (parent == kRecordExtend) {
    if (NameIs(ntfs_bitmap_cpp::NTFSFileNameChars(name), name.nameLength, kNameObjId, 6)) m_objIdRecord = m_linkTarget;
    if (NameIs(ntfs_bitmap_cpp::NTFSFileNameChars(name), name.nameLength, kNameReparse, 8)) m_reparseRecord = m_linkTarget;
  }
}

void NTFSProcessor::UpdateUsefulInformation(NTFSAttrHeader* attr, File*) {
  if (attr->nonResident == 0)
    fileBytes += ResidentLength(*attr);
  else if (ExtentVcn(*attr) == 0)
    fileBytes += reinterpret_cast<const NTFSNonresAttr&>(*attr).dataSize.Get();
}

void NTFSProcessor::CountNames(File& file, unsigned long long number) {
  const unsigned long long before = m_extraLinkCount;
  m_linkTarget = number;
  file.EnumAttrs(kAttrFileName, &NTFSProcessor::UpdateLinkCount);
  const bool directory = (file.Base().Header().recordFlags.Get() & kRecordDirectory) != 0;
  if (!directory && number >= kFirstUserRecord && m_extraLinkCount > before) {
    ++fileCount;
    file.EnumAttrs(kAttrData, &NTFSProcessor::UpdateUsefulInformation);
    // Only the names beyond each file's first count as extra links.
    --m_extraLinkCount;
    return;
  }
  if (directory && (number >= kFirstUserRecord || number == kRecordRoot)) ++directoryCount;
  m_extraLinkCount = before;
}

void NTFSProcessor::CheckIndexAttribute(NTFSAttrHeader* attr, File* file) { CheckIndex(attr, *file); }

// ---- The MFT pass ----------------------------------------------------------

void NTFSProcessor::ClaimClusters(FileRecord& record, unsigned long long number, Bitmap& claimed) {
  if (!HasUpdatableAttributes(record)) {
    m_recordsToUpdate.Set(number, false);
    return;
  }
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    if (attr->nonResident == 0) continue;
    const auto& non = reinterpret_cast<const NTFSNonresAttr&>(*attr);
    if (non.startVcn.Get() == 0 && GetCompressionUnit(*attr) == 0) fsFlags |= kFlagUnsupportedCompression;
    CountingRunlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    unsigned long long total = 0;
    while (runs.GetRun(lcn, length)) {
      if (length > kNone - total)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                    "attribute 0x%X: runs of more than 2^64 clusters",
                                    static_cast<unsigned int>(attr->attrType.Get()));
      total += length;
      if (lcn == kNone) continue;
      // Two records claiming one cluster: the allocation is inconsistent.
      if (SimpleCount(claimed, lcn, lcn + length) != 0)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", number, lcn * blockSectors * sectorSize,
                                    "attribute 0x%X: clusters %llu+%llu already claimed by another record",
                                    static_cast<unsigned int>(attr->attrType.Get()), lcn, length);
      claimed.SetRange(lcn, lcn + length, true);
    }
    if (total != non.lastVcn.Get() - non.startVcn.Get() + 1)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                  "attribute 0x%X: runs of %llu clusters for VCNs %llu to %llu",
                                  static_cast<unsigned int>(attr->attrType.Get()), total,
                                  static_cast<unsigned long long>(non.startVcn.Get()),
                                  static_cast<unsigned long long>(non.lastVcn.Get()));
    for (unsigned int i = 0; i < 8; ++i) m_reqBlocks[i] += runs.ReqBlocks(i);
  }
}

void NTFSProcessor::ScanRecord(FileRecord& record, unsigned long long number, const unsigned char* image,
                               Bitmap& claimed) {
  try {
    record.Load(number, image);
  } catch (const NoFileRecordMagic&) {
    // A slot never used, or one given up: free unless the bitmap says not.
    if (m_mftBitmap.Get(number)) throw;
    ++m_freeRecordCount;
    return;
  }
  if (!record.InUse()) {
    if (m_mftBitmap.Get(number))
      ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                    "marked in use in the MFT bitmap but free");
    ++m_freeRecordCount;
    return;
  }
  if (!m_mftBitmap.Get(number))
    ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                  "in use but marked free in the MFT bitmap");
  auto excluded = [this](unsigned long long r) {
    return m_filterActive && (r >= m_filterBitmap.Count() || !m_filterBitmap.Get(r));
  };
  const unsigned long long base = record.BaseRecord();
  // A system file is its own base: one that claimed to extend another file
  // would be written as part of that file by a resize.
  if (base != number && number <= kRecordExtend)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                   "a system file's record extends record %llu", base);
  if (base == number) {
    if (excluded(number)) {
      m_mftBitmap.Set(number, false);
      return;
    }
    File file(record);
    m_indexSectorsByLog[6] += file.ListSectors();
    CountNames(file, number);
    file.EnumAttrs(kAttrIndexRoot, &NTFSProcessor::CheckIndexAttribute);
    if (m_filterActive) CalculateDeleteFilesFromIndexes(file);
  } else {
    if (excluded(base)) {
      m_mftBitmap.Set(number, false);
      return;
    }
    if (base >= m_mftBitmap.Count() || !m_mftBitmap.Get(base))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                        "its base record %llu is not in use", base);
  }
  // The file view may have reloaded other records; this one stays loaded.
  ClaimClusters(record, number, claimed);
}

void NTFSProcessor::ScanMftRecords(AlignedBuffer& buffer, unsigned long long batch, bool inUseOnly,
                                   const MftVisitor& visit) {
  const unsigned long long spc = blockSectors;
  const unsigned long long recordSectors = m_recordSectors;
  const unsigned long long recordBytes = RecordBytes();
  const unsigned long long perCluster = std::max(1ull, spc / recordSectors);
  const unsigned long long clustersPerRecord = std::max(1ull, recordSectors / spc);
  batch = std::max(1ull, batch);
  unsigned long long n = 0;
  while (n < m_mftRecordCount) {
    if (inUseOnly && !m_mftBitmap.Get(n)) {
      ++n;
      continue;
    }
    const unsigned long long vcn = n * clustersPerRecord / perCluster;
    unsigned long long left = 0;
    const unsigned long long lcn = m_mftRunlist.FindVCN(vcn, left);
    if (lcn == kNone || lcn >= blockCount)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", n, kDamageNoOffset,
                                     "at cluster %llu of the MFT's runs, beyond the volume", lcn);
    const unsigned long long inRun = perCluster > 1 ? left * perCluster - n % perCluster : left / clustersPerRecord;
    const unsigned long long limit = std::min({inRun, batch, m_mftRecordCount - n});
    unsigned long long count = limit;
    if (inUseOnly) {
      count = 0;
      while (count < limit && m_mftBitmap.Get(n + count)) ++count;
    }
    if (count == 0) {
      // The run ends inside this record: it is read piece by piece.
      ReadWriteFileRecord(false, buffer.Data(), n);
      count = 1;
    } else {
      Read(lcn * spc + recordSectors * (n % perCluster), count * recordSectors, buffer.Data());
    }
    const MftTransfer transfer{buffer.Data(), n, n + count};
    for (unsigned long long i = 0; i < count; ++i) visit(n + i, buffer.Data() + i * recordBytes, transfer);
    n += count;
  }
}

void NTFSProcessor::ScanMft(Bitmap& claimed) {
  const unsigned long long batch = std::max(1ull, ntfs_bitmap_cpp::kMftBatchBytes / m_recordSectors / sectorSize);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batch * RecordBytes()), std::max(sectorSize, 8u));
  FileRecord record(*this);
  ScanMftRecords(buffer, batch, false, [&](unsigned long long number, unsigned char* image, const MftTransfer&) {
    ScanRecord(record, number, image, claimed);
  });
}

// ---- ReadControlStructures -------------------------------------------------

void NTFSProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  // Only the records tell which clusters the files left out hold: with a
  // filter the fast reading reads them too.
  const bool fast = (mode & 1) != 0 && !m_filterActive;
  MinimalReadControlStructures();
  std::fill(std::begin(m_reqBlocks), std::end(m_reqBlocks), 0);
  m_backupBootInMiddle = false;
  m_logClusters = 0;
  {
    FileRecord record(*this);
    record.Load(kRecordBitmap);
    File file(record);
    LoadBitmap(m_usedClusters, blockCount, false, file, kAttrData, nullptr, 0, CorruptBlockBitmap::kCode,
               TEXT_RESERR_CorruptBlockBitmap);
  }
  const unsigned long long marked = SimpleCount(m_usedClusters, 0, blockCount);
  freeBlocks = blockCount - marked;
  minimalCloneSectors = CalculateMinimalCloneSize(m_usedClusters) * blockSectors;

  const bool reuse = !fast && saved != nullptr && (saved->Flags & kFlagUnclaimedClusters) == 0 && !m_filterActive;
  const NtfsImageFields stored = saved != nullptr ? LoadFSSpecific<NtfsImageFields>(*saved) : NtfsImageFields{};
  // The check that went before found the backup boot sector on the middle
  // cluster: it is no data, and a restore writes it there again.
  const auto takeMiddle = [&] {
    const unsigned long long middle = blockCount / 2;
    if (!m_usedClusters.Get(middle))
      ThrowInternal(COMMON_LOCATION, "Internal error: backup boot sector is not marked as used");
    m_usedClusters.Set(middle, false);
    m_backupBootInMiddle = true;
  };
  if (fast) {
    // Without a check before it, the fast reading cannot tell that cluster
    // from data: it is kept as data, and the backup boot sector goes to
    // the end.
    if (saved != nullptr && stored.Flag53) takeMiddle();
    std::fill(std::begin(m_reqBlocks), std::end(m_reqBlocks), marked);
  } else {
    LoadMFTBitmap();
    m_recordsToUpdate = m_mftBitmap;
    if (reuse) {
      directoryCount = saved->DirectoriesCount;
      fileCount = saved->FilesCount;
      m_extraLinkCount = saved->HardLinkCount;
      fileBytes = saved->FileBytes;
      badBlocks = saved->BadBlockCount;
      m_freeRecordCount = saved->FreeInodeCount;
      if (stored.Flag53) takeMiddle();
    } else {
      m_skipIndexContent = saved != nullptr;
      std::fill(std::begin(m_deletionWork), std::end(m_deletionWork), 0);
      m_pendingLeaves.clear();
      m_pendingLeaves.reserve(kMaxPendingLeaves);
      directoryCount = 0;
      fileCount = 0;
      fileBytes = 0;
      m_extraLinkCount = 0;
      m_freeRecordCount = 0;
      std::fill(std::begin(m_indexSectorsByLog), std::end(m_indexSectorsByLog), 0);
      m_indexRecordSectors = 4095 / sectorSize + 1;
      Bitmap claimed;
      claimed.Init(blockCount, 0);
      ScanMft(claimed);
      // Every cluster either claimed by a record and marked, or neither.
      const unsigned long long middle = blockCount / 2;
      for (unsigned long long k = 0; k < blockCount;) {
        if ((k & 7) == 0 && blockCount - k >= 8 && m_usedClusters.Bits()[k >> 3] == claimed.Bits()[k >> 3]) {
          k += 8;
          continue;
        }
        const bool used = m_usedClusters.Get(k);
        if (used != claimed.Get(k)) {
          if (!used)
            ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "cluster", k, k * blockSectors * sectorSize,
                                            "held by a file but marked free in the bitmap");
          m_usedClusters.Set(k, false);
          // Those of files a filter leaves out go silently.
          if (!m_filterActive) {
            if (k == middle)
              m_backupBootInMiddle = true;
            else
              fsFlags |= kFlagUnclaimedClusters;
          }
        }
        ++k;
      }
      CheckIndexNodes();
      std::vector<VsnLsn>().swap(m_pendingLeaves);
    }
  }

  // What a restore rebuilds, and the bad clusters, which are never copied.
  // A filtered image is cleaned up where it is restored, which reads the
  // MFT bitmap, the log and $Bitmap where the image put them: their
  // clusters go into the bitmap handed out for imaging, not into the used
  // clusters a resize copies (the target rebuilds them in places of its
  // own).
  FileRecord record(*this);
  m_cleanUpClusters.Init(0, 0);
  if (m_filterActive) m_cleanUpClusters.Init(blockCount, 0);
  const auto remember = [&](File& file, std::uint32_t type) {
    if (m_cleanUpClusters.Count() == 0) return;
    StoredRunlist runs;
    LoadRunlist(runs, file, type, nullptr, 0);
    for (std::uint32_t i = 0; i < runs.Count(); ++i)
      if (runs.Lcn(i) != kNone && runs.Lcn(i) < blockCount)
        m_cleanUpClusters.SetRange(runs.Lcn(i), std::min(blockCount, runs.Lcn(i) + runs.Length(i)), true);
  };
  {
    record.Load(kRecordMFT);
    File file(record);
    remember(file, kAttrBitmap);
    MarkDataAsUnused(file, fast, kAttrBitmap, nullptr, 0);
  }
  {
    record.Load(kRecordLogFile);
    File file(record);
    remember(file, kAttrData);
    m_logClusters = MarkDataAsUnused(file, fast, kAttrData, nullptr, 0);
  }
  {
    record.Load(kRecordBitmap);
    File file(record);
    remember(file, kAttrData);
    MarkDataAsUnused(file, fast, kAttrData, nullptr, 0);
  }
  {
    record.Load(kRecordBadClus);
    File file(record);
    badBlocks = MarkDataAsUnused(file, false, kAttrData, kNameBad, 4);
  }

  if (reuse) {
    std::copy(std::begin(stored.RequiredBlocks), std::end(stored.RequiredBlocks), std::begin(m_reqBlocks));
  }
  if (saved != nullptr && !fast) {
    // The index contents were not examined: their counts are the stored ones.
    std::copy(std::begin(stored.Value108), std::end(stored.Value108), std::begin(m_indexSectorsByLog));
    m_indexSectorsByLog[6] = stored.Value100;
  }
  if (!fast && SimpleCount(m_usedClusters, 0, blockCount) != m_reqBlocks[0])
    ThrowInternal(COMMON_LOCATION, "Internal error: ReqBlocks miscalculated");
  RemovePagefiles();
}

void NTFSProcessor::RemovePagefiles() {
  std::unique_ptr<FileList> pagefiles = EnumeratePagefiles();
  if (!pagefiles) return;
  unsigned long long kept[8];
  std::copy(std::begin(m_reqBlocks), std::end(m_reqBlocks), kept);
  FileRecord record(*this);
  for (unsigned long long i = 0; i < pagefiles->Count(); ++i) {
    const NTFSFileReference& ref = pagefiles->Get(i);
    record.Load(Get(ref));
    record.CheckFileRef(ref);
    const NTFSAttrHeader* data = record.FindAttr(kAttrData, 0);
    if (data == nullptr || data->nonResident == 0 || data->attrFlags.Get() != 0) continue;
    File file(record);
    MarkDataAsUnused(file, false, kAttrData, nullptr, 0);
  }
  // The page files still count for a volume that receives them.
  std::copy(std::begin(kept), std::end(kept), std::begin(m_reqBlocks));
}

// ---- Page files ------------------------------------------------------------

NTFSProcessor::ExcludePagefilesTraverser::ExcludePagefilesTraverser(FileRecord& directory, FileList& list)
    : m_directory(directory), m_list(list) {}

void NTFSProcessor::ExcludePagefilesTraverser::ProcessRecord(unsigned long long, const NTFSIndexRecord* entry) {
  if ((entry->entryFlags.Get() & kIndexEntryLast) != 0) return;
  const std::uint32_t keyLength = entry->keyLength.Get();
  const auto& name =
      *reinterpret_cast<const NTFSFileName*>(reinterpret_cast<const unsigned char*>(entry) + kIndexEntryHeaderSize);
  if (keyLength <= 65 || Get(entry->fileRef) >= m_directory.Owner().MftRecordCount() ||
      kFileNameHeaderSize + 2u * name.nameLength > keyLength)
    ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", m_directory.Number(), kDamageNoOffset,
                              "a directory entry with a key of %u bytes naming record %llu", keyLength,
                              static_cast<unsigned long long>(Get(entry->fileRef)));
  m_directory.CheckFileRef(name.parent);
  unsigned short text[256];
  for (unsigned int i = 0; i < name.nameLength; ++i) text[i] = Common::LoadLE16(ntfs_bitmap_cpp::NTFSFileNameChars(name) + 2 * i);
  text[name.nameLength] = 0;
  if (IsPageFile(text, true)) m_list.Insert(entry->fileRef);
}

std::unique_ptr<NTFSProcessor::FileList> NTFSProcessor::EnumeratePagefiles() {
  auto list = std::make_unique<FileList>();
  if (m_excludePagefiles) {
    FileRecord root(*this);
    root.Load(kRecordRoot);
    File directory(root);
    ExcludePagefilesTraverser traverser(root, *list);
    TraverseIndex(directory, kNameI30, 4, traverser);
  }
  if (m_excludedRecord != 0) {
    NTFSFileReference ref;
    Common::StoreLE64(reinterpret_cast<unsigned char*>(&ref), m_excludedRecord);
    if (ref.sequence.Get() == 0) {
      FileRecord record(*this);
      record.Load(Get(ref));
      if (record.InUse()) ref.sequence.Set(record.Header().sequenceNumber.Get());
    }
    list->Insert(ref);
  }
  if (list->Count() == 0) return nullptr;
  list->Sort();
  return list;
}

// ---- Results and saved information -----------------------------------------

void NTFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (m_usedClusters.Count() == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: NTFS bitmap requested before reading");
  Bitmap previous = bitmap;
  bitmap = m_usedClusters;
  m_usedClusters = previous;
  if (m_cleanUpClusters.Count() == bitmap.Count()) {
    for (unsigned long long k = 0; k < bitmap.Count(); ++k)
      if (m_cleanUpClusters.Get(k)) bitmap.Set(k, true);
  }
}

void NTFSProcessor::GetFSMetaBitmap(Bitmap& bitmap) {
  Bitmap previous = bitmap;
  bitmap = m_metaClusters;
  m_metaClusters = previous;
}

// The image keeps the required-cluster counts by cluster-size factor, the
// index-buffer sectors by size in its six numbered values and the one
// behind them, and whether the backup boot sector lies in the middle; the
// other NTFS values travel in the generic fields that name them.
void NTFSProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  const unsigned long long fs = blockCount * blockSectors;
  const unsigned long long extra = fs < partitionSectors && !m_backupBootInMiddle ? 1 : 0;
  params.FSSize = fs + extra;
  params.StatedFSSize = m_totalSectors != 0 ? m_totalSectors + extra : params.FSSize;
  NtfsImageFields fields{};
  for (unsigned int i = 0; i < 8; ++i)
    if ((static_cast<unsigned long long>(blockSectors) << i) <= 128) fields.RequiredBlocks[i] = m_reqBlocks[i];
  std::copy(m_indexSectorsByLog, m_indexSectorsByLog + 6, fields.Value108);
  fields.Value100 = m_indexSectorsByLog[6];
  fields.Flag53 = m_backupBootInMiddle;
  StoreFSSpecific(params, fields);
  params.InodeSize = RecordBytes();
  params.InodeCount = m_mftRecordCount;
  params.FreeInodeCount = m_freeRecordCount;
  params.HardLinkCount = m_extraLinkCount;
  params.ReservedSectors = static_cast<unsigned int>(std::min<unsigned long long>(
      static_cast<unsigned long long>(m_bootClusters) * blockSectors, 0xFFFFFFFFu));
  params.JournalSize = m_logClusters;
}

// The backup boot sector is no cluster a used-block image holds: behind
// the volume's sectors (the boot sector's count), past its clusters, or on
// the middle cluster the bitmap leaves out. It copies the boot sector, as a
// restore writes it, so a partition read back from the image carries it
// too.
void NTFSProcessor::GetMirroredAreas(const PartitionParameters& stored, std::vector<MirroredArea>& areas) {
  areas.clear();
  unsigned long long clusterSectors = 0;
  if (stored.BlockSize == 0 || stored.BlockCount == 0 ||
      __builtin_mul_overflow(stored.BlockCount, static_cast<unsigned long long>(stored.BlockSize), &clusterSectors))
    return;
  const NtfsImageFields fields = LoadFSSpecific<NtfsImageFields>(stored);
  if (fields.Flag53) {
    const unsigned long long middle = stored.BlockCount / 2 * stored.BlockSize;
    if (middle != 0 && middle < stored.FSSize) areas.push_back({middle, 1, 0});
  } else if (stored.FSSize > clusterSectors) {
    // The stated size counts the backup boot sector in, as the file-system
    // size does.
    const unsigned long long backup = std::max(stored.StatedFSSize, stored.FSSize) - 1;
    if (stored.Size == 0 || backup < stored.Size) areas.push_back({backup, 1, 0});
  }
}

// The stored boot sector says how many clusters of how many sectors the
// volume has; the saved record that places the backup boot sector and
// sizes the restore must say the same.
const char* NTFSProcessor::CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) {
  const unsigned int size = image.GetSectorSize();
  if (size < 512 || size > 4096 || stored.BlockSize == 0) return nullptr;
  AlignedBuffer buffer;
  buffer.Allocate(size, std::max(size, 8u));
  if (image.IoOp(Fdisk::DiskOpRead, 0, buffer.Data(), 1).Failed()) return nullptr;
  const auto& boot = *reinterpret_cast<const NTFSBootSector*>(buffer.Data());
  if (std::memcmp(buffer.Data() + 3, "NTFS    ", 8) != 0) return "the NTFS record (no NTFS boot sector)";
  const unsigned long long total = boot.totalSectors.Get();
  const unsigned long long clusters = total / stored.BlockSize;
  if (clusters != stored.BlockCount) return "the NTFS record's cluster count";
  // The sector after the clusters counts in (as the backup boot sector's)
  // exactly when the partition has it and the backup is not in the middle:
  // the read-back's copy of the boot sector goes where these say.
  const unsigned long long fs = stored.BlockCount * stored.BlockSize;
  const NtfsImageFields fields = LoadFSSpecific<NtfsImageFields>(stored);
  const unsigned long long extra = fs < stored.Size && !fields.Flag53 ? 1 : 0;
  if (stored.FSSize != fs + extra && (stored.Size != 0 || stored.FSSize > fs + 1)) return "the NTFS record's volume size";
  // The stated size is the partition's where the imaging layer recorded
  // that instead (a volume whose backup is on its middle cluster).
  if (stored.StatedFSSize != total + extra && stored.StatedFSSize != stored.FSSize &&
      (stored.Size == 0 || stored.StatedFSSize != stored.Size))
    return "the NTFS record's stated size";
  return nullptr;
}

void NTFSProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  if (sectorSize < 512) ThrowInternal(COMMON_LOCATION, "Internal error: invalid NTFS sector size");
  if (params.StatedFSSize < fsSectors) ThrowInternal(COMMON_LOCATION, "Internal error: invalid NTFS partition information");
  if (blockCount > ~0ull - 255) throw LimitOf32Bit(COMMON_LOCATION);
  // The record size is a power-of-two multiple of the sector size, as the
  // boot sector decoded it.
  if (params.InodeSize % sectorSize != 0 || !ValidBlockSize(params.InodeSize / sectorSize))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid NTFS partition information");
  partitionSectors = params.StatedFSSize;
  const NtfsImageFields fields = LoadFSSpecific<NtfsImageFields>(params);
  std::copy(std::begin(fields.RequiredBlocks), std::end(fields.RequiredBlocks), std::begin(m_reqBlocks));
  std::copy(std::begin(fields.Value108), std::end(fields.Value108), m_indexSectorsByLog);
  m_indexSectorsByLog[6] = fields.Value100;
  m_backupBootInMiddle = fields.Flag53;
  m_recordSectors = params.InodeSize / sectorSize;
  m_mftRecordCount = params.InodeCount;
  m_freeRecordCount = params.FreeInodeCount;
  m_extraLinkCount = params.HardLinkCount;
  m_bootClusters = params.ReservedSectors / blockSectors;
  m_logClusters = params.JournalSize;
}

}  // namespace resizer
