#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"

namespace hfsplus {

namespace hfsplus_directory_content_cpp { namespace {

[[noreturn]] void ThrowNotFound(unsigned long long location) {
  throw Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

std::uint16_t TypeOf(const unsigned char* record) { return Common::LoadBE16(record); }
std::uint32_t IdOf(const unsigned char* record) { return Common::LoadBE32(record + 8); }
bool IsEntry(const unsigned char* record) {
  return TypeOf(record) == kFolderRecord || TypeOf(record) == kFileRecord;
}

CatalogFile& CatalogOf(HFSPlusMetadata* metadata) { return static_cast<CatalogFile&>(metadata->CatalogFileRef()); }

} }  // namespace hfsplus_directory_content_cpp

bool HFSPlusDirectoryItemsBaseIterator::operator==(const HFSPlusDirectoryItemsBaseIterator& other) const {
  if (m_folderId != other.m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "compared with a cursor of folder %u", static_cast<unsigned int>(other.m_folderId));
  return m_currentId == other.m_currentId && m_position == other.m_position;
}

std::uint32_t HFSPlusDirectoryContent::Size() const {
  return Common::LoadBE32(hfsplus_directory_content_cpp::CatalogOf(m_metadata).FindByFileID(m_folderId) + 4);
}

HFSPlusDirectoryItemsIterator HFSPlusDirectoryContent::Begin() const {
  return HFSPlusDirectoryItemsIterator(m_metadata, this, 0u);
}

HFSPlusDirectoryItemsIterator HFSPlusDirectoryContent::GetFor(const HostString& name) const {
  return HFSPlusDirectoryItemsIterator(m_metadata, this, name);
}

CatalogFile& HFSPlusDirectoryItemsIterator::Catalog() const { return hfsplus_directory_content_cpp::CatalogOf(m_metadata); }

HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(HFSPlusMetadata* metadata,
                                                             const HFSPlusAbstractDirectoryContent* content,
                                                             std::uint32_t index)
    : HFSPlusDirectoryItemsBaseIterator(content->GetFolderID()), m_metadata(metadata), m_content(content) {
  if (hfsplus_directory_content_cpp::TypeOf(Catalog().FindByFileID(m_folderId)) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "no folder record");
  const std::uint32_t valence = Valence();
  if (valence == 0) return;
  if (index >= valence) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u of a valence of %u", static_cast<unsigned int>(index), static_cast<unsigned int>(valence));
  RecordPosition position = Catalog().FindFirstRecordPositionForParentID(m_folderId);
  m_position = position;
  while (m_index < index) {
    position = Next();
    m_position = position;
    ++m_index;
  }
  TakeRecordAt(m_position);
}

HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(HFSPlusMetadata* metadata,
                                                             const HFSPlusAbstractDirectoryContent* content,
                                                             const HostString& name)
    : HFSPlusDirectoryItemsBaseIterator(content->GetFolderID()),
      m_metadata(metadata),
      m_content(content),
      m_name(name) {
  CatalogFile& catalog = Catalog();
  if (hfsplus_directory_content_cpp::TypeOf(catalog.FindByFileID(m_folderId)) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "no folder record");
  const std::uint32_t valence = Valence();
  if (valence == 0) hfsplus_directory_content_cpp::ThrowNotFound(COMMON_LOCATION);
  m_name = catalog.StoredNameFor(name, m_folderId);
  const RecordPosition found = catalog.FindRecordPositionByName(m_name.Record(), m_folderId);
  if (found.IsNone()) hfsplus_directory_content_cpp::ThrowNotFound(COMMON_LOCATION);
  std::uint32_t index = 0;
  for (RecordPosition p = catalog.FindFirstRecordPositionForParentID(m_folderId); p != found;) {
    if (++index >= valence) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "more entries before the one named than its valence of %u", static_cast<unsigned int>(valence));
    p = catalog.GetNextFor(p);
    if (p.IsNone()) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "its entries end before the one named");
  }
  const unsigned char* record = catalog.RecordAt(found);
  if (!hfsplus_directory_content_cpp::IsEntry(record)) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "the entry named is no file or folder record");
  m_index = index;
  m_position = found;
  m_currentId = hfsplus_directory_content_cpp::IdOf(record);
}

HFSPlusDirectoryItemsIterator::HFSPlusDirectoryItemsIterator(const HFSPlusDirectoryItemsIterator& other)
    : HFSPlusDirectoryItemsBaseIterator(other),
      m_metadata(other.m_metadata),
      m_content(other.m_content),
      m_index(other.m_index),
      m_name(other.FileName()) {}

void HFSPlusDirectoryItemsIterator::TakeRecordAt(const RecordPosition& position) {
  CatalogFileKey key;
  const unsigned char* record = Catalog().RecordAt(position, &key);
  if (!hfsplus_directory_content_cpp::IsEntry(record)) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u is no file or folder record", static_cast<unsigned int>(m_index));
  m_currentId = hfsplus_directory_content_cpp::IdOf(record);
  m_name = key.NameString();
}

const HFSPlusString& HFSPlusDirectoryItemsIterator::FileName() const {
  if (Valence() == 0) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "a name asked for with a valence of 0");
  return m_name;
}

bool HFSPlusDirectoryItemsIterator::IsValid(const unsigned char* record) const {
  return hfsplus_directory_content_cpp::IsEntry(record) && hfsplus_directory_content_cpp::IdOf(record) == m_currentId;
}

const unsigned char* HFSPlusDirectoryItemsIterator::Record() const {
  if (Valence() == 0) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "a record asked for with a valence of 0");
  CatalogFileKey key;
  const unsigned char* record = Catalog().RecordAt(m_position, &key);
  if (!IsValid(record) || key.ParentId() != m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u belongs to folder %u", static_cast<unsigned int>(m_index), static_cast<unsigned int>(key.ParentId()));
  return record;
}

CatalogFileKey HFSPlusDirectoryItemsIterator::Key() const {
  if (Valence() == 0) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "a key asked for with a valence of 0");
  CatalogFileKey key;
  const unsigned char* record = Catalog().RecordAt(m_position, &key);
  if (!IsValid(record)) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u is no catalog record", static_cast<unsigned int>(m_index));
  return key;
}

RecordPosition HFSPlusDirectoryItemsIterator::Next() const {
  if (Valence() == 0 || m_position.IsNone()) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "a step past its entries");
  CatalogFile& catalog = Catalog();
  CatalogFileKey key;
  catalog.RecordAt(m_position, &key);
  if (key.ParentId() != m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u belongs to folder %u", static_cast<unsigned int>(m_index), static_cast<unsigned int>(key.ParentId()));
  const RecordPosition next = catalog.GetNextFor(m_position);
  if (next.IsNone()) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "the catalog ends after entry %u", static_cast<unsigned int>(m_index));
  return next;
}

bool HFSPlusDirectoryItemsIterator::IsLast() const {
  const std::uint32_t valence = Valence();
  if (valence == 0) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "a valence of 0");
  CatalogFile& catalog = Catalog();
  CatalogFileKey key;
  const unsigned char* record = catalog.RecordAt(m_position, &key);
  if (key.ParentId() != m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u belongs to folder %u", static_cast<unsigned int>(m_index), static_cast<unsigned int>(key.ParentId()));
  if (m_index + 1 < valence) return false;
  if (!IsValid(record)) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "entry %u is no catalog record", static_cast<unsigned int>(m_index));
  const RecordPosition next = catalog.GetNextFor(m_position);
  if (next.IsNone()) return true;
  CatalogFileKey following;
  catalog.RecordAt(next, &following);
  // More children than the valence says.
  if (following.ParentId() == m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "more entries than its valence of %u", static_cast<unsigned int>(valence));
  return true;
}

HFSPlusDirectoryItemsIterator& HFSPlusDirectoryItemsIterator::operator++(int) {
  if (m_index == Valence()) return *this;
  if (IsLast()) {
    m_index = Valence();
    m_currentId = kNoId;
    m_position = RecordPosition();
    m_name.Clear();
    return *this;
  }
  const RecordPosition next = Next();
  CatalogFileKey key;
  const unsigned char* record = Catalog().RecordAt(next, &key);
  // A thread or another folder's record: fewer children than the valence.
  if (!hfsplus_directory_content_cpp::IsEntry(record) || key.ParentId() != m_folderId) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "fewer entries than its valence of %u", static_cast<unsigned int>(Valence()));
  ++m_index;
  m_position = next;
  m_currentId = hfsplus_directory_content_cpp::IdOf(record);
  m_name = key.NameString();
  return *this;
}

OpenFilesSet& OpenedFilesInDirectoriesMap::operator[](std::uint32_t folderId) {
  OpenFilesSet* set = Find(folderId);
  if (set == nullptr) hfsplus_directory_content_cpp::ThrowNotFound(COMMON_LOCATION);
  return *set;
}

OpenFilesSet* OpenedFilesInDirectoriesMap::Find(std::uint32_t folderId) {
  const auto found = m_sets.find(folderId);
  return found == m_sets.end() ? nullptr : found->second;
}

void OpenedFilesInDirectoriesMap::Add(std::uint32_t folderId, OpenFilesSet* set) {
  if (!m_sets.emplace(folderId, set).second)
    throw Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
}

void OpenedFilesInDirectoriesMap::Delete(std::uint32_t folderId) { m_sets.erase(folderId); }

OpenedFilesInDirectoriesMap& OpenedFilesInDirectoriesMap::ReferenceFor(OpenedFilesInDirectoriesMap* map) {
  if (map == nullptr) ThrowCorrupted(COMMON_LOCATION, "open files map", File::kSingle, "none given");
  return *map;
}

}  // namespace hfsplus
