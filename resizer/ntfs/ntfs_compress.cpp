// Compressed attributes under a resize to a larger cluster. A compression
// unit keeps its size in bytes, so it spans fewer, larger clusters; a unit
// whose compressed data, rounded up to whole new clusters, fills all of them
// gains nothing from compression and is stored decompressed, and a unit no
// larger than one new cluster ends the attribute's compression. The copy
// decompresses such units with LZNT1 as it passes them.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "common/fs_formats/ntfs_lznt1.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_compress_cpp { namespace {

// LZNT1, in place over one compression unit of `size` bytes. False when
// the data cannot be LZNT1 (see Lznt1Decompress).
bool Decompress(void* buffer, unsigned int size) {
  if (size != 8192 && size != 16384 && size != 32768 && size != 65536)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid size to decompress");
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::vector<unsigned char> out(size, 0);
  if (Lznt1Decompress(bytes, size, out.data(), size) >= 0) return false;
  std::memcpy(bytes, out.data(), size);
  return true;
}

} }  // namespace ntfs_compress_cpp

bool NTFSProcessor::DecompressUnit(void* buffer, unsigned int size) { return ntfs_compress_cpp::Decompress(buffer, size); }

unsigned int NTFSProcessor::InitDecompressMap(const NTFSAttrHeader* extent) {
  if (extent->nonResident == 0) ThrowInternal(COMMON_LOCATION, "Internal error: non-resident attribute expected #2");
  const unsigned int unit = GetCompressionUnit(*extent);
  if (unit == 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid compression method");
  if (unit == 1 || m_unitCodes[1] == 1) return unit;
  const unsigned int destination = m_destination->blockSectors;
  std::memset(m_unitCodes, 0, sizeof m_unitCodes);
  m_unitCodes[1] = 1;
  unsigned int a = 1;
  if (destination < 128) {
    m_unitCodes[2] = 2;
    a = 2;
  }
  for (unsigned int c = std::max(16u, 2 * blockSectors); c < destination && a < 7; c *= 2)
    m_unitCodes[++a] = static_cast<unsigned char>(c);
  m_unitCodeTop = a;
  m_decompressMap.Init(m_destination->m_reqBlocks[0], a);
  return unit;
}

void NTFSProcessor::ThrowCorruptUnit(unsigned long long cluster) const {
  // The record and VCN of the damaged unit, from the runs the fill kept.
  unsigned long long record = kNone;
  unsigned long long vcn = kNone;
  auto at = std::upper_bound(m_comprRuns.begin(), m_comprRuns.end(), cluster,
                             [](unsigned long long c, const ComprRun& run) { return c < run.lcn; });
  if (at != m_comprRuns.begin()) {
    --at;
    if (cluster - at->lcn < at->length) {
      record = at->record;
      vcn = at->vcn + (cluster - at->lcn);
    }
  }
  Common::ErrorFieldValue fields[2];
  fields[0].name = "record";
  fields[0].number = record;
  fields[1].name = "vcn";
  fields[1].number = vcn;
  throw Common::MakeFieldError(COMMON_LOCATION, CorruptRunList::kCode,
                               std::basic_string_view<unsigned short>(TEXT_RESERR_CorruptRunList), "record,vcn,$module",
                               fields, 2);
}

void NTFSProcessor::DecompressBlocks(unsigned long long first, unsigned long long count, unsigned char* data) const {
  if (!HasDecompressMap()) return;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long sourceBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long blockBytes = k * sourceBytes;
  const unsigned int continuation = HasContinuationCode() ? 2 : 0;
  auto firstCluster = [&](unsigned long long slot, unsigned long long slots) {
    for (unsigned long long s = slot; s < slot + slots; ++s) {
      const unsigned long long v = m_srcBlockTable.Get(s);
      if (v >= 2) return BlockBitmapFind(v - 2);
    }
    return kNone;
  };
  for (unsigned long long b = first; b < first + count;) {
    const unsigned long long entry = m_decompressMap.Get(b);
    if (entry == 1) {
      unsigned long long n = 1;
      while (continuation != 0 && b + n < first + count && m_decompressMap.Get(b + n) == 2) ++n;
      if (!ntfs_compress_cpp::Decompress(data + (b - first) * blockBytes, static_cast<unsigned int>(n * blockBytes)))
        ThrowCorruptUnit(firstCluster(b * k, k));
      b += n;
      continue;
    }
    if (entry != 0 && entry != continuation) {
      const unsigned long long u = m_unitCodes[entry] / blockSectors;
      for (unsigned long long s = 0; s + u <= k; s += u) {
        const unsigned long long head = m_srcBlockTable.Get(b * k + s);
        const unsigned long long tail = m_srcBlockTable.Get(b * k + s + u - 1);
        if (tail != 1 || head == 1) continue;
        if (!ntfs_compress_cpp::Decompress(data + (b - first) * blockBytes + s * sourceBytes, static_cast<unsigned int>(u * sourceBytes)))
          ThrowCorruptUnit(firstCluster(b * k + s, u));
      }
    }
    ++b;
  }
}

void NTFSProcessor::ApplyNewCompressionUnit(NTFSNonresAttr& extent) const {
  unsigned int k = 0;
  while ((1u << (k + 1)) <= m_enlargeFactor) ++k;
  const unsigned int e = extent.compressionUnit;
  if (e > k) {
    extent.compressionUnit = static_cast<unsigned char>(e - k);
  } else if (e != 0) {
    // The unit fits in one new cluster: nothing is left to compress.
    extent.compressionUnit = 0;
    extent.header.attrFlags.Set(static_cast<std::uint16_t>(extent.header.attrFlags.Get() & ~kAttrFlagCompressionMask));
  }
}

unsigned long long NTFSProcessor::NewCompressedBlocks(unsigned long long record, std::uint16_t attrId,
                                                      unsigned long long oldBytes, unsigned long long mapped,
                                                      unsigned long long real) const {
  if (const ComprSizePatch* patch = FindComprSizePatch(record, attrId)) return patch->blocks;
  const unsigned long long k = m_enlargeFactor;
  const unsigned long long old = oldBytes / (static_cast<unsigned long long>(blockSectors) * sectorSize);
  const unsigned long long rest = old > real ? old - real : 0;
  return mapped + rest / k + (rest % k != 0);
}

}  // namespace resizer
