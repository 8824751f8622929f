#include "resizer/hfsplus/catalog_file.h"

#include <array>
#include <cstring>

#include "common/endian.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace catalog_file_cpp { namespace {

unsigned int RecordGroups(unsigned int extents) { return extents / 8 + (extents % 8 != 0 ? 1 : 0); }

constexpr unsigned int kThreadHeadBytes = 10;  // type, reserved, parent ID, name length
constexpr const char kRootRecordMissing[] = "Catalog file is corrupted: a record of the root folder is missing";
constexpr const char kDamagedExtent[] = "Extent is corrupted";
// The check ends a fork's extents at the first one of no blocks and reads
// no further; the editor takes every extent up to one that is all zero.
constexpr const char kStrayExtentStart[] = "Catalog file is corrupted: an extent the fork cannot hold";

} }  // namespace catalog_file_cpp

RelocatedCatalogFile::RelocatedCatalogFile(HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter& converter,
                         ExtentsOverflowFileInterface& extents, JournalSpecialFile& journal,
                         ::hfsplus::tHFSPlusForkData& f, unsigned short nodeBytes)
    : RelocatedSpecialFileWithBTree(::hfsplus::kCatalogFileId, m, converter, f, nodeBytes, 8, kKeyBufferLength,
                           kRecordDataLength),
      extentsFile(extents),
      journalFile(journal) {
  LoadHeader();
  extentsFile.ExtentsForFile(*this);
  LoadMap();
}

void RelocatedCatalogFile::PrepareUserDataForMovingAndCorrectBTree() {
  if (fork.totalBlocks.Get() == 0) return;
  ForEachLeafNode(kDamagedCatalogFile, [&](unsigned int n) {
    bool modified = false;
    const unsigned short count = Node(n).NumRecords();
    for (unsigned short i = 0; i < count; ++i) {
      EditorNodeBlock& b = Node(n);
      const unsigned short at = b.DataOffset(i);
      const unsigned short length = b.NodeRecordLength(i);
      if (at + 2u > length) ThrowDamagedRecord(n, i, kDamagedCatalogFile);
      if (Common::LoadBE16(b.NodeRecord(i) + at) != ::hfsplus::kFileRecord) continue;
      if (at + sizeof(::hfsplus::tHFSPlusCatalogFile) > length) ThrowDamagedRecord(n, i, kDamagedCatalogFile);
      // Corrected on a copy; the node is looked up again to take it back.
      ::hfsplus::tHFSPlusCatalogFile file{};
      std::memcpy(&file, b.NodeRecord(i) + at, sizeof file);
      if (!ExtentsDescriptorArray::Takes(file.dataFork.extents.extent, 8) ||
          !ExtentsDescriptorArray::Takes(file.resourceFork.extents.extent, 8))
        ThrowDamagedRecord(n, i, catalog_file_cpp::kStrayExtentStart);
      const unsigned int id = file.fileID.Get();
      bool changed = CorrectForkPlacement(id, ::hfsplus::kDataFork, file.dataFork);
      changed = CorrectForkPlacement(id, ::hfsplus::kResourceFork, file.resourceFork) || changed;
      if (!changed) continue;
      EditorNodeBlock& again = Node(n);
      std::memcpy(again.NodeRecord(i) + at, &file, sizeof file);
      again.SetAsModified(true);
      modified = true;
    }
    if (modified) Flush();
  });
}

bool RelocatedCatalogFile::CorrectForkPlacement(unsigned int id, unsigned char forkType, ::hfsplus::tHFSPlusForkData& f) {
  const ::hfsplus::tHFSPlusExtentDescriptor& first = f.extents.extent[0];
  if (first.startBlock.Get() == 0 && first.blockCount.Get() == 0) return false;
  const bool overflowed = IsForkHasMoreThanEightExtents(f);
  from.Clear();
  to.Clear();
  from.SetState(VolumeState::kPast);
  from.Add(f.extents.extent, 8);
  if (overflowed) extentsFile.ExtentsForFile(id, forkType, from);
  // A fork whose extents do not hold its blocks would lose data or gain
  // foreign blocks when it moves. The check follows a fork's overflow
  // records by the block each starts at and stops at the fork's blocks;
  // every record of the fork is taken here, so a record past them is damage
  // of the file first met here.
  if (from.TotalBlocks() != f.totalBlocks.Get())
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(id), id, kDamageNoOffset,
                                  "%s: extents for %llu blocks of a fork of %u", catalog_file_cpp::kDamagedExtent,
                                  static_cast<unsigned long long>(from.TotalBlocks()),
                                  static_cast<unsigned int>(f.totalBlocks.Get()));
  from.SetState(VolumeState::kPast);
  for (unsigned int i = 0; i < from.Count(); ++i)
    from.SetExtentTypeForIndex(i, DefineExtentType(from.Extents()[i].descriptor));
  CorrectExtentsTypeForWholeFile(from);
  to.SetState(VolumeState::kFuture);
  if (!CorrectFork(id, from, to)) return false;
  if (to.Count() == 0)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(id), id, kDamageNoOffset,
                                  "%s: no place on the target for a fork of %u blocks", catalog_file_cpp::kDamagedExtent,
                                  static_cast<unsigned int>(f.totalBlocks.Get()));
  std::memcpy(&f.extents, &to.ExtentRecordByIndex(0), sizeof f.extents);
  const ResizeContext& context = manipulator.Context();
  if (context.journalInfoBlockFileId != 0 && context.journalFileId != 0 &&
      (id == context.journalInfoBlockFileId || id == context.journalFileId)) {
    f.totalBlocks.Set(to.TotalBlocks());
    f.logicalSize.Set(static_cast<unsigned long long>(to.TotalBlocks()) * manipulator.BlockSize() *
                      manipulator.SectorSize(to.State()));
  }
  if (overflowed) extentsFile.DeleteAllExtentRecordsForFileId(id, forkType);
  if (to.Count() > 8) {
    const unsigned int groups = catalog_file_cpp::RecordGroups(to.Count());
    for (unsigned int r = 1; r < groups; ++r) {
      const unsigned int start = to.CalculateStartBlockForRecord(r);
      const ::hfsplus::tHFSPlusExtentRecord record = to.ExtentRecordByIndex(r);
      extentsFile.AddExtentRecordForFileId(id, forkType, start, record);
    }
  }
  return true;
}

bool RelocatedCatalogFile::CorrectExtentForkForJournalFile(unsigned int id, ExtentsDescriptorArray&, ExtentsDescriptorArray& t) {
  const ResizeContext& context = manipulator.Context();
  if (context.journalInfoBlockFileId == 0 || context.journalFileId == 0) return false;
  RelocatedSpecialFile* file = nullptr;
  if (id == context.journalInfoBlockFileId)
    file = &journalFile.infoBlockFile;
  else if (id == context.journalFileId)
    file = &journalFile.journalBufferFile;
  if (file == nullptr) return false;
  bitmapConverter.DefineDestinationPlaceFor(*file);
  t = file->destination;
  return true;
}

bool RelocatedCatalogFile::CorrectMovableExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) {
  return CorrectExtentForkForJournalFile(id, f, t) || RelocatedSpecialFileWithBTree::CorrectMovableExtentFork(id, f, t);
}

bool RelocatedCatalogFile::CorrectNonmovableExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) {
  return CorrectExtentForkForJournalFile(id, f, t) || RelocatedSpecialFileWithBTree::CorrectNonmovableExtentFork(id, f, t);
}

bool RelocatedCatalogFile::CorrectMirroredExtentFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) {
  return CorrectExtentForkForJournalFile(id, f, t) || RelocatedSpecialFileWithBTree::CorrectMirroredExtentFork(id, f, t);
}

bool RelocatedCatalogFile::CorrectUndefinedPlaceExtentFork(unsigned int id, ExtentsDescriptorArray& f,
                                                  ExtentsDescriptorArray& t) {
  return CorrectExtentForkForJournalFile(id, f, t) ||
         RelocatedSpecialFileWithBTree::CorrectUndefinedPlaceExtentFork(id, f, t);
}

RecordPosition RelocatedCatalogFile::FindExactly(const CatalogFileKey& key) {
  const RecordPosition p = FindPositionByKey(key.Bytes(), key.Size(), 1);
  // A record of the root folder the volume must have: missing, it is damage
  // of the leaf where it belongs (of the header when there is no leaf).
  if (p.IsAbsent()) ThrowDamagedNode(0, catalog_file_cpp::kRootRecordMissing);
  EditorNodeBlock& b = Node(p.nodeIndex);
  if (p.recordIndex >= b.NumRecords() ||
      Compare(CatalogFileKey(b.NodeRecord(p.recordIndex), b.NodeRecordLength(p.recordIndex), key.compareType), key) != 0)
    ThrowDamagedNode(p.nodeIndex, catalog_file_cpp::kRootRecordMissing);
  return p;
}

void RelocatedCatalogFile::SetVolumeLabel(const unsigned short* name, unsigned short n) {
  if (name == nullptr && n != 0) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  if (n > ::hfsplus::kMaxNameUnits) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  if (!IsTreeLoaded()) hfsplus_damage::ThrowFile(COMMON_LOCATION, ::hfsplus::kCatalogFileId, kDamagedCatalogFile);
  const unsigned char compare = CompareType();
  const ::hfsplus::tHFSUniStr255 noName{};
  const CatalogFileKey threadKey(::hfsplus::kRootFolderId, noName, compare);

  // The thread: a folder thread whose parent is the root's parent, no
  // longer than the copy made of it.
  ::hfsplus::tHFSPlusCatalogThread thread{};
  {
    const RecordPosition p = FindExactly(threadKey);
    EditorNodeBlock& b = Node(p.nodeIndex);
    const unsigned short at = b.DataOffset(p.recordIndex);
    const unsigned short length = b.NodeRecordLength(p.recordIndex);
    const unsigned int bytes = at <= length ? length - at : 0;
    if (bytes < catalog_file_cpp::kThreadHeadBytes || bytes > kThreadRecordBytes)
      ThrowDamagedRecord(p.nodeIndex, p.recordIndex, kDamagedCatalogFile);
    std::memcpy(&thread, b.NodeRecord(p.recordIndex) + at, bytes);
    if (thread.recordType.Get() != ::hfsplus::kFolderThreadRecord || thread.parentID.Get() != ::hfsplus::kRootParentId ||
        thread.nodeName.length.Get() > ::hfsplus::kMaxNameUnits ||
        catalog_file_cpp::kThreadHeadBytes + 2u * thread.nodeName.length.Get() > bytes)
      ThrowDamagedRecord(p.nodeIndex, p.recordIndex, kDamagedCatalogFile);
  }
  // The folder record it names: exactly one folder record, the root's.
  const CatalogFileKey folderKey(thread.parentID.Get(), thread.nodeName, compare);
  ::hfsplus::tHFSPlusCatalogFolder folder{};
  {
    const RecordPosition p = FindExactly(folderKey);
    EditorNodeBlock& b = Node(p.nodeIndex);
    const unsigned short at = b.DataOffset(p.recordIndex);
    const unsigned short length = b.NodeRecordLength(p.recordIndex);
    if (at > length || length - at != kFolderRecordBytes)
      ThrowDamagedRecord(p.nodeIndex, p.recordIndex, kDamagedCatalogFile);
    std::memcpy(&folder, b.NodeRecord(p.recordIndex) + at, sizeof folder);
    if (folder.recordType.Get() != ::hfsplus::kFolderRecord || folder.folderID.Get() != ::hfsplus::kRootFolderId)
      ThrowDamagedRecord(p.nodeIndex, p.recordIndex, kDamagedCatalogFile);
  }

  // Out, renamed, back in. Each deletion may move the other record, so
  // each is found again right before it goes.
  DeleteRecord(threadKey.Bytes(), threadKey.Size(), FindExactly(threadKey));
  DeleteRecord(folderKey.Bytes(), folderKey.Size(), FindExactly(folderKey));
  thread.nodeName.length.Set(n);
  for (unsigned int i = 0; i < ::hfsplus::kMaxNameUnits; ++i) thread.nodeName.unicode[i].Set(i < n ? name[i] : 0);
  const CatalogFileKey renamed(::hfsplus::kRootParentId, thread.nodeName, compare);
  AddRecord(renamed.Bytes(), renamed.Size(), reinterpret_cast<const unsigned char*>(&folder), sizeof folder, 1);
  AddRecord(threadKey.Bytes(), threadKey.Size(), reinterpret_cast<const unsigned char*>(&thread),
            static_cast<unsigned short>(catalog_file_cpp::kThreadHeadBytes + 2u * n), 1);
}

void RelocatedCatalogFile::InitNodeDescription(EditorNodeBlock& node) { SetKeyLimits(node); }

void RelocatedCatalogFile::UpdateNodeKeyLimits(unsigned int node) { SetKeyLimits(Node(node)); }

RecordPosition RelocatedCatalogFile::FindPositionByKey(const unsigned char* key, unsigned short keyLength, signed char height) {
  if (key == nullptr || keyLength < 2 || keyLength < Common::LoadBE16(key) + 2u)
    ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  const unsigned char compare = CompareType();
  const CatalogFileKey wanted(key, keyLength, compare);
  return FindPositionWith(key, keyLength, height, [&](EditorNodeBlock& b, unsigned short i) {
    return Compare(CatalogFileKey(b.NodeRecord(i), b.NodeRecordLength(i), compare), wanted);
  });
}

void RelocatedCatalogFile::CorrectIndexRecordsForNode(unsigned int node, signed char height, const unsigned char* oldKey,
                                             unsigned short oldKeyLength) {
  if (oldKey == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  const unsigned int oldSize = Common::LoadBE16(oldKey) + 2u;
  if (oldKeyLength < 2 || oldKeyLength < oldSize || oldSize > kKeyBufferLength)
    ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  std::array<unsigned char, kKeyBufferLength> old{};
  std::memcpy(old.data(), oldKey, oldSize);
  unsigned int child = node;
  for (int level = height + 1; level <= static_cast<int>(HeaderRecord().treeDepth.Get()); ++level) {
    const signed char up = static_cast<signed char>(level);
    // The index record: the child's first key and its number.
    std::array<unsigned char, kKeyBufferLength + 8> record{};
    const unsigned short keyLength = FirstKeyLengthForNode(child);
    if (keyLength > kKeyBufferLength) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
    unsigned char number[4];
    Common::StoreBE32(number, child);
    const unsigned short size = CalculateBufferSize(keyLength, 4);
    MakeRecordInBuffer(record.data(), size, FirstKeyForNode(child), keyLength, number, 4);

    const RecordPosition p = FindPositionByKey(old.data(), static_cast<unsigned short>(oldSize), up);
    if (p.IsAbsent()) return;
    {
      EditorNodeBlock& b = Node(p.nodeIndex);
      // Only the record that leads to the node is rewritten.
      if (p.recordIndex >= b.NumRecords() || ChildOf(b, p.recordIndex) != child) return;
    }
    while (recordBuffers.LevelCount() <= up) recordBuffers.AddLevel();
    RecordBufferArray& buffer = recordBuffers[static_cast<unsigned char>(up)];
    if (buffer.Count() != 0) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
    EditorNodeBlock& b = Node(p.nodeIndex);
    b.DeleteRecord(p.recordIndex);
    buffer.Add(record.data(), size);
    if (p.recordIndex < b.NumRecords())
      b.InsertRecord(p.recordIndex, buffer);
    else
      b.AddRecord(buffer);
    b.SetAsModified(true);
    SetKeyLimits(b);
    if (buffer.Count() != 0) AddRestOfRecords(up, p.nodeIndex);
    if (p.recordIndex != 0) return;
    child = p.nodeIndex;
  }
}

bool RelocatedCatalogFile::IsNodeFull(unsigned int node) {
  EditorNodeBlock& b = Node(node);
  if (b.Kind() == kLeafNode) return static_cast<CatalogFileLeafNode&>(b).IsFull();
  if (b.Kind() == kIndexNode) return static_cast<CatalogFileIndexNode&>(b).IsFull();
  return true;
}

const unsigned char* RelocatedCatalogFile::FirstKeyForNode(unsigned int node) { return FirstKeyOf(node); }

unsigned short RelocatedCatalogFile::FirstKeyLengthForNode(unsigned int node) { return FirstKeyLengthOf(node); }

}  // namespace resizer::hfsplus
