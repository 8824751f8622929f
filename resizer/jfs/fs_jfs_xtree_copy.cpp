// Extent trees rebuilt from remapped blocks: a file's blocks are appended
// in file order, each at the logical offset it had, new entries begin
// wherever the logical or the physical run breaks, and full pages are
// written bottom-up as they complete. The same builder writes the
// destination's inode-map file tree in both aggregate inode tables. Every
// rebuild can run dry: only the pages it would write are counted.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/jfs/jfs_format.h"
#include "resizer/jfs/jfs_resize_plan.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_xtree_copy_cpp { namespace {

constexpr unsigned int kLevels = 5;
constexpr unsigned int kLevelBufferBytes = 2 * kPageBytes;
constexpr unsigned int kEntriesPerPage = kXtreePageSlots - kXtreeFirstEntry;
constexpr unsigned long long kMaxEntryLength = 0xFFFFFF;
constexpr unsigned long long kNoPage = 0xFFFFFFFFFFull;
// The mode bit of an inode-map file of more than one IAG.
constexpr std::uint32_t kLargeInodeMap = 0x20000;

unsigned char* Slot(unsigned char* page, unsigned int index) { return page + index * kXtreeSlotBytes; }

void PutEntry(unsigned char* slot, unsigned char flags, unsigned long long offset, unsigned long long address,
              unsigned long long length) {
  std::memset(slot, 0, kXtreeSlotBytes);
  auto& e = *reinterpret_cast<xtree_entry_t*>(slot);
  e.flags = flags;
  e.offsetHigh = static_cast<unsigned char>(offset >> 32);
  Common::StoreLE32(e.offsetLow, static_cast<std::uint32_t>(offset));
  if (!EncodePxd(e.extent.lengthAndHigh, Pxd{address, static_cast<std::uint32_t>(length)}))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid extent in FlushXtreePageCache");
}

XtreeEntry GetEntry(const unsigned char* slot) {
  XtreeEntry e;
  e.DecodeFrom(slot);
  return e;
}

void SetSelf(unsigned char* page, unsigned long long address, unsigned long long length) {
  auto& h = *reinterpret_cast<xtree_header_t*>(page);
  if (!EncodePxd(h.self.lengthAndHigh, Pxd{address, static_cast<std::uint32_t>(length)}))
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid extent in FlushXtreePageCache");
}

} }  // namespace fs_jfs_xtree_copy_cpp

void JFSProcessor::PrepareLevelBuffers(unsigned char** pages, short* counts, unsigned int levels) {
  for (unsigned int l = 0; l < levels; ++l) {
    std::memset(pages[l], 0, fs_jfs_xtree_copy_cpp::kLevelBufferBytes);
    fs_jfs_xtree_copy_cpp::SetSelf(pages[l] + kPageBytes, fs_jfs_xtree_copy_cpp::kNoPage, 0);
    counts[l] = 0;
  }
}

void JFSProcessor::ReadSourceBlock(unsigned long long block, unsigned char* buffer) {
  const auto saved = m_savedPages.find(block);
  if (saved != m_savedPages.end()) {
    std::memcpy(buffer, saved->second.data(), m_blockSize);
    return;
  }
  ReadExtent(block, 1, buffer);
}

void JFSProcessor::ReadSourcePage(unsigned long long block, unsigned char* page) {
  // Any block of the page may be kept, not only its first.
  const auto kept = m_savedPages.lower_bound(block);
  if (kept == m_savedPages.end() || kept->first >= block + BlocksPerPage()) {
    ReadPage(block, page);
    return;
  }
  for (unsigned int i = 0; i < BlocksPerPage(); ++i) ReadSourceBlock(block + i, page + i * m_blockSize);
}

unsigned long long JFSProcessor::TakeTreePage(bool dryRun) {
  const unsigned long long bpp = BlocksPerPage();
  if (dryRun) ++m_newPages;
  if (!m_treeStack.empty()) {
    const unsigned long long top = m_treeStack.back();
    m_treeStack.pop_back();
    return dryRun ? 0 : RemapPageBegin(top);
  }
  if (dryRun) {
    if (m_pagesToAllocate == 0xFFFFFFFFu) Defragment();
    ++m_pagesToAllocate;
    return 0;
  }
  if (m_pagesToAllocate == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated reference page count");
  --m_pagesToAllocate;
  const unsigned long long f = FindFreeDestExtent(m_pagePoolStart, bpp, m_pagesToAllocate);
  if (f == ~0ull) ThrowInternal(COMMON_LOCATION, "Internal error: invalid calculated reference page count");
  return f;
}

void JFSProcessor::Defragment() {
  ThrowInternal(COMMON_LOCATION, "Internal error: Resize canceled: try JFS defragfs tool first");
}

void JFSProcessor::FlushXtreePageCache(unsigned char** pages, short* counts, short rootCapacity, unsigned int level,
                                       unsigned int& top, unsigned long long& blocks, bool final, bool dryRun) {
  const unsigned long long bpp = BlocksPerPage();
  for (;;) {
    while (level < top && counts[level] == 0) ++level;
    if (level >= fs_jfs_xtree_copy_cpp::kLevels) return;
    unsigned char* p = pages[level];
    auto& head = *reinterpret_cast<xtree_header_t*>(p);
    const unsigned int count = static_cast<unsigned int>(counts[level]);
    head.flags = level == 0 ? (kDataXtree | kTreeLeaf) : (kDataXtree | kTreeInternal);
    Common::StoreLE16(head.nextIndex, static_cast<std::uint16_t>(count + kXtreeFirstEntry));
    unsigned int maxSlots = level == top ? static_cast<unsigned int>(rootCapacity) : kXtreePageSlots;
    Common::StoreLE16(head.maxEntries, static_cast<std::uint16_t>(maxSlots));

    if (level == 0 && count == 0) {
      // A file of holes alone (grown by a truncate) keeps a root leaf
      // without entries; any other empty leaf is a fault of the builder.
      if (!final || top != 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: invalid base level xad count in FlushXtreePageCache");
      head.flags |= kTreeRoot;
      return;
    }
    if (level == 0) {
      unsigned long long end = 0;
      for (unsigned int i = 0; i < count; ++i) {
        const XtreeEntry e = fs_jfs_xtree_copy_cpp::GetEntry(fs_jfs_xtree_copy_cpp::Slot(p, kXtreeFirstEntry + i));
        // Holes between entries are kept; entries never go backwards.
        if (i > 0 && e.offset < end)
          ThrowInternal(COMMON_LOCATION, "Internal error: corrupt xad sequence in FlushXtreePageCache");
        end = e.offset + e.extent.length;
        blocks += e.extent.length;
      }
    }

    if (level == top) {
      if (count == 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: invalid root level xad count in FlushXtreePageCache");
      if (count + kXtreeFirstEntry <= static_cast<unsigned int>(rootCapacity)) {
        head.flags |= kTreeRoot;
        return;
      }
      // The root overflows: a new level above holds this page's entry.
      ++top;
      if (top >= fs_jfs_xtree_copy_cpp::kLevels)
        ThrowInternal(COMMON_LOCATION, "Internal error: root level exeeds maximum in FlushXtreePageCache");
      std::memcpy(pages[top], p, sizeof(xtree_header_t));
      auto& up = *reinterpret_cast<xtree_header_t*>(pages[top]);
      up.flags |= kTreeRoot;
      Common::StoreLE16(up.nextIndex, kXtreeFirstEntry + 1);
      head.flags &= static_cast<unsigned char>(~kTreeRoot);
      maxSlots = kXtreePageSlots;
      Common::StoreLE16(head.maxEntries, static_cast<std::uint16_t>(maxSlots));
    }

    if (count + kXtreeFirstEntry != maxSlots && !final) return;

    const unsigned long long f = TakeTreePage(dryRun);
    const unsigned long long firstOffset = fs_jfs_xtree_copy_cpp::GetEntry(fs_jfs_xtree_copy_cpp::Slot(p, kXtreeFirstEntry)).offset;
    if (!dryRun) {
      if (m_dest->DestUsedAny(f, bpp))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", f, f * m_blockSize,
                                        "the new extent tree page is already in use");
      m_dest->SetDestUsed(f, bpp);
      fs_jfs_xtree_copy_cpp::SetSelf(p, f, bpp);
      // Pages of one level are linked: the page before this one is
      // written once it knows its successor.
      unsigned char* held = p + kPageBytes;
      auto& heldHead = *reinterpret_cast<xtree_header_t*>(held);
      const Pxd heldSelf = DecodePxd(heldHead.self.lengthAndHigh);
      Common::StoreLE64(head.next, 0);
      Common::StoreLE64(head.previous, heldSelf.address == fs_jfs_xtree_copy_cpp::kNoPage ? 0 : heldSelf.address);
      if (heldSelf.address != fs_jfs_xtree_copy_cpp::kNoPage) {
        Common::StoreLE64(heldHead.next, f);
        m_dest->Write(heldSelf.address * m_dest->blockSectors, m_dest->m_sectorsPerPage, held);
        UpdateProgressOf(*m_dest);
      }
      std::memcpy(held, p, kPageBytes);
    }
    blocks += bpp;

    counts[level] = 0;
    std::memset(p + sizeof(xtree_header_t), 0, kPageBytes - sizeof(xtree_header_t));
    unsigned char* parent = pages[level + 1];
    fs_jfs_xtree_copy_cpp::PutEntry(fs_jfs_xtree_copy_cpp::Slot(parent, kXtreeFirstEntry + static_cast<unsigned int>(counts[level + 1])), 0, firstOffset, f, bpp);
    ++counts[level + 1];
    ++level;
  }
}

void JFSProcessor::WriteHeldPages(unsigned char** pages, unsigned int top) {
  for (unsigned int l = 0; l < top && l < fs_jfs_xtree_copy_cpp::kLevels; ++l) {
    unsigned char* held = pages[l] + kPageBytes;
    const Pxd self = DecodePxd(reinterpret_cast<xtree_header_t*>(held)->self.lengthAndHigh);
    if (self.address == fs_jfs_xtree_copy_cpp::kNoPage) continue;
    Common::StoreLE64(reinterpret_cast<xtree_header_t*>(held)->next, 0);
    m_dest->Write(self.address * m_dest->blockSectors, m_dest->m_sectorsPerPage, held);
    UpdateProgressOf(*m_dest);
    fs_jfs_xtree_copy_cpp::SetSelf(held, fs_jfs_xtree_copy_cpp::kNoPage, 0);
  }
}

void JFSProcessor::UpdateProgressOf(JFSProcessor& target) { target.UpdateProgress(); }

void JFSProcessor::AppendLevel0(unsigned char** pages, short* counts, short rootCapacity, unsigned int& top,
                                unsigned long long& blocks, unsigned long long block, unsigned long long offset,
                                unsigned char flags, bool merge, bool dryRun, unsigned long long length) {
  unsigned char* p = pages[0];
  if (merge && counts[0] > 0) {
    unsigned char* last = fs_jfs_xtree_copy_cpp::Slot(p, kXtreeFirstEntry + static_cast<unsigned int>(counts[0]) - 1);
    const XtreeEntry l = fs_jfs_xtree_copy_cpp::GetEntry(last);
    if (l.flags == flags && l.extent.End() == block && l.offset + l.extent.length == offset &&
        l.extent.length + length <= fs_jfs_xtree_copy_cpp::kMaxEntryLength) {
      fs_jfs_xtree_copy_cpp::PutEntry(last, flags, l.offset, l.extent.address, l.extent.length + length);
      return;
    }
  }
  if (counts[0] == static_cast<short>(fs_jfs_xtree_copy_cpp::kEntriesPerPage)) {
    FlushXtreePageCache(pages, counts, rootCapacity, 0, top, blocks, false, dryRun);
    counts[0] = 0;
  }
  fs_jfs_xtree_copy_cpp::PutEntry(fs_jfs_xtree_copy_cpp::Slot(p, kXtreeFirstEntry + static_cast<unsigned int>(counts[0])), flags, offset, block, length);
  ++counts[0];
}

void JFSProcessor::CopyXtree(unsigned char* page, unsigned char** pages, short* counts, unsigned int level,
                             unsigned int& top, unsigned long long& blocks, bool dryRun) {
  XtreeHeader head;
  head.DecodeFrom(page);
  const bool root = (head.flags & kTreeRoot) != 0;
  const unsigned long long next = root ? 0 : head.next;
  const unsigned int slots = root ? kXtreeRootSlots : kXtreePageSlots;
  if (head.nextIndex > slots)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, root ? "extent tree root" : "extent tree page",
                              root ? kDamageSingle : head.self.address, kDamageNoOffset, "%u entries, room for %u",
                              static_cast<unsigned int>(head.nextIndex), slots);
  // The rebuilt root keeps the source root's size: a file made with room
  // for inline attributes has ten slots, and its last eight hold them.
  if (root) {
    if (head.maxEntries <= kXtreeFirstEntry || head.maxEntries > kXtreeRootSlots)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent tree root", kDamageSingle, kDamageNoOffset,
                                "room for %u entries", static_cast<unsigned int>(head.maxEntries));
    m_rootCapacity = static_cast<short>(head.maxEntries);
  }
  const unsigned long long bpp = BlocksPerPage();

  if ((head.flags & kTreeLeaf) != 0) {
    if (level != 0)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, root ? "extent tree root" : "extent tree page",
                                root ? kDamageSingle : head.self.address, kDamageNoOffset, "a leaf at level %u", level);
    for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
      const XtreeEntry e = fs_jfs_xtree_copy_cpp::GetEntry(page + s * kXtreeSlotBytes);
      const unsigned long long a = e.extent.address, n = e.extent.length;
      if (a >= blockCount || n > blockCount - a || SimpleCount(m_used, a, a + n) != n ||
          SimpleCount(m_treePages, a, a + n) != 0)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "extent", a, a * m_blockSize,
                                        "%llu blocks beyond the volume or not file data in use", n);
      for (unsigned long long i = 0; i < n; ++i) {
        const unsigned long long j = RemapBlock(a + i);
        if (!dryRun) {
          if (m_dest->DestUsedAny(j, 1))
            ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", j, j * m_blockSize,
                                            "the new place of block %llu is already in use", a + i);
          m_dest->SetDestUsed(j, 1);
        }
        AppendLevel0(pages, counts, m_rootCapacity, top, blocks, j, e.offset + i, e.flags, true, dryRun, 1);
      }
    }
    if (next == 0) FlushXtreePageCache(pages, counts, m_rootCapacity, 0, top, blocks, true, dryRun);
    return;
  }
  if ((head.flags & kTreeInternal) == 0 || level < 1)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, root ? "extent tree root" : "extent tree page",
                              root ? kDamageSingle : head.self.address, kDamageNoOffset, "level %u is not internal",
                              level);
  if (head.nextIndex < kXtreeFirstEntry + 1) {
    // A root above no pages holds no blocks: it becomes an empty leaf, as
    // a file of holes alone has.
    if (root) {
      top = 0;
      FlushXtreePageCache(pages, counts, m_rootCapacity, 0, top, blocks, true, dryRun);
    }
    return;
  }
  AlignedBuffer child;
  child.Allocate(kPageBytes, std::max(sectorSize, 8u));
  for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
    const XtreeEntry e = fs_jfs_xtree_copy_cpp::GetEntry(page + s * kXtreeSlotBytes);
    const unsigned long long f = e.extent.address;
    if (e.extent.length != bpp)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent tree page", f, f * m_blockSize,
                                "a child of %u blocks, a page is %llu", static_cast<unsigned int>(e.extent.length),
                                bpp);
    if (f >= blockCount || bpp > blockCount - f || SimpleCount(m_treePages, f, f + bpp) != bpp ||
        SimpleCount(m_used, f, f + bpp) != 0)
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "extent tree page", f, f * m_blockSize,
                                      "beyond the volume or not a tree page in use");
    ReadSourcePage(f, child.Data());
    m_treeStack.push_back(f);
    CopyXtree(child.Data(), pages, counts, level - 1, top, blocks, dryRun);
  }
}

void JFSProcessor::WriteInodeMapTree() {
  JFSProcessor& dst = *m_dest;
  const unsigned long long n = dst.m_mapPages.size();
  const unsigned long long entries = n - 1;
  const unsigned long long bpp = BlocksPerPage();
  unsigned int level = 0;
  if (entries > 16) level = 1;
  if (entries > 4064) level = 2;
  if (entries > 1032256) ThrowInternal(COMMON_LOCATION, "Internal error: inode map xtree maxlevel exceeds limit");

  AlignedBuffer inode, levels;
  inode.Allocate(std::max(kInodeBytes, dst.sectorSize), std::max(dst.sectorSize, 8u));
  levels.Allocate(fs_jfs_xtree_copy_cpp::kLevels * fs_jfs_xtree_copy_cpp::kLevelBufferBytes, std::max(dst.sectorSize, 8u));
  unsigned char* pages[fs_jfs_xtree_copy_cpp::kLevels];
  for (unsigned int l = 0; l < fs_jfs_xtree_copy_cpp::kLevels; ++l) pages[l] = levels.Data() + l * fs_jfs_xtree_copy_cpp::kLevelBufferBytes;
  const unsigned int sectors = std::max(1u, kInodeBytes / dst.sectorSize);
  const unsigned long long primary = kAggregateInodeTableOffset + kFilesetMapInode * kInodeBytes;
  const unsigned long long secondary = dst.m_firstAfterMetadata * dst.m_blockSize - 0x2000;
  dst.Read(primary / dst.sectorSize, sectors, inode.Data());
  unsigned char* raw = inode.Data();

  for (int copy = 0; copy < 2; ++copy) {
    short counts[fs_jfs_xtree_copy_cpp::kLevels] = {};
    PrepareLevelBuffers(pages, counts, fs_jfs_xtree_copy_cpp::kLevels);
    unsigned int top = level;
    std::memcpy(pages[top], raw + kTreeAreaOffset, sizeof(xtree_header_t));
    unsigned long long blocks = 0;
    for (unsigned long long i = 0; i < entries; ++i) {
      const unsigned long long offset = i == 0 ? 0 : (i + 1) * bpp;
      const unsigned long long length = i == 0 ? 2 * bpp : bpp;
      AppendLevel0(pages, counts, static_cast<short>(kXtreeRootSlots), top, blocks, dst.m_mapPages[i == 0 ? 0 : i + 1],
                   offset, 0, false, false, length);
    }
    FlushXtreePageCache(pages, counts, static_cast<short>(kXtreeRootSlots), 0, top, blocks, true, false);
    WriteHeldPages(pages, top);
    std::memset(raw + kTreeAreaOffset, 0, 288);
    std::memcpy(raw + kTreeAreaOffset, pages[top],
                (static_cast<unsigned int>(counts[top]) + kXtreeFirstEntry) * kXtreeSlotBytes);
    auto& r = *reinterpret_cast<jfs_inode_t*>(raw);
    Common::StoreLE64(r.blocks, blocks);
    Common::StoreLE64(r.size, n * kPageBytes);
    if (n > 2) Common::StoreLE32(r.mode, Common::LoadLE32(r.mode) | fs_jfs_xtree_copy_cpp::kLargeInodeMap);
    const unsigned long long table = copy == 0
                                         ? kAggregateInodeTableOffset / dst.m_blockSize
                                         : (dst.m_firstAfterMetadata * dst.m_blockSize - 0x4000) / dst.m_blockSize;
    const Pxd old = DecodePxd(r.extent.lengthAndHigh);
    if (!EncodePxd(r.extent.lengthAndHigh, Pxd{table, old.length}))
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid extent in FlushXtreePageCache");
    dst.Write((copy == 0 ? primary : secondary) / dst.sectorSize, sectors, raw);
  }
  dst.UpdateProgress();
}

}  // namespace resizer
