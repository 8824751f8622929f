// The incremental hash of an NTFS volume: one MD5 digest per user file over
// its MFT records, compared with the previous image's to find the files
// whose data clusters need not be read again.

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/md5.h"
#include "resizer/bitmap_views.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_hash_cpp { namespace {

constexpr unsigned long long kHashBatchBytes = 0x40000;
constexpr unsigned int kDigestBytes = 16;

bool NTFSUnnamed(const NTFSAttrHeader& attr, std::uint32_t type) {
  return attr.attrType.Get() == type && attr.nameLength == 0;
}

} }  // namespace ntfs_hash_cpp

bool NTFSProcessor::FSMetaBitmapFilter(const NTFSAttrHeader& attr, unsigned long long record) {
  const std::uint32_t type = attr.attrType.Get();
  if (ntfs_hash_cpp::NTFSUnnamed(attr, kAttrAttributeList)) return true;
  if (record == kRecordQuota && (type == kAttrIndexAllocation || type == kAttrData || type == kAttrBitmap))
    return true;
  if ((record == kRecordMFT || record == kRecordAttrDef || record == kRecordUpCase) && ntfs_hash_cpp::NTFSUnnamed(attr, kAttrData))
    return true;
  return type == kAttrIndexAllocation && NameIs(AttrName(attr), attr.nameLength, kNameI30, 4);
}

bool NTFSProcessor::BlockBitmapFilter(const NTFSAttrHeader& attr, unsigned long long record) {
  if (record == kRecordLogFile && ntfs_hash_cpp::NTFSUnnamed(attr, kAttrData)) return false;
  return !(record == kRecordBadClus && attr.attrType.Get() == kAttrData &&
           NameIs(AttrName(attr), attr.nameLength, kNameBad, 4));
}

void NTFSProcessor::UpdateBitmap(FileRecord& record, Bitmap& bitmap,
                                 bool (*filter)(const NTFSAttrHeader&, unsigned long long)) {
  const unsigned long long base = record.BaseRecord();
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    if (attr->nonResident == 0 || !filter(*attr, base)) continue;
    const auto& non = reinterpret_cast<const NTFSNonresAttr&>(*attr);
    Runlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    unsigned long long total = 0;
    while (runs.GetRun(lcn, length)) {
      if (length > kNone - total)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                    "attribute 0x%X: runs of more than 2^64 clusters",
                                    static_cast<unsigned int>(attr->attrType.Get()));
      total += length;
      if (lcn == kNone) continue;
      if (SimpleCount(bitmap, lcn, lcn + length) != 0)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", record.Number(), lcn * blockSectors * sectorSize,
                                    "attribute 0x%X: clusters %llu+%llu already claimed",
                                    static_cast<unsigned int>(attr->attrType.Get()), lcn, length);
      bitmap.SetRange(lcn, std::min(lcn + length, bitmap.Count()), true);
    }
    if (total != non.lastVcn.Get() - non.startVcn.Get() + 1)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                     "attribute 0x%X: runs of %llu clusters for VCNs %llu to %llu",
                                     static_cast<unsigned int>(attr->attrType.Get()), total,
                                     static_cast<unsigned long long>(non.startVcn.Get()),
                                     static_cast<unsigned long long>(non.lastVcn.Get()));
  }
}

void NTFSProcessor::UpdateHash(CalculateHashInfo& info, FileRecord& record) {
  // The stored form with what changes without a change of the file zeroed:
  // the update sequence and the access times.
  std::vector<unsigned char> image(record.Data(), record.Data() + record.Size());
  const NTFSFileRecord& header = record.Header();
  const std::uint32_t usaOffset = header.header.usaOffset.Get();
  const std::uint32_t usaBytes = 2u * header.header.usaCount.Get();
  if (usaOffset + usaBytes <= image.size()) std::memset(image.data() + usaOffset, 0, usaBytes);
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    const std::uint32_t type = attr->attrType.Get();
    const auto offset = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(attr) - record.Data());
    if (type == kAttrData && attr->nonResident != 0) {
      Runlist runs(*this, *attr);
      unsigned long long vcn = info.runs.EndVcn();
      unsigned long long lcn = 0;
      unsigned long long length = 0;
      while (runs.GetRun(lcn, length)) {
        if (lcn == kNone) continue;
        if (length > kNone - vcn)
          ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                      "a run of %llu clusters at VCN %llu overflows", length, vcn);
        info.runs.Add(vcn, lcn, length);
        vcn += length;
      }
      continue;
    }
    if (attr->nonResident != 0) continue;
    const std::size_t value = offset + reinterpret_cast<const NTFSResidentAttr*>(attr)->valueOffset.Get();
    const std::uint32_t length = ResidentLength(*attr);
    if (ntfs_hash_cpp::NTFSUnnamed(*attr, kAttrStandardInformation) && length >= 48)
      std::memset(image.data() + value + 24, 0, 8);
    else if (type == kAttrFileName && length > 65)
      std::memset(image.data() + value + 32, 0, 8);
  }
  info.md5.Update(image.data(), header.bytesInUse.Get());
}

void NTFSProcessor::LoadRecord(FileRecord& record, const NTFSFileReference& ref, CalculateHashInfo& info) {
  const unsigned long long number = Get(ref);
  if (number >= info.preloadFirst && number < info.preloadEnd)
    record.Load(number, info.preload + (number - info.preloadFirst) * RecordBytes());
  else
    record.Load(number);
  record.CheckFileRef(ref);
  const NTFSFileReference& base = record.Header().baseRecord;
  if (Get(base) != info.base || base.sequence.Get() != info.baseSequence)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                      "its base reference is not base record %llu", info.base);
}

void NTFSProcessor::CalculateHashValue(CalculateHashInfo& info, FileRecord& base) {
  bool list = false;
  bool nonResidentData = false;
  bool residentData = false;
  for (NTFSAttrHeader* attr = base.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    if (ntfs_hash_cpp::NTFSUnnamed(*attr, kAttrAttributeList)) list = true;
    if (attr->attrType.Get() == kAttrData && attr->nonResident != 0) nonResidentData = true;
    if (ntfs_hash_cpp::NTFSUnnamed(*attr, kAttrData) && attr->nonResident == 0) residentData = true;
  }
  if (!(list && !residentData) && !nonResidentData) return;
  UpdateHash(info, base);
  if (!list) return;

  File file(base);
  std::map<unsigned long long, std::uint16_t> met{{info.base, info.baseSequence}};
  for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
    const unsigned long long r = Get(entry->reference);
    const std::uint16_t sequence = entry->reference.sequence.Get();
    auto it = met.find(r);
    if (it != met.end()) {
      if (it->second != sequence)
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", info.base, kDamageNoOffset,
                                          "its attribute list names record %llu with two sequence numbers", r);
      continue;
    }
    if (r >= m_mftBitmap.Count() || !m_mftBitmap.Get(r))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", info.base, kDamageNoOffset,
                                        "its attribute list names record %llu, not in use", r);
    // The main pass must not take the extension up again on its own.
    if (!m_filterActive) m_mftBitmap.Set(r, false);
    met.emplace(r, sequence);
  }
  std::vector<unsigned long long> hashed;
  for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
    const std::uint32_t type = entry->type.Get();
    const bool counts = (type == kAttrStandardInformation && entry->nameLength == 0) || type == kAttrFileName ||
                        type == kAttrData;
    const unsigned long long r = Get(entry->reference);
    if (counts && r != info.base) hashed.push_back(r);
  }
  std::sort(hashed.begin(), hashed.end());
  hashed.erase(std::unique(hashed.begin(), hashed.end()), hashed.end());
  FileRecord extension(*this);
  for (unsigned long long r : hashed) {
    NTFSFileReference ref;
    Common::StoreLE64(reinterpret_cast<unsigned char*>(&ref), r);
    ref.sequence.Set(met[r]);
    LoadRecord(extension, ref, info);
    UpdateHash(info, extension);
  }
}

void NTFSProcessor::GetIncrementalHash(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) {
  unsigned int openCount = 0;
  std::unique_ptr<unsigned long long[]> openList(GetOpenFiles(openCount));
  std::vector<unsigned long long> open(openList.get(), openList.get() + openCount);
  std::sort(open.begin(), open.end());
  if (!m_filterActive) MinimalReadControlStructures();
  LoadMFTBitmap();
  // The previous image's digests, one per set bit, must all be there.
  const FastBitmap<Bitmap> previous(hashed);
  // The digests reach the file system without their image's index: nothing more to name.
  if (previous.Total() > digests.Size() / ntfs_hash_cpp::kDigestBytes)
    ThrowDamage<CorruptImage>(COMMON_LOCATION, "previous image's digests", kDamageSingle, kDamageNoOffset,
                              "%llu records hashed, %llu digests stored",
                              static_cast<unsigned long long>(previous.Total()),
                              static_cast<unsigned long long>(digests.Size() / ntfs_hash_cpp::kDigestBytes));
  if (m_filterActive) {
    for (unsigned long long r = kFirstUserRecord; r < m_mftRecordCount && r < m_filterBitmap.Count(); ++r)
      if (m_filterBitmap.Get(r) && !m_mftBitmap.Get(r))
        ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                      "kept by the file filter but free in the MFT bitmap");
    m_usedClusters.Init(blockCount, 0);
  }
  auto kept = [this](unsigned long long r) { return r < m_filterBitmap.Count() && m_filterBitmap.Get(r); };
  Bitmap newHashed;
  newHashed.Init(m_mftRecordCount, 0);
  m_metaClusters.Init(blockCount, 0);
  m_metaClusters.Set(0, true);
  Bitmap newUnchanged;
  newUnchanged.Init(blockCount, 0);
  std::unique_ptr<FileList> skip = m_filterActive ? nullptr : EnumeratePagefiles();
  std::vector<unsigned char> newDigests;

  const unsigned long long batch = std::max(1ull, ntfs_hash_cpp::kHashBatchBytes / m_recordSectors / sectorSize);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batch * RecordBytes()), std::max(sectorSize, 8u));
  FileRecord record(*this);
  // Consecutive set records within one run of the MFT, in one transfer.
  ScanMftRecords(buffer, batch, true, [&](unsigned long long r, unsigned char* image, const MftTransfer& transfer) {
    // A base record met earlier in the batch may have taken this one.
    if (!m_mftBitmap.Get(r)) return;
    record.Load(r, image);
    if (!record.InUse())
      ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                    "marked in use in the MFT bitmap but free");
    const unsigned long long base = record.BaseRecord();
    if (base != r) {
      if (base >= m_mftBitmap.Count() || !m_mftBitmap.Get(base))
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                          "its base record %llu is not in use", base);
      if (m_filterActive) {
        if (r >= kFirstUserRecord && kept(r))
          ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                            "an extension of base record %llu kept by the file filter", base);
        if (kept(base)) UpdateBitmap(record, m_usedClusters, &NTFSProcessor::BlockBitmapFilter);
        if (kept(base)) UpdateBitmap(record, m_metaClusters, &NTFSProcessor::FSMetaBitmapFilter);
      } else {
        UpdateBitmap(record, m_metaClusters, &NTFSProcessor::FSMetaBitmapFilter);
      }
      return;
    }
    if (m_filterActive) {
      if (!kept(r)) return;
      UpdateBitmap(record, m_usedClusters, &NTFSProcessor::BlockBitmapFilter);
    }
    UpdateBitmap(record, m_metaClusters, &NTFSProcessor::FSMetaBitmapFilter);
    if (r < kFirstUserRecord || (record.Header().recordFlags.Get() & kRecordDirectory) != 0) return;
    NTFSFileReference ref;
    Common::StoreLE64(reinterpret_cast<unsigned char*>(&ref), r);
    ref.sequence.Set(record.Header().sequenceNumber.Get());
    if (skip && skip->Find(ref)) return;
    const unsigned long long id = Common::LoadLE64(reinterpret_cast<const unsigned char*>(&ref));
    if (std::binary_search(open.begin(), open.end(), id)) return;
    CalculateHashInfo info;
    info.base = r;
    info.baseSequence = record.Header().sequenceNumber.Get();
    info.preload = transfer.buffer;
    info.preloadFirst = transfer.first;
    info.preloadEnd = transfer.end;
    CalculateHashValue(info, record);
    if (info.runs.Count() == 0) return;
    unsigned char digest[ntfs_hash_cpp::kDigestBytes];
    info.md5.Final(digest);
    newDigests.insert(newDigests.end(), digest, digest + ntfs_hash_cpp::kDigestBytes);
    newHashed.Set(r, true);
    if (r < hashed.Count() && hashed.Get(r) &&
        std::memcmp(digests.Data() + previous.CountBefore(r) * ntfs_hash_cpp::kDigestBytes, digest, ntfs_hash_cpp::kDigestBytes) == 0) {
      for (std::uint32_t k = 0; k < info.runs.Count(); ++k)
        newUnchanged.SetRange(info.runs.Lcn(k), info.runs.Lcn(k) + info.runs.Length(k), true);
    }
  });

  AlignedBuffer out;
  if (!newDigests.empty()) {
    out.Allocate(newDigests.size(), 16);
    std::memcpy(out.Data(), newDigests.data(), newDigests.size());
  }
  hashed = newHashed;
  digests = std::move(out);
  unchanged = newUnchanged;
}

}  // namespace resizer
