#pragma once

// The allocation file of a resize and the bookkeeper of every block it
// uses: the target's allocation bitmap is built from nothing while the
// special files and user forks are placed, and written at the end as the
// target's allocation file. It also counts blocks for the progress and the
// volume header, and copies the user data that keep their place.

#include "resizer/hfsplus/metadata_file.h"

namespace resizer::hfsplus {

using ::resizer::XorBitmap;

// It is also the allocator: free regions in either numbering, room for
// special files (few extents, node-size granules, the file's own target area
// first) and for user forks (first fit), the working places and destinations
// of the special files, and a larger place for a growing B-tree file.
class RelocatedAllocationFile : public VolumeBitmapConverter {
 public:
  struct FreeSpaceArea {
    unsigned int first = 0;
    unsigned int count = 0;
  };
  // By count, then by first block.
  struct FreeSpaceAreaLess {
    bool operator()(const FreeSpaceArea& a, const FreeSpaceArea& b) const {
      return a.count != b.count ? a.count < b.count : a.first < b.first;
    }
  };
  static constexpr unsigned int kNoGranule = 0xFFFFFFFFu;

  RelocatedAllocationFile(HFSPlusRawVolumeManipulator& manipulator, ::hfsplus::tHFSPlusForkData& fork, Bitmap& sourceBitmap,
                 unsigned int sourceBlockCount, unsigned int targetBlockCount);

  // Marks the file's blocks in targetBitmap (the extents overflow file's
  // bad-block extents too) and returns its block count.
  unsigned int CountBlocksFor(RelocatedSpecialFile& file);
  unsigned int CountUserBlocks(unsigned int first, unsigned int end);
  unsigned int CountUserBlocksThatWillBeCopied();
  unsigned int CountFreeSpace(VolumeState state);
  void ExcludeSpecialFileFromInitialBitmap(RelocatedSpecialFile& file);
  // On a target that shares no sector with the source, no source block
  // inside the target's special-files area keeps its number (every fork
  // there gets a new place), so those blocks stop being busy: the journal,
  // which must be one run, may take its designated place before the user
  // data that lay there in the source have been visited.
  void ReleaseSpecialFilesAreaOfDisjointSource();
  // Marks an extent in its own numbering and wherever the other volume
  // shares its disk blocks.
  void SetInBitmapFor(const ::hfsplus::tHFSPlusExtentDescriptor& extent, bool used, VolumeState state);
  void CorrectSize();
  void Flush() override;
  void MoveUserDataOnDestinationVolume();

  // Placement.
  unsigned int FindFreeSpaceRegion(unsigned int wanted, unsigned int& remaining, const AreaLimits<unsigned int>& range,
                                   VolumeState state, unsigned int granule) override;
  BlockRange InternalFindFreeSpaceRegion(unsigned int wanted, const BlockRange& range, VolumeState state);
  void Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state, unsigned int fileId,
                  unsigned int granule) override;
  void Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state, unsigned int fileId) override;
  void DefragmentInFewExtents(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state,
                              unsigned int maxExtents) override;
  void DefineWorkingPlaceFor(RelocatedSpecialFile& file);
  void DefineDestinationPlaceFor(RelocatedSpecialFile& file) override;
  void DefragmentSpecialFileDuringWorkingWith(VolumeState state, RelocatedSpecialFile& file);
  void KeepSpecialFileInCopiedState(RelocatedSpecialFile& file);
  bool IsSpecialFilePlacedOnReservedSpace(RelocatedSpecialFile& file, const ExtentsDescriptorArray& list) const;
  bool IsWholyPlacedOnDestinationVolume(const ExtentsDescriptorArray& list) const;
  // The grown file gets one new place and is copied there, overlap-safe, in
  // whichever numbering its list in use has.
  void AllocateNewPlaceFor(SpecialFileConvertor& file, unsigned int blocks) override;
  // Node size over block size for the B-tree files, else kNoGranule.
  unsigned int GranuleFor(RelocatedSpecialFile& file) const;

  // Sizes targetBitmap (all clear) for `blocks` allocation-file blocks of
  // the given volume.
  void SizeTargetBitmap(unsigned int blocks, VolumeState state);
  Bitmap& SourceBitmap() override { return sourceBitmap; }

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
  bool IsSpecialId(unsigned int fileId) const;
  void GiveBack(const ExtentsDescriptorArray& list);
  // Gives the blocks of a placement back and leaves it empty, in `state`.
  void Drop(ExtentsDescriptorArray& out, VolumeState state);
  // Keeps an accepted placement, sorted, in `state`; drops any other.
  void Settle(ExtentsDescriptorArray& out, VolumeState state, bool accepted);
  OrBitmap<Bitmap, Bitmap> sourceOrKept;
  OrBitmap<OrBitmap<Bitmap, Bitmap>, Bitmap> busyView;
};

}  // namespace resizer::hfsplus
