// The shared pieces of the block maps and the classic indirect map.

#include "file/filesys/extfs/extfs_location.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_allocator.h"

namespace extfs {

namespace extfs_location_cpp { namespace {

std::uint32_t Word(const unsigned char* words, unsigned int i) { return Common::LoadLE32(words + 4ull * i); }
void SetWord(unsigned char* words, unsigned int i, std::uint32_t v) { Common::StoreLE32(words + 4ull * i, v); }

} }  // namespace extfs_location_cpp

// --- cache ---

void InodeIndirectsCache::NoteExtentBlock(unsigned long long block) const {
  if (!m_driver.HasMetadataCsum() || m_record == nullptr) return;
  m_driver.NoteExtentBlock(block, m_driver.InodeSeed(m_owner, Common::LoadLE32(m_record + offsetof(ext2_inode, i_generation))));
}

FileSystemDriver::Buffer InodeIndirectsCache::GetIndirect(unsigned long long block, unsigned int level) {
  if (level >= m_levels) ThrowCorruptedAt(COMMON_LOCATION, "indirect block", block, m_driver.BlockByte(block), "level %u past the map's %u levels", level, m_levels);
  if (m_items.size() <= level) m_items.resize(level + 1);
  IndirectsCacheItem& item = m_items[level];
  if (item.block != block || item.buffer.Empty()) {
    item.buffer.Release();
    item.block = kNoBlock;
    item.buffer = m_driver.GetBlockBuffer(block, false);
    item.block = block;
  }
  return item.buffer;
}

void InodeIndirectsCache::Exclude(unsigned long long first, unsigned long long end) {
  for (IndirectsCacheItem& item : m_items) {
    if (item.block != kNoBlock && item.block >= first && item.block < end) {
      item.buffer.Release();
      item.block = kNoBlock;
    }
  }
}

// --- shared ---

InodeLocationProcessor::~InodeLocationProcessor() = default;

InodeLocationProcessor::AllocatedBlock::~AllocatedBlock() {
  if (m_block == kNoBlock) return;
  try {
    m_driver.GetBlockAllocator().Free(m_block, FILE_TYPE_REGULAR);
  } catch (const Common::Error&) {
    // The block was taken by this change a moment ago; giving it back can
    // only fail with the volume already refusing writes, and the error
    // that unwinds here is the one the caller must see.
  }
}

void InodeLocationProcessor::AllocatedBlock::Allocate(bool zero) {
  // The change's own state, not the volume's.
  if (m_block != kNoBlock) ThrowCorrupted(COMMON_LOCATION, "block map", File::kSingle, "a block allocated twice");
  m_block = m_driver.GetBlockAllocator().Allocate(FILE_TYPE_REGULAR);
  if (zero) {
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(m_block, true);
    b.MarkDirty();
    std::memset(b.Data(), 0, m_driver.BlockSize());
  }
}

void InodeLocationProcessor::DoFree(const ExtentCollection& blocks, InodeIndirectsCache& cache) {
  ExtfsBlockAllocator& allocator = m_driver.GetBlockAllocator();
  for (const Extent& e : blocks.Items()) {
    cache.Exclude(e.physical, e.physical + e.length);
    for (unsigned long long b = e.physical; b < e.physical + e.length; ++b) allocator.Free(b, FILE_TYPE_REGULAR);
  }
}

// --- legacy map ---

LegacyLocationProcessor::LegacyLocationProcessor(ExtfsDriver& driver)
    : InodeLocationProcessor(driver), m_addresses(driver.AddressesPerBlock()) {
  const unsigned long long a = m_addresses;
  m_limit = kDirectBlocks + a + a * a + a * a * a;
}

void LegacyLocationProcessor::BuildRoot(unsigned char* iblock) { std::memset(iblock, 0, kExtentRootBytes); }

unsigned long long LegacyLocationProcessor::StartBlock(const unsigned char* iblock) {
  for (unsigned int i = 0; i < kBlockEntries; ++i)
    if (extfs_location_cpp::Word(iblock, i) != 0) return extfs_location_cpp::Word(iblock, i);
  return 0;
}

unsigned int LegacyLocationProcessor::GetPath(unsigned long long logical, unsigned int path[4]) const {
  const unsigned long long a = m_addresses;
  if (logical < kDirectBlocks) {
    path[0] = static_cast<unsigned int>(logical);
    return 1;
  }
  unsigned long long r = logical - kDirectBlocks;
  if (r < a) {
    path[0] = kIndirectEntry;
    path[1] = static_cast<unsigned int>(r);
    return 2;
  }
  r -= a;
  if (r < a * a) {
    path[0] = kDoubleIndirectEntry;
    path[1] = static_cast<unsigned int>(r / a);
    path[2] = static_cast<unsigned int>(r % a);
    return 3;
  }
  r -= a * a;
  if (r < a * a * a) {
    path[0] = kTripleIndirectEntry;
    path[1] = static_cast<unsigned int>(r / (a * a));
    path[2] = static_cast<unsigned int>(r / a % a);
    path[3] = static_cast<unsigned int>(r % a);
    return 4;
  }
  throw Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
}

unsigned long long LegacyLocationProcessor::Lookup(const unsigned char* iblock, unsigned long long logical,
                                                   unsigned long long& count, bool& uninitialized,
                                                   InodeIndirectsCache& cache) {
  uninitialized = false;
  count = 0;
  unsigned int path[4];
  const unsigned int depth = GetPath(logical, path);
  const unsigned long long a = m_addresses;
  // Logical blocks covered by one entry at each level of this path.
  unsigned long long span[4] = {1, 1, 1, 1};
  for (unsigned int i = depth - 1; i > 0; --i) span[i - 1] = span[i] * a;
  const unsigned char* node = iblock;
  FileSystemDriver::Buffer held;
  for (unsigned int i = 0; i + 1 < depth; ++i) {
    const std::uint32_t entry = extfs_location_cpp::Word(node, path[i]);
    if (entry == 0) {
      // The hole covers this entry's subtree and, inside an indirect block,
      // the zero entries after it.
      unsigned long long offset = 0;  // of `logical` inside the entry's subtree
      for (unsigned int j = i + 1; j < depth; ++j) offset += path[j] * span[j];
      unsigned long long blocks = span[i] - offset;
      if (i > 0)
        for (unsigned int k = path[i] + 1; k < m_addresses && extfs_location_cpp::Word(node, k) == 0; ++k) blocks += span[i];
      count = blocks;
      return kNoBlock;
    }
    held = cache.GetIndirect(entry, i);
    node = held.Data();
  }
  const unsigned int last = path[depth - 1];
  const unsigned int end = depth == 1 ? kDirectBlocks : m_addresses;
  const std::uint32_t entry = extfs_location_cpp::Word(node, last);
  if (entry == 0) {
    unsigned int k = last;
    while (k < end && extfs_location_cpp::Word(node, k) == 0) ++k;
    count = k - last;
    return kNoBlock;
  }
  unsigned int k = last + 1;
  while (k < end && extfs_location_cpp::Word(node, k) == extfs_location_cpp::Word(node, k - 1) + 1ull) ++k;
  count = k - last;
  return entry;
}

unsigned long long LegacyLocationProcessor::Allocate(unsigned char* iblock, unsigned long long logical,
                                                     unsigned int& allocated, bool uninitialized,
                                                     InodeIndirectsCache& cache) {
  allocated = 0;
  if (uninitialized) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  unsigned int path[4];
  const unsigned int depth = GetPath(logical, path);
  unsigned char* node = iblock;
  FileSystemDriver::Buffer held;
  unsigned int level = 0;
  for (; level < depth; ++level) {
    const std::uint32_t entry = extfs_location_cpp::Word(node, path[level]);
    if (entry == 0) break;
    if (level + 1 == depth) return entry;
    held = cache.GetIndirect(entry, level);
    node = held.Data();
  }
  // Reserve every missing block first, so a full volume leaves the map as
  // it was.
  AllocatedBlock b0(m_driver), b1(m_driver), b2(m_driver), b3(m_driver);
  AllocatedBlock* fresh[4] = {&b0, &b1, &b2, &b3};
  for (unsigned int i = level; i < depth; ++i) {
    AllocatedBlock& b = *fresh[i - level];
    b.Allocate(i + 1 < depth);
    if (static_cast<unsigned long long>(b) > 0xFFFFFFFFull)
      throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  }
  unsigned long long result = 0;
  for (unsigned int i = level; i < depth; ++i) {
    AllocatedBlock& b = *fresh[i - level];
    const unsigned long long block = b;
    if (!held.Empty() && node == held.Data()) held.MarkDirty();
    extfs_location_cpp::SetWord(node, path[i], static_cast<std::uint32_t>(block));
    b.Release();
    ++allocated;
    if (i + 1 == depth) {
      result = block;
    } else {
      held = cache.GetIndirect(block, i);
      node = held.Data();
    }
  }
  return result;
}

// Collects the blocks of a range without changing anything, so a damaged
// map is found before the first entry is cleared.
struct LegacyLocationProcessor::Collector {
  ExtfsDriver& driver;
  ExtfsBlockAllocator& allocator;
  InodeIndirectsCache& cache;
  unsigned int addresses;
  ExtentCollection blocks;
  // Entries to clear: (block of the node or kNoBlock for i_block, index).
  std::vector<std::pair<unsigned long long, unsigned int>> clears;
  unsigned long long runStart = 0;
  unsigned int runLength = 0;

  // `namedAt` is the byte of the entry naming the block, when it lies in
  // an indirect block; the inode's own entries are placed by its caller.
  void Add(unsigned long long block, unsigned long long namedAt) {
    if (block < driver.FirstDataBlock() || block >= driver.BlocksCount() || !allocator.IsUsed(block))
      ThrowCorruptedAt(COMMON_LOCATION, "block", block, namedAt, "mapped, but outside the volume or free");
    if (runLength != 0 && block == runStart + runLength && runLength < 0xFFFFFFFFu) {
      ++runLength;
      return;
    }
    Flush();
    runStart = block;
    runLength = 1;
  }
  // The byte of entry `k` of indirect block `block`.
  unsigned long long EntryByte(unsigned long long block, unsigned int k) const {
    const unsigned long long at = driver.BlockByte(block);
    return at == Common::kNoDamageOffset ? at : at + 4ull * k;
  }
  void Flush() {
    if (runLength == 0) return;
    Extent e;
    e.logical = e.physical = runStart;
    e.length = runLength;
    blocks.InsertRun(e);
    runLength = 0;
  }
  // A whole subtree: `levels` index levels below `block`.
  void Whole(unsigned long long block, unsigned int levels, unsigned int cacheLevel, unsigned long long namedAt) {
    Add(block, namedAt);
    if (levels == 0) return;
    FileSystemDriver::Buffer b = cache.GetIndirect(block, cacheLevel);
    // Copied: the walk below replaces the cache's buffer of deeper levels
    // only, but the copy keeps this node's entries stable whatever happens.
    std::vector<unsigned char> entries(b.Data(), b.Data() + 4ull * addresses);
    b.Release();
    for (unsigned int k = 0; k < addresses; ++k) {
      const std::uint32_t child = extfs_location_cpp::Word(entries.data(), k);
      if (child != 0) Whole(child, levels - 1, cacheLevel + 1, EntryByte(block, k));
    }
  }
  // The part of [first, end) under index node `block` whose first entry
  // covers logical `base`, each entry `span` blocks, `levels` levels below.
  void Part(unsigned long long block, unsigned int levels, unsigned int cacheLevel, unsigned long long base,
            unsigned long long span, unsigned long long first, unsigned long long end) {
    FileSystemDriver::Buffer b = cache.GetIndirect(block, cacheLevel);
    std::vector<unsigned char> entries(b.Data(), b.Data() + 4ull * addresses);
    b.Release();
    const unsigned long long from = first > base ? (first - base) / span : 0;
    for (unsigned long long k = from; k < addresses; ++k) {
      const unsigned long long lo = base + k * span;
      if (lo >= end) break;
      const std::uint32_t child = extfs_location_cpp::Word(entries.data(), static_cast<unsigned int>(k));
      if (child == 0) continue;
      if (levels == 1 || (lo >= first && lo + span <= end)) {
        Whole(child, levels - 1, cacheLevel + 1, EntryByte(block, static_cast<unsigned int>(k)));
        clears.emplace_back(block, static_cast<unsigned int>(k));
      } else {
        Part(child, levels - 1, cacheLevel + 1, lo, span / addresses, first, end);
      }
    }
  }
};

unsigned long long LegacyLocationProcessor::Free(unsigned char* iblock, unsigned long long first,
                                                 unsigned long long count, InodeIndirectsCache& cache) {
  if (count == 0 || first >= m_limit) return 0;
  const unsigned long long end = std::min(m_limit, first + std::min(count, m_limit));
  Collector c{m_driver, m_driver.GetBlockAllocator(), cache, m_addresses, {}, {}, 0, 0};
  for (unsigned long long l = first; l < std::min<unsigned long long>(end, kDirectBlocks); ++l) {
    const std::uint32_t entry = extfs_location_cpp::Word(iblock, static_cast<unsigned int>(l));
    if (entry == 0) continue;
    c.Add(entry, Common::kNoDamageOffset);
    c.clears.emplace_back(kNoBlock, static_cast<unsigned int>(l));
  }
  const unsigned long long a = m_addresses;
  unsigned long long base = kDirectBlocks;
  unsigned long long span = 1;
  for (unsigned int top = kIndirectEntry; top <= kTripleIndirectEntry; ++top) {
    const unsigned long long size = span * a;
    const std::uint32_t root = extfs_location_cpp::Word(iblock, top);
    if (root != 0 && first < base + size && end > base) {
      const unsigned int levels = top - kIndirectEntry + 1;
      if (first <= base && end >= base + size) {
        c.Whole(root, levels, 0, Common::kNoDamageOffset);
        c.clears.emplace_back(kNoBlock, top);
      } else {
        c.Part(root, levels, 0, base, span, first, end);
      }
    }
    base += size;
    span *= a;
  }
  c.Flush();
  // Every block checked: now the map changes.
  for (const auto& [block, index] : c.clears) {
    if (block == kNoBlock) {
      extfs_location_cpp::SetWord(iblock, index, 0);
      continue;
    }
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
    b.MarkDirty();
    extfs_location_cpp::SetWord(b.Data(), index, 0);
  }
  DoFree(c.blocks, cache);
  return c.blocks.BlockCount();
}

}  // namespace extfs
