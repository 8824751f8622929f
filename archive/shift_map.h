#pragma once

// Where copied chunks now lie: a map from a chunk's old archive position to
// its new one, filled by chunk writers (through OffsetSetter, possibly on a
// writer's output thread) while the copier reads it. Every operation takes
// the map's lock.

#include <cstddef>
#include <map>
#include <mutex>

#include "common/error.h"

namespace Archive {

class ShiftMap {
 public:
  ShiftMap() = default;
  ShiftMap(const ShiftMap&) = delete;
  ShiftMap& operator=(const ShiftMap&) = delete;

  // Records (or replaces) the new position of the chunk first found at
  // `oldPosition`.
  void Insert(long long oldPosition, long long newPosition);
  // True with the new position when `oldPosition` is recorded.
  bool Find(long long oldPosition, long long& newPosition) const;
  // The new position of a chunk recorded before; one never recorded is
  // damage (0x4000D): a block list names a chunk no earlier copy placed.
  [[nodiscard]] Common::Error Search(long long oldPosition, long long& newPosition) const;
  std::size_t Size() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::map<long long, long long> m_positions;
};

}  // namespace Archive
