#include "file/filesys/hfsplus/hfsplus_extents.h"

#include <algorithm>

namespace hfsplus {

namespace hfsplus_extents_cpp { namespace {

unsigned int StartOf(const tHFSPlusExtentDescriptor& e) { return e.startBlock.Get(); }
unsigned int CountOf(const tHFSPlusExtentDescriptor& e) { return e.blockCount.Get(); }
unsigned long long EndOf(const tHFSPlusExtentDescriptor& e) {
  return static_cast<unsigned long long>(StartOf(e)) + CountOf(e);
}
bool OneFieldZero(unsigned int start, unsigned int count) { return (start == 0) != (count == 0); }

} }  // namespace hfsplus_extents_cpp

DriverExtentList::DriverExtentList() = default;

DriverExtentList& DriverExtentList::operator=(const DriverExtentList& other) {
  if (this == &other) return *this;
  WithRoom([&] { m_body = other.m_body; });
  return *this;
}

BlockArea DriverExtentList::RangeOf(const tHFSPlusExtentDescriptor& e) {
  if (hfsplus_extents_cpp::CountOf(e) == 0) return {};
  const unsigned long long last = hfsplus_extents_cpp::EndOf(e) - 1;
  return {hfsplus_extents_cpp::StartOf(e), static_cast<unsigned int>(std::min<unsigned long long>(last, 0xFFFFFFFFull))};
}

void DriverExtentList::CheckIndex(unsigned int i) const {
  if (i >= ExtentCount())
    ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u", i, ExtentCount());
}

void DriverExtentList::CheckExtent(unsigned int start, unsigned int count, unsigned long long totalAfter) const {
  if (hfsplus_extents_cpp::OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks", count);
  if (static_cast<unsigned long long>(start) + count > 0x100000000ull)
    ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks past block 2^32", count);
  if (totalAfter > 0xFFFFFFFFull)
    ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "%u blocks after %llu pass 2^32", count,
                   totalAfter - count);
}

void DriverExtentList::AddOne(unsigned int start, unsigned int count) {
  CheckExtent(start, count, static_cast<unsigned long long>(TotalBlocks()) + count);
  const tHFSPlusExtentDescriptor e = MakeExtentDescriptor(start, count);
  WithRoom([&] { m_body.Add(&e, 1); });
}

DriverExtentList& DriverExtentList::Add(const tHFSPlusExtentDescriptor* extents, unsigned int n) {
  if (n == 0) return *this;
  if (extents == nullptr) ThrowUnsupported(COMMON_LOCATION);
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int start = hfsplus_extents_cpp::StartOf(extents[i]);
    const unsigned int count = hfsplus_extents_cpp::CountOf(extents[i]);
    if (hfsplus_extents_cpp::OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks", count);
    if (start == 0 && count == 0) break;
    AddOne(start, count);
  }
  return *this;
}

DriverExtentList& DriverExtentList::Add(const DriverExtentList& other) {
  // Every extent is checked before any is added (the other list may be
  // this one; the body copies it first then).
  unsigned long long total = TotalBlocks();
  for (unsigned int i = 0; i < other.ExtentCount(); ++i) {
    const tHFSPlusExtentDescriptor& e = other.At(i);
    total += hfsplus_extents_cpp::CountOf(e);
    CheckExtent(hfsplus_extents_cpp::StartOf(e), hfsplus_extents_cpp::CountOf(e), total);
  }
  WithRoom([&] { m_body.Add(other.m_body); });
  return *this;
}

DriverExtentList& DriverExtentList::Add(const BlockArea& area) {
  if (area.IsEmpty() || area.Length() == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "an empty area added");
  AddOne(area.First(), area.Length());
  return *this;
}

void DriverExtentList::Split(unsigned int i, const tHFSPlusExtentDescriptor& e) {
  CheckIndex(i);
  CheckExtent(hfsplus_extents_cpp::StartOf(e), hfsplus_extents_cpp::CountOf(e), static_cast<unsigned long long>(TotalBlocks()) + hfsplus_extents_cpp::CountOf(e));
  const tHFSPlusExtentDescriptor copy = e;  // `e` may be one of this list's own
  WithRoom([&] { m_body.Split(i, copy); });
}

tHFSPlusExtentDescriptor* DriverExtentList::ChangeExtentByIndex(unsigned int i, unsigned int start,
                                                                      unsigned int count) {
  if (i >= ExtentCount() || hfsplus_extents_cpp::OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u changed to %u blocks at %u", i, ExtentCount(), count, start);
  CheckExtent(start, count, static_cast<unsigned long long>(TotalBlocks()) - hfsplus_extents_cpp::CountOf(At(i)) + count);
  m_body.ChangeExtentByIndex(i, start, count);
  return &At(i);
}

void DriverExtentList::DeleteExtent(unsigned int i) {
  CheckIndex(i);
  m_body.DeleteExtent(i);
}

void DriverExtentList::Clear() { m_body.Clear(); }

const tHFSPlusExtentDescriptor& DriverExtentList::operator[](unsigned int i) const {
  CheckIndex(i);
  return At(i);
}

const tHFSPlusExtentRecord& DriverExtentList::ExtentRecordByIndex(unsigned int r) {
  if (r >= (static_cast<unsigned long long>(ExtentCount()) + 7) / 8) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent record %u of %u extents", r, ExtentCount());
  return m_body.ExtentRecordByIndex(r);
}

unsigned int DriverExtentList::CalculateStartBlockForExtent(unsigned int i) const {
  CheckIndex(i);
  return m_body.CalculateStartBlockForExtent(i);
}

unsigned int DriverExtentList::CalculateStartBlockForRecord(unsigned int r) const {
  if (r > 0xFFFFFFFFu / 8) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent record %u", r);
  return CalculateStartBlockForExtent(8 * r);
}

BlockArea DriverExtentList::ExtractExtentPartByBlockIndex(unsigned int b) const {
  if (b >= TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "block %u past its %u blocks", b, TotalBlocks());
  return m_body.ExtractExtentPartByBlockIndex(b);
}

unsigned int DriverExtentList::CalculateOffsetFromFileBeginForBlock(unsigned int v) const {
  return m_body.CalculateOffsetFromFileBeginForBlock(v);
}

unsigned int DriverExtentList::MinimumBlocksCount() const { return m_body.MinimumBlocksCount(); }

bool DriverExtentList::IsMayBeUnion(const tHFSPlusExtentDescriptor& a, const tHFSPlusExtentDescriptor& b) const {
  return hfsplus_extents_cpp::StartOf(a) != 0 && hfsplus_extents_cpp::CountOf(a) != 0 && hfsplus_extents_cpp::StartOf(b) != 0 && hfsplus_extents_cpp::CountOf(b) != 0 && hfsplus_extents_cpp::EndOf(a) == hfsplus_extents_cpp::StartOf(b);
}

bool DriverExtentList::IsMayBeUnion(const BlockArea& a, const BlockArea& b) const {
  return !a.IsEmpty() && !b.IsEmpty() && static_cast<unsigned long long>(a.Last()) + 1 == b.First();
}

void DriverExtentList::AndUniteNeighbouringExtents() {
  if (ExtentCount() < 2) return;
  for (unsigned int n = ExtentCount() - 1; n >= 1; --n) {
    const tHFSPlusExtentDescriptor before = At(n - 1), at = At(n);
    if (IsMayBeUnion(before, at)) {
      // The total holds both already: the one removed goes first, so it
      // never passes 32 bits on the way.
      m_body.DeleteExtent(n);
      m_body.ChangeExtentByIndex(n - 1, hfsplus_extents_cpp::StartOf(before), hfsplus_extents_cpp::CountOf(before) + hfsplus_extents_cpp::CountOf(at));
    }
  }
}

void DriverExtentList::Sort() { m_body.Sort(); }

void DriverExtentList::Shrink(unsigned int blocks, DriverExtentList& cut) {
  if (blocks == TotalBlocks()) return;
  if (blocks > TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "cut to %u blocks of %u", blocks, TotalBlocks());
  const BlockArea part = ExtractExtentPartByBlockIndex(blocks);
  if (part.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "no extent holds block %u", blocks);
  for (;;) {
    if (ExtentCount() == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "emptied while cut to %u blocks", blocks);
    const unsigned int lastIndex = ExtentCount() - 1;
    const tHFSPlusExtentDescriptor last = At(lastIndex);
    if (hfsplus_extents_cpp::StartOf(last) == 0 || hfsplus_extents_cpp::CountOf(last) == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u blocks at %u", lastIndex, hfsplus_extents_cpp::CountOf(last), hfsplus_extents_cpp::StartOf(last));
    const BlockArea range = RangeOf(last);
    if (range.IntersectionWith(part, AreaTouch::kShared).IsEmpty()) {
      cut.Add(range);
      m_body.DeleteExtent(lastIndex);
      if (blocks > TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "cut to %u blocks of %u", blocks, TotalBlocks());
      if (blocks == TotalBlocks()) break;
      continue;
    }
    // Only the extent that holds fork block b may meet the cut area. Lists
    // whose extents overlap on the volume are damage: refused before
    // anything changes, so the total keeps matching the extents.
    if (part.First() < hfsplus_extents_cpp::StartOf(last) || part.Last() > range.Last() || TotalBlocks() - part.Length() != blocks)
      ThrowCorrupted(COMMON_LOCATION, "extent", hfsplus_extents_cpp::StartOf(last), "a cut at block %u outside it", part.First());
    cut.Add(part);
    if (part.First() == hfsplus_extents_cpp::StartOf(last))
      m_body.DeleteExtent(lastIndex);
    else
      m_body.ChangeExtentByIndex(lastIndex, hfsplus_extents_cpp::StartOf(last), part.First() - hfsplus_extents_cpp::StartOf(last));
    break;
  }
  cut.Sort();
}

bool DriverExtentList::IsIntersectWith(const BlockArea& area) const {
  return m_body.IsIntersectWith(area, m_body.State());
}

bool DriverExtentList::IsIntersectWith(const DriverExtentList& other) const {
  return m_body.IsIntersectWith(other.m_body);
}

bool DriverExtentList::IsIntersectWith(const tHFSPlusExtentDescriptor& e) const {
  return IsIntersectWith(RangeOf(e));
}

AreaWithOffset DriverExtentList::IntersectionAreaFor(BlockArea& area) const {
  resizer::hfsplus::AreaLimits<unsigned int> rest = area;
  const resizer::hfsplus::AreaWithOffset piece = m_body.IntersectionAreaFor(rest, m_body.State());
  if (piece.limits.IsEmpty()) return {};
  area = rest;
  return piece;
}

bool DriverExtentList::IsBetterThan(const DriverExtentList& other) const {
  return m_body.IsBetterThan(other.m_body);
}

bool DriverExtentList::operator==(const BlockArea& area) const {
  if (area.IsEmpty()) return ExtentCount() == 0;
  return m_body == area;
}

bool DriverExtentList::operator==(const DriverExtentList& other) const { return m_body == other.m_body; }

void DriverExtentList::CheckAgainstVolume(const tHFSPlusExtentDescriptor* extents, unsigned int n,
                                                unsigned long long already, unsigned int volumeBlocks) {
  unsigned long long total = already;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int start = hfsplus_extents_cpp::StartOf(extents[i]);
    const unsigned int count = hfsplus_extents_cpp::CountOf(extents[i]);
    if (start == 0 && count == 0) break;
    if (hfsplus_extents_cpp::EndOf(extents[i]) > volumeBlocks) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks past the volume's %u", count, volumeBlocks);
    total += count;
    if (total > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "more than 2^32 blocks");
  }
}

}  // namespace hfsplus
