#include "processor/diskadm/current_section.h"

#include "processor/diskadm/engine.h"

namespace DaProcessor {

CurrentSection::CurrentSection() {
  DaSet(prop_push, prop_stack_mark);
  // Only an archive computer has points in time; on any other computer the
  // read answers an error and nothing is worth saving.
  if (DaGet(prop_computer_archive) != 0) DaSet(prop_push, prop_archive_pit_cur);
  for (da_property saved : {prop_computer, prop_cur_disk, prop_sort_disk, prop_holder, prop_original,
                            prop_sort_numbers, prop_sort_letters})
    DaSet(prop_push, saved);
  m_hadHolder = DaGet(prop_holder) != 0;
  if (m_hadHolder) {
    m_id = DaGet(prop_id);
    m_begin = DaGet(prop_begin);
  }
}

// The pop finds its holder by address among the live ones; a holder built
// anew may sit at the freed one's address, and the pop then selects it.
bool CurrentSection::IsSavedHolder() const {
  if (DaGet(prop_holder) == 0) return false;
  return m_id != 0 ? DaGet(prop_id) == m_id : DaGet(prop_id) == 0 && DaGet(prop_begin) == m_begin;
}

CurrentSection::~CurrentSection() {
  DaSet(prop_pop, prop_stack_mark);
  if (!m_hadHolder || IsSavedHolder()) return;
  // Outside the history, like the pop itself: selecting again is no step
  // of the caller's to replay.
  DaSet(prop_push, prop_tmp);
  DaSet(prop_tmp, 1);
  if (m_id != 0)
    DaSet(prop_id, m_id);
  else
    DaSet(prop_find_interior, m_begin);
  DaSet(prop_pop, prop_tmp);
}

void DoneOperation() {
  DaSet(prop_flush, 0);
  DaSet(prop_lock, 0);
  DaSet(prop_lock_part_struc, 0);
}

}  // namespace DaProcessor
