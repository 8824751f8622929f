#pragma once

// The allocation file of a resize and the bookkeeper of every block it
// uses: the target's allocation bitmap is built from nothing while the
// special files and user forks are placed, and written at the end as the
// target's allocation file. It also counts blocks for the progress and the
// volume header, and copies the user data that keep their place.

#include "resizer/hfsplus/special_file.h"

namespace resizer::hfsplus {

using ::resizer::XorBitmap;

// Placement (the free-space search and the allocation of room) is left to
// the class that completes this one.
class AllocationFile : public VolumeBitmapConverter {
 public:
  AllocationFile(HFSPlusRawVolumeManipulator& manipulator, ::hfsplus::tHFSPlusForkData& fork, Bitmap& sourceBitmap,
                 unsigned int sourceBlockCount, unsigned int targetBlockCount);

  // Marks the file's blocks in targetBitmap (the extents overflow file's
  // bad-block extents too) and returns its block count.
  unsigned int CountBlocksFor(SpecialFile& file);
  unsigned int CountUserBlocks(unsigned int first, unsigned int end);
  unsigned int CountUserBlocksThatWillBeCopied();
  unsigned int CountFreeSpace(VolumeState state);
  void ExcludeSpecialFileFromInitialBitmap(SpecialFile& file);
  // Marks an extent in its own numbering and wherever the other volume
  // shares its disk blocks.
  void SetInBitmapFor(const ::hfsplus::tHFSPlusExtentDescriptor& extent, bool used, VolumeState state);
  void CorrectSize();
  void Flush() override;
  void MoveUserDataOnDestinationVolume();

  // Sizes targetBitmap (all clear) for `blocks` allocation-file blocks of
  // the given volume.
  void SizeTargetBitmap(unsigned int blocks, VolumeState state);

  // Used in exactly one of the source and the target bitmap.
  XorBitmap<Bitmap, Bitmap> UserBlocksView() const { return {sourceBitmap, targetBitmap}; }
  // Busy in any of the source, kept and target bitmaps.
  const OrBitmap<OrBitmap<Bitmap, Bitmap>, Bitmap>& BusyView();

  Bitmap& sourceBitmap;
  unsigned int sourceBlockCount;
  unsigned int targetBlockCount;
  unsigned int sourceAllocationBlocks;
  unsigned int targetAllocationBlocks;

 private:
  unsigned long long BlockBytes(VolumeState state) const;
  OrBitmap<Bitmap, Bitmap> sourceOrKept;
  OrBitmap<OrBitmap<Bitmap, Bitmap>, Bitmap> busyView;
};

}  // namespace resizer::hfsplus
