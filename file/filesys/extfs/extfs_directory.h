#pragma once

// The ext driver's framework objects: directories (linear entry blocks,
// every entry checked as it is read), files (holes read as zeros, blocks
// mapped while writing) and the two iterators (one entry, or a walk over a
// directory). They reach inodes only through the inode cache and blocks
// only through the driver.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/extfs/extfs_inode.h"

namespace extfs {

// The room a directory entry with a name of n bytes takes.
constexpr unsigned int DirEntryRoom(unsigned int n) { return (n + 11) & ~3u; }

class ExtfsDirectory : public FileSystemDriver::DirectoryObject {
 public:
  using ustring = FileSystemDriver::ustring;
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;

  // Id 0 is the root (inode index 1); any other id is the inode index.
  // 0x4000D unless the inode is a directory of whole blocks.
  ExtfsDirectory(ExtfsDriver& driver, unsigned int id);
  ~ExtfsDirectory() override;

  unsigned int InodeIndex() const { return m_inode->Index(); }
  const InodeLink& DirInode() const { return m_inode; }

  // The block holding `offset` (kept as the current block).
  FileSystemDriver::Buffer GetBuffer(unsigned int offset);
  // Whether the entry at `offset` names something to show; 0x4000D for an
  // entry that breaks the format, at its byte of the volume (`blockByte`:
  // where the entry's block lies).
  static bool ValidEntry(const ext2_dir_entry_2* entry, unsigned int offset, ExtfsDriver& driver,
                         unsigned int directoryIndex, bool hideDots, unsigned long long blockByte);
  // Where the current block lies on the volume.
  unsigned long long CurrentBlockByte() const { return m_driver.BlockByte(m_currentBlock); }
  // The next valid entry from `offset`; `offset` then points past it.
  bool GetNext(const ext2_dir_entry_2*& entry, unsigned int& offset, bool hideDots);
  // Searches [offset, end); on a match `offset` is the entry's position.
  // `freeOffset` gets the last entry of a block with room for the name, or
  // `end` when none was met.
  bool LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset,
                    unsigned int& freeOffset, unsigned int end);
  bool LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset, unsigned int end);
  // Through the hashed index when the directory has one (its answer is
  // final), else, or when the index is damaged or deeper than this
  // driver reads, linearly.
  bool Lookup(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset);
  // The indexed search: 0x4000D for a damaged index, 0x4000E for one this
  // driver does not read (more than one level of nodes).
  bool LookupInDXTree(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset);
  // The leaf blocks an index node names for `hash`; false when the block is
  // not an index node.
  bool LookupBlocksInDXNode(std::uint32_t nodeBlock, std::uint32_t hash, std::vector<std::uint32_t>& blocks);
  InodeLink OpenByName(const std::string& name);

  IteratorObject* GetIterator() override;
  IteratorObject* GetIterator(const ustring& name) override;
  IteratorObject* GetIterator(const the_identifier* id) override;
  unsigned int FindSubdir(const ustring& name) override;
  FileObject* Open(const ustring& name) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const the_identifier* id) override;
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
  // The backup of the entry's inode, or of this directory's own for null.
  FileSystemDriver::BackupObject* Backup(IteratorObject* entry, unsigned int flags) override;

 private:
  // Finds room for `name` (after checking that it is new), writes an entry
  // there with inode 0 and name_len 0, and answers its block; the caller
  // completes it. In an indexed directory the entry goes into the leaf its
  // hash names, a full leaf split in two; only an index this driver cannot
  // extend is dropped (its flag cleared; its root and node blocks read as
  // a linear directory's, given the checksum tail such blocks need under
  // metadata_csum).
  FileSystemDriver::Buffer InsertEntry(const std::string& name, file_type type, unsigned int& offset);
  // The indexed placement: the offset and rec_len of the new entry's room,
  // the room made. False, with nothing changed, for an index this driver
  // does not extend: damaged, deeper than one level of
  // nodes, or with every table on the way full.
  bool PlaceIndexed(const std::string& name, unsigned int& offset, unsigned int& recLen);
  // Under metadata_csum, gives the root and node blocks of a dropped index
  // the leaf tail a linear directory's blocks end with: without it e2fsck
  // calls the directory corrupted.
  void GiveIndexBlocksTails();
  // Turns a full one-block linear directory into an indexed one, as the
  // kernel does when such a directory grows: its entries move to a new
  // leaf (block 1) and block 0 becomes the index root naming it. False,
  // with nothing changed, where the volume keeps no index (no dir_index,
  // a default hash this driver does not compute) or the directory is
  // larger than one block.
  bool MakeIndexed();
  // Room in the leaf block for `need` bytes after an entry with slack.
  bool RoomInLeaf(std::uint32_t leaf, unsigned int need, unsigned int& offset, unsigned int& recLen);
  // Appends a zeroed block to the directory; its logical number.
  std::uint32_t AppendBlock(FileSystemDriver::Buffer& buffer);
  // Marks a block of directory `owner` changed, so it is sealed at Flush.
  void Dirty(const ExtfsInode& owner, FileSystemDriver::Buffer& block);
  // The checksum tail a new leaf ends with under metadata_csum.
  void WriteLeafTail(FileSystemDriver::Buffer& block);
  // The bytes an htree table keeps for its checksum.
  unsigned int DxTail() const { return m_driver.HasMetadataCsum() ? 8u : 0u; }
  // A new inode of `type`, entered under `name` and linked once.
  InodeLink CreateInode(const std::string& name, file_type type, const char* target, unsigned int permissions,
                        unsigned int major, unsigned int minor);
  // Logical block 0 of a new directory with "." and "..".
  void SetupDirectory(ExtfsInode& inode);
  void DoRemove(const std::string& name, bool isDirectory);
  // The name and starting offset an identifier of this driver carries.
  bool FromIdentifier(const the_identifier* id, std::string& name, unsigned int& offset) const;
  unsigned int Size() const { return static_cast<unsigned int>(m_inode->Size()); }

  ExtfsDriver& m_driver;
  InodeLink m_inode;
  FileSystemDriver::Buffer m_current;
  unsigned int m_currentIndex = 0;
  unsigned long long m_currentBlock = kNoBlock;
};

class ExtfsFile : public FileSystemDriver::FileObject {
 public:
  using RestoreObject = FileSystemDriver::RestoreObject;

  // 0x4000D unless the inode is a regular file. Enters the driver's map of
  // open files.
  ExtfsFile(ExtfsDriver& driver, FileSystemDriver::DirectoryObject* parent, InodeLink inode);
  ~ExtfsFile() override;

  long long Size() override;
  // A position inside a hole has no sector: ~0.
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  // 0x40004 when the volume is full; `done` tells what was stored first.
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long creation, long long access) override;
  void Flush() override;
  unsigned char* GetAllocationMap(long long offset, long long length) override;
  FileSystemDriver::BackupObject* Backup(unsigned int flags) override;
  RestoreObject* Restore(unsigned int flags) override;

  ExtfsInode& Inode() const { return *m_inode; }

 private:
  InodeLink m_inode;
  ExtfsDriver& m_driver;
  bool m_written = false;
};

class ExtfsBaseIterator : public FileSystemDriver::IteratorObject {
 public:
  ExtfsBaseIterator(ExtfsDriver& driver, unsigned int directoryId, const ext2_dir_entry_2* entry,
                    unsigned int blockIndex);

  unsigned int DirectoryId() const { return m_directoryId; }
  const std::string& RawName() const { return m_name; }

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
  bool IsHidden() override { return !m_name.empty() && m_name[0] == '.'; }
  unsigned long long InodeId() override { return m_inodeIndex; }
  unsigned long long StartSector() override;
  unsigned int UnixPermissions() override;
  unsigned int HardLinkCount() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  const unsigned short* SymbolicLinkTarget() override;

 protected:
  void SetupFrom(const ext2_dir_entry_2* entry, unsigned int blockIndex);
  void DoStat();

  ExtfsDriver& m_driver;
  unsigned int m_directoryId;
  unsigned int m_inodeIndex = 0;
  unsigned int m_blockIndex = 0;
  std::string m_name;
  FileSystemDriver::ustring m_displayName;
  unsigned int m_mode = 0;
  FileSystemDriver::ustring m_linkTarget;
  long long m_size = 0;
  long long m_sizeOnDisk = 0;
  long long m_modification = 0;
  long long m_statusChange = 0;
  long long m_creation = 0;
  long long m_access = 0;
  unsigned int m_links = 0;
  unsigned int m_owner = 0;
  unsigned int m_group = 0;
  unsigned int m_major = 0;
  unsigned int m_minor = 0;
  long long m_startSector = 0;
  file_type m_type = FILE_TYPE_UNKNOWN_DRIVE;
  bool m_loaded = false;
};

class ExtfsIterator : public ExtfsBaseIterator {
 public:
  ExtfsIterator(ExtfsDriver& driver, unsigned int directoryId, InodeLink directory, const ext2_dir_entry_2* entry,
                unsigned int position);
  ~ExtfsIterator() override;

  bool Next() override;

 private:
  void Fill(unsigned int position);

  InodeLink m_directory;
  unsigned int m_position;
  unsigned int m_blockSize;
  std::unique_ptr<unsigned char[]> m_block;
  unsigned long long m_blockNumber = kNoBlock;  // the one m_block holds
};

}  // namespace extfs
