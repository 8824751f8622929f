#include "resizer/hfsplus/allocation_file.h"

#include <algorithm>
#include <functional>
#include <set>

#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace allocation_file_cpp { namespace {

using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;
constexpr unsigned int kBadBlockFileId = 5;
constexpr unsigned int kNoBlock = 0xFFFFFFFFu;

unsigned int Narrow(unsigned long long n, unsigned int otherwise) {
  return n > 0xFFFFFFFFull ? otherwise : static_cast<unsigned int>(n);
}

using Candidates = std::set<RelocatedAllocationFile::FreeSpaceArea, RelocatedAllocationFile::FreeSpaceAreaLess>;

// Takes extents for `wanted` blocks out of `candidates`: the smallest one
// that holds all that is left, else the largest there is, each marked through
// `mark` and added to `out`, until nothing is wanted, no candidate is left or
// `out` holds `maxExtents`. Answers the blocks still wanted.
template <class Mark>
unsigned int TakeExtents(Candidates& candidates, unsigned int wanted, ExtentsDescriptorArray& out,
                         unsigned int maxExtents, Mark mark) {
  while (wanted > 0 && !candidates.empty() && out.Count() < maxExtents) {
    auto fits = candidates.lower_bound({0, wanted});
    Descriptor d{};
    if (fits != candidates.end()) {
      d = ::hfsplus::MakeExtentDescriptor(fits->first, wanted);
      wanted = 0;
    } else {
      auto largest = std::prev(candidates.end());
      d = ::hfsplus::MakeExtentDescriptor(largest->first, largest->count);
      wanted -= largest->count;
      candidates.erase(largest);
    }
    mark(d);
    out.Add(&d, 1);
  }
  return wanted;
}

// An extent a fork's record gives that ends past the volume it is marked
// in; it has no byte of its own there.
[[noreturn]] void ThrowPastTheVolume(unsigned long long start, unsigned long long count, unsigned long long blocks) {
  ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", start, kDamageNoOffset, "%s: %llu blocks past a volume of %llu",
                                kDamagedExtentRun, count, blocks);
}

} }  // namespace allocation_file_cpp

RelocatedAllocationFile::RelocatedAllocationFile(HFSPlusRawVolumeManipulator& m, ::hfsplus::tHFSPlusForkData& f, Bitmap& source,
                               unsigned int sourceBlocks, unsigned int targetBlocks)
    : VolumeBitmapConverter(6, m, f),
      sourceBitmap(source),
      sourceBlockCount(sourceBlocks),
      targetBlockCount(targetBlocks),
      sourceAllocationBlocks(f.totalBlocks.Get()),
      targetAllocationBlocks(m.AllocationFileBlockCountForFutureVolume()),
      sourceOrKept(sourceBitmap, keptBitmap, 0, 0),
      busyView(sourceOrKept, targetBitmap, 0, 0) {
  SizeTargetBitmap(targetAllocationBlocks, VolumeState::kFuture);
  const BlockRange mirrored = manipulator.Scheme().Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  if (!mirrored.IsEmpty()) mirroredBitmap.Init(mirrored.Length(), 0);
  if (manipulator.IsVolumesNotIntersectReally())
    keptBitmap.Init(static_cast<unsigned long long>(sourceAllocationBlocks) * BlockBytes(VolumeState::kPast) * 8, 0);
}

unsigned long long RelocatedAllocationFile::BlockBytes(VolumeState state) const {
  return static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(state);
}

void RelocatedAllocationFile::SizeTargetBitmap(unsigned int blocks, VolumeState state) {
  const unsigned long long bytes = static_cast<unsigned long long>(blocks) * BlockBytes(state);
  targetBitmap.Init(bytes * 8, bytes);
}

const OrBitmap<OrBitmap<Bitmap, Bitmap>, Bitmap>& RelocatedAllocationFile::BusyView() {
  sourceOrKept.Reset(0, std::max(sourceBitmap.Count(), keptBitmap.Count()));
  busyView.Reset(0, std::max(sourceOrKept.End(), targetBitmap.Count()));
  return busyView;
}

unsigned int RelocatedAllocationFile::CountBlocksFor(RelocatedSpecialFile& file) {
  auto mark = [&](const ExtentsDescriptorArray& list) {
    for (unsigned int i = 0; i < list.Count(); ++i) {
      const allocation_file_cpp::Descriptor& d = list.Extents()[i].descriptor;
      if (d.startBlock.Get() == 0 && d.blockCount.Get() == 0) break;
      const unsigned long long start = d.startBlock.Get();
      targetBitmap.SetRange(start, start + d.blockCount.Get(), true);
    }
  };
  mark(file.current);
  if (auto* overflow = dynamic_cast<ExtentsOverflowFileInterface*>(&file)) {
    ExtentsDescriptorArray bad;
    bad.SetState(VolumeState::kPast);
    overflow->ExtentsForFile(allocation_file_cpp::kBadBlockFileId, 0x00, bad);
    mark(bad);
  }
  return file.current.TotalBlocks();
}

unsigned int RelocatedAllocationFile::CountUserBlocks(unsigned int first, unsigned int end) {
  end = std::min(end, sourceBlockCount);
  if (first >= end) return 0;
  return allocation_file_cpp::Narrow(SimpleCount(UserBlocksView(), first, end), end - first);
}

unsigned int RelocatedAllocationFile::CountUserBlocksThatWillBeCopied() {
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange kept = scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  if (kept.IsEmpty() && scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kFuture).IsEmpty())
    return CountUserBlocks(0, sourceBlockCount);
  const unsigned int before = CountUserBlocks(0, kept.first);
  const unsigned long long after = static_cast<unsigned long long>(kept.last) + 1;
  return before + (after < sourceBlockCount ? CountUserBlocks(static_cast<unsigned int>(after), sourceBlockCount) : 0);
}

unsigned int RelocatedAllocationFile::CountFreeSpace(VolumeState state) {
  const bool future = state != VolumeState::kPast;
  const Bitmap& bitmap = future ? targetBitmap : sourceBitmap;
  const unsigned int blocks = future ? targetBlockCount : sourceBlockCount;
  const unsigned long long used = SimpleCount(bitmap, 0, std::min<unsigned long long>(bitmap.Count(), blocks));
  if (used > 0xFFFFFFFFull) return 0;
  // A used count beyond the volume's blocks leaves nothing free.
  return used >= blocks ? 0 : blocks - static_cast<unsigned int>(used);
}

void RelocatedAllocationFile::ExcludeSpecialFileFromInitialBitmap(RelocatedSpecialFile& file) {
  for (unsigned int i = 0; i < file.current.Count(); ++i) {
    const allocation_file_cpp::Descriptor& d = file.current.Extents()[i].descriptor;
    const unsigned long long start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start == 0 || count == 0) break;
    if (start + count > sourceBlockCount)
      hfsplus_damage::ThrowExtent(COMMON_LOCATION, file.fileId, start, count, hfsplus_damage::HeaderExtentByte(file.fileId, i),
                                  kDamagedExtentRun);
    sourceBitmap.SetRange(start, start + count, false);
  }
}

void RelocatedAllocationFile::ReleaseSpecialFilesAreaOfDisjointSource() {
  if (!manipulator.IsVolumesNotIntersectReally()) return;
  const BlockRange area = manipulator.Scheme().ReservedArea(VolumeState::kPast);
  if (area.IsEmpty() || area.first == allocation_file_cpp::kNoBlock || area.last < area.first) return;
  const unsigned long long end = std::min<unsigned long long>(static_cast<unsigned long long>(area.last) + 1,
                                                              std::min<unsigned long long>(sourceBitmap.Count(), sourceBlockCount));
  if (area.first < end) sourceBitmap.SetRange(area.first, end, false);
}

void RelocatedAllocationFile::SetInBitmapFor(const allocation_file_cpp::Descriptor& extent, bool used, VolumeState state) {
  const unsigned long long start = extent.startBlock.Get(), count = extent.blockCount.Get(), end = start + count;
  if (count == 0) return;
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange range(static_cast<unsigned int>(start), static_cast<unsigned int>(end - 1));
  // One volume: both numberings are one, and a block given back or taken in
  // either is so in both bitmaps (a grown tree's old place among them).
  if (manipulator.IsOneVolume()) {
    if (end > std::min(sourceBlockCount, targetBlockCount)) allocation_file_cpp::ThrowPastTheVolume(start, count, std::min(sourceBlockCount, targetBlockCount));
    sourceBitmap.SetRange(start, end, used);
    targetBitmap.SetRange(start, end, used);
    return;
  }
  if (state == VolumeState::kFuture) {
    if (end > targetBlockCount) allocation_file_cpp::ThrowPastTheVolume(start, count, targetBlockCount);
    targetBitmap.SetRange(start, end, used);
    const BlockRange past = scheme.ConvertAreaLimitsBetweenAreaStates(range, VolumeState::kFuture, VolumeState::kPast);
    if (!past.IsEmpty()) sourceBitmap.SetRange(past.first, past.last + 1ull, used);
  } else if (state == VolumeState::kPast) {
    if (end > sourceBlockCount) allocation_file_cpp::ThrowPastTheVolume(start, count, sourceBlockCount);
    sourceBitmap.SetRange(start, end, used);
    const BlockRange inside =
        CommonBlocks(range, scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast));
    if (inside.IsEmpty()) return;
    const BlockRange future =
        scheme.ConvertAreaLimitsBetweenAreaStates(inside, VolumeState::kPast, VolumeState::kFuture);
    if (!future.IsEmpty()) targetBitmap.SetRange(future.first, future.last + 1ull, used);
  }
}

void RelocatedAllocationFile::CorrectSize() {
  fork.totalBlocks.Set(targetAllocationBlocks);
  fork.logicalSize.Set(static_cast<unsigned long long>(targetAllocationBlocks) * BlockBytes(destination.State()));
}

void RelocatedAllocationFile::Flush() {
  if (destination.Count() == 0) hfsplus_damage::ThrowFile(COMMON_LOCATION, fileId, kDamagedSpecialFile);
  const unsigned long long bytes = static_cast<unsigned long long>(targetAllocationBlocks) * BlockBytes(destination.State());
  // The bitmap must hold every byte the file is written with.
  if (bytes == 0 || bytes > 0xFFFFFFFFull || targetBitmap.Count() < bytes * 8)
    hfsplus_damage::ThrowFile(COMMON_LOCATION, fileId, kDamagedSpecialFile);
  manipulator.WriteBytesFromBuffer(destination, 0, 0, targetBitmap.Bits(), static_cast<unsigned int>(bytes),
                                   destination.State(), ConvertOrNot::Convert, DisplayOrNot::NoDisplay);
}

void RelocatedAllocationFile::MoveUserDataOnDestinationVolume() {
  auto copy = [&](const BlockRange& from, const BlockRange& to) {
    if (from.Length() != to.Length()) ThrowInternal(COMMON_LOCATION, kAreaCannotConstruct);
    manipulator.CopyToDestinationPlace(AreaLimitsPair<unsigned int>(from, to), VolumeState::kPast,
                                       DisplayOrNot::Display);
    manipulator.DisplayProgress();
  };
  // Runs [h, o) of set bits below `limit`.
  auto runs = [](const Bitmap& bits, unsigned long long limit, const std::function<void(unsigned long long,
                                                                                        unsigned long long)>& f) {
    limit = std::min<unsigned long long>(limit, bits.Count());
    unsigned long long h = SimpleFind(bits, 0, 0, limit);
    while (h != ~0ull && h < limit) {
      const unsigned long long o = std::min(SimpleFindZero(bits, h, 0), limit);
      f(h, o);
      h = SimpleFind(bits, o, 0, limit);
    }
  };
  if (manipulator.IsVolumesNotIntersectReally()) {
    runs(keptBitmap, std::min(sourceBlockCount, targetBlockCount), [&](unsigned long long h, unsigned long long o) {
      targetBitmap.SetRange(h, o, true);
      const BlockRange r(static_cast<unsigned int>(h), static_cast<unsigned int>(o - 1));
      copy(r, r);
    });
    return;
  }
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange past = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  const BlockRange future = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  if (past.IsEmpty()) return;
  runs(mirroredBitmap, past.Length(), [&](unsigned long long f, unsigned long long m) {
    copy(BlockRange(static_cast<unsigned int>(past.first + f), static_cast<unsigned int>(past.first + m - 1)),
         BlockRange(static_cast<unsigned int>(future.first + f), static_cast<unsigned int>(future.first + m - 1)));
  });
}

bool RelocatedAllocationFile::IsSpecialId(unsigned int id) const {
  return RelocatedSpecialFile::SpecialFileTypeById(id, manipulator.Context()) != SpecialFileType::NotSpecial;
}

void RelocatedAllocationFile::GiveBack(const ExtentsDescriptorArray& list) {
  for (unsigned int i = 0; i < list.Count(); ++i) SetInBitmapFor(list.Extents()[i].descriptor, false, list.State());
}

void RelocatedAllocationFile::Drop(ExtentsDescriptorArray& out, VolumeState state) {
  GiveBack(out);
  out.Clear();
  out.SetState(state);
}

void RelocatedAllocationFile::Settle(ExtentsDescriptorArray& out, VolumeState state, bool accepted) {
  if (!accepted) {
    Drop(out, state);
    return;
  }
  out.Sort();
  out.SetState(state);
}

unsigned int RelocatedAllocationFile::GranuleFor(RelocatedSpecialFile& file) const {
  auto* tree = dynamic_cast<RelocatedSpecialFileWithBTree*>(&file);
  if (tree == nullptr) return kNoGranule;
  const ExtentsDescriptorArray& list = file.workingCopyMade != 0 ? file.working : file.current;
  const unsigned long long blockBytes = BlockBytes(list.State());
  if (blockBytes == 0) return 1;
  return std::max(1u, static_cast<unsigned int>(tree->NodeSizeBytes() / blockBytes));
}

BlockRange RelocatedAllocationFile::InternalFindFreeSpaceRegion(unsigned int wanted, const BlockRange& range, VolumeState state) {
  const bool future = state == VolumeState::kFuture;
  const unsigned int limit = future ? targetBlockCount : sourceBlockCount;
  if (limit == 0 || wanted == 0 || range.IsEmpty()) return {};
  const unsigned long long end = static_cast<unsigned long long>(std::min(range.last, limit - 1)) + 1;
  if (range.first >= end) return {};
  const bool busy = future && manipulator.IsVolumesNotIntersectReally();
  const Bitmap& bitmap = future ? targetBitmap : sourceBitmap;
  const unsigned long long e = busy ? SimpleFindZero(BusyView(), range.first, 0) : SimpleFindZero(bitmap, range.first, 0);
  if (e >= end) return {};
  const unsigned long long look = e + wanted + 1;
  unsigned long long g = busy ? SimpleFind(BusyView(), e, 0, look)
                              : SimpleFind(bitmap, e, 0, std::min<unsigned long long>(look, bitmap.Count()));
  if (g == ~0ull || g >= end) g = end;
  const unsigned long long last = std::min<unsigned long long>(e + wanted, g) - 1;
  return {static_cast<unsigned int>(e), static_cast<unsigned int>(last)};
}

unsigned int RelocatedAllocationFile::FindFreeSpaceRegion(unsigned int wanted, unsigned int& remaining, const BlockRange& range,
                                                 VolumeState state, unsigned int granule) {
  remaining = wanted;
  if (range.IsEmpty() || wanted == 0) return allocation_file_cpp::kNoBlock;
  BlockRange rest = range;
  BlockRange region;
  for (;;) {
    region = InternalFindFreeSpaceRegion(wanted, rest, state);
    if (region.IsEmpty()) return allocation_file_cpp::kNoBlock;
    if (granule == kNoGranule || granule <= 1) break;
    const unsigned int length = region.Length();
    if (length >= granule) {
      region.last = region.first + length / granule * granule - 1;
      break;
    }
    // Too short for one granule: search on after it.
    if (region.last >= rest.last) return allocation_file_cpp::kNoBlock;
    rest.first = region.last + 1;
  }
  remaining = wanted - region.Length();
  return region.first;
}

void RelocatedAllocationFile::Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state,
                                unsigned int id) {
  if (blocks == 0 || IsSpecialId(id)) return;
  const VolumeScheme& scheme = manipulator.Scheme();
  const FreeSpaceArray& list = scheme.freeSpace[1][state];
  if (list.spaces.Count() == 0) return;
  out.SetState(state);
  unsigned int wanted = blocks;
  for (unsigned char i = 0; i < list.spaces.Count() && wanted > 0; ++i) {
    const FreeSpace area = list.spaces[i];
    BlockRange range = area.limits;
    while (wanted > 0 && !range.IsEmpty()) {
      unsigned int remaining = 0;
      const unsigned int first = FindFreeSpaceRegion(wanted, remaining, range, area.state, kNoGranule);
      if (first == allocation_file_cpp::kNoBlock) break;
      const BlockRange region(first, first + (wanted - remaining) - 1);
      const BlockRange converted = scheme.ConvertAreaLimitsBetweenAreaStates(region, area.state, state);
      if (converted.IsEmpty()) break;
      SetInBitmapFor(::hfsplus::MakeExtentDescriptor(converted.first, converted.Length()), true, state);
      const unsigned int last = out.Count();
      if (last != 0 && out.Run(last - 1).last + 1 == converted.first)
        out.ChangeExtentByIndex(last - 1, out.Run(last - 1).first, out.Run(last - 1).Length() + converted.Length());
      else {
        const allocation_file_cpp::Descriptor d = ::hfsplus::MakeExtentDescriptor(converted.first, converted.Length());
        out.Add(&d, 1);
      }
      wanted = remaining;
      if (region.last >= range.last) break;
      range.first = region.last + 1;
    }
  }
  Settle(out, state, wanted == 0);
}

void RelocatedAllocationFile::DefragmentInFewExtents(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state,
                                            unsigned int maxExtents) {
  out.Clear();
  out.SetState(state);
  if (blocks == 0 || maxExtents == 0) return;
  // First fit, as every user fork is placed, when it stays in few extents.
  Defragment(blocks, out, state, 0u);
  if (out.Count() != 0 && out.Count() <= maxExtents) return;
  Drop(out, state);
  // Otherwise the largest free regions: the smallest that holds the rest,
  // or the largest there is. Only the largest few are kept in view.
  const VolumeScheme& scheme = manipulator.Scheme();
  const FreeSpaceArray& list = scheme.freeSpace[1][state];
  const std::size_t kept = 8u * maxExtents;
  std::set<FreeSpaceArea, FreeSpaceAreaLess> candidates;
  for (unsigned char i = 0; i < list.spaces.Count(); ++i) {
    const FreeSpace area = list.spaces[i];
    BlockRange range = area.limits;
    while (!range.IsEmpty()) {
      unsigned int remaining = 0;
      const unsigned int first = FindFreeSpaceRegion(blocks, remaining, range, area.state, kNoGranule);
      if (first == allocation_file_cpp::kNoBlock) break;
      const BlockRange region(first, first + (blocks - remaining) - 1);
      const BlockRange converted = scheme.ConvertAreaLimitsBetweenAreaStates(region, area.state, state);
      if (converted.IsEmpty()) break;
      candidates.insert({converted.first, converted.Length()});
      if (candidates.size() > kept) candidates.erase(candidates.begin());
      if (region.last >= range.last) break;
      range.first = region.last + 1;
    }
  }
  const unsigned int wanted = allocation_file_cpp::TakeExtents(
      candidates, blocks, out, maxExtents,
      [&](const allocation_file_cpp::Descriptor& d) { SetInBitmapFor(d, true, state); });
  Settle(out, state, wanted == 0);
}

void RelocatedAllocationFile::Defragment(unsigned int blocks, ExtentsDescriptorArray& out, VolumeState state, unsigned int id,
                                unsigned int granule) {
  if (blocks == 0 || !IsSpecialId(id)) return;
  const VolumeScheme& scheme = manipulator.Scheme();
  if (state == VolumeState::kPast) {
    const BlockRange reserved = scheme.ReservedArea(VolumeState::kFuture);
    const unsigned long long length =
        reserved.first == allocation_file_cpp::kNoBlock && reserved.last == allocation_file_cpp::kNoBlock ? 0 : reserved.Length();
    if (3 * length >= manipulator.DestFreeBlockCount()) return;
  }
  const SpecialFileType type = RelocatedSpecialFile::SpecialFileTypeById(id, manipulator.Context());
  const bool tree = type == SpecialFileType::Catalog || type == SpecialFileType::ExtentsOverflow ||
                    type == SpecialFileType::Attributes;
  if (tree && granule == kNoGranule) ThrowInternal(COMMON_LOCATION, "Internal error: Invalid file ID");
  const FreeSpaceArray& list = scheme.freeSpace[0][state];
  const BlockRange designated = manipulator.GetPlaceInFutureFor(type);
  std::set<FreeSpaceArea, FreeSpaceAreaLess> candidates;
  bool whole = false;
  for (unsigned char i = 0; i < list.spaces.Count() && !whole; ++i) {
    const FreeSpace area = list.spaces[i];
    BlockRange range = area.limits;
    if (area.state == VolumeState::kFuture) {
      const BlockRange overlap = CommonBlocks(range, designated);
      if (!overlap.IsEmpty()) range = overlap;
    }
    while (!range.IsEmpty()) {
      unsigned int remaining = 0;
      const unsigned int first = FindFreeSpaceRegion(blocks, remaining, range, area.state, granule);
      if (first == allocation_file_cpp::kNoBlock) break;
      const BlockRange region(first, first + (blocks - remaining) - 1);
      const BlockRange converted = scheme.ConvertAreaLimitsBetweenAreaStates(region, area.state, state);
      if (converted.IsEmpty()) break;
      candidates.insert({converted.first, converted.Length()});
      if (converted.Length() >= blocks) {
        whole = true;
        break;
      }
      if (region.last >= range.last) break;
      range.first = region.last + 1;
    }
  }
  out.SetState(state);
  const unsigned int wanted = allocation_file_cpp::TakeExtents(
      candidates, blocks, out, ~0u, [&](const allocation_file_cpp::Descriptor& d) { SetInBitmapFor(d, true, state); });
  bool accepted = wanted == 0;
  if (type == SpecialFileType::JournalInfoBlock || type == SpecialFileType::JournalBuffer)
    accepted = accepted && out.Count() == 1;
  if (type == SpecialFileType::ExtentsOverflow) accepted = accepted && out.Count() <= 8;
  Settle(out, state, accepted);
}

void RelocatedAllocationFile::DefineWorkingPlaceFor(RelocatedSpecialFile& file) {
  if (file.current.TotalBlocks() == 0) return;
  DefragmentSpecialFileDuringWorkingWith(VolumeState::kPast, file);
  if (file.working.Count() != 0) return;
  if (manipulator.IsVolumesNotIntersectReally()) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
  file.working = file.current;
}

void RelocatedAllocationFile::DefineDestinationPlaceFor(RelocatedSpecialFile& file) {
  if (file.destination.Count() != 0 || file.fork.totalBlocks.Get() == 0) return;
  const SpecialFileType type = RelocatedSpecialFile::SpecialFileTypeById(file.fileId, manipulator.Context());
  if (type != SpecialFileType::JournalInfoBlock && type != SpecialFileType::JournalBuffer) {
    GiveBack(file.current);
    GiveBack(file.working);
  }
  DefragmentSpecialFileDuringWorkingWith(VolumeState::kFuture, file);
  if (file.destination.Count() == 0) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
}

void RelocatedAllocationFile::DefragmentSpecialFileDuringWorkingWith(VolumeState state, RelocatedSpecialFile& file) {
  const unsigned int granule = GranuleFor(file);
  if (state == VolumeState::kPast) {
    const VolumeState place =
        manipulator.IsVolumesNotIntersectReally() ? VolumeState::kFuture : VolumeState::kPast;
    Defragment(file.current.TotalBlocks(), file.working, place, file.fileId, granule);
    return;
  }
  if (IsSpecialFilePlacedOnReservedSpace(file, file.working)) {
    KeepSpecialFileInCopiedState(file);
    return;
  }
  Defragment(file.fork.totalBlocks.Get(), file.destination, VolumeState::kFuture, file.fileId, granule);
  if (file.destination.Count() == 0) return;
  const bool keepNew = IsSpecialFilePlacedOnReservedSpace(file, file.destination) ||
                       file.working.TotalBlocks() != file.destination.TotalBlocks() ||
                       !IsWholyPlacedOnDestinationVolume(file.working) || !file.working.IsBetterThan(file.destination);
  if (keepNew) return;
  GiveBack(file.destination);
  file.destination.Clear();
  KeepSpecialFileInCopiedState(file);
}

void RelocatedAllocationFile::KeepSpecialFileInCopiedState(RelocatedSpecialFile& file) {
  file.destination = file.working;
  if (file.destination.State() == VolumeState::kPast) manipulator.ConvertFromPastToFuture(file.destination);
  for (unsigned int i = 0; i < file.destination.Count(); ++i)
    SetInBitmapFor(file.destination.Extents()[i].descriptor, true, file.destination.State());
}

bool RelocatedAllocationFile::IsSpecialFilePlacedOnReservedSpace(RelocatedSpecialFile& file, const ExtentsDescriptorArray& list) const {
  const SpecialFileType type = RelocatedSpecialFile::SpecialFileTypeById(file.fileId, manipulator.Context());
  if (type == SpecialFileType::NotSpecial || list.Count() == 0) return false;
  const BlockRange place = manipulator.GetPlaceInFutureFor(type);
  auto liesOn = [&](const BlockRange& p) {
    if (p.IsEmpty() || list.TotalBlocks() != p.Length()) return false;
    unsigned long long next = p.first;
    for (unsigned int i = 0; i < list.Count(); ++i) {
      const allocation_file_cpp::Descriptor& d = list.Extents()[i].descriptor;
      if (d.startBlock.Get() != next) return false;
      next += d.blockCount.Get();
    }
    return true;
  };
  if (list.State() == VolumeState::kFuture) return liesOn(place);
  if (list.State() == VolumeState::kPast && !manipulator.IsVolumesNotIntersectReally()) {
    const BlockRange past = manipulator.ConvertFutureAreaLimitsToPast(place);
    return past.Length() == place.Length() && liesOn(past);
  }
  return false;
}

bool RelocatedAllocationFile::IsWholyPlacedOnDestinationVolume(const ExtentsDescriptorArray& list) const {
  if (list.Count() == 0 || list.State() == VolumeState::kFuture) return true;
  for (unsigned int i = 0; i < list.Count(); ++i) {
    const BlockRange run = list.Run(i);
    if (run.IsEmpty()) continue;
    if (manipulator.ConvertPastAreaLimitsToFuture(run).Length() != run.Length()) return false;
  }
  return true;
}

void RelocatedAllocationFile::AllocateNewPlaceFor(SpecialFileConvertor& file, unsigned int blocks) {
  ExtentsDescriptorArray& list = file.workingCopyMade != 0 ? file.working : file.current;
  const VolumeState state = list.State();
  const unsigned int granule = GranuleFor(file);
  ExtentsDescriptorArray scratch;
  Defragment(blocks, scratch, state, file.fileId, granule);
  if (scratch.Count() == 0) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
  list.Add(scratch);
  GiveBack(list);
  scratch.Clear();
  Defragment(list.TotalBlocks(), scratch, state, file.fileId, granule);
  if (scratch.Count() == 0) ThrowInternal(COMMON_LOCATION, kDestinationVolumeIsTooLow);
  // A list still in the source's numbering is copied there, as the working
  // copies are; the iterator keeps overlapping places safe.
  AreaPartsIterator it(manipulator, list, scratch, buffersPool);
  for (; !it.AtEnd(); it++) {
    if (state == VolumeState::kFuture)
      manipulator.CopyToNewPlace(it.Current(), state);
    else
      manipulator.CopyToBackupPlace(it.Current(), state);
  }
  list = scratch;
}

}  // namespace resizer::hfsplus
