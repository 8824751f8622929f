#include "archive/selection_dir.h"

#include <algorithm>

#include "archive/errors.h"
#include "archive/utility.h"
#include "common/text_table.h"
#include "file/backup/backup_file.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"

namespace Archive {

ObjImpl::~ObjImpl() = default;
SelNodeIterator::~SelNodeIterator() = default;

namespace selection_dir_cpp { namespace {

// "GPHL": where the data of the entry an iterator stands on begins. The
// record the file systems below answer; it is passed on to them as is, so
// its layout is theirs.
constexpr unsigned long long kIoctlEntryLocation = IoctlCode("GPHL");
struct ioctl_entry_location : ioctl_argument {
  i_dir::iterator* entry;
  unsigned long long location;  // out; 0 for an entry without data
};

const unsigned short kEmpty[1] = {0};
const unsigned short kDot[2] = {u'.', 0};
const unsigned short kDotDot[3] = {u'.', u'.', 0};

const unsigned short* Or(const unsigned short* text) { return text ? text : kEmpty; }

// Hands over a real error (a record with a code) and leaves success.
Common::Error TakeRealError(file_object* object) {
  if (!object || !object->IsErrorPending()) return Common::Error();
  return object->GetError();
}

Common::WString PathOf(i_dir* dir) {
  const unsigned short* path = dir ? dir->FullPath() : nullptr;
  return path ? Common::WString(path) : Common::WString();
}

// A path to share, held at its length.
std::shared_ptr<const Common::WString> Shared(Common::WString path) {
  path.shrink_to_fit();
  return std::make_shared<const Common::WString>(std::move(path));
}

Common::Error Unreachable(const Common::WString& path, const Common::Error& cause) {
  Common::Error error = MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR, path);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// The entry a local listing stands on as `dir` (a local directory of the
// listing's path) would give it, its status read relative to the folder the
// listing holds open rather than by its full path; null for any other
// directory or listing, or when the status cannot be read.
i_dir::iterator* StandAlone(i_dir::iterator& listing, i_dir* dir, bool typeOnly = false) {
  auto* local = dynamic_cast<posix_dir::iterator*>(&listing);
  auto* same = dynamic_cast<posix_dir*>(dir);
  return local && same ? local->StandAlone(*same, typeOnly) : nullptr;
}

// `prefix`: the path of the folder `dir`, shared with the file nodes made;
// null for the folder's own.
ObjRef<SelNode> CreateNode(ri_dir* dir, i_dir::iterator* entry, const ObjRef<SelNodeFilter>& filter,
                           const std::shared_ptr<const Common::WString>& shared, bool typesOnly = false) {
  static const Common::WString kNone;
  const Common::WString& prefix = shared ? *shared : kNone;
  if (!entry) return ObjRef<SelNode>(new SelectedDir(dir, false, filter, prefix));
  if (entry->FileType() >= FILE_TYPE_DIRECTORY) {
    if (ri_dir* sub = dir->OpenDir(entry)) {
      // A local folder stands on itself as its parent lists it.
      std::unique_ptr<i_dir::iterator> self(dynamic_cast<posix_dir*>(sub) ? StandAlone(*entry, dir) : nullptr);
      ObjRef<SelectedDir> node(new SelectedDir(sub, true, filter, prefix, std::move(self)));
      // A directory that cannot name itself (a container of the namespace)
      // keeps the name its listing gave it.
      node->NameFrom(*entry);
      return ObjRef<SelNode>(node);
    }
    dir->ClearError();
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (!id) return nullptr;
  ObjRef<SelectedFile> file(new SelectedFile(dir, std::move(id), shared));
  file->OriginFrom(*entry, typesOnly);
  return ObjRef<SelNode>(file);
}

} }  // namespace selection_dir_cpp

// ---------------------------------------------------------------------------
// The filter and the attribute table

bool SelNodeFilter::IsExcluded(SelNode& node) const { return !node.ResolveWithin(*m_filterer, nullptr, true); }

const unsigned short* SelNode::FileName() {
  i_dir::iterator* o = Origin();
  return o ? selection_dir_cpp::Or(o->FileName()) : selection_dir_cpp::kEmpty;
}
const unsigned short* SelNode::ShortName() {
  i_dir::iterator* o = Origin();
  return o ? selection_dir_cpp::Or(o->ShortName()) : selection_dir_cpp::kEmpty;
}
const unsigned short* SelNode::DisplayName() {
  i_dir::iterator* o = Origin();
  return o ? selection_dir_cpp::Or(o->DisplayName()) : selection_dir_cpp::kEmpty;
}
file_type SelNode::FileType() {
  i_dir::iterator* o = Origin();
  return o ? o->FileType() : FILE_TYPE_DIRECTORY;
}
const void* SelNode::OwnerSID() {
  i_dir::iterator* o = Origin();
  return o ? o->OwnerSID() : static_cast<const void*>(selection_dir_cpp::kEmpty);
}
const unsigned short* SelNode::SymbolicLinkTarget() {
  i_dir::iterator* o = Origin();
  return o ? selection_dir_cpp::Or(o->SymbolicLinkTarget()) : selection_dir_cpp::kEmpty;
}
#define KESTROM_FROM_ORIGIN(type, name, fallback) \
  type SelNode::name() {                          \
    i_dir::iterator* o = Origin();                \
    return o ? o->name() : fallback;              \
  }
KESTROM_FROM_ORIGIN(long long, Size, 0)
KESTROM_FROM_ORIGIN(long long, SizeOnDisk, 0)
KESTROM_FROM_ORIGIN(long long, ModificationTime, 0)
KESTROM_FROM_ORIGIN(long long, StatusChangeTime, 0)
KESTROM_FROM_ORIGIN(long long, CreationTime, 0)
KESTROM_FROM_ORIGIN(long long, AccessTime, 0)
KESTROM_FROM_ORIGIN(unsigned int, DOSAttributes, 0xFFFFFFFFu)
KESTROM_FROM_ORIGIN(unsigned int, UnixPermissions, 0)
KESTROM_FROM_ORIGIN(bool, IsHidden, false)
KESTROM_FROM_ORIGIN(unsigned int, OwnerID, 0)
KESTROM_FROM_ORIGIN(unsigned int, GroupID, 0)
KESTROM_FROM_ORIGIN(unsigned int, HardLinkCount, 0)
KESTROM_FROM_ORIGIN(unsigned int, DeviceMajor, 0)
KESTROM_FROM_ORIGIN(unsigned int, DeviceMinor, 0)
KESTROM_FROM_ORIGIN(unsigned long long, InodeId, 0)
#undef KESTROM_FROM_ORIGIN

void SelNode::IOCTL(ioctl_argument& request) {
  if (i_dir::iterator* o = Origin()) o->IOCTL(request);
}

// ---------------------------------------------------------------------------
// Directory nodes

SelectedDir::SelectedDir(ri_dir* dir, bool owns, const ObjRef<SelNodeFilter>& filter, const Common::WString& prefix,
                         std::unique_ptr<i_dir::iterator> self)
    : m_filter(filter) {
  if (owns) {
    m_dir.reset(dir);
  } else {
    m_dir.reset(dir->OpenDir(selection_dir_cpp::kDot));
    dir->ClearError();
  }
  if (!m_dir) return;
  m_separator = m_dir->PathSeparator();
  Common::WString path = prefix.empty() ? selection_dir_cpp::PathOf(m_dir.get()) : prefix;
  m_self = self ? std::move(self) : std::unique_ptr<i_dir::iterator>(m_dir->GetSelfIterator());
  if (!m_self) {
    m_dir->ClearError();
    // A folder of a listing that cannot tell its own status (moved away
    // since it was listed) takes its name from the listing (NameFrom); until
    // then its path is its parent's, which it must not keep, or whatever
    // names the folder names its parent.
    if (prefix.empty())
      m_fileName = selection_dir_cpp::PathOf(m_dir.get());
    else
      m_pathAwaitsName = true;
  } else {
    m_type = m_self->FileType();
    m_fileName = selection_dir_cpp::Or(m_self->FileName());
    m_shortName = selection_dir_cpp::Or(m_self->ShortName());
    m_displayName = selection_dir_cpp::Or(m_self->DisplayName());
    if (!prefix.empty()) {
      path.reserve(prefix.size() + m_fileName.size() + 2);
      if (!IsPathSeparator(prefix.back())) path.push_back(m_separator);
      path += m_fileName;
      path.push_back(m_separator);
    }
  }
  m_path = selection_dir_cpp::Shared(std::move(path));
  if (m_displayName.empty()) m_displayName = m_fileName;
}

SelectedDir::SelectedDir(const SelectedDir& other, bool)
    // The filter holds nothing it changes: the copy shares it (a walk
    // copies its folder for every entry it hands on).
    : m_filter(other.m_filter),
      m_fileName(other.m_fileName),
      m_shortName(other.m_shortName),
      m_path(other.m_path),
      m_displayName(other.m_displayName),
      m_type(other.m_type),
      m_separator(other.m_separator),
      m_whole(other.m_whole),
      m_pathAwaitsName(other.m_pathAwaitsName) {
  if (other.m_dir) {
    m_dir.reset(other.m_dir->OpenDir(selection_dir_cpp::kDot));
    other.m_dir->ClearError();
  }
  // The copy's own status is read when first asked for (Origin): a walk
  // copies its folder once for every entry it hands on.
  for (const ObjRef<SelNode>& child : other.m_children) m_children.push_back(child->Clone());
}

SelectedDir::~SelectedDir() {
  m_children.clear();
  m_id.reset();
  m_self.reset();
}

void SelectedDir::NameFrom(i_dir::iterator& entry) {
  // A drive is known by the name the drives root lists it by: the root of
  // the file system on it names itself alike on every drive (or not at
  // all), so its own name would merge drives.
  if (Utility::FileTypeIsTopmost(entry.FileType())) {
    m_type = entry.FileType();
    m_fileName = selection_dir_cpp::Or(entry.FileName());
    m_shortName = selection_dir_cpp::Or(entry.ShortName());
    m_displayName = selection_dir_cpp::Or(entry.DisplayName());
    if (m_displayName.empty()) m_displayName = m_fileName;
    TakePathFromName();
    return;
  }
  if (!m_fileName.empty()) return;
  m_fileName = selection_dir_cpp::Or(entry.FileName());
  if (m_displayName.empty()) m_displayName = selection_dir_cpp::Or(entry.DisplayName());
  if (m_displayName.empty()) m_displayName = m_fileName;
  // Without a status of its own it is what its listing says it is.
  if (m_pathAwaitsName) m_type = entry.FileType();
  TakePathFromName();
}

void SelectedDir::TakePathFromName() {
  if (!m_pathAwaitsName || m_fileName.empty()) return;
  m_pathAwaitsName = false;
  Common::WString path = *m_path;
  path.reserve(path.size() + m_fileName.size() + 2);
  if (path.empty() || !IsPathSeparator(path.back())) path.push_back(m_separator);
  path += m_fileName;
  path.push_back(m_separator);
  m_path = selection_dir_cpp::Shared(std::move(path));
}

ObjRef<SelNode> SelectedDir::Clone() const { return ObjRef<SelNode>(new SelectedDir(*this, true)); }

i_dir::iterator* SelectedDir::Origin() {
  if (!m_self && m_dir) {
    m_self.reset(m_dir->GetSelfIterator());
    m_dir->ClearError();
  }
  return m_self.get();
}

bool SelectedDir::IsChildOf(i_dir* dir) { return m_dir && dir && dir->CompareDir(m_dir.get()) == DIR_COMPARE_INSIDE; }

bool SelectedDir::EqualTo(SelNode& node) {
  ObjRef<SelectedDir> other = node.AsDirectory();
  return other && CompareWith(*other) == 0;
}

const file_identifier* SelectedDir::OriginalId() {
  if (!m_id) {
    if (i_dir::iterator* o = Origin()) m_id.reset(o->GetIdentifier());
  }
  return m_id.get();
}

ObjRef<SelectedDir> SelectedDir::CreateParent(const ObjRef<SelNodeFilter>& filter, SelectedDir* hint) {
  if (!m_dir) return nullptr;
  ri_dir* parent = m_dir->OpenDir(selection_dir_cpp::kDotDot);
  m_dir->ClearError();
  if (!parent && hint && hint->m_dir) {
    const Common::WString path = *m_path;
    const unsigned short* name = path.c_str();
    parent = hint->m_dir->OpenDirOfFile(name);
    hint->m_dir->ClearError();
  }
  if (!parent) return nullptr;
  if (m_dir->CompareDir(parent) == DIR_COMPARE_SAME) {
    m_dir->ClearError();
    delete parent;
    return nullptr;
  }
  return ObjRef<SelectedDir>(new SelectedDir(parent, true, filter, Common::WString()));
}

Common::Error SelectedDir::BackupSelf(const backup_file_params& params) {
  if (m_type >= FILE_TYPE_DRIVES_ROOT && m_type <= FILE_TYPE_NET_HOST) return Common::Error();
  return BackupFile(m_dir.get(), nullptr, params);
}

Common::Error SelectedDir::GetError() {
  Common::Error error = selection_dir_cpp::TakeRealError(m_self.get());
  if (error.Failed()) return error;
  return selection_dir_cpp::TakeRealError(m_dir.get());
}

Common::Error SelectedDir::MakeSnapshot(const DirSnapshotCreator& creator, bool required, ri_dir*,
                                        std::set<Common::WString>* paths) {
  if (m_children.empty() && !m_path->empty() && m_dir) {
    ri_dir* snapshot = creator.Snapshot(m_dir.get(), required, paths);
    if (!snapshot) {
      if (required)
        return Common::Error(COMMON_LOCATION, kSnapshotNotCreated, TEXT_ARCHIVE_SNAPSHOT_NOT_CREATED);
      // Read live: the backup goes on without the snapshot of this folder.
    } else {
      m_dir.reset(snapshot);
      m_id.reset();
      m_self.reset();
      (void)OriginalId();
    }
  }
  for (const ObjRef<SelNode>& child : m_children) {
    Common::Error error = child->MakeSnapshot(creator, required, m_dir.get(), paths);
    if (required && error.Failed()) {
      Common::Error wrapped(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR);
      wrapped.AddSuberror(error);
      return wrapped;
    }
  }
  return Common::Error();
}

bool SelectedDir::ResolveWithin(const FileFilterer& filterer, const std::list<Common::WString>*, bool) {
  return filterer.ResolveDir(0, m_dir.get(), Origin(), m_path->c_str(), m_fileName.c_str());
}

Common::Error SelectedDir::SendIOCTL(ioctl_argument& request) {
  if (!m_dir) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  m_dir->IOCTL(request);
  return selection_dir_cpp::TakeRealError(m_dir.get());
}

int SelectedDir::CompareWith(SelectedDir& other) {
  if (!m_dir || !other.m_dir) return DIR_COMPARE_UNRELATED;
  const int answer = m_dir->CompareDir(other.m_dir.get());
  m_dir->ClearError();
  return answer;
}

bool SelectedDir::Contains(SelNode& node) { return m_dir && node.IsChildOf(m_dir.get()); }

int SelectedDir::CompareChildren(SelNode& a, SelNode& b) {
  if (!m_dir) return 1;
  const int answer = m_dir->CompareIDs(a.OriginalId(), b.OriginalId());
  m_dir->ClearError();
  return answer;
}

bool SelectedDir::AttachNode(const ObjRef<SelNode>& node) {
  if (!Contains(*node)) {
    if (!EqualTo(*node)) return false;
    ObjRef<SelectedDir> same = node->AsDirectory();
    if (same->m_filter) {
      if (!m_filter)
        m_filter = same->m_filter->Clone();
      else
        m_filter->Merge(*same->m_filter);
    }
    // A folder chosen whole met here on the way to a choice inside it, or
    // the other way round: all it lists joins, each choice inside attached
    // to its entry. Taking only the choices inside would drop the rest of
    // the folder.
    if ((m_whole || same->m_whole) && !(m_children.empty() && same->m_children.empty())) {
      m_whole = true;
      std::list<ObjRef<SelNode>> inside;
      inside.splice(inside.end(), m_children);
      inside.splice(inside.end(), same->m_children);
      EnsureExplicitChildren();
      for (const ObjRef<SelNode>& child : inside) (void)AttachNode(child);
      return true;
    }
    for (const ObjRef<SelNode>& child : same->m_children) m_children.push_back(child);
    same->m_children.clear();
    return true;
  }
  EnsureExplicitChildren();
  for (const ObjRef<SelNode>& child : m_children) {
    if (ObjRef<SelectedDir> dir = child->AsDirectory()) {
      if (dir->AttachNode(node)) return true;
    } else if (!node->AsDirectory() && CompareChildren(*child, *node) == 0 &&
               child->PathName() == node->PathName()) {
      return true;
    }
  }
  ObjRef<SelectedDir> parent = node->CreateParent(m_filter, m_type == FILE_TYPE_DRIVES_ROOT ? nullptr : this);
  if (!parent || parent->FileType() == FILE_TYPE_DRIVES_ROOT) {
    Append(node);
    return true;
  }
  parent->Append(node);
  return AttachNode(ObjRef<SelNode>(parent));
}

void SelectedDir::EnsureExplicitChildren() {
  if (!m_children.empty()) return;
  std::unique_ptr<SelNodeIterator> it = CreateIterator();
  for (; it->IsValid(); it->Next())
    if (ObjRef<SelNode> node = it->Node()) {
      // What a folder chosen whole lists is chosen whole too.
      if (m_whole)
        if (ObjRef<SelectedDir> dir = node->AsDirectory()) dir->MarkWhole();
      m_children.push_back(node);
    }
}

// ---------------------------------------------------------------------------
// The root

SelectedRootDir::SelectedRootDir(ri_dir* dir, const ObjRef<SelNodeFilter>& filter)
    : SelectedDir(dir, false, filter, Common::WString()) {}

SelectedRootDir::SelectedRootDir(const SelectedRootDir& other) : SelectedDir(other, true) {}

ObjRef<SelNode> SelectedRootDir::Clone() const { return ObjRef<SelNode>(new SelectedRootDir(*this)); }

int SelectedRootDir::CompareChildren(SelNode& a, SelNode& b) {
  const Common::WString x = a.FileName(), y = b.FileName();
  return x == y ? 0 : (x < y ? -1 : 1);
}

bool SelectedRootDir::AttachNode(const ObjRef<SelNode>& node) {
  if (EqualTo(*node)) {
    ObjRef<SelectedDir> namespaceRoot = node->AsDirectory();
    std::unique_ptr<SelNodeIterator> it = namespaceRoot->CreateIterator();
    for (; it->IsValid(); it->Next())
      if (ObjRef<SelNode> inner = it->Node()) AttachNode(inner);
    return true;
  }
  return SelectedDir::AttachNode(node);
}

// ---------------------------------------------------------------------------
// File nodes

SelectedFile::SelectedFile(ri_dir* dir, std::unique_ptr<file_identifier> id, const Common::WString& prefix)
    : SelectedFile(dir, std::move(id), prefix.empty() ? nullptr : selection_dir_cpp::Shared(prefix)) {}

SelectedFile::SelectedFile(ri_dir* dir, std::unique_ptr<file_identifier> id,
                           std::shared_ptr<const Common::WString> prefix)
    : m_dir(dir->OpenDir(selection_dir_cpp::kDot)), m_id(std::move(id)), m_path(std::move(prefix)) {
  dir->ClearError();
  if (!m_path || m_path->empty()) m_path = selection_dir_cpp::Shared(selection_dir_cpp::PathOf(m_dir.get()));
}

SelectedFile::~SelectedFile() {
  m_origin.reset();
  m_id.reset();
}

ObjRef<SelNode> SelectedFile::Clone() const {
  if (!m_dir || !m_id) return nullptr;
  return ObjRef<SelNode>(new SelectedFile(m_dir.get(), std::unique_ptr<file_identifier>(m_id->Clone()), m_path));
}

i_dir::iterator* SelectedFile::Origin() {
  if (!m_origin && m_dir && m_id) m_origin.reset(m_dir->GetIterator(m_id.get()));
  return m_origin.get();
}

void SelectedFile::OriginFrom(i_dir::iterator& listing, bool typeOnly) {
  if (!m_origin && m_dir && m_id) m_origin.reset(selection_dir_cpp::StandAlone(listing, m_dir.get(), typeOnly));
}

bool SelectedFile::IsChildOf(i_dir* dir) {
  if (!m_dir || !dir) return false;
  const int answer = dir->CompareDir(m_dir.get());
  dir->ClearError();
  return answer == DIR_COMPARE_SAME || answer == DIR_COMPARE_INSIDE;
}

bool SelectedFile::EqualTo(SelNode& node) {
  auto* other = dynamic_cast<SelectedFile*>(&node);
  if (!other || !m_dir || !other->m_dir || FileType() != other->FileType()) return false;
  if (m_dir->CompareDir(other->m_dir.get()) != DIR_COMPARE_SAME) return false;
  return m_dir->CompareIDs(m_id.get(), other->m_id.get()) == 0;
}

ri_file* SelectedFile::OpenI(bool shared) { return m_dir ? m_dir->OpenI(m_id.get(), shared) : nullptr; }

ObjRef<SelectedDir> SelectedFile::CreateParent(const ObjRef<SelNodeFilter>& filter, SelectedDir*) {
  if (!m_dir) return nullptr;
  return ObjRef<SelectedDir>(new SelectedDir(m_dir.get(), false, filter, Common::WString()));
}

Common::Error SelectedFile::BackupSelf(const backup_file_params& params) {
  // The status the walk read for the file's item, read again by no one.
  backup_file_params withFound = params;
  if (withFound.found == nullptr && !withFound.again) withFound.found = m_origin.get();
  return BackupFile(m_dir.get(), m_id.get(), withFound);
}

Common::Error SelectedFile::GetError() {
  Common::Error error = selection_dir_cpp::TakeRealError(m_origin.get());
  if (error.Failed()) return error;
  return selection_dir_cpp::TakeRealError(m_dir.get());
}

Common::Error SelectedFile::MakeSnapshot(const DirSnapshotCreator& creator, bool required, ri_dir* parent,
                                         std::set<Common::WString>*) {
  std::unique_ptr<ri_dir> snapshot(creator.Snapshot(parent ? parent : m_dir.get(), required, nullptr));
  std::unique_ptr<i_dir::iterator> entry;
  if (snapshot) {
    const Common::WString name = FileName();
    entry.reset(snapshot->GetIterator(name.c_str()));
  }
  if (!snapshot || !entry) {
    if (required) return Common::Error(COMMON_LOCATION, kSnapshotNotCreated, TEXT_ARCHIVE_SNAPSHOT_NOT_CREATED);
    return Common::Error();
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (!id) {
    if (required) return Common::Error(COMMON_LOCATION, kSnapshotNotCreated, TEXT_ARCHIVE_SNAPSHOT_NOT_CREATED);
    return Common::Error();
  }
  m_origin = std::move(entry);
  m_id = std::move(id);
  m_dir = std::move(snapshot);
  return Common::Error();
}

bool SelectedFile::ResolveWithin(const FileFilterer& filterer, const std::list<Common::WString>* masks, bool flag) {
  if (!masks || masks->empty())
    return filterer.ResolveFile(0, m_dir.get(), m_id.get(), Origin(), m_path->c_str());
  bool matched = false;
  const Common::WString name = FileName();
  for (const Common::WString& mask : *masks)
    if (filterer.MatchMask(m_dir.get(), name.c_str(), mask.c_str())) {
      matched = true;
      break;
    }
  if (matched != flag) return false;
  return filterer.ResolveFile(0, m_dir.get(), m_id.get(), Origin(), m_path->c_str());
}

Common::Error SelectedFile::SendIOCTL(ioctl_argument& request) {
  if (!m_dir) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  m_dir->IOCTL(request);
  return selection_dir_cpp::TakeRealError(m_dir.get());
}

// ---------------------------------------------------------------------------
// Listings of nodes

namespace selection_dir_cpp { namespace {

class ChildrenIterator final : public SelNodeIterator {
 public:
  explicit ChildrenIterator(const std::list<ObjRef<SelNode>>& children)
      : m_children(children), m_at(children.begin()) {}
  void Next() override {
    if (m_at != m_children.end()) ++m_at;
  }
  bool IsValid() override { return m_at != m_children.end(); }
  ObjRef<SelNode> Node() override { return IsValid() ? *m_at : ObjRef<SelNode>(); }
  Common::Error GetError() override { return Common::Error(); }

 private:
  const std::list<ObjRef<SelNode>>& m_children;
  std::list<ObjRef<SelNode>>::const_iterator m_at;
};

// The filtered listing of a real directory, one node at a time. A failure
// of the real listing is kept and handed over, never taken for its end.
class CommonSelNodeIterator final : public SelNodeIterator {
 public:
  CommonSelNodeIterator(ri_dir* dir, const ObjRef<SelNodeFilter>& filter,
                        std::shared_ptr<const Common::WString> prefix, bool typesOnly)
      : m_dir(dir), m_filter(filter), m_prefix(std::move(prefix)), m_typesOnly(typesOnly) {
    if (!m_dir) return;
    m_entries.reset(m_dir->GetIterator());
    if (!m_entries) return;
    // Every entry's status is asked for (its node is made from it): a local
    // listing reads them ahead beside this thread.
    if (!m_typesOnly)
      if (auto* local = dynamic_cast<posix_dir::iterator*>(m_entries.get())) local->StatAhead();
    SkipExcluded();
  }
  void Next() override {
    if (!m_entries) return;
    m_node = nullptr;
    m_entries->Next();
    SkipExcluded();
  }
  bool IsValid() override { return m_entries && !m_entries->IsErrorPending(); }
  ObjRef<SelNode> Node() override {
    if (!m_node && IsValid()) m_node = CreateNode(m_dir, m_entries.get(), m_filter, m_prefix, m_typesOnly);
    return m_node;
  }
  Common::Error GetError() override {
    if (!m_entries) return TakeRealError(m_dir);
    if (m_entries->PeekError().GetCode() == File::kEof) return Common::Error();
    return TakeRealError(m_entries.get());
  }

 private:
  void SkipExcluded() {
    while (IsValid()) {
      ObjRef<SelNode> node = Node();
      if (!node || !m_filter || !m_filter->IsExcluded(*node)) return;
      m_node = nullptr;
      m_entries->Next();
    }
  }

  ri_dir* m_dir;
  std::unique_ptr<i_dir::iterator> m_entries;
  ObjRef<SelNode> m_node;
  ObjRef<SelNodeFilter> m_filter;
  std::shared_ptr<const Common::WString> m_prefix;
  bool m_typesOnly;
};

} }  // namespace selection_dir_cpp

std::unique_ptr<SelNodeIterator> SelectedDir::CreateIterator(bool typesOnly) {
  if (m_children.empty())
    return std::make_unique<selection_dir_cpp::CommonSelNodeIterator>(m_dir.get(), m_filter, m_path, typesOnly);
  return std::make_unique<selection_dir_cpp::ChildrenIterator>(m_children);
}

ObjRef<SelNode> SelectedDir::CreateChild(const unsigned short* name) {
  if (!m_dir || !name) return nullptr;
  std::unique_ptr<i_dir::iterator> entry(m_dir->GetIterator(name));
  if (!entry) return nullptr;
  return selection_dir_cpp::CreateNode(m_dir.get(), entry.get(), m_filter, m_path);
}

// ---------------------------------------------------------------------------
// The directory view

namespace selection_dir_cpp { namespace {

class s_identifier final : public file_identifier {
 public:
  explicit s_identifier(const ObjRef<SelNode>& node) : m_node(node) {}
  file_identifier* Clone() const override { return new s_identifier(m_node); }
  const ObjRef<SelNode>& Node() const { return m_node; }

 private:
  ObjRef<SelNode> m_node;
};

class s_iterator : public i_dir::iterator {
 public:
  explicit s_iterator(std::unique_ptr<SelNodeIterator> nodes) : m_nodes(std::move(nodes)) {
    if (m_nodes && !m_nodes->IsValid()) EndOrFailure();
  }
  void Next() override {
    if (!m_nodes) return;
    m_nodes->Next();
    if (!m_nodes->IsValid()) EndOrFailure();
  }
  virtual ObjRef<SelNode> Origin() { return m_nodes ? m_nodes->Node() : ObjRef<SelNode>(); }
  file_identifier* GetIdentifier() override {
    ObjRef<SelNode> node = Origin();
    return node ? new s_identifier(node) : nullptr;
  }
  const unsigned short* FileName() override { return Text(&SelNode::FileName); }
  const unsigned short* ShortName() override { return Text(&SelNode::ShortName); }
  const unsigned short* DisplayName() override { return Text(&SelNode::DisplayName); }
  const unsigned short* SymbolicLinkTarget() override { return Text(&SelNode::SymbolicLinkTarget); }
  const void* OwnerSID() override { return Value(&SelNode::OwnerSID, static_cast<const void*>(kEmpty)); }
  long long Size() override { return Value(&SelNode::Size, 0LL); }
  long long SizeOnDisk() override { return Value(&SelNode::SizeOnDisk, 0LL); }
  file_type FileType() override { return Value(&SelNode::FileType, FILE_TYPE_DIRECTORY); }
  long long ModificationTime() override { return Value(&SelNode::ModificationTime, 0LL); }
  long long StatusChangeTime() override { return Value(&SelNode::StatusChangeTime, 0LL); }
  long long CreationTime() override { return Value(&SelNode::CreationTime, 0LL); }
  long long AccessTime() override { return Value(&SelNode::AccessTime, 0LL); }
  unsigned int DOSAttributes() override { return Value(&SelNode::DOSAttributes, 0u); }
  unsigned int UnixPermissions() override { return Value(&SelNode::UnixPermissions, 0u); }
  bool IsHidden() override { return Value(&SelNode::IsHidden, false); }
  unsigned int OwnerID() override { return Value(&SelNode::OwnerID, 0u); }
  unsigned int GroupID() override { return Value(&SelNode::GroupID, 0u); }
  unsigned int HardLinkCount() override { return Value(&SelNode::HardLinkCount, 0u); }
  unsigned int DeviceMajor() override { return Value(&SelNode::DeviceMajor, 0u); }
  unsigned int DeviceMinor() override { return Value(&SelNode::DeviceMinor, 0u); }
  unsigned long long InodeId() override { return Value(&SelNode::InodeId, 0ull); }
  void IOCTL(ioctl_argument& request) override {
    ObjRef<SelNode> node = Origin();
    if (!node) return;
    node->IOCTL(request);
    SetError(node->GetError());
  }

 private:
  // The real listing's failure stays with the iterator; only a clean end
  // is the end of the listing.
  void EndOrFailure() {
    Common::Error error = m_nodes->GetError();
    SetError(error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  const unsigned short* Text(const unsigned short* (SelNode::*get)()) {
    ObjRef<SelNode> node = Origin();
    if (!node) return kEmpty;
    m_text = Or(((*node).*get)());
    Refresh(*node);
    return m_text.c_str();
  }
  template <class T>
  T Value(T (SelNode::*get)(), T fallback) {
    ObjRef<SelNode> node = Origin();
    if (!node) return fallback;
    const T value = ((*node).*get)();
    Refresh(*node);
    return value;
  }
  void Refresh(SelNode& node) {
    Common::Error error = node.GetError();
    if (error.Failed() || !IsErrorPending() || PeekError().GetCode() != File::kEof) SetError(error);
  }

  std::unique_ptr<SelNodeIterator> m_nodes;
  Common::WString m_text;
};

class self_s_iterator final : public s_iterator {
 public:
  explicit self_s_iterator(const ObjRef<SelNode>& node) : s_iterator(nullptr), m_node(node) {}
  void Next() override {}
  ObjRef<SelNode> Origin() override { return m_node; }

 private:
  ObjRef<SelNode> m_node;
};

ObjRef<SelNode> NodeOf(i_dir::iterator* entry) {
  auto* it = dynamic_cast<s_iterator*>(entry);
  return it ? it->Origin() : ObjRef<SelNode>();
}

ObjRef<SelNode> NodeOf(const file_identifier* id) {
  auto* sid = dynamic_cast<const s_identifier*>(id);
  return sid ? sid->Node() : ObjRef<SelNode>();
}

using RestoreBases = std::shared_ptr<const std::set<Common::WString>>;

class selection_dir final : public ri_dir {
 public:
  explicit selection_dir(const ObjRef<SelectedDir>& node, RestoreBases bases = nullptr, bool typesOnly = false)
      : m_node(node), m_bases(std::move(bases)), m_typesOnly(typesOnly) {}

  ri_file* OpenI(const unsigned short*, bool) override { return nullptr; }
  ri_file* OpenI(iterator* entry, bool shared) override { return Open(NodeOf(entry), shared); }
  ri_file* OpenI(const file_identifier* id, bool shared) override { return Open(NodeOf(id), shared); }

  ri_dir* OpenDir(const unsigned short* name) override {
    if (!name || !*name) return nullptr;
    if (name[0] == u'.' && name[1] == 0) {
      auto* copy = new selection_dir(m_node ? m_node->Clone()->AsDirectory() : ObjRef<SelectedDir>(), m_bases, m_typesOnly);
      copy->SetError(PeekError());
      return copy;
    }
    if (!m_node) return nullptr;
    Common::WString first, rest;
    const Common::WString whole(name);
    std::size_t cut = 0;
    while (cut < whole.size() && !m_node->IsPathSeparator(whole[cut])) ++cut;
    if (cut == 0) {
      first = whole.substr(0, 1);
      rest = whole.substr(1);
    } else {
      first = whole.substr(0, cut);
      rest = cut < whole.size() ? whole.substr(cut + 1) : Common::WString();
    }
    std::unique_ptr<iterator> it(GetIterator());
    for (; it && !it->IsErrorPending(); it->Next()) {
      if (Common::WString(Or(it->FileName())) != first) continue;
      std::unique_ptr<ri_dir> found(OpenDir(it.get()));
      if (!found || rest.empty()) return found.release();
      return found->OpenDir(rest.c_str());
    }
    return nullptr;
  }
  ri_dir* OpenDir(iterator* entry) override {
    if (!entry) return nullptr;
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    return OpenDir(id.get());
  }
  ri_dir* OpenDir(const file_identifier* id) override {
    ObjRef<SelNode> node = NodeOf(id);
    if (!node) return nullptr;
    // The folder is listed through a copy of its node: the entry keeps the
    // node itself, whose folder a backup writes on one thread while its
    // walk lists the folder on another.
    auto* dir = new selection_dir(node->Clone()->AsDirectory(), m_bases, m_typesOnly);
    dir->SetError(node->GetError());
    return dir;
  }
  ri_dir* OpenDirOfFile(const unsigned short*&) override { return nullptr; }

  iterator* GetIterator() override {
    if (!m_node) return nullptr;
    auto* it = new s_iterator(m_node->CreateIterator(m_typesOnly));
    SetError(m_node->GetError());
    return it;
  }
  iterator* GetIterator(const unsigned short* name) override {
    if (!m_node) return nullptr;
    ObjRef<SelNode> child = m_node->CreateChild(name);
    SetError(m_node->GetError());
    return child ? new self_s_iterator(child) : nullptr;
  }
  iterator* GetIterator(const file_identifier* id) override {
    ObjRef<SelNode> node = NodeOf(id);
    return node ? new self_s_iterator(node) : nullptr;
  }
  iterator* GetSelfIterator() override {
    return m_node ? new self_s_iterator(ObjRef<SelNode>(m_node)) : nullptr;
  }
  const unsigned short* FullPath() override {
    if (!m_node) return nullptr;
    SetError(m_node->GetError());
    // The node's path is set when it is made and never changes, and the
    // node lives as long as this folder: no copy of it a call (the walk
    // asks for it once for every file it hands on).
    return m_node->FullPath().c_str();
  }
  dir_compare CompareDir(i_dir* other) override {
    auto* dir = dynamic_cast<selection_dir*>(other);
    if (!m_node || !dir || !dir->m_node) return DIR_COMPARE_UNRELATED;
    const int answer = m_node->CompareWith(*dir->m_node);
    SetError(m_node->GetError());
    return static_cast<dir_compare>(answer);
  }
  int CompareIDs(const file_identifier* a, const file_identifier* b) override {
    ObjRef<SelNode> x = NodeOf(a), y = NodeOf(b);
    if (!m_node || !x || !y) return 1;
    const int answer = m_node->CompareChildren(*x, *y);
    SetError(m_node->GetError());
    return answer;
  }
  bool IsPathSeparator(unsigned short c) const override { return m_node ? m_node->IsPathSeparator(c) : c == u'/'; }
  unsigned short PathSeparator() const override { return m_node ? m_node->PathSeparator() : u'/'; }
  // As the folder chosen: one of the host's own tree, or one a disk
  // image's driver serves, whose path lies inside its volume.
  bool IsNativePath() const override {
    return m_node && m_node->Directory() != nullptr && m_node->Directory()->IsNativePath();
  }

  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlEntryLocation) {
      auto& location = static_cast<ioctl_entry_location&>(request);
      ObjRef<SelNode> node = NodeOf(location.entry);
      if (!node || !m_node) {
        SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
        return;
      }
      ioctl_entry_location real{};
      real.code = kIoctlEntryLocation;
      real.entry = node->Origin();
      real.location = 0;
      SetError(m_node->SendIOCTL(real));
      location.location = real.location;
      return;
    }
    if (request.code == kIoctlRestoreBases) {
      auto& bases = static_cast<ioctl_restore_bases&>(request);
      if (m_bases) bases.paths = *m_bases;
      ClearError();
      return;
    }
    if (request.code == kIoctlFileSystemId) {
      // The file system of the folder selected, which groups its entries'
      // file numbers.
      if (!m_node) {
        SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
        return;
      }
      SetError(m_node->SendIOCTL(request));
      return;
    }
    if (request.code == kIoctlListTypesOnly) {
      m_typesOnly = true;
      ClearError();
      return;
    }
    if (request.code == kIoctlBackupFile) {
      auto& backup = static_cast<ioctl_backup_file&>(request);
      ObjRef<SelNode> node = NodeOf(backup.file);
      if (!node) {
        SetError(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
        return;
      }
      SetError(node->BackupSelf(backup.params));
      return;
    }
    SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  }

 private:
  ri_file* Open(const ObjRef<SelNode>& node, bool shared) {
    if (!node) return nullptr;
    ri_file* file = node->OpenI(shared);
    Common::Error error = node->GetError();
    if (!file && error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    SetError(error);
    return file;
  }

  ObjRef<SelectedDir> m_node;
  RestoreBases m_bases;
  bool m_typesOnly = false;
};

// The topmost directory above `node`, which becomes the last link of a
// chain of new directory nodes.
ObjRef<SelectedDir> CreateTopmostParent(const ObjRef<SelNode>& node, const ObjRef<SelNodeFilter>& filter) {
  ObjRef<SelNode> at = node;
  for (unsigned int depth = 0; depth < 4096; ++depth) {
    if (Utility::FileTypeIsTopmost(at->FileType())) return at->AsDirectory();
    ObjRef<SelectedDir> parent = at->CreateParent(filter, nullptr);
    if (!parent) return at->AsDirectory();
    parent->Append(at);
    at = parent;
  }
  return at->AsDirectory();
}

void AddToTree(std::list<ObjRef<SelectedDir>>& tops, const ObjRef<SelNode>& node,
               const ObjRef<SelNodeFilter>& filter) {
  for (const ObjRef<SelectedDir>& top : tops)
    if (top->Contains(*node)) {
      top->AttachNode(node);
      return;
    }
  ObjRef<SelectedDir> parent = CreateTopmostParent(node, filter);
  if (!parent) return;
  for (const ObjRef<SelectedDir>& top : tops)
    if (top->GetArchiverId() == parent->GetArchiverId() && top->EqualTo(*parent) &&
        top->AttachNode(ObjRef<SelNode>(parent)))
      return;
  tops.push_back(parent);
}

ri_dir* GetRootDir() {
  rio_dir* files = GUIFiles();
  if (!files) return nullptr;
  ri_dir* root = files->OpenSpecialDir(FILE_TYPE_DRIVES_ROOT);
  if (!root) {
    files->ClearError();
    root = files->OpenDir(kDot);
  }
  files->ClearError();
  return root;
}

} }  // namespace selection_dir_cpp

ri_dir* CreateSelectionDirOver(const ObjRef<SelectedDir>& node) { return new selection_dir_cpp::selection_dir(node); }

void EvaluateMountPoints(const Common::WString& path, MountPointEnumerator& mounts, std::list<Common::WString>& other,
                         std::list<Common::WString>& enclosing, std::list<Common::WString>& innerLocal,
                         std::list<Common::WString>& innerRemote) {
  rio_dir* files = GUIFiles();
  if (!files) return;
  std::unique_ptr<ri_dir> chosen(files->OpenDir(path.c_str()));
  files->ClearError();
  if (!chosen) return;
  mounts.Reset();
  while (mounts.Next()) {
    const MountPointEnumerator::MountPointInfo* info = mounts.GetMountPoint();
    if (!info) continue;
    std::unique_ptr<ri_dir> dir(files->OpenDir(info->path.c_str()));
    files->ClearError();
    if (!dir) continue;
    const Common::WString full = selection_dir_cpp::PathOf(dir.get());
    const int holds = dir->CompareDir(chosen.get());
    const bool encloses = holds == DIR_COMPARE_SAME || holds == DIR_COMPARE_INSIDE;
    if (info->kind == MountPointEnumerator::kOther) {
      // The other-kind list is not descended into. A mount that holds the
      // chosen path is what the user asked for, whatever its kind (an
      // overlay root, a root whose device has no node in this /dev): on
      // that list it would cut off the choice and every local mount below.
      if (!encloses) other.push_back(full);
    } else if (chosen->CompareDir(dir.get()) == DIR_COMPARE_INSIDE) {
      (info->kind == MountPointEnumerator::kNetwork ? innerRemote : innerLocal).push_back(full);
    }
    if (info->kind != MountPointEnumerator::kOther && encloses) enclosing.push_back(full);
    chosen->ClearError();
    dir->ClearError();
  }
}

ri_dir* CreateSelectedDir(const std::list<i_dir::dir_and_ident>& entries, const FileFilterer& filterer,
                          const DirSnapshotCreator* snapshots, Common::Error* error, bool required,
                          bool includeLocalMounts, bool includeRemoteMounts, std::list<Common::WString>* chosenPaths,
                          std::list<Common::WString>* includedMounts, std::list<Common::WString>* excludedMounts,
                          std::set<Common::WString>* snapshotPaths) {
  if (error) *error = Common::Error();
  ObjRef<SelNodeFilter> filter(new SelNodeFilter(filterer));
  const bool evaluateMounts = includedMounts && excludedMounts;
  std::unique_ptr<MountPointEnumerator> mounts;
  if (evaluateMounts) {
    try {
      mounts = EnumerateMountPoints();
    } catch (const Common::Error& failure) {
      if (error) *error = failure;
      return nullptr;
    }
  }
  std::list<ObjRef<SelectedDir>> tops;
  std::list<Common::WString> chosen;
  auto bases = std::make_shared<std::set<Common::WString>>();
  // The mounts of no known kind each chosen path found; only those found by
  // every one hold none of them, and only those are left undescended.
  std::list<std::list<Common::WString>> otherKinds;
  // The mounts that hold a chosen path. Such a mount is entered even when
  // another choice finds it inside a chosen folder and mounts of its kind
  // are left out: left undescended, it would drop the entry the user named
  // without a word.
  std::set<Common::WString> holding;
  Common::Error unreachable;
  auto report = [&](const Common::Error& failure) {
    // Every unreachable entry is told; the first one heads the report.
    if (unreachable.IsSuccess()) unreachable = failure;
  };

  for (const i_dir::dir_and_ident& entry : entries) {
    auto* given = dynamic_cast<ri_dir*>(entry.dir);
    std::unique_ptr<ri_dir> d(given ? Utility::GetOriginDirCaseSensitive(given) : nullptr);
    if (!d) {
      report(selection_dir_cpp::Unreachable(selection_dir_cpp::PathOf(entry.dir), entry.dir ? selection_dir_cpp::TakeRealError(entry.dir) : Common::Error()));
      continue;
    }
    // The folder itself ("DIR/") or the one that holds the entry named.
    Common::WString base = selection_dir_cpp::PathOf(d.get());
    while (base.size() > 1 && d->IsPathSeparator(base.back())) base.pop_back();
    std::unique_ptr<ri_dir> listedIn;
    std::unique_ptr<i_dir::iterator> it, listed;
    if (entry.id) {
      it.reset(d->GetIterator(entry.id));
      if (!it) {
        report(selection_dir_cpp::Unreachable(selection_dir_cpp::PathOf(d.get()), selection_dir_cpp::TakeRealError(d.get())));
        continue;
      }
      if (it->FileType() >= FILE_TYPE_DIRECTORY) {
        const Common::WString name = Utility::GetFullName(d.get(), it.get());
        std::unique_ptr<ri_dir> sub(d->OpenDir(it.get()));
        if (!sub) {
          report(selection_dir_cpp::Unreachable(name, selection_dir_cpp::TakeRealError(d.get())));
          continue;
        }
        // The entry stays with the directory that listed it.
        listedIn = std::move(d);
        d = std::move(sub);
        listed = std::move(it);
      }
    }
    ObjRef<SelNode> node = selection_dir_cpp::CreateNode(d.get(), it.get(), filter, nullptr);
    if (!node) {
      report(selection_dir_cpp::Unreachable(Utility::GetFullName(d.get(), it.get()), selection_dir_cpp::TakeRealError(d.get())));
      continue;
    }
    if (ObjRef<SelectedDir> dir = listed ? node->AsDirectory() : ObjRef<SelectedDir>()) dir->NameFrom(*listed);
    if (filter->IsExcluded(*node)) continue;
    if (ObjRef<SelectedDir> dir = node->AsDirectory()) dir->MarkWhole();
    // A directory that cannot be listed is no directory to back up.
    if (ObjRef<SelectedDir> dir = node->AsDirectory()) {
      std::unique_ptr<i_dir::iterator> probe(d->GetIterator());
      Common::Error failure = selection_dir_cpp::TakeRealError(d.get());
      if (!probe && failure.Failed()) {
        report(selection_dir_cpp::Unreachable(selection_dir_cpp::PathOf(d.get()), failure));
        continue;
      }
    }
    selection_dir_cpp::AddToTree(tops, node, filter);

    Common::WString path = selection_dir_cpp::PathOf(d.get());
    if (it) {
      if (!path.empty() && !d->IsPathSeparator(path.back())) path.push_back(d->PathSeparator());
      path += selection_dir_cpp::Or(it->FileName());
    }
    chosen.push_back(path);
    if (chosenPaths) chosenPaths->push_back(path);
    if (!base.empty()) bases->insert(base);

    if (evaluateMounts) {
      std::list<Common::WString> holders, innerLocal, innerRemote;
      std::list<Common::WString>& otherKind = otherKinds.emplace_back();
      EvaluateMountPoints(path, *mounts, otherKind, holders, innerLocal, innerRemote);
      holding.insert(holders.begin(), holders.end());
      includedMounts->splice(includedMounts->end(), holders);
      if (it) {
        // A file is reached through the folder that holds it: the mounts
        // that hold that folder hold the file.
        std::list<Common::WString> enclosing, local, remote;
        EvaluateMountPoints(selection_dir_cpp::PathOf(d.get()), *mounts, otherKind, enclosing, local, remote);
        holding.insert(enclosing.begin(), enclosing.end());
      }
      for (const Common::WString& p : innerLocal) (includeLocalMounts ? *includedMounts : *excludedMounts).push_back(p);
      std::unique_ptr<ri_dir> top(d->OpenDir(selection_dir_cpp::kDot));
      d->ClearError();
      for (unsigned int depth = 0; top && depth < 4096; ++depth) {
        std::unique_ptr<ri_dir> parent(top->OpenDir(selection_dir_cpp::kDotDot));
        top->ClearError();
        if (!parent || parent->CompareDir(top.get()) != DIR_COMPARE_INSIDE) break;
        top = std::move(parent);
      }
      if (top) {
        for (const Common::WString& mount : *includedMounts) {
          std::unique_ptr<ri_dir> opened(top->OpenDir(mount.c_str()));
          top->ClearError();
          if (opened) selection_dir_cpp::AddToTree(tops, selection_dir_cpp::CreateNode(opened.get(), nullptr, filter, nullptr), filter);
        }
      }
      for (const Common::WString& p : innerRemote)
        (includeLocalMounts && includeRemoteMounts ? *includedMounts : *excludedMounts).push_back(p);
    }
  }
  for (const std::list<Common::WString>& found : otherKinds)
    for (const Common::WString& mount : found)
      if (std::all_of(otherKinds.begin(), otherKinds.end(), [&mount](const std::list<Common::WString>& other) {
            return std::find(other.begin(), other.end(), mount) != other.end();
          }))
        excludedMounts->push_back(mount);
  if (evaluateMounts)
    excludedMounts->remove_if([&holding](const Common::WString& mount) { return holding.count(mount) != 0; });
  if (unreachable.Failed()) {
    if (error) *error = unreachable;
    return nullptr;
  }
  // Choices that the filter took out, every one, leave nothing: the root
  // over no chosen node would list the whole namespace.
  if (!entries.empty() && tops.empty()) return nullptr;

  std::unique_ptr<ri_dir> rootDir(selection_dir_cpp::GetRootDir());
  if (!rootDir) {
    if (error) *error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return nullptr;
  }
  ObjRef<SelectedRootDir> root(new SelectedRootDir(rootDir.get(), filter));
  rootDir.reset();
  for (const ObjRef<SelectedDir>& top : tops) {
    if (root->EqualTo(*top))
      root->AttachNode(ObjRef<SelNode>(top));
    else
      root->Append(ObjRef<SelNode>(top));
  }

  std::set<Common::WString> reported;
  if (snapshots) {
    Common::Error failure = root->MakeSnapshot(*snapshots, required, nullptr, &reported);
    if (failure.Failed()) {
      if (error) *error = failure;
      return nullptr;
    }
  } else if (required) {
    if (error) *error = Common::Error(COMMON_LOCATION, kSnapshotNotCreated, TEXT_ARCHIVE_SNAPSHOT_NOT_CREATED);
    return nullptr;
  }
  if (snapshotPaths)
    for (const Common::WString& p : reported)
      for (const Common::WString& c : chosen)
        if (c.size() < p.size() && p.compare(0, c.size(), c) == 0) {
          snapshotPaths->insert(p);
          break;
        }
  return new selection_dir_cpp::selection_dir(ObjRef<SelectedDir>(root), std::move(bases));
}

}  // namespace Archive
