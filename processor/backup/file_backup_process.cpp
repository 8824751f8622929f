#include "processor/backup/file_backup_process.h"

#include <utility>

#include "archive/selection_dir.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"
#include "processor/message.h"
#include "resizer/text_helpers.h"

namespace DaProcessor {

namespace file_backup_process_cpp { namespace {

using WString = Common::WString;

constexpr unsigned short kDot[] = {'.', 0};

// The entry kinds that are folders of one sort or another: every kind past
// the entries' own (0 to 6) up to the links to folders.
bool IsDirectoryKind(file_type type) { return type > FILE_TYPE_SYMLINK_2 && type <= FILE_TYPE_MOUNT_POINT; }
// The entry kinds of a volume's own root: the drive kinds.
bool IsVolumeRootKind(file_type type) { return type >= FILE_TYPE_FLOPPY_DRIVE && type <= FILE_TYPE_UNKNOWN_DRIVE; }

bool PartitionMatches(unsigned int asked, unsigned int found) { return asked == 0 || asked == found; }

WString PathOf(i_dir* dir) {
  const unsigned short* path = dir != nullptr ? dir->FullPath() : nullptr;
  return path != nullptr ? WString(path) : WString();
}

WString Text(const unsigned short* text) { return text != nullptr ? WString(text) : WString(); }

// What an excluded pair names as a folder: the pair's folder itself or the
// folder its identifier names, opened anew (the caller's). Null for a pair
// that names a file. `broken` tells that the item could not be looked at.
std::unique_ptr<i_dir> ExcludedFolder(const DirAndIdent& pair, bool& broken) {
  broken = false;
  if (!pair.dir) {
    broken = true;
    return nullptr;
  }
  if (!pair.ident) {
    std::unique_ptr<i_dir> again(pair.dir->OpenDir(kDot));
    pair.dir->ClearError();
    broken = !again;
    return again;
  }
  std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
  pair.dir->ClearError();
  if (!entry) {
    broken = true;
    return nullptr;
  }
  if (!IsDirectoryKind(entry->FileType())) return nullptr;
  std::unique_ptr<i_dir> folder(pair.dir->OpenDir(pair.ident.get()));
  pair.dir->ClearError();
  broken = !folder;
  return folder;
}

// The name shown for an excluded pair.
WString ShownName(const DirAndIdent& pair) {
  WString path = PathOf(pair.dir.get());
  if (!pair.ident || !pair.dir) return path;
  std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
  pair.dir->ClearError();
  if (entry) path += Text(entry->FileName());
  return path;
}

// The selection directory and the snapshots read folders that can be
// opened for reading; the virtual file system hands out folders that
// cannot. Such a pair is opened again from the Unix tree by its path (the
// pair is left as it is when that fails).
void MakeReadable(DirAndIdent& pair) {
  if (!pair.dir || dynamic_cast<ri_dir*>(pair.dir.get()) != nullptr) return;
  const WString path = PathOf(pair.dir.get());
  if (path.empty()) return;
  rio_dir* tree = GUIFiles();
  std::unique_ptr<i_dir> reopened(tree->OpenDir(path.c_str()));
  tree->ClearError();
  if (!reopened) return;
  std::unique_ptr<file_identifier> id;
  if (pair.ident) {
    std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
    pair.dir->ClearError();
    if (!entry || entry->FileName() == nullptr) return;
    std::unique_ptr<i_dir::iterator> again(reopened->GetIterator(entry->FileName()));
    reopened->ClearError();
    if (!again) return;
    id.reset(again->GetIdentifier());
    if (!id) return;
  }
  pair.dir = std::move(reopened);
  pair.ident = std::move(id);
}

} }  // namespace file_backup_process_cpp

SnapshottedFile::~SnapshottedFile() {
  if (!owned) return;
  delete ident;
  delete dir;
}

FileBackupProcessImpl::FileBackupProcessImpl(FileBackupBuilder* builder, unsigned int snapshotFlags)
    : FileBackupProcessCore(builder), m_snapshots(snapshotFlags) {}

FileBackupProcessImpl::~FileBackupProcessImpl() {
  // The views into the snapshots go before the snapshots themselves.
  m_snapshottedExcluded.clear();
  m_selection.reset();
  m_included.clear();
  m_excluded.clear();
  m_includePaths.clear();
  m_mountPoints.clear();
  m_noDescendPaths.clear();
  m_forcedChangePaths.clear();
  m_snapshots.ReleaseSnapshots();
}

Common::Error FileBackupProcessImpl::Init(Processor::FileSelection* selection, const String& archivePath,
                                          CallbackHandler* handler, apps_includes_list* includes,
                                          SnapshotMode mode, bool backupMountPointContent) {
  m_snapshots.SetCallbackHandler(handler);
  if (includes != nullptr) {
    for (DirAndIdent& pair : *includes) m_included.push_back(std::move(pair));
  }
  const Common::Error sources = GetSourcesForFileBackup(selection, archivePath, m_included, m_excluded);
  if (sources.GetCode() != 0) return sources;
  for (DirAndIdent& pair : m_included) file_backup_process_cpp::MakeReadable(pair);
  for (DirAndIdent& pair : m_excluded) file_backup_process_cpp::MakeReadable(pair);
  m_excludedNames.clear();
  for (const DirAndIdent& pair : m_excluded) m_excludedNames.push_back(file_backup_process_cpp::ShownName(pair));
  {
    std::lock_guard<std::mutex> lock(m_warnLock);
    m_warned.assign(m_excluded.size(), false);
  }
  if (m_included.empty())
    return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);

  // The views of the earlier excluded items go before the directory they
  // were seen beside.
  m_snapshottedExcluded.clear();
  if (Common::Error built = BuildSelection(m_included, &m_snapshots, mode, backupMountPointContent); built.Failed())
    return built;
  return SnapshotExcluded();
}

void FileBackupProcessImpl::WarnUnchecked(std::size_t index, const DirAndIdent& pair) const {
  {
    std::lock_guard<std::mutex> lock(m_warnLock);
    if (index >= m_warned.size()) m_warned.resize(index + 1, false);
    if (m_warned[index]) return;
    m_warned[index] = true;
  }
  Processor::Message(Common::kEventWarning, kDirSnapshotMessageModule, 0, nullptr,
                     String(TEXT_WARNING_EXCLUDED_ITEM_NOT_CHECKED),
                     String((index < m_excludedNames.size() ? m_excludedNames[index] : file_backup_process_cpp::ShownName(pair)).c_str()));
}

Common::Error FileBackupProcessImpl::SnapshotExcluded() {
  m_snapshottedExcluded.clear();
  const std::set<unsigned int> snapshotted = m_snapshots.SnapshottedPartitions();
  std::size_t index = 0;
  for (const DirAndIdent& pair : m_excluded) {
    const std::size_t at = index++;
    if (!pair.dir) {
      WarnUnchecked(at, pair);
      continue;
    }
    // The folder to look up: an excluded folder itself, or the folder that
    // holds an excluded file.
    std::unique_ptr<i_dir> ownTarget;
    i_dir* target = nullptr;
    bool isFile = false;
    if (!pair.ident) {
      ownTarget.reset(pair.dir->OpenDir(file_backup_process_cpp::kDot));
      pair.dir->ClearError();
      target = ownTarget.get();
    } else {
      std::unique_ptr<i_dir::iterator> entry(pair.dir->GetIterator(pair.ident.get()));
      pair.dir->ClearError();
      if (!entry) {
        WarnUnchecked(at, pair);
        continue;
      }
      if (file_backup_process_cpp::IsDirectoryKind(entry->FileType())) {
        ownTarget.reset(pair.dir->OpenDir(pair.ident.get()));
        pair.dir->ClearError();
        target = ownTarget.get();
      } else {
        isFile = true;
        target = pair.dir.get();
      }
    }
    if (target == nullptr) {
      WarnUnchecked(at, pair);
      continue;
    }

    unsigned int partitionId = 0;
    std::unique_ptr<ri_dir> view(m_snapshots.GetSnapshottedDir(target, partitionId));
    if (!view) {
      // Seen live: it still stays out of what is read live, but a
      // snapshot of its partition would show it where it cannot be found.
      if (partitionId != 0 && snapshotted.count(partitionId) != 0) WarnUnchecked(at, pair);
      SnapshottedFile& added = m_snapshottedExcluded.emplace_back();
      added.partitionId = 0;
      added.owned = ownTarget != nullptr;
      added.dir = ownTarget ? ownTarget.release() : target;
      added.ident = isFile ? pair.ident.get() : nullptr;
      continue;
    }
    if (!isFile) {
      SnapshottedFile& added = m_snapshottedExcluded.emplace_back();
      added.partitionId = partitionId;
      added.dir = view.release();
      continue;
    }
    std::unique_ptr<i_dir::iterator> live(pair.dir->GetIterator(pair.ident.get()));
    pair.dir->ClearError();
    const file_backup_process_cpp::WString name = live ? file_backup_process_cpp::Text(live->FileName()) : file_backup_process_cpp::WString();
    std::unique_ptr<i_dir::iterator> inView(name.empty() ? nullptr : view->GetIterator(name.c_str()));
    view->ClearError();
    // Not in the snapshot: there is nothing of it to back up.
    if (!inView) continue;
    SnapshottedFile& added = m_snapshottedExcluded.emplace_back();
    added.partitionId = partitionId;
    added.ident = inView->GetIdentifier();
    added.dir = view.release();
  }
  return Common::Error();
}

bool FileBackupProcessImpl::ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry,
                                       const unsigned short* path, const unsigned short* name) const {
  if (dir != nullptr && m_snapshottedExcluded.empty()) {
    std::size_t index = 0;
    for (const DirAndIdent& pair : m_excluded) {
      const std::size_t at = index++;
      bool broken = false;
      std::unique_ptr<i_dir> excluded = file_backup_process_cpp::ExcludedFolder(pair, broken);
      if (broken) WarnUnchecked(at, pair);
      if (!excluded) continue;
      if (partition != 0 && partition != FindPartitionOfDir(excluded.get())) continue;
      const unsigned short* full = dir->FullPath();
      std::unique_ptr<i_dir> reopened(full != nullptr ? pair.dir->OpenDir(full) : nullptr);
      pair.dir->ClearError();
      if (!reopened) continue;
      const dir_compare same = excluded->CompareDir(reopened.get());
      excluded->ClearError();
      if (same == DIR_COMPARE_SAME) return false;
    }
  }
  if (dir != nullptr) {
    for (const SnapshottedFile& item : m_snapshottedExcluded) {
      if (item.ident != nullptr || item.dir == nullptr || !file_backup_process_cpp::PartitionMatches(partition, item.partitionId)) continue;
      const dir_compare same = item.dir->CompareDir(dir);
      item.dir->ClearError();
      if (same == DIR_COMPARE_SAME) return false;
    }
  }
  return FileFilterer::ResolveDir(partition, dir, entry, path, name);
}

bool FileBackupProcessImpl::ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id,
                                        i_dir::iterator* entry, const unsigned short* path) const {
  if (entry == nullptr) return false;
  const file_backup_process_cpp::WString name = file_backup_process_cpp::Text(entry->FileName());
  if (dir != nullptr && m_snapshottedExcluded.empty()) {
    std::size_t index = 0;
    for (const DirAndIdent& pair : m_excluded) {
      const std::size_t at = index++;
      if (!pair.ident || !pair.dir) continue;
      std::unique_ptr<i_dir::iterator> item(pair.dir->GetIterator(pair.ident.get()));
      pair.dir->ClearError();
      if (!item) {
        WarnUnchecked(at, pair);
        continue;
      }
      if (file_backup_process_cpp::IsDirectoryKind(item->FileType())) continue;
      if (partition != 0 && partition != FindPartitionOfDir(pair.dir.get())) continue;
      const unsigned short* full = dir->FullPath();
      std::unique_ptr<i_dir> reopened(full != nullptr ? pair.dir->OpenDir(full) : nullptr);
      pair.dir->ClearError();
      if (!reopened) continue;
      std::unique_ptr<i_dir::iterator> there(reopened->GetIterator(name.c_str()));
      reopened->ClearError();
      if (!there) continue;
      std::unique_ptr<file_identifier> thereId(there->GetIdentifier());
      if (!thereId) continue;
      const dir_compare same = pair.dir->CompareDir(reopened.get());
      pair.dir->ClearError();
      if (same == DIR_COMPARE_SAME && reopened->CompareIDs(pair.ident.get(), thereId.get()) == 0) return false;
    }
  }
  if (dir != nullptr && id != nullptr) {
    for (const SnapshottedFile& item : m_snapshottedExcluded) {
      if (item.ident == nullptr || item.dir == nullptr || !file_backup_process_cpp::PartitionMatches(partition, item.partitionId)) continue;
      const dir_compare same = item.dir->CompareDir(dir);
      item.dir->ClearError();
      if (same == DIR_COMPARE_SAME && dir->CompareIDs(item.ident, id) == 0) return false;
    }
  }

  const file_backup_process_cpp::WString whole = file_backup_process_cpp::Text(path) + name;
  if (!FileFilterer::ResolveFile(partition, dir, id, entry, whole.c_str())) return false;

  // Only a name on the volume root's list of page files needs the folder's
  // own type; that list holds every name kept out anywhere else.
  if (dir == nullptr || !resizer::IsPageFile(name.c_str(), true)) return true;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) {
    dir->ClearError();
    return true;
  }
  return !resizer::IsPageFile(name.c_str(), file_backup_process_cpp::IsVolumeRootKind(self->FileType()));
}

Common::Error FileBackupProcessCore::BuildSelection(const std::list<DirAndIdent>& sources,
                                                    const DirSnapshotCreatorImpl* snapshots, SnapshotMode mode,
                                                    bool backupMountPointContent) {
  m_snapshotsInUse = mode == NoSnapshot ? nullptr : snapshots;
  std::list<i_dir::dir_and_ident> entries;
  for (const DirAndIdent& pair : sources) entries.push_back({pair.dir.get(), pair.ident.get()});
  m_selection.reset();
  m_includePaths.clear();
  m_mountPoints.clear();
  m_noDescendPaths.clear();
  m_forcedChangePaths.clear();
  Common::Error error;
  m_selection.reset(Archive::CreateSelectedDir(entries, *this, m_snapshotsInUse, &error, mode == SnapshotRequired,
                                               backupMountPointContent, false, &m_includePaths, &m_mountPoints,
                                               &m_noDescendPaths, &m_forcedChangePaths));
  if (error.GetCode() != 0) return error;
  if (!m_selection) return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  return Common::Error();
}

Common::Error FileBackupProcessCore::Backup(Processor::ProgressCommit* commit) {
  if (m_builder == nullptr) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  if (!m_selection) return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  return m_builder->Write(m_selection.get(), commit, m_allowResetArchiveBit, this, m_snapshotsInUse, &m_includePaths,
                          &m_mountPoints, &m_noDescendPaths, &m_forcedChangePaths);
}

void FileBackupProcessCore::Cancel() {
  if (m_builder != nullptr) m_builder->Cancel();
}

void FileBackupProcessImpl::RunPostBackupAction(unsigned int) {
  // A mount ends with the last folder open on it: the excluded items seen
  // through the snapshots and the selection directory read from them, so
  // they go with the roots.
  m_snapshottedExcluded.clear();
  m_selection.reset();
  m_snapshots.ReleaseSnapshots();
}

}  // namespace DaProcessor
