#pragma once

// Selecting engine objects for a while without disturbing the caller.
//
// A CurrentSection saves the engine's current objects (computer, disk,
// holder, the archive's point in time, the sort orders and the before/after
// switch) on the engine's property stack and puts them back when the scope
// ends, also when it ends by an exception. Sections nest; each restores
// what it saved. The property stack is process-wide and unguarded: one
// thread drives the engine.
//
// The engine hands out holders as addresses, and a listing of its queued
// operations (op_mode) builds its holders anew: the saved address then
// names nothing and the pop leaves no holder current. So a section also
// keeps which holder it was (its id, or its first sector for an area
// without one) and selects it again when the pop lost it or found another
// holder at its address.

namespace DaProcessor {

class CurrentSection {
 public:
  CurrentSection();
  ~CurrentSection();
  CurrentSection(const CurrentSection&) = delete;
  CurrentSection& operator=(const CurrentSection&) = delete;

 private:
  bool IsSavedHolder() const;

  bool m_hadHolder = false;
  unsigned long long m_id = 0;
  unsigned long long m_begin = 0;
};

// Ends a piece of engine work: writes the pending changes and unlocks the
// current holder's volume and the current disk's partition structure.
void DoneOperation();

}  // namespace DaProcessor
