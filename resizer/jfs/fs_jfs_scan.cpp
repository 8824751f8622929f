// The scan of every allocated inode: its kind is counted and every block
// its extent trees, directory trees and directory index table own is
// claimed exactly once. Also the block reads that apply a virtual log
// replay's after-images.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/jfs/jfs_format.h"

namespace resizer {

using namespace jfs;

namespace fs_jfs_scan_cpp { namespace {

// Symbolic links shorter than this keep their target in the inode, over
// the tree root and the inline extended-attribute area behind it; the
// kernel decides by the size alone.
constexpr unsigned long long kInlineSymlinkLimit = 256;
constexpr unsigned int kMaxLinks = 65535;

} }  // namespace fs_jfs_scan_cpp

// --- Block reads ---

void JFSProcessor::ReadExtent(unsigned long long block, unsigned long long count, void* buffer) {
  Read(block * blockSectors, count * blockSectors, buffer);
  if (!m_overlay.empty()) ApplyOverlay(block, count, static_cast<unsigned char*>(buffer));
}

void JFSProcessor::ReadBlocks(const unsigned long long* blocks, unsigned long long count, void* buffer) {
  auto* out = static_cast<unsigned char*>(buffer);
  for (unsigned long long i = 0; i < count;) {
    unsigned long long n = 1;
    while (i + n < count && blocks[i + n] == blocks[i] + n) ++n;
    ReadExtent(blocks[i], n, out + i * m_blockSize);
    i += n;
  }
}

void JFSProcessor::ApplyOverlay(unsigned long long block, unsigned long long count, unsigned char* buffer) {
  const long long bytes = static_cast<long long>(count * m_blockSize);
  const unsigned long long bpp = BlocksPerPage();
  replay_info from;
  from.block = block >= bpp ? block - bpp : 0;
  from.offset = 0;
  std::vector<unsigned char> words;
  // What the page's after-images ask for: a new or extended dtree page's
  // free-slot list, and those of the new dtree roots of its inodes.
  bool rebuildPage = false;
  unsigned int rebuildRoots = 0;
  for (auto it = m_overlay.upper_bound(from); it != m_overlay.end() && it->block < block + count; ++it) {
    const long long at = static_cast<long long>(it->block - block) * m_blockSize + it->offset;
    if (it->block >= block && at >= 0 && at + it->length <= bytes && it->length > 0) {
      const unsigned int n = (static_cast<unsigned int>(it->length) + 3) / 4;
      words.resize(4 * n);
      int offset = static_cast<int>(it->logPosition % kPageBytes);
      unsigned int page = it->logPosition / kPageBytes;
      ReadLogWords(n, words.data(), offset, page, words.size());
      // The entry's bytes end at its log position.
      std::memcpy(buffer + at, words.data() + (4 * n - static_cast<unsigned int>(it->length)),
                  static_cast<std::size_t>(it->length));
      if ((it->type & replay_info::kXtreeEntries) != 0)
        for (long long e = 0; e + static_cast<long long>(kXtreeSlotBytes) <= it->length; e += kXtreeSlotBytes)
          buffer[at + e] &= static_cast<unsigned char>(~0x03);
    }
    const unsigned short type = it->type & static_cast<unsigned short>(~replay_info::kXtreeEntries);
    if (type == kRedoNewDtreePage || type == kRedoExtendedDtreePage) rebuildPage = true;
    if (type == kRedoNewDtreeRoot && it->offset >= 0)
      rebuildRoots |= 1u << (static_cast<unsigned int>(it->offset) / kInodeBytes % 8);
    const auto next = std::next(it);
    if (next != m_overlay.end() && next->block == it->block) continue;
    // After the page's last after-image, as a real replay rebuilds them.
    const bool whole =
        it->block >= block && (it->block - block + bpp) * m_blockSize <= static_cast<unsigned long long>(bytes);
    if (whole) {
      unsigned char* page = buffer + (it->block - block) * m_blockSize;
      bool ok = !rebuildPage || InitDtreeFreeList(page, false, m_blockSize);
      for (unsigned int i = 0; i < 8; ++i)
        if ((rebuildRoots & (1u << i)) != 0)
          ok = ok && InitDtreeFreeList(page + i * kInodeBytes + kTreeAreaOffset, true, m_blockSize);
      if (!ok) ThrowInternal(COMMON_LOCATION, "Internal error: invalid dir entry");
    }
    rebuildPage = false;
    rebuildRoots = 0;
  }
}

void JFSProcessor::ReadLogWords(unsigned int count, unsigned char* destination, int& offset, unsigned int& page,
                                std::size_t capacity) {
  const int w = (offset - static_cast<int>(kLogPageHeader)) / 4;
  if (w <= 0 || count > static_cast<unsigned int>(w) + 1020 || offset > static_cast<int>(kLogPageTrailer) ||
      4ull * count > capacity)
    ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid log record");
  if (m_logPages == 0) {
    // The record area's size comes from the log superblock.
    AlignedBuffer super;
    super.Allocate(kPageBytes, sectorSize);
    Read(LogPageSector(1), m_sectorsPerPage, super.Data());
    LogSuperblock log;
    log.DecodeFrom(super.Data());
    if (log.magic == kLogMagic && log.size >= 3 &&
        static_cast<unsigned long long>(log.size) * kPageBytes <= m_logLength * m_blockSize)
      m_logPages = log.size;
  }
  if (page < 2 || page >= m_logPages) ThrowInternal(COMMON_LOCATION, "Internal error: Log replay: invalid log record");
  AlignedBuffer data;
  data.Allocate(kPageBytes, sectorSize);
  Read(LogPageSector(page), m_sectorsPerPage, data.Data());
  if (count < static_cast<unsigned int>(w)) {
    std::memcpy(destination, data.Data() + offset - 4 * count, 4 * count);
    offset -= static_cast<int>(4 * count);
    return;
  }
  const unsigned int rest = count - static_cast<unsigned int>(w);
  std::memcpy(destination + 4 * rest, data.Data() + kLogPageHeader, 4 * static_cast<unsigned int>(w));
  page = page == 2 ? m_logPages - 1 : page - 1;
  offset = static_cast<int>(kLogPageTrailer - 4 * rest);
  if (rest > 0) {
    Read(LogPageSector(page), m_sectorsPerPage, data.Data());
    std::memcpy(destination, data.Data() + offset, 4 * rest);
  }
}

// --- Inodes ---

int JFSProcessor::ProcessInode(const unsigned char* raw, unsigned long long expected, unsigned char* buffers) {
  Inode inode;
  inode.DecodeFrom(raw);
  if (inode.fileset != kFileset)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset, "fileset %u, not %u", inode.fileset,
                              static_cast<unsigned int>(kFileset));
  // An inode released but still marked in the map is empty; the fileset's
  // first four are the file system's own and stay in use whatever they
  // hold (jfs_fsck takes them so).
  if (expected > 3 && inode.number != 0 && inode.stamp != 0 && inode.extent.address != 0 &&
      inode.extent.length != 0 && inode.mode == 0 && inode.links == 0 && inode.size == 0)
    return 0;
  if (m_mapPages.empty() || inode.number >= (m_mapPages.size() - 1) * kInodesPerIag || inode.number != expected)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset, "numbered %u", inode.number);
  if (inode.number == 0 || inode.number == 1 || inode.number == 3) return 1;
  const unsigned int type = inode.mode & kModeType;
  if (inode.links > fs_jfs_scan_cpp::kMaxLinks)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset, "%u links, more than %u",
                              inode.links, fs_jfs_scan_cpp::kMaxLinks);
  if (inode.number == kRootInode && (type != kModeDirectory || inode.links == 0))
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                              "the root folder with mode 0%o and %u links", inode.mode, inode.links);
  const auto extent = m_extentByInode.find(inode.number & ~static_cast<unsigned long long>(kInodesPerExtent - 1));
  if (extent == m_extentByInode.end() || extent->second != inode.extent.address)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                              "its own extent at block %llu is not the inode map's",
                              static_cast<unsigned long long>(inode.extent.address));

  // The mode's inline-attribute bit says whether the inline area is free,
  // not where the attributes are: an extent is named by the descriptor
  // alone. Its shape is checked before the trees, whose block count
  // includes it.
  const bool hasEaExtent = (inode.eaFlags & kDataExtent) != 0;
  if (hasEaExtent) {
    // The extent holds the attributes' bytes, so its length follows from
    // their size.
    const unsigned long long needed = (static_cast<unsigned long long>(inode.eaSize) + m_blockSize - 1) / m_blockSize;
    const Pxd& x = inode.ea;
    if (x.address < m_dataStart || x.End() > blockCount || x.length == 0 || x.length != needed)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "inode", expected, x.address * m_blockSize,
                                        "an extended attribute extent of %u blocks at %llu for %u bytes", x.length,
                                        static_cast<unsigned long long>(x.address), inode.eaSize);
  }

  // The root copies of this walk: the first 8 bytes of a root are cleared.
  unsigned char root[288];
  switch (type) {
    case kModeFifo:
      ++m_fifos;
      break;
    case kModeCharDevice:
      ++m_charDevices;
      break;
    case kModeBlockDevice:
      ++m_blockDevices;
      break;
    case kModeSocket:
      ++m_sockets;
      break;
    case kModeRegular:
    case kModeSymlink: {
      if (type == kModeRegular) {
        ++fileCount;
        m_linkSum += inode.links;
      } else {
        ++m_symlinks;
        if (inode.size < fs_jfs_scan_cpp::kInlineSymlinkLimit) break;
      }
      if ((inode.rootFlags & kTreeRoot) == 0)
        ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                  "a %s without an extent tree root", type == kModeRegular ? "file" : "symbolic link");
      std::memcpy(root, raw + kTreeAreaOffset, sizeof root);
      const unsigned int depth = GetXtreeLevel(root, buffers);
      unsigned long long found = 0;
      m_xtreeEnd = 0;
      ScanXtree(root, kXtreeRootSlots, found, depth, buffers, 0);
      // A file's data ends at its size: a block past it is damage (jfs_fsck
      // refuses it too), and on a file of size 0 the copy would leave it at
      // its old place.
      const unsigned long long sizeBlocks = inode.size / m_blockSize + (inode.size % m_blockSize != 0 ? 1 : 0);
      if (type == kModeRegular && m_xtreeEnd > sizeBlocks)
        ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                  "extents up to block %llu of a file of %llu bytes", m_xtreeEnd,
                                  static_cast<unsigned long long>(inode.size));
      // The inode's block count includes its extended attributes' extent.
      if (hasEaExtent) found += inode.ea.length;
      if (found != inode.blocks) {
        if (type == kModeRegular)
          ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                    "%llu blocks in its extents, %llu in the inode", found,
                                    static_cast<unsigned long long>(inode.blocks));
        ThrowInternal(COMMON_LOCATION, "Internal error: corrupt symlink found");
      }
      break;
    }
    case kModeDirectory: {
      if (inode.size == 0 || inode.nextIndex < 2)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                      "a folder of %llu bytes with next index %u",
                                      static_cast<unsigned long long>(inode.size), inode.nextIndex);
      ++directoryCount;
      const unsigned int e = inode.nextIndex;
      if (e <= 2) {
        if (inode.size != 1 && inode.size != 256)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                        "an empty folder of %llu bytes", static_cast<unsigned long long>(inode.size));
      } else if (e <= 2 + kDirTableInlineEntries) {
        if (inode.size + 16 != 8ull * e)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                        "a folder of %llu bytes with next index %u",
                                        static_cast<unsigned long long>(inode.size), e);
        ScanDirTable(raw + kTableAreaOffset, kDirTableFirstIndex, kDirTableInlineEntries, e);
      } else {
        unsigned char table[96];
        std::memcpy(table, raw + kTableAreaOffset, sizeof table);
        XtreeHeader head;
        head.DecodeFrom(table);
        if ((head.flags & kTreeRoot) == 0)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                        "the folder's table tree has no root");
        const unsigned int depth = GetXtreeLevel(table, buffers);
        unsigned long long found = 0;
        ScanXtree(table, kXtreeTableRootSlots, found, depth, buffers, e);
        if (found * m_blockSize != inode.size)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "inode", expected, kDamageNoOffset,
                                        "%llu table blocks for a folder of %llu bytes", found,
                                        static_cast<unsigned long long>(inode.size));
      }
      std::memcpy(root, raw + kTreeAreaOffset, sizeof root);
      const unsigned int depth = GetDtreeLevel(root, buffers);
      ScanDtree(root, true, depth, buffers);
      m_directoryParents.push_back(
          Common::LoadLE32(reinterpret_cast<const dtree_root_header_t*>(raw + kTreeAreaOffset)->parent));
      break;
    }
    default:
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", expected, kDamageNoOffset, "mode 0%o is of no file type",
                                inode.mode);
  }

  if (hasEaExtent) {
    Claim(inode.ea.address, inode.ea.length, true, false);
    m_dataBlocks += inode.ea.length;
  }
  if (type == kModeRegular) fileBytes += inode.size;
  return 1;
}

// --- Extent trees ---

unsigned int JFSProcessor::GetXtreeLevel(const unsigned char* root, unsigned char* buffer) {
  XtreeHeader head;
  head.DecodeFrom(root);
  const unsigned long long bpp = BlocksPerPage();
  unsigned long long current = 0;
  for (unsigned int depth = 0;; ++depth) {
    if ((head.flags & kTreeLeaf) != 0) return depth;
    if ((head.flags & kTreeInternal) == 0)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, current == 0 ? "extent tree root" : "extent tree page",
                                current == 0 ? kDamageSingle : current, current * m_blockSize,
                                "neither leaf nor internal at depth %u", depth);
    const unsigned char* page = depth == 0 ? root : buffer;
    if (head.nextIndex <= kXtreeFirstEntry) return depth + 1;
    if (depth >= kMaxTreeDepth)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, current == 0 ? "extent tree root" : "extent tree page",
                                current == 0 ? kDamageSingle : current, current * m_blockSize, "deeper than %u levels",
                                static_cast<unsigned int>(kMaxTreeDepth));
    XtreeEntry first;
    first.DecodeFrom(page + kXtreeFirstEntry * kXtreeSlotBytes);
    if (first.extent.length != bpp || first.extent.End() > blockCount || first.extent.address == current)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, current == 0 ? "extent tree root" : "extent tree page",
                                current == 0 ? kDamageSingle : current, current * m_blockSize,
                                "a first child of %u blocks at %llu", first.extent.length,
                                static_cast<unsigned long long>(first.extent.address));
    current = first.extent.address;
    // An overlapping move may have written over the page already, after
    // keeping its blocks.
    ReadSourcePage(current, buffer);
    head.DecodeFrom(buffer);
  }
}

void JFSProcessor::ScanXtree(unsigned char* page, unsigned int slots, unsigned long long& found, unsigned int level,
                             unsigned char* buffers, unsigned int nextIndex) {
  XtreeHeader head;
  head.DecodeFrom(page);
  if ((head.flags & kTreeRoot) != 0) std::memset(page, 0, 8);
  if (head.nextIndex > slots)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent tree page", head.self.address, kDamageNoOffset,
                              "%u entries, room for %u", static_cast<unsigned int>(head.nextIndex), slots);
  const bool tableMode = nextIndex != 0;
  const bool leaf = (head.flags & kTreeLeaf) != 0, internal = (head.flags & kTreeInternal) != 0;
  const unsigned long long bpp = BlocksPerPage();
  if (leaf && !internal && level == 0) {
    for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
      XtreeEntry entry;
      entry.DecodeFrom(page + s * kXtreeSlotBytes);
      const Pxd& x = entry.extent;
      if (!tableMode) {
        Claim(x.address, x.length, true, false);
        m_dataBlocks += x.length;
        m_xtreeEnd = std::max<unsigned long long>(m_xtreeEnd, entry.offset + x.length);
      } else {
        if (static_cast<unsigned long long>(x.length) * blockSectors > m_sectorsPerPage)
          ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table extent", x.address, x.address * m_blockSize,
                                        "%u blocks, more than a page", x.length);
        if (x.End() > blockCount)
          ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "directory table extent", x.address, x.address * m_blockSize,
                                          "%u blocks beyond the volume's %llu", x.length, blockCount);
        Claim(x.address, x.length, false, true);
        unsigned char* table = buffers + 4 * kPageBytes;
        ReadPage(x.address, table);
        ++m_directoryPages;
        // Index i sits at byte 8 (i - 2) of the table file.
        const unsigned long long firstIndex =
            kDirTableFirstIndex + entry.offset * m_blockSize / sizeof(dir_table_entry_t);
        ScanDirTable(table, firstIndex, x.length * m_blockSize / sizeof(dir_table_entry_t), nextIndex);
      }
      found += x.length;
    }
    return;
  }
  if (!internal || leaf || level == 0)
    ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent tree page", head.self.address, kDamageNoOffset, "level %u is %s",
                              level,
                              leaf == internal ? "both leaf and internal, or neither" : leaf ? "a leaf above the bottom" : "internal at the bottom");
  for (unsigned int s = kXtreeFirstEntry; s < head.nextIndex; ++s) {
    XtreeEntry entry;
    entry.DecodeFrom(page + s * kXtreeSlotBytes);
    const Pxd& x = entry.extent;
    if (x.length != bpp)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "extent tree page", x.address, x.address * m_blockSize,
                                "a child of %u blocks, a page is %llu", x.length, bpp);
    Claim(x.address, x.length, false, true);
    unsigned char* child = buffers + (level - 1) * kPageBytes;
    ReadPage(x.address, child);
    // A file's block count includes its tree's internal pages; a
    // directory's table size counts only the table's own pages.
    if (tableMode) {
      ++m_directoryPages;
    } else {
      ++m_xtreeInternalPages;
      found += bpp;
    }
    ScanXtree(child, kXtreePageSlots, found, level - 1, buffers, nextIndex);
  }
}

// --- Directory trees ---

unsigned int JFSProcessor::GetDtreeLevel(const unsigned char* root, unsigned char* buffer) {
  DtreePage page;
  if (!page.DecodeRoot(root))
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory tree root", kDamageSingle, kDamageNoOffset,
                                  "more than eight entries");
  if ((page.flags & kTreeRoot) == 0) ThrowInternal(COMMON_LOCATION, "Internal error: corrupt dtree root in GetDtreeLevel");
  const unsigned long long bpp = BlocksPerPage();
  const unsigned char* slots = root;
  unsigned long long current = 0;
  for (unsigned int depth = 0;; ++depth) {
    if ((page.flags & kTreeLeaf) != 0) return depth;
    if ((page.flags & kTreeInternal) == 0 || page.entries <= 0)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, current == 0 ? "directory tree root" : "directory page",
                                    current == 0 ? kDamageSingle : current, current * m_blockSize,
                                    "neither leaf nor internal, or %d entries", page.entries);
    if (depth >= kMaxTreeDepth)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, current == 0 ? "directory tree root" : "directory page",
                                    current == 0 ? kDamageSingle : current, current * m_blockSize,
                                    "deeper than %u levels", static_cast<unsigned int>(kMaxTreeDepth));
    const unsigned int slot = page.table[0];
    if (slot >= page.slots)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, current == 0 ? "directory tree root" : "directory page",
                                    current == 0 ? kDamageSingle : current, current * m_blockSize,
                                    "first entry names slot %u of %u", slot, page.slots);
    const Pxd child = DecodePxd(slots + slot * kDtreeSlotBytes);
    if (child.length != bpp || child.End() > blockCount || child.address == current)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", child.address, child.address * m_blockSize,
                                    "a first child of %u blocks", child.length);
    current = child.address;
    ReadPage(current, buffer);
    if (!page.DecodePage(buffer, m_blockSize))
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", current, current * m_blockSize,
                                    "does not decode");
    slots = buffer;
  }
}

void JFSProcessor::ScanDtree(const unsigned char* data, bool root, unsigned int level, unsigned char* buffers) {
  DtreePage page;
  if (root ? !page.DecodeRoot(data) : !page.DecodePage(data, m_blockSize))
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, root ? "directory tree root" : "directory page",
                                  root ? kDamageSingle : page.self.address, kDamageNoOffset, "does not decode");
  const bool leaf = (page.flags & kTreeLeaf) != 0;
  if (!leaf && level == 0)
    ThrowDamage<CorruptDirectory>(COMMON_LOCATION, root ? "directory tree root" : "directory page",
                                  root ? kDamageSingle : page.self.address, kDamageNoOffset, "internal at the bottom");
  if (!root) {
    const auto& head = *reinterpret_cast<const dtree_header_t*>(data);
    for (const unsigned long long link : {Common::LoadLE64(head.next), Common::LoadLE64(head.previous)})
      if (link != 0) m_dtreeLinks.push_back(link);
  }
  const unsigned long long bpp = BlocksPerPage();
  for (int e = 0; e < page.entries; ++e) {
    const unsigned int slot = page.table[e];
    if (slot >= page.slots)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, root ? "directory tree root" : "directory page",
                                    root ? kDamageSingle : page.self.address, kDamageNoOffset,
                                    "entry %d names slot %u of %u", e, slot, page.slots);
    const unsigned char* entry = data + slot * kDtreeSlotBytes;
    if (leaf) {
      const auto& raw = *reinterpret_cast<const dtree_leaf_entry_t*>(entry);
      const unsigned long long n = Common::LoadLE32(raw.inode);
      const unsigned long long extentSlot = n / kInodesPerExtent;
      if (extentSlot >= m_extentSlots.Count() || !m_extentSlots.Get(extentSlot))
        ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode", n, kDamageNoOffset,
                                        "named in a folder but in no inode extent");
      const long long i = InoSrc2Used(n);
      if (!m_inUse.Get(static_cast<unsigned long long>(i))) {
        // An inode the scan found empty but a directory names: in use
        // after all.
        if (m_emptied.Count() <= static_cast<unsigned long long>(i) || !m_emptied.Get(i))
          ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode", n, kDamageNoOffset,
                                          "named in a folder but not in use");
        m_inUse.Set(i, true);
        --m_freeInodes;
      }
    } else {
      const Pxd child = DecodePxd(entry);
      if (child.length != bpp || child.End() > blockCount)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory page", child.address, child.address * m_blockSize,
                                      "a child of %u blocks, a page is %llu", child.length, bpp);
      Claim(child.address, child.length, true, true);
      unsigned char* buffer = buffers + (level - 1) * kPageBytes;
      ReadPage(child.address, buffer);
      ++m_directoryPages;
      ScanDtree(buffer, false, level - 1, buffers);
    }
    // The name's continuation slots: a chain can never be longer than the
    // page has slots, so a longer one loops.
    signed char next = static_cast<signed char>(entry[leaf ? offsetof(dtree_leaf_entry_t, next)
                                                           : offsetof(dtree_internal_entry_t, next)]);
    unsigned int current = slot, steps = 0;
    while (next != kNoSlot) {
      const unsigned int s = static_cast<unsigned char>(next);
      if (s >= page.slots || s == current || ++steps > page.slots)
        ThrowDamage<CorruptDirectory>(COMMON_LOCATION, root ? "directory tree root" : "directory page",
                                      root ? kDamageSingle : page.self.address, kDamageNoOffset,
                                      "a name's slot chain loops or leaves the page at slot %u", s);
      current = s;
      next = static_cast<signed char>(data[s * kDtreeSlotBytes]);
    }
  }
}

void JFSProcessor::ScanDirTable(const unsigned char* entries, unsigned long long firstIndex,
                                unsigned long long areaEntries, unsigned int nextIndex) {
  unsigned long long previous = 0;
  for (unsigned long long k = 0; k < areaEntries; ++k) {
    const unsigned long long index = firstIndex + k;
    if (index >= nextIndex) break;
    DirTableEntry entry;
    entry.DecodeFrom(entries + k * sizeof(dir_table_entry_t));
    if (entry.flag != 1 || entry.page == 0 || entry.page == previous) continue;
    if (entry.page < m_dataStart || entry.page >= blockCount)
      ThrowDamage<CorruptDirectory>(COMMON_LOCATION, "directory table entry", index, kDamageNoOffset,
                                    "names block %llu outside the data area",
                                    static_cast<unsigned long long>(entry.page));
    if (Claimed(entry.page, 1))
      ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "directory table page", entry.page, entry.page * m_blockSize,
                                      "already in use by another object");
    previous = entry.page;
  }
}

}  // namespace resizer
