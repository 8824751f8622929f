// The XFS driver's volume: the superblock's checks, blocks by their
// file-system numbers, inodes, block maps (extent lists and B-trees), file
// data and symbolic links.

#include "file/filesys/xfs/xfs_driver.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/xfs/xfs_directory.h"

namespace xfsfs {

namespace xfs_driver_cpp { namespace {

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  throw Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

[[noreturn]] void ThrowReadOnly(unsigned long long location) {
  throw Common::Error(location, File::kReadOnly, TEXT_FILE_READONLY);
}

// The incompatible features whose layouts this driver reads.
constexpr std::uint32_t kReadableIncompat = format::kIncompatFtype | format::kIncompatSpinodes |
                                            format::kIncompatMetaUuid | format::kIncompatBigtime |
                                            format::kIncompatNrext64;
// A B-tree of block maps deeper than this would map more than 2^64 blocks.
constexpr unsigned int kMaxMapLevels = 9;
// The most blocks a symbolic link's target and its headers can take.
constexpr std::uint64_t kMaxLinkBlocks = 4;

} }  // namespace xfs_driver_cpp

// --- conversions ---

long long ToMilliseconds(const format::InodeTime& time) {
  return time.seconds * 1000 + static_cast<long long>(time.nanoseconds / 1000000u);
}

file_type KindOfMode(std::uint16_t mode, unsigned long long byte) {
  switch (mode & 0xF000) {
    case 0x8000: return FILE_TYPE_REGULAR;
    case 0x4000: return FILE_TYPE_DIRECTORY;
    case 0xA000: return FILE_TYPE_SYMLINK;
    case 0x2000: return FILE_TYPE_CHAR_DEVICE;
    case 0x6000: return FILE_TYPE_BLOCK_DEVICE;
    case 0x1000: return FILE_TYPE_FIFO;
    case 0xC000: return FILE_TYPE_SOCKET;
    default: break;
  }
  File::ThrowCorruptedAt(COMMON_LOCATION, "inode mode", mode, byte, "unknown file type 0%o",
                       static_cast<unsigned int>(mode & 0xF000));
}

// Names read as the local file system's do (file/file_name.h), with UTF-8 as
// the encoding: a byte outside UTF-8 as its escape, so two names that differ
// only in such bytes stay two names and each opens its own entry.
FileSystemDriver::ustring FromFs(const unsigned char* name, std::size_t length) {
  const Common::WString text = FileNameFromUtf8(reinterpret_cast<const char*>(name), length);
  return FileSystemDriver::ustring(text.begin(), text.end());
}

std::string ToFs(const FileSystemDriver::ustring& name) {
  std::string out;
  // Half a surrogate pair is in no name an entry can have.
  if (!FileNameToUtf8(name.data(), name.size(), out))
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return out;
}

// --- mount ---

XfsDriver::XfsDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                     unsigned int cacheId)
    : FileSystemDriverPosix(disk, firstSector, sectorCount, cacheId) {
  ReadSuperblock();
  m_ids.reserve(16);
}

XfsDriver::~XfsDriver() = default;

void XfsDriver::ReadSuperblock() {
  using xfs_driver_cpp::ThrowUnsupported;
  const unsigned int sector = SectorSize();
  // The fields read here lie in the first 512 bytes.
  const unsigned long long sectors = sector >= 512 ? 1 : 512 / sector;
  if (SectorCount() < sectors) File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "the volume is too small");
  const std::size_t bytes = static_cast<std::size_t>(sectors) * sector;
  std::vector<unsigned char> storage(bytes + sector);
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  unsigned char* head = storage.data() + (sector - address % sector) % sector;
  ReadNoCacheAligned(head, 0, sectors);

  format::Superblock sb;
  if (!sb.DecodeFrom(head, bytes) || sb.magic != format::kSuperblockMagic)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "no XFS superblock magic");
  const unsigned int version = sb.version & format::kVersionNumberMask;
  if (version != 4 && version != 5) ThrowUnsupported(COMMON_LOCATION);
  m_v5 = version == 5;
  // Directories of the first layout predate version 4's defaults.
  if (!m_v5 && (sb.version & format::kVersionDirV2Bit) == 0) ThrowUnsupported(COMMON_LOCATION);
  if (m_v5 && (sb.featuresIncompat & ~xfs_driver_cpp::kReadableIncompat) != 0) ThrowUnsupported(COMMON_LOCATION);

  if (sb.blockLog < 9 || sb.blockLog > 16 || sb.blockSize != 1u << sb.blockLog)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "block size %u", sb.blockSize);
  if (sb.sectorLog < 9 || sb.sectorLog > sb.blockLog || sb.sectorSize != 1u << sb.sectorLog)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "sector size %u", static_cast<unsigned int>(sb.sectorSize));
  if (sb.inodeLog < 8 || sb.inodeLog > 11 || sb.inodeLog > sb.blockLog || sb.inodeSize != 1u << sb.inodeLog ||
      sb.inodesPerBlockLog != sb.blockLog - sb.inodeLog || sb.inodesPerBlock != 1u << sb.inodesPerBlockLog)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "inode size %u, %u a block",
                   static_cast<unsigned int>(sb.inodeSize), static_cast<unsigned int>(sb.inodesPerBlock));
  if (m_v5 && sb.inodeSize < 512)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "inode size %u under version 5",
                   static_cast<unsigned int>(sb.inodeSize));
  if (sb.blockLog + sb.directoryBlockLog > 16)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "directory block log %u",
                   static_cast<unsigned int>(sb.directoryBlockLog));
  if (sb.groupCount == 0 || sb.groupBlocks < 16 || sb.groupBlocksLog > 31 ||
      (1ull << sb.groupBlocksLog) < sb.groupBlocks || (1ull << sb.groupBlocksLog) >= 2ull * sb.groupBlocks)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "%u groups of %u blocks", sb.groupCount, sb.groupBlocks);
  const std::uint64_t most = static_cast<std::uint64_t>(sb.groupBlocks) * sb.groupCount;
  if (sb.dataBlocks == 0 || sb.dataBlocks > most || sb.dataBlocks <= most - sb.groupBlocks)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "%llu blocks in %u groups of %u",
                   static_cast<unsigned long long>(sb.dataBlocks), sb.groupCount, sb.groupBlocks);
  if (sb.blockSize % sector != 0) ThrowUnsupported(COMMON_LOCATION);
  m_sectorsPerBlock = sb.blockSize / sector;
  if (sb.dataBlocks > SectorCount() / m_sectorsPerBlock)
    File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "%llu blocks past the volume's end",
                   static_cast<unsigned long long>(sb.dataBlocks));

  m_blockSize = sb.blockSize;
  m_blockLog = sb.blockLog;
  m_dirBlockSize = sb.blockSize << sb.directoryBlockLog;
  m_inodeSize = sb.inodeSize;
  m_inodesPerBlockLog = sb.inodesPerBlockLog;
  m_groupBlocksLog = sb.groupBlocksLog;
  m_groupBlocks = sb.groupBlocks;
  m_groupCount = sb.groupCount;
  m_dataBlocks = sb.dataBlocks;
  m_freeBlocks = std::min<std::uint64_t>(sb.freeDataBlocks, sb.dataBlocks);
  m_rootInode = sb.rootInode;
  std::memcpy(m_metaUuid, sb.metaUuid, sizeof m_metaUuid);
  m_fileType = m_v5 ? (sb.featuresIncompat & format::kIncompatFtype) != 0
                    : (sb.features2 & format::kFeatures2Ftype) != 0;
  const std::size_t nameLength = strnlen(reinterpret_cast<const char*>(sb.name), sizeof sb.name);
  m_label = FromFs(sb.name, nameLength);

  if (m_v5) {
    // The CRC covers the whole XFS sector, which the first block holds.
    Buffer first = GetBuffer(0, m_sectorsPerBlock, false);
    if (!format::ChecksumHolds(first.Data(), sb.sectorSize, format::kSuperblockCrcOffset))
      File::ThrowCorruptedAt(COMMON_LOCATION, "superblock", File::kSingle, 0, "CRC mismatch");
  }
  // The root must be an inode of the volume.
  (void)ReadInode(m_rootInode, NamedAtOfId(0));
}

// --- framework slots ---

void XfsDriver::GetDriveSize(long long& total, long long& free, long long& available) {
  total = static_cast<long long>(m_dataBlocks * m_blockSize);
  free = available = static_cast<long long>(m_freeBlocks * m_blockSize);
}

void XfsDriver::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  const std::size_t n = std::min<std::size_t>(size - 1, m_label.size());
  std::copy(m_label.begin(), m_label.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = 0;
}

int XfsDriver::CompareIDs(const the_identifier* a, const the_identifier* b) {
  const unsigned short* x = a != nullptr ? a->Name() : nullptr;
  const unsigned short* y = b != nullptr ? b->Name() : nullptr;
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  for (;; ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) return 0;
  }
}

void XfsDriver::PrepareToWrite() { xfs_driver_cpp::ThrowReadOnly(COMMON_LOCATION); }

FileSystemDriver::DirectoryObject* XfsDriver::OpenDir(unsigned int id) { return new XfsDirectory(*this, id); }

// --- directory ids ---

unsigned int XfsDriver::IdOf(std::uint64_t inode, unsigned long long namedAt) {
  if (inode == m_rootInode) return 0;
  const auto it = m_idOf.find(inode);
  if (it != m_idOf.end()) return it->second;
  if (m_ids.size() >= std::numeric_limits<unsigned int>::max() - 1u) xfs_driver_cpp::ThrowUnsupported(COMMON_LOCATION);
  m_ids.push_back(inode);
  m_idNamedAt.push_back(namedAt);
  const auto id = static_cast<unsigned int>(m_ids.size());
  m_idOf.emplace(inode, id);
  return id;
}

std::uint64_t XfsDriver::InodeOfId(unsigned int id) const {
  if (id == 0) return m_rootInode;
  // An id is the driver's own handle, not a byte of the volume.
  if (id > m_ids.size()) ThrowCorrupted(COMMON_LOCATION, "directory id", id, "never handed out");
  return m_ids[id - 1];
}

unsigned long long XfsDriver::NamedAtOfId(unsigned int id) const {
  if (id == 0) return offsetof(format::RawSuperblock, rootInode);
  return id <= m_idNamedAt.size() ? m_idNamedAt[id - 1] : Common::kNoDamageOffset;
}

// --- blocks ---

std::uint64_t XfsDriver::LinearBlock(std::uint64_t block, std::uint64_t count, const char* kind,
                                     unsigned long long number, unsigned long long byte) const {
  const std::uint64_t group = block >> m_groupBlocksLog;
  const std::uint64_t inGroup = block & ((1ull << m_groupBlocksLog) - 1);
  if (count == 0 || group >= m_groupCount || inGroup >= m_groupBlocks || count > m_groupBlocks - inGroup)
    File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, byte, "blocks %llu+%llu outside the allocation groups",
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(count));
  const std::uint64_t linear = group * m_groupBlocks + inGroup;
  if (linear >= m_dataBlocks || count > m_dataBlocks - linear)
    File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, byte, "blocks %llu+%llu past the volume's end",
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(count));
  return linear;
}

FileSystemDriver::Buffer XfsDriver::GetBlock(std::uint64_t block) {
  const std::uint64_t linear = LinearBlock(block, 1, "block", block);
  return GetBuffer(linear * m_sectorsPerBlock, m_sectorsPerBlock, false);
}

std::uint64_t XfsDriver::DiskAddress(std::uint64_t block) const {
  return LinearBlock(block, 1, "block", block) << (m_blockLog - 9);
}

unsigned long long XfsDriver::SectorOf(std::uint64_t block, unsigned int offset) const {
  return LinearBlock(block, 1, "block", block) * m_sectorsPerBlock + offset / SectorSize();
}

void XfsDriver::CheckHeader(const unsigned char* data, std::size_t bytes, std::size_t crcOffset,
                            std::uint64_t address, std::size_t addressOffset, std::uint64_t owner,
                            std::size_t ownerOffset, std::size_t uuidOffset, const char* kind,
                            unsigned long long number) const {
  // The self-address is in 512-byte units from the volume's start, as the
  // kernel's buffers are.
  if (!format::ChecksumHolds(data, bytes, crcOffset)) File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, address * 512, "CRC mismatch");
  if (Common::LoadBE64(data + addressOffset) != address)
    File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, address * 512, "names itself at unit %llu, read at %llu",
                   static_cast<unsigned long long>(Common::LoadBE64(data + addressOffset)),
                   static_cast<unsigned long long>(address));
  if (Common::LoadBE64(data + ownerOffset) != owner)
    File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, address * 512, "owned by inode %llu, read for %llu",
                   static_cast<unsigned long long>(Common::LoadBE64(data + ownerOffset)),
                   static_cast<unsigned long long>(owner));
  if (std::memcmp(data + uuidOffset, m_metaUuid, sizeof m_metaUuid) != 0)
    File::ThrowCorruptedAt(COMMON_LOCATION, kind, number, address * 512, "the UUID of another file system");
}

// --- inodes ---

Inode XfsDriver::ReadInode(std::uint64_t number, unsigned long long namedAt) {
  const unsigned int groupShift = m_groupBlocksLog + m_inodesPerBlockLog;
  const std::uint64_t group = number >> groupShift;
  const std::uint64_t inGroup = number & ((1ull << groupShift) - 1);
  const std::uint64_t blockInGroup = inGroup >> m_inodesPerBlockLog;
  const unsigned int slot = static_cast<unsigned int>(inGroup & ((1ull << m_inodesPerBlockLog) - 1));
  if (number == 0 || group >= m_groupCount || blockInGroup >= m_groupBlocks)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, namedAt, "outside the allocation groups");
  const std::uint64_t block = (group << m_groupBlocksLog) | blockInGroup;
  const std::uint64_t linear = LinearBlock(block, 1, "inode", number, namedAt);
  Buffer buffer = GetBuffer(linear * m_sectorsPerBlock, m_sectorsPerBlock, false);
  const unsigned char* raw = buffer.Data() + static_cast<std::size_t>(slot) * m_inodeSize;

  Inode inode;
  inode.number = number;
  inode.byte = linear * m_blockSize + static_cast<std::uint64_t>(slot) * m_inodeSize;
  format::InodeCore& core = inode.core;
  if (!core.DecodeFrom(raw, m_inodeSize)) File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "short core");
  if (core.magic != format::kInodeMagic)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "inode magic 0x%04x", static_cast<unsigned int>(core.magic));
  if (m_v5) {
    if (core.version != 3) File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "version %u", static_cast<unsigned int>(core.version));
    if (!format::ChecksumHolds(raw, m_inodeSize, format::kInodeCrcOffset))
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "CRC mismatch");
    if (core.number != number)
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "names itself inode %llu",
                     static_cast<unsigned long long>(core.number));
    if (std::memcmp(core.uuid, m_metaUuid, sizeof m_metaUuid) != 0)
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "the UUID of another file system");
  } else if (core.version != 1 && core.version != 2) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "version %u", static_cast<unsigned int>(core.version));
  }
  if ((core.mode & 0xF000) == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "a free inode");
  // The mode follows the core's two-byte magic.
  const file_type kind = KindOfMode(core.mode, inode.byte + 2);
  if (core.size > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "size %llu", static_cast<unsigned long long>(core.size));

  const unsigned int literal = m_inodeSize - core.CoreBytes();
  const unsigned int forkBytes = core.forkOffset != 0 ? core.forkOffset * 8u : literal;
  if (core.forkOffset != 0 && forkBytes >= literal)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "attribute fork at %u of %u bytes",
                   static_cast<unsigned int>(core.forkOffset) * 8u, literal);
  bool formatFits = false;
  switch (kind) {
    case FILE_TYPE_REGULAR: formatFits = core.format == format::kForkExtents || core.format == format::kForkBtree; break;
    case FILE_TYPE_DIRECTORY:
      formatFits = core.format == format::kForkLocal || core.format == format::kForkExtents ||
                   core.format == format::kForkBtree;
      break;
    case FILE_TYPE_SYMLINK: formatFits = core.format == format::kForkLocal || core.format == format::kForkExtents; break;
    default: formatFits = core.format == format::kForkDevice; break;
  }
  if (!formatFits)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "data fork format %u for mode 0%o",
                   static_cast<unsigned int>(core.format), static_cast<unsigned int>(core.mode));
  const unsigned char* fork = raw + core.CoreBytes();
  inode.dataFork.assign(fork, fork + forkBytes);
  return inode;
}

BlockMap XfsDriver::ReadMap(const Inode& inode) {
  BlockMap map;
  const format::InodeCore& core = inode.core;
  if (core.format == format::kForkExtents) {
    if (core.dataExtents > inode.dataFork.size() / format::kMapRecordBytes)
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "%llu extents in a fork of %zu bytes",
                     static_cast<unsigned long long>(core.dataExtents), inode.dataFork.size());
    map.reserve(static_cast<std::size_t>(core.dataExtents));
    for (std::uint64_t i = 0; i < core.dataExtents; ++i)
      map.push_back(format::DecodeMapExtent(inode.dataFork.data() + i * format::kMapRecordBytes));
  } else if (core.format == format::kForkBtree) {
    WalkMapTree(inode, map);
  } else {
    return map;
  }
  std::sort(map.begin(), map.end(),
            [](const format::MapExtent& a, const format::MapExtent& b) { return a.offset < b.offset; });
  for (std::size_t i = 0; i < map.size(); ++i) {
    const format::MapExtent& e = map[i];
    (void)LinearBlock(e.block, e.count, "inode", inode.number, inode.byte);
    if (i > 0 && map[i - 1].offset + map[i - 1].count > e.offset)
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "extents overlap at file block %llu",
                     static_cast<unsigned long long>(e.offset));
  }
  return map;
}

void XfsDriver::WalkMapTree(const Inode& inode, BlockMap& map) {
  const std::vector<unsigned char>& fork = inode.dataFork;
  const unsigned long long number = inode.number;
  if (fork.size() < format::kBmapRootHeaderBytes + format::kMapRecordBytes)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "block map root in %zu bytes", fork.size());
  const unsigned int rootLevel = Common::LoadBE16(fork.data());
  const unsigned int rootRecords = Common::LoadBE16(fork.data() + 2);
  const std::size_t rootRoom = (fork.size() - format::kBmapRootHeaderBytes) / 16;
  if (rootLevel == 0 || rootLevel > xfs_driver_cpp::kMaxMapLevels || rootRecords == 0 || rootRecords > rootRoom)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "block map root of level %u with %u records", rootLevel,
                   rootRecords);
  const std::uint64_t wanted = inode.core.dataExtents;
  if (wanted > m_dataBlocks)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "%llu extents on a volume of %llu blocks",
                   static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(m_dataBlocks));
  // Every leaf holds a record and every node a child, so a sound tree has
  // no more blocks than records times levels.
  const std::uint64_t budget = wanted * rootLevel + rootLevel;
  struct Pending {
    std::uint64_t block;
    unsigned int level;
  };
  std::vector<Pending> pending;
  // A sound tree names each of its blocks once. Levels fall by one at each
  // step, so a tree cannot loop; but nodes that all name one child would
  // read that subtree once per path to it, a count that grows with the
  // fan-out to the power of the depth, and fill the map with copies of its
  // leaves before the overlap shows. Each block named once keeps the work
  // and the map within the blocks the tree really has.
  std::set<std::uint64_t> named;
  // `byte` is that of the pointer naming the child.
  auto push = [&](std::uint64_t child, unsigned int level, unsigned long long byte) {
    if (!named.insert(child).second)
      File::ThrowCorruptedAt(COMMON_LOCATION, "block map block", child, byte, "named twice in the tree of inode %llu",
                             number);
    pending.push_back({child, level});
  };
  const std::size_t rootPointersAt = format::kBmapRootHeaderBytes + rootRoom * 8;
  const unsigned char* rootPointers = fork.data() + rootPointersAt;
  // The data fork follows the inode's core in its record.
  const unsigned long long rootPointersByte = inode.byte == Common::kNoDamageOffset
                                                  ? inode.byte
                                                  : inode.byte + inode.core.CoreBytes() + rootPointersAt;
  for (unsigned int i = 0; i < rootRecords; ++i)
    push(Common::LoadBE64(rootPointers + 8ull * i), rootLevel - 1,
         rootPointersByte == Common::kNoDamageOffset ? rootPointersByte : rootPointersByte + 8ull * i);

  const unsigned int header = m_v5 ? format::kBmapHeaderBytesV5 : format::kBmapHeaderBytes;
  const std::uint32_t magic = m_v5 ? format::kBmapBlockMagicV5 : format::kBmapBlockMagic;
  const std::size_t room = (m_blockSize - header) / 16;
  std::uint64_t visited = 0;
  std::vector<unsigned char> block(m_blockSize);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (++visited > budget)
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "block map tree of more blocks than its %llu extents need",
                     static_cast<unsigned long long>(wanted));
    {
      Buffer buffer = GetBlock(next.block);
      std::memcpy(block.data(), buffer.Data(), m_blockSize);
    }
    const unsigned char* data = block.data();
    // The long form of a block-map block begins as the short form does:
    // magic, level, records.
    format::BtreeHeader head;
    if (!head.DecodeFrom(data, m_blockSize))
      File::ThrowCorruptedAt(COMMON_LOCATION, "block map block", next.block, DiskAddress(next.block) * 512,
                             "%u bytes, shorter than its header", m_blockSize);
    const unsigned int level = head.level;
    const unsigned int records = head.records;
    if (head.magic != magic || level != next.level || records == 0 || records > room)
      File::ThrowCorruptedAt(COMMON_LOCATION, "block map block", next.block, DiskAddress(next.block) * 512, "magic 0x%08x, level %u (%u wanted), %u records",
                     static_cast<unsigned int>(head.magic), level, next.level, records);
    if (m_v5)
      CheckHeader(data, m_blockSize, format::kBmapCrcOffsetV5, DiskAddress(next.block), format::kBmapBlockNumberOffsetV5,
                  number, format::kBmapOwnerOffsetV5, offsetof(format::RawBmapBlockHeader, uuid), "block map block",
                  next.block);
    if (level == 0) {
      if (records > wanted - map.size())
        File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "block map tree of more than its %llu extents",
                       static_cast<unsigned long long>(wanted));
      for (unsigned int i = 0; i < records; ++i)
        map.push_back(format::DecodeMapExtent(data + header + 16ull * i));
    } else {
      const unsigned char* pointers = data + header + room * 8;
      const unsigned long long pointersByte = DiskAddress(next.block) * 512 + header + room * 8ull;
      for (unsigned int i = 0; i < records; ++i)
        push(Common::LoadBE64(pointers + 8ull * i), level - 1, pointersByte + 8ull * i);
    }
  }
  if (map.size() != wanted)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", number, inode.byte, "block map tree of %zu extents, %llu counted", map.size(),
                   static_cast<unsigned long long>(wanted));
}

void XfsDriver::ReadData(const BlockMap& map, std::uint64_t offset, void* out, std::size_t size) {
  auto* to = static_cast<unsigned char*>(out);
  while (size > 0) {
    const std::uint64_t fileBlock = offset / m_blockSize;
    const auto inBlock = static_cast<unsigned int>(offset % m_blockSize);
    const std::size_t piece = std::min<std::size_t>(size, m_blockSize - inBlock);
    auto it = std::upper_bound(map.begin(), map.end(), fileBlock,
                               [](std::uint64_t b, const format::MapExtent& e) { return b < e.offset; });
    const format::MapExtent* extent = nullptr;
    if (it != map.begin() && fileBlock < std::prev(it)->offset + std::prev(it)->count) extent = &*std::prev(it);
    if (extent == nullptr || extent->unwritten) {
      std::memset(to, 0, piece);
    } else {
      Buffer buffer = GetBlock(extent->block + (fileBlock - extent->offset));
      std::memcpy(to, buffer.Data() + inBlock, piece);
    }
    to += piece;
    offset += piece;
    size -= piece;
  }
}

std::string XfsDriver::ReadLinkTarget(const Inode& inode) {
  const std::uint64_t size = inode.core.size;
  if (size == 0 || size > format::kSymlinkMaxBytes)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "link target of %llu bytes", static_cast<unsigned long long>(size));
  if (inode.core.format == format::kForkLocal) {
    if (size > inode.dataFork.size())
      File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "link target of %llu bytes in a fork of %zu",
                     static_cast<unsigned long long>(size), inode.dataFork.size());
    return std::string(reinterpret_cast<const char*>(inode.dataFork.data()), static_cast<std::size_t>(size));
  }
  const BlockMap map = ReadMap(inode);
  std::uint64_t blocks = 0;
  for (const format::MapExtent& e : map) blocks += e.count;
  if (map.empty() || blocks > xfs_driver_cpp::kMaxLinkBlocks)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "link target in %llu blocks", static_cast<unsigned long long>(blocks));
  std::string target;
  std::vector<unsigned char> bytes;
  for (const format::MapExtent& e : map) {
    if (target.size() >= size) break;
    // Each extent is one buffer to the kernel: under version 5 one header
    // and one CRC over all of its blocks.
    bytes.assign(static_cast<std::size_t>(e.count) * m_blockSize, 0);
    for (std::uint32_t i = 0; i < e.count; ++i) {
      Buffer buffer = GetBlock(e.block + i);
      std::memcpy(bytes.data() + static_cast<std::size_t>(i) * m_blockSize, buffer.Data(), m_blockSize);
    }
    std::size_t start = 0;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - target.size(), bytes.size()));
    if (m_v5) {
      const unsigned char* h = bytes.data();
      if (Common::LoadBE32(h) != format::kSymlinkMagic)
        File::ThrowCorruptedAt(COMMON_LOCATION, "link block", e.block, DiskAddress(e.block) * 512, "magic 0x%08x",
                               Common::LoadBE32(h));
      CheckHeader(h, bytes.size(), format::kSymlinkCrcOffset, DiskAddress(e.block),
                  offsetof(format::RawSymlinkHeader, blockNumber), inode.number, offsetof(format::RawSymlinkHeader, owner),
                  offsetof(format::RawSymlinkHeader, uuid), "link block", e.block);
      const std::uint32_t at = Common::LoadBE32(h + offsetof(format::RawSymlinkHeader, offset));
      const std::uint32_t count = Common::LoadBE32(h + offsetof(format::RawSymlinkHeader, bytes));
      if (at != target.size() || count == 0 || count > bytes.size() - sizeof(format::RawSymlinkHeader) ||
          count > size - target.size())
        File::ThrowCorruptedAt(COMMON_LOCATION, "link block", e.block, DiskAddress(e.block) * 512,
                               "%u bytes at %u of a %llu-byte target", count, at, static_cast<unsigned long long>(size));
      start = sizeof(format::RawSymlinkHeader);
      take = count;
    }
    target.append(reinterpret_cast<const char*>(bytes.data() + start), take);
  }
  if (target.size() != size)
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", inode.number, inode.byte, "link target of %zu bytes, %llu counted", target.size(),
                   static_cast<unsigned long long>(size));
  return target;
}

}  // namespace xfsfs

FileSystemMountHandler* MountXfsFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void*, unsigned long) {
  // A probe is quiet: a volume without the superblock's magic is the next
  // driver's, without a word.
  unsigned char magic[4];
  if (bootSector != nullptr) {
    std::memcpy(magic, bootSector, sizeof magic);
  } else if (!FileSystemProbes::ReadVolumeBytes(disk, firstSector, sectorCount, 0, sizeof magic, magic)) {
    return nullptr;
  }
  if (Common::LoadBE32(magic) != resizer::xfs::kSuperblockMagic) return nullptr;
  try {
    return new xfsfs::XfsDriver(disk, firstSector, sectorCount, cacheId);
  } catch (const Common::Error& error) {
    FileSystemProbes::NoteFailure(error);
    return nullptr;
  }
}

namespace xfs_driver_cpp { namespace {

// Linked whole into the shared library, so the mount layer's XFS slot is
// filled at load wherever the driver is present.
const bool g_xfsProbeInstalled = [] {
  FileSystemProbes::SetProbe(FileSystemProbes::kXfs, &MountXfsFileSystemImplementation);
  return true;
}();

} }  // namespace xfs_driver_cpp
