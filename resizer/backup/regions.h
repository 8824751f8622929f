#pragma once

// Two range sets over archive bytes. RegionMerger collects ranges about to
// be read (a stream's chunk area, file-system metadata) and announces them
// to the archive file as prefetch hints ("VNTD"), merged so that adjacent
// areas make one request. SparsedRegions starts from the whole file, takes
// out every range still in use and asks the file to deallocate the rest
// ("SDAT", then "SLCO"), in 4 KiB units and never a piece under 64 KiB.

#include <map>

#include "backup/crypt/crypt_ioctl.h"
#include "file/file.h"

class ResizerCallback;

namespace resizer {

class RegionMerger {
 public:
  // [start, start + length); ranges that overlap or touch become one.
  void Add(long long start, long long length);
  // One "VNTD" per range, ascending; 0x4000E ends the hints quietly, any
  // other refusal is the read error.
  void Send(file_object& file, header_cache_ioctl::DataType type) const;

  const std::map<long long, long long>& Ranges() const { return m_ranges; }

 private:
  std::map<long long, long long> m_ranges;  // start -> end
};

class SparsedRegions {
 public:
  static constexpr long long kUnit = 4096;
  static constexpr long long kMinimum = 65536;

  // The file's first `size` bytes (rounded down to the unit); `padding` is
  // the granule of the archive's stored areas.
  SparsedRegions(long long size, long long padding);

  // Takes [start, end) out. `padded`: the range is a stored area, which
  // starts one granule early and ends on a granule boundary.
  void DoExclude(long long start, long long end, bool padded);
  SparsedRegions& operator-=(const SparsedRegions& other);
  // "SDAT" per region, then "SLCO"; a file that answers 0x4000E gets no
  // more requests. Other refusals are the write error.
  void Sparse(file_object& file, ResizerCallback* callback) const;

  const std::map<long long, long long>& Regions() const { return m_regions; }
  long long GetPadding() const { return m_padding; }

 private:
  long long m_padding;
  std::map<long long, long long> m_regions;  // start -> end
};

}  // namespace resizer
