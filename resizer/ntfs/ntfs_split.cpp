// Files whose rewritten runlists no longer fit their FILE records during a
// resize: their attributes are re-cut into extents that fit, spread over
// the base record and as many extension records as needed behind a new
// attribute list, and kept as record and cluster patches that are written
// once the data has been copied.

#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace {

std::uint32_t NTFSRound8(std::uint32_t value) { return (value + 7u) & ~7u; }

std::uint16_t NTFSNextSequence(std::uint16_t sequence) {
  return static_cast<std::uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1);
}

bool NTFSSameName(const NTFSAttrHeader& a, const NTFSAttrHeader& b) {
  return NameIs(AttrName(a), a.nameLength, AttrName(b), b.nameLength);
}

bool NTFSIsUnnamed(const NTFSAttrHeader& attr, std::uint32_t type) {
  return attr.attrType.Get() == type && attr.nameLength == 0;
}

void NTFSSortExtensions(std::vector<NTFSFileReference>& refs) {
  std::sort(refs.begin() + 1, refs.end(),
            [](const NTFSFileReference& a, const NTFSFileReference& b) { return Get(a) < Get(b); });
}

// Frees a node list however the split ends.
struct NTFSNodeListGuard {
  AttrListEntry*& head;
  ~NTFSNodeListGuard() { NTFSProcessor::FreeAttrubutes(head); }
};

}  // namespace

// ---- Node helpers ----------------------------------------------------------

void NTFSProcessor::FreeAttrubutes(AttrListEntry* list) {
  while (list != nullptr) {
    AttrListEntry* next = list->next;
    delete list;
    list = next;
  }
}

void NTFSProcessor::CloneAttribute(AttrListEntry**& position, const NTFSAttrHeader& attr) {
  auto* node = new AttrListEntry;
  const std::uint32_t length = attr.attrLength.Get();
  node->bytes.assign(NTFSRound8(length), 0);
  std::memcpy(node->bytes.data(), &attr, length);
  node->Attr().attrLength.Set(node->Length());
  node->next = *position;
  *position = node;
  position = &node->next;
}

void NTFSProcessor::CreateNonresAttribute(AttrListEntry**& position, const NTFSAttrHeader& templ,
                                          const unsigned char* runs, std::uint32_t runsLength,
                                          unsigned long long firstVcn, unsigned long long nextVcn) {
  const std::uint32_t offset = reinterpret_cast<const NTFSNonresAttr&>(templ).runsOffset.Get();
  auto* node = new AttrListEntry;
  node->bytes.assign(NTFSRound8(offset + runsLength), 0);
  std::memcpy(node->bytes.data(), &templ, offset);
  std::memcpy(node->bytes.data() + offset, runs, runsLength);
  auto& non = reinterpret_cast<NTFSNonresAttr&>(node->Attr());
  non.header.attrLength.Set(node->Length());
  non.startVcn.Set(firstVcn);
  non.lastVcn.Set(nextVcn - 1);
  node->next = *position;
  *position = node;
  position = &node->next;
}

AttrListEntry** NTFSProcessor::FindAttribute(AttrListEntry** start, const NTFSAttrHeader& attr,
                                             unsigned long long vcn) {
  const std::uint32_t type = attr.attrType.Get();
  bool others = false;
  for (AttrListEntry** link = start; *link != nullptr && (*link)->Attr().attrType.Get() == type;
       link = &(*link)->next) {
    const NTFSAttrHeader& candidate = (*link)->Attr();
    if (candidate.nonResident == 0 || !NTFSSameName(candidate, attr)) continue;
    if (ExtentVcn(candidate) == vcn) return link;
    others = true;
  }
  // Extents of the attribute that do not continue where the last ended.
  if (others) throw CorruptRunList(COMMON_LOCATION);
  return nullptr;
}

// ---- Re-cutting an attribute -----------------------------------------------

void NTFSProcessor::ResplitAttribute(AttrListEntry**& position, std::uint32_t avail, unsigned long long firstLimit) {
  if (*position == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: nothing to split");
  AttrListEntry** first = FindAttribute(position, (*position)->Attr(), 0);
  if (first == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: nothing to split");
  // The template outlives the extent it is taken from.
  const auto& head = reinterpret_cast<const NTFSNonresAttr&>((*first)->Attr());
  const std::uint32_t runsOffset = head.runsOffset.Get();
  const std::vector<unsigned char> templ((*first)->bytes.begin(), (*first)->bytes.begin() + runsOffset);
  const NTFSAttrHeader& t = *reinterpret_cast<const NTFSAttrHeader*>(templ.data());
  if (avail <= runsOffset) throw FullCopyingRequired(COMMON_LOCATION);
  NTFSProcessor& io = m_destination != nullptr ? *m_destination : *this;

  RunlistBuilder builder(avail - runsOffset);
  unsigned long long c = 0;
  unsigned long long d = 0;
  unsigned long long cut = firstLimit;
  bool created = false;
  auto close = [&](unsigned long long end) {
    const std::uint32_t size = builder.Size();
    CreateNonresAttribute(position, t, builder.Data(), size, d, end);
    builder.Reset();
    d = end;
    created = true;
  };
  auto add = [&](unsigned long long lcn, unsigned long long length) {
    while (length > 0) {
      unsigned long long take = length;
      bool closeAfter = false;
      if (cut != kNone && c + length >= cut) {
        take = cut - c;
        closeAfter = true;
      }
      if (take > 0) {
        const RunlistBuilder before = builder;
        try {
          builder.Add(lcn, take);
          (void)builder.Size();
        } catch (const FullCopyingRequired&) {
          // The extent is full: the run starts the next one.
          builder = before;
          if (c == d) throw;
          close(c);
          continue;
        }
        c += take;
        if (lcn != kNone) lcn += take;
        length -= take;
      }
      if (closeAfter) {
        if (c > d) close(c);
        cut = kNone;
      }
    }
  };

  for (;;) {
    AttrListEntry** link = FindAttribute(position, t, c);
    if (link == nullptr) break;
    AttrListEntry* old = *link;
    const auto& extent = reinterpret_cast<const NTFSNonresAttr&>(old->Attr());
    // The runs were rewritten for the destination.
    Runlist runs(io, old->Attr());
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    while (runs.GetRun(lcn, length)) add(lcn, length);
    if (c != extent.lastVcn.Get() + 1) throw CorruptRunList(COMMON_LOCATION);
    // The extents closed meanwhile went in before it.
    link = position;
    while (*link != old) link = &(*link)->next;
    *link = old->next;
    delete old;
  }
  if (!created || c > d) close(c);
}

// ---- Attribute-list clusters -----------------------------------------------

unsigned char* NTFSProcessor::MakeAttrlistPatch(AttrListEntry** listNode, NTFSAttrHeader* oldList) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  if ((listNode != nullptr && (*listNode == nullptr || (*listNode)->Attr().nonResident != 0)) ||
      (oldList != nullptr && oldList->nonResident == 0))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid parameters in MakeAttrlistPatch");
  NTFSProcessor& d = *m_destination;
  const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
  std::uint32_t listLength = 0;
  const unsigned char* list = nullptr;
  unsigned long long fresh = 0;
  if (listNode != nullptr) {
    const NTFSAttrHeader& attr = (*listNode)->Attr();
    list = ResidentValue(attr);
    listLength = ResidentLength(attr);
    fresh = (listLength + clusterBytes - 1) / clusterBytes;
    for (std::uint32_t offset = 0; offset + kAttrListEntryMinimum <= listLength;) {
      const auto& entry = *reinterpret_cast<const NTFSAttrListRecord*>(list + offset);
      if (entry.entryLength.Get() < kAttrListEntryMinimum)
        ThrowInternal(COMMON_LOCATION, "Internal error: invalid parameters in MakeAttrlistPatch");
      if (entry.startVcn.Get() != 0) {
        d.m_indexSectorsByLog[6] += (listLength + d.sectorSize - 1) / d.sectorSize;
        break;
      }
      offset += entry.entryLength.Get();
    }
  }
  unsigned long long old = 0;
  if (oldList != nullptr) {
    const unsigned long long last = reinterpret_cast<const NTFSNonresAttr&>(*oldList).lastVcn.Get();
    if (last > 0x1FFFFFFF) ThrowInternal(COMMON_LOCATION, "Internal error: huge attribute list found");
    old = last + 1;
  }
  const unsigned long long total = std::max(fresh, old);
  d.freeBlocks = d.freeBlocks + old - fresh;

  BlockPatch patch;
  patch.used = static_cast<std::uint32_t>(fresh);
  patch.clusters.reserve(static_cast<std::size_t>(total));
  patch.data.assign(static_cast<std::size_t>(fresh * clusterBytes), 0);
  if (listLength != 0) std::memcpy(patch.data.data(), list, listLength);
  if (oldList != nullptr) {
    Runlist runs(d, *oldList);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    while (runs.GetRun(lcn, length)) {
      if (lcn == kNone || length > old - patch.clusters.size()) throw CorruptRunList(COMMON_LOCATION);
      for (unsigned long long i = 0; i < length; ++i) patch.clusters.push_back(lcn + i);
    }
    if (patch.clusters.size() != old) throw CorruptRunList(COMMON_LOCATION);
  }
  while (patch.clusters.size() < total) patch.clusters.push_back(AllocateBlockForAttrlist());
  std::sort(patch.clusters.begin(), patch.clusters.end());

  if (listNode == nullptr) {
    m_blockPatches.push_back(std::move(patch));
    return nullptr;
  }
  RunlistBuilder builder(~0u);
  for (unsigned long long i = 0; i < fresh; ++i) builder.Add(patch.clusters[static_cast<std::size_t>(i)], 1);
  const std::uint32_t runsSize = builder.Size();
  auto* node = new AttrListEntry;
  node->bytes.assign(NTFSRound8(kNonresHeaderSize + runsSize), 0);
  auto& non = reinterpret_cast<NTFSNonresAttr&>(node->Attr());
  non.header.attrType.Set(kAttrAttributeList);
  non.header.attrLength.Set(node->Length());
  non.header.nonResident = 1;
  non.header.nameOffset.Set(kNonresHeaderSize);
  non.header.attrId.Set((*listNode)->Attr().attrId.Get());
  non.startVcn.Set(0);
  non.lastVcn.Set(fresh - 1);
  non.runsOffset.Set(kNonresHeaderSize);
  non.allocatedSize.Set(fresh * clusterBytes);
  non.dataSize.Set(listLength);
  non.initializedSize.Set(listLength);
  std::memcpy(node->bytes.data() + kNonresHeaderSize, builder.Data(), runsSize);
  node->next = (*listNode)->next;
  node->slot = (*listNode)->slot;
  delete *listNode;
  *listNode = node;
  m_blockPatches.push_back(std::move(patch));
  return m_blockPatches.back().data.data();
}

// ---- Records ---------------------------------------------------------------

void NTFSProcessor::AddFileRecordPatch(FileRecord& record) {
  RecordPatch patch;
  patch.number = record.Number();
  patch.image.assign(RecordBytes(), 0);
  record.Save(patch.image.data());
  m_recordPatches.push_back(std::move(patch));
}

void NTFSProcessor::AddFileRecordPatches(const NTFSFileReference* references, std::uint32_t known, std::uint32_t used,
                                         AttrListEntry* nodes, const NTFSFileRecord& baseHeader) {
  FileRecord record(*this);
  for (std::uint32_t j = 0; j < used; ++j) {
    record.Create(Get(references[j]), &baseHeader);
    NTFSFileRecord& header = record.Header();
    header.sequenceNumber.Set(references[j].sequence.Get());
    if (j > 0) {
      header.linkCount.Set(0);
      header.baseRecord = references[0];
    }
    NTFSAttrHeader* end = record.Attributes();
    unsigned int lastId = 0;
    bool any = false;
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      if (node->slot != j) continue;
      end = record.ResizeAttribute(end, node->Length(), true);
      std::memcpy(end, node->bytes.data(), node->Length());
      lastId = node->Attr().attrId.Get();
      any = true;
      end = FileRecord::Next(end);
    }
    record.Header().nextAttrId.Set(static_cast<std::uint16_t>(any ? lastId + 1 : 0));
    AddFileRecordPatch(record);
  }
  for (std::uint32_t j = used; j < known; ++j) {
    const unsigned long long number = Get(references[j]);
    if (number < kRecordExtend) ThrowInternal(COMMON_LOCATION, "Internal error: standard record is extension record");
    record.Create(number, &baseHeader);
    NTFSFileRecord& header = record.Header();
    header.sequenceNumber.Set(references[j].sequence.Get());
    header.recordFlags.Set(kRecordInUse);
    header.linkCount.Set(0);
    Set(header.baseRecord, 0, 0);
    InitFileRecord(record);
    if (!record.InUse()) m_mftBitmap.Set(number, false);
    AddFileRecordPatch(record);
  }
}

void NTFSProcessor::ApplyPatches() {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  NTFSProcessor& d = *m_destination;
  const unsigned long long clusterBytes = static_cast<unsigned long long>(d.blockSectors) * d.sectorSize;
  const unsigned long long sectors = std::max<unsigned long long>(m_recordSectors, d.blockSectors);
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(sectors * sectorSize), std::max(sectorSize, 8u));
  for (const BlockPatch& patch : m_blockPatches) {
    for (std::uint32_t i = 0; i < patch.used; ++i) {
      std::memcpy(buffer.Data(), patch.data.data() + i * clusterBytes, static_cast<std::size_t>(clusterBytes));
      d.Write(patch.clusters[i] * d.blockSectors, d.blockSectors, buffer.Data());
    }
  }
  for (const RecordPatch& patch : m_recordPatches) {
    std::memcpy(buffer.Data(), patch.image.data(), patch.image.size());
    ReadWriteFileRecord(true, buffer.Data(), patch.number);
  }
}

void NTFSProcessor::DeleteAllPatches() {
  m_recordPatches.clear();
  m_blockPatches.clear();
}

unsigned long long NTFSProcessor::PatchSectorsCount() const {
  unsigned long long sectors = m_recordPatches.size() * m_recordSectors;
  const unsigned long long spc = m_destination != nullptr ? m_destination->blockSectors : blockSectors;
  for (const BlockPatch& patch : m_blockPatches) sectors += patch.used * spc;
  return sectors;
}

// ---- The split -------------------------------------------------------------

void NTFSProcessor::SplitFile(const NTFSFileReference& ref) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  NTFSProcessor& dest = *m_destination;
  const unsigned long long shrink = m_shrinkFactor;
  const unsigned long long enlarge = m_enlargeFactor;
  auto leavePending = [this](unsigned long long r) {
    if (r < m_recordsToUpdate.Count()) m_recordsToUpdate.Set(r, false);
  };

  const unsigned long long baseNumber = Get(ref);
  FileRecord base(*this, true);
  base.Load(baseNumber);
  base.CheckFileRef(ref);
  if (Get(base.Header().baseRecord) != 0) throw InvalidFileReference(COMMON_LOCATION);
  const std::uint32_t avail = (RecordBytes() - base.Header().attrOffset.Get() - 8u) & ~7u;

  AttrListEntry* nodes = nullptr;
  NTFSNodeListGuard guard{nodes};
  std::vector<NTFSFileReference> refs{ref};
  std::vector<unsigned char> oldList;  // the old non-resident list, rewritten
  std::uint32_t dropped = 0;

  if (base.FindAttr(kAttrAttributeList, 0) != nullptr) {
    std::unique_ptr<File> file;
    if (base.FindAttr(kAttrAttributeList, 0)->nonResident == 0) {
      UpdateFileRecord(base, &dropped);
      file = std::make_unique<File>(base);
    } else {
      file = std::make_unique<File>(base);
      const unsigned long long sectors = file->ListSectors();
      m_indexSectorsByLog[6] -= std::min(m_indexSectorsByLog[6], sectors);
      dest.m_indexSectorsByLog[6] -= std::min(dest.m_indexSectorsByLog[6], sectors);
      UpdateFileRecord(base, &dropped);
      const NTFSAttrHeader* list = base.FindAttr(kAttrAttributeList, 0);
      if (list == nullptr || list->nonResident == 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: attribute list lost after update");
      const auto* bytes = reinterpret_cast<const unsigned char*>(list);
      oldList.assign(bytes, bytes + list->attrLength.Get());
      // The extents were rescaled with the clusters; so are their entries.
      unsigned char* entries = file->List();
      for (std::uint32_t offset = 0; offset < file->ListLength();) {
        auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(entries + offset);
        const unsigned long long vcn = entry.startVcn.Get();
        if (vcn != 0) entry.startVcn.Set((vcn * shrink + enlarge - 1) / enlarge);
        offset += entry.entryLength.Get();
      }
    }

    // The file's records: the base, then its extension records by number.
    for (const NTFSAttrListRecord* entry = file->FirstEntry(); entry != nullptr; entry = file->NextEntry(entry)) {
      const unsigned long long r = Get(entry->reference);
      auto known = std::find_if(refs.begin(), refs.end(),
                                [r](const NTFSFileReference& k) { return Get(k) == r; });
      if (known != refs.end()) {
        if (known->sequence.Get() != entry->reference.sequence.Get()) throw InvalidFileReference(COMMON_LOCATION);
        continue;
      }
      if (r >= m_mftBitmap.Count() || !m_mftBitmap.Get(r)) throw InvalidFileReference(COMMON_LOCATION);
      refs.push_back(entry->reference);
    }
    NTFSSortExtensions(refs);

    // Every extent, updated, in the list's order.
    std::vector<const NTFSAttrListRecord*> entries;
    for (const NTFSAttrListRecord* entry = file->FirstEntry(); entry != nullptr; entry = file->NextEntry(entry))
      entries.push_back(entry);
    std::vector<AttrListEntry*> clones(entries.size(), nullptr);
    FileRecord extension(*this, true);
    try {
      for (std::size_t k = 0; k < refs.size(); ++k) {
        const unsigned long long r = Get(refs[k]);
        leavePending(r);
        FileRecord* record = &base;
        std::uint32_t recordDropped = dropped;
        if (k > 0) {
          extension.Load(r);
          if (!extension.InUse()) throw InvalidFileReference(COMMON_LOCATION);
          base.CheckFileRef(extension.Header().baseRecord);
          UpdateFileRecord(extension, &recordDropped);
          // A recreated extension record is a new file record.
          if (r >= kFirstUserRecord) refs[k].sequence.Set(NTFSNextSequence(refs[k].sequence.Get()));
          record = &extension;
        }
        std::uint32_t attributes = 0;
        for (NTFSAttrHeader* a = record->Attributes(); a->attrType.Get() != kAttrEnd; a = FileRecord::Next(a))
          if (!NTFSIsUnnamed(*a, kAttrAttributeList)) ++attributes;
        std::uint32_t found = 0;
        std::uint32_t missing = 0;
        for (std::size_t e = 0; e < entries.size(); ++e) {
          const NTFSAttrListRecord& entry = *entries[e];
          if (Get(entry.reference) != r) continue;
          if (entry.type.Get() == kAttrAttributeList && entry.nameLength == 0) continue;
          const NTFSAttrHeader* attr = record->FindAttr(entry);
          if (attr == nullptr) {
            ++missing;
            continue;
          }
          ++found;
          AttrListEntry* single = nullptr;
          AttrListEntry** at = &single;
          CloneAttribute(at, *attr);
          clones[e] = single;
        }
        if (found != attributes || missing != recordDropped) throw CorruptAttributeList(COMMON_LOCATION);
      }
    } catch (...) {
      for (AttrListEntry* c : clones) FreeAttrubutes(c);
      throw;
    }
    AttrListEntry** tail = &nodes;
    for (AttrListEntry* c : clones) {
      if (c == nullptr) continue;
      *tail = c;
      tail = &c->next;
    }
  } else {
    leavePending(baseNumber);
    UpdateFileRecord(base, &dropped);
    AttrListEntry** at = &nodes;
    for (NTFSAttrHeader* a = base.Attributes(); a->attrType.Get() != kAttrEnd; a = FileRecord::Next(a))
      CloneAttribute(at, *a);
  }
  const std::uint32_t collected = static_cast<std::uint32_t>(refs.size());

  // Every non-resident attribute re-cut into extents that fit a record.
  for (AttrListEntry** position = &nodes; *position != nullptr;) {
    const NTFSAttrHeader& attr = (*position)->Attr();
    if (attr.nonResident != 0 && ExtentVcn(attr) == 0)
      ResplitAttribute(position, avail, kNone);
    else
      position = &(*position)->next;
  }

  unsigned long long length = 0;
  for (AttrListEntry* node = nodes; node != nullptr; node = node->next) length += node->Length();
  std::uint32_t needed = 1;
  bool listConsumed = false;
  if (length > avail) {
    const bool mft = baseNumber == kRecordMFT;
    std::uint32_t mftExtents = 0;
    if (mft) {
      if (refs.size() == 1) {
        FileRecord spare(*this);
        spare.Load(15);
        if (!spare.InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: record 15 is free");
        if (HasUpdatableAttributes(spare)) throw FullCopyingRequired(COMMON_LOCATION);
        NTFSFileReference r15;
        Set(r15, 15, spare.Header().sequenceNumber.Get());
        refs.push_back(r15);
        leavePending(15);
      }
      AttrListEntry** data = &nodes;
      while (*data != nullptr && !NTFSIsUnnamed((*data)->Attr(), kAttrData)) data = &(*data)->next;
      if (*data == nullptr || (*data)->Attr().nonResident == 0 || ExtentVcn((*data)->Attr()) != 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: strange MFT data attribute");
      // The first extent maps every record up to the first extension record.
      const unsigned long long last = std::max<unsigned long long>(15, Get(refs[1]));
      const unsigned long long cut = (m_recordSectors * (last + 1) + dest.blockSectors - 1) / dest.blockSectors;
      ResplitAttribute(data, avail, cut);
      for (AttrListEntry* node = nodes; node != nullptr; node = node->next)
        if (NTFSIsUnnamed(node->Attr(), kAttrData) && node->Attr().nonResident != 0) ++mftExtents;
    }

    // A resident list of every other node, behind the types below it.
    std::vector<unsigned char> list;
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      const NTFSAttrHeader& attr = node->Attr();
      const std::uint32_t entryLength = NTFSRound8(kAttrListEntryMinimum + 2u * attr.nameLength);
      const std::size_t at = list.size();
      list.resize(at + entryLength, 0);
      auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(list.data() + at);
      entry.type.Set(attr.attrType.Get());
      entry.entryLength.Set(static_cast<std::uint16_t>(entryLength));
      entry.nameLength = attr.nameLength;
      entry.nameOffset = kAttrListEntryMinimum;
      std::memcpy(list.data() + at + kAttrListEntryMinimum, AttrName(attr), 2u * attr.nameLength);
      entry.startVcn.Set(ExtentVcn(attr));
    }
    AttrListEntry** listLink = &nodes;
    while (*listLink != nullptr && (*listLink)->Attr().attrType.Get() < kAttrAttributeList)
      listLink = &(*listLink)->next;
    {
      auto* node = new AttrListEntry;
      node->bytes.assign(NTFSRound8(kResidentHeaderSize + static_cast<std::uint32_t>(list.size())), 0);
      auto& resident = reinterpret_cast<NTFSResidentAttr&>(node->Attr());
      resident.header.attrType.Set(kAttrAttributeList);
      resident.header.attrLength.Set(node->Length());
      resident.header.nameOffset.Set(kResidentHeaderSize);
      resident.valueLength.Set(static_cast<std::uint32_t>(list.size()));
      resident.valueOffset.Set(kResidentHeaderSize);
      std::memcpy(node->bytes.data() + kResidentHeaderSize, list.data(), list.size());
      node->next = *listLink;
      *listLink = node;
    }
    AttrListEntry* listNode = *listLink;
    unsigned char* patchData = nullptr;

    // The distribution over records of avail bytes each.
    std::vector<unsigned long long> fill;
    for (;;) {
      fill.assign(1, 0);
      unsigned long long dataIndex = 0;
      for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
        node->slot = kNone;
        const NTFSAttrHeader& attr = node->Attr();
        const bool firstData = mft && NTFSIsUnnamed(attr, kAttrData) && attr.nonResident != 0 && dataIndex++ == 0;
        if (attr.attrType.Get() == kAttrStandardInformation || node == listNode || firstData) {
          node->slot = 0;
          fill[0] += node->Length();
        }
      }
      if (fill[0] <= avail) break;
      if (listNode->Attr().nonResident != 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: attribute list runlist overflowed");
      patchData = MakeAttrlistPatch(listLink, oldList.empty() ? nullptr : reinterpret_cast<NTFSAttrHeader*>(oldList.data()));
      listConsumed = true;
      listNode = *listLink;
    }
    unsigned long long dataIndex = 0;
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      const NTFSAttrHeader& attr = node->Attr();
      if (mft && NTFSIsUnnamed(attr, kAttrData) && attr.nonResident != 0) {
        const unsigned long long j = dataIndex++;
        if (j == 0) continue;
        if (fill.size() <= j) fill.resize(j + 1, 0);
        if (fill[j] + node->Length() > avail) ThrowInternal(COMMON_LOCATION, "Internal error: failed to split mft data");
        node->slot = j;
        fill[j] += node->Length();
      }
    }
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      if (node->slot != kNone) continue;
      if (node->Length() > avail) throw FullCopyingRequired(COMMON_LOCATION);
      unsigned long long s = 0;
      while (s < fill.size() && fill[s] + node->Length() > avail) ++s;
      if (s == fill.size()) fill.push_back(0);
      node->slot = s;
      fill[s] += node->Length();
    }
    needed = static_cast<std::uint32_t>(std::max<unsigned long long>(fill.size(), mftExtents));

    // New extension records, from record 24 upward.
    if (needed > refs.size()) {
      FileRecord free(*this);
      unsigned long long r = 24;
      while (refs.size() < needed) {
        while (r < m_mftRecordCount && m_mftBitmap.Get(r)) ++r;
        if (r >= m_mftRecordCount) throw FullCopyingRequired(COMMON_LOCATION);
        std::uint16_t sequence = 0;
        try {
          free.Load(r);
          sequence = free.Header().sequenceNumber.Get();
        } catch (const NoFileRecordMagic&) {
          sequence = 0;
        }
        m_mftBitmap.Set(r, true);
        leavePending(r);
        NTFSFileReference added;
        Set(added, r, NTFSNextSequence(sequence));
        refs.push_back(added);
        ++r;
      }
      NTFSSortExtensions(refs);
    }

    // Attribute ids per record, and the list entries naming them.
    std::vector<std::uint16_t> ids(needed, 0);
    std::size_t at = 0;
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      const std::uint16_t id = ids[node->slot]++;
      node->Attr().attrId.Set(id);
      if (node == listNode) continue;
      auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(list.data() + at);
      entry.reference = refs[node->slot];
      entry.attrId.Set(id);
      at += entry.entryLength.Get();
    }
    if (patchData != nullptr)
      std::memcpy(patchData, list.data(), list.size());
    else
      std::memcpy(ResidentValue(listNode->Attr()), list.data(), list.size());
  } else {
    std::uint16_t id = 0;
    for (AttrListEntry* node = nodes; node != nullptr; node = node->next) {
      node->slot = 0;
      node->Attr().attrId.Set(id++);
    }
  }
  if (!oldList.empty() && !listConsumed) MakeAttrlistPatch(nullptr, reinterpret_cast<NTFSAttrHeader*>(oldList.data()));
  AddFileRecordPatches(refs.data(), collected, needed, nodes, base.Header());
}

}  // namespace resizer
