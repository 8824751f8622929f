#pragma once

// The file-set backup process: the second kind of file backup process.
// Instead of a file selection it takes include and exclude sets, each a
// folder, a mask and a recursion switch, and backs up the include sets'
// folders as snapshots taken beforehand show them (the snapshot creator it
// is given holds their roots already). A file is backed up when an include
// set covering its folder matches its name and no exclude set covering
// that folder does; folders that no include set covers are not entered.
// Every file directly in the additional folder is backed up whatever the
// sets say.

#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "archive/facade.h"
#include "common/error.h"
#include "processor/backup/dir_snapshot.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_process.h"
#include "processor/diskadm/callbacks.h"
#include "processor/progress.h"

namespace DaProcessor {

// One file set of a backup: what the backup operation's file sets hold
// for the process.
struct FileSet {
  // The folder, opened through the process's file system (OSFiles).
  String path;
  // Processor::FileMatch syntax; matched case-blind, backslash no escape.
  String mask;
  // The set also covers the folders below its folder.
  bool recursive = false;
};

// A file set as the snapshots show it.
struct FileSetDir {
  FileSetDir() = default;
  FileSetDir(FileSetDir&&) = default;
  FileSetDir& operator=(FileSetDir&&) = default;

  // The partition of the set's folder as the snapshot creator tells it;
  // 0 when none.
  unsigned int partitionId = 0;
  // The set's folder inside the snapshot; null when it has no view there,
  // and then the set covers nothing.
  std::unique_ptr<ri_dir> dir;
  bool recursive = false;
  String mask;
};

class FileSetsBackupProcessImpl : public FileBackupProcessCore {
 public:
  // The builder stays the caller's and must outlive the process; the
  // snapshot creator (null: none) is taken over.
  FileSetsBackupProcessImpl(FileBackupBuilder* builder, std::unique_ptr<DirSnapshotCreatorImpl> snapshots);
  ~FileSetsBackupProcessImpl() override;
  FileSetsBackupProcessImpl(const FileSetsBackupProcessImpl&) = delete;
  FileSetsBackupProcessImpl& operator=(const FileSetsBackupProcessImpl&) = delete;

  // The include sets' snapshotted folders, and the additional folder
  // (taken over, may be null), become the selection directory. No include
  // set with a view, or no snapshot creator, is 0x40011; the additional
  // folder alone never suffices. `archivePath` is not consulted. A set
  // whose folder has no view is named in a warning.
  [[nodiscard]] Common::Error Init(const std::list<FileSet>& includes, const std::list<FileSet>& excludes,
                                   std::unique_ptr<i_dir> additional, const String& archivePath,
                                   CallbackHandler* handler, SnapshotMode mode, bool backupMountPointContent);

  // Appends (view, no identifier) for each include set whose folder has a
  // view without a stored error.
  void GetSourcesForFileBackup(const std::list<FileSet>& includes, std::list<DirAndIdent>& out);
  // Appends one entry per set, in order.
  void FillFileSetDirs(const std::list<FileSet>& sets, std::list<FileSetDir>& out);

  bool DirMatchesIncludeFileSets(unsigned int partition, i_dir* dir) const;
  bool FileMatchesIncludeFileSets(unsigned int partition, i_dir* dir, const String& name) const;
  bool FileMatchesExcludeFileSets(unsigned int partition, i_dir* dir, const String& name) const;

  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override;
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override;
  using FileFilterer::MatchMask;

  void RunPostBackupAction(unsigned int result) override;

  const std::list<FileSetDir>& GetIncludeDirs() const noexcept { return m_includeDirs; }
  const std::list<FileSetDir>& GetExcludeDirs() const noexcept { return m_excludeDirs; }
  DirSnapshotCreatorImpl* GetSnapshotCreator() const noexcept { return m_snapshots.get(); }

 private:
  bool Covers(const FileSetDir& set, unsigned int partition, i_dir* dir) const;
  bool AnyMatches(const std::list<FileSetDir>& sets, unsigned int partition, i_dir* dir, const String& name) const;
  // Names the set's folder once: it has no view in the snapshots.
  void WarnNoView(const String& path);

  std::unique_ptr<DirSnapshotCreatorImpl> m_snapshots;
  std::list<FileSetDir> m_includeDirs;
  std::list<FileSetDir> m_excludeDirs;
  Common::WString m_additionalPath;
  // The additional folder as the snapshot shows it, when it was read from
  // one: its files come with the snapshot's path, not the live one.
  std::unique_ptr<ri_dir> m_additionalView;
  std::set<Common::WString> m_warnedPaths;
};

}  // namespace DaProcessor
