// The record side of an NTFS resize: every FILE record is rewritten for the
// destination volume (runlists through the placement, the rebuilt system
// files, $BadClus, VCNs rescaled for a smaller cluster, index roots), first
// in memory by a validation pass that splits the files that no longer fit,
// then for real while the records are copied or in place; and the index
// blocks whose VCNs change with the cluster size.

#include <algorithm>
#include <cstring>

#include "common/int_math.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_update_cpp { namespace {

unsigned long long NTFSSubnodeVcn(const NTFSIndexRecord& entry) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(&entry) + entry.entryLength.Get() - 8);
}

void NTFSSetSubnodeVcn(NTFSIndexRecord& entry, unsigned long long vcn) {
  Common::StoreLE64(reinterpret_cast<unsigned char*>(&entry) + entry.entryLength.Get() - 8, vcn);
}

} }  // namespace ntfs_update_cpp

void NTFSProcessor::RebuiltSizes(unsigned long long base, unsigned long long& dataSize, unsigned long long& lastVcn,
                                 unsigned long long& allocated) const {
  const NTFSProcessor& d = *m_destination;
  const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
  if (base == kRecordLogFile) {
    dataSize = allocated = d.m_logClusters * clusterBytes;
    lastVcn = d.m_logClusters - 1;
    return;
  }
  // A bitmap of one bit per record or per destination cluster, in whole
  // 64-bit words.
  const unsigned long long bits = base == kRecordMFT ? m_mftRecordCount : d.blockCount;
  dataSize = Common::CeilDiv(bits, 64) * 8;
  lastVcn = (dataSize - 1) / clusterBytes;
  allocated = (lastVcn + 1) * clusterBytes;
}

void NTFSProcessor::UpdateIndexRoot(FileRecord& record, NTFSAttrHeader* attr, unsigned long long base) {
  CheckIndexRoot(attr);
  auto& root = *reinterpret_cast<NTFSIndexRoot*>(ResidentValue(*attr));
  const std::uint32_t t = m_destination->IndexClusters(root.indexBlockSize.Get());
  const std::uint32_t c = root.indexBlockClusters;
  if ((root.node.nodeFlags & kIndexNodeHasChildren) != 0 && t != c) {
    unsigned char* node = reinterpret_cast<unsigned char*>(&root.node);
    bool vcnChanged = false;
    bool rewrite = true;
    for (std::uint32_t offset = root.node.entriesOffset.Get();;) {
      auto& entry = *reinterpret_cast<NTFSIndexRecord*>(node + offset);
      if ((entry.entryFlags.Get() & kIndexEntryHasChild) != 0) {
        const unsigned long long vcn = ntfs_update_cpp::NTFSSubnodeVcn(entry);
        if (vcn != 0) {
          const unsigned long long moved = t * (vcn / c);
          if (moved != vcn) vcnChanged = true;
          ntfs_update_cpp::NTFSSetSubnodeVcn(entry, moved);
        }
      }
      if ((entry.entryFlags.Get() & kIndexEntryLast) != 0) break;
      offset += entry.entryLength.Get();
    }
    if (!vcnChanged) {
      // An index whose only block in use is block 0 needs no block rewrite.
      const char16_t* name = AttrName(*attr);
      const NTFSAttrHeader* allocation = record.FindAttr(kAttrIndexAllocation, 0, name, attr->nameLength);
      if (allocation != nullptr) {
        if (allocation->nonResident == 0 || allocation->attrFlags.Get() != 0)
          ThrowInternal(COMMON_LOCATION, "Internal error: index allocation corrupted");
        const unsigned long long size = reinterpret_cast<const NTFSNonresAttr&>(*allocation).dataSize.Get();
        const unsigned long long blockBytes = root.indexBlockSize.Get();
        if (size == 0 || size % blockBytes != 0)
          ThrowInternal(COMMON_LOCATION, "Internal error: invalid index allocation size");
        const unsigned long long blocks = size / blockBytes;
        if (blocks < 2) {
          rewrite = false;
        } else {
          const NTFSAttrHeader* bitmap = record.FindAttr(kAttrBitmap, 0, name, attr->nameLength);
          if (bitmap != nullptr && bitmap->nonResident == 0) {
            const std::uint32_t length = ResidentLength(*bitmap);
            if (length < Common::CeilDiv(blocks, 8)) ThrowInternal(COMMON_LOCATION, "Internal error: invalid index bitmap size");
            const unsigned char* bits = ResidentValue(*bitmap);
            if ((bits[0] & 1) == 0) ThrowInternal(COMMON_LOCATION, "Internal error: index bitmap corrupted");
            bool others = false;
            for (unsigned long long i = 1; i < blocks && !others; ++i) others = (bits[i / 8] >> (i % 8) & 1) != 0;
            rewrite = others;
          }
        }
      }
    }
    if (rewrite) {
      if (m_largeIndexDirs.Count() == 0) m_largeIndexDirs.Init(m_mftRecordCount, 0);
      m_largeIndexDirs.Set(base, true);
    }
  }
  root.indexBlockClusters = static_cast<unsigned char>(t);
}

bool NTFSProcessor::UpdateFileRecord(FileRecord& record, std::uint32_t* dropped) {
  record.NotInitialized();
  if (!record.InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to update unused FILE record");
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  if (dropped != nullptr) *dropped = 0;
  const unsigned long long base = record.BaseRecord();
  const unsigned long long number = record.Number();
  const unsigned long long shrink = m_shrinkFactor;
  const unsigned long long enlarge = m_enlargeFactor;
  const bool clusterChanges = shrink != 1 || enlarge != 1;
  if ((clusterChanges || m_filterActive) && m_largeIndexDirs.Count() == 0) m_largeIndexDirs.Init(m_mftRecordCount, 0);

  // The system records stay whatever a filter says: without them there is
  // no volume.
  if (m_filterActive && base >= kFirstUserRecord && !FilterKeeps(base)) {
    NTFSFileRecord& header = record.Header();
    const std::uint16_t sequence = header.sequenceNumber.Get();
    header.sequenceNumber.Set(static_cast<std::uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1));
    header.recordFlags.Set(static_cast<std::uint16_t>(header.recordFlags.Get() & ~kRecordInUse));
    return true;
  }

  const NTFSProcessor& d = *m_destination;
  const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
  const unsigned long long mftBitmapClusters = Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes);
  const unsigned long long metadata = m_plan.metadataIndex;
  bool changed = false;
  RunlistBuilder builder(record.IsExpandable() ? ~0u : record.Size());

  NTFSAttrHeader* attr = record.Attributes();
  while (attr->attrType.Get() != kAttrEnd) {
    const std::uint32_t type = attr->attrType.Get();
    const bool unnamed = attr->nameLength == 0;
    if (attr->nonResident == 0) {
      if (type == kAttrFileName && unnamed && (base == kRecordLogFile || base == kRecordBitmap)) {
        if (ResidentLength(*attr) < kFileNameHeaderSize)
          ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", base, kDamageNoOffset,
                                         "a file name of %u bytes", static_cast<unsigned int>(ResidentLength(*attr)));
        auto& name = *reinterpret_cast<NTFSFileName*>(ResidentValue(*attr));
        unsigned long long dataSize = 0;
        unsigned long long lastVcn = 0;
        unsigned long long allocated = 0;
        RebuiltSizes(base, dataSize, lastVcn, allocated);
        name.allocatedSize.Set(allocated);
        name.dataSize.Set(dataSize);
        changed = true;
      } else if (type == kAttrAttributeList && unnamed && clusterChanges) {
        unsigned char* list = ResidentValue(*attr);
        const std::uint32_t length = ResidentLength(*attr);
        CheckAttributeList(list, length, record);
        for (std::uint32_t offset = 0; offset < length;) {
          auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(list + offset);
          const unsigned long long vcn = entry.startVcn.Get();
          if (vcn != 0) entry.startVcn.Set(Common::CeilDiv(vcn * shrink, enlarge));
          offset += entry.entryLength.Get();
        }
        changed = true;
      } else if (type == kAttrIndexRoot) {
        if (m_filterActive && NameIs(AttrName(*attr), attr->nameLength, kNameI30, 4) &&
            DeleteFilesFromIndexRoot(record, attr))
          changed = true;
        if (clusterChanges) {
          UpdateIndexRoot(record, attr, base);
          changed = true;
        }
      }
      attr = FileRecord::Next(attr);
      continue;
    }

    auto& non = reinterpret_cast<NTFSNonresAttr&>(*attr);
    const bool rebuilt = unnamed && ((type == kAttrBitmap && base == kRecordMFT) ||
                                     (type == kAttrData && (base == kRecordLogFile || base == kRecordBitmap)));
    const bool bad = type == kAttrData && base == kRecordBadClus && NameIs(AttrName(*attr), attr->nameLength, kNameBad, 4);
    bool keep = true;
    builder.Reset();
    if (rebuilt || bad) {
      if (non.startVcn.Get() != 0) {
        keep = false;
      } else if (rebuilt) {
        unsigned long long dataSize = 0;
        unsigned long long lastVcn = 0;
        unsigned long long allocated = 0;
        RebuiltSizes(base, dataSize, lastVcn, allocated);
        non.dataSize.Set(dataSize);
        non.initializedSize.Set(dataSize);
        non.allocatedSize.Set(allocated);
        non.lastVcn.Set(lastVcn);
        // The rebuilt files follow the packed data in placement order.
        unsigned long long v = metadata;
        if (base != kRecordMFT) v += mftBitmapClusters;
        if (base == kRecordBitmap) v += d.m_logClusters;
        for (unsigned long long i = 0; i <= lastVcn; ++i) builder.Add(BlockPlacement(v + i), 1);
      } else {
        // The destination starts without bad clusters.
        const unsigned long long clusters = d.blockCount;
        non.dataSize.Set(clusters * clusterBytes);
        non.allocatedSize.Set(clusters * clusterBytes);
        non.initializedSize.Set(0);
        non.lastVcn.Set(clusters - 1);
        builder.Add(kNone, clusters);
      }
    } else if (enlarge > 1) {
      keep = UpdateAttributeEnlargeCluster(record, non, builder);
      changed = true;
    } else {
      if (shrink > 1) {
        if (type == kAttrAttributeList && unnamed && base == number) m_largeIndexDirs.Set(base, true);
        non.startVcn.Set(shrink * non.startVcn.Get());
        non.lastVcn.Set(shrink * (non.lastVcn.Get() + 1) - 1);
        if (non.compressionUnit != 0)
          non.compressionUnit = static_cast<unsigned char>(non.compressionUnit + Common::FloorLog2(shrink));
        changed = true;
      }
      Runlist runs(*this, *attr);
      unsigned long long lcn = 0;
      unsigned long long length = 0;
      while (runs.GetRun(lcn, length)) {
        length *= shrink;
        if (lcn == kNone) {
          builder.Add(kNone, length);
          continue;
        }
        const unsigned long long first = lcn * shrink;
        for (unsigned long long j = first; j < first + length; ++j) {
          const unsigned long long to = RemapBlock(j);
          if (to != j) changed = true;
          builder.Add(to, 1);
        }
      }
    }
    if (!keep) {
      if (dropped == nullptr) throw FullCopyingRequired(COMMON_LOCATION);
      ++*dropped;
      // The attributes behind move up over it.
      attr = record.ResizeAttribute(attr, 0, false);
      changed = true;
      continue;
    }
    if (rebuilt || bad) changed = true;
    const std::uint32_t size = builder.Size();
    const std::uint32_t runsOffset = non.runsOffset.Get();
    attr = record.ResizeAttribute(attr, runsOffset + size, false);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(attr);
    std::memcpy(bytes + runsOffset, builder.Data(), size);
    std::memset(bytes + runsOffset + size, 0, attr->attrLength.Get() - runsOffset - size);
    attr = FileRecord::Next(attr);
  }
  return changed;
}

void NTFSProcessor::TryUpdateOrSplit(const Bitmap& skip, Bitmap* unchanged) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  if (m_enlargeFactor == 1) {
    const NTFSProcessor& d = *m_destination;
    const PlacementPlan& dp = d.m_plan;
    const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
    const unsigned long long rebuilt = Common::CeilDiv(m_mftRecordCount, 8 * clusterBytes) + d.m_logClusters +
                                       Common::CeilDiv(d.blockCount, 8 * clusterBytes);
    const unsigned long long windowCursor =
        m_plan.windowFill > 0 ? BlockPlacement(dp.destWindowStart + m_plan.windowFill - 1) + 1 : dp.destWindowStart;
    SetPlacementCursors(windowCursor, BlockPlacement(m_plan.metadataIndex + rebuilt - 1) + 1);
  }
  Bitmap split;
  split.Init(m_mftRecordCount, 0);
  FileRecord record(*this);
  const unsigned long long count = std::min(m_mftRecordCount, m_recordsToUpdate.Count());
  for (unsigned long long i = 0; i < count; ++i) {
    if (!m_recordsToUpdate.Get(i)) continue;
    if (m_filterActive && !m_mftBitmap.Get(i)) continue;
    if (i < skip.Count() && skip.Get(i)) {
      if (unchanged != nullptr) m_recordsToUpdate.Set(i, false);
      continue;
    }
    record.Load(i);
    const unsigned long long base = record.BaseRecord();
    if (base >= m_mftBitmap.Count() || !m_mftBitmap.Get(base))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", i, kDamageNoOffset,
                                        "its base record %llu is not in use", base);
    if (split.Get(base))
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", i, kDamageNoOffset,
                                        "an extension of base record %llu that was split already", base);
    if (HasUpdatableAttributes(record)) {
      // The reference of the base, taken before the copy changes.
      NTFSFileReference ref = record.Header().baseRecord;
      if (base == i) Set(ref, i, record.Header().sequenceNumber.Get());
      try {
        // Nothing is written: a changed record stays pending.
        if (!UpdateFileRecord(record, nullptr)) m_recordsToUpdate.Set(i, false);
      } catch (const FullCopyingRequired&) {
        if (base == kRecordMFTMirr || base == kRecordLogFile || base == kRecordVolume) throw;
        split.Set(base, true);
        SplitFile(ref);
        if (m_recordsToUpdate.Get(i))
          ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", i, kDamageNoOffset,
                                            "still to be updated after its base record %llu was split", base);
      }
      continue;
    }
    if (unchanged != nullptr && i < unchanged->Count()) unchanged->Set(i, false);
    m_recordsToUpdate.Set(i, false);
  }
}

void NTFSProcessor::UpdateFileRecords(unsigned long long* numbers, unsigned long long count, void* buffer) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const std::uint32_t recordBytes = RecordBytes();
  for (unsigned long long k = 0; k < count; ++k) ReadWriteFileRecord(false, bytes + k * recordBytes, numbers[k]);
  NTFSProcessor& target = Redirected() ? *m_destination : *this;
  unsigned long long kept = 0;
  {
    FileRecord record(*this);
    for (unsigned long long k = 0; k < count; ++k) {
      const unsigned long long number = numbers[k];
      record.Load(number, bytes + k * recordBytes);
      if (UpdateFileRecord(record, nullptr)) {
        record.Save(bytes + kept * recordBytes);
        numbers[kept++] = number;
      } else {
        target.sectorsWritten += m_recordSectors;
      }
    }
  }
  for (unsigned long long k = 0; k < kept; ++k) ReadWriteFileRecord(true, bytes + k * recordBytes, numbers[k]);
  target.UpdateProgress();
}

void NTFSProcessor::UpdateIndex(NTFSAttrHeader* root, File* file) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  m_destination->DoUpdateIndex(root, file, *this);
}

void NTFSProcessor::DoUpdateIndex(NTFSAttrHeader* rootAttr, File* file, const NTFSProcessor& source) {
  CheckIndexRoot(rootAttr);
  const auto& root = *reinterpret_cast<const NTFSIndexRoot*>(ResidentValue(*rootAttr));
  if ((root.node.nodeFlags & kIndexNodeHasChildren) == 0) return;
  const unsigned long long b = root.indexBlockClusters;
  const std::uint32_t n = root.indexBlockSize.Get();
  const unsigned long long old = source.IndexClusters(n);
  if (b == old) return;
  // The name is copied: finding the allocation may reload the record that
  // holds the root.
  const std::uint32_t nameLength = rootAttr->nameLength;
  std::vector<char16_t> name(nameLength + 1u);
  if (nameLength != 0) std::memcpy(name.data(), AttrName(*rootAttr), 2u * nameLength);

  FileRecord* holder = nullptr;
  const NTFSAttrHeader* allocation = file->FindAttr(holder, kAttrIndexAllocation, 0, name.data(), nameLength);
  if (allocation == nullptr || allocation->nonResident == 0 || allocation->attrFlags.Get() != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #1");
  StoredRunlist runs;
  const unsigned long long size = LoadRunlist(runs, *file, kAttrIndexAllocation, name.data(), nameLength);
  if (size == 0 || size % n != 0) ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #2");
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  if ((size - 1) / clusterBytes >= runs.EndVcn()) ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #3");
  const unsigned long long blocks = size / n;
  if (blocks == 1) return;
  Bitmap used;
  LoadBitmap(used, blocks, true, *file, kAttrBitmap, name.data(), nameLength, CorruptIndex::kCode,
             TEXT_RESERR_CorruptIndex);

  const std::uint32_t sectors = n / sectorSize;
  const unsigned long long per = clusterBytes / n;
  AlignedBuffer buffer;
  buffer.Allocate(n, std::max(sectorSize, 8u));
  unsigned char* block = buffer.Data();
  auto& header = *reinterpret_cast<NTFSIndexHeader*>(block);
  for (unsigned long long i = 0; i < blocks; ++i) {
    if (!used.Get(i)) continue;
    unsigned long long sector = 0;
    if (per >= 1) {
      unsigned long long left = 0;
      const unsigned long long lcn = runs.FindVCN(i / per, left);
      if (lcn == kNone || lcn >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #3");
      sector = lcn * blockSectors + (i % per) * sectors;
      Read(sector, sectors, block);
    } else {
      ReadWriteFile(false, block, runs, i, sectors);
    }
    if (header.header.magic.Get() != kNTFSIndexMagic || header.vcn.Get() != i * old ||
        header.node.entriesOffset.Get() + 24ull < header.header.usaOffset.Get() + 2ull * header.header.usaCount.Get() ||
        !UnpatchRecord(block, kNTFSIndexUsaOffset, n))
      ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #4");
    const std::uint32_t children = source.CheckIndexBuffer(header.node, n - 24, static_cast<std::uint32_t>(old));
    if (i == 0 && children == 0) continue;
    header.vcn.Set(i * b);
    unsigned char* node = reinterpret_cast<unsigned char*>(&header.node);
    std::uint32_t left = children;
    for (std::uint32_t offset = header.node.entriesOffset.Get(); left != 0;) {
      auto& entry = *reinterpret_cast<NTFSIndexRecord*>(node + offset);
      if ((entry.entryFlags.Get() & kIndexEntryHasChild) != 0) {
        const unsigned long long child = ntfs_update_cpp::NTFSSubnodeVcn(entry) / old;
        if (child >= blocks || !used.Get(child)) ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #5");
        ntfs_update_cpp::NTFSSetSubnodeVcn(entry, child * b);
        --left;
      }
      offset += entry.entryLength.Get();
    }
    if (!PatchRecord(block, n)) ThrowInternal(COMMON_LOCATION, "Internal error: index corrupted #4");
    if (per >= 1)
      Write(sector, sectors, block);
    else
      ReadWriteFile(true, block, runs, i, sectors);
  }
  if (per < 1) UpdateProgress();
}

}  // namespace resizer
