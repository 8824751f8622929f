#include "fdisk/computer_list.h"

#include <algorithm>

#include "fdisk/computer.h"

bool da_computer_list::Contains(const da_computer* computer) const {
  return computer && std::find(m_items.begin(), m_items.end(), computer) != m_items.end();
}

void da_computer_list::AddFirst(da_computer* computer) {
  if (!computer || Contains(computer)) return;
  m_items.insert(m_items.begin(), computer);
}

void da_computer_list::AddLast(da_computer* computer) {
  if (!computer || Contains(computer)) return;
  m_items.push_back(computer);
}

void da_computer_list::AddAfter(da_computer* after, da_computer* computer) {
  if (!computer || Contains(computer)) return;
  if (!after) {
    AddFirst(computer);
    return;
  }
  auto it = std::find(m_items.begin(), m_items.end(), after);
  if (it == m_items.end()) return;
  m_items.insert(it + 1, computer);
}

void da_computer_list::Remove(da_computer* computer) {
  auto it = std::find(m_items.begin(), m_items.end(), computer);
  if (it != m_items.end()) m_items.erase(it);
}

void da_computer_list::Clear() {
  while (!m_items.empty()) {
    da_computer* last = m_items.back();
    m_items.pop_back();
    last->Destroy();
  }
}

da_computer* da_computer_list::GetByOrdinal(unsigned int n) const {
  return n >= 1 && n <= m_items.size() ? m_items[n - 1] : nullptr;
}

da_computer* da_computer_list::GetNext(const da_computer* computer) const {
  auto it = std::find(m_items.begin(), m_items.end(), computer);
  return it != m_items.end() && it + 1 != m_items.end() ? *(it + 1) : nullptr;
}

da_computer* da_computer_list::GetPrev(const da_computer* computer) const {
  auto it = std::find(m_items.begin(), m_items.end(), computer);
  return it != m_items.end() && it != m_items.begin() ? *(it - 1) : nullptr;
}

da_computer_list& GetLoadedComputers() {
  static da_computer_list list;
  return list;
}

da_computer* GetFirstComputer() { return GetLoadedComputers().GetFirst(); }
da_computer* GetLastComputer() { return GetLoadedComputers().GetLast(); }

da_computer* GetNextComputer(da_computer* computer, ComputerFilter filter) {
  const da_computer_list& list = GetLoadedComputers();
  for (da_computer* c = computer ? list.GetNext(computer) : list.GetFirst(); c; c = list.GetNext(c))
    if (!filter || filter(c)) return c;
  return nullptr;
}

da_computer* GetPrevComputer(da_computer* computer, ComputerFilter filter) {
  const da_computer_list& list = GetLoadedComputers();
  for (da_computer* c = computer ? list.GetPrev(computer) : list.GetLast(); c; c = list.GetPrev(c))
    if (!filter || filter(c)) return c;
  return nullptr;
}

void UnloadComputers(ComputerFilter filter) {
  while (da_computer* c = GetPrevComputer(nullptr, filter)) {
    GetLoadedComputers().Remove(c);
    c->Destroy();
  }
}

da_computer* GetComputerById(unsigned int id) {
  for (da_computer* c = GetFirstComputer(); c; c = GetLoadedComputers().GetNext(c))
    if (c->GetId() == id) return c;
  return nullptr;
}

unsigned int GetComputerId(const da_computer* computer) { return computer ? computer->GetId() : 0; }

unsigned int GetComputerOrdinal(const da_computer* computer) {
  const da_computer_list& list = GetLoadedComputers();
  for (unsigned int n = 1; n <= list.GetLen(); ++n)
    if (list.GetByOrdinal(n) == computer) return n;
  return 0;
}

bool IsComputerRemote(const da_computer* computer) { return computer && computer->GetNetId() != nullptr; }

da_computer* GetComputerByNetId(const ComputerIdentifier* id, da_computer* fallback) {
  if (!id) return fallback;
  for (da_computer* c = GetFirstComputer(); c; c = GetLoadedComputers().GetNext(c))
    if (c->CompareNetId(id) == 0) return c;
  return nullptr;
}
