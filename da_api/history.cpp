#include "da_api/history.h"

#include <map>

#include "da_api/context.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/file_op_list.h"
#include "da_api/progress.h"

namespace history_cpp { namespace {

unsigned int g_nextSerial = 1;
history_item* g_redo = nullptr;
history_item* g_current = nullptr;

std::map<unsigned int, HistoryRecordRelease>& RecordReleases() {
  static std::map<unsigned int, HistoryRecordRelease> releases;
  return releases;
}

bool IsCoalescedAttribute(da_property property, da_property& selector) {
  switch (property) {
    case prop_active:
    case prop_force_check:
    case prop_hidden:
    case prop_label:
    case prop_type:
    case prop_index:
      selector = prop_id;
      return true;
    case prop_lba_flag:
      selector = prop_cur_disk;
      return true;
    default:
      return false;
  }
}

} }  // namespace history_cpp

HistoryRecordRelease SetHistoryRecordRelease(da_property property, HistoryRecordRelease release) {
  HistoryRecordRelease previous = nullptr;
  auto found = history_cpp::RecordReleases().find(property);
  if (found != history_cpp::RecordReleases().end()) previous = found->second;
  if (release)
    history_cpp::RecordReleases()[property] = release;
  else
    history_cpp::RecordReleases().erase(property);
  return previous;
}

// ---- items ----

history_item::history_item(da_property p, unsigned long long v) : property(p), value(v), serial(history_cpp::g_nextSerial++) {}

history_item::~history_item() {
  // Positions never keep a deleted item.
  if (history_cpp::g_redo == this) history_cpp::g_redo = GetNext();
  if (history_cpp::g_current == this) history_cpp::g_current = nullptr;
  if (auto* owner = history_item_list::OwnerOf(this)) owner->Remove(this);
  switch (property) {
    case prop_archive_check_pits:
      delete[] reinterpret_cast<unsigned int*>(value);
      break;
    case prop_label:
    case prop_merge_set_path:
    case prop_split_add_path:
    case prop_split_del_path:
    case prop_merge_dir:
    case prop_file_delete:
    case prop_file_rename:
      delete[] reinterpret_cast<unsigned short*>(value);
      break;
    case prop_merge_params:
      delete[] reinterpret_cast<unsigned char*>(value);
      break;
    case prop_gpt_type:
    case prop_split_params:
      delete[] reinterpret_cast<unsigned char*>(value);
      break;
    case prop_user_op:
      if (auto* op = reinterpret_cast<DaUserOp*>(value)) {
        op->Discard();
        op->Destroy();
      }
      break;
    case prop_user_property:
      DaCallUserDeleteCallBack(serial);
      break;
    default: {
      // Records whose type belongs to a later layer (merge and split
      // parameters) are released by the function that layer registered.
      auto found = history_cpp::RecordReleases().find(property);
      if (found != history_cpp::RecordReleases().end() && value) found->second(value);
      break;
    }
  }
  value = 0;
}

unsigned int history_item::GetOrdinal() const {
  unsigned int n = 1;
  for (const history_item* i = GetNext(); i; i = i->GetNext()) ++n;
  return n;
}

history_item_list& GetHistory() {
  static history_item_list list;
  return list;
}

history_item* GetRedoPosition() { return history_cpp::g_redo; }
void SetRedoPosition(history_item* item) { history_cpp::g_redo = item; }
history_item* GetCurrentHistoryItem() { return history_cpp::g_current; }
void SetCurrentHistoryItem(history_item* item) { history_cpp::g_current = item; }

history_item* GetPrevItem(history_item* item) { return item ? item->GetPrev() : GetHistory().GetLast(); }

void ClearHistory() {
  // From the last item backwards, so that the redo position (moved on by
  // each destructor) never points at a freed item.
  history_cpp::g_redo = nullptr;
  history_cpp::g_current = nullptr;
  while (history_item* last = GetHistory().GetLast()) delete last;
  history_cpp::g_redo = nullptr;
}

unsigned int history_item::Store(da_property property, unsigned long long value) {
  auto* item = new history_item(property, value);
  history_item_list& list = GetHistory();
  da_property selector;
  if (history_cpp::IsCoalescedAttribute(property, selector)) {
    history_item* lastSelector = list.GetLast();
    if (lastSelector && lastSelector->property == selector) {
      history_item* earlier = lastSelector->GetPrev();
      if (earlier && earlier->property == prop_op_mark) earlier = earlier->GetPrev();
      if (earlier && earlier->property == property) {
        history_item* earlierSelector = earlier->GetPrev();
        if (earlierSelector && earlierSelector->property == selector &&
            earlierSelector->value == lastSelector->value) {
          // The earlier write, its mark and the repeated selection go; the
          // new write follows the first selection of the same object.
          history_cpp::g_redo = earlier;
          DiscardRedo();
        }
      }
    }
  }
  list.AddLast(item);
  return item->serial;
}

unsigned int history_item::StoreCur(da_property property, unsigned long long value) {
  auto* item = new history_item(property, value);
  history_item_list& list = GetHistory();
  if (history_cpp::g_current && list.Contains(history_cpp::g_current))
    list.AddAfter(history_cpp::g_current->GetPrev(), item);
  else
    list.AddLast(item);
  return item->serial;
}

// ---- undo and redo ----

history_item* history_item::FindUndoMark(unsigned int n) {
  for (history_item* i = GetPrevItem(history_cpp::g_redo); i; i = i->GetPrev()) {
    if (i->property != prop_op_mark) continue;
    if (n == 0) return i;
    --n;
  }
  return nullptr;
}

unsigned long long history_item::GetUndoMark(unsigned int n) {
  history_item* mark = FindUndoMark(n);
  return mark ? mark->value : 0;
}

history_item* history_item::FindRedoMark(unsigned int n) {
  if (!history_cpp::g_redo) return nullptr;
  if (n == 0) return history_cpp::g_redo;
  for (history_item* i = history_cpp::g_redo->GetNext(); i; i = i->GetNext()) {
    if (i->property != prop_op_mark) continue;
    if (--n == 0) return i;
  }
  return nullptr;
}

unsigned long long history_item::GetRedoMark(unsigned int n) {
  history_item* item = FindRedoMark(n);
  return item && item->property == prop_op_mark ? item->value : 0;
}

void history_item::ProcessUndo(history_item* target) {
  if (!target || !GetHistory().Contains(target)) return;
  for (history_item* i = GetPrevItem(history_cpp::g_redo); i; i = i->GetPrev()) {
    if (i->property == prop_user_op && i->value) reinterpret_cast<DaUserOp*>(i->value)->Undo();
    history_cpp::g_redo = i;
    if (i == target) return;
  }
}

void history_item::Undo(unsigned int n) { ProcessUndo(FindUndoMark(n)); }

void history_item::UndoAll() { ProcessUndo(GetHistory().GetFirst()); }

void history_item::Redo(unsigned int n) {
  if (history_cpp::g_redo) history_cpp::g_redo = FindRedoMark(n + 1);
}

void history_item::DiscardRedo() {
  history_item* first = history_cpp::g_redo;
  if (!first || !GetHistory().Contains(first)) {
    history_cpp::g_redo = nullptr;
    return;
  }
  while (history_item* last = GetHistory().GetLast()) {
    const bool done = last == first;
    delete last;
    if (done) break;
  }
  history_cpp::g_redo = nullptr;
}

void DaUndo(bool redo, bool all, unsigned int n) {
  if (all && redo)
    history_cpp::g_redo = nullptr;
  else if (all)
    history_item::UndoAll();
  else if (redo)
    history_item::Redo(n);
  else
    history_item::Undo(n);
  DaClearProgress();
  DaProgress(1);
}

unsigned long long DaGetUndoValue(bool redo, unsigned int n) {
  return redo ? history_item::GetRedoMark(n) : history_item::GetUndoMark(n);
}

bool DaIsUndoLocked(bool redo) { return redo ? history_cpp::g_redo == nullptr : history_item::FindUndoMark(0) == nullptr; }

// ---- the state stack ----

stack_item::stack_item(da_property p, unsigned long long v) : property(p), value(v) {}

stack_item::~stack_item() {
  if (auto* owner = stack_item_list::OwnerOf(this)) owner->Remove(this);
  if (ownsText) delete[] reinterpret_cast<unsigned short*>(value);
}

stack_item_list& GetStateStack() {
  static stack_item_list list;
  return list;
}

void stack_item::Push(da_property property, bool& unrecorded) {
  unrecorded = IsUnrecordedProperty(property);
  if (property == prop_stack_mark) {
    GetStateStack().AddFirst(new stack_item(property, 0));
    return;
  }
  const unsigned long long current = DaGetProperty(property);
  auto* item = new stack_item(property, current);
  if (property == prop_label || property == prop_merge_dir) {
    // The read lends the view's own text; keep a copy, so that the pop
    // restores the text as it was and never reads a freed view.
    item->value = reinterpret_cast<unsigned long long>(CloneStr(reinterpret_cast<const unsigned short*>(current)));
    item->ownsText = true;
  }
  GetStateStack().AddFirst(item);
}

bool stack_item::Pop(da_property property, bool& unrecorded) {
  unrecorded = true;
  stack_item_list& stack = GetStateStack();
  if (property == prop_stack_mark) {
    while (stack_item* top = stack.GetFirst()) {
      if (top->property == prop_stack_mark) {
        delete top;
        return true;
      }
      DaSetProperty(prop_pop, 0);
      // A pop that could not remove the entry must not loop for ever.
      if (stack.GetFirst() == top) delete top;
    }
    return false;
  }
  stack_item* top = stack.GetFirst();
  if (!top) return false;
  da_property restored = property;
  if (property == 0) {
    if (top->property == prop_stack_mark) {
      delete top;
      return true;
    }
    restored = top->property;
  }
  unrecorded = IsUnrecordedProperty(restored);
  unsigned long long value = top->value;
  // The write takes over a text the entry owned.
  top->ownsText = false;
  stack.Remove(top);
  delete top;
  context& c = GetContext();
  if (!unrecorded) {
    const bool saved = c.tmp;
    c.tmp = true;
    DaSetProperty(restored, value);
    c.tmp = saved;
  } else {
    DaSetProperty(restored, value);
  }
  return true;
}

// ---- consistency blocks ----

unsigned int StoreConsistency(bool full) {
  const unsigned long long filled = DaGetProperty(prop_is_context_filled);
  if (filled) {
    if (full) {
      history_item::StoreCur(prop_consistency, 2);
      if (DaGetProperty(prop_is_context)) {
        const context& c = GetContext();
        history_item::StoreCur(prop_begin, c.full_begin);
        history_item::StoreCur(prop_size, c.full_size);
      } else {
        history_item::StoreCur(prop_push, prop_stack_mark);
        history_item::StoreCur(prop_push, prop_computer);
        history_item::StoreCur(prop_push, prop_cur_disk);
        history_item::StoreCur(prop_push, prop_holder);
        history_item::StoreCur(prop_id, 1);
        history_item::StoreCur(prop_begin, DaGetProperty(prop_begin));
        history_item::StoreCur(prop_size, DaGetProperty(prop_size));
        history_item::StoreCur(prop_pop, prop_stack_mark);
      }
    }
    history_item::StoreCur(prop_consistency, 1);
    history_item::StoreCur(prop_is_context_filled, filled);
    history_item::StoreCur(prop_context_op, DaGetProperty(prop_context_op));
    history_item::StoreCur(prop_full_begin, DaGetProperty(prop_full_begin));
    if (!DaGetProperty(prop_easy_vol_disk)) history_item::StoreCur(prop_full_size, DaGetProperty(prop_full_size));
  } else {
    history_item::StoreCur(prop_consistency, 1);
    history_item::StoreCur(prop_is_context_filled, 0);
  }
  return history_item::StoreCur(prop_consistency, 0);
}

void FilterHistory() {
  bool inBlock = false;
  history_item* item = GetHistory().GetFirst();
  while (item) {
    history_cpp::g_current = item;
    history_item* next = item->GetNext();
    if (item->property == prop_consistency) {
      inBlock = item->value != 0;
      delete item;
    } else if (inBlock) {
      delete item;
    }
    item = next;
  }
  history_cpp::g_current = nullptr;
}
