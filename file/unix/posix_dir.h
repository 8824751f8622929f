#pragma once

// posix_dir: the local read-write directory over one absolute narrow path. It
// caches nothing of the file system: every operation composes a full path
// from the directory's path and the name it is given and calls the system on
// that path, falling back to descriptor-relative calls only when the plain
// call fails with ENAMETOOLONG. The one exception is a directory made by
// OpenDir(".") of another: it shares that one's descriptor of the folder
// (opened when the first such copy is made, while few enough are open), and
// looks up and opens entries relative to it, so that a folder's entries
// read on other threads cost no path walk each and all meet the same
// folder. A posix_dir on a missing path is a valid object; the first
// operation on it fails.
//
// Every operation reports through the error slot: failing ones store a
// module-4 error (errno-selected where a system call failed, the errno
// attached) and return null or nothing; succeeding ones clear it.

#include <sys/stat.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "file/file.h"

class posix_file;
class PosixSharedFolder;
struct ioctl_set_entry_times;
struct ioctl_get_system_partition;
struct ioctl_set_entry_flags;

class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  // `path`: absolute, without a trailing "/" except for the root.
  explicit posix_dir(std::string path);
  ~posix_dir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  // An entry whose status was read as anything but a link is opened without
  // following a link found at its name now: another program may have put
  // one there since.
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  // The target is not examined: it need not exist or be a directory.
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  // 143 "/var/lib", 144 and 145 $HOME (absolute), 149 "/tmp".
  rio_dir* OpenSpecialDir(file_type kind) override;

  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The entry `id` as `found` (an entry of this directory's own listing that
  // names it, its status of a regular file already read) saw it: no second
  // look-up. Null, with no error set, where `found` cannot serve (another
  // kind of entry, another name, no status read): the caller looks it up.
  // `found` is only read, so the thread that read its status may still hold
  // it.
  i_dir::iterator* GetIteratorAsFound(const i_dir::iterator* found, const file_identifier* id);

  // The path as UTF-16 ending in "/", owned by the directory.
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;

  // Only Create makes new files. `shared` false locks the whole file for the
  // handle's life (shared for reading, exclusive otherwise) and fails with
  // 0x40014 when another holder's lock conflicts.
  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared,
                   const file_access_internals* access) override;

  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  // The target text is stored as given, relative targets stay relative.
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                        unsigned int major, unsigned int minor) override;

  // One-shot change notification: the process-wide polling thread watches
  // the directory's modification time (entries created, removed or moved,
  // the directory vanishing or reappearing) and calls the sink once, on its
  // own thread, with a temporary directory on the same path; the watch then
  // stays disarmed until ResumeNotification or EnableNotification. Null
  // gives the registration up.
  void EnableNotification(i_dir::notification* sink) override;
  void ResumeNotification() override;
  // The polling interval in milliseconds for `count` watched directories.
  static unsigned int NotificationInterval(unsigned int count) noexcept;

  // "STME", "SEFL", "BKUP", "RSTR", "GSYP" and "DSYN" (file/dir_ioctl.h); any other request
  // answers 0x4000E.
  void IOCTL(ioctl_argument& request) override;

  // The common body of every opener; the caller owns the file.
  posix_file* Open(const std::string& path, int flags, bool shared, int mode);
  // Open() of `name` in the open folder `folder`, for reading.
  posix_file* OpenReadOnlyAt(int folder, const char* name, int flags, bool shared);
  // Open() of the path that a name, an iterator entry or an identifier gives.
  template <class Key>
  posix_file* OpenByKey(Key key, int flags, bool shared) {
    std::string path;
    GetPath(path, key);
    if (IsErrorPending()) return nullptr;
    return Open(path, flags, shared, 0);
  }

  // Path composition. Each clears the error first; a failure leaves `out`
  // unchanged (callers pass it empty) and sets 0x40006 (unconvertible name)
  // or 0x40007 (no identifier, key, iterator or entry).
  void GetPath(std::string& out, const char* name);
  void GetPath(std::string& out, const unsigned short* name);
  void GetPath(std::string& out, const file_identifier* id);
  void GetPath(std::string& out, i_dir::iterator* it);

  const std::string& Path() const noexcept { return m_path; }

  // How many folder descriptors OpenDir(".") copies may hold open at once,
  // all directories together; past it a copy goes by paths.
  static constexpr int kMostSharedFolders = 128;
  // The folder descriptors held now (for tests).
  static int SharedFolderCount() noexcept;
  // For tests only: called with the directory's path and the entry's name
  // between the status OpenI(entry) relies on and its open, as another
  // program might change the entry there. Null removes it.
  using BeforeEntryOpen = void (*)(const std::string& dirPath, const char* name);
  static void SetBeforeEntryOpenForTests(BeforeEntryOpen hook) noexcept;

 protected:
  // `copy` (of the same path) shares this directory's folder descriptor.
  void ShareFolderWith(posix_dir& copy) { copy.m_folder = ShareFolder(); }
  // The descriptor of the folder this directory shares, or -1.
  int FolderDescriptor() const noexcept;
  // The path joined with a "/" at its end.
  std::string FolderPrefix() const;

 private:
  // The rest of every open: the lock, the truncation, the file object;
  // `fd` < 0 reports the open's errno.
  posix_file* FinishOpen(int fd, bool writing, bool shared, bool truncateLater);
  // The descriptor OpenDir(".") copies share; opened on the first call.
  std::shared_ptr<PosixSharedFolder> ShareFolder();

  i_dir::iterator* FinishSelfIterator(self_iterator* it);
  void SetEntryTimes(ioctl_set_entry_times& request);
  void GetSystemPartition(ioctl_get_system_partition& request);
  // "DSYN" and "FSYN": `sync` (fsync or syncfs) over a read-only descriptor
  // of the folder; its failure is the write error reported.
  void SyncThroughDescriptor(int (*sync)(int));
  void SetEntryFlags(ioctl_set_entry_flags& request);

  struct NotificationItem;
  friend struct PosixDirNotification;
  void DisableNotification();

  std::string m_path;
  std::unique_ptr<unsigned short[]> m_fullPath;
  NotificationItem* m_notification = nullptr;
  std::shared_ptr<PosixSharedFolder> m_folder;
  // ShareFolder's first call opens the folder under the lock; later calls
  // see the flag alone. (std::call_once costs a futex wake on every first
  // call, and a walk makes a copy of each folder it lists.)
  std::atomic<bool> m_folderOpened{false};
  std::mutex m_folderLock;
  // OpenDir(".") was found to name this directory's own path.
  std::atomic<bool> m_dotIsSame{false};
};

// "SEFL" on an entry already opened (read-only, not through a link): the
// restorable bits of the request's flags, append-only and immutable off
// first and on last; `refused` gets the bits the file system refused.
[[nodiscard]] Common::Error SetEntryFlagsOnDescriptor(int fd, ioctl_set_entry_flags& request);

// The process-wide root: a posix_dir on the working directory of the first
// call ("/" when it cannot be read). Never fails; never deleted by callers.
posix_dir* OSFiles();

// Common base of the local iterators: answers every attribute from the
// entry's status as lstat reads it (links are not followed). While an error
// is pending every attribute answers its default.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  stat_iterator() = default;
  ~stat_iterator() override;

  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long AccessTime() override;
  unsigned int UnixPermissions() override;
  bool IsHidden() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int HardLinkCount() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  unsigned long long InodeId() override;
  const unsigned short* SymbolicLinkTarget() override;

  // The narrow name of the current entry, or null.
  virtual const char* GetFileName() = 0;
  // Makes the status of the current entry current.
  virtual void StatFile() = 0;
  // The status read names an entry that is not a link (false where none
  // was read).
  bool StatusSaysNotLink() const noexcept;
  // The status read, where it names a regular file.
  bool RegularStatus(struct stat& out) const noexcept;

 protected:
  void Reset();
  void DoStat(const char* path);
  // The same, one name relative to an open directory: no path walk from the
  // root for every entry. `dirPath` (ending in "/") names the entry for a
  // link's later read.
  void DoStatAt(int directory, const std::string& dirPath, const char* name);
  bool StatusValid() const noexcept { return m_statusValid; }
  void TakeStatus(const struct stat& status) noexcept;
  // The status of `name` in the folder `dirPath` (ending in "/") as a call
  // made elsewhere answered it: `result` and `error` are its return value
  // and errno, `status` what it filled when it succeeded.
  void TakeStatusRead(int result, int error, const struct stat& status, const std::string& dirPath, const char* name);
  const struct stat& Status() const noexcept { return m_status; }

 private:
  std::unique_ptr<unsigned short[]> m_nameCache;
  std::unique_ptr<unsigned short[]> m_linkTargetCache;
  bool m_statusValid = false;
  struct stat m_status {};
  void StatDone(int result);

  std::string m_linkPath;
  int m_linkState = 0;  // 0 not read, -1 failed (not retried), >0 read
};

// Walks a directory stream; stands on the first entry when made.
class posix_dir::iterator : public posix_dir::stat_iterator {
 public:
  // `dir_path`: the directory's path; takes over `stream`.
  iterator(const std::string& dir_path, DIR* stream);
  ~iterator() override;
  void Next() override;
  file_type FileType() override;
  const char* GetFileName() override;
  void StatFile() override;
  // A self iterator on the current entry as `dir` would make it, its status
  // read now through the open listing; null (this iterator untouched) when
  // there is no entry, the listing is not of `dir`'s path or the status
  // cannot be read. Owned by the caller. `typeOnly`: where the listing
  // names the entry's type, the status is left unread until something
  // beyond the type is asked for (then read by the entry's path).
  self_iterator* StandAlone(const posix_dir& dir, bool typeOnly = false);
  // From here on the listing is read ahead in batches, and the status of
  // each entry of a batch is read on a pooled thread beside the caller
  // while the caller works on the entries before it: for a caller that
  // asks for the status of every entry. Asked on the first entry before
  // anything read its status; elsewhere (or where no thread can be had)
  // the listing goes on as it was. What is answered stays the same; only
  // the status of an entry that is no folder may be read earlier (a
  // folder's is read when asked for: a walk enters what it names then).
  void StatAhead();

 private:
  struct Batch;
  bool InBatch() const noexcept { return m_batch != nullptr; }
  // Reads the next batch from the stream and starts its thread.
  void FillBatch();
  // The thread of the batch, stopped and joined.
  void EndBatchThread();
  // The status of the batch's current entry, read now unless its thread
  // has read it.
  void ReadBatchStatus(int& result, int& error, struct stat& status);

  std::string m_dirPath;  // ends in "/"
  DIR* m_stream;
  // Once a batch read the listing to its end: the folder's descriptor
  // alone, in place of the stream.
  int m_directory = -1;
  struct dirent* m_current = nullptr;
  std::unique_ptr<Batch> m_batch;
};

// Stands on one path and never moves; reads its status once, when made.
class posix_dir::self_iterator : public posix_dir::stat_iterator {
 public:
  explicit self_iterator(const std::string& path);
  // `name` in the open directory `directory` whose path is `dirPath`
  // (ending in "/").
  self_iterator(int directory, const std::string& dirPath, const char* name);
  // `name` in `dirPath` (ending in "/"), of the type its listing gave: no
  // status is read for the type alone.
  self_iterator(const std::string& dirPath, const char* name, file_type listed);
  // `name` with the status of a regular file read before: no read of its own.
  self_iterator(const char* name, const struct stat& status);
  // `name` in `dirPath` (ending in "/") with the status a call made
  // elsewhere answered (TakeStatusRead): no read of its own.
  self_iterator(const std::string& dirPath, const char* name, int result, int error, const struct stat& status);
  ~self_iterator() override;
  void Next() override;
  file_type FileType() override;
  const char* GetFileName() override;
  void StatFile() override;
  const std::string& Name() const noexcept { return m_name; }

 private:
  std::string m_name;
  // Set while the status is still to be read (the listed type's kind).
  std::string m_unreadPath;
  file_type m_listed = FILE_TYPE_REGULAR;
};
