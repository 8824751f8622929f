#pragma once

// Every path below a directory of the system's tree, walked through its
// iterators as a caller would (".", ".." left out), for a test to compare
// with what a server's own client lists: directories end in "/", names are
// UTF-8.

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "file/file.h"

namespace Testing {

inline void WalkPaths(rio_dir* dir, const std::string& prefix, std::set<std::string>& out) {
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it) << dir->PeekError().GetCode();
  for (; !it->IsErrorPending(); it->Next()) {
    // A unit of no UTF-8 form reads as '?': the comparison then fails on it.
    std::string name = "(null)";
    if (it->FileName() != nullptr) (void)Common::ConvertToUtf8(name, it->FileName(), static_cast<unsigned long>(-1));
    if (name == "." || name == "..") continue;
    if (it->FileType() == FILE_TYPE_DIRECTORY) {
      out.insert(prefix + name + "/");
      std::unique_ptr<rio_dir> sub(dir->OpenDir(it.get()));
      ASSERT_TRUE(sub) << name;
      WalkPaths(sub.get(), prefix + name + "/", out);
    } else {
      out.insert(prefix + name);
    }
  }
}

}  // namespace Testing
