#pragma once

// The file backup process: what a backup operation runs on the file road.
// It turns the sources of the backup into the archive's selection
// directory, reading them through directory snapshots where it may, and
// has the file builder write that directory. It is also the filter of its
// own backup: the selection's excluded items and page files stay out, and
// the mask, hidden and system rules of FileFilterer apply to the rest.
//
// Calling order: construct, SetMasks, Init, the hidden and system
// switches, AllowResetArchiveBit, Backup (Cancel may come from another
// thread meanwhile), RunPostBackupAction, destroy. The snapshots live from
// Init to RunPostBackupAction or to the destruction, whichever comes first.

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "archive/facade.h"
#include "common/error.h"
#include "processor/backup/dir_snapshot.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_filter.h"
#include "processor/backup/file_sources.h"
#include "processor/diskadm/callbacks.h"
#include "processor/file/file_selection.h"
#include "processor/progress.h"

namespace DaProcessor {

// How a file backup uses snapshots (the values of the backup operation's
// snapshot mode).
enum SnapshotMode : unsigned int { SnapshotRequired = 0, SnapshotIfPossible = 1, NoSnapshot = 2 };

// The folders and files applications add to a backup.
using apps_includes_list = std::list<DirAndIdent>;

// One excluded item as seen through the snapshots: its folder (for a file,
// the folder that holds it) and, for a file, its identifier there. The
// partition is 0 when the item was not found in a snapshot.
struct SnapshottedFile {
  SnapshottedFile() = default;
  SnapshottedFile(const SnapshottedFile&) = delete;
  SnapshottedFile& operator=(const SnapshottedFile&) = delete;
  ~SnapshottedFile();

  unsigned int partitionId = 0;
  i_dir* dir = nullptr;
  file_identifier* ident = nullptr;
  // When set, the entry deletes the folder and the identifier.
  bool owned = true;
};

class FileBackupProcess : public FileFilterer {
 public:
  ~FileBackupProcess() override = default;

  [[nodiscard]] virtual Common::Error Backup(Processor::ProgressCommit* commit) = 0;
  // Ends the snapshots of the backup; `result` is the operation's and is
  // not consulted.
  virtual void RunPostBackupAction(unsigned int result) = 0;
  // From another thread than the one that runs Backup.
  virtual void Cancel() = 0;
  virtual void AllowResetArchiveBit(bool allow) = 0;
};

// What both file backup processes share: the builder writes the selection
// directory their Init made, read through the snapshots in use, with the
// paths Init gathered, and the process as the filter.
class FileBackupProcessCore : public FileBackupProcess {
 public:
  // The builder missing is 0x4000E; no selection directory, 0x40011.
  Common::Error Backup(Processor::ProgressCommit* commit) override;
  void Cancel() override;
  void AllowResetArchiveBit(bool allow) override { m_allowResetArchiveBit = allow; }

  ri_dir* GetSelectionDir() const noexcept { return m_selection.get(); }

 protected:
  // The builder stays the caller's and must outlive the process.
  explicit FileBackupProcessCore(FileBackupBuilder* builder) noexcept : m_builder(builder) {}

  // Makes the selection directory of `sources`, read through `snapshots`
  // unless `mode` is NoSnapshot, and gathers the paths the builder records
  // (the earlier directory and paths go first): the directory's error, or
  // 0x40011 when it selects nothing.
  Common::Error BuildSelection(const std::list<DirAndIdent>& sources, const DirSnapshotCreatorImpl* snapshots,
                               SnapshotMode mode, bool backupMountPointContent);

  std::unique_ptr<ri_dir> m_selection;
  const DirSnapshotCreatorImpl* m_snapshotsInUse = nullptr;
  FileBackupBuilder* m_builder;
  bool m_allowResetArchiveBit = false;
  Archive::PathStrings m_includePaths;
  Archive::PathStrings m_mountPoints;
  Archive::PathStrings m_noDescendPaths;
  Archive::PathStringSet m_forcedChangePaths;
};

class FileBackupProcessImpl : public FileBackupProcessCore {
 public:
  // The builder stays the caller's and must outlive the process;
  // `snapshotFlags` go to the snapshot layer.
  FileBackupProcessImpl(FileBackupBuilder* builder, unsigned int snapshotFlags);
  ~FileBackupProcessImpl() override;
  FileBackupProcessImpl(const FileBackupProcessImpl&) = delete;
  FileBackupProcessImpl& operator=(const FileBackupProcessImpl&) = delete;

  // Resolves the sources of `selection` (the archive at `archivePath` left
  // out), adds the applications' items (`includes` is emptied), builds the
  // selection directory, through snapshots unless `mode` is NoSnapshot,
  // and finds the excluded items in the snapshots. Nothing to include is
  // 0x40011; a required snapshot that cannot be made is the selection
  // directory's error.
  [[nodiscard]] Common::Error Init(Processor::FileSelection* selection, const String& archivePath,
                                   CallbackHandler* handler, apps_includes_list* includes, SnapshotMode mode,
                                   bool backupMountPointContent);
  // Builds the excluded items as the snapshots show them; always succeeds.
  Common::Error SnapshotExcluded();

  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override;
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override;
  using FileFilterer::MatchMask;

  void RunPostBackupAction(unsigned int result) override;

  // What Init made, for the operation and for tests (and the selection
  // directory).
  const std::list<DirAndIdent>& GetIncluded() const noexcept { return m_included; }
  const std::list<DirAndIdent>& GetExcluded() const noexcept { return m_excluded; }
  const std::list<SnapshottedFile>& GetSnapshottedExcluded() const noexcept { return m_snapshottedExcluded; }
  DirSnapshotCreatorImpl& GetSnapshotCreator() noexcept { return m_snapshots; }

 private:
  // Warns once per excluded item (by its place in the list) that it could
  // not be looked at, so it may be backed up after all.
  void WarnUnchecked(std::size_t index, const DirAndIdent& pair) const;

  std::list<DirAndIdent> m_included;
  std::list<DirAndIdent> m_excluded;
  DirSnapshotCreatorImpl m_snapshots;
  std::list<SnapshottedFile> m_snapshottedExcluded;

  // The excluded items' names as resolved, for the warnings.
  std::vector<Common::WString> m_excludedNames;
  mutable std::mutex m_warnLock;
  mutable std::vector<bool> m_warned;
};

}  // namespace DaProcessor
