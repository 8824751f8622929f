#pragma once

// The restore operation: one object that is at the same time the archive
// it reads (ImageArchive is a virtual base) and the operation the cycle of
// processor/diskadm/operation.h runs.
//
// Two roads. A file restore copies files and folders of the selected point
// in time into the destination through a file restore process: always for
// a file archive, and for a sector image when archive files were chosen
// (the image's partitions are then mounted by the engine's drivers). A disk
// restore lets the engine commit the partition restores queued in it.
//
// The cycle: select the archive and its point; SelectArchiveFiles,
// SelectDestination and the options; Prepare (the archive opened for
// reading, the file process made); Execute (file road: _DoFileOperation,
// then _DoneFileOperation; disk road: the commit); Done. Cancel may come
// from another thread at any time; it, the process's creation and its end
// hold the archive's recursive mutex, the run itself does not, so a cancel
// reaches the running process.
//
// A restart that a restore would need is never made from here: the result
// says a restart is required and the caller decides.

#include <list>
#include <memory>

#include "processor/backup/archive_pit.h"
#include "processor/backup/file_restore_process.h"
#include "processor/backup/incremental_restore.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/rename_scheduler.h"
#include "processor/diskadm/archive_operation.h"
#include "processor/diskadm/mounter.h"
#include "processor/string.h"

namespace resizer {
class BackupImageReader;
}

namespace DaProcessor {

// The snapshot-restore handler: restores the data of a snapshot-restore
// commit from `reader`; 0 on success. Nothing in this system installs one.
using SnapshotRestoreHandler = unsigned int (*)(resizer::BackupImageReader* reader,
                                                Processor::ProgressCommit* progress);
// The process-wide handler; null clears it.
void SetSnapshotRestoreHandler(SnapshotRestoreHandler handler);
SnapshotRestoreHandler GetSnapshotRestoreHandler();

// Code (module 1) of the error event of a reboot the archive's location
// would not survive.
constexpr unsigned int kRebootLocationCode = 1030;

class Restore : public Processor::SharedRenameScheduler,
                public virtual ArchiveOperationImpl,
                public virtual SharedBatch {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Restore", 0xa168c064, ArchiveOperation, SharedBatch,
                      Processor::SharedRenameScheduler);

  // `computer` (may be null) goes to the archive part.
  explicit Restore(ComputerIdentifier* computer = nullptr);
  ~Restore() override;
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;

  // ---- what and where ----
  void SelectArchiveFiles(const std::list<Processor::String>& files, const std::list<Processor::String>& paths);
  void GetArchiveFiles(std::list<Processor::String>& files, std::list<Processor::String>& paths) const;
  // Empty: each item goes back to where it was backed up from.
  void SelectDestination(const Processor::String& destination) { m_destination = destination; }
  const Processor::String& GetDestination() const { return m_destination; }
  bool SetDestinationUsername(const Processor::String& user);
  bool SetDestinationPassword(const Processor::String& password);
  // False, the output untouched, when the field is empty.
  bool GetDestinationUsername(Processor::String& user) const;
  bool GetDestinationPassword(Processor::String& password) const;
  bool SetEncodedDestinationUsername(const Processor::String& encoded);
  bool SetEncodedDestinationPassword(const Processor::String& encoded);
  bool GetEncodedDestinationUsername(Processor::String& encoded) const;
  bool GetEncodedDestinationPassword(Processor::String& encoded) const;
  void SetMaskList(const std::list<Processor::String>& masks) { m_masks = masks; }
  void GetMaskList(std::list<Processor::String>& masks) const { masks = m_masks; }
  // The archive description the summary shows.
  void SetDescription(const Processor::String& description) { m_description = description; }

  // ---- options ----
  void SetDontRenameUntilReboot(bool on) { m_dontRenameUntilReboot = on; }
  bool GetDontRenameUntilReboot() const { return m_dontRenameUntilReboot; }
  void SetUseOptimizedRestoreForSlowInput(bool on) { m_optimizedForSlowInput = on; }
  bool GetUseOptimizedRestoreForSlowInput() const { return m_optimizedForSlowInput; }
  void SetUseSequentialRestore(bool on) { m_sequential = on; }
  // A named destination is written through its confined view
  // (FileRestoreProcess::SetConfinedDestination).
  void SetConfinedDestination(bool on) { m_confinedDestination = on; }
  bool GetUseSequentialRestore() const { return m_sequential; }
  // 2 overwrite always, 1 keep newer existing files, 0 never overwrite.
  void SetOverwriteMode(unsigned int mode) { m_overwriteMode = mode; }
  unsigned int GetOverwriteMode() const { return m_overwriteMode; }
  void SetDontOverwriteHidden(bool on) { m_dontOverwriteHidden = on; }
  void SetDontOverwriteSystem(bool on) { m_dontOverwriteSystem = on; }
  // With mask mode 2 and masks, existing files are checked one by one.
  void SetPreserveCheck(bool on) { m_preserveCheck = on; }
  // 1 the masks exclude entries, 2 they name destination files to keep.
  void SetMaskMode(unsigned int mode) { m_maskMode = mode; }
  unsigned int GetMaskMode() const { return m_maskMode; }
  void SetTouchRestored(bool on) { m_touchRestored = on; }
  // The destination stood before its caller came (the caller made none):
  // a file restore leaves its mode and owner as they are.
  void SetDestinationStood(bool on) { m_destinationStood = on; }
  void SetUseCommonRoot(bool on) { m_useCommonRoot = on; }
  void SetRestoreMountpointContent(bool on) { m_mountPointContent = on; }
  void SetSnapshotRestoreMode(bool on) { m_snapshotRestore = on; }
  bool GetSnapshotRestoreMode() const { return m_snapshotRestore; }
  void SetUseBareMetal(bool on) { m_useBareMetal = on; }
  // True when existing files are checked one by one (the second switch of
  // the processes' SetOverwriteMode).
  bool OverwriteCheck() const;

  // ---- incremental restore ----
  // True makes the incremental restore when there is none; false destroys
  // it, which takes its engine callbacks out again.
  void SetUseIncrementalRestore(bool on);
  bool GetUseIncrementalRestore() const { return m_incremental != nullptr; }
  // Made, bound to this restore, on first use.
  IncrementalRestore* GetIncrementalRestore();
  void SetPreviousSliceGuid(const Guid& guid) { GetIncrementalRestore()->SetPreviousSliceGuid(guid); }
  // The all-zero GUID without an incremental restore (none is made).
  Guid GetPreviousSliceGuid() const { return m_incremental ? m_incremental->GetPreviousSliceGuid() : Guid(); }
  void RegisterCallback(RestoreOperationCallback* callback) { GetIncrementalRestore()->SetCallback(callback); }

  void SetRenameScheduler(Processor::AutoRef<Processor::RenameScheduler> scheduler) override;
  void SetBatch(Processor::Batch* batch) override { m_batch = batch; }

  // The stream's sector-image reader; null without one.
  resizer::BackupImageReader* GetReader() const;
  // The reader, which the stream no longer destroys.
  resizer::BackupImageReader* CatchReader();

  // The contents of the selected point in time: a file archive's point as
  // a folder, or the mounted partitions of a sector image (one mount per
  // archive computer and point, kept until another is asked for). None
  // when the archive does not open or nothing mounts (logged).
  std::unique_ptr<i_dir> GetContents();
  // The mount GetContents keeps; null before the first mount.
  const Mounter* GetMounter() const { return m_mounter.get(); }

  // ---- the operation cycle ----
  bool _PrepareNoBatch() const { return GetImageStream() != nullptr; }
  // A file archive, or a sector image with archive files chosen.
  bool IsFileOperation() const override;
  bool StartComputer() override;
  using ArchiveOperationImpl::_Prepare;
  bool _Prepare(Commit* commit) override;
  // Makes and configures the file restore process; false after the
  // failure is logged.
  bool _BeginFileRestoreProcess();
  // 0 go on, 2 the archive would not be reachable after the restart the
  // commit needs first; else the base's answer.
  unsigned int _PrepareCommit(Commit* commit) override;
  bool _Commit(Commit* commit) override;
  bool _Commit() override;
  // Success, the cancelled result, the reboot-required result, or a failed
  // result carrying the process's error (logged).
  Common::Error _DoFileOperation(Processor::ProgressCommit* progress) override;
  void _DoneFileOperation() override;
  void Cancel() override;
  void _CancelFileRestoreProcess();
  resizer::BackupImageReader* _CreateReader(ri_file* file) override;
  // The restore has no restorer resolver.
  RestorerResolver* CreateRestorerResolver() const { return nullptr; }
  bool _GetSourceDisplayName(Processor::String& name) const { return _GetArchiveDisplayName(name); }
  int GetSummaryText(Processor::String& text) const override;
  int _GetSummaryText(Processor::String& text) const override;
  // "Recovering"; its length.
  int GetShortOperationName(Processor::String& text) const override;
  bool HasFileRestoreProcess() const { return m_process != nullptr; }
  FileRestoreProcess* GetFileRestoreProcess() const { return m_process.get(); }
  // Puts `process` in place of the one _BeginFileRestoreProcess would make.
  void _SetFileRestoreProcess(std::unique_ptr<FileRestoreProcess> process);

 protected:
  void _CloseArchive() override;
  // In snapshot-restore mode, the reader _CreateReader made is handed here
  // to be wrapped into the snapshot-restore reader (which then owns it),
  // with the archive's network credentials.
  virtual resizer::BackupImageReader* _WrapForSnapshotRestore(resizer::BackupImageReader* reader);
  // The reader a snapshot-restore commit hands to the handler: the
  // stream's reader when it is a snapshot-restore reader, else none.
  virtual resizer::BackupImageReader* _SnapshotRestoreReader() const;
  // Finds the archive for the snapshot-restore reader by `path` (or by the
  // backup place of a hidden archive); false when it is not found.
  virtual bool _LocateSnapshotArchive(resizer::BackupImageReader* reader, const Processor::String& path);

 private:
  static bool CopyOut(const Processor::String& value, Processor::String& out);

  Processor::String m_description;
  Processor::String m_destinationUser;
  Processor::String m_destinationPassword;
  Processor::String m_destination;
  std::list<Processor::String> m_files;
  std::list<Processor::String> m_leftOut;
  std::list<Processor::String> m_masks;
  std::unique_ptr<FileRestoreProcess> m_process;  // under GetMutex()
  std::unique_ptr<Mounter> m_mounter;
  unsigned int m_mountedComputer = 0;
  unsigned int m_mountedPit = 0;
  unsigned int m_overwriteMode = 2;
  unsigned int m_maskMode = 0;
  bool m_touchRestored = false;
  bool m_destinationStood = false;
  bool m_dontOverwriteHidden = false;
  bool m_dontOverwriteSystem = false;
  bool m_preserveCheck = false;
  bool m_useCommonRoot = false;
  bool m_mountPointContent = false;
  bool m_snapshotRestore = false;
  bool m_useBareMetal = false;
  bool m_dontRenameUntilReboot = false;
  bool m_optimizedForSlowInput = false;
  bool m_sequential = false;
  bool m_confinedDestination = false;
  Processor::Batch* m_batch = nullptr;
  std::unique_ptr<IncrementalRestore> m_incremental;
  Processor::AutoRef<Processor::RenameScheduler> m_scheduler;
};

}  // namespace DaProcessor
