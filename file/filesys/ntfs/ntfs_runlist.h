#pragma once

// The runs of a non-resident NTFS attribute: a virtual-cluster-to-volume
// mapping that grows, is cut and is encoded back into mapping pairs. The
// pairs are read and written through the unit the imaging processor uses
// (common/fs_formats/ntfs_runs.h), so both refuse and encode runs alike.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ntfs {

struct Run {
  static constexpr std::uint64_t kSparse = ~0ull;

  std::uint64_t lcn = kSparse;  // kSparse: no clusters on disk
  std::uint64_t vcn = 0;
  std::uint32_t length = 0;  // clusters

  bool IsSparse() const { return lcn == kSparse; }
  std::uint64_t End() const { return vcn + length; }
  // The run as one mapping pair at `out` (null: only the size) after the
  // previous allocated run's LCN; the bytes it takes.
  std::uint32_t Encode(std::uint64_t previousLcn, unsigned char* out) const;
};

// Frees clusters in the volume bitmap; the driver's cluster allocator.
class ClusterFreer {
 public:
  virtual ~ClusterFreer() = default;
  virtual void Free(std::uint64_t lcn, std::uint64_t length) = 0;
};

class RunList {
 public:
  using Runs = std::vector<Run>;
  using const_iterator = Runs::const_iterator;
  using Extent = std::pair<std::uint64_t, std::uint32_t>;  // LCN, clusters

  RunList() = default;
  // Decodes the mapping pairs of an extent covering VCNs lowestVcn to
  // highestVcn on a volume of `clusters` clusters. 0x4000D for pairs the
  // shared reader refuses, a run of 2^32 clusters or more, and runs that
  // do not cover exactly the extent's VCNs, placed from `pairsByte`, the
  // byte of the volume where the pairs start, when it is known.
  RunList(const unsigned char* pairs, std::uint32_t available, std::uint64_t lowestVcn, std::uint64_t highestVcn,
          std::uint64_t clusters, unsigned long long pairsByte = Common::kNoDamageOffset);
  // One run per extent, VCNs consecutive from startVcn, nothing merged.
  RunList(const std::vector<Extent>& extents, std::uint64_t startVcn);
  // The runs as given; their VCNs must follow each other.
  explicit RunList(Runs runs) : m_runs(std::move(runs)) {}

  const_iterator begin() const { return m_runs.begin(); }
  const_iterator end() const { return m_runs.end(); }
  std::size_t size() const { return m_runs.size(); }
  bool empty() const { return m_runs.empty(); }
  const Run& operator[](std::size_t i) const { return m_runs[i]; }

  // The run holding `vcn`, or end().
  const_iterator find_for(std::uint64_t vcn) const;
  // Appends at the end of the list, merging with the last run where the two
  // continue each other on the volume (or are both sparse).
  void add(const Run& run);
  // Appends the range; only its first run may merge.
  void add(const_iterator first, const_iterator last);
  // Moves the part from `vcn` on into the result, splitting a run at `vcn`.
  RunList shrink(std::uint64_t vcn);
  // Frees every allocated run (a failure of one does not stop the others)
  // and empties the list.
  void free_on_disk(ClusterFreer& freer);

  // The mapping pairs of the range and the terminator; the bytes written.
  std::uint32_t rep(unsigned char* out, const_iterator first, const_iterator last) const;
  std::uint32_t rep_size(const_iterator first, const_iterator last) const;

  // The cached size of the whole list's encoding, if still valid.
  bool RepSizeValid() const { return (m_flags & kRepSizeValid) != 0; }
  std::uint32_t CachedRepSize() const { return m_repSize; }
  void SetRepSize(std::uint32_t size) {
    m_repSize = size;
    m_flags |= kRepSizeValid;
  }

 private:
  static constexpr unsigned char kRepSizeValid = 1;
  void Changed() { m_flags &= static_cast<unsigned char>(~kRepSizeValid); }

  Runs m_runs;
  std::uint32_t m_repSize = 0;
  unsigned char m_flags = 0;
};

}  // namespace ntfs
