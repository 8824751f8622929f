#pragma once

// Holder tree operations: every change of a partition structure ends here,
// to renumber the holders, bring marked tables up to date on disk and
// rebuild the free space, give the drive letters again and refresh the
// global holder sorting.

class da_computer;
class holder;
class stddisk;

enum tree_operation : unsigned int {
  tree_operation_plain = 0,
  tree_operation_collapse = 1,
};

// Flags 2 when changed, plus 1 for tree_operation_collapse.
bool TreeOperation(da_computer* computer, bool changed, stddisk* disk, unsigned int code);
// False when nothing was done. A table that could not be written leaves its
// error with the disk (stddisk::GetChangeError).
bool TreeOperation(da_computer* computer, unsigned int flags, stddisk* disk);

// Ends a change of holder h. With mark, h's table is marked for writing and
// h's disk goes through the tree operation; without, the tree operation only
// brings the computer's numbering, letters and sorting up to date.
void HolderChangeEpilogue(holder* h, bool mark);
