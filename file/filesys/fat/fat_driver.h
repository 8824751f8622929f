#pragma once

// FATDriver: the program's own read/write driver for FAT12, FAT16 and FAT32
// volumes, built on the driver framework (file/filesys/driver.h).
//
// Three layers, each in its own source:
// - the volume (fat_driver.cpp): the mount checks over the boot sector, the
//   free-cluster count with its FSInfo sector, label and size, "MKFF", and
//   what destruction writes back;
// - the allocation table (fat_table.cpp): one handler per entry width that
//   walks chains and searches free clusters in runs, cluster allocation and
//   freeing, and the flush that writes changed FAT sectors to every copy;
// - directories (fat_directory.cpp): FATDirectory holds a whole directory
//   table in cached buffers and answers lookups by short and by long name,
//   FATIterator lists it, and the time and name codecs live beside them.
//
// Every on-disk layout comes from common/fs_formats/fat_format.h. Damage is
// reported as 0x4000D; every chain walk stops after N clusters and every
// directory after kMaxDirectoryEntries entries, so a cyclic FAT cannot hang
// the driver.

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/driver_windows.h"
#include "file/identifier.h"
#include "common/fs_formats/fat_format.h"

// "MKFF": moves one or two files of the root directory to its first entries
// (what old DOS loaders need of IO.SYS and MSDOS.SYS). Sent to the driver.
constexpr unsigned long long kIoctlMakeFilesFirst = IoctlCode("MKFF");
struct ioctl_make_files_first : ioctl_argument {
  const unsigned short* first = nullptr;   // required
  const unsigned short* second = nullptr;  // may be null
};
static_assert(kIoctlMakeFilesFirst == 0x46464B4Dull);

class FATDriver : public FileSystemDriverWindows {
 public:
  // A run of clusters first ... end - 1; `next` is the cluster that follows
  // the run in a chain, or where the next free search starts.
  struct NClusters {
    unsigned int first = 2;
    unsigned int end = 2;
    unsigned int next = 2;
  };

  class FATHandler;
  class FAT12Handler;
  template <class T, unsigned int kMask>
  class FATXXHandler;
  class FATDirectory;
  class FATIterator;
  class FATFile;

  // The two errors callers catch by type: a name that is not there (0x40011)
  // and a volume without a free cluster (0x40004).
  class FileNotFound : public Common::Error {
   public:
    explicit FileNotFound(unsigned long long location);
  };
  class FileDiskFull : public Common::Error {
   public:
    explicit FileDiskFull(unsigned long long location);
  };

  // The most entries a directory may have; beyond it a directory is damaged.
  static constexpr unsigned int kMaxDirectoryEntries = 65536;

  // Checks the boot sector (`bootSector`: a copy of the volume's first 512
  // bytes, or null to read sector 0) and measures the volume. Throws 0x4000D
  // when it is no acceptable FAT volume. `filter` (bit c - 2 for cluster c,
  // `filterBits` bits; 0 for none) hides entries whose first cluster's bit is
  // clear; it is borrowed and must outlive the driver.
  FATDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
            unsigned int cacheId, const void* bootSector, const void* filter, unsigned long long filterBits);
  // Writes the free count to FSInfo when the volume was written and it
  // changed, then flushes. Nothing here throws; what fails is traced.
  ~FATDriver() override;
  // The framework's flush, with the free count in FSInfo brought up to
  // date as unmounting brings it, so that a flushed volume is one fsck.fat
  // accepts while it stays mounted.
  void Flush() override;

  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  int CompareIDs(const the_identifier* a, const the_identifier* b) override;
  void FoldCase(ustring& name) const override;
  // "MKFF"; the rest goes to the framework.
  void IOCTL(ioctl_argument& request) override;
  using FileSystemDriverWindows::OpenDir;
  // 0 is the root; any other id is a directory's first cluster.
  DirectoryObject* OpenDir(unsigned int cluster) override;
  // "FAT32", or "FAT16" for FAT12 and FAT16 alike.
  const char* FSType() const override;
  // Changed FAT sectors go to every FAT copy when the copies are mirrored.
  [[nodiscard]] Common::Error FlushBuffers() override;

  // Free clusters, from FSInfo when it can be trusted, else counted. With
  // `strict`, a damaged FSInfo sector throws 0x4000D.
  unsigned int GetAvailableClusters(bool strict);
  // One free cluster, already marked end of chain (FileDiskFull when none).
  unsigned int AllocateCluster();
  // Frees the chain from `cluster` on; its cached data are dropped unwritten.
  void FreeClusterChain(unsigned int cluster);
  // Moves the named files to entries 0 (and 1) of the root directory.
  // `second` may be null or name the first file again.
  void MakeFilesFirst(const ustring& first, const ustring* second);

  // Calls visit(run) for every run of the chain from `cluster`, in order;
  // throws 0x4000D once the chain passes N clusters (a cycle). Answers the
  // number of clusters.
  template <class Visit>
  unsigned long long WalkChain(unsigned int cluster, Visit&& visit);

  // --- the volume's measures ---
  unsigned int ClusterCount() const noexcept { return m_clusters; }
  unsigned int RootCluster() const noexcept { return m_rootCluster; }
  unsigned int SectorsPerCluster() const noexcept { return m_sectorsPerCluster; }
  unsigned int ReservedSectors() const noexcept { return m_reservedSectors; }
  unsigned int FSInfoSector() const noexcept { return m_fsInfoSector; }
  unsigned int FATSize() const noexcept { return m_fatSize; }
  unsigned int FATCount() const noexcept { return m_fatCount; }
  unsigned int ActiveFATStart() const noexcept { return m_activeFATStart; }
  unsigned int RootDirSectors() const noexcept { return m_rootDirSectors; }
  unsigned int FirstDataSector() const noexcept { return m_firstDataSector; }
  bool MirrorFATs() const noexcept { return m_mirrorFATs; }
  // 12, 16 or 32.
  unsigned int FATBits() const noexcept { return m_fatBits; }
  unsigned int ClusterBytes() const noexcept { return m_sectorsPerCluster * SectorSize(); }
  bool IsCluster(unsigned int cluster) const noexcept { return cluster - 2u < m_clusters; }
  unsigned long long ClusterSector(unsigned int cluster) const noexcept {
    return m_firstDataSector + static_cast<unsigned long long>(cluster - 2) * m_sectorsPerCluster;
  }
  // The byte of the volume where cluster `cluster` lies, for the words of
  // damage found in it; Common::kNoDamageOffset for no cluster of the volume.
  unsigned long long ClusterByte(unsigned int cluster) const noexcept {
    return IsCluster(cluster) ? ClusterSector(cluster) * SectorSize() : Common::kNoDamageOffset;
  }
  // The byte of the volume where cluster `cluster`'s entry in the active
  // table lies: a chain that breaks is damaged there, not at its start.
  unsigned long long LinkByte(unsigned int cluster) const noexcept {
    if (!IsCluster(cluster)) return Common::kNoDamageOffset;
    const unsigned long long within = m_fatBits == 12 ? cluster + cluster / 2ull : 1ull * cluster * (m_fatBits / 8);
    return 1ull * m_activeFATStart * SectorSize() + within;
  }
  const unsigned char* Filter() const noexcept { return m_filter; }
  unsigned long long FilterBits() const noexcept { return m_filterBits; }
  FATHandler& Handler() noexcept { return *m_handler; }
  // The source of the hexadecimal short-name tails: 16-bit numbers. The
  // default draws from a generator seeded once per process; tests install
  // their own (null: the default again).
  using TailGenerator = unsigned int (*)(void* context);
  void SetTailGenerator(TailGenerator generator, void* context) noexcept {
    m_tailGenerator = generator;
    m_tailContext = context;
  }
  unsigned int NextTail();
  // The allocation run (next fit), for tests and the file layer.
  NClusters& AllocationRun() noexcept { return m_allocation; }

 private:
  void Measure(const unsigned char (&boot)[resizer::kBootSectorBytes]);
  // True when it changed the FSInfo sector's buffer.
  bool WriteFreeCountToFSInfo();

  // Field order as the volume's description lists them.
  unsigned int m_clusters = 0;
  unsigned int m_rootCluster = 0;
  const unsigned char* m_filter = nullptr;
  unsigned long long m_filterBits = 0;
  unsigned int m_sectorsPerCluster = 0;
  unsigned int m_reservedSectors = 0;
  unsigned int m_fsInfoSector = 0;
  unsigned int m_fatSize = 0;
  unsigned int m_fatCount = 0;
  unsigned int m_activeFATStart = 0;
  unsigned int m_rootDirSectors = 0;
  unsigned int m_firstDataSector = 0;
  unsigned int m_fsInfoFreeRead = 0;
  unsigned int m_freeClusters = 0;
  bool m_freeKnown = false;
  bool m_mirrorFATs = false;
  unsigned int m_fatBits = 0;
  std::unique_ptr<FATHandler> m_handler;
  NClusters m_allocation;
  TailGenerator m_tailGenerator = nullptr;
  void* m_tailContext = nullptr;
};

// The allocation table, one handler per entry width. Entry values outside
// 2 ... N + 1 end a chain; 0 is free. Handlers hold only cached buffers.
class FATDriver::FATHandler {
 public:
  FATHandler() = default;
  FATHandler(const FATHandler&) = delete;
  FATHandler& operator=(const FATHandler&) = delete;
  virtual ~FATHandler();
  // Continues a chain at run.next with the longest run of consecutive
  // clusters; false (first and end untouched) when run.next is no cluster.
  virtual bool GetNextClusters(NClusters& run) = 0;
  // A run of free clusters from run.next on, wrapping once; false when the
  // FAT has none.
  virtual bool GetFreeClusters(NClusters& run) = 0;
  // Stores `value` (0xFFFFFFFF: the width's end-of-chain mark).
  virtual void SetNextCluster(unsigned int cluster, unsigned int value) = 0;
  // Entries 2 ... N + 1 that are 0.
  virtual unsigned int GetAvailableClusters() = 0;
  // The value of one entry, masked to its width.
  virtual unsigned int GetEntry(unsigned int cluster) = 0;
};

class FATDriver::FAT12Handler : public FATDriver::FATHandler {
 public:
  explicit FAT12Handler(FATDriver* driver) : m_driver(driver) {}
  ~FAT12Handler() override;
  bool GetNextClusters(NClusters& run) override;
  bool GetFreeClusters(NClusters& run) override;
  void SetNextCluster(unsigned int cluster, unsigned int value) override;
  unsigned int GetAvailableClusters() override;
  unsigned int GetEntry(unsigned int cluster) override;

 private:
  // The whole active FAT, read on first use and kept.
  void Load();
  FATDriver* m_driver;
  bool m_loaded = false;
  Buffer m_fat;
};

// FAT16 (T = unsigned short) and FAT32 (T = unsigned int, 28 bits used):
// the FAT is read through a window of at most 8 sectors, and sectors found
// to hold one unbroken run (entry k holds k + 1 throughout) are remembered,
// so later walks cross them without reading and free searches skip them.
template <class T, unsigned int kMask>
class FATDriver::FATXXHandler : public FATDriver::FATHandler {
 public:
  explicit FATXXHandler(FATDriver* driver);
  ~FATXXHandler() override;
  bool GetNextClusters(NClusters& run) override;
  bool GetFreeClusters(NClusters& run) override;
  void SetNextCluster(unsigned int cluster, unsigned int value) override;
  unsigned int GetAvailableClusters() override;
  unsigned int GetEntry(unsigned int cluster) override;

  // FAT sectors (counted from the FAT's start) known to be one run.
  const std::set<unsigned int>& SequentialSectors() const noexcept { return m_sequential; }

 private:
  static constexpr unsigned int kWindowSectors = 8;
  static constexpr unsigned int kBits = sizeof(T) * 8;
  // The data of FAT sector `s` (counted from the FAT's start), moving the
  // window when it does not hold it.
  unsigned char* Sector(unsigned int s);
  unsigned int EntryAt(const unsigned char* sector, unsigned int i) const {
    return resizer::GetFATEntry(sector, i, kBits) & kMask;
  }

  FATDriver* m_driver;
  unsigned int m_entriesPerSector;
  unsigned int m_windowStart = 0xFFFFFFFFu;
  Buffer m_window;
  std::set<unsigned int> m_sequential;
};

// A directory table, held whole in cached buffers while the object lives.
// Entry indexes count 32-byte slots from the table's start.
class FATDriver::FATDirectory : public FileSystemDriver::DirectoryObject {
 public:
  // `cluster` 0 is the root: the fixed root of FAT12/16, or the root
  // cluster's chain on FAT32. A subdirectory must begin with its "." and
  // ".." entries (0x4000D otherwise).
  FATDirectory(FATDriver* driver, unsigned int cluster);
  ~FATDirectory() override;

  IteratorObject* GetIterator() override;
  IteratorObject* GetIterator(const ustring& name) override;
  IteratorObject* GetIterator(const the_identifier* id) override;
  unsigned int FindSubdir(const ustring& name) override;
  FileObject* Open(const ustring& name) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const the_identifier* id) override;
  // The file of that name, made empty when there is none (an existing file
  // is not truncated).
  FileObject* Create(const ustring& name) override;
  void Remove(const ustring& name) override;
  void RemoveDir(const ustring& name) override;
  void CreateDir(const ustring& name) override;
  void Rename(const ustring& name, DirectoryObject* target, const ustring& newName) override;
  void CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) override;
  void CreateSymLink(const ustring& name, const ustring& target) override;
  void SetDOSAttributes(const ustring& name, unsigned int attributes) override;
  void SetShortName(const ustring& name, const unsigned short* shortName) override;

  // The 8.3 name made for a new long name.
  struct ShortNameInfo {
    unsigned char name[11] = {};
    bool lossless = true;       // the long name is this short name but for case
    bool needsLongName = false;  // the entry needs long-name pieces
    unsigned int cutAt2 = 0;     // base bytes where a tail may begin
    unsigned int cutAt6 = 0;
  };
  static constexpr unsigned int kSkipNone = 0xFFFFFFFFu;
  // The most units of a long name.
  static constexpr unsigned int kMaxNameUnits = 255;
  // Draws of the hexadecimal tail before a name is refused.
  static constexpr unsigned int kMaxTailDraws = 65536;

  // Short-name generation without a tail; 0x4000A for a forbidden
  // character anywhere in the name.
  static void GetShortNameForCreate(ShortNameInfo& info, const ustring& name);
  // With a tail that no valid entry (but `skip`) has; 0x4000A when none is
  // found.
  void FindUniqName(ShortNameInfo& info, const ustring& name, unsigned int skip);
  // Puts the smallest digit no other entry has at `position`; false when
  // all nine are taken.
  bool FindUniqName(unsigned char (&name)[11], unsigned int position, unsigned int skip);
  // A new entry (with long-name pieces when needed); answers the index of
  // its short entry.
  unsigned int CreateEntry(const ustring& name, unsigned int skip);
  // Writes `count` entries into the first run of free slots that holds
  // them, growing the directory by whole clusters; answers the last index.
  unsigned int CreateEntries(const resizer::FATDirectoryEntry* entries, unsigned int count);
  // Marks entry `index` and its long-name pieces deleted.
  void DeleteEntry(unsigned int index);
  // Writes `name` into entry `last` and its checksum into the pieces
  // first ... last - 1.
  void SetShortName(unsigned int first, unsigned int last, const unsigned char (&name)[11]);
  // The open file object of an entry, or null.
  FATFile* OpenFileOf(unsigned int index) const;

  // The file object of entry `index`: the open one, or a new one.
  FATFile* Open(unsigned int index);
  // Whether an entry is listed and found: not deleted, no dot entry, label
  // or long-name piece, and (with an item filter) its first cluster shown.
  bool ValidEntry(const resizer::FATDirectoryEntry& entry) const;
  // Index of the first valid entry with this 11-byte short name, or of the
  // entry a name stands for (short name first, then long names, both
  // without regard to case). FileNotFound when there is none.
  unsigned int FindEntry(const unsigned char* key);
  unsigned int FindEntry(const ustring& name);
  // The long name of entry `index` and the number of its pieces, 0 (text
  // empty) when it has no sound long name.
  unsigned int GetLongFileName(ustring& text, unsigned int index);
  // The short name as shown: base, "." and extension, case flags applied.
  static void GetShortName(ustring& text, const resizer::FATDirectoryEntry& entry);
  // The 11-byte key under which `name` would be stored as an 8.3 name;
  // false when it has no 8.3 form.
  static bool GetShortNameForFind(unsigned char (&key)[11], const ustring& name);
  // Takes entry `index` (and its long-name pieces) out of the table for
  // "MKFF"; `copy` receives the short entry with case flags rebuilt from its
  // long name.
  void GetEntryForMakeFirst(resizer::FATDirectoryEntry& copy, unsigned int index);
  // An open file object of entry `from` now belongs to entry `to`.
  void IndexChanged(unsigned int from, unsigned int to);
  // Whether the case flags of `entry` show `longName` exactly.
  static bool CaseFlagsCarry(const resizer::FATDirectoryEntry& entry, const ustring& longName,
                             unsigned char& flags);

  // FAT date, time and hundredths to milliseconds since 1970 (local time);
  // 0 for date and time 0.
  static long long ConvertTime(unsigned int date, unsigned int time, unsigned int hundredths);
  // The reverse into the fields that are given. A time before 1980 is
  // stored as 1980-01-01 00:00, one after 2107 as 2107-12-31 23:59:59.99;
  // a time of 0 (none) leaves the fields as they are.
  static void ConvertTime(unsigned short* date, unsigned short* time, unsigned char* hundredths,
                          long long milliseconds);

  // --- the table ---
  unsigned int FirstCluster() const noexcept { return m_firstCluster; }
  unsigned int EntryCount() const noexcept { return m_entryCount; }
  unsigned int EntriesPerBuffer() const noexcept { return m_entriesPerBuffer; }
  unsigned int LastCluster() const noexcept { return m_lastCluster; }
  FATDriver* Fat() const noexcept { return m_fat; }
  resizer::FATDirectoryEntry& Entry(unsigned int index);
  // The buffer that holds entry `index`.
  Buffer& BufferOf(unsigned int index) { return m_buffers[index / m_entriesPerBuffer]; }
  // Volume byte of entry `index`.
  unsigned long long EntryPosition(unsigned int index);
  // The entry's first cluster (the high word only on FAT32).
  unsigned int EntryCluster(const resizer::FATDirectoryEntry& entry) const;
  // Open file objects, for tests and the file layer.
  std::size_t OpenFileCount() const noexcept { return m_openFiles.size(); }
  void ForgetFile(FATFile* file);
  // Drops the name index after names or slots were changed other than by
  // the changes above ("MKFF"'s compaction); the next need builds it again.
  void ForgetNames() noexcept { m_names.reset(); }

 private:
  // The table's names and free slots up to its end, built by one scan at
  // the first lookup or new entry that needs them and kept in step by
  // CreateEntries, DeleteEntry and SetShortName: each lookup, short-name
  // tail and free-slot search scanned the whole table, so filling a folder
  // took time in the square of its entries. Every set answers in index
  // order, so the first entry found is the one the scan found.
  struct NameIndex {
    std::map<std::array<unsigned char, 11>, std::set<unsigned int>> shortNames;  // of valid entries
    std::map<ustring, std::set<unsigned int>> longNames;  // folded; valid entries with a sound long name
    std::set<unsigned int> deleted;                        // deleted slots before the end
    unsigned int end = 0;                                  // the first end slot, or the entry count
  };
  // The index, or null with an item filter: validity then follows the
  // entries' clusters, which the file layer changes.
  NameIndex* Names();
  // Entry `index` into the index, or out of it.
  void IndexEntry(NameIndex& names, unsigned int index);
  void UnindexEntry(NameIndex& names, unsigned int index);
  // CreateEntries' writing, with the free slots and end from `names` when
  // given (kept in step there but for the new entry's names).
  unsigned int WriteEntries(NameIndex* names, const resizer::FATDirectoryEntry* entries, unsigned int count);
  struct ByIndex {
    bool operator()(const FATFile* a, const FATFile* b) const;
  };
  FATDriver* m_fat;
  unsigned int m_firstCluster;
  std::set<FATFile*, ByIndex> m_openFiles;
  std::vector<Buffer> m_buffers;
  unsigned int m_entryCount = 0;
  unsigned int m_entriesPerBuffer = 0;
  unsigned int m_lastCluster = 0;
  std::unique_ptr<NameIndex> m_names;
};

// A cursor over a FATDirectory: index 0xFFFFFFFF before the first Next,
// 0xFFFFFFFE after the end.
class FATDriver::FATIterator : public FileSystemDriver::IteratorObject {
 public:
  static constexpr unsigned int kBefore = 0xFFFFFFFFu;
  static constexpr unsigned int kAfter = 0xFFFFFFFEu;

  explicit FATIterator(FATDirectory* directory, unsigned int index = kBefore);
  ~FATIterator() override;

  bool Next() override;
  the_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  bool IsHidden() override;
  unsigned long long InodeId() override;
  unsigned long long StartSector() override;
  const unsigned short* ShortName() override;
  unsigned int DOSAttributes() override;

  FATDirectory* Directory() const noexcept { return m_directory; }
  unsigned int Index() const noexcept { return m_index; }
  bool HasEntry() const noexcept { return m_index < kAfter; }

 private:
  const resizer::FATDirectoryEntry& Current() { return m_directory->Entry(m_index); }
  void DetermineNames();

  FATDirectory* m_directory;
  unsigned int m_index;
  ustring m_shortName;
  ustring m_longName;
  unsigned int m_nameState = 0;  // 0 unknown, 1 no long name, 2 long name
};

// The file object of one short entry. It remembers one stretch of its chain
// (file cluster indexes run index ... run index + end - first - 1 are the
// clusters first ... end - 1, and index run index + end - first is `next`),
// so sequential access costs one chain step per run. Size changes, freed
// clusters and the modification time reach the entry at Flush.
class FATDriver::FATFile : public FileSystemDriver::FileObject {
 public:
  // Refuses directories, labels and deleted entries with 0x40007.
  FATFile(FATDirectory* directory, unsigned int index);
  ~FATFile() override;

  // The largest size a file may reach: 2^32 minus one sector.
  unsigned long long MaxSize() const;

  long long Size() override;
  // 0x40002 outside the file or off a sector boundary.
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  // A full volume after part of the data ends the write with the short
  // count; with nothing written it throws 0x40004, and 0x40003 at the size
  // limit.
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long creation, long long access) override;
  // Writes the entry; every cluster past the ones the size needs is freed.
  void Flush() override;
  // "DFRG"; the rest goes to the framework.
  void IOCTL(ioctl_argument& request) override;
  // Moves the clusters that hold the first `length` bytes into one stretch
  // of free clusters; their data follow by re-keyed buffers at the next
  // flush. A target cluster that is still cached fails the call with
  // 0x4001F before anything changes.
  void Defragment(long long length);

  // Makes the cached run reach file cluster `index` (0x4000D when the chain
  // ends before it).
  void SeekToCluster(unsigned int index);

  unsigned int Index() const noexcept { return m_index; }
  FATDirectory* Directory() const noexcept { return m_directory; }

 private:
  friend class FATDirectory;
  resizer::FATDirectoryEntry& Entry() { return m_directory->Entry(m_index); }
  // The cluster of file index `index`, after SeekToCluster(index).
  unsigned int ClusterAt(unsigned int index) const;
  // Like SeekToCluster, but a chain that ends first is extended with new
  // clusters (FileDiskFull when there are none). Answers the cluster.
  unsigned int EnsureCluster(unsigned int index);
  void SetFirstCluster(unsigned int cluster);
  // 0x4000D for a chain that gives `link` where file cluster `index`
  // should be: the damage named at the entry that holds the link, the
  // cached run's last cluster's (the directory entry's when the run is
  // empty).
  [[noreturn]] void ThrowBrokenChain(unsigned long long location, unsigned int link, unsigned int index,
                                     const char* where);

  unsigned int m_index;
  FATDirectory* m_directory;
  unsigned int m_size;
  unsigned int m_runIndex = 0;
  NClusters m_run;
  bool m_changed = false;
};

// The FAT probe: a new driver, or null when the volume is no FAT volume or
// cannot be read.
FileSystemMountHandler* MountFATFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits);

// --- template bodies ---

template <class Visit>
unsigned long long FATDriver::WalkChain(unsigned int cluster, Visit&& visit) {
  NClusters run;
  run.next = cluster;
  unsigned long long clusters = 0;
  while (m_handler->GetNextClusters(run)) {
    clusters += run.end - run.first;
    if (clusters > m_clusters)
      File::ThrowCorruptedAt(COMMON_LOCATION, "cluster chain", cluster, ClusterByte(cluster),
                             "longer than the volume's %u clusters (a loop)", m_clusters);
    visit(static_cast<const NClusters&>(run));
  }
  return clusters;
}
