#pragma once

// The XFS driver's framework objects: directories (short form in the inode;
// block, leaf and node forms read from their data blocks, which every form
// keeps below the leaf offset), files and the iterators over a directory's
// entries. A directory reads all its entries once when it is opened; every
// entry is checked against the bytes that hold it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/xfs/xfs_driver.h"

namespace xfsfs {

struct DirEntry {
  std::string name;
  std::uint64_t inode = 0;
  std::uint8_t type = format::kDirTypeUnknown;
  // Where the entry lies on the volume.
  unsigned long long byte = Common::kNoDamageOffset;
};
using DirEntries = std::vector<DirEntry>;

class XfsDirectory : public FileSystemDriver::DirectoryObject {
 public:
  using ustring = FileSystemDriver::ustring;
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;

  // 0x4000D unless the id's inode is a sound directory.
  XfsDirectory(XfsDriver& driver, unsigned int id);
  ~XfsDirectory() override;

  const DirEntries& Entries() const { return *m_entries; }

  IteratorObject* GetIterator() override;
  IteratorObject* GetIterator(const ustring& name) override;
  IteratorObject* GetIterator(const the_identifier* id) override;
  unsigned int FindSubdir(const ustring& name) override;
  FileObject* Open(const ustring& name) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const the_identifier* id) override;
  // Every change answers 0x4000C.
  FileObject* Create(const ustring& name) override;
  void Remove(const ustring& name) override;
  void RemoveDir(const ustring& name) override;
  void CreateDir(const ustring& name) override;
  void Rename(const ustring& name, DirectoryObject* target, const ustring& newName) override;
  void CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) override;
  void CreateSymLink(const ustring& name, const ustring& target) override;
  void SetDOSAttributes(const ustring& name, unsigned int attributes) override;
  void SetUnixPermissions(const ustring& name, unsigned int mode) override;
  void SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid) override;
  void SetTime(const ustring& name, long long modification, long long creation, long long access) override;
  void CreateDeviceNode(const ustring& name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;

 private:
  void LoadShortForm();
  void LoadBlocks();
  void LoadDataBlock(std::uint64_t dirBlock, const unsigned char* data, std::uint64_t address);
  // `byte` is that of the entry on the volume, for the words of its damage.
  void Add(const unsigned char* name, std::size_t length, std::uint64_t inode, std::uint8_t type,
           unsigned long long byte);
  // The entry of `name`; 0x40011 when there is none.
  const DirEntry& Find(const std::string& name) const;
  std::size_t IndexOf(const std::string& name) const;
  FileObject* OpenEntry(const DirEntry& entry);

  XfsDriver& m_driver;
  Inode m_inode;
  std::shared_ptr<DirEntries> m_entries;
  std::map<std::string, std::size_t> m_index;
};

class XfsFile : public FileSystemDriver::FileObject {
 public:
  // 0x4000D unless the inode is a regular file; 0x4000E for a file of the
  // realtime section.
  XfsFile(XfsDriver& driver, FileSystemDriver::DirectoryObject* parent, Inode inode);
  ~XfsFile() override;

  long long Size() override;
  // A position inside a hole has no sector: ~0.
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  // These three answer 0x4000C.
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long creation, long long access) override;
  void Flush() override {}

 private:
  XfsDriver& m_driver;
  Inode m_inode;
  BlockMap m_map;
};

// A cursor over a directory's entries, standing on one; `walk` lets Next
// move on.
class XfsIterator : public FileSystemDriver::IteratorObject {
 public:
  XfsIterator(XfsDriver& driver, unsigned int directoryId, std::shared_ptr<const DirEntries> entries,
              std::size_t position, bool walk);

  unsigned int DirectoryId() const { return m_directoryId; }
  const DirEntry& Entry() const { return (*m_entries)[m_position]; }

  bool Next() override;
  the_identifier* GetIdentifier() override;
  const unsigned short* FileName() override { return m_displayName.c_str(); }
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  bool IsHidden() override { return !Entry().name.empty() && Entry().name[0] == '.'; }
  unsigned long long InodeId() override { return Entry().inode; }
  unsigned long long StartSector() override;
  unsigned int UnixPermissions() override;
  unsigned int HardLinkCount() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  const unsigned short* SymbolicLinkTarget() override;

 private:
  void Setup();
  void DoStat();

  XfsDriver& m_driver;
  unsigned int m_directoryId;
  std::shared_ptr<const DirEntries> m_entries;
  std::size_t m_position;
  bool m_walk;
  FileSystemDriver::ustring m_displayName;
  bool m_loaded = false;
  format::InodeCore m_core;
  unsigned int m_device = 0;
  unsigned long long m_startSector = 0;
  FileSystemDriver::ustring m_linkTarget;
};

}  // namespace xfsfs
