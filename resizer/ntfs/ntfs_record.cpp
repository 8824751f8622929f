#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_record_cpp { namespace {

constexpr std::uint32_t kMaxAttributeListBytes = 0x80000000u;

std::uint32_t NTFSRoundUp8(std::uint32_t value) { return (value + 7u) & ~7u; }

} }  // namespace ntfs_record_cpp

// ---- FileRecord ------------------------------------------------------------

NTFSProcessor::FileRecord::FileRecord(NTFSProcessor& owner, bool expandable)
    : m_owner(owner), m_size(owner.RecordBytes()), m_expandable(expandable) {
  if (m_size < kNTFSStride) ThrowInternal(COMMON_LOCATION, "Internal error: invalid file record size");
  m_buffer.Allocate(m_size, std::max<std::size_t>(owner.GetSectorSize(), 8));
  std::memset(m_buffer.Data(), 0, m_size);
}

void NTFSProcessor::FileRecord::NotInitialized() const {
  if (!m_loaded) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to read non-initialized file record");
}

void NTFSProcessor::FileRecord::Load(unsigned long long number, const void* image) {
  if (m_loaded && m_number == number) return;
  m_loaded = false;
  if (m_buffer.Size() != m_size) {
    // A grown expandable record goes back to one record's buffer.
    AlignedBuffer fresh;
    fresh.Allocate(m_size, std::max<std::size_t>(m_owner.GetSectorSize(), 8));
    m_buffer = std::move(fresh);
  }
  if (image != nullptr)
    std::memcpy(m_buffer.Data(), image, m_size);
  else
    m_owner.ReadWriteFileRecord(false, m_buffer.Data(), number);
  m_number = number;
  Validate();
  m_loaded = true;
}

void NTFSProcessor::FileRecord::Validate() {
  NTFSFileRecord& header = Header();
  if (header.header.magic.Get() != kNTFSFileMagic) throw NoFileRecordMagic(COMMON_LOCATION);
  if (header.bytesAllocated.Get() != m_size)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                   "%llu bytes allocated in a record of %u",
                                   static_cast<unsigned long long>(header.bytesAllocated.Get()), m_size);
  const bool inUse = (header.recordFlags.Get() & kRecordInUse) != 0;
  if (!UnpatchRecord(m_buffer.Data(), kNTFSFileUsaOffset, m_size)) {
    if (inUse)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                     "an update sequence that does not match its sectors");
    throw NoFileRecordMagic(COMMON_LOCATION);
  }
  // A free record is only ever reused as a whole.
  if (!inUse) return;
  const unsigned long long bytesInUse = header.bytesInUse.Get();
  const unsigned long long attrOffset = header.attrOffset.Get();
  if (bytesInUse > m_size)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                   "%llu bytes in use in a record of %u", bytesInUse, m_size);
  if (attrOffset < header.header.usaOffset.Get() + 2ull * header.header.usaCount.Get())
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                   "attributes at byte %llu, inside the update sequence", attrOffset);
  if (attrOffset + 4 > bytesInUse)
    ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                   "attributes at byte %llu beyond the %llu bytes in use", attrOffset, bytesInUse);
  unsigned long long offset = attrOffset;
  std::uint32_t previous = 0;
  for (;;) {
    const unsigned long long rest = bytesInUse - offset - 4;
    const auto& attr = *reinterpret_cast<const NTFSAttrHeader*>(m_buffer.Data() + offset);
    const std::uint32_t type = Common::LoadLE32(m_buffer.Data() + offset);
    if (type == kAttrEnd) {
      if (rest >= 5)
        ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                       "%llu bytes after the end marker at byte %llu", rest, offset);
      return;
    }
    if (rest < kResidentHeaderSize || attr.attrLength.Get() > rest)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                     "an attribute at byte %llu longer than the %llu bytes left", offset, rest);
    if (!CheckAttributeHeader(attr) || type < previous)
      ThrowDamage<CorruptFileRecord>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                     "attribute 0x%X at byte %llu %s", static_cast<unsigned int>(type), offset,
                                     type < previous ? "is out of order" : "has a header that does not hold together");
    previous = type;
    offset += attr.attrLength.Get();
  }
}

void NTFSProcessor::FileRecord::Create(unsigned long long number, const NTFSFileRecord* templ) {
  m_loaded = false;
  if (m_buffer.Size() != m_size) {
    AlignedBuffer fresh;
    fresh.Allocate(m_size, std::max<std::size_t>(m_owner.GetSectorSize(), 8));
    m_buffer = std::move(fresh);
  }
  std::memset(m_buffer.Data(), 0, m_size);
  m_number = number;
  NTFSFileRecord& header = Header();
  if (templ != nullptr) {
    // A template contributes its header only.
    const std::uint32_t head =
        std::min<std::uint32_t>({templ->attrOffset.Get(), templ->bytesInUse.Get(), m_size});
    std::memcpy(m_buffer.Data(), templ, head);
  } else {
    header.header.magic.Set(kNTFSFileMagic);
    header.header.usaOffset.Set(kNTFSFileUsaOffset);
    header.header.usaCount.Set(static_cast<std::uint16_t>(m_size / kNTFSStride + 1));
    header.recordFlags.Set(kRecordInUse);
    const auto sequence = static_cast<std::uint16_t>(number);
    header.sequenceNumber.Set(sequence == 0 ? 1 : sequence);
    header.attrOffset.Set(static_cast<std::uint16_t>((2u * header.header.usaCount.Get() + 49u) & ~7u));
  }
  const std::uint32_t attrOffset = header.attrOffset.Get();
  if (attrOffset < sizeof(NTFSFileRecord) - 4 || attrOffset + 8 > m_size)
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to save invalid record");
  if (attrOffset >= sizeof(NTFSFileRecord)) header.recordNumber.Set(static_cast<std::uint32_t>(number));
  header.bytesAllocated.Set(m_size);
  header.nextAttrId.Set(1);
  header.bytesInUse.Set(attrOffset + 8);
  Common::StoreLE32(m_buffer.Data() + attrOffset, kAttrEnd);
  m_loaded = true;
}

void NTFSProcessor::FileRecord::Save(void* destination) {
  if (!m_loaded) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to save invalid record");
  NTFSFileRecord& header = Header();
  const std::uint32_t bytesInUse = header.bytesInUse.Get();
  if (header.bytesAllocated.Get() < bytesInUse || bytesInUse > m_size)
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to save expanded record");
  std::memset(m_buffer.Data() + bytesInUse, 0, m_size - bytesInUse);
  if (!PatchRecord(m_buffer.Data(), m_size))
    ThrowInternal(COMMON_LOCATION, "Internal error: attempt to save invalid record");
  // The buffer holds the patched image until it is undone.
  m_loaded = false;
  if (destination != nullptr)
    std::memcpy(destination, m_buffer.Data(), m_size);
  else
    m_owner.ReadWriteFileRecord(true, m_buffer.Data(), m_number);
  if (!UnpatchRecord(m_buffer.Data(), kNTFSFileUsaOffset, m_size))
    ThrowInternal(COMMON_LOCATION, "Internal error: failed to unpatch file record");
  m_loaded = true;
}

void NTFSProcessor::FileRecord::CheckFileRef(const NTFSFileReference& ref) const {
  NotInitialized();
  if (Get(ref) != m_number || !InUse() || ref.sequence.Get() != Header().sequenceNumber.Get())
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                      "a reference to record %llu sequence %u does not match it",
                                      static_cast<unsigned long long>(Get(ref)),
                                      static_cast<unsigned int>(ref.sequence.Get()));
}

unsigned long long NTFSProcessor::FileRecord::BaseRecord() const {
  NotInitialized();
  if (!InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: FileRecord::BaseRecord called for unused record");
  const unsigned long long base = Get(Header().baseRecord);
  return base == 0 ? m_number : base;
}

NTFSAttrHeader* NTFSProcessor::FileRecord::Attributes() {
  NotInitialized();
  if (!InUse()) ThrowInternal(COMMON_LOCATION, "Internal error: FileRecord::Atributes called for unused record");
  return reinterpret_cast<NTFSAttrHeader*>(m_buffer.Data() + Header().attrOffset.Get());
}

NTFSAttrHeader* NTFSProcessor::FileRecord::FindAttr(std::uint32_t type, unsigned long long vcn, const char16_t* name,
                                                    std::uint32_t nameLength) {
  if (type == kAttrEnd) ThrowInternal(COMMON_LOCATION, "Internal error: invalid attribute type in FileRecord::FindAttr");
  // Types are ordered, and the end marker is larger than every type.
  for (NTFSAttrHeader* attr = Attributes(); attr->attrType.Get() <= type; attr = Next(attr)) {
    if (attr->attrType.Get() != type || ExtentVcn(*attr) != vcn) continue;
    if (NameIs(AttrName(*attr), attr->nameLength, name, nameLength)) return attr;
  }
  return nullptr;
}

NTFSAttrHeader* NTFSProcessor::FileRecord::FindAttr(const NTFSAttrListRecord& entry) {
  CheckFileRef(entry.reference);
  const std::uint32_t type = entry.type.Get();
  if (type == kAttrEnd)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_number, kDamageNoOffset,
                                      "an attribute list entry of the end type");
  const unsigned char* name = reinterpret_cast<const unsigned char*>(&entry) + entry.nameOffset;
  for (NTFSAttrHeader* attr = Attributes(); attr->attrType.Get() <= type; attr = Next(attr)) {
    if (attr->attrType.Get() != type || attr->attrId.Get() != entry.attrId.Get()) continue;
    if (ExtentVcn(*attr) != entry.startVcn.Get()) continue;
    if (NameIs(AttrName(*attr), attr->nameLength, name, entry.nameLength)) return attr;
  }
  return nullptr;
}

NTFSAttrHeader* NTFSProcessor::FileRecord::ResizeAttribute(NTFSAttrHeader* attr, std::uint32_t length, bool insert) {
  NotInitialized();
  unsigned char* data = m_buffer.Data();
  NTFSFileRecord& header = Header();
  const unsigned long long bytesInUse = header.bytesInUse.Get();
  const auto* position = reinterpret_cast<unsigned char*>(attr);
  if (position < data + header.attrOffset.Get() || position >= data + bytesInUse)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid attribute in ResizeAttribute");
  const unsigned long long offset = static_cast<unsigned long long>(position - data);
  const unsigned long long oldLength = insert ? 0 : attr->attrLength.Get();
  if (offset + oldLength > bytesInUse)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid attribute in ResizeAttribute");
  const unsigned long long newLength = ntfs_record_cpp::NTFSRoundUp8(length);
  if (newLength >= oldLength && oldLength >= length) return attr;
  const long long delta = static_cast<long long>(newLength) - static_cast<long long>(oldLength);
  const unsigned long long newInUse = bytesInUse + delta;
  if (delta > 0) {
    if (!m_expandable && newInUse > header.bytesAllocated.Get()) throw FullCopyingRequired(COMMON_LOCATION);
    if (newInUse > m_buffer.Size()) {
      if (!m_expandable || newInUse > 0xFFFFFFFFull) throw FullCopyingRequired(COMMON_LOCATION);
      const std::size_t grown = std::max<std::size_t>(2 * m_buffer.Size(), newInUse);
      AlignedBuffer bigger;
      bigger.Allocate(grown, std::max<std::size_t>(m_owner.GetSectorSize(), 8));
      std::memcpy(bigger.Data(), data, m_buffer.Size());
      std::memset(bigger.Data() + m_buffer.Size(), 0, grown - m_buffer.Size());
      m_buffer = std::move(bigger);
      data = m_buffer.Data();
      attr = reinterpret_cast<NTFSAttrHeader*>(data + offset);
    }
  }
  unsigned char* tail = data + offset + oldLength;
  std::memmove(tail + delta, tail, static_cast<std::size_t>(bytesInUse - offset - oldLength));
  if (delta > 0) std::memset(tail, 0, static_cast<std::size_t>(delta));
  if (newLength != 0) attr->attrLength.Set(static_cast<std::uint32_t>(newLength));
  Header().bytesInUse.Set(static_cast<std::uint32_t>(newInUse));
  return attr;
}

// ---- File ------------------------------------------------------------------

NTFSProcessor::File::File(FileRecord& base) : m_owner(base.Owner()), m_base(base), m_extension(base.Owner()) {
  base.NotInitialized();
  if (!base.InUse() || Get(base.Header().baseRecord) != 0)
    ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                      "a file made over a record that is free or an extension");
  NTFSAttrHeader* list = base.FindAttr(kAttrAttributeList, 0);
  if (list == nullptr) return;
  if (list->nonResident == 0) {
    m_list = ResidentValue(*list);
    m_listLength = ResidentLength(*list);
  } else {
    ReadNonResidentList(*list);
  }
  m_owner.CheckAttributeList(m_list, m_listLength, base);
  if (list->nonResident == 0) return;
  for (const NTFSAttrListRecord* entry = FirstEntry(); entry != nullptr; entry = NextEntry(entry)) {
    if (entry->startVcn.Get() != 0) {
      m_listSectors = static_cast<std::uint32_t>(m_listBuffer.Size() / m_owner.GetSectorSize());
      break;
    }
  }
}

void NTFSProcessor::File::ReadNonResidentList(const NTFSAttrHeader& attr) {
  const auto& non = reinterpret_cast<const NTFSNonresAttr&>(attr);
  if (attr.attrFlags.Get() != 0)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                      "attribute list flags 0x%X", static_cast<unsigned int>(attr.attrFlags.Get()));
  const unsigned long long dataSize = non.dataSize.Get();
  if (dataSize == 0 || dataSize > ntfs_record_cpp::kMaxAttributeListBytes)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                      "an attribute list of %llu bytes", dataSize);
  // During a resize the list already lies on the destination volume.
  NTFSProcessor& io = m_owner.Redirected() ? *m_owner.Destination() : m_owner;
  const unsigned long long spc = io.SectorsPerCluster();
  const unsigned long long sectorBytes = io.GetSectorSize();
  // The size is bounded by what the extent allocates and maps before it
  // sizes the buffer, so a crafted size cannot make a huge allocation.
  if (dataSize > non.allocatedSize.Get())
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                      "an attribute list of %llu bytes in %llu allocated", dataSize,
                                      static_cast<unsigned long long>(non.allocatedSize.Get()));
  Runlist runs(io, attr);
  unsigned long long mapped = 0;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (mapped * spc * sectorBytes < dataSize && runs.GetRun(lcn, length)) {
    if (lcn == kNone)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                        "a sparse run in the attribute list");
    mapped += std::min<unsigned long long>(length, ntfs_record_cpp::kMaxAttributeListBytes);
  }
  if (mapped * spc * sectorBytes < dataSize)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                      "an attribute list of %llu bytes with %llu clusters mapped", dataSize, mapped);
  const unsigned long long sectors = (dataSize + sectorBytes - 1) / sectorBytes;
  m_listBuffer.Allocate(static_cast<std::size_t>(sectors * sectorBytes), std::max<unsigned long long>(sectorBytes, 8));
  runs.Rewind();
  unsigned long long done = 0;
  while (done < sectors) {
    if (!runs.GetRun(lcn, length) || lcn == kNone)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", m_base.Number(), kDamageNoOffset,
                                        "the attribute list's runs end or are sparse at sector %llu of %llu", done,
                                        sectors);
    const unsigned long long count = std::min(sectors - done, length * spc);
    io.Read(lcn * spc, count, m_listBuffer.Data() + done * sectorBytes);
    done += count;
  }
  m_list = m_listBuffer.Data();
  m_listLength = static_cast<std::uint32_t>(dataSize);
}

const NTFSAttrListRecord* NTFSProcessor::File::NextEntry(const NTFSAttrListRecord* entry) const {
  const unsigned char* next = reinterpret_cast<const unsigned char*>(entry) + entry->entryLength.Get();
  if (next >= m_list + m_listLength) return nullptr;
  return reinterpret_cast<const NTFSAttrListRecord*>(next);
}

const NTFSAttrListRecord* NTFSProcessor::File::FindAttrListRecord(std::uint32_t type, unsigned long long vcn,
                                                                  const char16_t* name,
                                                                  std::uint32_t nameLength) const {
  for (const NTFSAttrListRecord* entry = FirstEntry(); entry != nullptr; entry = NextEntry(entry)) {
    const std::uint32_t entryType = entry->type.Get();
    if (entryType < type) continue;
    if (entryType > type) break;
    if (entry->startVcn.Get() != vcn) continue;
    const unsigned char* entryName = reinterpret_cast<const unsigned char*>(entry) + entry->nameOffset;
    if (NameIs(entryName, entry->nameLength, name, nameLength)) return entry;
  }
  return nullptr;
}

NTFSAttrHeader* NTFSProcessor::File::FindAttr(FileRecord*& holder, const NTFSAttrListRecord& entry) {
  FileRecord* record = &m_base;
  if (Get(entry.reference) != m_base.Number()) {
    m_extension.Load(Get(entry.reference));
    record = &m_extension;
  }
  NTFSAttrHeader* attr = record->FindAttr(entry);
  if (attr == nullptr)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", Get(entry.reference), kDamageNoOffset,
                                      "no attribute 0x%X its base record %llu lists",
                                      static_cast<unsigned int>(entry.type.Get()), m_base.Number());
  holder = record;
  return attr;
}

NTFSAttrHeader* NTFSProcessor::File::FindAttr(FileRecord*& holder, std::uint32_t type, unsigned long long vcn,
                                              const char16_t* name, std::uint32_t nameLength) {
  // The list itself is always held by the base record.
  if (m_list != nullptr && !(type == kAttrAttributeList && nameLength == 0)) {
    const NTFSAttrListRecord* entry = FindAttrListRecord(type, vcn, name, nameLength);
    if (entry == nullptr) return nullptr;
    return FindAttr(holder, *entry);
  }
  holder = &m_base;
  return m_base.FindAttr(type, vcn, name, nameLength);
}

void NTFSProcessor::File::EnumAttrs(std::uint32_t type, void (NTFSProcessor::*member)(NTFSAttrHeader*, File*)) {
  if (type == kAttrEnd) ThrowInternal(COMMON_LOCATION, "Internal error: invalid attribute type in EnumAttrs");
  if (m_list != nullptr && type != kAttrAttributeList) {
    for (const NTFSAttrListRecord* entry = FirstEntry(); entry != nullptr; entry = NextEntry(entry)) {
      if (entry->type.Get() != type) continue;
      FileRecord* holder = nullptr;
      (m_owner.*member)(FindAttr(holder, *entry), this);
    }
    return;
  }
  for (NTFSAttrHeader* attr = m_base.Attributes(); attr->attrType.Get() <= type; attr = FileRecord::Next(attr))
    if (attr->attrType.Get() == type) (m_owner.*member)(attr, this);
}

// ---- FileList --------------------------------------------------------------

NTFSProcessor::FileList::~FileList() = default;

void NTFSProcessor::FileList::Insert(const NTFSFileReference& ref) { m_refs.push_back(ref); }

void NTFSProcessor::FileList::Sort() {
  std::stable_sort(m_refs.begin(), m_refs.end(),
                   [](const NTFSFileReference& a, const NTFSFileReference& b) { return resizer::Get(a) < resizer::Get(b); });
}

bool NTFSProcessor::FileList::Find(const NTFSFileReference& ref) const {
  const unsigned long long record = resizer::Get(ref);
  auto it = std::lower_bound(m_refs.begin(), m_refs.end(), record,
                             [](const NTFSFileReference& a, unsigned long long r) { return resizer::Get(a) < r; });
  if (it == m_refs.end() || resizer::Get(*it) != record) return false;
  for (; it != m_refs.end() && resizer::Get(*it) == record; ++it)
    if (it->sequence.Get() != ref.sequence.Get())
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", record, kDamageNoOffset,
                                        "listed with two sequence numbers");
  return true;
}

const NTFSFileReference& NTFSProcessor::FileList::Get(unsigned long long index) const {
  if (index >= m_refs.size()) ThrowInternal(COMMON_LOCATION, "Internal error: invalid index");
  return m_refs[index];
}

// ---- Attribute lists -------------------------------------------------------

void NTFSProcessor::CheckAttributeList(const unsigned char* entries, std::uint32_t length,
                                       const FileRecord& base) const {
  unsigned long long offset = 0;
  std::uint32_t previous = 0;
  while (offset < length) {
    if (length - offset < kAttrListEntryMinimum)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "a cut attribute list entry at byte %llu", offset);
    const auto& entry = *reinterpret_cast<const NTFSAttrListRecord*>(entries + offset);
    const std::uint32_t entryLength = entry.entryLength.Get();
    if (entryLength < kAttrListEntryMinimum || entryLength > length - offset)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "an attribute list entry of %u bytes at byte %llu",
                                        static_cast<unsigned int>(entryLength), offset);
    if (entry.nameOffset < kAttrListEntryMinimum || entry.nameOffset + 2u * entry.nameLength > entryLength)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "an attribute list entry's name outside it at byte %llu", offset);
    const unsigned long long record = Get(entry.reference);
    if (record >= m_mftRecordCount)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "an attribute list entry names record %llu of %llu", record, m_mftRecordCount);
    if (record == base.Number() && entry.reference.sequence.Get() != base.Header().sequenceNumber.Get())
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "its attribute list names it with sequence %u",
                                        static_cast<unsigned int>(entry.reference.sequence.Get()));
    const std::uint32_t type = entry.type.Get();
    if (type < previous || type == kAttrEnd)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "MFT record", base.Number(), kDamageNoOffset,
                                        "attribute list entry 0x%X at byte %llu is out of order",
                                        static_cast<unsigned int>(type), offset);
    previous = type;
    offset += entryLength;
  }
}

void NTFSProcessor::UpdateAttributeList(File& file) {
  if (file.ListSectors() == 0) return;
  const unsigned long long shrink = m_shrinkFactor;
  const unsigned long long enlarge = m_enlargeFactor;
  unsigned char* list = file.List();
  for (std::uint32_t offset = 0; offset < file.ListLength();) {
    auto& entry = *reinterpret_cast<NTFSAttrListRecord*>(list + offset);
    const unsigned long long vcn = entry.startVcn.Get();
    const unsigned long long scaled = vcn * shrink;
    entry.startVcn.Set(scaled / enlarge + (scaled % enlarge != 0));
    offset += entry.entryLength.Get();
  }
  NTFSProcessor& target = m_destination != nullptr ? *m_destination : *this;
  NTFSAttrHeader* attr = file.Base().FindAttr(kAttrAttributeList, 0);
  if (attr == nullptr || attr->nonResident == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: attribute list runlist corrupted");
  Runlist runs(target, *attr);
  const unsigned long long sectorBytes = target.GetSectorSize();
  const unsigned long long spc = target.SectorsPerCluster();
  const unsigned long long sectors = (file.ListLength() + sectorBytes - 1) / sectorBytes;
  if (sectors * sectorBytes > file.m_listBuffer.Size()) {
    // The destination's sectors are larger: write from a buffer of its size.
    AlignedBuffer bigger;
    bigger.Allocate(static_cast<std::size_t>(sectors * sectorBytes), std::max<unsigned long long>(sectorBytes, 8));
    std::memset(bigger.Data(), 0, bigger.Size());
    std::memcpy(bigger.Data(), list, file.ListLength());
    file.m_listBuffer = std::move(bigger);
    file.m_list = file.m_listBuffer.Data();
    list = file.m_list;
  }
  unsigned long long done = 0;
  unsigned long long lcn = 0;
  unsigned long long length = 0;
  while (done < sectors) {
    if (!runs.GetRun(lcn, length) || lcn == kNone)
      ThrowInternal(COMMON_LOCATION, "Internal error: attribute list runlist corrupted");
    const unsigned long long count = std::min(sectors - done, length * spc);
    target.Write(lcn * spc, count, list + done * sectorBytes);
    done += count;
  }
}

}  // namespace resizer
