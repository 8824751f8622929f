#include "common/registry/linux/storage_items.h"

#include <type_traits>
#include <utility>

#include "common/registry/linux/key_file.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/linux/xml_merge.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace Common::RegLinux {

namespace storage_items_cpp { namespace {

const unsigned short kStorageDot[] = {'.', 0};
const unsigned short kStorageTemporarySuffix[] = {'.', '~', 't', 'm', 'p', 0};

// A writer that replaces the key file moves the name to a new file; anyone
// who was waiting for the old file's lock opens again. Each round needs
// another writer to have finished, so this bound is only reached when the
// file is replaced without end.
constexpr int kStorageMaxReopens = 64;

Error StorageError(unsigned long long location, unsigned int code) {
  const unsigned short* text = TEXT_REG_ERROR_LX_OPERATION_IS_NOT_SUPPORTED;
  switch (code) {
    case kLxFailedToCreateDir: text = TEXT_REG_ERROR_LX_FAILED_TO_CREATE_DIR; break;
    case kLxFailedToRemoveTag: text = TEXT_REG_ERROR_LX_FAILED_TO_REMOVE_TAG; break;
    case kLxInvalidKeyName: text = TEXT_REG_ERROR_LX_INVALID_KEY_NAME; break;
    case kLxKeyFileUnsettled: text = TEXT_REG_ERROR_LX_KEY_FILE_UNSETTLED; break;
    default: break;
  }
  return Error(location, code, text);
}

// The error a directory call left, or `fallback` when it left none.
Error TakeDirError(file_object& dir, unsigned int fallback, const unsigned short* text) {
  Error error = dir.GetError();
  return error.Failed() ? error : Error(COMMON_LOCATION, fallback, text);
}

struct StorageIdentity {
  bool known = false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
};

Error AskIdentity(file_object& file, StorageIdentity& identity) {
  ioctl_get_file_identity request{};
  request.code = kIoctlGetFileIdentity;
  file.IOCTL(request);
  if (file.IsErrorPending()) {
    Error error = file.GetError();
    // Files that cannot tell (no local file behind them) are taken as
    // unchanged: nothing else can be known of them.
    if (error.GetCode() == File::kUnsupported) return Error();
    return error;
  }
  identity.known = true;
  identity.device = request.device;
  identity.inode = request.inode;
  return Error();
}

// Whether the locked `file` is still the one named `name` in `dir`. A name
// that no longer exists answers 0x40011.
Error StillNamed(rio_dir& dir, const WString& name, file_object& file, bool& same) {
  same = true;
  StorageIdentity held;
  Error error = AskIdentity(file, held);
  if (error.Failed() || !held.known) return error;
  std::unique_ptr<ri_file> named(dir.OpenI(name.c_str(), true));
  if (!named) return TakeDirError(dir, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  StorageIdentity now;
  error = AskIdentity(*named, now);
  if (error.Failed() || !now.known) return error;
  same = held.device == now.device && held.inode == now.inode;
  return Error();
}

// Opens with `open`, locks byte 0 (exclusively when opened for writing) and
// makes sure the name still leads to the locked file.
template <class Handle, class Open>
Error OpenLocked(rio_dir& dir, const WString& name, Open open, std::unique_ptr<Handle>& out) {
  for (int round = 0; round < kStorageMaxReopens; ++round) {
    std::unique_ptr<Handle> file(open());
    if (!file) return TakeDirError(dir, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    if constexpr (std::is_same_v<Handle, rio_file>)
      file->LockExclusive(0, 1, true);
    else
      file->LockShared(0, 1, true);
    if (file->IsErrorPending()) return file->GetError();
    bool same = true;
    const Error error = StillNamed(dir, name, *file, same);
    if (error.Failed()) return error;
    if (same) {
      out = std::move(file);
      return Error();
    }
  }
  return StorageError(COMMON_LOCATION, kLxKeyFileUnsettled);
}

std::string StorageNarrow(const WString& name) { return WStringToUtf8(name); }

} }  // namespace storage_items_cpp

// --- interfaces -------------------------------------------------------------

Item::~Item() = default;
std::unique_ptr<ItemProps> Item::GetProps() { return nullptr; }
void Item::MarkDeleted() {}
Error Item::Save() { return Error(); }

ItemIterator::~ItemIterator() = default;
Sort ItemIterator::GetSort() { return Sort::kKey; }

ItemProps::~ItemProps() = default;
ItemFab::~ItemFab() = default;
FileAccessor::~FileAccessor() = default;

// --- Mask -------------------------------------------------------------------

bool Mask::Match(const WString& name) const {
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

WString Mask::Strip(const WString& name) const {
  if (!Match(name)) return name;
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

WString Mask::Impose(const WString& name) const { return prefix + name + suffix; }

Error CheckKeyFileName(const WString& name) {
  const bool dots = name.size() <= 2 && name.find_first_not_of('.') == WString::npos;
  if (dots || name.find('/') != WString::npos || name.find(static_cast<unsigned short>(0)) != WString::npos)
    return storage_items_cpp::StorageError(COMMON_LOCATION, kLxInvalidKeyName);
  return Error();
}

// --- CommonFileAccessor -----------------------------------------------------

CommonFileAccessor::CommonFileAccessor(std::unique_ptr<rio_dir> dir, WString fileName)
    : m_dir(std::move(dir)), m_fileName(std::move(fileName)) {}

CommonFileAccessor::~CommonFileAccessor() = default;

WString CommonFileAccessor::TemporaryName(const WString& fileName) {
  return fileName + WString(storage_items_cpp::kStorageTemporarySuffix);
}

bool CommonFileAccessor::IsTemporaryName(const WString& fileName) {
  const WString suffix(storage_items_cpp::kStorageTemporarySuffix);
  return fileName.size() > suffix.size() &&
         fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Error CommonFileAccessor::OpenI(std::unique_ptr<ri_file>& out) {
  out.reset();
  if (!m_dir) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return storage_items_cpp::OpenLocked<ri_file>(*m_dir, m_fileName,
                             [&] { return m_dir->OpenI(m_fileName.c_str(), true); }, out);
}

Error CommonFileAccessor::OpenIO(std::unique_ptr<rio_file>& out) {
  out.reset();
  if (!m_dir) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return storage_items_cpp::OpenLocked<rio_file>(*m_dir, m_fileName,
                              [&] { return m_dir->OpenIO(m_fileName.c_str(), true); }, out);
}

Error CommonFileAccessor::CreateIO(std::unique_ptr<rio_file>& out) {
  out.reset();
  if (!m_dir) return Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  // Never truncate: another process may have created and filled the file
  // since it was found missing.
  const file_access_internals fresh{kFileAccessCreateNew, 0644};
  std::unique_ptr<rio_file> file(m_dir->Create(m_fileName.c_str(), true, &fresh));
  if (!file) return storage_items_cpp::TakeDirError(*m_dir, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  file->LockExclusive(0, 1, true);
  if (file->IsErrorPending()) return file->GetError();
  bool same = true;
  const Error error = storage_items_cpp::StillNamed(*m_dir, m_fileName, *file, same);
  if (error.Failed()) return error;
  // Replaced before the lock came: the file exists again, to be opened.
  if (!same) return Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  out = std::move(file);
  return Error();
}

Error CommonFileAccessor::Replace(const xml_parser::tag& root) {
  if (!m_dir) return Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  const WString temporary = TemporaryName(m_fileName);
  // Only the holder of the key file's lock writes its temporary file, so a
  // leftover of a crashed writer may be truncated.
  std::unique_ptr<rio_file> file(m_dir->Create(temporary.c_str(), true, nullptr));
  if (!file) return storage_items_cpp::TakeDirError(*m_dir, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  Error error = SaveXmlData(file.get(), root);
  file.reset();
  if (error.Failed()) {
    m_dir->Remove(temporary.c_str());
    (void)m_dir->GetError();  // the write's error is the one to report
    return error;
  }
  m_dir->Rename(temporary.c_str(), m_fileName.c_str());
  if (m_dir->IsErrorPending()) {
    error = m_dir->GetError();
    m_dir->Remove(temporary.c_str());
    (void)m_dir->GetError();  // the rename's error is the one to report
    return error;
  }
  ioctl_argument sync{kIoctlSyncDir};
  m_dir->IOCTL(sync);
  // The new content is in place either way; a directory that cannot sync
  // its entries leaves that to the file system.
  (void)m_dir->GetError();
  return Error();
}

// --- MemItem ----------------------------------------------------------------

class MemItem::Iterator : public ItemIterator {
 public:
  Iterator(const Composite& node, ItemFab& fab) : m_fab(fab), m_children(std::get_if<std::vector<Composite>>(&node.payload)) {}

  void Next() override {
    if (Valid()) ++m_position;
  }
  bool Valid() override { return m_children && m_position < m_children->size(); }
  WString GetName() override { return Valid() ? (*m_children)[m_position].name : WString(); }

  Error Open(std::unique_ptr<Item>& out) override {
    if (!Valid()) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxOperationNotSupported);
    const Composite& child = (*m_children)[m_position];
    if (std::holds_alternative<std::vector<Composite>>(child.payload)) {
      out = std::make_unique<MemItem>(child, m_fab);
      return Error();
    }
    std::unique_ptr<Item> item;
    Error error = m_fab.Create(std::get<ItemFab::ArgType>(child.payload), item);
    if (!item) return error.Failed() ? error : storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToCreateDir);
    out = std::move(item);
    return Error();
  }

  Error Delete() override { return storage_items_cpp::StorageError(COMMON_LOCATION, kLxOperationNotSupported); }

 private:
  ItemFab& m_fab;
  const std::vector<Composite>* m_children;
  std::size_t m_position = 0;
};

std::unique_ptr<ItemIterator> MemItem::GetIterator() { return std::make_unique<Iterator>(m_node, m_fab); }

Error MemItem::CreateSubitem(Sort, const WString&, std::unique_ptr<Item>&) {
  return storage_items_cpp::StorageError(COMMON_LOCATION, kLxOperationNotSupported);
}

// --- TagItem ----------------------------------------------------------------

class TagItem::Iterator : public ItemIterator {
 public:
  Iterator(xml_parser::tag& element, std::atomic<bool>& modified) : m_element(element), m_modified(modified) {}

  void Next() override {
    if (Valid()) ++m_position;
  }
  bool Valid() override { return m_position < m_element.getChildCount(); }
  WString GetName() override { return Valid() ? GetXmlTagName(*m_element.getChild(m_position)) : WString(); }
  Sort GetSort() override {
    return Valid() && m_element.getChild(m_position)->getName() == kValueTag ? Sort::kValue : Sort::kKey;
  }
  Error Open(std::unique_ptr<Item>& out) override {
    if (!Valid()) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToRemoveTag);
    out = std::make_unique<TagItem>(*m_element.getChild(m_position), m_modified);
    return Error();
  }
  // The following children close up: the iterator then stands on the next.
  Error Delete() override {
    m_modified = true;
    if (!Valid() || !m_element.removeTag(m_element.getChild(m_position)))
      return storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToRemoveTag);
    return Error();
  }

 private:
  xml_parser::tag& m_element;
  std::atomic<bool>& m_modified;
  std::size_t m_position = 0;
};

class TagItem::Props : public ItemProps {
 public:
  Props(xml_parser::tag& element, std::atomic<bool>& modified) : m_element(element), m_modified(modified) {}

  WString Get(const WString& name) override { return m_element.getString(storage_items_cpp::StorageNarrow(name), WString()); }
  void Set(const WString& name, const WString& value) override {
    m_element.setString(storage_items_cpp::StorageNarrow(name), value);
    m_modified = true;
  }
  WString GetData() override { return m_element.getTextCount() ? m_element.getText(0) : WString(); }
  void SetData(const WString& data) override {
    m_modified = true;
    m_element.setText(data, 0);
  }

 private:
  xml_parser::tag& m_element;
  std::atomic<bool>& m_modified;
};

std::unique_ptr<ItemIterator> TagItem::GetIterator() { return std::make_unique<Iterator>(m_element, m_modified); }

std::unique_ptr<ItemProps> TagItem::GetProps() { return std::make_unique<Props>(m_element, m_modified); }

Error TagItem::CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) {
  // XML cannot carry a NUL: a file holding one would no longer open.
  if (name.find(static_cast<unsigned short>(0)) != WString::npos)
    return storage_items_cpp::StorageError(COMMON_LOCATION, kLxInvalidKeyName);
  // Nor some other characters: such a name would keep the file from saving.
  Error storable = CheckStorableElement(sort == Sort::kValue, name);
  if (storable.Failed()) return storable;
  xml_parser::tag* child =
      sort == Sort::kValue ? CreateRegValueXmlTag(m_element, name) : CreateRegKeyXmlTag(m_element, name);
  m_modified = true;
  out = std::make_unique<TagItem>(*child, m_modified);
  return Error();
}

// --- FileItem ---------------------------------------------------------------

FileItem::FileItem(std::unique_ptr<FileAccessor> accessor, WString name)
    : m_name(std::move(name)), m_accessor(std::move(accessor)) {}

Error FileItem::Open(std::unique_ptr<FileAccessor> accessor, const WString& name, std::unique_ptr<Item>& out) {
  if (!accessor) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  std::unique_ptr<FileItem> item(new FileItem(std::move(accessor), name));
  std::unique_ptr<xml_parser::tag> loaded;
  {
    std::unique_ptr<ri_file> file;
    Error error = item->m_accessor->OpenI(file);
    if (error.Failed() && error.GetCode() != File::kNotFound) return error;
    if (file) {
      error = LoadXmlData(file.get(), loaded);
      if (error.Failed()) return error;
    }
  }  // the shared lock ends here
  if (loaded) {
    item->m_base = std::make_unique<xml_parser::tag>(*loaded);
    item->m_working = std::move(loaded);
  } else {
    // A new or empty file: written on the first save.
    item->m_working = CreateRegKeyRootXmlTag(name);
    item->m_modified = true;
  }
  item->m_root = std::make_unique<TagItem>(*item->m_working, item->m_modified);
  out = std::move(item);
  return Error();
}

FileItem::~FileItem() {
  if (m_deleted || !m_modified) return;
  const Error error = Save();
  if (error.Failed()) Common::Event(kEventError, error);
}

std::unique_ptr<ItemIterator> FileItem::GetIterator() { return m_root ? m_root->GetIterator() : nullptr; }

std::unique_ptr<ItemProps> FileItem::GetProps() { return m_root ? m_root->GetProps() : nullptr; }

void FileItem::MarkDeleted() { m_deleted = true; }

Error FileItem::CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) {
  if (!m_root) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxOperationNotSupported);
  return m_root->CreateSubitem(sort, name, out);
}

Error FileItem::Save() {
  if (m_deleted || !m_modified) return Error();
  for (int round = 0; round < storage_items_cpp::kStorageMaxReopens; ++round) {
    std::unique_ptr<rio_file> file;
    Error error = m_accessor->OpenIO(file);
    if (error.GetCode() == File::kNotFound) {
      error = m_accessor->CreateIO(file);
      if (error.GetCode() == File::kAlreadyExist) continue;  // made by someone else meanwhile
    }
    if (error.Failed()) return error;
    return SaveLocked(*file);
  }
  return storage_items_cpp::StorageError(COMMON_LOCATION, kLxKeyFileUnsettled);
}

Error FileItem::SaveLocked(rio_file& file) {
  // What is on disk now, read under the exclusive lock. A file that does not
  // parse is left alone: its content cannot be merged, only lost.
  std::unique_ptr<xml_parser::tag> current;
  Error error = LoadXmlData(&file, current);
  if (error.Failed()) return error;
  std::unique_ptr<xml_parser::tag> result = CreateRegKeyRootXmlTag(m_name);
  error = MergeXmlRegistryDataRecursive(m_base.get(), m_working.get(), current.get(), *result);
  if (error.Failed()) return error;
  error = m_accessor->Replace(*result);
  if (error.Failed()) return error;
  // The next merge starts from what this process has published, so what
  // others change later is kept unless this process changes it again.
  m_base = std::make_unique<xml_parser::tag>(*m_working);
  m_modified = false;
  return Error();
}

// --- CommonDirItem ----------------------------------------------------------

class CommonDirItem::Iterator : public ItemIterator {
 public:
  explicit Iterator(CommonDirItem& owner) : m_owner(owner), m_entries(owner.m_dir ? owner.m_dir->GetIterator() : nullptr) {
    SkipNonKeys();
  }

  void Next() override {
    if (!Valid()) return;
    m_entries->Next();
    SkipNonKeys();
  }
  bool Valid() override { return m_entries && !m_entries->IsErrorPending(); }
  WString GetName() override { return m_owner.m_mask.Strip(FileName()); }
  Error Open(std::unique_ptr<Item>& out) override {
    if (!Valid()) return Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    return m_owner.OpenFileItem(FileName(), GetName(), out);
  }
  Error Delete() override {
    if (!Valid()) return Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    const WString name = FileName();
    m_owner.m_dir->Remove(name.c_str());
    return m_owner.m_dir->GetError();
  }

 private:
  WString FileName() {
    const unsigned short* name = Valid() ? m_entries->FileName() : nullptr;
    return name ? WString(name) : WString();
  }
  // Directories are mapped keys of their own (or nothing), and temporary
  // files are replacements in progress or left by a crash.
  void SkipNonKeys() {
    while (Valid() && (m_entries->FileType() >= FILE_TYPE_DIRECTORY ||
                       CommonFileAccessor::IsTemporaryName(FileName())))
      m_entries->Next();
  }

  CommonDirItem& m_owner;
  std::unique_ptr<i_dir::iterator> m_entries;
};

std::unique_ptr<ItemIterator> CommonDirItem::GetIterator() { return std::make_unique<Iterator>(*this); }

Error CommonDirItem::OpenFileItem(const WString& fileName, const WString& keyName, std::unique_ptr<Item>& out) {
  if (!m_dir) return Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  std::unique_ptr<rio_dir> handle(m_dir->OpenDir(storage_items_cpp::kStorageDot));
  if (!handle) return storage_items_cpp::TakeDirError(*m_dir, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return FileItem::Open(std::make_unique<CommonFileAccessor>(std::move(handle), fileName), keyName, out);
}

Error CommonDirItem::CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) {
  if (sort != Sort::kKey) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxOperationNotSupported);
  Error error = CheckKeyFileName(name);
  if (error.Failed()) return error;
  const WString fileName = m_mask.Impose(name);
  // The prefix and suffix come from the mapping; the result must still be
  // one plain name, and not one the replacements use.
  error = CheckKeyFileName(fileName);
  if (error.Failed()) return error;
  if (CommonFileAccessor::IsTemporaryName(fileName)) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxInvalidKeyName);
  return OpenFileItem(fileName, name, out);
}

// --- CommonDirItemFab -------------------------------------------------------

Error CommonDirItemFab::Create(const ArgType& arg, std::unique_ptr<Item>& out) {
  if (!m_root) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToCreateDir);
  std::unique_ptr<rio_dir> dir(m_root->OpenDir(storage_items_cpp::kStorageDot));
  (void)m_root->GetError();  // the missing handle says it all
  if (!dir) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToCreateDir);
  std::size_t start = 0;
  while (start <= arg.path.size()) {
    std::size_t slash = arg.path.find('/', start);
    if (slash == WString::npos) slash = arg.path.size();
    const WString component = arg.path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    std::unique_ptr<rio_dir> next(dir->OpenDir(component.c_str()));
    if (!next) {
      (void)dir->GetError();  // not there yet: made below
      dir->CreateDir(component.c_str(), nullptr);
      (void)dir->GetError();  // the open that follows tells
      next.reset(dir->OpenDir(component.c_str()));
    }
    (void)dir->GetError();
    if (!next) return storage_items_cpp::StorageError(COMMON_LOCATION, kLxFailedToCreateDir);
    dir = std::move(next);
  }
  CreateDirRecursive(dir.get());
  if (dir->IsErrorPending()) return dir->GetError();
  out = std::make_unique<CommonDirItem>(std::move(dir), arg.mask);
  return Error();
}

}  // namespace Common::RegLinux
