#pragma once

// extfs::ExtfsDriver: a mounted ext2, ext3 or ext4 volume. The mount reads
// and checks the superblock and the whole descriptor table through the one
// ext codec of this code base (common/fs_formats/ext_format.h) and the group
// rules the imaging processors use (common/fs_formats/ext_layout.h); it hands
// out the block and inode allocators and the two block-map processors, and
// writes changed descriptors and the superblock back at Flush. Inode
// indexes are zero-based (inode number - 1); block numbers are 64-bit
// file-system blocks.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/filesys/counted_link.h"
#include "file/filesys/driver_posix.h"
#include "common/fs_formats/ext_format.h"
#include "common/fs_formats/extent_collection.h"
#include "file/file_error.h"

namespace extfs {

class ExtfsBlockAllocator;
class ExtfsInodeAllocator;
class InodeLocationProcessor;
class LegacyLocationProcessor;
class ExtentsLocationProcessor;
class ExtfsInode;
class ExtfsInodeCache;
class ExtfsFile;

// How the driver's extent collections report an overlap: a block mapped
// twice is a damaged volume, 0x4000D.
struct ExtentError {
  [[noreturn]] static void Overlap();
};
using Extent = resizer::ExtentDetail<unsigned long long>;
using ExtentCollection = resizer::ExtentCollectionDetail<unsigned long long, ExtentError>;

// Feature bits the codec does not name.
constexpr std::uint32_t kRoCompatQuota = 0x100;
constexpr std::uint32_t kIncompatInlineData = 0x8000;
// What this driver reads and writes.
constexpr std::uint32_t kIncompatKnown = kIncompatFiletype | kIncompatRecover | kIncompatMetaBg | kIncompatExtents |
                                         kIncompat64Bit | kIncompatFlexBg | kIncompatCsumSeed;
constexpr std::uint32_t kRoCompatKnown = kRoCompatSparseSuper | kRoCompatLargeFile | kRoCompatHugeFile |
                                         kRoCompatGdtCsum | kRoCompatDirNlink | kRoCompatExtraIsize |
                                         kRoCompatMetadataCsum;

class ExtfsDriver : public FileSystemDriverPosix {
 public:
  enum Kind : int { kNone = 0, kExt4 = 4, kExt3 = 5, kExt2 = 6 };

  // Mounts the volume: 0x4000D for a superblock or descriptor table that
  // fails a check, 0x4000E for a feature this driver does not serve. A
  // filter (bit n: inode index n is visible), or a descriptor that fails
  // its checksum (a warning names its group), makes the mount read-only.
  ExtfsDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
              unsigned int cacheId, const void* filter, unsigned long long filterBits);
  ~ExtfsDriver() override;

  // Descriptors, then the superblock with recounted free counts, then the
  // dirty buffers.
  void Flush() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  int CompareIDs(const the_identifier* a, const the_identifier* b) override;
  bool BackupSupported() const override { return true; }
  // 0x4000C on a read-only mount; else commits a journal-replay overlay.
  void PrepareToWrite() override;
  // Id 0 is the root; any other id is the directory's inode index.
  DirectoryObject* OpenDir(unsigned int id) override;
  using FileSystemDriverPosix::OpenDir;
  const char* FSType() const override;

  // --- features ---
  std::uint32_t FSCompatFeatures() const { return m_sb.s_feature_compat.get(); }
  std::uint32_t FSIncompatFeatures() const { return m_sb.s_feature_incompat.get(); }
  std::uint32_t FSRocompatFeatures() const { return m_sb.s_feature_ro_compat.get(); }
  bool Is64Bit() const { return (FSIncompatFeatures() & kIncompat64Bit) != 0; }
  // Descriptors with a checksum (and so uninitialised groups): gdt_csum's
  // CRC-16 or metadata_csum's CRC-32C.
  bool IsCksumGD() const { return (FSRocompatFeatures() & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) != 0; }
  bool HasMetadataCsum() const { return m_csum; }
  std::uint32_t ChecksumSeed() const { return m_csumSeed; }
  // The bytes a directory leaf keeps for its checksum tail at its end.
  unsigned int DirectoryTailSize() const { return m_csum ? kDirTailSize : 0u; }
  // The seed of the blocks of inode `number` (1-based) of `generation`.
  std::uint32_t InodeSeed(unsigned int number, std::uint32_t generation) const;
  // Changed directory and extent blocks get their checksums at Flush, once
  // every change of the block is in; a freed block is forgotten.
  void NoteDirectoryBlock(const Buffer& block, std::uint32_t inodeSeed);
  void NoteExtentBlock(unsigned long long block, std::uint32_t inodeSeed);
  void ForgetBlock(unsigned long long block);
  // Stores the checksum of the inode record `index` (zero-based).
  void SealInode(unsigned int index, unsigned char* record) const;
  unsigned int GroupDescriptorSize() const { return m_descSize; }
  unsigned int GetExtraInodeSize() const;
  unsigned int GetMaxLinkCount() const { return m_kind == kExt4 ? 65000 : 32000; }
  // Only large_file, and huge_file or dir_nlink on ext4, may be added.
  bool SetFSRocompatFeature(std::uint32_t bit);
  // The hash version and the 16-byte seed of the hashed directory index.
  unsigned char GetHashParams(const unsigned char*& seed) const;
  // Before an index is written with hashes of signed name bytes on a
  // volume whose flags name neither kind: marks it signed, as the kernel
  // and e2fsck mark such a volume for their own kind, so that a kernel
  // built with unsigned characters reads the index as it was written.
  void PinSignedHash();
  // Takes inode `index` (zero-based) off the orphan list, before it is
  // freed: `next` is its link on the list (its deletion-time field while
  // it is listed); true when it was listed. A list that is already broken
  // is left as it is.
  bool LeaveOrphanList(unsigned int index, std::uint32_t next);
  static int DetectFSType(const ext2_superblock& sb);
  bool IsReadOnly() const { return m_readOnly; }
  // 0x4000C on a read-only mount. Before the first change of a mount with
  // metadata_csum every bitmap's checksum is checked: one that fails makes
  // the mount read-only (with the warning naming its group) and refuses.
  void CheckWritable();
  int Kind() const { return m_kind; }

  // --- geometry ---
  const ext2_superblock& SuperBlock() const { return m_sb; }
  unsigned int BlockSize() const { return m_blockSize; }
  unsigned int SectorsPerBlock() const { return m_sectorsPerBlock; }
  unsigned long long BlocksCount() const { return m_blocksCount; }
  // Where damage lies, for its words: the byte of the volume that holds
  // block `block`, inode `index`'s record (0-based) or group `g`'s
  // descriptor; Common::kNoDamageOffset when the layout cannot place it.
  unsigned long long BlockByte(unsigned long long block) const {
    return block < m_blocksCount ? block * m_blockSize : Common::kNoDamageOffset;
  }
  unsigned long long InodeByte(unsigned int index) const;
  unsigned long long DescriptorByte(unsigned int g) const;
  unsigned long long FreeBlocks() const { return m_freeBlocks; }
  unsigned int FreeInodes() const { return m_freeInodes; }
  unsigned int BlocksPerGroup() const { return m_blocksPerGroup; }
  unsigned int FirstInodeIndex() const { return m_firstInodeIndex; }
  unsigned int InodeSize() const { return m_inodeSize; }
  unsigned int InodesPerBlock() const { return m_inodesPerBlock; }
  unsigned int InodesPerGroup() const { return m_inodesPerGroup; }
  unsigned int InodeTableBlocks() const { return m_inodeTableBlocks; }
  unsigned int FirstDataBlock() const { return m_firstDataBlock; }
  unsigned int DescriptorBlocks() const { return m_descBlocks; }
  unsigned int DescriptorsPerBlock() const { return m_blockSize / m_descSize; }
  unsigned int InodesCount() const { return m_inodesCount; }
  unsigned int AddressesPerBlock() const { return m_addressesPerBlock; }
  unsigned int GroupsCount() const { return m_groupsCount; }

  // --- groups ---
  unsigned long long GroupBegin(unsigned int g) const {
    return static_cast<unsigned long long>(g) * m_blocksPerGroup + m_firstDataBlock;
  }
  // Blocks of group g (the last one may be short).
  unsigned int GroupBlocks(unsigned int g) const;
  const ext2_group_desc& GetGroupDescriptor(unsigned int g) const;
  // Write access; marks the group and the superblock dirty.
  ext2_group_desc& SetGroupDescriptor(unsigned int g);
  unsigned long long GroupBlockBitmap(unsigned int g) const;
  unsigned long long GroupInodeBitmap(unsigned int g) const;
  unsigned long long GroupInodeTableBegin(unsigned int g) const;
  bool ContainsSuperblock(unsigned int g) const;
  // Blocks at the group's start that hold its superblock copy and
  // descriptor blocks, and the reserved descriptor blocks after them.
  unsigned int ReservedBlocksInGroup(unsigned int g) const;
  unsigned int ReservedGdtBlocksInGroup(unsigned int g) const;
  unsigned short CalculateGroupDescriptorChecksum(unsigned int g, const ext2_group_desc& desc) const;
  // The first group whose descriptor fails its checksum, or -1.
  int FirstBadDescriptor() const;

  // --- block I/O ---
  void ReadBlocksNoCache(void* buffer, unsigned long long first, unsigned long long count);
  void WriteBlocksNoCache(const void* buffer, unsigned long long first, unsigned long long count);
  void WriteBlocks(const void* buffer, unsigned long long first, unsigned long long count);
  void ZeroBlocks(unsigned long long first, unsigned long long count);
  Buffer GetBlockBuffer(unsigned long long block, bool noRead);
  // The cached block that holds inode `index`, and its byte offset there.
  Buffer GetInodeData(unsigned int index, unsigned int& offset);
  bool IsInodeFiltered(unsigned int index) const;

  // --- objects (kept for the mount) ---
  ExtfsBlockAllocator& GetBlockAllocator();
  ExtfsInodeAllocator& GetInodeAllocator();
  // The extents processor for inode flags with the extents bit (0x4000D on
  // a volume without the extent feature), else the legacy one.
  // `flagsByte` is that of the flags field, where a flag the volume's
  // features do not allow is placed.
  InodeLocationProcessor& GetLocationProcessor(std::uint32_t inodeFlags,
                                               unsigned long long flagsByte = Common::kNoDamageOffset);

  // --- inodes and files ---
  ExtfsInodeCache& InodeCache();
  CountedLink<ExtfsInode> OpenInode(unsigned int index);
  CountedLink<ExtfsInode> CreateInode(unsigned int index, file_type type, std::uint32_t flags,
                                      unsigned int permissions, unsigned int major, unsigned int minor);
  // The one file object of the inode: the open one, or a new one.
  FileObject* MakeFile(DirectoryObject* parent, CountedLink<ExtfsInode> inode);
  bool IsFileOpen(unsigned int index) const { return m_openFiles.count(index) != 0; }
  void EnterFile(unsigned int index, ExtfsFile* file);
  void LeaveFile(unsigned int index, ExtfsFile* file);

  void FlushGroups();
  void FlushSuperBlock();

 private:
  void ReadSuperBlock();
  void LoadSuperBlock();
  void CheckFileSystemFeatures();
  void CheckGeometry();
  void ReadGroupDescrs();
  unsigned long long DescriptorBlockOf(unsigned int g) const;
  void CheckBlockRange(unsigned long long first, unsigned long long count) const;
  void SealBlocks();
  void SealBitmaps(unsigned int g, ext2_group_desc& d);
  // Makes the mount read-only with a warning naming group g and `structure`
  // ("the block bitmap"), whose checksum failed.
  void TurnReadOnly(unsigned int g, const char* structure);
  // The warning of TurnReadOnly, given once.
  void NoteDamage();

  struct PendingSeal {
    bool extent;
    std::uint32_t inodeSeed;
  };

  ext2_superblock m_sb{};
  bool m_csum = false;
  std::uint32_t m_csumSeed = 0;
  std::map<unsigned long long, PendingSeal> m_pendingSeals;
  bool m_sbDirty = false;
  int m_kind = kNone;
  FileSystemDriver::ustring m_label;
  unsigned int m_blockSize = 0;
  unsigned int m_sectorsPerBlock = 0;
  unsigned long long m_blocksCount = 0;
  unsigned long long m_freeBlocks = 0;
  unsigned int m_blocksPerGroup = 0;
  unsigned int m_firstInodeIndex = 0;
  unsigned int m_inodeSize = 0;
  unsigned int m_inodesPerBlock = 0;
  unsigned int m_inodesPerGroup = 0;
  unsigned int m_inodeTableBlocks = 0;
  unsigned int m_firstDataBlock = 0;
  unsigned int m_descBlocks = 0;
  unsigned int m_inodesCount = 0;
  unsigned int m_freeInodes = 0;
  unsigned int m_addressesPerBlock = 0;
  unsigned int m_groupsCount = 0;
  unsigned int m_descSize = kGroupDescSize32;
  // The table with 32 spare bytes, so the last 32-byte descriptor can be
  // viewed through the 64-byte type (only its first half is touched).
  std::vector<unsigned char> m_descriptors;
  std::vector<unsigned char> m_dirtyGroups;
  bool m_readOnly = false;
  bool m_bitmapsChecked = false;
  int m_damagedGroup = -1;
  const char* m_damagedStructure = "";
  bool m_damageNoted = false;
  const unsigned char* m_filter = nullptr;
  unsigned long long m_filterBits = 0;
  std::unique_ptr<LegacyLocationProcessor> m_legacy;
  std::unique_ptr<ExtentsLocationProcessor> m_extents;
  std::unique_ptr<ExtfsInodeAllocator> m_inodeAllocator;
  std::unique_ptr<ExtfsBlockAllocator> m_blockAllocator;
  std::unique_ptr<ExtfsInodeCache> m_inodeCache;
  std::map<unsigned int, ExtfsFile*> m_openFiles;
};

// --- conversions ---

// Milliseconds since 1970 from an inode time and its extra field: seconds
// = (int32) seconds + (epoch bits << 32), plus the nanoseconds of the
// extra field. The old encoding of times before 1970 (epoch 3 with bit 31
// of the seconds set) is read as the negative time it meant.
long long DecodeTime(std::uint32_t seconds, std::uint32_t extra);
std::uint32_t EncodeTime(long long milliseconds);
void EncodeTime(long long milliseconds, std::uint32_t& seconds, std::uint32_t& extra);
// The nearest time an inode field holds: with `extra` (the field has its
// extra word) 1901 to 2310, else 1901 to 2038.
long long ClampTime(long long milliseconds, bool extra);

unsigned int GetDefaultPermissions(file_type type);
file_type ConvertDirEntry(unsigned char code);
unsigned char ConvertToDirEntry(file_type type);
// `modeByte` is that of the mode field (an inode's record: i_mode comes
// first), where a type no file has is placed.
file_type ConvertFileMode(std::uint16_t mode, unsigned long long modeByte = Common::kNoDamageOffset);
std::uint16_t ConvertToFileMode(file_type type);

Extent ConvertExt(const ext4_extent& e);
ext4_extent ConvertExt(const Extent& e);
// Checks a node header against the bytes that hold it; answers the bytes
// the node occupies. 0x4000D naming the node (`kind` `number`) when bad.
unsigned int ValidateHeader(const ext4_extent_header& header, unsigned int available,
                            const char* kind = "extent node", unsigned long long number = File::kSingle,
                            unsigned long long offset = Common::kNoDamageOffset);

// The bytes of an entry's name; 0x40011 (not found) for a name no entry can
// have. ConvertNewNameToFs is the same for a name about to be given, and
// fails with 0x4000A (create error).
std::string ConvertToFs(const FileSystemDriver::ustring& name);
std::string ConvertNewNameToFs(const FileSystemDriver::ustring& name);
FileSystemDriver::ustring ConvertFromFs(const unsigned char* name, unsigned long length);

using File::ThrowCorrupted;
using File::ThrowCorruptedAt;

}  // namespace extfs

// The ext probe of the mount layer: a new driver, or null.
FileSystemMountHandler* MountExt2FileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                          unsigned long long sectorCount, unsigned int cacheId,
                                                          const void* bootSector, const void* filter,
                                                          unsigned long filterBits);
