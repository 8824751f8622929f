// ext directories: the linear entry format, checked entry by entry, name
// lookups, and the operations that only read the directory or change the
// inodes it names. Changes to the entries themselves are not served yet.

#include "file/filesys/extfs/extfs_directory.h"

#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace extfs {

namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

[[noreturn]] void ThrowOpen(unsigned long long location) {
  Throw(location, File::kOpenError, TEXT_FILE_OPEN_ERROR);
}

[[noreturn]] void ThrowNotFound(unsigned long long location) {
  Throw(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  Throw(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

void RefuseOnReadOnly(const ExtfsDriver& driver) {
  if (driver.IsReadOnly()) Throw(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
}

const unsigned char* NameOf(const ext2_dir_entry_2* entry) {
  return reinterpret_cast<const unsigned char*>(entry) + sizeof(ext2_dir_entry_2);
}

bool IsDot(const ext2_dir_entry_2* e) { return e->name_len == 1 && NameOf(e)[0] == '.'; }
bool IsDotDot(const ext2_dir_entry_2* e) { return e->name_len == 2 && NameOf(e)[0] == '.' && NameOf(e)[1] == '.'; }

constexpr unsigned int kRootNumber = kRootIndex + 1;
constexpr unsigned char kCodeUnknown = 0;
constexpr unsigned char kCodeRegular = 1;
constexpr unsigned char kCodeDirectory = 2;

}  // namespace

ExtfsDirectory::ExtfsDirectory(ExtfsDriver& driver, unsigned int id)
    : DirectoryObject(&driver, id), m_driver(driver) {
  m_inode = driver.OpenInode(id == 0 ? kRootIndex : id);
  const long long size = m_inode->Size();
  if (!m_inode->IsDirectory() || size <= 0 || size % driver.BlockSize() != 0) ThrowCorrupted(COMMON_LOCATION);
}

ExtfsDirectory::~ExtfsDirectory() {
  m_current.Release();
  m_inode.Reset();
}

// --- blocks and entries ---

FileSystemDriver::Buffer ExtfsDirectory::GetBuffer(unsigned int offset) {
  if (offset >= Size()) ThrowCorrupted(COMMON_LOCATION);
  const unsigned int index = offset / m_driver.BlockSize();
  if (!m_current.Empty() && m_currentIndex == index) return m_current;
  unsigned long long run = 0;
  const unsigned long long block = m_inode->Lookup(index, run);
  // A directory block that reads as zeros holds no entries: damage.
  if (block == kNoBlock) ThrowCorrupted(COMMON_LOCATION);
  m_current.Release();
  m_current = m_driver.GetBlockBuffer(block, false);
  m_currentIndex = index;
  return m_current;
}

bool ExtfsDirectory::ValidEntry(const ext2_dir_entry_2* entry, unsigned int offset, ExtfsDriver& driver,
                                unsigned int directoryIndex, bool hideDots) {
  const unsigned int bs = driver.BlockSize();
  if (offset % 4 != 0) ThrowCorrupted(COMMON_LOCATION);
  const unsigned int left = bs - offset % bs;
  if (left < sizeof(ext2_dir_entry_2)) ThrowCorrupted(COMMON_LOCATION);
  const unsigned int recLen = entry->rec_len.get();
  if (recLen % 4 != 0) ThrowCorrupted(COMMON_LOCATION);
  const unsigned int number = entry->inode.get();
  if (number > driver.InodesCount()) ThrowCorrupted(COMMON_LOCATION);
  if (recLen < entry->name_len + 8u || recLen > left) ThrowCorrupted(COMMON_LOCATION);
  if (number == 0) return false;
  if (entry->name_len == 0) ThrowCorrupted(COMMON_LOCATION);
  const unsigned char* name = NameOf(entry);
  for (unsigned int i = 0; i < entry->name_len; ++i)
    if (name[i] == 0 || name[i] == '/') ThrowCorrupted(COMMON_LOCATION);
  const bool filtered = driver.IsInodeFiltered(number - 1);
  if (IsDot(entry) || IsDotDot(entry)) {
    if (IsDot(entry) && number != directoryIndex + 1) ThrowCorrupted(COMMON_LOCATION);
    if ((entry->file_type != kCodeUnknown && entry->file_type != kCodeDirectory) || filtered)
      ThrowCorrupted(COMMON_LOCATION);
    return !hideDots;
  }
  return !filtered;
}

bool ExtfsDirectory::GetNext(const ext2_dir_entry_2*& entry, unsigned int& offset, bool hideDots) {
  entry = nullptr;
  const unsigned int bs = m_driver.BlockSize();
  while (offset < Size()) {
    FileSystemDriver::Buffer b = GetBuffer(offset);
    const auto* e = reinterpret_cast<const ext2_dir_entry_2*>(b.Data() + offset % bs);
    const bool valid = ValidEntry(e, offset, m_driver, InodeIndex(), hideDots);
    offset += e->rec_len.get();
    if (valid) {
      entry = e;
      return true;
    }
  }
  return false;
}

bool ExtfsDirectory::LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset,
                                  unsigned int& freeOffset, unsigned int end) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int need = DirEntryRoom(static_cast<unsigned int>(name.size()));
  freeOffset = offset;
  bool room = false;
  while (offset < end && GetNext(entry, offset, false)) {
    const unsigned int position = offset - entry->rec_len.get();
    if (!room && offset % bs == 0 && entry->rec_len.get() - DirEntryRoom(entry->name_len) >= need) {
      freeOffset = position;
      room = true;
    }
    if (entry->name_len == name.size() && std::memcmp(NameOf(entry), name.data(), name.size()) == 0) {
      offset = position;
      return true;
    }
  }
  entry = nullptr;
  offset = 0;
  if (!room) freeOffset = end;
  return false;
}

bool ExtfsDirectory::LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset,
                                  unsigned int end) {
  unsigned int freeOffset = 0;
  return LookupLinear(name, entry, offset, freeOffset, end);
}

bool ExtfsDirectory::Lookup(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset) {
  // Directories with a hashed index are searched linearly too: their index
  // blocks read as unused entries that cover whole blocks.
  if (name.empty()) return false;
  const unsigned int bs = m_driver.BlockSize();
  if (offset != 0 && offset < Size()) {
    unsigned int from = offset - offset % bs;
    const unsigned int blockEnd = from + bs;
    if (LookupLinear(name, entry, from, blockEnd)) {
      offset = from;
      return true;
    }
  }
  offset = 0;
  return LookupLinear(name, entry, offset, Size());
}

InodeLink ExtfsDirectory::OpenByName(const std::string& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(name, entry, offset)) ThrowNotFound(COMMON_LOCATION);
  return m_driver.OpenInode(entry->inode.get() - 1);
}

bool ExtfsDirectory::FromIdentifier(const the_identifier* id, std::string& name, unsigned int& offset) const {
  if (id == nullptr || id->Key() == nullptr) return false;
  const unsigned char* key = id->Key();
  const std::uint32_t block = Common::LoadLE32(key);
  const auto* text = reinterpret_cast<const char*>(key + 4);
  name.assign(text, strnlen(text, 255));
  const unsigned long long at = static_cast<unsigned long long>(block) * m_driver.BlockSize();
  offset = at < Size() ? static_cast<unsigned int>(at) : 0;
  return !name.empty();
}

// --- framework slots ---

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator() {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!GetNext(entry, offset, true)) return nullptr;
  return new ExtfsIterator(m_driver, Id(), m_inode, entry, offset - entry->rec_len.get());
}

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator(const ustring& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(ConvertToFs(name), entry, offset)) ThrowNotFound(COMMON_LOCATION);
  return new ExtfsBaseIterator(m_driver, Id(), entry, offset / m_driver.BlockSize());
}

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator(const the_identifier* id) {
  std::string name;
  unsigned int offset = 0;
  const ext2_dir_entry_2* entry = nullptr;
  if (!FromIdentifier(id, name, offset) || !Lookup(name, entry, offset)) ThrowNotFound(COMMON_LOCATION);
  return new ExtfsBaseIterator(m_driver, Id(), entry, offset / m_driver.BlockSize());
}

unsigned int ExtfsDirectory::FindSubdir(const ustring& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(ConvertToFs(name), entry, offset)) ThrowNotFound(COMMON_LOCATION);
  const unsigned int number = entry->inode.get();
  if (entry->file_type == kCodeUnknown) {
    InodeLink inode = m_driver.OpenInode(number - 1);
    if (!inode->IsDirectory()) ThrowOpen(COMMON_LOCATION);
  } else if (entry->file_type != kCodeDirectory) {
    ThrowOpen(COMMON_LOCATION);
  }
  return number == kRootNumber ? 0 : number - 1;
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(const the_identifier* id) {
  std::string name;
  unsigned int offset = 0;
  const ext2_dir_entry_2* entry = nullptr;
  if (!FromIdentifier(id, name, offset) || !Lookup(name, entry, offset)) ThrowOpen(COMMON_LOCATION);
  if (entry->file_type != kCodeUnknown && entry->file_type != kCodeRegular) ThrowOpen(COMMON_LOCATION);
  return m_driver.MakeFile(this, m_driver.OpenInode(entry->inode.get() - 1));
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(IteratorObject* entry) {
  auto* cursor = dynamic_cast<ExtfsBaseIterator*>(entry);
  if (cursor == nullptr || cursor->DirectoryId() != Id()) ThrowOpen(COMMON_LOCATION);
  std::unique_ptr<the_identifier> id(cursor->GetIdentifier());
  return Open(id.get());
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(const ustring& name) {
  std::unique_ptr<IteratorObject> entry(GetIterator(name));
  return Open(entry.get());
}

// Changes to the entries come with the directory-change code.
FileSystemDriver::FileObject* ExtfsDirectory::Create(const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::Remove(const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::RemoveDir(const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::CreateDir(const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::Rename(const ustring&, DirectoryObject*, const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::CreateHardLink(const ustring&, DirectoryObject*, const ustring&) {
  ThrowUnsupported(COMMON_LOCATION);
}
void ExtfsDirectory::CreateSymLink(const ustring&, const ustring&) { ThrowUnsupported(COMMON_LOCATION); }
void ExtfsDirectory::CreateDeviceNode(const ustring&, file_type, unsigned int, unsigned int, unsigned int) {
  ThrowUnsupported(COMMON_LOCATION);
}

void ExtfsDirectory::SetDOSAttributes(const ustring&, unsigned int) { ThrowUnsupported(COMMON_LOCATION); }

void ExtfsDirectory::SetUnixPermissions(const ustring& name, unsigned int mode) {
  RefuseOnReadOnly(m_driver);
  OpenByName(ConvertToFs(name))->SetPermissions(mode);
}

void ExtfsDirectory::SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid) {
  RefuseOnReadOnly(m_driver);
  OpenByName(ConvertToFs(name))->SetOwnerGroup(uid, gid);
}

void ExtfsDirectory::SetTime(const ustring& name, long long modification, long long creation, long long access) {
  RefuseOnReadOnly(m_driver);
  InodeLink inode = OpenByName(ConvertToFs(name));
  inode->SetModificationTime(modification);
  inode->SetCreationTime(creation);
  inode->SetAccessTime(access);
}

}  // namespace extfs
