#pragma once

// Selecting engine objects for a while without disturbing the caller.
//
// A CurrentSection saves the engine's current objects (computer, disk,
// holder, the archive's point in time, the sort orders and the before/after
// switch) on the engine's property stack and puts them back when the scope
// ends, also when it ends by an exception. Sections nest; each restores
// what it saved. The property stack is process-wide and unguarded: one
// thread drives the engine.

namespace DaProcessor {

class CurrentSection {
 public:
  CurrentSection();
  ~CurrentSection();
  CurrentSection(const CurrentSection&) = delete;
  CurrentSection& operator=(const CurrentSection&) = delete;
};

// Ends a piece of engine work: writes the pending changes and unlocks the
// current holder's volume and the current disk's partition structure.
void DoneOperation();

}  // namespace DaProcessor
