#pragma once

// The extent list of one fork: its runs of allocation blocks in fork order,
// each held as on disk (big-endian start and count), with the count of
// extents and the fork's total blocks kept beside them. The list is the
// imaging side's (resizer/hfsplus/extents_descriptor_array.h, whose changes
// are undoable); this face checks what it is given first, so damage and
// indexes outside the list are 0x4000D naming the extent or the list, and
// adds the shrink and the joining of neighbours the engine needs.

#include "file/filesys/hfsplus/hfsplus_names.h"
#include "file/filesys/hfsplus/hfsplus_pool.h"
#include "common/fs_formats/hfsplus_format.h"
#include "resizer/hfsplus/extents_descriptor_array.h"

namespace hfsplus {

class DriverExtentList {
 public:
  static constexpr unsigned int kBufferCapacity = 16;
  static constexpr unsigned int kNoBlock = 0xFFFFFFFF;

  DriverExtentList();
  virtual ~DriverExtentList() = default;
  DriverExtentList(const DriverExtentList&) = delete;
  DriverExtentList& operator=(const DriverExtentList& other);

  // Appends up to n extents; the first with both fields 0 ends the run.
  DriverExtentList& Add(const tHFSPlusExtentDescriptor* extents, unsigned int n);
  DriverExtentList& Add(const DriverExtentList& other);
  DriverExtentList& Add(const BlockArea& area);
  void Split(unsigned int i, const tHFSPlusExtentDescriptor& e);
  tHFSPlusExtentDescriptor* ChangeExtentByIndex(unsigned int i, unsigned int start, unsigned int count);
  void DeleteExtent(unsigned int i);
  void Clear();
  void Sort();
  void AndUniteNeighbouringExtents();
  // Keeps the first `blocks` fork blocks; what is cut goes to `cut`, sorted.
  void Shrink(unsigned int blocks, DriverExtentList& cut);

  unsigned int ExtentCount() const { return m_body.Count(); }
  unsigned int TotalBlocks() const { return m_body.TotalBlocks(); }
  const tHFSPlusExtentDescriptor& operator[](unsigned int i) const;
  // Record r (extents 8r to 8r + 7, zero-filled); overwritten by the next call.
  const tHFSPlusExtentRecord& ExtentRecordByIndex(unsigned int r);
  unsigned int CalculateStartBlockForExtent(unsigned int i) const;
  unsigned int CalculateStartBlockForRecord(unsigned int r) const;
  BlockArea ExtractExtentPartByBlockIndex(unsigned int b) const;
  // kNoBlock for block 0 and for a block outside the fork.
  unsigned int CalculateOffsetFromFileBeginForBlock(unsigned int v) const;
  // The first overlap with `area`; the area keeps what lies after it.
  AreaWithOffset IntersectionAreaFor(BlockArea& area) const;
  bool IsIntersectWith(const BlockArea& area) const;
  bool IsIntersectWith(const DriverExtentList& other) const;
  bool IsIntersectWith(const tHFSPlusExtentDescriptor& e) const;
  bool IsMayBeUnion(const tHFSPlusExtentDescriptor& a, const tHFSPlusExtentDescriptor& b) const;
  bool IsMayBeUnion(const BlockArea& a, const BlockArea& b) const;
  unsigned int MinimumBlocksCount() const;
  bool IsBetterThan(const DriverExtentList& other) const;
  bool operator==(const BlockArea& area) const;
  bool operator==(const DriverExtentList& other) const;

  // The extents of a fork as loaded from disk: each must end inside the
  // volume (start + count in 64 bits, not past `volumeBlocks`) and the sum
  // of the counts must fit 32 bits, else 0x4000D. A crafted fork would
  // otherwise map I/O past the partition.
  static void CheckAgainstVolume(const tHFSPlusExtentDescriptor* extents, unsigned int n,
                                 unsigned long long already, unsigned int volumeBlocks);

 private:
  static BlockArea RangeOf(const tHFSPlusExtentDescriptor& e);
  // The extent at i, which must exist.
  tHFSPlusExtentDescriptor& At(unsigned int i) const { return m_body[i]; }
  void CheckIndex(unsigned int i) const;
  // One extent from outside: start and count 0 together, the run inside
  // the 32-bit block space, the total after it in 32 bits.
  void CheckExtent(unsigned int start, unsigned int count, unsigned long long totalAfter) const;
  void AddOne(unsigned int start, unsigned int count);

  // All lists of the engine hold one volume's block numbers.
  mutable resizer::hfsplus::ExtentsDescriptorArray m_body;
};

}  // namespace hfsplus
