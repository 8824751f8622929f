#pragma once

// The catalog tree while a volume is resized or relabelled. The resize walk
// rewrites both forks of every file record for the target volume (overflow
// records too); the journal files' records get the places chosen for the
// journal special files. The label change renames the root folder: its
// thread record and folder record are taken out and put back under the new
// name.

#include "resizer/hfsplus/extents_overflow_file.h"
#include "resizer/hfsplus/journal_metadata_file.h"

namespace resizer::hfsplus {

// What damage found in a catalog record says of it.
inline constexpr const char kDamagedCatalogFile[] = "Catalog file is corrupted";

class RelocatedCatalogFile : public RelocatedSpecialFileWithBTree {
 public:
  static constexpr unsigned short kKeyBufferLength = 518;
  static constexpr unsigned short kRecordDataLength = 248;
  // The largest thread record and the size of a folder record.
  static constexpr unsigned int kThreadRecordBytes = 520;
  static constexpr unsigned int kFolderRecordBytes = 88;

  // Loads the header, completes the extents from the overflow file, then
  // loads the map.
  RelocatedCatalogFile(HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& converter,
              ExtentsOverflowFileInterface& extentsFile, JournalSpecialFile& journalFile,
              ::hfsplus::tHFSPlusForkData& fork, unsigned short nodeBytes);

  void PrepareUserDataForMovingAndCorrectBTree() override;
  bool CorrectForkPlacement(unsigned int fileId, unsigned char forkType, ::hfsplus::tHFSPlusForkData& fork) override;

  // Each gives a journal file's record its special file's destination
  // first; other forks get the convertor's correction.
  bool CorrectMovableExtentFork(unsigned int fileId, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to) override;
  bool CorrectNonmovableExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                   ExtentsDescriptorArray& to) override;
  bool CorrectMirroredExtentFork(unsigned int fileId, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to) override;
  bool CorrectUndefinedPlaceExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                       ExtentsDescriptorArray& to) override;
  bool CorrectExtentForkForJournalFile(unsigned int fileId, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to);

  // `name` holds n UTF-16 units in host order (at most 255). Both root
  // records are found and checked before either is touched.
  void SetVolumeLabel(const unsigned short* name, unsigned short n);

  void InitNodeDescription(EditorNodeBlock& node) override;
  void UpdateNodeKeyLimits(unsigned int node) override;
  RecordPosition FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) override;
  void CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                  unsigned short oldKeyLength) override;
  bool IsNodeFull(unsigned int node) override;
  const unsigned char* FirstKeyForNode(unsigned int node) override;
  unsigned short FirstKeyLengthForNode(unsigned int node) override;

  unsigned char CompareType() { return HeaderRecord().keyCompareType; }

  ExtentsOverflowFileInterface& extentsFile;
  JournalSpecialFile& journalFile;

 private:
  // The record at the key's position, which must carry exactly that key.
  RecordPosition FindExactly(const CatalogFileKey& key);
};

}  // namespace resizer::hfsplus
