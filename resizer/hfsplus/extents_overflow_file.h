#pragma once

// The extents overflow tree while a volume is resized or relabelled: it
// answers the extents of a fork beyond the eight its fork data holds,
// deletes the records of a fork that moves and adds those of its new list,
// writes a special file's destination into its fork data and records, and
// carries the bad-block file over to the target. Its own extents never
// overflow.

#include "resizer/hfsplus/metadata_file.h"

namespace resizer::hfsplus {

inline constexpr const char kNotImplemented[] = "Internal error: Not implemented";
inline constexpr const char kInvalidFileId[] = "Internal error: Invalid file ID";

class RelocatedExtentsOverflowFile : public ExtentsOverflowFileInterface {
 public:
  static constexpr unsigned short kKeyBufferLength = 12;
  static constexpr unsigned short kRecordDataLength = 64;

  // Loads the header and the map at once.
  RelocatedExtentsOverflowFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& converter,
                      ::hfsplus::tHFSPlusForkData& fork, unsigned short nodeBytes);

  // Appends the special file's overflow extents to its current list.
  void ExtentsForFile(RelocatedSpecialFile& file) override;
  // Appends a fork's overflow extents to `list`, in key order.
  void ExtentsForFile(unsigned int fileId, unsigned char forkType, ExtentsDescriptorArray& list) override;
  // The fork's first overflow record, or the absent position.
  RecordPosition FindRecordPositionByFileID(unsigned int fileId, unsigned char forkType);
  void DeleteAllExtentRecordsForFileId(unsigned int fileId, unsigned char forkType) override;
  void AddExtentRecordForFileId(unsigned int fileId, unsigned char forkType, unsigned int startBlock,
                                const ::hfsplus::tHFSPlusExtentRecord& record) override;
  // The special file's destination into its fork data and overflow records.
  void CorrectForkData(RelocatedSpecialFile& file);
  // The bad-block file's extents, converted to the target (those outside it
  // dropped), marked used there and written back.
  void MarkBadBlocksAsUnusedOnDestinationVolume();

  // The forks this tree describes are corrected through their owners.
  void PrepareUserDataForMovingAndCorrectBTree() override;
  bool CorrectForkPlacement(unsigned int fileId, unsigned char forkType, ::hfsplus::tHFSPlusForkData& fork) override;

  void InitNodeDescription(EditorNodeBlock& node) override;
  void UpdateNodeKeyLimits(unsigned int node) override;
  RecordPosition FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) override;
  // Keys have one length: the parents' key is overwritten in place.
  void CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                  unsigned short oldKeyLength) override;
  bool IsNodeFull(unsigned int node) override;
  const unsigned char* FirstKeyForNode(unsigned int node) override;
  unsigned short FirstKeyLengthForNode(unsigned int node) override;

 private:
  // The record's key, checked to be an extent key.
  ::hfsplus::tHFSPlusExtentKey KeyAt(EditorNodeBlock& node, unsigned short record);
  bool IsOfFork(EditorNodeBlock& node, unsigned short record, unsigned int fileId, unsigned char forkType);
};

}  // namespace resizer::hfsplus
