#pragma once

// What the SMB and NFS browsing levels share: their not-found error, their
// test of a name, and the opening of a full path through the Unix tree.

#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"

namespace UnixNet {

inline Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

// `name` is `text` (null reads as "").
inline bool IsName(const unsigned short* name, const char* text) {
  if (name == nullptr) return *text == 0;
  for (; *text; ++text, ++name)
    if (*name != static_cast<unsigned char>(*text)) return false;
  return *name == 0;
}

// A level opens a full path through the Unix tree and takes over the error
// of the directory, or of the tree when there is none. The tree is shared by
// every thread: its error comes back through the call, never out of its own
// slot, where another thread's could stand.
inline rio_dir* OpenFullPath(file_object& level, const unsigned short* name) {
  Common::Error error;
  rio_dir* dir = UnixMountManager::Instance().GetDir(name, error);
  level.SetError(dir != nullptr ? dir->GetError() : error);
  return dir;
}

}  // namespace UnixNet
