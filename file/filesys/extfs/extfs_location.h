#pragma once

// Block maps of ext inodes: the interface both map forms share, the block
// reserved during one map change, the per-inode cache of index blocks, and
// the classic map of direct and indirect blocks. The 60 bytes of i_block
// are passed in and changed in place; the inode writes them back.

#include <cstdint>
#include <vector>

#include "file/filesys/extfs/extfs_driver.h"

namespace extfs {

constexpr unsigned long long kNoBlock = ~0ull;

// One cached block per index level of one inode's map.
class InodeIndirectsCache {
 public:
  struct IndirectsCacheItem {
    FileSystemDriver::Buffer buffer;
    unsigned long long block = kNoBlock;
  };

  InodeIndirectsCache(ExtfsDriver& driver, unsigned int levels) : m_driver(driver), m_levels(levels) {}
  // The buffer of `block` held for `level`; 0x4000D for a level beyond the
  // map's depth.
  FileSystemDriver::Buffer GetIndirect(unsigned long long block, unsigned int level);
  // Drops every held block in [first, end).
  void Exclude(unsigned long long first, unsigned long long end);
  ExtfsDriver& Driver() const { return m_driver; }
  // The inode whose map this is (its record: the generation is read when a
  // changed node is noted, after a new inode got its own).
  void SetOwner(unsigned int number, const unsigned char* record) {
    m_owner = number;
    m_record = record;
  }
  // A changed extent node of the owner, sealed at Flush.
  void NoteExtentBlock(unsigned long long block) const;

 private:
  ExtfsDriver& m_driver;
  unsigned int m_levels;
  unsigned int m_owner = 0;
  const unsigned char* m_record = nullptr;
  std::vector<IndirectsCacheItem> m_items;
};

class InodeLocationProcessor {
 public:
  // A block taken during one map change: given back when the change fails,
  // kept once Release() says the map holds it.
  class AllocatedBlock {
   public:
    explicit AllocatedBlock(ExtfsDriver& driver) : m_driver(driver) {}
    ~AllocatedBlock();
    AllocatedBlock(const AllocatedBlock&) = delete;
    AllocatedBlock& operator=(const AllocatedBlock&) = delete;
    // 0x4000D when a block is held already. With `zero` the block's buffer
    // is filled with zeros (and marked dirty).
    void Allocate(bool zero);
    void Release() { m_block = kNoBlock; }
    bool Held() const { return m_block != kNoBlock; }
    operator unsigned long long() const { return m_block; }

   private:
    ExtfsDriver& m_driver;
    unsigned long long m_block = kNoBlock;
  };

  explicit InodeLocationProcessor(ExtfsDriver& driver) : m_driver(driver) {}
  virtual ~InodeLocationProcessor();
  InodeLocationProcessor(const InodeLocationProcessor&) = delete;
  InodeLocationProcessor& operator=(const InodeLocationProcessor&) = delete;

  virtual unsigned long long LogicalBlockLimit() const = 0;
  // The blocks a file may span: its size stays within them.
  virtual unsigned long long FileBlockLimit() const { return LogicalBlockLimit(); }
  virtual unsigned int GetMaxIndirectionLevel() const = 0;
  virtual void BuildRoot(unsigned char* iblock) = 0;
  virtual unsigned long long StartBlock(const unsigned char* iblock) = 0;
  // The physical block of `logical`, or kNoBlock for a hole; `count` gets
  // the length of the run (of mapped blocks or of the hole) from there.
  virtual unsigned long long Lookup(const unsigned char* iblock, unsigned long long logical, unsigned long long& count,
                                    bool& uninitialized, InodeIndirectsCache& cache) = 0;
  // Maps `logical`, taking what is missing; `allocated` counts the new
  // blocks (data and index).
  virtual unsigned long long Allocate(unsigned char* iblock, unsigned long long logical, unsigned int& allocated,
                                      bool uninitialized, InodeIndirectsCache& cache) = 0;
  // Unmaps [first, first + count) and frees its blocks; answers how many.
  // Nothing changes when the map is found damaged on the way.
  virtual unsigned long long Free(unsigned char* iblock, unsigned long long first, unsigned long long count,
                                  InodeIndirectsCache& cache) = 0;
  virtual void DoFree(const ExtentCollection& blocks, InodeIndirectsCache& cache);

  ExtfsDriver& Driver() const { return m_driver; }

 protected:
  ExtfsDriver& m_driver;
};

// Twelve direct blocks, then a single, a double and a triple indirect
// block of 32-bit block numbers.
class LegacyLocationProcessor : public InodeLocationProcessor {
 public:
  explicit LegacyLocationProcessor(ExtfsDriver& driver);

  unsigned long long LogicalBlockLimit() const override { return m_limit; }
  unsigned int GetMaxIndirectionLevel() const override { return 3; }
  void BuildRoot(unsigned char* iblock) override;
  unsigned long long StartBlock(const unsigned char* iblock) override;
  unsigned long long Lookup(const unsigned char* iblock, unsigned long long logical, unsigned long long& count,
                            bool& uninitialized, InodeIndirectsCache& cache) override;
  unsigned long long Allocate(unsigned char* iblock, unsigned long long logical, unsigned int& allocated,
                              bool uninitialized, InodeIndirectsCache& cache) override;
  unsigned long long Free(unsigned char* iblock, unsigned long long first, unsigned long long count,
                          InodeIndirectsCache& cache) override;

  // The indexes from i_block down to the data entry; answers the depth (1
  // to 4). 0x40005 beyond the map's limit.
  unsigned int GetPath(unsigned long long logical, unsigned int path[4]) const;

 private:
  struct Collector;
  unsigned int m_addresses;
  unsigned long long m_limit;
};

}  // namespace extfs
