#include "resizer/fat/fat_chunks.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "resizer/errors.h"
#include "common/fs_formats/fat_format.h"

namespace resizer {

FATChunkEnumerator::FATChunkEnumerator(const Layout& l, Bitmap& a, Bitmap& b, std::vector<Item> blocks,
                                       std::vector<Item> chunks, std::vector<Item> erasedEntries)
    : layout(l), blockJumps(std::move(blocks)), chunkJumps(std::move(chunks)), erased(std::move(erasedEntries)) {
  if (layout.chunkSectors == 0 || layout.clusterSectors == 0 || layout.sectorSize == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid chunk size");
  // The bitmaps move in; the processor keeps empty ones.
  Bitmap empty;
  starts = a;
  a = empty;
  continues = b;
  b = empty;
}

unsigned int FATChunkEnumerator::NextSet(const Bitmap& bits, unsigned long long from) {
  const unsigned long long count = bits.Count();
  const unsigned char* data = bits.Bits();
  unsigned long long p = from;
  while (p < count) {
    if ((p & 7) == 0 && data[p >> 3] == 0) {
      p += 8;
      continue;
    }
    if (((data[p >> 3] >> (p & 7)) & 1) != 0) return static_cast<unsigned int>(p);
    ++p;
  }
  return kNoCluster;
}

bool FATChunkEnumerator::NextChunk() {
  const Layout& l = layout;
  const unsigned long long next = static_cast<unsigned long long>(key) + l.chunkSectors;
  // The regions in key order: boot area, active FAT, fixed root, data.
  unsigned int region = 3;
  if (key < l.reservedEnd) {
    if (next < l.reservedEnd) {
      key = static_cast<unsigned int>(next);
      return true;
    }
    region = 0;
  } else if (key >= l.activeFatStart && key < l.activeFatEnd) {
    if (next < l.activeFatEnd) {
      key = static_cast<unsigned int>(next);
      return true;
    }
    region = 1;
  } else if (key >= l.fatsEnd && key < l.dataStart) {
    if (next < l.dataStart) {
      key = static_cast<unsigned int>(next);
      return true;
    }
    region = 2;
  }
  if (region < 1 && l.activeFatStart < l.activeFatEnd) {
    key = l.activeFatStart;
    return true;
  }
  if (region < 2 && l.fatsEnd < l.dataStart) {
    key = l.fatsEnd;
    return true;
  }
  const unsigned long long from =
      region < 3 ? 0 : static_cast<unsigned long long>((key - l.dataStart) / l.clusterSectors) + 1;
  const unsigned int following = NextSet(starts, from);
  if (following == kNoCluster) return false;
  key = l.dataStart + following * l.clusterSectors;
  return true;
}

void FATChunkEnumerator::FindChunk(unsigned long long sector) {
  const Layout& l = layout;
  const unsigned long long S = l.chunkSectors;
  if (sector < l.reservedEnd) {
    key = static_cast<unsigned int>(sector - sector % S);
    return;
  }
  if (sector >= l.activeFatStart && sector < l.activeFatEnd) {
    key = static_cast<unsigned int>(sector - (sector - l.activeFatStart) % S);
    return;
  }
  if (sector < l.fatsEnd) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to map unused sector");
  if (sector < l.dataStart) {
    key = static_cast<unsigned int>(sector - (sector - l.fatsEnd) % S);
    return;
  }
  const unsigned long long c = (sector - l.dataStart) / l.clusterSectors;
  if (IsStart(c)) {
    key = static_cast<unsigned int>(l.dataStart + c * l.clusterSectors);
    return;
  }
  if (!IsContinued(c)) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to map unused sector");
  // No caller asks for anything but keys; the nearest start below stands
  // for a cluster inside a chunk.
  unsigned long long p = c;
  for (unsigned long long steps = 0; steps < starts.Count(); ++steps) {
    p = p == 0 ? starts.Count() - 1 : p - 1;
    if (IsStart(p)) {
      key = static_cast<unsigned int>(l.dataStart + p * l.clusterSectors);
      return;
    }
  }
  ThrowInternal(COMMON_LOCATION, "Internal error: attempt to map unused sector");
}

unsigned int FATChunkEnumerator::GetNextBlock(unsigned int c) const {
  const auto at = std::lower_bound(blockJumps.begin(), blockJumps.end(), Item{c, 0}, ItemLess());
  if (at != blockJumps.end() && at->key == c) return at->value;
  const unsigned long long from = static_cast<unsigned long long>(c) + 1;
  const unsigned int a = NextSet(starts, from);
  const unsigned int b = NextSet(continues, from);
  const unsigned int next = std::min(a, b);
  if (next == kNoCluster) ThrowInternal(COMMON_LOCATION, "Internal error: unable to determine next block");
  return next;
}

unsigned int FATChunkEnumerator::GetNextCluster(unsigned int n) const {
  if (n < 2) return 0;
  const unsigned int c = n - 2;
  if (!IsStart(c)) return 0;
  if (!IsContinued(c)) return kFATEndLast;
  const auto at = std::lower_bound(chunkJumps.begin(), chunkJumps.end(), Item{c, 0}, ItemLess());
  if (at != chunkJumps.end() && at->key == c) return at->value + 2;
  const unsigned int next = NextSet(starts, static_cast<unsigned long long>(c) + 1);
  if (next == kNoCluster) ThrowInternal(COMMON_LOCATION, "Internal error: unable to determine next cluster");
  return next + 2;
}

unsigned int FATChunkEnumerator::DataClusters(unsigned int first) const {
  unsigned int clusters = 1;
  for (unsigned int c = GetNextBlock(first); !IsStart(c); c = GetNextBlock(c)) {
    if (++clusters > layout.chunkSectors / layout.clusterSectors)
      ThrowInternal(COMMON_LOCATION, "Internal error: chunk longer than the chunk size");
  }
  return clusters;
}

unsigned int FATChunkEnumerator::LastChunkOrdinal(unsigned int c) const {
  // Successive chunks in key order count only the clusters between them.
  if (c < cachedCluster) {
    cachedCluster = 0;
    cachedOrdinal = 0;
  }
  unsigned int ordinal = cachedOrdinal;
  for (unsigned int p = NextSet(starts, cachedCluster); p != kNoCluster && p < c;
       p = NextSet(starts, static_cast<unsigned long long>(p) + 1)) {
    if (!IsContinued(p)) ++ordinal;
  }
  cachedCluster = c;
  cachedOrdinal = ordinal;
  return ordinal;
}

unsigned int FATChunkEnumerator::GetReadAreas(Area* areas) const {
  const Layout& l = layout;
  if (key < l.reservedEnd || (key >= l.fatsEnd && key < l.dataStart)) {
    const unsigned int end = key < l.reservedEnd ? l.reservedEnd : l.dataStart;
    areas[0] = {key, std::min(l.chunkSectors, end - key)};
    return 1;
  }
  if (key < l.dataStart) {
    // Entries 0 and 1 are read; the rest of the FAT is made.
    if (key != l.activeFatStart) return 0;
    areas[0] = {key, 1};
    return 1;
  }
  const unsigned int first = (key - l.dataStart) / l.clusterSectors;
  unsigned int n = 0;
  unsigned int runStart = first, runLength = 1, c = first;
  for (;;) {
    const unsigned int m = GetNextBlock(c);
    if (IsStart(m)) break;
    if (m == runStart + runLength) {
      ++runLength;
    } else {
      areas[n++] = {l.dataStart + static_cast<unsigned long long>(runStart) * l.clusterSectors,
                    runLength * l.clusterSectors};
      runStart = m;
      runLength = 1;
    }
    c = m;
  }
  areas[n++] = {l.dataStart + static_cast<unsigned long long>(runStart) * l.clusterSectors,
                runLength * l.clusterSectors};
  return n;
}

unsigned int FATChunkEnumerator::PostProcess(void* data) const {
  const Layout& l = layout;
  auto* bytes = static_cast<unsigned char*>(data);
  for (auto at = std::lower_bound(erased.begin(), erased.end(), Item{key, 0}, ItemLess());
       at != erased.end() && at->key == key; ++at) {
    if (static_cast<unsigned long long>(at->value) * kDirEntryBytes >=
        static_cast<unsigned long long>(l.chunkSectors) * l.sectorSize)
      ThrowInternal(COMMON_LOCATION, "Internal error: erased entry outside its chunk");
    bytes[static_cast<std::size_t>(at->value) * kDirEntryBytes] = FATDirectoryEntry::kDeleted;
  }
  if (key < l.reservedEnd || (key >= l.fatsEnd && key < l.dataStart)) {
    const unsigned int end = key < l.reservedEnd ? l.reservedEnd : l.dataStart;
    return std::min(l.chunkSectors, end - key) * l.sectorSize;
  }
  if (key < l.dataStart) {
    const unsigned int length = std::min(l.chunkSectors, l.activeFatEnd - key) * l.sectorSize;
    InitFAT((key - l.activeFatStart) * l.sectorSize, length, data);
    return length;
  }
  const unsigned int first = (key - l.dataStart) / l.clusterSectors;
  const unsigned long long length =
      static_cast<unsigned long long>(DataClusters(first)) * l.clusterSectors * l.sectorSize;
  const unsigned long long slack = IsContinued(first) ? 0 : tailSlack.Get(LastChunkOrdinal(first));
  if (slack >= length) ThrowInternal(COMMON_LOCATION, "Internal error: tail slack larger than the chunk");
  return static_cast<unsigned int>(length - slack);
}

template <class T>
void FATChunkEnumeratorImpl<T>::InitFAT(unsigned int offset, unsigned int length, void* buffer) const {
  constexpr unsigned int width = sizeof(T);
  auto* out = static_cast<unsigned char*>(buffer);
  if (offset % width != 0 || length % width != 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: FAT piece not on an entry boundary");
  const unsigned int firstEntry = offset / width;
  for (unsigned int i = 0; i < length / width; ++i) {
    const unsigned int n = firstEntry + i;
    if (n < 2) continue;
    const unsigned int value = GetNextCluster(n);
    if constexpr (width == 2)
      Common::StoreLE16(out + i * width, static_cast<std::uint16_t>(value));
    else
      Common::StoreLE32(out + i * width, value & 0x0FFFFFFF);
  }
}

void FAT12ChunkEnumerator::InitFAT(unsigned int offset, unsigned int length, void* buffer) const {
  auto* out = static_cast<unsigned char*>(buffer);
  const unsigned long long end = static_cast<unsigned long long>(offset) + length;
  // Pair p covers bytes 3p to 3p + 2 and holds entries 2p and 2p + 1.
  for (unsigned long long pair = offset / 3; pair * 3 < end; ++pair) {
    unsigned char packed[3];
    const unsigned int low = GetNextCluster(static_cast<unsigned int>(2 * pair)) & 0xFFF;
    const unsigned int high = GetNextCluster(static_cast<unsigned int>(2 * pair + 1)) & 0xFFF;
    packed[0] = static_cast<unsigned char>(low);
    packed[1] = static_cast<unsigned char>((low >> 8) | ((high & 0xF) << 4));
    packed[2] = static_cast<unsigned char>(high >> 4);
    for (unsigned int k = 0; k < 3; ++k) {
      const unsigned long long at = pair * 3 + k;
      // Entries 0 and 1 (bytes 0 to 2) stay as read.
      if (at < offset || at >= end || at < 3) continue;
      out[at - offset] = packed[k];
    }
  }
}

template class FATChunkEnumeratorImpl<unsigned short>;
template class FATChunkEnumeratorImpl<unsigned int>;

}  // namespace resizer
