#include <algorithm>
#include <cstring>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

namespace ntfs_runlist_cpp { namespace {

// Whether any bit of [from, to) is set; `to` is within the bitmap.
bool NTFSAnyBitSet(const Bitmap& bitmap, unsigned long long from, unsigned long long to) {
  const unsigned char* bits = bitmap.Bits();
  while (from < to && (from & 7) != 0) {
    if (bitmap.Get(from)) return true;
    ++from;
  }
  while (to - from >= 8) {
    if (bits[from >> 3] != 0) return true;
    from += 8;
  }
  for (; from < to; ++from)
    if (bitmap.Get(from)) return true;
  return false;
}

} }  // namespace ntfs_runlist_cpp

// ---- Runlist ---------------------------------------------------------------

namespace ntfs_runlist_cpp { namespace {

// A resident attribute has no pairs; the constructor refuses it before use.
const unsigned char* PairsOf(const NTFSNonresAttr& attr) {
  if (attr.header.nonResident == 0) return nullptr;
  return reinterpret_cast<const unsigned char*>(&attr) + attr.runsOffset.Get();
}

std::uint32_t PairBytesOf(const NTFSNonresAttr& attr) {
  if (attr.header.nonResident == 0) return 0;
  const std::uint32_t length = attr.header.attrLength.Get();
  const std::uint32_t offset = attr.runsOffset.Get();
  return offset < length ? length - offset : 0;
}

} }  // namespace ntfs_runlist_cpp

NTFSProcessor::Runlist::Runlist(const NTFSProcessor& owner, const NTFSAttrHeader& attr)
    : m_owner(owner),
      m_attr(reinterpret_cast<const NTFSNonresAttr&>(attr)),
      m_reader(ntfs_runlist_cpp::PairsOf(m_attr), ntfs_runlist_cpp::PairBytesOf(m_attr), owner.ClusterCount()) {
  if (attr.nonResident == 0) ThrowInternal(COMMON_LOCATION, "Internal error: only non-resident attribute has runlist");
}

void NTFSProcessor::Runlist::Rewind() { m_reader.Rewind(); }

long long NTFSProcessor::Runlist::DecodeNumber(const unsigned char* bytes, unsigned char size) {
  std::int64_t value = 0;
  if (!MappingPairsReader::DecodeField(bytes, size, value))
    ThrowDamage<CorruptRunList>(COMMON_LOCATION, "runlist", kDamageSingle, kDamageNoOffset,
                                "a field of %u bytes does not decode", static_cast<unsigned int>(size));
  return value;
}

bool NTFSProcessor::Runlist::GetRun(unsigned long long& lcn, unsigned long long& length) {
  std::uint64_t runLcn = 0;
  std::uint64_t runLength = 0;
  switch (m_reader.Next(runLcn, runLength)) {
    case MappingPairsReader::Step::kEnd:
      return false;
    case MappingPairsReader::Step::kCorrupt:
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "runlist", kDamageSingle, kDamageNoOffset,
                                  "a mapping pair that does not decode");
    case MappingPairsReader::Step::kRun:
      break;
  }
  lcn = runLcn;
  length = runLength;
  return true;
}

// ---- CountingRunlist -------------------------------------------------------

NTFSProcessor::CountingRunlist::CountingRunlist(const NTFSProcessor& owner, const NTFSAttrHeader& attr)
    : Runlist(owner, attr) {
  Init();
}

void NTFSProcessor::CountingRunlist::Init() {
  m_vcn = 0;
  m_lastEnd = 0;
  std::fill(std::begin(m_counts), std::end(m_counts), 0);
}

void NTFSProcessor::CountingRunlist::Rewind() {
  Runlist::Rewind();
  Init();
}

bool NTFSProcessor::CountingRunlist::GetRun(unsigned long long& lcn, unsigned long long& length) {
  if (!Runlist::GetRun(lcn, length)) return false;
  const unsigned long long start = m_vcn;
  const unsigned long long end = start + length;
  if (lcn != kNone) {
    const unsigned long long previous = m_lastEnd;
    m_lastEnd = end;
    for (unsigned int k = 0; k < 8; ++k) {
      const unsigned long long unit = 1ull << k;
      const unsigned long long s = start >> k;
      const unsigned long long p = previous / unit + (previous % unit != 0);
      const unsigned long long e = end / unit + (end % unit != 0);
      // A block shared with the previous allocated run is counted once.
      m_counts[k] += e - std::max(s, p);
    }
  }
  m_vcn = end;
  return true;
}

unsigned long long NTFSProcessor::CountingRunlist::ReqBlocks(std::uint32_t k) const {
  if (k > 7) ThrowInternal(COMMON_LOCATION, "Internal error: invalid index CountingRunlist::ReqBlocks");
  return m_counts[k];
}

// ---- StoredRunlist ---------------------------------------------------------

NTFSProcessor::StoredRunlist::StoredRunlist() {
  m_runs.reserve(2);
  m_runs.push_back({0, kNone});
}

void NTFSProcessor::StoredRunlist::Clear() {
  m_runs.clear();
  m_runs.push_back({0, kNone});
  m_order.clear();
  m_sorted = false;
}

void NTFSProcessor::StoredRunlist::Add(unsigned long long vcn, unsigned long long lcn, unsigned long long length) {
  const unsigned long long end = EndVcn();
  if (vcn != end || length == 0 || m_sorted || length > kNone - vcn)
    ThrowInternal(COMMON_LOCATION, "Internal error: invalid call of StoredRunlist::Add");
  const std::uint32_t count = Count();
  if (count != 0 && lcn != kNone) {
    const Pair& last = m_runs[count - 1];
    if (last.lcn != kNone && lcn == last.lcn + (end - last.vcn)) {
      m_runs.back().vcn = vcn + length;
      return;
    }
  }
  m_runs.back() = {vcn, lcn};
  m_runs.push_back({vcn + length, kNone});
}

void NTFSProcessor::StoredRunlist::Sort() {
  if (m_sorted) ThrowInternal(COMMON_LOCATION, "Internal error: runlist is already sorting");
  const std::uint32_t count = Count();
  m_order.resize(count + 1);
  for (std::uint32_t i = 0; i <= count; ++i) m_order[i] = i;
  std::sort(m_order.begin(), m_order.begin() + count,
            [this](std::uint32_t a, std::uint32_t b) { return m_runs[a].lcn < m_runs[b].lcn; });
  m_sorted = true;
}

unsigned long long NTFSProcessor::StoredRunlist::FindVCN(unsigned long long vcn, unsigned long long& count) const {
  // The last pair whose VCN is at most `vcn`, sentinel included.
  auto it = std::upper_bound(m_runs.begin(), m_runs.end(), vcn,
                             [](unsigned long long v, const Pair& p) { return v < p.vcn; });
  if (it == m_runs.begin()) {
    count = 0;
    return kNone;
  }
  --it;
  const auto index = static_cast<std::size_t>(it - m_runs.begin());
  if (index + 1 == m_runs.size()) {
    count = 0;
    return kNone;
  }
  count = m_runs[index + 1].vcn - vcn;
  return it->lcn == kNone ? kNone : it->lcn + (vcn - it->vcn);
}

unsigned long long NTFSProcessor::StoredRunlist::FindLCN(unsigned long long lcn) const {
  if (!m_sorted) ThrowInternal(COMMON_LOCATION, "Internal error: runlist is not sorting yet");
  const std::uint32_t count = Count();
  if (count == 0 || lcn < m_runs[m_order[0]].lcn) return kNone;
  // The last run in LCN order whose LCN is at most `lcn`.
  auto it = std::upper_bound(m_order.begin(), m_order.begin() + count, lcn,
                             [this](unsigned long long l, std::uint32_t i) { return l < m_runs[i].lcn; });
  const std::uint32_t run = *(it - 1);
  if (m_runs[run].lcn == kNone) return kNone;
  const unsigned long long vcn = lcn - m_runs[run].lcn + m_runs[run].vcn;
  return vcn < m_runs[run + 1].vcn ? vcn : kNone;
}

void NTFSProcessor::StoredRunlist::CopyToBitmap(Bitmap& bitmap, std::uint32_t factor) const {
  const std::uint32_t count = Count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned long long lcn = m_runs[i].lcn;
    if (lcn == kNone) continue;
    const unsigned long long end = lcn + Length(i);
    if (end < lcn || (factor != 0 && end > kNone / factor)) Bitmap::InvalidBitmapIndex();
    const unsigned long long from = lcn * factor;
    const unsigned long long to = end * factor;
    // Two runs over one cluster: the volume's allocation is inconsistent.
    if (ntfs_runlist_cpp::NTFSAnyBitSet(bitmap, std::min(from, bitmap.Count()), std::min(to, bitmap.Count())))
      ThrowDamage<CorruptRunList>(COMMON_LOCATION, "cluster", lcn, kDamageNoOffset, "held by two runs");
    bitmap.SetRange(from, to, true);
  }
}

// ---- RunlistBuilder --------------------------------------------------------

unsigned int NTFSProcessor::RunlistBuilder::EncodeNumber(unsigned char* out, unsigned long long value) {
  return EncodeRunNumber(out, value);
}

void NTFSProcessor::RunlistBuilder::Add(unsigned long long lcn, unsigned long long length) {
  if (length == 0) ThrowInternal(COMMON_LOCATION, "Internal error: attempt to add empty run");
  if (!TryAdd(lcn, length)) throw FullCopyingRequired(COMMON_LOCATION);
}

std::uint32_t NTFSProcessor::RunlistBuilder::Size() {
  const std::uint32_t size = TrySize();
  if (size == 0) throw FullCopyingRequired(COMMON_LOCATION);
  return size;
}

}  // namespace resizer
