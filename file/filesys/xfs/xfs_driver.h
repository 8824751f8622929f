#pragma once

// xfsfs::XfsDriver: a mounted XFS volume, read only (versions 4 and 5, as
// mkfs.xfs makes them). It decodes the superblock, inodes, block maps,
// directories and links through the XFS codec of the imaging processor
// (resizer/xfs/xfs_format.h) and checks every field it uses against the
// volume's geometry before it uses it; under version 5 every header's CRC,
// self-address, owner and UUID. Like GRUB, it reads what the disk holds and
// never replays the log: a volume that was not unmounted cleanly reads as
// its last written metadata. Every change is refused with 0x4000C.
//
// The framework names directories by 32-bit ids; XFS inode numbers are
// 64-bit, so the driver hands out ids from a table (0 is the root).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/filesys/driver_posix.h"
#include "resizer/xfs/xfs_format.h"

namespace xfsfs {

namespace format = resizer::xfs;
using File::ThrowCorrupted;

// An inode as read and checked: its core and the bytes of its data fork.
struct Inode {
  std::uint64_t number = 0;
  // The byte of the volume where its record lies.
  std::uint64_t byte = Common::kNoDamageOffset;
  format::InodeCore core;
  std::vector<unsigned char> dataFork;

  bool IsDirectory() const { return (core.mode & 0xF000) == 0x4000; }
  bool IsRegular() const { return (core.mode & 0xF000) == 0x8000; }
  bool IsSymlink() const { return (core.mode & 0xF000) == 0xA000; }
};

// A block map, sorted by file block, no two extents overlapping, each
// extent inside one allocation group of the volume.
using BlockMap = std::vector<format::MapExtent>;

class XfsDriver : public FileSystemDriverPosix {
 public:
  // Mounts the volume: 0x4000D for a superblock that fails a check,
  // 0x4000E for a version or feature this driver does not read.
  XfsDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
            unsigned int cacheId);
  ~XfsDriver() override;

  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  int CompareIDs(const the_identifier* a, const the_identifier* b) override;
  // Always 0x4000C: the driver only reads.
  void PrepareToWrite() override;
  DirectoryObject* OpenDir(unsigned int id) override;
  using FileSystemDriverPosix::OpenDir;
  const char* FSType() const override { return "XFS"; }

  // --- geometry ---
  bool IsV5() const { return m_v5; }
  bool HasFileType() const { return m_fileType; }
  unsigned int BlockSize() const { return m_blockSize; }
  unsigned int DirectoryBlockSize() const { return m_dirBlockSize; }
  unsigned int InodeSize() const { return m_inodeSize; }
  std::uint64_t RootInode() const { return m_rootInode; }
  const unsigned char* MetaUuid() const { return m_metaUuid; }

  // --- blocks ---
  // The block at file-system block number `block` (group << group log |
  // block in group); 0x4000D when it lies outside the volume.
  Buffer GetBlock(std::uint64_t block);
  // Checks that `count` blocks from `block` lie inside one allocation
  // group and the volume; answers the first one's linear number. Blocks
  // outside have no place of their own: damage is placed at `byte`, that of
  // the object naming them, when the caller knows it.
  std::uint64_t LinearBlock(std::uint64_t block, std::uint64_t count, const char* kind, unsigned long long number,
                            unsigned long long byte = Common::kNoDamageOffset) const;
  // The 512-byte unit version 5 headers name a block by.
  std::uint64_t DiskAddress(std::uint64_t block) const;
  // The volume sector that holds byte `offset` of block `block`.
  unsigned long long SectorOf(std::uint64_t block, unsigned int offset) const;
  // Checks a version 5 header: CRC, self-address, owner, UUID.
  void CheckHeader(const unsigned char* data, std::size_t bytes, std::size_t crcOffset, std::uint64_t address,
                   std::size_t addressOffset, std::uint64_t owner, std::size_t ownerOffset, std::size_t uuidOffset,
                   const char* kind, unsigned long long number) const;

  // --- inodes ---
  // The inode, checked (magic, version, CRC and number under version 5,
  // mode and fork format, fork offset); 0x4000D naming the inode.
  // `namedAt` is the byte of the field or entry that names it, where a
  // number outside the volume is placed.
  Inode ReadInode(std::uint64_t number, unsigned long long namedAt = Common::kNoDamageOffset);
  // The data fork's block map (extents or B-tree).
  BlockMap ReadMap(const Inode& inode);
  // `size` bytes of the mapped data from byte `offset` (holes and unwritten
  // extents as zeros).
  void ReadData(const BlockMap& map, std::uint64_t offset, void* out, std::size_t size);
  // A symbolic link's target as stored.
  std::string ReadLinkTarget(const Inode& inode);

  // --- directory ids ---
  // `namedAt` is the byte of the entry naming the inode, kept for the
  // words of damage met when the directory is opened by its id.
  unsigned int IdOf(std::uint64_t inode, unsigned long long namedAt = Common::kNoDamageOffset);
  std::uint64_t InodeOfId(unsigned int id) const;
  unsigned long long NamedAtOfId(unsigned int id) const;

 private:
  void ReadSuperblock();
  void WalkMapTree(const Inode& inode, BlockMap& map);

  bool m_v5 = false;
  bool m_fileType = false;
  unsigned int m_blockSize = 0;
  unsigned int m_blockLog = 0;
  unsigned int m_sectorsPerBlock = 0;
  unsigned int m_dirBlockSize = 0;
  unsigned int m_inodeSize = 0;
  unsigned int m_inodesPerBlockLog = 0;
  unsigned int m_groupBlocksLog = 0;
  std::uint32_t m_groupBlocks = 0;
  std::uint32_t m_groupCount = 0;
  std::uint64_t m_dataBlocks = 0;
  std::uint64_t m_freeBlocks = 0;
  std::uint64_t m_rootInode = 0;
  unsigned char m_metaUuid[16] = {};
  FileSystemDriver::ustring m_label;
  std::vector<std::uint64_t> m_ids;
  std::vector<unsigned long long> m_idNamedAt;
  std::map<std::uint64_t, unsigned int> m_idOf;
};

// Milliseconds since 1970.
long long ToMilliseconds(const format::InodeTime& time);
// The kind of a mode; damage is placed at `byte`, that of the mode field.
file_type KindOfMode(std::uint16_t mode, unsigned long long byte = Common::kNoDamageOffset);
FileSystemDriver::ustring FromFs(const unsigned char* name, std::size_t length);
std::string ToFs(const FileSystemDriver::ustring& name);

}  // namespace xfsfs

// The XFS probe of the mount layer: a new driver, or null.
FileSystemMountHandler* MountXfsFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits);
