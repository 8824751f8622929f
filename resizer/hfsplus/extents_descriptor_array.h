#pragma once

// The extent list of one fork, of any length, each extent tagged with how a
// resize treats it. Extents are kept as on disk (big-endian descriptors) in a
// BufferedArray of 64 per buffer, so records copy in and out unchanged. The
// list knows which volume's block numbers it holds (its state); lists of
// different states are never compared or intersected.
//
// Every descriptor taken from outside is checked: start and count are both
// 0 or both not, the run ends inside the 32-bit block space, and the fork's
// block total fits 32 bits. Block ranges here are closed: two runs that
// share one block have that block in common.

#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/containers/buffered_array.h"
#include "common/fs_formats/hfsplus_format.h"

namespace resizer {

enum class ExtentType : unsigned int {
  Movable = 0,
  Nonmovable = 1,
  SplittedByIntersectionBound = 2,
  Mirrored = 3,
  UndefinedPlace = 4,
  Unknown = 5,
};

// Whose block numbers a list holds: the source volume, the target volume,
// or neither yet.
enum class VolumeState : unsigned int { kPast = 0, kFuture = 1, kNeither = 2 };

namespace hfsplus {

// What damage found in an extent says of it.
inline constexpr const char kDamagedExtentRun[] = "Extent is corrupted";
inline constexpr const char kExtentArraysAreIncomparable[] = "Internal error: Extent arrays are incomparable";

struct ExtentDescriptorAndTypePair {
  ::hfsplus::tHFSPlusExtentDescriptor descriptor{};
  ExtentType type = ExtentType::Unknown;

  ExtentDescriptorAndTypePair() = default;
  ExtentDescriptorAndTypePair(const ::hfsplus::tHFSPlusExtentDescriptor& d, ExtentType t) : descriptor(d), type(t) {}
};

// Where a stored record lies: memory buffer number and slot, and its length.
struct PositionAndLength {
  ArrayAndItemIndexPair<unsigned short, unsigned short> position;
  unsigned short length = 0;
};

static_assert(std::is_trivially_copyable_v<ExtentDescriptorAndTypePair>);
static_assert(std::is_trivially_copyable_v<PositionAndLength>);

// The closed-range intersection of two block runs: every common block,
// including one shared end block. Empty or zero-length runs share nothing.
AreaLimits<unsigned int> CommonBlocks(const AreaLimits<unsigned int>& a, const AreaLimits<unsigned int>& b);

class ExtentsDescriptorArray {
 public:
  static constexpr unsigned int kPerBuffer = 64;
  static constexpr unsigned int kNoBlock = 0xFFFFFFFFu;

  ExtentsDescriptorArray();
  ExtentsDescriptorArray(const ExtentsDescriptorArray&) = delete;
  // Built aside and swapped in: a failure leaves this list as it was.
  ExtentsDescriptorArray& operator=(const ExtentsDescriptorArray& other);
  virtual ~ExtentsDescriptorArray() = default;

  void Clear();

  // Appends up to n descriptors, stopping at the first all-zero one. A
  // corrupt descriptor fails with the ones before it appended; a failed
  // allocation takes back every descriptor of the call.
  void Add(const ::hfsplus::tHFSPlusExtentDescriptor* descriptors, unsigned int n);
  // Whether that Add would take all of them on a list of `totalBefore`
  // blocks: the test for descriptors read from a volume, whose caller names
  // the record they are in.
  static bool Takes(const ::hfsplus::tHFSPlusExtentDescriptor* descriptors, unsigned int n,
                    unsigned long long totalBefore = 0);
  // Appends every extent of `other` (zero ones too); all or nothing.
  void Add(ExtentsDescriptorArray& other);
  void Split(unsigned int index, const ::hfsplus::tHFSPlusExtentDescriptor& descriptor);
  void DeleteExtent(unsigned int index);
  void ChangeExtentByIndex(unsigned int index, unsigned int start, unsigned int blocks);
  void SetExtentTypeForIndex(unsigned int index, ExtentType type);
  void SetExtentTypeForAllExtents(ExtentType type);
  ExtentType ExtentTypeByIndex(unsigned int index) const;
  // Orders by start block and merges runs that become adjacent. Values are
  // moved within their slots, so it allocates nothing and cannot fail.
  void Sort();

  ::hfsplus::tHFSPlusExtentDescriptor& operator[](unsigned int index);
  // Extents 8r to 8r + 7, zero-filled past the end; overwritten by the next
  // call.
  ::hfsplus::tHFSPlusExtentRecord& ExtentRecordByIndex(unsigned int r);
  unsigned int MinimumBlocksCount() const;

  unsigned int CalculateStartBlockForExtent(unsigned int index) const;
  unsigned int CalculateStartBlockForRecord(unsigned int r) const;
  unsigned int CalculateOffsetFromFileBeginForBlock(unsigned int block) const;
  AreaLimits<unsigned int> ExtractExtentPartByBlockIndex(unsigned int forkBlock) const;

  AreaWithOffset IntersectionAreaFor(AreaLimits<unsigned int>& area, VolumeState areaState) const;
  bool IsIntersectWith(const AreaLimits<unsigned int>& area, VolumeState areaState) const;
  bool IsIntersectWith(const ::hfsplus::tHFSPlusExtentDescriptor& descriptor, VolumeState areaState) const;
  bool IsIntersectWith(const ExtentsDescriptorArray& other) const;
  bool operator==(const AreaLimits<unsigned int>& area) const;
  bool operator==(const ExtentsDescriptorArray& other) const;
  bool IsBetterThan(const ExtentsDescriptorArray& other) const;

  unsigned int Count() const noexcept { return count; }
  unsigned int TotalBlocks() const noexcept { return totalBlocks; }
  VolumeState State() const noexcept { return state; }
  void SetState(VolumeState s) noexcept { state = s; }
  // Extent `index` as a closed block run (empty for a zero extent).
  AreaLimits<unsigned int> Run(unsigned int index) const;
  const BufferedArray<ExtentDescriptorAndTypePair, unsigned int, unsigned int>& Extents() const noexcept {
    return extents;
  }

 private:
  void CheckIndex(unsigned int index) const;
  // Checks a descriptor from outside and that the total stays in 32 bits.
  void CheckDescriptor(const ::hfsplus::tHFSPlusExtentDescriptor& d, unsigned long long totalAfter) const;
  void Append(const ::hfsplus::tHFSPlusExtentDescriptor& d);
  void TakeBackTo(unsigned int keep) noexcept;

  BufferedArray<ExtentDescriptorAndTypePair, unsigned int, unsigned int> extents;
  unsigned int count = 0;
  unsigned int totalBlocks = 0;
  VolumeState state = VolumeState::kNeither;
  ::hfsplus::tHFSPlusExtentRecord record{};
};

}  // namespace hfsplus
}  // namespace resizer

// The arrays of the extent lists and of the block areas, compiled once in
// extents_descriptor_array.cpp.
KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, ::resizer::hfsplus::ExtentDescriptorAndTypePair, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, ::resizer::hfsplus::AreaWithOffset, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, ::resizer::hfsplus::AreaLimitsPair<unsigned int>, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(extern, ::resizer::hfsplus::VolumeArea<unsigned int>, unsigned char);
