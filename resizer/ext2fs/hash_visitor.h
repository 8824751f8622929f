#pragma once

// The hashing inode visitor shared by the incremental hash and the
// directory-tree traversal (internal to the ext processors).

#include <vector>

#include "common/md5.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"

namespace resizer {

// Feeds an inode's record (as PrepareInodeForIncrementalHash leaves it) and
// its indirect or extent-tree blocks to an MD5, and collects its blocks.
class Ext2fsProcessor::IncrementalHashInodeProcessorBase : public InodeProcessor {
 public:
  IncrementalHashInodeProcessorBase(Ext2fsProcessor& p, unsigned int index, bool inUse, const extfs::ext2_inode* inode)
      : InodeProcessor(p, index, inUse ? kUseInUse : kUseFree, inode) {
    const unsigned int type = inode->i_mode.get() & extfs::kModeTypeMask;
    m_journal = p.m_journalIndex >= 0 && index == static_cast<unsigned int>(p.m_journalIndex);
    m_collect = p.m_fsMeta.Count() != 0 &&
                (type == extfs::kModeDirectory || type == extfs::kModeSymlink || m_journal);
  }

  void ProcessBlock(unsigned long long block, const void* data) override {
    Ext2fsProcessor& fs = m_processor;
    if (fs.m_ownedData.Get(block))
      fs.ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, m_index, fs.BlockByte(block),
                                            "block %llu held by another file or the volume's metadata", block);
    if (data != nullptr) m_md5.Update(data, fs.m_blockSize);
    m_ranges.Add(block);
    if (m_collect && !(m_journal && data == nullptr)) fs.m_fsMeta.Set(block, true);
  }

  void ProcessBlocks(unsigned long long first, unsigned int count, bool uninitialized) override {
    // Blocks never written read as zeros: nothing of them is the file's.
    if (uninitialized) return;
    InodeProcessor::ProcessBlocks(first, count, uninitialized);
  }

  void ProcessInodeData(const void* record, unsigned int size) override {
    Ext2fsProcessor& fs = m_processor;
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(record),
                                    static_cast<const unsigned char*>(record) + size);
    fs.PrepareInodeForIncrementalHash(copy.data(), size);
    m_md5.Update(copy.data(), size);
    if (m_collect) fs.m_fsMeta.Set(fs.InodeToBlock(m_index), true);
  }

  // No digest for an inode without blocks of its own.
  bool GetHash(unsigned char* digest) {
    const unsigned long long own = m_processor.GetEABlock(*m_inode) != 0 ? 1 : 0;
    if (m_blockCount <= own) return false;
    m_md5.Final(digest);
    return true;
  }

  const RangeCollection& Ranges() const { return m_ranges; }

 protected:
  RangeCollection m_ranges;
  MD5Context m_md5;
  bool m_collect = false;
  bool m_journal = false;
};

}  // namespace resizer
