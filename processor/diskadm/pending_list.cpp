#include "processor/diskadm/pending_list.h"

#include <utility>

namespace DaProcessor {

namespace pending_list_cpp { namespace {

struct CursorState {
  PendingOperationList* current = nullptr;
  unsigned int number = 0;
  unsigned int weightDone = 0;
};

CursorState g_cursor;

} }  // namespace pending_list_cpp

// Module figures shared with the walk (walk.cpp).
unsigned int g_pendingCount = 0;
unsigned int g_pendingTotalWeight = 0;
unsigned int g_pendingTotalAddon = 0;
bool g_pendingCleanupNeeded = false;

PendingOperationList_list& PendingOperations() {
  static PendingOperationList_list list;
  return list;
}

PendingOperationList::PendingOperationList(unsigned int operationCode, unsigned long long expected,
                                           Processor::String full, Processor::String name, Processor::String item)
    : fullText(std::move(full)),
      shortText(std::move(name)),
      itemText(std::move(item)),
      code(operationCode),
      duration(expected) {}

unsigned int PendingOperationList::GetOrdinal() const {
  unsigned int n = 1;
  for (const PendingOperationList* p = previous; p; p = p->previous) ++n;
  return n;
}

int PendingOperationList::GetText(Processor::String& out, bool wantShort) const {
  out = wantShort ? shortText : fullText;
  return out.length();
}

void PendingOperationList::SetNext() {
  if (pending_list_cpp::g_cursor.number >= g_pendingCount) return;
  if (pending_list_cpp::g_cursor.current) {
    pending_list_cpp::g_cursor.weightDone += pending_list_cpp::g_cursor.current->weight;
    pending_list_cpp::g_cursor.current = pending_list_cpp::g_cursor.current->next;
  } else {
    pending_list_cpp::g_cursor.current = PendingOperations().GetHead();
    pending_list_cpp::g_cursor.weightDone = 0;
  }
  ++pending_list_cpp::g_cursor.number;
}

void PendingOperationList::SetPrev() {
  if (pending_list_cpp::g_cursor.number < 2 || !pending_list_cpp::g_cursor.current) return;
  pending_list_cpp::g_cursor.current = pending_list_cpp::g_cursor.current->previous;
  if (pending_list_cpp::g_cursor.current) pending_list_cpp::g_cursor.weightDone -= pending_list_cpp::g_cursor.current->weight;
  --pending_list_cpp::g_cursor.number;
}

void PendingOperationList::SetCurrentNum(unsigned int n) {
  if (n == 0) {
    pending_list_cpp::g_cursor = pending_list_cpp::CursorState{};
    return;
  }
  // A number past the count would never be reached: SetNext stops there.
  if (n > g_pendingCount) n = g_pendingCount;
  if (n == 0) {
    pending_list_cpp::g_cursor = pending_list_cpp::CursorState{};
    return;
  }
  if (n == 1) {
    pending_list_cpp::g_cursor.current = PendingOperations().GetHead();
    pending_list_cpp::g_cursor.number = 1;
    pending_list_cpp::g_cursor.weightDone = 0;
    return;
  }
  while (pending_list_cpp::g_cursor.number != n) {
    const unsigned int before = pending_list_cpp::g_cursor.number;
    if (pending_list_cpp::g_cursor.number < n)
      SetNext();
    else
      SetPrev();
    // The list may hold fewer items than the count says (a walk that was
    // cut short); stop rather than spin.
    if (pending_list_cpp::g_cursor.number == before) break;
  }
}

unsigned int PendingOperationList::GetCurrentNum() { return pending_list_cpp::g_cursor.number; }
PendingOperationList* PendingOperationList::GetCurrent() { return pending_list_cpp::g_cursor.current; }
unsigned int PendingOperationList::GetCurrentCode() { return pending_list_cpp::g_cursor.current ? pending_list_cpp::g_cursor.current->code : 0; }

int PendingOperationList::GetCurrentText(Processor::String& out) {
  return pending_list_cpp::g_cursor.current ? pending_list_cpp::g_cursor.current->GetText(out, false) : 0;
}
int PendingOperationList::GetCurrentShortText(Processor::String& out) {
  return pending_list_cpp::g_cursor.current ? pending_list_cpp::g_cursor.current->GetText(out, true) : 0;
}
int PendingOperationList::GetCurrentItemText(Processor::String& out) {
  if (!pending_list_cpp::g_cursor.current) return 0;
  out = pending_list_cpp::g_cursor.current->itemText;
  return out.length();
}

void PendingOperationList::SetCleanupNeeded(bool flag) { g_pendingCleanupNeeded = flag; }
bool PendingOperationList::IsCleanupNeeded() { return g_pendingCleanupNeeded; }
unsigned int PendingOperationList::GetCount() { return g_pendingCount; }
unsigned int PendingOperationList::GetTotalWeight() { return g_pendingTotalWeight; }
unsigned int PendingOperationList::GetWeightDone() { return pending_list_cpp::g_cursor.weightDone; }
void PendingOperationList::SetTotalAddon(unsigned int addon) { g_pendingTotalAddon = addon; }
unsigned int PendingOperationList::GetTotalAddon() { return g_pendingTotalAddon; }

void PendingOperationList_list::AddFirst(PendingOperationList* item) {
  if (!item) return;
  item->previous = nullptr;
  item->next = m_head;
  if (m_head)
    m_head->previous = item;
  else
    m_tail = item;
  m_head = item;
}

void PendingOperationList_list::AddLast(PendingOperationList* item) {
  if (!item) return;
  item->next = nullptr;
  item->previous = m_tail;
  if (m_tail)
    m_tail->next = item;
  else
    m_head = item;
  m_tail = item;
}

void PendingOperationList_list::AddAfter(PendingOperationList* after, PendingOperationList* item) {
  if (!item) return;
  if (!after) {
    AddFirst(item);
    return;
  }
  item->previous = after;
  item->next = after->next;
  if (after->next)
    after->next->previous = item;
  else
    m_tail = item;
  after->next = item;
}

bool PendingOperationList_list::IsMember(const PendingOperationList* item) const {
  if (!item->previous && item != m_head) return false;
  if (!item->next && item != m_tail) return false;
  return true;
}

void PendingOperationList_list::Remove(PendingOperationList* item) {
  if (!item || !IsMember(item)) return;
  if (item->previous)
    item->previous->next = item->next;
  else
    m_head = item->next;
  if (item->next)
    item->next->previous = item->previous;
  else
    m_tail = item->previous;
  item->next = nullptr;
  item->previous = nullptr;
}

PendingOperationList* PendingOperationList_list::GetByOrdinal(unsigned int n) const {
  if (n == 0) return nullptr;
  PendingOperationList* p = m_head;
  for (unsigned int i = 1; p && i < n; ++i) p = p->next;
  return p;
}

unsigned int PendingOperationList_list::GetLen() const {
  unsigned int n = 0;
  for (const PendingOperationList* p = m_head; p; p = p->next) ++n;
  return n;
}

void PendingOperationList_list::Clear() {
  while (PendingOperationList* tail = m_tail) {
    Remove(tail);
    // The cursor never points at a freed item.
    if (tail == pending_list_cpp::g_cursor.current) pending_list_cpp::g_cursor = pending_list_cpp::CursorState{};
    delete tail;
  }
}

}  // namespace DaProcessor
