// The resize driver: a checked source volume copied into the layout its
// destination calculated, on another disk, another range of the same disk
// or an overlapping range, in the order that reads every block before its
// place is written: the blocks under the new inode tables (with the inode
// blocks they trade places with), the inode records, the other displaced
// blocks, the blocks that stay but name others, then the group metadata.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fdisk/ver2c/shared_codes.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/ext_resize_plan.h"

namespace resizer {

namespace fs_ext2_resize_cpp { namespace {

constexpr std::size_t kWorkingBytes = 16u << 20;

void SetBit(unsigned char* bits, unsigned long long i) { bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); }
void ClearBit(unsigned char* bits, unsigned long long i) {
  bits[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
}
bool TestBit(const unsigned char* bits, unsigned long long i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// The plan refers to the destination: it goes when the run ends, however.
struct PlanRelease {
  Ext2fsProcessor& source;
  ~PlanRelease() { source.ReleaseResizePlan(); }
};

} }  // namespace fs_ext2_resize_cpp

void Ext2fsProcessor::Resize(FSProcessor* sourceBase) {
  auto* source = dynamic_cast<Ext2fsProcessor*>(sourceBase);
  if (source == nullptr || source == this) throw ResizeImpossible(COMMON_LOCATION);
  source->ResizeTo(*this);
}

// What the phases of one resize share: the destination, the facts the
// first phases find, and the working buffer of the copying ones.
struct Ext2fsProcessor::ResizeRun {
  explicit ResizeRun(Ext2fsProcessor& destination) : dst(destination) {}
  Ext2fsProcessor& dst;
  bool journaled = false;
  bool recovery = false;
  bool overlap = false;
  ResizePlan* plan = nullptr;
  // The blocks that stay but must be rewritten.
  unsigned long long rewrites = 0;
  // The journaled blocks to take home before the copy overwrites them.
  unsigned long long journaledHome = 0;
  AlignedBuffer work;
  std::size_t bytes = 0;
  unsigned char* buffer = nullptr;
  unsigned long long batch = 0;
  unsigned long long* numbers = nullptr;
};

void Ext2fsProcessor::ResizeTo(Ext2fsProcessor& dst) {
  if (m_inodeInUse.Count() != m_inodeCount || m_ownedData.Count() != blockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: control structures not read");
  if (dst.m_groups == 0 || dst.m_blockSize != m_blockSize)
    ThrowInternal(COMMON_LOCATION, "Internal error: destination parameters not calculated");

  ResizeRun run(dst);
  ResizeDropWhatIsNotCarried(run);
  ResizeSetCommonAxis(run);
  ResizePrepareDestination(run);

  // The plan.
  RemoveMetadataFromOwned();
  fs_ext2_resize_cpp::PlanRelease release{*this};
  BuildResizePlan(dst);
  run.plan = m_plan.get();

  ResizePlaceJournal(run);
  ResizeCountWork(run);
  ResizeMoveJournaledBlocksHome(run);
  ResizeMoveBlocksUnderInodeTables(run);
  ResizeCopyInodeRecords(run);
  ResizeMoveDisplacedBlocks(run);
  ResizeRewriteStayingBlocks(run);
  ResizeWriteReservedInodes(run);
  FixAfterResize();
  ResizeWriteGroupMetadata(run);
  ResizeFinish(run);
}

// What is not carried over: the bad-blocks list, the resize inode's
// reservation, and a journal the destination does not keep.
void Ext2fsProcessor::ResizeDropWhatIsNotCarried(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  FreeInodeBlocks(extfs::kBadBlocksIndex, badBlocks, false);
  FreeInodeBlocks(extfs::kResizeIndex, ~0ull, false);
  const bool journaled = FSType() != FsType::kExt2 && m_journalIndex >= 0 && m_journalTotalBlocks != 0;
  bool recovery = false;
  if (journaled) {
    if (dst.FSType() != FsType::kExt2 && dst.m_journalTotalBlocks != 0) {
      recovery = m_journalRecovered || (Sb().s_feature_incompat.get() & extfs::kIncompatRecover) != 0;
    } else {
      FreeInodeBlocks(static_cast<unsigned int>(m_journalIndex), m_journalTotalBlocks, false);
      m_journalLength = 0;
      m_requiredBlocks -= std::min(m_requiredBlocks, m_journalTotalBlocks);
      freeBlocks += m_journalTotalBlocks;
      m_journalTotalBlocks = 0;
    }
  }
  run.journaled = journaled;
  run.recovery = recovery;
}

// The common axis of the two volumes' blocks: where they overlap on one
// disk, block numbers of both count from the lower start.
void Ext2fsProcessor::ResizeSetCommonAxis(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  dst.m_highestUsedBlock = dst.blockCount;
  const bool overlap = disk == dst.disk && firstSector < dst.firstSector + dst.fsSectors &&
                       dst.firstSector < firstSector + fsSectors;
  m_axisOffset = 0;
  dst.m_axisOffset = 0;
  if (overlap) {
    if (dst.firstSector >= firstSector)
      dst.m_axisOffset = (dst.firstSector - firstSector) / blockSectors;
    else
      m_axisOffset = (firstSector - dst.firstSector) / blockSectors;
  } else {
    dst.m_axisOffset = blockCount;
  }
  run.overlap = overlap;
}

void Ext2fsProcessor::ResizePrepareDestination(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  // The reserve for extent-tree growth becomes allocatable.
  const unsigned long long reserve = std::min(ResizeReserveEstimate(), dst.m_requiredBlocks);
  dst.m_requiredBlocks -= reserve;
  dst.freeBlocks += reserve;

  // The destination's superblock from the source's.
  dst.ResetReservedInodeBlocks();
  dst.m_sbBuffer.Allocate(extfs::kSuperblockSize, 8);
  std::memcpy(dst.m_sbBuffer.Data(), m_sb, extfs::kSuperblockSize);
  dst.m_sb = reinterpret_cast<extfs::ext2_superblock*>(dst.m_sbBuffer.Data());
  dst.InitSuperblock();
  {
    const double f = static_cast<double>(freeBlocks), u = static_cast<double>(m_requiredBlocks);
    const double rs = static_cast<double>(SbGetReservedBlockCount());
    const double ratio = f + u > 0 ? std::min(rs, f + u) / (f + u) : 0;
    dst.SbSetReservedBlockCount(
        static_cast<unsigned long long>((static_cast<double>(dst.freeBlocks) + u) * ratio + 0.5));
  }
}

// The journal's place.
void Ext2fsProcessor::ResizePlaceJournal(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  const bool journaled = run.journaled;
  if (journaled && dst.m_journalTotalBlocks != 0) {
    dst.m_nextJournalSequence = m_nextJournalSequence;
    if (m_journalSuperblockBlock != 0 && m_journalSuperblockBlock != ~0ull)
      dst.m_journalSuperblockBlock = RemapBlock(m_journalSuperblockBlock);
  } else if (!journaled && dst.FSType() != FsType::kExt2 && dst.m_journalTotalBlocks != 0) {
    const unsigned long long j = dst.m_journalTotalBlocks;
    dst.m_requiredBlocks -= std::min(dst.m_requiredBlocks, j);
    dst.freeBlocks += j;
    const unsigned int n = static_cast<unsigned int>(dst.m_journalLength);
    std::vector<unsigned long long> list(n);
    AllocateDestBlocks(list.data(), n);
    // Its map or tree as the destination builds it.
    const unsigned long long t = dst.TotalBlockCount(list.data(), n);
    if (t > j) ThrowInternal(COMMON_LOCATION, "Internal error: journal size was incorrectly calculated");
    dst.m_journalTotalBlocks = t;
    list.resize(t);
    if (t > n) AllocateDestBlocks(list.data() + n, static_cast<unsigned int>(t - n));
    dst.m_journalBlockList = std::move(list);
    dst.m_nextJournalSequence = 0;
    dst.m_journalSuperblockBlock = dst.m_journalBlockList.front();
  }
}

// Trees to rebuild, the blocks that stay but must be rewritten, the
// working buffer and what the destination will count as written.
void Ext2fsProcessor::ResizeCountWork(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  ResizePlan& plan = *run.plan;
  const unsigned long long x = FindFragmentedInodes();
  unsigned long long y = 0;
  for (unsigned long long b = 0; b < blockCount; ++b)
    if (m_rewrite.Get(b) && ViewTest(plan.d, b + m_axisOffset)) ++y;

  // The working buffer.
  const unsigned int bs = m_blockSize;
  const std::size_t bytes = std::max<std::size_t>(fs_ext2_resize_cpp::kWorkingBytes, 8200ull * m_reservedInodeBlocks);
  run.work.Allocate(bytes, std::max({sectorSize, dst.sectorSize, 8u}));
  run.bytes = bytes;
  run.buffer = run.work.Data();
  run.batch = bytes / (bs + 8ull);
  run.numbers = reinterpret_cast<unsigned long long*>(run.buffer + run.batch * bs);
  const unsigned long long r = run.overlap ? m_journalRemap.CommittedCount() : 0;
  run.rewrites = y;
  run.journaledHome = r;

  // What the destination will count as written.
  const unsigned long long blocksPlanned = x + y + dst.MetadataBlocks() + 2 * plan.nDI + plan.nDU + plan.allocated +
                                           (run.recovery ? 1 : 0) - plan.L;
  dst.sectorsToCopy = dst.sectorsWritten + blocksPlanned * dst.blockSectors + r * blockSectors;
  dst.progress.Init(dst.sectorsToCopy, dst.sectorSize);
}

// Journaled blocks home first when the copy overwrites the source.
void Ext2fsProcessor::ResizeMoveJournaledBlocksHome(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  const unsigned long long r = run.journaledHome;
  const unsigned long long batch = run.batch;
  unsigned long long* numbers = run.numbers;
  unsigned char* buffer = run.buffer;
  if (r > 0) {
    for (unsigned long long at = 0; at < r; at += batch) {
      const unsigned long long n = std::min(batch, r - at);
      for (unsigned long long i = 0; i < n; ++i) numbers[i] = m_journalRemap.Get(static_cast<unsigned int>(at + i));
      ReadBlocks(numbers, n, buffer);
      FSProcessor::WriteBlocks(numbers, n, buffer);
      dst.sectorsWritten += n * blockSectors;
      dst.UpdateProgress();
    }
    m_journalRemap.Clear();
  }
}

// Blocks under the new inode tables.
void Ext2fsProcessor::ResizeMoveBlocksUnderInodeTables(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  ResizePlan& plan = *run.plan;
  const unsigned long long batch = run.batch;
  unsigned long long* numbers = run.numbers;
  unsigned char* buffer = run.buffer;
  if (plan.nDI > 0) {
    unsigned long long count = 0;
    bool partners = false;
    auto flush = [&]() {
      if (count == 0) return;
      if (partners) std::sort(numbers, numbers + count);
      ReadAndUpdateBlocks(numbers, count, buffer);
      dst.WriteBlocks(numbers, count, buffer);
      count = 0;
      partners = false;
    };
    for (unsigned long long k = 0; k < plan.nDI; ++k) {
      const unsigned long long p = plan.di.FindNth(k);
      if (p == ~0ull || p < m_axisOffset) ThrowInternal(COMMON_LOCATION, "Internal error: DI.Find() failed #1");
      numbers[count++] = p - m_axisOffset;
      if (k >= plan.L) {
        const unsigned long long q = plan.id.FindNth(k - plan.L);
        if (q == ~0ull || q < m_axisOffset) ThrowInternal(COMMON_LOCATION, "Internal error: DI.Find() failed #2");
        numbers[count++] = q - m_axisOffset;
        partners = true;
      }
      if (count >= batch - 1) flush();
    }
    flush();
  }
}

// The inode records, renumbered.
void Ext2fsProcessor::ResizeCopyInodeRecords(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  ResizePlan& plan = *run.plan;
  const std::size_t bytes = run.bytes;
  unsigned char* buffer = run.buffer;
  const unsigned int bs = m_blockSize;
  const unsigned int ipb = m_inodesPerBlock;
  const unsigned int parts = BlockCopyQueue::Parts(&dst, disk);
  const unsigned long long c = parts * ((bytes - bs) / (parts * (bs + 8ull) + ipb * 8ull));
  unsigned char* readBlock = buffer + c * bs;
  auto* targets = reinterpret_cast<unsigned long long*>(readBlock + bs);
  auto* list = targets + c;
  BlockCopyQueue queue(targets, c, buffer, &dst, disk, 1);
  const unsigned long long threshold = (c / parts - 1) * ipb;
  unsigned int length = 0;
  unsigned long long next = dst.m_inodeCount;
  const unsigned long long end = plan.ri.Size();
  const unsigned long long blocks = std::min<unsigned long long>(dst.m_inodeCount, end) / ipb;
  for (unsigned long long i = 0; i < blocks; ++i) {
    while (length > threshold) CopyInodes(queue, list, length, readBlock);
    const unsigned int s = InodeInt2Src(static_cast<unsigned int>(i * ipb));
    for (unsigned int k = 0; k < ipb; ++k)
      if (m_inodeInUse.Get(s + k)) list[length++] = s + k;
    for (unsigned int k = 0; k < ipb && i * ipb + k < plan.overflowLimit; ++k) {
      if (m_inodeInUse.Get(s + k)) continue;
      next = plan.ri.Find(next, 0, end);
      if (next == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: overflow inode not found");
      list[length++] = InodeInt2Src(static_cast<unsigned int>(next));
      ++next;
    }
  }
  while (length > 0) CopyInodes(queue, list, length, readBlock);
  queue.Finish();
}

// The other displaced blocks.
void Ext2fsProcessor::ResizeMoveDisplacedBlocks(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  ResizePlan& plan = *run.plan;
  const unsigned long long batch = run.batch;
  unsigned long long* numbers = run.numbers;
  unsigned char* buffer = run.buffer;
  if (plan.nDU > 0) {
    BlockCopyQueue queue(numbers, batch, buffer, &dst, disk, 1);
    unsigned long long count = 0;
    for (unsigned long long k = 0; k < plan.nDU; ++k) {
      const unsigned long long p = plan.du.FindNth(k);
      if (p == ~0ull || p < m_axisOffset) ThrowInternal(COMMON_LOCATION, "Internal error: DU.Find() failed");
      queue.List()[count++] = p - m_axisOffset;
      if (count == queue.Capacity()) {
        ReadAndUpdateBlocks(queue.List(), count, queue.Buffer());
        queue.WriteBlocks(count);
        count = 0;
      }
    }
    if (count > 0) {
      ReadAndUpdateBlocks(queue.List(), count, queue.Buffer());
      queue.WriteBlocks(count);
    }
    queue.Finish();
  }
}

// Blocks that stay but name moved blocks or renumbered inodes.
void Ext2fsProcessor::ResizeRewriteStayingBlocks(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  ResizePlan& plan = *run.plan;
  const unsigned long long y = run.rewrites;
  const unsigned long long batch = run.batch;
  unsigned long long* numbers = run.numbers;
  unsigned char* buffer = run.buffer;
  unsigned long long count = 0, found = 0;
  for (unsigned long long b = 0; b < blockCount && found < y; ++b) {
    if (!m_rewrite.Get(b) || !ViewTest(plan.d, b + m_axisOffset)) continue;
    numbers[count++] = b;
    ++found;
    if (count == batch) {
      ReadAndUpdateBlocks(numbers, count, buffer);
      dst.WriteBlocks(numbers, count, buffer);
      count = 0;
    }
  }
  if (found < y) ThrowInternal(COMMON_LOCATION, "Internal error: BlockBitmap2.Find() failed");
  if (count > 0) {
    ReadAndUpdateBlocks(numbers, count, buffer);
    dst.WriteBlocks(numbers, count, buffer);
  }
}

// The reserved inodes.
void Ext2fsProcessor::ResizeWriteReservedInodes(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  unsigned char* buffer = run.buffer;
  const unsigned int bs = m_blockSize;
  const unsigned int reserved = dst.m_reservedInodeBlocks;
  std::vector<unsigned long long> where(reserved);
  for (unsigned int j = 0; j < reserved; ++j)
    where[j] = dst.GroupInodeTableBegin(j / dst.m_inodeTableBlocks) + j % dst.m_inodeTableBlocks;
  std::memcpy(buffer, dst.m_reservedInodeBlocksData.Data(), static_cast<std::size_t>(reserved) * bs);
  dst.WriteBlocks(where.data(), reserved, buffer);
}

// Per group, the bitmaps from the plan's account and the inode-table
// blocks that hold no inode in use. The table of a group the descriptors
// will mark as never initialised is left as the target holds it, as
// mke2fs and resize2fs leave it: e2fsck and the kernel read none of it
// (the kernel zeroes it once mounted), and a grow onto a large sparse
// target wrote gigabytes of zeros there (a 200 GiB ext4 of 4 KiB blocks
// took 9.9 GB).
void Ext2fsProcessor::ResizeWriteGroupMetadata(ResizeRun& resize) {
  Ext2fsProcessor& dst = resize.dst;
  const unsigned long long batch = resize.batch;
  unsigned long long* numbers = resize.numbers;
  unsigned char* buffer = resize.buffer;
  const unsigned int bs = m_blockSize;
  const unsigned int ipb = m_inodesPerBlock;
  MinimalCloneSizeCalculator clone(dst.blockCount - dst.m_firstDataBlock, dst.freeBlocks, dst.m_blocksPerGroup);
  unsigned char* blockBits = buffer;
  unsigned char* inodeBits = buffer + bs;
  unsigned char* zeros = buffer + 2ull * bs;
  const unsigned long long zeroBlocks = std::min<unsigned long long>(batch - 2, dst.m_inodeTableBlocks);
  std::memset(zeros, 0, zeroBlocks * bs);
  unsigned long long freeInodesTotal = 0;
  dst.m_tablesWhole.assign(dst.m_groups, 0);
  for (unsigned int g = 0; g < dst.m_groups; ++g) {
    const unsigned long long start = dst.GroupStart(g);
    const unsigned long long length = std::min<unsigned long long>(dst.m_blocksPerGroup, dst.blockCount - start);
    dst.BuildDefaultBlockBitmap(g, blockBits);
    unsigned int freeHere = 0;
    for (unsigned long long j = 0; j < length; ++j) {
      if (fs_ext2_resize_cpp::TestBit(blockBits, j)) continue;
      if (DestBlockIsUsed(start + j))
        fs_ext2_resize_cpp::SetBit(blockBits, j);
      else
        ++freeHere;
    }
    clone.Update(blockBits);
    std::memset(inodeBits, 0xFF, bs);
    const unsigned long long firstInode = static_cast<unsigned long long>(g) * dst.m_inodesPerGroup;
    unsigned int freeInodes = 0;
    for (unsigned int j = 0; j < dst.m_inodesPerGroup; ++j)
      if (!DestInodeIsUsed(static_cast<unsigned int>(firstInode + j))) {
        fs_ext2_resize_cpp::ClearBit(inodeBits, j);
        ++freeInodes;
      }
    dst.SetGroupFreeBlocksCount(g, freeHere);
    dst.SetGroupFreeInodesCount(g, freeInodes);
    freeInodesTotal += freeInodes;
    const unsigned long long bitmaps[2] = {dst.GroupBlockBitmap(g), dst.GroupInodeBitmap(g)};
    dst.WriteBlocks(bitmaps, 2, buffer);

    const unsigned long long table = dst.GroupInodeTableBegin(g);
    if (freeInodes == dst.m_inodesPerGroup && dst.MarksUnusedInodeTablesUninit()) {
      // Left as it was where it lies over a zeroed table of the source.
      bool zeroed = true;
      for (unsigned int k = 0; k < dst.m_inodeTableBlocks && zeroed; ++k)
        zeroed = HoldsZeroedInodeRecords(table + k + dst.m_axisOffset);
      dst.m_tablesWhole[g] = zeroed ? 1 : 0;
      dst.sectorsWritten += static_cast<unsigned long long>(dst.m_inodeTableBlocks) * dst.blockSectors;
      dst.UpdateProgress();
      continue;
    }
    unsigned long long run = 0, runStart = 0;
    auto flush = [&]() {
      for (unsigned long long at = 0; at < run; at += zeroBlocks) {
        const unsigned long long n = std::min(zeroBlocks, run - at);
        for (unsigned long long i = 0; i < n; ++i) numbers[i] = runStart + at + i;
        dst.WriteBlocks(numbers, n, zeros);
      }
      run = 0;
    };
    for (unsigned int k = 0; k < dst.m_inodeTableBlocks; ++k) {
      const unsigned long long index = static_cast<unsigned long long>(g) * dst.m_inodeTableBlocks + k;
      bool used = index < dst.m_reservedInodeBlocks;
      for (unsigned int j = 0; j < ipb && !used; ++j) used = fs_ext2_resize_cpp::TestBit(inodeBits, 0ull + k * ipb + j);
      if (used) {
        flush();
        continue;
      }
      if (HoldsFreeInodeRecords(table + k + dst.m_axisOffset)) {
        flush();
        dst.sectorsWritten += dst.blockSectors;
        continue;
      }
      if (run == 0) runStart = table + k;
      ++run;
    }
    flush();
    dst.m_tablesWhole[g] = 1;
  }
  dst.m_freeInodes = static_cast<unsigned int>(freeInodesTotal);
  dst.minimalCloneSectors = (clone.Value() + dst.m_firstDataBlock) * dst.blockSectors;
}

// The journal marked empty, the boot area, the superblocks and descriptors.
void Ext2fsProcessor::ResizeFinish(ResizeRun& run) {
  Ext2fsProcessor& dst = run.dst;
  if (run.recovery) dst.FixJournalSuperblock();
  if (m_bootArea.Data() != nullptr) {
    dst.m_bootArea.Allocate(extfs::kBootAreaSize, 8);
    std::memcpy(dst.m_bootArea.Data(), m_bootArea.Data(), extfs::kBootAreaSize);
    m_bootArea.Release();
  }
  dst.WriteControlStructures();
  dst.SealMetadataChecksums();
}

unsigned long long Ext2fsProcessor::SourceInodeTableBlock(unsigned long long position) {
  if (position < m_axisOffset) return ~0ull;
  const unsigned long long block = position - m_axisOffset;
  if (block >= blockCount) return ~0ull;
  const unsigned long long k = DiskBlockToInodeBlock(block);
  return k == ~0ull || k < m_reservedInodeBlocks ? ~0ull : k;
}

bool Ext2fsProcessor::HoldsFreeInodeRecords(unsigned long long position) {
  const unsigned long long k = SourceInodeTableBlock(position);
  if (k == ~0ull) return false;
  const unsigned int g = static_cast<unsigned int>(k / m_inodeTableBlocks);
  if (IsGroupInodeDataUninit(g)) return false;
  const unsigned long long first = k * m_inodesPerBlock;
  if (SimpleCount(m_inodeInUse, first, first + m_inodesPerBlock) != 0) return false;
  // A lazily initialised table holds whatever the disk held past its
  // initialised slots.
  if (IsGroupInodeTableZeroed(g)) return true;
  const unsigned long long slot = (k % m_inodeTableBlocks + 1) * m_inodesPerBlock;
  return slot + GroupItableUnused(g) <= m_inodesPerGroup;
}

bool Ext2fsProcessor::HoldsZeroedInodeRecords(unsigned long long position) {
  const unsigned long long k = SourceInodeTableBlock(position);
  if (k == ~0ull) return false;
  const unsigned int g = static_cast<unsigned int>(k / m_inodeTableBlocks);
  if (!IsGroupInodeTableZeroed(g)) return false;
  const unsigned long long first = k * m_inodesPerBlock;
  return SimpleCount(m_inodeInUse, first, first + m_inodesPerBlock) == 0;
}

}  // namespace resizer
