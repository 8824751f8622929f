#include "processor/backup/file_sets_backup_process.h"

#include <utility>

#include "archive/selection_dir.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_match.h"
#include "processor/message.h"

namespace DaProcessor {

namespace file_sets_backup_process_cpp { namespace {

using WString = Common::WString;

constexpr unsigned short kDot[] = {'.', 0};
constexpr unsigned int kSetMatchFlags = Processor::MatchNoEscape | Processor::MatchCaseFold;

WString PathOf(i_dir* dir) {
  const unsigned short* path = dir != nullptr ? dir->FullPath() : nullptr;
  return path != nullptr ? WString(path) : WString();
}

// The set's folder opened through the process's file system, or null.
std::unique_ptr<i_dir> OpenSetFolder(const FileSet& set) {
  String path = set.path;
  i_dir* files = OSFiles();
  std::unique_ptr<i_dir> dir(files->OpenDir(path.GetTerminatedBuffer()));
  files->ClearError();
  return dir;
}

} }  // namespace file_sets_backup_process_cpp

FileSetsBackupProcessImpl::FileSetsBackupProcessImpl(FileBackupBuilder* builder,
                                                     std::unique_ptr<DirSnapshotCreatorImpl> snapshots)
    : FileBackupProcessCore(builder), m_snapshots(std::move(snapshots)) {}

FileSetsBackupProcessImpl::~FileSetsBackupProcessImpl() {
  // The selection directory and the set folders read inside the snapshots:
  // they go before the creator and its roots.
  m_selection.reset();
  m_additionalView.reset();
  m_forcedChangePaths.clear();
  m_includePaths.clear();
  m_mountPoints.clear();
  m_noDescendPaths.clear();
  m_additionalPath.clear();
  m_includeDirs.clear();
  m_excludeDirs.clear();
  m_snapshots.reset();
}

void FileSetsBackupProcessImpl::WarnNoView(const String& path) {
  if (!m_warnedPaths.insert(path.ToWString()).second) return;
  Processor::Message(Common::kEventWarning, kDirSnapshotMessageModule, 0, nullptr,
                     String(TEXT_WARNING_FILE_SET_NOT_SNAPSHOTTED), path);
}

void FileSetsBackupProcessImpl::GetSourcesForFileBackup(const std::list<FileSet>& includes,
                                                        std::list<DirAndIdent>& out) {
  if (!m_snapshots) return;
  for (const FileSet& set : includes) {
    std::unique_ptr<i_dir> folder = file_sets_backup_process_cpp::OpenSetFolder(set);
    unsigned int partition = 0;
    std::unique_ptr<ri_dir> view(folder ? m_snapshots->GetSnapshottedDir(folder.get(), partition) : nullptr);
    if (!view || view->IsErrorPending()) {
      WarnNoView(set.path);
      continue;
    }
    DirAndIdent pair;
    pair.dir = std::move(view);
    out.push_back(std::move(pair));
  }
}

void FileSetsBackupProcessImpl::FillFileSetDirs(const std::list<FileSet>& sets, std::list<FileSetDir>& out) {
  for (const FileSet& set : sets) {
    FileSetDir& entry = out.emplace_back();
    entry.recursive = set.recursive;
    entry.mask = set.mask;
    std::unique_ptr<i_dir> folder = file_sets_backup_process_cpp::OpenSetFolder(set);
    if (!folder || !m_snapshots) {
      WarnNoView(set.path);
      continue;
    }
    unsigned int partition = 0;
    std::unique_ptr<ri_dir> view(m_snapshots->GetSnapshottedDir(folder.get(), partition));
    entry.partitionId = partition;
    if (!view) {
      WarnNoView(set.path);
      continue;
    }
    entry.dir.reset(view->OpenDir(file_sets_backup_process_cpp::kDot));
    view->ClearError();
    if (!entry.dir) WarnNoView(set.path);
  }
}

Common::Error FileSetsBackupProcessImpl::Init(const std::list<FileSet>& includes, const std::list<FileSet>& excludes,
                                              std::unique_ptr<i_dir> additional, const String&,
                                              CallbackHandler* handler, SnapshotMode mode,
                                              bool backupMountPointContent) {
  // Without a snapshot creator there are no snapshotted folders to back up.
  if (!m_snapshots) return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  m_snapshots->SetCallbackHandler(handler);
  m_warnedPaths.clear();

  std::list<DirAndIdent> sources;
  GetSourcesForFileBackup(includes, sources);
  if (sources.empty()) return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  std::unique_ptr<i_dir> additionalLive;
  m_additionalPath.clear();
  m_additionalView.reset();
  if (additional) {
    m_additionalPath = file_sets_backup_process_cpp::PathOf(additional.get());
    additionalLive.reset(additional->OpenDir(file_sets_backup_process_cpp::kDot));
    additional->ClearError();
    DirAndIdent pair;
    pair.dir = std::move(additional);
    sources.push_back(std::move(pair));
  }

  // The earlier selection directory goes before the set folders.
  m_selection.reset();
  m_includeDirs.clear();
  m_excludeDirs.clear();
  if (Common::Error built = BuildSelection(sources, m_snapshots.get(), mode, backupMountPointContent); built.Failed())
    return built;
  FillFileSetDirs(includes, m_includeDirs);
  FillFileSetDirs(excludes, m_excludeDirs);
  if (additionalLive && m_snapshotsInUse != nullptr) {
    unsigned int partition = 0;
    m_additionalView.reset(m_snapshots->GetSnapshottedDir(additionalLive.get(), partition));
  }
  return Common::Error();
}

bool FileSetsBackupProcessImpl::Covers(const FileSetDir& set, unsigned int partition, i_dir* dir) const {
  if (partition != 0 && partition != set.partitionId) return false;
  if (!set.dir || dir == nullptr) return false;
  const dir_compare relation = set.dir->CompareDir(dir);
  set.dir->ClearError();
  return relation == DIR_COMPARE_SAME || (set.recursive && relation == DIR_COMPARE_INSIDE);
}

bool FileSetsBackupProcessImpl::AnyMatches(const std::list<FileSetDir>& sets, unsigned int partition, i_dir* dir,
                                           const String& name) const {
  for (const FileSetDir& set : sets)
    if (Covers(set, partition, dir) && Processor::FileMatch(set.mask, name, file_sets_backup_process_cpp::kSetMatchFlags, dir)) return true;
  return false;
}

bool FileSetsBackupProcessImpl::DirMatchesIncludeFileSets(unsigned int partition, i_dir* dir) const {
  for (const FileSetDir& set : m_includeDirs)
    if (Covers(set, partition, dir)) return true;
  return false;
}

bool FileSetsBackupProcessImpl::FileMatchesIncludeFileSets(unsigned int partition, i_dir* dir,
                                                           const String& name) const {
  return AnyMatches(m_includeDirs, partition, dir, name);
}

bool FileSetsBackupProcessImpl::FileMatchesExcludeFileSets(unsigned int partition, i_dir* dir,
                                                           const String& name) const {
  return AnyMatches(m_excludeDirs, partition, dir, name);
}

bool FileSetsBackupProcessImpl::ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry,
                                           const unsigned short* path, const unsigned short* name) const {
  if (!m_includeDirs.empty() && !DirMatchesIncludeFileSets(partition, dir)) return false;
  return FileFilterer::ResolveDir(partition, dir, entry, path, name);
}

bool FileSetsBackupProcessImpl::ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id,
                                            i_dir::iterator* entry, const unsigned short* path) const {
  if (entry == nullptr) return false;
  const file_sets_backup_process_cpp::WString where = path != nullptr ? file_sets_backup_process_cpp::WString(path) : file_sets_backup_process_cpp::WString();
  if (!m_additionalPath.empty() && where == m_additionalPath) return true;
  if (m_additionalView && dir != nullptr) {
    const dir_compare same = m_additionalView->CompareDir(dir);
    m_additionalView->ClearError();
    if (same == DIR_COMPARE_SAME) return true;
  }
  const String name(entry->FileName());
  if (!m_includeDirs.empty() && !FileMatchesIncludeFileSets(partition, dir, name)) return false;
  if (!m_excludeDirs.empty() && FileMatchesExcludeFileSets(partition, dir, name)) return false;
  const file_sets_backup_process_cpp::WString whole = where + name.ToWString();
  return FileFilterer::ResolveFile(partition, dir, id, entry, whole.c_str());
}

void FileSetsBackupProcessImpl::RunPostBackupAction(unsigned int) {
  // A mount ends with the last folder open on it.
  m_selection.reset();
  m_additionalView.reset();
  m_includeDirs.clear();
  m_excludeDirs.clear();
  if (m_snapshots) m_snapshots->ReleaseSnapshots();
}

}  // namespace DaProcessor
