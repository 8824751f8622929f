#pragma once

// The framework every file-system driver of the program is built on: one
// FileSystemDriver per mounted volume (it is also the volume's mount
// handler), and for each open directory, file, directory cursor and per-file
// backup or restore stream an object of one of the abstract classes nested
// here. All sector I/O goes through the block cache (the Buffer handles and
// the no-cache transfers below), shared with every driver of one cache id.
// Outside code reaches the objects only through the wrappers of
// driver_wrappers.h, which hold the operation mutex around every call.
//
// Driver code reports failures by throwing Common::Error with a file error
// code (file/file_error.h). Sector numbers are volume-relative: the disk
// sector is FirstSector() + the volume sector.

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/file.h"
#include "file/filesys/mount_handler.h"
#include "file/per_file_backup.h"
#include "file/identifier.h"

class FileSystemDriver : public FileSystemMountHandler {
 public:
  using ustring = std::basic_string<unsigned short>;

  class DirectoryObject;
  class FileObject;
  class IteratorObject;
  class BackupObject;
  class RestoreObject;
  class DataBuffer;
  class Buffer;
  class FileSystemCache;
  class FileReference;
  class IteratorReference;

  // Bytes of buffers that all drivers of one cache id may keep together.
  static constexpr unsigned long long kCacheBudget = 0x400000;
  // Unreferenced directory objects kept after a path lookup.
  static constexpr unsigned int kDirectoryCacheSize = 8;

  // Joins the block cache of `cacheId`. The disk stays the caller's unless
  // mount flag kMountOwnsDisk says otherwise. Throws 0x4000E for a disk
  // whose sector size is not a power of two of at least 64 bytes.
  FileSystemDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                   unsigned int cacheId);
  // Writes what is still dirty (concrete drivers flush first; a buffer that
  // cannot be written is traced with the partition id), frees the buffers,
  // leaves the cache, drops an uncommitted journal overlay and applies the
  // mount flags.
  ~FileSystemDriver() override;

  // Flushes the files open for writing (most recent first), then the dirty
  // buffers; a buffer that cannot be written throws 0x40003 with the disk's
  // error as cause, after every other buffer was tried.
  void Flush() override;
  rio_dir* GetRootDir() override = 0;
  rio_dir* OpenDir(const unsigned short* path) override = 0;
  virtual void GetDriveSize(long long& total, long long& free, long long& available) = 0;
  virtual void GetVolumeLabel(unsigned short* buffer, unsigned int size) = 0;
  // 0 when both identify the same entry, else negative or positive.
  virtual int CompareIDs(const the_identifier* a, const the_identifier* b) = 0;
  // Brings a name to the form in which the volume compares names.
  virtual void FoldCase(ustring& name) const;
  // "GSYP", "GPHL", "DMNT", "GFST"; anything else throws 0x4000E.
  virtual void IOCTL(ioctl_argument& request);
  virtual bool BackupSupported() const;
  virtual bool RestoreSupported() const;
  // Runs before the first write through the driver: an overlay of a
  // replayed journal is committed to the disk and dropped (0x40003 with the
  // commit's error as cause when that fails; the overlay stays, so the next
  // write tries again). Nothing is done while the driver reads its disk
  // directly. Overrides may refuse to write and then call this body.
  virtual void PrepareToWrite();
  // A new directory object for a directory id (0 is the root; write 0u).
  virtual DirectoryObject* OpenDir(unsigned int id) = 0;
  // NUL-terminated ASCII name of the file-system type.
  virtual const char* FSType() const = 0;
  // Writes the dirty buffers in sector order. A buffer becomes clean only
  // after its write succeeded; a failed one stays dirty and the walk goes on.
  // Answers the first disk error (empty when all were written). Runs with
  // the cache mutex and the buffer mutex held; an override may get and drop
  // buffers of its own driver, but not while it walks Buffers().
  [[nodiscard]] virtual Common::Error FlushBuffers();

  // --- directory-object cache (operation mutex held) ---
  // The object of a directory id, made by OpenDir(id) on a miss; no
  // reference is taken for the caller.
  DirectoryObject* GetDirectoryObject(unsigned int id);
  // Deletes unreferenced objects, least recently used first, until no more
  // than kDirectoryCacheSize remain; `keep` is never deleted.
  void TrimDirectoryCache(DirectoryObject* keep);
  // Deletes every directory object, referenced or not.
  void FlushDirectoryCache();

  // --- absolute paths inside the volume ("/", "/a/b"; no "." or "..") ---
  // Path-map entries kept before the map starts again from empty.
  static constexpr std::size_t kPathMapLimit = 256;
  // The object of a directory path, without a reference for the caller
  // (operation mutex held). A missing component throws what the driver's
  // FindSubdir throws; the prefixes found before it stay in the path map.
  DirectoryObject* GetDirectoryObject(const ustring& path);
  // The next four take the operation mutex themselves.
  // 0x40008 for the root, a directory in use or one that is not empty.
  void RemoveDir(const ustring& path);
  void CreateSymLink(const ustring& path, const unsigned short* target);
  void CreateHardLink(const ustring& newPath, const ustring& existingPath);
  // 0x40009 for the root and for a directory moved into its own subtree.
  void Rename(const ustring& from, const ustring& to);
  std::size_t PathMapSize() const noexcept { return m_pathMap.size(); }
  // Forgets every path (operation mutex held), after a change that may
  // alter how names are found, such as a new short name.
  void ClearPathMap() { m_pathMap.clear(); }

  // --- per-file streams (operation mutex held; released between blocks) ---
  // Writes the stream of the entry the cursor stands on, or of the directory
  // itself for a null cursor, one chunk per run of equal kinds. 0x4000E when
  // the driver has no backup, 0x4000F when cancelled; a failing writer or
  // stream throws its own stored error.
  void Backup(DirectoryObject* directory, IteratorObject* entry, const backup_file_params& params);
  // Creates the entry `name` in the directory (a directory when the first
  // chunk is attributes with 0x10) and feeds it the stream. 0x4000E without
  // restore, 0x4000F when cancelled, 0x4000D for a stream without chunks or a
  // first attribute chunk under 4 bytes. On failure an entry this restore
  // made is removed again (an entry that was there before stays).
  void Restore(DirectoryObject* directory, const ustring& name, const restore_file_params& params);
  // Bytes of the block that Restore reads each chunk into.
  static constexpr unsigned long kRestoreBlockSize = 262144;

  // --- journal replay ---
  // Reads the volume from now on through an overlay that shows its journal
  // replayed (when it needs replaying); the disk is not changed until the
  // first write. `typeMask`: bit n = type n of the imaging core (0x30: ext4
  // and ext3). Throws 0x4000D with the replay's error as cause.
  void VirtualJournalReplay(unsigned int typeMask);

  // --- block cache ---
  // The buffer whose first sector is `first`, read from the disk unless
  // `noRead` (then the caller fills all of it). Throws 0x40001 with the disk
  // error as cause when the read fails, and 0x4001F when the request would
  // overlap a cached buffer of another run (one run per first sector).
  Buffer GetBuffer(unsigned long long first, unsigned long long count, bool noRead);
  // Forgets the unreferenced buffer at `first` without writing it.
  void DiscardBuffer(unsigned long long first);
  // Drops every buffer nobody holds that lies wholly inside the sectors
  // [first, first + count), dirty or not: the data of freed clusters, which
  // must neither be written back over what takes them next nor keep a
  // buffer of their old shape where a new owner reads them in another.
  void DiscardBuffers(unsigned long long first, unsigned long long count);
  // FlushBuffers() under the cache mutex and the buffer mutex, unless this
  // driver is flushing already (then nothing is done and the answer is
  // empty).
  [[nodiscard]] Common::Error SafeFlushBuffers();
  // Reads sectors around the cache; cached sectors (dirty ones included)
  // come from the cache. `destination` is aligned to the sector size.
  void ReadNoCacheAligned(void* destination, unsigned long long first, unsigned long long count);
  // The same for any destination; a read that must go through the cache
  // caches the whole block (`blockSize` sectors, blocks starting at
  // `blockBase`) that holds the last sector.
  void ReadNoCache(void* destination, unsigned long long first, unsigned long long count,
                   unsigned long long blockSize, unsigned long long blockBase);
  // Writes around the cache; cached sectors are changed in the cache and
  // reach the disk with the next flush. Throws 0x40003 with the cause when a
  // direct run fails, 0x4000C when the volume refuses its first write.
  void WriteNoCache(const void* source, unsigned long long first, unsigned long long count);

  // --- wrappers (operation mutex held) ---
  FileReference* ConvertFile(FileObject* file, bool write, bool shareWrite);
  IteratorReference* ConvertIterator(IteratorObject* cursor);

  // --- state ---
  unsigned int SectorSize() const noexcept { return m_sectorSize; }
  unsigned long long SectorCount() const noexcept { return m_sectorCount; }
  unsigned long long FirstSector() const noexcept { return m_firstSector; }
  Fdisk::SimpleDisk* CurrentDisk() const noexcept { return m_currentDisk; }
  Fdisk::SimpleDisk* BaseDisk() const noexcept { return m_baseDisk; }
  bool Written() const noexcept { return m_written.load(std::memory_order_acquire); }
  Mutex& OperationMutex() noexcept { return m_operationMutex; }
  unsigned int DirectoryCount() const noexcept { return m_directoryCount; }
  FileSystemCache* Cache() const noexcept { return m_cache; }
  // Buffers this driver caches, and whether one starts at `first`.
  std::size_t CachedBufferCount();
  bool IsCached(unsigned long long first);

 protected:
  using BufferSet = std::map<unsigned long long, DataBuffer*>;
  // For FlushBuffers overrides, with the buffer mutex held.
  const BufferSet& Buffers() const noexcept { return m_buffers; }
  // Writes one buffer's sectors; clean on success. Buffer mutex held.
  [[nodiscard]] Common::Error WriteBuffer(DataBuffer* buffer);
  Mutex& BufferMutex() noexcept { return m_bufferMutex; }

 private:
  friend class Buffer;
  friend class DirectoryObject;
  friend class FileReference;
  friend class FileSystemCache;

  Common::Error DiskIo(Fdisk::DiskOp op, unsigned long long first, void* buffer, unsigned long long count);
  // The first change of the volume: rewrites the disk sector at `first` with
  // its own bytes, so a volume that refuses writes says so before anything
  // changes. Throws 0x4000C with the disk error as cause.
  void ProbeFirstWrite(unsigned long long first);
  void MarkDirty(DataBuffer* buffer);
  void MoveBuffer(DataBuffer* buffer, unsigned long long newFirst);
  void UnrefBuffer(DataBuffer* buffer);
  // Cache mutex and buffer mutex held.
  void FreeBuffer(DataBuffer* buffer);
  // Cache mutex held: frees unreferenced clean buffers of every driver of
  // the cache, least recently released first, until the total fits.
  void Evict();
  // The cached buffer with the greatest first sector not above `sector`
  // (buffer mutex held), or null; `next` gets the first sector of the
  // following buffer, or ~0 when none.
  DataBuffer* FindCovering(unsigned long long sector, unsigned long long& next);
  void LeaveCacheAndFreeBuffers();
  void ApplyMountFlags();

  // Field order as the framework fixes it.
  unsigned long long m_sectorCount;
  unsigned int m_sectorSize;
  BufferSet m_buffers;
  Fdisk::SimpleDisk* m_currentDisk;
  Fdisk::SimpleDisk* m_baseDisk;
  unsigned long long m_firstSector;
  std::atomic<bool> m_written{false};
  std::map<unsigned int, DirectoryObject*> m_directories;
  std::map<ustring, unsigned int> m_pathMap;
  Mutex m_operationMutex;
  Mutex m_bufferMutex;
  unsigned int m_directoryCount = 0;
  bool m_inFlush = false;
  LRUList<DirectoryObject> m_directoryList;
  LRUList<FileObject> m_writeOpenFiles;
  FileSystemCache* m_cache = nullptr;
};

// A directory of the volume, cached by the driver. Its count counts users
// (open files, wrappers that keep it beyond one call); at 0 it is only
// evictable. Names are leaf names inside this directory. Operations marked
// "unsupported" throw 0x4000E unless a driver overrides them.
class FileSystemDriver::DirectoryObject : public ReferenceCount, public LRUList<FileSystemDriver::DirectoryObject> {
 public:
  // Appends the object at the most recent end of the driver's list.
  DirectoryObject(FileSystemDriver* driver, unsigned int id);
  ~DirectoryObject() override;

  FileSystemDriver* Driver() const noexcept { return m_driver; }
  unsigned int Id() const noexcept { return m_id; }

  // New cursors owned by the caller; GetIterator() answers null for an
  // empty directory.
  virtual IteratorObject* GetIterator() = 0;
  virtual IteratorObject* GetIterator(const ustring& name) = 0;
  virtual IteratorObject* GetIterator(const the_identifier* id) = 0;
  virtual unsigned int FindSubdir(const ustring& name) = 0;
  virtual FileObject* Open(const ustring& name) = 0;
  virtual FileObject* Open(IteratorObject* entry) = 0;
  virtual FileObject* Open(const the_identifier* id) = 0;
  virtual FileObject* Create(const ustring& name) = 0;
  virtual void Remove(const ustring& name) = 0;
  virtual void RemoveDir(const ustring& name) = 0;
  virtual void CreateDir(const ustring& name) = 0;
  virtual void Rename(const ustring& name, DirectoryObject* target, const ustring& newName) = 0;
  virtual void CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) = 0;
  virtual void CreateSymLink(const ustring& name, const ustring& target) = 0;
  virtual void SetRawSecurity(const ustring& name, const void* data, unsigned int size);  // unsupported
  virtual void SetDOSAttributes(const ustring& name, unsigned int attributes) = 0;
  virtual void SetUnixPermissions(const ustring& name, unsigned int mode);                // unsupported
  virtual void SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid);     // unsupported
  virtual void SetTime(const ustring& name, long long modification, long long creation,
                       long long access);                                                 // unsupported
  virtual void CreateDeviceNode(const ustring& name, file_type kind, unsigned int mode, unsigned int major,
                                unsigned int minor);                                      // unsupported
  virtual void SetShortName(const ustring& name, const unsigned short* shortName);        // unsupported
  virtual BackupObject* Backup(IteratorObject* entry, unsigned int flags);                // unsupported
  virtual RestoreObject* Restore(unsigned int flags);                                     // unsupported

 private:
  FileSystemDriver* m_driver;
  unsigned int m_id;
};

// An open file of the volume, shared by the FileReference wrappers; deleted
// by the last of them. It keeps its parent directory referenced so that a
// directory with open files is never evicted. Offsets and sizes in bytes.
class FileSystemDriver::FileObject : public LRUList<FileSystemDriver::FileObject> {
 public:
  // `parent` may be null (a file that belongs to no cached directory).
  explicit FileObject(DirectoryObject* parent);
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  virtual ~FileObject();

  virtual long long Size() = 0;
  // The volume sector that holds the byte at `offset`.
  virtual unsigned long long GetSector(long long offset) = 0;
  virtual void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) = 0;
  // Throws 0x40004 when the volume is full; `done` then tells what fitted.
  virtual void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) = 0;
  virtual void Truncate(long long size) = 0;
  virtual void SetTime(long long modification, long long creation, long long access) = 0;
  virtual void Flush() = 0;
  // "ALCM" and "SFTM"; anything else throws 0x4000E.
  virtual void IOCTL(ioctl_argument& request);
  // The allocated runs of [offset, offset + length): a block made with new[]
  // holding a 64-bit count and that many alloc_range records (file offsets),
  // freed by the caller with delete[]. Unsupported by default.
  virtual unsigned char* GetAllocationMap(long long offset, long long length);
  virtual BackupObject* Backup(unsigned int flags);   // unsupported
  virtual RestoreObject* Restore(unsigned int flags);  // unsupported

  DirectoryObject* Parent() const noexcept { return m_parent; }
  unsigned int OpenCount() const noexcept { return m_openCount; }
  unsigned int WriterCount() const noexcept { return m_writerCount; }
  unsigned int DenyWriteCount() const noexcept { return m_denyWriteCount; }

 private:
  friend class FileSystemDriver;
  friend class FileReference;
  DirectoryObject* m_parent;
  unsigned int m_openCount = 0;
  unsigned int m_writerCount = 0;
  unsigned int m_denyWriteCount = 0;
};

// One run of an allocation map: file bytes that have room on the volume.
struct alloc_range {
  long long offset;
  long long length;
};
static_assert(sizeof(alloc_range) == 16);

// A directory cursor standing on one entry. Strings and security bytes it
// returns stay valid until it moves or is deleted.
class FileSystemDriver::IteratorObject {
 public:
  IteratorObject() = default;
  IteratorObject(const IteratorObject&) = delete;
  IteratorObject& operator=(const IteratorObject&) = delete;
  virtual ~IteratorObject();

  // False at the end.
  virtual bool Next() = 0;
  // A new identifier owned by the caller.
  virtual the_identifier* GetIdentifier() = 0;
  virtual const unsigned short* FileName() = 0;
  virtual long long Size() = 0;
  virtual long long SizeOnDisk() = 0;
  virtual file_type FileType() = 0;
  virtual long long ModificationTime() = 0;
  virtual long long StatusChangeTime();  // 0
  virtual long long CreationTime() = 0;
  virtual long long AccessTime() = 0;
  virtual bool IsHidden() = 0;
  virtual unsigned long long InodeId() = 0;
  // The volume sector of the entry's data, 0 for none.
  virtual unsigned long long StartSector() = 0;
  virtual const unsigned short* ShortName();  // null
  virtual unsigned int DOSAttributes();       // 0xFFFFFFFF: none
  virtual unsigned int UnixPermissions();     // 0xFFFFFFFF
  // The size; `data` points at bytes the cursor owns (null, 0 by default).
  virtual unsigned int GetRawSecurity(void*& data);
  virtual unsigned int HardLinkCount();  // 1
  virtual unsigned int OwnerID();        // 0xFFFFFFFF
  virtual unsigned int GroupID();        // 0xFFFFFFFF
  virtual unsigned int DeviceMajor();    // 0
  virtual unsigned int DeviceMinor();    // 0
  virtual const unsigned short* SymbolicLinkTarget();  // null
};

// The per-file stream of a file-level backup; owned by its caller.
class FileSystemDriver::BackupObject {
 public:
  BackupObject() = default;
  BackupObject(const BackupObject&) = delete;
  BackupObject& operator=(const BackupObject&) = delete;
  virtual ~BackupObject();
  // Fills at most chunkSize bytes; 0 when the current kind has no more.
  virtual unsigned long long Read(void* buffer) = 0;

  unsigned int kind = 0;  // of the bytes the next Read returns; 0 at the end
  unsigned long long chunkSize = 65536;
  unsigned long long alignment = 1;
};

// Consumes a per-file stream of a file-level restore; owned by its caller.
class FileSystemDriver::RestoreObject {
 public:
  RestoreObject() = default;
  RestoreObject(const RestoreObject&) = delete;
  RestoreObject& operator=(const RestoreObject&) = delete;
  virtual ~RestoreObject();
  virtual void Write(unsigned int kind, const void* data, unsigned long size) = 0;
  // The stream has ended: what the object still holds goes to the volume,
  // and a failure here fails the restore.
  virtual void Finish() {}
};

// One cached run of whole sectors. The header sits in the 64 bytes before
// the data area; both are one block of (count + 1) x sector size + 63 bytes,
// the data area aligned to the sector size so that it goes to the disk
// as it is. The block's size is what the buffer costs the cache's budget.
class FileSystemDriver::DataBuffer {
 public:
  static constexpr unsigned int kHeaderSize = 64;

  DataBuffer* next = this;  // cache LRU list
  DataBuffer* prev = this;
  std::atomic<unsigned long long> refs{0};
  std::atomic<bool> dirty{false};
  FileSystemDriver* owner = nullptr;
  unsigned long long first = 0;
  unsigned int count = 0;
  unsigned char* block = nullptr;

  unsigned char* Data() noexcept { return reinterpret_cast<unsigned char*>(this) + kHeaderSize; }
  static DataBuffer* FromData(unsigned char* data) noexcept {
    return reinterpret_cast<DataBuffer*>(data - kHeaderSize);
  }
  static unsigned long long BlockSize(unsigned long long count, unsigned int sectorSize) noexcept {
    return (count + 1) * sectorSize + 63;
  }
  unsigned long long Charged() const noexcept { return BlockSize(count, owner->SectorSize()); }

  void LinkBefore(DataBuffer* at) noexcept {
    prev = at->prev;
    next = at;
    at->prev->next = this;
    at->prev = this;
  }
  void Unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    next = prev = this;
  }
};
static_assert(sizeof(FileSystemDriver::DataBuffer) <= FileSystemDriver::DataBuffer::kHeaderSize);

// A holder's handle on a buffer: one reference, released when the handle
// goes. Use the data only while the handle lives; call MarkDirty before
// changing it.
class FileSystemDriver::Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& other) noexcept;
  Buffer(Buffer&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }
  Buffer& operator=(const Buffer& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() { Release(); }

  void Release() noexcept;
  bool Empty() const noexcept { return m_data == nullptr; }
  unsigned char* Data() const noexcept { return m_data; }
  unsigned long long FirstSector() const noexcept { return Header()->first; }
  unsigned int Count() const noexcept { return Header()->count; }
  bool IsDirty() const noexcept { return Header()->dirty.load(std::memory_order_acquire); }
  unsigned long long References() const noexcept { return Header()->refs.load(std::memory_order_acquire); }

  // Makes sure the volume takes writes (the first change of a volume is
  // probed, 0x4000C when refused, nothing changed) and marks the buffer
  // dirty.
  void MarkDirty();
  // Gives the buffer a new first sector and marks it dirty, so its data are
  // written there. No buffer may start at `first` (discard it first): that
  // throws 0x4001F.
  void MoveTo(unsigned long long first);

 private:
  friend class FileSystemDriver;
  explicit Buffer(DataBuffer* held) noexcept : m_data(held->Data()) {}
  DataBuffer* Header() const noexcept { return DataBuffer::FromData(m_data); }
  unsigned char* m_data = nullptr;
};

// The budget shared by all drivers of one cache id.
class FileSystemDriver::FileSystemCache : public ReferenceCount {
 public:
  explicit FileSystemCache(unsigned int id) : m_id(id) {}
  ~FileSystemCache() override;

  // The cache of `id`, made when missing, with one reference for the caller.
  static FileSystemCache* Join(unsigned int id);
  // Drops the caller's reference; the last one deletes the cache unless a
  // driver joined meanwhile.
  static void Leave(FileSystemCache* cache);
  // Caches in the cache map (for tests).
  static std::size_t MapSize();

  unsigned int Id() const noexcept { return m_id; }
  unsigned long long Total();

 private:
  friend class FileSystemDriver;
  unsigned int m_id;
  unsigned long long m_total = 0;
  DataBuffer m_lru;  // sentinel: least recently released at m_lru.next
  Mutex m_mutex;
};
