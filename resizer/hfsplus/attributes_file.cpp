#include "resizer/hfsplus/attributes_file.h"

#include <cstring>

#include "common/endian.h"
#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace attributes_file_cpp { namespace {

constexpr unsigned int kForkDataAt = offsetof(::hfsplus::tHFSPlusAttrForkData, theFork);
constexpr unsigned int kExtentsAt = offsetof(::hfsplus::tHFSPlusAttrExtents, extents);
// An extent that keeps a first block and no blocks (the strict read skips
// it as empty), or one past the last block number.
constexpr const char kStrayExtent[] = "Attributes file is corrupted: an extent the fork cannot hold";

} }  // namespace attributes_file_cpp

RelocatedAttributesFile::RelocatedAttributesFile(HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter& converter,
                               ExtentsOverflowFileInterface& extents, ::hfsplus::tHFSPlusForkData& f,
                               unsigned short nodeBytes)
    : RelocatedSpecialFileWithBTree(::hfsplus::kAttributesFileId, m, converter, f, nodeBytes, 8, kKeyBufferLength,
                           kRecordDataLength),
      extentsFile(extents) {
  if (fork.totalBlocks.Get() == 0) return;
  LoadHeader();
  extentsFile.ExtentsForFile(*this);
  LoadMap();
}

void RelocatedAttributesFile::PrepareUserDataForMovingAndCorrectBTree() {
  if (fork.totalBlocks.Get() == 0) return;
  const unsigned long long blockBytes =
      static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(working.State());
  ForEachLeafNode(kDamagedAttributesFile, [&](unsigned int n) {
    bool modified = false;
    const unsigned short count = Node(n).NumRecords();
    for (unsigned short i = 0; i < count; ++i) {
      EditorNodeBlock& b = Node(n);
      const unsigned short at = b.DataOffset(i);
      const unsigned short length = b.NodeRecordLength(i);
      if (at + 4u > length) ThrowDamagedRecord(n, i, kDamagedAttributesFile);
      if (b.KeySize(i) < offsetof(::hfsplus::tHFSPlusAttributeKey, attrNameLen))
        ThrowDamagedRecord(n, i, kDamagedAttributesFile);
      const unsigned int owner = Common::LoadBE32(b.NodeRecord(i) + offsetof(::hfsplus::tHFSPlusAttributeKey, fileID));
      const unsigned int type = Common::LoadBE32(b.NodeRecord(i) + at);
      if (type == ::hfsplus::kAttrForkData) {
        if (at + sizeof(::hfsplus::tHFSPlusAttrForkData) > length)
          ThrowDamagedRecord(n, i, kDamagedAttributesFile);
        ::hfsplus::tHFSPlusForkData named{};
        std::memcpy(&named, b.NodeRecord(i) + at + attributes_file_cpp::kForkDataAt, sizeof named);
        if (!ExtentsDescriptorArray::Takes(named.extents.extent, 8))
          ThrowDamagedRecord(n, i, attributes_file_cpp::kStrayExtent);
        if (!CorrectForkPlacement(owner, ::hfsplus::kDataFork, named)) continue;
        std::memcpy(Node(n).NodeRecord(i) + at + attributes_file_cpp::kForkDataAt, &named, sizeof named);
      } else if (type == ::hfsplus::kAttrExtents) {
        if (at + sizeof(::hfsplus::tHFSPlusAttrExtents) > length)
          ThrowDamagedRecord(n, i, kDamagedAttributesFile);
        // A fork of the record's own extents, up to the first empty one.
        ::hfsplus::tHFSPlusForkData named{};
        std::memcpy(&named.extents, b.NodeRecord(i) + at + attributes_file_cpp::kExtentsAt, sizeof named.extents);
        if (!ExtentsDescriptorArray::Takes(named.extents.extent, 8))
          ThrowDamagedRecord(n, i, attributes_file_cpp::kStrayExtent);
        unsigned long long blocks = 0;
        for (const ::hfsplus::tHFSPlusExtentDescriptor& d : named.extents.extent) {
          if (d.blockCount.Get() == 0) break;
          blocks += d.blockCount.Get();
        }
        if (blocks > 0xFFFFFFFFull) ThrowDamagedRecord(n, i, kDamagedAttributesFile);
        named.totalBlocks.Set(static_cast<unsigned int>(blocks));
        named.logicalSize.Set(blocks * blockBytes);
        if (!CorrectForkPlacement(owner, ::hfsplus::kDataFork, named)) continue;
        std::memcpy(Node(n).NodeRecord(i) + at + attributes_file_cpp::kExtentsAt, &named.extents, sizeof named.extents);
      } else {
        continue;
      }
      Node(n).SetAsModified(true);
      modified = true;
    }
    if (modified) Flush();
    manipulator.DisplayProgress();
  });
}

bool RelocatedAttributesFile::CorrectForkPlacement(unsigned int id, unsigned char, ::hfsplus::tHFSPlusForkData& f) {
  const ::hfsplus::tHFSPlusExtentDescriptor& first = f.extents.extent[0];
  if (first.startBlock.Get() == 0 && first.blockCount.Get() == 0) return false;
  from.Clear();
  to.Clear();
  from.SetState(VolumeState::kPast);
  from.Add(f.extents.extent, 8);
  for (unsigned int i = 0; i < from.Count(); ++i)
    from.SetExtentTypeForIndex(i, DefineExtentType(from.Extents()[i].descriptor));
  CorrectExtentsTypeForWholeFile(from);
  to.SetState(VolumeState::kFuture);
  if (!CorrectFork(id, from, to)) return false;
  if (to.Count() == 0)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(id), id, kDamageNoOffset,
                                  "%s: no place on the target for a named fork of %u blocks", kDamagedExtentRun,
                                  static_cast<unsigned int>(f.totalBlocks.Get()));
  // The record has room for eight; the placement already keeps to that.
  if (to.Count() > 8) throw ResizeImpossible(COMMON_LOCATION);
  std::memcpy(&f.extents, &to.ExtentRecordByIndex(0), sizeof f.extents);
  return true;
}

bool RelocatedAttributesFile::CorrectUndefinedPlaceExtentFork(unsigned int, ExtentsDescriptorArray& f,
                                                     ExtentsDescriptorArray& t) {
  Bitmap& source = bitmapConverter.SourceBitmap();
  auto mark = [&](bool used) {
    for (unsigned int i = 0; i < f.Count(); ++i) {
      const ::hfsplus::tHFSPlusExtentDescriptor& d = f.Extents()[i].descriptor;
      const unsigned long long start = d.startBlock.Get(), count = d.blockCount.Get();
      if (start != 0 && count != 0) source.SetRange(start, start + count, used);
    }
  };
  mark(false);
  t.Clear();
  bitmapConverter.DefragmentInFewExtents(f.TotalBlocks(), t, VolumeState::kFuture, 8);
  if (t.Count() == 0) {
    // Nothing was copied or taken: the walk stops before user data move.
    mark(true);
    throw ResizeImpossible(COMMON_LOCATION);
  }
  CopyFileToDestinationPlace(f, t);
  manipulator.DisplayProgress();
  return true;
}

void RelocatedAttributesFile::InitNodeDescription(EditorNodeBlock&) {}

void RelocatedAttributesFile::UpdateNodeKeyLimits(unsigned int) { ThrowInternal(COMMON_LOCATION, kNotImplemented); }

RecordPosition RelocatedAttributesFile::FindPositionByKey(const unsigned char*, unsigned short, signed char) {
  ThrowInternal(COMMON_LOCATION, kNotImplemented);
}

void RelocatedAttributesFile::CorrectIndexRecordsForNode(unsigned int, signed char, const unsigned char*, unsigned short) {
  ThrowInternal(COMMON_LOCATION, kNotImplemented);
}

bool RelocatedAttributesFile::IsPositionContainsLastRecordOnHeight(RecordPosition&, signed char) {
  ThrowInternal(COMMON_LOCATION, kNotImplemented);
}

unsigned int RelocatedAttributesFile::LastNodeIndexForHeight(signed char) { ThrowInternal(COMMON_LOCATION, kNotImplemented); }

bool RelocatedAttributesFile::IsNodeFull(unsigned int node) {
  EditorNodeBlock& b = Node(node);
  if (b.Kind() == kLeafNode) return static_cast<AttributesFileLeafNode&>(b).IsFull();
  return true;
}

const unsigned char* RelocatedAttributesFile::FirstKeyForNode(unsigned int node) { return FirstKeyOf(node); }

unsigned short RelocatedAttributesFile::FirstKeyLengthForNode(unsigned int node) { return FirstKeyLengthOf(node); }

StartupFile::StartupFile(HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter& c, ::hfsplus::tHFSPlusForkData& f)
    : RelocatedSpecialFile(::hfsplus::kStartupFileId, m, f), converter(c) {}

void StartupFile::Flush() {
  if (working.Count() == 0) return;
  if (destination.Count() == 0) hfsplus_damage::ThrowFile(COMMON_LOCATION, fileId, "Startup file is corrupted");
  if (!IsStatesAreNotEqual(working, destination)) return;
  const VolumeState state = working.State();
  AreaPartsIterator it(manipulator, working, destination, buffersPool);
  for (; !it.AtEnd(); it++) manipulator.CopyToDestinationPlace(it.Current(), state, DisplayOrNot::NoDisplay);
}

}  // namespace resizer::hfsplus
