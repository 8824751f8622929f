#include "resizer/hfsplus/raw_volume_manipulator.h"

#include <algorithm>
#include <cstring>

#include "resizer/hfsplus/area_parts_iterator.h"
#include "resizer/hfsplus/containers/template_holders.h"

namespace resizer {

using hfsplus::BlockRange;

namespace raw_volume_manipulator_cpp { namespace {

constexpr const char kInvalidNodeOffset[] = "Internal error: Invalid offset of a node from block begin";

// A closed range of 64-bit sector positions; (0, 0) is empty.
struct SectorSpan {
  unsigned long long first = 0, last = 0;
  bool IsEmpty() const { return first == 0 && last == 0; }
};

// The touching-ends rule of block areas, over sector positions: two spans
// longer than one position that share only one end do not intersect.
SectorSpan Intersect(const SectorSpan& a, const SectorSpan& b) {
  if (a.IsEmpty() || b.IsEmpty()) return {};
  if ((a.first < b.first && b.first == a.last && a.last < b.last) ||
      (b.first < a.first && a.first == b.last && b.last < a.last))
    return {};
  const unsigned long long lo = std::max(a.first, b.first), hi = std::min(a.last, b.last);
  if (lo > hi) return {};
  return {lo, hi};
}

unsigned char Reverse(unsigned char b) {
  b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void ReverseBits(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = Reverse(p[i]);
}

} }  // namespace raw_volume_manipulator_cpp

HFSPlusRawVolumeManipulator::HFSPlusRawVolumeManipulator(HFSPlusProcessor& src, HFSPlusProcessor& dst)
    : source(src),
      target(dst),
      scheme(static_cast<unsigned int>(src.BytesToBlocks(1536)), static_cast<unsigned int>(src.blockCount),
             static_cast<unsigned int>(dst.blockCount)) {
  buffer.Allocate(kBufferBytes, std::max(source.sectorSize, 8u));
  std::memset(buffer.Data(), 0, kBufferBytes);
  bufferSectors = source.sectorSize == 0 ? 0 : kBufferBytes / source.sectorSize;
  MakeVolumeScheme();
}

unsigned int HFSPlusRawVolumeManipulator::BlockSize() const { return source.blockSectors; }
unsigned int HFSPlusRawVolumeManipulator::SectorSize(VolumeState state) const {
  return state == VolumeState::kPast ? source.sectorSize : target.sectorSize;
}
unsigned int HFSPlusRawVolumeManipulator::SrcBlockCount() const {
  return static_cast<unsigned int>(source.blockCount);
}
unsigned int HFSPlusRawVolumeManipulator::DestBlockCount() const {
  return static_cast<unsigned int>(target.blockCount);
}
unsigned int HFSPlusRawVolumeManipulator::DestFreeBlockCount() const {
  return static_cast<unsigned int>(target.freeBlocks);
}
unsigned int HFSPlusRawVolumeManipulator::DataClumpSize() const { return source.dataClumpSize; }
bool HFSPlusRawVolumeManipulator::IsVolumesNotIntersectReally() const {
  return source.overlapStart == 0 && source.overlapEnd == 0 && target.overlapStart == 0 && target.overlapEnd == 0;
}
unsigned int HFSPlusRawVolumeManipulator::VolumeHeaderBlockCount() const { return scheme.HeaderBlocks(); }
void HFSPlusRawVolumeManipulator::CheckSectorsCopied() const { target.CheckSectorsCopied(); }

unsigned int HFSPlusRawVolumeManipulator::AllocationFileBlockCountForFutureVolume() const {
  const unsigned int bits = BlockSize() * SectorSize(VolumeState::kFuture) * 8;
  if (bits == 0) return 0;
  const unsigned int d = DestBlockCount();
  return d / bits + (d % bits != 0 ? 1 : 0);
}
unsigned int HFSPlusRawVolumeManipulator::JournalInfoBlockBlockCountForFutureVolume() const {
  return source.journalInfoFork.totalBlocks.Get();
}
unsigned int HFSPlusRawVolumeManipulator::JournalBufferBlockCountForFutureVolume() const {
  if (source.journalBufferFileId == 0 || source.journalBufferFork.totalBlocks.Get() == 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(target.sectorSize) * target.fsSectors;
  const unsigned long long q = bytes / 107374182400ull;
  const unsigned long long j = std::min<unsigned long long>(8388608ull * (1 + q), 536870912ull);
  const unsigned long long block = static_cast<unsigned long long>(target.sectorSize) * target.blockSectors;
  return block == 0 ? 0 : static_cast<unsigned int>(j / block);
}
unsigned int HFSPlusRawVolumeManipulator::ExtentsOverflowFileBlockCountForFutureVolume() const {
  return source.extentsFork.totalBlocks.Get();
}
unsigned int HFSPlusRawVolumeManipulator::CatalogFileBlockCountForFutureVolume() const {
  return source.catalogFork.totalBlocks.Get();
}
unsigned int HFSPlusRawVolumeManipulator::AttributesFileBlockCountForFutureVolume() const {
  return source.attributesFork.totalBlocks.Get();
}
unsigned int HFSPlusRawVolumeManipulator::StartupFileBlockCountForFutureVolume() const {
  return source.startupFork.totalBlocks.Get();
}

unsigned int HFSPlusRawVolumeManipulator::BlockCountForFutureVolume(SpecialFileType type) const {
  switch (type) {
    case SpecialFileType::Allocation: return AllocationFileBlockCountForFutureVolume();
    case SpecialFileType::JournalInfoBlock: return JournalInfoBlockBlockCountForFutureVolume();
    case SpecialFileType::JournalBuffer: return JournalBufferBlockCountForFutureVolume();
    case SpecialFileType::ExtentsOverflow: return ExtentsOverflowFileBlockCountForFutureVolume();
    case SpecialFileType::Catalog: return CatalogFileBlockCountForFutureVolume();
    case SpecialFileType::Attributes: return AttributesFileBlockCountForFutureVolume();
    case SpecialFileType::Startup: return StartupFileBlockCountForFutureVolume();
    default: return 0;
  }
}

unsigned int HFSPlusRawVolumeManipulator::SpecialFilesBlockCount() const {
  unsigned int sum = AllocationFileBlockCountForFutureVolume() + ExtentsOverflowFileBlockCountForFutureVolume() +
                     CatalogFileBlockCountForFutureVolume() + AttributesFileBlockCountForFutureVolume() +
                     StartupFileBlockCountForFutureVolume();
  if (source.journalInfoFileId != 0 && source.IsForkValid(source.journalInfoFork, source.journalInfoFileId))
    sum += JournalInfoBlockBlockCountForFutureVolume();
  if (source.journalBufferFileId != 0 && source.IsForkValid(source.journalBufferFork, source.journalBufferFileId))
    sum += JournalBufferBlockCountForFutureVolume();
  return sum;
}

BlockRange HFSPlusRawVolumeManipulator::GetPlaceInFutureFor(SpecialFileType type) const {
  const unsigned int t = static_cast<unsigned int>(type);
  if (t > 6) return {};
  const unsigned int h = VolumeHeaderBlockCount();
  BlockRange range(h, h + AllocationFileBlockCountForFutureVolume() - 1);
  for (unsigned int i = 1; i <= t; ++i) {
    const unsigned int c = BlockCountForFutureVolume(static_cast<SpecialFileType>(i));
    if (c != 0) range = BlockRange(range.last + 1, range.last + c);
  }
  return range;
}

unsigned int HFSPlusRawVolumeManipulator::ConvertPastVolumeBlockToFutureVolume(unsigned int b) const {
  if (b == kNoBlock) return kNoBlock;
  if (IsVolumesNotIntersectReally()) return b;
  const unsigned long long n = BlockSize(), ps = source.firstSector, fs = target.firstSector;
  const raw_volume_manipulator_cpp::SectorSpan p{ps, ps + n * (SrcBlockCount() - 1ull)}, f{fs, fs + n * (DestBlockCount() - 1ull)};
  if (p.IsEmpty() || f.IsEmpty()) return kNoBlock;
  const raw_volume_manipulator_cpp::SectorSpan i = Intersect(p, f);
  const unsigned long long s = ps + n * b;
  if (i.IsEmpty() || s < i.first || s > i.last) return kNoBlock;
  if (ps == fs) return b;
  return static_cast<unsigned int>((s - fs) / n);
}

BlockRange HFSPlusRawVolumeManipulator::ConvertPastAreaLimitsToFuture(const BlockRange& l) const {
  if (l.IsEmpty() || l.first >= SrcBlockCount() || l.last >= SrcBlockCount()) return {};
  if (IsVolumesNotIntersectReally()) return l;
  const unsigned long long n = BlockSize(), ps = source.firstSector, fs = target.firstSector;
  const raw_volume_manipulator_cpp::SectorSpan f{fs, fs + n * (DestBlockCount() - 1ull)};
  const raw_volume_manipulator_cpp::SectorSpan i = Intersect({ps + n * l.first, ps + n * l.last}, f);
  if (i.IsEmpty()) return {};
  const BlockRange r(static_cast<unsigned int>((i.first - fs) / n), static_cast<unsigned int>((i.last - fs) / n));
  return r.last == kNoBlock ? BlockRange() : r;
}

BlockRange HFSPlusRawVolumeManipulator::ConvertFutureAreaLimitsToPast(const BlockRange& l) const {
  if (l.IsEmpty() || l.first >= DestBlockCount() || l.last >= DestBlockCount()) return {};
  if (IsVolumesNotIntersectReally()) return l;
  const unsigned long long n = BlockSize(), ps = source.firstSector, fs = target.firstSector;
  const raw_volume_manipulator_cpp::SectorSpan p{ps, ps + n * (SrcBlockCount() - 1ull)};
  const raw_volume_manipulator_cpp::SectorSpan i = Intersect({fs + n * l.first, fs + n * l.last}, p);
  if (i.IsEmpty()) return {};
  const BlockRange r(static_cast<unsigned int>((i.first - ps) / n), static_cast<unsigned int>((i.last - ps) / n));
  return r.last == kNoBlock ? BlockRange() : r;
}

void HFSPlusRawVolumeManipulator::ConvertFromPastToFuture(hfsplus::ExtentsDescriptorArray& extents) const {
  extents.SetState(VolumeState::kFuture);
  for (unsigned int i = 0; i < extents.Count(); ++i) {
    ::hfsplus::tHFSPlusExtentDescriptor& d = extents[i];
    d.startBlock.Set(ConvertPastVolumeBlockToFutureVolume(d.startBlock.Get()));
  }
}

unsigned int HFSPlusRawVolumeManipulator::ReadFromSource(unsigned long long sector, unsigned int count) {
  const unsigned int n = std::min(count, bufferSectors);
  if (n != 0) source.ReadByMeansOfRealReplay(sector, sector + n - 1, buffer.Data());
  return n;
}

unsigned int HFSPlusRawVolumeManipulator::ReadFromDestination(unsigned long long sector, unsigned int count) {
  const unsigned int n = std::min(count, bufferSectors);
  if (n != 0) target.Read(sector, n, buffer.Data());
  return n;
}

void HFSPlusRawVolumeManipulator::ForgetReplayedSectors(unsigned long long first, unsigned long long count) {
  if (!source.journal || count == 0) return;
  source.journal->ForgetSectors(hfsplus::SectorRange::FromLength(first, count));
}

unsigned int HFSPlusRawVolumeManipulator::WriteToSource(unsigned long long sector, unsigned int count) {
  const unsigned int n = std::min(count, bufferSectors);
  if (n == 0) return 0;
  ForgetReplayedSectors(sector, n);
  source.WriteKept(sector, n, buffer.Data());
  return n;
}

unsigned int HFSPlusRawVolumeManipulator::WriteToDestination(unsigned long long sector, unsigned int count,
                                                             DisplayOrNot display) {
  const unsigned int n = std::min(count, bufferSectors);
  if (n == 0) return 0;
  // Target sectors that lie inside the source partition, in the source's
  // numbering (both partitions on one disk, of one sector size).
  if (source.journal && source.disk == target.disk && source.sectorSize == target.sectorSize) {
    const unsigned long long first = target.firstSector + sector, last = first + n - 1;
    const unsigned long long sFirst = source.firstSector, sLast = source.firstSector + source.partitionSectors - 1;
    const unsigned long long lo = std::max(first, sFirst), hi = std::min(last, sLast);
    if (lo <= hi) ForgetReplayedSectors(lo - sFirst, hi - lo + 1);
  }
  target.WriteKept(sector, n, buffer.Data());
  if (display == DisplayOrNot::Display) {
    copiedSectors += n;
    DisplayProgress();
  }
  return n;
}

unsigned int HFSPlusRawVolumeManipulator::WriteToDestinationShown(unsigned long long sector, unsigned int count) {
  return WriteToDestination(sector, count, DisplayOrNot::Display);
}
unsigned int HFSPlusRawVolumeManipulator::WriteToDestinationQuiet(unsigned long long sector, unsigned int count) {
  return WriteToDestination(sector, count, DisplayOrNot::NoDisplay);
}

void HFSPlusRawVolumeManipulator::Copy(const hfsplus::AreaLimitsPair<unsigned int>& pair, Transfer read,
                                       Transfer write) {
  if (pair.from.IsEmpty() || pair.to.IsEmpty()) return;
  if (pair.from.Length() != pair.to.Length())
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", pair.from.first, kDamageNoOffset,
                                  "%s: blocks %u to %u for a place of blocks %u to %u", hfsplus::kDamagedExtentRun,
                                  pair.from.first, pair.from.last, pair.to.first, pair.to.last);
  const unsigned int n = BlockSize();
  const unsigned int partBlocks = std::max(1u, n == 0 ? 0u : bufferSectors / n);
  hfsplus::AreaPartsLightIterator parts(partBlocks, pair);
  for (; !parts.part.from.IsEmpty(); parts++) {
    unsigned long long src = static_cast<unsigned long long>(parts.part.from.first) * n;
    unsigned long long dst = static_cast<unsigned long long>(parts.part.to.first) * n;
    unsigned long long remaining = static_cast<unsigned long long>(n) * parts.part.from.Length();
    while (remaining > 0) {
      const unsigned int ask = static_cast<unsigned int>(std::min<unsigned long long>(remaining, 0xFFFFFFFFu));
      const unsigned int r = (this->*read)(src, ask);
      const unsigned int w = (this->*write)(dst, r);
      if (r != w || r > remaining || r == 0)
        ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", pair.from.first, kDamageNoOffset,
                                      "%s: %u of its sectors copied from sector %llu, %u written", hfsplus::kDamagedExtentRun,
                                      r, src, w);
      remaining -= r;
      src += r;
      dst += w;
    }
  }
}

void HFSPlusRawVolumeManipulator::CopyToBackupPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair,
                                                    VolumeState state) {
  Copy(pair, &HFSPlusRawVolumeManipulator::ReadFromSource,
       state == VolumeState::kPast ? &HFSPlusRawVolumeManipulator::WriteToSource
                                   : &HFSPlusRawVolumeManipulator::WriteToDestinationQuiet);
}

void HFSPlusRawVolumeManipulator::CopyToNewPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair,
                                                 VolumeState state) {
  if (state != VolumeState::kFuture) ThrowInternal(COMMON_LOCATION, hfsplus::kCannotMoveFile);
  Copy(pair, &HFSPlusRawVolumeManipulator::ReadFromDestination, &HFSPlusRawVolumeManipulator::WriteToDestinationQuiet);
}

void HFSPlusRawVolumeManipulator::CopyToDestinationPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair,
                                                         VolumeState state, DisplayOrNot display) {
  Copy(pair,
       state == VolumeState::kPast ? &HFSPlusRawVolumeManipulator::ReadFromSource
                                   : &HFSPlusRawVolumeManipulator::ReadFromDestination,
       display == DisplayOrNot::Display ? &HFSPlusRawVolumeManipulator::WriteToDestinationShown
                                        : &HFSPlusRawVolumeManipulator::WriteToDestinationQuiet);
}

void HFSPlusRawVolumeManipulator::ReadBytesToBuffer(unsigned int block, unsigned int offset, unsigned char* out,
                                                    unsigned int length, VolumeState state, ConvertOrNot convert) {
  if (out == nullptr || length == 0) ThrowInternal(COMMON_LOCATION, hfsplus::kPointerHasNullValue);
  const unsigned int ss = SectorSize(state);
  if (ss == 0 || offset % ss != 0 || offset >= ss * BlockSize() || length % ss != 0)
    ThrowInternal(COMMON_LOCATION, raw_volume_manipulator_cpp::kInvalidNodeOffset);
  unsigned long long sector = static_cast<unsigned long long>(block) * BlockSize() + offset / ss;
  unsigned int left = length / ss;
  while (left > 0) {
    const unsigned int got = state == VolumeState::kPast ? ReadFromSource(sector, left) : ReadFromDestination(sector, left);
    if (got == 0)
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", block, sector * ss, "%s: no sector read at %llu",
                                    hfsplus::kDamagedExtentRun, sector);
    const std::size_t bytes = static_cast<std::size_t>(got) * ss;
    if (convert == ConvertOrNot::Convert) raw_volume_manipulator_cpp::ReverseBits(buffer.Data(), bytes);
    std::memcpy(out, buffer.Data(), bytes);
    out += bytes;
    sector += got;
    left -= got;
  }
}

void HFSPlusRawVolumeManipulator::WriteBytesFromBuffer(hfsplus::ExtentsDescriptorArray& extents,
                                                       unsigned int fileBlock, unsigned int offset,
                                                       const unsigned char* in, unsigned int length,
                                                       VolumeState state, ConvertOrNot convert, DisplayOrNot display) {
  if (in == nullptr || length == 0) ThrowInternal(COMMON_LOCATION, hfsplus::kPointerHasNullValue);
  const unsigned int ss = SectorSize(state);
  const unsigned int n = BlockSize();
  if (ss == 0 || offset % ss != 0 || offset >= ss * n) ThrowInternal(COMMON_LOCATION, raw_volume_manipulator_cpp::kInvalidNodeOffset);
  const unsigned long long blockBytes = static_cast<unsigned long long>(ss) * n;
  unsigned long long left = length;
  unsigned long long within = offset;  // bytes into the run's first block
  while (left > 0) {
    // The file's extents end before the bytes it is written with.
    if (fileBlock >= extents.TotalBlocks())
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "file block", fileBlock, kDamageNoOffset,
                                    "%s: past the %u blocks of its extents", hfsplus::kDamagedExtentRun, extents.TotalBlocks());
    const BlockRange run = extents.ExtractExtentPartByBlockIndex(fileBlock);
    if (run.IsEmpty())
      ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "file block", fileBlock, kDamageNoOffset,
                                    "%s: in no extent of the %u blocks", hfsplus::kDamagedExtentRun, extents.TotalBlocks());
    unsigned long long runLeft = blockBytes * run.Length() - within;
    unsigned long long sector = static_cast<unsigned long long>(run.first) * n + within / ss;
    while (left > 0 && runLeft > 0) {
      const unsigned long long chunk = std::min({left, runLeft, static_cast<unsigned long long>(kBufferBytes)});
      std::memset(buffer.Data(), 0, kBufferBytes);
      std::memcpy(buffer.Data(), in, chunk);
      if (convert == ConvertOrNot::Convert) raw_volume_manipulator_cpp::ReverseBits(buffer.Data(), chunk);
      const unsigned int sectors = static_cast<unsigned int>((chunk + ss - 1) / ss);
      const unsigned int w = state == VolumeState::kPast ? WriteToSource(sector, sectors)
                                                         : WriteToDestination(sector, sectors, display);
      if (w != sectors)
        ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", run.first, sector * ss,
                                      "%s: %u of %u sectors written at %llu", hfsplus::kDamagedExtentRun, w, sectors, sector);
      in += chunk;
      left -= chunk;
      runLeft -= std::min(runLeft, static_cast<unsigned long long>(sectors) * ss);
      sector += sectors;
    }
    fileBlock += run.Length();
    within = 0;
  }
}

void HFSPlusRawVolumeManipulator::InitProgress(unsigned long long totalSectors) {
  target.sectorsToCopy = totalSectors;
  target.progress.Init(totalSectors, target.sectorSize);
}

void HFSPlusRawVolumeManipulator::DisplayProgress() {
  target.sectorsWritten = copiedSectors;
  target.progress.m_position = copiedSectors;
  if (target.progress.m_position > target.progress.m_threshold) target.progress.DoShow();
  copiedSectors = target.sectorsWritten;
}

// The scheme.

void HFSPlusRawVolumeManipulator::MakeVolumeScheme() {
  MakeSpecialFilesArea();
  MakeIntersectionArea();
  MakeMirroredArea();
  MakeFreeSpaceArray();
}

void HFSPlusRawVolumeManipulator::MakeSpecialFilesArea() {
  const unsigned int h = VolumeHeaderBlockCount();
  const BlockRange future(h, h + SpecialFilesBlockCount() - 1);
  hfsplus::VolumeArea<unsigned int>& area = scheme[VolumeAreaType::kSpecialFiles];
  area.limits[1] = future;
  area.limits[0] = ConvertFutureAreaLimitsToPast(future);
  area.flag = true;
}

BlockRange HFSPlusRawVolumeManipulator::CorrectedIntersectionArea(VolumeState state) const {
  unsigned int first, end;
  if (state == VolumeState::kPast) {
    first = source.overlapStart;
    end = source.overlapEnd;
  } else if (state == VolumeState::kFuture) {
    first = target.overlapStart;
    end = target.overlapEnd;
  } else {
    return {};
  }
  if (end == 0) return {first, 0};
  BlockRange r(first, end - 1);
  if (target.overlapEnd == DestBlockCount() || source.overlapEnd == SrcBlockCount())
    r.last -= VolumeHeaderBlockCount();
  return r;
}

void HFSPlusRawVolumeManipulator::MakeIntersectionArea() {
  const BlockRange c = CorrectedIntersectionArea(VolumeState::kFuture);
  const BlockRange i = c.IntersectionWith(scheme.ReservedArea(VolumeState::kFuture));
  const BlockRange x = i.IsEmpty() ? c : hfsplus::OnePieceDifference(c, i);
  hfsplus::VolumeArea<unsigned int>& area = scheme[VolumeAreaType::kIntersection];
  if (!x.IsEmpty()) {
    area.limits[1] = x;
    area.limits[0] = ConvertFutureAreaLimitsToPast(x);
  } else {
    area.limits[1] = c;
    area.limits[0] = CorrectedIntersectionArea(VolumeState::kPast);
  }
}

void HFSPlusRawVolumeManipulator::MakeMirroredArea() {
  if (source.firstSector == target.firstSector) return;
  const unsigned long long n = BlockSize(), h = VolumeHeaderBlockCount();
  const unsigned long long ps = source.firstSector, fs = target.firstSector;
  const raw_volume_manipulator_cpp::SectorSpan sp{ps + h * n, ps + n * (SrcBlockCount() - 1ull) - h * n};
  const raw_volume_manipulator_cpp::SectorSpan sf{fs + h * n, fs + n * (DestBlockCount() - 1ull) - h * n};
  if (sp.IsEmpty() || sf.IsEmpty()) return;
  const raw_volume_manipulator_cpp::SectorSpan x = Intersect(sp, sf);
  if (x.IsEmpty()) return;
  // Each volume must stick out of the overlap at one end only.
  auto sticksOut = [](const raw_volume_manipulator_cpp::SectorSpan& a, const raw_volume_manipulator_cpp::SectorSpan& b) {
    if (a.first == b.first) return a.last != b.last;
    return a.last == b.last;
  };
  if (!sticksOut(sp, x) || !sticksOut(sf, x)) return;
  const BlockRange cip = CorrectedIntersectionArea(VolumeState::kPast);
  const BlockRange cif = CorrectedIntersectionArea(VolumeState::kFuture);
  if (cip.IsEmpty() || cif.IsEmpty()) return;
  const unsigned int hb = VolumeHeaderBlockCount();
  BlockRange pm = hfsplus::OnePieceDifference(BlockRange(hb, SrcBlockCount() - hb - 1), cip);
  BlockRange fm = hfsplus::OnePieceDifference(BlockRange(hb, DestBlockCount() - hb - 1), cif);
  if (pm.IsEmpty() || fm.IsEmpty()) return;
  const BlockRange reserved = scheme.ReservedArea(VolumeState::kFuture).IntersectionWith(fm);
  if (!reserved.IsEmpty()) fm = hfsplus::OnePieceDifference(fm, reserved);
  const unsigned int e = std::min(pm.Length(), fm.Length());
  pm = e == 0 ? BlockRange() : BlockRange(pm.first, pm.first + e - 1);
  fm = e == 0 ? BlockRange() : BlockRange(fm.first, fm.first + e - 1);
  hfsplus::VolumeArea<unsigned int>& area = scheme[VolumeAreaType::kMirrored];
  area.limits[0] = pm;
  area.limits[1] = fm;
}

// The free-space lists.

void HFSPlusRawVolumeManipulator::MakeFreeSpaceArray() {
  MakeFreeSpaceForSpecialFiles(VolumeState::kPast);
  MakeFreeSpaceForSpecialFiles(VolumeState::kFuture);
  MakeFreeSpaceForUserFiles(VolumeState::kPast);
  MakeFreeSpaceForUserFiles(VolumeState::kFuture);
}

namespace raw_volume_manipulator_cpp { namespace {

void Append(hfsplus::FreeSpaceArray& list, const BlockRange& r, VolumeState s) {
  hfsplus::FreeSpace space;
  space.limits = r;
  space.state = s;
  list.spaces.Add(space);
}

} }  // namespace raw_volume_manipulator_cpp

void HFSPlusRawVolumeManipulator::MakeFreeSpaceForSpecialFiles(VolumeState state) {
  const BlockRange sPast = scheme.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kPast);
  const BlockRange sFuture = scheme.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kFuture);
  const BlockRange iPast = scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const BlockRange mFuture = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  (void)sPast;
  if (state == VolumeState::kPast) {
    hfsplus::FreeSpaceArray& list = scheme.freeSpace[0][VolumeState::kPast];
    if (hfsplus::IsProper(iPast)) raw_volume_manipulator_cpp::Append(list, iPast, VolumeState::kPast);
  } else if (state == VolumeState::kFuture) {
    hfsplus::FreeSpaceArray& list = scheme.freeSpace[0][VolumeState::kFuture];
    if (hfsplus::IsProper(sFuture)) raw_volume_manipulator_cpp::Append(list, sFuture, VolumeState::kFuture);
    ExtractAreasThatOutOfScheme(list, VolumeState::kFuture);
    if (hfsplus::IsProper(mFuture)) raw_volume_manipulator_cpp::Append(list, mFuture, VolumeState::kFuture);
    if (hfsplus::IsProper(iPast)) raw_volume_manipulator_cpp::Append(list, iPast, VolumeState::kPast);
  }
}

void HFSPlusRawVolumeManipulator::MakeFreeSpaceForUserFiles(VolumeState state) {
  if (state != VolumeState::kFuture) return;
  hfsplus::FreeSpaceArray& list = scheme.freeSpace[1][VolumeState::kFuture];
  ExtractAreasThatOutOfScheme(list, VolumeState::kFuture);
  const BlockRange mPast = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kPast);
  const BlockRange mFuture = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  const BlockRange iPast = scheme.Limits(VolumeAreaType::kIntersection, VolumeState::kPast);
  const BlockRange sPast = scheme.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kPast);
  const BlockRange sFuture = scheme.Limits(VolumeAreaType::kSpecialFiles, VolumeState::kFuture);
  if (!mPast.IsEmpty()) raw_volume_manipulator_cpp::Append(list, mPast, VolumeState::kPast);
  if (!mFuture.IsEmpty()) {
    for (const ::hfsplus::tHFSPlusForkData* fork :
         {&source.allocationFork, &source.journalInfoFork, &source.journalBufferFork, &source.extentsFork,
          &source.catalogFork, &source.attributesFork, &source.startupFork})
      ExtractMirroredAreasInFutureFor(*fork, list);
  }
  if (!iPast.IsEmpty()) raw_volume_manipulator_cpp::Append(list, iPast, VolumeState::kPast);
  const BlockRange overlap(source.overlapStart, source.overlapEnd);
  if (!sPast.IntersectionWith(overlap).IsEmpty())
    raw_volume_manipulator_cpp::Append(list, sPast, VolumeState::kPast);
  else
    raw_volume_manipulator_cpp::Append(list, sFuture, VolumeState::kFuture);
}

void HFSPlusRawVolumeManipulator::ExtractAreasThatOutOfScheme(hfsplus::FreeSpaceArray& list, VolumeState state) {
  const unsigned int h = VolumeHeaderBlockCount(), d = DestBlockCount();
  const unsigned char k = list.spaces.Count();
  raw_volume_manipulator_cpp::Append(list, BlockRange(h, d - h - 1), state);
  // Every area cuts out of each listed piece the blocks it covers; a piece
  // that an area covers only in part, or from the inside, leaves the parts
  // outside it (so the list ends with exactly the blocks outside every
  // area).
  for (unsigned int type = 0; type < 3; ++type) {
    const BlockRange a = scheme.Limits(static_cast<VolumeAreaType>(type), state);
    if (!hfsplus::IsProper(a)) continue;
    for (unsigned int pos = k; pos < list.spaces.Count();) {
      hfsplus::FreeSpace& e = list.spaces[static_cast<unsigned char>(pos)];
      const BlockRange common = hfsplus::CommonBlocks(e.limits, a);
      if (common.IsEmpty() || common.Length() == 0) {
        ++pos;
        continue;
      }
      const BlockRange whole = e.limits;
      if (whole.first < common.first) {
        hfsplus::FreeSpace before;
        before.limits = BlockRange(whole.first, common.first - 1);
        before.state = state;
        list.spaces.Split(static_cast<unsigned char>(pos), before);
        ++pos;
      }
      hfsplus::FreeSpace& self = list.spaces[static_cast<unsigned char>(pos)];
      if (whole.last > common.last) {
        self.limits = BlockRange(common.last + 1, whole.last);
        ++pos;
      } else {
        list.spaces.Delete(static_cast<unsigned char>(pos));
      }
    }
  }
}

void HFSPlusRawVolumeManipulator::ExtractMirroredAreasInFutureFor(const ::hfsplus::tHFSPlusForkData& fork,
                                                                  hfsplus::FreeSpaceArray& list) {
  const BlockRange m = scheme.Limits(VolumeAreaType::kMirrored, VolumeState::kFuture);
  for (const ::hfsplus::tHFSPlusExtentDescriptor& d : fork.extents.extent) {
    const unsigned int start = d.startBlock.Get(), count = d.blockCount.Get();
    if (start == 0 || count == 0) break;
    const unsigned long long end = static_cast<unsigned long long>(start) + count - 1;
    if (end > 0xFFFFFFFFull) break;
    const BlockRange f =
        scheme.ConvertAreaLimitsBetweenAreaStates(BlockRange(start, static_cast<unsigned int>(end)),
                                                  VolumeState::kPast, VolumeState::kFuture);
    if (f.IsEmpty()) continue;
    const BlockRange g = m.IntersectionWith(f);
    if (!g.IsEmpty()) raw_volume_manipulator_cpp::Append(list, g, VolumeState::kFuture);
  }
}

}  // namespace resizer
