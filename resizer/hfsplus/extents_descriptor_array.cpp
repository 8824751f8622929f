#include "resizer/hfsplus/extents_descriptor_array.h"

#include <algorithm>
#include <cstring>

namespace resizer::hfsplus {

namespace extents_descriptor_array_cpp { namespace {

using Descriptor = ::hfsplus::tHFSPlusExtentDescriptor;

constexpr unsigned long long kBlockSpace = 1ull << 32;

AreaLimits<unsigned int> RunOf(const Descriptor& d) {
  const unsigned int start = d.startBlock.Get(), blocks = d.blockCount.Get();
  if (start == 0 || blocks == 0) return {};
  return {start, static_cast<unsigned int>(start + blocks - 1)};
}

// The blocks of `area` after `piece`, or the empty area when the piece ends
// where the area does.
AreaLimits<unsigned int> After(const AreaLimits<unsigned int>& area, const AreaLimits<unsigned int>& piece) {
  if (piece.last >= area.last) return {};
  return {piece.last + 1, area.last};
}

} }  // namespace extents_descriptor_array_cpp

AreaLimits<unsigned int> CommonBlocks(const AreaLimits<unsigned int>& a, const AreaLimits<unsigned int>& b) {
  if (a.IsEmpty() || b.IsEmpty() || a.last < a.first || b.last < b.first) return {};
  const unsigned int lo = std::max(a.first, b.first), hi = std::min(a.last, b.last);
  if (lo > hi) return {};
  return {lo, hi};
}

ExtentsDescriptorArray::ExtentsDescriptorArray() : extents(kPerBuffer) {}

ExtentsDescriptorArray& ExtentsDescriptorArray::operator=(const ExtentsDescriptorArray& other) {
  if (this == &other) return *this;
  BufferedArray<ExtentDescriptorAndTypePair, unsigned int, unsigned int> copy(kPerBuffer);
  for (unsigned int i = 0; i < other.count; ++i) copy.Add(other.extents[i]);
  extents.Swap(copy);
  count = other.count;
  totalBlocks = other.totalBlocks;
  state = other.state;
  return *this;
}

void ExtentsDescriptorArray::Clear() {
  extents.Clear();
  count = 0;
  totalBlocks = 0;
}

void ExtentsDescriptorArray::CheckIndex(unsigned int index) const {
  if (index >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
}

void ExtentsDescriptorArray::CheckDescriptor(const extents_descriptor_array_cpp::Descriptor& d, unsigned long long totalAfter) const {
  const unsigned long long start = d.startBlock.Get(), blocks = d.blockCount.Get();
  // The descriptors come from a fork's record on the volume; the list holds
  // no block size, so the extent is named by its start.
  if ((start == 0) != (blocks == 0))
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", start, kDamageNoOffset, "%s: %llu blocks", kDamagedExtentRun,
                                  blocks);
  // A run past the last block number would wrap in 32-bit arithmetic, and
  // a fork holds at most 2^32 - 1 blocks.
  if (start + blocks > extents_descriptor_array_cpp::kBlockSpace || totalAfter >= extents_descriptor_array_cpp::kBlockSpace)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "extent", start, kDamageNoOffset,
                                  "%s: %llu blocks, %llu in the fork with it", kDamagedExtentRun, blocks, totalAfter);
}

void ExtentsDescriptorArray::Append(const extents_descriptor_array_cpp::Descriptor& d) {
  extents.Add(ExtentDescriptorAndTypePair(d, ExtentType::Unknown));
  ++count;
  totalBlocks += d.blockCount.Get();
}

void ExtentsDescriptorArray::TakeBackTo(unsigned int keep) noexcept {
  try {
    while (count > keep) DeleteExtent(count - 1);
  } catch (...) {
    // Deleting the last element allocates nothing and names a stored one.
  }
}

void ExtentsDescriptorArray::Add(const extents_descriptor_array_cpp::Descriptor* descriptors, unsigned int n) {
  if (n != 0 && descriptors == nullptr) ThrowInternal(COMMON_LOCATION, kPointerHasNullValue);
  const unsigned int before = count;
  for (unsigned int i = 0; i < n; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = descriptors[i];
    if (d.startBlock.Get() == 0 && d.blockCount.Get() == 0) return;
    CheckDescriptor(d, static_cast<unsigned long long>(totalBlocks) + d.blockCount.Get());
    try {
      Append(d);
    } catch (...) {
      TakeBackTo(before);
      throw;
    }
  }
}

bool ExtentsDescriptorArray::Takes(const extents_descriptor_array_cpp::Descriptor* descriptors, unsigned int n,
                                   unsigned long long totalBefore) {
  if (n != 0 && descriptors == nullptr) return false;
  unsigned long long total = totalBefore;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned long long start = descriptors[i].startBlock.Get(), blocks = descriptors[i].blockCount.Get();
    if (start == 0 && blocks == 0) return true;
    total += blocks;
    if ((start == 0) != (blocks == 0) || start + blocks > extents_descriptor_array_cpp::kBlockSpace ||
        total >= extents_descriptor_array_cpp::kBlockSpace)
      return false;
  }
  return true;
}

void ExtentsDescriptorArray::Add(ExtentsDescriptorArray& other) {
  if (&other == this) {
    // Appending a list to itself doubles it; take the copy first.
    ExtentsDescriptorArray copy;
    copy = other;
    Add(copy);
    return;
  }
  unsigned long long total = totalBlocks;
  for (unsigned int i = 0; i < other.count; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = other.extents[i].descriptor;
    total += d.blockCount.Get();
    CheckDescriptor(d, total);
  }
  if (static_cast<unsigned long long>(count) + other.count >= extents_descriptor_array_cpp::kBlockSpace - 1)
    ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  const unsigned int before = count;
  try {
    for (unsigned int i = 0; i < other.count; ++i) Append(other.extents[i].descriptor);
  } catch (...) {
    TakeBackTo(before);
    throw;
  }
}

void ExtentsDescriptorArray::Split(unsigned int index, const extents_descriptor_array_cpp::Descriptor& descriptor) {
  CheckIndex(index);
  CheckDescriptor(descriptor, static_cast<unsigned long long>(totalBlocks) + descriptor.blockCount.Get());
  extents.Split(index, ExtentDescriptorAndTypePair(descriptor, ExtentType::Unknown));
  ++count;
  totalBlocks += descriptor.blockCount.Get();
}

void ExtentsDescriptorArray::DeleteExtent(unsigned int index) {
  CheckIndex(index);
  const unsigned int blocks = extents[index].descriptor.blockCount.Get();
  extents.Delete(index);
  --count;
  totalBlocks -= blocks;
}

void ExtentsDescriptorArray::ChangeExtentByIndex(unsigned int index, unsigned int start, unsigned int blocks) {
  CheckIndex(index);
  extents_descriptor_array_cpp::Descriptor& d = extents[index].descriptor;
  const unsigned long long totalAfter = static_cast<unsigned long long>(totalBlocks) - d.blockCount.Get() + blocks;
  CheckDescriptor(::hfsplus::MakeExtentDescriptor(start, blocks), totalAfter);
  totalBlocks = static_cast<unsigned int>(totalAfter);
  d = ::hfsplus::MakeExtentDescriptor(start, blocks);
}

void ExtentsDescriptorArray::SetExtentTypeForIndex(unsigned int index, ExtentType type) {
  CheckIndex(index);
  extents[index].type = type;
}

void ExtentsDescriptorArray::SetExtentTypeForAllExtents(ExtentType type) {
  for (unsigned int i = 0; i < count; ++i) extents[i].type = type;
}

ExtentType ExtentsDescriptorArray::ExtentTypeByIndex(unsigned int index) const {
  CheckIndex(index);
  return extents[index].type;
}

void ExtentsDescriptorArray::Sort() {
  auto start = [this](unsigned int i) { return extents[i].descriptor.startBlock.Get(); };
  auto blocks = [this](unsigned int i) { return extents[i].descriptor.blockCount.Get(); };
  // The block total of a checked list stays below 2^32, so a merged count
  // cannot wrap.
  auto mergeInto = [&](unsigned int into, unsigned int from) {
    extents[into].descriptor.blockCount.Set(blocks(into) + blocks(from));
    extents.Delete(from);  // removing an element allocates nothing
    --count;
  };
  for (unsigned int k = 1; k < count;) {
    if (start(k - 1) <= start(k)) {
      if (static_cast<unsigned long long>(start(k - 1)) + blocks(k - 1) == start(k)) {
        mergeInto(k - 1, k);
        continue;
      }
      ++k;
      continue;
    }
    unsigned int p = k;
    while (p > 0 && start(p - 1) >= start(k)) --p;
    if (p > 0 && static_cast<unsigned long long>(start(p - 1)) + blocks(p - 1) == start(k)) {
      mergeInto(p - 1, k);
      continue;
    }
    // Move extent k to position p: the values in between shift up by one
    // slot each, in place.
    const ExtentDescriptorAndTypePair moving = extents[k];
    for (unsigned int j = k; j > p; --j) extents[j] = extents[j - 1];
    extents[p] = moving;
    ++k;
  }
}

extents_descriptor_array_cpp::Descriptor& ExtentsDescriptorArray::operator[](unsigned int index) {
  CheckIndex(index);
  return extents[index].descriptor;
}

::hfsplus::tHFSPlusExtentRecord& ExtentsDescriptorArray::ExtentRecordByIndex(unsigned int r) {
  const unsigned long long records = (static_cast<unsigned long long>(count) + 7) / 8;
  if (r >= records) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  std::memset(&record, 0, sizeof(record));
  for (unsigned int i = 0; i < 8; ++i) {
    const unsigned long long position = static_cast<unsigned long long>(r) * 8 + i;
    if (position >= count) break;
    record.extent[i] = extents[static_cast<unsigned int>(position)].descriptor;
  }
  return record;
}

unsigned int ExtentsDescriptorArray::MinimumBlocksCount() const {
  if (count == 0) return 0;
  unsigned int least = extents[0].descriptor.blockCount.Get();
  for (unsigned int i = 1; i < count; ++i) least = std::min(least, extents[i].descriptor.blockCount.Get());
  return least;
}

unsigned int ExtentsDescriptorArray::CalculateStartBlockForExtent(unsigned int index) const {
  CheckIndex(index);
  unsigned int sum = 0;
  for (unsigned int i = 0; i < index; ++i) sum += extents[i].descriptor.blockCount.Get();
  return sum;
}

unsigned int ExtentsDescriptorArray::CalculateStartBlockForRecord(unsigned int r) const {
  const unsigned long long first = static_cast<unsigned long long>(r) * 8;
  if (first >= count) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  return CalculateStartBlockForExtent(static_cast<unsigned int>(first));
}

unsigned int ExtentsDescriptorArray::CalculateOffsetFromFileBeginForBlock(unsigned int block) const {
  if (block == 0) return kNoBlock;
  unsigned int offset = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = extents[i].descriptor;
    const unsigned long long start = d.startBlock.Get(), blocks = d.blockCount.Get();
    if (start <= block && block + 1ull <= start + blocks) return offset + static_cast<unsigned int>(block - start);
    offset += d.blockCount.Get();
  }
  return kNoBlock;
}

AreaLimits<unsigned int> ExtentsDescriptorArray::ExtractExtentPartByBlockIndex(unsigned int forkBlock) const {
  if (forkBlock >= totalBlocks) ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);
  unsigned long long s = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = extents[i].descriptor;
    const unsigned int start = d.startBlock.Get(), blocks = d.blockCount.Get();
    if (forkBlock < s + blocks)
      return {static_cast<unsigned int>(start + (forkBlock - s)), static_cast<unsigned int>(start + blocks - 1)};
    s += blocks;
  }
  ThrowInternal(COMMON_LOCATION, kIndexOutOfOrder);  // the total disagrees with the extents
}

AreaLimits<unsigned int> ExtentsDescriptorArray::Run(unsigned int index) const {
  CheckIndex(index);
  return extents_descriptor_array_cpp::RunOf(extents[index].descriptor);
}

AreaWithOffset ExtentsDescriptorArray::IntersectionAreaFor(AreaLimits<unsigned int>& area,
                                                          VolumeState areaState) const {
  if (area.IsEmpty() || areaState != state) return {};
  unsigned int offset = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = extents[i].descriptor;
    const AreaLimits<unsigned int> run = extents_descriptor_array_cpp::RunOf(d);
    const AreaLimits<unsigned int> common = CommonBlocks(area, run);
    if (!common.IsEmpty() && common.Length() != 0) {
      area = extents_descriptor_array_cpp::After(area, common);
      AreaWithOffset piece;
      piece.limits = common;
      piece.offset = offset + (common.first - run.first);
      return piece;
    }
    offset += d.blockCount.Get();
  }
  return {};
}

bool ExtentsDescriptorArray::IsIntersectWith(const AreaLimits<unsigned int>& area, VolumeState areaState) const {
  if (areaState != state || area.IsEmpty() || count == 0) return false;
  for (unsigned int i = 0; i < count; ++i) {
    const AreaLimits<unsigned int> common = CommonBlocks(area, extents_descriptor_array_cpp::RunOf(extents[i].descriptor));
    if (!common.IsEmpty() && common.Length() != 0) return true;
  }
  return false;
}

bool ExtentsDescriptorArray::IsIntersectWith(const extents_descriptor_array_cpp::Descriptor& descriptor, VolumeState areaState) const {
  CheckDescriptor(descriptor, 0);
  return IsIntersectWith(extents_descriptor_array_cpp::RunOf(descriptor), areaState);
}

bool ExtentsDescriptorArray::IsIntersectWith(const ExtentsDescriptorArray& other) const {
  if (other.state != state) return false;
  for (unsigned int i = 0; i < other.count; ++i)
    if (IsIntersectWith(extents_descriptor_array_cpp::RunOf(other.extents[i].descriptor), other.state)) return true;
  return false;
}

bool ExtentsDescriptorArray::operator==(const AreaLimits<unsigned int>& area) const {
  if (totalBlocks != area.Length()) return false;
  unsigned long long next = area.first;
  for (unsigned int i = 0; i < count; ++i) {
    const extents_descriptor_array_cpp::Descriptor& d = extents[i].descriptor;
    if (d.startBlock.Get() != next) return false;
    next += d.blockCount.Get();
  }
  return true;
}

bool ExtentsDescriptorArray::operator==(const ExtentsDescriptorArray& other) const {
  if (this == &other) return true;
  if (state != other.state || totalBlocks != other.totalBlocks) return false;
  if (count == 0) return true;
  unsigned int i = 0, j = 0;
  AreaLimits<unsigned int> a, b;
  // Zero extents hold no blocks and are stepped over.
  auto refill = [](const ExtentsDescriptorArray& list, unsigned int& at, AreaLimits<unsigned int>& run) {
    while (run.IsEmpty() && at < list.count) run = extents_descriptor_array_cpp::RunOf(list.extents[at++].descriptor);
  };
  for (;;) {
    refill(*this, i, a);
    refill(other, j, b);
    if (a.IsEmpty()) return b.IsEmpty();
    if (b.IsEmpty()) return false;
    if (a.first != b.first) return false;
    const unsigned int common = std::min(a.Length(), b.Length());
    a.ChopInTwoPartsByLength(common);
    b.ChopInTwoPartsByLength(common);
  }
}

bool ExtentsDescriptorArray::IsBetterThan(const ExtentsDescriptorArray& other) const {
  if (this == &other || state != other.state) return false;
  if (count == other.count || count != 1 || other.count <= 1) return false;
  const extents_descriptor_array_cpp::Descriptor& mine = extents[0].descriptor;
  const unsigned long long end = static_cast<unsigned long long>(mine.startBlock.Get()) + mine.blockCount.Get();
  return end < other.extents[0].descriptor.startBlock.Get();
}

}  // namespace resizer::hfsplus

KESTROM_HFSPLUS_BUFFERED_ARRAY(, ::resizer::hfsplus::ExtentDescriptorAndTypePair, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(, ::resizer::hfsplus::AreaWithOffset, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(, ::resizer::hfsplus::AreaLimitsPair<unsigned int>, unsigned int);
KESTROM_HFSPLUS_BUFFERED_ARRAY(, ::resizer::hfsplus::VolumeArea<unsigned int>, unsigned char);
