#include <cstring>
#include <memory>
#include <string>

#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_backup.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"
#include "file/identifier.h"

namespace hfsplus {

namespace hfsplus_directory_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

#define HFS_THROW(code, text) hfsplus_directory_cpp::Throw(COMMON_LOCATION, File::code, text)

std::uint16_t TypeOf(const unsigned char* record) { return Common::LoadBE16(record); }
std::uint32_t IdOf(const unsigned char* record) { return Common::LoadBE32(record + 8); }
std::uint32_t ValenceOf(const unsigned char* record) { return Common::LoadBE32(record + 4); }
std::uint32_t SpecialOf(const unsigned char* record) {
  return Common::LoadBE32(record + offsetof(tHFSPlusCatalogFile, permissions) + offsetof(tHFSPlusBSDInfo, special));
}

bool IsNotFound(const Common::Error& error) { return error.GetCode() == File::kNotFound; }

HostString Host(const FileSystemDriver::ustring& name) { return HostString(name.begin(), name.end()); }

} }  // namespace hfsplus_directory_cpp

HFSPlusDirectoryObject::HFSPlusDirectoryObject(HFSPlusDriver* driver, std::uint32_t folderId)
    : HFSPlusAbstractDirectoryObject(driver, folderId) {
  if (hfsplus_directory_cpp::TypeOf(Catalog().FindByFileID(m_folderId)) != kFolderRecord) HFS_THROW(kOpenError, TEXT_FILE_OPEN_ERROR);
  m_hfs->OpenedFiles().Add(m_folderId, &m_open);
}

HFSPlusDirectoryObject::~HFSPlusDirectoryObject() {
  try {
    m_hfs->OpenedFiles().Delete(m_folderId);
  } catch (const Common::Error&) {
    // The driver's map is gone only in its own teardown.
  }
}

CatalogFile& HFSPlusDirectoryObject::Catalog() const { return m_hfs->Catalog(); }

void HFSPlusDirectoryObject::RequireWritable() const {
  if (m_hfs->IsReadOnly()) HFS_THROW(kReadOnly, TEXT_FILE_READONLY);
}

OpenFilesSet* HFSPlusDirectoryObject::SetOf(std::uint32_t folderId) const {
  return m_hfs->OpenedFiles().Find(folderId);
}

const unsigned char* HFSPlusDirectoryObject::LookupOrNull(const HostString& name) {
  try {
    return Catalog().FindByName(Catalog().StoredNameFor(name, m_folderId), m_folderId);
  } catch (const Common::Error& error) {
    if (hfsplus_directory_cpp::IsNotFound(error)) return nullptr;
    throw;
  }
}

HFSPlusFileObject* HFSPlusDirectoryObject::FindOpen(std::uint32_t id) const {
  const auto found = m_open.find(id);
  return found == m_open.end() ? nullptr : found->second;
}

void HFSPlusDirectoryObject::Register(HFSPlusFileObject* file) { m_open[file->Id()] = file; }

void HFSPlusDirectoryObject::MarkFileAsClosedBy(std::uint32_t id) { m_open.erase(id); }

HFSPlusFileObject* HFSPlusDirectoryObject::Open(const unsigned char* record) {
  const std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
  if (HFSPlusFileObject* open = FindOpen(id)) return open;
  auto file = std::make_unique<HFSPlusFileObject>(m_hfs, this, id);
  m_open.emplace(id, file.get());
  return file.release();
}

void HFSPlusDirectoryObject::SetAccessDate() {
  RequireWritable();
  const unsigned char* record = Catalog().FindByFileID(m_folderId);
  if (hfsplus_directory_cpp::TypeOf(record) != kFolderRecord) HFS_THROW(kOpenError, TEXT_FILE_OPEN_ERROR);
  tHFSPlusCatalogFolder folder{};
  std::memcpy(&folder, record, sizeof(folder));
  folder.accessDate.Set(HFSPlusDates::CurrentGMT());
  Catalog().UpdateRecordFor(m_folderId, folder);
}

HFSPlusDirectoryObject& HFSPlusDirectoryObject::PrivateDataDirectoryRef(HFSPlusDriver& driver) {
  if (auto* held = dynamic_cast<HFSPlusDirectoryObject*>(driver.PrivateDataDirectory())) return *held;
  try {
    driver.OpenPrivateDataDirectory();
  } catch (const Common::Error& error) {
    if (!hfsplus_directory_cpp::IsNotFound(error)) throw;
    if (driver.IsReadOnly()) HFS_THROW(kReadOnly, TEXT_FILE_READONLY);
    driver.CreatePrivateDataDirectory();
    driver.OpenPrivateDataDirectory();
  }
  auto* held = dynamic_cast<HFSPlusDirectoryObject*>(driver.PrivateDataDirectory());
  if (held == nullptr) ThrowCorrupted(COMMON_LOCATION, "private folder", File::kSingle, "not a folder of this volume");
  return *held;
}

HFSPlusFileObject* HFSPlusDirectoryObject::OpenIndirectNodeFile(std::uint32_t linkId) {
  if (m_folderId != Catalog().PrivateDataDirectoryID()) HFS_THROW(kOpenError, TEXT_FILE_OPEN_ERROR);
  return Open(Catalog().FindIndirectNodeFileFor(linkId));
}

// --- browsing ---

FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator() {
  auto iterator = std::make_unique<HFSPlusIteratorObject>(m_hfs, this);
  if (!iterator->Valid()) return nullptr;
  return iterator.release();
}

FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator(const ustring& name) {
  return new HFSPlusIteratorObject(m_hfs, this, hfsplus_directory_cpp::Host(name));
}

FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator(const the_identifier* id) {
  if (id == nullptr) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "an iterator without an identifier");
  return GetIterator(ustring(id->Name()));
}

unsigned int HFSPlusDirectoryObject::FindSubdir(const ustring& name) {
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(hfsplus_directory_cpp::Host(name), m_folderId), m_folderId);
  if (hfsplus_directory_cpp::TypeOf(record) != kFolderRecord) HFS_THROW(kOpenError, TEXT_FILE_OPEN_ERROR);
  return hfsplus_directory_cpp::IdOf(record);
}

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(const ustring& name) {
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(hfsplus_directory_cpp::Host(name), m_folderId), m_folderId);
  if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) HFS_THROW(kOpenError, TEXT_FILE_OPEN_ERROR);
  return Open(record);
}

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(IteratorObject* entry) {
  if (entry == nullptr) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "no entry to open");
  return Open(ustring(entry->FileName()));
}

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(const the_identifier* id) {
  if (id == nullptr) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "an open without an identifier");
  return Open(ustring(id->Name()));
}

// --- changes ---

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Create(const ustring& name) {
  const HostString host = hfsplus_directory_cpp::Host(name);
  if (HFSPlusString::IsNameReservedForSystem(host)) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  SetAccessDate();
  if (const unsigned char* record = LookupOrNull(host)) {
    if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    if (CatalogFile::IsHardlink(record)) {
      const std::uint32_t linkId = hfsplus_directory_cpp::IdOf(record);
      const std::uint32_t inode = hfsplus_directory_cpp::IdOf(Catalog().FindIndirectNodeFileFor(linkId));
      // A folder without a directory object has no open file.
      OpenFilesSet* set = SetOf(Catalog().GetParentIdFor(inode));
      if (set != nullptr && set->count(inode) != 0 && FindOpen(linkId) == nullptr)
        HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
      record = Catalog().FindByName(Catalog().StoredNameFor(host, m_folderId), m_folderId);
    }
    return Open(record);
  }
  return Open(Catalog().CreateFile(HFSPlusString(host), m_folderId));
}

void HFSPlusDirectoryObject::CreateDir(const ustring& name) {
  const HostString host = hfsplus_directory_cpp::Host(name);
  if (HFSPlusString::IsNameReservedForSystem(host)) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  SetAccessDate();
  if (const unsigned char* record = LookupOrNull(host)) {
    if (hfsplus_directory_cpp::TypeOf(record) == kFolderRecord) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
    HFS_THROW(kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  }
  Catalog().CreateFolder(HFSPlusString(host), m_folderId);
}

bool HFSPlusDirectoryObject::CanDelete(const HostString& name) {
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(name, m_folderId), m_folderId);
  const std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
  if (hfsplus_directory_cpp::TypeOf(record) == kFolderRecord) {
    if (id == CatalogFile::kRootFolderId || hfsplus_directory_cpp::ValenceOf(record) != 0) return false;
    // A volume without the private data folder has none to protect.
    return id != Catalog().PrivateDataDirectoryIDIfAny();
  }
  if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) ThrowCorrupted(COMMON_LOCATION, "CNID", id, "record type %u, no file or folder", static_cast<unsigned int>(hfsplus_directory_cpp::TypeOf(record)));
  if (FindOpen(id) != nullptr) return false;
  if (!CatalogFile::IsHardlink(record)) return true;
  const unsigned char* node = Catalog().FindIndirectNodeFileFor(id);
  const std::uint32_t count = hfsplus_directory_cpp::SpecialOf(node);
  const std::uint32_t inode = hfsplus_directory_cpp::IdOf(node);
  if (count == 0) ThrowCorrupted(COMMON_LOCATION, "CNID", inode, "a hard link's indirect node with no links");
  OpenFilesSet* set = SetOf(Catalog().GetParentIdFor(inode));
  return set == nullptr || set->count(inode) == 0 || count != 1;
}

void HFSPlusDirectoryObject::RemoveDir(const ustring& name) {
  const HostString host = hfsplus_directory_cpp::Host(name);
  if (HFSPlusString::IsNameReservedForSystem(host)) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
  SetAccessDate();
  try {
    const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(host, m_folderId), m_folderId);
    const std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
    if (hfsplus_directory_cpp::TypeOf(record) != kFolderRecord || id == CatalogFile::kRootFolderId || !CanDelete(host))
      HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    Catalog().RemoveFolder(Catalog().StoredNameFor(host, m_folderId), m_folderId);
    AttributesFile* attributes = m_hfs->Attributes();
    if (attributes != nullptr && attributes->HasTree()) attributes->DeleteAllNamedForksForFileId(id);
  } catch (const Common::Error& error) {
    if (hfsplus_directory_cpp::IsNotFound(error)) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    throw;
  }
}

void HFSPlusDirectoryObject::Remove(const ustring& name) {
  const HostString host = hfsplus_directory_cpp::Host(name);
  if (HFSPlusString::IsNameReservedForSystem(host) || HFSPlusString::IsSystemJournalName(host, m_folderId))
    HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
  SetAccessDate();
  // A name the folder does not hold is not found, as every driver says;
  // what is missing further in is a refusal.
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(host, m_folderId), m_folderId);
  try {
    if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    const std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
    const bool link = CatalogFile::IsHardlink(record);
    std::uint32_t inode = 0;
    std::uint32_t count = 0;
    if (link) {
      const unsigned char* node = Catalog().FindIndirectNodeFileFor(id);
      inode = hfsplus_directory_cpp::IdOf(node);
      count = hfsplus_directory_cpp::SpecialOf(node);
      if (count == 0) ThrowCorrupted(COMMON_LOCATION, "CNID", inode, "a hard link's indirect node with no links");
    }
    if (!CanDelete(host)) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    Catalog().RemoveFile(Catalog().StoredNameFor(host, m_folderId), m_folderId);
    AttributesFile* attributes = m_hfs->Attributes();
    if (attributes != nullptr && attributes->HasTree()) {
      attributes->DeleteAllNamedForksForFileId(id);
      if (link && count == 1) attributes->DeleteAllNamedForksForFileId(inode);
    }
  } catch (const Common::Error& error) {
    if (hfsplus_directory_cpp::IsNotFound(error)) HFS_THROW(kRemoveError, TEXT_FILE_REMOVE_ERROR);
    throw;
  }
}

void HFSPlusDirectoryObject::Rename(const ustring& name, DirectoryObject* target, const ustring& newName) {
  const HostString from = hfsplus_directory_cpp::Host(name);
  const HostString to = hfsplus_directory_cpp::Host(newName);
  if (HFSPlusString::IsNameReservedForSystem(from) || HFSPlusString::IsNameReservedForSystem(to))
    HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
  auto* destination = dynamic_cast<HFSPlusDirectoryObject*>(target);
  if (destination == nullptr || destination->Hfs() != m_hfs) HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
  SetAccessDate();
  const std::uint32_t q = destination->FolderID();
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(from, m_folderId), m_folderId);
  const std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
  if (hfsplus_directory_cpp::TypeOf(record) == kFolderRecord) {
    if (destination != this && hfsplus_directory_cpp::ValenceOf(record) != 0) HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
  } else if (hfsplus_directory_cpp::TypeOf(record) == kFileRecord) {
    if (CatalogFile::IsHardlink(record)) {
      const std::uint32_t number = hfsplus_directory_cpp::SpecialOf(record);
      const unsigned char* other = destination->LookupOrNull(to);
      if (other != nullptr && CatalogFile::IsHardlink(other) && hfsplus_directory_cpp::SpecialOf(other) == number) return;
    }
    // An open file stays in its folder.
    if (destination != this && FindOpen(id) != nullptr) HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
  } else {
    HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
  }
  if (const unsigned char* existing = destination->LookupOrNull(to)) {
    if (destination != this || hfsplus_directory_cpp::IdOf(existing) != id) HFS_THROW(kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    // The same name again changes nothing; a change of case alone is
    // refused by the catalog's move.
    if (HFSPlusString(from) == HFSPlusString(to)) return;
  }
  try {
    Catalog().Move(Catalog().StoredNameFor(from, m_folderId), m_folderId, HFSPlusString(to), q);
  } catch (const Common::Error& error) {
    if (hfsplus_directory_cpp::IsNotFound(error)) HFS_THROW(kRenameError, TEXT_FILE_RENAME_ERROR);
    throw;
  }
}

void HFSPlusDirectoryObject::CreateSymLink(const ustring& name, const ustring& target) {
  const HostString host = hfsplus_directory_cpp::Host(name);
  if (HFSPlusString::IsNameReservedForSystem(host)) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  if (target.empty()) ThrowUnsupported(COMMON_LOCATION);
  SetAccessDate();
  if (LookupOrNull(host) != nullptr) HFS_THROW(kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  std::string text;
  if (!Common::ConvertToUtf8(text, target.data(), target.size())) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  std::unique_ptr<HFSPlusFileObject> file(Open(Catalog().CreateSymbolicLink(HFSPlusString(host), m_folderId)));
  unsigned long done = 0;
  file->Write(text.data(), 0, static_cast<unsigned long>(text.size()), done);
  if (done < text.size()) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  file->Flush();
}

void HFSPlusDirectoryObject::CreateHardLink(const ustring& name, DirectoryObject* targetDir,
                                            const ustring& targetName) {
  const HostString link = hfsplus_directory_cpp::Host(name);
  const HostString targetHost = hfsplus_directory_cpp::Host(targetName);
  auto* destination = dynamic_cast<HFSPlusDirectoryObject*>(targetDir);
  if (HFSPlusString::IsNameReservedForSystem(link) || HFSPlusString::IsNameReservedForSystem(targetHost) ||
      destination == nullptr || destination->Hfs() != m_hfs)
    HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  SetAccessDate();
  if (LookupOrNull(link) != nullptr) HFS_THROW(kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  std::uint32_t t = 0;
  {
    std::unique_ptr<IteratorObject> entry(destination->GetIterator(targetName));
    if (!entry) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
    const file_type kind = entry->FileType();
    if (kind != FILE_TYPE_REGULAR && kind != FILE_TYPE_SYMLINK) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
    t = static_cast<std::uint32_t>(entry->InodeId());
  }
  const std::uint32_t p = Catalog().GetParentIdFor(t);
  OpenFilesSet* set = SetOf(p);
  HFSPlusFileObject* open = nullptr;
  if (set != nullptr) {
    const auto found = set->find(t);
    if (found != set->end()) open = found->second;
  }
  if (open != nullptr) open->Flush();
  const bool wasLink = CatalogFile::IsHardlink(Catalog().FindByFileID(t));
  Catalog().CreateHardLink(HFSPlusString(link), m_folderId, Catalog().StoredNameFor(targetHost, p), t, p);
  if (wasLink || open == nullptr) return;
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(targetHost, p), p);
  if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) HFS_THROW(kCreateError, TEXT_FILE_CREATE_ERROR);
  open->BecomeLink(hfsplus_directory_cpp::IdOf(record));
}

template <class FileChange, class RecordChange>
void HFSPlusDirectoryObject::ChangeEntry(const ustring& name, FileChange onFile, RecordChange onRecord) {
  SetAccessDate();
  const unsigned char* record = Catalog().FindByName(Catalog().StoredNameFor(hfsplus_directory_cpp::Host(name), m_folderId), m_folderId);
  const std::uint32_t now = HFSPlusDates::CurrentGMT();
  if (hfsplus_directory_cpp::TypeOf(record) == kFolderRecord) {
    tHFSPlusCatalogFolder folder{};
    std::memcpy(&folder, record, sizeof(folder));
    onRecord(folder.createDate, folder.contentModDate, folder.accessDate, folder.permissions);
    folder.attributeModDate.Set(now);
    Catalog().UpdateRecordFor(hfsplus_directory_cpp::IdOf(record), folder);
    return;
  }
  if (hfsplus_directory_cpp::TypeOf(record) != kFileRecord) HFS_THROW(kNotFound, TEXT_FILE_NOT_FOUND);
  std::uint32_t id = hfsplus_directory_cpp::IdOf(record);
  OpenFilesSet* set = &m_open;
  // A hard link shows its iNode file's attributes, so they change there.
  if (CatalogFile::IsHardlink(record)) {
    if (HFSPlusFileObject* open = FindOpen(id)) {
      onFile(*open);
      return;
    }
    id = hfsplus_directory_cpp::IdOf(Catalog().FindIndirectNodeFileFor(id));
    set = SetOf(Catalog().GetParentIdFor(id));
  }
  if (set != nullptr) {
    const auto found = set->find(id);
    if (found != set->end()) {
      onFile(*found->second);
      return;
    }
  }
  tHFSPlusCatalogFile file{};
  std::memcpy(&file, Catalog().FindByFileID(id), sizeof(file));
  onRecord(file.createDate, file.contentModDate, file.accessDate, file.permissions);
  file.attributeModDate.Set(now);
  Catalog().UpdateRecordFor(id, file);
}

void HFSPlusDirectoryObject::SetRawSecurity(const ustring& name, const void* data, unsigned int size) {
  if (data == nullptr || size != sizeof(tHFSPlusBSDInfo)) ThrowCorrupted(COMMON_LOCATION, "folder", m_folderId, "BSD info of %u bytes", size);
  tHFSPlusBSDInfo given{};
  std::memcpy(&given, data, sizeof(given));
  ChangeEntry(
      name, [&](HFSPlusFileObject& file) { file.SetRawSecurity(data, size); },
      [&](be32&, be32&, be32&, tHFSPlusBSDInfo& info) {
        // The stored type and the special word (link count, device) stay.
        const unsigned int type = info.fileMode.Get() & 0xF000u;
        const std::uint32_t special = info.special.Get();
        info = given;
        info.fileMode.Set(static_cast<std::uint16_t>(type | (given.fileMode.Get() & 0x0FFFu)));
        info.special.Set(special);
      });
}

void HFSPlusDirectoryObject::SetDOSAttributes(const ustring&, unsigned int) { ThrowUnsupported(COMMON_LOCATION); }

void HFSPlusDirectoryObject::SetUnixPermissions(const ustring& name, unsigned int mode) {
  ChangeEntry(
      name, [&](HFSPlusFileObject& file) { file.SetUnixPermissions(mode); },
      [&](be32&, be32&, be32&, tHFSPlusBSDInfo& info) {
        const unsigned int type = info.fileMode.Get() & 0xF000u;
        info.fileMode.Set(static_cast<std::uint16_t>(type | (mode & 0x0FFFu)));
      });
}

void HFSPlusDirectoryObject::SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid) {
  ChangeEntry(
      name, [&](HFSPlusFileObject& file) { file.SetUnixOwner(uid, gid); },
      [&](be32&, be32&, be32&, tHFSPlusBSDInfo& info) {
        info.ownerID.Set(uid);
        info.groupID.Set(gid);
      });
}

void HFSPlusDirectoryObject::SetTime(const ustring& name, long long modification, long long creation,
                                     long long access) {
  ChangeEntry(
      name, [&](HFSPlusFileObject& file) { file.SetTime(modification, creation, access); },
      [&](be32& create, be32& modify, be32& accessed, tHFSPlusBSDInfo&) {
        modify.Set(HFSPlusDates::ConvertToGMT(modification));
        create.Set(HFSPlusDates::ConvertToGMT(creation));
        accessed.Set(HFSPlusDates::ConvertToGMT(access));
      });
}

void HFSPlusDirectoryObject::CreateDeviceNode(const ustring&, file_type, unsigned int, unsigned int, unsigned int) {
  ThrowUnsupported(COMMON_LOCATION);
}

FileSystemDriver::BackupObject* HFSPlusDirectoryObject::Backup(IteratorObject* entry, unsigned int flags) {
  const auto id = entry != nullptr ? static_cast<std::uint32_t>(entry->InodeId()) : m_folderId;
  return HFSPlusBackupObjectFactory(m_hfs).Create(id, flags);
}

}  // namespace hfsplus
