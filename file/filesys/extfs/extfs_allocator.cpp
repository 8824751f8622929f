// The ext allocators: the next-fit search over group bitmaps, the bitmaps
// of uninitialised groups, and the descriptor counts.

#include "file/filesys/extfs/extfs_allocator.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace extfs {

namespace extfs_allocator_cpp { namespace {

constexpr unsigned char kBitsSet[256] = {
#define KESTROM_B2(n) n, n + 1, n + 1, n + 2
#define KESTROM_B4(n) KESTROM_B2(n), KESTROM_B2(n + 1), KESTROM_B2(n + 1), KESTROM_B2(n + 2)
#define KESTROM_B6(n) KESTROM_B4(n), KESTROM_B4(n + 1), KESTROM_B4(n + 1), KESTROM_B4(n + 2)
    KESTROM_B6(0), KESTROM_B6(1), KESTROM_B6(1), KESTROM_B6(2)
#undef KESTROM_B6
#undef KESTROM_B4
#undef KESTROM_B2
};

bool TestBit(const unsigned char* map, unsigned int bit) { return (map[bit / 8] & (1u << (bit % 8))) != 0; }
void SetBit(unsigned char* map, unsigned int bit) { map[bit / 8] = static_cast<unsigned char>(map[bit / 8] | (1u << (bit % 8))); }
void ClearBit(unsigned char* map, unsigned int bit) {
  map[bit / 8] = static_cast<unsigned char>(map[bit / 8] & ~(1u << (bit % 8)));
}

// The first clear bit in [from, end), or end.
unsigned int FindClear(const unsigned char* map, unsigned int from, unsigned int end) {
  unsigned int bit = from;
  while (bit < end) {
    if (bit % 8 == 0 && map[bit / 8] == 0xFF) {
      bit += 8;
      continue;
    }
    if (!TestBit(map, bit)) return bit;
    ++bit;
  }
  return end;
}

[[noreturn]] void ThrowDiskFull(unsigned long long location, const unsigned short* text) {
  throw Common::Error(location, File::kDiskFull, text);
}

} }  // namespace extfs_allocator_cpp

// --- the search ---

ExtfsObjectAllocator::ExtfsObjectAllocator(unsigned int groups, unsigned int perGroup, unsigned long long limit,
                                           unsigned long long first, unsigned long long minimum,
                                           const unsigned short* fullText)
    : m_groups(groups),
      m_perGroup(perGroup),
      m_limit(limit),
      m_first(first),
      m_minimum(minimum),
      m_cursor(minimum),
      m_fullText(fullText) {}

ExtfsObjectAllocator::~ExtfsObjectAllocator() = default;

unsigned int ExtfsObjectAllocator::UsableBits(unsigned int group) const {
  return static_cast<unsigned int>(std::min<unsigned long long>(m_perGroup, m_limit - GroupBegin(group)));
}

FileSystemDriver::Buffer ExtfsObjectAllocator::GetBitmap(unsigned int group) {
  if (m_cachedGroup == group && !m_bitmap.Empty()) return m_bitmap;
  FileSystemDriver::Buffer fresh = ReadBitmap(group);
  m_bitmap = fresh;
  m_cachedGroup = group;
  unsigned int used = 0;
  const unsigned char* map = fresh.Data();
  for (unsigned int i = 0; i < m_perGroup / 8; ++i) used += extfs_allocator_cpp::kBitsSet[map[i]];
  for (unsigned int bit = m_perGroup / 8 * 8; bit < m_perGroup; ++bit) used += extfs_allocator_cpp::TestBit(map, bit) ? 1 : 0;
  m_cachedFree = m_perGroup - used;
  return fresh;
}

unsigned long long ExtfsObjectAllocator::Allocate(file_type type) {
  if (m_full) extfs_allocator_cpp::ThrowDiskFull(COMMON_LOCATION, m_fullText);
  if (m_cursor >= m_limit || m_cursor < m_minimum) m_cursor = m_minimum;
  const unsigned long long start = m_cursor;
  // Objects [from, to), group by group.
  auto scan = [&](unsigned long long from, unsigned long long to, unsigned long long& found) {
    while (from < to) {
      const unsigned int group = static_cast<unsigned int>((from - m_first) / m_perGroup);
      const unsigned int bit = static_cast<unsigned int>((from - m_first) % m_perGroup);
      const unsigned int end =
          static_cast<unsigned int>(std::min<unsigned long long>(UsableBits(group), to - GroupBegin(group)));
      FileSystemDriver::Buffer map = GetBitmap(group);
      const unsigned int clear = extfs_allocator_cpp::FindClear(map.Data(), bit, end);
      if (clear < end) {
        map.MarkDirty();
        extfs_allocator_cpp::SetBit(map.Data(), clear);
        --m_cachedFree;
        UpdateGroupInfo(group, true, m_cachedFree, clear, type);
        found = GroupBegin(group) + clear;
        return true;
      }
      from = GroupBegin(group) + m_perGroup;
    }
    return false;
  };
  unsigned long long object = 0;
  // Next fit: from the cursor to the end, then round from the minimum.
  if (scan(start, m_limit, object) || scan(m_minimum, start, object)) {
    m_cursor = object + 1;
    return object;
  }
  m_full = true;
  extfs_allocator_cpp::ThrowDiskFull(COMMON_LOCATION, m_fullText);
}

// An object outside the bitmap has no bit to place it at; the maps check
// their blocks, with their own bytes, before they free them.
void ExtfsObjectAllocator::Free(unsigned long long object, file_type type) {
  if (object < m_first || object >= m_limit) ThrowCorrupted(COMMON_LOCATION, "allocation", object, "outside the bitmap's %llu..%llu", m_first, m_limit);
  const unsigned int group = static_cast<unsigned int>((object - m_first) / m_perGroup);
  const unsigned int bit = static_cast<unsigned int>((object - m_first) % m_perGroup);
  FileSystemDriver::Buffer map = GetBitmap(group);
  if (!extfs_allocator_cpp::TestBit(map.Data(), bit)) {
    const unsigned long long at = BitmapByte(group);
    ThrowCorruptedAt(COMMON_LOCATION, "allocation bitmap", group, at == Common::kNoDamageOffset ? at : at + bit / 8,
                     "bit %u freed while free", bit);
  }
  map.MarkDirty();
  extfs_allocator_cpp::ClearBit(map.Data(), bit);
  ++m_cachedFree;
  m_full = false;
  UpdateGroupInfo(group, false, m_cachedFree, bit, type);
}

bool ExtfsObjectAllocator::IsUsed(unsigned long long object) {
  if (object < m_first || object >= m_limit) ThrowCorrupted(COMMON_LOCATION, "allocation", object, "outside the bitmap's %llu..%llu", m_first, m_limit);
  const unsigned int group = static_cast<unsigned int>((object - m_first) / m_perGroup);
  FileSystemDriver::Buffer map = GetBitmap(group);
  return extfs_allocator_cpp::TestBit(map.Data(), static_cast<unsigned int>((object - m_first) % m_perGroup));
}

// --- blocks ---

ExtfsBlockAllocator::ExtfsBlockAllocator(ExtfsDriver& driver)
    : ExtfsObjectAllocator(driver.GroupsCount(), driver.BlocksPerGroup(), driver.BlocksCount(),
                           driver.FirstDataBlock(), driver.FirstDataBlock(), TEXT_FILE_DISK_FULL),
      m_driver(driver) {}

void ExtfsBlockAllocator::SynthesizeBitmap(unsigned int group, unsigned char* out) const {
  const unsigned int blockSize = m_driver.BlockSize();
  std::memset(out, 0, blockSize);
  const unsigned int blocks = m_driver.GroupBlocks(group);
  for (unsigned int bit = blocks; bit < blockSize * 8u; ++bit) extfs_allocator_cpp::SetBit(out, bit);
  const unsigned int head =
      std::min(blocks, m_driver.ReservedBlocksInGroup(group) + m_driver.ReservedGdtBlocksInGroup(group));
  for (unsigned int bit = 0; bit < head; ++bit) extfs_allocator_cpp::SetBit(out, bit);
  const unsigned long long begin = m_driver.GroupBegin(group);
  auto mark = [&](unsigned long long block, unsigned long long count) {
    for (unsigned long long i = 0; i < count; ++i)
      if (block + i >= begin && block + i - begin < blocks) extfs_allocator_cpp::SetBit(out, static_cast<unsigned int>(block + i - begin));
  };
  mark(m_driver.GroupBlockBitmap(group), 1);
  mark(m_driver.GroupInodeBitmap(group), 1);
  mark(m_driver.GroupInodeTableBegin(group), m_driver.InodeTableBlocks());
}

unsigned long long ExtfsBlockAllocator::BitmapByte(unsigned int group) const {
  return m_driver.BlockByte(m_driver.GroupBlockBitmap(group));
}

FileSystemDriver::Buffer ExtfsBlockAllocator::ReadBitmap(unsigned int group) {
  const ext2_group_desc& d = m_driver.GetGroupDescriptor(group);
  if (m_driver.IsCksumGD() && (d.bg_flags.get() & kBgBlockUninit) != 0) {
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(m_driver.GroupBlockBitmap(group), true);
    b.MarkDirty();
    SynthesizeBitmap(group, b.Data());
    ext2_group_desc& w = m_driver.SetGroupDescriptor(group);
    w.bg_flags.set(static_cast<std::uint16_t>(w.bg_flags.get() & ~kBgBlockUninit));
    return b;
  }
  return m_driver.GetBlockBuffer(m_driver.GroupBlockBitmap(group), false);
}

void ExtfsBlockAllocator::UpdateGroupInfo(unsigned int group, bool allocated, unsigned int freeCount, unsigned int bit,
                                          file_type type) {
  (void)allocated;
  (void)bit;
  (void)type;
  ext2_group_desc& d = m_driver.SetGroupDescriptor(group);
  d.bg_free_blocks_count_lo.set(static_cast<std::uint16_t>(freeCount));
  if (m_driver.Is64Bit()) d.bg_free_blocks_count_hi.set(static_cast<std::uint16_t>(freeCount >> 16));
}

void ExtfsBlockAllocator::Free(unsigned long long object, file_type type) {
  ExtfsObjectAllocator::Free(object, type);
  m_driver.ForgetBlock(object);
  m_driver.DiscardBuffer(object * m_driver.SectorsPerBlock());
}

// --- inodes ---

ExtfsInodeAllocator::ExtfsInodeAllocator(ExtfsDriver& driver)
    // A volume out of inodes may have blocks to spare: the words say which
    // of the two ran out, the code is the same full disk.
    : ExtfsObjectAllocator(driver.GroupsCount(), driver.InodesPerGroup(), driver.InodesCount(), 0,
                           driver.FirstInodeIndex(), TEXT_FILESYS_EXT_NO_FREE_INODE),
      m_driver(driver) {}

unsigned long long ExtfsInodeAllocator::BitmapByte(unsigned int group) const {
  return m_driver.BlockByte(m_driver.GroupInodeBitmap(group));
}

FileSystemDriver::Buffer ExtfsInodeAllocator::ReadBitmap(unsigned int group) {
  const ext2_group_desc& d = m_driver.GetGroupDescriptor(group);
  if (m_driver.IsCksumGD() && (d.bg_flags.get() & kBgInodeUninit) != 0) {
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(m_driver.GroupInodeBitmap(group), true);
    b.MarkDirty();
    std::memset(b.Data(), 0xFF, m_driver.BlockSize());
    for (unsigned int bit = 0; bit < m_perGroup; ++bit) extfs_allocator_cpp::ClearBit(b.Data(), bit);
    ext2_group_desc& w = m_driver.SetGroupDescriptor(group);
    w.bg_flags.set(static_cast<std::uint16_t>(w.bg_flags.get() & ~kBgInodeUninit));
    w.bg_itable_unused_lo.set(static_cast<std::uint16_t>(m_perGroup));
    if (m_driver.Is64Bit()) w.bg_itable_unused_hi.set(static_cast<std::uint16_t>(m_perGroup >> 16));
    return b;
  }
  return m_driver.GetBlockBuffer(m_driver.GroupInodeBitmap(group), false);
}

void ExtfsInodeAllocator::UpdateGroupInfo(unsigned int group, bool allocated, unsigned int freeCount, unsigned int bit,
                                          file_type type) {
  ext2_group_desc& d = m_driver.SetGroupDescriptor(group);
  const bool wide = m_driver.Is64Bit();
  d.bg_free_inodes_count_lo.set(static_cast<std::uint16_t>(freeCount));
  if (wide) d.bg_free_inodes_count_hi.set(static_cast<std::uint16_t>(freeCount >> 16));
  if (type == FILE_TYPE_DIRECTORY) {
    std::uint32_t dirs = d.bg_used_dirs_count_lo.get();
    if (wide) dirs |= static_cast<std::uint32_t>(d.bg_used_dirs_count_hi.get()) << 16;
    dirs = allocated ? dirs + 1 : (dirs > 0 ? dirs - 1 : 0);
    d.bg_used_dirs_count_lo.set(static_cast<std::uint16_t>(dirs));
    if (wide) d.bg_used_dirs_count_hi.set(static_cast<std::uint16_t>(dirs >> 16));
  }
  if (m_driver.IsCksumGD() && allocated) {
    std::uint32_t unused = d.bg_itable_unused_lo.get();
    if (wide) unused |= static_cast<std::uint32_t>(d.bg_itable_unused_hi.get()) << 16;
    unused = std::min<std::uint32_t>(unused, m_perGroup - bit - 1);
    d.bg_itable_unused_lo.set(static_cast<std::uint16_t>(unused));
    if (wide) d.bg_itable_unused_hi.set(static_cast<std::uint16_t>(unused >> 16));
  }
}

}  // namespace extfs
