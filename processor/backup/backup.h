#pragma once

// The backup operation: one object that is at the same time the target
// archive (ImageArchive is a virtual base) and the operation the cycle of
// processor/diskadm/operation.h runs. The source selection picks the road:
// a file selection or file sets take the file road (a file backup process
// over the stream's file builder), disks and partitions the image road.
//
// The cycle: StartComputer, _Prepare (the archive opened for writing; on
// the file road the process made and configured), the execute step (file
// road: _DoFileOperation, then _DoneFileOperation, which closes the
// stream), _Done. Cancel may come from any thread at any moment; it, the
// process's creation, its cancel and its end hold the archive's recursive
// mutex. The image road marks the selected disks and partitions in the
// disk model, hands the stream's sector-image builder to the engine and
// lets the engine's commit write the image (_Commit).

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "processor/backup/compression.h"
#include "processor/backup/dir_snapshot.h"
#include "processor/backup/file_backup_process.h"
#include "processor/backup/file_filter.h"
#include "processor/backup/file_sets_backup_process.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/archive_operation.h"
#include "processor/diskadm/holder.h"
#include "processor/diskadm/support.h"
#include "processor/file/file_selection.h"
#include "resizer/dedup_callbacks.h"
#include "xml/xml_parser.h"

namespace DaProcessor {

class BackupPlace;

// The snapshot flags as the image builder and the file process get them.
inline unsigned int AdjustVssFlags(unsigned int flags) { return flags; }

class Backup : public virtual ArchiveOperationImpl, public virtual SharedBatch {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Backup", kBackupInterfaceId, ArchiveOperation, SharedBatch);

  using SnapshotMode = DaProcessor::SnapshotMode;
  using FileSet = DaProcessor::FileSet;
  // Bits of the filtering options.
  enum FileringFlag : unsigned int { ExcludeHidden = 1, ExcludeSystem = 2, ExcludeByMasks = 4 };
  using FtpConnectionMode = unsigned int;
  // The archive's increment types.
  static constexpr IncrementType Full = 0;
  static constexpr IncrementType Incremental = 1;
  static constexpr IncrementType Differential = 2;

  // The image builder's defaults for the block size and the page files.
  static constexpr unsigned int kDefaultCompressionBlockSize = 262144;
  static constexpr bool kDefaultExcludePagefiles = true;

  // `computer` names the computer to back up (may be null). Each backup
  // gets a point-in-time id of its own.
  explicit Backup(ComputerIdentifier* computer = nullptr);
  ~Backup() override;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  // ---- settings ----
  void SetBackupLevelRaw(bool raw) { m_backupLevelRaw = raw; }
  bool GetBackupLevelRaw() const { return m_backupLevelRaw; }
  void AllowIncrementalBackup(bool allow) { m_allowIncremental = allow; }
  bool GetAllowIncrementalBackup() const { return m_allowIncremental; }
  void SetCompression(Compression compression) { m_compression = compression; }
  Compression GetCompression() const { return m_compression; }
  void SetCompressionBlockSize(unsigned int size) { m_compressionBlockSize = size; }
  unsigned int GetCompressionBlockSize() const { return m_compressionBlockSize; }
  void SetExcludePagefiles(bool exclude) { m_excludePagefiles = exclude; }
  bool GetExcludePagefiles() const { return m_excludePagefiles; }
  void SetSevicePartitionBackup(bool on) { m_servicePartitionBackup = on; }
  bool IsHasServicePartitionBackup() const { return m_servicePartitionBackup; }
  void AllowOverwriteTape(bool allow) { m_overwriteTape = allow; }
  bool GetOverwriteTapeAllowed() const { return m_overwriteTape; }
  void AllowSilentMedia(bool allow) { m_silentMedia = allow; }
  bool GetSilentMediaAllowed() const override { return m_silentMedia; }
  void AllowResetArchiveBit(bool allow) { m_resetArchiveBit = allow; }
  bool GetResetArchiveBitAllowed() const { return m_resetArchiveBit; }
  void SetWriteVssMetadata(bool on) { m_writeVssMetadata = on; }
  bool GetWriteVssMetadata() const { return m_writeVssMetadata; }
  virtual void SetVssFlags(unsigned int flags) { m_vssFlags = flags; }
  unsigned int GetVssFlags() const { return m_vssFlags; }
  void SetBackupSnapshotMode(unsigned int mode) { m_snapshotMode = static_cast<SnapshotMode>(mode); }
  SnapshotMode GetBackupSnapshotMode() const { return m_snapshotMode; }
  void SetSnapshotStoragePath(const Processor::String& path) { m_snapshotStoragePath = path; }
  bool GetSnapshotStoragePath(Processor::String& path) const { return CopyOut(m_snapshotStoragePath, path); }
  void SetSnapshotStorageSizeAbs(unsigned int size) { m_snapshotStorageSizeAbs = size; }
  unsigned int GetSnapshotStorageSizeAbs() const { return m_snapshotStorageSizeAbs; }
  void SetSnapshotStorageSizeRel(unsigned int size) { m_snapshotStorageSizeRel = size; }
  unsigned int GetSnapshotStorageSizeRel() const { return m_snapshotStorageSizeRel; }
  void SetBatchBefore(const Processor::String& command) { m_batchBefore = command; }
  bool GetBatchBefore(Processor::String& command) const { return CopyOut(m_batchBefore, command); }
  void SetBatchAfter(const Processor::String& command) { m_batchAfter = command; }
  bool GetBatchAfter(Processor::String& command) const { return CopyOut(m_batchAfter, command); }
  void SetDescription(const Processor::String& description) { m_description = description; }
  bool GetDescription(Processor::String& description) const { return CopyOut(m_description, description); }
  void IgnoreBadSectors(bool ignore) { m_ignoreBadSectors = ignore; }
  bool GetIgnoreBadSectors() const { return m_ignoreBadSectors; }
  void SetMultiVolumeSnapshot(bool on) { m_multiVolumeSnapshot = on; }
  bool GetMultiVolumeSnapshot() const { return m_multiVolumeSnapshot; }
  void SetDisableDedupeAtSource(bool disable) { m_disableDedupeAtSource = disable; }
  bool GetDisableDedupeAtSource() const { return m_disableDedupeAtSource; }
  void SetBackupMountPointContent(bool on) { m_backupMountPointContent = on; }
  bool GetBackupMountPointContent() const { return m_backupMountPointContent; }
  void SetBackupFileByBlocks(bool on) { m_backupFileByBlocks = on; }
  bool GetBackupFileByBlocks() const { return m_backupFileByBlocks; }
  void SetFtpConnectionMode(FtpConnectionMode mode) { m_ftpConnectionMode = mode; }
  FtpConnectionMode GetFtpConnectionMode() const { return m_ftpConnectionMode; }
  void SetFtpServerCommandPort(unsigned int port) { m_ftpServerCommandPort = port; }
  unsigned int GetFtpServerCommandPort() const { return m_ftpServerCommandPort; }
  void EnableFilteringOption(FileringFlag flag, bool on);
  bool RetrieveFilteringOption(FileringFlag flag) const { return (m_filteringOptions & flag) != 0; }
  void SetFileMasks(const std::list<Processor::String>& masks) { m_fileMasks = masks; }
  void GetFileMasks(std::list<Processor::String>& masks) const { masks = m_fileMasks; }
  void SetFastIncremental(bool on) { m_fastIncremental = on; }
  bool GetFastIncremental() const { return m_fastIncremental; }
  void SetBatch(Processor::Batch* batch) override { m_batch = batch; }
  Processor::Batch* GetBatch() const { return m_batch; }
  // Takes ownership; the creator it replaces is deleted.
  void SetSnapshotCreator(std::unique_ptr<DirSnapshotCreatorImpl> creator) { m_snapshotCreator = std::move(creator); }
  DirSnapshotCreatorImpl* GetSnapshotCreator() const { return m_snapshotCreator.get(); }
  // The signed free-space threshold of the monitor (0: no monitor);
  // nothing in the system sets it but tests.
  void SetFreeSpaceThreshold(long long threshold) { m_freeSpaceThreshold = threshold; }
  long long GetFreeSpaceThreshold() const { return m_freeSpaceThreshold; }
  // How often the monitor asks for the free space, in milliseconds.
  void SetFreeSpacePollInterval(unsigned int milliseconds) { m_freeSpacePollInterval = milliseconds; }
  // The additional information the file builder receives.
  void SetAdditionalInformation(const FileBackupBuilder::Information& info) { m_additionalInfo = info; }
  const FileBackupBuilder::Information& GetAdditionalInformation() const { return m_additionalInfo; }

  // A different type drops a builder made for the old one.
  void SetIncrementType(IncrementType type);

  // ---- target (each forwards to the archive) ----
  bool SelectTarget(const Processor::String& name, rio_dir* directory) { return SelectArchive(name, directory); }
  bool SelectTargetDevice(const Processor::String& name) { return SelectArchive(name, nullptr); }
  bool SelectTarget(BackupPlace* place, bool flag) { return SelectArchive(place, flag); }
  bool SelectTarget(const RecorderInfo* recorder, const Processor::String& name) {
    return SelectArchive(recorder, name);
  }
  bool SelectTargetHidden() { return SelectArchiveHidden(); }
  bool SelectTargetUri(const Processor::String& uri) { return SelectArchiveUri(uri); }
  // Closes the archive stream.
  void ClearTarget() { ClearArchive(); }
  bool _GetTargetDisplayName(Processor::String& name) const { return _GetArchiveDisplayName(name); }

  // A backup opens its archive for writing: 0 success, 7 the storage
  // server has no connection free, anything else a failure.
  open_result Open() override { return OpenWrite(); }
  // The stream's image builder; null without a stream.
  ::BackupImageBuilder* GetBuilder() const;
  // The builder, which the stream no longer destroys; null without a
  // stream.
  ::BackupImageBuilder* CatchBuilder();

  // ---- rotation ----
  // Every N + 1-th backup (by the counter store) is made full; 0 is off.
  void SetRotationScheme(unsigned int scheme) { m_rotationScheme = scheme; }
  unsigned int GetRotationScheme() const { return m_rotationScheme; }
  // The counter store. This class keeps nothing, so with it rotation never
  // changes the increment type; a derived class stores the counter.
  virtual void SetRotationsValue(unsigned int value);
  virtual unsigned int GetRotationsValue();
  void _ReadRotationSettings();
  void _WriteRotationSettings();
  void ResetRotationIncrement();

  // ---- helpers of the roads ----
  // The filter of hidden and system entries and of the masks; null when
  // none of them applies.
  std::unique_ptr<DiskFileFilter> CreateFileFilter() const;
  // Switches the road: a file archive drops the holders, an image archive
  // the file selection; a change of type drops the stream's builder.
  void _SetBackupIsFileArchive(bool file);

  bool _IsBackup() const override { return true; }

  // ---- sources of the file road ----
  // The file road over `selection` (a reference is taken); true.
  bool SelectSource(Processor::FileSelection* selection);
  // The file road over file sets; the additional folder (may be null) is
  // taken over. True.
  bool SelectSource(const std::list<FileSet>& includes, const std::list<FileSet>& excludes,
                    std::unique_ptr<i_dir> additional);
  // Turns the service-partition backup off and drops the string ids and
  // the holders; the file selection and the file sets stay.
  virtual void ClearSource();
  // The applications' items to back up with the selection; a new, empty
  // list owned by the caller.
  virtual std::unique_ptr<apps_includes_list> GetAppIncludesList() const;

  // ---- the operation cycle ----
  bool StartComputer() override;
  using ArchiveOperationImpl::_Prepare;
  // Opens the archive for writing, waiting while the storage server has no
  // connection free (a cancel ends the wait at once), and makes the file
  // process.
  bool _Prepare(Commit* commit) override;
  // The checks both roads make before a builder is taken: a target, its
  // logon. `resolve` first resolves the sources.
  virtual bool _PrepareNoBuilder(bool resolve);
  // Makes and configures the file backup process over the stream's file
  // builder; false after the failure is logged.
  bool BeginFileBackupProcess(Processor::ProgressCommit* progress);
  // Runs the process: success, the cancelled result for 0x4000F, else the
  // failed result with the error as cause (logged). Without a process a
  // failed result.
  Common::Error _DoFileOperation(Processor::ProgressCommit* progress) override;
  // Ends the process's snapshots, deletes it and closes the stream; without
  // a process only closes the stream.
  void _DoneFileOperation() override;
  void Cancel() override;
  void CancelFileBackupProcess();
  void _Done() override;
  bool HasFileBackupProcess() const { return m_process != nullptr; }

  // ---- what the backup records and says about itself (backup_meta.cpp,
  // backup_summary.cpp) ----
  // The meta text as Base64; false, `text` untouched, when there is none.
  bool ExportMetaInformation(Processor::String& text) const;
  // Replaces the meta text by the bytes of a Base64 text; false, the meta
  // text untouched, when the text is no Base64.
  bool ImportMetaInformation(const Processor::String& text);
  // A copy of the meta document's first element of that name, or null.
  std::unique_ptr<xml_parser::tag> GetMetaInformation(const std::string& name) const;
  // Puts a copy of the element into the meta document in place of every
  // element of its name.
  void SetMetaInformation(const xml_parser::tag& element);
  void _ReadMetaInformation(xml_parser& document) const;
  void _WriteMetaInformation(const xml_parser& document);
  // Hands the meta text to an image builder (none: the builder stores no
  // text); what the builder answers is not reported.
  void _SetMetaInformation(::BackupImageBuilder* builder) const;
  // The meta text to the stream's image builder, when there is one.
  void UpdateMetaInformation();
  // The stored meta text, as the image builder receives it.
  const std::string& GetMetaText() const { return m_metaText; }
  void AddFileBackupAdditionalInfo(const Processor::String& key, const Processor::String& value);
  // The "product_info" entry of the additional information; false, `text`
  // untouched, without one.
  virtual bool GetProductInfo(Processor::String& text) const;
  // The "machineinfo" of the first system found whose boot and system
  // partitions are both among the image road's sources; nothing on the
  // file road or without such a system.
  virtual void CollectSystemInfo();
  // The product record: the meta document's "productinfo" on the image
  // road, the "product_info" additional entry on the file road.
  virtual void CollectProductInfo();

  int GetShortOperationName(Processor::String& text) const override;
  // The operation list's line of the backup.
  int GetSummaryText(Processor::String& text) const override;
  // The description the preparation posts (information 1008); its length,
  // 0 for none.
  int _GetSummaryText(Processor::String& text) const override;
  // Appends the display names of the sources, ", " between them.
  virtual int _GetSourceSummaryText(Processor::String& text) const;
  // Appends the display name of one source item; 0 when it has none.
  virtual int _GetDisplayName(Processor::String& text, Processor::Interface* item) const;
  // The exclusion labels and the masks as the description shows them.
  Processor::String _GetExclusionText() const;
  Processor::String _GetMaskText() const;

  // ---- the source selection, as the road switch sees it ----
  const std::vector<Processor::AutoRef<Holder>>& GetSelectedHolders() const { return m_holders; }
  Processor::AutoRef<Processor::FileSelection> GetFileSelection() const { return m_fileSelection; }
  // Why the file road's preparation found no source to read (nothing left
  // once the sources were resolved, say); success when it did not fail so.
  const Common::Error& GetFileSourcesError() const { return m_fileSourcesError; }

  // ---- the image road's sources: holders, string ids and rules ----
  // Declarative sources, resolved into disks and partitions when the
  // backup prepares.
  struct SourceRules {
    // Bit 1: every internal disk; bit 2: every external one (IEEE 1394,
    // USB). The same bits select easy volumes whose disks are all of the
    // class.
    unsigned int diskTypes = 0;
    // Bit 1: the system partition of Windows; bit 2: its boot partition.
    unsigned int volumeRule = 0;
    // Drive letters, one character each.
    std::list<Processor::String> letters;
    // Disk ids (URIs with a "number" query), system device names of disks
    // and volumes, an emulated computer's Linux names; on the local
    // computer also block-device paths and mount points.
    std::list<Processor::String> devices;
  };

  // Each makes an image backup. The holder is appended unless an equal one
  // is selected; true.
  bool SelectSource(Holder* holder);
  bool SelectSource(const std::vector<Processor::AutoRef<Holder>>& holders);
  // The partition with the drive letter; an error event and false when
  // there is none.
  bool SelectSource(unsigned short letter);
  // The disk or partition with the string id, appended even when selected
  // already; an error event and false when there is none.
  bool SelectSourceBySTRID(const Processor::String& strid);
  // Lists the id (an exact duplicate is not listed twice); it is resolved
  // when the backup prepares. True.
  bool AddSourceByStrid(const Processor::String& strid);
  bool SetSourceRules(const SourceRules& rules);
  // True when any rule is set.
  bool GetSourceRules(SourceRules& rules) const;
  // A backup place is no source: false, nothing selected.
  bool SelectSource(BackupPlace* place);
  // The string ids; true when there are some.
  bool GetSource(std::list<Processor::String>& strids) const;
  // The selected holders (image road) or the file selection (file road);
  // true when the list is not empty.
  bool GetSource(std::list<Processor::AutoRef<Processor::Interface>>& sources) const;
  // Whether an equal holder is selected (by its Compare interface).
  bool IsSelected(Holder* holder) const;
  // The applications' sources; none in this system.
  virtual void GetAppSource(std::list<Processor::AutoRef<Processor::Interface>>& sources) const {
    static_cast<void>(sources);
  }
  // Resolves the string ids into holders, then empties the list.
  void PrepareSources();
  // Resolves the rules into disk and partition holders (replacing the
  // holders selected before), then clears them.
  void ResolveRules();

  // ---- the image road ----
  // Writes the image: the engine's commit over the prepared builder; false
  // with no holder, or when the engine reports an error or a cancel. A
  // free-space monitor watches the snapshot storage meanwhile when a
  // threshold is set.
  using OperationImpl::_Commit;
  bool _Commit(Commit* commit) override;
  void _SetParameters(::BackupImageBuilder* builder);
  void _SetDescription(::BackupImageBuilder* builder);

 protected:
  // How long one wait for a busy storage server lasts, in milliseconds.
  virtual unsigned int _ServerWaitTime() const { return GetServerWaitTime(); }
  bool _SetSnapshotStorageParameters() { return true; }


 protected:
  std::vector<Processor::AutoRef<Holder>> m_holders;
  Processor::AutoRef<Processor::FileSelection> m_fileSelection;
  Common::Error m_fileSourcesError;
  std::list<FileSet> m_includeSets;
  std::list<FileSet> m_excludeSets;
  std::unique_ptr<i_dir> m_additionalDir;
  std::vector<Processor::String> m_strids;
  SourceRules m_rules;
  bool m_appSource = false;

 private:
  // The image road's part of _PrepareNoBuilder: the disk model's marks and
  // the check that something is to be backed up.
  bool _MarkImageSources();
  // Marks every backup place of the archive's computer as left out.
  void _ExcludeBackupPlaces();
  // The image road's part of _Prepare once the archive is open.
  bool _PrepareImageBuilder(Commit* commit);
  // A builder prepared but never committed is dropped by the engine.
  void _DropPrelockedBuilder();
  // The filter the image builder reads through its parameters (it does not
  // own it) and the deduplication hook it was given.
  std::unique_ptr<DiskFileFilter> m_imageFileFilter;
  std::unique_ptr<Deduplication::DiskBackupDedupCallback> m_dedupCallback;
  unsigned int m_freeSpacePollInterval = 10000;
  // The engine holds a builder that writes through this backup's stream
  // and has not committed it yet.
  bool m_builderPrelocked = false;

 private:
  static bool CopyOut(const Processor::String& value, Processor::String& out);

  bool m_backupLevelRaw = false;
  bool m_allowIncremental = true;
  Compression m_compression = Normal;
  unsigned int m_compressionBlockSize = kDefaultCompressionBlockSize;
  bool m_excludePagefiles = kDefaultExcludePagefiles;
  bool m_servicePartitionBackup = false;
  bool m_overwriteTape = false;
  bool m_silentMedia = false;
  bool m_resetArchiveBit = false;
  bool m_writeVssMetadata = false;
  unsigned int m_vssFlags = 0;
  SnapshotMode m_snapshotMode = SnapshotIfPossible;
  Processor::String m_snapshotStoragePath;
  unsigned int m_snapshotStorageSizeAbs = 0;
  unsigned int m_snapshotStorageSizeRel = 0;
  Processor::String m_batchBefore;
  Processor::String m_batchAfter;
  Processor::String m_description;
  bool m_ignoreBadSectors = false;
  bool m_multiVolumeSnapshot = false;
  bool m_disableDedupeAtSource = false;
  bool m_backupMountPointContent = false;
  bool m_backupFileByBlocks = true;
  FtpConnectionMode m_ftpConnectionMode = 0;
  unsigned int m_ftpServerCommandPort = 21;
  unsigned int m_filteringOptions = 0;
  std::list<Processor::String> m_fileMasks;
  bool m_fastIncremental = true;
  unsigned int m_rotationScheme = 0;
  Processor::Batch* m_batch = nullptr;
  std::unique_ptr<DirSnapshotCreatorImpl> m_snapshotCreator;
  FileBackupBuilder::Information m_additionalInfo;
  long long m_freeSpaceThreshold = 0;
  // The UTF-8 "metainfo" document as written, an older text, or nothing.
  std::string m_metaText;
  std::unique_ptr<FileBackupProcess> m_process;
  unsigned int m_rotationCounter = 0;
  bool m_rotationStoreUsable = true;
  IncrementType m_savedIncrementType = 0;
};

}  // namespace DaProcessor
