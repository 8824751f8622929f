#include "resizer/hfsplus/extents_overflow_file.h"

#include <array>
#include <cstring>

#include "common/endian.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace extents_overflow_file_cpp { namespace {

constexpr unsigned int kKeyBytes = ::hfsplus::kExtentKeyBytes;

constexpr const char kUnfitExtent[] = "Extents overflow file is corrupted: an extent the fork cannot hold";

unsigned int RecordGroups(unsigned int extents) { return extents / 8 + (extents % 8 != 0 ? 1 : 0); }

} }  // namespace extents_overflow_file_cpp

RelocatedExtentsOverflowFile::RelocatedExtentsOverflowFile(HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter& converter,
                                         ::hfsplus::tHFSPlusForkData& f, unsigned short nodeBytes)
    : ExtentsOverflowFileInterface(::hfsplus::kExtentsFileId, m, converter, f, nodeBytes, 8, kKeyBufferLength,
                                   kRecordDataLength) {
  LoadHeader();
  LoadMap();
}

::hfsplus::tHFSPlusExtentKey RelocatedExtentsOverflowFile::KeyAt(EditorNodeBlock& b, unsigned short i) {
  if (b.KeySize(i) != extents_overflow_file_cpp::kKeyBytes) ThrowDamagedRecord(NumberOf(b), i, kDamagedNodeContent);
  ::hfsplus::tHFSPlusExtentKey key{};
  std::memcpy(&key, b.NodeRecord(i), extents_overflow_file_cpp::kKeyBytes);
  return key;
}

bool RelocatedExtentsOverflowFile::IsOfFork(EditorNodeBlock& b, unsigned short i, unsigned int id, unsigned char forkType) {
  const ::hfsplus::tHFSPlusExtentKey key = KeyAt(b, i);
  return key.fileID.Get() == id && key.forkType == forkType;
}

void RelocatedExtentsOverflowFile::ExtentsForFile(RelocatedSpecialFile& f) {
  if (&f == static_cast<RelocatedSpecialFile*>(this) || !IsForkHasMoreThanEightExtents(f.fork)) return;
  const unsigned int total = f.fork.totalBlocks.Get();
  if (total == f.current.TotalBlocks()) return;
  if (total < f.current.TotalBlocks())
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(f.fileId), f.fileId,
                                  hfsplus_damage::HeaderForkByte(f.fileId), "%s: extents for %llu blocks of a fork of %u",
                                  kDamagedSpecialFile, static_cast<unsigned long long>(f.current.TotalBlocks()), total);
  ExtentsForFile(f.fileId, ::hfsplus::kDataFork, f.current);
  // The records must hold exactly the blocks the fork claims. The check
  // follows them by the block each starts at and stops at the fork's
  // blocks; a record of the file past them is first met here.
  if (f.current.TotalBlocks() != total)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(f.fileId), f.fileId,
                                  hfsplus_damage::HeaderForkByte(f.fileId), "%s: extents for %llu blocks of a fork of %u",
                                  kDamagedSpecialFile, static_cast<unsigned long long>(f.current.TotalBlocks()), total);
}

RecordPosition RelocatedExtentsOverflowFile::FindRecordPositionByFileID(unsigned int id, unsigned char forkType) {
  if (!IsTreeLoaded()) return {};
  const ExtentsOverflowFileKey key(forkType, id, 0);
  const RecordPosition p = FindPositionByKey(key.Bytes(), kKeyBufferLength, 1);
  if (p.IsAbsent()) return {};
  EditorNodeBlock& b = Node(p.nodeIndex);
  if (p.recordIndex >= b.NumRecords() || !IsOfFork(b, p.recordIndex, id, forkType)) return {};
  return p;
}

void RelocatedExtentsOverflowFile::ExtentsForFile(unsigned int id, unsigned char forkType, ExtentsDescriptorArray& list) {
  if (id == ::hfsplus::kExtentsFileId) return;
  const RecordPosition p = FindRecordPositionByFileID(id, forkType);
  if (p.IsAbsent()) return;
  unsigned int node = p.nodeIndex;
  unsigned short i = p.recordIndex;
  // Along the leaf chain, each node at most once.
  // The leaf whose link led here, where a link past the tree or back is.
  unsigned int previous = node;
  for (unsigned int turn = 0; node != 0; ++turn) {
    if (turn >= TotalNodes() || node >= TotalNodes()) ThrowDamagedNode(previous, kDamagedNodeDescriptor);
    EditorNodeBlock& b = Node(node);
    if (b.Kind() != kLeafNode) ThrowDamagedNode(node, kDamagedNodeDescriptor);
    for (; i < b.NumRecords(); ++i) {
      if (!IsOfFork(b, i, id, forkType)) return;
      const unsigned short at = b.DataOffset(i);
      if (at + sizeof(::hfsplus::tHFSPlusExtentRecord) > b.NodeRecordLength(i))
        ThrowDamagedRecord(node, i, kDamagedNodeContent);
      ::hfsplus::tHFSPlusExtentRecord record{};
      std::memcpy(&record, b.NodeRecord(i) + at, sizeof record);
      // The check reads a fork's records only up to its blocks; one past
      // them is first read here.
      if (!ExtentsDescriptorArray::Takes(record.extent, 8, list.TotalBlocks()))
        ThrowDamagedRecord(node, i, extents_overflow_file_cpp::kUnfitExtent);
      list.Add(record.extent, 8);
    }
    previous = node;
    node = b.NextNodeIndex();
    i = 0;
  }
}

void RelocatedExtentsOverflowFile::DeleteAllExtentRecordsForFileId(unsigned int id, unsigned char forkType) {
  if (id == ::hfsplus::kExtentsFileId || !IsTreeLoaded()) return;
  // The fork's first record is looked up again after every deletion (a
  // deletion may merge or free nodes); each turn removes one leaf record.
  const unsigned long long bound = HeaderRecord().leafRecords.Get() + 1ull;
  for (unsigned long long turn = 0;; ++turn) {
    const RecordPosition p = FindRecordPositionByFileID(id, forkType);
    if (p.IsAbsent()) return;
    // More records of one fork than the header counts in all leaves.
    if (turn >= bound) ThrowDamagedNode(0, "BTree header is corrupted: a fork of more records than its leaf records");
    std::array<unsigned char, extents_overflow_file_cpp::kKeyBytes> key{};
    std::memcpy(key.data(), Node(p.nodeIndex).NodeRecord(p.recordIndex), extents_overflow_file_cpp::kKeyBytes);
    DeleteRecord(key.data(), kKeyBufferLength, p);
  }
}

void RelocatedExtentsOverflowFile::AddExtentRecordForFileId(unsigned int id, unsigned char forkType, unsigned int start,
                                                   const ::hfsplus::tHFSPlusExtentRecord& record) {
  if (id == ::hfsplus::kExtentsFileId) ThrowInternal(COMMON_LOCATION, kInvalidFileId);
  const ExtentsOverflowFileKey key(forkType, id, start);
  AddRecord(key.Bytes(), kKeyBufferLength, reinterpret_cast<const unsigned char*>(&record), sizeof record, 1);
}

void RelocatedExtentsOverflowFile::CorrectForkData(RelocatedSpecialFile& f) {
  ExtentsDescriptorArray& list = f.destination;
  if (list.Count() == 0) return;
  f.CorrectClumpSize();
  std::memcpy(&f.fork.extents, &list.ExtentRecordByIndex(0), sizeof f.fork.extents);
  if (list.Count() <= 8) return;
  if (&f == static_cast<RelocatedSpecialFile*>(this)) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
  DeleteAllExtentRecordsForFileId(f.fileId, ::hfsplus::kDataFork);
  const unsigned int groups = extents_overflow_file_cpp::RecordGroups(list.Count());
  for (unsigned int r = 1; r < groups; ++r) {
    const unsigned int start = list.CalculateStartBlockForRecord(r);
    const ::hfsplus::tHFSPlusExtentRecord record = list.ExtentRecordByIndex(r);
    AddExtentRecordForFileId(f.fileId, ::hfsplus::kDataFork, start, record);
  }
}

void RelocatedExtentsOverflowFile::MarkBadBlocksAsUnusedOnDestinationVolume() {
  ExtentsDescriptorArray bad;
  bad.SetState(VolumeState::kPast);
  ExtentsForFile(::hfsplus::kBadBlockFileId, ::hfsplus::kDataFork, bad);
  if (bad.Count() == 0) return;
  DeleteAllExtentRecordsForFileId(::hfsplus::kBadBlockFileId, ::hfsplus::kDataFork);
  const unsigned long long headerBlocks = manipulator.VolumeHeaderBlockCount();
  const unsigned long long target = manipulator.DestBlockCount();
  for (unsigned int i = bad.Count(); i-- > 0;) {
    const BlockRange run = bad.Run(i);
    BlockRange kept;
    if (manipulator.IsVolumesNotIntersectReally()) {
      if (target > 2 * headerBlocks)
        kept = CommonBlocks(run, BlockRange(static_cast<unsigned int>(headerBlocks),
                                            static_cast<unsigned int>(target - headerBlocks - 1)));
    } else {
      kept = manipulator.ConvertPastAreaLimitsToFuture(run);
    }
    if (kept.IsEmpty() || run.IsEmpty()) {
      bad.DeleteExtent(i);
      continue;
    }
    bad.ChangeExtentByIndex(i, kept.first, kept.Length());
    bitmapConverter.targetBitmap.SetRange(kept.first, kept.last + 1ull, true);
  }
  bad.SetState(VolumeState::kFuture);
  const unsigned int groups = extents_overflow_file_cpp::RecordGroups(bad.Count());
  for (unsigned int r = 0; r < groups; ++r) {
    const unsigned int start = bad.CalculateStartBlockForRecord(r);
    const ::hfsplus::tHFSPlusExtentRecord record = bad.ExtentRecordByIndex(r);
    AddExtentRecordForFileId(::hfsplus::kBadBlockFileId, ::hfsplus::kDataFork, start, record);
  }
}

void RelocatedExtentsOverflowFile::PrepareUserDataForMovingAndCorrectBTree() { ThrowInternal(COMMON_LOCATION, kNotImplemented); }

bool RelocatedExtentsOverflowFile::CorrectForkPlacement(unsigned int, unsigned char, ::hfsplus::tHFSPlusForkData&) {
  ThrowInternal(COMMON_LOCATION, kNotImplemented);
}

void RelocatedExtentsOverflowFile::InitNodeDescription(EditorNodeBlock& node) { SetKeyLimits(node); }

void RelocatedExtentsOverflowFile::UpdateNodeKeyLimits(unsigned int node) { SetKeyLimits(Node(node)); }

RecordPosition RelocatedExtentsOverflowFile::FindPositionByKey(const unsigned char* key, unsigned short keyLength,
                                                      signed char height) {
  if (key == nullptr || keyLength < 2 || keyLength < Common::LoadBE16(key) + 2u)
    ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  const ExtentsOverflowFileKey wanted(key, keyLength);
  return FindPositionWith(key, keyLength, height, [&](EditorNodeBlock& b, unsigned short i) {
    return Compare(ExtentsOverflowFileKey(b.NodeRecord(i), b.NodeRecordLength(i)), wanted);
  });
}

void RelocatedExtentsOverflowFile::CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                                     unsigned short oldKeyLength) {
  if (oldKey == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  if (oldKeyLength < 2 || oldKeyLength < Common::LoadBE16(oldKey) + 2u ||
      Common::LoadBE16(oldKey) != ::hfsplus::kExtentKeyLength)
    ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  std::array<unsigned char, extents_overflow_file_cpp::kKeyBytes> old{};
  std::memcpy(old.data(), oldKey, extents_overflow_file_cpp::kKeyBytes);
  unsigned int child = node;
  for (int level = height + 1; level <= static_cast<int>(HeaderRecord().treeDepth.Get()); ++level) {
    std::array<unsigned char, extents_overflow_file_cpp::kKeyBytes> fresh{};
    if (FirstKeyLengthForNode(child) != extents_overflow_file_cpp::kKeyBytes) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
    std::memcpy(fresh.data(), FirstKeyForNode(child), extents_overflow_file_cpp::kKeyBytes);
    const RecordPosition p = FindPositionByKey(old.data(), kKeyBufferLength, static_cast<signed char>(level));
    if (p.IsAbsent()) return;
    EditorNodeBlock& b = Node(p.nodeIndex);
    // Only the record that leads to the node is rewritten.
    if (p.recordIndex >= b.NumRecords() || b.KeySize(p.recordIndex) != extents_overflow_file_cpp::kKeyBytes ||
        ChildOf(b, p.recordIndex) != child)
      return;
    std::memcpy(b.NodeRecord(p.recordIndex), fresh.data(), extents_overflow_file_cpp::kKeyBytes);
    b.SetAsModified(true);
    SetKeyLimits(b);
    if (p.recordIndex != 0) return;
    child = p.nodeIndex;
  }
}

bool RelocatedExtentsOverflowFile::IsNodeFull(unsigned int node) {
  EditorNodeBlock& b = Node(node);
  if (b.Kind() == kLeafNode) return static_cast<ExtentsOverflowFileLeafNode&>(b).IsFull();
  if (b.Kind() == kIndexNode) return static_cast<ExtentsOverflowFileIndexNode&>(b).IsFull();
  return true;
}

const unsigned char* RelocatedExtentsOverflowFile::FirstKeyForNode(unsigned int node) { return FirstKeyOf(node); }

unsigned short RelocatedExtentsOverflowFile::FirstKeyLengthForNode(unsigned int node) { return FirstKeyLengthOf(node); }

}  // namespace resizer::hfsplus
