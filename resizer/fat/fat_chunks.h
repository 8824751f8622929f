#pragma once

// The chunks of a FAT volume in a deduplicating image. Every cluster chain
// (file or directory) is cut into chunks of N clusters along the chain from
// its first cluster, so that equal content gives equal chunks wherever it
// lies. A data chunk's key is the sector of its first cluster and its data
// the chain's clusters in chain order; the last chunk of a file is cut to
// the file's length. The boot area, the active FAT and the fixed root are
// fixed chunks of S = N × sectors-per-cluster sectors; the stored FAT is a
// FAT of chunks, in which each chunk's first cluster stands for the chunk.

#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/bitmap.h"
#include "resizer/fs_processor.h"

namespace resizer {

class FATChunkEnumerator : public ChunkEnumerator {
 public:
  struct Item {
    std::uint32_t key;
    std::uint32_t value;
  };
  struct ItemLess {
    bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
  };
  // The volume's regions in sectors.
  struct Layout {
    unsigned int sectorSize = 0;
    unsigned int clusterSectors = 0;
    unsigned int chunkSectors = 0;  // S
    unsigned int reservedEnd = 0;
    unsigned int activeFatStart = 0;
    unsigned int activeFatEnd = 0;
    unsigned int fatsEnd = 0;  // the fixed root's start; the data start on FAT32
    unsigned int dataStart = 0;
  };

  // Takes the chunk starts (A), the continuations (B), the jumps and the
  // erased entries; `tailSlack` by last-chunk ordinal is filled by the
  // caller through TailSlack().
  FATChunkEnumerator(const Layout& layout, Bitmap& starts, Bitmap& continues, std::vector<Item> blockJumps,
                     std::vector<Item> chunkJumps, std::vector<Item> erased);

  bool NextChunk() override;
  void FindChunk(unsigned long long sector) override;
  unsigned long long GetKey() const override { return key; }
  unsigned int GetReadAreas(Area* areas) const override;
  unsigned int PostProcess(void* data) const override;
  bool CustomAddressing() const override { return true; }
  // The entries that cover bytes [offset, offset + length) of the FAT of
  // chunks into `buffer`; entries 0 and 1 stay as read.
  virtual void InitFAT(unsigned int offset, unsigned int length, void* buffer) const = 0;

  // The cluster after `c` in chunk order.
  unsigned int GetNextBlock(unsigned int c) const;
  // The entry of the FAT of chunks for cluster number `n`, 28 bits.
  unsigned int GetNextCluster(unsigned int n) const;

  NumberArray& TailSlack() { return tailSlack; }
  const Layout& GetLayout() const { return layout; }

  // The first set bit of `bits` at or after `from`, or ~0u; whole zero bytes
  // are passed over at once.
  static unsigned int NextSet(const Bitmap& bits, unsigned long long from);

 protected:
  Layout layout;
  unsigned int key = 0;
  Bitmap starts;     // A
  Bitmap continues;  // B
  std::vector<Item> blockJumps;
  std::vector<Item> chunkJumps;
  std::vector<Item> erased;
  NumberArray tailSlack;
  // The cluster after the last one whose ordinal was counted, and that
  // ordinal + 1.
  mutable unsigned int cachedCluster = 0;
  mutable unsigned int cachedOrdinal = 0;

 private:
  bool IsStart(unsigned long long c) const { return c < starts.Count() && starts.Get(c); }
  bool IsContinued(unsigned long long c) const { return c < continues.Count() && continues.Get(c); }
  // Clusters of the data chunk at `first`.
  unsigned int DataClusters(unsigned int first) const;
  // Last-chunk starts below `c`.
  unsigned int LastChunkOrdinal(unsigned int c) const;
};

// 16- and 32-bit FATs of chunks.
template <class T>
class FATChunkEnumeratorImpl : public FATChunkEnumerator {
 public:
  using FATChunkEnumerator::FATChunkEnumerator;
  void InitFAT(unsigned int offset, unsigned int length, void* buffer) const override;
};

// A 12-bit FAT of chunks: two entries packed in three bytes.
class FAT12ChunkEnumerator : public FATChunkEnumerator {
 public:
  using FATChunkEnumerator::FATChunkEnumerator;
  void InitFAT(unsigned int offset, unsigned int length, void* buffer) const override;
};

extern template class FATChunkEnumeratorImpl<unsigned short>;
extern template class FATChunkEnumeratorImpl<unsigned int>;

}  // namespace resizer
