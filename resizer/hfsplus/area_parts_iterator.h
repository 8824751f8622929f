#pragma once

// Moving a fork: the n-th block of its from list goes to the n-th block of
// its to list. The from and to places may share disk blocks, so the move is
// yielded as pairs of at most one copy buffer, ordered so that no pair
// writes over blocks of the same fork that a later pair still has to read.
//
// AreaIntersectionArray finds every piece where a from extent and a to
// extent cover the same disk blocks (whenever both lists are numbered in one
// volume, or the two volumes share sectors). AreaPartsIterator walks the
// fork in order and, before each pair, schedules every piece of old data
// that still lies unread in the pair's destination. Where pairs of one batch
// would each overwrite what another reads, the batch is made again of
// smaller pairs; a cycle that remains with pairs of one block cannot be
// ordered without room of its own and is refused.
// AreaPartsLightIterator cuts one pair into buffer-sized parts.

#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "resizer/hfsplus/extents_descriptor_array.h"
#include "resizer/hfsplus/fork_offset_maps.h"

namespace resizer {

class HFSPlusRawVolumeManipulator;

namespace hfsplus {

// A fork's three places: on the source, its working copy, on the target.
class HFSPlusForkDefragmenter {
 public:
  explicit HFSPlusForkDefragmenter(::hfsplus::tHFSPlusForkData& fork);
  virtual ~HFSPlusForkDefragmenter() = default;

  ::hfsplus::tHFSPlusForkData& fork;
  ExtentsDescriptorArray current;
  ExtentsDescriptorArray working;
  ExtentsDescriptorArray destination;
  unsigned char workingCopyMade = 0;
};

class AreaPartsLightIterator {
 public:
  AreaPartsLightIterator(unsigned int partBlocks, const AreaLimitsPair<unsigned int>& pair);
  virtual ~AreaPartsLightIterator() = default;
  void MakeCurPart();
  void operator++(int);

  unsigned int partBlocks;
  AreaLimits<unsigned int> restFrom, restTo;
  AreaLimitsPair<unsigned int> part;
};

// The scratch arrays of every move of one file, built once with their first
// buffers and filled and emptied by each area-parts iterator of the file.
class BuffersPoolForMoveOperation {
 public:
  BuffersPoolForMoveOperation() : sourceParts(64), destinationParts(64), pairs(64) {}
  BuffersPoolForMoveOperation(const BuffersPoolForMoveOperation&) = delete;
  BuffersPoolForMoveOperation& operator=(const BuffersPoolForMoveOperation&) = delete;
  // Members go in reverse order: pairs, the maps, then the two part lists.
  virtual ~BuffersPoolForMoveOperation() = default;

  AreaPartsWithOffsetArray::Parts sourceParts;
  AreaPartsWithOffsetArray::Parts destinationParts;
  AreaWithOffsetArray offsetMaps[2];
  BufferedArray<AreaLimitsPair<unsigned int>, unsigned int, unsigned int> pairs;
};

}  // namespace hfsplus

class AreaIntersectionArray {
 public:
  // results[0]: the pieces in from-list numbering with the fork offset of
  // the data there now; results[1]: the same blocks in to-list numbering
  // with the fork offset of the data that goes there.
  AreaIntersectionArray(HFSPlusRawVolumeManipulator& manipulator, hfsplus::ExtentsDescriptorArray& from,
                        hfsplus::ExtentsDescriptorArray& to, hfsplus::AreaWithOffsetArray (&results)[2]);
  virtual ~AreaIntersectionArray() = default;

  hfsplus::AreaWithOffsetArray (&results)[2];

 private:
  hfsplus::AreaLimits<unsigned int> Convert(const hfsplus::AreaLimits<unsigned int>& r, VolumeState from,
                                            VolumeState to) const;
  HFSPlusRawVolumeManipulator& manipulator;
};

class AreaPartsIterator {
 public:
  AreaPartsIterator(HFSPlusRawVolumeManipulator& manipulator, hfsplus::ExtentsDescriptorArray& from,
                    hfsplus::ExtentsDescriptorArray& to, hfsplus::BuffersPoolForMoveOperation& pool);
  virtual ~AreaPartsIterator() = default;

  void operator++(int);
  // The pair to copy now; the empty pair at the end.
  const hfsplus::AreaLimitsPair<unsigned int>& Current() const { return sequence[0]; }
  bool AtEnd() const;

 private:
  void MakeCurPart();
  // One batch of pairs of at most `limit` blocks; false when two of its
  // pairs each overwrite what the other reads.
  bool MakeBatch(unsigned int limit);
  unsigned int MakeSequenceFor(hfsplus::AreaWithOffset d, unsigned int position);
  unsigned int AddToSequence(hfsplus::AreaWithOffset x);
  unsigned int PartBlocks() const;

  HFSPlusRawVolumeManipulator& manipulator;
  hfsplus::ExtentsDescriptorArray& fromList;
  hfsplus::ExtentsDescriptorArray& toList;
  hfsplus::BuffersPoolForMoveOperation& pool;
  hfsplus::AreaPartsWithOffsetArray fromParts;
  hfsplus::AreaPartsWithOffsetArray toParts;
  AreaIntersectionArray intersections;
  hfsplus::BufferedArray<hfsplus::AreaLimitsPair<unsigned int>, unsigned int, unsigned int>& sequence;
  unsigned int batchLimit = 1;
  bool cycle = false;
};

}  // namespace resizer
