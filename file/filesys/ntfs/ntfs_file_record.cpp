#include "file/filesys/ntfs/ntfs_file_record.h"

#include <algorithm>
#include <cstring>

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

// --- BaseFileRecordImpl ---

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record)
    : m_driver(driver), m_number(record), m_bytes(driver.GetMft().Open(record)) {}

BaseFileRecordImpl::BaseFileRecordImpl(NTFSDriver& driver, std::uint64_t record, resizer::NTFSFileRecord& bytes)
    : m_driver(driver), m_number(record), m_bytes(bytes) {}

BaseFileRecordImpl::~BaseFileRecordImpl() { m_driver.GetMft().Close(m_number); }

std::uint32_t BaseFileRecordImpl::RecordSize() const { return m_driver.MftRecordSize(); }

std::uint32_t BaseFileRecordImpl::MaxAttributeRecordSize() const {
  // Everything between the first attribute and the end marker.
  const std::uint32_t allocated = std::min(m_bytes.bytesAllocated.Get(), RecordSize());
  const std::uint32_t first = m_bytes.attrOffset.Get();
  return allocated > first + 8 ? (allocated - first - 8) & ~7u : 0;
}

void BaseFileRecordImpl::Flush() { m_driver.GetMft().Flush(m_number); }

resizer::NTFSFileReference BaseFileRecordImpl::Reference() const {
  resizer::NTFSFileReference reference{};
  reference.recordLow.Set(static_cast<std::uint32_t>(m_number));
  reference.sequence.Set(m_bytes.sequenceNumber.Get());
  return reference;
}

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

bool BaseFileRecordImpl::AttributeMoveable(const resizer::NTFSAttrHeader*) { return false; }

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
  std::unique_ptr<BaseFileRecordImpl> made(new BaseFileRecordImpl(m_driver, record));
  Handle& handle = m_records[record];
  handle.openCount = 1;
  handle.record = std::move(made);
  return *handle.record;
}

void FileRecordsManager::Close(const BaseFileRecord& record) {
  const auto found = m_records.find(record.Reference().recordLow.Get());
  if (found == m_records.end() || found->second.record.get() != &record) return;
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
  std::unique_ptr<BaseFileRecordImpl> made;
  try {
    made.reset(new BaseFileRecordImpl(m_driver, number, *bytes));
  } catch (...) {
    mft.Close(number);
    throw;
  }
  Handle& handle = m_records[number];
  handle.openCount = 1;
  handle.record = std::move(made);
  return *handle.record;
}

void file_record_eliminator_t::operator()(BaseFileRecord* record) const {
  if (driver != nullptr && record != nullptr) driver->GetFileRecordsManager().Close(*record);
}

}  // namespace ntfs
