#pragma once

// The placement plan of an ext resize: which source blocks stay, where each
// displaced block and each used inode block goes, and which destination
// blocks and inodes are in use afterwards. Every set is a view computed on
// demand from both processors' geometry; only prefix counts are stored.

#include <memory>

#include "resizer/bitmap_views.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"

namespace resizer {

// Source inode-table blocks that hold at least one inode in use; the
// reserved-inode blocks stay clear (they are copied apart).
class Ext2fsProcessor::UsedInodeBlocksBitmap {
 public:
  explicit UsedInodeBlocksBitmap(Ext2fsProcessor& source);
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return m_fs->blockCount; }
  bool Test(unsigned long long block) const {
    const unsigned long long k = m_fs->DiskBlockToInodeBlock(block);
    return k < m_bits.Count() && m_bits.Get(k);
  }

 private:
  Ext2fsProcessor* m_fs;
  Bitmap m_bits;
};

// Destination inode-table blocks past those of the reserved inodes.
class Ext2fsProcessor::InodeBlocksBitmap {
 public:
  explicit InodeBlocksBitmap(Ext2fsProcessor& destination) : m_fs(&destination) {}
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return m_fs->blockCount; }
  bool Test(unsigned long long block) const {
    const unsigned long long k = m_fs->DiskBlockToInodeBlock(block);
    return k != ~0ull && k >= m_fs->m_reservedInodeBlocks;
  }

 private:
  Ext2fsProcessor* m_fs;
};

// Destination blocks that no metadata occupies.
class Ext2fsProcessor::DataBlocksBitmap {
 public:
  explicit DataBlocksBitmap(Ext2fsProcessor& destination) : m_fs(&destination) {}
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return m_fs->blockCount; }
  bool Test(unsigned long long block) const { return block < m_fs->blockCount && !m_fs->IsMetadataBlock(block); }

 private:
  Ext2fsProcessor* m_fs;
};

// Intermediate inode numbers in use: bit m is the in-use bit of source inode
// InodeInt2Src(m). Counted an inode block at a time, with a prefix count per
// 128 numbers.
class Ext2fsProcessor::RenumberedInodeBitmap {
 public:
  static constexpr unsigned long long kStep = 128;

  RenumberedInodeBitmap(const Ext2fsProcessor& source, unsigned long long size) : m_fs(&source), m_size(size) {}
  // The prefix counts; InodeInt2Src must work by then.
  void Build();

  unsigned long long Size() const { return m_size; }
  bool Test(unsigned long long m) const;
  // Set numbers in [from, to).
  unsigned long long Count(unsigned long long from, unsigned long long to) const;
  // The (n + 1)-th set number in [from, to), or all ones.
  unsigned long long Find(unsigned long long from, unsigned long long n, unsigned long long to) const;
  // The (n + 1)-th clear number at or after `from`; numbers past the end are
  // clear.
  unsigned long long FindZero(unsigned long long from, unsigned long long n) const;

 private:
  unsigned long long RawCount(unsigned long long from, unsigned long long to) const;
  unsigned long long CountBefore(unsigned long long p) const;

  const Ext2fsProcessor* m_fs;
  unsigned long long m_size;
  std::vector<unsigned long long> m_prefix;
};

struct Ext2fsProcessor::ResizePlan {
  using OwnedView = ShiftedBitmap<OrBitmap<Bitmap, Bitmap>>;
  using UsedView = ShiftedBitmap<UsedInodeBlocksBitmap>;
  using InodeView = ShiftedBitmap<InodeBlocksBitmap>;
  using DataView = ShiftedBitmap<DataBlocksBitmap>;

  ResizePlan(Ext2fsProcessor& source, Ext2fsProcessor& destination);

  Ext2fsProcessor& src;
  Ext2fsProcessor& dst;
  UsedInodeBlocksBitmap usedInodeBlocks;
  InodeBlocksBitmap inodeBlocks;
  DataBlocksBitmap dataBlocks;
  // O, U, N and D on the common axis.
  OwnedView o;
  UsedView u;
  InodeView n;
  DataView d;

  AndBitmap<OwnedView, InodeView> diView;
  AndBitmap<UsedView, InodeView> iiView;
  AndBitmap<UsedView, DataView> idView;
  MinusBitmap2<OwnedView, DataView, InodeView> duView;
  MinusBitmap2<UsedView, DataView, InodeView> iuView;
  MinusBitmap2<DataView, OwnedView, UsedView> fdView;
  MinusBitmap2<InodeView, OwnedView, UsedView> fiView;

  FastBitmap<decltype(diView)> di;
  FastBitmap<decltype(iiView)> ii;
  FastBitmap<decltype(idView)> id;
  FastBitmap<decltype(duView)> du;
  FastBitmap<decltype(iuView)> iu;
  FastBitmap<decltype(fdView)> fd;
  FastBitmap<decltype(fiView)> fi;

  unsigned long long nDI, nII, nID, nDU, nIU, nFD;
  unsigned long long L;
  RenumberedInodeBitmap ri;
  unsigned int overflowLimit = 0;

  // AllocateDestBlocks: the rank of the next target, whether it counts
  // within ID (past FD), and the blocks handed out.
  unsigned long long cursor = ~0ull;
  bool pool = false;
  unsigned long long allocated = 0;
  // Destination blocks that moved blocks reach but nothing uses (tree
  // blocks a rebuilt extent tree no longer needs), sorted.
  std::vector<unsigned long long> released;

  // The ranks handed out so far end at one position of FD and one of ID:
  // a block of either is used below its bound. Found again once `allocated`
  // changes; the group bitmaps ask of every block of the destination, and
  // a rank counted for each asked anew cost a grow most of its time.
  struct UseBounds {
    unsigned long long taken = ~0ull;
    unsigned long long fdEnd = 0;
    unsigned long long idEnd = 0;
  };
  UseBounds bounds;
  // The intermediate inode block of the destination inode block last
  // asked about, whose inodes are asked one by one; and the rank counted
  // for it in II, DI or FI (`rankSet` 0, 1, 2), which the next block of a
  // table, the next position, adds its predecessor's bit to.
  unsigned long long inodeBlockAsked = ~0ull;
  unsigned long long inodeBlockFound = 0;
  int rankSet = -1;
  unsigned long long rankAt = 0;
  unsigned long long rank = 0;
};

// The plan of a resize in progress; none is a caller's mistake.
template <class Plan>
Plan& CheckedPlan(const std::unique_ptr<Plan>& plan) {
  if (plan == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no resize plan");
  return *plan;
}

}  // namespace resizer
