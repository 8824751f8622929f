// Files whose rewritten runlists no longer fit their FILE records during a
// resize: their attributes are re-cut into extents that fit, spread over
// the base record and as many extension records as needed behind a new
// attribute list, and kept as record and cluster patches that are written
// once the data has been copied.

#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_split_cpp { namespace {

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

} }  // namespace ntfs_split_cpp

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
  node->bytes.assign(ntfs_split_cpp::NTFSRound8(length), 0);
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
  node->bytes.assign(ntfs_split_cpp::NTFSRound8(offset + runsLength), 0);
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
    if (candidate.nonResident == 0 || !ntfs_split_cpp::NTFSSameName(candidate, attr)) continue;
    if (ExtentVcn(candidate) == vcn) return link;
    others = true;
  }
  // Extents of the attribute that do not continue where the last ended.
  if (others)
    ThrowDamage<CorruptRunList>(COMMON_LOCATION, "attribute list", kDamageSingle, kDamageNoOffset,
                                "extents of attribute 0x%X that do not continue at VCN %llu",
                                static_cast<unsigned int>(type), vcn);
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
    if (c != extent.lastVcn.Get() + 1)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "attribute list", kDamageSingle, kDamageNoOffset,
                                  "extents that end at VCN %llu, the last says %llu", c,
                                  static_cast<unsigned long long>(extent.lastVcn.Get()));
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
      if (lcn == kNone || length > old - patch.clusters.size())
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "attribute list", kDamageSingle, kDamageNoOffset,
                                    "runs of the list that are sparse or longer than its %llu clusters", old);
      for (unsigned long long i = 0; i < length; ++i) patch.clusters.push_back(lcn + i);
    }
    if (patch.clusters.size() != old)
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "attribute list", kDamageSingle, kDamageNoOffset,
                                  "runs of %llu clusters for a list of %llu",
                                  static_cast<unsigned long long>(patch.clusters.size()), old);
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
  node->bytes.assign(ntfs_split_cpp::NTFSRound8(kNonresHeaderSize + runsSize), 0);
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

// What the phases of one split share.
struct NTFSProcessor::SplitRun {
  SplitRun(NTFSProcessor& destination, FileRecord& baseRecord, unsigned long long number)
      : dest(destination), base(baseRecord), baseNumber(number) {}
  NTFSProcessor& dest;
  FileRecord& base;
  const unsigned long long baseNumber;
  unsigned long long shrink = 1;
  unsigned long long enlarge = 1;
  // The bytes a record has for attributes.
  std::uint32_t avail = 0;
  // The file's attributes, as the records will hold them.
  AttrListEntry* nodes = nullptr;
  // The base record, then the extension records by number.
  std::vector<NTFSFileReference> refs;
  // The old non-resident list, rewritten.
  std::vector<unsigned char> oldList;
  // The extents UpdateFileRecord removed from the base record.
  std::uint32_t dropped = 0;
  // The records the file takes, and whether the old list was consumed by
  // its patch.
  std::uint32_t needed = 1;
  bool listConsumed = false;
  // With a list: the $MFT's data extents, the list's bytes, its node and
  // the link to it, and the patch of its data when it went non-resident.
  bool mft = false;
  std::uint32_t mftExtents = 0;
  std::vector<unsigned char> list;
  AttrListEntry** listLink = nullptr;
  AttrListEntry* listNode = nullptr;
  unsigned char* patchData = nullptr;
  // The bytes taken in each record.
  std::vector<unsigned long long> fill;
};

void NTFSProcessor::LeaveUnpending(unsigned long long r) {
  if (r < m_recordsToUpdate.Count()) m_recordsToUpdate.Set(r, false);
}

void NTFSProcessor::SplitFile(const NTFSFileReference& ref) {
  if (m_destination == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no destination for placement");
  const unsigned long long baseNumber = Get(ref);
  FileRecord base(*this, true);
  base.Load(baseNumber);
  base.CheckFileRef(ref);
  if (Get(base.Header().baseRecord) != 0)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", baseNumber, kDamageNoOffset,
                                      "an extension where a base record is named");
  SplitRun run(*m_destination, base, baseNumber);
  run.shrink = m_shrinkFactor;
  run.enlarge = m_enlargeFactor;
  run.avail = (RecordBytes() - base.Header().attrOffset.Get() - 8u) & ~7u;
  ntfs_split_cpp::NTFSNodeListGuard guard{run.nodes};
  run.refs.push_back(ref);

  if (base.FindAttr(kAttrAttributeList, 0) != nullptr)
    SplitCollectListedAttributes(run);
  else
    SplitCollectRecordAttributes(run);
  const std::uint32_t collected = static_cast<std::uint32_t>(run.refs.size());
  SplitRecutExtents(run);

  unsigned long long length = 0;
  for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) length += node->Length();
  if (length > run.avail) {
    SplitPlaceMftData(run);
    SplitBuildList(run);
    SplitAssignRecords(run);
    SplitAddExtensionRecords(run);
    SplitNumberAttributes(run);
  } else {
    std::uint16_t id = 0;
    for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
      node->slot = 0;
      node->Attr().attrId.Set(id++);
    }
  }
  if (!run.oldList.empty() && !run.listConsumed)
    MakeAttrlistPatch(nullptr, reinterpret_cast<NTFSAttrHeader*>(run.oldList.data()));
  AddFileRecordPatches(run.refs.data(), collected, run.needed, run.nodes, base.Header());
}

// A file with an attribute list: every extent of every record, updated, in
// the list's order.
void NTFSProcessor::SplitCollectListedAttributes(SplitRun& run) {
  std::unique_ptr<File> file;
  if (run.base.FindAttr(kAttrAttributeList, 0)->nonResident == 0) {
    UpdateFileRecord(run.base, &run.dropped);
    file = std::make_unique<File>(run.base);
  } else {
    file = std::make_unique<File>(run.base);
    const unsigned long long sectors = file->ListSectors();
    m_indexSectorsByLog[6] -= std::min(m_indexSectorsByLog[6], sectors);
    run.dest.m_indexSectorsByLog[6] -= std::min(run.dest.m_indexSectorsByLog[6], sectors);
    UpdateFileRecord(run.base, &run.dropped);
    const NTFSAttrHeader* list = run.base.FindAttr(kAttrAttributeList, 0);
    if (list == nullptr || list->nonResident == 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: attribute list lost after update");
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    run.oldList.assign(bytes, bytes + list->attrLength.Get());
    // The extents were rescaled with the clusters; so are their entries.
    unsigned char* entries = file->List();
    for (std::uint32_t offset = 0; offset < file->ListLength();) {
      auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(entries + offset);
      const unsigned long long vcn = entry.startVcn.Get();
      if (vcn != 0) entry.startVcn.Set((vcn * run.shrink + run.enlarge - 1) / run.enlarge);
      offset += entry.entryLength.Get();
    }
  }

  // The file's records: the base, then its extension records by number.
  for (const NTFSAttrListRecord* entry = file->FirstEntry(); entry != nullptr; entry = file->NextEntry(entry)) {
    const unsigned long long r = Get(entry->reference);
    auto known = std::find_if(run.refs.begin(), run.refs.end(),
                              [r](const NTFSFileReference& k) { return Get(k) == r; });
    if (known != run.refs.end()) {
      if (known->sequence.Get() != entry->reference.sequence.Get())
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                          "listed with two sequence numbers");
      continue;
    }
    if (r >= m_mftBitmap.Count() || !m_mftBitmap.Get(r))
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                        "listed by an attribute list but not in use");
    run.refs.push_back(entry->reference);
  }
  ntfs_split_cpp::NTFSSortExtensions(run.refs);

  // Every extent, updated, in the list's order.
  std::vector<const NTFSAttrListRecord*> entries;
  for (const NTFSAttrListRecord* entry = file->FirstEntry(); entry != nullptr; entry = file->NextEntry(entry))
    entries.push_back(entry);
  std::vector<AttrListEntry*> clones(entries.size(), nullptr);
  FileRecord extension(*this, true);
  try {
    for (std::size_t k = 0; k < run.refs.size(); ++k) {
      const unsigned long long r = Get(run.refs[k]);
      LeaveUnpending(r);
      FileRecord* record = &run.base;
      std::uint32_t recordDropped = run.dropped;
      if (k > 0) {
        extension.Load(r);
        if (!extension.InUse())
          ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                            "an extension record that is free");
        run.base.CheckFileRef(extension.Header().baseRecord);
        UpdateFileRecord(extension, &recordDropped);
        // A recreated extension record is a new file record.
        if (r >= kFirstUserRecord) run.refs[k].sequence.Set(ntfs_split_cpp::NTFSNextSequence(run.refs[k].sequence.Get()));
        record = &extension;
      }
      std::uint32_t attributes = 0;
      for (NTFSAttrHeader* a = record->Attributes(); a->attrType.Get() != kAttrEnd; a = FileRecord::Next(a))
        if (!ntfs_split_cpp::NTFSIsUnnamed(*a, kAttrAttributeList)) ++attributes;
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
      if (found != attributes || missing != recordDropped)
        ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                          "%llu of %llu listed attributes found",
                                          static_cast<unsigned long long>(found),
                                          static_cast<unsigned long long>(attributes));
    }
  } catch (...) {
    for (AttrListEntry* c : clones) FreeAttrubutes(c);
    throw;
  }
  AttrListEntry** tail = &run.nodes;
  for (AttrListEntry* c : clones) {
    if (c == nullptr) continue;
    *tail = c;
    tail = &c->next;
  }
}

// A file in one record: its attributes, updated.
void NTFSProcessor::SplitCollectRecordAttributes(SplitRun& run) {
  LeaveUnpending(run.baseNumber);
  UpdateFileRecord(run.base, &run.dropped);
  AttrListEntry** at = &run.nodes;
  for (NTFSAttrHeader* a = run.base.Attributes(); a->attrType.Get() != kAttrEnd; a = FileRecord::Next(a))
    CloneAttribute(at, *a);
}

void NTFSProcessor::SplitRecutExtents(SplitRun& run) {
  for (AttrListEntry** position = &run.nodes; *position != nullptr;) {
    const NTFSAttrHeader& attr = (*position)->Attr();
    if (attr.nonResident != 0 && ExtentVcn(attr) == 0)
      ResplitAttribute(position, run.avail, kNone);
    else
      position = &(*position)->next;
  }
}

// The $MFT keeps its first data extent in the base record, mapping every
// record up to the first extension record (record 15 when it has none).
void NTFSProcessor::SplitPlaceMftData(SplitRun& run) {
  run.mft = run.baseNumber == kRecordMFT;
  if (run.mft) {
    if (run.refs.size() == 1) {
      FileRecord spare(*this);
      spare.Load(15);
      if (!spare.InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: record 15 is free");
      if (HasUpdatableAttributes(spare)) throw FullCopyingRequired(COMMON_LOCATION);
      NTFSFileReference r15;
      Set(r15, 15, spare.Header().sequenceNumber.Get());
      run.refs.push_back(r15);
      LeaveUnpending(15);
    }
    AttrListEntry** data = &run.nodes;
    while (*data != nullptr && !ntfs_split_cpp::NTFSIsUnnamed((*data)->Attr(), kAttrData)) data = &(*data)->next;
    if (*data == nullptr || (*data)->Attr().nonResident == 0 || ExtentVcn((*data)->Attr()) != 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: strange MFT data attribute");
    // The first extent maps every record up to the first extension record.
    const unsigned long long last = std::max<unsigned long long>(15, Get(run.refs[1]));
    const unsigned long long cut = (m_recordSectors * (last + 1) + run.dest.blockSectors - 1) / run.dest.blockSectors;
    ResplitAttribute(data, run.avail, cut);
    for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next)
      if (ntfs_split_cpp::NTFSIsUnnamed(node->Attr(), kAttrData) && node->Attr().nonResident != 0) ++run.mftExtents;
  }
}

void NTFSProcessor::SplitBuildList(SplitRun& run) {
  for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
    const NTFSAttrHeader& attr = node->Attr();
    const std::uint32_t entryLength = ntfs_split_cpp::NTFSRound8(kAttrListEntryMinimum + 2u * attr.nameLength);
    const std::size_t at = run.list.size();
    run.list.resize(at + entryLength, 0);
    auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(run.list.data() + at);
    entry.type.Set(attr.attrType.Get());
    entry.entryLength.Set(static_cast<std::uint16_t>(entryLength));
    entry.nameLength = attr.nameLength;
    entry.nameOffset = kAttrListEntryMinimum;
    std::memcpy(run.list.data() + at + kAttrListEntryMinimum, AttrName(attr), 2u * attr.nameLength);
    entry.startVcn.Set(ExtentVcn(attr));
  }
  run.listLink = &run.nodes;
  while (*run.listLink != nullptr && (*run.listLink)->Attr().attrType.Get() < kAttrAttributeList)
    run.listLink = &(*run.listLink)->next;
  {
    auto* node = new AttrListEntry;
    node->bytes.assign(ntfs_split_cpp::NTFSRound8(kResidentHeaderSize + static_cast<std::uint32_t>(run.list.size())), 0);
    auto& resident = reinterpret_cast<NTFSResidentAttr&>(node->Attr());
    resident.header.attrType.Set(kAttrAttributeList);
    resident.header.attrLength.Set(node->Length());
    resident.header.nameOffset.Set(kResidentHeaderSize);
    resident.valueLength.Set(static_cast<std::uint32_t>(run.list.size()));
    resident.valueOffset.Set(kResidentHeaderSize);
    std::memcpy(node->bytes.data() + kResidentHeaderSize, run.list.data(), run.list.size());
    node->next = *run.listLink;
    *run.listLink = node;
  }
  run.listNode = *run.listLink;
}

// Which record each attribute goes to.
void NTFSProcessor::SplitAssignRecords(SplitRun& run) {
  // The distribution over records of avail bytes each.
  for (;;) {
    run.fill.assign(1, 0);
    unsigned long long dataIndex = 0;
    for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
      node->slot = kNone;
      const NTFSAttrHeader& attr = node->Attr();
      const bool firstData = run.mft && ntfs_split_cpp::NTFSIsUnnamed(attr, kAttrData) && attr.nonResident != 0 && dataIndex++ == 0;
      if (attr.attrType.Get() == kAttrStandardInformation || node == run.listNode || firstData) {
        node->slot = 0;
        run.fill[0] += node->Length();
      }
    }
    if (run.fill[0] <= run.avail) break;
    if (run.listNode->Attr().nonResident != 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: attribute list runlist overflowed");
    run.patchData = MakeAttrlistPatch(
        run.listLink, run.oldList.empty() ? nullptr : reinterpret_cast<NTFSAttrHeader*>(run.oldList.data()));
    run.listConsumed = true;
    run.listNode = *run.listLink;
  }
  unsigned long long dataIndex = 0;
  for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
    const NTFSAttrHeader& attr = node->Attr();
    if (run.mft && ntfs_split_cpp::NTFSIsUnnamed(attr, kAttrData) && attr.nonResident != 0) {
      const unsigned long long j = dataIndex++;
      if (j == 0) continue;
      if (run.fill.size() <= j) run.fill.resize(j + 1, 0);
      if (run.fill[j] + node->Length() > run.avail)
        ThrowInternal(COMMON_LOCATION, "Internal error: failed to split mft data");
      node->slot = j;
      run.fill[j] += node->Length();
    }
  }
  for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
    if (node->slot != kNone) continue;
    if (node->Length() > run.avail) throw FullCopyingRequired(COMMON_LOCATION);
    unsigned long long s = 0;
    while (s < run.fill.size() && run.fill[s] + node->Length() > run.avail) ++s;
    if (s == run.fill.size()) run.fill.push_back(0);
    node->slot = s;
    run.fill[s] += node->Length();
  }
  run.needed = static_cast<std::uint32_t>(std::max<unsigned long long>(run.fill.size(), run.mftExtents));
}

void NTFSProcessor::SplitAddExtensionRecords(SplitRun& run) {
  if (run.needed > run.refs.size()) {
    FileRecord free(*this);
    unsigned long long r = 24;
    while (run.refs.size() < run.needed) {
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
      LeaveUnpending(r);
      NTFSFileReference added;
      Set(added, r, ntfs_split_cpp::NTFSNextSequence(sequence));
      run.refs.push_back(added);
      ++r;
    }
    ntfs_split_cpp::NTFSSortExtensions(run.refs);
  }
}

void NTFSProcessor::SplitNumberAttributes(SplitRun& run) {
  std::vector<std::uint16_t> ids(run.needed, 0);
  std::size_t at = 0;
  for (AttrListEntry* node = run.nodes; node != nullptr; node = node->next) {
    const std::uint16_t id = ids[node->slot]++;
    node->Attr().attrId.Set(id);
    if (node == run.listNode) continue;
    auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(run.list.data() + at);
    entry.reference = run.refs[node->slot];
    entry.attrId.Set(id);
    at += entry.entryLength.Get();
  }
  if (run.patchData != nullptr)
    std::memcpy(run.patchData, run.list.data(), run.list.size());
  else
    std::memcpy(ResidentValue(run.listNode->Attr()), run.list.data(), run.list.size());
}

}  // namespace resizer
