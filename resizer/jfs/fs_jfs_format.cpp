// The geometry of a new or resized JFS volume, and Format with the builders
// that resize reuses: superblock, log, aggregate and fileset inodes, inode
// maps, and the block map with its buddy trees.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/int_math.h"
#include "common/random.h"
#include "resizer/errors.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/jfs/jfs_format.h"
#include "resizer/text_helpers.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_format_cpp { namespace {

constexpr unsigned long long kMinimalBytes = 16ull << 20;
constexpr unsigned long long kMaxBlocks = 1ull << 33;
// Format keeps the reserved area when its boot record names JFS.
constexpr char kBootName[8] = {'J', 'F', 'S', ' ', ' ', ' ', ' ', ' '};
constexpr unsigned int kBootNameOffset = 36;
constexpr unsigned int kReservedBytes = 32768;
constexpr unsigned int kFormatFlags = 0x10200900;
constexpr unsigned int kLogFlags = 0x900;
constexpr unsigned int kNewDirectoryMode = 0x141ED;
constexpr unsigned int kBadBlockMode = 0x38000;
constexpr unsigned int kLogSyncPoint = 0x4000;

void Store32(unsigned char* p, unsigned int at, std::uint32_t v) { Common::StoreLE32(p + at, v); }

void PutPxd(unsigned char* raw, unsigned long long address, unsigned long long length) {
  if (!EncodePxd(raw, Pxd{address, static_cast<std::uint32_t>(length)}) || length > 0xFFFFFF)
    ThrowInternal(COMMON_LOCATION, "Internal error: JFS parameters are incorrectly calculated");
}

// A map word with its first `n` items set.
std::uint32_t LeadingItems(unsigned int n) { return n == 0 ? 0 : n >= 32 ? 0xFFFFFFFFu : ~0u << (32 - n); }

// The estimated xtree pages of D data blocks, or all ones when unbounded.
unsigned long long DataTreePages(unsigned long long d) {
  if (d <= 8) return 0;
  if (d > 33298578563ull) return ~0ull;
  unsigned long long c = Common::CeilDiv(d, 254);
  if (d > 2032) c += Common::CeilDiv(d / 254, 254);
  if (d > 516128) c += Common::CeilDiv(d / 64516, 254);
  if (d > 131096512) c += Common::CeilDiv(d / 16387064, 254);
  return c;
}

// The estimated xtree pages of an inode map of A IAGs.
unsigned long long MapTreePages(unsigned long long a) {
  if (a <= 16) return 0;
  if (a > 66597092611ull) return ~0ull;
  const unsigned long long k = a > 262193024 ? 3 : a > 1032256 ? 2 : a > 4064 ? 1 : 0;
  return Common::CeilDiv(a, 254) + k * ((a + 252) / 254);
}

} }  // namespace fs_jfs_format_cpp

// --- Geometry ---

unsigned int JFSProcessor::L2Shift(unsigned long long x) {
  if (x <= 1) return 0;
  if ((x & (x - 1)) != 0) return ~0u;
  return static_cast<unsigned int>(__builtin_ctzll(x));
}

unsigned int JFSProcessor::GetAgl2size() const {
  if (blockCount < (1ull << 20)) return 13;
  // At most 127 groups: a block count that is an exact power of two would
  // otherwise fill 128 whole groups, which jfs_fsck refuses as an invalid
  // group size. So the group size is 2^(bit length - 7) throughout.
  const unsigned int bits = 64 - static_cast<unsigned int>(__builtin_clzll(blockCount));
  return bits - 7;
}

unsigned long long JFSProcessor::LogBlocksFor(unsigned long long total, unsigned int blockSize) {
  const unsigned long long mib = (1ull << 20) / blockSize;
  const unsigned long long length = std::min(Common::CeilDiv(total / 256, mib) * mib, 32 * mib);
  if (length >= total / 10) throw FormatImpossible(COMMON_LOCATION);
  return length;
}

unsigned long long JFSProcessor::BlockMapPages() const {
  return ((blockCount + 8191) >> 13) + ((blockCount + 8191) >> 23) + 5;
}

void JFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* sourceBase) {
  if (sectorSize == 0 || kPageBytes % sectorSize != 0) throw FormatImpossible(COMMON_LOCATION);
  m_sectorsPerPage = kPageBytes / sectorSize;
  JFSProcessor* source = nullptr;
  if (sourceBase != nullptr) {
    if (static_cast<int>(sourceBase->FSType()) != 3) throw ResizeImpossible(COMMON_LOCATION);
    source = static_cast<JFSProcessor*>(sourceBase);
  }
  if (fsSectors < fs_jfs_format_cpp::kMinimalBytes / sectorSize) throw ResizeImpossible(COMMON_LOCATION);

  unsigned int spb = 0;
  if (source == nullptr) {
    spb = format.BlockSize != 0 ? format.BlockSize : m_sectorsPerPage;
    const unsigned long long bytes = static_cast<unsigned long long>(spb) * sectorSize;
    if (bytes != 512 && bytes != 1024 && bytes != 2048 && bytes != 4096) throw FormatImpossible(COMMON_LOCATION);
    if (format.SetVolumeLabel) {
      std::memcpy(label, format.VolumeLabel, sizeof label);
      label[255] = 0;
    }
  } else {
    if (format.BlockSize != 0 && format.BlockSize != source->blockSectors) throw ResizeImpossible(COMMON_LOCATION);
    spb = source->blockSectors;
    if (!source->m_read && source->GetDisk() != nullptr) source->DoReadControlStructures();
    m_dataBlocks = source->m_dataBlocks;
    m_directoryPages = source->m_directoryPages;
    m_inodeCount = source->m_inodeCount;
    m_freeInodes = source->m_freeInodes;
    fileCount = source->fileCount;
    directoryCount = source->directoryCount;
    m_linkSum = source->m_linkSum;
    m_symlinks = source->m_symlinks;
    m_blockDevices = source->m_blockDevices;
    m_charDevices = source->m_charDevices;
    m_sockets = source->m_sockets;
    m_fifos = source->m_fifos;
    fileBytes = source->fileBytes;
    std::memcpy(label, source->label, sizeof label);
    if (!format.NewSerialNumber) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
    if (disk == nullptr) {
      if (fsSectors < spb) throw FormatImpossible(COMMON_LOCATION);
      fsSectors -= spb - 1;
    } else if (disk == source->GetDisk()) {
      const unsigned long long sourceEnd = source->firstSector + source->partitionSectors;
      const unsigned long long targetEnd = firstSector + partitionSectors;
      if (firstSector < sourceEnd && source->firstSector < targetEnd) {
        // The forward distance to the next block boundary of the source.
        const unsigned long long f = (source->firstSector % spb + spb - firstSector % spb) % spb;
        if (f != 0) {
          if (format.DoNotFixGeometry || firstSector == 0 || partitionSectors <= f || fsSectors <= f)
            throw ResizeImpossible(COMMON_LOCATION);
          firstSector += f;
          partitionSectors -= f;
          fsSectors -= f;
        }
      }
    }
  }
  blockSectors = spb;
  m_blockSize = spb * sectorSize;
  m_superblockBlock = kSuperblockOffset / m_blockSize;
  const bool holdBack = source != nullptr && disk == nullptr;
  unsigned long long total = std::min<unsigned long long>(fsSectors / spb, fs_jfs_format_cpp::kMaxBlocks);

  for (;;) {
    // Whole 4 KiB pages: jfs_fsck refuses a volume of an odd number of
    // 512-byte blocks ("Incorrect jlog length"), and the log's pages then
    // lie on page boundaries.
    total -= total % BlocksPerPage();
    const unsigned long long sectors = total * spb + (holdBack ? spb - 1 : 0);
    if (sectors > partitionSectors)
      ThrowInternal(COMMON_LOCATION, "Internal error: JFS parameters are incorrectly calculated");
    fsSectors = sectors;
    m_logLength = LogBlocksFor(total, m_blockSize);
    m_logAddress = total - m_logLength;
    const unsigned long long fsckPages = Common::CeilDiv(Common::CeilDiv(m_logAddress, 8192) * 8192, 32768) + 51;
    m_fsckLength = fsckPages * m_sectorsPerPage / spb;
    m_fsckAddress = m_logAddress - m_fsckLength;
    blockCount = m_fsckAddress;
    if (Common::CeilDiv(blockCount, 8192) >= (1ull << 20)) throw ResizeImpossible(COMMON_LOCATION);
    const unsigned long long nd = (blockCount + 8191) >> 13, nl0 = (blockCount + 8191) >> 23;
    m_firstAfterMetadata = ((nd + nl0) * kPageBytes + 0x1B000) / m_blockSize;
    m_dataStart = m_firstAfterMetadata + 24576 / m_blockSize;
    long long free = static_cast<long long>(blockCount) - static_cast<long long>(m_dataStart);
    m_groupSize = 1ull << GetAgl2size();
    m_inodesPerBlock = m_blockSize / kInodeBytes;

    if (source != nullptr) {
      const unsigned long long pageBlocks = BlocksPerPage();
      const unsigned long long w = Common::CeilDiv(source->m_inodeCount - std::min(source->m_freeInodes, source->m_inodeCount),
                                           kInodesPerExtent);
      const unsigned long long a = Common::CeilDiv(w, kExtentsPerIag);
      free -= (static_cast<long long>(a) - 5 + 4 * static_cast<long long>(w)) * static_cast<long long>(pageBlocks);
      const unsigned long long c = fs_jfs_format_cpp::DataTreePages(m_dataBlocks), e = fs_jfs_format_cpp::MapTreePages(a);
      if (c == ~0ull || e == ~0ull) throw ResizeImpossible(COMMON_LOCATION);
      const unsigned long long needed = m_dataBlocks + (c + e + m_directoryPages) * pageBlocks;
      if (free < 0 || static_cast<unsigned long long>(free) < needed) throw ResizeImpossible(COMMON_LOCATION);
      free -= static_cast<long long>(needed);
      m_windowStart = m_windowEnd = source->m_windowStart = source->m_windowEnd = 0;
      if (disk != nullptr && disk == source->GetDisk()) {
        const unsigned long long sourceEnd = source->firstSector + source->partitionSectors;
        const unsigned long long targetEnd = firstSector + partitionSectors;
        if (firstSector < sourceEnd && source->firstSector < targetEnd) {
          const unsigned long long start = std::max(source->firstSector + spb * source->m_dataStart,
                                                    firstSector + spb * m_dataStart);
          const unsigned long long end = std::min(source->firstSector + spb * source->blockCount,
                                                  firstSector + spb * blockCount);
          if (start >= end) throw ResizeImpossible(COMMON_LOCATION);
          m_windowStart = (start - firstSector) / spb;
          m_windowEnd = (end - firstSector) / spb;
          source->m_windowStart = (start - source->firstSector) / spb;
          source->m_windowEnd = (end - source->firstSector) / spb;
        }
      }
    }
    freeBlocks = free < 0 ? 0 : static_cast<unsigned long long>(free);

    const unsigned long long smallest = fs_jfs_format_cpp::kMinimalBytes / sectorSize + spb - 1;
    if (!format.MinimizeSize || fsSectors <= smallest || freeBlocks == 0) break;
    total = std::max(blockCount + m_fsckLength + m_logLength - freeBlocks, fs_jfs_format_cpp::kMinimalBytes / m_blockSize);
  }
}

// --- Format ---

void JFSProcessor::Format() {
  const unsigned long long bs = m_blockSize;
  if (bs == 0 || m_dataStart * bs < 0x22000 || m_dataStart >= blockCount) throw FormatImpossible(COMMON_LOCATION);
  minimalCloneSectors = m_dataStart * blockSectors;

  AlignedBuffer page;
  page.Allocate(kPageBytes, std::max(sectorSize, 8u));
  Read(0, 1, page.Data());
  const bool keepBoot = std::memcmp(page.Data() + fs_jfs_format_cpp::kBootNameOffset, fs_jfs_format_cpp::kBootName, sizeof fs_jfs_format_cpp::kBootName) == 0;
  m_logPages = static_cast<unsigned int>(blockSectors * m_logLength / m_sectorsPerPage / 4 * 4);
  const unsigned long long total = m_dataStart * blockSectors - (keepBoot ? fs_jfs_format_cpp::kReservedBytes / sectorSize : 0) +
                                   (m_logPages - 1ull) * m_sectorsPerPage;
  sectorsToCopy = sectorsWritten + total;
  progress.Init(total, sectorSize);

  unsigned char logUuid[16];
  CreateJournal(logUuid);

  if (!keepBoot) {
    AlignedBuffer zeros;
    zeros.Allocate(fs_jfs_format_cpp::kReservedBytes, std::max(sectorSize, 8u));
    std::memset(zeros.Data(), 0, fs_jfs_format_cpp::kReservedBytes);
    Write(0, fs_jfs_format_cpp::kReservedBytes / sectorSize, zeros.Data());
  }

  const unsigned int stamp = CurrentTime();
  CreateAggregateInodeMetadata(stamp);

  // The fileset's first inode extent and its inode map.
  const unsigned long long a = m_firstAfterMetadata * bs;
  {
    AlignedBuffer extent;
    extent.Allocate(kInodeExtentBytes, std::max(sectorSize, 8u));
    std::memset(extent.Data(), 0, kInodeExtentBytes);
    for (const unsigned int n : {0u, 1u, 3u})
      InitInode(extent.Data(), kFileset, n, 0, a, 0, kModeMetadata, kInoEmptyXtree, stamp);
    InitInode(extent.Data(), kFileset, kRootInode, 0, a, 256, fs_jfs_format_cpp::kNewDirectoryMode, kInoInlineData, stamp);
    fs_jfs_format_cpp::Store32(extent.Data(), offsetof(jfs_inode_t, links), 1);
    Write(a / sectorSize, kInodeExtentBytes / sectorSize, extent.Data());
    UpdateProgress();
  }
  CreateInodeMapDefault(kFileset, a + kInodeExtentBytes, a, 4);

  // The block map, built whole and written at once.
  {
    const unsigned long long pages = BlockMapPages();
    AlignedBuffer map;
    map.Allocate(pages * kPageBytes, kPageBytes);
    std::memset(map.Data(), 0, pages * kPageBytes);
    InitBitmapPagesDefault(map.Data());
    m_used.Init(m_dataStart, 0);
    m_used.SetRange(0, m_dataStart, true);
    InitBitmapCtrlPage(map.Data());
    const unsigned int level = blockCount > (1ull << 23) ? 1 : 0;
    unsigned long long index = 3 - level;
    InitDmapctlTree(map.Data(), level, 0, blockCount, index,
                    &reinterpret_cast<dbmap_t*>(map.Data())->maxFree);
    Write(kBlockMapOffset / sectorSize, pages * m_sectorsPerPage, map.Data());
    m_used.Init(0, 0);
    UpdateProgress();
  }

  (void)Randomize(volumeId, sizeof volumeId, false);
  std::memset(page.Data(), 0, kPageBytes);
  InitSuperblock(page.Data(), stamp, logUuid);
  Write(kSuperblockOffset / sectorSize, m_sectorsPerPage, page.Data());
  Write(kSecondarySuperblockOffset / sectorSize, m_sectorsPerPage, page.Data());
  UpdateProgress();
  m_state = 0;
  m_version = 1;
  fsFlags = fs_jfs_format_cpp::kFormatFlags;
  CheckSectorsCopied();
}

void JFSProcessor::InitSuperblock(unsigned char* buffer, unsigned int time, const unsigned char* logUuid) {
  std::memset(buffer, 0, kPageBytes);
  auto& sb = *reinterpret_cast<jfs_superblock_t*>(buffer);
  const unsigned long long bs = m_blockSize;
  std::memcpy(sb.magic, kMagic, sizeof kMagic);
  Common::StoreLE32(sb.version, 1);
  Common::StoreLE64(sb.sizeSectors, static_cast<unsigned long long>(blockSectors) * blockCount);
  Common::StoreLE32(sb.blockSize, m_blockSize);
  Common::StoreLE16(sb.log2BlockSize, static_cast<std::uint16_t>(L2Shift(bs)));
  Common::StoreLE16(sb.log2SectorsPerBlock, static_cast<std::uint16_t>(L2Shift(blockSectors)));
  Common::StoreLE32(sb.sectorSize, sectorSize);
  Common::StoreLE16(sb.log2SectorSize, static_cast<std::uint16_t>(L2Shift(sectorSize)));
  Common::StoreLE32(sb.groupSize, static_cast<std::uint32_t>(m_groupSize));
  Common::StoreLE32(sb.flags, fs_jfs_format_cpp::kFormatFlags);
  Common::StoreLE32(sb.state, 0);
  fs_jfs_format_cpp::PutPxd(sb.secondaryInodeTable.lengthAndHigh, m_firstAfterMetadata - kInodeExtentBytes / bs,
         kInodeExtentBytes / bs);
  fs_jfs_format_cpp::PutPxd(sb.secondaryInodeMap.lengthAndHigh, m_firstAfterMetadata - 24576 / bs, 8192 / bs);
  fs_jfs_format_cpp::PutPxd(sb.log.lengthAndHigh, m_logAddress, m_logLength);
  fs_jfs_format_cpp::PutPxd(sb.fsck.lengthAndHigh, m_fsckAddress, m_fsckLength);
  Common::StoreLE32(sb.timeSeconds, time);
  Common::StoreLE32(sb.fsckLogLength, static_cast<std::uint32_t>(204800 / bs));
  ConvertToUtf8(reinterpret_cast<char*>(sb.oldLabel), label, kOldLabelBytes);
  ConvertToUtf8(reinterpret_cast<char*>(sb.label), label, kLabelBytes);
  std::memcpy(sb.uuid, volumeId, sizeof sb.uuid);
  std::memcpy(sb.logUuid, logUuid, sizeof sb.logUuid);
}

void JFSProcessor::CreateJournal(unsigned char* logUuid) {
  const unsigned int pages = m_logPages = static_cast<unsigned int>(blockSectors * m_logLength / m_sectorsPerPage / 4 * 4);
  AlignedBuffer buffer;
  buffer.Allocate(kPageBytes, std::max(sectorSize, 8u));
  unsigned char* p = buffer.Data();
  std::memset(p, 0, kPageBytes);
  auto& log = *reinterpret_cast<log_superblock_t*>(p);
  Common::StoreLE32(log.magic, kLogMagic);
  Common::StoreLE32(log.version, kLogVersion);
  Common::StoreLE32(log.size, pages);
  Common::StoreLE32(log.blockSize, m_blockSize);
  Common::StoreLE32(log.log2BlockSize, L2Shift(m_blockSize));
  Common::StoreLE32(log.flags, fs_jfs_format_cpp::kLogFlags);
  Common::StoreLE32(log.state, kLogStateRedone);
  Common::StoreLE32(log.end, 2 * kPageBytes + kLogPageHeader + sizeof(lrd_t));
  (void)Randomize(logUuid, 16, false);
  std::memcpy(log.uuid, logUuid, sizeof log.uuid);
  ConvertToUtf8(reinterpret_cast<char*>(log.label), label, kLabelBytes);
  Write(LogPageSector(1), m_sectorsPerPage, p);

  // Page 2 holds one sync point and the highest sequence number.
  std::memset(p, 0, kPageBytes);
  auto* header = reinterpret_cast<RawLogPageEdge*>(p);
  auto* trailer = reinterpret_cast<RawLogPageEdge*>(p + kLogPageTrailer);
  const std::uint16_t end = kLogPageHeader + sizeof(lrd_t);
  Common::StoreLE32(header->sequence, pages - 3);
  Common::StoreLE32(trailer->sequence, pages - 3);
  Common::StoreLE16(header->end, end);
  Common::StoreLE16(trailer->end, end);
  auto& sync = *reinterpret_cast<lrd_t*>(p + kLogPageHeader);
  Common::StoreLE16(sync.type, fs_jfs_format_cpp::kLogSyncPoint);
  Write(LogPageSector(2), m_sectorsPerPage, p);

  std::memset(p + kLogPageHeader, 0, sizeof(lrd_t));
  Common::StoreLE16(header->end, kLogPageHeader);
  Common::StoreLE16(trailer->end, kLogPageHeader);
  const unsigned int step = std::max(1u, pages / 32);
  for (unsigned int k = 3; k < pages; ++k) {
    Common::StoreLE32(header->sequence, k - 3);
    Common::StoreLE32(trailer->sequence, k - 3);
    Write(LogPageSector(k), m_sectorsPerPage, p);
    if (k % step == 0) UpdateProgress();
  }
  UpdateProgress();
}

void JFSProcessor::CreateAggregateInodeMetadata(unsigned int stamp) {
  const unsigned long long a = m_firstAfterMetadata * m_blockSize;
  CreateInodeMapDefault(kAggregateFileset, kAggregateInodeMapOffset, kAggregateInodeTableOffset, 6);
  CreateInodeMapDefault(kAggregateFileset, a - 24576, a - kInodeExtentBytes, 6);
  AlignedBuffer table;
  table.Allocate(kInodeExtentBytes, std::max(sectorSize, 8u));
  for (int copy = 0; copy < 2; ++copy) {
    const unsigned long long at = copy == 0 ? kAggregateInodeTableOffset : a - kInodeExtentBytes;
    const unsigned long long map = copy == 0 ? kAggregateInodeMapOffset : a - 24576;
    unsigned char* t = table.Data();
    std::memset(t, 0, kInodeExtentBytes);
    InitInode(t, kAggregateFileset, kAggregateInodeMapInode, map, at, 8192, kModeMetadata, kInoMapExtent, stamp);
    InitInode(t, kAggregateFileset, kBlockMapInode, kBlockMapOffset, at, BlockMapPages() * kPageBytes, kModeMetadata,
              kInoMapExtent, stamp);
    InitInode(t, kAggregateFileset, kLogInode, 0, at, 0, kModeMetadata, kInoEmptyXtree, stamp);
    InitInode(t, kAggregateFileset, kBadBlockInode, 0, at, 0, fs_jfs_format_cpp::kBadBlockMode, kInoEmptyXtree, stamp);
    InitInode(t, kAggregateFileset, kFilesetMapInode, a + kInodeExtentBytes, at, 8192, kModeMetadata, kInoMapExtent,
              stamp);
    fs_jfs_format_cpp::Store32(t, offsetof(jfs_inode_t, links), 1);
    Write(at / sectorSize, kInodeExtentBytes / sectorSize, t);
    UpdateProgress();
  }
}

void JFSProcessor::CreateInodeMapDefault(unsigned int fileset, unsigned long long mapAddress,
                                         unsigned long long extentAddress, unsigned int usedInodes) {
  const unsigned long long bs = m_blockSize;
  const unsigned long long extentBlocks = kInodeExtentBytes / bs;
  const unsigned long long group = extentAddress / bs / m_groupSize;
  if (group >= kMaxAllocationGroups) ThrowInternal(COMMON_LOCATION, "Internal error: inode table location invalid");
  AlignedBuffer buffer;
  buffer.Allocate(2 * kPageBytes, std::max(sectorSize, 8u));
  unsigned char* p = buffer.Data();
  std::memset(p, 0, 2 * kPageBytes);

  auto& control = *reinterpret_cast<inode_map_ctl_t*>(p);
  Common::StoreLE32(control.freeIag, 0xFFFFFFFFu);
  Common::StoreLE32(control.iagCount, 1);
  Common::StoreLE32(control.backedInodes, kInodesPerExtent);
  Common::StoreLE32(control.freeInodes, kInodesPerExtent - usedInodes);
  Common::StoreLE32(control.blocksPerExtent, static_cast<std::uint32_t>(extentBlocks));
  Common::StoreLE32(control.log2BlocksPerExtent, L2Shift(extentBlocks));
  for (unsigned int g = 0; g < kMaxAllocationGroups; ++g) {
    unsigned char* e = control.groups + 16 * g;
    const bool here = g == group;
    Common::StoreLE32(e, here ? 0 : 0xFFFFFFFFu);
    Common::StoreLE32(e + 4, here ? 0 : 0xFFFFFFFFu);
    Common::StoreLE32(e + 8, here ? kInodesPerExtent : 0);
    Common::StoreLE32(e + 12, here ? kInodesPerExtent - usedInodes : 0);
  }

  auto& iag = *reinterpret_cast<iag_t*>(p + kPageBytes);
  Common::StoreLE64(iag.groupStart, extentAddress / bs / m_groupSize * m_groupSize);
  Common::StoreLE32(iag.number, 0);
  for (unsigned char* link : {iag.inodeFreeNext, iag.inodeFreePrevious, iag.extentFreeNext, iag.extentFreePrevious,
                              iag.iagFreeNext})
    Common::StoreLE32(link, 0xFFFFFFFFu);
  Common::StoreLE32(iag.freeInodes, kInodesPerExtent - usedInodes);
  Common::StoreLE32(iag.freeExtents, kExtentsPerIag - 1);
  fs_jfs_format_cpp::PutPxd(iag.extents[0].lengthAndHigh, extentAddress / bs, extentBlocks);
  const std::uint32_t word = fileset == kAggregateFileset ? 0xF8008000u : 0xF0000000u;
  Common::StoreLE32(iag.workingMap, word);
  Common::StoreLE32(iag.persistentMap, word);
  // Extent 0 allocated with free inodes; the others free.
  Common::StoreLE32(iag.inodeSummary, 0x7FFFFFFFu);
  for (unsigned int i = 1; i < 4; ++i) Common::StoreLE32(iag.inodeSummary + 4 * i, 0xFFFFFFFFu);
  Common::StoreLE32(iag.extentSummary, 0x80000000u);

  Write(mapAddress / sectorSize, 2 * kPageBytes / sectorSize, p);
  UpdateProgress();
}

void JFSProcessor::InitInode(unsigned char* buffer, unsigned int fileset, unsigned int number,
                             unsigned long long data, unsigned long long extent, unsigned long long size,
                             unsigned int mode, ino_data_type type, unsigned int stamp) {
  const unsigned long long bs = m_blockSize;
  unsigned char* in = buffer + (number % kInodesPerExtent) * kInodeBytes;
  auto& raw = *reinterpret_cast<jfs_inode_t*>(in);
  Common::StoreLE32(raw.stamp, stamp);
  Common::StoreLE32(raw.fileset, fileset);
  Common::StoreLE32(raw.number, number);
  Common::StoreLE32(raw.generation, 1);
  fs_jfs_format_cpp::PutPxd(raw.extent.lengthAndHigh, extent / bs, kInodeExtentBytes / bs);
  Common::StoreLE64(raw.size, size);
  Common::StoreLE32(raw.links, 1);
  Common::StoreLE32(raw.nextIndex, kDirTableFirstIndex);
  Common::StoreLE32(raw.mode, mode);
  Common::StoreLE64(raw.blocks, size / bs);
  const unsigned int now = CurrentTime();
  for (unsigned int t = 0; t < 4; ++t) Common::StoreLE32(raw.times + 8 * t, now);
  unsigned char* root = in + kTreeAreaOffset;
  auto& head = *reinterpret_cast<xtree_header_t*>(root);
  switch (type) {
    case kInoInlineData:
      in[kRootFlagOffset] = kDataInline;
      in[248] = 0;
      in[249] = 1;  // 256, 24 bits
      in[250] = 0;
      break;
    case kInoOneExtent:
    case kInoMapExtent:
      head.flags = 0x80 | kTreeLeaf | kTreeRoot;
      Common::StoreLE16(head.nextIndex, kXtreeFirstEntry + 1);
      Common::StoreLE16(head.maxEntries, kXtreeRootSlots);
      fs_jfs_format_cpp::PutPxd(reinterpret_cast<xtree_entry_t*>(root + kXtreeFirstEntry * kXtreeSlotBytes)->extent.lengthAndHigh,
             data / bs, size / bs);
      break;
    case kInoEmptyXtree:
      head.flags = 0x80 | kTreeLeaf | kTreeRoot;
      Common::StoreLE16(head.nextIndex, kXtreeFirstEntry);
      Common::StoreLE16(head.maxEntries, kXtreeRootSlots);
      break;
    default:
      ThrowInternal(COMMON_LOCATION, "Internal error: unrecognized inode data type");
  }
  if (fileset == kAggregateFileset && (number == kAggregateInodeMapInode || number == kFilesetMapInode))
    fs_jfs_format_cpp::Store32(in, 136, 1);
  if (fileset == kFileset && number == kRootInode) {
    // An empty root directory, its own parent, with slots 1 to 8 free.
    std::memset(root, 0, 288);
    auto& d = *reinterpret_cast<dtree_root_header_t*>(root);
    d.flags = 0x80 | kTreeLeaf | kTreeRoot;
    d.entries = 0;
    d.freeCount = 8;
    d.freeList = 1;
    Common::StoreLE32(d.parent, kRootInode);
    for (unsigned int s = 1; s < kDtreeRootSlots; ++s) {
      auto& slot = *reinterpret_cast<dtree_slot_t*>(root + s * kDtreeSlotBytes);
      slot.next = s + 1 < kDtreeRootSlots ? static_cast<unsigned char>(s + 1) : 0xFF;
      slot.count = 1;
    }
    Common::StoreLE32(raw.links, 2);
  }
}

// --- The block map ---

void JFSProcessor::InitBitmapPagesDefault(unsigned char* pages) {
  const unsigned long long count = BlockMapPages();
  std::memset(pages + kPageBytes, 0, (count - 1) * kPageBytes);
  const unsigned long long nd = (blockCount + 8191) >> 13;
  const unsigned long long b = m_dataStart;
  const unsigned long long holding = (b - 1) / kBlocksPerDmap;
  for (unsigned long long k = 0; k < nd; ++k) {
    auto& d = *reinterpret_cast<dmap_t*>(pages + DmapPage(k) * kPageBytes);
    Common::StoreLE32(d.blocks, kBlocksPerDmap);
    if (k < holding) {
      Common::StoreLE32(d.freeBlocks, 0);
      std::memset(d.workingMap, 0xFF, sizeof d.workingMap);
      std::memset(d.persistentMap, 0xFF, sizeof d.persistentMap);
    } else if (k == holding) {
      const unsigned long long used = b - k * kBlocksPerDmap;
      Common::StoreLE32(d.freeBlocks, static_cast<std::uint32_t>(8191 - (b - 1) % kBlocksPerDmap));
      for (unsigned int w = 0; w < 256; ++w) {
        const unsigned long long first = 32ull * w;
        const std::uint32_t word =
            first >= used ? 0 : fs_jfs_format_cpp::LeadingItems(static_cast<unsigned int>(std::min<unsigned long long>(32, used - first)));
        Common::StoreLE32(d.workingMap + 4 * w, word);
        Common::StoreLE32(d.persistentMap + 4 * w, word);
      }
    } else {
      Common::StoreLE32(d.freeBlocks, kBlocksPerDmap);
    }
  }
}

void JFSProcessor::InitBitmapCtrlPage(unsigned char* page) {
  std::memset(page, 0, kPageBytes);
  auto& c = *reinterpret_cast<dbmap_t*>(page);
  const unsigned long long limit = std::min(m_used.Count(), blockCount);
  const unsigned long long used = SimpleCount(m_used, 0, limit);
  const unsigned long long groups = (blockCount + m_groupSize - 1) / m_groupSize;
  Common::StoreLE64(c.mapSize, blockCount);
  Common::StoreLE64(c.freeBlocks, blockCount - used);
  Common::StoreLE32(c.log2BlocksPerPage, L2Shift(BlocksPerPage()));
  Common::StoreLE32(c.groupCount, static_cast<std::uint32_t>(groups));
  Common::StoreLE32(c.maxLevel, blockCount > (1ull << 23) ? 1 : 0);
  Common::StoreLE32(c.preferredGroup, 0);
  StoreGroupGeometry(c, m_groupSize);
  // The highest group holding a used block.
  unsigned long long last = 0;
  for (unsigned long long b = limit; b > 0; --b)
    if (m_used.Get(b - 1)) {
      last = b - 1;
      break;
    }
  Common::StoreLE32(c.maxGroup, static_cast<std::uint32_t>(last / m_groupSize));
  for (unsigned long long g = 0; g < groups; ++g) {
    const unsigned long long first = g * m_groupSize;
    const unsigned long long size = std::min(m_groupSize, blockCount - first);
    const unsigned long long set = SimpleCount(m_used, first, std::min(first + size, limit));
    Common::StoreLE64(c.groupFree + 8 * g, size - set);
  }
}

void JFSProcessor::InitDmapctlTree(unsigned char* pages, unsigned int level, unsigned long long start,
                                   unsigned long long count, unsigned long long& index, signed char* largest) {
  auto& ctl = *reinterpret_cast<dmapctl_t*>(pages + index * kPageBytes);
  ++index;
  const int budmin = 13 + 10 * static_cast<int>(level);
  Common::StoreLE32(ctl.leaves, kControlTreeLeaves);
  Common::StoreLE32(ctl.log2Leaves, 10);
  Common::StoreLE32(ctl.firstLeaf, (kControlTreeLeaves - 1) / 3);
  Common::StoreLE32(ctl.height, 5);
  ctl.budmin = static_cast<signed char>(budmin);
  signed char* leaf = ctl.tree + (kControlTreeLeaves - 1) / 3;
  std::memset(leaf, 0xFF, kControlTreeLeaves);
  const unsigned long long span = 1ull << budmin;
  const unsigned long long needed = Common::CeilDiv(count, span);
  for (unsigned long long i = 0; i < needed; ++i) {
    const unsigned long long g = std::min(count - i * span, span);
    if (level > 0) {
      InitDmapctlTree(pages, level - 1, start, g, index, &leaf[i]);
    } else {
      auto& d = *reinterpret_cast<dmap_t*>(pages + index * kPageBytes);
      ++index;
      if (g < kBlocksPerDmap) {
        // The blocks past the end of the aggregate are allocated.
        for (unsigned long long b = g; b < kBlocksPerDmap; ++b) {
          const unsigned int w = static_cast<unsigned int>(b / 32), bit = 31 - static_cast<unsigned int>(b % 32);
          Common::StoreLE32(d.persistentMap + 4 * w, Common::LoadLE32(d.persistentMap + 4 * w) | (1u << bit));
        }
        std::memcpy(d.workingMap, d.persistentMap, sizeof d.workingMap);
        Common::StoreLE32(d.blocks, static_cast<std::uint32_t>(g));
        Common::StoreLE32(d.freeBlocks,
                          static_cast<std::uint32_t>(Common::LoadLE32(d.freeBlocks) - (kBlocksPerDmap - g)));
      }
      Common::StoreLE64(d.start, start);
      Common::StoreLE32(d.treeLeaves, kDmapTreeLeaves);
      Common::StoreLE32(d.treeLog2Leaves, 8);
      Common::StoreLE32(d.treeFirstLeaf, (kDmapTreeLeaves - 1) / 3);
      Common::StoreLE32(d.treeHeight, 4);
      d.treeBudmin = 5;
      BuildDmapTree(d.workingMap, d.tree);
      leaf[i] = d.tree[0];
    }
    start += g;
  }
  *largest = CalcMaxBuddy(ctl.tree, kControlTreeLeaves, budmin);
}

signed char JFSProcessor::CalcMaxBuddy(signed char* tree, unsigned int leaves, int budmin) {
  CompleteBuddyTree(tree, leaves, budmin);
  return tree[0];
}

}  // namespace resizer
