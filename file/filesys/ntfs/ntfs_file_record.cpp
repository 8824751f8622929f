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

// --- BaseFileRecordImpl ---

namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint16_t kRecordViewIndex = 0x0008;

bool SameName(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, 2u * aLength) == 0);
}

}  // namespace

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
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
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
                                                         const resizer::NTFSAttrHeader* after) {
  auto* base = reinterpret_cast<unsigned char*>(&record);
  const std::uint32_t used = std::min(record.bytesInUse.Get(), recordSize);
  std::uint32_t at = record.attrOffset.Get();
  if (after != nullptr) {
    const auto* where = reinterpret_cast<const unsigned char*>(after);
    if (where < base || where >= base + used) ThrowCode(COMMON_LOCATION, File::kCorrupted);
    at = static_cast<std::uint32_t>(where - base) + after->attrLength.Get();
  }
  // Each record must lie whole inside the used bytes, with its name and
  // value inside it: the walk neither stalls nor leaves the buffer.
  if (at > used || used - at < 4) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  auto* attr = reinterpret_cast<resizer::NTFSAttrHeader*>(base + at);
  if (attr->attrType.Get() == resizer::kAttrEnd) return nullptr;
  if (used - at < sizeof(resizer::NTFSResidentAttr)) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const std::uint32_t length = attr->attrLength.Get();
  if (length < sizeof(resizer::NTFSResidentAttr) || length % 8 != 0 || length > used - at ||
      !resizer::CheckAttributeHeader(*attr))
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  return attr;
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::Find(resizer::NTFSFileRecord& record, std::uint32_t recordSize,
                                                  std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                                  std::uint64_t lowestVcn, const std::uint16_t* instance) {
  for (resizer::NTFSAttrHeader* attr = NextInRecord(record, recordSize, nullptr); attr != nullptr;
       attr = NextInRecord(record, recordSize, attr)) {
    const std::uint32_t t = attr->attrType.Get();
    if (t > type) return nullptr;
    if (t != type || !SameName(resizer::AttrName(*attr), attr->nameLength, name, nameLength)) continue;
    if (resizer::ExtentVcn(*attr) != lowestVcn) continue;
    if (instance != nullptr && attr->attrId.Get() != *instance) continue;
    return attr;
  }
  return nullptr;
}

const attribute_list_t* BaseFileRecordImpl::GetAttributeList() {
  if (!m_list.empty()) return &m_list;
  resizer::NTFSAttrHeader* header =
      Find(m_bytes, RecordSize(), resizer::kAttrAttributeList, nullptr, 0, 0, nullptr);
  if (header == nullptr) return nullptr;
  // Not a handle: the list's value is read once and the object goes.
  std::unique_ptr<Attribute> attribute = Attribute::Create(m_driver, *this, Functions(), header);
  const std::uint64_t size = attribute->Size();
  if (size == 0 || size > kMaxAttributeListBytes) ThrowCode(COMMON_LOCATION, File::kCorrupted);
  std::vector<unsigned char> value(static_cast<std::size_t>(size));
  if (attribute->Read(0, size, value.data()) != size) ThrowCode(COMMON_LOCATION, File::kReadError);
  m_list.load(value.data(), static_cast<std::uint32_t>(size));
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
        ThrowCode(COMMON_LOCATION, File::kCorrupted);
      }
      found = m_extensions.emplace(number, &bytes).first;
    }
    record = found->second;
  }
  const auto* name = reinterpret_cast<const char16_t*>(reinterpret_cast<const unsigned char*>(&*entry) +
                                                       entry->nameOffset);
  const std::uint16_t instance = entry->attrId.Get();
  return Find(*record, RecordSize(), entry->type.Get(), name, entry->nameLength, entry->startVcn.Get(), &instance);
}

resizer::NTFSAttrHeader* BaseFileRecordImpl::FindAttrHeader(std::uint32_t type, std::uint64_t lowestVcn,
                                                            const char16_t* name, std::uint32_t nameLength) {
  const attribute_list_t* list = GetAttributeList();
  if (list == nullptr) return Find(m_bytes, RecordSize(), type, name, nameLength, lowestVcn, nullptr);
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
    std::unique_ptr<Attribute> gone = std::move(it->second.attribute);
    m_open.erase(it);
    gone.reset();
    return;
  }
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
  if (list == nullptr) return NextInRecord(m_bytes, RecordSize(), header);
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
        SameName(resizer::AttrName(*at), at->nameLength, resizer::AttrName(*candidate), candidate->nameLength) &&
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

Attribute* BaseFileRecordImpl::Insert(std::uint32_t, const char16_t*, std::uint32_t, bool) {
  ThrowCode(COMMON_LOCATION, File::kUnsupported);
}

void BaseFileRecordImpl::Remove(Attribute*, bool) { ThrowCode(COMMON_LOCATION, File::kUnsupported); }

void BaseFileRecordImpl::CreateLink(const resizer::NTFSFileName*, std::uint16_t) {
  ThrowCode(COMMON_LOCATION, File::kUnsupported);
}

void BaseFileRecordImpl::DeleteLink(const resizer::NTFSFileName*) { ThrowCode(COMMON_LOCATION, File::kUnsupported); }

std::unique_ptr<Attribute> BaseFileRecordImpl::OpenUnnamed(std::uint32_t type) {
  const resizer::NTFSAttrHeader* header = FindUnnamedAttribute(m_bytes, RecordSize(), type);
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

bool BaseFileRecordImpl::AttributeMoveable(const resizer::NTFSFileRecord& record,
                                           const resizer::NTFSAttrHeader& header) const {
  // The MFT finds its own extents through record 0's list: one in an
  // extension record must stay where the list says.
  if (m_number == resizer::kRecordMFT && header.attrType.Get() == resizer::kAttrData &&
      resizer::Get(record.baseRecord) != 0)
    return false;
  if (header.attrType.Get() == resizer::kAttrAttributeList) return true;
  return header.attrLength.Get() >= RecordSize() * 5u / 16u;
}

void BaseFileRecordImpl::RegisterIndex(const char16_t* name, std::uint32_t nameLength, std::uint32_t indexedType) {
  attribute_t root(Find(resizer::kAttrIndexRoot, name, nameLength), attribute_eliminator_t{this});
  unsigned char type[4] = {};
  if (!root || root->Read(0, sizeof type, type) != sizeof type || Common::LoadLE32(type) != indexedType)
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  const std::uint16_t flag = indexedType == resizer::kAttrFileName ? resizer::kRecordDirectory : kRecordViewIndex;
  const std::uint16_t flags = m_bytes.recordFlags.Get();
  if ((flags & flag) != 0) return;
  m_bytes.recordFlags.Set(static_cast<std::uint16_t>(flags | flag));
  m_driver.GetMft().Flush(m_number);
}

bool BaseFileRecordImpl::Extend(const resizer::NTFSAttrHeader*, std::uint32_t) { return false; }

bool BaseFileRecordImpl::ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t newLength, bool) {
  auto* base = reinterpret_cast<unsigned char*>(&m_bytes);
  auto* at = reinterpret_cast<unsigned char*>(header);
  const std::uint32_t size = RecordSize();
  if (at < base || at >= base + size || newLength % 8 != 0 || newLength < sizeof(resizer::NTFSResidentAttr))
    return false;
  const std::uint32_t offset = static_cast<std::uint32_t>(at - base);
  const std::uint32_t old = header->attrLength.Get();
  if (newLength == old) return true;
  // Only the last attribute can change its length without moving others,
  // whose objects would keep pointing at their old place.
  if (old > size - offset || size - offset - old < 4 || Common::LoadLE32(at + old) != resizer::kAttrEnd) return false;
  const std::uint32_t allocated = std::min(m_bytes.bytesAllocated.Get(), size);
  if (offset + newLength + 8 > allocated) return false;
  if (newLength > old) std::memset(at + old, 0, newLength - old);
  header->attrLength.Set(newLength);
  Common::StoreLE32(at + newLength, resizer::kAttrEnd);
  Common::StoreLE32(at + newLength + 4, 0);
  m_bytes.bytesInUse.Set(offset + newLength + 8);
  return true;
}

// --- FileRecordsManager ---

FileRecordsManager::~FileRecordsManager() = default;

BaseFileRecordImpl& FileRecordsManager::Open(std::uint64_t record) {
  const auto found = m_records.find(record);
  if (found != m_records.end()) {
    ++found->second.openCount;
    return *found->second.record;
  }
  Handle& handle = m_records[record];
  try {
    handle.record.emplace(m_driver, record);
  } catch (...) {
    m_records.erase(record);
    throw;
  }
  handle.openCount = 1;
  return *handle.record;
}

void FileRecordsManager::Close(const BaseFileRecord& record) {
  const auto found = m_records.find(record.Reference().recordLow.Get());
  if (found == m_records.end() || !found->second.record || &*found->second.record != &record) return;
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
