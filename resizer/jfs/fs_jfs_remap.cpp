// Where every surviving block, inode and tree page of a resize source goes
// in its destination: the common block axis, the views of both volumes'
// data areas, the rank-to-rank packing of moving blocks into free slots,
// the dense renumbering of inodes, the searches for free destination
// extents, and the destination's new fileset metadata: its inode extents
// and inode-map pages, its inode map and its dmaps.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/jfs/jfs_format.h"
#include "resizer/jfs/jfs_resize_plan.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_remap_cpp { namespace {

constexpr unsigned long long kNone = ~0ull;
constexpr unsigned long long kMaxIags = 1032256;

void SetMapBit(unsigned char* words, unsigned int j) {
  unsigned char* w = words + 4 * (j / 32);
  Common::StoreLE32(w, Common::LoadLE32(w) | (1u << (31 - j % 32)));
}
void ClearMapBit(unsigned char* words, unsigned int j) {
  unsigned char* w = words + 4 * (j / 32);
  Common::StoreLE32(w, Common::LoadLE32(w) & ~(1u << (31 - j % 32)));
}

} }  // namespace fs_jfs_remap_cpp

// --- Membership tests of the views ---

void JFSProcessor::AddMapPage(unsigned long long block) {
  m_mapPages.push_back(block);
  m_pageSet.insert(block);
}

bool JFSProcessor::InMapPage(unsigned long long x) const {
  auto it = m_pageSet.upper_bound(x);
  if (it == m_pageSet.begin()) return false;
  --it;
  return x < *it + BlocksPerPage();
}

bool JFSProcessor::InInodeExtent(unsigned long long x) const {
  const unsigned long long ext = kInodeExtentBytes / m_blockSize;
  const auto it = m_extentByBlock.upper_bound(x >= ext ? x - ext : 0);
  if (it == m_extentByBlock.end()) return false;
  // upper_bound(0) skips an extent at block 0, which no volume has.
  return it->first <= x && x < it->first + ext;
}

void JFSProcessor::SetDestUsed(unsigned long long first, unsigned long long count) {
  if (first > m_used.Count() || count > m_used.Count() - first)
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", first, first * m_blockSize,
                                    "%llu blocks beyond the new map of %llu", count, m_used.Count());
  m_used.SetRange(first, first + count, true);
}

bool JFSProcessor::DestUsedAny(unsigned long long first, unsigned long long count) const {
  const unsigned long long end = std::min(first + count, m_used.Count());
  return first < end && SimpleCount(m_used, first, end) != 0;
}

// --- The plan ---

void JFSProcessor::ReleaseResize() {
  m_views.reset();
  m_inUseRank.reset();
  m_treeStack.clear();
  m_freePool.clear();
  m_savedBlock.clear();
  m_poolOwner.clear();
  m_savedPages.clear();
  m_copiedEarly.Init(0, 0);
  m_dest = nullptr;
}

void JFSProcessor::PrepareResize(JFSProcessor& dst) {
  if (!m_read || m_used.Count() == 0 || m_mapPages.size() < 2)
    ThrowInternal(COMMON_LOCATION, "Internal error: control structures not read");
  if (dst.m_blockSize != m_blockSize || dst.m_dataStart == 0 || dst.m_dataStart >= dst.blockCount || &dst == this)
    ThrowInternal(COMMON_LOCATION, "Internal error: destination parameters not calculated");
  ReleaseResize();
  m_dest = &dst;
  const unsigned long long bpp = BlocksPerPage();

  // 1. The common axis.
  const bool overlap = disk != nullptr && disk == dst.disk && dst.firstSector < firstSector + fsSectors &&
                       firstSector < dst.firstSector + dst.fsSectors;
  m_axisOffset = dst.m_axisOffset = 0;
  if (overlap) {
    if (dst.firstSector > firstSector)
      dst.m_axisOffset = (dst.firstSector - firstSector) / blockSectors;
    else
      m_axisOffset = (firstSector - dst.firstSector) / blockSectors;
  } else {
    dst.m_axisOffset = blockCount + m_fsckLength + m_logLength;
  }

  // 2. What stays in the used-block bitmap is carried as content: file
  // data, extended attributes and directory pages.
  m_used.SetRange(0, std::min(m_dataStart, m_used.Count()), false);
  m_used.SetRange(m_logAddress, std::min(m_logAddress + m_logLength, m_used.Count()), false);
  for (std::size_t i = 2; i < m_mapPages.size(); ++i)
    m_used.SetRange(m_mapPages[i], std::min(m_mapPages[i] + bpp, m_used.Count()), false);
  const unsigned long long ext = kInodeExtentBytes / m_blockSize;
  for (const auto& [block, inode] : m_extentByBlock) {
    (void)inode;
    m_used.SetRange(block, std::min(block + ext, m_used.Count()), false);
  }
  m_pageSet.clear();
  m_pageSet.insert(m_mapPages.begin(), m_mapPages.end());

  // 3. The destination's start state.
  dst.m_mapPages.clear();
  dst.m_pageSet.clear();
  dst.AddMapPage(dst.m_dataStart - 2 * bpp);
  dst.AddMapPage(dst.m_dataStart - bpp);
  dst.m_extentByBlock.clear();
  dst.m_extentByInode.clear();
  dst.m_extentByBlock.emplace(dst.m_firstAfterMetadata, 0);
  dst.m_used.Init(dst.blockCount, 0);
  dst.m_used.SetRange(0, dst.m_firstAfterMetadata, true);
  dst.m_used.SetRange(dst.m_dataStart - 2 * bpp, dst.m_dataStart, true);

  // The views see both volumes' maps as they change.
  m_views = std::make_unique<ResizeViews>(*this, dst);

  // 4. The destination's inode extents and inode-map pages.
  AllocateFilesetMetadata();

  // 5. The composite views with their counts.
  BuildViews();

  // 6. The first free slot that no moving block takes.
  const unsigned long long q = m_views->freeSlots->FindNth(m_movedCount);
  m_firstPageSlot = q == fs_jfs_remap_cpp::kNone || q < dst.m_axisOffset ? fs_jfs_remap_cpp::kNone : q - dst.m_axisOffset;
  m_newPages = 0;
  m_pagesToAllocate = 0;
  m_pagePoolStart = fs_jfs_remap_cpp::kNone;
  m_treeStack.clear();

  m_inUseRank = std::make_unique<FastBitmap<Bitmap>>(m_inUse);
  m_destExtentInodes.clear();
  for (const auto& [first, block] : dst.m_extentByInode) {
    (void)block;
    m_destExtentInodes.push_back(first);
  }
}

void JFSProcessor::BuildViews() {
  ResizeViews& v = *m_views;
  v.freeSlots = std::make_unique<FastBitmap<ResizeViews::FreeSlots>>(v.freeSlotView);
  v.moves = std::make_unique<FastBitmap<ResizeViews::Moves>>(v.moveView);
  v.contentMoves = std::make_unique<FastBitmap<ResizeViews::ContentMoves>>(v.contentMoveView);
  m_freeSlotCount = v.freeSlots->Total();
  m_movedCount = v.moves->Total();
  m_contentMoveCount = v.contentMoves->Total();
}

// --- Mapping ---

unsigned long long JFSProcessor::RemapBlock(unsigned long long b) const {
  if (b == 0 || b >= blockCount || m_views == nullptr || m_views->moves == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in RemapBlock");
  if (!m_used.Get(b) && !m_treePages.Get(b)) ThrowInternal(COMMON_LOCATION, "Internal error: free block in RemapBlock");
  const unsigned long long p = b + m_axisOffset;
  const unsigned long long d = m_dest->m_axisOffset;
  if (ViewTest(m_views->destDataView, p)) return p - d;
  const unsigned long long g = m_views->moves->CountBefore(p);
  if (g >= m_freeSlotCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in RemapBlock");
  const unsigned long long q = m_views->freeSlots->FindNth(g);
  if (q == fs_jfs_remap_cpp::kNone || q < d) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block after remap");
  return q - d;
}

unsigned long long JFSProcessor::RemapInode(unsigned long long i) const {
  const long long k = InoSrc2Used(i);
  if (k < 0 || m_inUseRank == nullptr)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid source inode in RemapInode");
  const unsigned long long r = m_inUseRank->CountBefore(static_cast<unsigned long long>(k));
  const unsigned long long e = r / kInodesPerExtent;
  if (e >= m_destExtentInodes.size())
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated inode in RemapInode");
  return m_destExtentInodes[e] + r % kInodesPerExtent;
}

bool JFSProcessor::IsRemappedExtent(unsigned long long b, unsigned int n) const {
  if (n == 0 || b < m_dataStart || b > blockCount)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid etxent in IsRemappedExtent");
  if (m_windowStart <= b && b + n <= m_windowEnd) return true;
  const unsigned long long first = RemapBlock(b);
  for (unsigned int i = 1; i < n; ++i)
    if (RemapBlock(b + i) != first + i) return false;
  return true;
}

unsigned long long JFSProcessor::CountUnmappedPages(unsigned long long limit) const {
  const unsigned long long bpp = BlocksPerPage();
  const unsigned long long end = std::min(limit, m_treePages.Count());
  unsigned long long count = 0;
  for (unsigned long long b = SimpleFind(m_treePages, 0, 0, end); b != fs_jfs_remap_cpp::kNone; b = SimpleFind(m_treePages, b, 0, end)) {
    if (!(m_windowStart <= b && b + bpp <= m_windowEnd) && !IsRemappedExtent(b, static_cast<unsigned int>(bpp)))
      ++count;
    b += bpp;
  }
  return count;
}

unsigned long long JFSProcessor::RemapPageBegin(unsigned long long b) const {
  const unsigned int bpp = BlocksPerPage();
  if (IsRemappedExtent(b, bpp)) return RemapBlock(b);
  const unsigned long long f = FindFreeDestExtent(m_firstPageSlot, bpp, CountUnmappedPages(b));
  if (f == fs_jfs_remap_cpp::kNone) ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated reference page count");
  return f;
}

bool JFSProcessor::IsTreePage(unsigned long long b, bool used) const {
  const unsigned long long bpp = BlocksPerPage();
  return b >= m_dataStart && b < blockCount && bpp <= blockCount - b && b + bpp <= m_treePages.Count() &&
         b + bpp <= m_used.Count() && SimpleCount(m_treePages, b, b + bpp) == bpp &&
         SimpleCount(m_used, b, b + bpp) == (used ? bpp : 0);
}

unsigned long long JFSProcessor::RemapLink(unsigned long long b, bool used) const {
  if (!IsTreePage(b, used))
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", b, b * m_blockSize,
                                  "a directory link to a block that is not a directory page");
  return RemapPageBegin(b);
}

unsigned long long JFSProcessor::FindFreeDestExtent(unsigned long long start, unsigned long long n,
                                                    unsigned long long skip) const {
  if (m_views == nullptr || m_views->freeSlots == nullptr || m_firstPageSlot == fs_jfs_remap_cpp::kNone || n == 0) return fs_jfs_remap_cpp::kNone;
  const auto& slots = *m_views->freeSlots;
  const unsigned long long d = m_dest->m_axisOffset;
  unsigned long long p = std::max(start, m_firstPageSlot) + d;
  for (;;) {
    const unsigned long long f = slots.Find(p, 0, fs_jfs_remap_cpp::kNone);
    if (f == fs_jfs_remap_cpp::kNone) return fs_jfs_remap_cpp::kNone;
    const unsigned long long e = slots.FindZero(f, 0);
    if (e - f < n) {
      p = e + 1;
      continue;
    }
    if (skip == 0) return f - d;
    --skip;
    p = f + n;
  }
}

unsigned long long JFSProcessor::SimpleFindFreeDestExtent(unsigned long long start, unsigned long long n,
                                                          unsigned long long skip) const {
  const ResizeViews& v = *m_views;
  const JFSProcessor& dst = *m_dest;
  const unsigned long long d = dst.m_axisOffset;
  // Inside the overlap window, against the source.
  unsigned long long p = start + d;
  for (;;) {
    if (p >= m_axisOffset) p = SimpleFindZero(v.sourceUsedView, p, 0);
    if (p + n >= d + dst.m_windowEnd) break;
    if (ViewTest(v.sourceInodeView, p)) {
      ++p;
      continue;
    }
    const unsigned long long m =
        std::min(SimpleFind(v.sourceInodeView, p, 0, p + n), SimpleFind(v.sourceUsedView, p, 0, p + n));
    if (m != fs_jfs_remap_cpp::kNone) {
      p = m + 1;
      continue;
    }
    if (skip == 0) return p - d;
    --skip;
    p += n;
  }
  // Outside it, against the destination.
  p = start + d;
  unsigned long long limit = fs_jfs_remap_cpp::kNone;
  const unsigned long long low = d + dst.m_windowStart, high = d + dst.m_windowEnd;
  for (;;) {
    p = SimpleFind(v.destDataView, p, 0, limit);
    if (p == fs_jfs_remap_cpp::kNone || p > d + dst.blockCount) {
      if (start == 0) return fs_jfs_remap_cpp::kNone;
      limit = start + d;
      p = d;
      start = 0;
      continue;
    }
    const bool outside = p + n <= low || p >= high;
    if (outside) {
      // No window that starts at or before the first place of this one
      // outside the data area can be whole: the search goes on after it,
      // not one block on (which made a failed search of a long extent
      // quadratic in the volume's blocks).
      const unsigned long long end = ViewEnd(v.destDataView);
      unsigned long long gap = p;
      while (gap < p + n && gap < end && ViewTest(v.destDataView, gap)) ++gap;
      if (gap == p + n) {
        if (skip == 0) return p - d;
        --skip;
        p += n;
      } else {
        p = gap;
      }
    }
    ++p;
  }
}

// --- The destination's fileset metadata ---

void JFSProcessor::AllocateFilesetMetadata() {
  JFSProcessor& dst = *m_dest;
  const unsigned long long ext = kInodeExtentBytes / m_blockSize;
  const unsigned long long bpp = BlocksPerPage();
  const unsigned long long group = dst.m_groupSize;

  // 1. The counts.
  const unsigned long long used = m_inodeCount - std::min(m_freeInodes, m_inodeCount);
  const unsigned long long extents = (used + kInodesPerExtent - 1) / kInodesPerExtent;
  dst.m_inodeCount = kInodesPerExtent * extents;
  dst.m_freeInodes = dst.m_inodeCount - used;
  unsigned long long n = extents > 0 ? extents - 1 : 0;

  // 2. Extents that keep their disk place.
  if (m_windowEnd != 0) {
    for (auto it = m_extentByBlock.lower_bound(m_windowStart); it != m_extentByBlock.end() && n > 0; ++it) {
      const unsigned long long t = it->first;
      if (t == m_firstAfterMetadata || t + ext > m_windowEnd) continue;
      const unsigned long long u = t + m_axisOffset - dst.m_axisOffset;
      if (dst.DestUsedAny(u, ext))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "inode extent", t, t * m_blockSize,
                                        "its place %llu in the new volume is already in use", u);
      dst.SetDestUsed(u, ext);
      dst.m_extentByBlock.emplace(u, fs_jfs_remap_cpp::kNone);
      --n;
    }
  }

  // 3. The others, one per allocation group, round after round.
  unsigned long long s = dst.m_dataStart, k = 0;
  while (n > 0) {
    const unsigned long long u = SimpleFindFreeDestExtent(s, ext, k);
    if (u == fs_jfs_remap_cpp::kNone) Defragment();
    if (dst.DestUsedAny(u, ext))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "inode extent", u, kDamageNoOffset,
                                      "the free place found in the new volume is already in use");
    dst.SetDestUsed(u, ext);
    dst.m_extentByBlock.emplace(u, fs_jfs_remap_cpp::kNone);
    if (u < s) ++k;
    s = (u + group) / group * group;
    if (s > dst.blockCount) {
      s = dst.m_dataStart;
      ++k;
    }
    --n;
  }

  // 4. One extent for every 32 in-use inodes.
  const unsigned long long inUse = SimpleCount(m_inUse, 0, m_inUse.Count());
  if (dst.m_extentByBlock.size() != (inUse + kInodesPerExtent - 1) / kInodesPerExtent)
    ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, kDamageNoOffset,
                                    "%llu inode extents placed for %llu inodes in use",
                                    static_cast<unsigned long long>(dst.m_extentByBlock.size()), inUse);

  // 5. Numbering group by group: each group's extents fill its own IAGs.
  dst.m_extentByInode.clear();
  unsigned long long g = 0;
  const unsigned long long groups = (dst.blockCount + group - 1) / group;
  auto it = dst.m_extentByBlock.begin();
  for (unsigned long long a = 0; a < groups && it != dst.m_extentByBlock.end(); ++a) {
    unsigned long long j = 0;
    for (; it != dst.m_extentByBlock.end() && it->first < (a + 1) * group; ++it, ++j) {
      const unsigned long long first = (kExtentsPerIag * g + j) * kInodesPerExtent;
      it->second = first;
      dst.m_extentByInode.emplace(first, it->first);
    }
    g += (j + kExtentsPerIag - 1) / kExtentsPerIag;
  }

  // 6. The IAG count.
  if (g > fs_jfs_remap_cpp::kMaxIags) ThrowInternal(COMMON_LOCATION, "Internal error: calculated number of iag pages exceeds maximum");
  unsigned long long remaining = g > 0 ? g - 1 : 0;

  // 7. IAG pages that keep their disk place.
  for (std::size_t i = 2; i < m_mapPages.size() && remaining > 0; ++i) {
    const unsigned long long b = m_mapPages[i];
    if (!(m_windowStart <= b && b + bpp <= m_windowEnd)) continue;
    const unsigned long long u = b + m_axisOffset - dst.m_axisOffset;
    if (dst.DestUsedAny(u, bpp)) continue;
    dst.AddMapPage(u);
    dst.SetDestUsed(u, bpp);
    --remaining;
  }

  // 8. The others, after the last inode extent placed.
  while (remaining > 0) {
    const unsigned long long p = SimpleFindFreeDestExtent(s, bpp, 0);
    if (p == fs_jfs_remap_cpp::kNone) Defragment();
    if (!dst.DestUsedAny(p, bpp)) {
      dst.AddMapPage(p);
      dst.SetDestUsed(p, bpp);
      --remaining;
    }
    s = p + bpp;
  }

  // 9. IAG g is the g-th page after the control page.
  std::sort(dst.m_mapPages.begin(), dst.m_mapPages.end());
  if (dst.m_mapPages.front() != dst.m_dataStart - 2 * bpp)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid IAG block");

  // 10. Inode blocks are marked as they are written.
  for (const auto& [block, inode] : dst.m_extentByBlock) {
    (void)inode;
    if (block != dst.m_firstAfterMetadata) dst.m_used.SetRange(block, std::min(block + ext, dst.m_used.Count()), false);
  }
}

void JFSProcessor::CreateInodeMap() {
  const unsigned long long pages = m_mapPages.size();
  if (pages < 2) ThrowInternal(COMMON_LOCATION, "Internal error: invalid IAG block");
  const unsigned long long used = m_inodeCount - m_freeInodes;
  const unsigned long long ext = kInodeExtentBytes / m_blockSize;
  const unsigned long long group = m_groupSize;
  AlignedBuffer buffer;
  buffer.Allocate(pages * kPageBytes, std::max(sectorSize, 8u));
  unsigned char* map = buffer.Data();
  std::memset(map, 0, pages * kPageBytes);

  auto& control = *reinterpret_cast<inode_map_ctl_t*>(map);
  Common::StoreLE32(control.freeIag, 0xFFFFFFFFu);
  Common::StoreLE32(control.iagCount, static_cast<std::uint32_t>(pages - 1));
  Common::StoreLE32(control.blocksPerExtent, static_cast<std::uint32_t>(ext));
  Common::StoreLE32(control.log2BlocksPerExtent, L2Shift(ext));
  for (unsigned int a = 0; a < kMaxAllocationGroups; ++a) {
    Common::StoreLE32(control.groups + 16 * a, 0xFFFFFFFFu);
    Common::StoreLE32(control.groups + 16 * a + 4, 0xFFFFFFFFu);
  }
  unsigned long long backed = 0, c = 0;
  std::vector<unsigned long long> groupStarts(pages - 1), freeExtents(pages - 1);
  for (unsigned long long g = 0; g + 1 < pages; ++g) {
    auto& iag = *reinterpret_cast<iag_t*>(map + (g + 1) * kPageBytes);
    Common::StoreLE32(iag.number, static_cast<std::uint32_t>(g));
    const auto first = m_extentByInode.find(g * kInodesPerIag);
    if (first == m_extentByInode.end())
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, kDamageNoOffset,
                                      "no inode extent for its first inode %llu", g * kInodesPerIag);
    const unsigned long long start = first->second / group * group;
    const unsigned long long a = start / group;
    if (a >= kMaxAllocationGroups)
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode group", g, first->second * m_blockSize,
                                      "in allocation group %llu, beyond the %u groups", a,
                                      static_cast<unsigned int>(kMaxAllocationGroups));
    groupStarts[g] = start;
    Common::StoreLE64(iag.groupStart, start);
    for (unsigned char* link :
         {iag.inodeFreeNext, iag.inodeFreePrevious, iag.extentFreeNext, iag.extentFreePrevious, iag.iagFreeNext})
      Common::StoreLE32(link, 0xFFFFFFFFu);
    unsigned char* entry = control.groups + 16 * a;
    unsigned int allocated = 0, freeInodes = 0;
    for (unsigned int j = 0; j < kExtentsPerIag; ++j) {
      fs_jfs_remap_cpp::SetMapBit(iag.inodeSummary, j);
      const auto x = m_extentByInode.find(g * kInodesPerIag + j * kInodesPerExtent);
      if (x == m_extentByInode.end() || x->second < start || x->second >= start + group) continue;
      fs_jfs_remap_cpp::SetMapBit(iag.extentSummary, j);
      std::uint32_t word = 0xFFFFFFFFu;
      Common::StoreLE32(entry + 8, Common::LoadLE32(entry + 8) + kInodesPerExtent);
      backed += kInodesPerExtent;
      if (!EncodePxd(iag.extents[j].lengthAndHigh, Pxd{x->second, static_cast<std::uint32_t>(ext)}))
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode extent", x->second, x->second * m_blockSize,
                                        "its address does not fit an extent descriptor");
      if (c < used && used < c + kInodesPerExtent) {
        // The partly used last extent.
        const unsigned int r = static_cast<unsigned int>(used % kInodesPerExtent);
        freeInodes = kInodesPerExtent - r;
        word = 0xFFFFFFFFu << (32 - r);
        fs_jfs_remap_cpp::ClearMapBit(iag.inodeSummary, j);
        Common::StoreLE32(entry + 12, freeInodes);
        Common::StoreLE32(control.freeInodes, freeInodes);
      }
      Common::StoreLE32(iag.workingMap + 4 * j, word);
      Common::StoreLE32(iag.persistentMap + 4 * j, word);
      ++allocated;
      c += kInodesPerExtent;
    }
    Common::StoreLE32(iag.freeInodes, freeInodes);
    Common::StoreLE32(iag.freeExtents, kExtentsPerIag - allocated);
    freeExtents[g] = kExtentsPerIag - allocated;
    if (allocated < kExtentsPerIag && Common::LoadLE32(entry + 4) == 0xFFFFFFFFu)
      Common::StoreLE32(entry + 4, static_cast<std::uint32_t>(g));
    if (freeInodes != 0 && Common::LoadLE32(entry) == 0xFFFFFFFFu)
      Common::StoreLE32(entry, static_cast<std::uint32_t>(g));
  }
  Common::StoreLE32(control.backedInodes, static_cast<std::uint32_t>(backed));

  // The free-extent lists of each group.
  const unsigned long long groups = (blockCount + group - 1) / group;
  for (unsigned long long a = 0; a < groups && a < kMaxAllocationGroups; ++a) {
    const std::uint32_t j = Common::LoadLE32(control.groups + 16 * a + 4);
    if (j == 0xFFFFFFFFu) continue;
    unsigned long long tail = j;
    for (unsigned long long k = j + 1; k + 1 < pages; ++k) {
      if (groupStarts[k] != groupStarts[tail] || freeExtents[k] == 0) continue;
      auto& t = *reinterpret_cast<iag_t*>(map + (tail + 1) * kPageBytes);
      auto& i = *reinterpret_cast<iag_t*>(map + (k + 1) * kPageBytes);
      Common::StoreLE32(t.extentFreeNext, static_cast<std::uint32_t>(k));
      Common::StoreLE32(i.extentFreePrevious, static_cast<std::uint32_t>(tail));
      tail = k;
    }
  }

  for (unsigned long long i = 0; i < pages; ++i)
    Write(m_mapPages[i] * blockSectors, m_sectorsPerPage, map + i * kPageBytes);
  UpdateProgress();
}

void JFSProcessor::InitBitmapPages(const Bitmap& used, unsigned char* map) {
  const unsigned long long nd = (blockCount + 8191) >> 13, nl0 = (blockCount + 8191) >> 23;
  std::memset(map + kPageBytes, 0, (nd + nl0) * kPageBytes + 16384);
  const unsigned long long size = used.Count();
  for (unsigned long long k = 0; k <= nd; ++k) {
    auto& d = *reinterpret_cast<dmap_t*>(map + DmapPage(k) * kPageBytes);
    const unsigned long long from = kBlocksPerDmap * k;
    const unsigned long long to = std::min(from + kBlocksPerDmap, size);
    const unsigned long long set = from < to ? SimpleCount(used, from, to) : 0;
    Common::StoreLE32(d.blocks, kBlocksPerDmap);
    Common::StoreLE32(d.freeBlocks, static_cast<std::uint32_t>(kBlocksPerDmap - set));
    if (k == nd) break;
    const unsigned int words = k + 1 < nd ? 256 : static_cast<unsigned int>((blockCount - 1) % kBlocksPerDmap / 32 + 1);
    for (unsigned int j = 0; j < words; ++j) {
      const unsigned long long b = from + 32ull * j;
      unsigned char bits[4] = {};
      if (b + 32 <= size) {
        std::memcpy(bits, used.Bits() + b / 8, 4);
      } else {
        for (unsigned long long i = b; i < size && i < b + 32; ++i)
          if (used.Get(i)) bits[(i - b) / 8] |= static_cast<unsigned char>(1u << ((i - b) % 8));
      }
      unsigned char word[4];
      MapWordToBitmap(bits, word);
      std::memcpy(d.workingMap + 4 * j, word, 4);
      std::memcpy(d.persistentMap + 4 * j, word, 4);
    }
  }
}

}  // namespace resizer
