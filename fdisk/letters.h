#pragma once

// Drive letters as the emulated systems give them: the letter helpers on a
// free-letters bitmap, the disk orders, the disk sort lists, and the
// MS-style assignment of every letter order over a computer's disks.

#include <map>

#include "fdisk/holder.h"

class da_computer;
class stddisk;

// Letter flags handed to SetLetter.
constexpr unsigned int kLetterFlagCyl1024Rules = 0x1;
constexpr unsigned int kLetterFlagBeyondCyl1024 = 0x2;

// The lowest free letter 'C'..'Z' of the bitmap (bit n: 'C' + n), or 0.
char FindFirstFreeLetter(unsigned int bitmap);
// The letter to use for a wish: a free wish (upper-cased), else the first
// free letter; a wish outside 'C'..'Z' as it is; 0 for an empty bitmap.
char CorrectLetter(const unsigned int& bitmap, char letter);

// Disk orders: true when a goes before b.
unsigned int GetIfaceWeight(const stddisk* disk, bool alternative);
bool SortIface(const stddisk* a, const stddisk* b, bool alternative);
bool SortWin(const stddisk* a, const stddisk* b, bool alternative);
bool SortBios(const stddisk* a, const stddisk* b, bool alternative);
using DiskSortFn = bool (*)(const stddisk*, const stddisk*, bool);

struct disksort_item {
  disksort_item* next = nullptr;
  disksort_item* prev = nullptr;
  stddisk* disk = nullptr;  // not owned

  // 1 + the number of items before this one.
  unsigned int GetOrdinal() const;
};

// Owns its items, never the disks.
class disksort_list {
 public:
  disksort_list() = default;
  ~disksort_list() { Clear(); }
  disksort_list(const disksort_list&) = delete;
  disksort_list& operator=(const disksort_list&) = delete;

  void AddFirst(disksort_item* item);
  void AddLast(disksort_item* item);
  // After null: at the front.
  void AddAfter(disksort_item* after, disksort_item* item);
  // Only an item of this list is unlinked.
  void Remove(disksort_item* item);
  // Removes and deletes every item.
  void Clear();
  unsigned int GetLen() const;
  // 1-based; null for 0 and past the end.
  disksort_item* GetByOrdinal(unsigned int n) const;
  disksort_item* GetFirst() const { return m_head; }
  disksort_item* GetLast() const { return m_tail; }

 private:
  bool Contains(const disksort_item* item) const;

  disksort_item* m_head = nullptr;
  disksort_item* m_tail = nullptr;
};

void DuplicateDiskSortList(disksort_list& to, const disksort_list& from);
// Adds the present disks of the computer that have (withBios) or lack an
// effective BIOS number, each before the first item it sorts before.
void GenerateDiskSortList(disksort_list& list, const da_computer* computer, bool withBios, DiskSortFn sort);
void GenerateDiskSortListBios(disksort_list& list, const da_computer* computer);
void GenerateDiskSortListNt(disksort_list& list, const da_computer* computer, const disksort_list& biosList);
void GenerateDiskSortList9x(disksort_list& list, const da_computer* computer, const disksort_list& biosList);

// Letters of the orders 1, 2, 3, 4, 6 and 7 for every partition of the
// computer's disks.
void AssignMsStyleLetters(da_computer* computer, disksort_list& biosList);
// One run of an order over a list of disks, continuing from letter.
void AssignLettersForList(letter_order order, char& letter, disksort_list& list, bool cylinderRules);
// Gives the partition of entry index of table the next letter when the
// order takes it; true for the orders that letter one partition per loop.
bool ProcessEntry(holder* table, unsigned int index, letter_order order, char& letter, bool activeOnly,
                  unsigned int& flags, bool lbaChain);

// The letter step of a holder tree operation: the non-MS orders along each
// BIOS disk's structure, then the MS-style orders.
void AssignComputerLetters(da_computer* computer);

// The volume letters of the computer's partitions by holder id (an id met
// twice keeps its first letter), and the check after a hooked volume
// refresh: a listed partition whose letter changed sets changes 0x3.
// Partitions new since the mapping was taken are not counted.
using LettersToHoldersIds = std::map<unsigned int, char>;
void CreateLettersToHoldersIdsMapping(const da_computer* computer, LettersToHoldersIds& mapping);
void CheckLettersToHoldersIdsMapping(const da_computer* computer, const LettersToHoldersIds& mapping,
                                     unsigned int& changes);
