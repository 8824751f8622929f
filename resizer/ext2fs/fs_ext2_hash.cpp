// The incremental hash of the ext processors: one MD5 digest per inode over
// its record (without the access time) and its indirect or extent-tree
// blocks. An inode whose digest matches the previous image's keeps its data
// blocks out of the next incremental image. The same pass gathers the
// file-system metadata bitmap.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/md5.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"
#include "resizer/ext2fs/hash_visitor.h"

namespace resizer {

namespace fs_ext2_hash_cpp { namespace {

bool BitOf(const unsigned char* bits, unsigned long long i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

} }  // namespace fs_ext2_hash_cpp

// --- Block ranges ---

void Ext2fsProcessor::RangeCollection::Add(unsigned long long block) {
  if (!m_ranges.empty()) {
    Range& last = m_ranges.back();
    if (block == last.end) {
      ++last.end;
      return;
    }
    if (block + 1 == last.start) {
      --last.start;
      return;
    }
  }
  m_ranges.push_back({block, block + 1});
}

void Ext2fsProcessor::RangeCollection::CopyToBitmap(Bitmap& bitmap, const Ext2fsProcessor& fs,
                                                   unsigned int index) const {
  for (const Range& r : m_ranges) {
    if (r.end > bitmap.Count())
      fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, index, kDamageNoOffset,
                                            "blocks %llu..%llu past the volume's %llu", r.start, r.end - 1,
                                            bitmap.Count());
    if (SimpleCount(bitmap, r.start, r.end) != 0) {
      unsigned long long taken = r.start;
      while (taken + 1 < r.end && !bitmap.Get(taken)) ++taken;
      fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, index, fs.BlockByte(taken),
                                            "block %llu held by another file or the volume's metadata", taken);
    }
    bitmap.SetRange(r.start, r.end, true);
  }
}

// --- Hashing visitors ---

class Ext2fsProcessor::IncrementalHashInodeProcessor : public IncrementalHashInodeProcessorBase {
 public:
  using IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase;

  void BeforeProcess() override {
    Ext2fsProcessor& fs = m_processor;
    const unsigned long long ea = fs.GetEABlock(*m_inode);
    if (ea != 0) fs.m_ownedData.Set(ea, true);
  }

  void ProcessBlock(unsigned long long block, const void* data) override {
    IncrementalHashInodeProcessorBase::ProcessBlock(block, data);
    m_processor.m_ownedData.Set(block, true);
  }
};

void Ext2fsProcessor::PrepareInodeForIncrementalHash(void* record, unsigned int) const {
  std::memset(static_cast<unsigned char*>(record) + 8, 0, 4);
}

void Ext4fsProcessor::PrepareInodeForIncrementalHash(void* record, unsigned int size) const {
  Ext2fsProcessor::PrepareInodeForIncrementalHash(record, size);
  unsigned char* bytes = static_cast<unsigned char*>(record);
  if (size >= 144) std::memset(bytes + 140, 0, 4);
  // With metadata_csum the inode's CRC follows every access time: left in,
  // a file that was only read would count as changed. Both halves are zero
  // on volumes without the feature, so their digests stay what they were.
  constexpr std::size_t lo = offsetof(extfs::ext2_inode, l_i_checksum_lo);
  constexpr std::size_t hi = extfs::kInodeExtraIsizeOffset + offsetof(extfs::ext2_inode_extra, i_checksum_hi);
  if (size >= lo + 2) std::memset(bytes + lo, 0, 2);
  if (size >= hi + 2) std::memset(bytes + hi, 0, 2);
}

// --- The hash ---

void Ext2fsProcessor::StoreHash(unsigned int index, const unsigned char* digest, const RangeCollection& ranges) {
  if (!m_hashRunning || index < m_lastReservedInode ||
      (m_journalIndex >= 0 && index == static_cast<unsigned int>(m_journalIndex)))
    return;
  // An open file may change after the snapshot's record was read.
  if (std::binary_search(m_openFiles.begin(), m_openFiles.end(), static_cast<unsigned long long>(index) + 1))
    return;
  HashEntry entry;
  entry.index = index;
  std::memcpy(entry.digest, digest, sizeof entry.digest);
  m_hashes.push_back(entry);
  if (m_previousRanks == nullptr || index >= m_previousHashed->Count() || !m_previousHashed->Get(index)) return;
  const unsigned long long rank = m_previousRanks->CountBefore(index);
  if (std::memcmp(m_previousDigests + 16 * rank, digest, 16) != 0) return;
  if (m_unchanged->Count() == 0) m_unchanged->Init(blockCount, 0);
  ranges.CopyToBitmap(*m_unchanged, *this, index);
}

void Ext2fsProcessor::GetIncrementalHash(Bitmap& hashedInodes, AlignedBuffer& digests, Bitmap& unchangedBlocks) {
  unchangedBlocks.Init(0, 0);
  ReadGroupDescrs();
  BuildMetadataBitmap();
  m_fsMeta.Init(blockCount, 0);
  const unsigned long long primary = extfs::kSuperblockOffset / m_blockSize;
  m_fsMeta.SetRange(primary, primary + 1 + m_descBlocks, true);
  const unsigned int dpb = DescriptorsPerBlock();
  for (unsigned long long g = static_cast<unsigned long long>(dpb) * m_descBlocks; g < m_groups; g += dpb) {
    const unsigned long long at = GroupStart(static_cast<unsigned int>(g)) +
                                  (ContainsSuperblock(static_cast<unsigned int>(g)) ? 1 : 0);
    if (at < blockCount) m_fsMeta.Set(at, true);
  }
  RecoverJournal();

  // Open files are known only to a live snapshot; a plain disk has none.
  m_openFiles.clear();
  if (dynamic_cast<Fdisk::SnapshotVolume*>(disk) != nullptr) {
    unsigned int count = 0;
    unsigned long long* ids = GetOpenFiles(count);
    if (ids != nullptr) m_openFiles.assign(ids, ids + count);
    delete[] ids;
    std::sort(m_openFiles.begin(), m_openFiles.end());
  }
  // The previous image's digests come from an archive: a buffer too short
  // for its bitmap compares nothing, so every inode counts as changed.
  FastBitmap<Bitmap> ranks(hashedInodes);
  const bool usable = digests.Data() != nullptr && digests.Size() / 16 >= ranks.Total() && ranks.Total() != 0;
  m_previousHashed = &hashedInodes;
  m_previousRanks = usable ? &ranks : nullptr;
  m_previousDigests = digests.Data();
  m_unchanged = &unchangedBlocks;
  m_hashes.clear();
  m_hashRunning = true;
  struct Running {
    Ext2fsProcessor& fs;
    ~Running() {
      fs.m_hashRunning = false;
      fs.m_previousRanks = nullptr;
      fs.m_previousHashed = nullptr;
      fs.m_previousDigests = nullptr;
      fs.m_unchanged = nullptr;
      fs.m_openFiles.clear();
    }
  } running{*this};

  if (m_traversalDeferred && m_filter != nullptr) {
    DoTraverseDirectoryTree();
  } else {
    m_orphans.Clear();
    m_truncated.Clear();
    if (Sb().s_last_orphan.get() != 0 && FSType() != FsType::kExt2) CollectOrphanedAndTruncatedInodes();
    AlignedBuffer bitmap, table;
    bitmap.Allocate(m_blockSize, std::max(sectorSize, 8u));
    table.Allocate(static_cast<std::size_t>(m_inodeTableBlocks) * m_blockSize, std::max(sectorSize, 8u));
    std::vector<unsigned long long> blocks;
    std::vector<unsigned char> record(m_inodeSize);
    for (unsigned int g = 0; g < m_groups; ++g) {
      if (IsGroupInodeDataUninit(g)) continue;
      ReadGroupInodeBitmap(g, bitmap.Data());
      blocks.clear();
      const unsigned long long t = GroupInodeTableBegin(g);
      for (unsigned int b = 0; b < m_inodeTableBlocks; ++b) {
        bool any = false;
        for (unsigned int k = 0; k < m_inodesPerBlock && !any; ++k)
          any = fs_ext2_hash_cpp::BitOf(bitmap.Data(), static_cast<unsigned long long>(b) * m_inodesPerBlock + k);
        if (any) blocks.push_back(t + b);
      }
      if (blocks.empty()) continue;
      ReadBlocks(blocks.data(), blocks.size(), table.Data());
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const unsigned long long b = blocks[i] - t;
        for (unsigned int k = 0; k < m_inodesPerBlock; ++k) {
          const unsigned long long slot = b * m_inodesPerBlock + k;
          const unsigned int index = static_cast<unsigned int>(static_cast<unsigned long long>(g) * m_inodesPerGroup + slot);
          if (m_orphans.Find(index)) continue;
          // A copy: the walk reads further blocks while it holds the record.
          std::memcpy(record.data(), table.Data() + i * m_blockSize + static_cast<std::size_t>(k) * m_inodeSize,
                      m_inodeSize);
          IncrementalHashInodeProcessor pass(*this, index, fs_ext2_hash_cpp::BitOf(bitmap.Data(), slot),
                                             reinterpret_cast<const extfs::ext2_inode*>(record.data()));
          pass.Process();
          unsigned char digest[16];
          if (pass.GetHash(digest)) StoreHash(index, digest, pass.Ranges());
        }
      }
    }
  }

  std::sort(m_hashes.begin(), m_hashes.end(),
            [](const HashEntry& a, const HashEntry& b) { return a.index < b.index; });
  hashedInodes.Init(m_inodeCount, 0);
  digests.Release();
  if (!m_hashes.empty()) {
    digests.Allocate(16 * m_hashes.size(), 8);
    for (std::size_t i = 0; i < m_hashes.size(); ++i) {
      if (i > 0 && m_hashes[i].index == m_hashes[i - 1].index) ThrowInternal(COMMON_LOCATION, "Internal error: inode hashed twice");
      hashedInodes.Set(m_hashes[i].index, true);
      std::memcpy(digests.Data() + 16 * i, m_hashes[i].digest, 16);
    }
  }
  m_hashes.clear();
  m_hashes.shrink_to_fit();
}

void Ext2fsProcessor::GetFSMetaBitmap(Bitmap& out) {
  if (m_fsMeta.Count() == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: fs metadata bitmap wasn't collected during GetIncremetalHash()");
  for (unsigned long long i = 0; i < m_journalRemap.CommittedCount(); ++i) {
    const unsigned long long home = m_journalRemap.Get(i);
    const unsigned long long where = m_journalRemap.GetWhere(i);
    if (home < m_fsMeta.Count() && m_fsMeta.Get(home) && where < m_fsMeta.Count()) m_fsMeta.Set(where, true);
  }
  out.Init(0, 0);
  Bitmap former(out);
  out = m_fsMeta;
  m_fsMeta = former;
}

}  // namespace resizer
