#pragma once

// The special files of a volume while it is resized or moved, named
// Relocated* apart from the mounted volume's special files of the driver
// (file/filesys/hfsplus), which are other objects. Each object
// knows its fork in the target's volume header and three places for the
// file: where it lies now (past), where its working copy lies during the
// relocation, and where it will lie on the target (future). Every read,
// write, conversion and copy goes through the resize's raw volume
// manipulator, whose resize context tells which catalog node IDs are the
// journal files of this volume.
//
// RelocatedSpecialFile                   the places and the copies between them
//  +- SpecialFileConvertor              corrects user forks by extent type
//  |   +- RelocatedSpecialFileWithBTree  also the B-tree editor's owner
//  |       +- ExtentsOverflowFileInterface
//  +- VolumeBitmapConverter             the allocation interface

#include <functional>

#include "resizer/bitmap.h"
#include "resizer/bitmap_views.h"
#include "resizer/hfsplus/area_parts_iterator.h"
#include "resizer/hfsplus/btree_editor.h"
#include "resizer/hfsplus/raw_volume_manipulator.h"

namespace resizer::hfsplus {

// What damage found in a special file's own bytes says of it.
inline constexpr const char kDamagedSpecialFile[] = "Special file of the volume is corrupted";
inline constexpr const char kCannotCorrectExtentPlacement[] =
    "Internal error: Cannot correct extent placement on the destination volume";
inline constexpr const char kDestinationVolumeIsTooLow[] = "Internal error: Destination volume is too low";
inline constexpr const char kCannotAddRecordIntoBTree[] = "Internal error: Cannot add record into BTree";

class RelocatedSpecialFile : public HFSPlusForkDefragmenter {
 public:
  // Refuses a fork whose logical size is not exactly its blocks.
  RelocatedSpecialFile(unsigned int fileId, HFSPlusRawVolumeManipulator& manipulator, ::hfsplus::tHFSPlusForkData& fork);
  RelocatedSpecialFile(const RelocatedSpecialFile&) = delete;
  RelocatedSpecialFile& operator=(const RelocatedSpecialFile&) = delete;
  ~RelocatedSpecialFile() override = default;

  // The journal IDs come from the resize's own context, never from a
  // process-wide value; an ID of 0 there names no journal file.
  static SpecialFileType SpecialFileTypeById(unsigned int fileId, const ResizeContext& context);
  static bool IsForkHasMoreThanEightExtents(const ::hfsplus::tHFSPlusForkData& fork);

  // True when the two lists describe different places.
  bool IsStatesAreNotEqual(const ExtentsDescriptorArray& a, const ExtentsDescriptorArray& b) const;
  void MakeWorkingCopy();
  // Copies a user fork; blocks of the intersection area are not counted in
  // the progress (their data stay where they are).
  void CopyFileToDestinationPlace(ExtentsDescriptorArray& from, ExtentsDescriptorArray& to);

  virtual void CorrectClumpSize();
  virtual void Flush() = 0;

  HFSPlusRawVolumeManipulator& manipulator;
  unsigned int fileId;
  BuffersPoolForMoveOperation buffersPool;
};

class SpecialFileConvertor;

// What the special files ask of the allocation file.
class VolumeBitmapConverter : public RelocatedSpecialFile {
 public:
  using RelocatedSpecialFile::RelocatedSpecialFile;

  virtual void DefineDestinationPlaceFor(RelocatedSpecialFile& file) = 0;
  virtual void AllocateNewPlaceFor(SpecialFileConvertor& file, unsigned int blocks) = 0;
  virtual void Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state, unsigned int fileId,
                          unsigned int granule) = 0;
  virtual void Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state,
                          unsigned int fileId) = 0;
  virtual unsigned int FindFreeSpaceRegion(unsigned int wanted, unsigned int& remaining,
                                           const AreaLimits<unsigned int>& range, VolumeState state,
                                           unsigned int granule) = 0;
  // Room for a user fork in at most `maxExtents` extents (largest regions
  // first when first fit needs more); `out` stays empty, with nothing
  // taken, when there is none.
  virtual void DefragmentInFewExtents(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state,
                                      unsigned int maxExtents) = 0;

  // The source's used blocks, as the allocation file keeps them.
  virtual Bitmap& SourceBitmap() = 0;

  // The target's allocation bitmap, the mirrored area's blocks (bit 0 = the
  // area's first past block) and the user blocks that keep their numbers.
  Bitmap targetBitmap;
  Bitmap mirroredBitmap;
  Bitmap keptBitmap;
};

class SpecialFileConvertor : public RelocatedSpecialFile {
 public:
  using Corrector = bool (SpecialFileConvertor::*)(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&);

  SpecialFileConvertor(unsigned int fileId, HFSPlusRawVolumeManipulator& manipulator,
                       VolumeBitmapConverter& bitmapConverter, ::hfsplus::tHFSPlusForkData& fork);

  // Movable and mirrored extents are only marked (their data move later);
  // nonmovable ones are renumbered; a fork of undefined place gets new room
  // and is copied at once. Each returns whether the extents changed.
  virtual bool CorrectMovableExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                        ExtentsDescriptorArray& to) ;
  virtual bool CorrectNonmovableExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                           ExtentsDescriptorArray& to) ;
  virtual bool CorrectMirroredExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                         ExtentsDescriptorArray& to) ;
  virtual bool CorrectUndefinedPlaceExtentFork(unsigned int fileId, ExtentsDescriptorArray& from,
                                               ExtentsDescriptorArray& to) ;
  bool CorrectSplittedByIntersectionBoundExtent(unsigned int fileId, ExtentsDescriptorArray& from,
                                                ExtentsDescriptorArray& to);
  bool CorrectUnknownExtentFork(unsigned int fileId, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to);

  // The correction for the type of the first extent of `from`.
  bool CorrectFork(unsigned int fileId, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to);

  VolumeBitmapConverter& bitmapConverter;
  // Indexed by ExtentType.
  Corrector correctors[6];
  ExtentsDescriptorArray from;
  ExtentsDescriptorArray to;
};

class RelocatedSpecialFileWithBTree : public SpecialFileConvertor, public EditorBTree {
 public:
  RelocatedSpecialFileWithBTree(unsigned int fileId, HFSPlusRawVolumeManipulator& manipulator,
                       VolumeBitmapConverter& bitmapConverter, ::hfsplus::tHFSPlusForkData& fork,
                       unsigned short nodeBytes, unsigned char cacheSlots, unsigned short keyBufferLength,
                       unsigned short recordDataLength);

  // Builds the header node and a node object for every node of the tree
  // and reads the header; nothing for a fork without blocks. The map is read
  // by LoadMap, once the file's extents are complete.
  void LoadHeader();
  void LoadMap();
  bool IsTreeLoaded() const { return treeLoaded; }

  // Nodes go through the list in use, run by run: a node may straddle two
  // extents.
  void LoadNode(unsigned int node, TemplatePtr<EditorNodeBlock>& holder) override;
  void FlushNode(ExtentsDescriptorArray& list, unsigned int fileBlock, unsigned int offset, EditorNodeBlock& node);
  // Damage in a node names this tree's node and its byte on the source
  // volume.
  [[noreturn]] void ReportDamagedNode(unsigned int node, unsigned int record, const char* what) override;
  // Where node `node` starts on the source volume; kDamageNoOffset when the
  // source's extents do not place it (a node the resize added).
  unsigned long long NodeByte(unsigned int node) noexcept;
  // The map (header record first, then the map nodes the map lists) and
  // every modified node, to the working place.
  void Flush() override;
  void AllocateNewUnusedNodesBunch() override;
  void CorrectClumpSize() override;

  bool IsPositionContainsLastRecordOnHeight(RecordPosition& position, signed char height) override;
  bool IsBTreeNeedNewRoot() override;
  bool IsRootNodeHeightHasMoreThanOneNode() override;
  unsigned int LastNodeIndexForHeight(signed char height) override;
  void MakeRootNode(unsigned int root, unsigned int first, RecordBufferArray& buffers) override;
  static void ChangeKeyInBuffer(unsigned char* buffer, unsigned short length, const unsigned char* key);
  static void ChangeNodeIndexInBuffer(unsigned char* buffer, unsigned short length, unsigned short offset,
                                      unsigned int node);

  virtual void PrepareUserDataForMovingAndCorrectBTree() = 0;
  // Rewrites one user fork for the target; true when its extents changed.
  virtual bool CorrectForkPlacement(unsigned int fileId, unsigned char forkType, ::hfsplus::tHFSPlusForkData& fork) = 0;
  // Called by LoadNode on the node just read (not yet reachable through the
  // cache).
  virtual void InitNodeDescription(EditorNodeBlock& node) = 0;

  void MoveWorkingCopyToDestinationPlace();

  // Each leaf of the chain from firstLeafNode once, in order. A node that is
  // not a leaf, or a chain the header's counts disagree with, is damage
  // saying `notLeaf`; a chain that comes back to a node or runs past the
  // tree gives "BTree node descriptor is corrupted".
  void ForEachLeafNode(const char* notLeaf, const std::function<void(unsigned int)>& visit);

  // Extent classification, always of source (past) extents.
  ExtentType DefineExtentType(const ::hfsplus::tHFSPlusExtentDescriptor& extent) const;
  bool IsExtentIntoIntersectionArea(const ::hfsplus::tHFSPlusExtentDescriptor& extent, VolumeState state) const;
  bool IsExtentInsideMirroredArea(const ::hfsplus::tHFSPlusExtentDescriptor& extent, VolumeState state) const;
  bool IsExtentSplittedByTheIntersectionBound(const ::hfsplus::tHFSPlusExtentDescriptor& extent,
                                              VolumeState state) const;
  bool IsExtentMayBePlacedOnTheSamePositionOfVolume(const ::hfsplus::tHFSPlusExtentDescriptor& extent,
                                                    VolumeState state) const;
  // After it every extent of the list has one type; a fork of mixed kinds
  // or one crossing the intersection bound gets a new place as a whole.
  void CorrectExtentsTypeForWholeFile(ExtentsDescriptorArray& list) const;

 protected:
  // The key operations the catalog and extents overflow files share; a
  // record's key is compared with the search key by `compare` (< 0: the
  // record's key is lower).
  using KeyCompare = std::function<int(EditorNodeBlock& node, unsigned short record)>;
  void SetKeyLimits(EditorNodeBlock& node);
  RecordPosition FindPositionWith(const unsigned char* key, unsigned short keyLength, signed char height,
                                  const KeyCompare& compare);
  const unsigned char* FirstKeyOf(unsigned int node);
  unsigned short FirstKeyLengthOf(unsigned int node);

 private:
  ExtentsDescriptorArray& ListInUse() { return workingCopyMade != 0 ? working : current; }
  unsigned long long BlockBytes(VolumeState state) const;
  bool treeLoaded = false;

 protected:
  // The child node number of an index record.
  unsigned int ChildOf(EditorNodeBlock& node, unsigned short record);
};

class ExtentsOverflowFileInterface : public RelocatedSpecialFileWithBTree {
 public:
  using RelocatedSpecialFileWithBTree::RelocatedSpecialFileWithBTree;

  virtual void ExtentsForFile(RelocatedSpecialFile& file) = 0;
  virtual void ExtentsForFile(unsigned int fileId, unsigned char forkType, ExtentsDescriptorArray& extents) = 0;
  virtual void DeleteAllExtentRecordsForFileId(unsigned int fileId, unsigned char forkType) = 0;
  virtual void AddExtentRecordForFileId(unsigned int fileId, unsigned char forkType, unsigned int startBlock,
                                        const ::hfsplus::tHFSPlusExtentRecord& record) = 0;
};

}  // namespace resizer::hfsplus
