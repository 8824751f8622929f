#pragma once

// The NTFS processor (file-system type 10): its volume geometry, the MFT
// runlist and bitmap, record I/O through the MFT, and the nested pieces every
// NTFS operation works with: the runlist decoder, counter, store and
// encoder, one FILE record with in-place attribute editing, a file seen
// through its attribute list, and a sorted set of file references.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/fs_formats/ntfs_format.h"
#include "common/fs_formats/ntfs_runs.h"
#include "common/md5.h"
#include "common/pipeline/dynamic_buffer.h"
#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/fs_processor.h"

namespace resizer {

// One attribute copy of a file being split: the record slot it is given to
// (kNone until assigned) and the whole attribute, 8-byte rounded. The nodes
// of a split form a singly linked list in attribute-list order.
struct AttrListEntry {
  AttrListEntry* next = nullptr;
  unsigned long long slot = ~0ull;
  std::vector<unsigned char> bytes;
  NTFSAttrHeader& Attr() { return *reinterpret_cast<NTFSAttrHeader*>(bytes.data()); }
  const NTFSAttrHeader& Attr() const { return *reinterpret_cast<const NTFSAttrHeader*>(bytes.data()); }
  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes.size()); }
};

class NTFSProcessor : public FSProcessor {
 public:
  // An edit that the record or runlist cannot hold in place: the resize has
  // to copy the volume in full.
  class FullCopyingRequired : public ResizeImpossible {
   public:
    explicit FullCopyingRequired(unsigned long long location)
        : ResizeImpossible(location, ResizeImpossible::kCode, TEXT_RESERR_ResizeImpossible) {}
  };
  // A record without the FILE signature, or an unused record whose update
  // sequence is broken: a free slot rather than damage of a file.
  class NoFileRecordMagic : public CorruptFileRecord {
   public:
    explicit NoFileRecordMagic(unsigned long long location)
        : CorruptFileRecord(location, CorruptFileRecord::kCode, TEXT_RESERR_CorruptFileRecord) {}
  };

  static constexpr unsigned long long kNone = ~0ull;

  // ---- Runlists ----------------------------------------------------------

  // A one-pass reader of the mapping pairs of one non-resident extent; every
  // run is checked against the volume of the owning processor. It refers to
  // the attribute bytes, which must not move while it is in use.
  class Runlist {
   public:
    Runlist(const NTFSProcessor& owner, const NTFSAttrHeader& attr);
    void Rewind();
    // The next run (lcn kNone for a sparse run); false at the terminator.
    bool GetRun(unsigned long long& lcn, unsigned long long& length);
    // The signed number of `size` bytes; sizes other than 1 to 8 are
    // CorruptRunList.
    static long long DecodeNumber(const unsigned char* bytes, unsigned char size);

   protected:
    const NTFSProcessor& m_owner;
    const NTFSNonresAttr& m_attr;
    MappingPairsReader m_reader;
  };

  // A Runlist that also counts the clusters the attribute would occupy with
  // clusters 2^k times larger, k = 0 to 7.
  class CountingRunlist : public Runlist {
   public:
    CountingRunlist(const NTFSProcessor& owner, const NTFSAttrHeader& attr);
    void Rewind();
    bool GetRun(unsigned long long& lcn, unsigned long long& length);
    unsigned long long ReqBlocks(std::uint32_t k) const;

   private:
    void Init();
    unsigned long long m_vcn = 0;
    unsigned long long m_lastEnd = 0;
    unsigned long long m_counts[8] = {};
  };

  // The VCN-to-LCN mapping of a whole attribute, built in VCN order.
  class StoredRunlist {
   public:
    StoredRunlist();
    void Clear();
    void Add(unsigned long long vcn, unsigned long long lcn, unsigned long long length);
    void Sort();
    // The LCN of `vcn` (kNone when sparse or beyond the end) and the
    // clusters from it to the end of its run (0 beyond the end).
    unsigned long long FindVCN(unsigned long long vcn, unsigned long long& count) const;
    // The VCN mapped to `lcn`, or kNone; needs Sort.
    unsigned long long FindLCN(unsigned long long lcn) const;
    // Marks every allocated cluster as `factor` bits; CorruptRunList when a
    // bit is already set.
    void CopyToBitmap(Bitmap& bitmap, std::uint32_t factor) const;

    std::uint32_t Count() const { return static_cast<std::uint32_t>(m_runs.size() - 1); }
    unsigned long long EndVcn() const { return m_runs.back().vcn; }
    unsigned long long Vcn(std::uint32_t i) const { return m_runs[i].vcn; }
    unsigned long long Lcn(std::uint32_t i) const { return m_runs[i].lcn; }
    unsigned long long Length(std::uint32_t i) const { return m_runs[i + 1].vcn - m_runs[i].vcn; }
    bool IsSorted() const { return m_sorted; }

   private:
    struct Pair {
      unsigned long long vcn;
      unsigned long long lcn;
    };
    std::vector<Pair> m_runs;  // the runs and the sentinel (end VCN, kNone)
    std::vector<std::uint32_t> m_order;
    bool m_sorted = false;
  };

  // Encodes runs into mapping pairs within a byte limit.
  class RunlistBuilder : public MappingPairsBuilder {
   public:
    explicit RunlistBuilder(std::uint32_t limit) : MappingPairsBuilder(limit) {}
    // FullCopyingRequired when the committed runs no longer fit the limit.
    void Add(unsigned long long lcn, unsigned long long length);
    // Encodes the pending run and the terminator behind the committed runs;
    // the total bytes. FullCopyingRequired beyond the limit.
    std::uint32_t Size();
    static unsigned int EncodeNumber(unsigned char* out, unsigned long long value);
  };

  // ---- Records -----------------------------------------------------------

  class FileRecord {
   public:
    explicit FileRecord(NTFSProcessor& owner, bool expandable = false);
    FileRecord(const FileRecord&) = delete;
    FileRecord& operator=(const FileRecord&) = delete;

    // Makes record `number` current, from `image` (one record's bytes) or
    // from the MFT, and validates it. Nothing happens when it is loaded.
    void Load(unsigned long long number, const void* image = nullptr);
    void Create(unsigned long long number, const NTFSFileRecord* templ = nullptr);
    // Writes the record into `destination` (one record's bytes) or to the
    // MFT; the buffer keeps the unpatched image.
    void Save(void* destination = nullptr);

    void NotInitialized() const;
    bool CheckAttribute(const NTFSAttrHeader& attr) const { return CheckAttributeHeader(attr); }
    void CheckFileRef(const NTFSFileReference& ref) const;
    unsigned long long BaseRecord() const;
    NTFSAttrHeader* Attributes();
    NTFSAttrHeader* FindAttr(std::uint32_t type, unsigned long long vcn, const char16_t* name = nullptr,
                             std::uint32_t nameLength = 0);
    NTFSAttrHeader* FindAttr(const NTFSAttrListRecord& entry);
    NTFSAttrHeader* ResizeAttribute(NTFSAttrHeader* attr, std::uint32_t length, bool insert);

    // The attribute behind `attr`.
    static NTFSAttrHeader* Next(NTFSAttrHeader* attr) {
      return reinterpret_cast<NTFSAttrHeader*>(reinterpret_cast<unsigned char*>(attr) + attr->attrLength.Get());
    }

    bool IsLoaded() const { return m_loaded; }
    bool IsExpandable() const { return m_expandable; }
    unsigned long long Number() const { return m_number; }
    bool InUse() const { return (Header().recordFlags.Get() & kRecordInUse) != 0; }
    NTFSFileRecord& Header() { return *reinterpret_cast<NTFSFileRecord*>(m_buffer.Data()); }
    const NTFSFileRecord& Header() const { return *reinterpret_cast<const NTFSFileRecord*>(m_buffer.Data()); }
    unsigned char* Data() { return m_buffer.Data(); }
    // The record size of the volume, and the bytes the buffer holds (larger
    // in a grown expandable record).
    std::uint32_t Size() const { return m_size; }
    std::uint32_t Capacity() const { return static_cast<std::uint32_t>(m_buffer.Size()); }
    NTFSProcessor& Owner() const { return m_owner; }

   private:
    void Validate();
    NTFSProcessor& m_owner;
    std::uint32_t m_size;
    unsigned long long m_number = 0;
    AlignedBuffer m_buffer;
    bool m_loaded = false;
    bool m_expandable;
  };

  // A file: its base record and the attribute list, if any, through which an
  // extent is found in whichever record holds it. Lives only as long as the
  // base record keeps the record it was built on.
  class File {
   public:
    explicit File(FileRecord& base);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const NTFSAttrListRecord* FindAttrListRecord(std::uint32_t type, unsigned long long vcn,
                                                 const char16_t* name = nullptr, std::uint32_t nameLength = 0) const;
    NTFSAttrHeader* FindAttr(FileRecord*& holder, const NTFSAttrListRecord& entry);
    NTFSAttrHeader* FindAttr(FileRecord*& holder, std::uint32_t type, unsigned long long vcn,
                             const char16_t* name = nullptr, std::uint32_t nameLength = 0);
    void EnumAttrs(std::uint32_t type, void (NTFSProcessor::*member)(NTFSAttrHeader*, File*));

    FileRecord& Base() { return m_base; }
    FileRecord& Extension() { return m_extension; }
    bool HasList() const { return m_list != nullptr; }
    unsigned char* List() { return m_list; }
    std::uint32_t ListLength() const { return m_listLength; }
    std::uint32_t ListSectors() const { return m_listSectors; }
    // The entry behind `entry` in the list, or null at its end.
    const NTFSAttrListRecord* NextEntry(const NTFSAttrListRecord* entry) const;
    const NTFSAttrListRecord* FirstEntry() const {
      return m_listLength != 0 ? reinterpret_cast<const NTFSAttrListRecord*>(m_list) : nullptr;
    }

   private:
    friend class NTFSProcessor;
    void ReadNonResidentList(const NTFSAttrHeader& attr);
    NTFSProcessor& m_owner;
    FileRecord& m_base;
    FileRecord m_extension;
    AlignedBuffer m_listBuffer;
    unsigned char* m_list = nullptr;
    std::uint32_t m_listLength = 0;
    std::uint32_t m_listSectors = 0;
  };

  // A sorted set of file references.
  class FileList {
   public:
    FileList() = default;
    virtual ~FileList();
    void Insert(const NTFSFileReference& ref);
    void Sort();
    bool Find(const NTFSFileReference& ref) const;
    const NTFSFileReference& Get(unsigned long long index) const;
    unsigned long long Count() const { return m_refs.size(); }

   private:
    std::vector<NTFSFileReference> m_refs;
  };

  // ---- Indexes -----------------------------------------------------------

  // An index buffer's VCN and its first sector on disk.
  struct VsnLsn {
    unsigned long long vcn;
    unsigned long long lsn;
  };
  static bool VsnLsnLess(const VsnLsn& a, const VsnLsn& b) { return a.lsn < b.lsn; }
  static constexpr unsigned int kMaxPendingLeaves = 32768;

  // The receiver of an index walk.
  class IndexTraverser {
   public:
    virtual ~IndexTraverser();
    // `vcn` is kNone for the entries of the root.
    virtual void ProcessRecord(unsigned long long vcn, const NTFSIndexRecord* entry) = 0;
    // The end of a batch of entries.
    virtual void NextBuffer() {}
    // Each index attribute met.
    virtual void ProcessAttribute(const NTFSAttrHeader*) {}
  };

  // Adds the page files of the root directory to a list.
  class ExcludePagefilesTraverser : public IndexTraverser {
   public:
    ExcludePagefilesTraverser(FileRecord& directory, FileList& list);
    void ProcessRecord(unsigned long long vcn, const NTFSIndexRecord* entry) override;

   private:
    FileRecord& m_directory;
    FileList& m_list;
  };

  // The digest of one file in the making: its base record, the MD5, the
  // records preloaded by the current transfer and the file's data clusters.
  struct CalculateHashInfo {
    unsigned long long base = 0;
    std::uint16_t baseSequence = 0;
    MD5Context md5;
    const unsigned char* preload = nullptr;
    unsigned long long preloadFirst = 0;
    unsigned long long preloadEnd = 0;
    StoredRunlist runs;
  };

  // Flag bits of the processor's flag word set by the reading.
  static constexpr unsigned int kFlagUnclaimedClusters = 0x08;
  static constexpr unsigned int kFlagUnsupportedCompression = 0x20;

  NTFSProcessor();
  ~NTFSProcessor() override;

  fs_type FSType() const override { return FsType::kNtfs; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
  void GetFSMetaBitmap(Bitmap& bitmap) override;
  // One digest per user file with data clusters; `unchanged` gets the data
  // clusters of the files whose digest equals the previous one. `hashed`
  // and `digests` are replaced by the new ones.
  void GetIncrementalHash(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) override;
  // The check of a volume on a snapshot: the MFT, the MFT bitmap and
  // $Bitmap read in the order the snapshot releases them, each piece once.
  void ReadControlStructuresSnapshot() override;
  // Checks records [Get(ref), + count) of the snapshot pass, from
  // `preloaded` when given; `asBase` when called for the base record of an
  // extension met first.
  void ProcessFileRecordSnapshot(const NTFSFileReference& ref, bool asBase, const unsigned char* preloaded,
                                 unsigned long long count);
  // The runs of the unnamed attribute of `bits` bits, sorted for LCN
  // lookups; too short a size or runs are the error (code, text).
  void LoadBitmapRunlist(StoredRunlist& out, File& file, std::uint32_t type, unsigned long long bits,
                         unsigned int code, const unsigned short* text);
  // Writes the label of `format` (at most 32 characters) into $Volume.
  void SetVolumeLabel(const FormatParameters& format) override;
  // The boot sector and its backup of a restored volume: its size, and
  // unless kept, the disk geometry and hidden sectors of its new place.
  // With a filter bitmap, the files it left out are then removed.
  void FixAfterRestore(const FormatParameters& format) override;
  // False when $Volume has no resident name or its record cannot grow.
  bool DoSetVolumeLabel(const unsigned short* text);
  // Sets the dirty flag of $Volume: the volume is checked at its next start.
  void SetForceCheckFlag();
  void SaveInformation(PartitionParameters& params) const override;
  void GetMirroredAreas(const PartitionParameters& stored, std::vector<MirroredArea>& areas) override;
  const char* CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) override;
  void LoadInformation(const PartitionParameters& params) override;
  void SetExcludePagefiles(bool exclude) override { m_excludePagefiles = exclude; }
  // A 64-bit file reference; a sequence number of 0 takes the record's own.
  void SetExcludeInode(unsigned long long reference) override { m_excludedRecord = reference; }
  // The records a file filter keeps; later reading obeys them.
  void SetFileFilterBitmap(const Bitmap& bitmap) override;
  // Hands out the filter bitmap, keeping what the caller passed in.
  void GetFilterBitmap(Bitmap& bitmap) override;
  bool FilterActive() const { return m_filterActive; }
  // Whether the installed filter bitmap keeps record `r`.
  bool FilterKeeps(unsigned long long r) const { return r < m_filterBitmap.Count() && m_filterBitmap.Get(r); }
  bool ExcludesPagefiles() const { return m_excludePagefiles; }
  // Walks every directory from the root and asks `filter` about each file;
  // the records kept become the filter bitmap. `partitionId` goes to each
  // file's description.
  void TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partitionId, bool deferred) override;
  // What a backup file filter is told about one file, and the receiver of
  // the walk (ntfs_filter.cpp).
  class FileInfo;
  class FileFilterTraverser;

  // ---- Geometry and record I/O --------------------------------------------

  // Sets the volume geometry without a disk, for decoding records and
  // runlists held in memory.
  void SetGeometry(std::uint32_t sectorBytes, std::uint32_t sectorsPerCluster, unsigned long long clusters,
                   std::uint32_t sectorsPerRecord, unsigned long long records);

  std::uint32_t SectorsPerCluster() const { return blockSectors; }
  unsigned long long ClusterCount() const { return blockCount; }
  std::uint32_t RecordSectors() const { return m_recordSectors; }
  std::uint32_t RecordBytes() const { return m_recordSectors * sectorSize; }
  unsigned long long MftRecordCount() const { return m_mftRecordCount; }
  unsigned long long MirrorRecordCount() const { return m_mirrorRecordCount; }
  unsigned long long MftLcn() const { return m_mftLcn; }
  unsigned long long MirrorLcn() const { return m_mirrorLcn; }
  const StoredRunlist& MftRunlist() const { return m_mftRunlist; }
  const Bitmap& MftBitmap() const { return m_mftBitmap; }

  // The sectors of an encoded size; InvalidFileSystem unless a valid block
  // size.
  std::uint32_t DecodeSectorsCount(signed char code) const;
  signed char EncodeSectorsCount(std::uint32_t sectors) const;

  // Record `record` of the MFT, following the redirect; a written record of
  // the mirror's range is also written to $MFTMirr.
  void ReadWriteFileRecord(bool write, void* buffer, unsigned long long record);
  // Item `index` of `sectors` sectors of the file mapped by `runs`.
  void ReadWriteFile(bool write, void* buffer, const StoredRunlist& runs, unsigned long long index, std::uint32_t sectors);

  // Reads what every operation starts from: the $MFT runlist, the record
  // count, the mirror, $Boot's first run and the label.
  void MinimalReadControlStructures();
  // The MFT bitmap; records 0 to 15 must be in use.
  void LoadMFTBitmap();
  // The bitmap of `bits` bits held by the named attribute of `file`; a
  // missing or unreadable attribute is the error (code, text).
  void LoadBitmap(Bitmap& out, unsigned long long bits, bool allowResident, File& file, std::uint32_t type,
                  const char16_t* name, std::uint32_t nameLength, unsigned int code, const unsigned short* text);
  // Adds every run of the named attribute to `out`; its data size, or 0 for
  // a missing, resident, flagged or sparse attribute.
  unsigned long long LoadRunlist(StoredRunlist& out, File& file, std::uint32_t type, const char16_t* name,
                                 std::uint32_t nameLength);
  unsigned int BootClusters() const { return m_bootClusters; }
  unsigned int FirstRunRecords() const { return m_firstRunRecords; }
  const unsigned short* Label() const { return label; }

  // The VCN step of an index buffer of `bytes` bytes: clusters, or 512-byte
  // units for a buffer smaller than a cluster.
  std::uint32_t IndexClusters(std::uint32_t bytes) const;
  // The byte length of a label: UTF-16 units up to the terminator, at most 32.
  static std::uint32_t LabelLength(const unsigned short* text);
  // Checks an index root; the number of its entries with a child.
  std::uint32_t CheckIndexRoot(const NTFSAttrHeader* attr) const;
  // Checks an index node of `size` bytes from its header; the number of its
  // entries with a child.
  std::uint32_t CheckIndexBuffer(const NTFSIndexNode& node, std::uint32_t size, std::uint32_t step) const;
  // Checks the whole B-tree of an index root of `file`; leaves of two-level
  // indexes are queued and checked later by CheckIndexNodes.
  void CheckIndex(const NTFSAttrHeader* root, File& file);
  void CheckIndexNodes();
  // Hands every entry of the named index of `directory` to `receiver`.
  void TraverseIndex(File& directory, const char16_t* name, std::uint32_t nameLength, IndexTraverser& receiver);
  // The file reference of an entry of a directory index, of the "$O" index
  // of $ObjId and of the "$R" index of $Reparse; a malformed entry is
  // CorruptIndex.
  static NTFSFileReference FileRefFromDirectory(const NTFSIndexRecord& entry);
  static NTFSFileReference FileRefFromObjectId(const NTFSIndexRecord& entry);
  static NTFSFileReference FileRefFromReparsePoint(const NTFSIndexRecord& entry);
  void SetSkipIndexContent(bool skip) { m_skipIndexContent = skip; }
  const unsigned long long* IndexSectorsByLog() const { return m_indexSectorsByLog; }
  std::size_t PendingLeaves() const { return m_pendingLeaves.size(); }

  // ---- Index rebuild ------------------------------------------------------

  // Removes the entries of records clear in the filter bitmap from a root
  // that holds its whole index; false when nothing changed or the index has
  // buffers (its directory is then marked in the large-index bitmap). The
  // caller saves the record.
  bool DeleteFilesFromIndexRoot(FileRecord& record, NTFSAttrHeader* root);
  // Rebuilds the named index without those entries, densely packed over
  // its old buffers.
  void DeleteFilesFromIndex(File& directory, const char16_t* name, std::uint32_t nameLength,
                            NTFSFileReference (*toReference)(const NTFSIndexRecord&));
  // "$I30", and "$O" of $ObjId and "$R" of $Reparse.
  void DeleteFilesFromIndexes(File& file);
  // The sectors a rebuild of the named index (or of the three) will write,
  // added to the deletion work; the padding of non-resident index bitmaps
  // goes to its counters 1 to 7.
  void CalculateDeleteFilesFromIndex(File& file, const char16_t* name, std::uint32_t nameLength);
  void CalculateDeleteFilesFromIndexes(File& file);
  unsigned long long DeletionWork(unsigned int i) const { return m_deletionWork[i]; }
  // Writes a bitmap into the named attribute; bits and bytes beyond it take
  // `fill`. A missing or too short attribute is the error (code, text).
  void SaveBitmap(const Bitmap& bitmap, unsigned char fill, File& file, std::uint32_t type, const char16_t* name,
                  std::uint32_t nameLength, unsigned int code, const unsigned short* text);

  // ---- Used clusters ------------------------------------------------------

  // Which non-resident attributes of a file (by its base record) are file-
  // system metadata, and which count as used clusters.
  static bool FSMetaBitmapFilter(const NTFSAttrHeader& attr, unsigned long long record);
  static bool BlockBitmapFilter(const NTFSAttrHeader& attr, unsigned long long record);
  // Marks the clusters of the record's accepted attributes; a cluster met
  // twice is CorruptRunList.
  void UpdateBitmap(FileRecord& record, Bitmap& bitmap, bool (*filter)(const NTFSAttrHeader&, unsigned long long));

  // The clusters of the named attribute's non-sparse runs leave the used
  // bitmap (unless `keep`) and the required-cluster counts; its allocated
  // clusters.
  unsigned long long MarkDataAsUnused(File& file, bool keep, std::uint32_t type, const char16_t* name,
                                      std::uint32_t nameLength);
  // Whether the record refers to clusters or to the indexes and names that
  // the full reading checks.
  static bool HasUpdatableAttributes(FileRecord& record);
  // The compression unit of an extent at VCN 0 in clusters: 1 uncompressed,
  // 0 for a form the processor cannot read.
  std::uint32_t GetCompressionUnit(const NTFSAttrHeader& attr) const;
  // The root directory's page files (when they are excluded) and the
  // excluded record, sorted; null when there is none.
  std::unique_ptr<FileList> EnumeratePagefiles();
  // After a restore that left files out: frees every record outside the
  // filter bitmap, rebuilds the MFT bitmap and $Bitmap from the records
  // kept, drops the index entries of the freed records and empties
  // $LogFile. It writes as it goes: an error leaves the volume partly
  // rewritten.
  void DeleteExcludedFiles();
  // Orders index entries by the record number of their file reference.
  static bool CompareIndexRecords(const NTFSIndexRecord* a, const NTFSIndexRecord* b) {
    return Get(a->fileRef) < Get(b->fileRef);
  }

  unsigned long long ReqBlocks(unsigned int i) const { return m_reqBlocks[i]; }
  unsigned long long FreeBlocks() const { return freeBlocks; }
  unsigned long long BadBlocks() const { return badBlocks; }
  unsigned long long FileCount() const { return fileCount; }
  unsigned long long DirectoryCount() const { return directoryCount; }
  unsigned long long FileBytes() const { return fileBytes; }
  unsigned long long MinimalCloneSectors() const { return minimalCloneSectors; }
  unsigned int Flags() const { return fsFlags; }
  unsigned long long FreeRecordCount() const { return m_freeRecordCount; }
  unsigned long long ExtraLinkCount() const { return m_extraLinkCount; }
  unsigned long long LogClusters() const { return m_logClusters; }
  bool BackupBootInMiddle() const { return m_backupBootInMiddle; }
  unsigned long long ObjIdRecord() const { return m_objIdRecord; }
  unsigned long long ReparseRecord() const { return m_reparseRecord; }
  const Bitmap& RecordsToUpdate() const { return m_recordsToUpdate; }

  // Checks the entries of an attribute list of `length` bytes held by `base`.
  void CheckAttributeList(const unsigned char* entries, std::uint32_t length, const FileRecord& base) const;

  // Rescales and rewrites the file's non-resident attribute list after a
  // cluster-size change, through the destination processor.
  void UpdateAttributeList(File& file);

  // ---- Format (ntfs_format_volume.cpp) -----------------------------------

  // Chooses the cluster, FILE record and index-buffer sizes of a new volume
  // on this partition and its fixed layout: the $Boot, $MFT and $MFTMirr
  // places and the end of the system area for each larger cluster class.
  // FormatImpossible for sectors below 512 bytes or an invalid cluster size.
  void CalculateFormatParameters(const FormatParameters& format);
  // What the parameter calculation decides after the layout: the cluster
  // count, the $LogFile clusters, the clusters left free, the hidden
  // sectors, the label and whether the volume is checked at its next start.
  void SetNewVolume(unsigned long long clusters, unsigned long long logClusters, unsigned long long freeClusters,
                    unsigned int hiddenSectors, const unsigned short* volumeLabel, bool forceCheck);
  // Fills a freshly created, empty base record with the attributes of its
  // system file (records 16 and up: not in use).
  void InitFileRecord(FileRecord& record);
  // Inserts at `position` a non-resident attribute of one run covering
  // `size` bytes from `lcn`, and moves `position` past it.
  void CreateNonresAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type, const char* name,
                        unsigned long long lcn, unsigned long long size);
  // The $FILE_NAME value of system file 0 to 10 (in the root, with the
  // format's times); its length, written to `destination` unless null.
  std::uint32_t GetFileNameStream(unsigned long long record, void* destination);
  // The data size and the first cluster of the system files a format
  // writes.
  unsigned long long FileSize(unsigned long long record) const;
  unsigned long long FileFirstBlock(unsigned long long record) const;
  // The format's time, fixed at its first use.
  unsigned long long GetNTTime();
  // The LCN of the last $MFTMirr cluster of the layout with clusters 2^k
  // times the chosen size (k = 0: the layout written); also the new
  // volume's carried-count table (ReqBlocks).
  unsigned long long SystemAreaEnd(unsigned int k) const { return k < 8 ? m_systemAreaEnd[k] : 0; }
  std::uint32_t IndexSectors() const { return m_indexSectors; }
  unsigned int HiddenSectors() const { return m_hiddenSectors; }
  bool ForceCheck() const { return m_forceCheck; }

  // ---- Placement of a resize (ntfs_placement.cpp) -----------------------

  // The plan of a resize, in destination-sized pieces of source clusters.
  // The source keeps the window [windowStart, windowEnd) whose carried
  // pieces keep their disk position, the carried pieces below it, the free
  // pieces of the window that receive pieces from elsewhere and the
  // placement index of the first rebuilt metadata cluster; the destination
  // keeps the same window in its own clusters.
  struct PlacementPlan {
    unsigned long long windowStart = 0;      // source
    unsigned long long windowEnd = 0;        // source
    unsigned long long placedBelow = 0;      // source: carried pieces below the window
    unsigned long long windowFill = 0;       // source: window holes filled from elsewhere
    unsigned long long metadataIndex = 0;    // source: placement index of the rebuilt metadata
    unsigned long long destWindowStart = 0;  // destination
    unsigned long long destWindowEnd = 0;    // destination
  };
  // What a cluster-enlarging resize builds for placement: the metadata area
  // [metaStart, metaEnd) and its compact start, the placement array by
  // leader rank, the leaders of the carried-cluster ordinals, the clusters
  // [inPlaceFirst, + bits) whose blocks stay in place with the placeholder
  // slots of those blocks, the kept range of the overlap and the end of the
  // placed area. Filled by the enlarging road's planning, or by tests.
  struct EnlargePlacement {
    unsigned long long metaStart = 0;
    unsigned long long metaEnd = 0;
    unsigned long long metaCompactStart = 0;
    NumberArray placement;
    bool placementFilled = false;
    Bitmap leaders;
    std::unique_ptr<FastBitmap<Bitmap>> leaderRank;
    Bitmap inPlace;
    unsigned long long inPlaceFirst = 0;
    unsigned long long inPlaceCount = 0;
    std::unique_ptr<ShiftedBitmap<Bitmap>> inPlaceView;
    std::unique_ptr<FastBitmap<ShiftedBitmap<Bitmap>>> inPlaceRank;
    Bitmap zeroSlots;
    unsigned long long keptStart = 0;
    unsigned long long keptEnd = 0;
    unsigned long long keptCursor = 0;
    unsigned long long placedEnd = 0;
    // Builds the rank structures over `leaders` and `inPlace` and the
    // in-place count.
    void BuildRanks();
  };

  PlacementPlan& Plan() { return m_plan; }
  const PlacementPlan& Plan() const { return m_plan; }
  EnlargePlacement& Enlarge() { return m_enlarge; }
  // The counts over the carried map (the used-cluster bitmap as read for a
  // resize) and its view at the destination's grain; built when the resize
  // starts, after the cluster factors are set.
  void BuildCarriedRanks();
  const FastBitmap<Bitmap>& CarriedRank() const;
  const FactoredBitmap<FastBitmap<Bitmap>>& CarriedPieces() const;
  // The cursors of a validation pass: one past the last filled window piece
  // and one past the last placed cluster.
  void SetPlacementCursors(unsigned long long windowCursor, unsigned long long placedEnd) {
    m_windowCursor = windowCursor;
    m_placedEnd = placedEnd;
  }
  unsigned long long WindowCursor() const { return m_windowCursor; }
  unsigned long long PlacedEnd() const { return m_placedEnd; }
  // The destination cluster of placement index `n`: the carried pieces
  // outside the window in source order, then the rebuilt metadata.
  unsigned long long BlockPlacement(unsigned long long n) const;
  // The destination cluster of carried source piece `piece`.
  unsigned long long RemapBlock(unsigned long long piece) const;
  // A destination cluster nothing else uses, now reserved; FullCopyingRequired
  // when none is left.
  unsigned long long AllocateBlockForAttrlist();

  // While set, record I/O and non-resident attribute lists go through the
  // destination processor of a resize.
  void SetRedirect(NTFSProcessor* destination, bool redirect) {
    m_destination = destination;
    m_redirect = redirect;
  }
  bool Redirected() const { return m_redirect && m_destination != nullptr; }
  NTFSProcessor* Destination() const { return m_destination; }
  // The cluster-size change of a resize (1 and 1 when unchanged).
  void SetClusterFactors(std::uint32_t shrink, std::uint32_t enlarge) {
    m_shrinkFactor = shrink == 0 ? 1 : shrink;
    m_enlargeFactor = enlarge == 0 ? 1 : enlarge;
  }
  std::uint32_t ShrinkFactor() const { return m_shrinkFactor; }
  std::uint32_t EnlargeFactor() const { return m_enlargeFactor; }

  // ---- Record updating of a resize (ntfs_update.cpp) --------------------

  // Rewrites a loaded record in memory for the destination volume; true when
  // anything changed. An extent that cannot be kept is FullCopyingRequired,
  // or, with `dropped`, is removed from the record and counted there.
  bool UpdateFileRecord(FileRecord& record, std::uint32_t* dropped);
  // The validation pass: every pending record is rewritten in memory and
  // either found unchanged (and leaves the pending set) or shown to fit;
  // the files that no longer fit are split into patches. Records in `skip`
  // are not looked at; with `unchanged` they also leave the pending set.
  void TryUpdateOrSplit(const Bitmap& skip, Bitmap* unchanged);
  // Rewrites `count` records in place: reads them into `buffer`, writes the
  // changed ones; `numbers` is overwritten.
  void UpdateFileRecords(unsigned long long* numbers, unsigned long long count, void* buffer);
  // The index rewrite of one $INDEX_ROOT after a cluster-size change, for
  // File::EnumAttrs; the destination rewrites the blocks.
  void UpdateIndex(NTFSAttrHeader* root, File* file);
  void DoUpdateIndex(NTFSAttrHeader* root, File* file, const NTFSProcessor& source);
  // The records still to be written by a resize (a copy of the MFT bitmap
  // when read for a resize), and the base records whose non-resident list
  // or index blocks are rewritten once the data is in place.
  Bitmap& PendingRecords() { return m_recordsToUpdate; }
  Bitmap& RewriteRecords() { return m_largeIndexDirs; }
  Bitmap& MutableMftBitmap() { return m_mftBitmap; }
  unsigned long long* WorkCounters() { return m_indexSectorsByLog; }

  // ---- Resize planning and driver (ntfs_resize.cpp) ---------------------

  // FullCopyingRequired when the $MFT's leading records or the mirror (or
  // the `records` records from `lcn`) would not stay contiguous.
  void CheckMFTFragmentation() const;
  void CheckMFTFragmentation(unsigned long long lcn, unsigned long long records) const;
  // One bit per record, set for all but the records of $MFT, $LogFile,
  // $Bitmap and $BadClus and their extension records.
  void SelectSpecialFiles(Bitmap& skip);
  // On the source: the window of carried clusters that keep their disk
  // place, validated, with a fallback layout; no window when none holds.
  void CalculateIntersection();
  // The whole resize, on the source, towards `destination`.
  void ResizeTo(NTFSProcessor* destination);
  void CopyData();
  void CopyBlocks(unsigned long long* pieces, unsigned long long count, void* buffer);
  void ReadAndUpdateBlocks(unsigned long long* pieces, unsigned long long count, void* buffer,
                           unsigned long long& recordsUpdated);
  // The `n`-th carried piece at or after `piece`, or kNone.
  unsigned long long NthCarriedPiece(unsigned long long piece, unsigned long long n) const;
  bool KeepsStart() const { return m_noShift; }

  // ---- Cluster enlargement (ntfs_enlarge_table.cpp, ntfs_compress.cpp) -----

  // The new cluster size of an attribute that spans several records and is
  // compressed or sparse, where the fill's count differs from the estimate
  // the record rewrite makes from its first extent alone.
  struct ComprSizePatch {
    unsigned long long record = 0;  // the record holding the first extent
    std::uint16_t attrId = 0;
    unsigned long long blocks = 0;  // allocated new clusters
  };
  // Sizes the source block table (K slots per destination cluster, from the
  // destination's estimate) and the seen bitmap; the fill's first step.
  void PrepareSrcBlockTable(Bitmap& seen);
  // The table of the whole volume: which source clusters, in VCN order,
  // fill each cluster of the destination; sets the data block count.
  void FillSrcBlockTable();
  // Appends one extent of an attribute from slot `position`; `vcn` is the
  // VCN it must start at (and comes back as the one after it).
  void FillTableFromAttr(unsigned long long& position, Bitmap& seen, unsigned long long& vcn, bool& pendingSparse,
                         NTFSAttrHeader* extent, unsigned int unit);
  // Pads the attribute that began at slot `start` to a whole block and
  // judges its compression units.
  void FinishFillTable(unsigned long long& position, unsigned long long start, bool pendingSparse, unsigned int unit);
  // The source cluster of used-cluster ordinal `ordinal`, or kNone.
  unsigned long long BlockBitmapFind(unsigned long long ordinal) const;
  // The attribute's compression unit in source clusters (1 uncompressed);
  // the first compressed attribute creates the code table and the map.
  unsigned int InitDecompressMap(const NTFSAttrHeader* extent);
  // Decompresses, in `data`, the marked units of table blocks [first,
  // first + count) as read there (a destination cluster each, placeholders
  // read as zeros). Corrupt data is CorruptRunList naming the record and VCN.
  void DecompressBlocks(unsigned long long first, unsigned long long count, unsigned char* data) const;
  // LZNT1 over one unit of 8, 16, 32 or 64 KiB, in place; false for data
  // that cannot be LZNT1.
  static bool DecompressUnit(void* buffer, unsigned int size);
  // The header rules of a rewritten extent: the unit exponent for the new
  // cluster, and the new compressed size of a first extent in destination
  // clusters (`mapped` new clusters of data, `real` old clusters of data).
  void ApplyNewCompressionUnit(NTFSNonresAttr& extent) const;
  unsigned long long NewCompressedBlocks(unsigned long long record, std::uint16_t attrId, unsigned long long oldBytes,
                                         unsigned long long mapped, unsigned long long real) const;
  const ComprSizePatch* FindComprSizePatch(unsigned long long record, std::uint16_t attrId) const;
  unsigned long long ComprSizePatchCount() const { return m_comprPatchCount; }
  const ComprSizePatch& ComprSizePatchAt(unsigned long long i) const;
  NumberArray& SrcBlockTable() { return m_srcBlockTable; }
  NumberArray& DecompressMap() { return m_decompressMap; }
  bool HasDecompressMap() const { return m_unitCodes[1] == 1; }
  // The unit-size code table: index 1 is 1, index 2 the continuation code
  // 2 when it exists, then unit sizes in sectors; the highest used index.
  const unsigned char* UnitCodes() const { return m_unitCodes; }
  unsigned int UnitCodeTop() const { return m_unitCodeTop; }
  bool HasContinuationCode() const { return m_unitCodes[2] == 2; }
  unsigned long long DataBlocks() const { return m_dataBlocks; }
  // Whether an attribute keeps its compression in smaller units of the
  // larger cluster.
  bool KeepsCompression() const { return m_keepsCompression; }

  // ---- Cluster enlargement: placement and copy (ntfs_enlarge.cpp) --------

  // On one disk: the shift of the destination that lines most blocks up
  // with their source clusters, the blocks that then stay in place (out of
  // the table) and the metadata area; elsewhere only the metadata area.
  void CalculateExactBlockBitmap();
  // s + K for the source cluster s under slot 0 of a block that can stay
  // in place within [minimum, maximum] (and of residue `residue` mod K
  // unless kNone), else kNone.
  unsigned long long DestinationBlockShift(unsigned long long block, unsigned long long minimum,
                                           unsigned long long maximum, unsigned long long residue) const;
  // The destination cluster and the sector in it where sector `sector` of
  // the used cluster of `ordinal` lies.
  std::pair<unsigned long long, unsigned long long> RemapBlockSource(unsigned long long ordinal,
                                                                     unsigned int sector) const;
  // The write order and the destination cluster of every block, and the
  // read-ahead that keeps an overlapping copy from overwriting unread data.
  void PrepareEnlargeCluster();
  void SortSrcBlockTable(unsigned long long first, unsigned long long end);
  void InitOrderArray(NumberArray& order, unsigned long long first, unsigned long long end, unsigned long long low,
                      unsigned long long high);
  // The copy of every block of the table, decompressing and relocating the
  // boot code on the way, then the zeroing of the placeholder slots of the
  // blocks in place.
  void CopyDataEnlargeCluster();
  // Rewrites one extent's header and emits its runs for the larger
  // cluster; false when it keeps no new cluster of its own.
  bool UpdateAttributeEnlargeCluster(const FileRecord& record, NTFSNonresAttr& extent, RunlistBuilder& builder);
  std::uint32_t ReadAhead() const { return m_readAhead; }
  // The boot area a format writes (sectors of 512 bytes), before its
  // parameters are filled in.
  static void BootAreaTemplate(unsigned char* out);
  static std::uint32_t BootAreaTemplateBytes();

  // ---- File splitting and patches (ntfs_split.cpp) ----------------------

  // A record image written after the data copy.
  struct RecordPatch {
    unsigned long long number = 0;
    std::vector<unsigned char> image;  // update sequence applied
  };
  // Destination clusters: the first `used` receive `data`, the rest are
  // released.
  struct BlockPatch {
    std::uint32_t used = 0;
    std::vector<unsigned long long> clusters;  // ascending
    std::vector<unsigned char> data;           // used x destination cluster bytes
  };

  // Splits the file whose base record is named into extents that fit its
  // records, as patches; every record of the file leaves the pending set.
  void SplitFile(const NTFSFileReference& base);
  // The phases of SplitFile, in the order it runs them.
  struct SplitRun;
  void SplitCollectListedAttributes(SplitRun& run);
  void SplitCollectRecordAttributes(SplitRun& run);
  // Every non-resident attribute re-cut into extents that fit a record.
  void SplitRecutExtents(SplitRun& run);
  void SplitPlaceMftData(SplitRun& run);
  // A resident list of every other node, behind the types below it.
  void SplitBuildList(SplitRun& run);
  void SplitAssignRecords(SplitRun& run);
  // New extension records, from record 24 upward.
  void SplitAddExtensionRecords(SplitRun& run);
  // Attribute ids per record, and the list entries naming them.
  void SplitNumberAttributes(SplitRun& run);
  // Takes record `r` out of the records still to update.
  void LeaveUnpending(unsigned long long r);
  // Re-cuts the non-resident attribute behind `*position` into extents of at
  // most `avail` bytes, inserted at `position`; `firstLimit` (kNone: none)
  // forces the first cut at that VCN.
  void ResplitAttribute(AttrListEntry**& position, std::uint32_t avail, unsigned long long firstLimit);
  // A block patch for a non-resident attribute list: the new list (when
  // `listNode` is given, which then becomes its non-resident attribute)
  // and the release of the old list's clusters. The patch data to receive
  // the list entries, or null.
  unsigned char* MakeAttrlistPatch(AttrListEntry** listNode, NTFSAttrHeader* oldList);
  void AddFileRecordPatches(const NTFSFileReference* references, std::uint32_t known, std::uint32_t used,
                            AttrListEntry* nodes, const NTFSFileRecord& baseHeader);
  void AddFileRecordPatch(FileRecord& record);
  void ApplyPatches();
  void DeleteAllPatches();
  unsigned long long PatchSectorsCount() const;
  const std::vector<RecordPatch>& RecordPatches() const { return m_recordPatches; }
  const std::vector<BlockPatch>& BlockPatches() const { return m_blockPatches; }

  // The node list of a split: a new extent after `*position` (which then
  // names it), a copy of an attribute, the link naming the extent of
  // `attr`'s attribute at `vcn` among the nodes of its type after `start`
  // (null when there is none), and the release of a list.
  static void CreateNonresAttribute(AttrListEntry**& position, const NTFSAttrHeader& templ, const unsigned char* runs,
                                    std::uint32_t runsLength, unsigned long long firstVcn, unsigned long long nextVcn);
  static void CloneAttribute(AttrListEntry**& position, const NTFSAttrHeader& attr);
  static AttrListEntry** FindAttribute(AttrListEntry** start, const NTFSAttrHeader& attr, unsigned long long vcn);
  static void FreeAttrubutes(AttrListEntry* list);

 protected:
  std::uint32_t m_recordSectors = 0;
  std::uint32_t m_indexSectors = 0;
  unsigned long long m_totalSectors = 0;
  unsigned long long m_mftRecordCount = 0;
  unsigned long long m_mirrorRecordCount = 0;
  unsigned long long m_mftLcn = 0;
  unsigned long long m_mirrorLcn = 0;
  StoredRunlist m_mftRunlist;
  Bitmap m_mftBitmap;
  unsigned int m_bootClusters = 0;
  unsigned int m_firstRunRecords = 0;
  std::vector<VsnLsn> m_pendingLeaves;
  std::uint32_t m_indexRecordSectors = 0;
  bool m_skipIndexContent = false;
  unsigned long long m_indexSectorsByLog[7] = {};
  Bitmap m_filterBitmap;
  bool m_filterActive = false;
  // The clusters of the MFT bitmap, the log and $Bitmap of a filtered
  // reading, which its image holds for the clean-up after the restore.
  Bitmap m_cleanUpClusters;
  Bitmap m_usedClusters;
  Bitmap m_metaClusters;
  Bitmap m_recordsToUpdate;
  bool m_excludePagefiles = false;
  unsigned long long m_excludedRecord = 0;
  unsigned long long m_freeRecordCount = 0;
  unsigned long long m_extraLinkCount = 0;
  unsigned long long m_reqBlocks[8] = {};
  unsigned long long m_logClusters = 0;
  bool m_backupBootInMiddle = false;
  unsigned long long m_objIdRecord = kNone;
  unsigned long long m_reparseRecord = kNone;
  Bitmap m_largeIndexDirs;
  // Kept files with an attribute list, for DropListedNamesInFreedDirectories.
  std::vector<unsigned long long> m_listedFiles;
  unsigned long long m_deletionWork[8] = {};

 private:
  // The phases of ResizeTo, on the source, in the order it runs them.
  struct ResizeRun;
  void ResizePlanPlacement(ResizeRun& run);
  void ResizeCountWork(ResizeRun& run);
  void ResizeMapMft(ResizeRun& run);
  void ResizeWriteBootSectors(ResizeRun& run);
  void ResizeUpdateRecordsNotCopied();
  void ResizeRebuildIndexes(ResizeRun& run);
  void ResizeWriteMirror(ResizeRun& run);
  bool ResizeCarryLabel(ResizeRun& run);
  void ResizeCarryRecordedSectors(ResizeRun& run);

  // The records [first, end) of one MFT transfer, at `buffer`.
  struct MftTransfer {
    unsigned char* buffer;
    unsigned long long first;
    unsigned long long end;
  };
  using MftVisitor = std::function<void(unsigned long long number, unsigned char* image, const MftTransfer& transfer)>;
  // The one pass over the MFT's records, in number order: every record, or
  // with `inUseOnly` those the MFT bitmap marks. Consecutive records of one
  // MFT run are read in one transfer of at most `batch` records into
  // `buffer`; a record the run ends inside is read piece by piece. Each
  // transfer is read whole before its records are visited.
  void ScanMftRecords(AlignedBuffer& buffer, unsigned long long batch, bool inUseOnly, const MftVisitor& visit);
  // The MFT pass of the full reading: every record checked and its
  // clusters claimed once.
  void ScanMft(Bitmap& claimed);
  void ScanRecord(FileRecord& record, unsigned long long number, const unsigned char* image, Bitmap& claimed);
  void ClaimClusters(FileRecord& record, unsigned long long number, Bitmap& claimed);
  // Counts the names of a base record and, for a user file, the file and its
  // data bytes.
  void CountNames(File& file, unsigned long long number);
  void UpdateLinkCount(NTFSAttrHeader* attr, File* file);
  void UpdateUsefulInformation(NTFSAttrHeader* attr, File* file);
  void CheckIndexAttribute(NTFSAttrHeader* attr, File* file);
  void RemovePagefiles();
  // The pieces of DeleteExcludedFiles.
  void ResetLogFile(AlignedBuffer& buffer);
  void KeepOrFreeRecord(FileRecord& record, unsigned long long number, const unsigned char* image, Bitmap& kept,
                        Bitmap& clusters);
  // A kept file's names in directories the filter left out go, so that
  // every name it keeps lies in a directory that is still there.
  bool DropNamesInFreedDirectories(FileRecord& record);
  // The same for the files whose names an attribute list names (some in
  // extension records), once every record's fate is known: the names go
  // with their list entries, an extension record left empty is freed.
  void DropListedNamesInFreedDirectories(Bitmap& kept);
  void SnapshotMftBitmap(unsigned long long first, unsigned long long count, const unsigned char* bits);
  void SnapshotClusterBitmap(unsigned long long first, unsigned long long count, const unsigned char* bits);
  void SnapshotClaim(const NTFSAttrHeader& attr, unsigned long long target);
  Bitmap m_processedUnits;
  NumberArray m_recordStates;
  Bitmap m_snapshotClaims;
  void CalculateHashValue(CalculateHashInfo& info, FileRecord& base);
  void UpdateHash(CalculateHashInfo& info, FileRecord& record);
  void LoadRecord(FileRecord& record, const NTFSFileReference& ref, CalculateHashInfo& info);
  unsigned long long m_linkTarget = 0;

  // Reads index buffer `number` of `bytes` bytes and checks it as the
  // buffer of VCN `vcn`.
  void ReadIndexBuffer(unsigned char* buffer, const StoredRunlist& runs, unsigned long long number,
                       std::uint32_t bytes, unsigned long long vcn);
  void CheckIndexHeader(unsigned char* buffer, std::uint32_t bytes, unsigned long long vcn, std::uint32_t step) const;

  NTFSProcessor* m_destination = nullptr;
  bool m_redirect = false;
  // The pieces of Format.
  void AddResidentAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type, const char* name,
                       const void* value, std::uint32_t length, unsigned char residentFlags);
  void InsertNonresAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type, const char* name,
                        unsigned long long lcn, unsigned long long clusters, unsigned long long dataSize,
                        unsigned long long initializedSize);
  void WriteBootArea();
  void WriteRootIndex();
  unsigned long long m_systemAreaEnd[8] = {};
  unsigned int m_hiddenSectors = 0;
  bool m_forceCheck = false;
  unsigned long long m_ntTime = 0;
  PlacementPlan m_plan;
  EnlargePlacement m_enlarge;
  std::unique_ptr<FastBitmap<Bitmap>> m_carriedRank;
  std::unique_ptr<FactoredBitmap<FastBitmap<Bitmap>>> m_carriedPieces;
  unsigned long long m_windowCursor = 0;
  unsigned long long m_placedEnd = 0;
  std::uint32_t m_shrinkFactor = 1;
  std::uint32_t m_enlargeFactor = 1;
  bool m_noShift = false;
  // The common tail of the parameter calculation; `resize` selects its
  // refusal.
  void CalculateVolumeTail(const FormatParameters& format, bool resize);
  void WriteRebuiltMetadata();
  // The cluster enlargement's table, decompress map and patches.
  struct ComprRun {
    unsigned long long lcn;
    unsigned long long length;
    unsigned long long vcn;
    unsigned long long record;
  };
  void FillTableFromFile(FileRecord& record, unsigned long long& position, Bitmap& seen);
  void FillAttribute(File* file, FileRecord& holder, NTFSAttrHeader* first, const NTFSAttrListRecord* entry,
                     unsigned long long& position, Bitmap& seen);
  void AddComprSizePatch(unsigned long long record, std::uint16_t attrId, unsigned long long blocks);
  [[noreturn]] void ThrowCorruptUnit(unsigned long long cluster) const;
  bool IsRebuiltAttribute(const NTFSAttrHeader& attr, unsigned long long base) const;
  NumberArray m_srcBlockTable;
  NumberArray m_decompressMap;
  unsigned char m_unitCodes[8] = {};
  unsigned int m_unitCodeTop = 0;
  std::unique_ptr<Common::DynamicBuffer> m_comprPatches;
  unsigned long long m_comprPatchCount = 0;
  std::vector<ComprRun> m_comprRuns;
  unsigned long long m_currentRecord = 0;
  unsigned long long m_dataBlocks = 0;
  std::uint32_t m_readAhead = 0;
  bool m_keepsCompression = false;
  // The leader ordinal of the new cluster an extent (record, attribute id)
  // ends in with sparse VCNs while the next extent holds data for it.
  std::map<std::pair<unsigned long long, std::uint16_t>, unsigned long long> m_boundaryLeaders;
  std::pair<unsigned long long, std::uint16_t> m_boundaryKey{kNone, 0};
  unsigned long long m_boundaryGroup = kNone;
  // Reads `count` pieces of the source cluster size; kNone reads as zeros.
  void ReadPieces(const unsigned long long* pieces, unsigned long long count, void* buffer);
  // The boot relocation of the copy: 0 none, else the template's length.
  unsigned int BootRelocation();
  // Whether destination cluster `j` is free in the new $Bitmap of an
  // enlarging resize.
  bool EnlargedClusterFree(unsigned long long j) const;
  mutable unsigned long long m_findOrdinal = kNone;
  mutable unsigned long long m_findCluster = kNone;
  std::vector<RecordPatch> m_recordPatches;
  std::vector<BlockPatch> m_blockPatches;
  // The pieces of the record update.
  void UpdateIndexRoot(FileRecord& record, NTFSAttrHeader* attr, unsigned long long base);
  void RebuiltSizes(unsigned long long base, unsigned long long& dataSize, unsigned long long& lastVcn,
                    unsigned long long& allocated) const;
};

}  // namespace resizer

// Stores the NTFS processor's creator in slot 10 of the creators table.
void EnableNTFS();
