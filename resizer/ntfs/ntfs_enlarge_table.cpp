// The source block table of a resize to a larger cluster: for every cluster
// of the new volume (a block), the K source clusters that fill it, in the
// VCN order of their attribute. A slot holds 0 (the attribute ended before
// it), 1 (a VCN without a source cluster: sparse, or a gap before a run) or
// 2 + the ordinal of a used source cluster. One pass over the records
// builds it; every used cluster must land in exactly one slot.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/int_math.h"
#include "common/pipeline/dynamic_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

unsigned long long NTFSProcessor::BlockBitmapFind(unsigned long long ordinal) const {
  const FastBitmap<Bitmap>& rank = CarriedRank();
  const unsigned long long end = std::min<unsigned long long>(m_usedClusters.Count(), blockCount);
  if (m_findOrdinal == kNone || ordinal < m_findOrdinal) {
    m_findCluster = rank.Find(0, ordinal, end);
  } else if (ordinal != m_findOrdinal && m_findCluster != kNone) {
    // Forward from the last answer: the asks of the copy mostly climb.
    m_findCluster = rank.Find(m_findCluster + 1, ordinal - m_findOrdinal - 1, end);
  }
  m_findOrdinal = ordinal;
  return m_findCluster;
}

bool NTFSProcessor::IsRebuiltAttribute(const NTFSAttrHeader& attr, unsigned long long base) const {
  const std::uint32_t type = attr.attrType.Get();
  const bool unnamed = attr.nameLength == 0;
  if (base == kRecordMFT) return type == kAttrBitmap && unnamed;
  if (base == kRecordLogFile || base == kRecordBitmap) return type == kAttrData && unnamed;
  if (base == kRecordBadClus) return type == kAttrData && NameIs(AttrName(attr), attr.nameLength, kNameBad, 4);
  return false;
}

void NTFSProcessor::PrepareSrcBlockTable(Bitmap& seen) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long end = std::min<unsigned long long>(m_usedClusters.Count(), blockCount);
  const unsigned long long used = CarriedRank().Count(0, end);
  const unsigned long long estimate = m_destination->m_reqBlocks[0];
  m_srcBlockTable.Init(k * estimate, used + 1);
  seen.Init(used, 0);
  m_decompressMap.Clear();
  std::memset(m_unitCodes, 0, sizeof m_unitCodes);
  m_unitCodeTop = 0;
  m_comprPatches.reset();
  m_comprPatchCount = 0;
  m_comprRuns.clear();
  m_boundaryLeaders.clear();
  m_boundaryGroup = kNone;
  m_keepsCompression = false;
  m_findOrdinal = m_findCluster = kNone;
  m_dataBlocks = 0;
}

void NTFSProcessor::FillTableFromAttr(unsigned long long& position, Bitmap& seen, unsigned long long& vcn,
                                      bool& pendingSparse, NTFSAttrHeader* extent, unsigned int unit) {
  if (extent->nonResident == 0) ThrowInternal(COMMON_LOCATION, "Internal error: non-resident attribute expected #1");
  if (ExtentVcn(*extent) != vcn) ThrowInternal(COMMON_LOCATION, "Internal error: invalid vcn when filling table");
  const unsigned long long k = m_enlargeFactor;
  const FastBitmap<Bitmap>& rank = CarriedRank();
  auto pad = [&](unsigned long long value, auto until) {
    while (!until()) m_srcBlockTable.Set(position++, value);
  };
  Runlist runs(*this, *extent);
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (runs.GetRun(lcn, length)) {
    const unsigned long long v = vcn;
    if (lcn == kNone) {
      if (v / k != (v + length) / k) {
        pad(1, [&] { return position % k == 0; });
      } else if (unit < k && v / unit != (v + length) / unit) {
        pad(1, [&] { return position % unit == 0; });
      }
      pendingSparse = (v + length) % unit != 0;
    } else {
      // Real data may not follow a sparse run that ended inside a unit.
      if (pendingSparse) throw FullCopyingRequired(COMMON_LOCATION);
      if (rank.Count(lcn, lcn + length) != length)
        ThrowInternal(COMMON_LOCATION, "Internal error: runlist and bitmap not match");
      pad(1, [&] { return position % k == v % k; });
      const unsigned long long o = rank.CountBefore(lcn);
      if (SimpleCount(seen, o, o + length) != 0) ThrowInternal(COMMON_LOCATION, "Internal error: block referenced twice");
      seen.SetRange(o, o + length, true);
      if (unit > k) {
        // Each unit that starts inside the run is judged when the
        // attribute closes.
        for (unsigned long long u = Common::CeilDiv(v, unit) * unit; u < v + length; u += unit)
          m_decompressMap.Set((position + (u - v)) / k, 1);
      }
      if (unit > 1) m_comprRuns.push_back({lcn, length, v, m_currentRecord});
      if (m_boundaryGroup != kNone) {
        // The first data after an extent that ended inside a new cluster:
        // when it falls in that cluster, it leads the cluster's block.
        if (v / k == m_boundaryGroup) m_boundaryLeaders[m_boundaryKey] = o;
        m_boundaryGroup = kNone;
      }
      for (unsigned long long i = 0; i < length; ++i) m_srcBlockTable.Set(position++, o + i + 2);
    }
    vcn = v + length;
  }
  if (static_cast<unsigned long long>(reinterpret_cast<const NTFSNonresAttr*>(extent)->lastVcn.Get()) + 1 != vcn)
    ThrowInternal(COMMON_LOCATION, "Internal error: runlist got corrupted");
}

void NTFSProcessor::FinishFillTable(unsigned long long& position, unsigned long long start, bool pendingSparse,
                                    unsigned int unit) {
  const unsigned long long k = m_enlargeFactor;
  if (pendingSparse && position % k != 0) throw FullCopyingRequired(COMMON_LOCATION);
  while (position % k != 0) m_srcBlockTable.Set(position++, 0);
  if (unit == 1) return;
  const unsigned long long first = start / k;
  const unsigned long long last = position / k;
  if (unit <= k) {
    // Units inside a block: a compressed one has data first and a
    // placeholder last.
    unsigned long long code = 1;
    if (unit != k) {
      const unsigned long long sectors = static_cast<unsigned long long>(unit) * blockSectors;
      code = 0;
      for (unsigned int i = 1; i <= 4 && i <= m_unitCodeTop; ++i)
        if (m_unitCodes[i] == sectors) code = i;
      if (code == 0) ThrowInternal(COMMON_LOCATION, "Internal error: failed to encode compression unit");
    }
    for (unsigned long long b = first; b < last; ++b) {
      bool compressed = false;
      for (unsigned long long s = 0; s < k && !compressed; s += unit) {
        const unsigned long long head = m_srcBlockTable.Get(b * k + s);
        const unsigned long long tail = m_srcBlockTable.Get(b * k + s + unit - 1);
        compressed = tail == 1 && head != 1;
      }
      if (compressed) m_decompressMap.Set(b, code);
    }
    return;
  }
  // A unit spans d blocks: it is decompressed when its data reach into
  // its last new cluster.
  const unsigned long long d = unit / k;
  for (unsigned long long b = first; b < last;) {
    if (m_decompressMap.Get(b) != 1) ThrowInternal(COMMON_LOCATION, "Internal error: error in decompress map #1");
    unsigned long long j = b + 1;
    while (j < last && m_decompressMap.Get(j) == 0) ++j;
    if (j - b > d) ThrowInternal(COMMON_LOCATION, "Internal error: error in decompress map #2");
    if (j - b == d && m_srcBlockTable.Get(j * k - 1) == 1) {
      for (unsigned long long i = b + 1; i < j; ++i) m_decompressMap.Set(i, 2);
    } else {
      m_decompressMap.Set(b, 0);
    }
    b = j;
  }
}

void NTFSProcessor::AddComprSizePatch(unsigned long long record, std::uint16_t attrId, unsigned long long blocks) {
  if (!m_comprPatches) m_comprPatches = std::make_unique<Common::DynamicBuffer>(16 * sizeof(ComprSizePatch), 8);
  const unsigned long long used = m_comprPatchCount * sizeof(ComprSizePatch);
  m_comprPatches->reserve(used, used + sizeof(ComprSizePatch));
  ComprSizePatch patch;
  patch.record = record;
  patch.attrId = attrId;
  patch.blocks = blocks;
  std::memcpy(m_comprPatches->data() + used, &patch, sizeof patch);
  ++m_comprPatchCount;
}

const NTFSProcessor::ComprSizePatch& NTFSProcessor::ComprSizePatchAt(unsigned long long i) const {
  if (i >= m_comprPatchCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid patch index");
  return reinterpret_cast<const ComprSizePatch*>(m_comprPatches->data())[i];
}

const NTFSProcessor::ComprSizePatch* NTFSProcessor::FindComprSizePatch(unsigned long long record,
                                                                      std::uint16_t attrId) const {
  if (m_comprPatchCount == 0) return nullptr;
  const auto* first = reinterpret_cast<const ComprSizePatch*>(m_comprPatches->data());
  const auto* last = first + m_comprPatchCount;
  const auto* at = std::lower_bound(first, last, std::make_pair(record, attrId), [](const ComprSizePatch& p, auto key) {
    return p.record != key.first ? p.record < key.first : p.attrId < key.second;
  });
  return at != last && at->record == record && at->attrId == attrId ? at : nullptr;
}

void NTFSProcessor::FillAttribute(File* file, FileRecord& holder, NTFSAttrHeader* first,
                                  const NTFSAttrListRecord* entry, unsigned long long& position, Bitmap& seen) {
  const unsigned long long k = m_enlargeFactor;
  const std::uint32_t type = first->attrType.Get();
  const std::uint32_t nameLength = first->nameLength;
  // The name is copied: finding a further extent may reload the record
  // that holds this one.
  std::vector<char16_t> name(nameLength + 1u);
  if (nameLength != 0) std::memcpy(name.data(), AttrName(*first), 2u * nameLength);
  const bool sized = entry != nullptr && (first->attrFlags.Get() & kAttrFlagCompressedSize) != 0;
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long old = sized ? reinterpret_cast<const NTFSNonresAttr*>(first)->compressedSize.Get() / clusterBytes : 0;

  const unsigned int unit = InitDecompressMap(first);
  if (unit > k) m_keepsCompression = true;
  const unsigned long long start = position;
  unsigned long long vcn = 0;
  bool pendingSparse = false;
  m_currentRecord = holder.Number();
  // An extent that ends inside a new cluster may share it with the next.
  auto boundary = [&](const NTFSAttrHeader* extent) {
    m_boundaryGroup = vcn % k != 0 ? vcn / k : kNone;
    m_boundaryKey = {m_currentRecord, extent->attrId.Get()};
  };
  m_boundaryGroup = kNone;
  FillTableFromAttr(position, seen, vcn, pendingSparse, first, unit);
  boundary(first);
  unsigned long long estimate = 0;
  if (sized) {
    unsigned long long counted = 0;
    for (unsigned long long s = start; s < position; ++s)
      if (m_srcBlockTable.Get(s) != 1) ++counted;
    const unsigned long long rest = old > counted ? old - counted : 0;
    estimate = Common::CeilDiv(position - start, k) + Common::CeilDiv(rest, k);
  }
  for (;;) {
    FileRecord* next = nullptr;
    const unsigned long long before = vcn;
    NTFSAttrHeader* extent = nullptr;
    if (file != nullptr)
      extent = file->FindAttr(next, type, vcn, name.data(), nameLength);
    else
      extent = holder.FindAttr(type, vcn, name.data(), nameLength);
    if (extent == nullptr) break;
    m_currentRecord = next != nullptr ? next->Number() : holder.Number();
    FillTableFromAttr(position, seen, vcn, pendingSparse, extent, unit);
    if (vcn == before) break;
    boundary(extent);
  }
  m_boundaryGroup = kNone;
  FinishFillTable(position, start, pendingSparse, unit);
  if (sized) {
    const unsigned long long exact = (position - start) / k;
    if (exact != estimate) AddComprSizePatch(Get(entry->reference), entry->attrId.Get(), exact);
  }
}

void NTFSProcessor::FillTableFromFile(FileRecord& record, unsigned long long& position, Bitmap& seen) {
  const unsigned long long base = record.Number();
  NTFSAttrHeader* list = record.FindAttr(kAttrAttributeList, 0);
  if (list == nullptr) {
    for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
      if (attr->nonResident == 0 || ExtentVcn(*attr) != 0 || IsRebuiltAttribute(*attr, base)) continue;
      FillAttribute(nullptr, record, attr, nullptr, position, seen);
    }
    return;
  }
  if (list->nonResident != 0) {
    // The list's own clusters are carried like an uncompressed attribute.
    const unsigned long long start = position;
    unsigned long long vcn = 0;
    bool pendingSparse = false;
    m_currentRecord = base;
    FillTableFromAttr(position, seen, vcn, pendingSparse, list, 1);
    FinishFillTable(position, start, pendingSparse, 1);
  }
  File file(record);
  for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
    if (entry->startVcn.Get() != 0) continue;
    if (entry->type.Get() == kAttrAttributeList && entry->nameLength == 0) continue;
    FileRecord* holder = nullptr;
    NTFSAttrHeader* first = file.FindAttr(holder, *entry);
    if (first->nonResident == 0 || IsRebuiltAttribute(*first, base)) continue;
    FillAttribute(&file, *holder, first, entry, position, seen);
  }
}

void NTFSProcessor::FillSrcBlockTable() {
  Bitmap seen;
  PrepareSrcBlockTable(seen);
  unsigned long long position = 0;
  FileRecord record(*this);
  const unsigned long long count = std::min(m_mftRecordCount, m_recordsToUpdate.Count());
  for (unsigned long long r = 0; r < count; ++r) {
    if (!m_recordsToUpdate.Get(r)) continue;
    record.Load(r);
    if (!record.InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: unused file record");
    if (!HasUpdatableAttributes(record)) {
      m_recordsToUpdate.Set(r, false);
      continue;
    }
    if (record.BaseRecord() != r) continue;
    FillTableFromFile(record, position, seen);
  }
  if (SimpleCount(seen, 0, seen.Count()) != seen.Count())
    ThrowInternal(COMMON_LOCATION, "Internal error: found unrefernced blocks");
  seen.Init(0, 0);

  NTFSProcessor& d = *m_destination;
  const unsigned long long n = position / m_enlargeFactor;
  d.freeBlocks = d.freeBlocks + d.m_reqBlocks[0] - n;
  d.m_reqBlocks[0] = n;
  m_dataBlocks = n;
  if (m_comprPatchCount != 0) {
    auto* first = reinterpret_cast<ComprSizePatch*>(m_comprPatches->data());
    std::sort(first, first + m_comprPatchCount, [](const ComprSizePatch& a, const ComprSizePatch& b) {
      return a.record != b.record ? a.record < b.record : a.attrId < b.attrId;
    });
  }
  std::sort(m_comprRuns.begin(), m_comprRuns.end(),
            [](const ComprRun& a, const ComprRun& b) { return a.lcn < b.lcn; });
}

}  // namespace resizer
