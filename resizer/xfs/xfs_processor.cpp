#include "resizer/xfs/xfs_processor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/text_helpers.h"
#include "resizer/xfs/xfs_format.h"

namespace resizer {

namespace xfs_processor_cpp { namespace {

constexpr unsigned int kDeviceSector = 512;

[[noreturn]] void ThrowUnsupportedVersion(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFSVersion::kCode, TEXT_RESERR_UnsupportedFSVersion);
}

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  throw ErrorInSuperblock(location, UnsupportedFS::kCode, TEXT_RESERR_UnsupportedFS);
}

// Version-5 features by name, as xfs_info shows them, for the warning of
// a volume kept sector by sector.
struct FeatureName {
  bool incompat;
  std::uint32_t bit;
  const char* name;
};
constexpr FeatureName kFeatureNames[] = {
    {false, 0x1, "finobt"},    {false, 0x2, "rmapbt"},     {false, 0x4, "reflink"},   {false, 0x8, "inobtcount"},
    {true, 0x1, "ftype"},      {true, 0x2, "sparse"},      {true, 0x4, "meta_uuid"},  {true, 0x8, "bigtime"},
    {true, 0x10, "needsrepair"}, {true, 0x20, "nrext64"},  {true, 0x40, "exchange"},  {true, 0x80, "parent"},
    {true, 0x100, "metadir"}};
constexpr std::uint32_t kKnownRoCompat = xfs::kKnownRoCompat;
constexpr std::uint32_t kKnownIncompat = xfs::kKnownIncompat;

[[noreturn]] void ThrowUnknownFeature(unsigned long long location, bool incompat, std::uint32_t bits) {
  const std::uint32_t bit = bits & (~bits + 1);
  const char* name = nullptr;
  for (const FeatureName& f : kFeatureNames)
    if (f.incompat == incompat && f.bit == bit) name = f.name;
  char text[160];
  if (bit == xfs::kIncompatNeedsRepair && incompat)
    std::snprintf(text, sizeof text, "XFS feature 'needsrepair' (0x10) is set: the volume needs xfs_repair");
  else if (name != nullptr)
    std::snprintf(text, sizeof text, "XFS feature '%s' (0x%x) is not known", name, static_cast<unsigned int>(bit));
  else
    std::snprintf(text, sizeof text, "XFS %s feature 0x%x is not known", incompat ? "incompatible" : "read-only compatible",
                  static_cast<unsigned int>(bit));
  throw ErrorInSuperblock(location, UnsupportedFSVersion::kCode, Common::Utf8ToWString(text).c_str());
}

[[noreturn]] void ThrowPartitionSize(unsigned long long location) {
  throw ErrorInSuperblock(location, InvalidPartitionSize::kCode, TEXT_RESERR_InvalidPartitionSize);
}

} }  // namespace xfs_processor_cpp

XFSProcessor::XFSProcessor() = default;
XFSProcessor::~XFSProcessor() = default;

// --- Superblock ---

void XFSProcessor::ReadSuperblock() {
  if (sectorSize != xfs_processor_cpp::kDeviceSector) throw InvalidFileSystem(COMMON_LOCATION);
  AlignedBuffer head;
  head.Allocate(xfs_processor_cpp::kDeviceSector, xfs_processor_cpp::kDeviceSector);
  Read(0, 1, head.Data());
  xfs::Superblock sb;
  if (!sb.DecodeFrom(head.Data(), head.Size())) ThrowInternal(COMMON_LOCATION, "Internal error: short superblock");
  if (sb.magic != xfs::kSuperblockMagic) throw InvalidFileSystem(COMMON_LOCATION);

  const unsigned int v = sb.version;
  const bool known = v == 1 || v == 2 || v == 3 || (v & xfs::kVersionNumberMask) == 4 || (v & xfs::kVersionNumberMask) == 5;
  if (!known || ((v & xfs::kVersionSharedBit) != 0 && sb.sharedVersion != 0)) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  if (sb.logStart == 0) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);

  // Geometry. Every product and shift is taken so that it cannot wrap: the
  // fields come from the disk.
  const unsigned long long blocks = sb.dataBlocks;
  const unsigned long long realtimeExtentBytes =
      static_cast<unsigned long long>(sb.blockSize) * sb.realtimeExtentSize;
  if (sb.groupCount == 0 || sb.sectorSize < 512 || sb.sectorSize > 32768 || sb.sectorLog < 9 || sb.sectorLog > 15 ||
      sb.blockSize < 512 || sb.blockSize > 65536 || sb.blockLog < 9 || sb.blockLog > 16 ||
      sb.blockSize != 1u << sb.blockLog || sb.sectorSize != 1u << sb.sectorLog || sb.inodeSize < 256 ||
      sb.inodeSize > 2048 || realtimeExtentBytes > 0x40000000ull || realtimeExtentBytes < 4096 ||
      sb.maxInodePercent > 100 || blocks == 0)
    xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long groupBlocks = sb.groupBlocks;
  if (blocks > groupBlocks * sb.groupCount || blocks < groupBlocks * (sb.groupCount - 1ull) + 64)
    xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  const unsigned int shift = sb.blockLog - 9u;
  if (blocks > (0xFFFFFFFFull >> shift) || sb.realtimeBlocks > (0xFFFFFFFFull >> shift))
    xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  // The log start is split at the group log; a shift of 32 or more, or a
  // group log too small for the group's blocks, could not address the log.
  if (sb.groupBlocksLog > 31 || (1ull << sb.groupBlocksLog) < groupBlocks) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  if (sb.freeDataBlocks > blocks) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);

  if (sb.blockSize % sb.sectorSize != 0 || sb.blockSize > 4096) throw InvalidFileSystem(COMMON_LOCATION);
  if ((v & xfs::kVersionNumberMask) == 5) {
    if ((sb.featuresIncompat & ~xfs_processor_cpp::kKnownIncompat) != 0)
      xfs_processor_cpp::ThrowUnknownFeature(COMMON_LOCATION, true, sb.featuresIncompat & ~xfs_processor_cpp::kKnownIncompat);
    if ((sb.featuresRoCompat & ~xfs_processor_cpp::kKnownRoCompat) != 0)
      xfs_processor_cpp::ThrowUnknownFeature(COMMON_LOCATION, false, sb.featuresRoCompat & ~xfs_processor_cpp::kKnownRoCompat);
    // The whole XFS sector carries the superblock's CRC.
    const unsigned int sectors = (sb.sectorSize + xfs_processor_cpp::kDeviceSector - 1) / xfs_processor_cpp::kDeviceSector;
    // A partition smaller than the sector holds no such volume.
    if (sectors > fsSectors) throw InvalidFileSystem(COMMON_LOCATION);
    AlignedBuffer whole;
    whole.Allocate(static_cast<std::size_t>(sectors) * xfs_processor_cpp::kDeviceSector, xfs_processor_cpp::kDeviceSector);
    Read(0, sectors, whole.Data());
    if (!xfs::ChecksumHolds(whole.Data(), sb.sectorSize, xfs::kSuperblockCrcOffset))
      throw ErrorInSuperblock(COMMON_LOCATION, InvalidFileSystem::kCode,
                              Common::Utf8ToWString("the XFS superblock's CRC does not match its contents").c_str());
  }

  m_xfsSectorSize = sb.sectorSize;
  m_deviceSectorsPerXfsSector = static_cast<unsigned short>((sb.sectorSize + xfs_processor_cpp::kDeviceSector - 1) / xfs_processor_cpp::kDeviceSector);
  m_version = sb.version;
  m_groupCount = sb.groupCount;
  m_groupBlocks = sb.groupBlocks;
  blockSectors = sb.blockSize / xfs_processor_cpp::kDeviceSector;
  m_xfsSectorsPerBlock = sb.blockSize / sb.sectorSize;
  blockCount = blocks;

  // Below 2^32 sectors, so the product cannot wrap.
  if (blockSectors * blockCount > fsSectors) ThrowLargerThanPartition(COMMON_LOCATION, blockSectors * blockCount, fsSectors);

  freeBlocks = sb.freeDataBlocks;
  const unsigned long long logGroup = sb.logStart >> sb.groupBlocksLog;
  const unsigned long long logGroupBlock = sb.logStart & ((1ull << sb.groupBlocksLog) - 1);
  if (logGroup >= m_groupCount || logGroupBlock >= groupBlocks || sb.logBlocks == 0) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long logStart = logGroup * groupBlocks + logGroupBlock;
  if (logStart > blocks || logStart + sb.logBlocks >= blocks) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  m_logStart = logStart;
  m_logBlocks = sb.logBlocks;

  std::memcpy(volumeId, sb.uuid, sizeof volumeId);
  ConvertFromUtf8(label, reinterpret_cast<const char*>(sb.name), xfs::kNameBytes);

  // The file system ends where its data blocks end, whatever follows on the
  // partition.
  fsSectors = blockSectors * blockCount;
  CheckLogClean();
}

// --- The log ---

void XFSProcessor::CheckLogClean() {
  // The log in 512-byte log blocks; a block's number is its offset from the
  // log's start.
  const unsigned long long n = static_cast<unsigned long long>(m_logBlocks) * blockSectors;
  const unsigned long long first = m_logStart * blockSectors;
  AlignedBuffer one;
  one.Allocate(xfs_processor_cpp::kDeviceSector, xfs_processor_cpp::kDeviceSector);
  auto cycleAt = [&](unsigned long long i) {
    Read(first + i, 1, one.Data());
    return xfs::LogBlockCycle(one.Data());
  };

  // Blocks before the head carry the current cycle, blocks from it on the
  // one before (0 where the log was never written in this life).
  const std::uint32_t firstCycle = cycleAt(0);
  const std::uint32_t lastCycle = cycleAt(n - 1);
  if (firstCycle == 0 || lastCycle > firstCycle) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  unsigned long long headBlock = n;
  if (firstCycle != lastCycle) {
    unsigned long long low = 0, high = n - 1;
    while (high - low > 1) {
      const unsigned long long middle = low + (high - low) / 2;
      const std::uint32_t cycle = cycleAt(middle);
      if (cycle == lastCycle)
        high = middle;
      else if (cycle == firstCycle)
        low = middle;
      else
        xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
    }
    headBlock = high;
  }

  // The writes in flight when the log stopped lie in the last few records
  // before the head; any block there without its expected cycle is a torn
  // write, so the log was not closed.
  const unsigned long long window = std::min<unsigned long long>(n, 4096);
  AlignedBuffer recent;
  recent.Allocate(window * xfs_processor_cpp::kDeviceSector, xfs_processor_cpp::kDeviceSector);
  // Blocks [headBlock - window, headBlock) of the ring, oldest first.
  const unsigned long long wrapped = window > headBlock ? window - headBlock : 0;
  if (wrapped != 0) Read(first + n - wrapped, wrapped, recent.Data());
  if (window > wrapped)
    Read(first + headBlock - (window - wrapped), window - wrapped, recent.Data() + wrapped * xfs_processor_cpp::kDeviceSector);
  for (unsigned long long k = 0; k < window; ++k) {
    const std::uint32_t expected = k < wrapped ? lastCycle : firstCycle;
    if (xfs::LogBlockCycle(recent.Data() + k * xfs_processor_cpp::kDeviceSector) != expected) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  }

  // The last record: its header is the nearest block before the head that
  // starts with the magic (the log stamps its cycle over the first word of
  // every other block), and it must end at the head.
  unsigned long long k = window;
  while (k > 0 && Common::LoadBE32(recent.Data() + (k - 1) * xfs_processor_cpp::kDeviceSector) != xfs::kLogRecordMagic) --k;
  if (k == 0) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  const unsigned long long headerIndex = k - 1;
  xfs::LogRecordHeader header;
  if (!header.DecodeFrom(recent.Data() + headerIndex * xfs_processor_cpp::kDeviceSector, xfs_processor_cpp::kDeviceSector))
    ThrowInternal(COMMON_LOCATION, "Internal error: short log record");
  if (header.version != 1 && header.version != 2) xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  const unsigned long long headerBlocks =
      header.version == 2 && header.size > 32768 ? (static_cast<unsigned long long>(header.size) + 32767) / 32768 : 1;
  const unsigned long long dataBlocks = (static_cast<unsigned long long>(header.length) + xfs_processor_cpp::kDeviceSector - 1) / xfs_processor_cpp::kDeviceSector;
  if (header.operations != 1 || dataBlocks == 0 || headerIndex + headerBlocks + dataBlocks != window)
    xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
  const unsigned char* data = recent.Data() + (headerIndex + headerBlocks) * xfs_processor_cpp::kDeviceSector;
  if ((data[offsetof(xfs::RawLogOperationHeader, flags)] & xfs::kLogUnmountFlag) == 0)
    xfs_processor_cpp::ThrowUnsupportedVersion(COMMON_LOCATION);
}

// --- Control structures ---

void XFSProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  if ((mode & 1) != 0) return;
  if (saved == nullptr) {
    DoReadControlStructures();
    return;
  }
  RestoreCounts(*saved);
  m_safeShrinkBlocks = blockSectors != 0 ? saved->SafeShrinkSize / blockSectors : 0;
}

void XFSProcessor::DoReadControlStructures() {
  LoadBitmap();
  ClearCounts();
  m_bitmapLoaded = true;
}

void XFSProcessor::LoadBitmap() {
  if (m_groupCount == 0 || m_xfsSectorSize == 0) ThrowInternal(COMMON_LOCATION, "Internal error: superblock not read");
  m_bitmap.Init(blockCount, 0);
  m_bitmap.SetRange(0, blockCount, true);

  const unsigned int sectorBytes = std::max<unsigned int>(m_xfsSectorSize, xfs_processor_cpp::kDeviceSector);
  AlignedBuffer agfSector, agflSector;
  agfSector.Allocate(sectorBytes, xfs_processor_cpp::kDeviceSector);
  agflSector.Allocate(sectorBytes, xfs_processor_cpp::kDeviceSector);
  const unsigned long long sectorDeviceSectors = m_deviceSectorsPerXfsSector;
  // Version 5 puts a header of its own before the free list's entries.
  const unsigned int listStart = IsV5() ? xfs::kAgflHeaderBytes : 0;
  const unsigned int ring = (m_xfsSectorSize - listStart) / 4;

  unsigned long long total = 0;
  for (unsigned int g = 0; g < m_groupCount; ++g) {
    const unsigned long long groupFirst = static_cast<unsigned long long>(g) * m_groupBlocks;
    const unsigned long long groupSector = groupFirst * blockSectors;
    Read(groupSector + xfs::kAgfSector * sectorDeviceSectors, sectorDeviceSectors, agfSector.Data());
    xfs::Agf agf;
    if (!agf.DecodeFrom(agfSector.Data(), sectorBytes)) ThrowInternal(COMMON_LOCATION, "Internal error: short AGF");
    if (agf.magic != xfs::kAgfMagic || agf.version != 1 || agf.sequence != g) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
    const unsigned long long agfByte =
        (groupSector + xfs::kAgfSector * sectorDeviceSectors) * xfs_processor_cpp::kDeviceSector;
    if (IsV5() && !xfs::ChecksumHolds(agfSector.Data(), m_xfsSectorSize, xfs::kAgfCrcOffset))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "allocation group", g, agfByte, "AGF checksum does not hold");
    // Everything the group's headers name lies inside the group.
    if (agf.length > m_groupBlocks || agf.length > blockCount - groupFirst || agf.length < 4)
      xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);

    Read(groupSector + xfs::kAgflSector * sectorDeviceSectors, sectorDeviceSectors, agflSector.Data());
    if (IsV5() && (Common::LoadBE32(agflSector.Data()) != xfs::kAgflMagic ||
                   Common::LoadBE32(agflSector.Data() + 4) != g ||
                   !xfs::ChecksumHolds(agflSector.Data(), m_xfsSectorSize, xfs::kAgflCrcOffset)))
      ThrowDamage<CorruptBlockBitmap>(
          COMMON_LOCATION, "allocation group", g,
          (groupSector + xfs::kAgflSector * sectorDeviceSectors) * xfs_processor_cpp::kDeviceSector,
          "AGFL magic 0x%08x, group %u or checksum", Common::LoadBE32(agflSector.Data()),
          Common::LoadBE32(agflSector.Data() + 4));
    if (agf.freeListFirst >= ring || agf.freeListLast >= ring || agf.freeListCount > ring)
      xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
    if (agf.freeListCount != 0) {
      // The entries between first and last are the list; a count that says
      // otherwise leaves it unknown which entries are live, and marking a
      // stale one free would drop a used block from the image.
      const unsigned int span = (agf.freeListLast + ring - agf.freeListFirst) % ring + 1;
      if (span != agf.freeListCount) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
      unsigned int i = agf.freeListFirst;
      for (unsigned int left = agf.freeListCount; left > 0; --left) {
        const std::uint32_t entry = Common::LoadBE32(agflSector.Data() + listStart + 4ull * i);
        if (entry >= agf.length) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
        m_bitmap.Set(groupFirst + entry, false);
        i = i + 1 == ring ? 0 : i + 1;
      }
    }

    ScanSpaceTree(g, agf.length, agf.bnoRoot, agf.bnoLevels);

    if (groupFirst + 3 > m_bitmap.Count() || !m_bitmap.Get(groupFirst) || !m_bitmap.Get(groupFirst + 1) ||
        !m_bitmap.Get(groupFirst + 2))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "allocation group", g, agfByte,
                                      "the group's header blocks are in its free-space tree");
    total += agf.length;
  }
  if (blockCount > fsSectors / blockSectors || blockCount != total) xfs_processor_cpp::ThrowPartitionSize(COMMON_LOCATION);
  m_bitmap.SetRange(m_logStart, m_logStart + m_logBlocks, true);
}

void XFSProcessor::ScanSpaceTree(unsigned int group, unsigned int groupLength, unsigned int root, unsigned int levels) {
  if (levels < 1 || levels > kMaxTreeLevels || root >= groupLength) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
  const unsigned int blockSize = blockSectors * xfs_processor_cpp::kDeviceSector;
  const unsigned long long groupFirst = static_cast<unsigned long long>(group) * m_groupBlocks;

  // One block and the next child to visit per level, from the root (levels
  // - 1) down to the leaves (0). A depth-first walk without recursion: the
  // depth is the disk's to state, the stack is not.
  AlignedBuffer blocks;
  blocks.Allocate(static_cast<std::size_t>(levels) * blockSize, xfs_processor_cpp::kDeviceSector);
  unsigned int nextChild[kMaxTreeLevels] = {};
  unsigned int records[kMaxTreeLevels] = {};
  // Leaf records come in ascending order without overlap; a block reached
  // twice would repeat them, so this also ends any loop in the tree.
  unsigned long long freeEnd = 0;

  auto load = [&](unsigned int level, unsigned int block) {
    unsigned char* data = blocks.Data() + static_cast<std::size_t>(level) * blockSize;
    Read((groupFirst + block) * blockSectors, blockSectors, data);
    xfs::BtreeHeader header;
    if (!header.DecodeFrom(data, blockSize)) ThrowInternal(COMMON_LOCATION, "Internal error: short tree block");
    const unsigned int headerBytes = IsV5() ? xfs::kBtreeHeaderBytesV5 : 16;
    const unsigned int capacity =
        level == 0 ? xfs::LeafCapacity(blockSize, headerBytes) : xfs::NodeCapacity(blockSize, headerBytes);
    const std::uint32_t magic = IsV5() ? xfs::kBnoBlockMagicV5 : xfs::kBnoBlockMagic;
    if (header.magic != magic || header.level != level || header.records > capacity)
      xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
    // Under version 5 a block names where it lies and its group: a block
    // from elsewhere (or one that fails its CRC) would give wrong free space.
    if (IsV5() && (Common::LoadBE64(data + xfs::kBtreeBlockNumberOffsetV5) != (groupFirst + block) * blockSectors ||
                   Common::LoadBE32(data + xfs::kBtreeOwnerOffsetV5) != group ||
                   !xfs::ChecksumHolds(data, blockSize, xfs::kBtreeCrcOffsetV5)))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "free-space tree block", groupFirst + block,
                                      (groupFirst + block) * blockSize,
                                      "level %u of group %u: block number, owner or checksum", level, group);
    records[level] = header.records;
    nextChild[level] = 0;
    if (level != 0) return;
    for (unsigned int r = 0; r < header.records; ++r) {
      const xfs::FreeExtent extent = xfs::LeafRecord(data, r, headerBytes);
      if (extent.start < freeEnd || extent.start >= groupLength || extent.count > groupLength - extent.start)
        xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
      m_bitmap.SetRange(groupFirst + extent.start, groupFirst + extent.start + extent.count, false);
      freeEnd = static_cast<unsigned long long>(extent.start) + extent.count;
    }
  };

  unsigned int level = levels - 1;
  load(level, root);
  while (true) {
    if (level == 0 || nextChild[level] == records[level]) {
      if (++level == levels) break;
      continue;
    }
    const unsigned char* node = blocks.Data() + static_cast<std::size_t>(level) * blockSize;
    const std::uint32_t child = xfs::NodeChild(node, blockSize, nextChild[level]++, IsV5() ? xfs::kBtreeHeaderBytesV5 : 16);
    if (child >= groupLength) xfs_processor_cpp::ThrowUnsupported(COMMON_LOCATION);
    load(--level, child);
  }
}

void XFSProcessor::GetBitmap(Bitmap& bitmap) {
  if (!m_bitmapLoaded) LoadBitmap();
  bitmap = m_bitmap;
}

// --- Parameters and saved information ---

void XFSProcessor::CalculateParameters(const FormatParameters& format, FSProcessor* source) {
  if (sectorSize != xfs_processor_cpp::kDeviceSector) throw FormatImpossible(COMMON_LOCATION);
  NoResizeFSProcessor::CalculateParameters(format, source);
  m_grownFrom = 0;
  // The least it takes is its own size; a restore that rebuilds it as
  // stored keeps that size too. Otherwise it fills the partition (below
  // 2^32 sectors, what the processor reads); the grow may end up to 63
  // blocks short of it, as xfs_growfs leaves no last group that small.
  if (format.MinimizeSize || format.DisableFitting || blockSectors == 0) return;
  const unsigned long long wanted = std::min(partitionSectors, 0xFFFFFFFFull) / blockSectors;
  if (wanted <= blockCount) return;
  m_grownFrom = blockCount;
  freeBlocks += wanted - blockCount;
  blockCount = wanted;
  fsSectors = wanted * blockSectors;
}

void XFSProcessor::Resize(FSProcessor* source) {
  const unsigned long long wanted = blockCount;
  NoResizeFSProcessor::Resize(source);
  if (m_grownFrom != 0) Grow(wanted);
}

void XFSProcessor::SaveInformation(PartitionParameters& params) const {
  NoResizeFSProcessor::SaveInformation(params);
  SaveNodeCounts(params);
  params.JournalSize = m_logBlocks;
  unsigned long long shrink = 0;
  if (__builtin_mul_overflow(m_safeShrinkBlocks, static_cast<unsigned long long>(blockSectors), &shrink))
    shrink = ~0ull;
  params.SafeShrinkSize = shrink;
  params.FSOptions = (m_version & xfs::kVersionNumberMask) == 4 ? 0x400 : 0;
}

void XFSProcessor::LoadInformation(const PartitionParameters& params) {
  FSProcessor::LoadInformation(params);
  LoadNodeCounts(params);
}

// --- Label ---

void XFSProcessor::SetVolumeLabel(const FormatParameters& format) {
  if (!format.SetVolumeLabel) return;
  DisableCancel();
  std::memcpy(label, format.VolumeLabel, sizeof label);
  label[255] = 0;
  // The name lies in the first device sector of the superblock; a processor
  // that only took a description does not know the XFS sector size.
  const unsigned long long sectors = std::max<unsigned long long>(m_deviceSectorsPerXfsSector, 1);
  AlignedBuffer sector;
  sector.Allocate(static_cast<std::size_t>(sectors) * sectorSize, std::max(sectorSize, 8u));
  Read(0, sectors, sector.Data());
  char name[xfs::kNameBytes];
  ConvertToUtf8(name, label, sizeof name);
  std::memcpy(sector.Data() + xfs::kNameOffset, name, sizeof name);
  Write(0, sectors, sector.Data());
}

}  // namespace resizer

void EnableXFS() {
  resizer::RegisterCreator(FsType::kXfs, resizer::Registrator<resizer::XFSProcessor>::Create);
}
