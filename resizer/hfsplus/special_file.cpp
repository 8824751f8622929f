#include "resizer/hfsplus/special_file.h"

#include <functional>

namespace resizer::hfsplus {

namespace {

using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;

Descriptor MakeDescriptor(unsigned int start, unsigned int blocks) {
  Descriptor d{};
  d.startBlock.Set(start);
  d.blockCount.Set(blocks);
  return d;
}

// The closed run of an extent; empty for a zero one.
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

}  // namespace

SpecialFile::SpecialFile(unsigned int id, HFSPlusRawVolumeManipulator& m, ::hfsplus::tHFSPlusForkData& f)
    : HFSPlusForkDefragmenter(f), manipulator(m), fileId(id) {
  const unsigned long long blockBytes =
      static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(VolumeState::kPast);
  if (fork.logicalSize.Get() != static_cast<unsigned long long>(fork.totalBlocks.Get()) * blockBytes)
    ThrowInternal(COMMON_LOCATION, kSpecialFileIsCorrupted);
}

SpecialFileType SpecialFile::SpecialFileTypeById(unsigned int id, const ResizeContext& context) {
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

bool SpecialFile::IsForkHasMoreThanEightExtents(const ::hfsplus::tHFSPlusForkData& f) {
  unsigned long long inline8 = 0;
  for (const Descriptor& d : f.extents.extent) inline8 += d.blockCount.Get();
  return inline8 < f.totalBlocks.Get();
}

bool SpecialFile::IsStatesAreNotEqual(const ExtentsDescriptorArray& a, const ExtentsDescriptorArray& b) const {
  if (a.Count() != b.Count()) return true;
  if (a.State() == VolumeState::kNeither || b.State() == VolumeState::kNeither)
    ThrowInternal(COMMON_LOCATION, kExtentArraysAreIncomparable);
  if (a.State() == b.State()) {
    for (unsigned int i = 0; i < a.Count(); ++i) {
      const Descriptor &x = a.Extents()[i].descriptor, &y = b.Extents()[i].descriptor;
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
    const Descriptor &p = past.Extents()[i].descriptor, &f = future.Extents()[i].descriptor;
    if (p.blockCount.Get() != f.blockCount.Get()) return true;
    if (manipulator.ConvertPastVolumeBlockToFutureVolume(p.startBlock.Get()) != f.startBlock.Get()) return true;
  }
  return false;
}

void SpecialFile::MakeWorkingCopy() {
  if (current.Count() == 0 || working.Count() == 0) return;
  if (IsStatesAreNotEqual(current, working)) {
    const VolumeState state = working.State();
    CopyPairs(manipulator, current, working, buffersPool,
              [&](const AreaLimitsPair<unsigned int>& pair) { manipulator.CopyToBackupPlace(pair, state); });
  }
  workingCopyMade = 1;
}

void SpecialFile::CopyFileToDestinationPlace(ExtentsDescriptorArray& fromList, ExtentsDescriptorArray& toList) {
  if (fromList.Count() == 0 || toList.Count() == 0) return;
  const BlockRange kept = manipulator.Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const VolumeState state = fromList.State();
  CopyPairs(manipulator, fromList, toList, buffersPool, [&](const AreaLimitsPair<unsigned int>& pair) {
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

void SpecialFile::CorrectClumpSize() {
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
    : SpecialFile(id, m, f),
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

SpecialFileWithBTree::SpecialFileWithBTree(unsigned int id, HFSPlusRawVolumeManipulator& m,
                                           VolumeBitmapConverter& converter, ::hfsplus::tHFSPlusForkData& f,
                                           unsigned short nodeBytes, unsigned char cacheSlots,
                                           unsigned short keyBufferLength, unsigned short recordDataLength)
    : SpecialFileConvertor(id, m, converter, f), BTree(nodeBytes, cacheSlots, keyBufferLength, recordDataLength) {}

void SpecialFileWithBTree::MoveWorkingCopyToDestinationPlace() {
  if (working.Count() == 0) return;
  if (destination.Count() == 0) ThrowInternal(COMMON_LOCATION, kSpecialFileIsCorrupted);
  if (!IsStatesAreNotEqual(working, destination)) return;
  const VolumeState state = working.State();
  CopyPairs(manipulator, working, destination, buffersPool, [&](const AreaLimitsPair<unsigned int>& pair) {
    manipulator.CopyToDestinationPlace(pair, state, DisplayOrNot::NoDisplay);
  });
}

ExtentType SpecialFileWithBTree::DefineExtentType(const Descriptor& extent) const {
  if (manipulator.IsVolumesNotIntersectReally())
    return IsExtentMayBePlacedOnTheSamePositionOfVolume(extent, VolumeState::kPast) ? ExtentType::Movable
                                                                                    : ExtentType::UndefinedPlace;
  if (IsExtentIntoIntersectionArea(extent, VolumeState::kPast)) return ExtentType::Nonmovable;
  if (IsExtentInsideMirroredArea(extent, VolumeState::kPast)) return ExtentType::Mirrored;
  if (IsExtentSplittedByTheIntersectionBound(extent, VolumeState::kPast))
    return ExtentType::SplittedByIntersectionBound;
  return ExtentType::UndefinedPlace;
}

bool SpecialFileWithBTree::IsExtentIntoIntersectionArea(const Descriptor& extent, VolumeState state) const {
  return Inside(extent, manipulator.Scheme().Limits(VolumeAreaType::kIntersection, state));
}

bool SpecialFileWithBTree::IsExtentInsideMirroredArea(const Descriptor& extent, VolumeState state) const {
  return Inside(extent, manipulator.Scheme().Limits(VolumeAreaType::kMirrored, state));
}

bool SpecialFileWithBTree::IsExtentSplittedByTheIntersectionBound(const Descriptor& extent, VolumeState state) const {
  const BlockRange run = RunOf(extent);
  const BlockRange common = CommonBlocks(run, manipulator.Scheme().Limits(VolumeAreaType::kIntersection, state));
  if (common.IsEmpty()) return false;
  return run.first < common.first || run.last > common.last;
}

bool SpecialFileWithBTree::IsExtentMayBePlacedOnTheSamePositionOfVolume(const Descriptor& extent,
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

void SpecialFileWithBTree::CorrectExtentsTypeForWholeFile(ExtentsDescriptorArray& list) const {
  const BlockRange area = manipulator.Scheme().Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  ExtentsDescriptorArray cut;
  cut.SetState(list.State());
  bool mixed = false;
  auto append = [&](const Descriptor& d, ExtentType type) {
    cut.Add(&d, 1);
    cut.SetExtentTypeForIndex(cut.Count() - 1, type);
  };
  for (unsigned int i = 0; i < list.Count(); ++i) {
    const Descriptor d = list.Extents()[i].descriptor;
    const ExtentType type = list.ExtentTypeByIndex(i);
    if (i > 0 && type != list.ExtentTypeByIndex(i - 1)) mixed = true;
    if (d.blockCount.Get() == 0) continue;
    if (type != ExtentType::SplittedByIntersectionBound) {
      append(d, type);
      continue;
    }
    mixed = true;
    const BlockRange run = RunOf(d), common = CommonBlocks(run, area);
    if (common.IsEmpty()) {
      append(d, ExtentType::UndefinedPlace);
      continue;
    }
    if (run.first < common.first) append(MakeDescriptor(run.first, common.first - run.first), ExtentType::UndefinedPlace);
    append(MakeDescriptor(common.first, common.Length()), ExtentType::UndefinedPlace);
    if (run.last > common.last) append(MakeDescriptor(common.last + 1, run.last - common.last), ExtentType::UndefinedPlace);
  }
  if (mixed) cut.SetExtentTypeForAllExtents(ExtentType::UndefinedPlace);
  list = cut;
}

}  // namespace resizer::hfsplus
