#pragma once

// The process-wide list of loaded classic computers and its look-ups.

#include <vector>

class da_computer;
struct ComputerIdentifier;

// A list of computers in load order; a computer is in at most one list.
class da_computer_list {
 public:
  da_computer_list() = default;
  ~da_computer_list() = default;
  da_computer_list(const da_computer_list&) = delete;
  da_computer_list& operator=(const da_computer_list&) = delete;

  // Adding null, or a computer already listed, does nothing.
  void AddFirst(da_computer* computer);
  void AddLast(da_computer* computer);
  // After null: at the front; after a computer not listed here: nothing.
  void AddAfter(da_computer* after, da_computer* computer);
  // A computer not listed here is left alone.
  void Remove(da_computer* computer);
  // Takes the computers from the back, removes each and destroys it.
  void Clear();
  unsigned int GetLen() const { return static_cast<unsigned int>(m_items.size()); }
  // 1-based; null for 0 and past the end.
  da_computer* GetByOrdinal(unsigned int n) const;
  da_computer* GetFirst() const { return m_items.empty() ? nullptr : m_items.front(); }
  da_computer* GetLast() const { return m_items.empty() ? nullptr : m_items.back(); }
  da_computer* GetNext(const da_computer* computer) const;
  da_computer* GetPrev(const da_computer* computer) const;
  bool Contains(const da_computer* computer) const;

 private:
  std::vector<da_computer*> m_items;
};

using ComputerFilter = bool (*)(const da_computer*);

// The loaded computers (a computer is added once it is constructed and
// leaves when it is destroyed).
da_computer_list& GetLoadedComputers();
da_computer* GetFirstComputer();
da_computer* GetLastComputer();
// The loaded computer after (before) the given one, the first (last) for
// null, that passes the filter (every one without a filter).
da_computer* GetNextComputer(da_computer* computer, ComputerFilter filter);
da_computer* GetPrevComputer(da_computer* computer, ComputerFilter filter);
// Destroys the loaded computers that pass the filter, from the last.
void UnloadComputers(ComputerFilter filter);
da_computer* GetComputerById(unsigned int id);
unsigned int GetComputerId(const da_computer* computer);
// A computer with a network identifier is remote (false for null).
bool IsComputerRemote(const da_computer* computer);
// For a null id the fallback; else the first loaded computer whose
// identifier compares equal, or null.
da_computer* GetComputerByNetId(const ComputerIdentifier* id, da_computer* fallback);
// 1-based place in the loaded list, 0 when not loaded.
unsigned int GetComputerOrdinal(const da_computer* computer);
