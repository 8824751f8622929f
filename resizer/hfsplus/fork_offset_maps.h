#pragma once

// Mapping between volume blocks and fork-relative block offsets while forks
// are moved. AreaWithOffsetArray is an ordered map of disjoint block runs,
// each entered under its first and its last block; walking a block range
// through it yields the covered pieces in block order with their fork
// offsets. AreaPartsWithOffsetArray holds the parts of one fork not yet
// handled, in fork order, and cuts handled pieces out of them so that every
// remaining block keeps its fork offset.
//
// Ranges are closed: a run that shares one end block with another has that
// block in common, so a move never takes it for free space.

#include <map>

#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "resizer/hfsplus/extents_descriptor_array.h"

namespace resizer::hfsplus {

inline constexpr const char kCannotMoveFile[] = "Internal error: Cannot move file on a new location";

class AreaWithOffsetArray {
 public:
  AreaWithOffsetArray() = default;
  AreaWithOffsetArray(const AreaWithOffsetArray&) = delete;
  AreaWithOffsetArray& operator=(const AreaWithOffsetArray&) = delete;
  virtual ~AreaWithOffsetArray() = default;

  // Stores `area` under its first and last block (once, for one block). An
  // area that shares a block with a stored one other than the same area
  // gives "Extent is corrupted" and leaves the map as it was; storing the
  // same area again takes its new offset.
  void Add(const AreaWithOffset& area);
  // The first stored piece of `limits` with its fork offset; `limits` is
  // trimmed to what follows the piece. Nothing covered: the empty result,
  // `limits` unchanged.
  AreaWithOffset Find(AreaLimits<unsigned int>& limits) const;

  void Clear() noexcept { map.clear(); }
  // Entries held (an area of one block is one entry, any other two).
  std::size_t Entries() const noexcept { return map.size(); }

 private:
  std::map<unsigned int, AreaWithOffset> map;
};

class AreaPartsWithOffsetArray {
 public:
  using Parts = BufferedArray<AreaWithOffset, unsigned int, unsigned int>;

  struct Inner {
    AreaLimits<unsigned int> limits;
    unsigned int index = 0;
  };

  // Refills `parts` with the runs of `extents`, with their fork offsets.
  AreaPartsWithOffsetArray(ExtentsDescriptorArray& extents, Parts& parts);
  AreaPartsWithOffsetArray(const AreaPartsWithOffsetArray&) = delete;
  AreaPartsWithOffsetArray& operator=(const AreaPartsWithOffsetArray&) = delete;
  virtual ~AreaPartsWithOffsetArray() = default;

  AreaWithOffset Next();
  // The volume blocks from fork block `offset` to the end of its part.
  AreaLimits<unsigned int> operator[](unsigned int offset) const;
  // Removes from the parts the blocks of `limits` that one part holds and
  // returns them. A piece left after it is inserted before the part is
  // shortened, so a failure leaves the parts as they were.
  AreaLimits<unsigned int> Cut(const AreaLimits<unsigned int>& limits);

 private:
  ExtentsDescriptorArray& extents;
  Parts& parts;
  mutable Inner inner;
};

}  // namespace resizer::hfsplus
