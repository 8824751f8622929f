#pragma once

// The views of a JFS resize on the common block axis: where data may live
// in each volume, the source's blocks still in use and its inode extents,
// and the three composite views whose counts place every moving block.

#include "resizer/bitmap_views.h"
#include "resizer/jfs/fs_jfs.h"

namespace resizer {

// Places where ordinary data may live: not fixed metadata, not an
// inode-map page, not an inode extent.
class JFSProcessor::DataBlocksBitmap {
 public:
  explicit DataBlocksBitmap(const JFSProcessor& fs) : m_fs(&fs) {}
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return m_fs->blockCount; }
  bool Test(unsigned long long x) const {
    return x >= m_fs->m_dataStart && x < m_fs->blockCount && !m_fs->InMapPage(x) && !m_fs->InInodeExtent(x);
  }
  bool operator[](unsigned long long x) const { return Test(x); }

 private:
  const JFSProcessor* m_fs;
};

// The inode extents above the first data block.
class JFSProcessor::InodeBlocksBitmap {
 public:
  explicit InodeBlocksBitmap(const JFSProcessor& fs) : m_fs(&fs) {}
  unsigned long long Start() const { return 0; }
  unsigned long long End() const { return m_fs->blockCount; }
  bool Test(unsigned long long x) const {
    return x >= m_fs->m_dataStart && x < m_fs->blockCount && m_fs->InInodeExtent(x);
  }
  bool operator[](unsigned long long x) const { return Test(x); }

 private:
  const JFSProcessor* m_fs;
};

struct JFSProcessor::ResizeViews {
  using Data = ShiftedBitmap<DataBlocksBitmap>;
  using Inodes = ShiftedBitmap<InodeBlocksBitmap>;
  using Union = OrBitmap<Bitmap, Bitmap>;
  using Used = ShiftedBitmap<Union>;
  using Content = ShiftedBitmap<Bitmap>;
  using FreeSlots = MinusBitmap2<Data, Used, Inodes>;
  using Moves = MinusBitmap2<Used, Data, Inodes>;
  using ContentMoves = MinusBitmap2<Content, Data, Inodes>;

  ResizeViews(const JFSProcessor& source, const JFSProcessor& destination)
      : destData(destination),
        destInodes(destination),
        sourceInodes(source),
        sourceUnion(source.m_used, source.m_treePages, 0, source.blockCount),
        destDataView(destData, destination.m_axisOffset),
        destInodeView(destInodes, destination.m_axisOffset),
        sourceUsedView(sourceUnion, source.m_axisOffset),
        sourceInodeView(sourceInodes, source.m_axisOffset),
        sourceContentView(source.m_used, source.m_axisOffset),
        freeSlotView(destDataView, sourceUsedView, sourceInodeView),
        moveView(sourceUsedView, destDataView, destInodeView),
        contentMoveView(sourceContentView, destDataView, destInodeView) {}

  DataBlocksBitmap destData;
  InodeBlocksBitmap destInodes;
  InodeBlocksBitmap sourceInodes;
  Union sourceUnion;
  Data destDataView;
  Inodes destInodeView;
  Used sourceUsedView;
  Inodes sourceInodeView;
  Content sourceContentView;
  FreeSlots freeSlotView;
  Moves moveView;
  ContentMoves contentMoveView;
  // The composite views with their counts, once the destination's inode
  // extents are placed.
  std::unique_ptr<FastBitmap<FreeSlots>> freeSlots;
  std::unique_ptr<FastBitmap<Moves>> moves;
  std::unique_ptr<FastBitmap<ContentMoves>> contentMoves;
};

}  // namespace resizer
