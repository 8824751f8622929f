#pragma once

// The plan of one resize: three areas, each a block range in the source
// volume (past) and one in the target volume (future) at the same disk
// positions or paired in order, and the free-space lists the allocation
// walks when it places a file. The raw volume manipulator fills both in its
// constructor; afterwards they are only read.
//
// The special-files area is where the target's special files lie back to
// back after the header blocks; the intersection area is the overlap of the
// two partitions, whose data only changes its block number; the mirrored
// area pairs the part of the source that the target does not cover with an
// equal part of the target that the source does not cover.

#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "resizer/hfsplus/extents_descriptor_array.h"

namespace resizer {

enum class VolumeAreaType : unsigned int { kSpecialFiles = 0, kIntersection = 1, kMirrored = 2 };

namespace hfsplus {

using BlockRange = AreaLimits<unsigned int>;

// Not empty and not of length 0 (last one below first).
constexpr bool IsProper(const BlockRange& r) { return !r.IsEmpty() && r.last + 1 != r.first; }

// A without B when B sits at one end of A (or B without A): the shared
// first or last end decides which piece is left. Anything else is empty.
BlockRange OnePieceDifference(const BlockRange& a, const BlockRange& b);

struct FreeSpace {
  BlockRange limits;
  VolumeState state = VolumeState::kPast;
};
static_assert(std::is_trivially_copyable_v<FreeSpace>);

}  // namespace hfsplus
}  // namespace resizer

// Compiled once in volume_scheme.cpp.
KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, ::resizer::hfsplus::FreeSpace, unsigned char);

namespace resizer {
namespace hfsplus {

class FreeSpaceArray {
 public:
  FreeSpaceArray() : spaces(3) {}
  virtual ~FreeSpaceArray() = default;
  BufferedArray<FreeSpace, unsigned char, unsigned char> spaces;
};

class FreeSpaceMatrix {
 public:
  virtual ~FreeSpaceMatrix() = default;
  FreeSpaceArray& operator[](VolumeState s) { return byState[s == VolumeState::kPast ? 0 : 1]; }
  const FreeSpaceArray& operator[](VolumeState s) const { return byState[s == VolumeState::kPast ? 0 : 1]; }
  FreeSpaceArray byState[2];
};

}  // namespace hfsplus

class VolumeScheme {
 public:
  VolumeScheme(unsigned int headerBlocks, unsigned int srcBlocks, unsigned int destBlocks);
  VolumeScheme(const VolumeScheme&) = delete;
  VolumeScheme& operator=(const VolumeScheme&) = delete;
  virtual ~VolumeScheme() = default;

  hfsplus::VolumeArea<unsigned int>& operator[](const VolumeAreaType& type) {
    return areas[static_cast<unsigned char>(type)];
  }
  const hfsplus::VolumeArea<unsigned int>& operator[](const VolumeAreaType& type) const {
    return areas[static_cast<unsigned char>(type)];
  }
  // The range of one volume state's area limits (past 0, future 1).
  hfsplus::BlockRange& Limits(VolumeAreaType type, VolumeState s) { return (*this)[type].limits[Index(s)]; }
  const hfsplus::BlockRange& Limits(VolumeAreaType type, VolumeState s) const {
    return (*this)[type].limits[Index(s)];
  }

  // The range the flagged (reserved) areas cover; (~0, ~0) with none.
  hfsplus::BlockRange ReservedArea(VolumeState state) const;
  hfsplus::BlockRange ConvertAreaLimitsBetweenAreaStates(const hfsplus::BlockRange& range, VolumeState from,
                                                         VolumeState to) const;
  hfsplus::BlockRange ConvertAreaLimitsBetweenSpecialFileAreaStates(hfsplus::BlockRange range, VolumeState from,
                                                                    VolumeState to) const;
  hfsplus::BlockRange ConvertAreaLimitsBetweenIntersectionAreaStates(hfsplus::BlockRange range, VolumeState from,
                                                                     VolumeState to) const;
  hfsplus::BlockRange ConvertAreaLimitsBetweenMirroredAreaStates(hfsplus::BlockRange range, VolumeState from,
                                                                 VolumeState to) const;

  // Index 0: special files; index 1: user files.
  hfsplus::FreeSpaceMatrix freeSpace[2];
  unsigned int HeaderBlocks() const { return headerBlocks; }

  static unsigned int Index(VolumeState s) { return s == VolumeState::kPast ? 0 : 1; }

 private:
  hfsplus::BlockRange ConvertWithin(VolumeAreaType type, hfsplus::BlockRange range, VolumeState from,
                                    VolumeState to) const;

  hfsplus::BufferedArray<hfsplus::VolumeArea<unsigned int>, unsigned char, unsigned char> areas;
  unsigned int headerBlocks;
  unsigned int blockCount[2];
};

}  // namespace resizer
