#pragma once

// The chosen files and directories of a backup as one directory tree. A
// node stands for one real entry and answers by asking the real directory;
// a directory node either holds the nodes chosen below it (its explicit
// children) or, without any, stands for its whole directory, whose
// filtered listing is read lazily whenever it is asked for. The tree is
// read through the ordinary directory interface: selection_dir over a
// directory node, s_iterator and self_s_iterator over nodes, s_identifier
// naming a node. Nodes and filters are counted objects shared through
// ObjRef handles.

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "archive/callback.h"
#include "common/error.h"
#include "file/enum_mount_points.h"
#include "file/file.h"
#include "file/per_file_backup.h"

namespace Archive {

class ObjImpl {
 public:
  ObjImpl() = default;
  ObjImpl(const ObjImpl&) = delete;
  ObjImpl& operator=(const ObjImpl&) = delete;
  virtual ~ObjImpl();
  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<long long> m_refs{0};
};

template <class T>
class ObjRef {
 public:
  ObjRef() = default;
  ObjRef(T* object) : m_object(object) {  // NOLINT: a handle takes a pointer
    if (m_object) m_object->AddRef();
  }
  ObjRef(const ObjRef& other) : ObjRef(other.m_object) {}
  template <class U>
  ObjRef(const ObjRef<U>& other) : ObjRef(other.get()) {}  // NOLINT
  ObjRef& operator=(ObjRef other) {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~ObjRef() {
    if (m_object) m_object->Release();
  }
  T* get() const { return m_object; }
  T* operator->() const { return m_object; }
  T& operator*() const { return *m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

class SelNode;
class SelectedDir;

// "RBAS", answered by every directory of a selection: the folders below
// which a restore elsewhere puts what was chosen, by full path without a
// trailing separator: a folder chosen with everything in it ("DIR/") is
// its own, an entry chosen by name has the folder that holds it.
constexpr unsigned long long kIoctlRestoreBases = IoctlCode("RBAS");
struct ioctl_restore_bases : ioctl_argument {
  std::set<Common::WString> paths;
};

// "LTYP": this directory, and those opened from it, list for the entries'
// types alone (a count): a local file's status is not read for its type,
// which its listing gives, only when something more is asked for.
constexpr unsigned long long kIoctlListTypesOnly = IoctlCode("LTYP");

class SelNodeFilter : public ObjImpl {
 public:
  explicit SelNodeFilter(const FileFilterer& filterer) : m_filterer(&filterer) {}
  ObjRef<SelNodeFilter> Clone() const { return new SelNodeFilter(*m_filterer); }
  bool IsExcluded(SelNode& node) const;
  void Merge(const SelNodeFilter&) {}
  const FileFilterer& Filterer() const { return *m_filterer; }

 private:
  const FileFilterer* m_filterer;
};

class SelNodeIterator {
 public:
  virtual ~SelNodeIterator();
  virtual void Next() = 0;
  virtual bool IsValid() = 0;
  virtual ObjRef<SelNode> Node() = 0;
  virtual Common::Error GetError() = 0;
};

class SelNode : public ObjImpl {
 public:
  virtual ObjRef<SelNode> Clone() const = 0;
  // The real entry behind the node (owned by the node); null when none.
  virtual i_dir::iterator* Origin() = 0;
  virtual bool IsChildOf(i_dir* dir) = 0;
  virtual bool EqualTo(SelNode& node) = 0;
  virtual const file_identifier* OriginalId() = 0;
  virtual ri_file* OpenI(bool shared) = 0;
  virtual ObjRef<SelectedDir> CreateParent(const ObjRef<SelNodeFilter>& filter, SelectedDir* hint) = 0;
  virtual ObjRef<SelectedDir> AsDirectory() = 0;
  virtual Common::Error BackupSelf(const backup_file_params& params) = 0;
  // The first real error of the node's iterator, then of its directory,
  // handed over.
  virtual Common::Error GetError() = 0;
  virtual std::string GetArchiverId() { return std::string(); }
  virtual Common::Error MakeSnapshot(const DirSnapshotCreator& creator, bool required, ri_dir* parent,
                                     std::set<Common::WString>* paths) = 0;
  virtual bool ResolveWithin(const FileFilterer& filterer, const std::list<Common::WString>* masks, bool flag) = 0;
  virtual Common::Error SendIOCTL(ioctl_argument& request) = 0;
  virtual Common::WString PathName() const = 0;
  virtual ri_dir* Directory() const = 0;

  // Attributes, from the recorded names (directory nodes) or the origin.
  virtual const unsigned short* FileName();
  virtual const unsigned short* ShortName();
  virtual const unsigned short* DisplayName();
  virtual file_type FileType();
  const void* OwnerSID();
  const unsigned short* SymbolicLinkTarget();
  long long Size();
  long long SizeOnDisk();
  long long ModificationTime();
  long long StatusChangeTime();
  long long CreationTime();
  long long AccessTime();
  unsigned int DOSAttributes();
  unsigned int UnixPermissions();
  bool IsHidden();
  unsigned int OwnerID();
  unsigned int GroupID();
  unsigned int HardLinkCount();
  unsigned int DeviceMajor();
  unsigned int DeviceMinor();
  unsigned long long InodeId();
  void IOCTL(ioctl_argument& request);
};

class SelectedDir : public SelNode {
 public:
  // Ownership of `dir` passes when `owns`; otherwise the node opens its
  // own "." of it.
  // `self`, when given, stands on the directory as its parent's listing
  // found it; otherwise the directory is asked for itself.
  SelectedDir(ri_dir* dir, bool owns, const ObjRef<SelNodeFilter>& filter, const Common::WString& prefix,
              std::unique_ptr<i_dir::iterator> self = nullptr);
  ~SelectedDir() override;

  ObjRef<SelNode> Clone() const override;
  i_dir::iterator* Origin() override;
  bool IsChildOf(i_dir* dir) override;
  bool EqualTo(SelNode& node) override;
  const file_identifier* OriginalId() override;
  ri_file* OpenI(bool) override { return nullptr; }
  ObjRef<SelectedDir> CreateParent(const ObjRef<SelNodeFilter>& filter, SelectedDir* hint) override;
  ObjRef<SelectedDir> AsDirectory() override { return this; }
  Common::Error BackupSelf(const backup_file_params& params) override;
  Common::Error GetError() override;
  Common::Error MakeSnapshot(const DirSnapshotCreator& creator, bool required, ri_dir* parent,
                             std::set<Common::WString>* paths) override;
  bool ResolveWithin(const FileFilterer& filterer, const std::list<Common::WString>* masks, bool flag) override;
  Common::Error SendIOCTL(ioctl_argument& request) override;
  Common::WString PathName() const override { return *m_path; }
  ri_dir* Directory() const override { return m_dir.get(); }
  const unsigned short* FileName() override { return m_fileName.c_str(); }
  const unsigned short* ShortName() override { return m_shortName.c_str(); }
  const unsigned short* DisplayName() override { return m_displayName.c_str(); }
  file_type FileType() override { return m_type; }

  unsigned short PathSeparator() const { return m_separator; }
  bool IsPathSeparator(unsigned short c) const { return c == m_separator || (m_separator == u'\\' && c == u'/'); }
  virtual int CompareWith(SelectedDir& other);
  virtual bool Contains(SelNode& node);
  virtual int CompareChildren(SelNode& a, SelNode& b);
  virtual bool AttachNode(const ObjRef<SelNode>& node);
  const Common::WString& FullPath() const { return *m_path; }
  ObjRef<SelectedDir> OpenDir(SelNode& node) { return node.AsDirectory(); }
  virtual void EnsureExplicitChildren();
  void Append(const ObjRef<SelNode>& node) { m_children.push_back(node); }
  std::unique_ptr<SelNodeIterator> CreateIterator(bool typesOnly = false);
  ObjRef<SelNode> CreateChild(const unsigned short* name);
  const std::list<ObjRef<SelNode>>& Children() const { return m_children; }
  const ObjRef<SelNodeFilter>& Filter() const { return m_filter; }
  // Takes the entry's names when the directory gave none of its own (and,
  // for a folder of a listing that gave no status, its path).
  void NameFrom(i_dir::iterator& entry);
  // Chosen with all it lists, not only as the way to a choice inside it.
  void MarkWhole() { m_whole = true; }

 protected:
  SelectedDir(const SelectedDir& other, bool);
  // The path of a folder made without a status of its own, from its name.
  void TakePathFromName();

  std::unique_ptr<ri_dir> m_dir;
  std::unique_ptr<file_identifier> m_id;
  std::unique_ptr<i_dir::iterator> m_self;
  std::list<ObjRef<SelNode>> m_children;
  ObjRef<SelNodeFilter> m_filter;
  Common::WString m_fileName, m_shortName;
  // Ends in the separator. One text shared by the node's copies, its
  // listings and the file nodes they make: a deep walk holds a node per
  // level, and a path copied at each would grow as depth times path.
  std::shared_ptr<const Common::WString> m_path = std::make_shared<const Common::WString>();
  Common::WString m_displayName;
  file_type m_type = FILE_TYPE_DRIVES_ROOT;
  unsigned short m_separator = u'/';
  bool m_whole = false;
  // Made as a listing's folder without a status of its own: its path is
  // its parent's until NameFrom names it.
  bool m_pathAwaitsName = false;
};

class SelectedRootDir : public SelectedDir {
 public:
  SelectedRootDir(ri_dir* dir, const ObjRef<SelNodeFilter>& filter);
  ObjRef<SelNode> Clone() const override;
  bool IsChildOf(i_dir*) override { return false; }
  ObjRef<SelectedDir> CreateParent(const ObjRef<SelNodeFilter>&, SelectedDir*) override { return nullptr; }
  Common::Error BackupSelf(const backup_file_params&) override { return Common::Error(); }
  int CompareWith(SelectedDir& other) override { return other.FileType() == FILE_TYPE_DRIVES_ROOT ? 0 : 2; }
  bool Contains(SelNode&) override { return true; }
  int CompareChildren(SelNode& a, SelNode& b) override;
  bool AttachNode(const ObjRef<SelNode>& node) override;
  void EnsureExplicitChildren() override {}

 private:
  SelectedRootDir(const SelectedRootDir& other);
};

class SelectedFile : public SelNode {
 public:
  // Takes over `id`; opens its own "." of `dir`.
  SelectedFile(ri_dir* dir, std::unique_ptr<file_identifier> id, const Common::WString& prefix);
  // `prefix` (its folder's path) is shared, not copied; null: the folder's own.
  SelectedFile(ri_dir* dir, std::unique_ptr<file_identifier> id, std::shared_ptr<const Common::WString> prefix);
  ~SelectedFile() override;

  ObjRef<SelNode> Clone() const override;
  i_dir::iterator* Origin() override;
  // Takes the status of the entry from the listing that stands on it, when
  // the listing can give one of its own; otherwise Origin reads it later.
  // `typeOnly`: the type the listing names, the status read only if asked.
  void OriginFrom(i_dir::iterator& listing, bool typeOnly = false);
  bool IsChildOf(i_dir* dir) override;
  bool EqualTo(SelNode& node) override;
  const file_identifier* OriginalId() override { return m_id.get(); }
  ri_file* OpenI(bool shared) override;
  ObjRef<SelectedDir> CreateParent(const ObjRef<SelNodeFilter>& filter, SelectedDir* hint) override;
  ObjRef<SelectedDir> AsDirectory() override { return nullptr; }
  Common::Error BackupSelf(const backup_file_params& params) override;
  Common::Error GetError() override;
  Common::Error MakeSnapshot(const DirSnapshotCreator& creator, bool required, ri_dir* parent,
                             std::set<Common::WString>* paths) override;
  bool ResolveWithin(const FileFilterer& filterer, const std::list<Common::WString>* masks, bool flag) override;
  Common::Error SendIOCTL(ioctl_argument& request) override;
  Common::WString PathName() const override { return *m_path; }
  ri_dir* Directory() const override { return m_dir.get(); }

 private:
  std::unique_ptr<ri_dir> m_dir;
  std::unique_ptr<file_identifier> m_id;
  std::unique_ptr<i_dir::iterator> m_origin;
  std::shared_ptr<const Common::WString> m_path;
};

// The chosen entries as one directory (the caller's), or null with the
// error in `error` when given. Entries that cannot be reached are reported
// there, each naming its path; entries the filter excludes are left out
// silently. `chosenPaths`, `includedMounts` (in and out), `excludedMounts`
// and `snapshotPaths` may be null; mount points are looked at only when
// both mount lists are given. A mount of no known kind that holds a chosen
// entry never goes to `excludedMounts`.
ri_dir* CreateSelectedDir(const std::list<i_dir::dir_and_ident>& entries, const FileFilterer& filterer,
                          const DirSnapshotCreator* snapshots, Common::Error* error, bool required,
                          bool includeLocalMounts, bool includeRemoteMounts, std::list<Common::WString>* chosenPaths,
                          std::list<Common::WString>* includedMounts, std::list<Common::WString>* excludedMounts,
                          std::set<Common::WString>* snapshotPaths);

// The directory view over one directory node (the caller's).
ri_dir* CreateSelectionDirOver(const ObjRef<SelectedDir>& node);

// Sorts the mount points against a chosen path: other kinds (no block
// device) wherever they are except where they hold the path, those strictly
// inside by kind, and those of a known kind that hold the path. Only
// appends.
void EvaluateMountPoints(const Common::WString& path, MountPointEnumerator& mounts, std::list<Common::WString>& other,
                         std::list<Common::WString>& enclosing, std::list<Common::WString>& innerLocal,
                         std::list<Common::WString>& innerRemote);

}  // namespace Archive
