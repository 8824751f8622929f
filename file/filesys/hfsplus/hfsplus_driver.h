#pragma once

// The context of one mounted HFS+ or HFSX volume and the metadata I/O under
// it. HFSPlusDriver carries the read-only flag, the consistency bits of the
// special files, the conversions between bytes, allocation blocks and
// sectors, and the registry of loaded metadata. Every metadata object (the
// volume headers, the journal, the four special files) reads and writes
// through JournaledFileSystemObject, which maps a byte range onto partition
// sectors, sees a journal replayed only in memory through the remap table,
// and replays the journal onto the disk before the first change.
//
// Cache discipline: every request this engine makes of the framework's
// sector cache is one allocation block at a block boundary counted from the
// partition start (the last, partial block of a partition whose size is no
// whole number of blocks is a run of its own). The framework keeps one
// buffer per first sector and refuses overlapping runs, and the engine reads
// the same sectors as a header, a whole node and journal pieces.

#include <array>
#include <memory>
#include <set>

#include "file/filesys/driver_posix.h"
#include "file/filesys/hfsplus/hfsplus_extents.h"
#include "file/filesys/hfsplus/hfsplus_names.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/hfsplus_replay_map.h"

namespace hfsplus {

class HFSPlusDriver;
class HFSPlusJournalBase;
class AllocationFile;
class ExtentsOverflowFile;
class CatalogFile;
class AttributesFile;
class OpenedFilesInDirectoriesMap;

using SectorAreaSet = std::set<SectorArea>;

// The overlay through which metadata reads see a journal replayed only in
// memory is the imaging side's replay map (resizer/hfsplus/hfsplus_replay_map.h):
// each item says that certain home sectors live, for now, at sectors inside
// the journal, the newest copy winning per sector. Its ranges are partition
// sectors, the driver's `SectorArea`.
using HFSPlusReplayItem = resizer::hfsplus::HFSPlusReplayItem;
using HFSPlusReplayItemsMap = resizer::hfsplus::HFSPlusReplayItemsMap;
using HFSPlusReplaySequence = resizer::hfsplus::HFSPlusReplaySequence;

class JournaledFileSystemObject : public FileSystemDriver::FileObject {
 public:
  JournaledFileSystemObject(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap);
  ~JournaledFileSystemObject() override = default;

  long long Size() override = 0;
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;                                           // 0x4000E
  void SetTime(long long modification, long long creation, long long access) override;  // 0x4000E
  void Flush() override;
  virtual void SetDirty() { m_dirty = true; }
  // The run of sectors from the one that holds `offset` to the end of the
  // piece of storage that holds it.
  virtual SectorArea AreaByOffset(long long offset) = 0;
  // Where byte 0 of the object lies inside its first sector (the volume
  // header sits 1024 bytes into a 4 KiB sector).
  virtual unsigned int PositionInSector() const { return 0; }

  // Moves the contents of one sector area onto another of the same length.
  void Move(const SectorArea& from, const SectorArea& to);
  void PrepareForFlush(const SectorArea& area);
  // Writes the cached sectors of the areas set aside; 0x40003 when the disk
  // refuses one (those stay modified and set aside).
  void InternalFlush();
  // The replay item over the start of `area`, cut to the part of it inside
  // `area`; the area is cut to that part, or to the sectors before the first
  // item. An empty item when no item governs the start.
  HFSPlusReplayItem CorrectRequestByMeansOfRemapTable(SectorArea& area) const;

  static bool IsNodeSizeInvalid(const unsigned char* headerRecord);
  static bool IsNodeDescriptorInvalid(const tBTNodeDescriptor& descriptor);

  bool IsDirty() const { return m_dirty; }
  const SectorAreaSet& AreasToFlush() const { return m_toFlush; }
  HFSPlusDriver* Driver() const { return m_driver; }
  HFSPlusJournalBase* Journal() const { return m_journal; }
  void SetJournal(HFSPlusJournalBase* journal) { m_journal = journal; }

 protected:
  // Replays the journal onto the disk unless it was already.
  void ReplayForReal();

 private:
  // 0x4000E unless `size` bytes from `offset` lie inside the object.
  void CheckRange(const void* buffer, long long offset, unsigned long size);
  // Hands `step` each piece of the `size` bytes from `offset`, sector run by
  // sector run as the remap table cuts them: the run, the replay item over
  // it, the byte in its first sector the piece starts at, the piece's length
  // and how far into the request it starts. `done` counts the pieces handed.
  template <class Step>
  void EachPiece(long long offset, unsigned long size, unsigned long& done, Step step);

 protected:

  HFSPlusDriver* m_driver;
  HFSPlusJournalBase* m_journal;
  HFSPlusReplayItemsMap* m_remap;
  bool m_dirty = false;
  SectorAreaSet m_toFlush;
};

// What the metadata I/O needs of the journal; the journal itself (virtual
// and real replay, transactions) derives from this.
class HFSPlusJournalBase : public JournaledFileSystemObject {
 public:
  using JournaledFileSystemObject::JournaledFileSystemObject;
  // True once its transactions were written to their home sectors (or when
  // it had none).
  virtual bool IsReplayedForReal() const = 0;
  virtual void RealReplay() = 0;
};

// One of the two volume headers: 512 bytes at byte 1024 of the partition
// (primary) or 1024 bytes before its end (alternate), read through the
// remap table like any metadata.
enum VOLUME_HEADER_TYPE : unsigned int { kPrimaryVolumeHeader = 0, kAlternateVolumeHeader = 1 };

class HFSPlusVolumeHeader : public JournaledFileSystemObject {
 public:
  // An empty image, loaded later by Load (no checks, no mount stamps).
  HFSPlusVolumeHeader(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap, bool alternate);
  // Reads the header through the remap table, checks it (0x4000D when it is
  // no acceptable HFS+ or HFSX volume), makes the driver read-only for a
  // locked or inconsistent volume and, on a writable primary header, stamps
  // the mount in memory (hfsplus_volume_header.cpp).
  HFSPlusVolumeHeader(HFSPlusDriver* driver, VOLUME_HEADER_TYPE type, unsigned long long partitionSectors,
                      HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap);
  // Copies what the alternate header mirrors of the primary one.
  HFSPlusVolumeHeader& operator=(const HFSPlusVolumeHeader& other);

  static unsigned int Offset(VOLUME_HEADER_TYPE type, unsigned int sectorSize);
  static unsigned long long Start(VOLUME_HEADER_TYPE type, unsigned long long partitionSectors,
                                  unsigned int sectorSize);
  static bool IsSignatureAndVersionInvalid(const tHFSPlusVolumeHeader& image);
  static bool IsBlockSizeInvalid(const tHFSPlusVolumeHeader& image, unsigned int sectorSize);
  static bool IsJournalInfoBlockOutOfTheVolume(const tHFSPlusVolumeHeader& image,
                                               unsigned long long partitionSectors, unsigned int sectorSize);
  // Locked, or inconsistent without a clean unmount.
  static bool IsReadOnlyRequiredBy(const tHFSPlusVolumeHeader& image);
  // Sets the driver read-only when the primary raw header asks for it (its
  // locks, or inconsistent without a clean unmount); the alternate's stale
  // state never decides. Taken before the journal exists, so a read-only
  // volume's journal is never initialised or replayed onto the disk.
  static void DecideReadOnly(HFSPlusDriver& driver, const tHFSPlusVolumeHeader& primary);
  // The header image read straight from its sector(s), past the remap table.
  static tHFSPlusVolumeHeader ReadRaw(HFSPlusDriver& driver, VOLUME_HEADER_TYPE type);
  bool IsVolumeSizeIncorrect(unsigned long long partitionSectors) const;
  bool IsSpecialFilesPlacementIncorrect() const;
  bool IsForkValid(const tHFSPlusForkData& fork, unsigned int fileId) const;
  bool IsVolumeHasInconsistentState() const;
  bool IsVolumeNotBootable() const;
  void SetThatVolumeMounted();
  void SetThatVolumeUnmounted();
  void IdentifyMounter();
  void SetModifyDate();
  void IncrementWriteCountField();
  // Writes the image when dirty (a read-only driver drops the changes);
  // a failed write leaves the header dirty.
  void Flush() override;
  VOLUME_HEADER_TYPE Type() const { return m_alternate ? kAlternateVolumeHeader : kPrimaryVolumeHeader; }

  long long Size() override { return kVolumeHeaderBytes; }
  SectorArea AreaByOffset(long long offset) override;
  unsigned int PositionInSector() const override;
  void SetDirty() override;

  // Reads the image from the volume; writes it back (marks nothing clean).
  void Load();
  void Store();
  tHFSPlusVolumeHeader& Image() { return m_image; }
  const tHFSPlusVolumeHeader& Image() const { return m_image; }
  unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(&m_image); }
  // Byte position of the header inside its sector.
  unsigned int Offset() const { return PositionInSector(); }
  unsigned int BlockSize() const { return m_image.blockSize.Get(); }
  unsigned int TotalBlocks() const { return m_image.totalBlocks.Get(); }
  // First sector of an allocation block (64-bit).
  unsigned long long BlockToSector(unsigned int block) const;

 private:
  unsigned long long HeaderByte() const;

  bool m_alternate;
  tHFSPlusVolumeHeader m_image{};
};
static_assert(sizeof(tHFSPlusVolumeHeader) == kVolumeHeaderBytes);

// A special file: the allocation (6), extents overflow (3), catalog (4) or
// attributes (8) file, mapped onto allocation blocks by its fork.
class SpecialFile : public JournaledFileSystemObject {
 public:
  static constexpr unsigned int kExtentsFileId = 3;
  static constexpr unsigned int kCatalogFileId = 4;
  static constexpr unsigned int kAllocationFileId = 6;
  static constexpr unsigned int kAttributesFileId = 8;

  // Loads the fork's eight inline extents; 0x4000D for an id without a
  // fork and for extents past the volume.
  SpecialFile(unsigned int fileId, HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusVolumeHeader* header,
              HFSPlusReplayItemsMap* remap);

  long long Size() override;
  void SetDirty() override;
  // Marks the file consistent again only when everything reached the disk.
  void Flush() override;
  SectorArea AreaByOffset(long long offset) override;
  virtual unsigned int BlocksPerNode() const { return 0xFFFFFFFF; }

  tHFSPlusForkData& DataFork() const;
  bool IsProperlyInitialized() const;
  static bool IsForkHasMoreThanEightExtents(const tHFSPlusForkData& fork);
  static bool IsSpecialFile(unsigned int id) { return id == 3 || id == 4 || id == 6 || id == 8; }
  SectorArea AreaInSectorsFor(const BlockArea& area) const;
  // Appends overflow extents (one record) after checking them against the volume.
  void AddOverflowExtents(const tHFSPlusExtentRecord& record);

  unsigned int FileId() const { return m_fileId; }
  DriverExtentList& Extents() { return m_extents; }
  HFSPlusVolumeHeader* Header() const { return m_header; }

 private:
  void InitializeForkPtr();

  unsigned int m_fileId;
  HFSPlusVolumeHeader* m_header;
  DriverExtentList m_extents;
  tHFSPlusForkData* m_fork = nullptr;
};

// Writes a byte string into a run of cached sectors (the journal's writer).
class GetBuffer {
 public:
  explicit GetBuffer(HFSPlusDriver* driver) : m_driver(driver) {}
  virtual ~GetBuffer() = default;

  GetBuffer& For(const SectorArea& area);         // 0x4000E for an empty area
  GetBuffer& ClearBefore(unsigned long long bytes);  // 0x4000E past the area
  void WriteFrom(const void* data, unsigned long long bytes);
  void PrepareForFlush(SectorAreaSet& areas) const;

 private:
  HFSPlusDriver* m_driver;
  SectorArea m_area;
  unsigned long long m_clear = 0;
};

enum class HFSPlusMetadataType {
  kVolumeHeaders = 0,
  kJournal = 1,
  kAllocationFile = 2,
  kExtentsOverflowFile = 3,
  kCatalogFile = 4,
  kAttributesFile = 5,
};

// The loaded metadata of a volume. Setting a slot destroys what it held;
// destruction runs from the attributes file back to the remap table, so
// nothing outlives what it reads through.
class HFSPlusMetadata {
 public:
  HFSPlusMetadata() = default;
  virtual ~HFSPlusMetadata();
  HFSPlusMetadata(const HFSPlusMetadata&) = delete;
  HFSPlusMetadata& operator=(const HFSPlusMetadata&) = delete;

  static HFSPlusMetadata& ReferenceFor(HFSPlusMetadata* registry);

  HFSPlusReplayItemsMap& RemapTableRef() const { return Ref(m_remap); }
  HFSPlusJournalBase& LogRef() const { return Ref(m_journal); }
  HFSPlusVolumeHeader& PrimaryVolumeHeaderRef() const { return Ref(m_primary); }
  HFSPlusVolumeHeader& AlternateVolumeHeaderRef() const { return Ref(m_alternate); }
  SpecialFile& AllocationFileRef() const { return Ref(m_allocation); }
  SpecialFile& ExtentsOverflowFileRef() const { return Ref(m_extents); }
  SpecialFile& CatalogFileRef() const { return Ref(m_catalog); }
  SpecialFile& AttributesFileRef() const { return Ref(m_attributes); }
  bool IsExists(HFSPlusMetadataType type) const;

  void SetRemapTable(std::unique_ptr<HFSPlusReplayItemsMap> v) { m_remap = std::move(v); }
  void SetLog(std::unique_ptr<HFSPlusJournalBase> v) { m_journal = std::move(v); }
  void SetPrimaryVolumeHeader(std::unique_ptr<HFSPlusVolumeHeader> v) { m_primary = std::move(v); }
  void SetAlternateVolumeHeader(std::unique_ptr<HFSPlusVolumeHeader> v) { m_alternate = std::move(v); }
  void SetAllocationFile(std::unique_ptr<SpecialFile> v) { m_allocation = std::move(v); }
  void SetExtentsOverflowFile(std::unique_ptr<SpecialFile> v) { m_extents = std::move(v); }
  void SetCatalogFile(std::unique_ptr<SpecialFile> v) { m_catalog = std::move(v); }
  void SetAttributesFile(std::unique_ptr<SpecialFile> v) { m_attributes = std::move(v); }

  HFSPlusJournalBase* Log() const { return m_journal.get(); }
  HFSPlusReplayItemsMap* RemapTable() const { return m_remap.get(); }

 private:
  template <class T>
  static T& Ref(const std::unique_ptr<T>& slot) {
    if (!slot) ThrowCorrupted(COMMON_LOCATION, "volume metadata", File::kSingle, "an object not made");
    return *slot;
  }

  std::unique_ptr<HFSPlusReplayItemsMap> m_remap;
  std::unique_ptr<HFSPlusJournalBase> m_journal;
  std::unique_ptr<HFSPlusVolumeHeader> m_primary;
  std::unique_ptr<HFSPlusVolumeHeader> m_alternate;
  std::unique_ptr<SpecialFile> m_allocation;
  std::unique_ptr<SpecialFile> m_extents;
  std::unique_ptr<SpecialFile> m_catalog;
  std::unique_ptr<SpecialFile> m_attributes;
};

class HFSPlusDriver : public FileSystemDriverPosix {
 public:
  static constexpr unsigned char kAllocationConsistent = 1;
  static constexpr unsigned char kExtentsConsistent = 2;
  static constexpr unsigned char kCatalogConsistent = 4;
  static constexpr unsigned char kAttributesConsistent = 8;

  HFSPlusDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                unsigned int cacheId, bool readOnly);
  // A mounted driver tears down first: the special files flushed, the
  // alternate header mirrored, the clean-unmount stamp only when everything
  // reached the disk (hfsplus_mount.cpp).
  ~HFSPlusDriver() override;

  // The mount (hfsplus_mount.cpp): the raw header's checks, the read-only
  // decision, the journal, both headers, the allocation file, the extents
  // overflow file, the allocation file's overflow extents and bitmap, the
  // catalog and the attributes file. Any Common::Error means the partition
  // is no HFS+ volume this driver takes.
  void Mount(const unsigned char* filter, unsigned int filterBytes);
  bool IsMounted() const { return m_mounted; }
  // A writable driver writes the attributes file, the catalog, the extents
  // overflow file, the allocation file and the primary header, then the
  // framework's buffers. A failure leaves the volume marked inconsistent on
  // disk and is thrown.
  void Flush() override;
  // A changing call stopped part-way: the volume is never stamped clean.
  void NoteFailedChange() { m_changeFailed = true; }
  bool HasFailedChange() const { return m_changeFailed; }

  // The mounted trees (0x4000D before the mount); no attributes file is null.
  AllocationFile& Allocation() const;
  ExtentsOverflowFile& ExtentsFile() const;
  CatalogFile& Catalog() const;
  AttributesFile* Attributes() const { return m_attributes; }

  // The private data folder as a directory object, kept by the driver.
  DirectoryObject* OpenPrivateDataDirectory();
  // Creates the folder through the catalog; its failure is the caller's.
  void CreatePrivateDataDirectory();
  // The held object of the private data folder, or null.
  DirectoryObject* PrivateDataDirectory() const { return m_privateData.get(); }
  // The open files of every folder that has a directory object.
  OpenedFilesInDirectoriesMap& OpenedFiles();

  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  int CompareIDs(const the_identifier* a, const the_identifier* b) override;
  bool BackupSupported() const override { return true; }
  using FileSystemDriverPosix::OpenDir;
  DirectoryObject* OpenDir(unsigned int id) override;
  const char* FSType() const override { return "HFS+"; }

  HFSPlusMetadata& Metadata() { return *m_metadata; }
  bool IsReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
  unsigned char ConsistencyBits() const { return m_consistency; }
  void SetConsistent(unsigned char bit, bool consistent) {
    m_consistency = static_cast<unsigned char>(consistent ? (m_consistency | bit) : (m_consistency & ~bit));
  }
  bool IsVolumeConsistent() const { return (m_consistency & 0x0F) == 0x0F; }

  const tHFSPlusVolumeHeader& VolumeHeader() const;
  unsigned int GetSectorSize() const;
  unsigned long long BytesToSector(unsigned long long bytes) const;
  unsigned long long BlockToSector(unsigned int block) const;

  // The raw primary header (bytes 1024 to 1535), read past the cache.
  tHFSPlusVolumeHeader ReadRawVolumeHeader();
  // The allocation block size, which sets the unit of every cache request;
  // 0x4000D unless a power of two of at least 512 bytes.
  void SetAllocationBlockSize(unsigned int bytes);
  unsigned int AllocationBlockSize() const { return m_blockBytes; }
  // Sectors per cache unit (one block, or one sector when blocks are smaller).
  unsigned long long SectorsPerUnit() const;

  // Copies `bytes` bytes starting `skip` bytes into sector `first` out of
  // or into the cache, one block-aligned request at a time. Into the cache
  // runs the first-modification step and marks the buffers modified.
  void CopyFromVolume(void* destination, unsigned long long first, unsigned long long skip, unsigned long long bytes);
  void CopyToVolume(const void* source, unsigned long long first, unsigned long long skip, unsigned long long bytes,
                    unsigned long long clear = 0);
  // Writes the modified cached sectors of each area and empties the set. A
  // buffer the disk refuses stays modified and its area stays in the set;
  // the others are still written; then the first failure is thrown as
  // 0x40003 with the disk's error as cause.
  void FlushBuffersFor(SectorAreaSet& areas);
  // Re-keys the cached block at `from` to `to` (both block-aligned units).
  void MoveUnit(unsigned long long from, unsigned long long to);

 private:
  // The cache run that holds `sector`: its first sector and count.
  void UnitOf(unsigned long long sector, unsigned long long& first, unsigned long long& count) const;

  void Teardown();
  // Writes the primary header with the inconsistent bit set and the
  // unmounted bit clear; a failure is logged.
  void MarkUnclean();
  void LogTeardownError(const Common::Error& error);

  std::unique_ptr<HFSPlusMetadata> m_metadata;
  std::unique_ptr<OpenedFilesInDirectoriesMap> m_openedFiles;
  std::unique_ptr<DirectoryObject> m_privateData;
  AllocationFile* m_allocation = nullptr;
  ExtentsOverflowFile* m_extentsFile = nullptr;
  CatalogFile* m_catalog = nullptr;
  AttributesFile* m_attributes = nullptr;
  bool m_mounted = false;
  bool m_changeFailed = false;
  bool m_readOnly;
  unsigned char m_consistency = 0;
  unsigned int m_blockBytes = 0;
};

}  // namespace hfsplus

class FileSystemMountHandler;
namespace Fdisk {
class SimpleDisk;
}
// The HFS+ probe: a mounted driver of the HFS+ or HFSX volume on the sector
// range, or null. A filter makes the driver read-only.
FileSystemMountHandler* MountHFSPlusFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                             unsigned long long sectorCount, unsigned int cacheId,
                                                             const void* bootSector, const void* filter,
                                                             unsigned long filterBits);
