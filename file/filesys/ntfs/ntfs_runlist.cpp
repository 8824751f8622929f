#include "file/filesys/ntfs/ntfs_runlist.h"

#include <algorithm>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "common/fs_formats/ntfs_runs.h"

namespace ntfs {

namespace ntfs_runlist_cpp { namespace {


} }  // namespace ntfs_runlist_cpp

std::uint32_t Run::Encode(std::uint64_t previousLcn, unsigned char* out) const {
  return resizer::EncodeMappingPair(out, IsSparse() ? resizer::kSparseRunLcn : lcn, length, previousLcn);
}

RunList::RunList(const unsigned char* pairs, std::uint32_t available, std::uint64_t lowestVcn,
                 std::uint64_t highestVcn, std::uint64_t clusters, unsigned long long pairsByte) {
  // The smallest run takes two bytes.
  m_runs.reserve(available / 5);
  resizer::MappingPairsReader reader(pairs, available, clusters);
  std::uint64_t vcn = lowestVcn;
  const auto byteOf = [pairsByte](std::uint32_t at) {
    return pairsByte == Common::kNoDamageOffset ? pairsByte : pairsByte + at;
  };
  for (;;) {
    std::uint64_t lcn = 0;
    std::uint64_t length = 0;
    const std::uint32_t pairAt = reader.Consumed();
    const auto step = reader.Next(lcn, length);
    if (step == resizer::MappingPairsReader::Step::kEnd) break;
    if (step == resizer::MappingPairsReader::Step::kCorrupt) File::ThrowCorruptedAt(COMMON_LOCATION, "run list", lowestVcn, byteOf(pairAt), "a mapping pair at VCN %llu does not decode", static_cast<unsigned long long>(vcn));
    // A run keeps a 32-bit length; a negative one reads as a huge one.
    if (length > 0xFFFFFFFFull || length > ~0ull - vcn) File::ThrowCorruptedAt(COMMON_LOCATION, "run list", lowestVcn, byteOf(pairAt), "a run of %llu clusters at VCN %llu", static_cast<unsigned long long>(length), static_cast<unsigned long long>(vcn));
    m_runs.push_back({lcn == resizer::kSparseRunLcn ? Run::kSparse : lcn, vcn, static_cast<std::uint32_t>(length)});
    vcn += length;
  }
  const bool covered = highestVcn == ~0ull ? (m_runs.empty() && lowestVcn == 0) : vcn == highestVcn + 1;
  // Coverage is a sum over every pair: the list is placed at its first.
  if (!covered) File::ThrowCorruptedAt(COMMON_LOCATION, "run list", lowestVcn, byteOf(0), "runs end at VCN %llu, the attribute at %llu", static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(highestVcn));
  SetRepSize(reader.Consumed() + 1);
}

RunList::RunList(const std::vector<Extent>& extents, std::uint64_t startVcn) {
  m_runs.reserve(extents.size());
  std::uint64_t vcn = startVcn;
  for (const Extent& extent : extents) {
    m_runs.push_back({extent.first, vcn, extent.second});
    vcn += extent.second;
  }
}

RunList::const_iterator RunList::find_for(std::uint64_t vcn) const {
  if (m_runs.empty() || vcn < m_runs.front().vcn || vcn >= m_runs.back().End()) return m_runs.end();
  return std::find_if(m_runs.begin(), m_runs.end(), [vcn](const Run& run) { return run.End() > vcn; });
}

void RunList::add(const Run& run) {
  Changed();
  if (!m_runs.empty()) {
    Run& last = m_runs.back();
    const bool continues = last.IsSparse() ? run.IsSparse() : (!run.IsSparse() && last.lcn + last.length == run.lcn);
    // The merged run must still have a 32-bit length.
    if (continues && run.length <= 0xFFFFFFFFu - last.length) {
      last.length += run.length;
      return;
    }
  }
  Run appended = run;
  appended.vcn = m_runs.empty() ? 0 : m_runs.back().End();
  m_runs.push_back(appended);
}

void RunList::add(const_iterator first, const_iterator last) {
  if (first == last) return;
  add(*first);
  for (++first; first != last; ++first) {
    Run appended = *first;
    appended.vcn = m_runs.back().End();
    m_runs.push_back(appended);
  }
}

RunList RunList::shrink(std::uint64_t vcn) {
  RunList result;
  const auto found = find_for(vcn);
  auto from = m_runs.begin() + (found - m_runs.cbegin());
  if (from != m_runs.end() && vcn != from->vcn) {
    const auto kept = static_cast<std::uint32_t>(vcn - from->vcn);
    Run tail{from->IsSparse() ? Run::kSparse : from->lcn + kept, vcn, from->length - kept};
    from->length = kept;
    result.m_runs.push_back(tail);
    ++from;
  }
  result.m_runs.insert(result.m_runs.end(), from, m_runs.end());
  m_runs.erase(from, m_runs.end());
  Changed();
  return result;
}

void RunList::free_on_disk(ClusterFreer& freer) {
  for (const Run& run : m_runs) {
    if (run.IsSparse()) continue;
    try {
      freer.Free(run.lcn, run.length);
    } catch (const Common::Error&) {
      // One bad extent must not keep the others allocated.
    }
  }
  m_runs.clear();
  Changed();
}

std::uint32_t RunList::rep(unsigned char* out, const_iterator first, const_iterator last) const {
  std::uint32_t used = 0;
  std::uint64_t previous = 0;
  for (; first != last; ++first) {
    used += first->Encode(previous, out == nullptr ? nullptr : out + used);
    if (!first->IsSparse()) previous = first->lcn;
  }
  if (out != nullptr) out[used] = 0;
  return used + 1;
}

std::uint32_t RunList::rep_size(const_iterator first, const_iterator last) const { return rep(nullptr, first, last); }

}  // namespace ntfs
