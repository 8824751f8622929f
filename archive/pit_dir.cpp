#include "archive/pit_dir.h"

#include <vector>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/itzam.h"
#include "archive/utility.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/backed_up_file_reader.h"
#include "file/backup/restore_file.h"
#include "file/file_error.h"
#include "file/nt_backup_stream.h"
#include "file/unix/unix_tree.h"

namespace Archive {

namespace {

using Header::DataBaseTreeHolder;
using Header::Item;

constexpr unsigned short kSlash = u'/';

Common::Error FileErr(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

Common::Error NotFound(unsigned long long location, const Common::WString& path, const Common::Error& cause) {
  Common::Error error = MakeErrorWithMessageAndPath(location, File::kNotFound, TEXT_FILE_NOT_FOUND, path);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

bool IsKeyNotFound(const Common::Error& error) {
  return error.GetCode() == kItzamFailed && error.GetNumber("code") == static_cast<unsigned long long>(Itzam::kNotFound);
}

bool IsRemoved(const Item& item) {
  return item.GetStatus() == Header::kStatusRemoved || item.GetStatus() == Header::kStatusRemovedEarlier;
}

bool StartsWith(const Common::WString& text, const Common::WString& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool IsDotPiece(const Common::WString& piece) {
  return (piece.size() == 1 && piece[0] == u'.') || (piece.size() == 2 && piece[0] == u'.' && piece[1] == u'.');
}

// The path of the folder that holds `path`; empty for a top-level path
// (a root, or a relative path of one piece).
Common::WString ParentPath(const Common::WString& path) {
  if (path.find(kSlash) == Common::WString::npos) return Common::WString();
  return Utility::FullPathGetParent(path);
}

// The store's item of the folder that holds `item`; none for a top-level
// item and for a folder the tree has no item of (a miss is taken out of
// the store). `failed` is set when the store failed otherwise; its error
// stays there.
std::shared_ptr<Item> ParentItem(const Item& item, bool& failed) {
  DataBaseTreeHolder* store = item.GetStore();
  if (!store) return nullptr;
  const Common::WString parent = ParentPath(item.GetFullPath());
  if (parent.empty()) return nullptr;
  std::shared_ptr<Item> found = store->Get(parent);
  if (!found && store->IsErrorPending()) {
    if (IsKeyNotFound(store->PeekError())) store->ClearError();
    else failed = true;
  }
  return found;
}

// A link's target as a full path: a relative one from the link's folder;
// "." and ".." pieces are applied, never above the root.
Common::WString TargetPath(const Common::WString& link, const Common::WString& target) {
  Common::WString whole = target;
  if (FullPathGetRootLength(target) == 0) {
    const Common::WString folder = ParentPath(link);
    if (!folder.empty()) whole = PitDir::MakePath(folder, target);
  }
  const std::size_t rootLength = FullPathGetRootLength(whole);
  std::vector<Common::WString> pieces;
  std::size_t at = rootLength;
  while (at <= whole.size()) {
    std::size_t end = whole.find(kSlash, at);
    if (end == Common::WString::npos) end = whole.size();
    Common::WString piece = whole.substr(at, end - at);
    if (piece.size() == 2 && piece[0] == u'.' && piece[1] == u'.') {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && !IsDotPiece(piece)) {
      pieces.push_back(std::move(piece));
    }
    at = end + 1;
  }
  Common::WString out = whole.substr(0, rootLength);
  for (const Common::WString& piece : pieces) {
    if (!out.empty() && out.back() != kSlash) out.push_back(kSlash);
    out += piece;
  }
  return out;
}

void WarnHidden(const Item& item) {
  Common::Event(Common::kEventWarning, MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kCorrupted,
                                                                   TEXT_FILE_CORRUPTED, item.GetFullPath()));
}

}  // namespace

bool IsShownItem(const Item& item) {
  const Common::WString& path = item.GetFullPath();
  const Common::WString& name = item.GetName();
  if (path.empty() || path.find(u'\0') != Common::WString::npos) return false;
  const std::size_t rootLength = FullPathGetRootLength(path);
  if (rootLength == path.size()) return name == path;
  std::size_t at = rootLength;
  if (at < path.size() && path[at] == kSlash) ++at;
  while (at <= path.size()) {
    std::size_t end = path.find(kSlash, at);
    if (end == Common::WString::npos) end = path.size();
    if (IsDotPiece(path.substr(at, end - at))) return false;
    at = end + 1;
  }
  const Common::WString last = Utility::FullPathGetName(path);
  return !last.empty() && last.find(kSlash) == Common::WString::npos && name == last;
}

// ---------------------------------------------------------------------------
// Identifier

const Common::WString& PitDirFileIdentifier::GetValue() const {
  static const Common::WString kNone;
  return m_item ? m_item->GetName() : kNone;
}

int PitDirFileIdentifier::CompareWith(const PitDirFileIdentifier& other) const {
  return GetValue().compare(other.GetValue());
}

// ---------------------------------------------------------------------------
// Iterator

PitDirIterator::PitDirIterator(const PitImpl* pit, Position start, Position end, Pit::IteratorType type,
                               const Common::WString* folder)
    : m_pit(pit), m_position(start), m_end(end), m_type(type) {
  if (m_position == m_end || !m_position.IsValid()) {
    SetError(FileErr(COMMON_LOCATION, File::kEof));
    return;
  }
  if (folder) {
    m_folder = *folder;
    m_folderKnown = true;
  } else if (const std::shared_ptr<Item> first = GetItem()) {
    m_folder = ParentPath(first->GetFullPath());
    m_folderKnown = true;
  }
  if (Skipped()) Next();
}

bool PitDirIterator::InFolder(const Item& item, bool& failed) {
  if (!m_folderKnown || ParentPath(item.GetFullPath()) == m_folder) return true;
  DataBaseTreeHolder* store = item.GetStore();
  std::shared_ptr<Item> folder;
  if (store && !m_folder.empty()) {
    folder = store->Get(m_folder);
    if (!folder && store->IsErrorPending()) {
      if (!IsKeyNotFound(store->PeekError())) {
        failed = true;
        return false;
      }
      store->ClearError();
    }
  }
  const std::shared_ptr<Item> parent = ParentItem(item, failed);
  return !failed && folder == parent;
}

PitDirIterator::~PitDirIterator() = default;

std::shared_ptr<Item> PitDirIterator::GetItem() {
  if (m_item || !m_position.IsValid()) return m_item;
  m_item = *m_position;
  DataBaseTreeHolder* store = m_position.Store();
  if (!m_item && store && store->IsErrorPending()) {
    SetError(store->GetError());
    m_position = m_end;
  }
  return m_item;
}

bool PitDirIterator::IsCurrentRemoved() {
  const std::shared_ptr<Item> item = GetItem();
  return item && IsRemoved(*item);
}

bool PitDirIterator::Skipped() {
  const std::shared_ptr<Item> item = GetItem();
  if (!item) return false;
  if (IsRemoved(*item)) return true;
  bool failed = false;
  if (m_type == Pit::kInDir && !InFolder(*item, failed)) return !failed;
  if (IsShownItem(*item)) return false;
  WarnHidden(*item);
  return true;
}

bool PitDirIterator::Step() {
  DataBaseTreeHolder* store = m_position.Store();
  if (m_type != Pit::kInDir) {
    m_item.reset();
    ++m_position;
  } else {
    // The next item past the current one's subtree, as long as it is in
    // the listed folder. The folder's own item may be missing (a tree of
    // absolute paths without their parents): then every item without a
    // folder item is top-level.
    const std::shared_ptr<Item> current = GetItem();
    m_item.reset();
    if (!current) {
      m_position = m_end;
      return IsErrorPending() ? false : true;
    }
    // The folder ends where the next item is neither in it nor, as an item
    // of a folder the tree lacks (a damaged tree), inside its range.
    Common::WString inside = m_folder;
    if (!inside.empty() && inside.back() != kSlash) inside.push_back(kSlash);
    // A path that ends with '/' spans its whole folder in the store's
    // order; only the step to the next item leaves it.
    if (!current->GetFullPath().empty() && current->GetFullPath().back() == kSlash) ++m_position;
    else m_position.DoNextSkipSubitems();
    std::shared_ptr<Item> next = m_position.IsValid() ? *m_position : nullptr;
    if (next) {
      bool failed = false;
      const bool keep = InFolder(*next, failed) || (!inside.empty() && StartsWith(next->GetFullPath(), inside));
      // Fetched once: the caller reads the same position next.
      if (!failed && keep) m_item = std::move(next);
      else if (!failed && store) m_position = store->End();
    }
  }
  if (store && store->IsErrorPending()) {
    m_item.reset();
    SetError(store->GetError());
    m_position = m_end;
    return false;
  }
  return true;
}

void PitDirIterator::Next() {
  if (m_position == m_end) {
    m_item.reset();
    return;
  }
  m_dosAttributes = 0xFFFFFFFFu;
  m_unix.reset();
  m_creationTime = 0;
  while (true) {
    if (!Step()) return;
    if (m_position == m_end) {
      SetError(FileErr(COMMON_LOCATION, File::kEof));
      return;
    }
    if (!m_position.IsValid()) return;
    if (!Skipped()) return;
    if (IsErrorPending()) return;
  }
}

file_identifier* PitDirIterator::GetIdentifier() { return new PitDirFileIdentifier(GetItem()); }

const unsigned short* PitDirIterator::FileName() {
  const std::shared_ptr<Item> item = GetItem();
  if (!item) return nullptr;
  return m_type == Pit::kFlat ? item->GetFullPath().c_str() : item->GetName().c_str();
}

const unsigned short* PitDirIterator::ShortName() {
  const std::shared_ptr<Item> item = GetItem();
  return item && !item->GetShortName().empty() ? item->GetShortName().c_str() : nullptr;
}

const unsigned short* PitDirIterator::DisplayName() {
  const std::shared_ptr<Item> item = GetItem();
  return item && !item->GetDisplayName().empty() ? item->GetDisplayName().c_str() : nullptr;
}

const unsigned short* PitDirIterator::SymbolicLinkTarget() {
  const std::shared_ptr<Item> item = GetItem();
  return item && !item->GetTarget().empty() ? item->GetTarget().c_str() : nullptr;
}

long long PitDirIterator::Size() {
  const std::shared_ptr<Item> item = GetItem();
  return item ? item->GetSize() : 0;
}

file_type PitDirIterator::FileType() {
  const std::shared_ptr<Item> item = GetItem();
  return item ? item->GetFileType() : FILE_TYPE_REGULAR;
}

long long PitDirIterator::ModificationTime() {
  const std::shared_ptr<Item> item = GetItem();
  return item ? item->GetModificationTime() : 0;
}

long long PitDirIterator::StatusChangeTime() { return 0; }
long long PitDirIterator::AccessTime() { return 0; }

unsigned int PitDirIterator::HardLinkCount() {
  const std::shared_ptr<Item> item = GetItem();
  return item && item->GetInodeId() != 0 ? 2 : 1;
}

unsigned long long PitDirIterator::InodeId() {
  const std::shared_ptr<Item> item = GetItem();
  return item ? item->GetInodeId() : 0;
}

bool PitDirIterator::HasSubdirectories() {
  const std::shared_ptr<Item> item = GetItem();
  if (!item || !item->IsFolder()) return false;
  Position next = m_position;
  ++next;
  const std::shared_ptr<Item> inside = next.IsValid() ? *next : nullptr;
  if (DataBaseTreeHolder* store = m_position.Store(); store && store->IsErrorPending()) (void)store->GetError();
  if (!inside) return false;
  Common::WString prefix = item->GetFullPath();
  if (prefix.empty() || prefix.back() != kSlash) prefix.push_back(kSlash);
  return StartsWith(inside->GetFullPath(), prefix);
}

std::unique_ptr<restore_file_attributes> PitDirIterator::GetFileAttributes(unsigned int what) {
  const std::shared_ptr<Item> item = GetItem();
  Depository* depository = m_pit ? m_pit->GetOwner() : nullptr;
  if (item && depository) {
    Common::Error error;
    std::unique_ptr<file_backup_reader> reader = depository->GetFileReader(item, error);
    if (reader && error.IsSuccess())
      return FillRestoreFileAttributes(reader.get(), static_cast<restore_file_attributes::WhatRetrieve>(what));
  }
  return std::make_unique<restore_file_attributes>();
}

const restore_file_attributes& PitDirIterator::GetUnixAttributes() {
  if (!m_unix) m_unix = GetFileAttributes(restore_file_attributes::kRetrievePosixAttributes);
  return *m_unix;
}

unsigned int PitDirIterator::DOSAttributes() {
  if (m_dosAttributes == 0xFFFFFFFFu)
    m_dosAttributes = GetFileAttributes(restore_file_attributes::kRetrieveDosAttributes)->dosAttributes;
  return m_dosAttributes;
}

long long PitDirIterator::CreationTime() {
  if (m_creationTime == 0)
    m_creationTime = GetFileAttributes(restore_file_attributes::kRetrieveCreationTime)->creationTime;
  return m_creationTime;
}

unsigned int PitDirIterator::UnixPermissions() { return GetUnixAttributes().permissions; }
unsigned int PitDirIterator::OwnerID() { return GetUnixAttributes().owner; }
unsigned int PitDirIterator::GroupID() { return GetUnixAttributes().group; }
unsigned int PitDirIterator::DeviceMajor() { return GetUnixAttributes().deviceMajor; }
unsigned int PitDirIterator::DeviceMinor() { return GetUnixAttributes().deviceMinor; }

// ---------------------------------------------------------------------------
// Directory

PitDir::PitDir(const PitImpl* pit, std::shared_ptr<Item> item, Pit::IteratorType type)
    : m_type(type), m_item(std::move(item)), m_pit(pit) {
  if (m_item) m_path = m_item->GetFullPath();
}

PitDir::~PitDir() = default;

Common::WString PitDir::MakePath(const Common::WString& path, const Common::WString& name) {
  Common::WString out = path;
  if (!out.empty() && out.back() != kSlash) out.push_back(kSlash);
  std::size_t skip = 0;
  if (!out.empty() && !name.empty() && name[0] == kSlash) skip = 1;
  out.append(name, skip, Common::WString::npos);
  return out;
}

std::shared_ptr<Item> PitDir::Find(const Common::WString& path) {
  DataBaseTreeHolder* store = Store();
  if (!store) {
    SetError(NotFound(COMMON_LOCATION, path, Common::Error()));
    return nullptr;
  }
  std::shared_ptr<Item> item = store->Get(path);
  if (!item) {
    SetError(NotFound(COMMON_LOCATION, path, store->GetError()));
    return nullptr;
  }
  if (item->GetFullPath().empty() || IsRemoved(*item) || !IsShownItem(*item)) {
    if (!item->GetFullPath().empty() && !IsRemoved(*item)) WarnHidden(*item);
    SetError(NotFound(COMMON_LOCATION, path, Common::Error()));
    return nullptr;
  }
  return item;
}

PitDir* PitDir::NewDir(const std::shared_ptr<Item>& item) {
  if (!item) {
    SetError(NotFound(COMMON_LOCATION, m_path, Common::Error()));
    return nullptr;
  }
  if (item->GetFullPath().empty()) return new PitDir(m_pit, item, m_type);
  if (IsRemoved(*item) || !IsShownItem(*item)) {
    if (!IsRemoved(*item)) WarnHidden(*item);
    SetError(NotFound(COMMON_LOCATION, item->GetFullPath(), Common::Error()));
    return nullptr;
  }
  return new PitDir(m_pit, item, m_type);
}

PitDirIterator* PitDir::NewIterator(DataBaseTreeHolder::Iterator start, const Common::WString* folder) {
  DataBaseTreeHolder* store = Store();
  auto* it = new PitDirIterator(m_pit, start, store->End(), m_type, folder);
  if (it->IsErrorPending() && it->PeekError().GetCode() != File::kEof) {
    SetError(it->GetError());
    delete it;
    return nullptr;
  }
  return it;
}

const unsigned short* PitDir::FullPath() { return m_path.c_str(); }

ri_dir* PitDir::OpenDir(const unsigned short* name) {
  DataBaseTreeHolder* store = Store();
  if (!name || !store) return nullptr;
  const Common::WString asked(name);
  if (asked.size() == 1 && asked[0] == u'.') return new PitDir(m_pit, m_item, m_type);
  if (asked.size() == 2 && asked[0] == u'.' && asked[1] == u'.') return GetParentDir();
  const Common::WString path = MakePath(m_path, asked);
  std::shared_ptr<Item> item = store->Get(path);
  if (!item) {
    Common::Error cause = store->GetError();
    if (asked.size() == 1 && asked[0] == kSlash && (cause.IsSuccess() || IsKeyNotFound(cause))) {
      // A tree without an item "/": the name stands for its root.
      item = store->Get(Common::WString());
      cause = store->GetError();
      if (item && item->GetFullPath().empty()) return new PitDir(m_pit, item, m_type);
    }
    SetError(NotFound(COMMON_LOCATION, path, cause));
    return nullptr;
  }
  return NewDir(item);
}

ri_dir* PitDir::OpenDir(iterator* entry) {
  auto* it = dynamic_cast<PitDirIterator*>(entry);
  if (!it) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  return NewDir(it->GetItem());
}

ri_dir* PitDir::OpenDir(const file_identifier* id) {
  const auto* identifier = dynamic_cast<const PitDirFileIdentifier*>(id);
  if (!identifier) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  const std::shared_ptr<Item>& item = identifier->GetArchiveItem();
  // The name is looked up here, so only a shown item's may be: "..", say,
  // would climb instead. A root ("/") is its own entry.
  if (!item || !IsShownItem(*item)) {
    SetError(NotFound(COMMON_LOCATION, item ? item->GetFullPath() : Common::WString(), Common::Error()));
    return nullptr;
  }
  if (FullPathGetRootLength(item->GetFullPath()) == item->GetFullPath().size()) return NewDir(item);
  return OpenDir(identifier->GetValue().c_str());
}

ri_dir* PitDir::GetParentDir() {
  DataBaseTreeHolder* store = Store();
  if (!store || m_path.empty()) {
    SetError(NotFound(COMMON_LOCATION, m_path, Common::Error()));
    return nullptr;
  }
  bool failed = false;
  const std::shared_ptr<Item> parent = ParentItem(*m_item, failed);
  if (failed) {
    SetError(NotFound(COMMON_LOCATION, ParentPath(m_path), store->GetError()));
    return nullptr;
  }
  if (parent) return NewDir(parent);
  if (!m_pit) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  std::unique_ptr<ri_dir> root = m_pit->GetDir(m_type);
  if (!root) SetError(NotFound(COMMON_LOCATION, m_path, m_pit->GetError()));
  return root.release();
}

ri_dir* PitDir::OpenDirOfFile(const unsigned short*& name) {
  ClearError();
  DataBaseTreeHolder* store = Store();
  if (!name || !store) {
    SetError(NotFound(COMMON_LOCATION, m_path, Common::Error()));
    return nullptr;
  }
  const Common::WString s(name);
  const std::size_t length = m_path.size();
  if (length >= s.size() || (!m_path.empty() && m_path.back() != kSlash && s[length] != kSlash) ||
      s.compare(0, length, m_path) != 0) {
    SetError(NotFound(COMMON_LOCATION, s, Common::Error()));
    return nullptr;
  }
  const std::size_t h = s.rfind(kSlash);
  if (h == Common::WString::npos) return new PitDir(m_pit, m_item, m_type);
  if (h > 0) {
    const std::size_t p = s.rfind(kSlash, h - 1);
    if (p != Common::WString::npos && p > 0 && s[p - 1] == kSlash) return new PitDir(m_pit, m_item, m_type);
  }
  // The folder of the file, as a full path: this directory itself when the
  // file lies right in it.
  Common::WString folder = h == 0 ? Common::WString(1, kSlash) : s.substr(0, h);
  Common::WString own = m_path;
  while (own.size() > 1 && own.back() == kSlash) own.pop_back();
  PitDir* result = nullptr;
  if (folder == own) {
    result = new PitDir(m_pit, m_item, m_type);
  } else {
    std::shared_ptr<Item> item = store->Get(folder);
    if (!item) {
      Common::Error cause = store->GetError();
      if (h == 0 && IsKeyNotFound(cause)) {
        // "/file" in a tree with no item "/": the file is top-level.
        item = store->Get(Common::WString());
        cause = store->GetError();
      }
      if (!item) {
        SetError(NotFound(COMMON_LOCATION, folder, cause));
        return nullptr;
      }
    }
    result = NewDir(item);
  }
  if (result) name += h + 1;
  return result;
}

ri_file* PitDir::OpenItem(const std::shared_ptr<Item>& item) {
  Depository* depository = m_pit ? m_pit->GetOwner() : nullptr;
  if (!depository) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  Common::Error error;
  std::unique_ptr<ri_file> file = depository->OpenFile(item, error);
  if (!file) {
    SetError(error.Failed() ? error : MakeErrorWithPath(COMMON_LOCATION, kItemDataUnavailable, item->GetFullPath()));
    return nullptr;
  }
  return file.release();
}

ri_file* PitDir::OpenI(const unsigned short* name, bool) {
  if (!name) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  // An empty name would find the directory itself.
  if (name[0] == 0) {
    SetError(NotFound(COMMON_LOCATION, m_path, Common::Error()));
    return nullptr;
  }
  const std::shared_ptr<Item> item = Find(MakePath(m_path, name));
  return item ? OpenItem(item) : nullptr;
}

ri_file* PitDir::OpenI(iterator* entry, bool) {
  auto* it = dynamic_cast<PitDirIterator*>(entry);
  if (!it) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  const std::shared_ptr<Item> item = it->GetItem();
  if (!item || IsRemoved(*item) || !IsShownItem(*item)) {
    SetError(NotFound(COMMON_LOCATION, item ? item->GetFullPath() : m_path, Common::Error()));
    return nullptr;
  }
  return OpenItem(item);
}

ri_file* PitDir::OpenI(const file_identifier* id, bool) {
  const auto* identifier = dynamic_cast<const PitDirFileIdentifier*>(id);
  if (!identifier) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  const std::shared_ptr<Item>& item = identifier->GetArchiveItem();
  if (!item || IsRemoved(*item) || !IsShownItem(*item)) {
    SetError(NotFound(COMMON_LOCATION, item ? item->GetFullPath() : m_path, Common::Error()));
    return nullptr;
  }
  return OpenItem(item);
}

i_dir::iterator* PitDir::GetIterator() {
  DataBaseTreeHolder* store = Store();
  if (!store) return nullptr;
  if (m_path.empty()) {
    const DataBaseTreeHolder::Iterator first = store->Begin();
    if (store->IsErrorPending()) {
      SetError(store->GetError());
      return nullptr;
    }
    return NewIterator(first);
  }
  Common::Error error;
  const DataBaseTreeHolder::Iterator self = m_item->GetSelfIterator(error);
  if (error.Failed()) {
    SetError(error);
    return nullptr;
  }
  if (!self.IsValid()) return nullptr;
  DataBaseTreeHolder::Iterator next = self;
  ++next;
  const std::shared_ptr<Item> inside = next.IsValid() ? *next : nullptr;
  if (store->IsErrorPending()) {
    SetError(store->GetError());
    return nullptr;
  }
  if (!inside) return nullptr;
  Common::WString prefix = m_path;
  if (prefix.back() != kSlash) prefix.push_back(kSlash);
  if (!StartsWith(inside->GetFullPath(), prefix)) return nullptr;
  Common::WString folder = m_path;
  while (folder.size() > 1 && folder.back() == kSlash) folder.pop_back();
  return NewIterator(next, &folder);
}

i_dir::iterator* PitDir::GetIterator(const unsigned short* name) {
  DataBaseTreeHolder* store = Store();
  if (m_type == Pit::kFlat || !name || name[0] == 0 || !store) return nullptr;
  const std::shared_ptr<Item> item = Find(MakePath(m_path, name));
  if (!item) return nullptr;
  const DataBaseTreeHolder::Iterator at = store->GetItemIterator(item);
  if (!at.IsValid()) {
    SetError(NotFound(COMMON_LOCATION, item->GetFullPath(), store->GetError()));
    return nullptr;
  }
  return NewIterator(at);
}

i_dir::iterator* PitDir::GetIterator(const file_identifier* id) {
  DataBaseTreeHolder* store = Store();
  const auto* identifier = dynamic_cast<const PitDirFileIdentifier*>(id);
  if (!identifier) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return nullptr;
  }
  if (!store || !identifier->GetArchiveItem()) return nullptr;
  const DataBaseTreeHolder::Iterator at = store->GetItemIterator(identifier->GetArchiveItem());
  if (!at.IsValid()) {
    if (store->IsErrorPending()) SetError(store->GetError());
    return nullptr;
  }
  return NewIterator(at);
}

i_dir::iterator* PitDir::GetSelfIterator() {
  if (!Store() || m_path.empty()) return nullptr;
  Common::Error error;
  const DataBaseTreeHolder::Iterator self = m_item->GetSelfIterator(error);
  if (error.Failed()) {
    SetError(error);
    return nullptr;
  }
  if (!self.IsValid()) return nullptr;
  return NewIterator(self);
}

dir_compare PitDir::CompareDir(i_dir* other) {
  auto* dir = dynamic_cast<PitDir*>(other);
  if (!dir || !m_item || !dir->m_item) return DIR_COMPARE_UNRELATED;
  if (dir->m_item == m_item || dir->m_path == m_path) return DIR_COMPARE_SAME;
  const Common::WString& inner = dir->m_path;
  if (inner.size() > m_path.size() && StartsWith(inner, m_path) &&
      (m_path.empty() || m_path.back() == kSlash || inner[m_path.size()] == kSlash))
    return DIR_COMPARE_INSIDE;
  return DIR_COMPARE_UNRELATED;
}

int PitDir::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const auto* first = dynamic_cast<const PitDirFileIdentifier*>(a);
  const auto* second = dynamic_cast<const PitDirFileIdentifier*>(b);
  if (!first || !second) return first ? 1 : (second ? -1 : 0);
  return first->CompareWith(*second);
}

std::pair<i_dir*, file_identifier*> PitDir::ResolveSymLinks(const file_identifier* id, unsigned int) {
  if (id) {
    std::unique_ptr<ri_dir> dir(OpenDir(id));
    if (!dir) return {nullptr, nullptr};
    std::pair<i_dir*, file_identifier*> result = dir->ResolveSymLinks(nullptr, 0);
    if (!result.first && dir->IsErrorPending()) SetError(dir->GetError());
    return result;
  }
  DataBaseTreeHolder* store = Store();
  if (!store) return {nullptr, nullptr};
  if (m_path.empty()) return {new PitDir(m_pit, m_item, m_type), nullptr};
  Common::Error error;
  DataBaseTreeHolder::Iterator next = m_item->GetSelfIterator(error);
  if (error.Failed()) {
    SetError(error);
    return {nullptr, nullptr};
  }
  if (next.IsValid()) {
    ++next;
    const std::shared_ptr<Item> inside = next.IsValid() ? *next : nullptr;
    if (store->IsErrorPending()) {
      SetError(store->GetError());
      return {nullptr, nullptr};
    }
    if (inside && ParentPath(inside->GetFullPath()) == m_path) return {new PitDir(m_pit, m_item, m_type), nullptr};
  }
  const Common::WString& target = m_item->GetTarget();
  if (target.empty()) return {nullptr, nullptr};
  // Once: what the target names is not resolved again, even when it is a
  // link itself.
  const Common::WString path = TargetPath(m_path, target);
  std::shared_ptr<Item> item = path.empty() ? nullptr : store->Get(path);
  if (!item) {
    SetError(NotFound(COMMON_LOCATION, path, store->GetError()));
    return {nullptr, nullptr};
  }
  return {NewDir(item), nullptr};
}

// ---------------------------------------------------------------------------
// Requests

void PitDir::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlArchiveRestoreFile) {
    RestoreEntry(static_cast<ioctl_archive_restore_file&>(request));
  } else if (request.code == kIoctlBackupFile) {
    BackupEntry(static_cast<ioctl_backup_file&>(request));
  } else {
    SetError(FileErr(COMMON_LOCATION, File::kUnsupported));
  }
}

void PitDir::RestoreEntry(ioctl_archive_restore_file& request) {
  ClearError();
  if (!request.name || !request.target) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  if (request.name[0] == 0) {
    SetError(NotFound(COMMON_LOCATION, m_path, Common::Error()));
    return;
  }
  // The entry itself, not the iterator's next shown one: a removed or
  // hidden name is refused rather than standing in for another entry.
  const std::shared_ptr<Item> item = Find(MakePath(m_path, request.name));
  if (!item) return;
  Depository* depository = m_pit ? m_pit->GetOwner() : nullptr;
  if (!depository) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  Common::Error error;
  std::unique_ptr<file_backup_reader> reader = depository->GetFileReader(item, error);
  if (error.Failed() || !reader) {
    SetError(error.Failed() ? error : MakeErrorWithPath(COMMON_LOCATION, kItemDataUnavailable, item->GetFullPath()));
    return;
  }
  rio_dir* tree = GUIFiles();
  std::unique_ptr<rio_dir> target(tree ? tree->OpenDir(request.target) : nullptr);
  if (!target || target->IsErrorPending()) {
    Common::Error failure = target ? target->GetError() : (tree ? tree->GetError() : Common::Error());
    SetError(failure.Failed() ? failure : NotFound(COMMON_LOCATION, Common::WString(request.target), Common::Error()));
    return;
  }
  restore_file_params params;
  params.reader = reader.get();
  SetError(RestoreFile(target.get(), item->GetName().c_str(), params));
}

void PitDir::BackupEntry(ioctl_backup_file& request) {
  ClearError();
  std::shared_ptr<Item> item = m_item;
  if (request.file) {
    const auto* identifier = dynamic_cast<const PitDirFileIdentifier*>(request.file);
    if (!identifier) {
      SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
      return;
    }
    item = identifier->GetArchiveItem();
  }
  // Refused before the writer is touched: no item, the root, an item of
  // another tree, a removed or hidden one.
  if (!item || item->GetFullPath().empty() || item->GetStore() != Store() || IsRemoved(*item) ||
      !IsShownItem(*item)) {
    SetError(NotFound(COMMON_LOCATION, item ? item->GetFullPath() : m_path, Common::Error()));
    return;
  }
  if (!request.params.writer) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  Depository* depository = m_pit ? m_pit->GetOwner() : nullptr;
  if (!depository) {
    SetError(FileErr(COMMON_LOCATION, File::kInvalidUsage));
    return;
  }
  Common::Error error;
  std::unique_ptr<file_backup_reader> reader = depository->GetFileReader(item, error);
  if (error.Failed()) {
    SetError(error);
    return;
  }
  if (reader) SetError(DoBackupArchiveRead(std::move(reader), request.params));
}

Common::Error DoBackupArchiveRead(std::unique_ptr<file_backup_reader> reader, const backup_file_params& params) {
  if (!reader || !params.writer) return FileErr(COMMON_LOCATION, File::kInvalidUsage);
  const bool dataOnly = (params.flags & 0x8) != 0;
  const bool noData = (params.flags & 0x4) != 0;
  while (true) {
    char kind = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(kind));
    if (reader->IsErrorPending())
      return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, reader->GetError());
    if (!chunk) return Common::Error();
    if ((dataOnly && kind != FileBackup::kChunkWin32Stream && kind != FileBackup::kChunkData) ||
        (noData && kind == FileBackup::kChunkData))
      continue;
    std::unique_ptr<file_backup_stream> stream = params.writer->CreateChunk(kind);
    if (!stream || params.writer->IsErrorPending())
      return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, params.writer->GetError());
    if (kind == FileBackup::kChunkWin32Stream && (dataOnly || noData)) {
      const Common::Error filtered = ChunkNTBackupStream(stream.get(), *chunk, params.flags & 0xC, nullptr);
      if (filtered.Failed()) return WrapError(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR, filtered);
      if (stream->IsErrorPending())
        return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, stream->GetError());
      continue;
    }
    while (true) {
      std::unique_ptr<file_backup_raw_data_factory::raw_data> block =
          stream->CreateRawData(file_backup_raw_data_factory::kDefaultSize);
      if (!block || !block->Fits())
        return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, stream->GetError());
      const std::uint64_t room = block->length;
      unsigned long done = 0;
      chunk->Read(block->Data(), static_cast<unsigned long>(room), done);
      if (chunk->IsErrorPending())
        return WrapError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR, chunk->GetError());
      if (done > room) done = static_cast<unsigned long>(room);
      block->length = done;
      stream->Write(std::move(block));
      if (stream->IsErrorPending())
        return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, stream->GetError());
      if (done < room) break;
    }
  }
}

}  // namespace Archive
