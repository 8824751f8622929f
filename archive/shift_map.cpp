#include "archive/shift_map.h"

#include "archive/errors.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

void ShiftMap::Insert(long long oldPosition, long long newPosition) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_positions[oldPosition] = newPosition;
}

bool ShiftMap::Find(long long oldPosition, long long& newPosition) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const auto it = m_positions.find(oldPosition);
  if (it == m_positions.end()) return false;
  newPosition = it->second;
  return true;
}

Common::Error ShiftMap::Search(long long oldPosition, long long& newPosition) const {
  if (Find(oldPosition, newPosition)) return Common::Error();
  return Damage(COMMON_LOCATION, "block",
                DamageReason("no chunk was moved from archive byte %lld, which a list names", oldPosition));
}

std::size_t ShiftMap::Size() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_positions.size();
}

void ShiftMap::Clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_positions.clear();
}

}  // namespace Archive
