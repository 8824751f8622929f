#pragma once

// A driver whose whole tree lives in memory, for the framework's path
// operations and per-file streams (header-only, links file_filesys): every
// directory operation works, FindSubdir calls are counted, names may compare
// upper-cased, and files back up as attributes (kind 1), plain data (kind 4,
// in small reads) and times (kind 5), and restore from the same kinds.
// Its sectors are a small memory disk the driver never uses.

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/identifier.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"

namespace Testing {

struct MemoryNode {
  FsString name;
  unsigned int parent = 0;
  file_type type = FILE_TYPE_REGULAR;
  std::string data;
  FsString target;  // of a symbolic link
  unsigned int attributes = 0;
  long long modification = 0;
  long long creation = 0;
  std::vector<std::pair<unsigned int, unsigned long>> restoredWrites;  // kind, size
};

class MemoryTreeDriver;

class MemoryIterator : public FileSystemDriver::IteratorObject {
 public:
  MemoryIterator(MemoryTreeDriver* driver, std::vector<unsigned int> ids) : m_driver(driver), m_ids(std::move(ids)) {}
  bool Next() override { return ++m_at < m_ids.size(); }
  the_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  long long SizeOnDisk() override { return Size(); }
  file_type FileType() override;
  long long ModificationTime() override { return 0; }
  long long CreationTime() override { return 0; }
  long long AccessTime() override { return 0; }
  bool IsHidden() override { return false; }
  unsigned long long InodeId() override { return m_ids[m_at]; }
  unsigned long long StartSector() override { return 0; }

 private:
  MemoryTreeDriver* m_driver;
  std::vector<unsigned int> m_ids;
  std::size_t m_at = 0;
};

class MemoryFileObject : public FileSystemDriver::FileObject {
 public:
  MemoryFileObject(MemoryTreeDriver* driver, FileSystemDriver::DirectoryObject* parent, unsigned int id)
      : FileObject(parent), m_driver(driver), m_id(id) {}
  long long Size() override;
  unsigned long long GetSector(long long) override { return 0; }
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long, long long, long long) override {}
  void Flush() override {}
  FileSystemDriver::BackupObject* Backup(unsigned int flags) override;
  FileSystemDriver::RestoreObject* Restore(unsigned int flags) override;

 private:
  MemoryTreeDriver* m_driver;
  unsigned int m_id;
};

class MemoryDirectoryObject : public FileSystemDriver::DirectoryObject {
 public:
  MemoryDirectoryObject(MemoryTreeDriver* driver, unsigned int id);
  FileSystemDriver::IteratorObject* GetIterator() override;
  FileSystemDriver::IteratorObject* GetIterator(const FsString& name) override;
  FileSystemDriver::IteratorObject* GetIterator(const the_identifier*) override { throw NotFound(); }
  unsigned int FindSubdir(const FsString& name) override;
  FileSystemDriver::FileObject* Open(const FsString& name) override;
  FileSystemDriver::FileObject* Open(FileSystemDriver::IteratorObject* entry) override {
    return Open(FsString(entry->FileName()));
  }
  FileSystemDriver::FileObject* Open(const the_identifier*) override { throw NotFound(); }
  FileSystemDriver::FileObject* Create(const FsString& name) override;
  void Remove(const FsString& name) override;
  void RemoveDir(const FsString& name) override;
  void CreateDir(const FsString& name) override;
  void Rename(const FsString& name, DirectoryObject* target, const FsString& newName) override;
  void CreateHardLink(const FsString& name, DirectoryObject* targetDir, const FsString& targetName) override;
  void CreateSymLink(const FsString& name, const FsString& target) override;
  void SetDOSAttributes(const FsString& name, unsigned int attributes) override;
  FileSystemDriver::BackupObject* Backup(FileSystemDriver::IteratorObject* entry, unsigned int flags) override;
  FileSystemDriver::RestoreObject* Restore(unsigned int flags) override;

  static Common::Error NotFound() { return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND); }

 private:
  unsigned int Child(const FsString& name);  // 0 when missing
  MemoryTreeDriver* m_tree;
};

// Made before the driver's base, which asks the disk for its sector size.
struct MemoryTreeDisk {
  MemoryDisk disk{64};
};

class MemoryTreeDriver : private MemoryTreeDisk, public BareDriver {
 public:
  MemoryTreeDriver() : BareDriver(&disk, 0, 64, 0x4D454D00u) { m_nodes[0].type = FILE_TYPE_DIRECTORY; }
  ~MemoryTreeDriver() override { FlushDirectoryCache(); }

  using BareDriver::OpenDir;
  DirectoryObject* OpenDir(unsigned int id) override {
    auto found = m_nodes.find(id);
    if (found == m_nodes.end() || found->second.type != FILE_TYPE_DIRECTORY) throw MemoryDirectoryObject::NotFound();
    return new MemoryDirectoryObject(this, id);
  }
  void FoldCase(ustring& name) const override {
    if (!upperCase) return;
    for (unsigned short& unit : name)
      if (unit >= 'a' && unit <= 'z') unit = static_cast<unsigned short>(unit - 'a' + 'A');
  }
  bool BackupSupported() const override { return backups; }
  bool RestoreSupported() const override { return restores; }

  // Adds a node under `parent` (by path of ids) and answers its id.
  unsigned int Add(unsigned int parent, const char* name, file_type type, std::string data = std::string()) {
    MemoryNode node;
    node.name = FsText(name);
    node.parent = parent;
    node.type = type;
    node.data = std::move(data);
    m_nodes[m_next] = std::move(node);
    return m_next++;
  }
  // The id at a path of names ("/a/b"), 0xFFFFFFFF when missing.
  unsigned int Find(const std::string& path) const {
    unsigned int at = 0;
    std::size_t position = 1;
    while (position < path.size() + 1 && path.size() > 1) {
      std::size_t end = path.find('/', position);
      if (end == std::string::npos) end = path.size();
      const FsString name = FsText(path.substr(position, end - position).c_str());
      bool found = false;
      for (const auto& [id, node] : m_nodes) {
        if (id != 0 && node.parent == at && Same(node.name, name)) {
          at = id;
          found = true;
          break;
        }
      }
      if (!found) return 0xFFFFFFFFu;
      position = end + 1;
    }
    return at;
  }
  bool Same(FsString a, FsString b) const {
    FoldCase(a);
    FoldCase(b);
    return a == b;
  }
  std::map<unsigned int, MemoryNode>& Nodes() { return m_nodes; }
  MemoryNode& Node(unsigned int id) {
    auto found = m_nodes.find(id);
    if (found == m_nodes.end()) throw MemoryDirectoryObject::NotFound();
    return found->second;
  }

  bool upperCase = false;
  // Truncations of files throw 0x40003.
  bool failTruncate = false;
  // Opens of files run out of memory.
  bool failOpenAllocation = false;
  bool backups = true;
  bool restores = true;
  // A restore's data past this many bytes of a file throws 0x40004 (the
  // volume is full); negative: no limit.
  long long restoreDataLimit = -1;
  unsigned long long backupChunkSize = 7;
  std::vector<FsString> findSubdirNames;
  // (new dir, new name, existing dir, existing name) of each hard link.
  std::vector<std::string> hardLinks;

 private:
  friend class MemoryDirectoryObject;
  std::map<unsigned int, MemoryNode> m_nodes;
  unsigned int m_next = 1;
};

// --- streams ---

// Attributes, then data in reads of the driver's chunk size, then times.
class MemoryBackup : public FileSystemDriver::BackupObject {
 public:
  MemoryBackup(MemoryTreeDriver* driver, unsigned int id, bool withData) : m_driver(driver), m_id(id) {
    const MemoryNode& node = driver->Node(id);
    unsigned char attributes[4];
    Common::StoreLE32(attributes, node.type == FILE_TYPE_DIRECTORY ? 0x10u | node.attributes : node.attributes);
    m_parts.push_back({1, std::string(reinterpret_cast<char*>(attributes), 4)});
    if (withData && node.type == FILE_TYPE_REGULAR) m_parts.push_back({4, node.data});
    unsigned char times[16];
    Common::StoreLE64(times, static_cast<unsigned long long>(node.modification));
    Common::StoreLE64(times + 8, static_cast<unsigned long long>(node.creation));
    m_parts.emplace_back(5, std::string(reinterpret_cast<char*>(times), 16));
    Start();
  }
  unsigned long long Read(void* buffer) override {
    if (m_part >= m_parts.size()) return 0;
    const std::string& bytes = m_parts[m_part].second;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(chunkSize), bytes.size() - m_offset);
    if (n == 0) {
      ++m_part;
      m_offset = 0;
      Start();
      return 0;
    }
    if (reinterpret_cast<std::uintptr_t>(buffer) % alignment != 0) misaligned = true;
    std::memcpy(buffer, bytes.data() + m_offset, n);
    m_offset += n;
    return n;
  }
  bool misaligned = false;

 private:
  void Start() {
    kind = m_part < m_parts.size() ? m_parts[m_part].first : 0;
    chunkSize = kind == 4 ? m_driver->backupChunkSize : 65536;
    alignment = kind == 4 ? 64 : 1;
  }
  MemoryTreeDriver* m_driver;
  unsigned int m_id;
  std::vector<std::pair<unsigned int, std::string>> m_parts;
  std::size_t m_part = 0;
  std::size_t m_offset = 0;
};

class MemoryRestore : public FileSystemDriver::RestoreObject {
 public:
  MemoryRestore(MemoryTreeDriver* driver, unsigned int id) : m_driver(driver), m_id(id) {}
  void Write(unsigned int kind, const void* data, unsigned long size) override {
    MemoryNode& node = m_driver->Node(m_id);
    node.restoredWrites.emplace_back(kind, size);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (kind == 1 && size >= 4) node.attributes = Common::LoadLE32(bytes) & ~0x10u;
    if (kind == 4 && m_driver->restoreDataLimit >= 0 &&
        static_cast<long long>(node.data.size() + size) > m_driver->restoreDataLimit)
      throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
    if (kind == 4) node.data.append(reinterpret_cast<const char*>(bytes), size);
    if (kind == 5 && size >= 16) {
      node.modification = static_cast<long long>(Common::LoadLE64(bytes));
      node.creation = static_cast<long long>(Common::LoadLE64(bytes + 8));
    }
  }

 private:
  MemoryTreeDriver* m_driver;
  unsigned int m_id;
};

// --- bodies ---

inline the_identifier* MemoryIterator::GetIdentifier() {
  const unsigned int id = m_ids[m_at];
  return new the_identifier(m_driver->Node(id).name.c_str(), &id, sizeof(id));
}
inline const unsigned short* MemoryIterator::FileName() { return m_driver->Node(m_ids[m_at]).name.c_str(); }
inline long long MemoryIterator::Size() { return static_cast<long long>(m_driver->Node(m_ids[m_at]).data.size()); }
inline file_type MemoryIterator::FileType() { return m_driver->Node(m_ids[m_at]).type; }

inline long long MemoryFileObject::Size() { return static_cast<long long>(m_driver->Node(m_id).data.size()); }
inline void MemoryFileObject::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  const std::string& data = m_driver->Node(m_id).data;
  done = 0;
  if (offset < 0 || static_cast<std::size_t>(offset) >= data.size()) return;
  done = static_cast<unsigned long>(std::min<std::size_t>(size, data.size() - static_cast<std::size_t>(offset)));
  std::memcpy(buffer, data.data() + offset, done);
}
inline void MemoryFileObject::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  std::string& data = m_driver->Node(m_id).data;
  if (data.size() < static_cast<std::size_t>(offset) + size) data.resize(static_cast<std::size_t>(offset) + size);
  std::memcpy(data.data() + offset, buffer, size);
  done = size;
}
inline void MemoryFileObject::Truncate(long long size) {
  if (m_driver->failTruncate) throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  m_driver->Node(m_id).data.resize(static_cast<std::size_t>(size));
}
inline FileSystemDriver::BackupObject* MemoryFileObject::Backup(unsigned int flags) {
  return new MemoryBackup(m_driver, m_id, (flags & 4) == 0);
}
inline FileSystemDriver::RestoreObject* MemoryFileObject::Restore(unsigned int) {
  return new MemoryRestore(m_driver, m_id);
}

inline MemoryDirectoryObject::MemoryDirectoryObject(MemoryTreeDriver* driver, unsigned int id)
    : DirectoryObject(driver, id), m_tree(driver) {}

inline unsigned int MemoryDirectoryObject::Child(const FsString& name) {
  for (const auto& [id, node] : m_tree->m_nodes)
    if (id != 0 && node.parent == Id() && m_tree->Same(node.name, name)) return id;
  return 0;
}
inline FileSystemDriver::IteratorObject* MemoryDirectoryObject::GetIterator() {
  std::vector<unsigned int> ids;
  for (const auto& [id, node] : m_tree->m_nodes)
    if (id != 0 && node.parent == Id()) ids.push_back(id);
  return ids.empty() ? nullptr : new MemoryIterator(m_tree, ids);
}
inline FileSystemDriver::IteratorObject* MemoryDirectoryObject::GetIterator(const FsString& name) {
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  return new MemoryIterator(m_tree, {id});
}
inline unsigned int MemoryDirectoryObject::FindSubdir(const FsString& name) {
  m_tree->findSubdirNames.push_back(name);
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  if (m_tree->Node(id).type != FILE_TYPE_DIRECTORY)
    throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return id;
}
inline FileSystemDriver::FileObject* MemoryDirectoryObject::Open(const FsString& name) {
  if (m_tree->failOpenAllocation) {
    // What operator new does when the allocation fails.
    std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) handler();
    throw std::bad_alloc();
  }
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  return new MemoryFileObject(m_tree, this, id);
}
inline FileSystemDriver::FileObject* MemoryDirectoryObject::Create(const FsString& name) {
  unsigned int id = Child(name);
  if (id == 0) {
    id = m_tree->m_next++;
    MemoryNode node;
    node.name = name;
    node.parent = Id();
    m_tree->m_nodes[id] = std::move(node);
  } else {
    m_tree->Node(id).data.clear();
  }
  return new MemoryFileObject(m_tree, this, id);
}
inline void MemoryDirectoryObject::Remove(const FsString& name) {
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  m_tree->m_nodes.erase(id);
}
inline void MemoryDirectoryObject::RemoveDir(const FsString& name) {
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  m_tree->m_nodes.erase(id);
}
inline void MemoryDirectoryObject::CreateDir(const FsString& name) {
  if (Child(name) != 0) throw Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  MemoryNode node;
  node.name = name;
  node.parent = Id();
  node.type = FILE_TYPE_DIRECTORY;
  m_tree->m_nodes[m_tree->m_next++] = std::move(node);
}
inline void MemoryDirectoryObject::Rename(const FsString& name, DirectoryObject* target, const FsString& newName) {
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  if (static_cast<MemoryDirectoryObject*>(target)->Child(newName) != 0)
    throw Common::Error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  MemoryNode& node = m_tree->Node(id);
  node.parent = target->Id();
  node.name = newName;
}
inline void MemoryDirectoryObject::CreateHardLink(const FsString& name, DirectoryObject* targetDir,
                                                  const FsString& targetName) {
  m_tree->hardLinks.push_back(std::to_string(Id()) + " " + FsNarrow(name.c_str()) + " " +
                              std::to_string(targetDir->Id()) + " " + FsNarrow(targetName.c_str()));
}
inline void MemoryDirectoryObject::CreateSymLink(const FsString& name, const FsString& target) {
  MemoryNode node;
  node.name = name;
  node.parent = Id();
  node.type = FILE_TYPE_SYMLINK;
  node.target = target;
  m_tree->m_nodes[m_tree->m_next++] = std::move(node);
}
inline void MemoryDirectoryObject::SetDOSAttributes(const FsString& name, unsigned int attributes) {
  const unsigned int id = Child(name);
  if (id == 0) throw NotFound();
  m_tree->Node(id).attributes = attributes;
}
inline FileSystemDriver::BackupObject* MemoryDirectoryObject::Backup(FileSystemDriver::IteratorObject* entry,
                                                                      unsigned int flags) {
  const unsigned int id = entry != nullptr ? Child(FsString(entry->FileName())) : Id();
  return new MemoryBackup(m_tree, id, (flags & 4) == 0);
}
inline FileSystemDriver::RestoreObject* MemoryDirectoryObject::Restore(unsigned int) {
  return new MemoryRestore(m_tree, Id());
}

}  // namespace Testing
