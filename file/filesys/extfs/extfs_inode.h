#pragma once

// extfs::ExtfsInode: the one working copy of an on-disk inode that every
// directory, file and iterator of a mount shares, and extfs::ExtfsInodeCache,
// which keeps the open copies of a mount and evicts unreferenced ones, least
// recently used first. Changes stay in the copy until Flush writes the whole
// inode back into its inode-table block.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "file/filesys/counted_link.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/extfs/extfs_location.h"

namespace extfs {

class ExtfsInodeCache;

class ExtfsInode : public ReferenceCount, public LRUList<ExtfsInode> {
 public:
  // Opens inode `index` from disk; 0x40007 for a deleted inode (no links).
  ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, unsigned int index);
  // A new inode in memory (dirty), with no links and no times yet.
  ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, unsigned int index, file_type type, std::uint32_t flags,
             unsigned int permissions, unsigned int major, unsigned int minor);
  ~ExtfsInode() override;

  unsigned int Index() const { return m_index; }
  // The inode's number as the volume's tools show it (the index plus one).
  unsigned long long Number() const { return m_index + 1ull; }
  // Where its record lies on the volume.
  unsigned long long RecordByte() const;
  const ext2_inode& Inode() const { return *reinterpret_cast<const ext2_inode*>(m_copy.get()); }
  ext2_inode& Inode() {
    m_dirty = true;
    return *reinterpret_cast<ext2_inode*>(m_copy.get());
  }
  // The copy, read-only, from any context (Inode() in a non-const context
  // marks the copy dirty).
  const ext2_inode& View() const { return *reinterpret_cast<const ext2_inode*>(m_copy.get()); }
  bool IsDirty() const { return m_dirty; }

  unsigned int UsedInodeSize() const;
  long long Size() const;
  // The largest size a regular file of this inode's map may have.
  unsigned long long MaxSize() const;
  void SetSize(long long size);
  std::uint32_t GetFlags() const { return Inode().i_flags.get(); }
  void SetFlags(std::uint32_t mask);
  void ClearFlags(std::uint32_t mask);
  std::uint16_t GetFileMode() const { return Inode().i_mode.get(); }
  bool IsDirectory() const { return (GetFileMode() & kModeTypeMask) == kModeDirectory; }
  bool IsRegular() const { return (GetFileMode() & kModeTypeMask) == kModeRegular; }
  bool IsSymlink() const { return (GetFileMode() & kModeTypeMask) == kModeSymlink; }
  unsigned int GetUID() const;
  unsigned int GetGID() const;
  void SetOwnerGroup(unsigned int uid, unsigned int gid);
  void SetPermissions(unsigned int permissions);
  unsigned int DeviceMajor() const;
  unsigned int DeviceMinor() const;

  long long ModificationTime() const;
  long long StatusChangeTime() const;
  long long AccessTime() const;
  long long CreationTime() const;
  void SetModificationTime(long long t);
  void SetStatusChangeTime(long long t);
  void SetAccessTime(long long t);
  void SetCreationTime(long long t);

  unsigned int GetLinkCount() const;
  void IncLinkCount();
  void DecLinkCount();

  unsigned long long GetBlockCount() const;
  void SetBlockCount(unsigned long long blocks);
  unsigned long long GetDataBlockCount() const;
  bool HasDataBlocks() const;
  long long SizeOnDisk() const;
  unsigned long long GetEABlock() const;
  bool HasEABlock() const;
  unsigned char* GetEASpace(unsigned int& size);
  unsigned long long GetStartSector();

  // The volume block of `logical`, or kNoBlock where the file reads as
  // zeros (a hole or an uninitialised extent); `count` gets how many blocks
  // from there are alike. 0x40005 at or beyond the map's limit.
  unsigned long long Lookup(unsigned long long logical, unsigned long long& count);
  unsigned long long Allocate(unsigned long long logical, bool uninitialized);
  // Maps up to `count` blocks from `logical` and answers the first volume
  // block of the contiguous run mapped there; `got` counts the run. Every
  // block of the run was unmapped before the call (fresh): a block that is
  // mapped already, or that would break the run, is left as it is. A full
  // volume ends the run without error.
  unsigned long long Allocate(unsigned long long logical, unsigned long long count, unsigned long long& got,
                              bool uninitialized);
  void Free(unsigned long long first, unsigned long long count);
  void Truncate(long long size);

  const std::string* GetSymbolicLinkTarget();
  void SetSymbolicLinkTarget(const char* target);
  void Remove();
  // Drops one reference; an unlinked inode is destroyed at the last.
  void Release() noexcept;
  void Flush();

 private:
  friend class ExtfsInodeCache;
  void InitCommon();
  const ext2_inode_extra& Extra() const {
    return *reinterpret_cast<const ext2_inode_extra*>(m_copy.get() + sizeof(ext2_inode));
  }
  ext2_inode_extra& Extra() {
    m_dirty = true;
    return *reinterpret_cast<ext2_inode_extra*>(m_copy.get() + sizeof(ext2_inode));
  }
  unsigned int BlockShift() const;
  // The inode's attribute block (0 for none), its header checked: damage
  // throws 0x4000D before anything changed.
  unsigned long long CheckedEABlock();
  // Gives up the inode's reference to its attribute block: the last one
  // frees it, others leave it one fewer.
  void ReleaseEABlock(unsigned long long block);

  unsigned int m_index;
  ExtfsDriver& m_driver;
  // The inode size, at least 128 + the extra fields (zero beyond the inode).
  std::unique_ptr<unsigned char[]> m_copy;
  std::string m_linkTarget;
  bool m_dirty = false;
  InodeLocationProcessor* m_map = nullptr;
  ExtfsInodeCache& m_cache;
  std::unique_ptr<InodeIndirectsCache> m_indirects;
};

using InodeLink = CountedLink<ExtfsInode>;

class ExtfsInodeCache : public LRUList<ExtfsInode> {
 public:
  // Unreferenced inodes kept after an Open.
  static constexpr unsigned int kKeep = 31;

  explicit ExtfsInodeCache(ExtfsDriver& driver) : m_driver(driver) {}
  ~ExtfsInodeCache();
  ExtfsInodeCache(const ExtfsInodeCache&) = delete;
  ExtfsInodeCache& operator=(const ExtfsInodeCache&) = delete;

  InodeLink Open(unsigned int index);
  InodeLink Create(unsigned int index, file_type type, std::uint32_t flags, unsigned int permissions,
                   unsigned int major, unsigned int minor);
  void Add(ExtfsInode* inode);
  void Remove(ExtfsInode* inode);
  void Flush();
  unsigned int Count() const { return m_count; }
  bool Contains(unsigned int index) const { return m_set.count(index) != 0; }
  // The cached copy of inode `index`, or null; no reference is taken.
  ExtfsInode* Find(unsigned int index) const {
    const auto it = m_set.find(index);
    return it == m_set.end() ? nullptr : it->second;
  }

 private:
  ExtfsDriver& m_driver;
  unsigned int m_count = 0;
  std::map<unsigned int, ExtfsInode*> m_set;
};

}  // namespace extfs
