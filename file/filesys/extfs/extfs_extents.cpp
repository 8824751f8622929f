// Extent trees: lookup with whole holes, allocation with leaf joins, node
// splits and root growth, and freeing of ranges after a dry run that
// checks every block first.

#include "file/filesys/extfs/extfs_extents.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_allocator.h"

namespace extfs {

namespace extfs_extents_cpp { namespace {

constexpr unsigned long long kLogicalLimit = 1ull << 32;
constexpr unsigned int kEntrySize = 12;

unsigned int MaxLength(bool uninitialized) {
  return uninitialized ? kInitializedExtentMax - 1 : kInitializedExtentMax;
}

std::uint32_t SearchKey(unsigned long long logical) {
  return logical >= kLogicalLimit ? 0xFFFFFFFFu : static_cast<std::uint32_t>(logical);
}

unsigned long long ChildBlock(const ext4_extent_idx& idx) {
  return idx.ei_leaf_lo.get() | static_cast<unsigned long long>(idx.ei_leaf_hi.get()) << 32;
}

[[noreturn]] void ThrowDiskFull(unsigned long long location) {
  throw Common::Error(location, File::kDiskFull, TEXT_FILE_DISK_FULL);
}

} }  // namespace extfs_extents_cpp

class ExtentsLocationProcessor::ExtentsTree {
 public:
  // The root in i_block.
  ExtentsTree(unsigned char* root, InodeIndirectsCache& cache, ExtfsDriver& driver)
      : m_header(reinterpret_cast<ext4_extent_header*>(root)), m_level(0), m_cache(cache), m_driver(driver) {
    ValidateHeader(*m_header, kExtentRootBytes, "extent root", File::kSingle);
    // The root is a copy of i_block: the inode holding it adds the byte.
    if (Depth() > kMaxExtentDepth) ThrowCorrupted(COMMON_LOCATION, "extent root", File::kSingle, "depth %u", Depth());
  }
  // The child of `parent` in block `block`.
  ExtentsTree(const ExtentsTree& parent, unsigned long long block)
      : m_level(parent.m_level + 1), m_cache(parent.m_cache), m_driver(parent.m_driver) {
    if (m_level > 15) ThrowCorruptedAt(COMMON_LOCATION, "extent block", block, m_driver.BlockByte(block), "deeper than %u levels", 15u);
    m_buffer = m_cache.GetIndirect(block, static_cast<unsigned int>(parent.m_level));
    m_block = block;
    m_header = reinterpret_cast<ext4_extent_header*>(m_buffer.Data());
    ValidateHeader(*m_header, m_driver.BlockSize(), "extent block", block, m_driver.BlockByte(block));
    if (Depth() + 1 != parent.Depth())
      ThrowCorruptedAt(COMMON_LOCATION, "extent block", block, m_driver.BlockByte(block), "depth %u under a node of depth %u", Depth(), parent.Depth());
  }
  ~ExtentsTree() {
    if (m_modified && !m_buffer.Empty() && !m_buffer.IsDirty()) {
      try {
        m_buffer.MarkDirty();
      } catch (const Common::Error&) {
        // Marking ran the write gate when the change began (Modify), so it
        // cannot fail here; a destructor must not throw.
      }
    }
  }
  ExtentsTree(const ExtentsTree&) = delete;
  ExtentsTree& operator=(const ExtentsTree&) = delete;

  unsigned int Depth() const { return m_header->eh_depth.get(); }
  unsigned int Entries() const { return m_header->eh_entries.get(); }
  unsigned int Max() const { return m_header->eh_max.get(); }
  bool IsRoot() const { return m_buffer.Empty(); }
  // The node as its damage names it (the inode adds itself above).
  const char* Kind() const { return IsRoot() ? "extent root" : "extent block"; }
  unsigned long long Which() const { return IsRoot() ? File::kSingle : m_block; }
  // The root lies in its inode, which names it.
  unsigned long long Where() const { return IsRoot() ? Common::kNoDamageOffset : m_driver.BlockByte(m_block); }
  bool IsLeaf() const { return Depth() == 0; }
  unsigned long long Block() const { return m_block; }
  ext4_extent_idx& Idx(unsigned int i) const { return reinterpret_cast<ext4_extent_idx*>(m_header + 1)[i]; }
  ext4_extent& Ext(unsigned int i) const { return reinterpret_cast<ext4_extent*>(m_header + 1)[i]; }
  std::uint32_t Key(unsigned int i) const { return IsLeaf() ? Ext(i).ee_block.get() : Idx(i).ei_block.get(); }

  // A change is coming: a block node passes the write gate now, so the
  // dirty marking at the end cannot fail.
  void Modify() {
    if (!m_buffer.Empty()) {
      m_buffer.MarkDirty();
      m_cache.NoteExtentBlock(m_block);
    }
    m_modified = true;
  }

  // The first index entry whose key is >= logical.
  unsigned int LookupIdxExact(unsigned long long logical) const {
    const std::uint32_t key = extfs_extents_cpp::SearchKey(logical);
    unsigned int lo = 0;
    unsigned int hi = Entries();
    while (lo < hi) {
      const unsigned int mid = (lo + hi) / 2;
      if (Idx(mid).ei_block.get() < key) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  // The last index entry whose key is <= logical (the first when none is).
  unsigned int LookupIdx(unsigned long long logical) const {
    const std::uint32_t key = extfs_extents_cpp::SearchKey(logical);
    unsigned int lo = 0;
    unsigned int hi = Entries();
    while (lo < hi) {
      const unsigned int mid = (lo + hi) / 2;
      if (Idx(mid).ei_block.get() <= key) lo = mid + 1;
      else hi = mid;
    }
    return lo == 0 ? 0 : lo - 1;
  }
  // The first leaf entry whose start is >= logical.
  unsigned int LookupExt(unsigned long long logical) const {
    const std::uint32_t key = extfs_extents_cpp::SearchKey(logical);
    unsigned int lo = 0;
    unsigned int hi = Entries();
    while (lo < hi) {
      const unsigned int mid = (lo + hi) / 2;
      if (Ext(mid).ee_block.get() < key) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // --- lookup ---

  // `bound`: one past the last logical block this node covers.
  unsigned long long Lookup(unsigned long long logical, unsigned long long bound, unsigned long long& count,
                            bool& uninitialized) {
    uninitialized = false;
    if (!IsLeaf()) {
      const unsigned int i = LookupIdx(logical);
      const unsigned long long key = Idx(i).ei_block.get();
      if (logical < key) {
        // Before the first child: a hole up to it.
        count = key - logical;
        return kNoBlock;
      }
      const unsigned long long childBound = i + 1 < Entries() ? std::min<unsigned long long>(bound, Idx(i + 1).ei_block.get()) : bound;
      ExtentsTree child(*this, extfs_extents_cpp::ChildBlock(Idx(i)));
      return child.Lookup(logical, std::max(childBound, logical + 1), count, uninitialized);
    }
    const unsigned int q = LookupExt(logical);
    for (unsigned int i = q > 0 ? q - 1 : 0; i <= q && i < Entries(); ++i) {
      const Extent e = ConvertExt(Ext(i));
      if (logical >= e.logical && logical < e.LogicalEnd() && e.physical != 0) {
        // The entry's blocks are read next: one past the volume's end is
        // damage of this node, which holds the number.
        if (e.physical >= m_driver.BlocksCount() || e.length > m_driver.BlocksCount() - e.physical)
          ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "entry %u: blocks %llu+%llu outside the volume", i,
                           static_cast<unsigned long long>(e.physical), static_cast<unsigned long long>(e.length));
        uninitialized = e.uninitialized;
        count = e.LogicalEnd() - logical;
        return e.physical + (logical - e.logical);
      }
    }
    // A hole: up to the next extent that starts later, or to the end of
    // what this leaf covers.
    unsigned long long end = bound;
    for (unsigned int i = q; i < Entries(); ++i) {
      const unsigned long long start = Ext(i).ee_block.get();
      if (start > logical) {
        end = std::min(end, start);
        break;
      }
    }
    count = end > logical ? end - logical : 1;
    return kNoBlock;
  }

  // --- allocation ---

  bool Allocate(unsigned long long logical, bool uninitialized, AllocatedBlock& data, unsigned long long& result,
                unsigned int& allocated) {
    if (!IsLeaf()) {
      const unsigned int i = LookupIdx(logical);
      bool done = false;
      {
        ExtentsTree child(*this, extfs_extents_cpp::ChildBlock(Idx(i)));
        done = child.Allocate(logical, uninitialized, data, result, allocated);
      }
      if (done) {
        LowerFirstKey(logical);
        return true;
      }
    } else if (AllocateLeaf(logical, uninitialized, data, result)) {
      return true;
    }
    if (Entries() == Max() || IsLeaf()) {
      if (!IsRoot()) return false;
      GrowTree(allocated);
    }
    SplitTreeAndAllocate(logical, uninitialized, data, result, allocated);
    LowerFirstKey(logical);
    return true;
  }

  void LowerFirstKey(unsigned long long logical) {
    if (IsLeaf() || Entries() == 0 || logical >= Idx(0).ei_block.get()) return;
    Modify();
    Idx(0).ei_block.set(static_cast<std::uint32_t>(logical));
  }

  bool AllocateLeaf(unsigned long long logical, bool uninitialized, AllocatedBlock& data, unsigned long long& result) {
    const unsigned int q = LookupExt(logical);
    const unsigned int lo = q > 0 ? q - 1 : 0;
    const unsigned int hi = std::min(q + 1, Entries());
    bool fresh = false;
    if (data.Held()) {
      result = data;
      fresh = true;
    } else {
      bool found = false;
      for (unsigned int i = lo; i < hi && !found; ++i) {
        const Extent e = ConvertExt(Ext(i));
        if (logical >= e.logical && logical < e.LogicalEnd()) {
          result = e.physical + (logical - e.logical);
          if (e.uninitialized == uninitialized) return true;
          found = true;
        }
      }
      if (!found) {
        data.Allocate(false);
        result = data;
        fresh = true;
      }
    }
    if (fresh) {
      if (q > 0) {
        Extent prev = ConvertExt(Ext(q - 1));
        if (prev.LogicalEnd() == logical && Join(prev, logical, result, uninitialized)) {
          Modify();
          Ext(q - 1) = ConvertExt(prev);
          return true;
        }
      }
      if (q < Entries()) {
        Extent next = ConvertExt(Ext(q));
        if (next.logical == logical + 1 && Join(next, logical, result, uninitialized)) {
          Modify();
          Ext(q) = ConvertExt(next);
          return true;
        }
      }
    }
    // Rebuild the entries around the block.
    ExtentCollection pieces;
    Extent one;
    one.logical = logical;
    one.physical = result;
    one.length = 1;
    one.uninitialized = uninitialized;
    pieces.InsertRun(one);
    for (unsigned int i = lo; i < hi; ++i) {
      const Extent e = ConvertExt(Ext(i));
      if (e.length == 0) ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "entry %u has no blocks", i);
      if (logical >= e.logical && logical < e.LogicalEnd()) {
        Extent before, after, middle;
        Exclude(e, logical, logical + 1, before, after, middle);
        if (before.length != 0) pieces.InsertRun(before);
        if (after.length != 0) pieces.InsertRun(after);
      } else {
        pieces.InsertRun(e);
      }
    }
    // Neighbours that now continue each other become one entry.
    std::vector<Extent> merged;
    for (const Extent& e : pieces.Items()) {
      if (!merged.empty()) {
        Extent& m = merged.back();
        if (m.uninitialized == e.uninitialized && m.LogicalEnd() == e.logical && m.physical + m.length == e.physical &&
            static_cast<unsigned long long>(m.length) + e.length <= extfs_extents_cpp::MaxLength(e.uninitialized)) {
          m.length += e.length;
          continue;
        }
      }
      merged.push_back(e);
    }
    const unsigned int old = hi - lo;
    const unsigned int count = static_cast<unsigned int>(merged.size());
    if (count > old && count - old > Max() - Entries()) return false;
    Modify();
    const unsigned int entries = Entries();
    std::memmove(&Ext(lo + count), &Ext(hi), static_cast<std::size_t>(entries - hi) * extfs_extents_cpp::kEntrySize);
    for (unsigned int i = 0; i < count; ++i) Ext(lo + i) = ConvertExt(merged[i]);
    m_header->eh_entries.set(static_cast<std::uint16_t>(entries - old + count));
    if (count < old) std::memset(&Ext(entries - old + count), 0, static_cast<std::size_t>(old - count) * extfs_extents_cpp::kEntrySize);
    return true;
  }

  unsigned int NodeMax() const { return (m_driver.BlockSize() - 12) / extfs_extents_cpp::kEntrySize; }

  void GrowTree(unsigned int& allocated) {
    // The format reads no tree deeper than this: deeper growth would make
    // the file unreadable.
    if (Depth() >= kMaxExtentDepth) extfs_extents_cpp::ThrowDiskFull(COMMON_LOCATION);
    AllocatedBlock fresh(m_driver);
    fresh.Allocate(true);
    FileSystemDriver::Buffer b = m_cache.GetIndirect(fresh, 0);
    b.MarkDirty();
    m_cache.NoteExtentBlock(fresh);
    const unsigned int entries = Entries();
    std::memcpy(b.Data(), m_header, 12 + static_cast<std::size_t>(entries) * extfs_extents_cpp::kEntrySize);
    auto* moved = reinterpret_cast<ext4_extent_header*>(b.Data());
    moved->eh_max.set(static_cast<std::uint16_t>(NodeMax()));
    const std::uint32_t firstKey = entries > 0 ? Key(0) : 0;
    Modify();
    std::memset(m_header + 1, 0, kExtentRootBytes - 12);
    m_header->eh_entries.set(1);
    m_header->eh_depth.set(static_cast<std::uint16_t>(Depth() + 1));
    Idx(0).ei_block.set(firstKey);
    Idx(0).ei_leaf_lo.set(static_cast<std::uint32_t>(static_cast<unsigned long long>(fresh)));
    Idx(0).ei_leaf_hi.set(static_cast<std::uint16_t>(static_cast<unsigned long long>(fresh) >> 32));
    Idx(0).ei_unused.set(0);
    fresh.Release();
    ++allocated;
  }

  void SplitTreeAndAllocate(unsigned long long logical, bool uninitialized, AllocatedBlock& data,
                            unsigned long long& result, unsigned int& allocated) {
    if (Entries() >= Max()) ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "split of a full node");
    if (IsLeaf()) {
      if (!AllocateLeaf(logical, uninitialized, data, result))
        ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "no room for block %llu after a split", logical);
      return;
    }
    const unsigned int i = LookupIdx(logical);
    ExtentsTree child(*this, extfs_extents_cpp::ChildBlock(Idx(i)));
    const unsigned int n = child.Entries();
    if (n < 2) ThrowCorruptedAt(COMMON_LOCATION, child.Kind(), child.Which(), child.Where(), "split of a node with %u entries", n);
    const unsigned int moved = n / 2;
    AllocatedBlock fresh(m_driver);
    fresh.Allocate(true);
    const unsigned long long newBlock = fresh;
    FileSystemDriver::Buffer nb = m_driver.GetBlockBuffer(newBlock, false);
    nb.MarkDirty();
    m_cache.NoteExtentBlock(newBlock);
    auto* h = reinterpret_cast<ext4_extent_header*>(nb.Data());
    h->eh_magic.set(kExtentMagic);
    h->eh_depth.set(static_cast<std::uint16_t>(child.Depth()));
    h->eh_max.set(static_cast<std::uint16_t>(NodeMax()));
    h->eh_generation.set(0);
    h->eh_entries.set(static_cast<std::uint16_t>(moved));
    child.Modify();
    std::memcpy(h + 1, &child.Ext(n - moved), static_cast<std::size_t>(moved) * extfs_extents_cpp::kEntrySize);
    std::memset(&child.Ext(n - moved), 0, static_cast<std::size_t>(moved) * extfs_extents_cpp::kEntrySize);
    child.m_header->eh_entries.set(static_cast<std::uint16_t>(n - moved));
    const std::uint32_t newKey = Common::LoadLE32(reinterpret_cast<const unsigned char*>(h + 1));
    Modify();
    const unsigned int entries = Entries();
    std::memmove(&Idx(i + 2), &Idx(i + 1), static_cast<std::size_t>(entries - i - 1) * extfs_extents_cpp::kEntrySize);
    Idx(i + 1).ei_block.set(newKey);
    Idx(i + 1).ei_leaf_lo.set(static_cast<std::uint32_t>(newBlock));
    Idx(i + 1).ei_leaf_hi.set(static_cast<std::uint16_t>(newBlock >> 32));
    Idx(i + 1).ei_unused.set(0);
    m_header->eh_entries.set(static_cast<std::uint16_t>(entries + 1));
    fresh.Release();
    ++allocated;
    nb.Release();
    if (logical >= newKey) {
      ExtentsTree half(*this, newBlock);
      half.SplitTreeAndAllocate(logical, uninitialized, data, result, allocated);
    } else {
      child.SplitTreeAndAllocate(logical, uninitialized, data, result, allocated);
    }
  }

  // --- freeing ---

  // With `check` nothing changes: every block the range maps is added to
  // `blocks` (which refuses one mapped twice) and tested against the
  // volume and the bitmap, and so is every node block below the root.
  void Free(unsigned long long first, unsigned long long end, ExtentCollection& blocks, bool check) {
    if (IsLeaf()) {
      FreeLeaf(first, end, blocks, check);
    } else {
      unsigned int i = LookupIdx(first);
      unsigned int stop = LookupIdxExact(end);
      while (i < stop && i < Entries()) {
        const unsigned long long childBlock = extfs_extents_cpp::ChildBlock(Idx(i));
        bool empty = false;
        {
          ExtentsTree child(*this, childBlock);
          child.Free(first, end, blocks, check);
          empty = child.Entries() == 0;
        }
        if (check) {
          // A node block named twice (or also as data) is damage too: the
          // real pass would free it twice.
          CheckBlock(childBlock, 1);
          Add(blocks, childBlock, 1);
          ++i;
          continue;
        }
        if (!empty) {
          // The index key follows the child's first key, as the kernel
          // keeps it and e2fsck checks it.
          ExtentsTree child(*this, childBlock);
          if (Idx(i).ei_block.get() != child.Key(0)) {
            Modify();
            Idx(i).ei_block.set(child.Key(0));
          }
          ++i;
          continue;
        }
        Modify();
        const unsigned int entries = Entries();
        std::memmove(&Idx(i), &Idx(i + 1), static_cast<std::size_t>(entries - i - 1) * extfs_extents_cpp::kEntrySize);
        std::memset(&Idx(entries - 1), 0, extfs_extents_cpp::kEntrySize);
        m_header->eh_entries.set(static_cast<std::uint16_t>(entries - 1));
        --stop;
        Add(blocks, childBlock, 1);
        m_cache.Exclude(childBlock, childBlock + 1);
      }
    }
    if (!check && Entries() == 0 && Depth() != 0) {
      Modify();
      m_header->eh_depth.set(0);
    }
  }

  void FreeLeaf(unsigned long long first, unsigned long long end, ExtentCollection& blocks, bool check) {
    const unsigned int q = LookupExt(first);
    unsigned int i = q > 0 ? q - 1 : 0;
    unsigned int last = LookupExt(end);
    while (i <= last && i < Entries()) {
      const Extent e = ConvertExt(Ext(i));
      Extent before, after, middle;
      Exclude(e, first, end, before, after, middle);
      if (middle.length == 0) {
        ++i;
        continue;
      }
      if (check) {
        CheckBlock(middle.physical, middle.length);
        Add(blocks, middle.physical, middle.length);
        ++i;
        continue;
      }
      if (before.length == 0 && after.length == 0) {
        Add(blocks, middle.physical, middle.length);
        Modify();
        const unsigned int entries = Entries();
        std::memmove(&Ext(i), &Ext(i + 1), static_cast<std::size_t>(entries - i - 1) * extfs_extents_cpp::kEntrySize);
        std::memset(&Ext(entries - 1), 0, extfs_extents_cpp::kEntrySize);
        m_header->eh_entries.set(static_cast<std::uint16_t>(entries - 1));
        if (last > 0) --last;
        continue;
      }
      if (before.length != 0 && after.length != 0) {
        if (Entries() == Max()) {
          // No slot for the second half: the blocks stay and read as zeros.
          m_driver.ZeroBlocks(middle.physical, middle.length);
          ++i;
          continue;
        }
        Add(blocks, middle.physical, middle.length);
        Modify();
        const unsigned int entries = Entries();
        std::memmove(&Ext(i + 2), &Ext(i + 1), static_cast<std::size_t>(entries - i - 1) * extfs_extents_cpp::kEntrySize);
        Ext(i) = ConvertExt(before);
        Ext(i + 1) = ConvertExt(after);
        m_header->eh_entries.set(static_cast<std::uint16_t>(entries + 1));
        i += 2;
        ++last;
        continue;
      }
      Add(blocks, middle.physical, middle.length);
      Modify();
      Ext(i) = ConvertExt(before.length != 0 ? before : after);
      ++i;
    }
  }

  void CheckBlock(unsigned long long block, unsigned long long count) {
    if (block < m_driver.FirstDataBlock() || block >= m_driver.BlocksCount() ||
        count > m_driver.BlocksCount() - block)
      ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "blocks %llu+%llu outside the volume", block, count);
    ExtfsBlockAllocator& allocator = m_driver.GetBlockAllocator();
    for (unsigned long long b = block; b < block + count; ++b)
      if (!allocator.IsUsed(b)) ThrowCorruptedAt(COMMON_LOCATION, Kind(), Which(), Where(), "block %llu mapped but free", b);
  }

  static void Add(ExtentCollection& blocks, unsigned long long block, unsigned int count) {
    Extent e;
    e.logical = e.physical = block;
    e.length = count;
    blocks.InsertRun(e);
  }

 private:
  ext4_extent_header* m_header = nullptr;
  FileSystemDriver::Buffer m_buffer;
  unsigned long long m_block = kNoBlock;
  unsigned long long m_level;
  InodeIndirectsCache& m_cache;
  ExtfsDriver& m_driver;
  bool m_modified = false;
};

// --- processor ---

void ExtentsLocationProcessor::BuildRoot(unsigned char* iblock) {
  std::memset(iblock, 0, kExtentRootBytes);
  auto* h = reinterpret_cast<ext4_extent_header*>(iblock);
  h->eh_magic.set(kExtentMagic);
  h->eh_max.set(4);
}

unsigned long long ExtentsLocationProcessor::StartBlock(const unsigned char* iblock) {
  const auto* h = reinterpret_cast<const ext4_extent_header*>(iblock);
  ValidateHeader(*h, kExtentRootBytes, "extent root", File::kSingle);
  if (h->eh_entries.get() == 0) return 0;
  if (h->eh_depth.get() > 0) return extfs_extents_cpp::ChildBlock(*reinterpret_cast<const ext4_extent_idx*>(h + 1));
  return ConvertExt(*reinterpret_cast<const ext4_extent*>(h + 1)).physical;
}

unsigned long long ExtentsLocationProcessor::Lookup(const unsigned char* iblock, unsigned long long logical,
                                                    unsigned long long& count, bool& uninitialized,
                                                    InodeIndirectsCache& cache) {
  uninitialized = false;
  count = 1;
  unsigned char copy[kExtentRootBytes];
  std::memcpy(copy, iblock, sizeof copy);
  ExtentsTree root(copy, cache, m_driver);
  if (logical >= extfs_extents_cpp::kLogicalLimit) return kNoBlock;
  return root.Lookup(logical, extfs_extents_cpp::kLogicalLimit, count, uninitialized);
}

unsigned long long ExtentsLocationProcessor::Allocate(unsigned char* iblock, unsigned long long logical,
                                                      unsigned int& allocated, bool uninitialized,
                                                      InodeIndirectsCache& cache) {
  allocated = 0;
  if (logical >= extfs_extents_cpp::kLogicalLimit) throw Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  // The root is changed on a copy and written back only when the whole
  // change succeeded.
  unsigned char copy[kExtentRootBytes];
  std::memcpy(copy, iblock, sizeof copy);
  AllocatedBlock data(m_driver);
  unsigned long long result = kNoBlock;
  try {
    ExtentsTree root(copy, cache, m_driver);
    if (!root.Allocate(logical, uninitialized, data, result, allocated) || result == kNoBlock)
      // The tree on the copy, after a step it made itself: nothing on the volume to place.
      ThrowCorrupted(COMMON_LOCATION, "extent root", File::kSingle, "no room for block %llu", logical);
  } catch (const Common::Error&) {
    // A failure comes only between whole steps (a block could not be
    // taken, or the map is damaged), and every step leaves a whole tree:
    // the root as it then stands references every node that was committed
    // (`allocated` counts them), so it must reach the inode even now.
    std::memcpy(iblock, copy, sizeof copy);
    throw;
  }
  std::memcpy(iblock, copy, sizeof copy);
  if (data.Held()) {
    ++allocated;
    data.Release();
  }
  return result;
}

unsigned long long ExtentsLocationProcessor::Free(unsigned char* iblock, unsigned long long first,
                                                  unsigned long long count, InodeIndirectsCache& cache) {
  if (count == 0 || first >= extfs_extents_cpp::kLogicalLimit) return 0;
  const unsigned long long end = std::min(extfs_extents_cpp::kLogicalLimit, first + std::min(count, extfs_extents_cpp::kLogicalLimit));
  {
    // A dry run first: a damaged map is refused before anything changes.
    unsigned char copy[kExtentRootBytes];
    std::memcpy(copy, iblock, sizeof copy);
    ExtentCollection probe;
    ExtentsTree root(copy, cache, m_driver);
    root.Free(first, end, probe, true);
  }
  ExtentCollection blocks;
  {
    ExtentsTree root(iblock, cache, m_driver);
    root.Free(first, end, blocks, false);
  }
  DoFree(blocks, cache);
  return blocks.BlockCount();
}

bool ExtentsLocationProcessor::Join(Extent& extent, unsigned long long logical, unsigned long long physical,
                                    bool uninitialized) {
  if (extent.uninitialized != uninitialized || extent.length >= extfs_extents_cpp::MaxLength(uninitialized)) return false;
  if (extent.logical == logical + 1 && extent.physical == physical + 1) {
    --extent.logical;
    --extent.physical;
    ++extent.length;
    return true;
  }
  if (extent.LogicalEnd() == logical && extent.physical + extent.length == physical) {
    ++extent.length;
    return true;
  }
  return false;
}

void ExtentsLocationProcessor::Exclude(const Extent& extent, unsigned long long first, unsigned long long end,
                                       Extent& before, Extent& after, Extent& middle) {
  // A range the caller computed, not one read.
  if (first >= end)
    ThrowCorrupted(COMMON_LOCATION, "extent", extent.logical, "an empty range %llu..%llu taken out", first, end);
  before = after = middle = Extent{};
  before.uninitialized = after.uninitialized = middle.uninitialized = extent.uninitialized;
  const unsigned long long s = extent.logical;
  const unsigned long long e = extent.LogicalEnd();
  if (e <= first || s >= end) {
    before = extent;
    return;
  }
  const unsigned long long ms = std::max(s, first);
  const unsigned long long me = std::min(e, end);
  middle.logical = ms;
  middle.physical = extent.physical + (ms - s);
  middle.length = static_cast<unsigned int>(me - ms);
  if (ms > s) {
    before.logical = s;
    before.physical = extent.physical;
    before.length = static_cast<unsigned int>(ms - s);
  }
  if (me < e) {
    after.logical = me;
    after.physical = extent.physical + (me - s);
    after.length = static_cast<unsigned int>(e - me);
  }
}

}  // namespace extfs
