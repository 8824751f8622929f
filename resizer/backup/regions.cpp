#include "resizer/backup/regions.h"

#include <algorithm>
#include <iterator>

#include "backup/volume_ioctl.h"
#include "file/file_error.h"
#include "resizer/backup/reader_ioctl.h"
#include "resizer/errors.h"
#include "resizer/progress.h"

namespace resizer {

namespace regions_cpp { namespace {

long long RoundDown(long long value, long long unit) { return value - value % unit; }

// Values at the top of the range stay where they are rather than overflow.
long long RoundUp(long long value, long long unit) {
  const long long rest = value % unit;
  if (rest == 0) return value;
  long long result = 0;
  if (__builtin_add_overflow(value, unit - rest, &result)) return RoundDown(value, unit);
  return result;
}

} }  // namespace regions_cpp

void RegionMerger::Add(long long start, long long length) {
  if (length < 1) return;
  long long end = 0;
  if (__builtin_add_overflow(start, length, &end)) end = ~0ull >> 1;
  // The first range that could touch: the last one starting at or before start.
  auto it = m_ranges.upper_bound(start);
  if (it != m_ranges.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      if (before->second >= end) return;
      start = before->first;
      it = before;
    }
  }
  while (it != m_ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = m_ranges.erase(it);
  }
  m_ranges.emplace(start, end);
}

void RegionMerger::Send(file_object& file, header_cache_ioctl::DataType type) const {
  for (const auto& [start, end] : m_ranges) {
    backupmedia::volume_ioctl request;
    request.code = backupmedia::kIoctlOpenVolumes;
    request.first = static_cast<std::uint64_t>(start);
    request.second = static_cast<std::uint64_t>(end - start);
    request.fourth = static_cast<std::uint32_t>(type);
    file.IOCTL(request);
    const Common::Error error = file.GetError();
    if (!error.Failed()) continue;
    if (error.GetCode() == File::kUnsupported) return;
    ThrowFileError(COMMON_LOCATION, ReadError::kCode, TEXT_RESERR_ReadError, error);
  }
}

SparsedRegions::SparsedRegions(long long size, long long padding) : m_padding(padding) {
  if (size < 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid region size");
  if (padding < 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid padding");
  const long long end = regions_cpp::RoundDown(size, kUnit);
  if (end > 0) m_regions.emplace(0, end);
}

void SparsedRegions::DoExclude(long long a, long long b, bool padded) {
  if (b < a || a < 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid region to exclude");
  if (a == b) return;
  if (padded && m_padding > 1) {
    a = std::max(0ll, a - a % m_padding - m_padding);
    b = regions_cpp::RoundUp(b, m_padding);
  }
  a = regions_cpp::RoundDown(a, kUnit);
  b = regions_cpp::RoundUp(b, kUnit);

  auto it = m_regions.lower_bound(a);
  // The region that starts before a and reaches into [a, b).
  if (it != m_regions.begin()) {
    auto before = std::prev(it);
    if (before->second > a) {
      const long long start = before->first;
      const long long end = before->second;
      m_regions.erase(before);
      if (a - start >= kMinimum) m_regions.emplace(start, a);
      if (end > b && end - b >= kMinimum) m_regions.emplace(b, end);
    }
  }
  it = m_regions.lower_bound(a);
  while (it != m_regions.end() && it->first < b) {
    const long long end = it->second;
    it = m_regions.erase(it);
    if (end > b) {
      if (end - b >= kMinimum) m_regions.emplace(b, end);
      break;
    }
  }
}

SparsedRegions& SparsedRegions::operator-=(const SparsedRegions& other) {
  if (other.m_padding != m_padding) ThrowInternal(COMMON_LOCATION, "Internal error: regions are not compatible");
  if (&other == this) {
    m_regions.clear();
    return *this;
  }
  for (const auto& [start, end] : other.m_regions) DoExclude(start, end, false);
  return *this;
}

void SparsedRegions::Sparse(file_object& file, ResizerCallback* callback) const {
  Progress progress(callback, nullptr);
  const unsigned long long total = m_regions.size();
  progress.Init(total, 1);
  unsigned long long done = 0;
  for (const auto& [start, end] : m_regions) {
    backupmedia::volume_ioctl request;
    request.code = kIoctlDeallocate;
    request.first = static_cast<std::uint64_t>(start);
    request.second = static_cast<std::uint64_t>(end - start);
    file.IOCTL(request);
    const Common::Error error = file.GetError();
    if (error.Failed()) {
      if (error.GetCode() == File::kUnsupported) {
        progress.Show(total);
        return;
      }
      ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, error);
    }
    progress.Show(++done);
  }
  ioctl_argument request{kIoctlDeallocateDone};
  file.IOCTL(request);
  const Common::Error error = file.GetError();
  if (error.Failed() && error.GetCode() != File::kUnsupported)
    ThrowFileError(COMMON_LOCATION, WriteError::kCode, TEXT_RESERR_WriteError, error);
}

}  // namespace resizer
