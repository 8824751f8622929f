#include "resizer/hfsplus/metadata_file.h"

#include <cstring>
#include <array>
#include <functional>
#include <vector>

#include "common/endian.h"
#include "resizer/hfsplus/btree_search.h"
#include "resizer/hfsplus/containers/template_holders.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace metadata_file_cpp { namespace {

using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;

// The closed run of an extent; empty for a zero one.
// The fork of special file `id` as the editor takes it: every extent up to
// one that is all zero. The check of the volume ends a fork at its first
// extent of no blocks, so one past it with a first block and no blocks (or
// blocks and no first block) is first met here; it is damage of the file,
// named at the byte of that extent in the volume header.
::hfsplus::tHFSPlusForkData& TakenFork(unsigned int id, ::hfsplus::tHFSPlusForkData& f) {
  for (unsigned int i = 0; i < 8; ++i) {
    if (ExtentsDescriptorArray::Takes(f.extents.extent, i + 1)) continue;
    const Descriptor& d = f.extents.extent[i];
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(id), id,
                                  hfsplus_damage::HeaderExtentByte(id, i), "%s: extent %u of %u blocks at block %u",
                                  kDamagedSpecialFile, i, static_cast<unsigned int>(d.blockCount.Get()),
                                  static_cast<unsigned int>(d.startBlock.Get()));
  }
  return f;
}

// The byte of the source partition where block `block` begins.
unsigned long long PastByte(HFSPlusRawVolumeManipulator& m, unsigned long long block) {
  return block * m.BlockSize() * m.SectorSize(VolumeState::kPast);
}

BlockRange RunOf(const Descriptor& d) {
  const unsigned int start = d.startBlock.Get(), count = d.blockCount.Get();
  if (count == 0) return {};
  return {start, start + count - 1};
}

// Wholly inside: start at or after the area's first block, end at or before
// its last. An empty area holds nothing.
bool Inside(const Descriptor& d, const BlockRange& area) {
  const unsigned long long start = d.startBlock.Get(), count = d.blockCount.Get();
  if (count == 0 || area.IsEmpty()) return false;
  return start >= area.first && start + count <= static_cast<unsigned long long>(area.last) + 1;
}

void CopyPairs(HFSPlusRawVolumeManipulator& m, ExtentsDescriptorArray& from, ExtentsDescriptorArray& to,
               BuffersPoolForMoveOperation& pool, const std::function<void(const AreaLimitsPair<unsigned int>&)>& copy) {
  AreaPartsIterator it(m, from, to, pool);
  for (; !it.AtEnd(); it++) copy(it.Current());
}

} }  // namespace metadata_file_cpp

RelocatedSpecialFile::RelocatedSpecialFile(unsigned int id, HFSPlusRawVolumeManipulator& m, ::hfsplus::tHFSPlusForkData& f)
    : HFSPlusForkDefragmenter(metadata_file_cpp::TakenFork(id, f)), manipulator(m), fileId(id) {
  const unsigned long long blockBytes =
      static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(VolumeState::kPast);
  // The check of the volume reads a special file by its blocks; its size in
  // bytes is first trusted here, where the resize writes it back.
  if (fork.logicalSize.Get() != static_cast<unsigned long long>(fork.totalBlocks.Get()) * blockBytes)
    ThrowDamage<InvalidFileSize>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId,
                                 hfsplus_damage::HeaderForkByte(fileId), "%s: %llu bytes in %u blocks of %llu",
                                 kDamagedSpecialFile, static_cast<unsigned long long>(fork.logicalSize.Get()),
                                 static_cast<unsigned int>(fork.totalBlocks.Get()), blockBytes);
}

SpecialFileType RelocatedSpecialFile::SpecialFileTypeById(unsigned int id, const ResizeContext& context) {
  switch (id) {
    case 6: return SpecialFileType::Allocation;
    case 3: return SpecialFileType::ExtentsOverflow;
    case 4: return SpecialFileType::Catalog;
    case 8: return SpecialFileType::Attributes;
    case 7: return SpecialFileType::Startup;
    default: break;
  }
  if (id != 0 && id == context.journalInfoBlockFileId) return SpecialFileType::JournalInfoBlock;
  if (id != 0 && id == context.journalFileId) return SpecialFileType::JournalBuffer;
  return SpecialFileType::NotSpecial;
}

bool RelocatedSpecialFile::IsForkHasMoreThanEightExtents(const ::hfsplus::tHFSPlusForkData& f) {
  unsigned long long inline8 = 0;
  for (const metadata_file_cpp::Descriptor& d : f.extents.extent) inline8 += d.blockCount.Get();
  return inline8 < f.totalBlocks.Get();
}

bool RelocatedSpecialFile::IsStatesAreNotEqual(const ExtentsDescriptorArray& a, const ExtentsDescriptorArray& b) const {
  if (a.Count() != b.Count()) return true;
  if (a.State() == VolumeState::kNeither || b.State() == VolumeState::kNeither)
    ThrowInternal(COMMON_LOCATION, kExtentArraysAreIncomparable);
  if (a.State() == b.State()) {
    for (unsigned int i = 0; i < a.Count(); ++i) {
      const metadata_file_cpp::Descriptor &x = a.Extents()[i].descriptor, &y = b.Extents()[i].descriptor;
      if (x.startBlock.Get() != y.startBlock.Get() || x.blockCount.Get() != y.blockCount.Get()) return true;
    }
    return false;
  }
  const VolumeScheme& scheme = manipulator.Scheme();
  if (scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast).IsEmpty() &&
      scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kFuture).IsEmpty())
    return true;
  const ExtentsDescriptorArray& past = a.State() == VolumeState::kPast ? a : b;
  const ExtentsDescriptorArray& future = a.State() == VolumeState::kPast ? b : a;
  for (unsigned int i = 0; i < a.Count(); ++i) {
    const metadata_file_cpp::Descriptor &p = past.Extents()[i].descriptor, &f = future.Extents()[i].descriptor;
    if (p.blockCount.Get() != f.blockCount.Get()) return true;
    if (manipulator.ConvertPastVolumeBlockToFutureVolume(p.startBlock.Get()) != f.startBlock.Get()) return true;
  }
  return false;
}

void RelocatedSpecialFile::MakeWorkingCopy() {
  if (current.Count() == 0 || working.Count() == 0) return;
  if (IsStatesAreNotEqual(current, working)) {
    const VolumeState state = working.State();
    metadata_file_cpp::CopyPairs(manipulator, current, working, buffersPool,
              [&](const AreaLimitsPair<unsigned int>& pair) { manipulator.CopyToBackupPlace(pair, state); });
  }
  workingCopyMade = 1;
}

void RelocatedSpecialFile::CopyFileToDestinationPlace(ExtentsDescriptorArray& fromList, ExtentsDescriptorArray& toList) {
  if (fromList.Count() == 0 || toList.Count() == 0) return;
  const BlockRange kept = manipulator.Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const VolumeState state = fromList.State();
  metadata_file_cpp::CopyPairs(manipulator, fromList, toList, buffersPool, [&](const AreaLimitsPair<unsigned int>& pair) {
    const BlockRange common = pair.from.IntersectionWith(kept);
    if (common.IsEmpty()) {
      manipulator.CopyToDestinationPlace(pair, state, DisplayOrNot::Display);
      return;
    }
    if (common == pair.from) {
      manipulator.CopyToDestinationPlace(pair, state, DisplayOrNot::NoDisplay);
      return;
    }
    // Before the area, inside it, after it; the destination is cut at the
    // same fork offsets.
    const unsigned int before = common.first - pair.from.first, inside = common.Length();
    const unsigned int after = pair.from.last - common.last;
    const unsigned int lengths[3] = {before, inside, after};
    const DisplayOrNot shown[3] = {DisplayOrNot::Display, DisplayOrNot::NoDisplay, DisplayOrNot::Display};
    unsigned int offset = 0;
    for (int k = 0; k < 3; ++k) {
      if (lengths[k] == 0) continue;
      const BlockRange f(pair.from.first + offset, pair.from.first + offset + lengths[k] - 1);
      const BlockRange t(pair.to.first + offset, pair.to.first + offset + lengths[k] - 1);
      if (f.Length() != t.Length() || t.last > pair.to.last) ThrowInternal(COMMON_LOCATION, kAreaCannotConstruct);
      manipulator.CopyToDestinationPlace(AreaLimitsPair<unsigned int>(f, t), state, shown[k]);
      offset += lengths[k];
    }
  });
}

void RelocatedSpecialFile::CorrectClumpSize() {
  if (destination.Count() == 0) return;
  unsigned long long clump = manipulator.DataClumpSize();
  if (destination.MinimumBlocksCount() == destination.TotalBlocks())
    clump = static_cast<unsigned long long>(destination.TotalBlocks()) * manipulator.BlockSize() *
            manipulator.SectorSize(destination.State());
  // The field is 32 bits; a whole-file clump past it keeps the volume's.
  if (clump > 0xFFFFFFFFull) clump = manipulator.DataClumpSize();
  fork.clumpSize.Set(static_cast<unsigned int>(clump));
}

SpecialFileConvertor::SpecialFileConvertor(unsigned int id, HFSPlusRawVolumeManipulator& m,
                                           VolumeBitmapConverter& converter, ::hfsplus::tHFSPlusForkData& f)
    : RelocatedSpecialFile(id, m, f),
      bitmapConverter(converter),
      correctors{&SpecialFileConvertor::CorrectMovableExtentFork,
                 &SpecialFileConvertor::CorrectNonmovableExtentFork,
                 &SpecialFileConvertor::CorrectSplittedByIntersectionBoundExtent,
                 &SpecialFileConvertor::CorrectMirroredExtentFork,
                 &SpecialFileConvertor::CorrectUndefinedPlaceExtentFork,
                 &SpecialFileConvertor::CorrectUnknownExtentFork} {
  from.SetState(VolumeState::kPast);
  to.SetState(VolumeState::kFuture);
}

bool SpecialFileConvertor::CorrectMovableExtentFork(unsigned int, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) {
  t.SetState(VolumeState::kFuture);
  for (unsigned int i = 0; i < f.Count(); ++i) {
    const metadata_file_cpp::Descriptor d = f.Extents()[i].descriptor;
    if (d.startBlock.Get() == 0 || d.blockCount.Get() == 0) continue;
    const unsigned long long start = d.startBlock.Get();
    bitmapConverter.keptBitmap.SetRange(start, start + d.blockCount.Get(), true);
    t.Add(&d, 1);
  }
  return false;
}

bool SpecialFileConvertor::CorrectNonmovableExtentFork(unsigned int id, ExtentsDescriptorArray& f,
                                                       ExtentsDescriptorArray& t) {
  t.SetState(VolumeState::kFuture);
  bool changed = false;
  for (unsigned int i = 0; i < f.Count(); ++i) {
    const metadata_file_cpp::Descriptor& d = f.Extents()[i].descriptor;
    const unsigned int start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start == 0 || count == 0) continue;
    const unsigned int moved = manipulator.ConvertPastVolumeBlockToFutureVolume(start);
    if (moved == HFSPlusRawVolumeManipulator::kNoBlock)
      hfsplus_damage::ThrowExtent(COMMON_LOCATION, id, start, count, metadata_file_cpp::PastByte(manipulator, start),
                                  "Extent is corrupted: no place on the target");
    bitmapConverter.targetBitmap.SetRange(moved, static_cast<unsigned long long>(moved) + count, true);
    const metadata_file_cpp::Descriptor n = ::hfsplus::MakeExtentDescriptor(moved, count);
    t.Add(&n, 1);
    changed = changed || moved != start;
  }
  return changed;
}

bool SpecialFileConvertor::CorrectMirroredExtentFork(unsigned int id, ExtentsDescriptorArray& f,
                                                     ExtentsDescriptorArray& t) {
  t.SetState(VolumeState::kFuture);
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange area = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  bool changed = false;
  for (unsigned int i = 0; i < f.Count(); ++i) {
    const metadata_file_cpp::Descriptor& d = f.Extents()[i].descriptor;
    const unsigned int start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start == 0 || count == 0) continue;
    if (area.IsEmpty() || start < area.first)
      hfsplus_damage::ThrowExtent(COMMON_LOCATION, id, start, count, metadata_file_cpp::PastByte(manipulator, start),
                                  "Extent is corrupted: outside the area it is mirrored from");
    const BlockRange converted =
        scheme.ConvertAreaLimitsBetweenAreaStates(metadata_file_cpp::RunOf(d), VolumeState::kPast, VolumeState::kFuture);
    if (converted.IsEmpty() || converted.Length() != count)
      hfsplus_damage::ThrowExtent(COMMON_LOCATION, id, start, count, metadata_file_cpp::PastByte(manipulator, start),
                                  "Extent is corrupted: across the end of the area it is mirrored from");
    const unsigned long long at = start - area.first;
    bitmapConverter.mirroredBitmap.SetRange(at, at + count, true);
    bitmapConverter.targetBitmap.SetRange(converted.first, converted.last + 1ull, true);
    const metadata_file_cpp::Descriptor n = ::hfsplus::MakeExtentDescriptor(converted.first, count);
    t.Add(&n, 1);
    changed = changed || converted.first != start;
  }
  return changed;
}

bool SpecialFileConvertor::CorrectUndefinedPlaceExtentFork(unsigned int id, ExtentsDescriptorArray& f,
                                                           ExtentsDescriptorArray& t) {
  for (unsigned int i = 0; i < f.Count(); ++i) {
    const metadata_file_cpp::Descriptor& d = f.Extents()[i].descriptor;
    const unsigned long long start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start != 0 && count != 0) bitmapConverter.SourceBitmap().SetRange(start, start + count, false);
  }
  bitmapConverter.Defragment(f.TotalBlocks(), t, VolumeState::kFuture, id);
  if (t.Count() == 0) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
  CopyFileToDestinationPlace(f, t);
  manipulator.DisplayProgress();
  return true;
}

bool SpecialFileConvertor::CorrectSplittedByIntersectionBoundExtent(unsigned int, ExtentsDescriptorArray&,
                                                                    ExtentsDescriptorArray&) {
  ThrowInternal(COMMON_LOCATION, kCannotCorrectExtentPlacement);
}

bool SpecialFileConvertor::CorrectUnknownExtentFork(unsigned int, ExtentsDescriptorArray&, ExtentsDescriptorArray&) {
  ThrowInternal(COMMON_LOCATION, kCannotCorrectExtentPlacement);
}

bool SpecialFileConvertor::CorrectFork(unsigned int id, ExtentsDescriptorArray& f, ExtentsDescriptorArray& t) {
  if (f.Count() == 0) return false;
  const unsigned int type = static_cast<unsigned int>(f.ExtentTypeByIndex(0));
  if (type >= 6) ThrowInternal(COMMON_LOCATION, kCannotCorrectExtentPlacement);
  return (this->*correctors[type])(id, f, t);
}

RelocatedSpecialFileWithBTree::RelocatedSpecialFileWithBTree(unsigned int id, HFSPlusRawVolumeManipulator& m,
                                           VolumeBitmapConverter& converter, ::hfsplus::tHFSPlusForkData& f,
                                           unsigned short nodeBytes, unsigned char cacheSlots,
                                           unsigned short keyBufferLength, unsigned short recordDataLength)
    : SpecialFileConvertor(id, m, converter, f), EditorBTree(nodeBytes, cacheSlots, keyBufferLength, recordDataLength) {}

void RelocatedSpecialFileWithBTree::MoveWorkingCopyToDestinationPlace() {
  if (working.Count() == 0) return;
  if (destination.Count() == 0) hfsplus_damage::ThrowFile(COMMON_LOCATION, fileId, kDamagedSpecialFile);
  if (!IsStatesAreNotEqual(working, destination)) return;
  const VolumeState state = working.State();
  metadata_file_cpp::CopyPairs(manipulator, working, destination, buffersPool, [&](const AreaLimitsPair<unsigned int>& pair) {
    manipulator.CopyToDestinationPlace(pair, state, DisplayOrNot::NoDisplay);
  });
}

unsigned long long RelocatedSpecialFileWithBTree::BlockBytes(VolumeState state) const {
  return static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(state);
}

void RelocatedSpecialFileWithBTree::LoadHeader() {
  if (fork.totalBlocks.Get() == 0) return;
  if (header.IsNull()) header.Set(CheckAllocated(new (std::nothrow) EditorNodeBlock(nodeSize)));
  header.Get()->SetBuffer(headerBuffer.get());
  LoadNode(0, header);
  const unsigned int nodes = HeaderRecord().totalNodes.Get();
  // Every node must lie inside the fork (its overflow extents may not be in
  // the list yet; LoadNode checks each node against the list).
  if (nodes == 0 || static_cast<unsigned long long>(nodes) * nodeSize >
                        static_cast<unsigned long long>(fork.totalBlocks.Get()) * BlockBytes(ListInUse().State()))
    ThrowDamagedNode(0, kDamagedBTreeHeader);
  totalNodes = nodes;
  cache.Init(totalNodes);
  for (unsigned int i = 1; i < totalNodes; ++i)
    cache.NodeBlockPtrByIndex(i).Set(CheckAllocated(new (std::nothrow) EditorNodeBlock(nodeSize)));
  treeLoaded = true;
}

void RelocatedSpecialFileWithBTree::LoadMap() {
  if (treeLoaded) LoadBTreeMap();
}

void RelocatedSpecialFileWithBTree::LoadNode(unsigned int n, TemplatePtr<EditorNodeBlock>& holder) {
  if (holder.IsNull()) ThrowInternal(COMMON_LOCATION, kNodeNotConstructed);
  EditorNodeBlock& node = *holder.Get();
  ExtentsDescriptorArray& list = ListInUse();
  const unsigned long long blockBytes = BlockBytes(list.State());
  if (blockBytes == 0) ThrowDamagedNode(n, "Extent is corrupted: blocks of 0 bytes");
  unsigned long long offset = static_cast<unsigned long long>(n) * nodeSize;
  if (offset + nodeSize > static_cast<unsigned long long>(list.TotalBlocks()) * blockBytes)
    ThrowInternal(COMMON_LOCATION, kInvalidNodeNumber);
  unsigned char* out = node.RawData();
  unsigned int left = nodeSize;
  // Run by run: the part of the extent that holds the next byte, up to its
  // end or the node's.
  while (left > 0) {
    const BlockRange part = list.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(offset / blockBytes));
    const unsigned int within = static_cast<unsigned int>(offset % blockBytes);
    const unsigned long long room = part.Length() * blockBytes - within;
    const unsigned int chunk = static_cast<unsigned int>(std::min<unsigned long long>(left, room));
    manipulator.ReadBytesToBuffer(part.first, within, out, chunk, list.State(), ConvertOrNot::NoConvert);
    out += chunk;
    offset += chunk;
    left -= chunk;
  }
  node.CheckLoaded(hfsplus_damage::NodeKind(fileId), n, NodeByte(n));
  if (!node.HasDescription()) {
    auto* d = new (std::nothrow) SpecialFileWithBTreeNodeDescription;
    if (d == nullptr) ThrowInternal(COMMON_LOCATION, kDescriptionNotConstructed);
    node.SetDescription(d);
    d->nodeIndex = n;
    d->fLink = node.NextNodeIndex();
    d->bLink = node.PrevNodeIndex();
    d->kind = node.Kind();
    d->height = node.Height();
  }
  if (node.NumRecords() != 0 && (node.Kind() == kLeafNode || node.Kind() == kIndexNode)) InitNodeDescription(node);
}

unsigned long long RelocatedSpecialFileWithBTree::NodeByte(unsigned int n) noexcept {
  try {
    // The node's place on the source volume, even while the tree is read
    // from its working copy: that copy's room is given back when the resize
    // stops, and the source keeps the node as it was.
    const ExtentsDescriptorArray& list = current;
    const unsigned long long blockBytes = BlockBytes(list.State());
    const unsigned long long offset = static_cast<unsigned long long>(n) * nodeSize;
    if (blockBytes == 0 || offset + nodeSize > static_cast<unsigned long long>(list.TotalBlocks()) * blockBytes)
      return kDamageNoOffset;
    const BlockRange part = list.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(offset / blockBytes));
    return static_cast<unsigned long long>(part.first) * blockBytes + offset % blockBytes;
  } catch (...) {
    return kDamageNoOffset;
  }
}

void RelocatedSpecialFileWithBTree::ReportDamagedNode(unsigned int n, unsigned int record, const char* what) {
  if (record == kWholeNode) hfsplus_damage::ThrowNode(COMMON_LOCATION, fileId, n, NodeByte(n), what);
  ThrowDamage<CorruptNode>(COMMON_LOCATION, hfsplus_damage::NodeKind(fileId), n, NodeByte(n), "%s: record %u", what,
                           record);
}

void RelocatedSpecialFileWithBTree::FlushNode(ExtentsDescriptorArray& list, unsigned int fileBlock, unsigned int offset,
                                     EditorNodeBlock& node) {
  manipulator.WriteBytesFromBuffer(list, fileBlock, offset, node.RawData(), nodeSize, list.State(),
                                   ConvertOrNot::NoConvert, DisplayOrNot::NoDisplay);
}

namespace metadata_file_cpp { namespace {

// The bytes of record `index` of a node image, checked against the image;
// false when the offsets lead outside it.
bool RecordBytes(const unsigned char* image, unsigned short nodeSize, unsigned short index,
                 std::pair<unsigned short, unsigned short>& out) {
  const unsigned short from = Common::LoadBE16(image + nodeSize - 2 - 2 * index);
  const unsigned short to = Common::LoadBE16(image + nodeSize - 4 - 2 * index);
  if (to < from || to > nodeSize) return false;
  out = {from, static_cast<unsigned short>(to - from)};
  return true;
}

} }  // namespace metadata_file_cpp

void RelocatedSpecialFileWithBTree::Flush() {
  if (!treeLoaded) return;
  const unsigned long long blockBytes = BlockBytes(working.State());
  if (blockBytes == 0) ThrowDamagedNode(0, "Extent is corrupted: blocks of 0 bytes");
  EditorNodeBlock& head = *header.Get();
  unsigned long long stored = 0;
  if (map.modified) {
    std::pair<unsigned short, unsigned short> mapRecord;
    if (head.NumRecords() < 3 || !metadata_file_cpp::RecordBytes(head.RawData(), nodeSize, 2, mapRecord))
      ThrowDamagedNode(0, kDamagedBTreeMap);
    const auto [at, length] = mapRecord;
    map.Store(0, length, head.RawData() + at);
    stored = length;
    head.SetAsModified(true);
    if (map.HolderCount() <= 1) map.modified = false;
  }
  if (head.IsModified()) {
    FlushNode(working, 0, 0, head);
    head.SetAsModified(false);
  }
  for (unsigned char slot = 0; slot < cache.CachedNodesSize(); ++slot) {
    unsigned int n = 0;
    EditorNodeBlock& node = cache.CachedNodeByIndex(slot, n);
    if (!node.IsModified()) continue;
    const unsigned long long at = static_cast<unsigned long long>(n) * nodeSize;
    FlushNode(working, static_cast<unsigned int>(at / blockBytes), static_cast<unsigned int>(at % blockBytes), node);
    node.SetAsModified(false);
  }
  if (!map.modified) return;
  // Only the map nodes the map was built from (bounded when it was loaded
  // and when nodes were added); loading one may flush again, which must not
  // walk the map a second time.
  map.modified = false;
  for (unsigned int i = 1; i < map.HolderCount(); ++i) {
    const unsigned int holder = map.Holder(i);
    EditorNodeBlock& node = Node(holder);
    if (node.Kind() != kMapNode) ThrowDamagedNode(holder, kDamagedNodeDescriptor);
    std::pair<unsigned short, unsigned short> mapRecord;
    if (!metadata_file_cpp::RecordBytes(node.RawData(), nodeSize, 0, mapRecord)) ThrowDamagedNode(holder, kDamagedBTreeMap);
    const auto [start, length] = mapRecord;
    map.Store(stored, length, node.RawData() + start);
    stored += length;
    const unsigned long long at = static_cast<unsigned long long>(holder) * nodeSize;
    FlushNode(working, static_cast<unsigned int>(at / blockBytes), static_cast<unsigned int>(at % blockBytes), node);
    node.SetAsModified(false);
  }
}

void RelocatedSpecialFileWithBTree::AllocateNewUnusedNodesBunch() {
  if (!treeLoaded) ThrowInternal(COMMON_LOCATION, kNodeNotConstructed);
  const unsigned int clump = fork.clumpSize.Get();
  const unsigned int nodes = clump / nodeSize;
  const unsigned long long blockBytes = BlockBytes(ListInUse().State());
  const unsigned int blocks = blockBytes == 0 ? 0 : static_cast<unsigned int>(clump / blockBytes);
  // A clump that holds no whole node or block cannot grow the file.
  // The clump is the volume header's, read nowhere before a tree must grow.
  if (nodes == 0 || blocks == 0 || static_cast<unsigned long long>(blocks) * blockBytes != clump ||
      static_cast<unsigned long long>(totalNodes) + nodes > 0xFFFFFFFFull)
    ThrowDamage<InvalidFileSize>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId,
                                 hfsplus_damage::HeaderForkByte(fileId), "%s: a clump of %u bytes for nodes of %u",
                                 kDamagedSpecialFile, clump, static_cast<unsigned int>(nodeSize));
  const unsigned int grown = totalNodes + nodes;
  cache.Increase(grown);
  for (unsigned int i = totalNodes; i < grown; ++i)
    if (cache.NodeBlockPtrByIndex(i).IsNull())
      cache.NodeBlockPtrByIndex(i).Set(CheckAllocated(new (std::nothrow) EditorNodeBlock(nodeSize)));
  bitmapConverter.AllocateNewPlaceFor(*this, blocks);
  ::hfsplus::tBTHeaderRec& rec = HeaderRecord();
  rec.totalNodes.Set(rec.totalNodes.Get() + nodes);
  rec.freeNodes.Set(rec.freeNodes.Get() + nodes);
  totalNodes = grown;
  header.Get()->SetAsModified(true);
  fork.logicalSize.Set(fork.logicalSize.Get() + clump);
  fork.totalBlocks.Set(fork.totalBlocks.Get() + blocks);
  std::memcpy(&fork.extents, &ListInUse().ExtentRecordByIndex(0), sizeof(fork.extents));
}

void RelocatedSpecialFileWithBTree::CorrectClumpSize() {
  if (destination.Count() == 0) return;
  unsigned long long clump = 0;
  if (destination.MinimumBlocksCount() == destination.TotalBlocks())
    clump = static_cast<unsigned long long>(destination.TotalBlocks()) * BlockBytes(destination.State());
  else
    clump = static_cast<unsigned long long>(manipulator.DataClumpSize()) * (manipulator.DataClumpSize() / nodeSize);
  if (clump > 0xFFFFFFFFull) clump = manipulator.DataClumpSize();
  if (treeLoaded) {
    HeaderRecord().clumpSize.Set(static_cast<unsigned int>(clump));
    header.Get()->SetAsModified(true);
    FlushNode(destination, 0, 0, *header.Get());
    header.Get()->SetAsModified(false);
  }
  fork.clumpSize.Set(static_cast<unsigned int>(clump));
}

unsigned int RelocatedSpecialFileWithBTree::ChildOf(EditorNodeBlock& node, unsigned short record) {
  const unsigned short at = node.DataOffset(record);
  if (at + 4u > node.NodeRecordLength(record)) ThrowDamagedRecord(NumberOf(node), record, kDamagedNodeContent);
  return Common::LoadBE32(node.NodeRecord(record) + at);
}

bool RelocatedSpecialFileWithBTree::IsPositionContainsLastRecordOnHeight(RecordPosition& position, signed char height) {
  if (height < 1) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
  if (height > static_cast<int>(HeaderRecord().treeDepth.Get()) || position.IsAbsent()) return true;
  return position.recordIndex == Node(position.nodeIndex).NumRecords();
}

bool RelocatedSpecialFileWithBTree::IsBTreeNeedNewRoot() {
  const unsigned int root = HeaderRecord().rootNode.Get();
  return root != 0 && Node(root).NextNodeIndex() != 0;
}

bool RelocatedSpecialFileWithBTree::IsRootNodeHeightHasMoreThanOneNode() {
  return HeaderRecord().treeDepth.Get() != 0 && IsBTreeNeedNewRoot();
}

unsigned int RelocatedSpecialFileWithBTree::LastNodeIndexForHeight(signed char height) {
  if (height < 1) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
  const ::hfsplus::tBTHeaderRec& rec = HeaderRecord();
  const int depth = rec.treeDepth.Get();
  unsigned int node = rec.rootNode.Get();
  if (height > depth) return node;
  if (node == 0) {
    if (height > 1) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
    return 0;
  }
  // Down the last records; a depth beyond the levels met is damage.
  for (int level = depth; level > height; --level) {
    EditorNodeBlock& b = Node(node);
    if (b.Kind() != kIndexNode || b.Height() != level || b.NumRecords() == 0)
      ThrowDamagedNode(node, kDamagedNodeDescriptor);
    node = ChildOf(b, static_cast<unsigned short>(b.NumRecords() - 1));
  }
  return node;
}

void RelocatedSpecialFileWithBTree::MakeRootNode(unsigned int root, unsigned int first, RecordBufferArray& buffers) {
  unsigned int n = first;
  for (unsigned int turn = 0; n != 0; ++turn) {
    // A level longer than the tree is a loop in the links.
    if (turn >= totalNodes) ThrowDamagedNode(n, kDamagedNodeDescriptor);
    const unsigned short keyLength = FirstKeyLengthForNode(n);
    const unsigned short size = CalculateBufferSize(keyLength, 4);
    unsigned char record[600] = {};
    if (size > sizeof(record)) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
    ChangeKeyInBuffer(record, size, FirstKeyForNode(n));
    ChangeNodeIndexInBuffer(record, size, keyLength, n);
    const unsigned int next = Node(n).NextNodeIndex();
    buffers.Add(record, size);
    Node(root).AddRecord(buffers);
    if (buffers.Count() != 0) ThrowInternal(COMMON_LOCATION, kCannotAddRecordIntoBTree);
    n = next;
  }
  UpdateNodeKeyLimits(root);
}

void RelocatedSpecialFileWithBTree::ChangeKeyInBuffer(unsigned char* buffer, unsigned short length, const unsigned char* key) {
  if (length == 0 || key == nullptr) return;
  const unsigned short field = Common::LoadBE16(key);
  if (field == 0 || field == 0xFFFE) return;
  if (buffer == nullptr || field + 2u > length) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  std::memcpy(buffer, key, field + 2u);
}

void RelocatedSpecialFileWithBTree::ChangeNodeIndexInBuffer(unsigned char* buffer, unsigned short length,
                                                   unsigned short offset, unsigned int node) {
  if (length == 0 || offset == 0) return;
  const unsigned int at = offset + (offset & 1u);
  if (buffer == nullptr || at + 4u > length) ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  Common::StoreBE32(buffer + at, node);
}

ExtentType RelocatedSpecialFileWithBTree::DefineExtentType(const metadata_file_cpp::Descriptor& extent) const {
  if (manipulator.IsVolumesNotIntersectReally())
    return IsExtentMayBePlacedOnTheSamePositionOfVolume(extent, VolumeState::kPast) ? ExtentType::Movable
                                                                                    : ExtentType::UndefinedPlace;
  if (IsExtentIntoIntersectionArea(extent, VolumeState::kPast)) return ExtentType::Nonmovable;
  if (IsExtentInsideMirroredArea(extent, VolumeState::kPast)) return ExtentType::Mirrored;
  if (IsExtentSplittedByTheIntersectionBound(extent, VolumeState::kPast))
    return ExtentType::SplittedByIntersectionBound;
  return ExtentType::UndefinedPlace;
}

bool RelocatedSpecialFileWithBTree::IsExtentIntoIntersectionArea(const metadata_file_cpp::Descriptor& extent, VolumeState state) const {
  return metadata_file_cpp::Inside(extent, manipulator.Scheme().Limits(VolumeAreaType::kIntersection, state));
}

bool RelocatedSpecialFileWithBTree::IsExtentInsideMirroredArea(const metadata_file_cpp::Descriptor& extent, VolumeState state) const {
  return metadata_file_cpp::Inside(extent, manipulator.Scheme().Limits(VolumeAreaType::kMirrored, state));
}

bool RelocatedSpecialFileWithBTree::IsExtentSplittedByTheIntersectionBound(const metadata_file_cpp::Descriptor& extent, VolumeState state) const {
  const BlockRange run = metadata_file_cpp::RunOf(extent);
  const BlockRange common = CommonBlocks(run, manipulator.Scheme().Limits(VolumeAreaType::kIntersection, state));
  if (common.IsEmpty()) return false;
  return run.first < common.first || run.last > common.last;
}

bool RelocatedSpecialFileWithBTree::IsExtentMayBePlacedOnTheSamePositionOfVolume(const metadata_file_cpp::Descriptor& extent,
                                                                        VolumeState state) const {
  const BlockRange reserved = manipulator.Scheme().ReservedArea(state);
  const unsigned long long headerBlocks = manipulator.VolumeHeaderBlockCount();
  const unsigned long long lower =
      (reserved.first == HFSPlusRawVolumeManipulator::kNoBlock && reserved.last == HFSPlusRawVolumeManipulator::kNoBlock) ? headerBlocks : reserved.last + 1ull;
  const unsigned long long other =
      state == VolumeState::kPast ? manipulator.DestBlockCount() : manipulator.SrcBlockCount();
  if (other < headerBlocks) return false;
  const unsigned long long start = extent.startBlock.Get(), count = extent.blockCount.Get();
  return start >= lower && start + count <= other - headerBlocks;
}

void RelocatedSpecialFileWithBTree::CorrectExtentsTypeForWholeFile(ExtentsDescriptorArray& list) const {
  const BlockRange area = manipulator.Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ExtentsDescriptorArray cut;
  cut.SetState(list.State());
  bool mixed = false;
  auto append = [&](const metadata_file_cpp::Descriptor& d, ExtentType type) {
    cut.Add(&d, 1);
    cut.SetExtentTypeForIndex(cut.Count() - 1, type);
  };
  for (unsigned int i = 0; i < list.Count(); ++i) {
    const metadata_file_cpp::Descriptor d = list.Extents()[i].descriptor;
    const ExtentType type = list.ExtentTypeByIndex(i);
    if (i > 0 && type != list.ExtentTypeByIndex(i - 1)) mixed = true;
    if (d.blockCount.Get() == 0) continue;
    if (type != ExtentType::SplittedByIntersectionBound) {
      append(d, type);
      continue;
    }
    mixed = true;
    const BlockRange run = metadata_file_cpp::RunOf(d), common = CommonBlocks(run, area);
    if (common.IsEmpty()) {
      append(d, ExtentType::UndefinedPlace);
      continue;
    }
    if (run.first < common.first) append(::hfsplus::MakeExtentDescriptor(run.first, common.first - run.first), ExtentType::UndefinedPlace);
    append(::hfsplus::MakeExtentDescriptor(common.first, common.Length()), ExtentType::UndefinedPlace);
    if (run.last > common.last) append(::hfsplus::MakeExtentDescriptor(common.last + 1, run.last - common.last), ExtentType::UndefinedPlace);
  }
  if (mixed) cut.SetExtentTypeForAllExtents(ExtentType::UndefinedPlace);
  list = cut;
}

void RelocatedSpecialFileWithBTree::ForEachLeafNode(const char* notLeaf, const std::function<void(unsigned int)>& visit) {
  if (!treeLoaded) return;
  unsigned int n = HeaderRecord().firstLeafNode.Get();
  if (n == 0 || HeaderRecord().lastLeafNode.Get() == 0) {
    // Only an empty tree names no leaf: a header that names one end of the
    // chain alone, or records without a chain, is damaged, and taken for
    // empty it would leave the forks its leaves name where they are.
    if (n != 0 || HeaderRecord().lastLeafNode.Get() != 0 || HeaderRecord().leafRecords.Get() != 0)
      ThrowDamagedNode(0, notLeaf);
    return;
  }
  // The chain must hold the whole tree before anything is visited: a link
  // that ends early would leave the records of the leaves after it, and the
  // forks they name, where they are.
  {
    std::vector<bool> chained(totalNodes, false);
    unsigned long long records = 0;
    unsigned int last = 0;
    for (unsigned int m = n; m != 0; m = Node(m).NextNodeIndex()) {
      // A link past the tree or back to a node already passed: the damage
      // is in the node whose link it is.
      if (m >= totalNodes || chained[m]) ThrowDamagedNode(last, kDamagedNodeDescriptor);
      chained[m] = true;
      if (Node(m).Kind() != kLeafNode) ThrowDamagedNode(m, notLeaf);
      records += Node(m).NumRecords();
      last = m;
    }
    // A chain that ends before the header's last leaf ends at a leaf whose
    // link was lost; a record count that disagrees is the header's.
    if (last != HeaderRecord().lastLeafNode.Get()) ThrowDamagedNode(last, notLeaf);
    if (records != HeaderRecord().leafRecords.Get()) ThrowDamagedNode(0, notLeaf);
  }
  std::vector<bool> seen(totalNodes, false);
  unsigned int previous = 0;
  while (n != 0) {
    if (n >= totalNodes) ThrowDamagedNode(previous, kDamagedNodeDescriptor);
    if (seen.size() < totalNodes) seen.resize(totalNodes, false);
    if (seen[n]) ThrowDamagedNode(previous, kDamagedNodeDescriptor);
    seen[n] = true;
    if (Node(n).Kind() != kLeafNode) ThrowDamagedNode(n, notLeaf);
    visit(n);
    previous = n;
    n = Node(n).NextNodeIndex();
  }
}

void RelocatedSpecialFileWithBTree::SetKeyLimits(EditorNodeBlock& b) {
  SpecialFileWithBTreeNodeDescription& d = b.NodeDescription();
  if (b.NumRecords() == 0) {
    d.keyLimits.lower = KeyAndNodeIndexRecord{};
    d.keyLimits.upper = KeyAndNodeIndexRecord{};
    return;
  }
  auto limit = [&](unsigned short i) {
    const SpecialFileWithBTreeKey key(b.NodeRecord(i), b.KeySize(i), SpecialFileWithBTreeKey::kRoom);
    return KeyAndNodeIndexRecord(key, b.Kind() == kIndexNode ? ChildOf(b, i) : 0xFFFFFFFFu);
  };
  d.keyLimits.lower = limit(0);
  d.keyLimits.upper = limit(static_cast<unsigned short>(b.NumRecords() - 1));
}

RecordPosition RelocatedSpecialFileWithBTree::FindPositionWith(const unsigned char* key, unsigned short keyLength,
                                                      signed char height, const KeyCompare& compare) {
  if (key == nullptr || keyLength < 2 || keyLength < Common::LoadBE16(key) + 2u)
    ThrowInternal(COMMON_LOCATION, kBufferHasNoFreeSpace);
  if (height < 1) ThrowInternal(COMMON_LOCATION, kInvalidBTreeLevel);
  if (!treeLoaded) return {};
  // The editor's side of the shared search: its node cache, its key order
  // and its damage words (a bad root is the header's, a bad child the
  // record's that holds it, the rest the node's descriptor).
  struct EditorSide {
    RelocatedSpecialFileWithBTree& tree;
    const KeyCompare& compare;
    EditorNodeBlock* here = nullptr;

    SearchedNode Visit(std::uint32_t node, unsigned int) {
      here = &tree.Node(node);
      return {here->Kind(), here->Height(), here->NumRecords(), here->NextNodeIndex()};
    }
    int Compare(std::uint16_t record) { return compare(*here, record); }
    std::uint32_t Child(std::uint16_t record) { return tree.ChildOf(*here, record); }
    [[noreturn]] void BadRoot(std::uint32_t) { tree.ThrowDamagedNode(0, kDamagedBTreeHeader); }
    [[noreturn]] void BadChild(std::uint32_t parent, std::uint16_t record, std::uint32_t) {
      tree.ThrowDamagedRecord(parent, record, kDamagedNodeContent);
    }
    [[noreturn]] void BadIndexNode(std::uint32_t node, const SearchedNode&, unsigned int) {
      tree.ThrowDamagedNode(node, kDamagedNodeDescriptor);
    }
    [[noreturn]] void BadLevelNode(std::uint32_t node, const SearchedNode&, unsigned int) {
      tree.ThrowDamagedNode(node, kDamagedNodeDescriptor);
    }
    [[noreturn]] void BadLink(std::uint32_t from, std::uint32_t) { tree.ThrowDamagedNode(from, kDamagedNodeDescriptor); }
    [[noreturn]] void LevelTooLong(std::uint32_t node) { tree.ThrowDamagedNode(node, kDamagedNodeDescriptor); }
  };
  EditorSide side{*this, compare};
  const RecordPosition found = FindLowerBound(side, HeaderRecord().rootNode.Get(), HeaderRecord().treeDepth.Get(),
                                              static_cast<unsigned int>(height), totalNodes);
  // A level that ends in an empty node gives the editor no place: it is
  // the node's to be deleted, not one to add to.
  if (!found.IsAbsent() && found.recordIndex == 0 && side.here->NumRecords() == 0) return {};
  return found;
}

const unsigned char* RelocatedSpecialFileWithBTree::FirstKeyOf(unsigned int node) {
  EditorNodeBlock& b = Node(node);
  if (b.NumRecords() == 0) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  b.KeySize(0);
  return b.NodeRecord(0);
}

unsigned short RelocatedSpecialFileWithBTree::FirstKeyLengthOf(unsigned int node) {
  EditorNodeBlock& b = Node(node);
  if (b.NumRecords() == 0) ThrowInternal(COMMON_LOCATION, kInvalidRecordKey);
  return b.KeySize(0);
}

}  // namespace resizer::hfsplus
