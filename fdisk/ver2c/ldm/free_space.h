#pragma once

// Stretches of a dynamic disk's public area, as absolute sectors: the part
// the dynamic-disk code may use and the part of it no sub-disk occupies. A
// list is singly linked and owns its entries; new entries go first, so a
// list reads in the reverse order of addition.

#include <memory>

namespace Fdisk {

struct LdmFreeSpace {
  unsigned long long start = 0;
  unsigned long long size = 0;
  LdmFreeSpace* next = nullptr;
};

class LdmFreeSpaceList {
 public:
  LdmFreeSpaceList() = default;
  ~LdmFreeSpaceList() { RemoveAll(); }
  LdmFreeSpaceList(const LdmFreeSpaceList&) = delete;
  LdmFreeSpaceList& operator=(const LdmFreeSpaceList&) = delete;

  LdmFreeSpace* First() const { return m_first; }
  bool Empty() const { return m_first == nullptr; }
  // Takes the entry over and puts it first.
  void AddSpace(LdmFreeSpace* space);
  void AddSpace(unsigned long long start, unsigned long long size);
  // Unlinks the entry without freeing it; nothing when it is not listed.
  void RemoveSpace(LdmFreeSpace* space);
  void RemoveAll();
  // Copies of every entry; the copy reads in the reverse order.
  std::unique_ptr<LdmFreeSpaceList> Dup() const;
  // Copies of every entry in the same order, replacing what this list held.
  void AssignInOrder(const LdmFreeSpaceList& source);
  // Takes over the other list's entries, freeing its own.
  void TakeFrom(LdmFreeSpaceList& other);
  // Removes the sectors [start, start + size) from the stretches.
  void CutRegion(unsigned long long start, unsigned long long size);
  // By start, ascending.
  void Sort();
  unsigned long long Total() const;

 private:
  LdmFreeSpace* m_first = nullptr;
};

}  // namespace Fdisk
