#ifndef KESTROM_RESIZER_NTFS_NTFS_RUNS_H
#define KESTROM_RESIZER_NTFS_NTFS_RUNS_H

// Mapping pairs, the on-disk form of a non-resident attribute's runs. The
// imaging processor and the NTFS driver both read and write run lists only
// through this unit, so that both check runs and pick field sizes alike.

#include <cstdint>
#include <vector>

namespace resizer {

// The LCN of a sparse run (a run without clusters).
inline constexpr std::uint64_t kSparseRunLcn = ~0ull;

// Reads the mapping pairs of one extent one run at a time. Every allocated
// run must lie within the volume's `clusters` clusters. The pairs must not
// move while the reader is in use.
class MappingPairsReader {
 public:
  enum class Step { kRun, kEnd, kCorrupt };

  MappingPairsReader(const unsigned char* pairs, std::uint32_t available, std::uint64_t clusters);
  void Rewind();
  // The next run (lcn kSparseRunLcn for a sparse run). kEnd at the
  // terminator; kCorrupt for a field size above 8, a zero length, a run
  // outside the volume or pairs without room for their terminator.
  Step Next(std::uint64_t& lcn, std::uint64_t& length);
  // Bytes of the runs read so far, the terminator not included.
  std::uint32_t Consumed() const { return m_consumed; }

  // The signed little-endian field of `size` bytes; false for sizes other
  // than 1 to 8.
  static bool DecodeField(const unsigned char* bytes, unsigned int size, std::int64_t& value);

 private:
  const unsigned char* m_pairs;
  std::uint32_t m_available;
  std::uint64_t m_clusters;
  std::uint32_t m_consumed = 0;
  std::uint64_t m_lcn = 0;
};

// Writes one run as a mapping pair at `out` (null: only the size) and
// answers its bytes. The offset is the difference from `previousLcn` taken
// in 64 bits, in the fewest bytes that hold it signed; a sparse run has no
// offset field. At most 17 bytes are written.
std::uint32_t EncodeMappingPair(unsigned char* out, std::uint64_t lcn, std::uint64_t length,
                                std::uint64_t previousLcn);

// Encodes runs into mapping pairs within a byte limit, merging a run that
// continues the previous one.
class MappingPairsBuilder {
 public:
  explicit MappingPairsBuilder(std::uint32_t limit);
  void Reset();
  // false, with nothing changed, when the pending run no longer fits the
  // limit once the new run cannot be merged into it.
  bool TryAdd(std::uint64_t lcn, std::uint64_t length);
  // Encodes the pending run and the terminator behind the committed runs and
  // answers the total bytes; 0 when they exceed the limit.
  std::uint32_t TrySize();
  // The encoded bytes after a successful TrySize.
  const unsigned char* Data() const { return m_buffer.data(); }

 private:
  std::uint32_t Encode(bool commit);
  std::vector<unsigned char> m_buffer;
  std::uint32_t m_limit;
  std::uint32_t m_committed = 0;
  std::uint64_t m_pendingLcn = kSparseRunLcn;
  std::uint64_t m_pendingLength = 0;
  std::uint64_t m_base = 0;
};

}  // namespace resizer

#endif  // KESTROM_RESIZER_NTFS_NTFS_RUNS_H
