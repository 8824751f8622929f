#pragma once

// The programs that hold a file open, for the advice of a backup error.

#include <list>
#include <string>

#include "file/file.h"

// Appends to `lockers` the names of the processes that hold the item open
// (`item`, or the path when `item` names none) and answers whether it found
// any. This platform keeps no record of them: nothing is found.
bool FindFileLockers(const i_dir::dir_and_ident& item, const unsigned short* path,
                     std::list<std::basic_string<unsigned short>>& lockers);
