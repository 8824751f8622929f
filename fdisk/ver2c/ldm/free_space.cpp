#include "fdisk/ver2c/ldm/free_space.h"

#include <vector>

#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

void LdmFreeSpaceList::AddSpace(LdmFreeSpace* space) {
  space->next = m_first;
  m_first = space;
}

void LdmFreeSpaceList::AddSpace(unsigned long long start, unsigned long long size) {
  AddSpace(new LdmFreeSpace{start, size, nullptr});
}

void LdmFreeSpaceList::RemoveSpace(LdmFreeSpace* space) {
  for (LdmFreeSpace** link = &m_first; *link != nullptr; link = &(*link)->next) {
    if (*link != space) continue;
    *link = space->next;
    space->next = nullptr;
    return;
  }
}

void LdmFreeSpaceList::RemoveAll() {
  while (m_first != nullptr) {
    LdmFreeSpace* s = m_first;
    m_first = s->next;
    delete s;
  }
}

std::unique_ptr<LdmFreeSpaceList> LdmFreeSpaceList::Dup() const {
  auto copy = std::make_unique<LdmFreeSpaceList>();
  for (const LdmFreeSpace* s = m_first; s != nullptr; s = s->next) copy->AddSpace(s->start, s->size);
  return copy;
}

void LdmFreeSpaceList::AssignInOrder(const LdmFreeSpaceList& source) {
  if (&source == this) return;
  RemoveAll();
  LdmFreeSpace** tail = &m_first;
  for (const LdmFreeSpace* s = source.m_first; s != nullptr; s = s->next) {
    *tail = new LdmFreeSpace{s->start, s->size, nullptr};
    tail = &(*tail)->next;
  }
}

void LdmFreeSpaceList::TakeFrom(LdmFreeSpaceList& other) {
  if (&other == this) return;
  RemoveAll();
  m_first = other.m_first;
  other.m_first = nullptr;
}

void LdmFreeSpaceList::CutRegion(unsigned long long start, unsigned long long size) {
  const unsigned long long end = start + size;
  // Entries added during the cut go to the front and are not visited again.
  LdmFreeSpace* s = m_first;
  while (s != nullptr) {
    LdmFreeSpace* following = s->next;
    const unsigned long long entryEnd = s->start + s->size;
    if (s->size == 0 || end <= s->start || start > entryEnd - 1) {
      s = following;
      continue;
    }
    if (s->start < start) {
      LdmLogFast("CutRegion: Before subdisk");
      AddSpace(s->start, start - s->start);
      if (entryEnd > end) {
        LdmLogFast("CutRegion: After subdisk");
        AddSpace(end, entryEnd - end);
      }
    } else if (entryEnd <= end) {
      LdmLogFast("CutRegion: Full overlapped");
    } else {
      LdmLogFast("CutRegion: After subdisk");
      AddSpace(end, entryEnd - end);
    }
    RemoveSpace(s);
    delete s;
    s = following;
  }
}

void LdmFreeSpaceList::Sort() {
  std::vector<LdmFreeSpace*> all;
  for (LdmFreeSpace* s = m_first; s != nullptr; s = s->next) all.push_back(s);
  // Insertion sort keeps equal starts in their order; lists are short.
  for (std::size_t i = 1; i < all.size(); ++i)
    for (std::size_t j = i; j > 0 && all[j - 1]->start > all[j]->start; --j) std::swap(all[j - 1], all[j]);
  m_first = nullptr;
  for (auto it = all.rbegin(); it != all.rend(); ++it) AddSpace(*it);
}

unsigned long long LdmFreeSpaceList::Total() const {
  unsigned long long total = 0;
  for (const LdmFreeSpace* s = m_first; s != nullptr; s = s->next) total += s->size;
  return total;
}

}  // namespace Fdisk
