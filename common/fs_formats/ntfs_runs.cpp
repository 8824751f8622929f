#include "common/fs_formats/ntfs_runs.h"

#include <algorithm>
#include <cstring>

#include "common/fs_formats/ntfs_format.h"

namespace resizer {

MappingPairsReader::MappingPairsReader(const unsigned char* pairs, std::uint32_t available, std::uint64_t clusters)
    : m_pairs(pairs), m_available(available), m_clusters(clusters) {}

void MappingPairsReader::Rewind() {
  m_consumed = 0;
  m_lcn = 0;
}

bool MappingPairsReader::DecodeField(const unsigned char* bytes, unsigned int size, std::int64_t& value) {
  if (size < 1 || size > 8) return false;
  value = DecodeRunNumber(bytes, size);
  return true;
}

MappingPairsReader::Step MappingPairsReader::Next(std::uint64_t& lcn, std::uint64_t& length) {
  const std::uint32_t left = m_available - m_consumed;
  if (left == 0) return Step::kCorrupt;
  const unsigned char* position = m_pairs + m_consumed;
  const unsigned char h = *position;
  if (h == 0) return Step::kEnd;
  const unsigned int lengthSize = h & 0x0Fu;
  const unsigned int offsetSize = h >> 4;
  const std::uint32_t n = lengthSize + offsetSize + 1u;
  // The terminator must still fit behind the run.
  if (n >= left) return Step::kCorrupt;
  std::int64_t field = 0;
  if (!DecodeField(position + 1, lengthSize, field)) return Step::kCorrupt;
  const auto runLength = static_cast<std::uint64_t>(field);
  if (runLength == 0) return Step::kCorrupt;
  std::uint64_t runLcn = kSparseRunLcn;
  if (offsetSize != 0) {
    if (!DecodeField(position + 1 + lengthSize, offsetSize, field)) return Step::kCorrupt;
    const std::uint64_t next = m_lcn + static_cast<std::uint64_t>(field);
    // An offset that lands on the all-ones LCN names no cluster; it must not
    // turn an allocated run into a hole.
    if (next >= m_clusters || runLength > m_clusters - next) return Step::kCorrupt;
    m_lcn = next;
    runLcn = next;
  }
  m_consumed += n;
  lcn = runLcn;
  length = runLength;
  return Step::kRun;
}

std::uint32_t EncodeMappingPair(unsigned char* out, std::uint64_t lcn, std::uint64_t length,
                                std::uint64_t previousLcn) {
  unsigned char lengthBytes[8];
  unsigned char deltaBytes[8];
  const unsigned int l = EncodeRunNumber(lengthBytes, length);
  unsigned int o = 0;
  if (lcn != kSparseRunLcn) o = EncodeRunNumber(deltaBytes, lcn - previousLcn);
  if (out != nullptr) {
    out[0] = static_cast<unsigned char>(l | (o << 4));
    std::memcpy(out + 1, lengthBytes, l);
    std::memcpy(out + 1 + l, deltaBytes, o);
  }
  return 1 + l + o;
}

MappingPairsBuilder::MappingPairsBuilder(std::uint32_t limit) : m_limit(limit) { Reset(); }

void MappingPairsBuilder::Reset() {
  m_buffer.assign(1, 0);
  m_committed = 0;
  m_pendingLcn = kSparseRunLcn;
  m_pendingLength = 0;
  m_base = 0;
}

bool MappingPairsBuilder::TryAdd(std::uint64_t lcn, std::uint64_t length) {
  if (m_pendingLength != 0) {
    const bool continues = (lcn == kSparseRunLcn && m_pendingLcn == kSparseRunLcn) ||
                           (lcn != kSparseRunLcn && m_pendingLcn != kSparseRunLcn &&
                            lcn == m_pendingLcn + m_pendingLength);
    if (continues) {
      m_pendingLength += length;
      return true;
    }
    if (Encode(true) == 0) return false;
  }
  m_pendingLcn = lcn;
  m_pendingLength = length;
  return true;
}

std::uint32_t MappingPairsBuilder::TrySize() { return Encode(false); }

std::uint32_t MappingPairsBuilder::Encode(bool commit) {
  if (m_pendingLength == 0) return m_committed + 1;
  const std::uint32_t pair = EncodeMappingPair(nullptr, m_pendingLcn, m_pendingLength, m_base);
  if (pair + 1 > m_limit - std::min(m_limit, m_committed)) return 0;
  const std::uint32_t total = m_committed + pair + 1;
  m_buffer.resize(std::max<std::size_t>(m_buffer.size(), total));
  unsigned char* out = m_buffer.data() + m_committed;
  EncodeMappingPair(out, m_pendingLcn, m_pendingLength, m_base);
  out[pair] = 0;
  if (commit) {
    m_committed = total - 1;
    if (m_pendingLcn != kSparseRunLcn) m_base = m_pendingLcn;
    m_pendingLength = 0;
    m_pendingLcn = kSparseRunLcn;
  }
  return total;
}

}  // namespace resizer
