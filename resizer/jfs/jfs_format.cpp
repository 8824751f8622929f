#include "resizer/jfs/jfs_format.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/endian.h"

namespace resizer::jfs {

namespace jfs_format_cpp { namespace {

constexpr unsigned char ReverseBits(unsigned char b) {
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i)
    if ((b >> i) & 1) r = static_cast<unsigned char>(r | (0x80 >> i));
  return r;
}

constexpr std::array<unsigned char, 256> MakeReversed() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = ReverseBits(static_cast<unsigned char>(i));
  return t;
}
constexpr std::array<unsigned char, 256> kReversed = MakeReversed();

// The log2 of the largest aligned run of zero bits in a byte, most
// significant bit first; -1 for 0xFF.
constexpr signed char ByteBuddy(unsigned int b) {
  if (b == 0) return 3;
  if ((b & 0xF0) == 0 || (b & 0x0F) == 0) return 2;
  for (int pair = 0; pair < 4; ++pair)
    if (((b >> (2 * pair)) & 3) == 0) return 1;
  return b == 0xFF ? -1 : 0;
}

constexpr std::array<signed char, 256> MakeByteBuddies() {
  std::array<signed char, 256> t{};
  for (unsigned int i = 0; i < 256; ++i) t[i] = ByteBuddy(i);
  return t;
}
constexpr std::array<signed char, 256> kByteBuddy = MakeByteBuddies();
static_assert(kByteBuddy[0x00] == 3 && kByteBuddy[0x0F] == 2 && kByteBuddy[0xF3] == 1 && kByteBuddy[0xFE] == 0 &&
              kByteBuddy[0xFF] == -1);

} }  // namespace jfs_format_cpp

// --- extent descriptors and map words ---

Pxd DecodePxd(const unsigned char* raw) {
  Pxd p;
  p.length = static_cast<std::uint32_t>(Common::LoadLE(raw, 3));
  p.address = (static_cast<std::uint64_t>(raw[3]) << 32) | Common::LoadLE32(raw + 4);
  return p;
}

bool EncodePxd(unsigned char* raw, const Pxd& pxd) {
  if (pxd.length > 0xFFFFFF || pxd.address > 0xFFFFFFFFFFull) return false;
  Common::StoreLE(raw, 3, pxd.length);
  raw[3] = static_cast<unsigned char>(pxd.address >> 32);
  Common::StoreLE32(raw + 4, static_cast<std::uint32_t>(pxd.address));
  return true;
}

void MapWordToBitmap(const unsigned char* word, unsigned char* out) {
  // Item 0 is bit 31 of the little-endian word, the top bit of byte 3.
  const unsigned char b0 = word[3], b1 = word[2], b2 = word[1], b3 = word[0];
  out[0] = jfs_format_cpp::kReversed[b0];
  out[1] = jfs_format_cpp::kReversed[b1];
  out[2] = jfs_format_cpp::kReversed[b2];
  out[3] = jfs_format_cpp::kReversed[b3];
}

// --- superblock ---

void Superblock::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const jfs_superblock_t*>(data);
  magicOk = std::memcmp(raw.magic, kMagic, sizeof kMagic) == 0;
  version = Common::LoadLE32(raw.version);
  sizeSectors = Common::LoadLE64(raw.sizeSectors);
  blockSize = Common::LoadLE32(raw.blockSize);
  sectorSize = Common::LoadLE32(raw.sectorSize);
  groupSize = Common::LoadLE32(raw.groupSize);
  flags = Common::LoadLE32(raw.flags);
  state = Common::LoadLE32(raw.state);
  compress = Common::LoadLE32(raw.compress);
  logDevice = Common::LoadLE32(raw.logDevice);
  logSerial = Common::LoadLE32(raw.logSerial);
  log = DecodePxd(raw.log.lengthAndHigh);
  fsck = DecodePxd(raw.fsck.lengthAndHigh);
  time = Common::LoadLE32(raw.timeSeconds);
  std::memcpy(uuid, raw.uuid, sizeof uuid);
  std::memcpy(label, raw.label, sizeof label);
}

// --- inodes ---

void Inode::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const jfs_inode_t*>(data);
  stamp = Common::LoadLE32(raw.stamp);
  fileset = Common::LoadLE32(raw.fileset);
  number = Common::LoadLE32(raw.number);
  generation = Common::LoadLE32(raw.generation);
  extent = DecodePxd(raw.extent.lengthAndHigh);
  size = Common::LoadLE64(raw.size);
  blocks = Common::LoadLE64(raw.blocks);
  links = Common::LoadLE32(raw.links);
  mode = Common::LoadLE32(raw.mode);
  eaFlags = raw.ea.flags;
  eaSize = Common::LoadLE32(raw.ea.size);
  ea = DecodePxd(raw.ea.extent.lengthAndHigh);
  nextIndex = Common::LoadLE32(raw.nextIndex);
  rootFlags = data[kRootFlagOffset];
}

bool Inode::IsMetadataInode() const {
  return (mode & kModeMetadata) == kModeMetadata && fileset == kAggregateFileset && links == 1 && generation == 1 &&
         (rootFlags & kTreeRoot) != 0;
}

// --- xtrees ---

void XtreeHeader::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const xtree_header_t*>(data);
  next = Common::LoadLE64(raw.next);
  previous = Common::LoadLE64(raw.previous);
  flags = raw.flags;
  nextIndex = Common::LoadLE16(raw.nextIndex);
  maxEntries = Common::LoadLE16(raw.maxEntries);
  self = DecodePxd(raw.self.lengthAndHigh);
}

void XtreeEntry::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const xtree_entry_t*>(data);
  flags = raw.flags;
  offset = (static_cast<std::uint64_t>(raw.offsetHigh) << 32) | Common::LoadLE32(raw.offsetLow);
  extent = DecodePxd(raw.extent.lengthAndHigh);
}

// --- dtrees ---

bool DtreePage::DecodeRoot(const unsigned char* root) {
  const auto& raw = *reinterpret_cast<const dtree_root_header_t*>(root);
  flags = raw.flags;
  entries = raw.entries == 0xFF ? -1 : raw.entries;
  slots = kDtreeRootSlots;
  table = raw.slotTable;
  next = 0;
  self = Pxd{};
  return entries <= 8;
}

bool DtreePage::DecodePage(const unsigned char* page, unsigned int blockSize) {
  const auto& raw = *reinterpret_cast<const dtree_header_t*>(page);
  flags = raw.flags;
  entries = raw.entries;
  next = Common::LoadLE64(raw.next);
  self = DecodePxd(raw.self.lengthAndHigh);
  const std::uint64_t bytes = static_cast<std::uint64_t>(self.length) * blockSize;
  if (bytes != 512 && bytes != 1024 && bytes != 2048 && bytes != 4096) return false;
  slots = static_cast<unsigned int>(bytes / kDtreeSlotBytes);
  const unsigned int tableSlots = bytes <= 1024 ? 1 : static_cast<unsigned int>(bytes / 1024);
  const unsigned int at = raw.slotTableIndex;
  if (at == 0 || at + tableSlots > slots || static_cast<unsigned int>(entries) > tableSlots * kDtreeSlotBytes)
    return false;
  table = page + at * kDtreeSlotBytes;
  return true;
}

// --- directory index table ---

void DirTableEntry::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const dir_table_entry_t*>(data);
  flag = raw.flag;
  slot = raw.slot;
  page = (static_cast<std::uint64_t>(raw.addressHigh) << 32) | Common::LoadLE32(raw.addressLow);
}

// --- block map ---

void Dbmap::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const dbmap_t*>(data);
  mapSize = Common::LoadLE64(raw.mapSize);
  freeBlocks = Common::LoadLE64(raw.freeBlocks);
  groupCount = Common::LoadLE32(raw.groupCount);
  maxLevel = Common::LoadLE32(raw.maxLevel);
  groupSize = Common::LoadLE64(raw.groupSize);
  for (unsigned int i = 0; i < kMaxAllocationGroups; ++i) groupFree[i] = Common::LoadLE64(raw.groupFree + 8 * i);
}

void StoreGroupGeometry(dbmap_t& c, std::uint64_t groupSize) {
  const unsigned int l2 = static_cast<unsigned int>(__builtin_ctzll(groupSize));
  const unsigned int level = groupSize > (1ull << 23) ? 1 : 0;
  const unsigned int rest = l2 - 13 - 10 * level;
  const unsigned int height = rest >> 1;
  Common::StoreLE32(c.groupLevel, level);
  Common::StoreLE32(c.groupHeight, height);
  Common::StoreLE32(c.groupWidth, 1u << (rest & 1));
  Common::StoreLE32(c.groupStart, static_cast<std::uint32_t>(((1ull << (2 * (5 - height))) - 1) / 3));
  Common::StoreLE32(c.log2GroupSize, l2);
  Common::StoreLE64(c.groupSize, groupSize);
}

void Dmap::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const dmap_t*>(data);
  blocks = Common::LoadLE32(raw.blocks);
  freeBlocks = Common::LoadLE32(raw.freeBlocks);
  start = Common::LoadLE64(raw.start);
  workingMap = raw.workingMap;
  persistentMap = raw.persistentMap;
}

signed char DmapWordBuddy(std::uint32_t word) {
  if (word == 0) return 5;
  if ((word & 0xFFFF) == 0 || (word >> 16) == 0) return 4;
  signed char best = -1;
  for (int i = 0; i < 4; ++i) best = std::max(best, jfs_format_cpp::kByteBuddy[(word >> (8 * i)) & 0xFF]);
  return best;
}

void CompleteBuddyTree(signed char* tree, unsigned int leaves, int budmin) {
  signed char* leaf = tree + (leaves - 1) / 3;
  unsigned int log2 = 0;
  while ((1u << log2) < leaves) ++log2;
  for (unsigned int s = 0; s < log2; ++s) {
    const unsigned int w = 1u << s;
    const int size = budmin + static_cast<int>(s);
    for (unsigned int p = 0; p + w < leaves; p += 2 * w)
      if (leaf[p] == size && leaf[p + w] == size) {
        leaf[p] = static_cast<signed char>(size + 1);
        leaf[p + w] = -1;
      }
  }
  // Each level above: the largest of every four children.
  unsigned int first = (leaves - 1) / 3, count = leaves;
  while (first > 0) {
    const unsigned int parentFirst = (first - 1) / 4;
    for (unsigned int i = 0; i < count / 4; ++i) {
      const signed char* c = tree + first + 4 * i;
      tree[parentFirst + i] = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    }
    first = parentFirst;
    count /= 4;
  }
}

void BuildDmapTree(const unsigned char* workingMap, signed char* tree) {
  signed char* leaf = tree + (kDmapTreeLeaves - 1) / 3;
  for (unsigned int i = 0; i < kDmapTreeLeaves; ++i) leaf[i] = DmapWordBuddy(Common::LoadLE32(workingMap + 4 * i));
  CompleteBuddyTree(tree, kDmapTreeLeaves, 5);
}

// --- inode map ---

void InodeMapControl::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const inode_map_ctl_t*>(data);
  freeIag = static_cast<std::int32_t>(Common::LoadLE32(raw.freeIag));
  iagCount = Common::LoadLE32(raw.iagCount);
  backedInodes = static_cast<std::int32_t>(Common::LoadLE32(raw.backedInodes));
  freeInodes = static_cast<std::int32_t>(Common::LoadLE32(raw.freeInodes));
}

void Iag::DecodeFrom(const unsigned char* data) {
  const auto& r = *reinterpret_cast<const iag_t*>(data);
  groupStart = Common::LoadLE64(r.groupStart);
  number = Common::LoadLE32(r.number);
  raw = data;
}

bool Iag::ExtentAllocated(unsigned int j) const {
  const auto& r = *reinterpret_cast<const iag_t*>(raw);
  return MapWordItem(Common::LoadLE32(r.extentSummary + 4 * (j / 32)), j % 32);
}

std::uint32_t Iag::WorkingWord(unsigned int j) const {
  return Common::LoadLE32(reinterpret_cast<const iag_t*>(raw)->workingMap + 4 * j);
}

std::uint32_t Iag::PersistentWord(unsigned int j) const { return Common::LoadLE32(PersistentWordBytes(j)); }

const unsigned char* Iag::PersistentWordBytes(unsigned int j) const {
  return reinterpret_cast<const iag_t*>(raw)->persistentMap + 4 * j;
}

Pxd Iag::Extent(unsigned int j) const {
  return DecodePxd(reinterpret_cast<const iag_t*>(raw)->extents[j].lengthAndHigh);
}

// --- inline log ---

void LogSuperblock::DecodeFrom(const unsigned char* data) {
  const auto& raw = *reinterpret_cast<const log_superblock_t*>(data);
  magic = Common::LoadLE32(raw.magic);
  version = Common::LoadLE32(raw.version);
  size = Common::LoadLE32(raw.size);
  state = Common::LoadLE32(raw.state);
  end = Common::LoadLE32(raw.end);
}

bool InitDtreeFreeList(unsigned char* page, bool root, unsigned int blockSize) {
  // Entry count, free count and free list sit at the same offsets in both
  // headers.
  static_assert(offsetof(dtree_root_header_t, entries) == offsetof(dtree_header_t, entries));
  static_assert(offsetof(dtree_root_header_t, freeList) == offsetof(dtree_header_t, freeList));
  auto* head = reinterpret_cast<dtree_header_t*>(page);
  if (head->entries == 0xFF) {
    head->freeCount = 0;
    head->freeList = 0xFF;
    return true;
  }
  bool used[128] = {};
  unsigned int slots = kDtreeRootSlots;
  const unsigned char* table = page + kDtreeRootSlotTable;
  unsigned int entries = head->entries;
  if (root) {
    if (entries > 8) return false;
  } else {
    DtreePage geometry;
    if (!geometry.DecodePage(page, blockSize)) return false;
    slots = geometry.slots;
    table = geometry.table;
    const unsigned int tableSlots = slots <= 32 ? 1 : slots / 32;
    for (unsigned int i = 0; i < tableSlots; ++i) used[head->slotTableIndex + i] = true;
  }
  used[0] = true;
  for (unsigned int e = 0; e < entries; ++e) {
    unsigned int slot = table[e];
    if (slot >= slots || used[slot]) return false;
    used[slot] = true;
    // The head slot's continuation field: offset 4 of a leaf entry, 8 of an
    // internal entry.
    const bool leaf = (head->flags & kTreeLeaf) != 0;
    signed char next = static_cast<signed char>(page[slot * kDtreeSlotBytes + (leaf ? 4 : 8)]);
    while (next != kNoSlot) {
      slot = static_cast<unsigned char>(next);
      if (slot >= slots || used[slot]) return false;
      used[slot] = true;
      next = static_cast<signed char>(page[slot * kDtreeSlotBytes]);
    }
  }
  int first = -1, previous = -1;
  unsigned int free = 0;
  for (unsigned int s = 1; s < slots; ++s) {
    if (used[s]) continue;
    ++free;
    if (previous < 0)
      first = static_cast<int>(s);
    else
      page[previous * kDtreeSlotBytes] = static_cast<unsigned char>(s);
    previous = static_cast<int>(s);
  }
  if (previous >= 0) page[previous * kDtreeSlotBytes] = 0xFF;
  head->freeList = static_cast<unsigned char>(first < 0 ? 0xFF : first);
  head->freeCount = static_cast<unsigned char>(free);
  return true;
}

}  // namespace resizer::jfs
