#include "file/filesys/ntfs/ntfs_file_record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_mft.h"

namespace ntfs {

void BaseFileRecord::Initialize(resizer::NTFSFileRecord& record, std::uint32_t size) {
  std::uint16_t sequence = record.sequenceNumber.Get();
  if (sequence == 0) sequence = 1;
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  std::memset(bytes, 0, size);
  record.header.magic.Set(resizer::kNTFSFileMagic);
  const std::uint16_t entries = static_cast<std::uint16_t>(size / resizer::kNTFSStride + 1);
  record.header.usaOffset.Set(static_cast<std::uint16_t>(resizer::kNTFSFileUsaOffset));
  record.header.usaCount.Set(entries);
  record.sequenceNumber.Set(sequence);
  const std::uint32_t first = (resizer::kNTFSFileUsaOffset + 2u * entries + 7u) & ~7u;
  record.attrOffset.Set(static_cast<std::uint16_t>(first));
  Common::StoreLE32(bytes + first, resizer::kAttrEnd);
  record.bytesInUse.Set(first + 8);
  record.bytesAllocated.Set(size);
}

Attribute* BaseFileRecord::FindNextNonres(const resizer::NTFSNonresAttr*) { return nullptr; }

void BaseFileRecord::Close(Attribute*) {}

BaseFileRecord::Holding BaseFileRecord::HolderOf(const resizer::NTFSAttrHeader* header) const {
  const auto at = reinterpret_cast<std::uintptr_t>(header);
  const auto base = reinterpret_cast<std::uintptr_t>(RecordBytes());
  Holding holding;
  holding.number = Reference().recordLow.Get();
  if (at >= base && at - base < RecordSize()) holding.bytes = RecordBytes();
  return holding;
}

void BaseFileRecord::RemoveExtent(Attribute*) {
  throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

// --- BaseFileRecordImpl ---

namespace ntfs_file_record_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint16_t kRecordViewIndex = 0x0008;
// The type 0xFFFFFFFF that ends a record's attributes, with its padding.
constexpr std::uint32_t kEndMarkerSize = 8;

bool SameName(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, 2u * aLength) == 0);
}

} }  // namespace ntfs_file_record_cpp

unsigned long long BaseFileRecordImpl::RecordByte() const { return m_driver.RecordByte(m_number); }

unsigned long long BaseFileRecordImpl::ByteOf(const resizer::NTFSFileRecord& record) const {
  if (&record == &m_bytes) return RecordByte();
  // By the number it was opened by: the number a damaged record gives
  // itself may be another record's.
  for (const auto& [number, bytes] : m_extensions)
    if (bytes == &record) return m_driver.RecordByte(number);
  return Common::kNoDamageOffset;
}

unsigned long long BaseFileRecordImpl::ResidentValueByte(const resizer::NTFSAttrHeader* header) const {
  const unsigned long long recordByte = RecordByte();
  if (header == nullptr || header->nonResident != 0 || recordByte == Common::kNoDamageOffset)
    return Common::kNoDamageOffset;
  const auto base = reinterpret_cast<std::uintptr_t>(&m_bytes);
  const auto value = reinterpret_cast<std::uintptr_t>(resizer::ResidentValue(*header));
  if (value < base || value - base >= RecordSize()) return Common::kNoDamageOffset;
  return recordByte + (value - base);
}

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record)
    : m_driver(driver), m_number(record), m_bytes(driver.GetMft().Open(record)) {
  // A file has a name (in an extension record, when the attribute list
  // says so): a record without one is no file to open.
  auto release = [this] {
    Mft& mft = m_driver.GetMft();
    for (const auto& [number, bytes] : m_extensions) mft.Close(number);
    mft.Close(m_number);
  };
  bool named = false;
  try {
    named = m_bytes.header.magic.Get() == resizer::kNTFSFileMagic && m_bytes.linkCount.Get() != 0 &&
            FindAttrHeader(resizer::kAttrFileName, 0, nullptr, 0) != nullptr;
  } catch (...) {
    release();
    throw;
  }
  if (!named) {
    release();
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "not a file record in use with a name");
  }
}

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record, resizer::NTFSFileRecord& bytes)
    : m_driver(driver), m_number(record), m_bytes(bytes) {}

BaseFileRecordImpl::~BaseFileRecordImpl() {
  // Attribute objects close their following extents as they go: the map
  // is being taken apart, so those closes do nothing.
  m_closing = true;
  m_open.clear();
  Mft& mft = m_driver.GetMft();
  mft.Close(m_number);
  for (const auto& [number, bytes] : m_extensions) mft.Close(number);
}

std::uint32_t BaseFileRecordImpl::RecordSize() const { return m_driver.MftRecordSize(); }

std::uint32_t BaseFileRecordImpl::MaxAttributeRecordSize() const {
  // Everything between the first attribute and the end marker.
  const std::uint32_t allocated = std::min(m_bytes.bytesAllocated.Get(), RecordSize());
  const std::uint32_t first = m_bytes.attrOffset.Get();
  return allocated > first + 8 ? (allocated - first - 8) & ~7u : 0;
}

void BaseFileRecordImpl::Flush() {
  Mft& mft = m_driver.GetMft();
  mft.Flush(m_number);
  for (const auto& [number, bytes] : m_extensions) mft.Flush(number);
}

resizer::NTFSFileReference BaseFileRecordImpl::Reference() const {
  resizer::NTFSFileReference reference{};
  reference.recordLow.Set(static_cast<std::uint32_t>(m_number));
  reference.sequence.Set(m_bytes.sequenceNumber.Get());
  return reference;
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::NextInRecord(resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                         const resizer::NTFSAttrHeader* after,
                                                         unsigned long long recordByte) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t used = std::min(record.bytesInUse.Get(), recordSize);
  std::uint32_t at = record.attrOffset.Get();
  if (after != nullptr) {
    const auto* where = reinterpret_cast<const unsigned char*>(after);
    if (where < base || where >= base + used) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), recordByte, "an attribute walk from outside the record");
    at = static_cast<std::uint32_t>(where - base) + after->attrLength.Get();
  }
  // Each record must lie whole inside the used bytes, with its name and
  // value inside it: the walk neither stalls nor leaves the buffer.
  const auto byteOfAttribute = [&] { return recordByte == Common::kNoDamageOffset ? recordByte : recordByte + at; };
  if (at > used || used - at < 4) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), byteOfAttribute(), "an attribute at byte %u past the %u used bytes", static_cast<unsigned int>(at), static_cast<unsigned int>(used));
  auto* attr = reinterpret_cast<resizer::NTFSAttrHeader*>(base + at);
  if (attr->attrType.Get() == resizer::kAttrEnd) return nullptr;
  if (used - at < sizeof(resizer::NTFSResidentAttr)) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), byteOfAttribute(), "an attribute cut at byte %u", static_cast<unsigned int>(at));
  const std::uint32_t length = attr->attrLength.Get();
  if (length < sizeof(resizer::NTFSResidentAttr) || length % 8 != 0 || length > used - at ||
      !resizer::CheckAttributeHeader(*attr))
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", RecordNumberOf(record), byteOfAttribute(), "attribute 0x%x at byte %u", static_cast<unsigned int>(attr->attrType.Get()), static_cast<unsigned int>(at));
  return attr;
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::Find(resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                  std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                                  std::uint64_t lowestVcn, const std::uint16_t* instance,
                                                  unsigned long long recordByte) {
  for (resizer::NTFSAttrHeader* attr = NextInRecord(record, recordSize, nullptr, recordByte); attr != nullptr;
       attr = NextInRecord(record, recordSize, attr, recordByte)) {
    const std::uint32_t t = attr->attrType.Get();
    if (t > type) return nullptr;
    if (t != type || !ntfs_file_record_cpp::SameName(resizer::AttrName(*attr), attr->nameLength, name, nameLength)) continue;
    if (resizer::ExtentVcn(*attr) != lowestVcn) continue;
    if (instance != nullptr && attr->attrId.Get() != *instance) continue;
    return attr;
  }
  return nullptr;
}

const attribute_list_t* BaseFileRecordImpl::GetAttributeList() {
  if (!m_list.empty()) return &m_list;
  resizer::NTFSAttrHeader* header =
      Find(m_bytes, RecordSize(), resizer::kAttrAttributeList, nullptr, 0, 0, nullptr, ByteOf(m_bytes));
  if (header == nullptr) return nullptr;
  // The list is never encrypted: reading an encrypted value looks up the
  // file's $EFS, which goes through this list again, without end.
  if ((header->attrFlags.Get() & resizer::kAttrFlagEncrypted) != 0)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "an encrypted attribute list (flags 0x%x)",
                           static_cast<unsigned int>(header->attrFlags.Get()));
  // Not a handle: the list's value is read once and the object goes.
  std::unique_ptr<Attribute> attribute = Attribute::Create(m_driver, *this, Functions(), header);
  const std::uint64_t size = attribute->Size();
  if (size == 0 || size > kMaxAttributeListBytes) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "an attribute list of %llu bytes", static_cast<unsigned long long>(size));
  std::vector<unsigned char> value(static_cast<std::size_t>(size));
  if (attribute->Read(0, size, value.data()) != size) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  // A resident list lies in this record in one piece; one in clusters is
  // named by the record that holds it.
  try {
    m_list.load(value.data(), static_cast<std::uint32_t>(size), ResidentValueByte(header));
  } catch (const Common::Error& error) {
    throw File::Within(error, "MFT record", m_number, RecordByte());
  }
  return m_list.empty() ? nullptr : &m_list;
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::Open(const attribute_list_t::const_iterator& entry) {
  const std::uint64_t number = entry->reference.recordLow.Get();
  resizer::NTFSFileRecord* record = &m_bytes;
  if (number != static_cast<std::uint32_t>(m_number)) {
    auto found = m_extensions.find(number);
    if (found == m_extensions.end()) {
      resizer::NTFSFileRecord& bytes = m_driver.GetMft().Open(number);
      // An extension record belongs to this file alone; a list that points
      // into another file's record is damage.
      if (bytes.header.magic.Get() != resizer::kNTFSFileMagic ||
          bytes.baseRecord.recordLow.Get() != static_cast<std::uint32_t>(m_number)) {
        m_driver.GetMft().Close(number);
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "its attribute list names record %llu, which is not its extension", static_cast<unsigned long long>(number));
      }
      found = m_extensions.emplace(number, &bytes).first;
    }
    record = found->second;
  }
  const auto* name = reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(&*entry) +
                                                       entry->nameOffset);
  const std::uint16_t instance = entry->attrId.Get();
  return Find(*record, RecordSize(), entry->type.Get(), name, entry->nameLength, entry->startVcn.Get(), &instance, ByteOf(*record));
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::FindAttrHeader(std::uint32_t type, std::uint64_t lowestVcn,
                                                            const char16_t* name, std::uint32_t nameLength) {
  const attribute_list_t* list = GetAttributeList();
  if (list == nullptr) return Find(m_bytes, RecordSize(), type, name, nameLength, lowestVcn, nullptr, ByteOf(m_bytes));
  const auto entry = list->find(type, name, nameLength, lowestVcn, nullptr, nullptr);
  if (entry == list->end()) return nullptr;
  return Open(entry);
}

Attribute* BaseFileRecordImpl::Open(resizer::NTFSAttrHeader* header) {
  if (header == nullptr) return nullptr;
  const auto found = m_open.find(header);
  if (found != m_open.end()) {
    ++found->second.openCount;
    return found->second.attribute.get();
  }
  std::unique_ptr<Attribute> made = Attribute::Create(m_driver, *this, Functions(), header);
  Handle& handle = m_open[header];
  handle.openCount = 1;
  handle.attribute = std::move(made);
  return handle.attribute.get();
}

Attribute* BaseFileRecordImpl::Find(std::uint32_t type, const char16_t* name, std::uint32_t nameLength) {
  return Open(FindAttrHeader(type, 0, name, nameLength));
}

Attribute* BaseFileRecordImpl::FindNextNonres(const resizer::NTFSNonresAttr* extent) {
  const resizer::NTFSAttrHeader& head = extent->header;
  const std::uint64_t last = extent->lastVcn.Get();
  if (last == ~0ull) return nullptr;
  resizer::NTFSAttrHeader* found = FindAttrHeader(head.attrType.Get(), last + 1, resizer::AttrName(head),
                                                  head.nameLength);
  if (found == nullptr || found->nonResident == 0) return nullptr;
  // The extent serves the same value: it reads by the first extent's kind.
  if (found->attrFlags.Get() != head.attrFlags.Get()) found->attrFlags.Set(head.attrFlags.Get());
  return Open(found);
}

void BaseFileRecordImpl::Close(Attribute* attribute) {
  if (attribute == nullptr || m_closing) return;
  for (auto it = m_open.begin(); it != m_open.end(); ++it) {
    if (it->second.attribute.get() != attribute) continue;
    if (--it->second.openCount != 0) return;
    // Out of the map first: the object may close its own next extent.
    const bool remove = it->second.removeOnClose;
    auto* header = const_cast<resizer::NTFSAttrHeader*>(it->first);
    std::unique_ptr<Attribute> gone = std::move(it->second.attribute);
    m_open.erase(it);
    gone.reset();
    if (remove) {
      resizer::NTFSFileReference reference{};
      resizer::NTFSFileRecord* record = Holder(header, reference);
      if (record != nullptr) Remove(reference, *record, header);
    }
    return;
  }
}

BaseFileRecord::Holding BaseFileRecordImpl::HolderOf(const resizer::NTFSAttrHeader* header) const {
  const auto at = reinterpret_cast<std::uintptr_t>(header);
  auto inside = [&](const resizer::NTFSFileRecord* record) {
    const auto base = reinterpret_cast<std::uintptr_t>(record);
    return at >= base && at - base < RecordSize();
  };
  Holding holding;
  holding.number = m_number;
  if (inside(&m_bytes)) {
    holding.bytes = RecordBytes();
    return holding;
  }
  // By the number it was opened by, as ByteOf places it.
  for (const auto& [number, bytes] : m_extensions) {
    if (!inside(bytes)) continue;
    holding.number = number;
    holding.bytes = reinterpret_cast<const unsigned char*>(bytes);
    return holding;
  }
  return holding;
}

resizer::NTFSFileRecord* BaseFileRecordImpl::Holder(const resizer::NTFSAttrHeader* header,
                                                    resizer::NTFSFileReference& reference) {
  const auto* at = reinterpret_cast<const unsigned char*>(header);
  auto inside = [&](resizer::NTFSFileRecord* record) {
    const auto* base = reinterpret_cast<const unsigned char*>(record);
    return at >= base && at < base + RecordSize();
  };
  if (inside(&m_bytes)) {
    reference = Reference();
    return &m_bytes;
  }
  for (const auto& [number, bytes] : m_extensions) {
    if (!inside(bytes)) continue;
    reference = resizer::NTFSFileReference{};
    reference.recordLow.Set(static_cast<std::uint32_t>(number));
    reference.sequence.Set(bytes->sequenceNumber.Get());
    return bytes;
  }
  return nullptr;
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::NextHeader(const resizer::NTFSAttrHeader* header) {
  const attribute_list_t* list = GetAttributeList();
  if (list == nullptr) return NextInRecord(m_bytes, RecordSize(), header, ByteOf(m_bytes));
  attribute_list_t::const_iterator entry = list->begin();
  if (header != nullptr) {
    resizer::NTFSFileReference reference{};
    if (Holder(header, reference) == nullptr) return nullptr;
    entry = list->find(header->attrType.Get(), reference, header->attrId.Get());
    if (entry == list->end()) return nullptr;
    ++entry;
  }
  // Entries whose record holds no such attribute are damage, found by
  // the lookups; here the walk just ends.
  return entry == list->end() ? nullptr : Open(entry);
}

Attribute* BaseFileRecordImpl::Next(const Attribute* attribute) {
  resizer::NTFSAttrHeader* header =
      NextHeader(attribute != nullptr ? const_cast<Attribute*>(attribute)->Header() : nullptr);
  return Open(header);
}

Attribute* BaseFileRecordImpl::NextEx(const Attribute* attribute) {
  Attribute* current = nullptr;
  resizer::NTFSAttrHeader* at = attribute != nullptr ? const_cast<Attribute*>(attribute)->Header() : nullptr;
  for (;;) {
    resizer::NTFSAttrHeader* candidate = NextHeader(at);
    if (candidate == nullptr) {
      Close(current);
      return nullptr;
    }
    const bool continues =
        at != nullptr && at->nonResident != 0 && candidate->nonResident != 0 &&
        at->attrType.Get() == candidate->attrType.Get() &&
        ntfs_file_record_cpp::SameName(resizer::AttrName(*at), at->nameLength, resizer::AttrName(*candidate), candidate->nameLength) &&
        reinterpret_cast<const resizer::NTFSNonresAttr*>(candidate)->startVcn.Get() ==
            reinterpret_cast<const resizer::NTFSNonresAttr*>(at)->lastVcn.Get() + 1;
    if (!continues) {
      Close(current);
      return Open(candidate);
    }
    at = candidate;
  }
}

void BaseFileRecordImpl::ReadAllAttributesToNull() {
  std::vector<unsigned char> scratch(102400);
  for (Attribute* attribute = NextEx(nullptr); attribute != nullptr;) {
    const resizer::NTFSAttrHeader* header = attribute->Header();
    if (!(header->attrType.Get() == resizer::kAttrData && header->nameLength == 0)) {
      const std::uint64_t size = attribute->Size();
      for (std::uint64_t at = 0; at < size; at += scratch.size())
        attribute->Read(at, std::min<std::uint64_t>(scratch.size(), size - at), scratch.data());
    }
    Attribute* next = NextEx(attribute);
    Close(attribute);
    attribute = next;
  }
}

// --- placement inside a record ---

std::uint32_t BaseFileRecordImpl::FreeSpace(const resizer::NTFSFileRecord& record) const {
  const std::uint32_t allocated = std::min(record.bytesAllocated.Get(), RecordSize());
  const std::uint32_t used = record.bytesInUse.Get();
  return allocated > used ? allocated - used : 0;
}

std::uint32_t BaseFileRecordImpl::EndOffset(resizer::NTFSFileRecord& record) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  resizer::NTFSAttrHeader* last = nullptr;
  for (resizer::NTFSAttrHeader* at = NextInRecord(record, RecordSize(), nullptr, ByteOf(record)); at != nullptr;
       at = NextInRecord(record, RecordSize(), at, ByteOf(record)))
    last = at;
  if (last == nullptr) return record.attrOffset.Get();
  return static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(last) - base) + last->attrLength.Get();
}

void BaseFileRecordImpl::MoveAttributeRecords(resizer::NTFSFileRecord& record, std::uint32_t destination,
                                              std::uint32_t source) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t end = EndOffset(record);
  if (source > end || destination + (end + 4 - source) > RecordSize()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "attributes moved past the record");
  std::memmove(base + destination, base + source, end + 4 - source);
  // Bytes given back behind the end marker are left clean.
  if (destination < source) std::memset(base + destination + (end + 4 - source), 0, source - destination);
  // Every open object of a record that moved learns its new place.
  std::vector<std::pair<const resizer::NTFSAttrHeader*, Handle>> moved;
  for (auto it = m_open.begin(); it != m_open.end();) {
    const auto* key = reinterpret_cast<const unsigned char*>(it->first);
    if (key >= base + source && key < base + end) {
      moved.emplace_back(it->first, std::move(it->second));
      it = m_open.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, handle] : moved) {
    auto* header = reinterpret_cast<resizer::NTFSAttrHeader*>(base + destination +
                                                             (reinterpret_cast<const unsigned char*>(key) - base - source));
    Attribute* attribute = handle.attribute.get();
    m_open.emplace(header, std::move(handle));
    attribute->Update(header);
  }
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::FindInsertationPoint(resizer::NTFSFileRecord& record,
                                                                  const resizer::NTFSAttrHeader& header) {
  const AttributeNamesCollator names(m_driver.GetUpcaseTable());
  const std::uint32_t type = header.attrType.Get();
  auto* base = reinterpret_cast<unsigned char*>(&record);
  resizer::NTFSAttrHeader* at = NextInRecord(record, RecordSize(), nullptr, ByteOf(record));
  for (; at != nullptr; at = NextInRecord(record, RecordSize(), at, ByteOf(record))) {
    const std::uint32_t t = at->attrType.Get();
    if (t < type) continue;
    if (t > type) break;
    // An equal name goes before the one already there.
    if (names.Compare(resizer::AttrName(*at), at->nameLength, resizer::AttrName(header), header.nameLength) >= 0)
      break;
  }
  return at != nullptr ? at : reinterpret_cast<resizer::NTFSAttrHeader*>(base + EndOffset(record));
}

bool BaseFileRecordImpl::IncreaseAttributeRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                                 resizer::NTFSAttrHeader* header, std::uint32_t newLength,
                                                 bool makeRoom) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(header) - base);
  const std::uint32_t old = header->attrLength.Get();
  const std::uint32_t growth = newLength - old;
  if (FreeSpace(record) >= growth) {
    MoveAttributeRecords(record, offset + newLength, offset + old);
    std::memset(base + offset + old, 0, growth);
    record.bytesInUse.Set(record.bytesInUse.Get() + growth);
    header->attrLength.Set(newLength);
    return true;
  }
  if (!makeRoom) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  // The record changed: the caller looks at its header again and asks
  // once more.
  MakeRoomForAttribute(number, record, header, growth);
  return false;
}

void BaseFileRecordImpl::DecreaseAttributeRecord(resizer::NTFSFileRecord& record, resizer::NTFSAttrHeader* header,
                                                 std::uint32_t newLength) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(header) - base);
  const std::uint32_t old = header->attrLength.Get();
  MoveAttributeRecords(record, offset + newLength, offset + old);
  record.bytesInUse.Set(record.bytesInUse.Get() - (old - newLength));
  header->attrLength.Set(newLength);
}

bool BaseFileRecordImpl::ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength,
                                               bool makeRoom) {
  resizer::NTFSFileReference reference{};
  resizer::NTFSFileRecord* record = header != nullptr ? Holder(header, reference) : nullptr;
  if (record == nullptr || newLength % 8 != 0 || newLength < sizeof(resizer::NTFSResidentAttr))
    ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  const std::uint32_t old = header->attrLength.Get();
  if (newLength == old) return true;
  if (newLength < old) {
    DecreaseAttributeRecord(*record, header, newLength);
    return true;
  }
  return IncreaseAttributeRecord(reference.recordLow.Get(), *record, header, newLength, makeRoom);
}

void BaseFileRecordImpl::FlushRecord(std::uint64_t number) { m_driver.GetMft().Flush(number); }

void BaseFileRecordImpl::MakeRoomForAttribute(std::uint64_t number, resizer::NTFSFileRecord& record,
                                              const resizer::NTFSAttrHeader* position, std::uint32_t needed) {
  // The three longest records, longest first; the earlier one of equal
  // lengths first.
  std::vector<resizer::NTFSAttrHeader*> all;
  for (resizer::NTFSAttrHeader* at = NextInRecord(record, RecordSize(), nullptr, ByteOf(record)); at != nullptr;
       at = NextInRecord(record, RecordSize(), at, ByteOf(record)))
    all.push_back(at);
  std::stable_sort(all.begin(), all.end(), [](const resizer::NTFSAttrHeader* a, const resizer::NTFSAttrHeader* b) {
    return a->attrLength.Get() > b->attrLength.Get();
  });
  if (all.size() > 3) all.resize(3);
  for (resizer::NTFSAttrHeader* candidate : all) {
    if (!AttributeMoveable(record, *candidate)) continue;
    if (candidate->nonResident != 0) {
      if (candidate->attrType.Get() == resizer::kAttrAttributeList) continue;
      MoveAttributeToOwnRecord(number, record, candidate);
      return;
    }
    const AttrDefinition* definition = m_driver.FindAttrDef(candidate->attrType.Get());
    if (definition == nullptr || (definition->flags & AttrDefinition::kMustBeResident) != 0) continue;
    if (ConvertToNonresident(number, record, candidate)) return;
  }
  SplitFileRecord(number, record, position, needed);
}

void BaseFileRecordImpl::RekeyHandles(unsigned char* from, unsigned char* end, unsigned char* to) {
  std::vector<std::pair<const resizer::NTFSAttrHeader*, Handle>> moved;
  for (auto it = m_open.begin(); it != m_open.end();) {
    const auto* key = reinterpret_cast<const unsigned char*>(it->first);
    if (key >= from && key < end) {
      moved.emplace_back(it->first, std::move(it->second));
      it = m_open.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, handle] : moved) {
    auto* header = reinterpret_cast<resizer::NTFSAttrHeader*>(to + (reinterpret_cast<const unsigned char*>(key) - from));
    Attribute* attribute = handle.attribute.get();
    m_open.emplace(header, std::move(handle));
    attribute->Update(header);
  }
}

resizer::NTFSFileRecord* BaseFileRecordImpl::CreateExtendedFileRecord(resizer::NTFSFileReference& reference) {
  Mft& mft = m_driver.GetMft();
  resizer::NTFSFileRecord* bytes = nullptr;
  for (std::uint64_t tries = mft.BitmapBits(); bytes == nullptr && tries != 0; --tries)
    bytes = mft.Create(reference, false);
  if (bytes == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  return bytes;
}

void BaseFileRecordImpl::RemoveExtendedFileRecord(const resizer::NTFSFileReference& reference) {
  Mft& mft = m_driver.GetMft();
  const std::uint64_t number = reference.recordLow.Get();
  try {
    mft.Delete(reference);
  } catch (const Common::Error&) {
  }
  try {
    mft.Close(number);
  } catch (const Common::Error&) {
  }
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::Extend(resizer::NTFSFileReference& reference,
                                                    const resizer::NTFSAttrHeader* first, std::uint32_t count) {
  resizer::NTFSFileReference holderReference{};
  resizer::NTFSFileRecord* holder = first != nullptr ? Holder(first, holderReference) : nullptr;
  // What is copied: `count` records from `first`, never past the end. A
  // record built outside the file's records (a new extent) is one alone.
  std::uint32_t length = 0;
  if (holder == nullptr) {
    if (first == nullptr || count != 1 || first->attrLength.Get() % 8 != 0 ||
        first->attrLength.Get() < sizeof(resizer::NTFSResidentAttr) || !resizer::CheckAttributeHeader(*first))
      ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
    length = first->attrLength.Get();
  } else {
    std::uint32_t copied = 0;
    for (const resizer::NTFSAttrHeader* at = first; at != nullptr && copied < count;
         at = NextInRecord(*holder, RecordSize(), at, ByteOf(*holder))) {
      length += at->attrLength.Get();
      ++copied;
    }
  }
  resizer::NTFSFileRecord* bytes = CreateExtendedFileRecord(reference);
  const std::uint32_t offset = bytes->attrOffset.Get();
  const std::uint32_t allocated = std::min(bytes->bytesAllocated.Get(), RecordSize());
  if (offset + length + 8 > allocated) {
    RemoveExtendedFileRecord(reference);
    ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
  const resizer::NTFSFileReference base = Reference();
  std::memcpy(&bytes->baseRecord, &base, sizeof base);
  auto* to = reinterpret_cast<unsigned char*>(bytes) + offset;
  std::memcpy(to, first, length);
  Common::StoreLE32(to + length, resizer::kAttrEnd);
  Common::StoreLE32(to + length + 4, 0);
  bytes->bytesInUse.Set(offset + length + 8);
  std::uint16_t instance = 0;
  for (resizer::NTFSAttrHeader* at = NextInRecord(*bytes, RecordSize(), nullptr, ByteOf(*bytes)); at != nullptr;
       at = NextInRecord(*bytes, RecordSize(), at, ByteOf(*bytes)))
    at->attrId.Set(instance++);
  bytes->nextAttrId.Set(instance);
  const std::uint64_t number = reference.recordLow.Get();
  try {
    FlushRecord(number);
  } catch (...) {
    RemoveExtendedFileRecord(reference);
    throw;
  }
  m_extensions.emplace(number, bytes);
  return reinterpret_cast<resizer::NTFSAttrHeader*>(to);
}

void BaseFileRecordImpl::MoveAttributeToOwnRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                                  resizer::NTFSAttrHeader* header) {
  resizer::NTFSFileReference holderReference{};
  Holder(header, holderReference);
  const bool listed = GetAttributeList() != nullptr;
  resizer::NTFSFileReference reference{};
  resizer::NTFSAttrHeader* copy = Extend(reference, header, 1);
  const std::uint32_t type = header->attrType.Get();
  const std::uint16_t instance = header->attrId.Get();
  // The handle goes with the copy; the records behind it move down.
  auto* base = reinterpret_cast<unsigned char*>(&record);
  auto* at = reinterpret_cast<unsigned char*>(header);
  const std::uint32_t length = header->attrLength.Get();
  const std::vector<unsigned char> old(at, at + length);
  RekeyHandles(at, at + 1, reinterpret_cast<unsigned char*>(copy));
  const std::uint32_t offset = static_cast<std::uint32_t>(at - base);
  MoveAttributeRecords(record, offset, offset + length);
  record.bytesInUse.Set(record.bytesInUse.Get() - length);
  std::vector<unsigned char> oldEntry;
  if (listed) {
    const auto entry = m_list.find(type, holderReference, instance);
    if (entry != m_list.end()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(&*entry);
      oldEntry.assign(bytes, bytes + entry->entryLength.Get());
      m_list.remove(entry);
    }
    AddListEntry(reference, copy);
  } else {
    BuildAttributeList();
  }
  try {
    FlushAttributeList();
  } catch (...) {
    // Everything as it was: the list, the record in its old place with its
    // old instance, the handle on it, and no new extension record.
    try {
      if (listed) {
        RemoveListEntry(reference, copy);
        if (!oldEntry.empty()) m_list.insert(reinterpret_cast<const resizer::NTFSAttrListRecord*>(oldEntry.data()));
      } else {
        DropBuiltList();
      }
      resizer::NTFSAttrHeader* back = FindInsertationPoint(record, *reinterpret_cast<const resizer::NTFSAttrHeader*>(old.data()));
      if (FreeSpace(record) >= length) {
        const std::uint32_t to = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(back) - base);
        MoveAttributeRecords(record, to + length, to);
        record.bytesInUse.Set(record.bytesInUse.Get() + length);
        std::memcpy(base + to, old.data(), length);
        auto* copyBytes = reinterpret_cast<unsigned char*>(copy);
        RekeyHandles(copyBytes, copyBytes + 1, base + to);
        m_extensions.erase(reference.recordLow.Get());
        RemoveExtendedFileRecord(reference);
      }
      FlushRecord(number);
    } catch (const Common::Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  FlushRecord(number);
}

void BaseFileRecordImpl::DropBuiltList() {
  m_list.clear();
  // A list attribute the failed write already put into the base record
  // goes too: the file had none.
  resizer::NTFSAttrHeader* list = Find(m_bytes, RecordSize(), resizer::kAttrAttributeList, nullptr, 0, 0, nullptr, ByteOf(m_bytes));
  if (list == nullptr || m_open.count(list) != 0) return;
  if (list->nonResident != 0) NonresAttribute::FreeClusters(m_driver, *list);
  auto* base = reinterpret_cast<unsigned char*>(&m_bytes);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(list) - base);
  const std::uint32_t length = list->attrLength.Get();
  MoveAttributeRecords(m_bytes, offset, offset + length);
  m_bytes.bytesInUse.Set(m_bytes.bytesInUse.Get() - length);
}

void BaseFileRecordImpl::SplitFileRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                         const resizer::NTFSAttrHeader* position, std::uint32_t needed) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const bool listed = GetAttributeList() != nullptr;
  resizer::NTFSAttrHeader* firstRecord = NextInRecord(record, RecordSize(), nullptr, ByteOf(record));
  if (firstRecord == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  std::uint64_t extra = 0;
  std::uint64_t listAt = ~0ull;
  if (!listed) {
    BuildAttributeList();
    extra = m_list.data_size() + 24ull;
    listAt = record.attrOffset.Get() + firstRecord->attrLength.Get();
  }
  const std::uint64_t used = record.bytesInUse.Get();
  const std::uint64_t threshold = std::min((used + extra + needed + 48) / 2, used + extra - 8);
  const std::uint64_t positionAt =
      position != nullptr ? static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(position) - base) : ~0ull;
  std::uint64_t projected = record.attrOffset.Get();
  resizer::NTFSAttrHeader* split = nullptr;
  // Two large records (two long names) may straddle the half: then the
  // last place where what stays, with its growth and the end marker,
  // still fits in the record.
  resizer::NTFSAttrHeader* fitting = nullptr;
  const std::uint64_t room = std::min(record.bytesAllocated.Get(), RecordSize());
  for (resizer::NTFSAttrHeader* at = firstRecord; at != nullptr; at = NextInRecord(record, RecordSize(), at, ByteOf(record))) {
    const std::uint64_t offset = static_cast<std::uint64_t>(reinterpret_cast<unsigned char*>(at) - base);
    if (offset == listAt) projected += extra;
    if (offset == positionAt) projected += needed;
    if (at != firstRecord && at->attrType.Get() > resizer::kAttrAttributeList) {
      if (projected >= threshold) {
        split = at;
        break;
      }
      if (projected + ntfs_file_record_cpp::kEndMarkerSize <= room) fitting = at;
    }
    projected += at->attrLength.Get();
  }
  if (split == nullptr) split = fitting;
  if (split == nullptr) {
    // Nothing changed: a list built here is dropped again.
    if (!listed) m_list.clear();
    ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  }
  resizer::NTFSFileReference holderReference{};
  Holder(split, holderReference);
  // The old entries, taken before the records leave.
  struct Moved {
    std::uint32_t type;
    std::uint16_t instance;
  };
  std::vector<Moved> moved;
  for (resizer::NTFSAttrHeader* at = split; at != nullptr; at = NextInRecord(record, RecordSize(), at, ByteOf(record)))
    moved.push_back(Moved{at->attrType.Get(), at->attrId.Get()});
  const std::uint32_t splitAt = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(split) - base);
  const std::uint32_t end = EndOffset(record);
  resizer::NTFSFileReference reference{};
  resizer::NTFSAttrHeader* copies = nullptr;
  try {
    copies = Extend(reference, split, 0xFFFFFFFFu);
  } catch (...) {
    // Nothing moved: a list built for the split goes again.
    if (!listed) m_list.clear();
    throw;
  }
  RekeyHandles(base + splitAt, base + end, reinterpret_cast<unsigned char*>(copies));
  resizer::NTFSFileRecord& extension = *m_extensions.at(reference.recordLow.Get());
  std::size_t n = 0;
  for (resizer::NTFSAttrHeader* at = copies; at != nullptr; at = NextInRecord(extension, RecordSize(), at, ByteOf(extension)), ++n) {
    if (n < moved.size()) {
      const auto entry = m_list.find(moved[n].type, holderReference, moved[n].instance);
      if (entry != m_list.end()) m_list.remove(entry);
    }
    AddListEntry(reference, at);
  }
  std::memset(base + splitAt, 0, end + 4 - splitAt);
  Common::StoreLE32(base + splitAt, resizer::kAttrEnd);
  record.bytesInUse.Set(splitAt + 8);
  FlushAttributeList();
  FlushRecord(number);
}

bool BaseFileRecordImpl::ConvertToNonresident(std::uint64_t number, resizer::NTFSFileRecord& record,
                                              resizer::NTFSAttrHeader* header) {
  std::unique_ptr<unsigned char[]> form =
      NonresAttribute::Convert(m_driver, *reinterpret_cast<resizer::NTFSResidentAttr*>(header));
  const auto& head = *reinterpret_cast<const resizer::NTFSAttrHeader*>(form.get());
  const std::uint32_t old = header->attrLength.Get();
  const std::uint32_t length = head.attrLength.Get();
  if (length > old && length - old > FreeSpace(record)) {
    ReinsertConverted(number, record, header, form.get());
    return true;
  }
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(header) - base);
  const std::uint16_t instance = header->attrId.Get();
  MoveAttributeRecords(record, offset + length, offset + old);
  record.bytesInUse.Set(record.bytesInUse.Get() + length - old);
  std::memcpy(header, form.get(), length);
  header->attrId.Set(instance);
  try {
    FlushRecord(number);
  } catch (...) {
    // The record is changed in memory; its next flush writes it.
  }
  const auto found = m_open.find(header);
  if (found != m_open.end()) found->second.attribute->Update(header);
  return true;
}

void BaseFileRecordImpl::ReinsertConverted(std::uint64_t number, resizer::NTFSFileRecord& record,
                                           resizer::NTFSAttrHeader* header, const unsigned char* form) {
  // The longer form cannot take the old one's place: the old record goes
  // out and the new form is inserted as any record is, making room again.
  const auto& head = *reinterpret_cast<const resizer::NTFSAttrHeader*>(form);
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t old = header->attrLength.Get();
  const std::vector<unsigned char> saved(reinterpret_cast<const unsigned char*>(header),
                                         reinterpret_cast<const unsigned char*>(header) + old);
  resizer::NTFSFileReference holderReference{};
  Holder(header, holderReference);
  std::optional<Handle> taken;
  if (const auto found = m_open.find(header); found != m_open.end()) {
    taken.emplace(std::move(found->second));
    m_open.erase(found);
  }
  const bool listed = GetAttributeList() != nullptr;
  if (listed) RemoveListEntry(holderReference, header);
  std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(header) - base);
  MoveAttributeRecords(record, offset, offset + old);
  record.bytesInUse.Set(record.bytesInUse.Get() - old);
  resizer::NTFSAttrHeader* inserted = Insert(number, &record, &head);
  if (inserted == nullptr) {
    // Dropping the value here would lose it: the resident record goes back
    // (its own bytes are free again) and the clusters are given back.
    NonresAttribute::FreeClusters(m_driver, head);
    resizer::NTFSAttrHeader* at =
        FindInsertationPoint(record, *reinterpret_cast<const resizer::NTFSAttrHeader*>(saved.data()));
    offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(at) - base);
    MoveAttributeRecords(record, offset + old, offset);
    record.bytesInUse.Set(record.bytesInUse.Get() + old);
    std::memcpy(at, saved.data(), old);
    if (taken) {
      Attribute* attribute = taken->attribute.get();
      m_open.emplace(at, std::move(*taken));
      attribute->Update(at);
    }
    // Room-making may have built a list meanwhile, without this record.
    if (GetAttributeList() != nullptr) {
      AddListEntry(holderReference, at);
      FlushAttributeList();
    }
    FlushRecord(number);
    ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
  if (GetAttributeList() != nullptr) {
    AddListEntry(holderReference, inserted);
    FlushAttributeList();
  }
  if (taken) {
    Attribute* attribute = taken->attribute.get();
    m_open.emplace(inserted, std::move(*taken));
    attribute->Update(inserted);
  }
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::Insert(std::uint64_t number, resizer::NTFSFileRecord* record,
                                                    const resizer::NTFSAttrHeader* header) {
  const std::uint32_t length = header->attrLength.Get();
  resizer::NTFSAttrHeader* at = nullptr;
  try {
    at = FindInsertationPoint(*record, *header);
    while (FreeSpace(*record) < length) {
      MakeRoomForAttribute(number, *record, at, length);
      at = FindInsertationPoint(*record, *header);
    }
  } catch (const Common::Error&) {
    return nullptr;
  }
  auto* base = reinterpret_cast<unsigned char*>(record);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(at) - base);
  MoveAttributeRecords(*record, offset + length, offset);
  record->bytesInUse.Set(record->bytesInUse.Get() + length);
  std::memcpy(at, header, length);
  const std::uint16_t instance = record->nextAttrId.Get();
  at->attrId.Set(instance);
  record->nextAttrId.Set(static_cast<std::uint16_t>(instance + 1));
  FlushRecord(number);
  return at;
}

void BaseFileRecordImpl::AddListEntry(const resizer::NTFSFileReference& reference,
                                      const resizer::NTFSAttrHeader* header) {
  std::vector<unsigned char> entry(resizer::kAttrListEntryMinimum + 2u * header->nameLength + 8u, 0);
  m_list.insert(attribute_list_t::initialize_record(reinterpret_cast<resizer::NTFSAttrListRecord*>(entry.data()),
                                                    reference, header));
}

void BaseFileRecordImpl::RemoveListEntry(const resizer::NTFSFileReference& reference,
                                         const resizer::NTFSAttrHeader* header) {
  const auto entry = m_list.find(header->attrType.Get(), reference, header->attrId.Get());
  if (entry != m_list.end()) m_list.remove(entry);
}

Attribute* BaseFileRecordImpl::Insert(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                      bool resident) {
  const AttrDefinition* definition = m_driver.FindAttrDef(type);
  if (definition == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  if (nameLength > 255 || definition->minimumSize > RecordSize()) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  const auto minimum = static_cast<std::uint32_t>(definition->minimumSize);
  const std::uint32_t valueOffset = (24u + 2u * nameLength + 7u) & ~7u;
  const std::uint32_t length = (valueOffset + minimum + 7u) & ~7u;
  std::vector<unsigned char> bytes(length, 0);
  auto& head = *reinterpret_cast<resizer::NTFSResidentAttr*>(bytes.data());
  head.header.attrType.Set(type);
  head.header.attrLength.Set(length);
  head.header.nameLength = static_cast<unsigned char>(nameLength);
  head.header.nameOffset.Set(24);
  head.valueLength.Set(minimum);
  head.valueOffset.Set(static_cast<std::uint16_t>(valueOffset));
  if (nameLength != 0) std::memcpy(bytes.data() + 24, name, 2u * nameLength);
  std::unique_ptr<unsigned char[]> form;
  const resizer::NTFSAttrHeader* inserting = &head.header;
  if (!resident && (definition->flags & AttrDefinition::kMustBeResident) == 0) {
    form = NonresAttribute::Convert(m_driver, head);
    inserting = reinterpret_cast<const resizer::NTFSAttrHeader*>(form.get());
  }
  resizer::NTFSAttrHeader* inserted = Insert(m_number, &m_bytes, inserting);
  if (inserted == nullptr) {
    if (form) NonresAttribute::FreeClusters(m_driver, *inserting);
    return nullptr;
  }
  // Asked only now: making room for the record may have split the record
  // and built a list, before the record itself was in.
  const bool listed = GetAttributeList() != nullptr;
  // Opened first: writing the list may move the record (room-making, a
  // split), and the open object follows it.
  Attribute* opened = Open(inserted);
  if (listed && type != resizer::kAttrAttributeList) {
    AddListEntry(Reference(), inserted);
    try {
      FlushAttributeList();
    } catch (...) {
      // The list could not take the entry: the record goes again, so that
      // no attribute is left that the list does not name.
      try {
        resizer::NTFSAttrHeader* again = opened->Header();
        resizer::NTFSFileReference holderReference{};
        resizer::NTFSFileRecord* holder = Holder(again, holderReference);
        Close(opened);
        if (holder != nullptr && m_open.count(again) == 0) {
          RemoveListEntry(holderReference, again);
          if (again->nonResident != 0) NonresAttribute::FreeClusters(m_driver, *again);
          auto* base = reinterpret_cast<unsigned char*>(holder);
          const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(again) - base);
          const std::uint32_t taken = again->attrLength.Get();
          MoveAttributeRecords(*holder, offset, offset + taken);
          holder->bytesInUse.Set(holder->bytesInUse.Get() - taken);
          FlushRecord(holderReference.recordLow.Get());
        }
      } catch (const Common::Error&) {
        // The first failure is the one to report.
      }
      throw;
    }
  }
  return opened;
}

void BaseFileRecordImpl::ChangeLinkCount(int delta) {
  // A count read from the disk may be short of the names; it stops at 0.
  const int count = std::max(0, static_cast<int>(m_bytes.linkCount.Get()) + delta);
  m_bytes.linkCount.Set(static_cast<std::uint16_t>(std::min(count, 0xFFFF)));
  FlushRecord(m_number);
}

Attribute* BaseFileRecordImpl::InsertEx(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                        bool resident) {
  Attribute* attribute = Insert(type, name, nameLength, resident);
  if (attribute != nullptr && type == resizer::kAttrFileName) {
    attribute->SetIndexed();
    ChangeLinkCount(1);
  }
  return attribute;
}

void BaseFileRecordImpl::Remove(const resizer::NTFSFileReference& reference, resizer::NTFSFileRecord& record,
                                resizer::NTFSAttrHeader* header) {
  const bool listed = GetAttributeList() != nullptr;
  if (listed) RemoveListEntry(reference, header);
  if (header->nonResident != 0) NonresAttribute::FreeClusters(m_driver, *header);
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t offset = static_cast<std::uint32_t>(reinterpret_cast<unsigned char*>(header) - base);
  const std::uint32_t length = header->attrLength.Get();
  MoveAttributeRecords(record, offset, offset + length);
  record.bytesInUse.Set(record.bytesInUse.Get() - length);
  if (listed) FlushAttributeList();
  const std::uint64_t number = reference.recordLow.Get();
  if (&record != &m_bytes && NextInRecord(record, RecordSize(), nullptr, ByteOf(record)) == nullptr) {
    // An emptied extension record goes back to the MFT; it stays in the
    // map until this object goes.
    try {
      m_driver.GetMft().Delete(reference);
    } catch (const Common::Error&) {
      FlushRecord(number);
    }
    return;
  }
  FlushRecord(number);
}

Attribute* BaseFileRecordImpl::Remove(Attribute* attribute, bool onlyIfLast) {
  if (attribute == nullptr) return nullptr;
  for (auto& [key, handle] : m_open) {
    if (handle.attribute.get() != attribute) continue;
    if (onlyIfLast && handle.openCount != 1) return attribute;
    handle.removeOnClose = true;
    Close(attribute);
    return nullptr;
  }
  // Not one of this record's open attributes.
  ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
}

void BaseFileRecordImpl::RemoveExtent(Attribute* extent) { (void)Remove(extent, false); }

Attribute* BaseFileRecordImpl::RemoveEx(Attribute* attribute, bool onlyIfLast) {
  const bool name = attribute != nullptr && attribute->Header()->attrType.Get() == resizer::kAttrFileName;
  Attribute* kept = Remove(attribute, onlyIfLast);
  if (name && kept == nullptr) ChangeLinkCount(-1);
  return kept;
}

const attribute_list_t& BaseFileRecordImpl::BuildAttributeList() {
  m_list.clear();
  auto add = [&](resizer::NTFSFileRecord& record, const resizer::NTFSFileReference& reference) {
    for (resizer::NTFSAttrHeader* at = NextInRecord(record, RecordSize(), nullptr, ByteOf(record)); at != nullptr;
         at = NextInRecord(record, RecordSize(), at, ByteOf(record)))
      if (at->attrType.Get() != resizer::kAttrAttributeList) AddListEntry(reference, at);
  };
  add(m_bytes, Reference());
  for (const auto& [number, bytes] : m_extensions) {
    resizer::NTFSFileReference reference{};
    reference.recordLow.Set(static_cast<std::uint32_t>(number));
    reference.sequence.Set(bytes->sequenceNumber.Get());
    add(*bytes, reference);
  }
  return m_list;
}

void BaseFileRecordImpl::FlushAttributeList() {
  // A flush in progress takes in every change made meanwhile.
  if (m_flushingList) return;
  m_flushingList = true;
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{m_flushingList};
  // The list has no entry of its own: it is always in the base record.
  Attribute* list = Open(Find(m_bytes, RecordSize(), resizer::kAttrAttributeList, nullptr, 0, 0, nullptr, ByteOf(m_bytes)));
  if (list == nullptr) list = Insert(resizer::kAttrAttributeList, nullptr, 0, true);
  if (list == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  attribute_t hold(list, attribute_eliminator_t{this});
  // Making room for the list may itself move attribute records (a split
  // takes the tail of the base record elsewhere) and change the list: the
  // value is sized again until it holds the list as it now is, and only
  // then serialised.
  std::uint32_t size = m_list.data_size();
  for (unsigned int round = 0;; ++round) {
    if (hold->SetSize(size, true) != size) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    const std::uint32_t now = m_list.data_size();
    if (now == size) break;
    // Each round moved records out of the base record for good; the list
    // cannot keep changing.
    if (round > 64) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    size = now;
  }
  std::vector<unsigned char> bytes(size);
  if (size != 0) m_list.data(bytes.data(), AttributeNamesCollator(m_driver.GetUpcaseTable()));
  if (size != 0 && hold->Write(0, size, bytes.data()) != size) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
}

// --- links ---

void BaseFileRecordImpl::CreateLink(const resizer::NTFSFileName* name, std::uint16_t size) {
  if (name == nullptr || size < resizer::kFileNameHeaderSize) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  // The count is 16 bits wide: one name more would wrap it to 0, and a
  // record that counts no name reads as free.
  if (m_bytes.linkCount.Get() == kMaxLinkCount)
    throw Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILESYS_NTFS_TOO_MANY_LINKS);
  Attribute* made = Insert(resizer::kAttrFileName, nullptr, 0, true);
  if (made == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  attribute_t holder(made, attribute_eliminator_t{this});
  made->SetIndexed();
  m_bytes.linkCount.Set(static_cast<std::uint16_t>(m_bytes.linkCount.Get() + 1));
  try {
    if (made->Write(0, size, name) != size) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  } catch (...) {
    // Neither the attribute nor the count stays behind.
    try {
      DeleteLink(holder);
    } catch (const Common::Error&) {
    }
    throw;
  }
}

bool BaseFileRecordImpl::DeleteLink(attribute_t& holder) {
  Attribute* attribute = holder.release();
  if (Remove(attribute, true) != nullptr) {
    holder.reset(attribute);
    return false;
  }
  ChangeLinkCount(-1);
  return true;
}

std::pair<std::u16string, std::u16string> BaseFileRecordImpl::DeleteLink(const resizer::NTFSFileName* name) {
  if (name == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  const NamesCollator names(m_driver.GetUpcaseTable());
  const auto* wanted = reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(name) +
                                                         resizer::kFileNameHeaderSize);
  const std::uint64_t parent = resizer::Get(name->parent);
  const unsigned char space = name->nameSpace;
  struct Found {
    attribute_t holder;
    std::u16string text;
  };
  Found exact{attribute_t(nullptr, attribute_eliminator_t{this}), {}};
  Found folded{attribute_t(nullptr, attribute_eliminator_t{this}), {}};
  Found partner{attribute_t(nullptr, attribute_eliminator_t{this}), {}};
  std::vector<unsigned char> value;
  for (Attribute* at = Find(resizer::kAttrFileName, nullptr, 0); at != nullptr;) {
    attribute_t current(at, attribute_eliminator_t{this});
    if (at->Header()->attrType.Get() != resizer::kAttrFileName) break;
    const std::uint64_t size = at->Size();
    value.assign(static_cast<std::size_t>(size), 0);
    if (size < resizer::kFileNameHeaderSize || at->Read(0, size, value.data()) != size)
      ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    const auto& stored = *reinterpret_cast<const resizer::NTFSFileName*>(value.data());
    const std::uint32_t units = std::min<std::uint32_t>(stored.nameLength, static_cast<std::uint32_t>(
                                                                               (size - resizer::kFileNameHeaderSize) / 2));
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), value.data() + resizer::kFileNameHeaderSize, 2u * units);
    Attribute* next = Next(at);
    if (resizer::Get(stored.parent) == parent) {
      const bool sameSpace = stored.nameSpace == space;
      if (sameSpace && units == name->nameLength && !exact.holder &&
          std::memcmp(text.data(), wanted, 2u * units) == 0) {
        // The exact name wins over one that is only equal under folding.
        exact = Found{std::move(current), text};
      } else if (sameSpace && !folded.holder &&
                 names.Compare(text.data(), units, wanted, name->nameLength, false) == 0) {
        folded = Found{std::move(current), text};
      } else if (((space == 1 && stored.nameSpace == 2) || (space == 2 && stored.nameSpace == 1)) &&
                 !partner.holder) {
        partner = Found{std::move(current), text};
      }
    }
    const bool alone = space == 0 || space > 2;
    if (exact.holder && (alone || partner.holder)) {
      Close(next);
      break;
    }
    at = next;
  }
  Found& link = exact.holder ? exact : folded;
  if (!link.holder) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "no name to remove");
  if (!DeleteLink(link.holder)) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDeviceBusy);
  std::u16string second;
  if (partner.holder) {
    if (!DeleteLink(partner.holder)) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDeviceBusy);
    second = partner.text;
  }
  return {link.text, second};
}

std::unique_ptr<Attribute> BaseFileRecordImpl::OpenUnnamed(std::uint32_t type) {
  const resizer::NTFSAttrHeader* header = FindUnnamedAttribute(m_bytes, RecordSize(), type, RecordByte());
  if (header == nullptr) return nullptr;
  return Attribute::Create(m_driver, *this, Functions(), const_cast<resizer::NTFSAttrHeader*>(header));
}
BaseFileRecord::private_func_t BaseFileRecordImpl::Functions() {
  private_func_t functions{};
  functions.AttributeMoveable =
      static_cast<bool (BaseFileRecord::*)(const resizer::NTFSAttrHeader*)>(&BaseFileRecordImpl::AttributeMoveable);
  functions.ResizeAttributeRecord = static_cast<bool (BaseFileRecord::*)(resizer::NTFSAttrHeader*, std::uint32_t, bool)>(
      &BaseFileRecordImpl::ResizeAttributeRecord);
  functions.Extend =
      static_cast<bool (BaseFileRecord::*)(const resizer::NTFSAttrHeader*, std::uint32_t)>(&BaseFileRecordImpl::Extend);
  return functions;
}

bool BaseFileRecordImpl::AttributeMoveable(const resizer::NTFSAttrHeader* header) {
  resizer::NTFSFileReference reference{};
  const resizer::NTFSFileRecord* record = header != nullptr ? Holder(header, reference) : nullptr;
  return record != nullptr && AttributeMoveable(*record, *header);
}

bool BaseFileRecordImpl::AttributeMoveable(const resizer::NTFSFileRecord& /*record*/,
                                           const resizer::NTFSAttrHeader& header) const {
  if (header.attrType.Get() == resizer::kAttrAttributeList) return true;
  return header.attrLength.Get() >= RecordSize() * 5u / 16u;
}

void BaseFileRecordImpl::RegisterIndex(const char16_t* name, std::uint32_t nameLength, std::uint32_t indexedType) {
  attribute_t root(Find(resizer::kAttrIndexRoot, name, nameLength), attribute_eliminator_t{this});
  unsigned char type[4] = {};
  if (!root || root->Read(0, sizeof type, type) != sizeof type || Common::LoadLE32(type) != indexedType)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "an index root of another type");
  const std::uint16_t flag = indexedType == resizer::kAttrFileName ? resizer::kRecordDirectory : ntfs_file_record_cpp::kRecordViewIndex;
  const std::uint16_t flags = m_bytes.recordFlags.Get();
  if ((flags & flag) != 0) return;
  m_bytes.recordFlags.Set(static_cast<std::uint16_t>(flags | flag));
  m_driver.GetMft().Flush(m_number);
}

bool BaseFileRecordImpl::Extend(const resizer::NTFSAttrHeader* first, std::uint32_t count) {
  const bool listed = GetAttributeList() != nullptr;
  resizer::NTFSFileReference reference{};
  resizer::NTFSAttrHeader* copy = Extend(reference, first, count);
  resizer::NTFSFileRecord& extension = *m_extensions.at(reference.recordLow.Get());
  if (listed) {
    for (resizer::NTFSAttrHeader* at = copy; at != nullptr; at = NextInRecord(extension, RecordSize(), at, ByteOf(extension)))
      AddListEntry(reference, at);
  } else {
    BuildAttributeList();
  }
  try {
    FlushAttributeList();
  } catch (...) {
    // The new record's entries leave the list, and the record goes.
    try {
      if (listed) {
        for (resizer::NTFSAttrHeader* at = copy; at != nullptr; at = NextInRecord(extension, RecordSize(), at, ByteOf(extension)))
          RemoveListEntry(reference, at);
      } else {
        DropBuiltList();
      }
      m_extensions.erase(reference.recordLow.Get());
      RemoveExtendedFileRecord(reference);
    } catch (const Common::Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  return true;
}

// --- the MFT's own file ---

bool MftBaseFileRecordImpl::AttributeMoveable(const resizer::NTFSFileRecord& record,
                                              const resizer::NTFSAttrHeader& header) const {
  // The MFT finds its own extents through record 0's list: one in an
  // extension record must stay where the list says.
  // (Its base reference is record 0 with a sequence number: not null.)
  if (header.attrType.Get() == resizer::kAttrData && !resizer::IsNull(record.baseRecord)) return false;
  return BaseFileRecordImpl::AttributeMoveable(record, header);
}

void MftBaseFileRecordImpl::SplitFileRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                            const resizer::NTFSAttrHeader* position, std::uint32_t needed) {
  // Record 0 keeps its attributes where they are: the way to every other
  // record goes through it.
  if (&record == &m_bytes) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, m_driver.RecordByte(m_number), "a split into the record itself");
  BaseFileRecordImpl::SplitFileRecord(number, record, position, needed);
}

void MftBaseFileRecordImpl::MoveAttributeToOwnRecord(std::uint64_t number, resizer::NTFSFileRecord& record,
                                                     resizer::NTFSAttrHeader* header) {
  if (&record == &m_bytes && header->attrType.Get() == resizer::kAttrData && header->nonResident != 0 &&
      header->nameLength == 0) {
    CutData(header);
    return;
  }
  BaseFileRecordImpl::MoveAttributeToOwnRecord(number, record, header);
}

void MftBaseFileRecordImpl::CutData(resizer::NTFSAttrHeader* header) {
  auto& non = reinterpret_cast<resizer::NTFSNonresAttr&>(*header);
  const std::uint32_t cluster = m_driver.ClusterSize();
  const std::uint64_t keep = (16ull * RecordSize() + cluster - 1) / cluster;
  const std::uint32_t length = header->attrLength.Get();
  const std::uint32_t runsOffset = non.runsOffset.Get();
  if (non.startVcn.Get() != 0 || runsOffset >= length) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_number, RecordByte(), "$DATA runs at %u", runsOffset);
  RunList head(reinterpret_cast<const unsigned char*>(header) + runsOffset, length - runsOffset, 0,
               non.lastVcn.Get(), m_driver.ClusterCount());
  // Nothing lies past the first 16 records: there is nothing to cut, and
  // record 0 cannot give room.
  if (non.lastVcn.Get() < keep) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  const std::uint64_t lastVcn = non.lastVcn.Get();
  RunList tail = head.shrink(keep);
  // The part from `keep` on, as a record of its own.
  const std::uint32_t nameArea = (2u * header->nameLength + 7u) & ~7u;
  const std::uint32_t pairs = tail.rep_size(tail.begin(), tail.end());
  const std::uint32_t extentLength = ((pairs + 7u) & ~7u) + nameArea + resizer::kNonresHeaderSize;
  std::vector<unsigned char> bytes(extentLength, 0);
  auto& extent = *reinterpret_cast<resizer::NTFSNonresAttr*>(bytes.data());
  extent.header.attrType.Set(header->attrType.Get());
  extent.header.attrLength.Set(extentLength);
  extent.header.nonResident = 1;
  extent.header.nameLength = header->nameLength;
  extent.header.nameOffset.Set(static_cast<std::uint16_t>(resizer::kNonresHeaderSize));
  extent.header.attrFlags.Set(header->attrFlags.Get());
  extent.startVcn.Set(keep);
  extent.lastVcn.Set(lastVcn);
  extent.runsOffset.Set(static_cast<std::uint16_t>(resizer::kNonresHeaderSize + nameArea));
  tail.rep(bytes.data() + resizer::kNonresHeaderSize + nameArea, tail.begin(), tail.end());

  const bool listed = GetAttributeList() != nullptr;
  resizer::NTFSFileReference reference{};
  resizer::NTFSAttrHeader* copy = Extend(reference, &extent.header, 1);
  // Record 0 as it was, to put back if the list cannot be written.
  std::vector<unsigned char> before(reinterpret_cast<const unsigned char*>(header),
                                    reinterpret_cast<const unsigned char*>(header) + length);
  const std::uint32_t newLength = (runsOffset + head.rep_size(head.begin(), head.end()) + 7u) & ~7u;
  (void)ResizeAttributeRecord(header, newLength, false);
  std::memset(reinterpret_cast<unsigned char*>(header) + runsOffset, 0, newLength - runsOffset);
  head.rep(reinterpret_cast<unsigned char*>(header) + runsOffset, head.begin(), head.end());
  non.lastVcn.Set(keep - 1);
  auto update = [&] {
    const auto found = m_open.find(header);
    if (found != m_open.end()) found->second.attribute->Update(header);
  };
  update();
  try {
    if (listed)
      AddListEntry(reference, copy);
    else
      BuildAttributeList();
    FlushAttributeList();
    FlushRecord(resizer::kRecordMFT);
  } catch (...) {
    // The runs go back into record 0 and the new record is let go; the
    // list loses the entry again (a list built here goes whole).
    try {
      if (listed)
        RemoveListEntry(reference, copy);
      else
        m_list.clear();
      if (ResizeAttributeRecord(header, length, false)) {
        std::memcpy(header, before.data(), length);
        update();
      }
      m_extensions.erase(reference.recordLow.Get());
      RemoveExtendedFileRecord(reference);
      FlushRecord(resizer::kRecordMFT);
    } catch (const Common::Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

resizer::NTFSFileRecord* MftBaseFileRecordImpl::CreateExtendedFileRecord(resizer::NTFSFileReference& reference) {
  Mft& mft = m_driver.GetMft();
  // Once the list names a second record, the records come from the MFT's
  // spare, which needs no growth of $MFT while $MFT is growing.
  const attribute_list_t* list = GetAttributeList();
  bool second = false;
  if (list != nullptr && !list->empty()) {
    const std::uint32_t first = list->begin()->reference.recordLow.Get();
    for (auto it = list->begin(); it != list->end() && !second; ++it)
      second = it->reference.recordLow.Get() != first;
  }
  if (second) {
    resizer::NTFSFileRecord* bytes = mft.Create(reference, true);
    if (bytes == nullptr) ntfs_file_record_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    return bytes;
  }
  resizer::NTFSFileRecord& bytes = mft.Open(kFirstExtension);
  try {
    BaseFileRecord::Initialize(bytes, RecordSize());
    bytes.recordFlags.Set(resizer::kRecordInUse);
    // mkntfs reserves the record; a bitmap that says otherwise would hand
    // it out again.
    if (!mft.RecordInUse(kFirstExtension)) mft.MarkRecordInUse(kFirstExtension);
  } catch (...) {
    mft.Close(kFirstExtension);
    throw;
  }
  reference = resizer::NTFSFileReference{};
  reference.recordLow.Set(static_cast<std::uint32_t>(kFirstExtension));
  reference.sequence.Set(bytes.sequenceNumber.Get());
  return &bytes;
}

void MftBaseFileRecordImpl::RemoveExtendedFileRecord(const resizer::NTFSFileReference& reference) {
  // The MFT's own first records stay whatever happens: they are only
  // closed.
  if (reference.recordLow.Get() <= 16) {
    try {
      m_driver.GetMft().Close(reference.recordLow.Get());
    } catch (const Common::Error&) {
    }
    return;
  }
  BaseFileRecordImpl::RemoveExtendedFileRecord(reference);
}

// --- FileRecordsManager ---

FileRecordsManager::~FileRecordsManager() = default;

BaseFileRecordImpl& FileRecordsManager::Open(std::uint64_t record) {
  const auto found = m_records.find(record);
  if (found != m_records.end()) {
    ++found->second.openCount;
    return *found->second.Get();
  }
  Handle& handle = m_records[record];
  try {
    if (record == resizer::kRecordMFT)
      handle.mft.emplace(m_driver, record);
    else
      handle.record.emplace(m_driver, record);
  } catch (...) {
    m_records.erase(record);
    throw;
  }
  handle.openCount = 1;
  return *handle.Get();
}

void FileRecordsManager::Close(const BaseFileRecord& record) {
  const auto found = m_records.find(record.Reference().recordLow.Get());
  if (found == m_records.end() || found->second.Get() != &record) return;
  if (--found->second.openCount == 0) m_records.erase(found);
}

BaseFileRecordImpl& FileRecordsManager::Create(resizer::NTFSFileReference& reference) {
  Mft& mft = m_driver.GetMft();
  resizer::NTFSFileRecord* bytes = nullptr;
  // Each miss leaves its bit set, so the next try finds another record.
  for (std::uint64_t tries = mft.BitmapBits(); bytes == nullptr && tries != 0; --tries)
    bytes = mft.Create(reference, false);
  if (bytes == nullptr) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  const std::uint64_t number = reference.recordLow.Get();
  Handle& handle = m_records[number];
  // Nothing in the record's construction throws once the bytes exist.
  handle.record.emplace(m_driver, number, *bytes);
  handle.openCount = 1;
  return *handle.record;
}

void file_record_eliminator_t::operator()(BaseFileRecord* record) const {
  if (driver != nullptr && record != nullptr) driver->GetFileRecordsManager().Close(*record);
}

}  // namespace ntfs
