#include "archive/restore_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.h"
#include "archive/temp_file.h"
#include "common/pipeline/job_queue.h"
#include "common/text_table.h"
#include "common/pipeline/work_stage.h"
#include "common/text.h"
#include "common/trace.h"
#include "file/backup/restore_file.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace Archive {

namespace restore_context_cpp { namespace {

constexpr unsigned int kInMemoryRenames = 0x4000;

std::size_t PathHash(const Common::WString& path) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(path.data()), path.size() * sizeof(path[0])));
}

// A "\\" parts a path's pieces only in a path of the Windows form, one
// that does not begin with "/" (as the item store tells them): in a local
// path it is a unit of a name, and "a\\b" or "x\\" is one folder.
bool IsSeparator(const Common::WString& path, unsigned short unit) {
  return unit == u'/' || (unit == u'\\' && !path.empty() && path.front() != u'/');
}

// `path` with the separators at its end taken off.
Common::WString WithoutEndSeparators(Common::WString path) {
  while (!path.empty() && IsSeparator(path, path.back())) path.pop_back();
  return path;
}

Common::WString PathOf(rio_dir* dir) {
  const unsigned short* path = dir != nullptr ? dir->FullPath() : nullptr;
  return path != nullptr ? Common::WString(path) : Common::WString();
}

// The highest folder above the entry `path` that is still on the file
// system `device` and in the mount of the entry's own folder: its mount
// point. A bind mount shares its file system's device with the folders
// above it, so the walk also stops where the mount changes. The entry's
// own path where its folder cannot be looked at.
Common::WString MountPointOf(const Common::WString& path, unsigned long long device) {
  std::string at = Common::WStringToUtf8(path);
  const auto parent = [](const std::string& of) {
    const std::size_t slash = of.find_last_of('/');
    return slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : of.substr(0, slash);
  };
  std::string top;
  bool mountKnown = false;
  unsigned long long mount = 0;
  for (std::string folder = parent(at); !folder.empty(); folder = parent(folder)) {
    struct statx status {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &status) != 0 ||
        static_cast<unsigned long long>(makedev(status.stx_dev_major, status.stx_dev_minor)) != device)
      break;
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
      if (mountKnown && status.stx_mnt_id != mount) break;
      mountKnown = true;
      mount = status.stx_mnt_id;
    }
    top = folder;
    if (folder == "/") break;
  }
  return top.empty() ? path : Common::Utf8ToWString(top);
}

// The folders the commit's renames go into, the most recent first. The
// data workers' records of a few folders come interleaved on the stack:
// each folder is opened once for its first record and serves the later
// ones from here, never looked up by its path again meanwhile.
class OpenFolders {
 public:
  rio_dir* Find(const Common::WString& path) {
    for (std::size_t at = 0; at < m_folders.size(); ++at) {
      if (m_folders[at].first != path) continue;
      std::rotate(m_folders.begin(), m_folders.begin() + static_cast<std::ptrdiff_t>(at),
                  m_folders.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      return m_folders.front().second.get();
    }
    return nullptr;
  }
  rio_dir* Keep(const Common::WString& path, std::unique_ptr<rio_dir> folder) {
    if (!folder) return nullptr;
    if (m_folders.size() >= kMost) m_folders.pop_back();
    m_folders.emplace(m_folders.begin(), path, std::move(folder));
    return m_folders.front().second.get();
  }
  void Clear() { m_folders.clear(); }

 private:
  // Above the data workers' count, so that their folders stay open.
  static constexpr std::size_t kMost = 16;
  std::vector<std::pair<Common::WString, std::unique_ptr<rio_dir>>> m_folders;
};

// Records popped at once for the commit's placement: the stack's block in
// memory, so that the batch holds the records of many folders.
constexpr std::size_t kPlacedBatch = kInMemoryRenames;

// The placement of one batch of renames: one group a folder, its records
// in their order on one thread, the groups on up to eight threads. The
// folders are opened and closed on the committing thread, a round of them
// at a time, so that a batch over thousands of folders holds no more than
// a round's descriptors; each is used by one thread at a time.
class Placement {
 public:
  explicit Placement(const std::vector<TempFileRec>& batch) : m_batch(batch), m_placed(batch.size(), 0) {}

  // Groups the batch, unless a record's name is one of the batch's folders
  // or lies above one: that record, carried out first, may put a file
  // where the folder was (or move the folder aside), and the older records
  // in that folder must find that, as they do one by one. Such a batch is
  // left whole to the records' own pass.
  void Group() {
    std::map<Common::WString, std::size_t> byPath;
    // A folder's records come in runs: a run goes to its group without a
    // look-up.
    const Common::WString* runPath = nullptr;
    std::size_t runGroup = 0;
    for (std::size_t at = 0; at < m_batch.size(); ++at) {
      const Common::WString& path = m_batch[at].dirPath;
      if (runPath == nullptr || *runPath != path) {
        auto [it, added] = byPath.try_emplace(path, m_groups.size());
        if (added) m_groups.push_back(Folder{nullptr, {}});
        runPath = &it->first;
        runGroup = it->second;
      }
      m_groups[runGroup].records.push_back(at);
    }
    // The batch's folders and those above them, folded: a few hundred
    // against a batch of many thousand names, so each name is looked up
    // in them rather than all names kept.
    std::set<Common::WString> folders;
    for (const auto& [path, group] : byPath) {
      Common::WString above = Folded(path);
      while (!above.empty() && above.back() == '/') above.pop_back();
      // A folder met before has its whole way up in already.
      while (folders.insert(above).second) {
        const std::size_t slash = above.find_last_of('/');
        if (slash == Common::WString::npos || slash == 0) break;
        above.resize(slash);
      }
    }
    Common::WString name;
    for (const TempFileRec& record : m_batch) {
      name.assign(record.dirPath).append(record.targetName);
      FoldInPlace(name);
      if (folders.count(name) != 0) {
        m_groups.clear();
        return;
      }
    }
  }

  // Places the groups' records, a round of folders at a time, and hands
  // each placed record with its folder to `settle` on this thread before
  // the round's folders close.
  template <typename OpenFolder, typename Settle>
  void Run(const OpenFolder& open, const Settle& settle) {
    for (std::size_t first = 0; first < m_groups.size(); first += kFoldersARound) {
      const std::size_t end = std::min(m_groups.size(), first + kFoldersARound);
      for (std::size_t group = first; group < end; ++group) m_groups[group].dir = open(m_batch[m_groups[group].records.front()].dirPath);
      m_next.store(first, std::memory_order_relaxed);
      m_end = end;
      RunRound(end - first);
      for (std::size_t group = first; group < end; ++group) {
        Folder& folder = m_groups[group];
        for (std::size_t at : folder.records)
          if (m_placed[at] != 0) settle(at, folder.dir.get());
        folder.dir.reset();
      }
    }
  }

  bool Placed(std::size_t at) const { return m_placed[at] != 0; }

 private:
  static constexpr std::size_t kMostThreads = 8;
  static constexpr std::size_t kFoldersARound = 64;
  struct Folder {
    std::unique_ptr<rio_dir> dir;
    std::vector<std::size_t> records;
  };

  // Letter case folded as far as ASCII goes, and either separator taken,
  // so that a target that does not tell the case of names apart is not
  // taken for two names.
  static void FoldInPlace(Common::WString& path) {
    for (unsigned short& unit : path) {
      if (unit >= 'A' && unit <= 'Z') unit = static_cast<unsigned short>(unit - 'A' + 'a');
      if (unit == '\\') unit = '/';
    }
  }
  static Common::WString Folded(Common::WString path) {
    FoldInPlace(path);
    return path;
  }

  void RunRound(std::size_t groups) {
    const std::size_t threads =
        std::min<std::size_t>({groups, kMostThreads, std::max(1u, Common::OnlineProcessorCount())});
    // Where no thread can be had, the ones there are, and this one, do the rest.
    Common::RunRound(static_cast<unsigned int>(threads), [this] { Work(this); });
  }

  static void Work(Placement* placement) {
    auto& self = *placement;
    for (;;) {
      const std::size_t group = self.m_next.fetch_add(1, std::memory_order_relaxed);
      if (group >= self.m_end) return;
      rio_dir* dir = self.m_groups[group].dir.get();
      if (dir == nullptr) continue;  // a folder that would not open: left to the records' own pass
      // Each record's mark is written by this thread alone, and read after
      // the threads are joined. A record whose rename threw (no memory for
      // its names) is left to the one-by-one pass, which reports it.
      for (std::size_t at : self.m_groups[group].records) {
        try {
          if (PlaceTempFileRec(dir, self.m_batch[at])) self.m_placed[at] = 1;
        } catch (...) {
          dir->ClearError();
        }
      }
    }
  }

  const std::vector<TempFileRec>& m_batch;
  std::vector<Folder> m_groups;
  std::vector<unsigned char> m_placed;
  std::atomic<std::size_t> m_next{0};
  std::size_t m_end = 0;
};

class CommitNames {
 public:
  void Failed(const Common::Error& error, const Common::WString& name) {
    Common::Event(Common::kEventError, error);
    if (m_names.size() < kCommitErrorNames) m_names.push_back(name);
    if (m_first.IsSuccess()) m_first = error;
  }
  void Succeeded() { m_anySuccess = true; }
  bool AnyFailed() const { return !m_names.empty(); }
  // The names, and the first failure as the cause: without it a full
  // disk read as a bare list of files.
  Common::Error Result() const {
    if (m_names.empty()) return Common::Error();
    Common::Error result = MakeCommitError(COMMON_LOCATION, m_anySuccess ? kCommitPartlyFailed : kCommitFailed, m_names);
    if (m_first.Failed()) result.AddSuberror(m_first);
    return result;
  }

 private:
  std::vector<Common::WString> m_names;
  Common::Error m_first;
  bool m_anySuccess = false;
};

// The file system `dir` lies on; false when it cannot tell.
bool FileSystemOf(rio_dir* dir, unsigned long long& id) {
  ioctl_file_system_id request{};
  request.code = kIoctlFileSystemId;
  dir->IOCTL(request);
  const bool known = !dir->IsErrorPending();
  dir->ClearError();
  id = request.id;
  return known;
}

// Removes the folder `name` of `dir` with everything below it, without
// recursion and without entering a folder of another file system (one
// mounted inside stays, as `rm --one-file-system` leaves it); false when
// anything stays.
bool RemoveFolderTree(rio_dir* dir, const Common::WString& name) {
  struct Level {
    std::unique_ptr<rio_dir> dir;
    Common::WString name;  // in the level above
    std::vector<Common::WString> folders;
    std::size_t next = 0;
  };
  bool whole = true;
  unsigned long long device = 0;
  bool deviceKnown = false;
  std::vector<Level> levels;
  // Opens `child` of `parent` and takes away what is not a folder in it.
  const auto enter = [&](rio_dir* parent, const Common::WString& child) {
    std::unique_ptr<rio_dir> opened(parent->OpenDir(child.c_str()));
    parent->ClearError();
    if (!opened) return false;
    unsigned long long id = 0;
    const bool known = FileSystemOf(opened.get(), id);
    if (levels.empty()) {
      device = id;
      deviceKnown = known;
    } else if (!known || !deviceKnown || id != device) {
      return false;
    }
    Level level{std::move(opened), child, {}, 0};
    std::vector<Common::WString> files;
    if (std::unique_ptr<i_dir::iterator> it(level.dir->GetIterator()); it) {
      for (; !it->IsErrorPending(); it->Next()) {
        const unsigned short* entry = it->FileName();
        if (entry == nullptr) continue;
        (it->FileType() == FILE_TYPE_DIRECTORY ? level.folders : files).emplace_back(entry);
      }
    }
    level.dir->ClearError();
    for (const Common::WString& file : files) {
      level.dir->Remove(file.c_str());
      if (level.dir->IsErrorPending()) whole = false;
      level.dir->ClearError();
    }
    levels.push_back(std::move(level));
    return true;
  };
  if (!enter(dir, name)) return false;
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next < top.folders.size()) {
      const Common::WString child = top.folders[top.next++];
      if (!enter(top.dir.get(), child)) whole = false;
      continue;
    }
    const Common::WString done = top.name;
    levels.pop_back();
    rio_dir* parent = levels.empty() ? dir : levels.back().dir.get();
    parent->RemoveDir(done.c_str());
    if (parent->IsErrorPending()) whole = false;
    parent->ClearError();
  }
  return whole;
}

} }  // namespace restore_context_cpp

RestoreContext::RestoreContext(rio_dir* dir, RestoreCallback* callback, const std::atomic<long long>& total,
                               bool renameAfterReboot)
    : Slider(dir, callback != nullptr ? static_cast<Progress*>(callback) : nullptr, total),
      m_callback(callback),
      m_renames(std::make_unique<SwappedStack<TempFileRec>>(restore_context_cpp::kInMemoryRenames)),
      m_dir(dir),
      m_renameAfterReboot(renameAfterReboot),
      m_placedLate(std::make_unique<SwappedStack<TempFileRec>>(restore_context_cpp::kInMemoryRenames)) {
  // Every record scheduled adds its weight to the whole; what a user sees
  // still only goes forward.
  KeepRising();
}

RestoreContext::~RestoreContext() {
  // Temporary files of renames never carried out would stay behind with
  // nothing that knows of them.
  if (!m_renames->Empty()) (void)RollbackRenames();  // best effort: nobody is left to tell
  // So would the folders made aside that never took their names.
  RemoveFoldersMadeAside(false);
  // Dropped before its commit: what it replaced comes back.
  PutKeptBack();
  RemoveRestoreMarks();
  if (!m_pastReturn) PutTargetBack();
  m_directoryParams.clear();
  m_hardLinks.clear();
  m_renames.reset();
}

bool RestoreContext::IsRenamingImmediately() {
  if (m_renamedImmediately.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_renamingImmediately;
}

Common::Error RestoreContext::EnableImmediateRenaming(bool) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_renamingImmediately) return Common::Error();
  m_renamingImmediately = true;
  Common::Error committed = DoCommit(false);
  m_renamedImmediately.store(true, std::memory_order_release);
  return committed;
}

bool RestoreContext::DeferFlushFor(rio_dir* dir) {
  if (dir == nullptr || !NeedFlushFile()) return false;
  // Every file of a restore asks, mostly for the folder asked for just
  // before: its path is compared where the folder keeps it, and a string
  // of it is made only for another folder or a file system not queued yet.
  const unsigned short* full = dir->FullPath();
  const std::size_t length = full != nullptr ? std::char_traits<unsigned short>::length(full) : 0;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_renamingImmediately) return false;
  if (!m_lastFlushDirKnown || m_lastFlushDir.size() != length ||
      (length != 0 && std::char_traits<unsigned short>::compare(full, m_lastFlushDir.data(), length) != 0)) {
    ioctl_file_system_id request{};
    request.code = kIoctlFileSystemId;
    dir->IOCTL(request);
    m_lastFlushDirSyncs = !dir->IsErrorPending();
    dir->ClearError();
    m_lastFlushDirId = request.id;
    if (full != nullptr) {
      m_lastFlushDir.assign(full, length);
    } else {
      m_lastFlushDir.clear();
    }
    m_lastFlushDirKnown = true;
  }
  if (!m_lastFlushDirSyncs) return false;
  m_pendingSyncs.try_emplace(m_lastFlushDirId, m_lastFlushDir);
  return true;
}

Common::Error RestoreContext::SyncDeferred() {
  std::map<unsigned long long, Common::WString> pending;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    pending.swap(m_pendingSyncs);
  }
  for (const auto& [id, path] : pending) {
    Common::Error error;
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(path), path, error);
    if (!dir) return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, error);
    ioctl_argument request{kIoctlSyncFileSystem};
    dir->IOCTL(request);
    if (dir->IsErrorPending()) return WrapError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR, dir->GetError());
  }
  return Common::Error();
}

Common::Error RestoreContext::ScheduleRename(rio_dir* dir, const Common::WString& tempName,
                                             const Common::WString& targetName, const Common::WString& shortName,
                                             unsigned int ext2Flags, long long position) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return ScheduleRecord(dir,
                        TempFileRec(restore_context_cpp::PathOf(dir), tempName, targetName, shortName, ext2Flags, position));
}

Common::Error RestoreContext::ScheduleRename(const Common::WString& dirPath, rio_dir* dir,
                                             const Common::WString& tempName, const Common::WString& targetName,
                                             const Common::WString& shortName, unsigned int ext2Flags,
                                             long long position) {
  // The data workers schedule one a file: the copies of its names wait for
  // none of the others.
  const TempFileRec record(dirPath, tempName, targetName, shortName, ext2Flags, position);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return ScheduleRecord(dir, record);
}

Common::Error RestoreContext::ScheduleRecord(rio_dir* dir, const TempFileRec& record) {
  if (m_renamingImmediately) {
    // A file written before the switch waits for its flush no longer.
    if (Common::Error synced = SyncDeferred(); synced.Failed()) return synced;
    return ProcessTempFileRec(dir, record, this, m_callback);
  }
  if (Common::Error error = m_renames->Push(record); error.Failed()) return error;
  _UpdateCapacityBy(kRecordWeight, false);
  return Common::Error();
}

Common::Error RestoreContext::ScheduleMakeHardLink(const Common::WString& existingPath,
                                                   const Common::WString& linkPath,
                                                   const Common::WString& finalPath, long long position) {
  _UpdateCapacityBy(kRecordWeight, false);
  m_hardLinks.push_back(HardLinkRec{existingPath, linkPath, finalPath, position});
  return Common::Error();
}

Common::Error RestoreContext::ScheduleRestoreDirectoryParams(const Common::WString& name, rio_dir* dir,
                                                             unsigned long long modificationTime,
                                                             unsigned long long creationTime,
                                                             const unsigned int* mode,
                                                             const FolderOwner* owner) {
  if (modificationTime == 0 && creationTime == 0 && mode == nullptr && owner == nullptr) return Common::Error();
  _UpdateCapacityBy(kRecordWeight, false);
  auto record = std::make_unique<DirectoryParamsRec>(name, dir, modificationTime, creationTime);
  if (mode != nullptr) record->SetMode(*mode);
  if (owner != nullptr) record->SetOwner(owner->owner, owner->group);
  m_directoryParams.push_back(std::move(record));
  return Common::Error();
}

void RestoreContext::NoteFolderBefore(rio_dir* dir, const Common::WString& name, unsigned int mode,
                                      long long modificationTime) {
  m_foldersBefore.push_back(FolderBefore{restore_context_cpp::PathOf(dir) + name, mode, modificationTime});
}

void RestoreContext::NoteTargetBefore(unsigned int mode, long long modificationTime) {
  m_targetNoted = true;
  m_targetMode = mode;
  m_targetTime = modificationTime;
}

void RestoreContext::PutTargetBack() {
  if (!m_targetNoted || m_dir == nullptr) return;
  m_targetNoted = false;
  // Only what changed: a target the restore never wrote into keeps even
  // the parts of its time finer than a millisecond, and its change time.
  std::unique_ptr<i_dir::iterator> self(m_dir->GetSelfIterator());
  const bool known = self && !self->IsErrorPending();
  const unsigned int mode = known ? self->UnixPermissions() & 07777 : m_targetMode;
  const long long time = known ? self->ModificationTime() : 0;
  self.reset();
  m_dir->ClearError();
  static const unsigned short kSelf[] = {u'.', 0};
  if (mode != m_targetMode) m_dir->SetUnixPermissions(kSelf, m_targetMode);
  m_dir->ClearError();
  if (m_targetTime == 0 || time == m_targetTime) return;
  ioctl_set_entry_times times{};
  times.code = kIoctlSetEntryTimes;
  times.name = kSelf;
  times.modification = m_targetTime;
  m_dir->IOCTL(times);
  m_dir->ClearError();
}

void RestoreContext::AddConfinedRoot(std::unique_ptr<rio_dir> root) {
  if (!root || root->FullPath() == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_confinedRoots.push_back(std::move(root));
}

rio_dir* RestoreContext::RootFor(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  rio_dir* best = nullptr;
  std::size_t length = 0;
  for (const std::unique_ptr<rio_dir>& root : m_confinedRoots) {
    const Common::WString base(root->FullPath());
    if (base.size() > length && path.compare(0, base.size(), base) == 0) {
      best = root.get();
      length = base.size();
    }
  }
  return best != nullptr ? best : m_dir;
}

void RestoreContext::NoteFolderCreated(rio_dir* dir, const Common::WString& name) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_createdFolders.push_back(restore_context_cpp::PathOf(dir) + name);
  // Kept to the end, one a folder made: at its length, not at the double
  // the joining grew it to (a deep tree's paths are long).
  m_createdFolders.back().shrink_to_fit();
  m_createdAt.emplace(restore_context_cpp::PathHash(m_createdFolders.back()), m_createdFolders.size() - 1);
}

bool RestoreContext::RemoveFolderTree(rio_dir* dir, const Common::WString& name) {
  return restore_context_cpp::RemoveFolderTree(dir, name);
}

bool RestoreContext::IsOwnEntry(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const std::size_t hash = restore_context_cpp::PathHash(path);
  const auto listed = [&](const std::unordered_multimap<std::size_t, std::size_t>& at,
                          const std::vector<Common::WString>& paths) {
    const auto [from, to] = at.equal_range(hash);
    return std::any_of(from, to, [&](const auto& entry) { return paths[entry.second] == path; });
  };
  if (listed(m_createdAt, m_createdFolders) || listed(m_placedAt, m_placedFiles)) return true;
  // Inside a folder made aside, every entry is its own: the files written
  // there under their own names are kept in no list it could look in.
  if (InFolderMadeAside(path)) return true;
  return std::any_of(m_keptAside.begin(), m_keptAside.end(),
                     [&](const KeptAside& kept) { return kept.dirPath + kept.name == path; });
}

void RestoreContext::NoteFilePlaced(const Common::WString& dirPath, const Common::WString& name) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A swap file that cannot take the record keeps it in memory instead:
  // a rollback must still find it.
  if (m_finalCommit && m_placedLate->Push(TempFileRec(dirPath, Common::WString(), name, Common::WString(), 0, 0)).IsSuccess())
    return;
  m_placedFiles.push_back(dirPath + name);
  m_placedAt.emplace(restore_context_cpp::PathHash(m_placedFiles.back()), m_placedFiles.size() - 1);
}

void RestoreContext::NoteFolderMadeAside(rio_dir* dir, const Common::WString& tempName,
                                         const Common::WString& finalName) {
  Common::WString dirPath = restore_context_cpp::PathOf(dir);
  if (dirPath.empty() || !restore_context_cpp::IsSeparator(dirPath, dirPath.back())) dirPath.push_back(u'/');
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_madeAsideByFinal[dirPath + finalName] = m_madeAside.size();
  m_madeAsidePaths[dirPath + tempName] = m_madeAside.size();
  m_madeAside.push_back(MadeAside{dirPath, tempName, finalName});
  _UpdateCapacityBy(kRecordWeight, false);
}

Common::WString RestoreContext::FolderMadeAsideName(const Common::WString& dirPath, const Common::WString& finalName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_madeAside.empty()) return Common::WString();
  Common::WString key = dirPath;
  if (key.empty() || !restore_context_cpp::IsSeparator(key, key.back())) key.push_back(u'/');
  key += finalName;
  const auto found = m_madeAsideByFinal.find(key);
  if (found == m_madeAsideByFinal.end()) return Common::WString();
  const MadeAside& made = m_madeAside[found->second];
  return made.state == MadeAside::kPending ? made.tempName : Common::WString();
}

bool RestoreContext::InFolderMadeAside(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return FindMadeAside(path) != nullptr;
}

RestoreContext::MadeAside* RestoreContext::FindMadeAside(const Common::WString& path, std::size_t* length) {
  if (m_madeAsidePaths.empty()) return nullptr;
  // Only a piece of the path that reads as such a name is looked up.
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !restore_context_cpp::IsSeparator(path, path[end])) ++end;
    if (end > start && IsFolderTempName(path.substr(start, end - start))) {
      const auto found = m_madeAsidePaths.find(path.substr(0, end));
      if (found != m_madeAsidePaths.end()) {
        if (length != nullptr) *length = end;
        return &m_madeAside[found->second];
      }
    }
    start = end + 1;
  }
  return nullptr;
}

Common::WString RestoreContext::FolderTempName(const Common::WString& finalName) {
  Common::WString name = Utility::GenerateTempEntryName(finalName);
  // The random part's last unit marks a folder made aside: a file's
  // temporary name or an original kept aside never holds it.
  if (name.size() > 8) name[7] = u'W';
  return name;
}

bool RestoreContext::IsFolderTempName(const Common::WString& name) {
  if (name.size() < 11 || name[7] != u'W' || name[8] != u'~' || name.back() != u'~') return false;
  for (std::size_t i = 0; i < 7; ++i) {
    const unsigned short unit = name[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'V'))) return false;
  }
  return true;
}

Common::WString RestoreContext::KeptTempName(const Common::WString& finalName) {
  Common::WString name = Utility::GenerateTempEntryName(finalName);
  // An "X" for the random part's last unit: a file's temporary name (the
  // restore's own data) never holds it, nor does a folder made aside.
  if (name.size() > 8) name[7] = u'X';
  return name;
}

bool RestoreContext::IsKeptTempName(const Common::WString& name) {
  if (name.size() < 11 || name[7] != u'X' || name[8] != u'~' || name.back() != u'~') return false;
  for (std::size_t i = 0; i < 7; ++i) {
    const unsigned short unit = name[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'V'))) return false;
  }
  return true;
}

Common::WString RestoreContext::ShownPath(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::size_t length = 0;
  const MadeAside* made = FindMadeAside(path, &length);
  if (made == nullptr) return path;
  return made->dirPath + made->finalName + path.substr(length);
}

Common::WString RestoreContext::Placed(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_anyPlacedAside) return path;
  std::size_t length = 0;
  const MadeAside* made = FindMadeAside(path, &length);
  if (made == nullptr || made->state != MadeAside::kPlaced) return path;
  return made->dirPath + made->finalName + path.substr(length);
}

void RestoreContext::RemoveFoldersMadeAside(bool placedToo) {
  std::vector<MadeAside> made;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    made = m_madeAside;
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (it->state == MadeAside::kGone || (it->state == MadeAside::kPlaced && !placedToo)) continue;
    Common::Error error;
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(it->dirPath), it->dirPath, error);
    if (!dir) continue;
    const Common::WString& name = it->state == MadeAside::kPlaced ? it->finalName : it->tempName;
    if (!restore_context_cpp::RemoveFolderTree(dir.get(), name)) {
      const Common::WString shown = it->dirPath + name;
      Common::Event(Common::kEventError, MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRemoveError,
                                                                     TEXT_FILE_REMOVE_ERROR, shown));
      NotTakenBack(shown);
    }
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (MadeAside& entry : m_madeAside)
    if (entry.state == MadeAside::kPending || placedToo) entry.state = MadeAside::kGone;
}

void RestoreContext::NoteFileKeptAside(const Common::WString& dirPath, const Common::WString& keptName,
                                       const Common::WString& name, unsigned int flags) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_keptAside.push_back(KeptAside{dirPath, keptName, name, flags});
}

std::size_t RestoreContext::KeptAsideCount() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_keptAside.size();
}

void RestoreContext::PutKeptBack() {
  std::vector<KeptAside> kept;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    kept.swap(m_keptAside);
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    Common::Error error;
    const Common::WString dirPath = Placed(it->dirPath);
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(dirPath), dirPath, error);
    if (!dir) continue;
    // The restored entry that took the name goes (a folder once the
    // rollback emptied it); the original comes back.
    dir->SetDOSAttributes(it->name.c_str(), 0);
    dir->ClearError();
    dir->Remove(it->name.c_str());
    if (dir->IsErrorPending()) {
      dir->ClearError();
      dir->RemoveDir(it->name.c_str());
    }
    dir->ClearError();
    dir->Rename(it->keptName.c_str(), it->name.c_str());
    if (Common::Error failed = dir->GetError(); failed.Failed()) {
      Common::Event(Common::kEventError, failed);
      // The original stays under the name it was kept under.
      NotTakenBack(dirPath + it->keptName);
    } else if (it->flags != 0) {
      dir->ClearError();
      const Common::WString shown = dirPath + it->name;
      RestoreEntryFlags(dir.get(), it->name.c_str(), shown.c_str(), it->flags, this);
    }
    dir->ClearError();
  }
}

void RestoreContext::NotTakenBack(const Common::WString& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_notTakenBack.size() < kCommitErrorNames) m_notTakenBack.push_back(path);
}

void RestoreContext::DropKept() {
  std::vector<KeptAside> kept;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    kept.swap(m_keptAside);
  }
  // A protected file whose flags came off to move it aside may have a name
  // the restore never replaced (a hard link out of the target): its flags
  // go back on through a handle held across the removal, once every kept
  // name is gone (another kept name of it would refuse its removal).
  std::vector<std::unique_ptr<ri_file>> protectedElsewhere;
  std::vector<unsigned int> protectedFlags;
  for (const KeptAside& entry : kept) {
    Common::Error error;
    // (A folder made aside that held it has its own name by now.)
    const Common::WString dirPath = Placed(entry.dirPath);
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(dirPath), dirPath, error);
    if (!dir) continue;
    file_type kind = FILE_TYPE_REGULAR;
    unsigned int links = 1;
    {
      std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(entry.keptName.c_str()));
      if (standing && !standing->IsErrorPending()) {
        kind = standing->FileType();
        links = standing->HardLinkCount();
      }
    }
    dir->ClearError();
    if (kind != FILE_TYPE_DIRECTORY) {
      if (kind == FILE_TYPE_REGULAR && links > 1 && (entry.flags & (kInodeFlagImmutable | kInodeFlagAppend)) != 0) {
        std::unique_ptr<ri_file> held(dir->OpenI(entry.keptName.c_str(), false));
        if (held && !held->IsErrorPending()) {
          protectedElsewhere.push_back(std::move(held));
          protectedFlags.push_back(entry.flags);
        }
      }
      dir->ClearError();
      dir->SetDOSAttributes(entry.keptName.c_str(), 0);
      dir->ClearError();
      dir->Remove(entry.keptName.c_str());
      dir->ClearError();
      continue;
    }
    // A newer folder a file or link of the point replaced goes with all
    // it held; what cannot be removed (an immutable file, a file system
    // mounted in it) stays under the kept name, and the warning names it.
    if (!restore_context_cpp::RemoveFolderTree(dir.get(), entry.keptName)) {
      const Common::WString shown = dirPath + entry.keptName;
      Warn(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR, shown), shown);
    }
  }
  for (std::size_t i = 0; i < protectedElsewhere.size(); ++i) {
    ri_file& file = *protectedElsewhere[i];
    ioctl_get_file_status status;
    status.code = kIoctlGetFileStatus;
    file.IOCTL(status);
    if (file.IsErrorPending() || status.links == 0) continue;
    ioctl_set_unix_flags flags;
    flags.code = kIoctlSetUnixFlags;
    flags.flags = protectedFlags[i];
    // This process took them off a moment ago, as it may put them back:
    // only a failing file system refuses, which the entries it restored
    // meet first.
    file.IOCTL(flags);
    file.ClearError();
  }
}

void RestoreContext::DeferFinalFlags(const Common::WString& dirPath, const Common::WString& name,
                                     unsigned int flags) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_finalFlags.push_back(FinalFlags{dirPath, name, flags});
}

int RestoreContext::ProcessError(rio_dir* dir, const unsigned short* path, const Common::Error& error) {
  if (m_callback == nullptr) return kOnErrorFail;
  const unsigned short empty[1] = {0};
  return m_callback->OnError(dir, Common::WString(path != nullptr ? path : empty), error);
}

int RestoreContext::OnError(ErrorState state, const unsigned short* path) {
  const unsigned short empty[1] = {0};
  const Common::WString shown(path != nullptr ? path : empty);
  Common::Error error;
  if (state == kSecurityWriting) error = MakeErrorWithPath(COMMON_LOCATION, kRestorePermissionsNotWritten, shown);
  // The flags' refusal comes as its whole sentence (the entry, the bits, the
  // system's reason): the warning carries it as its words, which a warning
  // needs to be told at all.
  if (state == kFlagsWriting) error = Common::Error(COMMON_LOCATION, kRestoreStreamNotWritten, shown.c_str());
  // An attribute the target cannot take leaves the file restored: without
  // anyone to ask, that is a warning, not a failed file.
  const int answer = m_callback == nullptr && error.Failed() ? kOnErrorSkip : ProcessError(nullptr, path, error);
  if (answer == kOnErrorSkip && error.Failed()) Warn(error, shown);
  return answer == kOnErrorRetry || answer == kOnErrorSkip ? answer : kOnErrorFail;
}

void RestoreContext::OnAttributeLost(const Common::Error& why, const unsigned short* path) {
  const unsigned short empty[1] = {0};
  Warn(why, Common::WString(path != nullptr ? path : empty));
}

int RestoreContext::OwnersKept(unsigned long long device) {
  std::lock_guard<std::mutex> lock(m_warningsMutex);
  const auto it = m_ownersKept.find(device);
  return it == m_ownersKept.end() ? -1 : it->second ? 1 : 0;
}

void RestoreContext::NoteOwnersKept(unsigned long long device, bool kept, const unsigned short* path) {
  {
    std::lock_guard<std::mutex> lock(m_warningsMutex);
    // Two workers may read back on one file system at once: one warning.
    if (!m_ownersKept.emplace(device, kept).second || kept) return;
  }
  const unsigned short empty[1] = {0};
  const Common::WString mount = restore_context_cpp::MountPointOf(Common::WString(path != nullptr ? path : empty), device);
  Common::WString text(TEXT_FILE_RESTORE_OWNERS_NOT_KEPT);
  const Common::WString mark = Common::ToWString(u"{0}");
  if (const std::size_t at = text.find(mark); at != Common::WString::npos) text.replace(at, mark.size(), mount);
  Warn(Common::Error(COMMON_LOCATION, File::kUnsupported, text.c_str()), mount);
}

void RestoreContext::OnFileRestored(i_dir* dir, const Common::WString& name) {
  if (m_callback != nullptr) m_callback->OnFileRestored(dir, name);
}

void RestoreContext::Warn(const Common::Error& why, const Common::WString& path) {
  {
    std::lock_guard<std::mutex> lock(m_warningsMutex);
    ++m_warnings.count;
    if (m_warnings.firstNames.size() < kCommitErrorNames) m_warnings.firstNames.push_back(path);
  }
  Common::Event(Common::kEventWarning, why);
}

RestoreWarnings RestoreContext::GetWarnings() const {
  std::lock_guard<std::mutex> lock(m_warningsMutex);
  return m_warnings;
}

Common::Error RestoreContext::DoCommit(bool final) {
  if (final) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_finalCommit = true;
  }
  // No restored file takes its final name before its data is durable.
  if (Common::Error synced = SyncDeferred(); synced.Failed()) return synced;
  restore_context_cpp::CommitNames names;
  Common::Error popError;
  // Phase 1: renames, newest first. A batch of records is placed first,
  // folder by folder on several threads, wherever its names are free (in a
  // new target every one is): a rename costs some 10 microseconds, and on
  // one thread the renames of a million small files took almost half of
  // their restore. What that leaves (a name taken, a failure, a record to
  // be renamed after a reboot) is carried out one by one, into folders kept
  // open, as every rename once was.
  restore_context_cpp::OpenFolders folders;
  std::vector<TempFileRec> batch;
  bool stopped = false, canceled = false;
  while (!stopped) {
    batch.clear();
    while (batch.size() < restore_context_cpp::kPlacedBatch) {
      TempFileRec record;
      popError = m_renames->Pop(record);
      if (popError.Failed()) break;
      batch.push_back(std::move(record));
    }
    if (batch.empty()) break;
    restore_context_cpp::Placement placement(batch);
    if (!GetCanceled() && !IsRenameAfterReboot()) {
      placement.Group();
      // Every placed record is settled before anything may stop the
      // commit, so that a rollback finds each of them.
      placement.Run(
          [this](const Common::WString& path) {
            Common::Error error;
            return OpenRestoreDir(RootFor(path), path, error);
          },
          [&](std::size_t at, rio_dir* dir) {
            SettlePlacedTempFileRec(dir, batch[at], this);
            _UpdateCapacityBy(-kRecordWeight, true);
            names.Succeeded();
          });
    }
    for (std::size_t at = 0; at < batch.size(); ++at) {
      if (placement.Placed(at)) continue;
      const TempFileRec& record = batch[at];
      if (stopped) {
        // Popped but not carried out: gone as the stack's rest goes.
        SetCurrentPos(record.position);
        RemoveTemporary(record);
        continue;
      }
      if (GetCanceled()) {
        RemoveTemporary(record);
        stopped = canceled = true;
        continue;
      }
      Common::Error error;
      rio_dir* dir = folders.Find(record.dirPath);
      if (!dir) dir = folders.Keep(record.dirPath, OpenRestoreDir(RootFor(record.dirPath), record.dirPath, error));
      std::size_t keptBefore = 0;
      if (dir) {
        keptBefore = KeptAsideCount();
        dir->ClearError();
        error = ProcessTempFileRec(dir, record, this, m_callback);
      }
      _UpdateCapacityBy(-kRecordWeight, true);
      if (error.IsSuccess()) {
        names.Succeeded();
        // What stood at the name moved aside: a folder kept open may lie
        // below it now, and is looked up afresh.
        if (dir && KeptAsideCount() != keptBefore) folders.Clear();
        continue;
      }
      names.Failed(error, record.dirPath + record.targetName);
      // What could not take its name goes with its temporary one: nothing
      // would track it afterwards.
      if (dir) {
        dir->ClearError();
        RemoveTemporary(record);
      }
      // A failure leaves nothing of the folders' state to the next record.
      folders.Clear();
      if (error.Contains(File::kCanceled)) stopped = canceled = true;
    }
    if (popError.Failed()) break;
  }
  if (stopped || !popError.Contains(kRenameStackEmpty)) {
    // Cut short: what was not carried out goes, so no temporary file is left
    // that nothing tracks. A pop that failed stops this as well.
    (void)RollbackRenames();  // the commit's own failure is what the caller hears
    m_renames->Clear();
    Common::Error incomplete(COMMON_LOCATION, kCommitIncomplete, TEXT_ARCHIVE_COMMIT_INCOMPLETE);
    if (popError.Failed() && !popError.Contains(kRenameStackEmpty)) incomplete.AddSuberror(popError);
    // A cancel that met the commit is a cancel, as one that met the data
    // is: the words say so, not a failure of no known cause.
    else if (canceled)
      incomplete.AddSuberror(Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
    return incomplete;
  }
  m_renames->Clear();

  // Phase 2: hard links, in the order scheduled.
  // A link made by an earlier commit (immediate renaming) stands already:
  // making it again would only fail.
  m_hardLinksDone.resize(m_hardLinks.size(), false);
  for (std::size_t i = 0; i < m_hardLinks.size(); ++i) {
    const HardLinkRec& record = m_hardLinks[i];
    if (m_hardLinksDone[i]) continue;
    if (GetCanceled()) break;
    Common::Error error = ProcessHardLinkRec(record, this, m_callback);
    _UpdateCapacityBy(-kRecordWeight, true);
    if (error.IsSuccess()) {
      m_hardLinksDone[i] = true;
      names.Succeeded();
      continue;
    }
    names.Failed(error, record.existingPath);
    if (error.Contains(File::kCanceled)) break;
  }

  // The folders made aside take their names, each in one rename that
  // replaces nothing: a name someone took meanwhile stays theirs, and the
  // folder goes with a failure that names it. Their files are durable
  // already, as the renamed ones are.
  if (final && !GetCanceled()) {
    std::vector<std::size_t> pending;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      for (std::size_t at = 0; at < m_madeAside.size(); ++at)
        if (m_madeAside[at].state == MadeAside::kPending) pending.push_back(at);
    }
    for (const std::size_t at : pending) {
      MadeAside made;
      {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        made = m_madeAside[at];
      }
      const Common::WString shown = made.dirPath + made.finalName;
      Common::Error error;
      std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(made.dirPath), made.dirPath, error);
      bool placed = false;
      if (dir) {
        ioctl_rename_no_replace request{};
        request.code = kIoctlRenameNoReplace;
        request.from = made.tempName.c_str();
        request.to = made.finalName.c_str();
        dir->ClearError();
        dir->IOCTL(request);
        Common::Error refused = dir->GetError();
        dir->ClearError();
        if (refused.GetCode() == File::kUnsupported) {
          // A target that cannot rename so: the name is looked at first,
          // and a folder is never renamed over one that stands (an empty
          // one it would replace).
          std::unique_ptr<i_dir::iterator> standing(dir->GetIterator(made.finalName.c_str()));
          const bool taken = standing && !standing->IsErrorPending();
          standing.reset();
          dir->ClearError();
          refused = taken ? Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST) : Common::Error();
          if (!taken) {
            dir->Rename(made.tempName.c_str(), made.finalName.c_str());
            refused = dir->GetError();
            dir->ClearError();
          }
        }
        placed = refused.IsSuccess();
        if (!placed) {
          error = MakeErrorWithMessageAndPath(COMMON_LOCATION, refused.GetCode() == File::kAlreadyExist ? File::kAlreadyExist : File::kRenameError,
                                              refused.GetCode() == File::kAlreadyExist ? TEXT_ARCHIVE_FOLDER_NAME_TAKEN : TEXT_FILE_RENAME_ERROR,
                                              shown);
          error.AddSuberror(refused);
        }
      }
      _UpdateCapacityBy(-kRecordWeight, true);
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      if (placed) {
        m_madeAside[at].state = MadeAside::kPlaced;
        m_anyPlacedAside = true;
        names.Succeeded();
        continue;
      }
      names.Failed(error, shown);
      // What could not take its name goes with its temporary one, as a
      // file's does: nothing would track it afterwards.
      if (dir && !restore_context_cpp::RemoveFolderTree(dir.get(), made.tempName))
        Common::Event(Common::kEventError, MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRemoveError,
                                                                       TEXT_FILE_REMOVE_ERROR, made.dirPath + made.tempName));
      m_madeAside[at].state = MadeAside::kGone;
    }
  }

  // A commit that failed on the way goes no further: the caller takes back
  // what it placed and puts back what it replaced, which only stays
  // possible while the originals are kept.
  if (final && names.AnyFailed()) return names.Result();

  // The renames and links stand: the originals they replaced go, before
  // the folders get their times. From here a cancel comes too late: the
  // restore stands and ends.
  if (final && !GetCanceled()) {
    DropKept();
    m_pastReturn = true;
    // Nothing of this restore stands under a temporary name any more; its
    // marks go before the folders take their times.
    RemoveRestoreMarks();
  }

  // Phase 3, at the end only (the folders still fill up before it): folder
  // modes and times, newest first, so that a folder's contents are done
  // before a mode of the folder could shut them off.
  for (auto it = m_directoryParams.rbegin(); final && it != m_directoryParams.rend(); ++it) {
    const auto& record = *it;
    if (GetCanceled() && !m_pastReturn) break;
    if (m_anyPlacedAside && record->Dir() != nullptr) {
      // A folder inside one made aside: its parent's name changed since.
      const Common::WString was = restore_context_cpp::PathOf(record->Dir());
      const Common::WString now = Placed(was);
      if (now != was) {
        Common::Error error;
        std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(now), now, error);
        record->ReopenIn(dir.get());
      }
    }
    ProcessDirectoryParamsRec(*record, this);
    _UpdateCapacityBy(-kRecordWeight, true);
    names.Succeeded();
  }

  // Last: immutable and append-only, which would have stopped the links
  // and the times above.
  if (final && (!GetCanceled() || m_pastReturn)) SetFinalFlags();
  return names.Result();
}

void RestoreContext::SetFinalFlags() {
  std::vector<FinalFlags> pending;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    pending.swap(m_finalFlags);
  }
  for (const FinalFlags& entry : pending) {
    Common::Error error;
    const Common::WString dirPath = Placed(entry.dirPath);
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(dirPath), dirPath, error);
    const Common::WString shown = dirPath + entry.name;
    if (!dir) {
      Warn(MakeErrorWithPath(COMMON_LOCATION, kRestoreStreamNotWritten, shown), shown);
      continue;
    }
    RestoreEntryFlags(dir.get(), entry.name.c_str(), shown.c_str(), entry.flags, this);
  }
}

Common::Error RestoreContext::Commit() {
  Common::Error result = DoCommit(true);
  if (result.IsSuccess() && GetCanceled() && !m_pastReturn) {
    // Cancelled as it ended: everything goes back, and the caller hears
    // of the cancel, not of a restore that stands.
    result = Rollback();
    if (result.IsSuccess()) result = Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
  } else if (result.Failed() && !m_pastReturn) {
    // A commit cancelled or failed midway takes back what it had placed and
    // puts back what it replaced: the restore leaves the target as it was,
    // and the caller hears of the cancel or of the failure. What could not
    // be taken back is named beside it.
    m_notTakenBack.clear();
    (void)Rollback();
    if (!m_notTakenBack.empty()) {
      Common::WString paths;
      for (const Common::WString& path : m_notTakenBack) {
        if (!paths.empty()) paths.append({u',', u' '});
        paths += path;
      }
      Common::Error left = MakeErrorWithMessageAndPath(COMMON_LOCATION, kRollbackIncomplete, TEXT_ARCHIVE_ROLLBACK_INCOMPLETE, paths);
      left.AddSuberror(result);
      result = left;
    }
  }
  if (result.Failed()) return WrapError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, result);
  // The restore stands: what it placed is no longer taken back, and its
  // swap file goes now.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_placedLate->Clear();
  return Common::Error();
}

void RestoreContext::RemoveTemporary(const TempFileRec& record) {
  if (record.tempName == record.targetName) return;  // nothing was restored under another name
  Common::Error error;
  std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(record.dirPath), record.dirPath, error);
  if (!dir) return;
  dir->SetDOSAttributes(record.tempName.c_str(), 0);
  // A back end that keeps that refusal must not make the removal look failed.
  dir->ClearError();
  dir->Remove(record.tempName.c_str());
  if (dir->IsErrorPending()) {
    dir->ClearError();
    dir->RemoveDir(record.tempName.c_str());
  }
  dir->ClearError();
}

Common::Error RestoreContext::RollbackRenames() {
  for (;;) {
    TempFileRec record;
    Common::Error error = m_renames->Pop(record);
    if (error.Contains(kRenameStackEmpty)) return Common::Error();
    if (error.Failed()) return error;
    SetCurrentPos(record.position);
    RemoveTemporary(record);
  }
}

Common::Error RestoreContext::Rollback() {
  if (Common::Error error = RollbackRenames(); error.Failed())
    return WrapError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, error);
  m_renames->Clear();
  // The folders made aside go whole, those that took their names too.
  RemoveFoldersMadeAside(true);
  // Then what the restore put where nothing stood, newest first: files
  // before the folders that hold them; a folder goes only when empty.
  std::vector<Common::WString> placed;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    placed.swap(m_placedFiles);
    m_placedAt.clear();
  }
  // One whose folder cannot be reached now (a folder of the user's that an
  // entry of the point replaced, kept aside until its original comes back)
  // is tried again after the originals are back.
  std::vector<Common::WString> again;
  const auto removePlaced = [this](const Common::WString& path) {
    Common::Error error;
    Common::WString leaf;
    std::unique_ptr<rio_dir> dir = OpenRestoreHolder(RootFor(path), path, leaf, error);
    if (!dir) return false;
    dir->SetDOSAttributes(leaf.c_str(), 0);
    dir->ClearError();
    dir->Remove(leaf.c_str());
    const bool removed = !dir->IsErrorPending() || dir->GetError().Contains(File::kNotFound);
    dir->ClearError();
    return removed;
  };
  // The final commit's first: they are the newer.
  for (;;) {
    TempFileRec record;
    Common::Error popped;
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      popped = m_placedLate->Pop(record);
    }
    if (popped.Contains(kRenameStackEmpty)) break;
    if (popped.Failed()) {
      // What the swap file no longer gives back cannot be taken back: the
      // rest goes on, and the caller hears of it.
      Common::Event(Common::kEventError, popped);
      break;
    }
    if (!removePlaced(record.dirPath + record.targetName)) again.push_back(record.dirPath + record.targetName);
  }
  m_placedLate->Clear();
  for (auto it = placed.rbegin(); it != placed.rend(); ++it)
    if (!removePlaced(*it)) again.push_back(*it);
  for (auto it = m_createdFolders.rbegin(); it != m_createdFolders.rend(); ++it) {
    Common::Error error;
    const Common::WString folder = restore_context_cpp::WithoutEndSeparators(*it);
    Common::WString leaf;
    std::unique_ptr<rio_dir> dir = OpenRestoreHolder(RootFor(folder), folder, leaf, error);
    if (!dir) continue;
    dir->ClearError();
    dir->RemoveDir(leaf.c_str());
    dir->ClearError();
  }
  m_createdFolders.clear();
  m_createdAt.clear();
  // The entries it replaced come back from where they were kept, once the
  // folders it made (one may stand where a file was) are gone.
  PutKeptBack();
  for (const Common::WString& path : again)
    if (!removePlaced(path)) NotTakenBack(path);
  RemoveRestoreMarks();
  // Folders that stood before get their mode and time back, inner ones
  // first, so that no later step changes a time again.
  std::vector<FolderBefore> before;
  before.swap(m_foldersBefore);
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    Common::Error error;
    const Common::WString folder = restore_context_cpp::WithoutEndSeparators(it->path);
    Common::WString leaf;
    std::unique_ptr<rio_dir> dir = OpenRestoreHolder(RootFor(folder), folder, leaf, error);
    if (!dir) continue;
    dir->ClearError();
    dir->SetUnixPermissions(leaf.c_str(), it->mode);
    dir->ClearError();
    if (it->modificationTime == 0) continue;
    ioctl_set_entry_times times{};
    times.code = kIoctlSetEntryTimes;
    times.name = leaf.c_str();
    times.modification = it->modificationTime;
    dir->IOCTL(times);
    dir->ClearError();
  }
  // The target last: it holds them all.
  PutTargetBack();
  return Common::Error();
}

// A folder's restore gives it its stored mode and flags at once; a mode
// without the owner's access, or the immutable or append-only flag, would
// shut the folder's own contents out. Those wait for the commit: the flags
// with the other final flags, the mode (returned, true) with the folder's
// times, while the folder stays open to its owner.
bool HoldFolderOpen(rio_dir* dir, const Common::WString& name, const Common::WString& finalName,
                    unsigned int inodeFlags, RestoreContext* context, unsigned int& mode) {
  const unsigned int late = inodeFlags & (kInodeFlagImmutable | kInodeFlagAppend);
  if (late != 0) {
    ioctl_set_entry_flags request{};
    request.code = kIoctlSetEntryFlags;
    request.name = name.c_str();
    request.flags = inodeFlags & ~late;
    dir->IOCTL(request);
    dir->ClearError();
    const unsigned short* path = dir->FullPath();
    context->DeferFinalFlags(path ? Common::WString(path) : Common::WString(), finalName, inodeFlags);
  }
  // The folder's entry in its parent: a folder shut to its owner cannot be
  // opened to ask.
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name.c_str()));
  const bool known = entry && !entry->IsErrorPending();
  const unsigned int current = known ? entry->UnixPermissions() & 07777 : 0;
  entry.reset();
  dir->ClearError();
  if (!known || (current & 0700) == 0700) return false;
  dir->SetUnixPermissions(name.c_str(), current | 0700);
  if (dir->IsErrorPending()) {
    dir->ClearError();
    return false;
  }
  mode = current;
  return true;
}

namespace restore_context_cpp { namespace {

constexpr unsigned short kMarkName[] = {u'~', u'k', u'e', u's', u't', u'r', u'o', u'm', u'-', u'r', u'e', u's',
                                        u't', u'o', u'r', u'e', u'~', 0};
constexpr char kMarkText[] = "kestrom: a restore writes into this folder under temporary names\n";
constexpr unsigned long kMarkBytes = sizeof(kMarkText) - 1;

}  // namespace
}  // namespace restore_context_cpp

const unsigned short* RestoreContext::RestoreMarkName() { return restore_context_cpp::kMarkName; }

bool RestoreContext::MarkNameFree(rio_dir* dir) {
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(restore_context_cpp::kMarkName));
  const bool free = !entry || (entry->IsErrorPending() && entry->PeekError().GetCode() == File::kNotFound);
  entry.reset();
  dir->ClearError();
  return free;
}

bool RestoreContext::HoldsRestoreMark(rio_dir* dir) {
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(restore_context_cpp::kMarkName));
  const bool regular = entry && !entry->IsErrorPending() && entry->FileType() == FILE_TYPE_REGULAR;
  entry.reset();
  dir->ClearError();
  if (!regular) return false;
  std::unique_ptr<i_file> file(dir->OpenI(restore_context_cpp::kMarkName, true));
  bool ours = false;
  if (file && !file->IsErrorPending()) {
    // One byte more than the text: a longer file is no mark. A shorter one
    // that is the text's start is one a restore was killed in the middle of
    // writing (made empty first, so that nothing is made over another's):
    // its temporary names may stand beside it as well.
    char read[restore_context_cpp::kMarkBytes + 1] = {};
    unsigned long done = 0;
    file->Read(read, sizeof(read), done);
    ours = !file->IsErrorPending() && done <= restore_context_cpp::kMarkBytes &&
           std::equal(read, read + done, restore_context_cpp::kMarkText);
  }
  file.reset();
  dir->ClearError();
  return ours;
}

bool RestoreContext::PutRestoreMark(rio_dir* dir) {
  if (!MarkNameFree(dir)) return false;
  // Never over what took the name since the look.
  const file_access_internals access{kFileAccessCreateNew, 0600};
  std::unique_ptr<rio_file> file(dir->Create(restore_context_cpp::kMarkName, false, &access));
  const bool made = file && !file->IsErrorPending();
  bool written = false;
  if (made) {
    unsigned long done = 0;
    file->Write(restore_context_cpp::kMarkText, restore_context_cpp::kMarkBytes, done);
    written = !file->IsErrorPending() && done == restore_context_cpp::kMarkBytes;
  }
  file.reset();
  dir->ClearError();
  if (!written && made) {
    dir->Remove(restore_context_cpp::kMarkName);
    dir->ClearError();
  }
  return written;
}

void RestoreContext::NoteRestoreMark(const Common::WString& dirPath) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_marks.push_back(dirPath);
}

void RestoreContext::RemoveRestoreMarks() {
  std::vector<Common::WString> marks;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    marks.swap(m_marks);
  }
  for (const Common::WString& path : marks) {
    Common::Error error;
    std::unique_ptr<rio_dir> dir = OpenRestoreDir(RootFor(path), path, error);
    if (!dir) continue;
    // Only the mark itself: whatever else took its name meanwhile stays.
    if (HoldsRestoreMark(dir.get())) dir->Remove(restore_context_cpp::kMarkName);
    dir->ClearError();
  }
}

}  // namespace Archive
