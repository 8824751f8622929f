// The resize driver: a checked JFS volume copied into the layout its
// destination calculated, on another disk or on the same one (grow, shrink,
// move). Inodes are renumbered densely and copied into new extents with
// their trees rebuilt, content blocks packed into the destination's free
// places with directory pages rewritten on the way, and every fixed
// structure written anew. Nothing is written before every refusal has had
// its say; with overlapping volumes nothing is overwritten before it is
// read.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/block_copy.h"
#include "resizer/errors.h"
#include "resizer/jfs/jfs_format.h"
#include "resizer/jfs/jfs_resize_plan.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_resize_cpp { namespace {

constexpr unsigned long long kNone = ~0ull;
constexpr std::size_t kWorkingBytes = 16u << 20;
constexpr unsigned int kLevels = 5;
constexpr unsigned int kLevelBufferBytes = 2 * kPageBytes;
// Source blocks an overlapping copy keeps in memory at the most.
constexpr unsigned long long kMaxSavedBytes = 64ull << 20;
// Targets below this size keep their symbolic link in the inode.
constexpr unsigned long long kInlineSymlinkLimit = 256;

void PutAddress(unsigned char* raw, unsigned long long address) {
  Pxd p = DecodePxd(raw);
  p.address = address;
  if (!EncodePxd(raw, p)) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block in RemapBlock");
}

unsigned long long TableEntryAddress(const unsigned char* e) {
  return (static_cast<unsigned long long>(e[3]) << 32) | Common::LoadLE32(e + 4);
}
void SetTableEntryAddress(unsigned char* e, unsigned long long a) {
  e[3] = static_cast<unsigned char>(a >> 32);
  Common::StoreLE32(e + 4, static_cast<std::uint32_t>(a));
}

bool Overlapping(const FSProcessor& a, const FSProcessor& b) {
  return a.GetDisk() != nullptr && a.GetDisk() == b.GetDisk() &&
         a.GetFirstSector() < b.GetFirstSector() + b.GetFSSectors() &&
         b.GetFirstSector() < a.GetFirstSector() + a.GetFSSectors();
}

} }  // namespace fs_jfs_resize_cpp

void JFSProcessor::Resize(FSProcessor* sourceBase) {
  if (sourceBase == nullptr || sourceBase == this || static_cast<int>(sourceBase->FSType()) != 3)
    throw ResizeImpossible(COMMON_LOCATION);
  static_cast<JFSProcessor*>(sourceBase)->ResizeTo(*this);
}

// --- Directories ---

void JFSProcessor::UpdateDirTable(unsigned char* entries, int nextIndex, long long page) {
  if (nextIndex <= 2) return;
  const unsigned long long bpp = BlocksPerPage();
  const unsigned long long first =
      page < 0 ? kDirTableFirstIndex : kDirTableFirstIndex + 512ull * static_cast<unsigned long long>(page);
  const unsigned long long area = page < 0 ? kDirTableInlineEntries : kDirTableEntriesPerPage;
  unsigned long long previous = fs_jfs_resize_cpp::kNone, mapped = 0;
  for (unsigned long long k = 0; k < area && first + k < static_cast<unsigned long long>(nextIndex); ++k) {
    unsigned char* e = entries + k * sizeof(dir_table_entry_t);
    if (e[1] == 0) continue;
    const unsigned long long a = fs_jfs_resize_cpp::TableEntryAddress(e);
    if (a < m_dataStart || a >= blockCount) {
      if (a != 0)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table entry", first + k, kDamageNoOffset,
                                      "names block %llu outside the data area", a);
      continue;
    }
    if (a != previous) {
      if (a + bpp > blockCount || SimpleCount(m_used, a, a + bpp) != bpp || SimpleCount(m_treePages, a, a + bpp) != bpp)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "directory table page", a, a * m_blockSize,
                                        "not a directory page in use");
      mapped = RemapPageBegin(a);
      previous = a;
    }
    fs_jfs_resize_cpp::SetTableEntryAddress(e, mapped);
  }
}

void JFSProcessor::CopyDirTableTree(unsigned char* page, int nextIndex, unsigned char* buffer, bool dryRun, bool root,
                                    unsigned int depth) {
  if (depth > kMaxTreeDepth)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table tree", kDamageSingle, kDamageNoOffset,
                                  "deeper than %u levels", static_cast<unsigned int>(kMaxTreeDepth));
  const unsigned long long bpp = BlocksPerPage();
  XtreeHeader head;
  head.DecodeFrom(page);
  auto& raw = *reinterpret_cast<xtree_header_t*>(page);
  const unsigned int slots = root ? kXtreeTableRootSlots : kXtreePageSlots;
  if (head.nextIndex > slots)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table tree", kDamageSingle, kDamageNoOffset,
                                  "%u entries, room for %u", static_cast<unsigned int>(head.nextIndex), slots);
  // Its own and its neighbours' addresses, which the check does not
  // follow, are tried before anything is written.
  if (!root && dryRun &&
      (!IsTreePage(head.self.address, false) || (head.next != 0 && !IsTreePage(head.next, false)) ||
       (head.previous != 0 && !IsTreePage(head.previous, false))))
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table tree page", head.self.address,
                                  head.self.address * m_blockSize, "it or a neighbour is not a directory table page");
  if (!root && !dryRun) {
    // The page travels whole, and so do its neighbours.
    fs_jfs_resize_cpp::PutAddress(raw.self.lengthAndHigh, RemapLink(head.self.address, false));
    if (head.next != 0) Common::StoreLE64(raw.next, RemapLink(head.next, false));
    if (head.previous != 0) Common::StoreLE64(raw.previous, RemapLink(head.previous, false));
  }
  if ((head.flags & kTreeLeaf) != 0) {
    for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
      unsigned char* slot = page + s * kXtreeSlotBytes;
      XtreeEntry e;
      e.DecodeFrom(slot);
      const unsigned long long f = e.extent.address, n = e.extent.length;
      if (n > bpp || n == 0)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table extent", f, f * m_blockSize,
                                      "of %llu blocks, a page is %llu", n, bpp);
      if (f >= blockCount || n > blockCount - f || SimpleCount(m_used, f, f + n) != 0 ||
          SimpleCount(m_treePages, f, f + n) != n)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "directory table extent", f, f * m_blockSize,
                                        "%llu blocks beyond the volume or not a directory table page", n);
      if (dryRun) {
        ++m_newPages;
        if (!IsRemappedExtent(f, static_cast<unsigned int>(n))) ++m_pagesToAllocate;
        continue;
      }
      std::memset(buffer, 0, kPageBytes);
      ReadSourcePage(f, buffer);
      UpdateDirTable(buffer, nextIndex, static_cast<long long>(e.offset / bpp));
      const unsigned long long u = RemapPageBegin(f);
      if (m_dest->DestUsedAny(u, n))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", u, u * m_blockSize,
                                        "the new place of directory table page %llu is already in use", f);
      m_dest->SetDestUsed(u, bpp);
      m_dest->Write(u * m_dest->blockSectors, n * m_dest->blockSectors, buffer);
      fs_jfs_resize_cpp::PutAddress(slot + offsetof(xtree_entry_t, extent), u);
    }
    return;
  }
  if ((head.flags & kTreeInternal) == 0)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "directory table tree", kDamageSingle, kDamageNoOffset,
                              "a page neither leaf nor internal");
  if (head.nextIndex < kXtreeFirstEntry + 1) return;
  AlignedBuffer child;
  child.Allocate(kPageBytes, std::max(sectorSize, 8u));
  for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
    unsigned char* slot = page + s * kXtreeSlotBytes;
    XtreeEntry e;
    e.DecodeFrom(slot);
    const unsigned long long f = e.extent.address;
    if (e.extent.length != bpp)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "directory table tree page", f, f * m_blockSize,
                                "an internal entry of %u blocks, a page is %llu",
                                static_cast<unsigned int>(e.extent.length), bpp);
    if (f >= blockCount || bpp > blockCount - f || SimpleCount(m_used, f, f + bpp) != 0 ||
        SimpleCount(m_treePages, f, f + bpp) != bpp)
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "directory table tree page", f, f * m_blockSize,
                                      "beyond the volume or not a directory table page");
    ReadSourcePage(f, child.Data());
    CopyDirTableTree(child.Data(), nextIndex, buffer, dryRun, false, depth + 1);
    if (dryRun) {
      ++m_newPages;
      if (!IsRemappedExtent(f, static_cast<unsigned int>(bpp))) ++m_pagesToAllocate;
      continue;
    }
    const unsigned long long u = RemapPageBegin(f);
    if (m_dest->DestUsedAny(u, bpp))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", u, u * m_blockSize,
                                      "the new place of directory table tree page %llu is already in use", f);
    m_dest->SetDestUsed(u, bpp);
    m_dest->Write(u * m_dest->blockSectors, m_dest->m_sectorsPerPage, child.Data());
    fs_jfs_resize_cpp::PutAddress(slot + offsetof(xtree_entry_t, extent), u);
  }
}

void JFSProcessor::UpdateDtreeRoot(unsigned char* root) {
  DtreePage page;
  if (!page.DecodeRoot(root) || page.entries < 0)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory tree root", kDamageSingle, kDamageNoOffset,
                                  "does not decode (%d entries)", page.entries);
  const bool leaf = (page.flags & kTreeLeaf) != 0;
  for (int i = 0; i < page.entries; ++i) {
    const unsigned int s = page.table[i];
    if (s == 0 || s >= kDtreeRootSlots)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory tree root", kDamageSingle, kDamageNoOffset,
                                    "entry %d names slot %u of %u", i, s, static_cast<unsigned int>(kDtreeRootSlots));
    unsigned char* entry = root + s * kDtreeSlotBytes;
    if (leaf)
      Common::StoreLE32(entry, static_cast<std::uint32_t>(RemapInode(Common::LoadLE32(entry))));
    else
      fs_jfs_resize_cpp::PutAddress(entry, RemapPageBegin(DecodePxd(entry).address));
  }
}

void JFSProcessor::ReadAndUpdateBlocks(unsigned long long* blocks, unsigned long long& count, unsigned char* data,
                                       unsigned long long& pending, unsigned char* pageBuffer) {
  const unsigned long long bs = m_blockSize, bpp = BlocksPerPage();
  ReadBlocks(blocks, count, data);
  unsigned long long counted = 0;
  JFSProcessor& dst = *m_dest;
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned long long b = blocks[i];
    if (b >= blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: invalid source block in ReadAndUpdateBlocks");
    const bool used = m_used.Get(b), tree = m_treePages.Get(b);
    unsigned long long target = 0;
    if (used && tree) {
      std::memcpy(pageBuffer + pending * bs, data + i * bs, bs);
      auto& head = *reinterpret_cast<dtree_header_t*>(pageBuffer);
      if (pending == 0) {
        target = RemapPageBegin(b);
        fs_jfs_resize_cpp::PutAddress(head.self.lengthAndHigh, target);
      } else {
        if (i < pending || b != blocks[i - pending] + pending)
          ThrowInternal(COMMON_LOCATION, "Internal error: invalid source block in ReadAndUpdateBlocks");
        target = DecodePxd(head.self.lengthAndHigh).address + pending;
      }
      if (pending + 1 == bpp) {
        const unsigned long long next = Common::LoadLE64(head.next), previous = Common::LoadLE64(head.previous);
        if (next != 0) Common::StoreLE64(head.next, RemapLink(next, true));
        if (previous != 0) Common::StoreLE64(head.previous, RemapLink(previous, true));
        DtreePage p;
        if (!p.DecodePage(pageBuffer, m_blockSize) || p.entries < 0)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", b, b * m_blockSize,
                                        "does not decode (%d entries)", p.entries);
        const bool leaf = (p.flags & kTreeLeaf) != 0;
        for (int e = 0; e < p.entries; ++e) {
          const unsigned int s = p.table[e];
          if (s >= p.slots)
            ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", b, b * m_blockSize,
                                          "entry %d names slot %u of %u", e, s, static_cast<unsigned int>(p.slots));
          unsigned char* entry = pageBuffer + s * kDtreeSlotBytes;
          if (leaf)
            Common::StoreLE32(entry, static_cast<std::uint32_t>(RemapInode(Common::LoadLE32(entry))));
          else
            fs_jfs_resize_cpp::PutAddress(entry, RemapPageBegin(DecodePxd(entry).address));
        }
        std::memcpy(data + (i - pending) * bs, pageBuffer, kPageBytes);
        pending = 0;
      } else {
        ++pending;
      }
      if (dst.DestUsedAny(target, 1))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", target, target * m_blockSize,
                                        "the new place of directory page %llu is already in use", b);
      dst.SetDestUsed(target, 1);
    } else if (used) {
      target = RemapBlock(b);
      // The inode copy marked it, unless it is copied ahead of the inodes.
      if (!m_earlyCopy && !dst.DestUsedAny(target, 1))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", target, target * m_blockSize,
                                        "the new place of block %llu is not marked in use", b);
    }
    if (used) {
      blocks[i] = target;
      ++counted;
    }
  }
  if (counted != count)
    ThrowInternal(COMMON_LOCATION, "Internal error: different numbers of source and destinaton blocks");
  count -= pending;
}

// --- Inodes ---

void JFSProcessor::CopyInodes(BlockCopyQueue& queue, const unsigned long long* list, unsigned long long n,
                              unsigned long long& currentSourceBlock, unsigned char* sourceBlockBuffer,
                              unsigned char** pageBuffers, bool overlap) {
  JFSProcessor& dst = *m_dest;
  const unsigned long long bs = m_blockSize, ipb = m_inodesPerBlock;
  const long long delta = static_cast<long long>(dst.m_axisOffset) - static_cast<long long>(m_axisOffset);
  unsigned char* part = queue.Buffer();
  unsigned long long* numbers = queue.List();
  const unsigned long long capacity = queue.Capacity();
  unsigned char* scratch = sourceBlockBuffer + bs;
  unsigned long long started = 0;
  auto takePool = [&]() {
    if (m_freePool.empty())
      ThrowInternal(COMMON_LOCATION, "Internal error: free inode blocks pool's empty in CopyInodes");
    const unsigned long long t = *m_freePool.begin();
    m_freePool.erase(m_freePool.begin());
    return t;
  };
  for (unsigned long long p = 0; p < n; ++p) {
    const unsigned long long i = list[p];
    const unsigned long long d = RemapInode(i);
    if (d % ipb != p % ipb) ThrowInternal(COMMON_LOCATION, "Internal error: invalid destination inode in CopyInodes");
    const auto de = dst.m_extentByInode.find(d / kInodesPerExtent * kInodesPerExtent);
    if (de == dst.m_extentByInode.end())
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid destination inode in CopyInodes");
    const unsigned long long g = de->second + (d % kInodesPerExtent) / ipb;
    const unsigned long long gs = static_cast<unsigned long long>(static_cast<long long>(g) + delta);
    if (started == 0 || numbers[started - 1] != g) {
      if (started == capacity) ThrowInternal(COMMON_LOCATION, "Internal error: inode buffer overflow in CopyInodes");
      numbers[started] = g;
      std::memset(part + started * bs, 0, bs);
      ++started;
      if (dst.DestUsedAny(g, 1)) ThrowInternal(COMMON_LOCATION, "Internal error: overwrite inode error in CopyInodes");
      dst.SetDestUsed(g, 1);
      if (overlap) {
        m_freePool.erase(gs);
        const auto owner = m_poolOwner.find(gs);
        if (owner != m_poolOwner.end()) {
          // The pool block about to be overwritten holds a saved block.
          const unsigned long long x = owner->second;
          const unsigned long long t = takePool();
          m_poolOwner.erase(owner);
          m_poolOwner[t] = x;
          m_savedBlock[x] = t;
          ReadExtent(gs, 1, scratch);
          Write(t * blockSectors, blockSectors, scratch);
          m_savedPages.erase(t);
        }
      }
    }
    const auto se = m_extentByInode.find(i / kInodesPerExtent * kInodesPerExtent);
    if (se == m_extentByInode.end())
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid source inode in CopyInodes");
    const unsigned long long o = se->second + (i % kInodesPerExtent) / ipb;
    if (!overlap) {
      currentSourceBlock = o;
      ReadSourceBlock(o, sourceBlockBuffer);
    } else {
      if (o != currentSourceBlock) {
        currentSourceBlock = o;
        unsigned long long r = o;
        const auto saved = m_savedBlock.find(o);
        if (saved != m_savedBlock.end()) {
          r = saved->second;
          m_poolOwner.erase(r);
          m_savedBlock.erase(saved);
        }
        // A saved copy is on the disk, whatever was kept of its pool block.
        if (r != o) m_savedPages.erase(r);
        // A block that a destination inode block covers is no pool block:
        // the copy writes it.
        const unsigned long long pos = r + m_axisOffset;
        if (pos < dst.m_axisOffset || !dst.InInodeExtent(pos - dst.m_axisOffset)) m_freePool.insert(r);
        ReadSourceBlock(r, sourceBlockBuffer);
      }
      if (gs != currentSourceBlock && m_savedBlock.find(gs) == m_savedBlock.end() &&
          m_savedPages.find(gs) == m_savedPages.end()) {
        const unsigned long long extentStart = gs - (d % kInodesPerExtent) / ipb;
        const auto later = m_extentByBlock.find(extentStart);
        if (later != m_extentByBlock.end() && later->second > i / ipb * ipb) {
          const unsigned long long t = takePool();
          m_savedBlock[gs] = t;
          m_poolOwner[t] = gs;
          ReadSourceBlock(gs, scratch);
          Write(t * blockSectors, blockSectors, scratch);
          m_savedPages.erase(t);
        }
      }
    }

    unsigned char* in = part + (started - 1) * bs + (d % ipb) * kInodeBytes;
    std::memcpy(in, sourceBlockBuffer + (i % ipb) * kInodeBytes, kInodeBytes);
    auto& raw = *reinterpret_cast<jfs_inode_t*>(in);
    Inode inode;
    inode.DecodeFrom(in);
    // The fileset's own inodes 0, 1 and 3 are taken by the check whatever
    // they hold, and none of their blocks is claimed: they are copied as
    // they are, their trees and attribute extents never followed.
    const bool own = i == 0 || i == 1 || i == 3;
    if (!own && inode.number != 0 && inode.size > 0) {
      if (inode.number != i) ThrowInternal(COMMON_LOCATION, "Internal error: invalid source inode in CopyInodes");
      const unsigned int type = inode.mode & kModeType;
      if (type == kModeDirectory) {
        const int k = static_cast<int>(inode.nextIndex);
        if (k > static_cast<int>(kDirTableFirstIndex + kDirTableInlineEntries))
          CopyDirTableTree(in + kTableAreaOffset, k, pageBuffers[0], false);
        else
          UpdateDirTable(in + kTableAreaOffset, k);
        UpdateDtreeRoot(in + kTreeAreaOffset);
        auto& root = *reinterpret_cast<dtree_root_header_t*>(in + kTreeAreaOffset);
        Common::StoreLE32(root.parent, static_cast<std::uint32_t>(RemapInode(Common::LoadLE32(root.parent))));
      } else if (type == kModeRegular || (type == kModeSymlink && inode.size >= fs_jfs_resize_cpp::kInlineSymlinkLimit)) {
        short counts[fs_jfs_resize_cpp::kLevels] = {};
        PrepareLevelBuffers(pageBuffers, counts, fs_jfs_resize_cpp::kLevels);
        unsigned int top = GetXtreeLevel(in + kTreeAreaOffset, pageBuffers[0]);
        PrepareLevelBuffers(pageBuffers, counts, fs_jfs_resize_cpp::kLevels);
        unsigned char root[288];
        std::memcpy(root, in + kTreeAreaOffset, sizeof root);
        unsigned long long blocks = 0;
        CopyXtree(root, pageBuffers, counts, top, top, blocks, false);
        WriteHeldPages(pageBuffers, top);
        std::memcpy(in + kTreeAreaOffset + sizeof(xtree_header_t), pageBuffers[top] + sizeof(xtree_header_t),
                    (static_cast<unsigned int>(counts[top])) * kXtreeSlotBytes);
        // Only the root's own slots: those above hold inline attributes.
        const unsigned int filled = static_cast<unsigned int>(counts[top]) + kXtreeFirstEntry;
        std::memset(in + kTreeAreaOffset + filled * kXtreeSlotBytes, 0,
                    (static_cast<unsigned int>(m_rootCapacity) - filled) * kXtreeSlotBytes);
        auto& head = *reinterpret_cast<xtree_header_t*>(in + kTreeAreaOffset);
        const auto& built = *reinterpret_cast<const xtree_header_t*>(pageBuffers[top]);
        head.flags = built.flags;
        std::memcpy(head.nextIndex, built.nextIndex, 2);
        if (inode.eaFlags & kDataExtent) blocks += inode.ea.length;
        Common::StoreLE64(raw.blocks, blocks);
      }
    }
    // Every in-use inode's attribute extent moves with it, whatever the
    // inode's size or kind.
    if (!own && (inode.eaFlags & kDataExtent) != 0 && inode.ea.length != 0) {
      const unsigned long long a = RemapBlock(inode.ea.address);
      for (unsigned long long b = 1; b < inode.ea.length; ++b)
        if (RemapBlock(inode.ea.address + b) != a + b)
          ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "extended attribute extent", inode.ea.address,
                                          inode.ea.address * m_blockSize, "of inode %llu is not moved as one run",
                                          static_cast<unsigned long long>(inode.number));
      if (dst.DestUsedAny(a, inode.ea.length))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", a, a * m_blockSize,
                                        "the new place of inode %llu's extended attributes is already in use",
                                        static_cast<unsigned long long>(inode.number));
      dst.SetDestUsed(a, inode.ea.length);
      fs_jfs_resize_cpp::PutAddress(raw.ea.extent.lengthAndHigh, a);
    }
    Common::StoreLE32(raw.number, static_cast<std::uint32_t>(d));
    fs_jfs_resize_cpp::PutAddress(raw.extent.lengthAndHigh, g - (d % kInodesPerExtent) / ipb);
  }
  if (started > 0) queue.WriteBlocks(started);
}

// --- The dry run ---

void JFSProcessor::CalculatePages() {
  const unsigned long long ext = kInodeExtentBytes / m_blockSize, bpp = BlocksPerPage();
  AlignedBuffer extent, levels, page;
  extent.Allocate(kInodeExtentBytes, std::max(sectorSize, 8u));
  levels.Allocate(fs_jfs_resize_cpp::kLevels * fs_jfs_resize_cpp::kLevelBufferBytes, std::max(sectorSize, 8u));
  page.Allocate(kPageBytes, std::max(sectorSize, 8u));
  unsigned char* pages[fs_jfs_resize_cpp::kLevels];
  for (unsigned int l = 0; l < fs_jfs_resize_cpp::kLevels; ++l) pages[l] = levels.Data() + l * fs_jfs_resize_cpp::kLevelBufferBytes;
  const unsigned long long limit = (m_mapPages.size() - 1) * kInodesPerIag;
  for (const auto& [first, block] : m_extentByInode) {
    ReadExtent(block, ext, extent.Data());
    for (unsigned int k = 0; k < kInodesPerExtent; ++k) {
      const long long index = InoSrc2Used(first + k);
      if (index < 0 || !m_inUse.Get(static_cast<unsigned long long>(index))) continue;
      unsigned char* in = extent.Data() + k * kInodeBytes;
      Inode inode;
      inode.DecodeFrom(in);
      const unsigned long long a = inode.number;
      if (a <= 3 && a != kRootInode) continue;
      if (a >= limit)
        ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", a, kDamageNoOffset,
                                  "beyond the inode map's %llu inodes (slot %u of the extent at block %llu)", limit, k,
                                  block);
      const unsigned int type = inode.mode & kModeType;
      if (type == kModeDirectory && inode.nextIndex > kDirTableFirstIndex + kDirTableInlineEntries) {
        CopyDirTableTree(in + kTableAreaOffset, static_cast<int>(inode.nextIndex), page.Data(), true);
      } else if ((type == kModeRegular || (type == kModeSymlink && inode.size >= fs_jfs_resize_cpp::kInlineSymlinkLimit)) &&
                 inode.size > 0) {
        short counts[fs_jfs_resize_cpp::kLevels] = {};
        PrepareLevelBuffers(pages, counts, fs_jfs_resize_cpp::kLevels);
        unsigned int top = GetXtreeLevel(in + kTreeAreaOffset, pages[0]);
        PrepareLevelBuffers(pages, counts, fs_jfs_resize_cpp::kLevels);
        unsigned long long blocks = 0;
        CopyXtree(in + kTreeAreaOffset, pages, counts, top, top, blocks, true);
      }
    }
  }
  // The inode-map file's tree, in both copies.
  const unsigned long long b = m_dest->m_mapPages.size() - 1;
  unsigned long long c = 0;
  if (b > 16) {
    c = (b + 253) / 254;
    if (b > 4064) c += (b / 254 + 253) / 254;
  }
  c *= 2;
  if (c > 0xFFFFFFFFull - m_pagesToAllocate) Defragment();
  m_newPages += static_cast<unsigned int>(c);
  m_pagesToAllocate += static_cast<unsigned int>(c);
  // Directory pages that cannot move whole.
  const unsigned long long end = m_treePages.Count();
  for (unsigned long long t = SimpleFind(m_treePages, 0, 0, end); t != fs_jfs_resize_cpp::kNone; t = SimpleFind(m_treePages, t, 0, end)) {
    if (t + bpp <= end && SimpleCount(m_treePages, t, t + bpp) == bpp && SimpleCount(m_used, t, t + bpp) == bpp &&
        !IsRemappedExtent(t, static_cast<unsigned int>(bpp)))
      ++m_pagesToAllocate;
    t += bpp;
  }
}

// --- Blocks an overlapping copy would overwrite unread ---

void JFSProcessor::SaveEndangeredBlocks(unsigned char* buffer, unsigned long long capacity) {
  JFSProcessor& dst = *m_dest;
  const unsigned long long bs = m_blockSize, bpp = BlocksPerPage(), ext = kInodeExtentBytes / bs;
  unsigned long long saved = 0;
  AlignedBuffer one;
  one.Allocate(bs, std::max(sectorSize, 8u));
  auto keep = [&](unsigned long long b) {
    if (m_savedPages.count(b) != 0) return;
    if ((saved += bs) > fs_jfs_resize_cpp::kMaxSavedBytes) throw ResizeImpossible(COMMON_LOCATION);
    ReadExtent(b, 1, one.Data());
    m_savedPages.emplace(b, std::vector<unsigned char>(one.Data(), one.Data() + bs));
  };
  // The first inode extent lies below the data area, where free slots can
  // be: it is read from memory.
  for (unsigned long long b = m_firstAfterMetadata; b < m_firstAfterMetadata + ext; ++b) keep(b);

  // What lies under the destination's inode extents.
  Bitmap under;
  under.Init(blockCount, 0);
  for (const auto& [x, first] : dst.m_extentByBlock) {
    (void)first;
    for (unsigned long long k = 0; k < ext; ++k) {
      const unsigned long long pos = x + k + dst.m_axisOffset;
      if (pos < m_axisOffset || pos - m_axisOffset >= blockCount) continue;
      under.Set(pos - m_axisOffset, true);
    }
  }
  m_copiedEarly.Init(blockCount, 0);
  std::vector<unsigned long long> early;
  // Tree pages and directory pages, whole.
  const unsigned long long end = m_treePages.Count();
  for (unsigned long long t = SimpleFind(m_treePages, 0, 0, end); t != fs_jfs_resize_cpp::kNone; t = SimpleFind(m_treePages, t, 0, end)) {
    const unsigned long long e = std::min(t + bpp, end);
    if (SimpleCount(under, t, e) != 0) {
      if (m_used.Get(t)) {
        for (unsigned long long b = t; b < e; ++b) early.push_back(b);
      } else {
        for (unsigned long long b = t; b < e; ++b) keep(b);
      }
    }
    t += bpp;
  }
  for (unsigned long long b = SimpleFind(under, 0, 0, blockCount); b != fs_jfs_resize_cpp::kNone;
       b = SimpleFind(under, b + 1, 0, blockCount)) {
    if (m_treePages.Get(b)) continue;
    if (m_used.Get(b)) {
      early.push_back(b);
    } else if (ViewTest(m_views->sourceInodeView, b + m_axisOffset)) {
      // Inode blocks not covered exactly by a destination extent (those
      // the pool keeps safe).
      const auto it = m_extentByBlock.upper_bound(b);
      const unsigned long long start = std::prev(it)->first;
      const unsigned long long pos = start + m_axisOffset;
      const bool exact = pos >= dst.m_axisOffset && dst.m_extentByBlock.count(pos - dst.m_axisOffset) != 0;
      if (!exact) keep(b);
    }
  }
  if (early.empty()) return;
  std::sort(early.begin(), early.end());
  early.erase(std::unique(early.begin(), early.end()), early.end());
  // Their places are free slots: never a block still to be read.
  for (const unsigned long long b : early) {
    const unsigned long long target = m_used.Get(b) && m_treePages.Get(b) ? b : RemapBlock(b);
    (void)target;
    m_copiedEarly.Set(b, true);
  }
  AlignedBuffer page;
  page.Allocate(kPageBytes, std::max(sectorSize, 8u));
  unsigned long long pending = 0;
  m_earlyCopy = true;
  auto* numbers = reinterpret_cast<unsigned long long*>(buffer + capacity * bs);
  for (std::size_t at = 0; at < early.size();) {
    unsigned long long count = std::min<unsigned long long>(capacity - capacity % bpp, early.size() - at);
    std::copy(early.begin() + static_cast<std::ptrdiff_t>(at), early.begin() + static_cast<std::ptrdiff_t>(at + count),
              numbers);
    at += count;
    ReadAndUpdateBlocks(numbers, count, buffer, pending, page.Data());
    dst.WriteBlocks(numbers, count, buffer);
  }
  m_earlyCopy = false;
  if (pending != 0) ThrowInternal(COMMON_LOCATION, "Internal error: incomplete dir page found");
}

// --- The driver ---

unsigned int JFSProcessor::FilesetInodeStamp() {
  AlignedBuffer table;
  table.Allocate(kPageBytes, std::max(sectorSize, 8u));
  ReadBytes(kAggregateInodeTableOffset + kFilesetMapInode * kInodeBytes, kPageBytes, table.Data());
  Inode fileset;
  fileset.DecodeFrom(table.Data());
  if (!fileset.IsMetadataInode())
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", kFilesetMapInode,
                              kAggregateInodeTableOffset + kFilesetMapInode * kInodeBytes,
                              "the fileset inode map is not a metadata inode");
  return fileset.stamp;
}

void JFSProcessor::PlaceTreePagePool() {
  const unsigned long long bpp = BlocksPerPage();
  CalculatePages();
  const unsigned long long u = CountUnmappedPages(fs_jfs_resize_cpp::kNone);
  if (u + m_pagesToAllocate > 0 && FindFreeDestExtent(0, bpp, u + m_pagesToAllocate - 1) == fs_jfs_resize_cpp::kNone) Defragment();
  m_pagePoolStart = u + m_pagesToAllocate > 0 ? FindFreeDestExtent(m_firstPageSlot, bpp, u) : fs_jfs_resize_cpp::kNone;
  if (m_pagesToAllocate > 0 && m_pagePoolStart == fs_jfs_resize_cpp::kNone) Defragment();
}

void JFSProcessor::ForEachDirPageInPlace(const std::function<bool(unsigned long long)>& visit) const {
  const unsigned long long bpp = BlocksPerPage();
  const unsigned long long end = m_treePages.Count();
  for (unsigned long long b = SimpleFind(m_treePages, 0, 0, end); b != fs_jfs_resize_cpp::kNone;
       b = SimpleFind(m_treePages, b, 0, end)) {
    if (b + bpp > end || SimpleCount(m_treePages, b, b + bpp) != bpp)
      ThrowInternal(COMMON_LOCATION, "Internal error: incomplete dir page found");
    if (SimpleCount(m_used, b, b + bpp) == bpp &&
        SimpleCount(m_views->destDataView, b + m_axisOffset, b + m_axisOffset + bpp) == bpp)
      if (!visit(b)) return;
    b += bpp;
  }
}

void JFSProcessor::CopyUsedInodes(JFSProcessor& dst, unsigned char* buffer, unsigned long long k,
                                  unsigned char** pages, bool overlap) {
  const unsigned long long bs = m_blockSize, ipb = m_inodesPerBlock;
  const unsigned long long used = m_inodeCount - m_freeInodes;
  const unsigned int parts = BlockCopyQueue::Parts(&dst, disk);
  const unsigned long long c = parts * ((k * (bs + 8) - 2 * bs) / ((bs + 8) * parts + 8 * ipb));
  unsigned char* sourceBlock = buffer + c * bs;
  auto* numbers = reinterpret_cast<unsigned long long*>(buffer + (c + 2) * bs);
  auto* list = numbers + c;
  BlockCopyQueue queue(numbers, c, buffer, &dst, disk, 1);
  const unsigned long long threshold = ipb * (c / parts - 1);
  unsigned long long length = 0, collected = 0, current = fs_jfs_resize_cpp::kNone;
  const unsigned long long slots = m_extentSlots.Count() * kInodesPerExtent;
  for (unsigned long long j = 0; collected < used && j < slots;) {
    if (!m_extentSlots.Get(j / kInodesPerExtent)) {
      j += kInodesPerExtent;
      continue;
    }
    if (length > threshold) {
      const unsigned long long batch = length / ipb * ipb;
      CopyInodes(queue, list, batch, current, sourceBlock, pages, overlap);
      std::copy(list + batch, list + length, list);
      length -= batch;
    }
    for (unsigned long long e = j + ipb; j < e; ++j) {
      const long long index = InoSrc2Used(j);
      if (index >= 0 && m_inUse.Get(static_cast<unsigned long long>(index))) {
        list[length++] = j;
        ++collected;
      }
    }
  }
  if (length > 0) CopyInodes(queue, list, length, current, sourceBlock, pages, overlap);
  queue.Finish();
}

void JFSProcessor::ClearInodeExtentTail(JFSProcessor& dst, unsigned char* buffer) {
  const unsigned long long bs = m_blockSize, ipb = m_inodesPerBlock;
  const unsigned long long ext = kInodeExtentBytes / bs;
  const unsigned long long used = m_inodeCount - m_freeInodes;
  const unsigned long long r = (used + ipb - 1) / ipb % ext;
  if (r == 0) return;
  const unsigned long long last = dst.m_extentByInode.rbegin()->second;
  if (dst.DestUsedAny(last + r, ext - r))
    ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", last + r, (last + r) * m_blockSize,
                                    "the tail of the last inode extent is already in use");
  dst.SetDestUsed(last + r, ext - r);
  std::memset(buffer, 0, (ext - r) * bs);
  dst.Write((last + r) * dst.blockSectors, (ext - r) * dst.blockSectors, buffer);
}

void JFSProcessor::CopyContent(JFSProcessor& dst, unsigned char* buffer, unsigned long long k,
                               unsigned char* dirPage) {
  const unsigned long long bs = m_blockSize, bpp = BlocksPerPage();
  BlockCopyQueue queue(reinterpret_cast<unsigned long long*>(buffer + k * bs), k, buffer, &dst, disk, 1);
  unsigned long long pending = 0, count = 0, found = 0, inPage = 0;
  const auto& moves = *m_views->contentMoves;
  auto flush = [&]() {
    if (count == 0) return;
    ReadAndUpdateBlocks(queue.List(), count, queue.Buffer(), pending, dirPage);
    queue.WriteBlocks(count);
    count = 0;
  };
  for (unsigned long long x = moves.Find(0, 0, fs_jfs_resize_cpp::kNone); x != fs_jfs_resize_cpp::kNone; x = moves.Find(x + 1, 0, fs_jfs_resize_cpp::kNone)) {
    ++found;
    const unsigned long long b = x - m_axisOffset;
    if (m_copiedEarly.Count() != 0 && m_copiedEarly.Get(b)) continue;
    const bool dirBlock = m_treePages.Get(b);
    // Batches end between directory pages.
    if (dirBlock && inPage == 0 && queue.Capacity() - count < bpp) flush();
    if (dirBlock) inPage = (inPage + 1) % bpp;
    queue.List()[count++] = b;
    if (count == queue.Capacity()) flush();
  }
  if (found < m_contentMoveCount) ThrowInternal(COMMON_LOCATION, "Internal error: BU.Find() failed");
  flush();
  if (pending != 0) ThrowInternal(COMMON_LOCATION, "Internal error: incomplete dir page found");
  queue.Finish();
}

void JFSProcessor::RewriteDirPagesInPlace(JFSProcessor& dst, unsigned char* buffer, unsigned long long k,
                                          unsigned char* dirPage, unsigned long long inPlace) {
  if (inPlace == 0) return;
  const unsigned long long bs = m_blockSize, bpp = BlocksPerPage();
  auto* numbers = reinterpret_cast<unsigned long long*>(buffer + k * bs);
  unsigned long long count = 0, pending = 0, left = inPlace;
  auto flush = [&]() {
    if (count == 0) return;
    ReadAndUpdateBlocks(numbers, count, buffer, pending, dirPage);
    dst.WriteBlocks(numbers, count, buffer);
    count = 0;
  };
  ForEachDirPageInPlace([&](unsigned long long b) {
    if (count + bpp > k) flush();
    for (unsigned long long i = 0; i < bpp; ++i) numbers[count++] = b + i;
    return --left > 0;
  });
  if (left != 0) ThrowInternal(COMMON_LOCATION, "Internal error: BlockBitmap2.Find() failed");
  flush();
}

void JFSProcessor::WriteBlockMap() {
  const unsigned long long n = BlockMapPages();
  AlignedBuffer map;
  map.Allocate(n * kPageBytes, kPageBytes);
  std::memset(map.Data(), 0, n * kPageBytes);
  InitBitmapPages(m_used, map.Data());
  InitBitmapCtrlPage(map.Data());
  const unsigned int level = blockCount > (1ull << 23) ? 1 : 0;
  unsigned long long index = 3 - level;
  InitDmapctlTree(map.Data(), level, 0, blockCount, index, &reinterpret_cast<dbmap_t*>(map.Data())->maxFree);
  Write(kBlockMapOffset / sectorSize, n * m_sectorsPerPage, map.Data());
  UpdateProgress();
}

void JFSProcessor::WriteSuperblocks(const unsigned char* reserved, unsigned int time, const unsigned char* logUuid) {
  Write(0, 32768 / sectorSize, reserved);
  AlignedBuffer super;
  super.Allocate(kPageBytes, std::max(sectorSize, 8u));
  InitSuperblock(super.Data(), time, logUuid);
  Write(kSuperblockOffset / sectorSize, m_sectorsPerPage, super.Data());
  Write(kSecondarySuperblockOffset / sectorSize, m_sectorsPerPage, super.Data());
  UpdateProgress();
  m_state = 0;
  m_version = 1;
  m_read = false;
}

unsigned long long JFSProcessor::ResizeTo(JFSProcessor& dst) {
  const unsigned long long bs = m_blockSize, spb = blockSectors;
  const unsigned long long ext = kInodeExtentBytes / bs;
  const bool overlap = fs_jfs_resize_cpp::Overlapping(*this, dst);
  // The source's log is read for its replayed pages while blocks move.
  if (overlap && !m_overlay.empty()) throw ResizeImpossible(COMMON_LOCATION);

  // The reserved area travels with the volume.
  AlignedBuffer reserved;
  reserved.Allocate(32768, std::max({sectorSize, dst.sectorSize, 8u}));
  Read(0, 32768 / sectorSize, reserved.Data());
  const unsigned int inodeStamp = FilesetInodeStamp();

  PrepareResize(dst);
  struct Release {
    JFSProcessor& p;
    ~Release() { p.ReleaseResize(); }
  } release{*this};

  // 7 to 9. Room for the tree pages, before anything is written.
  PlaceTreePagePool();

  // 10. Directory pages that stay where they are.
  unsigned long long inPlace = 0;
  ForEachDirPageInPlace([&](unsigned long long) {
    ++inPlace;
    return true;
  });

  // 11. What the destination will count as written.
  const unsigned long long spp = m_sectorsPerPage;
  const unsigned long long journalPages = dst.blockSectors * dst.m_logLength / dst.m_sectorsPerPage / 4 * 4;
  const unsigned long long extents = dst.m_extentByInode.size();
  const unsigned long long total = spb * (m_contentMoveCount + dst.m_firstAfterMetadata + extents * ext) + 2 +
                                   spp * (inPlace + (journalPages - 1) + m_newPages + dst.m_mapPages.size());
  dst.sectorsToCopy = dst.sectorsWritten + total;
  dst.progress.Init(total, dst.sectorSize);

  // 12. Working memory.
  const unsigned long long k = std::max<unsigned long long>(4, fs_jfs_resize_cpp::kWorkingBytes / (bs + 8));
  AlignedBuffer work, levels, dirPage;
  work.Allocate(k * (bs + 8), std::max({sectorSize, dst.sectorSize, 8u}));
  levels.Allocate(fs_jfs_resize_cpp::kLevels * fs_jfs_resize_cpp::kLevelBufferBytes, std::max({sectorSize, dst.sectorSize, 8u}));
  dirPage.Allocate(kPageBytes, std::max({sectorSize, dst.sectorSize, 8u}));
  unsigned char* buffer = work.Data();
  unsigned char* pages[fs_jfs_resize_cpp::kLevels];
  for (unsigned int l = 0; l < fs_jfs_resize_cpp::kLevels; ++l) pages[l] = levels.Data() + l * fs_jfs_resize_cpp::kLevelBufferBytes;

  // 13.
  if (m_mapPages.size() < 2)
    ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode map", kDamageSingle, kDamageNoOffset,
                                    "%llu pages, fewer than 2", static_cast<unsigned long long>(m_mapPages.size()));

  if (overlap) SaveEndangeredBlocks(buffer, k);

  // 14 to 17. The inodes, the tail of their last extent, the content and
  // the directory pages rewritten in place.
  CopyUsedInodes(dst, buffer, k, pages, overlap);
  ClearInodeExtentTail(dst, buffer);
  CopyContent(dst, buffer, k, dirPage.Data());
  RewriteDirPagesInPlace(dst, buffer, k, dirPage.Data(), inPlace);

  // 18 to 20. The journal, the aggregate metadata and the inode map.
  unsigned char logUuid[16];
  dst.CreateJournal(logUuid);
  dst.CreateAggregateInodeMetadata(inodeStamp);
  WriteInodeMapTree();
  dst.CreateInodeMap();

  // 21.
  m_used.Init(0, 0);
  m_treePages.Init(0, 0);
  m_read = false;
  dst.minimalCloneSectors = CalculateMinimalCloneSize(dst.m_used) * dst.blockSectors;
  dst.freeBlocks = dst.blockCount - SimpleCount(dst.m_used, 0, dst.m_used.Count());

  // 22 and 23. The block map, the reserved area as it was, and the
  // superblocks.
  dst.WriteBlockMap();
  dst.WriteSuperblocks(reserved.Data(), m_time, logUuid);

  // 24.
  dst.CheckSectorsCopied();
  return dst.sectorsWritten;
}

}  // namespace resizer
