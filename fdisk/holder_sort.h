#pragma once

// The global holder sorting: the holders of the loaded computers as one
// chain through their sort links, filtered and ordered by the sort
// parameters in force.

class holder;

struct sort_params {
  bool includeSkipping = false;  // keep holders that skip sorting
  bool excludeFree = false;      // leave free-space holders out
  bool descending = false;
  bool byNumber = false;         // sort key 1 compares numbers, not letters
  unsigned int computerId = 0;   // 0: all computers
  unsigned int diskId = 0;       // 0: all disks
  unsigned int letterOrder = 8;
  unsigned int numberOrder = 0;
  // 1 letter or number, 2 order number, 3 start sector, 4 size then start.
  unsigned int sortKey = 3;

  sort_params() { Init(); }
  // Back to the defaults; the computer id is kept.
  void Init();
};

struct sort_result {
  holder* head = nullptr;
  unsigned int count = 0;
};

// Replaces the result's chain and count.
void CreateHolderSorting(sort_result& result, const sort_params& params);
// Sorts again with the parameters in force; nothing while none are set.
void RefreshHolderSorting();
// The global result, allocated (empty) on first use.
sort_result& GetHolderSortResult();
void DeleteHolderSortResult();
// The parameters in force (null: none); not owned.
void SetHolderSortParams(const sort_params* params);
const sort_params* GetHolderSortParams();
