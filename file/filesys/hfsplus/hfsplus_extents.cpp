#include "file/filesys/hfsplus/hfsplus_extents.h"

#include <algorithm>

namespace hfsplus {

namespace {

unsigned int StartOf(const tHFSPlusExtentDescriptor& e) { return e.startBlock.Get(); }
unsigned int CountOf(const tHFSPlusExtentDescriptor& e) { return e.blockCount.Get(); }
unsigned long long EndOf(const tHFSPlusExtentDescriptor& e) {
  return static_cast<unsigned long long>(StartOf(e)) + CountOf(e);
}
bool OneFieldZero(unsigned int start, unsigned int count) { return (start == 0) != (count == 0); }

tHFSPlusExtentDescriptor Make(unsigned int start, unsigned int count) {
  tHFSPlusExtentDescriptor e{};
  e.startBlock.Set(start);
  e.blockCount.Set(count);
  return e;
}

// Totals are 32-bit on disk; a sum that passes them is damage.
unsigned int CheckedSum(unsigned int total, unsigned int count) {
  const unsigned long long sum = static_cast<unsigned long long>(total) + count;
  if (sum > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "%u blocks after %u pass 2^32", count, total);
  return static_cast<unsigned int>(sum);
}

}  // namespace

ExtentsDescriptorArray::ExtentsDescriptorArray() : m_extents(kBufferCapacity) {}

ExtentsDescriptorArray& ExtentsDescriptorArray::operator=(const ExtentsDescriptorArray& other) {
  if (this == &other) return *this;
  m_extents = other.m_extents;
  m_count = other.m_count;
  m_total = other.m_total;
  return *this;
}

BlockArea ExtentsDescriptorArray::RangeOf(const tHFSPlusExtentDescriptor& e) {
  if (CountOf(e) == 0) return {};
  const unsigned long long last = EndOf(e) - 1;
  return {StartOf(e), static_cast<unsigned int>(std::min<unsigned long long>(last, 0xFFFFFFFFull))};
}

void ExtentsDescriptorArray::AddOne(unsigned int start, unsigned int count) {
  const unsigned int total = CheckedSum(m_total, count);
  m_extents.Add(Make(start, count));
  ++m_count;
  m_total = total;
}

ExtentsDescriptorArray& ExtentsDescriptorArray::Add(const tHFSPlusExtentDescriptor* extents, unsigned int n) {
  if (n == 0) return *this;
  if (extents == nullptr) ThrowUnsupported(COMMON_LOCATION);
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int start = StartOf(extents[i]);
    const unsigned int count = CountOf(extents[i]);
    if (OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks", count);
    if (start == 0 && count == 0) break;
    AddOne(start, count);
  }
  return *this;
}

ExtentsDescriptorArray& ExtentsDescriptorArray::Add(const ExtentsDescriptorArray& other) {
  // Taken up front: the other list may be this one.
  const unsigned int n = other.m_count;
  for (unsigned int i = 0; i < n; ++i) {
    const tHFSPlusExtentDescriptor e = other[i];
    if (OneFieldZero(StartOf(e), CountOf(e))) ThrowCorrupted(COMMON_LOCATION, "extent", StartOf(e), "of %u blocks", CountOf(e));
    AddOne(StartOf(e), CountOf(e));
  }
  return *this;
}

ExtentsDescriptorArray& ExtentsDescriptorArray::Add(const BlockArea& area) {
  if (area.IsEmpty() || area.Length() == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "an empty area added");
  AddOne(area.First(), area.Length());
  return *this;
}

void ExtentsDescriptorArray::Split(unsigned int i, const tHFSPlusExtentDescriptor& e) {
  if (i >= m_count) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u", i, m_count);
  const unsigned int start = StartOf(e);
  const unsigned int count = CountOf(e);
  if (OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks", count);
  const unsigned int total = CheckedSum(m_total, count);
  m_extents.Split(i, e);
  ++m_count;
  m_total = total;
}

tHFSPlusExtentDescriptor* ExtentsDescriptorArray::ChangeExtentByIndex(unsigned int i, unsigned int start,
                                                                      unsigned int count) {
  if (i >= m_count || OneFieldZero(start, count)) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u changed to %u blocks at %u", i, m_count, count, start);
  tHFSPlusExtentDescriptor* e = m_extents[i];
  const unsigned int total = CheckedSum(m_total - CountOf(*e), count);
  e->startBlock.Set(start);
  e->blockCount.Set(count);
  m_total = total;
  return e;
}

void ExtentsDescriptorArray::DeleteExtent(unsigned int i) {
  if (i >= m_count) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u", i, m_count);
  const unsigned int count = CountOf(*m_extents[i]);
  m_extents.Delete(i);
  --m_count;
  m_total -= count;
}

void ExtentsDescriptorArray::Clear() {
  m_extents.Clear();
  m_count = 0;
  m_total = 0;
}

const tHFSPlusExtentDescriptor& ExtentsDescriptorArray::operator[](unsigned int i) const {
  if (i >= m_count) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u", i, m_count);
  return *m_extents[i];
}

const tHFSPlusExtentRecord& ExtentsDescriptorArray::ExtentRecordByIndex(unsigned int r) {
  if (r >= (static_cast<unsigned long long>(m_count) + 7) / 8) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent record %u of %u extents", r, m_count);
  m_record = tHFSPlusExtentRecord{};
  for (unsigned int k = 0; k < 8 && 8ull * r + k < m_count; ++k) m_record.extent[k] = *m_extents[8 * r + k];
  return m_record;
}

unsigned int ExtentsDescriptorArray::CalculateStartBlockForExtent(unsigned int i) const {
  if (i >= m_count) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u", i, m_count);
  unsigned int sum = 0;
  for (unsigned int k = 0; k < i; ++k) sum += CountOf(*m_extents[k]);
  return sum;
}

unsigned int ExtentsDescriptorArray::CalculateStartBlockForRecord(unsigned int r) const {
  if (r > 0xFFFFFFFFu / 8) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent record %u", r);
  return CalculateStartBlockForExtent(8 * r);
}

BlockArea ExtentsDescriptorArray::ExtractExtentPartByBlockIndex(unsigned int b) const {
  unsigned long long pre = 0;
  for (unsigned int k = 0; k < m_count; ++k) {
    const tHFSPlusExtentDescriptor& e = *m_extents[k];
    if (pre + CountOf(e) > b) {
      const unsigned long long first = StartOf(e) + (b - pre);
      const unsigned long long last = EndOf(e) - 1;
      if (last > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "extent", StartOf(e), "of %u blocks past block 2^32", CountOf(e));
      return {static_cast<unsigned int>(first), static_cast<unsigned int>(last)};
    }
    pre += CountOf(e);
  }
  ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "block %u past its %u blocks", b, m_total);
}

unsigned int ExtentsDescriptorArray::CalculateOffsetFromFileBeginForBlock(unsigned int v) const {
  if (v == 0) return kNoBlock;
  unsigned long long pre = 0;
  for (unsigned int k = 0; k < m_count; ++k) {
    const tHFSPlusExtentDescriptor& e = *m_extents[k];
    if (StartOf(e) <= v && v < EndOf(e)) return static_cast<unsigned int>(pre + (v - StartOf(e)));
    pre += CountOf(e);
  }
  return kNoBlock;
}

unsigned int ExtentsDescriptorArray::MinimumBlocksCount() const {
  if (m_count == 0) return 0;
  unsigned int least = CountOf(*m_extents[0]);
  for (unsigned int k = 1; k < m_count; ++k) least = std::min(least, CountOf(*m_extents[k]));
  return least;
}

bool ExtentsDescriptorArray::IsMayBeUnion(const tHFSPlusExtentDescriptor& a, const tHFSPlusExtentDescriptor& b) const {
  return StartOf(a) != 0 && CountOf(a) != 0 && StartOf(b) != 0 && CountOf(b) != 0 && EndOf(a) == StartOf(b);
}

bool ExtentsDescriptorArray::IsMayBeUnion(const BlockArea& a, const BlockArea& b) const {
  return !a.IsEmpty() && !b.IsEmpty() && static_cast<unsigned long long>(a.Last()) + 1 == b.First();
}

void ExtentsDescriptorArray::AndUniteNeighbouringExtents() {
  if (m_count < 2) return;
  for (unsigned int n = m_count - 1; n >= 1; --n) {
    tHFSPlusExtentDescriptor& before = *m_extents[n - 1];
    const tHFSPlusExtentDescriptor& at = *m_extents[n];
    if (IsMayBeUnion(before, at)) {
      before.blockCount.Set(CountOf(before) + CountOf(at));
      m_extents.Delete(n);
      --m_count;
    }
  }
}

void ExtentsDescriptorArray::Sort() {
  if (m_count < 2) return;
  unsigned int i = 1;
  while (i < m_count) {
    tHFSPlusExtentDescriptor& c = *m_extents[i];
    tHFSPlusExtentDescriptor& p = *m_extents[i - 1];
    if (StartOf(p) <= StartOf(c)) {
      if (EndOf(p) == StartOf(c)) {
        p.blockCount.Set(CountOf(p) + CountOf(c));
        m_extents.Delete(i);
        --m_count;
      } else {
        ++i;
      }
      continue;
    }
    unsigned int q = i;
    while (q > 0 && StartOf(*m_extents[q - 1]) >= StartOf(c)) --q;
    if (q > 0 && EndOf(*m_extents[q - 1]) == StartOf(c)) {
      tHFSPlusExtentDescriptor& target = *m_extents[q - 1];
      target.blockCount.Set(CountOf(target) + CountOf(c));
      m_extents.Delete(i);
      --m_count;
    } else {
      // The element keeps its address while the copy goes in before q.
      m_extents.Split(q, c);
      m_extents.Delete(i + 1);
      ++i;
    }
  }
}

void ExtentsDescriptorArray::Shrink(unsigned int blocks, ExtentsDescriptorArray& cut) {
  if (blocks == m_total) return;
  if (blocks > m_total) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "cut to %u blocks of %u", blocks, m_total);
  const BlockArea part = ExtractExtentPartByBlockIndex(blocks);
  if (part.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "no extent holds block %u", blocks);
  for (;;) {
    if (m_count == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "emptied while cut to %u blocks", blocks);
    const tHFSPlusExtentDescriptor last = *m_extents[m_count - 1];
    if (StartOf(last) == 0 || CountOf(last) == 0) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "extent %u of %u blocks at %u", m_count - 1, CountOf(last), StartOf(last));
    const BlockArea range = RangeOf(last);
    if (range.Overlap(part).IsEmpty()) {
      cut.Add(range);
      m_extents.Delete(m_count - 1);
      --m_count;
      m_total -= CountOf(last);
      if (blocks > m_total) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "cut to %u blocks of %u", blocks, m_total);
      if (blocks == m_total) break;
      continue;
    }
    // Only the extent that holds fork block b may meet the cut area. Lists
    // whose extents overlap on the volume are damage: refused before
    // anything changes, so the total keeps matching the extents.
    if (part.First() < StartOf(last) || part.Last() > range.Last() ||
        m_total - part.Length() != blocks)
      ThrowCorrupted(COMMON_LOCATION, "extent", StartOf(last), "a cut at block %u outside it", part.First());
    cut.Add(part);
    if (part.First() == StartOf(last)) {
      m_extents.Delete(m_count - 1);
      --m_count;
    } else {
      m_extents[m_count - 1]->blockCount.Set(part.First() - StartOf(last));
    }
    m_total -= part.Length();
    break;
  }
  cut.Sort();
}

bool ExtentsDescriptorArray::IsIntersectWith(const BlockArea& area) const {
  if (area.IsEmpty()) return false;
  for (unsigned int k = 0; k < m_count; ++k)
    if (!RangeOf(*m_extents[k]).Overlap(area).IsEmpty()) return true;
  return false;
}

bool ExtentsDescriptorArray::IsIntersectWith(const ExtentsDescriptorArray& other) const {
  for (unsigned int k = 0; k < other.m_count; ++k)
    if (IsIntersectWith(RangeOf(other[k]))) return true;
  return false;
}

bool ExtentsDescriptorArray::IsIntersectWith(const tHFSPlusExtentDescriptor& e) const {
  return IsIntersectWith(RangeOf(e));
}

AreaWithOffset ExtentsDescriptorArray::IntersectionAreaFor(BlockArea& area) const {
  if (area.IsEmpty()) return {};
  unsigned long long pre = 0;
  for (unsigned int k = 0; k < m_count; ++k) {
    const tHFSPlusExtentDescriptor& e = *m_extents[k];
    const BlockArea overlap = RangeOf(e).Overlap(area);
    if (!overlap.IsEmpty()) {
      area = overlap.Last() >= area.Last() ? BlockArea() : BlockArea(overlap.Last() + 1, area.Last());
      return {overlap, static_cast<unsigned int>(pre + (overlap.First() - StartOf(e)))};
    }
    pre += CountOf(e);
  }
  return {};
}

bool ExtentsDescriptorArray::IsBetterThan(const ExtentsDescriptorArray& other) const {
  if (this == &other || m_count != 1 || other.m_count <= 1) return false;
  return EndOf(*m_extents[0]) < StartOf(other[0]);
}

bool ExtentsDescriptorArray::operator==(const BlockArea& area) const {
  if (area.IsEmpty()) return m_count == 0;
  if (m_total != area.Length()) return false;
  unsigned long long next = area.First();
  for (unsigned int k = 0; k < m_count; ++k) {
    if (StartOf(*m_extents[k]) != next) return false;
    next += CountOf(*m_extents[k]);
  }
  return true;
}

bool ExtentsDescriptorArray::operator==(const ExtentsDescriptorArray& other) const {
  if (this == &other) return true;
  if (m_total != other.m_total) return false;
  unsigned int i = 0, j = 0;
  unsigned long long aStart = 0, aLeft = 0, bStart = 0, bLeft = 0;
  for (;;) {
    while (aLeft == 0 && i < m_count) {
      aStart = StartOf(*m_extents[i]);
      aLeft = CountOf(*m_extents[i]);
      ++i;
    }
    if (aLeft == 0) return true;
    while (bLeft == 0 && j < other.m_count) {
      bStart = StartOf(other[j]);
      bLeft = CountOf(other[j]);
      ++j;
    }
    if (bLeft == 0 || aStart != bStart) return false;
    const unsigned long long run = std::min(aLeft, bLeft);
    aStart += run;
    bStart += run;
    aLeft -= run;
    bLeft -= run;
  }
}

void ExtentsDescriptorArray::CheckAgainstVolume(const tHFSPlusExtentDescriptor* extents, unsigned int n,
                                                unsigned long long already, unsigned int volumeBlocks) {
  unsigned long long total = already;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned int start = StartOf(extents[i]);
    const unsigned int count = CountOf(extents[i]);
    if (start == 0 && count == 0) break;
    if (EndOf(extents[i]) > volumeBlocks) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks past the volume's %u", count, volumeBlocks);
    total += count;
    if (total > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "extent list", File::kSingle, "more than 2^32 blocks");
  }
}

}  // namespace hfsplus
