// NTFSIterator: a cursor over one directory's $I30 index that answers
// from the index entry's copy of the name, hides system files and DOS
// names when filtering, and finds its entry again by name after a change.

#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

namespace ntfs_iterator_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint32_t kLastSystemRecord = 15;
constexpr std::uint32_t kRootRecord = 5;
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kTagDedup = 0x80000009;
constexpr std::uint32_t kTagNameSurrogate = 0x20000000;

} }  // namespace ntfs_iterator_cpp

NTFSIterator::NTFSIterator(NTFSDirectory* directory, bool filter) : m_directory(directory), m_filter(filter) {
  m_directory->AddRef();
  try {
    m_directory->InitializeDirTree(false);
  } catch (...) {
    m_directory->DecRef();
    throw;
  }
  LinkBefore(&m_directory->Iterators());
}

NTFSIterator::NTFSIterator(NTFSDirectory* directory, const std::u16string& name, bool filter)
    : m_directory(directory), m_name(ToUstring(name)), m_filter(filter) {
  m_directory->AddRef();
  m_dirty = true;
  try {
    UpdateIfNeeded();
  } catch (...) {
    m_directory->DecRef();
    throw;
  }
  // The name as the disk spells it.
  m_name = ToUstring(NameOf(Key()));
  LinkBefore(&m_directory->Iterators());
}

NTFSIterator::~NTFSIterator() {
  if (Linked()) Unlink();
  m_position.reset();
  m_directory->DecRef();
}

bool NTFSIterator::Protected(const IndexIterator& entry) const {
  const auto* driver = static_cast<const NTFSDriver*>(m_directory->Driver());
  const std::uint32_t record = entry.Entry().fileRef.recordLow.Get();
  const auto& key = *reinterpret_cast<const resizer::NTFSFileName*>(entry.Key());
  const std::uint32_t parent = key.parent.recordLow.Get();
  return driver->FilteredFile(record) || record <= ntfs_iterator_cpp::kLastSystemRecord ||
         (parent <= ntfs_iterator_cpp::kLastSystemRecord && parent != ntfs_iterator_cpp::kRootRecord) || key.nameSpace == resizer::kNamespaceDos;
}

const IndexIterator& NTFSIterator::Current() {
  if (!m_position) ntfs_iterator_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  return *m_position;
}

const resizer::NTFSFileName& NTFSIterator::Key() {
  const IndexIterator& entry = Current();
  // The index checked each key against its entry when the node was read;
  // a name past its key is damage all the same, never read.
  if (entry.KeyLength() < resizer::kFileNameHeaderSize ||
      resizer::kFileNameHeaderSize + 2u * entry.Key()[0x40] > entry.KeyLength() ||
      resizer::kIndexEntryHeaderSize + entry.KeyLength() > entry.Length())
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_directory->Record().RecordNumber(), m_directory->Record().RecordByte(), "$I30: a key of %u bytes for record %u in an entry of %u", static_cast<unsigned int>(entry.KeyLength()), static_cast<unsigned int>(entry.Entry().fileRef.recordLow.Get()), static_cast<unsigned int>(entry.Length()));
  return *reinterpret_cast<const resizer::NTFSFileName*>(entry.Key());
}

void NTFSIterator::MarkDirty() {
  if (m_dirty) return;
  // Without an entry there is no place to find again; the next Next
  // starts from the first entry.
  if (!m_position) return;
  FileName();
  m_position.reset();
  m_dirty = true;
}

void NTFSIterator::UpdateIfNeeded() {
  if (!m_dirty) return;
  const std::u16string name = ToU16(m_name);
  auto found = m_directory->FindFile(name);
  if (m_filter && Protected(*found)) ntfs_iterator_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  m_position = std::move(found);
  m_timesRead = false;
  m_dirty = false;
}

bool NTFSIterator::Next() {
  UpdateIfNeeded();
  m_name.clear();
  m_shortName.clear();
  m_linkTarget.clear();
  m_timesRead = false;
  DirectoryIndex& tree = m_directory->Tree();
  for (;;) {
    if (!m_position) {
      m_position = tree.First();
      if (!m_position) return false;
    } else if (!tree.Next(*m_position)) {
      m_position.reset();
      return false;
    }
    if (m_position->KeyLength() == 0) continue;
    Key();
    if (m_filter && Protected(*m_position)) continue;
    return true;
  }
}

the_identifier* NTFSIterator::GetIdentifier() {
  UpdateIfNeeded();
  return new the_identifier(FileName(), nullptr, 0);
}

const unsigned short* NTFSIterator::FileName() {
  UpdateIfNeeded();
  if (m_name.empty()) m_name = ToUstring(NameOf(Key()));
  return m_name.c_str();
}

long long NTFSIterator::Size() {
  UpdateIfNeeded();
  return static_cast<long long>(Key().dataSize.Get());
}

long long NTFSIterator::SizeOnDisk() {
  UpdateIfNeeded();
  return static_cast<long long>(Key().allocatedSize.Get());
}

file_type NTFSIterator::FileType() {
  UpdateIfNeeded();
  const resizer::NTFSFileName& key = Key();
  const std::uint32_t flags = key.fileAttributes.Get();
  const std::uint32_t tag = key.reparseTag.Get();
  const bool directory = (flags & resizer::kFileAttrDirectory) != 0;
  if ((flags & resizer::kFileAttrReparsePoint) == 0) return directory ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
  if (tag == ntfs_iterator_cpp::kTagSymlink) return directory ? FILE_TYPE_OPAQUE_DIR_2 : FILE_TYPE_SYMLINK;
  if (tag == ntfs_iterator_cpp::kTagDedup) return FILE_TYPE_REPARSE_LINK;
  if (!directory) return FILE_TYPE_REGULAR;
  return (tag & ntfs_iterator_cpp::kTagNameSurrogate) != 0 ? FILE_TYPE_OPAQUE_DIR : FILE_TYPE_DIRECTORY;
}

long long NTFSIterator::Time(int which) {
  UpdateIfNeeded();
  // The index keeps copies of the times that the file system brings up to
  // date lazily (ntfs-3g, and Windows for all names but one); the record's
  // own are the file's times.
  if (!m_timesRead) {
    const resizer::NTFSFileName& key = Key();
    if (!m_directory->GetRecordTimes(Current(), m_times)) {
      m_times[0] = key.creationTime.Get();
      m_times[1] = key.modificationTime.Get();
      m_times[2] = key.accessTime.Get();
    }
    m_timesRead = true;
  }
  return resizer::MillisecondsFromNTFS(m_times[which]);
}

long long NTFSIterator::ModificationTime() { return Time(1); }

long long NTFSIterator::CreationTime() { return Time(0); }

long long NTFSIterator::AccessTime() { return Time(2); }

bool NTFSIterator::IsHidden() {
  UpdateIfNeeded();
  return (Key().fileAttributes.Get() & resizer::kFileAttrHidden) != 0;
}

unsigned long long NTFSIterator::InodeId() {
  UpdateIfNeeded();
  return ReferenceValue(Current().Entry().fileRef);
}

unsigned long long NTFSIterator::StartSector() {
  UpdateIfNeeded();
  return m_directory->GetStartSector(Current());
}

const unsigned short* NTFSIterator::ShortName() {
  UpdateIfNeeded();
  try {
    std::u16string name;
    if (!m_directory->GetShortName(Current(), name)) return nullptr;
    m_shortName = ToUstring(name);
    return m_shortName.c_str();
  } catch (const Common::Error&) {
    return nullptr;
  }
}

unsigned int NTFSIterator::DOSAttributes() {
  UpdateIfNeeded();
  std::uint32_t flags = Key().fileAttributes.Get();
  if ((flags & resizer::kFileAttrDirectory) != 0) flags = (flags & ~resizer::kFileAttrDirectory) | resizer::kFileAttrDosDirectory;
  return flags;
}

unsigned int NTFSIterator::GetRawSecurity(void*& data) {
  UpdateIfNeeded();
  void* bytes = nullptr;
  std::uint32_t size = 0;
  m_directory->GetRawSecurity(Current(), bytes, size);
  // The framework's cursor keeps what it hands out.
  m_security.reset(static_cast<unsigned char*>(bytes));
  data = bytes;
  return size;
}

unsigned int NTFSIterator::HardLinkCount() {
  UpdateIfNeeded();
  return m_directory->GetHardLinkCount(Current());
}

const unsigned short* NTFSIterator::SymbolicLinkTarget() {
  UpdateIfNeeded();
  m_linkTarget.clear();
  // Only reparse points have targets; the key says which entries are.
  if ((Key().fileAttributes.Get() & resizer::kFileAttrReparsePoint) == 0) return m_linkTarget.c_str();
  std::u16string target;
  try {
    if (m_directory->GetSymlinkTarget(Current(), target)) m_linkTarget = ToUstring(target);
  } catch (const Common::Error& error) {
    // A reparse point of another kind is no link: it has no target.
    if (error.GetCode() != File::kOpenError) throw;
  }
  return m_linkTarget.c_str();
}

}  // namespace ntfs
