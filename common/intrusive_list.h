#pragma once

// A doubly linked list threaded through its members' own link fields: the
// member type holds an IntrusiveLink<T> and the list is named by that field,
// IntrusiveList<T, &T::m_link>. The link records which list holds it, so a
// membership test answers for this list only, and an item is in at most one
// list of a kind at a time. The list does not own its items except in
// Clear(), which deletes them.

#include <cstddef>

namespace Common {

template <class T, auto Link>
class IntrusiveList;

template <class T>
class IntrusiveLink {
 public:
  IntrusiveLink() = default;
  // A copied item is a new item: it is in no list.
  IntrusiveLink(const IntrusiveLink&) noexcept {}
  IntrusiveLink& operator=(const IntrusiveLink&) noexcept { return *this; }

  T* Next() const { return m_next; }
  T* Prev() const { return m_prev; }
  bool IsLinked() const { return m_owner != nullptr; }

 private:
  template <class U, auto Link>
  friend class IntrusiveList;

  T* m_next = nullptr;
  T* m_prev = nullptr;
  const void* m_owner = nullptr;
};

template <class T, auto Link>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  // Items outlive the list; they are left unlinked, never pointing at it.
  ~IntrusiveList() {
    while (m_head) Remove(m_head);
  }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  // The list that holds item, or null.
  static IntrusiveList* OwnerOf(const T* item) {
    return item ? static_cast<IntrusiveList*>(const_cast<void*>(LinkOf(item).m_owner)) : nullptr;
  }

  void AddFirst(T* item) { AddAfter(nullptr, item); }
  void AddLast(T* item) {
    if (!item) return;
    if (m_tail)
      AddAfter(m_tail, item);
    else
      AddAfter(nullptr, item);
  }
  // At the front when after is null. An item already in a list (this one or
  // another) stays where it is, and an `after` that is not in this list adds
  // nothing: an item is never in two lists.
  void AddAfter(T* after, T* item) {
    if (!item || LinkOf(item).m_owner) return;
    if (after && !Contains(after)) return;
    IntrusiveLink<T>& link = LinkOf(item);
    link.m_owner = this;
    link.m_prev = after;
    link.m_next = after ? LinkOf(after).m_next : m_head;
    if (link.m_next)
      LinkOf(link.m_next).m_prev = item;
    else
      m_tail = item;
    if (after)
      LinkOf(after).m_next = item;
    else
      m_head = item;
  }
  // An item that is not in this list is left alone.
  void Remove(T* item) {
    if (!Contains(item)) return;
    IntrusiveLink<T>& link = LinkOf(item);
    if (link.m_prev)
      LinkOf(link.m_prev).m_next = link.m_next;
    else
      m_head = link.m_next;
    if (link.m_next)
      LinkOf(link.m_next).m_prev = link.m_prev;
    else
      m_tail = link.m_prev;
    link.m_next = nullptr;
    link.m_prev = nullptr;
    link.m_owner = nullptr;
  }
  // Removes and deletes the items from the last backwards.
  void Clear() {
    while (T* item = m_tail) {
      Remove(item);
      delete item;
    }
  }

  bool Contains(const T* item) const { return item && LinkOf(item).m_owner == this; }
  T* GetFirst() const { return m_head; }
  T* GetLast() const { return m_tail; }
  bool IsEmpty() const { return m_head == nullptr; }
  unsigned int GetLen() const {
    unsigned int n = 0;
    for (const T* item = m_head; item; item = LinkOf(item).m_next) ++n;
    return n;
  }
  // 1-based; null for 0 and past the end.
  T* GetByOrdinal(unsigned int n) const {
    if (n == 0) return nullptr;
    T* item = m_head;
    while (item && --n) item = LinkOf(item).m_next;
    return item;
  }
  // 1-based place of an item in the list holding it, 0 when it is in none.
  static unsigned int OrdinalOf(const T* item) {
    if (!item || !LinkOf(item).m_owner) return 0;
    unsigned int n = 1;
    for (const T* p = LinkOf(item).m_prev; p; p = LinkOf(p).m_prev) ++n;
    return n;
  }

 private:
  static IntrusiveLink<T>& LinkOf(T* item) { return item->*Link; }
  static const IntrusiveLink<T>& LinkOf(const T* item) { return item->*Link; }

  T* m_head = nullptr;
  T* m_tail = nullptr;
};

}  // namespace Common
