#include "resizer/hfsplus/allocation_file.h"

#include <algorithm>
#include <functional>

namespace resizer::hfsplus {

namespace {

using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;
constexpr unsigned int kBadBlockFileId = 5;

unsigned int Narrow(unsigned long long n, unsigned int otherwise) {
  return n > 0xFFFFFFFFull ? otherwise : static_cast<unsigned int>(n);
}

}  // namespace

AllocationFile::AllocationFile(HFSPlusRawVolumeManipulator& m, ::hfsplus::tHFSPlusForkData& f, Bitmap& source,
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

unsigned long long AllocationFile::BlockBytes(VolumeState state) const {
  return static_cast<unsigned long long>(manipulator.BlockSize()) * manipulator.SectorSize(state);
}

void AllocationFile::SizeTargetBitmap(unsigned int blocks, VolumeState state) {
  const unsigned long long bytes = static_cast<unsigned long long>(blocks) * BlockBytes(state);
  targetBitmap.Init(bytes * 8, bytes);
}

const OrBitmap<OrBitmap<Bitmap, Bitmap>, Bitmap>& AllocationFile::BusyView() {
  sourceOrKept.Reset(0, std::max(sourceBitmap.Count(), keptBitmap.Count()));
  busyView.Reset(0, std::max(sourceOrKept.End(), targetBitmap.Count()));
  return busyView;
}

unsigned int AllocationFile::CountBlocksFor(SpecialFile& file) {
  auto mark = [&](const ExtentsDescriptorArray& list) {
    for (unsigned int i = 0; i < list.Count(); ++i) {
      const Descriptor& d = list.Extents()[i].descriptor;
      if (d.startBlock.Get() == 0 && d.blockCount.Get() == 0) break;
      const unsigned long long start = d.startBlock.Get();
      targetBitmap.SetRange(start, start + d.blockCount.Get(), true);
    }
  };
  mark(file.current);
  if (auto* overflow = dynamic_cast<ExtentsOverflowFileInterface*>(&file)) {
    ExtentsDescriptorArray bad;
    bad.SetState(VolumeState::kPast);
    overflow->ExtentsForFile(kBadBlockFileId, 0x00, bad);
    mark(bad);
  }
  return file.current.TotalBlocks();
}

unsigned int AllocationFile::CountUserBlocks(unsigned int first, unsigned int end) {
  end = std::min(end, sourceBlockCount);
  if (first >= end) return 0;
  return Narrow(SimpleCount(UserBlocksView(), first, end), end - first);
}

unsigned int AllocationFile::CountUserBlocksThatWillBeCopied() {
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange kept = scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  if (kept.IsEmpty() && scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kFuture).IsEmpty())
    return CountUserBlocks(0, sourceBlockCount);
  const unsigned int before = CountUserBlocks(0, kept.first);
  const unsigned long long after = static_cast<unsigned long long>(kept.last) + 1;
  return before + (after < sourceBlockCount ? CountUserBlocks(static_cast<unsigned int>(after), sourceBlockCount) : 0);
}

unsigned int AllocationFile::CountFreeSpace(VolumeState state) {
  const bool future = state != VolumeState::kPast;
  const Bitmap& bitmap = future ? targetBitmap : sourceBitmap;
  const unsigned int blocks = future ? targetBlockCount : sourceBlockCount;
  const unsigned long long used = SimpleCount(bitmap, 0, std::min<unsigned long long>(bitmap.Count(), blocks));
  if (used > 0xFFFFFFFFull) return 0;
  // A used count beyond the volume's blocks leaves nothing free.
  return used >= blocks ? 0 : blocks - static_cast<unsigned int>(used);
}

void AllocationFile::ExcludeSpecialFileFromInitialBitmap(SpecialFile& file) {
  for (unsigned int i = 0; i < file.current.Count(); ++i) {
    const Descriptor& d = file.current.Extents()[i].descriptor;
    const unsigned long long start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start == 0 || count == 0) break;
    if (start + count > sourceBlockCount) ThrowInternal(COMMON_LOCATION, kExtentIsCorrupted);
    sourceBitmap.SetRange(start, start + count, false);
  }
}

void AllocationFile::SetInBitmapFor(const Descriptor& extent, bool used, VolumeState state) {
  const unsigned long long start = extent.startBlock.Get(), count = extent.blockCount.Get(), end = start + count;
  if (count == 0) return;
  const VolumeScheme& scheme = manipulator.Scheme();
  const BlockRange range(static_cast<unsigned int>(start), static_cast<unsigned int>(end - 1));
  if (state == VolumeState::kFuture) {
    if (end > targetBlockCount) ThrowInternal(COMMON_LOCATION, kExtentIsCorrupted);
    targetBitmap.SetRange(start, end, used);
    const BlockRange past = scheme.ConvertAreaLimitsBetweenAreaStates(range, VolumeState::kFuture, VolumeState::kPast);
    if (!past.IsEmpty()) sourceBitmap.SetRange(past.first, past.last + 1ull, used);
  } else if (state == VolumeState::kPast) {
    if (end > sourceBlockCount) ThrowInternal(COMMON_LOCATION, kExtentIsCorrupted);
    sourceBitmap.SetRange(start, end, used);
    const BlockRange inside =
        CommonBlocks(range, scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast));
    if (inside.IsEmpty()) return;
    const BlockRange future =
        scheme.ConvertAreaLimitsBetweenAreaStates(inside, VolumeState::kPast, VolumeState::kFuture);
    if (!future.IsEmpty()) targetBitmap.SetRange(future.first, future.last + 1ull, used);
  }
}

void AllocationFile::CorrectSize() {
  fork.totalBlocks.Set(targetAllocationBlocks);
  fork.logicalSize.Set(static_cast<unsigned long long>(targetAllocationBlocks) * BlockBytes(destination.State()));
}

void AllocationFile::Flush() {
  if (destination.Count() == 0) ThrowInternal(COMMON_LOCATION, kSpecialFileIsCorrupted);
  const unsigned long long bytes = static_cast<unsigned long long>(targetAllocationBlocks) * BlockBytes(destination.State());
  // The bitmap must hold every byte the file is written with.
  if (bytes == 0 || bytes > 0xFFFFFFFFull || targetBitmap.Count() < bytes * 8)
    ThrowInternal(COMMON_LOCATION, kSpecialFileIsCorrupted);
  manipulator.WriteBytesFromBuffer(destination, 0, 0, targetBitmap.Bits(), static_cast<unsigned int>(bytes),
                                   destination.State(), ConvertOrNot::Convert, DisplayOrNot::NoDisplay);
}

void AllocationFile::MoveUserDataOnDestinationVolume() {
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

}  // namespace resizer::hfsplus
