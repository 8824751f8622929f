// The consistency checks of the ext processors, the reading of their
// control structures and the bitmap of blocks to image.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/fs_formats/ext_layout.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

namespace fs_ext2_check_cpp { namespace {

// Bitmap blocks read in one request.
constexpr unsigned int kBitmapBatchBytes = 122880;
constexpr unsigned int kBadSymlinkFlag = 0x10;
constexpr unsigned int kUnownedUsedFlag = 0x8;

bool BitOf(const unsigned char* bits, unsigned long long i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

} }  // namespace fs_ext2_check_cpp

// --- Link counter and inode list ---

int Ext2fsProcessor::LinkCounter::operator[](unsigned long long index) const {
  if (index >= m_bits.Count() || !m_bits.Get(index)) return 0;
  const auto it = m_items.find(index);
  return it == m_items.end() ? 1 : it->second;
}

void Ext2fsProcessor::LinkCounter::Add(unsigned long long index, int delta) {
  if (delta == 0) return;
  const long long updated = static_cast<long long>((*this)[index]) + delta;
  Set(index, static_cast<int>(static_cast<unsigned int>(updated)));
}

void Ext2fsProcessor::LinkCounter::Set(unsigned long long index, int value) {
  if (value == 0 || value == 1) {
    m_bits.Set(index, value == 1);
    m_items.erase(index);
    return;
  }
  m_bits.Set(index, true);
  m_items[index] = value;
}

void Ext2fsProcessor::InodeList::Sort() { std::sort(m_items.begin(), m_items.end()); }

bool Ext2fsProcessor::InodeList::Find(unsigned int index) const {
  return std::binary_search(m_items.begin(), m_items.end(), index);
}

unsigned int Ext2fsProcessor::InodeList::Get(unsigned int i) const {
  if (i >= m_items.size()) ThrowInternal(COMMON_LOCATION, "Internal error: invalid inode list index");
  return m_items[i];
}

// --- Check visitors ---

class Ext2fsProcessor::FastCheckInodeProcessor : public InodeProcessor {
 public:
  FastCheckInodeProcessor(Ext2fsProcessor& p, unsigned int index, const extfs::ext2_inode* inode)
      : InodeProcessor(p, index, p.UseTypeOf(index), inode) {}

  void BeforeProcess() override {
    Ext2fsProcessor& fs = m_processor;
    const extfs::ext2_inode& inode = *m_inode;
    const unsigned long long ea = fs.GetEABlock(inode);
    if (ea != 0) {
      if (fs.m_eaBlocks.Bits().Get(ea)) {
        if (m_useType != kUseOrphan && fs.m_orphansActive && fs.m_orphanBlocks.Get(ea))
          fs.m_orphanBlocks.Set(ea, false);
      } else {
        if (fs.m_ownedData.Get(ea) || fs.m_rewrite.Get(ea))
          fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_index, fs.BlockByte(ea),
                                                "attribute block %llu held by another file or the volume's metadata",
                                                ea);
        ++fs.m_requiredBlocks;
        fs.m_ownedData.Set(ea, true);
        fs.m_highestUsedBlock = std::max(fs.m_highestUsedBlock, ea);
        if (m_useType == kUseOrphan && fs.m_orphansActive) fs.m_orphanBlocks.Set(ea, true);
      }
      fs.m_eaBlocks.Add(ea, 1);
    }
    if (m_useType != kUseInUse) return;
    const unsigned int type = inode.i_mode.get() & extfs::kModeTypeMask;
    switch (type) {
      case extfs::kModeBlockDevice: ++fs.m_blockDevices; break;
      case extfs::kModeCharDevice: ++fs.m_charDevices; break;
      case extfs::kModeSocket: ++fs.m_sockets; break;
      case extfs::kModeFifo: ++fs.m_fifos; break;
      case extfs::kModeDirectory: ++fs.directoryCount; break;
      case extfs::kModeRegular:
        if (m_index >= fs.m_lastReservedInode) ++fs.fileCount;
        fs.m_hardLinks += inode.i_links_count.get() - 1u;
        break;
      case extfs::kModeSymlink: CheckSymlink(); break;
      default: break;
    }
  }

  void ProcessBlock(unsigned long long block, const void* data) override {
    Ext2fsProcessor& fs = m_processor;
    if (fs.m_ownedData.Get(block) || fs.m_rewrite.Get(block))
      fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_index, fs.BlockByte(block),
                                            "block %llu held by another file or the volume's metadata", block);
    fs.m_highestUsedBlock = std::max(fs.m_highestUsedBlock, block);
    if (m_useType == kUseOrphan && fs.m_orphansActive) fs.m_orphanBlocks.Set(block, true);
    if (data != nullptr) {
      fs.AddIndirectBlock(block, *m_inode);
      return;
    }
    fs.m_ownedData.Set(block, true);
    if ((m_inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory) fs.m_rewrite.Set(block, true);
    m_dataEnd = m_position + 1;
  }

  void AfterProcess() override {
    Ext2fsProcessor& fs = m_processor;
    const extfs::ext2_inode& inode = *m_inode;
    const bool ea = fs.GetEABlock(inode) != 0;
    if (m_index == extfs::kBadBlocksIndex) {
      fs.badBlocks = m_dataBlockCount;
    } else if (m_index != extfs::kResizeIndex) {
      fs.m_requiredBlocks += m_blockCount - (ea ? 1 : 0);
    }
    if (m_useType == kUseInUse)
      fs.RecalcResizeReserveEstimate(static_cast<unsigned int>(m_blockCount - m_dataBlockCount - (ea ? 1 : 0)),
                                     m_dataBlockCount, inode);
    const unsigned int type = inode.i_mode.get() & extfs::kModeTypeMask;
    const bool journal = fs.m_journalIndex >= 0 && m_index == static_cast<unsigned int>(fs.m_journalIndex);
    const bool named = m_index >= fs.m_lastReservedInode || m_index == extfs::kRootIndex || journal;
    if (!named || (type != extfs::kModeDirectory && type != extfs::kModeRegular)) return;
    const unsigned long long low = inode.i_size.get();
    auto blocksOf = [&](unsigned long long size) { return size == 0 ? 0 : (size - 1) / fs.m_blockSize + 1; };
    if (type == extfs::kModeDirectory) {
      if (blocksOf(low) != m_dataEnd)
        fs.ThrowInodeDamage<InvalidFileSize>(COMMON_LOCATION, m_index, kDamageNoOffset,
                                             "a directory of %llu bytes mapping %llu blocks", low, m_dataEnd);
      return;
    }
    const unsigned long long size = static_cast<unsigned long long>(inode.i_size_high.get()) << 32 | low;
    if (size > 0x7FFFFFFF) fs.m_largeFile = true;
    if (journal) {
      fs.m_journalLength = blocksOf(size);
      fs.m_journalTotalBlocks = m_blockCount;
    } else {
      fs.fileBytes += size;
    }
  }

 protected:
  bool IsDirectory() const { return (m_inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory; }
  bool IsSymlink() const { return (m_inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeSymlink; }

  unsigned long long m_dataEnd = 0;

 private:
  void CheckSymlink() {
    Ext2fsProcessor& fs = m_processor;
    ++fs.m_symlinks;
    if ((fs.fsFlags & fs_ext2_check_cpp::kBadSymlinkFlag) != 0) return;
    const extfs::ext2_inode& inode = *m_inode;
    const unsigned long long size = inode.i_size.get();
    bool bad = size == 0;
    if (fs.HasDataBlocks(inode)) {
      if (size >= fs.m_blockSize || fs.GetFirstDataBlock(inode) == 0) bad = true;
    } else if (size > 59) {
      bad = true;
    } else {
      const unsigned char* text = extfs::BlockArea(inode);
      const void* nul = std::memchr(text, 0, size + 1);
      if (nul == nullptr || static_cast<const unsigned char*>(nul) - text != static_cast<long>(size)) bad = true;
    }
    if (bad) fs.fsFlags |= fs_ext2_check_cpp::kBadSymlinkFlag;
  }
};

class Ext2fsProcessor::DirectoryCheckInodeProcessor : public FastCheckInodeProcessor {
 public:
  using FastCheckInodeProcessor::FastCheckInodeProcessor;

  virtual void DirectoryChanged(unsigned int, unsigned long long, const void*) {}

  void BeforeProcess() override {
    FastCheckInodeProcessor::BeforeProcess();
    if (m_useType != kUseInUse) return;
    Ext2fsProcessor& fs = m_processor;
    const int links = m_inode->i_links_count.get();
    if (IsDirectory()) {
      if (links == 1 && (fs.m_options & ExtOption::kDirNlink) != 0) {
        fs.m_links.Set(m_index, LinkCounter::kSentinel);
        return;
      }
      fs.m_links.Add(m_index, 2 - links);
    } else {
      fs.m_links.Add(m_index, 1 - links);
    }
  }

  void ProcessBlock(unsigned long long block, const void* data) override {
    FastCheckInodeProcessor::ProcessBlock(block, data);
    if (data != nullptr || !IsDirectory()) return;
    Ext2fsProcessor& fs = m_processor;
    if (fs.m_dirBlock.Size() < fs.m_blockSize) fs.m_dirBlock.Allocate(fs.m_blockSize, std::max(fs.sectorSize, 8u));
    unsigned char* buffer = fs.m_dirBlock.Data();
    fs.ReadBlocks(block, 1, buffer);
    if (CheckEntries(buffer, block, m_position == 0)) DirectoryChanged(m_index, block, buffer);
  }

 private:
  // Answers whether entries were dropped.
  bool CheckEntries(unsigned char* buffer, unsigned long long block, bool first) {
    Ext2fsProcessor& fs = m_processor;
    enum { kDot, kDotDot, kEntries } state = first ? kDot : kEntries;
    bool changed = false;
    unsigned int offset = 0;
    unsigned int left = fs.m_blockSize;
    const unsigned long long blockByte = fs.BlockByte(block);
    auto at = [&]() { return blockByte == kDamageNoOffset ? kDamageNoOffset : blockByte + offset; };
    if (left < 8)
      fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(), "directory block %llu of %u bytes", block,
                                            left);
    while (true) {
      auto& entry = *reinterpret_cast<extfs::ext2_dir_entry_2*>(buffer + offset);
      const unsigned int length = entry.rec_len.get();
      const unsigned int nameLength = entry.name_len;
      const unsigned int number = entry.inode.get();
      if (length < nameLength + 8u || length > left || length % 4 != 0 || number > fs.m_inodeCount)
        fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                              "directory block %llu, entry at byte %u: record length %u, name length "
                                              "%u, inode %u",
                                              block, offset, length, nameLength, number);
      if (number != 0) {
        if (nameLength == 0)
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: an empty name for inode %u",
                                                block, offset, number);
        if (!fs.m_fileFilter && !fs.m_inodeInUse.Get(number - 1) && !fs.m_orphans.Find(number - 1))
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: inode %u is free", block,
                                                offset, number);
      }
      const unsigned char* name = buffer + offset + sizeof(extfs::ext2_dir_entry_2);
      for (unsigned int i = 0; i < nameLength; ++i)
        if (name[i] == 0 || name[i] == '/')
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: a name holding NUL or '/'",
                                                block, offset);
      bool counted = false;
      if (state == kDot) {
        if (nameLength != 1 || name[0] != '.' || number != m_index + 1)
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: not \".\" naming inode %u",
                                                block, offset, m_index + 1);
        state = kDotDot;
      } else if (state == kDotDot) {
        if (nameLength != 2 || name[0] != '.' || name[1] != '.' || number == 0)
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: not \"..\" naming a parent",
                                                block, offset);
        state = kEntries;
        counted = true;
      } else {
        // An orphan directory holds nothing but "." and "..".
        if (m_useType != kUseInUse && number != 0)
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: inode %u in an orphan "
                                                "directory",
                                                block, offset, number);
        counted = number != 0;
      }
      if (counted && m_useType == kUseInUse) {
        if (fs.m_fileFilter && !fs.m_inodeInUse.Get(number - 1)) {
          entry.inode.set(0);
          changed = true;
        } else if (fs.m_links[number - 1] != LinkCounter::kSentinel) {
          fs.m_links.Add(number - 1, 1);
        }
      }
      left -= length;
      offset += length;
      if (left == 0) break;
      if (left < 8)
        fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                              "directory block %llu: %u bytes left at byte %u", block, left, offset);
    }
    return changed;
  }
};

class Ext2fsProcessor::FullCheckInodeProcessor : public DirectoryCheckInodeProcessor {
 public:
  using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;

  void ProcessBlock(unsigned long long block, const void* data) override {
    DirectoryCheckInodeProcessor::ProcessBlock(block, data);
    Ext2fsProcessor& fs = m_processor;
    if (data != nullptr || !IsSymlink() || (fs.fsFlags & fs_ext2_check_cpp::kBadSymlinkFlag) != 0) return;
    if (m_position != 0) {
      fs.fsFlags |= fs_ext2_check_cpp::kBadSymlinkFlag;
      return;
    }
    if (fs.m_dirBlock.Size() < fs.m_blockSize) fs.m_dirBlock.Allocate(fs.m_blockSize, std::max(fs.sectorSize, 8u));
    unsigned char* buffer = fs.m_dirBlock.Data();
    fs.ReadBlocks(block, 1, buffer);
    const unsigned long long size = m_inode->i_size.get();
    const unsigned long long look = std::min<unsigned long long>(size + 1, fs.m_blockSize);
    const void* nul = std::memchr(buffer, 0, look);
    if (nul == nullptr || static_cast<const unsigned char*>(nul) - buffer != static_cast<long long>(size))
      fs.fsFlags |= fs_ext2_check_cpp::kBadSymlinkFlag;
  }
};

class Ext2fsProcessor::FixCheckInodeProcessor : public DirectoryCheckInodeProcessor {
 public:
  using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;

  void DirectoryChanged(unsigned int, unsigned long long block, const void* data) override {
    Ext2fsProcessor& fs = m_processor;
    fs.Write(block * fs.blockSectors, fs.blockSectors, data);
  }
};

void Ext2fsProcessor::FixCheckInode(unsigned int index, const extfs::ext2_inode* inode) {
  FixCheckInodeProcessor check(*this, index, inode);
  check.Process();
}

unsigned int Ext2fsProcessor::UseTypeOf(unsigned int index) const {
  if (m_inodeInUse.Get(index)) return kUseInUse;
  return m_orphans.Find(index) ? kUseOrphan : kUseFree;
}

void Ext2fsProcessor::AddIndirectBlock(unsigned long long block, const extfs::ext2_inode&) {
  m_rewrite.Set(block, true);
}

void Ext2fsProcessor::CheckResizeInode(const extfs::ext2_inode& inode) {
  const unsigned int resize = extfs::kResizeIndex;
  for (unsigned int i = 0; i < extfs::kBlockEntries; ++i)
    if (i != extfs::kDoubleIndirectEntry && inode.i_block[i].get() != 0)
      ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, resize, kDamageNoOffset,
                                     "the resize inode maps block %u in entry %u",
                                     static_cast<unsigned int>(inode.i_block[i].get()), i);
  const unsigned long long dind = inode.i_block[extfs::kDoubleIndirectEntry].get();
  if ((m_options & ExtOption::kResizeInode) == 0) {
    if (dind != 0)
      ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, resize, kDamageNoOffset,
                                     "a resize map at block %llu without the resize_inode feature", dind);
    return;
  }
  if (dind == 0 || dind >= blockCount)
    ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, resize, kDamageNoOffset,
                                   "the resize map at block %llu of the volume's %llu", dind, blockCount);
  AlignedBuffer buffers;
  buffers.Allocate(2ull * m_blockSize, std::max(sectorSize, 8u));
  unsigned char* top = buffers.Data();
  unsigned char* reserved = top + m_blockSize;
  ReadBlocks(dind, 1, top);
  const unsigned int count = Sb().s_reserved_gdt_blocks.get();
  unsigned long long k = m_descBlocks;
  unsigned long long j = static_cast<unsigned long long>(m_firstDataBlock) + m_descBlocks + 1;
  for (unsigned int n = 0; n < count; ++n, ++k, ++j) {
    if (j >= blockCount || Common::LoadLE32(top + 4 * (k % m_pointersPerBlock)) != j)
      ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, resize, BlockByte(dind) + 4 * (k % m_pointersPerBlock),
                                     "resize map block %llu: entry %llu does not name reserved block %llu", dind,
                                     k % m_pointersPerBlock, j);
    ReadBlocks(j, 1, reserved);
    unsigned int m = 0;
    for (unsigned int g = 1; g < m_groups; ++g) {
      if (!ContainsSuperblock(g)) continue;
      if (m >= m_pointersPerBlock ||
          Common::LoadLE32(reserved + 4 * m) != j + static_cast<unsigned long long>(g) * m_blocksPerGroup)
        ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, resize, m >= m_pointersPerBlock ? kDamageNoOffset : BlockByte(j) + 4 * m,
                                       "reserved block %llu: entry %u does not name its copy in group %u", j, m, g);
      ++m;
    }
  }
}

// --- Metadata and group bitmaps ---

void Ext2fsProcessor::BuildMetadataBitmap() {
  m_ownedData.Init(blockCount, 0);
  m_ownedData.SetRange(0, m_firstDataBlock, true);
  const unsigned int flex = FlexBGgroupSize();
  unsigned long long area = m_firstDataBlock;
  for (unsigned int g = 0; g < m_groups; ++g) {
    const unsigned long long s = GroupStart(g);
    if (g % flex == 0) area = s;
    const unsigned long long length = std::min<unsigned long long>(m_blocksPerGroup, blockCount - s);
    const unsigned long long areaEnd =
        (blockCount - area) / m_blocksPerGroup >= flex ? area + static_cast<unsigned long long>(flex) * m_blocksPerGroup
                                                       : blockCount;
    const unsigned int reserved = ReservedBlocksInGroup(g);
    if (reserved > length)
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                          "%u reserved blocks in a group of %llu", reserved, length);
    m_ownedData.SetRange(s, s + reserved, true);
    for (unsigned long long b : {GroupBlockBitmap(g), GroupInodeBitmap(g)}) {
      if (b < area || b >= areaEnd || m_ownedData.Get(b))
        ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                            "a bitmap at block %llu, outside %llu..%llu or held already", b, area,
                                            areaEnd - 1);
      m_ownedData.Set(b, true);
    }
    const unsigned long long t = GroupInodeTableBegin(g);
    const unsigned long long itb = m_inodeTableBlocks;
    bool inside = t >= area && t <= areaEnd && itb <= areaEnd - t;
    if (!inside && g + 1 == m_groups && m_groups % flex == 1 && length <= (itb + 2) * flex &&
        t >= m_firstDataBlock &&
        t + itb <= std::min<unsigned long long>(m_firstDataBlock + static_cast<unsigned long long>(flex) * m_blocksPerGroup,
                                                blockCount))
      inside = true;
    if (!inside)
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                          "an inode table of %llu blocks at %llu, outside %llu..%llu", itb, t, area,
                                          areaEnd - 1);
    for (unsigned long long b = t; b < t + itb; ++b) {
      if (m_ownedData.Get(b))
        ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                            "inode table block %llu held already", b);
      m_ownedData.Set(b, true);
    }
  }
}

void Ext2fsProcessor::BuildDefaultBlockBitmap(unsigned int group, unsigned char* buffer) {
  std::memset(buffer, 0xFF, m_blockSize);
  const unsigned long long s = GroupStart(group);
  const unsigned long long length = std::min<unsigned long long>(m_blocksPerGroup, blockCount - s);
  auto clear = [&](unsigned long long i) { buffer[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7))); };
  auto set = [&](unsigned long long i) { buffer[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); };
  if (!IsGroupBlockDataUninit(group)) {
    for (unsigned long long i = ReservedBlocksInGroup(group); i < length; ++i)
      if (!IsMetadataBlock(s + i)) clear(i);
    return;
  }
  for (unsigned long long i = ReservedBlocksInGroup(group) + ReservedGdtBlocksInGroup(group); i < length; ++i) clear(i);
  if (FlexBGgroupSize() != 1) return;
  auto mark = [&](unsigned long long b) {
    if (b >= s && b - s < length) set(b - s);
  };
  mark(GroupBlockBitmap(group));
  mark(GroupInodeBitmap(group));
  const unsigned long long t = GroupInodeTableBegin(group);
  for (unsigned long long b = t; b < t + m_inodeTableBlocks; ++b) mark(b);
}

void Ext2fsProcessor::ReadGroupBlockBitmap(unsigned int group, unsigned char* buffer) {
  if (IsGroupBlockDataUninit(group)) {
    BuildDefaultBlockBitmap(group, buffer);
    return;
  }
  const unsigned long long b = GroupBlockBitmap(group);
  if (b >= blockCount)
    ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", group, DescriptorByte(group),
                                        "block bitmap at %llu past the volume's %llu blocks", b, blockCount);
  ReadBlocks(b, 1, buffer);
}

void Ext2fsProcessor::ReadGroupInodeBitmap(unsigned int group, unsigned char* buffer) {
  if (IsGroupInodeDataUninit(group)) {
    std::memset(buffer, 0xFF, m_blockSize);
    std::memset(buffer, 0, m_inodesPerGroup / 8);
    for (unsigned int i = m_inodesPerGroup / 8 * 8; i < m_inodesPerGroup; ++i)
      buffer[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7)));
    return;
  }
  const unsigned long long b = GroupInodeBitmap(group);
  if (b >= blockCount)
    ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", group, DescriptorByte(group),
                                        "inode bitmap at %llu past the volume's %llu blocks", b, blockCount);
  ReadBlocks(b, 1, buffer);
}

template <class Use>
void Ext2fsProcessor::ForEachGroupBitmap(bool blockBitmaps, Use use) {
  const unsigned int batch = std::max(1u, std::min(FlexBGgroupSize(), fs_ext2_check_cpp::kBitmapBatchBytes / m_blockSize));
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(batch) * m_blockSize, std::max(sectorSize, 8u));
  std::vector<unsigned long long> blocks;
  std::vector<unsigned int> groups;
  auto flush = [&]() {
    if (groups.empty()) return;
    ReadBlocks(blocks.data(), blocks.size(), buffer.Data());
    for (std::size_t i = 0; i < groups.size(); ++i) use(groups[i], buffer.Data() + i * m_blockSize);
    groups.clear();
    blocks.clear();
  };
  for (unsigned int g = 0; g < m_groups; ++g) {
    const bool uninit = blockBitmaps ? IsGroupBlockDataUninit(g) : IsGroupInodeDataUninit(g);
    if (uninit) {
      flush();
      AlignedBuffer own;
      own.Allocate(m_blockSize, 8);
      if (blockBitmaps)
        ReadGroupBlockBitmap(g, own.Data());
      else
        ReadGroupInodeBitmap(g, own.Data());
      use(g, own.Data());
      continue;
    }
    const unsigned long long b = blockBitmaps ? GroupBlockBitmap(g) : GroupInodeBitmap(g);
    if (b >= blockCount)
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                          "%s bitmap at %llu past the volume's %llu blocks",
                                          blockBitmaps ? "block" : "inode", b, blockCount);
    blocks.push_back(b);
    groups.push_back(g);
    if (groups.size() == batch) flush();
  }
  flush();
}

// --- Reading the control structures ---

void Ext2fsProcessor::ReadInodeTables(bool fast) {
  const std::size_t tableBytes = static_cast<std::size_t>(m_inodeTableBlocks) * m_blockSize;
  AlignedBuffer table;
  table.Allocate(tableBytes, std::max(sectorSize, 8u));
  m_reservedInodeBlocksData.Allocate(static_cast<std::size_t>(m_reservedInodeBlocks) * m_blockSize, 8);
  unsigned int reservedCopied = 0;
  for (unsigned int g = 0; g < m_groups; ++g) {
    if (IsGroupInodeDataUninit(g)) continue;
    const unsigned long long firstIndex = static_cast<unsigned long long>(g) * m_inodesPerGroup;
    // A lazily initialised table was never zeroed past the slots the group
    // has handed out: what lies there is whatever the disk held before, and
    // e2fsck does not look at it either. The reserved inodes are checked
    // wherever the count says they lie.
    const unsigned int unused = GroupItableUnused(g);
    if (unused > m_inodesPerGroup)
      ThrowDamage<CorruptGroupDescriptor>(COMMON_LOCATION, "group descriptor", g, DescriptorByte(g),
                                          "%u unused inodes in a group of %u", unused, m_inodesPerGroup);
    unsigned int slots = m_inodesPerGroup - unused;
    if (firstIndex < m_lastReservedInode)
      slots = std::max(slots, static_cast<unsigned int>(
                                  std::min<unsigned long long>(m_inodesPerGroup, m_lastReservedInode - firstIndex)));
    if (slots < m_inodesPerGroup && SimpleCount(m_inodeInUse, firstIndex + slots, firstIndex + m_inodesPerGroup) != 0) {
      unsigned int stray = slots;
      while (stray + 1 < m_inodesPerGroup && !m_inodeInUse.Get(firstIndex + stray)) ++stray;
      const unsigned long long bitmap = BlockByte(GroupInodeBitmap(g));
      ThrowDamage<CorruptInodeBitmap>(COMMON_LOCATION, "inode bitmap", g,
                                      bitmap == kDamageNoOffset ? bitmap : bitmap + stray / 8,
                                      "inode %llu in use past the %u the descriptor says the group handed out",
                                      firstIndex + stray + 1, slots);
    }
    unsigned int reservedHere = 0;
    if (firstIndex < m_lastReservedInode && reservedCopied < m_reservedInodeBlocks)
      reservedHere = std::min(m_reservedInodeBlocks - reservedCopied, m_inodeTableBlocks);
    const unsigned int blocks = std::max(reservedHere, (slots + m_inodesPerBlock - 1) / m_inodesPerBlock);
    if (blocks == 0) continue;
    ReadBlocks(GroupInodeTableBegin(g), blocks, table.Data());
    if (reservedHere != 0) {
      std::memcpy(m_reservedInodeBlocksData.Data() + static_cast<std::size_t>(reservedCopied) * m_blockSize,
                  table.Data(), static_cast<std::size_t>(reservedHere) * m_blockSize);
      reservedCopied += reservedHere;
    }
    for (unsigned int slot = 0; slot < slots; ++slot) {
      const unsigned int index = static_cast<unsigned int>(firstIndex + slot);
      const auto* inode =
          reinterpret_cast<const extfs::ext2_inode*>(table.Data() + static_cast<std::size_t>(slot) * m_inodeSize);
      if (fast) {
        FastCheckInodeProcessor check(*this, index, inode);
        check.Process();
      } else if (m_fileFilter && !m_inodeInUse.Get(index)) {
        // Left out by the filter: neither checked nor claimed.
        continue;
      } else {
        if (index == extfs::kResizeIndex) {
          const WalkedInodeScope walked(*this, index);
          CheckResizeInode(*inode);
        }
        FullCheckInodeProcessor check(*this, index, inode);
        check.Process();
      }
    }
  }
}

void Ext2fsProcessor::VerifyLinkCounts() {
  // The orphan file has its one link and no entry, as a reserved inode.
  const unsigned int orphanFile = (Sb().s_feature_compat.get() & extfs::kCompatOrphanFile) != 0
                                      ? Common::LoadLE32(reinterpret_cast<const unsigned char*>(m_sb) +
                                                         extfs::kSbOrphanFileInumOffset)
                                      : 0;
  for (unsigned int i = 0; i < m_inodeCount; ++i) {
    if (!m_inodeInUse.Get(i)) continue;
    if (orphanFile != 0 && i + 1 == orphanFile) continue;
    const int t = m_links[i];
    if (t == LinkCounter::kSentinel) continue;
    if (t > 1)
      ThrowInodeDamage<InconsistentLinkCount>(COMMON_LOCATION, i, kDamageNoOffset,
                                              "named by %d entries more than its link count", t - 1);
    if (m_fileFilter) {
      // What is left is the number of links the inode loses with the
      // entries the filter drops.
      m_links.Add(i, t == 1 ? -1 : 1 - 2 * t);
      continue;
    }
    if (t == 1) continue;
    if (i < m_lastReservedInode && i != extfs::kRootIndex) continue;
    ThrowInodeDamage<InconsistentLinkCount>(COMMON_LOCATION, i, kDamageNoOffset,
                                            "a link count %d above the entries that name it", 1 - t);
  }
}

void Ext2fsProcessor::CheckEABlock(unsigned long long block, const unsigned char* data) {
  const auto& header = *reinterpret_cast<const extfs::ext2_ext_attr_header*>(data);
  const unsigned long long at = BlockByte(block);
  if (header.h_magic.get() != extfs::kExtAttrMagic || header.h_blocks.get() != 1 || header.h_refcount.get() == 0)
    ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", block, at,
                                      "magic 0x%08x, %u blocks, %u references",
                                      static_cast<unsigned int>(header.h_magic.get()),
                                      static_cast<unsigned int>(header.h_blocks.get()),
                                      static_cast<unsigned int>(header.h_refcount.get()));
  std::vector<unsigned char> used(m_blockSize, 0);
  auto mark = [&](unsigned long long start, unsigned long long length) {
    if (start > m_blockSize || length > m_blockSize - start)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", block, at,
                                        "%llu bytes at byte %llu past its end", length, start);
    for (unsigned long long i = start; i < start + length; ++i) {
      if (used[i] != 0)
        ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", block, at + i,
                                          "byte %llu used twice", i);
      used[i] = 1;
    }
  };
  mark(0, extfs::kExtAttrHeaderSize);
  unsigned long long off = extfs::kExtAttrHeaderSize;
  while (true) {
    mark(off, 4);
    if (Common::LoadLE32(data + off) == 0) break;
    if (off > m_blockSize - extfs::kExtAttrEntryHead)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", block, at + off,
                                        "an entry at byte %llu cut by the block's end", off);
    const auto& entry = *reinterpret_cast<const extfs::ext2_ext_attr_entry*>(data + off);
    if (entry.e_name_index == 0 || entry.e_value_block.get() != 0)
      ThrowDamage<CorruptAttributeList>(COMMON_LOCATION, "attribute block", block, at + off,
                                        "entry at byte %llu: name index %u, value block %u", off,
                                        static_cast<unsigned int>(entry.e_name_index),
                                        static_cast<unsigned int>(entry.e_value_block.get()));
    const unsigned long long length = (extfs::kExtAttrEntryHead + entry.e_name_len + 3ull) & ~3ull;
    mark(off + 4, length - 4);
    if (entry.e_value_size.get() != 0) mark(entry.e_value_offs.get(), entry.e_value_size.get());
    off += length;
  }
  const long long c = m_eaBlocks[block];
  const long long r = header.h_refcount.get();
  if (r < c || (r > c && !m_fileFilter))
    ThrowDamage<InconsistentLinkCount>(COMMON_LOCATION, "attribute block", block, at,
                                       "%lld references for %lld inodes", r, c);
  // Under a filter the counter keeps the references the dropped inodes held.
  if (m_fileFilter) m_eaBlocks.Add(block, static_cast<int>(r - 2 * c));
}

void Ext2fsProcessor::VerifyEABlocks() {
  const Bitmap& bits = m_eaBlocks.Bits();
  if (bits.Count() == 0) return;
  AlignedBuffer block;
  block.Allocate(m_blockSize, std::max(sectorSize, 8u));
  for (unsigned long long b = 0; b < bits.Count(); ++b) {
    if ((b & 7) == 0 && bits.Bits()[b >> 3] == 0) {
      b += 7;
      continue;
    }
    if (!bits.Get(b)) continue;
    ReadBlocks(b, 1, block.Data());
    CheckEABlock(b, block.Data());
  }
}

void Ext2fsProcessor::ComputeHighestUsedBlock() {
  unsigned long long h = 0;
  for (unsigned long long i = m_inodeInUse.Count(); i-- > 0;)
    if (m_inodeInUse.Get(i)) {
      h = i;
      break;
    }
  const unsigned long long k = std::max<unsigned long long>(h, m_lastReservedInode - 1ull);
  const unsigned long long b = k / m_inodesPerBlock;
  const unsigned long long gi = b / m_inodeTableBlocks;
  const unsigned long long gb =
      m_highestUsedBlock > m_firstDataBlock ? (m_highestUsedBlock - m_firstDataBlock) / m_blocksPerGroup : 0;
  const unsigned int g = static_cast<unsigned int>(std::max(gi, gb));
  unsigned long long v = std::max({GroupInodeBitmap(g), GroupBlockBitmap(g), m_highestUsedBlock}) + 1;
  if (g != 0) {
    v = std::max(v, GroupInodeTableBegin(g) + m_inodeTableBlocks);
  } else {
    v = std::max(v, GroupInodeTableBegin(0) + b + 1);
    v = std::max(v, static_cast<unsigned long long>(m_inodesPerBlock) * (b + 1) + m_firstDataBlock);
  }
  m_highestUsedBlock = v;
}

void Ext2fsProcessor::ReadControlStructures(unsigned int mode, const PartitionParameters* saved) {
  ReadGroupDescrs();
  BuildMetadataBitmap();
  if ((mode & 1) != 0) {
    const unsigned long long u = blockCount - m_firstDataBlock - freeBlocks;
    const unsigned long long i = u / m_blocksPerGroup, h = u % m_blocksPerGroup;
    unsigned long long q = 0;
    if (i < m_groups) {
      unsigned long long count = 0;
      unsigned int next = static_cast<unsigned int>(i);
      if (h != 0) {
        AlignedBuffer bitmap;
        bitmap.Allocate(m_blockSize, std::max(sectorSize, 8u));
        ReadGroupBlockBitmap(next, bitmap.Data());
        const unsigned long long end = std::min<unsigned long long>(m_blocksPerGroup, blockCount - GroupStart(next));
        for (unsigned long long b = h; b < end; ++b)
          if (!fs_ext2_check_cpp::BitOf(bitmap.Data(), b)) ++count;
        ++next;
      }
      for (unsigned int g = next; g < m_groups; ++g) count += GroupFreeBlocksCount(g);
      q = std::min(count, freeBlocks);
    }
    minimalCloneSectors = (blockCount - q) * blockSectors;
    if (m_journalIndex >= 0 && static_cast<unsigned int>(m_journalIndex) < m_inodeCount) {
      std::vector<unsigned char> record(m_inodeSize);
      ReadInode(static_cast<unsigned int>(m_journalIndex), record.data());
      const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
      if ((inode.i_mode.get() & extfs::kModeTypeMask) != extfs::kModeRegular || inode.i_links_count.get() == 0 ||
          inode.i_size_high.get() != 0 || inode.l_i_blocks_hi.get() != 0)
        ThrowInodeDamage<CorruptInode>(COMMON_LOCATION, static_cast<unsigned int>(m_journalIndex), kDamageNoOffset,
                                       "a journal of mode 0%o with %u links and size high %u, blocks high %u",
                                       static_cast<unsigned int>(inode.i_mode.get()),
                                       static_cast<unsigned int>(inode.i_links_count.get()),
                                       static_cast<unsigned int>(inode.i_size_high.get()),
                                       static_cast<unsigned int>(inode.l_i_blocks_hi.get()));
      const WalkedInodeScope walked(*this, static_cast<unsigned int>(m_journalIndex));
      m_journalLength = (static_cast<unsigned long long>(inode.i_size.get()) + m_blockSize - 1) / m_blockSize;
      m_journalTotalBlocks = GetBlocksCount(inode);
    }
    return;
  }

  RecoverJournal();
  m_orphans.Clear();
  m_truncated.Clear();
  m_orphansActive = false;
  if (Sb().s_last_orphan.get() != 0 && FSType() != FsType::kExt2 && !m_fileFilter) {
    CollectOrphanedAndTruncatedInodes();
    m_orphanBlocks.Init(blockCount, 0);
    m_orphansActive = true;
  }
  m_requiredBlocks = 0;
  if (!m_fileFilter) {
    m_inodeInUse.Init(m_inodeCount, 0);
    ForEachGroupBitmap(false, [&](unsigned int g, const unsigned char* bits) {
      if (IsGroupInodeDataUninit(g)) return;
      const unsigned long long first = static_cast<unsigned long long>(g) * m_inodesPerGroup;
      for (unsigned int i = 0; i < m_inodesPerGroup; ++i)
        if (fs_ext2_check_cpp::BitOf(bits, i)) m_inodeInUse.Set(first + i, true);
    });
  }
  for (unsigned int i = 0; i < m_orphans.Count(); ++i) {
    const unsigned int index = m_orphans.Get(i);
    if (!m_inodeInUse.Get(index))
      ThrowInodeDamage<CorruptInodeBitmap>(COMMON_LOCATION, index, kDamageNoOffset,
                                           "on the orphan list but free in the inode bitmap");
    m_inodeInUse.Set(index, false);
  }
  m_rewrite.Init(blockCount, 0);
  m_owned.Reset(0, std::max(m_ownedData.Count(), m_rewrite.Count()));
  const bool fast = saved != nullptr && !m_fileFilter;
  if (fast) {
    m_freeInodes = static_cast<unsigned int>(saved->FreeInodeCount);
    freeBlocks = saved->FreeBlockCount;
    ExtSavedInformation area;
    area.DecodeFrom(saved->FSSpecific);
    m_highestUsedBlock = area.highestUsedSectors / blockSectors;
    minimalCloneSectors = saved->MinimalCloneSize;
  } else {
    m_freeInodes = m_inodeCount - static_cast<unsigned int>(SimpleCount(m_inodeInUse, 0, m_inodeCount));
    m_links.Reset(m_inodeCount);
  }
  if ((m_options & ExtOption::kExtAttr) != 0) m_eaBlocks.Reset(blockCount);
  directoryCount = 0;
  fileCount = 0;
  fileBytes = 0;
  m_hardLinks = m_symlinks = m_blockDevices = m_charDevices = m_sockets = m_fifos = 0;
  const unsigned long long highestBefore = m_highestUsedBlock;
  m_highestUsedBlock = 0;
  m_resizeReserve = 0;
  ReadInodeTables(fast);
  m_resizeReserveKnown = true;
  if (m_orphansActive) {
    for (unsigned long long b = 0; b < blockCount; ++b) {
      if (!m_orphanBlocks.Get(b)) continue;
      m_ownedData.Set(b, false);
      m_rewrite.Set(b, false);
      if (m_requiredBlocks > 0) --m_requiredBlocks;
    }
    m_orphanBlocks.Init(0, 0);
    m_orphansActive = false;
  }
  if (fast) {
    m_highestUsedBlock = highestBefore;
    return;
  }
  VerifyLinkCounts();
  if ((m_options & ExtOption::kExtAttr) != 0) VerifyEABlocks();
  ComputeHighestUsedBlock();
  freeBlocks = blockCount - SimpleCount(m_owned, 0, blockCount);
  minimalCloneSectors = CalculateMinimalCloneSize(m_owned) * blockSectors;
  // Under a filter the counters hold the corrections the copy applies, and
  // the on-disk bitmaps still show what the filter left out.
  if (m_fileFilter) return;
  m_links.Release();
  m_eaBlocks.Release();
  ForEachGroupBitmap(true, [&](unsigned int g, const unsigned char* bits) {
    const unsigned long long s = GroupStart(g);
    for (unsigned long long i = 0; i < m_blocksPerGroup; ++i) {
      const unsigned long long block = s + i;
      const bool onDisk = fs_ext2_check_cpp::BitOf(bits, i);
      if (block >= blockCount) {
        if (!onDisk)
          ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block bitmap", g, BitmapByte(g, i),
                                          "block %llu past the volume's end marked free", block);
        continue;
      }
      const bool owned = m_owned.Test(block);
      if (owned && !onDisk)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block bitmap", g, BitmapByte(g, i),
                                        "block %llu in use but marked free", block);
      if (onDisk && !owned) fsFlags |= fs_ext2_check_cpp::kUnownedUsedFlag;
    }
  });
}

// --- The used-block bitmap ---

void Ext2fsProcessor::ExchangeOwnedData(Bitmap& out) {
  // The caller gets the bitmap; the processor keeps what the caller held.
  Bitmap former(out);
  out = m_ownedData;
  m_ownedData = former;
}

void Ext2fsProcessor::GetBitmap(Bitmap& out) {
  if (m_ownedData.Count() != blockCount) ThrowInternal(COMMON_LOCATION, "Internal error: control structures not read");
  // After a directory-tree traversal the owned blocks are exactly those of
  // the included inodes: the on-disk bitmaps would bring the others back.
  if (m_filter == nullptr) MergeOnDiskBlockBitmaps();
  FreeRedundantBlocks();
  FreeKnownUninitializedData();
  ExchangeOwnedData(out);
}

void Ext2fsProcessor::MergeOnDiskBlockBitmaps() {
  RecoverJournal();
  // The used blocks are never chosen from a bitmap that fails the checksum
  // its descriptor keeps (the kernel would not allocate from it either):
  // damage, so the partition is stored sector by sector and the backup
  // says why. A group never initialised has a bitmap built here, no sum.
  const bool summed = ExtHasMetadataCsum(Sb());
  const std::uint32_t seed = summed ? ExtChecksumSeed(Sb()) : 0;
  const unsigned short descSize = GroupDescriptorSize();
  std::vector<unsigned char> sealed(descSize);
  ForEachGroupBitmap(true, [&](unsigned int g, const unsigned char* bits) {
    if (summed && !IsGroupBlockDataUninit(g)) {
      const auto* desc = reinterpret_cast<const unsigned char*>(&Desc(g));
      std::memcpy(sealed.data(), desc, descSize);
      ExtSetBlockBitmapChecksum(*reinterpret_cast<extfs::ext2_group_desc*>(sealed.data()), descSize,
                                ExtBitmapChecksum(seed, bits, m_blocksPerGroup / 8));
      if (std::memcmp(sealed.data(), desc, descSize) != 0)
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block bitmap", g, BitmapByte(g, 0),
                                        "checksum does not match its contents");
    }
    const unsigned long long s = GroupStart(g);
    for (unsigned long long i = 0; i < m_blocksPerGroup; ++i) {
      const unsigned long long block = s + i;
      const bool onDisk = fs_ext2_check_cpp::BitOf(bits, i);
      if (onDisk) {
        if (block < blockCount) m_ownedData.Set(block, true);
      } else if (block >= blockCount || m_ownedData.Get(block)) {
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block bitmap", g, BitmapByte(g, i),
                                        block >= blockCount ? "block %llu past the volume's end marked free"
                                                            : "block %llu in use but marked free",
                                        block);
      }
    }
  });
}

// --- Blocks that need no imaging ---

class Ext2fsProcessor::FreeBlocksInodeProcessor : public InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  void ProcessBlock(unsigned long long block, const void* data) override {
    Ext2fsProcessor& fs = m_processor;
    Bitmap& keep = data != nullptr ? fs.m_rewrite : fs.m_ownedData;
    Bitmap& other = data != nullptr ? fs.m_ownedData : fs.m_rewrite;
    if (!keep.Get(block) || other.Get(block)) ThrowInternal(COMMON_LOCATION, "Internal error: invalid block");
    keep.Set(block, false);
  }
};

class Ext2fsProcessor::FreeLeafsInodeProcessor : public InodeProcessor {
 public:
  using InodeProcessor::InodeProcessor;
  void ProcessBlock(unsigned long long block, const void* data) override {
    Ext2fsProcessor& fs = m_processor;
    if (!fs.m_ownedData.Get(block))
      fs.ThrowInodeDamage<CorruptBlockBitmap>(COMMON_LOCATION, m_index, fs.BlockByte(block),
                                              "block %llu of its map marked free", block);
    if (data == nullptr) fs.m_ownedData.Set(block, false);
  }
};

void Ext2fsProcessor::FreeInodeBlocks(unsigned int index, unsigned long long expectedBlocks, bool leafsOnly) {
  if (m_fileFilter && !m_inodeInUse.Get(index)) return;
  std::vector<unsigned char> record(m_inodeSize);
  ReadInode(index, record.data());
  const auto* inode = reinterpret_cast<const extfs::ext2_inode*>(record.data());
  if (expectedBlocks != ~0ull && expectedBlocks + (GetEABlock(*inode) != 0 ? 1 : 0) != GetBlocksCount(*inode))
    ThrowInternal(COMMON_LOCATION, "Internal error: block count does not match");
  if (leafsOnly) {
    FreeLeafsInodeProcessor pass(*this, index, kUseInUse, inode);
    pass.Process();
  } else {
    FreeBlocksInodeProcessor pass(*this, index, kUseInUse, inode);
    pass.Process();
  }
}

void Ext2fsProcessor::FreeRedundantBlocks() {
  // Only what the file system itself says holds nothing leaves the image:
  // the blocks listed as bad and the inode tables of groups whose inodes
  // were never initialised. Everything else its bitmaps mark in use is
  // stored, the backup superblocks, descriptor copies and the resize
  // inode's reserved descriptor blocks included: a read-back must show them
  // as they are, and an online grow may already have filled the reserved
  // blocks with descriptors.
  FreeInodeBlocks(extfs::kBadBlocksIndex, ~0ull, true);
  for (unsigned int g = 1; g < m_groups; ++g) {
    if (!IsGroupInodeDataUninit(g)) continue;
    const unsigned long long t = GroupInodeTableBegin(g);
    m_ownedData.SetRange(t, t + m_inodeTableBlocks, false);
  }
}

}  // namespace resizer
