#include "archive/offset_setter.h"

#include "archive/shift_map.h"
#include "common/sync.h"
#include "file/file.h"

namespace Archive {

void OffsetSetter::Add(const long long& position) const {
  if (m_item) m_item->IncreaseOffset(position);
  if (m_target) {
    *m_target = WrappingAdd(*m_target, position);
    if (m_map) m_map->Insert(m_key, *m_target);
  }
  if (m_event) m_event->Set();
}

}  // namespace Archive
