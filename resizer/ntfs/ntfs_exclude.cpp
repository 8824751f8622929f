// The clean-up of a volume restored from an image that left files out: the
// records of the files left out are freed, the MFT bitmap and $Bitmap are
// rebuilt from the records kept, the index entries that name freed records
// are removed and $LogFile is emptied, so that the volume needs no check.

#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/bitmap_views.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_exclude_cpp { namespace {

constexpr unsigned long long kExcludeBufferBytes = 16ull << 20;

} }  // namespace ntfs_exclude_cpp

void NTFSProcessor::ResetLogFile(AlignedBuffer& buffer) {
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long piece = buffer.Size() / clusterBytes;
  std::memset(buffer.Data(), 0xFF, buffer.Size());
  FileRecord record(*this);
  record.Load(kRecordLogFile);
  if (!record.InUse())
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordLogFile, kDamageNoOffset,
                                   "the log file's record is not in use");
  File file(record);
  FileRecord* holder = nullptr;
  unsigned long long vcn = 0;
  bool any = false;
  for (;;) {
    const NTFSAttrHeader* attr = file.FindAttr(holder, kAttrData, vcn);
    if (attr == nullptr) break;
    if (attr->nonResident == 0)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record",
                                     holder != nullptr ? holder->Number() : kRecordLogFile, kDamageNoOffset,
                                     "a resident log file extent at VCN %llu", vcn);
    any = true;
    Runlist runs(*this, *attr);
    unsigned long long lcn = 0;
    unsigned long long length = 0;
    const unsigned long long start = vcn;
    while (runs.GetRun(lcn, length)) {
      if (lcn == kNone)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record",
                                    holder != nullptr ? holder->Number() : kRecordLogFile, kDamageNoOffset,
                                    "a sparse run in the log file at VCN %llu", vcn);
      if (length > kNone - vcn)
        ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record",
                                    holder != nullptr ? holder->Number() : kRecordLogFile, kDamageNoOffset,
                                    "a run of %llu clusters at VCN %llu overflows", length, vcn);
      for (unsigned long long done = 0; done < length;) {
        const unsigned long long take = std::min(piece, length - done);
        Write((lcn + done) * blockSectors, take * blockSectors, buffer.Data());
        done += take;
      }
      vcn += length;
    }
    if (vcn == start) break;
  }
  if (!any)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", kRecordLogFile, kDamageNoOffset,
                                   "a log file without data");
}

void NTFSProcessor::KeepOrFreeRecord(FileRecord& record, unsigned long long number, const unsigned char* image,
                                     Bitmap& kept, Bitmap& clusters) {
  try {
    record.Load(number, image);
  } catch (const NoFileRecordMagic&) {
    // Not a record at all, yet marked in use.
    ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                  "marked in use in the MFT bitmap but not a file record");
  }
  if (!record.InUse())
    ThrowDamage<CorruptMFTBitmap>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                  "marked in use in the MFT bitmap but free");
  const unsigned long long base = record.BaseRecord();
  if (base >= m_mftBitmap.Count() || !m_mftBitmap.Get(base))
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                      "its base record %llu is not in use", base);
  NTFSFileRecord& header = record.Header();
  if (!FilterKeeps(base)) {
    // A later reference with the old sequence number no longer matches.
    const std::uint16_t sequence = header.sequenceNumber.Get();
    header.sequenceNumber.Set(static_cast<std::uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1));
    header.recordFlags.Set(static_cast<std::uint16_t>(header.recordFlags.Get() & ~kRecordInUse));
    record.Save();
    return;
  }
  kept.Set(number, true);
  NTFSAttrHeader* indexRoot = nullptr;
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr)) {
    const std::uint32_t type = attr->attrType.Get();
    if (attr->nonResident != 0) {
      const auto& non = reinterpret_cast<const NTFSNonresAttr&>(*attr);
      Runlist runs(*this, *attr);
      unsigned long long lcn = 0;
      unsigned long long length = 0;
      unsigned long long total = 0;
      while (runs.GetRun(lcn, length)) {
        if (length > kNone - total)
          ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                      "attribute 0x%X: runs of more than 2^64 clusters",
                                      static_cast<unsigned int>(type));
        total += length;
        if (lcn == kNone) continue;
        // Two kept records claiming one cluster.
        if (SimpleCount(clusters, lcn, lcn + length) != 0)
          ThrowDamage<CorruptRunList>(COMMON_LOCATION, "MFT record", number, lcn * blockSectors * sectorSize,
                                      "attribute 0x%X: clusters %llu+%llu already held by a kept record",
                                      static_cast<unsigned int>(type), lcn, length);
        clusters.SetRange(lcn, lcn + length, true);
      }
      if (total != non.lastVcn.Get() - non.startVcn.Get() + 1)
        ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                       "attribute 0x%X: runs of %llu clusters for VCNs %llu to %llu",
                                       static_cast<unsigned int>(type), total,
                                       static_cast<unsigned long long>(non.startVcn.Get()),
                                       static_cast<unsigned long long>(non.lastVcn.Get()));
    }
    if (type == kAttrFileName && attr->nameLength == 0) {
      if (attr->nonResident != 0)
        ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                       "a non-resident file name");
      const std::uint32_t length = ResidentLength(*attr);
      const auto& name = *reinterpret_cast<const NTFSFileName*>(ResidentValue(*attr));
      if (length < kFileNameHeaderSize || kFileNameHeaderSize + 2u * name.nameLength > length)
        ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                       "a file name of %u bytes", length);
      const unsigned long long parent = Get(name.parent);
      if (parent >= m_mftRecordCount)
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                          "a file name whose parent %llu is beyond the MFT's %llu records", parent,
                                          m_mftRecordCount);
      if (parent == kRecordExtend) {
        const unsigned char* chars = reinterpret_cast<const unsigned char*>(&name) + kFileNameHeaderSize;
        bool special = false;
        if (NameIs(chars, name.nameLength, kNameObjId, 6)) {
          m_objIdRecord = base;
          special = true;
        }
        if (NameIs(chars, name.nameLength, kNameReparse, 8)) {
          m_reparseRecord = base;
          special = true;
        }
        // Their indexes name files by record: they are cleaned later.
        if (special) m_largeIndexDirs.Set(base, true);
      }
    }
    if (type == kAttrIndexRoot && indexRoot == nullptr && NameIs(AttrName(*attr), attr->nameLength, kNameI30, 4))
      indexRoot = attr;
  }
  bool changed = indexRoot != nullptr && DeleteFilesFromIndexRoot(record, indexRoot);
  if (number == base) {
    // A file with an attribute list may hold names in its extension
    // records, and each of its names has an entry in the list: such a file
    // is cleaned once every record is read.
    if (record.FindAttr(kAttrAttributeList, 0) != nullptr)
      m_listedFiles.push_back(number);
    else if (DropNamesInFreedDirectories(record))
      changed = true;
  }
  if (changed) record.Save();
}

void NTFSProcessor::DropListedNamesInFreedDirectories(Bitmap& kept) {
  struct Name {
    std::uint32_t entry;        // its entry's offset in the list
    unsigned long long record;  // the record that holds it
    std::uint16_t id;
    bool keep;
    bool link;  // not the DOS form of another name
  };
  for (const unsigned long long number : m_listedFiles) {
    FileRecord base(*this);
    base.Load(number);
    std::vector<unsigned char> list;
    std::vector<Name> names;
    {
      File file(base);
      list.assign(file.List(), file.List() + file.ListLength());
      for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
        if (entry->type.Get() != kAttrFileName || entry->nameLength != 0) continue;
        FileRecord* holder = nullptr;
        const NTFSAttrHeader* attr = file.FindAttr(holder, *entry);
        if (attr->nonResident != 0)
          ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : number,
                                         kDamageNoOffset, "a non-resident file name");
        const std::uint32_t length = ResidentLength(*attr);
        const auto& name = *reinterpret_cast<const NTFSFileName*>(ResidentValue(*attr));
        if (length < kFileNameHeaderSize || kFileNameHeaderSize + 2u * name.nameLength > length)
          ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", holder != nullptr ? holder->Number() : number,
                                         kDamageNoOffset, "a file name of %u bytes", length);
        const auto offset = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(entry) - file.List());
        names.push_back({offset, holder->Number(), entry->attrId.Get(), FilterKeeps(Get(name.parent)),
                         name.nameSpace != 2});
      }
    }
    // Only when a name stays: a file whose every name lies in a freed
    // directory is one the filter could not have kept.
    const bool anyKept = std::any_of(names.begin(), names.end(), [](const Name& n) { return n.keep; });
    const bool anyDropped = std::any_of(names.begin(), names.end(), [](const Name& n) { return !n.keep; });
    if (!anyKept || !anyDropped) continue;

    unsigned int links = 0;
    std::vector<std::uint32_t> droppedEntries;
    for (const Name& n : names) {
      if (n.keep) continue;
      droppedEntries.push_back(n.entry);
      if (n.link) ++links;
      const auto& entry = *reinterpret_cast<const NTFSAttrListRecord*>(list.data() + n.entry);
      if (n.record == number) {
        NTFSAttrHeader* attr = base.FindAttr(entry);
        if (attr == nullptr)
          ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                            "no attribute 0x%X its attribute list names",
                                            static_cast<unsigned int>(entry.type.Get()));
        base.ResizeAttribute(attr, 0, false);
        continue;
      }
      FileRecord extension(*this);
      extension.Load(n.record);
      NTFSAttrHeader* attr = extension.FindAttr(entry);
      if (attr == nullptr)
        ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", n.record, kDamageNoOffset,
                                          "no attribute 0x%X its base record %llu lists",
                                          static_cast<unsigned int>(entry.type.Get()), number);
      extension.ResizeAttribute(attr, 0, false);
      if (extension.Attributes()->attrType.Get() == kAttrEnd) {
        // Nothing of the file is left in it: the record goes, as the
        // records of the files left out go.
        NTFSFileRecord& header = extension.Header();
        const std::uint16_t sequence = header.sequenceNumber.Get();
        header.sequenceNumber.Set(static_cast<std::uint16_t>(sequence == 0xFFFF ? 1 : sequence + 1));
        header.recordFlags.Set(static_cast<std::uint16_t>(header.recordFlags.Get() & ~kRecordInUse));
        if (n.record < kept.Count()) kept.Set(n.record, false);
      }
      extension.Save();
    }

    // The list without the dropped names' entries.
    std::vector<unsigned char> shorter;
    shorter.reserve(list.size());
    for (std::uint32_t at = 0; at < list.size();) {
      const std::uint32_t length = reinterpret_cast<const NTFSAttrListRecord*>(list.data() + at)->entryLength.Get();
      if (std::find(droppedEntries.begin(), droppedEntries.end(), at) == droppedEntries.end())
        shorter.insert(shorter.end(), list.begin() + at, list.begin() + at + length);
      at += length;
    }
    NTFSAttrHeader* listAttr = base.FindAttr(kAttrAttributeList, 0);
    if (listAttr == nullptr)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset, "no attribute list");
    const auto length = static_cast<std::uint32_t>(shorter.size());
    if (listAttr->nonResident == 0) {
      auto& resident = reinterpret_cast<NTFSResidentAttr&>(*listAttr);
      std::memcpy(ResidentValue(*listAttr), shorter.data(), length);
      resident.valueLength.Set(length);
      base.ResizeAttribute(listAttr, resident.valueOffset.Get() + length, false);
    } else {
      // Rewritten in place: it only shrinks, its clusters stay its own.
      auto& non = reinterpret_cast<NTFSNonresAttr&>(*listAttr);
      const unsigned long long sectorBytes = sectorSize;
      const unsigned long long spc = blockSectors;
      const unsigned long long sectors = (length + sectorBytes - 1) / sectorBytes;
      AlignedBuffer buffer;
      buffer.Allocate(static_cast<std::size_t>(std::max(1ull, sectors) * sectorBytes), std::max(sectorSize, 8u));
      std::memset(buffer.Data(), 0, buffer.Size());
      std::memcpy(buffer.Data(), shorter.data(), length);
      Runlist runs(*this, *listAttr);
      unsigned long long done = 0;
      unsigned long long lcn = 0;
      unsigned long long run = 0;
      while (done < sectors) {
        if (!runs.GetRun(lcn, run) || lcn == kNone)
          ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", number, kDamageNoOffset,
                                            "the attribute list's runs end or are sparse at sector %llu of %llu", done,
                                            static_cast<unsigned long long>(sectors));
        const unsigned long long count = std::min(sectors - done, run * spc);
        Write(lcn * spc, count, buffer.Data() + done * sectorBytes);
        done += count;
      }
      non.dataSize.Set(length);
      non.initializedSize.Set(length);
    }
    NTFSFileRecord& header = base.Header();
    const unsigned int count = header.linkCount.Get();
    header.linkCount.Set(static_cast<std::uint16_t>(count > links ? count - links : 1));
    base.Save();
  }
  m_listedFiles.clear();
}

bool NTFSProcessor::DropNamesInFreedDirectories(FileRecord& record) {
  const auto parentOf = [](const NTFSAttrHeader& attr) {
    return Get(reinterpret_cast<const NTFSFileName*>(ResidentValue(attr))->parent);
  };
  const auto isName = [](const NTFSAttrHeader& attr) {
    return attr.attrType.Get() == kAttrFileName && attr.nameLength == 0 && attr.nonResident == 0;
  };
  // Only when a name stays: a file whose every name lies in a freed
  // directory is one the filter could not have kept.
  bool anyKept = false;
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd; attr = FileRecord::Next(attr))
    if (isName(*attr) && FilterKeeps(parentOf(*attr))) anyKept = true;
  if (!anyKept) return false;
  bool dropped = false;
  NTFSFileRecord& header = record.Header();
  for (NTFSAttrHeader* attr = record.Attributes(); attr->attrType.Get() != kAttrEnd;) {
    if (!isName(*attr) || FilterKeeps(parentOf(*attr))) {
      attr = FileRecord::Next(attr);
      continue;
    }
    // A DOS name is the short form of another name, not a link of its own.
    const bool link = reinterpret_cast<const NTFSFileName*>(ResidentValue(*attr))->nameSpace != 2;
    if (link && header.linkCount.Get() > 1)
      header.linkCount.Set(static_cast<std::uint16_t>(header.linkCount.Get() - 1));
    // The attributes after it move up into its place.
    attr = record.ResizeAttribute(attr, 0, false);
    dropped = true;
  }
  return dropped;
}

void NTFSProcessor::DeleteExcludedFiles() {
  const unsigned long long recordBytes = RecordBytes();
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long count = m_mftRecordCount;
  // The system records are never left out, whatever the bitmap says: without
  // them there is no volume.
  {
    Bitmap keep;
    keep.Init(count, 0);
    const unsigned long long given = std::min(count, m_filterBitmap.Count());
    for (unsigned long long r = 0; r < given; ++r)
      if (m_filterBitmap.Get(r)) keep.Set(r, true);
    keep.SetRange(0, std::min<unsigned long long>(count, kFirstUserRecord), true);
    m_filterBitmap = keep;
  }
  AlignedBuffer buffer;
  // Whole clusters, whole records and at least 16 MiB.
  const unsigned long long unit = std::max(clusterBytes, recordBytes);
  const unsigned long long bytes = std::max(unit, ntfs_exclude_cpp::kExcludeBufferBytes / unit * unit);
  buffer.Allocate(static_cast<std::size_t>(bytes), std::max(sectorSize, 8u));
  m_largeIndexDirs.Init(count, 0);
  m_objIdRecord = kNone;
  m_reparseRecord = kNone;

  ResetLogFile(buffer);

  LoadMFTBitmap();
  m_listedFiles.clear();
  Bitmap kept;
  kept.Init(count, 0);
  Bitmap clusters;
  clusters.Init(blockCount, 0);
  if (m_backupBootInMiddle) clusters.Set(blockCount / 2, true);

  // The records in use, consecutive ones of one MFT run read together.
  FileRecord record(*this);
  ScanMftRecords(buffer, bytes / recordBytes, true,
                 [&](unsigned long long number, unsigned char* image, const MftTransfer&) {
                   KeepOrFreeRecord(record, number, image, kept, clusters);
                 });

  DropListedNamesInFreedDirectories(kept);

  {
    FileRecord mft(*this);
    mft.Load(kRecordMFT);
    File file(mft);
    SaveBitmap(kept, 0x00, file, kAttrBitmap, nullptr, 0, CorruptMFTBitmap::kCode, TEXT_RESERR_CorruptMFTBitmap);
  }
  {
    FileRecord bitmap(*this);
    bitmap.Load(kRecordBitmap);
    File file(bitmap);
    SaveBitmap(clusters, 0xFF, file, kAttrData, nullptr, 0, CorruptBlockBitmap::kCode, TEXT_RESERR_CorruptBlockBitmap);
  }
  m_mftBitmap = kept;

  // Indexes with buffers, and those of $ObjId and $Reparse, are rebuilt
  // now that every record's fate is written.
  for (unsigned long long r = 0; r < count; ++r) {
    if (!m_largeIndexDirs.Get(r)) continue;
    FileRecord base(*this);
    base.Load(r);
    File file(base);
    DeleteFilesFromIndexes(file);
  }
}

}  // namespace resizer
