#include "resizer/jfs/fs_jfs.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/jfs/fs_jfs_log.h"
#include "resizer/jfs/jfs_resize_plan.h"
#include "resizer/jfs/jfs_format.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fs_jfs_cpp { namespace {

using namespace jfs;

// The most pages a fileset inode map can have: its IAGs number the 32-bit
// inodes, and the map file's own tree bounds it further.
constexpr unsigned long long kMaxInodeMapPages = 1032257;
// Block-map pages read per request.
constexpr unsigned int kMapPagesPerRead = 64;

bool IsPowerOfTwoSize(unsigned int size) { return size == 512 || size == 1024 || size == 2048 || size == 4096; }

[[noreturn]] void ThrowUnsupportedVersion(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
}

unsigned long long CountSet(const Bitmap& bitmap, unsigned long long from, unsigned long long to) {
  return SimpleCount(bitmap, from, to);
}

unsigned int WordBits(std::uint32_t word) { return static_cast<unsigned int>(__builtin_popcount(word)); }

} }  // namespace fs_jfs_cpp

// --- Saved information area ---

void JFSProcessor::SavedInformation::EncodeTo(unsigned char* area) const {
  Common::StoreLE64(area, dataBlocks);
  Common::StoreLE64(area + 8, directoryPages);
}

void JFSProcessor::SavedInformation::DecodeFrom(const unsigned char* area) {
  dataBlocks = Common::LoadLE64(area);
  directoryPages = Common::LoadLE64(area + 8);
}
static_assert(JFSProcessor::SavedInformation::kBytes <= sizeof(PartitionParameters::FSSpecific));

// --- Construction ---

JFSProcessor::JFSProcessor() = default;
JFSProcessor::~JFSProcessor() = default;

// --- Superblock ---

void JFSProcessor::ReadBytes(unsigned long long byteOffset, unsigned int bytes, unsigned char* buffer) {
  Read(byteOffset / sectorSize, (bytes + sectorSize - 1) / sectorSize, buffer);
}

void JFSProcessor::ReadSuperblock() {
  if (sectorSize != 512 && sectorSize != 1024 && sectorSize != 2048 && sectorSize != 4096)
    throw InvalidFileSystem(COMMON_LOCATION);
  m_sectorsPerPage = fs_jfs_cpp::kPageBytes / sectorSize;
  if (fsSectors < (fs_jfs_cpp::kSuperblockOffset + fs_jfs_cpp::kPageBytes) / sectorSize) throw InvalidFileSystem(COMMON_LOCATION);

  AlignedBuffer page;
  page.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
  ReadBytes(fs_jfs_cpp::kSuperblockOffset, fs_jfs_cpp::kPageBytes, page.Data());
  fs_jfs_cpp::Superblock sb;
  sb.DecodeFrom(page.Data());
  if (!sb.magicOk) throw InvalidFileSystem(COMMON_LOCATION);
  if (sb.version > fs_jfs_cpp::kMaxVersion || (sb.flags & fs_jfs_cpp::kFlagInlineLog) == 0) fs_jfs_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  if (sb.sectorSize != sectorSize) ThrowInternal(COMMON_LOCATION, "Internal error: invalid sector size in JFS superblock");
  if (!fs_jfs_cpp::IsPowerOfTwoSize(sb.blockSize) || sb.blockSize < sectorSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid block size in JFS superblock");

  const unsigned int spb = sb.blockSize / sectorSize;
  const unsigned long long blocks = sb.sizeSectors / spb;
  // Block addresses are 40 bits wide.
  if (blocks >= (1ull << 40)) throw InvalidFileSystem(COMMON_LOCATION);
  const unsigned long long nd = (blocks + 8191) >> 13, nl0 = (blocks + 8191) >> 23;
  const unsigned long long first = ((nd + nl0) * fs_jfs_cpp::kPageBytes + 0x1B000) / sb.blockSize;
  const unsigned long long dataStart = first + 24576 / sb.blockSize;

  // A volume of exactly 128 groups fills every group slot of the block map
  // control page.
  const unsigned long long group = sb.groupSize;
  const unsigned long long groupBlocks = group >> 13;
  if (group == 0 || (groupBlocks > 1 && (groupBlocks & (groupBlocks - 1)) != 0) ||
      (blocks + group - 1) / group > fs_jfs_cpp::kMaxAllocationGroups)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid alloc-group size in JFS superblock");
  // The fixed metadata and the first inode extent must fit.
  if (blocks <= dataStart) throw InvalidFileSystem(COMMON_LOCATION);

  const unsigned long long total = blocks + sb.fsck.length + sb.log.length;
  if (partitionSectors / spb < total)
    ThrowLargerThanPartition(COMMON_LOCATION, total > ~0ull / spb ? ~0ull : total * spb, partitionSectors);
  if (sb.fsck.address != blocks || sb.log.address != sb.fsck.address + sb.fsck.length)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid journal or fsck position");

  m_blockSize = sb.blockSize;
  blockSectors = spb;
  blockCount = blocks;
  m_firstAfterMetadata = first;
  m_dataStart = dataStart;
  m_groupSize = group;
  m_version = sb.version;
  m_state = sb.state;
  fsFlags = sb.flags;
  m_compress = sb.compress;
  m_time = sb.time;
  m_logSerial = sb.logSerial;
  m_superblockBlock = fs_jfs_cpp::kSuperblockOffset / m_blockSize;
  m_logAddress = sb.log.address;
  m_logLength = sb.log.length;
  m_fsckAddress = sb.fsck.address;
  m_fsckLength = sb.fsck.length;
  fsSectors = spb * total;
  m_sectorRatio = static_cast<unsigned short>(512 / sectorSize);
  m_inodesPerBlock = m_blockSize / fs_jfs_cpp::kInodeBytes;
  m_logPages = 0;
  std::memcpy(volumeId, sb.uuid, sizeof volumeId);
  ConvertFromUtf8(label, reinterpret_cast<const char*>(sb.label), fs_jfs_cpp::kLabelBytes);
  m_read = false;
}

// --- Operations that later stages bring ---

void JFSProcessor::FixAfterRestore(const FormatParameters&) { RecoverJournal(false); }

// --- The log ---

unsigned long long JFSProcessor::LogPageSector(unsigned int page) const {
  return m_logAddress * blockSectors + static_cast<unsigned long long>(page) * m_sectorsPerPage;
}

void JFSProcessor::RecoverJournal(bool virtualReplay) {
  ReadSuperblock();
  if (m_logLength * m_blockSize < 2ull * fs_jfs_cpp::kPageBytes) throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer page;
  page.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
  Read(LogPageSector(1), m_sectorsPerPage, page.Data());
  fs_jfs_cpp::LogSuperblock log;
  log.DecodeFrom(page.Data());
  if (log.magic != fs_jfs_cpp::kLogMagic) throw InvalidFileSystem(COMMON_LOCATION);
  if (log.version > fs_jfs_cpp::kLogVersion) fs_jfs_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  // The circular record area: pages 2 to size - 1, inside the log extent.
  if (log.size >= 3 && static_cast<unsigned long long>(log.size) * fs_jfs_cpp::kPageBytes <= m_logLength * m_blockSize)
    m_logPages = log.size;
  if ((log.state & fs_jfs_cpp::kLogStateRedone) == 0 && (m_state & fs_jfs_cpp::kStateMounted) != 0) {
    LogProcessor replay(*this, virtualReplay);
    replay.ReplayLog();
  }
}

// --- Reading the control structures ---

void JFSProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  if ((mode & 1) != 0) {
    LoadBitmap(m_dmap);
    const unsigned long long used = fs_jfs_cpp::CountSet(m_dmap, 0, std::min(m_dmap.Count(), blockCount));
    freeBlocks = blockCount - used;
    minimalCloneSectors = CalculateMinimalCloneSize(m_dmap) * blockSectors;
    // The fileset's counts: the aggregate inode map counts the metadata
    // inodes instead.
    LoadIagBlocks(false);
    AlignedBuffer page;
    page.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
    ReadPage(m_mapPages[0], page.Data());
    fs_jfs_cpp::InodeMapControl control;
    control.DecodeFrom(page.Data());
    m_inodeCount = static_cast<unsigned long long>(static_cast<long long>(control.backedInodes));
    m_freeInodes = static_cast<unsigned long long>(static_cast<long long>(control.freeInodes));
    m_mapPages.clear();
    m_read = false;
    return;
  }
  if (saved != nullptr) {
    m_inodeCount = saved->InodeCount;
    m_freeInodes = saved->FreeInodeCount;
    fileCount = saved->FilesCount;
    directoryCount = saved->DirectoriesCount;
    m_linkSum = saved->HardLinkCount;
    m_symlinks = saved->SymLinkCount;
    m_blockDevices = saved->BlockDeviceCount;
    m_charDevices = saved->CharDeviceCount;
    m_sockets = saved->SocketCount;
    m_fifos = saved->FifoCount;
    m_logLength = saved->JournalSize;
    SavedInformation info;
    info.DecodeFrom(saved->FSSpecific);
    m_dataBlocks = info.dataBlocks;
    m_directoryPages = info.directoryPages;
    freeBlocks = saved->FreeBlockCount;
    fileBytes = saved->FileBytes;
    minimalCloneSectors = saved->MinimalCloneSize;
    m_read = false;
    return;
  }
  DoReadControlStructures();
}

void JFSProcessor::Claim(unsigned long long first, unsigned long long count, bool used, bool tree) {
  if (count == 0) return;
  if (first > m_union.Count() || count > m_union.Count() - first || (tree && first + count > m_treePages.Count()))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", first, first * m_blockSize, "%llu blocks beyond the map",
                                    count);
  if (Claimed(first, count))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", first, first * m_blockSize,
                                    "%llu blocks of which some are already in use", count);
  m_union.SetRange(first, first + count, true);
  if (used) m_used.SetRange(first, first + count, true);
  if (tree) m_treePages.SetRange(first, first + count, true);
}

bool JFSProcessor::Claimed(unsigned long long first, unsigned long long count) const {
  const unsigned long long end = std::min(first + count, m_union.Count());
  const unsigned char* bits = m_union.Bits();
  unsigned long long p = first;
  while (p < end && (p & 7) != 0)
    if (m_union.Get(p++)) return true;
  for (; p + 8 <= end; p += 8)
    if (bits[p >> 3] != 0) return true;
  while (p < end)
    if (m_union.Get(p++)) return true;
  return false;
}

void JFSProcessor::DoReadControlStructures() {
  m_dataBlocks = m_directoryPages = 0;
  fileCount = directoryCount = fileBytes = 0;
  m_linkSum = m_symlinks = m_charDevices = m_blockDevices = m_sockets = m_fifos = 0;
  m_xtreeInternalPages = m_extentsOutsideGroup = 0;
  m_mapPages.clear();
  m_dtreeLinks.clear();
  m_directoryParents.clear();
  m_read = false;

  const unsigned long long total = blockCount + m_fsckLength + m_logLength;
  m_used.Init(total, 0);
  m_treePages.Init(blockCount, 0);
  m_union.Init(total, 0);
  Claim(0, m_firstAfterMetadata, true, false);
  Claim(m_logAddress, m_logLength, true, false);

  m_replayFilled = false;
  if ((m_state & fs_jfs_cpp::kStateMounted) != 0) RecoverJournal(true);
  // A log with nothing to replay, or a volume mounted with errors (whose
  // maps the replay does not rebuild), is read from its inode map.
  if (!m_replayFilled) LoadFilesetMetadata();

  m_emptied.Init(m_inodeCount, 0);
  m_freeInodes = m_inodeCount - fs_jfs_cpp::CountSet(m_inUse, 0, m_inUse.Count());

  AlignedBuffer extent, buffers;
  extent.Allocate(fs_jfs_cpp::kInodeExtentBytes, sectorSize);
  buffers.Allocate(5 * fs_jfs_cpp::kPageBytes, sectorSize);
  const unsigned int extentBlocks = fs_jfs_cpp::kInodeExtentBytes / m_blockSize;
  for (const auto& [firstInode, address] : m_extentByInode) {
    ReadExtent(address, extentBlocks, extent.Data());
    for (unsigned int k = 0; k < fs_jfs_cpp::kInodesPerExtent; ++k) {
      const unsigned long long n = firstInode + k;
      const long long i = InoSrc2Used(n);
      if (i < 0 || static_cast<unsigned long long>(i) >= m_inUse.Count() || !m_inUse.Get(i)) continue;
      if (ProcessInode(extent.Data() + k * fs_jfs_cpp::kInodeBytes, n, buffers.Data()) == 0) {
        ++m_freeInodes;
        m_inUse.Set(i, false);
        m_emptied.Set(i, true);
      }
    }
  }
  m_emptied.Init(0, 0);
  if (fs_jfs_cpp::CountSet(m_inUse, 0, m_inUse.Count()) + m_freeInodes != m_inodeCount)
    ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, kDamageNoOffset,
                                    "%llu inodes in use and %llu free, %llu backed",
                                    fs_jfs_cpp::CountSet(m_inUse, 0, m_inUse.Count()), m_freeInodes, m_inodeCount);
  // The fileset's first four inodes are the file system's own, in use on
  // every volume; the resize keeps their numbers by packing the others
  // above them.
  for (unsigned long long n = 0; n < 4; ++n) {
    const long long i = InoSrc2Used(n);
    const auto u = static_cast<unsigned long long>(i);
    if (i < 0 || u >= m_inUse.Count() || !m_inUse.Get(u))
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode", n, kDamageNoOffset, "a system inode not in use");
  }
  // A directory's parent is an inode in use.
  for (const unsigned long long parent : m_directoryParents) {
    if (m_mapPages.empty() || parent >= (m_mapPages.size() - 1) * fs_jfs_cpp::kInodesPerIag)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", parent, kDamageNoOffset,
                                    "a directory's parent beyond the inode map");
    const long long i = InoSrc2Used(parent);
    if (i < 0 || !m_inUse.Get(static_cast<unsigned long long>(i)))
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", parent, kDamageNoOffset,
                                    "a directory's parent not in use");
  }
  m_directoryParents = {};
  // A directory page's neighbour is a page of a directory tree too.
  for (const unsigned long long link : m_dtreeLinks)
    if (!IsTreePage(link, true))
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", link, link * m_blockSize,
                                    "a directory page's neighbour is not a directory page");
  m_dtreeLinks = {};

  freeBlocks = blockCount - fs_jfs_cpp::CountSet(m_union, 0, blockCount);
  const unsigned long long bpp = BlocksPerPage();
  const unsigned long long accounted =
      freeBlocks + m_firstAfterMetadata + m_dataBlocks +
      (m_xtreeInternalPages + m_directoryPages + m_mapPages.size()) * bpp +
      (fs_jfs_cpp::kInodeExtentBytes / m_blockSize) * m_extentByInode.size();
  if (accounted != blockCount)
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block map", kDamageSingle, kDamageNoOffset,
                                    "%llu blocks accounted for, the volume has %llu", accounted, blockCount);
  minimalCloneSectors = CalculateMinimalCloneSize(m_union) * blockSectors;

  if ((m_state & fs_jfs_cpp::kStateMounted) == 0) {
    LoadBitmap(m_dmap);
    CompareWithBlockMap();
    m_dmap.Init(0, 0);
  }
  m_read = true;
}

void JFSProcessor::CompareWithBlockMap() {
  // Both bitmaps are built over the same size, so whole bytes compare.
  const unsigned long long whole = blockCount / 8;
  if (std::memcmp(m_dmap.Bits(), m_union.Bits(), whole) != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: BlockBitmap formed by check differs from original");
  for (unsigned long long b = whole * 8; b < blockCount; ++b)
    if (m_dmap.Get(b) != m_union.Get(b))
      ThrowInternal(COMMON_LOCATION, "Internal error: BlockBitmap formed by check differs from original");
}

// --- The inode map ---

void JFSProcessor::LoadIagBlocks(bool mark) {
  AlignedBuffer inodePage, buffers;
  inodePage.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
  buffers.Allocate(fs_jfs_cpp::kMaxTreeDepth * fs_jfs_cpp::kPageBytes, sectorSize);
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned long long at =
        pass == 0 ? fs_jfs_cpp::kAggregateInodeTableOffset + fs_jfs_cpp::kFilesetMapInode * fs_jfs_cpp::kInodeBytes
                  : m_firstAfterMetadata * m_blockSize - 8192;
    ReadBytes(at, fs_jfs_cpp::kPageBytes, inodePage.Data());
    unsigned char* raw = inodePage.Data();
    fs_jfs_cpp::Inode inode;
    inode.DecodeFrom(raw);
    if (!inode.IsMetadataInode())
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", fs_jfs_cpp::kFilesetMapInode, at,
                                "the %s fileset inode map is not a metadata inode",
                                pass == 0 ? "primary" : "secondary");
    const unsigned long long pages = inode.size / fs_jfs_cpp::kPageBytes;
    unsigned long long counter = 0;
    if (pass == 0) {
      if (pages < 2 || pages > fs_jfs_cpp::kMaxInodeMapPages || pages * BlocksPerPage() > blockCount)
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, at,
                                        "%llu pages, not 2 to %llu within %llu blocks", pages,
                                        static_cast<unsigned long long>(fs_jfs_cpp::kMaxInodeMapPages), blockCount);
      m_mapPages.clear();
      m_mapPages.reserve(pages);
      m_pageLimit = pages;
      ScanInodeMapTree(raw + fs_jfs_cpp::kTreeAreaOffset, 0, counter, mark, false);
      // The page count is bounded while the list is built.
      counter = m_mapPages.size();
    } else {
      if (m_mapPages.empty()) continue;
      ScanInodeMapTree(raw + fs_jfs_cpp::kTreeAreaOffset, 0, counter, mark, true);
    }
    if (counter != pages)
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, at,
                                      "%llu pages in its tree, %llu in its size", counter, pages);
  }
}

void JFSProcessor::ScanInodeMapTree(unsigned char* page, unsigned int level, unsigned long long& index, bool mark,
                                    bool compare) {
  if (level > fs_jfs_cpp::kMaxTreeDepth)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode map tree", kDamageSingle, kDamageNoOffset,
                              "deeper than %u levels", static_cast<unsigned int>(fs_jfs_cpp::kMaxTreeDepth));
  fs_jfs_cpp::XtreeHeader head;
  head.DecodeFrom(page);
  const unsigned int capacity = level == 0 ? fs_jfs_cpp::kXtreeRootSlots : fs_jfs_cpp::kXtreePageSlots;
  if (level == 0) std::memset(page, 0, 8);
  if (head.nextIndex > capacity)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode map tree", kDamageSingle, kDamageNoOffset,
                              "%u entries at level %u, room for %u", static_cast<unsigned int>(head.nextIndex), level,
                              capacity);
  const unsigned long long bpp = BlocksPerPage();
  const bool leaf = (head.flags & fs_jfs_cpp::kTreeLeaf) != 0, internal = (head.flags & fs_jfs_cpp::kTreeInternal) != 0;
  if (leaf == internal)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode map tree", kDamageSingle, kDamageNoOffset,
                              "a page at level %u both leaf and internal, or neither", level);
  for (unsigned int s = fs_jfs_cpp::kXtreeFirstEntry; s < head.nextIndex; ++s) {
    fs_jfs_cpp::XtreeEntry entry;
    entry.DecodeFrom(page + s * fs_jfs_cpp::kXtreeSlotBytes);
    const fs_jfs_cpp::Pxd& x = entry.extent;
    if (x.End() > blockCount)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent", x.address, x.address * m_blockSize,
                                "an inode map extent of %u blocks beyond the volume's %llu", x.length, blockCount);
    if (leaf) {
      if (x.length % bpp != 0)
        ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent", x.address, x.address * m_blockSize,
                                  "an inode map extent of %u blocks, not whole pages of %llu", x.length, bpp);
      if (compare) {
        for (unsigned long long b = x.address; b < x.End(); b += bpp) {
          if (index >= m_mapPages.size() || m_mapPages[index] != b)
            ThrowInternal(COMMON_LOCATION, "Internal error: corrupt second copy of inode map");
          ++index;
        }
        continue;
      }
      if (x.length / bpp > m_pageLimit - m_mapPages.size())
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, kDamageNoOffset,
                                        "more pages in its tree than its size's %llu", m_pageLimit);
      if (mark) Claim(x.address, x.length, true, false);
      for (unsigned long long b = x.address; b < x.End(); b += bpp) m_mapPages.push_back(b);
    } else {
      if (x.length != bpp)
        ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode map tree page", x.address, x.address * m_blockSize,
                                  "an internal entry of %u blocks, a page is %llu", x.length, bpp);
      // The secondary copy names the primary's own internal pages: they are
      // walked, not claimed or counted again.
      if (mark && !compare) Claim(x.address, x.length, false, true);
      AlignedBuffer own;
      own.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
      ReadPage(x.address, own.Data());
      if (!compare) ++m_xtreeInternalPages;
      ScanInodeMapTree(own.Data(), level + 1, index, mark, compare);
    }
  }
}

void JFSProcessor::LoadFilesetMetadata() {
  m_extentByInode.clear();
  m_extentByBlock.clear();
  if (m_mapPages.empty()) LoadIagBlocks(true);

  AlignedBuffer page;
  page.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
  ReadPage(m_mapPages[0], page.Data());
  fs_jfs_cpp::InodeMapControl control;
  control.DecodeFrom(page.Data());
  const unsigned long long iags = m_mapPages.size() - 1;
  if (control.backedInodes < 0 || control.freeInodes < 0 ||
      static_cast<unsigned long long>(control.backedInodes) > iags * fs_jfs_cpp::kInodesPerIag)
    ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map control", kDamageSingle, m_mapPages[0] * m_blockSize,
                                    "%lld backed and %lld free inodes over %llu groups",
                                    static_cast<long long>(control.backedInodes),
                                    static_cast<long long>(control.freeInodes), iags);
  m_inodeCount = static_cast<unsigned long long>(control.backedInodes);
  m_freeInodes = static_cast<unsigned long long>(control.freeInodes);

  if ((m_state & fs_jfs_cpp::kStateMounted) == 0) {
    unsigned long long counted = 0;
    for (unsigned long long g = 0; g < iags; ++g) {
      ReadPage(m_mapPages[g + 1], page.Data());
      fs_jfs_cpp::Iag iag;
      iag.DecodeFrom(page.Data());
      if (iag.number != g)
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, m_mapPages[g + 1] * m_blockSize,
                                        "numbered %llu", static_cast<unsigned long long>(iag.number));
      for (unsigned int j = 0; j < fs_jfs_cpp::kExtentsPerIag; ++j) {
        if (iag.WorkingWord(j) != iag.PersistentWord(j))
          ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, m_mapPages[g + 1] * m_blockSize,
                                          "working and persistent maps differ in word %u", j);
        if (iag.ExtentAllocated(j)) counted += fs_jfs_cpp::kInodesPerExtent;
      }
    }
    if (counted != m_inodeCount) m_inodeCount = counted;
  }

  m_inUse.Init(m_inodeCount, 0);
  m_extentSlots.Init(iags * fs_jfs_cpp::kExtentsPerIag, 0);
  unsigned long long extents = 0, runningFree = 0;
  const unsigned long long extentBlocks = fs_jfs_cpp::kInodeExtentBytes / m_blockSize;
  for (unsigned long long g = 0; g < iags; ++g) {
    ReadPage(m_mapPages[g + 1], page.Data());
    fs_jfs_cpp::Iag iag;
    iag.DecodeFrom(page.Data());
    if (iag.number != g)
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, m_mapPages[g + 1] * m_blockSize,
                                      "numbered %llu", static_cast<unsigned long long>(iag.number));
    for (unsigned int j = 0; j < fs_jfs_cpp::kExtentsPerIag; ++j) {
      if (!iag.ExtentAllocated(j)) continue;
      if ((extents + 1) * fs_jfs_cpp::kInodesPerExtent > m_inodeCount)
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, m_mapPages[g + 1] * m_blockSize,
                                        "more inode extents than the %llu backed inodes", m_inodeCount);
      fs_jfs_cpp::MapWordToBitmap(iag.PersistentWordBytes(j), m_inUse.Bits() + 4 * extents);
      m_extentSlots.Set(g * fs_jfs_cpp::kExtentsPerIag + j, true);
      const fs_jfs_cpp::Pxd x = iag.Extent(j);
      if (x.length != extentBlocks || x.address < m_firstAfterMetadata || x.End() > blockCount)
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode extent", x.address, x.address * m_blockSize,
                                        "%u blocks in group %llu, not %llu within the data area", x.length, g,
                                        extentBlocks);
      if (x.address < iag.groupStart || x.End() > iag.groupStart + m_groupSize) ++m_extentsOutsideGroup;
      Claim(x.address, x.length, true, false);
      const unsigned long long firstInode = g * fs_jfs_cpp::kInodesPerIag + j * fs_jfs_cpp::kInodesPerExtent;
      m_extentByInode.emplace(firstInode, x.address);
      m_extentByBlock.emplace(x.address, firstInode);
      runningFree += fs_jfs_cpp::kInodesPerExtent - fs_jfs_cpp::WordBits(iag.PersistentWord(j));
      ++extents;
    }
  }
  if (runningFree != m_freeInodes) m_freeInodes = runningFree;
  if (extents * fs_jfs_cpp::kInodesPerExtent != m_inodeCount || fs_jfs_cpp::CountSet(m_extentSlots, 0, m_extentSlots.Count()) != extents)
    ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, kDamageNoOffset,
                                    "%llu extents for %llu backed inodes", extents, m_inodeCount);
  m_slotRank = std::make_unique<FastBitmap<Bitmap>>(m_extentSlots);
}

long long JFSProcessor::InoSrc2Used(unsigned long long n) const {
  if (m_mapPages.empty() || n >= (m_mapPages.size() - 1) * fs_jfs_cpp::kInodesPerIag || m_slotRank == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in InoSrc2Used");
  const unsigned long long slot = n / fs_jfs_cpp::kInodesPerExtent;
  if (!m_extentSlots.Get(slot)) return -1;
  const unsigned long long index = fs_jfs_cpp::kInodesPerExtent * m_slotRank->CountBefore(slot) + n % fs_jfs_cpp::kInodesPerExtent;
  if (index >= m_inodeCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in InoSrc2Used");
  return static_cast<long long>(index);
}

// --- The block map ---

void JFSProcessor::LoadBitmap(Bitmap& bitmap) {
  AlignedBuffer pages;
  pages.Allocate(fs_jfs_cpp::kMapPagesPerRead * fs_jfs_cpp::kPageBytes, sectorSize);
  ReadBytes(fs_jfs_cpp::kAggregateInodeTableOffset, fs_jfs_cpp::kPageBytes, pages.Data());
  fs_jfs_cpp::Inode inode;
  inode.DecodeFrom(pages.Data() + fs_jfs_cpp::kBlockMapInode * fs_jfs_cpp::kInodeBytes);
  if (!inode.IsMetadataInode()) ThrowInternal(COMMON_LOCATION, "Internal error: invalid bitmap inode");
  // The map file lies between 0x10000 and the secondary aggregate inode
  // map.
  const unsigned long long room = (m_firstAfterMetadata * m_blockSize - 24576 - fs_jfs_cpp::kBlockMapOffset) / fs_jfs_cpp::kPageBytes;
  const unsigned long long mapPages = inode.blocks / BlocksPerPage();
  if (mapPages > room || mapPages < 5) ThrowInternal(COMMON_LOCATION, "Internal error: invalid bitmap inode");

  bitmap.Init(blockCount + m_fsckLength + m_logLength, 0);
  unsigned long long setTotal = 0;
  const unsigned long long last = mapPages - 2;
  for (unsigned long long i0 = 2; i0 <= last; i0 += fs_jfs_cpp::kMapPagesPerRead) {
    const unsigned long long n = std::min<unsigned long long>(fs_jfs_cpp::kMapPagesPerRead, last + 1 - i0);
    Read((fs_jfs_cpp::kBlockMapOffset + i0 * fs_jfs_cpp::kPageBytes) / sectorSize, n * m_sectorsPerPage, pages.Data());
    for (unsigned long long i = i0; i < i0 + n; ++i) {
      if (fs_jfs_cpp::IsSummaryPage(i)) continue;
      const unsigned char* raw = pages.Data() + (i - i0) * fs_jfs_cpp::kPageBytes;
      DMapToBitmap(bitmap, blockCount, raw);
      fs_jfs_cpp::Dmap dmap;
      dmap.DecodeFrom(raw);
      if (dmap.start >= bitmap.Count()) continue;
      const unsigned long long set =
          fs_jfs_cpp::CountSet(bitmap, dmap.start, std::min<unsigned long long>(dmap.start + dmap.blocks, bitmap.Count()));
      if (set + dmap.freeBlocks != dmap.blocks)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block map page", i,
                                        fs_jfs_cpp::kBlockMapOffset + i * fs_jfs_cpp::kPageBytes,
                                        "%llu blocks set and %lld free of %lld", set,
                                        static_cast<long long>(dmap.freeBlocks), static_cast<long long>(dmap.blocks));
      setTotal += set;
    }
  }
  if (setTotal > blockCount)
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block map", kDamageSingle, kDamageNoOffset,
                                    "%llu blocks set, the volume has %llu", setTotal, blockCount);
  freeBlocks = blockCount - setTotal;
  bitmap.SetRange(m_logAddress, m_logAddress + m_logLength, true);
}

void JFSProcessor::DMapToBitmap(Bitmap& bitmap, unsigned long long limit, const unsigned char* raw) {
  limit = std::min(limit, bitmap.Count());
  fs_jfs_cpp::Dmap dmap;
  dmap.DecodeFrom(raw);
  if (dmap.start >= limit) return;
  if (dmap.start % fs_jfs_cpp::kBlocksPerDmap != 0 || dmap.blocks > fs_jfs_cpp::kBlocksPerDmap)
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block map page", kDamageSingle, kDamageNoOffset,
                                    "starts at block %llu with %llu blocks",
                                    static_cast<unsigned long long>(dmap.start),
                                    static_cast<unsigned long long>(dmap.blocks));
  unsigned char* out = bitmap.Bits() + dmap.start / 8;
  const unsigned long long span = limit - dmap.start;
  const unsigned long long dmapWords = (dmap.blocks + 31) / 32;
  const unsigned long long words = std::min(span / 32, dmapWords);
  for (unsigned long long w = 0; w < words; ++w) fs_jfs_cpp::MapWordToBitmap(dmap.workingMap + 4 * w, out + 4 * w);
  const unsigned long long rest = span - 32 * words;
  if (words < dmapWords && rest > 0 && rest < 32) {
    unsigned char converted[4];
    fs_jfs_cpp::MapWordToBitmap(dmap.workingMap + 4 * words, converted);
    const unsigned long long bytes = (rest + 7) / 8;
    std::memcpy(out + 4 * words, converted, bytes);
    // The bits past the limit belong to the fsck area, which the map
    // marks allocated.
    if (rest % 8 != 0) out[4 * words + bytes - 1] &= static_cast<unsigned char>((1u << (rest % 8)) - 1);
  }
}

void JFSProcessor::AddBitmap(Bitmap& target, const Bitmap& source) {
  const unsigned long long bits = std::min(target.Count(), source.Count());
  const unsigned long long bytes = bits / 8;
  unsigned char* t = target.Bits();
  const unsigned char* s = source.Bits();
  for (unsigned long long i = 0; i < bytes; ++i) t[i] |= s[i];
  for (unsigned long long b = bytes * 8; b < bits; ++b)
    if (source.Get(b)) target.Set(b, true);
}

void JFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (!m_read) DoReadControlStructures();
  // A copy, so that every call hands out the whole bitmap and the scan's
  // own bitmaps stay apart (a resize reads them).
  bitmap = m_used;
  AddBitmap(bitmap, m_treePages);
}

// --- Saved information ---

void JFSProcessor::SaveInformation(PartitionParameters& params) const {
  FSProcessor::SaveInformation(params);
  params.InodeSize = fs_jfs_cpp::kInodeBytes;
  params.InodeCount = m_inodeCount;
  params.FreeInodeCount = m_freeInodes;
  params.HardLinkCount = m_linkSum;
  params.SymLinkCount = m_symlinks;
  params.BlockDeviceCount = m_blockDevices;
  params.CharDeviceCount = m_charDevices;
  params.SocketCount = m_sockets;
  params.FifoCount = m_fifos;
  params.JournalSize = m_logLength;
  SavedInformation info;
  info.dataBlocks = m_dataBlocks;
  info.directoryPages = m_directoryPages;
  info.EncodeTo(params.FSSpecific);
}

void JFSProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  m_sectorRatio = static_cast<unsigned short>(sectorSize == 0 ? 0 : 512 / sectorSize);
  m_inodeCount = params.InodeCount;
  m_freeInodes = params.FreeInodeCount;
  m_linkSum = params.HardLinkCount;
  m_symlinks = params.SymLinkCount;
  m_blockDevices = params.BlockDeviceCount;
  m_charDevices = params.CharDeviceCount;
  m_sockets = params.SocketCount;
  m_fifos = params.FifoCount;
  m_logLength = params.JournalSize;
  SavedInformation info;
  info.DecodeFrom(params.FSSpecific);
  m_dataBlocks = info.dataBlocks;
  m_directoryPages = info.directoryPages;
  m_blockSize = blockSectors * sectorSize;
}

// --- Label ---

void JFSProcessor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel) return;
  DisableCancel();
  std::memcpy(label, format.VolumeLabel, sizeof label);
  label[255] = 0;
  char text[fs_jfs_cpp::kLabelBytes], old[fs_jfs_cpp::kOldLabelBytes];
  ConvertToUtf8(text, label, sizeof text);
  ConvertToUtf8(old, label, sizeof old);
  AlignedBuffer page;
  page.Allocate(fs_jfs_cpp::kPageBytes, sectorSize);
  for (const unsigned long long at : {fs_jfs_cpp::kSuperblockOffset, fs_jfs_cpp::kSecondarySuperblockOffset}) {
    ReadBytes(at, fs_jfs_cpp::kPageBytes, page.Data());
    auto& raw = *reinterpret_cast<fs_jfs_cpp::jfs_superblock_t*>(page.Data());
    std::memcpy(raw.oldLabel, old, sizeof old);
    std::memcpy(raw.label, text, sizeof text);
    Write(at / sectorSize, fs_jfs_cpp::kPageBytes / sectorSize, page.Data());
  }
}

}  // namespace resizer

void EnableJFS() {
  resizer::RegisterCreator(FsType::kJfs, resizer::Registrator<resizer::JFSProcessor>::Create);
}
