#pragma once

// Mount managers: the file systems of a set of partitions shown as one
// directory tree. A manager owns one drive handler per visible drive and
// hands out a root of drives; every path below the root lies on one drive.
// MountManager names its drives by letter (Windows paths "C:\dir\"),
// MountManagerUnix by name (POSIX-style paths "name/dir").
//
// Both are abstract: the disk-administration objects derive the concrete
// managers, fill the drives in the derived constructor and implement
// Destroy (Shutdown, then delete the manager).
//
// The directories a manager hands out are path-addressed proxies that hold
// nothing of a volume: each operation asks the drive's handler for the
// volume's own directory, runs there, moves that directory's error into
// itself and deletes it again. Paths come from outside: ".." and separators
// never climb above a drive's root or cross into another drive, and the
// volume path a handler receives never holds "." or ".." components.
//
// Lifetime: the manager counts references; every Directory and iterator
// holds one, the root of drives (owned by the manager) one more. Release
// runs Destroy once, when only the root's reference is left, or, for a
// manager whose root was never made, when the last reference goes.

#include <atomic>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/reference_count.h"
#include "file/windows/windows_dir.h"

class MountManagerBase : public ReferenceCount {
 public:
  class DriveHandler;
  template <class Self, class Base>
  class VolumeDirectory;
  ~MountManagerBase() override;

  // True for "/" and for "/" followed by non-empty components joined by "/"
  // of which none is "." or "..": the only paths a handler is given.
  static bool IsContainedVolumePath(const Common::WString& path);
  // The error the managers store for `code` (EOF, out of memory, remove,
  // rename, create, unsupported); any other code is 0x40007.
  static Common::Error Refusal(unsigned long long location, unsigned int code);
};

// One drive. Handlers of partitions mount their file system on the first
// OpenDir and keep it until they are deleted.
class MountManagerBase::DriveHandler {
 public:
  DriveHandler() = default;
  DriveHandler(const DriveHandler&) = delete;
  DriveHandler& operator=(const DriveHandler&) = delete;
  // Releases what the handler holds; a mounted volume is unmounted.
  virtual ~DriveHandler();

  // A new directory of the drive's volume, owned by the caller, or null.
  // `path` is a POSIX path inside the volume: "/" for its root, otherwise
  // "/" and the components joined by "/", no trailing "/", never "." or
  // "..". The directory may also answer "NCDR".
  virtual rio_dir* OpenDir(const Common::WString& path) = 0;
  // The file_type shown for the drive in listings.
  virtual file_type DriveType() const = 0;
  // The drive's partition in the disk model; 0 when none.
  virtual unsigned int GetPartitionID() const;
  // Writes what the volume holds; the volume's error, or success.
  [[nodiscard]] virtual Common::Error Flush();
  virtual void Eject();
};

// What the directories of both managers share: each operation asks the
// drive's handler for the volume directory, runs there, takes its error
// and deletes it again. A name that leads to no volume keeps the error the
// lookup stored, or gets the operation's own code for the generic 0x40007.
// `Self`, the manager's directory, supplies Mount() and Mount(leaf, name)
// (the volume directory of its path, of the directory holding a name),
// IsRoot(), PathHandler() (the handler of the drive its path lies on, or
// null) and Manager() (whose Handlers() lists every drive).
template <class Self, class Base>
class MountManagerBase::VolumeDirectory : public Base, private nocache_dir {
 public:
  template <class... Args>
  explicit VolumeDirectory(Args&&... args) : Base(std::forward<Args>(args)...) {}

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;

  // The directory of the entry's name.
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  using Base::OpenDir;
  rio_dir* OpenSpecialDir(file_type kind) override;

  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // "NCDR", "DMNT", "GSYP"; anything else goes to the volume directory.
  void IOCTL(ioctl_argument& request) override;

  void Remove(const unsigned short* name) override;
  // Both names lie on one drive: a move or a link never crosses volumes.
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;

  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) override;
  unsigned int GetSectorSize() override;

 protected:
  // Moves the volume directory's error here and deletes it.
  void Finish(file_object* volume, rio_dir* owner);
  // `op` in the volume directory that holds `name`, on the name's leaf.
  template <class Result, class Op>
  Result ForwardName(const unsigned short* name, unsigned int code, Op op);
  // `op` in this path's volume directory; `none` when there is none.
  template <class Result, class Op>
  Result ForwardSelf(Result none, Op op);
  // A rename or hard link between the volume paths `a` and `b` of one drive.
  void LinkOnDrive(DriveHandler* handler, const Common::WString& a, const Common::WString& b, unsigned int code,
                   bool rename);

 private:
  Self& Me() { return static_cast<Self&>(*this); }

  unsigned int m_sectorSize = 1;
};

// The forwarding templates, for the operations each manager adds.

template <class Self, class Base>
template <class Result, class Op>
Result MountManagerBase::VolumeDirectory<Self, Base>::ForwardName(const unsigned short* name, unsigned int code,
                                                                  Op op) {
  Common::WString leaf;
  rio_dir* volume = Me().Mount(leaf, name);
  if (volume == nullptr) {
    // A name that could not even be read keeps its own error.
    if (code != File::kOpenError && this->PeekError().GetCode() == File::kOpenError)
      this->SetError(Refusal(COMMON_LOCATION, code));
    if constexpr (std::is_void_v<Result>)
      return;
    else
      return Result{};
  }
  if constexpr (std::is_void_v<Result>) {
    op(volume, leaf.c_str());
    Finish(volume, volume);
  } else {
    Result result = op(volume, leaf.c_str());
    Finish(volume, volume);
    return result;
  }
}

template <class Self, class Base>
template <class Result, class Op>
Result MountManagerBase::VolumeDirectory<Self, Base>::ForwardSelf(Result none, Op op) {
  rio_dir* volume = Me().Mount();
  if (volume == nullptr) return none;
  Result result = op(volume);
  Finish(volume, volume);
  return result;
}

// Drives by letter: slot 0 is A, 25 is Z.
class MountManager : public MountManagerBase {
 public:
  class Directory;
  class LetterIterator;
  static constexpr unsigned int kLetters = 26;

  MountManager();
  ~MountManager() override = 0;

  void Release();
  // The root of drives, made on first use; owned by the manager (callers
  // that want a Directory of their own call its OpenDir(".")).
  i_dir* GetRoot();
  // Deletes the handlers (unmounting their volumes), then the root.
  void Shutdown();
  // Bit i set: letter 'A' + i carries no drive.
  unsigned int GetFreeLetters() const;

  // The concrete manager's end: Shutdown, then delete itself.
  virtual void Destroy();
  // 138: a new root of drives; anything else null.
  virtual i_dir* OpenSpecialDir(file_type type);

  // The handler of a letter slot (0..25), or null.
  DriveHandler* Handler(unsigned int slot) const noexcept { return slot < kLetters ? m_handlers[slot] : nullptr; }
  // Every letter slot, taken or not.
  std::vector<DriveHandler*> Handlers() const { return std::vector<DriveHandler*>(m_handlers, m_handlers + kLetters); }

 protected:
  // For the derived constructor: the manager owns `handler` from here on.
  // A taken slot keeps its handler and `handler` is deleted.
  bool SetHandler(unsigned short letter, DriveHandler* handler);

 private:
  void ReleaseLastReferences(unsigned long long left);

  DriveHandler* m_handlers[kLetters] = {};
  std::atomic<i_dir*> m_root{nullptr};
  ::Mutex m_mutex;
  std::atomic<bool> m_destroyRun{false};
};

class MountManager::Directory : public MountManagerBase::VolumeDirectory<MountManager::Directory, windows_dir> {
 public:
  // `path`: empty for the root of drives, else "X:\" and components each
  // ending in "\". Takes a reference on `manager`.
  Directory(MountManager* manager, Common::WString path);
  ~Directory() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  using VolumeDirectory::OpenDir;

  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;

  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  // A drive root's label; elsewhere 0x4000E.
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;

  // The handler of the drive `path` names, with `path` turned into the
  // volume path ("/", "/a/b"); null (path unchanged) when it names none.
  DriveHandler* GetDriveHandler(Common::WString& path) const;

  // The volume directory of this Directory's path, or null (0x40007).
  rio_dir* Mount();
  // The volume directory that holds `name`, with `leaf` its last component;
  // null (0x40007) when the name does not lie below a drive root.
  rio_dir* Mount(Common::WString& leaf, const unsigned short* name);

  const Common::WString& Path() const noexcept { return m_path; }
  MountManager* Manager() const noexcept { return m_manager; }
  bool IsRoot() const noexcept { return m_path.empty(); }
  DriveHandler* PathHandler() const;

 private:
  friend class VolumeDirectory;
  // Renames `first` to `second`, or links them; `code` when they do not
  // both lie on one drive.
  void LinkOperation(const unsigned short* first, const unsigned short* second, unsigned int code, bool rename);

  Common::WString m_path;
  MountManager* m_manager;
};

// Lists the letters that carry a drive, A to Z.
class MountManager::LetterIterator : public i_dir::iterator {
 public:
  // Stands on the first letter with a drive (or holds 0x40002).
  explicit LetterIterator(MountManager* manager);
  // Stands on `letter`.
  LetterIterator(MountManager* manager, unsigned short letter);
  ~LetterIterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  file_type FileType() override;
  bool HasSubdirectories() override;

 private:
  MountManager* m_manager;
  unsigned short m_name[3];
};

// Drives by name, in unsigned byte order.
class MountManagerUnix : public MountManagerBase {
 public:
  class Directory;
  class RootIterator;
  class DriveIterator;
  using DriveMap = std::map<std::string, DriveHandler*>;

  MountManagerUnix();
  ~MountManagerUnix() override = 0;

  void Release();
  i_dir* GetRoot();
  // Deletes every handler (entries stay until the manager goes), then the root.
  void Shutdown();

  virtual void Destroy();
  virtual i_dir* OpenSpecialDir(file_type type);

  const DriveMap& Drives() const noexcept { return m_drives; }
  // Every drive's handler, in name order.
  std::vector<DriveHandler*> Handlers() const;
  // The handler of a drive name, or null.
  DriveHandler* Find(const std::string& name) const;
  // Letters the creator left free, in the form of GetFreeLetters; the
  // manager never reads it.
  unsigned int freeLetters = 0;

  // A drive name: not empty, no "/" and no NUL, neither "." nor "..".
  static bool IsValidDriveName(const std::string& name);

 protected:
  // For the derived constructor: owns `handler` from here on; false (and
  // `handler` deleted) for a taken or invalid name.
  bool AddDrive(const std::string& name, DriveHandler* handler);

 private:
  DriveMap m_drives;
  std::atomic<i_dir*> m_root{nullptr};
  ::Mutex m_mutex;
  std::atomic<bool> m_destroyRun{false};
};

class MountManagerUnix::Directory : public MountManagerBase::VolumeDirectory<MountManagerUnix::Directory, rio_dir> {
 public:
  // `path`: empty for the root, else a drive name, optionally followed by
  // "/" and components. Takes a reference on `manager`.
  Directory(MountManagerUnix* manager, std::string path);
  ~Directory() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  using VolumeDirectory::OpenDir;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;

  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;

  // The path followed by "/" (the root: empty), owned by the directory.
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;

  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;

  // The handler of the drive the path's first component names, with `path`
  // turned into the volume path; null (path unchanged) when none.
  DriveHandler* GetDriveHandler(std::string& path) const;
  rio_dir* Mount();
  rio_dir* Mount(Common::WString& leaf, const unsigned short* name);
  // True for a drive directory (the path is a drive name).
  bool IsPathValidRoot() const;

  // Joins `name` to this directory's path. False, with the error stored
  // (0x40006 for a name that cannot be converted, 0x40007 for one that
  // climbs above a drive's root), when it cannot.
  bool JoinPath(std::string& out, const unsigned short* name);

  const std::string& Path() const noexcept { return m_path; }
  MountManagerUnix* Manager() const noexcept { return m_manager; }
  bool IsRoot() const noexcept { return m_path.empty(); }
  DriveHandler* PathHandler() const;

 private:
  friend class VolumeDirectory;
  // Renames `first` to `second`, or links them; `code` when they do not
  // both lie on one drive.
  void LinkOperation(const unsigned short* first, const unsigned short* second, unsigned int code, bool rename);

  std::string m_path;
  MountManagerUnix* m_manager;
  Common::WString m_fullPath;
};

// The root of drives itself: no name, file_type 138.
class MountManagerUnix::RootIterator : public i_dir::iterator {
 public:
  ~RootIterator() override;
  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  file_type FileType() override;
};

// Lists the drive names in map order.
class MountManagerUnix::DriveIterator : public i_dir::iterator {
 public:
  explicit DriveIterator(MountManagerUnix* manager);
  // Stands on `name`, a key of the map.
  DriveIterator(MountManagerUnix* manager, std::string name);
  ~DriveIterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  file_type FileType() override;
  bool HasSubdirectories() override;

 private:
  const unsigned short* GetFileName();

  MountManagerUnix* m_manager;
  std::string m_current;
  Common::WString m_displayName;
};
