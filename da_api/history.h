#pragma once

// The history of recorded property writes and the state stack.
//
// Every write that changes disks is recorded as a (property, value) item
// instead of being carried out; the list is the queue of pending
// operations. The pending state is computed by replaying it, a commit
// replays it for real, and undo and redo move a position within it (items
// from that position to the end are undone; they stay until discarded or
// redone). Undo and redo step over marks (items of `op_mark`), not over
// single items.
//
// The state stack saves single property values so that a caller can put
// them back later; its top is its first item.

#include "common/intrusive_list.h"
#include "da_api/da_property.h"

class history_item {
 public:
  // Takes the next process-wide serial number (the first is 1).
  history_item(da_property property, unsigned long long value);
  // Leaves the history and releases what the value owns (strings, records,
  // user operations; see the .cpp).
  ~history_item();
  history_item(const history_item&) = delete;
  history_item& operator=(const history_item&) = delete;

  // Appends a write (coalescing a repeated attribute write on the same
  // object) and answers its serial number.
  static unsigned int Store(da_property property, unsigned long long value);
  // Inserts a write just before the item being replayed (at the end when
  // none is) and answers its serial number.
  static unsigned int StoreCur(da_property property, unsigned long long value);

  // The (n+1)-th mark behind the redo position; null when fewer lie there.
  static history_item* FindUndoMark(unsigned int n);
  static unsigned long long GetUndoMark(unsigned int n);
  // The n-th mark after the redo position (the redo position itself for
  // 0); null when nothing is undone or the end comes first.
  static history_item* FindRedoMark(unsigned int n);
  // The value only when the item found is a mark.
  static unsigned long long GetRedoMark(unsigned int n);

  // Moves the redo position back item by item until `target` is undone.
  static void ProcessUndo(history_item* target);
  static void Undo(unsigned int n);
  static void UndoAll();
  static void Redo(unsigned int n);
  // Deletes the undone items; nothing is undone afterwards.
  static void DiscardRedo();

  history_item* GetNext() const { return m_link.Next(); }
  history_item* GetPrev() const { return m_link.Prev(); }
  // The items from this one to the end, this one included.
  unsigned int GetOrdinal() const;

  Common::IntrusiveLink<history_item> m_link;
  da_property property;
  unsigned long long value;
  unsigned int serial;
};

class history_item_list : public Common::IntrusiveList<history_item, &history_item::m_link> {
 public:
  ~history_item_list() { Clear(); }
};

history_item_list& GetHistory();
// The first undone item; null when nothing is undone.
history_item* GetRedoPosition();
void SetRedoPosition(history_item* item);
// The item being replayed (commit, progress pass, filtering).
history_item* GetCurrentHistoryItem();
void SetCurrentHistoryItem(history_item* item);
// The item before `item`; the last item for null.
history_item* GetPrevItem(history_item* item);
// Deletes every item; nothing is undone or current afterwards.
void ClearHistory();

// Undo (redo false) or redo n marks, or everything; the pending state is
// then recomputed.
void DaUndo(bool redo, bool all, unsigned int n);
unsigned long long DaGetUndoValue(bool redo, unsigned int n);
// Redo: nothing is undone. Undo: there is no mark to undo to.
bool DaIsUndoLocked(bool redo);

class stack_item {
 public:
  stack_item(da_property property, unsigned long long value);
  // Leaves the stack; frees a text the item still owns.
  ~stack_item();
  stack_item(const stack_item&) = delete;
  stack_item& operator=(const stack_item&) = delete;

  // Saves the property's current value (a mark for `stack_mark`) on top.
  // `unrecorded` tells whether the push itself stays out of the history.
  static void Push(da_property property, bool& unrecorded);
  // Restores the top entry (property 0: into its own property, else into
  // `property`), or for `stack_mark` every entry down to and including the
  // next mark. False when there was nothing to pop.
  static bool Pop(da_property property, bool& unrecorded);

  Common::IntrusiveLink<stack_item> m_link;
  da_property property;
  unsigned long long value;
  // The value is a text copy this item owns (a pushed label or merge
  // directory): the view that lent the text may be gone by the pop.
  bool ownsText = false;
};

class stack_item_list : public Common::IntrusiveList<stack_item, &stack_item::m_link> {
 public:
  ~stack_item_list() { Clear(); }
};

stack_item_list& GetStateStack();

// Inserts the writes before the item being executed that let a replayed
// operation list verify the state it was recorded in; answers the serial
// number of the closing `consistency` 0.
unsigned int StoreConsistency(bool full);
// Deletes every consistency block (and every `consistency` item) from the
// history; nothing is current afterwards.
void FilterHistory();

// The release of a value the history owns whose record type belongs to a
// later layer (merge and split parameters); answers the one before.
using HistoryRecordRelease = void (*)(unsigned long long value);
HistoryRecordRelease SetHistoryRecordRelease(da_property property, HistoryRecordRelease release);

// Properties 147 to 202 are switches and actions that act at once and are
// never recorded.
inline bool IsUnrecordedProperty(unsigned int property) { return property >= 147 && property <= 202; }
