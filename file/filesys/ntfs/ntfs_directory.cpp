// NTFSDirectory: a directory record with its $I30 index: opening entries
// as files and subdirectories, creating, removing and renaming them, and
// keeping the live iterators informed of every change.

#include <algorithm>
#include <cstring>
#include <set>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

namespace ntfs_directory_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

const char16_t kI30[] = u"$I30";
constexpr std::uint32_t kRootRecord = resizer::kRecordRoot;
constexpr std::uint32_t kLastSystemRecord = 15;
// No directory tree is deeper; a parent chain longer than this is damage.
constexpr unsigned int kMaxParentChain = 4096;
constexpr std::uint16_t kRecordIsDirectory = 0x0002;

const resizer::NTFSFileName& KeyOf(const IndexIterator& entry) {
  return *reinterpret_cast<const resizer::NTFSFileName*>(entry.Key());
}

std::vector<unsigned char> KeyCopy(const IndexIterator& entry) {
  return std::vector<unsigned char>(entry.Key(), entry.Key() + entry.KeyLength());
}

bool IsDirectoryKey(const resizer::NTFSFileName& key) { return (key.fileAttributes.Get() & resizer::kFileAttrDirectory) != 0; }

// A directory object of our own, outside the driver's cache: it is
// counted while it lives, so that trimming the cache never takes it.
struct OwnDirectory {
  explicit OwnDirectory(NTFSDirectory* d) : dir(d) { dir->AddRef(); }
  ~OwnDirectory() {
    dir->DecRef();
    delete dir;
  }
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;
  NTFSDirectory* operator->() const { return dir; }
  NTFSDirectory* dir;
};

// Names of the $FILE_NAME attributes of a record, with their parents.
struct LinkName {
  std::uint32_t parent;
  unsigned char nameSpace;
  std::u16string name;
};

std::vector<LinkName> LinksOf(BaseFileRecordImpl& record) {
  std::vector<LinkName> links;
  auto hold = [&record](Attribute* a) { return attribute_t(a, attribute_eliminator_t{&record}); };
  for (attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
       a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
    const std::uint64_t size = a->Size();
    if (size < resizer::kFileNameHeaderSize || size > resizer::kFileNameHeaderSize + 2 * kMaxNameUnits)
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), record.RecordByte(), "a file name of %llu bytes", static_cast<unsigned long long>(size));
    std::vector<unsigned char> value(static_cast<std::size_t>(size));
    if (a->Read(0, size, value.data()) != size) ThrowCode(COMMON_LOCATION, File::kReadError);
    const auto& fn = *reinterpret_cast<const resizer::NTFSFileName*>(value.data());
    if (resizer::kFileNameHeaderSize + 2u * fn.nameLength > size) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), record.RecordByte(), "a file name of %u characters in %llu bytes", static_cast<unsigned int>(fn.nameLength), static_cast<unsigned long long>(size));
    links.push_back(LinkName{fn.parent.recordLow.Get(), fn.nameSpace, NameOf(fn)});
  }
  return links;
}

// The names of a record that removing the entry `key` from the directory
// record `self` leaves: the entry's own name goes, and with a Win32 or DOS
// name its partner there, one of each as the record's removal takes them.
std::vector<LinkName> LinksLeftAfter(std::vector<LinkName> links, std::uint32_t self,
                                     const resizer::NTFSFileName& key) {
  const std::u16string name = NameOf(key);
  bool nameGone = false;
  bool partnerGone = false;
  const bool paired = key.nameSpace == resizer::kNamespaceWin32 || key.nameSpace == resizer::kNamespaceDos;
  for (auto it = links.begin(); it != links.end();) {
    if (it->parent == self && !nameGone && it->nameSpace == key.nameSpace && it->name == name) {
      nameGone = true;
      it = links.erase(it);
    } else if (it->parent == self && paired && !partnerGone && it->nameSpace != key.nameSpace &&
               (it->nameSpace == resizer::kNamespaceWin32 || it->nameSpace == resizer::kNamespaceDos)) {
      partnerGone = true;
      it = links.erase(it);
    } else {
      ++it;
    }
  }
  return links;
}

// The record of a directory id; ids 1 to 10 would be system records.
std::uint64_t RecordOfId(unsigned int id) {
  if (id >= 1 && id <= 10) ThrowCode(COMMON_LOCATION, File::kNotFound);
  return static_cast<std::uint64_t>(id) + kRootRecord;
}

} }  // namespace ntfs_directory_cpp

// --- construction ---

NTFSDirectory::NTFSDirectory(NTFSDriver* driver, unsigned int id)
    : DirectoryObject(driver, id),
      NTFSFileObject(*driver, ntfs_directory_cpp::RecordOfId(id)) {
  // Only a directory record serves as one.
  if ((m_record->Record().recordFlags.Get() & ntfs_directory_cpp::kRecordIsDirectory) == 0) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kOpenError);
  m_names = std::make_unique<NamesCollator>(driver->GetUpcaseTable());
}

NTFSDirectory::NTFSDirectory(NTFSDriver* driver, NTFSDirectory* parent, const std::u16string* name,
                             NTFSFileObject* created)
    : DirectoryObject(driver, GetDirId(created->FileReference())), NTFSFileObject(*created) {
  delete created;
  m_names = std::make_unique<NamesCollator>(driver->GetUpcaseTable());
  try {
    InitializeDirTree(true);
  } catch (const Common::Error&) {
    try {
      parent->Remove(parent->FindFile(*name));
    } catch (const Common::Error&) {
    }
    throw;
  }
}

NTFSDirectory::~NTFSDirectory() {
  // Iterators outliving their directory would reach freed memory; they
  // keep it counted, so none should be left. Unlink any that are.
  while (m_iterators.NextLink() != &m_iterators) m_iterators.NextLink()->Unlink();
  m_tree.reset();
}

unsigned int NTFSDirectory::GetDirId(const resizer::NTFSFileReference& reference) {
  const std::uint32_t record = reference.recordLow.Get();
  if (record == ntfs_directory_cpp::kRootRecord || record > ntfs_directory_cpp::kLastSystemRecord) return record - ntfs_directory_cpp::kRootRecord;
  ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kOpenError);
}

void NTFSDirectory::InitializeDirTree(bool create) {
  if (m_tree) return;
  auto* driver = static_cast<NTFSDriver*>(Driver());
  BaseFileRecordImpl& record = *m_record;
  if (create) {
    m_tree = std::make_unique<DirectoryIndex>(*driver, record, std::u16string(ntfs_directory_cpp::kI30), resizer::kAttrFileName,
                                              FileNamesCollator(*m_names));
    record.Flush();
    return;
  }
  m_tree = std::make_unique<DirectoryIndex>(*driver, record, std::u16string(ntfs_directory_cpp::kI30), FileNamesCollator(*m_names));
}

DirectoryIndex& NTFSDirectory::Tree() {
  InitializeDirTree(false);
  return *m_tree;
}

std::unique_ptr<IndexIterator> NTFSDirectory::FindFile(const std::u16string& name) {
  auto found = FindName(Tree(), name.data(), static_cast<std::uint32_t>(name.size()));
  if (!found) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  return found;
}

void NTFSDirectory::MarkIteratorsDirty() {
  for (LRUList<NTFSIterator>* link = m_iterators.NextLink(); link != &m_iterators; link = link->NextLink())
    link->Object()->MarkDirty();
}

void NTFSDirectory::CreateLink(const resizer::NTFSFileReference& reference, const resizer::NTFSFileName* name,
                               std::uint16_t size) {
  DirectoryIndex& tree = Tree();
  const std::u16string text = NameOf(*name);
  CheckName(text);
  // One key per name under folding: "abc" refuses "ABC".
  if (FindName(tree, text.data(), static_cast<std::uint32_t>(text.size())))
    ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kAlreadyExist);
  MarkIteratorsDirty();
  const std::uint32_t length = (resizer::kIndexEntryHeaderSize + size + 7u) & ~7u;
  std::vector<unsigned char> entry(length, 0);
  std::memcpy(entry.data(), &reference, sizeof reference);
  Common::StoreLE16(entry.data() + 8, static_cast<std::uint16_t>(length));
  Common::StoreLE16(entry.data() + 10, size);
  std::memcpy(entry.data() + resizer::kIndexEntryHeaderSize, name, size);
  tree.Insert(entry.data(), length);
}

void NTFSDirectory::DeleteLink(const resizer::NTFSFileName* name) {
  auto found = FindFile(NameOf(*name));
  MarkIteratorsDirty();
  Tree().Delete(std::move(found));
}

void NTFSDirectory::UpdateEntry(const resizer::NTFSFileName* name) {
  try {
    const std::u16string text = NameOf(*name);
    auto found = FindFile(text);
    const std::uint32_t keyLength = found->KeyLength();
    if (keyLength != resizer::kFileNameHeaderSize + 2u * name->nameLength) return;
    // An entry too short for its own key is the volume's damage: not written.
    if (found->Length() < resizer::kIndexEntryHeaderSize + keyLength) return;
    std::vector<unsigned char> entry(found->Bytes(), found->Bytes() + found->Length());
    std::memcpy(entry.data() + resizer::kIndexEntryHeaderSize, name, keyLength);
    if (std::memcmp(entry.data(), found->Bytes(), entry.size()) == 0) return;
    MarkIteratorsDirty();
    Tree().Update(*found, entry.data(), static_cast<std::uint32_t>(entry.size()));
  } catch (const Common::Error&) {
    // The record is the truth; an index copy that cannot follow stays old.
  }
}

// --- opening ---

NTFSFile* NTFSDirectory::OpenAsFile(const IndexIterator& entry, bool* created) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  if (created != nullptr) *created = false;
  const resizer::NTFSFileReference reference = entry.Entry().fileRef;
  if (NTFSFile* open = driver->FindFile(reference)) return open;
  const resizer::NTFSFileName& key = ntfs_directory_cpp::KeyOf(entry);
  const std::uint32_t record = reference.recordLow.Get();
  const std::uint32_t parent = key.parent.recordLow.Get();
  if (ntfs_directory_cpp::IsDirectoryKey(key) || driver->FilteredFile(record) ||
      (driver->ProtectSystemFiles() &&
       (record <= ntfs_directory_cpp::kLastSystemRecord || (parent <= ntfs_directory_cpp::kLastSystemRecord && parent != ntfs_directory_cpp::kRootRecord))))
    ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  auto* file = new NTFSFile(this, record);
  // An entry left over from a record used again since is no name of it.
  if (ReferenceValue(file->FileReference()) != ReferenceValue(reference) && reference.sequence.Get() != 0) {
    delete file;
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record, driver->RecordByte(record), "a directory entry of an older use of the record");
  }
  if (created != nullptr) *created = true;
  return file;
}

NTFSFile* NTFSDirectory::OpenAsFile(const std::u16string& name, bool* created) {
  return OpenAsFile(*FindFile(name), created);
}

NTFSFileObject* NTFSDirectory::OpenAsObject(const IndexIterator& entry, bool* created) {
  if (!ntfs_directory_cpp::IsDirectoryKey(ntfs_directory_cpp::KeyOf(entry))) return OpenAsFile(entry, created);
  if (created != nullptr) *created = true;
  // A copy of the record view, so that the caller owns what it gets.
  auto* driver = static_cast<NTFSDriver*>(Driver());
  const std::uint32_t record = entry.Entry().fileRef.recordLow.Get();
  if (record == m_record->RecordNumber()) return new NTFSFileObject(static_cast<NTFSFileObject&>(*this));
  GetDirId(entry.Entry().fileRef);
  return new NTFSFileObject(*driver, static_cast<std::uint64_t>(record));
}

NTFSFileObject* NTFSDirectory::OpenAsObject(const std::u16string& name, bool* created) {
  return OpenAsObject(*FindFile(name), created);
}

FileSystemDriver::FileObject* NTFSDirectory::Open(const ustring& name) { return OpenAsFile(ToU16(name), nullptr); }

FileSystemDriver::FileObject* NTFSDirectory::Open(IteratorObject* entry) {
  auto* it = dynamic_cast<NTFSIterator*>(entry);
  if (it == nullptr || it->Directory() != this) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  // After a change of the directory the cursor finds its entry first.
  it->UpdateIfNeeded();
  return OpenAsFile(it->Current(), nullptr);
}

FileSystemDriver::FileObject* NTFSDirectory::Open(const the_identifier* id) {
  if (id == nullptr) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  return Open(ustring(id->Name()));
}

unsigned int NTFSDirectory::FindSubdir(const ustring& name) {
  auto found = FindFile(ToU16(name));
  if (!ntfs_directory_cpp::IsDirectoryKey(ntfs_directory_cpp::KeyOf(*found))) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kOpenError);
  return GetDirId(found->Entry().fileRef);
}

// --- iterators ---

NTFSIterator* NTFSDirectory::GetIterator(bool filter) {
  auto it = std::make_unique<NTFSIterator>(this, filter);
  if (!it->Next()) return nullptr;
  return it.release();
}

NTFSIterator* NTFSDirectory::GetIterator(const std::u16string& name, bool filter) {
  return new NTFSIterator(this, name, filter);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator() { return GetIterator(true); }

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator(const ustring& name) {
  return GetIterator(ToU16(name), true);
}

FileSystemDriver::IteratorObject* NTFSDirectory::GetIterator(const the_identifier* id) {
  if (id == nullptr) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  return GetIterator(ToU16(ustring(id->Name())), true);
}

// --- entry facts ---

std::uint64_t NTFSDirectory::GetStartSector(const IndexIterator& entry) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(entry.Entry().fileRef.recordLow.Get()));
  attribute_t data(view.Record().Find(resizer::kAttrData, nullptr, 0), attribute_eliminator_t{&view.Record()});
  if (!data) return 0;
  try {
    return data->GetStartSector();
  } catch (const Common::Error&) {
    return 0;
  }
}

void NTFSDirectory::GetRawSecurity(const IndexIterator& entry, void*& data, std::uint32_t& size) {
  data = nullptr;
  size = 0;
  try {
    bool created = false;
    NTFSFileObject* object = OpenAsObject(entry, &created);
    try {
      size = object->SecurityDescriptor(data);
    } catch (const Common::Error&) {
      if (created) delete object;
      throw;
    }
    if (created) delete object;
  } catch (const Common::Error&) {
    delete[] static_cast<unsigned char*>(data);
    data = nullptr;
    size = 0;
  }
}

std::uint32_t NTFSDirectory::GetHardLinkCount(const IndexIterator& entry) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(entry.Entry().fileRef.recordLow.Get()));
  std::uint32_t links = 0;
  bool windowsNames = false;
  // Every POSIX name is a link; the Win32 and DOS names together are one.
  for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksOf(view.Record())) {
    if (link.nameSpace == resizer::kNamespacePosix)
      ++links;
    else
      windowsNames = true;
  }
  return std::max<std::uint32_t>(links + (windowsNames ? 1 : 0), 1);
}

std::uint32_t NTFSDirectory::SelfLinkCount() {
  std::uint32_t links = 0;
  std::set<std::uint32_t> parents;
  for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksOf(*m_record)) {
    if (link.nameSpace == resizer::kNamespacePosix)
      ++links;
    else
      parents.insert(link.parent);
  }
  return links + static_cast<std::uint32_t>(parents.size());
}

bool NTFSDirectory::GetRecordTimes(const IndexIterator& entry, std::uint64_t (&times)[3]) {
  try {
    auto* driver = static_cast<NTFSDriver*>(Driver());
    NTFSFileObject view(*driver, static_cast<std::uint64_t>(entry.Entry().fileRef.recordLow.Get()));
    BaseFileRecordImpl& record = view.Record();
    attribute_t info(record.Find(resizer::kAttrStandardInformation, nullptr, 0), attribute_eliminator_t{&record});
    unsigned char value[0x20];
    if (!info || info->Read(0, sizeof value, value) != sizeof value) return false;
    times[0] = Common::LoadLE64(value + 0x00);
    times[1] = Common::LoadLE64(value + 0x08);
    times[2] = Common::LoadLE64(value + 0x18);
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

bool NTFSDirectory::GetShortName(const IndexIterator& entry, std::u16string& name) {
  const resizer::NTFSFileName& key = ntfs_directory_cpp::KeyOf(entry);
  if (key.nameSpace == resizer::kNamespaceWin32AndDos) {
    name = NameOf(key);
    return true;
  }
  if (key.nameSpace != resizer::kNamespaceWin32) return false;
  auto* driver = static_cast<NTFSDriver*>(Driver());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(entry.Entry().fileRef.recordLow.Get()));
  const std::uint32_t self = m_record->Reference().recordLow.Get();
  for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksOf(view.Record())) {
    if (link.nameSpace == resizer::kNamespaceDos && link.parent == self) {
      name = link.name;
      return true;
    }
  }
  return false;
}

// --- changes ---

FileSystemDriver::FileObject* NTFSDirectory::Create(const ustring& name) {
  const std::u16string text = ToU16(name);
  try {
    return OpenAsFile(text, nullptr);
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kNotFound) throw;
  }
  return new NTFSFile(this, text);
}

void NTFSDirectory::CreateDir(const ustring& name) {
  const std::u16string text = ToU16(name);
  auto* driver = static_cast<NTFSDriver*>(Driver());
  auto* view = new NTFSFileObject(*driver, *this, text, true);
  ntfs_directory_cpp::OwnDirectory made(new NTFSDirectory(driver, this, &text, view));
}

bool NTFSDirectory::LosesLastName(BaseFileRecordImpl& record, const resizer::NTFSFileName& key) {
  return ntfs_directory_cpp::LinksLeftAfter(ntfs_directory_cpp::LinksOf(record), m_record->Reference().recordLow.Get(), key).empty();
}

bool NTFSDirectory::KeepsReachableName(NTFSDirectory& sub, const resizer::NTFSFileName& key) {
  if (sub.SelfLinkCount() < 2) return false;
  auto* driver = static_cast<NTFSDriver*>(Driver());
  const std::uint32_t self = m_record->Reference().recordLow.Get();
  const std::uint32_t own = sub.m_record->Reference().recordLow.Get();
  // A $FILE_NAME alone proves nothing: only a name that its parent's index
  // still holds, pointing at this record, keeps what the directory holds
  // reachable once this name is gone.
  auto indexed = [own](DirectoryIndex& tree, const ntfs_directory_cpp::LinkName& link) {
    auto entry = FindName(tree, link.name.data(), static_cast<std::uint32_t>(link.name.size()));
    return entry && entry->Entry().fileRef.recordLow.Get() == own && ntfs_directory_cpp::KeyOf(*entry).nameSpace == link.nameSpace &&
           NameOf(ntfs_directory_cpp::KeyOf(*entry)) == link.name;
  };
  for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksLeftAfter(ntfs_directory_cpp::LinksOf(*sub.m_record), self, key)) {
    // A name inside the directory itself leads nowhere from outside.
    if (link.parent == own) continue;
    try {
      if (link.parent == self) {
        if (indexed(Tree(), link)) return true;
        continue;
      }
      ntfs_directory_cpp::OwnDirectory parent(new NTFSDirectory(driver, GetDirId(ReferenceFrom(link.parent))));
      if (indexed(parent->Tree(), link)) return true;
    } catch (const Common::Error&) {
      // A parent that does not open as a directory holds no name.
    }
  }
  return false;
}

void NTFSDirectory::Remove(std::unique_ptr<IndexIterator> entry, bool lastWayIn) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  const std::vector<unsigned char> keyBytes = ntfs_directory_cpp::KeyCopy(*entry);
  const auto& key = *reinterpret_cast<const resizer::NTFSFileName*>(keyBytes.data());
  const std::uint32_t number = entry->Entry().fileRef.recordLow.Get();
  DirectoryIndex& tree = Tree();
  std::uint32_t buffers = tree.Tree().DeleteNeeds(*entry);
  entry.reset();
  MarkIteratorsDirty();
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(number));
  BaseFileRecordImpl& record = view.Record();
  const bool last = lastWayIn || LosesLastName(record, key);
  // A Win32 name leaves with its DOS partner, and the other way round.
  if (key.nameSpace == resizer::kNamespaceWin32 || key.nameSpace == resizer::kNamespaceDos) {
    const std::uint32_t self = m_record->Reference().recordLow.Get();
    for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksOf(record)) {
      if (link.parent != self || link.nameSpace == key.nameSpace ||
          (link.nameSpace != resizer::kNamespaceWin32 && link.nameSpace != resizer::kNamespaceDos))
        continue;
      if (auto partner = FindName(tree, link.name.data(), static_cast<std::uint32_t>(link.name.size())))
        buffers += tree.Tree().DeleteNeeds(*partner);
      break;
    }
  }
  // What may refuse goes first, while nothing has changed yet: the index
  // buffers the entries' removal may take (a full volume refuses here,
  // with the file as it was), then the record's other registrations.
  tree.Tree().Reserve(buffers);
  if (last) PrepareRecordDeletion(*driver, record);
  const std::pair<std::u16string, std::u16string> names = record.DeleteLink(&key);
  for (const std::u16string* name : {&names.first, &names.second}) {
    if (name->empty()) continue;
    if (auto found = FindName(tree, name->data(), static_cast<std::uint32_t>(name->size())))
      tree.Delete(std::move(found));
  }
  // The names decide, not the count in the header: a count that is off
  // must neither delete a record that other names still lead to nor keep
  // one that none does.
  if (last) {
    DeleteRecord(*driver, record);
    return;
  }
  if (record.Record().linkCount.Get() == 0)
    record.Record().linkCount.Set(static_cast<std::uint16_t>(std::min<std::size_t>(ntfs_directory_cpp::LinksOf(record).size(), 0xFFFF)));
  record.Flush();
}

void NTFSDirectory::Remove(const ustring& name) {
  auto found = FindFile(ToU16(name));
  if (ntfs_directory_cpp::IsDirectoryKey(ntfs_directory_cpp::KeyOf(*found))) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kRemoveError);
  Remove(std::move(found));
}

void NTFSDirectory::RemoveDir(const ustring& name) {
  auto found = FindFile(ToU16(name));
  if (!ntfs_directory_cpp::IsDirectoryKey(ntfs_directory_cpp::KeyOf(*found))) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kRemoveError);
  const std::vector<unsigned char> keyBytes = ntfs_directory_cpp::KeyCopy(*found);
  const resizer::NTFSFileReference reference = found->Entry().fileRef;
  found.reset();
  bool lastWayIn = false;
  {
    ntfs_directory_cpp::OwnDirectory sub(new NTFSDirectory(static_cast<NTFSDriver*>(Driver()), GetDirId(reference)));
    // Only the directory's last way in must find it empty: with another
    // name left, it and everything in it stay where that name leads. Hidden
    // and system entries count.
    lastWayIn = !KeepsReachableName(*sub.dir, *reinterpret_cast<const resizer::NTFSFileName*>(keyBytes.data()));
    if (lastWayIn) {
      std::unique_ptr<NTFSIterator> any(sub->GetIterator(false));
      if (any) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kRemoveError);
    }
  }
  // The look-up again: the subdirectory's tree read the same buffers. The
  // last way in of an empty directory takes the record with it: a name
  // left only in the record would lead nowhere.
  Remove(FindFile(ToU16(name)), lastWayIn);
}

bool NTFSDirectory::InSubtreeOf(std::uint32_t moved) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  std::uint32_t at = m_record->Reference().recordLow.Get();
  for (unsigned int steps = 0; steps < ntfs_directory_cpp::kMaxParentChain; ++steps) {
    if (at == moved) return true;
    if (at == ntfs_directory_cpp::kRootRecord) return false;
    NTFSFileObject view(*driver, static_cast<std::uint64_t>(at));
    std::uint32_t parent = 0;
    bool found = false;
    for (const ntfs_directory_cpp::LinkName& link : ntfs_directory_cpp::LinksOf(view.Record())) {
      if (link.nameSpace == resizer::kNamespaceDos) continue;
      parent = link.parent;
      found = true;
      break;
    }
    if (!found || parent == at) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", at, driver->RecordByte(at), "no parent to climb to");
    at = parent;
  }
  File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a parent chain longer than %u", static_cast<unsigned int>(ntfs_directory_cpp::kMaxParentChain));
}

void NTFSDirectory::Rename(const ustring& name, DirectoryObject* target, const ustring& newName) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  // Only a directory of this very volume can take the name.
  auto* into = dynamic_cast<NTFSDirectory*>(target);
  if (into == nullptr || into->Driver() != Driver()) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kRenameError);
  const std::u16string text = ToU16(newName);
  CheckName(text);
  auto found = FindFile(ToU16(name));
  const resizer::NTFSFileReference reference = found->Entry().fileRef;
  const std::vector<unsigned char> oldKey = ntfs_directory_cpp::KeyCopy(*found);
  found.reset();
  const auto& old = *reinterpret_cast<const resizer::NTFSFileName*>(oldKey.data());
  if (into == this && ChangeCase(reference, oldKey, text)) return;
  if (ntfs_directory_cpp::IsDirectoryKey(old) && into->InSubtreeOf(reference.recordLow.Get()))
    ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kRenameError);
  std::vector<unsigned char> value = FileNameValue(into->FileReference(), text, resizer::kNamespacePosix);
  std::memcpy(value.data() + 8, oldKey.data() + 8, 0x40 - 8);
  const auto* key = reinterpret_cast<const resizer::NTFSFileName*>(value.data());
  const auto size = static_cast<std::uint16_t>(value.size());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(reference.recordLow.Get()));
  if (ReferenceValue(view.FileReference()) != ReferenceValue(reference))
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->RecordNumber(), m_record->RecordByte(), "$I30: an entry for record %u of sequence %u, which has %u", static_cast<unsigned int>(reference.recordLow.Get()), static_cast<unsigned int>(reference.sequence.Get()), static_cast<unsigned int>(view.FileReference().sequence.Get()));
  into->CreateLink(reference, key, size);
  try {
    view.Record().CreateLink(key, size);
    view.Record().Flush();
  } catch (const Common::Error&) {
    into->DeleteLink(key);
    throw;
  }
  // The record has both names now, so removing the old one deletes
  // nothing, for files and directories alike.
  Remove(FindFile(NameOf(old)));
}

bool NTFSDirectory::ChangeCase(const resizer::NTFSFileReference& reference, const std::vector<unsigned char>& old,
                               const std::u16string& text) {
  const auto& key = *reinterpret_cast<const resizer::NTFSFileName*>(old.data());
  const std::u16string before = NameOf(key);
  // A DOS name keeps its capitals; a name that folds to another one is a
  // rename onto that one.
  if (key.nameSpace == resizer::kNamespaceDos || text.size() != before.size() || text == before) return false;
  {
    auto same = FindName(Tree(), text.data(), static_cast<std::uint32_t>(text.size()));
    if (!same || ReferenceValue(same->Entry().fileRef) != ReferenceValue(reference) ||
        ntfs_directory_cpp::KeyCopy(*same) != old)
      return false;
  }
  // The folded key keeps its place in the index, so both copies of the
  // name change where they are, each keeping its own times and sizes: the
  // index entry and its DOS partner stay. A name that was its own DOS name
  // no longer is one.
  auto* driver = static_cast<NTFSDriver*>(Driver());
  const unsigned char space = key.nameSpace == resizer::kNamespaceWin32AndDos ? resizer::kNamespacePosix : key.nameSpace;
  const std::vector<unsigned char> encoded = FileNameValue(FileReference(), text, space);
  if (encoded.size() != old.size()) return false;
  const auto renamed = [&](std::vector<unsigned char>& value) {
    std::memcpy(value.data() + resizer::kFileNameHeaderSize, encoded.data() + resizer::kFileNameHeaderSize,
                encoded.size() - resizer::kFileNameHeaderSize);
    reinterpret_cast<resizer::NTFSFileName*>(value.data())->nameSpace = space;
  };
  // The same name of the same parent: what the two copies share.
  const auto sameName = [&](const std::vector<unsigned char>& value) {
    const auto& fn = *reinterpret_cast<const resizer::NTFSFileName*>(value.data());
    return value.size() == old.size() && std::memcmp(value.data(), old.data(), 8) == 0 &&
           fn.nameSpace == key.nameSpace && NameOf(fn) == before;
  };
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(reference.recordLow.Get()));
  BaseFileRecordImpl& record = view.Record();
  auto hold = [&record](Attribute* a) { return attribute_t(a, attribute_eliminator_t{&record}); };
  attribute_t name;
  std::vector<unsigned char> value;
  for (attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
       a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
    if (a->Size() != old.size()) continue;
    std::vector<unsigned char> current(old.size());
    if (a->Read(0, current.size(), current.data()) == current.size() && sameName(current)) {
      name = std::move(a);
      value = std::move(current);
      break;
    }
  }
  if (!name) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", reference.recordLow.Get(), driver->RecordByte(reference.recordLow.Get()), "no $FILE_NAME for its entry in the index of record %u", static_cast<unsigned int>(m_record->RecordNumber()));
  renamed(value);
  auto entry = FindFile(before);
  if (entry->Length() < resizer::kIndexEntryHeaderSize + old.size()) return false;
  std::vector<unsigned char> bytes(entry->Bytes(), entry->Bytes() + entry->Length());
  std::vector<unsigned char> indexed(bytes.begin() + resizer::kIndexEntryHeaderSize,
                                     bytes.begin() + resizer::kIndexEntryHeaderSize + static_cast<std::ptrdiff_t>(old.size()));
  renamed(indexed);
  std::memcpy(bytes.data() + resizer::kIndexEntryHeaderSize, indexed.data(), indexed.size());
  MarkIteratorsDirty();
  if (name->Write(0, value.size(), value.data()) != value.size()) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  record.Flush();
  Tree().Update(*entry, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return true;
}

void NTFSDirectory::CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  auto* from = dynamic_cast<NTFSDirectory*>(targetDir);
  if (from == nullptr || from->Driver() != Driver()) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
  const std::u16string text = ToU16(name);
  CheckName(text);
  auto found = from->FindFile(ToU16(targetName));
  const resizer::NTFSFileReference reference = found->Entry().fileRef;
  const std::vector<unsigned char> oldKey = ntfs_directory_cpp::KeyCopy(*found);
  found.reset();
  // Directories have one name.
  if (ntfs_directory_cpp::IsDirectoryKey(*reinterpret_cast<const resizer::NTFSFileName*>(oldKey.data())))
    ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
  std::vector<unsigned char> value = FileNameValue(FileReference(), text, resizer::kNamespacePosix);
  std::memcpy(value.data() + 8, oldKey.data() + 8, 0x40 - 8);
  const auto* key = reinterpret_cast<const resizer::NTFSFileName*>(value.data());
  const auto size = static_cast<std::uint16_t>(value.size());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(reference.recordLow.Get()));
  // Refused before the folder's index takes the name.
  if (view.Record().Record().linkCount.Get() == BaseFileRecordImpl::kMaxLinkCount)
    throw Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILESYS_NTFS_TOO_MANY_LINKS);
  CreateLink(reference, key, size);
  try {
    view.Record().CreateLink(key, size);
    view.Record().Flush();
  } catch (const Common::Error&) {
    DeleteLink(key);
    throw;
  }
}

void NTFSDirectory::SetRawSecurity(const ustring& name, const void* data, unsigned int size) {
  bool created = false;
  NTFSFileObject* object = OpenAsObject(ToU16(name), &created);
  try {
    object->SetSecurityDescriptor(data, size);
  } catch (...) {
    if (created) delete object;
    throw;
  }
  if (created) delete object;
}

void NTFSDirectory::SetDOSAttributes(const ustring& name, unsigned int attributes) {
  bool created = false;
  NTFSFileObject* object = OpenAsObject(ToU16(name), &created);
  try {
    object->SetDOSAttributes(attributes);
  } catch (...) {
    if (created) delete object;
    throw;
  }
  if (created) delete object;
}

FileSystemDriver::BackupObject* NTFSDirectory::Backup(IteratorObject* entry, unsigned int flags) {
  if (entry == nullptr) return BackupDirectory(*this, flags).release();
  auto* it = dynamic_cast<NTFSIterator*>(entry);
  if (it == nullptr || it->Directory() != this) ntfs_directory_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  it->UpdateIfNeeded();
  std::unique_ptr<NTFSFileObject> object(OpenAsObject(it->Current(), nullptr));
  const bool directory = (object->Record().Record().recordFlags.Get() & 0x0002) != 0;
  return (directory ? BackupDirectory(*object, flags) : BackupFile(*object, flags)).release();
}

}  // namespace ntfs
