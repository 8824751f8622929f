#pragma once

// The attributes tree and the startup file while a volume is resized. The
// attributes tree holds forks of its own (named forks: fork-data records
// and extents records), whose extents the walk rewrites for the target in
// place; the tree is never restructured. A named fork that moves must fit
// the eight extents of its record, or the resize is refused before any user
// data moves. The startup file is only copied.

#include "resizer/hfsplus/extents_overflow_file.h"

namespace resizer::hfsplus {

// What damage found in an attribute record says of it.
inline constexpr const char kDamagedAttributesFile[] = "Attributes file is corrupted";

class RelocatedAttributesFile : public RelocatedSpecialFileWithBTree {
 public:
  static constexpr unsigned short kKeyBufferLength = 268;
  static constexpr unsigned short kRecordDataLength = 88;

  // Nothing is read for a fork without blocks.
  RelocatedAttributesFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& converter,
                 ExtentsOverflowFileInterface& extentsFile, ::hfsplus::tHFSPlusForkData& fork,
                 unsigned short nodeBytes);

  void PrepareUserDataForMovingAndCorrectBTree() override;
  // Only the extents the record holds; more than eight on the target is
  // refused ("Resize impossible").
  bool CorrectForkPlacement(unsigned int fileId, unsigned char forkType, ::hfsplus::tHFSPlusForkData& fork) override;
  // New room in at most eight extents, or "Resize impossible" with the
  // source's blocks as they were.
  bool CorrectUndefinedPlaceExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                       ExtentsDescriptorArray& to) override;

  void InitNodeDescription(EditorNodeBlock& node) override;
  void UpdateNodeKeyLimits(unsigned int node) override;
  RecordPosition FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) override;
  void CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                  unsigned short oldKeyLength) override;
  bool IsNodeFull(unsigned int node) override;
  const unsigned char* FirstKeyForNode(unsigned int node) override;
  unsigned short FirstKeyLengthForNode(unsigned int node) override;
  bool IsPositionContainsLastRecordOnHeight(RecordPosition& position, signed char height) override;
  unsigned int LastNodeIndexForHeight(signed char height) override;
  bool IsBTreeNeedNewRoot() override { return false; }
  bool IsRootNodeHeightHasMoreThanOneNode() override { return false; }

  ExtentsOverflowFileInterface& extentsFile;
};

class StartupFile : public RelocatedSpecialFile {
 public:
  StartupFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& converter,
              ::hfsplus::tHFSPlusForkData& fork);
  // The working copy to the destination, when the places differ.
  void Flush() override;

  VolumeBitmapConverter& converter;
};

}  // namespace resizer::hfsplus
