// The placement plan of an ext resize and the block allocators: where every
// owned block and every used inode block of the source goes, which inode
// numbers they get, and which destination blocks a resize or a fresh layout
// may still hand out.

#include <algorithm>
#include <cstring>

#include "resizer/errors.h"
#include "resizer/ext2fs/ext_resize_plan.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

// --- Inode-table block index ---

unsigned long long Ext2fsProcessor::DiskBlockToInodeBlock(unsigned long long block) {
  if (block < m_firstDataBlock || block >= blockCount) return ~0ull;
  const unsigned int g = static_cast<unsigned int>((block - m_firstDataBlock) / m_blocksPerGroup);
  const unsigned long long table = GroupInodeTableBegin(g);
  if (block < table || block - table >= m_inodeTableBlocks) return ~0ull;
  return block - table + static_cast<unsigned long long>(g) * m_inodeTableBlocks;
}

unsigned long long Ext4fsProcessor::DiskBlockToInodeBlock(unsigned long long block) {
  const unsigned int flex = FlexBGgroupSize();
  if (flex == 1) return Ext2fsProcessor::DiskBlockToInodeBlock(block);
  if (block < m_firstDataBlock || block >= blockCount) return ~0ull;
  const unsigned int g = static_cast<unsigned int>((block - m_firstDataBlock) / m_blocksPerGroup);
  if (block < GroupStart(g) + ReservedBlocksInGroup(g)) return ~0ull;
  const unsigned int f = g / flex;
  const unsigned int first = f * flex;
  const unsigned long long n = std::min(m_groups - first, flex);
  for (const ExtExtent& run : GetFlexMetadata(f).Items()) {
    if (block < run.physical || block - run.physical >= run.length) continue;
    const unsigned long long offset = run.logical + (block - run.physical);
    if (offset < 2 * n) return ~0ull;
    return offset - 2 * n + static_cast<unsigned long long>(first) * m_inodeTableBlocks;
  }
  return ~0ull;
}

// --- The plan's bitmaps ---

Ext2fsProcessor::UsedInodeBlocksBitmap::UsedInodeBlocksBitmap(Ext2fsProcessor& source) : m_fs(&source) {
  const unsigned int ipb = source.m_inodesPerBlock;
  const unsigned long long blocks = source.m_inodeCount / ipb;
  m_bits.Init(blocks, 0);
  for (unsigned long long k = source.m_reservedInodeBlocks; k < blocks; ++k)
    if (SimpleCount(source.m_inodeInUse, k * ipb, (k + 1) * ipb) != 0) m_bits.Set(k, true);
}

bool Ext2fsProcessor::RenumberedInodeBitmap::Test(unsigned long long m) const {
  if (m >= m_size) return false;
  return m_fs->m_inodeInUse.Get(m_fs->InodeInt2Src(static_cast<unsigned int>(m)));
}

unsigned long long Ext2fsProcessor::RenumberedInodeBitmap::RawCount(unsigned long long from,
                                                                     unsigned long long to) const {
  to = std::min(to, m_size);
  const unsigned long long ipb = m_fs->m_inodesPerBlock;
  unsigned long long total = 0;
  while (from < to) {
    const unsigned long long block = from / ipb;
    const unsigned long long end = std::min(to, (block + 1) * ipb);
    // One mapping per inode block: its slots stay contiguous in the source.
    const unsigned long long s = m_fs->InodeInt2Src(static_cast<unsigned int>(block * ipb));
    total += CountSetBits(m_fs->m_inodeInUse.Bits(), s + (from - block * ipb), s + (end - block * ipb));
    from = end;
  }
  return total;
}

void Ext2fsProcessor::RenumberedInodeBitmap::Build() {
  m_prefix.assign(1, 0);
  unsigned long long total = 0;
  for (unsigned long long p = 0; p < m_size; p += kStep) {
    total += RawCount(p, std::min(m_size, p + kStep));
    m_prefix.push_back(total);
  }
}

unsigned long long Ext2fsProcessor::RenumberedInodeBitmap::CountBefore(unsigned long long p) const {
  p = std::min(p, m_size);
  const unsigned long long slot = p / kStep;
  return m_prefix[slot] + RawCount(slot * kStep, p);
}

unsigned long long Ext2fsProcessor::RenumberedInodeBitmap::Count(unsigned long long from, unsigned long long to) const {
  return from >= to ? 0 : CountBefore(to) - CountBefore(from);
}

unsigned long long Ext2fsProcessor::RenumberedInodeBitmap::Find(unsigned long long from, unsigned long long n,
                                                                 unsigned long long to) const {
  to = std::min(to, m_size);
  if (from >= to) return ~0ull;
  const unsigned long long target = CountBefore(from) + n;
  if (target >= CountBefore(to)) return ~0ull;
  const auto it = std::upper_bound(m_prefix.begin(), m_prefix.end(), target);
  unsigned long long p = std::max(from, static_cast<unsigned long long>(it - m_prefix.begin() - 1) * kStep);
  unsigned long long seen = CountBefore(p);
  for (; p < to; ++p)
    if (Test(p) && seen++ == target) return p;
  return ~0ull;
}

unsigned long long Ext2fsProcessor::RenumberedInodeBitmap::FindZero(unsigned long long from,
                                                                     unsigned long long n) const {
  if (from >= m_size) return from + n;
  const unsigned long long target = (from - CountBefore(from)) + n;  // zeros below the answer
  const unsigned long long zerosInRange = m_size - CountBefore(m_size);
  if (target >= zerosInRange) return m_size + (target - zerosInRange);
  // The last chunk start with fewer zeros before it than the target.
  unsigned long long lo = from / kStep, hi = (m_size - 1) / kStep;
  while (lo < hi) {
    const unsigned long long mid = (lo + hi + 1) / 2;
    if (mid * kStep - m_prefix[mid] <= target)
      lo = mid;
    else
      hi = mid - 1;
  }
  unsigned long long p = std::max(from, lo * kStep);
  unsigned long long zeros = p - CountBefore(p);
  for (; p < m_size; ++p)
    if (!Test(p) && zeros++ == target) return p;
  return m_size + (target - zeros);
}

// --- Building the plan ---

Ext2fsProcessor::ResizePlan::ResizePlan(Ext2fsProcessor& source, Ext2fsProcessor& destination)
    : src(source),
      dst(destination),
      usedInodeBlocks(source),
      inodeBlocks(destination),
      dataBlocks(destination),
      o(source.m_owned, source.m_axisOffset),
      u(usedInodeBlocks, source.m_axisOffset),
      n(inodeBlocks, destination.m_axisOffset),
      d(dataBlocks, destination.m_axisOffset),
      diView(o, n),
      iiView(u, n),
      idView(u, d),
      duView(o, d, n),
      iuView(u, d, n),
      fdView(d, o, u),
      fiView(n, o, u),
      di(diView),
      ii(iiView),
      id(idView),
      du(duView),
      iu(iuView),
      fd(fdView),
      fi(fiView),
      nDI(di.Total()),
      nII(ii.Total()),
      nID(id.Total()),
      nDU(du.Total()),
      nIU(iu.Total()),
      nFD(fd.Total()),
      L(std::min(nDI, nFD)),
      ri(source, (source.m_reservedInodeBlocks + nII + nID + nIU) * source.m_inodesPerBlock) {}

void Ext2fsProcessor::RemoveMetadataFromOwned() {
  m_ownedData.SetRange(0, m_firstDataBlock, false);
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long s = GroupStart(g);
    m_ownedData.SetRange(s, s + ReservedBlocksInGroup(g), false);
    m_ownedData.Set(GroupBlockBitmap(g), false);
    m_ownedData.Set(GroupInodeBitmap(g), false);
    const unsigned long long t = GroupInodeTableBegin(g);
    m_ownedData.SetRange(t, t + m_inodeTableBlocks, false);
  }
}

void Ext2fsProcessor::BuildResizePlan(Ext2fsProcessor& destination) {
  if (m_inodeInUse.Count() != m_inodeCount || m_ownedData.Count() != blockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: control structures not read");
  if (destination.m_blockSize != m_blockSize || destination.m_inodeSize != m_inodeSize ||
      destination.m_reservedInodeBlocks != m_reservedInodeBlocks)
    ThrowInternal(COMMON_LOCATION, "Internal error: destination layout does not match the source");
  m_plan.reset();
  m_plan = std::make_unique<ResizePlan>(*this, destination);
  ResizePlan& plan = *m_plan;
  plan.ri.Build();
  const unsigned long long end = plan.ri.Size();
  const unsigned long long c = plan.ri.Count(destination.m_inodeCount, end);
  plan.overflowLimit = static_cast<unsigned int>(std::min<unsigned long long>(plan.ri.FindZero(0, c), 0xFFFFFFFFull));
}

void Ext2fsProcessor::ReleaseResizePlan() { m_plan.reset(); }

Ext2fsProcessor& Ext2fsProcessor::ResizeDestination() const {
  if (m_plan == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no resize plan");
  return m_plan->dst;
}


unsigned long long Ext2fsProcessor::PlanCount(PlanSet set) const {
  const ResizePlan& p = CheckedPlan(m_plan);
  switch (set) {
    case PlanSet::DI: return p.nDI;
    case PlanSet::II: return p.nII;
    case PlanSet::ID: return p.nID;
    case PlanSet::DU: return p.nDU;
    case PlanSet::IU: return p.nIU;
    case PlanSet::FD: return p.nFD;
    case PlanSet::FI: return p.fi.Total();
  }
  return 0;
}

unsigned long long Ext2fsProcessor::PlanFind(PlanSet set, unsigned long long n) const {
  const ResizePlan& p = CheckedPlan(m_plan);
  switch (set) {
    case PlanSet::DI: return p.di.FindNth(n);
    case PlanSet::II: return p.ii.FindNth(n);
    case PlanSet::ID: return p.id.FindNth(n);
    case PlanSet::DU: return p.du.FindNth(n);
    case PlanSet::IU: return p.iu.FindNth(n);
    case PlanSet::FD: return p.fd.FindNth(n);
    case PlanSet::FI: return p.fi.FindNth(n);
  }
  return ~0ull;
}

unsigned long long Ext2fsProcessor::PlanExchangeLimit() const { return CheckedPlan(m_plan).L; }
unsigned int Ext2fsProcessor::PlanOverflowLimit() const { return CheckedPlan(m_plan).overflowLimit; }
unsigned long long Ext2fsProcessor::AllocatedDestBlocks() const { return CheckedPlan(m_plan).allocated; }

// --- Remapping ---

unsigned long long Ext2fsProcessor::RemapBlock(unsigned long long b) const {
  const ResizePlan& plan = CheckedPlan(m_plan);
  if (b == 0 || b >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in Ext2fsProcessor::RemapBlock");
  const unsigned long long p = b + m_axisOffset;
  const unsigned long long dstOffset = plan.dst.m_axisOffset;
  if (ViewTest(plan.o, p)) {
    if (ViewTest(plan.d, p)) return p - dstOffset;
    const unsigned long long r = ViewTest(plan.n, p) ? plan.di.CountBefore(p) : plan.nDI + plan.du.CountBefore(p);
    const unsigned long long to = r < plan.nFD ? plan.fd.FindNth(r) : plan.id.FindNth(r - plan.nFD);
    if (to == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap");
    return to - dstOffset;
  }
  // Only an inode block that trades places with a displaced DI block moves
  // as a whole block.
  if (plan.L >= plan.nDI || !ViewTest(plan.u, p) || !ViewTest(plan.d, p))
    ThrowInternal(COMMON_LOCATION, "Internal error: free block in Ext2fsProcessor::RemapBlock");
  const unsigned long long to = plan.di.FindNth(plan.L + plan.id.CountBefore(p));
  if (to == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap");
  return to - dstOffset;
}

unsigned int Ext2fsProcessor::InodeSrc2Int(unsigned int i) const {
  const ResizePlan& plan = CheckedPlan(m_plan);
  if (i >= m_inodeCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in InodeSrc2Int");
  if (!m_inodeInUse.Get(i)) ThrowInternal(COMMON_LOCATION, "Internal error: free inode in InodeSrc2Int");
  const unsigned int c = i / m_inodesPerBlock;
  if (c < m_reservedInodeBlocks) return i;
  const unsigned long long p =
      GroupInodeTableBegin(c / m_inodeTableBlocks) + c % m_inodeTableBlocks + m_axisOffset;
  unsigned long long j;
  if (ViewTest(plan.n, p))
    j = plan.ii.CountBefore(p);
  else if (ViewTest(plan.d, p))
    j = plan.nII + plan.id.CountBefore(p);
  else
    j = plan.nII + plan.nID + plan.iu.CountBefore(p);
  return static_cast<unsigned int>(i % m_inodesPerBlock + (j + m_reservedInodeBlocks) * m_inodesPerBlock);
}

unsigned int Ext2fsProcessor::InodeInt2Src(unsigned int m) const {
  const ResizePlan& plan = CheckedPlan(m_plan);
  const unsigned long long j = m / m_inodesPerBlock;
  if (j < m_reservedInodeBlocks) return m;
  const unsigned long long k1 = j - m_reservedInodeBlocks;
  unsigned long long p = ~0ull;
  if (k1 < plan.nII)
    p = plan.ii.FindNth(k1);
  else if (k1 - plan.nII < plan.nID)
    p = plan.id.FindNth(k1 - plan.nII);
  else
    p = plan.iu.FindNth(k1 - plan.nII - plan.nID);
  if (p == ~0ull || p < m_axisOffset) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in InodeInt2Src #1");
  const unsigned long long k = plan.src.DiskBlockToInodeBlock(p - m_axisOffset);
  if (k == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in InodeInt2Src #2");
  return static_cast<unsigned int>(k * m_inodesPerBlock + m % m_inodesPerBlock);
}

unsigned int Ext2fsProcessor::RemapInode(unsigned int i) const {
  const ResizePlan& plan = CheckedPlan(m_plan);
  Ext2fsProcessor& dst = plan.dst;
  unsigned long long m = InodeSrc2Int(i);
  if (m >= dst.m_inodeCount) {
    // Overflow inodes take the free intermediate numbers from the lowest up,
    // in their own order.
    const unsigned long long w = plan.ri.Count(dst.m_inodeCount, m);
    m = plan.ri.FindZero(0, w);
  }
  const unsigned long long j = m / m_inodesPerBlock;
  if (j < m_reservedInodeBlocks) return static_cast<unsigned int>(m);
  const unsigned long long k1 = j - m_reservedInodeBlocks;
  unsigned long long p = ~0ull;
  if (k1 < plan.nII) {
    p = plan.ii.FindNth(k1);
  } else {
    const unsigned long long k2 = k1 - plan.nII;
    if (k2 < plan.nDI)
      p = plan.di.FindNth(k2 < plan.nDI - plan.L ? k2 + plan.L : k2 - (plan.nDI - plan.L));
    else
      p = plan.fi.FindNth(k2 - plan.nDI);
  }
  if (p == ~0ull || p < dst.m_axisOffset)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated inode in RemapInode #1");
  const unsigned long long k = dst.DiskBlockToInodeBlock(p - dst.m_axisOffset);
  if (k == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated inode in RemapInode #2");
  return static_cast<unsigned int>(k * m_inodesPerBlock + m % m_inodesPerBlock);
}

bool Ext2fsProcessor::DestBlockIsUsed(unsigned long long block) const {
  ResizePlan& plan = CheckedPlan(m_plan);
  const unsigned long long p = block + plan.dst.m_axisOffset;
  if (!ViewTest(plan.d, p)) ThrowInternal(COMMON_LOCATION, "Internal error: specified block is not dest data block");
  if (std::binary_search(plan.released.begin(), plan.released.end(), block)) return false;
  // Ranks below `taken` are handed out, those of FD first, then those of
  // ID: a block of FD is used when its rank there is below `taken`, one of
  // ID when its rank there is below what FD left.
  const unsigned long long taken = plan.nDI + plan.nDU + plan.allocated;
  if (plan.bounds.taken != taken) {
    // The end just past the position of a rank, or every position where
    // the set holds fewer.
    auto endAfter = [](unsigned long long found) { return found == ~0ull ? ~0ull : found + 1; };
    plan.bounds.taken = taken;
    plan.bounds.fdEnd = taken == 0 ? 0 : endAfter(plan.fd.FindNth(taken - 1));
    plan.bounds.idEnd = taken <= plan.nFD ? 0 : endAfter(plan.id.FindNth(taken - plan.nFD - 1));
  }
  if (ViewTest(plan.fdView, p)) return p < plan.bounds.fdEnd;
  if (!ViewTest(plan.u, p)) return true;
  return p < plan.bounds.idEnd;
}

bool Ext2fsProcessor::DestInodeIsUsed(unsigned int d) const {
  ResizePlan& plan = CheckedPlan(m_plan);
  const Ext2fsProcessor& dst = plan.dst;
  if (d >= dst.m_inodeCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode in DestInodeIsUsed");
  if (d < dst.m_lastReservedInode) return true;
  const unsigned int ipb = m_inodesPerBlock;
  const unsigned long long c = d / ipb;
  unsigned long long m = d;
  if (c >= dst.m_reservedInodeBlocks) {
    if (plan.inodeBlockAsked != c) {
      const unsigned long long p =
          dst.GroupInodeTableBegin(static_cast<unsigned int>(c / dst.m_inodeTableBlocks)) + c % dst.m_inodeTableBlocks +
          dst.m_axisOffset;
      // A set's rank at p is its rank at p - 1 and that position's bit.
      auto rankOf = [&](int set, const auto& bits, const auto& view) {
        if (plan.rankSet == set && plan.rankAt + 1 == p)
          plan.rank += ViewTest(view, plan.rankAt) ? 1 : 0;
        else
          plan.rank = bits.CountBefore(p);
        plan.rankSet = set;
        plan.rankAt = p;
        return plan.rank;
      };
      unsigned long long block;
      if (ViewTest(plan.u, p)) {
        block = m_reservedInodeBlocks + rankOf(0, plan.ii, plan.iiView);
      } else if (ViewTest(plan.o, p)) {
        const unsigned long long v = rankOf(1, plan.di, plan.diView);
        block = m_reservedInodeBlocks + plan.nII + (v < plan.L ? v + plan.nDI - plan.L : v - plan.L);
      } else {
        block = m_reservedInodeBlocks + plan.nII + plan.nDI + rankOf(2, plan.fi, plan.fiView);
      }
      plan.inodeBlockAsked = c;
      plan.inodeBlockFound = block;
    }
    m = plan.inodeBlockFound * ipb + d % ipb;
  }
  if (m < plan.overflowLimit) return true;
  if (m >= plan.ri.Size()) return false;
  return m_inodeInUse.Get(InodeInt2Src(static_cast<unsigned int>(m)));
}

// --- Allocation during a resize ---

void Ext2fsProcessor::AllocateDestBlocks(unsigned long long* out, unsigned int n) {
  if (n == 0) return;
  if (m_plan == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no resize plan");
  ResizePlan& plan = *m_plan;
  Ext2fsProcessor& dst = plan.dst;
  if (plan.cursor == ~0ull) plan.cursor = plan.nDI + plan.nDU;
  for (unsigned int i = 0; i < n; ++i) {
    if (!plan.pool && plan.cursor >= plan.nFD) {
      plan.pool = true;
      plan.cursor -= plan.nFD;
    }
    const unsigned long long p = plan.pool ? plan.id.FindNth(plan.cursor) : plan.fd.FindNth(plan.cursor);
    ++plan.cursor;
    out[i] = p == ~0ull || p < dst.m_axisOffset ? ~0ull : p - dst.m_axisOffset;
  }
  std::sort(out, out + n);
  if (out[n - 1] >= dst.blockCount || dst.freeBlocks < n)
    ThrowInternal(COMMON_LOCATION, "Internal error: allocation failed");
  plan.allocated += n;
  dst.m_requiredBlocks += n;
  dst.freeBlocks -= n;
}

void Ext2fsProcessor::ReleaseDestBlocks(const unsigned long long* blocks, unsigned int n) {
  if (m_plan == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no resize plan");
  ResizePlan& plan = *m_plan;
  Ext2fsProcessor& dst = plan.dst;
  for (unsigned int i = 0; i < n; ++i) {
    if (!DestBlockIsUsed(blocks[i]) || dst.m_requiredBlocks == 0)
      ThrowInternal(COMMON_LOCATION, "Internal error: released block is not in use");
    plan.released.insert(std::upper_bound(plan.released.begin(), plan.released.end(), blocks[i]), blocks[i]);
    --dst.m_requiredBlocks;
    ++dst.freeBlocks;
  }
}

// --- Allocation on a fresh layout ---

void Ext2fsProcessor::AllocateGroupBlocks(unsigned int group, unsigned int n) {
  const unsigned int free = GroupFreeBlocksCount(group);
  if (free < n) ThrowInternal(COMMON_LOCATION, "Internal error: not enough free blocks in group");
  SetGroupFreeBlocksCount(group, free - n);
}

void Ext2fsProcessor::AllocateGroupInodes(unsigned int group, unsigned int n) {
  const unsigned int free = GroupFreeInodesCount(group);
  if (free < n) ThrowInternal(COMMON_LOCATION, "Internal error: not enough free inodes in group");
  SetGroupFreeInodesCount(group, free - n);
}

void Ext2fsProcessor::AllocateBlocks(unsigned long long& cursor, unsigned long long* out, unsigned int n) {
  if (cursor >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid start position");
  if (n == 0) return;
  if (cursor < m_firstDataBlock) cursor = m_firstDataBlock;
  AlignedBuffer bitmap;
  bitmap.Allocate(m_blockSize, 8);
  unsigned int g = static_cast<unsigned int>((cursor - m_firstDataBlock) / m_blocksPerGroup);
  unsigned long long offset = (cursor - m_firstDataBlock) % m_blocksPerGroup;
  unsigned int taken = 0;
  for (; g < m_groups; ++g, offset = 0) {
    BuildDefaultBlockBitmap(g, bitmap.Data());
    const unsigned char* bits = bitmap.Data();
    for (unsigned long long i = offset; i < m_blocksPerGroup; ++i) {
      if (((bits[i >> 3] >> (i & 7)) & 1) != 0) continue;
      const unsigned long long block = GroupStart(g) + i;
      AllocateGroupBlocks(g, 1);
      out[taken++] = block;
      if (taken == n) {
        cursor = block + 1;
        return;
      }
    }
  }
  ThrowInternal(COMMON_LOCATION, "Internal error: unable to allocate blocks");
}

unsigned long long Ext2fsProcessor::AllocateContigousBlocks(unsigned long long& cursor, unsigned int n,
                                                            unsigned int groupLimit) {
  if (cursor >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: out of range");
  if (n == 0) return cursor;
  if (groupLimit == 0) groupLimit = m_groups;
  cursor = std::max<unsigned long long>(cursor, m_firstDataBlock);
  unsigned int g = static_cast<unsigned int>((cursor - m_firstDataBlock) / m_blocksPerGroup);
  cursor = std::max<unsigned long long>(cursor, GroupStart(g) + ReservedBlocksInGroup(g));
  while (true) {
    const unsigned long long end = cursor + n;
    if (end < cursor || end > blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: allocation failed");
    const unsigned int e = static_cast<unsigned int>((end - m_firstDataBlock - 1) / m_blocksPerGroup);
    if (e >= groupLimit) ThrowInternal(COMMON_LOCATION, "Internal error: allocation failed due to group limitation");
    unsigned int busy = e + 1;
    for (unsigned int j = g + 1; j <= e; ++j)
      if (GroupFreeBlocksCount(j) != m_blocksPerGroup) {
        busy = j;
        break;
      }
    if (busy > e) {
      unsigned long long taken = 0;
      for (unsigned int j = g; j < e; ++j) {
        taken += GroupFreeBlocksCount(j);
        SetGroupFreeBlocksCount(j, 0);
      }
      if (taken > n) ThrowInternal(COMMON_LOCATION, "Internal error: allocation failed");
      AllocateGroupBlocks(e, static_cast<unsigned int>(n - taken));
      const unsigned long long first = cursor;
      cursor = end;
      return first;
    }
    // The run cannot cross a group in use: it starts again where the free
    // tail of that group begins.
    cursor = GroupStart(busy) + ReservedBlocksInGroup(busy);
    const unsigned long long groupEnd = busy + 1 < m_groups ? GroupStart(busy + 1) : blockCount;
    if (cursor + GroupFreeBlocksCount(busy) != groupEnd)
      ThrowInternal(COMMON_LOCATION, "Internal error: allcation attempt on non-empty group");
    g = busy;
  }
}

}  // namespace resizer
