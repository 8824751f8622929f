#pragma once

// The file and directory interfaces that every subsystem reads and writes
// through. Names and paths are NUL-terminated UTF-16 (unsigned short) texts;
// sizes and positions are signed 64-bit; transfer lengths are unsigned long.
//
// Every object keeps its last error. A failing operation stores it; callers
// learn the outcome from a null or short result and take the error with
// GetError(), which also resets the slot. Defaults that an object does not
// implement answer 0x4000E: the file defaults keep an error that is already
// pending, the directory defaults replace it.
//
// Every operation that returns an object returns a new object owned by the
// caller (delete through the virtual destructor); null means failure, with the
// reason in the receiver's error slot.
//
// The interfaces are exported: the host holds the directories and files the
// library gives it through them.

#include <atomic>
#include <utility>

#include "common/error.h"
#include "common/export.h"

// Kinds of entries (below 128) and of directories (128 and above).
enum file_type : unsigned int {
  FILE_TYPE_REGULAR = 0,  // also any entry kind not listed
  FILE_TYPE_CHAR_DEVICE = 1,
  FILE_TYPE_BLOCK_DEVICE = 2,
  FILE_TYPE_FIFO = 3,
  FILE_TYPE_SOCKET = 4,
  FILE_TYPE_SYMLINK = 5,
  FILE_TYPE_DIRECTORY = 128,
  FILE_TYPE_LOCAL_DRIVE = 131,
  FILE_TYPE_PROXY_DRIVE = 132,
  FILE_TYPE_UNKNOWN_DRIVE = 137,
  FILE_TYPE_DRIVES_ROOT = 138,
  FILE_TYPE_COMMON_APPDATA = 143,
  FILE_TYPE_USER_APPDATA = 144,
  FILE_TYPE_USER_LOCAL_APPDATA = 145,
  FILE_TYPE_TEMP = 149,
  // Directory kinds that a recursive removal deletes without entering them.
  FILE_TYPE_OPAQUE_DIR = 150,
  FILE_TYPE_OPAQUE_DIR_2 = 151,
};

// Kinds some drivers and the file archive use beside those above. Constants
// rather than enumerators, so that a switch over the kinds it knows stays
// complete. The drive kinds run from the floppy (129) to the drive that
// does not tell (137), the special folders from 138 to 149; links to
// folders are 150, 151 (above), 154 and 155.
constexpr file_type FILE_TYPE_SYMLINK_2 = static_cast<file_type>(6);  // a second link kind, read like 5
constexpr file_type FILE_TYPE_FLOPPY_DRIVE = static_cast<file_type>(129);
constexpr file_type FILE_TYPE_REMOVABLE_DRIVE = static_cast<file_type>(130);
constexpr file_type FILE_TYPE_CDROM_DRIVE = static_cast<file_type>(133);
constexpr file_type FILE_TYPE_CDRW_DRIVE = static_cast<file_type>(134);  // a disc drive that writes
constexpr file_type FILE_TYPE_TAPE_DRIVE = static_cast<file_type>(135);
constexpr file_type FILE_TYPE_RAM_DRIVE = static_cast<file_type>(136);
// The network's folders: its root, a workgroup, a host and a share.
constexpr file_type FILE_TYPE_NETWORK_ROOT = static_cast<file_type>(139);
constexpr file_type FILE_TYPE_NET_WORKGROUP = static_cast<file_type>(140);
constexpr file_type FILE_TYPE_NET_HOST = static_cast<file_type>(141);
constexpr file_type FILE_TYPE_NET_SHARE = static_cast<file_type>(142);
// An entry behind a reparse point of a kind other than a mount point: its
// target is not backed up.
constexpr file_type FILE_TYPE_REPARSE_LINK = static_cast<file_type>(154);
// A mount point the backup keeps as a link instead of walking into it.
constexpr file_type FILE_TYPE_MOUNT_POINT = static_cast<file_type>(155);

// Every kind from 128 on is a folder of some sort (a drive, a special
// folder, a link to a folder).
constexpr bool FileTypeIsFolder(file_type type) { return type >= FILE_TYPE_DIRECTORY; }
// The drive kinds, from the floppy to the one that does not tell.
constexpr bool FileTypeIsDrive(file_type type) {
  return type >= FILE_TYPE_FLOPPY_DRIVE && type <= FILE_TYPE_UNKNOWN_DRIVE;
}

// Result of i_dir::CompareDir.
enum dir_compare : int {
  DIR_COMPARE_SAME = 0,
  DIR_COMPARE_INSIDE = 1,  // the other directory lies inside this one
  DIR_COMPARE_UNRELATED = 2,
};

// Access record of creations. A null pointer means the defaults: 0644 for a
// file, 0755 for a directory.
struct file_access_internals {
  unsigned int reserved;   // flags: kFileAccessCreateNew; other bits unused
  unsigned int unix_mode;  // permission mode applied at creation
};
// In `reserved`: the creation fails with kAlreadyExist when the name is
// taken, instead of truncating what is there (O_EXCL). A back end that
// cannot create exclusively answers kUnsupported.
constexpr unsigned int kFileAccessCreateNew = 0x1;

// A control request: `code` holds four ASCII letters as a little-endian 32-bit
// number (first letter in the lowest byte), upper 32 bits zero. Each request
// extends the record with its own fields (derive from it).
struct ioctl_argument {
  unsigned long long code;
};

constexpr unsigned long long IoctlCode(const char (&letters)[5]) {
  return static_cast<unsigned long long>(static_cast<unsigned char>(letters[0])) |
         static_cast<unsigned long long>(static_cast<unsigned char>(letters[1])) << 8 |
         static_cast<unsigned long long>(static_cast<unsigned char>(letters[2])) << 16 |
         static_cast<unsigned long long>(static_cast<unsigned char>(letters[3])) << 24;
}
static_assert(IoctlCode("GSEC") == 0x43455347ull);

// Positions move without bounds checks; far-out values wrap instead of
// overflowing.
constexpr long long WrappingAdd(long long a, long long b) {
  return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

// ---------------------------------------------------------------------------
// Common base: the error slot.

class KESTROM_EXPORT file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;

  virtual ~file_object();
  // Answers the requests the object knows; the base stores 0x4000E unless an
  // error is pending already.
  virtual void IOCTL(ioctl_argument& request);

  // Hands the kept error over and leaves success in the slot.
  [[nodiscard]] Common::Error GetError();

  bool IsErrorPending() const noexcept { return m_error.Failed(); }
  const Common::Error& PeekError() const noexcept { return m_error; }
  // Replaces the kept error.
  void SetError(const Common::Error& error) { m_error = error; }
  void SetError(Common::Error&& error) { m_error = std::move(error); }
  // Stores `error` only when no error is pending.
  void SetErrorIfNone(const Common::Error& error) {
    if (!IsErrorPending()) m_error = error;
  }
  // Leaves an empty slot unwritten: threads that share one object (the
  // process's tree) and whose calls succeed then never write it at once.
  void ClearError() noexcept {
    if (m_error.Failed()) m_error = Common::Error();
  }

 private:
  Common::Error m_error;
};

// ---------------------------------------------------------------------------
// Files.

class KESTROM_EXPORT i_file : public virtual file_object {
 public:
  // Reads at most `size` bytes; `done` tells how many arrived. A short count
  // without an error is the end of the file.
  virtual void Read(void* buffer, unsigned long size, unsigned long& done) = 0;
  // Reads exactly `size` bytes: anything shorter stores 0x40002, unless the
  // file already holds the error of the read itself.
  void Read(void* buffer, unsigned long size);
  ~i_file() override;
};

class KESTROM_EXPORT o_file : public virtual file_object {
 public:
  // Writes at most `size` bytes; a short count without an error means that
  // the target is full.
  virtual void Write(const void* data, unsigned long size, unsigned long& done) = 0;
  virtual void Flush();
  ~o_file() override;
};

class KESTROM_EXPORT sized_file : public virtual file_object {
 public:
  // Back to the start; returns the new position.
  virtual long long Rewind() = 0;
  virtual long long Size() = 0;
  ~sized_file() override;
};

class KESTROM_EXPORT raccess_file : public virtual sized_file {
 public:
  long long Rewind() override;  // Seek(0)
  long long Size() override;    // through SeekEnd(0), position kept
  ~raccess_file() override;
  virtual long long Seek(long long position) = 0;
  virtual long long SeekRel(long long delta) = 0;
  virtual long long SeekEnd(long long delta) = 0;
  virtual void Unlock(long long start, long long length);
};

class KESTROM_EXPORT si_file : public i_file, public virtual sized_file {
 public:
  ~si_file() override;
};

class KESTROM_EXPORT ri_file : public si_file, public virtual raccess_file {
 public:
  void Read(void* buffer, unsigned long size, unsigned long& done) override = 0;
  using i_file::Read;
  ~ri_file() override;
  virtual void LockShared(long long start, long long length, bool wait);
};

class KESTROM_EXPORT ro_file : public o_file, public virtual raccess_file {
 public:
  void Write(const void* data, unsigned long size, unsigned long& done) override = 0;
  void Flush() override;
  ~ro_file() override;
  virtual void Truncate(long long size) = 0;
  virtual void LockExclusive(long long start, long long length, bool wait);
};

class KESTROM_EXPORT rio_file : public ri_file, public ro_file {
 public:
  ~rio_file() override;
};

// ---------------------------------------------------------------------------
// Entry keys.

// A back end's key of one entry of one directory; only the directory kind
// that issued it can interpret it.
class KESTROM_EXPORT file_identifier {
 public:
  file_identifier() = default;
  file_identifier(const file_identifier&) = delete;
  file_identifier& operator=(const file_identifier&) = delete;
  virtual ~file_identifier();
  // A new copy owned by the caller.
  virtual file_identifier* Clone() const = 0;
};

// ---------------------------------------------------------------------------
// Directories.

class rio_dir;
class ro_dir;

class KESTROM_EXPORT i_dir : public virtual file_object {
 public:
  class iterator;
  class notification;
  // A directory and one of its entries.
  struct dir_and_ident {
    i_dir* dir;
    const file_identifier* id;
  };

  virtual i_file* OpenI(const unsigned short* name, bool shared) = 0;
  virtual i_file* OpenI(iterator* entry, bool shared) = 0;
  virtual i_file* OpenI(const file_identifier* id, bool shared) = 0;

  virtual i_dir* OpenDir(const unsigned short* name) = 0;
  virtual i_dir* OpenDir(iterator* entry) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;

  // Opens the directory part of a relative name and advances `name` to its
  // last component.
  virtual i_dir* OpenDirOfFile(const unsigned short*& name) = 0;

  virtual rio_dir* OpenRIODir();
  virtual i_dir* OpenSpecialDir(file_type kind);

  // Lists the directory (standing on the first entry, or holding 0x40002).
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetIterator(const unsigned short* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  // Stands on the directory itself; null when it does not exist.
  virtual iterator* GetSelfIterator() = 0;

  virtual const unsigned short* FullPath();
  virtual dir_compare CompareDir(i_dir* other) = 0;
  virtual int CompareIDs(const file_identifier* a, const file_identifier* b) = 0;

  virtual file_type DriveType();
  virtual void GetDriveSize(long long& total, long long& free, long long& available);
  virtual void GetVolumeLabel(unsigned short* buffer, unsigned int size);

  virtual bool IsPathSeparator(unsigned short c) const;
  virtual unsigned short PathSeparator() const;
  virtual bool IsNativePath() const;

  void IOCTL(ioctl_argument& request) override;
  virtual void EnableNotification(notification* sink);
  virtual void ResumeNotification();
  // The default follows no link: the identifier resolves to itself in a new
  // handle on this directory. It gives a standard pair, so it stays inside
  // the library (a host reaches it through the table of virtual functions).
  KESTROM_HIDDEN virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id,
                                                                             unsigned int flags);

  // Desktop-shell operations; no back end does more than refuse them.
  virtual void* GetShellIDLIST(const file_identifier* id, bool flag);
  KESTROM_HIDDEN virtual std::pair<void*, void*> ResolveShellIDLIST(const void* list);
  virtual void* GetShellObject();

  ~i_dir() override;
};

// An iterator stands on one directory entry and answers questions about it.
// Protocol: read the entry, call Next(), stop once an error is pending; 0x40002
// is the end, any other code a failure. "." and ".." are never listed.
class KESTROM_EXPORT i_dir::iterator : public virtual file_object {
 public:
  ~iterator() override;
  virtual void Next() = 0;
  // A new identifier of the current entry, owned by the caller.
  virtual file_identifier* GetIdentifier() = 0;
  // Owned by the iterator; valid until the next Next() or its destruction.
  virtual const unsigned short* FileName() = 0;
  virtual const unsigned short* ShortName();
  virtual const unsigned short* DisplayName();
  virtual const unsigned short* PrincipalName();
  virtual long long Size() = 0;
  virtual long long SizeOnDisk();
  virtual file_type FileType() = 0;
  // Milliseconds since 1970-01-01 UTC; 0 when missing.
  virtual long long ModificationTime();
  virtual long long StatusChangeTime();
  virtual long long CreationTime();
  virtual long long AccessTime();
  virtual unsigned int DOSAttributes();
  // The Unix mode word, file-type bits included.
  virtual unsigned int UnixPermissions();
  virtual bool IsHidden();
  virtual unsigned int OwnerID();
  virtual unsigned int GroupID();
  virtual const void* OwnerSID();
  virtual unsigned int HardLinkCount();
  virtual unsigned int DeviceMajor();
  virtual unsigned int DeviceMinor();
  virtual bool HasSubdirectories();
  virtual unsigned long long InodeId();
  virtual const unsigned short* SymbolicLinkTarget();
};

// A change-notification sink. Starts with one reference (the creator's); a
// directory that registers it takes its own. Handler runs on the watching
// back end's thread.
class KESTROM_EXPORT i_dir::notification {
 public:
  notification() = default;
  notification(const notification&) = delete;
  notification& operator=(const notification&) = delete;

  virtual void Handler(i_dir* changed) = 0;
  virtual ~notification();

  long long AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  void Release() noexcept {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<long long> m_refs{1};
};

class KESTROM_EXPORT si_dir : public i_dir {
 public:
  si_file* OpenI(const unsigned short* name, bool shared) override = 0;
  si_file* OpenI(iterator* entry, bool shared) override = 0;
  si_file* OpenI(const file_identifier* id, bool shared) override = 0;
  si_dir* OpenDir(const unsigned short* name) override = 0;
  si_dir* OpenDir(iterator* entry) override = 0;
  si_dir* OpenDir(const file_identifier* id) override = 0;
  si_dir* OpenDirOfFile(const unsigned short*& name) override = 0;
  si_dir* OpenSpecialDir(file_type kind) override;
  ~si_dir() override;
};

class KESTROM_EXPORT ri_dir : public si_dir {
 public:
  ri_file* OpenI(const unsigned short* name, bool shared) override = 0;
  ri_file* OpenI(iterator* entry, bool shared) override = 0;
  ri_file* OpenI(const file_identifier* id, bool shared) override = 0;
  ri_dir* OpenDir(const unsigned short* name) override = 0;
  ri_dir* OpenDir(iterator* entry) override = 0;
  ri_dir* OpenDir(const file_identifier* id) override = 0;
  ri_dir* OpenDirOfFile(const unsigned short*& name) override = 0;
  ri_dir* OpenSpecialDir(file_type kind) override;
  ~ri_dir() override;
};

class KESTROM_EXPORT o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenO(const unsigned short* name, bool shared) = 0;
  virtual void Remove(const unsigned short* name) = 0;
  virtual void Rename(const unsigned short* from, const unsigned short* to) = 0;
  // `name` becomes a second name of `existing`.
  virtual void CreateHardLink(const unsigned short* name, const unsigned short* existing);
  virtual void CreateSymLink(const unsigned short* name, const unsigned short* target,
                             file_type kind, const file_access_internals* access);
  virtual void CreateDir(const unsigned short* name, const file_access_internals* access) = 0;
  virtual void RemoveDir(const unsigned short* name) = 0;
  virtual void SetAccessRights(const unsigned short* name, const file_access_internals* access);
  virtual void SetDOSAttributes(const unsigned short* name, unsigned int attributes);
  virtual void SetUnixPermissions(const unsigned short* name, unsigned int mode);
  virtual void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid);
  virtual void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                                unsigned int major, unsigned int minor);
  void IOCTL(ioctl_argument& request) override;
  virtual ro_file* CreateO(const unsigned short* name, bool shared,
                           const file_access_internals* access) = 0;
  virtual ro_dir* OpenDirO(const unsigned short* name) = 0;
  virtual ro_dir* OpenDirOfFileO(const unsigned short*& name) = 0;
  ~o_dir() override;
};

class KESTROM_EXPORT ro_dir : public o_dir {
 public:
  ~ro_dir() override;
};

class KESTROM_EXPORT rio_dir : public ri_dir, public ro_dir {
 public:
  rio_dir* OpenDir(const unsigned short* name) override = 0;
  rio_dir* OpenDir(iterator* entry) override = 0;
  rio_dir* OpenDir(const file_identifier* id) override = 0;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override = 0;
  rio_dir* OpenRIODir() override;  // OpenDir(".")
  rio_dir* OpenSpecialDir(file_type kind) override;
  void IOCTL(ioctl_argument& request) override;
  ~rio_dir() override;

  ro_file* OpenO(const unsigned short* name, bool shared) override = 0;
  virtual ro_file* OpenO(iterator* entry, bool shared) = 0;
  virtual ro_file* OpenO(const file_identifier* id, bool shared) = 0;
  virtual rio_file* OpenIO(const unsigned short* name, bool shared) = 0;
  virtual rio_file* OpenIO(iterator* entry, bool shared) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool shared) = 0;
  // Creates (or truncates) a file for reading and writing.
  virtual rio_file* Create(const unsigned short* name, bool shared,
                           const file_access_internals* access) = 0;
  ro_file* CreateO(const unsigned short* name, bool shared,
                   const file_access_internals* access) override;
  ro_dir* OpenDirO(const unsigned short* name) override;
  ro_dir* OpenDirOfFileO(const unsigned short*& name) override;
};

// Opens files with the page cache bypassed; implemented beside a directory
// interface.
class KESTROM_EXPORT nocache_dir : public virtual file_object {
 public:
  enum OpenMode : int {
    OPEN_MODE_CREATE = 0,          // an existing file is truncated
    OPEN_MODE_EXISTING = 1,
    OPEN_MODE_OPEN_OR_CREATE = 2,
    OPEN_MODE_CREATE_NEW = 3,      // fails with kAlreadyExist when the name is taken
  };
  virtual rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) = 0;
  virtual unsigned int GetSectorSize() = 0;
  ~nocache_dir() override;
};
