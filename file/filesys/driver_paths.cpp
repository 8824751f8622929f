// Absolute paths inside a volume, journal replay and the first write.
//
// Paths are resolved through the path map (folded path without its leading
// "/" -> directory id) and the directory-object cache. The map only caches:
// it is emptied when it grows past its limit and after a directory moved,
// and a removed directory's entries go at once.

#include <memory>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "resizer/journal_replay_disk.h"
#include "resizer/parameters.h"
#include "resizer/partition_operations.h"

namespace driver_paths_cpp { namespace {

using ustring = FileSystemDriver::ustring;

// The parent path ("/" for a leaf of the root) and the leaf.
void SplitPath(const ustring& path, ustring& parent, ustring& leaf) {
  const std::size_t slash = path.rfind(static_cast<unsigned short>('/'));
  if (slash == ustring::npos) {
    parent = ustring(1, '/');
    leaf = path;
    return;
  }
  parent = slash == 0 ? ustring(1, '/') : path.substr(0, slash);
  leaf = path.substr(slash + 1);
}

// Holds a reference on a directory object for one call.
class HeldDirectory {
 public:
  explicit HeldDirectory(FileSystemDriver::DirectoryObject* object) : m_object(object) { m_object->AddRef(); }
  ~HeldDirectory() { m_object->DecRef(); }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;
  FileSystemDriver::DirectoryObject* operator->() const { return m_object; }
  FileSystemDriver::DirectoryObject* get() const { return m_object; }

 private:
  FileSystemDriver::DirectoryObject* m_object;
};

} }  // namespace driver_paths_cpp

FileSystemDriver::DirectoryObject* FileSystemDriver::GetDirectoryObject(const ustring& path) {
  ustring key = path.empty() ? ustring() : path.substr(1);
  if (!key.empty()) FoldCase(key);

  // The longest prefix the map knows.
  std::size_t position = 0;
  unsigned int id = 0;
  for (std::size_t n = key.size(); n > 0;) {
    auto found = m_pathMap.find(key.substr(0, n));
    if (found != m_pathMap.end()) {
      id = found->second;
      position = n + 1;
      break;
    }
    const std::size_t slash = key.rfind(static_cast<unsigned short>('/'), n - 1);
    if (slash == ustring::npos || slash == 0) break;
    n = slash;
  }

  DirectoryObject* dir = GetDirectoryObject(id);
  while (position < key.size()) {
    std::size_t end = key.find(static_cast<unsigned short>('/'), position);
    if (end == ustring::npos) end = key.size();
    id = dir->FindSubdir(key.substr(position, end - position));
    m_pathMap[key.substr(0, end)] = id;
    position = end + 1;
    dir = GetDirectoryObject(id);
  }
  if (m_pathMap.size() > kPathMapLimit) m_pathMap.clear();
  TrimDirectoryCache(dir);
  return dir;
}

void FileSystemDriver::RemoveDir(const ustring& path) {
  if (path.size() < 2) throw Common::Error(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  Common::ScopedLock<Mutex> lock(m_operationMutex);
  DirectoryObject* dir = GetDirectoryObject(path);
  if (dir->RefCount() != 0) throw Common::Error(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  {
    std::unique_ptr<IteratorObject> entry(dir->GetIterator());
    if (entry) throw Common::Error(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  }
  const unsigned int id = dir->Id();
  m_directories.erase(id);
  for (auto it = m_pathMap.begin(); it != m_pathMap.end();) {
    if (it->second == id)
      it = m_pathMap.erase(it);
    else
      ++it;
  }
  delete dir;
  ustring parentPath;
  ustring leaf;
  driver_paths_cpp::SplitPath(path, parentPath, leaf);
  GetDirectoryObject(parentPath)->RemoveDir(leaf);
}

void FileSystemDriver::CreateSymLink(const ustring& path, const unsigned short* target) {
  ustring parentPath;
  ustring leaf;
  driver_paths_cpp::SplitPath(path, parentPath, leaf);
  Common::ScopedLock<Mutex> lock(m_operationMutex);
  driver_paths_cpp::HeldDirectory parent(GetDirectoryObject(parentPath));
  parent->CreateSymLink(leaf, target != nullptr ? ustring(target) : ustring());
}

void FileSystemDriver::CreateHardLink(const ustring& newPath, const ustring& existingPath) {
  ustring newParentPath;
  ustring newLeaf;
  ustring existingParentPath;
  ustring existingLeaf;
  driver_paths_cpp::SplitPath(newPath, newParentPath, newLeaf);
  driver_paths_cpp::SplitPath(existingPath, existingParentPath, existingLeaf);
  Common::ScopedLock<Mutex> lock(m_operationMutex);
  driver_paths_cpp::HeldDirectory newParent(GetDirectoryObject(newParentPath));
  driver_paths_cpp::HeldDirectory existingParent(newParentPath == existingParentPath ? newParent.get()
                                                                   : GetDirectoryObject(existingParentPath));
  newParent->CreateHardLink(newLeaf, existingParent.get(), existingLeaf);
}

void FileSystemDriver::Rename(const ustring& from, const ustring& to) {
  if (from.size() < 2 || to.size() < 2)
    throw Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  ustring fromParent;
  ustring fromLeaf;
  ustring toParent;
  ustring toLeaf;
  driver_paths_cpp::SplitPath(from, fromParent, fromLeaf);
  driver_paths_cpp::SplitPath(to, toParent, toLeaf);
  Common::ScopedLock<Mutex> lock(m_operationMutex);
  driver_paths_cpp::HeldDirectory source(GetDirectoryObject(fromParent));
  driver_paths_cpp::HeldDirectory target(fromParent == toParent ? source.get() : GetDirectoryObject(toParent));

  ustring key = from.substr(1);
  FoldCase(key);
  bool isDirectory = false;
  unsigned int sourceId = 0;
  auto known = m_pathMap.find(key);
  if (known != m_pathMap.end()) {
    isDirectory = true;
    sourceId = known->second;
  } else {
    try {
      sourceId = source->FindSubdir(fromLeaf);
      isDirectory = true;
      m_pathMap[key] = sourceId;
    } catch (const Common::Error& error) {
      if (error.GetCode() != File::kOpenError) throw;
    }
  }
  if (!isDirectory) {
    source->Rename(fromLeaf, target.get(), toLeaf);
    return;
  }
  // A directory may not move below itself: every directory on the target's
  // parent path is checked, whether the parents differ or not.
  if (toParent.size() > 1) {
    ustring parentKey = toParent.substr(1);
    FoldCase(parentKey);
    DirectoryObject* walk = GetDirectoryObject(0u);
    for (std::size_t position = 0; position < parentKey.size();) {
      std::size_t end = parentKey.find(static_cast<unsigned short>('/'), position);
      if (end == ustring::npos) end = parentKey.size();
      const ustring prefix = parentKey.substr(0, end);
      unsigned int id = 0;
      auto found = m_pathMap.find(prefix);
      if (found != m_pathMap.end()) {
        id = found->second;
      } else {
        id = walk->FindSubdir(parentKey.substr(position, end - position));
        m_pathMap[prefix] = id;
      }
      if (id == sourceId) throw Common::Error(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
      walk = GetDirectoryObject(id);
      position = end + 1;
    }
  }
  source->Rename(fromLeaf, target.get(), toLeaf);
  m_pathMap.clear();
}

// --- journal replay and the first write ---

void FileSystemDriver::VirtualJournalReplay(unsigned int typeMask) {
  PartitionParameters partition;
  partition.Disk = m_baseDisk;
  partition.FirstSector = m_firstSector;
  partition.SectorSize = m_sectorSize;
  partition.Size = m_sectorCount;
  partition.CandidateTypes = typeMask;
  JournalReplayDisk* overlay = nullptr;
  const Common::Error replayed = ::VirtualJournalReplay(partition, overlay);
  if (replayed.GetCode() != 0) {
    delete overlay;
    Common::Error error = File::Damage(COMMON_LOCATION, "journal", File::kSingle, "its replay failed");
    error.AddSuberror(replayed);
    throw error;
  }
  if (overlay == nullptr) return;
  if (m_currentDisk != m_baseDisk) delete m_currentDisk;
  m_currentDisk = overlay;
}

void FileSystemDriver::PrepareToWrite() {
  if (m_currentDisk == m_baseDisk) return;
  auto* overlay = dynamic_cast<JournalReplayDisk*>(m_currentDisk);
  if (overlay == nullptr) return;
  const Common::Error committed = overlay->Commit();
  if (committed.GetCode() != 0) {
    Common::Error error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    error.AddSuberror(committed);
    throw error;
  }
  delete overlay;
  m_currentDisk = m_baseDisk;
}
